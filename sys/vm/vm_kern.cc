// Kernel memory: the kernel's address map and its submaps, and runs of
// wired pages for the kernel's allocators, taken from the page queues.
//
// The hosted kernel reaches memory at window addresses, so a run of pages
// handed out must be physically contiguous: one page comes from
// vm_page_alloc, a longer run from vm_page_alloc_run. The run's entry in
// its map holds machine kernel addresses; each page record carries its
// index in the backing kernel object, from which kmem_free finds the entry
// of a window address.
#include "machine/atomic.h"
#include "machine/cpufunc.h"
#include "machine/machdep.h"
#include "machine/pmap.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_map_tree.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"

// A kernel address map: a sorted ring of entries closed by the header,
// whose start and end are the map's bounds.
struct vm_map {
	struct vm_map_entry header;
	struct mtx lock;                 // "system map"
	u_int nentries;
	vm_size_t size;                  // bytes mapped
	u_int timestamp;                 // raised by every lock
	uint8_t needs_wakeup;            // someone sleeps for room
	uint8_t system_map;
	struct vm_map_entry *root;       // splay tree of the entries (vm_map_tree.h)
	u_int waiters;                   // kmem_malloc callers sleeping for room
};

// The "MAP" records: the kernel map and its submaps.
static struct vm_map map_store[10];
static u_int map_count;

struct vm_map *kernel_map;
// Until the kernel-memory start-up carves it, the kernel memory map is the
// kernel map itself.
struct vm_map *kmem_map;
struct vm_map *clean_map, *buffer_map, *pager_map, *exec_map, *pipe_map;

static struct vm_object kmem_object_store;
static struct vm_object kernel_object_store;
struct vm_object *kmem_object = &kmem_object_store;
struct vm_object *kernel_object = &kernel_object_store;

int exec_map_entries = 16;
TUNABLE_INT("vm.exec_map_entries", &exec_map_entries);
SYSCTL_INT(_vm, OID_AUTO, exec_map_entries, CTLFLAG_RD, &exec_map_entries, 0, "Maximum number of simultaneous execs");

// Kernel address-space marks.
static unsigned long kern_vm_start, kern_bootstrap_vm_start, kern_bootstrap_vm_end, kern_vm_end;
SYSCTL_ULONG(_kern, OID_AUTO, vm_start, CTLFLAG_RD, &kern_vm_start, 0, "Dynamic available virtual memory start");
SYSCTL_ULONG(_kern, OID_AUTO, bootstrap_vm_start, CTLFLAG_RD, &kern_bootstrap_vm_start, 0,
    "Bootstrap: Reserved virtual memory start");
SYSCTL_ULONG(_kern, OID_AUTO, bootstrap_vm_end, CTLFLAG_RD, &kern_bootstrap_vm_end, 0,
    "Bootstrap: Reserved virtual memory end");
SYSCTL_ULONG(_kern, OID_AUTO, vm_end, CTLFLAG_RD, &kern_vm_end, 0, "Dynamic available virtual memory end");

u_int vm_page_free_min;
static bool kmem_ready;

// ---- entries

// Entries of kernel maps come from the "KMAP ENTRY" zone, whose pages come
// straight from the page queues, never through a kernel map: a map's own
// entries must not need room in it. When the queues have no page a small
// static reserve stands in, so that a release, which may need an entry to
// split one, always finds one: new memory stops while the reserve is low.
static uma_zone_t kmapentzone;
static struct vm_map_entry kmap_entry_reserve[32];
static struct vm_map_entry *kmap_reserve_free;
static u_int kmap_reserve_nfree;
// Reserve entries new memory leaves for releases.
inline constexpr u_int KMAP_ENTRY_RESERVE = 8;

static inline bool kmap_reserve_entry(const struct vm_map_entry *e)
{
	return e >= &kmap_entry_reserve[0] && e < &kmap_entry_reserve[sizeof(kmap_entry_reserve) / sizeof(*e)];
}

static void kmap_reserve_put(struct vm_map_entry *e)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	e->next = kmap_reserve_free;
	kmap_reserve_free = e;
	kmap_reserve_nfree++;
	restore_interrupts(s);
}

