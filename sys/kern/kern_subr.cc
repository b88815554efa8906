// I/O moves, copies whose space is chosen at run time, hash tables of list
// heads and stack trace records.
#include "machine/frame.h"
#include "machine/pcb.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/sbuf.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Moves bytes between kernel buffers and the memory a uio describes, and keeps hash tables and
// stack traces. uiomove drives the transfer: uio_next_piece sizes each piece and uiomove_piece
// copies it and advances the uio in place, so progress lives in the uio itself and a later call
// carries on from there. copyinuio and cloneuio build a uio and its vectors in one allocation,
// which one free releases. A stack record is filled by stack_put from the frame-chain walkers and
// turned into text through stack_symbol.
MALLOC_DEFINE(M_IOV, "iov", "large iov's");
MALLOC_DEFINE(M_STACK, "stack", "Stack Traces");

static inline uvaddr_t uaddr_of(const void *p, size_t off = 0) { return (uvaddr_t)((uintptr_t)p + off); }

// Picks the next run of bytes within one vector, dropping empty vectors on the way. With n = 10
// and vector lengths 4, 0 and 20, successive calls give 4, then 6, leaving 14 in the last. Nothing
// checks uio_iovcnt here: uio_resid must equal the sum of the remaining lengths, or the scan would
// walk past the array.
u_int uio_next_piece(struct uio *uio, int n)
{
	while (n > 0 && uio->uio_resid != 0) {
		u_int cnt = uio->uio_iov->iov_len;
		if (cnt != 0)
			return cnt > (u_int)n ? (u_int)n : cnt;
		uio->uio_iov++;
		uio->uio_iovcnt--;
	}
	return 0;
}

// Copies cnt bytes, which must fit in the current vector, in the direction uio_rw names. The base,
// length, residue and offset move only after the copy succeeded, so a failing piece leaves the uio
// at the start of that piece.
int uiomove_piece(void *cp, u_int cnt, struct uio *uio)
{
	struct iovec *iov = uio->uio_iov;
	int error = 0;
	switch (uio->uio_segflg) {
	case UIO_USERSPACE:
		// A long move lets others run between its pieces.
		if (ticks - PCPU_GET(switchticks) >= hogticks)
			uio_yield();
		if (uio->uio_rw == UIO_READ)
			error = copyout(cp, uaddr_of(iov->iov_base), cnt);
		else
			error = copyin(uaddr_of(iov->iov_base), cp, cnt);
		break;
	case UIO_SYSSPACE:
		if (uio->uio_rw == UIO_READ)
			bcopy(cp, iov->iov_base, cnt);
		else
			bcopy(iov->iov_base, cp, cnt);
		break;
	// UIO_NOCOPY ends up here: no byte is touched, but the uio still advances below. uio_skip
	// depends on this.
	default:
		break;
	}
	if (error != 0)
		return error;
	iov->iov_base = (char *)iov->iov_base + cnt;
	iov->iov_len -= cnt;
	uio->uio_resid -= (int32_t)cnt;
	uio->uio_offset += cnt;
	return 0;
}

int uiomove(void *cp, int n, struct uio *uio)
{
	struct thread *td = curthread;
	int error = 0;
	// Remembers whether the flag was already set, so that a nested use does not clear it for an
	// outer one.
	int save = td->td_pflags & TDP_DEADLKTREAT;

	KASSERT(uio->uio_rw == UIO_READ || uio->uio_rw == UIO_WRITE, ("uiomove: mode"));
	td->td_pflags |= TDP_DEADLKTREAT;
	// On an error the pieces already moved stay consumed, and uio_resid tells the caller how far
	// it got. Running out of residue before n is not an error.
	for (u_int cnt; (cnt = uio_next_piece(uio, n)) != 0; n -= (int)cnt) {
		if ((error = uiomove_piece(cp, cnt, uio)) != 0)
			break;
		cp = (char *)cp + cnt;
	}
	if (!save)
		td->td_pflags &= ~TDP_DEADLKTREAT;
	return error;
}

// Serves a read or write at uio_offset against a fixed buffer. With buflen 100 and offset 30, at
// most 70 bytes move, starting at buf + 30. An offset at or past the end moves nothing and returns
// 0.
int uiomove_frombuf(void *buf, int buflen, struct uio *uio)
{
	off_t offset = uio->uio_offset;
	// The cast comparison refuses offsets that do not survive a trip through 32 bits; the pointer
	// and length sums further down work on narrowed values.
	if (offset < 0 || uio->uio_resid < 0 || offset != (off_t)(int32_t)offset)
		return EINVAL;
	if (buflen <= 0 || offset >= buflen)
		return 0;
	return uiomove((char *)buf + offset, buflen - (int)offset, uio);
}

