// Layer-2 control frames: the raw protocol each frame is delivered as,
// the receive path handing control frames to their queues, and the
// queues' limits: 200 frames, a drop counted past them, and at most the
// per-run limit plus one frame delivered in one run.
#include <initializer_list>

#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/raw_if.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "sys/net/route/route.h"
#include "sys/net/netisr.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/mutex.h"
#include "sys/sys/random.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

using namespace arptest;

constexpr int CAP = 512;
struct delivered {
	int n;
	int proto[CAP];
	uint8_t first[CAP];                // the frame's byte 14, its marker
	uint8_t byte0[CAP];
	int len[CAP];
};
delivered D;

void capture_raw(struct mbuf *m, int proto)
{
	if (D.n < CAP) {
		D.proto[D.n] = proto;
		D.first[D.n] = m->m_pkthdr.len > 14 ? mtod(m, uint8_t *)[14] : 0;
		D.byte0[D.n] = m->m_len > 0 ? mtod(m, uint8_t *)[0] : 0;
		D.len[D.n] = m->m_pkthdr.len;
		D.n++;
	}
	m_freem(m);
}

struct fbuf {
	uint8_t b[96];
	int len;
};

// dst, then our source, then the type/length and the body.
template <typename... B> fbuf make_frame(const uint8_t *dst, B... rest)
{
	fbuf f = {};
	memcpy(f.b, dst, 6);
	memcpy(f.b + 6, our_mac, 6);
	const uint8_t body[] = { (uint8_t)rest... };
	int i = 12;
	for (uint8_t v : body)
		f.b[i++] = v;
	f.len = i < 60 ? 60 : i;
	return f;
}

struct mbuf *mbuf_of(const fbuf &f, int len = -1)
{
	return m_devget((char *)f.b, len < 0 ? f.len : len, 0, 0, nullptr);
}

const uint8_t M00[6] = { 0x01, 0x80, 0xC2, 0, 0, 0x00 }, M03[6] = { 0x01, 0x80, 0xC2, 0, 0, 0x03 },
	      M07[6] = { 0x01, 0x80, 0xC2, 0, 0, 0x07 }, M0D[6] = { 0x01, 0x80, 0xC2, 0, 0, 0x0D },
	      M0E[6] = { 0x01, 0x80, 0xC2, 0, 0, 0x0E }, M20[6] = { 0x01, 0x80, 0xC2, 0, 0, 0x20 },
	      M21[6] = { 0x01, 0x80, 0xC2, 0, 0, 0x21 }, UCAST[6] = { 0x02, 0, 0, 0, 0, 0x09 };

KTEST(L2Class, RawProtocolOfEachControlFrame)
{
	struct {
		const char *name;
		fbuf f;
		int len;
		int proto;
	} cases[] = {
		{ "mvrp type to the gvrp address", make_frame(M21, 0x88, 0xF5, 0), -1, RAWIF_PROTO_MRP },
		{ "gvrp llc", make_frame(M21, 0, 40, 0x42, 0x42, 3), -1, RAWIF_PROTO_GVRP },
		{ "lldp extended type", make_frame(M0E, 0x88, 0xB7), -1, RAWIF_PROTO_LLDP_EXT },
		{ "lldp", make_frame(M0E, 0x88, 0xCC), -1, RAWIF_PROTO_LLDP },
		{ "lldp non-tpmr", make_frame(M03, 0x88, 0xCC), -1, RAWIF_PROTO_LLDP },
		{ "lldp nearest customer", make_frame(M00, 0x88, 0xCC), -1, RAWIF_PROTO_LLDP },
		{ "dot1x to anyone", make_frame(UCAST, 0x88, 0x8E), -1, RAWIF_PROTO_DOT1X },
		{ "elmi", make_frame(M07, 0x88, 0xEE), -1, RAWIF_PROTO_ELMI },
		{ "mmrp", make_frame(M20, 0x88, 0xF6), -1, RAWIF_PROTO_MRP },
		{ "pmvrp", make_frame(M0D, 0x88, 0xF5), -1, RAWIF_PROTO_MRP },
		{ "fnp", make_frame(UCAST, 0x89, 0x02, 0, 51, 0, 0, 0x00, 0x0F, 0xBB, 2), -1, RAWIF_PROTO_FNP },
		{ "fnp behind two tags",
		    make_frame(UCAST, 0x88, 0xA8, 0, 1, 0x81, 0x00, 0, 2, 0x89, 0x02, 0, 51, 0, 0, 0x00, 0x0F, 0xBB, 2),
		    -1, RAWIF_PROTO_FNP },
		{ "cfm behind three tags",
		    make_frame(UCAST, 0x81, 0, 0, 1, 0x81, 0, 0, 2, 0x81, 0, 0, 3, 0x89, 0x02, 0, 51, 0, 0, 0x00, 0x0F,
					  0xBB, 2),
		    -1, 0 },
		{ "cfm of another oui", make_frame(UCAST, 0x89, 0x02, 0, 51, 0, 0, 0x00, 0x0F, 0xBC, 2), -1, 0 },
		{ "cfm of another opcode", make_frame(UCAST, 0x89, 0x02, 0, 50, 0, 0, 0x00, 0x0F, 0xBB, 2), -1, 0 },
		{ "fnp cut short", make_frame(UCAST, 0x89, 0x02, 0, 51, 0, 0, 0x00, 0x0F, 0xBB, 2), 21, 0 },
		{ "ipv4 unicast", make_frame(UCAST, 0x08, 0x00, 0x45), -1, 0 },
		{ "header cut short", make_frame(M0E, 0x88, 0xCC), 12, 0 },
	};
	for (const auto &c : cases) {
		struct mbuf *m = mbuf_of(c.f, c.len);
		KT_ASSERT_TRUE(m != nullptr);
		if (l2prot_classify(m) != c.proto)
			printf("case %s\n", c.name);
		KT_EXPECT_EQ(l2prot_classify(m), c.proto);
		m_freem(m);
	}
}