// The entry zone, from the start of kernel memory (before the kernel map).
static void vm_map_startup(void)
{
	for (auto &e : kmap_entry_reserve)
		kmap_reserve_put(&e);
	kmapentzone = uma_zcreate("KMAP ENTRY", sizeof(struct vm_map_entry), nullptr, nullptr, nullptr, nullptr,
	    UMA_ALIGN_PTR, UMAZ_VM | UMAZ_LOCKNAME);
	pmap_zone_pages(kmapentzone);
	uma_prealloc(kmapentzone, 128);
}

static struct vm_object kmapentobj;

void vm_map_entry_zone_init2(void)
{
	u_int pages = cnt.v_page_count < 0x27fff ? cnt.v_page_count : 0x27fff;
	int count = 2 * maxproc + maxfiles + (int)(pages / 8);
	if (uma_zone_set_obj(kmapentzone, &kmapentobj, count) == 0)
		printf("vm_init2: no kernel addresses for %d map entries\n", count);
}

static struct vm_map_entry *vm_map_entry_create(struct vm_map *)
{
	auto *e = (struct vm_map_entry *)uma_zalloc(kmapentzone, M_NOWAIT | M_USERESERVE);
	if (e == nullptr) {
		uint32_t s = disable_interrupts(I32_bit | F32_bit);
		if ((e = kmap_reserve_free) != nullptr) {
			kmap_reserve_free = e->next;
			kmap_reserve_nfree--;
		}
		restore_interrupts(s);
	}
	if (e == nullptr)
		panic("vm_map_entry_create: kernel resources exhausted");
	bzero(e, sizeof(*e));
	return e;
}

static void vm_map_entry_dispose(struct vm_map *, struct vm_map_entry *e)
{
	if (kmap_reserve_entry(e))
		kmap_reserve_put(e);
	else
		uma_zfree(kmapentzone, e);
}

// ---- maps

static inline bool map_end(const struct vm_map *map, const struct vm_map_entry *e) { return e == &map->header; }
bool vm_map_is_header(const struct vm_map *map, const struct vm_map_entry *e) { return map_end(map, e); }

static struct vm_map *vm_map_create(vm_offset_t min, vm_offset_t max)
{
	if (map_count == sizeof(map_store) / sizeof(map_store[0]))
		return nullptr;
	struct vm_map *map = &map_store[map_count++];
	bzero(map, sizeof(*map));
	map->header.next = map->header.prev = &map->header;
	map->header.start = (uvaddr_t)min;
	map->header.end = (uvaddr_t)max;
	mtx_init(&map->lock, "system map", nullptr, MTX_DEF | MTX_DUPOK);
	return map;
}

// Sleeping on a map: taken before the map lock is dropped, so that a
// wake-up between the unlock and the sleep is not missed.
static struct mtx map_sleep_mtx;
MTX_SYSINIT(map_sleep_mtx, &map_sleep_mtx, "vm map sleep mutex", MTX_DEF);

void _vm_map_lock(struct vm_map *map, const char *file, int line)
{
	_mtx_lock_flags(&map->lock, 0, file, line);
	map->timestamp++;
}
void _vm_map_unlock(struct vm_map *map, const char *file, int line) { _mtx_unlock_flags(&map->lock, 0, file, line); }

int _vm_map_trylock(struct vm_map *map, const char *file, int line)
{
	if (!_mtx_trylock(&map->lock, 0, file, line))
		return 0;
	map->timestamp++;
	return 1;
}

// The read forms: the same exclusive lock, the timestamp left alone.
void _vm_map_lock_read(struct vm_map *map, const char *file, int line) { _mtx_lock_flags(&map->lock, 0, file, line); }
void _vm_map_unlock_read(struct vm_map *map, const char *file, int line)
{
	_mtx_unlock_flags(&map->lock, 0, file, line);
}
int _vm_map_trylock_read(struct vm_map *map, const char *file, int line)
{
	return _mtx_trylock(&map->lock, 0, file, line) ? 1 : 0;
}

