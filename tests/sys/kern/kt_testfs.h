#ifndef _TESTS_SYS_KERN_KT_TESTFS_H_
#define _TESTS_SYS_KERN_KT_TESTFS_H_

// A small memory file system only the tests register ("ktfs"): directories,
// files and symbolic links in a fixed pool of nodes, looked up through the
// name cache, with counters of what the vnode layer asked of it.
#include <initializer_list>

#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"

struct ktfs_node {
	int id;                      // 0: free slot
	enum vtype type;
	char name[NAME_MAX + 1];
	struct ktfs_node *parent;
	char target[MAXPATHLEN];
	struct mount *mp;
	int inactive_calls;
	int reclaim_calls;
	int searches;                // directory searches that reached the file system
	struct cdev *dev;            // VCHR: the device its vnode stands for
	uint16_t mode;               // permission bits, checked by the access operation
	uint32_t uid, gid;
	char *data;                  // VREG: the file's bytes (M_TEMP), size of them
	uint64_t size;
	struct vattr times;          // the times setattr stored
	int writes;                  // write operations and the byte count of each
	int write_len[8];
	int last_ioflag;             // of the last read or write
	struct lockf *lockf;         // advisory locks
	char ea_name[32];            // one extended attribute (user name space); no
	char ea_value[64];           // delete operation: a set without data removes it
	int ea_len;                  // -1: none
	// Called by each read after it copied [off, off + len) out, if set.
	void (*after_read)(struct ktfs_node *np, struct vnode *vp, int64_t off, int len);
	int reads;                   // read operations
	int write_error;             // when set, what every write answers
	// When set, the block map: device block (512 bytes) of each logical
	// block of the mount's I/O size, -1 a hole; runs are where they follow.
	const int64_t *blocks;
	int nblocks;
};

struct ktfs_counts {
	int lookups;                 // cachedlookup calls
	int creates;
	int mkdirs;
	int sysctl_op;               // the last vfs.ctl operation and its mount
	struct mount *sysctl_mp;
	int suspend_syncs;           // syncs asked to suspend the mount
	int strategy_writes;         // buffers written through the strategy operation
};
extern struct ktfs_counts ktfs_counts;
extern struct vfsconf ktfs_vfsconf;
extern struct vop_vector ktfs_vnodeops;
extern struct vop_vector ktfs_fifoops;

// Registers the type (once per boot).
void ktfs_register(void);
// The root of a fresh unattached ktfs mount made the system root and the
// current process's root and current directory; the mount's root vnode is
// returned referenced and unlocked.
struct vnode *ktfs_make_root(struct mount **mpp);
// Adds a node to the mount's tree below parent (null: the root).
struct ktfs_node *ktfs_add(struct mount *mp, struct ktfs_node *parent, const char *name, enum vtype type,
    const char *target = nullptr);
struct ktfs_node *ktfs_root_node(struct mount *mp);
// The vnode of a node, referenced and locked as asked (0: unlocked).
int ktfs_vget(struct mount *mp, struct ktfs_node *np, int flags, struct vnode **vpp);
// Looks a path up from the current process's directories; the vnode
// referenced and unlocked, or the error.
int kt_namei(const char *path, uint32_t op, uint32_t flags, struct vnode **vpp);
// Opens path as the open system call does (vn_open, then the file takes
// the vnode) and answers the descriptor, or -1 with the error in *errp.
int kt_vn_openfd(const char *path, int oflags, int cmode, int *errp = nullptr);
// nmount(2) through the system-call entry with name/value string pairs.
int kt_nmount(std::initializer_list<const char *> pairs, uint32_t flags = 0);

#endif
