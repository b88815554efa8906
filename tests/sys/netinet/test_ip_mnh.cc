// Replicated IPv4 multicast output on two test Ethernet units: one copy
// per member, the table's local unit as a member taking a copy into local
// input, the secondary list of port-typed devices, forwarding first for
// received packets, and multicast composites over member next hops.
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/netisr.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/netinet/ip_mnh.h"
#include "sys/netinet/ip_var.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/net/kt_bpf.h"
#include "tests/sys/net/mc_comp_fixture.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

using arptest::W;

struct mnh_world {
	struct ifl_t *unit1;
	struct iff_t *iff1;
	int delivered;
	uint32_t delivered_rcv;
	uint8_t delivered_ttl;
};
mnh_world X;

void deliver_handler(struct mbuf *m)
{
	X.delivered++;
	X.delivered_rcv = m->m_pkthdr.rcvidx;
	X.delivered_ttl = mtod(m, const uint8_t *)[8];
	m_freem(m);
}

struct netisr_handler test_ip_nh;

// Two units of one device, and local input counted instead of delivered.
void make()
{
	arptest::make();
	memset(&X, 0, sizeof(X));
	X.unit1 = iftest::new_ifl(1);
	ifl_attach(W.dev, X.unit1, 0, 0);
	X.iff1 = iftest::new_iff(2);
	X.iff1->iff_procs = &arptest::procs;
	X.iff1->iff_mtu = 1500;
	iff_attach(X.unit1, X.iff1);
	netisr_unregister(&ip_nh);
	test_ip_nh = {};
	test_ip_nh.nh_name = "ip";
	test_ip_nh.nh_handler = deliver_handler;
	test_ip_nh.nh_proto = NETISR_IP;
	netisr_register(&test_ip_nh);
}

void restore()
{
	netisr_unregister(&test_ip_nh);
	netisr_register(&ip_nh);
}

void wait_delivered(int n)
{
	for (int i = 0; i < 500 && X.delivered < n; i++)
		kt_settle();
}

// A 28-byte UDP datagram to 239.1.1.5, received on rcv (0: sent here).
struct mbuf *group_packet(uint32_t rcv, uint8_t ttl = 8)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 28;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 28);
	p[0] = 0x45;
	be16enc(p + 2, 28);
	p[8] = ttl;
	p[9] = 17;
	be32enc(p + 12, rttest::ip(192, 0, 2, 7));
	be32enc(p + 16, rttest::ip(239, 1, 1, 5));
	be16enc(p + 10, in_cksum_buf(p, 20));
	m->m_pkthdr.rcvidx = rcv;
	return m;
}

struct rnh_t *multicast_nh(uint32_t a, uint32_t b = 0)
{
	uint32_t ids[2] = { a < b || b == 0 ? a : b, a < b || b == 0 ? b : a };
	uint32_t n = b == 0 ? 1 : 2;
	struct iflist *l = nullptr;
	if (iflt_find(nullptr, ids, n, nullptr, 0, &l, 0) != 0)
		return nullptr;
	struct mnh_info info = { l, 0 };
	struct rnh_t *nh = nullptr;
	return ip_mnhrequest(0, 1, &info, &nh, 0) == 0 ? nh : nullptr;
}

int frames_to_group(uint32_t fwdidx_unused = 0)
{
	(void)fwdidx_unused;
	int n = 0;
	for (int i = 0; i < W.nframes; i++)
		if (W.frames[i].b[0] == 0x01 && W.frames[i].b[2] == 0x5e && W.frames[i].b[5] == 5)
			n++;
	return n;
}

uint32_t local_unit() { return ifl_local_find(0)->ifl_index; }

} // namespace

KTEST(IpMnh, EveryMemberGetsOneCopy)
{
	make();
	struct rnh_t *nh = multicast_nh(W.unit->ifl_index, X.unit1->ifl_index);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_TRUE(nh->rnh_output == ip_multirt_output);
	KT_EXPECT_EQ(ip_multirt_output_flags(nh, group_packet(0), IP_MOUT_LOCAL), 0);
	KT_EXPECT_EQ(frames_to_group(), 2);
	KT_EXPECT_EQ(ip_mnh_minmtu(nh), 1500u);
	restore();
}

KTEST(IpMnh, OnlyTheLocalUnitDeliversAndSendsNothing)
{
	make();
	struct rnh_t *nh = multicast_nh(local_unit());
	KT_ASSERT_TRUE(nh != nullptr);
	ip_multirt_output_flags(nh, group_packet(0), IP_MOUT_LOCAL);
	wait_delivered(1);
	KT_EXPECT_EQ(X.delivered, 1);
	KT_EXPECT_EQ(X.delivered_rcv, local_unit());
	KT_EXPECT_EQ(W.nframes, 0);
	restore();
}

