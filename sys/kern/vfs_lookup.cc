// Path-name lookup: a path is walked one component at a time through each
// directory's lookup operation, across mount points and symbolic links.
#include "sys/errno.h"
#include "sys/ktrace.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vm/uma.h"

// Turns a path name into a vnode. namei copies the path into a buffer, picks the starting
// directory and calls lookup, which walks the components; when lookup stops at a symbolic link,
// namei splices the link's text before the rest of the path and calls it again. State travels in
// the nameidata: path position, remaining length, vnodes found, and flag bits that tell who owns
// the path buffer and Giant. relookup repeats the last step for a name whose buffer was kept, and
// NDFREE gives back what the caller no longer needs.
static uma_zone_t namei_zone;
int lookup_shared = 0;
SYSCTL_INT(_vfs, OID_AUTO, lookup_shared, CTLFLAG_RW, &lookup_shared, 0,
    "Enables/Disables shared locks for path name translation");

static void nameiinit(void *)
{
	namei_zone = uma_zcreate("NAMEI", MAXPATHLEN, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
}
SYSINIT(vfs_namei, SI_SUB_VFS, SI_ORDER_SECOND, nameiinit, nullptr);

static char *namei_buf_alloc() { return (char *)uma_zalloc_arg(namei_zone, nullptr, M_WAITOK); }
static void namei_buf_free(char *p) { uma_zfree_arg(namei_zone, p, nullptr); }

// Giant for a vnode's file system: taken when its code is not
// multiprocessor-safe; returns whether it was.
static int vfs_lock_giant_vp(struct vnode *vp)
{
	struct mount *mp = vp != nullptr ? vp->v_mount : nullptr;
	bool need = mpsafe_vfs == 0 || (mp != nullptr && (mp->mnt_kern_flag & MKF_MPSAFE) == 0);
	if (!need)
		return 0;
	mtx_lock(&Giant);
	return 1;
}

static void vfs_unlock_giant(int locked)
{
	if (locked)
		mtx_unlock(&Giant);
}

// Unlocks and dereferences, or only dereferences when the vnode is the
// same as the other one still held locked.
static void vrele_or_vput(struct vnode *vp, struct vnode *other)
{
	if (vp == other)
		vrele(vp);
	else
		vput(vp);
}

// Success gives a referenced ni_vp, or a null one when the last name is absent and the operation
// may create it. After an error nothing is held: the path buffer is freed, ni_vp is null and Giant
// is released.
int namei(struct nameidata *ndp)
{
	struct componentname *cnp = &ndp->ni_cnd;
	struct thread *td = cnp->cn_thread;
	struct filedesc *fdp = td->td_proc->p_fd;
	cnp->cn_cred = td->td_ucred;
	if (lookup_shared == 0)
		cnp->cn_flags &= ~SHAREDRESULT;
	// HASPATHBUF is not set for a fresh buffer until the lookup ends with the name kept, so the
	// error paths free the buffer without testing the flag. A buffer the caller supplied is freed
	// on error too.
	if ((cnp->cn_flags & HASPATHBUF) == 0)
		cnp->cn_pnbuf = namei_buf_alloc();
	size_t copied = 0;
	int error = copyinstrfrom(ndp->ni_dirp, cnp->cn_pnbuf, MAXPATHLEN, &copied,
	    ndp->ni_segflg == 1 ? UIO_SYSSPACE : UIO_USERSPACE);
	// The count includes the terminating NUL and shrinks as lookup advances, so a value of 1 later
	// means that nothing of the path is left. For "/a/b" it starts at 5.
	ndp->ni_pathlen = (u_int)copied;
	if (error == 0 && *cnp->cn_pnbuf == '\0')
		error = ENOENT;
	if (error != 0) {
		namei_buf_free(cnp->cn_pnbuf);
		cnp->cn_flags &= ~HASPATHBUF;
		ndp->ni_vp = nullptr;
		return error;
	}
	if (ktrpoint(td, KTR_NAMEI))
		ktrnamei(cnp->cn_pnbuf);
	ndp->ni_loopcnt = 0;

	// The starting directory is referenced while the table is locked; otherwise another thread
	// could change directory and release it in between.
	FILEDESC_LOCK(fdp);
	ndp->ni_rootdir = fdp->root_dir;
	ndp->ni_topdir = fdp->jail_dir;
	struct vnode *dp = fdp->cur_dir;
	if (dp == nullptr) {
		FILEDESC_UNLOCK(fdp);
		namei_buf_free(cnp->cn_pnbuf);
		cnp->cn_flags &= ~HASPATHBUF;
		ndp->ni_vp = nullptr;
		return ENOENT;
	}
	// An absolute path starts at the root at once: the current directory
	// would only be referenced to be released again.
	bool absolute = *cnp->cn_pnbuf == '/';
	if (absolute)
		dp = ndp->ni_rootdir;
	int vfslocked = 0;
	if (dp != nullptr) {
		vfslocked = vfs_lock_giant_vp(dp);
		vref(dp);
	}
	FILEDESC_UNLOCK(fdp);

	for (;;) {
		cnp->cn_nameptr = cnp->cn_pnbuf;
		// On later rounds the buffer begins with link text. An absolute link drops the directory
		// that held the link and restarts at the root; a relative one goes on from that directory,
		// whose reference lookup left in ni_dvp.
		if (*cnp->cn_nameptr == '/') {
			if (!absolute) {
				vrele(dp);
				vfs_unlock_giant(vfslocked);
				dp = ndp->ni_rootdir;
				if (dp != nullptr) {
					vfslocked = vfs_lock_giant_vp(dp);
					vref(dp);
				}
			}
			absolute = false;
			while (*cnp->cn_nameptr == '/') {
				cnp->cn_nameptr++;
				ndp->ni_pathlen--;
			}
			if (dp == nullptr) {
				namei_buf_free(cnp->cn_pnbuf);
				cnp->cn_flags &= ~HASPATHBUF;
				ndp->ni_vp = nullptr;
				return ENOENT;
			}
		}
		// Giant passes into lookup through this flag and comes back the same way. The reference on
		// dp goes in through ni_startdir, and lookup releases it if it fails.
		if (vfslocked)
			cnp->cn_flags |= HOLDSGIANT;
		ndp->ni_startdir = dp;
		error = lookup(ndp);
		if (error != 0) {
			namei_buf_free(cnp->cn_pnbuf);
			cnp->cn_flags &= ~HASPATHBUF;
			return error;
		}
		vfslocked = (cnp->cn_flags & HOLDSGIANT) != 0;
		cnp->cn_flags &= ~HOLDSGIANT;
		if ((cnp->cn_flags & LINKFOUND) == 0) {
			if ((cnp->cn_flags & (KEEPNAME | SAVESTART)) == 0) {
				namei_buf_free(cnp->cn_pnbuf);
				cnp->cn_flags &= ~HASPATHBUF;
			} else
				cnp->cn_flags |= HASPATHBUF;
			// A caller that passes MPSAFELOOKUP takes over Giant and must unlock it when
			// HOLDSGIANT is set; for other callers it is dropped here.
			if ((cnp->cn_flags & MPSAFELOOKUP) == 0)
				vfs_unlock_giant(vfslocked);
			else if (vfslocked)
				cnp->cn_flags |= HOLDSGIANT;
			return 0;
		}
		// The test precedes the increment, so MAXSYMLINKS links are followed and the next fails,
		// which ends a link that leads back to itself.
		if (ndp->ni_loopcnt++ >= MAXSYMLINKS) {
			error = ELOOP;
			break;
		}
		if ((cnp->cn_flags & SKIPMACCHECK) == 0) {
			error = mac_check_vnode_readlink(td->td_ucred, ndp->ni_vp);
			if (error != 0)
				break;
		}
		char *cp = ndp->ni_pathlen > 1 ? namei_buf_alloc() : cnp->cn_pnbuf;
		struct iovec aiov = {cp, MAXPATHLEN};
		struct uio auio = {};
		auio.uio_iov = &aiov;
		auio.uio_iovcnt = 1;
		auio.uio_offset = 0;
		auio.uio_rw = UIO_READ;
		auio.uio_segflg = UIO_SYSSPACE;
		auio.uio_td = td;
		auio.uio_resid = MAXPATHLEN;
		error = VOP_READLINK(ndp->ni_vp, &auio, cnp->cn_cred);
		u_int linklen = error == 0 ? (u_int)(MAXPATHLEN - auio.uio_resid) : 0;
		if (error == 0 && linklen == 0)
			error = ENOENT;
		// For "/a/b" with "a" a link to "x/y", linklen is 3 and the rest, "/b" with its NUL,
		// counts 3; the buffer becomes "x/y/b" and ni_pathlen 6. The sum must stay below
		// MAXPATHLEN.
		if (error == 0 && linklen + ndp->ni_pathlen >= (u_int)MAXPATHLEN)
			error = ENAMETOOLONG;
		if (error != 0) {
			if (ndp->ni_pathlen > 1)
				namei_buf_free(cp);
			break;
		}
		if (ndp->ni_pathlen > 1) {
			bcopy(ndp->ni_next, cp + linklen, ndp->ni_pathlen);
			namei_buf_free(cnp->cn_pnbuf);
			cnp->cn_pnbuf = cp;
		} else
			cnp->cn_pnbuf[linklen] = '\0';
		ndp->ni_pathlen += linklen;
		vput(ndp->ni_vp);
		dp = ndp->ni_dvp;
	}
	// The breaks above land here with the link locked and its directory merely referenced, hence
	// vput for one and vrele for the other.
	namei_buf_free(cnp->cn_pnbuf);
	cnp->cn_flags &= ~HASPATHBUF;
	vput(ndp->ni_vp);
	ndp->ni_vp = nullptr;
	vrele(ndp->ni_dvp);
	vfs_unlock_giant(vfslocked);
	return error;
}

// From a mount's root directory down to the directory it covers: the
// covered vnode referenced and locked, the root released.
static struct vnode *lookup_to_covered(struct vnode *dp, int *dvfslocked, int lkflags, struct thread *td)
{
	struct vnode *tdp = dp;
	dp = dp->v_mount->mnt_vnodecovered;
	int tvfslocked = *dvfslocked;
	*dvfslocked = vfs_lock_giant_vp(dp);
	// The new reference is taken before the old vnode is let go, and the lock comes last, so the
	// two directories are not locked at the same time.
	vref(dp);
	vput(tdp);
	vfs_unlock_giant(tvfslocked);
	vn_lock(dp, lkflags | (int)LK_RETRY, td);
	return dp;
}

// Consumes the reference in ni_startdir. Two locals track Giant: dvfslocked for the directory
// being searched and vfslocked for the vnode found in it. At a component boundary the second
// becomes the first, and on success both collapse into HOLDSGIANT.
int lookup(struct nameidata *ndp)
{
	struct componentname *cnp = &ndp->ni_cnd;
	struct thread *td = cnp->cn_thread;
	uint32_t wantparent = cnp->cn_flags & (LOCKDIR | WANTDIR);
	bool docache = (cnp->cn_flags & DONTCACHE) == 0;
	if (cnp->cn_nameiop == NAMEI_DELETE || (wantparent && cnp->cn_nameiop != NAMEI_CREATE &&
	    cnp->cn_nameiop != NAMEI_LOOKUP))
		docache = false;
	bool rdonly = (cnp->cn_flags & READONLYLOOKUP) != 0;
	cnp->cn_flags &= ~LINKFOUND;
	int dvfslocked = (cnp->cn_flags & HOLDSGIANT) != 0;
	int vfslocked = 0;
	cnp->cn_flags &= ~HOLDSGIANT;
	ndp->ni_dvp = nullptr;
	cnp->cn_lkflags = lookup_shared ? (int)LK_SHARED : (int)LK_EXCLUSIVE;
	struct vnode *dp = ndp->ni_startdir;
	ndp->ni_startdir = nullptr;
	vn_lock(dp, cnp->cn_lkflags | (int)LK_RETRY, td);

	bool trailing_slash;
	int error;
	char *cp;
dirloop:
	cnp->cn_consume = 0;
	for (cp = cnp->cn_nameptr; *cp != '\0' && *cp != '/'; cp++)
		continue;
	cnp->cn_namelen = (int)(cp - cnp->cn_nameptr);
	if (cnp->cn_namelen > NAME_MAX) {
		error = ENAMETOOLONG;
		goto bad;
	}
	ndp->ni_pathlen -= (u_int)cnp->cn_namelen;
	ndp->ni_next = cp;
	trailing_slash = false;
	// For "a//b" this leaves ni_next on the second slash. For "a/" it moves ni_next to the NUL and
	// cuts the name at the first slash, so "a" still counts as the last component while
	// trailing_slash remembers that a directory was meant.
	while (*cp == '/' && (cp[1] == '/' || cp[1] == '\0')) {
		cp++;
		ndp->ni_pathlen--;
		if (*cp == '\0') {
			trailing_slash = true;
			*ndp->ni_next = '\0';
		}
	}
	ndp->ni_next = cp;
	cnp->cn_flags |= CACHEENTRY;
	if (*cp == '\0' && !docache)
		cnp->cn_flags &= ~CACHEENTRY;
	if (cnp->cn_namelen == 2 && cnp->cn_nameptr[0] == '.' && cnp->cn_nameptr[1] == '.')
		cnp->cn_flags |= DOTDOT;
	else
		cnp->cn_flags &= ~DOTDOT;
	if (*ndp->ni_next == '\0')
		cnp->cn_flags |= LASTCOMPONENT;
	else
		cnp->cn_flags &= ~LASTCOMPONENT;

	if (cnp->cn_nameptr[0] == '\0') {
		if (dp->v_type != VDIR) {
			error = ENOTDIR;
			goto bad;
		}
		if (cnp->cn_nameiop != NAMEI_LOOKUP) {
			error = EISDIR;
			goto bad;
		}
		if (wantparent) {
			ndp->ni_dvp = dp;
			vref(dp);
		}
		ndp->ni_vp = dp;
		if ((cnp->cn_flags & (LOCKDIR | LOCKRESULT)) == 0)
			VOP_UNLOCK(dp, 0, td);
		if (cnp->cn_flags & SAVESTART)
			panic("lookup: SAVESTART");
		goto success;
	}

	if (cnp->cn_flags & DOTDOT) {
		if ((cnp->cn_flags & LASTCOMPONENT) &&
		    (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME)) {
			error = EINVAL;
			goto bad;
		}
		// At the process root, the jail root or the system root, ".." stays where it is. At the
		// root of another mount the walk steps down to the covered directory, and repeats because
		// that one may be a mount's root too.
		for (;;) {
			if (dp == ndp->ni_rootdir || dp == ndp->ni_topdir || dp == rootvnode) {
				ndp->ni_dvp = dp;
				ndp->ni_vp = dp;
				vfslocked = vfs_lock_giant_vp(dp);
				vref(dp);
				goto nextname;
			}
			if ((dp->v_vflag & VV_ROOT) == 0 || (cnp->cn_flags & NOMOUNTCROSS))
				break;
			if (dp->v_iflag & VI_DOOMED) {
				error = EBADF;
				goto bad;
			}
			dp = lookup_to_covered(dp, &dvfslocked, cnp->cn_lkflags, td);
		}
	}

unionlookup:
	if ((cnp->cn_flags & SKIPMACCHECK) == 0) {
		error = mac_check_vnode_lookup(td->td_ucred, dp, cnp);
		if (error != 0)
			goto bad;
	}
	ndp->ni_dvp = dp;
	ndp->ni_vp = nullptr;
	if ((cnp->cn_flags & LASTCOMPONENT) && (cnp->cn_flags & LOCKDIR) &&
	    lockstatus(dp->v_vnlock, td) == (int)LK_SHARED)
		vn_lock(dp, (int)(LK_UPGRADE | LK_RETRY), td);
	if ((cnp->cn_flags & LASTCOMPONENT) && (cnp->cn_flags & LOCKRESULT) && !(cnp->cn_flags & SHAREDRESULT))
		cnp->cn_lkflags = (int)LK_EXCLUSIVE;
	error = VOP_LOOKUP(dp, &ndp->ni_vp, cnp);
	if (error != 0) {
		if (error == ENOENT && (dp->v_vflag & VV_ROOT) && dp->v_mount != nullptr &&
		    (dp->v_mount->mnt_flag & MF_UNION)) {
			dp = lookup_to_covered(dp, &dvfslocked, cnp->cn_lkflags, td);
			goto unionlookup;
		}
		// EJUSTRETURN means that the name is absent but may be created: the caller gets success
		// with a null ni_vp and the parent in ni_dvp.
		if (error != EJUSTRETURN)
			goto bad;
		if (rdonly) {
			error = EROFS;
			goto bad;
		}
		if (*cp == '\0' && trailing_slash && (cnp->cn_flags & WILLBEDIRECTORY) == 0) {
			error = ENOENT;
			goto bad;
		}
		if ((cnp->cn_flags & LOCKDIR) == 0)
			VOP_UNLOCK(dp, 0, td);
		// The create or rename that follows reads the name from the path buffer.
		if (wantparent)
			cnp->cn_flags |= KEEPNAME;
		if (cnp->cn_flags & SAVESTART) {
			ndp->ni_startdir = ndp->ni_dvp;
			vref(ndp->ni_startdir);
		}
		goto success;
	}
	// The file system took more of the path than one component. Position and remaining length must
	// move together, since namei copies ni_pathlen bytes from ni_next when it splices a link.
	if (cnp->cn_consume > 0) {
		cnp->cn_nameptr += cnp->cn_consume;
		ndp->ni_next += cnp->cn_consume;
		ndp->ni_pathlen -= (u_int)cnp->cn_consume;
		cnp->cn_consume = 0;
	}
	dp = ndp->ni_vp;
	vfslocked = vfs_lock_giant_vp(dp);

	while (dp->v_type == VDIR && dp->v_mountedhere != nullptr && (cnp->cn_flags & NOMOUNTCROSS) == 0) {
		struct mount *mp = dp->v_mountedhere;
		// Holding the mount busy keeps it in place while dp is let go. If that fails the loop
		// condition is read again, as the mount may be gone by then.
		if (vfs_busy(mp, 0, nullptr, td) != 0)
			continue;
		vput(dp);
		vfs_unlock_giant(vfslocked);
		vfslocked = mpsafe_vfs == 0 || (mp->mnt_kern_flag & MKF_MPSAFE) == 0;
		if (vfslocked)
			mtx_lock(&Giant);
		// The parent is unlocked so that the thread does not wait for the mounted root while
		// holding it. If parent and dp are the same vnode, the vput above has already dropped that
		// lock.
		if (ndp->ni_dvp != dp)
			VOP_UNLOCK(ndp->ni_dvp, 0, td);
		struct vnode *tdp;
		error = VFS_ROOT(mp, cnp->cn_lkflags, &tdp, td);
		vfs_unbusy(mp, td);
		vn_lock(ndp->ni_dvp, cnp->cn_lkflags | (int)LK_RETRY, td);
		if (error != 0) {
			// Null makes bad2 release the parent alone, because dp was put before the mounted root
			// was asked for.
			dp = nullptr;
			goto bad2;
		}
		ndp->ni_vp = dp = tdp;
	}

	if (dp->v_type == VLNK && ((cnp->cn_flags & FOLLOWLINK) || trailing_slash || *ndp->ni_next == '/')) {
		cnp->cn_flags |= LINKFOUND;
		if (dp->v_iflag & VI_DOOMED) {
			error = EBADF;
			goto bad2;
		}
		if (dp->v_mount != nullptr && (dp->v_mount->mnt_flag & MF_NOSYMFOLLOW)) {
			error = EACCES;
			goto bad2;
		}
		if (ndp->ni_dvp != ndp->ni_vp)
			VOP_UNLOCK(ndp->ni_dvp, 0, td);
		goto success;
	}
	if (trailing_slash && dp->v_type != VDIR) {
		error = ENOTDIR;
		goto bad2;
	}

nextname:
	if (*ndp->ni_next == '/') {
		cnp->cn_nameptr = ndp->ni_next;
		while (*cnp->cn_nameptr == '/') {
			cnp->cn_nameptr++;
			ndp->ni_pathlen--;
		}
		// Moves one level down: the parent goes, dp stays locked as the next directory to search,
		// and its hold on Giant replaces the parent's.
		vrele_or_vput(ndp->ni_dvp, dp);
		vfs_unlock_giant(dvfslocked);
		dvfslocked = vfslocked;
		vfslocked = 0;
		goto dirloop;
	}
	if (rdonly && (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME)) {
		error = EROFS;
		goto bad2;
	}
	if (wantparent && (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME))
		cnp->cn_flags |= KEEPNAME;
	if (cnp->cn_flags & SAVESTART) {
		ndp->ni_startdir = ndp->ni_dvp;
		vref(ndp->ni_startdir);
	}
	// ni_dvp keeps its pointer here after the reference is gone, which is why NDFREE looks at
	// LOCKDIR and WANTDIR before releasing a parent.
	if (!wantparent) {
		vrele_or_vput(ndp->ni_dvp, dp);
		vfs_unlock_giant(dvfslocked);
		dvfslocked = 0;
	} else if ((cnp->cn_flags & LOCKDIR) == 0 && ndp->ni_dvp != dp)
		VOP_UNLOCK(ndp->ni_dvp, 0, td);
	if ((cnp->cn_flags & LOCKRESULT) == 0)
		VOP_UNLOCK(dp, 0, td);

success:
	// Giant may be held twice by now. One hold is dropped because HOLDSGIANT stands for a single
	// unlock.
	if (vfslocked && dvfslocked)
		vfs_unlock_giant(dvfslocked);
	if (vfslocked || dvfslocked)
		cnp->cn_flags |= HOLDSGIANT;
	return 0;

bad2:
	vrele_or_vput(ndp->ni_dvp, dp);
	if (dp != nullptr)
		vput(dp);
	goto badgiant;
bad:
	vput(dp);
badgiant:
	vfs_unlock_giant(vfslocked);
	vfs_unlock_giant(dvfslocked);
	cnp->cn_flags &= ~HOLDSGIANT;
	ndp->ni_vp = nullptr;
	return error;
}

// Searches dvp again for the name an earlier lookup left in cn_nameptr, so the path buffer must
// have been kept. The caller's reference on dvp is used up on failure, and when a name is found
// with no parent wanted.
int relookup(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp)
{
	struct thread *td = cnp->cn_thread;
	uint32_t wantparent = cnp->cn_flags & (LOCKDIR | WANTDIR);
	bool rdonly = (cnp->cn_flags & READONLYLOOKUP) != 0;
	cnp->cn_flags &= ~LINKFOUND;
	cnp->cn_lkflags = (int)LK_EXCLUSIVE;
	struct vnode *dp = dvp;
	vn_lock(dp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	int error;
	if (cnp->cn_nameptr[0] == '\0') {
		if (wantparent || cnp->cn_nameiop != NAMEI_LOOKUP) {
			error = EISDIR;
			goto bad;
		}
		if (dp->v_type != VDIR) {
			error = ENOTDIR;
			goto bad;
		}
		if ((cnp->cn_flags & LOCKRESULT) == 0)
			VOP_UNLOCK(dp, 0, td);
		*vpp = dp;
		if (cnp->cn_flags & SAVESTART)
			panic("lookup: SAVESTART");
		return 0;
	}
	if (cnp->cn_flags & DOTDOT)
		panic("relookup: lookup on dot-dot");
	error = VOP_LOOKUP(dp, vpp, cnp);
	if (error == EJUSTRETURN) {
		if (rdonly) {
			error = EROFS;
			goto bad;
		}
		if (cnp->cn_flags & SAVESTART)
			vref(dvp);
		if ((cnp->cn_flags & LOCKDIR) == 0)
			VOP_UNLOCK(dp, 0, td);
		*vpp = nullptr;
		return 0;
	}
	if (error != 0)
		goto bad;
	dp = *vpp;
	if (rdonly && (cnp->cn_nameiop == NAMEI_DELETE || cnp->cn_nameiop == NAMEI_RENAME)) {
		vrele_or_vput(dvp, dp);
		error = EROFS;
		goto bad;
	}
	// LOCKDIR implies wantparent, so the vrele branch runs just when dvp and dp are one vnode,
	// whose lock must remain for dp.
	if (dvp != dp && (cnp->cn_flags & LOCKDIR) == 0) {
		if (wantparent)
			VOP_UNLOCK(dvp, 0, td);
		else
			vput(dvp);
	} else if (!wantparent)
		vrele(dvp);
	if (cnp->cn_flags & SAVESTART)
		vref(dvp);
	if ((cnp->cn_flags & LOCKRESULT) == 0)
		VOP_UNLOCK(dp, 0, td);
	return 0;
bad:
	vput(dp);
	*vpp = nullptr;
	return error;
}

// The flags name what to keep; zero releases the buffer, the result, the parent and the saved
// start directory.
void NDFREE(struct nameidata *ndp, u_int flags)
{
	struct componentname *cnp = &ndp->ni_cnd;
	struct thread *td = cnp->cn_thread;
	if ((flags & NDFREE_KEEPPATHBUF) == 0 && (cnp->cn_flags & HASPATHBUF)) {
		namei_buf_free(cnp->cn_pnbuf);
		cnp->cn_flags &= ~HASPATHBUF;
	}
	bool unlock_vp = (flags & NDFREE_KEEPRESULTLOCK) == 0 && (cnp->cn_flags & LOCKRESULT) &&
	    ndp->ni_vp != nullptr;
	struct vnode *vp = ndp->ni_vp;
	// Decided before ni_vp is cleared below. If parent and result are the same vnode there is one
	// lock for two references, so the parent is then merely dereferenced.
	bool unlock_dvp = (flags & NDFREE_KEEPDIRLOCK) == 0 && (cnp->cn_flags & LOCKDIR) && ndp->ni_dvp != vp;
	if ((flags & NDFREE_KEEPRESULTREF) == 0) {
		if (vp != nullptr) {
			if (unlock_vp)
				vput(vp);
			else
				vrele(vp);
			ndp->ni_vp = nullptr;
		}
	} else if (unlock_vp)
		VOP_UNLOCK(vp, 0, td);
	if ((flags & NDFREE_KEEPDIRREF) == 0 && (cnp->cn_flags & (LOCKDIR | WANTDIR)) && ndp->ni_dvp != nullptr) {
		if (unlock_dvp)
			vput(ndp->ni_dvp);
		else
			vrele(ndp->ni_dvp);
		ndp->ni_dvp = nullptr;
	} else if (unlock_dvp && ndp->ni_dvp != nullptr)
		VOP_UNLOCK(ndp->ni_dvp, 0, td);
	if ((flags & NDFREE_KEEPSTARTREF) == 0 && (cnp->cn_flags & SAVESTART) && ndp->ni_startdir != nullptr) {
		vrele(ndp->ni_startdir);
		ndp->ni_startdir = nullptr;
	}
}

// Returns 0 with prefix plus path in *pathbuf. After a failed lookup the buffer holds the original
// path beside the error, so the caller can go on with the plain name; it is null when a string
// could not be copied. A non-null buffer is the caller's to free.
int kern_alternate_path(struct thread *td, const char *prefix, const char *path, int pathseg, char **pathbuf,
    int create)
{
	char *buf = (char *)malloc(MAXPATHLEN, M_TEMP, M_WAITOK);
	*pathbuf = buf;
	size_t len;
	int error = copystr(prefix, buf, MAXPATHLEN, &len);
	if (error != 0) {
		*pathbuf = nullptr;
		free(buf, M_TEMP);
		return EINVAL;
	}
	// len counts the NUL, which the path then overwrites: prefix "/pre" gives len 5 and sz 4, and
	// "/etc/f" makes "/pre/etc/f".
	size_t sz = len - 1;
	char *ptr = buf + sz;
	error = copyinstrfrom(path, ptr, MAXPATHLEN - sz, &len, pathseg);
	if (error != 0) {
		*pathbuf = nullptr;
		free(buf, M_TEMP);
		return error;
	}
	if (*ptr != '/') {
		error = EINVAL;
		goto keeporig;
	}
	{
		struct nameidata nd, ndroot;
		if (create) {
			char *cp = buf + strlen(buf);
			// For a create the last name need not exist, so its parent is looked up with the final
			// slash cut off for the time being. The path begins with a slash, so the scan stops at
			// ptr or after it.
			while (cp > buf && *cp != '/')
				cp--;
			*cp = '\0';
			NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | MPSAFELOOKUP, 1, buf, td);
			error = namei(&nd);
			*cp = '/';
			if (error != 0)
				goto keeporig;
		} else {
			NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | MPSAFELOOKUP, 1, buf, td);
			error = namei(&nd);
			if (error != 0)
				goto keeporig;
			NDINIT(&ndroot, NAMEI_LOOKUP, FOLLOWLINK | MPSAFELOOKUP, 1, prefix, td);
			error = namei(&ndroot);
			if (error == 0) {
				// A path that resolves to the prefix directory itself, such as "/", counts as
				// absent, so the original path is used instead.
				if (nd.ni_vp == ndroot.ni_vp)
					error = ENOENT;
				NDFREE(&ndroot, NDFREE_PATHBUFONLY);
				vrele(ndroot.ni_vp);
				if (ndroot.ni_cnd.cn_flags & HOLDSGIANT)
					mtx_unlock(&Giant);
			}
		}
		NDFREE(&nd, NDFREE_PATHBUFONLY);
		vrele(nd.ni_vp);
		if (nd.ni_cnd.cn_flags & HOLDSGIANT)
			mtx_unlock(&Giant);
	}
keeporig:
	// len still holds the size of the path with its NUL. The two ranges may overlap, which bcopy
	// allows.
	if (error != 0)
		bcopy(ptr, buf, len);
	return error;
}
