/*
 * Holds the in-memory state of a mounted FAT volume and the small conversions that the rest of the
 * driver builds on. A fat_mount carries the geometry, and the inline helpers use it to turn byte
 * offsets into clusters and clusters into device blocks. A fat_node stands for one file or
 * directory, points back to its mount, and is identified by the place of its directory entry, from
 * which de_key makes a single number. VFSTOMSDOSFS, VTODE and DETOV move between these records and
 * the kernel's mounts and vnodes.
 */
#ifndef _FS_MSDOSFS_FAT_H_
#define _FS_MSDOSFS_FAT_H_
// The FAT file system: on-disk layouts (little-endian, read and written
// byte by byte), the per-mount record, the per-file node, and the routines
// the layers share.
#include "sys/types.h"

// Named here only through pointers, so declarations are enough until the two headers at the end.
struct buf;
struct componentname;
struct g_consumer;
struct lockf;
struct mount;
struct thread;
struct ucred;
struct vnode;
struct bufobj;
struct cdev;

#include "fs/msdosfs/fat_disk.h"
#include "sys/kiconv.h"

inline constexpr uint32_t FATMNT_SHORTNAME = 0x1;
inline constexpr uint32_t FATMNT_LONGNAME = 0x2;
inline constexpr uint32_t FATMNT_NOWIN95 = 0x4;
inline constexpr uint32_t FATMNT_KICONV = 0x10;
inline constexpr uint32_t FATMNT_LARGEFS = 0x10000000;
inline constexpr uint32_t FATMNT_FATMIRROR = 0x20000000;
inline constexpr uint32_t FATMNT_WAITONFAT = 0x40000000;
// Uses the top bit, so the flag word has to stay unsigned 32-bit.
inline constexpr uint32_t FATMNT_RONLY = 0x80000000;

struct fat_mount {
	struct mount *pm_mountp;
	struct g_consumer *pm_cp;
	struct bufobj *pm_bo;
	uint32_t pm_uid, pm_gid;
	uint16_t pm_mask, pm_dirmask;
	struct vnode *pm_devvp;
	uint16_t pm_BytesPerSec;
	uint16_t pm_ResSectors;
	uint8_t pm_FATs;
	uint16_t pm_RootDirEnts;
	uint16_t pm_Sectors;
	uint8_t pm_Media;
	uint16_t pm_SecPerTrack;
	uint16_t pm_Heads;
	uint32_t pm_HiddenSects;
	uint32_t pm_HugeSectors;     // total, in blocks after the mount's conversion
	uint32_t pm_BlkPerSec;
	uint32_t pm_FATsecs;         // FAT size in blocks
	uint32_t pm_fatblk;
	uint32_t pm_rootdirblk;      // FAT12/16: first block; FAT32: root cluster
	uint32_t pm_rootdirsize;     // blocks
	uint32_t pm_firstcluster;    // block of cluster 2
	uint32_t pm_maxcluster;
	uint32_t pm_freeclustercount;
	// Must be the base-2 logarithm of pm_bpcluster: de_cluster and de_clcount shift by it where
	// they mean a division. With 4096-byte clusters it is 12.
	uint32_t pm_cnshift;
	uint32_t pm_crbomask;
	uint32_t pm_bnshift;
	uint32_t pm_bpcluster;
	int pm_fmod;
	uint32_t pm_fatblocksize;
	uint32_t pm_fatblocksec;
	uint32_t pm_fatsize;
	// Masks a cluster number to the width of the volume's FAT entries, and is also what FAT12,
	// FAT16 and FAT32 test to tell the type. It must be set before any of them is used.
	uint32_t pm_fatmask;
	uint32_t pm_fsinfo;
	uint32_t pm_nxtfree;
	uint32_t pm_fatmult, pm_fatdiv;
	uint32_t pm_curfat;
	uint32_t *pm_inusemap;
	uint32_t pm_flags;
	void *pm_w2u, *pm_u2w, *pm_d2u, *pm_u2d;
	uint32_t pm_SecPerClust;     // blocks per cluster
	uint32_t pm_fsinfosize;
};