// Local input is seen by the loopback device's listeners first, behind
// the IPv4 family word and marked received without a link header.
KTEST(IpMnh, LocalInputIsCapturedOnTheLoopbackDevice)
{
	using namespace ktbpf;
	make();
	// The loopback device as a daemon's configuration leaves it: up.
	struct ifd_t *lo = if_loop_device();
	KT_ASSERT_TRUE(lo != nullptr);
	lo->ifd_flags &= ~0x2u;
	int fd;
	KT_ASSERT_EQ(bpf_open("/dev/bpf3", &fd), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCSBLEN, 4096), 0);
	KT_ASSERT_EQ(set_if(fd, "lo0"), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCIMMEDIATE, 1), 0);
	struct rnh_t *nh = multicast_nh(local_unit());
	KT_ASSERT_TRUE(nh != nullptr);
	ip_multirt_output_flags(nh, group_packet(0), IP_MOUT_LOCAL);
	wait_delivered(1);
	KT_EXPECT_EQ(X.delivered, 1);
	uint8_t buf[4096];
	word_capture c;
	KT_ASSERT_EQ(read_word_capture(fd, buf, sizeof(buf), &c), 0);
	KT_EXPECT_EQ(c.flags, 0x83);
	KT_EXPECT_EQ(c.word, 2u);
	KT_ASSERT_EQ(c.len, 28u);
	KT_EXPECT_EQ(c.after[0], 0x45);
	KT_EXPECT_EQ(be32dec(c.after + 16), rttest::ip(239, 1, 1, 5));
	bpf_close(fd);
	restore();
}

// A received packet is forwarded (its TTL lowered) to the members; the
// local copy keeps the TTL it arrived with.
KTEST(IpMnh, ReceivedPacketIsForwardedAndCopiedLocally)
{
	make();
	int fwd = ipforwarding;
	ipforwarding = 1;
	struct rnh_t *nh = multicast_nh(local_unit(), X.unit1->ifl_index);
	KT_ASSERT_TRUE(nh != nullptr);
	uint32_t forwarded = ipstat.c[IPS_FORWARD];
	ip_multirt_output(nh, group_packet(W.unit->ifl_index, 8), RNH_OUT_LOCAL);
	wait_delivered(1);
	KT_EXPECT_EQ(X.delivered, 1);
	KT_EXPECT_EQ(X.delivered_ttl, 8);
	KT_EXPECT_EQ(X.delivered_rcv, W.unit->ifl_index);
	KT_ASSERT_EQ(frames_to_group(), 1);
	KT_EXPECT_EQ(W.frames[0].b[14 + 8], 7);
	KT_EXPECT_EQ(ipstat.c[IPS_FORWARD] - forwarded, 1u);
	// TTL 1: nothing leaves through the members, the local copy still goes
	W.nframes = 0;
	ip_multirt_output(nh, group_packet(W.unit->ifl_index, 1), RNH_OUT_LOCAL);
	wait_delivered(2);
	KT_EXPECT_EQ(X.delivered, 2);
	KT_EXPECT_EQ(frames_to_group(), 0);
	ipforwarding = fwd;
	restore();
}

// On a device with a port type, a plain header takes the secondary list
// (the members whose device has none); without one the packet is dropped.
KTEST(IpMnh, PortTypedReceiveUnitUsesTheSecondaryList)
{
	make();
	W.dev->ifd_media.ifm_porttype = 5;
	struct rnh_t *nh = multicast_nh(W.unit->ifl_index, X.unit1->ifl_index);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_TRUE(mnh_iflist(nh)->sub == nullptr);
	uint32_t drops = ipstat.c[IPS_MCASTDROP];
	ip_multirt_output_flags(nh, group_packet(W.unit->ifl_index), IP_MOUT_LOCAL);
	KT_EXPECT_EQ(ipstat.c[IPS_MCASTDROP] - drops, 1u);
	KT_EXPECT_EQ(W.nframes, 0);
	// flag 4 never takes the secondary list
	ip_multirt_output_flags(nh, group_packet(W.unit->ifl_index), IP_MOUT_LOCAL | IP_MOUT_NO_SECONDARY);
	KT_EXPECT_EQ(frames_to_group(), 2);
	// an unknown receiving unit is dropped too
	ip_multirt_output_flags(nh, group_packet(0xfffff), IP_MOUT_LOCAL);
	KT_EXPECT_EQ(ipstat.c[IPS_MCASTDROP] - drops, 2u);
	restore();
}

// A packet received on a unit without an IPv4 family leaves through the
// members, and its local copy has no table to go to.
KTEST(IpMnh, ReceivedOnAUnitWithoutFamilyHasNoLocalCopy)
{
	make();
	struct ifl_t *bare = iftest::new_ifl(2);
	ifl_attach(W.dev, bare, 0, 0);
	struct rnh_t *nh = multicast_nh(local_unit(), X.unit1->ifl_index);
	KT_ASSERT_TRUE(nh != nullptr);
	int fwd = ipforwarding;
	ipforwarding = 1;
	ip_multirt_output(nh, group_packet(bare->ifl_index), RNH_OUT_LOCAL);
	KT_EXPECT_EQ(frames_to_group(), 1);
	for (int i = 0; i < 20; i++)
		kt_settle();
	KT_EXPECT_EQ(X.delivered, 0);
	ipforwarding = fwd;
	restore();
}

