// Names made and removed in UFS directories: create, mknod (FIFOs and
// device nodes), mkdir, rmdir, link, remove, rename, symlink.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/ioflag.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"

int ufs_direnter(struct vnode *dvp, uint32_t ino, uint16_t mode, const char *name, int namelen, struct ucred *cred);
int ufs_dirremove(struct vnode *dvp, struct inode *ip, uint32_t flags);
int ufs_dirrewrite(struct vnode *dvp, struct inode *oip, uint32_t ino, uint16_t mode);
int ufs_direnter_dir(struct vnode *dvp, uint32_t ino, uint16_t mode, const char *name, int namelen, struct ucred *cred,
    struct buf *newdirbp);
int ufs_dirremove_rm(struct vnode *dvp, struct inode *ip, uint32_t flags, int isrmdir);
int ufs_dirrewrite_rm(struct vnode *dvp, struct inode *oip, uint32_t ino, uint16_t mode, int isrmdir);
int ufs_dirempty(struct inode *ip, uint32_t parent);
int ufs_checkpath(struct inode *source, struct inode *target, struct thread *td);
int ufs_dirlocate(struct vnode *vdp, const char *name, int namelen, uint32_t *ino);
extern struct vop_vector ffs_fifoops1;

inline constexpr int16_t UFS_LINK_MAX = 32767;

// Inode writes of the name calls wait, except on an asynchronous mount or
// under soft updates (the entries wait for the inodes instead).
static int ufs_waitfor(struct vnode *vp) { return (vp->v_mount->mnt_flag & (MF_ASYNC | MF_SOFTDEP)) ? 0 : 1; }
static bool ufs_softdep(struct vnode *vp) { return (vp->v_mount->mnt_flag & MF_SOFTDEP) != 0; }

// A link more or fewer; soft updates keep the count's distance to the
// effective one.
static void ufs_addlink(struct inode *ip, int delta)
{
	ip_add_nlink(ip, delta);
	ip->inode_flags |= INO_CHANGED;
	if (ufs_softdep(ip->vnode))
		softdep_change_linkcnt(ip);
}

static uint16_t ufs_typebits(enum vtype t)
{
	switch (t) {
	case VFIFO: return 0x1000;
	case VCHR: return 0x2000;
	case VDIR: return UFS_IFDIR;
	case VBLK: return 0x6000;
	case VLNK: return UFS_IFLNK;
	case VSOCK: return 0xc000;
	default: return UFS_IFREG;
	}
}

static enum vtype ufs_vtype_of(uint16_t mode)
{
	switch (mode & UFS_IFMT) {
	case 0x1000: return VFIFO;
	case 0x2000: return VCHR;
	case UFS_IFDIR: return VDIR;
	case 0x6000: return VBLK;
	case UFS_IFLNK: return VLNK;
	case 0xc000: return VSOCK;
	default: return VREG;
	}
}

// A fresh inode of the given mode, owned by the caller, in the group of the
// directory; locked, with one link, not yet named.
static int ufs_newinode(struct vnode *dvp, uint16_t mode, struct componentname *cnp, struct vnode **vpp)
{
	struct inode *dp = VTOI(dvp);
	struct vnode *tvp;
	int error = ffs_valloc(dvp, mode, cnp->cn_cred, &tvp);
	if (error != 0)
		return error;
	struct inode *ip = VTOI(tvp);
	ip_set_owner(ip, cnp->cn_cred->cr_uid, dp->gid);
	if ((mode & 02000) && !groupmember(ip->gid, cnp->cn_cred) && suser_cred(cnp->cn_cred, PRIV_ALLOWJAIL) != 0)
		mode &= (uint16_t)~02000;
	ip_set_mode(ip, mode);
	ip_set_nlink(ip, 1);
	tvp->v_type = ufs_vtype_of(mode);
	if (tvp->v_type == VFIFO)
		tvp->v_op = ip_ufs1(ip) ? &ffs_fifoops1 : &ffs_fifoops2;
	ip->inode_flags |= INO_ACCESSED | INO_CHANGED | INO_UPDATED;
	// Made over a whiteout: the names below it stay hidden.
	if (cnp->cn_flags & WHITEOUTFOUND)
		ip_set_flags(ip, ip->file_flags | UF_OPAQUE);
	*vpp = tvp;
	return 0;
}

