// The vnode pager: the VM object of an open file or disk, kept in step with
// the file's size, and the generic get-pages and put-pages operations over
// the file system's read and write paths.
#include "sys/vm/vnode_pager.h"

#include "machine/pmap.h"
#include "machine/vmparam.h"
#include "sys/errno.h"
#include "sys/ioflag.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vnode.h"

int vmiodirenable = 1;

// Disks are sized by their last page, not their attributes.
static constexpr int64_t VNODE_DISK_SIZE = (int64_t)0x7fffffff * PAGE_SIZE;

static inline int64_t idx_to_off(uint64_t pindex) { return (int64_t)(pindex * PAGE_SIZE); }
static inline uint64_t pages_of(int64_t bytes) { return ((uint64_t)bytes + PAGE_MASK) / PAGE_SIZE; }

struct vm_object *vnode_pager_alloc(struct vnode *vp, int64_t size, int, int64_t)
{
	if (vp == nullptr)
		return nullptr;
	if (vp->v_usecount == 0)
		panic("vnode_pager_alloc: no vnode reference");
	// A dead object is unlinked from its vnode as it dies, so the vnode
	// never points at one here.
	struct vm_object *object = vp->v_object;
	if (object != nullptr) {
		object->ref_count++;
	} else {
		object = vm_object_allocate(pages_of(size));
		if (object == nullptr)
			return nullptr;
		object->type = OBJT_VNODE;
		object->flags &= (uint16_t)~OBJ_ONEMAPPING;
		object->un_pager.vnp_size = size;
		object->handle = vp;
		if (!mpsafe_vfs || (vp->v_mount != nullptr && !(vp->v_mount->mnt_kern_flag & MKF_MPSAFE)))
			object->flags |= OBJ_NEEDGIANT;
		vp->v_object = object;
	}
	vref(vp);
	return object;
}

void vnode_pager_dealloc(struct vm_object *object)
{
	struct vnode *vp = (struct vnode *)object->handle;
	if (vp == nullptr)
		panic("vnode_pager_dealloc: pager already dealloced");
	while (object->paging_in_progress > 0)
		tsleep(object, PVM, "vnpdea", 1);
	object->handle = nullptr;
	object->type = OBJT_DEAD;
	if (object->flags & OBJ_DISCONNECTWNT) {
		object->flags &= (uint16_t)~OBJ_DISCONNECTWNT;
		wakeup(object);
	}
	vp->v_object = nullptr;
	vp->v_vflag &= ~VV_TEXT;
}

void vnode_pager_vndeallocate(struct vm_object *object)
{
	struct vnode *vp = (struct vnode *)object->handle;
	if (object->ref_count <= 0)
		panic("vnode_pager_vndeallocate: object %p has no reference", object);
	if (--object->ref_count == 0)
		vp->v_vflag &= ~VV_TEXT;
	vrele(vp);
}

int vnode_create_vobject_off(struct vnode *vp, int64_t size, struct thread *td)
{
	if (vp->v_type != VCHR && vp->v_type != VREG && (vp->v_type != VDIR || !vmiodirenable))
		return 0;
	if (vp->v_object != nullptr)
		return 0;
	if (size == 0) {
		if (vp->v_type == VCHR) {
			size = VNODE_DISK_SIZE;
		} else {
			struct vattr va;
			if (VOP_GETATTR(vp, &va, td != nullptr ? td->td_ucred : nullptr, td) != 0)
				return 0;
			size = (int64_t)va.va_size;
		}
	}
	struct vm_object *object = vnode_pager_alloc(vp, size, 0, 0);
	if (object == nullptr)
		return 0;
	// The vnode's link keeps the object: drop what the allocation added.
	object->ref_count--;
	vrele(vp);
	return 0;
}

int vnode_create_vobject(struct vnode *vp, int64_t, struct thread *td) { return vnode_create_vobject_off(vp, 0, td); }

void vnode_destroy_vobject(struct vnode *vp)
{
	struct vm_object *object = vp->v_object;
	if (object == nullptr)
		return;
	if (object->ref_count == 0) {
		if (!(object->flags & OBJ_DEAD)) {
			vnode_pager_dealloc(object);
			object->ref_count = 1;
			vm_object_deallocate(object);
		}
	} else {
		// Its users keep a dead object.
		vnode_pager_dealloc(object);
	}
	vp->v_object = nullptr;
}

