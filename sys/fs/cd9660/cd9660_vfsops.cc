// The "cd9660" file-system type: the volume-descriptor search, Rock Ridge
// and Joliet detection, mount and unmount, the root, statistics, nodes by
// number and file handles.
#include "fs/cd9660/iso.h"
#include "sys/kiconv.h"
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
#include "vm/vnode_pager.h"

// Mounts a disc by scanning its volume descriptors, choosing one format and root record, and
// keeping the result in an iso_mnt that later calls reach through the mount. Nodes come from one
// place, cd9660_vget_internal, whether asked for by root, by number, by file handle or by a
// directory lookup; a hash keyed by number keeps one node for each file. The mount owns the device
// reference, the open consumer and the conversion handles, and each node holds a further device
// reference. Unmounting therefore flushes the nodes before it gives up what the mount owns.
MALLOC_DEFINE(M_ISOFSMNT, "ISOFS mount", "ISOFS mount structure");
MALLOC_DEFINE(M_ISOFSNODE, "ISOFS node", "ISOFS vnode private part");

static int cd9660_unmount(struct mount *mp, int mntflags, struct thread *td);
static int cd9660_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);

// A record that lies whole in the `room` bytes in front of it, its name
// included.
static bool iso_rec_fits(const iso_directory_record *ep, int room)
{
	// The fixed part must lie in the buffer before length and name_len may be read.
	if (room < ISO_DIRREC_MIN)
		return false;
	int reclen = isonum_711(ep->length);
	return reclen >= ISO_DIRREC_MIN && reclen <= room && ISO_DIRREC_MIN + isonum_711(ep->name_len) <= reclen;
}

// The conversion handles a mount opened.
static void iso_close_conv(struct iso_mnt *imp)
{
	if (cd9660_iconv == nullptr)
		return;
	// Either handle may be null: a mount without conversion has none, and one that failed between
	// the two opens has only im_d2l.
	if (imp->im_d2l != nullptr)
		cd9660_iconv->close(imp->im_d2l);
	if (imp->im_l2d != nullptr)
		cd9660_iconv->close(imp->im_l2d);
	imp->im_d2l = imp->im_l2d = nullptr;
}

static void brelse_age(struct buf *bp)
{
	if (bp == nullptr)
		return;
	bp->b_flags |= B_AGE;
	brelse(bp);
}

