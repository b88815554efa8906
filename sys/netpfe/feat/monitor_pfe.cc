// Traffic-monitoring instances: one per output unit and key words, in a
// patricia tree; the daemons' adds, changes, deletes and reads of them;
// their configuration messages to the engines and cards (peer type 19,
// update slot 19), re-sent as the output units come and go; and the
// engines' monitoring state, asked for by daemons and answered later.
#include "sys/netpfe/feat/monitor_pfe.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/priority.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_MONITORING, "monitoring", "traffic-monitoring instances");
MALLOC_DEFINE(M_MONITOR_QUERY, "monitor_query", "monitoring-state queries");

struct patroot *monitor_out_intf_root;   // Giant

namespace {

struct patroot monitor_root_store;

PATNODE_TO_STRUCT(mon_of_node, struct mon_node, intf_patnode)

uint32_t words(uint32_t bits) { return (bits + 31) / 32; }
uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

const char *error_text(int e)
{
	switch (e) {
#define ERRNO(name, number, text) \
	case number: return text;
#include "sys/sys/abi/errno.def"
#undef ERRNO
	default: return "Unknown error";
	}
}

// The key of a message: name, unit, flag byte, pad, key word.
void msg_key(const rts_mon_msg *m, const uint8_t *var, uint8_t *key)
{
	memset(key, 0, MON_KEY_LEN);
	const uint32_t nl = m->name_len & 0xff;
	memcpy(key, var, nl < MON_NAME_MAX ? nl : MON_NAME_MAX);
	const uint16_t unit = (uint16_t)m->unit;
	memcpy(key + MON_NAME_MAX, &unit, 2);
	key[MON_NAME_MAX + 2] = m->key8;
	memcpy(key + MON_NAME_MAX + 4, &m->key32, 4);
}

void resolve(struct mon_node *n, struct ifd_t *ifd, struct ifl_t *ifl)
{
	if (ifd != nullptr && ifl != nullptr) {
		n->ifd_index = ifd->ifd_index;
		n->ifl_index = ifl->ifl_index;
		n->nic = ifd->ifd_media.ifm_fpc_slot;
		n->pic_slot = ifd->ifd_media.ifm_pic_slot;
		n->resolved = 1;
	} else {
		n->ifd_index = MON_IFD_UNRESOLVED;
		n->ifl_index = MON_IFL_UNRESOLVED;
		n->nic = n->pic_slot = 0;
		n->resolved = 0;
	}
}

} // namespace

void set_monitoring_params(const uint8_t *msg, struct mon_node *n, struct ifd_t *ifd, struct ifl_t *ifl, int op)
{
	const auto *m = reinterpret_cast<const rts_mon_msg *>(msg);
	n->key8 = n->key8_copy = m->key8;
	n->unit = (uint16_t)m->unit;
	n->opt16 = m->opt16;
	n->gi = m->gi;
	n->at = m->at;
	n->iat = m->iat;
	n->tft = m->tft;
	n->aei = m->aei;
	n->opt8 = m->opt8;
	n->et = m->et;
	n->eid = m->eid;
	n->opt_a = m->opt[0];
	n->opt_b = m->opt[1];
	n->opt_c = m->opt[2];
	n->opt_d = m->opt[3];
	n->opt_e = m->opt[4];
	n->opt_f = m->opt[5];
	n->key32 = m->key32;
	n->opt_g = m->opt_g;
	n->addr_count = m->addr_count;
	n->name_len = m->name_len;
	memcpy(n->addr_opt16, m->addr_opt16, sizeof(n->addr_opt16));
	memcpy(n->addr_opt8, m->addr_opt8, sizeof(n->addr_opt8));
	const uint8_t *p = msg + m->h.hdrlen;
	const uint32_t nl = m->name_len & 0xff;
	memset(n->ifd_name, 0, sizeof(n->ifd_name));
	memcpy(n->ifd_name, p, nl < MON_NAME_MAX ? nl : MON_NAME_MAX);
	p += pad4(nl);
	memset(n->addr, 0, sizeof(n->addr));
	memset(n->addr_bits, 0, sizeof(n->addr_bits));
	for (uint32_t i = 0; i < n->addr_count && i < MON_MAX_OUT; i++) {
		n->addr_bits[i] = (uint16_t)m->addr_bits[i];
		memcpy(n->addr[i], p, words(n->addr_bits[i]) * 4);
		p += words(n->addr_bits[i]) * 4;
	}
	n->bitstr_len = m->bitstr_len;
	memset(n->bitstr, 0, sizeof(n->bitstr));
	memcpy(n->bitstr, p, words(n->bitstr_len) * 4);
	p += words(n->bitstr_len) * 4;
	n->text_len = m->text_len < MON_TEXT_MAX ? m->text_len : (uint16_t)MON_TEXT_MAX;
	memset(n->text, 0, sizeof(n->text));
	memcpy(n->text, p, n->text_len);
	if (op == RTM_ADD)
		resolve(n, ifd, ifl);
}

