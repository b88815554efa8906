// ARP and IPv4 frames through the Ethernet receive path of a unit with
// 192.0.2.1/24: requests for our address are answered and teach the
// sender, a reply resolves an entry that holds packets and sends them in
// order, malformed or unwanted frames are dropped under their counters,
// and IPv4 headers that fail their checks are counted and freed.
#include <initializer_list>

#include "sys/net/netisr.h"
#include "sys/sys/sched.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/netinet/arp/if_arp_var.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/pktinject.h"
#include "sys/netrtsock/if/rtsock_pktinject.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "schema/ifopts.h"
#include "sys/netbridge/vpls.h"
#include "tests/sys/netbridge/kt_bd.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/kt_info_reply.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"

using namespace arptest;

namespace {

const uint8_t nbr_mac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
const uint8_t bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

struct arp_fields {
	uint16_t hrd = 1, pro = 0x0800;
	uint8_t hln = 6, pln = 4;
	uint16_t op = ARPOP_REQUEST;
	const uint8_t *sha = nbr_mac;
	uint32_t spa = arptest::ip(192, 0, 2, 2);
	uint32_t tpa = arptest::ip(192, 0, 2, 1);
	const uint8_t *dst = bcast;
	int len = 14 + 28 + 18;    // padded to the Ethernet minimum
};

struct mbuf *arp_frame(const arp_fields &f)
{
	uint8_t b[64] = {};
	memcpy(b, f.dst, 6);
	memcpy(b + 6, f.sha, 6);
	be16enc(b + 12, 0x0806);
	be16enc(b + 14, f.hrd);
	be16enc(b + 16, f.pro);
	b[18] = f.hln;
	b[19] = f.pln;
	be16enc(b + 20, f.op);
	memcpy(b + 22, f.sha, 6);
	be32enc(b + 28, f.spa);
	be32enc(b + 38, f.tpa);
	struct mbuf *m = m_devget(reinterpret_cast<char *>(b), f.len, 0, W.unit->ifl_index, nullptr);
	return m;
}

// Hands a frame to the receive path and waits until the ARP counter moves.
bool arp_in(struct mbuf *m, int counter)
{
	uint32_t before = arp_stats.c[counter];
	ether_input_internal(W.unit, m);
	for (int i = 0; i < 200 && arp_stats.c[counter] == before; i++)
		pause("arpin", 1);
	return arp_stats.c[counter] == before + 1;
}

// An IPv4 packet of 28 bytes (header and 8 ICMP bytes) in a frame to us.
struct ip_fields {
	uint8_t vhl = 0x45;
	int total = 28;            // the header's total length
	int len = 28;              // bytes after the link header
	bool badsum = false;
};

struct mbuf *ip_frame(const ip_fields &f)
{
	uint8_t b[128] = {};
	memcpy(b, our_mac, 6);
	memcpy(b + 6, nbr_mac, 6);
	be16enc(b + 12, 0x0800);
	uint8_t *h = b + 14;
	h[0] = f.vhl;
	be16enc(h + 2, (uint16_t)f.total);
	h[8] = 64;
	h[9] = 1;
	be32enc(h + 12, arptest::ip(192, 0, 2, 2));
	be32enc(h + 16, arptest::ip(192, 0, 2, 1));
	int hl = (f.vhl & 0x0f) * 4;
	uint32_t s = 0;
	for (int i = 0; i < hl; i += 2)
		s += (uint32_t)h[i] << 8 | h[i + 1];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	uint16_t sum = (uint16_t)~s;
	be16enc(h + 10, (uint16_t)(sum ^ (f.badsum ? 0x0101 : 0)));
	return m_devget(reinterpret_cast<char *>(b), 14 + f.len, 0, W.unit->ifl_index, nullptr);
}

// The fixture's world, its address's local next hop delivering to the
// IPv4 input path as an address's local next hop does.
void make_inet()
{
	make();
	auto *local = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_LOCAL]);
	local->rnh_type = IN_NH_LOCAL;
	local->rnh_output = in_local_deliver;
}

} // namespace

// A request for our address from a new neighbour: answered with our MAC,
// byte for byte, and the sender becomes a resolved entry waiting on TIMO.
KTEST(ArpInput, RequestForOurAddressAnsweredAndLearned)
{
	make_inet();
	const uint32_t nbr = arptest::ip(192, 0, 2, 2);
	KT_ASSERT_TRUE(arp_in(arp_frame({}), ARPS_REQ_ANSWERED));
	KT_ASSERT_EQ(W.nframes, 1);
	const uint8_t want[42] = {
		0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x06,   // to the asker
		0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02,                                  // reply
		0x02, 0, 0, 0, 0, 0x01, 192, 0, 2, 1,                                      // we are here
		0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 192, 0, 2, 2,                          // to the asker
	};
	KT_EXPECT_EQ(W.frames[0].len, 42);
	KT_EXPECT_EQ(memcmp(W.frames[0].b, want, sizeof(want)), 0);
	struct arpnh *an = entry(nbr);
	KT_ASSERT_TRUE(an != nullptr);
	KT_EXPECT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ(an->an_onq, ARPT_Q_TIMO);
	// A probe (sender 0.0.0.0) is answered and teaches nothing.
	arp_fields probe;
	probe.spa = 0;
	probe.sha = nbr_mac;
	W.nframes = 0;
	KT_ASSERT_TRUE(arp_in(arp_frame(probe), ARPS_REQ_ANSWERED));
	KT_EXPECT_EQ(W.nframes, 1);
	KT_EXPECT_TRUE(entry(0) == nullptr);
}

// Three packets wait on the entry of 192.0.2.7; its reply makes it unicast
// and they leave in the order they came.
KTEST(ArpInput, ReplyResolvesHeldPacketsInOrder)
{
	make_inet();
	const uint32_t g = arptest::ip(192, 0, 2, 7);
	KT_ASSERT_EQ(route_via(arptest::ip(198, 51, 100, 0), 24, g), 0);
	struct arpnh *an = entry(g);
	KT_ASSERT_TRUE(an != nullptr && an->an_rnh.rnh_type == RNH_HOLD);
	W.nframes = 0;
	for (int i = 0; i < 3; i++) {
		uint8_t p[28] = { 0x45 };
		be16enc(p + 2, 28);
		p[8] = 64;
		p[27] = (uint8_t)i;
		struct mbuf *m = m_devget(reinterpret_cast<char *>(p), 28, 0, 0, nullptr);
		KT_ASSERT_EQ(an->an_rnh.rnh_output(&an->an_rnh, m, RNH_OUT_LOCAL), 0);
	}
	KT_EXPECT_EQ(W.nframes, 0);
	uint32_t sent = arp_stats.c[ARPS_SENT_HELD];
	arp_fields reply;
	reply.op = ARPOP_REPLY;
	reply.spa = g;
	reply.tpa = arptest::ip(192, 0, 2, 1);
	reply.dst = our_mac;
	KT_ASSERT_TRUE(arp_in(arp_frame(reply), ARPS_REPLIES_RCVD));
	KT_EXPECT_EQ(an->an_rnh.rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ(an->an_onq, ARPT_Q_TIMO);
	KT_EXPECT_EQ(arp_stats.c[ARPS_SENT_HELD] - sent, 3u);
	KT_ASSERT_EQ(W.nframes, 3);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(memcmp(W.frames[i].b, nbr_mac, 6), 0);
		KT_EXPECT_EQ(W.frames[i].b[14 + 27], i);
	}
}