// Opens the device, reads the descriptors and fills in the iso_mnt. devvp comes in locked and is
// unlocked on success and failure alike, which is why the caller drops it with vrele and not vput.
// On success the caller's reference passes to the mount; on failure it stays with the caller, and
// the rest is undone here.
static int iso_mountfs(struct vnode *devvp, struct mount *mp, struct thread *td, const char *fspec)
{
	struct cdev *dev = devvp->v_rdev;
	struct g_consumer *cp;
	g_topology_lock();
	int error = g_vfs_open(devvp, &cp, "cd9660", 0);
	g_topology_unlock();
	VOP_UNLOCK(devvp, 0, td);
	if (error != 0)
		return error;
	if (dev != nullptr && dev->si_iosize_max != 0)
		mp->mnt_iosize_max = (int32_t)dev->si_iosize_max;
	if (mp->mnt_iosize_max <= 0 || mp->mnt_iosize_max > 131072)
		mp->mnt_iosize_max = 131072;

	struct buf *bp = nullptr, *pribp = nullptr, *supbp = nullptr;
	struct iso_mnt *isomp = nullptr;
	// Works on the variables as they stand at the call, so each buffer pointer must be either null
	// or held, and is set to null after a release or a hand-over. isomp is null until the
	// descriptors are accepted. The buffers go back before the device is closed.
	auto fail = [&](int e) {
		brelse_age(bp);
		brelse_age(pribp);
		brelse_age(supbp);
		g_topology_lock();
		g_vfs_close(cp, td);
		g_topology_unlock();
		if (isomp != nullptr) {
			iso_close_conv(isomp);
			free(isomp, M_ISOFSMNT);
		}
		mp->mnt_data = nullptr;
		return e;
	};

	uint32_t flags = 0;
	vfs_flagopt(mp->mnt_optnew, "norrip", &flags, ISOMNT_NORRIP);
	vfs_flagopt(mp->mnt_optnew, "gens", &flags, ISOMNT_GENS);
	vfs_flagopt(mp->mnt_optnew, "extatt", &flags, ISOMNT_EXTATT);
	vfs_flagopt(mp->mnt_optnew, "nojoliet", &flags, ISOMNT_NOJOLIET);
	vfs_flagopt(mp->mnt_optnew, "kiconv", &flags, ISOMNT_KICONV);
	vfs_flagopt(mp->mnt_optnew, "uid", &flags, ISOMNT_UID);
	vfs_flagopt(mp->mnt_optnew, "gid", &flags, ISOMNT_GID);
	bool brokenjoliet = vfs_flagopt(mp->mnt_optnew, "brokenjoliet", nullptr, 0) != 0;
	int ssector = 0;
	if (vfs_getopt(mp->mnt_optnew, "ssector", nullptr, nullptr) == 0 &&
	    (vfs_scanopt(mp->mnt_optnew, "ssector", "%d", &ssector) != 1 || ssector < 0))
		return fail(EINVAL);
	uint32_t uid = 0, gid = 0;
	if ((flags & ISOMNT_UID) && vfs_scanopt(mp->mnt_optnew, "uid", "%u", &uid) != 1)
		return fail(EINVAL);
	if ((flags & ISOMNT_GID) && vfs_scanopt(mp->mnt_optnew, "gid", "%u", &gid) != 1)
		return fail(EINVAL);

	// The volume descriptors.
	bool high_sierra = false;
	int joliet_level = 0;
	const iso_volume_descriptor *pri = nullptr, *sup = nullptr;
	const iso_sierra_descriptor *pri_sierra = nullptr;
	for (int64_t blk = ISO_VD_FIRST + (int64_t)ssector; blk < ISO_VD_END + (int64_t)ssector; blk++) {
		// bread counts in 512-byte blocks, so with 2048-byte sectors sector 16 is block 64.
		if ((error = bread(devvp, blk * (ISO_SECTOR / 512), ISO_SECTOR, nullptr, &bp)) != 0)
			return fail(error);
		const iso_volume_descriptor *vdp = (const iso_volume_descriptor *)bp->b_data;
		const iso_sierra_descriptor *hsp = (const iso_sierra_descriptor *)bp->b_data;
		// The two formats keep their identifier at different places, so both layouts are laid over
		// the same buffer and the identifier decides which one is read.
		if (memcmp(vdp->id, "CD001", 5) != 0) {
			if (memcmp(hsp->id, "CDROM", 5) != 0)
				return fail(EINVAL);
			high_sierra = true;
		}
		uint8_t type = high_sierra ? hsp->type[0] : vdp->type[0];
		if (type == ISO_VD_END_TYPE) {
			brelse_age(bp);
			bp = nullptr;
			break;
		}
		// The first descriptor of each kind is kept. Setting bp to null hands its buffer over, so
		// the release at the end of the loop does not free the data that pri or sup points into.
		if (type == ISO_VD_PRIMARY && pribp == nullptr) {
			pribp = bp;
			bp = nullptr;
			pri = vdp;
			pri_sierra = hsp;
		} else if (type == ISO_VD_SUPPLEMENTARY && supbp == nullptr) {
			supbp = bp;
			bp = nullptr;
			sup = vdp;
			if (!(flags & ISOMNT_NOJOLIET)) {
				if (memcmp(sup->escape, "%/@", 3) == 0)
					joliet_level = 1;
				else if (memcmp(sup->escape, "%/C", 3) == 0)
					joliet_level = 2;
				else if (memcmp(sup->escape, "%/E", 3) == 0)
					joliet_level = 3;
				// Bit 0 says that the escape sequences are not registered ones; such a volume
				// counts as Joliet only with "brokenjoliet".
				if ((sup->flags[0] & 1) && !brokenjoliet)
					joliet_level = 0;
			}
		}
		brelse_age(bp);
		bp = nullptr;
	}
	if (pri == nullptr)
		return fail(EINVAL);
	int bsize = isonum_723(high_sierra ? pri_sierra->logical_block_size : pri->logical_block_size);
	// Blocks larger than a buffer can hold are refused with the others.
	if (bsize < 512 || bsize > MAXBSIZE || (bsize & (bsize - 1)) != 0)
		return fail(EINVAL);
	const uint8_t *rootp = high_sierra ? pri_sierra->root_directory_record : pri->root_directory_record;

	isomp = (struct iso_mnt *)malloc(sizeof(*isomp), M_ISOFSMNT, M_WAITOK | M_ZERO);
	isomp->im_cp = cp;
	isomp->im_bo = &devvp->v_bufobj;
	isomp->logical_block_size = bsize;
	isomp->volume_space_size =
	    (int64_t)isonum_733(high_sierra ? pri_sierra->volume_space_size : pri->volume_space_size) + ssector;
	memcpy(isomp->root, rootp, ISO_ROOTREC_SIZE);
	// rp points into the copy in isomp, not into the descriptor's buffer, which is released below.
	// After the Joliet root is copied over it, rp reads the new root.
	const iso_directory_record *rp = (const iso_directory_record *)isomp->root;
	isomp->root_extent = isonum_733(rp->extent);
	isomp->root_size = isonum_733(rp->size);
	// Offsets are split by mask and shift, which needs the power of two checked above: 2048 gives
	// mask 0x7ff and shift 11.
	isomp->im_bmask = bsize - 1;
	isomp->im_bshift = __builtin_ctz((unsigned)bsize);
	brelse_age(pribp);
	pribp = nullptr;
	pri = nullptr;
	pri_sierra = nullptr;
	mp->mnt_data = isomp;
	mp->mnt_stat.f_fsid.val[0] = (int32_t)(dev != nullptr ? dev2udev(dev) : 0);
	mp->mnt_stat.f_fsid.val[1] = mp->mnt_vfc->vfc_typenum;
	mp->mnt_maxsymlinklen = 0;
	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_LOCAL;
	MNT_IUNLOCK(mp);
	isomp->im_mountp = mp;
	isomp->im_dev = dev;
	isomp->im_devvp = devvp;
	isomp->im_flags = flags;
	isomp->im_uid = uid;
	isomp->im_gid = gid;

	// Rock Ridge: the SP and ER entries of the root's "." record.
	if (!(isomp->im_flags & ISOMNT_NORRIP)) {
		int64_t rblk = (int64_t)isomp->root_extent + isonum_711(rp->ext_attr_length);
		if ((error = bread(devvp, iso_devblk(isomp, rblk), bsize, nullptr, &bp)) != 0)
			return fail(error);
		const iso_directory_record *dot = (const iso_directory_record *)bp->b_data;
		// The record is measured first because cd9660_rrip_offset reads as far as its length byte
		// says. bp goes along so that a continuation area in this same block is read from it.
		int skip = iso_rec_fits(dot, bsize) ? cd9660_rrip_offset(dot, isomp, bp) : -1;
		if (skip < 0)
			isomp->im_flags |= ISOMNT_NORRIP;
		else {
			// With both bits clear the switch below picks ISOFMT_ROCKRIDGE, so "gens" has no
			// effect on such a volume.
			isomp->im_flags &= ~ISOMNT_GENS;
			isomp->rr_skip = skip;
		}
		brelse_age(bp);
		bp = nullptr;
	}
	// Without the conversion module "kiconv" leaves both handles empty. A
	// set it does not know fails the mount: its names would all be "?".
	isomp->im_d2l = nullptr;
	isomp->im_l2d = nullptr;
	if ((isomp->im_flags & ISOMNT_KICONV) && cd9660_iconv != nullptr) {
		const char *cs_local = vfs_getopts(mp->mnt_optnew, "cs_local", &error);
		if (cs_local == nullptr)
			return fail(error);
		const char *cs_disk = vfs_getopts(mp->mnt_optnew, "cs_disk", &error);
		if (cs_disk == nullptr)
			return fail(error);
		// im_d2l turns disc names into local ones and im_l2d the reverse. If the second open
		// fails, fail closes the first.
		if ((error = cd9660_iconv->open(cs_local, cs_disk, &isomp->im_d2l)) != 0 ||
		    (error = cd9660_iconv->open(cs_disk, cs_local, &isomp->im_l2d)) != 0)
			return fail(error);
	}

	if (high_sierra) {
		isomp->iso_ftype = ISOFMT_HIGHSIERRA;
		if (bootverbose)
			printf("cd9660: High Sierra Format\n");
	} else
		switch (isomp->im_flags & (ISOMNT_NORRIP | ISOMNT_GENS)) {
		case 0:
			isomp->iso_ftype = ISOFMT_ROCKRIDGE;
			if (bootverbose)
				printf("cd9660: RockRidge Extension\n");
			break;
		case ISOMNT_NORRIP | ISOMNT_GENS: isomp->iso_ftype = ISOFMT_9660; break;
		default: isomp->iso_ftype = ISOFMT_DEFAULT; break;
		}
	// A High Sierra volume has no supplementary descriptors of its own.
	if (isomp->iso_ftype != ISOFMT_ROCKRIDGE && !high_sierra && sup != nullptr && joliet_level > 0) {
		if (bootverbose)
			printf("cd9660: Joliet Extension (Level %d)\n", joliet_level);
		// Joliet names live in a directory tree of their own, so the root's extent and size must
		// change together with the record. Rock Ridge, when found, wins over Joliet.
		memcpy(isomp->root, sup->root_directory_record, ISO_ROOTREC_SIZE);
		isomp->root_extent = isonum_733(rp->extent);
		isomp->root_size = isonum_733(rp->size);
		isomp->joliet_level = joliet_level;
	}
	brelse_age(supbp);
	supbp = nullptr;
	sup = nullptr;
	vfs_mountedfrom(mp, fspec);
	return 0;
}

