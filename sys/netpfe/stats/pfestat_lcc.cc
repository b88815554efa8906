// Statistics requests relayed to line-card chassis' routing engines, and
// the close message a line-card chassis ends its relay request with.
#include "sys/netpfe/stats/pfestat_lcc.h"

#include "schema/cos_qstats.h"
#include "schema/ifvc.h"
#include "schema/ifvp.h"
#include "schema/rnhmsg.h"
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netpfe/stats/dfw_pfe.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

void assertion(const char *what)
{
	panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, __LINE__);
}

bool lcc_engine(uint32_t slot)
{
	struct pfe_peer_t *p = pfe_listeners != nullptr && slot < max_listeners ? pfe_listeners[slot] : nullptr;
	return p != nullptr && p->pfe_type == PFE_PEER_TYPE_LCC_RE;
}

// The decoded request of the routing-socket request being served, when
// it is of that member type.
struct rts_idl_head *current_idl(uint32_t member_type)
{
	routecb_t *cb = current_rtcb;
	if (cb == nullptr || cb->rtcb_idl_msg == nullptr)
		return nullptr;
	// The decoded message is the first member of its head.
	auto *head = reinterpret_cast<struct rts_idl_head *>(cb->rtcb_idl_msg);
	if (head->msg.rts_msg_type != member_type || head->msg.member.get() == nullptr)
		return nullptr;
	return head;
}

// The member and its map (null when the request came in IDR).
template <typename Rec, typename Map>
Rec *member_of(struct rts_idl_head *head, Map **map)
{
	*map = head->has_map ? static_cast<Map *>(head->map.member_map.get()) : nullptr;
	return static_cast<Rec *>(head->msg.member.get());
}

// The daemon's decoded request as it came, put back once the relay is
// encoded from it: its own handler goes on with it (a clear stays a clear).
template <typename Rec, typename Map>
struct kept_member {
	Rec *rec;
	Map *map;
	Rec rec_was;
	Map map_was;
	kept_member(Rec *r, Map *m) : rec(r), map(m)
	{
		memcpy(&rec_was, r, sizeof(Rec));
		if (m != nullptr)
			memcpy(&map_was, m, sizeof(Map));
	}
	~kept_member()
	{
		memcpy(rec, &rec_was, sizeof(Rec));
		if (map != nullptr)
			memcpy(map, &map_was, sizeof(Map));
	}
};

// Stamps of the encoded form: the request id and the relay flags (marked
// present for a TLV re-encoding), a clear sent as a get where asked.
template <typename Map>
void stamp(rts_hdr_rec *hdr, Map *map, uint16_t *id_field, uint16_t *flags_field, idl_flag has_id, idl_flag has_flags,
    uint16_t id, bool clear_to_get)
{
	*id_field = id;
	*flags_field = PFESTAT_LCC_RELAY_FLAGS;
	if (map != nullptr) {
		idl_map_set(map, has_id);
		idl_map_set(map, has_flags);
	}
	if (clear_to_get && hdr->op == RTM_CLEAR)
		hdr->op = RTM_GET;
}

// The class-of-service relays send the request without its info items.
void drop_info(rts_hdr_rec *hdr, rts_hdr_map *map)
{
	hdr->info.count = 0;
	if (map != nullptr)
		idl_map_clear(map, rts_hdr_map::has_info);
}

bool peer_is_lcc(const struct pfe_peer_t *p) { return p->pfe_type == PFE_PEER_TYPE_LCC_RE; }

int send_encoded(struct rts_idl_head *head, uint16_t type, uint16_t subtype, uint32_t slot, uint8_t cmask,
    struct pfestat_mask *set, struct rts_ifstate *record)
{
	return peer_send_multi_stats_idl(head, type, subtype, slot, cmask, set, record, peer_is_lcc);
}

