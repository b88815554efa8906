// Red zones: every malloc block carries its requested size, the trace of its
// allocation and guard bytes on both sides; the guards are checked when the
// block is released and, for a thread's recent blocks, on request.
#include "machine/cpufunc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vm/redzone.h"
#include "sys/vm/uma_int.h"

// Turns a raw malloc block into a guarded one and back. redzone_setup takes the raw start, writes
// the header and both guards and returns the user address; redzone_release checks that address and
// returns the raw start. The requested size kept in the header links them: the back guard, the raw
// start and the extra-memory figure are derived from it, so redzone_check tests that size against
// the slab before using it. A ring of recent blocks under redzone_mem_history_lock lets
// redzone_mem_check test a thread's blocks while they are still allocated.
int debug_redzone;
int redzone_panic = 1;
u_long redzone_extra_mem;
struct mtx redzone_mem_history_lock;

TUNABLE_INT("vm.redzone.panic", &redzone_panic);
SYSCTL_NODE(_vm, OID_AUTO, redzone, CTLFLAG_RW, nullptr, "RedZone data");
SYSCTL_INT(_vm_redzone, OID_AUTO, panic, CTLFLAG_RW, &redzone_panic, 0,
    "Panic when buffer corruption is detected");
SYSCTL_ULONG(_vm_redzone, OID_AUTO, extra_mem, CTLFLAG_RD, &redzone_extra_mem, 0,
    "Extra memory allocated by redzone");

struct redzone_entry {
	struct thread *td;
	void *addr;
};
static struct redzone_entry redzone_mem_history[REDZONE_HISTORY];
static int redzone_mem_index;

static constexpr int REDZONE_STACK_OFF = REDZONE_HSIZE;         // U - 96: allocation trace
// The header fills its 96 bytes exactly: 76 of trace, 4 of size and 16 of front guard, which ends
// at the user address.
static constexpr int REDZONE_SIZE_OFF = REDZONE_HSIZE - 76;     // U - 20: requested size
static_assert(sizeof(struct stack) == 76, "the saved trace takes 76 bytes");

// Gives the distance from the raw start to the user address. The minimum of 128 leaves room for
// the 96-byte header, and the power-of-two steps keep the block's alignment; 300 gives 512.
u_long redzone_roundup(u_long size)
{
	if (size <= 128)
		return 128;
	for (u_long f = 256; f <= 2048; f <<= 1)
		if (size <= f)
			return f;
	return PAGE_SIZE;
}

u_long redzone_size_ntor(u_long nsize)
{
	// For 100 bytes this is 100 + 128 + 16 = 244, rounded to a 256-byte block.
	u_long tsize = nsize + redzone_roundup(nsize) + REDZONE_CHSIZE;
	if (tsize <= PAGE_SIZE)
		tsize = redzone_roundup(tsize);
	return tsize;
}

u_long redzone_get_size(void *naddr)
{
	uint32_t n;
	memcpy(&n, (char *)naddr - REDZONE_SIZE_OFF, sizeof(n));
	return n;
}

void *redzone_addr_ntor(void *naddr) { return (char *)naddr - redzone_roundup(redzone_get_size(naddr)); }

static void redzone_extra_add(long delta)
{
	// The addition is a read-modify-write, so an interrupt that allocates in the middle would lose
	// an update. A negative delta wraps in the unsigned sum and so subtracts.
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	redzone_extra_mem += (u_long)delta;
	restore_interrupts(s);
}

void *redzone_setup(void *raddr, u_long nsize)
{
	redzone_extra_add((long)(redzone_size_ntor(nsize) - nsize));
	char *naddr = (char *)raddr + redzone_roundup(nsize);
	struct stack st;
	stack_save(&st);
	memcpy(naddr - REDZONE_STACK_OFF, &st, sizeof(st));
	uint32_t n = (uint32_t)nsize;
	memcpy(naddr - REDZONE_SIZE_OFF, &n, sizeof(n));
	memset(naddr - REDZONE_CHSIZE, REDZONE_CHAR, REDZONE_CHSIZE);
	// The guard starts right after the last requested byte, with no rounding, so an overrun of one
	// byte already lands in it.
	memset(naddr + nsize, REDZONE_CHAR, REDZONE_CHSIZE);
	return naddr;
}