static int cd9660_mount(struct mount *mp, struct thread *td)
{
	if (!(mp->mnt_flag & MF_RDONLY))
		return EROFS;
	int error;
	char *fspec = vfs_getopts(mp->mnt_optnew, "from", &error);
	if (fspec == nullptr)
		return error;
	// An update with export flags changes the exports only and returns before the device is looked
	// up.
	if (mp->mnt_flag & MF_UPDATE) {
		struct export_args ex;
		if (vfs_copyopt(mp->mnt_optnew, "export", &ex, (int)sizeof(ex)) == 0 && ex.ex_flags != 0)
			return vfs_export(mp, &ex);
	}
	struct vnode *devvp;
	if ((error = vfs_mount_devvp(fspec, VREAD, td, &devvp)) != 0)
		return error;
	// An update must name the device already mounted. The reference just taken is dropped in both
	// cases, as the mount has its own.
	if (mp->mnt_flag & MF_UPDATE) {
		struct iso_mnt *imp = VFSTOISOFS(mp);
		if (devvp != imp->im_devvp) {
			vput(devvp);
			return EINVAL;
		}
		vput(devvp);
		vfs_mountedfrom(mp, fspec);
		return 0;
	}
	if ((error = iso_mountfs(devvp, mp, td, fspec)) != 0) {
		vrele(devvp);
		return error;
	}
	// The mount code takes the root for granted once the mount succeeded:
	// a root the volume cannot give fails the mount here.
	struct vnode *rvp;
	if ((error = cd9660_root(mp, (int)LK_EXCLUSIVE, &rvp, td)) != 0) {
		// This also drops the device reference, which passed to the mount when iso_mountfs
		// succeeded, so no vrele follows.
		cd9660_unmount(mp, MF_FORCE, td);
		return error;
	}
	vput(rvp);
	return 0;
}

