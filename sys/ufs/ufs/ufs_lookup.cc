// Searching a UFS directory for one name, and the checks every reader of
// directory blocks makes before trusting an entry.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/ioflag.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "vm/vnode_pager.h"

void ufs_dirbad(struct inode *ip, int64_t offset, const char *how)
{
	// The offset whole: the board's long is 32 bits.
	printf("%s: bad dir ino %lu at offset %jd: %s\n", ip->vnode->v_mount->mnt_stat.f_mntonname, (u_long)ip->number,
	    (intmax_t)offset, how);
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

// Scans the directory for a name. Found: *ino, and dir_offset, dir_count
// (distance from the previous entry of its directory block, 0 at a block
// start) and dir_found_reclen for a removal. With a slot wanted and the name
// not found, dir_offset and dir_count give the region of one directory block
// whose entries, compacted, leave room for `need` bytes (dir_count 0: a new
// directory block at dir_offset), and dir_endoff the end of the blocks in
// use, to which the insertion may shrink the directory.
static int ufs_dirscan(struct vnode *vdp, const char *name, int namelen, int need, uint32_t *ino)
{
	struct inode *dp = VTOI(vdp);
	int64_t bsize = dp->fs->fs_blocksize;
	int64_t endsearch = (int64_t)((dp->size + DIRBLKSIZ - 1) & ~(uint64_t)(DIRBLKSIZ - 1));
	struct buf *bp = nullptr;
	enum { SLOT_NONE, SLOT_COMPACT, SLOT_FOUND } state = SLOT_NONE;
	int64_t slot = -1, slotlen = 0, slotfree = 0, enduseful = 0;
	*ino = 0;
	for (int64_t off = 0; off < endsearch; off += DIRBLKSIZ) {
		if (off % bsize == 0) {
			if (bp != nullptr)
				brelse(bp);
			char *unused;
			int error = ffs_blkatoff(vdp, off, &unused, &bp);
			if (error != 0)
				return error;
		}
		// Free space is only combined within one directory block.
		if (state != SLOT_FOUND) {
			state = SLOT_NONE;
			slot = -1;
			slotfree = 0;
		}
		const char *blk = bp->b_data + (off % bsize);
		if (!ufs_dirblock_ok(dp, blk, off)) {
			// Kept whole: what it holds is not known.
			enduseful = off + DIRBLKSIZ;
			continue;
		}
		int prev = 0;
		for (int e = 0; e < DIRBLKSIZ;) {
			const dir_entry *ep = (const dir_entry *)(blk + e);
			int used = ep->ino == 0 ? 0 : dir_entry_size(ufs_namlen(dp, ep));
			int freespace = ep->reclen - used;
			if (need > 0 && state != SLOT_FOUND && freespace > 0) {
				if (freespace >= need) {
					state = SLOT_FOUND;
					slot = off + e;
					slotlen = ep->reclen;
				} else {
					if (slot < 0)
						slot = off + e;
					slotfree += freespace;
					if (slotfree >= need) {
						state = SLOT_FOUND;
						slotlen = off + e + ep->reclen - slot;
					} else
						state = SLOT_COMPACT;
				}
			}
			if (ep->ino != 0 && ep->ino != UFS_WINO && ufs_namlen(dp, ep) == namelen &&
			    bcmp(ep->name, name, (size_t)namelen) == 0) {
				*ino = ep->ino;
				dp->dir_offset = off + e;
				dp->dir_count = e == 0 ? 0 : e - prev;
				dp->dir_found_reclen = ep->reclen;
				dp->dir_found_ino = ep->ino;
				if (need > 0)
					dp->dir_endoff = 0;
				brelse(bp);
				return 0;
			}
			prev = e;
			e += ep->reclen;
			if (ep->ino != 0)
				enduseful = off + e;
		}
	}
	if (bp != nullptr)
		brelse(bp);
	if (need > 0) {
		if (state == SLOT_FOUND) {
			dp->dir_offset = slot;
			dp->dir_count = (int32_t)slotlen;
			if (enduseful < slot + slotlen)
				enduseful = slot + slotlen;
		} else {
			dp->dir_offset = (int64_t)((dp->size + DIRBLKSIZ - 1) & ~(uint64_t)(DIRBLKSIZ - 1));
			dp->dir_count = 0;
			enduseful = dp->dir_offset;
		}
		dp->dir_endoff = (enduseful + DIRBLKSIZ - 1) & ~(int64_t)(DIRBLKSIZ - 1);
	}
	return 0;
}

// The scan for a removal, its results recorded.
int ufs_dirlocate(struct vnode *vdp, const char *name, int namelen, uint32_t *ino)
{
	return ufs_dirscan(vdp, name, namelen, 0, ino);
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
	uint32_t op = cnp->cn_nameiop;
	*vpp = nullptr;
	if (islast && op != NAMEI_LOOKUP && (vdp->v_mount->mnt_flag & MF_RDONLY))
		return EROFS;
	int need = islast && (op == NAMEI_CREATE || op == NAMEI_RENAME) ? dir_entry_size(cnp->cn_namelen) : 0;
	uint32_t found;
	int error = ufs_dirscan(vdp, cnp->cn_nameptr, cnp->cn_namelen, need, &found);
	if (error != 0)
		return error;
	if (found == 0) {
		if (islast && (op == NAMEI_CREATE || op == NAMEI_RENAME)) {
			// A removed directory takes no new names.
			if (dp->effnlink <= 0)
				return ENOENT;
			if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0)
				return error;
			cnp->cn_flags |= KEEPNAME;
			return EJUSTRETURN;
		}
		if ((cnp->cn_flags & CACHEENTRY) && op != NAMEI_CREATE)
			cache_enter(vdp, nullptr, cnp);
		return ENOENT;
	}
	if (islast && op == NAMEI_DELETE) {
		if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0)
			return error;
		if (found == dp->number) {
			vref(vdp);
			*vpp = vdp;
			return 0;
		}
		if ((error = ffs_vgetf(vdp->v_mount, found, (int)LK_EXCLUSIVE, vpp, td)) != 0)
			return error;
		// In a sticky directory only the owner of the file or of the
		// directory removes it.
		if ((dp->mode & 01000) && VOP_ACCESS(vdp, VADMIN, cnp->cn_cred, td) != 0 &&
		    VOP_ACCESS(*vpp, VADMIN, cnp->cn_cred, td) != 0) {
			vput(*vpp);
			*vpp = nullptr;
			return EPERM;
		}
		return 0;
	}
	if (islast && op == NAMEI_RENAME) {
		if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0)
			return error;
		if (found == dp->number)
			return EISDIR;
		if ((error = ffs_vgetf(vdp->v_mount, found, (int)LK_EXCLUSIVE, vpp, td)) != 0)
			return error;
		cnp->cn_flags |= KEEPNAME;
		return 0;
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