bool vm_map_check_protection(struct vm_map *map, vm_offset_t start, vm_offset_t end, int prot)
{
	struct vm_map_entry *e;
	if (!vm_map_lookup_entry(map, start, &e))
		return false;
	vm_offset_t covered = start;
	for (; !map_end(map, e) && covered < end; e = e->next) {
		if (e->start > covered || (prot & ~e->protection) != 0)
			return false;
		covered = e->end;
	}
	return covered >= end;
}

// The lock is always exclusive: an upgrade cannot fail, a downgrade is
// nothing.
int _vm_map_lock_upgrade(struct vm_map *map, const char *, int)
{
	map->timestamp++;
	return 0;
}
void _vm_map_lock_downgrade(struct vm_map *, const char *, int) {}

u_int vm_map_timestamp(const struct vm_map *map) { return map->timestamp; }

int vm_map_unlock_and_wait(struct vm_map *map, bool)
{
	mtx_lock(&map_sleep_mtx);
	vm_map_unlock(map);
	return msleep(&map->root, &map_sleep_mtx, PDROP | PVM, "vmmaps", 0);
}

void vm_map_wakeup(struct vm_map *map)
{
	// A sleeper between its unlock and its sleep holds the mutex.
	mtx_lock(&map_sleep_mtx);
	mtx_unlock(&map_sleep_mtx);
	wakeup(&map->root);
}

bool vm_kern_map_holds(struct vm_map *map, const struct vm_object *obj,
    bool (*holds)(const struct vm_object *, const struct vm_object *))
{
	for (struct vm_map_entry *e = map->header.next; e != &map->header; e = e->next) {
		if (e->eflags & MAP_ENTRY_IS_SUB_MAP) {
			if (vm_kern_map_holds(e->sub_map, obj, holds))
				return true;
		} else if (holds(e->object, obj))
			return true;
	}
	return false;
}

bool vm_map_is_kernel_record(const void *p)
{
	for (u_int i = 0; i < map_count; i++)
		if (p == &map_store[i])
			return true;
	return false;
}
struct vm_map_entry *vm_map_first_entry(struct vm_map *map) { return map->header.next; }

void vm_map_set_system(struct vm_map *map) { map->system_map = 1; }
bool vm_map_is_system(const struct vm_map *map) { return map->system_map != 0; }
vm_size_t vm_map_size(const struct vm_map *map) { return (vm_size_t)map->header.end - map->header.start; }
vm_size_t vm_map_used(const struct vm_map *map) { return map->size; }
vm_size_t vm_map_largest_free(const struct vm_map *map)
{
	vm_size_t best = 0;
	vm_offset_t at = map->header.start;
	for (const struct vm_map_entry *e = map->header.next; !map_end(map, e); e = e->next) {
		if (e->start > at && e->start - at > best)
			best = e->start - at;
		at = e->end;
	}
	if (map->header.end > at && map->header.end - at > best)
		best = map->header.end - at;
	return best;
}
u_int vm_map_nentries(const struct vm_map *map) { return map->nentries; }
void vm_map_bounds(const struct vm_map *map, vm_offset_t *min, vm_offset_t *max)
{
	*min = map->header.start;
	*max = map->header.end;
}

static inline struct vm_map_tree map_tree(struct vm_map *map)
{
	return {&map->header, &map->root, &map->nentries, map->header.start, map->header.end};
}

bool vm_map_lookup_entry(struct vm_map *map, vm_offset_t addr, struct vm_map_entry **entry)
{
	struct vm_map_tree t = map_tree(map);
	return vm_map_tree_lookup(&t, addr, entry);
}

static void entry_link(struct vm_map *map, struct vm_map_entry *after, struct vm_map_entry *e)
{
	struct vm_map_tree t = map_tree(map);
	vm_map_entry_link(&t, after, e);
}

static void entry_unlink(struct vm_map *map, struct vm_map_entry *e)
{
	struct vm_map_tree t = map_tree(map);
	vm_map_entry_unlink(&t, e);
}

static void entry_resize_free(struct vm_map *map, struct vm_map_entry *e)
{
	struct vm_map_tree t = map_tree(map);
	vm_map_entry_resize_free(&t, e);
}

