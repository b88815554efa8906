// The tests' memory file system.
#include <initializer_list>

#include "sys/conf.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/malloc.h"
#include "sys/filedesc.h"
#include "sys/lockf.h"
#include "sys/proc.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vm/vnode_pager.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/kern/kt_user.h"

// Serves a small in-memory file tree to the VFS layer, for tests that need a real mount without a
// disk. Nodes live in one fixed pool shared by all mounts of this type, so searches match on the
// mount as well as on the parent or id. ktfs_vget turns a node into a locked vnode through the VFS
// hash, and the vnode operations reach the node again through v_data. The operations also count
// calls, record arguments and return errors planted in the node, which tests set and inspect. The
// kt_ helpers at the end drive the same paths from a test: lookup, nmount and open.
static constexpr int KTFS_NODES = 256;
static struct ktfs_node ktfs_pool[KTFS_NODES];
// Starts at 1 because id 0 marks a free pool slot. It only counts up, so a slot taken again after
// an unmount gets a new id that old file handles do not match.
static int ktfs_nextid = 1;
struct ktfs_counts ktfs_counts;

// Takes the first free slot of the pool and links it to its directory only by the parent pointer;
// directories keep no list of entries. It panics when all 256 slots are in use, so callers never
// see null. Names and targets that are too long are cut by strlcpy. No vnode is made here; that
// waits for ktfs_vget.
struct ktfs_node *ktfs_add(struct mount *mp, struct ktfs_node *parent, const char *name, enum vtype type,
    const char *target)
{
	for (struct ktfs_node &n : ktfs_pool) {
		if (n.id != 0)
			continue;
		bzero(&n, sizeof(n));
		n.id = ktfs_nextid++;
		n.type = type;
		strlcpy(n.name, name, sizeof(n.name));
		n.parent = parent;
		n.mp = mp;
		n.mode = type == VDIR ? 0755 : 0644;
		// Minus one means the node has no extended attribute; 0 would be an attribute with an
		// empty value.
		n.ea_len = -1;
		if (target != nullptr)
			strlcpy(n.target, target, sizeof(n.target));
		return &n;
	}
	panic("ktfs: out of nodes");
}

struct ktfs_node *ktfs_root_node(struct mount *mp)
{
	return (struct ktfs_node *)mp->mnt_data;
}

// Finds the node's vnode in the hash by mount and id, or makes and enters one. When flags carry no
// lock type the work is still done under an exclusive lock, which is dropped at the end, so the
// caller then holds a reference only.
int ktfs_vget(struct mount *mp, struct ktfs_node *np, int flags, struct vnode **vpp)
{
	struct thread *td = curthread;
	int lk = (flags & (int)LK_TYPE_MASK) != 0 ? flags : (int)LK_EXCLUSIVE;
	int error = vfs_hash_get(mp, (u_int)np->id, lk, td, vpp, nullptr, nullptr);
	if (error != 0)
		return error;
	if (*vpp == nullptr) {
		struct vnode *vp;
		getnewvnode("ktfs", mp, np->type == VFIFO ? &ktfs_fifoops : &ktfs_vnodeops, &vp);
		vp->v_type = np->type;
		// A device node's vnode counts its use on the device, as the
		// device file system's do.
		if (np->type == VCHR && np->dev != nullptr) {
			VI_LOCK(vp);
			dev_lock();
			vp->v_rdev = np->dev;
			// The vnode may already have uses when it gets its device, so its whole count is
			// added. ktfs_reclaim subtracts the count again under the same two locks, taken in the
			// same order.
			np->dev->si_usecount += vp->v_usecount;
			dev_unlock();
			VI_UNLOCK(vp);
		}
		if (np == ktfs_root_node(mp))
			vp->v_vflag |= VV_ROOT;
		struct vnode *vp2;
		error = vfs_hash_insert(vp, (u_int)np->id, lk, td, &vp2, nullptr, nullptr);
		if (error != 0)
			return error;
		// A non-null vp2 is the vnode another thread entered first for this id. It is used
		// instead, and ours keeps a null v_data, by which ktfs_inactive recognises it.
		if (vp2 != nullptr)
			vp = vp2;
		else
			vp->v_data = np;
		*vpp = vp;
	}
	if ((flags & (int)LK_TYPE_MASK) == 0)
		VOP_UNLOCK(*vpp, 0, td);
	return 0;
}

