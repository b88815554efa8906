// Message type 56, subtypes 5 and 6: an L2TP session placed on a unit of
// the switch itself, as access concentrator (a PPPoE unit handed to a
// tunnel, with the long route that recognises the session's packets) or as
// network server (a services unit's L2TP information and its link state);
// and the L2TP events of the services cards to subscribed daemons (type 57).
#include "sys/net/if/if.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ackmem.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/l2tp/rtsock_l2tp.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

rts_listener<rts_l2tp_listener_fn> rts_l2tp_reporters[RTS_MAX_LISTENERS];   // Giant
int rts_l2tp_listeners;

namespace {

constexpr int OP_ADD = 1, OP_DELETE = 3;
constexpr uint32_t IFL_LINK_DOWN = 0x8;
constexpr uint32_t IFL_CHANGE_FLAGS = 16;
// PPPoE reads its tunnel record as eleven words: the forty bytes of the
// tunnel information and four zero bytes behind them.
constexpr uint32_t LAC_TUNNEL_INFO = 44;

// Asks for a kernel-user acknowledgement of the add when the sender may
// have one, and says which way it went.
void ack_request(routecb_t *rtcb, const char *fn, const char *route)
{
	struct proc *p = curthread != nullptr ? curthread->td_proc : nullptr;
	if (rtcb != nullptr && p != nullptr && kuackmem_ackentry_alloc_check(p) == 0) {
		rtcb->rtcb_ack_req = 1;
		rtcb->rtcb_ack_msg_type = RTS_TYPE_L2TP;
		rtcb->rtcb_ack_obj_type = 0;
		log(LOG_DEBUG, "%s ack memory available for %s route addition so setting ack_requested to true\n", fn, route);
		return;
	}
	if (rtcb != nullptr) {
		rtcb->rtcb_ack_req = 0;
		rtcb->rtcb_ack_msg_type = 0;
		rtcb->rtcb_ack_obj_type = 0;
	}
	log(LOG_DEBUG, "%s ack memory not available for %s route addition so setting ack_requested to false\n", fn, route);
}

// The ids and addresses both session kinds need, and their unit.
struct ifl_t *session_unit(const struct l2tpm *m, const struct l2tp_sin *local, const struct l2tp_sin *remote)
{
	if (m->l2tpm_ifl_index == 0 || m->l2tpm_tun_id == 0 || m->l2tpm_sess_id == 0 || m->l2tpm_peer_tun_id == 0 ||
	    m->l2tpm_peer_sess_id == 0 || local->addr == 0 || remote->addr == 0)
		return nullptr;
	return ifl_get_by_index(m->l2tpm_ifl_index);
}

void build_long_prefix(const struct l2tpm *m, const struct l2tp_sin *local, const struct l2tp_sin *remote,
    uint8_t *p)
{
	const char *fn = "l2tp_build_l2tp_long_route_prefix";
	be32enc(p, local->addr);
	be32enc(p + 4, remote->addr);
	p[8] = 17;
	be16enc(p + 9, remote->port);
	be16enc(p + 11, local->port);
	be16enc(p + 13, m->l2tpm_tun_id);
	be16enc(p + 15, m->l2tpm_sess_id);
	uint16_t n;   // the id as the packets carry it
	memcpy(&n, p + 13, sizeof(n));
	log(LOG_DEBUG, "%s tunnel-id = %d tunnel-id = 0x%xn-tunnel-id = %d n-tunnel-id = 0x%x\n", fn, m->l2tpm_tun_id,
	    m->l2tpm_tun_id, n, n);
	log(LOG_DEBUG,
	    "%s: prefix 0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x.0x%2x."
	    "0x%2x\n",
	    fn, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15],
	    p[16]);
}

