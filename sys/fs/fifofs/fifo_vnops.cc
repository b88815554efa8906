// Named pipes: a FIFO vnode that is open is a pair of connected local
// stream sockets. Opens meet here; reads, writes, polls and events on the
// descriptors go to the sockets directly.
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/poll.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketcalls.h"
#include "sys/socketvar.h"
#include "sys/sockbuf.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Gives a FIFO its open, close and descriptor behaviour on top of two connected sockets. The first
// open builds a fifo_pair and hangs it on the vnode; each open then counts itself as reader,
// writer or both, and may sleep until the opposite side appears. A finished open switches the
// descriptor to fifo_ops_f, whose routines pick the read or write socket from the pair. Close
// lowers the counts, marks end of file for the other side when a count reaches zero, and frees the
// pair when both are zero. Lock order is the vnode lock first, then fifo_mtx.
static MALLOC_DEFINE(M_VNODE, "vnodes", "Dynamically allocated vnodes");

// Bytes sent on write_socket arrive in the receive buffer of read_socket; each socket is used in
// one direction.
struct fifo_pair {
	struct socket *read_socket;
	struct socket *write_socket;
	// Counts opens, including those still asleep in fifo_open, so a waiting opener keeps the pair
	// from being freed. The address also serves as the channel on which waiting readers sleep.
	int32_t readers;
	int32_t writers;
};

// Held from the test of the opposite count until msleep has queued the sleeper, so a wake-up
// cannot fall in between.
static struct mtx fifo_mtx;

static void fifo_mtx_init(void *) { mtx_init(&fifo_mtx, "fifo mutex", nullptr, MTX_DEF); }
SYSINIT(fifo, SI_SUB_LOCK, SI_ORDER_ANY, fifo_mtx_init, nullptr);

static fo_rdwr_t fifo_read_f;
static fo_rdwr_t fifo_write_f;
static fo_ioctl_t fifo_ioctl_f;
static fo_poll_t fifo_poll_f;
static fo_kqfilter_t fifo_kqfilter_f;

// Stat and close stay with the generic vnode routines; the first five entries go through the pair
// stored in the file's data.
struct fileops fifo_ops_f = {
	fifo_read_f, fifo_write_f, fifo_ioctl_f, fifo_poll_f, fifo_kqfilter_f, vn_statfile, vn_closefile,
	DFLAG_PASSABLE,
};

static struct fifo_pair *vtofifo(struct vnode *vp) { return vp->v_un.vu_fifoinfo; }

// Frees the pair once nobody has the FIFO open: the next open starts empty.
static void fifo_cleanup(struct vnode *vp)
{
	// Reads both counts and the socket pointers, so the vnode must have a pair when this is
	// called.
	struct fifo_pair *fip = vtofifo(vp);
	if (fip->readers == 0 && fip->writers == 0) {
		// The vnode lets go of the pair before the sockets are closed, so the pointer never leads
		// to a pair that is being torn down.
		vp->v_un.vu_fifoinfo = nullptr;
		(void)soclose(fip->read_socket);
		(void)soclose(fip->write_socket);
		free(fip, M_VNODE);
	}
}

// The other side's wake-up: the buffer's lock is taken and sowakeup
// releases it, or it is just dropped when nobody waits.
static void fifo_wakeup_buf(struct socket *so, struct sockbuf *sb)
{
	SOCKBUF_LOCK(sb);
	if (sb_notify(sb))
		sowakeup(so, sb);
	else
		SOCKBUF_UNLOCK(sb);
}

