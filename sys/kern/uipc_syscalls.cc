// The socket system calls: arguments copied in from the caller, the
// descriptor looked up, the socket core called, results copied out. The
// user's records are the 32-bit machine's, decoded word by word.
#include <climits>

#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/signalvar.h"
#include "sys/sigio.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketcalls.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Carries the socket system calls from the user's arguments to the socket core. An entry point
// copies in addresses, iovecs and control data, getsock turns the descriptor into a held file, and
// the core or the protocol's request table does the work before results are copied out. Ownership
// moves down with the calls: kern_bind and kern_connect free the address given to them, while
// kern_sendit consumes the control chain but not the address. Old-format calls share these paths,
// marked by a compat argument or MSG_COMPAT. The pointer declared here is an optional hook that
// judges internet addresses on bind, connect, send and receive.
const struct sock_trusted_channel *sock_trusted_channel;

static int copyin_len(uvaddr_t uaddr, int32_t *v)
{
	uint8_t b[SOCKLEN32_SIZE];
	int error = copyin(uaddr, b, sizeof(b));
	if (error == 0)
		*v = (int32_t)le32dec(b);
	return error;
}

static int copyout_len(int32_t v, uvaddr_t uaddr)
{
	uint8_t b[SOCKLEN32_SIZE];
	le32enc(b, (uint32_t)v);
	return copyout(b, uaddr, sizeof(b));
}

// The pointer form only lets a user address travel in fields such as msg_name. It still names user
// memory, so it has to be reached through the copy routines and not dereferenced.
static inline void *uptr(uvaddr_t a) { return (void *)(uintptr_t)a; }
static inline uvaddr_t uaddr_of(const void *p) { return (uvaddr_t)(uintptr_t)p; }

// An address whose family byte is 0 came from an old-format program, which
// put a 16-bit family where the length and family bytes are.
static void sa_fixup_in(uint8_t *b, size_t len)
{
	// Old-format bytes 02 00 with len 16 become 10 02 in hex: length 16, family 2, provided 2 is
	// below the limit. The family test must run first, because b[0] still holds the old family
	// until the length overwrites it.
	if (b[1] == 0 && b[0] < SOCK_OLDFAMILY_LIMIT)
		b[1] = b[0];
	b[0] = (uint8_t)len;
}

// Old-format results: the first two bytes become the 16-bit family.
static void sa_fixup_out(struct sockaddr *sa)
{
	// This destroys sa_len, so sa_copylen has to be called before it; accept1, kern_recvit and
	// getname keep that order. Bytes 10 02 in hex go out as 02 00.
	uint8_t *b = (uint8_t *)sa;
	b[0] = sa->sa_family;
	b[1] = 0;
}

// The smaller of the caller's room (unsigned) and the address's length.
static int32_t sa_copylen(int32_t room, const struct sockaddr *sa)
{
	// The unsigned comparison makes a negative room count as a huge one: room -1 with a 16-byte
	// address gives 16. Room 8 gives 8 and the address is cut short. The result is never negative
	// and never above sa_len.
	return (uint32_t)room < sa->sa_len ? room : (int32_t)sa->sa_len;
}

// Callers test this before tc_check, which uses the pointer without looking. With no hook, or an
// inactive one, the checks are skipped.
static bool tc_active(void)
{
	return sock_trusted_channel != nullptr && sock_trusted_channel->active() != 0;
}

static bool tc_family(const struct sockaddr *sa)
{
	return sa != nullptr && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6);
}

static int tc_check(struct socket *so, struct sockaddr *sa, int per_message)
{
	SOCK_LOCK(so);
	int error = sock_trusted_channel->check(so, sa, per_message);
	SOCK_UNLOCK(so);
	return error;
}

// Looks the number up under the table lock and takes a reference before releasing it, so a close
// by another thread cannot free the file during the call. The caller must drop that reference,
// here through file_ref. An empty or out-of-range slot is EBADF, an open file of another type
// ENOTSOCK, and *fpp is null on both.
int getsock(struct filedesc *fdp, int fd, struct file **fpp)
{
	*fpp = nullptr;
	if (fdp == nullptr)
		return EBADF;
	int error = 0;
	FILEDESC_LOCK_FAST(fdp);
	struct file *fp = fd >= 0 && fd < fdp->nfiles ? fdp->files[fd] : nullptr;
	if (fp == nullptr)
		error = EBADF;
	else if (fp->type != DTYPE_SOCKET)
		error = ENOTSOCK;
	else {
		fhold(fp);
		*fpp = fp;
	}
	FILEDESC_UNLOCK_FAST(fdp);
	return error;
}

static struct filedesc *td_fdp(struct thread *td) { return td->td_proc != nullptr ? td->td_proc->p_fd : nullptr; }

