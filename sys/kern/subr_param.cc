// Boot-time sizing parameters: compiled defaults, replaced by the loader's
// tunables, and the rules that derive the rest from the memory size.
#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/systm.h"

static constexpr int HZ = 1000;
static constexpr long MAXFILES_PER_PAGE = 4;   // about 1 KiB of memory per open file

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
}

void init_param2(long physpages)
{
	maxusers = 0;
	TUNABLE_INT_FETCH("kern.maxusers", &maxusers);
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
	maxfiles = maxproc * 2;
	TUNABLE_INT_FETCH("kern.maxfiles", &maxfiles);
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
	ncallout = maxproc + maxfiles + 16;
	TUNABLE_INT_FETCH("kern.ncallout", &ncallout);
	lockable_mem_ratio = 3;
	TUNABLE_INT_FETCH("kern.lockable_mem_ratio", &lockable_mem_ratio);
}

void init_param3(long kmempages)
{
	maxpipekva = (kmempages / 20) * (long)PAGE_SIZE;
	if (maxpipekva < 512 * 1024)
		maxpipekva = 512 * 1024;
	TUNABLE_LONG_FETCH("kern.ipc.maxpipekva", &maxpipekva);
}
