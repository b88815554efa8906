// FAT directories: a name searched in both its forms, room found for a new
// entry and its long-name entries, entries written and removed, the unique
// short name, and the empty-directory and ancestor checks.
#include "fs/msdosfs/fat.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

static fat_dirent *bptoep(const fat_mount *pmp, struct buf *bp, uint32_t off)
{
	return (fat_dirent *)(bp->b_data + (off & pmp->pm_crbomask));
}

// Reads the piece of a directory that holds one entry and leaves the buffer in *bpp for the caller
// to release; on error *bpp stays null. diroffset counts from the start of the fixed FAT12/16
// root, but within the cluster elsewhere.
int readep(struct fat_mount *pmp, uint32_t dirclust, uint32_t diroffset, struct buf **bpp, struct fat_dirent **epp)
{
	*bpp = nullptr;
	if (FAT32(pmp) && dirclust == 0)
		dirclust = pmp->pm_rootdirblk;
	uint32_t blsize = pmp->pm_bpcluster;
	int64_t bn;
	if (dirclust == 0) {
		uint32_t rootbytes = pmp->pm_rootdirsize * 512;
		if (diroffset >= rootbytes)
			return EIO;
		bn = (int64_t)pmp->pm_rootdirblk + (int64_t)(diroffset >> pmp->pm_cnshift) * pmp->pm_SecPerClust;
		uint32_t chunk = diroffset & ~pmp->pm_crbomask;
		// The fixed root may end partway through a cluster-sized piece: with 16384 root bytes and
		// 32768-byte clusters, only 16384 are read.
		if (chunk + blsize > rootbytes)
			blsize = rootbytes - chunk;
	} else {
		if (dirclust < CLUST_FIRST || dirclust > pmp->pm_maxcluster || diroffset >= pmp->pm_bpcluster)
			return EIO;
		bn = cntobn(pmp, dirclust);
	}
	struct buf *bp;
	int error = bread(pmp->pm_devvp, bn, (int)blsize, nullptr, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	if ((diroffset & pmp->pm_crbomask) + FAT_DIRENT_SIZE > (uint32_t)bp->b_bcount) {
		brelse(bp);
		return EIO;
	}
	*bpp = bp;
	if (epp != nullptr)
		*epp = bptoep(pmp, bp, diroffset);
	return 0;
}

int readde(struct fat_node *dep, struct buf **bpp, struct fat_dirent **epp)
{
	return readep(dep->de_pmp, dep->de_dirclust, dep->de_diroffset, bpp, epp);
}

// One pass over the directory both compares names and, for a create or rename, looks for free
// slots. The place found is left in de_fndoffset and de_fndcnt of the directory's node, where
// createde and removede pick it up, so another lookup in between would spoil it.
int msdosfs_lookup(void *v)
{
	struct vop_cachedlookup_args *ap = (struct vop_cachedlookup_args *)v;
	struct vnode *vdp = ap->a_dvp;
	struct vnode **vpp = ap->a_vpp;
	struct componentname *cnp = ap->a_cnp;
	struct thread *td = cnp->cn_thread;
	struct fat_node *dp = VTODE(vdp);
	struct fat_mount *pmp = dp->de_pmp;
	uint32_t nameiop = cnp->cn_nameiop;
	bool islast = (cnp->cn_flags & LASTCOMPONENT) != 0;
	const uint8_t *name = (const uint8_t *)cnp->cn_nameptr;
	size_t namelen = (size_t)cnp->cn_namelen;
	*vpp = nullptr;
	int error;
	uint32_t scn = 0;       // start cluster of what was found
	uint32_t cluster = 0;   // its node's location
	uint32_t blkoff = 0;
	bool isadir = false;
	if ((vdp->v_vflag & VV_ROOT) && name[0] == '.' && (namelen == 1 || (namelen == 2 && name[1] == '.'))) {
		isadir = true;
		scn = 0;
		cluster = 0;
		blkoff = FAT_ROOT_OFFSET;
	} else {
		uint8_t dosfilename[12];
		int wincnt = 1;
		bool olddos = true;
		// wincnt is the number of slots the name needs, the short entry included. After a result
		// of 3 the short form is not compared, so only the long name can match.
		switch (unix2dosfn(name, dosfilename, namelen, 0, pmp)) {
		case 0:
			return EINVAL;
		case 1:
			break;
		case 2:
			wincnt = winSlotCnt(name, namelen, pmp) + 1;
			break;
		case 3:
			olddos = false;
			wincnt = winSlotCnt(name, namelen, pmp) + 1;
			break;
		}
		if (pmp->pm_flags & FATMNT_SHORTNAME) {
			wincnt = 1;
			olddos = true;
		} else if (wincnt == 1 && winLenFixup(name, namelen) > WIN_MAXLEN)
			return ENAMETOOLONG;
		size_t unlen = winLenFixup(name, namelen);
		// Starting at wincnt means enough slots are in hand, which turns the search for room off
		// when no entry will be added.
		int slotcount = (nameiop == NAMEI_CREATE || nameiop == NAMEI_RENAME) && islast ? 0 : wincnt;
		uint32_t slotoffset = 0;
		struct mbnambuf nb;
		mbnambuf_init(&nb);
		int chksum = -1;
		uint32_t diroff = 0;
		bool found = false;
		uint32_t dircluster = 0;
		for (uint32_t frcn = 0; !found; frcn++) {
			int64_t bn;
			int blsize;
			error = pcbmap(dp, frcn, &bn, &dircluster, &blsize);
			if (error == E2BIG)
				break;
			if (error != 0)
				return error;
			struct buf *bp;
			if ((error = bread(pmp->pm_devvp, bn, blsize, nullptr, &bp)) != 0) {
				brelse(bp);
				return error;
			}
			bool ended = false;
			for (int off = 0; off + FAT_DIRENT_SIZE <= blsize; off += FAT_DIRENT_SIZE, diroff += FAT_DIRENT_SIZE) {
				fat_dirent *dep = (fat_dirent *)(bp->b_data + off);
				if (dep->name[0] == SLOT_EMPTY || dep->name[0] == SLOT_DELETED) {
					chksum = -1;
					mbnambuf_init(&nb);
					// slotoffset follows the last slot of the free run. With wincnt 3 and free
					// slots at 96, 128 and 160 it stops at 160: the short entry goes there and the
					// long-name entries before it.
					if (slotcount < wincnt) {
						slotcount++;
						slotoffset = diroff;
					}
					if (dep->name[0] == SLOT_EMPTY) {
						ended = true;
						break;
					}
					continue;
				}
				if (slotcount < wincnt)
					slotcount = 0;
				// Has to come before the volume test, because the long-name attribute includes the
				// volume bit.
				if (dep->attr == ATTR_WIN95) {
					if (pmp->pm_flags & FATMNT_SHORTNAME)
						continue;
					chksum = win2unixfn(&nb, (fat_lfn_entry *)dep, chksum, pmp);
					continue;
				}
				chksum = winChkName(&nb, name, unlen, chksum, pmp);
				if (chksum == -2) {
					chksum = -1;
					continue;
				}
				if (dep->attr & ATTR_VOLUME) {
					chksum = -1;
					continue;
				}
				// The checksum ties the collected long name to this short entry, so long-name
				// entries left over from another file are not taken for its name.
				bool longmatch = chksum == winChksum(dep->name);
				if (!longmatch && (!olddos || memcmp(dosfilename, dep->name, 11) != 0)) {
					chksum = -1;
					continue;
				}
				dp->de_fndoffset = diroff;
				// For a rename the count tells createde how many long-name entries before this one
				// it may overwrite.
				dp->de_fndcnt = longmatch && nameiop == NAMEI_RENAME ? wincnt - 1 : 0;
				scn = fat_dirent_cluster(pmp, dep);
				if (FAT32(pmp) && scn == pmp->pm_rootdirblk)
					scn = 0;
				isadir = (dep->attr & ATTR_DIRECTORY) != 0;
				// A directory is known by its own first cluster, so its name, its "." and a
				// child's ".." lead to the same node. A file is known by the place of its entry,
				// since an empty file has no cluster.
				if (isadir) {
					cluster = scn;
					blkoff = scn == 0 ? FAT_ROOT_OFFSET : 0;
				} else {
					cluster = dircluster;
					blkoff = dircluster == 0 ? diroff : diroff & pmp->pm_crbomask;
				}
				found = true;
				break;
			}
			brelse(bp);
			if (ended)
				break;
		}
		if (!found) {
			// A de_refcnt of 0 means this directory has itself been removed, so nothing may be
			// created in it.
			if ((nameiop == NAMEI_CREATE || nameiop == NAMEI_RENAME) && islast && dp->de_refcnt != 0) {
				if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0)
					return error;
				// The short entry goes after the long-name entries.
				if (slotcount == 0) {
					slotcount = 1;
					slotoffset = diroff;
				}
				// The free run was cut off by the end of the directory, and the missing slots are
				// taken beyond it. An end mark at 128 with wincnt 3 puts the short entry at 128 +
				// 2 * 32 = 192; createde extends the directory if that is past de_FileSize.
				if (wincnt > slotcount)
					slotoffset += (uint32_t)FAT_DIRENT_SIZE * (uint32_t)(wincnt - slotcount);
				dp->de_fndoffset = slotoffset;
				dp->de_fndcnt = wincnt - 1;
				cnp->cn_flags |= KEEPNAME;
				return EJUSTRETURN;
			}
			return ENOENT;
		}
	}
	if (FAT32(pmp) && cluster == 0)
		cluster = pmp->pm_rootdirblk;
	// What names this directory itself: its "." (or a damaged entry
	// pointing back at it) is the directory with a new reference, never a
	// second lock on it.
	bool self = de_key(pmp, cluster, blkoff) == dp->de_inode;
	// A subdirectory's key is its first cluster with offset 0. A file entry in the first slot of
	// that cluster, where "." belongs, would have the same key.
	if (self && !isadir)
		return EIO;
	struct fat_node *tdp;
	if (nameiop == NAMEI_DELETE && islast) {
		if (blkoff == FAT_ROOT_OFFSET)
			return EROFS;
		if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0)
			return error;
		if (self) {
			vref(vdp);
			*vpp = vdp;
			return 0;
		}
		if ((error = deget(pmp, cluster, blkoff, &tdp)) != 0)
			return error;
		*vpp = DETOV(tdp);
		return 0;
	}
	if (nameiop == NAMEI_RENAME && islast) {
		if (blkoff == FAT_ROOT_OFFSET)
			return EROFS;
		if ((error = VOP_ACCESS(vdp, VWRITE, cnp->cn_cred, td)) != 0)
			return error;
		if (self)
			return EISDIR;
		if ((error = deget(pmp, cluster, blkoff, &tdp)) != 0)
			return error;
		*vpp = DETOV(tdp);
		cnp->cn_flags |= KEEPNAME;
		return 0;
	}
	if (self) {
		vref(vdp);
		*vpp = vdp;
	} else if (cnp->cn_flags & DOTDOT) {
		// Locks go from parent to child, so waiting for the parent with the child locked could
		// deadlock. The error is looked at only after vdp is locked again, as the caller expects
		// it to be.
		VOP_UNLOCK(vdp, 0, td);
		error = deget(pmp, cluster, blkoff, &tdp);
		vn_lock(vdp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		if (error != 0)
			return error;
		*vpp = DETOV(tdp);
	} else {
		if ((error = deget(pmp, cluster, blkoff, &tdp)) != 0)
			return error;
		*vpp = DETOV(tdp);
	}
	if (cnp->cn_flags & CACHEENTRY)
		cache_enter(vdp, *vpp, cnp);
	return 0;
}