int lac_session(const struct l2tpm *m, const struct l2tp_sin *local, const struct l2tp_sin *remote,
    uint32_t *ack_index)
{
	const char *fn = "l2tp_lac_session_request";
	struct ifl_t *ifl = session_unit(m, local, remote);
	if (ifl == nullptr)
		return EINVAL;
	uint8_t info[LAC_TUNNEL_INFO] = {};
	memcpy(info, local, sizeof(*local));
	memcpy(info + 16, &m->l2tpm_tun_id, 2);
	memcpy(info + 18, &m->l2tpm_sess_id, 2);
	memcpy(info + 20, remote, sizeof(*remote));
	memcpy(info + 36, &m->l2tpm_peer_tun_id, 2);
	memcpy(info + 38, &m->l2tpm_peer_sess_id, 2);
	if (m->l2tpm_op == OP_ADD) {
		if (int e = pppoe_chan_update_tunnel_func(ifl, OP_ADD, info))
			return e;
		uint8_t prefix[17];
		build_long_prefix(m, local, remote, prefix);
		int e = pppoe_update_lac_route_func(prefix, 136, ifl, m->l2tpm_af, OP_ADD, ack_index);
		if (e != 0) {
			log(LOG_ERR,
			    "%s cannot add lac_long_route for iflid = %d af = %d op = %d local addr = 0x%x  remote addr = "
			    "0x%x ack_index = 0x%x \n",
			    fn, (int)ifl->ifl_index, m->l2tpm_af, m->l2tpm_op, local->addr, remote->addr, *ack_index);
			if (pppoe_chan_update_tunnel_func(ifl, OP_DELETE, nullptr) != 0)
				log(LOG_ERR, "%s cannot update pppoe channelupdate cleanup failed \n", fn);
			*ack_index = 0;
			return e;
		}
		if (m->l2tpm_cfg_len <= 3) {
			log(LOG_ERR, "%s the l2tp_cfg_len is less than the required minimun =%d\n", fn, 4);
			*ack_index = 0;
			return 0;
		}
		log(LOG_DEBUG, "%s l2tpm_cfg_len =%d l2tpm_cfg_ptr = %p\n", fn, (int)m->l2tpm_cfg_len,
		    (void *)(uintptr_t)m->l2tpm_cfg_ptr);
		if (m->l2tpm_cfg_ptr != 0) {
			uint32_t v = *ack_index;
			if (int ce = copyout(&v, m->l2tpm_cfg_ptr, sizeof(v)))
				return ce;
		}
		return 0;
	}
	if (int e = pppoe_chan_update_tunnel_func(ifl, OP_DELETE, nullptr)) {
		log(LOG_ERR, "%s pppoe channel  update failed ifl_index = %d op = %d err = %d \n", fn, (int)ifl->ifl_index,
		    m->l2tpm_op, e);
		return e;
	}
	if (int e = pppoe_update_lac_route_func(nullptr, 0, ifl, m->l2tpm_af, OP_DELETE, ack_index)) {
		log(LOG_ERR, "%s lac route update failed ifl_index = %d op = %d err = %d \n", fn, (int)ifl->ifl_index,
		    m->l2tpm_op, e);
		return e;
	}
	log(LOG_DEBUG, "%s lac session deleted successfullyifl_index = %d", fn, (int)ifl->ifl_index);
	return 0;
}

} // namespace

int rts_l2tp_lac_sessionmproc(struct l2tpm *m, const struct l2tp_sin *local, const struct l2tp_sin *remote,
    routecb_t *rtcb)
{
	if (m->l2tpm_op != OP_ADD && m->l2tpm_op != OP_DELETE)
		return EOPNOTSUPP;
	if (m->l2tpm_op == OP_ADD)
		ack_request(rtcb, "rts_l2tp_lac_sessionmproc", "lac");
	l2tp_dump_l2tpm(m, local, remote);
	if (pppoe_chan_update_tunnel_func == nullptr || pppoe_update_lac_route_func == nullptr)
		return EOPNOTSUPP;
	uint32_t ack = 0;
	int e = lac_session(m, local, remote, &ack);
	log(LOG_DEBUG, "%s returning err = %d rt_add_ack_index = 0x%x \n", "l2tp_lac_session_request", e, ack);
	return e;
}