bool wait_delivered(int n)
{
	for (int i = 0; i < 500 && D.n < n; i++)
		pause("kt_l2c", 1);
	return D.n >= n;
}

// The receive path: spanning tree, ring protection, LLDP, 802.1X, the
// stack protocol and autoconfiguration reach their queues and are
// delivered; an IPv4 frame is not a control frame; the spanning-tree test
// wants its LLC header.
KTEST(L2Class, ReceivePathHandsControlFramesToTheirQueues)
{
	make();
	memset(&D, 0, sizeof(D));
	rawif_input_t saved_hook = rawif_input_hook;
	rawif_input_hook = capture_raw;
	const uint8_t PVST[6] = { 0x01, 0x00, 0x0C, 0xCC, 0xCC, 0xCD }, ERP[6] = { 0x01, 0x19, 0xA7, 0, 0, 1 };
	struct {
		fbuf f;
		int proto;                     // 0: not delivered
	} cases[] = {
		{ make_frame(M00, 0, 38, 0x42, 0x42, 3), RAWIF_PROTO_STP },
		{ make_frame(M00, 0x81, 0x00, 0, 5, 0, 38, 0x42, 0x42, 3), RAWIF_PROTO_STP },
		{ make_frame(PVST, 0, 50, 0xAA, 0xAA, 3, 0, 0, 0x0C, 0x01, 0x0B), RAWIF_PROTO_STP },
		{ make_frame(ERP, 0x89, 0x02, 0, 40), RAWIF_PROTO_STP },
		{ make_frame(M0E, 0x88, 0xCC, 1), RAWIF_PROTO_LLDP },
		{ make_frame(UCAST, 0x88, 0x8E, 2), RAWIF_PROTO_DOT1X },
		{ make_frame(UCAST, 0x88, 0x51, 3), RAWIF_PROTO_KCCP },
		{ make_frame(UCAST, 0x08, 0x00, 0x45), 0 },
	};
	int want = 0;
	for (const auto &c : cases) {
		ether_input_internal(W.unit, mbuf_of(c.f));
		want += c.proto != 0;
	}
	KT_EXPECT_TRUE(wait_delivered(want));
	KT_EXPECT_EQ(D.n, want);
	int seen[40] = {};
	for (int i = 0; i < D.n; i++)
		seen[D.proto[i]]++;
	KT_EXPECT_EQ(seen[RAWIF_PROTO_STP], 4);
	KT_EXPECT_EQ(seen[RAWIF_PROTO_LLDP], 1);
	KT_EXPECT_EQ(seen[RAWIF_PROTO_DOT1X], 1);
	KT_EXPECT_EQ(seen[RAWIF_PROTO_KCCP], 1);

	// Autoconfiguration marks win over the frame's own kind and leave it
	// before delivery; a unit flagged 0x2 takes none.
	const int tags[][2] = { { PACKET_TAG_AUTOCONF_A, RAWIF_PROTO_AUTOCONF_A },
		{ PACKET_TAG_AUTOCONF_B, RAWIF_PROTO_AUTOCONF_B } };
	for (const auto &t : tags) {
		D.n = 0;
		struct mbuf *m = mbuf_of(make_frame(M0E, 0x88, 0xCC, 4));
		m_tag_prepend(m, m_tag_alloc(0, t[0], 0, M_WAITOK));
		ether_input_internal(W.unit, m);
		KT_EXPECT_TRUE(wait_delivered(1));
		KT_EXPECT_EQ(D.proto[0], t[1]);
	}
	D.n = 0;
	W.unit->ifl_flags |= 0x2;
	struct mbuf *m = mbuf_of(make_frame(M0E, 0x88, 0xCC, 5));
	m_tag_prepend(m, m_tag_alloc(0, PACKET_TAG_AUTOCONF_A, 0, M_WAITOK));
	ether_input_internal(W.unit, m);
	pause("kt_l2c", hz / 10);
	KT_EXPECT_EQ(D.n, 0);
	W.unit->ifl_flags &= ~0x2u;
	rawif_input_hook = saved_hook;
}

