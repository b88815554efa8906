// The interface-card listeners: one thread per enabled internal routing
// interface keeps a TCP listen socket in that interface's route table,
// accepts card connections, and hands each one, once it has identified
// itself, to a peer record as the engine listener does.
#include "sys/netpfe/pic/pic.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/tcp/tcp.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/cfg/rtsock_ksync.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/kthread.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

static constexpr int PIC_LISTEN_PRI = 88;

struct if_pic_iri if_pic_iris[PIC_IRI_COUNT] = {{PIC_IRI0_TABLE, 1}, {PIC_IRI1_TABLE, 0}};
struct pfe_listener_stats if_pfe_tcp_listener_stats;
uint16_t if_pic_num_rt_insts;
int pic_peer_listener_wchan;            // "pic_noconn"

namespace {

// One listener per IRI (Giant).
struct pic_listener {
	struct socket *pic_mgmt_socket;
	struct proc *if_pic_conn_ear;
	struct pfe_pending_conn *if_pfe_tcp_socket_list_head;
	int work;                               // sleeps between accepts and identifications
	int started;
};
pic_listener pic_listeners[PIC_IRI_COUNT];

int iri_of_table(uint16_t table_id)
{
	for (int i = 0; i < PIC_IRI_COUNT; i++)
		if (if_pic_iris[i].table_id == table_id)
			return i;
	return -1;
}

void listen_upcall(struct socket *, void *arg, int) { wakeup(arg); }

void so_set_upcall(struct socket *so, void *chan)
{
	SOCK_LOCK(so);
	so->so_upcall = chan != nullptr ? listen_upcall : nullptr;
	so->so_upcallarg = chan;
	if (chan != nullptr)
		so->so_rcv.sb_flags |= SB_UPCALL;
	else
		so->so_rcv.sb_flags &= ~SB_UPCALL;
	SOCK_UNLOCK(so);
}

void pending_unlink(struct pfe_pending_conn *e)
{
	if (e->next != nullptr)
		e->next->prev = e->prev;
	*e->prev = e->next;
}

void pending_free(struct pfe_pending_conn *e, bool close_socket)
{
	callout_stop(&e->open_timer);
	if (close_socket && e->so != nullptr) {
		so_set_upcall(e->so, nullptr);
		soclose(e->so);
	}
	free(e->addr, M_SONAME);
	free(e, M_TEMP);
}

int set_int(struct socket *so, int level, int name, int v) { return so_setsockopt(so, level, name, &v, sizeof(v)); }

// The socket's IPv4 block follows the IRI's table for every lookup and
// for the connections it accepts.
int set_route_table(struct socket *so, uint16_t table_id)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	INP_WLOCK(inp);
	inp->inp_rtbl_idx = table_id;
	inp->inp_flags3 |= INP_RTBL_SET;
	INP_WUNLOCK(inp);
	return 0;
}

int if_pic_open_iri_num(int iri)
{
	pic_listener &l = pic_listeners[iri];
	uint16_t tid = if_pic_iris[iri].table_id;
	struct socket *so = nullptr;
	int error = socreate(AF_INET, &so, SOCK_STREAM, IPPROTO_TCP, curthread->td_ucred, curthread);
	if (error == 0 && (error = set_route_table(so, tid)) != 0) {
		soclose(so);
		so = nullptr;
	}
	if (error != 0) {
		log(LOG_EMERG, "%s:socreate error %d, peers will not come up in iri table_id %d \n", "if_pic_open_iri_num",
		    error, tid);
		return error;
	}
	if ((error = set_int(so, SOL_SOCKET, SO_REUSEADDR, 1)) != 0)
		log(LOG_ERR, "%s(): sosetopt SO_REUSEADDR failed. error %d iri %d\n", "if_pic_open_iri_num", error, tid);
	if ((error = set_int(so, SOL_SOCKET, SO_REUSEPORT, 1)) != 0)
		log(LOG_ERR, "%s(): sosetopt SO_REUSEPORT failed. error %d iri %d\n", "if_pic_open_iri_num", error, tid);
	struct sockaddr_in sin = {};
	sin.sin_len = sizeof(sin);
	sin.sin_family = AF_INET;
	be16enc(&sin.sin_port, pfe_relay_enabled() ? PIC_RELAY_PORT : PIC_LISTEN_PORT);
	error = sobind(so, reinterpret_cast<struct sockaddr *>(&sin), curthread);
	if (error != 0) {
		log(LOG_EMERG, "%s():sobind error %d, peer will not come up iri %d\n", "if_pic_open_iri_num", error, tid);
		soclose(so);
		return error;
	}
	error = solisten(so, (int)max_peer_listeners, curthread);
	if (error != 0) {
		log(LOG_EMERG, "%s():solisten error %d, peer will not come up in iri %d\n", "if_pic_open_iri_num", error,
		    tid);
		soclose(so);
		return error;
	}
	so_set_upcall(so, &l.work);
	l.pic_mgmt_socket = so;
	return 0;
}