// A linear search of the pool. The name is a piece of a longer path and has no NUL of its own, so
// the lengths must agree before the bytes are compared: looking up "ab" from "ab/c" passes len 2
// and does not match a node called "abc".
static struct ktfs_node *ktfs_find(struct ktfs_node *dir, const char *name, int len)
{
	for (struct ktfs_node &n : ktfs_pool) {
		if (n.id != 0 && n.parent == dir && n.mp == dir->mp && (int)strlen(n.name) == len &&
		    bcmp(n.name, name, (size_t)len) == 0)
			return &n;
	}
	return nullptr;
}

// Runs behind vfs_cache_lookup, so the two search counters count only lookups that the name cache
// did not answer. A test can tell a cache hit by their not moving.
static int ktfs_cachedlookup(void *ap)
{
	struct vop_cachedlookup_args *a = (struct vop_cachedlookup_args *)ap;
	struct vnode *dvp = a->a_dvp;
	struct componentname *cnp = a->a_cnp;
	struct ktfs_node *dir = (struct ktfs_node *)dvp->v_data;
	struct thread *td = cnp->cn_thread;
	*a->a_vpp = nullptr;
	dir->searches++;
	ktfs_counts.lookups++;
	if (cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.') {
		// The directory is already locked by the caller, so "." needs one more reference and no
		// second lock.
		vref(dvp);
		*a->a_vpp = dvp;
		return 0;
	}
	if (cnp->cn_flags & DOTDOT) {
		struct ktfs_node *up = dir->parent != nullptr ? dir->parent : dir;
		// Lookups lock from parent to child. Waiting for the parent with the child still locked
		// could deadlock against one coming down, so the child is released first. It is locked
		// again even when ktfs_vget failed, because the caller expects dvp locked on return.
		VOP_UNLOCK(dvp, 0, td);
		int error = ktfs_vget(dvp->v_mount, up, cnp->cn_lkflags, a->a_vpp);
		vn_lock(dvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		if (error == 0 && (cnp->cn_flags & CACHEENTRY))
			cache_enter(dvp, *a->a_vpp, cnp);
		return error;
	}
	struct ktfs_node *np = ktfs_find(dir, cnp->cn_nameptr, cnp->cn_namelen);
	if (np == nullptr) {
		// EJUSTRETURN tells namei that the last component is missing but may be made, and nothing
		// is cached for it. For other misses a null vnode goes into the name cache, a negative
		// entry that answers the next lookup without a search here.
		if ((cnp->cn_flags & LASTCOMPONENT) &&
		    (cnp->cn_nameiop == NAMEI_CREATE || cnp->cn_nameiop == NAMEI_RENAME))
			return EJUSTRETURN;
		if (cnp->cn_flags & CACHEENTRY)
			cache_enter(dvp, nullptr, cnp);
		return ENOENT;
	}
	int error = ktfs_vget(dvp->v_mount, np, cnp->cn_lkflags, a->a_vpp);
	if (error == 0 && (cnp->cn_flags & CACHEENTRY))
		cache_enter(dvp, *a->a_vpp, cnp);
	return error;
}

// A new node of the type in the directory, its vnode locked.
static int ktfs_newnode(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp, struct vattr *vap,
    enum vtype type)
{
	// The component is not NUL-terminated within its path, while ktfs_add takes a string, hence
	// the copy.
	char name[NAME_MAX + 1];
	bcopy(cnp->cn_nameptr, name, (size_t)cnp->cn_namelen);
	name[cnp->cn_namelen] = '\0';
	struct ktfs_node *np = ktfs_add(dvp->v_mount, (struct ktfs_node *)dvp->v_data, name, type);
	// A va_mode of 0xffff means not set and leaves the default from ktfs_add, 0755 for a directory
	// and 0644 otherwise. The group is not taken from the credential and stays 0.
	if (vap != nullptr && vap->va_mode != 0xffff)
		np->mode = vap->va_mode & 07777;
	np->uid = cnp->cn_cred != nullptr ? cnp->cn_cred->cr_uid : 0;
	int error = ktfs_vget(dvp->v_mount, np, (int)LK_EXCLUSIVE, vpp);
	if (error == 0 && (cnp->cn_flags & CACHEENTRY))
		cache_enter(dvp, *vpp, cnp);
	return error;
}

static int ktfs_create(void *ap)
{
	struct vop_create_args *a = (struct vop_create_args *)ap;
	ktfs_counts.creates++;
	return ktfs_newnode(a->a_dvp, a->a_vpp, a->a_cnp, a->a_vap, VREG);
}

static int ktfs_mkdir(void *ap)
{
	struct vop_mkdir_args *a = (struct vop_mkdir_args *)ap;
	ktfs_counts.mkdirs++;
	return ktfs_newnode(a->a_dvp, a->a_vpp, a->a_cnp, a->a_vap, VDIR);
}

// A vnode without a node, or a call without a credential, is let through; otherwise vaccess
// decides from the node's mode and owner.
static int ktfs_access(void *ap)
{
	struct vop_access_args *a = (struct vop_access_args *)ap;
	struct ktfs_node *np = (struct ktfs_node *)a->a_vp->v_data;
	if (np == nullptr || a->a_cred == nullptr)
		return 0;
	return vaccess(a->a_vp->v_type, np->mode, np->uid, np->gid, a->a_mode, a->a_cred, nullptr);
}

static int ktfs_read(void *ap)
{
	struct vop_read_args *a = (struct vop_read_args *)ap;
	struct ktfs_node *np = (struct ktfs_node *)a->a_vp->v_data;
	struct uio *uio = a->a_uio;
	np->last_ioflag = a->a_ioflag;
	np->reads++;
	if (uio->uio_offset < 0)
		return EINVAL;
	// A read at or past the end succeeds and moves nothing, which the reader sees as end of file.
	// Before the end the length is cut to what is left: with size 100, offset 90 and a request of
	// 50, 10 bytes move.
	if ((uint64_t)uio->uio_offset >= np->size)
		return 0;
	uint64_t n = np->size - (uint64_t)uio->uio_offset;
	// uiomove advances uio_offset, so the start is kept for the after_read hook.
	int64_t off = uio->uio_offset;
	int len = (int)(n < (uint64_t)uio->uio_resid ? n : (uint64_t)uio->uio_resid);
	int error = uiomove(np->data + off, len, uio);
	if (error == 0 && np->after_read != nullptr)
		np->after_read(np, a->a_vp, off, len);
	return error;
}

// With a block table in the node, a test decides where each block lies and how long the contiguous
// runs are; without one the standard bmap answers. A block outside the table is EIO.
static int ktfs_bmap(void *ap)
{
	struct vop_bmap_args *a = (struct vop_bmap_args *)ap;
	struct ktfs_node *np = (struct ktfs_node *)a->a_vp->v_data;
	if (np == nullptr || np->blocks == nullptr)
		return vop_stdbmap(ap);
	if (a->a_bn < 0 || a->a_bn >= np->nblocks)
		return EIO;
	// Table entries count 512-byte units, so neighbouring file-system blocks differ by step: 1 for
	// the 512-byte I/O size set at mount, 8 if it were 4096.
	int64_t step = (int64_t)a->a_vp->v_mount->mnt_stat.f_iosize / 512;
	int64_t bn = np->blocks[a->a_bn];
	if (a->a_bnp != nullptr)
		*a->a_bnp = bn;
	// True when the block at index at lies exactly d blocks from this one on the device. With step
	// 8 and a table of 80, 88, 96, 200, block 0 has a forward run of 2, since 88 and 96 fit but
	// 200 is not 104. An entry of -1 has no run in either direction.
	auto follows = [&](int64_t at, int64_t d) {
		return bn != -1 && at >= 0 && at < np->nblocks && np->blocks[at] == bn + d * step;
	};
	if (a->a_runp != nullptr) {
		int n = 0;
		while (follows(a->a_bn + n + 1, n + 1))
			n++;
		*a->a_runp = n;
	}
	if (a->a_runb != nullptr) {
		int n = 0;
		while (follows(a->a_bn - n - 1, -(n + 1)))
			n++;
		*a->a_runb = n;
	}
	return 0;
}

// Sets the size in either direction, despite the name: it copies the smaller of the old and new
// sizes into a fresh zeroed buffer and frees the old one. Size 0 still allocates one byte. Exactly
// 4 MiB is accepted; one byte more is EFBIG and leaves the node as it was.
static int ktfs_grow(struct ktfs_node *np, uint64_t size)
{
	if (size > 4u << 20)
		return EFBIG;
	char *nd = (char *)malloc(size > 0 ? size : 1, M_TEMP, M_WAITOK | M_ZERO);
	if (np->data != nullptr) {
		bcopy(np->data, nd, np->size < size ? np->size : size);
		free(np->data, M_TEMP);
	}
	np->data = nd;
	np->size = size;
	return 0;
}

static int ktfs_write(void *ap)
{
	struct vop_write_args *a = (struct vop_write_args *)ap;
	struct ktfs_node *np = (struct ktfs_node *)a->a_vp->v_data;
	struct uio *uio = a->a_uio;
	np->last_ioflag = a->a_ioflag;
	// The first eight request lengths are recorded before any error can return, so refused writes
	// appear in the log as well.
	if (np->writes < 8)
		np->write_len[np->writes] = uio->uio_resid;
	np->writes++;
	if (np->write_error != 0)
		return np->write_error;
	if (a->a_ioflag & IO_APPEND)
		uio->uio_offset = (off_t)np->size;
	// A write past the end leaves a hole of zeros: with size 100, offset 150 and 10 bytes, the
	// buffer grows to 160 and bytes 100 to 149 read as zero. The buffer must grow before uiomove
	// copies into it.
	uint64_t end = (uint64_t)uio->uio_offset + (uint64_t)uio->uio_resid;
	if (end > np->size) {
		int error = ktfs_grow(np, end);
		if (error != 0)
			return error;
		vnode_pager_setsize(a->a_vp, (int64_t)end);
	}
	return uiomove(np->data + uio->uio_offset, uio->uio_resid, uio);
}

// Applies each attribute unless it holds its unset value: 0xffff for the mode, VNOVAL32 for the
// ids, all ones for the size, -1 seconds for a time. The size comes after mode and ids, so when it
// is refused those are already changed and the times are not.
static int ktfs_setattr(void *ap)
{
	struct vop_setattr_args *a = (struct vop_setattr_args *)ap;
	struct ktfs_node *np = (struct ktfs_node *)a->a_vp->v_data;
	struct vattr *vap = a->a_vap;
	if (vap->va_mode != 0xffff)
		np->mode = vap->va_mode & 07777;
	if (vap->va_uid != VNOVAL32)
		np->uid = vap->va_uid;
	if (vap->va_gid != VNOVAL32)
		np->gid = vap->va_gid;
	if (vap->va_size != ~(uint64_t)0) {
		if (a->a_vp->v_type == VDIR)
			return EISDIR;
		int error = ktfs_grow(np, vap->va_size);
		if (error != 0)
			return error;
		vnode_pager_setsize(a->a_vp, (int64_t)vap->va_size);
	}
	if (vap->va_atime.tv_sec != -1)
		np->times.va_atime = vap->va_atime;
	if (vap->va_mtime.tv_sec != -1)
		np->times.va_mtime = vap->va_mtime;
	if (vap->va_birthtime.tv_sec != -1)
		np->times.va_birthtime = vap->va_birthtime;
	np->times.va_vaflags = vap->va_vaflags;
	return 0;
}

static int ktfs_getattr(void *ap)
{
	struct vop_getattr_args *a = (struct vop_getattr_args *)ap;
	struct ktfs_node *np = (struct ktfs_node *)a->a_vp->v_data;
	vattr_null(a->a_vap);
	a->a_vap->va_type = a->a_vp->v_type;
	a->a_vap->va_nlink = 1;
	a->a_vap->va_uid = np != nullptr ? np->uid : 0;
	a->a_vap->va_gid = np != nullptr ? np->gid : 0;
	a->a_vap->va_mode = np != nullptr ? np->mode : 0;
	// Anything but a regular file reports the length of its target, which is the right size for a
	// symbolic link and 0 for a node without a target.
	a->a_vap->va_size = np == nullptr ? 0 : np->type == VREG ? np->size : strlen(np->target);
	a->a_vap->va_bytes = a->a_vap->va_size;
	a->a_vap->va_gen = 7;
	a->a_vap->va_flags = 0;
	a->a_vap->va_rdev = 0;
	if (np != nullptr) {
		a->a_vap->va_atime = np->times.va_atime;
		a->a_vap->va_mtime = np->times.va_mtime;
		a->a_vap->va_birthtime = np->times.va_birthtime;
	}
	a->a_vap->va_fileid = np != nullptr ? (uint32_t)np->id : 0;
	return 0;
}

static int ktfs_readlink(void *ap)
{
	struct vop_readlink_args *a = (struct vop_readlink_args *)ap;
	struct ktfs_node *np = (struct ktfs_node *)a->a_vp->v_data;
	return uiomove(np->target, (int)strlen(np->target), a->a_uio);
}

static int ktfs_inactive(void *ap)
{
	struct vop_inactive_args *a = (struct vop_inactive_args *)ap;
	struct ktfs_node *np = (struct ktfs_node *)a->a_vp->v_data;
	if (np == nullptr) {
		// A vnode that lost its hash insertion: nobody can find it again.
		vrecycle(a->a_vp, a->a_td);
		return 0;
	}
	np->inactive_calls++;
	return 0;
}

// Files get their VM object at open, as a disk file system's do.
static int ktfs_open(void *ap)
{
	struct vop_open_args *a = (struct vop_open_args *)ap;
	struct ktfs_node *np = (struct ktfs_node *)a->a_vp->v_data;
	if (np != nullptr && np->type == VREG)
		return vnode_create_vobject(a->a_vp, (int64_t)np->size, a->a_td);
	return 0;
}

// Parts the vnode from its node and drops its device uses and VM object. The node and its data
// stay in the pool, so the next ktfs_vget builds a new vnode over the same contents.
static int ktfs_reclaim(void *ap)
{
	struct vop_reclaim_args *a = (struct vop_reclaim_args *)ap;
	struct ktfs_node *np = (struct ktfs_node *)a->a_vp->v_data;
	// A vnode made but never entered in the hash has nothing to remove.
	if (a->a_vp->v_hashlist.le_prev != nullptr)
		vfs_hash_remove(a->a_vp);
	if (np != nullptr)
		np->reclaim_calls++;
	struct vnode *vp = a->a_vp;
	if (vp->v_type == VCHR && vp->v_rdev != nullptr) {
		VI_LOCK(vp);
		dev_lock();
		vp->v_rdev->si_usecount -= vp->v_usecount;
		vp->v_rdev = nullptr;
		dev_unlock();
		VI_UNLOCK(vp);
	}
	vnode_destroy_vobject(vp);
	a->a_vp->v_data = nullptr;
	return 0;
}

static int ktfs_print(void *) { return 0; }

// Buffers hold nothing the nodes need: a write is counted and completed,
// a read comes back zeroed.
static int ktfs_strategy(void *ap)
{
	struct buf *bp = ((struct vop_strategy_args *)ap)->a_bp;
	if (bp->b_iocmd == BIO_IOCMD_WRITE)
		ktfs_counts.strategy_writes++;
	else
		bzero(bp->b_data, (size_t)bp->b_bcount);
	// The residual must be set before bufdone, which hands the buffer back to whoever waits for
	// it.
	bp->b_resid = 0;
	bufdone(bp);
	return 0;
}

// Shared first step of the attribute operations: checks the credential for the namespace, then, if
// a name is given, that it is the one attribute a node can hold. Set and list pass a null name to
// skip that comparison. The node is returned even on failure, so callers must test the error
// first.
static struct ktfs_node *ktfs_ea_node(struct vnode *vp, int ns, const char *name, struct ucred *cred,
    struct thread *td, int access, int *errorp)
{
	struct ktfs_node *np = (struct ktfs_node *)vp->v_data;
	*errorp = extattr_check_cred(vp, ns, cred, td, access);
	if (*errorp == 0 && name != nullptr && ns == EXTATTR_NAMESPACE_USER && np->ea_len >= 0 &&
	    strcmp(np->ea_name, name) != 0)
		*errorp = ENOATTR;
	return np;
}

static int ktfs_getextattr(void *ap)
{
	struct vop_getextattr_args *a = (struct vop_getextattr_args *)ap;
	int error;
	struct ktfs_node *np = ktfs_ea_node(a->a_vp, a->a_attrnamespace, a->a_name, a->a_cred, a->a_td, VREAD, &error);
	if (error == 0 && np->ea_len < 0)
		error = ENOATTR;
	if (error != 0)
		return error;
	// The size is reported whether or not data is wanted; a null uio asks for the size alone.
	if (a->a_size != nullptr)
		*a->a_size = (size_t)np->ea_len;
	return a->a_uio != nullptr ? uiomove(np->ea_value, np->ea_len, a->a_uio) : 0;
}

// A null uio deletes the attribute, which must exist under that name. Otherwise the new name and
// value replace whatever the node held, even under another name. Oversized names and values are
// refused before anything changes.
static int ktfs_setextattr(void *ap)
{
	struct vop_setextattr_args *a = (struct vop_setextattr_args *)ap;
	int error;
	struct ktfs_node *np = ktfs_ea_node(a->a_vp, a->a_attrnamespace, nullptr, a->a_cred, a->a_td, VWRITE, &error);
	if (error != 0)
		return error;
	if (a->a_uio == nullptr) {
		if (np->ea_len < 0 || strcmp(np->ea_name, a->a_name) != 0)
			return ENOATTR;
		np->ea_len = -1;
		return 0;
	}
	if (a->a_uio->uio_resid > (int)sizeof(np->ea_value) || strlen(a->a_name) >= sizeof(np->ea_name))
		return ENOSPC;
	strlcpy(np->ea_name, a->a_name, sizeof(np->ea_name));
	// Kept before the copy because uiomove counts uio_resid down.
	np->ea_len = a->a_uio->uio_resid;
	return uiomove(np->ea_value, np->ea_len, a->a_uio);
}

static int ktfs_listextattr(void *ap)
{
	struct vop_listextattr_args *a = (struct vop_listextattr_args *)ap;
	int error;
	struct ktfs_node *np = ktfs_ea_node(a->a_vp, a->a_attrnamespace, nullptr, a->a_cred, a->a_td, VREAD, &error);
	if (error != 0)
		return error;
	// Each name as a length byte and its characters.
	char rec[33];
	int len = 0;
	// An attribute named "abc" gives the bytes 3, a, b, c and a length of 4; no attribute gives
	// length 0.
	if (np->ea_len >= 0) {
		len = (int)strlen(np->ea_name);
		rec[0] = (char)len;
		bcopy(np->ea_name, rec + 1, (size_t)len);
		len++;
	}
	if (a->a_size != nullptr)
		*a->a_size = (size_t)len;
	return a->a_uio != nullptr ? uiomove(rec, len, a->a_uio) : 0;
}

static int ktfs_advlock(void *ap)
{
	struct vop_advlock_args *a = (struct vop_advlock_args *)ap;
	struct ktfs_node *np = (struct ktfs_node *)a->a_vp->v_data;
	// The lock list lives in the node, and the size lets ranges given relative to the end of the
	// file be resolved.
	return lf_advlock(a, &np->lockf, (int64_t)np->size);
}

// Lookups enter through the name cache and reach ktfs_cachedlookup only on a miss. Operations not
// set here fall through to default_vnodeops. constinit makes the table complete at compile time,
// so it does not depend on constructors having run.
constinit struct vop_vector ktfs_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_lookup = vfs_cache_lookup;
	v.vop_cachedlookup = ktfs_cachedlookup;
	v.vop_create = ktfs_create;
	v.vop_mkdir = ktfs_mkdir;
	v.vop_open = ktfs_open;
	v.vop_access = ktfs_access;
	v.vop_getattr = ktfs_getattr;
	v.vop_setattr = ktfs_setattr;
	v.vop_read = ktfs_read;
	v.vop_bmap = ktfs_bmap;
	v.vop_write = ktfs_write;
	v.vop_kqfilter = vfs_kqfilter;
	v.vop_advlock = ktfs_advlock;
	v.vop_getextattr = ktfs_getextattr;
	v.vop_setextattr = ktfs_setextattr;
	v.vop_listextattr = ktfs_listextattr;
	v.vop_readlink = ktfs_readlink;
	v.vop_inactive = ktfs_inactive;
	v.vop_reclaim = ktfs_reclaim;
	v.vop_print = ktfs_print;
	v.vop_pathconf = vop_stdpathconf;
	v.vop_strategy = ktfs_strategy;
	v.vop_fsync = vop_stdfsync;
	return v;
}();

