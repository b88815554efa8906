// The TNP network layer on a captured Ethernet device: fragmentation at the
// neighbour's MTU, reassembly and its bad cases, input checks, the control
// echo, local delivery, the Ethernet receive dispatch, address rules,
// stack-member entries and hello learning.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/kernel.h"
#include "sys/net/if/if_var.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/nettnp/tnp_devrt.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/nettnp/tnp_fixture.h"

namespace {

using namespace tnptest;

struct mbuf *payload(int len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_data = m->m_data.get() + 64;
	for (int i = 0; i < len; i++) {
		uint8_t b = (uint8_t)i;
		m_append(m, 1, &b);
	}
	return m;
}

// TNP fields of a captured frame.
int cap_len(int i) { return be16dec(cap.f[i] + 14 + TNP_OFF_LEN); }
uint8_t cap_frag(int i) { return cap.f[i][14 + TNP_OFF_FRAG]; }
uint16_t cap_seq(int i) { return be16dec(cap.f[i] + 14 + TNP_OFF_SEQ); }

void feed(node &n, struct mbuf *pkt) { tnp_receive(n.frame(pkt)); }

} // namespace

KTEST(Tnp, LargeDatagramLeavesInThreeFragments)
{
	node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	KT_ASSERT_TRUE(n.peer != nullptr);
	KT_ASSERT_EQ(tnp_output_internal(payload(3000), 5, 0, TNP_PROTO_UDP, nullptr, nullptr, 0), 0);
	KT_ASSERT_EQ(cap.n, 3);
	const int lens[3] = { 1484, 1484, 32 };
	const uint8_t frags[3] = { 0x80, 0x81, 0x02 };
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(cap_len(i), lens[i]);
		KT_EXPECT_EQ(cap_frag(i), frags[i]);
		KT_EXPECT_EQ(cap_seq(i), cap_seq(0));
		KT_EXPECT_EQ(cap.len[i], 14 + 16 + lens[i]);
		KT_EXPECT_EQ(be16dec(cap.f[i] + 12), ETHERTYPE_TNP);
		KT_EXPECT_EQ(memcmp(cap.f[i], peer_mac, 6), 0);
		KT_EXPECT_EQ(memcmp(cap.f[i] + 6, our_mac, 6), 0);
		KT_EXPECT_EQ(be32dec(cap.f[i] + 14 + TNP_OFF_LDST), 5u);
		KT_EXPECT_EQ(be32dec(cap.f[i] + 14 + TNP_OFF_LSRC), 4u);
	}
	// The data follows on: the second fragment starts at payload byte 1484.
	KT_EXPECT_EQ(cap.f[1][30], (uint8_t)1484);
	KT_EXPECT_EQ(tnpstat.out[TNPS_FRAGMENTED], 1u);
}

KTEST(Tnp, FragmentOnlyPastTheMtu)
{
	node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	struct {
		int len;
		int frames;
		uint8_t first, last;
	} cases[] = { { 1484, 1, 0x00, 0x00 }, { 1485, 2, 0x80, 0x01 }, { 8, 1, 0x00, 0x00 } };
	for (auto &c : cases) {
		cap.n = 0;
		KT_EXPECT_EQ(tnp_output_internal(payload(c.len), 5, 0, TNP_PROTO_UDP, nullptr, nullptr, 0), 0);
		KT_ASSERT_EQ(cap.n, c.frames);
		KT_EXPECT_EQ(cap_frag(0), c.first);
		KT_EXPECT_EQ(cap_frag(cap.n - 1), c.last);
	}
}

KTEST(Tnp, OutputRefusals)
{
	node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	KT_EXPECT_EQ(tnp_output_internal(payload(8), 0, 0, TNP_PROTO_UDP, nullptr, nullptr, 0), EHOSTUNREACH);
	KT_EXPECT_EQ(tnp_output_internal(payload(8), 9, 0, TNP_PROTO_UDP, nullptr, nullptr, 0), EHOSTUNREACH);
	KT_EXPECT_EQ(tnp_output_internal(payload(8), 5, 0, 7, nullptr, nullptr, 0), EPROTONOSUPPORT);
	// A datagram shorter than its transport header cannot take a checksum.
	KT_EXPECT_EQ(tnp_output_internal(payload(4), 5, 0, TNP_PROTO_UDP, nullptr, nullptr, 0), ENOBUFS);
	KT_EXPECT_EQ(cap.n, 0);
}