static void de_externalize(fat_dirent *ep, const fat_node *dep)
{
	memcpy(ep->name, dep->de_Name, 8);
	memcpy(ep->ext, dep->de_Name + 8, 3);
	ep->attr = dep->de_Attributes;
	ep->lcase = dep->de_LowerCase;
	ep->ctime_hundredth = dep->de_CHun;
	putushort(ep->ctime, dep->de_CTime);
	putushort(ep->cdate, dep->de_CDate);
	putushort(ep->adate, dep->de_ADate);
	putushort(ep->high_cluster, (uint16_t)(dep->de_StartCluster >> 16));
	putushort(ep->mtime, dep->de_MTime);
	putushort(ep->mdate, dep->de_MDate);
	putushort(ep->start_cluster, (uint16_t)dep->de_StartCluster);
	// FAT records a directory's size as 0; its length follows from its chain.
	putulong(ep->file_size, (dep->de_Attributes & ATTR_DIRECTORY) ? 0 : dep->de_FileSize);
}

// Writes the short entry at the place msdosfs_lookup left in ddep, then the long-name entries
// backwards from it. de_fndoffset and de_fndcnt are used up on the way, so each call needs a fresh
// lookup.
int createde(struct fat_node *dep, struct fat_node *ddep, struct fat_node **depp, struct componentname *cnp)
{
	struct fat_mount *pmp = ddep->de_pmp;
	int error;
	if (depp != nullptr)
		*depp = nullptr;
	if (ddep->de_fndoffset >= ddep->de_FileSize) {
		// The bytes by which the entry passes the end: de_FileSize 4096 and de_fndoffset 4160 give
		// 96, one more cluster of 4096. DE_CLEAR zeroes it, so the slots after the new entry read
		// as SLOT_EMPTY.
		uint32_t diroffset = ddep->de_fndoffset + FAT_DIRENT_SIZE - ddep->de_FileSize;
		uint32_t count = de_clcount(pmp, diroffset);
		if ((error = extendfile(ddep, count, nullptr, nullptr, DE_CLEAR)) != 0) {
			(void)detrunc(ddep, ddep->de_FileSize, 0, nullptr, nullptr);
			return error;
		}
		ddep->de_FileSize += count << pmp->pm_cnshift;
	}
	int64_t bn;
	uint32_t dirclust;
	int blsize;
	if ((error = pcbmap(ddep, de_cluster(pmp, ddep->de_fndoffset), &bn, &dirclust, &blsize)) != 0)
		return error == E2BIG ? EIO : error;
	// Worked out before the loop below moves de_fndoffset, because deget needs the short entry's
	// place: the full offset in the fixed root, the offset in the cluster elsewhere.
	uint32_t diroffset = ddep->de_fndoffset;
	if (dirclust != 0)
		diroffset &= pmp->pm_crbomask;
	struct buf *bp;
	if ((error = bread(pmp->pm_devvp, bn, blsize, nullptr, &bp)) != 0) {
		brelse(bp);
		return error;
	}
	if ((ddep->de_fndoffset & pmp->pm_crbomask) + FAT_DIRENT_SIZE > (uint32_t)blsize) {
		brelse(bp);
		return EIO;
	}
	fat_dirent *ndep = bptoep(pmp, bp, ddep->de_fndoffset);
	de_externalize(ndep, dep);
	if (ddep->de_fndcnt > 0) {
		uint8_t chksum = winChksum(ndep->name);
		int cnt = 1;
		// Piece 1 of the long name lies just before the short entry, and the numbers rise towards
		// the start of the directory.
		while (--ddep->de_fndcnt >= 0 && ddep->de_fndoffset >= FAT_DIRENT_SIZE) {
			// From the first slot of a cluster the previous entry is in another cluster, which can
			// be anywhere on the volume, so it is mapped afresh.
			if ((ddep->de_fndoffset & pmp->pm_crbomask) == 0) {
				if ((error = bwrite(bp)) != 0)
					return error;
				ddep->de_fndoffset -= FAT_DIRENT_SIZE;
				if ((error = pcbmap(ddep, de_cluster(pmp, ddep->de_fndoffset), &bn, nullptr, &blsize)) != 0)
					return error == E2BIG ? EIO : error;
				if ((error = bread(pmp->pm_devvp, bn, blsize, nullptr, &bp)) != 0) {
					brelse(bp);
					return error;
				}
				if ((ddep->de_fndoffset & pmp->pm_crbomask) + FAT_DIRENT_SIZE > (uint32_t)blsize) {
					brelse(bp);
					return EIO;
				}
				ndep = bptoep(pmp, bp, ddep->de_fndoffset);
			} else {
				ndep--;
				ddep->de_fndoffset -= FAT_DIRENT_SIZE;
			}
			if (!unix2winfn((const uint8_t *)cnp->cn_nameptr, (size_t)cnp->cn_namelen, (fat_lfn_entry *)ndep, cnt++,
				chksum, pmp))
				break;
		}
	}
	if ((error = bwrite(bp)) != 0)
		return error;
	if (depp != nullptr) {
		if (dep->de_Attributes & ATTR_DIRECTORY) {
			dirclust = dep->de_StartCluster;
			if (FAT32(pmp) && dirclust == pmp->pm_rootdirblk)
				dirclust = 0;
			diroffset = dirclust == 0 ? FAT_ROOT_OFFSET : 0;
		}
		return deget(pmp, dirclust, diroffset, depp);
	}
	return 0;
}

