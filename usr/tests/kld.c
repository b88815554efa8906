// The kernel's files as a program finds, loads and unloads them. The
// kernel is file 1 by its name or its loader path, other names are not
// found, a name outside the space is EFAULT, and the walk from 0 goes to
// the kernel and stops after it. Then /boot/kernel's files: kldtest by
// path, by file name along the module path and by module name through the
// hints file; its system call answers from the slot its module names and
// its sysctl node comes and goes with it; a user who is not root may not
// load or unload; a busy module refuses a normal unload and goes with a
// forced one; kldtestbad links with neither a missing dependency nor a
// version kldtest has; kldtestdep brings kldtest with it and keeps it
// while it depends on it. "kld: ok" at the end.
#include <string.h>

#include "checks.h"

int __sys_kldfind(const char *name);
int __sys_kldnext(int fileid);
int __sys_kldload(const char *name);
int __sys_kldunload(int fileid);
int __sys_kldunloadf(int fileid, int flags);
int __sys_kldstat(int fileid, void *stat);
int __sys_kldfirstmod(int fileid);
int __sys_modfind(const char *name);
int __sys_modstat(int modid, void *stat);
int __sys_setuid(int uid);

// The records of kldstat and modstat (sys/sys/abi/kld.h, module.h).
struct kld_file_stat {
	int32_t version;
	char name[1024];
	int32_t refs;
	int32_t id;
	uint32_t address;
	uint32_t size;
	char pathname[1024];
} __attribute__((packed));

struct module_stat {
	int32_t version;
	char name[32];
	int32_t refs;
	int32_t id;
	int32_t data;
} __attribute__((packed));

// A call through the indirect entry: number in r0, its arguments after.
static int indirect_call(int number, int a, int b)
{
	register int r0 __asm__("r0") = number;
	register int r1 __asm__("r1") = a;
	register int r2 __asm__("r2") = b;
	int failed;
	__asm__ volatile("swi #0\n\tmovcc %1, #0\n\tmovcs %1, #1"
	    : "+r"(r0), "=r"(failed), "+r"(r1), "+r"(r2)
	    :
	    : "r3", "r12", "lr", "memory", "cc");
	if (failed) {
		errno = r0;
		return -1;
	}
	return r0;
}

static int fails(int rv, int error) { return rv == -1 && errno == error; }

static int file_refs(int id)
{
	static struct kld_file_stat st;
	st.version = sizeof(st);
	return __sys_kldstat(id, &st) == 0 ? st.refs : -1;
}

// The slot of the system-call module, from its specific word.
static int call_slot(void)
{
	struct module_stat ms;
	ms.version = sizeof(ms);
	int id = __sys_modfind("kldtest_call");
	return id > 0 && __sys_modstat(id, &ms) == 0 ? ms.data : -1;
}

// A child that is user 1001 and tries the call: its errno, as exit status.
static int as_user(int load, int id)
{
	int pid = __sys_fork();
	if (pid == 0) {
		if (__sys_setuid(1001) != 0)
			_exit(100);
		int rv = load ? __sys_kldload("kldtest") : __sys_kldunload(id);
		_exit(rv == -1 ? errno : 0);
	}
	int status = 0;
	__sys_wait4(pid, &status, 0, 0);
	return (status >> 8) & 0xff;
}

static void the_kernel_file(void)
{
	static const struct {
		const char *name;
		int id, error;
	} finds[] = {
		{"kernel", 1, 0},
		{"/boot/kernel", 1, 0},
		{"kernel.ko", -1, ENOENT},
		{"nosuch", -1, ENOENT},
		{"kernel/", -1, ENOENT},
	};
	int bad = 0;
	for (unsigned i = 0; i < sizeof(finds) / sizeof(finds[0]); i++) {
		errno = 0;
		if (__sys_kldfind(finds[i].name) != finds[i].id || errno != finds[i].error)
			bad |= 1 << i;
	}
	check(bad == 0, "the kernel is file 1 by its name or path, nothing else is found");
	check(__sys_kldfind((const char *)0xdead0000) == -1 && errno == EFAULT, "a name outside the space: EFAULT");
	errno = 0;
	check(__sys_kldnext(0) == 1 && __sys_kldnext(1) == 0 && errno == 0, "the walk: the kernel, then the end");
	check(__sys_kldnext(7) == -1 && errno == ENOENT, "an unknown file: ENOENT");
	check(fails(__sys_kldunload(1), EBUSY), "the kernel's file: EBUSY");
}

