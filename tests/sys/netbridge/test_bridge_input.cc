// The bridge receive path inside the kernel: frames classified to their
// VLAN, flooded while their destination is unknown, learnt through the
// learn messages of raw-interface protocol 13, forwarded with the egress
// tag of each port, held back by spanning-tree states, and bad frames
// counted and dropped.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/netisr.h"
#include "sys/net/route/rtresolve.h"
#include "sys/sys/sysctl.h"
#include "tests/sys/netbridge/bridge_fixture.h"

namespace {

using namespace brtest;

const uint8_t mac_a[6] = { 0x02, 0xaa, 0, 0, 0, 1 }, mac_b[6] = { 0x02, 0xbb, 0, 0, 0, 2 },
	      bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

struct lan {
	uint16_t v, w;                // VLAN 100 on ports 0-2, VLAN 200 on port 3
	struct rnh_t *nh[PORTS];      // port 1 tagged egress
	struct socket *events;
};

// Port 0 and 2 untagged members of VLAN 100, port 1 a tagged one, port 3
// in VLAN 200; software flooding.
lan make_lan()
{
	qzv_product_type = 1;
	make_ports();
	lan l = {};
	l.v = vlan("v100", 100);
	l.w = vlan("v200", 200);
	KT_EXPECT_TRUE(l.v != 0 && l.w != 0);
	KT_EXPECT_TRUE(member(W.p[0].unit, 0, l.v) != nullptr);
	KT_EXPECT_TRUE(member(W.p[1].unit, 100, l.v) != nullptr);
	KT_EXPECT_TRUE(member(W.p[2].unit, 0, l.v) != nullptr);
	KT_EXPECT_TRUE(member(W.p[3].unit, 0, l.w) != nullptr);
	for (int i = 0; i < PORTS; i++)
		l.nh[i] = port_nh(i, i == 1);
	flood_route(l.v, l.nh, 3);
	flood_route(l.w, l.nh + 3, 1);
	l.events = open_raw(RAWIF_PROTO_MAC_EVENT);
	return l;
}

// The 802.1Q tag a sent frame carries: its TPID and TCI, 0 when untagged.
uint32_t tag_of(struct mbuf *m)
{
	const uint8_t *p = mtod(m, const uint8_t *);
	uint16_t t = be16dec(p + 12);
	return t == 0x8100 || t == 0x88a8 ? (uint32_t)t << 16 | be16dec(p + 14) : 0;
}

KTEST(BridgeRx, UnknownDestinationsFloodThenLearntOnesGoToOnePort)
{
	mtx_lock(&Giant);
	lan l = make_lan();

	// Unknown destination: every other member of the VLAN gets it, port
	// 1 tagged, port 3 (another VLAN) nothing; the source is learnt.
	rx(0, frame(mac_b, mac_a, 0, 0));
	KT_EXPECT_EQ(W.p[0].nsent, 0);
	KT_ASSERT_EQ(W.p[1].nsent, 1);
	KT_EXPECT_EQ(tag_of(W.p[1].sent[0]), 0x81000064u);
	KT_EXPECT_EQ(W.p[1].sent[0]->m_pkthdr.len, 68);
	KT_ASSERT_EQ(W.p[2].nsent, 1);
	KT_EXPECT_EQ(tag_of(W.p[2].sent[0]), 0u);
	KT_EXPECT_EQ(W.p[3].nsent, 0);
	mac_event ev;
	KT_ASSERT_TRUE(next_event(l.events, &ev));
	KT_EXPECT_EQ(ev.kind, FDBMSG_LEARN);
	KT_EXPECT_EQ(ev.ifl_index, W.p[0].unit->ifl_index);
	KT_EXPECT_EQ(memcmp(ev.mac, mac_a, 6), 0);
	clear();

	// The daemon installs both MACs; the held frame went on through its
	// copy and is not sent again. A tagged frame from port 1 to A leaves
	// port 0 alone, untagged, and teaches nothing new.
	uint64_t released = bridge_stat.c[bs_out_fwd_failed];
	struct rtentry *ra = mac_route(l.v, mac_a, l.nh[0]), *rb = mac_route(l.v, mac_b, l.nh[1]);
	KT_ASSERT_TRUE(ra != nullptr && rb != nullptr);
	KT_EXPECT_EQ(W.p[0].nsent + W.p[1].nsent + W.p[2].nsent, 0);
	KT_EXPECT_EQ(bridge_stat.c[bs_out_fwd_failed], released + 1);
	rx(1, frame(mac_a, mac_b, 0x8100, 100));
	KT_ASSERT_EQ(W.p[0].nsent, 1);
	KT_EXPECT_EQ(tag_of(W.p[0].sent[0]), 0u);
	KT_EXPECT_EQ(W.p[0].sent[0]->m_pkthdr.len, 60);
	KT_EXPECT_EQ(W.p[1].nsent + W.p[2].nsent + W.p[3].nsent, 0);
	KT_EXPECT_FALSE(next_event(l.events, &ev));
	KT_EXPECT_TRUE((rb->rt_aux1 & BRT_HIT) != 0);
	clear();

	// B turns up on port 2: one learn message naming port 2, and the
	// frame still goes to A.
	uint64_t moves = bridge_stat.c[bs_learn_moves];
	rx(2, frame(mac_a, mac_b, 0, 0));
	KT_EXPECT_EQ(bridge_stat.c[bs_learn_moves], moves + 1);
	KT_ASSERT_TRUE(next_event(l.events, &ev));
	KT_EXPECT_EQ(ev.ifl_index, W.p[2].unit->ifl_index);
	KT_EXPECT_EQ(W.p[0].nsent, 1);
	clear();

	// A frame to a MAC on the port it came in on is not sent back.
	rx(0, frame(mac_a, mac_a, 0, 0));
	KT_EXPECT_EQ(W.p[0].nsent + W.p[1].nsent + W.p[2].nsent + W.p[3].nsent, 0);

	// Broadcast in VLAN 200 stays in VLAN 200 (port 3 alone: nowhere).
	rx(3, frame(bcast, mac_b, 0, 0));
	KT_EXPECT_EQ(W.p[0].nsent + W.p[1].nsent + W.p[2].nsent + W.p[3].nsent, 0);
	mtx_unlock(&Giant);
	soclose(l.events);
}

// Egress tags by next hop: untagged egress strips, tagged egress adds the
// VLAN's tag (with the egress family's TPID), a rewrite re-tags.
KTEST(BridgeRx, EgressTagRules)
{
	mtx_lock(&Giant);
	lan l = make_lan();
	struct {
		struct rnh_t *nh;
		uint16_t in_tpid;             // 0: the frame arrives untagged on port 0
		uint32_t want;
	} cases[] = {
		{ port_nh(2), 0, 0 },
		{ port_nh(2), 0x8100, 0 },
		{ port_nh(2, true), 0, 0x81000064 },
		{ port_nh(2, true), 0x8100, 0x81000064 },
		{ port_nh(2, false, 300), 0, 0x8100012c },
		{ port_nh(2, false, 300), 0x8100, 0x8100012c },
	};
	for (auto &c : cases) {
		struct rtentry *r = mac_route(l.v, mac_b, c.nh);
		KT_ASSERT_TRUE(r != nullptr);
		rx(c.in_tpid ? 1 : 0, frame(mac_b, mac_a, c.in_tpid, 100));
		KT_ASSERT_EQ(W.p[2].nsent, 1);
		KT_EXPECT_EQ(tag_of(W.p[2].sent[0]), c.want);
		int want_len = c.in_tpid ? (c.want ? 64 : 60) : (c.want ? 68 : 64);
		KT_EXPECT_EQ(W.p[2].sent[0]->m_pkthdr.len, want_len);
		clear();
		rt_delete(bridge_rtb(), r);
	}

	// A port whose family carries a service-VLAN TPID tags with it.
	struct iff_t *old = W.p[2].iff;
	struct iff_t *gone = nullptr;
	KT_ASSERT_EQ(bridge_ether_iffconfig(W.p[2].unit, old, IF_OP_DELETE, nullptr, &gone), 0);
	KT_ASSERT_EQ(bridge_family_add(W.p[2].unit, 0x88a8, &W.p[2].iff), 0);
	KT_EXPECT_EQ(bridge_get_svlan_etype(W.p[2].iff), 0x88a8);
	KT_ASSERT_TRUE(mac_route(l.v, mac_b, port_nh(2, true)) != nullptr);
	rx(0, frame(mac_b, mac_a, 0, 0));
	KT_ASSERT_EQ(W.p[2].nsent, 1);
	KT_EXPECT_EQ(tag_of(W.p[2].sent[0]), 0x88a80064u);
	clear();
	mtx_unlock(&Giant);
	soclose(l.events);
}

// Spanning-tree states of the ingress port: blocking and listening drop,
// learning learns and drops, forwarding forwards; a blocked egress port
// is left out of the flood.
KTEST(BridgeRx, SpanningTreeStates)
{
	mtx_lock(&Giant);
	lan l = make_lan();
	struct {
		uint16_t state;
		bool learnt, sent;
		int counter;
	} cases[] = {
		{ STP_BLOCKING, false, false, bs_in_stp_blocked },
		{ STP_LISTENING, false, false, bs_in_stp_blocked },
		{ STP_LEARNING, true, false, bs_in_stp_learning },
		{ STP_FORWARDING, true, true, bs_in_forwarded },
	};
	uint8_t src[6] = { 0x02, 0x77, 0, 0, 0, 0 };
	for (auto &c : cases) {
		KT_ASSERT_TRUE(stp_state(W.p[0].unit, 0, c.state) != nullptr);
		uint64_t n = bridge_stat.c[c.counter];
		src[5]++;   // a source not yet being learnt
		rx(0, frame(mac_b, src, 0, 0));
		mac_event ev;
		KT_EXPECT_EQ(next_event(l.events, &ev), c.learnt);
		KT_EXPECT_EQ(W.p[2].nsent > 0, c.sent);
		KT_EXPECT_EQ(bridge_stat.c[c.counter], n + 1);
		clear();
	}
	KT_ASSERT_TRUE(stp_state(W.p[1].unit, 0, STP_BLOCKING) != nullptr);
	uint64_t blocked = bridge_stat.c[bs_send_blocked];
	rx(0, frame(bcast, mac_a, 0, 0));
	KT_EXPECT_EQ(W.p[1].nsent, 0);
	KT_EXPECT_EQ(W.p[2].nsent, 1);
	KT_EXPECT_EQ(bridge_stat.c[bs_send_blocked], blocked + 1);
	clear();
	mtx_unlock(&Giant);
	soclose(l.events);
}

// Frames the bridge cannot take: each counted where it fails, none sent.
KTEST(BridgeRx, BadFramesAreCountedAndDropped)
{
	mtx_lock(&Giant);
	lan l = make_lan();
	struct {
		int port;
		uint16_t tpid, tci;
		int len;
		int counter;
	} cases[] = {
		{ 1, 0x8100, 100, 16, bs_runt },                 // a tag without its type
		{ 0, 0, 0, 13, bs_runt },                        // not even a header
		{ 1, 0x9100, 100, 64, bs_in_vmember_fail },      // another TPID: untagged on a tagged member
		{ 1, 0x8100, 200, 64, bs_in_vmember_fail },      // a VLAN the port is not in
		{ 0, 0x8100, 100, 64, bs_in_vmember_fail },      // tagged on an untagged member
		{ 1, 0x8100, 0x0064 | 0xe000, 64, bs_in_forwarded },   // priority bits do not matter
	};
	for (auto &c : cases) {
		uint64_t n = bridge_stat.c[c.counter], dropped = bridge_stat.c[bs_in_dropped];
		struct mbuf *m = frame(mac_b, mac_a, c.tpid, c.tci, 0x0800, c.len);
		rx(c.port, m);
		KT_EXPECT_EQ(bridge_stat.c[c.counter], n + 1);
		bool fwd = c.counter == bs_in_forwarded;
		KT_EXPECT_EQ(bridge_stat.c[bs_in_dropped], dropped + (fwd ? 0 : 1));
		int sent = 0;
		for (port &p : W.p)
			sent += p.nsent;
		KT_EXPECT_EQ(sent > 0, fwd);
		clear();
	}
	mtx_unlock(&Giant);
	soclose(l.events);
}

// A flood of source MACs: under Giant the queue holds 200 frames and drops
// the rest; a run takes the per-run limit plus one, the rest follows.
KTEST(BridgeRx, AMacFloodIsBoundedByTheQueue)
{
	lan l;
	mtx_lock(&Giant);
	l = make_lan();
	int saved = bridge_max_intr_pkts;
	bridge_max_intr_pkts = 9;
	int32_t drops = bridge_intrq.q.ifq_drops;
	for (int i = 0; i < 250; i++) {
		uint8_t src[6] = { 0x02, 0x55, 0, 0, (uint8_t)(i >> 8), (uint8_t)i };
		struct mbuf *m = frame(bcast, src, 0, 0);
		m->m_pkthdr.rcvidx = W.p[0].unit->ifl_index;
		ether_input_internal(W.p[0].unit, m);
	}
	KT_EXPECT_EQ(bridge_intrq.q.ifq_pkts, BRIDGE_QMAXLEN);
	KT_EXPECT_EQ(bridge_intrq.q.ifq_drops, drops + 50);
	uint64_t got = bridge_stat.c[bs_in_received];
	bridgeintr(nullptr);
	KT_EXPECT_EQ(bridge_stat.c[bs_in_received], got + 10);
	KT_EXPECT_EQ(bridge_intrq.q.ifq_pkts, BRIDGE_QMAXLEN - 10);
	clear();
	bridge_max_intr_pkts = saved;
	mtx_unlock(&Giant);
	soclose(l.events);
}

// A flood of new source MACs from the wire, more than a VLAN may hold
// while they are learnt: every frame still asks for learning and is
// flooded, but only a bounded number wait in hold queues; the rest are
// counted, and the VLAN's clean-up gives back every buffer.
KTEST(BridgeRx, AFloodOfNewSourcesHoldsABoundedNumberOfFrames)
{
	mtx_lock(&Giant);
	lan l = make_lan();
	soclose(l.events);
	l.events = nullptr;
	struct mbuf *probe = m_gethdr(M_WAITOK, MT_DATA);
	m_freem(probe);
	uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	uint32_t holds = rtr_nholds;
	unsigned discards = rtr_hold_discard;
	uint64_t held = bridge_stat.c[bs_learn_holdq];
	const uint32_t N = RTR_HOLDS_PER_RESOLVE + 300;
	uint32_t copies = 0;
	for (uint32_t i = 0; i < N; i++) {
		uint8_t src[6] = { 0x02, 0x66, 0, (uint8_t)(i >> 16), (uint8_t)(i >> 8), (uint8_t)i };
		rx(0, frame(bcast, src, 0, 0));
		copies += (uint32_t)(W.p[1].nsent + W.p[2].nsent);
		clear();
	}
	KT_EXPECT_EQ(rtr_nholds, holds + RTR_HOLDS_PER_RESOLVE);
	KT_EXPECT_EQ(rtr_hold_discard, discards + 300);
	KT_EXPECT_EQ(bridge_stat.c[bs_learn_holdq], held + N);
	KT_EXPECT_EQ(copies, 2 * N);
	KT_EXPECT_TRUE(mbstat.m_mbufs <= mbufs + RTR_HOLDS_PER_RESOLVE);
	struct vlan_req c = vreq("", 100, VLAN_F_NO_LEARN);
	c.vr_index = l.v;
	KT_ASSERT_EQ(vlan_change_req(&c, nullptr), 0);
	KT_EXPECT_EQ(rtr_nholds, holds);
	KT_EXPECT_EQ(mbstat.m_mbufs, mbufs);
	KT_EXPECT_EQ(mbstat.m_mclusts, clusters);
	mtx_unlock(&Giant);
}

// With hardware flooding the kernel sends one copy through the first
// forwarding-engine member that takes it, for the engines to replicate:
// never to the port the frame came in on, where it would be lost. Members
// on the routing engine's own devices get their own copies.
KTEST(BridgeRx, HardwareFloodingSendsOneCopyToTheEngines)
{
	mtx_lock(&Giant);
	lan l = make_lan();
	qzv_product_type = 75;
	W.p[1].dev->ifd_media.ifm_fpc_slot = 0;
	W.p[2].dev->ifd_media.ifm_fpc_slot = 1;
	rx(0, frame(bcast, mac_a, 0, 0));
	KT_EXPECT_EQ(W.p[1].nsent, 1);
	KT_EXPECT_EQ(W.p[2].nsent, 0);
	clear();
	W.p[1].unit->ifl_flags |= 0x2;   // that candidate is down now
	rx(0, frame(bcast, mac_a, 0, 0));
	KT_EXPECT_EQ(W.p[1].nsent, 0);
	KT_EXPECT_EQ(W.p[2].nsent, 1);
	clear();
	W.p[1].unit->ifl_flags &= ~0x2u;
	W.p[2].dev->ifd_media.ifm_fpc_slot = 255;
	rx(0, frame(bcast, mac_a, 0, 0));
	KT_EXPECT_EQ(W.p[1].nsent, 1);
	KT_EXPECT_EQ(W.p[2].nsent, 1);
	clear();
	// a frame from an engine's unit was flooded by the engines already
	rx(1, frame(bcast, mac_b, 0x8100, 100));
	KT_EXPECT_EQ(W.p[0].nsent + W.p[2].nsent, 0);
	mtx_unlock(&Giant);
	soclose(l.events);
}

// The hints a frame left with: the flood tag's two tokens, and which of
// the hardware-flood and unicast hint tags it carries.
struct hints {
	bool flood;
	uint32_t vlan_token, nh_token;
	bool hw, unicast, flagged;
};

hints hints_of(struct mbuf *m)
{
	hints h = {};
	if (struct m_tag *t = m_tag_find(m, PACKET_TAG_FLOOD_HINT, nullptr)) {
		KT_EXPECT_EQ(t->m_tag_len, 8);
		const auto *d = static_cast<const uint8_t *>(m_tag_data(t));
		h.flood = true;
		h.vlan_token = be32dec(d);
		h.nh_token = be32dec(d + 4);
	}
	uint32_t v = 0;
	if (struct m_tag *t = m_tag_find(m, (int)BRIDGE_HINT_HW_FLOOD, nullptr)) {
		memcpy(&v, m_tag_data(t), 4);
		h.hw = v == BRIDGE_HINT_HW_FLOOD;
	}
	if (struct m_tag *t = m_tag_find(m, (int)BRIDGE_HINT_UNICAST, nullptr)) {
		memcpy(&v, m_tag_data(t), 4);
		h.unicast = v == BRIDGE_HINT_UNICAST;
	}
	h.flagged = (m->m_flags & 0x80) != 0;
	return h;
}

// Software flooding sends each member its own unicast-hinted copy, tagged
// by the port's rules; hardware flooding one copy hinted for the engines,
// which tag it on each port themselves; a known destination leaves with
// the unicast hint. A hinted frame towards the fabric skips the egress
// spanning-tree check only where the platform says so.
KTEST(BridgeRx, FramesLeaveWithTheirHints)
{
	mtx_lock(&Giant);
	lan l = make_lan();
	for (int i = 0; i < PORTS; i++)
		l.nh[i]->rnh_hw_id = 0x1000u + (uint32_t)i;
	rx(0, frame(bcast, mac_a, 0, 0));
	KT_ASSERT_EQ(W.p[1].nsent, 1);
	hints h = hints_of(W.p[1].sent[0]);
	KT_EXPECT_TRUE(h.flood && h.unicast && h.flagged && !h.hw);
	KT_EXPECT_EQ(h.vlan_token, 100u);
	KT_EXPECT_EQ(h.nh_token, 0x1001u);
	KT_EXPECT_EQ(tag_of(W.p[1].sent[0]), 0x81000064u);
	KT_ASSERT_EQ(W.p[2].nsent, 1);
	KT_EXPECT_EQ(hints_of(W.p[2].sent[0]).nh_token, 0x1002u);
	clear();

	qzv_product_type = 75;
	W.p[1].dev->ifd_media.ifm_fpc_slot = 0;
	W.p[2].dev->ifd_media.ifm_fpc_slot = 0;
	struct rtentry *flood = nullptr;
	{
		uint8_t key[2];
		be16enc(key, l.v);
		struct rtb *t = bridge_rtb();
		flood = t->rtb_ops->rn_find(t, BRIDGE_KEY_BITS_VLAN, key, 0, 0, 0, 0);
		flood = bridge_rt_chain_find(flood, RNH_COMPOSITE);
	}
	KT_ASSERT_TRUE(flood != nullptr);
	flood->rt_nh->rnh_hw_id = 0x7777;
	rx(0, frame(bcast, mac_a, 0, 0));
	KT_ASSERT_EQ(W.p[1].nsent, 1);
	KT_EXPECT_EQ(W.p[2].nsent, 0);
	h = hints_of(W.p[1].sent[0]);
	KT_EXPECT_TRUE(h.flood && h.hw && h.flagged && !h.unicast);
	KT_EXPECT_EQ(h.nh_token, 0x7777u);
	KT_EXPECT_EQ(tag_of(W.p[1].sent[0]), 0u);
	clear();

	// a known destination behind a blocked fabric port
	KT_ASSERT_TRUE(mac_route(l.v, mac_b, l.nh[1]) != nullptr);
	strlcpy(W.p[1].dev->ifd_name, "fte-0/0/1", sizeof(W.p[1].dev->ifd_name));
	KT_ASSERT_TRUE(stp_state(W.p[1].unit, 0, STP_BLOCKING) != nullptr);
	uint64_t blocked = bridge_stat.c[bs_send_blocked];
	rx(0, frame(mac_b, mac_a, 0, 0));
	KT_EXPECT_EQ(W.p[1].nsent, 0);
	KT_EXPECT_EQ(bridge_stat.c[bs_send_blocked], blocked + 1);
	const uint8_t saved = wpf->props->flags[6];
	wpf->props->flags[6] |= 0x10;
	rx(0, frame(mac_b, mac_a, 0, 0));
	KT_ASSERT_EQ(W.p[1].nsent, 1);
	h = hints_of(W.p[1].sent[0]);
	KT_EXPECT_TRUE(h.flood && h.unicast && !h.hw);
	KT_EXPECT_EQ(tag_of(W.p[1].sent[0]), 0x81000064u);
	wpf->props->flags[6] = saved;
	strlcpy(W.p[1].dev->ifd_name, "ge-0/0/1", sizeof(W.p[1].dev->ifd_name));
	clear();
	mtx_unlock(&Giant);
	soclose(l.events);
}

// The platform's say: engines that learn leave the kernel nothing to
// learn; a forward hook forwards in the bridge's place; a pacing hook
// puts the bridge's software interrupt under the network daemon.
KTEST(BridgeRx, PlatformHooksAndProperties)
{
	mtx_lock(&Giant);
	lan l = make_lan();
	const uint8_t saved = wpf->props->flags[8];
	wpf->props->flags[8] |= 0x02;
	uint64_t held = bridge_stat.c[bs_learn_holdq];
	rx(0, frame(bcast, mac_a, 0, 0));
	mac_event ev;
	KT_EXPECT_FALSE(next_event(l.events, &ev));
	KT_EXPECT_EQ(bridge_stat.c[bs_learn_holdq], held);
	KT_EXPECT_EQ(W.p[1].nsent + W.p[2].nsent, 2);
	wpf->props->flags[8] = saved;
	clear();

	static int forwarded;
	forwarded = 0;
	bridge_forward_hook = [](struct ifl_t *, struct mbuf *m, int from_host) {
		forwarded += 1 + from_host;
		m_freem(m);
		return 0;
	};
	uint8_t src[6] = { 0x02, 0x44, 0, 0, 0, 1 };
	KT_ASSERT_TRUE(mac_route(l.v, src, l.nh[0]) != nullptr);
	rx(0, frame(bcast, src, 0, 0));
	bridge_forward_hook = nullptr;
	KT_EXPECT_EQ(forwarded, 1);
	KT_EXPECT_EQ(W.p[1].nsent + W.p[2].nsent, 0);

	int (*hook)(const struct mbuf *) = wpf->props->bridge_ratelimit_hook;
	const uint32_t limits = netratelimit;
	const uint32_t bit = 1u << NETISR_BRIDGE;
	netratelimit &= ~bit;
	wpf->props->bridge_ratelimit_hook = [](const struct mbuf *) { return 0; };
	struct mbuf *m = frame(bcast, src, 0, 0);
	m->m_pkthdr.rcvidx = W.p[0].unit->ifl_index;
	bridge_input(m, W.p[0].iff);
	KT_EXPECT_EQ(netratelimit & bit, 0u);
	wpf->props->bridge_ratelimit_hook = [](const struct mbuf *) { return 1; };
	m = frame(bcast, src, 0, 0);
	m->m_pkthdr.rcvidx = W.p[0].unit->ifl_index;
	bridge_input(m, W.p[0].iff);
	KT_EXPECT_EQ(netratelimit & bit, bit);
	wpf->props->bridge_ratelimit_hook = hook;
	netratelimit = limits;
	bridgeintr(nullptr);
	clear();
	mtx_unlock(&Giant);
	soclose(l.events);
}

// A composite whose variable part is of type 11 stands for its first
// component when a source is learnt, and sends by its own output when it
// is the destination.
KTEST(BridgeRx, ACompositeOfType11)
{
	mtx_lock(&Giant);
	lan l = make_lan();
	uint8_t key[8];
	be16enc(key, l.v);
	memcpy(key + 2, mac_a, 6);
	struct rnh_t *src = comp_route(key, BRIDGE_KEY_BITS_MAC, l.nh, 1);
	reinterpret_cast<struct rnh_comp_rec *>(src)->comp.rnh_comp_subtype = 11;
	memcpy(key + 2, mac_b, 6);
	struct rnh_t *dst = comp_route(key, BRIDGE_KEY_BITS_MAC, l.nh + 2, 1);
	reinterpret_cast<struct rnh_comp_rec *>(dst)->comp.rnh_comp_subtype = 11;
	static int flags_seen;
	flags_seen = -1;
	dst->rnh_output = [](struct rnh_t *, void *m, int flags) {
		flags_seen = flags;
		m_freem(static_cast<struct mbuf *>(m));
		return 0;
	};
	uint64_t fwd = bridge_stat.c[bs_in_forwarded], fail = bridge_stat.c[bs_in_learn_fail];
	rx(0, frame(mac_b, mac_a, 0, 0));
	mac_event ev;
	KT_EXPECT_FALSE(next_event(l.events, &ev));   // A is known on port 0
	KT_EXPECT_EQ(bridge_stat.c[bs_in_learn_fail], fail);
	KT_EXPECT_EQ(bridge_stat.c[bs_in_forwarded], fwd + 1);
	KT_EXPECT_EQ(flags_seen, 2);
	KT_EXPECT_EQ(W.p[1].nsent + W.p[2].nsent, 0);
	// seen on port 1: A moved
	rx(1, frame(mac_b, mac_a, 0x8100, 100));
	KT_ASSERT_TRUE(next_event(l.events, &ev));
	KT_EXPECT_EQ(ev.ifl_index, W.p[1].unit->ifl_index);
	dst->rnh_output = discard_output;
	clear();
	mtx_unlock(&Giant);
	soclose(l.events);
}

// Only IPv4, ARP and IPv6 frames of a secondary VLAN whose primary exists
// move to the primary VLAN.
KTEST(BridgeRx, SecondaryVlansMapToTheirPrimary)
{
	mtx_lock(&Giant);
	lan l = make_lan();
	soclose(l.events);
	struct vlan_req r = vreq("sec", 300, VLAN_F_SECONDARY);
	r.vr_primary = l.v;
	struct vlan_entry *sec = nullptr;
	KT_ASSERT_EQ(vlan_add_req(&r, &sec), 0);
	struct vlan_req orphan = vreq("orphan", 301, VLAN_F_SECONDARY);
	orphan.vr_primary = 0x7ff0;
	struct vlan_entry *lone = nullptr;
	KT_ASSERT_EQ(vlan_add_req(&orphan, &lone), 0);
	struct {
		uint16_t vidx, type;
		int mapped;
	} cases[] = {
		{ sec->ve_index, 0x0800, 1 },
		{ sec->ve_index, 0x0806, 1 },
		{ sec->ve_index, 0x86dd, 1 },
		{ sec->ve_index, 0x88b5, 0 },
		{ l.w, 0x0800, 0 },                 // not a secondary VLAN
		{ lone->ve_index, 0x0800, 0 },      // its primary is gone
	};
	for (auto &c : cases) {
		struct mbuf *m = frame(mac_b, mac_a, 0, 0, c.type);
		KT_ASSERT_EQ(bridge_pkthdr_set_vidx(m, c.vidx), 0);
		KT_EXPECT_EQ(bridge_map_pkt_to_primary_vlan(W.p[0].iff, m), c.mapped);
		KT_EXPECT_EQ(bridge_pkthdr_get_vidx(m), c.mapped ? l.v : c.vidx);
		m_freem(m);
	}
	KT_EXPECT_EQ(vlan_delete(sec->ve_index), 0);
	KT_EXPECT_EQ(vlan_delete(lone->ve_index), 0);
	mtx_unlock(&Giant);
}

// The spanning-tree state table: its root route carries the engines'
// defaults and never reaches the platform's span methods; a state route's
// add, change and delete do, and a refused add leaves no route.
KTEST(BridgeSpan, StateRoutesReachTheSpanMethods)
{
	mtx_lock(&Giant);
	make_ports();
	struct rtb *t = rt_table_get(AF_SPAN, 0);
	KT_ASSERT_TRUE(t != nullptr);
	struct rtentry *root = t->rtb_ops->rn_find(t, 0, nullptr, 0, 0, 0, 0);
	KT_ASSERT_TRUE(root != nullptr && root->rt_qual != nullptr);
	auto *q = reinterpret_cast<const struct rt_qual_opaque *>(root->rt_qual.get());
	KT_ASSERT_EQ(q->rqo_len, 20);
	const uint8_t want[12] = { 0x09, 0, 0, 0, 0x04, 0x30, 0x04, 0, 0, 0x01, 0, 0 };
	KT_EXPECT_EQ(memcmp(rt_qual_opaque_data(q) + 8, want, sizeof(want)), 0);

	static int adds, changes, deletes, refuse;
	adds = changes = deletes = refuse = 0;
	static struct hw_token_procs_t tp;
	memset(&tp, 0, sizeof(tp));
	tp.span_add = [](void *, void *, void *) { adds++; return refuse; };
	tp.span_change = [](void *, void *, void *, void *) { changes++; return 0; };
	tp.span_delete = [](void *, void *) { deletes++; return 0; };
	const struct hw_token_procs_t *saved = hw_token_procs;
	hw_token_procs = &tp;
	uint8_t key[6];
	bridge_span_key(key, W.p[0].unit->ifl_index, 3);
	uint8_t data[24] = {};
	be16enc(data + 2, 20);
	be16enc(data + 4 + BRIDGE_SPAN_STATE_OFF, STP_BLOCKING);
	auto request = [&](int op) {
		struct rt_req r;
		memset(&r, 0, sizeof(r));
		r.plen = BRIDGE_SPAN_KEY_BITS;
		r.prefix = key;
		r.type = RTT_USER;
		r.flags = 0x8000;
		r.nh_type = RNH_DISCARD;
		r.nh_index = t->rtb_discard_nh->rnh_index;
		r.key1 = RT_QUAL_OPAQUE;
		r.opaque = data;
		r.opaque_len = sizeof(data);
		struct rtentry *out = nullptr;
		return rt_request(t, op, &r, nullptr, &out, nullptr, nullptr, nullptr);
	};
	uint16_t state = 0;
	refuse = EAGAIN;
	KT_EXPECT_EQ(request(RT_OP_ADD), EAGAIN);
	KT_EXPECT_EQ(bridge_span_state(0, W.p[0].unit->ifl_index, 3, &state), ENOENT);
	refuse = 0;
	KT_ASSERT_EQ(request(RT_OP_ADD), 0);
	KT_EXPECT_EQ(bridge_span_state(0, W.p[0].unit->ifl_index, 3, &state), 0);
	KT_EXPECT_EQ(state, STP_BLOCKING);
	be16enc(data + 4 + BRIDGE_SPAN_STATE_OFF, STP_FORWARDING);
	KT_EXPECT_EQ(request(RT_OP_CHANGE), 0);
	KT_EXPECT_EQ(request(RT_OP_DELETE), 0);
	KT_EXPECT_EQ(adds, 2);
	KT_EXPECT_EQ(changes, 1);
	KT_EXPECT_EQ(deletes, 1);
	hw_token_procs = saved;
	mtx_unlock(&Giant);
}

// Frames of every shape on every port, tagged and untagged, with random
// headers, lengths and VLAN ids: each one is consumed, and once the held
// ones are let go no buffer is left behind.
KTEST(BridgeRx, RandomFramesAreAllConsumed)
{
	mtx_lock(&Giant);
	lan l = make_lan();
	soclose(l.events);
	KT_ASSERT_TRUE(stp_state(W.p[2].unit, 0, STP_LEARNING) != nullptr);
	struct mbuf *probe = m_gethdr(M_WAITOK, MT_DATA);
	m_freem(probe);
	uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	uint64_t got = bridge_stat.c[bs_in_received];
	uint32_t seed = 12345;
	auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
	const uint16_t tpids[] = { 0, 0x8100, 0x88a8, 0x9100 };
	const int N = 3000;
	for (int i = 0; i < N; i++) {
		uint8_t dst[6] = { (uint8_t)(next() & 3), 0, 0, 0, 0, (uint8_t)(next() & 7) };
		uint8_t src[6] = { 2, 0xaa, 0, 0, 0, (uint8_t)(next() & 15) };
		uint16_t tpid = tpids[next() % 4];
		uint16_t tci = (uint16_t)(next() % 3 == 0 ? 100 : next() & 0xffff);
		static const uint16_t types[] = { 0x0800, 0x0806, 0x86dd, 0x8100, 0x8902, 0x88b5 };
		int len = 14 + (int)(next() % 120);
		if (next() % 16 == 0)
			len = 1 + (int)(next() % 20);
		rx((int)(next() % PORTS), frame(dst, src, tpid, tci, types[next() % 6], len));
		clear();
	}
	KT_EXPECT_EQ(bridge_stat.c[bs_in_received], got + N);
	// the frames waiting for their source MAC go with the resolve route
	const uint16_t learning[] = { l.v, l.w };
	for (uint16_t v : learning) {
		struct vlan_req c = vreq("", v == l.v ? 100 : 200, VLAN_F_NO_LEARN);
		c.vr_index = v;
		KT_ASSERT_EQ(vlan_change_req(&c, nullptr), 0);
	}
	KT_EXPECT_EQ(mbstat.m_mbufs, mbufs);
	KT_EXPECT_EQ(mbstat.m_mclusts, clusters);
	mtx_unlock(&Giant);
}

// The counters of one selected unit, printed; selecting a unit (or
// reading the selection) starts its counters afresh.
KTEST(BridgeRx, TheCountersOfOneUnit)
{
	mtx_lock(&Giant);
	lan l = make_lan();
	soclose(l.events);
	char text[4096];
	size_t len = sizeof(text), out = 0;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.bridge.stats.ifl_show", text, &len, nullptr, 0, &out, 0), 0);
	KT_EXPECT_TRUE(strstr(text, "Set valid ifl index") != nullptr);
	int idx = (int)W.p[1].unit->ifl_index;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.bridge.stats.ifl_index", nullptr, nullptr, &idx, sizeof(idx), &out, 0), 0);
	rx(0, frame(mac_b, mac_a, 0x8100, 100));   // counted on port 0 only
	rx(1, frame(mac_b, mac_a, 0x9100, 100));
	rx(1, frame(mac_b, mac_a, 0x8100, 100));
	clear();
	len = sizeof(text);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.bridge.stats.ifl_show", text, &len, nullptr, 0, &out, 0), 0);
	KT_EXPECT_TRUE(strstr(text, "Bridge statistics for ifl index") != nullptr);
	KT_EXPECT_TRUE(strstr(text, "\t2 packets received\n") != nullptr);
	KT_EXPECT_TRUE(strstr(text, "\t1 packets with vmember lookup failures\n") != nullptr);
	const char *no_ifl = strstr(text, "packets with no ifl "), *no_family = strstr(text, "packets with no family ");
	KT_EXPECT_TRUE(no_ifl != nullptr && no_family != nullptr && no_ifl < no_family);
	KT_EXPECT_TRUE(strstr(text, "spare") == nullptr);
	int sel = 0;
	len = sizeof(sel);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.bridge.stats.ifl_index", &sel, &len, nullptr, 0, &out, 0), 0);
	KT_EXPECT_EQ(sel, idx);
	KT_EXPECT_EQ(dbg_ifl_bridge_stat.c[bs_in_received], 0u);
	mtx_unlock(&Giant);
}

} // namespace
