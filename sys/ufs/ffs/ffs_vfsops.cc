// UFS1/UFS2 mounts: finding and checking the superblock, the root, vnodes
// of inodes, statistics. Mounts are read-only for now.
#include "geom/geom.h"
#include "geom/geom_vfs.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"

MALLOC_DEFINE(M_UFSMNT, "UFS mount", "UFS mount structure");
MALLOC_DEFINE(M_FFSNODE, "FFS node", "FFS vnode private part");

static const char *ffs_opts[] = {"acls", "async", "atime", "clusterr", "clusterw", "exec", "export", "force", "from",
	"multilabel", "snapshot", "suid", "suiddir", "symfollow", "sync", "update", "union", nullptr};

static bool is_pow2(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }
static int ilog2(int64_t v)
{
	int n = 0;
	while (v > 1) {
		v >>= 1;
		n++;
	}
	return n;
}

// A disk image is outside input: every field the mount, the mapping and the
// inode code compute with is checked here, once, before any is used.
int ffs_sbcheck(const superblock *fs, int64_t mediasize, const char **why)
{
#define SBFAIL(msg)          \
	do {                 \
		*why = msg;  \
		return EINVAL; \
	} while (0)
	bool ufs2 = fs->fs_magic_number == UFS2_MAGIC;
	if (fs->fs_magic_number != UFS1_MAGIC && !ufs2)
		SBFAIL("magic");
	int64_t bsize = fs->fs_blocksize, fsize = fs->fs_fragsize, fpb = fs->fs_fragsperblock;
	if (!is_pow2(bsize) || bsize < 4096 || bsize > MAXBSIZE)
		SBFAIL("block size");
	if (!is_pow2(fsize) || fsize < 512 || fsize > bsize)
		SBFAIL("fragment size");
	if ((fpb != 1 && fpb != 2 && fpb != 4 && fpb != 8) || fsize * fpb != bsize)
		SBFAIL("fragments per block");
	if (fs->fs_block_shift != ilog2(bsize) || fs->fs_frag_shift != ilog2(fsize) || fs->fs_fpb_shift != ilog2(fpb) ||
	    fs->fs_db_shift != ilog2(fsize / 512))
		SBFAIL("shifts");
	if (fs->fs_block_mask != (int32_t)~(bsize - 1) || fs->fs_frag_mask != (int32_t)~(fsize - 1))
		SBFAIL("masks");
	if (fs->fs_sb_size < SBLOCK_MINSIZE || fs->fs_sb_size > MAXBSIZE || fs->fs_sb_size % 512 != 0)
		SBFAIL("superblock size");
	int dsize = ufs2 ? (int)sizeof(dinode_v2) : (int)sizeof(dinode_v1);
	int psize = ufs2 ? 8 : 4;
	if (fs->fs_ptrs_per_block != bsize / psize)
		SBFAIL("pointers per block");
	if (fs->fs_inodes_per_block != bsize / dsize)
		SBFAIL("inodes per block");
	if (fs->fs_ngroups < 1 || fs->fs_inodes_per_group < fs->fs_inodes_per_block ||
	    fs->fs_inodes_per_group % fs->fs_inodes_per_block != 0)
		SBFAIL("inodes per group");
	if ((int64_t)fs->fs_ngroups * fs->fs_inodes_per_group > (int64_t)0xffffffff)
		SBFAIL("inode count");
	if (fs->fs_frags_per_group < fpb || fs->fs_frags_per_group % fpb != 0)
		SBFAIL("fragments per group");
	if (fs->fs_total_frags <= 0 || fs->fs_total_frags > mediasize / fsize || fs->fs_data_frags < 0 ||
	    fs->fs_data_frags > fs->fs_total_frags)
		SBFAIL("size");
	if ((int64_t)fs->fs_ngroups > fs->fs_total_frags / fs->fs_frags_per_group + 1)
		SBFAIL("group count");
	int64_t ifrags = (int64_t)fs->fs_inodes_per_group / fs->fs_inodes_per_block * fpb;
	const int32_t offs[] = {fs->fs_sbcopy_off, fs->fs_cghdr_off, fs->fs_inoblk_off, fs->fs_datablk_off};
	for (int32_t off : offs)
		if (off < 0 || off >= fs->fs_frags_per_group)
			SBFAIL("group offsets");
	if (fs->fs_inoblk_off % fpb != 0 || fs->fs_inoblk_off + ifrags > fs->fs_frags_per_group)
		SBFAIL("inode blocks");
	if (!ufs2 && (fs->fs_v1_stagger < 0 || fs->fs_v1_stagger > fs->fs_frags_per_group))
		SBFAIL("stagger");
	// Every group's inode blocks lie on the disk.
	if (group_inode_frag(fs, fs->fs_ngroups - 1) + ifrags > fs->fs_total_frags ||
	    group_start(fs, fs->fs_ngroups - 1) < 0)
		SBFAIL("last group");
	if (fs->fs_qblock_mask != bsize - 1 || fs->fs_qfrag_mask != fsize - 1)
		SBFAIL("64-bit masks");
	if (fs->fs_short_symlink_max > UFS_NDADDR * psize + UFS_NIADDR * psize)
		SBFAIL("short symlink length");
	if (fs->fs_cg_size <= 0 || fs->fs_cg_size > bsize)
		SBFAIL("group header size");
#undef SBFAIL
	return 0;
}

