// The routed unit of a bridge VLAN: each of its next hops keeps a
// sub-next-hop, the bridge next hop of its destination MAC in the VLAN,
// and takes its forwarding token only once that is known. The bridge
// learning or forgetting the MAC reaches the next hop as a sub-next-hop
// change request.
#include "sys/netinet/in_vlan.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/netbridge/bridge_fdb.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/netbridge/vlan.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/nd6.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/errno.h"

namespace {

constexpr uint8_t RTCB_ROUTE = 2, RTCB_ADDR = 8;
constexpr uint32_t IFF_HI_BCAST_TOKEN_FLAG = 0x400000;   // bit of the high flag word
constexpr uint32_t VLAN_F_VERIFY_ON_COMPOSITE = 0x200000;

bool label_tagged(const struct rnh_t *nh)
{
	const uint8_t *t = rnh_get_tag(nh);
	return t != nullptr && memcmp(t, null_tag, RNH_TAG_SIZE) != 0;
}

uint16_t vidx_of(const struct iff_t *iff)
{
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	const uint16_t v = ifl != nullptr ? vlan_ifl_vidx(ifl) : 0;
	return v == VLAN_INVAL_IDX ? 0 : v;
}

bool bcast_token(const struct rnh_t *nh)
{
	return nh->rnh_iff != nullptr && ((uint32_t)(nh->rnh_iff->iff_flags >> 32) & IFF_HI_BCAST_TOKEN_FLAG) != 0;
}

// The sub-next-hop of nh on the family iff (a next hop being made is not
// on its family yet).
int subnh_on(struct iff_t *iff, struct rnh_t *nh, uint32_t *out, int flag)
{
	if (nh == nullptr || out == nullptr || iff == nullptr)
		return EINVAL;
	const uint16_t vidx = vidx_of(iff);
	if (vidx == 0)
		return 0;
	iff_proc_t req = iff->iff_procs != nullptr ? iff->iff_procs->slot[IFFP_IFAREQUEST] : nullptr;
	const uint8_t *mac = nullptr;
	if (req == in_vlan_ifarequest) {
		struct arpnh *an = arp_is_entry(nh) ? arpnh_of(nh) : nullptr;
		if (an != nullptr && an->an_l2len >= ETHER_ADDR_LEN)
			mac = an->an_l2rewrite;
	} else if (req == nd6_ifarequest) {
		mac = nd6_is_entry(nh) ? nd6_entry_mac(nh) : nullptr;
	} else {
		return EINVAL;
	}
	// An entry not yet resolved has no bridge next hop to name.
	if (mac == nullptr) {
		*out = 0;
		return 0;
	}
	int e = bridge_get_subnh(mac, 1, vidx, out, flag);
	if (e == ENOENT) {
		*out = 0;   // not learnt yet
		return 0;
	}
	return e;
}

// Types 2 and 6 (and IPv6's reject, 1) are gated by a route request on a
// replica, type 11 by an address request.
bool replica_gate(const struct rnh_t *nh, bool held_type1)
{
	if (!qzv_kernel_caps[QZV_CAP_ISREP0])
		return true;
	const struct rnh_rtcb *cb = rnh_current_rtcb();
	uint8_t want = nh->rnh_type == IN_NH_BCAST ? RTCB_ADDR : RTCB_ROUTE;
	(void)held_type1;
	return cb != nullptr && cb->rtcb_type == want;
}

int vlan_driver_nh(struct iff_t *iff, struct rnh_t *nh, uint32_t op, bool inet6)
{
	if (nh == nullptr)
		return EINVAL;
	const uint8_t type = nh->rnh_type;
	// IPv6's reject entries are held ones: no sub-next-hop, no token on add
	const bool held = type == RNH_HOLD || (inet6 && type == IN_NH_REJECT);
	if (hw_token_procs == nullptr || (!(type == RNH_UNICAST || held || type == IN_NH_BCAST) && !label_tagged(nh)))
		return 0;
	if (!replica_gate(nh, held))
		return 0;
	const bool tagged = label_tagged(nh);
	const uint32_t prev = nh->rnh_subnh_index;
	if ((op == RNH_OP_ADD || op == RNH_OP_CHANGE) && !held) {
		uint32_t sub = 0;
		const struct rnh_rtcb *cb = rnh_current_rtcb();
		if (qzv_kernel_caps[QZV_CAP_ISREP0]) {
			if (cb != nullptr && cb->rtcb_type == RTCB_ROUTE && cb->rtcb_addi_present)
				(void)rnh_addi_get_nhindex(&sub, nullptr);
			else if (type == IN_NH_BCAST && cb != nullptr && cb->rtcb_type == RTCB_ADDR && cb->rtcb_addi_present)
				sub = (uint32_t)cb->rtcb_addi[ADDI_NHINDEX_FIRST].value;
		} else if (int e = subnh_on(nh->rnh_iff != nullptr ? nh->rnh_iff : iff, nh, &sub, 1)) {
			return e;
		}
		if (!tagged) {
			nh->rnh_subnh_index = sub;
			if (op == RNH_OP_ADD) {
				if (sub == 0)
					return 0;   // the token waits for the destination to be learnt
				const auto *s = static_cast<const struct rnh_t *>(nhid_lookup_idx(sub));
				if (s == nullptr) {
					nh->rnh_subnh_index = prev;
					return qzv_kernel_caps[QZV_CAP_ISREP0] ? 0 : EINVAL;
				}
				if (s->rnh_type == RNH_DISCARD) {
					nh->rnh_subnh_index = 0;
					return 0;
				}
			}
		}
	}
	int e = inet6 ? in6_vlan_nh_hw_token_proc(op, nh) : in_vlan_nh_hw_token_proc(op, nh);
	if (e != 0 && !tagged && !held && op != RNH_OP_DELETE)
		nh->rnh_subnh_index = prev;
	return e;
}

} // namespace

