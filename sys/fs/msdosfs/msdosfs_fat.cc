// FAT entries of the three widths, the FAT copies and FSInfo kept in step,
// file cluster to device block, and allocation over the in-use bitmap.
// Every cluster number read from the FAT is checked against the volume
// before it is used.
#include "fs/msdosfs/fat.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// Statistics of the mapping and extension code.
u_long fc_bmapcalls;
// Indexed by the number of FAT entries pcbmap still has to follow from its best starting point;
// slot 0 counts mappings that needed none.
u_long fc_lmdistance[20];
u_long fc_largedistance;
u_long fc_fileextends;
u_long fc_lfcempty;

// One bit for each cluster, 32 to a word: cluster 70 is bit 6 of word 2. None of the three helpers
// checks cn against pm_maxcluster, so the caller must.
static bool inuse(const fat_mount *pmp, uint32_t cn) { return (pmp->pm_inusemap[cn / 32] >> (cn % 32)) & 1; }
static void setinuse(fat_mount *pmp, uint32_t cn) { pmp->pm_inusemap[cn / 32] |= 1u << (cn % 32); }
static void clrinuse(fat_mount *pmp, uint32_t cn) { pmp->pm_inusemap[cn / 32] &= ~(1u << (cn % 32)); }

// Turns a byte offset in the FAT into a device block, its size in bytes and the offset inside it.
// The last block is cut short so that a read stays within the FAT: with pm_FATsecs 9 and blocks of
// 4 sectors, offset 4100 falls in the block at sector 8, which is 512 bytes long.
void fatblock(struct fat_mount *pmp, uint32_t ofs, uint32_t *bnp, uint32_t *sizep, uint32_t *bop)
{
	uint32_t bn = ofs / pmp->pm_fatblocksize * pmp->pm_fatblocksec;
	uint32_t size = pmp->pm_fatblocksec;
	if (pmp->pm_FATsecs - bn < size)
		size = pmp->pm_FATsecs - bn;
	if (bnp != nullptr)
		*bnp = bn + pmp->pm_fatblk + pmp->pm_curfat * pmp->pm_FATsecs;
	if (sizep != nullptr)
		*sizep = size * 512;
	if (bop != nullptr)
		*bop = ofs % pmp->pm_fatblocksize;
}

static uint32_t fat_width(const fat_mount *pmp) { return FAT32(pmp) ? 4 : 2; }

// The entry of cn as it lies at bo of a FAT block: masked, reserved values
// extended to 32 bits.
static uint32_t fat_get(const fat_mount *pmp, const uint8_t *p, uint32_t cn)
{
	uint32_t v = FAT32(pmp) ? getulong(p) : getushort(p);
	// Two FAT12 entries share three bytes: an even cluster has the low 12 bits of its 16-bit word,
	// an odd one the high 12. Cluster 5 starts at byte 5 * 3 / 2 = 7 and is shifted down by 4.
	if (FAT12(pmp) && (cn & 1))
		v >>= 4;
	v &= pmp->pm_fatmask;
	// Lets callers test for end and reserved marks without regard to width: under a 12-bit mask,
	// 0xfff comes back as 0xffffffff.
	if (v >= (CLUST_RSRVD & pmp->pm_fatmask))
		v |= ~pmp->pm_fatmask;
	return v;
}

static void fat_put(const fat_mount *pmp, uint8_t *p, uint32_t cn, uint32_t v)
{
	if (FAT32(pmp)) {
		putulong(p, (getulong(p) & ~FAT32_MASK) | (v & FAT32_MASK));
	} else if (FAT16(pmp)) {
		putushort(p, (uint16_t)v);
	} else {
		// The word also holds four bits of a neighbouring entry, which have to survive the write.
		uint16_t w = getushort(p);
		if (cn & 1)
			w = (uint16_t)((w & 0x000f) | ((v & 0xfff) << 4));
		else
			w = (uint16_t)((w & 0xf000) | (v & 0xfff));
		putushort(p, w);
	}
}