static int fifo_open(void *ap)
{
	// Entered with the vnode locked: the lock is dropped only around the two sleeps and is held
	// again at each return.
	struct vop_open_args *a = (struct vop_open_args *)ap;
	struct vnode *vp = a->a_vp;
	struct thread *td = a->a_td;
	int mode = a->a_mode;
	// The pair is handed over through a descriptor slot, so an open without one is refused before
	// anything is created or counted.
	if (a->a_fdidx < 0)
		return EINVAL;
	struct fifo_pair *fip = vtofifo(vp);
	if (fip == nullptr) {
		// M_WAITOK may sleep and does not return null, which is why the pair is built before
		// fifo_mtx is taken. Until the pair is stored in the vnode it is private, so each failure
		// below only has to undo the steps already made.
		fip = (struct fifo_pair *)malloc(sizeof(*fip), M_VNODE, M_WAITOK);
		struct socket *rso, *wso;
		int error = socreate(AF_LOCAL, &rso, SOCK_STREAM, 0, a->a_cred, td);
		if (error != 0) {
			free(fip, M_VNODE);
			return error;
		}
		fip->read_socket = rso;
		error = socreate(AF_LOCAL, &wso, SOCK_STREAM, 0, a->a_cred, td);
		if (error != 0) {
			(void)soclose(rso);
			free(fip, M_VNODE);
			return error;
		}
		fip->write_socket = wso;
		error = soconnect2(wso, rso);
		if (error != 0) {
			(void)soclose(wso);
			(void)soclose(rso);
			free(fip, M_VNODE);
			return error;
		}
		fip->readers = fip->writers = 0;
		// Raises the low-water mark to the atomic write size: filt_fifowrite compares free space
		// with it, so a writer is told of room only when a full atomic write fits.
		wso->so_snd.sb_lowat = PIPE_ATOMIC_MAX;
		// There is no writer yet, so the read side starts at end of file; the first writer clears
		// the mark below. The send side needs no such mark, as a write-only open does not succeed
		// until a reader has come.
		SOCKBUF_LOCK(&rso->so_rcv);
		rso->so_rcv.sb_state |= SS_CANTRCVMORE;
		SOCKBUF_UNLOCK(&rso->so_rcv);
		vp->v_un.vu_fifoinfo = fip;
	}
	mtx_lock(&fifo_mtx);
	if (mode & FREAD) {
		fip->readers++;
		// Only the step from 0 to 1 reopens the send side, undoing the socantsendmore made when
		// the last reader left.
		if (fip->readers == 1) {
			SOCKBUF_LOCK(&fip->write_socket->so_snd);
			fip->write_socket->so_snd.sb_state &= ~SS_CANTSENDMORE;
			SOCKBUF_UNLOCK(&fip->write_socket->so_snd);
			if (fip->writers > 0) {
				// Writers asleep in open wait on the address of the writers count, while polls and
				// events wait on the socket buffer, so both have to be woken.
				wakeup(&fip->writers);
				fifo_wakeup_buf(fip->write_socket, &fip->write_socket->so_snd);
			}
		}
	}
	if (mode & FWRITE) {
		// A non-blocking write-only open fails without a reader. With FREAD also set, readers was
		// raised just above, so a read-write open never ends here.
		if ((mode & O_NONBLOCK) && fip->readers == 0) {
			mtx_unlock(&fifo_mtx);
			// This open has not been counted. With both counts at zero the pair, perhaps created a
			// moment ago, is freed; a writer asleep in open keeps it.
			if (fip->writers == 0)
				fifo_cleanup(vp);
			return ENXIO;
		}
		fip->writers++;
		if (fip->writers == 1) {
			SOCKBUF_LOCK(&fip->read_socket->so_rcv);
			fip->read_socket->so_rcv.sb_state &= ~SS_CANTRCVMORE;
			SOCKBUF_UNLOCK(&fip->read_socket->so_rcv);
			if (fip->readers > 0) {
				wakeup(&fip->readers);
				fifo_wakeup_buf(fip->read_socket, &fip->read_socket->so_rcv);
			}
		}
	}
	if ((mode & O_NONBLOCK) == 0) {
		// A read-write open has raised both counts and therefore skips both waits.
		if ((mode & FREAD) && fip->writers == 0) {
			// The opposite opener needs the vnode lock to get in, so it is released for the sleep.
			// This open's own count keeps the pair alive meanwhile.
			VOP_UNLOCK(vp, 0, td);
			// PDROP leaves fifo_mtx released on return, so the vnode lock can be retaken first and
			// the mutex after it. PCATCH lets a signal end the wait with an error.
			int error = msleep(&fip->readers, &fifo_mtx, PDROP | PCATCH | PSOCK, "fifoor", 0);
			vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
			if (error != 0) {
				// An interrupted open takes back its count, and the last reader to go also shuts
				// the send side, just as fifo_close would.
				fip->readers--;
				if (fip->readers == 0) {
					socantsendmore(fip->write_socket);
					fifo_cleanup(vp);
				}
				return error;
			}
			// The writer count is not tested again: a writer that came and already left still lets
			// this open succeed.
			mtx_lock(&fifo_mtx);
		}
		// Mirror of the wait above: writers sleep on their own count until the first reader wakes
		// them.
		if ((mode & FWRITE) && fip->readers == 0) {
			VOP_UNLOCK(vp, 0, td);
			int error = msleep(&fip->writers, &fifo_mtx, PDROP | PCATCH | PSOCK, "fifoow", 0);
			vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
			if (error != 0) {
				fip->writers--;
				if (fip->writers == 0) {
					socantrcvmore(fip->read_socket);
					fifo_cleanup(vp);
				}
				return error;
			}
			mtx_lock(&fifo_mtx);
		}
	}
	mtx_unlock(&fifo_mtx);
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK(fdp);
	// The table is looked up again under its lock, as it may have changed during a sleep; an index
	// out of range or an empty slot leaves nothing to switch.
	struct file *fp = a->a_fdidx < fdp->nfiles ? fdp->files[a->a_fdidx] : nullptr;
	if (fp != nullptr) {
		fp->data = fip;
		fp->ops = &fifo_ops_f;
	}
	FILEDESC_UNLOCK(fdp);
	return 0;
}

