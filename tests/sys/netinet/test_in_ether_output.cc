// IPv4 Ethernet output: the frame a resolved neighbour gets, fragments to
// the family MTU, multicast and raw destinations, ARP frames, and packets
// refused on a device that cannot send.
#include "sys/net/if/if_vnode.h"
#include "sys/net/route/rtb_vnode_aux.h"
#include "sys/netinet/ip_var.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;
using arptest::ip;

namespace {

const uint8_t nbr_mac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };

// A resolved neighbour at 192.0.2.7.
struct arpnh *resolved(void)
{
	sdl l2(nbr_mac);
	if (arp_req(RT_OP_ADD, ip(192, 0, 2, 7), l2.b) != 0)
		return nullptr;
	return entry(ip(192, 0, 2, 7));
}

uint16_t sum16(const uint8_t *h, int len)
{
	uint32_t s = 0;
	for (int i = 0; i < len; i += 2)
		s += (uint32_t)h[i] << 8 | h[i + 1];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)s;
}

} // namespace

// A 3000-byte packet over a 1500-byte MTU: three frames, each with the
// neighbour's link header, offsets 0, 185 and 370, more-fragments on all
// but the last, valid checksums, and the payload bytes where they were.
KTEST(InEtherOutput, FragmentsToTheMtu)
{
	make(1500);
	struct arpnh *an = resolved();
	KT_ASSERT_TRUE(an != nullptr);
	uint32_t before = ipstat.c[IPS_FRAGMENTED];
	KT_ASSERT_EQ(in_ether_output(&an->an_rnh, ip_packet(ip(198, 51, 100, 9), 3000, 77), 2), 0);
	KT_ASSERT_EQ(W.nframes, 3);
	KT_EXPECT_EQ(ipstat.c[IPS_FRAGMENTED] - before, 1u);
	struct { int len; uint16_t field; int first_payload; } want[3] = {
		{ 14 + 1500, 0x2000 | 0, 0 }, { 14 + 1500, 0x2000 | 185, 1480 }, { 14 + 40, 370, 2960 } };
	for (int i = 0; i < 3; i++) {
		const frame &f = W.frames[i];
		const uint8_t *h = f.b + 14;
		KT_EXPECT_EQ(f.len, want[i].len);
		KT_EXPECT_EQ(memcmp(f.b, nbr_mac, 6), 0);
		KT_EXPECT_EQ(memcmp(f.b + 6, our_mac, 6), 0);
		KT_EXPECT_EQ(be16dec(f.b + 12), ETHERTYPE_IP);
		KT_EXPECT_EQ(be16dec(h + 2), (uint16_t)(want[i].len - 14));
		KT_EXPECT_EQ(be16dec(h + 4), 77);
		KT_EXPECT_EQ(be16dec(h + 6), want[i].field);
		KT_EXPECT_EQ(sum16(h, 20), 0xffff);
		KT_EXPECT_EQ(h[20], (uint8_t)want[i].first_payload);
		KT_EXPECT_EQ(h[21], (uint8_t)(want[i].first_payload + 1));
	}
	// Don't-fragment set: refused whole.
	int n = W.nframes;
	KT_EXPECT_EQ(in_ether_output(&an->an_rnh, ip_packet(ip(198, 51, 100, 9), 3000, 78, 0x4000), 2), EMSGSIZE);
	KT_EXPECT_EQ(W.nframes, n);
	// At the MTU exactly: one frame.
	KT_ASSERT_EQ(in_ether_output(&an->an_rnh, ip_packet(ip(198, 51, 100, 9), 1500, 79), 2), 0);
	KT_EXPECT_EQ(W.nframes, n + 1);
	KT_EXPECT_EQ(W.frames[n].len, 1514);
}

