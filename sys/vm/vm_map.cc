// Simulated user address spaces: anonymous pages of the page queues
// mapped by the physical map, and the software walk that stands in for the
// memory-management unit on user accesses.
#include "machine/cpufunc.h"
#include "machine/pmap.h"
#include "machine/vmparam.h"
#include "sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/mman.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/shm.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vnode_pager.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_map_tree.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

#include "sys/vm/uma.h"
#include "sys/vnode.h"

// Address spaces come from a zone of the virtual-memory system, whose
// pages are not the kernel memory map's: a kernel whose map is full can
// still fork.
static uma_zone_t vmspace_zone;

static uint32_t *user_shared_page;      // one for the system

uint32_t *arm_user_shared_page(void) { return user_shared_page; }


static uma_zone_t mapentzone, obj_zone;

static void vm_object_drop_extra(struct vm_object *obj);

// Frees a page of an object, with every mapping of it: pages of a shadow
// chain's backing objects may be mapped read-only in several spaces.
static void user_page_free(struct vm_page *m)
{
	pmap_remove_all(m);
	mtx_lock(&vm_page_queue_mtx);
	// A wired page (a file page sendfile lent to a socket) only leaves
	// the object; its last unwiring frees it.
	if (m->wire_count != 0)
		vm_page_remove(m);
	else
		vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
}

// A resident page of object at pindex, on the active queue; zero-filled
// when fill. Null when the normal class finds none.
static struct vm_page *object_page_alloc(struct vm_object *obj, uint64_t pindex, bool fill)
{
	struct vm_page *m = vm_page_alloc(obj, pindex, VM_ALLOC_NORMAL | VM_ALLOC_ZERO);
	if (m == nullptr)
		return nullptr;
	if (fill) {
		if (m->flags & PG_ZERO)
			__atomic_add_fetch(&cnt.v_ozfod, 1, __ATOMIC_RELAXED);
		else
			pmap_zero_page(m);
	}
	mtx_lock(&vm_page_queue_mtx);
	m->flags &= (uint16_t)~PG_ZERO;
	m->valid = VM_PAGE_BITS_ALL;
	vm_page_activate(m);
	// Ready: the page daemon may look at it from now on.
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	return m;
}

struct object_q vm_object_list = TAILQ_HEAD_INITIALIZER(vm_object_list);
u_long object_collapses, object_bypasses;
// Colour of the next object's index 0: successive objects start on
// different page colours.
static u_int next_index;

void _vm_object_allocate(objtype type, uint64_t size, struct vm_object *obj)
{
	bzero(obj, sizeof(*obj));
	obj->type = type;
	obj->size = size;
	obj->ref_count = 1;
	obj->generation = 1;
	obj->flags = OBJ_ONEMAPPING;
	obj->pg_color = (uint16_t)next_index;
	next_index = (next_index + (u_int)(size < 19 ? size : 19)) & PQ_COLORMASK;
}

// An item entering the zone: nothing in flight, nothing resident.
int vm_object_zinit(void *mem, int, int)
{
	struct vm_object *obj = (struct vm_object *)mem;
	obj->paging_in_progress = 0;
	obj->resident_page_count = 0;
	obj->shadow_count = 0;
	return 0;
}

struct vm_object *vm_object_allocate(uint64_t size)
{
	struct vm_object *obj = (struct vm_object *)uma_zalloc(obj_zone, M_NOWAIT);
	if (obj == nullptr)
		return nullptr;
	_vm_object_allocate(OBJT_DEFAULT, size, obj);
	TAILQ_INSERT_TAIL(&vm_object_list, obj, object_list);
	return obj;
}

// Gives an object's record back to the zone.
static void object_free(struct vm_object *obj)
{
	TAILQ_REMOVE(&vm_object_list, obj, object_list);
	uma_zfree(obj_zone, obj);
}

void vm_object_clear_flag(struct vm_object *obj, uint16_t bits) { obj->flags &= (uint16_t)~bits; }

void vm_object_pip_add(struct vm_object *obj, int n) { obj->paging_in_progress += n; }

void vm_object_pip_subtract(struct vm_object *obj, int n)
{
	KASSERT(obj->paging_in_progress >= n, ("vm_object_pip_subtract: %p has %d in flight, not %d", obj,
	    obj->paging_in_progress, n));
	obj->paging_in_progress -= n;
}

void vm_object_pip_wakeupn(struct vm_object *obj, int n)
{
	vm_object_pip_subtract(obj, n);
	// Waiters outside the object layer (the buffer cache's) sleep on the
	// object without the flag.
	if (obj->paging_in_progress == 0) {
		vm_object_clear_flag(obj, OBJ_PIPWNT);
		wakeup(obj);
	}
}

void vm_object_pip_wakeup(struct vm_object *obj) { vm_object_pip_wakeupn(obj, 1); }

void vm_object_pip_wait(struct vm_object *obj, const char *wmesg)
{
	// One processor, no window between the test and the sleep.
	while (obj->paging_in_progress > 0) {
		obj->flags |= OBJ_PIPWNT;
		tsleep(obj, PVM, wmesg, 0);
	}
}

void vm_object_page_remove(struct vm_object *obj, uint64_t start, uint64_t end)
{
restart:
	for (struct vm_page *m = obj->memq_first, *next; m != nullptr; m = next) {
		next = m->listq_next;
		if (m->pindex < start || m->pindex >= end)
			continue;
		// An anonymous page in I/O (the page daemon writing it to swap)
		// goes once the I/O is done; the list may have changed meanwhile.
		if (obj->type == OBJT_SWAP || obj->type == OBJT_DEFAULT) {
			mtx_lock(&vm_page_queue_mtx);
			bool slept = vm_page_sleep_if_busy(m, true, "vmopar");
			mtx_unlock(&vm_page_queue_mtx);
			if (slept)
				goto restart;
		}
		user_page_free(m);
	}
	if (obj->type == OBJT_SWAP) {
		if (start == 0 && end == ~(uint64_t)0)
			swp_pager_meta_free_all(obj);
		else
			swap_pager_freespace(obj, start, end - start);
	}
}

void vm_object_madvise(struct vm_object *object, uint64_t pindex, uint64_t count, int advice)
{
	if (object == nullptr)
		return;
	for (uint64_t end = pindex + count; pindex < end; pindex++) {
		struct vm_object *tobj = object;
		uint64_t tpindex = pindex;
	shadowlookup:
		// Freeing pages only one mapping reaches keeps others' bytes.
		if (advice == MADV_FREE &&
		    ((tobj->type != OBJT_DEFAULT && tobj->type != OBJT_SWAP) || !(tobj->flags & OBJ_ONEMAPPING)))
			continue;
		struct vm_page *m = vm_page_lookup(tobj, tpindex);
		if (m == nullptr) {
			if (advice == MADV_FREE && tobj->type == OBJT_SWAP)
				swap_pager_freespace(tobj, tpindex, 1);
			if (tobj->backing_object == nullptr)
				continue;
			tpindex += tobj->backing_object_offset;
			tobj = tobj->backing_object;
			goto shadowlookup;
		}
		mtx_lock(&vm_page_queue_mtx);
		if (m->hold_count != 0 || m->wire_count != 0 || (m->flags & (PG_UNMANAGED | PG_FICTITIOUS)) ||
		    m->valid != VM_PAGE_BITS_ALL) {
			mtx_unlock(&vm_page_queue_mtx);
			continue;
		}
		if (vm_page_sleep_if_busy(m, true, "madvpo")) {
			mtx_unlock(&vm_page_queue_mtx);
			tobj = object;
			tpindex = pindex;
			goto shadowlookup;
		}
		if (advice == MADV_WILLNEED) {
			vm_page_activate(m);
		} else if (advice == MADV_DONTNEED) {
			vm_page_dontneed(m);
		} else if (advice == MADV_FREE) {
			// The bytes need not survive: the page may go without
			// being written anywhere.
			pmap_clear_modify(m);
			m->dirty = 0;
			m->act_count = 0;
			vm_page_dontneed(m);
		}
		mtx_unlock(&vm_page_queue_mtx);
		if (advice == MADV_FREE && tobj->type == OBJT_SWAP)
			swap_pager_freespace(tobj, tpindex, 1);
	}
}

// Anonymous memory private to its mappings (not shared by name).
static inline bool object_is_anon(const struct vm_object *obj)
{
	return (obj->type == OBJT_DEFAULT || obj->type == OBJT_SWAP) && !(obj->flags & OBJ_NOSPLIT);
}

static void shadow_link(struct vm_object *shadow, struct vm_object *backing, uint64_t offset)
{
	shadow->backing_object = backing;
	shadow->backing_object_offset = offset;
	shadow->shadow_next = backing->shadow_first;
	backing->shadow_first = shadow;
	backing->shadow_count++;
	backing->generation++;
}

static void shadow_unlink(struct vm_object *shadow)
{
	struct vm_object *backing = shadow->backing_object;
	struct vm_object **pp = &backing->shadow_first;
	while (*pp != shadow)
		pp = &(*pp)->shadow_next;
	*pp = shadow->shadow_next;
	shadow->shadow_next = nullptr;
	shadow->backing_object = nullptr;
	backing->shadow_count--;
	backing->generation++;
}

// Operations of vm_object_backing_scan.
inline constexpr int OBSC_TEST_ALL_SHADOWED = 0x1;
inline constexpr int OBSC_COLLAPSE_NOWAIT = 0x2;
inline constexpr int OBSC_COLLAPSE_WAIT = 0x4;

// Whether obj holds the page at pindex itself, resident or on swap.
static bool object_has_own(struct vm_object *obj, uint64_t pindex)
{
	struct vm_page *m = vm_page_lookup(obj, pindex);
	if (m != nullptr && m->valid != 0)
		return true;
	return obj->type == OBJT_SWAP && swp_pager_meta_ctl(obj, pindex, SWM_LOOKUP) != SWAPBLK_NONE;
}

// Walks the pages of obj's backing object: with the test, whether obj
// hides every one it can see; with a collapse, moves into obj those it can
// see and does not have yet and frees the others (the no-wait collapse
// leaves busy and invalid pages where they are).
static bool vm_object_backing_scan(struct vm_object *obj, int op)
{
	struct vm_object *b = obj->backing_object;
	uint64_t d = obj->backing_object_offset;
	// Pages of a swap object may be on swap only: no resident walk sees them.
	if ((op & OBSC_TEST_ALL_SHADOWED) && b->type != OBJT_DEFAULT)
		return false;
	if (op & OBSC_COLLAPSE_WAIT)
		b->flags |= OBJ_DEAD;
restart:
	for (struct vm_page *m = b->memq_first, *next; m != nullptr; m = next) {
		next = m->listq_next;
		bool inside = m->pindex >= d && m->pindex - d < obj->size;
		uint64_t pindex = m->pindex - d;
		if (op & OBSC_TEST_ALL_SHADOWED) {
			if (inside && !object_has_own(obj, pindex))
				return false;
			continue;
		}
		bool busy = (m->flags & PG_BUSY) || m->busy != 0;
		if ((op & OBSC_COLLAPSE_NOWAIT) && (busy || m->valid == 0))
			continue;
		if (busy) {
			mtx_lock(&vm_page_queue_mtx);
			bool slept = vm_page_sleep_if_busy(m, true, "vmocol");
			mtx_unlock(&vm_page_queue_mtx);
			if (slept)
				goto restart;
		}
		if (b->type == OBJT_SWAP)
			swp_pager_meta_ctl(b, m->pindex, SWM_FREE);
		// obj's own page, resident or on swap, is the newer one.
		if (!inside || vm_page_lookup(obj, pindex) != nullptr ||
		    (obj->type == OBJT_SWAP && swp_pager_meta_ctl(obj, pindex, SWM_LOOKUP) != SWAPBLK_NONE)) {
			user_page_free(m);
		} else {
			mtx_lock(&vm_page_queue_mtx);
			vm_page_rename(m, obj, pindex);
			mtx_unlock(&vm_page_queue_mtx);
		}
	}
	return true;
}

void vm_object_collapse(struct vm_object *obj)
{
	struct vm_object *b;
	while ((b = obj->backing_object) != nullptr) {
		if (b->handle != nullptr || obj->handle != nullptr || !object_is_anon(b) || !object_is_anon(obj) ||
		    ((b->flags | obj->flags) & OBJ_DEAD))
			return;
		// Pages in flight stay where their I/O expects them.
		if (obj->paging_in_progress != 0 || b->paging_in_progress != 0) {
			if (b->ref_count == 1)
				(void)vm_object_backing_scan(obj, OBSC_COLLAPSE_NOWAIT);
			return;
		}
		uint64_t d = obj->backing_object_offset;
		struct vm_object *bb = b->backing_object;
		uint64_t boff = b->backing_object_offset;
		if (b->ref_count == 1) {
			// What obj holds itself hides the copies behind it on swap.
			if (b->type == OBJT_SWAP) {
				for (struct vm_page *m = obj->memq_first; m != nullptr; m = m->listq_next)
					swp_pager_meta_ctl(b, m->pindex + d, SWM_FREE);
			}
			(void)vm_object_backing_scan(obj, OBSC_COLLAPSE_WAIT);
			if (b->type == OBJT_SWAP)
				swap_pager_copy(b, obj, d, true);
			shadow_unlink(obj);
			if (bb != nullptr) {
				// b's reference on bb becomes obj's.
				shadow_unlink(b);
				shadow_link(obj, bb, d + boff);
			}
			object_free(b);
			object_collapses++;
			continue;
		}
		// Others still see b: obj may only step past it when nothing of b
		// shows through obj.
		if ((uint64_t)obj->resident_page_count != obj->size &&
		    !vm_object_backing_scan(obj, OBSC_TEST_ALL_SHADOWED))
			return;
		shadow_unlink(obj);
		if (bb != nullptr) {
			shadow_link(obj, bb, d + boff);
			vm_object_reference_locked(bb);
		}
		// Others hold b: this drop is never its last.
		b->ref_count--;
		object_bypasses++;
	}
}

