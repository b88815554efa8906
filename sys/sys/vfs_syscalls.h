/*
 * Declares the file-name, directory and file-size calls in two layers. The sys_ entry points take
 * a thread and a block of raw argument words, in which paths and buffers are still user addresses.
 * The kern_ back ends take ordinary typed parameters plus a segment flag, so kernel code can pass
 * its own strings. A few helpers start from a vnode or a descriptor table instead of a path.
 */
#ifndef _SYS_VFS_SYSCALLS_H_
#define _SYS_VFS_SYSCALLS_H_
// The file-system calls that make, open, link, rename and remove names,
// change directories, read directories, test access, move offsets, set
// sizes and revoke devices.
#include "sys/types.h"

struct file;
struct filedesc;
struct nameidata;
struct stat;
struct thread;
struct ucred;
struct vnode;

// Back ends; space is UIO_USERSPACE or UIO_SYSSPACE for the paths.
int kern_open(struct thread *td, const char *path, int pathseg, int flags, int mode);
// The single segflg covers both path and link, so the two strings must lie in the same space.
int kern_link(struct thread *td, const char *path, const char *link, int segflg);
// Here path is the text the new link will hold, and link is the name that gets created.
int kern_symlink(struct thread *td, const char *path, const char *link, int segflg);
int kern_unlink(struct thread *td, const char *path, int pathseg);
int kern_rename(struct thread *td, const char *from, const char *to, int pathseg);
int kern_mkdir(struct thread *td, const char *path, int segflg, int mode);
int kern_rmdir(struct thread *td, const char *path, int pathseg);
int kern_mknod(struct thread *td, const char *path, int pathseg, int mode, int dev);
int kern_mkfifo(struct thread *td, const char *path, int pathseg, int mode);
// The buffer has its own segment flag, so a path in kernel space can be read into a user buffer or
// the reverse.
int kern_readlink(struct thread *td, const char *path, int pathseg, char *buf, int bufseg, int count);
int kern_chdir(struct thread *td, const char *path, int pathseg);
int kern_access(struct thread *td, const char *path, int pathseg, int flags);
int change_dir(struct vnode *vp, struct thread *td);
int change_root(struct vnode *vp, struct thread *td);
// Takes the descriptor table rather than a thread; the file comes back through fpp, leaving the
// return value for the error.
int getvnode(struct filedesc *fdp, int fd, struct file **fpp);

// The system calls.
struct link_args { uvaddr_t path; uvaddr_t link; };
struct symlink_args { uvaddr_t path; uvaddr_t link; };
struct unlink_args { uvaddr_t path; };
struct rename_args { uvaddr_t from; uvaddr_t to; };
struct mkdir_args { uvaddr_t path; register_t mode; };
struct rmdir_args { uvaddr_t path; };
struct mknod_args { uvaddr_t path; register_t mode; register_t dev; };
struct mkfifo_args { uvaddr_t path; register_t mode; };
struct undelete_args { uvaddr_t path; };
struct readlink_args { uvaddr_t path; uvaddr_t buf; register_t count; };
struct chdir_args { uvaddr_t path; };
struct fchdir_args { register_t fd; };
struct chroot_args { uvaddr_t path; };
struct access_args { uvaddr_t path; register_t flags; };
struct eaccess_args { uvaddr_t path; register_t flags; };
struct getdirentries_args { register_t fd; uvaddr_t buf; u_int count; uvaddr_t basep; };
struct getdents_args { register_t fd; uvaddr_t buf; u_int count; };
struct revoke_args { uvaddr_t path; };
// A 64-bit offset arrives as two 32-bit words, low half first, and pad puts that pair on an even
// word: fd 0, pad 1, offset 2 and 3, whence 4. An offset of 0x140000000 comes as offset_lo
// 0x40000000 and offset_hi 1. The halves are unsigned so that a low half with its top bit set does
// not sign-extend over the high one when they are joined.
struct lseek_args { register_t fd; register_t pad; u_register_t offset_lo; u_register_t offset_hi; register_t whence; };
// One signed word holds the offset, so positions past 2^31 - 1 need lseek_args.
struct olseek_args { register_t fd; register_t offset; register_t whence; };
struct ocreat_args { uvaddr_t path; register_t mode; };
struct ogetdirentries_args { register_t fd; uvaddr_t buf; u_int count; uvaddr_t basep; };
// Padded like lseek_args, with the path address in the first word and the length in words 2 and 3.
struct truncate_args { uvaddr_t path; register_t pad; u_register_t length_lo; u_register_t length_hi; };
struct otruncate_args { uvaddr_t path; register_t length; };
struct ftruncate_args { register_t fd; register_t pad; u_register_t length_lo; u_register_t length_hi; };
struct oftruncate_args { register_t fd; register_t length; };
struct fsync_args { register_t fd; };

// By BSD convention the int returned by these handlers is 0 or an error number; a call's own
// result travels in the thread.
int sys_link(struct thread *td, struct link_args *uap);
int sys_symlink(struct thread *td, struct symlink_args *uap);
int sys_unlink(struct thread *td, struct unlink_args *uap);
int sys_rename(struct thread *td, struct rename_args *uap);
int sys_mkdir(struct thread *td, struct mkdir_args *uap);
int sys_rmdir(struct thread *td, struct rmdir_args *uap);
int sys_mknod(struct thread *td, struct mknod_args *uap);
int sys_mkfifo(struct thread *td, struct mkfifo_args *uap);
int sys_undelete(struct thread *td, struct undelete_args *uap);
int sys_readlink(struct thread *td, struct readlink_args *uap);
int sys_chdir(struct thread *td, struct chdir_args *uap);
int sys_fchdir(struct thread *td, struct fchdir_args *uap);
int sys_chroot(struct thread *td, struct chroot_args *uap);
int sys_access(struct thread *td, struct access_args *uap);
// Tests with the effective ids, where access uses the real ones.
int sys_eaccess(struct thread *td, struct eaccess_args *uap);
int sys_getdirentries(struct thread *td, struct getdirentries_args *uap);
int sys_getdents(struct thread *td, struct getdents_args *uap);
int sys_revoke(struct thread *td, struct revoke_args *uap);
int sys_lseek(struct thread *td, struct lseek_args *uap);
int sys_olseek(struct thread *td, struct olseek_args *uap);
int sys_ocreat(struct thread *td, struct ocreat_args *uap);
int sys_ogetdirentries(struct thread *td, struct ogetdirentries_args *uap);
int sys_truncate(struct thread *td, struct truncate_args *uap);
int sys_otruncate(struct thread *td, struct otruncate_args *uap);
int sys_ftruncate(struct thread *td, struct ftruncate_args *uap);
int sys_oftruncate(struct thread *td, struct oftruncate_args *uap);
int sys_fsync(struct thread *td, struct fsync_args *uap);
// Takes the length as one off_t, so a caller holding the two argument halves joins them first.
int kern_truncate(struct thread *td, const char *path, int pathseg, off_t length);

// kern.chroot_allow_open_directories.
extern int chroot_allow_open_directories;

#endif
