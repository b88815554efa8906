// Prefix download: which route of a prefix the engines hold, the route and
// table update slots that keep every peer in step, and the route messages
// the engines send back.
#include "sys/netpfe/rtdl/rt_pfe.h"

#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rt/rtsock_rtb.h"
#include "sys/netrtsock/rt/rtsock_rtcos_ifstate.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netrtsock/rt/rtsock_rtstats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/stats/pfestat_lcc.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

uint8_t rt_pfe_get_slot_from_ifindex(uint32_t ifl_index)
{
	const struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	const struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	return ifd != nullptr && ifd->ifd_media.ifm_porttype != 0 ? ifd->ifd_media.ifm_fpc_slot : 255;
}

namespace {

bool device_is_pseudo(const struct ifd_t *ifd)
{
	static const uint16_t pseudo[] = { 29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126, 129, 132, 141, 142,
		153, 160, 162, 163, 164, 184, 187, 190, 192, 204 };
	if (ifd == nullptr)
		return false;
	uint16_t type = ifd->ifd_media.ifm_porttype;
	for (uint16_t t : pseudo)
		if (t == type)
			return true;
	return type == 13 && (strncmp(ifd->ifd_name, "gr", 2) == 0 || strncmp(ifd->ifd_name, "ip", 2) == 0);
}

const struct ifl_t *nh_unit(const struct rnh_t *nh)
{
	if (nh == nullptr)
		return nullptr;
	if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr)
		return nh->rnh_iff->iff_ifl;
	return nh->rnh_ifl_index != 0 ? ifl_get_by_index(nh->rnh_ifl_index) : nullptr;
}

} // namespace

int rt_pfe_is_device_from_ifindex_pseudo(uint32_t ifl_index)
{
	const struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	return ifl != nullptr && device_is_pseudo(ifl->ifl_dev) ? 1 : 0;
}

uint8_t rnh_net_get_slot_from_nh(const struct rnh_t *nh)
{
	const struct ifl_t *ifl = nh_unit(nh);
	const struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	return ifd != nullptr && ifd->ifd_media.ifm_porttype != 0 ? ifd->ifd_media.ifm_fpc_slot : 255;
}

int rnh_net_is_device_from_nh_pseudo(const struct rnh_t *nh)
{
	const struct ifl_t *ifl = nh_unit(nh);
	return ifl != nullptr && device_is_pseudo(ifl->ifl_dev) ? 1 : 0;
}

int is_private_nonlocal_rt(const struct rtentry *rt)
{
	if (rt == nullptr || !rt_is_private(rt))
		return 0;
	if (rt->rt_nh != nullptr)
		return rt->rt_nh->rnh_type != RNH_CONTAINER ? 1 : 0;
	uint8_t af = 0;
	uint64_t cookie = 0;
	const struct rts_rt_del_ident *del = rt->rt_ifstate != nullptr
	    ? rts_rt_ifstate_del_ident(static_cast<const struct rts_ifstate *>(rt->rt_ifstate), &af, &cookie)
	    : nullptr;
	return del != nullptr && del->nh_kind != RNH_CONTAINER ? 1 : 0;
}

int rt_pfe_prefix_is_candidate(const struct rtentry *rt, uint8_t af)
{
	switch (rt->rt_type) {
	case 2: case RTT_IF_DOWN: case RTT_IFDEST_DOWN: case RTT_IFCLONE:
		return 0;
	case RTT_PERM: {
		// A table that says so keeps its permanent routes to itself.
		uint8_t nh_af = rt->rt_nh != nullptr ? rt->rt_nh->rnh_af : af;
		const struct rtb *t = rt_table_get(nh_af, rt->rt_table_id);
		if (t != nullptr && (t->rtb_flags & 0x2))
			return 0;
		break;
	}
	case RTT_CLONE:
		// A destination being resolved: the engines hold its host route.
		return rt->rt_nh != nullptr && (rt->rt_nh->rnh_type == RNH_MGROUP || rt->rt_nh->rnh_type == RNH_HOLD) ? 1 : 0;
	default:
		break;
	}
	if (af == 37)
		return rt_msg_set_proto(rt->rt_plen, 5, rt_key(rt)) != 27 ? 1 : 0;
	if (af == 50 && (rt->rt_flags & 0x1000020) == 0x1000020)
		return 0;
	return 1;
}