// Options of a first fragment: later fragments carry only the copied ones.
KTEST(InEtherOutput, LaterFragmentsCarryCopiedOptions)
{
	make(576);
	struct arpnh *an = resolved();
	KT_ASSERT_TRUE(an != nullptr);
	struct mbuf *m = ip_packet(ip(198, 51, 100, 9), 1000, 5);
	// 8 bytes of options: a record-route (not copied, 4 bytes: 7,4,5,0 is
	// a 4-byte record) and a copied option 0x94 of length 4.
	const uint8_t opts[8] = { 7, 4, 5, 0, 0x94, 4, 0, 0 };
	struct mbuf *h = m_gethdr(M_WAITOK, MT_DATA);
	m_align(h, 28);
	h->m_len = 28;
	m_copydata(m, 0, 20, mtod(h, uint8_t *));
	memcpy(mtod(h, uint8_t *) + 20, opts, 8);
	mtod(h, uint8_t *)[0] = 0x47;
	be16enc(mtod(h, uint8_t *) + 2, 1008);
	m_adj(m, 20);
	h->m_next = m;
	h->m_pkthdr.len = 1008;
	m->m_flags &= ~M_PKTHDR;
	KT_ASSERT_EQ(in_ether_output(&an->an_rnh, h, 2), 0);
	KT_ASSERT_EQ(W.nframes, 2);
	// first: 28-byte header, (576 - 28) & ~7 = 544 payload bytes
	KT_EXPECT_EQ(W.frames[0].len, 14 + 28 + 544);
	KT_EXPECT_EQ(W.frames[0].b[14], 0x47);
	// second: 24-byte header (copied option only), the rest of 980 bytes
	KT_EXPECT_EQ(W.frames[1].len, 14 + 24 + 980 - 544);
	KT_EXPECT_EQ(W.frames[1].b[14], 0x46);
	KT_EXPECT_EQ(W.frames[1].b[14 + 20], 0x94);
	KT_EXPECT_EQ(be16dec(W.frames[1].b + 14 + 6), 544 / 8);
	KT_EXPECT_EQ(sum16(W.frames[1].b + 14, 24), 0xffff);
}

// Multicast: the group's low 23 bits; through a unicast or broadcast next
// hop, the broadcast address. Frames are marked flooded.
KTEST(InEtherOutput, MulticastDestinations)
{
	make();
	struct { uint32_t group; struct rnh_t *nh; uint8_t dst[6]; } cases[] = {
		{ ip(224, 128, 1, 2), nullptr, { 0x01, 0x00, 0x5e, 0x00, 0x01, 0x02 } },
		{ ip(239, 255, 255, 250), nullptr, { 0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa } },
		{ ip(224, 0, 0, 5), rttest::plain_nh(11), { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff } },
		{ ip(224, 0, 0, 6), rttest::plain_nh(RNH_UNICAST), { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff } },
	};
	for (auto &c : cases) {
		int n = W.nframes;
		KT_ASSERT_EQ(in_ether_moutput(W.iff, ip_packet(c.group, 100), c.nh), 0);
		KT_ASSERT_EQ(W.nframes, n + 1);
		KT_EXPECT_EQ(memcmp(W.frames[n].b, c.dst, 6), 0);
		KT_EXPECT_EQ(memcmp(W.frames[n].b + 6, our_mac, 6), 0);
		KT_EXPECT_EQ(W.frames[n].len, 114);
	}
}

