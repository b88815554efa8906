#ifndef _SYS_VFS_STAT_H_
#define _SYS_VFS_STAT_H_

// The calls that read and change what describes a file or a file system:
// status, statistics, mode, owner, flags, times, size, the creation mask,
// path configuration and extended attributes (vfs_stat.cc, vfs_extattr.cc).
#include "sys/types.h"

struct mount;
struct stat;
struct statfs;
struct thread;
struct ucred;
struct vnode;

struct stat_args {
	uvaddr_t path;
	uvaddr_t ub;
};
struct statfs_args {
	uvaddr_t path;
	uvaddr_t buf;
};
struct quotactl_args {
	uvaddr_t path;
	register_t cmd;
	register_t uid;
	uvaddr_t arg;
};
struct getfh_args {
	uvaddr_t fname;
	uvaddr_t fhp;
};
struct fhstat_args {
	uvaddr_t u_fhp;
	uvaddr_t sb;
};
struct fhstatfs_args {
	uvaddr_t u_fhp;
	uvaddr_t buf;
};
struct fhopen_args {
	uvaddr_t u_fhp;
	register_t flags;
};
struct fstatfs_args {
	register_t fd;
	uvaddr_t buf;
};
struct getfsstat_args {
	uvaddr_t buf;
	register_t bufsize;
	register_t flags;
};
struct umask_args {
	register_t newmask;
};
struct pathconf_args {
	uvaddr_t path;
	register_t name;
};
struct chmod_args {
	uvaddr_t path;
	register_t mode;
};
struct fchmod_args {
	register_t fd;
	register_t mode;
};
struct chown_args {
	uvaddr_t path;
	register_t uid;
	register_t gid;
};
struct fchown_args {
	register_t fd;
	register_t uid;
	register_t gid;
};
struct chflags_args {
	uvaddr_t path;
	register_t flags;
};
struct fchflags_args {
	register_t fd;
	register_t flags;
};
struct utimes_args {
	uvaddr_t path;
	uvaddr_t tptr;
};
struct futimes_args {
	register_t fd;
	uvaddr_t tptr;
};
struct sync_args {};

struct extattr_file_args {
	uvaddr_t path;
	register_t attrnamespace;
	uvaddr_t attrname;
	uvaddr_t data;
	register_t nbytes;
};
struct extattr_fd_args {
	register_t fd;
	register_t attrnamespace;
	uvaddr_t attrname;
	uvaddr_t data;
	register_t nbytes;
};
struct extattr_delete_file_args {
	uvaddr_t path;
	register_t attrnamespace;
	uvaddr_t attrname;
};
struct extattr_delete_fd_args {
	register_t fd;
	register_t attrnamespace;
	uvaddr_t attrname;
};
struct extattr_list_file_args {
	uvaddr_t path;
	register_t attrnamespace;
	uvaddr_t data;
	register_t nbytes;
};
struct extattr_list_fd_args {
	register_t fd;
	register_t attrnamespace;
	uvaddr_t data;
	register_t nbytes;
};

int kern_stat(struct thread *td, const char *path, int pathseg, struct stat *sbp);
int kern_lstat(struct thread *td, const char *path, int pathseg, struct stat *sbp);
int kern_statfs(struct thread *td, const char *path, int pathseg, struct statfs *buf);
int kern_fstatfs(struct thread *td, int fd, struct statfs *buf);
int kern_pathconf(struct thread *td, const char *path, int pathseg, int name);
int setfmode(struct thread *td, struct vnode *vp, int mode);
int setfown(struct thread *td, struct vnode *vp, uid_t uid, gid_t gid);
int setfflags(struct thread *td, struct vnode *vp, int flags);

