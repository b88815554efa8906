// The mmap family and the break as a program sees them: results and
// errnos, what stays mapped, and the limits. "mmap: ok" at the end.
#include <string.h>

#include "sys.h"
#include "touch_child.h"

int __sys_setuid(int uid);

enum { PAGE = 4096, LOG_NOTICE_LEVEL = 5 };

// A forked child changes only its own copy of this counter, so children report through their exit
// status or the signal they die of, and the parent does the check.
static int failures;

// A failed check is counted and the run goes on, so later checks still work on whatever mappings
// the earlier ones left.
static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static void *anon(void *addr, size_t len, int prot, int flags)
{
	return __sys_mmap(addr, len, prot, flags | MAP_ANON | MAP_PRIVATE, -1, 0, 0);
}

// Whether a child touching p (a store when write) dies of SIGSEGV.
static int touch_faults(volatile char *p, int write) { return touch_signal(p, write) == SIGSEGV; }

// Returns the sysctl's result and leaves the replaced value in *old. v is passed by value, so old
// may be both the value to set and the place for the replaced one, as when a setting is put back.
static int set_int(const char *name, int v, int *old)
{
	size_t len = sizeof(*old);
	return sysctl_name(name, old, &len, &v, sizeof(v));
}

// The mappings a and h live through the whole function and later checks rely on bytes stored by
// earlier ones, so the order of the steps matters.
static void calls(void)
{
	uint64_t rl[2];
	__sys_getrlimit(RLIMIT_DATA, rl);
	extern char __tdata_start[];
	// The room kept for the heap runs from the data segment's first page for the hard data limit,
	// rl[1]. With a segment at 0x0804a010 and a limit of 0x20000000, heap is 0x0804a000 +
	// 0x20000000 = 0x2804a000.
	uintptr_t heap = ((uintptr_t)__tdata_start & ~(uintptr_t)(PAGE - 1)) + (uintptr_t)rl[1];

	char *a = anon(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, 0);
	check(a != MAP_FAILED && (uintptr_t)a >= heap, "hint 0 placed past the heap's room");
	int zero = 1;
	for (int i = 0; i < 3 * PAGE; i += 512)
		zero &= a[i] == 0;
	// This byte is in the second page. It has to survive the later fixed mapping over the first
	// page, which checks for 42 again.
	a[PAGE + 7] = 42;
	check(zero && a[PAGE + 7] == 42, "anonymous pages read zero and keep writes");

	// errno is cleared before a call that should fail, so a value left by an earlier failure can't
	// satisfy the check.
	errno = 0;
	// With a 32-bit size_t this length is 0xfffff000, which is -4096 when read as signed.
	check(anon(NULL, (size_t)-PAGE, PROT_READ, 0) == MAP_FAILED && errno == EINVAL, "negative length: EINVAL");
	errno = 0;
	check(__sys_mmap(NULL, PAGE, PROT_READ, MAP_ANON, 0, 0, 0) == MAP_FAILED && errno == EINVAL,
	    "anonymous with a descriptor: EINVAL");
	errno = 0;
	check(__sys_mmap(NULL, PAGE, PROT_READ, MAP_SHARED, 99, 0, 0) == MAP_FAILED && errno == EBADF,
	    "a descriptor that is not open: EBADF");

	// The highest address a mapping may reach, raised to the end of user space.
	unsigned long lim = 0, top = 0xc0000000;
	size_t len = sizeof(lim);
	// One call reads the old limit into lim and sets top. lim is what the limit is put back to
	// below, so it must not change in between.
	check(sysctl_name("vm.max_user_mmap", &lim, &len, &top, sizeof(top)) == 0 && lim == 0xbff7f000,
	    "vm.max_user_mmap is the stack's top");
	char *f = anon((void *)(0xc0000000 - 2 * PAGE), 2 * PAGE, PROT_READ | PROT_WRITE, MAP_FIXED);
	check(f == (void *)(0xc0000000 - 2 * PAGE), "fixed mapping ending at 0xc0000000");
	errno = 0;
	// Two pages from 0xbffff000 end at 0xc0001000, one page too far even for the raised limit.
	check(anon((void *)(0xc0000000 - PAGE), 2 * PAGE, PROT_READ, MAP_FIXED) == MAP_FAILED && errno == EINVAL,
	    "one page higher: EINVAL");
	// Unmapped while the limit is still raised, so that no mapping of this test stays above the
	// limit once it is lowered.
	check(__sys_munmap(f, 2 * PAGE) == 0, "unmapped again");
	sysctl_name("vm.max_user_mmap", NULL, NULL, &lim, sizeof(lim));
	errno = 0;
	// The range starts one page below the limit, at 0xbff7e000, and ends one page above it, at
	// 0xbff80000. A test of the start address alone would let it through.
	check(anon((void *)(0xbff7f000 - PAGE), 2 * PAGE, PROT_READ, MAP_FIXED) == MAP_FAILED && errno == EINVAL,
	    "fixed mapping past vm.max_user_mmap: EINVAL");

	// A fixed mapping replaces what was there.
	a[7] = 9;
	// The 9 stored just before must be gone, which shows a new page rather than the old one kept,
	// while the 42 one page on shows that the replacement stopped at its length.
	check(anon(a, PAGE, PROT_READ | PROT_WRITE, MAP_FIXED) == a && a[7] == 0 && a[PAGE + 7] == 42,
	    "fixed mapping over a mapping: fresh zero page");

	// munmap: a hole anywhere, or no length, unmaps nothing.
	char *h = anon(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, 0);
	// Marks in the first and last page, on both sides of the hole to come at page 1. An munmap
	// that removed pages before finding the hole would lose one of them.
	h[0] = 1;
	h[3 * PAGE] = 3;
	check(__sys_munmap(h + PAGE, PAGE) == 0, "munmap of a page");
	errno = 0;
	check(__sys_munmap(h, 4 * PAGE) == -1 && errno == EINVAL && h[0] == 1 && h[3 * PAGE] == 3,
	    "munmap over a hole: EINVAL, nothing unmapped");
	errno = 0;
	check(__sys_munmap(h, 0) == -1 && errno == EINVAL, "munmap of length 0: EINVAL");
	check(touch_faults(h + PAGE, 0), "unmapped page: SIGSEGV");

	// mprotect: lowered now, raised back; a reservation allows nothing.
	check(__sys_mprotect(h, PAGE, PROT_READ) == 0 && h[0] == 1 && touch_faults(h, 1),
	    "read-only page: a store is SIGSEGV");
	// The store comes after && and so runs only if mprotect succeeded; on a page still read-only
	// it would kill the test itself. The 5 is looked for again after the refused fixed mapping.
	check(__sys_mprotect(h, PAGE, PROT_READ | PROT_WRITE) == 0 && (h[0] = 5, h[0] == 5), "write given back");
	char *r = __sys_mmap(NULL, 2 * PAGE, PROT_NONE, MAP_ANON | MAP_RESERVE_ONLY, -1, 0, 0);
	check(r != MAP_FAILED && touch_faults(r, 0), "reservation: a load is SIGSEGV");
	errno = 0;
	check(__sys_mprotect(r, 2 * PAGE, PROT_READ) == -1 && errno == EACCES && touch_faults(r, 0),
	    "mprotect beyond the maximum: EACCES, nothing changed");
	errno = 0;
	check(__sys_mmap(NULL, PAGE, PROT_READ, MAP_ANON | MAP_RESERVE_ONLY, -1, 0, 0) == MAP_FAILED &&
	    errno == EINVAL, "reservation with access: EINVAL");
	errno = 0;
	// The refusal has to come before the old mapping is removed: h[0] must still be the 5 stored
	// above.
	check(__sys_mmap(h, PAGE, PROT_READ, MAP_ANON | MAP_RESERVE_ONLY | MAP_FIXED, -1, 0, 0) == MAP_FAILED &&
	    errno == EINVAL && h[0] == 5, "a refused fixed mapping leaves the range as it was");

	// The reserved pool: the superuser's, no larger than the pool, and
	// anonymous memory only.
	unsigned pool = 0;
	size_t plen = sizeof(pool);
	check(sysctl_name("vm.vm_phys_contig_count", &pool, &plen, NULL, 0) == 0, "the contiguous pool's size read");
	errno = 0;
	// The sysctl's count is taken as pages, so this asks for one page too many: with a pool of 256
	// it is 257 pages, 1052672 bytes. Even an empty pool gives a length of one page, not zero.
	check(__sys_mmap(NULL, (pool + 1) * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | MAP_RESERVED_POOL,
	          -1, 0, 0) == MAP_FAILED && errno == ENOMEM,
	    "a reserved-pool mapping larger than the pool: ENOMEM");
	// Giving up the superuser's id can't be undone, and later steps still need it, so a child does
	// it.
	int upid = __sys_fork();
	if (upid == 0) {
		errno = 0;
		int ok = __sys_setuid(1000) == 0 &&
		    __sys_mmap(NULL, PAGE, PROT_READ, MAP_ANON | MAP_PRIVATE | MAP_RESERVED_POOL, -1, 0, 0) == MAP_FAILED &&
		    errno == EPERM;
		_exit(ok ? 0 : 1);
	}
	// Starts as -1 so that a wait that stores nothing isn't taken for an exit status of 0.
	int ustatus = -1;
	check(upid > 0 && __sys_wait4(upid, &ustatus, 0, NULL) == upid && ustatus == 0,
	    "a reserved-pool mapping by a user: EPERM");

	// minherit, madvise, msync: the values outside their tables.
	errno = 0;
	check(__sys_minherit(h, PAGE, 3) == -1 && errno == EINVAL, "minherit 3: EINVAL");
	// touch_faults forks after the change, so the child lacks the page while the parent keeps it.
	// From here on, a fault from touch_faults on this page says nothing about its protection.
	check(__sys_minherit(h, PAGE, INHERIT_NONE) == 0 && touch_faults(h, 0), "inherit none: absent in the child");
	check(__sys_madvise(h, PAGE, MADV_SEQUENTIAL) == 0 && __sys_madvise(h, PAGE, MADV_NOCORE) == 0,
	    "madvise sequential and no core");
	errno = 0;
	check(__sys_madvise(h, PAGE, 11) == -1 && errno == EINVAL, "madvise 11: EINVAL");
	check(__sys_madvise(NULL, 0, MADV_PROTECT) == 0, "madvise 10 by the superuser");
	char *adv = __sys_mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	if (adv != MAP_FAILED)
		adv[0] = adv[PAGE] = 7;
	// The 7s must outlast the first two calls. After MADV_FREE the old contents may be dropped, so
	// a new value is stored before anything is read back.
	check(adv != MAP_FAILED && __sys_madvise(adv, 2 * PAGE, MADV_WILLNEED) == 0 && adv[PAGE] == 7 &&
	    __sys_madvise(adv, 2 * PAGE, MADV_DONTNEED) == 0 && adv[0] == 7 &&
	    __sys_madvise(adv, 2 * PAGE, MADV_FREE) == 0 && (adv[0] = 9, adv[0] == 9),
	    "madvise will need, don't need and free on touched pages");
	errno = 0;
	check(__sys_msync(h, PAGE, MS_ASYNC | MS_INVALIDATE) == -1 && errno == EINVAL, "msync 3: EINVAL");
	check(__sys_msync(h, PAGE, 0) == 0, "msync of a mapped page");
	errno = 0;
	check(__sys_sbrk(PAGE) == -1 && errno == EOPNOTSUPP, "sbrk: EOPNOTSUPP");

	// mincore: a byte a page, resident where touched.
	char *m = anon(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, 0);
	m[0] = 1;
	m[2 * PAGE] = 1;
	// Filled with 9 so that the zeros expected for pages 1 and 3 must have been written by
	// mincore. Residency is tested as a bit, since a touched page may have other flags set too.
	char vec[4] = {9, 9, 9, 9};
	check(__sys_mincore(m, 4 * PAGE, vec) == 0 && (vec[0] & MINCORE_INCORE) && vec[1] == 0 &&
	    (vec[2] & MINCORE_INCORE) && vec[3] == 0, "mincore: resident where touched");

	// The entry limit: as many entries as the space has, then ENOMEM.
	int old = 0;
	// The process already has more than one map entry, so a limit of 1 makes the very next mmap
	// fail.
	check(set_int("vm.max_proc_mmap", 1, &old) == 0 && old > 1, "vm.max_proc_mmap read and set");
	errno = 0;
	void *x = anon(NULL, PAGE, PROT_READ, 0);
	// Saved before the sysctl below, which may change errno. The limit goes back before the result
	// is checked, so that nothing after it runs into the limit.
	int e = errno;
	set_int("vm.max_proc_mmap", old, &old);
	check(x == MAP_FAILED && e == ENOMEM, "mmap past vm.max_proc_mmap: ENOMEM");
}