int rts_l2tp_lns_sessionmproc(struct l2tpm *m, const struct l2tp_sin *local, const struct l2tp_sin *remote,
    routecb_t *rtcb)
{
	if (m->l2tpm_op != OP_ADD && m->l2tpm_op != OP_DELETE)
		return EOPNOTSUPP;
	if (m->l2tpm_op == OP_ADD)
		ack_request(rtcb, "rts_l2tp_lns_sessionmproc", "lns");
	l2tp_dump_l2tpm(m, local, remote);
	struct ifl_t *ifl = session_unit(m, local, remote);
	if (ifl == nullptr)
		return EINVAL;
	struct ifl_l2tp_info *l = &ifl->ifl_l2tp;
	if (m->l2tpm_op == OP_ADD) {
		l->state = 1;
		l->peer_sess_id = m->l2tpm_peer_sess_id;
		l->peer_tun_id = m->l2tpm_peer_tun_id;
		l->local_addr = local->addr;
		l->local_port = local->port;
		l->remote_addr = remote->addr;
		l->remote_port = remote->port;
		l->rtb_id = m->l2tpm_lns_rtb_id;
		l->flag = m->l2tpm_lns_flag != 0 ? 1 : 0;
		ifl->ifl_flags &= ~IFL_LINK_DOWN;
	} else {
		// The ports and the table stay for the next session.
		l->state = 0;
		l->peer_sess_id = 0;
		l->peer_tun_id = 0;
		l->local_addr = 0;
		l->remote_addr = 0;
		l->flag = 0;
		ifl->ifl_flags |= IFL_LINK_DOWN;
	}
	ifl_change(ifl, IFL_CHANGE_FLAGS);
	return 0;
}

// ---- events ----

int rts_l2tp_register(int remove, rts_l2tp_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_l2tp_reporters, &rts_l2tp_listeners, remove, cb, arg);
}

void rts_l2tp_report(int op, const uint8_t *data, uint32_t len)
{
	if (op != 1)
		return;
	for (int i = 0; i < rts_l2tp_listeners; i++)
		rts_l2tp_reporters[i].cb(rts_l2tp_reporters[i].arg, op, data, len);
}

uint32_t rts_l2tp_eventmlen(uint32_t len) { return L2TP_EVENT_HDRLEN + (((len & 0xffff) + 3u) & ~3u); }

uint32_t rts_l2tp_eventmput(int op, const uint8_t *data, uint32_t len, uint8_t *msg)
{
	uint32_t n = len & 0xffff, total = rts_l2tp_eventmlen(len);
	memset(msg, 0, total);
	struct l2tp_event_msg h = {};
	h.version = L2TP_EVENT_VERSION;
	h.type = RTS_TYPE_L2TP_EVENT;
	h.op = (uint8_t)op;
	h.len = total;
	h.data_off = L2TP_EVENT_HDRLEN;
	h.data_len = n;
	memcpy(msg, &h, sizeof(h));
	if (n != 0)
		memcpy(msg + L2TP_EVENT_HDRLEN, data, n);
	return L2TP_EVENT_HDRLEN + n + (uint32_t)((4 - n % 4) % 4);
}

int rts_l2tp_reporter(void *arg, int op, const uint8_t *data, uint32_t len)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (list == nullptr || LIST_EMPTY(list))
		return 0;
	if (!rts_topic_someone_takes(list, 0, RTS_TYPE_L2TP_EVENT, LR_ANY))
		return 0;
	// Delivery takes a plain message of one piece only: a longer event is
	// lost, and the subscribers see the gap.
	uint32_t total = rts_l2tp_eventmlen(len);
	if (total > RTS_MAX_PLAIN_LEN || len > 0xffff) {
		rts_bumpseq(list, 0, RTS_TYPE_L2TP_EVENT);
		return 0;
	}
	struct mbuf *m = rts_getbuf((int)total, nullptr, 0);
	auto *b = static_cast<uint8_t *>(m != nullptr ? malloc(total, M_TEMP, M_NOWAIT) : nullptr);
	if (b == nullptr) {
		if (m != nullptr)
			m_freem(m);
		rts_bumpseq(list, 0, RTS_TYPE_L2TP_EVENT);
		return 0;
	}
	if (rts_l2tp_eventmput(op, data, len, b) != total)
		panic("%s length mismatch", "rts_l2tp_reporter");
	m_copyback(m, 0, (int)total, b);
	free(b, M_TEMP);
	rts_input(m, 0, list, LR_ANY, RTS_TOPIC_NONE, nullptr);
	return 0;
}

namespace {

int topic_l2tp_register(int unregister, struct rts_topic_list *list)
{
	return rts_l2tp_register(unregister, rts_l2tp_reporter, list);
}

void rts_l2tp_session_init(void *)
{
	rts_topic_register[RTS_TOPIC_L2TP] = topic_l2tp_register;
}

} // namespace

SYSINIT(rts_l2tp_session, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_l2tp_session_init, nullptr);