// A stacking module that names its own queue takes the stack control
// protocol there without the Ethernet header; without one the frame goes
// to the kernel's queue whole.
KTEST(L2Class, StackProtocolReachesAModulesQueueStripped)
{
	make();
	memset(&D, 0, sizeof(D));
	rawif_input_t saved_hook = rawif_input_hook;
	rawif_input_hook = capture_raw;
	kccp_intrqp = &kccp_intrq;
	ether_input_internal(W.unit, mbuf_of(make_frame(UCAST, 0x88, 0x51, 0x77)));
	KT_EXPECT_TRUE(wait_delivered(1));
	KT_EXPECT_EQ(D.proto[0], RAWIF_PROTO_KCCP);
	KT_EXPECT_EQ(D.byte0[0], 0x77);
	KT_EXPECT_EQ(D.len[0], 60 - 14);
	kccp_intrqp = nullptr;
	D.n = 0;
	ether_input_internal(W.unit, mbuf_of(make_frame(UCAST, 0x88, 0x51, 0x78)));
	KT_EXPECT_TRUE(wait_delivered(1));
	KT_EXPECT_EQ(D.first[0], 0x78);
	KT_EXPECT_EQ(D.len[0], 60);
	rawif_input_hook = saved_hook;
}

// A unit that keeps a counter block counts what it receives, an
// autoconfiguration frame once, as its queue takes it, and what the
// control protocols send out of it; one without keeps none.
KTEST(L2Class, AUnitsBlockCountsItsControlFramesBothWays)
{
	make();
	memset(&D, 0, sizeof(D));
	rawif_input_t saved_hook = rawif_input_hook;
	rawif_input_hook = capture_raw;
	auto count = [](int c) { return he64dec(static_cast<uint8_t *>(W.unit->ifl_stats[IFL_ST_CUR]) + c * 8); };
	// without a block nothing is kept for the unit
	ether_input_internal(W.unit, mbuf_of(make_frame(M0E, 0x88, 0xCC, 1)));
	KT_EXPECT_TRUE(W.unit->ifl_stats[IFL_ST_CUR] == nullptr);
	KT_EXPECT_TRUE(wait_delivered(1));
	W.unit->ifl_stats[IFL_ST_CUR] = malloc(IFL_STATS_BYTES, M_IFSTAT, M_WAITOK | M_ZERO);
	ether_input_internal(W.unit, mbuf_of(make_frame(M0E, 0x88, 0xCC, 2)));
	KT_EXPECT_EQ(count(IFC_IPACKETS), 1u);
	KT_EXPECT_EQ(count(IFC_IBYTES), 60u);
	struct mbuf *m = mbuf_of(make_frame(M0E, 0x88, 0xCC, 3));
	m_tag_prepend(m, m_tag_alloc(0, PACKET_TAG_AUTOCONF_A, 0, M_WAITOK));
	ether_input_internal(W.unit, m);
	KT_EXPECT_EQ(count(IFC_IPACKETS), 2u);
	KT_EXPECT_EQ(count(IFC_IBYTES), 120u);
	KT_EXPECT_TRUE(wait_delivered(3));
	// a full autoconfiguration queue counts a drop, not the unit's input
	mtx_lock(&Giant);
	int n = 0;
	while (n < 300) {
		struct mbuf *a = mbuf_of(make_frame(M0E, 0x88, 0xCC, 4));
		m_tag_prepend(a, m_tag_alloc(0, PACKET_TAG_AUTOCONF_A, 0, M_WAITOK));
		if (autoconf_input(W.dev, W.unit, a) == ENOBUFS)
			break;
		n++;
	}
	KT_EXPECT_EQ(n, 200);
	KT_EXPECT_EQ(count(IFC_IPACKETS), 202u);
	mtx_unlock(&Giant);
	KT_EXPECT_TRUE(wait_delivered(203));
	struct mbuf *o = mbuf_of(make_frame(M0E, 0x88, 0xCC, 5));
	o->m_pkthdr.fwdidx = W.unit->ifl_index;
	W.nframes = 0;
	KT_EXPECT_EQ(l2proto_output(o, nullptr), 0);
	KT_EXPECT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(count(IFC_OPACKETS), 1u);
	KT_EXPECT_EQ(count(IFC_OBYTES), 60u);
	free(W.unit->ifl_stats[IFL_ST_CUR], M_IFSTAT);
	W.unit->ifl_stats[IFL_ST_CUR] = nullptr;
	rawif_input_hook = saved_hook;
}