static void ufs_makedirentry(struct inode *dp, uint32_t ino, uint16_t mode, const char *name, int namelen, dir_entry *ep)
{
	bzero(ep, sizeof(*ep));
	ep->ino = ino;
	if (dp->ufsmount->mountp->mnt_maxsymlinklen > 0) {
		ep->type = (uint8_t)(mode >> 12);
		ep->namlen = (uint8_t)namelen;
	} else
		((uint8_t *)ep)[6] = (uint8_t)namelen;
	bcopy(name, ep->name, (size_t)namelen);
}

// Packs the entries of a region of one directory block (count bytes, as
// the scan measured it) to the front and puts the new entry (size bytes) in
// the free space gathered behind them. False, nothing changed, when the
// region's entries no longer chain to its end or leave too little room.
static bool ufs_dircompact(struct inode *dp, char *region, int count, const dir_entry *ne, int size)
{
	int room = 0;
	for (int at = 0; at < count;) {
		const dir_entry *ep = (const dir_entry *)(region + at);
		int used = ep->ino == 0 ? 0 : dir_entry_size(ufs_namlen(dp, ep));
		if (ep->reclen < 8 || (ep->reclen & 3) != 0 || at + ep->reclen > count || ep->reclen < used)
			return false;
		room += ep->reclen - used;
		at += ep->reclen;
	}
	if (room < size)
		return false;
	dir_entry *cur = (dir_entry *)region;
	int curused = cur->ino == 0 ? 0 : dir_entry_size(ufs_namlen(dp, cur));
	int freespace = cur->reclen - curused;
	int loc = cur->reclen;
	while (loc < count) {
		dir_entry *nep = (dir_entry *)(region + loc);
		int reclen = nep->reclen;
		if (nep->ino == 0) {
			// An empty record joins the free space; the current entry is
			// trimmed to what it uses.
			freespace += reclen;
			loc += reclen;
			continue;
		}
		int used = dir_entry_size(ufs_namlen(dp, nep));
		cur->reclen = (uint16_t)curused;
		dir_entry *to = (dir_entry *)((char *)cur + curused);
		freespace += reclen - used;
		loc += reclen;
		memmove(to, nep, (size_t)used);
		to->reclen = (uint16_t)used;
		cur = to;
		curused = used;
	}
	// The current entry keeps what it uses; the new one takes the rest.
	if (cur->ino == 0) {
		dir_entry e = *ne;
		e.reclen = (uint16_t)(freespace + curused);
		bcopy(&e, cur, (size_t)size);
	} else {
		cur->reclen = (uint16_t)curused;
		dir_entry e = *ne;
		e.reclen = (uint16_t)freespace;
		bcopy(&e, (char *)cur + curused, (size_t)size);
	}
	return true;
}