int rnh2subnhidx(struct rnh_t *nh, uint32_t *out, int flag)
{
	return subnh_on(nh != nullptr ? nh->rnh_iff : nullptr, nh, out, flag);
}

int in_vlan_nh_hw_token_proc(uint32_t op, struct rnh_t *nh)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	if (hp == nullptr || nh == nullptr)
		return 0;
	const bool b = nh->rnh_type == IN_NH_BCAST;
	const bool tagged = label_tagged(nh);
	uint32_t tok = nh->rnh_hw_id;
	int e = 0;
	if (op == RNH_OP_ADD) {
		if (nh->rnh_type == RNH_HOLD && !tagged)
			return 0;
		auto fn = b ? (bcast_token(nh) ? hp->rnh_bcast_alloc_hw_token : nullptr) : hp->rnh_uc_alloc_hw_token;
		if (fn != nullptr && (e = fn(nh, &tok, 0)) == 0)
			nh->rnh_hw_id = tok;
	} else if (op == RNH_OP_CHANGE) {
		if (tagged)
			return 0;
		auto fn = b ? (bcast_token(nh) ? hp->rnh_bcast_change_hw_token : nullptr) : hp->rnh_uc_change_hw_token;
		if (fn != nullptr && (e = fn(nh, &tok, 0)) == 0)
			nh->rnh_hw_id = tok;
	} else if (op == RNH_OP_DELETE) {
		if (b)
			e = bcast_token(nh) && hp->rnh_bcast_free_hw_token != nullptr
			    ? hp->rnh_bcast_free_hw_token(nh, 3, (uint32_t)(nh->rnh_iff->iff_flags >> 32))
			    : 0;
		else
			e = hp->rnh_uc_free_hw_token != nullptr ? hp->rnh_uc_free_hw_token(nh) : 0;
	}
	return e;
}

int in_vlan_driver_nh(struct iff_t *iff, void *nh, uint32_t op)
{
	return vlan_driver_nh(iff, static_cast<struct rnh_t *>(nh), op, false);
}

int in6_vlan_driver_nh(struct iff_t *iff, void *nh, uint32_t op)
{
	return vlan_driver_nh(iff, static_cast<struct rnh_t *>(nh), op, true);
}

