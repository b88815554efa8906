// The vnode pager: the VM object of an open file or disk, kept in step with
// the file's size, and the generic get-pages and put-pages operations over
// the file system's read and write paths.
#include "machine/sf_buf.h"
#include "sys/vm/vnode_pager.h"

#include "machine/pmap.h"
#include "machine/vmparam.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/ioflag.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/lockmgr.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_pageout.h"
#include "sys/vm/vm_pager.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vnode.h"

int vmiodirenable = 1;

// Disks are sized by their last page, not their attributes.
static constexpr int64_t VNODE_DISK_SIZE = (int64_t)0x7fffffff * PAGE_SIZE;

static inline int64_t idx_to_off(uint64_t pindex) { return (int64_t)(pindex * PAGE_SIZE); }
static inline uint64_t pages_of(int64_t bytes) { return ((uint64_t)bytes + PAGE_MASK) / PAGE_SIZE; }

struct vm_object *vnode_pager_alloc(void *handle, uint64_t size, int, uint64_t)
{
	struct vnode *vp = (struct vnode *)handle;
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
		object = vm_object_allocate(pages_of((int64_t)size));
		if (object == nullptr)
			return nullptr;
		object->type = OBJT_VNODE;
		object->flags &= (uint16_t)~OBJ_ONEMAPPING;
		object->un_pager.vnp_size = (int64_t)size;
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
	vm_object_pip_wait(object, "vnpdea");
	object->handle = nullptr;
	object->type = OBJT_DEAD;
	if (object->flags & OBJ_DISCONNECTWNT) {
		object->flags &= (uint16_t)~OBJ_DISCONNECTWNT;
		wakeup(object);
	}
	vp->v_object = nullptr;
	vp->v_vflag &= ~VV_TEXT;
}

// Locks vp for a clean unless the running thread holds it already; whether
// it took the lock.
static bool clean_lock(struct vnode *vp)
{
	if (VOP_ISLOCKED(vp, curthread) == (int)LK_EXCLUSIVE)
		return false;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
	return true;
}

// Writes every dirty page of a file's object back and waits for it.
static void vnode_object_flush(struct vm_object *object, struct vnode *vp)
{
	if (object->type != OBJT_VNODE || !(object->flags & OBJ_MIGHTBEDIRTY))
		return;
	bool locked = clean_lock(vp);
	vm_object_page_clean(object, 0, 0, OBJPC_SYNC);
	if (locked)
		VOP_UNLOCK(vp, 0, curthread);
}

