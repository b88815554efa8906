// The NFS client's RPC transport: the call header, the socket of a mount
// (datagram or stream with record marks), the upcalls that match replies to
// the outstanding requests, and the timer that retransmits and gives up.
//
// Sends happen in the requesting thread only: the timer marks a request
// for resending and wakes it, so no send runs from the clock.
#include "netinet/in.h"
#include "netinet/ip_var.h"
#include "netinet/tcp/tcp_var.h"
#include "nfsclient/nfsm_subs.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/signalvar.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"

// Carries each NFS call from its encoded arguments to a reply or an error. nfs_request_mnt builds
// the call, puts it on nfs_reqq, sends it and sleeps; the receive upcalls hand whole replies to
// nfs_clnt_match_xid, which gives the buffer to the waiting request and wakes it. nfs_reqq_mtx
// guards the queue, the window counters and those wake-ups, while nm_mtx guards the partly read
// record of a stream. Where both are held, nm_mtx is taken first. nfs_init_transport must run
// before the first request, because it makes the queue lock and the timer.
MALLOC_DEFINE(M_NFSREQ, "NFS req", "NFS request header");

struct nfsreqq nfs_reqq = TAILQ_HEAD_INITIALIZER(nfs_reqq);
struct mtx nfs_reqq_mtx;
int nfs_ticks;
static struct callout nfs_callout;
// One counter serves all mounts, so a reply's xid is enough to find its request on the shared
// queue. 0 means not yet seeded.
static uint32_t nfs_xid;
static bool nfs_transport_ready;

int nfs_realign_test, nfs_realign_count, nfs_reconnects;
int nfs3_jukebox_delay = 10;
int nfs_bufpackets = 4;

SYSCTL_DECL(_vfs_nfs);
SYSCTL_INT(_vfs_nfs, OID_AUTO, realign_test, CTLFLAG_RW, &nfs_realign_test, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, realign_count, CTLFLAG_RW, &nfs_realign_count, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, reconnects, CTLFLAG_RD, &nfs_reconnects, 0,
    "number of times the nfs client has had to reconnect");
SYSCTL_INT(_vfs_nfs, OID_AUTO, bufpackets, CTLFLAG_RW, &nfs_bufpackets, 0, "");
SYSCTL_INT(_vfs_nfs, OID_AUTO, nfs3_jukebox_delay, CTLFLAG_RW, &nfs3_jukebox_delay, 0,
    "number of seconds to delay a retry after receiving EJUKEBOX");

// Timeout multipliers, indexed by nm_timeouts - 1. The timer stops counting at 8, which keeps the
// index within the table.
static const int nfs_backoff[8] = {2, 4, 8, 16, 32, 64, 128, 256};
// Timing class of each procedure. 0 means untimed, with the fixed nm_timeo; 1 to 4 select the
// estimators at index class - 1. Write, procedure 7 in version 3, has class 4 and so uses
// nm_srtt[3].
static const int proct[NFS_NPROCS] = {0, 1, 0, 2, 1, 3, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0};
static const int nfs_sig_set[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL, SIGSTOP, SIGQUIT};

// The port range values of IP_PORTRANGE, and the file-system event.
static constexpr int NFS_PORTRANGE_DEFAULT = 0;
static constexpr int NFS_PORTRANGE_LOW = 2;
static constexpr uint32_t NFS_VQ_NOTRESP = 1;

static void nfs_timer(void *arg);
static void nfs_clnt_udp_soupcall(struct socket *so, void *arg, int waitflag);
static void nfs_clnt_tcp_soupcall(struct socket *so, void *arg, int waitflag);

int nfs_init_transport(void)
{
	// A second call must not initialize a mutex and callout that may be in use.
	if (nfs_transport_ready)
		return 0;
	mtx_init(&nfs_reqq_mtx, "NFS reqq lock", nullptr, MTX_DEF);
	callout_init(&nfs_callout, CALLOUT_MPSAFE);
	// Ten milliseconds in clock ticks, rounded: hz 1000 gives 10, hz 100 gives 1, and hz 10 gives
	// 0, which is raised to 1. nfs_reset_estimators divides by this value, so it must not stay 0.
	nfs_ticks = (hz * 10 + 500) / 1000;
	if (nfs_ticks < 1)
		nfs_ticks = 1;
	nfs_transport_ready = true;
	return 0;
}

void nfs_reply_free(struct nfsreply *rep)
{
	free(rep->buf, M_NFSREQ);
	// A null buf is how the rest of the transport tells that there is no reply, so the structure
	// is left ready for reuse and a second call does no harm.
	rep->buf = nullptr;
	rep->len = 0;
}

uint32_t nfsm_rpchead(struct ucred *cr, uint32_t nmflag, uint32_t procid, int maxgroups, uint32_t xid,
    uint8_t *out, uint32_t room)
{
	// cr_groups[0] is the primary group and has its own field in the header; the others are the
	// supplementary list, cut to maxgroups.
	int g = cr->cr_ngroups - 1;
	if (g > maxgroups)
		g = maxgroups;
	if (g < 0)
		g = 0;
	// Returns 0 without writing when room is short. With 3 supplementary groups 76 bytes must be
	// free, of which 72 are written and returned as the length.
	uint32_t need = 4 * (16 + (uint32_t)g);
	if (need > room)
		return 0;
	uint32_t w[16 + NGROUPS];
	int n = 0;
	w[n++] = xid;
	w[n++] = rpc_call;
	w[n++] = rpc_vers;
	w[n++] = NFS_PROG;
	w[n++] = (nmflag & NFSMNT_NFSV3) ? 3 : 2;
	// Callers use version 3 procedure numbers throughout; a version 2 call has its number
	// translated here.
	w[n++] = (nmflag & NFSMNT_NFSV3) ? procid : nfsv2_procid[procid];
	w[n++] = rpc_auth_unix;
	// Length of the credential body: stamp, empty machine name, uid, gid and group count make 20
	// bytes, plus 4 for each group. Three groups give 32.
	w[n++] = 20 + 4 * (uint32_t)g;
	w[n++] = 0;
	w[n++] = 0;
	w[n++] = cr->cr_uid;
	w[n++] = cr->cr_groups[0];
	w[n++] = (uint32_t)g;
	for (int i = 1; i <= g; i++)
		w[n++] = cr->cr_groups[i];
	// The verifier: null flavor and zero length.
	w[n++] = 0;
	w[n++] = 0;
	for (int i = 0; i < n; i++)
		nfsm_put32(out + 4 * i, w[i]);
	return 4 * (uint32_t)n;
}

// A request's requester sleeps on it with the queue lock as interlock:
// every wake-up is made with that lock held, so none falls between its
// last look and its sleep.
static void wakeup_nfsreq(struct nfsreq *rep)
{
	mtx_assert(&nfs_reqq_mtx, MA_OWNED);
	wakeup(rep);
}

// ---- Signals and messages.

