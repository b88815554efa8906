// FAT nodes: one per file or directory, found by the place of its
// directory entry (a directory by its own first cluster), its entry
// written back from the node, truncation and extension of its chain.
#include "fs/msdosfs/fat.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"

// Keeps one node in memory for each directory entry in use, keyed by the entry's place, so that
// callers of deget for the same file share one locked vnode. A node is filled from its entry on
// first use, changed in memory, and flagged; msdosfs_times turns the flags into DOS stamps and
// deupdat copies the node back to disk. detrunc and deextend change the cluster chain together
// with the size. A name starting with SLOT_DELETED marks a node as dead, and msdosfs_inactive then
// recycles it.
MALLOC_DEFINE(M_MSDOSFSNODE, "MSDOSFS node", "MSDOSFS vnode private part");

// Active vnodes at inactive and reclaim are reported when set.
static int prtactive = 0;

// Returns nonzero on a mismatch. The hash receives the key cut to u_int, so different 64-bit keys
// can share a hash value and the full key has to be compared.
static int de_vncmpf(struct vnode *vp, void *arg)
{
	return VTODE(vp)->de_inode != *(const uint64_t *)arg;
}

int deget(struct fat_mount *pmp, uint32_t dirclust, uint32_t diroffset, struct fat_node **depp)
{
	struct mount *mp = pmp->pm_mountp;
	struct thread *td = curthread;
	*depp = nullptr;
	// Cluster 0 also names the root on FAT32; mapping it to the real cluster first gives both
	// spellings one key and so one node.
	if (FAT32(pmp) && dirclust == 0)
		dirclust = pmp->pm_rootdirblk;
	uint64_t key = de_key(pmp, dirclust, diroffset);
	struct vnode *vp;
	int error = vfs_hash_get(mp, (u_int)key, (int)LK_EXCLUSIVE, td, &vp, de_vncmpf, &key);
	if (error != 0)
		return error;
	if (vp != nullptr) {
		*depp = VTODE(vp);
		return 0;
	}
	struct fat_node *ldep = (struct fat_node *)malloc(sizeof(*ldep), M_MSDOSFSNODE, M_WAITOK | M_ZERO);
	struct vnode *nvp;
	if ((error = getnewvnode("msdosfs", mp, &msdosfs_vnodeops, &nvp)) != 0) {
		free(ldep, M_MSDOSFSNODE);
		return error;
	}
	nvp->v_data = ldep;
	ldep->de_vnode = nvp;
	ldep->de_flag = 0;
	ldep->de_dirclust = dirclust;
	ldep->de_diroffset = diroffset;
	// The key must be set before the insert below, because de_vncmpf reads it from any node in the
	// table.
	ldep->de_inode = key;
	for (fatcache &fc : ldep->de_fc)
		fc.fc_frcn = FCE_EMPTY;
	ldep->de_pmp = pmp;
	ldep->de_dev = pmp->pm_devvp->v_rdev;
	ldep->de_refcnt = 1;
	struct vnode *xvp;
	error = vfs_hash_insert(nvp, (u_int)key, (int)LK_EXCLUSIVE, td, &xvp, de_vncmpf, &key);
	if (error != 0)
		return error;
	// Another thread may have entered the same key while this one slept allocating; its node is
	// the one handed out.
	if (xvp != nullptr) {
		*depp = VTODE(xvp);
		return 0;
	}
	bool isroot = (dirclust == 0 || (FAT32(pmp) && dirclust == pmp->pm_rootdirblk)) && diroffset == FAT_ROOT_OFFSET;
	if (isroot) {
		nvp->v_vflag |= VV_ROOT;
		ldep->de_Attributes = ATTR_DIRECTORY;
		ldep->de_LowerCase = 0;
		if (FAT32(pmp))
			ldep->de_StartCluster = pmp->pm_rootdirblk;
		else {
			ldep->de_StartCluster = 0;
			ldep->de_FileSize = pmp->pm_rootdirsize * 512;
		}
		ldep->de_CHun = 0;
		ldep->de_CTime = ldep->de_MTime = 0;
		// 0x21 is day 1, month 1, year field 0: 1 January 1980. The root has no directory entry to
		// take dates from.
		ldep->de_CDate = ldep->de_ADate = ldep->de_MDate = 0x21;
		memset(ldep->de_Name, ' ', 11);
	} else {
		struct buf *bp;
		struct fat_dirent *direntptr;
		if ((error = readep(pmp, dirclust, diroffset, &bp, &direntptr)) != 0) {
			// The node is marked gone so that inactive recycles it.
			ldep->de_Name[0] = SLOT_DELETED;
			vput(nvp);
			return error;
		}
		memcpy(ldep->de_Name, direntptr->name, 8);
		memcpy(ldep->de_Name + 8, direntptr->ext, 3);
		ldep->de_Attributes = direntptr->attr;
		ldep->de_LowerCase = direntptr->lcase;
		ldep->de_CHun = direntptr->ctime_hundredth;
		ldep->de_CTime = getushort(direntptr->ctime);
		ldep->de_CDate = getushort(direntptr->cdate);
		ldep->de_ADate = getushort(direntptr->adate);
		ldep->de_MTime = getushort(direntptr->mtime);
		ldep->de_MDate = getushort(direntptr->mdate);
		ldep->de_StartCluster = fat_dirent_cluster(pmp, direntptr);
		ldep->de_FileSize = getulong(direntptr->file_size);
		brelse(bp);
	}
	if (ldep->de_Attributes & ATTR_DIRECTORY) {
		// Offset 0 of a subdirectory is its "." entry, which should name the directory's own
		// cluster. On disagreement the cluster the caller came by wins.
		if (!isroot && diroffset == 0 && ldep->de_StartCluster != dirclust) {
			printf("deget(): . entry at clust %ld != %ld\n", (long)dirclust, (long)ldep->de_StartCluster);
			ldep->de_StartCluster = dirclust;
		}
		nvp->v_type = VDIR;
		if (ldep->de_StartCluster != 0) {
			uint32_t size;
			// A directory holds at most 65536 entries: a chain reaching
			// this far loops, and every scan of it would go round.
			error = pcbmap(ldep, 0xffff, nullptr, &size, nullptr);
			// E2BIG is the good outcome here: the chain ended before the index asked for, and size
			// holds its cluster count. With 4096-byte clusters (shift 12), 3 clusters give 12288
			// bytes. A return of 0 means the chain really reaches that far and is rejected; the
			// 64-bit shift catches sizes that would not fit de_FileSize.
			if (error == E2BIG && ((uint64_t)size << pmp->pm_cnshift) <= 0xffffffffull) {
				ldep->de_FileSize = size << pmp->pm_cnshift;
				error = 0;
			} else {
				printf("deget(): pcbmap returned %d\n", error);
				ldep->de_Name[0] = SLOT_DELETED;
				nvp->v_type = VBAD;
				vput(nvp);
				return EIO;
			}
		}
	} else
		nvp->v_type = VREG;
	ldep->de_modrev = init_va_filerev();
	*depp = ldep;
	return 0;
}

