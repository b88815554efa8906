// The plain request path of the routing socket: the 24-byte header's
// checks in their fixed order, the permission model, request statistics,
// input listeners, the veto, dispatch and the echo of a handler's reply.
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/netrtsock/rtsock_ipsec.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Required bits of each operation 0..9.
const uint8_t rts_master_perms[RTM_N_OPS] = { 17, 63, 63, 63, 17, 17, 63, 63, 63, 63 };
const uint8_t rts_slave_perms[RTM_N_OPS] = { 5, 15, 15, 15, 5, 5, 15, 15, 15, 15 };
const uint8_t rts_local_slave_perms[RTM_N_OPS] = { 20, 60, 60, 60, 20, 20, 60, 60, 60, 60 };

// Giant guards every global of this file.
uint32_t rtcb_global;
struct rts_inputreporter_t rts_inputreporters[RTS_MAX_INPUTLISTENERS];
int rts_inputlisteners;
int (*rts_veto)(const void *hdr, struct socket *so);

int rts_rtcb_filter_fail_log;
SYSCTL_INT(_net, OID_AUTO, rts_rtcb_filter_fail_log, CTLFLAG_RW, &rts_rtcb_filter_fail_log, 0,
    "Log rtsocket filter failures");

int rts_get_scope(uint8_t flags)
{
	if (flags & RTS_FLAG_PRIVATE)
		return RTS_SCOPE_PRIVATE;
	if (flags & RTS_FLAG_CHASSIS_LOCAL)
		return RTS_SCOPE_CHASSIS_LOCAL;
	return RTS_SCOPE_GLOBAL;
}

// Permissions.

static bool rts_perm_pass(uint8_t have, uint8_t required) { return (have & required) == required; }

// Products that allow chassis-local scope outside virtual-chassis mode.
static bool rts_product_allows_local(uint32_t p)
{
	return p == 96 || p == 136 || (p >= 142 && p <= 148) || (p >= 156 && p <= 161) || p == 168 || p == 169;
}

bool rts_chassis_local_allowed(void)
{
	return rts_re_state.vc || rts_product_allows_local(rts_re_state.product_type);
}

bool rts_rtcb_master_perms_ok(routecb_t *rtcb, int op)
{
	if (rtcb == nullptr)
		return true;
	if (op < 0 || op >= RTM_N_OPS)
		panic("Assertion %s (file %s, line %d) failed!", "op < RTM_N_OPS", __FILE__, __LINE__);
	return rts_perm_pass(rtcb->rtcb_master_perms, rts_master_perms[op]);
}

bool rts_rtcb_op_ok(routecb_t *rtcb, int scope, int op)
{
	if (rtcb == nullptr)
		return true;
	if (op < 0 || op >= RTM_N_OPS)
		panic("Assertion %s (file %s, line %d) failed!", "op < RTM_N_OPS", __FILE__, __LINE__);
	if (scope == RTS_SCOPE_PRIVATE || scope == 3)
		return true;
	const struct rts_re_state &st = rts_re_state;
	if (scope == RTS_SCOPE_CHASSIS_LOCAL) {
		if (!rts_chassis_local_allowed()) {
			log(LOG_INFO, "%s scope CHASSIS_LOCAL is not allowed in non-VC mode\n", "rts_rtcb_op_ok");
			return false;
		}
		if (!st.is_rep[1])
			return true;
	}
	if ((st.pmaster || st.pbackup) && !st.is_rep[0]) {
		if ((rtcb->rtcb_slave_perms & 0x40) && (rtcb->rtcb_perm_fail & RTCB_PERM_FAIL_SLAVE) &&
		    !rts_perm_pass(rtcb->rtcb_slave_perms, rts_slave_perms[op]))
			return false;
		return rts_perm_pass(rtcb->rtcb_master_perms, rts_master_perms[op]);
	}
	if (scope == RTS_SCOPE_CHASSIS_LOCAL) {
		if (rts_perm_pass(rtcb->rtcb_local_slave_perms, rts_local_slave_perms[op]))
			return true;
		rtcb->rtcb_perm_fail |= RTCB_PERM_FAIL_LOCAL;
		return false;
	}
	if (rts_perm_pass(rtcb->rtcb_slave_perms, rts_slave_perms[op]))
		return true;
	rtcb->rtcb_perm_fail |= RTCB_PERM_FAIL_SLAVE;
	if (rts_rtcb_filter_fail_log)
		log(LOG_ERR, "%s:Filter fail for tcb=0x%p, private=%d, op=%d, slave_perms=0x%x, required=0x%x\n",
		    "rts_rtcb_filter_fail", (void *)rtcb, scope == RTS_SCOPE_PRIVATE, op, rtcb->rtcb_slave_perms,
		    rts_slave_perms[op]);
	return false;
}