// Only declared here because struct mount is still incomplete; the body follows sys/mount.h at the
// end.
static inline struct fat_mount *VFSTOMSDOSFS(struct mount *mp);
static inline bool FAT12(const fat_mount *pmp) { return pmp->pm_fatmask == FAT12_MASK; }
static inline bool FAT16(const fat_mount *pmp) { return pmp->pm_fatmask == FAT16_MASK; }
static inline bool FAT32(const fat_mount *pmp) { return pmp->pm_fatmask == FAT32_MASK; }
// Data clusters are numbered from CLUST_FIRST, which is 2. With pm_firstcluster 600 and 8 blocks
// per cluster, cluster 5 starts at 600 + 3 * 8 = 624. A smaller cn, such as the 0 of a FAT12/16
// root, would wrap the unsigned subtraction.
static inline uint32_t cntobn(const fat_mount *pmp, uint32_t cn)
{
	return pmp->pm_firstcluster + (cn - CLUST_FIRST) * pmp->pm_SecPerClust;
}
// Rounds down to the file-relative cluster holding the byte: with 4096-byte clusters, offset 10000
// lies in cluster 2. Finding the cluster on the volume still takes a walk of the chain.
static inline uint32_t de_cluster(const fat_mount *pmp, uint64_t off) { return (uint32_t)(off >> pmp->pm_cnshift); }
// Rounds up to the number of clusters needed: with 4096-byte clusters, 0 bytes take 0, 4096 take 1
// and 10000 take 3. The sum is made in 64 bits, so a size close to 4 GiB does not wrap.
static inline uint32_t de_clcount(const fat_mount *pmp, uint64_t size)
{
	return (uint32_t)((size + pmp->pm_bpcluster - 1) >> pmp->pm_cnshift);
}
// Fills the bits above the entry width with ones, so one 32-bit pattern serves all three types:
// with a 16-bit mask, 0xfff8 becomes 0xfffffff8.
static inline bool MSDOSFSEOF(const fat_mount *pmp, uint32_t cn)
{
	return ((cn | ~pmp->pm_fatmask) & CLUST_EOFS) == CLUST_EOFS;
}

// fat_node flags.
inline constexpr uint32_t FATN_UPDATE = 0x4;
inline constexpr uint32_t FATN_CREATE = 0x8;
inline constexpr uint32_t FATN_ACCESS = 0x10;
inline constexpr uint32_t FATN_MODIFIED = 0x20;
inline constexpr uint32_t FATN_RENAME = 0x40;

// Remembers where one cluster of a file lies on the volume; FAT chains can only be followed
// forward, so a known pair can save a walk from the start.
struct fatcache {
	uint32_t fc_frcn;    // file-relative cluster; FCE_EMPTY when unused
	uint32_t fc_fsrcn;   // volume cluster
};
// Cannot clash with a real index: file sizes are 32-bit, so even with 512-byte clusters a file has
// at most 8388608 clusters.
inline constexpr uint32_t FCE_EMPTY = 0xffffffff;
// Indexes into de_fc, which has exactly these two slots.
inline constexpr int FC_LASTMAP = 0, FC_LASTFC = 1;

