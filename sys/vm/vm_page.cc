// Page records: the paging queues, the per-object page index, busy and
// hold, valid and dirty blocks, and the transitions between queues.
#include "machine/pmap.h"
#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"

// A page is on one queue at most, named by m->queue, with PQ_NONE for none. The free and cache
// queues come in sets of PQ_NUMCOLORS, one for each colour, and a page's place in a set is its
// m->pc.
struct vpgqueues vm_page_queues[PQ_COUNT];
struct vmmeter cnt;
struct vmmeter pcpu_cnt;
int so_zerocp_fullpage;
// Calls of vm_page_dontneed so far, over all pages; its bits decide what each call does.
static int dnweight;

// ---- queues

void vm_pageq_init(void)
{
	for (int i = 0; i < PQ_COUNT; i++) {
		vm_page_queues[i].pl_first = vm_page_queues[i].pl_last = nullptr;
		vm_page_queues[i].lcnt = 0;
		// Queues that get no global counter below keep null, which pq_count skips; their lcnt
		// still counts.
		vm_page_queues[i].cnt = nullptr;
	}
	for (int i = 0; i < PQ_NUMCOLORS; i++) {
		vm_page_queues[PQ_FREE + i].cnt = &cnt.v_free_count;
		vm_page_queues[PQ_CACHE + i].cnt = &cnt.v_cache_count;
	}
	vm_page_queues[PQ_INACTIVE].cnt = &cnt.v_inactive_count;
	vm_page_queues[PQ_ACTIVE].cnt = &cnt.v_active_count;
	// Shares the active counter, so v_active_count is the sum of both queues.
	vm_page_queues[PQ_HOLD].cnt = &cnt.v_active_count;
	vm_page_queues[PQ_PHYS_CONTIG].cnt = (u_int *)&vm_phys_contig_count;
}

static void pq_insert_tail(struct vpgqueues *pq, struct vm_page *m)
{
	m->pageq_next = nullptr;
	m->pageq_prev = pq->pl_last;
	if (pq->pl_last != nullptr)
		pq->pl_last->pageq_next = m;
	else
		pq->pl_first = m;
	pq->pl_last = m;
}

static void pq_insert_head(struct vpgqueues *pq, struct vm_page *m)
{
	m->pageq_prev = nullptr;
	m->pageq_next = pq->pl_first;
	if (pq->pl_first != nullptr)
		pq->pl_first->pageq_prev = m;
	else
		pq->pl_last = m;
	pq->pl_first = m;
}

// The page must really be on pq: at either end of the list it is pq's own first or last pointer
// that gets rewritten.
static void pq_unlink(struct vpgqueues *pq, struct vm_page *m)
{
	if (m->pageq_prev != nullptr)
		m->pageq_prev->pageq_next = m->pageq_next;
	else
		pq->pl_first = m->pageq_next;
	if (m->pageq_next != nullptr)
		m->pageq_next->pageq_prev = m->pageq_prev;
	else
		pq->pl_last = m->pageq_prev;
	m->pageq_next = m->pageq_prev = nullptr;
}

// With d = -1 the cast wraps, and the unsigned addition then takes one off.
static inline void pq_count(struct vpgqueues *pq, int d)
{
	pq->lcnt += d;
	if (pq->cnt != nullptr)
		*pq->cnt += (u_int)d;
}

// The page must be on no queue: its links and queue number are overwritten without unlinking, so
// callers remove it first.
void vm_pageq_insert(int queue, struct vm_page *m, bool athead)
{
	struct vpgqueues *pq = &vm_page_queues[queue];
	m->queue = (uint16_t)queue;
	if (athead)
		pq_insert_head(pq, m);
	else
		pq_insert_tail(pq, m);
	pq_count(pq, 1);
}

void vm_pageq_enqueue(int queue, struct vm_page *m) { vm_pageq_insert(queue, m, false); }

void vm_pageq_requeue(struct vm_page *m)
{
	// The page stays on its queue, so the counters are left alone.
	if (m->queue == PQ_NONE)
		return;
	struct vpgqueues *pq = &vm_page_queues[m->queue];
	pq_unlink(pq, m);
	pq_insert_tail(pq, m);
}

void vm_pageq_remove_nowakeup(struct vm_page *m)
{
	int queue = m->queue;
	if (queue == PQ_NONE)
		return;
	struct vpgqueues *pq = &vm_page_queues[queue];
	m->queue = PQ_NONE;
	pq_unlink(pq, m);
	pq_count(pq, -1);
}