bool rts_rtcb_sync_op_ok(routecb_t *rtcb, int scope, int op, void *object, int type)
{
	if (!rts_rtcb_op_ok(rtcb, scope, op))
		return false;
	return rts_services.filter_sync == nullptr || rts_services.filter_sync(rtcb, object, type);
}

// Statistics.

static struct rts_msg_stat *rts_stat(routecb_t *rtcb, int kind, uint8_t type, uint8_t op)
{
	if (rtcb == nullptr || rtcb->rtcb_stats == nullptr || type >= RTS_N_TYPES || op >= RTM_N_OPS)
		return nullptr;
	return &rtcb->rtcb_stats->s[kind][type][op];
}

void rts_count_request(routecb_t *rtcb, int kind, uint8_t type, uint8_t op, uint32_t len)
{
	struct rts_msg_stat *st = rts_stat(rtcb, kind, type, op);
	if (st == nullptr)
		return;
	st->requests++;
	st->request_bytes += len;
	if (len > st->max_request_len)
		st->max_request_len = len;
}

void rts_count_reply(routecb_t *rtcb, int kind, uint8_t type, uint8_t op, uint32_t len)
{
	struct rts_msg_stat *st = rts_stat(rtcb, kind, type, op);
	if (st == nullptr)
		return;
	st->replies++;
	st->reply_bytes += len;
	if (len > st->max_reply_len)
		st->max_reply_len = len;
}

// Input listeners.

int rts_inputregister(int unregister, rts_inputreport_fn *callback, void *arg)
{
	if (!unregister) {
		if (rts_inputlisteners >= RTS_MAX_INPUTLISTENERS)
			return 0;
		rts_inputreporters[rts_inputlisteners].callback = callback;
		rts_inputreporters[rts_inputlisteners].arg = arg;
		rts_inputlisteners++;
		return 1;
	}
	for (int i = 0; i < rts_inputlisteners; i++) {
		if (rts_inputreporters[i].callback == callback && rts_inputreporters[i].arg == arg) {
			for (int j = i + 1; j < rts_inputlisteners; j++)
				rts_inputreporters[j - 1] = rts_inputreporters[j];
			rts_inputlisteners--;
			rts_inputreporters[rts_inputlisteners] = {};
			return 1;
		}
	}
	return 0;
}

void rts_inputreport(struct mbuf *m, uint8_t op, routecb_t *rtcb, int encoded)
{
	if (rts_op_is_read(op))
		return;
	for (int i = 0; i < rts_inputlisteners; i++)
		rts_inputreporters[i].callback(rts_inputreporters[i].arg, m, rtcb, encoded);
}

// Per-request state of the control block, valid during one request only.
void rts_request_reset(routecb_t *rtcb)
{
	rtcb->rtcb_type = 0;
	rtcb->rtcb_op = 0;
	rtcb->rtcb_addi_valid = 0;
	rtcb->rtcb_addi = nullptr;
	rtcb->rtcb_pfestati = nullptr;
	rtcb->rtcb_scratch_all_ones = 0xffffffffu;
	rtcb->rtcb_scratch_byte = 0;
	rtcb->rtcb_scratch_nh_idx = null_nh_idx;
	for (int i = 0; i < RTCB_SCRATCH_WORDS; i++)
		rtcb->rtcb_scratch_words[i] = 0;
	rts_peer_set_clear(rtcb);
}

