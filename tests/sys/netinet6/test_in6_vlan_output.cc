// IPv6 group output of a VLAN unit: 33:33 and the group's last four bytes
// in a plain 14-byte header from the VLAN device's address, the next hop's
// index in the receive word, fragments above the MTU; a device that
// cannot send counts the drop.
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/ip6_var.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

using namespace nd6test;

uint32_t vo6_rcv[FRAMES];

int vo6_capture(struct ether_dev *ed, struct mbuf *m)
{
	if (W.nframes < FRAMES)
		vo6_rcv[W.nframes] = m->m_pkthdr.rcvidx;
	return capture(ed, m);
}

// An IPv6 packet of len payload bytes to the group ff02::1:ffXX:YYZZ
// whose last three bytes are low.
struct mbuf *vo6_packet(uint32_t low, int len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	uint8_t h[40] = {};
	h[0] = 0x60;
	be16enc(h + 4, (uint16_t)len);
	h[6] = 59;
	h[7] = 1;
	const struct in6_addr s = a6("fe80::1");
	memcpy(h + 8, &s, 16);
	const uint8_t d[16] = { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, (uint8_t)(low >> 16), (uint8_t)(low >> 8),
		(uint8_t)low };
	memcpy(h + 24, d, 16);
	m_append(m, 40, h);
	static uint8_t zero[2048];
	m_append(m, len, zero);
	return m;
}

int vo6_moutput(struct mbuf *m, struct rnh_t *nh)
{
	struct iffp_moutput_args a = { m, nh };
	return W.iff->iff_procs->slot[IFFP_MOUTPUT](W.iff, &a, 0);
}

} // namespace

