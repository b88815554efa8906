#ifndef _FS_DEVFS_DEVFS_H_
#define _FS_DEVFS_DEVFS_H_
// The device file system: every character device the kernel made, shown as
// a node of a synthetic tree. Each mount is a view of its own (entries,
// owners, hidden names), brought up to date lazily from the one global
// list of devices through a generation number.
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/mount.h"
#include "sys/queue.h"
#include "sys/sx.h"
#include "sys/time.h"
#include "sys/malloc.h"

// The devices' records (cdev_priv), each freed once it has left the list.
MALLOC_DECLARE(M_CDEVP);
// Rules and rulesets.
MALLOC_DECLARE(M_DEVFSRULE);

struct devfs_dirent;
struct devfs_mount_state;
struct mount;
struct vnode;

// The device file system's part of a device; the record itself first.
struct cdev_priv {
	struct cdev cdp_c;
	TAILQ_ENTRY(cdev_priv) cdp_list;      // (d) in cdevp_list
	u_int cdp_inode;
	u_int cdp_flags;                      // (d) CDP_ACTIVE
	u_int cdp_inuse;                      // (d) mounts (and revocations) holding an entry
	u_int cdp_maxdirent;                  // (d) highest valid index of cdp_dirents
	struct devfs_dirent **cdp_dirents;    // (d) by mount index
	struct devfs_dirent *cdp_dirent0;
};
inline constexpr u_int CDP_ACTIVE = 0x1;

static inline struct cdev_priv *cdev2priv(struct cdev *dev) { return (struct cdev_priv *)dev->si_priv; }

TAILQ_HEAD(devfs_dlist_head, devfs_dirent);

// One directory entry of one mount.
struct devfs_dirent {
	struct cdev_priv *de_cdp;
	u_int de_inode;
	u_int de_flags;
	u_int de_holdcnt;
	struct dirent *de_dirent;
	TAILQ_ENTRY(devfs_dirent) de_list;
	struct devfs_dlist_head de_dlist;
	struct devfs_dirent *de_dir;
	int de_links;
	mode_t de_mode;
	uid_t de_uid;
	gid_t de_gid;
	struct timespec de_atime, de_mtime, de_ctime;
	struct vnode *de_vnode;
	char *de_symlink;
	struct label *de_label;
};
inline constexpr u_int DE_WHITEOUT = 0x1;
inline constexpr u_int DE_DOT = 0x2;
inline constexpr u_int DE_DOTDOT = 0x4;
inline constexpr u_int DE_DOOMED = 0x8;

// One per mount.
struct devfs_mount_state {
	u_int dm_idx;
	struct mount *dm_mount;
	struct devfs_dirent *dm_rootdir;
	u_int dm_generation;
	int dm_holdcnt;
	struct sx dm_lock;                    // "devfsmount"
	u_int dm_ruleset;                     // (m) 0: none
};

inline constexpr u_int DEVFS_ROOTINO = 2;

static inline struct devfs_mount_state *VFSTODEVFS(struct mount *mp) { return (struct devfs_mount_state *)mp->mnt_data; }

extern u_int devfs_generation;
extern struct mtx devfs_de_interlock;
extern struct vop_vector devfs_vnodeops;
extern struct vop_vector devfs_specops;
extern struct fileops devfs_ops_f;

// Inside the file system.
void devfs_populate(struct devfs_mount_state *dm);
void devfs_cleanup(struct devfs_mount_state *dm);
struct devfs_dirent *devfs_newdirent(const char *name, int namelen);
struct devfs_dirent *devfs_vmkdir(struct devfs_mount_state *dm, const char *name, int namelen,
    struct devfs_dirent *dotdot, u_int inode);
struct devfs_dirent *devfs_find(struct devfs_dirent *dd, const char *name, int namelen);
void devfs_delete(struct devfs_mount_state *dm, struct devfs_dirent *de, int vp_locked);
void devfs_dirent_free(struct devfs_dirent *de);
void devfs_purge(struct devfs_mount_state *dm, struct devfs_dirent *dd);
int devfs_allocv(struct devfs_dirent *de, struct mount *mp, struct vnode **vpp, struct thread *td);
void devfs_unmount_final(struct devfs_mount_state *dm);
u_int devfs_alloc_inode(void);

// Rulesets (devfs_rule.cc), all with the mount's lock held exclusively.
int devfs_rules_ioctl(struct devfs_mount_state *dm, u_long cmd, void *data, struct thread *td);
void devfs_rules_apply(struct devfs_mount_state *dm, struct devfs_dirent *de);
void devfs_rules_cleanup(struct devfs_mount_state *dm);
void devfs_free_inode(u_int ino);

#endif
