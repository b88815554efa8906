// FAT vnode operations: file data a cluster at a time, directory listings
// with long names put back together, the name-space changes, and what FAT
// can store of the attributes.
//
// File data lives in buffers of the device at each cluster's first block,
// as directories do: one size per place, so the two never overlap.
#include "fs/msdosfs/fat.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/ioflag.h"
#include "sys/libkern.h"
#include "sys/lockf.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"

// Implements the vnode operations by mapping file offsets to clusters with pcbmap and moving data
// through buffers of the device vnode, not of the file. Reads and user-space writes go through a
// cluster-sized copy, so that no buffer is held while user memory is touched. The calls that
// change names rely on an earlier lookup having left the entry's slot in the directory's
// de_fndoffset and de_fndcnt, and pass the entry to createde and removede. Changed times and
// attributes gather as bits in de_flag until msdosfs_times and deupdat deal with them. The table
// at the end connects the functions to the VFS.
MALLOC_DEFINE(M_MSDOSFSBOUNCE, "msdosfs bounce", "MSDOSFS cluster copies");

static bool de_rdonly(const fat_node *dep) { return (dep->de_pmp->pm_flags & FATMNT_RONLY) != 0; }


static int msdosfs_read(void *v)
{
	struct vop_read_args *ap = (struct vop_read_args *)v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	struct fat_node *dep = VTODE(vp);
	struct fat_mount *pmp = dep->de_pmp;
	if (uio->uio_offset < 0)
		return EINVAL;
	// No FAT file reaches 4 GiB, so a read from there on is at end of file and returns nothing
	// rather than an error. The test also lets the offset be narrowed to 32 bits below.
	if ((uint64_t)uio->uio_offset >= 0x100000000ull || uio->uio_resid == 0)
		return 0;
	bool isadir = (dep->de_Attributes & ATTR_DIRECTORY) != 0;
	int32_t orig = uio->uio_resid;
	int error = 0;
	char *tmp = (char *)malloc(pmp->pm_bpcluster, M_MSDOSFSBOUNCE, M_WAITOK);
	while (uio->uio_resid > 0 && (uint64_t)uio->uio_offset < dep->de_FileSize) {
		uint32_t lbn = de_cluster(pmp, (uint64_t)uio->uio_offset);
		uint32_t on = (uint32_t)uio->uio_offset & pmp->pm_crbomask;
		// Each round moves the smallest of what is left in the cluster, in the request and in the
		// file. With 4096-byte clusters, a 9000-byte file and a read of 10000 at offset 5000, the
		// first round takes 3192 bytes from byte 904 of cluster 1 and the second 808 bytes from
		// cluster 2.
		int64_t n = pmp->pm_bpcluster - on;
		if (n > uio->uio_resid)
			n = uio->uio_resid;
		int64_t diff = (int64_t)dep->de_FileSize - uio->uio_offset;
		if (n > diff)
			n = diff;
		int64_t bn;
		int blsize;
		if ((error = pcbmap(dep, lbn, &bn, nullptr, &blsize)) != 0) {
			// Past the chain: a directory read beyond it is refused, a file
			// whose chain ends before its size is damaged.
			if (error == E2BIG)
				error = isadir ? EINVAL : EIO;
			break;
		}
		struct buf *bp;
		// Read in order: the next cluster comes along.
		int64_t rabn;
		int rasize = (int)pmp->pm_bpcluster;
		// Read-ahead needs a sequential reader, a next cluster that begins before the end of the
		// file, and a mapping for it. If that mapping fails, the read falls back to a plain bread,
		// and the error shows up when the cluster itself is wanted.
		bool ahead = !isadir && (ap->a_ioflag >> IO_SEQSHIFT) > 1 &&
		    ((uint64_t)lbn + 1) << pmp->pm_cnshift < dep->de_FileSize &&
		    pcbmap(dep, lbn + 1, &rabn, nullptr, nullptr) == 0;
		error = ahead ? breadn(pmp->pm_devvp, bn, blsize, &rabn, &rasize, 1, nullptr, &bp)
			      : bread(pmp->pm_devvp, bn, blsize, nullptr, &bp);
		if (error != 0) {
			brelse(bp);
			break;
		}
		// The buffer can be shorter than a cluster, since pcbmap chose its size; the copy must not
		// run past it.
		if (n > bp->b_bcount - (int64_t)on)
			n = bp->b_bcount - (int64_t)on;
		if (n <= 0) {
			brelse(bp);
			break;
		}
		// The data is copied aside and the buffer released before uiomove. Touching user memory
		// can fault and come back into the file system for the same buffer, which would deadlock
		// if it were still held here.
		bcopy(bp->b_data + on, tmp, (size_t)n);
		brelse(bp);
		if (!isadir)
			vnode_pager_copy_out(vp, uio->uio_offset, tmp, (int)n);
		if ((error = uiomove(tmp, (int)n, uio)) != 0)
			break;
	}
	free(tmp, M_MSDOSFSBOUNCE);
	// A read that failed half way still counts as an access when it moved some bytes. Directories,
	// noatime mounts and read-only mounts are left unmarked.
	if (!isadir && (error == 0 || uio->uio_resid != orig) && (vp->v_mount->mnt_flag & MF_NOATIME) == 0 &&
	    !de_rdonly(dep))
		dep->de_flag |= FATN_ACCESS;
	return error;
}