// Each unwanted frame is dropped under its own counter, answered never.
KTEST(ArpInput, UnwantedFramesCounted)
{
	make_inet();
	struct bad {
		const char *what;
		arp_fields f;
		int counter;
	};
	static const uint8_t group_mac[6] = { 0x01, 0x00, 0x5e, 0, 0, 1 };
	static const uint8_t zero_mac[6] = {};
	bad cases[] = {
		{ "hardware type", {}, ARPS_BADTYPE },
		{ "protocol", {}, ARPS_BADTYPE },
		{ "operation", {}, ARPS_BADOP },
		{ "protocol length", {}, ARPS_BADPLEN },
		{ "hardware length", {}, ARPS_BADHLEN },
		{ "group sender MAC", {}, ARPS_MCAST_SHA },
		{ "our own MAC", {}, ARPS_OWN_SHA },
		{ "zero sender MAC", {}, ARPS_ZERO_SHA },
		{ "group sender address", {}, ARPS_BAD_ADDR },
		{ "broadcast target", {}, ARPS_BAD_ADDR },
		{ "short", {}, ARPS_TOOSHORT },
		{ "sender off the subnet", {}, ARPS_NOT_SUBNET },
		{ "someone else's target", {}, ARPS_IGNORED },
	};
	cases[0].f.hrd = 6;
	cases[1].f.pro = 0x86dd;
	cases[2].f.op = 3;
	cases[3].f.pln = 5;
	cases[4].f.hln = 5;
	cases[5].f.sha = group_mac;
	cases[6].f.sha = our_mac;
	cases[7].f.sha = zero_mac;
	cases[8].f.spa = arptest::ip(224, 0, 0, 5);
	cases[9].f.tpa = 0xffffffffu;
	cases[10].f.len = 14 + 20;
	cases[11].f.spa = arptest::ip(198, 51, 100, 9);
	cases[12].f.tpa = arptest::ip(192, 0, 2, 77);
	for (const bad &c : cases) {
		W.nframes = 0;
		KT_EXPECT_TRUE(arp_in(arp_frame(c.f), c.counter));
		KT_EXPECT_EQ(W.nframes, 0);
	}
	KT_EXPECT_TRUE(entry(arptest::ip(192, 0, 2, 2)) == nullptr);
}

// Header checks of the IPv4 input path, each failure under its word.
KTEST(IpInput, HeaderChecksCounted)
{
	make_inet();
	struct bad {
		const char *what;
		ip_fields f;
		int word;
	};
	bad cases[] = {
		{ "version 6", {}, IPS_BADVERS },
		{ "header length 16", {}, IPS_BADHLEN },
		{ "checksum", {}, IPS_BADSUM },
		{ "total length 19", {}, IPS_BADLEN },
		{ "shorter than its total length", {}, IPS_TOOSHORT },
		{ "shorter than a header", {}, IPS_TOOSHORT },
		{ "shorter than its options", {}, IPS_TOOSHORT },
	};
	cases[0].f.vhl = 0x65;
	cases[1].f.vhl = 0x44;
	cases[2].f.badsum = true;
	cases[3].f.total = 19;
	cases[4].f.total = 60;
	cases[5].f.len = 12;
	cases[6].f.vhl = 0x4f;
	cases[6].f.total = 60;
	for (const bad &c : cases) {
		uint32_t before = ipstat.c[c.word], total = ipstat.c[IPS_TOTAL];
		ether_input_internal(W.unit, ip_frame(c.f));
		KT_EXPECT_EQ(ipstat.c[c.word] - before, 1u);
		KT_EXPECT_EQ(ipstat.c[IPS_TOTAL] - total, 1u);
	}
}

// A packet for our address that the dispatcher refuses is freed with the
// reference it held on the local next hop: none is left behind.
KTEST(IpInput, RefusedPacketKeepsNoReference)
{
	make_inet();
	auto *local = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_LOCAL]);
	struct netisr_handler ip = {};
	ip.nh_proto = NETISR_IP;
	netisr_unregister(&ip);
	uint32_t refs = local->rnh_refcnt, total = ipstat.c[IPS_TOTAL];
	for (int i = 0; i < 3; i++)
		ether_input_internal(W.unit, ip_frame({}));
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL] - total, 3u);
	KT_EXPECT_EQ(local->rnh_refcnt, refs);
}