// Named pipes keep the file system's attributes and life cycle; the rest is
// the FIFO layer's.
constinit struct vop_vector ktfs_fifoops = [] {
	struct vop_vector v = {};
	v.vop_default = &fifo_specops;
	v.vop_access = ktfs_access;
	v.vop_getattr = ktfs_getattr;
	v.vop_setattr = ktfs_setattr;
	v.vop_inactive = ktfs_inactive;
	v.vop_reclaim = ktfs_reclaim;
	v.vop_print = ktfs_print;
	return v;
}();

static int ktfs_mount(struct mount *mp, struct thread *)
{
	// The "rofail" option makes a mount that is not read-only fail with EROFS, so a test can
	// provoke that refusal.
	if ((mp->mnt_flag & MF_RDONLY) == 0 && vfs_getopt(mp->mnt_optnew, "rofail", nullptr, nullptr) == 0)
		return EROFS;
	if (mp->mnt_flag & MF_UPDATE) {
		// No "ro" left in the options: the file system goes read-write.
		if (vfs_getopt(mp->mnt_optnew, "ro", nullptr, nullptr) != 0) {
			MNT_ILOCK(mp);
			mp->mnt_flag &= ~MF_RDONLY;
			MNT_IUNLOCK(mp);
		}
		return 0;
	}
	mp->mnt_data = nullptr;
	struct ktfs_node *root = ktfs_add(mp, nullptr, "", VDIR);
	// ktfs_root_node reads this pointer, and ktfs_vget compares against it to mark the root vnode,
	// so it must be set before the first vnode is made.
	mp->mnt_data = root;
	vfs_getnewfsid(mp);
	mp->mnt_stat.f_iosize = 512;
	vfs_mountedfrom(mp, "ktfs");
	MNT_ILOCK(mp);
	mp->mnt_kern_flag |= MKF_MPSAFE;
	MNT_IUNLOCK(mp);
	return 0;
}

