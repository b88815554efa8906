// The null layer's vnode operations: almost everything goes to the lower
// vnode through null_bypass; look-up, locking, the read-only checks,
// rename across mounts, inactivation and reclamation are the layer's own.
#include "fs/nullfs/null.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

static int null_bug_bypass = 0;
SYSCTL_INT(_debug, OID_AUTO, nullfs_bug_bypass, CTLFLAG_RW, &null_bug_bypass, 0, "");

// Vnode arguments of one operation at most.
static constexpr int VDESC_MAX_VPS = 16;

int null_bypass(void *v)
{
	struct vop_generic_args *ap = (struct vop_generic_args *)v;
	struct vnodeop_desc *descp = ap->a_desc;
	if (null_bug_bypass)
		printf("null_bypass: %s\n", descp->vdesc_name);

	struct vnode **vps_p[VDESC_MAX_VPS];
	struct vnode *old_vps[VDESC_MAX_VPS];
	int nvps = 0;
	int reles = descp->vdesc_flags;
	for (int i = 0; i < VDESC_MAX_VPS; i++, reles >>= 1) {
		if (descp->vdesc_vp_offsets[i] == VDESC_NO_OFFSET)
			break;
		nvps = i + 1;
		vps_p[i] = (struct vnode **)((char *)ap + descp->vdesc_vp_offsets[i]);
		old_vps[i] = nullptr;
		// The first is ours (the call came through our vector); a later
		// one only when it is there and of this layer.
		struct vnode *vp = *vps_p[i];
		if (i != 0 && (vp == nullptr || vp->v_op != &null_vnodeops))
			continue;
		struct vnode *lvp = NULLVPTOLOWERVP(vp);
		if (lvp == nullptr)
			continue;
		old_vps[i] = vp;
		*vps_p[i] = lvp;
		if (reles & 1)
			vref(lvp);
	}

	int error;
	if (nvps > 0 && old_vps[0] != nullptr)
		error = descp->vdesc_call(ap);
	else {
		printf("null_bypass: no map for %s\n", descp->vdesc_name);
		error = EINVAL;
	}

	reles = descp->vdesc_flags;
	for (int i = 0; i < nvps; i++, reles >>= 1) {
		if (old_vps[i] == nullptr)
			continue;
		*vps_p[i] = old_vps[i];
		if (reles & 1)
			vrele(old_vps[i]);
	}

	// A vnode handed back is wrapped for this layer.
	if (descp->vdesc_vpp_offset != VDESC_NO_OFFSET && !(descp->vdesc_flags & VDESC_NOMAP_VPP) && error == 0 &&
	    !(descp->vdesc_flags & VDESC_VPP_WILLRELE) && old_vps[0] != nullptr) {
		struct vnode **vppp = *(struct vnode ***)((char *)ap + descp->vdesc_vpp_offset);
		if (*vppp != nullptr) {
			error = null_nodeget(old_vps[0]->v_mount, *vppp, vppp);
		}
	}
	return error;
}

static int null_lookup(void *v)
{
	struct vop_lookup_args *ap = (struct vop_lookup_args *)v;
	struct componentname *cnp = ap->a_cnp;
	struct vnode *dvp = ap->a_dvp;
	uint32_t flags = cnp->cn_flags;
	bool rdonly_last = (flags & LASTCOMPONENT) && (dvp->v_mount->mnt_flag & MF_RDONLY);
	if (rdonly_last && (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME))
		return EROFS;
	struct vnode *ldvp = NULLVPTOLOWERVP(dvp);
	if (ldvp == nullptr)
		return ENOENT;
	struct vnode *lvp = nullptr;
	int error = VOP_LOOKUP(ldvp, &lvp, cnp);
	if (error == EJUSTRETURN && rdonly_last && (cnp->cn_nameiop == NAMEI_CREATE || cnp->cn_nameiop == NAMEI_RENAME))
		error = EROFS;
	if ((error == 0 || error == EJUSTRETURN) && lvp != nullptr) {
		if (ldvp == lvp) {
			*ap->a_vpp = dvp;
			vref(dvp);
			vrele(lvp);
		} else {
			struct vnode *vp;
			int nerror = null_nodeget(dvp->v_mount, lvp, &vp);
			if (nerror != 0) {
				vput(lvp);
				return nerror;
			}
			*ap->a_vpp = vp;
		}
	}
	return error;
}