// Names the new inode in the directory; on failure the inode goes again
// (no links, released when its vnode goes).
static int ufs_name_inode(struct vnode *dvp, struct vnode *tvp, struct componentname *cnp)
{
	struct inode *ip = VTOI(tvp);
	int error = ffs_update(tvp, ufs_waitfor(tvp));
	if (error == 0)
		error = ufs_direnter(dvp, ip->number, ip->mode, cnp->cn_nameptr, cnp->cn_namelen, cnp->cn_cred);
	if (error != 0) {
		ip_set_nlink(ip, 0);
		ip->inode_flags |= INO_CHANGED;
		vput(tvp);
	}
	return error;
}

static int ufs_makeinode(uint16_t mode, struct vnode *dvp, struct vnode **vpp, struct componentname *cnp)
{
	*vpp = nullptr;
	if ((mode & UFS_IFMT) == 0)
		mode |= UFS_IFREG;
	struct vnode *tvp;
	int error = ufs_newinode(dvp, mode, cnp, &tvp);
	if (error != 0)
		return error;
	if ((error = ufs_name_inode(dvp, tvp, cnp)) != 0)
		return error;
	*vpp = tvp;
	return 0;
}

static uint16_t ufs_vattr_mode(const struct vattr *vap)
{
	return (uint16_t)(ufs_typebits(vap->va_type) | (vap->va_mode & 07777));
}

int ufs_create(void *v)
{
	struct vop_create_args *ap = (struct vop_create_args *)v;
	return ufs_makeinode(ufs_vattr_mode(ap->a_vap), ap->a_dvp, ap->a_vpp, ap->a_cnp);
}

// A node made, then its vnode dropped and read again from the inode, so
// that it is set up as any other vnode of its type.
int ufs_mknod(void *v)
{
	struct vop_mknod_args *ap = (struct vop_mknod_args *)v;
	struct vattr *vap = ap->a_vap;
	struct vnode **vpp = ap->a_vpp;
	if (vap->va_type == VBAD || vap->va_type == VNON)
		return EINVAL;
	int error = ufs_makeinode(ufs_vattr_mode(vap), ap->a_dvp, vpp, ap->a_cnp);
	if (error != 0)
		return error;
	struct inode *ip = VTOI(*vpp);
	ip->inode_flags |= INO_ACCESSED | INO_CHANGED | INO_UPDATED;
	if (vap->va_rdev != VNOVAL32)
		ip_set_db(ip, 0, (int64_t)vap->va_rdev);  // all 32 bits; a UFS2 word's upper half 0
	struct mount *mp = (*vpp)->v_mount;
	uint32_t ino = ip->number;
	(*vpp)->v_type = VNON;
	vgone(*vpp);
	vput(*vpp);
	*vpp = nullptr;
	if ((error = ffs_vgetf(mp, ino, (int)LK_EXCLUSIVE, vpp, ap->a_cnp->cn_thread)) != 0)
		*vpp = nullptr;
	return error;
}


// The first entries of a new directory, in the new and the old format.
static const dirtemplate mastertemplate = {0, 12, (uint8_t)(UFS_IFDIR >> 12), 1, ".", 0, DIRBLKSIZ - 12,
	(uint8_t)(UFS_IFDIR >> 12), 2, ".."};