static int ktfs_cmount(struct mount_arg_list *ma, void *, int flags, struct thread *)
{
	return kernel_mount(ma, flags);
}

static int ktfs_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	// No reference on the root is kept: it goes like every other vnode.
	int error = vflush(mp, 0, (mntflags & MF_FORCE) ? FORCECLOSE : 0, td);
	// Without MF_FORCE, vnodes still in use make vflush fail, and the nodes must then stay. They
	// are freed only after the flush because reclaiming a vnode still touches its node.
	if (error != 0)
		return error;
	for (struct ktfs_node &n : ktfs_pool) {
		if (n.id != 0 && n.mp == mp) {
			n.id = 0;
			free(n.data, M_TEMP);
			n.data = nullptr;
		}
	}
	mp->mnt_data = nullptr;
	return 0;
}

static int ktfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *)
{
	return ktfs_vget(mp, ktfs_root_node(mp), flags, vpp);
}

static int ktfs_statfs(struct mount *, struct statfs *sbp, struct thread *)
{
	sbp->f_bsize = 512;
	sbp->f_iosize = 512;
	return 0;
}

// A suspension's sync: nothing to write, the mount is suspended.
static int ktfs_sync(struct mount *mp, int waitfor, struct thread *)
{
	if (waitfor == MNT_SUSPEND) {
		ktfs_counts.suspend_syncs++;
		MNT_ILOCK(mp);
		mp->mnt_kern_flag |= MKF_SUSPENDED;
		MNT_IUNLOCK(mp);
	}
	return 0;
}

