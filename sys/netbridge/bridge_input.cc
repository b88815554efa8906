// The bridge receive path: the bridge queue and its dispatcher run, VLAN
// classification, the spanning-tree checks, source-MAC learning through
// the forwarding database, and forwarding to a port or flooding to the
// VLAN's members with the egress tag rules of the next hop.
#include "sys/netbridge/bridge_input.h"

#include "machine/cpufunc.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/mbuf.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/netisr.h"
#include "sys/net/raw_if.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtresolve.h"
#include "sys/net/tunnel/if_vtep.h"
#include "sys/netbridge/bridge_ether.h"
#include "sys/netbridge/bridge_fdb.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vlan.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Received frames are queued by bridge_input and drained by bridgeintr, which gives each one to
// bridge_recv_input together with the unit its receive index names. Classification writes the VLAN
// index into the packet's own record, and the route lookups, the layer-3 handover and the egress
// tagging later read it from there, so it has to come first. Port, VLAN and snooping-daemon output
// share bridge_rnh_output, which picks the action by next-hop type and hands port traffic to
// bridge_send. Ownership of the mbuf moves along with the calls: a helper that can lose the frame
// takes a pointer to the pointer and nulls it, so callers must re-read the pointer afterwards.
struct l2_ctlq bridge_intrq;
// The queue setup receives the address of this variable, and the sysctl below writes the same
// variable.
int bridge_max_intr_pkts = 500;

SYSCTL_DECL(_net_link_ether);
SYSCTL_INT(_net_link_ether, OID_AUTO, bridge_max_intr_pkts, CTLFLAG_RW, &bridge_max_intr_pkts, 0,
    "number of bridge frames processed in a stretch");

