// Searching a UFS directory for one name, and the checks every reader of
// directory blocks makes before trusting an entry.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/ioflag.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dir.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/inode.h"
#include "vm/vnode_pager.h"

int ufs_dirremove_rm(struct vnode *dvp, struct inode *ip, uint32_t flags, int isrmdir);
int ufs_dirrewrite_rm(struct vnode *dvp, struct inode *oip, uint32_t ino, uint16_t mode, int isrmdir);

// When set, every entry a lookup passes is checked in full.
static int dirchk = 0;
SYSCTL_INT(_debug, OID_AUTO, dircheck, CTLFLAG_RW, &dirchk, 0, "");

// On a writable mount the damage is not only told: the lookup that met it
// refuses (EIO), so no change lands in a directory whose blocks are not
// what they claim.
void ufs_dirbad(struct inode *ip, int64_t offset, const char *how)
{
	struct mount *mp = ip->vnode->v_mount;
	// The offset whole: the board's long is 32 bits.
	if (mp->mnt_flag & MF_RDONLY)
		printf("%s: bad dir ino %lu at offset %jd: %s\n", mp->mnt_stat.f_mntonname, (u_long)ip->number,
		    (intmax_t)offset, how);
	else
		printf("ufs_dirbad: %s: bad dir ino %lu at offset %jd: %s\n", mp->mnt_stat.f_mntonname,
		    (u_long)ip->number, (intmax_t)offset, how);
}

static bool ufs_newfmt(const struct inode *ip) { return ip->ufsmount->mountp->mnt_maxsymlinklen > 0; }

// Name length of an entry: the old layout keeps it at offset 6.
static int ufs_namlen(const struct inode *ip, const dir_entry *ep)
{
	return ufs_newfmt(ip) ? ep->namlen : ((const uint8_t *)ep)[6];
}

// 1 when the entry at offset `off` of its file-system block is malformed.
int ufs_dirbadentry(struct inode *ip, const dir_entry *ep, int off)
{
	int left = DIRBLKSIZ - (off & (DIRBLKSIZ - 1));
	// Not even a header before the directory block's end.
	if (left < 8) {
		printf("First bad\n");
		return 1;
	}
	int namlen = ufs_namlen(ip, ep);
	if ((ep->reclen & 3) != 0 || ep->reclen > left || ep->reclen < dir_entry_size(namlen)) {
		printf("First bad\n");
		return 1;
	}
	if (ep->ino == 0)
		return 0;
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
		if (ufs_dirbadentry(ip, ep, off) != 0 || (ep->ino != 0 && ufs_namlen(ip, ep) == 0) ||
		    (ep->ino != 0 && (int64_t)ep->ino >= ip->ufsmount->total_inodes)) {
			ufs_dirbad(ip, diroff + off, "mangled entry");
			return 0;
		}
		off += ep->reclen;
	}
	return 1;
}

// An entry the search may not step on, `left` bytes before the end of its
// directory block. Beyond the record length of 0 or past the block, a
// record too short for its header or its name would have the name test
// read past the record (and past the buffer at its end), and an inode
// number past the file system's would reach the inode reader.
static bool ufs_mangled(struct inode *dp, const dir_entry *ep, int offinblk, int left)
{
	if (left < 8 || ep->reclen == 0 || ep->reclen > left)
		return true;
	if ((ep->reclen & 3) != 0 || ep->reclen < 8 ||
	    (ep->ino != 0 && ep->reclen < dir_entry_size(ufs_namlen(dp, ep))) ||
	    (ep->ino != 0 && (int64_t)ep->ino >= dp->ufsmount->total_inodes))
		return true;
	return dirchk != 0 && ufs_dirbadentry(dp, ep, offinblk) != 0;
}

enum { SLOT_NONE, SLOT_COMPACT, SLOT_FOUND };

// One search of a directory for a name, as a lookup makes it.
struct dirsearch {
	const char *name;
	int namelen;
	int slotneeded;      // bytes a new entry needs; 0: no slot wanted
	bool hinted;         // a plain look-up: may start at the hint
	bool *mangled;       // set when a mangled entry was passed
	// What it came to.
	bool found;
	bool whiteout;       // the name is a whiteout (the slot is its entry)
	int64_t offset;      // of the entry found
	int64_t prevoff;     // of the entry before it (or before the end)
	uint32_t ino;
	int32_t reclen;
	int slotstatus;
	int64_t slotoffset;
	int32_t slotsize;
	int64_t enduseful;
};