void pic_open_timeout(void *arg)
{
	auto *e = static_cast<struct pfe_pending_conn *>(arg);
	e->timer_fired = 1;
	int iri = iri_of_table(e->rtb_id);
	if (iri >= 0)
		wakeup(&pic_listeners[iri].work);
}

// Cards may connect to a protocol master or backup, in a multi-chassis
// system, or once the state mirroring lets them (the platform's connect-at-
// once property is not set on this line); the accept decides per domain.
static bool listener_permitted(void)
{
	return rts_re_state.pmaster || rts_re_state.pbackup || qzv_kernel_caps[QZV_CAP_MC_CHASSIS] != 0 ||
	    rts_pfe_ok_to_connect();
}

// The common listener task for one IRI: accepts, waits for each new
// connection's peer information and gives it to its peer record. Returns
// when the listen socket goes away (ENOTCONN) or fails.
int pic_listener_common_task(int iri)
{
	pic_listener &l = pic_listeners[iri];
	uint16_t tid = if_pic_iris[iri].table_id;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_peer_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p != nullptr && p->pfe_delay_reconnect && !p->pfe_rdp_peer && p->pfe_iri_num == tid) {
			p->pfe_delay_reconnect = 0;
			pfe_peer_reconnect_timeout(p);
		}
	}
	for (;;) {
		struct socket *head = l.pic_mgmt_socket;
		if (head == nullptr)
			return ENOTCONN;
		if (head->so_error != 0)
			return head->so_error;
		for (;;) {
			struct socket *so = nullptr;
			struct sockaddr *sa = nullptr;
			int error = pic_listener_connect(head, &so, &sa, tid);
			if (error == EWOULDBLOCK)
				break;
			if (error != 0)
				continue;
			auto *e = static_cast<struct pfe_pending_conn *>(malloc(sizeof(struct pfe_pending_conn), M_TEMP, M_WAITOK | M_ZERO));
			e->so = so;
			e->addr = sa;
			e->tnp_addr = be32dec(&reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr);
			e->rtb_id = tid;
			callout_init(&e->open_timer, 0);
			if_pic_enable_tcp_keepalive(so);
			e->next = l.if_pfe_tcp_socket_list_head;
			e->prev = &l.if_pfe_tcp_socket_list_head;
			if (e->next != nullptr)
				e->next->prev = &e->next;
			l.if_pfe_tcp_socket_list_head = e;
			so_set_upcall(so, &l.work);
			callout_reset(&e->open_timer, pfe_listener_open_timeout_secs * hz, pic_open_timeout, e);
		}
		for (struct pfe_pending_conn *c = l.if_pfe_tcp_socket_list_head, *next; c != nullptr; c = next) {
			next = c->next;
			if (c->timer_fired) {
				pfe_tcp_listener_open_timeout(c);
				continue;
			}
			struct pfe_peer_t *peer = nullptr;
			int attached = 0, error;
			do {
				c->dropped = 0;
				error = if_pfe_peek_peer_info(c, 0, &if_pfe_tcp_listener_stats, &peer, &attached);
			} while (error == EAGAIN && c->dropped);
			if (error == 0 && peer == nullptr && !attached)
				continue;
			pending_unlink(c);
			if (error == 0) {
				c->so = nullptr;   // the peer's now (or a relay instance's control connection)
				if (peer != nullptr) {
					peer->pfe_iri_num = tid;
					pfe_tcp_listener_expand(peer);
				}
				pending_free(c, false);
			} else {
				pending_free(c, true);
			}
		}
		int timo = l.if_pfe_tcp_socket_list_head != nullptr ? hz : 15 * hz;
		if (tsleep(&l.work, PIC_LISTEN_PRI, "piclisten", timo) == EWOULDBLOCK)
			if_pfe_tcp_listener_stats.idle_timeouts++;
	}
}