static const odirtemplate omastertemplate = {0, 12, 1, ".", 0, DIRBLKSIZ - 12, 2, ".."};
int ufs_mkdir(void *v)
{
	struct vop_mkdir_args *ap = (struct vop_mkdir_args *)v;
	struct vnode *dvp = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;
	struct inode *dp = VTOI(dvp);
	*ap->a_vpp = nullptr;
	if (dp->nlink >= UFS_LINK_MAX)
		return EMLINK;
	struct vnode *tvp;
	// Set-id and sticky bits asked for are dropped.
	int error = ufs_newinode(dvp, (uint16_t)(UFS_IFDIR | (ap->a_vap->va_mode & 0777)), cnp, &tvp);
	if (error != 0)
		return error;
	struct inode *ip = VTOI(tvp);
	ip_set_nlink(ip, 2);
	// The parent's link for ".." first, then the new block, then the name.
	ufs_addlink(dp, 1);
	struct buf *bp = nullptr;
	if ((error = ffs_update(dvp, ufs_waitfor(dvp))) == 0) {
		if ((error = ffs_balloc(tvp, 0, DIRBLKSIZ, cnp->cn_cred, BA_CLRBUF, &bp)) == 0) {
			char tmpl[DIRBLKSIZ] = {};
			if (dvp->v_mount->mnt_maxsymlinklen > 0) {
				dirtemplate t = mastertemplate;
				t.dot_ino = ip->number;
				t.dotdot_ino = dp->number;
				memcpy(tmpl, &t, sizeof(t));
			} else {
				odirtemplate t = omastertemplate;
				t.dot_ino = ip->number;
				t.dotdot_ino = dp->number;
				memcpy(tmpl, &t, sizeof(t));
			}
			bcopy(tmpl, bp->b_data, DIRBLKSIZ);
			// Under soft updates the rest of the fragment may reach the
			// disk with the directory: each further piece is one empty
			// entry.
			if (ufs_softdep(dvp)) {
				for (int off = DIRBLKSIZ; off + DIRBLKSIZ <= bp->b_bcount; off += DIRBLKSIZ) {
					dir_entry *e = (dir_entry *)(bp->b_data + off);
					e->reclen = DIRBLKSIZ;
				}
			}
			ip_set_size(ip, DIRBLKSIZ);
			// The block reaches the disk before the name that leads to it
			// (under soft updates the name waits for it).
			if (ufs_softdep(dvp))
				error = 0;
			else if (ufs_waitfor(dvp) == 0) {
				bdwrite(bp);
				bp = nullptr;
				error = 0;
			} else {
				error = bwrite(bp);
				bp = nullptr;
			}
		} else
			bp = nullptr;
	}
	if (error == 0) {
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		if ((error = ffs_update(tvp, ufs_waitfor(tvp))) == 0) {
			error = ufs_direnter_dir(dvp, ip->number, ip->mode, cnp->cn_nameptr, cnp->cn_namelen, cnp->cn_cred, bp);
			bp = nullptr;
		}
	}
	if (bp != nullptr)
		bdwrite(bp);
	if (error != 0) {
		ufs_addlink(dp, -1);
		(void)ffs_update(dvp, ufs_softdep(dvp) ? 0 : 1);
		ip_set_nlink(ip, 0);
		ip->inode_flags |= INO_CHANGED;
		vput(tvp);
		return error;
	}
	*ap->a_vpp = tvp;
	return 0;
}

