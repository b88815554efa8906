// The pseudo file-system framework: declared trees, file numbers, the
// type's set-up and its mounts.
#include "fs/pseudofs/pseudofs.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/unr.h"
#include "sys/vnode.h"


// Builds and tears down the node tree of a pseudo file system and gives its nodes their file
// numbers. pfs_init makes the root, lets the client's pi_init add its nodes, and then sets up the
// number allocator. Each mount of the type points at the same pfs_info, so all mounts share one
// tree, and vnodes come from the vnode cache on request. The pfs_info mutex guards the linking of
// nodes and also serves the allocator. Teardown runs in reverse, and a node's vnodes are revoked
// before its memory goes.
MALLOC_DEFINE(M_PFSNODES, "pfs_nodes", "pseudofs nodes");

static struct pfs_node *pfs_alloc_node(const char *name, pfs_type type)
{
	// The terminating NUL must fit too, so the longest name is PFS_NAMELEN - 1 = 23 characters.
	if (strlen(name) >= (size_t)PFS_NAMELEN)
		panic("%s(): name too long", "pfs_alloc_node");
	// Zeroing matters: pn_fileno 0 means "no number yet", and a null pn_parent means "not linked".
	struct pfs_node *pn = (struct pfs_node *)malloc(sizeof(*pn), M_PFSNODES, M_WAITOK | M_ZERO);
	strlcpy(pn->pn_name, name, sizeof(pn->pn_name));
	pn->pn_type = type;
	return pn;
}

// Pushed at the head of the parent's list: a directory lists its newest
// child first.
static void _pfs_add_node(struct pfs_node *parent, struct pfs_node *pn)
{
	struct pfs_info *pi = parent->pn_info;
	mtx_lock(&pi->pi_mutex);
	pn->pn_info = pi;
	pn->pn_parent = parent;
	pn->pn_next = parent->pn_nodes;
	parent->pn_nodes = pn;
	// Inherited at the moment of linking and not later, so a parent needs its own flags before its
	// children are added.
	if (parent->pn_flags & PFSF_PROCDEP)
		pn->pn_flags |= PFSF_PROCDEP;
	mtx_unlock(&pi->pi_mutex);
}

// Runs right after the directory is made, so with insertion at the head these two end up behind
// all later children.
static void _pfs_fixup_dir(struct pfs_node *parent)
{
	_pfs_add_node(parent, pfs_alloc_node(".", PFST_THIS));
	_pfs_add_node(parent, pfs_alloc_node("..", PFST_PARENT));
}

struct pfs_node *pfs_create_dir(struct pfs_node *parent, const char *name, pfs_attr_t attr, pfs_vis_t vis,
    uint32_t flags)
{
	// The type follows the flags passed in, not inheritance: a plain directory under a per-process
	// one stays PFST_DIR, though it gains PFSF_PROCDEP when linked.
	struct pfs_node *pn = pfs_alloc_node(name, (flags & PFSF_PROCDEP) ? PFST_PROCDIR : PFST_DIR);
	pn->pn_attr = attr;
	pn->pn_vis = vis;
	pn->pn_flags = flags;
	_pfs_add_node(parent, pn);
	_pfs_fixup_dir(pn);
	return pn;
}

struct pfs_node *pfs_create_file(struct pfs_node *parent, const char *name, pfs_fill_t fill, pfs_attr_t attr,
    pfs_vis_t vis, uint32_t flags)
{
	struct pfs_node *pn = pfs_alloc_node(name, PFST_FILE);
	pn->pn_fill = fill;
	pn->pn_attr = attr;
	pn->pn_vis = vis;
	pn->pn_flags = flags;
	_pfs_add_node(parent, pn);
	return pn;
}

struct pfs_node *pfs_create_link(struct pfs_node *parent, const char *name, pfs_fill_t fill, pfs_attr_t attr,
    pfs_vis_t vis, uint32_t flags)
{
	struct pfs_node *pn = pfs_create_file(parent, name, fill, attr, vis, flags);
	pn->pn_type = PFST_SYMLINK;
	return pn;
}

