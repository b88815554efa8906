// Traffic monitoring on the routing socket: the daemons' messages of type
// 43 (instances) and 44 (the engines' monitoring state), their replies,
// topics 20 and 23, and ifstate type 19 that carries every change of an
// instance to readers of the chain and to the engines.
#include "sys/netrtsock/sample/rtsock_monitor.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

using namespace rts_plain;

namespace {

struct monitor_relay_ops relay;   // Giant

// The longest type-43 message: the fixed part, a whole name, eight whole
// masks, the final mask and the text.
constexpr uint32_t MON_MSG_MAX = RTS_MON_HDRLEN + 64 + (MON_MAX_OUT + 1) * MON_MASK_BYTES + MON_TEXT_MAX + 4;

uint32_t words(uint32_t bits) { return (bits + 31) / 32; }

// A text of at most max characters (stops at a NUL) and its NUL, padded
// to 4: the bytes it takes, 0 for an empty text. Written when out is set.
uint32_t put_text(uint8_t *out, const char *s, uint32_t max, uint16_t *len)
{
	uint32_t n = (uint32_t)strnlen(s, max);
	if (n == 0) {
		*len = 0;
		return 0;
	}
	if (out != nullptr) {
		memcpy(out, s, n);
		memset(out + n, 0, pad4(n + 1) - n);
	}
	*len = (uint16_t)(n + 1);
	return pad4(n + 1);
}

uint32_t put_mask(uint8_t *out, const uint8_t *mask, uint32_t bits)
{
	uint32_t n = words(bits) * 4;
	if (out != nullptr && n != 0) {
		memset(out + n - 4, 0, 4);
		memcpy(out, mask, n);
	}
	return n;
}

void stamp_sender(struct rts_ifstate_ident *ident)
{
	ident->ifs_pid = rts_ifstate_sender_pid();
	ident->ifs_rtsid = (uint8_t)rts_ifstate_sender_rtsid();
}

} // namespace

void rts_monitor_relay_register(const struct monitor_relay_ops *ops) { relay = *ops; }

uint32_t mon_msg_len(const struct mon_node *n) { return relay.get != nullptr ? relay.get(nullptr, n) : 0; }
uint32_t rts_mon_mlen(const struct mon_node *n) { return mon_msg_len(n); }

uint32_t rts_mon_mput(int op, uint32_t seq, const struct mon_node *n, uint8_t *buf)
{
	if (relay.get == nullptr)
		return 0;
	uint32_t len = relay.get(buf, n);
	auto *h = reinterpret_cast<rts_mon_hdr *>(buf);
	h->version = RTS_MON_VERSION;
	h->type = RTS_TYPE_MONITOR;
	h->op = (uint8_t)op;
	h->flags = 0;
	h->seq = seq;
	return len;
}

void mon_ident_fill(struct mon_ident *id, const struct mon_node *n)
{
	memset(id, 0, sizeof(*id));
	memcpy(id->name, n->ifd_name, sizeof(id->name));
	id->unit = n->unit;
	id->ifd = n->ifd_index;
	id->ifl = n->ifl_index;
	id->nic = n->nic;
	id->pic = n->pic_slot;
	id->resolved = n->resolved;
	id->name_len = n->name_len;
	id->opt_g = n->opt_g;
	id->addr_count = n->addr_count;
	memcpy(id->addr, n->addr, sizeof(id->addr));
	memcpy(id->addr_bits, n->addr_bits, sizeof(id->addr_bits));
	memcpy(id->addr_opt16, n->addr_opt16, sizeof(id->addr_opt16));
	memcpy(id->addr_opt8, n->addr_opt8, sizeof(id->addr_opt8));
	memcpy(id->bitstr, n->bitstr, sizeof(id->bitstr));
	memcpy(id->text, n->text, sizeof(id->text));
	id->bitstr_len = n->bitstr_len;
	id->text_len = n->text_len;
	id->opt16 = n->opt16;
	id->gi = n->gi;
	id->iat = n->iat;
	id->at = n->at;
	id->tft = n->tft;
	id->aei = n->aei;
	id->opt8 = n->opt8;
	id->et = n->et;
	id->eid = n->eid;
	id->key8 = n->key8;
	id->key32 = n->key32;
	const uint32_t opts[6] = { n->opt_a, n->opt_b, n->opt_c, n->opt_d, n->opt_e, n->opt_f };
	memcpy(id->opt, opts, sizeof(id->opt));
}

