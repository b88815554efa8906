// Next-hop statistics requests: a daemon's list of next hops is cut into
// bulk-statistics messages (next-hop database subtype 30) for every engine
// that holds them, the engines' replies are summed into the request, and
// the sums go back to the asking socket when every engine has answered
// (or with ETIMEDOUT when one stayed silent). A reply is checked whole (its
// entries against its length, its fragment against the request, every
// entry's place against the array, the peer against those that owe it)
// before anything of it is added.
//
// Locks: Giant (the daemon's request path, the peers' proxy threads and
// the time-out callout all hold it).
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/stats/pfestat_lcc.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/nh/rtsock_rnhs.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int rnh_bulk_stats_debug;
SYSCTL_INT(_net, OID_AUTO, rnh_bulk_stats_debug, CTLFLAG_RW, &rnh_bulk_stats_debug, 0,
    "trace next-hop statistics requests");

namespace {

constexpr uint32_t REQ_HEAD = 12, REQ_INDEX = 4;
constexpr uint32_t REPLY_HEAD = 32, REPLY_ENTRY = 24;
constexpr uint16_t FLAG_TOTALS_ONLY = 0x1, FLAG_CLEAR = 0x2;
constexpr uint16_t RNH_F_DELETED = 0x2;          // rnh_flags: the next hop is going

// The statistics request and its user part in one block.
struct nh_stats_record {
	struct pfestat_req common;
	struct rt_pfe_nh_stats_req u;
};

#define NHS_DEBUG(...)                          \
	do {                                    \
		if (rnh_bulk_stats_debug)       \
			log(LOG_DEBUG, __VA_ARGS__); \
	} while (0)

struct nh_stats_record *record_of(struct pfestat_req *r)
{
	// Only requests made here carry this destroy operation: a reply that
	// names another kind of request's id is not summed into it.
	if (r == nullptr || r->ops.destroy != rnh_pfestat_destroy)
		return nullptr;
	return reinterpret_cast<struct nh_stats_record *>(r);
}

// The engines that must answer for a next hop: those that want
// subtype-30 requests and hold it.
struct pfestat_mask nh_engine_mask(const struct rnh_t *nh)
{
	struct pfestat_mask m;
	peer_get_multi_stats_ifs_mask(PFE_MSG_TYPE_NHDB, NH_MSG_BULK_STATS, 255, 0, &m, nullptr);
	for (uint32_t i = 0; i < m.nbits; i++) {
		if (!pfestat_mask_test(&m, i))
			continue;
		struct pfe_peer_t *p = pfe_listener_index_to_peer((int)i);
		if (p == nullptr || p->pfe_class == PFE_PEER_CLASS_RE || !rt_pfe_has_nh(p, nh))
			pfestat_mask_clear(&m, i);
	}
	return m;
}

// The other routing engine's share (subtype 38): it holds every next hop
// the daemon made, so the set is that of the routing-engine peers that
// want the request.
struct pfestat_mask nh_re_mask(void)
{
	struct pfestat_mask m;
	peer_get_multi_stats_ifs_mask(PFE_MSG_TYPE_NHDB, 38, 255, 0, &m, nullptr);
	for (uint32_t i = 0; i < m.nbits; i++) {
		struct pfe_peer_t *p = pfe_listener_index_to_peer((int)i);
		if (pfestat_mask_test(&m, i) && (p == nullptr || p->pfe_class != PFE_PEER_CLASS_RE))
			pfestat_mask_clear(&m, i);
	}
	return m;
}

void encode_entry(uint8_t *p, const struct rt_pfe_nh_stats_entry *e)
{
	be32enc(p, e->index);
	be16enc(p + 4, e->value);
	be16enc(p + 6, 0);
	be64enc(p + 8, e->a);
	be64enc(p + 16, e->b);
}

// The answer to the asking socket: the sums and, with detail, the
// per-next-hop counters as opaque data (the reply entry layout, network
// byte order).
void answer(struct nh_stats_record *rec, uint16_t error)
{
	struct rt_pfe_nh_stats_req *u = &rec->u;
	struct socket *so = pfestat_req_socket(&rec->common);
	auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(u->nh_index));
	if (so == nullptr || nh == nullptr || (nh->rnh_flags & RNH_F_DELETED) != 0)
		return;
	uint8_t *data = nullptr;
	uint32_t len = 0;
	if (u->per_nh != nullptr) {
		len = (uint32_t)u->count * REPLY_ENTRY;
		data = static_cast<uint8_t *>(malloc(len, M_RTNEXTHOP, M_NOWAIT));
		if (data == nullptr)
			len = 0;
		for (uint32_t i = 0; data != nullptr && i < u->count; i++)
			encode_entry(data + REPLY_ENTRY * i, &u->per_nh[i]);
	}
	rts_rnhsm_reply(so, nh, u->total1, u->total2, u->seq, error, data, len, u->flags);
	if (data != nullptr)
		free(data, M_RTNEXTHOP);
}

} // namespace

