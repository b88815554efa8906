// ISO 9660 vnode operations: attributes, access, reads, directory listings,
// symbolic links, block mapping, reclamation; the vectors.
#include "fs/cd9660/iso.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/filio.h"
#include "sys/ioflag.h"
#include "sys/lockf.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/vnode_pager.h"

// Serves a read-only ISO 9660 file system: each handler takes its vop argument structure, finds
// the iso_node behind the vnode, and turns file offsets into device blocks by adding a block
// number to the node's iso_start. A file's data is taken as one contiguous run, so no block map is
// consulted. Reads, listings and link targets all go through buffers of the device vnode im_devvp,
// and each buffer is released on every path out. The two vectors at the end connect the handlers
// to the kernel, and both share the attribute, access and teardown handlers.
MALLOC_DECLARE(M_ISOFSNODE);

// Reads the logical block of the file that holds offset.
int cd9660_blkatoff(struct vnode *vp, int64_t offset, char **res, struct buf **bpp)
{
	// On success the caller owns the buffer in *bpp and must brelse it. On failure it is already
	// released and *bpp is null, so a caller that tests for null before releasing is correct
	// either way. A null res skips the pointer to the exact byte.
	struct iso_node *ip = VTOI_ISO(vp);
	struct iso_mnt *imp = ip->i_mnt;
	int64_t lbn = offset >> imp->im_bshift;
	struct buf *bp;
	int error = bread(imp->im_devvp, iso_devblk(imp, (int64_t)ip->iso_start + lbn), imp->logical_block_size, nullptr, &bp);
	if (error != 0) {
		brelse(bp);
		*bpp = nullptr;
		return error;
	}
	if (res != nullptr)
		*res = bp->b_data + (offset & imp->im_bmask);
	*bpp = bp;
	return 0;
}

static int cd9660_access(void *v)
{
	struct vop_access_args *ap = (struct vop_access_args *)v;
	struct vnode *vp = ap->a_vp;
	struct iso_node *ip = VTOI_ISO(vp);
	if (vp->v_type == VCHR || vp->v_type == VBLK)
		return EOPNOTSUPP;
	// FIFOs are left out of this refusal because writing to one changes nothing on the disc; they
	// go on to the ordinary mode check.
	if ((ap->a_mode & VWRITE) && (vp->v_type == VDIR || vp->v_type == VLNK || vp->v_type == VREG))
		return EROFS;
	return vaccess(vp->v_type, ip->iso_mode & 07777, ip->iso_uid, ip->iso_gid, ap->a_mode, ap->a_cred, nullptr);
}

static int cd9660_readlink(void *v);