int rt_pfe_ignore_prefix_proc_compute(const struct rtentry *rt)
{
	if (rt->rt_type == RTT_IFCLONE)
		return 1;
	if (rt->rt_type == RTT_CLONE &&
	    (rt->rt_nh == nullptr || (rt->rt_nh->rnh_type != 13 && rt->rt_nh->rnh_type != RNH_HOLD)))
		return 1;
	return 0;
}

void rt_pfe_prefix_proc_compute(int op, uint8_t af, struct rtentry *rt, struct rtentry *prev, struct rtentry **new_out,
    struct rtentry **old_out)
{
	*new_out = *old_out = nullptr;
	if (af > 80 || !rt_pfe_af_interesting(af) || rt == nullptr)
		return;
	if (rt->rt_ifstate == nullptr || rt_pfe_ignore_prefix_proc_compute(rt))
		return;
	struct rtentry *first = rt_first(rt);
	if (first == nullptr || first->rt_ifstate == nullptr)
		return;
	struct rtentry *n = nullptr, *o = nullptr;
	switch (op) {
	case 1:
		if (rt == first) {
			n = rt;
			o = rt->rt_next;
		}
		break;
	case 3:
		if (rt == first) {
			n = rt->rt_next;
			o = rt;
		}
		break;
	case 2:
		if (prev != nullptr && prev != rt) {
			if (rt != first && !(prev->rt_flags & RTF_PFE))
				return;
			n = first;
			o = prev;
		} else if (rt == first) {
			if (rt->rt_flags & RTF_PFE) {
				n = o = rt;
			} else {
				n = first;
				o = rt->rt_next;
			}
		} else {
			if (first->rt_flags & RTF_PFE)
				return;
			n = first;
			o = rt;
		}
		break;
	default:
		return;
	}
	if (o != nullptr && (o->rt_flags & RTF_PFE))
		*old_out = o;
	if (n != nullptr && rt_pfe_prefix_is_candidate(n, af))
		*new_out = n;
}

namespace {

uint32_t consumer_client(struct pfe_peer_t *peer)
{
	return peer->pfe_ifclient != nullptr ? (uint32_t)get_pfe_peer_client_num(peer) : 0;
}

// The resolutions and replaced holds noted on the route's next hop.
int resolution_updates(struct pfe_peer_t *peer, struct rtentry *rt)
{
	int error = rt_pfe_nh_resolve_ifstate_update(peer, rt, rt->rt_nh);
	if (error == 0)
		error = rt_pfe_nh_replace_ifstate_update(peer, rt);
	return error;
}

} // namespace

int rt_pfe_prefix_add_with_ifstate(struct pfe_peer_t *peer, struct rtentry *rt, uint8_t af, uint16_t tid)
{
	if (!(rt->rt_flags & RTF_PFE) || !rt_pfe_prefix_is_candidate(rt, af))
		return 0;
	int error = rt_msg_prefix_add(peer, rt_pfe_af_to_proto(af), rt, rt->rt_nh, tid);
	if (error == 0)
		error = resolution_updates(peer, rt);
	return error;
}

int rt_pfe_prefix_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	struct rtentry *rt = rts_rt_ifstate_route(ifs);
	uint8_t af = 0;
	uint64_t cookie = 0;
	const struct rts_rt_del_ident *del = rts_rt_ifstate_del_ident(ifs, &af, &cookie);
	if (rt == nullptr && del == nullptr)
		panic("Assertion %s failed!", "rt || rt_more->del_ident");
	uint32_t client = consumer_client(peer);
	// A localized table's routes go only to the engine slots it names.
	if (suppress_loc_rt_update(rt, &af, rt != nullptr ? rt->rt_table_id : del->tid, (int)peer->pfe_slot)) {
		rts_ifstate_log_consumer(client, ident, "%s: op %d suppressed", "rt_pfe_prefix_update", op);
		return 1;
	}
	int error = 0;
	switch (op) {
	case 1:
		// A route gone before this peer read its add has nothing to add.
		if (rt != nullptr)
			error = rt_pfe_prefix_add_with_ifstate(peer, rt, af, rt->rt_table_id);
		break;
	case 2:
		if (rt != nullptr && (rt->rt_flags & RTF_PFE) && rt_pfe_prefix_is_candidate(rt, af)) {
			error = rt_msg_prefix_change(peer, rt_pfe_af_to_proto(af), rt, rt->rt_nh, rt->rt_table_id);
			if (error == 0)
				error = resolution_updates(peer, rt);
		}
		break;
	case 3:
		error = rt != nullptr ? rt_msg_prefix_delete(peer, rt_pfe_af_to_proto(af), rt, rt->rt_table_id)
				      : rt_msg_prefix_delete_with_ifstate(peer, rt_pfe_af_to_proto(af), del, cookie);
		break;
	default:
		break;
	}
	if (error == 0)
		peer_substruct_set_ack_required(peer, ident);
	rts_ifstate_log_consumer(client, ident, "%s: op %d error=%d", "rt_pfe_prefix_update", op, error);
	if (error != 0 && error != ENOTCONN) {
		uint16_t plen = rt != nullptr ? rt->rt_plen : del->plen;
		const uint8_t *p = rt != nullptr ? rt_key(rt) : del->prefix;
		uint32_t first = 0;
		for (uint32_t i = 0; i < 4 && i < prefix_bytes(plen); i++)
			first |= (uint32_t)p[i] << (24 - 8 * i);
		log(LOG_ALERT, "%s: op %d af %d prefix %8x/%2d nhidx %u: error %d\n", "rt_pfe_prefix_update", op, af, first,
		    plen, rt != nullptr && rt->rt_nh != nullptr ? rt->rt_nh->rnh_index : 0, error);
	}
	return error == 0 ? 1 : 0;
}