int vm_map_findspace(struct vm_map *map, vm_offset_t start, vm_size_t length, vm_offset_t *addr)
{
	struct vm_map_tree t = map_tree(map);
	uint64_t found;
	if (vm_map_tree_findspace(&t, start, length, &found) != 0)
		return 1;
	*addr = (vm_offset_t)found;
	// The kernel's tables cover what the kernel map hands out.
	if (map == kernel_map && found + length > kernel_vm_end)
		pmap_growkernel((pmap_va_t)round_page(found + length));
	return 0;
}

bool vm_map_tree_check(struct vm_map *map, const char **whyp)
{
	struct vm_map_tree t = map_tree(map);
	return vm_map_tree_verify(&t, whyp);
}

static inline bool entries_join(const struct vm_map_entry *a, const struct vm_map_entry *b)
{
	return a->end == b->start && a->object == b->object &&
	    (a->object == nullptr || a->offset + ((a->end - a->start) >> PAGE_SHIFT) == b->offset) &&
	    a->eflags == b->eflags && a->protection == b->protection && a->max_protection == b->max_protection &&
	    a->inheritance == b->inheritance && a->wired_count == b->wired_count;
}

static void vm_map_simplify_entry(struct vm_map *map, struct vm_map_entry *e)
{
	if (e->eflags & MAP_ENTRY_IS_SUB_MAP)
		return;
	struct vm_map_entry *p = e->prev;
	if (!map_end(map, p) && entries_join(p, e)) {
		entry_unlink(map, p);
		e->start = p->start;
		e->offset = p->offset;
		if (!map_end(map, e->prev))
			entry_resize_free(map, e->prev);
		if (p->object != nullptr)
			p->object->ref_count--;
		vm_map_entry_dispose(map, p);
	}
	struct vm_map_entry *n = e->next;
	if (!map_end(map, n) && entries_join(e, n)) {
		entry_unlink(map, n);
		e->end = n->end;
		entry_resize_free(map, e);
		if (n->object != nullptr)
			n->object->ref_count--;
		vm_map_entry_dispose(map, n);
	}
}

int vm_map_insert(struct vm_map *map, struct vm_object *object, uint64_t offset, vm_offset_t start,
    vm_offset_t end, int prot, int max, int cow)
{
	if (start < map->header.start || end > map->header.end || start >= end)
		return KMAP_INVALID_ADDRESS;
	struct vm_map_entry *prev;
	if (vm_map_lookup_entry(map, start, &prev))
		return KMAP_NO_SPACE;
	if (!map_end(map, prev->next) && prev->next->start < end)
		return KMAP_NO_SPACE;
	struct vm_map_entry *e = vm_map_entry_create(map);
	e->start = (uvaddr_t)start;
	e->end = (uvaddr_t)end;
	e->object = object;
	e->offset = offset;
	e->eflags = (cow & MAP_NOFAULT) ? MAP_ENTRY_NOFAULT : 0;
	e->protection = (uint8_t)prot;
	e->max_protection = (uint8_t)max;
	e->inheritance = VM_INHERIT_COPY;
	if (object != nullptr)
		object->ref_count++;
	entry_link(map, prev, e);
	map->size += end - start;
	return KMAP_SUCCESS;
}

int vm_map_find(struct vm_map *map, struct vm_object *object, uint64_t offset, vm_offset_t *addr,
    vm_size_t length, bool find, int prot, int max, int cow)
{
	vm_map_lock(map);
	vm_offset_t start = *addr;
	if (find && vm_map_findspace(map, start, length, &start) != 0) {
		vm_map_unlock(map);
		return KMAP_NO_SPACE;
	}
	int r = vm_map_insert(map, object, offset, start, start + length, prot, max, cow);
	vm_map_unlock(map);
	if (r == KMAP_SUCCESS)
		*addr = start;
	return r;
}

// Splits e at addr (inside it): e keeps [start, addr), a new entry after it
// the rest.
static void entry_clip(struct vm_map *map, struct vm_map_entry *e, vm_offset_t addr)
{
	struct vm_map_entry *n = vm_map_entry_create(map);
	*n = *e;
	n->start = (uvaddr_t)addr;
	if (!(e->eflags & MAP_ENTRY_IS_SUB_MAP) && e->object != nullptr) {
		n->offset = e->offset + ((addr - e->start) >> PAGE_SHIFT);
		e->object->ref_count++;
	}
	e->end = (uvaddr_t)addr;
	entry_link(map, e, n);
}

