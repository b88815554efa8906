// The pager switch, the dead pager, and the pager buffers: a fixed pool of buffer headers (swbuf), each owning a
// 128 KB window of pager_map addresses with no pages behind it; a borrower
// maps the pages of one transfer there for the time of its I/O.
#include "sys/vm/vm_pager.h"

#include "sys/buf.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vnode_pager.h"

// The objects of a reclaimed vnode: nothing behind them any more.
struct vm_object *dead_pager_alloc(void *, uint64_t, int, uint64_t) { return nullptr; }
void dead_pager_dealloc(struct vm_object *) {}
int dead_pager_getpages(struct vm_object *, struct vm_page **, int, int) { return VM_PAGER_FAIL; }

// Each page gets VM_PAGER_AGAIN, so a caller sees that none was written. Leaving rtvals unset
// would have it act on stale values.
void dead_pager_putpages(struct vm_object *, struct vm_page **, int count, int, int *rtvals)
{
	for (int i = 0; i < count; i++)
		rtvals[i] = VM_PAGER_AGAIN;
}

bool dead_pager_haspage(struct vm_object *, uint64_t, int *before, int *after)
{
	if (before != nullptr)
		*before = 0;
	if (after != nullptr)
		*after = 0;
	return false;
}

const struct pagerops deadpagerops = {
	nullptr, dead_pager_alloc, dead_pager_dealloc, dead_pager_getpages, dead_pager_putpages, dead_pager_haspage,
	nullptr,
};
const struct pagerops swappagerops = {
	swap_pager_init, swap_pager_alloc, swap_pager_dealloc, swap_pager_getpages, swap_pager_putpages,
	swap_pager_haspage, swap_pager_unswapped,
};
const struct pagerops vnodepagerops = {
	nullptr, vnode_pager_alloc, vnode_pager_dealloc, vnode_pager_getpages, vnode_pager_putpages,
	vnode_pager_haspage, nullptr,
};
// The order must follow objtype, since lookups index with object->type and check no bounds. A new
// type needs its entry at the same position.
const struct pagerops *const pagertab[OBJT_DEAD + 1] = {
	&defaultpagerops, &swappagerops, &vnodepagerops, &devicepagerops, &physpagerops, &deadpagerops,
};

int cluster_pbuf_freecnt = -1;
int vnode_pbuf_freecnt = -1;
vm_offset_t swapbkva;

namespace {

struct mtx pbuf_mtx;
TAILQ_HEAD(pbuf_list, buf) bswlist = TAILQ_HEAD_INITIALIZER(bswlist);   // (pbuf_mtx)
int bswneeded;                                                      // (pbuf_mtx)
int bswfree;                                                        // (pbuf_mtx)
const char pbuf_wmesg[] = "bufwait";

// Index times MAXPHYS gives each header a fixed window: with 128 KB windows, swbuf[3] lies 393216
// bytes past swapbkva. It holds only for headers inside swbuf.
vm_offset_t pbuf_window(const struct buf *bp) { return swapbkva + (vm_offset_t)(bp - swbuf) * MAXPHYS; }

// The caller must have seen a non-empty list under this same hold of pbuf_mtx, as the first entry
// is used without a null check. The list, bswfree and the consumer's counter change together, so
// they agree whenever the mutex is free.
struct buf *pbuf_take(int *counter)
{
	mtx_assert(&pbuf_mtx, MA_OWNED);
	struct buf *bp = TAILQ_FIRST(&bswlist);
	TAILQ_REMOVE(&bswlist, bp, b_queuelink);
	bswfree--;
	if (counter != nullptr)
		--*counter;
	return bp;
}

// Runs without pbuf_mtx, which suffices because the header is already off the list. b_data is
// pointed back at the window since a borrower may have aimed it elsewhere, as
// vnode_pager_disk_write does. b_vp and b_bufobj are not reset here; pbrelvp or pbrelbo must have
// cleared them.
void pbuf_init_taken(struct buf *bp)
{
	bp->b_readcred = bp->b_writecred = nullptr;
	bp->b_queue = BQ_NONE;
	bp->b_kvaaddr = pbuf_window(bp);
	bp->b_data = (char *)(uintptr_t)bp->b_kvaaddr;
	bp->b_savedata = bp->b_data;
	bp->b_kvasize = MAXPHYS;
	bp->b_flags = 0;
	bp->b_iocmd = 0;
	bp->b_iostatus = 0;
	bp->b_listflags = 0;
	bp->b_error = 0;
	bp->b_resid = 0;
	bp->b_donefn = nullptr;
	bp->b_npages = 0;
	bp->b_buflock.lk_wmesg = pbuf_wmesg;
	bp->b_buflock.lk_prio = PRIBUF;
	// Held for the whole loan, until relpbuf releases it.
	lockmgr(&bp->b_buflock, LK_EXCLUSIVE, nullptr, curthread);
}

} // namespace