namespace {

// A text of at most max characters (to its NUL) and a NUL, padded to 4:
// its padded size; the stated length in len. Written when out is set.
uint32_t text_out(uint8_t *out, const char *s, uint32_t max, uint16_t *len)
{
	uint32_t n = (uint32_t)strnlen(s, max);
	*len = n != 0 ? (uint16_t)(n + 1) : 0;
	if (n == 0)
		return 0;
	if (out != nullptr) {
		memcpy(out, s, n);
		memset(out + n, 0, pad4(n + 1) - n);
	}
	return pad4(n + 1);
}

uint32_t mask_out(uint8_t *out, const uint8_t *mask, uint32_t bits)
{
	const uint32_t n = words(bits) * 4;
	if (out != nullptr && n != 0) {
		memset(out + n - 4, 0, 4);
		memcpy(out, mask, n);
	}
	return n;
}

} // namespace

// The size is that of what is written: a stated name or text length that
// leaves out the NUL would otherwise undersize the buffer.
uint32_t get_monitoring_params(uint8_t *msg, const struct mon_node *n)
{
	uint16_t name_len, text_len;
	const uint32_t count = n->addr_count < MON_MAX_OUT ? n->addr_count : MON_MAX_OUT;
	uint32_t len = RTS_MON_HDRLEN + text_out(nullptr, n->ifd_name, MON_NAME_MAX, &name_len);
	for (uint32_t i = 0; i < count; i++)
		len += words(n->addr_bits[i]) * 4;
	len += words(n->bitstr_len) * 4 + text_out(nullptr, n->text, n->text_len, &text_len);
	if (msg == nullptr)
		return len;
	memset(msg, 0, RTS_MON_HDRLEN);
	auto *m = reinterpret_cast<rts_mon_msg *>(msg);
	m->h.hdrlen = RTS_MON_HDRLEN;
	m->key8 = n->key8;
	m->unit = n->unit;
	m->opt16 = n->opt16;
	m->gi = n->gi;
	m->at = n->at;
	m->iat = n->iat;
	m->tft = n->tft;
	m->aei = n->aei;
	m->opt8 = n->opt8;
	m->et = n->et;
	m->eid = n->eid;
	const uint32_t opts[6] = { n->opt_a, n->opt_b, n->opt_c, n->opt_d, n->opt_e, n->opt_f };
	memcpy(m->opt, opts, sizeof(m->opt));
	m->key32 = n->key32;
	m->opt_g = n->opt_g;
	m->addr_count = count;
	memcpy(m->addr_opt16, n->addr_opt16, sizeof(m->addr_opt16));
	memcpy(m->addr_opt8, n->addr_opt8, sizeof(m->addr_opt8));
	uint8_t *p = msg + RTS_MON_HDRLEN;
	p += text_out(p, n->ifd_name, MON_NAME_MAX, &name_len);
	m->name_len = name_len;
	for (uint32_t i = 0; i < count; i++) {
		p += mask_out(p, n->addr[i], n->addr_bits[i]);
		m->addr_bits[i] = n->addr_bits[i];
	}
	p += mask_out(p, n->bitstr, n->bitstr_len);
	m->bitstr_len = n->bitstr_len;
	p += text_out(p, n->text, n->text_len, &text_len);
	m->text_len = text_len;
	m->h.len = (uint32_t)(p - msg);
	return m->h.len;
}