int rtb_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	struct rtb *rtb = rts_rtb_ifstate_table(ifs);
	int error = 0;
	if (op == 3) {
		const struct rts_rtb_del_ident *del = rts_rtb_ifstate_del_ident(ifs);
		if (rtb != nullptr)
			error = rt_msg_table_delete(peer, rtb->rtb_id, rtb->rtb_af, rtb->rtb_l3domain);
		else if (del != nullptr && rt_pfe_af_interesting(del->af))
			error = rt_msg_table_delete(peer, del->id, del->af, 0);
	} else if (rtb != nullptr && !rt_pfe_af_interesting(rtb->rtb_af)) {
		return 1;
	} else if (rtb != nullptr) {
		uint8_t proto = rt_pfe_af_to_proto(rtb->rtb_af);
		error = op == 1 ? rt_msg_table_add(peer, proto, rtb) : op == 2 ? rt_msg_table_change(peer, proto, rtb) : 0;
	}
	rts_ifstate_log_consumer(consumer_client(peer), ident, "%s: op %d error=%d", "rtb_pfe_update", op, error);
	return error == 0 ? 1 : 0;
}

// Route classes are name-table kinds 1 and 2; the record keeps the kind and
// the id (and, once the entry is gone, its id) for the delete.
int rt_class_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	union {
		struct {
			uint16_t kind;
			uint16_t id;
			char name[NTBL_NAME_MAX + 1];
		} v;
		uint8_t raw[4 + NTBL_NAME_MAX + 1];
	} info = {};
	if (ifs == nullptr || rts_ntbl_ifstate_info(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident, nullptr) > (int)sizeof(info))
		return 1;
	rts_ntbl_ifstate_info(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident, info.raw);
	uint8_t kind = (uint8_t)info.v.kind;
	if (kind != 1 && kind != 2)
		return 1;
	if (op == 1)
		rt_msg_class_add(peer, kind, info.v.name, info.v.id);
	else if (op == 3)
		rt_msg_class_delete(peer, kind, info.v.id);
	else
		log(LOG_ERR, "rt_class_pfe_update(): invalid operation (%d)\n", op);
	rts_ifstate_log_consumer(consumer_client(peer), ident, "%s: op %d", "rt_class_pfe_update", op);
	return 1;
}

int rtcos_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	const struct rt_cos_data *d = rts_rtcos_ifstate_data(ifs);
	if (d == nullptr && op != 3)
		return 1;
	int error = 0;
	if (op == 1)
		error = rt_msg_cos_add(peer, d);
	else if (op == 3)
		error = rt_msg_cos_delete(peer, rts_rtcos_ifstate_index(ifs));
	rts_ifstate_log_consumer(consumer_client(peer), ident, "%s: op %d error=%d", "rtcos_pfe_update", op, error);
	return error == 0 ? 1 : 0;
}

int rtcos_re_update(struct pfe_peer_t *peer, int, struct rts_ifstate_ident *, void *object)
{
	if (peer_is_slave(peer))
		rts_advance_slave_state(peer, static_cast<struct rts_ifstate *>(object));
	return 1;
}

// ---- Route messages from the engines ----