// Stores one character at the uio's position and advances it by one. The caller must know there is
// room: an exhausted uio panics.
int ureadc(int c, struct uio *uio)
{
	struct iovec *iov;
again:
	if (uio->uio_iovcnt == 0 || uio->uio_resid == 0)
		panic("ureadc");
	iov = uio->uio_iov;
	// An empty vector is dropped and the count tested again, since it may have been the last one.
	if (iov->iov_len == 0) {
		uio->uio_iovcnt--;
		uio->uio_iov++;
		goto again;
	}
	switch (uio->uio_segflg) {
	case UIO_USERSPACE: {
		char ch = (char)c;
		// Leaves before the advance, so a failed store does not consume the byte's place.
		if (copyout(&ch, uaddr_of(iov->iov_base), 1) != 0)
			return EFAULT;
		break;
	}
	case UIO_SYSSPACE:
		*(char *)iov->iov_base = (char)c;
		break;
	case UIO_NOCOPY:
		break;
	}
	iov->iov_base = (char *)iov->iov_base + 1;
	iov->iov_len--;
	uio->uio_resid--;
	uio->uio_offset++;
	return 0;
}

// A user vector is an array of {32-bit base, 32-bit length}.
static int copyin_iovec(uvaddr_t iovp, u_int iovcnt, struct iovec *iov)
{
	for (u_int i = 0; i < iovcnt; i++) {
		uint8_t b[UIOV32_SIZE];
		int error = copyin(iovp + (uvaddr_t)(i * UIOV32_SIZE), b, sizeof(b));
		if (error)
			return error;
		// Decoding byte by byte fixes the order as little-endian and widens each 32-bit field into
		// the kernel's own iovec.
		uint32_t base = le32dec(b);
		uint32_t len = le32dec(b + 4);

		iov[i].iov_base = (void *)(uintptr_t)base;
		iov[i].iov_len = len;
	}
	return 0;
}

// The error argument is what an oversized iovcnt returns, so callers choose their own code. On
// success the caller owns the array and frees it with M_IOV; on failure *iov stays null.
int copyiniov(uvaddr_t iovp, u_int iovcnt, struct iovec **iov, int error)
{
	*iov = nullptr;
	if (iovcnt > (u_int)UIO_MAXIOV)
		return error;
	struct iovec *v = (struct iovec *)malloc(sizeof(struct iovec) * iovcnt, M_IOV, M_WAITOK);
	error = copyin_iovec(iovp, iovcnt, v);
	if (error) {
		free(v, M_IOV);
		return error;
	}
	*iov = v;
	return 0;
}

int copyinuio(uvaddr_t iovp, u_int iovcnt, struct uio **uiop)
{
	*uiop = nullptr;
	if (iovcnt > (u_int)UIO_MAXIOV)
		return EINVAL;
	// The vectors sit directly behind the header in the same block, so the array must not be freed
	// on its own.
	struct uio *uio = (struct uio *)malloc(sizeof(*uio) + sizeof(struct iovec) * iovcnt, M_IOV, M_WAITOK);
	struct iovec *iov = (struct iovec *)(uio + 1);
	int error = copyin_iovec(iovp, iovcnt, iov);
	if (error) {
		free(uio, M_IOV);
		return error;
	}
	uio->uio_iov = iov;
	uio->uio_iovcnt = (int32_t)iovcnt;
	uio->uio_segflg = UIO_USERSPACE;
	// uiomove_frombuf rejects a negative offset with EINVAL, so a real position has to be set
	// before this uio goes there.
	uio->uio_offset = -1;
	uio->uio_resid = 0;
	uio->uio_rw = UIO_READ;
	uio->uio_td = curthread;
	int64_t resid = 0;
	for (u_int i = 0; i < iovcnt; i++) {
		resid += iov[i].iov_len;
		// The sum is kept in 64 bits and tested after each vector, because uio_resid is a signed
		// 32-bit field. Two vectors of 0x60000000 bytes add up to 0xC0000000, above INT32_MAX, and
		// give EINVAL.
		if (resid > INT32_MAX) {
			free(uio, M_IOV);
			return EINVAL;
		}
	}
	uio->uio_resid = (int32_t)resid;
	*uiop = uio;
	return 0;
}

// Copies only the vectors still to be used, because uio_iov and uio_iovcnt have already moved past
// the consumed ones.
struct uio *cloneuio(struct uio *uiop)
{
	size_t iovlen = (size_t)uiop->uio_iovcnt * sizeof(struct iovec);
	struct uio *uio = (struct uio *)malloc(sizeof(*uio) + iovlen, M_IOV, M_WAITOK);
	*uio = *uiop;
	// The structure copy brought over the old vector pointer; left as it was, moving the clone
	// would advance the original's vectors too.
	uio->uio_iov = (struct iovec *)(uio + 1);
	bcopy(uiop->uio_iov, uio->uio_iov, iovlen);
	return uio;
}

