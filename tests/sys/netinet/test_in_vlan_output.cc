// IPv4 output of a VLAN unit, against Ethernet's: group frames broadcast
// only through a broadcast next hop, every header is the plain 14 bytes
// from the device's address, the next hop's index rides in the receive
// word for the VLAN device (raw and ARP frames carry 0), and a neighbour
// with no rewrite or a bad raw list is a counted drop.
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/ip_var.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;
using arptest::ip;

namespace {

uint32_t vo_rcv[FRAMES];

int vo_capture(struct ether_dev *ed, struct mbuf *m)
{
	if (W.nframes < FRAMES)
		vo_rcv[W.nframes] = m->m_pkthdr.rcvidx;
	return capture(ed, m);
}

void vo_make()
{
	make();
	procs = in_vlan_linkprocs;
	W.ed.ed_output = vo_capture;
}

const uint8_t vo_bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

} // namespace

KTEST(InVlanOutput, GroupFramesAndTheReceiveWord)
{
	vo_make();
	struct rnh_t *uc = rttest::plain_nh(RNH_UNICAST), *bc = rttest::plain_nh(11);
	uc->rnh_index = 0x1234;
	bc->rnh_index = 0x1235;
	struct {
		uint32_t group;
		struct rnh_t *nh;
		uint8_t dst[6];
		uint32_t rcv;
	} cases[] = {
		{ ip(224, 128, 1, 2), nullptr, { 0x01, 0x00, 0x5e, 0x00, 0x01, 0x02 }, 0 },
		// Ethernet broadcasts through a unicast next hop; a VLAN maps the group
		{ ip(224, 0, 0, 6), uc, { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x06 }, 0x1234 },
		{ ip(224, 0, 0, 5), bc, { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }, 0x1235 },
	};
	for (auto &c : cases) {
		int n = W.nframes;
		KT_ASSERT_EQ(in_vlan_moutput(W.iff, ip_packet(c.group, 100), c.nh), 0);
		KT_ASSERT_EQ(W.nframes, n + 1);
		KT_EXPECT_EQ(memcmp(W.frames[n].b, c.dst, 6), 0);
		KT_EXPECT_EQ(memcmp(W.frames[n].b + 6, our_mac, 6), 0);
		KT_EXPECT_EQ(be16dec(W.frames[n].b + 12), ETHERTYPE_IP);
		KT_EXPECT_EQ(W.frames[n].len, 114);
		KT_EXPECT_EQ(vo_rcv[n], c.rcv);
	}

	// a resolved neighbour: its rewrite, and its next hop's index
	const uint8_t mac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	sdl l2(mac);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, ip(192, 0, 2, 7), l2.b), 0);
	struct arpnh *an = entry(ip(192, 0, 2, 7));
	KT_ASSERT_TRUE(an != nullptr);
	int n = W.nframes;
	KT_ASSERT_EQ(in_vlan_output(&an->an_rnh, ip_packet(ip(192, 0, 2, 7), 60), 0), 0);
	KT_ASSERT_EQ(W.nframes, n + 1);
	KT_EXPECT_EQ(memcmp(W.frames[n].b, mac, 6), 0);
	KT_EXPECT_EQ(vo_rcv[n], an->an_rnh.rnh_index);

	// no rewrite: nothing to put in front, a counted drop
	const uint64_t drops = W.ed.ed_odrops;
	const uint8_t l2len = an->an_l2len;
	an->an_l2len = 0;
	KT_EXPECT_EQ(in_vlan_output(&an->an_rnh, ip_packet(ip(192, 0, 2, 7), 60), 0), EHOSTUNREACH);
	KT_EXPECT_EQ(W.ed.ed_odrops, drops + 1);
	an->an_l2len = l2len;
	KT_EXPECT_EQ(W.nframes, n + 1);
}

KTEST(InVlanOutput, RawAndArpFrames)
{
	vo_make();
	static uint8_t list[2 * 72];
	memset(list, 0, sizeof(list));
	for (int i = 0; i < 2; i++) {
		uint32_t one = 1;
		memcpy(list + 72 * i, &one, 4);
		for (int j = 0; j < 6; j++)
			list[72 * i + 5 + j] = (uint8_t)(0x10 * (i + 1) + j);
	}
	struct mbuf *m = ip_packet(ip(192, 0, 2, 3), 60);
	m->m_pkthdr.rcvidx = 77;
	KT_ASSERT_EQ(in_vlan_rawoutput(W.iff, m, 144, list), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	const uint8_t second[6] = { 0x20, 0x21, 0x22, 0x23, 0x24, 0x25 };
	KT_EXPECT_EQ(memcmp(W.frames[0].b, second, 6), 0);
	KT_EXPECT_EQ(memcmp(W.frames[0].b + 6, our_mac, 6), 0);
	KT_EXPECT_EQ(vo_rcv[0], 0u);
	// a bad list is a counted drop
	const uint64_t drops = W.ed.ed_odrops;
	KT_EXPECT_EQ(in_vlan_rawoutput(W.iff, ip_packet(ip(192, 0, 2, 3), 60), 100, list), EINVAL);
	KT_EXPECT_EQ(W.ed.ed_odrops, drops + 1);

	// ARP: a request broadcast from the sender's address, a reply to the
	// given one; 14 bytes of header even when more is asked for
	const uint8_t sha[6] = { 0x02, 0xde, 0xad, 0xbe, 0xef, 0x01 }, to[6] = { 0x02, 0, 0, 0, 0, 9 };
	struct {
		int hdrlen;
		const uint8_t *dst;
		const uint8_t *want;
	} arps[] = { { 0, nullptr, vo_bcast }, { 14, to, to }, { 18, to, to } };
	for (auto &a : arps) {
		struct mbuf *p = m_gethdr(M_WAITOK, MT_DATA);
		m_align(p, 28);
		p->m_len = p->m_pkthdr.len = 28;
		memset(mtod(p, uint8_t *), 0, 28);
		memcpy(mtod(p, uint8_t *) + 8, sha, 6);
		p->m_pkthdr.rcvidx = 77;
		int n = W.nframes;
		KT_ASSERT_EQ(in_vlan_arpoutput(W.iff, p, a.hdrlen, a.dst), 0);
		KT_ASSERT_EQ(W.nframes, n + 1);
		KT_EXPECT_EQ(memcmp(W.frames[n].b, a.want, 6), 0);
		KT_EXPECT_EQ(memcmp(W.frames[n].b + 6, sha, 6), 0);
		KT_EXPECT_EQ(be16dec(W.frames[n].b + 12), ETHERTYPE_ARP);
		KT_EXPECT_EQ(W.frames[n].len, 42);
		KT_EXPECT_EQ(vo_rcv[n], 0u);
	}
}
