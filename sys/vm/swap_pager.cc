// The swap pager: swap metadata of anonymous objects, the swap devices and
// their block space, swapon and swapoff, and paging I/O to the devices.
#include "sys/vm/swap_pager.h"

#include "machine/pmap.h"
#include "machine/vmparam.h"
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/mount.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"
#include "sys/vnode.h"

// Maps pages of objects to blocks of swap and moves them between memory and the devices. A put
// takes blocks from swp_pager_getswapspace, records them with swp_pager_meta_build and writes
// through the device's strategy; a get looks the blocks up and reads the contiguous run around the
// wanted page. Block numbers form one space shared by the devices, so a number alone finds its
// device. swap_pager_init and then swap_pager_swap_init must have run before a block can be
// recorded. swapoff stops allocation on a device, pages its blocks in and then unlinks it.
extern struct proc *pageproc;

MALLOC_DEFINE(M_VMPGDATA, "VM pgdata", "XXX: VM pager private data");

// ---- metadata

static uma_zone_t swap_zone;
static struct swap_meta_block **swhash;
static uint64_t swhash_mask;
// Guards the hash chains and the records on them. It is taken before sw_dev_mtx, because records
// give their blocks back while it is held; taking the two the other way round could deadlock.
static struct mtx swhash_mtx;
// Guards the device list, the bitmaps, the cursors and the space counters.
static struct mtx sw_dev_mtx;
static struct mtx sw_alloc_mtx;      // the named lists
static struct sx sw_alloc_sx;        // one lookup-or-create of a named object at a time
// Swap objects found again by their handle.
static struct pagerlst swap_pager_object_list[8];
// Backs the metadata zone, so that page-out needs no general memory.
static struct vm_object swap_zone_obj;
static struct mtx pbuf_mtx;         // the pager's buffer counters
static bool swap_inited;

static int dmmax = SWAP_META_PAGES;
SYSCTL_INT(_vm, OID_AUTO, dmmax, CTLFLAG_RD, &dmmax, 0, "Maximum size of a swap block");

// The largest number of pages swap_pager_putpages writes in one transfer.
static int nsw_cluster_max = 16;
// These counters hold the transfers that may still start, not those that are running; swp_getbuf
// sleeps while its counter is zero or less.
static int nsw_rcount, nsw_wcount_sync;
int nsw_wcount_async, nsw_wcount_async_max;
int swap_async_max = 4;

static int sysctl_swap_async_max(SYSCTL_HANDLER_ARGS);
SYSCTL_PROC(_vm, OID_AUTO, swap_async_max, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_swap_async_max, "I",
    "Maximum running async swap ops");

// The object's block count lives in its pager-private word.
static inline int &swp_blocks(struct vm_object *obj) { return obj->un_pager.swp_bcount; }

void swap_pager_init(void)
{
	// swap_pager_swap_init calls this again, and a second pass would reset lists and mutexes
	// already in use.
	if (swap_inited)
		return;
	for (auto &l : swap_pager_object_list)
		TAILQ_INIT(&l);
	mtx_init(&sw_alloc_mtx, "swap_pager list", nullptr, MTX_DEF);
	sx_init(&sw_alloc_sx, "swp_alloc");
	mtx_init(&sw_dev_mtx, "swapdev", nullptr, MTX_DEF);
	mtx_init(&swhash_mtx, "swap_pager swhash", nullptr, MTX_DEF);
	mtx_init(&pbuf_mtx, "swap pbufs", nullptr, MTX_DEF);
	dmmax = SWAP_META_PAGES;
	swap_inited = true;
}

// Applies a changed vm.swap_async_max to the asynchronous write counters;
// a lowering waits until enough writes have come back.
static void swp_apply_async_max(void)
{
	// Called with pbuf_mtx held, as the counters below are shared with swp_getbuf and swp_relbuf.
	if (swap_async_max == nsw_wcount_async_max)
		return;
	int n = swap_async_max;
	if (n > nswbuf / 2)
		n = nswbuf / 2;
	if (n < 1)
		n = 1;
	swap_async_max = n;
	int d = n - nsw_wcount_async_max;
	// The free count moves by the same amount as the maximum. Going from 8 to 4 with 6 writes
	// running leaves 2 free, and 2 - 4 is negative, so nothing changes until a later put finds at
	// least 4 free.
	if (nsw_wcount_async + d >= 0) {
		nsw_wcount_async += d;
		nsw_wcount_async_max += d;
		// Threads in swp_getbuf sleep on this counter's address and can go on once it has grown.
		wakeup(&nsw_wcount_async);
	}
}

static int sysctl_swap_async_max(SYSCTL_HANDLER_ARGS)
{
	// Works on a copy, so an out-of-range value never shows in swap_async_max. The counters
	// themselves follow at the next swap_pager_putpages.
	int v = swap_async_max;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Stored clamped at once, so that a read shows what the next put uses.
	if (v < 1)
		v = 1;
	// The first test skips the upper limit while nswbuf is too small to give one, which would
	// otherwise clamp the value to 0.
	if (nswbuf / 2 >= 1 && v > nswbuf / 2)
		v = nswbuf / 2;
	swap_async_max = v;
	return 0;
}

void swap_pager_swap_init(void)
{
	swap_pager_init();
	if (swap_zone != nullptr)
		return;
	nsw_cluster_max = 16;
	nsw_rcount = (nswbuf + 1) / 2;
	nsw_wcount_sync = (nswbuf + 3) / 4;
	nsw_wcount_async = 4;
	nsw_wcount_async_max = 4;
	// One record for every two pages of memory, or fewer when maxswzone bytes do not hold that
	// many.
	long n = (long)cnt.v_page_count / 2;
	if (maxswzone != 0 && (long)(maxswzone / sizeof(struct swap_meta_block)) <= n)
		n = (long)(maxswzone / sizeof(struct swap_meta_block));
	swap_zone = uma_zcreate("SWAPMETA", sizeof(struct swap_meta_block), nullptr, nullptr, nullptr, nullptr,
	    UMA_ALIGN_PTR, UMAZ_NOFREE | UMAZ_VM);
	if (swap_zone == nullptr)
		panic("failed to create swap_zone.");
	// Reserve what can be had, a third less each time it cannot.
	const long want = n;
	// From 90 entries the next tries are 60 and 40. Rounding the third up makes even 1 drop to 0,
	// so the loop ends.
	while (n > 0 && uma_zone_set_obj(swap_zone, &swap_zone_obj, (int)n) == 0)
		n -= (n + 2) / 3;
	if (n != want)
		printf("Swap zone entries reduced from %ld to %ld.\n", want, n);
	uint64_t h = 1;
	// The table size must be a power of two for swhash_mask to work. It is the first one not below
	// n / 8, so 10000 records get 2048 chains of about five records each.
	while (h < (uint64_t)n / 8)
		h <<= 1;
	swhash = (struct swap_meta_block **)malloc(sizeof(*swhash) * h, M_VMPGDATA, M_WAITOK | M_ZERO);
	swhash_mask = h - 1;
}