// On success the caller owns *namp and frees it with M_SONAME; on failure nothing stays allocated.
// Callers pass the user's length as unsigned, so a negative one arrives huge and ends as
// ENAMETOOLONG.
int getsockaddr(struct sockaddr **namp, uvaddr_t uaddr, size_t len)
{
	*namp = nullptr;
	if (len > SOCK_MAXADDRLEN)
		return ENAMETOOLONG;
	// Never less than a whole address record, zeroed, so a protocol that
	// reads the record's fields past a short length reads zeros.
	size_t size = len < sizeof(struct sockaddr) ? sizeof(struct sockaddr) : len;
	struct sockaddr *sa = (struct sockaddr *)malloc(size, M_SONAME, M_WAITOK | M_ZERO);
	int error = copyin(uaddr, sa, len);
	if (error != 0) {
		free(sa, M_SONAME);
		return error;
	}
	sa_fixup_in((uint8_t *)sa, len);
	*namp = sa;
	return 0;
}

// Copies a user buffer into one mbuf, so later code can parse it through a single pointer. Up to
// MLEN bytes fit in the mbuf itself and more needs a cluster; a length below 0 or above MCLBYTES
// is EINVAL.
int sockargs(struct mbuf **mp, uvaddr_t buf, int32_t buflen, int type)
{
	*mp = nullptr;
	if (buflen < 0 || buflen > MCLBYTES)
		return EINVAL;
	struct mbuf *m = m_get(M_WAITOK, type);
	if (m == nullptr)
		return ENOBUFS;
	if (buflen > MLEN) {
		m_clget(m, M_WAITOK);
		// m_clget returns nothing, so a missing M_EXT flag is the only sign that no cluster was
		// attached.
		if ((m->m_flags & M_EXT) == 0) {
			m_free(m);
			return ENOBUFS;
		}
	}
	m->m_len = buflen;
	int error = copyin(buf, mtod(m, void *), (size_t)buflen);
	if (error != 0) {
		m_free(m);
		return error;
	}
	if (type == MT_SONAME && buflen >= 2)
		sa_fixup_in(mtod(m, uint8_t *), (size_t)buflen);
	*mp = m;
	return 0;
}

// socket, socketpair.

int sys_socket(struct thread *td, struct socket_args *uap)
{
	struct filedesc *fdp = td_fdp(td);
	struct file *fp;
	int fd;
	// Reserving the descriptor first means a full table fails before there is a socket to undo.
	// The file comes back with a reference for this call besides the table's, given up by the
	// fdrop at the end.
	int error = falloc(td, &fp, &fd);
	if (error != 0)
		return error;
	struct socket *so;
	bool giant = net_lock_giant();
	error = socreate(uap->domain, &so, uap->type, uap->protocol, td->td_ucred, td);
	net_unlock_giant(giant);
	if (error != 0)
		fdclose(fdp, fp, fd, td);
	else {
		// getsock reads the type under this same lock, so a thread that guesses the new number
		// sees all four fields set or none.
		FILEDESC_LOCK_FAST(fdp);
		fp->data = so;
		fp->flags = FREAD | FWRITE;
		fp->ops = &socketops;
		fp->type = DTYPE_SOCKET;
		FILEDESC_UNLOCK_FAST(fdp);
		td->td_retval[0] = fd;
	}
	fdrop(fp, td);
	return error;
}

// data has to be set before this runs: once ops is socketops, dropping the last reference to the
// file closes the socket behind it.
static void finit_socket(struct file *fp, uint32_t flags)
{
	FILE_LOCK(fp);
	fp->flags = flags;
	fp->ops = &socketops;
	fp->type = DTYPE_SOCKET;
	FILE_UNLOCK(fp);
}

int sys_socketpair(struct thread *td, struct socketpair_args *uap)
{
	struct filedesc *fdp = td_fdp(td);
	struct socket *so1, *so2;
	struct file *fp1, *fp2;
	int sv[2];
	bool giant = net_lock_giant();
	int error = socreate(uap->domain, &so1, uap->type, uap->protocol, td->td_ucred, td);
	if (error != 0)
		goto done;
	error = socreate(uap->domain, &so2, uap->type, uap->protocol, td->td_ucred, td);
	if (error != 0)
		goto free1;
	error = falloc(td, &fp1, &sv[0]);
	if (error != 0)
		goto free2;
	fp1->data = so1;
	error = falloc(td, &fp2, &sv[1]);
	if (error != 0)
		goto free3;
	fp2->data = so2;
	error = soconnect2(so1, so2);
	if (error != 0)
		goto free4;
	// A datagram connection goes one way only.
	if (uap->type == SOCK_DGRAM && (error = soconnect2(so2, so1)) != 0)
		goto free4;
	// From here the files own the sockets, so the failure branch below closes descriptors only; a
	// soclose as well would release the sockets twice.
	finit_socket(fp1, FREAD | FWRITE);
	finit_socket(fp2, FREAD | FWRITE);
	{
		uint8_t b[8];
		le32enc(b, (uint32_t)sv[0]);
		le32enc(b + 4, (uint32_t)sv[1]);
		error = copyout(b, uap->rsv, sizeof(b));
	}
	if (error != 0) {
		// The caller never learns the numbers: the descriptors would
		// be lost to it, so they are closed with their sockets.
		fdclose(fdp, fp2, sv[1], td);
		fdclose(fdp, fp1, sv[0], td);
	}
	fdrop(fp1, td);
	fdrop(fp2, td);
	net_unlock_giant(giant);
	return error;
// The labels undo the steps in reverse order and fall through. The files have not become socket
// files on these paths, so closing them leaves the sockets alone and soclose is called for each.
free4:
	fdclose(fdp, fp2, sv[1], td);
	fdrop(fp2, td);
free3:
	fdclose(fdp, fp1, sv[0], td);
	fdrop(fp1, td);
free2:
	(void)soclose(so2);
free1:
	(void)soclose(so1);
done:
	net_unlock_giant(giant);
	return error;
}