void vm_object_vndeallocate(struct vm_object *object)
{
	struct vnode *vp = (struct vnode *)object->handle;
	if (object->ref_count <= 0)
		panic("vm_object_vndeallocate: object %p has no reference", object);
	// The last mapping gone: what it wrote goes to the file now.
	if (object->ref_count == 1 && vp != nullptr)
		vnode_object_flush(object, vp);
	if (--object->ref_count == 0 && vp != nullptr)
		vp->v_vflag &= ~VV_TEXT;
	if (vp != nullptr)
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
	struct vm_object *object = vm_pager_allocate(OBJT_VNODE, vp, (uint64_t)size, 0, 0);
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
			// Terminated: dirty pages are written before they go.
			vnode_object_flush(object, vp);
			vm_pager_deallocate(object);
			object->ref_count = 1;
			vm_object_deallocate(object);
		}
	} else {
		// Its users keep a dead object, and the vnode references they
		// took; what shared mappings wrote reaches the file first.
		vnode_object_flush(object, vp);
		vm_pager_deallocate(object);
		object->dead_vnode = vp;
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

// The file system's map of logical block bn: device block (512 bytes) or
// -1 for a hole, and the contiguous blocks after and before it.
static int vnode_bmap(struct vnode *vp, int64_t bn, int64_t *bnp, int *runp, int *runb)
{
	struct vop_bmap_args a = {&vop_bmap_desc, vp, bn, nullptr, bnp, runp, runb};
	bool giant = !mpsafe_vfs || (vp->v_mount != nullptr && !(vp->v_mount->mnt_kern_flag & MKF_MPSAFE));
	if (giant)
		mtx_lock(&Giant);
	int error = VOP_BMAP_APV(vp->v_op, &a);
	if (giant)
		mtx_unlock(&Giant);
	return error;
}

static int vnode_bsize(struct vnode *vp)
{
	return vp->v_mount != nullptr && vp->v_mount->mnt_stat.f_iosize > 0 ? (int)vp->v_mount->mnt_stat.f_iosize
									     : (int)PAGE_SIZE;
}

bool vnode_pager_haspage(struct vm_object *object, uint64_t pindex, int *before, int *after)
{
	struct vnode *vp = (struct vnode *)object->handle;
	if (vp == nullptr || (vp->v_iflag & VI_DOOMED))
		return false;
	if (idx_to_off(pindex) >= object->un_pager.vnp_size)
		return false;
	int bsize = vnode_bsize(vp);
	int pagesperblock = bsize / (int)PAGE_SIZE, blocksperpage = 0;
	int64_t reqblock;
	if (pagesperblock > 0) {
		reqblock = (int64_t)(pindex / (uint64_t)pagesperblock);
	} else {
		blocksperpage = (int)PAGE_SIZE / bsize;
		reqblock = (int64_t)pindex * blocksperpage;
	}
	int64_t bn = 0;
	int runp = 0, runb = 0;
	if (vnode_bmap(vp, reqblock, &bn, after != nullptr ? &runp : nullptr, before != nullptr ? &runb : nullptr) != 0)
		return true;
	if (bn == -1)
		return false;
	if (pagesperblock > 0) {
		int poff = (int)(pindex - (uint64_t)reqblock * (uint64_t)pagesperblock);
		if (before != nullptr)
			*before = runb * pagesperblock + poff;
		if (after != nullptr) {
			int64_t numafter = (int64_t)runp * pagesperblock + (pagesperblock - (poff + 1));
			uint64_t last = pages_of(object->un_pager.vnp_size) - 1;
			if ((int64_t)pindex + numafter > (int64_t)last)
				numafter = (int64_t)last - (int64_t)pindex;
			*after = (int)numafter;
		}
	} else {
		if (before != nullptr)
			*before = runb / blocksperpage;
		if (after != nullptr)
			*after = runp / blocksperpage;
	}
	return true;
}

int64_t vnode_pager_addr(struct vnode *vp, int64_t address, int *run)
{
	if (address < 0 || (vp->v_iflag & VI_DOOMED))
		return -1;
	int bsize = vnode_bsize(vp);
	int64_t vblock = address / bsize, voffset = address % bsize;
	int64_t block = 0;
	if (vnode_bmap(vp, vblock, &block, run, nullptr) != 0 || block == -1)
		return -1;
	int64_t rtaddress = block + voffset / DEV_BSIZE_BUF;
	if (run != nullptr) {
		*run += 1;
		*run *= bsize / (int)PAGE_SIZE;
		*run -= (int)(voffset / PAGE_SIZE);
	}
	return rtaddress;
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
	struct sf_buf *sf = sf_buf_alloc(m, 0);
	char *kva = sf_buf_data(sf);
	int error;
	for (;;) {
		mtx_lock(&vm_page_queue_mtx);
		uint32_t writes = object->vnp_writes;
		mtx_unlock(&vm_page_queue_mtx);
		if (off >= object->un_pager.vnp_size) {
			sf_buf_free(sf);
			return VM_PAGER_BAD;
		}
		int size = PAGE_SIZE;
		if (off + size > object->un_pager.vnp_size)
			size = (int)(object->un_pager.vnp_size - off);
		struct iovec aiov = {kva, (uint32_t)size};
		struct uio auio = {&aiov, 1, off, size, UIO_SYSSPACE, UIO_READ, curthread};
		error = VOP_READ(vp, &auio, 0, curthread->td_ucred);
		if (error == 0) {
			int got = size - auio.uio_resid;
			if (got == 0)
				error = EINVAL;
			else if (got != PAGE_SIZE)
				bzero(kva + got, PAGE_SIZE - got);
		}
		pmap_clear_modify(m);
		mtx_lock(&vm_page_queue_mtx);
		// A write that came while the read ran skipped this page (it was
		// not valid yet) and may have landed after the read took the
		// old bytes: read again.
		if (error == 0 && object->vnp_writes != writes) {
			mtx_unlock(&vm_page_queue_mtx);
			continue;
		}
		vm_page_clear_dirty(m, 0, PAGE_SIZE);
		if (error == 0)
			m->valid = VM_PAGE_BITS_ALL;
		mtx_unlock(&vm_page_queue_mtx);
		break;
	}
	sf_buf_free(sf);
	return error != 0 ? VM_PAGER_ERROR : VM_PAGER_OK;
}

// Pages of a cluster read that someone other than the faulting thread may
// want: kept (valid as far as the file goes) or, on error, freed.
static void cluster_page_done(struct vm_page *m, bool ok)
{
	if (!ok) {
		vm_page_free(m);
		return;
	}
	if (m->flags & PG_WANTED)
		vm_page_activate(m);
	else
		vm_page_deactivate(m);
	vm_page_wakeup(m);
}

// Marks the part of m the file holds valid and clean (the rest is zero).
static void cluster_page_valid(struct vm_object *object, struct vm_page *m)
{
	int64_t off = idx_to_off(m->pindex), end = object->un_pager.vnp_size;
	pmap_clear_modify(m);
	if (off + (int64_t)PAGE_SIZE <= end) {
		m->valid = VM_PAGE_BITS_ALL;
		vm_page_clear_dirty(m, 0, PAGE_SIZE);
	} else {
		int n = (int)(end - off);
		vm_page_set_validclean(m, 0, n);
	}
}

// One read through the file system of the run m[0..count) (contiguous
// indexes), the file's bytes of it, the rest zeroed.
static int vnode_pager_read_run(struct vnode *vp, struct vm_object *object, struct vm_page **m, int count)
{
	int64_t foff = idx_to_off(m[0]->pindex);
	struct iovec iov[VM_FAULT_READ_MAX];
	for (;;) {
		mtx_lock(&vm_page_queue_mtx);
		uint32_t writes = object->vnp_writes;
		mtx_unlock(&vm_page_queue_mtx);
		int64_t size = (int64_t)count * PAGE_SIZE;
		if (foff + size > object->un_pager.vnp_size)
			size = object->un_pager.vnp_size - foff;
		if (size <= 0)
			return VM_PAGER_BAD;
		int64_t left = size;
		int niov = 0;
		for (int i = 0; i < count && left > 0; i++) {
			int len = left < (int64_t)PAGE_SIZE ? (int)left : (int)PAGE_SIZE;
			iov[niov].iov_base = (void *)phystov_direct(VM_PAGE_TO_PHYS(m[i]));
			iov[niov].iov_len = (uint32_t)len;
			niov++;
			left -= len;
		}
		struct uio auio = {iov, niov, foff, (int)size, UIO_SYSSPACE, UIO_READ, curthread};
		int error = VOP_READ(vp, &auio, 0, curthread->td_ucred);
		int64_t got = size - auio.uio_resid;
		if (error == 0 && got == 0)
			error = EINVAL;
		if (error == 0)
			for (int i = 0; i < count; i++) {
				int64_t pstart = (int64_t)i * PAGE_SIZE;
				char *kva = (char *)phystov_direct(VM_PAGE_TO_PHYS(m[i]));
				if (got <= pstart)
					bzero(kva, PAGE_SIZE);
				else if (got < pstart + (int64_t)PAGE_SIZE)
					bzero(kva + (got - pstart), (size_t)(pstart + (int64_t)PAGE_SIZE - got));
			}
		mtx_lock(&vm_page_queue_mtx);
		// A write that overtook the read skipped these pages (not valid
		// yet): read again rather than keep what it replaced.
		if (error == 0 && object->vnp_writes != writes) {
			mtx_unlock(&vm_page_queue_mtx);
			continue;
		}
		if (error == 0)
			for (int i = 0; i < count; i++)
				cluster_page_valid(object, m[i]);
		mtx_unlock(&vm_page_queue_mtx);
		return error != 0 ? VM_PAGER_ERROR : VM_PAGER_OK;
	}
}

int vnode_pager_generic_getpages(struct vnode *vp, struct vm_page **m, int bytecount, int reqpage)
{
	int count = bytecount / PAGE_SIZE;
	struct vm_object *object = vp->v_object;
	if ((vp->v_iflag & VI_DOOMED) || object == nullptr) {
		// The caller frees the wanted page; the others are the pager's.
		for (int i = 0; i < count; i++)
			if (i != reqpage)
				page_free_busy(m[i]);
		return VM_PAGER_BAD;
	}
	int64_t firstaddr = -1;
	int bsize = vnode_bsize(vp);
	struct vop_bmap_args probe = {&vop_bmap_desc, vp, 0, nullptr, &firstaddr, nullptr, nullptr};
	// No block map, or blocks smaller than pages: the page alone.
	if (count == 1 || bsize < (int)PAGE_SIZE || VOP_BMAP_APV(vp->v_op, &probe) != 0) {
		for (int i = 0; i < count; i++)
			if (i != reqpage)
				page_free_busy(m[i]);
		cnt.v_vnodein++;
		cnt.v_vnodepgsin++;
		return vnode_pager_input_old(vp, object, m[reqpage]);
	}
	mtx_lock(&vm_page_queue_mtx);
	if (m[reqpage]->valid == VM_PAGE_BITS_ALL) {
		for (int i = 0; i < count; i++)
			if (i != reqpage)
				vm_page_free(m[i]);
		mtx_unlock(&vm_page_queue_mtx);
		return VM_PAGER_OK;
	}
	m[reqpage]->valid = 0;
	mtx_unlock(&vm_page_queue_mtx);

	// The run of the file's disk that holds the wanted page; pages in
	// holes or in other runs are let go rather than read.
	int first = 0;
	for (int i = 0; i < count;) {
		int run = 0;
		int64_t foff = idx_to_off(m[i]->pindex);
		int64_t a = foff < object->un_pager.vnp_size ? vnode_pager_addr(vp, foff, &run) : -1;
		if (a == -1) {
			// The wanted page with no disk address (a damaged block map,
			// or a hole that appeared since the fault asked): it alone
			// goes through the read path, which answers for it.
			if (i == reqpage) {
				for (int j = i + 1; j < count; j++)
					page_free_busy(m[j]);
				cnt.v_vnodein++;
				cnt.v_vnodepgsin++;
				return vnode_pager_input_old(vp, object, m[reqpage]);
			}
			page_free_busy(m[i]);
			first = ++i;
			continue;
		}
		if (run < 1)
			run = 1;
		if (i + run <= reqpage) {
			for (int j = i; j < i + run; j++)
				page_free_busy(m[j]);
			i += run;
			first = i;
			continue;
		}
		if (i + run < count) {
			for (int j = i + run; j < count; j++)
				page_free_busy(m[j]);
			count = i + run;
		}
		break;
	}
	m += first;
	count -= first;
	reqpage -= first;
	if (count <= 0 || reqpage < 0)
		return VM_PAGER_BAD;

	cnt.v_vnodein++;
	cnt.v_vnodepgsin += (u_int)count;
	int rv = vnode_pager_read_run(vp, object, m, count);
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < count; i++)
		if (i != reqpage)
			cluster_page_done(m[i], rv == VM_PAGER_OK);
	mtx_unlock(&vm_page_queue_mtx);
	if (rv == VM_PAGER_ERROR)
		printf("vnode_pager_getpages: I/O read error\n");
	return rv;
}