KTEST(Tnp, ReassemblyCases)
{
	struct step {
		uint8_t frag;
		uint16_t seq;
	};
	struct {
		const char *what;
		step s[5];
		int n;
		int delivered, dropped, flushes;
	} cases[] = {
		{ "in order", { { 0x80, 7 }, { 0x81, 7 }, { 0x02, 7 } }, 3, 1, 0, 0 },
		{ "a missing middle", { { 0x80, 7 }, { 0x02, 7 } }, 2, 0, 1, 1 },
		{ "no first", { { 0x81, 7 } }, 1, 0, 1, 0 },
		{ "a new first restarts", { { 0x80, 7 }, { 0x80, 8 }, { 0x81, 8 }, { 0x02, 8 } }, 4, 1, 0, 1 },
		{ "an overlapping repeat", { { 0x80, 7 }, { 0x81, 7 }, { 0x81, 7 }, { 0x02, 7 } }, 4, 0, 2, 1 },
		{ "another packet's fragment", { { 0x80, 7 }, { 0x81, 9 } }, 2, 0, 1, 1 },
	};
	node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	for (auto &c : cases) {
		install_upper();
		tnp_dropQ(&n.peer->fraq);
		uint64_t d0 = tnpstat.in[TNPS_FRAG_DROPPED], f0 = tnpstat.in[TNPS_FRAG_FLUSHES];
		for (int i = 0; i < c.n; i++)
			feed(n, packet(2, TNP_PROTO_UDP, 4, 5, 100, c.s[i].frag, c.s[i].seq));
		KT_EXPECT_EQ(up.udp, c.delivered);
		KT_EXPECT_EQ(tnpstat.in[TNPS_FRAG_DROPPED] - d0, (uint64_t)c.dropped);
		KT_EXPECT_EQ(tnpstat.in[TNPS_FRAG_FLUSHES] - f0, (uint64_t)c.flushes);
		if (c.delivered) {
			KT_EXPECT_EQ(up.last_len, 16 + 300);
			KT_EXPECT_EQ(be16dec(up.last + TNP_OFF_LEN), 300);
			// The pieces are joined in order: byte 100 is the second's first.
			KT_EXPECT_EQ(up.last[16 + 100], 0);
			KT_EXPECT_EQ(up.last[16 + 99], 99);
		}
	}
}

KTEST(Tnp, FragmentsFromStrangersAreDropped)
{
	node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	install_upper();
	feed(n, packet(2, TNP_PROTO_UDP, 4, 9, 100, 0x80));
	KT_EXPECT_EQ(tnpstat.in[TNPS_FRAG_DROPPED], 1u);
}

// A flood of fragments that never completes stays within the queue's
// limits; each overflow flushes it.
KTEST(Tnp, FragmentFloodStaysBounded)
{
	node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	install_upper();
	for (int i = 0; i < 400; i++)
		feed(n, packet(2, TNP_PROTO_UDP, 4, 5, 1484, (uint8_t)(0x80 | (i % 128)), 7));
	KT_EXPECT_LE(n.peer->fraq.ifq_pkts, TNP_FRAQ_PKTS);
	KT_EXPECT_LE((uint32_t)n.peer->fraq.ifq_len, TNP_FRAQ_BYTES + 1500);
	KT_EXPECT_GT(tnpstat.in[TNPS_FRAG_FLUSHES], 0u);
	KT_EXPECT_EQ(up.udp, 0);
}

// Pieces that add up to more than the 16-bit length field are refused
// rather than delivered with a wrapped length.
KTEST(Tnp, ReassemblyPastTheLengthFieldIsRefused)
{
	node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	install_upper();
	for (int i = 0; i < 44; i++)
		feed(n, packet(2, TNP_PROTO_UDP, 4, 5, 1484, (uint8_t)(0x80 | i), 7));
	feed(n, packet(2, TNP_PROTO_UDP, 4, 5, 1484, 44, 7));
	KT_EXPECT_EQ(up.udp, 0);
	KT_EXPECT_EQ(tnpstat.in[TNPS_FRAG_DROPPED], 1u);
	KT_EXPECT_EQ(n.peer->fraq.ifq_pkts, 0u);
}