int nfs_sigintr(struct nfsmount *nmp, struct nfsreq *rep, struct thread *td)
{
	// A request already given up and a forced unmount both return EIO before NFSMNT_INT is looked
	// at, so they end calls on uninterruptible mounts too.
	if (rep != nullptr && (rep->r_flags & R_SOFTTERM))
		return EIO;
	if (nmp->nm_mountp != nullptr && (nmp->nm_mountp->mnt_kern_flag & MKF_UNMOUNTF))
		return EIO;
	if (!(nmp->nm_flags & NFSMNT_INT) || td == nullptr || td->td_proc == nullptr)
		return 0;
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	int error = 0;
	for (int sig : nfs_sig_set) {
		// A signal may be pending on the thread or on the whole process. One that is masked or
		// ignored does not interrupt the call.
		bool pending = SIGISMEMBER(td->td_siglist, sig) || SIGISMEMBER(p->p_siglist, sig);
		if (pending && !SIGISMEMBER(td->td_sigmask, sig) &&
		    (p->p_sigacts == nullptr || !SIGISMEMBER(p->p_sigacts->ps_sigignore, sig))) {
			error = EINTR;
			break;
		}
	}
	PROC_UNLOCK(p);
	return error;
}

// An interruptible sleep of the client wakes only for the signals that
// interrupt NFS calls (those the thread lets through and the process
// does not ignore); every other signal waits for the call's end.
void nfs_set_sigmask(struct thread *td, sigset_t *oldset)
{
	if (td == nullptr)
		td = curthread;
	struct proc *p = td->td_proc;
	sigset_t newset;
	// Starts with everything blocked and then opens the signals of nfs_sig_set that could
	// interrupt the call. The old mask goes to oldset, which the caller must give back through
	// nfs_restore_sigmask.
	SIGFILLSET(newset);
	if (p != nullptr) {
		PROC_LOCK(p);
		for (int sig : nfs_sig_set)
			if (!SIGISMEMBER(td->td_sigmask, sig) &&
			    (p->p_sigacts == nullptr || !SIGISMEMBER(p->p_sigacts->ps_sigignore, sig)))
				SIGDELSET(newset, sig);
		PROC_UNLOCK(p);
	}
	kern_sigprocmask(td, SIG_SETMASK, &newset, oldset, 0);
}

void nfs_restore_sigmask(struct thread *td, sigset_t *set)
{
	if (td == nullptr)
		td = curthread;
	kern_sigprocmask(td, SIG_SETMASK, set, nullptr, 0);
}

int nfs_msleep(struct thread *td, void *ident, struct mtx *mtx, int priority, const char *wmesg, int timo)
{
	// Without PCATCH no signal can end the sleep, so the mask is left alone. Otherwise it is
	// changed just around the sleep.
	if (!(priority & PCATCH))
		return msleep(ident, mtx, priority, wmesg, timo);
	sigset_t oldset;
	nfs_set_sigmask(td, &oldset);
	int error = msleep(ident, mtx, priority, wmesg, timo);
	nfs_restore_sigmask(td, &oldset);
	return error;
}

int nfs_tsleep(struct thread *td, void *ident, int priority, const char *wmesg, int timo)
{
	if (!(priority & PCATCH))
		return tsleep(ident, priority, wmesg, timo);
	sigset_t oldset;
	nfs_set_sigmask(td, &oldset);
	int error = tsleep(ident, priority, wmesg, timo);
	nfs_restore_sigmask(td, &oldset);
	return error;
}

static void nfs_msg(struct nfsmount *nmp, const char *msg, int error)
{
	if (error != 0)
		log(LOG_INFO, "nfs server %s: %s, error %d\n", nmp->nm_from, msg, error);
	else
		log(LOG_INFO, "nfs server %s: %s\n", nmp->nm_from, msg);
}

static void nfs_down(struct nfsreq *rep, struct nfsmount *nmp, const char *msg)
{
	if (nmp == nullptr)
		return;
	// The state bit makes the event go out once per outage, however many requests time out; the
	// message is logged for each call.
	if (!(nmp->nm_state & NFSSTA_TIMEO)) {
		nmp->nm_state |= NFSSTA_TIMEO;
		vfs_event_signal(&nmp->nm_mountp->mnt_stat.f_fsid, NFS_VQ_NOTRESP, 0);
	}
	// Remembered so that nfs_up reports the recovery for this request.
	if (rep != nullptr)
		rep->r_flags |= R_TPRINTFMSG;
	nfs_msg(nmp, msg, 0);
}

static void nfs_up(struct nfsreq *rep, struct nfsmount *nmp, const char *msg)
{
	if (nmp == nullptr)
		return;
	// A request that never complained stays quiet here, but it still ends the mount's outage
	// below.
	if (rep == nullptr || (rep->r_flags & R_TPRINTFMSG))
		nfs_msg(nmp, msg, 0);
	if (nmp->nm_state & NFSSTA_TIMEO) {
		nmp->nm_state &= ~NFSSTA_TIMEO;
		vfs_event_signal(&nmp->nm_mountp->mnt_stat.f_fsid, NFS_VQ_NOTRESP, 1);
	}
}

// ---- Connection.

static void nfs_set_upcall(struct nfsmount *nmp, struct socket *so, bool on)
{
	SOCKBUF_LOCK(&so->so_rcv);
	if (on) {
		// The argument and function are in place before SB_UPCALL is set, and the flag is cleared
		// before they are removed. The buffer lock covers both changes.
		so->so_upcallarg = nmp;
		so->so_upcall = so->so_type == SOCK_STREAM ? nfs_clnt_tcp_soupcall : nfs_clnt_udp_soupcall;
		so->so_rcv.sb_flags |= SB_UPCALL;
	} else {
		so->so_rcv.sb_flags &= ~SB_UPCALL;
		so->so_upcall = nullptr;
		so->so_upcallarg = nullptr;
	}
	SOCKBUF_UNLOCK(&so->so_rcv);
}

// The estimators and the window of a new connection.
static void nfs_reset_estimators(struct nfsmount *nmp)
{
	for (int i = 0; i < 4; i++) {
		// Smoothed times are stored multiplied by 8. With hz 1000 and nfs_ticks 10 this is 800, or
		// 100 timer ticks: a first guess of one second.
		nmp->nm_srtt[i] = (hz / nfs_ticks) * 8;
		nmp->nm_sdrtt[i] = 0;
	}
	nmp->nm_cwnd = NFS_MAXCWND / 2;
	nmp->nm_sent = 0;
	nmp->nm_timeouts = 0;
}

