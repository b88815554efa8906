// The routing-socket family: its protocol switch, the life of a control
// block (attach, detach, disconnect, shutdown), the request-history timer,
// sequence bumps and the sender identity of the request under way.
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/netrtsock/cp/rtsock_collector.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_policy.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/param.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_PEERSTATS, "peerstats", "routing-socket peer sets");
MALLOC_DEFINE(M_RTSSTATS, "rtsstats", "routing-socket request statistics");
MALLOC_DEFINE(M_RTSROUTE, "rtsroute", "routes resolved by routing sockets");
MALLOC_DEFINE(M_RTSKEEP, "rtskeep", "routing-socket kept buffers and addresses");
MALLOC_DEFINE(M_RTSMSG, "rtsmsg", "large routing-socket messages");
// FC-fabric messages (type 94) decode but have no handler; nothing is
// taken from their type.
MALLOC_DEFINE(M_FC_FABRIC, "fc_fabric", "FC-fabric messages");

uint32_t rts_sendspace = 32768;
uint32_t rts_recvspace = 32768;
uint32_t rts_ifstate_sendspace = 524288;
uint32_t rts_ifstate_recvspace = 524288;

// Giant guards every global of this file.
struct routecb_head routecb_list = TAILQ_HEAD_INITIALIZER(routecb_list);
struct rts_topic_list rts_topics[RTS_N_TOPICS];
struct rts_global_stats_t rts_global_stats;

int rts_delayed_wakeup;
TUNABLE_INT("net.rts_delayed_wakeup", &rts_delayed_wakeup);
SYSCTL_INT(_net, OID_AUTO, rts_delayed_wakeup, CTLFLAG_RD, &rts_delayed_wakeup, 0, "Stagger wakeup of consumers");
int rts_ifs_client_async_bulk_disabled;
SYSCTL_INT(_net, OID_AUTO, rts_ifs_client_async_bulk_disabled, CTLFLAG_RW, &rts_ifs_client_async_bulk_disabled, 0,
    "Disable async ifstate bulking");
int rts_ifilter_enable;
int rts_ifs_client_async_bulk;
uint32_t rts_ifilter_set, rts_ifilter_notset;