// The link that points to the object's record for index's window, or the
// empty link where it would go.
static struct swap_meta_block **swp_pager_hash(struct vm_object *object, uint64_t index)
{
	// Pages of one window share a record, so the index is cut to the window's first page before
	// hashing and comparing. Callers hold swhash_mtx, and the returned link is valid only until
	// they drop it.
	index &= ~(uint64_t)SWAP_META_MASK;
	struct swap_meta_block **pswap = &swhash[(index ^ (uint64_t)(uintptr_t)object) & swhash_mask];
	struct swap_meta_block *swap;
	while ((swap = *pswap) != nullptr) {
		if (swap->swb_object == object && swap->swb_index == index)
			break;
		pswap = &swap->swb_hnext;
	}
	return pswap;
}

// Takes the link rather than the record, so that the chain can be closed without a second search.
// The blocks must have been freed or handed over before, since the record is their only trace.
static void swp_unlink_record(struct vm_object *object, struct swap_meta_block **pswap)
{
	struct swap_meta_block *swap = *pswap;
	*pswap = swap->swb_hnext;
	uma_zfree(swap_zone, swap);
	--swp_blocks(object);
}

static struct pagerlst *swp_pager_list(void *handle)
{
	// The low four bits are dropped because aligned handles share them. Handle 0x1230 gives 0x123,
	// whose low three bits choose list 3.
	return &swap_pager_object_list[((uintptr_t)handle >> 4) & 7];
}

// A named object leaves its list (when it is on one).
static void swp_pager_unname(struct vm_object *object)
{
	if (object->handle == nullptr)
		return;
	mtx_lock(&sw_alloc_mtx);
	TAILQ_REMOVE(swp_pager_list(object->handle), object, pager_object_list);
	mtx_unlock(&sw_alloc_mtx);
}

// Makes blk the swap block of the page and frees the block it had before. With SWAPBLK_NONE on an
// object that is not yet a swap object, it only converts the object, which is how the allocators
// and swap_pager_putpages use it. It may sleep for memory, so callers must not hold a mutex.
void swp_pager_meta_build(struct vm_object *object, uint64_t pindex, int64_t blk)
{
	if (object->type != OBJT_SWAP) {
		object->type = OBJT_SWAP;
		swp_blocks(object) = 0;
		// The handle must be set before the conversion: this is the one place where a named object
		// enters its list.
		if (object->handle != nullptr) {
			mtx_lock(&sw_alloc_mtx);
			TAILQ_INSERT_TAIL(swp_pager_list(object->handle), object, pager_object_list);
			mtx_unlock(&sw_alloc_mtx);
		}
	}
	for (;;) {
		mtx_lock(&swhash_mtx);
		struct swap_meta_block **pswap = swp_pager_hash(object, pindex);
		struct swap_meta_block *swap = *pswap;
		if (swap == nullptr) {
			if (blk == SWAPBLK_NONE) {
				mtx_unlock(&swhash_mtx);
				return;
			}
			// The hash mutex is held here, so the allocation must not sleep. On failure the mutex
			// is dropped for vm_wait and the search starts again, as the chain may have changed or
			// another thread may have added the record.
			swap = (struct swap_meta_block *)uma_zalloc(swap_zone, M_NOWAIT);
			if (swap == nullptr) {
				mtx_unlock(&swhash_mtx);
				vm_wait();
				continue;
			}
			swap->swb_hnext = nullptr;
			swap->swb_object = object;
			swap->swb_index = pindex & ~(uint64_t)SWAP_META_MASK;
			swap->swb_count = 0;
			for (int i = 0; i < SWAP_META_PAGES; i++)
				swap->swb_pages[i] = SWAPBLK_NONE;
			*pswap = swap;
			++swp_blocks(object);
		}
		int idx = (int)(pindex & SWAP_META_MASK);
		// The page's new contents go to the new block, so the old copy is of no more use and its
		// block would be lost if it were merely overwritten here.
		if (swap->swb_pages[idx] != SWAPBLK_NONE) {
			swp_pager_freeswapspace(swap->swb_pages[idx], 1);
			--swap->swb_count;
		}
		swap->swb_pages[idx] = blk;
		if (blk != SWAPBLK_NONE)
			++swap->swb_count;
		mtx_unlock(&swhash_mtx);
		return;
	}
}

void swp_pager_meta_free(struct vm_object *object, uint64_t index, uint64_t count)
{
	if (object->type != OBJT_SWAP)
		return;
	while (count > 0) {
		// The mutex is taken anew on each pass, so that a long range does not keep other users of
		// the hash waiting.
		mtx_lock(&swhash_mtx);
		struct swap_meta_block **pswap = swp_pager_hash(object, index);
		struct swap_meta_block *swap = *pswap;
		if (swap != nullptr) {
			int idx = (int)(index & SWAP_META_MASK);
			int64_t v = swap->swb_pages[idx];
			if (v != SWAPBLK_NONE) {
				swp_pager_freeswapspace(v, 1);
				swap->swb_pages[idx] = SWAPBLK_NONE;
				// A record without blocks is removed at once; the object's record count thus tells
				// swp_pager_meta_free_all and swap_pager_isswapped when they have seen everything.
				if (--swap->swb_count == 0)
					swp_unlink_record(object, pswap);
			}
			--count;
			++index;
		} else {
			// Without a record the rest of the window holds no blocks and is skipped in one step.
			// With windows of 32 pages, index 37 would skip 27 pages to 64.
			uint64_t n = SWAP_META_PAGES - (index & SWAP_META_MASK);
			if (n > count)
				n = count;
			count -= n;
			index += n;
		}
		mtx_unlock(&swhash_mtx);
	}
}

void swp_pager_meta_free_all(struct vm_object *object)
{
	if (object->type != OBJT_SWAP)
		return;
	uint64_t index = 0;
	// Goes by the number of records and not by the object's size, so records beyond the current
	// size are found too. The loop ends as soon as the last one is unlinked.
	while (swp_blocks(object) != 0) {
		mtx_lock(&swhash_mtx);
		struct swap_meta_block **pswap = swp_pager_hash(object, index);
		struct swap_meta_block *swap = *pswap;
		if (swap != nullptr) {
			for (int i = 0; i < SWAP_META_PAGES; i++) {
				if (swap->swb_pages[i] != SWAPBLK_NONE) {
					--swap->swb_count;
					swp_pager_freeswapspace(swap->swb_pages[i], 1);
				}
			}
			// The counter must agree with the entries just freed; a difference means that the
			// record was damaged or miscounted.
			if (swap->swb_count != 0)
				panic("swap_pager_meta_free_all: swb_count != 0");
			swp_unlink_record(object, pswap);
		}
		mtx_unlock(&swhash_mtx);
		index += SWAP_META_PAGES;
		// Bounds the search: a record count that is too high would otherwise keep the loop running
		// with nothing left to find.
		if (index > 0x20000000 && swp_blocks(object) != 0)
			panic("swp_pager_meta_free_all: failed to locate all swap meta blocks");
	}
}