// This empties bswlist, so it has to run before vm_pager_bufferinit; afterwards it would drop the
// filled pool.
void vm_pager_init(void)
{
	TAILQ_INIT(&bswlist);
	for (const struct pagerops *ops : pagertab)
		if (ops->pgo_init != nullptr)
			ops->pgo_init();
}

struct vm_object *vm_pager_allocate(objtype type, void *handle, uint64_t size, int prot, uint64_t offset)
{
	const struct pagerops *ops = pagertab[type];
	return ops->pgo_alloc != nullptr ? ops->pgo_alloc(handle, size, prot, offset) : nullptr;
}

// vnode_pager_dealloc turns the type into OBJT_DEAD, so a second call on that object reaches the
// dead pager's empty function and not the vnode pager's panic.
void vm_pager_deallocate(struct vm_object *object)
{
	const struct pagerops *ops = pagertab[object->type];
	if (ops->pgo_dealloc != nullptr)
		ops->pgo_dealloc(object);
}

// Takes neither a lock nor a reference, so the caller must keep the list and the object it gets
// from changing underneath.
struct vm_object *vm_pager_object_lookup(struct pagerlst *pg_list, void *handle)
{
	struct vm_object *object;
	TAILQ_FOREACH(object, pg_list, pager_object_list)
		if (object->handle == handle)
			return object;
	return nullptr;
}

void vm_pager_bufferinit(void)
{
	mtx_init(&pbuf_mtx, "pbuf mutex", nullptr, MTX_DEF);
	TAILQ_INIT(&bswlist);
	for (int i = 0; i < nswbuf; i++) {
		struct buf *bp = &swbuf[i];
		memset(bp, 0, sizeof(*bp));
		TAILQ_INSERT_HEAD(&bswlist, bp, b_queuelink);
		lockinit(&bp->b_buflock, PRIBUF, pbuf_wmesg, 0, 0);
		LIST_INIT(&bp->b_deps);
	}
	bswfree = nswbuf;
	// The two shares overlap by design of the numbers: 256 buffers give 128 and 129, one more than
	// the pool. A positive counter therefore does not promise a free buffer, and getpbuf tests
	// both.
	cluster_pbuf_freecnt = nswbuf / 2;
	vnode_pbuf_freecnt = nswbuf / 2 + 1;
	swapbkva = pager_map != nullptr ? kmem_alloc_nofault(pager_map, (vm_size_t)nswbuf * MAXPHYS) : 0;
	if (swapbkva == 0)
		panic("Not enough pager_map VM space for physical buffers");
}

struct buf *getpbuf(int *counter)
{
	mtx_lock(&pbuf_mtx);
	// Either sleep lets go of pbuf_mtx, so after waiting for a buffer the loop starts over and
	// tests the counter again; another thread may have used up the allowance meanwhile.
	for (;;) {
		if (counter != nullptr) {
			while (*counter == 0)
				msleep(counter, &pbuf_mtx, PVM, "wswbuf0", 0);
		}
		if (!TAILQ_EMPTY(&bswlist))
			break;
		// Set on each pass because relpbuf clears it when it wakes the sleepers.
		bswneeded = 1;
		msleep(&bswneeded, &pbuf_mtx, PVM, "wswbuf1", 0);
	}
	struct buf *bp = pbuf_take(counter);
	mtx_unlock(&pbuf_mtx);
	pbuf_init_taken(bp);
	return bp;
}