static void one_file(void)
{
	check(as_user(1, 0) == EPERM, "user 1001 may not load: EPERM");
	check(fails(__sys_kldload("/boot/kernel/nosuch.ko"), ENOENT) && fails(__sys_kldload("nosuch"), ENOENT),
	    "no such file or module: ENOENT");
	check(fails(__sys_kldload("/usr/tests/hello"), ENOEXEC), "a program is no kernel file: ENOEXEC");

	// By path: the file follows the kernel in the walk and provides its modules.
	int id = __sys_kldload("/boot/kernel/kldtest.ko");
	static struct kld_file_stat st;
	st.version = sizeof(st);
	check(id > 1 && __sys_kldnext(1) == id && __sys_kldnext(id) == 0, "loaded by path: the walk shows it");
	check(__sys_kldstat(id, &st) == 0 && strcmp(st.name, "kldtest.ko") == 0 &&
		strcmp(st.pathname, "/boot/kernel/kldtest.ko") == 0 && st.refs == 1 && st.size > 0 && st.address != 0,
	    "kldstat: its name, path, one reference, its image");
	check(__sys_kldfind("kldtest.ko") == id && __sys_kldfind("kldtest") == id, "kldfind: by its name");
	int modid = __sys_modfind("kldtest"), callid = __sys_modfind("kldtest_call");
	int first = __sys_kldfirstmod(id);
	check(modid > 0 && callid > 0 && (first == modid || first == callid), "modfind: the file's modules");
	int slot = call_slot();
	check(slot >= 210 && slot <= 219, "its system call took a free dynamic slot");
	check(indirect_call(slot, 0, 5) == 11, "the module's system call answers");
	int busy = -1;
	size_t len = sizeof(busy);
	check(sysctl_name("debug.kldtest_busy", &busy, &len, NULL, 0) == 0 && busy == 0 && len == sizeof(busy),
	    "its sysctl node is there");
	check(fails(__sys_kldload("/boot/kernel/kldtest.ko"), EEXIST) && fails(__sys_kldload("kldtest.ko"), EEXIST) &&
		fails(__sys_kldload("kldtest"), EEXIST),
	    "loaded again by path, file name or module: EEXIST");
	check(as_user(0, id) == EPERM, "user 1001 may not unload: EPERM");
	check(fails(__sys_kldunloadf(id, 2), EINVAL), "unload flags 2: EINVAL");
	check(__sys_kldunload(id) == 0 && fails(__sys_kldfind("kldtest.ko"), ENOENT) &&
		fails(__sys_modfind("kldtest"), ENOENT) && __sys_kldnext(1) == 0,
	    "unloaded: the file and its modules are gone");
	// An absent call also sends SIGSYS: ignored for this one.
	static struct sys_sigaction ign = {(void (*)(int, void *, void *))SIG_IGN, 0, {0, 0, 0, 0}};
	__sys_sigaction(SIGSYS, &ign, NULL);
	check(fails(indirect_call(slot, 0, 5), ENOSYS), "its slot is free again");
	check(fails(__sys_kldunload(id), ENOENT), "unloaded again: ENOENT");
	len = sizeof(busy);
	check(fails(sysctl_name("debug.kldtest_busy", &busy, &len, NULL, 0), ENOENT), "its sysctl node went with it");

	// By file name along the path, and by module name through the hints.
	id = __sys_kldload("kldtest.ko");
	check(id > 0 && __sys_kldstat(id, &st) == 0 && strcmp(st.pathname, "/boot/kernel/kldtest.ko") == 0 &&
		__sys_kldunload(id) == 0,
	    "loaded by file name along the module path");
	id = __sys_kldload("kldtest");
	check(id > 0 && __sys_kldstat(id, &st) == 0 && strcmp(st.pathname, "/boot/kernel/kldtest.ko") == 0,
	    "loaded by module name through the hints");

	// Busy: a normal unload is refused and changes nothing; a forced one goes.
	busy = 1;
	check(sysctl_name("debug.kldtest_busy", NULL, NULL, &busy, sizeof(busy)) == 0 && fails(__sys_kldunload(id), EBUSY),
	    "a busy module refuses a normal unload: EBUSY");
	check(__sys_kldfind("kldtest.ko") == id && __sys_modfind("kldtest") > 0, "the file and its module stay");
	check(__sys_kldunloadf(id, 1) == 0 && fails(__sys_kldfind("kldtest.ko"), ENOENT), "a forced unload removes it");
}

static void dependencies(void)
{
	// A dependency no file provides, and an interface another file has.
	check(fails(__sys_kldload("kldtestbad.ko"), ENOENT) && fails(__sys_kldfind("kldtestbad.ko"), ENOENT) &&
		__sys_kldnext(1) == 0,
	    "a dependency no file provides: ENOENT, nothing left");
	int had = __sys_kldload("kldtest");
	check(had > 0 && fails(__sys_kldload("kldtestbad.ko"), EEXIST) && __sys_kldnext(had) == 0,
	    "an interface kldtest.ko provides: EEXIST, nothing left");
	__sys_kldunload(had);

	int dep = __sys_kldload("kldtestdep");
	int base = __sys_kldfind("kldtest.ko");
	check(dep > 0 && base > 0 && __sys_modfind("kldtestdep") > 0 && __sys_modfind("kldtest") > 0,
	    "kldtestdep loads kldtest with it");
	check(file_refs(base) == 1 && file_refs(1) >= 3, "the dependency has one reference, the kernel one a file more");
	check(fails(__sys_kldunload(base), EBUSY), "the dependency, loaded by the kernel: EBUSY");
	int again = __sys_kldload("/boot/kernel/kldtest.ko");
	check(fails(again, EEXIST), "the dependency by path: EEXIST");
	check(__sys_kldunload(dep) == 0 && fails(__sys_kldfind("kldtestdep.ko"), ENOENT) &&
		fails(__sys_kldfind("kldtest.ko"), ENOENT) && __sys_kldnext(1) == 0,
	    "unloading kldtestdep takes kldtest with it");

	// Loaded by the user first: it stays when the file that depends on it goes.
	base = __sys_kldload("kldtest");
	dep = __sys_kldload("kldtestdep.ko");
	check(base > 0 && dep > 0 && file_refs(base) == 2, "a loaded dependency gains a reference");
	check(__sys_kldunload(base) == 0 && __sys_kldfind("kldtest.ko") == base && file_refs(base) == 1,
	    "its user's unload drops a reference while kldtestdep holds it");
	check(fails(__sys_kldunload(base), EBUSY), "then it is the kernel's: EBUSY");
	check(__sys_kldunload(dep) == 0 && fails(__sys_kldfind("kldtest.ko"), ENOENT), "both go with kldtestdep");
}

int main(void)
{
	the_kernel_file();
	one_file();
	dependencies();
	return checks_done("kld");
}
