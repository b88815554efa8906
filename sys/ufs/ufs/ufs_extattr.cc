// Extended attributes of UFS2 files: the area of up to two blocks hanging
// off the inode's extended-block pointers, read whole into a private copy,
// changed there and written back whole.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/ioflag.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/priv.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/extattr.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/inode.h"

MALLOC_DEFINE(M_FFSEA, "ffs extattr", "extended-attribute areas of open UFS2 files");

bool ffs_ea_next(const uint8_t *area, int len, int *pos, struct ea_record *r)
{
	int at = *pos;
	if (area == nullptr || at < 0 || at > len || len - at < (int)sizeof(ea_record_header))
		return false;
	const ea_record_header *h = (const ea_record_header *)(area + at);
	uint32_t l = (uint32_t)h->length[0] | (uint32_t)h->length[1] << 8 | (uint32_t)h->length[2] << 16 |
	    (uint32_t)h->length[3] << 24;
	if (l == 0 || l > (uint32_t)(len - at))
		return false;
	int n = h->name_length;
	// Header, name and both paddings must fit in the record, or its
	// content length would run backwards.
	uint32_t fixed = (uint32_t)(sizeof(ea_record_header) + n + ea_name_pad(n) + h->content_pad);
	if (fixed > l)
		return false;
	r->start = at;
	r->length = (int)l;
	r->name_space = h->name_space;
	r->name_length = n;
	r->name = area + at + sizeof(ea_record_header);
	r->content = at + (int)sizeof(ea_record_header) + n + ea_name_pad(n);
	r->content_length = (int)(l - fixed);
	*pos = at + (int)l;
	return true;
}

// The record of that name, or false; *end is where the walk stopped.
static bool ea_find(const uint8_t *area, int len, int nspace, const char *name, struct ea_record *found, int *end)
{
	size_t n = strlen(name);
	int pos = 0;
	struct ea_record r;
	bool hit = false;
	while (ffs_ea_next(area, len, &pos, &r)) {
		if (!hit && r.name_space == nspace && (size_t)r.name_length == n && memcmp(r.name, name, n) == 0) {
			*found = r;
			hit = true;
		}
	}
	if (end != nullptr)
		*end = pos;
	return hit;
}

int ffs_findextattr(const uint8_t *area, int len, int nspace, const char *name, const uint8_t **eap,
    const uint8_t **eac)
{
	struct ea_record r;
	if (!ea_find(area, len, nspace, name, &r, nullptr))
		return -1;
	if (eap != nullptr)
		*eap = area + r.start;
	if (eac != nullptr)
		*eac = area + r.content;
	return r.content_length;
}

static int64_t ea_max(const superblock *fs) { return 2 * (int64_t)fs->fs_blocksize; }

// Whether the dinode's area size and pointers can be used: within two
// blocks, each pointer inside the area naming a run of the file system
// clear of the groups' own areas, none past the area.
static bool ea_dinode_ok(struct inode *ip)
{
	const superblock *fs = ip->fs;
	const dinode_v2 *dp = ip->dinode.v2;
	int64_t size = dp->dino_extsize;
	if (size < 0 || size > ea_max(fs))
		return false;
	for (int i = 0; i < 2; i++) {
		int64_t a = dp->dino_extblocks[i];
		if (a == 0)
			continue;
		if ((int64_t)i * fs->fs_blocksize >= size)
			return false;
		if (!ffs_frag_run_ok(fs, a, frags_of_size(fs, block_size_at(fs, (uint64_t)size, i))))
			return false;
	}
	return true;
}

static void ea_bad(struct inode *ip)
{
	printf("%s: bad extended-attribute area, ino %u\n", ip->fs->fs_last_mount, ip->number);
}