void if_pic_close_iri_num(int iri, int error)
{
	pic_listener &l = pic_listeners[iri];
	uint16_t tid = if_pic_iris[iri].table_id;
	bool soft = error == ENOTCONN;
	log(LOG_ERR, "%s: error %d, closing all peer connections for iri %d\n", "if_pic_close_iri_num", error, tid);
	log(LOG_INFO, "%s: listener socket %s close iri id %d.\n", "if_pic_close_iri_num", soft ? "soft" : "hard", tid);
	if (l.pic_mgmt_socket != nullptr) {
		struct socket *so = l.pic_mgmt_socket;
		l.pic_mgmt_socket = nullptr;
		so_set_upcall(so, nullptr);
		soclose(so);
	}
	while (struct pfe_pending_conn *e = l.if_pfe_tcp_socket_list_head) {
		pending_unlink(e);
		pending_free(e, true);
	}
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_peer_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p == nullptr || p->pfe_rdp_peer || p->pfe_iri_num != tid || p->pfe_mgmt_state == PFE_MGMT_CLOSED)
			continue;
		uint32_t s = p->pfe_mgmt_state;
		if (!soft) {
			p->pfe_close_reason = PFE_CLOSE_SOCKET_ERROR;
			log(LOG_DEBUG, "closing socket for peer 0x%x, state %d\n", p->pfe_mgmt_addr, (int)s);
			pfe_peer_mark_close(p);
		} else if (s == PFE_MGMT_ONLINE || s == PFE_MGMT_VALID || s == PFE_MGMT_REOPENING) {
			log(LOG_DEBUG, "Mark peer 0x%x for socket close, state %d\n", p->pfe_mgmt_addr, (int)s);
			log(LOG_DEBUG, "%s: Delay reconnect timeout for peer type %d index %d\n", "if_pic_close_iri_num",
			    (int)p->pfe_type, (int)p->pfe_index);
			p->pfe_delay_reconnect = 1;
			pfe_peer_clear_timeout(p);
			pfe_peer_mark_socket_close(p);
		} else {
			log(LOG_DEBUG, "Mark peer 0x%x for close, state %d\n", p->pfe_mgmt_addr, (int)s);
			p->pfe_close_reason = PFE_CLOSE_NO_GLOBAL_MASTER;
			pfe_peer_mark_close(p);
		}
	}
}

} // namespace

void if_pic_iri_enable(uint16_t table_id, int on)
{
	for (auto &iri : if_pic_iris)
		if (iri.table_id == table_id)
			iri.enabled = on != 0;
}

int pic_listener_connect(struct socket *head, struct socket **so_out, struct sockaddr **sa_out, uint16_t table_id)
{
	ACCEPT_LOCK();
	struct socket *so = so_comp_take(head);
	ACCEPT_UNLOCK();
	if (so == nullptr)
		return EWOULDBLOCK;
	struct sockaddr *sa = nullptr;
	int error = soaccept(so, &sa);
	if (error == 0 && (sa == nullptr || sa->sa_family != AF_INET || sa->sa_len < sizeof(struct sockaddr_in)))
		error = EINVAL;
	if (error != 0) {
		log(LOG_ERR, "soaccept failed when trying accept connection, err=%d\n", error);
		free(sa, M_SONAME);
		soclose(so);
		return error;
	}
	uint16_t vks = table_id == PIC_IRI1_TABLE ? 1 : 0;
	bool master = pic_single_pfe_master ? rts_re_is_master(0) || rts_re_is_master(1) : rts_re_is_master(vks);
	if (!master && !(rts_upgrade_state >= 49 && rts_upgrade_state <= 191)) {
		log(LOG_INFO, "%s: RE not VKS %d  master: rejecting IRI %d connection set-up request\n", "pic_listener_connect",
		    vks, table_id);
		free(sa, M_SONAME);
		soclose(so);
		return ECONNREFUSED;
	}
	log(LOG_WARNING, "%s: conn established: mgmt addr=0x%x,\n", "pic_listener_connect",
	    be32dec(&reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr));
	*so_out = so;
	*sa_out = sa;
	return 0;
}

void pfe_tcp_listener_open_timeout(struct pfe_pending_conn *e)
{
	int iri = iri_of_table(e->rtb_id);
	if (iri < 0)
		panic("%s: Invalid iri tid %d\n", "pfe_tcp_listener_open_timeout", (int)e->rtb_id);
	pending_unlink(e);
	log(LOG_ERR, "%s: Peer info msg not received from addr: 0x%x. Socket %p closed.\n", "pfe_tcp_listener_open_timeout",
	    e->tnp_addr, static_cast<void *>(e->so));
	if_pfe_tcp_listener_stats.failures++;
	pending_free(e, true);
}