void vnode_pager_setsize(struct vnode *vp, int64_t nsize)
{
	struct vm_object *object = vp->v_object;
	if (object == nullptr || object->type != OBJT_VNODE)
		return;
	if (nsize == object->un_pager.vnp_size)
		return;
	uint64_t nobjsize = pages_of(nsize);
	if (nsize < object->un_pager.vnp_size) {
		if (nobjsize < object->size)
			vm_object_page_remove(object, nobjsize, object->size);
		int base = (int)(nsize & PAGE_MASK);
		struct vm_page *m;
		if (base != 0 && (m = vm_page_lookup(object, (uint64_t)nsize / PAGE_SIZE)) != nullptr && m->valid != 0) {
			// The tail past the new end must read as zero if the file
			// grows again.
			int size = PAGE_SIZE - base;
			bzero((void *)(phystov_direct(VM_PAGE_TO_PHYS(m)) + base), size);
			pmap_remove_all(m);
			bool was_dirty = m->dirty != 0;
			mtx_lock(&vm_page_queue_mtx);
			vm_page_set_validclean(m, base, size);
			if (was_dirty)
				vm_page_dirty(m);
			mtx_unlock(&vm_page_queue_mtx);
		}
	}
	object->un_pager.vnp_size = nsize;
	object->size = nobjsize;
}

int vnode_pager_getpages(struct vm_object *object, struct vm_page **m, int count, int reqpage)
{
	struct vnode *vp = (struct vnode *)object->handle;
	bool giant = !mpsafe_vfs || (vp->v_mount != nullptr && !(vp->v_mount->mnt_kern_flag & MKF_MPSAFE));
	if (giant)
		mtx_lock(&Giant);
	int rtval = VOP_GETPAGES(vp, m, count * PAGE_SIZE, reqpage, 0);
	if (giant)
		mtx_unlock(&Giant);
	if (rtval == EOPNOTSUPP)
		panic("vnode_pager: FS getpages not implemented\n");
	return rtval;
}

void vnode_pager_putpages(struct vm_object *object, struct vm_page **m, int count, int flags, int *rtvals)
{
	// Short of memory: the pages must be clean before the daemon moves on.
	if (cnt.v_free_count + cnt.v_cache_count < cnt.v_pageout_free_min)
		flags |= VM_PAGER_PUT_SYNC;
	struct vnode *vp = (struct vnode *)object->handle;
	int rtval = VOP_PUTPAGES(vp, m, count * PAGE_SIZE, flags, rtvals, 0);
	if (rtval == EOPNOTSUPP)
		panic("vnode_pager: stale FS putpages\n");
}

static void page_free_busy(struct vm_page *m)
{
	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
}

// One page through the file system's read path; the object's size bounds it.
static int vnode_pager_input_old(struct vnode *vp, struct vm_object *object, struct vm_page *m)
{
	int64_t off = idx_to_off(m->pindex);
	if (off >= object->un_pager.vnp_size)
		return VM_PAGER_BAD;
	int size = PAGE_SIZE;
	if (off + size > object->un_pager.vnp_size)
		size = (int)(object->un_pager.vnp_size - off);
	char *kva = (char *)phystov_direct(VM_PAGE_TO_PHYS(m));
	struct iovec aiov = {kva, (uint32_t)size};
	struct uio auio = {&aiov, 1, off, size, UIO_SYSSPACE, UIO_READ, curthread};
	int error = VOP_READ(vp, &auio, 0, curthread->td_ucred);
	if (error == 0) {
		int got = size - auio.uio_resid;
		if (got == 0)
			error = EINVAL;
		else if (got != PAGE_SIZE)
			bzero(kva + got, PAGE_SIZE - got);
	}
	pmap_clear_modify(m);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_clear_dirty(m, 0, PAGE_SIZE);
	if (error == 0)
		m->valid = VM_PAGE_BITS_ALL;
	mtx_unlock(&vm_page_queue_mtx);
	return error != 0 ? VM_PAGER_ERROR : VM_PAGER_OK;
}