static int msdosfs_write(void *v)
{
	struct vop_write_args *ap = (struct vop_write_args *)v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	int ioflag = ap->a_ioflag;
	struct fat_node *dep = VTODE(vp);
	struct fat_mount *pmp = dep->de_pmp;
	if (vp->v_type == VDIR)
		return EISDIR;
	if (vp->v_type != VREG)
		panic("msdosfs_write(): bad file type");
	if (ioflag & IO_APPEND)
		uio->uio_offset = dep->de_FileSize;
	if (uio->uio_offset < 0)
		return EFBIG;
	if (uio->uio_resid == 0)
		return 0;
	struct thread *td = uio->uio_td;
	if (td != nullptr && td->td_proc != nullptr) {
		struct proc *p = td->td_proc;
		PROC_LOCK(p);
		// The limit is tested against the end of the whole request, after IO_APPEND has set the
		// offset, so a write that would cross it is refused entirely and not shortened.
		if (uio->uio_offset + uio->uio_resid > lim_cur(p, RLIMIT_FSIZE)) {
			psignal(p, SIGXFSZ);
			PROC_UNLOCK(p);
			return EFBIG;
		}
		PROC_UNLOCK(p);
	}
	// File sizes are 32-bit on FAT: a write may end at 0xffffffff at most.
	if ((uint64_t)uio->uio_offset + (uint64_t)uio->uio_resid > 0xffffffffull)
		return EFBIG;
	int error;
	// A write starting beyond the end first extends the file up to its offset, so the rest of the
	// function sees a file without a gap.
	if ((uint64_t)uio->uio_offset > dep->de_FileSize && (error = deextend(dep, (uint32_t)uio->uio_offset, ap->a_cred)) != 0)
		return error;
	uint32_t osize = dep->de_FileSize;
	int32_t resid = uio->uio_resid;
	int64_t lastcn;
	error = 0;
	if ((uint64_t)uio->uio_offset + (uint64_t)resid > osize) {
		// New clusters are allocated before data is copied. With 4096-byte clusters, a file of
		// 5000 bytes has 2; writing 10000 more ends at 15000, which needs 4, so count is 2.
		// Running out of space is tolerated unless IO_UNIT asks for all or nothing: the loop then
		// writes what fits.
		uint32_t count = de_clcount(pmp, (uint64_t)uio->uio_offset + (uint64_t)resid) - de_clcount(pmp, osize);
		error = extendfile(dep, count, nullptr, nullptr, 0);
		if (error != 0 && (error != ENOSPC || (ioflag & IO_UNIT)))
			goto errexit;
		error = 0;
		// The last cluster the file really has, taken from the node's cluster cache because the
		// allocation may have fallen short. With no cluster at all it is -1, so the first pass of
		// the loop ends with ENOSPC.
		lastcn = dep->de_StartCluster == 0 || dep->de_fc[FC_LASTFC].fc_frcn == FCE_EMPTY
		    ? -1
		    : (int64_t)dep->de_fc[FC_LASTFC].fc_frcn;
	} else
		lastcn = (int64_t)de_clcount(pmp, osize) - 1;
	{
		// The copy is needed for user-space data alone. It is filled before the buffer is
		// obtained, for the same reason as in msdosfs_read; kernel data goes straight into the
		// buffer.
		char *tmp = uio->uio_segflg == UIO_USERSPACE ? (char *)malloc(pmp->pm_bpcluster, M_MSDOSFSBOUNCE, M_WAITOK)
							     : nullptr;
		do {
			uint32_t cn = de_cluster(pmp, (uint64_t)uio->uio_offset);
			if ((int64_t)cn > lastcn) {
				error = ENOSPC;
				break;
			}
			uint32_t croffset = (uint32_t)uio->uio_offset & pmp->pm_crbomask;
			int64_t n = pmp->pm_bpcluster - croffset;
			if (n > uio->uio_resid)
				n = uio->uio_resid;
			// The size grows before the data is in place, and the getblk test below counts on
			// that: a write reaching the new end then satisfies its comparison with de_FileSize.
			if ((uint64_t)uio->uio_offset + (uint64_t)n > dep->de_FileSize) {
				dep->de_FileSize = (uint32_t)(uio->uio_offset + n);
				vnode_pager_setsize(vp, dep->de_FileSize);
			}
			// uio_peek fills the copy without moving uio on. The position advances with uio_skip
			// once the data is in the buffer, so a failure in between does not count these bytes
			// as written.
			if (tmp != nullptr && (error = uio_peek(uio, tmp, n)) != 0)
				break;
			int64_t bn;
			if ((error = pcbmap(dep, cn, &bn, nullptr, nullptr)) != 0) {
				if (error == E2BIG)
					error = EIO;
				break;
			}
			struct buf *bp;
			// The old contents are not read when the write covers the whole cluster, or starts it
			// and reaches the end of the file. The buffer is zeroed first so that the rest of the
			// cluster past the end does not carry stale data to disk.
			if (croffset == 0 && (n == pmp->pm_bpcluster || (uint64_t)uio->uio_offset + (uint64_t)n >= dep->de_FileSize)) {
				bp = getblk(pmp->pm_devvp, bn, (int)pmp->pm_bpcluster, 0, 0, 0);
				bzero(bp->b_data, pmp->pm_bpcluster);
			} else if ((error = bread(pmp->pm_devvp, bn, (int)pmp->pm_bpcluster, nullptr, &bp)) != 0) {
				brelse(bp);
				break;
			}
			// Kept from before the copy, which moves uio_offset on; the pager call needs where the
			// data began.
			int64_t at = uio->uio_offset;
			if (tmp != nullptr) {
				bcopy(tmp, bp->b_data + croffset, (size_t)n);
				uio_skip(uio, n);
			} else if ((error = uiomove(bp->b_data + croffset, (int)n, uio)) != 0) {
				brelse(bp);
				break;
			}
			vnode_pager_copy_in(vp, at, bp->b_data + croffset, (int)n);
			// A synchronous write waits. Otherwise a cluster filled to its end is sent off at
			// once, as a sequential writer is done with it, while a partly filled one is delayed
			// because the next write is likely to add to it.
			if (ioflag & IO_SYNC)
				(void)bwrite(bp);
			else if (n + croffset == pmp->pm_bpcluster)
				bawrite(bp);
			else
				bdwrite(bp);
			dep->de_flag |= FATN_UPDATE;
		} while (error == 0 && uio->uio_resid > 0);
		if (tmp != nullptr)
			free(tmp, M_MSDOSFSBOUNCE);
	}
errexit:
	if (error != 0) {
		// IO_UNIT undoes the write: the file goes back to osize and uio to where it stood. If 6000
		// of 10000 bytes were moved, the offset drops by 6000 and uio_resid is 10000 again.
		// Otherwise the truncation to the current size gives back clusters allocated but not used,
		// and a write that moved some bytes reports success as a short one.
		if (ioflag & IO_UNIT) {
			(void)detrunc(dep, osize, ioflag & IO_SYNC, nullptr, nullptr);
			uio->uio_offset -= resid - uio->uio_resid;
			uio->uio_resid = resid;
		} else {
			(void)detrunc(dep, dep->de_FileSize, ioflag & IO_SYNC, nullptr, nullptr);
			if (uio->uio_resid != resid)
				error = 0;
		}
	} else if (ioflag & IO_SYNC)
		error = deupdat(dep, 1);
	return error;
}

// Meaningful for directories alone: msdosfs_create gives a new, empty file start cluster 0 as
// well. Both callers have made sure of a directory first.
static bool is_fat_root(const fat_node *dep)
{
	const fat_mount *pmp = dep->de_pmp;
	return dep->de_StartCluster == 0 || (FAT32(pmp) && dep->de_StartCluster == pmp->pm_rootdirblk);
}

// A directory's number: its first cluster's place; a file's: its entry's.
static uint32_t dir_fileno(const fat_mount *pmp, uint32_t cn)
{
	// The block of the first cluster times the entries per sector: with 512-byte sectors, a
	// directory starting at block 100 is number 1600. Cluster 0 stands for the root, as it does in
	// a ".." entry; on FAT32 the root's real cluster is put in its place, and on FAT12 and FAT16,
	// where the root has none, the number is 1.
	uint32_t dirsperblk = pmp->pm_BytesPerSec / FAT_DIRENT_SIZE;
	if (cn == 0 && !FAT32(pmp))
		return 1;
	if (FAT32(pmp) && cn == 0)
		cn = pmp->pm_rootdirblk;
	return cntobn(pmp, cn) * dirsperblk;
}

