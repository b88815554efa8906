#ifndef _VM_VM_OBJECT_H_
#define _VM_VM_OBJECT_H_

// The part of a VM object that page records use: its page index (a splay
// tree and an index-ordered list), counts and colour.
#include "sys/queue.h"
#include "sys/types.h"

struct vm_page;

enum objtype : uint8_t { OBJT_DEFAULT, OBJT_SWAP, OBJT_VNODE, OBJT_DEVICE, OBJT_PHYS, OBJT_DEAD };

struct vm_object {
	struct vm_page *root;                  // splay tree of resident pages
	struct vm_page *memq_first, *memq_last;   // resident pages by index
	uint64_t size;                         // pages
	int resident_page_count;
	int generation;
	int shadow_count;
	int paging_in_progress;
	int ref_count;
	uint16_t flags;
	uint16_t pg_color;
	objtype type;
	// Shadow chains (anonymous objects): this object's pages hide those of
	// backing_object from backing_object_offset (pages) on.
	struct vm_object *backing_object;
	uint64_t backing_object_offset;
	struct vm_object *shadow_first, *shadow_next;   // objects shadowing this one
	void *handle;                          // vnode: its vnode
	TAILQ_ENTRY(vm_object) pager_object_list;   // on its pager's list of named objects
	TAILQ_ENTRY(vm_object) object_list;   // on vm_object_list while it lives
	union {
		int swp_bcount;        // swap: records of swap metadata
		int64_t vnp_size;      // vnode: the file's size in bytes
		struct vm_page *devp_pglist;   // device: its fake pages, linked by pageq_next
	} un_pager;
	// A vnode object that died referenced: the vnode each of its
	// references still holds, released as they go.
	struct vnode *dead_vnode;
	// Vnode: bumped under the page-queue lock by every write that copies
	// into resident pages, so that a page-in overlapping one reads again.
	uint32_t vnp_writes;
};

// A pager's list of the objects it finds by handle.
TAILQ_HEAD(pagerlst, vm_object);
// Every object taken from the object zone, oldest first.
TAILQ_HEAD(object_q, vm_object);
extern struct object_q vm_object_list;
// Backing objects folded into their only shadow, and bypassed by a shadow
// that hides all of them.
extern u_long object_collapses, object_bypasses;

inline constexpr uint16_t OBJ_ACTIVE = 0x0004;
inline constexpr uint16_t OBJ_DEAD = 0x0008;
inline constexpr uint16_t OBJ_PIPWNT = 0x0040;       // somebody waits for paging in flight to end
inline constexpr uint16_t OBJ_WRITEABLE = 0x0080;
inline constexpr uint16_t OBJ_MIGHTBEDIRTY = 0x0100;
inline constexpr uint16_t OBJ_CLEANING = 0x0200;
inline constexpr uint16_t OBJ_PHYS_CONTIG = 0x0400;
inline constexpr uint16_t OBJ_ONEMAPPING = 0x2000;   // mapped by one entry's range only
inline constexpr uint16_t OBJ_NOSPLIT = 0x0010;      // shared by name (System V segments): never one-mapping
inline constexpr uint16_t OBJ_DISCONNECTWNT = 0x4000;   // somebody waits for the dead object to go
inline constexpr uint16_t OBJ_NEEDGIANT = 0x8000;

// A new object of npages with one reference; null when none is left.
// Its colour is the rover's, which then moves on by min(npages, 19).
struct vm_object *vm_object_allocate(uint64_t npages);
// Initialises obj as an object of type and npages pages, off the object
// list (a static or zone-owned record).
void _vm_object_allocate(objtype type, uint64_t npages, struct vm_object *obj);
// Frees the object's pages of [start, end) (indexes), resident and on swap.
void vm_object_page_remove(struct vm_object *obj, uint64_t start, uint64_t end);
// Advice on count pages from pindex, down the backing chain where a page
// is missing: MADV_WILLNEED activates, MADV_DONTNEED deactivates,
// MADV_FREE also forgets the bytes (one-mapping anonymous objects only).
void vm_object_madvise(struct vm_object *object, uint64_t pindex, uint64_t count, int advice);
void vm_object_deallocate(struct vm_object *obj);

// Objects shared by name: `npages` of swap-backed (or, with phys,
// physical) memory that every mapping sees, with one reference for the
// caller; null when none is left. References are taken and dropped with
// vm_object_reference and vm_object_release (the last frees the pages).
// The object zone's item initialiser.
int vm_object_zinit(void *mem, int size, int flags);
struct vm_object *vm_object_shared_alloc(uint64_t npages, bool phys);
void vm_object_reference(struct vm_object *obj);
void vm_object_reference_locked(struct vm_object *obj);
void vm_object_release(struct vm_object *obj);
void vm_object_clear_flag(struct vm_object *obj, uint16_t bits);

// Paging in flight: every pager I/O on the object's pages holds a count
// until it ends; termination, collapse and splitting wait for 0.
void vm_object_pip_add(struct vm_object *obj, int n);
void vm_object_pip_subtract(struct vm_object *obj, int n);
void vm_object_pip_wakeup(struct vm_object *obj);              // -1, waiters woken at 0
void vm_object_pip_wakeupn(struct vm_object *obj, int n);      // -n, the same
void vm_object_pip_wait(struct vm_object *obj, const char *wmesg);

// Folds obj's backing objects into obj where only obj sees them (their
// pages move into obj, the chain shortens), or lets obj bypass a backing
// object whose every visible page obj already holds.
void vm_object_collapse(struct vm_object *obj);
// Whether obj (anonymous, mapped up to page index next) can grow by
// npages for a new range that continues its entry.
bool vm_object_coalesce(struct vm_object *obj, uint64_t next, uint64_t npages);

// The debugger's checks: every anonymous object should be referenced and
// reachable from some map; prints each one that is not and gives their
// number. The other two print one object (full: its pages too) and the
// physical runs of every object's pages, asking more() after each 18
// lines whether to go on.
int vm_object_check(void);
void vm_object_print(struct vm_object *obj, bool full);
void vm_object_print_pages(bool (*more)(void));

// Page cleaning requests.
inline constexpr int OBJPC_SYNC = 0x1;     // wait for the writes
inline constexpr int OBJPC_INVAL = 0x2;    // invalidate after writing
inline constexpr int OBJPC_NOSYNC = 0x4;   // skip pages marked no-sync
inline constexpr int OBJPC_NOCLUSTER = 0x8;   // one page a write

// Writes the dirty pages of [start, end) (indexes; end 0 is the object's
// end) of a file's object back through its pager, in runs; other objects
// have nothing to write.
void vm_object_page_clean(struct vm_object *object, uint64_t start, uint64_t end, int flags);
// msync of an entry's range: byte offset and size in object (followed down
// its shadow chain to the object the pages come from).
void vm_object_sync(struct vm_object *object, int64_t offset, uint64_t size, bool syncio, bool invalidate);

// Marks the object written through a mapping (a file's vnode: its pages
// are dirty).
void vm_object_set_writeable_dirty(struct vm_object *object);

extern struct vm_object *kmem_object;    // the object of kernel-map pages

#endif