static int putpages_lastfail, putpages_curfail;

// A disk's pages go to the disk the way its file system's buffers do,
// through the buffer object's strategy with a pager buffer: the device
// vnode has no write operation, and its node may be open read-only. A
// disk no file system holds has no pages to write.
static int vnode_pager_disk_write(struct vnode *vp, struct uio *uio)
{
	struct bufobj *bo = &vp->v_bufobj;
	if (bo->bo_ops == nullptr || bo->bo_ops == &buf_ops_bio)
		return ENXIO;
	struct buf *bp = getpbuf(&vnode_pbuf_freecnt);
	char *run = (char *)kmem_malloc(kernel_map, MAXPHYS, M_WAITOK);
	int error = 0;
	while (uio->uio_resid > 0 && error == 0) {
		int n = uio->uio_resid < (int32_t)MAXPHYS ? uio->uio_resid : (int)MAXPHYS;
		int64_t off = uio->uio_offset;
		if ((error = uiomove(run, n, uio)) != 0)
			break;
		bp->b_iocmd = BIO_IOCMD_WRITE;
		bp->b_iostatus = 0;
		bp->b_error = 0;
		bp->b_resid = 0;
		bp->b_donefn = bdone;
		bp->b_data = run;
		bp->b_bcount = bp->b_bufsize = n;
		bp->b_diskoffset = off;
		bp->b_blkno = off / DEV_BSIZE_BUF;
		pbgetbo(bo, bp);
		bufobj_wref(bo);
		bo->bo_ops->bop_strategy(bo, bp);
		bwait(bp, PVM, "vnwrite");
		long done = n - bp->b_resid;
		if (done < 0 || done > n)
			done = 0;
		if ((bp->b_iostatus & BIO_IOERROR) || done < n) {
			error = bp->b_error != 0 ? bp->b_error : EIO;
			uio->uio_resid += (int32_t)(n - done);
		}
		pbrelbo(bp);
		bp->b_flags &= ~B_DONE;
	}
	kmem_free(kernel_map, (vm_offset_t)run, MAXPHYS);
	relpbuf(bp, &vnode_pbuf_freecnt);
	return error;
}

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
	int error = vp->v_type == VCHR ? vnode_pager_disk_write(vp, &auio)
	                               : VOP_WRITE(vp, &auio, ioflags, curthread->td_ucred);
	free(iov, M_TEMP);
	cnt.v_vnodeout++;
	cnt.v_vnodepgsout += (u_int)ncount;

	bool said = false;
	if (error != 0 && (said = ppsratecheck(&putpages_lastfail, &putpages_curfail, 1)))
		printf("vnode_pager_putpages: I/O error %d\n", error);
	if (auio.uio_resid != 0 && (said || ppsratecheck(&putpages_lastfail, &putpages_curfail, 1)))
		printf("vnode_pager_putpages: residual I/O %d at %lu\n", auio.uio_resid, (u_long)m[0]->pindex);
	// The file holds what was written: those pages are clean now. A page
	// the write did not reach keeps its changes for a later try, rather
	// than being taken as written and dropped.
	int written = error != 0 ? 0 : maxsize - auio.uio_resid;
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < ncount; i++) {
		int end = (i + 1) * (int)PAGE_SIZE < maxsize ? (i + 1) * (int)PAGE_SIZE : maxsize;
		if (end <= written) {
			pmap_clear_modify(m[i]);
			vm_page_clear_dirty(m[i], 0, PAGE_SIZE);
			rtvals[i] = VM_PAGER_OK;
		} else {
			rtvals[i] = VM_PAGER_ERROR;
		}
	}
	mtx_unlock(&vm_page_queue_mtx);
	return rtvals[0];
}

