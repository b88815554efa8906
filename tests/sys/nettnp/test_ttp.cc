// Host packets from the forwarding engines: what malformed wrappings and
// TLVs cost (each dropped and counted once), the TLV handler table, an IPv4
// host packet reaching IPv4 input, and the one TTP socket.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/mbuf.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/nettnp/tnp.h"
#include "sys/nettnp/tnp_pcb.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/malloc.h"
#include "sys/nettnp/ttp.h"
#include "sys/net/netisr.h"
#include "sys/netiso/clnp.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/media/if_ether.h"
#include "sys/vm/uma.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/pic/wpic_rewrite.h"
#include "sys/proc.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/net/kt_bpf.h"
#include "tests/sys/netbridge/kt_irb.h"
#include "tests/sys/nettnp/tnp_fixture.h"
#include <initializer_list>

namespace {

// Bytes built up by the helpers below.
struct bytes_t {
	uint8_t b[512] = {};
	int len = 0;
	bytes_t() = default;
	bytes_t(std::initializer_list<uint8_t> l)
	{
		for (uint8_t v : l)
			b[len++] = v;
	}
};

struct tlv {
	uint8_t type;
	bytes_t value;
};

bytes_t filled(int len, uint8_t v)
{
	bytes_t r;
	memset(r.b, v, (size_t)len);
	r.len = len;
	return r;
}

// A wrapping of type, protocol and unit with the TLVs (the more bit on all
// but the last) and the payload; length_fix is added to the length field.
bytes_t wrapping(uint8_t type, uint8_t proto, uint32_t ifl, uint32_t hint, std::initializer_list<tlv> tlvs,
    const bytes_t &payload, int length_fix = 0)
{
	bytes_t r;
	r.len = TTP_HDR_LEN;
	r.b[0] = type;
	r.b[2] = proto;
	be32enc(&r.b[4], ifl);
	if (tlvs.size() != 0)
		hint |= TTP_HINT_TLVS;
	be32enc(&r.b[16], hint);
	size_t i = 0;
	for (const tlv &t : tlvs) {
		bool more = ++i < tlvs.size();
		be16enc(&r.b[r.len], (uint16_t)(t.type << 1 | (more ? 1 : 0)));
		r.b[r.len + 2] = 0;
		r.b[r.len + 3] = (uint8_t)t.value.len;
		memcpy(&r.b[r.len + 4], t.value.b, (size_t)t.value.len);
		r.len += 4 + t.value.len;
	}
	memcpy(&r.b[r.len], payload.b, (size_t)payload.len);
	r.len += payload.len;
	be16enc(&r.b[8], (uint16_t)(r.len - TTP_HDR_LEN + length_fix));
	return r;
}

bytes_t with(bytes_t b, int at, uint8_t v)
{
	b.b[at] = v;
	return b;
}

bytes_t be32(uint32_t v)
{
	bytes_t r;
	be32enc(r.b, v);
	r.len = 4;
	return r;
}

struct mbuf *to_mbuf(const bytes_t &b) { return m_devget((char *)b.b, b.len, 0, 0, nullptr); }

// TTP traffic flows (system-state word 19) for the test's life.
struct flowing {
	uint32_t saved = qzv_kernel_caps[QZV_CAP_MASTER2];
	flowing() { qzv_kernel_caps[QZV_CAP_MASTER2] = 1; }
	~flowing() { qzv_kernel_caps[QZV_CAP_MASTER2] = saved; }
};

// Counts a handler's calls; type 6 asks for the drop.
int tlv_calls[TTP_TLV_MAX_TYPES];
int test_handler(const uint8_t *v, int len, struct mbuf *)
{
	int t = len > 0 ? v[0] : 0;
	tlv_calls[t]++;
	return t != 6;
}

bytes_t ipv4_echo(uint32_t src, uint32_t dst, bool good_sum)
{
	bytes_t r;
	r.len = 28;
	uint8_t *p = r.b;
	p[0] = 0x45;
	be16enc(&p[2], 28);
	p[8] = 64;
	p[9] = 1;
	be32enc(&p[12], src);
	be32enc(&p[16], dst);
	be16enc(&p[10], in_cksum_buf(p, 20));
	if (!good_sum)
		p[10] ^= 0x5a;
	p[20] = 8;
	be16enc(&p[22], in_cksum_buf(&p[20], 8));
	return r;
}

} // namespace

KTEST(TtpInput, MalformedWrappingsAreDroppedAndCountedOnce)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	flowing f;
	uint32_t u = n.ifl->ifl_index;
	const bytes_t body = filled(8, 0xab);
	struct row {
		const char *what;
		bytes_t bytes;
		int counter;
	};
	const row rows[] = {
		{ "shorter than a header", filled(19, 3), TTPS_NOBUFS },
		{ "no unit", wrapping(3, 2, 0, 0, {}, body), TTPS_BADIFL },
		{ "unknown unit", wrapping(3, 2, 0x7ffffff0, 0, {}, body), TTPS_BADIFL },
		{ "output-only hint", wrapping(3, 2, u, 0x00200000, {}, body), TTPS_BADIFL },
		{ "unknown type", wrapping(9, 2, u, 0, {}, body), TTPS_BADTYPE },
		{ "nine TLVs",
		    wrapping(3, 2, u, 0,
			{ { 100, { 1 } }, { 100, { 1 } }, { 100, { 1 } }, { 100, { 1 } }, { 100, { 1 } }, { 100, { 1 } },
			    { 100, { 1 } }, { 100, { 1 } }, { 100, { 1 } } },
			body),
		    TTPS_TOOMANY_TLVS },
		{ "TLV past the length", wrapping(3, 2, u, 0, { { 100, { 1, 2, 3, 4 } } }, {}, -2), TTPS_TLV_PAST_LEN },
		{ "TLV hint with no room for one", wrapping(3, 2, u, TTP_HINT_TLVS, {}, body, -8), TTPS_TLV_PAST_LEN },
		{ "TLV hint on a bare header", wrapping(3, 2, u, TTP_HINT_TLVS, {}, {}), TTPS_NOBUFS },
		{ "TLV value past the packet", with(wrapping(3, 2, u, 0, { { 100, { 1, 2 } } }, {}, 200), 23, 50),
		    TTPS_NOBUFS },
		{ "IRB index past the end", wrapping(3, 2, u, TTP_HINT_IRB, {}, { 0, 0 }), TTPS_BADIFL },
		{ "IRB index of a plain unit", wrapping(3, 2, u, TTP_HINT_IRB, {}, be32(u)),
		    TTPS_BADIFL },
		{ "tap copy shorter than its prefix", wrapping(1, 0, u, TTP_HINT_TAP, {}, { 1, 2 }), TTPS_NOBUFS },
		{ "extension header longer than the packet",
		    wrapping(3, 2, u, 0, {}, { 0x09, 0x11, 0x01, 0x15, 0x7f, 0xff, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
						 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
						 30, 31, 32, 33 }),
		    TTPS_NOBUFS },
		{ "unsupported layer-3 protocol", wrapping(3, 99, u, 0, {}, body), TTPS_PROTO0 },
		{ "layer-3 protocol 40", wrapping(3, 40, u, 0, {}, body), TTPS_PROTO0 + 40 },
	};
	for (const row &r : rows) {
		uint64_t before[TTPS_COUNT];
		memcpy(before, ttp_stats, sizeof(before));
		if_pfe_ttp_input(to_mbuf(r.bytes), 0x10);
		for (int c = 0; c < TTPS_COUNT; c++) {
			uint64_t want = before[c] + (c == r.counter ? 1 : 0);
			if (ttp_stats[c] != want) {
				printf("%s: counter %d\n", r.what, c);
				KT_EXPECT_EQ(ttp_stats[c], want);
			}
		}
	}
}