static int null_setattr(void *v)
{
	struct vop_setattr_args *ap = (struct vop_setattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;
	bool rdonly = (vp->v_mount->mnt_flag & MF_RDONLY) != 0;
	if ((vap->va_flags != VNOVAL32 || vap->va_uid != VNOVAL32 || vap->va_gid != VNOVAL32 ||
		vap->va_atime.tv_sec != (int32_t)VNOVAL32 || vap->va_mtime.tv_sec != (int32_t)VNOVAL32 ||
		vap->va_mode != (uint16_t)VNOVAL32) &&
	    rdonly)
		return EROFS;
	if (vap->va_size != ~(uint64_t)0) {
		switch (vp->v_type) {
		case VDIR:
			return EISDIR;
		case VCHR:
		case VBLK:
		case VSOCK:
		case VFIFO:
			if (vap->va_flags != VNOVAL32)
				return EOPNOTSUPP;
			return 0;
		default:
			if (rdonly)
				return EROFS;
		}
	}
	return null_bypass(v);
}

// The layer's own file-system id, the lower one's attributes.
static int null_getattr(void *v)
{
	struct vop_getattr_args *ap = (struct vop_getattr_args *)v;
	int error = null_bypass(v);
	if (error != 0)
		return error;
	ap->a_vap->va_fsid = (uint32_t)ap->a_vp->v_mount->mnt_stat.f_fsid.val[0];
	return 0;
}

static int null_access(void *v)
{
	struct vop_access_args *ap = (struct vop_access_args *)v;
	struct vnode *vp = ap->a_vp;
	if ((ap->a_mode & VWRITE) && (vp->v_mount->mnt_flag & MF_RDONLY)) {
		switch (vp->v_type) {
		case VDIR:
		case VLNK:
		case VREG:
			return EROFS;
		default:
			break;
		}
	}
	return null_bypass(v);
}

static int null_open(void *v)
{
	struct vop_open_args *ap = (struct vop_open_args *)v;
	struct vnode *vp = ap->a_vp;
	struct vnode *ldvp = NULLVPTOLOWERVP(vp);
	int error = null_bypass(v);
	if (error == 0 && ldvp != nullptr)
		vp->v_object = ldvp->v_object;
	return error;
}

// Between two mounts the rename contract still holds: all four vnodes are
// released here.
static int null_rename(void *v)
{
	struct vop_rename_args *ap = (struct vop_rename_args *)v;
	struct vnode *tdvp = ap->a_tdvp, *fvp = ap->a_fvp, *fdvp = ap->a_fdvp, *tvp = ap->a_tvp;
	if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount)) {
		if (tdvp == tvp)
			vrele(tdvp);
		else
			vput(tdvp);
		if (tvp != nullptr)
			vput(tvp);
		vrele(fdvp);
		vrele(fvp);
		return EXDEV;
	}
	return null_bypass(v);
}

static int null_lock(void *v)
{
	struct vop_lock_args *ap = (struct vop_lock_args *)v;
	struct vnode *vp = ap->a_vp;
	int flags = ap->a_flags;
	struct thread *td = ap->a_td;
	if ((flags & (int)LK_INTERLOCK) == 0) {
		VI_LOCK(vp);
		ap->a_flags = flags |= (int)LK_INTERLOCK;
	}
	// A request for no lock (a reference taken with the lock already
	// held through the lower vnode) only gives up the interlock.
	if ((flags & (int)LK_TYPE_MASK) == 0) {
		VI_UNLOCK(vp);
		return 0;
	}
	struct null_node *nn = VTONULL(vp);
	struct vnode *lvp = nn != nullptr ? nn->null_lowervp : nullptr;
	if (lvp == nullptr)
		return vop_stdlock(ap);
	mtx_lock_flags(VI_MTX(lvp), MTX_DUPOK);
	VI_UNLOCK(vp);
	// Held: the lower vnode cannot be recycled while we sleep in its lock.
	vholdl(lvp);
	int error = VOP_LOCK(lvp, flags, td);
	if (VTONULL(vp) == nullptr && error == 0) {
		// Reclaimed while we slept: the upper vnode has its own lock now.
		int req = flags & (int)LK_TYPE_MASK;
		if (req == (int)LK_SHARED)
			flags = (int)LK_SHARED;
		else if (req == (int)LK_EXCLUSIVE || req == (int)LK_UPGRADE || req == (int)LK_EXCLUPGRADE)
			flags = (int)LK_EXCLUSIVE;
		else
			panic("Unsupported lock request %d\n", req);
		VOP_UNLOCK(lvp, 0, td);
		error = lockmgr(&vp->v_lock, (u_int)flags, nullptr, td);
	}
	vdrop(lvp);
	return error;
}