namespace {

constexpr uint32_t RTS_HISTORY_SLOTS = 60;
constexpr int RTS_HISTORY_TICKS = 20;   // slow-timer calls per slot: 10 s
int rts_slowtimo_calls;

void rtcb_free(routecb_t *rtcb)
{
	if (rtcb->rtcb_max_peers > RTCB_MIN_PEERS && rtcb->rtcb_peer_set.bytes != nullptr)
		free(rtcb->rtcb_peer_set.bytes, M_PEERSTATS);
	free(rtcb, M_PCB);
}

void rts_usr_abort(struct socket *) { panic("rts_usrreq"); }

int rts_usr_accept(struct socket *, struct sockaddr **) { panic("rts_usrreq"); }

int rts_usr_attach(struct socket *so, int proto, struct thread *td)
{
	if (sotortcb(so) != nullptr)
		panic("rts_usrreq PRU_ATTACH");
	routecb_t *rtcb = (routecb_t *)malloc(sizeof(*rtcb), M_PCB, M_NOWAIT | M_ZERO);
	if (rtcb == nullptr)
		return ENOBUFS;
	LIST_INIT(&rtcb->rtcb_listen);
	LIST_INIT(&rtcb->rtcb_routes);
	LIST_INIT(&rtcb->rtcb_close_cbs);
	int32_t peers = rts_services.pfe_stat_get_max_peer != nullptr ? rts_services.pfe_stat_get_max_peer() : 0;
	rtcb->rtcb_max_peers = peers > RTCB_MIN_PEERS ? peers : RTCB_MIN_PEERS;
	if (rtcb->rtcb_max_peers > RTCB_MIN_PEERS) {
		rtcb->rtcb_peer_set.bytes =
		    (uint8_t *)malloc((size_t)(rtcb->rtcb_max_peers + 7) / 8, M_PEERSTATS, M_WAITOK | M_ZERO);
		if (rtcb->rtcb_peer_set.bytes == nullptr) {
			free(rtcb, M_PCB);
			return ENOMEM;
		}
	}
	if (rts_services.policy_attach != nullptr) {
		int error = rts_services.policy_attach(rtcb, td);
		if (error != 0) {
			rtcb_free(rtcb);
			so->so_pcb = nullptr;
			return error;
		}
	}
	rtcb->rtcb_socket = so;
	rtcb->rtcb_pid = td != nullptr && td->td_proc != nullptr ? td->td_proc->p_pid : 0;
	rtcb->rtcb_proto = (uint8_t)proto;
	rtcb->rtcb_sender_id = RTCB_SENDER_ID_DEFAULT;
	rtcb->rtcb_nhlist_attr = RTCB_NHLIST_ATTR_DEFAULT;
	rtcb->rtcb_own_types = 0;
	rtcb->rtcb_flags = 0;
	if (td != nullptr && priv_check(td, PRIV_NET_CONTROL) == 0)
		rtcb->rtcb_flags |= RTCB_FLAG_PRIVILEGED;
	rtcb->rtcb_slave_perms = RTCB_SLAVE_PERMS;
	rtcb->rtcb_master_perms = RTCB_MASTER_PERMS;
	rtcb->rtcb_local_slave_perms = RTCB_LOCAL_SLAVE_PERMS;
	rtcb->rtcb_perm_fail = 0;
	rtcb->rtcb_scratch_all_ones = 0xffffffffu;
	rtcb->rtcb_scratch_nh_idx = null_nh_idx;
	if (rts_services.ifilter_supported) {
		int apply = 1;
		if (rts_services.ifilter_proc_hook != nullptr && td != nullptr && td->td_proc != nullptr)
			rts_services.ifilter_proc_hook(td->td_proc->p_comm, &apply);
		if (apply) {
			rtcb->rtcb_opts |= RTCB_OPT_IFILTER;
			rts_ifilter_set++;
		} else
			rts_ifilter_notset++;
	}
	int error = soreserve(so, rts_sendspace, rts_recvspace);
	if (error != 0) {
		if (rts_services.policy_detach != nullptr)
			rts_services.policy_detach(rtcb);
		rtcb_free(rtcb);
		so->so_pcb = nullptr;
		return error;
	}
	TAILQ_INSERT_TAIL(&routecb_list, rtcb, rtcb_link);
	so->so_pcb = rtcb;
	soisconnected(so);
	return 0;
}

void rts_usr_detach(struct socket *so)
{
	routecb_t *rtcb = sotortcb(so);
	if (rtcb == nullptr)
		return;
	if (rts_delayed_wakeup)
		rts_kern_socket_close(so);
	if (rts_services.filters_drop != nullptr)
		rts_services.filters_drop(rtcb);
	// A collector statistics answer still owed to the socket is dropped.
	if (rts_cp_pic_ops.socket_gone != nullptr)
		rts_cp_pic_ops.socket_gone(so);
	rts_listen_drop_all(rtcb);
	// The stream's client goes with its socket: nothing may wake or feed a
	// freed control block.
	if (rtcb->rtcb_client != nullptr)
		rts_ifstate_client_close(rtcb->rtcb_client);
	if (rts_services.policy_detach != nullptr)
		rts_services.policy_detach(rtcb);
	if (rtcb->rtcb_ifmulti != nullptr && rts_services.delifmulti != nullptr)
		rts_services.delifmulti(rtcb);
	if (rtcb->rtcb_keep_buf != nullptr) {
		free(rtcb->rtcb_keep_buf, M_RTSKEEP);
		rtcb->rtcb_keep_buf = nullptr;
	}
	if (rtcb->rtcb_trace_notify & RTCB_TRACE_REGISTERED)
		rts_iftrace_register_for_notification(rtcb, 1);
	if (rts_services.sysstats_unlink != nullptr)
		rts_services.sysstats_unlink(rtcb);
	rtcb_route_t *rr;
	while ((rr = LIST_FIRST(&rtcb->rtcb_routes)) != nullptr) {
		LIST_REMOVE(rr, rr_link);
		bool priv = rts_services.rt_is_private != nullptr && rts_services.rt_is_private(rr->rr_route);
		if (!rts_re_state.is_rep[0] || priv) {
			if (rts_services.rtr_delete != nullptr)
				rts_services.rtr_delete(rr->rr_arg, rr->rr_route);
		} else if (rts_services.rtr_detach_nh_ident != nullptr)
			rts_services.rtr_detach_nh_ident(rr->rr_route);
		free(rr, M_RTSROUTE);
	}
	if (rtcb->rtcb_stats != nullptr) {
		free(rtcb->rtcb_stats, M_RTSSTATS);
		rtcb->rtcb_stats = nullptr;
	}
	so->so_pcb = nullptr;
	TAILQ_REMOVE(&routecb_list, rtcb, rtcb_link);
	struct rtcb_close_cb *cb;
	while ((cb = LIST_FIRST(&rtcb->rtcb_close_cbs)) != nullptr) {
		LIST_REMOVE(cb, cc_link);
		cb->cc_fn(cb);
	}
	rtcb_free(rtcb);
}

int rts_usr_bind(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }

int rts_usr_connect(struct socket *, struct sockaddr *, struct thread *) { return EOPNOTSUPP; }

int rts_usr_control(struct socket *, uint32_t, caddr_t, struct ifl_t *, struct thread *) { return EOPNOTSUPP; }

int rts_usr_disconnect(struct socket *so)
{
	if (sotortcb(so) == nullptr)
		return EINVAL;
	soisdisconnected(so);
	if (so->so_state & SS_NOFDREF)
		rts_usr_detach(so);
	return 0;
}

int rts_usr_listen(struct socket *, int, struct thread *) { return EOPNOTSUPP; }

int rts_usr_sockaddr(struct socket *so, struct sockaddr **nam)
{
	if (sotortcb(so) == nullptr)
		return EINVAL;
	// The caller frees names as socket names.
	struct sockaddr *sa = (struct sockaddr *)malloc(2, M_SONAME, M_WAITOK | M_ZERO);
	if (sa == nullptr)
		return ENOBUFS;
	sa->sa_len = 2;
	sa->sa_family = AF_ROUTE;
	*nam = sa;
	return 0;
}

int rts_usr_rcvd(struct socket *, int) { return EOPNOTSUPP; }

int rts_usr_rcvoob(struct socket *, struct mbuf *, int) { return EOPNOTSUPP; }

int rts_usr_send(struct socket *so, int, struct mbuf *m, struct sockaddr *, struct mbuf *control, struct thread *)
{
	if (sotortcb(so) == nullptr) {
		m_freem(m);
		if (control != nullptr)
			m_freem(control);
		return EINVAL;
	}
	if (control != nullptr) {
		bool has_data = m_length(control, nullptr) != 0;
		m_freem(control);
		if (has_data) {
			m_freem(m);
			return EINVAL;
		}
	}
	// A negative result (a handler's or the veto's) is no error of the
	// writer, and must not reach the system call as one: there it would
	// restart the call and repeat the request.
	int error = rts_output(m, so);
	return error < 0 ? 0 : error;
}

int rts_usr_sense(struct socket *so, struct stat *) { return sotortcb(so) == nullptr ? EINVAL : 0; }

int rts_usr_shutdown(struct socket *so)
{
	if (sotortcb(so) == nullptr)
		return EINVAL;
	socantsendmore(so);
	return 0;
}

struct pr_usrreqs rts_usrreqs = {
	.pru_abort = rts_usr_abort,
	.pru_accept = rts_usr_accept,
	.pru_attach = rts_usr_attach,
	.pru_bind = rts_usr_bind,
	.pru_connect = rts_usr_connect,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = rts_usr_control,
	.pru_detach = rts_usr_detach,
	.pru_disconnect = rts_usr_disconnect,
	.pru_listen = rts_usr_listen,
	.pru_peeraddr = rts_usr_sockaddr,
	.pru_rcvd = rts_usr_rcvd,
	.pru_rcvoob = rts_usr_rcvoob,
	.pru_send = rts_usr_send,
	.pru_sense = rts_usr_sense,
	.pru_shutdown = rts_usr_shutdown,
	.pru_sockaddr = rts_usr_sockaddr,
	.pru_soreceive = rts_usr_receive,
	.pru_sopoll = rts_usr_poll,
};

void rts_slowtimo(void)
{
	if (++rts_slowtimo_calls < RTS_HISTORY_TICKS)
		return;
	rts_slowtimo_calls = 0;
	struct rts_write_history *h = rts_global_stats.history;
	if (h == nullptr)
		return;
	h->cur = (uint16_t)((h->cur + 1) % h->size);
	h->count[h->cur] = 0;
}

void rts_init(void)
{
	TAILQ_INIT(&routecb_list);
	for (uint32_t t = 0; t < RTS_N_TOPICS; t++)
		LIST_INIT(&rts_topics[t]);
	struct rts_write_history *h =
	    (struct rts_write_history *)malloc(sizeof(*h), M_TEMP, M_NOWAIT | M_ZERO);
	if (h != nullptr)
		h->size = RTS_HISTORY_SLOTS;
	rts_global_stats.history = h;
	if (rts_services.ifilter_supported)
		rts_ifilter_enable = 1;
	if (rts_services.async_bulk_supported)
		rts_ifs_client_async_bulk = 1;
	rts_re_state_update();
	rts_policy_register();
	rts_ifstate_client_type_register(IFSTATE_CLIENT_USER_DAEMON,
	    reinterpret_cast<const struct rts_ifstate_client_methods *>(&rtsock_client_methods));
	rts_msgproc_register(RTS_TYPE_IFSTATE, rts_ifsmproc);
	rts_ifstate_client_notify_create();
}

} // namespace