namespace {

// The last failure report, folded while it repeats within a second
// (proxy threads, Giant).
struct {
	uint16_t subtype;
	uint8_t status;
	long second;
	uint32_t repeats;
} last_report;

void report_line(uint16_t subtype, uint8_t status)
{
	log(LOG_ALERT, "RT_PFE: RT msg op %u (%s) failed, err %u (%s)\n", subtype, rt_ipc_get_subtype_string(subtype),
	    status, pfe_ipc_get_error_string(status));
}

} // namespace

// ---- prefix statistics

namespace {

constexpr uint32_t PREFIX_STATS_REQ = 16;     // GET PREFIX STATS before the prefix bytes
constexpr uint32_t PREFIX_STATS_REPLY = 42;   // counters, id, three words, error
constexpr uint16_t PREFIX_STATS_ERR_KNOWN = 87;
constexpr uint32_t MAX_PREFIX_BYTES = 64;
constexpr int DROP_LOG_PPS = 10;
int drop_last, drop_pps;   // Giant

// A read of one route's counters from the engines that hold it: the sums
// (A, C from the kernel's bytes, B, D from its packets), what finds the
// route again, and what the deferred reply says.
struct rt_prefix_stats_req {
	struct pfestat_req base;
	uint64_t sum[4];
	uint16_t error;
	uint16_t plen, table;
	uint8_t af, type;
	uint32_t owner;
	uint16_t key1, key2;
	uint8_t prefix[MAX_PREFIX_BYTES];
	struct rt_pfestat_pending rts;
};

void rt_pfestat_postprocess(struct pfestat_req *req, void *);
const struct pfestat_ops prefix_stats_ops = { nullptr, rt_pfestat_postprocess, nullptr, nullptr };

void rt_pfestat_postprocess(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct rt_prefix_stats_req *>(req);
	struct rtb *rtb = rt_table_get(r->af, r->table);
	struct rtentry *rt = rtb != nullptr ? rtb->rtb_ops->rn_find(rtb, r->plen, r->prefix, r->type, r->owner, r->key1,
	                                          r->key2)
	                                    : nullptr;
	if (rt == nullptr) {
		log(LOG_INFO, "RT msg op RTB_FIND returned NULL\n");
		return;
	}
	rt_pfe_rts_reply(rt, req->rtcb, &r->rts, r->sum);
}

int drop(int error, int slot, uint16_t id, const char *why)
{
	rt_pfe_prefix_stats_dropped++;
	if (ppsratecheck(&drop_last, &drop_pps, DROP_LOG_PPS))
		log(LOG_INFO, "RT_PFE: RT stat reply id=%d from peer %d dropped: %s\n", id, slot, why);
	return error;
}

// GET PREFIX STATS to every engine that holds the route; the read then
// waits for each of their replies.
int rt_msg_prefix_stats(uint8_t proto, const struct rtentry *rt, uint16_t id, struct pfestat_req *req)
{
	struct pfestat_mask set;
	int error = peer_stats_targets(PFE_MSG_TYPE_RT, RT_MSG_PREFIX_STATS, static_cast<struct rts_ifstate *>(rt->rt_ifstate),
	    &set);
	if (error != 0 || pfestat_mask_empty(&set))
		return error;
	uint32_t n = (rt->rt_plen + 7u) / 8;
	auto *b = static_cast<uint8_t *>(peer_build_ipc_stats_msg(PFE_MSG_TYPE_RT, RT_MSG_PREFIX_STATS,
	    PREFIX_STATS_REQ + n, 255, &set));
	if (b == nullptr)
		return ENOMEM;
	bzero(b, PREFIX_STATS_REQ);
	be16enc(b, id);
	be16enc(b + 4, rt->rt_plen);
	be16enc(b + 6, rt->rt_table_id);
	b[8] = proto;
	memcpy(b + PREFIX_STATS_REQ, rt_key(rt), n);
	if ((error = peer_send_multi(&set, b)) != 0 || (error = peer_flush_multi(&set)) != 0)
		return error;
	return pfestat_req_expect(req, PFE_MSG_TYPE_RT, RT_MSG_PREFIX_STATS_REPLY, 0, set);
}

} // namespace

uint32_t rt_pfe_prefix_stats_dropped;

