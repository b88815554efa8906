// Memory disks: units "md%d" whose sectors live in kernel memory, made and
// destroyed through "mdctl". A malloc unit keeps its sectors in a tree of
// 1024-entry nodes; a leaf entry is 0 (never written: zeros), 1..255 (every
// byte that value) or a sector buffer.
#include "sys/geom/geom.h"

#include "sys/conf.h"
#include "sys/dev/md/md_compressed.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/mdioctl.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/tqvk.h"
#include "sys/systm.h"
#include "sys/fcntl.h"
#include "sys/ioflag.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/veriexec.h"
#include "sys/vnode.h"
#include "machine/sf_buf.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

// Turns control requests into GEOM disks and serves their I/O from a thread per unit. An attach
// runs under md_sx: mdnew() makes the softc and its thread, one mdcreate function sets the backing
// store and the start method, and mdinit() publishes the provider last. Requests enter at
// g_md_start(), are queued under queue_mtx and are taken by md_kthread(), which calls the start
// method and delivers the result. mddestroy() undoes all this and also cleans up units whose
// creation failed halfway. Boot images take the same path from g_md_init().
MALLOC_DEFINE(M_MD, "MD disk", "Memory Disk");
MALLOC_DEFINE(M_MDSECT, "MD sectors", "Memory Disk Sectors");
// Read by the compressed images' code too.
int md_debug;