namespace {

constexpr uint16_t ETHERTYPE_CFM_PDU = 0x8902;
// Kept in the packet's vinfo record in place of a tag value, so the record has to be compared with
// this marker before it is read as a tag.
constexpr uint16_t VINFO_QINQ_ACCESS = 0x8000;
constexpr uint32_t IFL_HOST_PATH = 0x80000000u;
constexpr uint32_t IFL_DOWN = 0x2;
constexpr uint32_t M_HINTED = 0x80;
constexpr uint8_t RNH_KIND_21 = 21;
constexpr uint8_t COMP_SUBTYPE_11 = 11;
// Twelve address bytes, two four-byte tags and the two-byte type make 22; with one tag it is 18.
// These are the contiguous bytes needed before the type behind the tags can be read.
constexpr uint32_t HDR_MAX = 22;
constexpr uint32_t HDR_TAGGED = 18;

struct netisr_handler bridge_nh;

void bump(int idx, const struct ifl_t *ifl) { bridge_stat_bump(idx, ifl); }

// Makes len bytes contiguous; false when the frame is too short or gone
// (then *mp is null and the frame freed).
bool pull(struct mbuf **mp, int len)
{
	struct mbuf *m = *mp;
	// The whole packet length is tested first, so a runt is freed here instead of being passed to
	// m_pullup.
	if (m->m_pkthdr.len < len) {
		m_freem(m);
		*mp = nullptr;
		return false;
	}
	// m_pullup frees the chain when it fails, so storing its null result keeps the caller from
	// freeing twice. On success it may return another mbuf, which makes any data pointer taken
	// before the call stale.
	if (m->m_len < len && (*mp = m_pullup(m, len)) == nullptr)
		return false;
	return true;
}

uint16_t family_tpid(struct iff_t *iff)
{
	uint16_t t = bridge_get_svlan_etype(iff);
	// Zero from the family means no TPID of its own, and the ordinary 802.1Q value is used
	// instead.
	return t ? t : ETHERTYPE_VLAN;
}

// A null unit is accepted, so the result of an index lookup can be passed in unchecked. No unit
// and no bridge family look the same to the caller.
struct iff_t *bridge_family(struct ifl_t *ifl) { return ifl ? iff_find(ifl, AF_BRIDGE) : nullptr; }

// Whether a frame leaves with its tag: it carries one of the TPID, and did
// not come in on a Q-in-Q access membership.
bool frame_tagged(struct mbuf *m, uint16_t tpid)
{
	// This tests the contiguous length, not the packet length: a tagged frame with a short first
	// mbuf would read as untagged. bridge_rnh_output therefore pulls 18 bytes up before asking.
	if (m->m_len < (int)HDR_TAGGED)
		return false;
	return be16dec(mtod(m, uint8_t *) + 12) == tpid && bridge_pkthdr_get_vinfo(m) != VINFO_QINQ_ACCESS;
}

bool is_host_path(const struct ifl_t *ifl) { return ifl && (ifl->ifl_flags & IFL_HOST_PATH); }

// The routing engine's own devices (slot 255) of the types that are not
// forwarding-engine ports.
bool ifl_is_pfe(const struct ifl_t *ifl)
{
	static const uint16_t re_types[] = { 29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126, 129,
		132, 141, 142, 153, 160, 162, 163, 164, 184, 187, 190, 192, 204 };
	const struct ifd_t *d = ifl ? ifl->ifl_dev : nullptr;
	// A missing unit or device counts as an engine port, as does any slot other than 255. In
	// bridge_rnh_output this means that a frame without a known ingress unit is flooded only when
	// from_host is set.
	if (d == nullptr || d->ifd_media.ifm_fpc_slot != 255)
		return true;
	// Slot 255 alone does not decide: type 29 in that slot is in the table and gives true, while
	// type 6 is not and gives false.
	for (uint16_t t : re_types)
		if (d->ifd_media.ifm_type == t)
			return true;
	return false;
}

// Platform properties: the engines learn (byte 8 bit 1); a hinted frame
// towards the fabric skips the egress spanning-tree check (byte 6 bit 4).
bool prop(int byte, uint8_t mask) { return wpf != nullptr && wpf->props != nullptr && (wpf->props->flags[byte] & mask); }
// Without a platform property table the answer is false, and source learning is then left to
// learn().
bool hw_learning() { return prop(8, 0x02); }
bool hinted_stp_bypass() { return prop(6, 0x10); }

// A composite whose variable part is of type 11 stands for its first
// component.
bool comp_is_11(const struct rnh_t *nh) { return nh->rnh_type == RNH_COMPOSITE && rnh_comp_get_nhsubtype(nh) == COMP_SUBTYPE_11; }

// The composite's own output, with the held-frame flag.
int comp_output(struct rnh_t *nh, struct mbuf *m)
{
	return nh->rnh_output != nullptr ? nh->rnh_output(nh, m, 2) : rnh_comp_output(nh, m, 2);
}

// A platform that maps tokens to VLANs floods by the VLAN's token: one
// copy through the composite's own output.
int flood_by_token(struct rnh_t *nh, struct mbuf *m)
{
	// The caller keeps the original, since bridge_flood_vlan frees it after the flood; only the
	// duplicate is given away.
	struct mbuf *c = m_dup(m, M_NOWAIT);
	if (c == nullptr) {
		bump(bs_dup_fail, nullptr);
		bump(bs_flood_fail, nullptr);
		return ENOBUFS;
	}
	return comp_output(nh, c);
}

// The receiving unit's index in tag 32 for the layer-3 unit.
bool set_ingress_tag(struct mbuf *m, struct ifl_t *in)
{
	// Index 0 stands for no receiving unit.
	return irb_family_hooks.set_rcv_l2idx(m, in != nullptr ? in->ifl_index : 0) == 0;
}

struct rtb *bridge_get_rtb(struct ifl_t *ifl)
{
	struct iff_t *iff = bridge_family(ifl);
	if (iff == nullptr) {
		// Only the missing family is counted here. The callers add their own no-table counter for
		// any null result, so a unit without a family raises both.
		bump(bs_no_family, ifl);
		return nullptr;
	}
	return bridge_table_get(iff->iff_rtbid);
}

struct rtentry *chain_find(struct rtentry *rt, uint8_t kind) { return bridge_rt_chain_find(rt, kind); }

struct ifl_t *nh_ifl(struct rnh_t *nh)
{
	// The family's unit is preferred; the stored index is the fallback, with 0 meaning that the
	// next hop names no unit.
	if (nh->rnh_iff && nh->rnh_iff->iff_ifl)
		return nh->rnh_iff->iff_ifl;
	return nh->rnh_ifl_index ? ifl_get_by_index(nh->rnh_ifl_index) : nullptr;
}

bool is_ipv4_igmp(struct mbuf **mp, uint32_t l2len, uint16_t etype)
{
	// False has two meanings: the frame is not IGMP, or it was too short and is already freed with
	// *mp null. Callers have to check the pointer before using the frame again.
	if (etype != 0x0800 || !pull(mp, (int)l2len + 20))
		return false;
	// Byte 9 of the IPv4 header is the protocol, and 2 is IGMP. Behind one tag (l2len 18) that is
	// byte 27 of the frame.
	return mtod(*mp, uint8_t *)[l2len + 9] == 2;
}

// The result also settles ownership. After LEARN_GO_ON only *fwd is left to the caller, after
// LEARN_DONE neither frame is, and after LEARN_FAIL both the frame and its copy still have to be
// freed by the caller.
enum learn_result { LEARN_GO_ON, LEARN_DONE, LEARN_FAIL };

// Source-MAC learning (the frame and its forwarding copy); the frame to
// forward comes back through *fwd.
learn_result learn(struct ifl_t *ifl, struct vlan_entry *ve, struct mbuf *m, struct mbuf *copy, struct mbuf **fwd)
{
	struct rtb *rtb = bridge_get_rtb(ifl);
	if (rtb == nullptr) {
		bump(bs_learn_no_table, ifl);
		return LEARN_FAIL;
	}
	struct rtentry *rt = bridge_mac_lookup(rtb, m, 1, 4);
	if (rt == nullptr) {
		bump(bs_learn_no_smac_route, ifl);
		return LEARN_FAIL;
	}
	struct rnh_t *nh = rt->rt_nh;
	if (nh == nullptr) {
		bump(bs_learn_no_nh, ifl);
		return LEARN_FAIL;
	}
	if (nh->rnh_flags & 0x2) {
		bump(bs_learn_dead_nh, ifl);
		return LEARN_FAIL;
	}
	// Only the next hop is replaced by the resolved one; rt stays the route that was found,
	// because the hit mark and the chain search below work on that route.
	if (nh->rnh_type == RNH_INDR && (nh = rt_get_final_nexthop(rt, RT_TABLE_NH_DEPTH, 0, rtb, 0)) == nullptr) {
		bump(bs_learn_no_nh, ifl);
		return LEARN_FAIL;
	}
	if (comp_is_11(nh)) {
		struct rnh_t *first = rnh_comp_get_nth_component(nh, 0);
		if (first == nullptr || (nh = rnh_get_forwarding_nh(first, 0)) == nullptr) {
			bump(bs_learn_no_nh, ifl);
			return LEARN_FAIL;
		}
	}
	if (nh->rnh_type == RNH_COMPOSITE) {
		// A next hop that is still a composite is the flood entry, so the source MAC is not known
		// yet. The resolve route sits on the same chain, and chain_find matches only routes that
		// have a next hop, so r->rt_nh needs no null test.
		struct rtentry *r = chain_find(rt, RNH_RESOLVE);
		if (r == nullptr) {
			bump(bs_learn_no_resolve, ifl);
			return LEARN_FAIL;
		}
		nh = r->rt_nh;
	}
	switch (nh->rnh_type) {
	case RNH_UNICAST:
		// Marked before the unit is compared, so a MAC seen on a new port counts as active too.
		rt->rt_aux1 |= BRT_HIT;
		// The source is known on this very port, so nothing has to be asked: the original goes on
		// and the spare copy is freed.
		if (nh_ifl(nh) == ifl) {
			m_freem(copy);
			*fwd = m;
			return LEARN_GO_ON;
		}
		// The MAC is known on another unit. The route is left alone here; a learn message names
		// the new unit, the original is freed and the copy goes on to be forwarded.
		bump(bs_learn_moves, ifl);
		{
			// the key of the frame's own source: the route may be shorter
			uint8_t key[8];
			// The key is the VLAN index in network order followed by the source MAC: index 5 gives
			// the bytes 00 05 and then the six address bytes.
			be16enc(key, bridge_pkthdr_get_vidx(m));
			memcpy(key + 2, mtod(m, const uint8_t *) + 6, 6);
			(void)bridge_send_l2addr_learn_msg(key, BRIDGE_KEY_BITS_MAC, ifl->ifl_index);
		}
		m_freem(m);
		break;
	// A next hop is already waiting for the daemon's answer. The original goes to the hold output
	// and the copy is what gets forwarded.
	case RNH_HOLD:
		(void)rtr_hold_output(nh, m, RNH_OUT_LOCAL);
		bump(bs_learn_holdq, ifl);
		break;
	case RNH_RESOLVE:
		(void)rtr_output(nh, m, 2);
		bump(bs_learn_holdq, ifl);
		break;
	case RNH_DISCARD:
		bump(bs_learn_discarded, ifl);
		return LEARN_FAIL;
	case 9: {
		// the routing engine's own MAC as the source: its layer-3 unit
		(void)bridge_map_pkt_to_primary_vlan(bridge_family(ifl), m);
		// Read after the mapping to the primary VLAN, because a secondary VLAN's frame must reach
		// the layer-3 unit of its primary.
		struct ifl_t *l3 = vlan_get_ifl(bridge_pkthdr_get_vidx(m));
		if (l3 == nullptr) {
			bump(bs_learn_l3_ifl_fail, ifl);
			bump(bs_learn_discarded, ifl);
			return LEARN_FAIL;
		}
		if (l3->ifl_dev == nullptr) {
			bump(bs_learn_l3_ifd_fail, ifl);
			bump(bs_learn_discarded, ifl);
			return LEARN_FAIL;
		}
		bump(bridge_l3_input(l3, m) == 0 ? bs_learn_to_l3 : bs_learn_l3_fail, ifl);
		m_freem(copy);
		return LEARN_DONE;
	}
	default:
		bump(bs_learn_invalid_nh, ifl);
		return LEARN_FAIL;
	}
	(void)ve;
	*fwd = copy;
	// The copy is null for ARP on a host-path unit. The original has then been handed over above
	// and nothing is forwarded now; bridge_output forwards such frames later.
	return copy ? LEARN_GO_ON : LEARN_DONE;
}

void bridge_deliver(struct mbuf *m)
{
	// The queue carries bare mbufs, so the unit is looked up again by index; it may have gone
	// while the frame waited, and the frame is then freed.
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
	if (ifl == nullptr) {
		m_freem(m);
		return;
	}
	bridge_recv_input(ifl, m);
}

// A flooded copy for a port the engines cannot replicate to: sent as a
// plain frame, without the hints meant for them.
void strip_hints(struct mbuf *m)
{
	// Both tags have to go. With the flood hint left in place bridge_add_hint_tags would return
	// early instead of tagging the copy as unicast, and with the hardware-flood tag
	// bridge_rnh_output would skip the port's tag rules.
	const int types[] = { PACKET_TAG_FLOOD_HINT, (int)BRIDGE_HINT_HW_FLOOD };
	for (int t : types)
		while (struct m_tag *tag = m_tag_find(m, t, nullptr))
			m_tag_delete(m, tag);
	m->m_flags &= ~M_HINTED;
}

void bridge_sysinit(void *)
{
	// The handler is filled in before its address is passed to the queue setup below.
	bridge_nh = netisr_legacy_handler("bridge", bridgeintr, NETISR_BRIDGE, bridgeqmaxlen, 0);
	l2_ctlq_init(&bridge_intrq, "bridge_inq", NETISR_BRIDGE, &bridge_max_intr_pkts, &bridge_nh);
	// Both limits follow one setting: a bridgeqmaxlen of 200 gives an ifq_maxlen of 200000 and an
	// ifq_maxpkts of 200.
	bridge_intrq.q.ifq_maxlen = 1000 * bridgeqmaxlen;
	bridge_intrq.q.ifq_maxpkts = bridgeqmaxlen;
}

} // namespace

struct rtentry *bridge_rt_chain_find(struct rtentry *rt, uint8_t kind)
{
	// The search starts at the head of the chain, not at rt, so the match may come before the
	// route passed in. Routes without a next hop are skipped.
	for (struct rtentry *r = rt ? rt_first(rt) : nullptr; r; r = r->rt_next)
		if (r->rt_nh && r->rt_nh->rnh_type == kind)
			return r;
	return nullptr;
}

