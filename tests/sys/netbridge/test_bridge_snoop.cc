// The IGMP and MLD control path of the bridge inside the kernel: frames
// of a snooping VLAN go to the snooping daemon only while one listens (and
// are bridged otherwise), MLD needs its router alert, and what the daemons
// send is checked and forwarded into the VLAN.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/bridge_pkthdr.h"
#include "tests/sys/netbridge/bridge_fixture.h"

namespace {

using namespace brtest;

const uint8_t host_a[6] = { 0x02, 0xaa, 0, 0, 0, 1 }, group4[6] = { 0x01, 0x00, 0x5e, 0, 0, 0x16 },
	      group6[6] = { 0x33, 0x33, 0, 0, 0, 0x16 };

struct snoop_lan {
	uint16_t v;
	struct rnh_t *nh[3];
	struct socket *events;
};

// Ports 0-2 untagged members of VLAN 100 (software flooding); host A's
// MAC is known behind port 0.
snoop_lan make_lan(uint32_t vlan_flags)
{
	qzv_product_type = 1;
	make_ports();
	snoop_lan l = {};
	l.v = vlan("v100", 100, vlan_flags);
	KT_EXPECT_TRUE(l.v != 0);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_TRUE(member(W.p[i].unit, 0, l.v) != nullptr);
		l.nh[i] = port_nh(i);
	}
	flood_route(l.v, l.nh, 3);
	KT_EXPECT_TRUE(mac_route(l.v, host_a, l.nh[0]) != nullptr);
	l.events = open_raw(RAWIF_PROTO_MAC_EVENT);
	return l;
}

// An IPv4 frame of protocol proto from host A to a group; IGMP type 0x16.
struct mbuf *ipv4(uint8_t proto)
{
	struct mbuf *m = frame(group4, host_a, 0, 0, 0x0800, 64);
	uint8_t *ip = mtod(m, uint8_t *) + 14;
	memset(ip, 0, 28);
	ip[0] = 0x45;
	ip[9] = proto;
	ip[20] = 0x16;
	return m;
}

// An MLD report (ICMPv6 143) behind a hop-by-hop header with or without
// the router alert.
struct mbuf *mld(bool router_alert)
{
	struct mbuf *m = frame(group6, host_a, 0, 0, 0x86DD, 90);
	uint8_t *ip6 = mtod(m, uint8_t *) + 14;
	memset(ip6, 0, 56);
	ip6[0] = 0x60;
	ip6[6] = 0;   // hop-by-hop
	uint8_t *h = ip6 + 40;
	h[0] = 58;
	h[1] = 0;
	const uint8_t ra[6] = { 5, 2, 0, 0, 1, 0 }, pad[6] = { 1, 4, 0, 0, 0, 0 };
	memcpy(h + 2, router_alert ? ra : pad, 6);
	h[8] = 143;
	return m;
}

int sent_total()
{
	int n = 0;
	for (port &p : W.p)
		n += p.nsent;
	return n;
}

} // namespace

// An IGMP report or PIM frame of a snooping VLAN goes to the IGMP daemon
// alone while it listens; with nobody listening, and for other protocols,
// the frame is bridged like any other.
KTEST(BridgeSnoop, IgmpGoesToTheListeningDaemonElseIsBridged)
{
	mtx_lock(&Giant);
	snoop_lan l = make_lan(VLAN_F_IGMP_SNOOP);
	rx(0, ipv4(2));
	KT_EXPECT_EQ(W.p[1].nsent, 1);
	KT_EXPECT_EQ(W.p[2].nsent, 1);
	clear();

	struct socket *d = open_raw(16);
	KT_ASSERT_TRUE(d != nullptr);
	rx(0, ipv4(2));
	rx(0, ipv4(103));
	KT_EXPECT_EQ(sent_total(), 0);
	KT_EXPECT_EQ(d->so_rcv.sb_cc > 0, true);
	int records = 0;
	for (struct mbuf *r = d->so_rcv.sb_mb; r != nullptr; r = r->m_nextpkt)
		records++;
	KT_EXPECT_EQ(records, 2);
	rx(0, ipv4(17));   // UDP to the group: bridged
	KT_EXPECT_EQ(W.p[1].nsent, 1);
	KT_EXPECT_EQ(W.p[2].nsent, 1);
	clear();

	// a VLAN without snooping and without a layer-3 unit drops it quietly
	vlan_lookup(l.v)->ve_flags &= ~VLAN_F_IGMP_SNOOP;
	sbflush(&d->so_rcv);
	rx(0, ipv4(2));
	KT_EXPECT_EQ(sent_total(), 0);
	KT_EXPECT_EQ(d->so_rcv.sb_cc, 0u);
	soclose(d);
	soclose(l.events);
	mtx_unlock(&Giant);
}

