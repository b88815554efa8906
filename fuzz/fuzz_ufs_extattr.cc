// Extended-attribute areas of UFS2 inodes, as an image holds them: the
// input's area is taken as the open copy of a file's area and worked on by
// the file system's own get, list, set and delete (no disk below: with the
// area open, changes stay in the copy until its close). Every answer must
// be 0 or an errno of the calls; after each change every record the walk
// reads must lie inside the area and the area must stay within two blocks;
// a crash, a sanitizer report or a panic is a finding.
//
// Input: [1 byte: block size, 4096 << (b % 4)][2 bytes: area length]
//        [the area][records: 1 byte op and name space, 1 byte name length,
//        the name, 2 bytes value length]; op bits 0-1 get, set, delete,
//        list; bits 2-3 the name space; bit 4 asks get and list for the
//        size alone
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/extattr.h"
#include "ufs/ufs/inode.h"

MALLOC_DECLARE(M_FFSEA);

namespace {

void fz_check(bool ok, const char *what)
{
	if (!ok)
		panic("fuzz_ufs_extattr: %s", what);
}

void fz_expect(int error, const char *what)
{
	switch (error) {
	case 0: case ENOATTR: case ENOSPC: case EINVAL: case EPERM: case EOPNOTSUPP:
		return;
	}
	panic("fuzz_ufs_extattr: %s gave %d", what, error);
}

// Every record the walk takes lies inside the area, in order.
void fz_walk_ok(const struct inode *ip, int64_t max)
{
	fz_check(ip->ea_area != nullptr && ip->ea_len >= 0 && ip->ea_len <= max, "area length");
	int pos = 0, last = 0;
	struct ea_record r;
	while (ffs_ea_next(ip->ea_area, ip->ea_len, &pos, &r)) {
		fz_check(r.start == last && r.length > 0 && r.start + r.length <= ip->ea_len, "record bounds");
		fz_check(r.content >= r.start && r.content + r.content_length <= r.start + r.length, "content bounds");
		fz_check(r.name >= ip->ea_area + r.start && r.name + r.name_length <= ip->ea_area + r.content, "name bounds");
		last = pos;
	}
}

void fz_uio(struct uio *uio, struct iovec *iov, void *buf, int len, enum uio_rw rw)
{
	iov->iov_base = buf;
	iov->iov_len = (uint32_t)len;
	uio->uio_iov = iov;
	uio->uio_iovcnt = 1;
	uio->uio_offset = 0;
	uio->uio_resid = len;
	uio->uio_segflg = UIO_SYSSPACE;
	uio->uio_rw = rw;
	uio->uio_td = curthread;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	static superblock fs;
	fs.fs_blocksize = 4096 << (data[0] % 4);
	int64_t max = 2 * (int64_t)fs.fs_blocksize;
	size_t alen = (size_t)(data[1] | data[2] << 8);
	if (alen > size - 3)
		alen = size - 3;
	if ((int64_t)alen > max)
		alen = (size_t)max;
	const uint8_t *p = data + 3 + alen, *end = data + size;

	static struct vnode vn;
	static struct inode in;
	memset(&vn, 0, sizeof(vn));
	memset(&in, 0, sizeof(in));
	vn.v_type = VREG;
	vn.v_data = &in;
	in.vnode = &vn;
	in.fs = &fs;
	in.ea_area = (uint8_t *)malloc(alen > 0 ? alen : 1, M_FFSEA, M_WAITOK | M_ZERO);
	memcpy(in.ea_area, data + 3, alen);
	in.ea_len = (int)alen;
	fz_walk_ok(&in, max);

	static char value[65536], out[65536];
	struct thread *td = curthread;
	while (end - p >= 2) {
		int op = p[0] & 3, ns = (p[0] >> 2) & 3;
		bool sized = (p[0] & 0x10) != 0;
		size_t nlen = p[1];
		p += 2;
		if ((size_t)(end - p) < nlen)
			nlen = (size_t)(end - p);
		char name[256];
		memcpy(name, p, nlen);
		name[nlen] = '\0';
		p += nlen;
		int vlen = 0;
		if (end - p >= 2) {
			vlen = p[0] | p[1] << 8;
			p += 2;
		}
		for (int i = 0; i < vlen; i++)
			value[i] = (char)(i * 31 + nlen);
		struct uio uio;
		struct iovec iov;
		size_t sz = 0;
		switch (op) {
		case 0: {
			fz_uio(&uio, &iov, out, vlen, UIO_READ);
			struct vop_getextattr_args a = { nullptr, &vn, ns, name, sized ? nullptr : &uio, sized ? &sz : nullptr, nullptr, td };
			fz_expect(ffs_getextattr(&a), "get");
			break;
		}
		case 1: {
			fz_uio(&uio, &iov, value, vlen, UIO_WRITE);
			int before = in.ea_len;
			struct vop_setextattr_args a = { nullptr, &vn, ns, name, &uio, nullptr, td };
			int error = ffs_setextattr(&a);
			fz_expect(error, "set");
			if (error == 0) {
				const uint8_t *c;
				fz_check(ffs_findextattr(in.ea_area, in.ea_len, ns, name, nullptr, &c) == vlen, "set: not found again");
				fz_check(memcmp(c, value, (size_t)vlen) == 0, "set: other content");
			} else
				fz_check(in.ea_len == before, "a refused set changed the area");
			break;
		}
		case 2: {
			struct vop_deleteextattr_args a = { nullptr, &vn, ns, name, nullptr, td };
			int before = in.ea_len;
			int error = ffs_deleteextattr(&a);
			fz_expect(error, "delete");
			fz_check(error == 0 ? in.ea_len < before : in.ea_len == before, "delete: length");
			break;
		}
		default: {
			fz_uio(&uio, &iov, out, vlen, UIO_READ);
			struct vop_listextattr_args a = { nullptr, &vn, ns, sized ? nullptr : &uio, sized ? &sz : nullptr, nullptr, td };
			fz_expect(ffs_listextattr(&a), "list");
			break;
		}
		}
		fz_walk_ok(&in, max);
	}
	ffs_ea_drop(&in);
	return 0;
}