// bind, listen, connect, shutdown.

int kern_bind(struct thread *td, int fd, struct sockaddr *sa)
{
	net_giant_guard giant;
	file_ref fp(td);
	int error = getsock(td_fdp(td), fd, fp.out());
	if (error == 0) {
		struct socket *so = fp.socket();
		error = sobind(so, sa, td);
		if (error == 0 && tc_active() && tc_family(sa))
			error = tc_check(so, sa, 0);
	}
	free(sa, M_SONAME);
	return error;
}

int sys_bind(struct thread *td, struct bind_args *uap)
{
	struct sockaddr *sa;
	int error = getsockaddr(&sa, uap->name, (size_t)(uint32_t)uap->namelen);
	if (error != 0)
		return error;
	return kern_bind(td, uap->s, sa);
}

int sys_listen(struct thread *td, struct listen_args *uap)
{
	net_giant_guard giant;
	file_ref fp(td);
	int error = getsock(td_fdp(td), uap->s, fp.out());
	return error != 0 ? error : solisten(fp.socket(), uap->backlog, td);
}

// Starts a connection and, on a blocking socket, sleeps until it is made or fails. The bad label
// clears SS_ISCONNECTING; done leaves it alone, for a connect already under way or one left
// running in the background. sa is freed on every path.
int kern_connect(struct thread *td, int fd, struct sockaddr *sa)
{
	net_giant_guard giant;
	bool interrupted = false;
	struct socket *so;
	file_ref fp(td);
	int error = getsock(td_fdp(td), fd, fp.out());
	if (error != 0)
		goto done;
	so = fp.socket();
	if ((so->so_state & SS_ISCONNECTING) != 0) {
		error = EALREADY;
		goto done;
	}
	if (tc_active() && tc_family(sa) && (error = tc_check(so, sa, 0)) != 0)
		goto done;
	error = soconnect(so, sa, td);
	if (error != 0)
		goto bad;
	if ((so->so_state & SS_NBIO) != 0 && (so->so_state & SS_ISCONNECTING) != 0) {
		error = EINPROGRESS;
		goto done;
	}
	SOCK_LOCK(so);
	// Each wakeup tests the state again, since waking does not prove that the connection is made.
	// msleep gives up the socket lock while asleep and holds it again on return, so the test and
	// so_error are read under it.
	while ((so->so_state & SS_ISCONNECTING) != 0 && so->so_error == 0) {
		error = msleep(&so->so_timeo, SOCK_MTX(so), PSOCK | PCATCH, "connec", 0);
		if (error != 0) {
			// A signal ends the wait, not the attempt. SS_ISCONNECTING therefore stays set, and a
			// second connect gets EALREADY instead of starting over.
			if (error == EINTR || error == ERESTART)
				interrupted = true;
			break;
		}
	}
	if (error == 0) {
		// Reading the error clears it, so one failure is reported once and not again by the next
		// call on the socket.
		error = so->so_error;
		so->so_error = 0;
	}
	SOCK_UNLOCK(so);
bad:
	if (!interrupted) {
		SOCK_LOCK(so);
		so->so_state &= (uint16_t)~SS_ISCONNECTING;
		SOCK_UNLOCK(so);
	}
	// A restarted call would find SS_ISCONNECTING still set and fail with EALREADY, so the restart
	// is turned into a plain EINTR.
	if (error == ERESTART)
		error = EINTR;
done:
	free(sa, M_SONAME);
	return error;
}

int sys_connect(struct thread *td, struct connect_args *uap)
{
	struct sockaddr *sa;
	int error = getsockaddr(&sa, uap->name, (size_t)(uint32_t)uap->namelen);
	if (error != 0)
		return error;
	return kern_connect(td, uap->s, sa);
}

int sys_shutdown(struct thread *td, struct shutdown_args *uap)
{
	net_giant_guard giant;
	file_ref fp(td);
	int error = getsock(td_fdp(td), uap->s, fp.out());
	return error != 0 ? error : soshutdown(fp.socket(), uap->how);
}

// accept.