// /dev/zero maps as anonymous memory; /dev/mem reads physical memory at
// the position given, inside the board's memory only.
static void zero_device(void)
{
	int z = __sys_open("/dev/zero", O_RDWR);
	char *a = __sys_mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, z, 0, 0);
	int zero = a != MAP_FAILED;
	// Testing zero in the loop's condition keeps a failed mapping from being read and stops at the
	// first byte that isn't zero.
	for (int i = 0; zero && i < 2 * PAGE; i += 256)
		zero &= a[i] == 0;
	check(z >= 0 && zero, "private mapping of /dev/zero reads zeros");
	if (a == MAP_FAILED)
		return;
	a[PAGE + 3] = 9;
	char *b = __sys_mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, z, 0, 0);
	check(b != MAP_FAILED && b != a && b[PAGE + 3] == 0 && a[PAGE + 3] == 9,
	    "its writes are its own: a second mapping reads zeros");
	char c;
	check(__sys_read(z, &c, 1) == 1 && c == 0, "the device still reads zeros");

	// Shared: a fork child's store is the parent's.
	volatile char *s = __sys_mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, z, 0, 0);
	int seen = 0;
	if (s != MAP_FAILED) {
		int pid = __sys_fork();
		if (pid == 0) {
			s[5] = 77;
			_exit(0);
		}
		int status = 0;
		// The wait puts the child's store before the load below; without it the parent could look
		// too early and see 0.
		__sys_wait4(pid, &status, 0, NULL);
		seen = s[5] == 77;
	}
	check(seen, "shared mapping of /dev/zero: a child's store is seen");
	__sys_close(z);

	// A shared mapping's stores go to the object itself, so it needs a descriptor open for
	// writing; a private mapping's stores go to a copy, so reading is enough.
	int ro = __sys_open("/dev/zero", O_RDONLY);
	errno = 0;
	check(__sys_mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0, 0) == MAP_FAILED && errno == EACCES,
	    "shared writable mapping of /dev/zero open for reading: EACCES");
	char *p = __sys_mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, ro, 0, 0);
	check(p != MAP_FAILED && p[0] == 0, "a private one is the caller's copy");
	__sys_close(ro);
	// Open for reading and writing, so the refusal is about the device and not the access mode.
	int null = __sys_open("/dev/null", O_RDWR);
	errno = 0;
	check(__sys_mmap(NULL, PAGE, PROT_READ, MAP_SHARED, null, 0, 0) == MAP_FAILED && errno == EINVAL,
	    "/dev/null does not map: EINVAL");
	__sys_close(null);
}

