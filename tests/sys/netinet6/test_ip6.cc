// The IPv6 packet path inside the booted kernel: fragmentation sizes and
// layout, reassembly of fragments in any order with its refusals and
// ageing, the header-chain lookups, the ICMPv6 rate limiter, router
// messages, MLD, and duplicate address detection's identifiers,
// duplicates and restarts.
#include <initializer_list>

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/raw_if.h"
#include "sys/net/route/rt_cos.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6_snd.h"
#include "sys/net/if/if_family.h"
#include "sys/netrtsock/if/rtsock_ifmm.h"
#include "sys/sys/kernel.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/time.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

using namespace nd6test;

constexpr int HDR = 40;

// A packet of a fixed header from 2001:db8::2 to 2001:db8::1, the given
// headers (their first byte the next header) and len bytes of data
// counting up from 0; nxt is the fixed header's next header.
struct mbuf *packet(uint8_t nxt, const uint8_t *hdrs, int hlen, int len)
{
	struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
	int total = HDR + hlen + len;
	if (total > MCLBYTES) {
		m_freem(m);
		return nullptr;
	}
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, HDR);
	auto *ip6 = reinterpret_cast<struct ip6_hdr *>(p);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, (uint16_t)(hlen + len));
	ip6->ip6_nxt = nxt;
	ip6->ip6_hlim = 64;
	ip6->ip6_src = a6("2001:db8::2");
	ip6->ip6_dst = a6("2001:db8::1");
	if (hlen > 0)
		memcpy(p + HDR, hdrs, (size_t)hlen);
	for (int i = 0; i < len; i++)
		p[HDR + hlen + i] = (uint8_t)i;
	m->m_len = m->m_pkthdr.len = total;
	m->m_pkthdr.rcvidx = W.unit->ifl_index;
	return m;
}

void free_chain(struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *n = m->m_nextpkt;
		m_freem(m);
		m = n;
	}
}

// The traffic class a locally sent packet leaves with: a DSCP tag first,
// else the local-traffic DSCP unless the packet is exempt, replaced by the
// control block's own; the options' class fills in only what is still 0.
KTEST(Ip6Out, TrafficClassOfLocalPackets)
{
	KT_ASSERT_TRUE(make());
	struct tc_case {
		const char *what;
		int tag_dscp;       // -1: no DSCP tag
		bool exempt;        // the local-traffic exemption tag
		int lt;             // -1: local-traffic marking off, else its DSCP
		int pcb_dscp;       // -1: none set on the control block
		int opt_tclass;     // -1: none
		uint8_t before, after;
	} cases[] = {
		{ "nothing to write", -1, false, -1, -1, -1, 0x21, 0x21 },
		{ "tag, ECN cleared", 10, false, 46, -1, -1, 0x03, 10 << 2 },
		{ "local traffic", -1, false, 46, -1, -1, 0x01, 46 << 2 },
		{ "exempt", -1, true, 46, -1, -1, 0x01, 0x01 },
		{ "control block replaces", -1, false, 46, 12, -1, 0, 12 << 2 },
		{ "options fill a zero DSCP", -1, false, -1, -1, 0x29, 0, 0x29 },
		{ "options keep a set DSCP", -1, false, 46, -1, 0x29, 0, (46 << 2) | 1 },
		{ "options keep set ECN", -1, false, -1, -1, 0x2a, 0x01, 0x29 },
	};
	int status = cos_lt_feature_status, dscp = cos_lt_dscp;
	for (const tc_case &c : cases) {
		struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, 8);
		KT_ASSERT_NE(m, nullptr);
		auto *ip6 = mtod(m, struct ip6_hdr *);
		be32enc(ip6->ip6_vfc, 0x60000000u | ((uint32_t)c.before << 20) | 0x12345);
		if (c.tag_dscp >= 0) {
			struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, 63, 1, M_WAITOK);
			*static_cast<uint8_t *>(m_tag_data(t)) = (uint8_t)c.tag_dscp;
			m_tag_prepend(m, t);
		}
		if (c.exempt)
			m_tag_prepend(m, m_tag_alloc(MTAG_ABI_COMPAT, 31, 0, M_WAITOK));
		cos_lt_feature_status = c.lt >= 0 ? 1 : 0;
		cos_lt_dscp = c.lt >= 0 ? c.lt : 0;
		struct inpcb inp = {};
		if (c.pcb_dscp >= 0) {
			inp.inp_flags3 |= INP_DSCP_SET;
			inp.inp_dscp = (uint8_t)c.pcb_dscp;
		}
		struct ip6_pktopts opt;
		ip6_initpktopts(&opt);
		opt.ip6po_tclass = c.opt_tclass;
		set_ip6_dscp_ecn_bits(m, ip6, &inp, &opt);
		uint32_t flow = be32dec(ip6->ip6_vfc);
		if (((flow >> 20) & 0xff) != c.after || (flow & 0xf00fffffu) != 0x60012345u)
			printf("    case: %s\n", c.what);
		KT_EXPECT_EQ((flow >> 20) & 0xff, (uint32_t)c.after);
		KT_EXPECT_EQ(flow & 0xf00fffffu, 0x60012345u);   // version and flow label stay
		m_freem(m);
	}
	cos_lt_feature_status = status;
	cos_lt_dscp = dscp;
}

// Group packets: an interface-local group never leaves the node (without
// a unit nothing is sent, with a physical unit the scope is wrong), and
// nothing is sent at hop limit 0; a link-local group leaves by its unit,
// unless the unit or its device is marked unusable for groups.
KTEST(Ip6Out, MulticastUnitRules)
{
	KT_ASSERT_TRUE(make());
	struct ifd_t *lo = if_loop_device();
	KT_ASSERT_TRUE(lo != nullptr);
	if (ifl_find(lo, 0) == nullptr)
		ifl_attach(lo, iftest::new_ifl(0), 0, 0);
	struct {
		uint8_t scope;      // second byte of the group
		bool unit;          // the sender names W's unit
		uint8_t hlim;
		int error, frames, badscope;
		uint32_t unit_flags = 0, dev_flags = 0;   // set on W's unit and device for the case
	} cases[] = {
		{ 0x01, false, 1, 0, 0, 0 },
		{ 0x01, true, 1, ENETUNREACH, 0, 1 },
		{ 0x02, true, 0, 0, 0, 0 },
		{ 0x02, true, 1, 0, 1, 0 },
		{ 0x02, true, 1, ENETUNREACH, 0, 0, 0x40, 0 },   // unusable for groups
		{ 0x02, true, 1, ENETUNREACH, 0, 0, 0, 0x40 },
	};
	for (const auto &c : cases) {
		const uint32_t unit_saved = W.unit->ifl_flags, dev_saved = W.unit->ifl_dev->ifd_flags;
		W.unit->ifl_flags |= c.unit_flags;
		W.unit->ifl_dev->ifd_flags |= c.dev_flags;
		struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, 8);
		KT_ASSERT_NE(m, nullptr);
		auto *ip6 = mtod(m, struct ip6_hdr *);
		memset(&ip6->ip6_src, 0, sizeof(ip6->ip6_src));   // allowed by the flag below
		memset(&ip6->ip6_dst, 0, sizeof(ip6->ip6_dst));
		ip6->ip6_dst.s6_addr[0] = 0xff;
		ip6->ip6_dst.s6_addr[1] = c.scope;
		ip6->ip6_dst.s6_addr[15] = 1;
		ip6->ip6_hlim = c.hlim;
		m->m_pkthdr.rcvidx = 0;
		m->m_pkthdr.fwdidx = c.unit ? W.unit->ifl_index : 0;
		int frames = W.nframes;
		uint64_t bad = ip6stat.c[IP6S_BADSCOPE];
		KT_EXPECT_EQ(ip6_output(m, nullptr, W.rtb, nullptr, IPV6_UNSPECSRC, nullptr), c.error);
		KT_EXPECT_EQ(W.nframes - frames, c.frames);
		KT_EXPECT_EQ(ip6stat.c[IP6S_BADSCOPE] - bad, (uint64_t)c.badscope);
		W.unit->ifl_flags = unit_saved;
		W.unit->ifl_dev->ifd_flags = dev_saved;
	}
}

// Where a locally sent packet's route names a table next hop, the lookup
// goes on in that table, sixteen tables deep at most: a seventeenth is no
// route.
int chain_sent;
int chain_output(struct rnh_t *, void *m, int)
{
	chain_sent++;
	m_freem(static_cast<struct mbuf *>(m));
	return 0;
}

KTEST(Ip6Out, TableNextHopsFollowedSixteenDeep)
{
	KT_ASSERT_TRUE(make());
	struct rtb *t[18] = { W.rtb };
	for (int i = 1; i < 18; i++) {
		char name[16];
		snprintf(name, sizeof(name), "chain%d", i);
		t[i] = rttest::new_table(name, AF_INET6_FAMILY);
		KT_ASSERT_TRUE(t[i] != nullptr && t[i]->rtb_table_nh != nullptr);
	}
	struct rnh_t *last = rttest::plain_nh();
	last->rnh_output = chain_output;
	last->rnh_iff = W.iff;
	struct {
		int tables, error, sent;
	} cases[] = {
		{ 1, 0, 1 },
		{ 16, 0, 1 },
		{ 17, EHOSTUNREACH, 0 },
	};
	for (const auto &c : cases) {
		// 2001:db8:N::1, N the tables on its way
		struct in6_addr d = a6("2001:db8::1");
		d.s6_addr[5] = (uint8_t)c.tables;
		for (int i = 0; i <= c.tables; i++)
			KT_ASSERT_TRUE(rt_add(t[i], 48, d.s6_addr, 0, RTT_USER, 0, 0,
			    i < c.tables ? t[i + 1]->rtb_table_nh : last, nullptr) != nullptr);
		struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, 8);
		KT_ASSERT_NE(m, nullptr);
		auto *ip6 = mtod(m, struct ip6_hdr *);
		ip6->ip6_src = a6("2001:db8::1");
		ip6->ip6_dst = d;
		m->m_pkthdr.rcvidx = 0;
		chain_sent = 0;
		uint64_t noroute = ip6stat.c[IP6S_NOROUTE];
		KT_EXPECT_EQ(ip6_output(m, nullptr, W.rtb, nullptr, 0, nullptr), c.error);
		KT_EXPECT_EQ(chain_sent, c.sent);
		KT_EXPECT_EQ(ip6stat.c[IP6S_NOROUTE] - noroute, c.error != 0 ? 1u : 0u);
	}
}