// The delete form: the key, the scalars and the first two words of the
// block, the name, the final mask and the text; no output entries. The
// size is what is written, so a name or text without its NUL in the
// record still fits.
uint32_t get_monitor_params_from_ident(uint8_t *buf, const struct mon_ident *id)
{
	uint16_t name_len = 0, text_len = 0;
	const uint32_t bits = id->bitstr_len < MON_MASK_BYTES * 8 ? id->bitstr_len : MON_MASK_BYTES * 8;
	const uint32_t tmax = id->text_len < MON_TEXT_MAX ? id->text_len : MON_TEXT_MAX;
	uint32_t len = RTS_MON_HDRLEN + put_text(nullptr, id->name, MON_NAME_MAX, &name_len) + words(bits) * 4 +
	    put_text(nullptr, id->text, tmax, &text_len);
	if (buf == nullptr)
		return len;
	memset(buf, 0, RTS_MON_HDRLEN);
	auto *m = reinterpret_cast<rts_mon_msg *>(buf);
	m->h.version = RTS_MON_VERSION;
	m->h.type = RTS_TYPE_MONITOR;
	m->h.op = RTM_DELETE;
	m->h.hdrlen = RTS_MON_HDRLEN;
	m->h.len = len;
	m->key8 = id->key8;
	m->unit = id->unit;
	m->opt16 = id->opt16;
	m->gi = id->gi;
	m->at = id->at;
	m->iat = id->iat;
	m->tft = id->tft;
	m->aei = id->aei;
	m->opt8 = id->opt8;
	m->et = id->et;
	m->eid = id->eid;
	m->key32 = id->key32;
	m->opt[0] = id->opt[0];
	m->opt[1] = id->opt[1];
	uint8_t *p = buf + RTS_MON_HDRLEN;
	p += put_text(p, id->name, MON_NAME_MAX, &name_len);
	m->name_len = name_len;
	p += put_mask(p, id->bitstr, bits);
	m->bitstr_len = (uint16_t)bits;
	p += put_text(p, id->text, tmax, &text_len);
	m->text_len = text_len;
	return (uint32_t)(p - buf);
}

uint32_t rts_mon_delmlen(const struct mon_ident *id) { return get_monitor_params_from_ident(nullptr, id); }
uint32_t rts_mon_delmput(const struct mon_ident *id, uint8_t *buf) { return get_monitor_params_from_ident(buf, id); }

namespace {

// A plain message of len bytes made by put into a routing-socket buffer,
// or null.
template <typename Put> struct mbuf *build(uint32_t len, Put put)
{
	if (len == 0 || len > MON_MSG_MAX)
		return nullptr;
	uint8_t b[MON_MSG_MAX];
	if (put(b) != len)
		return nullptr;
	struct mbuf *m = rts_getbuf((int)len, nullptr, 0);
	if (m != nullptr)
		m_copyback(m, 0, (int)len, b);
	return m;
}

struct mbuf *build_full(int op, uint32_t seq, const struct mon_node *n)
{
	return build(rts_mon_mlen(n), [&](uint8_t *b) { return rts_mon_mput(op, seq, n, b); });
}

struct mbuf *build_delete(const struct mon_ident *id)
{
	return build(rts_mon_delmlen(id), [&](uint8_t *b) { return rts_mon_delmput(id, b); });
}

} // namespace