// An MLD report needs the router alert: with it, it goes to the listening
// MLD daemon of a snooping VLAN; without it, it is counted and bridged.
KTEST(BridgeSnoop, MldNeedsItsRouterAlert)
{
	mtx_lock(&Giant);
	snoop_lan l = make_lan(VLAN_F_MLD_SNOOP);
	struct socket *d = open_raw(33);
	KT_ASSERT_TRUE(d != nullptr);
	uint64_t got = bridge_stat.c[bs_mld_received], failed = bridge_stat.c[bs_mld_rx_fail];
	rx(0, mld(true));
	KT_EXPECT_EQ(sent_total(), 0);
	KT_EXPECT_EQ(d->so_rcv.sb_cc > 0, true);
	KT_EXPECT_EQ(bridge_stat.c[bs_mld_received], got + 1);
	KT_EXPECT_EQ(bridge_stat.c[bs_mld_rx_fail], failed);
	sbflush(&d->so_rcv);
	rx(0, mld(false));
	KT_EXPECT_EQ(bridge_stat.c[bs_mld_received], got + 2);
	KT_EXPECT_EQ(bridge_stat.c[bs_mld_rx_fail], failed + 1);
	KT_EXPECT_EQ(d->so_rcv.sb_cc, 0u);
	KT_EXPECT_EQ(W.p[1].nsent, 1);
	KT_EXPECT_EQ(W.p[2].nsent, 1);
	clear();
	soclose(d);
	soclose(l.events);
	mtx_unlock(&Giant);
}

// What a snooping daemon sends needs a VLAN and an output unit; then it
// is forwarded into the VLAN as if received on that unit.
KTEST(BridgeSnoop, DaemonFramesAreCheckedAndForwarded)
{
	mtx_lock(&Giant);
	snoop_lan l = make_lan(VLAN_F_IGMP_SNOOP);
	struct socket *d = open_raw(16);
	KT_ASSERT_TRUE(d != nullptr);
	struct {
		bool vidx;
		uint32_t unit;
		int err, counter;
	} cases[] = {
		{ false, 1, EOPNOTSUPP, bs_igmp_vlan_fail },
		{ true, 0, EINVAL, bs_igmp_ifl_fail },
		{ true, 0xfffffff0u, ENODEV, bs_igmp_ifl_fail },
	};
	for (auto &c : cases) {
		struct mbuf *m = ipv4(2);
		if (c.vidx)
			bridge_pkthdr_set_vidx(m, l.v);
		m->m_pkthdr.fwdidx = c.unit == 1 ? W.p[0].unit->ifl_index : c.unit;
		uint64_t before = bridge_stat.c[c.counter];
		KT_EXPECT_EQ(igmpl2_proto_output(m, d), c.err);
		KT_EXPECT_EQ(bridge_stat.c[c.counter], before + 1);
	}
	KT_EXPECT_EQ(sent_total(), 0);
	struct mbuf *m = ipv4(2);
	bridge_pkthdr_set_vidx(m, l.v);
	m->m_pkthdr.fwdidx = W.p[0].unit->ifl_index;
	uint64_t ok = bridge_stat.c[bs_igmp_fwd_ok];
	KT_EXPECT_EQ(igmpl2_proto_output(m, d), 0);
	KT_EXPECT_EQ(bridge_stat.c[bs_igmp_fwd_ok], ok + 1);
	KT_EXPECT_EQ(W.p[0].nsent, 0);
	KT_EXPECT_EQ(W.p[1].nsent, 1);
	KT_EXPECT_EQ(W.p[2].nsent, 1);
	if (W.p[1].nsent == 1)
		KT_EXPECT_TRUE((W.p[1].sent[0]->m_flags & 0x300) == 0x300);
	clear();
	soclose(d);
	soclose(l.events);
	mtx_unlock(&Giant);
}
