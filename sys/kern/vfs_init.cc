// File-system types: registration with their operation tables, lookup by
// name, file-system ids, and the vfs part of the sysctl tree.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

// Keeps the list of registered file-system types and fills empty optional slots of their operation
// tables with defaults, so that callers need not test those for null. Module events lead to
// registration and removal, and a lookup by name can load a module and then search again for the
// type it brought. The rest makes up ids for mounts, finds mounts by id, and shows the types and a
// per-mount operation through sysctl.
struct vfsconfhead vfsconf = TAILQ_HEAD_INITIALIZER(vfsconf);
// The number the next type gets, one above the highest in use; numbering starts at 1.
int maxvfsconf = 1;
uint16_t mntid_base;
struct vattr va_null;
static bool va_null_done;

struct vfsconf *vfs_byname(const char *name)
{
	if (strcmp(name, "ffs") == 0)
		name = "ufs";
	struct vfsconf *vfsp;
	TAILQ_FOREACH(vfsp, &vfsconf, vfc_list) {
		if (strcmp(name, vfsp->vfc_name) == 0)
			return vfsp;
	}
	return nullptr;
}

struct vfsconf *vfs_byname_kld(const char *name, struct thread *td, int *error)
{
	struct vfsconf *vfsp = vfs_byname(name);
	// A type already on the list is returned before any privilege test and with *error unwritten,
	// so the pointer is what tells success.
	if (vfsp != nullptr)
		return vfsp;
	*error = suser(td);
	if (*error != 0)
		return nullptr;
	*error = securelevel_gt(td->td_ucred, 0);
	if (*error != 0)
		return nullptr;
	// The module named after the type, held while the type is looked for.
	linker_file_t lf = nullptr;
	*error = linker_load_module(nullptr, name, nullptr, nullptr, &lf);
	if (lf == nullptr)
		*error = ENODEV;
	if (*error != 0)
		return nullptr;
	// The raised count holds the module after a successful return. It is taken back below only if
	// the module brought no type of that name.
	lf->userrefs++;
	vfsp = vfs_byname(name);
	if (vfsp == nullptr) {
		lf->userrefs--;
		linker_file_unload(lf, LINKER_UNLOAD_FORCE);
		*error = ENODEV;
	}
	return vfsp;
}

// ---- Defaults of empty vfsops slots.

static int vfs_stdroot(struct mount *, int, struct vnode **, struct thread *) { return EOPNOTSUPP; }
static int vfs_stdquotactl(struct mount *, int, uid_t, void *, struct thread *) { return EOPNOTSUPP; }
static int vfs_stdstatfs(struct mount *, struct statfs *, struct thread *) { return EOPNOTSUPP; }
static int vfs_stdnosync(struct mount *, int, struct thread *) { return 0; }
static int vfs_stdvget(struct mount *, uint32_t, int, struct vnode **) { return EOPNOTSUPP; }
static int vfs_stdfhtovp(struct mount *, void *, struct vnode **) { return EOPNOTSUPP; }
static int vfs_stdvptofh(struct vnode *, void *) { return EOPNOTSUPP; }
static int vfs_stdinit(struct vfsconf *) { return 0; }
// Must be 0, since vfs_unregister keeps the type registered on any other result.
static int vfs_stduninit(struct vfsconf *) { return 0; }
static int vfs_stdsysctl(struct mount *, int, struct sysctl_req *) { return EOPNOTSUPP; }

int vfs_stdextattrctl(struct mount *, int, struct vnode *vp, int, const char *, struct thread *td)
{
	// vp arrives locked and goes back unlocked even though the operation is refused.
	if (vp != nullptr)
		VOP_UNLOCK(vp, 0, td);
	return EOPNOTSUPP;
}

int vfs_stdcheckexp(struct mount *mp, void *, int *extflagsp, struct ucred **credanonp)
{
	// Only the default entry is kept, so the address is not looked at.
	struct netexport *nep = (struct netexport *)mp->mnt_export;
	// Both flags are needed. vfs_export sets MF_DEFEXPORTED only for a request with no address, so
	// a mount exported just to particular addresses has MF_EXPORTED alone and gets EACCES.
	if (nep != nullptr && (mp->mnt_flag & (MF_EXPORTED | MF_DEFEXPORTED)) == (MF_EXPORTED | MF_DEFEXPORTED)) {
		*extflagsp = nep->ne_defexported.netc_exflags;
		*credanonp = nep->ne_defexported.netc_anon;
		return 0;
	}
	return EACCES;
}

