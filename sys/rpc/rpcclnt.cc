// The RPC client: calls with an AUTH_UNIX or empty credential, replies
// received by the requesting threads (one at a time per client, under its
// receive lock) and handed to whichever request they answer, the
// retransmission timer, round-trip estimators and congestion window.
//
// One mutex guards the queue, the tasks, the window counters and the lock
// bits; it is dropped around every send, receive and sleep. The timer only
// marks datagram requests for resending: each requesting thread sends its
// own copy, and every wait is bounded so that it sees the mark.
#include "rpc/rpcclnt.h"

#include "netinet/in.h"
#include "netinet/ip_var.h"
#include "netinet/tcp/tcp_var.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/priority.h"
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

// All memory this client allocates is charged to this type: client structures, tasks, call buffers
// and flat reply copies. The one exception it frees is a sender address from soreceive, which
// belongs to M_SONAME.
MALLOC_DEFINE(M_RPC, "rpcclnt", "rpc state");

// One queue holds the outstanding requests of every client, so one timer can serve them all, and
// any walk meant for a single client has to compare r_rpcclnt.
struct rpctask_head rpctask_q = TAILQ_HEAD_INITIALIZER(rpctask_q);
struct rpcstats rpcstats;
int rpcclnt_ticks;
static struct callout rpcclnt_callout;
static struct mtx rpcclnt_mtx;
static bool rpcclnt_ready;
static uint32_t rpcclnt_xid;
static bool rpcclnt_xid_touched;
// Multipliers for the timeout, indexed by rc_timeouts - 1. The first timeout doubles the wait and
// the eighth multiplies it by 256. The timer stops counting at 8, which keeps the index inside the
// table.
static const int rpcclnt_backoff[8] = {2, 4, 8, 16, 32, 64, 128, 256};
static const int rpcclnt_sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL, SIGQUIT};

// A wait on a lock or a reply comes back this often to see resend marks.
static int rpcclnt_poll_ticks() { return hz / 5 > 0 ? hz / 5 : 1; }

// The leaves are read-only views of rpcstats. The counters are raised with relaxed atomic adds
// because several of those updates happen without rpcclnt_mtx.
SYSCTL_DECL(_kern);
SYSCTL_NODE(_kern, OID_AUTO, rpc, CTLFLAG_RW, 0, "RPC Subsystem");
SYSCTL_UINT(_kern_rpc, OID_AUTO, retries, CTLFLAG_RD, &rpcstats.rpcretries, 0, "retries");
SYSCTL_UINT(_kern_rpc, OID_AUTO, request, CTLFLAG_RD, &rpcstats.rpcrequests, 0, "request");
SYSCTL_UINT(_kern_rpc, OID_AUTO, timeouts, CTLFLAG_RD, &rpcstats.rpctimeouts, 0, "timeouts");
SYSCTL_UINT(_kern_rpc, OID_AUTO, unexpected, CTLFLAG_RD, &rpcstats.rpcunexpected, 0, "unexpected");
SYSCTL_UINT(_kern_rpc, OID_AUTO, invalid, CTLFLAG_RD, &rpcstats.rpcinvalid, 0, "invalid");

// Reads a big-endian word byte by byte, so the pointer needs no alignment: 00 00 01 02 gives 258.
// The caller must already know that four bytes are there.
static inline uint32_t rpc_be32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline void rpc_put32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

static void rpcclnt_timer(void *);

// Runs from each rpcclnt_setup, but the ready flag lets only the first call set up the mutex and
// callout and clear the statistics.
void rpcclnt_init(void)
{
	if (rpcclnt_ready)
		return;
	mtx_init(&rpcclnt_mtx, "rpcclnt", nullptr, MTX_DEF);
	callout_init(&rpcclnt_callout, CALLOUT_MPSAFE);
	// The timer period is 10 ms in clock ticks, rounded to nearest and at least 1. With hz = 1000
	// this is 10500 / 1000 = 10; with hz = 100 it is 1500 / 1000 = 1. r_rtt and the estimators
	// count these periods, not clock ticks.
	rpcclnt_ticks = (hz * 10 + 500) / 1000;
	if (rpcclnt_ticks < 1)
		rpcclnt_ticks = 1;
	rpcstats = {};
	rpcclnt_ready = true;
}

// Only stops the timer. The mutex and the ready flag stay as they are, so a later rpcclnt_init
// returns at once, and the next request put on an empty queue starts the timer again.
void rpcclnt_uninit(void)
{
	if (rpcclnt_ready)
		callout_stop(&rpcclnt_callout);
}

// The zeroed allocation matters: a null rc_so means "not connected" and a zero rc_flag means
// neither lock is held. M_WAITOK sleeps until memory is there, so the result is always 0.
int rpcclnt_create(struct rpcclnt **rpc)
{
	*rpc = (struct rpcclnt *)malloc(sizeof(**rpc), M_RPC, M_WAITOK | M_ZERO);
	return 0;
}

void rpcclnt_destroy(struct rpcclnt *rpc)
{
	if (rpc != nullptr)
		free(rpc, M_RPC);
}

// Keeps the program, address and auth pointers rather than copies, so they must outlive the
// client. Assigning rc_flag also overwrites the lock bits kept there, so this has to run before
// any request. rc_timeo, rc_retry and rc_deadthresh are not touched here, yet the timer and
// rpcclnt_request read them.
int rpcclnt_setup(struct rpcclnt *rpc, struct rpc_program *program, struct sockaddr *addr, int sotype, int soproto,
    struct rpc_auth *auth, int max_read_size, int max_write_size, int flags)
{
	if (rpc == nullptr || program == nullptr || addr == nullptr || auth == nullptr || program->prog_name == nullptr)
		return EFAULT;
	rpcclnt_init();
	rpc->rc_prog = program;
	rpc->rc_name = addr;
	rpc->rc_sotype = sotype;
	rpc->rc_soproto = soproto;
	rpc->rc_auth = auth;
	rpc->rc_rsize = max_read_size;
	rpc->rc_wsize = max_write_size;
	rpc->rc_flag = flags;
	// Without a procedure table every procedure is class 0: it is not timed and uses the fixed
	// rc_timeo. A table has to be installed after this call, since the call clears it.
	rpc->rc_proctlen = 0;
	rpc->rc_proct = nullptr;
	return 0;
}

// Maps a procedure to its timer class. Classes 1 to 4 use estimator slot class - 1; 0 means
// untimed, and is also the answer for a missing table, a procedure beyond its end or an entry out
// of range. Callers must test for 0 before indexing rc_srtt.
int rpcclnt_proct(struct rpcclnt *rpc, uint32_t procid)
{
	if (rpc->rc_proct == nullptr || rpc->rc_proctlen <= 0 || procid >= (uint32_t)rpc->rc_proctlen)
		return 0;
	int t = rpc->rc_proct[procid];
	return t >= 0 && t <= 4 ? t : 0;
}