static int ufs_dirsearch(struct vnode *vdp, struct dirsearch *s)
{
	struct inode *dp = VTOI(vdp);
	int64_t bsize = dp->fs->fs_blocksize;
	bool newfmt = ufs_newfmt(dp);
	struct buf *bp = nullptr;
	int64_t slotfreespace = 0;
	s->found = s->whiteout = false;
	s->ino = 0;
	s->reclen = 0;
	s->slotstatus = s->slotneeded > 0 ? SLOT_NONE : SLOT_FOUND;
	s->slotoffset = -1;
	s->slotsize = 0;
	int64_t offset = 0;
	int numdirpasses = 1;
	bool twopass = false;
	int64_t hint = dp->dir_hint;
	if (s->hinted && hint != 0 && (uint64_t)hint < dp->size) {
		offset = hint;
		if (offset % bsize != 0) {
			char *unused;
			int error = ffs_blkatoff(vdp, offset, &unused, &bp);
			if (error != 0)
				return error;
		}
		cache_count_dirsearch(NCHSTATS_2PASSES);
		numdirpasses = 2;
		twopass = true;
	}
	int64_t endsearch = (int64_t)((dp->size + DIRBLKSIZ - 1) & ~(uint64_t)(DIRBLKSIZ - 1));
	int64_t prevoff = offset;
	s->enduseful = 0;
searchloop:
	while (offset < endsearch) {
		if (offset % bsize == 0) {
			if (bp != nullptr)
				brelse(bp);
			bp = nullptr;
			char *unused;
			int error = ffs_blkatoff(vdp, offset, &unused, &bp);
			if (error != 0)
				return error;
		}
		// Free space is only combined within one directory block.
		if (s->slotstatus == SLOT_NONE && offset % DIRBLKSIZ == 0) {
			s->slotoffset = -1;
			slotfreespace = 0;
		}
		int inblk = (int)(offset % bsize);
		int left = DIRBLKSIZ - (int)(offset % DIRBLKSIZ);
		const dir_entry *ep = (const dir_entry *)(bp->b_data + inblk);
		if (ufs_mangled(dp, ep, inblk, left)) {
			ufs_dirbad(dp, offset, "mangled entry");
			*s->mangled = true;
			offset += left;
			continue;
		}
		int namlen = ufs_namlen(dp, ep);
		if (s->slotstatus != SLOT_FOUND) {
			int size = ep->reclen;
			if (ep->ino != 0)
				size -= dir_entry_size(namlen);
			if (size > 0) {
				if (size >= s->slotneeded) {
					s->slotstatus = SLOT_FOUND;
					s->slotoffset = offset;
					s->slotsize = ep->reclen;
				} else if (s->slotstatus == SLOT_NONE) {
					slotfreespace += size;
					if (s->slotoffset == -1)
						s->slotoffset = offset;
					if (slotfreespace >= s->slotneeded) {
						s->slotstatus = SLOT_COMPACT;
						s->slotsize = (int32_t)(offset + ep->reclen - s->slotoffset);
					}
				}
			}
		}
		if (ep->ino != 0 && namlen == s->namelen && ep->name[0] == s->name[0] &&
		    bcmp(ep->name, s->name, (size_t)namlen) == 0) {
			if (newfmt && ep->type == UFS_DT_WHT) {
				// Absent, but its entry is the place for the name.
				s->slotstatus = SLOT_FOUND;
				s->slotoffset = offset;
				s->slotsize = ep->reclen;
				dp->dir_found_reclen = ep->reclen;
				s->enduseful = (int64_t)dp->size;
				s->whiteout = true;
				numdirpasses--;
				goto notfound;
			}
			s->found = true;
			s->offset = offset;
			s->ino = ep->ino;
			s->reclen = ep->reclen;
			break;
		}
		prevoff = offset;
		offset += ep->reclen;
		if (ep->ino != 0)
			s->enduseful = offset;
	}
notfound:
	if (!s->found && numdirpasses == 2) {
		// The second pass: the head of the directory, up to the hint.
		numdirpasses--;
		offset = 0;
		endsearch = hint;
		goto searchloop;
	}
	if (bp != nullptr) {
		brelse(bp);
		bp = nullptr;
	}
	s->prevoff = prevoff;
	if (s->found && twopass && numdirpasses == 1)
		cache_count_dirsearch(NCHSTATS_PASS2);
	return 0;
}