// What the table may take of a monitoring message: its variable part
// within the message, at most eight output entries, masks of at most 128
// bits, a name of at most 60 characters.
int rts_mon_msg_check(const uint8_t *msg, uint32_t len)
{
	if (len < RTS_MON_HDRLEN)
		return EMSGSIZE;
	const auto *m = reinterpret_cast<const rts_mon_msg *>(msg);
	if (m->h.hdrlen < RTS_MON_HDRLEN || m->h.hdrlen > len)
		return EINVAL;
	if ((m->name_len & 0xff) > MON_NAME_MAX + 1 || m->name_len > 0xff || m->addr_count > MON_MAX_OUT ||
	    m->bitstr_len > MON_MASK_BYTES * 8)
		return EINVAL;
	uint64_t need = (uint64_t)m->h.hdrlen + pad4(m->name_len);
	for (uint32_t i = 0; i < m->addr_count; i++) {
		if (m->addr_bits[i] > MON_MASK_BYTES * 8)
			return EINVAL;
		need += words(m->addr_bits[i]) * 4;
	}
	need += words(m->bitstr_len) * 4;
	need += m->text_len < MON_TEXT_MAX ? m->text_len : MON_TEXT_MAX;
	return need <= len ? 0 : EMSGSIZE;
}

int rts_monitormproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	sm_read(m, &rq);
	if ((rq.version > 100 && rq.total < RTS_MON_HDRLEN) || rq.total < rq.hdrlen)
		return EMSGSIZE;
	if (rq.hdrlen < RTS_MON_HDRLEN)
		return EINVAL;
	if (rq.total > MON_MSG_MAX + 4 * MON_MAX_OUT)
		return EMSGSIZE;
	uint8_t buf[MON_MSG_MAX + 4 * MON_MAX_OUT];
	m_copydata(m, 0, (int)rq.total, buf);
	if (int error = rts_mon_msg_check(buf, rq.total))
		return error;
	req_scope scope(rtcb, RTS_TYPE_MONITOR, rq.op, nullptr);
	if (rq.op < RTM_ADD || rq.op > RTM_GETNEXT)
		return EOPNOTSUPP;
	if (relay.request == nullptr)
		return EOPNOTSUPP;
	struct mon_node *n = nullptr;
	int error = relay.request(buf, rq.total, &n);
	if (error != 0 || !rts_op_is_read(rq.op) || n == nullptr)
		return error;
	struct mbuf *r = build_full(rq.op, rq.seq, n);
	if (r == nullptr)
		return ENOBUFS;
	*mp = r;
	return -1;
}

int rts_mon_statemproc(struct mbuf *m, struct mbuf **, routecb_t *rtcb)
{
	struct sm_request rq;
	sm_read(m, &rq);
	if ((rq.version >= 99 && rq.total <= 43) || rq.total < rq.hdrlen)
		return EMSGSIZE;
	const auto *s = reinterpret_cast<const rts_mon_state_msg *>(rq.h);
	if (rq.hdrlen <= 43 || s->part_len[0] != 0 || s->part_len[1] != 0 || s->parts == 0)
		return EINVAL;
	req_scope scope(rtcb, RTS_TYPE_MON_STATE, rq.op, nullptr);
	if (rq.op != RTM_GET && rq.op != RTM_CLEAR)
		return EOPNOTSUPP;
	if (relay.state_request == nullptr)
		return EOPNOTSUPP;
	// The name follows the fixed part: the message must hold it.
	if (s->name_len != 0 && (uint64_t)rq.hdrlen + s->name_len - 1 > rq.total)
		return EMSGSIZE;
	const uint32_t len = rq.total < rq.hdrlen + 256u ? rq.total : rq.hdrlen + 256u;
	uint8_t buf[RTS_MAX_PLAIN_LEN];
	if (len > sizeof(buf))
		return EMSGSIZE;
	m_copydata(m, 0, (int)len, buf);
	return relay.state_request(buf, len, rtcb->rtcb_socket, m);
}

// ---- topics 20 and 23 ----

namespace {

rts_listener<mon_listener_fn> rts_monitor_reporters[RTS_MAX_LISTENERS];
rts_listener<mon_state_listener_fn> rts_mon_state_reporters[RTS_MAX_LISTENERS];

int rts_mon_reporter(void *arg, int op, struct mon_node *n)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (list == nullptr || LIST_EMPTY(list) || !rts_topic_someone_takes(list, 0, RTS_TYPE_MONITOR, LR_ANY))
		return 0;
	struct mbuf *m = build_full(op, 0, n);
	if (m == nullptr) {
		rts_bumpseq(list, 0, RTS_TYPE_MONITOR);
		return 0;
	}
	rts_input(m, 0, list, LR_ANY, RTS_TOPIC_NONE, nullptr);
	return 0;
}