// The area of a file being freed: under soft updates its blocks go once
// the inode without them is on disk.
void ffs_ext_release_freed(struct inode *ip)
{
	if (!ip_ufs1(ip) && (ip->vnode->v_mount->mnt_flag & MF_SOFTDEP) && ea_dinode_ok(ip) &&
	    (ip->dinode.v2->dino_extblocks[0] != 0 || ip->dinode.v2->dino_extblocks[1] != 0)) {
		softdep_setup_freeblocks(ip, 0, SD_FREE_EXT);
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		return;
	}
	ffs_ext_release(ip);
}

void ffs_ext_release(struct inode *ip)
{
	if (ip_ufs1(ip))
		return;
	superblock *fs = ip->fs;
	dinode_v2 *dp = ip->dinode.v2;
	int64_t freed = 0;
	// Damaged pointers are dropped, not freed: the space is only lost.
	if (ea_dinode_ok(ip)) {
		for (int i = 0; i < 2; i++) {
			int64_t a = dp->dino_extblocks[i];
			if (a == 0)
				continue;
			int64_t sz = block_size_at(fs, (uint64_t)dp->dino_extsize, i);
			ffs_blkfree(ip->ufsmount, a, sz, ip->number);
			freed += sz / 512;
		}
	}
	if (dp->dino_extsize == 0 && dp->dino_extblocks[0] == 0 && dp->dino_extblocks[1] == 0)
		return;
	dp->dino_extblocks[0] = dp->dino_extblocks[1] = 0;
	dp->dino_extsize = 0;
	int64_t b = ip_blocks(ip) - freed;
	ip_set_blocks(ip, b < 0 ? 0 : b);
	ip->inode_flags |= INO_CHANGED | INO_UPDATED;
}

// The old area goes before a smaller one is written: its blocks are freed
// only once the inode that no longer names them is on disk (under soft
// updates, by the deferred release), so that a crash never finds them
// named by this inode and taken by another file.
static int ffs_ext_shrink(struct vnode *vp)
{
	struct inode *ip = VTOI(vp);
	if (vp->v_mount->mnt_flag & MF_SOFTDEP) {
		ffs_ext_release_freed(ip);
		return 0;
	}
	superblock *fs = ip->fs;
	dinode_v2 *dp = ip->dinode.v2;
	int64_t blk[2], sz[2], freed = 0;
	for (int i = 0; i < 2; i++) {
		blk[i] = dp->dino_extblocks[i];
		sz[i] = block_size_at(fs, (uint64_t)dp->dino_extsize, i);
		if (blk[i] != 0)
			freed += sz[i] / 512;
		dp->dino_extblocks[i] = 0;
	}
	dp->dino_extsize = 0;
	int64_t b = ip_blocks(ip) - freed;
	ip_set_blocks(ip, b < 0 ? 0 : b);
	ip->inode_flags |= INO_CHANGED | INO_UPDATED;
	// Not on disk: the blocks stay allocated, lost rather than shared.
	int error = ffs_update(vp, 1);
	if (error != 0)
		return error;
	for (int i = 0; i < 2; i++)
		if (blk[i] != 0)
			ffs_blkfree(ip->ufsmount, blk[i], sz[i], ip->number);
	return 0;
}

static int ffs_open_ea(struct vnode *vp, struct ucred *, struct thread *)
{
	struct inode *ip = VTOI(vp);
	if (ip->ea_area != nullptr)
		return EBUSY;
	const superblock *fs = ip->fs;
	const dinode_v2 *dp = ip->dinode.v2;
	if (!ea_dinode_ok(ip)) {
		ea_bad(ip);
		return EIO;
	}
	int64_t size = dp->dino_extsize, bsize = fs->fs_blocksize;
	uint8_t *area = (uint8_t *)malloc(size > 0 ? (size_t)size : 1, M_FFSEA, M_WAITOK | M_ZERO);
	int error = 0;
	bool moved = false;
	for (int i = 0; (int64_t)i * bsize < size; i++) {
		int64_t a = dp->dino_extblocks[i];
		if (a == 0)
			continue;
		int64_t sz = block_size_at(fs, (uint64_t)size, i);
		int64_t want = size - i * bsize < bsize ? size - i * bsize : bsize;
		struct buf *bp;
		if ((error = bread(ip->ufsmount->devvp, frag_to_sector(fs, a), (int)sz, nullptr, &bp)) != 0) {
			brelse(bp);
			break;
		}
		bcopy(bp->b_data, area + i * bsize, (size_t)want);
		brelse(bp);
		moved = true;
	}
	if ((error == 0 || moved) && (vp->v_mount->mnt_flag & MF_NOATIME) == 0)
		ip->inode_flags |= INO_ACCESSED;
	// Part of an area is never taken for the whole: committed, it would
	// lose the rest.
	if (error != 0) {
		free(area, M_FFSEA);
		return error;
	}
	ip->ea_area = area;
	ip->ea_len = (int)size;
	ip->ea_error = 0;
	return 0;
}

