// Prefix download: which route of a prefix the engines hold, the route and
// table update slots that keep every peer in step, and the route messages
// the engines send back.
#include "sys/netpfe/rt_pfe.h"

#include "sys/net/rnh.h"
#include "sys/net/route.h"
#include "sys/netrtsock/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_rt.h"
#include "sys/netrtsock/rtsock_rtb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

int rt_pfe_prefix_is_candidate(const struct rtentry *rt, uint8_t af)
{
	switch (rt->rt_type) {
	case 2: case RTT_IF_DOWN: case RTT_IFDEST_DOWN: case RTT_IFCLONE:
		return 0;
	case RTT_CLONE:
		// A destination being resolved: the engines hold its host route.
		return rt->rt_nh != nullptr && (rt->rt_nh->rnh_type == 13 || rt->rt_nh->rnh_type == RNH_HOLD) ? 1 : 0;
	default:
		break;
	}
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
	uint32_t client = peer->pfe_client != nullptr ? (uint32_t)get_pfe_peer_client_num(peer) : 0;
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
				      : rt_msg_prefix_delete_with_ifstate(peer, del, cookie);
		break;
	default:
		break;
	}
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

int rtb_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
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
	} else if (rtb != nullptr && rt_pfe_af_interesting(rtb->rtb_af)) {
		uint8_t proto = rt_pfe_af_to_proto(rtb->rtb_af);
		error = op == 1 ? rt_msg_table_add(peer, proto, rtb) : op == 2 ? rt_msg_table_change(peer, proto, rtb) : 0;
	}
	return error == 0 ? 1 : 0;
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

int rt_pfe_prefix_msg_handler(const uint8_t *msg, int)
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
	// No statistics request waits here: the reply is for none.
	if (h->length < 42)
		return EINVAL;
	const uint8_t *b = pfe_msg_body(msg);
	log(LOG_INFO, "RT_PFE: RT stat reply not found id=%d error=%d\n", be16dec(b + 32), be16dec(b + 40));
	return ENOENT;
}
