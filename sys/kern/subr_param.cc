// Boot-time sizing parameters: compiled defaults, replaced by the loader's
// tunables, and the rules that derive the rest from the memory size.
#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/vm/vm_map.h"

static constexpr int HZ = 1000;
static constexpr long MAXFILES_PER_PAGE = 4;   // about 1 KiB of memory per open file
static constexpr long NCALLOUT_PER_PAGE = 8;   // the timeout pool's records, two a KiB
// The start-up's kernel processes (about 50 with the USB bus's), init and the ten slots kept
// for the superuser fit, with a few over for init's first services.
static constexpr int MAXPROC_MIN = 60;
static constexpr long MAXPIPEKVA_MIN = 512 * 1024;
// The start-up's programs need a little text and data; a first stack
// needs the room exec lays its arguments out in.
static constexpr u_long MINTSIZ = 1024 * 1024;
static constexpr u_long MINDSIZ = 1024 * 1024;
static constexpr u_long MINSSIZ = USER_STACK_SIZE;
// Half the space under the stack may be stack; the rest is the programs'.
static constexpr u_long MAXSSIZ_MAX = trunc_page((u_long)USRSTACK / 2);

int hz = HZ;
int tick = 1000000 / HZ;
long maxswzone;
long maxbcache;
u_long maxtsiz;
u_long dfldsiz;
u_long maxdsiz;
u_long dflssiz;
u_long maxssiz;
u_long sgrowsiz;
int maxusers;
int maxproc;
int maxprocperuid;
int maxfiles;
int maxfilesperproc;
int nbuf;
int ncallout;
int lockable_mem_ratio;
long maxpipekva;

// A size from the loader between lo and hi, else the nearer bound, logged.
static void bound_size(const char *name, u_long *v, u_long lo, u_long hi)
{
	if (*v < lo) {
		printf("%s %lu is less than the kernel needs, using %lu\n", name, *v, lo);
		*v = lo;
	} else if (*v > hi) {
		printf("%s %lu is out of range, using %lu\n", name, *v, hi);
		*v = hi;
	}
}

// Sizes no program could run with, or that the stack code cannot map (an
// empty first piece, a reservation past the user space), are bounded; the
// stack's are whole pages, the unit it is mapped and grown in.
static void bound_sizes(void)
{
	bound_size("kern.maxtsiz", &maxtsiz, MINTSIZ, USRSTACK);
	bound_size("kern.dfldsiz", &dfldsiz, MINDSIZ, USRSTACK);
	bound_size("kern.maxdsiz", &maxdsiz, MINDSIZ, USRSTACK);
	bound_size("kern.maxssiz", &maxssiz, MINSSIZ, MAXSSIZ_MAX);
	maxssiz = round_page(maxssiz);
	bound_size("kern.dflssiz", &dflssiz, MINSSIZ, maxssiz);
	bound_size("kern.sgrowsiz", &sgrowsiz, PAGE_SIZE, maxssiz);
	sgrowsiz = round_page(sgrowsiz);
}

void init_param1(void)
{
	hz = HZ;
	TUNABLE_INT_FETCH("kern.hz", &hz);
	// A rate of zero or less would divide by zero below.
	if (hz <= 0)
		hz = HZ;
	tick = 1000000 / hz;
	maxswzone = 0;
	TUNABLE_LONG_FETCH("kern.maxswzone", &maxswzone);
	maxbcache = 0;
	TUNABLE_LONG_FETCH("kern.maxbcache", &maxbcache);
	maxtsiz = 0x1000000;
	TUNABLE_ULONG_FETCH("kern.maxtsiz", &maxtsiz);
	dfldsiz = 0x8000000;
	TUNABLE_ULONG_FETCH("kern.dfldsiz", &dfldsiz);
	maxdsiz = 0x4000000;
	TUNABLE_ULONG_FETCH("kern.maxdsiz", &maxdsiz);
	dflssiz = 0x200000;
	TUNABLE_ULONG_FETCH("kern.dflssiz", &dflssiz);
	maxssiz = 0x800000;
	TUNABLE_ULONG_FETCH("kern.maxssiz", &maxssiz);
	sgrowsiz = 0x20000;
	TUNABLE_ULONG_FETCH("kern.sgrowsiz", &sgrowsiz);
	bound_sizes();
}

