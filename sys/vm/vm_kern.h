#ifndef _VM_VM_KERN_H_
#define _VM_VM_KERN_H_

// Kernel memory: whole pages for the kernel's allocators.
#include "machine/vmparam.h"
#include "sys/param.h"
#include "sys/types.h"

// The kernel's address space is the machine's kernel range, from
// KERNVIRTADDR_MIN to the end the physical map was given: kernel_map, a
// system map of entries, with its submaps carved at start-up. Submaps are
// never destroyed.
//
// Memory with pages (kmem_malloc, kmem_alloc) gets an entry of its map and
// physically contiguous wired pages; its page records carry the entry's
// page index (address - KERNVIRTADDR_MIN) / PAGE_SIZE in the backing kernel
// object, and the kernel's table maps them at the entry's machine address.
// The hosted kernel reaches those pages through the window, so the address
// handed back is the window's; kmem_free takes either. Address
// space without pages (kmem_alloc_nofault, kmem_alloc_wait) is the
// machine's: pages come with pmap_qenter and are reached with pmap_kaddr.
struct vm_map;
struct vm_map_entry;
extern struct vm_map *kernel_map;
extern struct vm_map *kmem_map;      // the zone allocator's pages, vm.kmem_size bytes
extern struct vm_map *clean_map;     // buffer_map and pager_map
extern struct vm_map *buffer_map;    // buffer data, nbuf x 16 KB
// The largest single transfer: a pager buffer's window.
inline constexpr vm_size_t MAXPHYS = 128 * 1024;
extern struct vm_map *pager_map;     // pager buffers, nswbuf x 128 KB
extern struct vm_map *exec_map;      // exec arguments, vm.exec_map_entries x 19 pages
extern struct vm_map *pipe_map;      // pipe buffers, kern.ipc.maxpipekva bytes

// Pager buffers (the buffer cache's sizing sets it with nbuf).
extern int nswbuf;
extern int exec_map_entries;

// Map results.
inline constexpr int KMAP_SUCCESS = 0;
inline constexpr int KMAP_INVALID_ADDRESS = 1;
inline constexpr int KMAP_NO_SPACE = 3;
inline constexpr int KMAP_INVALID_ARGUMENT = 4;

// Insert flags.
inline constexpr int MAP_NOFAULT = 0x4;

// Wired pages for the zone allocator and malloc's large blocks. flags:
// M_NOWAIT (nothing, and no sleep, when the map or the page queues have no
// room; out of pages logs the throttled "Kernel out of physical pages"
// line), M_WAITOK (sleeps for pages and for room in the map; a request
// larger than the map gets 0), M_ZERO, M_USERESERVE. The address or 0.
vm_offset_t kmem_malloc(struct vm_map *map, vm_size_t size, int flags);
// Wired, zeroed memory; waits for pages, 0 when the map has no room.
vm_offset_t kmem_alloc(struct vm_map *map, vm_size_t size);
// Address space only (no pages; a fault in it is a bug): the machine
// address or 0.
vm_offset_t kmem_alloc_nofault(struct vm_map *map, vm_size_t size);
// Address space only, sleeping until the map has room: 0 only when the
// request is larger than the whole map. Given back with kmem_free_wakeup.
vm_offset_t kmem_alloc_wait(struct vm_map *map, vm_size_t size);
void kmem_free_wakeup(struct vm_map *map, vm_offset_t addr, vm_size_t size);
// Removes the page-rounded range from the map; pages of kmem_malloc and
// kmem_alloc go back to the queues.
void kmem_free(struct vm_map *map, vm_offset_t addr, vm_size_t size);

// 0 while kernel memory is plentiful, else ENOBUFS or ENOMEM: asked before
// a cloned route (ARP and neighbour entries, route clones) is made.
int vm_map_veto(void);

// Carves a submap of size bytes out of parent (its range in *min, *max);
// panics when the parent has no room.
struct vm_map *kmem_suballoc(struct vm_map *parent, vm_offset_t *min, vm_offset_t *max, vm_size_t size);
// The start-up's submaps: clean_map with buffer_map and pager_map, exec_map
// and pipe_map. The ranges of the buffer, clean and pager maps go to
// bounds[0..5] in that order.
void vm_ksubmap_init(vm_offset_t bounds[6]);
// Whether an entry of map or of its submaps maps an object for which
// holds(entry's object, obj) is true (unlocked: for the debugger).
bool vm_kern_map_holds(struct vm_map *map, const struct vm_object *obj,
    bool (*holds)(const struct vm_object *, const struct vm_object *));
// Whether p is the record of a kernel map or submap; the first entry of
// one (its header when empty: vm_map_is_header).
bool vm_map_is_kernel_record(const void *p);
struct vm_map_entry *vm_map_first_entry(struct vm_map *map);
void vm_map_set_system(struct vm_map *map);
vm_size_t vm_map_size(const struct vm_map *map);    // bytes the map spans
vm_size_t vm_map_used(const struct vm_map *map);    // bytes its entries map
vm_size_t vm_map_largest_free(const struct vm_map *map);   // longest unmapped run (unlocked)
u_int vm_map_nentries(const struct vm_map *map);
bool vm_map_is_system(const struct vm_map *map);
void vm_map_bounds(const struct vm_map *map, vm_offset_t *min, vm_offset_t *max);