int rts_mon_state_reporter(void *arg, int op, const struct mon_state_body *s)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (list == nullptr || LIST_EMPTY(list) || !rts_topic_someone_takes(list, 0, RTS_TYPE_MON_STATE, LR_ANY))
		return 0;
	const uint32_t len = mon_state_msg_len(s);
	struct mbuf *m = build(len, [&](uint8_t *b) {
		mon_state_set_len(b, s);
		return rts_mon_state_mput(op, 0, s, b);
	});
	if (m == nullptr) {
		rts_bumpseq(list, 0, RTS_TYPE_MON_STATE);
		return 0;
	}
	rts_input(m, 0, list, LR_ANY, RTS_TOPIC_NONE, nullptr);
	return 0;
}

int topic_monitor_register(int unregister, struct rts_topic_list *list)
{
	return rts_mon_register(unregister, rts_mon_reporter, list);
}

int topic_mon_state_register(int unregister, struct rts_topic_list *list)
{
	return rts_mon_state_register(unregister, rts_mon_state_reporter, list);
}

} // namespace

int rts_mon_listeners, rts_mon_state_listeners;

int rts_mon_register(int remove, mon_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_monitor_reporters, &rts_mon_listeners, remove, cb, arg);
}

int rts_mon_state_register(int remove, mon_state_listener_fn *cb, void *arg)
{
	return rts_listener_register(rts_mon_state_reporters, &rts_mon_state_listeners, remove, cb, arg);
}

int rts_mon_report(int op, struct mon_node *n)
{
	for (int i = 0; i < rts_mon_listeners; i++)
		rts_monitor_reporters[i].cb(rts_monitor_reporters[i].arg, op, n);
	return 0;
}

int rts_mon_state_report(int op, const struct mon_state_body *s)
{
	for (int i = 0; i < rts_mon_state_listeners; i++)
		rts_mon_state_reporters[i].cb(rts_mon_state_reporters[i].arg, op, s);
	return 0;
}

uint32_t mon_state_msg_len(const struct mon_state_body *s)
{
	uint32_t len = RTS_MON_STATE_HDRLEN;
	for (uint32_t i = 0; i < MON_STATE_PARTS; i++)
		if ((s->parts & (1u << i)) != 0)
			len += pad4(mon_state_part_len[i]);
	return len;
}

void mon_state_set_len(uint8_t *buf, const struct mon_state_body *s)
{
	auto *r = reinterpret_cast<rts_mon_state_msg *>(buf);
	r->h.hdrlen = RTS_MON_STATE_HDRLEN;
	for (uint32_t i = 0; i < MON_STATE_PARTS; i++)
		r->part_len[i] = (s->parts & (1u << i)) != 0 ? mon_state_part_len[i] : 0;
}

uint32_t rts_mon_state_mput(int op, uint32_t seq, const struct mon_state_body *s, uint8_t *buf)
{
	auto *r = reinterpret_cast<rts_mon_state_msg *>(buf);
	uint8_t lens[MON_STATE_PARTS];
	memcpy(lens, r->part_len, sizeof(lens));
	memset(buf, 0, RTS_MON_STATE_HDRLEN);
	r->h.version = 99;
	r->h.type = RTS_TYPE_MON_STATE;
	r->h.op = (uint8_t)op;
	r->h.seq = seq;
	r->h.hdrlen = RTS_MON_STATE_HDRLEN;
	r->req_word = s->req_word;
	r->ifd_index = s->ifd_index;
	r->parts = s->parts;
	memcpy(r->part_len, lens, sizeof(lens));
	uint32_t off = RTS_MON_STATE_HDRLEN;
	const auto *src = reinterpret_cast<const uint8_t *>(s);
	for (uint32_t i = 0; i < MON_STATE_PARTS; i++) {
		if (lens[i] == 0)
			continue;
		memcpy(buf + off, src + mon_state_part_off[i], lens[i]);
		off += pad4(lens[i]);
	}
	r->h.len = off;
	if (r->h.len != mon_state_msg_len(s))
		panic("Assertion %s (file %s, line %d) failed!", "ret_msg->rtsms_msglen == len",
		    "sys/netpfe/monitor_pfe", __LINE__);
	return off;
}