int bridge_input(struct mbuf *m, struct iff_t *)
{
	// the platform paces bridged frames through the network daemon
	if (wpf != nullptr && wpf->props != nullptr && wpf->props->bridge_ratelimit_hook != nullptr &&
	    wpf->props->bridge_ratelimit_hook(m) != 0) {
		// Setting the bit is a read, a change and a write; with IRQ and FIQ masked no interrupt
		// handler can alter the word in between. The frame is queued below whether or not the hook
		// asked for pacing.
		uint32_t s = disable_interrupts(I32_bit | F32_bit);
		netratelimit |= 1u << NETISR_BRIDGE;
		restore_interrupts(s);
	}
	(void)l2_ctlq_enqueue(&bridge_intrq, m);
	return 0;
}

// The argument is ignored, since the frames come from the bridge's own queue.
void bridgeintr(struct mbuf *) { l2_ctlq_run(&bridge_intrq, bridge_deliver); }

uint32_t bridge_get_raw_l2len(struct iff_t *iff, struct mbuf **mp, uint16_t *ethertype, bool may_replace)
{
	// A frame of 18 to 21 bytes can still hold one tag, so only 18 bytes are demanded of it. The
	// double-tag branch below tests for the full 22 itself.
	const int want = (*mp)->m_pkthdr.len < (int)HDR_MAX ? (int)HDR_TAGGED : (int)HDR_MAX;
	// a caller that keeps its pointer gets 0 rather than a moved packet
	if (!may_replace && (*mp)->m_len < want)
		return 0;
	if (!pull(mp, want)) {
		bump(bs_runt, nullptr);
		return 0;
	}
	const uint8_t *p = mtod(*mp, const uint8_t *);
	uint16_t outer = be16dec(p + 12);
	// An inner tag is looked for only behind an outer one of the family's TPID. With a TPID of
	// 0x88a8, a frame whose type field is 0x8100 counts as untagged: length 14, type 0x8100.
	if (outer != family_tpid(iff)) {
		*ethertype = outer;
		return ETHER_HDR_LEN;
	}
	if (be16dec(p + 16) == ETHERTYPE_VLAN) {
		// Reached by a frame shorter than 22 bytes that claims a second tag. With may_replace set,
		// a return of 0 means the frame is freed and *mp is null; without it, the frame is
		// untouched and still the caller's.
		if ((*mp)->m_len < (int)HDR_MAX) {
			if (!may_replace)
				return 0;
			bump(bs_runt, nullptr);
			m_freem(*mp);
			*mp = nullptr;
			return 0;
		}
		*ethertype = be16dec(p + 20);
		return HDR_MAX;
	}
	*ethertype = be16dec(p + 16);
	return HDR_TAGGED;
}

uint16_t bridge_classify_pkt_to_vlan(struct ifl_t *ifl, struct mbuf **mp, int offset)
{
	struct iff_t *iff = bridge_family(ifl);
	if (iff == nullptr) {
		bump(bs_no_family, ifl);
		return 0;
	}
	struct rtb *mt = rt_table_get(AF_VMEMBER, iff->iff_rtbid);
	if (mt == nullptr) {
		bump(bs_no_table, ifl);
		return 0;
	}
	uint16_t tci = 0;
	bool tagged = false;
	// the addresses are read in any case, the tag when there is no record
	if (!pull(mp, offset + (int)HDR_TAGGED)) {
		log(LOG_ERR, "%s: failed to get memory\n", "bridge_get_pkt_vlan_info");
		bump(bs_runt, ifl);
		return 0;
	}
	// A tag recorded earlier wins over the bytes in the frame; BRIDGE_VIDX_NONE means that nothing
	// has been recorded.
	uint16_t vinfo = bridge_pkthdr_get_vinfo(*mp);
	if (vinfo != BRIDGE_VIDX_NONE) {
		tci = vinfo;
		tagged = vinfo != 0 && vinfo != VINFO_QINQ_ACCESS;
	} else {
		const uint8_t *p = mtod(*mp, const uint8_t *) + offset;
		if (be16dec(p + 12) == family_tpid(iff)) {
			tci = be16dec(p + 14);
			tagged = true;
			// The tag is recorded along with being used, so a later classification takes it from
			// the record.
			if (bridge_pkthdr_set_vinfo(*mp, tci) != 0) {
				m_freem(*mp);
				*mp = nullptr;
				return 0;
			}
		}
	}
	// The priority bits are dropped: a tag of 0x6064 gives VLAN 100. Untagged frames are looked up
	// as VLAN 0.
	uint16_t vlan_id = tagged ? (uint16_t)(tci & 0x0fff) : 0;
	// Taken only after the pull, which may have moved the data.
	const uint8_t *smac = mtod(*mp, const uint8_t *) + offset + 6;
	struct rtentry *rt = vmember_lookup_rt(mt, ifl->ifl_index, vlan_id, smac);
	// Starting from 0, a lookup that fills nothing in reads as no membership, and 0 is this
	// function's failure value.
	uint16_t vidx = 0;
	int qinq = 0;
	(void)vmember_get_rt_info(rt, &vidx, &qinq, nullptr);
	vmember_log_lookup_result(ifl->ifl_index, vlan_id, vidx);
	if (vidx == 0)
		return 0;
	if (bridge_pkthdr_set_vidx(*mp, vidx) != 0)
		return 0;
	// The marker replaces the recorded tag, so it may be stored only after the lookup that needed
	// the tag. From then on frame_tagged treats the frame as untagged, and the tag it arrived with
	// travels on as payload.
	if (qinq && bridge_pkthdr_set_vinfo(*mp, VINFO_QINQ_ACCESS) != 0) {
		m_freem(*mp);
		*mp = nullptr;
		return 0;
	}
	return vidx;
}