void trace_dev(const char *who, struct ifd_t *ifd)
{
	if (ifd != nullptr && (if_pfe_trace_flags(ifd) & 1))
		log(LOG_DEBUG, "%s(%s #%d)\n", who, ifd->ifd_name, (int)ifd->ifd_index);
}

// The path and circuit relays: an absent device sends nothing.
template <typename Rec, typename Map>
int circuit_relay(const char *who, struct ifd_t *ifd, uint32_t member_type, uint16_t subtype, struct rts_ifstate *record,
    struct pfestat_req *req, idl_flag has_id, idl_flag has_flags)
{
	trace_dev(who, ifd);
	if (ifd == nullptr || if_pfe_msg_ifd_present(ifd) != 0)
		return 0;
	struct pfestat_mask set;
	if (int e = pfestat_lcc_targets(IPC_MSG_TYPE_IFM, subtype, 255, 0, record, &set))
		return e;
	if (pfestat_mask_empty(&set))
		return 0;
	struct rts_idl_head *head = current_idl(member_type);
	if (req == nullptr || head == nullptr)
		assertion("req && rtsb");
	Map *map;
	Rec *rec = member_of<Rec, Map>(head, &map);
	kept_member<Rec, Map> kept(rec, map);
	stamp(&rec->hdr, map, &rec->relay_id, &rec->cflags, has_id, has_flags, req->id, true);
	if (int e = send_encoded(head, IPC_MSG_TYPE_IFM, subtype, 255, 0, &set, record))
		return e;
	(void)pfestat_req_expect(req, RE_MSG_TYPE, RE_MSG_PFESTAT_CLOSE, 0, set);
	return 0;
}

// The current request's raw message, or null.
struct mbuf *current_mbuf(void)
{
	routecb_t *cb = current_rtcb;
	return cb != nullptr ? cb->rtcb_request : nullptr;
}

using no_mbuf_fn = int (*)(const char *who, const struct pfestat_req *req);

int cos_policy_no_mbuf(const char *who, const struct pfestat_req *)
{
	log(LOG_INFO, "%s: m NULL\n", who);
	return EINVAL;
}

int cos_red_no_mbuf(const char *who, const struct pfestat_req *)
{
	log(LOG_DEBUG, "%s: m NULL\n", who);
	return EINVAL;
}

int dfw_no_mbuf(const char *who, const struct pfestat_req *req)
{
	if (req != nullptr)
		log(LOG_ERR, "%s: req id %d type %d subtype %d: no rtsock mbuf\n", who, req->id, req->type, req->subtype);
	else
		log(LOG_ERR, "%s: null req: no rtsock mbuf\n", who);
	return EINVAL;
}

int prefix_no_mbuf(const char *, const struct pfestat_req *)
{
	assertion("rtps && m");
	return EINVAL;
}