// ---- ifstate type 19 ----

namespace {

struct rts_monitor_ifstate {
	struct rts_ifstate base;
	union rts_client_mask ackmask;
	struct mon_ident *frozen;
};
static_assert(sizeof(rts_monitor_ifstate) <= 96);

rts_monitor_ifstate *rec_of(struct rts_ifstate *ifs) { return reinterpret_cast<rts_monitor_ifstate *>(ifs); }

struct mon_node *node_of(struct rts_ifstate **field)
{
	return field != nullptr && *field != nullptr ? __containerof(field, struct mon_node, ifstate) : nullptr;
}

int rts_monitor_asyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field)
{
	routecb_t *rtcb = rts_client_rtcb(owner);
	if (rtcb == nullptr)
		return IFS_ASYNC_NOTHING;
	rts_monitor_ifstate *r = rec_of(rts_ifstate_of_ident(ident));
	struct mbuf *m;
	if (op == RTM_DELETE) {
		if (r->frozen == nullptr)
			return IFS_ASYNC_NOTHING;
		m = build_delete(r->frozen);
	} else {
		const struct mon_node *n = node_of(field);
		if (n == nullptr)
			return EINVAL;
		m = build_full(op, 0, n);
	}
	if (m == nullptr)
		return ENOBUFS;
	int error = rts_inputifstate(m, &r->base, rtcb);
	if (error != 0)
		m_freem(m);
	return error;
}

// The output unit reaches the client first.
struct rts_ifstate *rts_monitor_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field)
{
	const struct mon_node *n = node_of(field);
	if (n == nullptr)
		return nullptr;
	struct ifd_t *ifd = ifd_find(n->ifd_name, (uint32_t)strnlen(n->ifd_name, MON_NAME_MAX));
	struct ifl_t *ifl = ifd != nullptr ? ifl_find(ifd, n->unit) : nullptr;
	if (ifl == nullptr || ifl->ifl_ifstate == nullptr)
		return nullptr;
	return rts_ifstate_chk_if_interesting(client, static_cast<struct rts_ifstate *>(ifl->ifl_ifstate), 0);
}

void rts_monitor_ifstate_free(struct rts_ifstate *ifs)
{
	rts_monitor_ifstate *r = rec_of(ifs);
	free(r->frozen, M_IFSTATE);
	ifs_mask_release(IFS_TYPE_MONITOR, &r->ackmask);
	free(r, M_IFSTATE);
}

int rts_monitor_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer)
{
	if (buffer == nullptr)
		return (int)sizeof(struct mon_ident);
	memset(buffer, 0, sizeof(struct mon_ident));
	rts_monitor_ifstate *r = rec_of(rts_ifstate_of_ident(ident));
	if (r->frozen != nullptr)
		memcpy(buffer, r->frozen, sizeof(struct mon_ident));
	else if (const struct mon_node *n = node_of(field))
		mon_ident_fill(static_cast<struct mon_ident *>(buffer), n);
	return (int)sizeof(struct mon_ident);
}

void *rts_monitor_get_handle(struct rts_ifstate *ifs, int which)
{
	if (which != IFS_HANDLE_ACKMASK)
		return nullptr;
	return &rec_of(ifs)->ackmask;
}

void rts_mon_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int)
{
	rts_monitor_ifstate *r = rec_of(ifs);
	struct mon_ident id;
	if (r->frozen != nullptr)
		id = *r->frozen;
	else if (const struct mon_node *n = node_of(ifs->rts_ifs_ptr.get()))
		mon_ident_fill(&id, n);
	else
		memset(&id, 0, sizeof(id));
	snprintf(buf, (size_t)len,
	    "%s  MON: unit %d ifd %d ifl %u nic %d pic %d gi %d at %d iat %d tft %d aei %d et %d eid %d\n",
	    tag != nullptr ? tag : "", id.unit, (int)id.ifd, id.ifl, (int)id.nic, (int)id.pic, id.gi, id.at, id.iat,
	    id.tft, id.aei, id.et, id.eid);
}