// Looks up a page's block and, by flag, lets go of it. SWM_LOOKUP only returns it, SWM_FREE gives
// it back to the device and returns SWAPBLK_NONE, and SWM_POP removes it from the record without
// freeing it, so the caller then owns the block and must record or free it.
int64_t swp_pager_meta_ctl(struct vm_object *object, uint64_t pindex, int flags)
{
	if (object->type != OBJT_SWAP)
		return SWAPBLK_NONE;
	int64_t r1 = SWAPBLK_NONE;
	mtx_lock(&swhash_mtx);
	struct swap_meta_block **pswap = swp_pager_hash(object, pindex);
	struct swap_meta_block *swap = *pswap;
	if (swap != nullptr) {
		int idx = (int)(pindex & SWAP_META_MASK);
		r1 = swap->swb_pages[idx];
		if (r1 != SWAPBLK_NONE) {
			if (flags & SWM_FREE) {
				swp_pager_freeswapspace(r1, 1);
				r1 = SWAPBLK_NONE;
			}
			if (flags & (SWM_FREE | SWM_POP)) {
				swap->swb_pages[idx] = SWAPBLK_NONE;
				if (--swap->swb_count == 0)
					swp_unlink_record(object, pswap);
			}
		}
	}
	mtx_unlock(&swhash_mtx);
	return r1;
}

// Also tells how many neighbours lie in adjoining blocks, at most 7 each way, so that a caller can
// read them in the same transfer. With pages 0 to 3 in blocks 10, 48, 49 and 50, page 3 has a
// before count of 2.
bool swap_pager_haspage(struct vm_object *object, uint64_t pindex, int *before, int *after)
{
	int64_t blk0 = swp_pager_meta_ctl(object, pindex, SWM_LOOKUP);
	if (blk0 == SWAPBLK_NONE) {
		if (before != nullptr)
			*before = 0;
		if (after != nullptr)
			*after = 0;
		return false;
	}
	if (before != nullptr) {
		int i;
		for (i = 1; i < 8; i++) {
			// Stops at the object's first page; pindex - i would wrap around to a huge index.
			if ((uint64_t)i > pindex)
				break;
			if (swp_pager_meta_ctl(object, pindex - i, SWM_LOOKUP) != blk0 - i)
				break;
		}
		*before = i - 1;
	}
	if (after != nullptr) {
		int i;
		for (i = 1; i < 8; i++)
			if (swp_pager_meta_ctl(object, pindex + i, SWM_LOOKUP) != blk0 + i)
				break;
		*after = i - 1;
	}
	return true;
}

void swap_pager_unswapped(struct vm_page *m)
{
	swp_pager_meta_ctl(m->object, m->pindex, SWM_FREE);
}

void swap_pager_freespace(struct vm_object *object, uint64_t start, uint64_t size)
{
	swp_pager_meta_free(object, start, size);
}

// Moves the blocks of src, starting at page offset, to the pages of dst. Nothing is read or
// written on the devices; only the records change. With offset 4, page 6 of src becomes page 2 of
// dst.
void swap_pager_copy(struct vm_object *src, struct vm_object *dst, uint64_t offset, bool destroysource)
{
	// The name goes first, so that no lookup by handle can find the source while it is being
	// emptied.
	if (destroysource)
		swp_pager_unname(src);
	for (uint64_t i = 0; i < dst->size; i++) {
		// The destination's own copy wins, and the block it hides in the source is freed.
		if (swp_pager_meta_ctl(dst, i, SWM_LOOKUP) != SWAPBLK_NONE) {
			swp_pager_meta_ctl(src, i + offset, SWM_FREE);
			continue;
		}
		int64_t v = swp_pager_meta_ctl(src, i + offset, SWM_POP);
		if (v != SWAPBLK_NONE) {
			// swp_pager_meta_build may sleep, and in that time the block is in neither object's
			// records. The paging counts keep swap_pager_dealloc waiting on both objects until it
			// has arrived.
			vm_object_pip_add(src, 1);
			vm_object_pip_add(dst, 1);
			swp_pager_meta_build(dst, i, v);
			vm_object_pip_wakeup(dst);
			vm_object_pip_wakeup(src);
		}
	}
	if (destroysource) {
		// Frees what the loop did not reach: blocks below offset or beyond the end of dst.
		swp_pager_meta_free_all(src);
		src->type = OBJT_DEFAULT;
	}
}

// Gives the pages blocks ahead of any page-out, in runs as long as can be had. It returns 0, or -1
// when space runs out; the whole range handled so far is then left without blocks.
int swap_pager_reserve(struct vm_object *object, uint64_t start, uint64_t size)
{
	int n = 0;
	int64_t blk = SWAPBLK_NONE;
	uint64_t beg = start;
	for (uint64_t i = 0; i < size; i++) {
		if (n == 0) {
			n = SWAP_META_PAGES;
			// Halves the request until a run fits, and fails only when not even a single block is
			// free.
			while ((blk = swp_pager_getswapspace(n)) == SWAPBLK_NONE) {
				n >>= 1;
				if (n == 0) {
					swp_pager_meta_free(object, beg, start + i - beg);
					return -1;
				}
			}
		}
		swp_pager_meta_build(object, start + i, blk);
		++blk;
		--n;
	}
	// The last run may be longer than the pages that were left; its unused tail goes back.
	if (n > 0)
		swp_pager_freeswapspace(blk, n);
	return 0;
}

struct vm_object *swap_pager_alloc(void *handle, uint64_t size, int, uint64_t offset)
{
	// Counts the pages from the object's start, so the offset is part of the size, and a partial
	// last page counts as a whole one.
	uint64_t pages = (offset + PAGE_SIZE - 1 + size) / PAGE_SIZE;
	if (handle == nullptr) {
		struct vm_object *obj = vm_object_shared_alloc(pages, false);
		if (obj != nullptr)
			swp_pager_meta_build(obj, 0, SWAPBLK_NONE);
		return obj;
	}
	// The same handle names the same object.
	mtx_lock(&Giant);
	// Held from the lookup until the new object is on its list; otherwise two threads with the
	// same handle could both miss and create two objects.
	sx_xlock(&sw_alloc_sx);
	mtx_lock(&sw_alloc_mtx);
	struct vm_object *obj = vm_pager_object_lookup(swp_pager_list(handle), handle);
	// Dropped before the creation, because swp_pager_meta_build takes this mutex itself to put the
	// object on the list.
	mtx_unlock(&sw_alloc_mtx);
	if (obj != nullptr) {
		vm_object_reference(obj);
	} else if ((obj = vm_object_allocate(pages)) != nullptr) {
		obj->handle = handle;
		swp_pager_meta_build(obj, 0, SWAPBLK_NONE);
	}
	sx_xunlock(&sw_alloc_sx);
	mtx_unlock(&Giant);
	return obj;
}