// A page of the object whose bytes are what the file holds now (write(2)
// keeps such pages up to date, and mappings may have changed them since).
static struct vm_page *resident_valid(struct vm_object *object, uint64_t pindex)
{
	struct vm_page *m = vm_page_lookup(object, pindex);
	if (m == nullptr || m->valid != VM_PAGE_BITS_ALL || (m->flags & PG_FICTITIOUS))
		return nullptr;
	return m;
}

// Calls fn(page's kernel address + offset, buffer offset, length) for each
// resident valid page over [off, off + len).
template <typename F> static void resident_spans(struct vnode *vp, int64_t off, int len, F fn)
{
	struct vm_object *object = vp->v_object;
	if (object == nullptr || object->type != OBJT_VNODE || object->resident_page_count == 0 || off < 0)
		return;
	int done = 0;
	while (done < len) {
		int64_t at = off + done;
		int in = (int)(at & PAGE_MASK);
		int n = (int)PAGE_SIZE - in < len - done ? (int)PAGE_SIZE - in : len - done;
		struct vm_page *m = resident_valid(object, (uint64_t)at / PAGE_SIZE);
		if (m != nullptr)
			fn((char *)phystov_direct(VM_PAGE_TO_PHYS(m)) + in, done, n);
		done += n;
	}
}