void pfe_monitor_init(void)
{
	if (monitor_out_intf_root != nullptr)
		return;
	monitor_out_intf_root = patricia_root_init(&monitor_root_store, false, MON_KEY_LEN, 0);
}

int pfe_monitor_request(const uint8_t *msg, uint32_t len, struct mon_node **out)
{
	if (out != nullptr)
		*out = nullptr;
	if (msg == nullptr || rts_mon_msg_check(msg, len) != 0)
		return EINVAL;
	if (monitor_out_intf_root == nullptr)
		return ENOMEM;
	const auto *m = reinterpret_cast<const rts_mon_msg *>(msg);
	static uint8_t key[MON_KEY_LEN];
	msg_key(m, msg + m->h.hdrlen, key);
	struct mon_node *n = mon_of_node(patricia_get(monitor_out_intf_root, MON_KEY_LEN, key));
	const int op = m->h.op;
	if (op == RTM_ADD) {
		if (n != nullptr)
			return EEXIST;
		n = static_cast<struct mon_node *>(malloc(sizeof(struct mon_node), M_MONITORING, M_NOWAIT | M_ZERO));
		if (n == nullptr)
			return ENOMEM;
	}
	struct ifd_t *ifd = nullptr;
	struct ifl_t *ifl = nullptr;
	if (op >= RTM_ADD && op <= RTM_DELETE && (m->name_len & 0xff) != 0) {
		const char *name = reinterpret_cast<const char *>(msg + m->h.hdrlen);
		ifd = ifd_find(name, (uint32_t)strnlen(name, (m->name_len & 0xff) - 1u));
		ifl = ifd != nullptr ? ifl_find(ifd, m->unit) : nullptr;
	}
	const bool found = ifd != nullptr && ifl != nullptr;
	switch (op) {
	case RTM_ADD:
		set_monitoring_params(msg, n, ifd, ifl, RTM_ADD);
		patricia_node_init_length(&n->intf_patnode, 0);
		if (!patricia_add(monitor_out_intf_root, &n->intf_patnode))
			panic("Assertion %s (file %s, line %d) failed!",
			    "patricia_add(monitor_out_intf_root, &mon_node->intf_patnode)", "sys/netpfe/monitor_pfe", __LINE__);
		n->last_op = RTM_ADD;
		if (found)
			rts_mon_report(RTM_ADD, n);
		rts_monitor_ifstate_attach(n);
		if (out != nullptr)
			*out = n;
		return 0;
	case RTM_CHANGE:
		if (n == nullptr)
			return ENOENT;
		set_monitoring_params(msg, n, ifd, ifl, RTM_CHANGE);
		n->last_op = RTM_CHANGE;
		if (found)
			rts_mon_report(RTM_CHANGE, n);
		rts_monitor_ifstate_change(n);
		if (out != nullptr)
			*out = n;
		return 0;
	case RTM_DELETE:
		if (n == nullptr)
			return ENOENT;
		n->last_op = RTM_DELETE;
		if (found)
			rts_mon_report(RTM_DELETE, n);
		rts_monitor_ifstate_detach(n);
		if (!patricia_delete(monitor_out_intf_root, &n->intf_patnode))
			panic("Assertion %s (file %s, line %d) failed!",
			    "patricia_delete(monitor_out_intf_root, &mon_node->intf_patnode)", "sys/netpfe/monitor_pfe",
			    __LINE__);
		free(n, M_MONITORING);
		return 0;
	case RTM_GET:
		if (n == nullptr)
			return ENOENT;
		if (out != nullptr)
			*out = n;
		return 0;
	case RTM_GETNEXT: {
		struct mon_node *next;
		if (n != nullptr)
			next = mon_of_node(patricia_find_next(monitor_out_intf_root, &n->intf_patnode));
		else if ((m->name_len & 0xff) == 0)
			next = mon_of_node(patricia_find_next(monitor_out_intf_root, nullptr));
		else
			return ENOENT;
		if (next == nullptr)
			return ENOENT;
		if (out != nullptr)
			*out = next;
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

void monitor_pfe_lock(void)
{
	rts_msg_lock(RTS_TYPE_MONITOR);
	rts_msg_lock(RTS_TYPE_MON_STATE);
}

void monitor_pfe_unlock(void)
{
	rts_msg_unlock(RTS_TYPE_MONITOR);
	rts_msg_unlock(RTS_TYPE_MON_STATE);
}

// ---- following the output units ----

namespace {

bool watched_type(const struct ifd_t *ifd)
{
	const uint8_t t = ifd->ifd_media.ifm_type;
	return t == 19 || t == 21 || t == 28;
}

void pfe_monitor_send_ifl_config(int op, struct ifl_t *ifl)
{
	if (int error = send_monitor(ifl, op))
		log(LOG_WARNING, "%s(): Could not send monitoring config msg: %s", "pfe_monitor_send_ifl_config",
		    error_text(error));
}

void pfe_monitor_ifl_watcher(void *, int op, struct ifl_t *ifl, uint32_t)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr || !watched_type(ifl->ifl_dev))
		return;
	if (op == RTM_ADD || op == RTM_DELETE)
		pfe_monitor_send_ifl_config(op, ifl);
}

void send_change(void *, struct ifl_t *ifl) { pfe_monitor_send_ifl_config(RTM_CHANGE, ifl); }

void pfe_monitor_ifd_watcher(void *, int op, struct ifd_t *ifd, uint32_t mask)
{
	if (ifd == nullptr || !watched_type(ifd) || op != RTM_CHANGE || (mask & 2) == 0)
		return;
	if ((ifd->ifd_flags & 1) != 0 || (ifd->ifd_devflags & 8) != 0)
		return;
	ifl_walk(ifd, send_change, nullptr);
}

} // namespace

int send_monitor(struct ifl_t *ifl, int op)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr)
		return ENOENT;
	if (monitor_out_intf_root == nullptr)
		return 0;
	uint8_t key[MON_KEY_LEN] = {};
	memcpy(key, ifd->ifd_name, strnlen(ifd->ifd_name, MON_NAME_MAX));
	const uint16_t unit = (uint16_t)ifl->ifl_subunit;
	memcpy(key + MON_NAME_MAX, &unit, 2);
	for (struct patnode *p = patricia_subtree_match(monitor_out_intf_root, MON_KEY_PREFIX * 8, key); p != nullptr;
	     p = patricia_subtree_next(monitor_out_intf_root, p, MON_KEY_PREFIX * 8)) {
		struct mon_node *n = mon_of_node(p);
		if (n->unit != unit)
			continue;
		if (op == RTM_ADD)
			resolve(n, ifd, ifl);
		else if (op == RTM_DELETE)
			n->resolved = 0;
		rts_monitor_ifstate_change(n);
	}
	return 0;
}