static void mem_device(void)
{
	// 64 bytes at 1 MB by position and by offset agree; the position
	// leaves the offset where it was.
	int m = __sys_open("/dev/mem", O_RDONLY);
	unsigned char x[64], y[64];
	// The two buffers start out different, so they can't compare equal unless the reads filled
	// them.
	memset(x, 0xa5, sizeof x);
	memset(y, 0x5a, sizeof y);
	int n = __sys_pread(m, x, sizeof x, 0, 0x100000);
	check(m >= 0 && n == (int)sizeof x, "/dev/mem read at a position");
	int off = __sys_lseek(m, 0, 0x100000, 0);
	check(off == 0x100000 && __sys_read(m, y, sizeof y) == (int)sizeof y && memcmp(x, y, sizeof x) == 0,
	    "the same bytes read at that offset");
	// The read of 64 bytes moved the offset to 0x100040. Seeking by 0 from the current position
	// reports it, and the 8 bytes read at 0x2000 must not have added to it.
	check(__sys_pread(m, y, 8, 0, 0x2000) == 8 && __sys_lseek(m, 0, 0, 1) == 0x100000 + (int)sizeof y,
	    "a positioned read leaves the offset");
	errno = 0;
	check(__sys_pread(m, x, 8, 0, 0xf0000000) == -1 && errno == EINVAL, "past the board's memory: EINVAL");
	errno = 0;
	// Cut to 32 bits, 0x100100000 is 0x100000, the address read successfully above; the refusal
	// shows that the whole 64-bit position is compared.
	check(__sys_pread(m, x, 8, 0, 0x100100000ll) == -1 && errno == EINVAL,
	    "4 GB above a byte of memory: EINVAL");
	__sys_close(m);
}