void vnode_pager_copy_in(struct vnode *vp, int64_t off, const char *data, int len)
{
	struct vm_object *object = vp->v_object;
	if (object == nullptr || object->type != OBJT_VNODE)
		return;
	// Under the page-queue lock, so that a page-in either sees the count
	// move or finishes (the page valid) before the copy looks at it.
	mtx_lock(&vm_page_queue_mtx);
	object->vnp_writes++;
	resident_spans(vp, off, len, [&](char *page, int at, int n) {
		if (page != data + at)
			memmove(page, data + at, (size_t)n);
	});
	mtx_unlock(&vm_page_queue_mtx);
}

void vnode_pager_copy_out(struct vnode *vp, int64_t off, char *buf, int len)
{
	resident_spans(vp, off, len, [&](char *page, int at, int n) {
		if (page != buf + at)
			memmove(buf + at, page, (size_t)n);
	});
}

// msync's cleaning: bit 1 the sequential pre-pass over dense dirty pages,
// bit 2 the full pass going straight on after each run it wrote.
static int msync_flush_flags = 1;
SYSCTL_INT(_vm, OID_AUTO, msync_flush_flags, CTLFLAG_RW, &msync_flush_flags, 0, "");
static int old_msync;
SYSCTL_INT(_vm, OID_AUTO, old_msync, CTLFLAG_RW, &old_msync, 0, "Use old (insecure) msync behavior");