static int fifo_close(void *ap)
{
	struct vop_close_args *a = (struct vop_close_args *)ap;
	struct vnode *vp = a->a_vp;
	struct fifo_pair *fip = vtofifo(vp);
	// A reclaim closes with no open mode, and a FIFO never opened has no pair.
	if (fip == nullptr)
		return 0;
	// The flags must match those of the open being closed, since each bit takes back one count. A
	// read-write close lowers both.
	if (a->a_fflag & FREAD) {
		fip->readers--;
		if (fip->readers == 0)
			socantsendmore(fip->write_socket);
	}
	if (a->a_fflag & FWRITE) {
		fip->writers--;
		if (fip->writers == 0)
			socantrcvmore(fip->read_socket);
	}
	fifo_cleanup(vp);
	return 0;
}

// Descriptors use fifo_ioctl_f instead, so a call through the vnode is unexpected and is only
// logged and refused.
static int fifo_ioctl(void *)
{
	printf("WARNING: fifo_ioctl called unexpectedly\n");
	return ENOTTY;
}

static int fifo_kqfilter(void *)
{
	printf("WARNING: fifo_kqfilter called unexpectedly\n");
	return EINVAL;
}

int fifo_printinfo(struct vnode *vp)
{
	struct fifo_pair *fip = vtofifo(vp);
	printf(", fifo with %ld readers and %ld writers", fip != nullptr ? (long)fip->readers : 0L,
	    fip != nullptr ? (long)fip->writers : 0L);
	return 0;
}

static int fifo_print(void *ap)
{
	fifo_printinfo(((struct vop_print_args *)ap)->a_vp);
	printf("\n");
	return 0;
}

static int fifo_pathconf(void *ap)
{
	struct vop_pathconf_args *a = (struct vop_pathconf_args *)ap;
	switch (a->a_name) {
	case _PC_LINK_MAX:
		*a->a_retval = 0x7fff;
		return 0;
	case _PC_PIPE_BUF:
		*a->a_retval = PIPE_ATOMIC_MAX;
		return 0;
	case _PC_CHOWN_RESTRICTED:
		*a->a_retval = 1;
		return 0;
	default:
		return EINVAL;
	}
}

static int fifo_advlock(void *ap)
{
	struct vop_advlock_args *a = (struct vop_advlock_args *)ap;
	// Whole-file flock requests and byte-range requests are both refused, with different errors.
	return (a->a_flags & F_FLOCK) ? EOPNOTSUPP : EINVAL;
}

