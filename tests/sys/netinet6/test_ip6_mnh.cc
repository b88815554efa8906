// Replicated IPv6 multicast output on two Ethernet units of one device:
// one copy per member, the table's local unit (or a leading 0) as a
// member taking a copy into local input, packet too big for a member MTU
// below the packet's length, the secondary list and its main-list tag,
// multicast composites, and the table's requests for kind 10.
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/netisr.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/netinet/ip_mnh.h"
#include "sys/netinet6/ip6_mnh.h"
#include "sys/netinet6/ip6_var.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/net/mc_comp_fixture.h"
#include "tests/sys/netinet6/nd6_fixture.h"

extern struct netisr_handler ip6_nh;

namespace {

using nd6test::a6;
using nd6test::W;

struct mnh6_world {
	struct ifl_t *unit1;
	struct iff_t *iff1;
	int delivered;
	uint32_t delivered_rcv;
	struct netisr_handler isr;
};
mnh6_world X;

void deliver_handler(struct mbuf *m)
{
	X.delivered++;
	X.delivered_rcv = m->m_pkthdr.rcvidx;
	m_freem(m);
}

// A second unit with its own IPv6 family; local input counted instead of
// delivered.
bool make()
{
	if (!nd6test::make())
		return false;
	memset(&X, 0, sizeof(X));
	X.unit1 = iftest::new_ifl(1);
	ifl_attach(W.dev, X.unit1, 0, 0);
	if (in6_ether_iffconfig(X.unit1, nullptr, IFR_ADD, 0, 0, 0, &X.iff1) != 0)
		return false;
	netisr_unregister(&ip6_nh);
	X.isr.nh_name = "ip6";
	X.isr.nh_handler = deliver_handler;
	X.isr.nh_proto = NETISR_IPV6;
	netisr_register(&X.isr);
	return true;
}

void restore()
{
	netisr_unregister(&X.isr);
	netisr_register(&ip6_nh);
}

void wait_delivered(int n)
{
	for (int i = 0; i < 500 && X.delivered < n; i++)
		kt_settle();
}

const struct in6_addr group = { { 0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42 } };

// A UDP datagram of len bytes in all to ff0e::42 from 2001:db8::2,
// received on rcv (0: sent here); next: the first header after the fixed
// one.
struct mbuf *group_packet(uint32_t rcv, int len = 48, uint8_t next = IPPROTO_UDP)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	if (len > MHLEN)
		m_clget(m, M_WAITOK);
	m->m_len = m->m_pkthdr.len = len;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, (size_t)len);
	auto *ip6 = reinterpret_cast<struct ip6_hdr *>(p);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, (uint16_t)(len - 40));
	ip6->ip6_nxt = next;
	ip6->ip6_hlim = 8;
	ip6->ip6_src = a6("2001:db8::2");
	ip6->ip6_dst = group;
	m->m_pkthdr.rcvidx = rcv;
	return m;
}

struct rnh_t *multicast_nh(uint32_t a, uint32_t b = 0xffffffff, uint32_t c = 0xffffffff)
{
	uint32_t ids[3] = { a, b, c };
	uint32_t n = b == 0xffffffff ? 1 : c == 0xffffffff ? 2 : 3;
	for (uint32_t i = 1; i < n; i++)
		for (uint32_t j = i; j > 0 && ids[j - 1] > ids[j]; j--) {
			uint32_t t = ids[j];
			ids[j] = ids[j - 1];
			ids[j - 1] = t;
		}
	struct iflist *l = nullptr;
	if (iflt_find(nullptr, ids, n, nullptr, 2, &l, 0) != 0)
		return nullptr;
	struct mnh_info info = { l, 0 };
	struct rnh_t *nh = nullptr;
	return ip6_mnhrequest(0, 1, &info, &nh, 0) == 0 ? nh : nullptr;
}

int frames_to_group()
{
	int n = 0;
	for (int i = 0; i < W.nframes; i++)
		if (W.frames[i].b[0] == 0x33 && W.frames[i].b[1] == 0x33 && W.frames[i].b[5] == 0x42)
			n++;
	return n;
}

uint32_t local_unit() { return ifl_local_find(0)->ifl_index; }

// The peer learnt from its solicitation, so that errors reach it at once.
void learn_peer()
{
	const uint8_t opt[8] = { 1, 1, nd6test::peer_mac[0], nd6test::peer_mac[1], nd6test::peer_mac[2],
		nd6test::peer_mac[3], nd6test::peer_mac[4], nd6test::peer_mac[5] };
	struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1"), sn;
	in6_solicited_node(&mine, &sn);
	nd6_ns_input(nd6test::nd_packet(ND_NEIGHBOR_SOLICIT, peer, sn, mine, 0, opt, 8), 40, 32);
	W.nframes = 0;
}

} // namespace