int bridge_recv_input(struct ifl_t *ifl, struct mbuf *m)
{
	bump(bs_in_received, ifl);
	// a VXLAN endpoint's frame: its membership gives the VLAN
	if (vtep_ifl_options(ifl) != nullptr)
		return vtep_frame_input(ifl, m);
	struct mbuf *copy = nullptr, *fwd = nullptr;
	uint16_t etype = 0, state = STP_FORWARDING;
	bool bpdu = false;
	struct iff_t *iff = bridge_family(ifl);
	struct vlan_entry *ve = nullptr;
	uint32_t l2len;
	uint16_t vidx = bridge_classify_pkt_to_vlan(ifl, &m, 0);
	if (m == nullptr)
		goto dropped;
	if (vidx == 0) {
		bump(bs_in_vmember_fail, ifl);
		goto drop;
	}
	if ((ve = vlan_lookup(vidx)) == nullptr) {
		bump(bs_in_vlan_fail, ifl);
		goto drop;
	}
	// a platform that maps tokens to VLANs reads the VLAN's token off the frame
	if (vlan_token_map && !(ve->ve_flags & VLAN_F_NO_HW_TOKEN) &&
	    bridge_pkthdr_set_vlan_hwtoken(m, ve->ve_hw_token) != 0) {
		bump(bs_tag_alloc_fail, ifl);
		goto drop;
	}
	if (iff == nullptr || (l2len = bridge_get_raw_l2len(iff, &m, &etype)) == 0)
		goto drop;
	// CFM and ring-protection frames branch off before the spanning-tree check, so a blocked port
	// still receives them.
	if (etype == ETHERTYPE_CFM_PDU) {
		if (is_packet_erp_pdu(mtod(m, const uint8_t *)))
			stp_input(m);
		else if (ethoam_cfm_recv_input(&m, l2len, ifl->ifl_index) != 0)
			log(LOG_INFO, "cannot receive CFM packet on ifl index %u\n", ifl->ifl_index);
		else
			raw_if_input(m, RAWIF_PROTO_CFM);
		return 0;
	}
	bpdu = check_packet_is_bpdu(m, be16dec(mtod(m, uint8_t *) + 12));
	// BPDUs skip the port state, because the spanning tree needs them on blocked ports to notice
	// changes.
	if (!bpdu) {
		// the port's own instance: a state set in another table never blocks it
		int e = bridge_span_state(iff->iff_rtbid, ifl->ifl_index, ve->ve_msti, &state);
		if (e == ENXIO) {
			bump(bs_no_table, ifl);
			bump(bs_in_stp_lookup_fail, ifl);
			goto drop;
		}
		// No state entry for the port and instance counts as forwarding, so ports outside any
		// spanning tree still work.
		if (e == ENOENT)
			state = STP_FORWARDING;
		else if (e != 0) {
			bump(bs_in_stp_lookup_fail, ifl);
			goto drop;
		}
		// Blocking and listening stop the frame before its source can be learnt. The learning
		// state is tested further down, after learn() has run.
		if (state == STP_BLOCKING || state == STP_LISTENING) {
			bump(bs_in_stp_blocked, ifl);
			goto drop;
		}
	}
	// ARP on a host-path unit gets no copy: it must not be forwarded now and then again by
	// bridge_output once it comes back.
	if (!(is_host_path(ifl) && etype == 0x0806) && (copy = m_dup(m, M_NOWAIT)) == nullptr) {
		bump(bs_fwd_dup_fail, ifl);
		goto drop;
	}
	// Where the engines learn, or where the VLAN, the family or the platform rules out learning
	// here, the original is forwarded directly and the copy is spare.
	if (hw_learning() || !vlan_learning_supported(ve) || !bridge_iff_learning_supported(iff) || if_platform()->is_rep) {
		m_freem(copy);
		fwd = m;
	} else {
		switch (learn(ifl, ve, m, copy, &fwd)) {
		case LEARN_FAIL:
			m_freem(copy);
			bump(bs_in_learn_fail, ifl);
			goto drop;
		case LEARN_DONE:
			return 0;
		case LEARN_GO_ON:
			break;
		}
		// learn() has either consumed the original or returned it through fwd, so freeing it
		// through m would be a double free.
		m = nullptr;
		// For the host path's IGMP, a forwarded copy means that the original was handed on by
		// learn(). The copy is dropped because bridge_output forwards the original later.
		if (fwd == copy && is_host_path(ifl) && is_ipv4_igmp(&fwd, l2len, etype)) {
			m_freem(fwd);
			return 0;
		}
		if (fwd == nullptr)
			return 0;
	}
	switch (bridge_input_control(ifl, ve, &fwd, etype, l2len)) {
	case 1:
		return 0;
	case 2:
		bump(bs_in_control_fail, ifl);
		// A result of 2 comes back with the frame already freed and fwd null, so the drop path
		// only counts it.
		m = fwd;
		goto drop;
	default:
		break;
	}
	// A port in the learning state has had its source MAC handled by now, but its traffic must not
	// pass yet; BPDUs are exempt.
	if (!bpdu && state == STP_LEARNING) {
		bump(bs_in_stp_learning, ifl);
		m = fwd;
		goto drop;
	}
	bump(bridge_forward(ifl, fwd, 0) == 0 ? bs_in_forwarded : bs_in_fwd_failed, ifl);
	return 0;

drop:
	m_freem(m);
dropped:
	bump(bs_in_dropped, ifl);
	return 0;
}

// When set, this replaces the whole of bridge_forward, including its counters and its duty to free
// the frame.
int (*bridge_forward_hook)(struct ifl_t *ifl, struct mbuf *m, int from_host);

int bridge_forward(struct ifl_t *ifl, struct mbuf *m, int from_host)
{
	if (bridge_forward_hook != nullptr)
		return bridge_forward_hook(ifl, m, from_host);
	struct rtb *rtb = bridge_get_rtb(ifl);
	struct rtentry *rt = nullptr;
	struct rnh_t *nh = nullptr;
	if (rtb == nullptr) {
		bump(bs_fwd_no_table, ifl);
		goto fail;
	}
	if ((rt = bridge_mac_lookup(rtb, m, 0, 4)) == nullptr) {
		bump(bs_fwd_no_dmac_route, ifl);
		goto fail;
	}
	// an unknown destination floods through the VLAN's flood route,
	// which shares its prefix with the resolve route
	if (rt->rt_plen == BRIDGE_KEY_BITS_VLAN)
		if (struct rtentry *f = chain_find(rt, RNH_COMPOSITE))
			rt = f;
	// A null next hop is passed on deliberately, since bridge_rnh_output counts it and frees the
	// frame.
	nh = rt->rt_nh;
	if (nh && nh->rnh_type == RNH_INDR)
		nh = rt_get_final_nexthop(rt, RT_TABLE_NH_DEPTH, 0, rtb, 0);
	if (bridge_rnh_output(nh, m, from_host) != 0) {
		// The frame was consumed even though the call failed; clearing the pointer keeps the
		// shared exit from freeing it twice.
		m = nullptr;
		goto fail;
	}
	return 0;
fail:
	m_freem(m);
	bump(bs_fwd_failed, ifl);
	return 1;
}

// ---- IGMP and MLD snooping ----

int (*bridge_igmp_host_hook)(struct mbuf *m, uint8_t igmp_type);

