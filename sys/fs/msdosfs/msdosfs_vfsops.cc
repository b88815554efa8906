// The "msdosfs" file-system type: the boot sector checked and the geometry
// derived from it, mount and update with their options, unmount,
// statistics, sync, the root and file handles.
#include "fs/msdosfs/fat.h"
#include "geom/geom.h"
#include "geom/geom_vfs.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"

// Turns the boot sector of a FAT volume into a fat_mount and keeps that structure for the life of
// the mount. msdosfs_mount reads the options and, for a new mount, has mountmsdosfs open the
// device through GEOM, derive the geometry, read FSInfo and fill the cluster bitmap; the old
// binary arguments are first turned into the same options. The fat_mount hangs off mnt_data, where
// statfs, sync, root and the file-handle calls find it, until msdosfs_unmount frees it. A writable
// volume is marked dirty at mount and clean at unmount, after its buffers are flushed. Block
// addresses count 512-byte blocks, whatever the sector size.
MALLOC_DEFINE(M_MSDOSFSMNT, "MSDOSFS mount", "MSDOSFS mount structure");
MALLOC_DEFINE(M_MSDOSFSFAT, "MSDOSFS FAT", "MSDOSFS file allocation table");

// The file system's own option names, ended by the null. msdosfs_mount passes the list to
// vfs_filteropt before doing anything else and answers EINVAL when that fails, so an option read
// further down has to be added here too. Generic ones such as "ro" are read without being listed.
static const char *msdosfs_opts[] = {"from", "export", "uid", "gid", "mask", "dirmask", "shortname", "longname",
	"win95", "kiconv", "cs_win", "cs_dos", "cs_local", nullptr};

// GEOM is entered with Giant let go at every level (giant_drop) and taken
// back after.

