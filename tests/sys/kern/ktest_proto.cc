// The test protocol family: datagrams, a flow-controlled stream and
// sequenced packets between sockets of one kernel, through the socket
// layer's interfaces only.
#include "tests/sys/kern/ktest_proto.h"

#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/queue.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Sockets of one kernel are joined by pointing their control blocks at each other, and data moves
// straight from one socket's buffers into the other's. Stream bytes wait in the sender's send
// buffer until kp_push finds room at the receiver, at send time or when kp_rcvd reports that the
// receiver has read. Datagrams, sequenced packets and control data skip that buffer and fail with
// ENOBUFS if they do not fit. The control blocks share one list, which also serves as the port
// table. The helpers at the end create, accept and pair such sockets for tests.
MALLOC_DEFINE(M_KTPCB, "ktpcb", "test protocol control blocks");

uint32_t ktproto_sendspace = 8192;
uint32_t ktproto_recvspace = 8192;
struct ktproto_stats ktproto_stats;
void (*ktproto_shutdown_hook)(struct socket *so);

namespace {

struct kp_pcb {
	struct socket *so;
	// Connected streams and packet sockets point at each other. A connected datagram socket points
	// one way only, so peer->peer may be null or some other block.
	struct kp_pcb *peer;
	LIST_ENTRY(kp_pcb) link;
	uint16_t port;              // 0 while unbound
	bool oob_have;
	uint8_t oob_byte;
};

LIST_HEAD(, kp_pcb) kp_pcbs;
uint16_t kp_next_port = 40000;

struct kp_pcb *sotokp(struct socket *so) { return (struct kp_pcb *)so->so_pcb; }

// Ports are separate per socket type: a stream and a datagram socket can both hold port 5.
struct kp_pcb *kp_lookup(int type, uint16_t port)
{
	struct kp_pcb *kp;
	LIST_FOREACH(kp, &kp_pcbs, link)
		if (kp->port == port && kp->so->so_type == type)
			return kp;
	return nullptr;
}

int kp_attach(struct socket *so, int, struct thread *)
{
	int error = soreserve(so, ktproto_sendspace, ktproto_recvspace);
	if (error != 0)
		return error;
	// The zeroed block starts unbound, without a peer or an urgent byte.
	struct kp_pcb *kp = (struct kp_pcb *)malloc(sizeof(*kp), M_KTPCB, M_NOWAIT | M_ZERO);
	if (kp == nullptr)
		return ENOBUFS;
	kp->so = so;
	LIST_INSERT_HEAD(&kp_pcbs, kp, link);
	so->so_pcb = kp;
	ktproto_stats.attaches++;
	return 0;
}

void kp_unpair(struct kp_pcb *kp)
{
	struct kp_pcb *peer = kp->peer;
	kp->peer = nullptr;
	// Only a mutual link is undone at the far end; a datagram target that never pointed back keeps
	// its own state. Datagram sockets just lose the connected flag and stay usable, while the
	// other types are marked disconnected, which also ends their sending and receiving.
	if (peer != nullptr && peer->peer == kp) {
		peer->peer = nullptr;
		if (peer->so->so_type == SOCK_DGRAM) {
			SOCK_LOCK(peer->so);
			peer->so->so_state &= ~SS_ISCONNECTED;
			SOCK_UNLOCK(peer->so);
		} else
			soisdisconnected(peer->so);
	}
	if (kp->so->so_type == SOCK_DGRAM) {
		SOCK_LOCK(kp->so);
		kp->so->so_state &= ~SS_ISCONNECTED;
		SOCK_UNLOCK(kp->so);
	} else
		soisdisconnected(kp->so);
}

void kp_detach(struct socket *so)
{
	struct kp_pcb *kp = sotokp(so);
	if (kp == nullptr)
		return;
	if (kp->peer != nullptr)
		kp_unpair(kp);
	// Datagram peers that named us stay pointed at us no longer.
	struct kp_pcb *o;
	// kp_unpair reaches only the block this one names, while many datagram sockets may name this
	// one. Left alone, they would send through freed memory; cleared, their next kp_send without
	// an address answers ENOTCONN.
	LIST_FOREACH(o, &kp_pcbs, link)
		if (o->peer == kp)
			o->peer = nullptr;
	LIST_REMOVE(kp, link);
	free(kp, M_KTPCB);
	so->so_pcb = nullptr;
	ktproto_stats.detaches++;
}

// The control block stays on the list here; kp_detach is what frees it.
void kp_abort(struct socket *so)
{
	ktproto_stats.aborts++;
	struct kp_pcb *kp = sotokp(so);
	if (kp != nullptr && kp->peer != nullptr)
		kp_unpair(kp);
}

int kp_bind(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct kp_pcb *kp = sotokp(so);
	if (nam->sa_family != AF_KTPROTO || nam->sa_len != sizeof(struct sockaddr))
		return EAFNOSUPPORT;
	if (kp->port != 0)
		return EINVAL;
	uint16_t port = ktproto_port(nam);
	if (port == 0) {
		// The cursor skips ports already held for this type and then steps past the chosen one:
		// with 40000 taken, the socket gets 40001 and the next search starts at 40002.
		while (kp_lookup(so->so_type, kp_next_port) != nullptr)
			kp_next_port++;
		port = kp_next_port++;
	} else if (kp_lookup(so->so_type, port) != nullptr)
		return EADDRINUSE;
	kp->port = port;
	return 0;
}

void kp_autobind(struct kp_pcb *kp)
{
	if (kp->port != 0)
		return;
	struct sockaddr sa;
	// Port 0 makes kp_bind choose. Its result can be ignored because the address is well formed
	// and the block is known to be unbound, so none of its error returns applies.
	ktproto_addr(&sa, 0);
	(void)kp_bind(kp->so, &sa, nullptr);
}

int kp_listen(struct socket *so, int backlog, struct thread *)
{
	kp_autobind(sotokp(so));
	// The check and the change to listening share one hold of the socket lock, so the state cannot
	// change between them.
	SOCK_LOCK(so);
	int error = solisten_proto_check(so);
	if (error == 0)
		solisten_proto(so, backlog);
	SOCK_UNLOCK(so);
	return error;
}

int kp_connect(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct kp_pcb *kp = sotokp(so);
	if (nam->sa_family != AF_KTPROTO)
		return EAFNOSUPPORT;
	struct kp_pcb *target = kp_lookup(so->so_type, ktproto_port(nam));
	if (target == nullptr)
		return ECONNREFUSED;
	kp_autobind(kp);
	// A datagram connect only records the destination, replacing an earlier one, and leaves the
	// target untouched.
	if (so->so_type == SOCK_DGRAM) {
		kp->peer = target;
		soisconnected(so);
		return 0;
	}
	struct socket *lso = target->so;
	if ((lso->so_options & SO_ACCEPTCONN) == 0)
		return ECONNREFUSED;
	soisconnecting(so);
	// The listener gets a new socket whose control block comes from kp_attach. It is not ready to
	// be accepted until soisconnected below.
	struct socket *nso = sonewconn(lso, 0);
	if (nso == nullptr) {
		SOCK_LOCK(so);
		// Takes back soisconnecting, so the socket is not left half connected.
		so->so_state &= ~SS_ISCONNECTING;
		SOCK_UNLOCK(so);
		return ECONNREFUSED;
	}
	struct kp_pcb *nkp = sotokp(nso);
	// The accepted end has no port, so lookups of the listener's port cannot find it; the
	// connecting side therefore sees peer port 0.
	nkp->port = 0;
	nkp->peer = kp;
	kp->peer = nkp;
	// Both peer links must be in place first, since this call can wake an accepting thread that
	// reads them.
	soisconnected(nso);
	soisconnected(so);
	return 0;
}

int kp_connect2(struct socket *so1, struct socket *so2)
{
	struct kp_pcb *a = sotokp(so1), *b = sotokp(so2);
	// The link is mutual even for datagrams, so closing or disconnecting either end clears both.
	a->peer = b;
	b->peer = a;
	soisconnected(so1);
	soisconnected(so2);
	return 0;
}

int kp_disconnect(struct socket *so)
{
	struct kp_pcb *kp = sotokp(so);
	// Disconnecting a datagram socket that has no peer succeeds.
	if (kp->peer == nullptr && so->so_type != SOCK_DGRAM)
		return ENOTCONN;
	kp_unpair(kp);
	return 0;
}

int kp_accept(struct socket *so, struct sockaddr **nam)
{
	struct kp_pcb *kp = sotokp(so);
	struct sockaddr sa;
	// Reports the connecting socket's port, or 0 if that side has already gone.
	ktproto_addr(&sa, kp->peer != nullptr ? kp->peer->port : 0);
	*nam = sodupsockaddr(&sa, M_WAITOK);
	return 0;
}

int kp_name(struct kp_pcb *kp, struct sockaddr **nam)
{
	struct sockaddr sa;
	ktproto_addr(&sa, kp != nullptr ? kp->port : 0);
	*nam = sodupsockaddr(&sa, M_WAITOK);
	return 0;
}

int kp_sockaddr(struct socket *so, struct sockaddr **nam) { return kp_name(sotokp(so), nam); }

int kp_peeraddr(struct socket *so, struct sockaddr **nam)
{
	if (sotokp(so)->peer == nullptr)
		return ENOTCONN;
	return kp_name(sotokp(so)->peer, nam);
}

// Data leaving the sender's buffer becomes ordinary data at the receiver.
void kp_retype(struct mbuf *m)
{
	for (; m != nullptr; m = m->m_next)
		if (m->m_type != MT_CONTROL && m->m_type != MT_OOBDATA)
			m->m_type = MT_DATA;
}

// Moves what fits from so's send buffer into the peer's receive buffer.
void kp_push(struct socket *so)
{
	struct kp_pcb *kp = sotokp(so);
	if (kp == nullptr || kp->peer == nullptr)
		return;
	struct socket *peer = kp->peer->so;
	bool moved = false;
	// Both buffers stay locked for the whole move, the sender's first and then the receiver's, so
	// the byte counts and the order of the stream hold together.
	SOCKBUF_LOCK(&so->so_snd);
	SOCKBUF_LOCK(&peer->so_rcv);
	while (so->so_snd.sb_cc > 0) {
		// With 5000 bytes queued and room for 3000, 3000 move and 2000 stay behind until kp_rcvd
		// pushes again.
		long space = sbspace(&peer->so_rcv);
		if (space <= 0)
			break;
		int n = (int)min((u_int)space, so->so_snd.sb_cc);
		// The copy may not sleep under the buffer locks. Bytes are dropped from the sender only
		// once the copy exists, so a failed allocation loses nothing and they wait for a later
		// push.
		struct mbuf *m = m_copym(so->so_snd.sb_mb, 0, n, M_NOWAIT);
		if (m == nullptr)
			break;
		sbdrop_locked(&so->so_snd, n);
		kp_retype(m);
		sbappendstream_locked(&peer->so_rcv, m);
		moved = true;
	}
	// The wakeup calls release the buffer lock themselves, so the explicit unlock belongs only to
	// the branch where nothing moved.
	if (moved)
		sorwakeup_locked(peer);
	else
		SOCKBUF_UNLOCK(&peer->so_rcv);
	if (moved)
		sowwakeup_locked(so);
	else
		SOCKBUF_UNLOCK(&so->so_snd);
}

int kp_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr, struct mbuf *control,
    struct thread *)
{
	struct kp_pcb *kp = sotokp(so);
	int error = 0;