// Whether a recorded size fits the malloc block it should describe: the
// block then starts where the size puts it and is large enough. A write
// below the front guard can change the size; trusting it would read and
// free outside the block.
static bool redzone_size_fits(void *naddr, u_long nsize)
{
	vm_offset_t start = (vm_offset_t)naddr - redzone_roundup(nsize);
	uma_slab_t slab = vtoslab(trunc_page(start));
	if (slab == nullptr || !slab_item_start(slab, start))
		return false;
	u_long room = (slab->us_flags & UMAS_LARGE) ? slab_size(slab)
	    : uma_ptr<struct uma_keg>(slab->us_keg)->uk_size;
	return redzone_size_ntor(nsize) <= room;
}

static int redzone_count(const char *p)
{
	int ncorrupt = 0;
	for (int i = 0; i < REDZONE_CHSIZE; i++)
		if ((uint8_t)p[i] != REDZONE_CHAR)
			ncorrupt++;
	return ncorrupt;
}

static void redzone_report(const struct stack *ast)
{
	struct stack fst;
	stack_save(&fst);
	printf("Allocation backtrace:\n");
	stack_print(ast);
	printf("Free backtrace:\n");
	stack_print(&fst);
	if (redzone_panic)
		panic("Stopping here.");
}

// True means that the recorded size can be used, not that the guards are intact: with
// redzone_panic off, damaged guards are reported and the block still passes.
bool redzone_check(void *naddr)
{
	char *u = (char *)naddr;
	struct stack ast;
	memcpy(&ast, u - REDZONE_STACK_OFF, sizeof(ast));
	// An underflow may have damaged the trace too; a depth out of range is printed as an empty
	// trace.
	if (ast.depth < 0 || ast.depth > STACK_MAX)
		ast.depth = 0;
	u_long nsize = redzone_get_size(naddr);
	int ncorrupt = redzone_count(u - REDZONE_CHSIZE);
	if (ncorrupt != 0) {
		printf("REDZONE: Buffer underflow detected. %u byte%s corrupted before %p (%lu bytes allocated).\n",
		    (unsigned)ncorrupt, ncorrupt == 1 ? "" : "s", naddr, nsize);
		redzone_report(&ast);
	}
	if (!redzone_size_fits(naddr, nsize)) {
		printf("REDZONE: Size record corrupted before %p (%lu bytes recorded).\n", naddr, nsize);
		redzone_report(&ast);
		return false;
	}
	ncorrupt = redzone_count(u + nsize);
	if (ncorrupt != 0) {
		printf("REDZONE: Buffer overflow detected. %u byte%s corrupted after %p (%lu bytes allocated).\n",
		    (unsigned)ncorrupt, ncorrupt == 1 ? "" : "s", (void *)(u + nsize), nsize);
		redzone_report(&ast);
	}
	return true;
}

void redzone_mem_add(void *naddr)
{
	struct thread *td = curthread;
	if (td == nullptr)
		return;
	mtx_lock_spin(&redzone_mem_history_lock);
	if (redzone_mem_index >= REDZONE_HISTORY)
		redzone_mem_index = 0;
	redzone_mem_history[redzone_mem_index].td = td;
	redzone_mem_history[redzone_mem_index].addr = naddr;
	redzone_check(naddr);
	redzone_mem_index++;
	mtx_unlock_spin(&redzone_mem_history_lock);
}

void redzone_mem_free(void *naddr)
{
	mtx_lock_spin(&redzone_mem_history_lock);
	// The scan goes on after a match, since the ring may hold the same address more than once.
	for (struct redzone_entry &e : redzone_mem_history) {
		if (e.addr == naddr) {
			e.td = nullptr;
			e.addr = nullptr;
		}
	}
	mtx_unlock_spin(&redzone_mem_history_lock);
}

void redzone_mem_check(void)
{
	struct thread *td = curthread;
	if (!debug_redzone || td == nullptr)
		return;
	// Holding the lock across the checks makes redzone_mem_free wait, so a listed block is not
	// released while its guards are read.
	mtx_lock_spin(&redzone_mem_history_lock);
	for (const struct redzone_entry &e : redzone_mem_history)
		if (e.td == td && e.addr != nullptr)
			redzone_check(e.addr);
	mtx_unlock_spin(&redzone_mem_history_lock);
}

void *redzone_release(void *naddr)
{
	if (!redzone_check(naddr))
		return nullptr;
	redzone_mem_free(naddr);
	u_long nsize = redzone_get_size(naddr);
	redzone_extra_add(-(long)(redzone_size_ntor(nsize) - nsize));
	return redzone_addr_ntor(naddr);
}