namespace {

constexpr uint8_t IPPROTO_IGMP_NUM = 2;
constexpr uint8_t IPPROTO_PIM_NUM = 103;
constexpr uint8_t IPV6_HOPOPTS = 0;
constexpr uint8_t IPV6_ICMP = 58;
constexpr uint32_t M_SNOOP_GROUP = 0x100;
constexpr uint32_t M_SNOOP_SENT = 0x200;
constexpr uint32_t RE_TYPE_NO_SNOOP_COPY = 83;

// The routing-engine types whose layer-3 copy is received on the layer-3
// unit itself (on the others on the ingress unit).
bool copy_on_l3_unit(uint32_t re)
{
	struct range {
		uint32_t lo, hi;
	} static const types[] = { { 7, 9 }, { 13, 14 }, { 17, 18 }, { 25, 28 }, { 49, 66 }, { 71, 71 }, { 101, 105 },
		{ 108, 110 }, { 128, 128 } };
	// The bounds are inclusive: types 7 to 9 match, 10 does not.
	for (const range &r : types)
		if (re >= r.lo && re <= r.hi)
			return true;
	return false;
}

// The copy of a control frame for the VLAN's layer-3 unit; null without
// memory (the frame then freed and counted).
struct mbuf *l3_copy(struct ifl_t *ifl, struct ifl_t *l3, struct mbuf **mp)
{
	struct mbuf *c = m_dup(*mp, M_NOWAIT);
	if (c == nullptr) {
		bump(bs_dup_fail, ifl);
		m_freem(*mp);
		*mp = nullptr;
		return nullptr;
	}
	// The receive index decides which unit the layer-3 side sees as the frame's origin.
	c->m_pkthdr.rcvidx = copy_on_l3_unit(if_platform()->re_type) ? l3->ifl_index : ifl->ifl_index;
	return c;
}

int igmp_control(struct ifl_t *ifl, struct vlan_entry *ve, struct mbuf **mp, uint32_t l2len)
{
	if (!pull(mp, (int)l2len + 20))
		return 2;
	const uint8_t *ip = mtod(*mp, const uint8_t *) + l2len;
	uint8_t proto = ip[9];
	// PIM takes the same path as IGMP. With no listener on the raw protocol, the frame is bridged
	// like any other.
	if ((proto != IPPROTO_IGMP_NUM && proto != IPPROTO_PIM_NUM) || !raw_if_has_listener(RAWIF_PROTO_IGMP))
		return 0;
	// The low four bits count 32-bit words: a first byte of 0x46 means 24 bytes. The type stays 0
	// when the length is below the minimum of 20 or nothing follows the header.
	int hlen = (ip[0] & 0x0f) * 4;
	uint8_t type = 0;
	if (hlen >= 20 && (*mp)->m_pkthdr.len > (int)l2len + hlen) {
		if (!pull(mp, (int)l2len + hlen + 1))
			return 2;
		// Read through *mp again, because the pull may have moved the frame and left ip stale; the
		// protocol and header length were saved before it.
		type = mtod(*mp, const uint8_t *)[l2len + hlen];
	}
	struct ifl_t *l3 = vlan_get_ifl(ve->ve_index);
	struct mbuf *copy = nullptr;
	// The layer-3 copy has to be made while the frame is still owned here; handing it to the raw
	// interface gives it away.
	if (l3 != nullptr && (copy = l3_copy(ifl, l3, mp)) == nullptr)
		return 2;
	const bool snooping = (ve->ve_flags & VLAN_F_IGMP_SNOOP) != 0;
	struct mbuf *m = *mp;
	*mp = nullptr;
	if (snooping) {
		raw_if_input(m, RAWIF_PROTO_IGMP);
	} else if (l3 != nullptr) {
		// The host copy is also taken before the original is given away. Without memory for it,
		// the frame and the layer-3 copy are both freed.
		struct mbuf *host = bridge_igmp_host_hook != nullptr ? m_dup(m, M_NOWAIT) : nullptr;
		if (bridge_igmp_host_hook != nullptr && host == nullptr) {
			bump(bs_dup_fail, ifl);
			m_freem(m);
			m_freem(copy);
			return 2;
		}
		raw_if_input(m, RAWIF_PROTO_IGMP);
		if (host != nullptr) {
			// The hook expects the IP header first, so the link header is cut off. An answer of -1
			// means that it did not take the packet, which is then freed here.
			m_adj(host, (int)l2len);
			if (bridge_igmp_host_hook(host, type) == -1)
				m_freem(host);
		}
	} else {
		m_freem(m);
	}
	if (copy == nullptr)
		return 1;
	if (if_platform()->re_type == RE_TYPE_NO_SNOOP_COPY && proto == IPPROTO_IGMP_NUM && snooping) {
		m_freem(copy);
		return 1;
	}
	(void)bridge_l3_input(l3, copy);
	return 1;
}

bool is_mld_type(uint8_t t) { return t == 130 || t == 131 || t == 132 || t == 143 || t == 206; }

// The options of a one-unit hop-by-hop header: 1 with a router alert for
// MLD, 0 without, -1 for anything this path does not read.
int hbh_router_alert(const uint8_t *h)
{
	int ra = 0;
	// Walks the six option bytes after the two fixed ones. For 05 02 00 00 01 00 the alert at 2
	// sets ra and moves to 6, the empty padding there moves to 8, and the result is 1.
	for (int i = 2; i < 8;) {
		switch (h[i]) {
		case 0:
			// Option 0 is a single padding byte without a length field, unlike option 1, whose
			// length has to be checked against the end of the header.
			i++;
			break;
		case 1:
			if (i + 1 >= 8 || i + 2 + h[i + 1] > 8)
				return -1;
			i += 2 + h[i + 1];
			break;
		case 5:
			if (i + 4 > 8 || h[i + 1] != 2 || h[i + 2] != 0 || h[i + 3] != 0)
				return -1;
			ra = 1;
			i += 4;
			break;
		default:
			return -1;
		}
	}
	return ra;
}

int mld_control(struct ifl_t *ifl, struct vlan_entry *ve, struct mbuf **mp, uint32_t l2len)
{
	if (!pull(mp, (int)l2len + 40))
		return 2;
	uint32_t off = l2len + 40;
	uint8_t nh = mtod(*mp, const uint8_t *)[l2len + 6];
	bool ra = false;
	if (nh == IPV6_HOPOPTS) {
		if (!pull(mp, (int)off + 8))
			return 2;
		const uint8_t *h = mtod(*mp, const uint8_t *) + off;
		// A second byte of 0 means an eight-byte header. Longer headers, and options the scan does
		// not read, leave the frame to normal bridging.
		int r = h[1] == 0 ? hbh_router_alert(h) : -1;
		if (r < 0)
			return 0;
		ra = r == 1;
		// The hop-by-hop header names the real payload type in its first byte, and the payload
		// starts eight bytes further on.
		nh = h[0];
		off += 8;
	}
	if (nh == IPV6_ICMP) {
		if (!pull(mp, (int)off + 1))
			return 2;
		if (!is_mld_type(mtod(*mp, const uint8_t *)[off]))
			return 0;
		bump(bs_mld_received, ifl);
		// MLD messages have to carry the router alert. One without it is counted as a receive
		// failure and bridged as ordinary traffic; PIM is not held to this.
		if (!ra) {
			bump(bs_mld_rx_fail, ifl);
			return 0;
		}
	} else if (nh != IPPROTO_PIM_NUM) {
		return 0;
	}
	if (!raw_if_has_listener(RAWIF_PROTO_MLD))
		return 0;
	struct ifl_t *l3 = vlan_get_ifl(ve->ve_index);
	if (l3 == nullptr) {
		if (ve->ve_flags & VLAN_F_MLD_SNOOP)
			raw_if_input(*mp, RAWIF_PROTO_MLD);
		else
			m_freem(*mp);
		*mp = nullptr;
		return 1;
	}
	struct mbuf *copy = l3_copy(ifl, l3, mp);
	if (copy == nullptr)
		return 2;
	raw_if_input(*mp, RAWIF_PROTO_MLD);
	*mp = nullptr;
	(void)bridge_l3_input(l3, copy);
	return 1;
}

// The daemons' counters of one protocol: sent, send failures, forwarded,
// forward failures, pull-up, member, VLAN and unit failures.
struct snoop_counters {
	int send_ok, send_fail, fwd_ok, fwd_fail, pullup_fail, vmember_fail, vlan_fail, ifl_fail;
};
// The initialisers are positional and must keep the order of the fields above, or events land in
// the wrong counter.
constexpr snoop_counters IGMP_COUNTERS = { bs_igmp_send_ok, bs_igmp_send_fail, bs_igmp_fwd_ok, bs_igmp_fwd_fail,
	bs_igmp_pullup_fail, bs_igmp_vmember_fail, bs_igmp_vlan_fail, bs_igmp_ifl_fail };
constexpr snoop_counters MLD_COUNTERS = { bs_mld_send_ok, bs_mld_send_fail, bs_mld_fwd_ok, bs_mld_fwd_fail,
	bs_mld_pullup_fail, bs_mld_vmember_fail, bs_mld_vlan_fail, bs_mld_ifl_fail };

int snoop_output(struct mbuf *m, struct socket *so, const snoop_counters &c)
{
	if (!pull(&m, (int)HDR_TAGGED)) {
		bump(c.pullup_fail, nullptr);
		return ENOMEM;
	}
	struct vlan_entry *ve = vlan_lookup(bridge_pkthdr_get_vidx(m));
	if (ve == nullptr) {
		bump(c.vlan_fail, nullptr);
		m_freem(m);
		return EOPNOTSUPP;
	}
	// The lowest bit of the first destination byte marks a group address, as in 01:00:5e.
	if (mtod(m, const uint8_t *)[0] & 0x01)
		m->m_flags |= M_SNOOP_GROUP;
	m->m_flags |= M_SNOOP_SENT;
	struct ifl_t *ifl = m->m_pkthdr.fwdidx != 0 ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	if (ifl == nullptr) {
		bump(c.ifl_fail, nullptr);
		// Worked out before the frame is freed: no unit named gives EINVAL, a named unit that does
		// not exist gives ENODEV.
		int e = m->m_pkthdr.fwdidx == 0 ? EINVAL : ENODEV;
		m_freem(m);
		return e;
	}
	auto *pcb = so != nullptr ? static_cast<struct raw_if_pcb *>(so->so_pcb) : nullptr;
	// With the device flag set, the daemon chose the exit port itself, and the frame goes straight
	// out without a route lookup.
	if (pcb != nullptr && (pcb->options & RAWIF_O_DEVFLAG)) {
		int e = bridge_send(ve, ifl, m);
		bump(e == 0 ? c.send_ok : c.send_fail, ifl);
		return e;
	}
	// Otherwise the named unit is treated as the port of arrival, so the frame is classified and
	// routed as if received there. The from_host argument of 1 below allows it to be flooded even
	// though that unit may be an engine port.
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	m->m_pkthdr.fwdidx = 0;
	if (bridge_classify_pkt_to_vlan(ifl, &m, 0) == 0) {
		bump(c.vmember_fail, ifl);
		m_freem(m);
		return 0;
	}
	int r = bridge_forward(ifl, m, 1);
	bump(r == 0 ? c.fwd_ok : c.fwd_fail, ifl);
	return r;
}

} // namespace