static bool is_pow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The geometry of a volume from its boot sector, every value the other
// layers compute with checked first: the image is outside input.
static int fat_geometry(struct fat_mount *pmp, const uint8_t *bsp, int64_t mediablocks)
{
	// Expects a zeroed pmp: pm_flags is or-ed into, and pm_curfat is compared with pm_FATs further
	// down although just one branch assigns it.
	const fat_bootsector *b = (const fat_bootsector *)bsp;
	pmp->pm_BytesPerSec = getushort(b->bytes_per_sector);
	if (pmp->pm_BytesPerSec < 512)
		return EINVAL;
	uint32_t SecPerClust = b->sectors_per_cluster;
	pmp->pm_ResSectors = getushort(b->reserved_sectors);
	pmp->pm_FATs = b->nfats;
	pmp->pm_RootDirEnts = getushort(b->root_entries);
	pmp->pm_Sectors = getushort(b->total_sectors16);
	pmp->pm_FATsecs = getushort(b->fat_sectors16);
	pmp->pm_SecPerTrack = getushort(b->sectors_per_track);
	pmp->pm_Heads = getushort(b->heads);
	pmp->pm_Media = b->media;
	if (SecPerClust == 0 || pmp->pm_BytesPerSec == 0 || pmp->pm_Heads == 0 || pmp->pm_SecPerTrack == 0 ||
	    pmp->pm_SecPerTrack > 63)
		return EINVAL;
	// A zero 16-bit count means the volume size is in the 32-bit field, and the hidden-sector
	// count is then read as 32 bits too. Otherwise just its low 16 bits are taken.
	if (pmp->pm_Sectors == 0) {
		pmp->pm_HiddenSects = getulong(b->hidden_sectors);
		pmp->pm_HugeSectors = getulong(b->total_sectors32);
	} else {
		pmp->pm_HiddenSects = getushort(b->hidden_sectors);
		pmp->pm_HugeSectors = pmp->pm_Sectors;
	}
	// Keeps directory-entry numbers within 32 bits. With 512-byte sectors there are 16 entries per
	// sector, so the bound is 0x0fffffff + 1 = 0x10000000 sectors, and the last entry of the last
	// sector is number 0xffffffff.
	if ((uint64_t)pmp->pm_HugeSectors > 0xffffffffull / (pmp->pm_BytesPerSec / FAT_DIRENT_SIZE) + 1) {
		printf("mountmsdosfs(): disk too big, sorry\n");
		return EINVAL;
	}
	// No fixed root directory means FAT32, whose root is a cluster chain like any other directory.
	// The 16-bit volume and FAT sizes must then be zero. pm_fatmult over pm_fatdiv is the size of
	// a FAT entry in bytes: 4/1 here, 2/1 for FAT16, 3/2 for FAT12.
	if (pmp->pm_RootDirEnts == 0) {
		if (pmp->pm_Sectors != 0 || pmp->pm_FATsecs != 0 || getushort(b->fs_version) != 0) {
			printf("mountmsdosfs(): bad FAT32 filesystem\n");
			return EINVAL;
		}
		pmp->pm_fatmask = FAT32_MASK;
		pmp->pm_fatmult = 4;
		pmp->pm_fatdiv = 1;
		pmp->pm_FATsecs = getulong(b->fat_sectors32);
		// With the one-FAT bit set, the same word carries the number of the copy in use; otherwise
		// the copies are mirrored, as on FAT12 and FAT16. The number comes from disk, so it is
		// compared with pm_FATs below.
		uint16_t extf = getushort(b->ext_flags);
		if (extf & FAT32_EXTF_ONEFAT)
			pmp->pm_curfat = extf & FAT32_EXTF_ACTIVE;
		else
			pmp->pm_flags |= FATMNT_FATMIRROR;
	} else
		pmp->pm_flags |= FATMNT_FATMIRROR;
	if (!is_pow2(SecPerClust) || !is_pow2(pmp->pm_BytesPerSec) || pmp->pm_HugeSectors == 0 || pmp->pm_FATsecs == 0)
		return EINVAL;
	// Larger sectors would make FAT and FSInfo blocks past what a buffer
	// holds; the standard stops at 4096.
	if (pmp->pm_BytesPerSec > 4096 || pmp->pm_FATs == 0 || pmp->pm_ResSectors == 0)
		return EINVAL;
	if (pmp->pm_curfat >= pmp->pm_FATs)
		return EINVAL;
	// From here on, sector counts become 512-byte blocks: 1000 sectors of 4096 bytes are 8000
	// blocks. The products are formed in 64 bits and range-checked before they are stored back in
	// 32, since a wrapped value would pass the later comparisons.
	pmp->pm_BlkPerSec = pmp->pm_BytesPerSec / 512;
	uint64_t total = (uint64_t)pmp->pm_HugeSectors * pmp->pm_BlkPerSec;
	uint64_t fatblocks = (uint64_t)pmp->pm_FATsecs * pmp->pm_BlkPerSec;
	uint64_t blkperclust = (uint64_t)SecPerClust * pmp->pm_BlkPerSec;
	// Kept in 8 bits: 256 blocks or more per cluster would wrap to 0.
	if (blkperclust > 128 || total > (uint64_t)mediablocks || total > 0xffffffffull || fatblocks > 0xffffffffull)
		return EINVAL;
	pmp->pm_HugeSectors = (uint32_t)total;
	pmp->pm_HiddenSects *= pmp->pm_BlkPerSec;
	pmp->pm_FATsecs = (uint32_t)fatblocks;
	pmp->pm_SecPerClust = (uint32_t)blkperclust;
	pmp->pm_fatblk = (uint32_t)pmp->pm_ResSectors * pmp->pm_BlkPerSec;
	uint64_t firstcluster;
	// pm_rootdirblk means two things: the root's first cluster number on FAT32, a block address on
	// FAT12 and FAT16. Code using it has to know the type first.
	if (FAT32(pmp)) {
		pmp->pm_rootdirblk = getulong(b->root_cluster);
		firstcluster = pmp->pm_fatblk + (uint64_t)pmp->pm_FATs * pmp->pm_FATsecs;
		pmp->pm_fsinfo = (uint32_t)getushort(b->fsinfo_sector) * pmp->pm_BlkPerSec;
	} else {
		uint64_t rootblk = pmp->pm_fatblk + (uint64_t)pmp->pm_FATs * pmp->pm_FATsecs;
		// Rounded up to whole blocks: 224 entries of 32 bytes are 7168 bytes, which is 14 blocks.
		pmp->pm_rootdirsize = ((uint32_t)pmp->pm_RootDirEnts * FAT_DIRENT_SIZE + 511) / 512;
		firstcluster = rootblk + pmp->pm_rootdirsize;
		if (rootblk > total)
			return EINVAL;
		pmp->pm_rootdirblk = (uint32_t)rootblk;
	}
	// At least one whole cluster must fit behind the FATs and the root. This also keeps the
	// subtraction for pm_maxcluster from going below zero and firstcluster within 32 bits.
	if (firstcluster + blkperclust > total)
		return EINVAL;
	pmp->pm_firstcluster = (uint32_t)firstcluster;
	// The highest valid cluster number, not a count: numbering starts at 2, hence the + 1. A
	// floppy of 2880 blocks with 1 reserved, two FATs of 9 and a 14-block root has its first
	// cluster at block 33, so with one-block clusters this is 2847 + 1 = 2848.
	pmp->pm_maxcluster = (uint32_t)((total - firstcluster) / blkperclust + 1);
	pmp->pm_fatsize = pmp->pm_FATsecs * 512;
	if (!FAT32(pmp)) {
		// The number of clusters alone separates FAT12 from FAT16; no type string from the boot
		// sector is consulted. The floppy's 2848 is below 0xff4 (4084), so its entries are 12 bits
		// wide.
		if (pmp->pm_maxcluster <= 0xff4) {
			pmp->pm_fatmask = FAT12_MASK;
			pmp->pm_fatmult = 3;
			pmp->pm_fatdiv = 2;
		} else {
			pmp->pm_fatmask = FAT16_MASK;
			pmp->pm_fatmult = 2;
			pmp->pm_fatdiv = 1;
		}
	}
	// How many entries the FAT has room for. The floppy's 9 blocks are 4608 bytes, and 4608 / 3 *
	// 2 = 3072 entries cover cluster 2848. When the table is too short, pm_maxcluster is lowered
	// to its last entry, which gives up the tail of the volume but keeps look-ups inside the
	// table.
	uint64_t clusters = (uint64_t)pmp->pm_fatsize / pmp->pm_fatmult * pmp->pm_fatdiv;
	if (pmp->pm_maxcluster >= clusters) {
		printf("Warning: number of clusters (%ld) exceeds FAT capacity (%ld)\n", (long)pmp->pm_maxcluster + 1,
		    (long)clusters);
		pmp->pm_maxcluster = (uint32_t)clusters - 1;
	}
	// A FAT32 chain of its own; on every type FAT32's cluster numbers stop
	// at 28 bits.
	if (pmp->pm_maxcluster < CLUST_FIRST || pmp->pm_maxcluster >= (CLUST_RSRVD & pmp->pm_fatmask))
		return EINVAL;
	if (FAT32(pmp) && (pmp->pm_rootdirblk < CLUST_FIRST || pmp->pm_rootdirblk > pmp->pm_maxcluster))
		return EINVAL;
	// A FAT12 entry takes a byte and a half. Three sectors of 512 bytes are 1536 bytes, exactly
	// 1024 entries, so no entry straddles two FAT blocks.
	pmp->pm_fatblocksize = FAT12(pmp) ? 3u * pmp->pm_BytesPerSec : 4096u;
	pmp->pm_fatblocksec = pmp->pm_fatblocksize / 512;
	pmp->pm_bnshift = 9;
	pmp->pm_bpcluster = pmp->pm_SecPerClust * 512;
	// Mask and shift split a byte offset into cluster and remainder. With 4096-byte clusters they
	// are 4095 and 12, so offset 5000 is byte 904 of cluster 1. This works for powers of two
	// alone, which is why the size is tested before the shift is taken.
	pmp->pm_crbomask = pmp->pm_bpcluster - 1;
	if (!is_pow2(pmp->pm_bpcluster))
		return EINVAL;
	pmp->pm_cnshift = (uint32_t)__builtin_ctz(pmp->pm_bpcluster);
	return 0;
}