int vnode_pager_generic_getpages(struct vnode *vp, struct vm_page **m, int bytecount, int reqpage)
{
	int count = bytecount / PAGE_SIZE;
	struct vm_object *object = vp->v_object;
	if ((vp->v_iflag & VI_DOOMED) || object == nullptr)
		return VM_PAGER_BAD;
	for (int i = 0; i < count; i++)
		if (i != reqpage)
			page_free_busy(m[i]);
	cnt.v_vnodein++;
	cnt.v_vnodepgsin++;
	return vnode_pager_input_old(vp, object, m[reqpage]);
}

static int putpages_lastfail, putpages_curfail;

int vnode_pager_generic_putpages(struct vnode *vp, struct vm_page **m, int bytecount, int flags, int *rtvals)
{
	int count = bytecount / PAGE_SIZE;
	for (int i = 0; i < count; i++)
		rtvals[i] = VM_PAGER_AGAIN;
	if ((int64_t)m[0]->pindex < 0) {
		printf("vnode_pager_putpages: attempt to write meta-data!!! -- 0x%lx(%lx)\n", (long)m[0]->pindex,
		    (u_long)m[0]->dirty);
		rtvals[0] = VM_PAGER_BAD;
		return VM_PAGER_BAD;
	}
	struct vm_object *object = vp->v_object;
	int maxsize = count * PAGE_SIZE;
	int ncount = count;
	int64_t poffset = idx_to_off(m[0]->pindex);
	if (object != nullptr && poffset + maxsize > object->un_pager.vnp_size) {
		if (object->un_pager.vnp_size > poffset) {
			maxsize = (int)(object->un_pager.vnp_size - poffset);
			ncount = (int)pages_of(maxsize);
			int pgoff = maxsize & (int)PAGE_MASK;
			if (pgoff != 0) {
				mtx_lock(&vm_page_queue_mtx);
				vm_page_clear_dirty(m[ncount - 1], pgoff, PAGE_SIZE - pgoff);
				mtx_unlock(&vm_page_queue_mtx);
			}
		} else {
			maxsize = 0;
			ncount = 0;
		}
		for (int i = ncount; i < count; i++)
			rtvals[i] = VM_PAGER_BAD;
	}
	if (ncount == 0)
		return rtvals[0];

	int ioflags = IO_VMIO;
	if (flags & (VM_PAGER_PUT_SYNC | VM_PAGER_PUT_INVAL))
		ioflags |= IO_SYNC;
	else if (!(flags & VM_PAGER_CLUSTER_OK))
		ioflags |= IO_ASYNC;
	if (flags & VM_PAGER_PUT_INVAL)
		ioflags |= IO_INVAL;
	ioflags |= IO_SEQMAX << IO_SEQSHIFT;

	// The file systems here keep their own copy of the data rather than
	// sharing the object's pages, so the pages are handed over as kernel
	// memory for the write to copy.
	struct iovec *iov = (struct iovec *)malloc(sizeof(*iov) * (size_t)ncount, M_TEMP, M_WAITOK);
	int left = maxsize;
	for (int i = 0; i < ncount; i++) {
		int len = left < (int)PAGE_SIZE ? left : (int)PAGE_SIZE;
		iov[i].iov_base = (void *)phystov_direct(VM_PAGE_TO_PHYS(m[i]));
		iov[i].iov_len = (uint32_t)len;
		left -= len;
	}
	struct uio auio = {iov, ncount, poffset, maxsize, UIO_SYSSPACE, UIO_WRITE, curthread};
	int error = VOP_WRITE(vp, &auio, ioflags, curthread->td_ucred);
	free(iov, M_TEMP);
	cnt.v_vnodeout++;
	cnt.v_vnodepgsout += (u_int)ncount;

	bool said = false;
	if (error != 0 && (said = ppsratecheck(&putpages_lastfail, &putpages_curfail, 1)))
		printf("vnode_pager_putpages: I/O error %d\n", error);
	if (auio.uio_resid != 0 && (said || ppsratecheck(&putpages_lastfail, &putpages_curfail, 1)))
		printf("vnode_pager_putpages: residual I/O %d at %lu\n", auio.uio_resid, (u_long)m[0]->pindex);
	for (int i = 0; i < ncount; i++)
		rtvals[i] = VM_PAGER_OK;
	return rtvals[0];
}