// Frees a dead object's pages and its record once its paging is done.
static void vm_object_terminate(struct vm_object *obj)
{
	obj->flags |= OBJ_DEAD;
	vm_object_pip_wait(obj, "objtrm");
	vm_object_page_remove(obj, 0, ~(uint64_t)0);
	vm_pager_deallocate(obj);
	object_free(obj);
}

// A file's object that outlived its vnode's reclaim: the last reference
// frees its pages; each reference gives back the vnode it held.
static void dead_vnode_deallocate(struct vm_object *obj)
{
	struct vnode *vp = obj->dead_vnode;
	if (obj->ref_count <= 0)
		panic("vm_object_deallocate: dead object %p has no reference", obj);
	if (--obj->ref_count == 0)
		vm_object_terminate(obj);
	vrele(vp);
}

// Drops a reference. The last terminates the object and drops its
// reference on the object behind it; when only its one shadow still
// refers to it, the shadow takes its pages over (or the object goes with
// the shadow when that is dying too).
void vm_object_deallocate(struct vm_object *obj)
{
	while (obj != nullptr) {
		// A vnode's object stays with its vnode (its pages are the
		// file's cache); each reference held the vnode too.
		if (obj->type == OBJT_VNODE) {
			vm_object_vndeallocate(obj);
			return;
		}
		if (obj->type == OBJT_DEAD && obj->dead_vnode != nullptr) {
			dead_vnode_deallocate(obj);
			return;
		}
		KASSERT(obj->ref_count > 0, ("vm_object_deallocate: %p has no reference", obj));
		if (--obj->ref_count > 1 || (obj->ref_count == 1 && (obj->flags & OBJ_NOSPLIT)))
			return;
		if (obj->ref_count == 1) {
			if (obj->shadow_count == 0) {
				obj->flags |= OBJ_ONEMAPPING;
				return;
			}
			if (obj->shadow_count != 1 || obj->handle != nullptr || !object_is_anon(obj))
				return;
			struct vm_object *r = obj->shadow_first;
			if ((r->flags & OBJ_DEAD) || r->handle != nullptr || !object_is_anon(r))
				return;
			// Held while paging ends: neither can go meanwhile.
			r->ref_count++;
			vm_object_pip_wait(r, "objde1");
			vm_object_pip_wait(obj, "objde2");
			if (r->ref_count == 1) {
				// Only the reference just taken: r is on its way out.
				r->ref_count--;
				obj = r;
			} else {
				vm_object_collapse(r);
				// The next round drops the reference taken above.
				obj = r;
				continue;
			}
		}
		struct vm_object *backing = obj->backing_object;
		if (backing != nullptr)
			shadow_unlink(obj);
		if (!(obj->flags & OBJ_DEAD))
			vm_object_terminate(obj);
		obj = backing;
	}
}

// Gives the entry an object of its own in front of the one it shares, for
// its first write after fork. Nothing to do when nobody else refers to the
// object. KERN_RESOURCE_SHORTAGE when no object is left.
static int vm_object_shadow(struct vm_map_entry *e)
{
	struct vm_object *src = e->object;
	uint64_t length = (e->end - e->start) >> PAGE_SHIFT;
	if (src != nullptr && src->ref_count == 1 && src->handle == nullptr && object_is_anon(src))
		return KERN_SUCCESS;
	struct vm_object *obj = vm_object_allocate(length);
	if (obj == nullptr)
		return KERN_RESOURCE_SHORTAGE;
	if (src != nullptr) {
		shadow_link(obj, src, e->offset);   // the entry's reference moves to obj
		// Shadows of one object spread over the colours.
		uint64_t l = length > src->size ? length : src->size;
		if (l > 19 || src->generation > 1)
			l = 19;
		obj->pg_color = (uint16_t)((src->pg_color + l * (uint64_t)src->generation) & PQ_COLORMASK);
		obj->flags |= src->flags & OBJ_NEEDGIANT;
		next_index = (obj->pg_color + 19u) & PQ_COLORMASK;
	}
	e->object = obj;
	e->offset = 0;
	return KERN_SUCCESS;
}