// The FSInfo sector, when it says what it is; its hint checked.
static int fat_fsinfo_read(struct fat_mount *pmp)
{
	// Runs after fat_geometry, whose pm_fatblk and pm_maxcluster it compares against. A volume
	// without a usable FSInfo sector still mounts, with pm_fsinfo set to 0 to say so; a read error
	// or a hint out of range fails the mount.
	if (!FAT32(pmp) || pmp->pm_fsinfo == 0)
		return 0;
	// At least 1024 bytes, and whole sectors for the larger sizes: 1 or 2 blocks per sector give
	// 1024, 4 give 2048 and 8 give 4096.
	pmp->pm_fsinfosize = 1024u << (pmp->pm_BlkPerSec / 4);
	// Inside the reserved area, clear of the boot sector and the FATs.
	if (pmp->pm_fsinfo + pmp->pm_fsinfosize / 512 > pmp->pm_fatblk) {
		pmp->pm_fsinfo = 0;
		return 0;
	}
	struct buf *bp;
	int error = bread(pmp->pm_devvp, pmp->pm_fsinfo, (int)pmp->pm_fsinfosize, nullptr, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	const fat_fsinfo *fp = (const fat_fsinfo *)bp->b_data;
	static const uint8_t tail[4] = {0, 0, 0x55, 0xaa};
	// The sector's own three signatures: mkfs.fat leaves the word at 1020
	// (the next sector's end) zero, and a volume whose FSInfo is ignored
	// keeps a free count that no longer holds.
	if (memcmp(fp->sig1, "RRaA", 4) == 0 && memcmp(fp->sig2, "rrAa", 4) == 0 && memcmp(fp->sig3, tail, 4) == 0) {
		pmp->pm_nxtfree = getulong(fp->next_free);
		// All ones is how FSInfo says the hint is unknown; the search then starts at the first
		// cluster.
		if (pmp->pm_nxtfree == 0xffffffffu)
			pmp->pm_nxtfree = CLUST_FIRST;
	} else
		pmp->pm_fsinfo = 0;
	brelse(bp);
	if (pmp->pm_fsinfo != 0 && pmp->pm_nxtfree > pmp->pm_maxcluster) {
		printf("Next free cluster in FSInfo (%lu) exceeds maxcluster (%lu)\n", (u_long)pmp->pm_nxtfree,
		    (u_long)pmp->pm_maxcluster);
		return EINVAL;
	}
	return 0;
}

// Wants devvp locked and referenced. The lock is given up whatever the outcome; the reference is
// not. On failure the caller drops it, on success it stays with pm_devvp until msdosfs_unmount
// releases it.
static int mountmsdosfs(struct vnode *devvp, struct mount *mp, struct thread *td)
{
	bool ronly = (mp->mnt_flag & MF_RDONLY) != 0;
	struct g_consumer *cp;
	int g = giant_drop();
	g_topology_lock();
	int error = g_vfs_open(devvp, &cp, "msdos", ronly ? 0 : 1);
	g_topology_unlock();
	giant_pickup(g);
	VOP_UNLOCK(devvp, 0, td);
	if (error != 0)
		return error;
	struct fat_mount *pmp = nullptr;
	struct buf *bp = nullptr;
	// The one way out once the device is open. It looks at bp and pmp as they stand at the time of
	// the call, so both have to be null or valid whenever it runs. A pmp whose bitmap was not
	// allocated yet holds a null pm_inusemap, which free accepts.
	auto fail = [&](int e) {
		if (bp != nullptr) {
			bp->b_flags |= B_INVAL | B_NOCACHE;
			brelse(bp);
		}
		if (pmp != nullptr) {
			free(pmp->pm_inusemap, M_MSDOSFSFAT);
			free(pmp, M_MSDOSFSMNT);
		}
		mp->mnt_data = nullptr;
		int gg = giant_drop();
		g_topology_lock();
		g_vfs_close(cp, td);
		g_topology_unlock();
		giant_pickup(gg);
		return e;
	};
	int64_t mediablocks = cp->provider->mediasize / 512;
	// A device shorter than the first read is refused before the read is tried.
	if (mediablocks < FAT_BOOT_READ / 512)
		return fail(EINVAL);
	if ((error = bread(devvp, 0, FAT_BOOT_READ, nullptr, &bp)) != 0)
		return fail(error);
	pmp = (struct fat_mount *)malloc(sizeof(*pmp), M_MSDOSFSMNT, M_WAITOK | M_ZERO);
	pmp->pm_mountp = mp;
	pmp->pm_cp = cp;
	pmp->pm_bo = &devvp->v_bufobj;
	pmp->pm_devvp = devvp;
	error = fat_geometry(pmp, (const uint8_t *)bp->b_data, mediablocks);
	// The boot block overlaps the first FAT and FSInfo blocks on many
	// volumes: it goes from the cache so that only one copy of them is kept.
	bp->b_flags |= B_INVAL | B_NOCACHE;
	brelse(bp);
	// Cleared because fail tests bp: left set, a later failure would release the same buffer
	// twice.
	bp = nullptr;
	if (error != 0)
		return fail(error);
	if ((error = fat_fsinfo_read(pmp)) != 0)
		return fail(error);
	// One bit per cluster number from 0 to pm_maxcluster, in 32-bit words. For 2848 that is (2848
	// + 32) / 32 = 90 words, or 2880 bits for the 2849 numbers.
	pmp->pm_inusemap = (uint32_t *)malloc(((size_t)pmp->pm_maxcluster + 32) / 32 * sizeof(uint32_t), M_MSDOSFSFAT,
	    M_WAITOK | M_ZERO);
	if ((error = fillinusemap(pmp)) != 0)
		return fail(error);
	if (mp->mnt_flag & MF_SYNCHRONOUS)
		pmp->pm_flags |= FATMNT_WAITONFAT;
	pmp->pm_fmod = 0;
	if (ronly)
		pmp->pm_flags |= FATMNT_RONLY;
	else {
		// The dirty mark is the first write asked for here, after the geometry, FSInfo and the FAT
		// have been accepted, so a volume refused by those checks is not marked. pm_fmod stays 0
		// on a read-only mount, which msdosfs_sync insists on.
		if ((error = markvoldirty(pmp, 1)) != 0)
			return fail(error);
		pmp->pm_fmod = 1;
	}
	// Published after the last step that can fail; fail leaves null here instead.
	mp->mnt_data = pmp;
	mp->mnt_stat.f_fsid.val[0] = dev2udev(devvp->v_rdev);
	mp->mnt_stat.f_fsid.val[1] = mp->mnt_vfc->vfc_typenum;
	// The pager's block: a cluster, as the block map counts.
	mp->mnt_stat.f_iosize = pmp->pm_bpcluster;
	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_LOCAL;
	MNT_IUNLOCK(mp);
	return 0;
}

static int msdosfs_unmount(struct mount *mp, int mntflags, struct thread *td);

// Numeric options ("%d"), when they parse.
static void fat_numopt(struct mount *mp, const char *name, uint32_t *out, uint32_t mask)
{
	// An absent or unreadable option leaves *out alone: an update keeps its old uid or gid, and a
	// new mount keeps the zero it was allocated with.
	int v;
	if (vfs_scanopt(mp->mnt_optnew, name, "%d", &v) == 1)
		*out = (uint32_t)v & mask;
}

// Serves new mounts and updates. An update settles export and the read-only state first, then
// joins the common path that applies the options to pmp; a new mount gets its pmp from
// mountmsdosfs on the way. From then on a failure of a new mount has to go through msdosfs_unmount
// to give back the device and the memory, while a failed update leaves the mount in place.
static int msdosfs_mount(struct mount *mp, struct thread *td)
{
	if (vfs_filteropt(mp->mnt_optnew, msdosfs_opts) != 0)
		return EINVAL;
	int error;
	struct fat_mount *pmp = nullptr;
	bool ro = vfs_flagopt(mp->mnt_optnew, "ro", nullptr, 0) != 0 || vfs_flagopt(mp->mnt_optnew, "rdonly", nullptr, 0) != 0;
	if (mp->mnt_flag & MF_UPDATE) {
		pmp = VFSTOMSDOSFS(mp);
		struct export_args ex;
		if (vfs_copyopt(mp->mnt_optnew, "export", &ex, (int)sizeof(ex)) == 0 && ex.ex_flags != 0) {
			// File numbers of a large volume do not survive in a handle.
			if ((pmp->pm_flags & FATMNT_LARGEFS) && (ex.ex_flags & MNT_EXPORTED))
				return EOPNOTSUPP;
			return vfs_export(mp, &ex);
		}
		// An update that says neither keeps the mount as it is.
		bool rw = !ro && (vfs_flagopt(mp->mnt_optnew, "rw", nullptr, 0) != 0 ||
				     vfs_flagopt(mp->mnt_optnew, "noro", nullptr, 0) != 0);
		if (!ro && !rw)
			ro = (pmp->pm_flags & FATMNT_RONLY) != 0;
		// Going read-only: sync, then close the files open for writing, then flush the device.
		// Write access at the GEOM consumer is given back last because the flushes still need it.
		// An error from the sync or from vflush returns with the mount still writable.
		if (!(pmp->pm_flags & FATMNT_RONLY) && ro) {
			if ((error = VFS_SYNC(mp, MNT_WAIT, td)) != 0)
				return error;
			if ((error = vflush(mp, 0, WRITECLOSE | ((mp->mnt_flag & MF_FORCE) ? FORCECLOSE : 0), td)) != 0)
				return error;
			(void)g_vfs_flush(pmp->pm_bo, MNT_WAIT);
			// Written out: a later sync of the read-only mount finds
			// nothing changed.
			pmp->pm_fmod = 0;
			int g = giant_drop();
			g_topology_lock();
			g_access(pmp->pm_cp, 0, -1, 0);
			g_topology_unlock();
			giant_pickup(g);
		} else if ((pmp->pm_flags & FATMNT_RONLY) && !ro) {
			struct vnode *devvp = pmp->pm_devvp;
			// A caller without superuser rights needs read and write permission on the device node
			// itself, just as if opening it for writing.
			if (suser(td) != 0) {
				vn_lock(devvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
				error = VOP_ACCESS(devvp, VREAD | VWRITE, td->td_ucred, td);
				VOP_UNLOCK(devvp, 0, td);
				if (error != 0)
					return error;
			}
			int g = giant_drop();
			g_topology_lock();
			error = g_access(pmp->pm_cp, 0, 1, 0);
			g_topology_unlock();
			giant_pickup(g);
			if (error != 0)
				return error;
			// The flag is cleared before the dirty mark is written. If that write fails, both
			// steps are undone, the flag set again and the write count returned, so the mount is
			// read-only as before.
			pmp->pm_flags &= ~FATMNT_RONLY;
			if ((error = markvoldirty(pmp, 1)) != 0) {
				pmp->pm_flags |= FATMNT_RONLY;
				g = giant_drop();
				g_topology_lock();
				g_access(pmp->pm_cp, 0, -1, 0);
				g_topology_unlock();
				giant_pickup(g);
				return error;
			}
		}
		// Two flags carry the same state: FATMNT_RONLY is tested by de_rdonly, sync and unmount,
		// MF_RDONLY by the access and setattr operations. They have to change together.
		MNT_ILOCK(mp);
		if (ro) {
			pmp->pm_flags |= FATMNT_RONLY;
			mp->mnt_flag |= MF_RDONLY;
		} else {
			pmp->pm_flags &= ~FATMNT_RONLY;
			mp->mnt_flag &= ~MF_RDONLY;
		}
		MNT_IUNLOCK(mp);
	}
	char *from = vfs_getopts(mp->mnt_optnew, "from", &error);
	if (from == nullptr)
		return EINVAL;
	bool fresh = (mp->mnt_flag & MF_UPDATE) == 0;
	// An update naming the device the mount came from needs no look-up:
	// mounted over "/", the name may lie under the mount itself.
	if (fresh || strncmp(from, mp->mnt_stat.f_mntfromname, sizeof(mp->mnt_stat.f_mntfromname)) != 0) {
		struct vnode *devvp;
		if ((error = vfs_mount_devvp(from, (mp->mnt_flag & MF_RDONLY) ? VREAD : VREAD | VWRITE, td, &devvp)) != 0)
			return error;
		// Another name may still lead to the same device, so the vnodes are compared rather than
		// the strings. The look-up's own lock and reference are dropped in both cases, as the
		// mount already holds a reference.
		if (!fresh) {
			bool same = devvp == pmp->pm_devvp;
			vput(devvp);
			if (!same)
				return EINVAL;
		} else {
			if ((error = mountmsdosfs(devvp, mp, td)) != 0) {
				// vrele and not vput: mountmsdosfs has already unlocked the vnode.
				vrele(devvp);
				return error;
			}
			pmp = VFSTOMSDOSFS(mp);
		}
	}
	// Conversion service: only a module installs one. New handles are
	// opened before the old ones go, so a set not known leaves the mount
	// as it was.
	if (vfs_flagopt(mp->mnt_optnew, "kiconv", nullptr, 0) && msdosfs_iconv != nullptr) {
		char *cs[3];
		const char *names[3] = {"cs_win", "cs_local", "cs_dos"};
		for (int i = 0; i < 3; i++)
			if ((cs[i] = vfs_getopts(mp->mnt_optnew, names[i], &error)) == nullptr) {
				if (fresh)
					msdosfs_unmount(mp, MF_FORCE, td);
				return EINVAL;
			}
		// cs[] holds cs_win, cs_local and cs_dos in that order, so the four pairs convert local to
		// win, win to local, local to dos and dos to local. Their order must match the four
		// assignments below. The handles start as null so that, when the third open fails, the
		// clean-up closes just the first two.
		void *h[4] = {};
		const char *to[4] = {cs[0], cs[1], cs[2], cs[1]};
		const char *fromcs[4] = {cs[1], cs[0], cs[1], cs[2]};
		error = 0;
		for (int i = 0; i < 4 && error == 0; i++)
			error = msdosfs_iconv->open(to[i], fromcs[i], &h[i]);
		if (error != 0) {
			for (void *x : h)
				if (x != nullptr)
					msdosfs_iconv->close(x);
			if (fresh)
				msdosfs_unmount(mp, MF_FORCE, td);
			return error;
		}
		msdosfs_iconv_close(pmp);
		pmp->pm_u2w = h[0];
		pmp->pm_w2u = h[1];
		pmp->pm_u2d = h[2];
		pmp->pm_d2u = h[3];
	} else if (msdosfs_iconv == nullptr)
		msdosfs_iconv_close(pmp);
	fat_numopt(mp, "gid", &pmp->pm_gid, 0xffffffffu);
	fat_numopt(mp, "uid", &pmp->pm_uid, 0xffffffffu);
	uint32_t m;
	// Limited to the twelve mode bits. When absent, the masks become 0777 on a new mount and stay
	// as they were on an update.
	if (vfs_scanopt(mp->mnt_optnew, "mask", "%d", (int *)&m) == 1)
		pmp->pm_mask = (uint16_t)(m & 07777);
	else if (fresh)
		pmp->pm_mask = 0777;
	if (vfs_scanopt(mp->mnt_optnew, "dirmask", "%d", (int *)&m) == 1)
		pmp->pm_dirmask = (uint16_t)(m & 07777);
	else if (fresh)
		pmp->pm_dirmask = 0777;
	// The new flags are worked out in a local copy and stored once. The "no" forms are looked at
	// after the plain ones and win over them. FATMNT_NOWIN95 has the opposite sense of its option:
	// it is set unless "win95" was given.
	uint32_t flags = pmp->pm_flags;
	vfs_flagopt(mp->mnt_optnew, "shortname", &flags, FATMNT_SHORTNAME);
	vfs_flagopt(mp->mnt_optnew, "longname", &flags, FATMNT_LONGNAME);
	vfs_flagopt(mp->mnt_optnew, "kiconv", &flags, FATMNT_KICONV);
	if (vfs_getopt(mp->mnt_optnew, "noshortname", nullptr, nullptr) == 0)
		flags &= ~FATMNT_SHORTNAME;
	if (vfs_getopt(mp->mnt_optnew, "nolongname", nullptr, nullptr) == 0)
		flags &= ~FATMNT_LONGNAME;
	if (vfs_getopt(mp->mnt_optnew, "nokiconv", nullptr, nullptr) == 0)
		flags &= ~FATMNT_KICONV;
	if (vfs_getopt(mp->mnt_optnew, "win95", nullptr, nullptr) == 0)
		flags &= ~FATMNT_NOWIN95;
	else
		flags |= FATMNT_NOWIN95;
	pmp->pm_flags = flags;
	// Without the win95 extensions short names are forced. With them and no preference stated,
	// FAT32 takes long names, while on FAT12 and FAT16 findwin95 is given the root directory and
	// its answer decides.
	if (pmp->pm_flags & FATMNT_NOWIN95)
		pmp->pm_flags |= FATMNT_SHORTNAME;
	else if (!(pmp->pm_flags & (FATMNT_SHORTNAME | FATMNT_LONGNAME))) {
		if (FAT32(pmp))
			pmp->pm_flags |= FATMNT_LONGNAME;
		else {
			struct vnode *rootvp;
			if ((error = msdosfs_root(mp, (int)LK_EXCLUSIVE, &rootvp, td)) != 0) {
				if (fresh)
					msdosfs_unmount(mp, MF_FORCE, td);
				return error;
			}
			pmp->pm_flags |= findwin95(VTODE(rootvp)) ? FATMNT_LONGNAME : FATMNT_SHORTNAME;
			vput(rootvp);
		}
	}
	if (fresh) {
		// The mount code takes the root for granted once the mount
		// succeeded: a root that cannot be read fails the mount here.
		struct vnode *rootvp;
		if ((error = msdosfs_root(mp, (int)LK_EXCLUSIVE, &rootvp, td)) != 0) {
			msdosfs_unmount(mp, MF_FORCE, td);
			return error;
		}
		vput(rootvp);
	}
	vfs_mountedfrom(mp, from);
	return 0;
}

// The old argument block: pointers are the caller's 32-bit addresses.
struct msdosfs_args {
	uint8_t fspec[4];
	uint8_t export_args[108];
	uint8_t uid[4];
	uint8_t gid[4];
	uint8_t mask[2];
	uint8_t pad1[2];
	uint8_t flags[4];
	uint8_t version[4];
	uint8_t unused[256];
	uint8_t cs_win[4];
	uint8_t cs_dos[4];
	uint8_t cs_local[4];
	uint8_t dirmask[2];
	uint8_t pad2[2];
} __attribute__((packed));
// The layout belongs to the callers, so it is pinned here: 4 + 108 + 4 + 4 + 2 + 2 puts flags at
// 124, and the three 4-byte addresses from 388 end at dirmask, 400. Byte arrays keep the compiler
// from adding padding of its own.
static_assert(sizeof(msdosfs_args) == 404 && __builtin_offsetof(msdosfs_args, flags) == 124 &&
    __builtin_offsetof(msdosfs_args, cs_win) == 388 && __builtin_offsetof(msdosfs_args, dirmask) == 400,
    "old mount arguments layout");

static int msdosfs_cmount(struct mount_arg_list *ma, void *data, int flags, struct thread *)
{
	if (data == nullptr)
		return EINVAL;
	msdosfs_args args;
	int error = copyin((uvaddr_t)(uintptr_t)data, &args, sizeof(args));
	if (error != 0)
		return error;
	ma = mount_argsu(ma, "from", (uvaddr_t)getulong(args.fspec), 1024);
	ma = mount_arg(ma, "export", args.export_args, sizeof(args.export_args));
	ma = mount_argf(ma, "uid", "%d", (int)getulong(args.uid));
	ma = mount_argf(ma, "gid", "%d", (int)getulong(args.gid));
	ma = mount_argf(ma, "mask", "%d", (int)getushort(args.mask));
	ma = mount_argf(ma, "dirmask", "%d", (int)getushort(args.dirmask));
	uint32_t f = getulong(args.flags);
	// The negative names go with the flags as they are, except win95: its bit stands for the
	// absence of the feature and is inverted first.
	ma = mount_argb(ma, f & FATMNT_SHORTNAME, "noshortname");
	ma = mount_argb(ma, f & FATMNT_LONGNAME, "nolongname");
	ma = mount_argb(ma, !(f & FATMNT_NOWIN95), "nowin95");
	ma = mount_argb(ma, f & FATMNT_KICONV, "nokiconv");
	if (getulong(args.cs_win) != 0)
		ma = mount_argsu(ma, "cs_win", (uvaddr_t)getulong(args.cs_win), 64);
	if (getulong(args.cs_dos) != 0)
		ma = mount_argsu(ma, "cs_dos", (uvaddr_t)getulong(args.cs_dos), 64);
	if (getulong(args.cs_local) != 0)
		ma = mount_argsu(ma, "cs_local", (uvaddr_t)getulong(args.cs_local), 64);
	return kernel_mount(ma, flags);
}

static int msdosfs_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	struct fat_mount *pmp = VFSTOMSDOSFS(mp);
	// Vnodes still in use stop an ordinary unmount here, before anything of the mount has been
	// touched. With MF_FORCE they are closed.
	int error = vflush(mp, 0, (mntflags & MF_FORCE) ? FORCECLOSE : 0, td);
	if (error != 0)
		return error;
	msdosfs_iconv_close(pmp);
	int cleanerr = 0;
	if (!(pmp->pm_flags & FATMNT_RONLY)) {
		(void)g_vfs_flush(pmp->pm_bo, MNT_WAIT);
		// The clean mark follows the flush of data and tables; the other way round, a crash in
		// between would leave a volume marked clean with writes missing. The flush after it
		// carries the mark itself. If marking fails, an ordinary unmount stops, while a forced one
		// finishes and returns the error at the end.
		cleanerr = markvoldirty(pmp, 0);
		if (cleanerr != 0 && !(mntflags & MF_FORCE))
			return cleanerr;
	}
	(void)g_vfs_flush(pmp->pm_bo, MNT_WAIT);
	int g = giant_drop();
	g_topology_lock();
	g_vfs_close(pmp->pm_cp, td);
	g_topology_unlock();
	giant_pickup(g);
	vrele(pmp->pm_devvp);
	free(pmp->pm_inusemap, M_MSDOSFSFAT);
	free(pmp, M_MSDOSFSMNT);
	mp->mnt_data = nullptr;
	MNT_ILOCK(mp);
	mp->mnt_flag &= ~MF_LOCAL;
	MNT_IUNLOCK(mp);
	return cleanerr;
}

int msdosfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *)
{
	(void)flags;
	struct fat_node *ndep;
	// The root has no directory entry of its own, so it is asked for by a made-up place: cluster 0
	// with FAT_ROOT_OFFSET. Callers get it locked and referenced and drop it with vput.
	int error = deget(VFSTOMSDOSFS(mp), 0, FAT_ROOT_OFFSET, &ndep);
	if (error != 0)
		return error;
	*vpp = DETOV(ndep);
	return 0;
}