// The UFS1 compatibility steps on the private copy.
static void ffs_oldfscompat_read(superblock *fs, struct ufsmount *ump, int64_t sblockloc)
{
	if ((fs->fs_v1_flags & FS_V1_FLAGS_UPDATED) == 0) {
		fs->fs_state_flags = (uint8_t)fs->fs_v1_flags;
		fs->fs_v1_flags |= FS_V1_FLAGS_UPDATED;
		fs->fs_sblockloc = sblockloc;
	}
	if (fs->fs_magic_number == UFS1_MAGIC) {
		if (fs->fs_max_bsize != fs->fs_blocksize) {
			fs->fs_max_bsize = fs->fs_blocksize;
			fs->fs_write_time = fs->fs_v1_time;
			fs->fs_total_frags = fs->fs_v1_size;
			fs->fs_data_frags = fs->fs_v1_dsize;
			fs->fs_summary_frag = fs->fs_v1_summary_frag;
			for (int i = 0; i < 4; i++)
				fs->fs_totals[i] = fs->fs_v1_totals[i];
		}
		if (fs->fs_v1_inode_format < 2) {
			fs->fs_max_filesize = 549755813888ull;
			fs->fs_qblock_mask = ~(int64_t)fs->fs_block_mask;
			fs->fs_qfrag_mask = ~(int64_t)fs->fs_frag_mask;
		}
		ump->savedmaxfilesize = (int64_t)fs->fs_max_filesize;
		uint64_t cap = (uint64_t)(uint32_t)fs->fs_blocksize * (1ull << 30) - 1;
		if (fs->fs_max_filesize > cap)
			fs->fs_max_filesize = cap;
	}
	if (fs->fs_avg_filesize == 0)
		fs->fs_avg_filesize = 16384;
	if (fs->fs_avg_files_per_dir == 0)
		fs->fs_avg_files_per_dir = 64;
}

// Reads the superblock at the probed places; EINVAL when none is accepted.
static int ffs_findsb(struct vnode *devvp, struct buf **bpp, int64_t *where)
{
	for (int i = 0; sblock_try[i] != -1; i++) {
		struct buf *bp;
		int error = bread(devvp, sblock_try[i] / 512, SBLOCKSIZE, nullptr, &bp);
		if (error != 0) {
			brelse(bp);
			return error;
		}
		const superblock *fs = (const superblock *)bp->b_data;
		bool magic = fs->fs_magic_number == UFS1_MAGIC ||
		    (fs->fs_magic_number == UFS2_MAGIC &&
			(fs->fs_sblockloc == sblock_try[i] || (fs->fs_v1_flags & FS_V1_FLAGS_UPDATED) == 0));
		if (magic && fs->fs_blocksize <= MAXBSIZE && fs->fs_blocksize >= SBLOCK_MINSIZE) {
			*bpp = bp;
			*where = sblock_try[i];
			return 0;
		}
		brelse(bp);
	}
	return EINVAL;
}