struct harvested {
	int n;
	const void *entropy;
	uint8_t bytes[16];
	uint32_t count, bits, source;
} H;

void reap(uint64_t, const void *entropy, u_int count, u_int bits, u_int, enum random_entropy_source source)
{
	if (H.n++ == 0) {
		H.entropy = entropy;
		memcpy(H.bytes, entropy, count < 16 ? count : 16);
		H.count = count;
		H.bits = bits;
		H.source = source;
	}
}

// While the random device harvests and its Ethernet switch is on, every
// received frame offers its packet buffer's 16-byte header (links, data
// pointer, length; not the bytes the sender chose), credited 3 bits, as a
// network sample; with the switch off or without the device nothing is
// offered.
KTEST(EtherInput, ReceivedFramesFeedTheEntropyPool)
{
	make();
	random_reap_fn *was = reap_func;
	int was_on = harvest.ethernet;
	reap_func = reap;
	fbuf f = make_frame(UCAST, 0x08, 0x00, 0x45);
	for (int on = 1; on >= 0; on--) {
		memset(&H, 0, sizeof(H));
		harvest.ethernet = on;
		struct mbuf *m = mbuf_of(f);
		uint8_t head[16];
		memcpy(head, m, sizeof(head));
		ether_input_internal(W.unit, m);
		KT_ASSERT_EQ(H.n, on);
		if (on) {
			KT_EXPECT_TRUE(H.entropy == m);
			KT_EXPECT_EQ(H.count, 16u);
			KT_EXPECT_EQ(H.bits, 3u);
			KT_EXPECT_EQ(H.source, (uint32_t)RANDOM_NET);
			KT_EXPECT_EQ(memcmp(H.bytes, head, 16), 0);
		}
	}
	harvest.ethernet = was_on;
	reap_func = was;
	memset(&H, 0, sizeof(H));
	ether_input_internal(W.unit, mbuf_of(f));
	KT_EXPECT_EQ(H.n, 0);
}

// Under Giant the dispatcher cannot run the handler: 200 frames wait, the
// 201st is dropped and counted; a run delivers the per-run limit plus one
// and leaves the rest to the dispatcher under the rate-limit bit.
KTEST(L2Class, QueueLimitsAndRunBudget)
{
	memset(&D, 0, sizeof(D));
	rawif_input_t saved_hook = rawif_input_hook;
	rawif_input_hook = capture_raw;
	int saved = l2prot_max_intr_pkts;
	l2prot_max_intr_pkts = 9;
	int32_t drops = l2prot_intrq.q.ifq_drops;
	fbuf f = make_frame(M0E, 0x88, 0xCC, 0);
	mtx_lock(&Giant);
	for (int i = 0; i < 201; i++) {
		f.b[14] = (uint8_t)i;
		KT_EXPECT_EQ(l2proto_input(mbuf_of(f)), 0);
	}
	KT_EXPECT_EQ(l2prot_intrq.q.ifq_pkts, 200u);
	KT_EXPECT_EQ(l2prot_intrq.q.ifq_drops, drops + 1);
	l2protintr(nullptr);
	KT_EXPECT_EQ(D.n, 10);
	KT_EXPECT_EQ(l2prot_intrq.q.ifq_pkts, 190u);
	KT_EXPECT_TRUE((netratelimit & (1u << NETISR_L2PROT)) != 0);
	mtx_unlock(&Giant);
	KT_EXPECT_TRUE(wait_delivered(200));
	KT_EXPECT_EQ(D.n, 200);
	for (int i = 0; i < D.n; i++)
		KT_EXPECT_EQ(D.first[i], (uint8_t)i);
	KT_EXPECT_EQ(l2prot_intrq.q.ifq_len, 0);
	l2prot_max_intr_pkts = saved;
	rawif_input_hook = saved_hook;
}