// The lambda runs at compile time: constinit demands constant initialization, so the table is
// filled before any code can use it.
constinit struct vop_vector fifo_specops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_open = fifo_open;
	v.vop_close = fifo_close;
	v.vop_access = vop_ebadf;
	v.vop_getattr = vop_ebadf;
	v.vop_setattr = vop_ebadf;
	// Reads and writes of an open FIFO go through fifo_read_f and fifo_write_f, so arriving here
	// is a kernel error.
	v.vop_read = vop_panic;
	v.vop_write = vop_panic;
	v.vop_lease = vop_null;
	v.vop_ioctl = fifo_ioctl;
	v.vop_kqfilter = fifo_kqfilter;
	v.vop_create = vop_panic;
	v.vop_mknod = vop_panic;
	v.vop_remove = vop_panic;
	v.vop_link = vop_panic;
	v.vop_rename = vop_panic;
	v.vop_mkdir = vop_panic;
	v.vop_rmdir = vop_panic;
	v.vop_symlink = vop_panic;
	v.vop_readdir = vop_panic;
	v.vop_readlink = vop_panic;
	v.vop_reallocblks = vop_panic;
	v.vop_reclaim = vop_null;
	v.vop_print = fifo_print;
	v.vop_pathconf = fifo_pathconf;
	v.vop_advlock = fifo_advlock;
	return v;
}();

// ---- The descriptor's operations.

static struct fifo_pair *fptofifo(struct file *fp) { return (struct fifo_pair *)fp->data; }

static int fifo_read_f(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *)
{
	// An empty read ends at once, so it can neither wait for a writer nor take a pending socket
	// error.
	if (uio->uio_resid == 0)
		return 0;
	int flags = (fp->flags & FNONBLOCK) ? MSG_NBIO : 0;
	return soreceive(fptofifo(fp)->read_socket, nullptr, uio, nullptr, nullptr, &flags);
}

static int fifo_write_f(struct file *fp, struct uio *uio, struct ucred *, int, struct thread *td)
{
	int flags = (fp->flags & FNONBLOCK) ? MSG_NBIO : 0;
	return sosend(fptofifo(fp)->write_socket, nullptr, uio, nullptr, nullptr, flags, td);
}

// A file record standing for one of the sockets, for the socket file
// routines.
static void fifo_sockfile(struct file *filetmp, struct socket *so, struct ucred *cred)
{
	// The record lives on the caller's stack and has only data and cred set; it is valid just for
	// the one call it is built for.
	bzero(filetmp, sizeof(*filetmp));
	filetmp->data = so;
	filetmp->cred = cred;
}

static int fifo_ioctl_f(struct file *fp, uint32_t com, void *data, struct ucred *cred, struct thread *td)
{
	struct fifo_pair *fip = fptofifo(fp);
	struct file filetmp;
	int error;
	switch (com) {
	// Nothing to pass on: reads and writes look at FNONBLOCK in the file's flags on each call.
	case FIONBIO:
		return 0;
	case FIOASYNC:
	case FIOSETOWN:
	case FIOGETOWN:
		// Stays ENOTTY only if the descriptor has neither side. A read-write descriptor applies
		// the request to both sockets; a failure on the read socket skips the write socket,
		// otherwise the write socket's result is returned.
		error = ENOTTY;
		if (fp->flags & FREAD) {
			fifo_sockfile(&filetmp, fip->read_socket, cred);
			if ((error = soo_ioctl(&filetmp, com, data, cred, td)) != 0)
				return error;
		}
		if (fp->flags & FWRITE) {
			fifo_sockfile(&filetmp, fip->write_socket, cred);
			error = soo_ioctl(&filetmp, com, data, cred, td);
		}
		return error;
	case FIONREAD:
		if ((fp->flags & FREAD) == 0) {
			*(int *)data = 0;
			return 0;
		}
		fifo_sockfile(&filetmp, fip->read_socket, cred);
		return soo_ioctl(&filetmp, com, data, cred, td);
	default:
		return ENOTTY;
	}
}