static int ktfs_sysctl(struct mount *mp, int op, struct sysctl_req *)
{
	// Only records the last request, so a test can see that it arrived and for which mount.
	ktfs_counts.sysctl_op = op;
	ktfs_counts.sysctl_mp = mp;
	return 0;
}

// A file's handle is its node's id, never reused, so a handle outlives
// its node only as a stale one.
struct ktfs_fid {
	uint16_t len;
	uint16_t reserved;
	int32_t id;
};
// ktfs_vptofh writes this record into the caller's struct fid through a void pointer, so it has to
// fit.
static_assert(sizeof(struct ktfs_fid) <= sizeof(struct fid));

static int ktfs_vptofh(struct vnode *vp, void *fhp)
{
	struct ktfs_fid *f = (struct ktfs_fid *)fhp;
	f->len = sizeof(*f);
	f->id = ((struct ktfs_node *)vp->v_data)->id;
	return 0;
}

static int ktfs_fhtovp(struct mount *mp, void *fhp, struct vnode **vpp)
{
	const struct ktfs_fid *f = (const struct ktfs_fid *)fhp;
	*vpp = nullptr;
	// Free slots have id 0 and may still carry an old mount pointer, so a handle with id 0 must be
	// turned away before the scan.
	if (f->len != sizeof(*f) || f->id <= 0)
		return ESTALE;
	for (struct ktfs_node &n : ktfs_pool) {
		if (n.id == f->id && n.mp == mp)
			return ktfs_vget(mp, &n, (int)LK_EXCLUSIVE, vpp);
	}
	return ESTALE;
}