// ---- the engines' configuration ----

void mon_cfg_fill(struct mon_cfg_body *b, const struct mon_ident *id)
{
	memset(b, 0, sizeof(*b));
	be32enc(&b->ifd_index, id->ifd);
	be32enc(&b->ifl_index, id->ifl);
	be32enc(&b->opt_a, id->opt[0]);
	be32enc(&b->opt_b, id->opt[1]);
	be32enc(&b->key32, id->key32);
	memcpy(b->text, id->text, sizeof(b->text));
	memcpy(b->bitstr, id->bitstr, sizeof(b->bitstr));
	be16enc(&b->bitstr_len, id->bitstr_len);
	be16enc(&b->opt16, id->opt16);
	be16enc(&b->gi, id->gi);
	be16enc(&b->iat, id->iat);
	be16enc(&b->at, id->at);
	be16enc(&b->tft, id->tft);
	be16enc(&b->aei, id->aei);
	b->opt8 = id->opt8;
	b->et = id->et;
	b->eid = id->eid;
	b->key8 = id->key8;
	be32enc(&b->opt_c, id->opt[2]);
	be32enc(&b->opt_d, id->opt[3]);
	be32enc(&b->opt_e, id->opt[4]);
	be32enc(&b->opt_f, id->opt[5]);
	be32enc(&b->opt_g, id->opt_g);
	const uint32_t count = id->addr_count < MON_MAX_OUT ? id->addr_count : MON_MAX_OUT;
	be32enc(&b->addr_count, id->addr_count);
	for (uint32_t i = 0; i < count; i++) {
		memcpy(b->addr[i], id->addr[i], sizeof(b->addr[i]));
		be16enc(&b->addr_bits[i], id->addr_bits[i]);
		be16enc(&b->addr_opt16[i], id->addr_opt16[i]);
		b->addr_opt8[i] = id->addr_opt8[i];
	}
}