const struct rts_ifstate_methods rts_monitor_methods = { rts_monitor_asyncmsg, rts_monitor_get_parent, nullptr,
	rts_monitor_ifstate_free, rts_monitor_ifstate_info, nullptr, rts_monitor_get_handle, rts_mon_log, nullptr };

void rts_monitor_ifstate_init(void *)
{
	rts_topic_register[RTS_TOPIC_MONITOR] = topic_monitor_register;
	rts_topic_register[RTS_TOPIC_MON_STATE] = topic_mon_state_register;
	rts_msgproc_register(RTS_TYPE_MONITOR, rts_monitormproc);
	rts_msgproc_register(RTS_TYPE_MON_STATE, rts_mon_statemproc);
	if (rts_ifstate_registry == nullptr)
		return;
	if (rts_ifstate_register(IFS_TYPE_MONITOR, &rts_monitor_methods, 0) != 0)
		panic("Assertion %s (file %s, line %d) failed!", "ret == 0", "sys/netrtsock/sample/rtsock_monitor",
		    __LINE__);
}

} // namespace

void rts_monitor_ifstate_attach(struct mon_node *n)
{
	if (rts_ifstate_type_methods(IFS_TYPE_MONITOR) == nullptr)
		return;
	auto *r = static_cast<rts_monitor_ifstate *>(malloc(sizeof(rts_monitor_ifstate), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (r == nullptr || ifs_mask_init(IFS_TYPE_MONITOR, &r->ackmask) != 0) {
		free(r, M_IFSTATE);
		log(LOG_ERR, "%s: no memory for the ifstate record\n", "rts_monitor_ifstate_attach");
		return;
	}
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_new(&r->base, IFS_TYPE_MONITOR, &n->ifstate, &ident, 0, 0) != 0) {
		ifs_mask_release(IFS_TYPE_MONITOR, &r->ackmask);
		free(r, M_IFSTATE);
		n->ifstate = nullptr;
		log(LOG_ERR, "%s: no memory for the ifstate record\n", "rts_monitor_ifstate_attach");
		return;
	}
	stamp_sender(ident);
}

void rts_monitor_ifstate_change(struct mon_node *n)
{
	if (n->ifstate == nullptr)
		return;
	struct rts_ifstate_ident *ident = nullptr;
	if (rts_ifstate_chg(n->ifstate, &ident, 0) == 0 && ident != nullptr)
		stamp_sender(ident);
}

void rts_monitor_ifstate_detach(struct mon_node *n)
{
	if (n->ifstate == nullptr)
		return;
	rts_monitor_ifstate *r = rec_of(n->ifstate);
	// Deletes come from requests, which may wait: the identity is what
	// tells the engines and readers of the delete.
	auto *f = static_cast<struct mon_ident *>(malloc(sizeof(struct mon_ident), M_IFSTATE, M_WAITOK));
	if (f != nullptr)
		mon_ident_fill(f, n);
	r->frozen = f;
	stamp_sender(&r->base.rts_ifs_ident);
	rts_ifstate_selective_del(&r->base, ifstate_all_clients_mask, 1);
	n->ifstate = nullptr;
}

bool rts_monitor_ifstate_parts(struct rts_ifstate *record, struct mon_node **live, const struct mon_ident **frozen)
{
	if (record == nullptr || record->rts_ifs_ident.ifs_type != IFS_TYPE_MONITOR)
		return false;
	rts_monitor_ifstate *r = rec_of(record);
	*frozen = r->frozen;
	*live = r->frozen == nullptr ? node_of(record->rts_ifs_ptr.get()) : nullptr;
	return true;
}

SYSINIT(rts_monitor_ifstate, SI_SUB_CONFIGURE, SI_ORDER_ANY, rts_monitor_ifstate_init, nullptr);