void rpcclnt_msg(struct thread *td, const char *server, const char *msg)
{
	tprintf(td != nullptr ? td->td_proc : nullptr, LOG_INFO, "nfs server %s: %s\n", server, msg);
}

// ---- Signals.

int rpcclnt_sigintr(struct rpcclnt *rpc, struct rpctask *task, struct thread *td)
{
	if (rpc == nullptr)
		return EFAULT;
	// Soft termination is tested before the RPCCLNT_INT flag, so a cancelled or timed out task
	// stops even on a client that ignores signals.
	if (task != nullptr && (task->r_flags & TASK_SOFTTERM))
		return EINTR;
	if (!(rpc->rc_flag & RPCCLNT_INT) || td == nullptr || td->td_proc == nullptr)
		return 0;
	struct proc *p = td->td_proc;
	// The timer and the lock wait get here with rpcclnt_mtx held, so the order is rpcclnt_mtx
	// first, then the process lock. Taking them the other way round elsewhere could deadlock.
	PROC_LOCK(p);
	int error = 0;
	for (int sig : rpcclnt_sigs) {
		if (SIGISMEMBER(td->td_siglist, sig) || SIGISMEMBER(p->p_siglist, sig)) {
			// A pending signal interrupts the call only if the thread does not block it and the
			// process does not ignore it. A pending but masked SIGINT, for example, leaves the
			// request running.
			if (!SIGISMEMBER(td->td_sigmask, sig) && !SIGISMEMBER(p->p_sigacts->ps_sigignore, sig)) {
				error = EINTR;
				break;
			}
		}
	}
	PROC_UNLOCK(p);
	return error;
}

// ---- The send and receive locks: bits of rc_flag, under rpcclnt_mtx.

static int rpcclnt_lock(struct rpcclnt *rpc, struct rpctask *task, int lockbit, int wantbit, const char *wmesg)
{
	struct thread *td = task != nullptr ? task->r_td : curthread;
	bool first = true;
	// The caller holds rpcclnt_mtx, and msleep drops it while asleep, so the bit is tested again
	// after each wakeup. Returns 0 with the lock taken, or EINTR, EALREADY (the reply is here) or
	// EAGAIN (resend the datagram), in each case without it.
	while (rpc->rc_flag & lockbit) {
		if (rpcclnt_sigintr(rpc, task, td) != 0)
			return EINTR;
		rpc->rc_flag |= wantbit;
		int pri = PZERO - 1;
		int timo = rpcclnt_poll_ticks();
		// Only the first sleep can be broken by a signal. Later rounds rely on the rpcclnt_sigintr
		// call at the top of the loop, which the bounded sleep reaches about five times a second;
		// catching again with the same signal pending would end the sleep at once.
		if ((rpc->rc_flag & RPCCLNT_INT) && first)
			pri |= PCATCH;
		first = false;
		int e = msleep(rpc, &rpcclnt_mtx, pri, wmesg, timo);
		if (e == EINTR || e == ERESTART)
			return EINTR;
		// A receiver's wait ends when its reply came or its datagram is to
		// be sent again (by itself).
		if (lockbit == RPCCLNT_RCVLOCK && task != nullptr) {
			if (task->r_mrep.buf != nullptr)
				return EALREADY;
			if ((task->r_flags & TASK_MUSTRESEND) && rpc->rc_sotype == SOCK_DGRAM)
				return EAGAIN;
		}
	}
	rpc->rc_flag |= lockbit;
	return 0;
}

static void rpcclnt_unlock(struct rpcclnt *rpc, int lockbit, int wantbit, const char *what)
{
	// Releasing a lock that is not held is a panic, so each caller has to know that its own
	// attempt to lock succeeded.
	if (!(rpc->rc_flag & lockbit))
		panic("%s", what);
	rpc->rc_flag &= ~lockbit;
	// Both locks and the reply waits sleep on the same channel, the client itself. The wakeup
	// rouses them all; each tests its own condition again and, if it must go on waiting, sets its
	// want bit anew.
	if (rpc->rc_flag & wantbit) {
		rpc->rc_flag &= ~wantbit;
		wakeup(rpc);
	}
}

static int rpcclnt_sndlock(struct rpcclnt *rpc, struct rpctask *task)
{
	mtx_lock(&rpcclnt_mtx);
	int error = rpcclnt_lock(rpc, task, RPCCLNT_SNDLOCK, RPCCLNT_WANTSND, "rpcsndlck");
	mtx_unlock(&rpcclnt_mtx);
	return error;
}

static void rpcclnt_sndunlock(struct rpcclnt *rpc)
{
	mtx_lock(&rpcclnt_mtx);
	rpcclnt_unlock(rpc, RPCCLNT_SNDLOCK, RPCCLNT_WANTSND, "rpc sndunlock");
	mtx_unlock(&rpcclnt_mtx);
}

// The receive lock: one task at a time reads the socket for every task
// waiting on it. Both taken and released with rpcclnt_mtx held.
static int rpcclnt_rcvlock(struct rpcclnt *rpc, struct rpctask *task)
{
	return rpcclnt_lock(rpc, task, RPCCLNT_RCVLOCK, RPCCLNT_WANTRCV, "rpcrcvlk");
}

static void rpcclnt_rcvunlock(struct rpcclnt *rpc)
{
	rpcclnt_unlock(rpc, RPCCLNT_RCVLOCK, RPCCLNT_WANTRCV, "nfs rcvunlock");
}

// ---- Connecting.

static constexpr int RPC_PORTRANGE_DEFAULT = 0;
static constexpr int RPC_PORTRANGE_LOW = 2;

