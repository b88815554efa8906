#ifndef _SYS_MOUNT_H_
#define _SYS_MOUNT_H_
// Mounted file systems, file-system types and mount options.
#include <cstddef>

#include "sys/abi/stat.h"
#include "sys/dirent.h"
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/types.h"

struct module;
struct mount;
struct label;
struct thread;
struct ucred;
struct uio;
struct vnode;
struct sysctl_req;
struct vfsconf;

// Statistics, names and identity of a file system: the record the
// statfs family hands out.
struct statfs : ustatfs {};
static_assert(sizeof(struct statfs) == sizeof(struct ustatfs), "statfs layout");

// Mount flags.
inline constexpr uint32_t MF_RDONLY = 0x1;
inline constexpr uint32_t MF_SYNCHRONOUS = 0x2;
inline constexpr uint32_t MF_NOEXEC = 0x4;
inline constexpr uint32_t MF_NOSUID = 0x8;
// Set by verified execution on a read-only image declared verified.
inline constexpr uint32_t MNT_IMAGE_VERIFIED = 0x10;
inline constexpr uint32_t MF_UNION = 0x20;
inline constexpr uint32_t MF_ASYNC = 0x40;
inline constexpr uint32_t MF_EXPORTED = 0x100;
inline constexpr uint32_t MF_DEFEXPORTED = 0x200;
inline constexpr uint32_t MF_LOCAL = 0x1000;
inline constexpr uint32_t MF_QUOTA = 0x2000;
inline constexpr uint32_t MF_ROOTFS = 0x4000;
inline constexpr uint32_t MF_USER = 0x8000;
inline constexpr uint32_t MF_UPDATE = 0x10000;
static_assert(MF_RDONLY == MNT_RDONLY && MF_NOSUID == MNT_NOSUID && MF_UPDATE == MNT_UPDATE);
inline constexpr uint32_t MF_DELEXPORT = 0x20000;
inline constexpr uint32_t MF_RELOAD = 0x40000;
inline constexpr uint32_t MF_FORCE = 0x80000;
inline constexpr uint32_t MF_SUIDDIR = 0x100000;
inline constexpr uint32_t MF_SOFTDEP = 0x200000;
inline constexpr uint32_t MF_NOSYMFOLLOW = 0x400000;
inline constexpr uint32_t MF_SNAPSHOT = 0x1000000;
inline constexpr uint32_t MF_MULTILABEL = 0x4000000;
inline constexpr uint32_t MF_ACLS = 0x8000000;
inline constexpr uint32_t MF_BYFSID = 0x8000000;
static_assert(MF_FORCE == MNT_FORCE && MF_BYFSID == MNT_BYFSID);
inline constexpr uint32_t MF_NOATIME = 0x10000000;
inline constexpr uint32_t MF_EXPUBLIC = 0x20000000;
inline constexpr uint32_t MF_NOCLUSTERR = 0x40000000;
inline constexpr uint32_t MF_NOCLUSTERW = 0x80000000;
static_assert(MF_EXPORTED == MNT_EXPORTED && MF_DEFEXPORTED == MNT_DEFEXPORTED && MF_DELEXPORT == MNT_DELEXPORT &&
    MF_EXPUBLIC == MNT_EXPUBLIC);
static_assert(MF_NOATIME == MNT_NOATIME && MF_NOCLUSTERR == MNT_NOCLUSTERR && MF_NOCLUSTERW == (uint32_t)MNT_NOCLUSTERW);
inline constexpr uint32_t MF_CMDFLAGS = 0x010f0000;
inline constexpr uint32_t MF_UPDATEMASK = 0xdad0806e;
inline constexpr uint32_t MF_VISFLAGMASK = 0xfef0ffff;

// Kernel flags.
inline constexpr uint32_t MKF_UNMOUNTF = 0x1;
inline constexpr uint32_t MKF_UNMOUNT = 0x1000000;
inline constexpr uint32_t MKF_MWAIT = 0x2000000;
inline constexpr uint32_t MKF_SUSPEND2 = 0x4000000;
inline constexpr uint32_t MKF_SUSPEND = 0x8000000;
inline constexpr uint32_t MKF_SUSPENDED = 0x10000000;
inline constexpr uint32_t MKF_MPSAFE = 0x20000000;
inline constexpr uint32_t MKF_NOEVENTS = 0x80000000;

struct mount_option {
	TAILQ_ENTRY(mount_option) link;
	char *name;
	void *value;
	int len;
};
TAILQ_HEAD(option_list, mount_option);