void swap_pager_dealloc(struct vm_object *object)
{
	// The order matters: without its name the object cannot be found again, the wait lets running
	// transfers finish with their blocks, and only then are the blocks freed.
	swp_pager_unname(object);
	vm_object_pip_wait(object, "swpdea");
	swp_pager_meta_free_all(object);
}

// ---- swap space

struct swap_device *swtailq;
static struct swap_device *swdevhd;
int nswapdev;
int swap_pager_avail;
// Starts at 2, the value for no space at all, so a failed allocation before the first swapon
// prints no message.
int swap_pager_full = 2;
int swap_pager_almost_full = 1;
int cur_swap_used, peak_swap_used;
static int swdev_syscall_active;
static constexpr int nswap_lowat = 128;
static constexpr int nswap_hiwat = 512;

SYSCTL_INT(_vm, OID_AUTO, nswapdev, CTLFLAG_RD, &nswapdev, 0, "Number of swap devices");
SYSCTL_INT(_vm, OID_AUTO, cur_swap_used, CTLFLAG_RD, &cur_swap_used, 0, "Current swap space utilization (in pages");
SYSCTL_INT(_vm, OID_AUTO, peak_swap_used, CTLFLAG_RD, &peak_swap_used, 0, "Max swap space utilization (in pages");

// Called with sw_dev_mtx held after each change of the free count. Below 128 pages the almost-full
// flag is set, and only above 512 is it cleared; in between it stays as it is, so that it does not
// flip, nor the message repeat, around one limit.
static void swp_sizecheck(void)
{
	if (swap_pager_avail < nswap_lowat) {
		if (swap_pager_almost_full == 0) {
			printf("swap_pager: out of swap space\n");
			swap_pager_almost_full = 1;
		}
	} else {
		swap_pager_full = 0;
		if (swap_pager_avail > nswap_hiwat)
			swap_pager_almost_full = 0;
	}
}

static inline bool bit_isfree(const struct swap_device *sp, uint32_t i)
{
	return (sp->sw_bitmap[i / 32] >> (i % 32)) & 1;
}
static inline void bit_set(struct swap_device *sp, uint32_t i, bool isfree)
{
	if (isfree)
		sp->sw_bitmap[i / 32] |= 1u << (i % 32);
	else
		sp->sw_bitmap[i / 32] &= ~(1u << (i % 32));
}

// First fit of n free blocks from the device's cursor, wrapping once; the
// device-relative block or -1.
static int64_t bitmap_alloc(struct swap_device *sp, int n)
{
	uint32_t size = (uint32_t)sp->sw_nblks;
	if ((uint32_t)n > size)
		return -1;
	for (int pass = 0; pass < 2; pass++) {
		uint32_t start = pass == 0 ? sp->sw_cursor : 0;
		// The second pass runs n blocks past the cursor to find runs that straddle it. With the
		// cursor at 60 and n = 4, blocks 58 to 61 are found although the first pass started at 60.
		uint32_t limit = pass == 0 ? size : sp->sw_cursor + (uint32_t)n;
		if (limit > size)
			limit = size;
		uint32_t run = 0;
		for (uint32_t i = start; i < limit; i++) {
			run = bit_isfree(sp, i) ? run + 1 : 0;
			if (run == (uint32_t)n) {
				uint32_t first = i + 1 - (uint32_t)n;
				for (uint32_t j = first; j <= i; j++)
					bit_set(sp, j, false);
				sp->sw_cursor = i + 1 < size ? i + 1 : 0;
				return first;
			}
		}
	}
	return -1;
}

// Returns the first of npages consecutive blocks on a single device, or SWAPBLK_NONE. The blocks
// belong to the caller until they are recorded or freed.
int64_t swp_pager_getswapspace(int npages)
{
	mtx_lock(&sw_dev_mtx);
	struct swap_device *sp = swdevhd != nullptr ? swdevhd : swtailq;
	for (int i = 0; i < nswapdev && sp != nullptr; i++) {
		if (!(sp->sw_flags & SW_CLOSING)) {
			int64_t blk = bitmap_alloc(sp, npages);
			if (blk >= 0) {
				blk += sp->sw_first;
				sp->sw_used += npages;
				swap_pager_avail -= npages;
				swp_sizecheck();
				// The next request starts at the following device, which spreads the load over
				// them. Null after the last device means starting again at the head of the list.
				swdevhd = sp->sw_next;
				cur_swap_used += npages;
				if (cur_swap_used > peak_swap_used)
					peak_swap_used = cur_swap_used;
				mtx_unlock(&sw_dev_mtx);
				return blk;
			}
		}
		sp = sp->sw_next != nullptr ? sp->sw_next : swtailq;
	}
	// The message appears only on the change to full. Any failed request sets the state, even one
	// for a long run, and swp_sizecheck clears it again once 128 pages or more are free.
	if (swap_pager_full != 2) {
		if (nswapdev > 0)
			printf("swap_pager_getswapspace(%d): failed\n", npages);
		swap_pager_full = 2;
		swap_pager_almost_full = 1;
	}
	swdevhd = nullptr;
	mtx_unlock(&sw_dev_mtx);
	return SWAPBLK_NONE;
}

bool swp_pager_isondev(int64_t blk, struct swap_device *sp)
{
	// The end is exclusive: a device of 100 pages from block 0 has sw_end 100, and the next one
	// starts at 101. Block 100 belongs to neither, so block numbers on two devices never follow
	// each other.
	return (int64_t)sp->sw_first <= blk && blk < (int64_t)sp->sw_end;
}

static struct swap_device *swp_find_dev(int64_t blk)
{
	for (struct swap_device *sp = swtailq; sp != nullptr; sp = sp->sw_next)
		if (swp_pager_isondev(blk, sp))
			return sp;
	return nullptr;
}

void swp_pager_freeswapspace(int64_t blk, int npages)
{
	mtx_lock(&sw_dev_mtx);
	struct swap_device *sp = swp_find_dev(blk);
	if (sp == nullptr)
		panic("Swapdev not found");
	sp->sw_used -= npages;
	cur_swap_used -= npages;
	// On a closing device the bits stay clear, or the blocks would be handed out again while
	// swapoff empties it. The free count stays as well, since this space is about to go; sw_used
	// still drops, and swapoff waits for that.
	if (!(sp->sw_flags & SW_CLOSING)) {
		for (int i = 0; i < npages; i++)
			bit_set(sp, (uint32_t)(blk - sp->sw_first) + (uint32_t)i, true);
		swap_pager_avail += npages;
		swp_sizecheck();
	}
	mtx_unlock(&sw_dev_mtx);
}

void swap_pager_status(int *total, int *used)
{
	int t = 0, u = 0;
	mtx_lock(&sw_dev_mtx);
	for (struct swap_device *sp = swtailq; sp != nullptr; sp = sp->sw_next) {
		t += sp->sw_nblks;
		u += sp->sw_used;
	}
	mtx_unlock(&sw_dev_mtx);
	*total = t;
	*used = u;
}

