// The label calls as a program sees them on a kernel with no security
// policy: element lists no policy owns (optional ones are left out, the
// others refused), label texts no policy takes, the request's bounds, the
// objects each call accepts, the call passed to a policy by name, the
// audit calls, and the framework's switches. "maclabels: ok" at the end.
#include <string.h>

#include "checks.h"
#include "mac.h"
#include "sockets.h"

int __sys___mac_get_proc(struct mac *m);
int __sys___mac_set_proc(struct mac *m);
int __sys___mac_get_fd(int fd, struct mac *m);
int __sys___mac_set_fd(int fd, struct mac *m);
int __sys___mac_get_file(const char *path, struct mac *m);
int __sys___mac_set_file(const char *path, struct mac *m);
int __sys___mac_get_link(const char *path, struct mac *m);
int __sys___mac_set_link(const char *path, struct mac *m);
int __sys___mac_get_pid(int pid, struct mac *m);
int __sys___mac_execve(const char *path, char *const argv[], char *const envv[], struct mac *m);
int __sys_mac_syscall(const char *policy, int call, void *arg);
int __sys_audit(const void *record, int length);
int __sys_getauid(uint32_t *auid);
int __sys_auditctl(const char *path);

#define UNMAPPED ((void *)0x00e00000)

// errno counts only when the call returned -1.
static int fails(int rc, int error) { return rc == -1 && errno == error; }

// One buffer serves every request, so only the latest request is usable. The 8 spare bytes keep a
// claimed length of one over the maximum inside the array.
static char buf[MAC_MAX_LABEL_BUF_LEN + 8];

// A request over buf holding text.
static struct mac request(const char *text, uint32_t buflen)
{
	// The fill makes the bytes after the text known. The buffer is both the list going in and the
	// label coming out, so a NUL at its start after a call is the kernel's answer, unless the text
	// was empty to begin with.
	memset(buf, 0x55, sizeof(buf));
	strcpy(buf, text);
	// The request carries the buffer's address as a 32-bit number.
	struct mac m = {buflen, (uint32_t)(uintptr_t)buf};
	return m;
}

static void proc_labels(void)
{
	struct mac m = request("?zz", 64);
	// The buffer held "?zz"; a single NUL over the "?" leaves the first z in place, which shows
	// nothing more was written.
	check(__sys___mac_get_proc(&m) == 0 && buf[0] == '\0' && buf[1] == 'z',
		"an optional element no policy owns: the empty text, one NUL out");
	m = request("zz", 64);
	check(fails(__sys___mac_get_proc(&m), EINVAL) && strcmp(buf, "zz") == 0,
		"a required one: EINVAL, nothing copied out");
	m = request("?a,?b,?c", 64);
	check(__sys___mac_get_proc(&m) == 0 && buf[0] == '\0', "three optional ones: the empty text");
	// The buffer starts with a NUL here whatever the call does, so only the return value is
	// judged.
	m = request("", 64);
	check(fails(__sys___mac_get_proc(&m), EINVAL), "an empty list: EINVAL");
	// buflen is the room offered, not the text's length: the list is still four bytes with its
	// NUL.
	m = request("?zz", MAC_MAX_LABEL_BUF_LEN);
	check(__sys___mac_get_proc(&m) == 0, "buflen 8192 is taken");
	m = request("?zz", MAC_MAX_LABEL_BUF_LEN + 1);
	check(fails(__sys___mac_get_proc(&m), EINVAL), "8193: EINVAL");
	// The list is nine characters, so no NUL is found within the first four bytes.
	m = request("?zzzzzzzz", 4);
	check(fails(__sys___mac_get_proc(&m), ENAMETOOLONG), "a list longer than buflen: ENAMETOOLONG");
	m = request("?zz", 64);
	// request() always points at buf, so the bad address is put in afterwards.
	m.m_string = (uint32_t)(uintptr_t)UNMAPPED;
	check(fails(__sys___mac_get_proc(&m), EFAULT), "an unmapped list: EFAULT");
	check(fails(__sys___mac_get_proc(UNMAPPED), EFAULT), "an unmapped request: EFAULT");
	// In turn: nothing, a name without a slash, a name with nothing after the slash, one name
	// given twice, and two slashes. Bit i of bad marks a text that was not refused with EINVAL.
	static const char *refused[] = {"", "pol", "pol/", "pol/x,pol/y", "a/b/c"};
	int bad = 0;
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		m = request(refused[i], 64);
		if (!fails(__sys___mac_set_proc(&m), EINVAL))
			bad |= 1 << i;
	}
	check(bad == 0, "texts no policy takes: EINVAL");
	m = request("?zz", 64);
	check(__sys___mac_get_pid(__sys_getpid(), &m) == 0 && buf[0] == '\0', "the caller by its id");
	m = request("?zz", 64);
	m.m_string = (uint32_t)(uintptr_t)UNMAPPED;
	// Reading the list would give EFAULT, so ESRCH shows the process is looked up first.
	check(fails(__sys___mac_get_pid(99999, &m), ESRCH), "no such process: ESRCH before the list is read");
	m = request("?zz", 64);
	check(__sys___mac_get_pid(1, &m) == 0 && buf[0] == '\0', "init by its id");
}

