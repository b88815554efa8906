// The descriptor operations of sockets: what read, write, ioctl, poll,
// kernel events, stat and the last close of a socket descriptor do.
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filio.h"
#include "sys/ioccom.h"
#include "sys/mac.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/signalvar.h"
#include "sys/sigio.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketcalls.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"

// Routes the generic descriptor calls on a socket to its protocol's handlers, found through
// so_proto->pr_usrreqs, or to the socket layer itself. The handlers take the socket from fp->data
// and make their protocol calls between net_lock_giant and net_unlock_giant, so that Giant is held
// when the network stack needs it. Read, write, poll and stat first ask the MAC framework whether
// active_cred may proceed. Close ends the association by cutting the file off from the socket. The
// table is filled by position, so its entries must keep the member order of struct fileops.
struct fileops socketops = {
	soo_read, soo_write, soo_ioctl, soo_poll, soo_kqfilter, soo_stat, soo_close, DFLAG_PASSABLE,
};

// Returns whether Giant was taken, and the caller hands that answer to net_unlock_giant. The
// release then matches the acquire even if debug_mpsafenet changes in between.
bool net_lock_giant(void)
{
	if (debug_mpsafenet != 0)
		return false;
	mtx_lock(&Giant);
	return true;
}

void net_unlock_giant(bool held)
{
	if (held)
		mtx_unlock(&Giant);
}

int soo_read(struct file *fp, struct uio *uio, struct ucred *active_cred, int, struct thread *)
{
	struct socket *so = (struct socket *)fp->data;
	bool giant = net_lock_giant();
	int error = mac_check_socket_receive(active_cred, so);
	if (error == 0)
		error = so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, uio, nullptr, nullptr, nullptr);
	net_unlock_giant(giant);
	return error;
}

int soo_write(struct file *fp, struct uio *uio, struct ucred *active_cred, int, struct thread *td)
{
	struct socket *so = (struct socket *)fp->data;
	bool giant = net_lock_giant();
	int error = mac_check_socket_send(active_cred, so);
	if (error == 0)
		error = so->so_proto->pr_usrreqs->pru_sosend(so, nullptr, uio, nullptr, nullptr, 0, uio->uio_td);
	// EPIPE also raises SIGPIPE unless the socket opted out with SO_NOSIGPIPE; the error is
	// returned either way. Without td the signal goes to the process of the uio's thread.
	if (error == EPIPE && (so->so_options & SO_NOSIGPIPE) == 0) {
		struct thread *wtd = td != nullptr ? td : uio->uio_td;
		if (wtd != nullptr && wtd->td_proc != nullptr) {
			PROC_LOCK(wtd->td_proc);
			psignal(wtd->td_proc, SIGPIPE);
			PROC_UNLOCK(wtd->td_proc);
		}
	}
	net_unlock_giant(giant);
	return error;
}

// Copies bytes because data is an untyped buffer that need not be aligned for an int.
static int ioctl_int(const void *data)
{
	int v;
	bcopy(data, &v, sizeof(v));
	return v;
}

static void ioctl_set_int(void *data, int v) { bcopy(&v, data, sizeof(v)); }