// System-map operations, with the map lock (vm_map_lock) held where said.
// The lock of a system map is its mutex; the read forms take it the same
// way without raising the timestamp. Each carries its caller's place for
// lock debugging.
void _vm_map_lock(struct vm_map *map, const char *file, int line);
void _vm_map_unlock(struct vm_map *map, const char *file, int line);
// 1 with the lock taken (timestamp raised), 0 when someone holds it.
int _vm_map_trylock(struct vm_map *map, const char *file, int line);
// Always exclusive already: the upgrade raises the timestamp and gives 0,
// the downgrade does nothing.
int _vm_map_lock_upgrade(struct vm_map *map, const char *file, int line);
void _vm_map_lock_downgrade(struct vm_map *map, const char *file, int line);
void _vm_map_lock_read(struct vm_map *map, const char *file, int line);
void _vm_map_unlock_read(struct vm_map *map, const char *file, int line);
int _vm_map_trylock_read(struct vm_map *map, const char *file, int line);
#define vm_map_lock_read(map) _vm_map_lock_read((map), __FILE__, __LINE__)
#define vm_map_unlock_read(map) _vm_map_unlock_read((map), __FILE__, __LINE__)
#define vm_map_trylock_read(map) _vm_map_trylock_read((map), __FILE__, __LINE__)
// Whether [start, end) is mapped without holes by entries allowing prot
// (locked).
bool vm_map_check_protection(struct vm_map *map, vm_offset_t start, vm_offset_t end, int prot);
#define vm_map_lock(map) _vm_map_lock((map), __FILE__, __LINE__)
#define vm_map_unlock(map) _vm_map_unlock((map), __FILE__, __LINE__)
#define vm_map_trylock(map) _vm_map_trylock((map), __FILE__, __LINE__)
#define vm_map_lock_upgrade(map) _vm_map_lock_upgrade((map), __FILE__, __LINE__)
#define vm_map_lock_downgrade(map) _vm_map_lock_downgrade((map), __FILE__, __LINE__)
// Raised by every write locking: a sleeper that finds it one above what
// it noted knows nobody else changed the map.
u_int vm_map_timestamp(const struct vm_map *map);
// Unlocks the map and sleeps until vm_map_wakeup (no timeout).
int vm_map_unlock_and_wait(struct vm_map *map, bool user_wait);
void vm_map_wakeup(struct vm_map *map);
// True and the entry holding addr, or false and the entry before it (the
// map's header when none is; test with vm_map_is_header).
bool vm_map_lookup_entry(struct vm_map *map, vm_offset_t addr, struct vm_map_entry **entry);
bool vm_map_is_header(const struct vm_map *map, const struct vm_map_entry *entry);
// First fit at or above start (locked): 0 and *addr, or 1.
int vm_map_findspace(struct vm_map *map, vm_offset_t start, vm_size_t length, vm_offset_t *addr);
// [start, end) with object at offset (bytes), protections, insert flags
// (locked): a map result.
int vm_map_insert(struct vm_map *map, struct vm_object *object, uint64_t offset, vm_offset_t start,
    vm_offset_t end, int prot, int max, int cow);
// The same, unlocked; with find, at the first fit at or above *addr.
int vm_map_find(struct vm_map *map, struct vm_object *object, uint64_t offset, vm_offset_t *addr,
    vm_size_t length, bool find, int prot, int max, int cow);
// Removes [start, end) (locked, resp. taking the lock): 0.
int vm_map_delete(struct vm_map *map, vm_offset_t start, vm_offset_t end);
int vm_map_remove(struct vm_map *map, vm_offset_t start, vm_offset_t end);
// Whether the map's entries are sorted and disjoint and its tree holds them
// with every free-space annotation right; on a mismatch *whyp names it.
bool vm_map_tree_check(struct vm_map *map, const char **whyp);
// Turns [start, end), one entry without object, into a submap entry.
int vm_map_submap(struct vm_map *map, vm_offset_t start, vm_offset_t end, struct vm_map *submap);

// Below this many free pages the zones' caches stop growing.
extern u_int vm_page_free_min;

struct vm_object;
extern struct vm_object *kmem_object;      // the pages of kmem_malloc
extern struct vm_object *kernel_object;    // the pages of kmem_alloc

// Pages reserved for the zone allocator's start-up (tunable vm.boot_pages).
extern int boot_pages;

// Kernel memory is ready once the page array is.
void vm_kmem_init(void);
// Backs the kernel-map entry zone with its object (process 0's start-up):
// 2 x maxproc + maxfiles + min(pages, 0x27fff) / 8 entries at most.
void vm_map_entry_zone_init2(void);

// The page records (a slab's pages carry PG_SLAB, the slab header in the
// object field and, for malloc's zones, the zone as a 32-bit address).
#include "sys/vm/vm_page.h"

// Physical address of a kernel address of the window, 0 outside the pages
// that have records.
static inline vm_paddr_t pmap_kextract(vm_offset_t va)
{
	if (va < KERNBASE || va - KERNBASE >= (vm_offset_t)MAX_WINDOW_MB << 20)
		return 0;
	return (vm_paddr_t)(va - KERNBASE);
}

// User memory. User address spaces arrive with the system-call bridge;
// until then no user address is accessible.
inline constexpr int VM_PROT_READ = 0x01;
inline constexpr int VM_PROT_WRITE = 0x02;
inline constexpr int VM_PROT_EXECUTE = 0x04;
int useracc(uvaddr_t addr, size_t len, int prot);
// The same for the kernel map (the memory devices): 1 when [addr, addr +
// len) lies in entries allowing prot.
int kernacc(vm_offset_t addr, size_t len, int prot);
// A platform's say on user ranges: nonzero grants useracc at once.
extern int (*platform_useracc)(uvaddr_t addr, size_t len, int prot);
// Makes sure p is in memory (nothing is ever swapped out).
struct proc;
void faultin(struct proc *p);
// Wires [addr, addr + len) of the current space: EINVAL when the range
// wraps, ENOMEM past RLIMIT_MEMLOCK, EFAULT for a page not mapped.
int vslock(uvaddr_t addr, size_t len);
void vsunlock(uvaddr_t addr, size_t len);

#endif