static bool page_busy(const struct vm_page *m) { return (m->flags & PG_BUSY) || m->busy != 0; }

// Whether p may join a run being written: false ends the run.
static bool collect_candidate(struct vm_object *object, uint64_t idx, int pagerflags, struct vm_page **out)
{
	struct vm_page *p = vm_page_lookup(object, idx);
	if (p == nullptr || page_busy(p) || p->valid == 0)
		return false;
	if (!(pagerflags & VM_PAGER_IGNORE_CLEANCHK) && !(p->flags & PG_CLEANCHK))
		return false;
	vm_page_test_dirty(p);
	if (vm_page_in_cache(p) || p->dirty == 0) {
		p->flags &= (uint16_t)~PG_CLEANCHK;
		return false;
	}
	*out = p;
	return true;
}

// Writes dirty page p (index idx) with the dirty pages that follow and
// precede it in one pager call; the pages after p handled plus one, or 0
// when the object changed while p was busy. Page queues locked.
static int vm_object_page_collect_flush(struct vm_object *object, struct vm_page *p, int curgeneration,
    int pagerflags)
{
	uint64_t pi = p->pindex;
	while (page_busy(p)) {
		p->flags |= PG_WANTED | PG_REFERENCED;
		msleep(p, &vm_page_queue_mtx, PVM, "vpcwai", hz);
		if (object->generation != curgeneration)
			return 0;
	}
	int ppc = vm_pageout_page_count < 32 ? vm_pageout_page_count : 32;
	struct vm_page *fwd[32], *bwd[32];
	int maxf = 0, maxb = 0;
	while (maxf < ppc - 1 && collect_candidate(object, pi + (uint64_t)maxf + 1, pagerflags, &fwd[maxf]))
		maxf++;
	if (ppc - maxf >= 2)
		while (maxb < ppc - maxf - 1 && (uint64_t)maxb < pi &&
		       collect_candidate(object, pi - (uint64_t)maxb - 1, pagerflags, &bwd[maxb]))
			maxb++;
	struct vm_page *run[32];
	int n = 0;
	for (int i = maxb - 1; i >= 0; i--)
		run[n++] = bwd[i];
	run[n++] = p;
	for (int i = 0; i < maxf; i++)
		run[n++] = fwd[i];
	for (int i = 0; i < n; i++)
		run[i]->flags &= (uint16_t)~PG_CLEANCHK;
	vm_pageout_flush(run, n, pagerflags);
	for (int i = 0; i < n; i++) {
		struct vm_page *m = run[i];
		if (m->object != object || m->dirty == 0)
			continue;
		// Its write failed: kept read-only, for a later clean.
		pmap_page_protect(m, VM_PROT_READ);
		m->flags |= PG_CLEANCHK;
		if (i > maxb && i - maxb - 1 < maxf)
			maxf = i - maxb - 1;
	}
	return maxf + 1;
}

// Whether a page is one the pass leaves alone (and so counts as skipped).
static bool clean_skips(struct vm_page *m, int flags)
{
	return (m->flags & PG_NOSYNC) && (flags & OBJPC_NOSYNC);
}