// Gives up the processor at the thread's user priority. Giant goes first:
// releasing a sleep mutex may wake a waiter, which takes sched_lock itself.
void uio_yield(void)
{
	struct thread *td = curthread;
	int giant = giant_drop();
	mtx_lock_spin(&sched_lock);
	sched_prio(td, td->td_ksegrp->kg_user_pri);
	// Returns once this thread has been chosen to run again; sched_lock is held across the call.
	mi_switch(SW_INVOL, nullptr);
	mtx_unlock_spin(&sched_lock);
	giant_pickup(giant);
}

// Copies from user or kernel space as seg says. Only the user case can return an error; any other
// segment, UIO_NOCOPY included, panics.
int copyinfrom(const void *src, void *dst, size_t len, int seg)
{
	switch (seg) {
	case UIO_USERSPACE:
		return copyin(uaddr_of(src), dst, len);
	case UIO_SYSSPACE:
		bcopy(src, dst, len);
		return 0;
	default:
		panic("copyinfrom: bad seg %d\n", seg);
	}
}

int copyinstrfrom(const void *src, void *dst, size_t len, size_t *copied, int seg)
{
	switch (seg) {
	case UIO_USERSPACE:
		return copyinstr(uaddr_of(src), dst, len, copied);
	case UIO_SYSSPACE:
		return copystr(src, dst, len, copied);
	default:
		panic("copyinstrfrom: bad seg %d\n", seg);
	}
}

int copyoutto(const void *src, void *dst, size_t len, int seg)
{
	switch (seg) {
	case UIO_USERSPACE:
		return copyout(src, uaddr_of(dst), len);
	case UIO_SYSSPACE:
		bcopy(src, dst, len);
		return 0;
	default:
		panic("copyoutto: bad seg %d\n", seg);
	}
}

// Hash tables.
LIST_HEAD(generic, generic);

// Sizes the table to the largest power of two not above elements, so that hash & *hashmask is a
// valid index. For 100 the loop stops at 128, halving gives 64 and the mask is 63.
void *hashinit(int elements, struct malloc_type *type, u_long *hashmask)
{
	if (elements <= 0)
		panic("hashinit: bad elements");
	long hashsize;
	for (hashsize = 1; hashsize <= elements; hashsize <<= 1)
		continue;
	hashsize >>= 1;
	struct generic *tbl = (struct generic *)malloc((size_t)hashsize * sizeof(*tbl), type, M_WAITOK);
	for (long i = 0; i < hashsize; i++)
		LIST_INIT(&tbl[i]);
	*hashmask = (u_long)hashsize - 1;
	return tbl;
}

void hashdestroy(void *vhashtbl, struct malloc_type *type, u_long hashmask)
{
	struct generic *tbl = (struct generic *)vhashtbl;
	// The bound is inclusive since the mask is the size less one. phashinit hands back a count
	// instead, which would make this read one head too far.
	for (u_long i = 0; i <= hashmask; i++)
		if (!LIST_EMPTY(&tbl[i]))
			panic("hashdestroy: hash not empty");
	free(tbl, type);
}

// Must stay in ascending order, as phashinit stops at the first entry that is too large. The
// leading 1 covers requests below 13.
static const int primes[] = { 1, 13, 31, 61, 127, 251, 509, 761, 1021, 1531, 2039, 2557, 3067,
	3583, 4093, 4603, 5119, 5623, 6143, 6653, 7159, 7673, 8191, 12281, 16381, 24571, 32749 };

// Takes the largest listed size not above elements: 100 gives 61, and anything past the end of the
// list gives 32749. The size itself is returned, so buckets are picked by remainder, not by mask.
void *phashinit(int elements, struct malloc_type *type, u_long *nentries)
{
	if (elements <= 0)
		panic("phashinit: bad elements");
	int i;
	for (i = 1; i < (int)nitems(primes) && primes[i] <= elements; i++)
		continue;
	long hashsize = primes[i - 1];
	struct generic *tbl = (struct generic *)malloc((size_t)hashsize * sizeof(*tbl), type, M_WAITOK);
	for (long j = 0; j < hashsize; j++)
		LIST_INIT(&tbl[j]);
	*nentries = (u_long)hashsize;
	return tbl;
}

// Stack traces.
struct stack *stack_create(void)
{
	return (struct stack *)malloc(sizeof(struct stack), M_STACK, M_WAITOK | M_ZERO);
}

void stack_destroy(struct stack *st) { free(st, M_STACK); }

void stack_zero(struct stack *st) { bzero(st, sizeof(*st)); }

// Returns -1 once STACK_MAX entries are held, which the walkers take as the signal to stop.
int stack_put(struct stack *st, vm_offset_t pc)
{
	if (st->depth < STACK_MAX) {
		st->pcs[st->depth++] = (uint32_t)pc;
		return 0;
	}
	return -1;
}

