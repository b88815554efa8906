// Searching a UFS directory for one name, and the checks every reader of
// directory blocks makes before trusting an entry.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"

void ufs_dirbad(struct inode *ip, int64_t offset, const char *how)
{
	printf("%s: bad dir ino %lu at offset %ld: %s\n", ip->vnode->v_mount->mnt_stat.f_mntonname, (u_long)ip->number,
	    (long)offset, how);
}

// Name length of an entry: the old layout keeps it at offset 6.
static int ufs_namlen(const struct inode *ip, const dir_entry *ep)
{
	return ip->ufsmount->mountp->mnt_maxsymlinklen > 0 ? ep->namlen : ((const uint8_t *)ep)[6];
}

// 0 when the entry at offset `off` of its directory block is well formed.
int ufs_dirbadentry(struct inode *ip, const dir_entry *ep, int off)
{
	// Not even a header left before the block's end.
	if (DIRBLKSIZ - (off % DIRBLKSIZ) < 8) {
		printf("First bad\n");
		return 1;
	}
	int namlen = ufs_namlen(ip, ep);
	if ((ep->reclen & 3) != 0 || ep->reclen > DIRBLKSIZ - (off % DIRBLKSIZ) || ep->reclen < 8 ||
	    (ep->ino != 0 && ep->reclen < dir_entry_size(namlen))) {
		printf("First bad\n");
		return 1;
	}
	if (ep->ino == 0)
		return 0;
	if (namlen == 0)
		return 1;
	for (int i = 0; i < namlen; i++)
		if (ep->name[i] == '\0') {
			printf("Second bad\n");
			return 1;
		}
	return ep->name[namlen] != '\0';
}

// Checks a whole directory block: entries in it are handed out unchanged.
int ufs_dirblock_ok(struct inode *ip, const char *blk, int64_t diroff)
{
	for (int off = 0; off < DIRBLKSIZ;) {
		const dir_entry *ep = (const dir_entry *)(blk + off);
		if (ufs_dirbadentry(ip, ep, off) != 0 || (ep->ino != 0 && (int64_t)ep->ino >= ip->ufsmount->total_inodes)) {
			ufs_dirbad(ip, diroff + off, "mangled entry");
			return 0;
		}
		off += ep->reclen;
	}
	return 1;
}

int ufs_lookup(void *v)
{
	struct vop_cachedlookup_args *ap = (struct vop_cachedlookup_args *)v;
	struct vnode *vdp = ap->a_dvp;
	struct vnode **vpp = ap->a_vpp;
	struct componentname *cnp = ap->a_cnp;
	struct thread *td = cnp->cn_thread;
	struct inode *dp = VTOI(vdp);
	bool islast = (cnp->cn_flags & LASTCOMPONENT) != 0;
	*vpp = nullptr;
	if (islast && cnp->cn_nameiop != NAMEI_LOOKUP)
		return EROFS;
	int64_t bsize = dp->fs->fs_blocksize;
	int64_t endsearch = (int64_t)dp->size;
	uint32_t found = 0;
	struct buf *bp = nullptr;
	int error = 0;
	for (int64_t off = 0; off < endsearch && found == 0; off += DIRBLKSIZ) {
		if (off % bsize == 0) {
			if (bp != nullptr)
				brelse(bp);
			char *unused;
			if ((error = ffs_blkatoff(vdp, off, &unused, &bp)) != 0)
				return error;
		}
		const char *blk = bp->b_data + (off % bsize);
		if (!ufs_dirblock_ok(dp, blk, off))
			continue;
		for (int e = 0; e < DIRBLKSIZ;) {
			const dir_entry *ep = (const dir_entry *)(blk + e);
			if (ep->ino != 0 && ep->ino != UFS_WINO && ufs_namlen(dp, ep) == (int)cnp->cn_namelen &&
			    bcmp(ep->name, cnp->cn_nameptr, cnp->cn_namelen) == 0) {
				found = ep->ino;
				break;
			}
			e += ep->reclen;
		}
	}
	if (bp != nullptr)
		brelse(bp);
	if (found == 0) {
		if ((cnp->cn_flags & CACHEENTRY) && cnp->cn_nameiop != NAMEI_CREATE)
			cache_enter(vdp, nullptr, cnp);
		return ENOENT;
	}
	// An entry naming its own directory (".", or a damaged "..") is the
	// directory itself: locking it again would wait for ourselves.
	if (found == dp->number) {
		vref(vdp);
		*vpp = vdp;
	} else if (cnp->cn_flags & DOTDOT) {
		VOP_UNLOCK(vdp, 0, td);
		error = ffs_vgetf(vdp->v_mount, found, (int)LK_EXCLUSIVE, vpp, td);
		vn_lock(vdp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		if (error != 0)
			return error;
	} else if ((error = ffs_vgetf(vdp->v_mount, found, (int)LK_EXCLUSIVE, vpp, td)) != 0)
		return error;
	if (cnp->cn_flags & CACHEENTRY)
		cache_enter(vdp, *vpp, cnp);
	return 0;
}