static int msdosfs_readdir(void *v)
{
	struct vop_readdir_args *ap = (struct vop_readdir_args *)v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	struct fat_node *dep = VTODE(vp);
	struct fat_mount *pmp = dep->de_pmp;
	if (vp->v_type != VDIR)
		return ENOTDIR;
	// Offsets are positions of 32-byte entries, so one that is not a multiple of 32 cannot have
	// come from an earlier call.
	if (uio->uio_resid < FAT_DIRENT_SIZE || uio->uio_offset < 0 || (uio->uio_offset & (FAT_DIRENT_SIZE - 1)) != 0)
		return EINVAL;
	if (uio->uio_offset >= 0x100000000ll) {
		if (ap->a_eofflag != nullptr)
			*ap->a_eofflag = 1;
		return 0;
	}
	u_long *cookies = nullptr;
	int ncookies = 0;
	// One cookie per record, the offset to resume after it. The array is sized for 16-byte
	// records, and the loops stop when it is full. cookies moves along while a_cookies keeps the
	// start; the unused part of the count is taken off at the end.
	if (ap->a_ncookies != nullptr) {
		ncookies = uio->uio_resid / 16;
		cookies = (u_long *)malloc(sizeof(u_long) * (size_t)ncookies, M_TEMP, M_WAITOK);
		*ap->a_cookies = cookies;
		*ap->a_ncookies = ncookies;
	}
	int ncookies_left = ncookies;
	// Records gather here and go out once no buffer is held.
	int avail = uio->uio_resid < 65536 ? uio->uio_resid : 65536;
	char *out = (char *)malloc((size_t)avail, M_TEMP, M_WAITOK);
	int used = 0;
	int error = 0;
	uint32_t offset = (uint32_t)uio->uio_offset;
	uint32_t bias = 0;
	struct dirent dirbuf;
	// Appends one record, zeroed up to its padded length so that no old memory reaches the caller.
	// Returns false, with nothing written, when the record does not fit; the caller then has to
	// leave offset where that entry can be read again.
	auto emit = [&](const struct dirent *d) {
		int reclen = GENERIC_DIRSIZ(d->d_namlen);
		if (used + reclen > avail)
			return false;
		bzero(out + used, (size_t)reclen);
		struct dirent *o = (struct dirent *)(out + used);
		o->d_fileno = d->d_fileno;
		o->d_reclen = (uint16_t)reclen;
		o->d_type = d->d_type;
		o->d_namlen = d->d_namlen;
		memcpy(o->d_name, d->d_name, d->d_namlen);
		used += reclen;
		return true;
	};
	if (is_fat_root(dep)) {
		// A FAT root has no "." and ".." on disk, so they are made up here at offsets 0 and 32.
		// Its real entries are moved up by 64 for the caller: offset 64 is byte 0 of the
		// directory. For other directories bias is 0.
		bias = 2 * FAT_DIRENT_SIZE;
		for (uint32_t n = offset / FAT_DIRENT_SIZE; n < 2; n++) {
			bzero(&dirbuf, sizeof(dirbuf));
			dirbuf.d_fileno = dir_fileno(pmp, 0);
			dirbuf.d_type = DT_DIR;
			dirbuf.d_namlen = (uint8_t)(n + 1);
			dirbuf.d_name[0] = dirbuf.d_name[1] = '.';
			if (!emit(&dirbuf))
				goto out;
			offset += FAT_DIRENT_SIZE;
			if (cookies != nullptr) {
				*cookies++ = offset;
				if (--ncookies_left <= 0)
					goto out;
			}
		}
	}
	{
		struct mbnambuf nb;
		mbnambuf_init(&nb);
		// -1 means no long name is being gathered. Since no real checksum equals it, the next
		// entry uses its short name.
		int chksum = -1;
		// Where the next call starts when a record does not fit: after the
		// last one handed out, before the long-name entries of the next.
		uint32_t lastgood = offset;
		while (used < avail) {
			if (offset - bias >= dep->de_FileSize)
				break;
			uint32_t lbn = de_cluster(pmp, offset - bias);
			uint32_t on = (offset - bias) & pmp->pm_crbomask;
			int64_t bn;
			int blsize;
			if ((error = pcbmap(dep, lbn, &bn, nullptr, &blsize)) != 0) {
				if (error == E2BIG)
					error = EIO;
				break;
			}
			struct buf *bp;
			if ((error = bread(pmp->pm_devvp, bn, blsize, nullptr, &bp)) != 0) {
				brelse(bp);
				break;
			}
			uint32_t n = pmp->pm_bpcluster - on;
			if (n > dep->de_FileSize - (offset - bias))
				n = dep->de_FileSize - (offset - bias);
			if ((int64_t)n > bp->b_bcount - (int64_t)on)
				n = bp->b_bcount > (long)on ? (uint32_t)(bp->b_bcount - on) : 0;
			// Whole entries alone are looked at. If none is left, the loop would turn without
			// moving on, so it ends with EIO.
			n &= ~(uint32_t)(FAT_DIRENT_SIZE - 1);
			if (n == 0) {
				brelse(bp);
				error = EIO;
				break;
			}
			bool stop = false;
			for (uint32_t k = 0; k < n && !stop; k += FAT_DIRENT_SIZE) {
				const fat_dirent *dentp = (const fat_dirent *)(bp->b_data + on + k);
				// An entry with this first byte was never used, and nothing follows it. The offset
				// jumps to the end of the directory so that the next call finds nothing more to
				// return.
				if (dentp->name[0] == SLOT_EMPTY) {
					stop = true;
					offset = dep->de_FileSize + bias;
					break;
				}
				// A deleted slot breaks the sequence: long-name pieces gathered so far belong to
				// no entry after it and are dropped. The volume label below is treated alike.
				if (dentp->name[0] == SLOT_DELETED) {
					chksum = -1;
					mbnambuf_init(&nb);
					offset += FAT_DIRENT_SIZE;
					continue;
				}
				if (dentp->attr == ATTR_WIN95) {
					// Long-name entries precede the short entry they describe. win2unixfn adds
					// each piece to nb and returns the checksum the next one must carry. Mounts
					// with short names skip the pieces, leaving chksum at -1.
					if (!(pmp->pm_flags & FATMNT_SHORTNAME))
						chksum = win2unixfn(&nb, (fat_lfn_entry *)const_cast<fat_dirent *>(dentp), chksum, pmp);
					offset += FAT_DIRENT_SIZE;
					continue;
				}
				if (dentp->attr & ATTR_VOLUME) {
					mbnambuf_init(&nb);
					chksum = -1;
					offset += FAT_DIRENT_SIZE;
					continue;
				}
				bzero(&dirbuf, sizeof(dirbuf));
				if (dentp->attr & ATTR_DIRECTORY) {
					uint32_t cn = fat_dirent_cluster(pmp, dentp);
					dirbuf.d_fileno = dir_fileno(pmp, cn);
					dirbuf.d_type = DT_DIR;
				} else {
					dirbuf.d_fileno = offset / FAT_DIRENT_SIZE;
					dirbuf.d_type = DT_REG;
				}
				// The long name is used when its checksum matches the short name beside it. A
				// mismatch means the short entry was changed by something that did not know long
				// names, and the short name is shown instead.
				if (chksum != winChksum(dentp->name) || mbnambuf_flush(&nb, &dirbuf) == nullptr) {
					uint8_t dn[11];
					memcpy(dn, dentp->name, 11);
					// With short names on, both case bits are set whatever the entry says;
					// otherwise the entry's own case byte decides.
					int lc = (pmp->pm_flags & FATMNT_SHORTNAME) ? (LCASE_BASE | LCASE_EXT) : dentp->lcase;
					dirbuf.d_namlen = (uint8_t)dos2unixfn(dn, (uint8_t *)dirbuf.d_name, lc, pmp);
					mbnambuf_init(&nb);
				}
				chksum = -1;
				if (!emit(&dirbuf)) {
					// Back to before the long-name pieces. With pieces at 64, 96 and 128 and the
					// short entry at 160, the next call starts at 64; from 160 it would find the
					// entry without its long name.
					offset = lastgood;
					stop = true;
					break;
				}
				offset += FAT_DIRENT_SIZE;
				lastgood = offset;
				if (cookies != nullptr) {
					*cookies++ = offset;
					if (--ncookies_left <= 0) {
						stop = true;
						break;
					}
				}
			}
			brelse(bp);
			if (stop)
				break;
		}
	}
out:
	if (used > 0) {
		// Done here because the buffers are released by now. uiomove moves uio_offset on by bytes
		// copied, so the line below puts the directory position in its place.
		int e = uiomove(out, used, uio);
		if (error == 0)
			error = e;
	}
	free(out, M_TEMP);
	uio->uio_offset = offset;
	if (ap->a_ncookies != nullptr)
		*ap->a_ncookies -= ncookies_left;
	if (ap->a_eofflag != nullptr)
		*ap->a_eofflag = (int64_t)dep->de_FileSize - (int64_t)(offset - bias) <= 0;
	return error;
}