// Never sleeps for a buffer. Unlike in getpbuf, counter must not be null.
struct buf *trypbuf(int *counter)
{
	mtx_lock(&pbuf_mtx);
	if (*counter == 0 || TAILQ_EMPTY(&bswlist)) {
		mtx_unlock(&pbuf_mtx);
		return nullptr;
	}
	struct buf *bp = pbuf_take(counter);
	mtx_unlock(&pbuf_mtx);
	pbuf_init_taken(bp);
	return bp;
}

// The counter must be the one given when the buffer was taken, or one consumer's allowance leaks
// into another's. Call pbrelvp or pbrelbo first if the buffer was attached.
void relpbuf(struct buf *bp, int *counter)
{
	// The credentials are dropped here because the next loan overwrites both pointers without
	// freeing them.
	if (bp->b_readcred != nullptr) {
		crfree(bp->b_readcred);
		bp->b_readcred = nullptr;
	}
	if (bp->b_writecred != nullptr) {
		crfree(bp->b_writecred);
		bp->b_writecred = nullptr;
	}
	lockmgr(&bp->b_buflock, LK_RELEASE, nullptr, curthread);
	mtx_lock(&pbuf_mtx);
	TAILQ_INSERT_HEAD(&bswlist, bp, b_queuelink);
	bswfree++;
	if (bswneeded) {
		// The wakeup rouses all the sleepers for this one buffer; those that find the list empty
		// again set the flag anew and go back to sleep.
		bswneeded = 0;
		wakeup(&bswneeded);
	}
	// Threads wait on a counter only while it is 0, so only the step from 0 to 1 needs a wakeup.
	if (counter != nullptr && ++*counter == 1)
		wakeup(counter);
	mtx_unlock(&pbuf_mtx);
}

// No reference is taken on vp; the caller must keep it alive until pbrelvp.
void pbgetvp(struct vnode *vp, struct buf *bp)
{
	bp->b_vp = vp;
	bp->b_bufobj = &vp->v_bufobj;
	bp->b_flags |= B_PAGING;
}

void pbgetbo(struct bufobj *bo, struct buf *bp)
{
	bp->b_bufobj = bo;
	bp->b_flags |= B_PAGING;
}

// A buffer still on its object's dirty or clean list must not return to the pool, where its next
// borrower would reuse a linked header. The flags are read under the object's mutex, which is
// dropped before the panic.
static void pbrel_check(struct buf *bp)
{
	struct bufobj *bo = bp->b_bufobj;
	if (bo == nullptr)
		return;
	mtx_lock(bo->bo_mtx);
	bool linked = (bp->b_listflags & (BX_VNDIRTY | BX_VNCLEAN)) != 0;
	mtx_unlock(bo->bo_mtx);
	if (linked)
		panic("relpbuf(): b_vp was probably reassignbuf()d %p %x", (void *)bp, bp->b_flags);
}

void pbrelvp(struct buf *bp)
{
	pbrel_check(bp);
	bp->b_vp = nullptr;
	bp->b_bufobj = nullptr;
	bp->b_flags &= ~B_PAGING;
}

void pbrelbo(struct buf *bp)
{
	pbrel_check(bp);
	bp->b_bufobj = nullptr;
	bp->b_flags &= ~B_PAGING;
}

// Counts the whole pool, whatever the consumers' counters allow, and may be out of date once the
// mutex is dropped.
int pbuf_free_count(void)
{
	mtx_lock(&pbuf_mtx);
	int n = bswfree;
	mtx_unlock(&pbuf_mtx);
	return n;
}