static int null_unlock(void *v)
{
	struct vop_unlock_args *ap = (struct vop_unlock_args *)v;
	struct vnode *vp = ap->a_vp;
	int flags = ap->a_flags;
	if (flags & (int)LK_INTERLOCK) {
		VI_UNLOCK(vp);
		ap->a_flags = flags &= ~(int)LK_INTERLOCK;
	}
	struct vnode *lvp = NULLVPTOLOWERVP(vp);
	if (lvp == nullptr)
		return vop_stdunlock(ap);
	return VOP_UNLOCK(lvp, flags, ap->a_td);
}

static int null_islocked(void *v)
{
	struct vop_islocked_args *ap = (struct vop_islocked_args *)v;
	return lockstatus(ap->a_vp->v_vnlock, ap->a_td);
}

// Nobody uses the upper vnode any more: it goes at once, so that it never
// pins its lower vnode.
static int null_inactive(void *v)
{
	struct vop_inactive_args *ap = (struct vop_inactive_args *)v;
	struct vnode *vp = ap->a_vp;
	vp->v_object = nullptr;
	vrecycle(vp, ap->a_td);
	return 0;
}

static int null_reclaim(void *v)
{
	struct vop_reclaim_args *ap = (struct vop_reclaim_args *)v;
	struct vnode *vp = ap->a_vp;
	struct null_node *xp = VTONULL(vp);
	struct vnode *lowervp = xp->null_lowervp;
	// A node discarded at creation was never in the hash and holds no
	// lower reference.
	if (lowervp != nullptr)
		null_hashrem(xp);
	VI_LOCK(vp);
	vp->v_data = nullptr;
	vp->v_object = nullptr;
	vp->v_vnlock = &vp->v_lock;
	if (lowervp != nullptr) {
		// The caller holds the shared lock through the lower vnode: it
		// keeps holding the upper one, now its own.
		lockmgr(vp->v_vnlock, LK_EXCLUSIVE | LK_INTERLOCK, VI_MTX(vp), curthread);
		vput(lowervp);
	} else
		VI_UNLOCK(vp);
	free(xp, M_NULLFSNODE);
	return 0;
}

static int null_getwritemount(void *v)
{
	struct vop_getwritemount_args *ap = (struct vop_getwritemount_args *)v;
	struct vnode *vp = ap->a_vp;
	VI_LOCK(vp);
	struct vnode *lowervp = NULLVPTOLOWERVP(vp);
	if (lowervp != nullptr) {
		vholdl(lowervp);
		VI_UNLOCK(vp);
		int error = VOP_GETWRITEMOUNT(lowervp, ap->a_mpp);
		vdrop(lowervp);
		return error;
	}
	VI_UNLOCK(vp);
	*ap->a_mpp = nullptr;
	return 0;
}

static int null_print(void *v)
{
	struct vop_print_args *ap = (struct vop_print_args *)v;
	struct vnode *vp = ap->a_vp;
	printf("\tvp=%p, lowervp=%p\n", (void *)vp, (void *)NULLVPTOLOWERVP(vp));
	return 0;
}

constinit struct vop_vector null_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_bypass = null_bypass;
	v.vop_access = null_access;
	v.vop_bmap = vop_eopnotsupp;
	v.vop_getattr = null_getattr;
	v.vop_getwritemount = null_getwritemount;
	v.vop_inactive = null_inactive;
	v.vop_islocked = null_islocked;
	v.vop_lock = null_lock;
	v.vop_lookup = null_lookup;
	v.vop_open = null_open;
	v.vop_print = null_print;
	v.vop_reclaim = null_reclaim;
	v.vop_rename = null_rename;
	v.vop_setattr = null_setattr;
	v.vop_strategy = vop_eopnotsupp;
	v.vop_unlock = null_unlock;
	return v;
}();