struct mount {
	TAILQ_ENTRY(mount) mnt_list;
	struct vfsops *mnt_op;
	struct vfsconf *mnt_vfc;
	struct vnode *mnt_vnodecovered;
	struct vnode *mnt_syncer;
	TAILQ_HEAD(, vnode) mnt_nvnodelist;
	struct lockmgr_lock mnt_lock;
	struct mtx mnt_mtx;
	int32_t mnt_writeopcount;
	uint32_t mnt_flag;
	struct option_list *mnt_opt;
	struct option_list *mnt_optnew;
	uint32_t mnt_kern_flag;
	int32_t mnt_maxsymlinklen;
	struct statfs mnt_stat;
	struct ucred *mnt_cred;
	void *mnt_data;
	int32_t mnt_time;
	int32_t mnt_iosize_max;
	void *mnt_export;
	struct label *mnt_mntlabel, *mnt_fslabel;
	int32_t mnt_nvnodelistsize;
	uint32_t mnt_hashseed;
	int32_t mnt_markercnt;
	int32_t mnt_holdcnt;
	int32_t mnt_holdcntwaiters;
	int32_t mnt_secondary_writes;
	int32_t mnt_secondary_accwrites;
	int32_t mnt_ref;
	int32_t mnt_uppers;   // layers mounted over this one (their lower mount)
};

#define MNT_ILOCK(mp) mtx_lock(&(mp)->mnt_mtx)
#define MNT_IUNLOCK(mp) mtx_unlock(&(mp)->mnt_mtx)
#define MNT_MTX(mp) (&(mp)->mnt_mtx)

TAILQ_HEAD(mntlist, mount);
extern struct mntlist mountlist;
extern struct mtx mountlist_mtx;

struct mount_arg_list;

struct vfsops {
	int (*vfs_mount)(struct mount *mp, struct thread *td);
	int (*vfs_cmount)(struct mount_arg_list *ma, void *data, int flags, struct thread *td);
	int (*vfs_unmount)(struct mount *mp, int mntflags, struct thread *td);
	int (*vfs_root)(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);
	int (*vfs_quotactl)(struct mount *mp, int cmds, uid_t uid, void *arg, struct thread *td);
	int (*vfs_statfs)(struct mount *mp, struct statfs *sbp, struct thread *td);
	int (*vfs_sync)(struct mount *mp, int waitfor, struct thread *td);
	int (*vfs_vget)(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp);
	int (*vfs_fhtovp)(struct mount *mp, void *fhp, struct vnode **vpp);
	int (*vfs_checkexp)(struct mount *mp, void *nam, int *extflagsp, struct ucred **credanonp);
	int (*vfs_vptofh)(struct vnode *vp, void *fhp);
	int (*vfs_init)(struct vfsconf *vfc);
	int (*vfs_uninit)(struct vfsconf *vfc);
	int (*vfs_extattrctl)(struct mount *mp, int cmd, struct vnode *filename_vp, int attrnamespace,
	    const char *attrname, struct thread *td);
	int (*vfs_sysctl)(struct mount *mp, int op, struct sysctl_req *req);
};

inline constexpr uint32_t VFS_VERSION = 0x19660120;
inline constexpr int TF_NETWORK = 0x20000;
inline constexpr int TF_READONLY = 0x40000;
inline constexpr int TF_SYNTHETIC = 0x80000;
inline constexpr int TF_LOOPBACK = 0x100000;

struct vfsconf {
	uint32_t vfc_version;
	char vfc_name[MFSNAMELEN];
	struct vfsops *vfc_vfsops;
	int vfc_typenum;
	int vfc_refcount;
	int vfc_flags;
	void *vfc_opts;
	TAILQ_ENTRY(vfsconf) vfc_list;
};
TAILQ_HEAD(vfsconfhead, vfsconf);
extern struct vfsconfhead vfsconf;
extern int maxvfsconf;

// The type record user space reads.
struct xvfsconf {
	uint32_t vfc_vfsops;
	char vfc_name[MFSNAMELEN];
	int32_t vfc_typenum;
	int32_t vfc_refcount;
	int32_t vfc_flags;
	uint32_t vfc_next;
};
static_assert(sizeof(struct xvfsconf) == 36, "xvfsconf layout");

// The older type record of vfs.generic.
struct ovfsconf {
	uint32_t vfc_vfsops;
	char vfc_name[32];
	int32_t vfc_index;
	int32_t vfc_refcount;
	int32_t vfc_flags;
};
static_assert(sizeof(struct ovfsconf) == 48, "ovfsconf layout");

// Types.
int vfs_modevent(struct module *mod, int type, void *data);
struct vfsconf *vfs_byname(const char *name);
struct vfsconf *vfs_byname_kld(const char *name, struct thread *td, int *error);
struct mount *vfs_getvfs(struct fsid32 *fsid);
void vfs_getnewfsid(struct mount *mp);
int vfs_register(struct vfsconf *vfc);
int vfs_unregister(struct vfsconf *vfc);
int vfs_stdsync(struct mount *mp, int waitfor, struct thread *td);
int vfs_stdcheckexp(struct mount *mp, void *nam, int *extflagsp, struct ucred **credanonp);
// The default extended-attribute control: unlocks filename_vp, EOPNOTSUPP.
int vfs_stdextattrctl(struct mount *mp, int cmd, struct vnode *filename_vp, int attrnamespace, const char *attrname,
    struct thread *td);