// Looks at direct children by exact name and takes no lock. The parent must be a directory type,
// since pn_nodes shares its storage with pn_fill.
struct pfs_node *pfs_find_node(struct pfs_node *parent, const char *name)
{
	for (struct pfs_node *pn = parent->pn_nodes; pn != nullptr; pn = pn->pn_next)
		if (strcmp(pn->pn_name, name) == 0)
			return pn;
	return nullptr;
}

static bool pfs_is_dirtype(const struct pfs_node *pn)
{
	return pn->pn_type == PFST_ROOT || pn->pn_type == PFST_DIR || pn->pn_type == PFST_PROCDIR;
}

int pfs_destroy(struct pfs_node *pn)
{
	// For files and links the union holds a callback, which must not be walked as a child list.
	if (pfs_is_dirtype(pn))
		while (pn->pn_nodes != nullptr)
			pfs_destroy(pn->pn_nodes);
	if (pn->pn_parent != nullptr) {
		struct pfs_info *pi = pn->pn_info;
		mtx_lock(&pi->pi_mutex);
		struct pfs_node **pp = &pn->pn_parent->pn_nodes;
		while (*pp != nullptr && *pp != pn)
			pp = &(*pp)->pn_next;
		if (*pp == pn)
			*pp = pn->pn_next;
		mtx_unlock(&pi->pi_mutex);
		pn->pn_parent = nullptr;
		pn->pn_next = nullptr;
	}
	// Revokes the vnodes that still point at this node, before it is freed.
	pfs_disable(pn);
	// Skipped when the allocator is absent, as during pfs_uninit or after a failed pi_init.
	// pi_mutex is already released here, because free_unr takes it.
	if (pn->pn_info != nullptr && pn->pn_info->pi_unrhdr != nullptr)
		pfs_fileno_free(pn->pn_info, pn);
	free(pn, M_PFSNODES);
	return 0;
}

int pfs_disable(struct pfs_node *pn)
{
	if (pn->pn_flags & PFSF_DISABLED)
		return 0;
	pn->pn_flags |= PFSF_DISABLED;
	pfs_purge(pn);
	return 0;
}

// Clears this node's flag alone; revoked vnodes are not restored but made anew at the next
// request.
int pfs_enable(struct pfs_node *pn)
{
	pn->pn_flags &= ~PFSF_DISABLED;
	return 0;
}

// Numbers start at 3, since 2 is the root's and 0 marks an unnumbered node. The allocator locks
// pi_mutex itself, so callers must not hold it.
void pfs_fileno_init(struct pfs_info *pi) { pi->pi_unrhdr = new_unrhdr(3, 0x7fffffff, &pi->pi_mutex); }

void pfs_fileno_uninit(struct pfs_info *pi)
{
	struct unrhdr *up = pi->pi_unrhdr;
	// Cleared first, so that a following pfs_destroy returns no numbers to a deleted allocator.
	pi->pi_unrhdr = nullptr;
	if (up != nullptr)
		delete_unrhdr(up);
}

// Call this for a node whose number is still 0; a second call would draw another number. Parents
// are numbered first because "." and ".." copy theirs: if a directory under the root gets 3, its
// "." is 3 and its ".." is 2.
void pfs_fileno_alloc(struct pfs_info *pi, struct pfs_node *pn)
{
	if (pn->pn_parent != nullptr && pn->pn_parent->pn_fileno == 0)
		pfs_fileno_alloc(pi, pn->pn_parent);
	switch (pn->pn_type) {
	case PFST_ROOT:
		pn->pn_fileno = 2;
		break;
	case PFST_DIR:
	case PFST_FILE:
	case PFST_SYMLINK:
	case PFST_PROCDIR:
		pn->pn_fileno = alloc_unr(pi->pi_unrhdr);
		break;
	case PFST_THIS:
		pn->pn_fileno = pn->pn_parent->pn_fileno;
		break;
	case PFST_PARENT:
		// The root has no parent, so its ".." refers to the root itself.
		if (pn->pn_parent->pn_type == PFST_ROOT)
			pn->pn_fileno = pn->pn_parent->pn_fileno;
		else {
			struct pfs_node *gp = pn->pn_parent->pn_parent;
			if (gp->pn_fileno == 0)
				pfs_fileno_alloc(pi, gp);
			pn->pn_fileno = gp->pn_fileno;
		}
		break;
	case PFST_NONE:
		panic("%s(): unknown node type %d", "pfs_fileno_alloc", (int)pn->pn_type);
	}
}