// The old mount entry: an iso_args record from user space becomes options.
static int cd9660_cmount(struct mount_arg_list *ma, void *data, int flags, struct thread *)
{
	struct iso_args args;
	int error = copyin((uvaddr_t)(uintptr_t)data, &args, sizeof(args));
	if (error != 0)
		return kernel_mount(mount_arg_error(ma, error), flags);
	ma = mount_argsu(ma, "from", args.fspec, MAXPATHLEN);
	ma = mount_arg(ma, "export", &args.export_info, (int)sizeof(args.export_info));
	ma = mount_argsu(ma, "cs_disk", args.cs_disk, 64);
	ma = mount_argsu(ma, "cs_local", args.cs_local, 64);
	ma = mount_argf(ma, "ssector", "%u", (unsigned)args.ssector);
	// mount_argb leaves off the leading "no" when its flag is true. For options whose own name
	// starts with "no" the test is therefore negated: ISOMNT_NORRIP set gives false and so
	// "norrip".
	ma = mount_argb(ma, !(args.flags & ISOMNT_NORRIP), "norrip");
	ma = mount_argb(ma, args.flags & ISOMNT_GENS, "nogens");
	ma = mount_argb(ma, args.flags & ISOMNT_EXTATT, "noextatt");
	ma = mount_argb(ma, !(args.flags & ISOMNT_NOJOLIET), "nojoliet");
	ma = mount_argb(ma, args.flags & ISOMNT_BROKENJOLIET, "nobrokenjoliet");
	ma = mount_argb(ma, args.flags & ISOMNT_KICONV, "nokiconv");
	if (args.flags & ISOMNT_UID)
		ma = mount_argf(ma, "uid", "%u", args.uid);
	if (args.flags & ISOMNT_GID)
		ma = mount_argf(ma, "gid", "%u", args.gid);
	return kernel_mount(ma, flags);
}