int vm_map_delete(struct vm_map *map, vm_offset_t start, vm_offset_t end)
{
	struct vm_map_entry *e;
	if (vm_map_lookup_entry(map, start, &e)) {
		if (e->start < start)
			entry_clip(map, e, start);
		else
			e = e->prev;
	}
	e = e->next;
	while (!map_end(map, e) && e->start < end) {
		if (e->end > end)
			entry_clip(map, e, end);
		struct vm_map_entry *next = e->next;
		entry_unlink(map, e);
		map->size -= e->end - e->start;
		if (!(e->eflags & MAP_ENTRY_IS_SUB_MAP) && e->object != nullptr)
			e->object->ref_count--;
		vm_map_entry_dispose(map, e);
		e = next;
	}
	return KMAP_SUCCESS;
}

int vm_map_remove(struct vm_map *map, vm_offset_t start, vm_offset_t end)
{
	if (start < map->header.start)
		start = map->header.start;
	if (end > map->header.end)
		end = map->header.end;
	vm_map_lock(map);
	int r = vm_map_delete(map, start, end);
	vm_map_unlock(map);
	return r;
}

int vm_map_submap(struct vm_map *map, vm_offset_t start, vm_offset_t end, struct vm_map *submap)
{
	vm_map_lock(map);
	if (start < map->header.start)
		start = map->header.start;
	if (end > map->header.end)
		end = map->header.end;
	int r = KMAP_INVALID_ARGUMENT;
	struct vm_map_entry *e;
	if (vm_map_lookup_entry(map, start, &e)) {
		if (e->start < start)
			entry_clip(map, e, start), e = e->next;
		if (e->end > end)
			entry_clip(map, e, end);
		if (e->start == start && e->end == end && !(e->eflags & MAP_ENTRY_COW) && e->object == nullptr) {
			e->sub_map = submap;
			e->eflags |= MAP_ENTRY_IS_SUB_MAP;
			r = KMAP_SUCCESS;
		}
	}
	vm_map_unlock(map);
	return r;
}

// ---- kernel memory

// The kernel map over [KERNVIRTADDR_MIN, end); what the start-up took
// below start is one entry that is never handed out.
static void kmem_init(vm_offset_t start, vm_offset_t end)
{
	struct vm_map *map = vm_map_create(KERNVIRTADDR_MIN, end);
	vm_map_set_system(map);
	vm_map_lock(map);
	kernel_map = map;
	kmem_map = map;
	if (start > KERNVIRTADDR_MIN)
		(void)vm_map_insert(map, nullptr, 0, KERNVIRTADDR_MIN, start, VM_PROT_ALL, VM_PROT_ALL, MAP_NOFAULT);
	vm_map_unlock(map);
}

void vm_kmem_init(void)
{
	vm_page_free_min = cnt.v_page_count / 512 + 4;
	kmem_ready = true;
	kern_vm_start = kern_bootstrap_vm_start = pmap_kvirtual_avail;
	kern_bootstrap_vm_end = pmap_kvirtual_avail;
	kern_vm_end = virtual_end;
	vm_map_startup();
	kmem_init(pmap_kvirtual_avail, virtual_end);
}

// npages wired, contiguous pages; 0 when there is no such run.
static vm_offset_t provider_take(u_int npages, int flags)
{
	int req = ((flags & M_NOWAIT) && !(flags & M_USERESERVE)) ? VM_ALLOC_INTERRUPT : VM_ALLOC_SYSTEM;
	// Kernel pages have no object: successive pages take successive
	// colours, as an object's pages would, so that single pages are taken
	// low in memory side by side instead of a hole every 32 pages.
	static uint32_t next_color;
	struct vm_page *m;
	if (npages == 1) {
		m = vm_page_alloc(nullptr, next_color++, req | VM_ALLOC_NOOBJ | VM_ALLOC_WIRED);
		if (m != nullptr)
			m->flags &= (uint16_t)~PG_ZERO;
	} else
		m = vm_page_alloc_run(npages, 1, req | VM_ALLOC_WIRED);
	if (m == nullptr)
		return 0;
	vm_offset_t va = phystov_direct(m->phys_addr);
	for (u_int j = 0; j < npages; j++) {
		struct vm_page *p = PHYS_TO_VM_PAGE(vtophys_direct(va) + j * PAGE_SIZE);
		p->object = nullptr;
		p->zone = 0;
		p->pindex = 0;
		p->valid = VM_PAGE_BITS_ALL;
	}
	return va;
}