KTEST(TtpInput, NothingFlowsWithoutTheSystemState)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	uint32_t saved = qzv_kernel_caps[QZV_CAP_MASTER2];
	qzv_kernel_caps[QZV_CAP_MASTER2] = 0;
	uint64_t before[TTPS_COUNT];
	memcpy(before, ttp_stats, sizeof(before));
	if_pfe_ttp_input(to_mbuf(wrapping(3, 99, n.ifl->ifl_index, 0, {}, { 1, 2, 3 })), 0x10);
	qzv_kernel_caps[QZV_CAP_MASTER2] = saved;
	KT_EXPECT_EQ(memcmp(before, ttp_stats, sizeof(before)), 0);
}

KTEST(TtpInput, TlvHandlersRunAndMayDrop)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	flowing f;
	memset(tlv_calls, 0, sizeof(tlv_calls));
	ttp_register_tlv_func(20, test_handler);
	ttp_register_tlv_func(21, test_handler);
	uint32_t u = n.ifl->ifl_index;
	uint64_t before[TTPS_COUNT];

	// Handled, skipped (no handler; 128 never has one) and on to the protocol.
	memcpy(before, ttp_stats, sizeof(before));
	if_pfe_ttp_input(to_mbuf(wrapping(3, 99, u, 0, { { 20, { 5, 9 } }, { 30, { 7 } }, { 127, {} } }, { 1 })), 1);
	KT_EXPECT_EQ(tlv_calls[5], 1);
	KT_EXPECT_EQ(ttp_stats[TTPS_TLV_NOHANDLER], before[TTPS_TLV_NOHANDLER] + 1);
	KT_EXPECT_EQ(ttp_stats[TTPS_PROTO0], before[TTPS_PROTO0] + 1);
	KT_EXPECT_EQ(ttp_stats[TTPS_TLV_DROPPED], before[TTPS_TLV_DROPPED]);

	// A handler's refusal ends the packet before the protocol.
	memcpy(before, ttp_stats, sizeof(before));
	if_pfe_ttp_input(to_mbuf(wrapping(3, 99, u, 0, { { 21, { 6 } }, { 20, { 5 } } }, { 1 })), 1);
	KT_EXPECT_EQ(tlv_calls[6], 1);
	KT_EXPECT_EQ(tlv_calls[5], 1);
	KT_EXPECT_EQ(ttp_stats[TTPS_TLV_DROPPED], before[TTPS_TLV_DROPPED] + 1);
	KT_EXPECT_EQ(ttp_stats[TTPS_PROTO0], before[TTPS_PROTO0]);

	// Type 128 and above (the head's type byte) is skipped like a missing one.
	memcpy(before, ttp_stats, sizeof(before));
	bytes_t b = wrapping(3, 99, u, 0, { { 20, { 5 } } }, { 1 });
	be16enc(&b.b[TTP_HDR_LEN], (uint16_t)(148 << 1));
	if_pfe_ttp_input(to_mbuf(b), 1);
	KT_EXPECT_EQ(tlv_calls[5], 1);
	KT_EXPECT_EQ(ttp_stats[TTPS_TLV_NOHANDLER], before[TTPS_TLV_NOHANDLER] + 1);
	KT_EXPECT_EQ(ttp_stats[TTPS_PROTO0], before[TTPS_PROTO0] + 1);
	ttp_register_tlv_func(20, nullptr);
	ttp_register_tlv_func(21, nullptr);
}

// VPLS registers the layer-2 snooping TLV at start-up: a packet with it is
// handled (not counted as unhandled) and goes on with the snooping tag.
KTEST(TtpInput, SnoopingTlvTagsThePacket)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	flowing f;
	KT_ASSERT_TRUE(ttp_tlv_rx_func[TTP_TLV_L2_SNOOP] == vpls_process_l2_snoop_ttp_tlv);
	uint64_t before[TTPS_COUNT];
	memcpy(before, ttp_stats, sizeof(before));
	if_pfe_ttp_input(to_mbuf(wrapping(3, 99, n.ifl->ifl_index, 0, { { TTP_TLV_L2_SNOOP, {} } }, { 1 })), 1);
	KT_EXPECT_EQ(ttp_stats[TTPS_TLV_NOHANDLER], before[TTPS_TLV_NOHANDLER]);
	KT_EXPECT_EQ(ttp_stats[TTPS_TLV_DROPPED], before[TTPS_TLV_DROPPED]);
	KT_EXPECT_EQ(ttp_stats[TTPS_PROTO0], before[TTPS_PROTO0] + 1);
	struct mbuf *m = to_mbuf({ 1, 2, 3 });
	KT_EXPECT_EQ(vpls_process_l2_snoop_ttp_tlv(nullptr, 0, m), 1);
	KT_EXPECT_TRUE(m_tag_find(m, PACKET_TAG_VPLS_L2_SNOOP, nullptr) != nullptr);
	m_freem(m);
}

KTEST(TtpInput, Ipv4HostPacketReachesIpInputWithItsChecksumMended)
{
	arptest::make();
	flowing f;
	uint32_t us = arptest::ip(192, 0, 2, 1), peer = arptest::ip(192, 0, 2, 9);
	// The checksum is real: IPv4 input refuses the bare packet.
	uint32_t bad = ipstat.c[IPS_BADSUM];
	struct mbuf *m = to_mbuf(ipv4_echo(peer, us, false));
	m->m_pkthdr.rcvidx = arptest::W.unit->ifl_index;
	ip_recv_input(m);
	KT_EXPECT_EQ(ipstat.c[IPS_BADSUM], bad + 1);

	uint32_t total = ipstat.c[IPS_TOTAL];
	uint64_t v4 = ttp_stats[TTPS_PROTO0 + TTP_PROTO_IPV4];
	if_pfe_ttp_input(
	    to_mbuf(wrapping(3, TTP_PROTO_IPV4, arptest::W.unit->ifl_index, 0, { { 40, { 1, 2 } } }, ipv4_echo(peer, us, false))),
	    0x10);
	KT_EXPECT_EQ(ttp_stats[TTPS_PROTO0 + TTP_PROTO_IPV4], v4 + 1);
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL], total + 1);
	KT_EXPECT_EQ(ipstat.c[IPS_BADSUM], bad + 1);
}