static void fat_write(struct fat_mount *pmp, struct buf *bp)
{
	if (pmp->pm_flags & FATMNT_WAITONFAT)
		(void)bwrite(bp);
	else
		bdwrite(bp);
}

// Writes a changed FAT block: the FSInfo counts first, the other copies,
// then the block itself.
static void updatefats(struct fat_mount *pmp, struct buf *bp, uint32_t fatbn)
{
	// The counts are taken from memory, so callers change the bitmap and pm_freeclustercount
	// before they come here. bp is handed over to the write below and must not be used afterwards.
	if (pmp->pm_fsinfo != 0) {
		// The next-free hint moves only when it is out of range or taken, and only if there is a
		// free cluster to find. The range test comes first because inuse does not check its
		// argument.
		if (pmp->pm_freeclustercount != 0 &&
		    (pmp->pm_nxtfree > pmp->pm_maxcluster || inuse(pmp, pmp->pm_nxtfree))) {
			for (uint32_t cn = 0; cn <= pmp->pm_maxcluster;) {
				if (pmp->pm_inusemap[cn / 32] == 0xffffffffu) {
					cn += 32 - cn % 32;
					continue;
				}
				if (!inuse(pmp, cn)) {
					pmp->pm_nxtfree = cn;
					break;
				}
				cn++;
			}
		}
		struct buf *fbp;
		if (bread(pmp->pm_devvp, pmp->pm_fsinfo, (int)pmp->pm_fsinfosize, nullptr, &fbp) != 0) {
			brelse(fbp);
			// After a failed read FSInfo is no longer updated, but the FAT write goes ahead: the
			// FAT itself says what is free.
			pmp->pm_fsinfo = 0;
		} else {
			fat_fsinfo *fp = (fat_fsinfo *)fbp->b_data;
			putulong(fp->free_count, pmp->pm_freeclustercount);
			putulong(fp->next_free, pmp->pm_nxtfree);
			fat_write(pmp, fbp);
		}
	}
	if (pmp->pm_flags & FATMNT_FATMIRROR) {
		// Copy i lies i * pm_FATsecs sectors after fatbn, so fatbn has to be in the first copy.
		// getblk does not read the old contents, as the whole block is overwritten.
		for (uint32_t i = 1; i < pmp->pm_FATs; i++) {
			struct buf *bpn = getblk(pmp->pm_devvp, fatbn + i * pmp->pm_FATsecs, (int)bp->b_bcount, 0, 0, 0);
			bcopy(bp->b_data, bpn->b_data, (size_t)bp->b_bcount);
			fat_write(pmp, bpn);
		}
	}
	fat_write(pmp, bp);
}