// An IGMP packet a daemon injects (routing-socket message 96) goes to the
// table's own stack through its local next hop, whatever its destination
// (here one only the default route covers), with the next hop's reference
// given back once delivered; a table without its local next hop drops it.
KTEST(IpInput, InjectedPacketGoesToTheTablesLocalNextHop)
{
	make_inet();
	KT_ASSERT_TRUE(ifl_local_find(W.rtb->rtb_id) != nullptr);
	struct rnh_t *in = rttest::plain_nh(IN_NH_LOCAL);
	in->rnh_output = in_local_deliver;
	struct rnh_t **slot = rtb_perm_nh_slot(W.rtb, 6);
	struct rnh_t *saved = *slot;
	uint8_t pkt[28] = { 0x45, 0, 0, 28, 0, 1, 0, 0, 1, IPPROTO_IGMP };
	be32enc(pkt + 12, arptest::ip(192, 0, 2, 2));
	be32enc(pkt + 16, arptest::ip(198, 51, 100, 9));
	uint32_t sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += (uint32_t)pkt[i] << 8 | pkt[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	be16enc(pkt + 10, (uint16_t)~sum);
	pkt[20] = 0x11;   // a query
	struct socket *so = kt_rts_socket();
	auto inject = [&] {
		auto *m = ifmsgtest::new_rec<pktinject_msg_rec>(RTS_TYPE_PKTINJECT, RTM_ADD, 98);
		m->action = PKTINJECT_IGMP;
		ifmsgtest::set_name(&m->packet, (const char *)pkt, (int32_t)sizeof(pkt));
		igmp_data_rec d = {};
		d.rcv_ifl.index = W.unit->ifl_index;
		ifmsgtest::set_name(&m->params, (const char *)&d, (int32_t)sizeof(d));
		return ktidl::send(so, RTS_TYPE_PKTINJECT, m);
	};
	struct {
		const char *what;
		struct rnh_t *local;
		uint64_t delivered;
	} cases[] = { { "with the local next hop", in, 1 }, { "without", nullptr, 0 } };
	for (const auto &c : cases) {
		*slot = c.local;
		uint64_t before = in_local_delivered;
		uint32_t total = ipstat.c[IPS_TOTAL], refs = in->rnh_refcnt;
		KT_ASSERT_EQ(inject(), 0);
		for (int i = 0; i < 200 && in_local_delivered == before && c.delivered != 0; i++)
			pause("ipin", 1);
		if (in_local_delivered - before != c.delivered)
			ktest_fail(__FILE__, __LINE__, "%s: %llu delivered", c.what, (unsigned long long)(in_local_delivered - before));
		KT_EXPECT_EQ(ipstat.c[IPS_TOTAL] - total, 1u);
		KT_EXPECT_EQ(in->rnh_refcnt, refs);
	}
	*slot = saved;
	soclose(so);
}

// A neighbour using our address: counted each time and never learned; its
// gratuitous request is answered with our MAC to defend the address.
KTEST(ArpInput, DuplicateAddressDefended)
{
	make_inet();
	const uint32_t ours = arptest::ip(192, 0, 2, 1);
	uint32_t dups = arp_stats.c[ARPS_DUP_ADDR];
	arp_fields claim;
	claim.spa = ours;
	claim.tpa = arptest::ip(192, 0, 2, 9);
	KT_ASSERT_TRUE(arp_in(arp_frame(claim), ARPS_DUP_ADDR));
	KT_EXPECT_EQ(W.nframes, 0);
	arp_fields grat;
	grat.spa = grat.tpa = ours;
	KT_ASSERT_TRUE(arp_in(arp_frame(grat), ARPS_DUP_ADDR));
	KT_EXPECT_EQ(arp_stats.c[ARPS_DUP_ADDR] - dups, 2u);
	for (int i = 0; i < 200 && W.nframes == 0; i++)
		pause("arpdef", 1);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(memcmp(W.frames[0].b, nbr_mac, 6), 0);        // to the claimant
	KT_EXPECT_EQ(memcmp(W.frames[0].b + 22, our_mac, 6), 0);   // our MAC for it
	KT_EXPECT_EQ(be32dec(W.frames[0].b + 28), ours);
	KT_EXPECT_EQ(be16dec(W.frames[0].b + 20), ARPOP_REPLY);
	KT_EXPECT_TRUE(entry(ours) == nullptr);
}

// Packet injection (routing-socket message 96): an ARP request handed in
// by a daemon is received on the unit it names, answered and learnt; the
// frame carries the injection tags on its way; refusals take nothing in.
KTEST(ArpInput, InjectedRequestIsReceivedOnItsUnit)
{
	make_inet();
	struct socket *so = kt_rts_socket();
	struct mbuf *frame = arp_frame({});
	static uint8_t bytes[64];
	m_copydata(frame, 0, frame->m_pkthdr.len, bytes);
	uint32_t flen = (uint32_t)frame->m_pkthdr.len;
	m_freem(frame);
	auto inject = [&](uint8_t op, uint8_t action, uint32_t rcv, uint32_t dlen, uint32_t flags = 0) {
		auto *m = ifmsgtest::new_rec<pktinject_msg_rec>(RTS_TYPE_PKTINJECT, op, 98);
		m->action = action;
		ifmsgtest::set_name(&m->packet, (const char *)bytes, (int32_t)flen);
		uint8_t d[12] = {};
		uint32_t word = 0x55;
		memcpy(d, &word, 4);
		memcpy(d + 4, &rcv, 4);
		memcpy(d + 8, &flags, 4);
		if (dlen != 0)
			ifmsgtest::set_name(&m->params, (const char *)d, (int32_t)dlen);
		return ktidl::send(so, RTS_TYPE_PKTINJECT, m);
	};
	uint32_t before = arp_stats.c[ARPS_REQ_ANSWERED];
	KT_ASSERT_EQ(inject(RTM_ADD, PKTINJECT_ARP, W.unit->ifl_index, 12), 0);
	for (int i = 0; i < 200 && arp_stats.c[ARPS_REQ_ANSWERED] == before; i++)
		pause("arpin", 1);
	KT_EXPECT_EQ(arp_stats.c[ARPS_REQ_ANSWERED], before + 1);
	KT_EXPECT_EQ(W.nframes, 1);
	KT_EXPECT_TRUE(entry(arptest::ip(192, 0, 2, 2)) != nullptr);
	// one injected with the mark is counted but not answered
	before = arp_stats.c[ARPS_REQ_ANSWERED];
	KT_ASSERT_EQ(inject(RTM_ADD, PKTINJECT_ARP, W.unit->ifl_index, 12, PKTINJECT_ARP_MARK), 0);
	for (int i = 0; i < 200 && arp_stats.c[ARPS_REQ_ANSWERED] == before; i++)
		pause("arpin", 1);
	KT_EXPECT_EQ(arp_stats.c[ARPS_REQ_ANSWERED], before + 1);
	KT_EXPECT_EQ(W.nframes, 1);

	struct refused {
		const char *what;
		uint8_t op, action;
		uint32_t dlen;
		int error;
	} cases[] = {
		{ "a delete", RTM_DELETE, PKTINJECT_ARP, 12, EOPNOTSUPP },
		{ "action 2", RTM_ADD, 2, 12, EINVAL },
		{ "no action data", RTM_ADD, PKTINJECT_ARP, 0, ENETDOWN },
		{ "short action data", RTM_ADD, PKTINJECT_ARP, 8, ENETDOWN },
		{ "IGMP on no unit or bridge domain", RTM_ADD, PKTINJECT_IGMP, 0, ENETDOWN },
	};
	for (const refused &c : cases) {
		int e = inject(c.op, c.action, c.action == PKTINJECT_IGMP ? 0 : W.unit->ifl_index, c.dlen);
		if (e != c.error)
			ktest_fail(__FILE__, __LINE__, "%s: %d, not %d", c.what, e, c.error);
	}
	KT_EXPECT_EQ(W.nframes, 1);
	// An IGMP packet naming only a bridge domain is received on the
	// domain's routing interface; a domain without one takes nothing.
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, 5, "vpls-a", 0), 0);
	struct bridge_domain *bd = kt_bd_at(7, "bd7", 5);
	KT_ASSERT_TRUE(bd != nullptr);
	auto igmp = [&](uint16_t bd_index) {
		auto *m = ifmsgtest::new_rec<pktinject_msg_rec>(RTS_TYPE_PKTINJECT, RTM_ADD, 98);
		m->action = PKTINJECT_IGMP;
		ifmsgtest::set_name(&m->packet, (const char *)bytes + 14, 28);
		uint8_t d[12] = {};
		memcpy(d, &bd_index, 2);
		ifmsgtest::set_name(&m->params, (const char *)d, 12);
		return ktidl::send(so, RTS_TYPE_PKTINJECT, m);
	};
	KT_EXPECT_EQ(igmp(7), ENETDOWN);
	bd->bd_irb_ifl_index = W.unit->ifl_index;
	KT_EXPECT_EQ(igmp(7), 0);
	KT_EXPECT_EQ(igmp(8), ENETDOWN);
	soclose(so);
}

// Packets past the header mbuf's room are copied into clusters.
KTEST(ArpInput, InjectedPacketsPastTheHeaderRoomTakeClusters)
{
	static uint8_t b[2000];
	for (uint32_t i = 0; i < sizeof(b); i++)
		b[i] = (uint8_t)i;
	const uint32_t lens[] = { 0, 196, 197, 2000 };
	for (uint32_t len : lens) {
		struct mbuf *m = make_mbuf_pkt(b, len);
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_EQ(m->m_pkthdr.len, (int)len);
		KT_EXPECT_EQ((m->m_flags & M_EXT) != 0, len > 196);
		static uint8_t back[2000];
		m_copydata(m, 0, (int)len, back);
		KT_EXPECT_EQ(memcmp(back, b, len), 0);
		m_freem(m);
	}
}