// Marks the entry at de_fndoffset and the long-name entries before it as deleted. dep only loses a
// reference here; its clusters stay allocated.
int removede(struct fat_node *pdep, struct fat_node *dep)
{
	struct fat_mount *pmp = pdep->de_pmp;
	dep->de_refcnt--;
	uint32_t offset = pdep->de_fndoffset + FAT_DIRENT_SIZE;
	do {
		offset -= FAT_DIRENT_SIZE;
		int64_t bn;
		int blsize;
		int error = pcbmap(pdep, de_cluster(pmp, offset), &bn, nullptr, &blsize);
		if (error != 0)
			return error == E2BIG ? EIO : error;
		struct buf *bp;
		if ((error = bread(pmp->pm_devvp, bn, blsize, nullptr, &bp)) != 0) {
			brelse(bp);
			return error;
		}
		int idx = (int)((offset & pmp->pm_crbomask) / FAT_DIRENT_SIZE);
		if ((idx + 1) * FAT_DIRENT_SIZE > blsize) {
			brelse(bp);
			return EIO;
		}
		fat_dirent *base = (fat_dirent *)bp->b_data;
		// Come back into the previous cluster: go on only over a long-name entry.
		if (base[idx].attr != ATTR_WIN95 && offset != pdep->de_fndoffset) {
			brelse(bp);
			break;
		}
		// Any long-name entries just before go too, ours or not.
		for (;;) {
			base[idx].name[0] = SLOT_DELETED;
			if ((pmp->pm_flags & FATMNT_NOWIN95) || (offset & pmp->pm_crbomask) == 0 ||
			    base[idx - 1].attr != ATTR_WIN95)
				break;
			idx--;
			offset -= FAT_DIRENT_SIZE;
		}
		if ((error = bwrite(bp)) != 0)
			return error;
	} while (!(pmp->pm_flags & FATMNT_NOWIN95) && (offset & pmp->pm_crbomask) == 0 && offset != 0);
	return 0;
}