KTEST(Tnp, InputChecks)
{
	node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	install_upper();
	// Version 0: counted under version 0 and dropped.
	feed(n, packet(0, TNP_PROTO_UDP, 4, 5, 20));
	KT_EXPECT_EQ(tnpstat.in[TNPS_VERSION + 0], 1u);
	KT_EXPECT_EQ(up.udp, 0);
	// Another node's packet: dropped.
	feed(n, packet(2, TNP_PROTO_UDP, 7, 5, 20));
	KT_EXPECT_EQ(up.udp, 0);
	// Trailing bytes past the length field are cut.
	struct mbuf *m = packet(2, TNP_PROTO_UDP, 4, 5, 30);
	be16enc(mtod(m, uint8_t *) + TNP_OFF_LEN, 20);
	feed(n, m);
	KT_EXPECT_EQ(up.udp, 1);
	KT_EXPECT_EQ(up.last_len, 16 + 20);
	// Runts: shorter than either header.
	uint8_t runt[5] = { 0x34, 0, 0, 0, 0 };
	feed(n, m_devget((char *)runt, sizeof(runt), 0, 0, nullptr));
	struct mbuf *half = packet(3, TNP_PROTO_UDP, 4, 5, 0);
	m_adj(half, -4);
	feed(n, half);
	KT_EXPECT_EQ(up.udp, 1);
	// A frame shorter than an Ethernet header.
	uint8_t tiny[6] = {};
	struct mbuf *t = m_devget((char *)tiny, sizeof(tiny), 0, n.ifl->ifl_index, nullptr);
	tnp_receive(t);
	KT_EXPECT_EQ(up.udp, 1);
}

KTEST(Tnp, EchoRequestIsAnsweredAndRepliesGoToRawSockets)
{
	node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	install_upper();
	struct mbuf *m = packet(2, TNP_PROTO_CONTROL, 4, 5, 12);
	uint8_t *p = mtod(m, uint8_t *) + 16;
	be16enc(p + 2, 1);
	p[8] = 0xab;
	feed(n, m);
	KT_ASSERT_EQ(cap.n, 1);
	const uint8_t *r = cap.f[0] + 14;
	KT_EXPECT_EQ(r[0] & 0xf, TNP_PROTO_CONTROL);
	KT_EXPECT_EQ(be32dec(r + TNP_OFF_LDST), 5u);
	KT_EXPECT_EQ(be16dec(r + 16 + 2), 2);
	KT_EXPECT_EQ(r[16 + 8], 0xab);
	KT_EXPECT_EQ(be16dec(r + TNP_OFF_LEN), 12);
	m = packet(2, TNP_PROTO_CONTROL, 4, 5, 8);
	be16enc(mtod(m, uint8_t *) + 16 + 2, 2);
	feed(n, m);
	KT_EXPECT_EQ(up.raw, 1);
	KT_EXPECT_EQ(cap.n, 1);
}

KTEST(Tnp, OwnAddressLoopsBackWithoutTheWire)
{
	node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	install_upper();
	KT_EXPECT_EQ(tnp_output_internal(payload(40), 4, 0, TNP_PROTO_UDP, nullptr, nullptr, 0), 0);
	for (int i = 0; i < 50 && up.udp == 0; i++)
		pause("tnplo", 1);
	KT_EXPECT_EQ(up.udp, 1);
	KT_EXPECT_EQ(up.last_len, 16 + 40);
	KT_EXPECT_EQ(cap.n, 0);
}

KTEST(Tnp, EthernetReceiveQueuesOnlyTnpOnTnpUnits)
{
	node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	install_upper();
	// A device without the family.
	struct ether_dev ed2 = {};
	ed2.ed_output = capture_output;
	auto *me = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(me->ifd_name, "me0", sizeof(me->ifd_name));
	KT_ASSERT_EQ(me_ifattach(me, &ed2), 0);
	me_ether_input(me, n.frame(packet(2, TNP_PROTO_UDP, 4, 5, 20)));
	KT_EXPECT_EQ(ed2.ed_noproto, 1u);
	// Another Ethernet type on the TNP unit.
	struct mbuf *ip = n.frame(packet(2, TNP_PROTO_UDP, 4, 5, 20));
	be16enc(mtod(ip, uint8_t *) + 12, 0x0800);
	ether_input_internal(n.ifl, ip);
	KT_EXPECT_EQ(n.ed.ed_noproto, 1u);
	// A full queue drops and counts.
	uint32_t saved = tnpintrq.ifq_maxpkts;
	tnpintrq.ifq_maxpkts = 0;
	ether_input_internal(n.ifl, n.frame(packet(2, TNP_PROTO_UDP, 4, 5, 20)));
	KT_EXPECT_EQ(tnpintrq.ifq_drops, 1);
	tnpintrq.ifq_maxpkts = saved;
	// A TNP frame on the TNP unit reaches TNP through the dispatcher.
	ether_input_internal(n.ifl, n.frame(packet(2, TNP_PROTO_UDP, 4, 5, 20)));
	for (int i = 0; i < 50 && up.udp == 0; i++)
		pause("tnpin", 1);
	KT_EXPECT_EQ(up.udp, 1);
}