struct fat_node {
	struct vnode *de_vnode;
	uint32_t de_flag;
	struct cdev *de_dev;
	// Cluster and offset of the node's directory entry, the same two values de_key takes. Cluster
	// 0 means the FAT12/16 root directory area.
	uint32_t de_dirclust;
	uint32_t de_diroffset;
	uint32_t de_fndoffset;
	int de_fndcnt;
	long de_refcnt;
	struct fat_mount *de_pmp;
	// A FAT short name fills 11 bytes, 8 for the name and 3 for the extension, padded with blanks
	// and without a dot.
	uint8_t de_Name[12];
	uint8_t de_Attributes;
	uint8_t de_LowerCase;
	// FAT times advance in steps of two seconds; this byte adds hundredths of a second, for the
	// creation time only. Last access has a date but no time.
	uint8_t de_CHun;
	uint16_t de_CTime;
	uint16_t de_CDate;
	uint16_t de_ADate;
	uint16_t de_MTime;
	uint16_t de_MDate;
	// Zero for the FAT12/16 root, and also for an empty file, which owns no cluster.
	uint32_t de_StartCluster;
	uint32_t de_FileSize;
	struct fatcache de_fc[2];
	uint64_t de_modrev;
	struct lockf *de_lockf;
	uint64_t de_inode;
};

// Completed at the end, once struct vnode is known.
static inline struct fat_node *VTODE(struct vnode *vp);
// The FAT12/16 root's entries lie before cluster 2 and may outnumber two
// clusters' worth: their keys get a range of their own.
inline constexpr uint64_t DE_ROOTKEY = 1ull << 48;
// With 4096-byte clusters, offset 64 in cluster 3 gives 3 * 4096 + 64 = 12352. Root offset 12352
// would give the same number without DE_ROOTKEY. The ranges stay apart because 28-bit cluster
// numbers times 64 KiB remain below 2^44. Keys are unique only while diroffset stays inside its
// cluster.
static inline uint64_t de_key(const fat_mount *pmp, uint32_t dirclust, uint32_t diroffset)
{
	if (dirclust == 0)
		return DE_ROOTKEY + diroffset;
	// Widened before the multiplication, since the product passes 32 bits on volumes over 4 GiB.
	return (uint64_t)pmp->pm_bpcluster * dirclust + diroffset;
}
// The attribute test is needed because an empty regular file has start cluster 0 as well. A FAT32
// root has a real cluster and does not match.
static inline bool de_isroot_fat1216(const fat_node *dep)
{
	return dep->de_StartCluster == 0 && (dep->de_Attributes & ATTR_DIRECTORY);
}

// The long-name assembly area of one directory scan.
struct mbnambuf {
	char nb_buf[256];
	size_t nb_len;
	// Long names are stored in 13-character pieces, last piece first, so each piece's id is needed
	// to put it in its place.
	int nb_last_id;
};

// Directory records of readdir: the system's own layout (sys/dirent.h).
struct dirent;

// Name and time conversion.
void unix2dostime(const struct timespec *tsp, uint16_t *ddp, uint16_t *dtp, uint8_t *dhp);
void dos2unixtime(uint16_t dd, uint16_t dt, uint8_t dh, struct timespec *tsp);
int dos2unixfn(uint8_t dn[11], uint8_t *un, int lower, struct fat_mount *pmp);
int unix2dosfn(const uint8_t *un, uint8_t dn[12], size_t unlen, u_int gen, struct fat_mount *pmp);
// The sum is taken over the 11-byte short name and kept in each long-name slot, tying the slots to
// their short entry; slots with a different sum belong to another name.
uint8_t winChksum(const uint8_t *name);
size_t winLenFixup(const uint8_t *un, size_t unlen);
// A slot holds 13 characters, so a 30-character name takes three.
int winSlotCnt(const uint8_t *un, size_t unlen, struct fat_mount *pmp);
int unix2winfn(const uint8_t *un, size_t unlen, struct fat_lfn_entry *wep, int cnt, int chksum, struct fat_mount *pmp);
int win2unixfn(struct mbnambuf *nbp, struct fat_lfn_entry *wep, int chksum, struct fat_mount *pmp);
int winChkName(struct mbnambuf *nbp, const uint8_t *un, size_t unlen, int chksum, struct fat_mount *pmp);
void mbnambuf_init(struct mbnambuf *nbp);
int mbnambuf_write(struct mbnambuf *nbp, const char *name, int id);
char *mbnambuf_flush(struct mbnambuf *nbp, struct dirent *dp);