// Passive learning: a neighbour's request for someone else's address
// teaches its sender and a reply refreshes an entry holding packets; with
// the knob off neither frame changes anything. Nothing is answered.
KTEST(ArpInput, PassiveLearningLearnsSendersOfOtherTargets)
{
	make_inet();
	const uint32_t g = arptest::ip(192, 0, 2, 7);
	KT_ASSERT_EQ(route_via(arptest::ip(198, 51, 100, 0), 24, g), 0);
	struct arpnh *held = entry(g);
	KT_ASSERT_TRUE(held != nullptr && held->an_rnh.rnh_type == RNH_HOLD);
	arp_fields req;
	req.tpa = arptest::ip(192, 0, 2, 77);
	arp_fields reply;
	reply.op = ARPOP_REPLY;
	reply.spa = g;
	reply.tpa = arptest::ip(192, 0, 2, 78);
	reply.dst = bcast;
	for (int on = 0; on <= 1; on++) {
		arp_passive_learning = on;
		W.nframes = 0;
		KT_EXPECT_TRUE(arp_in(arp_frame(req), ARPS_IGNORED));
		KT_EXPECT_EQ(entry(arptest::ip(192, 0, 2, 2)) != nullptr, on == 1);
		KT_EXPECT_TRUE(arp_in(arp_frame(reply), on ? ARPS_REPLIES_RCVD : ARPS_IGNORED));
		KT_EXPECT_EQ(held->an_rnh.rnh_type, on ? RNH_UNICAST : RNH_HOLD);
		KT_EXPECT_EQ(W.nframes, 0);
	}
	arp_passive_learning = 0;
}

// Each run takes its time budget from the scheduler's slice; a share
// outside 1..100 goes back to 75 before the run uses it.
KTEST(ArpInput, RunBudgetFollowsTheSchedulersSlice)
{
	make_inet();
	const int shares[][2] = { { 0, 75 }, { 101, 75 }, { -3, 75 }, { 40, 40 }, { 100, 100 } };
	for (const auto &c : shares) {
		arp_max_run_sched_slot_percent = c[0];
		arp_max_intr_usecs = 1;
		arp_fields req;
		KT_ASSERT_TRUE(arp_in(arp_frame(req), ARPS_REQ_ANSWERED));
		KT_EXPECT_EQ(arp_max_run_sched_slot_percent, c[1]);
		KT_EXPECT_EQ(arp_max_intr_usecs, (int)((int64_t)sched_rr_interval() * c[1] * tick / 100));
	}
	arp_max_run_sched_slot_percent = 75;
}

namespace {

bool arp_target_marked;
int capture_marked(struct ether_dev *, struct mbuf *m)
{
	arp_target_marked = m_tag_find(m, 114, nullptr) != nullptr;
	W.keep(m);
	return 0;
}

} // namespace

// A replica takes requests only on its private and chassis-local families
// (the others' are dropped before they count for the run); an answer for
// a target whose next hop carries flag 0x200 leaves with tag 114.
KTEST(ArpInput, ReplicasAndMarkedTargets)
{
	make_inet();
	const uint32_t was = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	const struct {
		uint8_t kflags;
		bool answered;
	} cases[] = { { 0, false }, { IFF_KF_PUBLIC, false }, { IFF_KF_PRIVATE, true }, { IFF_KF_CHASSIS_LOCAL, true } };
	const uint8_t keep = W.iff->iff_kflags;
	for (const auto &c : cases) {
		W.iff->iff_kflags = (uint8_t)((keep & ~(IFF_KF_PUBLIC | IFF_KF_PRIVATE | IFF_KF_CHASSIS_LOCAL)) | c.kflags);
		W.nframes = 0;
		const uint32_t received = arp_stats.c[ARPS_RECEIVED];
		// a probe: a replica learns nothing of its own
		arp_fields probe;
		probe.spa = 0;
		KT_EXPECT_TRUE(arp_in(arp_frame(probe), c.answered ? ARPS_REQ_ANSWERED : ARPS_NOFAMILY));
		KT_EXPECT_EQ(W.nframes, c.answered ? 1 : 0);
		KT_EXPECT_EQ(arp_stats.c[ARPS_RECEIVED] - received, c.answered ? 1u : 0u);
	}
	W.iff->iff_kflags = keep;
	qzv_kernel_caps[QZV_CAP_ISREP0] = was;
	auto *local = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_LOCAL]);
	W.ed.ed_output = capture_marked;
	for (uint16_t flag : { (uint16_t)0, (uint16_t)0x200 }) {
		local->rnh_flags = (uint16_t)((local->rnh_flags & ~0x200) | flag);
		W.nframes = 0;
		arp_target_marked = false;
		KT_EXPECT_TRUE(arp_in(arp_frame({}), ARPS_REQ_ANSWERED));
		KT_EXPECT_EQ(W.nframes, 1);
		KT_EXPECT_EQ(arp_target_marked, flag != 0);
	}
	local->rnh_flags &= (uint16_t)~0x200;
	W.ed.ed_output = capture;
}

namespace {

// The unit's ARP options as a unit request gives them.
void unit_options(uint32_t flags, int proxy, int respond, int op = IFR_CHANGE)
{
	uint8_t pv = (uint8_t)proxy, rv = (uint8_t)respond;
	struct if_info_item items[2] = { { IF_INFO_PROXY_ARP, &pv, 1, 1 }, { IF_INFO_ARP_RESPONSE, &rv, 1, 1 } };
	uint32_t n = 0;
	struct if_info_item given[2];
	if (proxy >= 0)
		given[n++] = items[0];
	if (respond >= 0)
		given[n++] = items[1];
	W.unit->ifl_flags = (W.unit->ifl_flags & ~IFL_F_PROXY_ARP) | flags;
	uint32_t changed = 0;
	KT_EXPECT_EQ(arp_ifl_ifinfo_process(W.unit, given, n, flags, op, &changed), 0);
}

} // namespace

// A unit request's proxy-ARP mode counts only with the unit's proxy flag;
// without it a change clears the mode. The ARP-response option follows
// its item, and a request without the item clears it.
KTEST(ArpInput, UnitOptionsFromTheirItems)
{
	make_inet();
	struct {
		const char *what;
		uint32_t flags;
		int proxy, respond;     // -1: no item
		int op;
		uint16_t want;
	} cases[] = {
		{ "mode 1", IFL_F_PROXY_ARP, 1, -1, IFR_ADD, IFL_ARP_PROXY_ANY },
		{ "mode 2 replaces it", IFL_F_PROXY_ARP, 2, -1, IFR_CHANGE, IFL_ARP_PROXY_REMOTE },
		{ "another value leaves it", IFL_F_PROXY_ARP, 7, -1, IFR_CHANGE, IFL_ARP_PROXY_REMOTE },
		{ "response on", IFL_F_PROXY_ARP, -1, 1, IFR_CHANGE, IFL_ARP_PROXY_REMOTE | IFL_ARP_RESPOND },
		{ "response, another value", IFL_F_PROXY_ARP, -1, 9, IFR_CHANGE, IFL_ARP_PROXY_REMOTE | IFL_ARP_RESPOND },
		{ "no proxy flag: a change clears the mode", 0, 1, 1, IFR_CHANGE, IFL_ARP_RESPOND },
		{ "response off", 0, -1, 0, IFR_CHANGE, 0 },
		{ "no proxy flag on an add: no mode", 0, 1, 1, IFR_ADD, IFL_ARP_RESPOND },
		{ "no response item clears it", 0, -1, -1, IFR_CHANGE, 0 },
	};
	for (const auto &c : cases) {
		unit_options(c.flags, c.proxy, c.respond, c.op);
		if (W.unit->ifl_arp_opts != c.want)
			printf("    case: %s\n", c.what);
		KT_EXPECT_EQ(W.unit->ifl_arp_opts, c.want);
	}
}