// Writes len bytes of area as the file's whole extended-attribute area.
static int ffs_ea_write(struct vnode *vp, const uint8_t *area, int len, struct ucred *cred)
{
	struct inode *ip = VTOI(vp);
	superblock *fs = ip->fs;
	dinode_v2 *dp = ip->dinode.v2;
	int64_t bsize = fs->fs_blocksize;
	if (fs->fs_readonly)
		return EROFS;
	if (len > ea_max(fs))
		return EFBIG;
	if (!ea_dinode_ok(ip)) {
		ea_bad(ip);
		return EIO;
	}
	bool released = false;
	if (len < dp->dino_extsize) {
		int error = ffs_ext_shrink(vp);
		if (error != 0)
			return error;
		released = true;
	}
	bool async = (vp->v_mount->mnt_flag & MF_ASYNC) != 0;
	bool softdep = (vp->v_mount->mnt_flag & MF_SOFTDEP) != 0;
	int error = 0;
	int64_t written = 0;
	for (int i = 0; written < len; i++) {
		int64_t xfer = len - written < bsize ? len - written : bsize;
		bool fresh = dp->dino_extblocks[i] == 0;
		struct buf *bp;
		if ((error = ffs_balloc(vp, written, (int)xfer, cred, IO_EXT, &bp)) != 0)
			break;
		if (written + xfer > dp->dino_extsize)
			dp->dino_extsize = (int32_t)(written + xfer);
		bzero(bp->b_data, (size_t)bp->b_bcount);
		bcopy(area + written, bp->b_data, (size_t)xfer);
		// A new block's pointer waits for it (and its map) under soft
		// updates.
		if (fresh && softdep)
			bdwrite(bp);
		else if (async)
			bawrite(bp);
		else
			error = bwrite(bp);
		written += xfer;
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		if (error != 0)
			break;
	}
	if (written > 0 && cred != nullptr && suser_cred(cred, PRIV_ALLOWJAIL) != 0)
		ip_set_mode(ip, ip->mode & ~(04000 | 02000));
	if (error == 0 && (written > 0 || released))
		error = ffs_update(vp, 1);
	return error;
}

static int ffs_close_ea(struct vnode *vp, int commit, struct ucred *cred, struct thread *)
{
	struct inode *ip = VTOI(vp);
	if (ip->ea_area == nullptr)
		return EINVAL;
	int error = ip->ea_error;
	if (commit && error == 0) {
		if (cred == nullptr)
			cred = vp->v_mount->mnt_cred;
		error = ffs_ea_write(vp, ip->ea_area, ip->ea_len, cred);
	}
	ffs_ea_drop(ip);
	return error;
}

void ffs_ea_drop(struct inode *ip)
{
	if (ip->ea_area != nullptr)
		free(ip->ea_area, M_FFSEA);
	ip->ea_area = nullptr;
	ip->ea_len = 0;
	ip->ea_error = 0;
}

// A failure inside a batch the caller opened is kept for its commit.
static void ea_latch(struct inode *ip, int error)
{
	if (ip->ea_area != nullptr && ip->ea_error == 0)
		ip->ea_error = error;
}

