#ifndef _TESTS_SYS_KERN_KT_MEMFILE_H_
#define _TESTS_SYS_KERN_KT_MEMFILE_H_

// A regular file's vnode with no file system under it, whose reads come
// from the bytes last given to kt_memfile_vnode: what a test or a fuzz
// target hands to code that reads a file it opened.
#include "sys/errno.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace kt_memfile {

inline const uint8_t *data;
inline size_t size;

inline int read(void *v)
{
	auto *ap = (struct vop_read_args *)v;
	struct uio *uio = ap->a_uio;
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset >= size)
		return 0;
	size_t n = size - (size_t)uio->uio_offset;
	if (n > (size_t)uio->uio_resid)
		n = (size_t)uio->uio_resid;
	return uiomove(const_cast<uint8_t *>(data) + uio->uio_offset, (int)n, uio);
}

inline struct vop_vector ops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_read = read;
	return v;
}();

} // namespace kt_memfile

// The one vnode (made at the first call), reading the bytes given.
inline struct vnode *kt_memfile_vnode(const void *bytes, size_t len)
{
	static struct vnode *vp;
	if (vp == nullptr) {
		if (getnewvnode("memfile", nullptr, &kt_memfile::ops, &vp) != 0)
			panic("kt_memfile_vnode: no vnode");
		vp->v_type = VREG;
	}
	kt_memfile::data = static_cast<const uint8_t *>(bytes);
	kt_memfile::size = len;
	return vp;
}

#endif