void msdosfs_times(struct fat_node *dep)
{
	struct fat_mount *pmp = dep->de_pmp;
	if ((dep->de_flag & (FATN_UPDATE | FATN_CREATE | FATN_ACCESS)) == 0)
		return;
	struct timespec ts;
	vfs_timestamp(&ts);
	if (dep->de_flag & FATN_UPDATE) {
		unix2dostime(&ts, &dep->de_MDate, &dep->de_MTime, nullptr);
		dep->de_Attributes |= ATTR_ARCHIVE;
		dep->de_flag |= FATN_MODIFIED;
	}
	// On a FATMNT_NOWIN95 mount the access and create requests are dropped without a stamp, as the
	// flags are cleared below either way.
	if (!(pmp->pm_flags & FATMNT_NOWIN95)) {
		if (dep->de_flag & FATN_ACCESS) {
			uint16_t adate;
			unix2dostime(&ts, &adate, nullptr, nullptr);
			// The access stamp is only a date, so repeated reads on one day do not dirty the node
			// again.
			if (adate != dep->de_ADate) {
				dep->de_flag |= FATN_MODIFIED;
				dep->de_ADate = adate;
			}
		}
		if (dep->de_flag & FATN_CREATE) {
			unix2dostime(&ts, &dep->de_CDate, &dep->de_CTime, &dep->de_CHun);
			dep->de_flag |= FATN_MODIFIED;
		}
	}
	dep->de_flag &= ~(FATN_UPDATE | FATN_CREATE | FATN_ACCESS);
}