KTEST(Tnp, AddressRules)
{
	node n(4, 0);
	KT_ASSERT_EQ(n.setup_error, 0);
	KT_EXPECT_EQ(tnp_local_addr, 4u);
	// One address per family.
	KT_EXPECT_EQ(configure(n.ifd, 4), EPERM);
	struct ether_dev ed2 = {};
	ed2.ed_output = capture_output;
	auto *d2 = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d2->ifd_name, "bme1", sizeof(d2->ifd_name));
	KT_ASSERT_EQ(ether_ifattach(d2, &ed2), 0);
	// A second unit must use the same local address.
	KT_EXPECT_EQ(configure(d2, 5), EINVAL);
	KT_EXPECT_EQ(configure(d2, 4), 0);
	// Route table 2 cannot take an address.
	auto *d3 = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d3->ifd_name, "bme2", sizeof(d3->ifd_name));
	KT_ASSERT_EQ(ether_ifattach(d3, &ed2), 0);
	struct iff_t *f = nullptr;
	struct ifl_t *u3 = ifl_find(d3, 0);
	KT_ASSERT_EQ(tnp_ether_iffconfig(u3, nullptr, 1, 0, 0, 2, &f), 0);
	KT_EXPECT_EQ(address_request(IFR_ADD, u3, 4), EINVAL);
	// Each unit got its local and broadcast entries.
	KT_EXPECT_TRUE(tnp_neighbor_lookup(4, ifl_find(d2, 0)) != nullptr);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(TNP_BROADCAST, ifl_find(d2, 0)) != nullptr);
	// The family refuses MTUs below 64 and keeps the device's as a ceiling.
	KT_EXPECT_EQ(tnp_ether_iffconfig(u3, nullptr, 1, 63, 0, 0, &f), EINVAL);
	KT_EXPECT_EQ(tnp_local_addr_to_ipv4(), 0x04000080u);   // 128.0.0.4 in network order
}

// The address request reads the message record a daemon's request
// decodes to: a /32 local prefix and nothing else.
KTEST(Tnp, AddressRequestReadsTheDaemonsMessage)
{
	node n(4, 0);
	KT_ASSERT_EQ(n.setup_error, 0);
	KT_EXPECT_EQ(tnp_local_addr, 4u);
	struct ether_dev ed2 = {};
	ed2.ed_output = capture_output;
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, "bme3", sizeof(d->ifd_name));
	KT_ASSERT_EQ(ether_ifattach(d, &ed2), 0);
	struct ifl_t *u = ifl_find(d, 0);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(tnp_ether_iffconfig(u, nullptr, 1, 0, 0, 0, &f), 0);
	struct {
		const char *what;
		uint16_t plen;
		uint32_t have;           // address bytes the message holds
		bool dest, bcast;
		int error;
	} cases[] = {
		{ "a /24", 24, 4, false, false, EINVAL },
		{ "fewer bytes than the length", 32, 2, false, false, EINVAL },
		{ "a destination", 32, 4, true, false, EINVAL },
		{ "a broadcast", 32, 4, false, true, EINVAL },
		{ "the /32", 32, 4, false, false, 0 },
	};
	for (const auto &c : cases) {
		address_msg msg(4, c.plen);
		msg.m->local.addr.len = c.have;
		if (c.dest) {
			msg.m->dst.plen = 32;
			msg.m->dst.addr = msg.m->local.addr;
		}
		if (c.bcast) {
			msg.m->bcast.plen = 32;
			msg.m->bcast.addr = msg.m->local.addr;
		}
		KT_EXPECT_EQ(address_request(IFR_ADD, u, msg), c.error);
		KT_EXPECT_EQ(f->iff_addrs != nullptr, c.error == 0);
	}
	KT_EXPECT_TRUE(f->iff_addrs != nullptr);
	KT_EXPECT_EQ(address_request(IFR_GET, u, 4), 0);
	KT_EXPECT_EQ(address_request(IFR_GET, u, 5), ENOENT);
	KT_EXPECT_EQ(address_request(IFR_DELETE, u, 4), 0);
	KT_EXPECT_TRUE(f->iff_addrs == nullptr);
}