// Tells whether a page of the object has its block on sp. The search stops when as many records
// were seen as the object has.
int swap_pager_isswapped(struct vm_object *object, struct swap_device *sp)
{
	if (object->type != OBJT_SWAP)
		return 0;
	int bcount = swp_blocks(object);
	mtx_lock(&swhash_mtx);
	for (uint64_t i = 0; bcount > 0; i += SWAP_META_PAGES) {
		if (i >= 0x20000020)
			panic("swap_pager_isswapped: failed to locate all swap meta blocks");
		struct swap_meta_block *swap = *swp_pager_hash(object, i);
		if (swap == nullptr)
			continue;
		for (int j = 0; j < SWAP_META_PAGES; j++) {
			if (swap->swb_pages[j] != SWAPBLK_NONE && swp_pager_isondev(swap->swb_pages[j], sp)) {
				mtx_unlock(&swhash_mtx);
				return 1;
			}
		}
		--bcount;
	}
	mtx_unlock(&swhash_mtx);
	return 0;
}

// An estimate, as it does not count blocks: each record is taken as full, and the object's total
// is shared out by the entry's part of its pages. An entry of 100 pages in an object of 200 with
// two records counts as one full window, plus 1.
long vmspace_swap_count(struct vmspace *vm)
{
	long count = 0;
	for (struct vm_map_entry *e = vm->vm_header.next; e != &vm->vm_header; e = e->next) {
		if (e->eflags & MAP_ENTRY_IS_SUB_MAP)
			continue;
		struct vm_object *obj = e->object;
		// The test for a size of zero also protects the division below.
		if (obj == nullptr || obj->type != OBJT_SWAP || swp_blocks(obj) == 0 || obj->size == 0)
			continue;
		uint64_t n = (e->end - e->start) >> PAGE_SHIFT;
		count += (long)(n * (uint64_t)swp_blocks(obj) * SWAP_META_PAGES / obj->size + 1);
	}
	return count;
}

// Adds a device of nblks 512-byte blocks.
struct swap_device *swaponsomething(struct vnode *vp, void *id, u_long nblks,
    int (*strategy)(struct swap_device *, int, int64_t, struct vm_page **, int), void (*close)(struct swap_device *),
    uint32_t dev)
{
	constexpr u_long maxblks = 0x4000000;
	if (nblks > maxblks) {
		printf("WARNING: reducing size to maximum of %lu blocks per swap unit\n", maxblks);
		nblks = maxblks;
	}
	// Converts the 512-byte blocks to whole pages; a partial page at the end is left out.
	int npages = (int)(nblks / (PAGE_SIZE / DEV_BSIZE_VM));
	struct swap_device *sp = (struct swap_device *)malloc(sizeof(*sp), M_VMPGDATA, M_WAITOK | M_ZERO);
	sp->sw_vp = vp;
	sp->sw_id = id;
	sp->sw_dev = dev;
	sp->sw_nblks = npages;
	sp->sw_strategy = strategy;
	sp->sw_close = close;
	// Cleared memory marks all blocks as taken, so the pages left out of the loop below can never
	// be allocated.
	sp->sw_bitmap = (uint32_t *)malloc(((size_t)npages + 31) / 32 * 4 + 4, M_VMPGDATA, M_WAITOK | M_ZERO);
	// The first two pages may hold a disk label.
	int nfree = 0;
	for (int i = 2; i < npages; i++, nfree++)
		bit_set(sp, (uint32_t)i, true);
	sp->sw_cursor = 0;
	mtx_lock(&sw_dev_mtx);
	int32_t dvbase = 0;
	struct swap_device **pp = &swtailq;
	for (struct swap_device *tsp = swtailq; tsp != nullptr; tsp = tsp->sw_next) {
		// One block between devices, so that no I/O crosses one.
		if (tsp->sw_end >= dvbase)
			dvbase = tsp->sw_end + 1;
		pp = &tsp->sw_next;
	}
	// The block range is fixed only now, under the mutex, so that it cannot overlap one added in
	// the meantime.
	sp->sw_first = dvbase;
	sp->sw_end = dvbase + npages;
	*pp = sp;
	nswapdev++;
	swap_pager_avail += nfree;
	swp_sizecheck();
	mtx_unlock(&sw_dev_mtx);
	return sp;
}

struct swap_disk_hooks swap_disk_hooks;

void swap_dev_lock(void) { mtx_lock(&sw_dev_mtx); }
void swap_dev_unlock(void) { mtx_unlock(&sw_dev_mtx); }
bool swap_zone_ready(void) { return swap_zone != nullptr; }

// ---- swapon and swapoff

static void swdev_begin(const char *wmesg)
{
	mtx_lock(&Giant);
	while (swdev_syscall_active)
		msleep(&swdev_syscall_active, &Giant, PUSER - 1, wmesg, 0);
	swdev_syscall_active = 1;
	mtx_unlock(&Giant);
}

static void swdev_end(void)
{
	mtx_lock(&Giant);
	swdev_syscall_active = 0;
	wakeup_one(&swdev_syscall_active);
	mtx_unlock(&Giant);
}

// On success the caller gets a referenced vnode and must release it or hand the reference on; on
// failure *vpp is null.
static int swap_lookup(struct thread *td, uvaddr_t name, char *buf, size_t len, struct vnode **vpp)
{
	*vpp = nullptr;
	int error = copyinstr(name, buf, len, nullptr);
	if (error != 0)
		return error;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, 1, buf, td);
	error = namei(&nd);
	if (error != 0)
		return error;
	// Frees the path buffer alone and so leaves the vnode reference in place for the caller.
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	*vpp = nd.ni_vp;
	return 0;
}

// Swap files: the pages go through the file system's own buffer I/O (its
// strategy) as paging buffers; the bytes are the file's at the block's
// offset. A network file system builds each request and each reply in one
// piece of kernel memory: paging transfers stay within half a page, so
// that what the page daemon needs to write pages out is always a single
// page it can have, never a run that memory too fragmented to free any
// more cannot give.
inline constexpr long SWAPFILE_XFER = (long)PAGE_SIZE / 2;