static int ffs_mountfs(struct vnode *devvp, struct mount *mp, struct thread *td)
{
	struct g_consumer *cp;
	g_topology_lock();
	int error = g_vfs_open(devvp, &cp, "ffs", 0);
	g_topology_unlock();
	VOP_UNLOCK(devvp, 0, td);
	if (error != 0)
		return error;
	struct cdev *dev = devvp->v_rdev;
	struct ufsmount *ump = nullptr;
	struct buf *bp = nullptr;
	superblock *fs = nullptr;
	int64_t mediasize = cp->provider->mediasize;
	int64_t sbloc = 0;
	const char *why = nullptr;
	auto fail = [&](int e) {
		if (bp != nullptr)
			brelse(bp);
		if (ump != nullptr) {
			free(ump->fs, M_UFSMNT);
			free(ump, M_UFSMNT);
		}
		mp->mnt_data = nullptr;
		g_topology_lock();
		g_vfs_close(cp, td);
		g_topology_unlock();
		return e;
	};
	if (dev == nullptr) {
		return fail(ENXIO);
	}
	if (dev->si_iosize_max != 0)
		mp->mnt_iosize_max = (int32_t)dev->si_iosize_max;
	if (mp->mnt_iosize_max <= 0 || mp->mnt_iosize_max > 131072)
		mp->mnt_iosize_max = 131072;
	if ((error = ffs_findsb(devvp, &bp, &sbloc)) != 0) {
		bp = nullptr;
		return fail(error);
	}
	fs = (superblock *)bp->b_data;
	if (fs->fs_sb_size < SBLOCK_MINSIZE || fs->fs_sb_size > SBLOCKSIZE) {
		printf("%s: bad superblock: superblock size\n", devtoname(dev));
		return fail(EINVAL);
	}
	ump = (struct ufsmount *)malloc(sizeof(*ump), M_UFSMNT, M_WAITOK | M_ZERO);
	ump->fs = (superblock *)malloc((size_t)fs->fs_sb_size, M_UFSMNT, M_WAITOK);
	bcopy(bp->b_data, ump->fs, (size_t)fs->fs_sb_size);
	brelse(bp);
	bp = nullptr;
	fs = ump->fs;
	fs->fs_dirty = 0;
	fs->fs_state_flags &= ~(FSF_UNCLEAN | FSF_INDEXDIRS);
	ffs_oldfscompat_read(fs, ump, sbloc);
	if ((error = ffs_sbcheck(fs, mediasize, &why)) != 0) {
		printf("%s: bad superblock: %s\n", devtoname(dev), why);
		return fail(error);
	}
	if (fs->fs_clean_flag == 0) {
		fs->fs_state_flags |= FSF_UNCLEAN;
		printf("WARNING: %s was not properly dismounted\n", fs->fs_last_mount);
	}
	if (fs->fs_pending_blocks != 0 || fs->fs_pending_inodes != 0) {
		printf("%s: mount pending error: blocks %jd files %d\n", fs->fs_last_mount, (intmax_t)fs->fs_pending_blocks,
		    fs->fs_pending_inodes);
		fs->fs_pending_blocks = 0;
		fs->fs_pending_inodes = 0;
	}
	fs->fs_readonly = 1;
	ump->fstype = fs->fs_magic_number == UFS1_MAGIC ? 1 : 2;
	ump->mountp = mp;
	ump->dev = dev;
	ump->consumer = cp;
	ump->dev_bufobj = &devvp->v_bufobj;
	ump->devvp = devvp;
	ump->nindir = (u_int)fs->fs_ptrs_per_block;
	ump->bptrtodb = (u_int)fs->fs_db_shift;
	ump->seqinc = (u_int)fs->fs_fragsperblock;
	ump->mediasize = mediasize;
	ump->total_inodes = (int64_t)fs->fs_ngroups * fs->fs_inodes_per_group;
	mtx_init(&ump->ufs_lock, "FFS", "FFS Lock", MTX_DEF);
	mp->mnt_data = ump;
	struct fsid32 id = {};
	id.val[0] = fs->fs_fsid[0];
	id.val[1] = fs->fs_fsid[1];
	struct mount *other = id.val[0] != 0 && id.val[1] != 0 ? vfs_getvfs(&id) : nullptr;
	if (id.val[0] != 0 && id.val[1] != 0 && other == nullptr)
		mp->mnt_stat.f_fsid = id;
	else
		vfs_getnewfsid(mp);
	mp->mnt_maxsymlinklen = fs->fs_short_symlink_max;
	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_LOCAL;
	if (fs->fs_state_flags & FSF_MULTILABEL)
		mp->mnt_flag |= MF_MULTILABEL;
	mp->mnt_kern_flag |= MKF_MPSAFE;
	MNT_IUNLOCK(mp);
	if (fs->fs_state_flags & FSF_ACLS)
		printf("WARNING: %s: ACLs flag on fs but no ACLs support\n", fs->fs_last_mount);
	bzero(fs->fs_last_mount, sizeof(fs->fs_last_mount));
	strlcpy(fs->fs_last_mount, mp->mnt_stat.f_mntonname, sizeof(fs->fs_last_mount));
	mp->mnt_stat.f_iosize = (uint64_t)fs->fs_blocksize;
	return 0;
}