static void brk(void)
{
	extern char __tdata_start[];
	// The data segment's first page: the break's base.
	uintptr_t base = (uintptr_t)__tdata_start & ~(uintptr_t)(PAGE - 1);
	// The program's end rounded up to a page: 0x0804c123 becomes 0x0804d000, and an end already on
	// a page boundary stays.
	char *cur = (char *)(((uintptr_t)_end + PAGE - 1) & ~(uintptr_t)(PAGE - 1));
	check(__sys_obreak(cur) == 0, "break where it is");
	check(__sys_obreak(cur + 4 * PAGE) == 0, "break grows");
	cur[4 * PAGE - 1] = 7;
	check(cur[4 * PAGE - 1] == 7 && cur[0] == 0, "grown break reads zero and keeps writes");
	check(__sys_obreak(cur + PAGE) == 0 && touch_faults(cur + 2 * PAGE, 0), "break shrinks");
	errno = 0;
	check(__sys_obreak((void *)(base - PAGE)) == -1 && errno == EINVAL, "break below the data: EINVAL");

	// The data limit: 16 pages over the segment's start. Its notices reach
	// the console at this level.
	int level = 0;
	set_int("kern.configured_log_level", LOG_NOTICE_LEVEL, &level);
	uint64_t rl[2];
	__sys_getrlimit(RLIMIT_DATA, rl);
	// Only the soft limit, rl[0], is lowered. The hard limit stays as it was, which leaves room to
	// raise the soft one again at the end.
	uint64_t saved[2] = {rl[0], rl[1]};
	rl[0] = 16 * PAGE;
	check(__sys_setrlimit(RLIMIT_DATA, rl) == 0, "data limit of 16 pages");
	errno = 0;
	check(__sys_obreak((void *)(base + 17 * PAGE)) == -1 && errno == ENOMEM, "break past RLIMIT_DATA: ENOMEM");
	errno = 0;
	check(__sys_obreak((void *)(base + 18 * PAGE)) == -1 && errno == ENOMEM, "again: ENOMEM");
	// Seven eighths of 16 pages is 14, so 15 pages is past that mark and still under the limit.
	// The program's own data has to end below this point for the step to be growth.
	check(__sys_obreak((void *)(base + 15 * PAGE)) == 0, "break past seven eighths");
	// The limit is inclusive: exactly 16 pages pass, where 17 failed above.
	check(__sys_obreak((void *)(base + 16 * PAGE)) == 0, "break to the limit");
	check(__sys_obreak(cur) == 0, "break back");
	__sys_setrlimit(RLIMIT_DATA, saved);
	set_int("kern.configured_log_level", level, &level);
}

int main(void)
{
	calls();
	zero_device();
	mem_device();
	brk();
	say("mmap: %s", failures == 0 ? "ok" : "FAILED");
	return failures != 0;
}