// Requests for addresses the system does not own: a published entry
// answers with its MAC; proxy mode 1 for any target routed elsewhere,
// mode 2 only for targets off the receiving unit; proxyall for targets of
// another family; a default route only when allowed; a neighbour's own
// announcement never.
KTEST(ArpInput, ProxyAndPublishedAnswers)
{
	make_inet();
	const uint8_t pub_mac[6] = { 0x02, 0x77, 0, 0, 0, 0x50 };
	struct rnh_t *far = rttest::plain_nh(RNH_UNICAST);   // another family's
	KT_ASSERT_TRUE(rttest::add(W.rtb, arptest::ip(203, 0, 113, 0), 24, far) != nullptr);
	struct rnh_t *hole = rttest::plain_nh(RNH_DISCARD);
	KT_ASSERT_TRUE(rttest::add(W.rtb, arptest::ip(100, 64, 0, 0), 10, hole) != nullptr);
	struct rnh_t *dflt = rttest::plain_nh(RNH_UNICAST);
	KT_ASSERT_TRUE(rttest::add(W.rtb, 0, 0, dflt) != nullptr);
	KT_ASSERT_EQ(route_via(arptest::ip(198, 51, 100, 0), 24, arptest::ip(192, 0, 2, 7)), 0);   // back here
	sdl pub(pub_mac);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, arptest::ip(192, 0, 2, 50), pub.b, ARPF_PUBLISH | ARPF_PERM), 0);
	enum { NONE, OURS, PUBLISHED };
	struct {
		const char *what;
		uint32_t flags;
		int mode, proxyall, dflt;
		uint32_t target, sender;
		int counter, answer;
	} cases[] = {
		{ "no proxy", 0, 0, 0, 0, arptest::ip(203, 0, 113, 5), 0, ARPS_IGNORED, NONE },
		{ "published entry", 0, 0, 0, 0, arptest::ip(192, 0, 2, 50), 0, ARPS_REQ_ANSWERED, PUBLISHED },
		{ "mode 1 without the proxy flag", 0, 1, 0, 0, arptest::ip(203, 0, 113, 5), 0, ARPS_IGNORED, NONE },
		{ "mode 1", IFL_F_PROXY_ARP, 1, 0, 0, arptest::ip(203, 0, 113, 5), 0, ARPS_PROXY_ANY, OURS },
		{ "mode 1, back through this unit", IFL_F_PROXY_ARP, 1, 0, 0, arptest::ip(198, 51, 100, 9), 0, ARPS_PROXY_ANY, OURS },
		{ "mode 1, discard route", IFL_F_PROXY_ARP, 1, 0, 0, arptest::ip(100, 64, 0, 1), 0, ARPS_PROXY_ANY_NOANS, NONE },
		{ "mode 1, default route only", IFL_F_PROXY_ARP, 1, 0, 0, arptest::ip(10, 1, 1, 1), 0, ARPS_PROXY_ANY_NOANS, NONE },
		{ "mode 1, default allowed", IFL_F_PROXY_ARP, 1, 0, 1, arptest::ip(10, 1, 1, 1), 0, ARPS_PROXY_ANY, OURS },
		{ "mode 1, probe", IFL_F_PROXY_ARP, 1, 0, 0, arptest::ip(203, 0, 113, 5), 1, ARPS_PROXY_ANY_NOANS, NONE },
		{ "mode 1, an announcement", IFL_F_PROXY_ARP, 1, 0, 0, arptest::ip(192, 0, 2, 9), 2, ARPS_IGNORED, NONE },
		{ "mode 2", IFL_F_PROXY_ARP, 2, 0, 0, arptest::ip(203, 0, 113, 5), 0, ARPS_PROXY_REMOTE, OURS },
		{ "mode 2, back through this unit", IFL_F_PROXY_ARP, 2, 0, 0, arptest::ip(198, 51, 100, 9), 0, ARPS_PROXY_REMOTE_NOANS, NONE },
		{ "mode 2, on the subnet", IFL_F_PROXY_ARP, 2, 0, 0, arptest::ip(192, 0, 2, 99), 0, ARPS_PROXY_REMOTE_NOANS, NONE },
		{ "proxyall, another family", 0, 0, 1, 0, arptest::ip(203, 0, 113, 5), 0, ARPS_PROXY, OURS },
		{ "proxyall, this family", 0, 0, 1, 0, arptest::ip(198, 51, 100, 9), 0, ARPS_PROXY_ANY_NOANS, NONE },
	};
	for (const auto &c : cases) {
		unit_options(c.flags, c.mode, -1);
		arp_proxyall = c.proxyall;
		arp_proxy_arp_reply_for_default = c.dflt;
		arp_fields req;
		req.tpa = c.target;
		if (c.sender == 1)
			req.spa = 0;
		if (c.sender == 2)
			req.spa = req.tpa;
		W.nframes = 0;
		bool counted = arp_in(arp_frame(req), c.counter);
		bool answered = W.nframes == 1 && W.frames[0].len >= 42;
		if (!counted || answered != (c.answer != NONE))
			printf("    case: %s\n", c.what);
		KT_EXPECT_TRUE(counted);
		KT_ASSERT_EQ(answered, c.answer != NONE);
		if (!answered)
			continue;
		const uint8_t *arp = W.frames[0].b + 14;
		KT_EXPECT_EQ(be16dec(arp + 6), ARPOP_REPLY);
		KT_EXPECT_EQ(memcmp(arp + 8, c.answer == OURS ? our_mac : pub_mac, 6), 0);
		KT_EXPECT_EQ(be32dec(arp + 14), c.target);
		KT_EXPECT_EQ(memcmp(W.frames[0].b, nbr_mac, 6), 0);   // to the asker
	}
	arp_proxyall = 0;
	arp_proxy_arp_reply_for_default = 0;
	unit_options(0, -1, -1);
}

// With the ARP-response option, a sender on no subnet of the unit but
// routed through it is answered and never learnt; without it the frame
// counts as off the subnet.
KTEST(ArpInput, ArpResponseOptionAnswersRoutedSenders)
{
	make_inet();
	KT_ASSERT_EQ(route_via(arptest::ip(198, 51, 100, 0), 24, arptest::ip(192, 0, 2, 7)), 0);
	arp_fields req;
	req.spa = arptest::ip(198, 51, 100, 2);
	for (int on = 0; on <= 1; on++) {
		unit_options(0, -1, on);
		W.nframes = 0;
		KT_EXPECT_TRUE(arp_in(arp_frame(req), on ? ARPS_REQ_ANSWERED : ARPS_NOT_SUBNET));
		KT_EXPECT_EQ(W.nframes, on);
		KT_EXPECT_TRUE(entry(req.spa) == nullptr);
	}
	// a sender routed through another unit is still off the subnet
	arp_fields far;
	far.spa = arptest::ip(203, 0, 113, 2);
	struct rnh_t *other = rttest::plain_nh(RNH_UNICAST);
	KT_ASSERT_TRUE(rttest::add(W.rtb, arptest::ip(203, 0, 113, 0), 24, other) != nullptr);
	KT_EXPECT_TRUE(arp_in(arp_frame(far), ARPS_NOT_SUBNET));
	unit_options(0, -1, -1);
}