void init_param2(long physpages)
{
	maxusers = 0;
	TUNABLE_INT_FETCH("kern.maxusers", &maxusers);
	// The process and cluster limits are multiples of it: past a process
	// a page they would be cut to memory anyway, and only overflow.
	if (maxusers < 0 || maxusers > physpages / 16) {
		int fit = maxusers < 0 ? 0 : (int)(physpages / 16);
		printf("kern.maxusers %d is out of range, using %d\n", maxusers, fit);
		maxusers = fit;
	}
	if (maxusers == 0) {
		maxusers = (int)(physpages / 512);
		if (maxusers < 32)
			maxusers = 32;
		if (maxusers > 384)
			maxusers = 384;
	}
	maxproc = 20 + 16 * maxusers;
	TUNABLE_INT_FETCH("kern.maxproc", &maxproc);
	if (maxproc > physpages / 12)
		maxproc = (int)(physpages / 12);
	if (maxproc < MAXPROC_MIN) {
		printf("kern.maxproc %d is less than the kernel needs, using %d\n", maxproc, MAXPROC_MIN);
		maxproc = MAXPROC_MIN;
	}
	maxfiles = maxproc * 2;
	TUNABLE_INT_FETCH("kern.maxfiles", &maxfiles);
	if (maxfiles < 0) {
		printf("kern.maxfiles %d is out of range, using %d\n", maxfiles, maxproc * 2);
		maxfiles = maxproc * 2;
	}
	// Every file may take a record, a descriptor slot and a callout of the
	// pool sized from maxfiles; a limit memory cannot hold would only make
	// the start-up allocation of that pool fail.
	if ((long)maxfiles > physpages * MAXFILES_PER_PAGE) {
		printf("kern.maxfiles %d is more than memory allows, using %ld\n", maxfiles,
		    physpages * MAXFILES_PER_PAGE);
		maxfiles = (int)(physpages * MAXFILES_PER_PAGE);
	}
	maxprocperuid = maxproc * 9 / 10;
	maxfilesperproc = maxfiles;
	nbuf = 0;
	TUNABLE_INT_FETCH("kern.nbuf", &nbuf);
	if (nbuf < 0) {
		printf("kern.nbuf %d is out of range, sizing it from memory\n", nbuf);
		nbuf = 0;
	}
	ncallout = maxproc + maxfiles + 16;
	TUNABLE_INT_FETCH("kern.ncallout", &ncallout);
	if (ncallout < 0 || (long)ncallout > physpages * NCALLOUT_PER_PAGE) {
		int fit = ncallout < 0 ? maxproc + maxfiles + 16 : (int)(physpages * NCALLOUT_PER_PAGE);
		printf("kern.ncallout %d is out of range, using %d\n", ncallout, fit);
		ncallout = fit;
	}
	lockable_mem_ratio = 3;
	TUNABLE_INT_FETCH("kern.lockable_mem_ratio", &lockable_mem_ratio);
}

void init_param3(long kmempages)
{
	maxpipekva = (kmempages / 20) * (long)PAGE_SIZE;
	if (maxpipekva < MAXPIPEKVA_MIN)
		maxpipekva = MAXPIPEKVA_MIN;
	long fallback = maxpipekva;
	TUNABLE_LONG_FETCH("kern.ipc.maxpipekva", &maxpipekva);
	// The pipe map is carved at this size, so it cannot be empty; the
	// ceiling is the kernel map's room, applied when it is carved.
	if (maxpipekva < 1) {
		printf("kern.ipc.maxpipekva %ld is out of range, using %ld\n", maxpipekva, fallback);
		maxpipekva = fallback;
	}
}