// Its presence in a table is what the next-hop requests look for; the
// work is rnh_subnh_change_request's.
int in_vlan_subnh_slot(struct iff_t *, void *, uint32_t) { return 0; }

void in_vlan_expire_arp_entry(struct rnh_t *nh, uint32_t previous)
{
	(void)previous;
	struct iff_t *iff = nh->rnh_iff;
	const uint16_t vidx = vidx_of(iff);
	if (iff == nullptr || iff->iff_af != AF_INET_FAMILY || vidx == 0 || !arp_is_entry(nh))
		return;
	const struct vlan_entry *ve = vlan_lookup(vidx);
	const auto *s = static_cast<const struct rnh_t *>(nhid_lookup_idx(nh->rnh_subnh_index));
	if (ve == nullptr || !(ve->ve_flags & VLAN_F_VERIFY_ON_COMPOSITE) || s == nullptr || s->rnh_type != RNH_COMPOSITE)
		return;
	// the destination moved behind a composite: verify it again soon
	(void)arp_process_mac_move(arpnh_of(nh));
	arp_l2ifl_down_post_process();
}

int rnh_subnh_change_request(struct rnh_t *nh, const struct rnh_msg *msg)
{
	if (nh == nullptr || nh->rnh_type != RNH_UNICAST || !rnh_iff_has_subnh_change(nh->rnh_iff))
		return 0;
	const struct rnh_msg_item *it = rnh_msg_find(msg, RNH_ITEM_SUBNH);
	uint32_t sub;
	if (it != nullptr) {
		sub = (uint32_t)it->value;
		if (nhid_lookup_idx(sub) == nullptr)
			return EINVAL;
	} else {
		if (!rnh_is_replicated() || nh->rnh_subnh_index == 0)
			return 0;
		sub = 0;
	}
	const uint32_t prev = nh->rnh_subnh_index;
	nh->rnh_subnh_index = sub;
	const struct hw_token_procs_t *hp = hw_token_procs;
	if (hp != nullptr && hp->rnh_uc_change_hw_token != nullptr) {
		uint32_t tok = nh->rnh_hw_id;
		if (int e = hp->rnh_uc_change_hw_token(nh, &tok, 0)) {
			nh->rnh_subnh_index = prev;
			return e;
		}
		nh->rnh_hw_id = tok;
	}
	in_vlan_expire_arp_entry(nh, prev);
	rnh_selective_change(nh, ifstate_all_clients_mask);
	if (!rnh_is_replicated() && nh->rnh_rt != nullptr)
		(void)rts_rt_ifstate_change_for_type(nh->rnh_rt, 1);
	return 0;
}

struct ifl_t *bridge_get_ingress_ifl(struct mbuf *m)
{
	if (m == nullptr || irb_family_hooks.rcv_l2idx == nullptr)
		return nullptr;
	const uint32_t idx = irb_family_hooks.rcv_l2idx(m);
	return idx != 0 ? ifl_get_by_index(idx) : nullptr;
}

// ARP's header length on a VLAN unit: the frame as the bridge family of
// the port it came in on reads it.
int in_vlan_arpoffset(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_arpoffset_args *>(args);
	if (iff == nullptr || vidx_of(iff) == 0 || a == nullptr || a->m == nullptr)
		return ETHER_HDR_LEN;
	struct ifl_t *in = bridge_get_ingress_ifl(a->m);
	struct iff_t *br = in != nullptr ? iff_find(in, AF_BRIDGE) : nullptr;
	if (br == nullptr)
		return ETHER_HDR_LEN;
	// the packet is the caller's: it must come back as it went
	struct mbuf *tmp = a->m;
	uint16_t etype = 0;
	const uint32_t n = bridge_get_raw_l2len(br, &tmp, &etype, false);
	if (tmp != a->m) {
		log(LOG_ERR, "tmp_mp %p != mp %p\n", (void *)tmp, (void *)a->m);
		return ETHER_HDR_LEN;
	}
	return n != 0 ? (int)n : ETHER_HDR_LEN;
}