namespace {

int send_pfe_monitor_cfg_msg(struct pfe_peer_t *peer, uint16_t subtype, const struct mon_ident *id)
{
	const uint32_t cls = peer_class(peer);
	const uint32_t slot = (cls == PFE_PEER_CLASS_PIC ? id->nic * 4 + id->pic : id->nic) & 0xff;
	if (!peer_need_send(peer, MON_PFE_MSG_TYPE, subtype, slot, 0, (uint8_t)(1u << cls)))
		return 0;
	auto *body = static_cast<struct mon_cfg_body *>(peer_build_ipc(peer, MON_PFE_MSG_TYPE, subtype, sizeof(mon_cfg_body)));
	if (body == nullptr)
		return ENOMEM;
	mon_cfg_fill(body, id);
	return peer_send(peer, body);
}

uint32_t client_of(struct pfe_peer_t *peer)
{
	return peer->pfe_ifclient != nullptr ? (uint32_t)get_pfe_peer_client_num(peer) : 0;
}

} // namespace

int monitor_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	struct mon_node *live = nullptr;
	const struct mon_ident *frozen = nullptr;
	auto *record = static_cast<struct rts_ifstate *>(object);
	if (peer == nullptr || !rts_monitor_ifstate_parts(record, &live, &frozen))
		return 1;
	struct mon_ident id;
	int error = 0;
	int subtype = 0;
	if (op == RTM_DELETE) {
		if (frozen != nullptr) {
			id = *frozen;
			subtype = MON_PFE_DELETE;
		}
	} else if (live != nullptr) {
		mon_ident_fill(&id, live);
		const bool indexes = id.ifd != MON_IFD_UNRESOLVED && id.ifl != MON_IFL_UNRESOLVED;
		if (op == RTM_ADD)
			subtype = id.resolved != 0 && indexes ? MON_PFE_ADD : 0;
		else if (op == RTM_CHANGE)
			subtype = id.resolved != 0 ? MON_PFE_CHANGE : indexes ? MON_PFE_DELETE : 0;
	}
	if (subtype != 0)
		error = send_pfe_monitor_cfg_msg(peer, (uint16_t)subtype, &id);
	rts_ifstate_log_consumer(client_of(peer), ident, "%s: op %d error=%d", "monitor_pfe_update", op, error);
	return error == 0 || op == RTM_DELETE ? 1 : 0;
}

// ---- the engines' monitoring state ----

namespace {

struct mon_query {
	struct socket *so;
	struct mbuf *req_mbuf;
	uint32_t flags;
	int stamp;                       // ticks when sent
	uint16_t id;
	uint8_t in_use;
	uint8_t listed;
	struct rtcb_close_cb link;       // the socket's close forgets it
};

struct mon_query *mon_queries;
int last_alloced_index;

constexpr int MON_QUERY_TICKS = 100;

void socket_closed(struct rtcb_close_cb *cb)
{
	auto *q = __containerof(cb, struct mon_query, link);
	q->listed = 0;
	q->so = nullptr;
}

void mon_query_free(struct mon_query *q, bool free_mbuf)
{
	if (q->listed) {
		LIST_REMOVE(&q->link, cc_link);
		q->listed = 0;
	}
	if (free_mbuf)
		m_freem(q->req_mbuf);
	q->req_mbuf = nullptr;
	q->so = nullptr;
	q->in_use = 0;
}

void mon_pfe_wakeup(struct mon_query *q) { wakeup(q); }

struct mon_query *mon_query_lookup(uint32_t slot, uint16_t id)
{
	if (mon_queries == nullptr || slot >= MON_QUERY_SLOTS)
		return nullptr;
	struct mon_query *q = &mon_queries[slot];
	return q->in_use && q->id == id ? q : nullptr;
}

} // namespace