// Adds an entry for ino at the slot the scan chose: behind an entry with
// room, in an empty record, or in a new directory block.
int ufs_direnter(struct vnode *dvp, uint32_t ino, uint16_t mode, const char *name, int namelen, struct ucred *cred)
{
	struct inode *dp = VTOI(dvp);
	const superblock *fs = dp->fs;
	dir_entry ne;
	ufs_makedirentry(dp, ino, mode, name, namelen, &ne);
	int size = dir_entry_size(namelen);
	struct buf *bp;
	int error;
	int64_t off = dp->dir_offset;
	if (dp->dir_count == 0) {
		if ((error = ffs_balloc(dvp, off, DIRBLKSIZ, cred, BA_CLRBUF, &bp)) != 0)
			return error;
		ip_set_size(dp, (uint64_t)off + DIRBLKSIZ);
		dp->inode_flags |= INO_CHANGED | INO_UPDATED;
		vnode_pager_setsize(dvp, (int64_t)dp->size);
		ne.reclen = DIRBLKSIZ;
		bcopy(&ne, bp->b_data + offset_in_block(fs, off), (size_t)size);
		// Only an entry put into an existing block shrinks the directory.
		dp->dir_endoff = 0;
	} else {
		int64_t count = dp->dir_count;
		if (off % DIRBLKSIZ + count > DIRBLKSIZ) {
			ufs_dirbad(dp, off, "slot gone");
			return EIO;
		}
		if ((uint64_t)(off + count) > dp->size) {
			ip_set_size(dp, (uint64_t)(off + count));
			dp->inode_flags |= INO_CHANGED | INO_UPDATED;
		}
		if ((error = ffs_balloc(dvp, off, 1, cred, BA_CLRBUF, &bp)) != 0)
			return error;
		char *region = bp->b_data + offset_in_block(fs, off);
		if (!ufs_dircompact(dp, region, (int)count, &ne, size)) {
			// The block changed since the scan: it is not ours to trust.
			brelse(bp);
			ufs_dirbad(dp, off, "slot gone");
			return EIO;
		}
	}
	error = bwrite(bp);
	dp->inode_flags |= INO_CHANGED | INO_UPDATED;
	int e = ffs_update(dvp, 1);
	// Blocks past the last one in use go once the entry is written.
	if (error == 0 && dp->dir_endoff != 0 && (uint64_t)dp->dir_endoff < dp->size)
		(void)ffs_truncate(dvp, dp->dir_endoff, IO_SYNC, cred);
	dp->dir_endoff = 0;
	return error != 0 ? error : e;
}

// Removes the entry the scan found: merged into the previous one of its
// block, or emptied at a block start.
int ufs_dirremove(struct vnode *dvp, struct inode *ip)
{
	struct inode *dp = VTOI(dvp);
	const superblock *fs = dp->fs;
	int64_t off = dp->dir_offset - dp->dir_count;
	struct buf *bp;
	int error = ffs_balloc(dvp, off, 1, nullptr, BA_CLRBUF, &bp);
	if (error != 0)
		return error;
	dir_entry *ep = (dir_entry *)(bp->b_data + offset_in_block(fs, off));
	if (dp->dir_count == 0) {
		if (ep->ino != dp->dir_found_ino) {
			brelse(bp);
			return EIO;
		}
		ep->ino = 0;
	} else {
		dir_entry *fp = (dir_entry *)((char *)ep + dp->dir_count);
		if (ep->reclen != dp->dir_count || fp->ino != dp->dir_found_ino ||
		    ep->reclen + dp->dir_found_reclen > DIRBLKSIZ - (int)(off % DIRBLKSIZ)) {
			brelse(bp);
			return EIO;
		}
		ep->reclen = (uint16_t)(ep->reclen + dp->dir_found_reclen);
	}
	if (ip != nullptr) {
		ip_set_nlink(ip, (int16_t)(ip->nlink - 1));
		ip->inode_flags |= INO_CHANGED;
	}
	error = bwrite(bp);
	dp->inode_flags |= INO_CHANGED | INO_UPDATED;
	int e = ffs_update(dvp, 1);
	if (ip != nullptr) {
		int e2 = ffs_update(ip->vnode, 1);
		if (e == 0)
			e = e2;
	}
	return error != 0 ? error : e;
}