namespace {

// The two belong together: NINDIR must be 1 << nshift, since s_read() and s_write() cut a sector
// number into 10-bit indexes.
constexpr int NINDIR = 1024;
constexpr int nshift = 10;

// A node of a malloc unit's sector tree. A shift of 0 marks a leaf, whose entries are sector
// values; above that they point to nodes. used counts the nonzero entries, and s_write() frees a
// node other than the root when it falls to 0.
struct indir {
	uintptr_t *array;
	u_int total;
	u_int used;
	u_int shift;
};

// One unit. md_sx guards its place in the list and its setup; queue_mtx guards bio_queue and the
// shutdown handshake through flags and procp.
struct md_s {
	int unit;
	LIST_ENTRY(md_s) list;
	struct bio_queue_head bio_queue;
	struct mtx queue_mtx;
	int type;
	off_t mediasize;
	unsigned sectorsize;
	// Only 0 or 1: whether the provider is open at all, as kept by g_md_access().
	unsigned opencount;
	unsigned fwheads;
	unsigned fwsectors;
	unsigned flags;
	char name[20];
	struct proc *procp;
	struct g_geom *gp;
	struct g_provider *pp;
	// Runs in the unit's thread and returns an errno, or -1 when the thread must not deliver the
	// request.
	int (*start)(struct md_s *sc, struct bio *bp);
	struct indir *indir;
	// The loader's memory, used in place and not freed with the unit. pl_len is the exact image
	// length, while mediasize is rounded up to whole sectors.
	char *pl_ptr;
	size_t pl_len;
	struct vnode *vnode;        // MD_TYPE_VNODE: the open backing file
	struct vm_object *object;   // MD_TYPE_SWAP: the swap-backed object
	char file[MAXPATHLEN];
	struct ucred *cred;
	struct md_cmp *cmp;         // MDO_COMPRESSED_IMAGE: the chunk table and the cached chunk
	off_t offset;               // of a compressed image in its file
};

LIST_HEAD(, md_s) md_softc_list = LIST_HEAD_INITIALIZER(md_softc_list);
struct sx md_sx;
// Nonzero lets tree and sector allocations sleep until memory is there; 0 makes them fail, which a
// write reports as ENOSPC.
int md_malloc_wait = 1;
struct cdev *status_dev;

g_init_t g_md_init;
g_fini_t g_md_fini;
g_start_t g_md_start;
g_access_t g_md_access;
g_ioctl_t g_md_ioctl;

struct g_class g_md_class = {
	"MD", G_VERSION, nullptr, nullptr, nullptr, g_md_init, g_md_fini, nullptr,
	g_md_start, nullptr, nullptr, g_md_access, nullptr, g_md_ioctl, {}, {},
};

int md_alloc_flags()
{
	return md_malloc_wait ? M_WAITOK : M_NOWAIT;
}

// The zeroed array means that nothing below this node has been written. Returns null, with nothing
// left allocated, when either allocation fails.
struct indir *new_indir(u_int shift)
{
	struct indir *ip = (struct indir *)malloc(sizeof(*ip), M_MD, md_alloc_flags() | M_ZERO);
	if (ip == nullptr)
		return nullptr;
	ip->array = (uintptr_t *)malloc(sizeof(uintptr_t) * NINDIR, M_MDSECT, md_alloc_flags() | M_ZERO);
	if (ip->array == nullptr) {
		free(ip, M_MD);
		return nullptr;
	}
	ip->total = NINDIR;
	ip->shift = shift;
	return ip;
}

void del_indir(struct indir *ip)
{
	free(ip->array, M_MDSECT);
	free(ip, M_MD);
}

void destroy_indir(struct md_s *sc, struct indir *ip)
{
	for (int i = 0; i < NINDIR; i++) {
		if (!ip->array[i])
			continue;
		// Entries of an upper node are nodes to descend into. In a leaf, values up to 255 are fill
		// bytes and not pointers, so they must not be freed.
		if (ip->shift)
			destroy_indir(sc, (struct indir *)ip->array[i]);
		else if (ip->array[i] > 255)
			free((void *)ip->array[i], M_MDSECT);
	}
	del_indir(ip);
}

// The fewest levels above the leaves whose span, 1024 to the power of
// (levels + 1), covers every sector: a shorter tree would fold the last
// sectors onto the first.
struct indir *dimension(off_t nsectors)
{
	int layer = 0;
	// For 2,000,000 sectors the span goes 1024, 1,048,576, 1,073,741,824: two levels above the
	// leaves and a root shift of 20.
	for (off_t span = NINDIR; span < nsectors; layer++) {
		// The next multiplication would overflow off_t. One more level covers whatever an off_t
		// can count, so the loop ends there.
		if (span > INT64_MAX / NINDIR) {
			layer++;
			break;
		}
		span *= NINDIR;
	}
	return new_indir((u_int)(layer * nshift));
}

uintptr_t s_read(struct indir *ip, off_t offset)
{
	if (md_debug > 1)
		printf("s_read(%jd)\n", (intmax_t)offset);
	for (;;) {
		// With a root shift of 10, sector 5000 takes entry 4 of the root and then entry 904 of the
		// leaf, as 4 * 1024 + 904 = 5000.
		int idx = (int)((offset >> ip->shift) & (NINDIR - 1));
		uintptr_t up = ip->array[idx];
		if (ip->shift == 0)
			return up;
		// A missing node means that no sector under it was written, which reads the same as a zero
		// leaf entry.
		if (up == 0)
			return 0;
		ip = (struct indir *)up;
	}
}

// Stores a leaf entry, building missing nodes on the way down. The old entry is overwritten but
// its buffer is not freed; that is left to the caller, who has it from s_read().
int s_write(struct indir *ip, off_t offset, uintptr_t ptr)
{
	if (md_debug > 1)
		printf("s_write(%jd, %p)\n", (intmax_t)offset, (void *)ptr);
	// Eight is enough: dimension() adds at most six levels above the leaves, so a path has at most
	// seven nodes.
	struct indir *path[8];
	int idxs[8];
	int depth = 0;
	for (;;) {
		int idx = (int)((offset >> ip->shift) & (NINDIR - 1));
		path[depth] = ip;
		idxs[depth] = idx;
		depth++;
		if (ip->shift == 0)
			break;
		struct indir *lower = (struct indir *)ip->array[idx];
		if (lower == nullptr) {
			// Clearing a sector in a branch that does not exist needs no nodes.
			if (ptr == 0)
				return 0;
			lower = new_indir(ip->shift - nshift);
			if (lower == nullptr)
				return ENOSPC;
			ip->array[idx] = (uintptr_t)lower;
			ip->used++;
		}
		ip = lower;
	}
	uintptr_t old = ip->array[idxs[depth - 1]];
	ip->array[idxs[depth - 1]] = ptr;
	// used changes only when an entry goes between zero and nonzero; replacing one value by
	// another leaves it alone.
	if (old == 0 && ptr != 0)
		ip->used++;
	else if (old != 0 && ptr == 0)
		ip->used--;
	// Empty nodes other than the root go, upwards.
	for (int d = depth - 1; d > 0 && path[d]->used == 0; d--) {
		del_indir(path[d]);
		path[d - 1]->array[idxs[d - 1]] = 0;
		// Lowering the parent's count is what lets the next turn find the parent empty and free it
		// too.
		path[d - 1]->used--;
	}
	return 0;
}

// Works sector by sector. osp holds the old entry, and a buffer still in it at the end of a turn
// is freed, so each path that keeps the old buffer sets osp to 0.
int mdstart_malloc(struct md_s *sc, struct bio *bp)
{
	if (bp->bio_cmd != BIO_READ && bp->bio_cmd != BIO_WRITE && bp->bio_cmd != BIO_DELETE)
		return EOPNOTSUPP;
	char *dst = bp->bio_data;
	off_t secno = bp->bio_offset / sc->sectorsize;
	off_t nsec = bp->bio_length / sc->sectorsize;
	int error = 0;
	while (nsec--) {
		uintptr_t osp = s_read(sc->indir, secno);
		if (bp->bio_cmd == BIO_DELETE) {
			if (osp != 0)
				error = s_write(sc->indir, secno, 0);
		} else if (bp->bio_cmd == BIO_READ) {
			if (osp == 0)
				bzero(dst, sc->sectorsize);
			else if (osp <= 255)
				memset(dst, (int)osp, sc->sectorsize);
			else
				memcpy(dst, (void *)osp, sc->sectorsize);
			// A read leaves the buffer in the tree, so it must not reach the free below.
			osp = 0;
		} else {
			bool uniform = false;
			// With MDO_COMPRESS a sector of equal bytes is stored as that byte, without a buffer.
			// A sector of zeros becomes entry 0, just as if it had never been written.
			if (sc->flags & MDO_COMPRESS) {
				uniform = true;
				for (unsigned i = 1; i < sc->sectorsize; i++)
					if (dst[i] != dst[0]) {
						uniform = false;
						break;
					}
			}
			if (uniform) {
				uintptr_t v = (uint8_t)dst[0];
				error = s_write(sc->indir, secno, v);
			} else if (osp <= 255) {
				// The old entry was empty or a fill byte, so there is no buffer to overwrite. The
				// new one is filled before it enters the tree and freed if s_write() cannot place
				// it.
				void *sp = malloc(sc->sectorsize, M_MDSECT, md_alloc_flags());
				if (sp == nullptr) {
					error = ENOSPC;
					break;
				}
				memcpy(sp, dst, sc->sectorsize);
				error = s_write(sc->indir, secno, (uintptr_t)sp);
				if (error != 0)
					free(sp, M_MDSECT);
				osp = 0;
			} else {
				// The sector already has a buffer; it is overwritten in place and the tree does
				// not change.
				memcpy((void *)osp, dst, sc->sectorsize);
				osp = 0;
			}
		}
		if (osp > 255)
			free((void *)osp, M_MDSECT);
		if (error != 0)
			break;
		secno++;
		dst += sc->sectorsize;
	}
	bp->bio_resid = 0;
	return error;
}

// The backing file as a compressed image reads it: the whole of len bytes
// at off, a short read an error.
int vnread_data(void *arg, void *buf, uint32_t len, off_t off)
{
	struct md_s *sc = (struct md_s *)arg;
	int resid;
	int error = vn_rdwr(UIO_READ, sc->vnode, buf, (int)len, off, UIO_SYSSPACE, 0, sc->cred, nullptr, &resid,
	    curthread);
	if (error == 0 && resid != 0)
		error = EIO;
	return error;
}

int vninit_compression(struct md_s *sc)
{
	struct md_cmp_reader rd = { vnread_data, sc };
	return md_cmp_init(&sc->cmp, sc->offset, &sc->mediasize, &rd);
}

int vn_read_compressed_block(struct md_s *sc, struct bio *bp)
{
	struct md_cmp_reader rd = { vnread_data, sc };
	bp->bio_resid = 0;
	return md_cmp_read(sc->cmp, bp->bio_cmd == BIO_READ, bp->bio_data, (uint64_t)bp->bio_offset,
	    (uint64_t)bp->bio_length, &rd);
}

// One transfer of the request at its offset in the backing file.
int mdstart_vnode(struct md_s *sc, struct bio *bp)
{
	// A compressed image has its own chunk reader, so the plain file transfer below is not used
	// for it.
	if (sc->cmp != nullptr)
		return vn_read_compressed_block(sc, bp);
	if (bp->bio_cmd != BIO_READ && bp->bio_cmd != BIO_WRITE)
		return EOPNOTSUPP;
	struct thread *td = curthread;
	struct vnode *vp = sc->vnode;
	struct iovec aiov = {bp->bio_data, (uint32_t)bp->bio_length};
	struct uio auio = {};
	auio.uio_iov = &aiov;
	auio.uio_iovcnt = 1;
	auio.uio_offset = bp->bio_offset;
	auio.uio_resid = (ssize_t)bp->bio_length;
	auio.uio_segflg = UIO_SYSSPACE;
	auio.uio_td = td;
	int error;
	if (bp->bio_cmd == BIO_READ) {
		auio.uio_rw = UIO_READ;
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		error = VOP_READ(vp, &auio, IO_DIRECT, sc->cred);
		VOP_UNLOCK(vp, 0, td);
	} else {
		// vn_start_write() comes before the vnode lock: waiting for a suspended file system with
		// the vnode locked could deadlock.
		auio.uio_rw = UIO_WRITE;
		struct mount *mp;
		(void)vn_start_write(vp, &mp, V_WAIT);
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		// Writes reach the disk before they complete, unless the unit was attached with MDO_ASYNC.
		error = VOP_WRITE(vp, &auio, (sc->flags & MDO_ASYNC) ? 0 : IO_SYNC, sc->cred);
		VOP_UNLOCK(vp, 0, td);
		vn_finished_write(mp);
	}
	// md_kthread() subtracts this from the length to tell how much was really moved.
	bp->bio_resid = auio.uio_resid;
	return error;
}

// The unit does its file I/O as the caller who attached it; a first read
// shows that it can.
static int mdsetcred(struct md_s *sc, struct ucred *cred)
{
	// Takes its own reference, which mddestroy() drops. A swap unit has no vnode and stops after
	// that.
	if (sc->cred != nullptr)
		crfree(sc->cred);
	sc->cred = crhold(cred);
	if (sc->vnode == nullptr)
		return 0;
	char *tmpbuf = (char *)malloc(sc->sectorsize, M_TEMP, M_WAITOK);
	// Passing resid makes a short read acceptable, so a file smaller than a sector still passes;
	// only a real error fails the attach.
	int resid;
	int error = vn_rdwr(UIO_READ, sc->vnode, tmpbuf, (int)sc->sectorsize, 0, UIO_SYSSPACE, 0, sc->cred, nullptr,
	    &resid, curthread);
	free(tmpbuf, M_TEMP);
	return error;
}

// Options a file unit has no use for are dropped, not refused.
static int mdcreate_vnode(struct md_s *sc, struct md_control_request *mdio, struct thread *td)
{
	// Kept in the softc because MD_IOC_QUERY hands the path back.
	int error = copyinstr(mdio->md_file, sc->file, sizeof(sc->file), nullptr);
	if (error != 0)
		return error;
	int flags = FREAD | FWRITE;
	// While verified execution enforces, a file unit never writes its file,
	// and a trusted caller's file has no writer while the unit has it.
	if (mac_veriexec_in_state(VERIEXEC_STATE_ENFORCE)) {
		mdio->md_options |= MDO_READONLY;
		if (mac_veriexec_trusted(td->td_proc) == 0)
			flags |= O_WRITEGUARD;
	}
	if (mdio->md_options & MDO_READONLY)
		flags &= ~FWRITE;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, UIO_SYSSPACE, sc->file, td);
	error = vn_open(&nd, &flags, 0, -1);
	if (error != 0)
		return error;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *vp = nd.ni_vp;
	struct vattr va;
	if (vp->v_type != VREG)
		error = EINVAL;
	else
		error = VOP_GETATTR(vp, &va, td->td_ucred, td);
	// vn_open() returned the vnode locked; I/O locks it again for each transfer.
	VOP_UNLOCK(vp, 0, td);
	if (error != 0) {
		(void)vn_close(vp, flags, td->td_ucred, td);
		return error;
	}
	if (mdio->md_fwsectors != 0)
		sc->fwsectors = (unsigned)mdio->md_fwsectors;
	if (mdio->md_fwheads != 0)
		sc->fwheads = (unsigned)mdio->md_fwheads;
	sc->flags = mdio->md_options & (unsigned)(MDO_FORCE | MDO_ASYNC | MDO_COMPRESSED_IMAGE);
	// Taken from how the file was opened, so g_md_access() refuses writers and mddestroy() closes
	// with the matching write mode.
	if (!(flags & (int)FWRITE))
		sc->flags |= MDO_READONLY;
	sc->vnode = vp;
	error = mdsetcred(sc, td->td_ucred);
	if (error != 0) {
		// Closed right here, so the pointer is cleared first to keep mddestroy() from closing the
		// file a second time.
		sc->vnode = nullptr;
		(void)vn_close(vp, flags, td->td_ucred, td);
		return error;
	}
	if (sc->mediasize == 0)
		sc->mediasize = (off_t)va.va_size;
	if ((sc->flags & MDO_COMPRESSED_IMAGE) && vninit_compression(sc) != 0) {
		sc->vnode = nullptr;
		(void)vn_close(vp, flags, td->td_ucred, td);
		return EINVAL;
	}
	sc->start = mdstart_vnode;
	return 0;
}