namespace {

const uint8_t vmac7[6] = { 0x00, 0x00, 0x5e, 0x00, 0x01, 7 };

// The first ARP reply among the frames seen so far, or null (a neighbour
// waiting for its answer may ask again meanwhile).
const uint8_t *first_reply(int *n)
{
	const uint8_t *r = nullptr;
	*n = 0;
	for (int i = 0; i < W.nframes; i++)
		if (W.frames[i].len >= 42 && be16dec(W.frames[i].b + 12) == ETHERTYPE_ARP &&
		    be16dec(W.frames[i].b + 20) == ARPOP_REPLY && (*n)++ == 0)
			r = W.frames[i].b;
	return r;
}

// The fixture's address as one of VRRP group 7 in state, its subnet known
// to the record; VRRP awareness as given, the family told.
struct in_ether_media vrrp_media;
void vrrp_world(uint8_t state, int aware)
{
	W.resolve_nh->rnh_rt = W.subnet;
	W.ifa->ifa_nh[IFA_NH_DEST] = W.resolve_nh;
	ifatoia(W.ifa)->ia_vrrp_state = state;
	ifatoia(W.ifa)->ia_vrrp_group = 7;
	memset(&vrrp_media, 0, sizeof(vrrp_media));
	W.iff->iff_media = &vrrp_media;
	W.iff->iff_state |= IFF_STATE_ETHER;
	arp_vrrp_aware = aware;
	arp_vrrp_update_ifl(W.unit);
}

void vrrp_done(void)
{
	arp_vrrp_aware = 0;
	W.iff->iff_media = nullptr;
	W.iff->iff_state &= (uint8_t)~IFF_STATE_ETHER;
	ifatoia(W.ifa)->ia_vrrp_state = IN_VRRP_NONE;
}

} // namespace

// A neighbour on a VRRP address's subnet takes the group; a master's are
// sent to from the group's MAC when VRRP awareness is on, and frames from
// that MAC are the master's own: not learnt, a reply to an entry dropped.
KTEST(ArpInput, VirtualRouterNeighbours)
{
	make_inet();
	uint32_t nbr = arptest::ip(192, 0, 2, 10);
	const struct {
		const char *what;
		uint8_t state;
		int aware;
		bool vmac_source;
	} cases[] = {
		{ "master, aware", IN_VRRP_MASTER, 1, true },
		{ "master, not aware", IN_VRRP_MASTER, 0, false },
		{ "backup, aware", IN_VRRP_BACKUP, 1, false },
	};
	for (const auto &c : cases) {
		vrrp_world(c.state, c.aware);
		arp_fields req;
		req.spa = ++nbr;
		KT_ASSERT_TRUE(arp_in(arp_frame(req), ARPS_REQ_ANSWERED));
		struct arpnh *an = entry(nbr);
		KT_ASSERT_TRUE(an != nullptr);
		if (an->an_vrrp_resolved != 1 || an->an_vrrp_group != 7)
			printf("    case: %s\n", c.what);
		KT_EXPECT_EQ(an->an_vrrp_resolved, 1);
		KT_EXPECT_EQ(an->an_vrrp_group, 7);
		KT_EXPECT_EQ(memcmp(an->an_l2rewrite + 6, c.vmac_source ? vmac7 : our_mac, 6), 0);
		vrrp_done();
	}
	// Our own virtual MAC as the sender of a new neighbour: not learnt.
	vrrp_world(IN_VRRP_MASTER, 1);
	arp_fields own;
	own.sha = vmac7;
	own.spa = arptest::ip(192, 0, 2, 3);
	W.nframes = 0;
	KT_EXPECT_TRUE(arp_in(arp_frame(own), ARPS_OWN_VRRP_MAC));
	KT_EXPECT_EQ(W.nframes, 0);
	KT_EXPECT_TRUE(entry(own.spa) == nullptr);
	// An entry learnt before the address became master: a reply from the
	// group's MAC is dropped, the entry keeps the neighbour's MAC.
	vrrp_done();
	arp_fields first;
	first.spa = arptest::ip(192, 0, 2, 4);
	KT_ASSERT_TRUE(arp_in(arp_frame(first), ARPS_REQ_ANSWERED));
	ifatoia(W.ifa)->ia_vrrp_state = IN_VRRP_MASTER;
	W.iff->iff_media = &vrrp_media;
	W.iff->iff_state |= IFF_STATE_ETHER;
	arp_vrrp_aware = 1;
	arp_fields reply;
	reply.op = ARPOP_REPLY;
	reply.sha = vmac7;
	reply.spa = first.spa;
	reply.dst = our_mac;
	KT_EXPECT_TRUE(arp_in(arp_frame(reply), ARPS_OWN_VRRP_MAC));
	struct arpnh *an = entry(first.spa);
	KT_ASSERT_TRUE(an != nullptr);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite, nbr_mac, 6), 0);
	vrrp_done();
}

// Proxy answers of a virtual router: the sender's subnet decides, its
// master answering from the group's MAC and a backup leaving the answer to
// the master; a target on our own subnet not resolved yet is looked for
// instead of answered for.
KTEST(ArpInput, ProxyAnswersOfAVirtualRouter)
{
	make_inet();
	struct rnh_t *far = rttest::plain_nh(RNH_UNICAST);
	KT_ASSERT_TRUE(rttest::add(W.rtb, arptest::ip(203, 0, 113, 0), 24, far) != nullptr);
	const uint32_t far_target = arptest::ip(203, 0, 113, 5);
	const struct {
		const char *what;
		uint8_t state;
		int counter;
		const uint8_t *mac;
	} cases[] = {
		{ "master", IN_VRRP_MASTER, ARPS_PROXY_ANY, vmac7 },
		{ "backup", IN_VRRP_BACKUP, ARPS_PROXY_ANY_NOANS, nullptr },
		{ "a state of no meaning", 3, ARPS_PROXY_ANY_NOANS, nullptr },
		{ "none", IN_VRRP_NONE, ARPS_PROXY_ANY, our_mac },
	};
	for (const auto &c : cases) {
		vrrp_world(c.state, 1);
		unit_options(IFL_F_PROXY_ARP, 1, -1);
		arp_fields req;
		req.tpa = far_target;
		W.nframes = 0;
		bool counted = arp_in(arp_frame(req), c.counter);
		if (!counted || (W.nframes == 1) != (c.mac != nullptr))
			printf("    case: %s\n", c.what);
		KT_EXPECT_TRUE(counted);
		KT_ASSERT_EQ(W.nframes, c.mac != nullptr ? 1 : 0);
		if (c.mac != nullptr)
			KT_EXPECT_EQ(memcmp(W.frames[0].b + 14 + 8, c.mac, 6), 0);
		unit_options(0, -1, -1);
		vrrp_done();
	}
	// 192.0.2.99 has no entry: the master asks for it rather than claim it.
	vrrp_world(IN_VRRP_MASTER, 1);
	KT_ASSERT_NE(vrrp_media.vrrp_word & IN_ETHER_VRRP_VMAC, 0u);
	unit_options(IFL_F_PROXY_ARP, 1, -1);
	arp_fields req;
	req.tpa = arptest::ip(192, 0, 2, 99);
	W.nframes = 0;
	KT_EXPECT_TRUE(arp_in(arp_frame(req), ARPS_VRRP_RESOLVE));
	KT_EXPECT_EQ(requests_for(req.tpa), 1);
	KT_EXPECT_EQ(W.nframes, 1);
	struct arpnh *an = entry(req.tpa);
	KT_ASSERT_TRUE(an != nullptr);
	KT_EXPECT_EQ(an->an_rnh.rnh_type, RNH_HOLD);
	unit_options(0, -1, -1);
	vrrp_done();
}