void stack_copy(const struct stack *src, struct stack *dst) { *dst = *src; }

// The caller's return addresses, innermost first, up the frame-pointer chain
// while it stays on a kernel stack and keeps going outwards.
__attribute__((noinline)) void stack_save(struct stack *st)
{
	stack_zero(st);
	// Being noinline gives this function its own frame, so the first address recorded is the
	// return into its caller.
	uintptr_t fp = (uintptr_t)__builtin_frame_address(0);
	for (;;) {
		if (stack_put(st, frame_saved_pc(fp)) != 0)
			break;
		uintptr_t next = frame_saved_link(fp);
		// Outer frames lie at higher addresses. Demanding a strictly higher link keeps a damaged
		// chain from looping, and the range test comes before the link is read through.
		if (next <= fp || !frame_in_kernel(next))
			break;
		fp = next;
	}
}

// A switched-out thread's return addresses: from the context its last
// switch saved on its stack, up its frame-pointer chain while that stays
// on the thread's stack. The current thread's are stack_save's.
void stack_save_td(struct stack *st, struct thread *td)
{
	if (td == curthread) {
		stack_save(st);
		return;
	}
	stack_zero(st);
	uintptr_t lo = (uintptr_t)td->td_kstack, hi = lo + (uintptr_t)td->td_kstack_pages * PAGE_SIZE;
	// A thread without a pcb gets 0, which the range test below turns into an empty trace.
	uintptr_t sp = td->td_pcb != nullptr ? (uintptr_t)td->td_pcb->pcb_sp : 0;
	if (sp < lo || sp + SWITCH_FRAME_WORDS * sizeof(uintptr_t) > hi)
		return;
	uintptr_t pc, fp;
	frame_of_switch(sp, &pc, &fp);
	if (stack_put(st, pc) != 0)
		return;
	// Both ends of the frame must lie on the thread's stack before its saved words are read, the
	// first frame included.
	while (fp > sp && fp >= lo + FRAME_BELOW && fp + FRAME_ABOVE <= hi) {
		if (stack_put(st, frame_saved_pc(fp)) != 0)
			break;
		uintptr_t next = frame_saved_link(fp);
		if (next <= fp)
			break;
		fp = next;
	}
}

// The symbol of an address: the nearest one at or below it, from the kernel
// linker's debugger lookup (no lock: this runs from panics too).
static const char *stack_symbol(uint32_t pc, long *offset)
{
	c_linker_sym_t sym;
	linker_symval_t symval;
	// The offset is cleared on failure because the printers show it even for an unknown symbol.
	if (linker_ddb_search_symbol((caddr_t)(uintptr_t)pc, &sym, offset) != 0 ||
	    linker_ddb_symbol_values(sym, &symval) != 0 || symval.name == nullptr) {
		*offset = 0;
		return "Unknown func";
	}
	return symval.name;
}

void stack_print(const struct stack *st)
{
	for (int i = 0; i < st->depth; i++) {
		long offset;
		const char *name = stack_symbol(st->pcs[i], &offset);
		printf("#%d %p at %s+%#lx\n", i, (void *)(uintptr_t)st->pcs[i], name, offset);
	}
}

void stack_sbuf_print(struct sbuf *sb, const struct stack *st)
{
	for (int i = 0; i < st->depth; i++) {
		long offset;
		const char *name = stack_symbol(st->pcs[i], &offset);
		sbuf_printf(sb, "#%d %p at %s+%#lx\n", i, (void *)(uintptr_t)st->pcs[i], name, offset);
	}
}

// n bytes of what uio holds from where it stands, leaving it there.
int uio_peek(const struct uio *uio, char *dst, int64_t n)
{
	// uiomove_piece shortens vectors in place, so the first one already begins at the current
	// position. If the vectors end before n bytes, the result is still 0.
	const struct iovec *iov = uio->uio_iov;
	for (int i = 0; n > 0 && i < uio->uio_iovcnt; i++) {
		int64_t c = iov[i].iov_len < n ? (int64_t)iov[i].iov_len : n;
		if (c == 0)
			continue;
		int error = copyinfrom(iov[i].iov_base, dst, (size_t)c, uio->uio_segflg);
		if (error != 0)
			return error;
		dst += c;
		n -= c;
	}
	return 0;
}

// Moves uio on by n bytes without copying.
void uio_skip(struct uio *uio, int64_t n)
{
	enum uio_seg seg = uio->uio_segflg;
	// With this segment uiomove never uses the null buffer and cannot fail, which is why its
	// result is dropped. The real segment is put back afterwards.
	uio->uio_segflg = UIO_NOCOPY;
	(void)uiomove(nullptr, (int)n, uio);
	uio->uio_segflg = seg;
}