static int cd9660_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	// Flushing comes first because the nodes point to isomp. If it fails on files in use, nothing
	// has been taken down yet and the mount stays usable.
	int error = vflush(mp, 0, (mntflags & MF_FORCE) ? FORCECLOSE : 0, td);
	if (error != 0)
		return error;
	struct iso_mnt *isomp = VFSTOISOFS(mp);
	iso_close_conv(isomp);
	g_topology_lock();
	g_vfs_close(isomp->im_cp, td);
	g_topology_unlock();
	vrele(isomp->im_devvp);
	free(isomp, M_ISOFSMNT);
	mp->mnt_data = nullptr;
	MNT_ILOCK(mp);
	mp->mnt_flag &= ~MF_LOCAL;
	MNT_IUNLOCK(mp);
	return 0;
}

static int cd9660_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *)
{
	struct iso_mnt *imp = VFSTOISOFS(mp);
	// The descriptor's copy holds 34 bytes whatever its length byte says.
	uint8_t rec[256] = {};
	memcpy(rec, imp->root, ISO_ROOTREC_SIZE);
	if (rec[0] > ISO_ROOTREC_SIZE)
		rec[0] = ISO_ROOTREC_SIZE;
	const iso_directory_record *dp = (const iso_directory_record *)rec;
	cd9660_ino_t ino = isodirino(dp, imp);
	// The descriptor's 34 bytes have no room for Rock Ridge entries. On such a volume the root is
	// passed as relocated, so its node is built from the "." record on disc.
	return cd9660_vget_internal(mp, ino, flags, vpp, imp->iso_ftype == ISOFMT_ROCKRIDGE, dp);
}

static int cd9660_statfs(struct mount *mp, struct statfs *sbp, struct thread *)
{
	struct iso_mnt *imp = VFSTOISOFS(mp);
	sbp->f_version = STATFS_VERSION;
	sbp->f_bsize = (uint64_t)imp->logical_block_size;
	sbp->f_iosize = (uint64_t)imp->logical_block_size;
	sbp->f_blocks = (uint64_t)imp->volume_space_size;
	sbp->f_bfree = 0;
	sbp->f_bavail = 0;
	sbp->f_files = 0;
	sbp->f_ffree = 0;
	return 0;
}

// Without a record to pass, the number itself must lead to one; see the null isodir case below.
static int cd9660_vget(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp)
{
	return cd9660_vget_internal(mp, ino, flags, vpp, 0, nullptr);
}

static enum vtype iso_vtype(uint16_t mode)
{
	switch (mode & 0170000) {
	case 0010000: return VFIFO;
	case 0020000: return VCHR;
	case 0040000: return VDIR;
	case 0060000: return VBLK;
	case 0100000: return VREG;
	case 0120000: return VLNK;
	case 0140000: return VSOCK;
	default: return VNON;
	}
}

// The hash takes 32 bits of the number; the whole number tells its nodes apart.
static u_int cd9660_hashkey(cd9660_ino_t ino) { return (u_int)(ino ^ (ino >> 32)); }

// Nonzero means a different node. The whole number is compared because 0x801 and 0x100000800 both
// hash to 0x801.
static int cd9660_vhashcmp(struct vnode *vp, void *arg)
{
	return VTOI_ISO(vp)->i_number != *(const cd9660_ino_t *)arg;
}