int ufs_rmdir(void *v)
{
	struct vop_rmdir_args *ap = (struct vop_rmdir_args *)v;
	struct vnode *dvp = ap->a_dvp, *vp = ap->a_vp;
	struct inode *dp = VTOI(dvp), *ip = VTOI(vp);
	if (dp == ip)
		return EINVAL;
	if ((ip->inode_flags & INO_RENAMING) || ip->effnlink < 2)
		return EINVAL;
	if (!ufs_dirempty(ip, dp->number))
		return ENOTEMPTY;
	if ((dp->file_flags & SF_APPEND_ANY) || (ip->file_flags & FF_UNLINK_PROTECTED) ||
	    ufs_untrusted_immutable_check(ip->file_flags, ap->a_cnp->cn_thread, ap->a_cnp->cn_cred))
		return EPERM;
	if (vp->v_mountedhere != nullptr)
		return EINVAL;
	if (ufs_softdep(dvp)) {
		// Its "." and its parent's link for ".." go with the name, once
		// the block without it is on disk; the blocks go after.
		dp->effnlink--;
		ip->effnlink--;
		softdep_change_linkcnt(dp);
		softdep_change_linkcnt(ip);
		int error = ufs_dirremove_rm(dvp, ip, ap->a_cnp->cn_flags, 1);
		if (error != 0) {
			dp->effnlink++;
			ip->effnlink++;
			softdep_change_linkcnt(dp);
			softdep_change_linkcnt(ip);
			return error;
		}
		cache_purge(dvp);
		cache_purge(vp);
		return 0;
	}
	int error = ufs_dirremove(dvp, nullptr, ap->a_cnp->cn_flags);
	if (error != 0)
		return error;
	ip_set_nlink(dp, (int16_t)(dp->nlink - 1));
	dp->inode_flags |= INO_CHANGED;
	(void)ffs_update(dvp, 1);
	cache_purge(dvp);
	// Its "." and its name go; the blocks go with the last reference.
	ip_set_nlink(ip, 0);
	ip->inode_flags |= INO_CHANGED;
	error = ffs_truncate(vp, 0, ufs_waitfor(vp) ? IO_SYNC : 0, nullptr);
	cache_purge(vp);
	return error;
}

int ufs_remove(void *v)
{
	struct vop_remove_args *ap = (struct vop_remove_args *)v;
	struct inode *ip = VTOI(ap->a_vp);
	if ((ip->file_flags & FF_UNLINK_PROTECTED) ||
	    ufs_untrusted_immutable_check(ip->file_flags, ap->a_cnp->cn_thread, ap->a_cnp->cn_cred) ||
	    (VTOI(ap->a_dvp)->file_flags & SF_APPEND_ANY))
		return EPERM;
	int error = ufs_dirremove(ap->a_dvp, ip, ap->a_cnp->cn_flags);
	// Its pages go with it: nothing left to write them for.
	if (ip->nlink <= 0)
		ap->a_vp->v_vflag |= VV_SKIPSYNC;
	cache_purge(ap->a_vp);
	return error;
}

int ufs_link(void *v)
{
	struct vop_link_args *ap = (struct vop_link_args *)v;
	struct vnode *tdvp = ap->a_tdvp, *vp = ap->a_vp;
	struct componentname *cnp = ap->a_cnp;
	if (tdvp->v_mount != vp->v_mount)
		return EXDEV;
	struct inode *ip = VTOI(vp);
	if (ip->nlink >= UFS_LINK_MAX)
		return EMLINK;
	if ((ip->file_flags & (FF_IMMUTABLE_ANY | SF_APPEND_ANY)) ||
	    ufs_untrusted_immutable_check(ip->file_flags, cnp->cn_thread, cnp->cn_cred))
		return EPERM;
	ufs_addlink(ip, 1);
	int error = ffs_update(vp, ufs_waitfor(vp));
	if (error == 0)
		error = ufs_direnter(tdvp, ip->number, ip->mode, cnp->cn_nameptr, cnp->cn_namelen, cnp->cn_cred);
	if (error != 0) {
		ufs_addlink(ip, -1);
		(void)ffs_update(vp, ufs_waitfor(vp));
	}
	return error;
}