// The copied form: the routing engines that take it (none: nothing to
// copy, so a chassis without line-card chassis needs no raw message),
// the raw message, its copy stamped and sent. set returns who was sent to.
int copied(const char *who, uint16_t type, uint16_t subtype, struct pfestat_lcc_stamp at, struct pfestat_req *req,
    struct rts_ifstate *record, struct pfestat_mask *set, no_mbuf_fn no_mbuf)
{
	if (int e = pfestat_lcc_targets(type, subtype, 255, 0, record, set))
		return e;
	if (pfestat_mask_empty(set))
		return 0;
	struct mbuf *m = current_mbuf();
	if (m == nullptr)
		return no_mbuf(who, req);
	struct pfestat_lcc_copy c = { type, subtype, req != nullptr ? at.id_at : PFESTAT_LCC_NO_ID, at.flags_at, false,
		false, -1 };
	int error = pfestat_lcc_copy_send(&c, m, req != nullptr ? req->id : 0, set);
	if (error == ENOMEM && type == COS_MSG_TYPE)
		log(LOG_DEBUG, "%s: build IPC msg failed, msg_len %d\n", who,
		    (m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : m->m_len);
	return error;
}

// Sent: the request awaits each one's close.
int expect_closes(struct pfestat_req *req, int error, const struct pfestat_mask &set)
{
	if (error != 0 || req == nullptr || pfestat_mask_empty(&set))
		return error;
	return pfestat_req_expect(req, RE_MSG_TYPE, RE_MSG_PFESTAT_CLOSE, 0, set);
}

int cos_copied(const char *who, uint16_t subtype, struct pfestat_lcc_stamp at, struct pfestat_req *req,
    struct rts_ifstate *record, no_mbuf_fn no_mbuf, uint32_t value, const char *what)
{
	struct pfestat_mask set;
	int error = copied(who, COS_MSG_TYPE, subtype, at, req, record, &set, no_mbuf);
	if (error != 0 || pfestat_mask_empty(&set))
		return error;
	log(LOG_DEBUG, what, who, (int)value, error);
	pfestat_log_print_mask(LOG_DEBUG, "send_mask ", set);
	return expect_closes(req, error, set);
}

// The class-of-service relays: the decoded request of the relay's type
// (else EINVAL) stamped, without its info items, sent to the peers its
// selector names.
template <typename Rec, typename Map, typename Select>
int cos_encoded(struct pfestat_req *req, uint32_t member_type, uint16_t subtype, rts_hdr_rec Rec::*hdr,
    rts_hdr_map Map::*hdr_map, uint16_t Rec::*id, uint16_t Rec::*flags, idl_flag has_id, idl_flag has_flags,
    Select select)
{
	struct rts_idl_head *head = current_idl(member_type);
	if (req == nullptr || head == nullptr)
		return EINVAL;
	Map *map;
	Rec *rec = member_of<Rec, Map>(head, &map);
	kept_member<Rec, Map> kept(rec, map);
	stamp(&(rec->*hdr), map, &(rec->*id), &(rec->*flags), has_id, has_flags, req->id, false);
	drop_info(&(rec->*hdr), map != nullptr ? &(map->*hdr_map) : nullptr);
	uint32_t slot;
	uint8_t cmask;
	select(rec, &slot, &cmask);
	struct pfestat_mask set;
	if (int e = send_encoded(head, COS_MSG_TYPE, subtype, slot, cmask, &set, nullptr))
		return e;
	return pfestat_req_expect(req, RE_MSG_TYPE, RE_MSG_PFESTAT_CLOSE, 0, set);
}

} // namespace

int pfestat_lcc_targets(uint16_t type, uint16_t subtype, uint32_t slot, uint8_t cmask, struct rts_ifstate *record,
    struct pfestat_mask *mask)
{
	uint32_t bits = pfe_stat_get_max_peer();
	pfestat_mask_init(mask, bits > 64 ? bits : 64);
	if (int e = peer_get_multi_stats_ifs_mask(type, subtype, slot, cmask, mask, record))
		return e;
	for (uint32_t i = 0; i < mask->nbits; i++)
		if (pfestat_mask_test(mask, i) && !lcc_engine(i))
			pfestat_mask_clear(mask, i);
	return 0;
}

