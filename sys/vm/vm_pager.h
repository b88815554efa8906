#ifndef _VM_VM_PAGER_H_
#define _VM_VM_PAGER_H_
// The pager switch: each object's paging requests go to the pager its type
// names in pagertab. And the pager buffers: buffer headers, each with a
// fixed 128 KB window of pager_map addresses, lent to page-sized I/O
// outside the buffer cache (raw device I/O, the pagers, clustering).
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"

struct buf;
struct bufobj;
struct vm_page;
struct vnode;

// A pager's operations; an empty slot is null. Slots are called with the
// object's lock held.
struct pagerops {
	void (*pgo_init)(void);
	struct vm_object *(*pgo_alloc)(void *handle, uint64_t size, int prot, uint64_t offset);
	void (*pgo_dealloc)(struct vm_object *object);
	int (*pgo_getpages)(struct vm_object *object, struct vm_page **m, int count, int reqpage);
	void (*pgo_putpages)(struct vm_object *object, struct vm_page **m, int count, int flags, int *rtvals);
	bool (*pgo_haspage)(struct vm_object *object, uint64_t pindex, int *before, int *after);
	void (*pgo_pageunswapped)(struct vm_page *m);
};

extern const struct pagerops defaultpagerops, swappagerops, vnodepagerops, devicepagerops, physpagerops,
    deadpagerops;
// Indexed by object type.
extern const struct pagerops *const pagertab[OBJT_DEAD + 1];

// Calls every pager's init slot, in table order.
void vm_pager_init(void);
// The object of the type's pager for handle; none when its alloc slot is
// empty or it refuses.
struct vm_object *vm_pager_allocate(objtype type, void *handle, uint64_t size, int prot, uint64_t offset);
void vm_pager_deallocate(struct vm_object *object);
// The first object of a pager's list with that handle, or none.
struct vm_object *vm_pager_object_lookup(struct pagerlst *pg_list, void *handle);

// The default pager (anonymous memory never paged out) and the dead one
// (objects of reclaimed vnodes).
struct vm_object *default_pager_alloc(void *handle, uint64_t size, int prot, uint64_t offset);
void default_pager_dealloc(struct vm_object *object);
int default_pager_getpages(struct vm_object *object, struct vm_page **m, int count, int reqpage);
void default_pager_putpages(struct vm_object *object, struct vm_page **m, int count, int flags, int *rtvals);
bool default_pager_haspage(struct vm_object *object, uint64_t pindex, int *before, int *after);
struct vm_object *dead_pager_alloc(void *handle, uint64_t size, int prot, uint64_t offset);
void dead_pager_dealloc(struct vm_object *object);
int dead_pager_getpages(struct vm_object *object, struct vm_page **m, int count, int reqpage);
void dead_pager_putpages(struct vm_object *object, struct vm_page **m, int count, int flags, int *rtvals);
bool dead_pager_haspage(struct vm_object *object, uint64_t pindex, int *before, int *after);

// How many more buffers each consumer may hold; -1 until set.
extern int cluster_pbuf_freecnt;   // (pbuf_mtx)
extern int vnode_pbuf_freecnt;     // (pbuf_mtx)
extern vm_offset_t swapbkva;       // the first buffer's window

void vm_pager_bufferinit(void);
// Sleeps for a buffer (and for *counter to be positive when given).
struct buf *getpbuf(int *counter);
// A buffer, or none when *counter is 0 or the pool is empty.
struct buf *trypbuf(int *counter);
void relpbuf(struct buf *bp, int *counter);
void pbgetvp(struct vnode *vp, struct buf *bp);
void pbgetbo(struct bufobj *bo, struct buf *bp);
void pbrelvp(struct buf *bp);
void pbrelbo(struct buf *bp);
// Free buffers in the pool (tests).
int pbuf_free_count(void);

#endif