int send_pfe_monitor_state_msg(const uint8_t *msg, struct ifd_t *ifd, uint16_t slot, uint16_t id)
{
	if (ifd == nullptr)
		return ENOENT;
	const auto *s = reinterpret_cast<const rts_mon_state_msg *>(msg);
	const uint16_t subtype = s->h.op == RTM_GET ? MON_PFE_QUERY : s->h.op == RTM_CLEAR ? MON_PFE_CLEAR : 0;
	if (subtype == 0)
		return EINVAL;
	const uint32_t fpc = ifd->ifd_media.ifm_fpc_slot;
	struct pfestat_mask mask;
	int error = peer_get_multi_stats_ifs_mask(MON_PFE_MSG_TYPE, subtype, fpc * 4 + if_pfe_ifd_pic_slot(ifd),
	    1u << PFE_PEER_CLASS_PIC, &mask, nullptr);
	if (error != 0 || pfestat_mask_empty(&mask))
		error = peer_get_multi_stats_ifs_mask(MON_PFE_MSG_TYPE, subtype, fpc, 1u << PFE_PEER_CLASS_PFE, &mask,
		    nullptr);
	if (error == 0 && pfestat_mask_empty(&mask)) {
		log(LOG_DEBUG, "%s: no pfe peer found for %s:%d\n", "send_pfe_monitor_state_msg", ifd->ifd_name,
		    ifd->ifd_index);
		return ENOENT;
	}
	if (error != 0)
		return error;
	if ((error = peer_stats_writeable(&mask)) != 0)
		return error == EAGAIN ? ENOMEM : error;
	auto *b = static_cast<struct mon_query_body *>(
	    peer_build_ipc_stats_msg(MON_PFE_MSG_TYPE, subtype, sizeof(mon_query_body), fpc, &mask));
	if (b == nullptr)
		return ENOMEM;
	be32enc(&b->req_word, s->req_word);
	be32enc(&b->ifd_index, ifd->ifd_index);
	be32enc(&b->parts, s->parts);
	be16enc(&b->slot, slot);
	be16enc(&b->id, id);
	if ((error = peer_send_multi(&mask, b)) == 0)
		error = peer_flush_multi(&mask);
	return error;
}