// Every member gets one copy; the table's local unit first in the list,
// or a leading 0, stands for a copy into local input, taken as received
// on the local unit when the packet was sent here.
KTEST(Ip6Mnh, MembersAndLocalDelivery)
{
	KT_ASSERT_TRUE(make());
	struct rnh_t *nh = multicast_nh(W.unit->ifl_index, X.unit1->ifl_index);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_TRUE(nh->rnh_output == ip6_multirt_output);
	KT_EXPECT_EQ(nh->rnh_af, AF_INET6_FAMILY);
	KT_EXPECT_TRUE(ip6_getmnh(mnh_iflist(nh)->index) == nh);
	KT_EXPECT_EQ(ip6_multirt_output_flags(nh, group_packet(0), IP_MOUT_LOCAL), 0);
	KT_EXPECT_EQ(frames_to_group(), 2);
	KT_EXPECT_EQ(X.delivered, 0);
	const uint32_t firsts[2] = { 0, local_unit() };
	for (uint32_t first : firsts) {
		W.nframes = 0;
		X.delivered = 0;
		struct rnh_t *l = multicast_nh(first, X.unit1->ifl_index);
		KT_ASSERT_TRUE(l != nullptr);
		KT_EXPECT_EQ(ip6_multirt_output(l, group_packet(0), RNH_OUT_LOCAL), 0);
		wait_delivered(1);
		KT_EXPECT_EQ(X.delivered, 1);
		KT_EXPECT_EQ(X.delivered_rcv, local_unit());
		KT_EXPECT_EQ(frames_to_group(), 1);
	}
	// only the local unit: delivered, nothing sent
	W.nframes = 0;
	X.delivered = 0;
	struct rnh_t *only = multicast_nh(local_unit());
	KT_ASSERT_TRUE(only != nullptr);
	KT_EXPECT_EQ(ip6_multirt_output(only, group_packet(0), RNH_OUT_LOCAL), 0);
	wait_delivered(1);
	KT_EXPECT_EQ(X.delivered, 1);
	KT_EXPECT_EQ(W.nframes, 0);
	// the table layer's kind-10 request reaches the same list's next hop
	struct iflist *list = nullptr;
	uint32_t ids[2] = { W.unit->ifl_index, X.unit1->ifl_index };
	KT_ASSERT_EQ(iflt_find(nullptr, ids, 2, nullptr, 2, &list, 0), 0);
	struct rnh_t *got = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_MULTIRT;
	a.selector = 1;
	struct mnh_info info = { list, 0 };
	a.members = &info;
	a.out = &got;
	a.rtb = W.rtb;
	struct iff_t *lf = iff_find(ifl_local_find(0), AF_INET6_FAMILY);
	KT_ASSERT_TRUE(lf != nullptr);
	KT_EXPECT_EQ(iffp_slot(lf, IFFP_NHREQUEST)(lf, &a, 0), 0);
	KT_EXPECT_TRUE(got == nh);
	restore();
}

// A member MTU below the packet's length: packet too big with that MTU
// and at most the first 1232 bytes, nothing replicated; the smallest MTU
// counts, and a packet that fits goes out.
KTEST(Ip6Mnh, SmallestMemberMtuAnswersPacketTooBig)
{
	KT_ASSERT_TRUE(make());
	learn_peer();
	X.iff1->iff_mtu = 1280;
	struct rnh_t *nh = multicast_nh(local_unit(), W.unit->ifl_index, X.unit1->ifl_index);
	KT_ASSERT_TRUE(nh != nullptr);
	uint64_t out = icmp6stat.c[ICMP6S_OUT + ICMP6_PACKET_TOO_BIG];
	KT_EXPECT_EQ(ip6_multirt_output_flags(nh, group_packet(W.unit->ifl_index, 1500), IP_MOUT_FORWARDED), EMSGSIZE);
	KT_EXPECT_EQ(icmp6stat.c[ICMP6S_OUT + ICMP6_PACKET_TOO_BIG] - out, 1u);
	KT_EXPECT_EQ(frames_to_group(), 0);
	for (int i = 0; i < 20; i++)
		kt_settle();
	KT_EXPECT_EQ(X.delivered, 0);
	KT_ASSERT_EQ(W.nframes, 1);
	const auto &f = W.frames[0];
	KT_EXPECT_EQ(memcmp(f.b, nd6test::peer_mac, 6), 0);
	KT_EXPECT_EQ(f.b[54], ICMP6_PACKET_TOO_BIG);
	KT_EXPECT_EQ(be32dec(f.b + 58), 1280u);
	KT_EXPECT_EQ(be16dec(f.b + 18), 8u + 1232u);            // payload: the header and the quote
	KT_EXPECT_EQ(memcmp(f.b + 62 + 24, &group, 16), 0);     // the quoted destination
	// 1280 bytes fit
	W.nframes = 0;
	KT_EXPECT_EQ(ip6_multirt_output_flags(nh, group_packet(W.unit->ifl_index, 1280), IP_MOUT_FORWARDED), 0);
	KT_EXPECT_EQ(frames_to_group(), 2);
	wait_delivered(1);
	KT_EXPECT_EQ(X.delivered, 1);
	restore();
}

