// sendfile(2): part of a regular file sent over a connected stream socket,
// with header and trailer vectors. The file goes a page at a time; the
// headers ride with the first page (or alone when no file data goes), the
// trailers are written after. The send buffer's I/O lock is held for the
// whole file, so no other writer's data lands inside it.
//
// Each page is read through the vnode into a page-size cluster of its own:
// the temporary kernel page mappings that would let the mbuf carry the
// cached page itself are not built here, so the data is copied once.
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
#include "sys/vm/vm_object.h"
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

// One page's part of the file, read into a cluster of its own; a packet
// header mbuf when it starts the chain.
int read_piece(struct thread *td, struct vnode *vp, struct ucred *fcred, off_t off, int len, bool first,
	struct mbuf **mp)
{
	*mp = nullptr;
	struct mbuf *m = m_get_flags(M_WAITOK, MT_DATA, first ? (int)M_PKTHDR : 0);
	if (m == nullptr)
		return ENOBUFS;
	m_cljget(m, M_WAITOK, MJUMPAGESIZE);
	if (!(m->m_flags & M_EXT)) {
		m_freem(m);
		return ENOBUFS;
	}
	int resid = 0;
	vn_lock(vp, LK_SHARED | LK_RETRY, td);
	int error = vn_rdwr(UIO_READ, vp, mtod(m, void *), len, off, UIO_SYSSPACE, IO_NODELOCKED, td->td_ucred,
		fcred, &resid, td);
	VOP_UNLOCK(vp, 0, td);
	if (error == 0 && resid != 0)
		error = EIO;   // the file shrank under the call
	if (error != 0) {
		m_freem(m);
		return error;
	}
	m->m_len = len;
	if (first)
		m->m_pkthdr.len = len;
	*mp = m;
	return 0;
}

} // namespace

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
		// Without disk I/O only what the page cache holds may go.
		struct vm_page *pg = vm_page_lookup(vp->v_object, pindex);
		const bool cached = pg != nullptr && vm_page_is_valid(pg, (int)pgoff, (int)xfsize);
		if (!cached) {
			if (uap->flags & SF_NODISKIO) {
				error = EBUSY;
				goto done;
			}
			mbstat.sf_iocnt++;
		}
		struct mbuf *m = nullptr;
		if ((error = read_piece(td, vp, fcred, off, (int)xfsize, mhdr == nullptr, &m)) != 0)
			goto done;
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