int fatentry(int function, struct fat_mount *pmp, uint32_t cn, uint32_t *oldcontents, uint32_t newcontents)
{
	if (cn < CLUST_FIRST || cn > pmp->pm_maxcluster)
		return EINVAL;
	uint32_t byteoffset = (uint32_t)((uint64_t)cn * pmp->pm_fatmult / pmp->pm_fatdiv);
	uint32_t bn, bsize, bo;
	fatblock(pmp, byteoffset, &bn, &bsize, &bo);
	struct buf *bp;
	int error = bread(pmp->pm_devvp, bn, (int)bsize, nullptr, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	// An entry that would run past the end of the block is refused instead of being read from
	// beyond the buffer.
	if (bo + fat_width(pmp) > bsize) {
		brelse(bp);
		return EIO;
	}
	uint8_t *p = (uint8_t *)bp->b_data + bo;
	if ((function & FAT_GET) && oldcontents != nullptr)
		*oldcontents = fat_get(pmp, p, cn);
	if (function & FAT_SET) {
		fat_put(pmp, p, cn, newcontents);
		updatefats(pmp, bp, bn);
		pmp->pm_fmod = 1;
	} else
		brelse(bp);
	return 0;
}

int markvoldirty(struct fat_mount *pmp, int dirty)
{
	if (FAT12(pmp))
		return 0;
	if (pmp->pm_flags & FATMNT_RONLY)
		return EROFS;
	// Entry 1 carries the state bit, set for clean and cleared for dirty. fatentry cannot reach
	// it, since it refuses clusters below CLUST_FIRST.
	uint32_t byteoffset = FAT32(pmp) ? 4 : 2;
	uint32_t bn, bsize, bo;
	fatblock(pmp, byteoffset, &bn, &bsize, &bo);
	struct buf *bp;
	int error = bread(pmp->pm_devvp, bn, (int)bsize, nullptr, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	uint8_t *p = (uint8_t *)bp->b_data + bo;
	if (FAT32(pmp)) {
		uint32_t v = getulong(p);
		v = dirty ? v & ~0x08000000u : v | 0x08000000u;
		putulong(p, v);
	} else {
		uint16_t v = getushort(p);
		v = (uint16_t)(dirty ? v & ~0x8000u : v | 0x8000u);
		putushort(p, v);
	}
	// Mirrored copies get the mark too: checkers compare the copies, and
	// every other write of this block mirrors it.
	if (pmp->pm_flags & FATMNT_FATMIRROR) {
		for (uint32_t i = 1; i < pmp->pm_FATs; i++) {
			struct buf *bpn = getblk(pmp->pm_devvp, bn + i * pmp->pm_FATsecs, (int)bp->b_bcount, 0, 0, 0);
			bcopy(bp->b_data, bpn->b_data, (size_t)bp->b_bcount);
			if ((error = bwrite(bpn)) != 0) {
				brelse(bp);
				return error;
			}
		}
	}
	return bwrite(bp);
}

// Forgets cached positions from file cluster frcn on. Needed when a chain is cut: an entry left
// behind would let pcbmap start from a cluster the file no longer owns.
void fc_purge(struct fat_node *dep, u_int frcn)
{
	for (fatcache &fc : dep->de_fc)
		if (fc.fc_frcn != FCE_EMPTY && fc.fc_frcn >= frcn)
			fc.fc_frcn = FCE_EMPTY;
}

static bool clust_ok(const fat_mount *pmp, uint32_t cn) { return cn >= CLUST_FIRST && cn <= pmp->pm_maxcluster; }

// Maps file cluster findcn by following the chain from the nearest cached point. Past the end it
// returns E2BIG with the number of clusters in *cnp; directory scans use that as their normal end,
// and extendfile uses it to find the last cluster.
int pcbmap(struct fat_node *dep, uint32_t findcn, int64_t *bnp, uint32_t *cnp, int *sp)
{
	struct fat_mount *pmp = dep->de_pmp;
	if (bnp == nullptr && cnp == nullptr && sp == nullptr)
		return 0;
	fc_bmapcalls++;
	uint32_t cn = dep->de_StartCluster;
	if (cn == 0) {
		// The FAT12/16 root lies in one piece before the clusters.
		if ((dep->de_Attributes & ATTR_DIRECTORY) && !FAT32(pmp)) {
			uint64_t off = (uint64_t)findcn << pmp->pm_cnshift;
			if (off >= dep->de_FileSize) {
				if (cnp != nullptr)
					*cnp = (uint32_t)(((uint64_t)pmp->pm_rootdirsize * 512 + pmp->pm_bpcluster - 1) >>
					    pmp->pm_cnshift);
				return E2BIG;
			}
			if (bnp != nullptr)
				*bnp = (int64_t)pmp->pm_rootdirblk + (int64_t)findcn * pmp->pm_SecPerClust;
			if (cnp != nullptr)
				*cnp = 0;
			if (sp != nullptr) {
				uint64_t left = dep->de_FileSize - off;
				*sp = (int)(left < pmp->pm_bpcluster ? left : pmp->pm_bpcluster);
			}
			return 0;
		}
		if (cnp != nullptr)
			*cnp = 0;
		return E2BIG;
	}
	if (sp != nullptr)
		*sp = (int)pmp->pm_bpcluster;
	uint32_t i = 0;
	const fatcache *best = nullptr;
	// The cached entry closest below or at findcn wins, because a chain can only be followed
	// forwards.
	for (const fatcache &fc : dep->de_fc)
		if (fc.fc_frcn != FCE_EMPTY && fc.fc_frcn <= findcn && (best == nullptr || fc.fc_frcn > best->fc_frcn))
			best = &fc;
	if (best != nullptr) {
		i = best->fc_frcn;
		cn = best->fc_fsrcn;
	}
	uint32_t dist = findcn - i;
	if (dist < 20)
		fc_lmdistance[dist]++;
	else
		fc_largedistance++;
	struct buf *bp = nullptr;
	uint32_t bp_bn = 0;
	uint32_t prevcn = 0;
	int error = 0;
	while (i < findcn) {
		// Tested before clust_ok, which end marks fail too: the end of the chain must give E2BIG,
		// not EIO.
		if (MSDOSFSEOF(pmp, cn) || cn >= CLUST_RSRVD)
			break;
		// A free, reserved or out-of-range cluster inside a chain.
		if (!clust_ok(pmp, cn)) {
			error = EIO;
			break;
		}
		uint32_t byteoffset = (uint32_t)((uint64_t)cn * pmp->pm_fatmult / pmp->pm_fatdiv);
		uint32_t bn, bsize, bo;
		fatblock(pmp, byteoffset, &bn, &bsize, &bo);
		if (bp == nullptr || bn != bp_bn) {
			if (bp != nullptr)
				brelse(bp);
			bp = nullptr;
			if ((error = bread(pmp->pm_devvp, bn, (int)bsize, nullptr, &bp)) != 0) {
				brelse(bp);
				bp = nullptr;
				break;
			}
			bp_bn = bn;
		}
		if (bo + fat_width(pmp) > bsize) {
			error = EIO;
			break;
		}
		prevcn = cn;
		cn = fat_get(pmp, (uint8_t *)bp->b_data + bo, cn);
		i++;
	}
	if (bp != nullptr)
		brelse(bp);
	if (error != 0)
		return error;
	if (!MSDOSFSEOF(pmp, cn) && cn < CLUST_RSRVD) {
		if (!clust_ok(pmp, cn))
			return EIO;
		if (bnp != nullptr)
			*bnp = cntobn(pmp, cn);
		if (cnp != nullptr)
			*cnp = cn;
		dep->de_fc[FC_LASTMAP] = {findcn, cn};
		return 0;
	}
	// A file in clusters 10, 11 and 12 asked for file cluster 5 stops with i at 3: *cnp becomes 3
	// and FC_LASTFC {2, 12}, the tail that extendfile links to.
	if (cnp != nullptr)
		*cnp = i;
	if (i > 0 && prevcn != 0)
		dep->de_fc[FC_LASTFC] = {i - 1, prevcn};
	return E2BIG;
}

// Free clusters in a row from start, at most count.
static uint32_t chainlength(struct fat_mount *pmp, uint32_t start, uint32_t count)
{
	uint32_t n = 0;
	while (n < count && start + n <= pmp->pm_maxcluster) {
		uint32_t cn = start + n;
		// Free words are counted 32 clusters at a time, but only while all 32 are wanted and lie
		// within the volume.
		if (cn % 32 == 0 && pmp->pm_inusemap[cn / 32] == 0 && count - n >= 32 && cn + 31 <= pmp->pm_maxcluster) {
			n += 32;
			continue;
		}
		if (inuse(pmp, cn))
			break;
		n++;
	}
	return n;
}

static int chainalloc(struct fat_mount *pmp, uint32_t start, uint32_t count, uint32_t fillwith, uint32_t *retcluster,
    uint32_t *got)
{
	if (start < CLUST_FIRST || count == 0 || start + count - 1 > pmp->pm_maxcluster)
		return EINVAL;
	// Bitmap and count change first because updatefats copies them to FSInfo as the run is
	// written.
	for (uint32_t cn = start; cn < start + count; cn++)
		setinuse(pmp, cn);
	pmp->pm_freeclustercount -= count;
	struct buf *bp = nullptr;
	uint32_t bp_bn = 0;
	int error = 0;
	for (uint32_t cn = start; cn < start + count; cn++) {
		uint32_t byteoffset = (uint32_t)((uint64_t)cn * pmp->pm_fatmult / pmp->pm_fatdiv);
		uint32_t bn, bsize, bo;
		fatblock(pmp, byteoffset, &bn, &bsize, &bo);
		if (bp == nullptr || bn != bp_bn) {
			if (bp != nullptr)
				updatefats(pmp, bp, bp_bn);
			bp = nullptr;
			if ((error = bread(pmp->pm_devvp, bn, (int)bsize, nullptr, &bp)) != 0) {
				brelse(bp);
				bp = nullptr;
				break;
			}
			bp_bn = bn;
		}
		if (bo + fat_width(pmp) > bsize) {
			error = EIO;
			break;
		}
		// Each entry names the next cluster and the last gets fillwith: for start 100 and count 3,
		// entry 100 holds 101, 101 holds 102, and 102 holds fillwith.
		fat_put(pmp, (uint8_t *)bp->b_data + bo, cn, cn + 1 == start + count ? fillwith : cn + 1);
	}
	if (bp != nullptr)
		updatefats(pmp, bp, bp_bn);
	pmp->pm_fmod = 1;
	if (error != 0) {
		// Whatever part of the run was written goes back to the pool.
		(void)freeclusterchain(pmp, start);
		// Clusters the walk did not reach are still marked. The inuse test keeps those it did free
		// from being counted twice.
		for (uint32_t cn = start; cn < start + count; cn++)
			if (inuse(pmp, cn)) {
				clrinuse(pmp, cn);
				pmp->pm_freeclustercount++;
			}
		return error;
	}
	if (retcluster != nullptr)
		*retcluster = start;
	if (got != nullptr)
		*got = count;
	return 0;
}

// Allocates one run, which may be shorter than count, so callers loop on *got. It prefers a full
// run at start, then a full run anywhere, then the shorter run at start, then the longest run
// found. A start of 0 means no preference.
int clusteralloc(struct fat_mount *pmp, uint32_t start, uint32_t count, uint32_t fillwith, uint32_t *retcluster,
    uint32_t *got)
{
	uint32_t len = 0;
	if (start != 0) {
		len = chainlength(pmp, start, count);
		if (len >= count)
			return chainalloc(pmp, start, count, fillwith, retcluster, got);
	}
	uint32_t foundl = 0, foundcn = 0;
	uint32_t newst = (uint32_t)(random() % (pmp->pm_maxcluster + 1));
	// From the random point to the end, then from the start up to it.
	for (int pass = 0; pass < 2; pass++) {
		uint32_t from = pass == 0 ? newst : 0;
		uint32_t to = pass == 0 ? pmp->pm_maxcluster + 1 : newst;
		for (uint32_t cn = from; cn < to;) {
			if (pmp->pm_inusemap[cn / 32] == 0xffffffffu) {
				cn += 32 - cn % 32;
				continue;
			}
			if (inuse(pmp, cn)) {
				cn++;
				continue;
			}
			// The length is not limited by the end of this pass, so a run that crosses the random
			// point is measured whole in the second pass.
			uint32_t l = chainlength(pmp, cn, count);
			if (l >= count)
				return chainalloc(pmp, cn, count, fillwith, retcluster, got);
			if (l > foundl) {
				foundl = l;
				foundcn = cn;
			}
			cn += l;
		}
	}
	if (foundl == 0 && len == 0)
		return ENOSPC;
	if (len > 0)
		return chainalloc(pmp, start, len, fillwith, retcluster, got);
	return chainalloc(pmp, foundcn, foundl, fillwith, retcluster, got);
}

int clusterfree(struct fat_mount *pmp, uint32_t cluster, uint32_t *oldcnp)
{
	if (!clust_ok(pmp, cluster))
		return EINVAL;
	// The bitmap changes before the FAT so that FSInfo, written inside fatentry, gets the new
	// count; a failure puts both back. A cluster that was already free is not counted again.
	bool was = inuse(pmp, cluster);
	clrinuse(pmp, cluster);
	if (was)
		pmp->pm_freeclustercount++;
	uint32_t oldcn;
	int error = fatentry(FAT_GET_AND_SET, pmp, cluster, &oldcn, CLUST_FREE);
	if (error != 0) {
		if (was) {
			setinuse(pmp, cluster);
			pmp->pm_freeclustercount--;
		}
		return error;
	}
	if (oldcnp != nullptr)
		*oldcnp = oldcn;
	return 0;
}

// An end mark, a zero and an out-of-range number all fail clust_ok and stop the walk without an
// error. One write covers each stretch of the chain that stays in a block.
int freeclusterchain(struct fat_mount *pmp, uint32_t cluster)
{
	struct buf *bp = nullptr;
	uint32_t bp_bn = 0;
	int error = 0;
	// Each entry is zeroed as it is passed: a chain that loops ends where
	// it comes back.
	while (clust_ok(pmp, cluster)) {
		uint32_t byteoffset = (uint32_t)((uint64_t)cluster * pmp->pm_fatmult / pmp->pm_fatdiv);
		uint32_t bn, bsize, bo;
		fatblock(pmp, byteoffset, &bn, &bsize, &bo);
		if (bp == nullptr || bn != bp_bn) {
			if (bp != nullptr)
				updatefats(pmp, bp, bp_bn);
			bp = nullptr;
			if ((error = bread(pmp->pm_devvp, bn, (int)bsize, nullptr, &bp)) != 0) {
				brelse(bp);
				return error;
			}
			bp_bn = bn;
		}
		if (bo + fat_width(pmp) > bsize) {
			error = EIO;
			break;
		}
		if (inuse(pmp, cluster)) {
			clrinuse(pmp, cluster);
			pmp->pm_freeclustercount++;
		}
		uint8_t *p = (uint8_t *)bp->b_data + bo;
		uint32_t next = fat_get(pmp, p, cluster);
		fat_put(pmp, p, cluster, CLUST_FREE);
		cluster = next;
	}
	if (bp != nullptr)
		updatefats(pmp, bp, bp_bn);
	pmp->pm_fmod = 1;
	return error;
}

int fillinusemap(struct fat_mount *pmp)
{
	uint32_t words = (pmp->pm_maxcluster + 32) / 32;
	// Everything starts as in use and only zero entries are cleared, so clusters 0 and 1, bad
	// clusters and the spare bits after pm_maxcluster are not handed out.
	for (uint32_t i = 0; i < words; i++)
		pmp->pm_inusemap[i] = 0xffffffffu;
	pmp->pm_freeclustercount = 0;
	struct buf *bp = nullptr;
	uint32_t bp_bn = 0;
	for (uint32_t cn = CLUST_FIRST; cn <= pmp->pm_maxcluster; cn++) {
		uint32_t byteoffset = (uint32_t)((uint64_t)cn * pmp->pm_fatmult / pmp->pm_fatdiv);
		uint32_t bn, bsize, bo;
		fatblock(pmp, byteoffset, &bn, &bsize, &bo);
		if (bp == nullptr || bn != bp_bn) {
			if (bp != nullptr)
				brelse(bp);
			bp = nullptr;
			int error = bread(pmp->pm_devvp, bn, (int)bsize, nullptr, &bp);
			if (error != 0) {
				brelse(bp);
				return error;
			}
			bp_bn = bn;
		}
		if (bo + fat_width(pmp) > bsize) {
			brelse(bp);
			return EIO;
		}
		if ((fat_get(pmp, (uint8_t *)bp->b_data + bo, cn) & pmp->pm_fatmask) == 0) {
			clrinuse(pmp, cn);
			pmp->pm_freeclustercount++;
		}
	}
	if (bp != nullptr)
		brelse(bp);
	return 0;
}

// Appends count clusters in as many runs as it takes. de_FileSize is left to the caller, and so
// are runs already linked when a later one fails: createde truncates them away.
int extendfile(struct fat_node *dep, uint32_t count, struct buf **bpp, uint32_t *ncp, int flags)
{
	struct fat_mount *pmp = dep->de_pmp;
	if (dep->de_StartCluster == 0 && (dep->de_Attributes & ATTR_DIRECTORY)) {
		printf("extendfile(): attempt to extend root directory\n");
		return ENOSPC;
	}
	fc_fileextends++;
	if (dep->de_fc[FC_LASTFC].fc_frcn == FCE_EMPTY && dep->de_StartCluster != 0) {
		fc_lfcempty++;
		uint32_t cn;
		// No chain is longer than the volume: one that maps this far loops.
		int error = pcbmap(dep, pmp->pm_maxcluster + 1, nullptr, &cn, nullptr);
		if (error == 0)
			return EIO;
		if (error != E2BIG)
			return error;
		// E2BIG with no cached tail means the start cluster is itself an end mark, so there is
		// nothing to link to.
		if (dep->de_fc[FC_LASTFC].fc_frcn == FCE_EMPTY)
			return EIO;
	}
	if (bpp != nullptr)
		*bpp = nullptr;
	while (count > 0) {
		// Asks for the cluster right after the tail. This may be pm_maxcluster + 1, for which
		// chainlength returns 0 and the search goes elsewhere.
		uint32_t want = dep->de_StartCluster == 0 ? 0 : dep->de_fc[FC_LASTFC].fc_fsrcn + 1;
		uint32_t cn, got;
		int error = clusteralloc(pmp, want, count, FAT_EOF_FILL, &cn, &got);
		if (error != 0)
			return error;
		count -= got;
		if (ncp != nullptr) {
			*ncp = cn;
			ncp = nullptr;
		}
		uint32_t frcn;
		if (dep->de_StartCluster == 0) {
			dep->de_StartCluster = cn;
			frcn = 0;
		} else {
			// The new run already has its end mark when the old tail is pointed at it. If that
			// link fails, nothing refers to the run, so it is freed.
			if ((error = fatentry(FAT_SET, pmp, dep->de_fc[FC_LASTFC].fc_fsrcn, nullptr, cn)) != 0) {
				(void)freeclusterchain(pmp, cn);
				return error;
			}
			frcn = dep->de_fc[FC_LASTFC].fc_frcn + 1;
		}
		// With the tail at file cluster 4 and 3 new clusters from 200, frcn is 5 and the entry
		// becomes {7, 202}.
		dep->de_fc[FC_LASTFC] = {frcn + got - 1, cn + got - 1};
		if (flags & DE_CLEAR) {
			// File data and directories alike live in device buffers.
			for (uint32_t k = 0; k < got; k++) {
				struct buf *bp = getblk(pmp->pm_devvp, cntobn(pmp, cn + k), (int)pmp->pm_bpcluster, 0, 0, 0);
				bzero(bp->b_data, pmp->pm_bpcluster);
				if (bpp != nullptr && *bpp == nullptr)
					*bpp = bp;
				else
					bdwrite(bp);
			}
		}
	}
	return 0;
}
