#ifndef _VM_VNODE_PAGER_H_
#define _VM_VNODE_PAGER_H_

// The pager of files and disks: one VM object per open vnode, whose pages
// are the file's contents, paged through the vnode's get-pages and
// put-pages operations.
#include "sys/types.h"

struct thread;
struct vm_object;
struct vm_page;
struct vnode;

// The largest cluster a fault hands the pager.
inline constexpr int VM_FAULT_READ_MAX = 16;

// Pager slots.
struct vm_object *vnode_pager_alloc(void *handle, uint64_t size, int prot, uint64_t offset);
void vnode_pager_dealloc(struct vm_object *object);
int vnode_pager_getpages(struct vm_object *object, struct vm_page **m, int count, int reqpage);
void vnode_pager_putpages(struct vm_object *object, struct vm_page **m, int count, int flags, int *rtvals);
// Whether the file holds page pindex, and how many pages before and after
// it lie contiguously with it on the disk.
bool vnode_pager_haspage(struct vm_object *object, uint64_t pindex, int *before, int *after);
// The device block (512 bytes) of a file offset, -1 for none; *run, when
// asked, the pages readable contiguously from there.
int64_t vnode_pager_addr(struct vnode *vp, int64_t address, int *run);
// Drops one reference of a vnode object and the vnode reference it held.
void vm_object_vndeallocate(struct vm_object *object);

// Vnode side.
int vnode_create_vobject_off(struct vnode *vp, int64_t size, struct thread *td);
int vnode_create_vobject(struct vnode *vp, int64_t size, struct thread *td);
void vnode_destroy_vobject(struct vnode *vp);
void vnode_pager_setsize(struct vnode *vp, int64_t nsize);
int vnode_pager_generic_getpages(struct vnode *vp, struct vm_page **m, int bytecount, int reqpage);
int vnode_pager_generic_putpages(struct vnode *vp, struct vm_page **m, int bytecount, int flags, int *rtvals);

// The file systems keep their data apart from the object's pages; these
// keep both in step: written bytes into the resident pages, and resident
// pages (newer than the disk while a mapping changed them) over what a
// read returns.
void vnode_pager_copy_in(struct vnode *vp, int64_t off, const char *data, int len);
void vnode_pager_copy_out(struct vnode *vp, int64_t off, char *buf, int len);

extern int vmiodirenable;

#endif