// An ISO payload goes to CLNP input, which checks its header: a datagram
// whose header length runs past the packet is counted there, not dropped here.
KTEST(TtpInput, IsoPayloadReachesClnpInput)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	flowing f;
	KT_ASSERT_TRUE(clnp_recv_input_hook != nullptr);
	const uint32_t u = n.ifl->ifl_index;
	const bytes_t bad_hlen = { 0x81, 40, 1, 0x1e, 0x1c, 0, 60, 0, 0, 1, 2, 3 };
	const uint64_t iso = ttp_stats[TTPS_PROTO0 + TTP_PROTO_ISO];
	const uint64_t total = clnp_stat[CNS_TOTAL], badhlen = clnp_stat[CNS_BADHLEN];
	if_pfe_ttp_input(to_mbuf(wrapping(3, TTP_PROTO_ISO, u, 0, {}, bad_hlen)), 0x10);
	KT_EXPECT_EQ(ttp_stats[TTPS_PROTO0 + TTP_PROTO_ISO], iso + 1);
	KT_EXPECT_EQ(clnp_stat[CNS_TOTAL], total + 1);
	KT_EXPECT_EQ(clnp_stat[CNS_BADHLEN], badhlen + 1);

	// without the ISO domain's hook the payload is only freed
	auto *saved = clnp_recv_input_hook;
	clnp_recv_input_hook = nullptr;
	if_pfe_ttp_input(to_mbuf(wrapping(3, TTP_PROTO_ISO, u, 0, {}, bad_hlen)), 0x10);
	clnp_recv_input_hook = saved;
	KT_EXPECT_EQ(ttp_stats[TTPS_PROTO0 + TTP_PROTO_ISO], iso + 2);
	KT_EXPECT_EQ(clnp_stat[CNS_TOTAL], total + 1);
}

namespace {

// Label input as the MPLS family installs it, seen by the test.
struct label_seen {
	int n;
	uint32_t l2, l3;
} mpls_got;
void take_label_packet(struct mbuf *m)
{
	mpls_got.n++;
	mpls_got.l2 = irb_get_l2idx_from_mbuf(m);
	struct ifl_t *l3 = irb_get_l3ifl_from_mbuf(m);
	mpls_got.l3 = l3 != nullptr ? l3->ifl_index : 0;
	m_freem(m);
}

struct label_input_hook {
	void (*saved)(struct mbuf *) = ether_tag_input;
	label_input_hook()
	{
		ether_tag_input = take_label_packet;
		mpls_got = {};
	}
	~label_input_hook() { ether_tag_input = saved; }
};

} // namespace

// The three label protocols share counter 11 and reach label input; an
// IRB unit named after the header is learnt with the unit the packet came
// in on.
KTEST(TtpInput, LabelPacketsReachLabelInputOnOneCounter)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	flowing f;
	label_input_hook h;
	uint32_t u = n.ifl->ifl_index;
	const uint8_t protos[] = { 3, 4, 5 };
	for (uint8_t p : protos) {
		uint64_t before[TTPS_COUNT];
		memcpy(before, ttp_stats, sizeof(before));
		if_pfe_ttp_input(to_mbuf(wrapping(3, p, u, 0, {}, { 0, 1, 0x21, 64 })), 0x10);
		KT_EXPECT_EQ(ttp_stats[TTPS_PROTO0 + 5], before[TTPS_PROTO0 + 5] + 1);
		if (p != 5)
			KT_EXPECT_EQ(ttp_stats[TTPS_PROTO0 + p], before[TTPS_PROTO0 + p]);
	}
	KT_EXPECT_EQ(mpls_got.n, 3);
	KT_EXPECT_EQ(mpls_got.l2, 0u);

	// The receiving unit's device as an IRB device: the packet names the
	// unit as its IRB unit too, and input learns the pair.
	uint8_t media = n.ifd->ifd_media.ifm_type;
	n.ifd->ifd_media.ifm_type = 80;
	bytes_t irb_packet = be32(u);
	bytes_t label = { 0, 1, 0x21, 64 };
	memcpy(&irb_packet.b[4], label.b, 4);
	irb_packet.len = 8;
	if_pfe_ttp_input(to_mbuf(wrapping(3, 3, u, TTP_HINT_IRB, {}, irb_packet)), 0x10);
	n.ifd->ifd_media.ifm_type = media;
	KT_EXPECT_EQ(mpls_got.n, 4);
	KT_EXPECT_EQ(mpls_got.l2, u);
	KT_EXPECT_EQ(mpls_got.l3, u);

	// A unit of the irb device counts what the engine hands it with the
	// IRB hint, and the packet is the IRB unit's.
	mtx_lock(&Giant);
	struct ifl_t *irb = kt_irb_unit(0, 9, 0x9d, false);
	mtx_unlock(&Giant);
	KT_ASSERT_TRUE(irb != nullptr);
	struct irb_ifl_stats *st = irb_ifl_stats_of(irb);
	KT_ASSERT_TRUE(st != nullptr);
	const uint32_t hints = st->pfe_irb_hint;
	irb_packet = be32(irb->ifl_index);
	memcpy(&irb_packet.b[4], label.b, 4);
	irb_packet.len = 8;
	if_pfe_ttp_input(to_mbuf(wrapping(3, 3, u, TTP_HINT_IRB, {}, irb_packet)), 0x10);
	KT_EXPECT_EQ(st->pfe_irb_hint, hints + 1);
	KT_EXPECT_EQ(mpls_got.n, 5);
	KT_EXPECT_EQ(mpls_got.l2, u);
	KT_EXPECT_EQ(mpls_got.l3, irb->ifl_index);
}

// Under a cluster shortage priorities 4 and 5 pass, 3 only above the
// medium threshold, every other is dropped and counted.
KTEST(TtpInput, ClusterShortageLetsOnlyTheHighPrioritiesThrough)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	flowing f;
	label_input_hook h;
	uint32_t u = n.ifl->ifl_index;
	int low = m_ncl_sys_thresh_low, medium = m_ncl_sys_thresh_medium;
	struct {
		uint8_t priority;
		bool medium_short;   // free clusters under the medium threshold too
		bool passes;
	} cases[] = {
		{ 4, true, true }, { 5, true, true }, { 3, false, true }, { 3, true, false }, { 1, false, false },
		{ 0, false, false }, { 6, false, false },
	};
	KT_ASSERT_TRUE(nmbclusters > 0);
	for (const auto &c : cases) {
		m_ncl_sys_thresh_low = nmbclusters + 1;
		m_ncl_sys_thresh_medium = c.medium_short ? nmbclusters + 1 : 0;
		uint64_t nobufs = ttp_stats[TTPS_NOBUFS];
		int got = mpls_got.n;
		bytes_t b = wrapping(3, 3, u, 0, {}, { 0, 1, 0x21, 64 });
		b.b[1] = c.priority;
		if_pfe_ttp_input(to_mbuf(b), 0x10);
		m_ncl_sys_thresh_low = low;
		m_ncl_sys_thresh_medium = medium;
		if (mpls_got.n != got + (c.passes ? 1 : 0))
			printf("priority %u medium short %d\n", c.priority, (int)c.medium_short);
		KT_EXPECT_EQ(mpls_got.n, got + (c.passes ? 1 : 0));
		KT_EXPECT_EQ(ttp_stats[TTPS_NOBUFS], nobufs + (c.passes ? 0 : 1));
	}
}