void rts_request_clear_ack(routecb_t *rtcb)
{
	rtcb->rtcb_ack_req = 0;
	rtcb->rtcb_ack_msg_type = 0;
	rtcb->rtcb_ack_obj_type = 0;
	rts_request_reset(rtcb);
}

void rts_peer_set_clear(routecb_t *rtcb)
{
	if (rtcb->rtcb_max_peers > RTCB_MIN_PEERS)
		bzero(rtcb->rtcb_peer_set.bytes, (size_t)(rtcb->rtcb_max_peers + 7) / 8);
	else
		rtcb->rtcb_peer_set.inline_set = 0;
}

// After a handler that did not fail: the synchronous peer update with the
// requester as current_rtcb, then the request's fields are reset.
void rts_request_finish(routecb_t *rtcb)
{
	routecb_t *saved = current_rtcb;
	current_rtcb = rtcb;
	rtcb->rtcb_type = 0;
	rtcb->rtcb_op = 0;
	rtcb->rtcb_addi_valid = 0;
	rts_peer_set_clear(rtcb);
	if (rts_services.peer_update_synchronous_all != nullptr)
		rts_services.peer_update_synchronous_all(rtcb->rtcb_ack_expected);
	rts_request_reset(rtcb);
	current_rtcb = saved;
	rtcb->rtcb_ack_expected = 0;
	if (rts_services.check_exit_point_pending_ops != nullptr)
		rts_services.check_exit_point_pending_ops();
}

void rts_request_begin(routecb_t *rtcb, uint8_t type, uint8_t op, struct mbuf *request)
{
	if (!rts_re_state.is_rep[0] && type != 14)
		rts_keep_buf_release(rtcb);
	rtcb->rtcb_request = request;
	if (rts_op_syncs_peers(op))
		curthread->td_pflags |= TDP_RTS_SYNCUPD;
}

void rts_request_end(routecb_t *rtcb, int result)
{
	if (result > 0) {
		rts_request_reset(rtcb);
		rtcb->rtcb_ack_expected = 0;
	} else
		rts_request_finish(rtcb);
	curthread->td_pflags &= ~TDP_RTS_SYNCUPD;
	rtcb->rtcb_request = nullptr;
}

bool rts_op_syncs_peers(uint8_t op)
{
	return op == RTM_ADD || op == RTM_CHANGE || op == RTM_DELETE || op == RTM_DELETEALL || op == RTM_ADDGET ||
	    op == RTM_CHANGEGET;
}

void rts_keep_buf_release(routecb_t *rtcb)
{
	if (rtcb->rtcb_keep_buf != nullptr) {
		free(rtcb->rtcb_keep_buf, M_RTSKEEP);
		rtcb->rtcb_keep_buf = nullptr;
	}
}

int rts_run_veto(const void *hdr, struct socket *so, routecb_t *rtcb, uint8_t type, uint8_t op, uint32_t len)
{
	if (rts_veto == nullptr)
		return 0;
	int r = rts_veto(hdr, so);
	if (r == ENOBUFS) {
		rts_global_stats.vetoed++;
		rts_count_request(rtcb, RTS_STAT_VETOED, type, op, len);
		return ENOBUFS;
	}
	if (r != 0) {
		rts_global_stats.veto_other++;
		if (r > 0)
			rts_count_request(rtcb, RTS_STAT_VETOED, type, op, len);
	}
	return r;
}

bool rts_is_idl_msg(struct mbuf *m)
{
	if (m == nullptr || m->m_len <= 3)
		return false;
	uint32_t w = le32dec(mtod(m, const uint8_t *));
	return w == RTS_IDL_TLV_MAGIC || w == RTS_IDL_IDR_MAGIC;
}

// A chain whose first buffer is short starts with one cluster holding at
// least 1024 bytes (or all of it), so handlers read their header in place.
static struct mbuf *rts_coalesce(struct mbuf *m)
{
	if (m->m_next == nullptr || m->m_len >= 1024)
		return m;
	struct mbuf *n = m_getcl(M_NOWAIT, MT_DATA, (int)M_PKTHDR);
	if (n == nullptr) {
		m_freem(m);
		return nullptr;
	}
	m_move_pkthdr(n, m);
	n->m_len = 0;
	while (m != nullptr && n->m_len < 1024 && n->m_len < MCLBYTES) {
		int cnt = min(m->m_len, MCLBYTES - n->m_len);
		memcpy(mtod(n, char *) + n->m_len, mtod(m, char *), (size_t)cnt);
		n->m_len += cnt;
		m->m_data += cnt;
		m->m_len -= cnt;
		if (m->m_len == 0)
			m = m_free(m);
	}
	n->m_next = m;
	return n;
}

