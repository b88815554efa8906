#ifndef _VM_VM_PAGER_H_
#define _VM_VM_PAGER_H_
// The pager buffers: buffer headers, each with a fixed 128 KB window of
// pager_map addresses, lent to page-sized I/O outside the buffer cache
// (raw device I/O, the pagers, clustering).
#include "sys/vm/vm_kern.h"

struct buf;
struct bufobj;
struct vnode;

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