// On a device with a port type an upper-layer packet takes the secondary
// list (none here: dropped and counted); ICMPv6, the main-list tag and
// the caller's flag keep the main list.
KTEST(Ip6Mnh, SecondaryListChoice)
{
	KT_ASSERT_TRUE(make());
	W.dev->ifd_media.ifm_porttype = 5;
	struct rnh_t *nh = multicast_nh(W.unit->ifl_index, X.unit1->ifl_index);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_TRUE(mnh_iflist(nh)->sub == nullptr);
	uint64_t drops = ip6stat.c[IP6S_ODROPPED];
	struct mbuf *tagged = group_packet(W.unit->ifl_index);
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, IP6_MNH_MAIN_LIST_TAG, 0, M_NOWAIT);
	KT_ASSERT_TRUE(t != nullptr);
	m_tag_prepend(tagged, t);
	struct {
		struct mbuf *m;
		int flags;
		int frames;
	} cases[] = {
		{ group_packet(W.unit->ifl_index), IP_MOUT_FORWARDED, 0 },
		{ group_packet(W.unit->ifl_index, 48, IPPROTO_ICMPV6), IP_MOUT_FORWARDED, 2 },
		{ group_packet(W.unit->ifl_index), IP_MOUT_FORWARDED | IP_MOUT_NO_SECONDARY, 2 },
		{ group_packet(0xfffff), IP_MOUT_LOCAL, 0 },
	};
	for (const auto &c : cases) {
		W.nframes = 0;
		ip6_multirt_output_flags(nh, c.m, c.flags);
		KT_EXPECT_EQ(frames_to_group(), c.frames);
	}
	KT_EXPECT_EQ(ip6stat.c[IP6S_ODROPPED] - drops, 2u);
	W.nframes = 0;
	ip6_multirt_output(nh, tagged, RNH_OUT_LOCAL);
	KT_EXPECT_EQ(frames_to_group(), 2);
	KT_EXPECT_EQ(ip6stat.c[IP6S_ODROPPED] - drops, 2u);
	W.dev->ifd_media.ifm_porttype = 0;
	restore();
}

namespace {

using mctest::member;

struct rnh_t *make_comp(mctest::comp &c, struct iff_t *iff, struct rnh_t *a, struct rnh_t *b = nullptr)
{
	return c.make(ip6_mc_comp_output, AF_INET6_FAMILY, iff, a, b);
}

} // namespace

// A composite: a local member's copy into local input, one copy per other
// member, the table layer's IPv6 composite output reaching it, and a
// member MTU below the packet's length answered with packet too big.
KTEST(Ip6Mnh, CompositeMembers)
{
	KT_ASSERT_TRUE(make());
	learn_peer();
	static mctest::comp outer, inner, top;
	struct rnh_t *local = member(iff_find(ifl_local_find(0), AF_INET6_FAMILY), RNH_LOCAL);
	struct rnh_t *nh = make_comp(outer, W.iff, local, member(W.iff));
	KT_EXPECT_EQ(ip6_mc_comp_output_flags(nh, group_packet(0), IP_MOUT_LOCAL), 0);
	wait_delivered(1);
	KT_EXPECT_EQ(X.delivered, 1);
	KT_EXPECT_EQ(X.delivered_rcv, local_unit());
	KT_EXPECT_EQ(frames_to_group(), 1);
	W.nframes = 0;
	KT_EXPECT_EQ(rnh_comp_output(nh, group_packet(0), RNH_OUT_LOCAL), 0);
	KT_EXPECT_EQ(frames_to_group(), 1);
	// nested: top = { unit 0, inner = { unit 1 } }
	struct rnh_t *in = make_comp(inner, W.iff, member(X.iff1));
	struct rnh_t *t = make_comp(top, W.iff, member(W.iff), in);
	W.nframes = 0;
	KT_EXPECT_EQ(ip6_mc_comp_output_flags(t, group_packet(W.unit->ifl_index), IP_MOUT_FORWARDED), 0);
	KT_EXPECT_EQ(frames_to_group(), 2);
	// unit 0's MTU below the packet's length
	W.iff->iff_mtu = 1280;
	W.nframes = 0;
	uint64_t out = icmp6stat.c[ICMP6S_OUT + ICMP6_PACKET_TOO_BIG];
	KT_EXPECT_EQ(ip6_mc_comp_output_flags(t, group_packet(W.unit->ifl_index, 1400), IP_MOUT_FORWARDED), 0);
	KT_EXPECT_EQ(icmp6stat.c[ICMP6S_OUT + ICMP6_PACKET_TOO_BIG] - out, 1u);
	KT_EXPECT_EQ(frames_to_group(), 0);
	W.iff->iff_mtu = 1500;
	restore();
}