int rts_sockappend_plain(routecb_t *rtcb, struct mbuf *m)
{
	struct socket *so = rtcb->rtcb_socket;
	int len = m_length(m, nullptr);
	if (sbspace(&so->so_rcv) < len) {
		m_freem(m);
		return ENOBUFS;
	}
	sbappendrecord(&so->so_rcv, m);
	return 0;
}

// A handler's reply: every record (linked through m_nextpkt) goes to the
// sender's own receive buffer with its first word zeroed; the reader is
// woken once.
static int rts_echo(routecb_t *rtcb, struct mbuf *reply, uint8_t type, uint8_t op)
{
	struct socket *so = rtcb->rtcb_socket;
	int error = 0;
	bool appended = false;
	while (reply != nullptr) {
		struct mbuf *next = reply->m_nextpkt;
		reply->m_nextpkt = nullptr;
		int len = m_length(reply, nullptr);
		// A reply a reader of this type cannot take whole is dropped, not a
		// panic: a daemon's request decides how long the reply grows.
		if (len > (int)RTS_MAX_PLAIN_LEN && !rts_msg_supports_input_noncontig(type)) {
			log(LOG_ERR, "%s: %d reply of %d bytes is longer than a message, dropped\n", "rts_output", type, len);
			m_freem(reply);
			reply = next;
			if (error == 0)
				error = EMSGSIZE;
			continue;
		}
		if (error != 0 || len < 4) {
			m_freem(reply);
			reply = next;
			if (error == 0)
				error = EINVAL;
			continue;
		}
		uint8_t zero[4] = {};
		m_copyback(reply, 0, 4, zero);
		if (reply->m_flags & M_PKTHDR)
			reply->m_pkthdr.len = len;
		struct mbuf *last = reply;
		while (last->m_next != nullptr)
			last = last->m_next;
		last->m_flags |= M_EOR;
		if (sbspace(&so->so_rcv) < len) {
			m_freem(reply);
			error = ENOBUFS;
		} else {
			rts_count_reply(rtcb, RTS_STAT_OK, type, op, (uint32_t)len);
			sbappendrecord(&so->so_rcv, reply);
			appended = true;
		}
		reply = next;
	}
	if (appended)
		sorwakeup(so);
	return error;
}