// The unit's last sector may reach past the image the loader placed:
// that tail reads as zeros and is never written, so that no byte beyond
// the image is touched.
int mdstart_preload(struct md_s *sc, struct bio *bp)
{
	size_t off = (size_t)bp->bio_offset, len = (size_t)bp->bio_length;
	// The part of the request inside the image. For a 1000-byte image, a read of 512 bytes at 512
	// copies 488 and zeroes 24. The first test also keeps the unsigned subtraction from wrapping
	// when off lies past the end.
	size_t in = off >= sc->pl_len ? 0 : (len < sc->pl_len - off ? len : sc->pl_len - off);
	switch (bp->bio_cmd) {
	case BIO_READ:
		memcpy(bp->bio_data, sc->pl_ptr + off, in);
		memset(bp->bio_data + in, 0, len - in);
		break;
	case BIO_WRITE:
		memcpy(sc->pl_ptr + off, bp->bio_data, in);
		break;
	// Other commands succeed without doing anything.
	default:
		break;
	}
	bp->bio_resid = 0;
	return 0;
}

// Page by page through the unit's object; the VM is the big lock's.
int mdstart_swap(struct md_s *sc, struct bio *bp)
{
	if (bp->bio_cmd != BIO_READ && bp->bio_cmd != BIO_WRITE)
		return 0;
	struct vm_object *object = sc->object;
	char *p = bp->bio_data;
	off_t offset = bp->bio_offset, left = bp->bio_length;
	int error = 0;
	mtx_lock(&Giant);
	// Marks paging in progress on the object until the matching wakeup after the loop; the error
	// path breaks out of the loop and reaches it too.
	vm_object_pip_add(object, 1);
	while (left > 0) {
		// With 4096-byte pages, a request of 4096 bytes at 6144 takes 2048 bytes from offset 2048
		// of page 1, then 2048 from the start of page 2.
		uint64_t pindex = (uint64_t)(offset / PAGE_SIZE);
		int base = (int)(offset % PAGE_SIZE);
		int len = (int)(left < PAGE_SIZE - base ? left : PAGE_SIZE - base);
		struct vm_page *m = vm_page_grab(object, pindex, VM_ALLOC_NORMAL | VM_ALLOC_RETRY);
		// A write that covers the whole page needs no old contents. A partial write to a page that
		// is not fully valid must fetch them first, or the rest of the page would be garbage.
		bool need = bp->bio_cmd == BIO_READ ? m->valid != VM_PAGE_BITS_ALL
		                                     : len != PAGE_SIZE && m->valid != VM_PAGE_BITS_ALL;
		if (need) {
			struct vm_page *ma[1] = {m};
			int rv = swap_pager_getpages(object, ma, 1, 0);
			mtx_lock(&vm_page_queue_mtx);
			if (rv == VM_PAGER_ERROR) {
				// The page is released before leaving, or others waiting for it would sleep on.
				vm_page_wakeup(m);
				mtx_unlock(&vm_page_queue_mtx);
				error = ENOSPC;
				break;
			}
			// Never paged out: a page of zeros.
			if (m->valid != VM_PAGE_BITS_ALL)
				vm_page_zero_invalid(m, true);
			mtx_unlock(&vm_page_queue_mtx);
		}
		struct sf_buf *sf = sf_buf_alloc(m, 0);
		if (bp->bio_cmd == BIO_READ)
			memcpy(p, sf_buf_data(sf) + base, (size_t)len);
		else
			memcpy(sf_buf_data(sf) + base, p, (size_t)len);
		sf_buf_free(sf);
		mtx_lock(&vm_page_queue_mtx);
		if (bp->bio_cmd == BIO_WRITE) {
			// The page now holds good data throughout. Marking it dirty makes the pager write it
			// to swap before the page is reused.
			m->valid = VM_PAGE_BITS_ALL;
			vm_page_dirty(m);
		}
		vm_page_wakeup(m);
		vm_page_activate(m);
		mtx_unlock(&vm_page_queue_mtx);
		p += len;
		offset += len;
		left -= len;
	}
	vm_object_pip_wakeup(object);
	mtx_unlock(&Giant);
	bp->bio_resid = 0;
	return error;
}

