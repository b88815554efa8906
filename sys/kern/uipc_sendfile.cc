// sendfile(2): part of a regular file sent over a connected stream socket,
// with header and trailer vectors. The file goes a page at a time; the
// headers ride with the first page (or alone when no file data goes), the
// trailers are written after. The send buffer's I/O lock is held for the
// whole file, so no other writer's data lands inside it.
//
// The file's data is not copied: each page of the file's object is wired,
// read in through the pager when not valid, mapped through a temporary
// kernel mapping (sf_buf) and lent to the protocol as the read-only
// external storage of an mbuf; the mbuf's last free unmaps and unwires it.
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ioflag.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "machine/sf_buf.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vm_pager.h"
#include "sys/vm/vm_page.h"
#include "sys/vnode.h"

namespace {

constexpr int SF_NODISKIO = 0x1;

// The file to send: a vnode held for reading, with the opener's
// credentials for the reads.
int fgetvp_read(struct thread *td, int fd, struct vnode **vpp, struct ucred **credp)
{
	*vpp = nullptr;
	file_ref fp(td);
	int error = fget_read(td, fd, fp.out());
	if (error != 0)
		return error;
	// a device node's file carries its vnode beside its own object
	struct vnode *vp = fp->vnode;
	if (vp == nullptr)
		return EINVAL;
	vref(vp);
	*vpp = vp;
	*credp = fp->cred;
	crhold(*credp);
	return 0;
}

// Room in the send buffer, never negative.
long send_space(struct socket *so)
{
	long space = sbspace(&so->so_snd);
	return space > 0 ? space : 0;
}

// Waits for room as a write would, then hands the chain to the protocol;
// the chain is the protocol's or freed either way. The send buffer's I/O
// lock is held throughout.
int send_chain(struct socket *so, struct mbuf *m, struct thread *td)
{
	SOCKBUF_LOCK(&so->so_snd);
	for (;;) {
		if (so->so_snd.sb_state & SS_CANTSENDMORE) {
			SOCKBUF_UNLOCK(&so->so_snd);
			m_freem(m);
			return EPIPE;
		}
		if (so->so_error != 0) {
			int error = so->so_error;
			so->so_error = 0;
			SOCKBUF_UNLOCK(&so->so_snd);
			m_freem(m);
			return error;
		}
		if (send_space(so) >= so->so_snd.sb_lowat)
			break;
		if (so->so_state & SS_NBIO) {
			SOCKBUF_UNLOCK(&so->so_snd);
			m_freem(m);
			return EAGAIN;
		}
		if (int error = sbwait(&so->so_snd)) {
			SOCKBUF_UNLOCK(&so->so_snd);
			m_freem(m);
			return error;
		}
	}
	SOCKBUF_UNLOCK(&so->so_snd);
	return so->so_proto->pr_usrreqs->pru_send(so, 0, m, nullptr, nullptr, td);
}

void release_io_lock(struct socket *so)
{
	SOCKBUF_LOCK(&so->so_snd);
	sbunlock(&so->so_snd);
	SOCKBUF_UNLOCK(&so->so_snd);
}

// Lets go of a page wired for the call: unwired, and freed once no
// longer wired when nothing else wants it (the object's page stays cached
// unless `orphan_only` is false and it holds nothing).
void page_release(struct vm_page *pg, bool orphan_only)
{
	mtx_lock(&vm_page_queue_mtx);
	vm_page_unwire(pg, 0);
	if (pg->wire_count == 0 && (pg->object == nullptr ||
	    (!orphan_only && pg->valid == 0 && !(pg->flags & PG_BUSY) && pg->busy == 0 && pg->hold_count == 0))) {
		pmap_remove_all(pg);
		vm_page_free(pg);
	}
	mtx_unlock(&vm_page_queue_mtx);
}

// The file's page at pindex, resident and wired; null after a sleep (for
// memory or for a busy page), when the caller looks again.
struct vm_page *page_wired(struct vm_object *obj, uint64_t pindex)
{
	struct vm_page *pg = vm_page_lookup(obj, pindex);
	if (pg == nullptr) {
		pg = vm_page_alloc(obj, pindex, VM_ALLOC_NORMAL | VM_ALLOC_WIRED | VM_ALLOC_NOBUSY);
		if (pg == nullptr)
			vm_wait();
		return pg;
	}
	mtx_lock(&vm_page_queue_mtx);
	if (vm_page_sleep_if_busy(pg, true, "sfpbsy")) {
		mtx_unlock(&vm_page_queue_mtx);
		return nullptr;
	}
	vm_page_wire(pg);
	mtx_unlock(&vm_page_queue_mtx);
	return pg;
}

// Reads the wired page in through the file's pager; 0 or EIO.
int page_read(struct vm_object *obj, struct vm_page *pg)
{
	mtx_lock(&vm_page_queue_mtx);
	vm_page_busy(pg);
	pg->flags &= (uint16_t)~PG_ZERO;
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_pip_add(obj, 1);
	int rv = pagertab[obj->type]->pgo_getpages(obj, &pg, 1, 0);
	vm_object_pip_wakeup(obj);
	mtx_lock(&vm_page_queue_mtx);
	if (rv == VM_PAGER_OK && pg->valid != VM_PAGE_BITS_ALL)
		vm_page_zero_invalid(pg, true);
	vm_page_wakeup(pg);
	mtx_unlock(&vm_page_queue_mtx);
	return rv == VM_PAGER_OK ? 0 : EIO;
}

} // namespace