// Raw output takes the destination from the last record; bad lists are
// refused and nothing is sent.
KTEST(InEtherOutput, RawOutputRecords)
{
	make();
	static uint8_t list[3 * 72 + 8];
	memset(list, 0, sizeof(list));
	for (int i = 0; i < 3; i++) {
		uint32_t one = 1;
		memcpy(list + 72 * i, &one, 4);
		for (int j = 0; j < 6; j++)
			list[72 * i + 5 + j] = (uint8_t)(0x10 * (i + 1) + j);
	}
	KT_ASSERT_EQ(in_ether_rawoutput(W.iff, ip_packet(ip(192, 0, 2, 3), 60), 144, list), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	const uint8_t second[6] = { 0x20, 0x21, 0x22, 0x23, 0x24, 0x25 };
	KT_EXPECT_EQ(memcmp(W.frames[0].b, second, 6), 0);
	uint32_t two = 2;
	memcpy(list + 72, &two, 4);
	// empty, a second record that does not start with 1, a part of a record
	struct { uint32_t len; int want; } bad[] = { { 0, EINVAL }, { 144, EINVAL }, { 100, EINVAL } };
	for (auto &b : bad)
		KT_EXPECT_EQ(in_ether_rawoutput(W.iff, ip_packet(ip(192, 0, 2, 3), 60), b.len, list), b.want);
	KT_EXPECT_EQ(W.nframes, 1);
}

// An ARP reply goes to the given rewrite's destination from the packet's
// sender hardware address; a request is broadcast and flooded.
KTEST(InEtherOutput, ArpFrames)
{
	make();
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m_align(m, 28);
	m->m_len = m->m_pkthdr.len = 28;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 28);
	const uint8_t sha[6] = { 0x02, 0xde, 0xad, 0xbe, 0xef, 0x01 };
	memcpy(p + 8, sha, 6);
	KT_ASSERT_EQ(in_ether_arpoutput(W.iff, m, 14, nbr_mac), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(memcmp(W.frames[0].b, nbr_mac, 6), 0);
	KT_EXPECT_EQ(memcmp(W.frames[0].b + 6, sha, 6), 0);
	KT_EXPECT_EQ(be16dec(W.frames[0].b + 12), ETHERTYPE_ARP);
	KT_EXPECT_EQ(W.frames[0].len, 42);
	// Too short to be an ARP packet: refused.
	struct mbuf *s = m_gethdr(M_WAITOK, MT_DATA);
	s->m_len = s->m_pkthdr.len = 10;
	KT_EXPECT_EQ(in_ether_arpoutput(W.iff, s, 14, nullptr), EINVAL);
	KT_EXPECT_EQ(W.nframes, 1);
}

// A device that is down or out of buffers frees the packet, counts one
// drop and says why.
KTEST(InEtherOutput, DownDeviceDrops)
{
	make();
	struct arpnh *an = resolved();
	KT_ASSERT_TRUE(an != nullptr);
	struct { uint32_t dev_flags, unit_flags; int want; } cases[] = {
		{ 0x1, 0, ENETDOWN }, { 0x2, 0, ENETDOWN }, { 0, 0x1, ENETDOWN }, { 0x200, 0, ENOBUFS },
	};
	for (auto &c : cases) {
		W.dev->ifd_flags = c.dev_flags;
		W.unit->ifl_flags = c.unit_flags;
		uint64_t drops = W.ed.ed_odrops;
		KT_EXPECT_EQ(in_ether_output(&an->an_rnh, ip_packet(ip(198, 51, 100, 9), 60), 2), c.want);
		KT_EXPECT_EQ(W.ed.ed_odrops - drops, 1u);
		KT_EXPECT_EQ(in_ether_moutput(W.iff, ip_packet(ip(224, 0, 0, 9), 60), nullptr), c.want);
	}
	KT_EXPECT_EQ(W.nframes, 0);
	W.dev->ifd_flags = 0;
	W.unit->ifl_flags = 0;
	// Up again, it sends.
	int n = W.nframes;
	KT_ASSERT_EQ(in_ether_output(&an->an_rnh, ip_packet(ip(198, 51, 100, 9), 60), 2), 0);
	KT_EXPECT_EQ(W.nframes, n + 1);
}

// On a virtual-node port a packet leaves with the 802.1Q tag of the table
// it was routed in, and its egress is charged to that table's unit; one
// that names no table is refused before anything is sent.
KTEST(InEtherOutput, AVirtualNodePortTagsWithTheTablesVlan)
{
	make();
	W.dev->ifd_flags |= IFD_F_VNODE_PATH;
	W.dev->ifd_media.ifm_porttype = VN_EXT_PORTTYPE;
	struct arpnh *an = resolved();
	KT_ASSERT_TRUE(an != nullptr);
	struct rt_table_req r = rttest::table_req(2, "vn-ether");
	r.flags = RTBRQ_VNODE;
	uint8_t a[RTB_TLV_SIZE] = {};
	le32enc(a, VN_TLV_SHARED_VLAN);
	le16enc(a + 4, 0x123);
	r.attrs = a;
	r.nattrs = 1;
	struct rtb *vt = nullptr;
	KT_ASSERT_EQ(rt_table_request(IF_OP_ADD, &r, &vt, nullptr), 0);
	const uint64_t temp = malloc_type_inuse(M_TEMP), unresolved = vnode_stats.egress_unresolved;
	struct mbuf *m = ip_packet(ip(198, 51, 100, 9), 100, 1);
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_VNODE_RTB, 2, M_NOWAIT);
	KT_ASSERT_TRUE(t != nullptr);
	memcpy(m_tag_data(t), &vt->rtb_id, 2);
	m_tag_prepend(m, t);
	KT_ASSERT_EQ(in_ether_output(&an->an_rnh, m, 2), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	const frame &f = W.frames[0];
	KT_EXPECT_EQ(f.len, 18 + 100);
	KT_EXPECT_EQ(memcmp(f.b, nbr_mac, 6), 0);
	KT_EXPECT_EQ(be16dec(f.b + 12), 0x8100);
	KT_EXPECT_EQ(be16dec(f.b + 14), 0x123);
	KT_EXPECT_EQ(be16dec(f.b + 16), ETHERTYPE_IP);
	// no unit of VLAN 0x123 on this port: the charge finds none
	KT_EXPECT_EQ(vnode_stats.egress_unresolved, unresolved + 1);
	const uint64_t no_tag = vnode_stats.rewrite_no_tag;
	KT_EXPECT_EQ(in_ether_output(&an->an_rnh, ip_packet(ip(198, 51, 100, 9), 100, 2), 2), ENOENT);
	KT_EXPECT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(vnode_stats.rewrite_no_tag, no_tag + 1);
	KT_EXPECT_EQ(malloc_type_inuse(M_TEMP), temp);
}