int nfs_connect(struct nfsmount *nmp, struct nfsreq *rep)
{
	// With the hook installed no socket is made, and nm_so is left as it is.
	if (nfs_reply_hook != nullptr) {
		mtx_lock(&nfs_reqq_mtx);
		nfs_reset_estimators(nmp);
		mtx_unlock(&nfs_reqq_mtx);
		return 0;
	}
	struct thread *td = curthread;
	// Whatever was read of a record on an earlier connection is dropped, so that the first four
	// bytes of the new stream are taken as a record mark.
	if (nmp->nm_sotype == SOCK_STREAM) {
		mtx_lock(&nmp->nm_mtx);
		nmp->nm_tcp_flags |= NFS_TCP_EXPECT_RPCMARKER;
		nmp->nm_tcp_resid = 0;
		nmp->nm_tcp_have = 0;
		nfs_reply_free(&nmp->nm_tcp_rec);
		mtx_unlock(&nmp->nm_mtx);
	}
	struct socket *so;
	int error = socreate(nmp->nm_addr->sa_family, &so, nmp->nm_sotype, nmp->nm_soproto,
	    nmp->nm_mountp->mnt_cred != nullptr ? nmp->nm_mountp->mnt_cred : td->td_ucred, td);
	if (error != 0)
		return error;
	nmp->nm_soflags = so->so_proto->pr_flags;
	if (nmp->nm_flags & NFSMNT_RESVPORT && nmp->nm_addr->sa_family == AF_INET) {
		// The low port range is chosen for this bind alone: port 0 lets the system pick one from
		// it, and the default range is set again before the result is looked at.
		int v = NFS_PORTRANGE_LOW;
		so_setsockopt(so, IPPROTO_IP, IP_PORTRANGE, &v, sizeof(v));
		struct sockaddr_in sin = {};
		sin.sin_len = sizeof(sin);
		sin.sin_family = AF_INET;
		error = sobind(so, (struct sockaddr *)&sin, td);
		v = NFS_PORTRANGE_DEFAULT;
		so_setsockopt(so, IPPROTO_IP, IP_PORTRANGE, &v, sizeof(v));
		if (error != 0)
			goto bad;
	}
	if (nmp->nm_flags & NFSMNT_NOCONN) {
		// A protocol that needs a connection cannot honour NFSMNT_NOCONN. Others stay unconnected,
		// and nfs_send passes the address with each datagram.
		if (nmp->nm_soflags & PR_CONNREQUIRED) {
			error = ENOTCONN;
			goto bad;
		}
	} else {
		if ((error = soconnect(so, nmp->nm_addr, td)) != 0)
			goto bad;
		SOCK_LOCK(so);
		while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0) {
			// The two-second limit lets the loop look for signals even when nothing happens on the
			// socket. Without a request there is no signal check, and the loop waits for the
			// connection to succeed or fail.
			msleep(&so->so_timeo, SOCK_MTX(so), PSOCK, "nfscon", 2 * hz);
			if ((so->so_state & SS_ISCONNECTING) && so->so_error == 0 && rep != nullptr &&
			    (error = nfs_sigintr(nmp, rep, rep->r_td)) != 0) {
				so->so_state &= ~SS_ISCONNECTING;
				SOCK_UNLOCK(so);
				goto bad;
			}
		}
		if (so->so_error != 0) {
			error = so->so_error;
			so->so_error = 0;
			SOCK_UNLOCK(so);
			goto bad;
		}
		SOCK_UNLOCK(so);
	}
	{
		SOCKBUF_LOCK(&so->so_snd);
		// A sender blocked on a full buffer gives up after five seconds.
		so->so_snd.sb_timeo = 5 * hz;
		SOCKBUF_UNLOCK(&so->so_snd);
		// Buffers hold 2 to 64 packets. With a write size of 8192 and the default 4, a datagram
		// socket reserves (8192 + 404) * 4 = 34384 bytes for sending.
		int p = nfs_bufpackets < 2 ? 2 : nfs_bufpackets > 64 ? 64 : nfs_bufpackets;
		int sndsz, rcvsz;
		if (nmp->nm_sotype == SOCK_DGRAM) {
			sndsz = (nmp->nm_wsize + 404) * p;
			// A datagram must fit the buffer whole, so the larger of the read and directory sizes
			// counts.
			rcvsz = ((nmp->nm_rsize > nmp->nm_readdirsize ? nmp->nm_rsize : nmp->nm_readdirsize) + 404) * p;
		} else {
			int one = 1;
			if (nmp->nm_soflags & PR_CONNREQUIRED)
				so_setsockopt(so, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
			// Keeps TCP from holding back a small call while earlier data is unacknowledged.
			if (nmp->nm_soproto == IPPROTO_TCP)
				so_setsockopt(so, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
			sndsz = (nmp->nm_wsize + 408) * p;
			rcvsz = (nmp->nm_rsize + 408) * p;
		}
		so_setsockopt(so, SOL_SOCKET, SO_SNDBUF, &sndsz, sizeof(sndsz));
		so_setsockopt(so, SOL_SOCKET, SO_RCVBUF, &rcvsz, sizeof(rcvsz));
	}
	SOCKBUF_LOCK(&so->so_rcv);
	// Waits inside the socket buffers ignore signals; the client checks for them itself through
	// nfs_sigintr.
	so->so_rcv.sb_flags |= SB_NOINTR;
	SOCKBUF_UNLOCK(&so->so_rcv);
	SOCKBUF_LOCK(&so->so_snd);
	so->so_snd.sb_flags |= SB_NOINTR;
	SOCKBUF_UNLOCK(&so->so_snd);
	mtx_lock(&nfs_reqq_mtx);
	nmp->nm_so = so;
	nfs_reset_estimators(nmp);
	mtx_unlock(&nfs_reqq_mtx);
	// Switched on last, since a reply may be handled as soon as the upcall is set and changes the
	// counters reset above.
	nfs_set_upcall(nmp, so, true);
	return 0;
bad:
	// nm_so was not set on any path that comes here, so the new socket is still local and closing
	// it is enough.
	soclose(so);
	return error;
}

void nfs_disconnect(struct nfsmount *nmp)
{
	mtx_lock(&nfs_reqq_mtx);
	// Taken out under the lock, so of two callers just one gets the socket to close.
	struct socket *so = nmp->nm_so;
	nmp->nm_so = nullptr;
	mtx_unlock(&nfs_reqq_mtx);
	if (so != nullptr) {
		// The upcall goes before the shutdown, which would otherwise call back into the receive
		// code.
		nfs_set_upcall(nmp, so, false);
		soshutdown(so, SHUT_WR);
		soclose(so);
	}
	// A record cut short by the disconnection goes with it.
	if (nmp->nm_mtx_inited) {
		mtx_lock(&nmp->nm_mtx);
		nfs_reply_free(&nmp->nm_tcp_rec);
		nmp->nm_tcp_resid = 0;
		nmp->nm_tcp_flags |= NFS_TCP_EXPECT_RPCMARKER;
		mtx_unlock(&nmp->nm_mtx);
	}
}

void nfs_safedisconnect(struct nfsmount *nmp) { nfs_disconnect(nmp); }

static int nfs_reconnect(struct nfsreq *rep)
{
	struct nfsmount *nmp = rep->r_nmp;
	nfs_reconnects++;
	nfs_disconnect(nmp);
	int error;
	// Runs with the mount's send lock held by the caller. It tries again about once a second until
	// a connection succeeds or the request is interrupted or given up.
	while ((error = nfs_connect(nmp, rep)) != 0) {
		if (error == ERESTART)
			return EINTR;
		if (error == EINTR || error == EIO)
			return error;
		if ((error = nfs_sigintr(nmp, rep, rep->r_td)) != 0)
			return error;
		tsleep(&lbolt, PSOCK, "nfscon", hz);
	}
	if (nmp->nm_sotype == SOCK_STREAM) {
		mtx_lock(&nmp->nm_mtx);
		// While this flag is set the stream upcall reads nothing and waiting requests ask for
		// another reconnection, so it is cleared once the new socket is in place.
		nmp->nm_tcp_flags &= ~NFS_TCP_FORCE_RECONNECT;
		mtx_unlock(&nmp->nm_mtx);
	}
	mtx_lock(&nfs_reqq_mtx);
	struct nfsreq *r;
	TAILQ_FOREACH(r, &nfs_reqq, r_links) {
		// Calls sent on the old connection may have been lost with it, so all of the mount's
		// requests are marked, the caller's included; nfs_send clears the mark as each goes out.
		if (r->r_nmp == nmp)
			r->r_flags |= R_MUSTRESEND;
	}
	mtx_unlock(&nfs_reqq_mtx);
	return 0;
}

// The mount's send lock: one thread at a time sends on its socket or
// replaces it (a reconnect closes the socket another would send on). A
// waiter on an interruptible mount catches signals in its first sleep,
// then asks nfs_sigintr every two seconds.
int nfs_sndlock(struct nfsreq *rep)
{
	struct nfsmount *nmp = rep->r_nmp;
	int slpflag = (nmp->nm_flags & NFSMNT_INT) ? PCATCH : 0, slptimeo = 0;
	mtx_lock(&nfs_reqq_mtx);
	while (nmp->nm_state & NFSSTA_SNDLOCK) {
		int error = nfs_sigintr(nmp, rep, rep->r_td);
		if (error != 0) {
			mtx_unlock(&nfs_reqq_mtx);
			return error;
		}
		// Tells the holder that somebody waits. The lock bit is tested again after each sleep,
		// because a sleep can also end by timeout or signal and another waiter may have been
		// quicker.
		__atomic_fetch_or(&nmp->nm_state, NFSSTA_WANTSND, __ATOMIC_RELAXED);
		(void)nfs_msleep(rep->r_td, &nmp->nm_state, &nfs_reqq_mtx, (PZERO - 1) | slpflag, "nfsndlck", slptimeo);
		if (slpflag == PCATCH) {
			slpflag = 0;
			slptimeo = 2 * hz;
		}
	}
	__atomic_fetch_or(&nmp->nm_state, NFSSTA_SNDLOCK, __ATOMIC_RELAXED);
	mtx_unlock(&nfs_reqq_mtx);
	return 0;
}

void nfs_sndunlock(struct nfsreq *rep)
{
	struct nfsmount *nmp = rep->r_nmp;
	mtx_lock(&nfs_reqq_mtx);
	if (!(nmp->nm_state & NFSSTA_SNDLOCK))
		panic("nfs sndunlock");
	// Both bits go together. All sleepers wake and compete, and the losers set NFSSTA_WANTSND
	// again.
	uint32_t was = __atomic_fetch_and(&nmp->nm_state, ~(NFSSTA_SNDLOCK | NFSSTA_WANTSND), __ATOMIC_RELAXED);
	if (was & NFSSTA_WANTSND)
		wakeup(&nmp->nm_state);
	mtx_unlock(&nfs_reqq_mtx);
}

// One copy of the call out of the socket; 0, or the error the caller ends with.
static int nfs_send(struct nfsreq *rep)
{
	struct nfsmount *nmp = rep->r_nmp;
	int error = nfs_sigintr(nmp, rep, rep->r_td);
	if (error != 0)
		return error;
	struct socket *so = nmp->nm_so;
	// Not a failure: the mark stays set, and on a stream mount the wait loop sees the missing
	// socket and reconnects.
	if (so == nullptr) {
		rep->r_flags |= R_MUSTRESEND;
		return 0;
	}
	// Cleared before the send rather than after it, so a mark set while the send is under way is
	// kept.
	rep->r_flags &= ~R_MUSTRESEND;
	// sosend consumes the chain it is given, so the call is copied and r_call remains for later
	// retransmissions.
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	if (m == nullptr || !m_append(m, (int)rep->r_calllen, rep->r_call)) {
		m_freem(m);
		rep->r_flags |= R_MUSTRESEND;
		return 0;
	}
	// A connected socket already has its peer; the address is passed for an unconnected one.
	struct sockaddr *to = (nmp->nm_soflags & PR_CONNREQUIRED) || (so->so_state & SS_ISCONNECTED) ? nullptr
													: nmp->nm_addr;
	error = sosend(so, to, nullptr, m, nullptr, 0, curthread);
	if (error == 0)
		return 0;
	if (error == ENOBUFS && so->so_type == SOCK_DGRAM) {
		rep->r_flags |= R_MUSTRESEND;
		return 0;
	}
	if (error != EPIPE)
		log(LOG_INFO, "nfs send error %d for server %s\n", error, nmp->nm_from);
	// A pending signal or cancellation takes the place of the socket's error. Otherwise the call
	// is marked to go out again.
	int e2 = nfs_sigintr(nmp, rep, rep->r_td);
	if (e2 != 0)
		error = e2;
	else
		rep->r_flags |= R_MUSTRESEND;
	// Errors outside this list are logged above and then hidden, as the mark already arranges
	// another try. EPIPE is returned, but nfs_request_mnt keeps waiting on it.
	if (error == EINTR || error == ERESTART || error == EIO || error == EWOULDBLOCK || error == EPIPE)
		return error;
	return 0;
}

// ---- Replies.

void nfs_clnt_match_xid(struct nfsreply rep)
{
	// Takes over rep.buf: it is either moved into the matching request or freed here. The first
	// eight bytes are the xid and the message type.
	struct nfsm_dcur c = {rep.buf, rep.len, 0};
	const uint8_t *p = nfsm_dissect_xx(8, c);
	if (p == nullptr || nfsm_be32(p + 4) != rpc_reply) {
		NFSSTAT_INC(NFSSTATS_RPCINVALID);
		nfs_reply_free(&rep);
		return;
	}
	uint32_t xid = nfsm_be32(p);
	mtx_lock(&nfs_reqq_mtx);
	struct nfsreq *r;
	TAILQ_FOREACH(r, &nfs_reqq, r_links) {
		// A request that has its reply is passed over, so the second answer to a retransmitted
		// call counts as unexpected and is dropped.
		if (r->r_rep.buf == nullptr && r->r_xid == xid)
			break;
	}
	if (r == nullptr) {
		mtx_unlock(&nfs_reqq_mtx);
		NFSSTAT_INC(NFSSTATS_RPCUNEXPECTED);
		nfs_reply_free(&rep);
		return;
	}
	struct nfsmount *nmp = r->r_nmp;
	r->r_rep = rep;
	// Parsing goes on after the xid and message type.
	r->r_pos = 8;
	// A window of 0 (a mount whose socket never came) takes no growth.
	if (nmp->nm_cwnd > 0 && nmp->nm_cwnd <= nmp->nm_sent) {
		// The window grows when it was full. At one NFS_CWNDSCALE it gains a whole request, at
		// four about a quarter of one, so roughly one request per window of replies.
		nmp->nm_cwnd += (NFS_CWNDSCALE * NFS_CWNDSCALE + (nmp->nm_cwnd >> 1)) / nmp->nm_cwnd;
		if (nmp->nm_cwnd > NFS_MAXCWND)
			nmp->nm_cwnd = NFS_MAXCWND;
	}
	if (r->r_flags & R_SENT) {
		r->r_flags &= ~R_SENT;
		nmp->nm_sent -= NFS_CWNDSCALE;
	}
	if (r->r_flags & R_TIMING) {
		int t = proct[r->r_procnum] - 1;
		// An error d moves the average by an eighth and the deviation, stored multiplied by 4, by
		// a quarter. From 800 and 0, a reply with r_rtt 19 gives d = 20 - 100 = -80, so nm_srtt
		// becomes 720 (90 ticks) and nm_sdrtt 80 (20 ticks).
		int d = r->r_rtt + 1 - (nmp->nm_srtt[t] >> 3);
		nmp->nm_srtt[t] += d;
		if (d < 0)
			d = -d;
		nmp->nm_sdrtt[t] += d - (nmp->nm_sdrtt[t] >> 2);
	}
	// One answer ends the backoff for the whole mount.
	nmp->nm_timeouts = 0;
	wakeup_nfsreq(r);
	mtx_unlock(&nfs_reqq_mtx);
}

// Up to len bytes without waiting, into a new buffer; the bytes read.
static int nfs_so_read(struct socket *so, uint8_t *to, int len, int *got)
{
	struct iovec iov = {to, (uint32_t)len};
	struct uio uio = {&iov, 1, 0, len, UIO_SYSSPACE, UIO_READ, curthread};
	int flags = MSG_DONTWAIT;
	int error = soreceive(so, nullptr, &uio, nullptr, nullptr, &flags);
	*got = len - uio.uio_resid;
	return error;
}

static void nfs_clnt_udp_soupcall(struct socket *so, void *arg, int)
{
	for (;;) {
		struct mbuf *m = nullptr;
		struct uio uio = {};
		// A count larger than any datagram, so soreceive hands over a whole one as a chain in m.
		uio.uio_resid = 1000000000;
		uio.uio_td = curthread;
		int flags = MSG_DONTWAIT;
		int error = soreceive(so, nullptr, &uio, &m, nullptr, &flags);
		if (error != 0 || m == nullptr) {
			m_freem(m);
			return;
		}
		int len = m_length(m, nullptr);
		struct nfsreply rep = {};
		// An upcall must not sleep, hence M_NOWAIT. A datagram of unusable length or without
		// memory is treated as lost, and the timer has the call sent again.
		if (len > 0 && len <= 2 * NFS_MAXPACKET)
			rep.buf = (uint8_t *)malloc((size_t)len, M_NFSREQ, M_NOWAIT);
		if (rep.buf == nullptr) {
			NFSSTAT_INC(NFSSTATS_RPCINVALID);
			m_freem(m);
			continue;
		}
		m_copydata(m, 0, len, rep.buf);
		m_freem(m);
		rep.len = (uint32_t)len;
		nfs_clnt_match_xid(rep);
	}
}

static void nfs_force_reconnect(struct nfsmount *nmp)
{
	// Called with nm_mtx held. The upcall does not reconnect itself; it sets the flag and wakes
	// the mount's requests, whose threads do the work from their wait loop.
	nmp->nm_tcp_flags |= NFS_TCP_FORCE_RECONNECT;
	mtx_lock(&nfs_reqq_mtx);
	struct nfsreq *r;
	TAILQ_FOREACH(r, &nfs_reqq, r_links) {
		if (r->r_nmp == nmp) {
			r->r_flags |= R_MUSTRESEND;
			wakeup_nfsreq(r);
		}
	}
	mtx_unlock(&nfs_reqq_mtx);
}

// Whether a receive of bytes would not wait: they are there, or the
// socket's end or error is.
static bool nfstcp_readable(struct socket *so, int bytes)
{
	SOCKBUF_LOCK(&so->so_rcv);
	bool ready = so->so_rcv.sb_cc >= (u_int)bytes || (so->so_rcv.sb_state & SS_CANTRCVMORE) || so->so_error != 0;
	SOCKBUF_UNLOCK(&so->so_rcv);
	return ready;
}

static void nfs_clnt_tcp_soupcall(struct socket *so, void *arg, int)
{
	struct nfsmount *nmp = (struct nfsmount *)arg;
	mtx_lock(&nmp->nm_mtx);
	while (!(nmp->nm_tcp_flags & NFS_TCP_FORCE_RECONNECT)) {
		int got = 0, error;
		if (nmp->nm_tcp_flags & NFS_TCP_EXPECT_RPCMARKER) {
			uint8_t mark[4];
			// The mark is read when all four bytes are there, so no partly read mark has to be
			// remembered between upcalls.
			if (!nfstcp_readable(so, 4))
				break;
			error = nfs_so_read(so, mark, 4, &got);
			if (error != 0 || got != 4) {
				if (error != 0 && error != ECONNRESET && error != EWOULDBLOCK)
					log(LOG_ERR, "nfs/tcp clnt: Error %d reading socket, tearing down TCP connection\n", error);
				// Nothing was consumed, so the next upcall starts at the same mark. Any other
				// short read, including the end of the stream, leaves the connection unusable.
				if (error == EWOULDBLOCK && got == 0)
					break;
				nfs_force_reconnect(nmp);
				break;
			}
			// The top bit is the last-fragment flag and the other 31 are the length: 0x80000064
			// announces 100 bytes.
			uint32_t len = nfsm_be32(mark) & 0x7fffffffu;
			// After such a length the start of the next record cannot be found, so the connection
			// is replaced.
			if (len == 0 || len > (uint32_t)NFS_MAXPACKET) {
				log(LOG_ERR, "%s (%d) from nfs server %s\n", "impossible packet length", (int)len, nmp->nm_from);
				nfs_force_reconnect(nmp);
				break;
			}
			nmp->nm_tcp_resid = (int)len;
			nmp->nm_tcp_have = 0;
			nmp->nm_tcp_rec.buf = (uint8_t *)malloc(len, M_NFSREQ, M_NOWAIT);
			nmp->nm_tcp_rec.len = len;
			// Without a buffer the record's bytes would stay in the stream and be taken for the
			// next mark.
			if (nmp->nm_tcp_rec.buf == nullptr) {
				nfs_force_reconnect(nmp);
				break;
			}
			nmp->nm_tcp_flags &= ~NFS_TCP_EXPECT_RPCMARKER;
		}
		// The record may come in pieces: take what is there.
		error = nfs_so_read(so, nmp->nm_tcp_rec.buf + nmp->nm_tcp_have, nmp->nm_tcp_resid, &got);
		// Progress is kept in the mount between upcalls. If 60 bytes of a 100-byte record have
		// come, nm_tcp_have is 60 and nm_tcp_resid 40.
		nmp->nm_tcp_have += (uint32_t)got;
		nmp->nm_tcp_resid -= got;
		if (error != 0 && error != EWOULDBLOCK) {
			nfs_force_reconnect(nmp);
			break;
		}
		if (nmp->nm_tcp_resid > 0) {
			SOCKBUF_LOCK(&so->so_rcv);
			// The rest of the record arrives with a later upcall, unless the peer has closed and
			// the buffer is empty; then it will never come.
			bool eof = (so->so_rcv.sb_state & SS_CANTRCVMORE) && so->so_rcv.sb_cc == 0;
			SOCKBUF_UNLOCK(&so->so_rcv);
			if (eof)
				nfs_force_reconnect(nmp);
			break;
		}
		// The finished record is detached and the state set for the next mark before the lock is
		// dropped, so whoever takes the lock meanwhile starts on a new record.
		struct nfsreply rec = nmp->nm_tcp_rec;
		nmp->nm_tcp_rec = {};
		nmp->nm_tcp_flags |= NFS_TCP_EXPECT_RPCMARKER;
		mtx_unlock(&nmp->nm_mtx);
		nfs_clnt_match_xid(rec);
		mtx_lock(&nmp->nm_mtx);
	}
	mtx_unlock(&nmp->nm_mtx);
}

// ---- Timer.

static void nfs_softterm(struct nfsreq *rep)
{
	// The queue lock is held by the caller. The request stays queued; its own thread sees
	// R_SOFTTERM, removes it and frees it.
	rep->r_flags |= R_SOFTTERM;
	if (rep->r_flags & R_SENT) {
		rep->r_nmp->nm_sent -= NFS_CWNDSCALE;
		rep->r_flags &= ~R_SENT;
	}
	wakeup_nfsreq(rep);
}

static void nfs_timer(void *)
{
	mtx_lock(&nfs_reqq_mtx);
	struct nfsreq *rep;
	time_t now = time_uptime;
	TAILQ_FOREACH(rep, &nfs_reqq, r_links) {
		struct nfsmount *nmp = rep->r_nmp;
		if (rep->r_rep.buf != nullptr || (rep->r_flags & R_SOFTTERM))
			continue;
		// Needs more than two retransmissions or a resend error, and repeats at most once per
		// nm_downdelay seconds for a request. An initial delay of 0 turns the message off.
		if (nmp->nm_downdelay_initial != 0 && (rep->r_rexmit > 2 || (rep->r_flags & R_RESENDERR)) &&
		    rep->r_lastmsg + nmp->nm_downdelay < now) {
			rep->r_lastmsg = now;
			nfs_down(rep, nmp, "not responding");
		}
		// A request held back at its start has r_rtt -1. It skips the timeout test and is marked
		// for sending on this tick.
		if (rep->r_rtt >= 0) {
			rep->r_rtt++;
			int t = proct[rep->r_procnum];
			int timeo;
			// With the average A and deviation D in ticks, classes 1 and 2 wait about A + 2D and
			// classes 3 and 4 about A + 4D. For nm_srtt 720 and nm_sdrtt 80 that is 130 and 171
			// ticks.
			if ((nmp->nm_flags & NFSMNT_DUMBTIMR) || t == 0)
				timeo = nmp->nm_timeo;
			else if (t <= 2)
				timeo = (((nmp->nm_srtt[t - 1] + 3) >> 2) + nmp->nm_sdrtt[t - 1] + 1) >> 1;
			else
				timeo = ((nmp->nm_srtt[t - 1] + 7) >> 3) + nmp->nm_sdrtt[t - 1] + 1;
			if (nmp->nm_timeouts > 0)
				timeo *= nfs_backoff[nmp->nm_timeouts - 1];
			if (rep->r_rtt <= timeo)
				continue;
			if (nmp->nm_timeouts < 8)
				nmp->nm_timeouts++;
		}
		// r_retry is 101 on a hard mount while r_rexmit stops at 100 below, so just soft mounts
		// run out of tries.
		if (rep->r_rexmit >= rep->r_retry) {
			NFSSTAT_INC(NFSSTATS_RPCTIMEOUTS);
			nfs_softterm(rep);
			continue;
		}
		if (rep->r_flags & R_SENT) {
			// A retransmission measures no round trip and halves the window.
			rep->r_flags &= ~R_TIMING;
			nmp->nm_cwnd >>= 1;
			// The floor leaves room for one request, so a run of losses cannot close the window.
			if (nmp->nm_cwnd < NFS_CWNDSCALE)
				nmp->nm_cwnd = NFS_CWNDSCALE;
		}
		if (++rep->r_rexmit > 100)
			rep->r_rexmit = 100;
		rep->r_flags |= R_MUSTRESEND;
		rep->r_rtt = 0;
		wakeup_nfsreq(rep);
	}
	// Runs again while requests are queued; the first request put on an empty queue starts it
	// anew.
	if (!TAILQ_EMPTY(&nfs_reqq))
		callout_reset(&nfs_callout, nfs_ticks, nfs_timer, nullptr);
	mtx_unlock(&nfs_reqq_mtx);
}

// ---- Requests.

// A server's status as the errno its callers see: the statuses RFC 1813
// defines keep their values, a bad cookie stays for the directory code,
// and anything else a server may send is an I/O error rather than a
// number no caller knows.
static uint32_t nfs_status_errno(uint32_t st, uint32_t procnum)
{
	static const uint32_t known[] = {EPERM, ENOENT, EIO, ENXIO, EACCES, EEXIST, EXDEV, ENODEV, ENOTDIR, EISDIR, EINVAL,
		EFBIG, ENOSPC, EROFS, EMLINK, ENAMETOOLONG, ENOTEMPTY, EDQUOT, ESTALE, EREMOTE};
	// The server's number is compared directly with the local errno, which works because the two
	// have the same values: a stale handle is 70 in both.
	for (uint32_t k : known)
		if (st == k)
			return st;
	switch (st) {
	// A bad cookie means something to the two directory reads alone; elsewhere it becomes EINVAL.
	case NFSERR_BAD_COOKIE: return procnum == NFSPROC_READDIR || procnum == NFSPROC_READDIRPLUS ? st : EINVAL;
	case 10001: return ESTALE;          // bad handle
	case NFSERR_NOTSUPP: return EOPNOTSUPP;
	default: return EIO;
	}
}

// Test kernels answer calls from here instead of a socket: the hook gets
// the call and returns a reply (taken over) or nothing (no answer).
int (*nfs_reply_hook)(uint32_t procnum, const uint8_t *call, uint32_t len, struct nfsreply *rep);

int nfs_request(struct vnode *vp, const uint8_t *body, uint32_t bodylen, uint32_t procnum, struct thread *td,
    struct ucred *cred, struct nfsreply *rep, uint32_t *pos)
{
	return nfs_request_mnt(VFSTONFS(vp->v_mount), vp, body, bodylen, procnum, td, cred, rep, pos);
}

int nfs_rpc_reply_check(const struct nfsreply *rep, uint32_t *pos)
{
	// Works on a copy of the position. The caller's pos moves to the start of the results on
	// success and is untouched on failure.
	struct nfsm_dcur c = {rep->buf, rep->len, *pos};
	uint32_t stat, w;
	if (nfsm_u32(&stat, c) != 0)
		return EBADRPC;
	if (stat == rpc_msgdenied) {
		if (nfsm_u32(&w, c) != 0)
			return EBADRPC;
		// A denial is either an RPC version mismatch or a refused credential.
		return w == rpc_mismatch ? EOPNOTSUPP : EACCES;
	}
	if (stat != rpc_msgaccepted)
		return EBADRPC;
	uint32_t vlen;
	// Skips the server's verifier. Its length is limited to 400 bytes, the bound RPC sets, and
	// rounded up to whole words, so 5 bytes take 8.
	if (nfsm_u32(&w, c) != 0 || nfsm_u32(&vlen, c) != 0 || vlen > 400 || nfsm_adv_xx(nfsm_rndup(vlen), c) != 0)
		return EBADRPC;
	if (nfsm_u32(&w, c) != 0)
		return EBADRPC;
	// The call was accepted but not carried out, for example because the program or procedure is
	// not offered.
	if (w != 0)
		return EPROTONOSUPPORT;
	*pos = c.pos;
	return 0;
}

// Unlinks a request from the queue (its lock held), stopping the timer
// with the last one and giving back its share of the window.
static void nfs_reqq_remove(struct nfsreq *rep)
{
	TAILQ_REMOVE(&nfs_reqq, rep, r_links);
	if (TAILQ_EMPTY(&nfs_reqq))
		callout_stop(&nfs_callout);
	if (rep->r_flags & R_SENT) {
		rep->r_flags &= ~R_SENT;
		rep->r_nmp->nm_sent -= NFS_CWNDSCALE;
	}
}

int nfs_request_mnt(struct nfsmount *nmp, struct vnode *vp, const uint8_t *body, uint32_t bodylen,
    uint32_t procnum, struct thread *td, struct ucred *cred, struct nfsreply *reply, uint32_t *pos)
{
	// On success the reply buffer passes to the caller, with pos just after the status word.
	// Version 3 status errors hand it over too, marked with NFSERR_RETERR; other errors leave
	// reply alone.
	if (nmp->nm_mountp->mnt_kern_flag & MKF_UNMOUNTF)
		return ESTALE;
	if (td == nullptr)
		td = curthread;
	bool stream = nmp->nm_sotype != SOCK_DGRAM;
	struct nfsreq *rep = (struct nfsreq *)malloc(sizeof(*rep), M_NFSREQ, M_WAITOK | M_ZERO);
	rep->r_nmp = nmp;
	rep->r_vp = vp;
	rep->r_td = td;
	rep->r_procnum = procnum;
	// Set back so that the first message comes after the initial delay. With delays of 30 and 12
	// seconds it starts 18 seconds in the past, and the timer's test succeeds once 12 have gone
	// by.
	rep->r_lastmsg = time_uptime - (nmp->nm_downdelay - nmp->nm_downdelay_initial);
	uint32_t hdrroom = 4 + 4 * (16 + NGROUPS);
	rep->r_call = (uint8_t *)malloc(hdrroom + bodylen, M_NFSREQ, M_WAITOK);
	uint32_t off = stream ? 4 : 0;
	mtx_lock(&nfs_reqq_mtx);
	// Seeded at random on first use, so numbers from before a restart are unlikely to be repeated.
	// 0 is skipped because it would cause a new seeding.
	if (nfs_xid == 0)
		nfs_xid = arc4random();
	if (++nfs_xid == 0)
		nfs_xid++;
	uint32_t xid = nfs_xid;
	mtx_unlock(&nfs_reqq_mtx);
	uint32_t hlen = nfsm_rpchead(cred, nmp->nm_flags, procnum, nmp->nm_maxgroups, xid, rep->r_call + off,
	    hdrroom - off);
	memcpy(rep->r_call + off + hlen, body, bodylen);
	rep->r_calllen = off + hlen + bodylen;
	// The record mark counts the bytes after itself: a buffer of 104 bytes gets 0x80000064.
	if (stream)
		nfsm_put32(rep->r_call, 0x80000000u | (rep->r_calllen - 4));
	int error = 0;
	NFSSTAT_INC(NFSSTATS_RPCCNT + (int)procnum);
tryagain:
	// Everything a former try left in the request is reset before it is queued again.
	rep->r_xid = xid;
	rep->r_retry = (nmp->nm_flags & NFSMNT_SOFT) ? nmp->nm_retry : 101;
	rep->r_rexmit = 0;
	rep->r_rtt = 0;
	rep->r_flags = proct[procnum] > 0 ? R_TIMING : 0;
	rep->r_rep = {};
	NFSSTAT_INC(NFSSTATS_RPCREQUESTS);
	mtx_lock(&nfs_reqq_mtx);
	if (TAILQ_EMPTY(&nfs_reqq))
		callout_reset(&nfs_callout, nfs_ticks, nfs_timer, nullptr);
	TAILQ_INSERT_TAIL(&nfs_reqq, rep, r_links);
	// The window limits datagrams alone, and not those of NFSMNT_DUMBTIMR mounts; a stream has its
	// own flow control.
	bool send_now = nmp->nm_so != nullptr &&
	    (stream || (nmp->nm_flags & NFSMNT_DUMBTIMR) || nmp->nm_sent < nmp->nm_cwnd);
	if (!send_now)
		rep->r_rtt = -1;
	mtx_unlock(&nfs_reqq_mtx);
	if (nfs_reply_hook != nullptr) {
		struct nfsreply r = {};
		if (nfs_reply_hook(procnum, rep->r_call + off, rep->r_calllen - off, &r) == 0 && r.buf != nullptr) {
			// The hook need not know the xid: the call's is copied in so that the matcher finds
			// this request.
			if (r.len >= 4)
				memcpy(r.buf, &rep->r_call[off], 4);
			nfs_clnt_match_xid(r);
		}
		mtx_lock(&nfs_reqq_mtx);
		// No answer ends the call at once through the wait loop, as a timeout.
		if (rep->r_rep.buf == nullptr)
			nfs_softterm(rep);
		mtx_unlock(&nfs_reqq_mtx);
	} else if (send_now || stream) {
		if ((error = nfs_sndlock(rep)) != 0)
			goto out_dequeue;
		// Looked at again under the send lock, since another thread may have reconnected while
		// this one waited.
		if (nmp->nm_so == nullptr && stream) {
			if ((error = nfs_reconnect(rep)) != 0) {
				nfs_sndunlock(rep);
				goto out_dequeue;
			}
		}
		error = nfs_send(rep);
		nfs_sndunlock(rep);
		mtx_lock(&nfs_reqq_mtx);
		// The share of the window is counted once per request. If the reply came before this
		// point, nfs_reqq_remove gives the share back.
		if (error == 0 && !(rep->r_flags & R_MUSTRESEND) && !(rep->r_flags & R_SENT)) {
			nmp->nm_sent += NFS_CWNDSCALE;
			rep->r_flags |= R_SENT;
		}
		mtx_unlock(&nfs_reqq_mtx);
		if (error != 0 && error != EPIPE)
			goto out_dequeue;
		error = 0;
	}
	// Wait for the reply; a mark for resending sends again from here.
	mtx_lock(&nfs_reqq_mtx);
	for (;;) {
		// Looked at first, so a reply that has come wins over a cancellation or a signal.
		if (rep->r_rep.buf != nullptr)
			break;
		if (rep->r_flags & R_SOFTTERM) {
			error = (nmp->nm_mountp->mnt_kern_flag & MKF_UNMOUNTF) ? EIO : ETIMEDOUT;
			break;
		}
		if ((error = nfs_sigintr(nmp, rep, td)) != 0)
			break;
		if (rep->r_flags & R_MUSTRESEND) {
			bool reconnect = nmp->nm_so == nullptr;
			// The queue lock is dropped before nm_mtx is taken, because the stream upcall takes
			// them in the opposite order.
			mtx_unlock(&nfs_reqq_mtx);
			if (stream && !reconnect && nmp->nm_mtx_inited) {
				mtx_lock(&nmp->nm_mtx);
				reconnect = (nmp->nm_tcp_flags & NFS_TCP_FORCE_RECONNECT) != 0;
				mtx_unlock(&nmp->nm_mtx);
			}
			if ((error = nfs_sndlock(rep)) != 0) {
				// Each way out of the loop holds the queue lock, which nfs_reqq_remove below
				// needs.
				mtx_lock(&nfs_reqq_mtx);
				break;
			}
			if (reconnect && stream && (error = nfs_reconnect(rep)) != 0) {
				nfs_sndunlock(rep);
				mtx_lock(&nfs_reqq_mtx);
				break;
			}
			if (rep->r_rexmit > 0)
				NFSSTAT_INC(NFSSTATS_RPCRETRIES);
			error = nfs_send(rep);
			nfs_sndunlock(rep);
			mtx_lock(&nfs_reqq_mtx);
			if (error == 0 && !(rep->r_flags & R_MUSTRESEND) && !(rep->r_flags & R_SENT)) {
				nmp->nm_sent += NFS_CWNDSCALE;
				rep->r_flags |= R_SENT;
			}
			if (error == EINTR || error == ERESTART || error == EIO || error == EWOULDBLOCK)
				break;
			error = 0;
			// The queue lock was dropped for the send, so the reply is looked for again before any
			// sleep.
			continue;
		}
		// Sleeps are bounded so signals and unmounts are seen promptly.
		int slp = nfs_msleep(td, rep, &nfs_reqq_mtx, (PZERO - 1) | ((nmp->nm_flags & NFSMNT_INT) ? PCATCH : 0),
		    "nfsreq", hz / 2);
		if (slp == EINTR || slp == ERESTART) {
			error = EINTR;
			break;
		}
	}
	// From here neither the timer nor the matcher can reach the request, so its reply is read
	// without the lock.
	nfs_reqq_remove(rep);
	mtx_unlock(&nfs_reqq_mtx);
	if (error != 0)
		goto out;
	if (rep->r_flags & R_TPRINTFMSG || (nmp->nm_state & NFSSTA_TIMEO))
		nfs_up(rep, nmp, "is alive again");
	{
		uint32_t p = rep->r_pos;
		if ((error = nfs_rpc_reply_check(&rep->r_rep, &p)) != 0)
			goto out;
		struct nfsm_dcur c = {rep->r_rep.buf, rep->r_rep.len, p};
		uint32_t nfsstat;
		if (nfsm_u32(&nfsstat, c) != 0) {
			error = EBADRPC;
			goto out;
		}
		if (nfsstat != 0) {
			// The server asks to be tried later. After the delay the call goes out under a new
			// xid, so that it is not taken for a repeat of the one already answered.
			if ((nmp->nm_flags & NFSMNT_NFSV3) && nfsstat == NFSERR_TRYLATER) {
				nfs_reply_free(&rep->r_rep);
				time_t until = time_second + nfs3_jukebox_delay;
				while (time_second < until)
					tsleep(&lbolt, PSOCK, "nqnfstry", hz);
				mtx_lock(&nfs_reqq_mtx);
				if (++nfs_xid == 0)
					nfs_xid++;
				xid = nfs_xid;
				mtx_unlock(&nfs_reqq_mtx);
				nfsm_put32(rep->r_call + off, xid);
				goto tryagain;
			}
			// Names cached for a vnode the server no longer knows would keep leading to it.
			if (nfsstat == ESTALE && vp != nullptr)
				cache_purge(vp);
			nfsstat = nfs_status_errno(nfsstat, procnum);
			if (nmp->nm_flags & NFSMNT_NFSV3) {
				*reply = rep->r_rep;
				*pos = c.pos;
				// Emptied because the buffer now belongs to the caller; the release at the end
				// would free it otherwise.
				rep->r_rep = {};
				error = (int)(nfsstat | NFSERR_RETERR);
			} else
				error = (int)nfsstat;
			goto out;
		}
		*reply = rep->r_rep;
		*pos = c.pos;
		rep->r_rep = {};
	}
	goto out;
out_dequeue:
	// Failed before the wait: the request leaves the queue the timer and
	// the reply matcher walk before it is freed.
	mtx_lock(&nfs_reqq_mtx);
	nfs_reqq_remove(rep);
	mtx_unlock(&nfs_reqq_mtx);
out:
	nfs_reply_free(&rep->r_rep);
	free(rep->r_call, M_NFSREQ);
	free(rep, M_NFSREQ);
	return error;
}

int nfs_nmcancelreqs(struct nfsmount *nmp)
{
	mtx_lock(&nfs_reqq_mtx);
	struct nfsreq *r;
	// Requests that have their reply are left to finish normally; the others are ended as if timed
	// out.
	TAILQ_FOREACH(r, &nfs_reqq, r_links) {
		if (r->r_nmp == nmp && r->r_rep.buf == nullptr && !(r->r_flags & R_SOFTTERM))
			nfs_softterm(r);
	}
	mtx_unlock(&nfs_reqq_mtx);
	// Each thread removes its own request, so this waits up to 30 rounds of about a second for the
	// mount's last one to go. EBUSY means some are still queued and the mount is still in use.
	for (int i = 0; i < 30; i++) {
		mtx_lock(&nfs_reqq_mtx);
		bool busy = false;
		TAILQ_FOREACH(r, &nfs_reqq, r_links) {
			if (r->r_nmp == nmp)
				busy = true;
		}
		mtx_unlock(&nfs_reqq_mtx);
		if (!busy)
			return 0;
		tsleep(&lbolt, PSOCK, "nfscancel", hz);
	}
	return EBUSY;
}