// The CFM queue: 500 frames at most, each behind its 12-byte receive
// header; a run delivers 51 and leaves the rest to the rate-limited
// dispatch; the byte limit stops 200-byte entries at 325.
KTEST(L2Class, OamQueueLimitsAndRunBudget)
{
	memset(&D, 0, sizeof(D));
	rawif_input_t saved_hook = rawif_input_hook;
	rawif_input_hook = capture_raw;
	struct ifl_t *ifl = ifl_local_find(0);
	KT_ASSERT_TRUE(ifl != nullptr);
	int32_t drops = ethoam_cfm_intrq.q.ifq_drops;
	uint32_t dropped = ethoamstat.c[eos_cfm_dropped];
	fbuf f = make_frame(UCAST, 0x89, 0x02, 0xE0, 0x01);
	mtx_lock(&Giant);
	for (int i = 0; i < 501; i++) {
		struct mbuf *m = mbuf_of(f, 64);
		m->m_pkthdr.rcvidx = ifl->ifl_index;
		KT_EXPECT_TRUE(ethoam_cfm_input(m, 14, ifl->ifl_index));
	}
	KT_EXPECT_EQ(ethoam_cfm_intrq.q.ifq_pkts, 500u);
	KT_EXPECT_EQ(ethoam_cfm_intrq.q.ifq_drops, drops + 1);
	KT_EXPECT_EQ(ethoam_cfm_intrq.q.ifq_len, 500 * 76);
	ethoam_cfm_softintr(nullptr);
	KT_EXPECT_EQ(D.n, 51);
	KT_EXPECT_EQ(ethoam_cfm_intrq.q.ifq_pkts, 449u);
	KT_EXPECT_TRUE((netratelimit & (1u << NETISR_ETHOAM_CFM)) != 0);
	KT_EXPECT_EQ(D.proto[0], RAWIF_PROTO_CFM);
	KT_EXPECT_EQ(D.first[0], 0);   // byte 14 is the header's, behind the index and length
	mtx_unlock(&Giant);
	KT_EXPECT_TRUE(wait_delivered(500));
	KT_EXPECT_EQ(ethoamstat.c[eos_cfm_dropped], dropped);

	// Entries of 200 bytes: the byte limit comes first.
	memset(&D, 0, sizeof(D));
	rawif_input_hook = nullptr;
	mtx_lock(&Giant);
	uint8_t big[188] = {};
	memcpy(big, f.b, 60);
	for (int i = 0; i < 400; i++) {
		struct mbuf *m = m_devget((char *)big, sizeof(big), 0, 0, nullptr);
		m->m_pkthdr.rcvidx = ifl->ifl_index;
		(void)ethoam_cfm_input(m, 14, ifl->ifl_index);
	}
	KT_EXPECT_EQ(ethoam_cfm_intrq.q.ifq_pkts, 325u);
	mtx_unlock(&Giant);
	rawif_input_hook = saved_hook;
	for (int i = 0; i < 500 && ethoam_cfm_intrq.q.ifq_pkts != 0; i++)
		pause("kt_oam", 1);
	KT_EXPECT_EQ(ethoam_cfm_intrq.q.ifq_pkts, 0u);
}

bool log_has(u_int seq, const char *text)
{
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	return strstr(got, text) != nullptr;
}