// Ends a change that failed: an area opened for it closes unchanged, one
// the caller holds open keeps the error.
static int ea_fail(struct vnode *vp, bool here, int error, struct ucred *cred, struct thread *td)
{
	if (here)
		(void)ffs_close_ea(vp, 0, cred, td);
	else
		ea_latch(VTOI(vp), error);
	return error;
}

int ffs_openextattr(void *v)
{
	struct vop_openextattr_args *ap = (struct vop_openextattr_args *)v;
	if (ap->a_vp->v_type == VCHR)
		return EOPNOTSUPP;
	return ffs_open_ea(ap->a_vp, ap->a_cred, ap->a_td);
}

int ffs_closeextattr(void *v)
{
	struct vop_closeextattr_args *ap = (struct vop_closeextattr_args *)v;
	if (ap->a_vp->v_type == VCHR)
		return EOPNOTSUPP;
	return ffs_close_ea(ap->a_vp, ap->a_commit, ap->a_cred, ap->a_td);
}

int ffs_getextattr(void *v)
{
	struct vop_getextattr_args *ap = (struct vop_getextattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct inode *ip = VTOI(vp);
	if (vp->v_type == VCHR)
		return EOPNOTSUPP;
	int error = extattr_check_cred(vp, ap->a_attrnamespace, ap->a_cred, ap->a_td, VREAD);
	if (error != 0)
		return error;
	bool here = ip->ea_area == nullptr;
	if (here && (error = ffs_open_ea(vp, ap->a_cred, ap->a_td)) != 0)
		return error;
	const uint8_t *c;
	int n = ffs_findextattr(ip->ea_area, ip->ea_len, ap->a_attrnamespace, ap->a_name, nullptr, &c);
	if (n < 0)
		error = ENOATTR;
	else if (ap->a_size != nullptr)
		*ap->a_size = (size_t)n;
	else if (ap->a_uio != nullptr)
		error = uiomove((void *)c, n, ap->a_uio);
	if (here)
		(void)ffs_close_ea(vp, 0, ap->a_cred, ap->a_td);
	return error;
}

int ffs_setextattr(void *v)
{
	struct vop_setextattr_args *ap = (struct vop_setextattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct inode *ip = VTOI(vp);
	struct ucred *cred = ap->a_cred;
	struct thread *td = ap->a_td;
	if (vp->v_type == VCHR)
		return EOPNOTSUPP;
	size_t nlen = strlen(ap->a_name);
	if (nlen == 0 || nlen > EA_NAME_MAX)
		return EINVAL;
	struct uio *uio = ap->a_uio;
	if (uio == nullptr)
		return EOPNOTSUPP;
	int error = extattr_check_cred(vp, ap->a_attrnamespace, cred, td, VWRITE);
	if (error != 0) {
		ea_latch(ip, error);
		return error;
	}
	bool here = ip->ea_area == nullptr;
	if (here && (error = ffs_open_ea(vp, cred, td)) != 0)
		return error;
	int n = (int)nlen, p = ea_name_pad(n);
	int64_t m = uio->uio_resid;
	int64_t max = ea_max(ip->fs);
	if (m < 0 || m > max)
		return ea_fail(vp, here, ENOSPC, cred, td);
	int q = ea_content_pad(m);
	int64_t reclen = (int64_t)sizeof(ea_record_header) + n + p + m + q;
	// Before the new record, and after it: what the old one had around
	// it, or every record the walk could read.
	struct ea_record old;
	int end = 0;
	int64_t head, tail_from;
	if (ea_find(ip->ea_area, ip->ea_len, ap->a_attrnamespace, ap->a_name, &old, &end)) {
		head = old.start;
		tail_from = old.start + old.length;
	} else {
		head = end;
		tail_from = ip->ea_len;
	}
	int64_t tail = ip->ea_len - tail_from;
	int64_t newlen = head + reclen + tail;
	if (newlen > max)
		return ea_fail(vp, here, ENOSPC, cred, td);
	uint8_t *na = (uint8_t *)malloc(newlen > 0 ? (size_t)newlen : 1, M_FFSEA, M_WAITOK | M_ZERO);
	bcopy(ip->ea_area, na, (size_t)head);
	ea_record_header *h = (ea_record_header *)(na + head);
	for (int i = 0; i < 4; i++)
		h->length[i] = (uint8_t)(reclen >> (8 * i));
	h->name_space = (uint8_t)ap->a_attrnamespace;
	h->content_pad = (uint8_t)q;
	h->name_length = (uint8_t)n;
	bcopy(ap->a_name, na + head + sizeof(*h), nlen);
	if ((error = uiomove(na + head + sizeof(*h) + n + p, (int)m, uio)) != 0) {
		free(na, M_FFSEA);
		return ea_fail(vp, here, error, cred, td);
	}
	bcopy(ip->ea_area + tail_from, na + head + reclen, (size_t)tail);
	free(ip->ea_area, M_FFSEA);
	ip->ea_area = na;
	ip->ea_len = (int)newlen;
	if (here)
		return ffs_close_ea(vp, 1, cred, td);
	return 0;
}

int ffs_listextattr(void *v)
{
	struct vop_listextattr_args *ap = (struct vop_listextattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct inode *ip = VTOI(vp);
	if (vp->v_type == VCHR)
		return EOPNOTSUPP;
	int error = extattr_check_cred(vp, ap->a_attrnamespace, ap->a_cred, ap->a_td, VREAD);
	if (error != 0)
		return error;
	bool here = ip->ea_area == nullptr;
	if (here && (error = ffs_open_ea(vp, ap->a_cred, ap->a_td)) != 0)
		return error;
	if (ap->a_size != nullptr)
		*ap->a_size = 0;
	int pos = 0;
	struct ea_record r;
	while (error == 0 && ffs_ea_next(ip->ea_area, ip->ea_len, &pos, &r)) {
		if (r.name_space != ap->a_attrnamespace)
			continue;
		if (ap->a_size != nullptr)
			*ap->a_size += (size_t)r.name_length + 1;
		else if (ap->a_uio != nullptr) {
			uint8_t nl = (uint8_t)r.name_length;
			if ((error = uiomove(&nl, 1, ap->a_uio)) == 0)
				error = uiomove((void *)r.name, r.name_length, ap->a_uio);
		}
	}
	if (here)
		(void)ffs_close_ea(vp, 0, ap->a_cred, ap->a_td);
	return error;
}

int ffs_deleteextattr(void *v)
{
	struct vop_deleteextattr_args *ap = (struct vop_deleteextattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct inode *ip = VTOI(vp);
	struct ucred *cred = ap->a_cred;
	struct thread *td = ap->a_td;
	if (vp->v_type == VCHR)
		return EOPNOTSUPP;
	if (ap->a_name[0] == '\0')
		return EINVAL;
	int error = extattr_check_cred(vp, ap->a_attrnamespace, cred, td, VWRITE);
	if (error != 0) {
		ea_latch(ip, error);
		return error;
	}
	bool here = ip->ea_area == nullptr;
	if (here && (error = ffs_open_ea(vp, cred, td)) != 0)
		return error;
	struct ea_record old;
	if (!ea_find(ip->ea_area, ip->ea_len, ap->a_attrnamespace, ap->a_name, &old, nullptr)) {
		if (here)
			(void)ffs_close_ea(vp, 0, cred, td);
		return ENOATTR;
	}
	int newlen = ip->ea_len - old.length;
	uint8_t *na = (uint8_t *)malloc(newlen > 0 ? (size_t)newlen : 1, M_FFSEA, M_WAITOK | M_ZERO);
	bcopy(ip->ea_area, na, (size_t)old.start);
	bcopy(ip->ea_area + old.start + old.length, na + old.start, (size_t)(ip->ea_len - old.start - old.length));
	free(ip->ea_area, M_FFSEA);
	ip->ea_area = na;
	ip->ea_len = newlen;
	if (here)
		return ffs_close_ea(vp, 1, cred, td);
	return 0;
}