void vm_pageq_remove(struct vm_page *m)
{
	// Read before the removal, which sets m->queue to PQ_NONE. Taking a page from the cache lowers
	// the stock of reusable pages, so this may be the moment the page daemon is needed.
	bool was_cache = m->queue != PQ_NONE && vm_page_in_cache(m);
	vm_pageq_remove_nowakeup(m);
	if (was_cache && vm_paging_needed())
		pagedaemon_wakeup();
}

struct vm_page *vm_pageq_find(int basequeue, int index, bool prefer_zero)
{
	index &= PQ_COLORMASK;
	struct vpgqueues *pq = &vm_page_queues[basequeue + index];
	struct vm_page *m = prefer_zero ? pq->pl_last : pq->pl_first;
	if (m != nullptr)
		return m;
	// The other colours are tried from the farthest inwards. With 8 colours and index 1 the order
	// is 5, 5, 4, 6, 3, 7, 2, 0. The mask wraps negative values too, which needs a power of two.
	// The page found stays on its queue.
	for (int n = PQ_NUMCOLORS / 2; n >= 1; n--) {
		if ((m = vm_page_queues[basequeue + ((index + n) & PQ_COLORMASK)].pl_first) != nullptr)
			return m;
		if ((m = vm_page_queues[basequeue + ((index - n) & PQ_COLORMASK)].pl_first) != nullptr)
			return m;
	}
	return nullptr;
}

static struct vm_page *new_page_record(vm_paddr_t pa)
{
	struct vm_page *m = PHYS_TO_VM_PAGE(pa);
	m->phys_addr = pa;
	m->flags = 0;
	pmap_page_init(m);
	return m;
}

void vm_pageq_add_new_page(vm_paddr_t pa)
{
	cnt.v_page_count++;
	struct vm_page *m = new_page_record(pa);
	// The colour is the low bits of the physical page number, so neighbouring pages get successive
	// colours. It must be set before the enqueue, which picks the queue by it.
	m->pc = (uint16_t)((pa / PAGE_SIZE) & PQ_COLORMASK);
	vm_pageq_enqueue(PQ_FREE + m->pc, m);
}

void vm_add_phys_contig_page(vm_paddr_t pa)
{
	cnt.v_page_count++;
	struct vm_page *m = new_page_record(pa);
	// This queue is not split by colour.
	m->pc = 0;
	vm_pageq_enqueue(PQ_PHYS_CONTIG, m);
}

// ---- object index

struct vm_page *vm_page_splay(uint64_t pindex, struct vm_page *root)
{
	if (root == nullptr)
		return nullptr;
	// Top-down splay: nodes below pindex gather under dummy.right and nodes above it under
	// dummy.left, while root walks down. For 7 in a tree of 5 with right child 9, 5 goes to the
	// left tree and the walk stops at 9, which becomes the root with 5 on its left.
	struct vm_page dummy;
	dummy.left = dummy.right = nullptr;
	struct vm_page *lefttreemax = &dummy, *righttreemin = &dummy;
	for (;;) {
		if (pindex < root->pindex) {
			struct vm_page *y = root->left;
			if (y == nullptr)
				break;
			if (pindex < y->pindex) {
				root->left = y->right;    // rotate right
				y->right = root;
				root = y;
				if ((y = root->left) == nullptr)
					break;
			}
			righttreemin->left = root;    // link right
			righttreemin = root;
			root = y;
		} else if (pindex > root->pindex) {
			struct vm_page *y = root->right;
			if (y == nullptr)
				break;
			if (pindex > y->pindex) {
				root->right = y->left;    // rotate left
				y->left = root;
				root = y;
				if ((y = root->right) == nullptr)
					break;
			}
			lefttreemax->right = root;    // link left
			lefttreemax = root;
			root = y;
		} else
			break;
	}
	// The last root's subtrees close the two side trees, which then become its children. Without
	// an exact match the new root is the nearest page on one side of pindex, which vm_page_insert
	// relies on.
	lefttreemax->right = root->left;
	righttreemin->left = root->right;
	root->left = dummy.right;
	root->right = dummy.left;
	return root;
}