static inline struct vm_page *kva_page(vm_offset_t va) { return PHYS_TO_VM_PAGE(vtophys_direct(va)); }
static inline uint64_t kmem_index(vm_offset_t addr) { return (addr - KERNVIRTADDR_MIN) >> PAGE_SHIFT; }

// Failures of kmem_malloc for want of pages, and when the last was told.
static u_int kmem_fail_count;
static time_t kmem_fail_time;

static void kmem_out_of_pages(void)
{
	kmem_fail_count++;
	if (kmem_fail_count == 1 || time_uptime - kmem_fail_time >= 60) {
		log(LOG_ERR, "Kernel out of physical pages (error count: %d)\n", kmem_fail_count);
		kmem_fail_time = time_uptime;
	}
}

// Reserves size bytes of map for object: the machine address, or 0 when
// the map has no room.
static vm_offset_t kmem_reserve(struct vm_map *map, struct vm_object *object, vm_size_t size)
{
	vm_offset_t addr;
	if (kmap_reserve_nfree < KMAP_ENTRY_RESERVE)
		return 0;
	vm_map_lock(map);
	if (vm_map_findspace(map, map->header.start, size, &addr) != 0) {
		vm_map_unlock(map);
		return 0;
	}
	(void)vm_map_insert(map, object, kmem_index(addr), addr, addr + size, VM_PROT_ALL, VM_PROT_ALL, 0);
	vm_map_unlock(map);
	return addr;
}

// Gives the run at window address va the reserved range at addr: each page
// its index, the entry its wiring.
static void kmem_commit(struct vm_map *map, vm_offset_t addr, vm_size_t size, vm_offset_t va)
{
	for (vm_size_t off = 0; off < size; off += PAGE_SIZE) {
		kva_page(va + off)->pindex = kmem_index(addr + off);
		pmap_kenter((pmap_va_t)(addr + off), vtophys_direct(va + off));
	}
	vm_map_lock(map);
	struct vm_map_entry *e;
	if (!vm_map_lookup_entry(map, addr, &e) || e->start != addr || e->end != addr + size || e->wired_count != 0)
		panic("kmem_malloc: entry not found or misaligned");
	e->wired_count = 1;
	vm_map_simplify_entry(map, e);
	vm_map_unlock(map);
}

static void kmem_room_wait(struct vm_map *map)
{
	vm_kmemd_reclaim_now();
	map->waiters++;
	tsleep(map, PVM, "kmemwait", hz / 10 > 0 ? hz / 10 : 1);
	map->waiters--;
}

vm_offset_t kmem_malloc(struct vm_map *map, vm_size_t size, int flags)
{
	if (!kmem_ready)
		panic("kmem_malloc: called before the page array");
	vm_size_t bytes = round_page(size);
	u_int npages = (u_int)(bytes / PAGE_SIZE);
	// A request the map can never hold gets nothing, also when it may wait.
	if (bytes == 0 || bytes > vm_map_size(map))
		return 0;
	vm_offset_t addr;
	while ((addr = kmem_reserve(map, kmem_object, bytes)) == 0) {
		if (flags & M_NOWAIT)
			return 0;
		// At start-up nothing would ever give room back. Later a full map
		// waits for releases, as the zones' own limits make callers wait:
		// what fills it (sockets, routes) comes from outside.
		if (cold)
			panic("kmem_malloc(%ld): kmem_map too small: %ld total allocated", (long)size,
			    (long)map->size);
		kmem_room_wait(map);
	}
	vm_offset_t va;
	while ((va = provider_take(npages, flags)) == 0) {
		if (flags & M_NOWAIT) {
			vm_map_remove(map, addr, addr + bytes);
			kmem_out_of_pages();
			return 0;
		}
		kmem_room_wait(map);
	}
	kmem_commit(map, addr, bytes, va);
	if (map == kmem_map)
		atomic_subtract_32(&vm_kmem_map_free, (uint32_t)bytes);
	if (flags & M_ZERO)
		bzero((void *)va, bytes);
	return va;
}