// Gives an entry of a fork's parent an object of its own for its range
// when the object it uses is one mapping's but other pieces of that
// mapping (clipped entries) refer to it too: each piece's shadows can
// then fold into it alone. Pages and swap blocks of the range move.
static void vm_object_split(struct vm_map_entry *e)
{
	struct vm_object *orig = e->object;
	if (orig == nullptr || !object_is_anon(orig) || orig->handle != nullptr || orig->ref_count <= 1)
		return;
	uint64_t start = e->offset, size = (e->end - e->start) >> PAGE_SHIFT;
	struct vm_object *obj = vm_object_allocate(size);
	if (obj == nullptr)
		return;   // the entry keeps sharing: correct, only less compact
	struct vm_object *source = orig->backing_object;
	if (source != nullptr) {
		shadow_link(obj, source, orig->backing_object_offset + start);
		vm_object_reference_locked(source);
		vm_object_clear_flag(source, OBJ_ONEMAPPING);
	}
	obj->flags |= orig->flags & OBJ_NEEDGIANT;
	for (uint64_t idx = 0; idx < size; idx++) {
	retry:
		struct vm_page *m = vm_page_lookup(orig, start + idx);
		if (m == nullptr)
			continue;
		mtx_lock(&vm_page_queue_mtx);
		if (vm_page_sleep_if_busy(m, true, "spltwt")) {
			mtx_unlock(&vm_page_queue_mtx);
			goto retry;
		}
		vm_page_rename(m, obj, idx);
		vm_page_busy(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	if (orig->type == OBJT_SWAP)
		swap_pager_copy(orig, obj, start, false);
	mtx_lock(&vm_page_queue_mtx);
	for (struct vm_page *m = obj->memq_first; m != nullptr; m = m->listq_next)
		vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	e->object = obj;
	e->offset = 0;
	// The others keep orig: never its last reference.
	orig->ref_count--;
}

static inline struct vm_map_entry *map_first(struct vmspace *vm) { return vm->vm_header.next; }
static inline bool map_end(struct vmspace *vm, const struct vm_map_entry *e) { return e == &vm->vm_header; }

// Every change of the entries raises the timestamp: a fault that slept
// knows from it whether what it looked up still stands.
static inline void map_changed(struct vmspace *vm) { vm->vm_timestamp++; }

// A new object for an entry that has none yet; a contiguous-backed
// entry's draws its pages from the contiguous pool.
static struct vm_object *entry_object_alloc(struct vm_map_entry *e)
{
	e->object = vm_object_allocate((e->end - e->start) >> PAGE_SHIFT);
	e->offset = 0;
	if (e->object != nullptr && (e->eflags & MAP_ENTRY_PHYS_CONTIG))
		e->object->flags |= OBJ_PHYS_CONTIG;
	return e->object;
}

static void map_init(struct vmspace *vm)
{
	vm->vm_header.next = vm->vm_header.prev = &vm->vm_header;
	vm->vm_header.start = vm->vm_header.end = 0;
	vm->vm_root = nullptr;
	vm->vm_nentries = 0;
}

// The map's entries as the shared ring and tree (vm_map_tree.h).
static inline struct vm_map_tree map_tree(struct vmspace *vm)
{
	return {&vm->vm_header, &vm->vm_root, &vm->vm_nentries, VM_MIN_ADDRESS, VM_MAXUSER_ADDRESS};
}

static bool map_lookup(struct vmspace *vm, uint64_t va, struct vm_map_entry **ep)
{
	struct vm_map_tree t = map_tree(vm);
	return vm_map_tree_lookup(&t, va, ep);
}

static void vm_map_entry_resize_free(struct vmspace *vm, struct vm_map_entry *e)
{
	struct vm_map_tree t = map_tree(vm);
	vm_map_entry_resize_free(&t, e);
	map_changed(vm);
}

static void vm_map_entry_unlink(struct vmspace *vm, struct vm_map_entry *e)
{
	struct vm_map_tree t = map_tree(vm);
	vm_map_entry_unlink(&t, e);
	map_changed(vm);
}

static struct vm_map_entry *entry_alloc(void)
{
	return (struct vm_map_entry *)uma_zalloc(mapentzone, M_NOWAIT | M_ZERO);
}

static void entry_link(struct vmspace *vm, struct vm_map_entry *after, struct vm_map_entry *e)
{
	struct vm_map_tree t = map_tree(vm);
	vm_map_entry_link(&t, after, e);
	map_changed(vm);
}

// Unlinks and frees the entry, its pages' mappings and its reference on
// the object (its pages go with the last reference, or now when clipped
// halves of one mapping still hold the object: a clipped range's indexes
// are its own).
// Whether an entry's pages are a device's (fictitious records).
static bool entry_fictitious(const struct vm_map_entry *e)
{
	return e->object != nullptr && e->object->type == OBJT_DEVICE;
}

static void entry_delete(struct vmspace *vm, struct vm_map_entry *e)
{
	// Its wirings go with it: the pages return to the paging queues.
	if (e->wired_count != 0) {
		vm_fault_unwire(vm, e->start, e->end, entry_fictitious(e));
		e->wired_count = 0;
	}
	pmap_remove(&vm->vm_pmap, e->start, e->end);
	vm->vm_size -= e->end - e->start;
	struct vm_object *o = e->object;
	if (o != nullptr) {
		// Other pieces of this one mapping hold the object: the range's
		// pages are nobody else's and go now (pages another space may see
		// stay with the object); a range at its end shrinks it.
		if (o->ref_count > 1 && object_is_anon(o) && (o->flags & OBJ_ONEMAPPING)) {
			uint64_t first = e->offset, end = first + ((e->end - e->start) >> PAGE_SHIFT);
			vm_object_collapse(o);
			vm_object_page_remove(o, first, end);
			if (end >= o->size && first < o->size)
				o->size = first;
		}
		vm_object_deallocate(o);
	}
	vm_map_entry_unlink(vm, e);
	uma_zfree(mapentzone, e);
}

struct vm_map_entry *vm_map_lookup_entry(struct vmspace *vm, uvaddr_t va)
{
	struct vm_map_entry *e;
	return map_lookup(vm, va, &e) ? e : nullptr;
}

bool vm_map_tree_check(struct vmspace *vm, const char **whyp)
{
	struct vm_map_tree t = map_tree(vm);
	return vm_map_tree_verify(&t, whyp);
}

// Splits e at va (inside it): e keeps [start, va), a new entry after it
// takes [va, end) over the same object. An entry without object gets one
// first, so that both pieces fault into the same pages and can merge again.
// ENOMEM when no entry or object is left.
static int entry_clip(struct vmspace *vm, struct vm_map_entry *e, uvaddr_t va)
{
	if (va <= e->start || va >= e->end)
		return 0;
	bool sub = e->eflags & MAP_ENTRY_IS_SUB_MAP;
	if (!sub && e->object == nullptr && entry_object_alloc(e) == nullptr)
		return ENOMEM;
	struct vm_map_entry *n = entry_alloc();
	if (n == nullptr)
		return ENOMEM;
	*n = *e;
	n->start = va;
	n->offset = e->offset + ((va - e->start) >> PAGE_SHIFT);
	if (!sub)
		vm_object_reference(n->object);
	e->end = va;
	entry_link(vm, e, n);
	return 0;
}

// The entry that first overlaps or follows va, or the header.
static struct vm_map_entry *entry_at_or_after(struct vmspace *vm, uint64_t va)
{
	struct vm_map_entry *e;
	return map_lookup(vm, va, &e) ? e : e->next;
}

// Clips the entries so that [start, end) begins and ends on entry
// boundaries; the first entry inside the range, or the header.
static int clip_range(struct vmspace *vm, uint64_t start, uint64_t end, struct vm_map_entry **firstp)
{
	struct vm_map_entry *e = entry_at_or_after(vm, start);
	int error = 0;
	if (!map_end(vm, e) && e->start < start) {
		if ((error = entry_clip(vm, e, (uvaddr_t)start)) != 0)
			return error;
		e = e->next;
	}
	for (struct vm_map_entry *c = e; !map_end(vm, c) && c->start < end; c = c->next)
		if (c->end > end && (error = entry_clip(vm, c, (uvaddr_t)end)) != 0)
			return error;
	*firstp = e;
	return 0;
}

// Waits for the page daemon to free memory, as long as it can: false when
// there is nothing it could reclaim or the fault has waited long enough.
static bool fault_wait(int *waits)
{
	extern struct proc *pageproc;
	if (pageproc == nullptr || (curthread != nullptr && curthread->td_proc == pageproc))
		return false;
	if (cnt.v_inactive_count + cnt.v_cache_count == 0 && (swap_pager_avail <= 0 || cnt.v_active_count == 0))
		return false;
	if (++*waits > 100)
		return false;
	mtx_lock(&vm_page_queue_mtx);
	if (!vm_pages_needed) {
		vm_pages_needed = 1;
		wakeup(&vm_pages_needed);
	}
	msleep(&cnt.v_free_count, &vm_page_queue_mtx, PDROP | PUSER, "pfault", hz);
	return true;
}

// Read-around of a file fault: pages behind and ahead of the faulting one,
// the window in which faults count as sequential, and how far behind a
// sequential reader its consumed pages are let go.
inline constexpr int VM_FAULT_READ_BEHIND = 7;
inline constexpr int VM_FAULT_READ_AHEAD = 8;
inline constexpr uint64_t VM_FAULT_SEQ_WINDOW = 16;
inline constexpr uint64_t VM_FAULT_CACHE_BEHIND = 32;

// A sequential reader has used the pages behind it: they lose their
// mappings and go to the cache (clean) or the inactive queue (dirty).
static void fault_cache_behind(struct vm_object *first, uint64_t pindex)
{
	mtx_lock(&vm_page_queue_mtx);
	for (uint64_t i = 1; i <= VM_FAULT_CACHE_BEHIND && i <= pindex; i++) {
		struct vm_page *p = vm_page_lookup(first, pindex - i);
		if (p == nullptr || p->valid != VM_PAGE_BITS_ALL)
			break;
		if ((p->flags & (PG_BUSY | PG_FICTITIOUS | PG_UNMANAGED)) || p->busy != 0 || p->hold_count != 0 ||
		    p->wire_count != 0)
			continue;
		pmap_remove_all(p);
		vm_page_test_dirty(p);
		if (p->dirty == 0)
			vm_page_cache(p);
		else
			vm_page_deactivate(p);
	}
	mtx_unlock(&vm_page_queue_mtx);
}

// The pages around busy page m (index idx of file object obj) to read with
// it, in index order in ma; the count, and m's position in *req. Neighbours
// come only from what the file keeps contiguously on its disk, and none when
// memory is short.
static int fault_read_cluster(struct vm_map_entry *e, uvaddr_t va, struct vm_object *first, uint64_t pindex,
    struct vm_object *obj, uint64_t idx, struct vm_page *m, struct vm_page **ma, int *req)
{
	int behind = 0, ahead = 0;
	if (!(e->eflags & MAP_ENTRY_BEHAV_RANDOM)) {
		uint64_t b = (va - e->start) >> PAGE_SHIFT, a = ((e->end - va) >> PAGE_SHIFT) - 1;
		behind = b < (uint64_t)VM_FAULT_READ_BEHIND ? (int)b : VM_FAULT_READ_BEHIND;
		ahead = a < (uint64_t)VM_FAULT_READ_AHEAD ? (int)a : VM_FAULT_READ_AHEAD;
		if ((e->eflags & MAP_ENTRY_BEHAV_SEQUENTIAL) ||
		    (pindex >= e->lastr && pindex < e->lastr + VM_FAULT_SEQ_WINDOW)) {
			if (first->type != OBJT_DEVICE)
				fault_cache_behind(first, pindex);
			ahead += behind;
			behind = 0;
		}
	}
	int recorded_behind = behind;
	int n = 0;
	*req = 0;
	int before = 0, after = 0;
	if (pagertab[obj->type]->pgo_haspage(obj, idx, &before, &after) && (behind > 0 || ahead > 0) && (before > 0 || after > 0)) {
		if (behind > before)
			behind = before;
		if (ahead > after)
			ahead = after;
		if ((u_int)(behind + ahead) + cnt.v_free_reserved > cnt.v_free_count + cnt.v_cache_count) {
			pagedaemon_wakeup();
			behind = ahead = 0;
		}
		uint64_t start = idx;
		if (behind > 0) {
			start = (uint64_t)behind > idx ? 0 : idx - (uint64_t)behind;
			for (uint64_t i = idx; i > start; i--)
				if (vm_page_lookup(obj, i - 1) != nullptr) {
					start = i;
					break;
				}
		}
		bool ok = true;
		for (uint64_t i = start; i < idx; i++) {
			struct vm_page *p = vm_page_alloc(obj, i, VM_ALLOC_NORMAL);
			if (p == nullptr) {
				ok = false;
				break;
			}
			ma[n++] = p;
		}
		if (!ok) {
			mtx_lock(&vm_page_queue_mtx);
			for (int i = 0; i < n; i++)
				vm_page_free(ma[i]);
			mtx_unlock(&vm_page_queue_mtx);
			n = 0;
			ahead = 0;
		}
		*req = n;
		ma[n++] = m;
		uint64_t end = idx + 1 + (uint64_t)ahead;
		if (end > obj->size)
			end = obj->size;
		for (uint64_t i = idx + 1; i < end && n < VM_FAULT_READ_MAX; i++) {
			if (vm_page_lookup(obj, i) != nullptr)
				break;
			struct vm_page *p = vm_page_alloc(obj, i, VM_ALLOC_NORMAL);
			if (p == nullptr)
				break;
			ma[n++] = p;
		}
	} else {
		ma[n++] = m;
	}
	// Cluster pages come as the allocator gives them: ready for the read.
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < n; i++)
		if (ma[i] != m) {
			ma[i]->flags |= PG_BUSY;
			ma[i]->flags &= (uint16_t)~PG_ZERO;
			ma[i]->valid = 0;
		}
	mtx_unlock(&vm_page_queue_mtx);
	uint64_t firstidx = ma[0]->pindex;
	e->lastr = firstidx + (uint64_t)n - (uint64_t)recorded_behind;
	if (obj != first)
		e->lastr = pindex + (e->lastr - idx);
	return n;
}

// Reads page idx of obj in through its pager: the page, resident and
// active, holds what swap kept (its swap copy is dropped, as the page may
// now change) or the file's bytes (zero past its end). A file's page comes
// with the neighbours read around it (fault_read_cluster).
static int fault_pager_in(struct vm_map_entry *e, uvaddr_t va, struct vm_object *first, uint64_t pindex,
    struct vm_object *obj, uint64_t idx, struct vm_page **mp)
{
	bool file = obj->type != OBJT_SWAP;
	// Past the file's end, or the file gone: nothing to map there.
	if (file && (obj->type != OBJT_VNODE || idx >= obj->size))
		return KERN_PROTECTION_FAILURE;
	struct vm_page *m = vm_page_alloc(obj, idx, VM_ALLOC_NORMAL);
	if (m == nullptr)
		return KERN_RESOURCE_SHORTAGE;
	mtx_lock(&vm_page_queue_mtx);
	m->flags |= PG_BUSY;
	m->flags &= (uint16_t)~PG_ZERO;
	if (file)
		m->valid = 0;
	mtx_unlock(&vm_page_queue_mtx);
	struct vm_page *ma[VM_FAULT_READ_MAX] = {m};
	int rv;
	if (file) {
		int req = 0;
		int n = fault_read_cluster(e, va, first, pindex, obj, idx, m, ma, &req);
		vm_object_pip_add(obj, 1);
		rv = pagertab[obj->type]->pgo_getpages(obj, ma, n, req);
		vm_object_pip_wakeup(obj);
	} else {
		rv = pagertab[obj->type]->pgo_getpages(obj, ma, 1, 0);
	}
	mtx_lock(&vm_page_queue_mtx);
	if (rv != VM_PAGER_OK) {
		vm_page_wakeup(m);
		pmap_remove_all(m);
		vm_page_free(m);
		mtx_unlock(&vm_page_queue_mtx);
		if (file && rv == VM_PAGER_ERROR) {
			struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
			printf("vm_fault: pager read error, pid %d (%s)\n", p != nullptr ? p->p_pid : -1,
			    p != nullptr ? p->p_comm : "");
		}
		return file && rv == VM_PAGER_BAD ? KERN_PROTECTION_FAILURE : KERN_FAILURE;
	}
	if (!file)
		vm_page_dirty(m);
	else if (m->valid != VM_PAGE_BITS_ALL)
		vm_page_zero_invalid(m, true);
	vm_page_activate(m);
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	// The copy on swap is stale once the page may change.
	if (pagertab[obj->type]->pgo_pageunswapped != nullptr)
		pagertab[obj->type]->pgo_pageunswapped(m);
	*mp = m;
	return KERN_SUCCESS;
}

static int fault_phys_in(struct vm_object *obj, uint64_t idx, struct vm_page **mp)
{
	struct vm_page *m = vm_page_alloc(obj, idx, VM_ALLOC_NORMAL | VM_ALLOC_ZERO);
	if (m == nullptr)
		return KERN_RESOURCE_SHORTAGE;
	mtx_lock(&vm_page_queue_mtx);
	m->flags |= PG_BUSY;
	m->valid = 0;
	mtx_unlock(&vm_page_queue_mtx);
	int rv = pagertab[obj->type]->pgo_getpages(obj, &m, 1, 0);
	mtx_lock(&vm_page_queue_mtx);
	if (rv != VM_PAGER_OK) {
		vm_page_wakeup(m);
		vm_page_free(m);
		mtx_unlock(&vm_page_queue_mtx);
		return KERN_FAILURE;
	}
	m->flags &= (uint16_t)~PG_ZERO;
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	*mp = m;
	return KERN_SUCCESS;
}

// A device object's page: the device is asked again for its address at
// every fault (a fake page found earlier is refreshed); a refusal maps
// nothing.
static int fault_device_in(struct vm_object *obj, uint64_t idx, struct vm_page **mp)
{
	if (idx >= obj->size)
		return KERN_PROTECTION_FAILURE;
	struct vm_page *m = vm_page_lookup(obj, idx);
	if (m == nullptr && (m = vm_page_alloc(obj, idx, VM_ALLOC_NORMAL)) == nullptr)
		return KERN_RESOURCE_SHORTAGE;
	mtx_lock(&vm_page_queue_mtx);
	m->flags |= PG_BUSY;
	if (!(m->flags & PG_FICTITIOUS))
		m->valid = 0;
	mtx_unlock(&vm_page_queue_mtx);
	// The pager frees what it does not keep.
	if (pagertab[obj->type]->pgo_getpages(obj, &m, 1, 0) != VM_PAGER_OK) {
		mtx_lock(&vm_page_queue_mtx);
		if (m->flags & PG_FICTITIOUS)
			vm_page_wakeup(m);
		mtx_unlock(&vm_page_queue_mtx);
		return KERN_FAILURE;
	}
	mtx_lock(&vm_page_queue_mtx);
	vm_page_wakeup(m);
	mtx_unlock(&vm_page_queue_mtx);
	// Whatever a driver answers, the host must hold the page.
	if (!pmap_phys_mappable(m->phys_addr))
		return KERN_FAILURE;
	*mp = m;
	return KERN_SUCCESS;
}

// Prefault: the pages nearest a fault that are resident in the entry's
// object (or behind it through anonymous objects) are mapped read-only
// with it, nearest first, up to four each side; a neighbour with no page
// ends the search.
inline constexpr int PREFAULT_PAGES = 4;
static const int8_t prefault_pageorder[2 * PREFAULT_PAGES] = {-1, 1, -2, 2, -3, 3, -4, 4};

static bool prefault_page_ok(const struct vm_page *m)
{
	return m->valid == VM_PAGE_BITS_ALL && m->busy == 0 && !(m->flags & (PG_BUSY | PG_FICTITIOUS));
}

static void vm_fault_prefault(struct vmspace *vm, uvaddr_t va, const struct vm_map_entry *e)
{
	struct vm_object *first = e->object;
	if (first == nullptr)
		return;
	uint64_t lo = (uint64_t)va >= PREFAULT_PAGES * PAGE_SIZE ? (uint64_t)va - PREFAULT_PAGES * PAGE_SIZE : 0;
	if (lo < e->start)
		lo = e->start;
	uint64_t hi = (uint64_t)va + PREFAULT_PAGES * PAGE_SIZE;
	for (int d : prefault_pageorder) {
		int64_t addr = (int64_t)va + (int64_t)d * PAGE_SIZE;
		if (addr < (int64_t)lo || (uint64_t)addr >= e->end || (uint64_t)addr > hi)
			continue;
		if (!pmap_is_prefaultable(&vm->vm_pmap, (pmap_va_t)addr))
			continue;
		struct vm_object *obj = first;
		uint64_t pindex = e->offset + (((uint64_t)addr - e->start) >> PAGE_SHIFT);
		struct vm_page *m;
		while ((m = vm_page_lookup(obj, pindex)) == nullptr && obj->type == OBJT_DEFAULT &&
		    obj->backing_object != nullptr) {
			pindex += obj->backing_object_offset;
			obj = obj->backing_object;
		}
		if (m == nullptr)
			break;
		mtx_lock(&vm_page_queue_mtx);
		if (prefault_page_ok(m)) {
			if (vm_page_in_cache(m))
				vm_page_deactivate(m);
			pmap_enter_quick(&vm->vm_pmap, (pmap_va_t)addr, m, e->protection);
		}
		mtx_unlock(&vm_page_queue_mtx);
	}
}

void vm_map_pmap_enter(struct vmspace *vm, uvaddr_t addr, int prot, struct vm_object *obj, uint64_t pindex,
    uint64_t size, int flags)
{
	if (obj == nullptr || !(prot & (VM_PROT_READ | VM_PROT_EXECUTE)))
		return;
	if (obj->type == OBJT_DEVICE) {
		pmap_object_init_pt(&vm->vm_pmap, (pmap_va_t)addr, obj, pindex, size);
		return;
	}
	if (obj->type != OBJT_VNODE)
		return;
	uint64_t pages = size >> PAGE_SHIFT;
	if ((flags & MAP_PREFAULT_PARTIAL) && pages > MAX_INIT_PT && (uint64_t)obj->resident_page_count > MAX_INIT_PT)
		return;
	if (pindex >= obj->size)
		return;
	if (pages > obj->size - pindex)
		pages = obj->size - pindex;
	bool locked = false;
	for (struct vm_page *m = obj->memq_first; m != nullptr; m = m->listq_next) {
		if (m->pindex < pindex)
			continue;
		if (m->pindex >= pindex + pages)
			break;
		if ((flags & MAP_PREFAULT_MADVISE) && cnt.v_free_count < cnt.v_free_reserved)
			break;
		if (!locked) {
			mtx_lock(&vm_page_queue_mtx);
			locked = true;
		}
		if (!prefault_page_ok(m))
			continue;
		if (vm_page_in_cache(m))
			vm_page_deactivate(m);
		pmap_enter_quick(&vm->vm_pmap, (pmap_va_t)(addr + ((m->pindex - pindex) << PAGE_SHIFT)), m, prot);
	}
	if (locked)
		mtx_unlock(&vm_page_queue_mtx);
}

int debug_mpsafevm = 1;
SYSCTL_INT(_debug, OID_AUTO, mpsafevm, CTLFLAG_RD, &debug_mpsafevm, 0, "");

int vm_fault_quick(uvaddr_t va, int prot)
{
	int b = fubyte(va);
	if (b < 0 || !(prot & VM_PROT_WRITE))
		return b;
	return subyte(va, b);
}

// The fault's count in the running process's usage: major when a pager
// read the page.
static void fault_count_proc(struct vmspace *vm, bool major)
{
	struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
	if (p == nullptr || p->p_vmspace != vm || p->p_stats == nullptr)
		return;
	PROC_LOCK(p);
	if (major)
		p->p_stats->p_ru.ru_majflt++;
	else
		p->p_stats->p_ru.ru_minflt++;
	PROC_UNLOCK(p);
}

static int vm_fault_locked(struct vmspace *vm, uvaddr_t va, int fault_type, int fault_flags, bool *major);

int vm_fault(struct vmspace *vm, uvaddr_t va, int fault_type, int fault_flags)
{
	__atomic_add_fetch(&cnt.v_vm_faults, 1, __ATOMIC_RELAXED);
	if (vm == nullptr)
		return KERN_INVALID_ADDRESS;
	struct vm_map_entry *e = vm_map_lookup_entry(vm, trunc_page(va));
	struct vm_object *obj = e != nullptr ? e->object : nullptr;
	// An object that needs Giant has it for the fault, unless the VM runs
	// without it.
	bool giant = obj != nullptr && (obj->flags & OBJ_NEEDGIANT) && !debug_mpsafevm && !mtx_owned(&Giant);
	if (giant)
		mtx_lock(&Giant);
	bool major = false;
	int rv = vm_fault_locked(vm, va, fault_type, fault_flags, &major);
	if (giant)
		mtx_unlock(&Giant);
	if (rv == KERN_SUCCESS)
		fault_count_proc(vm, major);
	return rv;
}

int vm_map_lookup(struct vmspace *vm, uvaddr_t va, int fault_typea, struct vm_map_entry **entryp,
    struct vm_object **objectp, uint64_t *pindexp, int *protp, bool *wiredp)
{
	va = trunc_page(va);
	struct vm_map_entry *e = vm_map_lookup_entry(vm, va);
	if (e == nullptr)
		return KERN_INVALID_ADDRESS;
	*entryp = e;
	*objectp = nullptr;
	*pindexp = 0;
	*wiredp = e->wired_count != 0;
	*protp = e->protection;
	// Their faults decide without an object.
	if (e->eflags & (MAP_ENTRY_NOFAULT | MAP_ENTRY_FAULTS_IGNORED))
		return KERN_SUCCESS;
	bool override = (fault_typea & VM_PROT_OVERRIDE_WRITE) != 0;
	// Execute is read on this processor's pages.
	int want = fault_typea & VM_PROT_RW;
	if (fault_typea & VM_PROT_EXECUTE)
		want |= VM_PROT_READ;
	// A user wiring may go as far as the maximum protection.
	if ((want & ~(override ? e->max_protection : e->protection)) != 0)
		return KERN_PROTECTION_FAILURE;
	// A locked page still shared copy-on-write is never replaced.
	if ((e->eflags & MAP_ENTRY_USER_WIRED) && (e->eflags & MAP_ENTRY_NEEDS_COPY) && (want & VM_PROT_WRITE) &&
	    !*wiredp && !override)
		return KERN_PROTECTION_FAILURE;
	int prot = e->protection & VM_PROT_RW;
	// A wired entry's pages are made what it allows at once: a writable
	// private page is copied while it is wired, never after.
	if (*wiredp)
		want = prot;
	// Shared since fork or a private file mapping: a write first gives the
	// entry its own object in front; a read maps what is shared, read-only.
	if (e->eflags & MAP_ENTRY_NEEDS_COPY) {
		if (want & VM_PROT_WRITE) {
			if (vm_object_shadow(e) != KERN_SUCCESS)
				return KERN_RESOURCE_SHORTAGE;
			e->eflags &= ~MAP_ENTRY_NEEDS_COPY;
			map_changed(vm);
		} else {
			prot &= ~VM_PROT_WRITE;
		}
	}
	if (e->object == nullptr) {
		if (entry_object_alloc(e) == nullptr)
			return KERN_RESOURCE_SHORTAGE;
		map_changed(vm);
	}
	*objectp = e->object;
	*pindexp = e->offset + ((va - e->start) >> PAGE_SHIFT);
	*protp = prot;
	return KERN_SUCCESS;
}

// What a fault holds is given back on every way out: the paging count and
// reference taken on the first object.
static void unlock_and_deallocate(struct fault_state *fs)
{
	if (fs->first_object != nullptr) {
		vm_object_pip_wakeup(fs->first_object);
		vm_object_deallocate(fs->first_object);
		fs->first_object = nullptr;
	}
	fs->m = fs->first_m = nullptr;
	fs->object = nullptr;
	fs->lookup_still_valid = 0;
}

static int vm_fault_locked(struct vmspace *vm, uvaddr_t va, int fault_type, int fault_flags, bool *major)
{
	va = trunc_page(va);
	struct fault_state fs = {};
	fs.map = vm;
	struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
	bool growstack = true;
	bool user_wire = (fault_flags & VM_FAULT_WIRE_MASK) == VM_FAULT_USER_WIRE;
	int waits = 0, rv, prot;
	bool wiring, override;
	u_int timestamp;
	struct vm_object *obj;
	uint64_t idx;
	struct vm_page *m;
retry:
	override = false;
	rv = vm_map_lookup(vm, va, fault_type, &fs.entry, &fs.first_object, &fs.first_pindex, &prot, &wiring);
	if (rv == KERN_PROTECTION_FAILURE && user_wire) {
		// A user wiring is allowed what the maximum protection allows; an
		// entry that cannot be written now never will be: its wired pages
		// stay the ones shared, never copied.
		rv = vm_map_lookup(vm, va, VM_PROT_RW | VM_PROT_OVERRIDE_WRITE, &fs.entry, &fs.first_object,
		    &fs.first_pindex, &prot, &wiring);
		if (rv != KERN_SUCCESS) {
			fs.first_object = nullptr;
			return rv;
		}
		override = true;
		if (!(fs.entry->protection & VM_PROT_WRITE))
			fs.entry->max_protection &= (uint8_t)~VM_PROT_WRITE;
	}
	// Outside every entry: the running process's stack may grow over it,
	// once a fault.
	if (rv == KERN_INVALID_ADDRESS && growstack && p != nullptr && p->p_vmspace == vm) {
		if (vm_map_growstack(p, va) != KERN_SUCCESS)
			return KERN_FAILURE;
		growstack = false;
		goto retry;
	}
	if (rv != KERN_SUCCESS) {
		fs.first_object = nullptr;
		return rv;
	}
	struct vm_map_entry *e = fs.entry;
	timestamp = vm->vm_timestamp;
	if (e->eflags & MAP_ENTRY_NOFAULT)
		panic("vm_fault: fault on nofault entry, addr: %lx", (u_long)va);
	if (e->eflags & MAP_ENTRY_FAULTS_IGNORED) {
		fs.first_object = nullptr;
		return KERN_SUCCESS;
	}
	fs.lookup_still_valid = 1;
	// Held for the fault: neither the entry's going nor a collapse takes
	// the object from under a fault that sleeps.
	vm_object_reference(fs.first_object);
	vm_object_pip_add(fs.first_object, 1);
	{
		int want = prot;
		if (!wiring)
			want = (fault_type & VM_PROT_RW) | ((fault_type & VM_PROT_EXECUTE) ? VM_PROT_READ : 0);
		struct vm_object *first = fs.first_object;
		uint64_t pindex = fs.first_pindex;
		obj = first;
		idx = pindex;
		// Down the shadow chain to the first object holding the page,
		// resident or on swap.
		for (;;) {
			fs.object = obj;
			fs.pindex = idx;
			// Its file or segment went while the fault looked.
			if (obj->flags & OBJ_DEAD) {
				rv = KERN_PROTECTION_FAILURE;
				goto out;
			}
			if (obj->type == OBJT_DEVICE) {
				rv = fault_device_in(obj, idx, &m);
				if (rv != KERN_SUCCESS)
					goto shortage;
				break;
			}
			m = vm_page_lookup(obj, idx);
			if (m != nullptr) {
				mtx_lock(&vm_page_queue_mtx);
				// Lent to a socket: a write takes a page of its own first.
				if (m->cow != 0 && (want & VM_PROT_WRITE) && obj == first) {
					vm_page_cowfault(m);
					mtx_unlock(&vm_page_queue_mtx);
					unlock_and_deallocate(&fs);
					goto retry;
				}
				// Under page-out or page-in: its I/O decides what it holds.
				if ((m->flags & PG_SWAPINPROG) || m->busy != 0 || ((m->flags & PG_BUSY) && m->valid == 0)) {
					m->flags |= PG_WANTED | PG_REFERENCED;
					msleep(m, &vm_page_queue_mtx, PDROP | PVM, "vmpfw", hz);
					__atomic_add_fetch(&cnt.v_intrans, 1, __ATOMIC_RELAXED);
					unlock_and_deallocate(&fs);
					goto retry;
				}
				if (m->queue == PQ_INACTIVE || vm_page_in_cache(m))
					vm_page_activate(m);
				mtx_unlock(&vm_page_queue_mtx);
				break;
			}
			// A physical object's pages come zero-filled from its pager
			// and stay resident.
			if (obj->type == OBJT_PHYS) {
				rv = fault_phys_in(obj, idx, &m);
				if (rv != KERN_SUCCESS)
					goto shortage;
				break;
			}
			// Kept on swap; a file's pages come from the file, a dead
			// file's from nowhere.
			if ((obj->type == OBJT_SWAP && pagertab[OBJT_SWAP]->pgo_haspage(obj, idx, nullptr, nullptr)) ||
			    obj->type == OBJT_VNODE || obj->type == OBJT_DEAD) {
				fs.lookup_still_valid = 0;
				rv = fault_pager_in(e, va, first, pindex, obj, idx, &m);
				if (rv != KERN_SUCCESS)
					goto shortage;
				*major = true;
				break;
			}
			if (obj->backing_object == nullptr)
				break;
			idx += obj->backing_object_offset;
			obj = obj->backing_object;
		}
		fs.m = m;
		if (m == nullptr) {
			fs.object = first;
			fs.pindex = pindex;
			m = object_page_alloc(first, pindex, true);
			if (m == nullptr) {
				rv = KERN_RESOURCE_SHORTAGE;
				goto shortage;
			}
			fs.m = fs.first_m = m;
			__atomic_add_fetch(&cnt.v_zfod, 1, __ATOMIC_RELAXED);
		} else if (obj != first) {
			if (want & VM_PROT_WRITE) {
				// Copy-on-write: the page moves when the object behind has
				// no other user, else the first object gets a copy.
				if (obj->ref_count == 1 && obj->shadow_count == 1 && first->backing_object == obj &&
				    object_is_anon(obj)) {
					pmap_remove_all(m);
					mtx_lock(&vm_page_queue_mtx);
					vm_page_rename(m, first, pindex);
					mtx_unlock(&vm_page_queue_mtx);
					__atomic_add_fetch(&cnt.v_cow_optim, 1, __ATOMIC_RELAXED);
				} else {
					struct vm_page *copy = object_page_alloc(first, pindex, false);
					if (copy == nullptr) {
						rv = KERN_RESOURCE_SHORTAGE;
						goto shortage;
					}
					pmap_copy_page(m, copy);
					// Its only copy is in memory until it is paged out.
					vm_page_dirty(copy);
					// Spaces sharing the first object read the old page
					// through it: they must find the copy from now on (one
					// of its references is this fault's).
					if (first->ref_count > 2)
						pmap_remove_all(m);
					m = copy;
				}
				fs.object = first;
				fs.pindex = pindex;
				fs.m = fs.first_m = m;
				__atomic_add_fetch(&cnt.v_cow_faults, 1, __ATOMIC_RELAXED);
			} else {
				// Read-only, so that a write faults and copies.
				prot &= ~VM_PROT_WRITE;
			}
		}
		// A pager read or a wait let others run: the map may have changed
		// meanwhile. What it maps now decides, or the fault starts again.
		if (vm->vm_timestamp != timestamp) {
			struct vm_map_entry *ne;
			struct vm_object *nobj;
			uint64_t nidx;
			int nprot;
			bool nwired;
			int r = vm_map_lookup(vm, va, fault_type | (override ? VM_PROT_OVERRIDE_WRITE : 0), &ne, &nobj,
			    &nidx, &nprot, &nwired);
			if (r != KERN_SUCCESS || ne->eflags & (MAP_ENTRY_NOFAULT | MAP_ENTRY_FAULTS_IGNORED)) {
				unlock_and_deallocate(&fs);
				if (r == KERN_SUCCESS || r == KERN_FAILURE)
					goto retry;
				return r;
			}
			if (nobj != first || nidx != pindex || nwired != wiring) {
				unlock_and_deallocate(&fs);
				goto retry;
			}
			e = fs.entry = ne;
			prot &= nprot;
		}
		fs.lookup_still_valid = 1;
		if (first->type == OBJT_VNODE && obj == first) {
			// A file's page goes back to the file once written: the first
			// write faults so that it is known.
			if (want & VM_PROT_WRITE) {
				mtx_lock(&vm_page_queue_mtx);
				vm_page_dirty(m);
				mtx_unlock(&vm_page_queue_mtx);
				vm_object_set_writeable_dirty(first);
			} else {
				prot &= ~VM_PROT_WRITE;
			}
		}
	}
	if (prot & VM_PROT_WRITE) {
		mtx_lock(&vm_page_queue_mtx);
		m->flags |= PG_WRITEABLE;
		// A no-sync entry's clean page is left out of the syncer's writes.
		if ((e->eflags & MAP_ENTRY_NOSYNC) && m->dirty == 0)
			m->flags |= PG_NOSYNC;
		else if (!(e->eflags & MAP_ENTRY_NOSYNC))
			m->flags &= (uint16_t)~PG_NOSYNC;
		if (fault_flags & VM_FAULT_DIRTY)
			vm_page_dirty(m);
		mtx_unlock(&vm_page_queue_mtx);
		if (m->object != nullptr)
			vm_object_set_writeable_dirty(m->object);
		if ((fault_flags & VM_FAULT_DIRTY) && m->object != nullptr &&
		    pagertab[m->object->type]->pgo_pageunswapped != nullptr)
			pagertab[m->object->type]->pgo_pageunswapped(m);
	}
	if (m->valid != VM_PAGE_BITS_ALL && !(m->flags & PG_FICTITIOUS)) {
		mtx_lock(&vm_page_queue_mtx);
		vm_page_zero_invalid(m, true);
		mtx_unlock(&vm_page_queue_mtx);
		printf("Warning: page %p partially invalid on fault\n", (void *)m);
	}
	{
		// Wired once a mapping: a page already wired here (a write after a
		// protection change) keeps its one wiring.
		bool rewire = wiring && pmap_wired_at(&vm->vm_pmap, va, m);
		// A copy taking a wired page's place takes its wiring over.
		struct vm_page *old = nullptr;
		if (wiring && !rewire && !(fs.first_object->type == OBJT_DEVICE)) {
			vm_paddr_t opa = pmap_extract(&vm->vm_pmap, va);
			old = opa != 0 ? PHYS_TO_VM_PAGE(opa) : nullptr;
			if (old != nullptr && (old == m || !pmap_wired_at(&vm->vm_pmap, va, old)))
				old = nullptr;
		}
		pmap_enter(&vm->vm_pmap, va, m, prot, wiring);
		if (wiring && !rewire) {
			mtx_lock(&vm_page_queue_mtx);
			vm_page_wire(m);
			if (old != nullptr && old->wire_count != 0)
				vm_page_unwire(old, 0);
			mtx_unlock(&vm_page_queue_mtx);
		}
	}
	// Neighbours for the running process's own normal faults of unwired
	// entries.
	if (!wiring && (fault_flags & VM_FAULT_WIRE_MASK) == 0 && p != nullptr && p->p_vmspace == vm)
		vm_fault_prefault(vm, va, e);
	rv = KERN_SUCCESS;
	goto out;
shortage:
	// Out of pages: wait for the page daemon and start again, except for
	// an object of the contiguous pool, which fails at once.
	if (rv == KERN_RESOURCE_SHORTAGE) {
		if (fs.first_object->flags & OBJ_PHYS_CONTIG) {
			rv = KERN_FAILURE;
		} else {
			unlock_and_deallocate(&fs);
			if (fault_wait(&waits))
				goto retry;
			return KERN_RESOURCE_SHORTAGE;
		}
	}
out:
	unlock_and_deallocate(&fs);
	return rv;
}

static void clamp_range(uvaddr_t start, uvaddr_t end, uint64_t *sp, uint64_t *ep);

int vm_fault_wire(struct vmspace *vm, uvaddr_t start, uvaddr_t end, bool user_wire)
{
	for (uint64_t va = trunc_page(start); va < end; va += PAGE_SIZE) {
		int rv = vm_fault(vm, (uvaddr_t)va, user_wire ? VM_PROT_READ : VM_PROT_RW, user_wire ? 2 : 1);
		if (rv != KERN_SUCCESS) {
			// Only a wired entry's faults wired anything.
			struct vm_map_entry *e = vm_map_lookup_entry(vm, start);
			if (va > trunc_page(start) && e != nullptr && e->wired_count != 0)
				vm_fault_unwire(vm, start, (uvaddr_t)va, entry_fictitious(e));
			return rv;
		}
	}
	return KERN_SUCCESS;
}

void vm_fault_unwire(struct vmspace *vm, uvaddr_t start, uvaddr_t end, bool fictitious)
{
	struct pmap *pm = &vm->vm_pmap;
	for (uint64_t va = trunc_page(start); va < end; va += PAGE_SIZE) {
		vm_paddr_t pa = pmap_extract(pm, (pmap_va_t)va);
		if (pa == 0)
			continue;
		pmap_change_wiring(pm, (pmap_va_t)va, false);
		// A device's page is no page record of ours: the one at its
		// address belongs to somebody else.
		if (fictitious)
			continue;
		struct vm_page *m = PHYS_TO_VM_PAGE(pa);
		mtx_lock(&vm_page_queue_mtx);
		if (m != nullptr && !(m->flags & PG_FICTITIOUS) && m->wire_count != 0)
			vm_page_unwire(m, 1);
		mtx_unlock(&vm_page_queue_mtx);
	}
}

// The entries of [start, end), clipped to it: the first, or null when
// start is unmapped (with holes: the first entry after it).
static struct vm_map_entry *wire_range_first(struct vmspace *vm, uint64_t start, uint64_t end, bool holes,
    int *rvp)
{
	struct vm_map_entry *e = vm_map_lookup_entry(vm, (uvaddr_t)start);
	*rvp = KERN_SUCCESS;
	if (e == nullptr) {
		if (!holes) {
			*rvp = KERN_INVALID_ADDRESS;
			return nullptr;
		}
		e = entry_at_or_after(vm, start);
		if (map_end(vm, e) || e->start >= end)
			return nullptr;
	}
	if (entry_clip(vm, e, (uvaddr_t)start) != 0) {
		*rvp = KERN_RESOURCE_SHORTAGE;
		return nullptr;
	}
	if (e->start < start)
		e = e->next;
	return e;
}

// Whether a hole follows e inside [.., end).
static bool wire_gap_after(struct vmspace *vm, const struct vm_map_entry *e, uint64_t end)
{
	return e->end < end && (map_end(vm, e->next) || e->next->start != e->end);
}

static void vm_map_simplify_entry(struct vmspace *vm, struct vm_map_entry *e);

// After a wiring or unwiring: the pieces its clips made, from first up to
// end, merge again with neighbours that now match them.
static void simplify_range(struct vmspace *vm, struct vm_map_entry *first, uint64_t end)
{
	for (struct vm_map_entry *e = first; !map_end(vm, e) && e->start < end; e = e->next)
		vm_map_simplify_entry(vm, e);
}

int vm_map_wire(struct vmspace *vm, uvaddr_t start, uvaddr_t end, int flags)
{
	bool user = flags & VM_MAP_WIRE_USER, holes = flags & VM_MAP_WIRE_HOLES;
	uint64_t s, en;
	clamp_range(start, end, &s, &en);
	if (s >= en)
		return KERN_SUCCESS;
	int rv;
	struct vm_map_entry *first = wire_range_first(vm, s, en, holes, &rv);
	if (first == nullptr)
		return rv;
	map_changed(vm);
	struct vm_map_entry *e;
	for (e = first; !map_end(vm, e) && e->start < en; e = e->next) {
		// Where holes may be, an entry without access is one: it has
		// nothing to wire (mlockall beside a reservation).
		if (holes && !(e->protection & (VM_PROT_READ | VM_PROT_EXECUTE)))
			continue;
		if (entry_clip(vm, e, (uvaddr_t)en) != 0) {
			rv = KERN_RESOURCE_SHORTAGE;
			break;
		}
		if (e->wired_count == 0) {
			e->wired_count = 1;
			e->eflags |= MAP_ENTRY_IN_TRANSITION;
			rv = vm_fault_wire(vm, e->start, e->end, user);
			if (rv != KERN_SUCCESS) {
				e->wired_count = 0;
				e->eflags &= ~MAP_ENTRY_IN_TRANSITION;
				break;
			}
			// A user-wired read-only private mapping never becomes
			// writable: its pages stay the ones wired.
			if (user && !(e->protection & VM_PROT_WRITE))
				e->max_protection &= (uint8_t)~VM_PROT_WRITE;
		} else if (!user || !(e->eflags & MAP_ENTRY_USER_WIRED)) {
			e->wired_count++;
			e->eflags |= MAP_ENTRY_IN_TRANSITION;
		}
		if (!holes && wire_gap_after(vm, e, en)) {
			rv = KERN_INVALID_ADDRESS;
			break;
		}
	}
	// What this call took: kept (and marked user-wired), or given back.
	struct vm_map_entry *stop = rv == KERN_SUCCESS ? nullptr : e;
	for (e = first; !map_end(vm, e) && e->start < en; e = e->next) {
		if (e->eflags & MAP_ENTRY_IN_TRANSITION) {
			e->eflags &= ~MAP_ENTRY_IN_TRANSITION;
			if (rv == KERN_SUCCESS) {
				if (user)
					e->eflags |= MAP_ENTRY_USER_WIRED;
			} else if (--e->wired_count == 0) {
				vm_fault_unwire(vm, e->start, e->end, entry_fictitious(e));
			}
		}
		if (e == stop)
			break;
	}
	map_changed(vm);
	simplify_range(vm, first, en);
	return rv;
}

int vm_map_unwire(struct vmspace *vm, uvaddr_t start, uvaddr_t end, int flags)
{
	bool user = flags & VM_MAP_WIRE_USER, holes = flags & VM_MAP_WIRE_HOLES;
	uint64_t s, en;
	clamp_range(start, end, &s, &en);
	if (s >= en)
		return KERN_SUCCESS;
	int rv;
	struct vm_map_entry *first = wire_range_first(vm, s, en, holes, &rv);
	if (first == nullptr)
		return rv;
	map_changed(vm);
	// Every refusal before anything changes.
	for (struct vm_map_entry *e = first; rv == KERN_SUCCESS && !map_end(vm, e) && e->start < en; e = e->next) {
		if (!user && e->wired_count - ((e->eflags & MAP_ENTRY_USER_WIRED) ? 1 : 0) <= 0)
			rv = KERN_INVALID_ARGUMENT;
		else if (!holes && wire_gap_after(vm, e, en))
			rv = KERN_INVALID_ADDRESS;
	}
	for (struct vm_map_entry *e = first; rv == KERN_SUCCESS && !map_end(vm, e) && e->start < en; e = e->next) {
		if (entry_clip(vm, e, (uvaddr_t)en) != 0) {
			rv = KERN_RESOURCE_SHORTAGE;
			break;
		}
		if (user && !(e->eflags & MAP_ENTRY_USER_WIRED))
			continue;
		if (user)
			e->eflags &= ~MAP_ENTRY_USER_WIRED;
		if (--e->wired_count == 0)
			vm_fault_unwire(vm, e->start, e->end, entry_fictitious(e));
	}
	map_changed(vm);
	simplify_range(vm, first, en);
	return rv;
}

struct vmspace vmspace0;

// Reference counts change with interrupts masked around the compare and
// store: atomic on this one processor, read without locks.
static bool vmspace_refcnt_cas(struct vmspace *vm, int32_t old, int32_t nw)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	bool ok = vm->vm_refcnt == old;
	if (ok)
		vm->vm_refcnt = nw;
	restore_interrupts(s);
	return ok;
}