static void object_labels(void)
{
	int fd[2];
	if (checked_pipe(fd) != 0)
		return;
	struct mac m = request("?zz", 64);
	check(__sys___mac_get_fd(fd[0], &m) == 0 && buf[0] == '\0', "a pipe's label");
	m = request("zz/1", 64);
	check(fails(__sys___mac_set_fd(fd[1], &m), EINVAL), "a pipe relabel no policy takes: EINVAL");
	__sys_close(fd[0]);
	__sys_close(fd[1]);
	int kq = __sys_kqueue();
	m = request("?zz", 64);
	// "?zz" is accepted for the other objects, so this EINVAL comes from the kind of descriptor
	// and not from the list.
	check(fails(__sys___mac_get_fd(kq, &m), EINVAL), "a kqueue has no label: EINVAL");
	m = request("zz/1", 64);
	check(fails(__sys___mac_set_fd(kq, &m), EINVAL), "nor is one set: EINVAL");
	__sys_close(kq);
	m = request("?zz", 64);
	check(fails(__sys___mac_get_fd(77, &m), EBADF), "a closed descriptor: EBADF");
	int s = __sys_socket(1, 1, 0);
	m = request("?zz", 64);
	check(s >= 0 && __sys___mac_get_fd(s, &m) == 0 && buf[0] == '\0', "a socket's label");
	// The label options take the same request; a get copies it back.
	int len = sizeof(m);
	m = request("?zz", 64);
	// Two things come back: the label text, written to buf through m_string, and the request
	// itself, copied over m with its buflen still 64.
	check(__sys_getsockopt(s, SOL_SOCKET, SO_LABEL, &m, &len) == 0 && len == (int)sizeof(m) && buf[0] == '\0' &&
		  m.m_buflen == 64,
	    "its label by option");
	// getsockopt writes the length back, so it is set again before each call.
	len = sizeof(m);
	m = request("?zz", 64);
	// The socket was never connected, and its peer label can still be read.
	check(__sys_getsockopt(s, SOL_SOCKET, SO_PEERLABEL, &m, &len) == 0 && buf[0] == '\0', "its peer's by option");
	len = sizeof(m);
	m = request("zz", 64);
	check(fails(__sys_getsockopt(s, SOL_SOCKET, SO_LABEL, &m, &len), EINVAL), "a required element by option: EINVAL");
	m = request("zz/1", 64);
	check(fails(__sys_setsockopt(s, SOL_SOCKET, SO_LABEL, &m, sizeof(m)), EINVAL),
	    "a socket relabel no policy takes: EINVAL");
	// Four bytes cover m_buflen but not m_string.
	check(fails(__sys_setsockopt(s, SOL_SOCKET, SO_LABEL, &m, 4), EINVAL), "a short request: EINVAL");
	// The same request gave EINVAL under SO_LABEL; the different error shows that this option is
	// refused as such, whatever the text.
	check(fails(__sys_setsockopt(s, SOL_SOCKET, SO_PEERLABEL, &m, sizeof(m)), ENOPROTOOPT),
	    "the peer's is not set: ENOPROTOOPT");
	__sys_close(s);
	int f = __sys_open("/sbin/init", 0);
	m = request("?zz", 64);
	check(f >= 0 && __sys___mac_get_fd(f, &m) == 0 && buf[0] == '\0', "a file's label by descriptor");
	__sys_close(f);
	m = request("?zz", 64);
	check(__sys___mac_get_file("/sbin/init", &m) == 0 && buf[0] == '\0', "by path");
	m = request("?zz", 64);
	check(__sys___mac_get_link("/sbin/init", &m) == 0 && buf[0] == '\0', "by path, not following a link");
	m = request("zz", 64);
	check(fails(__sys___mac_get_file("/sbin/init", &m), EINVAL), "a required element of a file: EINVAL");
	m = request("?zz", 64);
	// An optional element would succeed on an existing file, so the error is the path's.
	check(fails(__sys___mac_get_file("/nosuch", &m), ENOENT), "a missing file: ENOENT");
	m = request("zz/1", 64);
	check(fails(__sys___mac_set_file("/sbin/init", &m), EINVAL), "a file relabel no policy takes: EINVAL");
	m = request("zz/1", 64);
	// Both the text and the path are bad here, so the error tells which is looked at first.
	check(fails(__sys___mac_set_link("/nosuch", &m), EINVAL), "the text is read before the path: EINVAL");
}