void sf_buf_mext(void *, void *args)
{
	struct sf_buf *sf = (struct sf_buf *)args;
	struct vm_page *pg = sf_buf_page(sf);
	sf_buf_free(sf);
	page_release(pg, true);
}

int kern_sendfile(struct thread *td, struct sendfile_args *uap, struct uio *hdr_uio, struct uio *trl_uio)
{
	struct vnode *vp = nullptr;
	struct ucred *fcred = nullptr;
	struct socket *so = nullptr;
	struct mbuf *mhdr = nullptr;
	const off_t offset = (off_t)((uint64_t)uap->offset_hi << 32 | (uint32_t)uap->offset_lo);
	off_t off = offset;
	int64_t fbytes = 0, hdtr_size = 0;
	int hdrlen = 0;
	bool headers_sent = false, io_locked = false;
	int error;

	mtx_lock(&Giant);
	if ((error = fgetvp_read(td, (int)uap->fd, &vp, &fcred)) != 0)
		goto done;
	vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, td);
	if (vp->v_type != VREG || vp->v_object == nullptr) {
		VOP_UNLOCK(vp, 0, td);
		error = EINVAL;
		goto done;
	}
	VOP_UNLOCK(vp, 0, td);
	if ((error = fgetsock(td, (int)uap->s, &so, nullptr)) != 0)
		goto done;
	if (so->so_type != SOCK_STREAM) {
		error = EINVAL;
		goto done;
	}
	if (!(so->so_state & SS_ISCONNECTED)) {
		error = ENOTCONN;
		goto done;
	}
	if (offset < 0) {
		error = EINVAL;
		goto done;
	}
	if (hdr_uio != nullptr) {
		hdr_uio->uio_td = td;
		hdr_uio->uio_rw = UIO_WRITE;
		if (hdr_uio->uio_resid > 0) {
			mhdr = m_uiotombuf(hdr_uio, M_NOWAIT, 0, 0);
			if (mhdr == nullptr) {
				error = ENOBUFS;
				goto done;
			}
			hdrlen = mhdr->m_pkthdr.len;
		}
	}
	SOCKBUF_LOCK(&so->so_snd);
	error = sblock(&so->so_snd, SBL_WAIT);
	SOCKBUF_UNLOCK(&so->so_snd);
	if (error != 0)
		goto done;
	io_locked = true;

	for (;;) {
		const uint64_t pindex = (uint64_t)off >> PAGE_SHIFT;
		const off_t pgoff = off & PAGE_MASK;
		int64_t xfsize = PAGE_SIZE - pgoff;
		const int64_t left = vp->v_object->un_pager.vnp_size - off;
		if (left < xfsize)
			xfsize = left;
		if (uap->nbytes != 0 && (int64_t)uap->nbytes - fbytes < xfsize)
			xfsize = (int64_t)uap->nbytes - fbytes;
		if (xfsize <= 0)
			break;
		if (so->so_state & SS_NBIO) {
			SOCKBUF_LOCK(&so->so_snd);
			bool full = send_space(so) == 0;
			bool shut = (so->so_snd.sb_state & SS_CANTSENDMORE) != 0;
			SOCKBUF_UNLOCK(&so->so_snd);
			if (full) {
				error = shut ? EPIPE : EAGAIN;
				goto done;
			}
		}
		struct vm_page *pg = page_wired(vp->v_object, pindex);
		if (pg == nullptr)
			continue;   // slept: the file may have changed
		if (!vm_page_is_valid(pg, (int)pgoff, (int)xfsize)) {
			// Without disk I/O only what the page cache holds may go.
			if (uap->flags & SF_NODISKIO) {
				page_release(pg, false);
				error = EBUSY;
				goto done;
			}
			error = page_read(vp->v_object, pg);
			mbstat.sf_iocnt++;
			if (error != 0) {
				page_release(pg, false);
				goto done;
			}
		}
		struct sf_buf *sf = sf_buf_alloc(pg, SFB_CATCH);
		if (sf == nullptr) {
			mbstat.sf_allocfail++;
			page_release(pg, true);
			error = EINTR;
			goto done;
		}
		struct mbuf *m = m_get_flags(M_WAITOK, MT_DATA, mhdr == nullptr ? (int)M_PKTHDR : 0);
		if (m != nullptr) {
			m_extadd(m, sf_buf_data(sf), PAGE_SIZE, sf_buf_mext, sf, (int)M_RDONLY, EXT_SFBUF);
			if (!(m->m_flags & M_EXT)) {
				m_free(m);
				m = nullptr;
			}
		}
		if (m == nullptr) {
			sf_buf_mext(nullptr, sf);
			error = ENOBUFS;
			goto done;
		}
		m->m_data = sf_buf_data(sf) + pgoff;
		m->m_len = (int32_t)xfsize;
		if (mhdr == nullptr)
			m->m_pkthdr.len = (int32_t)xfsize;
		bool with_headers = mhdr != nullptr;
		if (with_headers) {
			m_cat(mhdr, m);
			mhdr->m_pkthdr.len += (int32_t)xfsize;
			m = mhdr;
			mhdr = nullptr;
		}
		if ((error = send_chain(so, m, td)) != 0)
			goto done;
		headers_sent |= with_headers;
		off += xfsize;
		fbytes += xfsize;
	}
	// No file data went: the headers go alone.
	if (mhdr != nullptr) {
		struct mbuf *m = mhdr;
		mhdr = nullptr;
		if ((error = send_chain(so, m, td)) != 0)
			goto done;
		headers_sent = true;
	}
	release_io_lock(so);
	io_locked = false;
	if (trl_uio != nullptr) {
		if ((error = kern_writev(td, (int)uap->s, trl_uio)) != 0)
			goto done;
		hdtr_size += td->td_retval[0];
	}