// Exports: a mount's default entry, hung from mnt_export.
struct netcred {
	int netc_exflags;
	struct ucred *netc_anon;
};
struct netexport {
	struct netcred ne_defexported;
};
// The public file system: its root's handle and an index-file name.
struct nfs_public {
	int np_valid;
	struct fhandle np_handle;
	struct mount *np_mount;
	char *np_index;
};
extern struct nfs_public nfs_pub;
int vfs_export(struct mount *mp, struct export_args *argp);
int vfs_setpublicfs(struct mount *mp, struct netexport *nep, struct export_args *argp);
// Unmount's share: the public record when it is this mount's, the export
// record with the mount.
void vfs_unexport_public(struct mount *mp);
void vfs_free_export(struct mount *mp);
extern uint16_t mntid_base;
extern struct mtx mntid_mtx;

// Mounts.
int vfs_mount_alloc(struct vnode *vp, struct vfsconf *vfsp, const char *fspath, struct thread *td,
    struct mount **mpp);
void vfs_mount_destroy(struct mount *mp, struct thread *td);
void vfs_ref(struct mount *mp);
void vfs_rel(struct mount *mp);
void vfs_mountedfrom(struct mount *mp, const char *from);
// The disk a mount's "from" names, checked for access amode (a superuser
// passes): 0 and the device vnode locked and referenced, or the error.
int vfs_mount_devvp(const char *from, int amode, struct thread *td, struct vnode **devvpp);
int __vfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td);
int vfs_donmount(struct thread *td, int fsflags, struct uio *fsoptions);
int dounmount(struct mount *mp, int flags, struct thread *td);
int vfs_suser(struct mount *mp, struct thread *td);
extern int usermount;

struct vnode *__mnt_vnode_first(struct vnode **mvp, struct mount *mp);
struct vnode *__mnt_vnode_next(struct vnode **mvp, struct mount *mp);
void __mnt_vnode_markerfree(struct vnode **mvp, struct mount *mp);

// The root at start-up: drivers still finding devices the root may live
// on hold it back; vfs_mountroot mounts it.
struct root_hold_token;
struct root_hold_token *root_mount_hold(const char *identifier);
void root_mount_rel(struct root_hold_token *h);
void root_mount_wait(void);
void vfs_mountroot(void);
// Returns once start-up has mounted the root.
void vfs_mountroot_await(void);
// Set once the root mount kept the bootstrap device file system as the
// root (no disk root), which holds no programs.
extern int vfs_root_bootstrap;

// Options.
int vfs_getopt(struct option_list *opts, const char *name, void **buf, int *len);
char *vfs_getopts(struct option_list *opts, const char *name, int *error);
int vfs_flagopt(struct option_list *opts, const char *name, uint32_t *w, uint32_t val);
int vfs_scanopt(struct option_list *opts, const char *name, const char *fmt, ...);
int vfs_copyopt(struct option_list *opts, const char *name, void *dest, int len);
int vfs_filteropt(struct option_list *opts, const char **legal);
void vfs_freeopt(struct option_list *opts, struct mount_option *opt);
void vfs_freeopts(struct option_list *opts);
int vfs_buildopts(struct uio *auio, struct option_list **options);

// Option builders for kernel callers.
struct mount_arg_list *mount_arg(struct mount_arg_list *ma, const char *name, const void *val, int len);
struct mount_arg_list *mount_argb(struct mount_arg_list *ma, int flag, const char *name);
struct mount_arg_list *mount_argf(struct mount_arg_list *ma, const char *name, const char *fmt, ...);
struct mount_arg_list *mount_argsu(struct mount_arg_list *ma, const char *name, uvaddr_t val, int len);
struct mount_arg_list *mount_arg_error(struct mount_arg_list *ma, int error);
int kernel_mount(struct mount_arg_list *ma, int flags);
int kernel_vmount(int flags, ...);

// System calls.
struct nmount_args {
	uvaddr_t iovp;
	register_t iovcnt;
	register_t flags;
};
struct mount_args {
	uvaddr_t type;
	uvaddr_t path;
	register_t flags;
	uvaddr_t data;
};
struct unmount_args {
	uvaddr_t path;
	register_t flags;
};
struct __getcwd_args {
	uvaddr_t buf;
	register_t buflen;
};
int sys_nmount(struct thread *td, struct nmount_args *uap);
int sys_mount(struct thread *td, struct mount_args *uap);
int sys_unmount(struct thread *td, struct unmount_args *uap);
int sys___getcwd(struct thread *td, struct __getcwd_args *uap);

#define VFS_ROOT(mp, flags, vpp, td) (*(mp)->mnt_op->vfs_root)(mp, flags, vpp, td)
#define VFS_STATFS(mp, sbp, td) (*(mp)->mnt_op->vfs_statfs)(mp, sbp, td)
#define VFS_SYNC(mp, wait, td) (*(mp)->mnt_op->vfs_sync)(mp, wait, td)
#define VFS_UNMOUNT(mp, flags, td) (*(mp)->mnt_op->vfs_unmount)(mp, flags, td)
#define VFS_MOUNT(mp, td) (*(mp)->mnt_op->vfs_mount)(mp, td)
#define VFS_FHTOVP(mp, fidp, vpp) (*(mp)->mnt_op->vfs_fhtovp)(mp, fidp, vpp)
#define VFS_VPTOFH(vp, fidp) (*(vp)->v_mount->mnt_op->vfs_vptofh)(vp, fidp)

#endif