static void vmspace_ref(struct vmspace *vm)
{
	int32_t c;
	do
		c = vm->vm_refcnt;
	while (!vmspace_refcnt_cas(vm, c, c + 1));
}

void vm_map_zinit(struct vmspace *vm)
{
	map_init(vm);
	vm->vm_size = 0;
	vm->vm_refcnt = 0;
}

int vmspace_zinit(void *mem, int, int)
{
	auto *vm = (struct vmspace *)mem;
	vm_map_zinit(vm);
	return pmap_pinit(&vm->vm_pmap) ? 0 : ENOMEM;
}

void vmspace_zfini(void *mem, int)
{
	auto *vm = (struct vmspace *)mem;
	pmap_release(&vm->vm_pmap);
}

void _vm_map_init(struct vmspace *vm)
{
	map_init(vm);
	vm->vm_size = 0;
	vm->vm_wwatch = nullptr;
	vm->vm_wire_future = false;
}

static void vmspace_zone_create(void)
{
	if (vmspace_zone == nullptr) {
		vmspace_zone = uma_zcreate("VMSPACE", sizeof(struct vmspace), pmap_vmspace_zctor, nullptr, vmspace_zinit,
		    vmspace_zfini, UMA_ALIGN_PTR, UMAZ_VM | UMAZ_NOFREE);
		pmap_zone_pages(vmspace_zone);
	}
	if (mapentzone == nullptr) {
		mapentzone = uma_zcreate("MAP ENTRY", sizeof(struct vm_map_entry), nullptr, nullptr, nullptr, nullptr,
		    UMA_ALIGN_PTR, UMAZ_VM | UMAZ_NOFREE);
		obj_zone = uma_zcreate("VM OBJECT", sizeof(struct vm_object), nullptr, nullptr, vm_object_zinit, nullptr,
		    UMA_ALIGN_PTR, UMAZ_VM | UMAZ_NOFREE);
		pmap_zone_pages(mapentzone);
		pmap_zone_pages(obj_zone);
	}
}