	// The chain is recorded before anything below retypes, trims or hands it away.
	ktproto_stats.sends++;
	ktproto_stats.last_sendflags = (uint32_t)flags;
	ktproto_stats.last_m_flags = m != nullptr ? m->m_flags : 0;
	ktproto_stats.last_m_type = m != nullptr ? (uint32_t)m->m_type : 0;
	ktproto_stats.last_m_off = m != nullptr ? (int32_t)(m->m_data - m_storage(m)) : 0;
	for (struct mbuf *n = m; n != nullptr; n = n->m_next)
		ktproto_stats.send_mbufs++;

	if (so->so_type == SOCK_DGRAM) {
		struct kp_pcb *to;
		if (addr != nullptr) {
			// A connected datagram socket may not name a destination, not even its own peer.
			if (kp->peer != nullptr) {
				error = EISCONN;
				goto drop;
			}
			to = kp_lookup(SOCK_DGRAM, ktproto_port(addr));
		} else
			to = kp->peer;
		if (to == nullptr) {
			error = addr != nullptr ? ECONNREFUSED : ENOTCONN;
			goto drop;
		}
		// An unbound sender gets a port first, so that the receiver learns an address it can
		// answer.
		kp_autobind(kp);
		struct sockaddr from;
		ktproto_addr(&from, kp->port);
		kp_retype(m);
		SOCKBUF_LOCK(&to->so->so_rcv);
		// Zero means no room, and the chains are still ours to free. On success the receive buffer
		// owns both, hence the return that bypasses drop.
		if (sbappendaddr_locked(&to->so->so_rcv, &from, m, control) == 0) {
			SOCKBUF_UNLOCK(&to->so->so_rcv);
			error = ENOBUFS;
			goto drop;
		}
		sorwakeup_locked(to->so);
		return 0;
	}