int mdcreate_swap(struct md_s *sc, struct md_control_request *mdio)
{
	if (mdio->md_sectorsize != 0 && (!powerof2(mdio->md_sectorsize) || mdio->md_sectorsize > DFLTPHYS))
		return EINVAL;
	sc->start = mdstart_swap;
	if (mdio->md_fwsectors != 0)
		sc->fwsectors = mdio->md_fwsectors;
	if (mdio->md_fwheads != 0)
		sc->fwheads = mdio->md_fwheads;
	// Rounded up to whole pages. The attach code has already refused sizes of 0 and sizes that are
	// not a multiple of 4096.
	uint64_t npages = (uint64_t)(mdio->md_mediasize + PAGE_SIZE - 1) / PAGE_SIZE;
	mtx_lock(&Giant);
	sc->object = vm_pager_allocate(OBJT_SWAP, nullptr, npages * PAGE_SIZE, 0, 0);
	mtx_unlock(&Giant);
	if (sc->object == nullptr)
		return ENOMEM;
	sc->flags = mdio->md_options & MDO_FORCE;
	// Claims all the swap space now, so a shortage shows at attach and not at a later write. On
	// failure the object stays in the softc for mddestroy() to release.
	if (mdio->md_options & MDO_RESERVE) {
		mtx_lock(&Giant);
		int rv = swap_pager_reserve(sc->object, 0, npages);
		mtx_unlock(&Giant);
		if (rv < 0)
			return ERANGE;
	}
	return mdsetcred(sc, curthread->td_ucred);
}