// Packets freed back to the packet cache keep their clusters, which are
// free all the same: a low priority frame passes while only they would
// make free clusters look short.
KTEST(TtpInput, ClustersCachedWithFreedPacketsAreNoShortage)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	flowing f;
	label_input_hook h;
	struct mbuf *held[64];
	for (struct mbuf *&m : held) {
		m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
		KT_ASSERT_TRUE(m != nullptr);
	}
	for (struct mbuf *m : held)
		m_freem(m);
	struct mbuf *frame = to_mbuf(wrapping(3, 3, n.ifl->ifl_index, 0, {}, { 0, 1, 0x21, 64 }));   // priority 1
	const int in_use = (int)mbstat.m_mclusts, cached = uma_zone_get_cur(zone_clust) - in_use;
	KT_ASSERT_TRUE(cached >= 16);
	const int low = m_ncl_sys_thresh_low;
	m_ncl_sys_thresh_low = nmbclusters - in_use - cached / 2;
	uint64_t nobufs = ttp_stats[TTPS_NOBUFS];
	int got = mpls_got.n;
	if_pfe_ttp_input(frame, 0x10);
	m_ncl_sys_thresh_low = low;
	KT_EXPECT_EQ(mpls_got.n, got + 1);
	KT_EXPECT_EQ(ttp_stats[TTPS_NOBUFS], nobufs);
}

// A discarding device takes nothing in but counts what it was given.
KTEST(TtpInput, ADiscardingDeviceCountsWhatItDrops)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	flowing f;
	label_input_hook h;
	uint64_t pkts = if_counter(n.ifd, IFC_IPACKETS), bytes = if_counter(n.ifd, IFC_IBYTES);
	n.ifd->ifd_flags |= IFX_DISCARD;
	if_pfe_ttp_input(to_mbuf(wrapping(3, 3, n.ifl->ifl_index, 0, {}, { 0, 1, 0x21, 64, 9, 9 })), 0x10);
	n.ifd->ifd_flags &= ~IFX_DISCARD;
	KT_EXPECT_EQ(mpls_got.n, 0);
	KT_EXPECT_EQ(if_counter(n.ifd, IFC_IPACKETS), pkts + 1);
	KT_EXPECT_EQ(if_counter(n.ifd, IFC_IBYTES), bytes + 6);
}

namespace {

struct socket *open_ttp(int *error)
{
	struct thread *td = curthread;
	struct socket *so = nullptr;
	*error = socreate(AF_TNP, &so, SOCK_RAW, TNP_PROTO_TTP, td->td_ucred, td);
	return so;
}

struct mbuf *bytes(int len, uint8_t fill)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	bytes_t b = filled(len > 256 ? 256 : len, fill);
	while (m->m_pkthdr.len < len) {
		int n = len - m->m_pkthdr.len < b.len ? len - m->m_pkthdr.len : b.len;
		m_copyback(m, m->m_pkthdr.len, n, b.b);
	}
	return m;
}

} // namespace

KTEST(TtpSocket, OneAtATimeWithThePresetPeer)
{
	KT_ASSERT_TRUE(localttp_socket == nullptr);
	int error = 0;
	struct mbuf *m = bytes(10, 1);
	uint64_t none = ttp_stats[TTPS_NOTREADY];
	KT_EXPECT_EQ(ttp_appendrcvbuf(m), EHOSTUNREACH);
	KT_EXPECT_EQ(ttp_stats[TTPS_NOTREADY], none + 1);

	struct socket *so = open_ttp(&error);
	KT_ASSERT_EQ(error, 0);
	KT_EXPECT_TRUE(localttp_socket == so);
	KT_EXPECT_TRUE((so->so_state & SS_ISCONNECTED) != 0);
	struct sockaddr *peer = nullptr;
	KT_ASSERT_EQ(so->so_proto->pr_usrreqs->pru_peeraddr(so, &peer), 0);
	struct sockaddr_tnp p;
	KT_ASSERT_TRUE(tnp_sockaddr_get(peer, &p));
	KT_EXPECT_EQ(p.stnp_addr, 1u);
	free(peer, M_SONAME);

	struct socket *second = open_ttp(&error);
	KT_EXPECT_EQ(error, EBUSY);
	KT_EXPECT_TRUE(second == nullptr);
	struct sockaddr_tnp a = { SOCKADDR_TNP_LEN, AF_TNP, 0, 5 };
	struct sockaddr sa;
	tnp_sockaddr_put(&a, &sa);
	KT_EXPECT_EQ(so->so_proto->pr_usrreqs->pru_bind(so, &sa, curthread), EINVAL);
	KT_EXPECT_EQ(so->so_proto->pr_usrreqs->pru_connect(so, &sa, curthread), EINVAL);

	// Delivered whole as one record; a packet bigger than the room stays
	// with the caller.
	KT_EXPECT_EQ(ttp_appendrcvbuf(m), 0);
	KT_EXPECT_EQ(so->so_rcv.sb_cc, 10u);
	uint64_t full = ttp_stats[TTPS_NOBUFS];
	struct mbuf *big = bytes((int)sbspace(&so->so_rcv) + 1, 2);
	KT_EXPECT_EQ(ttp_appendrcvbuf(big), ENOBUFS);
	KT_EXPECT_EQ(ttp_stats[TTPS_NOBUFS], full + 1);
	m_freem(big);

	// Closing reports the refused disconnect of a preset peer; the socket
	// goes all the same.
	soclose(so);
	KT_EXPECT_TRUE(localttp_socket == nullptr);
	so = open_ttp(&error);
	KT_EXPECT_EQ(error, 0);
	if (so != nullptr)
		soclose(so);
	KT_EXPECT_TRUE(localttp_socket == nullptr);
}

namespace {

// bme0 as a forwarding-engine device whose packets go to engine 5 (the
// fallback address: no peer of the peer manager answers for it) over TNP:
// the board's over-IP property is off meanwhile.
struct engine_out {
	tnptest::node n;
	uint32_t saved_addr = ttp_output_addr;
	void *pfe = nullptr;
	uint8_t saved_slot = 0;
	uint8_t saved_props = wpf->props->flags[TNP_PROP_BME_TNP.byte];
	flowing f;
	engine_out()
	{
		wpf->props->flags[TNP_PROP_BME_TNP.byte] &= (uint8_t)~TNP_PROP_BME_TNP.mask;
		saved_slot = n.ifd != nullptr ? n.ifd->ifd_media.ifm_fpc_slot : 0;
		if (n.ifd != nullptr)
			n.ifd->ifd_media.ifm_fpc_slot = 0;   // a port of FPC 0, not the engine's own
		pfe = malloc(256, M_TEMP, M_WAITOK | M_ZERO);
		if (n.setup_error == 0)
			n.ifd->ifd_pfe = static_cast<struct ifd_pfe *>(pfe);
		ttp_output_addr = 5;
		tnptest::cap.n = 0;
	}
	~engine_out()
	{
		wpf->props->flags[TNP_PROP_BME_TNP.byte] = saved_props;
		ttp_output_addr = saved_addr;
		if (n.ifd != nullptr) {
			n.ifd->ifd_pfe = nullptr;
			n.ifd->ifd_media.ifm_fpc_slot = saved_slot;
		}
		free(pfe, M_TEMP);
	}
	struct mbuf *l3(const bytes_t &b)
	{
		struct mbuf *m = to_mbuf(b);
		m->m_flags |= TTP_MF_L3;
		m->m_pkthdr.fwdidx = n.ifl->ifl_index;
		return m;
	}
};

void tag(struct mbuf *m, int type, std::initializer_list<uint8_t> data)
{
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, type, (int)data.size(), M_WAITOK);
	int i = 0;
	for (uint8_t v : data)
		static_cast<uint8_t *>(m_tag_data(t))[i++] = v;
	m_tag_prepend(m, t);
}

} // namespace