	if (kp->peer == nullptr) {
		error = ENOTCONN;
		goto drop;
	}
	{
		struct socket *peer = kp->peer->so;
		if (so->so_type == SOCK_SEQPACKET || control != nullptr) {
			// Records and control go straight to the peer, behind
			// anything still queued here.
			kp_push(so);
			kp_retype(m);
			SOCKBUF_LOCK(&peer->so_rcv);
			int ok;
			// sbappendcontrol_locked checks for room itself, but sbappendrecord_locked does not,
			// so the record is measured here. It goes whole or not at all: 600 bytes into 500 free
			// give ENOBUFS.
			if (control != nullptr)
				ok = sbappendcontrol_locked(&peer->so_rcv, m, control);
			else if (sbspace(&peer->so_rcv) < (m != nullptr ? m->m_pkthdr.len : 0))
				ok = 0;
			else {
				sbappendrecord_locked(&peer->so_rcv, m);
				ok = 1;
			}
			if (!ok) {
				SOCKBUF_UNLOCK(&peer->so_rcv);
				error = ENOBUFS;
				goto drop;
			}
			sorwakeup_locked(peer);
			return 0;
		}
		if ((flags & PRUS_OOB) != 0 && m != nullptr) {
			// The last byte is the urgent one; it leaves the stream.
			int len = m->m_pkthdr.len;
			// Sending "abc" stores 'c' in the peer's control block and leaves "ab" for the stream.
			// A newer urgent byte replaces one not yet read.
			m_copydata(m, len - 1, 1, &kp->peer->oob_byte);
			kp->peer->oob_have = true;
			m_adj(m, -1);
			SOCKBUF_LOCK(&so->so_snd);
			sbappendstream_locked(&so->so_snd, m);
			SOCKBUF_UNLOCK(&so->so_snd);
			kp_push(so);
			SOCKBUF_LOCK(&peer->so_rcv);
			// The mark counts the bytes the receiver must still read before the urgent position,
			// including those that did not fit yet: 100 received and 20 still queued give 120. At
			// zero the reader is already there.
			peer->so_oobmark = peer->so_rcv.sb_cc + so->so_snd.sb_cc;
			if (peer->so_oobmark == 0)
				peer->so_rcv.sb_state |= SS_RCVATMARK;
			SOCKBUF_UNLOCK(&peer->so_rcv);
			sohasoutofband(peer);
			return 0;
		}
		// No room is checked here; whatever the peer cannot take stays queued in the send buffer.
		SOCKBUF_LOCK(&so->so_snd);
		sbappendstream_locked(&so->so_snd, m);
		SOCKBUF_UNLOCK(&so->so_snd);
		kp_push(so);
		return 0;
	}
// kp_send consumes both chains whatever the outcome: they are queued on success and freed here on
// error, so a caller must not touch them again.
drop:
	if (m != nullptr)
		m_freem(m);
	if (control != nullptr)
		m_freem(control);
	return error;
}