int pfestat_lcc_copy_send(const struct pfestat_lcc_copy *c, struct mbuf *m, uint16_t id, struct pfestat_mask *mask)
{
	// The message may come in several buffers: it is copied out whole.
	const uint32_t len = (m->m_flags & M_PKTHDR) ? (uint32_t)m->m_pkthdr.len : (uint32_t)m->m_len;
	uint32_t need = c->flags_at + (c->flags32 ? 4u : 2u);
	if (c->id_at != PFESTAT_LCC_NO_ID && c->id_at + 2 > need)
		need = c->id_at + 2;
	if (c->be32_at >= 0 && (uint32_t)c->be32_at + 4 > need)
		need = (uint32_t)c->be32_at + 4;
	// Too short to stamp: no relay request can be made of it.
	if (len < need || len < RTS_HDR_OP + 1u || len > 0xffff)
		return EINVAL;
	if (int e = peer_stats_writeable(mask))
		return e == EAGAIN ? ENOMEM : e;
	auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(c->type, c->subtype, len, 255, mask));
	if (b == nullptr)
		return ENOMEM;
	if (m_copydata_nopanic(m, 0, (int)len, b) != 0) {
		peer_free_ipc(b);
		return EINVAL;
	}
	if (c->id_at != PFESTAT_LCC_NO_ID)
		le16enc(b + c->id_at, id);
	if (c->flags32)
		le32enc(b + c->flags_at, PFESTAT_LCC_RELAY_FLAGS);
	else
		le16enc(b + c->flags_at, PFESTAT_LCC_RELAY_FLAGS);
	if (c->clear_to_get && b[RTS_HDR_OP] == RTM_CLEAR)
		b[RTS_HDR_OP] = RTM_GET;
	if (c->be32_at >= 0)
		be32enc(b + c->be32_at, le32dec(b + c->be32_at));
	if (int e = peer_send_multi(mask, b))
		return e;
	return peer_flush_multi(mask);
}

int if_msg_ifvp_lcc_stats(struct ifvp_t *ifvp, struct pfestat_req *req)
{
	return circuit_relay<ifvp_msg_rec, ifvp_msg_map>("if_msg_ifvp_lcc_stats", ifvp != nullptr ? ifvp->ifd : nullptr,
	    RTS_TYPE_IFVP, IF_MSG_IFVP_LCC_STATS,
	    ifvp != nullptr ? static_cast<struct rts_ifstate *>(ifvp->ifvp_ifstate) : nullptr, req,
	    ifvp_msg_map::has_relay_id, ifvp_msg_map::has_cflags);
}

int if_msg_ifvc_lcc_stats(struct ifvc_t *ifvc, struct pfestat_req *req)
{
	struct ifl_t *ifl = ifvc != nullptr ? ifvc->ifvc_ifl : nullptr;
	return circuit_relay<ifvc_msg_rec, ifvc_msg_map>("if_msg_ifvc_lcc_stats", ifl != nullptr ? ifl->ifl_dev : nullptr,
	    RTS_TYPE_IFVC, IF_MSG_IFVC_LCC_STATS,
	    ifvc != nullptr ? static_cast<struct rts_ifstate *>(ifvc->ifvc_ifstate) : nullptr, req,
	    ifvc_msg_map::has_relay_id, ifvc_msg_map::has_cflags);
}

int rt_re_nh_get_stats(struct pfestat_req *req, struct pfestat_mask set)
{
	// Only line-card chassis' routing engines close a relay request.
	for (uint32_t i = 0; i < set.nbits; i++)
		if (pfestat_mask_test(&set, i) && !lcc_engine(i))
			pfestat_mask_clear(&set, i);
	if (pfestat_mask_empty(&set))
		return 0;
	struct rts_idl_head *head = current_idl(RTS_TYPE_RNHS);
	if (req == nullptr || head == nullptr)
		assertion("nhps && rtsb");
	rnhs_msg_map *map;
	rnhs_msg_rec *rec = member_of<rnhs_msg_rec, rnhs_msg_map>(head, &map);
	kept_member<rnhs_msg_rec, rnhs_msg_map> kept(rec, map);
	stamp(&rec->hdr, map, &rec->relay_id, &rec->stat_cflags, rnhs_msg_map::has_relay_id,
	    rnhs_msg_map::has_stat_cflags, req->id, false);
	struct pfestat_mask sent;
	if (int e = send_encoded(head, PFE_MSG_TYPE_NHDB, NH_MSG_RE_STATS, 255, 0, &sent, nullptr))
		return e;
	// The closes are owed by the routing engines the caller counted.
	for (uint32_t i = 0; i < set.nbits; i++)
		if (pfestat_mask_test(&set, i) && !pfestat_mask_test(&sent, i))
			pfestat_mask_clear(&set, i);
	return pfestat_req_expect(req, RE_MSG_TYPE, RE_MSG_PFESTAT_CLOSE, 0, set);
}