int rpcclnt_connect(struct rpcclnt *rpc, struct thread *td)
{
	if (rpc == nullptr)
		return EFAULT;
	if (td == nullptr)
		td = curthread;
	// Any other socket type is a programming error, not a runtime failure, since the send and
	// receive paths know only these three.
	if (rpc->rc_sotype != SOCK_DGRAM && rpc->rc_sotype != SOCK_STREAM && rpc->rc_sotype != SOCK_SEQPACKET)
		panic("rpcclnt_connect() bad sotype");
	struct socket *so;
	int error = socreate(rpc->rc_name->sa_family, &so, rpc->rc_sotype, rpc->rc_soproto, td->td_ucred, td);
	if (error != 0)
		return error;
	rpc->rc_soflags = so->so_proto->pr_flags;
	if (rpc->rc_name->sa_family == AF_INET) {
		// The low port range makes the bind pick a reserved local port, as the port in sin is left
		// 0. The default range is restored whether or not the bind worked, so the error is tested
		// only after that.
		int v = RPC_PORTRANGE_LOW;
		so_setsockopt(so, IPPROTO_IP, IP_PORTRANGE, &v, sizeof(v));
		struct sockaddr_in sin = {};
		sin.sin_len = sizeof(sin);
		sin.sin_family = AF_INET;
		error = sobind(so, (struct sockaddr *)&sin, td);
		v = RPC_PORTRANGE_DEFAULT;
		so_setsockopt(so, IPPROTO_IP, IP_PORTRANGE, &v, sizeof(v));
		if (error != 0)
			goto bad;
	}
	if (rpc->rc_flag & RPCCLNT_NOCONN) {
		// An unconnected client names the destination on each send, which a protocol that requires
		// a connection cannot do.
		if (rpc->rc_soflags & PR_CONNREQUIRED) {
			error = ENOTCONN;
			goto bad;
		}
	} else {
		if ((error = soconnect(so, rpc->rc_name, td)) != 0)
			goto bad;
		SOCK_LOCK(so);
		// soconnect only starts the connection. The loop ends when the socket leaves the
		// connecting state or records an error; the two second limit just forces another look.
		// so_error is cleared once it has been copied out.
		while ((so->so_state & SS_ISCONNECTING) && so->so_error == 0)
			msleep(&so->so_timeo, SOCK_MTX(so), PSOCK, "rpc", 2 * hz);
		if (so->so_error != 0) {
			error = so->so_error;
			so->so_error = 0;
			SOCK_UNLOCK(so);
			goto bad;
		}
		SOCK_UNLOCK(so);
	}
	{
		// Receives come back often enough for resend marks and soft
		// termination to be seen; sends wait as the clients say.
		SOCKBUF_LOCK(&so->so_rcv);
		so->so_rcv.sb_timeo = rpcclnt_poll_ticks();
		SOCKBUF_UNLOCK(&so->so_rcv);
		SOCKBUF_LOCK(&so->so_snd);
		// Soft or interruptible clients give up a blocked send after five seconds; 0 lets the
		// others wait without limit.
		so->so_snd.sb_timeo = (rpc->rc_flag & (RPCCLNT_SOFT | RPCCLNT_INT)) ? 5 * hz : 0;
		SOCKBUF_UNLOCK(&so->so_snd);
		int sndsz, rcvsz;
		// Buffers are sized for the largest transfer plus header room, doubled except for
		// datagrams. With rc_rsize 8192 a datagram socket asks for 8596 bytes and a stream for
		// (8192 + 408) * 2 = 17200.
		if (rpc->rc_sotype == SOCK_DGRAM) {
			sndsz = rpc->rc_wsize + 404;
			rcvsz = rpc->rc_rsize + 404;
		} else if (rpc->rc_sotype == SOCK_SEQPACKET) {
			sndsz = (rpc->rc_wsize + 404) * 2;
			rcvsz = (rpc->rc_rsize + 404) * 2;
		} else {
			int one = 1;
			if (rpc->rc_soflags & PR_CONNREQUIRED)
				so_setsockopt(so, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
			if (rpc->rc_soproto == IPPROTO_TCP)
				so_setsockopt(so, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
			sndsz = (rpc->rc_wsize + 408) * 2;
			rcvsz = (rpc->rc_rsize + 408) * 2;
		}
		so_setsockopt(so, SOL_SOCKET, SO_SNDBUF, &sndsz, sizeof(sndsz));
		so_setsockopt(so, SOL_SOCKET, SO_RCVBUF, &rcvsz, sizeof(rcvsz));
	}
	SOCKBUF_LOCK(&so->so_rcv);
	// Sleeps inside the socket buffers now ignore signals. Signals are noticed by rpcclnt_sigintr
	// between the bounded waits instead, so that one does not cut a record in the middle.
	so->so_rcv.sb_flags |= SB_NOINTR;
	SOCKBUF_UNLOCK(&so->so_rcv);
	SOCKBUF_LOCK(&so->so_snd);
	so->so_snd.sb_flags |= SB_NOINTR;
	SOCKBUF_UNLOCK(&so->so_snd);
	mtx_lock(&rpcclnt_mtx);
	// The socket is published only when fully set up; until then the bad path can close it without
	// any other thread having seen it. The estimators and window start afresh, as the old figures
	// belong to the previous connection.
	rpc->rc_so = so;
	for (int i = 0; i < 4; i++) {
		// rc_srtt holds eight times the mean in timer periods. With hz = 1000 and a period of 10
		// this is 100 * 8 = 800, a first guess of one second.
		rpc->rc_srtt[i] = (hz / rpcclnt_ticks) * 8;
		rpc->rc_sdrtt[i] = 0;
	}
	rpc->rc_cwnd = 4096;
	rpc->rc_sent = 0;
	rpc->rc_timeouts = 0;
	mtx_unlock(&rpcclnt_mtx);
	return 0;
bad:
	soclose(so);
	return error;
}

void rpcclnt_disconnect(struct rpcclnt *rpc)
{
	mtx_lock(&rpcclnt_mtx);
	// Taking the pointer and clearing it under the mutex means that only one of several callers
	// gets to close the socket. The shutdown and close run after the mutex is dropped because they
	// may sleep.
	struct socket *so = rpc->rc_so;
	rpc->rc_so = nullptr;
	mtx_unlock(&rpcclnt_mtx);
	if (so != nullptr) {
		soshutdown(so, SHUT_RDWR);
		soclose(so);
	}
}

void rpcclnt_safedisconnect(struct rpcclnt *rpc)
{
	// The receive lock wants a task, so one on the stack stands in. It is never queued, so no
	// reply or resend mark can reach it. Holding the lock keeps receivers out of the socket while
	// it is closed.
	struct rpctask dummy = {};
	dummy.r_rpcclnt = rpc;
	dummy.r_td = curthread;
	mtx_lock(&rpcclnt_mtx);
	int error;
	while ((error = rpcclnt_rcvlock(rpc, &dummy)) == EAGAIN ||
	    error == EALREADY)
		;
	mtx_unlock(&rpcclnt_mtx);
	rpcclnt_disconnect(rpc);
	// rcvunlock is for the case where the lock was obtained; after an interrupted wait it would
	// panic or release another thread's lock.
	if (error == 0) {
		mtx_lock(&rpcclnt_mtx);
		rpcclnt_rcvunlock(rpc);
		mtx_unlock(&rpcclnt_mtx);
	}
}

// Replaces the connection, trying about once a second until it succeeds or the task is
// interrupted. rpcclnt_receive calls it with both the receive and the send lock held, so two
// threads do not reconnect the same client at once.
static int rpcclnt_reconnect(struct rpctask *task, struct thread *td)
{
	struct rpcclnt *rpc = task->r_rpcclnt;
	rpcclnt_disconnect(rpc);
	int error;
	while ((error = rpcclnt_connect(rpc, td)) != 0) {
		if (error == ERESTART || error == EINTR)
			return EINTR;
		if ((error = rpcclnt_sigintr(rpc, task, td)) != 0)
			return error;
		tsleep(&lbolt, PSOCK, "rpccon", hz);
	}
	mtx_lock(&rpcclnt_mtx);
	struct rpctask *t;
	// Calls sent on the old connection may never be answered, so every queued task of this client
	// is marked. Each thread then sends its own call again over the new socket.
	TAILQ_FOREACH(t, &rpctask_q, r_chain) {
		if (t->r_rpcclnt == rpc)
			t->r_flags |= TASK_MUSTRESEND;
	}
	mtx_unlock(&rpcclnt_mtx);
	return 0;
}

// ---- Sending: one copy of the task's call.

static int rpcclnt_send(struct rpctask *task)
{
	struct rpcclnt *rpc = task->r_rpcclnt;
	mtx_lock(&rpcclnt_mtx);
	if (task->r_flags & TASK_SOFTTERM) {
		mtx_unlock(&rpcclnt_mtx);
		return EINTR;
	}
	struct socket *so = rpc->rc_so;
	// With no socket, or no mbufs further down, the result is 0 but the mark stays set. A caller
	// must therefore look at TASK_MUSTRESEND as well as the return value before it counts the call
	// as sent.
	if (so == nullptr) {
		task->r_flags |= TASK_MUSTRESEND;
		mtx_unlock(&rpcclnt_mtx);
		return 0;
	}
	// The mark is cleared before the send, so one set by the timer or a reconnect while the send
	// is under way survives and causes another copy.
	task->r_flags &= ~TASK_MUSTRESEND;
	mtx_unlock(&rpcclnt_mtx);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	// r_mreq is copied into fresh mbufs each time because sosend consumes the chain, while the
	// task needs its bytes for later copies.
	if (m == nullptr || !m_append(m, (int)task->r_mreqlen, task->r_mreq)) {
		m_freem(m);
		mtx_lock(&rpcclnt_mtx);
		task->r_flags |= TASK_MUSTRESEND;
		mtx_unlock(&rpcclnt_mtx);
		return 0;
	}
	// A destination is passed only for an unconnected socket.
	struct sockaddr *to =
	    (rpc->rc_soflags & PR_CONNREQUIRED) || (so->so_state & SS_ISCONNECTED) ? nullptr : rpc->rc_name;
	int flags = rpc->rc_sotype == SOCK_SEQPACKET ? MSG_EOR : 0;
	int error = sosend(so, to, nullptr, m, nullptr, flags, task->r_td);
	if (error == 0)
		return 0;
	log(LOG_INFO, "rpc send error %d for service %s\n", error, rpc->rc_prog->prog_name);
	mtx_lock(&rpcclnt_mtx);
	if (task->r_flags & TASK_SOFTTERM)
		error = EINTR;
	else
		task->r_flags |= TASK_MUSTRESEND;
	mtx_unlock(&rpcclnt_mtx);
	// Only these errors reach the caller. Others, such as a full interface queue, return 0 with
	// the resend mark set and are handled as a lost packet.
	if (error == EINTR || error == ERESTART || error == EWOULDBLOCK || error == EPIPE)
		return error;
	return 0;
}

// ---- Receiving one reply (the receive lock held).

// Reads exactly len bytes of a stream; a timeout before the first byte is
// EWOULDBLOCK (the caller looks at its task and comes back), one inside
// the bytes waits on: a record is not left half read.
static int rpcclnt_stream_read(struct rpctask *task, struct socket *so, uint8_t *to, uint32_t len, uint32_t *got)
{
	*got = 0;
	while (*got < len) {
		struct iovec iov = {to + *got, len - *got};
		struct uio uio = {&iov, 1, 0, (int32_t)(len - *got), UIO_SYSSPACE, UIO_READ, task->r_td};
		int flags = MSG_WAITALL;
		int error = soreceive(so, nullptr, &uio, nullptr, nullptr, &flags);
		// The count comes from what the uio has left, as soreceive can move some bytes and still
		// return an error. With 100 wanted and 40 left over, 60 arrived.
		uint32_t n = (len - *got) - (uint32_t)uio.uio_resid;
		*got += n;
		if (error == EWOULDBLOCK || error == EINTR || error == ERESTART) {
			if (task->r_flags & TASK_SOFTTERM)
				return EINTR;
			if (*got == 0 && error == EWOULDBLOCK)
				return EWOULDBLOCK;
			continue;
		}
		if (error != 0)
			return error;
		if (n == 0)
			return 0;   // the peer closed: the caller sees the short count
	}
	return 0;
}

static int rpcclnt_receive(struct rpctask *task, struct rpcreply *rep, struct sockaddr **from)
{
	struct rpcclnt *rpc = task->r_rpcclnt;
	*rep = {};
	*from = nullptr;
	int error;
	if (rpc->rc_sotype == SOCK_DGRAM) {
		struct socket *so = rpc->rc_so;
		if (so == nullptr)
			return EACCES;
		// The datagram path takes no send lock and never reconnects. It copies the mbuf chain into
		// one flat buffer, which the caller then owns.
		struct mbuf *m = nullptr;
		struct uio uio = {};
		uio.uio_resid = (int32_t)RPC_MAXDGRAM;
		uio.uio_td = task->r_td;
		int flags = 0;
		// Only an unconnected socket is asked for the sender's address; rpcclnt_request frees it.
		bool want_from = !(so->so_state & SS_ISCONNECTED);
		error = soreceive(so, want_from ? from : nullptr, &uio, &m, nullptr, &flags);
		if (error == EWOULDBLOCK && (task->r_flags & TASK_SOFTTERM))
			error = EINTR;
		if (error != 0) {
			m_freem(m);
			return error;
		}
		uint32_t len = m != nullptr ? (uint32_t)m_length(m, nullptr) : 0;
		if (len == 0 || len > RPC_MAXDGRAM) {
			m_freem(m);
			// An empty or oversized datagram is reported as a timeout, so the caller drops it and
			// looks at its task again.
			return EWOULDBLOCK;
		}
		rep->buf = (uint8_t *)malloc(len, M_RPC, M_WAITOK);
		rep->len = len;
		m_copydata(m, 0, (int)len, rep->buf);
		m_freem(m);
		return 0;
	}
	// From here on the socket is connection based. The send lock is held while resending or
	// reconnecting and dropped before the read, so other threads can send while this one waits for
	// data.
	if ((error = rpcclnt_sndlock(rpc, task)) != 0)
		return error;
	for (;;) {
		// Try again: resend what must be, reconnecting as needed.
		if (task->r_mrep.buf != nullptr || (task->r_flags & TASK_SOFTTERM)) {
			rpcclnt_sndunlock(rpc);
			return EINTR;
		}
		if (rpc->rc_so == nullptr) {
			if ((error = rpcclnt_reconnect(task, task->r_td)) != 0) {
				rpcclnt_sndunlock(rpc);
				return error;
			}
			continue;
		}
		bool resent = false;
		// rpcclnt_send may return 0 with the mark still set, hence a loop. After a hard error the
		// connection is replaced, which marks this task again, and the outer loop sends on the new
		// socket.
		while (task->r_flags & TASK_MUSTRESEND) {
			__atomic_fetch_add(&rpcstats.rpcretries, 1, __ATOMIC_RELAXED);
			error = rpcclnt_send(task);
			if (error == EINTR || error == ERESTART) {
				rpcclnt_sndunlock(rpc);
				return error;
			}
			if (error != 0) {
				if ((error = rpcclnt_reconnect(task, task->r_td)) != 0) {
					rpcclnt_sndunlock(rpc);
					return error;
				}
				resent = true;
				break;
			}
		}
		if (resent)
			continue;
		rpcclnt_sndunlock(rpc);
		struct socket *so = rpc->rc_so;
		if (so == nullptr) {
			error = EPIPE;
		} else if (rpc->rc_sotype == SOCK_STREAM) {
			uint8_t mark[4];
			uint32_t got;
			error = rpcclnt_stream_read(task, so, mark, 4, &got);
			// Nothing of a record has been read at this point, so it is fine to go back to the
			// caller, which checks for signals and termination and returns later.
			if (error == EWOULDBLOCK)
				return error;
			if (error == 0 && got != 4) {
				if (got != 0)
					log(LOG_INFO, "short receive (%zu/%zu) from rpc server %s\n", (size_t)got, (size_t)4,
					    rpc->rc_prog->prog_name);
				error = EPIPE;
			}
			uint32_t len = 0;
			if (error == 0) {
				// The top bit of the record mark is the last-fragment flag and the other 31 are
				// the length: 80 00 00 64 gives 100. The limit is applied before the length is
				// used to allocate.
				len = rpc_be32(mark) & 0x7fffffffu;
				if (len > RPC_MAXPACKET) {
					log(LOG_ERR, "%s (%d) from rpc server %s\n", "impossible packet length", (int)len,
					    rpc->rc_prog->prog_name);
					error = EFBIG;
				}
			}
			if (error == 0) {
				// At least one byte is allocated, so a zero length record still gets a buffer;
				// rpcclnt_request then drops it as shorter than 8 bytes.
				rep->buf = (uint8_t *)malloc(len > 0 ? len : 1, M_RPC, M_WAITOK);
				rep->len = len;
				error = rpcclnt_stream_read(task, so, rep->buf, len, &got);
				// The mark has already been consumed, so returning a timeout would make the next
				// read take body bytes for a mark. EPIPE replaces the connection instead and
				// brings the stream back into step.
				if (error == EWOULDBLOCK)
					error = EPIPE;
				if (error == 0 && got != len) {
					log(LOG_INFO, "short receive (%d/%d) from rpc server %s\n", (int)got, (int)len,
					    rpc->rc_prog->prog_name);
					error = EPIPE;
				}
			}
		} else {
			// Sequenced packets: one record a receive.
			struct mbuf *m = nullptr, *control = nullptr;
			struct uio uio = {};
			uio.uio_resid = 100000000;
			uio.uio_td = task->r_td;
			int flags = 0;
			error = soreceive(so, nullptr, &uio, &m, &control, &flags);
			m_freem(control);
			if (error == EWOULDBLOCK) {
				m_freem(m);
				return (task->r_flags & TASK_SOFTTERM) ? EINTR : EWOULDBLOCK;
			}
			if (error == 0 && m != nullptr && !(flags & MSG_EOR))
				printf("Egad!!\n");
			uint32_t len = m != nullptr ? (uint32_t)m_length(m, nullptr) : 0;
			if (error == 0 && (len == 0 || len > RPC_MAXPACKET))
				error = EPIPE;
			if (error == 0) {
				rep->buf = (uint8_t *)malloc(len, M_RPC, M_WAITOK);
				rep->len = len;
				m_copydata(m, 0, (int)len, rep->buf);
			}
			m_freem(m);
		}
		if (error == 0)
			return 0;
		// Any failure gives up the partial reply first, so the next round starts with an empty
		// one. Apart from interruption, each error leads to a reconnect.
		free(rep->buf, M_RPC);
		*rep = {};
		if (error == EINTR || error == ERESTART)
			return error;
		if (error != EPIPE)
			log(LOG_INFO, "receive error %d from rpc server %s\n", error, rpc->rc_prog->prog_name);
		// The send lock is taken again here because the top of the loop expects to hold it.
		if ((error = rpcclnt_sndlock(rpc, task)) != 0)
			return error;
		if ((error = rpcclnt_reconnect(task, task->r_td)) != 0) {
			rpcclnt_sndunlock(rpc);
			return error;
		}
	}
}

// ---- Matching a reply to its task (under rpcclnt_mtx).

static void rpcclnt_update_rtt(struct rpcclnt *rpc, struct rpctask *t)
{
	// The caller must have checked that the class is above 0, or the index would be -1.
	int cls = rpcclnt_proct(rpc, (uint32_t)t->r_procnum) - 1;
	// rc_srtt is the mean times 8 and rc_sdrtt the mean deviation times 4, so shifts give gains of
	// 1/8 and 1/4. With rc_srtt 80 and r_rtt 14, d = 15 - 10 = 5 and rc_srtt becomes 85; a
	// deviation of 8 becomes 8 + 5 - 2 = 11. The 1 added to r_rtt allows for the period under way.
	int d = t->r_rtt + 1 - (rpc->rc_srtt[cls] >> 3);
	rpc->rc_srtt[cls] += d;
	if (d < 0)
		d = -d;
	rpc->rc_sdrtt[cls] += d - (rpc->rc_sdrtt[cls] >> 2);
}

// The task the reply belongs to, which takes it over; null when none.
static struct rpctask *rpcclnt_match(struct rpcreply &rep)
{
	// The caller has checked that the reply holds at least 8 bytes.
	uint32_t xid = rpc_be32(rep.buf);
	struct rpctask *t;
	TAILQ_FOREACH(t, &rpctask_q, r_chain) {
		// Tasks that have their reply are passed over, so a second answer to a resent call finds
		// no owner and counts as unexpected.
		if (t->r_mrep.buf == nullptr && t->r_xid == xid)
			break;
	}
	if (t == nullptr)
		return nullptr;
	struct rpcclnt *rpc = t->r_rpcclnt;
	// The buffer changes hands here. Clearing rep turns the caller's later free into a no-op.
	// Decoding starts at 8, past the xid and message type.
	t->r_mrep = rep;
	t->r_dpos = 8;
	rep = {};
	// The window grows only when it was full, so this test must come before the task's share is
	// given back. Each reply adds about RPC_CWNDSCALE squared over the window, so a whole window
	// of replies adds roughly one more request.
	if (rpc->rc_cwnd > 0 && rpc->rc_cwnd <= rpc->rc_sent) {
		rpc->rc_cwnd += (RPC_CWNDSCALE * RPC_CWNDSCALE + (rpc->rc_cwnd >> 1)) / rpc->rc_cwnd;
		if (rpc->rc_cwnd > RPC_MAXCWND)
			rpc->rc_cwnd = RPC_MAXCWND;
	}
	// Clearing TASK_SENT together with the subtraction ensures that the share is returned once,
	// whichever of this, soft termination or the final cleanup comes first.
	if (t->r_flags & TASK_SENT) {
		t->r_flags &= ~TASK_SENT;
		rpc->rc_sent -= RPC_CWNDSCALE;
	}
	if ((t->r_flags & TASK_TIMING) && rpcclnt_proct(rpc, (uint32_t)t->r_procnum) > 0)
		rpcclnt_update_rtt(rpc, t);
	rpc->rc_timeouts = 0;
	return t;
}

// ---- The reply's header.

static int rpcclnt_decode(struct rpctask *task, struct rpc_reply_info *ri)
{
	const uint8_t *b = task->r_mrep.buf;
	uint32_t len = task->r_mrep.len, pos = task->r_dpos;
	// Reads the next word and advances, or fails without moving. Testing pos > len first keeps len
	// - pos from wrapping.
	auto word = [&](uint32_t *v) {
		if (pos > len || len - pos < 4)
			return false;
		*v = rpc_be32(b + pos);
		pos += 4;
		return true;
	};
	uint32_t w;
	if (!word(&ri->stat_type))
		return EBADRPC;
	// A denied reply: status 0 is an RPC version mismatch with the supported range, status 1 an
	// authentication error with its reason.
	if (ri->stat_type == 1) {
		if (!word(&ri->stat_status))
			return EBADRPC;
		if (ri->stat_status == 0) {
			if (!word(&ri->vers_low) || !word(&ri->vers_high))
				return EBADRPC;
			return EOPNOTSUPP;
		}
		if (ri->stat_status == 1) {
			if (!word(&ri->auth_err))
				return EBADRPC;
			return EACCES;
		}
		return EBADRPC;
	}
	if (ri->stat_type != 0)
		return EBADRPC;
	if (!word(&ri->verf_type) || !word(&ri->verf_size))
		return EBADRPC;
	ri->verf_pos = pos;
	// The verifier is padded to a multiple of four, so 5 bytes skip 8. A length near the 32-bit
	// limit would round to 0, but the limit of 400 rejects it. len - pos cannot wrap, as the words
	// before were read successfully.
	uint32_t skip = (ri->verf_size + 3) & ~3u;
	if (ri->verf_size > 400 || len - pos < skip)
		return EBADRPC;
	pos += skip;
	if (!word(&ri->stat_status))
		return EBADRPC;
	// In an accepted reply, status 0 is success and the results start at result_pos. Status 2 is a
	// program version mismatch carrying the supported range; any other status becomes
	// EPROTONOSUPPORT.
	if (ri->stat_status == 0) {
		ri->result_pos = pos;
		return 0;
	}
	if (ri->stat_status == 2) {
		if (!word(&ri->vers_low) || !word(&w))
			return EBADRPC;
		ri->vers_high = w;
		return EOPNOTSUPP;
	}
	return EPROTONOSUPPORT;
}

// ---- Requests.

uint32_t rpcclnt_nextxid(void)
{
	mtx_lock(&rpcclnt_mtx);
	// Starts at a random value and then moves on by 1 to 255, so neighbouring calls never share an
	// xid. Replies are matched by xid across all clients, which is why there is one shared
	// counter.
	if (!rpcclnt_xid_touched) {
		rpcclnt_xid = arc4random();
		rpcclnt_xid_touched = true;
	} else
		rpcclnt_xid += 1 + arc4random() % 255;
	uint32_t xid = rpcclnt_xid;
	mtx_unlock(&rpcclnt_mtx);
	return xid;
}

// Writes the call header to out and returns its length. If room is too small it returns 0 and
// leaves *error at 0, so callers must test both.
uint32_t rpcclnt_buildheader(struct rpcclnt *rpc, int procnum, uint32_t xid, struct ucred *cred, uint8_t *out,
    uint32_t room, int *error)
{
	*error = 0;
	if (rpc->rc_auth == nullptr ||
	    (rpc->rc_auth->auth_type != RPCAUTH_NULL && rpc->rc_auth->auth_type != RPCAUTH_UNIX)) {
		*error = EPROTONOSUPPORT;
		return 0;
	}
	// AUTH_UNIX carries at most 16 groups.
	int n = cred->cr_ngroups;
	if (n > 16)
		n = 16;
	if (n < 0)
		n = 0;
	// The largest header is 6 call words, 2 for the credential's type and length, 5 fixed
	// credential words, 16 groups and 2 for the verifier: 31, which fits the 32 here.
	uint32_t w[16 + 16];
	int k = 0;
	w[k++] = xid;
	w[k++] = 0;
	w[k++] = 2;
	w[k++] = rpc->rc_prog->prog_id;
	w[k++] = rpc->rc_prog->prog_version;
	w[k++] = (uint32_t)procnum;
	if (rpc->rc_auth->auth_type == RPCAUTH_UNIX) {
		w[k++] = RPCAUTH_UNIX;
		// The credential body is five words (stamp, empty machine name, uid, gid, group count)
		// plus the groups. Three groups give 4 * 8 = 32 bytes and a whole header of 18 words, 72
		// bytes.
		w[k++] = 4 * (5 + (uint32_t)n);
		w[k++] = 0;
		w[k++] = 0;
		w[k++] = cred->cr_uid;
		w[k++] = cred->cr_ngroups > 0 ? cred->cr_groups[0] : 0;
		w[k++] = (uint32_t)n;
		for (int i = 0; i < n; i++)
			w[k++] = cred->cr_groups[i];
	} else {
		w[k++] = RPCAUTH_NULL;
		w[k++] = 0;
	}
	w[k++] = RPCAUTH_NULL;
	w[k++] = 0;
	if (4 * (uint32_t)k > room)
		return 0;
	for (int i = 0; i < k; i++)
		rpc_put32(out + 4 * i, w[i]);
	return 4 * (uint32_t)k;
}

// Needed after a failed rpcclnt_request too, since a reply that arrived is handed over even when
// it decodes to an error. It clears the buffer, so a second call does nothing harmful.
void rpcclnt_reply_free(struct rpc_reply_info *reply)
{
	free(reply->mrep.buf, M_RPC);
	reply->mrep = {};
}

// Called with rpcclnt_mtx held. It returns the task's window share at once and wakes the waiters;
// the requesting thread sees the flag, dequeues the task and frees it.
static void rpcclnt_softterm(struct rpctask *task)
{
	task->r_flags |= TASK_SOFTTERM;
	if (task->r_flags & TASK_SENT) {
		task->r_rpcclnt->rc_sent -= RPC_CWNDSCALE;
		task->r_flags &= ~TASK_SENT;
	}
	wakeup(task->r_rpcclnt);
}

int rpcclnt_request(struct rpcclnt *rpc, const uint8_t *body, uint32_t bodylen, int procnum, struct thread *td,
    struct ucred *cred, struct rpc_reply_info *reply)
{
	*reply = {};
	if (td == nullptr)
		td = curthread;
	if (cred == nullptr)
		cred = td->td_ucred;
	bool stream = rpc->rc_sotype == SOCK_STREAM;
	struct rpctask *task = (struct rpctask *)malloc(sizeof(*task), M_RPC, M_WAITOK | M_ZERO);
	task->r_rpcclnt = rpc;
	task->r_procnum = procnum;
	task->r_td = td;
	uint32_t off = stream ? 4 : 0;
	// Room for the largest header rpcclnt_buildheader can produce. The body goes right after the
	// real header, so the unused rest stays at the end.
	uint32_t room = 4 * (16 + 16);
	task->r_mreq = (uint8_t *)malloc(off + room + bodylen, M_RPC, M_WAITOK);
	uint32_t xid = rpcclnt_nextxid();
	int error;
	uint32_t hlen = rpcclnt_buildheader(rpc, procnum, xid, cred, task->r_mreq + off, room, &error);
	if (error != 0 || hlen == 0) {
		free(task->r_mreq, M_RPC);
		free(task, M_RPC);
		return error != 0 ? error : EPROTONOSUPPORT;
	}
	if (bodylen > 0)
		memcpy(task->r_mreq + off + hlen, body, bodylen);
	task->r_mreqlen = off + hlen + bodylen;
	if (stream)
		rpc_put32(task->r_mreq, 0x80000000u | (task->r_mreqlen - 4));
	task->r_xid = xid;
	// r_rexmit is capped at 100, so a limit of 101 is never reached and a client without
	// RPCCLNT_SOFT retries until answered or interrupted.
	task->r_retry = (rpc->rc_flag & RPCCLNT_SOFT) ? rpc->rc_retry : 101;
	task->r_flags = rpcclnt_proct(rpc, (uint32_t)procnum) != 0 ? TASK_TIMING : 0;
	__atomic_fetch_add(&rpcstats.rpcrequests, 1, __ATOMIC_RELAXED);

	mtx_lock(&rpcclnt_mtx);
	// The timer runs only while requests are queued. The task is queued before it is sent, so that
	// even the fastest reply finds its owner.
	if (TAILQ_EMPTY(&rpctask_q))
		callout_reset(&rpcclnt_callout, rpcclnt_ticks, rpcclnt_timer, nullptr);
	TAILQ_INSERT_TAIL(&rpctask_q, task, r_chain);
	bool send_now = rpc->rc_so != nullptr &&
	    (rpc->rc_sotype != SOCK_DGRAM || (rpc->rc_flag & RPCCLNT_DUMBTIMR) || rpc->rc_sent < rpc->rc_cwnd);
	// -1 means nothing is being timed. For a datagram held back by a full window, the timer skips
	// the timeout test and marks the task as soon as there is room.
	if (!send_now)
		task->r_rtt = -1;
	mtx_unlock(&rpcclnt_mtx);
	error = 0;
	if (send_now) {
		bool connreq = (rpc->rc_soflags & PR_CONNREQUIRED) != 0;
		if (connreq)
			error = rpcclnt_sndlock(rpc, task);
		if (error == 0) {
			error = rpcclnt_send(task);
			if (connreq)
				rpcclnt_sndunlock(rpc);
		}
		mtx_lock(&rpcclnt_mtx);
		// The call counts against the window only if a copy really went out; rpcclnt_send may
		// return 0 with the mark still set.
		if (error == 0 && !(task->r_flags & TASK_MUSTRESEND)) {
			rpc->rc_sent += RPC_CWNDSCALE;
			task->r_flags |= TASK_SENT;
		}
		mtx_unlock(&rpcclnt_mtx);
		// A broken connection is not an error of the request: the task is marked, and
		// rpcclnt_receive reconnects and resends.
		if (error == EPIPE)
			error = 0;
	}

	// Receive until this task has its reply.
	while (error == 0) {
		if (rpcclnt_sigintr(rpc, task, td) != 0) {
			error = EINTR;
			break;
		}
		mtx_lock(&rpcclnt_mtx);
		if (task->r_mrep.buf != nullptr) {
			mtx_unlock(&rpcclnt_mtx);
			break;
		}
		if (task->r_flags & TASK_SOFTTERM) {
			mtx_unlock(&rpcclnt_mtx);
			error = EINTR;
			break;
		}
		if ((task->r_flags & TASK_MUSTRESEND) && rpc->rc_sotype == SOCK_DGRAM) {
			mtx_unlock(&rpcclnt_mtx);
			// Read before sending: r_rexmit is 0 for a first copy that was held back by the
			// window, which is not a retry.
			bool counted = task->r_rexmit > 0;
			error = rpcclnt_send(task);
			mtx_lock(&rpcclnt_mtx);
			if (error == 0 && !(task->r_flags & (TASK_MUSTRESEND | TASK_SENT))) {
				rpc->rc_sent += RPC_CWNDSCALE;
				task->r_flags |= TASK_SENT;
			}
			mtx_unlock(&rpcclnt_mtx);
			if (counted && error == 0)
				__atomic_fetch_add(&rpcstats.rpcretries, 1, __ATOMIC_RELAXED);
			if (error == EPIPE || error == EWOULDBLOCK)
				error = 0;
			continue;
		}
		int e = rpcclnt_rcvlock(rpc, task);
		mtx_unlock(&rpcclnt_mtx);
		if (e == EAGAIN || e == EALREADY)
			continue;
		if (e != 0) {
			error = EINTR;
			break;
		}
		// The reply may have been delivered before this thread got the receive lock. Without this
		// test it could wait on the socket for something that has already come.
		if (task->r_mrep.buf != nullptr) {
			mtx_lock(&rpcclnt_mtx);
			rpcclnt_rcvunlock(rpc);
			mtx_unlock(&rpcclnt_mtx);
			break;
		}
		struct rpcreply rep;
		struct sockaddr *from;
		e = rpcclnt_receive(task, &rep, &from);
		mtx_lock(&rpcclnt_mtx);
		rpcclnt_rcvunlock(rpc);
		mtx_unlock(&rpcclnt_mtx);
		if (from != nullptr)
			free(from, M_SONAME);
		if (e != 0) {
			// Another receiver may have brought this task's reply meanwhile.
			if (e == EWOULDBLOCK || task->r_mrep.buf != nullptr)
				continue;   // the receive timed out: look at the task again
			struct socket *so = rpc->rc_so;
			// On a connectionless socket an error such as a refused port may be passing, so it is
			// cleared and the timer decides when to resend or give up.
			if (e != EINTR && e != ERESTART && !(rpc->rc_soflags & PR_CONNREQUIRED) && so != nullptr) {
				SOCK_LOCK(so);
				so->so_error = 0;
				SOCK_UNLOCK(so);
				continue;
			}
			error = e;
			break;
		}
		if (rep.len < 8) {
			free(rep.buf, M_RPC);
			continue;
		}
		// Message type 1 is a reply; anything else cannot answer a call.
		if (rpc_be32(rep.buf + 4) != 1) {
			__atomic_fetch_add(&rpcstats.rpcinvalid, 1, __ATOMIC_RELAXED);
			free(rep.buf, M_RPC);
			continue;
		}
		mtx_lock(&rpcclnt_mtx);
		struct rpctask *owner = rpcclnt_match(rep);
		if (owner == nullptr)
			__atomic_fetch_add(&rpcstats.rpcunexpected, 1, __ATOMIC_RELAXED);
		else if (owner != task)
			wakeup(rpc);
		mtx_unlock(&rpcclnt_mtx);
		free(rep.buf, M_RPC);
	}

	mtx_lock(&rpcclnt_mtx);
	TAILQ_REMOVE(&rpctask_q, task, r_chain);
	if (TAILQ_EMPTY(&rpctask_q))
		callout_stop(&rpcclnt_callout);
	// Covers interrupted calls, and a reply matched by another thread before TASK_SENT was set
	// above.
	if (task->r_flags & TASK_SENT) {
		task->r_flags &= ~TASK_SENT;
		rpc->rc_sent -= RPC_CWNDSCALE;
	}
	bool printed = (task->r_flags & TASK_TPRINTFMSG) != 0;
	mtx_unlock(&rpcclnt_mtx);
	free(task->r_mreq, M_RPC);
	if (error != 0) {
		// A reply that came just as the call failed goes to the caller, who frees it.
		reply->mrep = task->r_mrep;
		free(task, M_RPC);
		return error;
	}
	if (printed)
		rpcclnt_msg(task->r_td, rpc->rc_prog->prog_name, "is alive again");
	reply->mrep = task->r_mrep;
	error = rpcclnt_decode(task, reply);
	free(task, M_RPC);
	return error;
}

// ---- The timer: timeouts, soft termination, resend marks.

static void rpcclnt_timer(void *)
{
	mtx_lock(&rpcclnt_mtx);
	struct rpctask *t;
	TAILQ_FOREACH(t, &rpctask_q, r_chain) {
		struct rpcclnt *rpc = t->r_rpcclnt;
		if (t->r_mrep.buf != nullptr || (t->r_flags & TASK_SOFTTERM))
			continue;
		if (rpcclnt_sigintr(rpc, t, t->r_td) != 0) {
			rpcclnt_softterm(t);
			continue;
		}
		// A negative r_rtt skips the timeout test. rc_timeouts belongs to the client: each expired
		// request raises it and any matched reply resets it, so all its requests back off
		// together.
		if (t->r_rtt >= 0) {
			t->r_rtt++;
			int cls = rpcclnt_proct(rpc, (uint32_t)t->r_procnum);
			int timeo;
			if ((rpc->rc_flag & RPCCLNT_DUMBTIMR) || cls == 0)
				timeo = rpc->rc_timeo;
			else if (cls <= 2)
				timeo = (((rpc->rc_srtt[cls - 1] + 3) >> 2) + rpc->rc_sdrtt[cls - 1] + 1) >> 1;
			else
				timeo = ((rpc->rc_srtt[cls - 1] + 7) >> 3) + rpc->rc_sdrtt[cls - 1] + 1;
			if (rpc->rc_timeouts > 0)
				timeo *= rpcclnt_backoff[rpc->rc_timeouts - 1];
			if (t->r_rtt <= timeo)
				continue;
			if (rpc->rc_timeouts < 8)
				rpc->rc_timeouts++;
		}
		// The flag limits the message to once per request, and makes rpcclnt_request report the
		// server alive again when the reply comes.
		if (!(t->r_flags & TASK_TPRINTFMSG) && t->r_rexmit > rpc->rc_deadthresh) {
			rpcclnt_msg(t->r_td, rpc->rc_prog->prog_name, "not responding");
			t->r_flags |= TASK_TPRINTFMSG;
		}
		if (t->r_rexmit >= t->r_retry) {
			__atomic_fetch_add(&rpcstats.rpctimeouts, 1, __ATOMIC_RELAXED);
			rpcclnt_softterm(t);
			continue;
		}
		// The transport resends on a connection, so here only the count goes up, for the message
		// and the soft limit.
		if (rpc->rc_sotype != SOCK_DGRAM) {
			if (++t->r_rexmit > 100)
				t->r_rexmit = 100;
			continue;
		}
		if (rpc->rc_so == nullptr)
			continue;
		// Set before the window test, so a task that finds no room comes straight back to this
		// point on the next run.
		t->r_rtt = -1;
		if (!(rpc->rc_flag & RPCCLNT_DUMBTIMR) && !(t->r_flags & TASK_SENT) && rpc->rc_sent >= rpc->rc_cwnd)
			continue;
		// The requesting thread sends the copy when it next looks.
		if (t->r_flags & TASK_SENT) {
			// Once a second copy goes out, a reply could answer either one, so the task is no
			// longer used for round-trip timing. The window is halved but always leaves room for
			// one request.
			t->r_flags &= ~TASK_TIMING;
			if (++t->r_rexmit > 100)
				t->r_rexmit = 100;
			rpc->rc_cwnd >>= 1;
			if (rpc->rc_cwnd < RPC_CWNDSCALE)
				rpc->rc_cwnd = RPC_CWNDSCALE;
		}
		t->r_flags |= TASK_MUSTRESEND;
		t->r_rtt = 0;
	}
	if (!TAILQ_EMPTY(&rpctask_q))
		callout_reset(&rpcclnt_callout, rpcclnt_ticks, rpcclnt_timer, nullptr);
	mtx_unlock(&rpcclnt_mtx);
}

// Terminates the client's unanswered requests, then looks up to 30 times, about a second apart,
// for its tasks to leave the queue. After EBUSY some tasks still point at the client, so it must
// not be freed yet.
int rpcclnt_cancelreqs(struct rpcclnt *rpc)
{
	mtx_lock(&rpcclnt_mtx);
	struct rpctask *t;
	TAILQ_FOREACH(t, &rpctask_q, r_chain) {
		if (t->r_rpcclnt == rpc && t->r_mrep.buf == nullptr && !(t->r_flags & TASK_SOFTTERM))
			rpcclnt_softterm(t);
	}
	mtx_unlock(&rpcclnt_mtx);
	for (int i = 0; i < 30; i++) {
		mtx_lock(&rpcclnt_mtx);
		bool busy = false;
		TAILQ_FOREACH(t, &rpctask_q, r_chain) {
			if (t->r_rpcclnt == rpc)
				busy = true;
		}
		mtx_unlock(&rpcclnt_mtx);
		if (!busy)
			return 0;
		tsleep(&lbolt, PSOCK, "nfscancel", hz);
	}
	return EBUSY;
}
