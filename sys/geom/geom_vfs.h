#ifndef _GEOM_GEOM_VFS_H_
#define _GEOM_GEOM_VFS_H_
// The VFS class: file systems open their device's provider through it.
struct buf;
struct bufobj;
struct g_consumer;
struct thread;
struct vnode;

extern struct buf_ops g_vfs_bufops;
void g_vfs_strategy(struct bufobj *bo, struct buf *bp);
int g_vfs_open(struct vnode *vp, struct g_consumer **cpp, const char *fsname, int wr);
void g_vfs_close(struct g_consumer *cp, struct thread *td);
int g_vfs_flush(struct bufobj *bo, int waitfor);
int g_vfs_sync_all(int waitfor);

#endif