extern struct domain routedomain;

static struct protosw routesw[] = {
	{ SOCK_SEQPACKET, &routedomain, 0, PR_ATOMIC, nullptr, rts_output, nullptr, rts_ctloutput, nullptr, nullptr,
	    nullptr, rts_slowtimo, nullptr, &rts_usrreqs },
};

struct domain routedomain = { AF_ROUTE, "route", rts_init, nullptr, nullptr, nullptr, routesw,
	&routesw[nitems(routesw)], nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr };

DOMAIN_SET(route);

void rts_history_count_write(void)
{
	struct rts_write_history *h = rts_global_stats.history;
	if (h != nullptr)
		h->count[h->cur]++;
}

int rtcb_add_route(routecb_t *rtcb, void *route, void *arg)
{
	if (rtcb == nullptr || route == nullptr)
		return EINVAL;
	rtcb_route_t *rr;
	LIST_FOREACH(rr, &rtcb->rtcb_routes, rr_link)
		if (rr->rr_route == route)
			return EEXIST;
	rr = (rtcb_route_t *)malloc(sizeof(*rr), M_RTSROUTE, M_NOWAIT | M_ZERO);
	if (rr == nullptr)
		return ENOMEM;
	rr->rr_route = route;
	rr->rr_arg = arg;
	LIST_INSERT_HEAD(&rtcb->rtcb_routes, rr, rr_link);
	return 0;
}