uint32_t rt_pfe_nh_stats_per_frag(int detail)
{
	if (detail)
		return (pfe_ipc_unfrag_max_size() - 33) / REPLY_ENTRY;
	return (pfe_ipc_max_size() - REQ_HEAD) / REQ_INDEX;
}

void rnh_pfestat_postprocess(struct pfestat_req *req, void *)
{
	struct nh_stats_record *rec = record_of(req);
	if (rec != nullptr)
		answer(rec, rec->u.error);
}

// A request that ended without every answer (an engine stayed silent)
// still tells the daemon, with ETIMEDOUT, rather than leave it waiting.
void rnh_pfestat_done(struct pfestat_req *req, void *)
{
	struct nh_stats_record *rec = record_of(req);
	if (rec != nullptr && (req->flags & PFESTAT_F_TIMEDOUT) != 0 && (req->flags & PFESTAT_F_DONE) == 0)
		answer(rec, ETIMEDOUT);
}

void rnh_pfestat_destroy(struct pfestat_req *req, void *)
{
	auto *rec = reinterpret_cast<struct nh_stats_record *>(req);
	if (rec->u.per_nh != nullptr) {
		NHS_DEBUG("%s: freeing per nhinfo %p", "rnh_pfestat_destroy", rec->u.per_nh);
		free(rec->u.per_nh, M_RTNEXTHOP);
		rec->u.per_nh = nullptr;
	}
}

struct rt_pfe_nh_stats_req *rt_pfe_nh_stats_req_get(uint16_t id)
{
	struct nh_stats_record *rec = record_of(pfestat_req_lookup(id));
	return rec != nullptr ? &rec->u : nullptr;
}