int bridge_input_control(struct ifl_t *ifl, struct vlan_entry *ve, struct mbuf **mp, uint16_t etype, uint32_t l2len)
{
	// The result tells the caller what became of the frame: 0 leaves it for normal bridging, 1
	// means it was taken, 2 that handling failed. For 1 and 2 *mp is null.
	if (ve == nullptr || *mp == nullptr)
		return 0;
	switch (etype) {
	case 0x0800:
		return igmp_control(ifl, ve, mp, l2len);
	case 0x86DD:
		return mld_control(ifl, ve, mp, l2len);
	default:
		return 0;
	}
}

int igmpl2_proto_output(struct mbuf *m, struct socket *so) { return snoop_output(m, so, IGMP_COUNTERS); }

int mldl2_proto_output(struct mbuf *m, struct socket *so) { return snoop_output(m, so, MLD_COUNTERS); }

int bridge_l3_input(struct ifl_t *l3, struct mbuf *m)
{
	if (vlan_is_vlan_ifl(l3)) {
		// This path reports success whatever vlan_input does with the frame; only the other one
		// passes a real result back.
		vlan_input(l3->ifl_dev, m);
		return 0;
	}
	return irb_l3_input(l3, m);
}

namespace {

// A frame into a VLAN by its destination's route; rcvidx names the unit
// it came in on (0: the routing engine).
int vlan_send(uint16_t vidx, struct mbuf *m, uint32_t rcvidx, int from_host)
{
	uint16_t tid = 0;
	struct rtb *rtb = nullptr;
	// The tests run left to right: the table identifier is read only after the VLAN is known to
	// exist and the mapping has succeeded.
	if (vlan_lookup(vidx) == nullptr || vlanidx2tid(vidx, &tid) != 0 || (rtb = bridge_table_get(tid)) == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	if (m->m_len < ETHER_HDR_LEN && (m = m_pullup(m, ETHER_HDR_LEN)) == nullptr)
		return ENOBUFS;
	// Has to come before the lookup, because MAC routes are keyed by VLAN index as well as by
	// address.
	if (bridge_pkthdr_set_vidx(m, vidx) != 0) {
		m_freem(m);
		return ENOBUFS;
	}
	m->m_pkthdr.rcvidx = rcvidx;
	struct rtentry *rt = bridge_mac_lookup(rtb, m, 0, 4);
	if (rt != nullptr && rt->rt_plen == BRIDGE_KEY_BITS_VLAN)
		if (struct rtentry *f = bridge_rt_chain_find(rt, RNH_COMPOSITE))
			rt = f;
	struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (nh != nullptr && nh->rnh_type == RNH_INDR)
		nh = rt_get_final_nexthop(rt, RT_TABLE_NH_DEPTH, 0, rtb, 0);
	if (nh == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	return bridge_rnh_output(nh, m, from_host);
}

} // namespace

// The receive index of 0 keeps bridge_rnh_output from handing a flooded group frame back to the
// VLAN's own layer-3 unit.
int bridge_host_output(uint16_t vidx, struct mbuf *m, int from_host) { return vlan_send(vidx, m, 0, from_host); }

int bridge_vtep_input(struct ifl_t *vtep, uint16_t vidx, struct mbuf *m)
{
	// Naming the endpoint's unit as the ingress keeps the frame from being sent back out through
	// that same unit.
	return vlan_send(vidx, m, vtep->ifl_index, 0);
}

// The frame is consumed on every path, whatever the return value, so callers must not touch it
// afterwards.
int bridge_rnh_output(struct rnh_t *nh, struct mbuf *m, int from_host)
{
	if (m == nullptr)
		return EINVAL;
	struct ifl_t *in = ifl_get_by_index(m->m_pkthdr.rcvidx);
	if (nh == nullptr) {
		bump(bs_fwd_no_nh, in);
		m_freem(m);
		return EINVAL;
	}
	// A dead next hop is counted here but reported as 0, so callers do not treat it as a
	// forwarding failure.
	if (nh->rnh_flags & 0x2) {
		bump(bs_fwd_dead_nh, in);
		m_freem(m);
		return 0;
	}
	if (nh->rnh_type == RNH_COMPOSITE || nh->rnh_type == RNH_KIND_21 || nh->rnh_type == 9)
		(void)bridge_map_pkt_to_primary_vlan(bridge_family(in), m);
	// Read after the mapping above, which may have moved the frame to its primary VLAN. A unicast
	// next hop is not mapped and keeps the VLAN it came with.
	uint16_t vidx = bridge_pkthdr_get_vidx(m);
	struct vlan_entry *ve = vidx != BRIDGE_VIDX_NONE ? vlan_lookup(vidx) : nullptr;
	if (ve == nullptr) {
		bump(bs_tag_lookup_fail, in);
		m_freem(m);
		return EINVAL;
	}
	switch (nh->rnh_type) {
	case 9: {
		// the routing engine's own MAC: the VLAN's layer-3 unit takes it
		struct ifl_t *l3 = vlan_get_ifl(vidx);
		if (l3 == nullptr || l3->ifl_dev == nullptr) {
			m_freem(m);
			return 0;
		}
		if (!set_ingress_tag(m, in)) {
			bump(bs_tag_alloc_fail, in);
			m_freem(m);
			return ENOMEM;
		}
		int e = bridge_l3_input(l3, m);
		bump(e == 0 ? bs_fwd_to_l3 : bs_fwd_l3_fail, in);
		return e;
	}
	case RNH_COMPOSITE:
		if (comp_is_11(nh))
			return comp_output(nh, m);
		// a group destination arriving on a port is the layer-3 unit's
		// too; the routing engine's own frames (receive word 0, which
		// names the local unit) are not: its solicitations would come
		// back as another node's
		if (struct ifl_t *l3 = m->m_pkthdr.rcvidx != 0 && (bridge_family(in) != nullptr || vtep_ifl_options(in) != nullptr)
			? vlan_get_ifl(vidx)
			: nullptr;
		    l3 != nullptr && m->m_len >= ETHER_HDR_LEN && (mtod(m, const uint8_t *)[0] & 0x01)) {
			// The layer-3 unit gets a duplicate, so that the original is still there for the flood
			// decision below.
			struct mbuf *c = m_dup(m, M_NOWAIT);
			if (c == nullptr) {
				bump(bs_dup_fail, in);
				m_freem(m);
				return ENOBUFS;
			}
			if (!set_ingress_tag(c, in)) {
				bump(bs_tag_alloc_fail, in);
				m_freem(c);
				m_freem(m);
				return ENOMEM;
			}
			bump(bridge_l3_input(l3, c) == 0 ? bs_fwd_to_l3 : bs_fwd_l3_fail, in);
		}
		// The tag vetoes flooding outright. Otherwise a frame that came in on an engine port is
		// not flooded in software unless from_host is set.
		if (m_tag_find(m, PACKET_TAG_NO_FLOOD, nullptr) == nullptr && (from_host || !ifl_is_pfe(in)))
			(void)bridge_flood_vlan(ve, nh, m);
		else
			m_freem(m);
		return 0;
	case RNH_UNICAST: {
		struct ifl_t *out = nh_ifl(nh);
		// A frame does not go back out of the unit it arrived on. For a flood, this is what leaves
		// the ingress port out of the member list.
		if (out == nullptr || out == in) {
			m_freem(m);
			return 0;
		}
		// a remote endpoint's unit: the frame goes inside VXLAN
		if (vtep_ifl_options(out) != nullptr)
			return vtep_bridge_output(out, vidx, m);
		uint16_t vtag;
		if (vlanidx2tag(vidx, &vtag) != 0) {
			bump(bs_tag_lookup_fail, in);
			m_freem(m);
			return EINVAL;
		}
		// Set before any tag work, because bridge_vlan_tag_insert finds the egress unit, and
		// through it the TPID to write, by this index.
		m->m_pkthdr.fwdidx = out->ifl_index;
		if (!pull(&m, (int)HDR_TAGGED)) {
			bump(bs_runt, in);
			return ENOBUFS;
		}
		// Recognising the tag uses the TPID of the ingress family, while inserting one uses that
		// of the egress family; the two may differ.
		bool tagged = frame_tagged(m, family_tpid(bridge_family(in)));
		const uint8_t *rw = nullptr;
		// a hardware-flooded copy is tagged by the engines on each port
		if (m_tag_find(m, (int)BRIDGE_HINT_HW_FLOOD, nullptr) != nullptr) {
		} else if (bridge_ether_getrewrite(nh, 0, &rw) >= 2) {
			// The first two rewrite bytes are the tag to send. An existing tag is removed first so
			// that the frame does not leave with two.
			uint16_t egress = be16dec(rw);
			if (tagged && (m = bridge_vlan_tag_remove(m)) == nullptr)
				return ENOBUFS;
			m = bridge_vlan_tag_insert(m, egress);
		} else if (nh->rnh_fwd_flags & BRIDGE_NH_TAGGED_EGRESS) {
			// A frame that already carries a tag keeps it; only an untagged one gets the VLAN's
			// own tag.
			if (!tagged)
				m = bridge_vlan_tag_insert(m, vtag);
		} else if (tagged) {
			m = bridge_vlan_tag_remove(m);
		}
		if (m == nullptr) {
			bump(bs_dup_fail, in);
			return ENOBUFS;
		}
		// A hardware-flood copy already has its hint and passes through this unchanged.
		if (int e = bridge_add_hint_tags(ve, m, BRIDGE_HINT_UNICAST, nh)) {
			bump(e == ENOMEM ? bs_tag_alloc_fail : bs_tag_lookup_fail, in);
			m_freem(m);
			return e;
		}
		return bridge_send(ve, out, m);
	}
	default:
		bump(bs_fwd_discarded, in);
		m_freem(m);
		return 0;
	}
}

bool bridge_platform_supports_hw_flood(void)
{
	struct range {
		uint16_t lo, hi;
	} static const types[] = { { 36, 46 }, { 75, 78 }, { 80, 84 }, { 87, 87 }, { 91, 91 }, { 93, 95 },
		{ 100, 101 }, { 107, 109 }, { 111, 117 }, { 119, 119 }, { 125, 126 }, { 134, 135 }, { 162, 164 },
		{ 176, 176 } };
	uint32_t p = if_platform()->product_type;
	for (const range &r : types)
		if (p >= r.lo && p <= r.hi)
			return true;
	return false;
}

int bridge_flood_vlan(struct vlan_entry *ve, struct rnh_t *nh, struct mbuf *m)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		panic("%s() - NH not COMPOSITE", "bridge_flood_vlan");
	// The management VLAN is flooded in software even on a platform whose engines could replicate.
	int e = !bridge_platform_supports_hw_flood() || (ve->ve_flags & VLAN_F_MGMT) ? bridge_send_sw_flood(ve, nh, m)
											 : bridge_send_hw_flood(ve, nh, m);
	// The flood functions send only duplicates, so the original is released here exactly once,
	// whether they succeeded or not.
	m_freem(m);
	return e;
}

int bridge_send_sw_flood(struct vlan_entry *ve, struct rnh_t *nh, struct mbuf *m)
{
	if (vlan_token_map)
		return flood_by_token(nh, m);
	struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
	int result = 0;
	const uint32_t *ids = l ? rnh_comp_ids(l) : nullptr;
	for (uint32_t i = 0; l && i < l->count; i++) {
		auto *member = static_cast<struct rnh_t *>(nhid_lookup_idx(ids[i]));
		// A listed next hop may no longer exist; the remaining members still get their copies.
		if (member == nullptr)
			continue;
		struct mbuf *c = m_dup(m, M_NOWAIT);
		if (c == nullptr) {
			bump(bs_dup_fail, nullptr);
			bump(bs_flood_fail, nullptr);
			result = ENOBUFS;
			continue;
		}
		// Each copy goes through the unicast path, which applies that port's tag rules and drops
		// the one aimed at the ingress unit.
		result = bridge_rnh_output(member, c, 0);
		bump(result == 0 ? bs_flooded : bs_flood_fail, nullptr);
	}
	(void)ve;
	return result;
}

// One hinted copy for the engines, sent through the first member on a
// forwarding-engine unit that takes it; they replicate it by the flood
// tag. The ingress unit is no candidate (the copy would end there), and
// members on the routing engine's own devices, which no engine serves,
// get their own plain copy each.
int bridge_send_hw_flood(struct vlan_entry *ve, struct rnh_t *nh, struct mbuf *m)
{
	// The original is tagged before any copying, since m_dup carries packet tags over to the
	// duplicates.
	if (int e = bridge_add_hint_tags(ve, m, BRIDGE_HINT_HW_FLOOD, nh)) {
		bump(bs_flood_fail, nullptr);
		return e;
	}
	if (vlan_token_map)
		return flood_by_token(nh, m);
	struct ifl_t *in = ifl_get_by_index(m->m_pkthdr.rcvidx);
	struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
	const uint32_t *ids = l ? rnh_comp_ids(l) : nullptr;
	bool engines_done = false;
	int result = 0;
	for (uint32_t i = 0; l && i < l->count; i++) {
		auto *member = static_cast<struct rnh_t *>(nhid_lookup_idx(ids[i]));
		struct ifl_t *out = member && member->rnh_type == RNH_UNICAST ? nh_ifl(member) : nullptr;
		// an endpoint unit has no bridge family and so no spanning-tree state
		if (out == nullptr || out == in || !bridge_ifl_ready_to_send(out) ||
		    (vtep_ifl_options(out) == nullptr && !bridge_ifl_stp_forward(ve, out)))
			continue;
		bool engine = ifl_is_pfe(out);
		// One accepted copy is enough for all engine ports, while members that no engine serves
		// continue to get theirs.
		if (engine && engines_done)
			continue;
		struct mbuf *c = m_dup(m, M_NOWAIT);
		if (c == nullptr) {
			bump(bs_dup_fail, nullptr);
			bump(bs_flood_fail, nullptr);
			return ENOBUFS;
		}
		if (!engine)
			strip_hints(c);
		result = bridge_rnh_output(member, c, 0);
		bump(result == 0 ? bs_flooded : bs_flood_fail, nullptr);
		// Set only on success, so that after a failed send the next engine port is tried.
		if (engine && result == 0)
			engines_done = true;
	}
	return result;
}

int bridge_add_hint_tags(struct vlan_entry *ve, struct mbuf *m, uint32_t hint, struct rnh_t *nh)
{
	// Makes the call repeatable: a frame that already has a flood hint keeps it, whatever hint is
	// asked for now.
	if (m_tag_find(m, PACKET_TAG_FLOOD_HINT, nullptr) != nullptr)
		return 0;
	uint32_t vtoken = 0;
	if (int e = ve != nullptr ? vlanidx2hwtoken(ve->ve_index, &vtoken) : ENOENT) {
		log(LOG_ERR, "ERROR: Failed to get hw token for vlan\n");
		return e;
	}
	struct m_tag *flood = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_FLOOD_HINT, 8, M_NOWAIT);
	if (flood == nullptr) {
		log(LOG_ERR, "ERROR: Cannot get flood tag \n");
		return ENOMEM;
	}
	auto *f = static_cast<uint8_t *>(m_tag_data(flood));
	// Two big-endian words: token 0x12 and next-hop id 0x345 are stored as 00 00 00 12 00 00 03
	// 45. Without a next hop the second word is 0.
	be32enc(f, vtoken);
	be32enc(f + 4, nh != nullptr ? nh->rnh_hw_id : 0);
	m_tag_prepend(m, flood);
	m->m_flags |= M_HINTED;
	struct m_tag *h = m_tag_alloc(MTAG_ABI_COMPAT, (int)hint, sizeof(uint32_t), M_NOWAIT);
	if (h == nullptr) {
		log(LOG_ERR, "ERROR: Cannot get hint tag \n");
		// Takes back the first tag and the flag, so a frame never leaves here with only half of
		// its hints.
		m_tag_delete(m, flood);
		m->m_flags &= ~M_HINTED;
		return ENOMEM;
	}
	memcpy(m_tag_data(h), &hint, sizeof(hint));
	m_tag_prepend(m, h);
	return 0;
}