// The character-set conversion service a module may install (the
// msdosfs_iconv module; sys/kiconv.h holds the table's slots).
using fat_iconv_ops = kiconv_ops;
extern fat_iconv_ops *msdosfs_iconv;
// Closes a mount's four conversion handles and clears them.
void msdosfs_iconv_close(struct fat_mount *pmp);

// Chains and nodes.
void fatblock(struct fat_mount *pmp, uint32_t ofs, uint32_t *bnp, uint32_t *sizep, uint32_t *bop);
int fatentry(int function, struct fat_mount *pmp, uint32_t cn, uint32_t *oldcontents, uint32_t newcontents);
int pcbmap(struct fat_node *dep, uint32_t findcn, int64_t *bnp, uint32_t *cnp, int *sp);
int clusteralloc(struct fat_mount *pmp, uint32_t start, uint32_t count, uint32_t fillwith, uint32_t *retcluster,
    uint32_t *got);
int clusterfree(struct fat_mount *pmp, uint32_t cluster, uint32_t *oldcnp);
int freeclusterchain(struct fat_mount *pmp, uint32_t cluster);
int fillinusemap(struct fat_mount *pmp);
int extendfile(struct fat_node *dep, uint32_t count, struct buf **bpp, uint32_t *ncp, int flags);
int markvoldirty(struct fat_mount *pmp, int dirty);
void fc_purge(struct fat_node *dep, u_int frcn);
int deget(struct fat_mount *pmp, uint32_t dirclust, uint32_t diroffset, struct fat_node **depp);
int deupdat(struct fat_node *dep, int waitfor);
int detrunc(struct fat_node *dep, uint32_t length, int flags, struct ucred *cred, struct thread *td);
int deextend(struct fat_node *dep, uint32_t length, struct ucred *cred);
void reinsert(struct fat_node *dep);
void msdosfs_times(struct fat_node *dep);
int msdosfs_inactive(void *v);
int msdosfs_reclaim(void *v);

// Directories.
int msdosfs_lookup(void *v);
int createde(struct fat_node *dep, struct fat_node *ddep, struct fat_node **depp, struct componentname *cnp);
int removede(struct fat_node *pdep, struct fat_node *dep);
int readep(struct fat_mount *pmp, uint32_t dirclust, uint32_t diroffset, struct buf **bpp, struct fat_dirent **epp);
int readde(struct fat_node *dep, struct buf **bpp, struct fat_dirent **epp);
int uniqdosname(struct fat_node *dep, struct componentname *cnp, uint8_t *cp);
int dosdirempty(struct fat_node *dep);
int doscheckpath(struct fat_node *source, struct fat_node *target);
int findwin95(struct fat_node *dep);
int msdosfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);

extern struct vop_vector msdosfs_vnodeops;

#include "sys/mount.h"
#include "sys/vnode.h"
// A bare cast of the mount's private pointer: right only for a FAT mount whose mnt_data has been
// set. VTODE has the same condition for v_data.
static inline struct fat_mount *VFSTOMSDOSFS(struct mount *mp) { return (struct fat_mount *)mp->mnt_data; }
static inline struct fat_node *VTODE(struct vnode *vp) { return (struct fat_node *)vp->v_data; }
static inline struct vnode *DETOV(struct fat_node *dep) { return dep->de_vnode; }

// Reading a slot's fields.
static inline uint32_t fat_dirent_cluster(const fat_mount *pmp, const fat_dirent *ep)
{
	uint32_t cn = getushort(ep->start_cluster);
	// Only FAT32 keeps the upper half of the cluster number in the entry; on FAT12/16 those bytes
	// are not part of it and must be ignored. High 0x0001 and low 0x0005 give cluster 0x10005. The
	// half is widened before the shift so that its top bit cannot overflow an int.
	if (FAT32(pmp))
		cn |= (uint32_t)getushort(ep->high_cluster) << 16;
	return cn;
}

#endif
