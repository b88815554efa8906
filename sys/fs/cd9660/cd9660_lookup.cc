// Searching an ISO 9660 directory for one name.
#include "fs/cd9660/iso.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// The number of a file that is not a directory: its record's byte address.
static cd9660_ino_t iso_recaddr(const struct iso_node *dp, int64_t diroff)
{
	// With 2048-byte blocks, iso_start 20 and diroff 2148 this is block 21, byte 100: 21 * 2048 +
	// 100 = 43108. The casts come before the shift so that large addresses stay whole.
	const struct iso_mnt *imp = dp->i_mnt;
	return ((((cd9660_ino_t)dp->iso_start + (cd9660_ino_t)(diroff >> imp->im_bshift)) << imp->im_bshift) +
	    (cd9660_ino_t)(diroff & imp->im_bmask));
}

// The scan stops with ep and bp on the found record. The number picks the node, and a copy of the
// record goes along so that cd9660_vget_internal need not read it again. bp may be held from the
// first block read until a result is chosen.
int cd9660_lookup(void *v)
{
	struct vop_cachedlookup_args *ap = (struct vop_cachedlookup_args *)v;
	struct vnode *vdp = ap->a_dvp;
	struct vnode **vpp = ap->a_vpp;
	struct componentname *cnp = ap->a_cnp;
	struct thread *td = cnp->cn_thread;
	struct iso_node *dp = VTOI_ISO(vdp);
	struct iso_mnt *imp = dp->i_mnt;
	uint32_t flags = cnp->cn_flags;
	uint32_t nameiop = cnp->cn_nameiop;
	const uint8_t *name = (const uint8_t *)cnp->cn_nameptr;
	int len = (int)cnp->cn_namelen;
	int bsize = imp->logical_block_size;
	int64_t bmask = imp->im_bmask;
	*vpp = nullptr;

	int assoc = 0;
	if (imp->iso_ftype != ISOFMT_ROCKRIDGE && len > 0 && name[0] == '=') {
		name++;
		len--;
		assoc = 1;
	}
	bool dotdot = (flags & DOTDOT) != 0;
	bool dot = !dotdot && len == 1 && name[0] == '.';

	struct buf *bp = nullptr;
	int error;
	int numdirpasses;
	int64_t entryoffsetinblock;
	// A plain lookup starts where the last one found its name, so looking names up in directory
	// order stays cheap; a miss costs a second pass over the part before i_diroff. Other
	// operations, or a saved offset past the end, scan once from 0.
	if (nameiop != NAMEI_LOOKUP || dp->i_diroff == 0 || dp->i_diroff > (int64_t)dp->i_size) {
		entryoffsetinblock = 0;
		dp->i_offset = 0;
		numdirpasses = 1;
	} else {
		dp->i_offset = dp->i_diroff;
		entryoffsetinblock = dp->i_offset & bmask;
		// Only a start inside a block needs its block here; on a boundary the loop reads it.
		// altname is not allocated yet, so this return has nothing to free.
		if (entryoffsetinblock != 0 && (error = cd9660_blkatoff(vdp, dp->i_offset, nullptr, &bp)) != 0)
			return error;
		numdirpasses = 2;
		cache_count_dirsearch(NCHSTATS_2PASSES);
	}
	int64_t endsearch = dp->i_size;
	cd9660_ino_t ino = 0;      // the number the found record gives
	cd9660_ino_t recino = 0;   // the number of the record itself
	int64_t saveoffset = 0;
	bool found = false, matched = false;
	char *altname = (char *)malloc(ISO_NAME_BUF, M_TEMP, M_WAITOK);
	const iso_directory_record *ep = nullptr;

searchloop:
	while (dp->i_offset < endsearch) {
		if ((dp->i_offset & bmask) == 0) {
			if (bp != nullptr)
				brelse(bp);
			bp = nullptr;
			if ((error = cd9660_blkatoff(vdp, dp->i_offset, nullptr, &bp)) != 0) {
				free(altname, M_TEMP);
				return error;
			}
			entryoffsetinblock = 0;
		}
		ep = (const iso_directory_record *)(bp->b_data + entryoffsetinblock);
		int reclen = isonum_711(ep->length);
		// Records do not cross blocks, so a zero length ends this one: offset 4000 goes to 2048 +
		// 2048 = 4096, where the loop head loads the next block.
		if (reclen == 0) {
			// The rest of the block is empty.
			dp->i_offset = (dp->i_offset & ~bmask) + bsize;
			continue;
		}
		int namelen = isonum_711(ep->name_len);
		if (reclen < ISO_DIRREC_MIN || entryoffsetinblock + reclen > bsize || reclen < ISO_DIRREC_MIN + namelen)
			break;
		uint8_t isoflags = iso_rec_flags(ep, imp);
		// Directories take their number from isodirino, so that a parent's record, "." and ".."
		// lead to one node; a file is known by the place of its record.
		cd9660_ino_t thisino = (isoflags & ISO_FLAG_DIRECTORY) ? isodirino(ep, imp) : iso_recaddr(dp, dp->i_offset);
		if (imp->iso_ftype == ISOFMT_ROCKRIDGE) {
			cd9660_ino_t num = thisino;
			uint16_t altlen = 0;
			cd9660_rrip_getname(ep, altname, &altlen, &num, imp, bp);
			if (altlen == len && memcmp(name, altname, (size_t)len) == 0) {
				ino = num;
				recino = thisino;
				found = true;
				break;
			}
		} else if (!(isoflags & ISO_FLAG_ASSOCIATED) == !assoc) {
			if (dot || dotdot) {
				if (namelen == 1 && ep->name[0] == (dotdot ? 1 : 0)) {
					ino = recino = isodirino(ep, imp);
					found = true;
					break;
				}
				// Looking for ".." passes over the "." record before it. Any other record means
				// that the pass began further in, and the second pass from 0 will find the entry.
				if (namelen != 1 || ep->name[0] != 0)
					break;
			} else if (isofncmp(name, len, ep->name, namelen, imp->joliet_level, (int)imp->im_flags, imp->im_d2l,
				       imp->im_l2d) == 0) {
				// Later versions replace earlier ones: the last wins.
				ino = recino = thisino;
				saveoffset = dp->i_offset;
				matched = true;
			} else if (matched)
				break;
		}
		dp->i_offset += reclen;
		entryoffsetinblock += reclen;
	}
	if (!found && matched) {
		// Back to the last matching version's record.
		if (saveoffset != dp->i_offset) {
			if ((saveoffset >> imp->im_bshift) != (dp->i_offset >> imp->im_bshift) || bp == nullptr) {
				if (bp != nullptr)
					brelse(bp);
				bp = nullptr;
				if ((error = cd9660_blkatoff(vdp, saveoffset, nullptr, &bp)) != 0) {
					free(altname, M_TEMP);
					return error;
				}
			}
			entryoffsetinblock = saveoffset & bmask;
			ep = (const iso_directory_record *)(bp->b_data + entryoffsetinblock);
			dp->i_offset = saveoffset;
		}
		found = true;
	}
	// The second pass ends where the first began, so it covers just the records not yet seen.
	if (!found && numdirpasses == 2) {
		numdirpasses--;
		dp->i_offset = 0;
		endsearch = dp->i_diroff;
		goto searchloop;
	}
	free(altname, M_TEMP);
	if (!found) {
		if (bp != nullptr)
			brelse(bp);
		if ((cnp->cn_flags & CACHEENTRY) && nameiop != NAMEI_CREATE)
			cache_enter(vdp, nullptr, cnp);
		if (nameiop == NAMEI_CREATE || nameiop == NAMEI_RENAME)
			return EROFS;
		return ENOENT;
	}
	if (numdirpasses == 2)
		cache_count_dirsearch(NCHSTATS_PASS2);
	if ((flags & LASTCOMPONENT) && nameiop == NAMEI_LOOKUP)
		dp->i_diroff = dp->i_offset;
	dp->i_ino = ino;
	// A CL or PL entry moved the number away from this record: the node must then be built from
	// the directory's own "." entry.
	int relocated = ino != recino;
	struct vnode *tdp;
	// A record naming its own directory ("." or a damaged entry) is the
	// directory itself: locking it again would wait for ourselves.
	if (dot || ino == dp->i_number) {
		brelse(bp);
		vref(vdp);
		*vpp = vdp;
	} else if (dotdot) {
		// The record outlives the buffer: the directory is unlocked while
		// its parent is built, and the node's reads may want the block.
		uint8_t rec[256];
		memcpy(rec, ep, (size_t)isonum_711(ep->length));
		brelse(bp);
		// Locks are taken parent first: holding the child while waiting for its parent could
		// deadlock with a lookup coming down.
		VOP_UNLOCK(vdp, 0, td);
		error = cd9660_vget_internal(vdp->v_mount, ino, (int)cnp->cn_lkflags, &tdp, relocated,
		    (const iso_directory_record *)rec);
		vn_lock(vdp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		if (error != 0)
			return error;
		*vpp = tdp;
	} else {
		uint8_t rec[256];
		memcpy(rec, ep, (size_t)isonum_711(ep->length));
		brelse(bp);
		error = cd9660_vget_internal(vdp->v_mount, ino, (int)cnp->cn_lkflags, &tdp, relocated,
		    (const iso_directory_record *)rec);
		if (error != 0)
			return error;
		*vpp = tdp;
	}
	if (cnp->cn_flags & CACHEENTRY)
		cache_enter(vdp, *vpp, cnp);
	return 0;
}