static int ffs_unmount(struct mount *mp, int mntflags, struct thread *td);
static int ufs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);

static int ffs_mount(struct mount *mp, struct thread *td)
{
	if (vfs_filteropt(mp->mnt_optnew, ffs_opts) != 0)
		return EINVAL;
	if (mp->mnt_flag & MF_UPDATE)
		return (mp->mnt_flag & MF_RDONLY) ? 0 : EROFS;
	// Writing comes later: a read-write request is refused, and the caller
	// tries again read-only.
	if ((mp->mnt_flag & MF_RDONLY) == 0)
		return EROFS;
	int error;
	char *from = vfs_getopts(mp->mnt_optnew, "from", &error);
	if (from == nullptr)
		return error;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, UIO_SYSSPACE, from, td);
	if ((error = namei(&nd)) != 0)
		return error;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *devvp = nd.ni_vp;
	if (!vn_isdisk(devvp, &error)) {
		vput(devvp);
		return error;
	}
	if (suser(td) != 0 && (error = VOP_ACCESS(devvp, VREAD, td->td_ucred, td)) != 0) {
		vput(devvp);
		return error;
	}
	if ((error = ffs_mountfs(devvp, mp, td)) != 0) {
		vrele(devvp);
		return error;
	}
	// The mount code takes the root for granted once the mount succeeded:
	// a damaged root inode fails the mount here.
	struct vnode *rvp;
	if ((error = ufs_root(mp, (int)LK_EXCLUSIVE, &rvp, td)) != 0) {
		ffs_unmount(mp, MF_FORCE, td);
		return error;
	}
	vput(rvp);
	vfs_mountedfrom(mp, from);
	return 0;
}

static int ffs_cmount(struct mount_arg_list *, void *, int, struct thread *) { return EOPNOTSUPP; }

static int ffs_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	int error = vflush(mp, 0, (mntflags & MF_FORCE) ? FORCECLOSE : 0, td);
	if (error != 0)
		return error;
	g_topology_lock();
	g_vfs_close(ump->consumer, td);
	g_topology_unlock();
	vrele(ump->devvp);
	mtx_destroy(&ump->ufs_lock);
	free(ump->fs, M_UFSMNT);
	free(ump, M_UFSMNT);
	mp->mnt_data = nullptr;
	MNT_ILOCK(mp);
	mp->mnt_flag &= ~MF_LOCAL;
	MNT_IUNLOCK(mp);
	return 0;
}

static int ufs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td)
{
	struct vnode *vp;
	int error = ffs_vgetf(mp, UFS_ROOTINO, flags, &vp, td);
	if (error != 0)
		return error;
	if (vp->v_type != VDIR) {
		vput(vp);
		return EIO;
	}
	vp->v_vflag |= VV_ROOT;
	*vpp = vp;
	return 0;
}

static int ffs_statfs(struct mount *mp, struct statfs *sbp, struct thread *)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	superblock *fs = ump->fs;
	sbp->f_version = STATFS_VERSION;
	sbp->f_bsize = (uint64_t)fs->fs_fragsize;
	sbp->f_iosize = (uint64_t)fs->fs_blocksize;
	sbp->f_blocks = (uint64_t)fs->fs_data_frags;
	mtx_lock(&ump->ufs_lock);
	int64_t pending = fs->fs_pending_blocks >> fs->fs_db_shift;
	int64_t freefrags = fs->fs_totals[FS_TOTAL_NBFREE] * fs->fs_fragsperblock + fs->fs_totals[FS_TOTAL_NFFREE] + pending;
	sbp->f_bfree = (uint64_t)freefrags;
	sbp->f_bavail = (fs->fs_totals[FS_TOTAL_NBFREE] << fs->fs_fpb_shift) + fs->fs_totals[FS_TOTAL_NFFREE] + pending -
	    fs->fs_data_frags * fs->fs_reserve_pct / 100;
	sbp->f_files = (uint64_t)((int64_t)fs->fs_ngroups * fs->fs_inodes_per_group - 2);
	sbp->f_ffree = fs->fs_totals[FS_TOTAL_NIFREE] + fs->fs_pending_inodes;
	mtx_unlock(&ump->ufs_lock);
	sbp->f_namemax = UFS_MAXNAMLEN;
	return 0;
}

static int ffs_vget(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp)
{
	return ffs_vgetf(mp, ino, flags, vpp, curthread);
}