struct vlan_entry *bridge_get_vlan_info(struct mbuf *m)
{
	uint16_t vidx = bridge_pkthdr_get_vidx(m);
	KASSERT(vidx != BRIDGE_VIDX_NONE && vidx != VLAN_INVAL_IDX, ("vidx != VLAN_INVAL_IDX"));
	return vlan_lookup(vidx);
}

int bridge_map_pkt_to_primary_vlan(struct iff_t *iff, struct mbuf *m)
{
	uint16_t etype = 0;
	// The header reader gets a local pointer and no leave to replace the packet, so the caller's m
	// stays valid. A frame whose headers are not contiguous is therefore left in its own VLAN.
	struct mbuf *tmp = m;
	if (iff == nullptr || m == nullptr || bridge_get_raw_l2len(iff, &tmp, &etype, false) == 0)
		return 0;
	// Only IPv4, ARP and IPv6 are moved to the primary VLAN.
	if (etype != 0x0800 && etype != 0x0806 && etype != 0x86DD)
		return 0;
	uint16_t vidx = bridge_pkthdr_get_vidx(m);
	struct vlan_entry *ve = vidx != BRIDGE_VIDX_NONE ? vlan_lookup(vidx) : nullptr;
	if (ve == nullptr || !(ve->ve_flags & VLAN_F_SECONDARY) || vlan_lookup(ve->ve_primary) == nullptr)
		return 0;
	// Returns 1 only when the record was really changed; failure and nothing to do both give 0.
	return bridge_pkthdr_set_vidx(m, ve->ve_primary) == 0 ? 1 : 0;
}