void pfs_fileno_free(struct pfs_info *pi, struct pfs_node *pn)
{
	switch (pn->pn_type) {
	case PFST_DIR:
	case PFST_FILE:
	case PFST_SYMLINK:
	case PFST_PROCDIR:
		if (pn->pn_fileno >= 3)
			free_unr(pi->pi_unrhdr, pn->pn_fileno);
		break;
	// "." and ".." hold borrowed numbers and the root a fixed one; returning those would free a
	// number its owner still uses.
	default:
		break;
	}
	pn->pn_fileno = 0;
}

int pfs_init(struct pfs_info *pi, struct vfsconf *vfc)
{
	mtx_init(&pi->pi_mutex, "pseudofs", nullptr, MTX_DEF);
	struct pfs_node *root = pfs_alloc_node("/", PFST_ROOT);
	root->pn_info = pi;
	_pfs_fixup_dir(root);
	pi->pi_root = root;
	int error = pi->pi_init != nullptr ? pi->pi_init(pi, vfc) : 0;
	if (error != 0) {
		pfs_destroy(root);
		pi->pi_root = nullptr;
		mtx_destroy(&pi->pi_mutex);
		return error;
	}
	// Comes after pi_init, so a client must not number nodes while it builds its tree.
	pfs_fileno_init(pi);
	if (bootverbose)
		printf("%s registered\n", pi->pi_name);
	return 0;
}

// The mutex outlives the tree, because unlinking nodes locks it. The client's pi_uninit runs last,
// when its nodes are already freed.
int pfs_uninit(struct pfs_info *pi, struct vfsconf *vfc)
{
	pfs_fileno_uninit(pi);
	if (pi->pi_root != nullptr)
		pfs_destroy(pi->pi_root);
	pi->pi_root = nullptr;
	mtx_destroy(&pi->pi_mutex);
	if (bootverbose)
		printf("%s unregistered\n", pi->pi_name);
	return pi->pi_uninit != nullptr ? pi->pi_uninit(pi, vfc) : 0;
}

int pfs_mount(struct pfs_info *pi, struct mount *mp, struct thread *)
{
	if (mp->mnt_flag & MF_UPDATE)
		return EOPNOTSUPP;
	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_LOCAL;
	MNT_IUNLOCK(mp);
	mp->mnt_data = pi;
	vfs_getnewfsid(mp);
	struct statfs *sbp = &mp->mnt_stat;
	vfs_mountedfrom(mp, pi->pi_name);
	sbp->f_bsize = 4096;
	sbp->f_iosize = 4096;
	// One block, none free: the file system reports itself as full.
	sbp->f_blocks = 1;
	sbp->f_bfree = 0;
	sbp->f_bavail = 0;
	sbp->f_files = 1;
	sbp->f_ffree = 0;
	return 0;
}

int pfs_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	// Without MF_FORCE, vnodes in use make the unmount fail. mnt_data is left alone, since the
	// pfs_info belongs to the type, not the mount.
	return vflush(mp, 0, (mntflags & MF_FORCE) ? FORCECLOSE : 0, td);
}

int pfs_root(struct mount *mp, int, struct vnode **vpp, struct thread *)
{
	struct pfs_info *pi = (struct pfs_info *)mp->mnt_data;
	return pfs_vncache_alloc(mp, vpp, pi->pi_root, PFS_NO_PID);
}

// Leaves the caller's structure as it is; the figures were set in mnt_stat at mount time.
int pfs_statfs(struct mount *, struct statfs *, struct thread *) { return 0; }

static int pfs_modevent(module_t, int evt, void *)
{
	switch (evt) {
	case MOD_LOAD:
		pfs_vncache_load();
		return 0;
	case MOD_UNLOAD:
	case MOD_SHUTDOWN:
		pfs_vncache_unload();
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

static moduledata_t pseudofs_data = {"pseudofs", pfs_modevent, nullptr};
// This must run before any file system built on the framework, as the vnode cache's mutex is
// initialised here.
DECLARE_MODULE(pseudofs, pseudofs_data, SI_SUB_EXEC, SI_ORDER_FIRST);
MODULE_VERSION(pseudofs, 1);