// A locally sent packet is counted on a route match that keeps counters
// and on the next hop it leaves by; a route without counters has none.
KTEST(Ip6Out, CountingRoutesAndNextHopsSeeWhatLeaves)
{
	KT_ASSERT_TRUE(make());
	struct rnh_t *out = rttest::plain_nh();
	out->rnh_output = chain_output;
	out->rnh_iff = W.iff;
	// 2001:db8:77::1 and 2001:db8:78::1
	struct in6_addr counted = a6("2001:db8::1"), plain = counted;
	counted.s6_addr[5] = 0x77;
	plain.s6_addr[5] = 0x78;
	struct rtentry *rc = rt_add(W.rtb, 48, counted.s6_addr, 0, RTT_USER, 0, RTF_STATS, out, nullptr);
	KT_ASSERT_TRUE(rc != nullptr);
	KT_ASSERT_TRUE(rt_add(W.rtb, 48, plain.s6_addr, 0, RTT_USER, 0, 0, out, nullptr) != nullptr);
	const struct {
		const struct in6_addr *dst;
		int payload;
	} sends[] = { { &counted, 8 }, { &counted, 100 }, { &plain, 20 } };
	const uint32_t pkts = out->rnh_pkts;
	const uint64_t bytes = out->rnh_bytes;
	chain_sent = 0;
	for (const auto &c : sends) {
		struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, c.payload);
		KT_ASSERT_NE(m, nullptr);
		auto *ip6 = mtod(m, struct ip6_hdr *);
		ip6->ip6_src = a6("2001:db8::1");
		ip6->ip6_dst = *c.dst;
		m->m_pkthdr.rcvidx = 0;
		KT_EXPECT_EQ(ip6_output(m, nullptr, W.rtb, nullptr, 0, nullptr), 0);
	}
	KT_EXPECT_EQ(chain_sent, 3);
	const uint32_t *s = rt_stats(rc);
	KT_EXPECT_EQ(s[2], 2u);                        // packets
	KT_EXPECT_EQ(s[0], (uint32_t)(2 * HDR + 108));   // bytes, headers included
	KT_EXPECT_EQ(out->rnh_pkts - pkts, 3u);
	KT_EXPECT_EQ(out->rnh_bytes - bytes, (uint64_t)(3 * HDR + 128));
}

// The sticky headers' length as TCP sizes its segments, and the buffers
// output builds them in.
KTEST(Ip6Out, ExtensionHeaderBuffers)
{
	KT_ASSERT_TRUE(make());
	uint8_t hbh[8] = { 0, 0, 1, 4 }, dst[16] = { 0, 1, 1, 12 }, rh[24] = { 0, 2, 0, 1 };
	struct ip6_pktopts opt;
	ip6_initpktopts(&opt);
	struct inpcb inp = {};
	KT_EXPECT_EQ(ip6_optlen(&inp), 0);
	inp.in6p_outputopts = &opt;
	opt.ip6po_hbh = hbh;
	opt.ip6po_dest1 = dst;   // counted only with a routing header
	KT_EXPECT_EQ(ip6_optlen(&inp), 8);
	opt.ip6po_rthdr = rh;
	opt.ip6po_dest2 = dst;
	KT_EXPECT_EQ(ip6_optlen(&inp), 8 + 16 + 24 + 16);

	struct mbuf *e = nullptr;
	KT_EXPECT_EQ(ip6_copyexthdr(&e, nullptr, 2049), ENOBUFS);
	KT_EXPECT_EQ(e, nullptr);
	KT_ASSERT_EQ(ip6_copyexthdr(&e, rh, 24), 0);
	KT_EXPECT_EQ(e->m_len, 24);
	KT_EXPECT_EQ(mtod(e, uint8_t *)[1], 2);
	m_freem(e);
	KT_ASSERT_EQ(ip6_copyexthdr(&e, nullptr, 1024), 0);
	KT_EXPECT_TRUE((e->m_flags & M_EXT) != 0);   // longer than a plain buffer: a cluster
	m_freem(e);

	// The fixed header moves to a buffer of its own with room for a link
	// header in front; the packet is otherwise the same.
	struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, 100);
	KT_ASSERT_NE(m, nullptr);
	struct mbuf *s = nullptr;
	KT_ASSERT_EQ(ip6_splithdr(m, &s), 0);
	KT_ASSERT_NE(s, m);
	KT_EXPECT_EQ(s->m_len, HDR);
	KT_EXPECT_EQ(s->m_pkthdr.len, HDR + 100);
	KT_EXPECT_GE(m_leadingspace(s), MHLEN - HDR);
	KT_EXPECT_EQ(mtod(s, struct ip6_hdr *)->ip6_nxt, IPPROTO_NONE);
	KT_EXPECT_EQ(s->m_next, m);
	KT_EXPECT_EQ(m->m_len, 100);
	KT_EXPECT_EQ(mtod(m, uint8_t *)[99], 99);
	struct mbuf *again = nullptr;
	KT_EXPECT_EQ(ip6_splithdr(s, &again), 0);
	KT_EXPECT_EQ(again, s);   // already alone
	m_freem(s);
}

// A group packet from W's address to ff02::1 that leaves by W's unit at
// once, with len bytes of data after the given headers.
struct mbuf *group_packet(uint8_t nxt, const uint8_t *hdrs, int hlen, int len)
{
	struct mbuf *m = packet(nxt, hdrs, hlen, len);
	auto *ip6 = mtod(m, struct ip6_hdr *);
	ip6->ip6_src = a6("2001:db8::1");
	memset(&ip6->ip6_dst, 0, sizeof(ip6->ip6_dst));
	ip6->ip6_dst.s6_addr[0] = 0xff;
	ip6->ip6_dst.s6_addr[1] = 0x02;
	ip6->ip6_dst.s6_addr[15] = 1;
	m->m_pkthdr.rcvidx = 0;
	m->m_pkthdr.fwdidx = W.unit->ifl_index;
	return m;
}

// The sender's hop-by-hop options are checked as a receiver checks them:
// what a receiver would drop never leaves.
KTEST(Ip6Out, SendersHopByHopOptionsChecked)
{
	KT_ASSERT_TRUE(make());
	struct {
		const char *what;
		uint8_t opt[6];
		int error, frames;
	} cases[] = {
		{ "padding", { IP6OPT_PADN, 4 }, 0, 1 },
		{ "unknown, skipped", { 0x3e, 4 }, 0, 1 },
		{ "unknown, discarded", { 0x7e, 4 }, EINVAL, 0 },
		{ "unknown, answered", { 0xbe, 4 }, EINVAL, 0 },
		{ "jumbo with a payload length", { IP6OPT_JUMBO, 4, 0, 1, 0x11, 0x70 }, EINVAL, 0 },
		{ "router alert of length 4", { IP6OPT_ROUTER_ALERT, 4 }, EINVAL, 0 },
		{ "router alert", { IP6OPT_ROUTER_ALERT, 2, 0, 0, IP6OPT_PADN, 0 }, 0, 1 },
	};
	for (const auto &c : cases) {
		uint8_t hbh[8] = { 0, 0 };
		memcpy(hbh + 2, c.opt, sizeof(c.opt));
		struct ip6_pktopts opt;
		ip6_initpktopts(&opt);
		opt.ip6po_hbh = hbh;
		struct mbuf *m = group_packet(IPPROTO_NONE, nullptr, 0, 8);
		KT_ASSERT_NE(m, nullptr);
		int frames = W.nframes;
		int e = ip6_output(m, &opt, W.rtb, nullptr, 0, nullptr);
		if (e != c.error || W.nframes - frames != c.frames)
			printf("    case: %s\n", c.what);
		KT_EXPECT_EQ(e, c.error);
		KT_EXPECT_EQ(W.nframes - frames, c.frames);
		if (c.frames == 1)
			KT_EXPECT_EQ(W.frames[W.nframes - 1].b[14 + 6], IPPROTO_HOPOPTS);
	}
}

// A payload past 65535 bytes takes a jumbo-payload option in its
// hop-by-hop header (a new one, or the sender's grown by 8 bytes with the
// option's value 4n+2 aligned) and a payload length of 0; such a packet
// never leaves.
bool plen_watch;
uint16_t plen_at_hook = 0xffff;
struct m_tag *note_plen(struct mbuf *m, struct rtb *, struct rtentry *, int, void *, int af)
{
	if (af == AF_INET6 && plen_watch)
		plen_at_hook = be16dec(mtod(m, struct ip6_hdr *)->ip6_plen);
	return nullptr;
}

KTEST(Ip6Out, JumbogramsTakeTheOptionAndAreRefused)
{
	KT_ASSERT_TRUE(make());
	struct {
		const char *what;
		int had;            // bytes of the sender's header, 0 none
		int err, len;       // the header after
		int at;             // where the option sits
	} cases[] = {
		{ "no header", 0, 0, 8, 2 },
		{ "a router alert", 8, 0, 16, 10 },
		{ "the longest header", 2048, EMSGSIZE, 2048, 0 },
	};
	for (const auto &c : cases) {
		printf("    case: %s\n", c.what);
		struct mbuf *h = nullptr;
		if (c.had) {
			KT_ASSERT_EQ(ip6_copyexthdr(&h, nullptr, c.had), 0);
			memset(mtod(h, uint8_t *), 0, (size_t)c.had);
			uint8_t *p = mtod(h, uint8_t *);
			p[1] = (uint8_t)(c.had / 8 - 1);
			p[2] = IP6OPT_ROUTER_ALERT, p[3] = 2, p[6] = IP6OPT_PADN;
		}
		int plen = 70000 + c.had;
		KT_EXPECT_EQ(ip6_insert_jumbo(&h, &plen), c.err);
		KT_ASSERT_NE(h, nullptr);   // made, or the sender's left as it was
		const uint8_t *p = mtod(h, const uint8_t *);
		KT_EXPECT_EQ(h->m_len, c.len);
		KT_EXPECT_EQ((p[1] + 1) * 8, c.len);
		if (c.err == 0) {
			KT_EXPECT_EQ(plen, 70000 + c.len);
			KT_EXPECT_EQ(c.at % 4, 2);
			KT_EXPECT_EQ(p[c.at], IP6OPT_JUMBO);
			KT_EXPECT_EQ(p[c.at + 1], 4);
			KT_EXPECT_EQ(be32dec(p + c.at + 2), (uint32_t)plen);
			if (c.had)
				KT_EXPECT_EQ(p[2], IP6OPT_ROUTER_ALERT);   // the sender's options kept
			// what a receiver checks of it passes
			int rtalert = -1;
			uint32_t jumbo = 0;
			struct mbuf *m = packet(IPPROTO_HOPOPTS, nullptr, 0, 0);
			be16enc(mtod(m, struct ip6_hdr *)->ip6_plen, 0);
			KT_EXPECT_EQ(ip6_process_hopopts(m, p + 2, h->m_len - 2, &rtalert, &jumbo), 0);
			KT_EXPECT_EQ(jumbo, (uint32_t)plen);
			m_freem(m);
		}
		m_freem(h);
	}

	// Sent: refused, nothing on the wire, the payload length 0 from the
	// moment the platform sees it.
	uint8_t ra[8] = { 0, 0, IP6OPT_ROUTER_ALERT, 2, 0, 0, IP6OPT_PADN, 0 };
	auto *saved = ip_output_platform_dependent_pfe_tag_handler;
	ip_output_platform_dependent_pfe_tag_handler = note_plen;
	for (bool with_hbh : { false, true }) {
		struct ip6_pktopts opt;
		ip6_initpktopts(&opt);
		if (with_hbh)
			opt.ip6po_hbh = ra;
		struct mbuf *m = group_packet(IPPROTO_NONE, nullptr, 0, 8);
		KT_ASSERT_NE(m, nullptr);
		static const uint8_t bulk[70000] = {};
		KT_ASSERT_EQ(m_append(m, (int)sizeof(bulk), bulk), 1);
		KT_ASSERT_TRUE(m->m_pkthdr.len - HDR > 65535);
		plen_watch = true;
		plen_at_hook = 0xffff;
		int frames = W.nframes;
		KT_EXPECT_EQ(ip6_output(m, &opt, W.rtb, nullptr, 0, nullptr), EMSGSIZE);
		KT_EXPECT_EQ(W.nframes, frames);
		KT_EXPECT_EQ(plen_at_hook, 0);
	}
	ip_output_platform_dependent_pfe_tag_handler = saved;
	plen_watch = false;
}