int accept1(struct thread *td, struct accept_args *uap, int compat)
{
	struct filedesc *fdp = td_fdp(td);
	struct socket *head, *so;
	struct file *nfp = nullptr;
	struct sockaddr *sa = nullptr;
	int32_t namelen = 0;
	u_int fflag;
	int fd = -1, tmp;
	int error;

	// The room for the name is read before anything is taken off the queue, so a bad pointer costs
	// no connection. Without a name buffer the length word is neither read nor written.
	if (uap->name != 0 && (error = copyin_len(uap->anamelen, &namelen)) != 0)
		return error;
	bool giant = net_lock_giant();
	error = fgetsock(td, uap->s, &head, &fflag);
	if (error != 0)
		goto done2;
	if ((head->so_options & SO_ACCEPTCONN) == 0) {
		error = EINVAL;
		goto done;
	}
	if ((error = mac_check_socket_accept(td->td_ucred, head)) != 0)
		goto done;
	// The descriptor comes before the connection: with a full table the connection stays queued
	// for a later call.
	error = falloc(td, &nfp, &fd);
	if (error != 0)
		goto done;
	ACCEPT_LOCK();
	if ((head->so_state & SS_NBIO) != 0 && TAILQ_EMPTY(&head->so_comp)) {
		ACCEPT_UNLOCK();
		error = EWOULDBLOCK;
		goto noconnection;
	}
	// The sleep gives up accept_mtx, the lock that guards the queue, so a connection cannot slip
	// in unnoticed between test and sleep. A listener that can receive no more ends the wait with
	// ECONNABORTED.
	while (TAILQ_EMPTY(&head->so_comp) && head->so_error == 0) {
		if ((head->so_rcv.sb_state & SS_CANTRCVMORE) != 0) {
			head->so_error = ECONNABORTED;
			break;
		}
		error = msleep(&head->so_timeo, &accept_mtx, PSOCK | PCATCH, "accept", 0);
		if (error != 0) {
			ACCEPT_UNLOCK();
			goto noconnection;
		}
	}
	if (head->so_error != 0) {
		error = head->so_error;
		head->so_error = 0;
		ACCEPT_UNLOCK();
		goto noconnection;
	}
	so = TAILQ_FIRST(&head->so_comp);
	SOCK_LOCK(so);
	// The new file's reference is taken before the socket leaves the queue and loses its head, so
	// something holds it throughout.
	soref(so);
	SOCK_UNLOCK(so);
	TAILQ_REMOVE(&head->so_comp, so, so_list);
	head->so_qlen--;
	so->so_state |= (uint16_t)(head->so_state & SS_NBIO);
	so->so_qstate &= ~SQ_COMP;
	so->so_head = nullptr;
	ACCEPT_UNLOCK();

	td->td_retval[0] = fd;
	KNOTE_UNLOCKED(&head->so_rcv.sb_sel.si_note, 0);
	if (head->so_sigio != nullptr)
		(void)fsetown(fgetown(&head->so_sigio), &so->so_sigio);

	FILE_LOCK(nfp);
	nfp->data = so;
	nfp->flags = fflag;
	nfp->ops = &socketops;
	nfp->type = DTYPE_SOCKET;
	FILE_UNLOCK(nfp);
	// The flags copied from the listener's descriptor are also pushed into the socket itself, on
	// or off, so that file and socket agree.
	tmp = (fflag & FNONBLOCK) != 0;
	(void)fo_ioctl(nfp, FIONBIO, &tmp, td->td_ucred, td);
	tmp = (fflag & FASYNC) != 0;
	(void)fo_ioctl(nfp, FIOASYNC, &tmp, td->td_ucred, td);

	error = soaccept(so, &sa);
	if (error != 0) {
		if (uap->name != 0)
			(void)copyout_len(0, uap->anamelen);
		goto noconnection;
	}
	if (uap->name != 0) {
		if (sa == nullptr)
			namelen = 0;
		else {
			// The length reported is the one copied: room 8 for a 16-byte address yields 8 bytes
			// and the number 8.
			namelen = sa_copylen(namelen, sa);
			if (compat)
				sa_fixup_out(sa);
			error = copyout(sa, uap->name, (size_t)(uint32_t)namelen);
		}
		if (error == 0)
			error = copyout_len(namelen, uap->anamelen);
	}
noconnection:
	if (sa != nullptr)
		free(sa, M_SONAME);
	// Once nfp is a socket file, closing its descriptor also closes the accepted connection, for
	// example after a failed copy of the name.
	if (error != 0)
		fdclose(fdp, nfp, fd, td);
	fdrop(nfp, td);
done:
	fputsock(head);
done2:
	net_unlock_giant(giant);
	return error;
}

int sys_accept(struct thread *td, struct accept_args *uap) { return accept1(td, uap, 0); }
int sys_oaccept(struct thread *td, struct accept_args *uap) { return accept1(td, uap, 1); }

// The send family.

static int uio_total(struct uio *auio, const struct msghdr *mp)
{
	// The sum is kept in 64 bits and tested after each entry: two lengths of 0x7fffffff make
	// 0xfffffffe, above INT32_MAX, and return EINVAL instead of wrapping. uio_resid is set on
	// success only.
	int64_t total = 0;
	for (uint32_t i = 0; i < mp->msg_iovlen; i++) {
		total += mp->msg_iov[i].iov_len;
		if (total > INT32_MAX)
			return EINVAL;
	}
	auio->uio_resid = (int32_t)total;
	return 0;
}