KTEST(TtpOutput, Layer3PacketReachesTheEngineByteForByte)
{
	engine_out e;
	KT_ASSERT_EQ(e.n.setup_error, 0);
	bytes_t pkt = ipv4_echo(arptest::ip(192, 0, 2, 1), arptest::ip(192, 0, 2, 9), true);
	struct mbuf *m = e.l3(pkt);
	tag(m, TTP_TAG_OUT_SRC, { 9 });
	tag(m, TTP_TAG_OUT_IFL, { 0, 0, 0, 0 });
	tag(m, TTP_TAG_OUT_COOKIE, { 0, 0, 0, 0 });
	uint8_t l25[8];
	uint32_t idx = 77, nh = 1234;
	memcpy(l25, &idx, 4);
	memcpy(l25 + 4, &nh, 4);
	tag(m, TTP_TAG_LAYER25, { l25[0], l25[1], l25[2], l25[3], l25[4], l25[5], l25[6], l25[7] });
	uint64_t sent = ttp_stats[TTPS_SENT];
	KT_ASSERT_EQ(if_pfe_ttp_output(e.n.ifd, m), 0);
	KT_EXPECT_EQ(ttp_stats[TTPS_SENT], sent + 1);
	KT_ASSERT_EQ(tnptest::cap.n, 1);

	uint32_t u = e.n.ifl->ifl_index;
	bytes_t want = wrapping(TTP_TYPE_L3_OUT, TTP_PROTO_IPV4, u, 0,
	    { { 1, be32(9) }, { 4, be32(u & 0xff) }, { 8, be32(0) },
		{ 64, { 0, 0, 0, 77, 0, 0, 0x04, 0xd2 } } },
	    pkt);
	be16enc(&want.b[TTP_HDR_LEN + 3 * 8], (uint16_t)(128 << 1));   // type 128, the last
	const uint8_t *f = tnptest::cap.f[0];
	const int off = ETHER_HDR_LEN + TNP_HDR_LONG;
	KT_ASSERT_EQ(tnptest::cap.len[0], off + want.len);
	KT_EXPECT_EQ(f[ETHER_HDR_LEN] & 0xf, TNP_PROTO_TTP);
	KT_EXPECT_EQ(be32dec(f + ETHER_HDR_LEN + 8), 5u);
	KT_EXPECT_EQ(memcmp(f + off, want.b, (size_t)want.len), 0);
	for (int i = 0; i < want.len; i++)
		if (f[off + i] != want.b[i]) {
			printf("byte %d: %02x, want %02x\n", i, f[off + i], want.b[i]);
			break;
		}
}

// A frame of an Ethernet port, its link header built by the Ethernet layer:
// a layer-2 host packet of the device whose rewrite is that header, in
// place after the TLVs. A device of another media has no rewrite here.
KTEST(TtpOutput, EthernetFrameLeavesWithItsHeaderAsTheRewrite)
{
	engine_out e;
	KT_ASSERT_EQ(e.n.setup_error, 0);
	bytes_t frame = filled(60, 0x5a);
	memset(frame.b, 0xff, 6);
	be16enc(&frame.b[12], 0x0806);
	struct mbuf *m = to_mbuf(frame);
	m->m_pkthdr.fwdidx = e.n.ifl->ifl_index;
	tag(m, TTP_TAG_OUT_IFL, { 0, 0, 0, 0 });
	tnptest::cap.n = 0;
	KT_ASSERT_EQ(if_pfe_ttp_output(e.n.ifd, m), 0);
	KT_ASSERT_EQ(tnptest::cap.n, 1);
	bytes_t want = wrapping(TTP_TYPE_L2_OUT, 0, e.n.ifd->ifd_index, TTP_HINT_REWRITE,
	    { { 4, be32(e.n.ifl->ifl_index & 0xff) } }, frame);
	const int off = ETHER_HDR_LEN + TNP_HDR_LONG;
	KT_ASSERT_EQ(tnptest::cap.len[0], off + want.len);
	KT_EXPECT_EQ(memcmp(tnptest::cap.f[0] + off, want.b, (size_t)want.len), 0);

	uint8_t media = e.n.ifd->ifd_media.ifm_type;
	e.n.ifd->ifd_media.ifm_type = 13;
	m = to_mbuf(frame);
	m->m_pkthdr.fwdidx = e.n.ifl->ifl_index;
	tnptest::cap.n = 0;
	KT_EXPECT_EQ(if_pfe_ttp_output(e.n.ifd, m), EOPNOTSUPP);
	e.n.ifd->ifd_media.ifm_type = media;
	KT_EXPECT_EQ(tnptest::cap.n, 0);
}

// On products whose daemons tag host packets for the engine, the tag goes
// after the TLVs in network order with the layer-3 offset (0 for a
// layer-3 packet), counted in the length; other products carry none.
KTEST(TtpOutput, ForwardingEngineTagFollowsTheTlvs)
{
	engine_out e;
	KT_ASSERT_EQ(e.n.setup_error, 0);
	bytes_t pkt = ipv4_echo(arptest::ip(192, 0, 2, 1), arptest::ip(192, 0, 2, 9), true);
	struct tkv_pfe_tag head = {};
	head.id = TKV_PFE_TAG_ID;
	head.payload_len = 4;
	head.unconverted = 0x1234;
	head.in_ifl = 7;
	head.out_ifl = 9;
	head.l3 = (uint32_t)pkt.len;
	constexpr int TAG_LEN = 4 + (int)TKV_PFE_TAG_EXTRA;
	auto tagged = [&] {
		struct mbuf *m = e.l3(pkt);
		struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_PFE_METADATA, TAG_LEN, M_WAITOK);
		memset(m_tag_data(t), 0, TAG_LEN);
		memcpy(m_tag_data(t), &head, sizeof(head));
		memset(static_cast<uint8_t *>(m_tag_data(t)) + TKV_PFE_TAG_EXTRA, 0xab, 4);
		m_tag_prepend(m, t);
		return m;
	};
	const int off = ETHER_HDR_LEN + TNP_HDR_LONG;
	if_pfe_ttp_tag_hooks_init(52);
	tnptest::cap.n = 0;
	KT_ASSERT_EQ(if_pfe_ttp_output(e.n.ifd, tagged()), 0);
	KT_ASSERT_EQ(tnptest::cap.n, 1);
	bytes_t want = wrapping(TTP_TYPE_L3_OUT, TTP_PROTO_IPV4, e.n.ifl->ifl_index, 0, {}, pkt);
	be16enc(&want.b[8], (uint16_t)(TAG_LEN + pkt.len));
	uint8_t tag[TAG_LEN] = {};
	be32enc(tag, TKV_PFE_TAG_ID);
	be16enc(tag + 4, 4);
	memcpy(tag + 6, &head.unconverted, 2);
	be32enc(tag + 8, 7);
	be32enc(tag + 12, 9);
	memset(tag + TKV_PFE_TAG_EXTRA, 0xab, 4);
	const uint8_t *f = tnptest::cap.f[0] + off;
	KT_ASSERT_EQ(tnptest::cap.len[0], off + want.len + TAG_LEN);
	KT_EXPECT_EQ(memcmp(f, want.b, TTP_HDR_LEN), 0);
	KT_EXPECT_EQ(memcmp(f + TTP_HDR_LEN, tag, TAG_LEN), 0);
	KT_EXPECT_EQ(memcmp(f + TTP_HDR_LEN + TAG_LEN, pkt.b, (size_t)pkt.len), 0);

	if_pfe_ttp_tag_hooks_init(75);
	KT_EXPECT_TRUE(ttp_platform_dependent_find_pfe_tag == nullptr && ttp_platform_dependent_copy_pfe_tag == nullptr);
	tnptest::cap.n = 0;
	KT_ASSERT_EQ(if_pfe_ttp_output(e.n.ifd, tagged()), 0);
	KT_ASSERT_EQ(tnptest::cap.len[0], off + want.len);
	if_pfe_ttp_tag_hooks_init(if_platform()->product_type);
}