// What a send's packet reaches: the output of a next hop the test routes
// 2001:db8:77::/48 to, or a raw output slot.
struct seen_packet {
	int calls;
	bool keep_ttl;
	int keep_ttl_tags;
	bool l2_tag;
	uint32_t list_len;
	uint8_t list[IP_L2ADDR_LEN];
	struct in6_addr dst;
} SEEN;

void note_packet(struct mbuf *m)
{
	SEEN.calls++;
	SEEN.keep_ttl_tags = 0;
	for (struct m_tag *t = m_tag_find(m, PACKET_TAG_KEEP_TTL, nullptr); t != nullptr;
	     t = m_tag_find(m, PACKET_TAG_KEEP_TTL, t))
		SEEN.keep_ttl_tags++;
	SEEN.keep_ttl = SEEN.keep_ttl_tags != 0;
	SEEN.l2_tag = m_tag_find(m, PACKET_TAG_L2ADDR, nullptr) != nullptr;
	m_copydata(m, 24, 16, &SEEN.dst);
	m_freem(m);
}

int seen_output(struct rnh_t *, void *m, int)
{
	note_packet(static_cast<struct mbuf *>(m));
	return 0;
}

int seen_raw(struct iff_t *, void *varg, uint32_t)
{
	auto *a = static_cast<struct iffp_rawoutput_args *>(varg);
	SEEN.list_len = a->list_len;
	memcpy(SEEN.list, a->list, sizeof(SEEN.list));
	note_packet(a->m);
	return 0;
}

constinit const struct iff_procs_t raw_procs = iff_procs_make(0, { { IFFP_RAWOUTPUT, seen_raw } });
constinit const struct iff_procs_t no_raw_procs = iff_procs_make(0, { { IFFP_OUTPUT, nullptr } });

struct rnh_t *route_to_seen(void)
{
	struct rnh_t *nh = rttest::plain_nh();
	nh->rnh_output = seen_output;
	nh->rnh_iff = W.iff;
	struct in6_addr d = a6("2001:db8::");
	d.s6_addr[5] = 0x77;
	return rt_add(W.rtb, 48, d.s6_addr, 0, RTT_USER, 0, 0, nh, nullptr) != nullptr ? nh : nullptr;
}

struct mbuf *to_seen(void)
{
	struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, 8);
	auto *ip6 = mtod(m, struct ip6_hdr *);
	ip6->ip6_src = a6("2001:db8::1");
	ip6->ip6_dst = a6("2001:db8::1");
	ip6->ip6_dst.s6_addr[5] = 0x77;
	m->m_pkthdr.rcvidx = 0;
	return m;
}

// A socket that asks for its hop limit to carry into label paths marks
// each packet once; others are not marked.
KTEST(Ip6Out, PropagatedHopLimitMarked)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_TRUE(route_to_seen() != nullptr);
	struct {
		bool option, tagged;
		int tags;
	} cases[] = { { false, false, 0 }, { true, false, 1 }, { true, true, 1 } };
	for (const auto &c : cases) {
		struct socket so = {};
		so.so_options = c.option ? SO_FLAG200000 : 0;
		struct inpcb inp = {};
		inp.inp_socket = &so;
		struct mbuf *m = to_seen();
		if (c.tagged)
			m_tag_prepend(m, m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_KEEP_TTL, 1, M_WAITOK));
		SEEN = {};
		KT_EXPECT_EQ(ip6_output(m, nullptr, W.rtb, nullptr, 0, &inp), 0);
		KT_EXPECT_EQ(SEEN.calls, 1);
		KT_EXPECT_EQ(SEEN.keep_ttl_tags, c.tags);
	}
}

// A packet carrying a sender's layer-2 address (tag 46) needs no route:
// it leaves by its unit family's raw output with the 72-byte block, the
// tag gone; a family without that output is no route.
KTEST(Ip6Out, LayerTwoAddressTakesTheRawOutput)
{
	KT_ASSERT_TRUE(make());
	uint8_t block[IP_L2ADDR_LEN];
	for (uint32_t i = 0; i < sizeof(block); i++)
		block[i] = (uint8_t)(0xa0 + i);
	const struct iff_procs_t *own = W.iff->iff_procs;
	for (bool raw : { true, false }) {
		struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, 8);
		auto *ip6 = mtod(m, struct ip6_hdr *);
		ip6->ip6_src = a6("2001:db8::1");
		ip6->ip6_dst = a6("2001:db8::9");
		ip6->ip6_dst.s6_addr[4] = 0x99;   // no route
		m->m_pkthdr.rcvidx = 0;
		m->m_pkthdr.fwdidx = W.unit->ifl_index;
		KT_ASSERT_EQ(ip_tag_l2addr(m, block), 0);
		SEEN = {};
		W.iff->iff_procs = raw ? &raw_procs : &no_raw_procs;
		int frames = W.nframes;
		uint64_t noroute = ip6stat.c[IP6S_NOROUTE];
		int e = ip6_output(m, nullptr, W.rtb, nullptr, 0, nullptr);
		W.iff->iff_procs = own;
		KT_EXPECT_EQ(e, raw ? 0 : EHOSTUNREACH);
		KT_EXPECT_EQ(SEEN.calls, raw ? 1 : 0);
		KT_EXPECT_EQ(ip6stat.c[IP6S_NOROUTE] - noroute, raw ? 0u : 1u);
		KT_EXPECT_EQ(W.nframes, frames);
		if (raw) {
			KT_EXPECT_EQ(SEEN.list_len, IP_L2ADDR_LEN);
			KT_EXPECT_EQ(memcmp(SEEN.list, block, sizeof(block)), 0);
			KT_EXPECT_FALSE(SEEN.l2_tag);
		}
	}
}

// An Ethernet unit's raw output: the last record's address, the device's
// own source, 0x86DD, no neighbour asked; a list that is not whole
// records starting with 1 is refused, as is a logical tunnel unit.
KTEST(Ip6Out, EthernetRawOutputToTheSendersLinkAddress)
{
	KT_ASSERT_TRUE(make());
	const uint8_t to[6] = { 0x02, 0x12, 0x1e, 0x34, 0x56, 0x78 };
	auto record = [](uint8_t *b, const uint8_t mac[6]) {
		memset(b, 0, IP_L2ADDR_LEN);
		const uint32_t one = 1;
		memcpy(b, &one, 4);
		memcpy(b + 5, mac, 6);
	};
	uint8_t two[2 * IP_L2ADDR_LEN];
	record(two, peer_mac);
	record(two + IP_L2ADDR_LEN, to);
	uint8_t bad[IP_L2ADDR_LEN];
	record(bad, to);
	bad[0] = 2;
	struct {
		const char *what;
		const uint8_t *list;
		uint32_t len;
		uint8_t encaps;
		int err;
	} cases[] = {
		{ "two records", two, sizeof(two), 0, 0 },
		{ "one record", two + IP_L2ADDR_LEN, IP_L2ADDR_LEN, 0, 0 },
		{ "not starting with 1", bad, sizeof(bad), 0, EINVAL },
		{ "part of a record", two, IP_L2ADDR_LEN - 1, 0, EINVAL },
		{ "empty", two, 0, 0, EINVAL },
		{ "logical tunnel", two, sizeof(two), 35, EOPNOTSUPP },
	};
	iff_proc_t raw = iffp_slot(W.iff, IFFP_RAWOUTPUT);
	KT_ASSERT_TRUE(raw != nullptr);
	const uint8_t saved = W.unit->ifl_encaps;
	for (const auto &c : cases) {
		struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, 8);
		mtod(m, struct ip6_hdr *)->ip6_src = a6("2001:db8::1");
		mtod(m, struct ip6_hdr *)->ip6_dst = a6("2001:db8::9");
		W.unit->ifl_encaps = c.encaps;
		const int frames = W.nframes;
		const uint64_t drops = W.ed.ed_odrops;
		struct iffp_rawoutput_args a = { m, c.len, c.list };
		KT_EXPECT_EQ(raw(W.iff, &a, 0), c.err);
		W.unit->ifl_encaps = saved;
		KT_EXPECT_EQ(W.nframes - frames, c.err == 0 ? 1 : 0);
		KT_EXPECT_EQ(W.ed.ed_odrops - drops, c.err == EOPNOTSUPP ? 1u : 0u);
		if (c.err != 0 || W.nframes == frames)
			continue;
		const frame &f = W.frames[W.nframes - 1];
		KT_EXPECT_EQ(memcmp(f.b, to, 6), 0);
		KT_EXPECT_EQ(memcmp(f.b + 6, our_mac, 6), 0);
		KT_EXPECT_EQ(be16dec(f.b + 12), 0x86dd);
		KT_EXPECT_EQ(f.len, ETHER_HDR_LEN + HDR + 8);
	}
}