void md_kthread(void *arg)
{
	struct md_s *sc = (struct md_s *)arg;
	g_own_priority();
	for (;;) {
		mtx_lock(&sc->queue_mtx);
		if (sc->flags & MDO_SHUTDOWN) {
			// Clearing procp under queue_mtx tells mddestroy() that the thread is done with the
			// unit; after unlocking, the thread must not touch sc again.
			sc->procp = nullptr;
			wakeup(&sc->procp);
			mtx_unlock(&sc->queue_mtx);
			kthread_exit(0);
		}
		struct bio *bp = bioq_takefirst(&sc->bio_queue);
		if (bp == nullptr) {
			// PDROP returns with the mutex released, which is why the loop locks it again at the
			// top. Going to sleep releases it atomically, so a request queued meanwhile still
			// wakes the thread.
			msleep(sc, &sc->queue_mtx, PRIBIO | PDROP, "mdwait", 0);
			continue;
		}
		mtx_unlock(&sc->queue_mtx);
		int error;
		if (bp->bio_cmd == BIO_GETATTR) {
			// g_handleattr_int() answers and delivers the request itself when the name matches, so
			// the request must not be delivered again below. Geometry is offered only if both
			// values are set.
			if (sc->fwsectors && sc->fwheads &&
			    (g_handleattr_int(bp, "GEOM::fwsectors", (int)sc->fwsectors) ||
			     g_handleattr_int(bp, "GEOM::fwheads", (int)sc->fwheads)))
				continue;
			error = EOPNOTSUPP;
		} else {
			error = sc->start(sc, bp);
		}
		if (error != -1) {
			// A file unit's read stops short at the file's end: only
			// what it moved is done.
			bp->bio_completed = bp->bio_length - (off_t)bp->bio_resid;
			g_io_deliver(bp, error);
		}
	}
}

struct md_s *mdfind(int unit)
{
	struct md_s *sc;
	LIST_FOREACH(sc, &md_softc_list, list)
		if (sc->unit == unit)
			return sc;
	return nullptr;
}

// Creates the softc and its thread; the thread finds an empty queue and sleeps, so start may stay
// unset until the unit is published.
struct md_s *mdnew(int unit, int *errp, int type)
{
	sx_assert(&md_sx, SA_XLOCKED);
	if (unit == -1) {
		// One above the highest unit in use, and 0 when there is none. Gaps are not reused: with
		// units 0 and 5 the next is 6.
		int max = -1;
		struct md_s *sc;
		LIST_FOREACH(sc, &md_softc_list, list)
			if (sc->unit > max)
				max = sc->unit;
		unit = max + 1;
	} else if (mdfind(unit) != nullptr) {
		*errp = EBUSY;
		return nullptr;
	}
	struct md_s *sc = (struct md_s *)malloc(sizeof(*sc), M_MD, M_WAITOK | M_ZERO);
	sc->type = type;
	bioq_init(&sc->bio_queue);
	mtx_init(&sc->queue_mtx, "md bio queue", nullptr, MTX_DEF);
	sc->unit = unit;
	snprintf(sc->name, sizeof(sc->name), "md%d", unit);
	LIST_INSERT_HEAD(&md_softc_list, sc, list);
	int error = kthread_create(md_kthread, sc, &sc->procp, RFHIGHPID, 0, "%s", sc->name);
	if (error != 0) {
		LIST_REMOVE(sc, list);
		mtx_destroy(&sc->queue_mtx);
		free(sc, M_MD);
		*errp = error;
		return nullptr;
	}
	*errp = 0;
	return sc;
}