// Points the entry the scan found at another inode.
int ufs_dirrewrite(struct vnode *dvp, struct inode *oip, uint32_t ino, uint16_t mode)
{
	struct inode *dp = VTOI(dvp);
	struct buf *bp;
	int error = ffs_balloc(dvp, dp->dir_offset, 1, nullptr, BA_CLRBUF, &bp);
	if (error != 0)
		return error;
	dir_entry *ep = (dir_entry *)(bp->b_data + offset_in_block(dp->fs, dp->dir_offset));
	if (ep->ino != dp->dir_found_ino) {
		brelse(bp);
		return EIO;
	}
	ep->ino = ino;
	if (dp->ufsmount->mountp->mnt_maxsymlinklen > 0)
		ep->type = (uint8_t)(mode >> 12);
	ip_set_nlink(oip, (int16_t)(oip->nlink - 1));
	oip->inode_flags |= INO_CHANGED;
	error = bwrite(bp);
	dp->inode_flags |= INO_CHANGED | INO_UPDATED;
	int e = ffs_update(dvp, 1);
	int e2 = ffs_update(oip->vnode, 1);
	return error != 0 ? error : e != 0 ? e : e2;
}

// 1 when the directory holds nothing but "." and ".." (naming parent).
int ufs_dirempty(struct inode *ip, uint32_t parent)
{
	const superblock *fs = ip->fs;
	for (int64_t off = 0; off < (int64_t)ip->size;) {
		struct buf *bp;
		char *p;
		if (ffs_blkatoff(ip->vnode, off, &p, &bp) != 0)
			return 0;
		int64_t blkend = off - offset_in_block(fs, off) + fs->fs_blocksize;
		for (; off < blkend && off < (int64_t)ip->size; off += DIRBLKSIZ) {
			const char *blk = bp->b_data + offset_in_block(fs, off);
			if (!ufs_dirblock_ok(ip, blk, off)) {
				brelse(bp);
				return 0;
			}
			for (int e = 0; e < DIRBLKSIZ; e += ((const dir_entry *)(blk + e))->reclen) {
				const dir_entry *ep = (const dir_entry *)(blk + e);
				if (ep->ino <= UFS_WINO)
					continue;
				int n = ufs_namlen(ip, ep);
				if (n == 1 && ep->name[0] == '.' && ep->ino == ip->number)
					continue;
				if (n == 2 && ep->name[0] == '.' && ep->name[1] == '.' && ep->ino == parent)
					continue;
				brelse(bp);
				return 0;
			}
		}
		brelse(bp);
	}
	return 1;
}

// The ".." of a directory as its first block's template holds it: the
// second entry, at offset 12; 0 when it is not there.
static int ufs_template_dotdot(struct vnode *vp, uint32_t *parent)
{
	struct inode *ip = VTOI(vp);
	*parent = 0;
	if (ip->size < DIRBLKSIZ)
		return 0;
	struct buf *bp;
	char *p;
	int error = ffs_blkatoff(vp, 0, &p, &bp);
	if (error != 0)
		return error;
	const dir_entry *ep = (const dir_entry *)(p + 12);
	if (ufs_namlen(ip, ep) == 2 && ep->name[0] == '.' && ep->name[1] == '.')
		*parent = ep->ino;
	brelse(bp);
	return 0;
}

// 0 when directory source is neither target nor one of its ancestors. The
// target comes unlocked and each directory of the walk is locked alone, so
// no parent is ever waited for under a child's lock. A damaged image may
// chain ".." round in a loop: the directory last marked is met again within
// twice the loop's length (the mark moves on at each power of two), so the
// walk ends after about as many steps as the path and the loop have.
int ufs_checkpath(struct inode *source, struct inode *target, struct thread *td)
{
	if (source->number == target->number)
		return EEXIST;
	struct vnode *vp = target->vnode;
	bool held = false;
	int error = 0;
	if ((error = vn_lock(vp, (int)LK_EXCLUSIVE, td)) != 0)
		return error;
	uint32_t mark = target->number;
	uint64_t steps = 0, stride = 1;
	while (VTOI(vp)->number != UFS_ROOTINO) {
		uint32_t parent = 0;
		if (vp->v_type == VDIR && (error = ufs_template_dotdot(vp, &parent)) != 0)
			break;
		if (parent == 0 || parent == mark) {
			printf("checkpath: .. not a directory\n");
			error = ENOTDIR;
			break;
		}
		if (parent == source->number) {
			error = EINVAL;
			break;
		}
		if (parent == UFS_ROOTINO)
			break;
		if (++steps == stride) {
			mark = parent;
			stride *= 2;
			steps = 0;
		}
		struct mount *mp = vp->v_mount;
		if (held)
			vput(vp);
		else
			VOP_UNLOCK(vp, 0, td);
		held = false;
		vp = nullptr;
		if ((error = ffs_vgetf(mp, parent, (int)LK_EXCLUSIVE, &vp, td)) != 0)
			return error;
		held = true;
	}
	if (held)
		vput(vp);
	else
		VOP_UNLOCK(vp, 0, td);
	return error;
}