int rt_pfe_prefix_get_stats(struct rtb *rtb, struct rtentry *rt, void *counters)
{
	routecb_t *cb = current_rtcb;
	if (cb == nullptr || cb->rtcb_socket == nullptr || cb->rtcb_pfestati == nullptr || rtb == nullptr || rt == nullptr)
		return EINVAL;
	auto *reply = static_cast<struct rt_stats_reply *>(counters);
	const auto *pending = static_cast<const struct rt_pfestat_pending *>(cb->rtcb_pfestati);
	uint32_t n = (rt->rt_plen + 7u) / 8;
	if (pending->type != RTS_TYPE_RTSM || n > MAX_PREFIX_BYTES)
		return EINVAL;
	// Nobody sleeps: the engines' sums answer the socket once all are in.
	struct pfestat_info info = { PFESTAT_CF_ASYNC, 0, RTS_TYPE_RTSM, 0 };
	struct pfestat_req *req = pfestat_req_create(sizeof(struct rt_prefix_stats_req), &info, &prefix_stats_ops);
	if (req == nullptr)
		return ENOMEM;
	auto *r = reinterpret_cast<struct rt_prefix_stats_req *>(req);
	r->sum[0] = r->sum[2] = reply != nullptr ? reply->bytes : 0;
	r->sum[1] = r->sum[3] = reply != nullptr ? reply->packets : 0;
	r->plen = rt->rt_plen;
	r->table = rtb->rtb_id;
	r->af = rtb->rtb_af;
	r->type = rt->rt_type;
	r->owner = rt->rt_owner;
	r->key1 = rt->rt_qual != nullptr ? rt->rt_qual->rq_key1 : 0;
	r->key2 = rt->rt_qual != nullptr ? rt->rt_qual->rq_key2 : 0;
	memcpy(r->prefix, rt_key(rt), n);
	r->rts = *pending;
	r->rts.value = req->id;
	pfestat_req_track_socket(req, cb->rtcb_socket);
	int error = rt_msg_prefix_stats(rt_pfe_af_to_proto(rtb->rtb_af), rt, req->id, req);
	if (error == 0)
		error = rt_re_prefix_get_stats(req, rt);
	if (error != 0) {
		pfestat_req_destroy(req);
		return error;
	}
	error = pfestat_req_wait(req);
	return error == EAGAIN ? 0 : error;
}

int rt_pfe_prefix_msg_handler(const uint8_t *msg, int slot)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (h->type != PFE_MSG_TYPE_RT)
		return 0;
	if (h->status != 0) {
		long now = (long)time_second;
		if (h->status == last_report.status && h->subtype == last_report.subtype && now == last_report.second) {
			last_report.repeats++;
		} else {
			if (last_report.repeats != 0) {
				report_line(last_report.subtype, last_report.status);
				if (last_report.repeats > 1)
					log(LOG_ALERT, "last message repeated %u times\n", last_report.repeats - 1);
				last_report.repeats = 0;
			}
			report_line(h->subtype, h->status);
			last_report.second = now;
		}
		last_report.subtype = h->subtype;
		last_report.status = h->status;
		return 0;
	}
	if (h->subtype != RT_MSG_PREFIX_STATS_REPLY)
		return EOPNOTSUPP;
	const uint8_t *b = pfe_msg_body(msg);
	if (h->length < PREFIX_STATS_REPLY)
		return drop(EINVAL, slot, 0, "shorter than its fixed part");
	uint16_t id = be16dec(b + 32), err = be16dec(b + 40);
	struct pfestat_req *req = nullptr;
	if (pfestat_req_get(id, &req) != 0) {
		log(LOG_INFO, "RT_PFE: RT stat reply not found id=%d error=%d\n", id, err);
		return drop(ENOENT, slot, id, "no such request");
	}
	if (req->ops.complete != rt_pfestat_postprocess)
		return drop(EINVAL, slot, id, "request of another kind");
	if (!pfestat_req_owes(req, PFE_MSG_TYPE_RT, RT_MSG_PREFIX_STATS_REPLY, 0, (uint32_t)slot))
		return drop(ENOENT, slot, id, "not asked");
	auto *r = reinterpret_cast<struct rt_prefix_stats_req *>(req);
	uint64_t c[4];
	for (int i = 0; i < 4; i++)
		c[i] = be64dec(b + 8 * i);
	// Sums that would wrap stay at the largest count.
	auto add = [](uint64_t &to, uint64_t v) { to = to + v < to ? UINT64_MAX : to + v; };
	add(r->sum[0], c[2]);
	add(r->sum[1], c[0]);
	add(r->sum[2], c[3]);
	add(r->sum[3], c[1]);
	if (err == PREFIX_STATS_ERR_KNOWN)
		r->error = err;
	else if (err != 0)
		log(LOG_ERR, "%s: unrecognized errno %d\n", "rt_pfe_prefix_msg_handler", err);
	pfestat_req_receive(req, 0, msg, slot);
	return 0;
}