int sys_stat(struct thread *td, struct stat_args *uap);
int sys_lstat(struct thread *td, struct stat_args *uap);
int sys_nstat(struct thread *td, struct stat_args *uap);
int sys_nlstat(struct thread *td, struct stat_args *uap);
int sys_ostat(struct thread *td, struct stat_args *uap);
int sys_olstat(struct thread *td, struct stat_args *uap);
int sys_statfs(struct thread *td, struct statfs_args *uap);
int sys_fstatfs(struct thread *td, struct fstatfs_args *uap);
int sys_quotactl(struct thread *td, struct quotactl_args *uap);
int sys_getfh(struct thread *td, struct getfh_args *uap);
int sys_lgetfh(struct thread *td, struct getfh_args *uap);
int sys_fhstat(struct thread *td, struct fhstat_args *uap);
int sys_fhstatfs(struct thread *td, struct fhstatfs_args *uap);
int sys_fhopen(struct thread *td, struct fhopen_args *uap);
int kern_fhstatfs(struct thread *td, uvaddr_t ufhp, struct statfs *buf);
int sys_getfsstat(struct thread *td, struct getfsstat_args *uap);
int sys_umask(struct thread *td, struct umask_args *uap);
int sys_pathconf(struct thread *td, struct pathconf_args *uap);
int sys_chmod(struct thread *td, struct chmod_args *uap);
int sys_lchmod(struct thread *td, struct chmod_args *uap);
int sys_fchmod(struct thread *td, struct fchmod_args *uap);
int sys_chown(struct thread *td, struct chown_args *uap);
int sys_lchown(struct thread *td, struct chown_args *uap);
int sys_fchown(struct thread *td, struct fchown_args *uap);
int sys_chflags(struct thread *td, struct chflags_args *uap);
int sys_lchflags(struct thread *td, struct chflags_args *uap);
int sys_fchflags(struct thread *td, struct fchflags_args *uap);
int sys_utimes(struct thread *td, struct utimes_args *uap);
int sys_lutimes(struct thread *td, struct utimes_args *uap);
int sys_futimes(struct thread *td, struct futimes_args *uap);
int sys_sync(struct thread *td, struct sync_args *uap);

int sys_extattr_get_file(struct thread *td, struct extattr_file_args *uap);
int sys_extattr_get_link(struct thread *td, struct extattr_file_args *uap);
int sys_extattr_get_fd(struct thread *td, struct extattr_fd_args *uap);
int sys_extattr_set_file(struct thread *td, struct extattr_file_args *uap);
int sys_extattr_set_link(struct thread *td, struct extattr_file_args *uap);
int sys_extattr_set_fd(struct thread *td, struct extattr_fd_args *uap);
int sys_extattr_delete_file(struct thread *td, struct extattr_delete_file_args *uap);
int sys_extattr_delete_link(struct thread *td, struct extattr_delete_file_args *uap);
int sys_extattr_delete_fd(struct thread *td, struct extattr_delete_fd_args *uap);
int sys_extattr_list_file(struct thread *td, struct extattr_list_file_args *uap);
int sys_extattr_list_link(struct thread *td, struct extattr_list_file_args *uap);
int sys_extattr_list_fd(struct thread *td, struct extattr_list_fd_args *uap);

// A change of a vnode inside a write on its mount: the write started, a
// write lease, the vnode locked; and the end of it.
int vn_change_begin(struct thread *td, struct vnode *vp, struct ucred *cred, struct mount **mpp);
void vn_change_end(struct thread *td, struct vnode *vp, struct mount *mp);

// The vnode of a vnode or FIFO descriptor, with a reference on the file
// the caller drops.
struct file;
int vfs_getvnode_file(struct thread *td, int fd, struct file **fpp);

// The kernel routines of the calls: paths and buffers in user space
// (segment 0, the pointer holding the user address) or the kernel's (1).
// kern_getfsstat: with a kernel buffer and a size, *buf becomes an array of
// what fits (M_TEMP, the caller frees it); the count is td_retval[0].
enum uio_seg : uint32_t;
struct timeval;
int kern_getfsstat(struct thread *td, struct statfs **buf, size_t bufsize, enum uio_seg bufseg, int flags);
int kern_chmod(struct thread *td, const char *path, int pathseg, int mode);
int kern_chown(struct thread *td, const char *path, int pathseg, int uid, int gid);
int kern_lchown(struct thread *td, const char *path, int pathseg, int uid, int gid);
int kern_utimes(struct thread *td, const char *path, int pathseg, const struct timeval *tptr, enum uio_seg tptrseg);
int kern_lutimes(struct thread *td, const char *path, int pathseg, const struct timeval *tptr, enum uio_seg tptrseg);
int kern_futimes(struct thread *td, int fd, const struct timeval *tptr, enum uio_seg tptrseg);
// An attribute (get) or the list of names (list) of a vnode: with a user
// buffer the bytes placed, without one the size, in td_retval[0].
int extattr_get_vp(struct vnode *vp, int attrnamespace, const char *attrname, uvaddr_t data, size_t nbytes,
    struct thread *td);
int extattr_list_vp(struct vnode *vp, int attrnamespace, uvaddr_t data, size_t nbytes, struct thread *td);

#endif