int kp_rcvd(struct socket *so, int)
{
	ktproto_stats.rcvd++;
	struct kp_pcb *kp = sotokp(so);
	// Reading here makes room, so it is the peer's send buffer that gets pushed. Without this,
	// bytes left over from a large send would sit until the peer sent again.
	if (kp != nullptr && kp->peer != nullptr)
		kp_push(kp->peer->so);
	return 0;
}

int kp_rcvoob(struct socket *so, struct mbuf *m, int flags)
{
	struct kp_pcb *kp = sotokp(so);
	if (!kp->oob_have)
		return EINVAL;
	*mtod(m, uint8_t *) = kp->oob_byte;
	m->m_len = 1;
	// A peek leaves the byte for a later read; otherwise a second read answers EINVAL.
	if ((flags & MSG_PEEK) == 0)
		kp->oob_have = false;
	return 0;
}

int kp_shutdown(struct socket *so)
{
	struct kp_pcb *kp = sotokp(so);
	socantsendmore(so);
	if (kp->peer != nullptr && so->so_type != SOCK_DGRAM) {
		// What still fits is delivered before the peer is told that no more will come. A datagram
		// peer is not told, as others may send to it too.
		kp_push(so);
		socantrcvmore(kp->peer->so);
	}
	if (ktproto_shutdown_hook != nullptr)
		ktproto_shutdown_hook(so);
	return 0;
}