void vm_init2(void)
{
	vm_map_entry_zone_init2();
	vmspace_zone_create();
	// Process 0's space: the kernel's tables, nothing of its own mapped.
	pmap_pinit0(&vmspace0.vm_pmap);
	vmspace0.vm_pmap.pm_resident_count = 1;
	vmspace0.vm_pmap.pm_wired_count = 0;
	map_init(&vmspace0);
	vmspace0.vm_refcnt = 1;
	pmap_init2();
}

struct vmspace *vmspace_alloc(int flags)
{
	flags &= M_NOWAIT | M_WAITOK;
	if (user_shared_page == nullptr) {
		user_shared_page = (uint32_t *)kmem_malloc(kernel_map, PAGE_SIZE, flags | M_ZERO);
		if (user_shared_page == nullptr)
			return nullptr;
		// The running thread's words from now on live here.
		user_shared_page[0] = curthread->td_md.md_tp;
		user_shared_page[1] = 0;             // no restartable sequence
		user_shared_page[2] = 0xffffffff;
		pmap_kenter_user(ARM_TP_ADDRESS, vtophys_direct((vm_offset_t)user_shared_page));
	}
	// Kernels and tests that start without process 0's set-up.
	vmspace_zone_create();
	// Not zeroed: the record keeps the physical map its init set up.
	struct vmspace *vm = (struct vmspace *)uma_zalloc(vmspace_zone, flags);
	if (vm == nullptr)
		return nullptr;
	_vm_map_init(vm);
	vm->vm_shm = nullptr;
	vm->vm_swrss = 0;
	vm->vm_tsize = vm->vm_dsize = vm->vm_ssize = 0;
	vm->vm_taddr = vm->vm_daddr = vm->vm_maxsaddr = 0;
	vm->vm_refcnt = 1;
	return vm;
}