static int msdosfs_getattr(void *v)
{
	struct vop_getattr_args *ap = (struct vop_getattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct fat_node *dep = VTODE(vp);
	struct fat_mount *pmp = dep->de_pmp;
	struct vattr *vap = ap->a_vap;
	// Pending time marks are turned into dates first, so that the values below are current.
	msdosfs_times(dep);
	bzero(vap, sizeof(*vap));
	vattr_null(vap);
	vap->va_fsid = dev2udev(pmp->pm_devvp->v_rdev);
	uint32_t dirsperblk = pmp->pm_BytesPerSec / FAT_DIRENT_SIZE;
	if (dep->de_Attributes & ATTR_DIRECTORY)
		vap->va_fileid = dir_fileno(pmp, is_fat_root(dep) && !FAT32(pmp) ? 0 : dep->de_StartCluster);
	else {
		// A file is numbered by where its entry lies: in a FAT12 or FAT16 root at block 19, with
		// 512-byte sectors, the entry at offset 96 gives 19 * 16 + 3 = 307. An empty file has no
		// cluster, so its first cluster could not serve.
		uint32_t blk = dep->de_dirclust == 0 ? pmp->pm_rootdirblk : cntobn(pmp, dep->de_dirclust);
		vap->va_fileid = blk * dirsperblk + dep->de_diroffset / FAT_DIRENT_SIZE;
	}
	// FAT keeps one permission, the read-only bit. It removes the write bits, and the mount's mask
	// then limits the rest: a read-only file under mask 0700 shows 0500. msdosfs_access computes
	// the mode the same way; the two should stay in step.
	uint16_t mode = (dep->de_Attributes & ATTR_READONLY) ? 0555 : 0777;
	vap->va_mode = mode & ((dep->de_Attributes & ATTR_DIRECTORY) ? pmp->pm_dirmask : pmp->pm_mask);
	vap->va_uid = pmp->pm_uid;
	vap->va_gid = pmp->pm_gid;
	vap->va_nlink = 1;
	vap->va_rdev = 0;
	vap->va_size = dep->de_FileSize;
	struct timespec ts;
	dos2unixtime(dep->de_MDate, dep->de_MTime, 0, &ts);
	vap->va_mtime = {(int32_t)ts.tv_sec, ts.tv_nsec};
	// Access and creation dates are taken from the entry on long-name mounts; on others the
	// modification time stands in for them.
	if (pmp->pm_flags & FATMNT_LONGNAME) {
		dos2unixtime(dep->de_ADate, 0, 0, &ts);
		vap->va_atime = {(int32_t)ts.tv_sec, ts.tv_nsec};
		dos2unixtime(dep->de_CDate, dep->de_CTime, dep->de_CHun, &ts);
		vap->va_ctime = {(int32_t)ts.tv_sec, ts.tv_nsec};
	} else {
		vap->va_atime = vap->va_mtime;
		vap->va_ctime = vap->va_mtime;
	}
	vap->va_birthtime = vap->va_ctime;
	// The two have opposite senses: FAT sets its archive bit on a file that still needs backing
	// up, SF_ARCHIVED says it has been done.
	vap->va_flags = (dep->de_Attributes & ATTR_ARCHIVE) ? 0 : SF_ARCHIVED;
	vap->va_gen = 0;
	vap->va_blocksize = pmp->pm_bpcluster;
	// Rounded up to whole clusters: 5000 bytes in 4096-byte clusters take 8192.
	vap->va_bytes = ((uint64_t)dep->de_FileSize + pmp->pm_crbomask) & ~(uint64_t)pmp->pm_crbomask;
	vap->va_type = vp->v_type;
	vap->va_filerev = dep->de_modrev;
	return 0;
}

static int msdosfs_access(void *v)
{
	struct vop_access_args *ap = (struct vop_access_args *)v;
	struct vnode *vp = ap->a_vp;
	struct fat_node *dep = VTODE(vp);
	struct fat_mount *pmp = dep->de_pmp;
	if ((ap->a_mode & VWRITE) && (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK) &&
	    (vp->v_mount->mnt_flag & MF_RDONLY))
		return EROFS;
	uint16_t mode = (dep->de_Attributes & ATTR_READONLY) ? 0555 : 0777;
	mode &= vp->v_type == VDIR ? pmp->pm_dirmask : pmp->pm_mask;
	return vaccess(vp->v_type, mode, pmp->pm_uid, pmp->pm_gid, ap->a_mode, ap->a_cred, nullptr);
}

static int msdosfs_setattr(void *v)
{
	struct vop_setattr_args *ap = (struct vop_setattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;
	struct ucred *cred = ap->a_cred;
	struct thread *td = ap->a_td != nullptr ? ap->a_td : curthread;
	struct fat_node *dep = VTODE(vp);
	struct fat_mount *pmp = dep->de_pmp;
	bool rdonly = (vp->v_mount->mnt_flag & MF_RDONLY) != 0;
	bool isdir = vp->v_type == VDIR;
	int error;
	// These attributes cannot be set. A value other than the "not given" marker in one of them
	// refuses the whole request before something is changed.
	if (vap->va_type != VNON || vap->va_nlink != (int16_t)VNOVAL32 || vap->va_fsid != VNOVAL32 ||
	    vap->va_fileid != VNOVAL32 || vap->va_blocksize != VNOVAL32 || vap->va_rdev != VNOVAL32 ||
	    vap->va_bytes != ~(uint64_t)0 || vap->va_gen != VNOVAL32)
		return EINVAL;
	// Just a note that the file was accessed, without further checks or an immediate write.
	if (vap->va_vaflags & VA_MARK_ATIME) {
		if (!rdonly)
			dep->de_flag |= FATN_ACCESS;
		return 0;
	}
	if (vap->va_flags != VNOVAL32) {
		if (rdonly)
			return EROFS;
		// Changing flags is for the mount's owner or the superuser. Bits above the low 16 need a
		// superuser outside a jail as well, and SF_ARCHIVED lies among them; flags other than that
		// one have no place in a FAT entry.
		if (cred->cr_uid != pmp->pm_uid && (error = suser_cred(cred, PRIV_ALLOWJAIL)) != 0)
			return error;
		if ((vap->va_flags & ~0xffffu) && suser_cred(cred, 0) != 0)
			return EPERM;
		if (vap->va_flags & ~SF_ARCHIVED)
			return EOPNOTSUPP;
		// The archive bit is the inverse of the flag. Directories are not given the bit when the
		// flag is cleared.
		if (vap->va_flags & SF_ARCHIVED)
			dep->de_Attributes &= ~ATTR_ARCHIVE;
		else if (!isdir)
			dep->de_Attributes |= ATTR_ARCHIVE;
		dep->de_flag |= FATN_MODIFIED;
	}
	if (vap->va_uid != VNOVAL32 || vap->va_gid != VNOVAL32) {
		if (rdonly)
			return EROFS;
		// Owner and group come from the mount options and are stored nowhere on disk. A request
		// naming the present ones succeeds, so that copying tools do not fail; one that would
		// change them ends with EINVAL, even for the superuser.
		uint32_t uid = vap->va_uid == VNOVAL32 ? pmp->pm_uid : vap->va_uid;
		uint32_t gid = vap->va_gid == VNOVAL32 ? pmp->pm_gid : vap->va_gid;
		if ((cred->cr_uid != pmp->pm_uid || uid != pmp->pm_uid || (gid != pmp->pm_gid && !groupmember(gid, cred))) &&
		    (error = suser_cred(cred, PRIV_ALLOWJAIL)) != 0)
			return error;
		if (uid != pmp->pm_uid || gid != pmp->pm_gid)
			return EINVAL;
	}
	if (vap->va_size != ~(uint64_t)0) {
		if (isdir)
			return EISDIR;
		if ((vp->v_type == VREG || vp->v_type == VLNK) && rdonly)
			return EROFS;
		if (vap->va_size > 0xffffffffull)
			return EFBIG;
		if ((error = detrunc(dep, (uint32_t)vap->va_size, 0, cred, td)) != 0)
			return error;
	}
	if (vap->va_atime.tv_sec != -1 || vap->va_mtime.tv_sec != -1) {
		if (rdonly)
			return EROFS;
		// Setting the times to now, which VA_UTIMES_NULL announces, is allowed to whoever may
		// write the file; chosen times need the owner or the superuser.
		if (cred->cr_uid != pmp->pm_uid && (error = suser_cred(cred, PRIV_ALLOWJAIL)) != 0 &&
		    (!(vap->va_vaflags & VA_UTIMES_NULL) || (error = VOP_ACCESS(vp, VWRITE, cred, td)) != 0))
			return error;
		if (!isdir) {
			if (!(pmp->pm_flags & FATMNT_NOWIN95) && vap->va_atime.tv_sec != -1) {
				struct timespec ts = {vap->va_atime.tv_sec, vap->va_atime.tv_nsec};
				unix2dostime(&ts, &dep->de_ADate, nullptr, nullptr);
				// The pending mark is dropped, or the next msdosfs_times would replace the date
				// just set with the current one. The same goes for FATN_UPDATE below.
				dep->de_flag &= ~FATN_ACCESS;
			}
			if (vap->va_mtime.tv_sec != -1) {
				struct timespec ts = {vap->va_mtime.tv_sec, vap->va_mtime.tv_nsec};
				unix2dostime(&ts, &dep->de_MDate, &dep->de_MTime, nullptr);
				dep->de_flag &= ~FATN_UPDATE;
			}
			dep->de_Attributes |= ATTR_ARCHIVE;
			dep->de_flag |= FATN_MODIFIED;
		}
	}
	// 0xffff is the "not given" value of the 16-bit mode. The owner's write bit alone is kept, as
	// the read-only attribute: 0444 sets it, and 0755 clears it. For a directory the call succeeds
	// without storing anything.
	if (vap->va_mode != 0xffff) {
		if (rdonly)
			return EROFS;
		if (cred->cr_uid != pmp->pm_uid && (error = suser_cred(cred, PRIV_ALLOWJAIL)) != 0)
			return error;
		if (!isdir) {
			if (vap->va_mode & 0200)
				dep->de_Attributes &= ~ATTR_READONLY;
			else
				dep->de_Attributes |= ATTR_READONLY;
			dep->de_Attributes |= ATTR_ARCHIVE;
			dep->de_flag |= FATN_MODIFIED;
		}
	}
	return deupdat(dep, 1);
}

static int msdosfs_open(void *v)
{
	struct vop_open_args *ap = (struct vop_open_args *)v;
	vnode_create_vobject(ap->a_vp, (int64_t)VTODE(ap->a_vp)->de_FileSize, ap->a_td);
	return 0;
}

static int msdosfs_close(void *v)
{
	struct vop_close_args *ap = (struct vop_close_args *)v;
	struct vnode *vp = ap->a_vp;
	VI_LOCK(vp);
	// With other users left, the pending times are settled at this close. The last user's close
	// leaves the marks in place.
	if (vp->v_usecount > 1)
		msdosfs_times(VTODE(vp));
	VI_UNLOCK(vp);
	return 0;
}

// The file's data sits in the device's buffers: a waited-for flush writes
// those, then the entry.
static int msdosfs_fsync(void *v)
{
	struct vop_fsync_args *ap = (struct vop_fsync_args *)v;
	struct fat_node *dep = VTODE(ap->a_vp);
	struct thread *td = ap->a_td != nullptr ? ap->a_td : curthread;
	int error = vop_stdfsync(ap);
	// The flush covers the device's buffers as a whole, not just this file's, so it also writes
	// what other files have pending. Its failure is reported as EIO. The entry is written even
	// after a failure, and the first error is the one returned.
	if (ap->a_waitfor == MNT_WAIT && !de_rdonly(dep)) {
		struct vnode *devvp = dep->de_pmp->pm_devvp;
		vn_lock(devvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		int e = VOP_FSYNC(devvp, MNT_WAIT, td);
		VOP_UNLOCK(devvp, 0, td);
		if (error == 0 && e != 0)
			error = EIO;
	}
	int e = deupdat(dep, ap->a_waitfor == MNT_WAIT);
	return error != 0 ? error : e;
}

// Logical blocks are clusters, while the result is a device block of 512 bytes. The run lengths
// are reported as 0, so callers transfer one cluster at a time.
static int msdosfs_bmap(void *v)
{
	struct vop_bmap_args *ap = (struct vop_bmap_args *)v;
	struct fat_node *dep = VTODE(ap->a_vp);
	if (ap->a_bop != nullptr)
		*ap->a_bop = &dep->de_pmp->pm_devvp->v_bufobj;
	if (ap->a_bnp == nullptr)
		return 0;
	if (ap->a_runp != nullptr)
		*ap->a_runp = 0;
	if (ap->a_runb != nullptr)
		*ap->a_runb = 0;
	if (ap->a_bn < 0 || ap->a_bn > 0xffffffffll)
		return EINVAL;
	return pcbmap(dep, (uint32_t)ap->a_bn, ap->a_bnp, nullptr, nullptr);
}

static int msdosfs_strategy(void *v)
{
	struct vop_strategy_args *ap = (struct vop_strategy_args *)v;
	struct buf *bp = ap->a_bp;
	struct fat_node *dep = VTODE(ap->a_vp);
	// Equal numbers mean the block has not been mapped yet. The strategy call itself returns 0; a
	// mapping error travels in the buffer, which bufdone completes so that waiters wake up.
	if (bp->b_blkno == bp->b_lblkno) {
		int error = bp->b_lblkno < 0 || bp->b_lblkno > 0xffffffffll
		    ? EINVAL
		    : pcbmap(dep, (uint32_t)bp->b_lblkno, &bp->b_blkno, nullptr, nullptr);
		if (error != 0) {
			bp->b_error = error;
			bp->b_iostatus |= BIO_IOERROR;
			bufdone(bp);
			return 0;
		}
		if (bp->b_blkno == -1)
			vfs_bio_clrbuf(bp);
	}
	// -1 marks a block without a place on disk; it was cleared above and is finished without any
	// transfer.
	if (bp->b_blkno == -1) {
		bufdone(bp);
		return 0;
	}
	bp->b_diskoffset = bp->b_blkno * 512;
	struct bufobj *bo = &dep->de_pmp->pm_devvp->v_bufobj;
	bo->bo_ops->bop_strategy(bo, bp);
	return 0;
}

static int msdosfs_print(void *v)
{
	struct vop_print_args *ap = (struct vop_print_args *)v;
	struct fat_node *dep = VTODE(ap->a_vp);
	printf("\tstartcluster %lu, dircluster %lu, diroffset %lu, ", (u_long)dep->de_StartCluster,
	    (u_long)dep->de_dirclust, (u_long)dep->de_diroffset);
	printf("on dev %s\n", devtoname(dep->de_pmp->pm_devvp->v_rdev));
	return 0;
}

static int msdosfs_pathconf(void *v)
{
	struct vop_pathconf_args *ap = (struct vop_pathconf_args *)v;
	struct fat_mount *pmp = VTODE(ap->a_vp)->de_pmp;
	switch (ap->a_name) {
	case _PC_LINK_MAX: *ap->a_retval = 1; return 0;
	case _PC_NAME_MAX: *ap->a_retval = (pmp->pm_flags & FATMNT_LONGNAME) ? WIN_MAXLEN : 12; return 0;
	case _PC_PATH_MAX: *ap->a_retval = 1024; return 0;
	case _PC_CHOWN_RESTRICTED: *ap->a_retval = 1; return 0;
	case _PC_NO_TRUNC: *ap->a_retval = 0; return 0;
	default: return EINVAL;
	}
}

static int msdosfs_advlock(void *v)
{
	struct vop_advlock_args *ap = (struct vop_advlock_args *)v;
	struct fat_node *dep = VTODE(ap->a_vp);
	return lf_advlock(ap, &dep->de_lockf, (int64_t)dep->de_FileSize);
}

static int msdosfs_mknod(void *) { return EINVAL; }
// A file's size, dates and first cluster sit in its one directory entry, so a second name would
// have nothing to share them through.
static int msdosfs_link(void *) { return EOPNOTSUPP; }
static int msdosfs_symlink(void *) { return EOPNOTSUPP; }

// A FAT12/16 root whose free slots are all used cannot take a new entry.
static bool root_full(const fat_node *pdep)
{
	// The lookup before the create leaves the free slot in de_fndoffset, and a value at or past
	// the end means it found none. Other directories are cluster chains and can grow.
	return pdep->de_StartCluster == 0 && !FAT32(pdep->de_pmp) && pdep->de_fndoffset >= pdep->de_FileSize;
}

static int msdosfs_create(void *v)
{
	struct vop_create_args *ap = (struct vop_create_args *)v;
	struct componentname *cnp = ap->a_cnp;
	struct fat_node *pdep = VTODE(ap->a_dvp);
	*ap->a_vpp = nullptr;
	if (root_full(pdep))
		return ENOSPC;
	// A node on the stack serves as a template: the fields set here become the entry createde
	// writes, and createde hands back the real node. The time flags are turned into dates by
	// msdosfs_times beforehand.
	struct fat_node ndirent;
	bzero(&ndirent, sizeof(ndirent));
	int error = uniqdosname(pdep, cnp, ndirent.de_Name);
	if (error != 0)
		return error;
	ndirent.de_Attributes = ATTR_ARCHIVE;
	if ((ap->a_vap->va_mode & 0200) == 0)
		ndirent.de_Attributes |= ATTR_READONLY;
	ndirent.de_LowerCase = 0;
	ndirent.de_StartCluster = 0;
	ndirent.de_FileSize = 0;
	ndirent.de_dev = pdep->de_dev;
	ndirent.de_pmp = pdep->de_pmp;
	ndirent.de_flag = FATN_ACCESS | FATN_CREATE | FATN_UPDATE;
	msdosfs_times(&ndirent);
	struct fat_node *dep;
	if ((error = createde(&ndirent, pdep, &dep, cnp)) != 0)
		return error;
	*ap->a_vpp = DETOV(dep);
	return 0;
}

// The "." and ".." entries a new directory starts with.
static const uint8_t dosdirtemplate_names[2][11] = {
	{'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
	{'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
};

static int msdosfs_mkdir(void *v)
{
	struct vop_mkdir_args *ap = (struct vop_mkdir_args *)v;
	struct componentname *cnp = ap->a_cnp;
	struct fat_node *pdep = VTODE(ap->a_dvp);
	struct fat_mount *pmp = pdep->de_pmp;
	*ap->a_vpp = nullptr;
	if (root_full(pdep))
		return ENOSPC;
	// The new directory is built before it is linked: its cluster is allocated, "." and ".." are
	// written and waited for, and the entry in the parent comes last. A crash before that leaves
	// at worst a lost cluster, not a name leading to garbage.
	uint32_t newcluster;
	int error = clusteralloc(pmp, 0, 1, FAT_EOF_FILL, &newcluster, nullptr);
	if (error != 0)
		return error;
	struct fat_node ndirent;
	bzero(&ndirent, sizeof(ndirent));
	ndirent.de_pmp = pmp;
	ndirent.de_flag = FATN_ACCESS | FATN_CREATE | FATN_UPDATE;
	msdosfs_times(&ndirent);
	struct buf *bp = getblk(pmp->pm_devvp, cntobn(pmp, newcluster), (int)pmp->pm_bpcluster, 0, 0, 0);
	bzero(bp->b_data, pmp->pm_bpcluster);
	fat_dirent *den = (fat_dirent *)bp->b_data;
	// A parent that is the root is recorded as cluster 0, on FAT32 as well, although the root has
	// a real cluster number there.
	uint32_t pcl = pdep->de_StartCluster;
	if (FAT32(pmp) && pcl == pmp->pm_rootdirblk)
		pcl = 0;
	for (int i = 0; i < 2; i++) {
		memcpy(den[i].name, dosdirtemplate_names[i], 8);
		memcpy(den[i].ext, dosdirtemplate_names[i] + 8, 3);
		den[i].attr = ATTR_DIRECTORY;
		uint32_t cl = i == 0 ? newcluster : pcl;
		// The number is split over two 16-bit fields: 0x12345 becomes 0x2345 low and 0x0001 high.
		// On FAT12 and FAT16 the high field is written as 0.
		putushort(den[i].start_cluster, (uint16_t)cl);
		putushort(den[i].high_cluster, FAT32(pmp) ? (uint16_t)(cl >> 16) : 0);
		den[i].ctime_hundredth = ndirent.de_CHun;
		putushort(den[i].ctime, ndirent.de_CTime);
		putushort(den[i].cdate, ndirent.de_CDate);
		putushort(den[i].adate, ndirent.de_ADate);
		putushort(den[i].mtime, ndirent.de_MTime);
		putushort(den[i].mdate, ndirent.de_MDate);
	}
	if ((error = bwrite(bp)) == 0 && (error = uniqdosname(pdep, cnp, ndirent.de_Name)) == 0) {
		ndirent.de_Attributes = ATTR_DIRECTORY;
		ndirent.de_LowerCase = 0;
		ndirent.de_StartCluster = newcluster;
		// A FAT directory records size 0 in its entry; its length follows from its cluster chain.
		ndirent.de_FileSize = 0;
		ndirent.de_dev = pdep->de_dev;
		struct fat_node *dep;
		if ((error = createde(&ndirent, pdep, &dep, cnp)) == 0) {
			*ap->a_vpp = DETOV(dep);
			return 0;
		}
	}
	(void)clusterfree(pmp, newcluster, nullptr);
	return error;
}

static int msdosfs_rmdir(void *v)
{
	struct vop_rmdir_args *ap = (struct vop_rmdir_args *)v;
	struct vnode *vp = ap->a_vp, *dvp = ap->a_dvp;
	struct fat_node *ip = VTODE(vp), *dp = VTODE(dvp);
	struct thread *td = ap->a_cnp->cn_thread;
	if (vp == dvp)
		return EINVAL;
	// FATN_RENAME is set while msdosfs_rename moves this directory, which must not vanish under
	// it.
	if (!dosdirempty(ip) || (ip->de_flag & FATN_RENAME))
		return ENOTEMPTY;
	if (vp->v_mountedhere != nullptr)
		return EINVAL;
	// The entry goes first and the clusters after. Stopping in between loses clusters, whereas the
	// reverse order could leave an entry pointing at clusters already given to another file.
	int error = removede(dp, ip);
	if (error != 0)
		return error;
	cache_purge(dvp);
	// The parent is unlocked during the truncation, which waits for the disk, and locked again
	// because the caller expects it so.
	VOP_UNLOCK(dvp, 0, td);
	error = detrunc(ip, 0, IO_SYNC, ap->a_cnp->cn_cred, td);
	cache_purge(vp);
	vn_lock(dvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	return error;
}

static int msdosfs_remove(void *v)
{
	struct vop_remove_args *ap = (struct vop_remove_args *)v;
	if (ap->a_vp->v_type == VDIR)
		return EPERM;
	if (ap->a_vp == ap->a_dvp)
		return EINVAL;
	int error = removede(VTODE(ap->a_dvp), VTODE(ap->a_vp));
	cache_purge(ap->a_vp);
	return error;
}

// Renames with the target directory (and target) locked and the source
// side referenced: the new entry is written, then the old one removed; a
// directory moved to another parent has its ".." re-pointed.
static int msdosfs_rename(void *v)
{
	struct vop_rename_args *ap = (struct vop_rename_args *)v;
	struct vnode *tvp = ap->a_tvp, *tdvp = ap->a_tdvp, *fvp = ap->a_fvp, *fdvp = ap->a_fdvp;
	struct componentname *tcnp = ap->a_tcnp, *fcnp = ap->a_fcnp;
	struct thread *td = fcnp->cn_thread;
	int error = 0;
	bool doingdirectory = false, newparent = false;
	struct fat_node *ip = nullptr, *xp = nullptr, *dp = nullptr;
	struct fat_mount *pmp = VTODE(fdvp)->de_pmp;
	uint32_t to_diroffset;
	int to_count;
	uint8_t toname[12], oldname[11];
	if (fvp->v_mount != tdvp->v_mount || (tvp != nullptr && fvp->v_mount != tvp->v_mount)) {
		error = EXDEV;
		goto abortit;
	}
	// Both names lead to the same file, so there is nothing to do and success is returned.
	if (tvp == fvp) {
		error = 0;
		goto abortit;
	}
	if ((error = vn_lock(fvp, (int)LK_EXCLUSIVE, td)) != 0)
		goto abortit;
	dp = VTODE(fdvp);
	ip = VTODE(fvp);
	if (ip->de_Attributes & ATTR_DIRECTORY) {
		// Refuses moving ".", "..", a directory named as its own parent, one onto "..", one into
		// itself, and one that another rename already holds. The FATN_RENAME set after this keeps
		// others out and has to be cleared on every way out.
		if ((fcnp->cn_namelen == 1 && fcnp->cn_nameptr[0] == '.') || dp == ip ||
		    (fcnp->cn_flags & DOTDOT) || (tcnp->cn_flags & DOTDOT) ||
		    (tcnp->cn_namelen == 2 && tcnp->cn_nameptr[0] == '.' && tcnp->cn_nameptr[1] == '.') ||
		    (ip->de_flag & FATN_RENAME) || fvp == tdvp) {
			VOP_UNLOCK(fvp, 0, td);
			error = EINVAL;
			goto abortit;
		}
		ip->de_flag |= FATN_RENAME;
		doingdirectory = true;
	}
	// The source's directory as the target: it holds the source.
	if (tvp == fdvp) {
		ip->de_flag &= ~FATN_RENAME;
		VOP_UNLOCK(fvp, 0, td);
		error = doingdirectory ? ENOTEMPTY : EISDIR;
		goto abortit;
	}
	dp = VTODE(tdvp);
	xp = tvp != nullptr ? VTODE(tvp) : nullptr;
	// The target's slot is saved now because the later search for the source overwrites
	// de_fndoffset when both names are in the same directory. It is put back just before createde.
	to_diroffset = dp->de_fndoffset;
	to_count = dp->de_fndcnt;
	{
		// Write permission on the source is needed only when a directory changes parents, since
		// its ".." is then rewritten. The result is taken while the source is locked and judged
		// below.
		int werr = VOP_ACCESS(fvp, VWRITE, tcnp->cn_cred, td);
		VOP_UNLOCK(fvp, 0, td);
		newparent = VTODE(fdvp)->de_StartCluster != dp->de_StartCluster;
		if (doingdirectory && newparent) {
			if (werr != 0) {
				error = werr;
				goto bad;
			}
			// The target is let go before the walk, as relookup finds it again afterwards. The
			// walk makes sure the directory is not moved below itself, which would cut the pair
			// off from the tree.
			if (xp != nullptr)
				vput(tvp);
			xp = nullptr;
			tvp = nullptr;
			// The ancestor walk releases the target parent.
			vref(tdvp);
			if ((error = doscheckpath(ip, dp)) != 0) {
				vrele(tdvp);
				tdvp = nullptr;
				goto out;
			}
			if ((tcnp->cn_flags & SAVESTART) == 0)
				panic("msdosfs_rename: lost to startdir");
			// relookup locks the directory; on failure it drops our reference.
			if ((error = relookup(tdvp, &tvp, tcnp)) != 0) {
				tdvp = nullptr;
				goto out;
			}
			vrele(tdvp);
			dp = VTODE(tdvp);
			xp = tvp != nullptr ? VTODE(tvp) : nullptr;
			// The directory was unlocked during the walk and may have changed, so target and slot
			// are taken anew, and the comparisons with the source and its parent are repeated.
			to_diroffset = dp->de_fndoffset;
			to_count = dp->de_fndcnt;
			if (tvp == fvp) {
				error = 0;
				goto bad;
			}
			if (tvp != nullptr && tvp == fdvp) {
				error = ENOTEMPTY;
				goto bad;
			}
		}
	}
	if (xp != nullptr) {
		// An existing target must be of the same kind as the source, and a directory must be
		// empty. Its entry is removed before the new one is written.
		if (xp->de_Attributes & ATTR_DIRECTORY) {
			if (!dosdirempty(xp)) {
				error = ENOTEMPTY;
				goto bad;
			}
			if (!doingdirectory) {
				error = ENOTDIR;
				goto bad;
			}
			cache_purge(tdvp);
		} else if (doingdirectory) {
			error = EISDIR;
			goto bad;
		}
		// The lookup of the target left the slot of its entry.
		if ((error = removede(dp, xp)) != 0)
			goto bad;
		vput(tvp);
		tvp = nullptr;
		xp = nullptr;
	}
	if ((error = uniqdosname(VTODE(tdvp), tcnp, toname)) != 0)
		goto bad;
	// The old name again, with its directory and the source locked.
	if ((fcnp->cn_flags & SAVESTART) == 0)
		panic("msdosfs_rename: lost from startdir");
	// With an unchanged parent, source and target directory are the same vnode, and locking it
	// below while still holding it would deadlock. With different parents tdvp stays locked, so
	// the exits use vput for it in that case and vrele in the other.
	if (!newparent)
		VOP_UNLOCK(tdvp, 0, td);
	{
		struct vnode *nfvp = nullptr;
		// Straight to the directory search: it leaves the entry's slot in
		// the directory, which the name cache would not.
		fcnp->cn_nameiop = NAMEI_DELETE;
		fcnp->cn_flags |= LASTCOMPONENT;
		fcnp->cn_flags &= ~(DOTDOT | CACHEENTRY);
		vn_lock(fdvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		struct vop_cachedlookup_args la = {&vop_cachedlookup_desc, fdvp, &nfvp, fcnp};
		error = msdosfs_lookup(&la);
		if (error != 0 || nfvp == nullptr) {
			// The source was unlocked, so another process may have removed it. For a file the
			// rename then ends quietly; a directory marked FATN_RENAME cannot have gone, hence the
			// panic.
			if (error == 0 || error == ENOENT || error == EJUSTRETURN) {
				if (doingdirectory)
					panic("rename: lost dir entry");
				error = 0;
			}
			VOP_UNLOCK(fdvp, 0, td);
		fdvp_unlocked_release:
			if (newparent)
				vput(tdvp);
			else
				vrele(tdvp);
			ip->de_flag &= ~FATN_RENAME;
			vrele(fdvp);
			vrele(fvp);
			return error;
		}
		if (nfvp != fvp) {
			if (nfvp == fdvp) {
				vrele(nfvp);
				VOP_UNLOCK(fdvp, 0, td);
				error = EINVAL;
				goto fdvp_unlocked_release;
			}
			// Another file holds the name now: nothing is changed.
			if (doingdirectory)
				panic("rename: lost dir entry");
			vput(nfvp);
			VOP_UNLOCK(fdvp, 0, td);
			error = 0;
			goto fdvp_unlocked_release;
		}
		// nfvp is fvp, locked, with a reference of relookup's own.
		vrele(fvp);
		// The source's slot is saved before the target's is put in de_fndoffset, since the two
		// directories may be one node. It is restored before removede, which would otherwise be
		// pointed at the new entry.
		uint32_t from_diroffset = VTODE(fdvp)->de_fndoffset;
		// createde takes the name for the entry from the node, so the new one is put there first;
		// the old one is kept to be restored if the entry cannot be written.
		memcpy(oldname, ip->de_Name, 11);
		memcpy(ip->de_Name, toname, 11);
		dp = VTODE(tdvp);
		dp->de_fndoffset = to_diroffset;
		dp->de_fndcnt = to_count;
		error = createde(ip, dp, nullptr, tcnp);
		if (error != 0) {
			memcpy(ip->de_Name, oldname, 11);
			VOP_UNLOCK(fvp, 0, td);
			VOP_UNLOCK(fdvp, 0, td);
			goto fdvp_unlocked_release;
		}
		// The count goes up before removede because the node lives on under its new entry while
		// the old one is taken away.
		ip->de_refcnt++;
		VTODE(fdvp)->de_fndoffset = from_diroffset;
		if ((error = removede(VTODE(fdvp), ip)) != 0) {
			VOP_UNLOCK(fvp, 0, td);
			VOP_UNLOCK(fdvp, 0, td);
			goto fdvp_unlocked_release;
		}
		// A file's node is known by the place of its entry, which has changed, so its key is
		// recomputed and it is hashed again. With 4096-byte clusters, slot offset 4192 is byte 96
		// of the directory's second cluster. In a FAT12 or FAT16 root, where dirclust is 0, the
		// offset counts from the start of the root.
		if (!doingdirectory) {
			uint32_t dirclust;
			if ((error = pcbmap(dp, de_cluster(pmp, to_diroffset), nullptr, &dirclust, nullptr)) != 0) {
				if (error == E2BIG)
					error = EIO;
				VOP_UNLOCK(fvp, 0, td);
				VOP_UNLOCK(fdvp, 0, td);
				goto fdvp_unlocked_release;
			}
			ip->de_dirclust = dirclust;
			ip->de_diroffset = dirclust == 0 ? to_diroffset : to_diroffset & pmp->pm_crbomask;
			if (FAT32(pmp) && ip->de_dirclust == 0)
				ip->de_dirclust = pmp->pm_rootdirblk;
			reinsert(ip);
		}
		VOP_UNLOCK(fdvp, 0, td);
	}
	// A directory moved to another parent: its ".." names the new one.
	if (doingdirectory && newparent) {
		uint32_t cn = ip->de_StartCluster;
		if (cn == 0)
			panic("msdosfs_rename(): updating .. in root directory?");
		struct buf *bp;
		if ((error = bread(pmp->pm_devvp, cntobn(pmp, cn), (int)pmp->pm_bpcluster, nullptr, &bp)) != 0) {
			brelse(bp);
		} else {
			// ".." is the second entry of the directory's first cluster, as msdosfs_mkdir lays it
			// out. A root parent is again written as 0. If this fails the move itself stands, and
			// the error is returned.
			fat_dirent *dotdotp = (fat_dirent *)bp->b_data + 1;
			uint32_t pcl = dp->de_StartCluster;
			if (FAT32(pmp) && pcl == pmp->pm_rootdirblk)
				pcl = 0;
			putushort(dotdotp->start_cluster, (uint16_t)pcl);
			if (FAT32(pmp))
				putushort(dotdotp->high_cluster, (uint16_t)(pcl >> 16));
			error = bwrite(bp);
		}
	}
	cache_purge(fvp);
	VOP_UNLOCK(fvp, 0, td);
	if (newparent)
		vput(tdvp);
	else
		vrele(tdvp);
	ip->de_flag &= ~FATN_RENAME;
	vrele(fdvp);
	vrele(fvp);
	return error;
abortit:
	// Early exit, before the locks were rearranged: target directory and target are still locked
	// as the caller passed them. When both are the same vnode it is locked once, so one of the two
	// references is dropped without unlocking.
	if (tdvp == tvp)
		vrele(tdvp);
	else
		vput(tdvp);
	if (tvp != nullptr)
		vput(tvp);
	vrele(fdvp);
	vrele(fvp);
	return error;
bad:
	// xp is non-null exactly while tvp is still held, so it decides whether the target must be
	// released. "out" is for the paths on which tdvp has already been given up.
	if (xp != nullptr)
		vput(tvp);
	vput(tdvp);
out:
	if (ip != nullptr)
		ip->de_flag &= ~FATN_RENAME;
	vrele(fdvp);
	vrele(fvp);
	return error;
}

// Lookups enter through vfs_cache_lookup, which calls msdosfs_lookup as vop_cachedlookup when the
// name cache has no answer; msdosfs_rename calls that function directly. Operations not named here
// fall to default_vnodeops. constinit has the table built at compile time, so it needs no
// constructor to run first.
constinit struct vop_vector msdosfs_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_access = msdosfs_access;
	v.vop_advlock = msdosfs_advlock;
	v.vop_bmap = msdosfs_bmap;
	v.vop_cachedlookup = msdosfs_lookup;
	v.vop_close = msdosfs_close;
	v.vop_create = msdosfs_create;
	v.vop_fsync = msdosfs_fsync;
	v.vop_getattr = msdosfs_getattr;
	v.vop_inactive = msdosfs_inactive;
	v.vop_link = msdosfs_link;
	v.vop_lookup = vfs_cache_lookup;
	v.vop_mkdir = msdosfs_mkdir;
	v.vop_mknod = msdosfs_mknod;
	v.vop_open = msdosfs_open;
	v.vop_pathconf = msdosfs_pathconf;
	v.vop_print = msdosfs_print;
	v.vop_read = msdosfs_read;
	v.vop_readdir = msdosfs_readdir;
	v.vop_reclaim = msdosfs_reclaim;
	v.vop_remove = msdosfs_remove;
	v.vop_rename = msdosfs_rename;
	v.vop_rmdir = msdosfs_rmdir;
	v.vop_setattr = msdosfs_setattr;
	v.vop_strategy = msdosfs_strategy;
	v.vop_symlink = msdosfs_symlink;
	v.vop_write = msdosfs_write;
	return v;
}();