int cos_re_msg_voqstats_get(struct pfestat_req *req)
{
	// Slot restriction on: the engines of the request's source slot.
	return cos_encoded<rt_cos_voqstats_msg_rec, rt_cos_voqstats_msg_map>(req, RTS_TYPE_COS_VOQSTATS,
	    COS_MSG_RE_VOQSTATS, &rt_cos_voqstats_msg_rec::voqm_hdr, &rt_cos_voqstats_msg_map::voqm_hdr,
	    &rt_cos_voqstats_msg_rec::voqm_relay_id, &rt_cos_voqstats_msg_rec::voqm_cflags,
	    rt_cos_voqstats_msg_map::has_voqm_relay_id, rt_cos_voqstats_msg_map::has_voqm_cflags,
	    [](const rt_cos_voqstats_msg_rec *r, uint32_t *slot, uint8_t *cmask) {
		    *slot = 0;
		    *cmask = r->voqm_src_fpc;
	    });
}

int cos_re_msg_fqstats_get(struct pfestat_req *req)
{
	return cos_encoded<rt_cos_fqstats_msg_rec, rt_cos_fqstats_msg_map>(req, RTS_TYPE_COS_FQSTATS, COS_MSG_RE_FQSTATS,
	    &rt_cos_fqstats_msg_rec::fqm_hdr, &rt_cos_fqstats_msg_map::fqm_hdr, &rt_cos_fqstats_msg_rec::fqm_relay_id,
	    &rt_cos_fqstats_msg_rec::fqm_cflags, rt_cos_fqstats_msg_map::has_fqm_relay_id,
	    rt_cos_fqstats_msg_map::has_fqm_cflags, [](const rt_cos_fqstats_msg_rec *, uint32_t *slot, uint8_t *cmask) {
		    *slot = 255;
		    *cmask = 0;
	    });
}

int rt_re_prefix_get_stats(struct pfestat_req *req, struct rtentry *rt)
{
	if (req == nullptr)
		assertion("rtps && m");
	// A request in several buffers is copied out whole rather than
	// refused by an assertion: its length is the daemon's to choose.
	struct pfestat_mask set;
	int error = copied("rt_re_prefix_get_stats", PFE_MSG_TYPE_RT, RT_MSG_RE_PREFIX_STATS, LCC_STAMP_PREFIX, req,
	    rt != nullptr ? static_cast<struct rts_ifstate *>(rt->rt_ifstate) : nullptr, &set, prefix_no_mbuf);
	return expect_closes(req, error, set);
}

int cos_msg_policy_req_to_lcc(struct pfestat_req *req, uint32_t ifd_index)
{
	const char *who = "cos_msg_policy_req_to_lcc";
	struct ifd_t *ifd = ifd_index <= 0xffff ? ifd_get_by_index((uint16_t)ifd_index) : nullptr;
	if (ifd == nullptr) {
		log(LOG_ERR, "%s: ifd not found (idx 0x%x)\n", who, ifd_index);
		return ENOENT;
	}
	if (if_pfe_msg_ifd_present(ifd) != 0) {
		log(LOG_ERR, "%s: ifd not present (idx 0x%x)\n", who, ifd_index);
		return ENOENT;
	}
	if (req == nullptr)
		return EINVAL;
	return cos_copied(who, COS_MSG_RE_POLICY, LCC_STAMP_COS_POLICY, req,
	    static_cast<struct rts_ifstate *>(ifd->ifd_ifstate), cos_policy_no_mbuf, ifd_index, "%s: ifd %d, err %d\n");
}

int cos_msg_red_drop_req_to_lcc(struct pfestat_req *req)
{
	if (req == nullptr)
		return EINVAL;
	return cos_copied("cos_msg_red_drop_req_to_lcc", COS_MSG_RE_RED_DROP, LCC_STAMP_COS_RED_DROP, req, nullptr,
	    cos_red_no_mbuf, req->id, "%s: relay_id %d, err %d\n");
}