namespace {
bool m3_present(int idx) { return idx == 3; }
int m3_mode(int, int *mode)
{
	*mode = 2;
	return 0;
}
const struct tnp_devrt_source member3 = { nullptr, m3_present, m3_mode, nullptr };
}

KTEST(Tnp, StackMemberEntries)
{
	node n(4, 0);
	KT_ASSERT_EQ(n.setup_error, 0);
	tnp_devrt_register(&member3);
	tnp_process_devrt_table();
	struct tnp_neighbor *m = tnp_neighbor_lookup(16 + 3, n.ifl);
	KT_ASSERT_TRUE(m != nullptr);
	const uint8_t mac[6] = { 0x00, 0x0b, 0xca, 0xfe, 0x00, 0x03 };
	KT_EXPECT_EQ(memcmp(m->ether_hdr, mac, 6), 0);
	KT_EXPECT_EQ(m->local, 1);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(6, n.ifl) != nullptr);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(1, n.ifl) == nullptr);
	// Repeating the event changes nothing; a delete removes both.
	tnp_devrt_update_neighbor_table(2, 3, 2);
	KT_EXPECT_EQ(tnp_neighbor_lookup(16 + 3, n.ifl), m);
	tnp_devrt_update_neighbor_table(3, 3, 2);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(16 + 3, n.ifl) == nullptr);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(6, n.ifl) == nullptr);
	// The routing engine's own entry survives a member delete.
	tnp_devrt_update_neighbor_table(3, 4 - 16, 0);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(4, n.ifl) != nullptr);
	tnp_devrt_register(nullptr);
}

KTEST(Tnp, HellosAddNeighboursAndOversizedOnesAreIgnored)
{
	node n(4, 0);
	KT_ASSERT_EQ(n.setup_error, 0);
	tnp_disable_hello = 0;
	feed(n, hello_packet(2, 0x20));
	struct tnp_neighbor *a = tnp_neighbor_lookup(0x20, n.ifl);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(0x21, n.ifl) != nullptr);
	KT_EXPECT_EQ(memcmp(a->ether_hdr, peer_mac, 6), 0);
	KT_EXPECT_EQ(a->version, 3);
	KT_EXPECT_EQ(a->local, 0);
	KT_EXPECT_NE(a->expire, 0);
	KT_EXPECT_EQ(tnp_neighbor_count[3], 2u);
	// Ten entries: the whole hello is ignored.
	feed(n, hello_packet(10, 0x30));
	KT_EXPECT_TRUE(tnp_neighbor_lookup(0x30, nullptr) == nullptr);
	// Deleting a neighbour empties its reassembly queue.
	feed(n, packet(2, TNP_PROTO_UDP, 4, 0x20, 100, 0x80));
	KT_EXPECT_EQ(a->fraq.ifq_pkts, 1u);
	tnp_neighbor_delete(a);
	KT_EXPECT_EQ(a->fraq.ifq_pkts, 0u);
	KT_EXPECT_EQ(tnp_neighbor_count[3], 1u);
}

#include "platform/ztseries/sys/platform_props.h"

// On a global virtual chassis the source takes the chassis form the
// destination uses, when that form is one of ours.
KTEST(Tnp, VirtualChassisSourceFollowsTheDestination)
{
	node n(4, 0x03000005);
	KT_ASSERT_EQ(n.setup_error, 0);
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr);
	tnp_set_master_re(2);   // the system state of an engine not yet decided
	tnp_chassis_id = 3;
	tnp_addr_chassis_server = 0x03000004;
	tnp_master_re = 1;
	KT_EXPECT_EQ(tnp_output_internal(payload(8), 0x03000005, 0, TNP_PROTO_UDP, nullptr, nullptr, 0), 0);
	wpf->props->vc_tnp_mode = 1;
	KT_EXPECT_EQ(tnp_output_internal(payload(8), 0x03000005, 0, TNP_PROTO_UDP, nullptr, nullptr, 0), 0);
	wpf->props->vc_tnp_mode = 0;
	KT_ASSERT_EQ(cap.n, 2);
	// Without the mode the plain local address goes; with it, the chassis
	// form of it.
	KT_EXPECT_EQ(be32dec(cap.f[0] + 14 + TNP_OFF_LSRC), 4u);
	KT_EXPECT_EQ(be32dec(cap.f[1] + 14 + TNP_OFF_LSRC), 0x03000004u);
}