int kp_ctloutput(struct socket *, struct sockopt *)
{
	ktproto_stats.ctloutput++;
	// Option calls are not interpreted; the result is whatever ctloutput_error holds, which lets a
	// test choose the answer.
	return ktproto_stats.ctloutput_error;
}

struct pr_usrreqs kp_usrreqs = {
	.pru_abort = kp_abort,
	.pru_accept = kp_accept,
	.pru_attach = kp_attach,
	.pru_bind = kp_bind,
	.pru_connect = kp_connect,
	.pru_connect2 = kp_connect2,
	.pru_detach = kp_detach,
	.pru_disconnect = kp_disconnect,
	.pru_listen = kp_listen,
	.pru_peeraddr = kp_peeraddr,
	.pru_rcvd = kp_rcvd,
	.pru_rcvoob = kp_rcvoob,
	.pru_send = kp_send,
	.pru_shutdown = kp_shutdown,
	.pru_sockaddr = kp_sockaddr,
};

void kp_init(void) { LIST_INIT(&kp_pcbs); }

} // namespace

// The switch table and the domain point at each other, so one has to be declared ahead.
extern struct domain ktprotodomain;

// PR_ATOMIC makes each send one record, which the stream lacks. PR_WANTRCVD makes the socket layer
// call kp_rcvd after reads, which the stream's flow control depends on.
static struct protosw ktprotosw[] = {
	{ SOCK_DGRAM, &ktprotodomain, KTPROTO_DGRAM, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, kp_ctloutput,
	    nullptr, nullptr, nullptr, nullptr, nullptr, &kp_usrreqs },
	{ SOCK_STREAM, &ktprotodomain, KTPROTO_STREAM, PR_CONNREQUIRED | PR_WANTRCVD, nullptr, nullptr, nullptr,
	    kp_ctloutput, nullptr, nullptr, nullptr, nullptr, nullptr, &kp_usrreqs },
	{ SOCK_SEQPACKET, &ktprotodomain, KTPROTO_SEQPACKET, PR_ATOMIC | PR_CONNREQUIRED | PR_WANTRCVD, nullptr,
	    nullptr, nullptr, kp_ctloutput, nullptr, nullptr, nullptr, nullptr, nullptr, &kp_usrreqs },
};

struct domain ktprotodomain = { AF_KTPROTO, "ktproto", kp_init, nullptr, nullptr, nullptr, ktprotosw,
	&ktprotosw[nitems(ktprotosw)], nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr };

DOMAIN_SET(ktproto);

// Nodes for the sysctl tool's tests: a text that starts with NUL bytes (as a
// ring buffer that has not wrapped) and a node whose read fails.
SYSCTL_NODE(_debug, OID_AUTO, ktproto, CTLFLAG_RW, nullptr, "test protocol family");