void if_pic_enable_tcp_keepalive(struct socket *so)
{
	set_int(so, IPPROTO_TCP, TCP_KEEPIDLE, 1000);
	set_int(so, IPPROTO_TCP, TCP_KEEPINTVL, 1000);
	set_int(so, IPPROTO_TCP, TCP_KEEPCNT, 5);
}

int pfe_tcp_listener_expand(struct pfe_peer_t *peer)
{
	struct socket *so = peer->pfe_so;
	if (so == nullptr)
		return EINVAL;
	int linger[2] = {1, 0};
	so_setsockopt(so, SOL_SOCKET, SO_LINGER, linger, sizeof(linger));
	log(LOG_INFO, "peer->pfe_class = %u, pfe_type = %u\n, sync_update = %d", peer->pfe_class, peer->pfe_type, 0);
	int error = set_int(so, SOL_SOCKET, SO_SNDBUF, PIC_PEER_SNDBUF);
	if (error != 0)
		log(LOG_ERR, "pfe_tcp_listener_expand():err snd size\n");
	error = set_int(so, SOL_SOCKET, SO_RCVBUF, peer_rcv_bufsize);
	int idle = peer->pfe_class == PFE_PEER_CLASS_PIC ? 2000 : 1000;
	set_int(so, IPPROTO_TCP, TCP_NODELAY, 1);
	set_int(so, SOL_SOCKET, SO_KEEPALIVE, 1);
	set_int(so, IPPROTO_TCP, TCP_KEEPIDLE, idle);
	set_int(so, IPPROTO_TCP, TCP_KEEPCNT, 5);
	return set_int(so, IPPROTO_TCP, TCP_KEEPINTVL, idle);
}

void if_pic_listen_iri_num(void *arg)
{
	int iri = (int)(intptr_t)arg;
	if (iri < 0 || iri >= PIC_IRI_COUNT)
		panic("%s: Invalid iri number %d\n", "if_pic_listen_iri_num", iri);
	mtx_lock(&Giant);
	pic_listener &l = pic_listeners[iri];
	l.if_pfe_tcp_socket_list_head = nullptr;
	pfe_listener_init();
	pfe_peer_init();
	for (;;) {
		while (!listener_permitted()) {
			tsleep(&pic_peer_listener_wchan, PIC_LISTEN_PRI, "pic_noconn", 0);
			log(LOG_DEBUG, "%s: listener process woken up\n", "if_pic_listen_iri_num");
		}
		int error = if_pic_open_iri_num(iri);
		if (error == 0)
			error = pic_listener_common_task(iri);
		if_pic_close_iri_num(iri, error);
		// A listen socket that cannot be had is tried again once woken.
		if (error != ENOTCONN)
			tsleep(&pic_peer_listener_wchan, PIC_LISTEN_PRI, "pic_noconn", 5 * hz);
	}
}

void if_pic_reset(void)
{
	for (int i = 0; i < PIC_IRI_COUNT; i++) {
		pic_listener &l = pic_listeners[i];
		if (l.pic_mgmt_socket == nullptr)
			continue;
		log(LOG_INFO, "%s: closing listener socket for iri id %d\n", "if_pic_reset_iri", if_pic_iris[i].table_id);
		struct socket *so = l.pic_mgmt_socket;
		l.pic_mgmt_socket = nullptr;
		so_set_upcall(so, nullptr);
		soclose(so);
		wakeup(&l.work);
	}
	log(LOG_DEBUG, "%s: waking up the listener process\n", "if_pic_reset");
	wakeup(&pic_peer_listener_wchan);
}

void if_pic_start_listeners(void *)
{
	for (int i = 0; i < PIC_IRI_COUNT; i++) {
		if (!if_pic_iris[i].enabled || pic_listeners[i].started)
			continue;
		if_pic_num_rt_insts++;
		pic_listeners[i].started = 1;
		if (kthread_create(if_pic_listen_iri_num, (void *)(intptr_t)i, &pic_listeners[i].if_pic_conn_ear, RFHIGHPID, 0,
		    "if_pic_listen%d", i) != 0)
			panic("%s: Cannot start kernel thread number %d", "if_pic_start_listeners", i);
	}
}
SYSINIT(if_pic_listen, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, if_pic_start_listeners, nullptr);