// Gives the node for ino, from the hash if it is there. Otherwise it is built from a directory
// record: the caller's isodir, the one at the number's byte address when isodir is null, or the
// directory's "." record when relocated is set. The node enters the hash before it is filled in,
// and from then on a failure drops it with vput.
int cd9660_vget_internal(struct mount *mp, cd9660_ino_t ino, int flags, struct vnode **vpp, int relocated,
    const iso_directory_record *isodir)
{
	struct iso_mnt *imp = VFSTOISOFS(mp);
	struct thread *td = curthread;
	int error = vfs_hash_get(mp, cd9660_hashkey(ino), flags, td, vpp, cd9660_vhashcmp, &ino);
	if (error != 0 || *vpp != nullptr)
		return error;
	struct iso_node *ip = (struct iso_node *)malloc(sizeof(*ip), M_ISOFSNODE, M_WAITOK | M_ZERO);
	struct vnode *vp;
	if ((error = getnewvnode("isofs", mp, &cd9660_vnodeops, &vp)) != 0) {
		// No vnode owns ip yet, so it is freed by hand; once v_data points to it, it goes with the
		// vnode.
		free(ip, M_ISOFSNODE);
		*vpp = nullptr;
		return error;
	}
	ip->i_vnode = vp;
	ip->i_number = ino;
	ip->i_mnt = imp;
	vp->v_data = ip;
	// The node's hold on the device, dropped by reclaim whatever happens.
	vref(imp->im_devvp);
	// The allocations may sleep, so another thread can have entered the same number meanwhile;
	// *vpp is then that node, and this one must not be touched again. v_data and i_number are set
	// before this call because cd9660_vhashcmp reads them.
	error = vfs_hash_insert(vp, cd9660_hashkey(ino), flags, td, vpp, cd9660_vhashcmp, &ino);
	if (error != 0 || *vpp != nullptr)
		return error;

	int bsize = imp->logical_block_size;
	struct buf *bp = nullptr;
	auto fail = [&](int e) {
		if (bp != nullptr)
			brelse(bp);
		vput(vp);
		*vpp = nullptr;
		return e;
	};
	// With 2048-byte blocks, number 43108 is block 21, offset 100. A directory's number leads to
	// the start of its block, where its "." record lies. The number may come from an old file
	// handle, so block, offset and record are checked in turn before use.
	if (isodir == nullptr) {
		int64_t lbn = (int64_t)(ino >> imp->im_bshift);
		if (lbn >= imp->volume_space_size) {
			printf("fhtovp: lbn exceed volume space %d\n", (int)lbn);
			return fail(ESTALE);
		}
		int off = (int)(ino & (cd9660_ino_t)imp->im_bmask);
		if (off + ISO_DIRREC_MIN > bsize) {
			printf("fhtovp: crosses block boundary %d\n", off + ISO_DIRREC_MIN);
			return fail(ESTALE);
		}
		if ((error = bread(imp->im_devvp, iso_devblk(imp, lbn), bsize, nullptr, &bp)) != 0) {
			printf("fhtovp: bread error %d\n", error);
			return fail(error);
		}
		isodir = (const iso_directory_record *)(bp->b_data + off);
		if (!iso_rec_fits(isodir, bsize - off)) {
			printf("fhtovp: directory crosses block boundary %d[off=%d/len=%d]\n", off + isonum_711(isodir->length),
			    off, isonum_711(isodir->length));
			return fail(ESTALE);
		}
	}
	if (relocated) {
		// A relocated directory is described by its own "." entry.
		if (bp != nullptr) {
			brelse(bp);
			bp = nullptr;
		}
		int64_t lbn = (int64_t)(ino >> imp->im_bshift);
		if (lbn >= imp->volume_space_size)
			return fail(ESTALE);
		if ((error = bread(imp->im_devvp, iso_devblk(imp, lbn), bsize, nullptr, &bp)) != 0)
			return fail(error);
		isodir = (const iso_directory_record *)bp->b_data;
		if (!iso_rec_fits(isodir, bsize))
			return fail(ESTALE);
	}
	// The node is built from a copy: what it reads next (an extended
	// attribute record, a continuation area) may lie in the very block.
	uint8_t rec[256];
	// The length is one byte, so at most 255 bytes go into rec.
	memcpy(rec, isodir, (size_t)isonum_711(isodir->length) > ISO_DIRREC_MIN ? (size_t)isonum_711(isodir->length)
										 : (size_t)ISO_ROOTREC_SIZE);
	isodir = (const iso_directory_record *)rec;
	if (bp != nullptr) {
		brelse(bp);
		bp = nullptr;
	}
	ip->iso_extent = isonum_733(isodir->extent);
	ip->i_size = isonum_733(isodir->size);
	ip->iso_start = isonum_711(isodir->ext_attr_length) + ip->iso_extent;
	switch (imp->iso_ftype) {
	default: {
		struct buf *bp2 = nullptr;
		int ext = isonum_711(isodir->ext_attr_length);
		// The extended attribute record lies in the blocks just before iso_start, hence the
		// negative offset: one block of 2048 bytes gives -2048. If it cannot be read, bp2 is null
		// and the plain defaults apply.
		if ((imp->im_flags & ISOMNT_EXTATT) && ext != 0 &&
		    cd9660_blkatoff(vp, -((int64_t)ext << imp->im_bshift), nullptr, &bp2) != 0)
			bp2 = nullptr;
		cd9660_defattr(isodir, ip, bp2, imp->iso_ftype);
		cd9660_deftstamp(isodir, ip, bp2, imp->iso_ftype);
		if (bp2 != nullptr)
			brelse(bp2);
		break;
	}
	case ISOFMT_ROCKRIDGE: cd9660_rrip_analyze(isodir, ip, imp); break;
	}
	if (bp != nullptr) {
		brelse(bp);
		bp = nullptr;
	}
	// Comes after the attributes are read, so that the mount's owner and group replace those on
	// the disc.
	if (imp->im_flags & ISOMNT_UID)
		ip->iso_uid = imp->im_uid;
	if (imp->im_flags & ISOMNT_GID)
		ip->iso_gid = imp->im_gid;
	vp->v_type = iso_vtype(ip->iso_mode);
	if (vp->v_type == VFIFO)
		vp->v_op = &cd9660_fifoops;
	if (ip->iso_extent == imp->root_extent)
		vp->v_vflag |= VV_ROOT;
	*vpp = vp;
	return 0;
}