struct vm_page *vm_page_lookup(struct vm_object *object, uint64_t pindex)
{
	struct vm_page *m = object->root;
	if (m != nullptr && m->pindex != pindex) {
		// A miss reorders the tree as well, so the new root must be stored even when null is
		// returned. The old root may now be deep in the tree.
		m = vm_page_splay(pindex, m);
		object->root = m;
		if (m->pindex != pindex)
			m = nullptr;
	}
	return m;
}

static void listq_insert_after(struct vm_object *o, struct vm_page *after, struct vm_page *m)
{
	m->listq_prev = after;
	m->listq_next = after != nullptr ? after->listq_next : o->memq_first;
	if (m->listq_next != nullptr)
		m->listq_next->listq_prev = m;
	else
		o->memq_last = m;
	if (after != nullptr)
		after->listq_next = m;
	else
		o->memq_first = m;
}

void vm_page_insert(struct vm_page *m, struct vm_object *object, uint64_t pindex)
{
	if (m->object != nullptr)
		panic("vm_page_insert: page already inserted");
	m->object = object;
	m->pindex = pindex;
	struct vm_page *root = object->root;
	if (root == nullptr) {
		m->left = m->right = nullptr;
		listq_insert_after(object, object->memq_last, m);
	} else {
		// After the splay root is the direct neighbour of pindex. If it lies above, its left
		// subtree holds just the smaller pages and m goes before it in the list; if below, the
		// mirror case holds. So the ordered list needs no search.
		root = vm_page_splay(pindex, root);
		if (pindex < root->pindex) {
			m->left = root->left;
			m->right = root;
			root->left = nullptr;
			listq_insert_after(object, root->listq_prev, m);
		} else if (pindex == root->pindex)
			panic("vm_page_insert: offset already allocated");
		else {
			m->right = root->right;
			m->left = root;
			root->right = nullptr;
			listq_insert_after(object, root, m);
		}
	}
	object->root = m;
	object->generation++;
	object->resident_page_count++;
	if (m->flags & PG_WRITEABLE)
		object->flags |= OBJ_WRITEABLE | OBJ_MIGHTBEDIRTY;
}

void vm_page_remove(struct vm_page *m)
{
	struct vm_object *object = m->object;
	if (object == nullptr)
		return;
	// A page leaving its object also stops being busy, and sleepers are woken to find that it has
	// gone. Its paging queue does not change here.
	if (m->flags & PG_BUSY) {
		m->flags &= (uint16_t)~PG_BUSY;
		vm_page_flash(m);
	}
	struct vm_page *root = m != object->root ? vm_page_splay(m->pindex, object->root) : m;
	KASSERT(root == m, ("vm_page_remove: page not in its object"));
	if (m->left == nullptr)
		root = m->right;
	else {
		// Everything in the left subtree is below m, so this splay brings up its largest page,
		// which has no right child; m's right subtree can then hang there.
		root = vm_page_splay(m->pindex, m->left);
		root->right = m->right;
	}
	object->root = root;
	if (m->listq_prev != nullptr)
		m->listq_prev->listq_next = m->listq_next;
	else
		object->memq_first = m->listq_next;
	if (m->listq_next != nullptr)
		m->listq_next->listq_prev = m->listq_prev;
	else
		object->memq_last = m->listq_prev;
	m->listq_next = m->listq_prev = nullptr;
	m->left = m->right = nullptr;
	object->resident_page_count--;
	object->generation++;
	m->object = nullptr;
}

void vm_page_rename(struct vm_page *m, struct vm_object *new_object, uint64_t new_pindex)
{
	vm_page_remove(m);
	vm_page_insert(m, new_object, new_pindex);
	// Cached pages must be clean, so the page leaves the cache queue before it is marked dirty
	// below.
	if (m->queue != PQ_NONE && vm_page_in_cache(m))
		vm_page_deactivate(m);
	vm_page_dirty(m);
}

// ---- busy, hold, I/O

void vm_page_flag_set(struct vm_page *m, uint16_t bits) { m->flags |= bits; }
void vm_page_flag_clear(struct vm_page *m, uint16_t bits) { m->flags &= (uint16_t)~bits; }
void vm_page_busy(struct vm_page *m) { m->flags |= PG_BUSY; }

void vm_page_flash(struct vm_page *m)
{
	// PG_WANTED is set by vm_page_sleep_if_busy; without it nobody waits and the wakeup is saved.
	if (m->flags & PG_WANTED) {
		m->flags &= (uint16_t)~PG_WANTED;
		wakeup(m);
	}
}