static int cd9660_getattr(void *v)
{
	struct vop_getattr_args *ap = (struct vop_getattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct iso_node *ip = VTOI_ISO(vp);
	struct vattr *vap = ap->a_vap;
	// Zeroing first leaves no stale bytes in the structure, and vattr_null then marks the fields
	// as unset before the known ones are filled in.
	bzero(vap, sizeof(*vap));
	vattr_null(vap);
	vap->va_fsid = (uint32_t)vp->v_mount->mnt_stat.f_fsid.val[0];
	vap->va_fileid = (uint32_t)ip->i_number;
	vap->va_mode = ip->iso_mode & 07777;
	vap->va_nlink = (int16_t)ip->iso_links;
	vap->va_uid = ip->iso_uid;
	vap->va_gid = ip->iso_gid;
	vap->va_atime = {ip->inode_atime.tv_sec, 0};
	vap->va_mtime = {ip->inode_mtime.tv_sec, 0};
	vap->va_ctime = {ip->inode_ctime.tv_sec, 0};
	vap->va_birthtime = {0, 0};
	vap->va_rdev = ip->iso_rdev;
	vap->va_size = ip->i_size;
	if (ip->i_size == 0 && vp->v_type == VLNK) {
		// A Rock Ridge link records no size: its target's length.
		char *buf = (char *)malloc(MAXPATHLEN, M_TEMP, M_WAITOK);
		struct iovec iov = {buf, MAXPATHLEN};
		struct uio uio = {&iov, 1, 0, MAXPATHLEN, UIO_SYSSPACE, UIO_READ, curthread};
		struct vop_readlink_args rl = {&vop_readlink_desc, vp, &uio, ap->a_cred};
		// uio_resid starts at MAXPATHLEN and falls by each byte moved, so an 11-byte target leaves
		// MAXPATHLEN - 11 and yields a size of 11. If the link can't be read the size stays 0 and
		// the call still succeeds.
		if (cd9660_readlink(&rl) == 0)
			vap->va_size = (uint64_t)(MAXPATHLEN - uio.uio_resid);
		free(buf, M_TEMP);
	}
	vap->va_flags = 0;
	vap->va_gen = 1;
	vap->va_blocksize = (uint32_t)ip->i_mnt->logical_block_size;
	vap->va_bytes = ip->i_size;
	vap->va_type = vp->v_type;
	vap->va_filerev = 0;
	return 0;
}

static int cd9660_setattr(void *v)
{
	struct vop_setattr_args *ap = (struct vop_setattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;
	// A field still holding its "no value" mark wasn't requested. Any real request to change
	// flags, owner, times or mode is refused, whatever the file type.
	if (vap->va_flags != VNOVAL32 || vap->va_uid != VNOVAL32 || vap->va_gid != VNOVAL32 ||
	    vap->va_atime.tv_sec != -1 || vap->va_mtime.tv_sec != -1 || vap->va_mode != 0xffff)
		return EROFS;
	// A size alone reaches this point. Directories and disc files refuse it, but for other types
	// it is accepted and ignored, so truncating a FIFO on open does not fail.
	if (vap->va_size != ~(uint64_t)0) {
		switch (vp->v_type) {
		case VDIR: return EISDIR;
		case VLNK:
		case VREG: return EROFS;
		default: return 0;
		}
	}
	return 0;
}

static int cd9660_open(void *v)
{
	struct vop_open_args *ap = (struct vop_open_args *)v;
	struct iso_node *ip = VTOI_ISO(ap->a_vp);
	// The VM object is sized from i_size so that the file can be mapped and paged.
	vnode_create_vobject(ap->a_vp, ip->i_size, ap->a_td);
	return 0;
}

static int cd9660_ioctl(void *v)
{
	struct vop_ioctl_args *ap = (struct vop_ioctl_args *)v;
	struct vnode *vp = ap->a_vp;
	if (vp->v_type == VCHR || vp->v_type == VBLK)
		return EOPNOTSUPP;
	// Returns the file's first block in logical blocks, not in 512-byte sectors.
	if (ap->a_command == FIOGETLBA) {
		*(int *)ap->a_data = (int)VTOI_ISO(vp)->iso_start;
		return 0;
	}
	return ENOTTY;
}

// Data moves to the caller through a copy of the block's bytes: no buffer
// is held while the caller's memory faults (its page may be this file's,
// read through this very block).
static int cd9660_read(void *v)
{
	struct vop_read_args *ap = (struct vop_read_args *)v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	struct iso_node *ip = VTOI_ISO(vp);
	struct iso_mnt *imp = ip->i_mnt;
	if (vp->v_type == VCHR || vp->v_type == VBLK)
		return EOPNOTSUPP;
	if (uio->uio_resid == 0)
		return 0;
	if (uio->uio_offset < 0)
		return EINVAL;
	ip->i_flag |= IN_ACCESS;
	int bsize = imp->logical_block_size;
	// The upper bits of a_ioflag carry the caller's sequential-access count. A count above 1 turns
	// read-ahead on even when the mount disables clustered reads.
	int seqcount = ap->a_ioflag >> IO_SEQSHIFT;
	bool readahead = !(vp->v_mount->mnt_flag & MF_NOCLUSTERR) || seqcount > 1;
	char *tmp = (char *)malloc((size_t)bsize, M_TEMP, M_WAITOK);
	int error = 0;
	int64_t n;
	// Each pass handles the part of one block that the request covers. With 2048-byte blocks, a
	// 7000-byte file and a 3000-byte request at 5000, the first pass copies 1144 bytes from block
	// 2 at 904, the second copies 856 from block 3, and the third finds diff 0 and stops.
	do {
		int64_t lbn = uio->uio_offset >> imp->im_bshift;
		int64_t on = uio->uio_offset & imp->im_bmask;
		n = bsize - on;
		if (n > uio->uio_resid)
			n = uio->uio_resid;
		int64_t diff = (int64_t)ip->i_size - uio->uio_offset;
		if (diff <= 0)
			break;
		if (diff < n)
			n = diff;
		int64_t blk = iso_devblk(imp, (int64_t)ip->iso_start + lbn);
		struct buf *bp;
		// Read-ahead is asked for only if the next block starts inside the file; otherwise it
		// would fetch blocks belonging to something else.
		if (readahead && ((lbn + 1) << imp->im_bshift) < (int64_t)ip->i_size) {
			int64_t rablk = iso_devblk(imp, (int64_t)ip->iso_start + lbn + 1);
			error = breadn(imp->im_devvp, blk, bsize, &rablk, &bsize, 1, nullptr, &bp);
		} else
			error = bread(imp->im_devvp, blk, bsize, nullptr, &bp);
		if (error != 0) {
			brelse(bp);
			break;
		}
		// b_resid counts bytes the device did not deliver. Trimming n to what arrived keeps
		// leftover buffer contents from reaching the caller; if nothing usable arrived, the loop
		// ends without an error.
		int64_t have = bsize - bp->b_resid;
		if (n > have - on)
			n = have - on;
		if (n > 0)
			bcopy(bp->b_data + on, tmp, (size_t)n);
		brelse(bp);
		if (n <= 0)
			break;
		// uiomove advances uio_offset and lowers uio_resid, and that is what moves the loop
		// forward.
		error = uiomove(tmp, (int)n, uio);
	} while (error == 0 && uio->uio_resid > 0 && n != 0);
	free(tmp, M_TEMP);
	return error;
}

// ---- Directory listings.

struct isoreaddir {
	// State of one listing call. saveent and assocent hold back an ordinary entry and an
	// associated one until a different name shows that their run is over; a d_namlen of 0 marks a
	// slot as empty.
	struct dirent saveent;
	struct dirent assocent;
	struct dirent current;
	int64_t saveoff;
	int64_t assocoff;
	int64_t curroff;
	struct uio *uio;
	// Resume position, moved only when an entry has really been delivered. curroff runs ahead of
	// it while entries are held back.
	int64_t uio_off;
	int eofflag;
	u_long *cookies;
	int ncookies;
};

// -1 when the entry does not fit: the listing stops there, without error.
static int iso_uiodir(struct isoreaddir *idp, struct dirent *dp, int64_t off)
{
	// off is the position just past the entry's record. It serves both as the entry's cookie and
	// as the offset from which the next call resumes.
	dp->d_name[dp->d_namlen] = 0;
	dp->d_reclen = GENERIC_DIRSIZ(dp->d_namlen);
	if (idp->uio->uio_resid < dp->d_reclen) {
		// Entries remain, so the caller must not be told that this is the end of the directory.
		idp->eofflag = 0;
		return -1;
	}
	if (idp->cookies != nullptr) {
		if (idp->ncookies <= 0) {
			idp->eofflag = 0;
			return -1;
		}
		*idp->cookies++ = (u_long)off;
		--idp->ncookies;
	}
	int error = uiomove(dp, dp->d_reclen, idp->uio);
	if (error != 0)
		return error;
	idp->uio_off = off;
	return 0;
}

// The default format lists one name for a run of versions: the last.
static int iso_shipdir(struct isoreaddir *idp)
{
	int cl = idp->current.d_namlen;
	const char *cname = idp->current.d_name;
	// A leading '=' marks an associated file. It is stripped for the comparison, so "=foo" and
	// "foo" count as the same name and are held together, one in each slot.
	bool assoc = cl > 1 && cname[0] == '=';
	if (assoc) {
		cl--;
		cname++;
	}
	struct dirent *dp = &idp->saveent;
	const char *sname = dp->d_name;
	int sl = dp->d_namlen;
	// With no ordinary entry held, the associated one supplies the name, minus its '='. If both
	// slots are empty sl becomes -1, and the test below ships nothing.
	if (sl == 0) {
		dp = &idp->assocent;
		sname = dp->d_name + 1;
		sl = dp->d_namlen - 1;
	}
	// A new name ends the run, so the held entries go out, associated one first. For "foo", "foo",
	// "bar", the second "foo" overwrites the first in its slot and "bar" then ships it, giving one
	// "foo".
	if (sl > 0 && (sl != cl || memcmp(sname, cname, (size_t)sl) != 0)) {
		int error;
		if (idp->assocent.d_namlen != 0) {
			if ((error = iso_uiodir(idp, &idp->assocent, idp->assocoff)) != 0)
				return error;
			// Each slot is emptied once shipped, because only one of the two is refilled below and
			// the other would otherwise be listed again.
			idp->assocent.d_namlen = 0;
		}
		if (idp->saveent.d_namlen != 0) {
			if ((error = iso_uiodir(idp, &idp->saveent, idp->saveoff)) != 0)
				return error;
			idp->saveent.d_namlen = 0;
		}
	}
	// The record length is needed here because the copies below move only the used part of the
	// entry.
	idp->current.d_reclen = GENERIC_DIRSIZ(idp->current.d_namlen);
	if (assoc) {
		idp->assocoff = idp->curroff;
		memcpy(&idp->assocent, &idp->current, idp->current.d_reclen);
	} else {
		idp->saveoff = idp->curroff;
		memcpy(&idp->saveent, &idp->current, idp->current.d_reclen);
	}
	return 0;
}

static int cd9660_readdir(void *v)
{
	struct vop_readdir_args *ap = (struct vop_readdir_args *)v;
	struct vnode *vdp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	struct iso_node *dp = VTOI_ISO(vdp);
	struct iso_mnt *imp = dp->i_mnt;
	int bsize = imp->logical_block_size;
	int64_t bmask = imp->im_bmask;
	if (vdp->v_type != VDIR)
		return ENOTDIR;
	if (uio->uio_offset < 0)
		return EINVAL;
	struct isoreaddir *idp = (struct isoreaddir *)malloc(sizeof(*idp), M_TEMP, M_WAITOK | M_ZERO);
	idp->uio = uio;
	u_long *cookies = nullptr;
	int ncookies = 0;
	if (ap->a_ncookies != nullptr) {
		// Sets the upper limit on cookies for this call. iso_uiodir stops the listing when they
		// run out, so the array can't be overrun.
		ncookies = uio->uio_resid / 16;
		cookies = (u_long *)malloc(sizeof(u_long) * (size_t)(ncookies > 0 ? ncookies : 1), M_TEMP, M_WAITOK);
		idp->cookies = cookies;
		idp->ncookies = ncookies;
	}
	idp->eofflag = 1;
	idp->curroff = uio->uio_offset;
	idp->uio_off = uio->uio_offset;
	struct buf *bp = nullptr;
	int error = 0;
	int64_t entryoffsetinblock = idp->curroff & bmask;
	// The loop loads a block only when it reaches a block boundary, so a listing resumed in
	// mid-block needs its block loaded first. At or past the end of the directory nothing is
	// loaded, and the loop doesn't run.
	if (entryoffsetinblock != 0 && idp->curroff < (int64_t)dp->i_size &&
	    (error = cd9660_blkatoff(vdp, idp->curroff, nullptr, &bp)) != 0) {
		free(idp, M_TEMP);
		free(cookies, M_TEMP);
		return error;
	}
	int64_t endsearch = dp->i_size;
	char *name = (char *)malloc(ISO_NAME_BUF, M_TEMP, M_WAITOK);
	while (idp->curroff < endsearch) {
		if ((idp->curroff & bmask) == 0) {
			if (bp != nullptr)
				brelse(bp);
			bp = nullptr;
			if ((error = cd9660_blkatoff(vdp, idp->curroff, nullptr, &bp)) != 0)
				break;
			entryoffsetinblock = 0;
		}
		const iso_directory_record *ep = (const iso_directory_record *)(bp->b_data + entryoffsetinblock);
		int reclen = isonum_711(ep->length);
		// Records do not cross blocks, and a zero length means the rest of this one is padding.
		// With 2048-byte blocks, curroff 2000 moves to 2048, where the boundary test loads the
		// next block and resets the offset within it.
		if (reclen == 0) {
			idp->curroff = (idp->curroff & ~bmask) + bsize;
			continue;
		}
		int namelen = isonum_711(ep->name_len);
		// The lengths come from the disc, so before the name is used the record must hold its
		// fixed part and its name and must end inside the block.
		if (reclen < ISO_DIRREC_MIN || entryoffsetinblock + reclen > bsize || reclen < ISO_DIRREC_MIN + namelen) {
			error = EINVAL;
			break;
		}
		uint8_t isoflags = iso_rec_flags(ep, imp);
		// A directory is numbered by isodirino, any other file by the byte address of its record.
		// With 2048-byte blocks, iso_start 20 and a record at directory offset 2148, that is (21
		// << 11) + 100 = 43108. cd9660_readlink splits a node's number the same way to find its
		// record.
		if (isoflags & ISO_FLAG_DIRECTORY)
			idp->current.d_fileno = (uint32_t)isodirino(ep, imp);
		else
			idp->current.d_fileno = (uint32_t)((((int64_t)dp->iso_start + (idp->curroff >> imp->im_bshift))
						       << imp->im_bshift) +
			    entryoffsetinblock);
		idp->current.d_type = 0;
		// Advanced before the entry is shipped, so that the offset given to iso_uiodir points to
		// the next record and a resumed listing doesn't repeat this one.
		idp->curroff += reclen;
		int outlen = 0;
		switch (imp->iso_ftype) {
		case ISOFMT_ROCKRIDGE: {
			uint16_t altlen = 0;
			cd9660_ino_t fileno = idp->current.d_fileno;
			cd9660_rrip_getname(ep, name, &altlen, &fileno, imp, bp);
			idp->current.d_fileno = (uint32_t)fileno;
			outlen = altlen;
			// An empty name means the record is not to be listed. The break leaves only the
			// switch, and the walk goes on.
			if (outlen == 0)
				break;
			memcpy(idp->current.d_name, name, (size_t)outlen);
			idp->current.d_namlen = (uint8_t)outlen;
			error = iso_uiodir(idp, &idp->current, idp->curroff);
			break;
		}
		default:
			// Name bytes 0 and 1 stand for the directory itself and its parent. Copying one or two
			// bytes of ".." gives "." or "..", and both bypass the held slots.
			if (namelen == 1 && (ep->name[0] == 0 || ep->name[0] == 1)) {
				idp->current.d_namlen = ep->name[0] == 0 ? 1 : 2;
				memcpy(idp->current.d_name, "..", idp->current.d_namlen);
				error = iso_uiodir(idp, &idp->current, idp->curroff);
				break;
			}
			isofntrans(ep->name, namelen, (uint8_t *)name, &outlen, imp->iso_ftype == ISOFMT_9660,
			    isoflags & ISO_FLAG_ASSOCIATED, imp->joliet_level, (int)imp->im_flags, imp->im_d2l);
			// d_namlen is eight bits wide, so a longer translated name is cut to 255 bytes.
			if (outlen > 255)
				outlen = 255;
			memcpy(idp->current.d_name, name, (size_t)outlen);
			idp->current.d_namlen = (uint8_t)outlen;
			if (imp->iso_ftype == ISOFMT_DEFAULT)
				error = iso_shipdir(idp);
			else
				error = iso_uiodir(idp, &idp->current, idp->curroff);
			break;
		}
		if (error != 0)
			break;
		entryoffsetinblock += reclen;
	}
	free(name, M_TEMP);
	// An empty name differs from whatever is held, so this call flushes the last run. It is
	// skipped when the listing stopped early: undelivered entries lie beyond uio_off and are read
	// again next time.
	if (error == 0 && imp->iso_ftype == ISOFMT_DEFAULT) {
		idp->current.d_namlen = 0;
		error = iso_shipdir(idp);
	}
	// -1 is iso_uiodir's private sign for a full buffer, which to the caller is a normal, partial
	// listing.
	if (error < 0)
		error = 0;
	// On success the cookie array passes to the caller along with the number used; on error it is
	// freed here.
	if (ap->a_ncookies != nullptr) {
		if (error != 0)
			free(cookies, M_TEMP);
		else {
			*ap->a_ncookies = ncookies - idp->ncookies;
			*ap->a_cookies = cookies;
		}
	}
	if (bp != nullptr)
		brelse(bp);
	// uiomove advanced uio_offset by the bytes copied out, which is not a directory position, so
	// the resume offset replaces it.
	uio->uio_offset = idp->uio_off;
	if (ap->a_eofflag != nullptr)
		*ap->a_eofflag = idp->eofflag;
	free(idp, M_TEMP);
	return error;
}

// ---- Symbolic links: the SL entries of the node's own record.

static int cd9660_readlink(void *v)
{
	struct vop_readlink_args *ap = (struct vop_readlink_args *)v;
	struct iso_node *ip = VTOI_ISO(ap->a_vp);
	struct iso_mnt *imp = ip->i_mnt;
	struct uio *uio = ap->a_uio;
	if (imp->iso_ftype != ISOFMT_ROCKRIDGE)
		return EINVAL;
	int bsize = imp->logical_block_size;
	// The inode number is the byte address of the link's directory record: with 2048-byte blocks,
	// 43108 gives block 21, offset 100. Both parts are checked against the volume and block sizes
	// before use.
	int64_t lbn = (int64_t)(ip->i_number >> imp->im_bshift);
	int off = (int)(ip->i_number & (cd9660_ino_t)imp->im_bmask);
	if (lbn >= imp->volume_space_size || off + ISO_DIRREC_MIN > bsize)
		return EINVAL;
	struct buf *bp;
	int error = bread(imp->im_devvp, iso_devblk(imp, lbn), bsize, nullptr, &bp);
	if (error != 0) {
		brelse(bp);
		return EINVAL;
	}
	const iso_directory_record *ep = (const iso_directory_record *)(bp->b_data + off);
	int reclen = isonum_711(ep->length);
	if (reclen < ISO_DIRREC_MIN || off + reclen > bsize || reclen < ISO_DIRREC_MIN + isonum_711(ep->name_len)) {
		brelse(bp);
		return EINVAL;
	}
	char *symname = (char *)malloc(MAXPATHLEN, M_TEMP, M_WAITOK);
	uint16_t symlen = 0;
	// ep points into the buffer, so the buffer is released only after the target has been copied
	// to symname, and before uiomove touches the caller's memory.
	int ok = cd9660_rrip_getsymname(ep, symname, &symlen, imp, bp);
	brelse(bp);
	if (!ok) {
		free(symname, M_TEMP);
		return EINVAL;
	}
	error = uiomove(symname, symlen, uio);
	free(symname, M_TEMP);
	return error;
}

// ---- Blocks.

static int cd9660_bmap(void *v)
{
	struct vop_bmap_args *ap = (struct vop_bmap_args *)v;
	struct iso_node *ip = VTOI_ISO(ap->a_vp);
	struct iso_mnt *imp = ip->i_mnt;
	if (ap->a_bop != nullptr)
		*ap->a_bop = &imp->im_devvp->v_bufobj;
	// A caller may ask only for the device's buffer object, in which case no block is computed.
	if (ap->a_bnp == nullptr)
		return 0;
	*ap->a_bnp = ((int64_t)ip->iso_start + ap->a_bn) << (imp->im_bshift - 9);
	// Tells how many blocks after this one can join the same transfer, capped at 64 KB in total.
	// With 2048-byte blocks and a 100000-byte file there are 48 full blocks: block 3 has 44 after
	// it, cut to 31, while block 40 gets 7.
	if (ap->a_runp != nullptr) {
		int64_t nblk = ((int64_t)ip->i_size >> imp->im_bshift) - ap->a_bn - 1;
		int64_t cap = (65536 >> imp->im_bshift) - 1;
		if (nblk <= 0)
			*ap->a_runp = 0;
		else
			*ap->a_runp = (int)(nblk > cap ? cap : nblk);
	}
	if (ap->a_runb != nullptr)
		*ap->a_runb = 0;
	return 0;
}

static int cd9660_strategy(void *v)
{
	struct vop_strategy_args *ap = (struct vop_strategy_args *)v;
	struct buf *bp = ap->a_bp;
	struct vnode *vp = ap->a_vp;
	// A device node recorded on the disc has no blocks here: refused,
	// never a stop the disc's contents could cause.
	if (vp->v_type == VBLK || vp->v_type == VCHR) {
		// The failure travels in the buffer, and bufdone wakes whoever waits on it; the return
		// value stays 0.
		bp->b_error = EOPNOTSUPP;
		bp->b_iostatus |= BIO_IOERROR;
		bufdone(bp);
		return 0;
	}
	struct iso_node *ip = VTOI_ISO(vp);
	struct iso_mnt *imp = ip->i_mnt;
	// Equal numbers mean that the block is not yet translated. The result is in 512-byte sectors:
	// with 2048-byte blocks, iso_start 20 and logical block 3 give 23 << 2 = 92, and b_diskoffset
	// becomes 47104.
	if (bp->b_blkno == bp->b_lblkno)
		bp->b_blkno = ((int64_t)ip->iso_start + bp->b_lblkno) << (imp->im_bshift - 9);
	bp->b_diskoffset = bp->b_blkno * 512;
	struct bufobj *bo = imp->im_bo;
	bo->bo_ops->bop_strategy(bo, bp);
	return 0;
}

static int cd9660_pathconf(void *v)
{
	struct vop_pathconf_args *ap = (struct vop_pathconf_args *)v;
	struct iso_mnt *imp = VTOI_ISO(ap->a_vp)->i_mnt;
	register_t r;
	switch (ap->a_name) {
	case _PC_LINK_MAX: r = 1; break;
	case _PC_NAME_MAX: r = imp->iso_ftype == ISOFMT_ROCKRIDGE ? 255 : 37; break;
	case _PC_PATH_MAX: r = 1024; break;
	case _PC_PIPE_BUF: r = 512; break;
	case _PC_CHOWN_RESTRICTED: r = 1; break;
	case _PC_NO_TRUNC: r = 1; break;
	// An unknown name fails without touching *a_retval.
	default: return EINVAL;
	}
	*ap->a_retval = r;
	return 0;
}

static int cd9660_advlock(void *v)
{
	struct vop_advlock_args *ap = (struct vop_advlock_args *)v;
	struct iso_node *ip = VTOI_ISO(ap->a_vp);
	// The file size lets lock ranges given relative to the end of the file be resolved.
	return lf_advlock(ap, &ip->i_lockf, (int64_t)ip->i_size);
}

static int cd9660_inactive(void *v)
{
	struct vop_inactive_args *ap = (struct vop_inactive_args *)v;
	struct vnode *vp = ap->a_vp;
	struct iso_node *ip = VTOI_ISO(vp);
	if (ip == nullptr)
		return 0;
	// Drops the per-use flags, including the IN_ACCESS set by reads; nothing is written back to
	// the disc.
	ip->i_flag = 0;
	// A node that never became a file is not kept.
	if (ip->iso_mode == 0)
		vrecycle(vp, ap->a_td);
	return 0;
}

static int cd9660_reclaim(void *v)
{
	struct vop_reclaim_args *ap = (struct vop_reclaim_args *)v;
	struct vnode *vp = ap->a_vp;
	struct iso_node *ip = VTOI_ISO(vp);
	// Order matters: the VM object goes while the node is still attached, and the vnode leaves the
	// hash before its node is freed, so that no lookup can find a half-dismantled one.
	vnode_destroy_vobject(vp);
	vfs_hash_remove(vp);
	// Gives back the node's own reference on the device vnode, so whoever sets i_mnt must have
	// taken one.
	if (ip != nullptr && ip->i_mnt != nullptr)
		vrele(ip->i_mnt->im_devvp);
	VI_LOCK(vp);
	// Cleared under the interlock before the free, so that v_data never points to freed memory.
	vp->v_data = nullptr;
	VI_UNLOCK(vp);
	free(ip, M_ISOFSNODE);
	return 0;
}

static int cd9660_print(void *v)
{
	struct vop_print_args *ap = (struct vop_print_args *)v;
	printf("\tino %ju\n", (uintmax_t)VTOI_ISO(ap->a_vp)->i_number);
	return 0;
}

// Built at compile time. Operations not set here fall through to default_vnodeops. Lookups try the
// name cache first and reach cd9660_lookup only on a miss.
constinit struct vop_vector cd9660_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_lookup = vfs_cache_lookup;
	v.vop_cachedlookup = cd9660_lookup;
	v.vop_open = cd9660_open;
	v.vop_access = cd9660_access;
	v.vop_getattr = cd9660_getattr;
	v.vop_setattr = cd9660_setattr;
	v.vop_read = cd9660_read;
	v.vop_ioctl = cd9660_ioctl;
	v.vop_readdir = cd9660_readdir;
	v.vop_readlink = cd9660_readlink;
	v.vop_inactive = cd9660_inactive;
	v.vop_reclaim = cd9660_reclaim;
	v.vop_bmap = cd9660_bmap;
	v.vop_strategy = cd9660_strategy;
	v.vop_pathconf = cd9660_pathconf;
	v.vop_advlock = cd9660_advlock;
	v.vop_print = cd9660_print;
	return v;
}();

// FIFOs on the disc: the pipe pair from fifofs, the node from here.
constinit struct vop_vector cd9660_fifoops = [] {
	// Open, read and the other operations not set here come from fifo_specops, so pipe data never
	// touches the disc's blocks.
	struct vop_vector v = {};
	v.vop_default = &fifo_specops;
	v.vop_access = cd9660_access;
	v.vop_getattr = cd9660_getattr;
	v.vop_setattr = cd9660_setattr;
	v.vop_inactive = cd9660_inactive;
	v.vop_reclaim = cd9660_reclaim;
	v.vop_print = cd9660_print;
	return v;
}();