vm_offset_t kmem_alloc(struct vm_map *map, vm_size_t size)
{
	vm_size_t bytes = round_page(size);
	if (bytes == 0)
		return 0;
	vm_offset_t addr = kmem_reserve(map, kernel_object, bytes);
	if (addr == 0)
		return 0;
	vm_offset_t va;
	while ((va = provider_take((u_int)(bytes / PAGE_SIZE), M_WAITOK)) == 0)
		kmem_room_wait(map);
	kmem_commit(map, addr, bytes, va);
	bzero((void *)va, bytes);
	return va;
}

vm_offset_t kmem_alloc_nofault(struct vm_map *map, vm_size_t size)
{
	vm_offset_t addr = map->header.start;
	if (round_page(size) == 0 ||
	    vm_map_find(map, nullptr, 0, &addr, round_page(size), true, VM_PROT_ALL, VM_PROT_ALL, MAP_NOFAULT) != 0)
		return 0;
	return addr;
}

vm_offset_t kmem_alloc_wait(struct vm_map *map, vm_size_t size)
{
	vm_size_t bytes = round_page(size);
	vm_offset_t addr;
	if (bytes == 0)
		return 0;
	for (;;) {
		vm_map_lock(map);
		if (vm_map_findspace(map, map->header.start, bytes, &addr) == 0)
			break;
		if (vm_map_size(map) < bytes) {
			vm_map_unlock(map);
			return 0;
		}
		map->needs_wakeup = 1;
		(void)vm_map_unlock_and_wait(map, false);
	}
	(void)vm_map_insert(map, nullptr, 0, addr, addr + bytes, VM_PROT_ALL, VM_PROT_ALL, 0);
	vm_map_unlock(map);
	return addr;
}

void kmem_free_wakeup(struct vm_map *map, vm_offset_t addr, vm_size_t size)
{
	vm_map_lock(map);
	(void)vm_map_delete(map, trunc_page(addr), round_page(addr + size));
	bool wake = map->needs_wakeup != 0;
	map->needs_wakeup = 0;
	vm_map_unlock(map);
	if (wake)
		vm_map_wakeup(map);
}

void kmem_free(struct vm_map *map, vm_offset_t addr, vm_size_t size)
{
	vm_size_t bytes = round_page(addr + size) - trunc_page(addr);
	addr = trunc_page(addr);
	if (addr < KERNVIRTADDR_MIN) {
		// Pages of kmem_malloc or kmem_alloc, at their window address.
		vm_offset_t va = addr;
		struct vm_page *m = kva_page(va);
		KASSERT(m != nullptr && m->wire_count == 1,
		    ("kmem_free: page %#x not kernel memory", (unsigned)vtophys_direct(va)));
		addr = KERNVIRTADDR_MIN + (vm_offset_t)(m->pindex << PAGE_SHIFT);
		// Pages taken before kmem_map was carved are the kernel map's.
		if (addr < map->header.start || addr + bytes > map->header.end) {
			struct vm_map_entry *e;
			if (!vm_map_lookup_entry(kernel_map, addr, &e) || (e->eflags & MAP_ENTRY_IS_SUB_MAP))
				panic("kmem_free: %#lx not in its map", (unsigned long)addr);
			map = kernel_map;
		}
		// The pages go first: splitting the entry may need a page for
		// the entry pool.
		for (vm_size_t off = 0; off < bytes; off += PAGE_SIZE) {
			pmap_kremove((pmap_va_t)(addr + off));
			vm_page_free_kernel(kva_page(va + off));
		}
		vm_map_remove(map, addr, addr + bytes);
		if (map == kmem_map)
			atomic_add_32(&vm_kmem_map_free, (uint32_t)bytes);
	} else
		vm_map_remove(map, addr, addr + bytes);
	if (map->waiters > 0)
		wakeup(map);
}