// The initialisers are positional and must follow the member order of struct vfsops.
static struct vfsops ktfs_vfsops = {
	ktfs_mount, ktfs_cmount, ktfs_unmount, ktfs_root, nullptr, ktfs_statfs, ktfs_sync, nullptr, ktfs_fhtovp, nullptr,
	ktfs_vptofh, nullptr, nullptr, nullptr, ktfs_sysctl,
};

struct vfsconf ktfs_vfsconf = {VFS_VERSION, "ktfs", &ktfs_vfsops, -1, 0, 0, nullptr, {}};

// Can be called repeatedly: a type already known by name is left alone.
void ktfs_register(void)
{
	if (vfs_byname("ktfs") == nullptr && vfs_register(&ktfs_vfsconf) != 0)
		panic("ktfs_register");
}

// Mounts a new file system and makes it the root of the system and of the calling process. The
// vnode returned carries the reference from VFS_ROOT, which is the caller's; rootvnode and the
// process's current and root directories each get one of their own.
struct vnode *ktfs_make_root(struct mount **mpp)
{
	struct thread *td = curthread;
	ktfs_register();
	struct mount *mp;
	vfs_mount_alloc(nullptr, &ktfs_vfsconf, "/", td, &mp);
	if (VFS_MOUNT(mp, td) != 0)
		panic("ktfs_make_root: mount");
	mtx_lock(&mountlist_mtx);
	TAILQ_INSERT_TAIL(&mountlist, mp, mnt_list);
	mtx_unlock(&mountlist_mtx);
	struct vnode *vp;
	if (VFS_ROOT(mp, (int)LK_EXCLUSIVE, &vp, td) != 0)
		panic("ktfs_make_root: root");
	VOP_UNLOCK(vp, 0, td);
	vfs_unbusy(mp, td);
	// The references the old root (the bootstrap devfs's) had in these
	// places go with it.
	vref(vp);
	struct vnode *old_rootvnode = rootvnode;
	rootvnode = vp;
	struct filedesc *fdp = td->td_proc->p_fd;
	vref(vp);
	vref(vp);
	FILEDESC_LOCK(fdp);
	struct vnode *old_cur = fdp->cur_dir, *old_root = fdp->root_dir;
	fdp->cur_dir = vp;
	fdp->root_dir = vp;
	FILEDESC_UNLOCK(fdp);
	// Released only after the new root is in place and the table lock is dropped, as vrele may
	// sleep.
	for (struct vnode *old : {old_rootvnode, old_cur, old_root})
		if (old != nullptr)
			vrele(old);
	*mpp = mp;
	return vp;
}