int dfw_re_rt_class_stats_get(struct pfestat_req *req, struct rts_ifstate *filter, struct rts_ifstate *stats)
{
	const char *who = "dfw_re_rt_class_stats_get";
	struct pfestat_mask set, other;
	if (int e = pfestat_lcc_targets(IPC_MSG_TYPE_DFW, DFW_MSG_RE_RT_CLASS, 255, 0, stats, &set))
		return e;
	// The class must be known to exactly the routing engines that count
	// the family. Without a class record there is nothing to compare: an
	// empty set there would refuse every relay.
	if (filter != nullptr) {
		if (int e = pfestat_lcc_targets(IPC_MSG_TYPE_DFW, DFW_MSG_RE_RT_CLASS, 255, 0, filter, &other))
			return e;
		if (!pfestat_mask_is_equal(set, other))
			return ENOMEM;
	}
	if (pfestat_mask_empty(&set))
		return 0;
	struct mbuf *m = current_mbuf();
	if (m == nullptr)
		return dfw_no_mbuf(who, req);
	if (req == nullptr)
		return EINVAL;
	struct pfestat_lcc_copy c = { IPC_MSG_TYPE_DFW, DFW_MSG_RE_RT_CLASS, LCC_STAMP_RT_CLASS.id_at,
		LCC_STAMP_RT_CLASS.flags_at, false, false, -1 };
	return expect_closes(req, pfestat_lcc_copy_send(&c, m, req->id, &set), set);
}

int dfw_re_fwlog_get(struct pfestat_req *req, struct rts_ifstate *stats)
{
	if (req == nullptr)
		return EINVAL;
	struct pfestat_mask set;
	int error = copied("dfw_re_fwlog_get", IPC_MSG_TYPE_DFW, DFW_MSG_RE_FWLOG, LCC_STAMP_FWLOG, req, stats, &set,
	    dfw_no_mbuf);
	return expect_closes(req, error, set);
}

int dfw_re_fwstats_get(struct pfestat_req *req, struct rts_ifstate *stats)
{
	struct pfestat_mask set;
	int error = copied("dfw_re_fwstats_get", IPC_MSG_TYPE_DFW, DFW_MSG_RE_FWSTATS, LCC_STAMP_FWSTATS, req, stats, &set,
	    dfw_no_mbuf);
	return expect_closes(req, error, set);
}

int re_msg_pfestat_close(struct pfestat_req *req)
{
	auto *b = static_cast<struct re_msg_pfestat_close_body *>(
	    peer_build_ipc(nullptr, RE_MSG_TYPE, RE_MSG_PFESTAT_CLOSE, sizeof(struct re_msg_pfestat_close_body)));
	if (b == nullptr)
		return 0;
	bzero(b, sizeof(*b));
	be16enc(&b->relay_id, req->relay_id);
	be32enc(&b->type, req->type);
	(void)if_pfe_message_forward_ipc_data_to_scc(nullptr, reinterpret_cast<uint8_t *>(b));
	peer_free_ipc(b);
	return 1;
}

int re_msg_pfestat_close_rcv(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->length < sizeof(struct re_msg_pfestat_close_body)) {
		log(LOG_ERR, "%s: short close message (%u bytes) from peer %d\n", "re_msg_pfestat_close_rcv",
		    (unsigned)h->length, slot);
		return EINVAL;
	}
	const auto *b = reinterpret_cast<const struct re_msg_pfestat_close_body *>(pfe_msg_body(msg));
	struct pfestat_req *req = nullptr;
	// A close for a request that ended or never was is late: dropped.
	if (pfestat_req_get(be16dec(&b->relay_id), &req) != 0)
		return 0;
	(void)pfestat_req_receive(req, 0, msg, slot);
	return 0;
}
