#ifndef _FS_PSEUDOFS_PSEUDOFS_H_
#define _FS_PSEUDOFS_PSEUDOFS_H_
// Synthetic file systems declared as a static tree of nodes whose contents
// callbacks produce on demand; per-process directories come one per live
// process, named by its pid.
#include <cstdint>

#include "sys/mutex.h"
#include "sys/types.h"

struct mount;
struct proc;
struct sbuf;
struct thread;
struct uio;
struct ucred;
struct unrhdr;
struct vattr;
struct vfsconf;
struct vnode;

inline constexpr int PFS_NAMELEN = 24;
inline constexpr int PFS_FSNAMELEN = 16;
inline constexpr pid_t PFS_NO_PID = 100000;
inline constexpr int PFS_MAXBUFSIZ = 131072;

enum pfs_type : int32_t {
	PFST_NONE = 0,
	PFST_ROOT = 1,
	PFST_DIR = 2,
	PFST_THIS = 3,
	PFST_PARENT = 4,
	PFST_FILE = 5,
	PFST_SYMLINK = 6,
	PFST_PROCDIR = 7,
};

inline constexpr uint32_t PFSF_READ = 0x1;
inline constexpr uint32_t PFSF_WRITE = 0x2;
inline constexpr uint32_t PFSF_RD = PFSF_READ;
inline constexpr uint32_t PFSF_WR = PFSF_WRITE;
inline constexpr uint32_t PFSF_RDWR = PFSF_READ | PFSF_WRITE;
inline constexpr uint32_t PFSF_RAWREAD = 0x4;
inline constexpr uint32_t PFSF_RAWWRITE = 0x8;
inline constexpr uint32_t PFSF_RAW = PFSF_RAWREAD | PFSF_RAWWRITE;
inline constexpr uint32_t PFSF_PROCDEP = 0x10;
inline constexpr uint32_t PFSF_DISABLED = 0x8000;

struct pfs_node;
struct pfs_info;

typedef int (*pfs_fill_t)(struct thread *td, struct proc *p, struct pfs_node *pn, struct sbuf *sb, struct uio *uio);
typedef int (*pfs_ioctl_t)(struct thread *td, struct proc *p, struct pfs_node *pn, u_long cmd, void *data);
typedef int (*pfs_close_t)(struct thread *td, struct proc *p, struct pfs_node *pn);
typedef int (*pfs_attr_t)(struct thread *td, struct proc *p, struct pfs_node *pn, struct vattr *vap);
typedef int (*pfs_vis_t)(struct thread *td, struct proc *p, struct pfs_node *pn);
typedef int (*pfs_getextattr_t)(struct thread *td, struct proc *p, struct pfs_node *pn, int attrnamespace,
    const char *name, struct uio *uio, size_t *size, struct ucred *cred);
typedef int (*pfs_init_t)(struct pfs_info *pi, struct vfsconf *vfc);

struct pfs_node {
	char pn_name[PFS_NAMELEN];
	pfs_type pn_type;
	union {
		pfs_fill_t pn_fill;          // files and links
		struct pfs_node *pn_nodes;   // directory types: the first child
	};
	pfs_ioctl_t pn_ioctl;
	pfs_close_t pn_close;
	pfs_attr_t pn_attr;
	pfs_vis_t pn_vis;
	pfs_getextattr_t pn_getextattr;
	void *pn_data;
	uint32_t pn_flags;
	struct pfs_info *pn_info;
	struct pfs_node *pn_parent;
	struct pfs_node *pn_next;
	uint32_t pn_fileno;
};

struct pfs_info {
	char pi_name[PFS_FSNAMELEN];
	pfs_init_t pi_init;
	pfs_init_t pi_uninit;
	struct pfs_node *pi_root;
	struct mtx pi_mutex;
	struct unrhdr *pi_unrhdr;
};

// One per live vnode; the vnode's private data.
struct pfs_vdata {
	struct pfs_node *pvd_pn;
	pid_t pvd_pid;
	struct vnode *pvd_vnode;
	struct pfs_vdata *pvd_prev;
	struct pfs_vdata *pvd_next;
};

extern struct vop_vector pfs_vnodeops;

// Declaring a tree.
struct pfs_node *pfs_create_dir(struct pfs_node *parent, const char *name, pfs_attr_t attr, pfs_vis_t vis,
    uint32_t flags);
struct pfs_node *pfs_create_file(struct pfs_node *parent, const char *name, pfs_fill_t fill, pfs_attr_t attr,
    pfs_vis_t vis, uint32_t flags);
struct pfs_node *pfs_create_link(struct pfs_node *parent, const char *name, pfs_fill_t fill, pfs_attr_t attr,
    pfs_vis_t vis, uint32_t flags);
struct pfs_node *pfs_find_node(struct pfs_node *parent, const char *name);
int pfs_disable(struct pfs_node *pn);
int pfs_enable(struct pfs_node *pn);
int pfs_destroy(struct pfs_node *pn);

// File numbers.
void pfs_fileno_init(struct pfs_info *pi);
void pfs_fileno_uninit(struct pfs_info *pi);
void pfs_fileno_alloc(struct pfs_info *pi, struct pfs_node *pn);
void pfs_fileno_free(struct pfs_info *pi, struct pfs_node *pn);

// The type's operations, called from a client's.
int pfs_init(struct pfs_info *pi, struct vfsconf *vfc);
int pfs_uninit(struct pfs_info *pi, struct vfsconf *vfc);
int pfs_mount(struct pfs_info *pi, struct mount *mp, struct thread *td);
int pfs_unmount(struct mount *mp, int mntflags, struct thread *td);
int pfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);
int pfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td);

// The vnode cache.
void pfs_vncache_load(void);
void pfs_vncache_unload(void);
int pfs_vncache_alloc(struct mount *mp, struct vnode **vpp, struct pfs_node *pn, pid_t pid);
int pfs_vncache_free(struct vnode *vp);
void pfs_purge(struct pfs_node *pn);

// Whether the instance (pn, pid) is visible to td; when it is and p is
// given, the process comes back locked (null for an unbound instance).
bool pfs_visible(struct thread *td, struct pfs_node *pn, pid_t pid, struct proc **p);

#endif