static void policy_calls(void)
{
	check(fails(__sys_mac_syscall("nosuch", 1, 0), ENOSYS), "a call to no policy: ENOSYS");
	char name[40];
	memset(name, 'p', sizeof(name));
	// 32 characters and the NUL need 33 bytes; the rest of the array stays filled but is not part
	// of the name.
	name[32] = '\0';
	check(fails(__sys_mac_syscall(name, 1, 0), ENAMETOOLONG), "a 32-character name: ENAMETOOLONG");
	check(fails(__sys_mac_syscall(UNMAPPED, 1, 0), EFAULT), "an unmapped name: EFAULT");
	uint32_t auid = 0;
	// The unmapped path gives ENOSYS and not EFAULT, so the argument is not read.
	check(fails(__sys_audit(0, 0), ENOSYS) && fails(__sys_getauid(&auid), ENOSYS) &&
		fails(__sys_auditctl(UNMAPPED), ENOSYS), "the audit calls: ENOSYS");
	// Set to 1 beforehand, so a zero afterwards was written by the call.
	uint32_t pending[2] = {1, 1};
	__sys_sigpending(pending);
	check(pending[0] == 0, "and no SIGSYS");
	char *argv[] = {"/usr/tests/hello", 0};
	struct mac m = request("zz/1", 64);
	// The exec has to fail: had it worked, this program would be replaced and the remaining checks
	// never run.
	check(fails(__sys___mac_execve("/usr/tests/hello", argv, 0, &m), EINVAL),
		"an exec with a label no policy takes: EINVAL");
	m = request("?zz", MAC_MAX_LABEL_BUF_LEN + 1);
	check(fails(__sys___mac_execve("/usr/tests/hello", argv, 0, &m), EINVAL), "with buflen 8193: EINVAL");
}

static void switches(void)
{
	unsigned slots = 0;
	size_t len = sizeof(slots);
	check(sysctl_name("security.mac.max_slots", &slots, &len, 0, 0) == 0 && slots == 4, "four label slots");
	static const char *on[] = {"security.mac.enforce_fs", "security.mac.enforce_kld", "security.mac.enforce_network",
		"security.mac.enforce_pipe", "security.mac.enforce_posix_sem", "security.mac.enforce_process",
		"security.mac.enforce_socket", "security.mac.enforce_suid", "security.mac.enforce_system",
		"security.mac.enforce_sysv_msg", "security.mac.enforce_sysv_sem", "security.mac.enforce_sysv_shm",
		"security.mac.enforce_vm", "security.mac.mmap_revocation"};
	int bad = 0;
	for (unsigned i = 0; i < sizeof(on) / sizeof(on[0]); i++) {
		// v starts at 0 and len is set again on each pass, so nothing carries over from the switch
		// before.
		int v = 0;
		len = sizeof(v);
		if (sysctl_name(on[i], &v, &len, 0, 0) != 0 || v != 1)
			bad |= 1 << i;
	}
	check(bad == 0, "every switch on at boot");
	// Starts at 1, the opposite of the value expected, so a read that stores nothing fails the
	// check.
	int v = 1;
	len = sizeof(v);
	check(sysctl_name("security.mac.mmap_revocation_via_cow", &v, &len, 0, 0) == 0 && v == 0,
		"revocation by copy-on-write off");
	// Comes after the loop above, which expects this same switch to read 1.
	v = 0;
	check(sysctl_name("security.mac.enforce_fs", 0, 0, &v, sizeof(v)) == 0, "a switch turned off");
	struct mac m = request("zz", 64);
	// Enforcement on files is now off, yet a required element no policy owns is still refused.
	check(fails(__sys___mac_get_file("/sbin/init", &m), EINVAL), "the label calls do not depend on it");
}

int main(void)
{
	proc_labels();
	object_labels();
	policy_calls();
	// Last, because it turns off a switch that the file label checks before it ran with.
	switches();
	return checks_done("maclabels");
}