void vm_object_page_clean(struct vm_object *object, uint64_t start, uint64_t end, int flags)
{
	if (object->type != OBJT_VNODE || !(object->flags & OBJ_MIGHTBEDIRTY))
		return;
	int pagerflags = (flags & (OBJPC_SYNC | OBJPC_INVAL)) ? VM_PAGER_PUT_SYNC
			 : (flags & OBJPC_NOCLUSTER)            ? 0
								: VM_PAGER_CLUSTER_OK;
	if (flags & OBJPC_INVAL)
		pagerflags |= VM_PAGER_PUT_INVAL;
	object->flags |= OBJ_CLEANING;
	uint64_t tstart = start, tend = (end == 0 || end > object->size) ? object->size : end;
	bool whole = tstart == 0 && tend >= object->size;
	mtx_lock(&vm_page_queue_mtx);

	if (msync_flush_flags & 1) {
		// Dense dirty pages go out in runs without marking every page; a
		// stretch of indexes with nothing to write gives the pass up.
		int limit = object->resident_page_count / 8 > 16 ? object->resident_page_count / 8 : 16;
		int scanlimit = limit;
		uint64_t idx = tstart;
		while (idx < tend && scanlimit > 0) {
			struct vm_page *p = vm_page_lookup(object, idx);
			if (p == nullptr || p->valid == 0 || vm_page_in_cache(p)) {
				scanlimit--;
				idx++;
				continue;
			}
			vm_page_test_dirty(p);
			if (p->dirty == 0 || clean_skips(p, flags)) {
				scanlimit--;
				idx++;
				continue;
			}
			int n = vm_object_page_collect_flush(object, p, object->generation,
			    pagerflags | VM_PAGER_IGNORE_CLEANCHK);
			idx += (uint64_t)(n > 0 ? n : 0);
			scanlimit = limit;
		}
		if (idx >= tend && !whole) {
			mtx_unlock(&vm_page_queue_mtx);
			object->flags &= (uint16_t)~OBJ_CLEANING;
			return;
		}
	}

	// Every page of the range is marked for the pass and made read-only,
	// so that a store during it is seen.
	bool skipped = false;
	for (struct vm_page *p = object->memq_first; p != nullptr; p = p->listq_next) {
		if (p->pindex < tstart || p->pindex >= tend)
			continue;
		p->flags |= PG_CLEANCHK;
		if (clean_skips(p, flags))
			skipped = true;
		else if (p->valid != 0 && !vm_page_in_cache(p))
			pmap_page_protect(p, VM_PROT_READ);
	}
	if (whole && !skipped) {
		object->flags &= (uint16_t)~(OBJ_WRITEABLE | OBJ_MIGHTBEDIRTY);
		struct vnode *vp = (struct vnode *)object->handle;
		if (vp != nullptr) {
			VI_LOCK(vp);
			vp->v_iflag &= ~VI_PAGESDIRTY;
			VI_UNLOCK(vp);
		}
	}

	bool left_dirty = false;
rescan:
	int curgeneration = object->generation;
	for (struct vm_page *p = object->memq_first, *np; p != nullptr; p = np) {
		np = p->listq_next;
		if (!(p->flags & PG_CLEANCHK) || p->pindex < tstart || p->pindex >= tend || p->valid == 0 ||
		    vm_page_in_cache(p)) {
			p->flags &= (uint16_t)~PG_CLEANCHK;
			continue;
		}
		vm_page_test_dirty(p);
		if (p->dirty == 0 || clean_skips(p, flags)) {
			p->flags &= (uint16_t)~PG_CLEANCHK;
			continue;
		}
		uint64_t pi = p->pindex;
		int n = vm_object_page_collect_flush(object, p, curgeneration, pagerflags);
		if (n == 0 || object->generation != curgeneration)
			goto rescan;
		if (msync_flush_flags & 2) {
			struct vm_page *q = vm_page_lookup(object, pi + (uint64_t)n);
			if (q != nullptr) {
				np = q;
				continue;
			}
		}
		// The list may have changed under the write: go on from p's
		// index.
		np = nullptr;
		for (struct vm_page *q = object->memq_first; q != nullptr; q = q->listq_next)
			if (q->pindex > pi) {
				np = q;
				break;
			}
	}
	// A page whose write failed is still the file's newest bytes: the
	// object stays marked so that a later clean tries again.
	for (struct vm_page *p = object->memq_first; p != nullptr && !left_dirty; p = p->listq_next)
		if (p->pindex >= tstart && p->pindex < tend && p->valid != 0 && !vm_page_in_cache(p)) {
			vm_page_test_dirty(p);
			left_dirty = p->dirty != 0;
		}
	mtx_unlock(&vm_page_queue_mtx);
	if (left_dirty)
		vm_object_set_writeable_dirty(object);
	object->flags &= (uint16_t)~OBJ_CLEANING;
}