// The address record carries its local next hop, keyed by the TNP socket
// address; deleting the address releases it and (on this stacking product)
// forgets the local address, so another can be configured.
KTEST(Tnp, AddressHasLocalNextHop)
{
	node n(4, 0);
	KT_ASSERT_EQ(n.setup_error, 0);
	struct iff_t *iff = iff_find(n.ifl, AF_TNP);
	KT_ASSERT_TRUE(iff != nullptr && iff->iff_addrs != nullptr);
	auto *nh = static_cast<struct rnh_t *>(iff->iff_addrs->ifa_nh[1]);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_EQ(nh->rnh_type, 8);
	KT_EXPECT_TRUE(nh->rnh_iff == iff);
	KT_EXPECT_EQ(nh->rnh_af, AF_TNP);
	KT_EXPECT_EQ(nh->rnh_rtb_index, iff->iff_rtbid);
	KT_ASSERT_TRUE(nh->rnh_addr != nullptr);
	KT_EXPECT_EQ(nh->rnh_addr[0], 8);
	KT_EXPECT_EQ(nh->rnh_addr[1], AF_TNP);
	uint32_t key;
	memcpy(&key, nh->rnh_addr + 4, 4);
	KT_EXPECT_EQ(key, 4u);
	uint32_t index = nh->rnh_index;
	KT_EXPECT_NE(index, 0u);
	KT_EXPECT_TRUE(nhid_lookup_idx(index) == nh);

	KT_EXPECT_EQ(unconfigure(n.ifd, 5), ENOENT);
	KT_ASSERT_EQ(unconfigure(n.ifd, 4), 0);
	KT_EXPECT_TRUE(iff->iff_addrs == nullptr);
	KT_EXPECT_TRUE(nhid_lookup_idx(index) != nh);
	KT_EXPECT_EQ(tnp_local_addr, 0u);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(4, n.ifl) == nullptr);
	KT_EXPECT_EQ(configure(n.ifd, 6), 0);
	KT_EXPECT_EQ(tnp_local_addr, 6u);
}

// A sub-domain routing engine takes no entries of another sub-domain.
KTEST(Tnp, OtherSubDomainsAreRefused)
{
	node n(4, 0);
	KT_ASSERT_EQ(n.setup_error, 0);
	struct {
		uint8_t own_sd;
		uint32_t addr;
		bool added;
	} cases[] = {
		{ 3, 62u << 24 | 3u << 8 | 4, true },
		{ 3, 62u << 24 | 5u << 8 | 4, false },
		{ 3, 31u << 24 | 5u << 8 | 4, false },
		{ 3, 1u << 24 | 5u << 8 | 4, true },    // not a sub-domain chassis
		{ 3, 62u << 24 | 4, true },             // no sub-domain id
		{ 0, 62u << 24 | 5u << 8 | 4, true },   // not a sub-domain routing engine
	};
	for (auto &c : cases) {
		qzv_sd_qvx_id = c.own_sd;
		struct tnp_nbr_key key = { 1500, 0, c.addr };
		struct tnp_neighbor *nb = tnp_neighbor_add(&key, 3, peer_mac, 0, n.ifl, 0);
		KT_EXPECT_EQ(nb != nullptr, c.added);
		tnp_neighbor_delete(nb);
	}
	qzv_sd_qvx_id = 0;
}

// A loaded component may keep local entries on a sub-domain routing engine:
// they survive a delete, remote ones do not, and without the switch or the
// sub-domain every entry goes.
KTEST(Tnp, SkipLocalDeleteKeepsLocalEntriesOfASubDomainEngine)
{
	node n(4, 0);
	KT_ASSERT_EQ(n.setup_error, 0);
	struct {
		int skip;
		uint8_t sd;
		int local;
		bool kept;
	} cases[] = {
		{ 1, 3, 1, true },
		{ 1, 3, 0, false },
		{ 0, 3, 1, false },
		{ 1, 0, 1, false },
	};
	for (auto &c : cases) {
		struct tnp_nbr_key key = { 1500, 0, 0x01000009 };
		struct tnp_neighbor *nb = tnp_neighbor_add(&key, 3, peer_mac, 0, n.ifl, c.local);
		KT_ASSERT_TRUE(nb != nullptr);
		tnp_skip_local_addr_delete = c.skip;
		qzv_sd_qvx_id = c.sd;
		tnp_neighbor_delete(nb);
		KT_EXPECT_EQ(tnp_neighbor_lookup(0x01000009, n.ifl) != nullptr, c.kept);
		tnp_skip_local_addr_delete = 0;
		qzv_sd_qvx_id = 0;
		tnp_neighbor_delete(tnp_neighbor_lookup(0x01000009, n.ifl));
	}
}