// A target behind a route flagged for remote answers is answered with our
// MAC when the route leads off this unit, to any unit, or to a service;
// when it leads back here a probe for it is dropped and a request left.
KTEST(ArpInput, RemoteTargetsAnsweredWithOurMac)
{
	make_inet();
	struct rtentry *off = rttest::add(W.rtb, arptest::ip(203, 0, 113, 0), 24, rttest::plain_nh(RNH_UNICAST));
	KT_ASSERT_TRUE(off != nullptr);
	off->rt_flags |= 0x200;
	struct rtentry *svc = rttest::add(W.rtb, arptest::ip(100, 64, 0, 0), 24, rttest::plain_nh(RNH_SERVICE));
	KT_ASSERT_TRUE(svc != nullptr);
	svc->rt_flags |= 0x200;
	struct rtentry *back = nullptr;
	KT_ASSERT_EQ(route_via(arptest::ip(198, 51, 100, 0), 24, arptest::ip(192, 0, 2, 7), &back), 0);
	KT_ASSERT_TRUE(back != nullptr);
	back->rt_flags |= 0x200;
	struct rtentry *unflagged = rttest::add(W.rtb, arptest::ip(10, 9, 0, 0), 16, rttest::plain_nh(RNH_UNICAST));
	KT_ASSERT_TRUE(unflagged != nullptr);
	const struct {
		const char *what;
		uint32_t target;
		uint32_t extra;           // further flags of the route back here
		bool probe;
		int counter;
		bool answered;
	} cases[] = {
		{ "off this unit", arptest::ip(203, 0, 113, 5), 0, false, ARPS_PROXY, true },
		{ "off this unit, a probe", arptest::ip(203, 0, 113, 6), 0, true, ARPS_PROXY, true },
		{ "a service", arptest::ip(100, 64, 0, 9), 0, false, ARPS_PROXY, true },
		{ "back here", arptest::ip(198, 51, 100, 5), 0, false, ARPS_IGNORED, false },
		{ "back here, a probe", arptest::ip(198, 51, 100, 6), 0, true, ARPS_REMOTE_PROBE, false },
		{ "back here, any unit", arptest::ip(198, 51, 100, 7), 0x400000, true, ARPS_PROXY, true },
		{ "not flagged", arptest::ip(10, 9, 1, 1), 0, false, ARPS_IGNORED, false },
	};
	for (const auto &c : cases) {
		back->rt_flags = (back->rt_flags & ~0x400000u) | c.extra;
		arp_fields req;
		req.tpa = c.target;
		if (c.probe)
			req.spa = 0;
		W.nframes = 0;
		const uint32_t answered = arp_stats.c[ARPS_REQ_ANSWERED];
		bool counted = arp_in(arp_frame(req), c.counter);
		int n = 0;
		const uint8_t *r = first_reply(&n);
		if (!counted || (n == 1) != c.answered)
			printf("    case: %s\n", c.what);
		KT_EXPECT_TRUE(counted);
		KT_ASSERT_EQ(n, c.answered ? 1 : 0);
		KT_EXPECT_EQ(arp_stats.c[ARPS_REQ_ANSWERED] - answered, c.answered ? 1u : 0u);
		if (c.answered)
			KT_EXPECT_EQ(memcmp(r + 14 + 8, our_mac, 6), 0);
	}
	// the asker of an answered request is worth an entry
	KT_EXPECT_TRUE(entry(arptest::ip(192, 0, 2, 2)) != nullptr);
}

// With arp_no_proxy_arp_overwrite, a sender behind a forwarding route
// flagged for remote answers is answered but not learnt.
KTEST(ArpInput, NoProxyArpOverwriteKeepsRemoteSendersOut)
{
	make_inet();
	struct rtentry *rt = rttest::add(W.rtb, arptest::ip(192, 0, 2, 16), 28, rttest::plain_nh(RNH_UNICAST));
	KT_ASSERT_TRUE(rt != nullptr);
	rt->rt_flags |= 0x200;
	for (int on = 0; on <= 1; on++) {
		arp_no_proxy_arp_overwrite = on;
		arp_fields req;
		req.spa = arptest::ip(192, 0, 2, 20 + on);
		const uint32_t kept = arp_stats.c[ARPS_NO_OVERWRITE];
		W.nframes = 0;
		KT_EXPECT_TRUE(arp_in(arp_frame(req), ARPS_REQ_ANSWERED));
		KT_EXPECT_EQ(W.nframes, 1);
		KT_EXPECT_EQ(entry(req.spa) != nullptr, on == 0);
		KT_EXPECT_EQ(arp_stats.c[ARPS_NO_OVERWRITE] - kept, (uint32_t)on);
	}
	arp_no_proxy_arp_overwrite = 0;
}

namespace {

bool request_bumped;
int capture_priority(struct ether_dev *, struct mbuf *m)
{
	request_bumped = (m->m_flags & M_CONTROL) != 0;
	W.keep(m);
	return 0;
}

} // namespace

// With arp_request_bump_priority a request leaves at the platform's high
// priority; without it, as any frame.
KTEST(ArpInput, RequestsBumpedToHighPriority)
{
	make_inet();
	W.ed.ed_output = capture_priority;
	const uint8_t spa[4] = { 192, 0, 2, 1 }, tpa[4] = { 192, 0, 2, 77 };
	for (int bump = 0; bump <= 1; bump++) {
		KT_ASSERT_EQ(sysctl_set("net.link.ether.inet.arp_request_bump_priority", bump), 0);
		W.nframes = 0;
		request_bumped = !bump;
		KT_EXPECT_EQ(arp_send_request(W.iff, our_mac, spa, tpa), 0);
		KT_ASSERT_EQ(W.nframes, 1);
		KT_EXPECT_EQ(request_bumped, bump == 1);
	}
	arp_request_bump_priority = 0;
	W.ed.ed_output = capture;
}