// A sender that asks for a direct send leaves at its neighbour's link
// address, or to the group's, without asking neighbour discovery: a
// neighbour with no address yet is no route, not a solicitation.
KTEST(Ip6Out, DirectSendsTakeTheLinkAddress)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_TRUE(learnt_solicitor("2001:db8::2") != nullptr);
	const uint8_t group_mac[6] = { 0x33, 0x33, 0, 0, 0, 1 };
	const struct {
		const char *dst;
		bool direct;
		int error;
		const uint8_t *to;      // the frame's destination, null for none
		uint8_t nxt;            // its next header
	} cases[] = {
		{ "ff02::1", true, 0, group_mac, IPPROTO_NONE },
		{ "2001:db8::2", true, 0, peer_mac, IPPROTO_NONE },
		{ "2001:db8::3", true, EHOSTUNREACH, nullptr, 0 },
		{ "2001:db8::4", false, 0, nullptr, IPPROTO_ICMPV6 },   // asked for
	};
	for (const auto &k : cases) {
		struct in6_pktinfo pi = {};
		pi.ipi6_ifindex = W.unit->ifl_index;
		struct ip6_pktopts opt;
		ip6_initpktopts(&opt);
		opt.ip6po_pktinfo = &pi;
		if (k.direct)
			opt.ip6po_flags |= IP6PO_L2DIRECT;
		struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, 8);
		auto *ip6 = mtod(m, struct ip6_hdr *);
		ip6->ip6_src = a6("2001:db8::1");
		ip6->ip6_dst = k.dst[0] == 'f' ? in6addr_linklocal_allnodes : a6(k.dst);
		m->m_pkthdr.rcvidx = 0;
		m->m_pkthdr.fwdidx = W.unit->ifl_index;
		W.nframes = 0;
		const uint64_t noroute = ip6stat.c[IP6S_NOROUTE];
		const int e = ip6_output(m, &opt, W.rtb, nullptr, 0, nullptr);
		if (e != k.error)
			printf("    %s: %d\n", k.dst, e);
		KT_EXPECT_EQ(e, k.error);
		KT_EXPECT_EQ(ip6stat.c[IP6S_NOROUTE] - noroute, k.error != 0 ? 1u : 0u);
		if (k.error != 0) {
			KT_EXPECT_EQ(W.nframes, 0);
			continue;
		}
		KT_ASSERT_EQ(W.nframes, 1);
		if (k.to != nullptr)
			KT_EXPECT_EQ(memcmp(W.frames[0].b, k.to, 6), 0);
		KT_EXPECT_EQ(W.frames[0].b[14 + 6], k.nxt);
	}
}

// A unicast send whose packet-info names a unit other than its route's
// leaves by that unit's own table (a table with nothing for the
// destination drops it by its default route); a unit without an IPv6
// family is no route.
KTEST(Ip6Out, PacketInfoUnitChoosesTheRoute)
{
	KT_ASSERT_TRUE(make());
	struct rtb *other = rttest::new_table("pktinfo", AF_INET6_FAMILY);
	struct rtb *empty = rttest::new_table("pktinfo-none", AF_INET6_FAMILY);
	KT_ASSERT_TRUE(other != nullptr && empty != nullptr);
	struct iff_t *b = another_unit("ge-0/0/5", 0x05, other->rtb_id);
	struct iff_t *c = another_unit("ge-0/0/6", 0x06, empty->rtb_id);
	KT_ASSERT_TRUE(b != nullptr && c != nullptr);
	KT_ASSERT_EQ(add_address("2001:db8::5", 64, nullptr, 0, b), 0);
	KT_ASSERT_EQ(add_address("2001:db8::6", 128, nullptr, 0, c), 0);
	struct {
		uint32_t unit;
		const char *src;
		int error, frames;
		uint8_t mac_last;       // of the frame that leaves
	} cases[] = {
		{ W.unit->ifl_index, "2001:db8::1", 0, 1, 0x01 },
		{ b->iff_ifl->ifl_index, "2001:db8::5", 0, 1, 0x05 },
		{ c->iff_ifl->ifl_index, "2001:db8::6", 0, 0, 0 },
		{ 0xfffff, "2001:db8::1", EHOSTUNREACH, 0, 0 },
	};
	for (const auto &k : cases) {
		struct in6_pktinfo pi = {};
		pi.ipi6_ifindex = k.unit;
		struct ip6_pktopts opt;
		ip6_initpktopts(&opt);
		opt.ip6po_pktinfo = &pi;
		struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, 8);
		auto *ip6 = mtod(m, struct ip6_hdr *);
		ip6->ip6_src = a6(k.src);
		ip6->ip6_dst = a6("2001:db8::2");
		m->m_pkthdr.rcvidx = 0;
		int frames = W.nframes;
		uint64_t noroute = ip6stat.c[IP6S_NOROUTE];
		int e = ip6_output(m, &opt, W.rtb, nullptr, 0, nullptr);
		if (e != k.error)
			printf("    unit %u: %d\n", pi.ipi6_ifindex, e);
		KT_EXPECT_EQ(e, k.error);
		KT_EXPECT_EQ(ip6stat.c[IP6S_NOROUTE] - noroute, k.error != 0 ? 1u : 0u);
		// the neighbour is asked for on the unit the packet leaves by
		KT_ASSERT_EQ(W.nframes - frames, k.frames);
		if (k.frames != 0)
			KT_EXPECT_EQ(W.frames[W.nframes - 1].b[11], k.mac_last);
	}
}

// Link-local destinations, and every destination of a sender that will
// not be routed, are found among the sending unit's own routes only; a
// family that makes its own neighbours (an unnumbered one) is asked for
// one when its unit has no route there.
KTEST(Ip6Out, ScopedDestinationsStayOnTheSendersUnit)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	KT_ASSERT_TRUE(route_to_seen() != nullptr);
	// routed: only without SO_DONTROUTE
	for (int flags : { 0, (int)SO_DONTROUTE }) {
		SEEN = {};
		uint64_t noroute = ip6stat.c[IP6S_NOROUTE];
		KT_EXPECT_EQ(ip6_output(to_seen(), nullptr, W.rtb, nullptr, flags, nullptr), flags ? EHOSTUNREACH : 0);
		KT_EXPECT_EQ(SEEN.calls, flags ? 0 : 1);
		KT_EXPECT_EQ(ip6stat.c[IP6S_NOROUTE] - noroute, flags ? 1u : 0u);
	}
	// An unnumbered family on unit 1 with a link-local address of its own
	// (no link-local subnet): its neighbour is made on it, not on unit 0
	// whose subnet holds the address.
	struct ifl_t *u1 = iftest::new_ifl(1);
	KT_ASSERT_EQ(ifl_attach(W.dev, u1, 0, 0), 0);
	struct in_ether_donor dn = {};
	dn.ifl = W.unit->ifl_index;
	struct iff_t *b = nullptr;
	KT_ASSERT_EQ(in6_ether_iffconfig(u1, nullptr, IFR_ADD, 0, 0, 0, &b, &dn), 0);
	KT_ASSERT_EQ(add_address("fe80::b", 128, nullptr, 0, b), 0);
	struct {
		uint32_t unit;
		const char *dst;
		int error;
		bool on_b, on_w;
	} cases[] = {
		{ u1->ifl_index, "fe80::2", 0, true, false },
		{ W.unit->ifl_index, "fe80::3", 0, false, true },
		{ 0, "fe80::4", 0, false, true },
	};
	for (const auto &c : cases) {
		struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, 8);
		auto *ip6 = mtod(m, struct ip6_hdr *);
		ip6->ip6_src = a6(c.unit == u1->ifl_index ? "fe80::b" : "fe80::1");
		ip6->ip6_dst = a6(c.dst);
		m->m_pkthdr.rcvidx = 0;
		m->m_pkthdr.fwdidx = c.unit;
		KT_EXPECT_EQ(ip6_output(m, nullptr, W.rtb, nullptr, 0, nullptr), c.error);
		struct in6_addr d = a6(c.dst);
		KT_EXPECT_EQ(nd6_lookup(b, &d) != nullptr, c.on_b);
		KT_EXPECT_EQ(nd6_lookup(W.iff, &d) != nullptr, c.on_w);
	}
	// A backup makes them only for a family of a private unit: the others'
	// neighbours come from the master.
	struct {
		uint16_t kflags;
		const char *src, *dst;
		int error;
		struct ifl_t *unit;
		struct iff_t *fam;
	} backup[] = {
		{ 0, "fe80::c", "fe80::5", EHOSTUNREACH, nullptr, nullptr },
		{ IFL_KF_PRIVATE, "fe80::d", "fe80::6", 0, nullptr, nullptr },
	};
	uint32_t sub = 2;
	for (auto &c : backup) {
		c.unit = iftest::new_ifl(sub++);
		c.unit->ifl_kflags |= c.kflags;
		KT_ASSERT_EQ(ifl_attach(W.dev, c.unit, 0, 0), 0);
		KT_ASSERT_EQ(in6_ether_iffconfig(c.unit, nullptr, IFR_ADD, 0, 0, 0, &c.fam, &dn), 0);
		KT_ASSERT_EQ(add_address(c.src, 128, nullptr, 0, c.fam), 0);
	}
	uint32_t keep_rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	for (const auto &c : backup) {
		struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, 8);
		auto *ip6 = mtod(m, struct ip6_hdr *);
		ip6->ip6_src = a6(c.src);
		ip6->ip6_dst = a6(c.dst);
		m->m_pkthdr.rcvidx = 0;
		m->m_pkthdr.fwdidx = c.unit->ifl_index;
		KT_EXPECT_EQ(ip6_output(m, nullptr, W.rtb, nullptr, 0, nullptr), c.error);
		struct in6_addr d = a6(c.dst);
		KT_EXPECT_EQ(nd6_lookup(c.fam, &d) != nullptr, c.error == 0);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = keep_rep;
}