// The last step of creation. I/O can arrive once the provider is up, so start, the backing store
// and a mediasize rounded to whole sectors must be in place before the call.
void mdinit(struct md_s *sc)
{
	g_topology_lock();
	struct g_geom *gp = g_new_geomf(&g_md_class, "md%d", sc->unit);
	gp->softc = sc;
	struct g_provider *pp = g_new_providerf(gp, "md%d", sc->unit);
	pp->mediasize = sc->mediasize;
	pp->sectorsize = sc->sectorsize;
	sc->gp = gp;
	sc->pp = pp;
	g_error_provider(pp, 0);
	g_topology_unlock();
}

// Frees a unit in any state of completion: parts that were never set up are null and skipped.
// Callers hold md_sx, since the unit leaves the list here.
int mddestroy(struct md_s *sc)
{
	if (sc->gp != nullptr) {
		// From here on g_md_start() and g_md_access() find no softc and refuse new work with
		// ENXIO.
		sc->gp->softc = nullptr;
		g_topology_lock();
		g_wither_geom(sc->gp, ENXIO);
		g_topology_unlock();
		sc->gp = nullptr;
		sc->pp = nullptr;
	}
	// The thread must be gone before the mutex and the backing store it uses are released. The
	// sleep times out after a tenth of a second and procp is tested again, so a missed wakeup
	// costs only a delay.
	mtx_lock(&sc->queue_mtx);
	sc->flags |= MDO_SHUTDOWN;
	wakeup(sc);
	while (sc->procp != nullptr)
		msleep(&sc->procp, &sc->queue_mtx, PRIBIO, "mddestroy", hz / 10);
	mtx_unlock(&sc->queue_mtx);
	mtx_destroy(&sc->queue_mtx);
	// Closed before the credential is dropped, since the close still uses it.
	if (sc->vnode != nullptr)
		(void)vn_close(sc->vnode, (int)(FREAD | ((sc->flags & MDO_READONLY) ? 0 : FWRITE)), sc->cred, curthread);
	if (sc->cred != nullptr)
		crfree(sc->cred);
	if (sc->indir != nullptr)
		destroy_indir(sc, sc->indir);
	if (sc->cmp != nullptr)
		md_cmp_free(sc->cmp);
	if (sc->object != nullptr) {
		mtx_lock(&Giant);
		vm_object_deallocate(sc->object);
		mtx_unlock(&Giant);
	}
	LIST_REMOVE(sc, list);
	free(sc, M_MD);
	return 0;
}

int mdcreate_malloc(struct md_s *sc, struct md_control_request *mdio)
{
	// MDO_FORCE too: the unit keeps it, and without it no malloc unit
	// could ever be detached while open.
	if (mdio->md_options & ~(unsigned)(MDO_RESERVE | MDO_AUTOUNIT | MDO_COMPRESS | MDO_FORCE))
		return EINVAL;
	if (mdio->md_sectorsize != 0 && !powerof2(mdio->md_sectorsize))
		return EINVAL;
	// A sector is one transfer: the node's reads and the classes' tasting
	// could never take a bigger one.
	if (mdio->md_sectorsize > DFLTPHYS)
		return EINVAL;
	// Compression would replace a uniform sector's buffer by a byte value and free it, giving up
	// the memory that was reserved.
	if (mdio->md_options & MDO_RESERVE)
		mdio->md_options &= ~(unsigned)MDO_COMPRESS;
	if (mdio->md_fwsectors != 0)
		sc->fwsectors = (unsigned)mdio->md_fwsectors;
	if (mdio->md_fwheads != 0)
		sc->fwheads = (unsigned)mdio->md_fwheads;
	sc->flags = mdio->md_options & (unsigned)(MDO_COMPRESS | MDO_FORCE);
	// Counted as the attach will round the size: up to a whole sector.
	off_t nsectors = sc->mediasize / sc->sectorsize + (sc->mediasize % sc->sectorsize != 0);
	sc->indir = dimension(nsectors);
	if (sc->indir == nullptr)
		return ENOMEM;
	if (mdio->md_options & MDO_RESERVE) {
		// Gives each sector a zeroed buffer up front, so later writes copy in place and need no
		// memory. If one fails, those already stored are freed with the tree by mddestroy().
		for (off_t u = 0; u < nsectors; u++) {
			void *sp = malloc(sc->sectorsize, M_MDSECT, (md_malloc_wait ? M_WAITOK : M_NOWAIT) | M_ZERO);
			if (sp == nullptr)
				return ENOMEM;
			int error = s_write(sc->indir, u, (uintptr_t)sp);
			if (error != 0) {
				free(sp, M_MDSECT);
				return error;
			}
		}
	}
	sc->start = mdstart_malloc;
	return 0;
}