int rts_output(struct mbuf *m, struct socket *so)
{
	NET_ASSERT_GIANT();
	if (rts_is_idl_msg(m))
		return rts_output_idl(m, so);
	if (m == nullptr)
		return ENOBUFS;
	if (m->m_len < (int)RTS_HDRLEN && (m = m_pullup(m, (int)RTS_HDRLEN)) == nullptr)
		return ENOBUFS;
	routecb_t *rtcb = sotortcb(so);
	if ((m->m_flags & M_PKTHDR) == 0 || rtcb == nullptr)
		panic("rts_output");
	const uint8_t *h = mtod(m, const uint8_t *);
	uint32_t len = le32dec(h + RTS_HDR_LEN);
	uint8_t type = h[RTS_HDR_TYPE], op = h[RTS_HDR_OP], version = h[RTS_HDR_VERSION];
	if (len != (uint32_t)m->m_pkthdr.len) {
		m_freem(m);
		return EINVAL;
	}
	if (type >= rts_versions[0]) {
		m_freem(m);
		return EOPNOTSUPP;
	}
	if (version != rts_versions[type + 1])
		log(LOG_WARNING, "rtsock: received msg %d with version %u, expected %u, a reboot or upgrade may be required\n",
		    type, version, rts_versions[type + 1]);
	const struct rts_msgproc *proc = &rts_msgproc[type];
	if (op < 1 || op >= RTM_N_OPS || proc->handler == nullptr) {
		m_freem(m);
		return EOPNOTSUPP;
	}
	rts_count_request(rtcb, RTS_STAT_OK, type, op, len);
	int error = 0;
	if (len > RTS_MAX_PLAIN_LEN && (proc->flags & RTS_MSGPROC_LONG) == 0)
		error = EMSGSIZE;
	else if ((rtcb->rtcb_flags & RTCB_FLAG_PRIVILEGED) == 0 && !rts_op_is_read(op) &&
	    !(type == 72 && rtcb->rtcb_policy != nullptr))
		error = EPERM;
	else if (proc->lock != 0 && !rts_op_is_read(op)) {
		rts_count_request(rtcb, RTS_STAT_LOCKED, type, op, len);
		error = ENOBUFS;
	} else if ((proc->flags & (RTS_MSGPROC_NOPERM | RTS_MSGPROC_NOPERM_PLAIN)) == 0 &&
	    !rts_rtcb_op_ok(rtcb, RTS_SCOPE_GLOBAL, op))
		error = ENOENT;
	if (error != 0) {
		m_freem(m);
		return error;
	}
	// Listeners see only requests the writer may make, and no SA's keys.
	if (type == RTS_TYPE_SADB && rts_inputlisteners != 0 && !rts_op_is_read(op)) {
		if (struct mbuf *copy = m_dup(m, M_NOWAIT)) {
			rts_sadb_scrub(copy);
			rts_inputreport(copy, op, rtcb, 0);
			m_freem(copy);
		}
	} else {
		rts_inputreport(m, op, rtcb, 0);
	}
	if ((m = rts_coalesce(m)) == nullptr)
		return ENOBUFS;
	h = mtod(m, const uint8_t *);

	error = rts_run_veto(h, so, rtcb, type, op, len);
	if (error != 0) {
		m_freem(m);
		goto out;
	}
	rts_request_begin(rtcb, type, op, m);
	rtcb->rtcb_src_id = (uint8_t)le32dec(h + RTS_HDR_SENDER);
	rtcb->rtcb_global_seq = ++rtcb_global;
	{
		struct mbuf *reply = m;
		routecb_t *saved = current_rtcb;
		current_rtcb = rtcb;
		error = proc->handler(m, &reply, rtcb);
		current_rtcb = saved;
		rts_request_end(rtcb, error);
		if (reply != m)
			m_freem(m);
		if (error > 0) {
			rts_count_request(rtcb, RTS_STAT_FAILED, type, op, len);
			m_freem(reply);
			goto out;
		}
		if (error < 0)
			error = rts_echo(rtcb, reply, type, op);
		else
			m_freem(reply);
	}
	if (error == 0 && !rts_op_is_read(op))
		rts_history_count_write();
out:
	if (error != 0 && error != ENOBUFS && error != ENOMEM)
		rts_keep_buf_release(rtcb);
	return error;
}

// Topic 53: every write request, as a copy marked with header flag bit 7
// whose sender word is the requester's identity. A listener takes it as it
// takes any notification: of its protocol, of another process unless it
// asked for its own, of its logical router, and when it may read the
// message's scope. (Sub-type masks, filters and policies apply once they
// exist.)
bool rts_listener_takes(rtcb_listen_t *rl, int proto, routecb_t *requester, uint8_t type, uint16_t lr, int scope)
{
	routecb_t *to = rl->rl_rtcb_p;
	if (proto != 0 && rl->rl_proto != 0 && rl->rl_proto != proto)
		return false;
	if (requester != nullptr && requester->rtcb_pid == to->rtcb_pid &&
	    (type >= 64 || (to->rtcb_own_types & (1ull << type)) == 0) && (to->rtcb_flags & RTCB_FLAG_OWN_ALL) == 0)
		return false;
	uint16_t have = to->rtcb_socket->so_lrid;
	if (have != LOGICAL_ROUTER_ID_UNSPEC && lr != LOGICAL_ROUTER_ID_UNSPEC && have != lr)
		return false;
	return rts_rtcb_op_ok(to, scope, RTM_GET);
}