// Every entry, user page and table goes back; the shared page stays.
static void vmspace_release_all(struct vmspace *vm)
{
	while (!map_end(vm, map_first(vm)))
		entry_delete(vm, map_first(vm));
	// Mappings outside every entry (the kernel's own) go too; their pages
	// are not the space's.
	struct pmap *pm = &vm->vm_pmap;
	while (pm->pm_pvlist_first != nullptr) {
		uvaddr_t va = pm->pm_pvlist_first->pv_va;
		pmap_remove(pm, va, va + PAGE_SIZE);
	}
}

// The last reference is gone: System V attachments, then the entries; the
// record goes back to the zone with its physical map kept.
static void vmspace_dofree(struct vmspace *vm)
{
	if (vm->vm_shm != nullptr)
		shmexit(vm);
	vmspace_release_all(vm);
	uma_zfree(vmspace_zone, vm);
}

void vmspace_free(struct vmspace *vm)
{
	if (vm == nullptr)
		return;
	if (vm->vm_refcnt == 0)
		panic("vmspace_free: attempt to free already freed vmspace");
	int32_t c;
	do
		c = vm->vm_refcnt;
	while (!vmspace_refcnt_cas(vm, c, c - 1));
	if (c == 1) {
		KASSERT(vm != &vmspace0, ("vmspace_free: vmspace0"));
		vmspace_dofree(vm);
	}
}

// The process's space becomes vm, and its threads' tables follow.
static void vmspace_switch(struct proc *p, struct vmspace *vm)
{
	p->p_vmspace = vm;
	struct thread *td;
	TAILQ_FOREACH(td, &p->p_threads, td_plist)
		pmap_activate(td);
}

void vmspace_exit(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct vmspace *vm = p->p_vmspace;
	// Kernel processes have none of their own.
	if (vm == nullptr || vm == &vmspace0)
		return;
	vmspace_ref(&vmspace0);
	int32_t c;
	do {
		c = vm->vm_refcnt;
		// Someone else may drop the last reference: off the space first.
		if (c > 1 && p->p_vmspace != &vmspace0)
			vmspace_switch(p, &vmspace0);
	} while (!vmspace_refcnt_cas(vm, c, c - 1));
	if (c == 1) {
		if (p->p_vmspace != vm)
			vmspace_switch(p, vm);
		pmap_remove_pages(&vm->vm_pmap);
		vmspace_switch(p, &vmspace0);
		vmspace_dofree(vm);
	}
}

void vmspace_exitfree(struct proc *p)
{
	struct vmspace *vm = p->p_vmspace;
	p->p_vmspace = nullptr;
	vmspace_free(vm);
}

void vm_waitproc(struct proc *p) { vmspace_exitfree(p); }

struct vmspace *vmspace_acquire_ref(struct proc *p)
{
	struct vmspace *vm = p->p_vmspace;
	// An exited process parks on vmspace0: nothing of its own to lend.
	if (vm == nullptr || vm == &vmspace0)
		return nullptr;
	int32_t c;
	do {
		c = vm->vm_refcnt;
		if (c <= 0)
			return nullptr;
	} while (!vmspace_refcnt_cas(vm, c, c + 1));
	if (vm != p->p_vmspace) {
		vmspace_free(vm);
		return nullptr;
	}
	return vm;
}

// A child's copy of a wired entry: a new object holding a copy of each
// page (all resident and mapped in the parent), entered in the child's
// tables. KERN_RESOURCE_SHORTAGE when memory runs out.
static int vm_fault_copy_entry(struct vmspace *dst, struct vmspace *src, struct vm_map_entry *de,
    const struct vm_map_entry *se)
{
	uint64_t npages = (se->end - se->start) >> PAGE_SHIFT;
	de->object = vm_object_allocate(npages);
	de->offset = 0;
	if (de->object == nullptr)
		return KERN_RESOURCE_SHORTAGE;
	for (uint64_t i = 0; i < npages; i++) {
		uvaddr_t va = (uvaddr_t)(se->start + (i << PAGE_SHIFT));
		vm_paddr_t pa = pmap_extract(&src->vm_pmap, va);
		struct vm_page *sm = pa != 0 ? PHYS_TO_VM_PAGE(pa) : nullptr;
		// Unmapped after all (advice took it): what it held is gone,
		// a zero page stands for it.
		struct vm_page *copy = object_page_alloc(de->object, i, sm == nullptr);
		if (copy == nullptr)
			return KERN_RESOURCE_SHORTAGE;
		if (sm != nullptr)
			pmap_copy_page(sm, copy);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_dirty(copy);
		mtx_unlock(&vm_page_queue_mtx);
		pmap_enter(&dst->vm_pmap, va, copy, de->protection & VM_PROT_RW, false);
	}
	return KERN_SUCCESS;
}

// A child's entry counts in its map's size and in the segment of the
// parent's that it starts in: a stack piece in the stack, else the data
// or the text up to that segment's end.
static void vmspace_map_entry_forked(const struct vmspace *src, struct vmspace *vm, const struct vm_map_entry *e)
{
	uint64_t size = e->end - e->start;
	vm->vm_size += size;
	if (e->eflags & (MAP_ENTRY_GROWS_DOWN | MAP_ENTRY_GROWS_UP)) {
		vm->vm_ssize += (u_int)(size >> PAGE_SHIFT);
		return;
	}
	uint64_t dend = (uint64_t)src->vm_daddr + ((uint64_t)src->vm_dsize << PAGE_SHIFT);
	uint64_t tend = (uint64_t)src->vm_taddr + ((uint64_t)src->vm_tsize << PAGE_SHIFT);
	if (e->start >= src->vm_daddr && e->start < dend)
		vm->vm_dsize += (u_int)(((e->end < dend ? e->end : dend) - e->start) >> PAGE_SHIFT);
	else if (e->start >= src->vm_taddr && e->start < tend)
		vm->vm_tsize += (u_int)(((e->end < tend ? e->end : tend) - e->start) >> PAGE_SHIFT);
}

// The child's entries, by each entry's inheritance: none leaves it out;
// share gives both the same object; copy makes both copy-on-write over
// the object they now share (written pages lose write in the parent, and
// the first write on either side gives that side an object of its own).
// No page is copied here.
struct vmspace *vmspace_fork(struct vmspace *src, int flags)
{
	struct vmspace *vm = vmspace_alloc(flags);
	if (vm == nullptr)
		return nullptr;
	vm->vm_taddr = src->vm_taddr;
	vm->vm_daddr = src->vm_daddr;
	vm->vm_maxsaddr = src->vm_maxsaddr;
	// The parent's entries become copy-on-write.
	map_changed(src);
	for (struct vm_map_entry *se = map_first(src); !map_end(src, se); se = se->next) {
		if (se->eflags & MAP_ENTRY_IS_SUB_MAP)
			panic("vm_map_fork: encountered a submap");
		if (se->inheritance == VM_INHERIT_NONE)
			continue;
		struct vm_map_entry *e = entry_alloc();
		if (e == nullptr)
			goto fail;
		if (se->inheritance == VM_INHERIT_SHARE) {
			if (se->object == nullptr)
				(void)entry_object_alloc(se);
			if (se->object == nullptr || ((se->eflags & MAP_ENTRY_NEEDS_COPY) && vm_object_shadow(se) != KERN_SUCCESS)) {
				uma_zfree(mapentzone, e);
				goto fail;
			}
			se->eflags &= ~MAP_ENTRY_NEEDS_COPY;
		} else if (se->object != nullptr && se->wired_count != 0) {
			// A wired entry keeps its pages: the child gets copies now.
			*e = *se;
			e->wired_count = 0;
			e->eflags &= ~(MAP_ENTRY_USER_WIRED | MAP_ENTRY_COW | MAP_ENTRY_NEEDS_COPY);
			if (vm_fault_copy_entry(vm, src, e, se) != KERN_SUCCESS) {
				if (e->object != nullptr)
					vm_object_deallocate(e->object);
				uma_zfree(mapentzone, e);
				goto fail;
			}
			entry_link(vm, vm->vm_header.prev, e);
			vmspace_map_entry_forked(src, vm, e);
			continue;
		} else if (se->object != nullptr) {
			// Short chains, and an object of its own for each piece of
			// one mapping, so that what a side leaves behind folds back.
			if (se->object->handle == nullptr && object_is_anon(se->object)) {
				vm_object_collapse(se->object);
				if (se->object->flags & OBJ_ONEMAPPING)
					vm_object_split(se);
			}
			if (!(se->eflags & MAP_ENTRY_NEEDS_COPY))
				pmap_protect(&src->vm_pmap, se->start, se->end, se->protection & VM_PROT_READ);
			se->eflags |= MAP_ENTRY_COW | MAP_ENTRY_NEEDS_COPY;
		}
		*e = *se;
		// Wirings are the parent's own.
		e->wired_count = 0;
		e->eflags &= ~MAP_ENTRY_USER_WIRED;
		if (e->object != nullptr) {
			vm_object_reference(e->object);
			e->object->flags &= ~OBJ_ONEMAPPING;
		}
		entry_link(vm, vm->vm_header.prev, e);
		vmspace_map_entry_forked(src, vm, e);
	}
	return vm;
fail:
	vmspace_free(vm);
	return nullptr;
}

struct vmspace *vmspace_of(struct proc *p) { return p->p_vmspace; }

u_int vmspace_resident_count(const struct vmspace *vm)
{
	// The tables' own count starts at one.
	return vm->vm_pmap.pm_resident_count - 1;
}

u_int vmspace_wired_count(const struct vmspace *vm) { return vm->vm_pmap.pm_wired_count; }

int vmspace_unshare(struct proc *p)
{
	struct vmspace *old = p->p_vmspace;
	if (old == nullptr || old->vm_refcnt == 1)
		return 0;
	struct vmspace *vm = vmspace_fork(old, M_WAITOK);
	if (vm == nullptr)
		return ENOMEM;
	vmspace_switch(p, vm);
	vmspace_free(old);
	return 0;
}

typedef void (*vm_proc_event_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_exec, vm_proc_event_fn);

int vmspace_exec(struct proc *p, int flags)
{
	struct vmspace *vm = vmspace_alloc(flags);
	if (vm == nullptr)
		return ENOMEM;
	// What lives in the old space goes with it (the acknowledgement area).
	EVENTHANDLER_INVOKE(process_exec, p);
	struct vmspace *old = p->p_vmspace;
	if (old != nullptr)
		vm->vm_swrss = old->vm_swrss;
	vmspace_switch(p, vm);
	vmspace_free(old);
	return 0;
}

// Page-rounded [*startp, *endp) within user space, or EINVAL.
static int user_range(uvaddr_t addr, size_t len, uint64_t *startp, uint64_t *endp)
{
	if (len == 0)
		return EINVAL;
	uint64_t start = addr & ~(uint64_t)PAGE_MASK;
	uint64_t end = ((uint64_t)addr + len + PAGE_MASK) & ~(uint64_t)PAGE_MASK;
	if (start < VM_MIN_ADDRESS || end > VM_MAXUSER_ADDRESS)
		return EINVAL;
	*startp = start;
	*endp = end;
	return 0;
}

// Whether no entry meets [start, end).
static bool range_free(struct vmspace *vm, uint64_t start, uint64_t end)
{
	struct vm_map_entry *e = entry_at_or_after(vm, start);
	return map_end(vm, e) || e->start >= end;
}

static inline uint64_t entry_pages(const struct vm_map_entry *e) { return (e->end - e->start) >> PAGE_SHIFT; }

// Two neighbours that one entry can stand for.
static bool entries_join(const struct vm_map_entry *a, const struct vm_map_entry *b)
{
	// A stack's pieces keep their own room.
	if ((a->eflags | b->eflags) & (MAP_ENTRY_GROWS_DOWN | MAP_ENTRY_GROWS_UP))
		return false;
	return a->end == b->start && a->object == b->object &&
	    (a->object == nullptr || a->offset + entry_pages(a) == b->offset) && a->eflags == b->eflags &&
	    a->protection == b->protection && a->max_protection == b->max_protection &&
	    a->inheritance == b->inheritance && a->wired_count == b->wired_count;
}

static void entry_unlink_free(struct vmspace *vm, struct vm_map_entry *e)
{
	vm_map_entry_unlink(vm, e);
	uma_zfree(mapentzone, e);
}

// Merges e with compatible neighbours.
static void vm_map_simplify_entry(struct vmspace *vm, struct vm_map_entry *e)
{
	if (e->eflags & MAP_ENTRY_IN_TRANSITION)
		return;
	struct vm_map_entry *p = e->prev;
	if (!map_end(vm, p) && entries_join(p, e)) {
		uvaddr_t start = p->start;
		e->offset = p->offset;
		if (p->object != nullptr)
			vm_object_drop_extra(p->object);
		entry_unlink_free(vm, p);
		e->start = start;
		if (!map_end(vm, e->prev))
			vm_map_entry_resize_free(vm, e->prev);
	}
	struct vm_map_entry *n = e->next;
	if (!map_end(vm, n) && entries_join(e, n)) {
		uvaddr_t end = n->end;
		if (n->object != nullptr)
			vm_object_drop_extra(n->object);
		entry_unlink_free(vm, n);
		e->end = end;
		vm_map_entry_resize_free(vm, e);
	}
}