// Runs with md_sx held exclusively, which mdnew() asserts. Results go back to the caller in mdio
// itself.
int xmdctlioctl(u_long cmd, struct md_control_request *mdio)
{
	int error;
	struct md_s *sc;
	switch ((uint32_t)cmd) {
	case MD_IOC_ATTACH: {
		// Checks that need no unit come first. Once mdnew() has succeeded, each failure must go
		// through mddestroy() to remove the unit and its thread.
		if (mdio->md_version != 0)
			return EINVAL;
		if (mdio->md_type > (uint32_t)MD_TYPE_SWAP)
			return EINVAL;
		// A preloaded image is the boot loader's; a caller's base would be
		// an arbitrary kernel address to read and write.
		if (mdio->md_type == (uint32_t)MD_TYPE_PRELOAD)
			return EINVAL;
		// Swap units wait for the swap pager, file units for kernel file
		// I/O; only their refusals of a bad request are given here.
		if (mdio->md_type == (uint32_t)MD_TYPE_SWAP && (mdio->md_mediasize == 0 || mdio->md_mediasize % 4096 != 0))
			return ERANGE;
		if (mdio->md_type != (uint32_t)MD_TYPE_MALLOC && mdio->md_type != (uint32_t)MD_TYPE_VNODE &&
		    mdio->md_type != (uint32_t)MD_TYPE_SWAP)
			return EOPNOTSUPP;
		// A file unit takes the file's size when none is given.
		if (mdio->md_mediasize < 0 || (mdio->md_mediasize == 0 && mdio->md_type == (uint32_t)MD_TYPE_MALLOC))
			return EINVAL;
		// A unit number above INT_MAX would read as "choose one".
		if (!(mdio->md_options & MDO_AUTOUNIT) && (int)mdio->md_unit < 0)
			return EINVAL;
		int unit = (mdio->md_options & MDO_AUTOUNIT) ? -1 : (int)mdio->md_unit;
		sc = mdnew(unit, &error, (int)mdio->md_type);
		if (sc == nullptr)
			return error;
		// Tells the caller which unit was chosen.
		if (mdio->md_options & MDO_AUTOUNIT)
			mdio->md_unit = (uint32_t)sc->unit;
		sc->mediasize = mdio->md_mediasize;
		if (mdio->md_offset < 0) {
			mddestroy(sc);
			return EINVAL;
		}
		sc->offset = mdio->md_offset;
		// 512 bytes is the default. It is set before the mdcreate functions, which count sectors
		// and size buffers with it.
		sc->sectorsize = mdio->md_sectorsize == 0 ? 512 : mdio->md_sectorsize;
		if (mdio->md_type == (uint32_t)MD_TYPE_VNODE)
			error = mdcreate_vnode(sc, mdio, curthread);
		else if (mdio->md_type == (uint32_t)MD_TYPE_SWAP)
			error = mdcreate_swap(sc, mdio);
		else
			error = mdcreate_malloc(sc, mdio);
		if (error != 0) {
			mddestroy(sc);
			return error;
		}
		// A size within a sector of the largest one cannot be raised to
		// a whole sector: it would wrap to a negative provider size.
		if (sc->mediasize % sc->sectorsize != 0 &&
		    __builtin_add_overflow(sc->mediasize, (off_t)(sc->sectorsize - sc->mediasize % sc->sectorsize),
			&sc->mediasize)) {
			mddestroy(sc);
			return EINVAL;
		}
		mdinit(sc);
		return 0;
	}
	case MD_IOC_DETACH:
		if (mdio->md_mediasize != 0 || mdio->md_options != 0)
			return EINVAL;
		sc = mdfind((int)mdio->md_unit);
		if (sc == nullptr)
			return ENOENT;
		// An open unit goes away only if it was attached with MDO_FORCE; the flag in the detach
		// request does not count, as options there must be 0.
		if (sc->opencount != 0 && !(sc->flags & MDO_FORCE))
			return EBUSY;
		return mddestroy(sc);
	case MD_IOC_QUERY:
		sc = mdfind((int)mdio->md_unit);
		if (sc == nullptr)
			return ENOENT;
		mdio->md_type = (uint32_t)sc->type;
		mdio->md_options = sc->flags;
		mdio->md_mediasize = sc->mediasize;
		mdio->md_sectorsize = sc->sectorsize;
		if (sc->type == MD_TYPE_VNODE)
			return copyout(sc->file, mdio->md_file, strlen(sc->file) + 1);
		return 0;
	case MD_IOC_LIST: {
		// Slot 0 takes the number of slots filled and the units follow from slot 1, newest first.
		// If there are more than MD_LIST_MAX, the slot after the last holds -1 and is counted too.
		int i = 1;
		LIST_FOREACH(sc, &md_softc_list, list) {
			if (i == MD_LIST_MAX + 1)
				mdio->md_pad[i++] = -1;
			else if (i <= MD_LIST_MAX)
				mdio->md_pad[i++] = sc->unit;
		}
		mdio->md_pad[0] = i - 1;
		return 0;
	}
	case MD_IOC_EXISTS:
		if (mdio->md_mediasize != 0 || mdio->md_options != 0)
			return EINVAL;
		return mdfind((int)mdio->md_unit) != nullptr ? 0 : ENOENT;
	default:
		return ENOIOCTL;
	}
}

int mdctlioctl(struct cdev *dev, u_long cmd, void *addr, int flags, struct thread *td)
{
	if (md_debug)
		printf("mdctlioctl(%s %lx %p %x %p)\n", devtoname(dev), cmd, addr, flags, (void *)td);
	sx_xlock(&md_sx);
	int error = xmdctlioctl(cmd, (struct md_control_request *)addr);
	sx_xunlock(&md_sx);
	return error;
}

struct cdevsw mdctl_cdevsw = {
	D_VERSION, 0, "md", nullptr, nullptr, nullptr, nullptr, mdctlioctl, nullptr, nullptr, nullptr,
};