// With secure neighbour discovery, the router and neighbour messages an
// ICMPv6 socket sends from no address go to the daemon instead of the
// link; other messages, other sockets and secure mode off send.
KTEST(Ip6Out, SecureNdMessagesGoToTheDaemon)
{
	KT_ASSERT_TRUE(make());
	int mode = nd6_secure_mode;
	struct {
		const char *what;
		int mode;
		uint8_t proto;      // of the sending socket
		uint8_t type;
		bool unspecified;   // else W's own (configured) address
		bool unicast;       // to 2001:db8::2, else to ff02::1
		bool to_daemon;
	} cases[] = {
		{ "router solicitation", 1, IPPROTO_ICMPV6, ND_ROUTER_SOLICIT, true, false, true },
		{ "neighbour solicitation, unicast", 1, IPPROTO_ICMPV6, ND_NEIGHBOR_SOLICIT, true, true, true },
		{ "redirect", 2, IPPROTO_ICMPV6, ND_REDIRECT, true, false, true },
		{ "echo request", 1, IPPROTO_ICMPV6, 128, true, false, false },
		{ "configured source", 1, IPPROTO_ICMPV6, ND_ROUTER_SOLICIT, false, false, false },
		{ "not an ICMPv6 socket", 1, IPPROTO_RAW, ND_ROUTER_SOLICIT, true, false, false },
		{ "secure mode off", 0, IPPROTO_ICMPV6, ND_ROUTER_SOLICIT, true, false, false },
	};
	for (const auto &c : cases) {
		nd6_secure_mode = c.mode;
		uint8_t msg[8] = { c.type };
		struct mbuf *m = group_packet(IPPROTO_ICMPV6, msg, 8, 0);
		auto *ip6 = mtod(m, struct ip6_hdr *);
		if (c.unspecified)
			memset(&ip6->ip6_src, 0, sizeof(ip6->ip6_src));
		if (c.unicast) {
			ip6->ip6_dst = a6("2001:db8::2");
			m->m_pkthdr.fwdidx = 0;
		}
		struct inpcb inp = {};
		inp.inp_ip_p = c.proto;
		uint32_t handed = raw_if_stats.c[RAWIF_ST_RCV_DROP + RAWIF_PROTO_SND];
		int frames = W.nframes;
		int e = ip6_output(m, nullptr, W.rtb, nullptr, IPV6_UNSPECSRC, &inp);
		uint32_t daemon = raw_if_stats.c[RAWIF_ST_RCV_DROP + RAWIF_PROTO_SND] - handed;
		if (e != 0 || daemon != (c.to_daemon ? 1u : 0u))
			printf("    case: %s\n", c.what);
		KT_EXPECT_EQ(e, 0);
		KT_EXPECT_EQ(daemon, c.to_daemon ? 1u : 0u);
		KT_EXPECT_EQ(W.nframes - frames, c.to_daemon ? 0 : 1);
	}
	nd6_secure_mode = mode;
}

// Fragmenting cuts data into multiples of 8 that fit the MTU behind the
// unfragmentable headers; too small an MTU fails.
KTEST(Ip6Frag, SizesAndLayout)
{
	KT_ASSERT_TRUE(make());
	uint8_t hbh[40] = { IPPROTO_ICMPV6, 4, IP6OPT_PADN, 36 };
	struct {
		int hlen, len;
		uint32_t mtu;
		int err;
		int sizes[4];
	} cases[] = {
		{ 40, 1900, 1280, 0, { 1192, 708, 0 } },          // 1280 - 80 - 8
		{ 0, 1900, 1280, 0, { 1232, 668, 0 } },
		{ 0, 100, 1280, 0, { 100, 0 } },                  // the always-fragment case: one fragment
		{ 0, 100, 55, EMSGSIZE, { 0 } },                  // 55 - 40 - 8 = 7
		{ 0, 32, 56, 0, { 8, 8, 8, 8 } },
	};
	for (const auto &c : cases) {
		struct mbuf *m = packet(c.hlen ? IPPROTO_HOPOPTS : IPPROTO_ICMPV6, hbh, c.hlen, c.len);
		KT_ASSERT_TRUE(m != nullptr);
		uint64_t made = ip6stat.c[IP6S_OFRAGMENTS];
		const uint8_t link[2] = { 0xaa, 0xbb };
		struct mbuf *list = nullptr;
		KT_EXPECT_EQ(ip6_fragment(m, c.mtu, 2, link, &list), c.err);
		int i = 0, off = 0, unfrag = HDR + c.hlen;
		uint32_t ident = 0;
		for (struct mbuf *f = list; f != nullptr && i < 4; f = f->m_nextpkt, i++) {
			uint8_t b[2 + HDR + 40 + 8];
			m_copydata(f, 0, 2 + unfrag + 8, b);
			const uint8_t *ip6 = b + 2, *fh = b + 2 + unfrag;
			KT_EXPECT_EQ(b[0], 0xaa);
			KT_EXPECT_EQ(f->m_pkthdr.len, 2 + unfrag + 8 + c.sizes[i]);
			KT_EXPECT_EQ((int)be16dec(ip6 + 4), c.hlen + 8 + c.sizes[i]);
			KT_EXPECT_EQ(ip6[6], c.hlen ? IPPROTO_HOPOPTS : IPPROTO_FRAGMENT);
			if (c.hlen)
				KT_EXPECT_EQ(ip6[HDR], IPPROTO_FRAGMENT);
			KT_EXPECT_EQ(fh[0], IPPROTO_ICMPV6);
			uint16_t offlg = be16dec(fh + 2);
			KT_EXPECT_EQ(offlg & IP6F_OFF_MASK, off);
			KT_EXPECT_EQ((offlg & IP6F_MORE_FRAG) != 0, off + c.sizes[i] < c.len);
			if (i == 0)
				ident = be32dec(fh + 4);
			KT_EXPECT_EQ(be32dec(fh + 4), ident);
			// the data follows on from the previous fragment's
			uint8_t d;
			m_copydata(f, 2 + unfrag + 8, 1, &d);
			KT_EXPECT_EQ(d, (uint8_t)off);
			off += c.sizes[i];
		}
		KT_EXPECT_EQ(off, c.err ? 0 : c.len);
		KT_EXPECT_EQ((int)(ip6stat.c[IP6S_OFRAGMENTS] - made), i);
		free_chain(list);
	}
}

// One fragment of the test datagram: its header at 40, data bytes
// [off, off + len) of a 64-byte payload counting up.
struct mbuf *fragment(uint32_t ident, int off, int len, bool more, int plen_extra = 0)
{
	uint8_t fh[8] = { IPPROTO_ICMPV6, 0 };
	be16enc(fh + 2, (uint16_t)(off | (more ? IP6F_MORE_FRAG : 0)));
	be32enc(fh + 4, ident);
	struct mbuf *m = packet(IPPROTO_FRAGMENT, fh, 8, len);
	if (m == nullptr)
		return nullptr;
	for (int i = 0; i < len; i++)
		mtod(m, uint8_t *)[HDR + 8 + i] = (uint8_t)(off + i);
	be16enc(mtod(m, struct ip6_hdr *)->ip6_plen, (uint16_t)(8 + len + plen_extra));
	return m;
}

int frag_in(struct mbuf **m)
{
	int off = HDR;
	return frag6_input(m, &off, IPPROTO_FRAGMENT);
}

// Fragments in any order make one datagram without its fragment header;
// overlaps and bad sizes are refused.
KTEST(Frag6, ReassemblyInAnyOrder)
{
	KT_ASSERT_TRUE(make());
	struct piece {
		int off, len;
		bool more;
	};
	struct {
		piece p[3];
		int n;
		int last_result;   // of the last piece
	} cases[] = {
		{ { { 0, 64, false } }, 1, IPPROTO_ICMPV6 },                                // a single fragment
		{ { { 32, 32, false }, { 0, 32, true } }, 2, IPPROTO_ICMPV6 },               // last one first
		{ { { 16, 16, true }, { 0, 16, true }, { 32, 32, false } }, 3, IPPROTO_ICMPV6 },
		{ { { 0, 16, true }, { 8, 56, false } }, 2, IP6_GONE },                      // overlapping by 8
	};
	uint32_t ident = 0x100;
	for (const auto &c : cases) {
		ident++;
		uint64_t reassembled = ip6stat.c[IP6S_REASSEMBLED], dropped = ip6stat.c[IP6S_FRAGDROPPED];
		struct mbuf *m = nullptr;
		int r = 0;
		for (int i = 0; i < c.n; i++) {
			m = fragment(ident, c.p[i].off, c.p[i].len, c.p[i].more);
			r = frag_in(&m);
			if (i + 1 < c.n)
				KT_EXPECT_EQ(r, IP6_KEPT);
		}
		KT_EXPECT_EQ(r, c.last_result);
		if (r != IPPROTO_ICMPV6) {
			KT_EXPECT_EQ(ip6stat.c[IP6S_FRAGDROPPED] - dropped, 1u);
			continue;
		}
		KT_ASSERT_TRUE(m != nullptr);
		KT_EXPECT_EQ(ip6stat.c[IP6S_REASSEMBLED] - reassembled, 1u);
		KT_EXPECT_EQ(m->m_pkthdr.len, HDR + 64);
		KT_EXPECT_EQ(mtod(m, struct ip6_hdr *)->ip6_nxt, IPPROTO_ICMPV6);
		KT_EXPECT_EQ((int)be16dec(mtod(m, struct ip6_hdr *)->ip6_plen), 64);
		uint8_t d[64];
		m_copydata(m, HDR, 64, d);
		for (int i = 0; i < 64; i++)
			KT_EXPECT_EQ(d[i], (uint8_t)i);
		m_freem(m);
	}
	// The overlapped datagram waits for its time: 120 ticks of the slow timer.
	KT_EXPECT_EQ(frag6_nfragpackets, 1);
	uint64_t timedout = ip6stat.c[IP6S_FRAGTIMEOUT];
	// (the kernel's own timer ticks meanwhile too)
	for (int i = 0; i < 100; i++)
		frag6_slowtimo();
	KT_EXPECT_EQ(frag6_nfragpackets, 1);
	for (int i = 0; i < 20 && frag6_nfragpackets != 0; i++)
		frag6_slowtimo();
	KT_EXPECT_EQ(frag6_nfragpackets, 0);
	KT_EXPECT_EQ(frag6_nfrags, 0);
	KT_EXPECT_EQ(ip6stat.c[IP6S_FRAGTIMEOUT] - timedout, 1u);
}

// Fragments refused before they are queued: a length not a multiple of
// 8 with more to come, a datagram beyond 65535 bytes, a jumbogram, and
// any fragment while no datagram may be held.
KTEST(Frag6, RefusedFragments)
{
	KT_ASSERT_TRUE(make());
	uint64_t received = ip6stat.c[IP6S_FRAGMENTS];
	struct mbuf *m = fragment(0x200, 0, 100, true);
	KT_EXPECT_EQ(frag_in(&m), IP6_GONE);
	m = fragment(0x201, 65528, 16, false);
	KT_EXPECT_EQ(frag_in(&m), IP6_GONE);
	KT_EXPECT_EQ(ip6stat.c[IP6S_FRAGMENTS] - received, 1u);   // only the second counts as received
	KT_EXPECT_EQ(frag6_nfrags, 0);
	frag6_drain();
	KT_EXPECT_EQ(frag6_nfragpackets, 0);
	int keep = ip6_maxfragpackets;
	ip6_maxfragpackets = 0;
	uint64_t dropped = ip6stat.c[IP6S_FRAGDROPPED];
	m = fragment(0x202, 0, 16, true);
	KT_EXPECT_EQ(frag_in(&m), IP6_GONE);
	KT_EXPECT_EQ(ip6stat.c[IP6S_FRAGDROPPED] - dropped, 1u);
	ip6_maxfragpackets = -1;
	m = fragment(0x203, 0, 16, true);
	KT_EXPECT_EQ(frag_in(&m), IP6_KEPT);
	frag6_drain();
	ip6_maxfragpackets = keep;
	KT_EXPECT_EQ(frag6_nfragpackets, 0);
}