static int swapdev_strategy(struct swap_device *sp, int cmd, int64_t blk, struct vm_page **pages, int n)
{
	struct vnode *vp = (struct vnode *)sp->sw_id;
	if (vp == nullptr)
		return ENXIO;
	struct bufobj *bo = &vp->v_bufobj;
	if (bo->bo_ops == nullptr)
		return ENXIO;
	vhold(vp);
	struct buf *bp = getpbuf(nullptr);
	// The transfer runs under the credentials of thread0, since the thread that happens to page
	// may have no right to the file. Each field needs a hold of its own.
	bp->b_readcred = crhold(thread0.td_ucred);
	bp->b_writecred = crhold(thread0.td_ucred);
	int error = 0;
	const int per = (int)((long)PAGE_SIZE / SWAPFILE_XFER);
	// Each page takes per transfers, one after the other through the same buffer. The first error
	// ends the loop, and callers then treat all n pages as failed.
	for (int k = 0; k < n * per && error == 0; k++) {
		int i = k / per;
		long off = (long)(k % per) * SWAPFILE_XFER;
		// The buffer is reused, and a B_DONE left from the previous transfer would end the wait
		// below before the new one has finished.
		bp->b_flags &= ~(B_DONE | B_ASYNC);
		bp->b_iocmd = cmd == BIO_READ ? BIO_IOCMD_READ : BIO_IOCMD_WRITE;
		bp->b_iostatus = 0;
		bp->b_error = 0;
		bp->b_resid = 0;
		bp->b_donefn = bdone;
		bp->b_data = (char *)phystov_direct(VM_PAGE_TO_PHYS(pages[i])) + off;
		bp->b_bcount = bp->b_bufsize = SWAPFILE_XFER;
		// The device's first block is subtracted, because the file starts at 0 while block numbers
		// are global. On a device that starts at 101, block 105 with i = 1 is the file's page 5.
		bp->b_blkno = (blk - sp->sw_first + i) * (int64_t)(PAGE_SIZE / DEV_BSIZE_BUF) + off / DEV_BSIZE_BUF;
		bp->b_lblkno = bp->b_blkno;
		bp->b_diskoffset = bp->b_blkno * DEV_BSIZE_BUF;
		bp->b_dirtylo = 0;
		bp->b_dirtyhi = (int)SWAPFILE_XFER;
		pbgetvp(vp, bp);
		if (bp->b_iocmd == BIO_IOCMD_WRITE)
			bufobj_wref(bo);
		bo->bo_ops->bop_strategy(bo, bp);
		bwait(bp, PVM, cmd == BIO_READ ? "swread" : "swwrt");
		if (bp->b_iostatus & BIO_IOERROR)
			error = bp->b_error != 0 ? bp->b_error : EIO;
		else if (bp->b_resid != 0)
			error = EIO;
		pbrelvp(bp);
	}
	bp->b_flags &= ~B_DONE;
	// b_data pointed into the page itself; the buffer must go back to the pool with its own
	// address.
	bp->b_data = bp->b_savedata;
	relpbuf(bp, nullptr);
	vdrop(vp);
	return error;
}

static void swapdev_close(struct swap_device *sp)
{
	struct vnode *vp = sp->sw_vp;
	struct thread *td = curthread;
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	(void)VOP_CLOSE(vp, (int)(FREAD | FWRITE), td->td_ucred, td);
	VOP_UNLOCK(vp, 0, td);
	// Drops the reference taken by the lookup in sys_swapon, which the device has held since.
	vrele(vp);
}

// A regular file of a network file system as a swap device.
static int swaponvp(struct thread *td, struct vnode *vp)
{
	struct vattr attr;
	int error = VOP_GETATTR(vp, &attr, td->td_ucred, td);
	if (error != 0)
		return error;
	u_long nblks = (u_long)(attr.va_size / DEV_BSIZE_VM);
	if (nblks == 0)
		return ENXIO;
	// The vnode serves as the device's id, so a second swapon of the same file is found here. The
	// list may be unlocked before the device is added, because swdev_begin keeps other swapon
	// calls out.
	mtx_lock(&sw_dev_mtx);
	for (struct swap_device *sp = swtailq; sp != nullptr; sp = sp->sw_next) {
		if (sp->sw_id == vp) {
			mtx_unlock(&sw_dev_mtx);
			return EBUSY;
		}
	}
	mtx_unlock(&sw_dev_mtx);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	error = mac_check_system_swapon(td->td_ucred, vp);
	if (error == 0)
		error = VOP_OPEN(vp, (int)(FREAD | FWRITE), td->td_ucred, td, -1);
	VOP_UNLOCK(vp, 0, td);
	if (error != 0)
		return error;
	swaponsomething(vp, vp, nblks, swapdev_strategy, swapdev_close, NODEV_SWAP);
	return 0;
}

int sys_swapon(struct thread *td, struct swapon_args *uap)
{
	int error = priv_check(td, PRIV_ROOT);
	if (error != 0)
		return error;
	swdev_begin("swpon");
	struct vnode *vp = nullptr;
	char buf[MAXPATHLEN];
	// Without the metadata zone no block could ever be recorded, so no device is accepted.
	if (!swap_zone_ready())
		error = ENOMEM;
	else
		error = swap_lookup(td, uap->name, buf, sizeof(buf), &vp);
	if (error == 0) {
		if (vp->v_type == VCHR) {
			error = mac_check_system_swapon(td->td_ucred, vp);
			if (error == 0)
				error = vp->v_rdev == nullptr || swap_disk_hooks.attach == nullptr ? ENXIO
												   : swap_disk_hooks.attach(vp);
		} else if (vp->v_type == VREG && vp->v_mount != nullptr && vp->v_mount->mnt_vfc != nullptr &&
		    (vp->v_mount->mnt_vfc->vfc_flags & TF_NETWORK)) {
			error = swaponvp(td, vp);
		} else {
			// Regular files swap only on network file systems: a local one
			// has the disk under it to swap on.
			error = ENOTBLK;
		}
		// On success the reference stays with the device; only a failed call gives it back here.
		if (error != 0)
			vrele(vp);
	}
	swdev_end();
	return error;
}