// A unit's ARP options in its information: items 269 (the proxy mode,
// while proxy ARP is on) and 301 (the response option, when set) for the
// items kind only; unset and "any" kinds become the TLV kind, which takes
// none; nothing for a delete; the items kind needs its message; an unknown
// kind is refused and logged; no room is ENOMEM.
KTEST(ArpInput, UnitInformationCarriesItsArpOptions)
{
	make_inet();
	struct {
		const char *what;
		int op;
		uint8_t kind, becomes;
		uint32_t flags;
		uint16_t opts;
		bool no_ctx;
		uint32_t room;          // items the reply takes
		int want;
		int proxy, respond;     // the items' values, -1 for none
	} cases[] = {
		{ "mode 1", IFR_CHANGE, IFF_INFO_ITEMS, IFF_INFO_ITEMS, IFL_F_PROXY_ARP, IFL_ARP_PROXY_ANY, false, 40, 0, 1, -1 },
		{ "mode 2 wins over nothing", IFR_ADD, IFF_INFO_ITEMS, IFF_INFO_ITEMS, IFL_F_PROXY_ARP, IFL_ARP_PROXY_REMOTE, false,
		    40, 0, 2, -1 },
		{ "mode 1 before mode 2", IFR_GET, IFF_INFO_ITEMS, IFF_INFO_ITEMS, IFL_F_PROXY_ARP,
		    IFL_ARP_PROXY_ANY | IFL_ARP_PROXY_REMOTE, false, 40, 0, 1, -1 },
		{ "proxy ARP without a mode", IFR_CHANGE, IFF_INFO_ITEMS, IFF_INFO_ITEMS, IFL_F_PROXY_ARP, 0, false, 40, 0, 0, -1 },
		{ "a mode without proxy ARP", IFR_CHANGE, IFF_INFO_ITEMS, IFF_INFO_ITEMS, 0, IFL_ARP_PROXY_ANY, false, 40, 0, -1, -1 },
		{ "both", IFR_CHANGE, IFF_INFO_ITEMS, IFF_INFO_ITEMS, IFL_F_PROXY_ARP, IFL_ARP_PROXY_REMOTE | IFL_ARP_RESPOND, false,
		    40, 0, 2, 1 },
		{ "the response alone", IFR_CHANGE, IFF_INFO_ITEMS, IFF_INFO_ITEMS, 0, IFL_ARP_RESPOND, false, 40, 0, -1, 1 },
		{ "a delete", IFR_DELETE, IFF_INFO_ITEMS, IFF_INFO_ITEMS, IFL_F_PROXY_ARP, IFL_ARP_RESPOND, false, 40, 0, -1, -1 },
		{ "unset kind", IFR_CHANGE, IFF_INFO_UNSET, IFF_INFO_TLVS, IFL_F_PROXY_ARP, IFL_ARP_RESPOND, false, 40, 0, -1, -1 },
		{ "any kind", IFR_CHANGE, IFF_INFO_ANY, IFF_INFO_TLVS, IFL_F_PROXY_ARP, IFL_ARP_RESPOND, false, 40, 0, -1, -1 },
		{ "TLV kind", IFR_CHANGE, IFF_INFO_TLVS, IFF_INFO_TLVS, IFL_F_PROXY_ARP, IFL_ARP_RESPOND, false, 40, 0, -1, -1 },
		{ "unknown kind", IFR_CHANGE, 2, 2, IFL_F_PROXY_ARP, IFL_ARP_RESPOND, false, 40, EOPNOTSUPP, -1, -1 },
		{ "no message", IFR_CHANGE, IFF_INFO_ITEMS, IFF_INFO_ITEMS, 0, 0, true, 40, EINVAL, -1, -1 },
		{ "no room", IFR_CHANGE, IFF_INFO_ITEMS, IFF_INFO_ITEMS, IFL_F_PROXY_ARP, IFL_ARP_RESPOND, false, 0, ENOMEM, -1, -1 },
		{ "room for one", IFR_CHANGE, IFF_INFO_ITEMS, IFF_INFO_ITEMS, IFL_F_PROXY_ARP, IFL_ARP_RESPOND, false, 1, ENOMEM, 0,
		    -1 },
	};
	const uint32_t saved_flags = W.unit->ifl_flags;
	for (const auto &c : cases) {
		W.unit->ifl_flags = (saved_flags & ~IFL_F_PROXY_ARP) | c.flags;
		W.unit->ifl_arp_opts = c.opts;
		kt_info_reply r;
		r.max_items = c.room;
		struct iff_info_builder b = r.builder();
		b.kind = c.kind;
		if (c.no_ctx)
			b.ctx = nullptr;
		static char text[2048];
		int fd = kt_klog_open();
		u_int seq = msgbufp->write_seq;
		int e = arp_iflinfo(c.op, W.unit, &b);
		kt_msgbuf_since(seq, text, sizeof(text));
		if (fd >= 0)
			kt_klog_close(fd);
		if (e != c.want || b.kind != c.becomes)
			printf("    case: %s\n", c.what);
		KT_EXPECT_EQ(e, c.want);
		KT_EXPECT_EQ(b.kind, c.becomes);
		const rts_msg_info_rec *p = r.find(IF_INFO_PROXY_ARP), *q = r.find(IF_INFO_ARP_RESPONSE);
		KT_EXPECT_EQ(p != nullptr ? (int)p->u.if_proxy_arp_options_msg.mode : -1, c.proxy);
		KT_EXPECT_EQ(q != nullptr ? (int)q->u.if_arp_resp_options_msg.option : -1, c.respond);
		KT_EXPECT_EQ(strstr(text, "arp_iflinfo: unknown ifi type 2\n") != nullptr, c.want == EOPNOTSUPP);
	}
	W.unit->ifl_flags = saved_flags;
	W.unit->ifl_arp_opts = 0;
}

// The items of a reply whose buffer is full come in a buffer added to its
// chain; a buffer with room takes them itself.
KTEST(ArpInput, UnitInformationItemsFindRoomInTheReply)
{
	make_inet();
	const uint32_t saved_flags = W.unit->ifl_flags;
	W.unit->ifl_flags |= IFL_F_PROXY_ARP;
	W.unit->ifl_arp_opts = IFL_ARP_PROXY_REMOTE | IFL_ARP_RESPOND;
	for (int left : { 0, 4, 8, -1 }) {   // -1: the whole buffer; replies grow by words
		kt_chain_reply r;
		const int space = r.start(left);
		KT_ASSERT_TRUE(space >= 1024);
		const int first_len = r.chain->m_len;
		struct iff_info_builder b = r.builder();
		KT_EXPECT_EQ(arp_iflinfo(IFR_GET, W.unit, &b), 0);
		KT_EXPECT_EQ(r.hdr.info.count, 2u);
		KT_EXPECT_EQ(r.buffers(), left < 0 ? 1u : 2u);
		const rts_msg_info_rec *p = r.hdr.info.count == 2 ? r.hdr.info.ptr.get()[0].get() : nullptr;
		const rts_msg_info_rec *q = r.hdr.info.count == 2 ? r.hdr.info.ptr.get()[1].get() : nullptr;
		KT_ASSERT_TRUE(p != nullptr && q != nullptr);
		// Where the items went: the full buffer's bytes stay as they were.
		KT_EXPECT_EQ(r.in_first(p, space), left < 0);
		KT_EXPECT_EQ(r.in_first(q, space), left < 0);
		if (left == 0)
			KT_EXPECT_EQ(r.chain->m_len, first_len);
		KT_EXPECT_EQ(p->sel, IF_INFO_PROXY_ARP);
		KT_EXPECT_EQ((int)p->u.if_proxy_arp_options_msg.mode, 2);
		KT_EXPECT_EQ(q->sel, IF_INFO_ARP_RESPONSE);
		KT_EXPECT_EQ((int)q->u.if_arp_resp_options_msg.option, 1);
	}
	W.unit->ifl_flags = saved_flags;
	W.unit->ifl_arp_opts = 0;
}