int deupdat(struct fat_node *dep, int waitfor)
{
	struct fat_mount *pmp = dep->de_pmp;
	if (pmp->pm_flags & FATMNT_RONLY)
		return 0;
	// Must run before the test below, since pending stamps may be what sets FATN_MODIFIED.
	msdosfs_times(dep);
	if ((dep->de_flag & FATN_MODIFIED) == 0)
		return 0;
	dep->de_flag &= ~FATN_MODIFIED;
	if (dep->de_Attributes & ATTR_DIRECTORY)
		return 0;
	// An unreferenced node no longer owns a directory entry, so nothing may be written to its old
	// slot.
	if (dep->de_refcnt <= 0)
		return 0;
	struct buf *bp;
	struct fat_dirent *dirp;
	int error = readde(dep, &bp, &dirp);
	if (error != 0)
		return error;
	memcpy(dirp->name, dep->de_Name, 8);
	memcpy(dirp->ext, dep->de_Name + 8, 3);
	dirp->attr = dep->de_Attributes;
	dirp->lcase = dep->de_LowerCase;
	dirp->ctime_hundredth = dep->de_CHun;
	putushort(dirp->ctime, dep->de_CTime);
	putushort(dirp->cdate, dep->de_CDate);
	putushort(dirp->adate, dep->de_ADate);
	putushort(dirp->high_cluster, (uint16_t)(dep->de_StartCluster >> 16));
	putushort(dirp->mtime, dep->de_MTime);
	putushort(dirp->mdate, dep->de_MDate);
	putushort(dirp->start_cluster, (uint16_t)dep->de_StartCluster);
	putulong(dirp->file_size, (dep->de_Attributes & ATTR_DIRECTORY) ? 0 : dep->de_FileSize);
	if (waitfor)
		return bwrite(bp);
	bdwrite(bp);
	return 0;
}

// Zeroes the last cluster of the node from byte `from` of the file on:
// file data sits in device buffers, and what lies past the end there must
// not show when the file grows into it.
static int de_zerotail(struct fat_node *dep, uint32_t from, int sync)
{
	struct fat_mount *pmp = dep->de_pmp;
	// With 4096-byte clusters and from = 5000, boff is 904 and the last 3192 bytes are cleared. At
	// a cluster boundary there is no partial cluster to clear, and perhaps no cluster at all.
	uint32_t boff = from & pmp->pm_crbomask;
	if (boff == 0)
		return 0;
	int64_t bn;
	int error = pcbmap(dep, de_cluster(pmp, from), &bn, nullptr, nullptr);
	if (error != 0)
		return error == E2BIG ? EIO : error;
	struct buf *bp;
	if ((error = bread(pmp->pm_devvp, bn, (int)pmp->pm_bpcluster, nullptr, &bp)) != 0) {
		brelse(bp);
		return error;
	}
	bzero(bp->b_data + boff, pmp->pm_bpcluster - boff);
	if (sync)
		return bwrite(bp);
	bdwrite(bp);
	return 0;
}

int detrunc(struct fat_node *dep, uint32_t length, int flags, struct ucred *cred, struct thread *td)
{
	(void)td;
	struct fat_mount *pmp = dep->de_pmp;
	struct vnode *vp = DETOV(dep);
	if ((vp->v_vflag & VV_ROOT) && !FAT32(pmp)) {
		printf("detrunc(): can't truncate root directory, clust %ld, offset %ld\n", (long)dep->de_dirclust,
		    (long)dep->de_diroffset);
		return EINVAL;
	}
	if (length > dep->de_FileSize) {
		vnode_pager_setsize(vp, length);
		return deextend(dep, length, cred);
	}
	uint32_t chaintofree;
	// ~0u means no kept cluster needs an end mark, as when the length becomes 0.
	uint32_t eofentry = ~0u;
	bool isdir = (dep->de_Attributes & ATTR_DIRECTORY) != 0;
	int error;
	if (length == 0) {
		chaintofree = dep->de_StartCluster;
		dep->de_StartCluster = 0;
		fc_purge(dep, 0);
	} else {
		// Finds the last cluster to keep before anything changes. A length of 5000 with 4096-byte
		// clusters keeps two, so index 1 is looked up.
		if ((error = pcbmap(dep, de_clcount(pmp, length) - 1, nullptr, &eofentry, nullptr)) != 0)
			return error == E2BIG ? EIO : error;
		fc_purge(dep, de_clcount(pmp, length));
		if ((error = de_zerotail(dep, length, (flags & IO_SYNC) != 0)) != 0)
			return error;
	}
	dep->de_FileSize = length;
	if (!isdir)
		dep->de_flag |= FATN_UPDATE | FATN_MODIFIED;
	vnode_pager_setsize(vp, length);
	// The shortened entry goes to disk before the chain is cut, so the entry does not point at
	// clusters already given up. An error is kept for the return, and the clusters are still
	// released.
	int allerror = deupdat(dep, 1);
	if (eofentry != ~0u) {
		// Ends the chain at the last kept cluster and fetches its former successor, the head of
		// the part to free.
		if ((error = fatentry(FAT_GET_AND_SET, pmp, eofentry, &chaintofree, FAT_EOF_FILL)) != 0)
			return error;
		dep->de_fc[FC_LASTFC] = {de_cluster(pmp, length - 1), eofentry};
	}
	// Nothing is freed for an empty file, or when the kept cluster was already the last one.
	if (chaintofree != 0 && !MSDOSFSEOF(pmp, chaintofree) && chaintofree < CLUST_RSRVD)
		(void)freeclusterchain(pmp, chaintofree);
	return allerror;
}