static int kp_sysctl_text(SYSCTL_HANDLER_ARGS)
{
	static const char text[] = "\0\0\0late text";
	// The size is passed because a string length would stop at the first NUL: 3 leading NULs, 9
	// characters and the terminator make 13 bytes.
	return SYSCTL_OUT(req, text, sizeof(text));
}
SYSCTL_PROC(_debug_ktproto, OID_AUTO, text, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, kp_sysctl_text, "A",
    "text behind NUL bytes");

static int kp_sysctl_unreadable(SYSCTL_HANDLER_ARGS)
{
	return EIO;
}
SYSCTL_PROC(_debug_ktproto, OID_AUTO, unreadable, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, kp_sysctl_unreadable, "I",
    "a node whose read fails");

void ktproto_addr(struct sockaddr *sa, uint16_t port)
{
	bzero(sa, sizeof(*sa));
	sa->sa_len = sizeof(*sa);
	sa->sa_family = AF_KTPROTO;
	// The port is stored low byte first: 40000 (0x9c40) becomes 0x40, 0x9c.
	sa->sa_data[0] = (char)(port & 0xff);
	sa->sa_data[1] = (char)(port >> 8);
}

uint16_t ktproto_port(const struct sockaddr *sa)
{
	// The unsigned casts prevent sign extension; a low byte of 0x80 would otherwise turn port
	// 0x0180 into 0xff80.
	return (uint16_t)((uint8_t)sa->sa_data[0] | (uint8_t)sa->sa_data[1] << 8);
}

int ktproto_socket(int type, struct socket **so)
{
	int proto = type == SOCK_DGRAM ? KTPROTO_DGRAM : type == SOCK_STREAM ? KTPROTO_STREAM : KTPROTO_SEQPACKET;
	return socreate(AF_KTPROTO, so, type, proto, curthread->td_ucred, curthread);
}

struct socket *kt_socket(int type)
{
	struct socket *so = nullptr;
	int error = ktproto_socket(type, &so);
	if (error != 0)
		panic("kt_socket: %d", error);
	return so;
}

int ktproto_accept(struct socket *head, struct socket **aso, struct sockaddr **nam)
{
	ACCEPT_LOCK();
	// msleep gives up accept_mtx while asleep, so the queue is tested again after each wakeup;
	// another thread may have taken the connection.
	while (TAILQ_EMPTY(&head->so_comp) && head->so_error == 0) {
		if ((head->so_state & SS_NBIO) != 0 || (head->so_rcv.sb_state & SS_CANTRCVMORE) != 0) {
			ACCEPT_UNLOCK();
			return EWOULDBLOCK;
		}
		int error = msleep(&head->so_timeo, &accept_mtx, PSOCK | PCATCH, "accept", 0);
		if (error != 0) {
			ACCEPT_UNLOCK();
			return error;
		}
	}
	// A pending error wins over a waiting connection and is cleared, so it is reported once.
	if (head->so_error != 0) {
		int error = head->so_error;
		head->so_error = 0;
		ACCEPT_UNLOCK();
		return error;
	}
	struct socket *so = so_comp_take(head);
	ACCEPT_UNLOCK();
	struct sockaddr *sa = nullptr;
	// Called without the accept lock because kp_accept allocates the address with M_WAITOK and may
	// sleep.
	int error = soaccept(so, &sa);
	// A caller that passes nam owns the address and must free it with M_SONAME.
	if (nam != nullptr)
		*nam = sa;
	else if (sa != nullptr)
		free(sa, M_SONAME);
	*aso = so;
	return error;
}

// Use the sockets only when this returns 0: after a failure the pointers may still name sockets
// already closed here.
int ktproto_pair(int type, struct socket **a, struct socket **b)
{
	int error = ktproto_socket(type, a);
	if (error != 0)
		return error;
	error = ktproto_socket(type, b);
	if (error != 0) {
		soclose(*a);
		return error;
	}
	error = soconnect2(*a, *b);
	if (error != 0) {
		soclose(*a);
		soclose(*b);
	}
	return error;
}