// Reads one page of object back from swap and marks it dirty; false
// when no page could be had.
static void swap_pager_force_pagein(struct vm_object *object, uint64_t pindex)
{
	vm_object_pip_add(object, 1);
	struct vm_page *m = vm_page_grab(object, pindex, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
	if (m->valid == VM_PAGE_BITS_ALL) {
		vm_object_pip_wakeup(object);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_activate(m);
		vm_page_dirty(m);
		vm_page_wakeup(m);
		mtx_unlock(&vm_page_queue_mtx);
		swap_pager_unswapped(m);
		return;
	}
	struct vm_page *ma[1] = {m};
	if (swap_pager_getpages(object, ma, 1, 0) != VM_PAGER_OK)
		panic("swap_pager_force_pagein: read from swap failed");
	vm_object_pip_wakeup(object);
	mtx_lock(&vm_page_queue_mtx);
	// swap_pager_getpages leaves the page clean, which was right only as long as its block
	// existed.
	vm_page_dirty(m);
	vm_page_dontneed(m);
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	swap_pager_unswapped(m);
}

// Brings every page on the device back into memory.
static void swap_pager_swapoff(struct swap_device *sp)
{
	// A block may be allocated but not yet recorded, as between the two steps of a page-out. The
	// scan cannot see it, but sw_used counts it, so the table is scanned again after a pause until
	// the count reaches 0.
	for (int retries = 0;; retries++) {
		mtx_lock(&swhash_mtx);
		for (uint64_t i = 0; i <= swhash_mask; i++) {
		restart:
			for (struct swap_meta_block *swap = swhash[i]; swap != nullptr; swap = swap->swb_hnext) {
				struct vm_object *object = swap->swb_object;
				for (int j = 0; j < SWAP_META_PAGES; j++) {
					int64_t v = swap->swb_pages[j];
					if (v != SWAPBLK_NONE && swp_pager_isondev(v, sp)) {
						uint64_t pindex = swap->swb_index + (uint64_t)j;
						mtx_unlock(&swhash_mtx);
						swap_pager_force_pagein(object, pindex);
						mtx_lock(&swhash_mtx);
						// The hash was unlocked during the read and the record may be gone, so the
						// chain is walked again from its head. The page just read has lost its
						// block and is not met a second time.
						goto restart;
					}
				}
			}
		}
		mtx_unlock(&swhash_mtx);
		if (sp->sw_used == 0)
			return;
		// The pauses last a twentieth of a second each, so this gives up after about five seconds
		// of them, plus the time for reads.
		if (retries >= 100)
			panic("swapoff: failed to locate %d swap blocks", sp->sw_used);
		pause("swpoff", hz / 20 > 0 ? hz / 20 : 1);
	}
}

int swapoff_device(struct swap_device *sp)
{
	// What the device holds must fit into free and cached pages and the free swap, with 128 pages
	// to spare; otherwise nothing is changed.
	if (cnt.v_free_count + cnt.v_cache_count + (u_int)swap_pager_avail < (u_int)sp->sw_nblks + nswap_lowat)
		return ENOMEM;
	mtx_lock(&sw_dev_mtx);
	// Flag and bitmap change under one hold of the mutex, so no block can be allocated after it.
	// Blocks in use left the free count when they were allocated, so only the free ones are
	// subtracted here.
	sp->sw_flags |= SW_CLOSING;
	for (uint32_t i = 0; i < (uint32_t)sp->sw_nblks; i++) {
		if (bit_isfree(sp, i)) {
			bit_set(sp, i, false);
			swap_pager_avail--;
		}
	}
	mtx_unlock(&sw_dev_mtx);
	swap_pager_swapoff(sp);
	// Reached only with sw_used at 0, when no page depends on the device any more.
	if (sp->sw_close != nullptr)
		sp->sw_close(sp);
	sp->sw_id = nullptr;
	mtx_lock(&sw_dev_mtx);
	struct swap_device **pp = &swtailq;
	while (*pp != sp)
		pp = &(*pp)->sw_next;
	*pp = sp->sw_next;
	nswapdev--;
	if (nswapdev == 0) {
		swap_pager_full = 2;
		swap_pager_almost_full = 1;
	}
	// The allocation cursor must not keep pointing to the memory freed below.
	if (swdevhd == sp)
		swdevhd = nullptr;
	mtx_unlock(&sw_dev_mtx);
	free(sp->sw_bitmap, M_VMPGDATA);
	free(sp, M_VMPGDATA);
	return 0;
}

int sys_swapoff(struct thread *td, struct swapoff_args *uap)
{
	int error = priv_check(td, PRIV_ROOT);
	if (error != 0)
		return error;
	swdev_begin("swpoff");
	struct vnode *vp = nullptr;
	char buf[MAXPATHLEN];
	error = swap_lookup(td, uap->name, buf, sizeof(buf), &vp);
	if (error == 0 && (error = mac_check_system_swapoff(td->td_ucred, vp)) != 0)
		vrele(vp);
	else if (error == 0 && vp->v_type == VCHR && vp->v_rdev != nullptr && swap_disk_hooks.detach_name != nullptr) {
		// The disk, whichever vnode of its node swapon was given.
		error = swap_disk_hooks.detach_name(vp->v_rdev->si_name);
		vrele(vp);
	} else if (error == 0) {
		struct swap_device *sp;
		mtx_lock(&sw_dev_mtx);
		for (sp = swtailq; sp != nullptr; sp = sp->sw_next)
			if (sp->sw_vp == vp)
				break;
		mtx_unlock(&sw_dev_mtx);
		error = sp == nullptr ? EINVAL : swapoff_device(sp);
		// Drops this call's own lookup reference; the one held since swapon was dropped by the
		// device's close routine.
		vrele(vp);
	}
	swdev_end();
	return error;
}

// ---- statistics

static int sysctl_vm_swap_info(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	u_int namelen = (u_int)arg2;
	if (namelen != 1)
		return EINVAL;
	int n = 0;
	struct xswdev xs = {};
	bool found = false;
	mtx_lock(&sw_dev_mtx);
	for (struct swap_device *sp = swtailq; sp != nullptr; sp = sp->sw_next, n++) {
		// The single name component is the device's position in the list, counted from 0, so a
		// position can name another device after a swapoff.
		if (n == name[0]) {
			xs.xsw_version = XSWDEV_VERSION;
			xs.xsw_dev = sp->sw_dev;
			xs.xsw_flags = sp->sw_flags;
			xs.xsw_nblks = sp->sw_nblks;
			xs.xsw_used = sp->sw_used;
			found = true;
			break;
		}
	}
	mtx_unlock(&sw_dev_mtx);
	if (!found)
		return ENOENT;
	// Copied out after the unlock, from a local copy, since writing to user memory may fault and
	// sleep.
	return SYSCTL_OUT(req, &xs, sizeof(xs));
}
SYSCTL_NODE(_vm, OID_AUTO, swap_info, CTLFLAG_RD, sysctl_vm_swap_info, "Swap statistics by device");

static int sysctl_reset_swap_peak(SYSCTL_HANDLER_ARGS)
{
	int val = 0;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	// A read only shows 0: the tree's walkers read every node.
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (val != 1)
		return EINVAL;
	mtx_lock(&sw_dev_mtx);
	// The peak restarts from the current use and not from 0, as it may not be lower than what is
	// in use now.
	peak_swap_used = cur_swap_used;
	mtx_unlock(&sw_dev_mtx);
	log(LOG_INFO, "Peak swap counter is reset to %d.\n", peak_swap_used);
	return 0;
}
static void swap_pager_start(void *)
{
	swap_pager_swap_init();
}
SYSINIT(swap_pager, SI_SUB_KTHREAD_PAGE, SI_ORDER_FIRST, swap_pager_start, nullptr);

SYSCTL_PROC(_vm, OID_AUTO, reset_swap_peak, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_reset_swap_peak, "I",
    "Reset swap peak mark");

// ---- paging I/O


// Takes one of the pager's buffers counted by *counter, sleeping for it.
static void swp_getbuf(int *counter)
{
	mtx_lock(&pbuf_mtx);
	// Tested again after each wakeup, because another thread may have taken the buffer first.
	while (*counter <= 0)
		msleep(counter, &pbuf_mtx, PVM, "swpbuf", 0);
	--*counter;
	mtx_unlock(&pbuf_mtx);
}

static void swp_relbuf(int *counter)
{
	mtx_lock(&pbuf_mtx);
	++*counter;
	wakeup_one(counter);
	mtx_unlock(&pbuf_mtx);
}

static int swp_pager_strategy(int cmd, int64_t blk, struct vm_page **pages, int n)
{
	mtx_lock(&sw_dev_mtx);
	struct swap_device *sp = swp_find_dev(blk);
	// The strategy sleeps, so the mutex cannot stay held. The device remains, as swapoff does not
	// get past its scan while blocks are in use.
	mtx_unlock(&sw_dev_mtx);
	if (sp == nullptr)
		panic("Swapdev not found");
	int error = sp->sw_strategy(sp, cmd, blk, pages, n);
	if (error != 0)
		printf("swap_pager: I/O error - %s failed; blkno %ld,size %ld, error %d\n",
		    cmd == BIO_READ ? "pagein" : "pageout", (long)blk, (long)n * PAGE_SIZE, error);
	return error;
}

// Reads the wanted page together with the neighbours in m whose blocks adjoin its own, and frees
// the other pages. With blocks 7, 20, 21, 22, 40 and reqpage 2, i becomes 1 and j becomes 4, so
// three pages are read from block 20.
int swap_pager_getpages(struct vm_object *object, struct vm_page **m, int count, int reqpage)
{
	struct vm_page *mreq = m[reqpage];
	int64_t blk = swp_pager_meta_ctl(mreq->object, mreq->pindex, SWM_LOOKUP);
	int i, j;
	for (i = reqpage - 1; i >= 0; --i) {
		int64_t iblk = swp_pager_meta_ctl(m[i]->object, m[i]->pindex, SWM_LOOKUP);
		if (blk != iblk + (reqpage - i))
			break;
	}
	// The loop stopped one page before the run, or at -1.
	++i;
	for (j = reqpage + 1; j < count; ++j) {
		int64_t jblk = swp_pager_meta_ctl(m[j]->object, m[j]->pindex, SWM_LOOKUP);
		if (blk != jblk - (j - reqpage) || jblk == SWAPBLK_NONE)
			break;
	}
	mtx_lock(&vm_page_queue_mtx);
	for (int k = 0; k < i; ++k)
		vm_page_free(m[k]);
	for (int k = j; k < count; ++k)
		vm_page_free(m[k]);
	mtx_unlock(&vm_page_queue_mtx);
	if (blk == SWAPBLK_NONE)
		return VM_PAGER_FAIL;
	int n = j - i;
	swp_getbuf(&nsw_rcount);
	mtx_lock(&vm_page_queue_mtx);
	for (int k = i; k < j; k++)
		vm_page_flag_set(m[k], PG_SWAPINPROG);
	mtx_unlock(&vm_page_queue_mtx);
	__atomic_add_fetch(&cnt.v_swapin, 1, __ATOMIC_RELAXED);
	__atomic_add_fetch(&cnt.v_swappgsin, (u_int)n, __ATOMIC_RELAXED);
	// Counts the pages as being paged, which keeps swap_pager_dealloc from freeing their blocks
	// during the read.
	vm_object_pip_add(object, n);
	int error = swp_pager_strategy(BIO_READ, blk - (reqpage - i), m + i, n);
	mtx_lock(&vm_page_queue_mtx);
	for (int k = i; k < j; k++) {
		struct vm_page *p = m[k];
		vm_page_flag_clear(p, PG_SWAPINPROG);
		if (error != 0) {
			p->valid = 0;
			// The wanted page is never freed here, not even after an error; it remains the
			// caller's, and its valid bits decide the return value.
			if (k != reqpage)
				vm_page_free(p);
		} else {
			p->valid = VM_PAGE_BITS_ALL;
			// Memory and swap now hold the same contents. The block stays recorded, so the page
			// need not be written again unless it changes.
			p->dirty = 0;
			if (k != reqpage) {
				vm_page_deactivate(p);
				vm_page_wakeup(p);
			}
		}
	}
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_pip_wakeupn(object, n);
	swp_relbuf(&nsw_rcount);
	return mreq->valid == VM_PAGE_BITS_ALL ? VM_PAGER_OK : VM_PAGER_ERROR;
}

void swap_pager_putpages(struct vm_object *object, struct vm_page **m, int count, int flags, int *rtvals)
{
	if (count > 0 && m[0]->object != object)
		panic("swap_pager_getpages: object mismatch %p/%p", (void *)object, (void *)m[0]->object);
	if (object->type != OBJT_SWAP)
		swp_pager_meta_build(object, 0, SWAPBLK_NONE);
	// Only the page daemon, without the sync flag, draws on the asynchronous counter. The choice
	// merely limits how many writes run at once, as the strategy call is waited for in both cases.
	bool sync = (flags & VM_PAGER_PUT_SYNC) != 0 || curthread == nullptr || curthread->td_proc != pageproc;
	mtx_lock(&pbuf_mtx);
	swp_apply_async_max();
	mtx_unlock(&pbuf_mtx);
	for (int i = 0; i < count;) {
		int n = count - i < nsw_cluster_max ? count - i : nsw_cluster_max;
		int64_t blk;
		// With 16 pages it tries runs of 16, 8 and 4. If 4 cannot be had either, just those 4
		// pages fail, and the loop goes on with the rest.
		while ((blk = swp_pager_getswapspace(n)) == SWAPBLK_NONE) {
			if (n <= 4)
				break;
			n >>= 1;
		}
		if (blk == SWAPBLK_NONE) {
			for (int j = 0; j < n; j++)
				rtvals[i + j] = VM_PAGER_FAIL;
			i += n;
			continue;
		}
		int *counter = sync ? &nsw_wcount_sync : &nsw_wcount_async;
		swp_getbuf(counter);
		mtx_lock(&vm_page_queue_mtx);
		for (int j = 0; j < n; j++) {
			struct vm_page *p = m[i + j];
			// swp_pager_meta_build may sleep for a record, so the queue mutex is dropped around
			// it. It also frees the block of the page's previous copy.
			mtx_unlock(&vm_page_queue_mtx);
			swp_pager_meta_build(p->object, p->pindex, blk + j);
			mtx_lock(&vm_page_queue_mtx);
			vm_page_dirty(p);
			rtvals[i + j] = VM_PAGER_OK;
			vm_page_flag_set(p, PG_SWAPINPROG);
		}
		mtx_unlock(&vm_page_queue_mtx);
		__atomic_add_fetch(&cnt.v_swapout, 1, __ATOMIC_RELAXED);
		__atomic_add_fetch(&cnt.v_swappgsout, (u_int)n, __ATOMIC_RELAXED);
		int error = swp_pager_strategy(BIO_WRITE, blk, m + i, n);
		mtx_lock(&vm_page_queue_mtx);
		for (int j = 0; j < n; j++) {
			struct vm_page *p = m[i + j];
			vm_page_flag_clear(p, PG_SWAPINPROG);
			rtvals[i + j] = VM_PAGER_PEND;
			if (error != 0) {
				// Written again later: the page keeps its block.
				vm_page_dirty(p);
				vm_page_activate(p);
			} else {
				// The modified state is cleared only after a successful write, so a failed one
				// cannot leave a page that looks clean without a good copy on swap.
				pmap_clear_modify(p);
				p->dirty = 0;
			}
		}
		mtx_unlock(&vm_page_queue_mtx);
		swp_relbuf(counter);
		i += n;
	}
}