int soo_ioctl(struct file *fp, uint32_t cmd, void *data, struct ucred *, struct thread *td)
{
	struct socket *so = (struct socket *)fp->data;
	int error = 0;
	bool giant = net_lock_giant();
	switch (cmd) {
	case FIONBIO:
		SOCK_LOCK(so);
		if (ioctl_int(data))
			so->so_state |= SS_NBIO;
		else
			so->so_state &= (uint16_t)~SS_NBIO;
		SOCK_UNLOCK(so);
		break;
	case FIOASYNC: {
		bool on = ioctl_int(data) != 0;
		// The socket lock is the receive buffer's.
		SOCK_LOCK(so);
		if (on) {
			so->so_state |= SS_ASYNC;
			so->so_rcv.sb_flags |= SB_ASYNC;
		} else {
			so->so_state &= (uint16_t)~SS_ASYNC;
			so->so_rcv.sb_flags &= (uint16_t)~SB_ASYNC;
		}
		SOCK_UNLOCK(so);
		// The send buffer has its own lock, taken only after the socket lock is dropped, so the
		// two are not nested here.
		SOCKBUF_LOCK(&so->so_snd);
		if (on)
			so->so_snd.sb_flags |= SB_ASYNC;
		else
			so->so_snd.sb_flags &= (uint16_t)~SB_ASYNC;
		SOCKBUF_UNLOCK(&so->so_snd);
		break;
	}
	case FIONREAD:
		ioctl_set_int(data, (int)so->so_rcv.sb_cc);
		break;
	case FIOSETOWN:
		error = fsetown(ioctl_int(data), &so->so_sigio);
		break;
	case FIOGETOWN:
		ioctl_set_int(data, fgetown(&so->so_sigio));
		break;
	case SIOCSPGRP:
		// fsetown takes a process as a positive id and a process group as a negative one. Group 42
		// is passed as -42, and SIOCGPGRP negates again to report 42.
		error = fsetown(-ioctl_int(data), &so->so_sigio);
		break;
	case SIOCGPGRP:
		ioctl_set_int(data, -fgetown(&so->so_sigio));
		break;
	case SIOCATMARK:
		ioctl_set_int(data, (so->so_rcv.sb_state & SS_RCVATMARK) != 0);
		break;
	default:
		if (IOCGROUP(cmd) == 'i')
			error = sock_net_hooks.ifioctl(so, cmd, data, td);
		else if (IOCGROUP(cmd) == 'r')
			error = EINVAL;
		else
			error = so->so_proto->pr_usrreqs->pru_control(so, cmd, (caddr_t)data, nullptr, td);
		break;
	}
	net_unlock_giant(giant);
	return error;
}

int soo_poll(struct file *fp, int events, struct ucred *active_cred, struct thread *td)
{
	struct socket *so = (struct socket *)fp->data;
	bool giant = net_lock_giant();
	// A refusal reports no events, not the errno as event bits.
	int revents = mac_check_socket_poll(active_cred, so) != 0
	    ? 0
	    : so->so_proto->pr_usrreqs->pru_sopoll(so, events, fp->cred, td);
	net_unlock_giant(giant);
	return revents;
}

int soo_stat(struct file *fp, struct stat *ub, struct ucred *active_cred, struct thread *)
{
	struct socket *so = (struct socket *)fp->data;
	// Cleared before the MAC check, so a refused caller finds zeros instead of stale bytes. The
	// refusal returns before Giant is taken and has nothing to release.
	bzero(ub, sizeof(*ub));
	if (int error = mac_check_socket_stat(active_cred, so); error != 0)
		return error;
	ub->st_mode = S_IFSOCK;
	bool giant = net_lock_giant();
	SOCKBUF_LOCK(&so->so_rcv);
	// Readable unless nothing more can come and nothing is left.
	if ((so->so_rcv.sb_state & SS_CANTRCVMORE) == 0 || so->so_rcv.sb_cc != 0)
		ub->st_mode |= 0444;
	// Control bytes are left out of the size: 120 bytes queued, 20 of them control, report 100.
	ub->st_size = (off_t)so->so_rcv.sb_cc - (off_t)so->so_rcv.sb_ctl;
	SOCKBUF_UNLOCK(&so->so_rcv);
	SOCKBUF_LOCK(&so->so_snd);
	if ((so->so_snd.sb_state & SS_CANTSENDMORE) == 0)
		ub->st_mode |= 0222;
	SOCKBUF_UNLOCK(&so->so_snd);
	ub->st_uid = so->so_cred->cr_uid;
	ub->st_gid = so->so_cred->cr_groups[0];
	int error = so->so_proto->pr_usrreqs->pru_sense(so, ub);
	net_unlock_giant(giant);
	return error;
}

int soo_close(struct file *fp, struct thread *)
{
	bool giant = net_lock_giant();
	struct socket *so = (struct socket *)fp->data;
	// The file is detached before soclose, so a later operation through fp meets badfileops
	// instead of a socket that is going away.
	fp->ops = &badfileops;
	fp->data = nullptr;
	int error = 0;
	if (so != nullptr) {
		// The owner record points into the socket; it must not outlive it.
		funsetown(&so->so_sigio);
		error = soclose(so);
	}
	net_unlock_giant(giant);
	return error;
}