// The search of a removal or a rename's source, without a lookup's
// vnodes: found, *ino and dir_offset, dir_count and dir_found_reclen for
// ufs_dirremove; *ino 0 when the name is not there.
int ufs_dirlocate(struct vnode *vdp, const char *name, int namelen, uint32_t *ino)
{
	struct inode *dp = VTOI(vdp);
	bool mangled = false;
	struct dirsearch s = {};
	s.name = name;
	s.namelen = namelen;
	s.mangled = &mangled;
	*ino = 0;
	int error = ufs_dirsearch(vdp, &s);
	if (error != 0)
		return error;
	if (mangled && (vdp->v_mount->mnt_flag & MF_RDONLY) == 0)
		return EIO;
	if (!s.found)
		return 0;
	dp->dir_offset = s.offset;
	dp->dir_count = (s.offset & (DIRBLKSIZ - 1)) == 0 ? 0 : (int32_t)(s.offset - s.prevoff);
	dp->dir_found_ino = s.ino;
	dp->dir_found_reclen = s.reclen;
	*ino = s.ino;
	return 0;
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
	int error;
	*vpp = nullptr;
	bool mangled = false;
	struct dirsearch s = {};
	s.name = cnp->cn_nameptr;
	s.namelen = cnp->cn_namelen;
	s.mangled = &mangled;
	if (islast && (op == NAMEI_CREATE || op == NAMEI_RENAME))
		s.slotneeded = dir_entry_size(cnp->cn_namelen);
	s.hinted = op == NAMEI_LOOKUP;
	if ((error = ufs_dirsearch(vdp, &s)) != 0)
		return error;
	if (mangled && op != NAMEI_LOOKUP && (vdp->v_mount->mnt_flag & MF_RDONLY) == 0)
		return EIO;
	if (s.whiteout)
		cnp->cn_flags |= WHITEOUTFOUND;
	if (!s.found) {
		bool whiteout_delete = op == NAMEI_DELETE && (cnp->cn_flags & FINDWHITEOUT) &&
		    (cnp->cn_flags & WHITEOUTFOUND);
		if ((op == NAMEI_CREATE || op == NAMEI_RENAME || whiteout_delete) && islast && dp->effnlink != 0) {
			if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0)
				return error;
			int64_t enduseful = s.enduseful;
			if (s.slotstatus == SLOT_NONE) {
				dp->dir_offset = (int64_t)((dp->size + DIRBLKSIZ - 1) & ~(uint64_t)(DIRBLKSIZ - 1));
				dp->dir_count = 0;
				enduseful = dp->dir_offset;
			} else if (op == NAMEI_DELETE) {
				// The whiteout's own entry goes, as a found name's would.
				dp->dir_offset = s.slotoffset;
				dp->dir_found_ino = UFS_WINO;
				dp->dir_count = (s.slotoffset & (DIRBLKSIZ - 1)) == 0 ? 0 : (int32_t)(s.slotoffset - s.prevoff);
			} else {
				dp->dir_offset = s.slotoffset;
				dp->dir_count = s.slotsize;
				if (enduseful < s.slotoffset + s.slotsize)
					enduseful = s.slotoffset + s.slotsize;
			}
			dp->dir_endoff = (enduseful + DIRBLKSIZ - 1) & ~(int64_t)(DIRBLKSIZ - 1);
			cnp->cn_flags |= KEEPNAME;
			return EJUSTRETURN;
		}
		if ((cnp->cn_flags & CACHEENTRY) && op != NAMEI_CREATE)
			cache_enter(vdp, nullptr, cnp);
		return ENOENT;
	}
	dp->dir_offset = s.offset;
	dp->dir_found_ino = s.ino;
	dp->dir_found_reclen = s.reclen;
	int need = dir_entry_size(cnp->cn_namelen);
	if ((uint64_t)(s.offset + need) > dp->size) {
		ufs_dirbad(dp, s.offset, "i_size too small");
		ip_set_size(dp, (uint64_t)(s.offset + need));
		dp->inode_flags |= INO_CHANGED | INO_UPDATED;
	}
	if (op == NAMEI_LOOKUP && islast)
		dp->dir_hint = s.offset & ~(int64_t)(DIRBLKSIZ - 1);
	uint32_t found = s.ino;
	if (islast && op == NAMEI_DELETE) {
		if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0)
			return error;
		dp->dir_count = (s.offset & (DIRBLKSIZ - 1)) == 0 ? 0 : (int32_t)(s.offset - s.prevoff);
		if (found == dp->number) {
			vref(vdp);
			*vpp = vdp;
			return 0;
		}
		if ((error = ffs_vgetf(vdp->v_mount, found, (int)LK_EXCLUSIVE, vpp, td)) != 0)
			return error;
		// In a sticky directory only the owner of the file or of the
		// directory removes it.
		if ((dp->mode & 0x200) && VOP_ACCESS(vdp, VADMIN, cnp->cn_cred, td) != 0 &&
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
		error = ffs_vgetf(vdp->v_mount, found, cnp->cn_lkflags, vpp, td);
		vn_lock(vdp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		if (error != 0)
			return error;
	} else if ((error = ffs_vgetf(vdp->v_mount, found, cnp->cn_lkflags, vpp, td)) != 0)
		return error;
	if (cnp->cn_flags & CACHEENTRY)
		cache_enter(vdp, *vpp, cnp);
	return 0;
}