KTEST(TtpOutput, RefusalsAndFallbacks)
{
	engine_out e;
	KT_ASSERT_EQ(e.n.setup_error, 0);
	bytes_t v6 = filled(40, 0);
	v6.b[0] = 0x60;
	struct row {
		const char *what;
		bytes_t bytes;
		uint32_t fallback;
		uint32_t dev_flags;
		bool pfe;
		int error;
		int counter;
		uint8_t proto;   // of the frame sent
	};
	const row rows[] = {
		{ "IPv6 without a protocol tag", v6, 5, 0, true, 0, TTPS_SENT, TTP_PROTO_IPV6 },
		{ "family 0", filled(20, 0), 5, 0, true, EAFNOSUPPORT, -1, 0 },
		{ "no engine and no fallback", v6, 0, 0, true, ENETDOWN, TTPS_OUT_NODEST, 0 },
		{ "device down", v6, 5, 0x1, true, ENETDOWN, TTPS_OUT_DOWN, 0 },
		{ "device that does not transmit", v6, 5, IFX_NOTRANSMIT, true, EOPNOTSUPP, -1, 0 },
		{ "no engine record", v6, 5, 0, false, ENETDOWN, TTPS_OUT_NOPFE, 0 },
	};
	for (const row &r : rows) {
		uint64_t before[TTPS_COUNT];
		memcpy(before, ttp_stats, sizeof(before));
		ttp_output_addr = r.fallback;
		uint32_t flags = e.n.ifd->ifd_flags;
		e.n.ifd->ifd_flags |= r.dev_flags;
		e.n.ifd->ifd_pfe = r.pfe ? static_cast<struct ifd_pfe *>(e.pfe) : nullptr;
		tnptest::cap.n = 0;
		int error = if_pfe_ttp_output(e.n.ifd, e.l3(r.bytes));
		e.n.ifd->ifd_flags = flags;
		e.n.ifd->ifd_pfe = static_cast<struct ifd_pfe *>(e.pfe);
		if (error != r.error)
			printf("%s\n", r.what);
		KT_EXPECT_EQ(error, r.error);
		for (int c = 0; c < TTPS_COUNT; c++) {
			uint64_t want = before[c] + (c == r.counter ? 1 : 0);
			if (ttp_stats[c] != want) {
				printf("%s: counter %d\n", r.what, c);
				KT_EXPECT_EQ(ttp_stats[c], want);
			}
		}
		KT_EXPECT_EQ(tnptest::cap.n, r.error == 0 ? 1 : 0);
		if (r.error == 0 && tnptest::cap.n == 1)
			KT_EXPECT_EQ(tnptest::cap.f[0][ETHER_HDR_LEN + TNP_HDR_LONG + 2], r.proto);
	}
	// A device of the routing engine itself sends to this node's address.
	tnptest::cap.n = 0;
	ttp_output_addr = 0;
	e.n.ifd->ifd_media.ifm_fpc_slot = 255;
	KT_EXPECT_EQ(if_pfe_ttp_output(e.n.ifd, e.l3(v6)), 0);
	e.n.ifd->ifd_media.ifm_fpc_slot = 0;
	KT_ASSERT_EQ(tnptest::cap.n, 1);
	KT_EXPECT_EQ(be32dec(tnptest::cap.f[0] + ETHER_HDR_LEN + 8), 4u);

	// A protocol tag wins over the family.
	tnptest::cap.n = 0;
	ttp_output_addr = 5;
	struct mbuf *m = e.l3(v6);
	KT_ASSERT_EQ(if_pfe_ttp_update_packet_tag_ttp_proto(m, 23), 0);
	KT_EXPECT_EQ(if_pfe_ttp_output(e.n.ifd, m), 0);
	KT_ASSERT_EQ(tnptest::cap.n, 1);
	KT_EXPECT_EQ(tnptest::cap.f[0][ETHER_HDR_LEN + TNP_HDR_LONG + 2], 23);
}

KTEST(TtpOutput, ModeAndSlotOutsideTheirRangeLeaveZero)
{
	struct row {
		const char *name;
		int *var;
	};
	const row rows[] = { { "net.tnp.ttp.outputmode", &ttp_output_mode }, { "net.tnp.ttp.outputslot", &ttp_output_slot } };
	for (const row &r : rows) {
		int saved = *r.var;
		KT_EXPECT_EQ(arptest::sysctl_set(r.name, 2), 0);
		KT_EXPECT_EQ(*r.var, 2);
		KT_EXPECT_EQ(arptest::sysctl_set(r.name, 7), 0);
		KT_EXPECT_EQ(*r.var, 0);
		KT_EXPECT_EQ(arptest::sysctl_set(r.name, 3), 0);
		KT_EXPECT_EQ(arptest::sysctl_set(r.name, -1), 0);
		KT_EXPECT_EQ(*r.var, 0);
		*r.var = saved;
	}
	KT_EXPECT_EQ(ttp_family_proto(28), TTP_PROTO_IPV6);
	KT_EXPECT_EQ(ttp_family_proto(80), 56);
	KT_EXPECT_EQ(ttp_family_proto(99), 1);
	KT_EXPECT_EQ(ttp_family_proto(0), -1);
	KT_EXPECT_EQ(pfe_peer_get_active_feb_slot(6), -1);
	uint8_t saved_map[TTP_MAP_LEN], map[TTP_MAP_LEN] = { 0, 1, 2, 3, 4, 5 };
	memcpy(saved_map, current_ttp_map, sizeof(map));
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.pfe.ttp_map", nullptr, nullptr, map, sizeof(map), nullptr, 0), 0);
	for (uint32_t slot = 0; slot < TTP_MAP_LEN; slot++)
		KT_EXPECT_EQ(pfe_peer_get_active_feb_slot(slot), (int)slot);
	KT_EXPECT_EQ(pfe_peer_get_active_feb_slot(6), -1);
	memcpy(current_ttp_map, saved_map, sizeof(map));
}