// control is used up whatever the outcome: an early failure frees it here, otherwise pru_sosend
// takes it. The address stays with the caller. td_retval[0] receives the number of bytes sent.
int kern_sendit(struct thread *td, int s, struct msghdr *mp, int flags, struct mbuf *control, struct sockaddr *to,
    enum uio_seg segflg)
{
	struct uio auio;
	struct socket *so;
	int32_t len;
	net_giant_guard giant;
	file_ref fp(td);
	int error = getsock(td_fdp(td), s, fp.out());
	if (error != 0)
		goto out;
	so = fp.socket();
	if (to != nullptr && tc_active() && tc_family(to) && (error = tc_check(so, to, 1)) != 0)
		goto out;
	auio.uio_iov = mp->msg_iov;
	auio.uio_iovcnt = (int32_t)mp->msg_iovlen;
	auio.uio_segflg = segflg;
	auio.uio_rw = UIO_WRITE;
	auio.uio_td = td;
	auio.uio_offset = 0;
	if ((error = uio_total(&auio, mp)) != 0)
		goto out;
	len = auio.uio_resid;
	error = so->so_proto->pr_usrreqs->pru_sosend(so, to, &auio, nullptr, control, flags, td);
	control = nullptr;      // the protocol's now
	if (error != 0) {
		// An interruption after part of the data went out counts as a short success: of 1000 bytes
		// with 400 left in uio_resid, 600 are reported. If nothing was sent the error stands.
		if (auio.uio_resid != len && (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
			error = 0;
		// EPIPE is still returned; the signal comes on top of it unless the socket or this one
		// call opted out.
		if (error == EPIPE && (so->so_options & SO_NOSIGPIPE) == 0 && (flags & MSG_NOSIGNAL) == 0) {
			PROC_LOCK(td->td_proc);
			psignal(td->td_proc, SIGPIPE);
			PROC_UNLOCK(td->td_proc);
		}
	}
	if (error == 0)
		td->td_retval[0] = len - auio.uio_resid;
out:
	if (control != nullptr)
		m_freem(control);
	return error;
}

// Replaces the user addresses in the header by kernel copies and passes them on. msg_flags is only
// a marker here: MSG_COMPAT says that the control buffer is a bare array of descriptors without a
// header. The flags for the send are the separate argument.
int sendit(struct thread *td, int s, struct msghdr *mp, int flags)
{
	struct sockaddr *to = nullptr;
	struct mbuf *control = nullptr;
	int error;

	if (mp->msg_name != nullptr && (error = getsockaddr(&to, uaddr_of(mp->msg_name), mp->msg_namelen)) != 0)
		return error;
	if (mp->msg_control != nullptr) {
		if (mp->msg_controllen < (uint32_t)CMSG_HDRSZ && mp->msg_flags != MSG_COMPAT) {
			error = EINVAL;
			goto bad;
		}
		error = sockargs(&control, uaddr_of(mp->msg_control), (int32_t)mp->msg_controllen, MT_CONTROL);
		if (error != 0)
			goto bad;
		if (mp->msg_flags == MSG_COMPAT) {
			// Old access rights become a descriptor-passing control
			// message; the header counts the whole message.
			if (control->m_next == nullptr && m_trailingspace(control) >= CMSG_HDRSZ) {
				// With room behind the data the descriptors shift up in place, otherwise m_prepend
				// makes space in front. Two descriptors are 8 bytes, so the length written below
				// is CMSG_HDRSZ + 8.
				memmove(mtod(control, char *) + CMSG_HDRSZ, mtod(control, char *), (size_t)control->m_len);
				control->m_len += CMSG_HDRSZ;
			} else if ((control = m_prepend(control, CMSG_HDRSZ, M_WAITOK)) == nullptr) {
				// m_prepend frees the chain when it fails, so control is null here and the cleanup
				// has nothing left to free.
				error = ENOBUFS;
				goto bad;
			}
			uint8_t *cm = mtod(control, uint8_t *);
			le32enc(cm, (uint32_t)m_length(control, nullptr));
			le32enc(cm + 4, (uint32_t)SOL_SOCKET);
			le32enc(cm + 8, (uint32_t)SCM_RIGHTS);
		}
	}
	error = kern_sendit(td, s, mp, flags, control, to, UIO_USERSPACE);
	control = nullptr;
bad:
	if (control != nullptr)
		m_freem(control);
	if (to != nullptr)
		free(to, M_SONAME);
	return error;
}

int sys_sendto(struct thread *td, struct sendto_args *uap)
{
	// The single buffer becomes a one-entry iovec. A null destination leaves msg_name null, so
	// sendit reads no address and tolen has no effect.
	struct iovec aiov = {uptr(uap->buf), uap->len};
	struct msghdr msg = {};
	msg.msg_name = uptr(uap->to);
	msg.msg_namelen = (uint32_t)uap->tolen;
	msg.msg_iov = &aiov;
	msg.msg_iovlen = 1;
	return sendit(td, uap->s, &msg, uap->flags);
}

int sys_osend(struct thread *td, struct osend_args *uap)
{
	struct iovec aiov = {uptr(uap->buf), uap->len};
	struct msghdr msg = {};
	msg.msg_iov = &aiov;
	msg.msg_iovlen = 1;
	return sendit(td, uap->s, &msg, uap->flags);
}

// The user's header: the new one (28 bytes) or the old one (24 bytes,
// access rights in place of control, no flags). *uiov: the user's iovec
// array address.
static int msghdr_in(uvaddr_t umsg, bool old, struct msghdr *mp, uvaddr_t *uiov)
{
	// Both formats agree in their first six words, so one decoder serves them. The old header ends
	// before offset 24, where b is not filled, so its flags are set to 0 and not read.
	uint8_t b[MSGHDR32_SIZE];
	int error = copyin(umsg, b, old ? OMSGHDR32_SIZE : MSGHDR32_SIZE);
	if (error != 0)
		return error;
	mp->msg_name = uptr(le32dec(b));
	mp->msg_namelen = le32dec(b + 4);
	*uiov = le32dec(b + 8);
	mp->msg_iov = nullptr;
	mp->msg_iovlen = le32dec(b + 12);
	mp->msg_control = uptr(le32dec(b + 16));
	mp->msg_controllen = le32dec(b + 20);
	mp->msg_flags = old ? 0 : (int32_t)le32dec(b + 24);
	// On success msg_iov is an allocated kernel array that the caller frees with M_IOV; *uiov
	// keeps the user's address for writing the header back.
	return copyiniov(*uiov, mp->msg_iovlen, &mp->msg_iov, EMSGSIZE);
}

static int sendmsg_common(struct thread *td, struct sendmsg_args *uap, bool old)
{
	struct msghdr msg;
	uvaddr_t uiov;
	int error = msghdr_in(uap->msg, old, &msg, &uiov);
	if (error != 0)
		return error;
	// The flags word of the user's header is replaced, so a program cannot select the old control
	// format through the new call.
	msg.msg_flags = old ? MSG_COMPAT : 0;
	error = sendit(td, uap->s, &msg, uap->flags);
	free(msg.msg_iov, M_IOV);
	return error;
}

int sys_sendmsg(struct thread *td, struct sendmsg_args *uap) { return sendmsg_common(td, uap, false); }
int sys_osendmsg(struct thread *td, struct sendmsg_args *uap) { return sendmsg_common(td, uap, true); }

// The receive family.

static int copyout_seg(const void *src, void *dst, size_t len, enum uio_seg seg)
{
	return copyoutto(src, dst, len, (int)seg);
}

// Receives into mp and leaves the results in its msg_namelen, msg_controllen and msg_flags. With
// controlp set, a successful call hands the control chain over as mbufs; without it the chain is
// copied to msg_control and freed here.
int kern_recvit(struct thread *td, int s, struct msghdr *mp, uvaddr_t namelenp, enum uio_seg segflg,
    struct mbuf **controlp)
{
	struct uio auio;
	struct socket *so;
	struct sockaddr *fromsa = nullptr;
	struct mbuf *control = nullptr;
	bool compat = (mp->msg_flags & MSG_COMPAT) != 0;
	int32_t len;

	if (controlp != nullptr)
		*controlp = nullptr;
	net_giant_guard giant;
	file_ref fp(td);
	int error = getsock(td_fdp(td), s, fp.out());
	if (error != 0)
		return error;
	so = fp.socket();
	// The trusted channel judges the peer the data comes from. The
	// caller's name buffer is where the sender's address goes, not where
	// it comes from, so it is not read: a connected socket's peer is the
	// one address known before the receive.
	if (tc_active() && (so->so_state & SS_ISCONNECTED) != 0) {
		struct sockaddr *peer = nullptr;
		if (so->so_proto->pr_usrreqs->pru_peeraddr(so, &peer) == 0 && tc_family(peer))
			error = tc_check(so, peer, 1);
		if (peer != nullptr)
			free(peer, M_SONAME);
		if (error != 0)
			goto out;
	}
	auio.uio_iov = mp->msg_iov;
	auio.uio_iovcnt = (int32_t)mp->msg_iovlen;
	auio.uio_segflg = segflg;
	auio.uio_rw = UIO_READ;
	auio.uio_td = td;
	auio.uio_offset = 0;
	if ((error = uio_total(&auio, mp)) != 0)
		goto out;
	len = auio.uio_resid;
	error = so->so_proto->pr_usrreqs->pru_soreceive(so, &fromsa, &auio, nullptr,
	    (mp->msg_control != nullptr || controlp != nullptr) ? &control : nullptr, &mp->msg_flags);
	if (error != 0 && auio.uio_resid != len && (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
		error = 0;
	if (error != 0)
		goto out;
	td->td_retval[0] = len - auio.uio_resid;

	{
		// nlen stays 0 when no name buffer was given or the protocol supplied no address, and that
		// 0 is still reported.
		int32_t nlen = 0;
		if (mp->msg_name != nullptr && mp->msg_namelen != 0 && fromsa != nullptr) {
			nlen = sa_copylen((int32_t)mp->msg_namelen, fromsa);
			if (compat)
				sa_fixup_out(fromsa);
			error = copyout_seg(fromsa, mp->msg_name, (size_t)(uint32_t)nlen, segflg);
			if (error != 0)
				goto out;
		}
		mp->msg_namelen = (uint32_t)nlen;
		if (namelenp != 0 && (error = copyout_len(nlen, namelenp)) != 0) {
			// Old programs did not check this copy.
			if (compat)
				error = 0;
			else
				goto out;
		}
	}

	if (mp->msg_control != nullptr && controlp == nullptr) {
		if (compat && control != nullptr) {
			// Only passed descriptors have an old form: the access
			// rights without their header.
			uint8_t *cm = mtod(control, uint8_t *);
			if (control->m_len < CMSG_HDRSZ || le32dec(cm + 4) != (uint32_t)SOL_SOCKET ||
			    le32dec(cm + 8) != (uint32_t)SCM_RIGHTS) {
				mp->msg_controllen = 0;
				goto out;
			}
			// Moving the data pointer past the header leaves just the descriptor numbers, the form
			// old programs expect.
			control->m_len -= CMSG_HDRSZ;
			control->m_data += CMSG_HDRSZ;
		}
		// Copies mbuf by mbuf until the room is used up. With room 20 and two mbufs of 12 bytes,
		// the first goes whole, the second is cut to 8, MSG_CTRUNC is set and 20 is reported.
		uint32_t room = mp->msg_controllen;
		uint32_t copied = 0;
		char *ctlbuf = (char *)mp->msg_control;
		for (struct mbuf *m = control; m != nullptr && room > 0; m = m->m_next) {
			uint32_t tocopy = (uint32_t)m->m_len;
			if (room < tocopy) {
				mp->msg_flags |= MSG_CTRUNC;
				tocopy = room;
			}
			error = copyout_seg(mtod(m, void *), ctlbuf + copied, tocopy, segflg);
			if (error != 0)
				goto out;
			copied += tocopy;
			room -= tocopy;
		}
		mp->msg_controllen = copied;
	}
out:
	if (fromsa != nullptr)
		free(fromsa, M_SONAME);
	if (error == 0 && controlp != nullptr)
		*controlp = control;
	else if (control != nullptr)
		m_freem(control);
	return error;
}

int recvit(struct thread *td, int s, struct msghdr *mp, uvaddr_t namelenp)
{
	return kern_recvit(td, s, mp, namelenp, UIO_USERSPACE, nullptr);
}

int sys_recvfrom(struct thread *td, struct recvfrom_args *uap)
{
	int32_t namelen = 0;
	if (uap->fromlenaddr != 0) {
		int error = copyin_len(uap->fromlenaddr, &namelen);
		if (error != 0)
			return error;
	}
	struct iovec aiov = {uptr(uap->buf), uap->len};
	struct msghdr msg = {};
	msg.msg_name = uptr(uap->from);
	msg.msg_namelen = (uint32_t)namelen;
	msg.msg_iov = &aiov;
	msg.msg_iovlen = 1;
	msg.msg_flags = uap->flags;
	return recvit(td, uap->s, &msg, uap->fromlenaddr);
}

int sys_orecvfrom(struct thread *td, struct recvfrom_args *uap)
{
	// The argument record is changed in place, and the flag then selects old-format addresses in
	// kern_recvit.
	uap->flags |= MSG_COMPAT;
	return sys_recvfrom(td, uap);
}

int sys_orecv(struct thread *td, struct orecv_args *uap)
{
	struct iovec aiov = {uptr(uap->buf), uap->len};
	struct msghdr msg = {};
	msg.msg_iov = &aiov;
	msg.msg_iovlen = 1;
	msg.msg_flags = uap->flags;
	return recvit(td, uap->s, &msg, 0);
}

int sys_recvmsg(struct thread *td, struct recvmsg_args *uap)
{
	struct msghdr msg;
	uvaddr_t uiov;
	int error = msghdr_in(uap->msg, false, &msg, &uiov);
	if (error != 0)
		return error;
	// Masking the flag keeps a program from asking for old-format results through the new call.
	// The flags asked for come from the argument; the header's own word is output only.
	msg.msg_flags = uap->flags & ~MSG_COMPAT;
	error = recvit(td, uap->s, &msg, 0);
	if (error == 0) {
		uint8_t b[MSGHDR32_SIZE];
		// The header goes back as one record, inputs included. uiov is written in the iovec field
		// because msg_iov now points at the kernel's copy.
		le32enc(b, uaddr_of(msg.msg_name));
		le32enc(b + 4, msg.msg_namelen);
		le32enc(b + 8, uiov);
		le32enc(b + 12, msg.msg_iovlen);
		le32enc(b + 16, uaddr_of(msg.msg_control));
		le32enc(b + 20, msg.msg_controllen);
		le32enc(b + 24, (uint32_t)msg.msg_flags);
		error = copyout(b, uap->msg, sizeof(b));
	}
	free(msg.msg_iov, M_IOV);
	return error;
}

int sys_orecvmsg(struct thread *td, struct recvmsg_args *uap)
{
	struct msghdr msg;
	uvaddr_t uiov;
	int error = msghdr_in(uap->msg, true, &msg, &uiov);
	if (error != 0)
		return error;
	msg.msg_flags = uap->flags | MSG_COMPAT;
	// The name length goes back through the header's own field.
	error = recvit(td, uap->s, &msg, uap->msg + 4);
	// Offset 20 is the access rights length in the layout that msghdr_in decodes.
	if (error == 0 && msg.msg_controllen != 0)
		error = copyout_len((int32_t)msg.msg_controllen, uap->msg + 20);
	free(msg.msg_iov, M_IOV);
	return error;
}

// Options.

// The request handed to the socket core; false for an address space that
// is neither user nor kernel memory.
static bool sockopt_fill(struct sockopt *sopt, enum sopt_dir dir, int level, int name, void *val, enum uio_seg valseg,
    int32_t valsize, struct thread *td)
{
	// sopt_td also tells the option copy routines where sopt_val lies: a thread means user memory,
	// null means kernel memory.
	sopt->sopt_dir = dir;
	sopt->sopt_level = level;
	sopt->sopt_name = name;
	sopt->sopt_val = val;
	sopt->sopt_valsize = (size_t)(uint32_t)valsize;
	switch (valseg) {
	case UIO_USERSPACE:
		sopt->sopt_td = td;
		return true;
	case UIO_SYSSPACE:
		sopt->sopt_td = nullptr;
		return true;
	default:
		return false;
	}
}

int kern_setsockopt(struct thread *td, int s, int level, int name, void *val, enum uio_seg valseg, int32_t valsize)
{
	if (val == nullptr && valsize != 0)
		return EFAULT;
	struct sockopt sopt;
	if (!sockopt_fill(&sopt, SOPT_SET, level, name, val, valseg, valsize, td))
		panic("kern_setsockopt called with bad valseg");
	net_giant_guard giant;
	file_ref fp(td);
	int error = getsock(td_fdp(td), s, fp.out());
	return error != 0 ? error : sosetopt(fp.socket(), &sopt);
}

int sys_setsockopt(struct thread *td, struct setsockopt_args *uap)
{
	return kern_setsockopt(td, uap->s, uap->level, uap->name, uptr(uap->val), UIO_USERSPACE, uap->valsize);
}

int kern_getsockopt(struct thread *td, int s, int level, int name, void *val, enum uio_seg valseg,
    int32_t *valsize)
{
	if (val == nullptr)
		*valsize = 0;
	struct sockopt sopt;
	if (!sockopt_fill(&sopt, SOPT_GET, level, name, val, valseg, *valsize, td))
		panic("kern_getsockopt called with bad valseg");
	net_giant_guard giant;
	file_ref fp(td);
	int error = getsock(td_fdp(td), s, fp.out());
	if (error == 0) {
		// The size the core leaves in sopt_valsize goes back to the caller even on failure;
		// sys_getsockopt writes it to the user on success only.
		error = sogetopt(fp.socket(), &sopt);
		*valsize = (int32_t)sopt.sopt_valsize;
	}
	return error;
}

int sys_getsockopt(struct thread *td, struct getsockopt_args *uap)
{
	int32_t valsize = 0;
	int error;
	if (uap->val != 0 && (error = copyin_len(uap->avalsize, &valsize)) != 0)
		return error;
	error = kern_getsockopt(td, uap->s, uap->level, uap->name, uptr(uap->val), UIO_USERSPACE, &valsize);
	if (error == 0)
		error = copyout_len(valsize, uap->avalsize);
	return error;
}

// Names.

static int getname(struct thread *td, struct getsockname_args *uap, int compat, bool peer)
{
	struct sockaddr *sa = nullptr;
	struct socket *so;
	int32_t len;
	net_giant_guard giant;
	file_ref fp(td);
	int error = getsock(td_fdp(td), uap->fdes, fp.out());
	if (error != 0)
		return error;
	so = fp.socket();
	// Either state is enough, so a socket still confirming its connection can already name its
	// peer.
	if (peer && (so->so_state & (SS_ISCONNECTED | SS_ISCONFIRMING)) == 0)
		return ENOTCONN;
	if ((error = copyin_len(uap->alen, &len)) != 0)
		return error;
	// Both requests return an address that is freed below. A null one is reported as length 0 with
	// nothing copied to the buffer.
	error = peer ? so->so_proto->pr_usrreqs->pru_peeraddr(so, &sa) : so->so_proto->pr_usrreqs->pru_sockaddr(so, &sa);
	if (error != 0)
		goto bad;
	if (sa == nullptr)
		len = 0;
	else {
		len = sa_copylen(len, sa);
		if (compat)
			sa_fixup_out(sa);
		error = copyout(sa, uap->asa, (size_t)(uint32_t)len);
	}
	if (error == 0)
		error = copyout_len(len, uap->alen);
bad:
	if (sa != nullptr)
		free(sa, M_SONAME);
	return error;
}

int getsockname1(struct thread *td, struct getsockname_args *uap, int compat) { return getname(td, uap, compat, false); }
int getpeername1(struct thread *td, struct getsockname_args *uap, int compat) { return getname(td, uap, compat, true); }

int sys_getsockname(struct thread *td, struct getsockname_args *uap) { return getsockname1(td, uap, 0); }
int sys_ogetsockname(struct thread *td, struct getsockname_args *uap) { return getsockname1(td, uap, 1); }
int sys_getpeername(struct thread *td, struct getsockname_args *uap) { return getpeername1(td, uap, 0); }
int sys_ogetpeername(struct thread *td, struct getsockname_args *uap) { return getpeername1(td, uap, 1); }