void vm_page_wakeup(struct vm_page *m)
{
	m->flags &= (uint16_t)~PG_BUSY;
	vm_page_flash(m);
}

void vm_page_io_start(struct vm_page *m) { m->busy++; }

void vm_page_io_finish(struct vm_page *m)
{
	m->busy--;
	// Several transfers may overlap, so only the last one to end wakes the sleepers.
	if (m->busy == 0)
		vm_page_flash(m);
}

void vm_page_hold(struct vm_page *m) { m->hold_count++; }

bool vm_page_sleep_if_busy(struct vm_page *m, bool also_m_busy, const char *msg)
{
	if ((m->flags & PG_BUSY) || (also_m_busy && m->busy != 0)) {
		m->flags |= PG_WANTED | PG_REFERENCED;
		// PDROP returns without the queue lock, so it is taken again below. After true the lock
		// has been dropped and the page may have been freed or moved: the caller must look it up
		// afresh. After false the lock was held throughout.
		msleep(m, &vm_page_queue_mtx, PDROP | PVM, msg, 0);
		mtx_lock(&vm_page_queue_mtx);
		return true;
	}
	return false;
}

// ---- valid and dirty blocks

int vm_page_bits(int base, int size)
{
	if (size == 0)
		return 0;
	int first = base / DEV_BSIZE_VM;
	int last = (base + size - 1) / DEV_BSIZE_VM;
	// One bit per block, rounded outwards to whole blocks. With 512-byte blocks, base 512 and size
	// 1024 give first 1 and last 2: 7 & ~1 = 6, bits 1 and 2. Base 100 and size 10 give bit 0.
	return ((2 << last) - 1) & ~((1 << first) - 1);
}

void vm_page_dirty(struct vm_page *m) { m->dirty = VM_PAGE_BITS_ALL; }

void vm_page_clear_dirty(struct vm_page *m, int base, int size)
{
	m->dirty &= (uint8_t)~vm_page_bits(base, size);
}

void vm_page_test_dirty(struct vm_page *m)
{
	// With all bits set the hardware state could add nothing, so the pmap is not asked.
	if (m->dirty != VM_PAGE_BITS_ALL && pmap_is_modified(m))
		vm_page_dirty(m);
}

bool vm_page_is_valid(struct vm_page *m, int base, int size)
{
	int bits = vm_page_bits(base, size);
	// For size 0 bits is 0, and the answer is whether any block is valid.
	return m->valid != 0 && (m->valid & bits) == bits;
}

void vm_page_set_invalid(struct vm_page *m, int base, int size)
{
	int bits = vm_page_bits(base, size);
	m->valid &= (uint8_t)~bits;
	m->dirty &= (uint8_t)~bits;
	if (m->object != nullptr)
		m->object->generation++;
}

void vm_page_set_validclean(struct vm_page *m, int base, int size)
{
	if (size == 0)
		return;
	// Partly covered blocks become valid as a whole, so their uncovered bytes are zeroed first
	// unless the block was valid already. With 512-byte blocks, base 700 and size 1000 zero 512 to
	// 699 and 1700 to 2047, then mark blocks 1 to 3.
	if (base & (DEV_BSIZE_VM - 1)) {
		int frag = base & ~(DEV_BSIZE_VM - 1);
		if (!(m->valid & (1 << (frag / DEV_BSIZE_VM))))
			pmap_zero_page_area(m, frag, base - frag);
	}
	int endoff = base + size;
	if (endoff & (DEV_BSIZE_VM - 1)) {
		int frag = endoff & ~(DEV_BSIZE_VM - 1);
		if (!(m->valid & (1 << (frag / DEV_BSIZE_VM))))
			pmap_zero_page_area(m, endoff, DEV_BSIZE_VM - (endoff & (DEV_BSIZE_VM - 1)));
	}
	int bits = vm_page_bits(base, size);
	m->valid |= (uint8_t)bits;
	m->dirty &= (uint8_t)~bits;
	// The modify state covers the whole page, so clearing it for a part would lose writes to the
	// rest.
	if (base == 0 && size == PAGE_SIZE) {
		pmap_clear_modify(m);
		m->flags &= (uint16_t)~PG_NOSYNC;
	}
}