void rtcb_delete_route(routecb_t *rtcb, void *route)
{
	if (rtcb == nullptr || route == nullptr)
		return;
	rtcb_route_t *rr;
	LIST_FOREACH(rr, &rtcb->rtcb_routes, rr_link) {
		if (rr->rr_route == route) {
			LIST_REMOVE(rr, rr_link);
			free(rr, M_RTSROUTE);
			return;
		}
	}
}

static bool rts_bumpseq_wanted(rtcb_listen_t *rl, int proto, int type)
{
	if (rl->rl_proto != 0 && rl->rl_proto != proto)
		return false;
	routecb_t *cur = current_rtcb;
	routecb_t *rtcb = rl->rl_rtcb_p;
	if (cur != nullptr && cur->rtcb_pid == rtcb->rtcb_pid) {
		bool own_type = type >= 0 && type < 64 && (rtcb->rtcb_own_types & (1ull << type)) != 0;
		if (!own_type && (rtcb->rtcb_flags & RTCB_FLAG_OWN_ALL) == 0)
			return false;
	}
	return true;
}

void rts_bumpseq(struct rts_topic_list *list, int proto, int type)
{
	rtcb_listen_t *rl;
	LIST_FOREACH(rl, list, rl_topic)
		if (rts_bumpseq_wanted(rl, proto, type))
			rl->rl_rtcb_p->rtcb_seq++;
}

void rts_bumpseq_lr(struct rts_topic_list *list, int proto, int type, uint16_t lr)
{
	rtcb_listen_t *rl;
	LIST_FOREACH(rl, list, rl_topic)
		if (rl->rl_rtcb_p->rtcb_socket->so_lrid == lr && rts_bumpseq_wanted(rl, proto, type))
			rl->rl_rtcb_p->rtcb_seq++;
}

bool lr_rtcb_match(uint16_t lr, routecb_t *rtcb)
{
	uint8_t want = (uint8_t)lr;
	uint8_t have = (uint8_t)rtcb->rtcb_socket->so_lrid;
	return want == 255 || have == 255 || want == have;
}

uint32_t rts_ifstate_sender_pid(void)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr || rtcb->rtcb_sender_id == 1)
		return 0;
	return (uint32_t)rtcb->rtcb_pid;
}

uint32_t rts_ifstate_sender_global(void)
{
	routecb_t *rtcb = current_rtcb;
	return rtcb != nullptr ? rtcb->rtcb_global_seq : curthread->td_rts_global_seq;
}

uint32_t rts_ifstate_sender_rtsid(void)
{
	routecb_t *rtcb = current_rtcb;
	if (rtcb == nullptr)
		return 1;
	return rts_re_state.is_rep[0] ? rtcb->rtcb_src_id : rtcb->rtcb_sender_id;
}

int rts_rtcb_read_mode(routecb_t *rtcb)
{
	return rts_re_state.is_rep[0] && (rtcb->rtcb_slave_perms & 1) == 0 ? 1 : 0;
}

// The methods of ifstate client type 0, a routing socket in asynchronous
// mode; the owner is the address of the socket's rtcb_client field.
void rts_ifstate_handle_client_open(struct rts_ifstate_client **owner, uint64_t *interest)
{
	if (rts_services.stp_handle_client_open != nullptr)
		rts_services.stp_handle_client_open(owner, interest);
}

void rts_ifstate_handle_client_close(struct rts_ifstate_client **owner)
{
	if (rts_services.stp_handle_client_close != nullptr)
		rts_services.stp_handle_client_close(owner);
}

const struct rtsock_client_methods_t rtsock_client_methods = {
	rts_ifstate_wakeup,
	rts_ifstate_handle_client_open,
	rts_ifstate_handle_client_close,
};