// The lookups along a header chain.
KTEST(Ip6Hdr, NextAndLastHeader)
{
	KT_ASSERT_TRUE(make());
	// destination options before a TCP header
	const uint8_t chain[28] = { 6, 0, IP6OPT_PADN, 4 };
	struct mbuf *m = packet(IPPROTO_DSTOPTS, chain, 28, 0);
	int nxt = -1;
	KT_EXPECT_EQ(ip6_lasthdr(m, 0, IPPROTO_IPV6, &nxt), 48);
	KT_EXPECT_EQ(nxt, 6);
	KT_EXPECT_EQ(ip6_nexthdr(m, 0, IPPROTO_IPV6, &nxt), 40);
	KT_EXPECT_EQ(nxt, IPPROTO_DSTOPTS);
	m_freem(m);
	m = fragment(0x300, 8, 8, false);
	KT_EXPECT_EQ(ip6_nexthdr(m, 40, IPPROTO_FRAGMENT, &nxt), -1);   // not a first fragment
	m_freem(m);
}

// The bucket holds rate x size tokens and refills by whole seconds; a
// zero setting goes back to its default on use.
KTEST(Icmp6, RateLimiterBucket)
{
	int rate = icmp6tokenrate, size = icmp6bucketsize;
	icmp6tokenrate = 1;
	icmp6bucketsize = 2;
	struct timeval start, end;
	getmicrouptime(&start);
	int allowed = 0;
	for (int i = 0; i < 50; i++)
		allowed += icmp6_overrate() ? 0 : 1;
	getmicrouptime(&end);
	// at most the bucket, and one token per second that passed meanwhile
	KT_EXPECT_LE(allowed, 2 + (int)(end.tv_sec - start.tv_sec) + 1);
	KT_EXPECT_LT(allowed, 50);
	icmp6tokenrate = 0;
	icmp6bucketsize = 0;
	(void)icmp6_overrate();
	KT_EXPECT_EQ(icmp6tokenrate, 1000);
	KT_EXPECT_EQ(icmp6bucketsize, 5);
	icmp6tokenrate = rate;
	icmp6bucketsize = size;
}

namespace {

struct in6_addr notified_dst;
int notified_cmd, notified;

void record_notify(int cmd, struct sockaddr *sa, void *)
{
	notified_cmd = cmd;
	notified_dst = reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_addr;
	notified++;
}

} // namespace

// An error about a source-routed packet of ours reaches the transport
// under the packet's final destination: the last address of a type-0
// routing header with segments left; otherwise the quoted header's.
KTEST(Icmp6, ErrorsAboutASourceRoutedPacketNameTheFinalDestination)
{
	KT_ASSERT_TRUE(make());
	// 2001:db8:N::1, N 1 to 3
	struct in6_addr first = a6("2001:db8::1"), via = first, final = first;
	first.s6_addr[5] = 1;
	via.s6_addr[5] = 2;
	final.s6_addr[5] = 3;
	const struct {
		uint8_t type, segleft;
		bool allowed;
		const struct in6_addr *want;
	} cases[] = {
		{ 0, 2, true, &final },
		{ 0, 0, true, &first },    // the header was done with: the fixed header names it
		{ 0, 2, false, &first },
		{ 2, 1, true, &first },    // only type 0 lists addresses to follow
	};
	struct protosw *udp = &inet6sw[ip6_protox[IPPROTO_UDP]];
	auto saved = udp->pr_ctlinput;
	udp->pr_ctlinput = record_notify;
	const bool saved_allowed = ip6_rthdr0_allowed;
	for (const auto &c : cases) {
		// dst unreach (port), then the quoted packet: fixed header to the
		// first hop, a routing header of two addresses, a UDP header
		uint8_t body[8 + 40 + 40 + 8] = { ICMP6_DST_UNREACH, 4 };
		uint8_t *q = body + 8;
		auto *in = reinterpret_cast<struct ip6_hdr *>(q);
		in->ip6_vfc[0] = 0x60;
		be16enc(in->ip6_plen, 48);
		in->ip6_nxt = IPPROTO_ROUTING;
		in->ip6_hlim = 64;
		in->ip6_src = a6("2001:db8::1");
		in->ip6_dst = first;
		uint8_t *rh = q + 40;
		rh[0] = IPPROTO_UDP;
		rh[1] = 4;
		rh[2] = c.type;
		rh[3] = c.segleft;
		memcpy(rh + 8, &via, 16);
		memcpy(rh + 24, &final, 16);
		be16enc(q + 80, 1234);
		be16enc(q + 82, 5678);
		struct mbuf *m = packet(IPPROTO_ICMPV6, nullptr, 0, (int)sizeof(body));
		KT_ASSERT_TRUE(m != nullptr);
		memcpy(mtod(m, uint8_t *) + HDR, body, sizeof(body));
		be16enc(mtod(m, uint8_t *) + HDR + 2, in6_cksum(m, IPPROTO_ICMPV6, HDR, (int)sizeof(body)));
		ip6_rthdr0_allowed = c.allowed;
		notified = 0;
		icmp6_input(m, HDR);
		KT_EXPECT_EQ(notified, 1);
		KT_EXPECT_EQ(notified_cmd, PRC_UNREACH_PORT);
		KT_EXPECT_EQ(memcmp(&notified_dst, c.want, 16), 0);
	}
	ip6_rthdr0_allowed = saved_allowed;
	udp->pr_ctlinput = saved;
}

// The modified EUI-64 identifier of a device's MAC.
KTEST(Dad, Eui64Identifier)
{
	KT_ASSERT_TRUE(make());
	struct {
		uint8_t mac[6];
		int result;
		uint8_t id[8];
	} cases[] = {
		{ { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 }, 0, { 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55 } },
		{ { 0x02, 0x00, 0x00, 0x00, 0x00, 0x01 }, 0, { 0x00, 0x00, 0x00, 0xff, 0xfe, 0x00, 0x00, 0x01 } },
		{ { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 }, -1, {} },   // a group address
		{ { 0, 0, 0, 0, 0, 0 }, -1, {} },
		{ { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }, -1, {} },
	};
	for (const auto &c : cases) {
		memcpy(W.ed.ed_mac, c.mac, 6);
		struct in6_addr a = {};
		KT_EXPECT_EQ(in6_get_EUI64_ifid(W.dev, &a), c.result);
		if (c.result == 0)
			KT_EXPECT_EQ(memcmp(a.s6_addr + 8, c.id, 8), 0);
	}
	memcpy(W.ed.ed_mac, our_mac, 6);
}

} // namespace

namespace {

// A router advertisement (or, with ra false, a solicitation) from src to
// all nodes with the sender's link-layer option, secured with a CGA
// option when asked.
struct mbuf *router_msg(bool ra, const struct in6_addr &src, uint8_t hlim, uint32_t reachable, uint8_t chlim,
    uint32_t retrans, bool secured = false)
{
	int hl = ra ? 16 : 8, len = hl + (secured ? 16 : 8);
	uint8_t msg[32] = {};
	if (secured) {
		msg[hl + 8] = ND_OPT_CGA;
		msg[hl + 9] = 1;
	}
	msg[0] = ra ? ND_ROUTER_ADVERT : ND_ROUTER_SOLICIT;
	if (ra) {
		msg[4] = chlim;
		be32enc(msg + 8, reachable);
		be32enc(msg + 12, retrans);
	}
	const uint8_t opt[8] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	memcpy(msg + hl, opt, 8);
	struct mbuf *m = packet(IPPROTO_ICMPV6, msg, len, 0);
	auto *ip6 = mtod(m, struct ip6_hdr *);
	ip6->ip6_src = src;
	ip6->ip6_dst = in6addr_linklocal_allnodes;
	ip6->ip6_hlim = hlim;
	return m;
}

// Advertisements: checked, their sender learnt as a router, their
// parameters taken over within their limits.
KTEST(Nd6Router, AdvertisementsCheckedAndTakenOver)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	struct nd_ifinfo *ndi = nd6_ifinfo(W.iff);
	KT_ASSERT_TRUE(ndi != nullptr);
	KT_EXPECT_EQ(ndi->chlim, 64);
	struct {
		const char *src;
		uint8_t hlim;
		uint32_t reachable;
		uint8_t chlim;
		uint32_t retrans;
		uint64_t bad;
		bool learnt;
		uint32_t base;       // the family's base reachable time after it
		uint8_t chlim_after;
		uint32_t retrans_after;
	} cases[] = {
		{ "fe80::2", 255, 40000, 200, 2000, 0, true, 40000, 200, 2000 },
		{ "2001:db8::2", 255, 50000, 100, 3000, 1, false, 40000, 200, 2000 },   // not link-local
		{ "fe80::3", 254, 50000, 100, 3000, 1, false, 40000, 200, 2000 },       // hop limit
		{ "fe80::4", 255, 3600001, 0, 0, 0, true, 40000, 200, 2000 },           // beyond the limit, zeros
	};
	for (const auto &c : cases) {
		uint64_t bad = icmp6stat.c[ICMP6S_BAD_RA];
		struct in6_addr src = a6(c.src);
		nd6_ra_input(router_msg(true, src, c.hlim, c.reachable, c.chlim, c.retrans), HDR, 24);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_RA] - bad, c.bad);
		struct ndnh *nn = nd6_lookup(W.iff, &src);
		KT_EXPECT_EQ(nn != nullptr, c.learnt);
		if (nn != nullptr)
			KT_EXPECT_EQ(nn->nn_isrouter, 1);
		KT_EXPECT_EQ(ndi->basereachable, c.base);
		KT_EXPECT_EQ(ndi->chlim, c.chlim_after);
		KT_EXPECT_EQ(ndi->retrans, c.retrans_after);
	}
	// 512 x 39 to 1536 x 39 ms
	KT_EXPECT_GE(ndi->reachable, 19u);
	KT_EXPECT_LE(ndi->reachable, 59u);
	// Solicitations: a wrong hop limit is bad; the unspecified source is
	// passed over, not counted.
	uint64_t bad = icmp6stat.c[ICMP6S_BAD_RS];
	nd6_rs_input(router_msg(false, a6("fe80::5"), 254, 0, 0, 0), HDR, 16);
	KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_RS] - bad, 1u);
	struct in6_addr none = {};
	nd6_rs_input(router_msg(false, none, 255, 0, 0, 0), HDR, 16);
	KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_RS] - bad, 1u);
	struct in6_addr solicitor = a6("fe80::6");
	nd6_rs_input(router_msg(false, solicitor, 255, 0, 0, 0), HDR, 16);
	struct ndnh *nn = nd6_lookup(W.iff, &solicitor);
	KT_ASSERT_TRUE(nn != nullptr);
	KT_EXPECT_EQ(nn->nn_isrouter, 0);
}