void vm_page_zero_invalid(struct vm_page *m, bool setvalid)
{
	const int nblocks = (int)(PAGE_SIZE / DEV_BSIZE_VM);
	int b = 0;
	for (int i = 0; i <= nblocks; i++) {
		// The turn at i == nblocks stands for a valid block past the end and flushes the last gap.
		// With 8 blocks and valid 0x0c, blocks 0 and 1 are zeroed at i = 2 and blocks 4 to 7 at i
		// = 8.
		if (i == nblocks || (m->valid & (1 << i))) {
			if (i > b)
				pmap_zero_page_area(m, b * DEV_BSIZE_VM, (i - b) * DEV_BSIZE_VM);
			b = i + 1;
		}
	}
	if (setvalid)
		m->valid = VM_PAGE_BITS_ALL;
}

// ---- transitions

void vm_page_wire(struct vm_page *m)
{
	if (m->flags & PG_FICTITIOUS)
		return;
	// Only the first wiring takes the page off its queue and counts it; later ones just raise
	// wire_count.
	if (m->wire_count == 0) {
		if (!(m->flags & PG_UNMANAGED))
			vm_pageq_remove(m);
		__atomic_add_fetch(&cnt.v_wire_count, 1, __ATOMIC_RELAXED);
	}
	m->wire_count++;
}

void vm_page_unwire(struct vm_page *m, int activate)
{
	if (m->flags & PG_FICTITIOUS)
		return;
	if (m->wire_count == 0)
		panic("vm_page_unwire: invalid wire count: %d", m->wire_count);
	m->wire_count--;
	if (m->wire_count != 0)
		return;
	__atomic_sub_fetch(&cnt.v_wire_count, 1, __ATOMIC_RELAXED);
	if (m->flags & PG_UNMANAGED)
		return;
	// A managed wired page is on no queue, so the last unwiring can enqueue it without removing
	// it.
	if (activate)
		vm_pageq_enqueue(PQ_ACTIVE, m);
	else {
		m->flags &= (uint16_t)~PG_WINATCFLS;
		vm_pageq_enqueue(PQ_INACTIVE, m);
	}
}

void vm_page_unmanage(struct vm_page *m)
{
	// A wired page has already left its queue.
	if (!(m->flags & PG_UNMANAGED) && m->wire_count == 0)
		vm_pageq_remove(m);
	m->flags |= PG_UNMANAGED;
}

void vm_page_activate(struct vm_page *m)
{
	// An active page keeps its place; only its act_count is raised to at least 5.
	if (m->queue == PQ_ACTIVE) {
		if (m->act_count < 5)
			m->act_count = 5;
		return;
	}
	// Tested before the removal, which clears m->queue.
	if (m->queue != PQ_NONE && vm_page_in_cache(m))
		cnt.v_reactivated++;
	vm_pageq_remove(m);
	if (m->wire_count != 0 || (m->flags & PG_UNMANAGED))
		return;
	if (m->act_count < 5)
		m->act_count = 5;
	vm_pageq_enqueue(PQ_ACTIVE, m);
}

// Deactivation, at the head of the inactive queue when athead.
static void vm_page_deactivate_where(struct vm_page *m, bool athead)
{
	if (m->queue == PQ_INACTIVE)
		return;
	if (m->wire_count != 0 || (m->flags & PG_UNMANAGED))
		return;
	if (m->queue != PQ_NONE && vm_page_in_cache(m))
		cnt.v_reactivated++;
	m->flags &= (uint16_t)~PG_WINATCFLS;
	vm_pageq_remove(m);
	vm_pageq_insert(PQ_INACTIVE, m, athead);
}

void vm_page_deactivate(struct vm_page *m) { vm_page_deactivate_where(m, false); }

void vm_page_dontneed(struct vm_page *m)
{
	dnweight++;
	// Bits 4 to 8 are all zero for 16 calls in each 512; those leave the page on its queue and at
	// most lower act_count.
	if ((dnweight & 0x1f0) == 0 || m->queue == PQ_INACTIVE || (m->queue != PQ_NONE && vm_page_in_cache(m))) {
		if (m->act_count > 4)
			m->act_count--;
		return;
	}
	if (m->dirty == 0 && pmap_is_modified(m))
		vm_page_dirty(m);
	// Clean pages go to the head of the inactive queue, except when bits 4 to 6 are zero, as at
	// 0x80. Of 512 calls on clean active pages, 16 change no queue, 48 use the tail and 448 the
	// head. Dirty pages go to the tail.
	vm_page_deactivate_where(m, m->dirty == 0 && (dnweight & 0x70) != 0);
}