void vm_object_set_writeable_dirty(struct vm_object *object)
{
	if ((object->flags & (OBJ_WRITEABLE | OBJ_MIGHTBEDIRTY)) == (OBJ_WRITEABLE | OBJ_MIGHTBEDIRTY))
		return;
	object->flags |= OBJ_WRITEABLE | OBJ_MIGHTBEDIRTY;
	struct vnode *vp = (struct vnode *)object->handle;
	if (object->type == OBJT_VNODE && vp != nullptr) {
		VI_LOCK(vp);
		vp->v_iflag |= VI_PAGESDIRTY;
		VI_UNLOCK(vp);
	}
}

void vm_object_sync(struct vm_object *object, int64_t offset, uint64_t size, bool syncio, bool invalidate)
{
	if (object == nullptr)
		return;
	// Down to the object the pages come from.
	while (object->backing_object != nullptr) {
		offset += (int64_t)(object->backing_object_offset << PAGE_SHIFT);
		object = object->backing_object;
		uint64_t osize = object->size << PAGE_SHIFT;
		if ((uint64_t)offset >= osize)
			size = 0;
		else if ((uint64_t)offset + size > osize)
			size = osize - (uint64_t)offset;
	}
	uint64_t first = (uint64_t)offset / PAGE_SIZE, last = ((uint64_t)offset + size + PAGE_MASK) / PAGE_SIZE;
	if (object->type == OBJT_VNODE && (object->flags & OBJ_MIGHTBEDIRTY) && object->handle != nullptr) {
		struct vnode *vp = (struct vnode *)object->handle;
		bool locked = clean_lock(vp);
		vm_object_page_clean(object, first, last, invalidate ? OBJPC_SYNC | OBJPC_INVAL : syncio ? OBJPC_SYNC : 0);
		if (locked)
			VOP_UNLOCK(vp, 0, curthread);
	}
	if (invalidate && object->type == OBJT_VNODE) {
		// Clean pages go; one whose write failed stays, read-only (the old
		// behaviour drops it too).
		mtx_lock(&vm_page_queue_mtx);
		for (struct vm_page *m = object->memq_first, *next; m != nullptr; m = next) {
			next = m->listq_next;
			if (m->pindex < first || m->pindex >= last || (m->flags & PG_BUSY) || m->busy != 0 ||
			    m->wire_count != 0)
				continue;
			vm_page_test_dirty(m);
			if (m->dirty != 0 && !old_msync) {
				pmap_page_protect(m, VM_PROT_READ);
				continue;
			}
			pmap_remove_all(m);
			vm_page_free(m);
		}
		mtx_unlock(&vm_page_queue_mtx);
	} else if (invalidate && object->type == OBJT_DEVICE) {
		// A device's page goes dirty or not: the device is asked again
		// at the next fault. Its records are wired and stay until the
		// object goes; they only lose their mappings and contents.
		mtx_lock(&vm_page_queue_mtx);
	restart:
		for (struct vm_page *m = object->memq_first, *next; m != nullptr; m = next) {
			next = m->listq_next;
			if (m->pindex < first || m->pindex >= last)
				continue;
			if (m->wire_count != 0) {
				pmap_remove_all(m);
				m->valid = 0;
				m->dirty = 0;
				continue;
			}
			// A page a fault is handing to the pager.
			if (vm_page_sleep_if_busy(m, true, "vmopar"))
				goto restart;
			pmap_remove_all(m);
			vm_page_free(m);
		}
		mtx_unlock(&vm_page_queue_mtx);
	}
}