static int cd9660_fhtovp(struct mount *mp, void *fhp, struct vnode **vpp)
{
	struct ifid ifh;
	memcpy(&ifh, fhp, sizeof(ifh));
	struct vnode *nvp;
	int error = cd9660_vget_internal(mp, ifid_number(&ifh), (int)LK_EXCLUSIVE, &nvp, 0, nullptr);
	if (error != 0) {
		*vpp = nullptr;
		return error;
	}
	struct iso_node *ip = VTOI_ISO(nvp);
	if (ip->iso_mode == 0) {
		vput(nvp);
		*vpp = nullptr;
		return ESTALE;
	}
	*vpp = nvp;
	vnode_create_vobject(nvp, ip->i_size, curthread);
	return 0;
}

static int cd9660_vptofh(struct vnode *vp, void *fhp)
{
	struct iso_node *ip = VTOI_ISO(vp);
	struct ifid ifh = {};
	ifh.ifid_len = sizeof(ifh);
	// The number is split into 32 low and 16 high bits: 0x123456789 is stored as 0x23456789 and 1.
	// cd9660_fhtovp gets it back through ifid_number.
	ifh.ifid_ino = (uint32_t)ip->i_number;
	ifh.ifid_pad = (uint16_t)(ip->i_number >> 32);
	ifh.ifid_start = ip->iso_start;
	memcpy(fhp, &ifh, sizeof(ifh));
	return 0;
}

static struct vfsops cd9660_vfsops = {
	cd9660_mount, cd9660_cmount, cd9660_unmount, cd9660_root, nullptr, cd9660_statfs, nullptr, cd9660_vget,
	cd9660_fhtovp, nullptr, cd9660_vptofh, nullptr, nullptr, nullptr, nullptr,
};

static struct vfsconf cd9660_vfsconf = {VFS_VERSION, "cd9660", &cd9660_vfsops, -1, 0, TF_READONLY, nullptr, {}};
// vfs_modevent takes cd9660_vfsconf as its argument, and registers the type at load and removes it
// at unload.
static moduledata_t cd9660_mod = {"cd9660", vfs_modevent, &cd9660_vfsconf};
// After the others: their type numbers stay as they were.
DECLARE_MODULE(cd9660, cd9660_mod, SI_SUB_VFS, SI_ORDER_ANY);