// The link is named first, as any new file; its text then goes where the
// block pointers would be, or, when longer, into the file's data.
int ufs_symlink(void *v)
{
	struct vop_symlink_args *ap = (struct vop_symlink_args *)v;
	struct vnode *dvp = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;
	int len = (int)strlen(ap->a_target);
	int error = ufs_makeinode((uint16_t)(UFS_IFLNK | (ap->a_vap->va_mode & 07777)), dvp, ap->a_vpp, cnp);
	if (error != 0)
		return error;
	struct vnode *vp = *ap->a_vpp;
	struct inode *ip = VTOI(vp);
	if (len < dvp->v_mount->mnt_maxsymlinklen) {
		char *text = ip_ufs1(ip) ? (char *)ip->dinode.v1->dino_direct : (char *)ip->dinode.v2->dino_direct;
		bcopy(ap->a_target, text, (size_t)len);
		ip_set_size(ip, (uint64_t)len);
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		return 0;
	}
	error = vn_rdwr(UIO_WRITE, vp, ap->a_target, len, 0, UIO_SYSSPACE, IO_NODELOCKED | IO_NOMACCHECK, cnp->cn_cred,
	    nullptr, nullptr, cnp->cn_thread);
	if (error == 0)
		return 0;
	// A link whose text could not be written is taken back: the caller
	// is told it failed, so no name of it may stay behind.
	uint32_t found;
	if (ufs_dirlocate(dvp, cnp->cn_nameptr, cnp->cn_namelen, &found) == 0 && found == ip->number)
		(void)ufs_dirremove(dvp, ip, 0);
	vput(vp);
	*ap->a_vpp = nullptr;
	return error;
}

// Whiteouts: asked whether they can be made, made, or taken away again.
int ufs_whiteout(void *v)
{
	struct vop_whiteout_args *ap = (struct vop_whiteout_args *)v;
	struct vnode *dvp = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;
	switch (ap->a_flags) {
	case 0:
		return dvp->v_mount->mnt_maxsymlinklen > 0 ? 0 : EOPNOTSUPP;
	case 1:
		if (dvp->v_mount->mnt_maxsymlinklen <= 0)
			return EOPNOTSUPP;
		return ufs_direnter(dvp, UFS_WINO, (uint16_t)(UFS_DT_WHT << 12), cnp->cn_nameptr, cnp->cn_namelen, cnp->cn_cred);
	case 2:
		cnp->cn_flags &= ~FINDWHITEOUT;
		return ufs_dirremove(dvp, nullptr, cnp->cn_flags);
	default:
		panic("ufs_whiteout: unknown op");
	}
}