static enum vtype ufs_vtype(uint16_t mode)
{
	switch (mode & UFS_IFMT) {
	case 0x1000: return VFIFO;
	case 0x2000: return VCHR;
	case 0x4000: return VDIR;
	case 0x6000: return VBLK;
	case 0x8000: return VREG;
	case 0xa000: return VLNK;
	case 0xc000: return VSOCK;
	default: return VBAD;
	}
}

// A vnode found in the hash whose inode was refused when it was read stays
// refused.
static int ffs_vget_bad(struct vnode **vpp, int error)
{
	if (error == 0 && *vpp != nullptr && (*vpp)->v_type == VBAD) {
		vput(*vpp);
		*vpp = nullptr;
		return EIO;
	}
	return error;
}

// The vnode of inode ino, read from its inode block the first time.
int ffs_vgetf(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp, struct thread *td)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	superblock *fs = ump->fs;
	*vpp = nullptr;
	if (ino < UFS_ROOTINO || (int64_t)ino >= ump->total_inodes)
		return EIO;
	int error = vfs_hash_get(mp, ino, flags, td, vpp, nullptr, nullptr);
	if (error != 0 || *vpp != nullptr)
		return ffs_vget_bad(vpp, error);
	size_t dsize = ump->fstype == 1 ? sizeof(dinode_v1) : sizeof(dinode_v2);
	struct inode *ip = (struct inode *)malloc(sizeof(*ip) + dsize, M_FFSNODE, M_WAITOK | M_ZERO);
	struct vnode *vp;
	if ((error = getnewvnode("ufs", mp, &ffs_vnodeops, &vp)) != 0) {
		free(ip, M_FFSNODE);
		return error;
	}
	ip->vnode = vp;
	ip->ufsmount = ump;
	ip->fs = fs;
	ip->number = ino;
	ip->dinode.any = ip + 1;
	vp->v_data = ip;
	struct vnode *nvp;
	error = vfs_hash_insert(vp, ino, flags, td, &nvp, nullptr, nullptr);
	if (error != 0 || nvp != nullptr) {
		*vpp = nvp;
		return ffs_vget_bad(vpp, error);
	}
	struct buf *bp;
	error = bread(ump->devvp, frag_to_sector(fs, ino_to_frag(fs, ino)), fs->fs_blocksize, nullptr, &bp);
	if (error != 0) {
		brelse(bp);
		vput(vp);
		return error;
	}
	bcopy(bp->b_data + ino_in_block(fs, ino) * dsize, ip->dinode.any, dsize);
	brelse(bp);
	if (ump->fstype == 1) {
		struct dinode_v1 *d = ip->dinode.v1;
		ip->mode = d->dino_mode;
		ip->nlink = d->dino_nlink;
		ip->size = d->dino_size;
		ip->file_flags = d->dino_flags;
		ip->gen = d->dino_gen;
		ip->uid = fs->fs_v1_inode_format < 2 ? d->dino_v1_uid16 : d->dino_uid;
		ip->gid = fs->fs_v1_inode_format < 2 ? d->dino_v1_gid16 : d->dino_gid;
	} else {
		struct dinode_v2 *d = ip->dinode.v2;
		ip->mode = d->dino_mode;
		ip->nlink = d->dino_nlink;
		ip->size = d->dino_size;
		ip->file_flags = d->dino_flags;
		ip->gen = d->dino_gen;
		ip->uid = d->dino_uid;
		ip->gid = d->dino_gid;
	}
	ip->effnlink = ip->nlink;
	vp->v_type = ufs_vtype(ip->mode);
	// An inode that is not a file, or says it is larger than the file system
	// allows, is not handed out.
	if (vp->v_type == VBAD || ip->nlink <= 0 || ip->size > fs->fs_max_filesize ||
	    (vp->v_type == VDIR && ip->size % DIRBLKSIZ != 0)) {
		printf("%s: bad inode %u\n", fs->fs_last_mount, ino);
		vp->v_type = VBAD;
		vput(vp);
		return EIO;
	}
	if (ino == UFS_ROOTINO)
		vp->v_vflag |= VV_ROOT;
	*vpp = vp;
	return 0;
}

static struct vfsops ufs_vfsops = {
	ffs_mount, ffs_cmount, ffs_unmount, ufs_root, nullptr, ffs_statfs, nullptr, ffs_vget, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

static struct vfsconf ufs_vfsconf = {VFS_VERSION, "ufs", &ufs_vfsops, -1, 0, 0, nullptr, {}};
static moduledata_t ufs_mod = {"ufs", vfs_modevent, &ufs_vfsconf};
DECLARE_MODULE(ufs, ufs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);