// The boot loader's images: every named module of type "md_image" or
// "mfs_root" becomes the next unit.
void md_preloaded(char *image, size_t length, const char *name)
{
	// md_sx must be held, as mdnew() asserts; g_md_init() takes it around the whole scan.
	int error;
	struct md_s *sc = mdnew(-1, &error, MD_TYPE_PRELOAD);
	if (sc == nullptr)
		return;
	sc->mediasize = (off_t)length;
	sc->sectorsize = 512;
	sc->pl_ptr = image;
	sc->pl_len = length;
	sc->start = mdstart_preload;
	// An image of 1000 bytes becomes a disk of 1024, while pl_len stays 1000 so that
	// mdstart_preload() knows where the image ends.
	if (sc->mediasize % sc->sectorsize != 0)
		sc->mediasize += sc->sectorsize - sc->mediasize % sc->sectorsize;
	printf("%s%d: Preloaded image <%s> %d bytes at %p\n", "md", sc->unit, name, (int)length, image);
	mdinit(sc);
}

void g_md_init(struct g_class *)
{
	sx_init(&md_sx, "MD config lock");
	// GEOM calls this with the topology lock held. It is dropped because mdinit() takes it for
	// each unit, and taken again before returning.
	g_topology_unlock();
	sx_xlock(&md_sx);
	for (caddr_t mod = preload_search_next_name(nullptr); mod != nullptr; mod = preload_search_next_name(mod)) {
		const char *name = (const char *)preload_search_info(mod, MODINFO_NAME);
		const char *type = (const char *)preload_search_info(mod, MODINFO_TYPE);
		if (name == nullptr || type == nullptr)
			continue;
		if (strcmp(type, "md_image") != 0 && strcmp(type, "mfs_root") != 0)
			continue;
		caddr_t addr = preload_search_info(mod, MODINFO_ADDR);
		caddr_t size = preload_search_info(mod, MODINFO_SIZE);
		// An image without an address or with no length cannot back a disk and is passed over.
		if (addr == nullptr || size == nullptr || preload_info_word(size) == 0)
			continue;
		md_preloaded((char *)(uintptr_t)preload_info_word(addr), preload_info_word(size), name);
	}
	sx_xunlock(&md_sx);
	status_dev = make_dev(&mdctl_cdevsw, 0xffff00ff, 0, 0, 0600, "mdctl");
	g_topology_lock();
}

void g_md_fini(struct g_class *)
{
	sx_destroy(&md_sx);
	if (status_dev != nullptr)
		destroy_dev(status_dev);
}

void g_md_start(struct bio *bp)
{
	// Does no I/O itself, but queues the request in disk order and wakes the unit's thread.
	struct md_s *sc = (struct md_s *)bp->bio_to->geom->softc;
	if (sc == nullptr) {
		g_io_deliver(bp, ENXIO);
		return;
	}
	mtx_lock(&sc->queue_mtx);
	bioq_disksort(&sc->bio_queue, bp);
	mtx_unlock(&sc->queue_mtx);
	wakeup(sc);
}

int g_md_access(struct g_provider *pp, int r, int w, int e)
{
	struct md_s *sc = (struct md_s *)pp->geom->softc;
	// With the unit gone, closes must still succeed so that the withered provider can drain; new
	// opens are refused.
	if (sc == nullptr)
		return (r <= 0 && w <= 0 && e <= 0) ? 0 : ENXIO;
	// The arguments are changes, not totals: closing the last reader passes r = -1, and with acc_r
	// at 1 the sum is 0, which clears opencount.
	r += pp->acc_r;
	w += pp->acc_w;
	e += pp->acc_e;
	if ((sc->flags & MDO_READONLY) != 0 && w > 0)
		return EROFS;
	if ((pp->acc_r + pp->acc_w + pp->acc_e) == 0 && (r + w + e) > 0)
		sc->opencount = 1;
	else if ((pp->acc_r + pp->acc_w + pp->acc_e) > 0 && (r + w + e) == 0)
		sc->opencount = 0;
	return 0;
}

int g_md_ioctl(struct g_provider *pp, u_long cmd, void *, int, struct thread *)
{
	struct md_s *sc = (struct md_s *)pp->geom->softc;
	if (sc == nullptr)
		return ENXIO;
	if ((uint32_t)cmd != MD_IOC_VERIFIED)
		return ENOIOCTL;
	// Only file-backed units have a file to vouch for.
	if (sc->type != MD_TYPE_VNODE || sc->vnode == nullptr)
		return ENXIO;
	return mac_veriexec_get_fingerprint_status(sc->vnode) == FINGERPRINT_NOT_EXECUTABLE ? 0 : EAUTH;
}

} // namespace

// The pages the swap units hold in memory, all units together.
static int sysctl_md_resident_pages(SYSCTL_HANDLER_ARGS)
{
	int pages = 0;
	// Holding the lock keeps units, and with them their objects, from being destroyed during the
	// walk.
	sx_xlock(&md_sx);
	struct md_s *sc;
	LIST_FOREACH(sc, &md_softc_list, list)
		if (sc->type == MD_TYPE_SWAP && sc->object != nullptr)
			pages += sc->object->resident_page_count;
	sx_xunlock(&md_sx);
	return sysctl_handle_int(oidp, &pages, 0, req);
}

SYSCTL_PROC(_vm, OID_AUTO, md_resident_pages, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_md_resident_pages, "I",
    "Resident pages of swap-backed memory disks");
// Any nonzero value prints control calls; above 1 the tree's lookups and stores are printed as
// well.
SYSCTL_INT(_debug, OID_AUTO, mddebug, CTLFLAG_RW, &md_debug, 0, "");
// Read at each allocation, so a change takes effect at once for existing units too.
SYSCTL_INT(_vm, OID_AUTO, md_malloc_wait, CTLFLAG_RW, &md_malloc_wait, 0, "Allow malloc to wait for memory allocations");

DECLARE_GEOM_CLASS(g_md_class, g_md);