bool vm_object_coalesce(struct vm_object *obj, uint64_t next, uint64_t npages)
{
	if (obj == nullptr)
		return true;
	if (!object_is_anon(obj) || obj->handle != nullptr)
		return false;
	vm_object_collapse(obj);
	if (obj->backing_object != nullptr)
		return false;
	if (obj->ref_count > 1) {
		// Others map parts of it: only room nobody can see may be added.
		if (obj->size != next)
			return false;
	} else {
		// Nobody else sees it: stale pages past next go.
		vm_object_page_remove(obj, next, next + npages);
	}
	if (obj->size < next + npages)
		obj->size = next + npages;
	return true;
}

// A new entry of anonymous memory over the free range [start, end), or the
// entry before it grown over the range.
static int map_range(struct vmspace *vm, uint64_t start, uint64_t end, int prot, int max, uint32_t eflags)
{
	struct vm_map_entry *after = entry_at_or_after(vm, start)->prev;
	if (!map_end(vm, after) && after->end == start && after->eflags == eflags &&
	    !(eflags & (MAP_ENTRY_GROWS_DOWN | MAP_ENTRY_GROWS_UP)) &&
	    after->protection == prot && after->max_protection == max && after->inheritance == VM_INHERIT_COPY &&
	    vm_object_coalesce(after->object, after->offset + entry_pages(after), (end - start) >> PAGE_SHIFT)) {
		after->end = (uvaddr_t)end;
		vm_map_entry_resize_free(vm, after);
		vm->vm_size += end - start;
		vm_map_simplify_entry(vm, after);
		return 0;
	}
	struct vm_map_entry *e = entry_alloc();
	if (e == nullptr)
		return ENOMEM;
	e->start = (uvaddr_t)start;
	e->end = (uvaddr_t)end;
	e->protection = (uint8_t)prot;
	e->max_protection = (uint8_t)max;
	e->inheritance = VM_INHERIT_COPY;
	e->eflags = eflags;
	entry_link(vm, after, e);
	vm->vm_size += end - start;
	return 0;
}

static bool anon_prot_ok(int prot) { return (prot & VM_PROT_READ) != 0 && (prot & ~VM_PROT_RW) == 0; }

int vm_map_anon(struct vmspace *vm, uvaddr_t addr, size_t len, int prot)
{
	uint64_t start, end;
	if (!anon_prot_ok(prot))
		return EINVAL;
	int error = user_range(addr, len, &start, &end);
	if (error != 0)
		return error;
	if (!range_free(vm, start, end))
		return EEXIST;
	return map_range(vm, start, end, prot, VM_PROT_ALL, 0);
}

int vm_map_findspace(struct vmspace *vm, uint64_t start, uint64_t size, uint64_t *addrp)
{
	if (start < VM_MIN_ADDRESS)
		start = VM_MIN_ADDRESS;
	if (start + size > VM_MAXUSER_ADDRESS || start + size < start)
		return KERN_INVALID_ADDRESS;
	struct vm_map_tree t = map_tree(vm);
	return vm_map_tree_findspace(&t, start, size, addrp) == 0 ? KERN_SUCCESS : KERN_NO_SPACE;
}

int vm_map_anon_find(struct vmspace *vm, uvaddr_t hint, size_t len, int prot, uvaddr_t *addrp)
{
	if (!anon_prot_ok(prot) || len == 0 || len > VM_MAXUSER_ADDRESS)
		return EINVAL;
	uint64_t size = round_page((uint64_t)len), start;
	if (vm_map_findspace(vm, trunc_page((uint64_t)hint), size, &start) != KERN_SUCCESS)
		return ENOMEM;
	int error = map_range(vm, start, start + size, prot, VM_PROT_ALL, 0);
	if (error == 0)
		*addrp = (uvaddr_t)start;
	return error;
}

int vm_map_find(struct vmspace *vm, uvaddr_t *addrp, uint64_t len, bool find, int prot, int max_prot,
    uint32_t eflags)
{
	uint64_t start = *addrp, size = round_page(len);
	if (find) {
		if (vm_map_findspace(vm, trunc_page(start), size, &start) != KERN_SUCCESS)
			return KERN_NO_SPACE;
	} else {
		if (start < VM_MIN_ADDRESS || start + size > VM_MAXUSER_ADDRESS || size == 0)
			return KERN_INVALID_ADDRESS;
		if (!range_free(vm, start, start + size))
			return KERN_NO_SPACE;
	}
	if (map_range(vm, start, start + size, prot, max_prot, eflags) != 0)
		return KERN_RESOURCE_SHORTAGE;
	*addrp = (uvaddr_t)start;
	return KERN_SUCCESS;
}

int vm_map_delete(struct vmspace *vm, uvaddr_t start, uvaddr_t end)
{
	uint64_t s = start < VM_MIN_ADDRESS ? VM_MIN_ADDRESS : start;
	uint64_t e = end > VM_MAXUSER_ADDRESS || end == 0 ? VM_MAXUSER_ADDRESS : end;
	if (s >= e)
		return KERN_SUCCESS;
	struct vm_map_entry *c;
	if (clip_range(vm, s, e, &c) != 0)
		return KERN_RESOURCE_SHORTAGE;
	while (!map_end(vm, c) && c->start < e) {
		struct vm_map_entry *next = c->next;
		entry_delete(vm, c);
		c = next;
	}
	return KERN_SUCCESS;
}

int vm_map_unmap(struct vmspace *vm, uvaddr_t addr, size_t len)
{
	uint64_t start, end;
	int error = user_range(addr, len, &start, &end);
	if (error != 0)
		return error;
	return vm_map_delete(vm, (uvaddr_t)start, (uvaddr_t)end) == KERN_SUCCESS ? 0 : ENOMEM;
}

// The range clamped to user space; empty when it ends before it starts.
static void clamp_range(uvaddr_t start, uvaddr_t end, uint64_t *sp, uint64_t *ep)
{
	uint64_t s = start < VM_MIN_ADDRESS ? VM_MIN_ADDRESS : start;
	uint64_t e = end > VM_MAXUSER_ADDRESS ? VM_MAXUSER_ADDRESS : end;
	*sp = s;
	*ep = e < s ? s : e;
}

bool vm_map_check_protection(struct vmspace *vm, uvaddr_t start, uvaddr_t end, int prot)
{
	struct vm_map_entry *e = vm_map_lookup_entry(vm, start);
	if (e == nullptr)
		return false;
	uint64_t covered = start;
	for (; !map_end(vm, e) && covered < end; e = e->next) {
		if (e->start > covered || (prot & ~e->protection) != 0)
			return false;
		covered = e->end;
	}
	return covered >= end;
}

int vm_map_protect(struct vmspace *vm, uvaddr_t start, uvaddr_t end, int prot, bool set_max)
{
	uint64_t s, en;
	clamp_range(start, end, &s, &en);
	if (s == en)
		return KERN_SUCCESS;
	// A bit beyond any maximum changes nothing, not even earlier entries.
	for (struct vm_map_entry *e = entry_at_or_after(vm, s); !map_end(vm, e) && e->start < en; e = e->next)
		if ((prot & ~e->max_protection) != 0)
			return KERN_PROTECTION_FAILURE;
	struct vm_map_entry *e;
	if (clip_range(vm, s, en, &e) != 0)
		return KERN_RESOURCE_SHORTAGE;
	map_changed(vm);
	while (!map_end(vm, e) && e->start < en) {
		uint8_t old = e->protection;
		if (set_max) {
			e->max_protection = (uint8_t)prot;
			e->protection = (uint8_t)(prot & old);
		} else {
			e->protection = (uint8_t)prot;
		}
		// Lowered pages lose access now; raised ones gain it at their next
		// fault (a copy-on-write page still copies first).
		if (e->protection != old) {
			int p = e->protection;
			if (e->eflags & MAP_ENTRY_COW)
				p &= ~VM_PROT_WRITE;
			pmap_protect(&vm->vm_pmap, e->start, e->end, p);
		}
		// Merging keeps e and may free its neighbours.
		vm_map_simplify_entry(vm, e);
		e = e->next;
	}
	return KERN_SUCCESS;
}

// Clips the entries at the range's ends and changes those inside: entry
// flags clear then set, the inheritance unless 0xff; merged afterwards.
static int entries_set(struct vmspace *vm, uvaddr_t start, uvaddr_t end, uint32_t clear, uint32_t set,
    uint8_t inheritance)
{
	uint64_t s, en;
	clamp_range(start, end, &s, &en);
	if (s == en)
		return KERN_SUCCESS;
	struct vm_map_entry *e;
	if (clip_range(vm, s, en, &e) != 0)
		return KERN_RESOURCE_SHORTAGE;
	map_changed(vm);
	while (!map_end(vm, e) && e->start < en) {
		if (inheritance != 0xff)
			e->inheritance = inheritance;
		else
			e->eflags = (e->eflags & ~clear) | set;
		// Merging keeps e and may free its neighbours.
		vm_map_simplify_entry(vm, e);
		e = e->next;
	}
	return KERN_SUCCESS;
}

int vm_map_inherit(struct vmspace *vm, uvaddr_t start, uvaddr_t end, int inheritance)
{
	if (inheritance < 0 || inheritance > VM_INHERIT_NONE)
		return KERN_INVALID_ARGUMENT;
	return entries_set(vm, start, end, ~0u, 0, (uint8_t)inheritance);
}

int vm_map_set_cow(struct vmspace *vm, uvaddr_t start, uvaddr_t end)
{
	return entries_set(vm, start, end, 0, MAP_ENTRY_COW | MAP_ENTRY_NEEDS_COPY, 0xff);
}

int vm_map_madvise(struct vmspace *vm, uvaddr_t start, uvaddr_t end, int advice)
{
	static const struct {
		uint32_t clear, set;
	} flags[10] = {
		{MAP_ENTRY_BEHAV_SEQUENTIAL | MAP_ENTRY_BEHAV_RANDOM, 0},   // 0 normal
		{MAP_ENTRY_BEHAV_SEQUENTIAL, MAP_ENTRY_BEHAV_RANDOM},        // 1 random
		{MAP_ENTRY_BEHAV_RANDOM, MAP_ENTRY_BEHAV_SEQUENTIAL},        // 2 sequential
		{0, 0}, {0, 0}, {0, 0},                                      // 3-5 act on objects
		{0, MAP_ENTRY_NOSYNC},                                       // 6 no sync
		{MAP_ENTRY_NOSYNC, 0},                                       // 7 sync again
		{MAP_ENTRY_ALWAYS_DUMP, MAP_ENTRY_NOCOREDUMP},               // 8 no core
		{MAP_ENTRY_NOCOREDUMP, MAP_ENTRY_ALWAYS_DUMP},               // 9 core
	};
	if (advice < 0 || advice > 9)
		return KERN_INVALID_ARGUMENT;
	// Will-need, don't-need and free act on the pages; will-need also maps
	// what is resident.
	if (advice >= MADV_WILLNEED && advice <= MADV_FREE) {
		uint64_t s, en;
		clamp_range(start, end, &s, &en);
		struct vm_map_entry *e = entry_at_or_after(vm, s);
		for (; !map_end(vm, e) && e->start < en; e = e->next) {
			if (e->object == nullptr || (e->eflags & MAP_ENTRY_IS_SUB_MAP))
				continue;
			uint64_t from = s > e->start ? s : e->start, to = en < e->end ? en : e->end;
			uint64_t pindex = e->offset + ((from - e->start) >> PAGE_SHIFT);
			uint64_t count = (to - from) >> PAGE_SHIFT;
			if (count == 0)
				continue;
			vm_object_madvise(e->object, pindex, count, advice);
			if (advice == MADV_WILLNEED)
				vm_map_pmap_enter(vm, (uvaddr_t)from, e->protection, e->object, pindex, to - from,
				    MAP_PREFAULT_MADVISE);
		}
		return KERN_SUCCESS;
	}
	return entries_set(vm, start, end, flags[advice].clear, flags[advice].set, 0xff);
}

int vm_map_mincore_page(struct vmspace *vm, const struct vm_map_entry *e, uvaddr_t va)
{
	if (e->object == nullptr)
		return 0;
	int mi = pmap_mincore(&vm->vm_pmap, va);
	if (mi != 0)
		return mi;
	struct vm_page *m = vm_page_lookup(e->object, e->offset + ((va - e->start) >> PAGE_SHIFT));
	if (m == nullptr || m->valid == 0)
		return 0;
	mi = MINCORE_INCORE;
	mtx_lock(&vm_page_queue_mtx);
	if (m->dirty != 0 || pmap_is_modified(m))
		mi |= MINCORE_MODIFIED_OTHER;
	if ((m->flags & PG_REFERENCED) || pmap_ts_referenced(m)) {
		m->flags |= PG_REFERENCED;
		mi |= MINCORE_REFERENCED_OTHER;
	}
	mtx_unlock(&vm_page_queue_mtx);
	return mi;
}