KTEST(In6VlanOutput, GroupFramesOfAVlanUnit)
{
	KT_ASSERT_TRUE(make());
	W.iff->iff_procs = &in6_vlan_linkprocs;
	W.ed.ed_output = vo6_capture;
	struct rnh_t *nh = rttest::plain_nh(RNH_UNICAST);
	nh->rnh_index = 0x2345;
	W.nframes = 0;
	KT_ASSERT_EQ(vo6_moutput(vo6_packet(0x345678, 8), nh), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	const uint8_t want[6] = { 0x33, 0x33, 0xff, 0x34, 0x56, 0x78 };
	KT_EXPECT_EQ(memcmp(W.frames[0].b, want, 6), 0);
	KT_EXPECT_EQ(memcmp(W.frames[0].b + 6, our_mac, 6), 0);
	KT_EXPECT_EQ(be16dec(W.frames[0].b + 12), ETHERTYPE_IPV6);
	KT_EXPECT_EQ(W.frames[0].len, 14 + 40 + 8);
	KT_EXPECT_EQ(vo6_rcv[0], 0x2345u);
	// without a next hop the receive word is 0
	KT_ASSERT_EQ(vo6_moutput(vo6_packet(0x000002, 8), nullptr), 0);
	KT_ASSERT_EQ(W.nframes, 2);
	KT_EXPECT_EQ(vo6_rcv[1], 0u);

	// above the family MTU: fragments, each with the same header
	KT_ASSERT_EQ(vo6_moutput(vo6_packet(0x345678, 1800), nh), 0);
	KT_ASSERT_EQ(W.nframes, 4);
	for (int i = 2; i < 4; i++) {
		KT_EXPECT_EQ(memcmp(W.frames[i].b, want, 6), 0);
		KT_EXPECT_EQ(W.frames[i].b[14 + 6], 44);   // a fragment header follows
	}

	// a device out of buffers: a counted drop, nothing sent
	const uint64_t drops = W.ed.ed_odrops;
	W.ed.ed_unusable = 1;
	KT_EXPECT_EQ(vo6_moutput(vo6_packet(0x000001, 8), nh), ENOBUFS);
	W.ed.ed_unusable = 0;
	KT_EXPECT_EQ(W.ed.ed_odrops, drops + 1);
	KT_EXPECT_EQ(W.nframes, 4);
}

namespace {

// An IPv6 packet of len payload bytes from 2001:db8::1 to dst.
struct mbuf *vo6_unicast(const char *dst, int len)
{
	struct mbuf *m = vo6_packet(0, len);
	const struct in6_addr s = a6("2001:db8::1"), d = a6(dst);
	m_copyback(m, 8, 16, reinterpret_cast<const uint8_t *>(&s));
	m_copyback(m, 24, 16, reinterpret_cast<const uint8_t *>(&d));
	return m;
}

} // namespace

// A VLAN unit's packets to a resolved neighbour leave through neighbour
// discovery's output as the VLAN device's: the neighbour's MAC in a plain
// 14-byte header from the device's address, the entry's index in the
// receive word, fragments each with that header; a next hop without a
// neighbour address is a counted drop unless the packet has its header.
KTEST(In6VlanOutput, UnicastFramesOfAVlanUnit)
{
	KT_ASSERT_TRUE(make());
	struct ndnh *nn = learnt_solicitor("2001:db8::2");
	KT_ASSERT_TRUE(nn != nullptr && nn->nn_have_mac);
	W.iff->iff_procs = &in6_vlan_linkprocs;
	W.ed.ed_output = vo6_capture;
	struct rnh_t *nh = &nn->nn_rnh;
	W.nframes = 0;
	KT_ASSERT_EQ(nh->rnh_output(nh, vo6_unicast("2001:db8::2", 8), 0), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(memcmp(W.frames[0].b, peer_mac, 6), 0);
	KT_EXPECT_EQ(memcmp(W.frames[0].b + 6, our_mac, 6), 0);
	KT_EXPECT_EQ(be16dec(W.frames[0].b + 12), ETHERTYPE_IPV6);
	KT_EXPECT_EQ(W.frames[0].len, 14 + 40 + 8);
	KT_EXPECT_EQ(W.frames[0].b[14] >> 4, 6);
	KT_EXPECT_EQ(vo6_rcv[0], nh->rnh_index);

	// above the family MTU: fragments, each behind the same header
	KT_ASSERT_EQ(nh->rnh_output(nh, vo6_unicast("2001:db8::2", 1800), 0), 0);
	KT_ASSERT_EQ(W.nframes, 3);
	for (int i = 1; i < 3; i++) {
		KT_EXPECT_EQ(memcmp(W.frames[i].b, peer_mac, 6), 0);
		KT_EXPECT_EQ(be16dec(W.frames[i].b + 12), ETHERTYPE_IPV6);
		KT_EXPECT_EQ(W.frames[i].b[14 + 6], 44);
		KT_EXPECT_EQ(vo6_rcv[i], nh->rnh_index);
	}

	// a source given to the entry is the frame's
	const uint8_t vmac[6] = { 0x00, 0x00, 0x5e, 0x00, 0x02, 0x07 };
	struct in_ether_setlocal_args sl = { nh, vmac };
	KT_ASSERT_EQ(iffp6_slot(W.iff, IFFP6_SETLOCAL)(W.iff, &sl, 0), 0);
	KT_ASSERT_EQ(nh->rnh_output(nh, vo6_unicast("2001:db8::2", 8), 0), 0);
	KT_ASSERT_EQ(W.nframes, 4);
	KT_EXPECT_EQ(memcmp(W.frames[3].b + 6, vmac, 6), 0);

	// no neighbour address: a counted drop; a packet with its link
	// header goes as it is
	iff_proc_t out = iffp6_slot(W.iff, IFFP6_OUTPUT);
	KT_ASSERT_TRUE(out != nullptr);
	struct rnh_t *plain = rttest::plain_nh(RNH_UNICAST);
	plain->rnh_iff = W.iff;
	uint64_t drops = W.ed.ed_odrops;
	struct iffp_output_args oa = { plain, vo6_unicast("2001:db8::2", 8) };
	KT_EXPECT_EQ(out(W.iff, &oa, 0), EHOSTUNREACH);
	KT_EXPECT_EQ(W.ed.ed_odrops, drops + 1);
	KT_EXPECT_EQ(W.nframes, 4);
	struct mbuf *framed = vo6_unicast("2001:db8::2", 8);
	framed->m_flags |= M_L2_HDR_DONE;
	oa = { plain, framed };
	KT_ASSERT_EQ(out(W.iff, &oa, 0), 0);
	KT_ASSERT_EQ(W.nframes, 5);
	KT_EXPECT_EQ(W.frames[4].len, 40 + 8);
	KT_EXPECT_EQ(W.frames[4].b[0] >> 4, 6);

	// a device out of buffers: a counted drop, nothing sent
	drops = W.ed.ed_odrops;
	W.ed.ed_unusable = 1;
	KT_EXPECT_EQ(nh->rnh_output(nh, vo6_unicast("2001:db8::2", 8), 0), ENOBUFS);
	W.ed.ed_unusable = 0;
	KT_EXPECT_EQ(W.ed.ed_odrops, drops + 1);
	KT_EXPECT_EQ(W.nframes, 5);
}

// A VLAN unit's packet to the link address its sender gave (ip6_output's
// layer-2 address tag): the last record's MAC in a plain 14-byte header
// from the VLAN device's address, receive word 0, fragments above the
// MTU; a list that is not whole records starting with 1 is a counted drop.
KTEST(In6VlanOutput, RawFramesToTheSendersLinkAddress)
{
	KT_ASSERT_TRUE(make());
	W.iff->iff_procs = &in6_vlan_linkprocs;
	W.ed.ed_output = vo6_capture;
	iff_proc_t raw = iffp_slot(W.iff, IFFP_RAWOUTPUT);
	KT_ASSERT_TRUE(raw != nullptr);
	uint8_t list[2 * IN_RAW_LLREC_LEN] = {};
	const uint32_t one = 1;
	memcpy(list, &one, 4);
	memcpy(list + IN_RAW_LLREC_LEN, &one, 4);
	memcpy(list + IN_RAW_LLREC_LEN + IN_RAW_LLREC_DST, peer_mac, 6);
	W.nframes = 0;
	struct iffp_rawoutput_args a = { vo6_unicast("2001:db8::2", 8), sizeof(list), list };
	KT_ASSERT_EQ(raw(W.iff, &a, 0), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(memcmp(W.frames[0].b, peer_mac, 6), 0);
	KT_EXPECT_EQ(memcmp(W.frames[0].b + 6, our_mac, 6), 0);
	KT_EXPECT_EQ(be16dec(W.frames[0].b + 12), ETHERTYPE_IPV6);
	KT_EXPECT_EQ(W.frames[0].len, 14 + 40 + 8);
	KT_EXPECT_EQ(vo6_rcv[0], 0u);

	a = { vo6_unicast("2001:db8::2", 1800), sizeof(list), list };
	KT_ASSERT_EQ(raw(W.iff, &a, 0), 0);
	KT_ASSERT_EQ(W.nframes, 3);
	for (int i = 1; i < 3; i++) {
		KT_EXPECT_EQ(memcmp(W.frames[i].b, peer_mac, 6), 0);
		KT_EXPECT_EQ(W.frames[i].b[14 + 6], 44);
	}

	const uint64_t drops = W.ed.ed_odrops;
	list[IN_RAW_LLREC_LEN] = 7;
	a = { vo6_unicast("2001:db8::2", 8), sizeof(list), list };
	KT_EXPECT_EQ(raw(W.iff, &a, 0), EINVAL);
	a = { vo6_unicast("2001:db8::2", 8), IN_RAW_LLREC_LEN + 1, list };
	KT_EXPECT_EQ(raw(W.iff, &a, 0), EINVAL);
	KT_EXPECT_EQ(W.ed.ed_odrops, drops + 2);
	KT_EXPECT_EQ(W.nframes, 3);
}