int deextend(struct fat_node *dep, uint32_t length, struct ucred *cred)
{
	struct fat_mount *pmp = dep->de_pmp;
	if ((DETOV(dep)->v_vflag & VV_ROOT) && !FAT32(pmp))
		return EINVAL;
	if (dep->de_Attributes & ATTR_DIRECTORY)
		return EISDIR;
	if (length <= dep->de_FileSize)
		panic("deextend: file too large");
	// Growing from 5000 to 9000 bytes with 4096-byte clusters needs 3 - 2 = 1 new cluster; growth
	// inside the last cluster needs none.
	uint32_t count = de_clcount(pmp, length) - de_clcount(pmp, dep->de_FileSize);
	int error;
	if (count > 0) {
		if (count > pmp->pm_freeclustercount)
			return ENOSPC;
		// A failed extension may have added some clusters; truncating to the unchanged size cuts
		// them off again.
		if ((error = extendfile(dep, count, nullptr, nullptr, DE_CLEAR)) != 0) {
			(void)detrunc(dep, dep->de_FileSize, 0, cred, nullptr);
			return error;
		}
	}
	// Runs while de_FileSize is still the old size, which marks where stale bytes in the old last
	// cluster begin.
	if ((error = de_zerotail(dep, dep->de_FileSize, 0)) != 0)
		return error;
	dep->de_FileSize = length;
	dep->de_flag |= FATN_UPDATE | FATN_MODIFIED;
	return deupdat(dep, 1);
}

// The caller sets de_dirclust and de_diroffset to the new place first; key and hash position are
// derived from them.
void reinsert(struct fat_node *dep)
{
	dep->de_inode = de_key(dep->de_pmp, dep->de_dirclust, dep->de_diroffset);
	vfs_hash_rehash(DETOV(dep), (u_int)dep->de_inode);
}

int msdosfs_reclaim(void *v)
{
	struct vop_reclaim_args *ap = (struct vop_reclaim_args *)v;
	struct vnode *vp = ap->a_vp;
	struct fat_node *dep = VTODE(vp);
	if (prtactive && vrefcnt(vp) != 0)
		vn_printf(vp, "msdosfs_reclaim(): pushing active\n");
	vnode_destroy_vobject(vp);
	// Leaves the hash before v_data is cleared, because de_vncmpf follows v_data of the vnodes it
	// finds there.
	vfs_hash_remove(vp);
	VI_LOCK(vp);
	vp->v_data = nullptr;
	VI_UNLOCK(vp);
	free(dep, M_MSDOSFSNODE);
	return 0;
}

int msdosfs_inactive(void *v)
{
	struct vop_inactive_args *ap = (struct vop_inactive_args *)v;
	struct vnode *vp = ap->a_vp;
	struct fat_node *dep = VTODE(vp);
	if (dep == nullptr)
		return 0;
	if (prtactive && vrefcnt(vp) != 0)
		vn_printf(vp, "msdosfs_inactive(): pushing active\n");
	if (dep->de_Name[0] != SLOT_DELETED && vp->v_type != VBAD) {
		// The last name is gone and so is the last user: only now are the file's clusters freed.
		// The deleted mark then sends the vnode to vrecycle below, while deupdat writes no entry
		// because the reference count is not positive.
		if (dep->de_refcnt <= 0 && (vp->v_mount->mnt_flag & MF_RDONLY) == 0) {
			(void)detrunc(dep, 0, 0, nullptr, ap->a_td);
			dep->de_flag |= FATN_UPDATE;
			dep->de_Name[0] = SLOT_DELETED;
		}
		(void)deupdat(dep, 0);
	}
	if (dep->de_Name[0] == SLOT_DELETED || vp->v_type == VBAD)
		vrecycle(vp, ap->a_td);
	return 0;
}