static bool is_dot_name(const struct componentname *cnp)
{
	return (cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.') ||
	    (cnp->cn_namelen == 2 && cnp->cn_nameptr[0] == '.' && cnp->cn_nameptr[1] == '.');
}

// Renames with the target directory (and target, when there is one) locked
// and the source side referenced: link under the new name, then remove the
// old one; a directory moved to another parent has its ".." re-pointed.
int ufs_rename(void *v)
{
	struct vop_rename_args *ap = (struct vop_rename_args *)v;
	struct vnode *fdvp = ap->a_fdvp, *fvp = ap->a_fvp, *tdvp = ap->a_tdvp, *tvp = ap->a_tvp;
	struct componentname *fcnp = ap->a_fcnp, *tcnp = ap->a_tcnp;
	struct thread *td = fcnp->cn_thread;
	int error = 0;
	bool flocked = false, fdlocked = false, tdvp_held = true, renaming = false;
	struct inode *ip = VTOI(fvp), *tdp = VTOI(tdvp);
	struct inode *xp = tvp != nullptr ? VTOI(tvp) : nullptr;
	bool dir = fvp->v_type == VDIR, newparent = fdvp != tdvp;
	uint32_t found;
	if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && tvp->v_mount != tdvp->v_mount)) {
		error = EXDEV;
		goto out;
	}
	// The name replaced goes as an unlink would; the new name is appended.
	if ((xp != nullptr && ((xp->file_flags & FF_UNLINK_PROTECTED) ||
				  ufs_untrusted_immutable_check(xp->file_flags, td, tcnp->cn_cred))) ||
	    (tdp->file_flags & SF_APPEND_ANY)) {
		error = EPERM;
		goto out;
	}
	if (fvp == tvp) {
		printf("ufs_rename: fvp == tvp (can't happen)\n");
		error = 0;
		goto out;
	}
	if (dir && ((fcnp->cn_namelen == 2 && fcnp->cn_nameptr[0] == '.' && fcnp->cn_nameptr[1] == '.') ||
		       (tcnp->cn_namelen == 2 && tcnp->cn_nameptr[0] == '.' && tcnp->cn_nameptr[1] == '.'))) {
		error = EINVAL;
		goto out;
	}
	// A directory renamed to a name inside itself: the target's directory
	// is the source (already locked by the lookup), or below it.
	if (dir && (is_dot_name(fcnp) || fvp == fdvp || fvp == tdvp)) {
		error = EINVAL;
		goto out;
	}
	// The source's directory as the target: never empty, as it holds the
	// source.
	if (tvp == fdvp) {
		error = dir ? ENOTEMPTY : EISDIR;
		goto out;
	}
	// A directory moving below another parent: the ancestor walk locks
	// parents, so the target side is let go first and looked up again after.
	if (dir && newparent) {
		// Its ".." is rewritten: the caller must be able to write it.
		if ((error = vn_lock(fvp, (int)LK_EXCLUSIVE, td)) != 0)
			goto out;
		error = VOP_ACCESS(fvp, VWRITE, tcnp->cn_cred, td);
		VOP_UNLOCK(fvp, 0, td);
		if (error != 0)
			goto out;
		if (tvp != nullptr) {
			if (tvp == tdvp)
				vrele(tvp);
			else
				vput(tvp);
			tvp = nullptr;
			xp = nullptr;
		}
		VOP_UNLOCK(tdvp, 0, td);
		error = ufs_checkpath(ip, tdp, td);
		if (error == 0 && (tcnp->cn_flags & SAVESTART) == 0)
			panic("ufs_rename: lost to startdir");
		if (error == 0) {
			// relookup takes a reference of its own, or drops ours on failure.
			error = relookup(tdvp, &tvp, tcnp);
			if (error != 0) {
				tdvp_held = false;
				goto out;
			}
			vrele(tdvp);
		} else {
			vn_lock(tdvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
			goto out;
		}
		// The target name again, as it may have changed meanwhile.
		xp = tvp != nullptr ? VTOI(tvp) : nullptr;
		if (tvp == fvp)
			goto out;
		if (tvp != nullptr && tvp->v_mount != tdvp->v_mount) {
			error = EXDEV;
			goto out;
		}
		if (tvp != nullptr && tvp->v_type != VDIR) {
			error = ENOTDIR;
			goto out;
		}
		if (tvp == fdvp) {
			error = ENOTEMPTY;
			goto out;
		}
	}
	// A name in a sticky directory is replaced only by the owner of the
	// directory or of the file it names, as it would be removed.
	if (tvp != nullptr && (tdp->mode & 01000) && VOP_ACCESS(tdvp, VADMIN, tcnp->cn_cred, td) != 0 &&
	    VOP_ACCESS(tvp, VADMIN, tcnp->cn_cred, td) != 0) {
		error = EPERM;
		goto out;
	}
	if ((error = vn_lock(fvp, (int)LK_EXCLUSIVE, td)) != 0)
		goto out;
	flocked = true;
	if ((ip->file_flags & FF_UNLINK_PROTECTED) || ufs_untrusted_immutable_check(ip->file_flags, td, fcnp->cn_cred) ||
	    (VTOI(fdvp)->file_flags & SF_APPEND_ANY)) {
		error = EPERM;
		goto out;
	}
	if (ip->nlink >= UFS_LINK_MAX) {
		error = EMLINK;
		goto out;
	}
	// The mark keeps rmdir and other renames off the directory meanwhile.
	if (dir) {
		if (ip->inode_flags & INO_RENAMING) {
			error = EINVAL;
			goto out;
		}
		ip->inode_flags |= INO_RENAMING;
		renaming = true;
	}
	if (xp != nullptr && dir && (xp->effnlink > 2 || !ufs_dirempty(xp, tdp->number))) {
		error = ENOTEMPTY;
		goto out;
	}
	if (xp == nullptr && dir && newparent && tdp->nlink >= UFS_LINK_MAX) {
		error = EMLINK;
		goto out;
	}
	// The new name first: the file keeps at least one name throughout.
	ufs_addlink(ip, 1);
	if ((error = ffs_update(fvp, ufs_softdep(fvp) ? 0 : 1)) != 0)
		goto undo;
	if (xp == nullptr) {
		if (dir && newparent) {
			ufs_addlink(tdp, 1);
			(void)ffs_update(tdvp, ufs_softdep(tdvp) ? 0 : 1);
		}
		error = ufs_direnter(tdvp, ip->number, ip->mode, tcnp->cn_nameptr, tcnp->cn_namelen, tcnp->cn_cred);
		if (error != 0) {
			if (dir && newparent) {
				ufs_addlink(tdp, -1);
				(void)ffs_update(tdvp, ufs_softdep(tdvp) ? 0 : 1);
			}
			goto undo;
		}
	} else if (ufs_softdep(tdvp)) {
		// The replaced name's links go once the entry naming the file is
		// on disk; a replaced directory is emptied then.
		if ((error = ufs_dirrewrite_rm(tdvp, xp, ip->number, ip->mode,
			 dir ? (newparent ? (int)tdp->number : 1) : 0)) != 0)
			goto undo;
		if (tvp->v_type == VDIR) {
			xp->effnlink--;
			softdep_change_linkcnt(xp);
			if (!newparent) {
				tdp->effnlink--;
				softdep_change_linkcnt(tdp);
			}
		}
		cache_purge(tvp);
	} else {
		if ((error = ufs_dirrewrite(tdvp, xp, ip->number, ip->mode)) != 0)
			goto undo;
		if (tvp->v_type == VDIR) {
			// The replaced directory's "." goes; its ".." leaves the parent.
			ip_set_nlink(xp, 0);
			(void)ffs_truncate(tvp, 0, ufs_waitfor(tvp) ? IO_SYNC : 0, nullptr);
			if (!newparent) {
				ip_set_nlink(tdp, (int16_t)(tdp->nlink - 1));
				(void)ffs_update(tdvp, 1);
			}
		}
		(void)ffs_update(tvp, 1);
		cache_purge(tvp);
	}
	// The old name: looked for again, as the target side may have moved it.
	if (newparent) {
		VOP_UNLOCK(fvp, 0, td);
		flocked = false;
		vn_lock(fdvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		fdlocked = true;
	}
	error = ufs_dirlocate(fdvp, fcnp->cn_nameptr, fcnp->cn_namelen, &found);
	if (error == 0 && found == ip->number)
		error = ufs_dirremove(fdvp, ip, 0);
	else if (error == 0) {
		// Gone meanwhile: only our extra link remains to take back.
		ufs_addlink(ip, -1);
		(void)ffs_update(fvp, ufs_softdep(fvp) ? 0 : 1);
	}
	if (error == 0 && dir && newparent) {
		if (!flocked) {
			vn_lock(fvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
			flocked = true;
		}
		struct inode *fdp = VTOI(fdvp);
		if ((error = ufs_dirlocate(fvp, "..", 2, &found)) == 0 && found == fdp->number)
			error = ufs_dirrewrite(fvp, fdp, tdp->number, UFS_IFDIR);
	}
	cache_purge(fvp);
	cache_purge(fdvp);
	cache_purge(tdvp);
	goto out;
undo:
	ufs_addlink(ip, -1);
	(void)ffs_update(fvp, ufs_softdep(fvp) ? 0 : 1);
out:
	if (renaming)
		ip->inode_flags &= ~INO_RENAMING;
	if (flocked)
		VOP_UNLOCK(fvp, 0, td);
	if (fdlocked)
		VOP_UNLOCK(fdvp, 0, td);
	if (tvp != nullptr)
		vput(tvp);
	if (tdvp_held && tdvp == tvp)
		vrele(tdvp);
	else if (tdvp_held)
		vput(tdvp);
	vrele(fdvp);
	vrele(fvp);
	return error;
}