// On an IRB unit the router (or solicitor) is learnt with the member unit
// its message came in on, as neighbours from solicitations are.
KTEST(Nd6Router, IrbSendersKeepTheirMemberUnit)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	static const struct ifl_t *irb;
	irb = W.unit;
	struct irb_family_ops ops = irb_family_hooks;
	ops.is_irb = [](const struct ifl_t *ifl) { return ifl == irb; };
	ops.rcv_l2idx = [](struct mbuf *) -> uint32_t { return 77; };
	irb_family_ops_register(&ops);
	struct in6_addr router = a6("fe80::2"), solicitor = a6("fe80::3");
	nd6_ra_input(router_msg(true, router, 255, 0, 0, 0), HDR, 24);
	nd6_rs_input(router_msg(false, solicitor, 255, 0, 0, 0), HDR, 16);
	irb_family_ops_register(nullptr);
	for (const struct in6_addr *a : { &router, &solicitor }) {
		struct ndnh *nn = nd6_lookup(W.iff, a);
		KT_ASSERT_TRUE(nn != nullptr);
		KT_EXPECT_EQ(nn->nn_rnh.rnh_sec_ifl_index, 77u);
	}
}

// Router messages follow the secure-ND rules of solicitations: a secured
// one goes to the daemon and counts only when written back; in mode 2 an
// unsecured one sent to a group is dropped.
KTEST(Nd6Router, SecuredRouterMessagesPassThroughTheDaemon)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	int mode = nd6_secure_mode;
	struct {
		int mode;
		bool ra, secured, learnt, to_daemon;
	} cases[] = {
		{ 1, true, true, false, true },
		{ 1, false, true, false, true },
		{ 1, true, false, true, false },
		{ 2, true, false, false, false },
		{ 2, false, false, false, false },
		{ 2, false, true, false, true },
		{ 0, false, true, true, false },
	};
	uint16_t host = 0x10;
	for (const auto &c : cases) {
		nd6_secure_mode = c.mode;
		char text[16];
		snprintf(text, sizeof(text), "fe80::%x", host++);
		struct in6_addr src = a6(text);
		uint32_t handed = raw_if_stats.c[RAWIF_ST_RCV_DROP + 20];
		struct mbuf *m = router_msg(c.ra, src, 255, 0, 0, 0, c.secured);
		int len = (c.ra ? 16 : 8) + (c.secured ? 16 : 8);
		if (c.ra)
			nd6_ra_input(m, HDR, len);
		else
			nd6_rs_input(m, HDR, len);
		KT_EXPECT_EQ(raw_if_stats.c[RAWIF_ST_RCV_DROP + 20] - handed, c.to_daemon ? 1u : 0u);
		KT_EXPECT_EQ(nd6_lookup(W.iff, &src) != nullptr, c.learnt);
	}
	// written back as received, a secured advertisement makes its sender a
	// router whatever the mode
	nd6_secure_mode = 2;
	struct in6_addr router = a6("fe80::99");
	struct nd6_snd_params p = {};
	p.offset = HDR;
	p.flags = ND6_SND_F_IN;
	struct mbuf *m = router_msg(true, router, 255, 0, 0, 0, true);
	KT_ASSERT_EQ(nd6_snd_set_params(m, reinterpret_cast<const uint8_t *>(&p)), 0);
	KT_ASSERT_EQ(nd6_snd_set_ifindex(m, W.unit->ifl_index), 0);
	KT_EXPECT_EQ(nd6_daemon_output(m), 0);
	struct ndnh *nn = nd6_lookup(W.iff, &router);
	KT_ASSERT_TRUE(nn != nullptr);
	KT_EXPECT_EQ(nn->nn_isrouter, 1);
	KT_EXPECT_EQ(nn->nn_secure, 1);
	nd6_secure_mode = mode;
}

} // namespace

namespace {

struct in6_addr group_n(int n)
{
	struct in6_addr g = {};
	g.s6_addr[0] = 0xff;
	g.s6_addr[1] = 0x12;
	g.s6_addr[15] = (uint8_t)n;
	return g;
}

// An MLD message of the given type about group from src, as received.
struct mbuf *mld_msg(uint8_t type, const struct in6_addr &src, const struct in6_addr &group, uint16_t delay)
{
	uint8_t msg[24] = { type };
	be16enc(msg + 4, delay);
	memcpy(msg + 8, &group, 16);
	struct mbuf *m = packet(IPPROTO_ICMPV6, msg, 24, 0);
	mtod(m, struct ip6_hdr *)->ip6_src = src;
	mtod(m, struct ip6_hdr *)->ip6_dst = group;
	return m;
}

bool mld_frame(int i, uint8_t type, const struct in6_addr &dst, const struct in6_addr &group)
{
	const frame &f = W.frames[i];
	return f.len == 14 + 72 && f.b[14 + 6] == IPPROTO_HOPOPTS && f.b[54 + 8] == type &&
	    memcmp(f.b + 14 + 24, &dst, 16) == 0 && memcmp(f.b + 14 + 56, &group, 16) == 0;
}

// A join reports at once from the link-local address, with hop limit 1
// and the router alert; a repeated join sends nothing more.
KTEST(Mld6, JoinReportsWithRouterAlert)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	W.nframes = 0;
	struct in6_addr g = group_n(1);
	struct in6_multi *e = nullptr, *again = nullptr;
	KT_ASSERT_EQ(in6_addgroup(&g, W.unit->ifl_index, &e), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	const frame &f = W.frames[0];
	const uint8_t mac[6] = { 0x33, 0x33, 0, 0, 0, 1 };
	const uint8_t hbh[8] = { IPPROTO_ICMPV6, 0, IP6OPT_PADN, 0, IP6OPT_ROUTER_ALERT, 2, 0, 0 };
	struct in6_addr ll = a6("fe80::1");
	KT_EXPECT_EQ(memcmp(f.b, mac, 6), 0);
	KT_EXPECT_TRUE(mld_frame(0, 131, g, g));
	KT_EXPECT_EQ(f.b[14 + 7], 1);                                   // hop limit
	KT_EXPECT_EQ((int)be16dec(f.b + 14 + 4), 32);
	KT_EXPECT_EQ(memcmp(f.b + 14 + 8, &ll, 16), 0);
	KT_EXPECT_EQ(memcmp(f.b + 14 + 40, hbh, 8), 0);
	KT_ASSERT_EQ(in6_addgroup(&g, W.unit->ifl_index, &again), 0);
	KT_EXPECT_TRUE(again == e);
	KT_EXPECT_EQ(W.nframes, 1);
	KT_EXPECT_TRUE(in6_multi_joined(W.unit->ifl_index, &g));
	// Not a group, or a unit without IPv6: refused.
	struct in6_addr unicast = a6("2001:db8::5");
	struct in6_multi *none = nullptr;
	KT_EXPECT_EQ(in6_addgroup(&unicast, W.unit->ifl_index, &none), EADDRNOTAVAIL);
	KT_EXPECT_EQ(in6_addgroup(&g, 99999, &none), EDESTADDRREQ);
	// The second report follows within 10 s (the wait is generous).
	for (int i = 0; i < 300 && W.nframes < 2; i++)
		pause("kt_mld", hz / 10);
	KT_ASSERT_EQ(W.nframes, 2);
	KT_EXPECT_TRUE(mld_frame(1, 131, g, g));
	in6_remgroup(e);
	KT_EXPECT_EQ(W.nframes, 2);
	KT_EXPECT_TRUE(in6_multi_joined(W.unit->ifl_index, &g));
	in6_remgroup(e);
	KT_EXPECT_FALSE(in6_multi_joined(W.unit->ifl_index, &g));
	const struct in6_addr routers = { { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 } };
	KT_ASSERT_EQ(W.nframes, 3);
	KT_EXPECT_TRUE(mld_frame(2, 132, routers, g));
}

// Another listener's report makes ours unneeded, so the leave says
// nothing; a query from a link-local source asks again, one from a global
// source is ignored.
KTEST(Mld6, OtherListenerSuppressesDone)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	struct {
		const char *query_from;
		bool done;
	} cases[] = { { nullptr, false }, { "2001:db8::2", false }, { "fe80::3", true } };
	int n = 10;
	for (const auto &c : cases) {
		struct in6_addr g = group_n(n++);
		struct in6_multi *e = nullptr;
		KT_ASSERT_EQ(in6_addgroup(&g, W.unit->ifl_index, &e), 0);
		mld6_input(mld_msg(131, a6("fe80::2"), g, 0), HDR);
		if (c.query_from != nullptr)
			mld6_input(mld_msg(130, a6(c.query_from), g, 10000), HDR);
		W.nframes = 0;
		in6_remgroup(e);
		int dones = 0;
		for (int i = 0; i < W.nframes; i++)
			dones += W.frames[i].b[54 + 8] == 132 ? 1 : 0;
		KT_EXPECT_EQ(dones, c.done ? 1 : 0);
	}
}

} // namespace

namespace {

bool dad_probe_frame(int i, const struct in6_addr &target)
{
	const frame &f = W.frames[i];
	struct in6_addr none = {};
	return frame_type(i) == ND_NEIGHBOR_SOLICIT && f.len == 14 + 64 && memcmp(f.b + 22, &none, 16) == 0 &&
	    memcmp(f.b + 62, &target, 16) == 0;
}

// A unit that goes down puts its addresses back on trial; up again they
// are probed (2 s later) and become usable after the probe's wait, with
// an advertisement. With nd6_no_dad_on_state_change they are usable at
// once.
KTEST(Dad, UnitFlapRestartsProbes)
{
	KT_ASSERT_TRUE(make());
	uint32_t count = ip6_dad_count;
	ip6_dad_count = 1;
	struct in6_ifa *ia = ifatoia6(W.ifa);
	struct in6_addr mine = a6("2001:db8::1");
	for (int no_dad : { 0, 1 }) {
		nd6_no_dad_on_state_change = no_dad;
		W.unit->ifl_flags |= 0x1;
		ifl_change(W.unit, 0x1);
		KT_EXPECT_TRUE((ia->ia6_state & IN6A_TENTATIVE) != 0);
		KT_EXPECT_FALSE(in6_addr_is_ready(W.iff, &mine));
		W.nframes = 0;
		W.unit->ifl_flags &= ~0x1u;
		ifl_change(W.unit, 0x1);
		if (no_dad) {
			KT_EXPECT_TRUE(in6_addr_is_ready(W.iff, &mine));
			KT_EXPECT_EQ(W.nframes, 0);
			continue;
		}
		KT_EXPECT_EQ(W.nframes, 0);   // the first probe waits 2 s
		for (int i = 0; i < 300 && (ia->ia6_state & IN6A_TENTATIVE); i++)
			pause("kt_dad", hz / 10);
		KT_EXPECT_TRUE(in6_addr_is_ready(W.iff, &mine));
		KT_ASSERT_TRUE(W.nframes >= 2);
		KT_EXPECT_TRUE(dad_probe_frame(0, mine));
		KT_EXPECT_EQ(frame_type(W.nframes - 1), ND_NEIGHBOR_ADVERT);
	}
	nd6_no_dad_on_state_change = 0;
	ip6_dad_count = count;
}

} // namespace