static void ufs_makedirentry(struct inode *dp, uint32_t ino, uint16_t mode, const char *name, int namelen, dir_entry *ep)
{
	bzero(ep, sizeof(*ep));
	ep->ino = ino;
	if (ufs_newfmt(dp)) {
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
static bool ufs_dircompact(struct inode *dp, char *region, int count, const dir_entry *ne, int size, int *at_out)
{
	// Under soft updates an entry moved keeps its record's offset right.
	bool softdep = (dp->vnode->v_mount->mnt_flag & MF_SOFTDEP) != 0;
	// Checked whole before anything moves: the entry the others end up
	// behind is the last used one (the first when none follows it); an
	// empty one, or the whiteout of the very name, is replaced.
	int room = 0, last = 0;
	for (int at = 0; at < count;) {
		const dir_entry *ep = (const dir_entry *)(region + at);
		int used = ep->ino == 0 ? 0 : dir_entry_size(ufs_namlen(dp, ep));
		if (ep->reclen < 8 || (ep->reclen & 3) != 0 || at + ep->reclen > count || ep->reclen < used)
			return false;
		if (at > 0 && ep->ino != 0)
			last = at;
		room += ep->reclen - used;
		at += ep->reclen;
	}
	const dir_entry *lp = (const dir_entry *)(region + last);
	int nl = ufs_namlen(dp, ne);
	bool replace = lp->ino == 0 ||
	    (lp->ino == UFS_WINO && ufs_namlen(dp, lp) == nl && bcmp(lp->name, ne->name, (size_t)nl) == 0);
	int lastused = lp->ino == 0 ? 0 : dir_entry_size(ufs_namlen(dp, lp));
	if ((replace ? room + lastused : room) < size)
		return false;
	dir_entry *cur = (dir_entry *)region;
	int curused = cur->ino == 0 ? 0 : dir_entry_size(ufs_namlen(dp, cur));
	int freespace = cur->reclen - curused;
	int loc = cur->reclen;
	while (loc < count) {
		dir_entry *nep = (dir_entry *)(region + loc);
		int reclen = nep->reclen;
		if (nep->ino == 0) {
			// An empty record joins the free space.
			freespace += reclen;
			loc += reclen;
			continue;
		}
		int used = dir_entry_size(ufs_namlen(dp, nep));
		cur->reclen = (uint16_t)curused;
		dir_entry *to = (dir_entry *)((char *)cur + curused);
		freespace += reclen - used;
		loc += reclen;
		if (softdep)
			softdep_change_directoryentry_offset(dp, region, (char *)nep, (char *)to, used);
		else
			memmove(to, nep, (size_t)used);
		to->reclen = (uint16_t)used;
		cur = to;
		curused = used;
	}
	dir_entry e = *ne;
	if (replace) {
		e.reclen = (uint16_t)(freespace + curused);
		bcopy(&e, cur, (size_t)size);
		*at_out = (int)((char *)cur - region);
	} else {
		cur->reclen = (uint16_t)curused;
		e.reclen = (uint16_t)freespace;
		bcopy(&e, (char *)cur + curused, (size_t)size);
		*at_out = (int)((char *)cur + curused - region);
	}
	return true;
}

// Adds an entry for ino at the slot the scan chose: behind an entry with
// room, in an empty record, or in a new directory block.
static int ufs_direnter1(struct vnode *dvp, uint32_t ino, uint16_t mode, const char *name, int namelen, struct ucred *cred,
    struct buf **newdirbpp);

// Under soft updates a new directory's first block (newdirbp) is handed
// over too: it is written delayed, and the entry waits for it.
int ufs_direnter_dir(struct vnode *dvp, uint32_t ino, uint16_t mode, const char *name, int namelen, struct ucred *cred,
    struct buf *newdirbp)
{
	int error = ufs_direnter1(dvp, ino, mode, name, namelen, cred, &newdirbp);
	// Not taken over on the way: it still goes out, as the new directory's.
	if (newdirbp != nullptr)
		bdwrite(newdirbp);
	return error;
}

int ufs_direnter(struct vnode *dvp, uint32_t ino, uint16_t mode, const char *name, int namelen, struct ucred *cred)
{
	return ufs_direnter_dir(dvp, ino, mode, name, namelen, cred, nullptr);
}

static int ufs_direnter1(struct vnode *dvp, uint32_t ino, uint16_t mode, const char *name, int namelen, struct ucred *cred,
    struct buf **newdirbpp)
{
	struct inode *dp = VTOI(dvp);
	const superblock *fs = dp->fs;
	dir_entry ne;
	ufs_makedirentry(dp, ino, mode, name, namelen, &ne);
	int size = dir_entry_size(namelen);
	struct buf *bp;
	int error;
	int64_t off = dp->dir_offset;
	bool async = (dvp->v_mount->mnt_flag & MF_ASYNC) != 0;
	bool softdep = (dvp->v_mount->mnt_flag & MF_SOFTDEP) != 0;
	struct buf *newdirbp = *newdirbpp;
	if (dp->dir_count == 0) {
		if (off % DIRBLKSIZ != 0)
			panic("ufs_direnter: newblk");
		if ((error = ffs_balloc(dvp, off, DIRBLKSIZ, cred, BA_CLRBUF, &bp)) != 0)
			return error;
		ip_set_size(dp, (uint64_t)off + DIRBLKSIZ);
		dp->inode_flags |= INO_CHANGED | INO_UPDATED;
		vnode_pager_setsize(dvp, (int64_t)dp->size);
		ne.reclen = DIRBLKSIZ;
		bcopy(&ne, bp->b_data + offset_in_block(fs, off), (size_t)size);
		// Only an entry put into an existing block shrinks the directory.
		dp->dir_endoff = 0;
		if (softdep) {
			// The rest of the buffer as empty records: the whole run is
			// a valid directory whatever its size on disk.
			for (int64_t o = offset_in_block(fs, off) + DIRBLKSIZ; o + DIRBLKSIZ <= bp->b_bcount; o += DIRBLKSIZ) {
				dir_entry *ep = (dir_entry *)(bp->b_data + o);
				bzero(ep, 8);
				ep->reclen = DIRBLKSIZ;
			}
			*newdirbpp = nullptr;
			if (softdep_setup_directory_add(bp, dp, off, ino, newdirbp, 1) == 0) {
				bdwrite(bp);
				return ffs_update(dvp, 0);
			}
			// A block below an indirect one: its pointers are written in
			// order already, the directory with it.
			error = bwrite(bp);
			int e = ffs_syncvnode(dvp, MNT_WAIT);
			return error != 0 ? error : e;
		}
		if (async) {
			bdwrite(bp);
			return ffs_update(dvp, 0);
		}
		error = bwrite(bp);
		int e = ffs_update(dvp, 1);
		return error != 0 ? error : e;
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
		int at;
		if (!ufs_dircompact(dp, region, (int)count, &ne, size, &at)) {
			// The block changed since the scan: it is not ours to trust.
			brelse(bp);
			ufs_dirbad(dp, off, "slot gone");
			return EIO;
		}
		if (softdep) {
			*newdirbpp = nullptr;
			(void)softdep_setup_directory_add(bp, dp, off + at, ino, newdirbp, 0);
		}
	}
	if (async || softdep) {
		bdwrite(bp);
		error = 0;
	} else
		error = bwrite(bp);
	dp->inode_flags |= INO_CHANGED | INO_UPDATED;
	int e = ffs_update(dvp, async || softdep ? 0 : 1);
	// Blocks past the last one in use go once the entry is written.
	if (error == 0 && dp->dir_endoff != 0 && (uint64_t)dp->dir_endoff < dp->size)
		(void)ffs_truncate(dvp, dp->dir_endoff, IO_SYNC, cred);
	dp->dir_endoff = 0;
	return error != 0 ? error : e;
}

// Removes the entry the scan found: merged into the previous one of its
// block, or emptied at a block start; with FINDWHITEOUT in flags it becomes
// a whiteout instead.
int ufs_dirremove(struct vnode *dvp, struct inode *ip, uint32_t flags)
{
	return ufs_dirremove_rm(dvp, ip, flags, 0);
}

// isrmdir: the entry is a directory's, its "." and ".." going with it.
int ufs_dirremove_rm(struct vnode *dvp, struct inode *ip, uint32_t flags, int isrmdir)
{
	struct inode *dp = VTOI(dvp);
	const superblock *fs = dp->fs;
	bool whiteout = (flags & FINDWHITEOUT) != 0;
	int64_t off = whiteout ? dp->dir_offset : dp->dir_offset - dp->dir_count;
	struct buf *bp;
	int error = ffs_balloc(dvp, off, 1, nullptr, BA_CLRBUF, &bp);
	if (error != 0)
		return error;
	dir_entry *ep = (dir_entry *)(bp->b_data + offset_in_block(fs, off));
	if (whiteout) {
		if (ep->ino != dp->dir_found_ino || !ufs_newfmt(dp)) {
			brelse(bp);
			return EIO;
		}
		ep->ino = UFS_WINO;
		ep->type = UFS_DT_WHT;
	} else if (dp->dir_count == 0) {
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
	if (dvp->v_mount->mnt_flag & MF_SOFTDEP) {
		// The link count drops once the block without the name is on disk.
		if (ip != nullptr) {
			ip->effnlink--;
			softdep_change_linkcnt(ip);
			softdep_setup_remove(bp, dp, ip, isrmdir);
		}
		if (softdep_slowdown(dvp))
			error = bwrite(bp);
		else {
			bdwrite(bp);
			error = 0;
		}
		dp->inode_flags |= INO_CHANGED | INO_UPDATED;
		if (ip != nullptr && (ip->file_flags & SF_SNAPSHOT) && ip->effnlink == 0)
			ffs_snapgone(ip);
		return error;
	}
	if (ip != nullptr) {
		ip_set_nlink(ip, (int16_t)(ip->nlink - 1));
		ip->inode_flags |= INO_CHANGED;
	}
	if (!whiteout && dp->dir_count != 0 && (dvp->v_mount->mnt_flag & MF_ASYNC)) {
		bdwrite(bp);
		error = 0;
	} else
		error = bwrite(bp);
	dp->inode_flags |= INO_CHANGED | INO_UPDATED;
	if (ip != nullptr && (ip->file_flags & SF_SNAPSHOT) && ip->effnlink == 0)
		ffs_snapgone(ip);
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
	return ufs_dirrewrite_rm(dvp, oip, ino, mode, 0);
}

// isrmdir: 0 for a file, 1 for a directory replaced within its parent, the
// new parent's number for one replaced by a directory from elsewhere.
int ufs_dirrewrite_rm(struct vnode *dvp, struct inode *oip, uint32_t ino, uint16_t mode, int isrmdir)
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
	if (ufs_newfmt(dp))
		ep->type = (uint8_t)(mode >> 12);
	if (dvp->v_mount->mnt_flag & MF_SOFTDEP) {
		oip->effnlink--;
		softdep_change_linkcnt(oip);
		softdep_setup_directory_change(bp, dp, oip, ino, isrmdir);
		bdwrite(bp);
		dp->inode_flags |= INO_CHANGED | INO_UPDATED;
		if ((oip->file_flags & SF_SNAPSHOT) && oip->effnlink == 0)
			ffs_snapgone(oip);
		return 0;
	}
	ip_set_nlink(oip, (int16_t)(oip->nlink - 1));
	oip->inode_flags |= INO_CHANGED;
	if (dvp->v_mount->mnt_flag & MF_ASYNC) {
		bdwrite(bp);
		error = 0;
	} else
		error = bwrite(bp);
	dp->inode_flags |= INO_CHANGED | INO_UPDATED;
	if ((oip->file_flags & SF_SNAPSHOT) && oip->effnlink == 0)
		ffs_snapgone(oip);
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