int pfe_monitor_state_request(const uint8_t *msg, uint32_t len, struct socket *so, struct mbuf *req)
{
	if (msg == nullptr || len < RTS_MON_STATE_HDRLEN)
		return EINVAL;
	const auto *s = reinterpret_cast<const rts_mon_state_msg *>(msg);
	if (s->h.hdrlen < RTS_MON_STATE_HDRLEN || s->h.hdrlen > len)
		return EINVAL;
	struct ifd_t *ifd;
	if (s->name_len != 0) {
		const char *name = reinterpret_cast<const char *>(msg + s->h.hdrlen);
		const uint32_t room = len - s->h.hdrlen;
		const uint32_t want = (uint32_t)s->name_len - 1;
		ifd = ifd_find(name, (uint32_t)strnlen(name, want < room ? want : room));
	} else {
		if (s->ifd_index == 0 || s->ifd_index > 0xffff)
			return EINVAL;
		ifd = static_cast<struct ifd_t *>(ift_lookup(&ifdevtable, (uint16_t)s->ifd_index));
	}
	if (ifd == nullptr)
		return ENOENT;
	if (s->h.op == RTM_CLEAR)
		return send_pfe_monitor_state_msg(msg, ifd, MON_QUERY_SLOTS, 0);
	if (s->h.op != RTM_GET)
		return EOPNOTSUPP;
	if (mon_queries == nullptr) {
		mon_queries = static_cast<struct mon_query *>(
		    malloc(MON_QUERY_SLOTS * sizeof(struct mon_query), M_MONITOR_QUERY, M_NOWAIT | M_ZERO));
		if (mon_queries == nullptr) {
			log(LOG_ALERT, "%s(): MALLOC failed.\n", "mon_query_alloc");
			return ENOMEM;
		}
		last_alloced_index = 0;
	}
	int slot = -1;
	for (int i = 0; i < (int)MON_QUERY_SLOTS; i++) {
		const int k = (last_alloced_index + i) % (int)MON_QUERY_SLOTS;
		struct mon_query *q = &mon_queries[k];
		if (q->in_use && ticks - q->stamp > MON_QUERY_TICKS) {
			mon_pfe_wakeup(q);
			mon_query_free(q, true);
		}
		if (!q->in_use) {
			slot = k;
			break;
		}
	}
	if (slot < 0)
		return ENOMEM;
	last_alloced_index = slot;
	struct mon_query *q = &mon_queries[slot];
	q->in_use = 1;
	q->so = so;
	q->req_mbuf = m_dup(req, M_NOWAIT);
	if (q->req_mbuf == nullptr) {
		mon_query_free(q, true);
		return ENOMEM;
	}
	if (routecb_t *rtcb = so != nullptr ? sotortcb(so) : nullptr) {
		q->link.cc_fn = socket_closed;
		LIST_INSERT_HEAD(&rtcb->rtcb_close_cbs, &q->link, cc_link);
		q->listed = 1;
	}
	q->flags = s->parts;
	const uint16_t id = (uint16_t)s->h.seq;
	q->id = id;
	q->stamp = ticks;
	const uint16_t ifd_index = ifd->ifd_index;
	if (send_pfe_monitor_state_msg(msg, ifd, (uint16_t)slot, id) != 0) {
		mon_query_free(q, true);
		return ENOENT;
	}
	if (so == nullptr || (so->so_state & SS_NBIO) != 0)
		return 0;
	int error = tsleep(q, PSOCK, "get-monitoring-stats", MON_QUERY_TICKS);
	const bool mine = q->in_use && q->id == id && q->stamp != 0;
	if (ift_lookup(&ifdevtable, ifd_index) != ifd) {
		if (mine)
			mon_query_free(q, true);
		return ENOENT;
	}
	if (!mine)
		return 0;   // answered: the handler freed the slot
	if (error == 0)
		return 0;
	log(LOG_DEBUG, "%s(): timed out, err %s\n", "pfe_monitor_state_request", error_text(error));
	mon_query_free(q, true);
	return ETIMEDOUT;
}

namespace {

const char *subtype_name(uint32_t subtype)
{
	switch (subtype) {
	case 1: return "Add monitor config";
	case 2: return "Change monitor config";
	case 3: return "Delete monitor config";
	case 4: return "Query monitor state";
	case 5: return "Reply to monitor state query";
	case 6: return "Clear monitor state";
	case 19: return "IIF Collector map update";
	default: return "Unknown";
	}
}

// The body's numbers in place, big-endian to host: runs of (offset, width,
// count) over the layout.
void state_to_host(struct mon_state_body *b)
{
	static const struct {
		uint16_t off;
		uint8_t width, count;
	} runs[] = {
		{ 0, 4, 3 }, { offsetof(mon_state_body, slot), 2, 2 },
		{ offsetof(mon_state_body, p1_c), 8, 2 }, { offsetof(mon_state_body, p1_w), 4, 2 },
		{ offsetof(mon_state_body, p2_c), 8, 3 }, { offsetof(mon_state_body, p2_w), 4, 4 },
		{ offsetof(mon_state_body, p3_c), 8, 2 }, { offsetof(mon_state_body, p3_w), 4, 8 },
		{ offsetof(mon_state_body, p4_c), 8, 4 }, { offsetof(mon_state_body, p4_w), 4, 4 },
		{ offsetof(mon_state_body, p5_w), 4, 4 }, { offsetof(mon_state_body, p5_h), 2, 2 },
	};
	auto *p = reinterpret_cast<uint8_t *>(b);
	for (const auto &r : runs)
		for (uint32_t i = 0; i < r.count; i++) {
			uint8_t *q = p + r.off + i * r.width;
			if (r.width == 8)
				he64enc(q, be64dec(q));
			else if (r.width == 4)
				he32enc(q, be32dec(q));
			else
				he16enc(q, be16dec(q));
		}
}

void pfe_mon_state_reply(struct mon_state_body *b)
{
	struct mon_query *q = mon_query_lookup(b->slot, b->id);
	if (q == nullptr) {
		log(LOG_INFO, "MONITOR: state reply id (%u) out of range\n", b->id);
		return;
	}
	if (q->so == nullptr) {
		log(LOG_INFO, "MONITOR: socket invalid at state reply id (%u)\n", b->id);
		return;
	}
	if (q->flags != b->parts) {
		log(LOG_INFO, "MONITOR: mismatch in flags at state reply id (%u); sent 0x%x, received 0x%x\n", b->id,
		    q->flags, b->parts);
		return;
	}
	if (q->req_mbuf != nullptr) {
		uint8_t hdr[RTS_HDRLEN];
		m_copydata(q->req_mbuf, 0, (int)sizeof(hdr), hdr);
		const uint8_t op = hdr[RTS_HDR_OP];
		const uint32_t seq = le32dec(hdr + RTS_HDR_SEQ);
		const uint32_t len = mon_state_msg_len(b);
		// The buffer takes the place of the request copy (freed either way).
		struct mbuf *req = q->req_mbuf;
		q->req_mbuf = nullptr;
		struct mbuf *m = rts_getbuf((int)len, req, 1);
		if (m == nullptr)
			m_freem(req);
		else {
			uint8_t buf[RTS_MON_STATE_HDRLEN + 200];
			mon_state_set_len(buf, b);
			if (rts_mon_state_mput(op, seq, b, buf) != len)
				panic("%s(): length mismatch", "pfe_mon_state_reply");
			m_copyback(m, 0, (int)len, buf);
			rts_plain::sm_append_later(q->so, m);
		}
	}
	mon_pfe_wakeup(q);
	mon_query_free(q, false);
}

} // namespace