// On success the caller owns a reference on *vpp; on failure *vpp is null.
int kt_namei(const char *path, uint32_t op, uint32_t flags, struct vnode **vpp)
{
	struct nameidata nd;
	NDINIT(&nd, op, flags, 1, path, curthread);
	int error = namei(&nd);
	*vpp = nullptr;
	if (error != 0)
		return error;
	*vpp = nd.ni_vp;
	NDFREE(&nd, NDFREE_KEEPRESULTREF);
	return 0;
}

int kt_nmount(std::initializer_list<const char *> pairs, uint32_t flags)
{
	size_t n = pairs.size();
	size_t strbytes = 0;
	for (const char *s : pairs)
		strbytes += s != nullptr ? strlen(s) + 1 : 0;
	// One user block holds the iovec array and, right behind it, the strings. For "fstype", "ktfs"
	// that is two entries and 7 + 5 = 12 string bytes, as each length includes its NUL. A null
	// item becomes an entry with address and length 0.
	uvaddr_t mem = kt_umem(n * UIOV32_SIZE + strbytes + 8);
	uvaddr_t iov = mem, str = mem + (uvaddr_t)(n * UIOV32_SIZE);
	size_t i = 0;
	for (const char *s : pairs) {
		uint32_t w[2] = {0, 0};
		if (s != nullptr) {
			size_t len = strlen(s) + 1;
			copyout(s, str, len);
			w[0] = str;
			w[1] = (uint32_t)len;
			str += (uvaddr_t)len;
		}
		copyout(w, iov + (uvaddr_t)(i * UIOV32_SIZE), sizeof(w));
		i++;
	}
	return kt_sc(SYS_nmount, {(register_t)iov, (register_t)n, (register_t)flags});
}