done:
	if (io_locked)
		release_io_lock(so);
	if (headers_sent)
		hdtr_size += hdrlen;
	if (error == 0)
		td->td_retval[0] = 0;
	if (uap->sbytes != 0) {
		uint64_t sent = (uint64_t)(fbytes + hdtr_size);
		copyout(&sent, uap->sbytes, sizeof(sent));
	}
	if (vp != nullptr)
		vrele(vp);
	if (fcred != nullptr)
		crfree(fcred);
	if (so != nullptr)
		fputsock(so);
	m_freem(mhdr);
	mtx_unlock(&Giant);
	if (error == ERESTART)
		error = EINTR;
	return error;
}

int sys_sendfile(struct thread *td, struct sendfile_args *uap)
{
	struct uio *hdr = nullptr, *trl = nullptr;
	int error = 0;
	if (uap->hdtr != 0) {
		// {header iovecs, count, trailer iovecs, count}
		uint32_t h[4];
		error = copyin(uap->hdtr, h, sizeof(h));
		if (error == 0 && h[0] != 0)
			error = copyinuio(h[0], h[1], &hdr);
		if (error == 0 && h[2] != 0)
			error = copyinuio(h[2], h[3], &trl);
	}
	if (error == 0)
		error = kern_sendfile(td, uap, hdr, trl);
	free(hdr, M_IOV);
	free(trl, M_IOV);
	return error;
}