namespace {

using mctest::member;

struct rnh_t *make_comp(mctest::comp &c, struct iff_t *iff, struct rnh_t *a, struct rnh_t *b = nullptr)
{
	return c.make(ip_mc_comp_output, AF_INET_FAMILY, iff, a, b);
}

} // namespace

// A composite's members: a local-delivery member takes a copy into local
// input, the others one copy each through their family's multicast
// output, a nested composite's members too; a forwarded packet's TTL is
// lowered once however deep the members sit.
KTEST(IpMnh, CompositeMembersAndNesting)
{
	make();
	static mctest::comp outer, inner, top;
	struct rnh_t *local = member(iff_find(ifl_local_find(0), AF_INET_FAMILY), RNH_LOCAL);
	struct rnh_t *nh = make_comp(outer, W.iff, local, member(W.iff));
	KT_EXPECT_EQ(ip_mc_comp_output_flags(nh, group_packet(0), IP_MOUT_LOCAL), 0);
	wait_delivered(1);
	KT_EXPECT_EQ(X.delivered, 1);
	KT_EXPECT_EQ(X.delivered_rcv, local_unit());
	KT_EXPECT_EQ(frames_to_group(), 1);
	KT_EXPECT_EQ(ip_mnh_minmtu(nh), 1500u);
	// the table layer sends IPv4 multicast composites here
	W.nframes = 0;
	KT_EXPECT_EQ(rnh_comp_output(nh, group_packet(0), RNH_OUT_LOCAL), 0);
	KT_EXPECT_EQ(frames_to_group(), 1);
	// nested: top = { unit 0, inner = { unit 1 } }, forwarded
	int fwd = ipforwarding;
	ipforwarding = 1;
	struct rnh_t *in = make_comp(inner, W.iff, member(X.iff1));
	struct rnh_t *t = make_comp(top, W.iff, member(W.iff), in);
	W.nframes = 0;
	KT_EXPECT_EQ(ip_mc_comp_output_flags(t, group_packet(W.unit->ifl_index, 8), IP_MOUT_FORWARDED), 0);
	KT_ASSERT_EQ(frames_to_group(), 2);
	KT_EXPECT_EQ(W.frames[0].b[14 + 8], 7);
	KT_EXPECT_EQ(W.frames[1].b[14 + 8], 7);
	ipforwarding = fwd;
	restore();
}

// A multicast composite the composite request makes of three members, two
// units and the local unit: the packet leaves as two frames, one per unit,
// and one copy is delivered locally; the composite's output goes by the
// family of its unit.
KTEST(IpMnh, ThreeMemberCompositeSendsTwoFramesAndOneLocalCopy)
{
	make();
	struct rnh_t *local = member(iff_find(ifl_local_find(0), AF_INET_FAMILY), RNH_LOCAL);
	struct rnh_t *a = member(W.iff), *b = member(X.iff1);
	uint32_t ids[3] = { a->rnh_index, local->rnh_index, b->rnh_index };
	struct rnh_msg_item items[2] = { { NHC_ITEM_FUNC, 0, NHC_FUNC_MCAST, 0, nullptr },
		{ NHC_ITEM_NH_LIST, 12, 0, 3, ids } };
	struct rnh_msg msg = { 0, 0, 2, items };
	struct rnh_t *nh = nullptr;
	struct rnh_req_t req = {};
	req.rnh_req_op = RNH_OP_ADD;
	req.rnh_req_type = RNH_COMPOSITE;
	req.rnh_req_af = AF_INET_FAMILY;
	req.rnh_req_ifl_index = W.unit->ifl_index;
	req.rnh_req_msg = &msg;
	req.rnh_req_result = &nh;
	KT_ASSERT_EQ(rnh_comp_request(&req, nullptr), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	W.nframes = 0;
	KT_EXPECT_EQ(nh->rnh_output(nh, group_packet(0), RNH_OUT_LOCAL), 0);
	wait_delivered(1);
	KT_EXPECT_EQ(frames_to_group(), 2);
	KT_EXPECT_EQ(X.delivered, 1);
	// Without a family the composite sends nothing.
	struct iff_t *iff = nh->rnh_iff;
	nh->rnh_iff = nullptr;
	W.nframes = 0;
	KT_EXPECT_EQ(nh->rnh_output(nh, group_packet(0), RNH_OUT_LOCAL), ENOENT);
	KT_EXPECT_EQ(frames_to_group(), 0);
	nh->rnh_iff = iff;
	rnh_release_unheld(nh);
	restore();
}