namespace {

// A duplicated link-local address made from the device's own MAC switches
// IPv6 off on the family; the unit going down switches it on again.
// Another link-local address only becomes duplicated.
KTEST(Dad, DuplicatedOwnLinkLocalDisablesFamily)
{
	KT_ASSERT_TRUE(make());
	struct {
		const char *addr;     // our_mac 02:00:00:00:00:01 gives fe80::ff:fe00:1
		bool disables;
	} cases[] = { { "fe80::99", false }, { "fe80::ff:fe00:1", true } };
	for (const auto &c : cases) {
		struct in6_addr a = a6("fe80::0");
		if (c.disables) {
			const uint8_t id[8] = { 0, 0, 0, 0xff, 0xfe, 0, 0, 1 };
			memcpy(a.s6_addr + 8, id, 8);
		} else {
			a.s6_addr[15] = 0x99;
		}
		struct in6_ifareq r = {};
		r.llen = 128;
		r.local = a;
		r.dlen = 64;
		r.dst = a6("fe80::0");
		struct ifa_t *ifa = nullptr;
		KT_ASSERT_EQ(in6_ether_ifa_add(W.iff, &r, &ifa), 0);
		struct in6_ifa *ia = ifatoia6(ifa);
		ia->ia6_state |= IN6A_TENTATIVE;
		nd6_dad_start(ia, 0);
		KT_ASSERT_TRUE(nd6_dad_find(ia) != nullptr);
		nd6_dad_ns_input(ia);
		KT_EXPECT_TRUE(nd6_dad_find(ia) == nullptr);
		KT_EXPECT_EQ(ia->ia6_state & (IN6A_DUPLICATED | IN6A_TENTATIVE), IN6A_DUPLICATED);
		KT_EXPECT_TRUE((ia->ia6_ifa.ifa_flags & IFAF_DUPLICATE) != 0);
		KT_EXPECT_EQ((W.iff->iff_flags & 0xc) != 0, c.disables);
	}
	W.unit->ifl_flags |= 0x1;
	ifl_change(W.unit, 0x1);
	KT_EXPECT_EQ(W.iff->iff_flags & 0xc, 0u);
	W.unit->ifl_flags &= ~0x1u;
	ifl_change(W.unit, 0x1);
}

} // namespace

namespace {

// Forwarding refuses a packet whose hop limit runs out and one larger
// than the outgoing MTU (reported no lower than 1280), and lowers the
// hop limit of one it lets through; a caller's quoted destination shows
// only in the error.
KTEST(Ip6Forward, CheckRefusesAndDecrements)
{
	KT_ASSERT_TRUE(make());
	struct rnh_t nh = {};
	nh.rnh_iff = W.iff;
	struct {
		uint8_t hlim;
		int len;
		uint32_t mtu;
		bool passes;
		uint64_t too_big;     // packet-too-big errors asked for
		uint64_t exceeded;
	} cases[] = {
		{ 64, 100, 1500, true, 0, 0 },
		{ 1, 100, 1500, false, 0, 1 },
		{ 64, 1400, 1300, false, 1, 0 },
	};
	struct in6_addr quoted = a6("2001:db8::77");
	for (const auto &c : cases) {
		W.iff->iff_mtu = c.mtu;
		struct mbuf *m = packet(59, nullptr, 0, c.len - HDR);
		mtod(m, struct ip6_hdr *)->ip6_hlim = c.hlim;
		uint64_t big = icmp6stat.c[ICMP6S_OUT_ERR + 5], ex = icmp6stat.c[ICMP6S_OUT_ERR + 6];
		bool passed = ip6_forward_check(&nh, m, 1, &quoted);
		KT_EXPECT_EQ(passed, c.passes);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_OUT_ERR + 5] - big, c.too_big);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_OUT_ERR + 6] - ex, c.exceeded);
		if (passed) {
			KT_EXPECT_EQ(mtod(m, struct ip6_hdr *)->ip6_hlim, c.hlim - 1);
			struct in6_addr dst = a6("2001:db8::1");
			KT_EXPECT_EQ(memcmp(&mtod(m, struct ip6_hdr *)->ip6_dst, &dst, 16), 0);
			m_freem(m);
		}
	}
	W.iff->iff_mtu = 1500;
}

// A received packet whose route is bound to another incoming unit goes to
// the mismatch queue, whose handler tells the listening daemons its route
// key (destination first) for the receiving unit, at most ten a second,
// and frees every packet; it is never forwarded.
struct mismatch_heard {
	int n;
	int16_t af;
	uint32_t ifl;
	uint16_t bits;
	uint8_t key[32];
} MH;

void mismatch_listen(void *, int16_t af, uint32_t ifl, uint16_t bits, const uint8_t *key)
{
	MH.n++;
	MH.af = af;
	MH.ifl = ifl;
	MH.bits = bits;
	memcpy(MH.key, key, (bits + 7u) / 8u < sizeof(MH.key) ? (bits + 7u) / 8u : sizeof(MH.key));
}

struct mbuf *mismatched(const struct in6_addr &dst)
{
	struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, 8);
	auto *ip6 = mtod(m, struct ip6_hdr *);
	ip6->ip6_dst = dst;
	m->m_pkthdr.rcvidx = W.unit->ifl_index;
	return m;
}

KTEST(Ip6Mismatch, ARouteBoundToAnotherUnitTellsTheDaemons)
{
	KT_ASSERT_TRUE(make());
	MH = {};
	KT_ASSERT_EQ(rts_ifmmregister(0, mismatch_listen, nullptr), 1);
	struct rnh_t *out = rttest::plain_nh();
	out->rnh_output = chain_output;
	out->rnh_iff = W.iff;
	struct in6_addr bound = a6("2001:db8::1");
	bound.s6_addr[5] = 0x99;
	KT_ASSERT_TRUE(rt_add(W.rtb, 48, bound.s6_addr, 0, RTT_USER, W.unit->ifl_index + 1000, RTF_OWNER_MATCH, out,
	    nullptr) != nullptr);
	chain_sent = 0;
	ip6_recv_input(mismatched(bound));
	for (int i = 0; i < 500 && MH.n == 0; i++) {
		swi_ip6mismatch(nullptr);
		kt_settle();
	}
	KT_ASSERT_EQ(MH.n, 1);
	KT_EXPECT_EQ(MH.af, AF_INET6_FAMILY);
	KT_EXPECT_EQ(MH.ifl, W.unit->ifl_index);
	KT_EXPECT_EQ(MH.bits, IF_MISMATCH_KEYBITS_INET6);
	KT_EXPECT_EQ(memcmp(MH.key, bound.s6_addr, 16), 0);
	KT_EXPECT_EQ(chain_sent, 0);

	// A burst: the handler tells no more than its ration and frees all.
	const int before = MH.n;
	for (int i = 0; i < 15; i++)
		KT_ASSERT_EQ(ip_inq_enqueue(&ip6mismatch_Q, mismatched(bound)), 0);
	swi_ip6mismatch(nullptr);
	kt_settle();
	KT_EXPECT_LE(MH.n - before, 10);
	KT_EXPECT_TRUE(ip6mismatch_Q.ifq_head == nullptr);
	KT_EXPECT_EQ(ip6mismatch_Q.ifq_len, 0u);
	KT_EXPECT_EQ(chain_sent, 0);
	KT_EXPECT_EQ(rts_ifmmregister(1, mismatch_listen, nullptr), 1);
}

// The packet's auxiliary record: made once, zeroed, found and removed;
// one that marks the packet refuses its routing header on local delivery
// (a bad option), while the same packet unmarked passes it.
KTEST(Ip6Aux, TheRecordAndTheRoutingHeaderItRefuses)
{
	KT_ASSERT_TRUE(make());
	struct mbuf *m = packet(IPPROTO_NONE, nullptr, 0, 0);
	KT_EXPECT_TRUE(ip6_findaux(m) == nullptr);
	auto *aux = static_cast<uint8_t *>(ip6_addaux(m));
	KT_ASSERT_TRUE(aux != nullptr);
	bool zero = true;
	for (int i = 0; i < IP6_AUX_LEN; i++)
		zero = zero && aux[i] == 0;
	KT_EXPECT_TRUE(zero);
	KT_EXPECT_TRUE(ip6_addaux(m) == aux);   // one record a packet
	KT_EXPECT_TRUE(ip6_findaux(m) == aux);
	ip6_delaux(m);
	KT_EXPECT_TRUE(ip6_findaux(m) == nullptr);
	m_freem(m);

	// A routing header with no segments left, then no next header: the
	// options queue's handler reads it, and an unmarked packet ends with
	// no upper protocol.
	const uint8_t rh[8] = { IPPROTO_NONE, 0, 0, 0 };
	for (bool marked : { false, true }) {
		struct mbuf *p = packet(IPPROTO_ROUTING, rh, 8, 0);
		if (marked) {
			auto *a = static_cast<uint8_t *>(ip6_addaux(p));
			KT_ASSERT_TRUE(a != nullptr);
			a[0] = 1;   // bit 0 of the first word, host order
		}
		const uint64_t bad = ip6stat.c[IP6S_BADOPTIONS], noupper = ip6stat.c[IP6S_NOUPPER];
		ip6_recv_input(p);
		for (int i = 0; i < 500 && ip6stat.c[IP6S_BADOPTIONS] == bad && ip6stat.c[IP6S_NOUPPER] == noupper; i++)
			kt_settle();
		KT_EXPECT_EQ(ip6stat.c[IP6S_BADOPTIONS] - bad, marked ? 1u : 0u);
		KT_EXPECT_EQ(ip6stat.c[IP6S_NOUPPER] - noupper, marked ? 0u : 1u);
	}
}

} // namespace