// Tries the short forms for gen 1, 2 and on, scanning the directory again for each until one is
// unused. No form at all gives EINVAL; running out after the first gives EEXIST.
int uniqdosname(struct fat_node *dep, struct componentname *cnp, uint8_t *cp)
{
	struct fat_mount *pmp = dep->de_pmp;
	const uint8_t *name = (const uint8_t *)cnp->cn_nameptr;
	size_t namelen = (size_t)cnp->cn_namelen;
	if (pmp->pm_flags & FATMNT_SHORTNAME)
		return unix2dosfn(name, cp, namelen, 0, pmp) ? 0 : EINVAL;
	for (u_int gen = 1;; gen++) {
		if (!unix2dosfn(name, cp, namelen, gen, pmp))
			return gen == 1 ? EINVAL : EEXIST;
		bool taken = false;
		for (uint32_t cn = 0; !taken; cn++) {
			int64_t bn;
			int blsize;
			int error = pcbmap(dep, cn, &bn, nullptr, &blsize);
			if (error == E2BIG)
				return 0;
			if (error != 0)
				return error;
			struct buf *bp;
			if ((error = bread(pmp->pm_devvp, bn, blsize, nullptr, &bp)) != 0) {
				brelse(bp);
				return error;
			}
			for (int off = 0; off + FAT_DIRENT_SIZE <= blsize; off += FAT_DIRENT_SIZE) {
				const fat_dirent *ep = (const fat_dirent *)(bp->b_data + off);
				if (ep->name[0] == SLOT_EMPTY) {
					brelse(bp);
					return 0;
				}
				if (!(ep->attr & ATTR_VOLUME) && memcmp(ep->name, cp, 11) == 0) {
					taken = true;
					break;
				}
			}
			brelse(bp);
		}
	}
}