static int msdosfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *)
{
	struct fat_mount *pmp = VFSTOMSDOSFS(mp);
	sbp->f_version = STATFS_VERSION;
	sbp->f_bsize = pmp->pm_bpcluster;
	sbp->f_iosize = pmp->pm_bpcluster;
	// Counts cluster numbers from 0 to pm_maxcluster, so the two reserved numbers are included.
	// f_files is 0 on FAT32, whose root has no fixed number of entries. The name limit of 12 is
	// eight characters, a dot and three more.
	sbp->f_blocks = (uint64_t)pmp->pm_maxcluster + 1;
	sbp->f_bfree = pmp->pm_freeclustercount;
	sbp->f_bavail = pmp->pm_freeclustercount;
	sbp->f_files = pmp->pm_RootDirEnts;
	sbp->f_ffree = 0;
	sbp->f_namemax = (pmp->pm_flags & FATMNT_LONGNAME) ? WIN_MAXLEN : 12;
	return 0;
}

// Called with the vnode interlock held, which keeps the tested fields steady. Pending time stamps
// or attribute changes always qualify; dirty buffers alone do not during a lazy sync.
static bool msdosfs_sync_wanted(struct vnode *vp, int waitfor)
{
	if ((vp->v_iflag & VI_DOOMED) || vp->v_type == VNON || vp->v_data == nullptr)
		return false;
	const fat_node *dep = VTODE(vp);
	return (dep->de_flag & (FATN_ACCESS | FATN_CREATE | FATN_UPDATE | FATN_MODIFIED)) != 0 ||
	    (waitfor != MNT_LAZY && vp->v_bufobj.bo_dirty.bv_cnt > 0);
}