static int fifo_poll_f(struct file *fp, int events, struct ucred *cred, struct thread *td)
{
	struct fifo_pair *fip = fptofifo(fp);
	struct file filetmp;
	int revents = 0;
	int levents = events & (POLLIN | POLLINIGNEOF | POLLPRI | POLLRDNORM | POLLRDBAND);
	if ((fp->flags & FREAD) && levents != 0) {
		// Without writers and data a FIFO is not readable: end of file
		// does not count until a writer has come and gone.
		if ((levents & (POLLIN | POLLRDNORM)) && (levents & POLLINIGNEOF) == 0) {
			// The socket is asked with POLLINIGNEOF instead, which ignores end of file. A caller
			// that sets POLLINIGNEOF itself keeps its POLLIN unchanged, and so does see end of
			// file.
			levents &= ~(POLLIN | POLLRDNORM);
			levents |= POLLINIGNEOF;
		}
		fifo_sockfile(&filetmp, fip->read_socket, cred);
		revents |= soo_poll(&filetmp, levents, cred, td);
		// Turns the answer back into the caller's own bits: a request for POLLIN alone gets
		// POLLIN, and never the substituted bit.
		if ((revents & POLLINIGNEOF) && (events & POLLINIGNEOF) == 0) {
			revents |= events & (POLLIN | POLLRDNORM);
			revents &= ~POLLINIGNEOF;
		}
	}
	levents = events & (POLLOUT | POLLWRNORM | POLLWRBAND);
	if ((fp->flags & FWRITE) && levents != 0) {
		fifo_sockfile(&filetmp, fip->write_socket, cred);
		revents |= soo_poll(&filetmp, levents, cred, td);
	}
	return revents;
}

static void filt_fifordetach(struct knote *kn)
{
	sb_knote_detach(&((struct socket *)kn->kn_hook)->so_rcv, kn);
}

static int filt_fiforead(struct knote *kn, long)
{
	struct socket *so = (struct socket *)kn->kn_hook;
	// Runs with the buffer lock already held, so it must not take it again.
	SOCKBUF_LOCK_ASSERT(&so->so_rcv);
	kn->kn_data = (int32_t)so->so_rcv.sb_cc;
	if (so->so_rcv.sb_state & SS_CANTRCVMORE) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	// End of file is not final on a FIFO: a new writer clears SS_CANTRCVMORE, and the event has to
	// lose its flag too.
	kn->kn_flags &= ~EV_EOF;
	return kn->kn_data > 0;
}

static void filt_fifowdetach(struct knote *kn)
{
	sb_knote_detach(&((struct socket *)kn->kn_hook)->so_snd, kn);
}

static int filt_fifowrite(struct knote *kn, long)
{
	struct socket *so = (struct socket *)kn->kn_hook;
	SOCKBUF_LOCK_ASSERT(&so->so_snd);
	kn->kn_data = (int32_t)sbspace(&so->so_snd);
	if (so->so_snd.sb_state & SS_CANTSENDMORE) {
		kn->kn_flags |= EV_EOF;
		return 1;
	}
	kn->kn_flags &= ~EV_EOF;
	// The low-water mark set in fifo_open decides: one byte less than PIPE_ATOMIC_MAX free does
	// not fire.
	return kn->kn_data >= so->so_snd.sb_lowat;
}

// A knote with these operations was put on no buffer, so there is nothing to detach.
static void filt_fifodetach_notsup(struct knote *) {}
static int filt_fifo_notsup(struct knote *, long) { return 0; }

static const struct filterops fiforead_filtops = {1, nullptr, filt_fifordetach, filt_fiforead};
static const struct filterops fifowrite_filtops = {1, nullptr, filt_fifowdetach, filt_fifowrite};
static const struct filterops fifo_notsup_filtops = {1, nullptr, filt_fifodetach_notsup, filt_fifo_notsup};

static int fifo_kqfilter_f(struct file *fp, struct knote *kn)
{
	struct fifo_pair *fip = fptofifo(fp);
	// The side the descriptor does not have never fires.
	if ((kn->kn_filter == EVFILT_READ && (fp->flags & FREAD) == 0) ||
	    (kn->kn_filter == EVFILT_WRITE && (fp->flags & FWRITE) == 0)) {
		kn->kn_fop = &fifo_notsup_filtops;
		return 0;
	}
	struct socket *so;
	struct sockbuf *sb;
	switch (kn->kn_filter) {
	case EVFILT_READ:
		kn->kn_fop = &fiforead_filtops;
		so = fip->read_socket;
		sb = &so->so_rcv;
		break;
	case EVFILT_WRITE:
		kn->kn_fop = &fifowrite_filtops;
		so = fip->write_socket;
		sb = &so->so_snd;
		break;
	default:
		return EINVAL;
	}
	// Comes last because the filter can be called once the knote is on the buffer, and kn_fop must
	// be set by then.
	sb_knote_attach(so, sb, kn);
	return 0;
}