KTEST(TtpCapture, HostPacketsAreSeenBehindTheirProtocolBothWays)
{
	using namespace ktbpf;
	engine_out e;
	KT_ASSERT_EQ(e.n.setup_error, 0);
	// An Ethernet port's class, which capture attaches to.
	struct kind_of {
		struct ifd_t *d;
		uint8_t saved;
		~kind_of() { d->ifd_media.ifm_kind = saved; }
	} k{ e.n.ifd, e.n.ifd->ifd_media.ifm_kind };
	e.n.ifd->ifd_media.ifm_kind = 3;
	int fd;
	KT_ASSERT_EQ(bpf_open("/dev/bpf12", &fd), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCSBLEN, 4096), 0);
	KT_ASSERT_EQ(set_if(fd, "bme0.0"), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCIMMEDIATE, 1), 0);
	bytes_t pkt = ipv4_echo(arptest::ip(192, 0, 2, 1), arptest::ip(192, 0, 2, 9), true);
	bytes_t frame = filled(60, 0x6b);
	struct {
		bool out;
		uint8_t type;             // input: the wrapping's
		const bytes_t *payload;
		uint8_t flags;
		bool word;
	} cases[] = {
		{ true, 0, &pkt, 0x82, true },                       // sent layer-3: behind its protocol
		{ false, TTP_TYPE_L3_IN, &pkt, 0x87, true },         // received layer-3
		{ false, TTP_TYPE_L2_IN, &frame, 0x85, false },      // received frame: as it is
	};
	for (const auto &c : cases) {
		if (c.out)
			KT_ASSERT_EQ(if_pfe_ttp_output(e.n.ifd, e.l3(pkt)), 0);
		else
			if_pfe_ttp_input(to_mbuf(wrapping(c.type, TTP_PROTO_IPV4, e.n.ifl->ifl_index, 0, {}, *c.payload)), 0x10);
		uint8_t buf[4096];
		const uint8_t *p = nullptr;
		uint32_t len = 0;
		KT_ASSERT_EQ(read_first(fd, buf, sizeof(buf), &p, &len), 0);
		KT_EXPECT_EQ(memcmp(p, "MGC", 3), 0);
		KT_EXPECT_EQ(p[3], c.flags);
		uint32_t ext = 6 + be16dec(p + 4);
		uint32_t word = c.word ? 4 : 0;
		KT_ASSERT_EQ(len, ext + word + (uint32_t)c.payload->len);
		if (c.word) {
			uint32_t w;
			memcpy(&w, p + ext, 4);
			KT_EXPECT_EQ(w, (uint32_t)TTP_PROTO_IPV4);
		}
		KT_EXPECT_EQ(memcmp(p + ext + word, c.payload->b, (size_t)c.payload->len), 0);
	}
	bpf_close(fd);
}

// Over IP the board sends a device of the routing engine to the engine's
// own internal address, and a line-card device only to a peer serving its
// slot.
KTEST(TtpOutput, OverIpTheBoardChoosesTheDestination)
{
	uint32_t saved = tnp_local_addr;
	tnp_local_addr = 16;
	struct ifd_t dev = {};
	dev.ifd_media.ifm_fpc_slot = 255;
	uint32_t out = 0;
	KT_EXPECT_EQ(platform_get_ttp_ip_output_addr(&dev, nullptr, &out), 0);
	KT_EXPECT_EQ(out, 0x80000010u);
	dev.ifd_media.ifm_fpc_slot = 0;
	KT_EXPECT_EQ(platform_get_ttp_ip_output_addr(&dev, nullptr, &out), ENOENT);
	KT_EXPECT_TRUE(ttp_ip_output_addr_hook != nullptr);
	tnp_local_addr = saved;

	// An engine of type 17 serving slot 0, at TNP address 0x10: over IP it
	// is reached at its internal address 128.0.0.16, not at 0.0.0.16.
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	constexpr uint32_t PEER_PFE = 17;
	static const struct peertype_attr attr = { PEERTYPE_CAP_FWD_HW, 16 };
	peertype_register(PEER_PFE, nullptr, &attr);
	KT_ASSERT_EQ(vks_alloc_pfe_peers_of_type(0, PEER_PFE), 0);
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, PEER_PFE, 0, 0x10, 1, 0, 0, 0);
	KT_ASSERT_TRUE(p != nullptr);
	p->pfe_type = PEER_PFE;
	p->pfe_index = 0;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	KT_ASSERT_EQ(vks_set_pfe_peer(0, PEER_PFE, 0, p), 0);
	out = 0;
	KT_EXPECT_EQ(platform_get_ttp_ip_output_addr(&dev, nullptr, &out), 0);
	KT_EXPECT_EQ(out, 0x80000010u);
	mtx_unlock(&Giant);
}

namespace {

int trim_by;
int trim_kind;
int trim_frames(struct ifd_t *, int kind)
{
	trim_kind = kind;
	return trim_by;
}
const struct if_pfe_driver trimming = { .input_trim = trim_frames };

} // namespace

// A frame whose wrapping asks for it is trimmed as the device's
// forwarding-engine driver says: from its front or its end; a trim larger
// than the frame drops it; without the hint, or without a driver routine,
// the frame stays whole.
KTEST(TtpInput, FramesAreTrimmedAsTheDevicesDriverSays)
{
	using namespace ktbpf;
	engine_out e;
	KT_ASSERT_EQ(e.n.setup_error, 0);
	struct kind_of {
		struct ifd_t *d;
		uint8_t saved;
		~kind_of() { d->ifd_media.ifm_kind = saved; }
	} k{ e.n.ifd, e.n.ifd->ifd_media.ifm_kind };
	e.n.ifd->ifd_media.ifm_kind = 3;
	auto *rec = static_cast<struct ifd_pfe *>(e.pfe);
	int fd;
	KT_ASSERT_EQ(bpf_open("/dev/bpf12", &fd), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCSBLEN, 4096), 0);
	KT_ASSERT_EQ(set_if(fd, "bme0.0"), 0);
	KT_ASSERT_EQ(ioc_u32(fd, BIOCIMMEDIATE, 1), 0);
	bytes_t frame = filled(60, 0);
	for (int i = 0; i < frame.len; i++)
		frame.b[i] = (uint8_t)i;
	static const struct {
		bool driver;
		uint32_t hint;
		int by;
		int from, len;      // what is seen of the frame; len 0: dropped
	} cases[] = {
		{ true, TTP_HINT_TRIM, 4, 4, 56 },
		{ true, TTP_HINT_TRIM, -6, 0, 54 },
		{ true, 0, 4, 0, 60 },
		{ false, TTP_HINT_TRIM, 4, 0, 60 },
		{ true, TTP_HINT_TRIM, 61, 0, 0 },
	};
	for (const auto &c : cases) {
		printf("case: driver %d hint 0x%x by %d\n", c.driver, c.hint, c.by);
		rec->driver = c.driver ? &trimming : nullptr;
		trim_by = c.by;
		trim_kind = 0;
		uint64_t nobufs = ttp_stats[TTPS_NOBUFS];
		if_pfe_ttp_input(to_mbuf(wrapping(TTP_TYPE_L2_IN, 0, e.n.ifl->ifl_index, c.hint, {}, frame)), 0x10);
		rec->driver = nullptr;
		if (c.len == 0) {
			KT_EXPECT_EQ(ttp_stats[TTPS_NOBUFS], nobufs + 1);
			continue;
		}
		KT_EXPECT_EQ(trim_kind, c.driver && c.hint ? TTP_TYPE_L2_IN : 0);
		uint8_t buf[4096];
		const uint8_t *p = nullptr;
		uint32_t len = 0;
		KT_ASSERT_EQ(read_first(fd, buf, sizeof(buf), &p, &len), 0);
		uint32_t ext = 6 + be16dec(p + 4);
		KT_ASSERT_EQ(len, ext + (uint32_t)c.len);
		KT_EXPECT_EQ(memcmp(p + ext, frame.b + c.from, (size_t)c.len), 0);
	}
	bpf_close(fd);
}