// Returns 1 if no live entry is found besides the dot entries, labels and long-name entries. An
// I/O error gives 0, so a directory that cannot be read does not pass for empty.
int dosdirempty(struct fat_node *dep)
{
	struct fat_mount *pmp = dep->de_pmp;
	for (uint32_t cn = 0;; cn++) {
		int64_t bn;
		int blsize;
		int error = pcbmap(dep, cn, &bn, nullptr, &blsize);
		if (error != 0)
			return error == E2BIG ? 1 : 0;
		struct buf *bp;
		if (bread(pmp->pm_devvp, bn, blsize, nullptr, &bp) != 0) {
			brelse(bp);
			return 0;
		}
		for (int off = 0; off + FAT_DIRENT_SIZE <= blsize; off += FAT_DIRENT_SIZE) {
			const fat_dirent *ep = (const fat_dirent *)(bp->b_data + off);
			if (ep->name[0] == SLOT_DELETED || (ep->attr & ATTR_VOLUME))
				continue;
			if (ep->name[0] == SLOT_EMPTY) {
				brelse(bp);
				return 1;
			}
			if (memcmp(ep->name, ".          ", 11) != 0 && memcmp(ep->name, "..         ", 11) != 0) {
				brelse(bp);
				return 0;
			}
		}
		brelse(bp);
	}
}