int rt_pfe_nh_get_stats(struct socket *so, uint32_t seq, uint16_t count, struct rnh_t *first, const uint32_t *indexes,
    uint64_t total1, uint64_t total2, uint8_t flags, int op)
{
	if (first == nullptr)
		return ENOENT;
	NHS_DEBUG("%s: nexthop type %d, op %d, who 0x%x, n_nh %d", "rt_pfe_nh_get_stats", first->rnh_type, op, flags,
	    count);
	routecb_t *rtcb = current_rtcb;
	if ((first->rnh_type != RNH_UNICAST && first->rnh_type != RNH_INDR) || rtcb == nullptr ||
	    rtcb->rtcb_pfestati == nullptr || count == 0 || indexes == nullptr)
		return EINVAL;

	static const struct pfestat_ops ops = {nullptr, rnh_pfestat_postprocess, rnh_pfestat_done, rnh_pfestat_destroy};
	auto *info = static_cast<const struct pfestat_info *>(rtcb->rtcb_pfestati);
	struct pfestat_req *req = pfestat_req_create(sizeof(struct nh_stats_record), info, &ops);
	if (req == nullptr)
		return ENOMEM;
	auto *rec = reinterpret_cast<struct nh_stats_record *>(req);
	struct rt_pfe_nh_stats_req *u = &rec->u;
	pfestat_req_track_socket(req, so);
	u->common = req;
	u->nh_index = first->rnh_index;
	u->seq = seq;
	u->count = count;
	u->total1 = total1;
	u->total2 = total2;
	u->flags = flags;
	bool detail = (flags & RT_PFE_NH_STATS_DETAIL) != 0;
	uint32_t per = rt_pfe_nh_stats_per_frag(detail);
	if (detail) {
		u->per_nh = static_cast<struct rt_pfe_nh_stats_entry *>(
		    malloc(sizeof(struct rt_pfe_nh_stats_entry) * count, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
		if (u->per_nh == nullptr) {
			pfestat_req_destroy(req);
			return ENOMEM;
		}
	}
	if (!detail)
		NHS_DEBUG("%s: simple sum flag not being set", "rt_pfe_nh_get_stats");
	if (op == RT_PFE_NH_STATS_OP_CLEAR)
		NHS_DEBUG("%s: Setting the stats clear flag", "rt_pfe_nh_get_stats");

	// Every next hop is checked and every fragment's replies are expected
	// before anything is sent: an early reply then finds its request whole,
	// and a refused request leaves no engine with half of it.
	struct pfestat_mask send = nh_engine_mask(first), re = nh_re_mask();
	int error = peer_stats_writeable(&send);
	if (error == EAGAIN)
		error = ENOMEM;
	uint16_t nfrags = (uint16_t)((count + per - 1) / per);
	for (uint32_t i = 0; error == 0 && i < count; i++) {
		auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(indexes[i]));
		if (nh == nullptr)
			error = ENOENT;
		else if (!pfestat_mask_is_equal(nh_engine_mask(nh), send) || !pfestat_mask_is_equal(nh_re_mask(), re))
			error = ENOMEM;   // another set of engines would have to answer
	}
	for (uint32_t s = 1; error == 0 && s <= nfrags; s++)
		error = pfestat_req_expect(req, PFE_MSG_TYPE_NHDB, NH_MSG_BULK_STATS, s, send);
	if (error != 0) {
		pfestat_req_destroy(req);
		return error;
	}
	u->nfrags = nfrags;

	uint16_t id = req->id;
	uint16_t hflags = (uint16_t)((detail ? 0 : FLAG_TOTALS_ONLY) | (op == RT_PFE_NH_STATS_OP_CLEAR ? FLAG_CLEAR : 0));
	uint32_t remain = count;
	for (uint32_t s = 1; error == 0 && s <= nfrags; s++) {
		uint32_t n = remain < per ? remain : per;
		NHS_DEBUG("%s: fragseq %d, max nexthops per frag %d, nh_remain %d, this_frag %d", "rt_pfe_nh_get_stats",
		    (int)s, (int)per, (int)remain, (int)n);
		auto *b = static_cast<uint8_t *>(
		    peer_build_ipc_stats_msg(PFE_MSG_TYPE_NHDB, NH_MSG_BULK_STATS, REQ_HEAD + REQ_INDEX * n, 255, &send));
		if (b == nullptr) {
			error = ENOMEM;
			break;
		}
		be16enc(b, (uint16_t)n);
		be16enc(b + 2, hflags);
		be32enc(b + 4, s);
		be16enc(b + 8, id);
		be16enc(b + 10, 0);
		const uint32_t *at = indexes + (count - remain);
		for (uint32_t k = 0; k < n; k++) {
			NHS_DEBUG("%s: frag_seq %d, filling in nh_id[%d] = %d", "rt_pfe_nh_get_stats", (int)s, (int)k,
			    (int)at[k]);
			be32enc(b + REQ_HEAD + REQ_INDEX * k, at[k]);
		}
		error = peer_send_multi(&send, b);
		remain -= n;
	}
	if (error == 0)
		error = peer_flush_multi(&send);
	if (error == 0)
		error = rt_re_nh_get_stats(req, re);
	// The replies may all have come in while the messages went out; the
	// request is then over and gone.
	struct pfestat_req *still = pfestat_req_lookup(id);
	if (still != req)
		return error;
	if (error != 0) {
		pfestat_req_destroy(req);
		return error;
	}
	pfestat_req_wait(req);
	return 0;
}

int rt_pfe_nh_stats_reply(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	const uint8_t *b = pfe_msg_body(msg);
	uint32_t len = h->length;
	if (len < REPLY_HEAD)
		return EINVAL;
	uint32_t n = be16dec(b);
	if (n > (len - REPLY_HEAD) / REPLY_ENTRY)
		return EINVAL;   // more entries than the body holds
	// No request here is ever a relay request; the relay only reads.
	pfestat_msg_relay(const_cast<uint8_t *>(b + 8), const_cast<uint8_t *>(b + 10), slot, const_cast<uint8_t *>(msg));
	uint16_t err = be16dec(b + 2);
	uint32_t seq = be32dec(b + 4);
	uint16_t id = be16dec(b + 8);
	NHS_DEBUG("%s: received reply from peer %p, request_id %d, sequence %d", "rt_pfe_nh_msg_handler",
	    pfe_listener_index_to_peer(slot), id, (int)seq);
	struct pfestat_req *req = nullptr;
	if (pfestat_req_get(id, &req) != 0)
		return ENOENT;
	struct nh_stats_record *rec = record_of(req);
	if (rec == nullptr)
		return ENOENT;
	struct rt_pfe_nh_stats_req *u = &rec->u;
	if (seq < 1 || seq > u->nfrags)
		return 0;        // not a fragment of this request
	// A peer that was not asked, or answered this fragment already, would
	// count twice.
	if (slot < 0 || !pfestat_req_owes(req, PFE_MSG_TYPE_NHDB, NH_MSG_BULK_STATS, seq, (uint32_t)slot))
		return ENOENT;
	// Every entry's place must lie inside the array, within its fragment.
	uint32_t per = rt_pfe_nh_stats_per_frag(1), base = (seq - 1) * per;
	if (u->per_nh != nullptr && (base + n > u->count || n > per))
		return EINVAL;
	u->total1 += be64dec(b + 24);
	u->total2 += be64dec(b + 16);
	for (uint32_t i = 0; u->per_nh != nullptr && i < n; i++) {
		const uint8_t *e = b + REPLY_HEAD + REPLY_ENTRY * i;
		uint32_t index = be32dec(e);
		if (index == 0) {
			NHS_DEBUG("%s nh_id zero: peer %p, received stats for nexthop %d, arr_index %d",
			    "rt_pfe_nh_msg_handler", pfe_listener_index_to_peer(slot), (int)index, (int)(base + i));
			continue;
		}
		struct rt_pfe_nh_stats_entry *d = &u->per_nh[base + i];
		d->index = index;
		d->value = be16dec(e + 4);
		d->a += be64dec(e + 8);
		d->b += be64dec(e + 16);
	}
	if (err == 87)
		u->error = err;
	else if (err != 0)
		log(LOG_ERR, "%s: unrecognized errno %d", "rt_pfe_nh_msg_handler", err);
	u->replies++;
	// The last reply ends the request: it answers the socket and is gone.
	return pfestat_req_receive(req, seq, msg, slot);
}