static int msdosfs_sync(struct mount *mp, int waitfor, struct thread *td)
{
	struct fat_mount *pmp = VFSTOMSDOSFS(mp);
	if (pmp->pm_fmod != 0 && (pmp->pm_flags & FATMNT_RONLY))
		panic("msdosfs_sync: rofs mod");
	if (waitfor == MNT_SUSPEND)
		waitfor = MNT_WAIT;
	int allerror = 0;
	struct vnode *mvp;
	MNT_ILOCK(mp);
	for (struct vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		VI_LOCK(vp);
		if (!msdosfs_sync_wanted(vp, waitfor)) {
			VI_UNLOCK(vp);
			continue;
		}
		MNT_IUNLOCK(mp);
		// The mount lock is let go before the vnode is locked and taken again before the walk
		// moves on. LK_INTERLOCK hands the interlock over to vget. A vnode that is busy is passed
		// over without an error because of LK_NOWAIT.
		if (vget(vp, (int)(LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK), td) == 0) {
			int error = VOP_FSYNC(vp, waitfor, td);
			if (error != 0)
				allerror = error;
			vput(vp);
		}
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	// The device comes after the vnodes: file data and directory entries live in its buffers, and
	// the VOP_FSYNC calls above may just have dirtied more of them. A failure does not end the
	// sync; the last error seen is returned.
	if (waitfor != MNT_LAZY) {
		struct vnode *devvp = pmp->pm_devvp;
		vn_lock(devvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		int error = VOP_FSYNC(devvp, waitfor, td);
		VOP_UNLOCK(devvp, 0, td);
		if (error != 0)
			allerror = error;
	}
	return allerror;
}

// A handle names a directory entry's place.
struct defid {
	uint16_t defid_len;
	uint16_t defid_pad;
	// Cluster and offset are the pair deget finds a node by. msdosfs_vptofh copies them from the
	// node and msdosfs_fhtovp passes them straight back.
	uint32_t defid_dirclust;
	uint32_t defid_dirofs;
};
static_assert(sizeof(defid) == 12, "file handle layout");

static int msdosfs_fhtovp(struct mount *mp, void *fhp, struct vnode **vpp)
{
	struct fat_mount *pmp = VFSTOMSDOSFS(mp);
	defid fid;
	memcpy(&fid, fhp, sizeof(fid));
	struct fat_node *dep;
	int error = deget(pmp, fid.defid_dirclust, fid.defid_dirofs, &dep);
	if (error != 0) {
		*vpp = nullptr;
		return error;
	}
	*vpp = DETOV(dep);
	vnode_create_vobject_off(*vpp, (int64_t)dep->de_FileSize, curthread);
	return 0;
}

static int msdosfs_vptofh(struct vnode *vp, void *fhp)
{
	struct fat_node *dep = VTODE(vp);
	defid fid = {};
	fid.defid_len = sizeof(fid);
	fid.defid_dirclust = dep->de_dirclust;
	fid.defid_dirofs = dep->de_diroffset;
	memcpy(fhp, &fid, sizeof(fid));
	return 0;
}

static struct vfsops msdosfs_vfsops = {
	msdosfs_mount, msdosfs_cmount, msdosfs_unmount, msdosfs_root, nullptr, msdosfs_statfs, msdosfs_sync, nullptr,
	msdosfs_fhtovp, nullptr, msdosfs_vptofh, nullptr, nullptr, nullptr, nullptr,
};

static struct vfsconf msdosfs_vfsconf = {VFS_VERSION, "msdosfs", &msdosfs_vfsops, -1, 0, 0, nullptr, {}};
static moduledata_t msdosfs_mod = {"msdosfs", vfs_modevent, &msdosfs_vfsconf};
DECLARE_MODULE(msdosfs, msdosfs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);