// Opens a path the way open(2) does but from a kernel string, and returns the descriptor or -1,
// with the error in *errp if that is given. falloc leaves one reference with the table and one
// here, so failure undoes both: fdclose for the table's, fdrop for ours.
int kt_vn_openfd(const char *path, int oflags, int cmode, int *errp)
{
	struct thread *td = curthread;
	struct file *fp;
	int fd;
	int error = falloc(td, &fp, &fd);
	if (error == 0) {
		int flags = (int)FFLAGS(oflags);
		struct nameidata nd;
		NDINIT(&nd, NAMEI_LOOKUP, 0, 1, path, td);
		error = vn_open(&nd, &flags, cmode, fd);
		if (error != 0) {
			fdclose(td->td_proc->p_fd, fp, fd, td);
			fdrop(fp, td);
		} else {
			struct vnode *vp = nd.ni_vp;
			FILE_LOCK(fp);
			fp->vnode = vp;
			// Opening some vnodes, such as devices, can install file operations of its own. The
			// vnode operations go in only if the placeholder is still there.
			if (fp->ops == &badfileops) {
				fp->data = vp;
				fp->ops = &vnops;
			}
			fp->flags = (uint32_t)flags & (FREAD | FWRITE | FCNTLFLAGS);
			fp->type = vp->v_type == VFIFO ? DTYPE_FIFO : DTYPE_VNODE;
			FILE_UNLOCK(fp);
			// vn_open returns the vnode locked. Only the lock is dropped; the reference stays with
			// the open file.
			VOP_UNLOCK(vp, 0, td);
			fdrop(fp, td);
		}
	}
	if (errp != nullptr)
		*errp = error;
	return error == 0 ? fd : -1;
}