int bridge_output(struct ifl_t *ifl, struct mbuf *m)
{
	uint16_t vidx = bridge_pkthdr_get_vidx(m), etype = 0;
	struct iff_t *iff = bridge_family(ifl);
	uint32_t l2len = 0;
	if (vidx == BRIDGE_VIDX_NONE || vlan_lookup(vidx) == nullptr) {
		bump(bs_out_vlan_fail, ifl);
		goto drop;
	}
	// only the host path's ARP and IGMP frames were held to be forwarded;
	// every other one went on through its copy already
	if (iff == nullptr || (l2len = bridge_get_raw_l2len(iff, &m, &etype)) == 0 || !is_host_path(ifl))
		goto drop;
	if (etype != 0x0806 && !is_ipv4_igmp(&m, l2len, etype))
		goto drop;
	switch (bridge_input_control(ifl, vlan_lookup(vidx), &m, etype, l2len)) {
	case 1:
		return 0;
	case 2:
		bump(bs_out_control_fail, ifl);
		m_freem(m);
		return 0;
	default:
		break;
	}
	// On failure bridge_forward has already freed the frame and counted it, so nothing is left to
	// undo.
	if (bridge_forward(ifl, m, 0) == 0)
		bump(bs_out_forwarded, ifl);
	return 0;
drop:
	m_freem(m);
	bump(bs_out_fwd_failed, ifl);
	return 0;
}

int bridge_ifl_ready_to_send(struct ifl_t *ifl)
{
	struct ifd_t *d = ifl ? ifl->ifl_dev : nullptr;
	struct ether_dev *ed = d ? ether_dev_of(d) : nullptr;
	// The device test comes first and also covers a null unit, so ifl is not dereferenced at the
	// end of the chain when it is null.
	return d != nullptr && !(d->ifd_flags & 0x200) && !(ed && ed->ed_unusable) && !(ifl->ifl_flags & IFL_DOWN);
}

int bridge_get_stp_state(struct vlan_entry *ve, struct ifl_t *ifl, uint16_t *state, struct mbuf *m)
{
	struct iff_t *iff = bridge_family(ifl);
	uint16_t msti = 0;
	// An error is returned only when the family, the VLAN or its instance is missing. A failed
	// state lookup below is no error and leaves *state at 0.
	if (iff == nullptr || ve == nullptr || vlanidx2msti(ve->ve_index, &msti) != 0)
		return EINVAL;
	*state = 0;
	// a hinted frame towards the fabric is the engines' to check
	if (hinted_stp_bypass() && m != nullptr && m_tag_find(m, PACKET_TAG_FLOOD_HINT, nullptr) != nullptr &&
	    ifl->ifl_dev != nullptr && strncmp(ifl->ifl_dev->ifd_name, "fte", 3) == 0)
		return 0;
	uint16_t s;
	if (bridge_span_state(iff->iff_rtbid, ifl->ifl_index, msti, &s) == 0)
		*state = s;
	return 0;
}

int bridge_ifl_stp_forward(struct vlan_entry *ve, struct ifl_t *ifl)
{
	uint16_t s;
	// No frame is passed, so the bypass for hinted frames cannot apply and the port's recorded
	// state is used.
	return bridge_get_stp_state(ve, ifl, &s, nullptr) == 0 && s != STP_BLOCKING;
}

int bridge_ifl_learning_supported(struct ifl_t *ifl) { return bridge_iff_learning_supported(bridge_family(ifl)); }

int bridge_send(struct vlan_entry *ve, struct ifl_t *ifl, struct mbuf *m)
{
	if (m == nullptr)
		return 0;
	if (!bridge_ifl_ready_to_send(ifl)) {
		if (struct ether_dev *ed = ifl && ifl->ifl_dev ? ether_dev_of(ifl->ifl_dev) : nullptr)
			ed->ed_odrops++;
		bump(bs_send_if_down, ifl);
		m_freem(m);
		bump(bs_send_fail, ifl);
		return ENETDOWN;
	}
	uint16_t state;
	if (int e = bridge_get_stp_state(ve, ifl, &state, m)) {
		bump(bs_send_stp_fail, ifl);
		m_freem(m);
		bump(bs_send_fail, ifl);
		return e;
	}
	if (state == STP_BLOCKING) {
		bump(bs_send_blocked, ifl);
		m_freem(m);
		bump(bs_send_fail, ifl);
		return ENETDOWN;
	}
	// The length is saved now because the output call below takes the frame. The traffic is
	// counted before that call, so a device failure does not undo it.
	const uint32_t bytes = (uint32_t)m->m_pkthdr.len;
	if (is_aggregate_ifl(ifl))
		raw_if_hooks.ae_incr_local_output_stats(ifl, bytes);
	ifl_count_traffic(ifl, true, bytes);
	// A source address of all zeroes means that the sender left it open; the device's own MAC is
	// filled in.
	static const uint8_t zero[6] = {};
	struct ether_dev *ed = ether_dev_of(ifl->ifl_dev);
	if (ed && m->m_len >= ETHER_HDR_LEN && memcmp(mtod(m, uint8_t *) + 6, zero, 6) == 0)
		memcpy(mtod(m, uint8_t *) + 6, ed->ed_mac, 6);
	// The frame is gone even on an error, so this path only counts and does not free.
	if (int e = ether_output_frame(ifl, m)) {
		bump(bs_send_dev_fail, ifl);
		bump(bs_send_fail, ifl);
		return e;
	}
	bump(bs_send_ok, ifl);
	return 0;
}

struct mbuf *bridge_vlan_tag_insert(struct mbuf *m, uint16_t tag)
{
	if (!pull(&m, (int)ETHER_HDR_LEN)) {
		bump(bs_runt, nullptr);
		return nullptr;
	}
	// The caller has to set fwdidx first: the TPID comes from the egress unit it names, and with 0
	// the frame is freed and null returned.
	struct ifl_t *out = m->m_pkthdr.fwdidx ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	if (out == nullptr) {
		bump(bs_no_ifl, nullptr);
		m_freem(m);
		return nullptr;
	}
	struct iff_t *iff = bridge_family(out);
	if (iff == nullptr) {
		bump(bs_no_family, out);
		m_freem(m);
		return nullptr;
	}
	return ether_tag_insert(m, family_tpid(iff), tag);
}

struct mbuf *bridge_vlan_tag_remove(struct mbuf *m)
{
	if (!pull(&m, (int)HDR_TAGGED)) {
		bump(bs_runt, nullptr);
		return nullptr;
	}
	uint8_t addrs[12];
	memcpy(addrs, mtod(m, uint8_t *), 12);
	// Cutting four bytes off the front makes old offset 4 the new start. The saved addresses then
	// cover old bytes 4 to 15, overwriting the tag at 12 to 15, and the real type at old offset 16
	// ends up at offset 12. The payload is not moved.
	m_adj(m, 4);
	memcpy(mtod(m, uint8_t *), addrs, 12);
	return m;
}

SYSINIT(bridge_input, SI_SUB_PROTO_DOMAIN, SI_ORDER_THIRD, bridge_sysinit, nullptr);
