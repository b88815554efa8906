// UFS vnode operations on one inode: attributes, access, directory and
// symbolic-link reads, reclamation; and the vector FFS files use.
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/jail.h"
#include "sys/lockf.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/ucred.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dir.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/inode.h"
#include "vm/vnode_pager.h"

int ffs_read(void *v);
int ffs_write(void *v);
int ufs_create(void *v);
int ufs_mknod(void *v);
int ufs_mkdir(void *v);
int ufs_rmdir(void *v);
int ufs_remove(void *v);
int ufs_link(void *v);
int ufs_rename(void *v);
int ufs_symlink(void *v);
int ufs_whiteout(void *v);
int ffs_fsync(void *v);
int ffs_getpages(void *v);
int ufs_lookup(void *v);
int ufs_dirblock_ok(struct inode *ip, const char *blk, int64_t diroff);

static int ufs_getattr(void *v)
{
	struct vop_getattr_args *ap = (struct vop_getattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct inode *ip = VTOI(vp);
	struct vattr *vap = ap->a_vap;
	// The times as of now, pending marks applied.
	ufs_itimes(vp);
	bzero(vap, sizeof(*vap));
	vattr_null(vap);
	// The disk's own number: a file's st_dev is its disk node's st_rdev.
	vap->va_fsid = dev2udev(ip->ufsmount->dev);
	vap->va_fileid = ip->number;
	vap->va_mode = ip->mode & 07777;
	vap->va_nlink = (int16_t)ip->effnlink;
	vap->va_uid = ip->uid;
	vap->va_gid = ip->gid;
	vap->va_size = ip->size;
	if (ip->ufsmount->fstype == 1) {
		const dinode_v1 *d = ip->dinode.v1;
		vap->va_rdev = (uint32_t)d->dino_direct[0];
		vap->va_atime = {d->dino_atime.sec, d->dino_atime.nsec};
		vap->va_mtime = {d->dino_mtime.sec, d->dino_mtime.nsec};
		vap->va_ctime = {d->dino_ctime.sec, d->dino_ctime.nsec};
		vap->va_birthtime = {0, 0};
		vap->va_bytes = (uint64_t)(uint32_t)d->dino_blocks * 512;
	} else {
		const dinode_v2 *d = ip->dinode.v2;
		vap->va_rdev = (uint32_t)d->dino_direct[0];
		vap->va_atime = {(int32_t)d->dino_atime, d->dino_atime_nsec};
		vap->va_mtime = {(int32_t)d->dino_mtime, d->dino_mtime_nsec};
		vap->va_ctime = {(int32_t)d->dino_ctime, d->dino_ctime_nsec};
		vap->va_birthtime = {(int32_t)d->dino_birthtime, d->dino_birthtime_nsec};
		vap->va_bytes = d->dino_blocks * 512;
	}
	vap->va_flags = ip->file_flags;
	vap->va_gen = (uint32_t)ip->gen;
	vap->va_blocksize = (uint32_t)vp->v_mount->mnt_stat.f_iosize;
	vap->va_type = vp->v_type;
	vap->va_filerev = ip->modrev;
	return 0;
}

// Files marked untrusted-immutable are only changed by a superuser at
// securelevel 0 or below, or by a verified-exec trusted program.
int ufs_untrusted_immutable_check(uint32_t flags, struct thread *td, struct ucred *cred)
{
	if (td == nullptr || cred == nullptr || td->td_proc == nullptr)
		return 1;
	struct proc *p = td->td_proc;
	int refuse = 0;
	PROC_LOCK(p);
	if ((flags & SF_UNTRUSTED) && (securelevel_gt(cred, 0) != 0 || suser_cred(cred, 0) != 0))
		refuse = p->p_textvp == nullptr || (p->p_textvp->v_vflag & VV_VERIFIED) == 0;
	PROC_UNLOCK(p);
	return refuse;
}

static int ufs_access(void *v)
{
	struct vop_access_args *ap = (struct vop_access_args *)v;
	struct vnode *vp = ap->a_vp;
	struct inode *ip = VTOI(vp);
	if (ap->a_mode & VWRITE) {
		if ((vp->v_type == VDIR || vp->v_type == VLNK || vp->v_type == VREG) &&
		    (vp->v_mount->mnt_flag & MF_RDONLY))
			return EROFS;
		if ((ip->file_flags & (FF_IMMUTABLE_ANY | SF_SNAPSHOT)) ||
		    ufs_untrusted_immutable_check(ip->file_flags, ap->a_td, ap->a_cred))
			return EPERM;
	}
	return vaccess(vp->v_type, ip->mode & 07777, ip->uid, ip->gid, ap->a_mode, ap->a_cred, nullptr);
}

static int ufs_open(void *v)
{
	struct vop_open_args *ap = (struct vop_open_args *)v;
	if (ap->a_vp->v_type == VCHR || ap->a_vp->v_type == VBLK)
		return EOPNOTSUPP;
	if ((VTOI(ap->a_vp)->file_flags & SF_APPEND_ANY) && (ap->a_mode & (FWRITE | O_APPEND)) == FWRITE)
		return EPERM;
	// A regular file's pages for mappings; a directory's too while
	// vfs.vmiodirenable is set (the pager decides).
	if (ap->a_vp->v_type == VREG || ap->a_vp->v_type == VDIR)
		vnode_create_vobject(ap->a_vp, (int64_t)VTOI(ap->a_vp)->size, ap->a_td);
	return 0;
}

// A close while others still use the file settles its times now.
static int ufs_close(void *v)
{
	struct vop_close_args *ap = (struct vop_close_args *)v;
	struct vnode *vp = ap->a_vp;
	VI_LOCK(vp);
	if (vp->v_usecount > 1)
		ufs_itimes(vp);
	VI_UNLOCK(vp);
	return 0;
}

static int ufsfifo_close(void *v)
{
	(void)ufs_close(v);
	return fifo_specops.vop_close(v);
}

// Directory bytes as they lie from the uio's offset, which need not start
// a record: a reader that seeks into a directory block gets the rest of
// it. Each directory block is checked whole before any of it goes out, so
// no record length from the disk is followed unchecked; an old-format
// block has its records turned to the new layout from the block's start.
static int ufs_readdir(void *v)
{
	struct vop_readdir_args *ap = (struct vop_readdir_args *)v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	struct inode *ip = VTOI(vp);
	if (vp->v_type != VDIR)
		return ENOTDIR;
	bool cookies = ap->a_ncookies != nullptr;
	if (cookies) {
		*ap->a_ncookies = 0;
		*ap->a_cookies = nullptr;
		if (uio->uio_segflg != UIO_SYSSPACE || uio->uio_iovcnt != 1)
			panic("ufs_readdir: unexpected uio from NFS server");
		// A cookie names a record: the search starts at a block's start.
		uio->uio_offset &= ~(int64_t)(DIRBLKSIZ - 1);
	}
	if (uio->uio_offset < 0)
		return EINVAL;
	// Up to a directory block's end only.
	int32_t count = uio->uio_resid - (int32_t)((uio->uio_offset + uio->uio_resid) & (DIRBLKSIZ - 1));
	if (count <= 0)
		return EINVAL;
	int32_t lost = uio->uio_resid - count;
	uio->uio_resid = count;
	int error = 0;
	bool old = vp->v_mount->mnt_maxsymlinklen <= 0;
	// A cookie per record: the offset just past it.
	u_long *cookiev = nullptr;
	int ncookies = 0, cookiecap = 0;
	while (uio->uio_resid > 0 && (uint64_t)uio->uio_offset < ip->size) {
		int64_t blkoff = uio->uio_offset & ~(int64_t)(DIRBLKSIZ - 1);
		int inblk = (int)(uio->uio_offset - blkoff);
		struct buf *bp;
		char *blk;
		if ((error = ffs_blkatoff(vp, blkoff, &blk, &bp)) != 0)
			break;
		char tmp[DIRBLKSIZ];
		bcopy(blk, tmp, DIRBLKSIZ);
		brelse(bp);
		if (!ufs_dirblock_ok(ip, tmp, blkoff)) {
			error = EIO;
			break;
		}
		for (int off = 0; off < DIRBLKSIZ; off += ((dir_entry *)(tmp + off))->reclen) {
			dir_entry *ep = (dir_entry *)(tmp + off);
			if (old) {
				uint8_t t = ep->type;
				ep->type = ep->namlen;
				ep->namlen = t;
			}
			if (cookies) {
				if (ncookies == cookiecap) {
					int ncap = cookiecap == 0 ? 64 : cookiecap * 2;
					u_long *n = (u_long *)malloc(sizeof(u_long) * (size_t)ncap, M_TEMP, M_WAITOK);
					if (cookiev != nullptr) {
						bcopy(cookiev, n, sizeof(u_long) * (size_t)ncookies);
						free(cookiev, M_TEMP);
					}
					cookiev = n;
					cookiecap = ncap;
				}
				cookiev[ncookies++] = (u_long)(blkoff + off + ep->reclen);
			}
		}
		if ((error = uiomove(tmp + inblk, DIRBLKSIZ - inblk, uio)) != 0)
			break;
	}
	uio->uio_resid += lost;
	if (cookies) {
		if (error == 0 && ncookies > 0) {
			*ap->a_ncookies = ncookies;
			*ap->a_cookies = cookiev;
		} else if (cookiev != nullptr)
			free(cookiev, M_TEMP);
	}
	if (ap->a_eofflag != nullptr)
		*ap->a_eofflag = ip->size <= (uint64_t)uio->uio_offset;
	return error;
}

static int ufs_readlink(void *v)
{
	struct vop_readlink_args *ap = (struct vop_readlink_args *)v;
	struct vnode *vp = ap->a_vp;
	struct inode *ip = VTOI(vp);
	int32_t maxlen = vp->v_mount->mnt_maxsymlinklen;
	bool ufs1 = ip->ufsmount->fstype == 1;
	uint64_t blocks = ufs1 ? (uint64_t)(uint32_t)ip->dinode.v1->dino_blocks : ip->dinode.v2->dino_blocks;
	if ((int64_t)ip->size < maxlen || blocks == 0) {
		// The text lives in the block-pointer area; a size past that area
		// is a damaged inode.
		uint64_t area = ufs1 ? sizeof(dinode_v1::dino_direct) + sizeof(dinode_v1::dino_indirect)
				     : sizeof(dinode_v2::dino_direct) + sizeof(dinode_v2::dino_indirect);
		if (ip->size > area) {
			printf("%s: bad symlink ino %u, length %ju\n", ip->fs->fs_last_mount, ip->number, (uintmax_t)ip->size);
			return EIO;
		}
		const char *text = ufs1 ? (const char *)ip->dinode.v1->dino_direct : (const char *)ip->dinode.v2->dino_direct;
		return uiomove(const_cast<char *>(text), (int)ip->size, ap->a_uio);
	}
	struct vop_read_args r = {&vop_read_desc, vp, ap->a_uio, 0, ap->a_cred};
	return ffs_read(&r);
}

static int ufs_rread(void *v)
{
	struct vop_read_args *ap = (struct vop_read_args *)v;
	// Directories and links read as files too: their blocks as they lie.
	if (ap->a_vp->v_type != VREG && ap->a_vp->v_type != VLNK && ap->a_vp->v_type != VDIR)
		return EOPNOTSUPP;
	return ffs_read(v);
}

static int ufs_setattr(void *v)
{
	struct vop_setattr_args *ap = (struct vop_setattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;
	struct ucred *cred = ap->a_cred;
	struct inode *ip = VTOI(vp);
	if (vap->va_type != VNON || vap->va_nlink != (int16_t)VNOVAL32 || vap->va_fsid != VNOVAL32 ||
	    vap->va_fileid != VNOVAL32 || vap->va_blocksize != VNOVAL32 || vap->va_rdev != VNOVAL32 ||
	    vap->va_bytes != ~(uint64_t)0 || vap->va_gen != VNOVAL32)
		return EINVAL;
	// Only the access mark, for a reader that does not write the inode.
	if (vap->va_vaflags & VA_MARK_ATIME) {
		ip->inode_flags |= INO_ACCESSED;
		return 0;
	}
	bool rdonly = (vp->v_mount->mnt_flag & MF_RDONLY) != 0;
	struct thread *td = curthread;
	int error;
	if (vap->va_flags != VNOVAL32) {
		if (rdonly)
			return EROFS;
		if ((error = VOP_ACCESS(vp, VADMIN, cred, td)) != 0)
			return error;
		uint32_t flags = vap->va_flags;
		if (suser_cred(cred, jail_chflags_allowed ? PRIV_ALLOWJAIL : 0) == 0) {
			if ((ip->file_flags & SF_SETTABLE_SYSTEM) && (error = securelevel_gt(cred, 1)) != 0)
				return error;
			if ((flags ^ ip->file_flags) & SF_UNTRUSTED) {
				struct proc *p = td->td_proc;
				PROC_LOCK(p);
				bool trusted = p->p_textvp != nullptr && (p->p_textvp->v_vflag & VV_VERIFIED);
				PROC_UNLOCK(p);
				if (!trusted && (securelevel_gt(cred, 0) != 0 || suser_cred(cred, 0) != 0))
					return EPERM;
			}
			if ((flags ^ ip->file_flags) & SF_SNAPSHOT)
				return EPERM;
		} else {
			if ((ip->file_flags & SF_SETTABLE_SYSTEM) || ufs_untrusted_immutable_check(ip->file_flags, td, cred) ||
			    (flags & ~UF_SETTABLE))
				return EPERM;
			flags = (ip->file_flags & ~UF_SETTABLE) | flags;
		}
		ip_set_flags(ip, flags);
		ip->inode_flags |= INO_CHANGED;
		if (flags & (FF_IMMUTABLE_ANY | SF_APPEND_ANY | SF_UNTRUSTED))
			return rdonly ? 0 : ffs_update(vp, 1);
	}
	if (ip->file_flags & (FF_IMMUTABLE_ANY | SF_APPEND_ANY))
		return EPERM;
	if (ufs_untrusted_immutable_check(ip->file_flags, td, cred))
		return EPERM;
	if (vap->va_uid != VNOVAL32 || vap->va_gid != VNOVAL32) {
		if (rdonly)
			return EROFS;
		uint32_t uid = vap->va_uid == VNOVAL32 ? ip->uid : vap->va_uid;
		uint32_t gid = vap->va_gid == VNOVAL32 ? ip->gid : vap->va_gid;
		if ((error = VOP_ACCESS(vp, VADMIN, cred, td)) != 0)
			return error;
		// A new owner, or a group the caller is not in, is the
		// superuser's to give.
		if ((uid != ip->uid || (gid != ip->gid && !groupmember(gid, cred))) &&
		    (error = suser_cred(cred, PRIV_ALLOWJAIL)) != 0)
			return error;
		if (uid != ip->uid || gid != ip->gid) {
			ip_set_owner(ip, uid, gid);
			if (suser_cred(cred, PRIV_ALLOWJAIL) != 0)
				ip_set_mode(ip, ip->mode & ~(04000 | 02000));
		}
		ip->inode_flags |= INO_CHANGED;
	}
	if (vap->va_size != ~(uint64_t)0) {
		if (vp->v_type == VDIR)
			return EISDIR;
		if (vp->v_type != VREG && vp->v_type != VLNK)
			return 0;
		if (rdonly)
			return EROFS;
		if (ip->file_flags & SF_SNAPSHOT)
			return EPERM;
		if ((error = ffs_truncate(vp, (int64_t)vap->va_size, 0, cred)) != 0)
			return error;
	}
	bool birth = vap->va_birthtime.tv_sec != -1 && !ip_ufs1(ip);
	if (vap->va_atime.tv_sec != -1 || vap->va_mtime.tv_sec != -1 || vap->va_birthtime.tv_sec != -1) {
		if (rdonly)
			return EROFS;
		if (ip->file_flags & SF_SNAPSHOT)
			return EPERM;
		if ((error = VOP_ACCESS(vp, VADMIN, cred, td)) != 0 &&
		    (!(vap->va_vaflags & VA_UTIMES_NULL) || (error = VOP_ACCESS(vp, VWRITE, cred, td)) != 0))
			return error;
		if (vap->va_atime.tv_sec != -1)
			ip->inode_flags |= INO_ACCESSED;
		if (vap->va_mtime.tv_sec != -1)
			ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		if (birth)
			ip->inode_flags |= INO_MODIFIED;
		ufs_itimes(vp);
		if (ip_ufs1(ip)) {
			if (vap->va_atime.tv_sec != -1)
				ip->dinode.v1->dino_atime = {vap->va_atime.tv_sec, vap->va_atime.tv_nsec};
			if (vap->va_mtime.tv_sec != -1)
				ip->dinode.v1->dino_mtime = {vap->va_mtime.tv_sec, vap->va_mtime.tv_nsec};
		} else {
			if (vap->va_atime.tv_sec != -1) {
				ip->dinode.v2->dino_atime = vap->va_atime.tv_sec;
				ip->dinode.v2->dino_atime_nsec = vap->va_atime.tv_nsec;
			}
			if (vap->va_mtime.tv_sec != -1) {
				ip->dinode.v2->dino_mtime = vap->va_mtime.tv_sec;
				ip->dinode.v2->dino_mtime_nsec = vap->va_mtime.tv_nsec;
			}
			if (birth) {
				ip->dinode.v2->dino_birthtime = vap->va_birthtime.tv_sec;
				ip->dinode.v2->dino_birthtime_nsec = vap->va_birthtime.tv_nsec;
			}
		}
		if ((error = ffs_update(vp, 0)) != 0)
			return error;
	}
	if (vap->va_mode != 0xffff) {
		if (rdonly)
			return EROFS;
		if ((ip->file_flags & SF_SNAPSHOT) && (vap->va_mode & 0333))
			return EPERM;
		if ((error = VOP_ACCESS(vp, VADMIN, cred, td)) != 0)
			return error;
		uint16_t mode = vap->va_mode & 07777;
		if (suser_cred(cred, PRIV_ALLOWJAIL) != 0) {
			if (vp->v_type != VDIR && (mode & 01000))
				return EFTYPE;
			if (!groupmember(ip->gid, cred) && (mode & 02000))
				return EPERM;
		}
		ip_set_mode(ip, (uint16_t)((ip->mode & UFS_IFMT) | mode));
		ip->inode_flags |= INO_CHANGED;
	}
	if (rdonly)
		return 0;
	return ffs_update(vp, 1);
}

// The last reference gone: an inode without links is released with its
// blocks; any other has its pending times written. Both are secondary
// writes, so a suspended mount is not written behind the suspender's back:
// the release is then owed until the vnode is next taken or reclaimed.
static int ufs_inactive(void *v)
{
	struct vop_inactive_args *ap = (struct vop_inactive_args *)v;
	struct vnode *vp = ap->a_vp;
	struct inode *ip = VTOI(vp);
	if (ip == nullptr || vp->v_type == VBAD)
		return 0;
	struct mount *mp = nullptr;
	bool writing = false, writable;
	int error = 0;
	if (ip->mode == 0)
		goto out;
	// Writable until the file system itself turns read-only: a downgrade
	// marks the mount so before its flush, whose releases must still
	// free what they release.
	writable = ip->fs->fs_readonly == 0;
	if (ip->effnlink <= 0 && (vp->v_mount->mnt_flag & MF_SOFTDEP) && writable)
		softdep_releasefile(ip);
	if (ip->nlink <= 0 && writable) {
		while (vn_start_secondary_write(vp, &mp, V_NOWAIT) != 0) {
			mp = nullptr;
			if (vp->v_iflag & VI_DOOMED) {
				if (vn_start_secondary_write(vp, &mp, V_WAIT) != 0)
					mp = nullptr;
				break;
			}
			struct mount *vmp = vp->v_mount;
			MNT_ILOCK(vmp);
			if (vmp->mnt_kern_flag & (MKF_SUSPEND2 | MKF_SUSPENDED)) {
				MNT_IUNLOCK(vmp);
				VI_LOCK(vp);
				vp->v_iflag |= VI_INACTIVEDUE;
				VI_UNLOCK(vp);
				return 0;
			}
			MNT_IUNLOCK(vmp);
		}
		writing = true;
		uint16_t mode = ip->mode;
		// A failed truncation still gives the number back: what it left
		// is only lost space.
		error = ffs_truncate(vp, 0, 0, nullptr);
		ffs_ext_release_freed(ip);
		ip_set_db(ip, 0, 0);
		ip_set_mode(ip, 0);
		ip_set_flags(ip, 0);
		ip_set_blocks(ip, 0);
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		if (vp->v_mount->mnt_flag & MF_SOFTDEP) {
			// The number goes back once the cleared inode is on disk.
			ip->effnlink = ip->nlink;
			softdep_change_linkcnt(ip);
			(void)ffs_vfree(vp, ip->number, mode);
			(void)ffs_update(vp, 0);
		} else {
			// Cleared on disk before its number is free for another file.
			(void)ffs_update(vp, 1);
			(void)ffs_vfree(vp, ip->number, mode);
		}
	}
	if ((ip->inode_flags & (INO_ACCESSED | INO_CHANGED | INO_UPDATED | INO_MODIFIED)) && writable) {
		if (!writing) {
			// Only an access time to write: lost rather than waited for
			// on a suspended mount.
			bool atime_only = (ip->inode_flags & (INO_CHANGED | INO_UPDATED | INO_MODIFIED)) == 0;
			if (vn_start_secondary_write(vp, &mp, atime_only ? V_NOWAIT : V_WAIT) != 0) {
				mp = nullptr;
				if (atime_only) {
					ip->inode_flags &= ~INO_ACCESSED;
					goto out;
				}
			}
			writing = true;
		}
		(void)ffs_update(vp, 0);
	}
out:
	if (ip->mode == 0)
		vrecycle(vp, ap->a_td);
	if (writing)
		vn_finished_secondary_write(mp);
	return error;
}

static int ufs_rwrite(void *v)
{
	struct vop_write_args *ap = (struct vop_write_args *)v;
	// A link's text is written by the kernel alone, when it is made.
	if (ap->a_vp->v_type != VREG && ap->a_vp->v_type != VLNK)
		return EOPNOTSUPP;
	return ffs_write(v);
}

static int ufs_reclaim(void *v)
{
	struct vop_reclaim_args *ap = (struct vop_reclaim_args *)v;
	struct vnode *vp = ap->a_vp;
	struct inode *ip = VTOI(vp);
	// Its pages first: dirty ones are written while the inode is here.
	vnode_destroy_vobject(vp);
	if (ip->inode_flags & INO_LAZYMOD) {
		ip->inode_flags &= ~INO_LAZYMOD;
		ip->inode_flags |= INO_MODIFIED;
	}
	if (vp->v_type != VBAD && ip->mode != 0 && (ip->inode_flags & (INO_CHANGED | INO_UPDATED | INO_MODIFIED)) &&
	    !ip->fs->fs_readonly)
		(void)ffs_update(vp, 0);
	ffs_ea_drop(ip);
	vfs_hash_remove(vp);
	VI_LOCK(vp);
	vp->v_data = nullptr;
	VI_UNLOCK(vp);
	ffs_ifree(ip->ufsmount, ip);
	return 0;
}

static int ufs_print(void *v)
{
	struct vop_print_args *ap = (struct vop_print_args *)v;
	struct inode *ip = VTOI(ap->a_vp);
	printf("\tino %lu, on dev %s\n", (u_long)ip->number, devtoname(ip->ufsmount->dev));
	return 0;
}

static int ufs_pathconf(void *v)
{
	struct vop_pathconf_args *ap = (struct vop_pathconf_args *)v;
	struct mount *mp = ap->a_vp->v_mount;
	register_t r;
	switch (ap->a_name) {
	case _PC_LINK_MAX: r = 32767; break;
	case _PC_NAME_MAX: r = 255; break;
	case _PC_PATH_MAX: r = 1024; break;
	case _PC_PIPE_BUF: r = 512; break;
	case _PC_CHOWN_RESTRICTED: r = 1; break;
	case _PC_NO_TRUNC: r = 1; break;
	case _PC_ALLOC_SIZE_MIN: r = VTOI(ap->a_vp)->fs->fs_fragsize; break;
	case _PC_FILESIZEBITS: r = 64; break;
	case _PC_REC_INCR_XFER_SIZE: r = (register_t)mp->mnt_stat.f_iosize; break;
	case _PC_REC_MAX_XFER_SIZE: r = -1; break;
	case _PC_REC_MIN_XFER_SIZE: r = (register_t)mp->mnt_stat.f_iosize; break;
	case _PC_REC_XFER_ALIGN: r = 4096; break;
	case _PC_SYMLINK_MAX: r = 1024; break;
	case _PC_PRIO_IO: r = 0; break;
	case _PC_SYNC_IO: r = 0; break;
	case _PC_ACL_EXTENDED: r = 0; break;
	case _PC_ACL_PATH_MAX: r = 3; break;
	case _PC_MAC_PRESENT: r = (mp->mnt_flag & MF_MULTILABEL) ? 1 : 0; break;
	default: return EINVAL;
	}
	*ap->a_retval = r;
	return 0;
}

static int ufs_advlock(void *v)
{
	struct vop_advlock_args *ap = (struct vop_advlock_args *)v;
	struct inode *ip = VTOI(ap->a_vp);
	return lf_advlock(ap, &ip->lockf, (int64_t)ip->size);
}

// The UFS operations; the FFS vectors below add what moves data.
constinit struct vop_vector ufs_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_access = ufs_access;
	v.vop_advlock = ufs_advlock;
	v.vop_cachedlookup = ufs_lookup;
	v.vop_close = ufs_close;
	v.vop_getattr = ufs_getattr;
	v.vop_lookup = vfs_cache_lookup;
	v.vop_open = ufs_open;
	v.vop_pathconf = ufs_pathconf;
	v.vop_print = ufs_print;
	v.vop_readdir = ufs_readdir;
	v.vop_readlink = ufs_readlink;
	v.vop_reclaim = ufs_reclaim;
	v.vop_setattr = ufs_setattr;
	v.vop_inactive = ufs_inactive;
	v.vop_bmap = ufs_bmap;
	v.vop_create = ufs_create;
	v.vop_mknod = ufs_mknod;
	v.vop_mkdir = ufs_mkdir;
	v.vop_rmdir = ufs_rmdir;
	v.vop_remove = ufs_remove;
	v.vop_link = ufs_link;
	v.vop_rename = ufs_rename;
	v.vop_symlink = ufs_symlink;
	v.vop_whiteout = ufs_whiteout;
	return v;
}();

// FIFOs kept on UFS: the pipe pair from fifofs, the inode from here.
constinit struct vop_vector ufs_fifoops = [] {
	struct vop_vector v = {};
	v.vop_default = &fifo_specops;
	v.vop_access = ufs_access;
	v.vop_close = ufsfifo_close;
	v.vop_getattr = ufs_getattr;
	v.vop_setattr = ufs_setattr;
	v.vop_inactive = ufs_inactive;
	v.vop_reclaim = ufs_reclaim;
	v.vop_print = ufs_print;
	return v;
}();

static constexpr void ffs_extattr_ops(struct vop_vector &v)
{
	v.vop_openextattr = ffs_openextattr;
	v.vop_closeextattr = ffs_closeextattr;
	v.vop_getextattr = ffs_getextattr;
	v.vop_setextattr = ffs_setextattr;
	v.vop_listextattr = ffs_listextattr;
	v.vop_deleteextattr = ffs_deleteextattr;
}

static constexpr struct vop_vector ffs_vnodeops_base()
{
	struct vop_vector v = {};
	v.vop_default = &ufs_vnodeops;
	v.vop_read = ufs_rread;
	v.vop_write = ufs_rwrite;
	v.vop_fsync = ffs_fsync;
	v.vop_getpages = ffs_getpages;
	return v;
}

// UFS1 files have no extended attributes: their slots fall through to the
// default vector's answer.
constinit struct vop_vector ffs_vnodeops1 = ffs_vnodeops_base();
constinit struct vop_vector ffs_vnodeops2 = [] {
	struct vop_vector v = ffs_vnodeops_base();
	ffs_extattr_ops(v);
	return v;
}();

static constexpr struct vop_vector ffs_fifoops_base()
{
	struct vop_vector v = {};
	v.vop_default = &ufs_fifoops;
	v.vop_fsync = ffs_fsync;
	return v;
}

constinit struct vop_vector ffs_fifoops1 = ffs_fifoops_base();
constinit struct vop_vector ffs_fifoops2 = [] {
	struct vop_vector v = ffs_fifoops_base();
	ffs_extattr_ops(v);
	return v;
}();