struct vm_map *kmem_suballoc(struct vm_map *parent, vm_offset_t *min, vm_offset_t *max, vm_size_t size)
{
	size = round_page(size);
	*min = parent->header.start;
	int r = vm_map_find(parent, nullptr, 0, min, size, true, VM_PROT_ALL, VM_PROT_ALL, 0);
	if (r != KMAP_SUCCESS) {
		printf("kmem_suballoc: bad status return of %d.\n", r);
		panic("kmem_suballoc");
	}
	*max = *min + size;
	struct vm_map *map = vm_map_create(*min, *max);
	if (map == nullptr)
		panic("kmem_suballoc: cannot create submap");
	if (vm_map_submap(parent, *min, *max, map) != KMAP_SUCCESS)
		panic("kmem_suballoc: unable to change range to submap");
	return map;
}

inline constexpr u_int EXEC_MAP_PAGES = 19;   // 16 pages of arguments and 3 more

void vm_ksubmap_init(vm_offset_t bounds[6])
{
	long pages = (long)(vm_map_size(kernel_map) / PAGE_SIZE);
	kern_vfs_bio_buffer_size(physmem < pages ? (long)physmem : pages);
	// The clean map holds every buffer and pager buffer: at most half the
	// kernel map's free run, leaving the exec and pipe maps and the kernel
	// stacks theirs.
	long most = (long)(vm_map_largest_free(kernel_map) / 2 / BKVASIZE) - 8 * 256;
	if (nbuf > most && most > 0) {
		printf("kern.nbuf %d is more than the kernel map can hold, using %ld\n", nbuf, most);
		nbuf = (int)most;
		kern_vfs_bio_buffer_size(physmem < pages ? (long)physmem : pages);
	}
	clean_map = kmem_suballoc(kernel_map, &bounds[2], &bounds[3], ((vm_size_t)nbuf + 8 * (vm_size_t)nswbuf) * BKVASIZE);
	vm_map_set_system(clean_map);
	buffer_map = kmem_suballoc(clean_map, &bounds[0], &bounds[1], (vm_size_t)nbuf * BKVASIZE);
	vm_map_set_system(buffer_map);
	pager_map = kmem_suballoc(clean_map, &bounds[4], &bounds[5], (vm_size_t)nswbuf * MAXPHYS);
	vm_map_set_system(pager_map);
	vm_offset_t lo, hi;
	// At least one exec at a time, and at most half of what is left.
	long execs = (long)(vm_map_largest_free(kernel_map) / 2 / (EXEC_MAP_PAGES * PAGE_SIZE));
	if (exec_map_entries < 1 || exec_map_entries > execs) {
		int fit = exec_map_entries < 1 || execs < 1 ? 1 : (int)execs;
		printf("vm.exec_map_entries %d is out of range, using %d\n", exec_map_entries, fit);
		exec_map_entries = fit;
	}
	exec_map = kmem_suballoc(kernel_map, &lo, &hi, (vm_size_t)exec_map_entries * EXEC_MAP_PAGES * PAGE_SIZE);
	// Half of what is left, as for the kernel memory map.
	most = (long)trunc_page(vm_map_largest_free(kernel_map) / 2);
	if (maxpipekva > most) {
		printf("kern.ipc.maxpipekva %ld is more than the kernel map can hold, using %ld\n", maxpipekva, most);
		maxpipekva = most;
	}
	pipe_map = kmem_suballoc(kernel_map, &lo, &hi, (vm_size_t)maxpipekva);
}

int vm_map_veto(void)
{
	if (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe)
		return ENOBUFS;
	const unsigned long size = vm_kmem_size;
	auto below = [&](unsigned long part, unsigned long cap) {
		return (unsigned long)vm_kmem_map_free < (size / part < cap ? size / part : cap);
	};
	if (below(32, 0xa00000))
		return ENOBUFS;
	if (below(16, 0x1400000))
		return ENOMEM;
	return 0;
}