// A unit counts the layer-3 host packets it receives, and a discarding
// unit what it drops, in its own input counters.
KTEST(TtpInput, UnitsCountTheirHostPackets)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	flowing f;
	label_input_hook h;
	auto unit = [&](enum ifd_counter c) {
		uint64_t v = 0;
		if (n.ifl->ifl_stats[IFL_ST_CUR] != nullptr)
			memcpy(&v, static_cast<const uint8_t *>(n.ifl->ifl_stats[IFL_ST_CUR]) + c * sizeof(v), sizeof(v));
		return v;
	};
	const uint64_t pkts = unit(IFC_IPACKETS), bytes = unit(IFC_IBYTES);
	if_pfe_ttp_input(to_mbuf(wrapping(3, 3, n.ifl->ifl_index, 0, {}, { 0, 1, 0x21, 64, 9, 9 })), 0x10);
	KT_EXPECT_EQ(mpls_got.n, 1);
	KT_EXPECT_EQ(unit(IFC_IPACKETS), pkts + 1);
	KT_EXPECT_EQ(unit(IFC_IBYTES), bytes + 6);
	const uint64_t dev = if_counter(n.ifd, IFC_IPACKETS);
	n.ifl->ifl_flags |= IFX_DISCARD;
	if_pfe_ttp_input(to_mbuf(wrapping(3, 3, n.ifl->ifl_index, 0, {}, { 0, 1, 0x21, 64, 9, 9, 7, 7 })), 0x10);
	n.ifl->ifl_flags &= ~IFX_DISCARD;
	KT_EXPECT_EQ(mpls_got.n, 1);
	KT_EXPECT_EQ(unit(IFC_IPACKETS), pkts + 2);
	KT_EXPECT_EQ(unit(IFC_IBYTES), bytes + 14);
	KT_EXPECT_EQ(if_counter(n.ifd, IFC_IPACKETS), dev);
}

namespace {

// The system state of a readiness case, restored after it.
struct sysstate {
	uint32_t saved[QZV_CAP_WORDS];
	int saved_issu = qzv_issu_state;
	sysstate(uint32_t master, uint32_t not_lcc_master, int issu)
	{
		memcpy(saved, qzv_kernel_caps, sizeof(saved));
		qzv_kernel_caps[QZV_CAP_MASTER2] = 1;
		qzv_kernel_caps[QZV_CAP_MASTER] = master;
		qzv_kernel_caps[QZV_CAP_NOT_LCC_MASTER] = not_lcc_master;
		qzv_kernel_caps[QZV_CAP_PBACKUP] = 0;
		qzv_issu_state = issu;
	}
	~sysstate()
	{
		memcpy(qzv_kernel_caps, saved, sizeof(saved));
		qzv_issu_state = saved_issu;
	}
};

struct ready_case {
	const char *what;
	uint32_t master, not_lcc_master;
	int issu;
	bool family;        // the unit keeps its family record
	uint8_t kind;       // of the device
	bool passes;
};

// The master of a line-card chassis outside stacking, and a backup during
// an upgrade, let only units with a ready family record carry host
// packets; any other state, and a device of the always-up kind, do not ask.
const ready_case ready_cases[] = {
	{ "line-card master, family", 1, 0, 0, true, 0, true },
	{ "line-card master, no family", 1, 0, 0, false, 0, false },
	{ "line-card master, always-up device", 1, 0, 0, false, TTP_KIND_ALWAYS_UP, true },
	{ "master, no family", 1, 1, 0, false, 0, true },
	{ "master during an upgrade, no family", 1, 1, 100, false, 0, true },
	{ "backup during an upgrade, no family", 0, 1, 100, false, 0, false },
	{ "backup during an upgrade, family", 0, 1, 100, true, 0, true },
	{ "backup after the upgrade window, no family", 0, 1, 192, false, 0, true },
};

} // namespace

KTEST(TtpInput, OnlyReadyUnitsTakeHostPacketsWhereTheStateAsks)
{
	tnptest::node n;
	KT_ASSERT_EQ(n.setup_error, 0);
	const uint32_t u = n.ifl->ifl_index;
	for (const ready_case &c : ready_cases) {
		sysstate s(c.master, c.not_lcc_master, c.issu);
		struct iff_t *fam = n.ifl->ifl_family;
		uint8_t kind = n.ifd->ifd_media.ifm_kind;
		if (!c.family)
			n.ifl->ifl_family = nullptr;
		n.ifd->ifd_media.ifm_kind = c.kind;
		uint64_t before[TTPS_COUNT];
		memcpy(before, ttp_stats, sizeof(before));
		if_pfe_ttp_input(to_mbuf(wrapping(3, 99, u, 0, {}, { 1, 2, 3 })), 0x10);
		n.ifl->ifl_family = fam;
		n.ifd->ifd_media.ifm_kind = kind;
		const int counted = c.passes ? TTPS_PROTO0 : TTPS_NOTREADY;
		for (int i = 0; i < TTPS_COUNT; i++)
			if (ttp_stats[i] != before[i] + (i == counted ? 1 : 0)) {
				printf("%s: counter %d\n", c.what, i);
				KT_EXPECT_EQ(ttp_stats[i], before[i] + (i == counted ? 1 : 0));
			}
	}
}

KTEST(TtpOutput, OnlyReadyUnitsSendHostPacketsWhereTheStateAsks)
{
	engine_out e;
	KT_ASSERT_EQ(e.n.setup_error, 0);
	bytes_t v6 = filled(40, 0);
	v6.b[0] = 0x60;
	for (const ready_case &c : ready_cases) {
		if (c.kind != 0)
			continue;   // an always-up device sends to its own slot, not the fallback
		sysstate s(c.master, c.not_lcc_master, c.issu);
		struct iff_t *fam = e.n.ifl->ifl_family;
		uint8_t kind = e.n.ifd->ifd_media.ifm_kind;
		if (!c.family)
			e.n.ifl->ifl_family = nullptr;
		e.n.ifd->ifd_media.ifm_kind = c.kind;
		uint64_t before[TTPS_COUNT];
		memcpy(before, ttp_stats, sizeof(before));
		tnptest::cap.n = 0;
		int error = if_pfe_ttp_output(e.n.ifd, e.l3(v6));
		e.n.ifl->ifl_family = fam;
		e.n.ifd->ifd_media.ifm_kind = kind;
		if (error != (c.passes ? 0 : ENETDOWN))
			printf("%s\n", c.what);
		KT_EXPECT_EQ(error, c.passes ? 0 : ENETDOWN);
		KT_EXPECT_EQ(tnptest::cap.n, c.passes ? 1 : 0);
		const int counted = c.passes ? TTPS_SENT : TTPS_OUT_NODEST;
		KT_EXPECT_EQ(ttp_stats[counted], before[counted] + 1);
	}
}