void vm_page_free_wakeup(void)
{
	u_int avail = cnt.v_free_count + cnt.v_cache_count;
	if (vm_pageout_pages_needed && avail >= cnt.v_pageout_free_min) {
		wakeup(&vm_pageout_pages_needed);
		vm_pageout_pages_needed = 0;
	}
	// Each group of sleepers has its own flag and threshold; clearing the flag keeps later frees
	// from waking nobody.
	if (vm_pages_needed && !vm_page_count_min()) {
		vm_pages_needed = 0;
		wakeup(&cnt.v_free_count);
	}
}

void vm_page_cache(struct vm_page *m)
{
	if ((m->flags & (PG_BUSY | PG_UNMANAGED)) || m->busy || m->hold_count || m->wire_count) {
		printf("vm_page_cache: attempting to cache busy page\n");
		return;
	}
	if (m->queue != PQ_NONE && vm_page_in_cache(m))
		return;
	// Removing the mappings can carry a modified bit over into m->dirty, so dirty is tested only
	// afterwards. The page keeps its object and index and can still be looked up.
	pmap_remove_all(m);
	if (m->dirty != 0)
		panic("vm_page_cache: caching a dirty page, pindex: %ld", (long)(uint32_t)m->pindex);
	vm_pageq_remove_nowakeup(m);
	vm_pageq_enqueue(PQ_CACHE + m->pc, m);
	vm_page_free_wakeup();
}

static bool page_unsuitable(struct vm_page *m)
{
	return m->dirty || m->hold_count || m->busy || m->wire_count || (m->flags & (PG_BUSY | PG_UNMANAGED));
}

bool vm_page_try_to_cache(struct vm_page *m)
{
	if (page_unsuitable(m))
		return false;
	pmap_remove_all(m);
	// The first test saw only the writes recorded so far; removing the mappings may have added
	// more, and vm_page_cache would panic on them.
	if (m->dirty)
		return false;
	vm_page_cache(m);
	return true;
}

bool vm_page_try_to_free(struct vm_page *m)
{
	if (page_unsuitable(m))
		return false;
	pmap_remove_all(m);
	// As in vm_page_try_to_cache: a write found only now must not be thrown away with the page.
	if (m->dirty)
		return false;
	vm_page_free(m);
	return true;
}

void vm_page_cowsetup(struct vm_page *m)
{
	m->cow++;
	// Without write access the next write faults, which gives the chance to replace the page while
	// its loan lasts.
	pmap_remove_write(m);
}

void vm_page_cowclear(struct vm_page *m)
{
	if (m->cow > 0)
		m->cow--;
}

void vm_page_cowfault(struct vm_page *m)
{
	struct vm_object *object = m->object;
	uint64_t pindex = m->pindex;
	struct vm_page *mnew;
	for (;;) {
		// Repeated on each turn, because the page may have been mapped again while the lock was
		// dropped for vm_wait.
		pmap_remove_all(m);
		vm_page_remove(m);
		mnew = vm_page_alloc(object, pindex, VM_ALLOC_NORMAL);
		if (mnew != nullptr)
			break;
		// The old page goes back before the lock is released, so that others still find it at its
		// index while this one waits.
		vm_page_insert(m, object, pindex);
		mtx_unlock(&vm_page_queue_mtx);
		vm_wait();
		mtx_lock(&vm_page_queue_mtx);
	}
	if (m->cow == 0) {
		// The loan came back meanwhile: keep the old page.
		vm_page_free(mnew);
		// Only after mnew is freed, since two pages at one index would panic.
		vm_page_insert(m, object, pindex);
		return;
	}
	if (!so_zerocp_fullpage)
		pmap_copy_page(m, mnew);
	mnew->valid = VM_PAGE_BITS_ALL;
	vm_page_dirty(mnew);
	// The loans' wirings stay with the old page and the others move to the new one: wire_count 3
	// with cow 1 gives 2 to mnew and leaves 1. The old page now belongs to no object.
	mnew->wire_count = (uint16_t)(m->wire_count - m->cow);
	m->wire_count = (uint16_t)m->cow;
	vm_page_wakeup(mnew);
}