// Walks from target to the root by way of ".." and returns EINVAL on meeting source, since a
// directory moved below itself would be cut off from the tree. The reference and lock on target
// are given up on every path; source is left alone.
int doscheckpath(struct fat_node *source, struct fat_node *target)
{
	struct fat_mount *pmp = source->de_pmp;
	struct fat_node *dep = target;
	int error = 0;
	struct buf *bp = nullptr;
	if (!(target->de_Attributes & ATTR_DIRECTORY) || !(source->de_Attributes & ATTR_DIRECTORY)) {
		error = ENOTDIR;
		goto out;
	}
	if (target->de_StartCluster == source->de_StartCluster) {
		error = EEXIST;
		goto out;
	}
	if (target->de_StartCluster == 0 || (FAT32(pmp) && target->de_StartCluster == pmp->pm_rootdirblk))
		goto out;
	// Each step names another directory's cluster: a walk longer than the
	// volume has clusters goes round a damaged ".." chain.
	for (uint32_t steps = 0;; steps++) {
		uint32_t scn = dep->de_StartCluster;
		if (steps > pmp->pm_maxcluster || scn < CLUST_FIRST || scn > pmp->pm_maxcluster) {
			error = ENOTDIR;
			break;
		}
		if ((error = bread(pmp->pm_devvp, cntobn(pmp, scn), (int)pmp->pm_bpcluster, nullptr, &bp)) != 0)
			break;
		const fat_dirent *ep = (const fat_dirent *)bp->b_data + 1;
		if (!(ep->attr & ATTR_DIRECTORY) || memcmp(ep->name, "..         ", 11) != 0) {
			error = ENOTDIR;
			break;
		}
		scn = fat_dirent_cluster(pmp, ep);
		// The root may be named by 0 or, on FAT32, by its real cluster. Both become 0, so one test
		// below ends the walk.
		if (FAT32(pmp) && scn == pmp->pm_rootdirblk)
			scn = 0;
		if (scn == source->de_StartCluster) {
			error = EINVAL;
			break;
		}
		if (scn == 0)
			break;
		if (scn == dep->de_StartCluster) {
			error = ENOTDIR;
			break;
		}
		// The child is let go before its parent is locked. The null pointers keep the code at out
		// from releasing either one a second time.
		vput(DETOV(dep));
		brelse(bp);
		bp = nullptr;
		dep = nullptr;
		if ((error = deget(pmp, scn, 0, &dep)) != 0)
			break;
		if (!(dep->de_Attributes & ATTR_DIRECTORY)) {
			error = ENOTDIR;
			break;
		}
	}
out:
	if (bp != nullptr)
		brelse(bp);
	if (error == ENOTDIR)
		printf("doscheckpath(): .. not a directory?\n");
	if (dep != nullptr)
		vput(DETOV(dep));
	return error;
}

// Returns 1 on the first long-name entry, and also when no live entry is found; 0 means live
// entries were seen and all were short. A read error ends the scan with the answer so far.
int findwin95(struct fat_node *dep)
{
	struct fat_mount *pmp = dep->de_pmp;
	int win95 = 1;
	for (uint32_t cn = 0;; cn++) {
		int64_t bn;
		int blsize;
		if (pcbmap(dep, cn, &bn, nullptr, &blsize) != 0)
			return win95;
		struct buf *bp;
		if (bread(pmp->pm_devvp, bn, blsize, nullptr, &bp) != 0) {
			brelse(bp);
			return win95;
		}
		for (int off = 0; off + FAT_DIRENT_SIZE <= blsize; off += FAT_DIRENT_SIZE) {
			const fat_dirent *ep = (const fat_dirent *)(bp->b_data + off);
			if (ep->name[0] == SLOT_EMPTY) {
				brelse(bp);
				return win95;
			}
			if (ep->name[0] == SLOT_DELETED)
				continue;
			if (ep->attr == ATTR_WIN95) {
				brelse(bp);
				return 1;
			}
			win95 = 0;
		}
		brelse(bp);
	}
}