int vm_map_stack(struct vmspace *vm, uvaddr_t bottom, uint64_t max_ssize, int prot, int max, uint32_t cow)
{
	if (bottom < VM_MIN_ADDRESS || (uint64_t)bottom + max_ssize > VM_MAXUSER_ADDRESS || max_ssize == 0)
		return KERN_NO_SPACE;
	uint64_t init = max_ssize < sgrowsiz ? max_ssize : round_page((uint64_t)sgrowsiz);
	struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
	int64_t vmemlim = RLIM_INFINITY;
	if (p != nullptr && p->p_limit != nullptr) {
		PROC_LOCK(p);
		vmemlim = lim_cur(p, RLIMIT_VMEM);
		PROC_UNLOCK(p);
	}
	if (vm_map_lookup_entry(vm, bottom) != nullptr || (int64_t)(vm->vm_size + init) > vmemlim ||
	    !range_free(vm, bottom, (uint64_t)bottom + max_ssize))
		return KERN_NO_SPACE;
	// Only downward stacks are made: the first piece is the top.
	uint64_t top = (uint64_t)bottom + max_ssize;
	if (map_range(vm, top - init, top, prot, max, cow & MAP_ENTRY_GROWS_DOWN) != 0)
		return KERN_RESOURCE_SHORTAGE;
	struct vm_map_entry *e = vm_map_lookup_entry(vm, (uvaddr_t)(top - init));
	KASSERT(e != nullptr && e->start == top - init && e->end == top, ("Bad entry start/end for new stack entry"));
	e->avail_ssize = (uint32_t)(max_ssize - init);
	return KERN_SUCCESS;
}

int vm_map_growstack(struct proc *p, uvaddr_t addr)
{
	struct vmspace *vm = p->p_vmspace;
	PROC_LOCK(p);
	int64_t stacklim = lim_cur(p, RLIMIT_STACK), vmemlim = lim_cur(p, RLIMIT_VMEM);
	PROC_UNLOCK(p);
	if (vm_map_lookup_entry(vm, addr) != nullptr)
		return KERN_SUCCESS;
	struct vm_map_entry *stack = entry_at_or_after(vm, addr);
	if (map_end(vm, stack) || !(stack->eflags & MAP_ENTRY_GROWS_DOWN))
		return KERN_SUCCESS;   // nothing to grow
	struct vm_map_entry *prev = stack->prev;
	// It grows down to the entry before it, never into it.
	uint64_t limit_end = map_end(vm, prev) ? (uint64_t)stack->start - stack->avail_ssize : prev->end;
	uint64_t grow = round_page((uint64_t)stack->start - addr);
	uint64_t room = stack->start - limit_end;
	if (grow > stack->avail_ssize)
		return KERN_NO_SPACE;
	if (grow > room) {
		stack->avail_ssize = (uint32_t)room;
		return KERN_NO_SPACE;
	}
	bool procstack = addr >= vm->vm_maxsaddr && addr < USRSTACK;
	uint64_t used = (uint64_t)vm->vm_ssize * PAGE_SIZE;
	if (procstack && (int64_t)(used + grow) > stacklim)
		return KERN_NO_SPACE;
	// In steps of sgrowsiz, within the room and the limit.
	grow = roundup(grow, (uint64_t)sgrowsiz);
	if (grow > stack->avail_ssize)
		grow = stack->avail_ssize;
	if (procstack && (int64_t)(used + grow) > stacklim)
		grow = (uint64_t)stacklim - used;
	if ((int64_t)(vm->vm_size + grow) > vmemlim)
		return KERN_NO_SPACE;
	uint64_t new_start = (uint64_t)stack->start - grow;
	uint32_t avail = stack->avail_ssize;
	if (new_start < limit_end) {
		new_start = limit_end;
		avail = (uint32_t)room;
	}
	uvaddr_t start = stack->start;
	if (map_range(vm, new_start, start, VM_PROT_ALL, VM_PROT_ALL, MAP_ENTRY_GROWS_DOWN) != 0)
		return KERN_RESOURCE_SHORTAGE;
	struct vm_map_entry *piece = vm_map_lookup_entry(vm, (uvaddr_t)new_start);
	piece->avail_ssize = avail - (uint32_t)(start - new_start);
	stack->eflags &= ~MAP_ENTRY_GROWS_DOWN;
	stack->avail_ssize = 0;
	map_changed(vm);
	if (procstack)
		vm->vm_ssize += (u_int)((start - new_start) >> PAGE_SHIFT);
	// After mlockall's future flag a new piece comes wired; the growth
	// stands whatever the wiring gives.
	if (vm->vm_wire_future)
		(void)vm_map_wire(vm, (uvaddr_t)new_start, start, (p->p_flag & P_SYSTEM) ? 0 : VM_MAP_WIRE_USER);
	return KERN_SUCCESS;
}

void vm_wwatch_note(struct vm_wwatch *w, uvaddr_t va, size_t len)
{
	uint64_t start = va, end = (uint64_t)va + len;
	uint64_t wend = (uint64_t)w->ww_base + (uint64_t)w->ww_npages * PAGE_SIZE;
	if (start < w->ww_base)
		start = w->ww_base;
	if (end > wend)
		end = wend;
	while (start < end) {
		uint64_t pend = (start & ~(uint64_t)PAGE_MASK) + PAGE_SIZE;
		uint32_t lo = (uint32_t)(start & PAGE_MASK);
		uint32_t hi = (uint32_t)((pend < end ? pend : end) - (start & ~(uint64_t)PAGE_MASK));
		struct vm_wspan &sp = w->ww_span[(start - w->ww_base) >> PAGE_SHIFT];
		if (sp.lo == sp.hi) {
			sp.lo = (uint16_t)lo;
			sp.hi = (uint16_t)hi;
		} else {
			if (lo < sp.lo)
				sp.lo = (uint16_t)lo;
			if (hi > sp.hi)
				sp.hi = (uint16_t)hi;
		}
		start = pend;
	}
}

void *pmap_user_translate_quick(const struct vmspace *vm, uvaddr_t va, int rw)
{
	if (vm == nullptr)
		return nullptr;
	return pmap_user_access(const_cast<struct pmap *>(&vm->vm_pmap), va, rw);
}

void *pmap_user_translate(const struct vmspace *vm, uvaddr_t va, int rw)
{
	void *p = pmap_user_translate_quick(vm, va, rw);
	if (p != nullptr || vm == nullptr)
		return p;
	// The fault takes the page-queue lock, which a thread inside a spin
	// lock may not wait for: for it the access faults.
	if (curthread != nullptr && curthread->td_md.md_spinlock_count != 0)
		return nullptr;
	if (vm_fault(const_cast<struct vmspace *>(vm), va, rw, 0) != KERN_SUCCESS)
		return nullptr;
	return pmap_user_translate_quick(vm, va, rw);
}

// The current process's space: whether user mode may make the access over
// the whole range, faulting its pages in; wiring only checks, as user pages
// stay resident.
// Each page of the range faulted in as the program would touch it.
static bool user_accessible(uvaddr_t addr, size_t len, int rw)
{
	struct thread *td = curthread;
	const struct vmspace *vm = td->td_proc != nullptr ? td->td_proc->p_vmspace : nullptr;
	uint64_t end = (uint64_t)addr + len;
	if (end > 0x100000000ull)
		return false;
	for (uint64_t va = addr; va < end; va = trunc_page(va) + PAGE_SIZE)
		if (pmap_user_translate(vm, (uvaddr_t)va, rw) == nullptr)
			return false;
	return true;
}

extern int vm_page_max_wired;

int vslock(uvaddr_t addr, size_t len)
{
	// A range that wraps is no range, not a fault.
	uint64_t end = round_page((uint64_t)addr + len);
	if (end > 0xffffffffull && len != 0)
		return EINVAL;
	uint64_t pages = (end - trunc_page((uint64_t)addr)) >> PAGE_SHIFT;
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	if (p != nullptr && p->p_limit != nullptr && p->p_vmspace != nullptr) {
		PROC_LOCK(p);
		int64_t lim = lim_cur(p, RLIMIT_MEMLOCK);
		uint64_t wired = p->p_vmspace->vm_pmap.pm_wired_count;
		PROC_UNLOCK(p);
		if (lim != RLIM_INFINITY && (int64_t)((pages + wired) * PAGE_SIZE) > lim)
			return ENOMEM;
	}
	if (pages > (uint64_t)vm_page_max_wired)
		return ENOMEM;
	// Touched first: a stack grows over the buffer before it is wired.
	if (!user_accessible(addr, len, VM_PROT_READ))
		return EFAULT;
	if (len == 0 || p == nullptr || p->p_vmspace == nullptr)
		return 0;
	int rv = vm_map_wire(p->p_vmspace, (uvaddr_t)trunc_page((uint64_t)addr), (uvaddr_t)end, 0);
	return rv == KERN_SUCCESS ? 0 : EFAULT;
}

void vsunlock(uvaddr_t addr, size_t len)
{
	struct proc *p = curthread->td_proc;
	if (len == 0 || p == nullptr || p->p_vmspace == nullptr)
		return;
	uint64_t end = round_page((uint64_t)addr + len);
	(void)vm_map_unwire(p->p_vmspace, (uvaddr_t)trunc_page((uint64_t)addr), (uvaddr_t)end, 0);
}

struct vm_object *vm_object_shared_alloc(uint64_t npages, bool phys)
{
	// The zones come with the first user space.
	if (obj_zone == nullptr)
		return nullptr;
	struct vm_object *obj = phys ? vm_pager_allocate(OBJT_PHYS, nullptr, npages * PAGE_SIZE, VM_PROT_ALL, 0)
				     : vm_object_allocate(npages);
	if (obj == nullptr)
		return nullptr;
	if (!phys)
		obj->type = OBJT_SWAP;
	obj->flags = OBJ_NOSPLIT;
	return obj;
}

void vm_object_reference(struct vm_object *obj)
{
	if (obj != nullptr)
		vm_object_reference_locked(obj);
}

void vm_object_reference_locked(struct vm_object *obj)
{
	obj->ref_count++;
	// Each reference of a file's object holds its vnode.
	if (obj->type == OBJT_VNODE)
		vref((struct vnode *)obj->handle);
	else if (obj->type == OBJT_DEAD && obj->dead_vnode != nullptr)
		vref(obj->dead_vnode);
}

// Drops a reference that another one still backs (merged or clipped
// entries): nothing is freed.
static void vm_object_drop_extra(struct vm_object *obj)
{
	if (obj->type == OBJT_VNODE)
		vm_object_vndeallocate(obj);
	else if (obj->type == OBJT_DEAD && obj->dead_vnode != nullptr)
		dead_vnode_deallocate(obj);
	else
		obj->ref_count--;
}

void vm_object_release(struct vm_object *obj) { vm_object_deallocate(obj); }

int vm_map_find_object(struct vmspace *vm, struct vm_object *obj, uvaddr_t *addrp, uint64_t len, bool find,
    int prot, int max_prot, uint8_t inherit)
{
	return vm_map_insert_object(vm, obj, 0, addrp, len, find, prot, max_prot, inherit, 0);
}

int vm_map_insert_object(struct vmspace *vm, struct vm_object *obj, uint64_t offset, uvaddr_t *addrp,
    uint64_t len, bool find, int prot, int max_prot, uint8_t inherit, uint32_t eflags)
{
	uint64_t start = *addrp, size = round_page(len);
	if (size == 0)
		return KERN_INVALID_ADDRESS;
	if (find) {
		if (vm_map_findspace(vm, trunc_page(start), size, &start) != KERN_SUCCESS)
			return KERN_NO_SPACE;
	} else {
		if (start < VM_MIN_ADDRESS || start + size > VM_MAXUSER_ADDRESS)
			return KERN_INVALID_ADDRESS;
		if (!range_free(vm, start, start + size))
			return KERN_NO_SPACE;
	}
	struct vm_map_entry *after = entry_at_or_after(vm, start)->prev;
	struct vm_map_entry *e = entry_alloc();
	if (e == nullptr)
		return KERN_RESOURCE_SHORTAGE;
	// Someone else holds or shadows it: its pages are not this range's
	// alone, so neither unmapping nor fork's split may take them.
	if (obj != nullptr && (obj->ref_count > 1 || obj->shadow_count != 0))
		vm_object_clear_flag(obj, OBJ_ONEMAPPING);
	e->start = (uvaddr_t)start;
	e->end = (uvaddr_t)(start + size);
	e->protection = (uint8_t)prot;
	e->max_protection = (uint8_t)max_prot;
	e->inheritance = inherit;
	e->eflags = eflags;
	e->object = obj;
	e->offset = offset;
	entry_link(vm, after, e);
	vm->vm_size += size;
	*addrp = (uvaddr_t)start;
	return KERN_SUCCESS;
}

int vm_map_sync(struct vmspace *vm, uvaddr_t start, uvaddr_t end, bool syncio, bool invalidate)
{
	uint64_t s, en;
	clamp_range(start, end, &s, &en);
	struct vm_map_entry *first = vm_map_lookup_entry(vm, (uvaddr_t)s);
	if (first == nullptr)
		return KERN_INVALID_ADDRESS;
	// No length: the whole entry holding the address.
	if (s == en) {
		s = first->start;
		en = first->end;
	}
	for (struct vm_map_entry *e = first; !map_end(vm, e) && e->start < en; e = e->next) {
		// Locked pages are not thrown away.
		if (invalidate && (e->eflags & MAP_ENTRY_USER_WIRED))
			return KERN_INVALID_ARGUMENT;
		if (e->end < en && (map_end(vm, e->next) || e->next->start > e->end))
			return KERN_INVALID_ADDRESS;
	}
	if (invalidate)
		pmap_remove(&vm->vm_pmap, (uvaddr_t)s, (uvaddr_t)en);
	for (struct vm_map_entry *e = first; !map_end(vm, e) && e->start < en; e = e->next) {
		uint64_t from = s > e->start ? s : e->start;
		uint64_t to = en < e->end ? en : e->end;
		if (e->object == nullptr || (e->eflags & MAP_ENTRY_IS_SUB_MAP))
			continue;
		uint64_t off = (e->offset << PAGE_SHIFT) + (from - e->start);
		vm_object_sync(e->object, (int64_t)off, to - from, syncio, invalidate);
	}
	return KERN_SUCCESS;
}