int mon_pfe_msg_handler(const uint8_t *msg, int)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	const uint8_t *body = pfe_msg_body(msg);
	if (h->status != 0) {
		log(LOG_ALERT, "MONITOR: op %u (%s) failed; err %u (%s)\n", h->subtype, subtype_name(h->subtype), h->status,
		    pfe_ipc_get_error_string(h->status));
		if (h->subtype >= MON_PFE_ADD && h->subtype <= MON_PFE_DELETE && h->length >= sizeof(mon_cfg_body)) {
			struct mon_cfg_body c;
			memcpy(&c, body, sizeof(c));
			log(LOG_ALERT, "MONITOR: failing ifd-index %u, ifl-index %u\n", be32dec(&c.ifd_index),
			    be32dec(&c.ifl_index));
		}
		return 0;
	}
	if (h->type != MON_PFE_MSG_TYPE) {
		log(LOG_ALERT, "MONITOR: Got unexpected message type %u\n", h->type);
		return 0;
	}
	if (h->subtype != MON_PFE_REPLY && h->subtype != MON_PFE_REPORT)
		return EOPNOTSUPP;
	// The engine's body is outside input: short ones are refused.
	if (h->length < sizeof(mon_state_body))
		return EMSGSIZE;
	struct mon_state_body b;
	memcpy(&b, body, sizeof(b));
	state_to_host(&b);
	if (h->subtype == MON_PFE_REPLY) {
		pfe_mon_state_reply(&b);
		return 0;
	}
	if (rts_mon_state_listeners != 0)
		rts_mon_state_report(RTM_ADD, &b);
	return 0;
}

namespace {

const struct monitor_relay_ops monitor_ops = { pfe_monitor_request, get_monitoring_params, pfe_monitor_state_request };

void monitor_pfe_start(void *)
{
	pfe_monitor_init();
	if (rts_ifdregister(0, (void *)pfe_monitor_ifd_watcher, nullptr) == 0)
		log(LOG_CRIT, "couldn't register callback for IFD changes");
	if (rts_iflregister(0, (void *)pfe_monitor_ifl_watcher, nullptr) == 0)
		log(LOG_CRIT, "couldn't register callback for IFL changes");
	rts_monitor_relay_register(&monitor_ops);
	pfe_peer_update_vector[IFS_TYPE_MONITOR] = monitor_pfe_update;
	pfe_peer_msg_register(MON_PFE_MSG_TYPE, mon_pfe_msg_handler);
}

} // namespace

SYSINIT(monitor_pfe, SI_SUB_CONFIGURE, SI_ORDER_ANY, monitor_pfe_start, nullptr);