// Slow-protocol frames end at their entry: OAM and ESMC PDUs reach their
// queue (a full one logs the drop), LACP and markers of a port that is no
// bundle member go no further and no other consumer counts them.
KTEST(L2Class, SlowProtocolFramesEndAtTheirEntry)
{
	make();
	memset(&D, 0, sizeof(D));
	rawif_input_t saved_hook = rawif_input_hook;
	rawif_input_hook = capture_raw;
	const uint8_t SLOW[6] = { 0x01, 0x80, 0xC2, 0, 0, 0x02 };
	uint64_t noproto = W.ed.ed_noproto;
	for (uint8_t subtype : { 1, 2, 5 })
		ether_input_internal(W.unit, mbuf_of(make_frame(SLOW, 0x88, 0x09, subtype)));
	KT_EXPECT_EQ(W.ed.ed_noproto, noproto);
	ether_input_internal(W.unit, mbuf_of(make_frame(SLOW, 0x88, 0x09, SLOW_SUBTYPE_OAM)));
	KT_EXPECT_TRUE(wait_delivered(1));
	KT_EXPECT_EQ(D.n, 1);
	KT_EXPECT_EQ(D.proto[0], RAWIF_PROTO_LFM);
	int klog = kt_klog_open();
	KT_ASSERT_TRUE(klog >= 0);
	int32_t drops = ethoam_lfm_esmc_intrq.q.ifq_drops;
	u_int seq = msgbufp->write_seq;
	mtx_lock(&Giant);
	for (int i = 0; i < 600 && ethoam_lfm_esmc_intrq.q.ifq_drops == drops; i++) {
		struct mbuf *m = mbuf_of(make_frame(SLOW, 0x88, 0x09, SLOW_SUBTYPE_OAM));
		m->m_pkthdr.rcvidx = W.unit->ifl_index;
		KT_EXPECT_EQ(i802_3_slow_recv_input(m), 0);
	}
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(ethoam_lfm_esmc_intrq.q.ifq_drops, drops + 1);
	KT_EXPECT_TRUE(log_has(seq, "i802_3_slow_recv_input:oam/esmc PDU dropped"));
	kt_klog_close(klog);
	rawif_input_hook = saved_hook;
	for (int i = 0; i < 500 && ethoam_lfm_esmc_intrq.q.ifq_pkts != 0; i++)
		pause("kt_oam", 1);
}

} // namespace

namespace {

// A PTP frame: the Ethernet header, 18 bytes of timing data, then an IPv4
// packet of the given protocol carrying 8 bytes (a UDP header).
struct mbuf *ptp_frame(uint16_t type, uint8_t proto)
{
	uint8_t b[14 + PTP_META_LEN + 20 + 8] = {};
	memcpy(b, UCAST, 6);
	memcpy(b + 6, our_mac, 6);
	be16enc(b + 12, type);
	for (int i = 0; i < PTP_META_LEN; i++)
		b[14 + i] = (uint8_t)(0xa0 + i);
	uint8_t *ip = b + 14 + PTP_META_LEN;
	ip[0] = 0x45;
	be16enc(ip + 2, 28);
	ip[8] = 64;
	ip[9] = proto;
	be16enc(ip + 26, 0xbeef);   // a UDP checksum the kernel zeroes
	return m_devget((char *)b, sizeof(b), 0, 0, nullptr);
}

} // namespace

// PTP frames: a device that refuses control frames drops them; a PTP
// frame's IPv4/UDP payload goes to IPv4 input, anything else of it and any
// other type is released there; the queue has its mutex and limits but no
// handler of its own (software interrupt 24 is the OAM queue's).
KTEST(L2Class, PtpFramesReachIpv4Input)
{
	make();
	W.dev->ifd_flags |= 0x1;
	KT_EXPECT_EQ(ptp_input(W.dev, ptp_frame(ETHERTYPE_PTP, IPPROTO_UDP)), EINVAL);
	W.dev->ifd_flags &= ~0x1u;
	const uint32_t total = ipstat.c[IPS_TOTAL];
	KT_EXPECT_EQ(ptp_input_process(ptp_frame(0x88B5, IPPROTO_UDP)), 0);
	KT_EXPECT_EQ(ptp_input_process(ptp_frame(ETHERTYPE_PTP, IPPROTO_TCP)), 0);
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL], total);
	(void)ptp_input_process(ptp_frame(ETHERTYPE_PTP, IPPROTO_UDP));
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL], total + 1);
	// a frame too short for its timing data is released
	struct mbuf *m = ptp_frame(ETHERTYPE_PTP, IPPROTO_UDP);
	m_adj(m, -(int)(m->m_pkthdr.len - 20));
	KT_EXPECT_EQ(ptp_input_process(m), 0);
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL], total + 1);
	KT_EXPECT_EQ(ptp_intrq.netisr, NETISR_ETHOAM_LFM);
	KT_EXPECT_EQ(ptp_intrq.q.ifq_maxpkts, L2_CTLQ_FRAMES);
}