int vfs_stdsync(struct mount *mp, int waitfor, struct thread *td)
{
	int lockreq = (int)(LK_EXCLUSIVE | LK_INTERLOCK);
	// Unless asked to wait, a vnode someone else has locked is skipped instead of holding up the
	// whole pass.
	if (waitfor != MNT_WAIT)
		lockreq |= (int)LK_NOWAIT;
	int allerror = 0;
	struct vnode *mvp;
	MNT_ILOCK(mp);
loop:
	for (struct vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		VI_LOCK(vp);
		if (vp->v_bufobj.bo_dirty.bv_cnt == 0) {
			VI_UNLOCK(vp);
			continue;
		}
		// vget and the flush can sleep, so the mount interlock is dropped first; the vnode
		// interlock protects vp until vget takes it over.
		MNT_IUNLOCK(mp);
		int error = vget(vp, lockreq, td);
		if (error != 0) {
			MNT_ILOCK(mp);
			// The vnode died, so the walk starts again from the front. The marker of the old walk
			// has to be freed first or it would stay in the mount's list.
			if (error == ENOENT) {
				__mnt_vnode_markerfree(&mvp, mp);
				goto loop;
			}
			continue;
		}
		error = VOP_FSYNC(vp, waitfor, td);
		// The pass goes on after a failed flush, and the last such error is the one returned.
		if (error != 0)
			allerror = error;
		VOP_UNLOCK(vp, 0, td);
		vrele(vp);
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	return allerror;
}

// ---- Registration.

int vfs_register(struct vfsconf *vfc)
{
	if (!va_null_done) {
		vattr_null(&va_null);
		va_null_done = true;
	}
	if (vfc->vfc_version != VFS_VERSION) {
		printf("ERROR: filesystem %s, unsupported ABI version %x\n", vfc->vfc_name, vfc->vfc_version);
		return EINVAL;
	}
	if (vfs_byname(vfc->vfc_name) != nullptr)
		return EEXIST;
	vfc->vfc_typenum = maxvfsconf++;
	TAILQ_INSERT_TAIL(&vfsconf, vfc, vfc_list);
	// A type's own sysctl node takes the type number as its oid number. It is taken out and put
	// back because that number decides its place among its siblings.
	struct sysctl_oid *oidp = sysctl_find_oidname(vfc->vfc_name, &sysctl__vfs_children);
	if (oidp != nullptr) {
		sysctl_unregister_oid(oidp);
		oidp->oid_number = vfc->vfc_typenum;
		sysctl_register_oid(oidp);
	}
	struct vfsops *ops = vfc->vfc_vfsops;
	if (ops->vfs_root == nullptr)
		ops->vfs_root = vfs_stdroot;
	if (ops->vfs_quotactl == nullptr)
		ops->vfs_quotactl = vfs_stdquotactl;
	if (ops->vfs_statfs == nullptr)
		ops->vfs_statfs = vfs_stdstatfs;
	if (ops->vfs_sync == nullptr)
		ops->vfs_sync = vfs_stdnosync;
	if (ops->vfs_vget == nullptr)
		ops->vfs_vget = vfs_stdvget;
	if (ops->vfs_fhtovp == nullptr)
		ops->vfs_fhtovp = vfs_stdfhtovp;
	if (ops->vfs_checkexp == nullptr)
		ops->vfs_checkexp = vfs_stdcheckexp;
	if (ops->vfs_vptofh == nullptr)
		ops->vfs_vptofh = vfs_stdvptofh;
	if (ops->vfs_init == nullptr)
		ops->vfs_init = vfs_stdinit;
	if (ops->vfs_uninit == nullptr)
		ops->vfs_uninit = vfs_stduninit;
	if (ops->vfs_extattrctl == nullptr)
		ops->vfs_extattrctl = vfs_stdextattrctl;
	if (ops->vfs_sysctl == nullptr)
		ops->vfs_sysctl = vfs_stdsysctl;
	(void)(*ops->vfs_init)(vfc);
	return 0;
}

int vfs_unregister(struct vfsconf *vfc)
{
	struct vfsconf *vfsp = vfs_byname(vfc->vfc_name);
	if (vfsp == nullptr)
		return EINVAL;
	// A type in use cannot go, and its own uninit can still refuse; both are settled before the
	// list changes, so an error leaves the type registered.
	if (vfsp->vfc_refcount != 0)
		return EBUSY;
	if (vfc->vfc_vfsops->vfs_uninit != nullptr) {
		int error = (*vfc->vfc_vfsops->vfs_uninit)(vfsp);
		if (error != 0)
			return error;
	}
	TAILQ_REMOVE(&vfsconf, vfsp, vfc_list);
	// Only numbers at the top are used again. With types 1, 2 and 3, removing 3 makes the next
	// number 3, while removing 2 leaves it at 4; an empty list goes back to 1.
	int maxtypenum = 0;
	TAILQ_FOREACH(vfsp, &vfsconf, vfc_list) {
		if (maxtypenum < vfsp->vfc_typenum)
			maxtypenum = vfsp->vfc_typenum;
	}
	maxvfsconf = maxtypenum + 1;
	return 0;
}

int vfs_modevent(module_t, int type, void *data)
{
	struct vfsconf *vfc = (struct vfsconf *)data;
	switch (type) {
	case MOD_LOAD:
		return vfc != nullptr ? vfs_register(vfc) : 0;
	case MOD_UNLOAD:
		return vfc != nullptr ? vfs_unregister(vfc) : 0;
	default:
		return EOPNOTSUPP;
	}
}

// ---- File-system ids.

struct mount *vfs_getvfs(struct fsid32 *fsid)
{
	mtx_lock(&mountlist_mtx);
	struct mount *mp;
	TAILQ_FOREACH(mp, &mountlist, mnt_list) {
		if (mp->mnt_stat.f_fsid.val[0] == fsid->val[0] && mp->mnt_stat.f_fsid.val[1] == fsid->val[1]) {
			mtx_unlock(&mountlist_mtx);
			return mp;
		}
	}
	mtx_unlock(&mountlist_mtx);
	return nullptr;
}

void vfs_getnewfsid(struct mount *mp)
{
	// Covers the counter and the search together. vfs_getvfs takes mountlist_mtx inside it, which
	// fixes the order of the two mutexes.
	mtx_lock(&mntid_mtx);
	int mtype = (int)mp->mnt_vfc->vfc_typenum;
	struct fsid32 tfsid;
	tfsid.val[1] = mtype;
	mtype = (mtype & 0xff) << 24;
	for (;;) {
		// The type's low byte goes on top, and the counter's two bytes go around a fixed 0xff
		// byte. Type 3 with mntid_base 0x1234 gives 0x0312ff34; if a mount has that id, the next
		// try is 0x0312ff35. Types whose numbers share a low byte still differ in val[1].
		tfsid.val[0] = (int32_t)((uint32_t)mtype | (((uint32_t)mntid_base & 0xff00) << 8) | 0xff00 |
		    ((uint32_t)mntid_base & 0xff));
		mntid_base++;
		if (vfs_getvfs(&tfsid) == nullptr)
			break;
	}
	mp->mnt_stat.f_fsid = tfsid;
	mtx_unlock(&mntid_mtx);
}

// ---- The sysctl tree.

static void vfsconf_export(const struct vfsconf *vfsp, struct xvfsconf *xvfsp)
{
	// The record is copied out whole, so padding and the rest of the name must be zero.
	bzero(xvfsp, sizeof(*xvfsp));
	strlcpy(xvfsp->vfc_name, vfsp->vfc_name, sizeof(xvfsp->vfc_name));
	xvfsp->vfc_typenum = vfsp->vfc_typenum;
	xvfsp->vfc_refcount = vfsp->vfc_refcount;
	xvfsp->vfc_flags = vfsp->vfc_flags;
}

static int sysctl_vfs_conflist(SYSCTL_HANDLER_ARGS)
{
	struct vfsconf *vfsp;
	TAILQ_FOREACH(vfsp, &vfsconf, vfc_list) {
		struct xvfsconf xvfsp;
		vfsconf_export(vfsp, &xvfsp);
		int error = SYSCTL_OUT(req, &xvfsp, sizeof(xvfsp));
		if (error != 0)
			return error;
	}
	return 0;
}
SYSCTL_PROC(_vfs, OID_AUTO, conflist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_vfs_conflist,
    "S,xvfsconf", "List of all configured filesystems");

static int sysctl_vfs_generic(SYSCTL_HANDLER_ARGS)
{
	int *name = (int *)arg1;
	u_int namelen = (u_int)arg2;
	printf("WARNING: userland calling deprecated sysctl, please rebuild world\n");
	if (namelen == 0) {
		struct vfsconf *vfsp;
		TAILQ_FOREACH(vfsp, &vfsconf, vfc_list) {
			// The operation table's address stays inside: the record
			// carries zero in its place.
			struct ovfsconf ovfs;
			bzero(&ovfs, sizeof(ovfs));
			strlcpy(ovfs.vfc_name, vfsp->vfc_name, sizeof(ovfs.vfc_name));
			ovfs.vfc_index = vfsp->vfc_typenum;
			ovfs.vfc_refcount = vfsp->vfc_refcount;
			ovfs.vfc_flags = vfsp->vfc_flags;
			int error = SYSCTL_OUT(req, &ovfs, sizeof(ovfs));
			if (error != 0)
				return error;
		}
		return 0;
	}
	switch (name[0]) {
	case 1:   // highest type number
		if (namelen != 1)
			return ENOTDIR;
		return SYSCTL_OUT(req, &maxvfsconf, sizeof(int));
	case 2: { // one type's record
		if (namelen != 2)
			return ENOTDIR;
		struct vfsconf *vfsp;
		TAILQ_FOREACH(vfsp, &vfsconf, vfc_list) {
			if (vfsp->vfc_typenum == name[1])
				break;
		}
		// TAILQ_FOREACH leaves vfsp null when it runs off the end, so null here means no type has
		// that number.
		if (vfsp == nullptr)
			return EOPNOTSUPP;
		struct xvfsconf xvfsp;
		vfsconf_export(vfsp, &xvfsp);
		return SYSCTL_OUT(req, &xvfsp, sizeof(xvfsp));
	}
	default:
		return EOPNOTSUPP;
	}
}
SYSCTL_NODE(_vfs, 0, generic, CTLFLAG_RD, sysctl_vfs_generic, "Generic filesystem");

// vfs.ctl: a request for one mounted file system's own sysctl operation.
struct vfsidctl {
	int32_t vc_vers;
	struct fsid32 vc_fsid;
	char vc_fstypename[MFSNAMELEN];
	int32_t vc_op;
	uint32_t vc_ptr;
	uint32_t vc_len;
	uint32_t vc_spare[12];
};
// The sum is 4 + 8 + 16 + 4 + 4 + 4 + 48. The user address is held in 32 bits, so the layout does
// not depend on the kernel's pointer size.
static_assert(sizeof(struct vfsidctl) == 88, "vfsidctl layout");

static int sysctl_vfs_ctl(SYSCTL_HANDLER_ARGS)
{
	struct vfsidctl vc;
	int error = SYSCTL_IN(req, &vc, sizeof(vc));
	if (error != 0)
		return error;
	if (vc.vc_vers != VFS_CTL_VERS1)
		return EINVAL;
	struct mount *mp = vfs_getvfs(&vc.vc_fsid);
	if (mp == nullptr)
		return ENOENT;
	// The name comes from a user program and may lack the terminator that strcmp needs.
	vc.vc_fstypename[MFSNAMELEN - 1] = '\0';
	if (strcmp(vc.vc_fstypename, "*") != 0 && strcmp(vc.vc_fstypename, mp->mnt_vfc->vfc_name) != 0)
		return EINVAL;
	// The handler's own input is the buffer described inside the request. Reading vc moved newidx
	// on to 88, so it goes back to 0 for the handler to read that buffer from its start.
	req->newptr = (const void *)(uintptr_t)vc.vc_ptr;
	req->newlen = vc.vc_len;
	req->newidx = 0;
	return (*mp->mnt_op->vfs_sysctl)(mp, vc.vc_op, req);
}
SYSCTL_PROC(_vfs, OID_AUTO, ctl, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 0, sysctl_vfs_ctl, "", "Sysctl by fsid");
