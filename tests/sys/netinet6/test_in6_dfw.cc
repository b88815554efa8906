// The IPv6 firewall glue against an engine of the test's own that gives
// the verdicts it is told: what each verdict does (reject answers
// included), the summary and the keys of the four formats, the log line,
// and the family's input and output filters on the packet paths.
#include "sys/net/if/if_family.h"
#include "sys/netinet/tcp/tcp.h"
#include "sys/netinet6/in6_dfw.h"
#include "sys/netinet6/ip6_var.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

using nd6test::a6;
using nd6test::W;

struct engine_state {
	int verdict;
	struct dfw_result r;
	struct dph program;
	uint8_t key[64];
	int key_len;
	int arg;
	struct dfw6_summary s;
	int calls;
} E;

struct dfw_filter the_filter;

const struct dfw_filter *lookup(uint32_t index) { return index == 7 ? &the_filter : nullptr; }

int match(uint32_t, struct dph *, int key_len, const uint8_t *key, int arg, const struct dfw_summary *s,
    dfw_police_t, dfw_alert_t, dfw_dialer_t, struct iff_t *, void *, int, struct dfw_result *r)
{
	E.calls++;
	E.key_len = key_len;
	E.arg = arg;
	memcpy(E.key, key, (size_t)key_len);
	memcpy(&E.s, s, sizeof(E.s));
	*r = E.r;
	return E.verdict;
}

const struct dfw_engine_ops ops = { lookup, match };

void engine(int format, int verdict, uint8_t action)
{
	memset(&E, 0, sizeof(E));
	E.program.dph_version = (uint8_t)(format << 4);
	the_filter.image = &E.program;
	the_filter.index = 7;
	E.verdict = verdict;
	E.r = { action, 0, -1, -1 };
	dfw_engine = &ops;
}

// A packet from 2001:db8::2 to 2001:db8::1 as received on the unit: nxt
// with its first bytes (ports 1234 to 22, TCP flags at 13), or none.
struct mbuf *packet(uint8_t nxt, int payload = 20, uint8_t tcp_flags = TH_SYN)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 40 + payload;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, (size_t)m->m_len);
	auto *ip6 = reinterpret_cast<struct ip6_hdr *>(p);
	ip6->ip6_vfc[0] = 0x6b;   // traffic class 0xb4
	ip6->ip6_vfc[1] = 0x40;
	be16enc(ip6->ip6_plen, (uint16_t)payload);
	ip6->ip6_nxt = nxt;
	ip6->ip6_hlim = 64;
	ip6->ip6_src = a6("2001:db8::2");
	ip6->ip6_dst = a6("2001:db8::1");
	if (payload >= 14) {
		be16enc(p + 40, 1234);
		be16enc(p + 42, 22);
		be32enc(p + 44, 1000);   // sequence
		p[52] = 5 << 4;
		p[53] = tcp_flags;
	}
	m->m_pkthdr.rcvidx = W.unit->ifl_index;
	return m;
}

bool log_has(u_int seq, const char *text)
{
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	return strstr(got, text) != nullptr;
}

// A datagram this system sends to the peer.
struct mbuf *outgoing(void)
{
	struct mbuf *m = packet(IPPROTO_UDP, 8);
	auto *ip6 = mtod(m, struct ip6_hdr *);
	ip6->ip6_src = a6("2001:db8::1");
	ip6->ip6_dst = a6("2001:db8::2");
	m->m_pkthdr.rcvidx = 0;
	return m;
}

// The peer's link-layer address known, so answers leave at once.
void learn_peer(void)
{
	const uint8_t opt[8] = { 1, 1, nd6test::peer_mac[0], nd6test::peer_mac[1], nd6test::peer_mac[2],
		nd6test::peer_mac[3], nd6test::peer_mac[4], nd6test::peer_mac[5] };
	struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1"), group;
	in6_solicited_node(&mine, &group);
	nd6_ns_input(nd6test::nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, opt, 8), 40, 32);
}

// The filter list of the family: entries of {kind, value}.
struct filter_list {
	uint16_t count;
	uint16_t pad;
	struct iff_filter_entry e[4];
};
filter_list FL;

struct filter_spec {
	uint8_t kind;
	uint32_t value;
};
void set_filters(const filter_spec *entries, int n)
{
	memset(&FL, 0, sizeof(FL));
	for (int i = 0; i < n; i++) {
		FL.e[i].kind = entries[i].kind;
		FL.e[i].value = entries[i].value;
	}
	FL.count = (uint16_t)n;
	W.iff->iff_filters = &FL;
}

} // namespace

KTEST(In6Dfw, VerdictsCarriedOut)
{
	KT_ASSERT_TRUE(nd6test::make());
	learn_peer();
	engine(0, 0, 0);
	struct mbuf *m = packet(IPPROTO_UDP);
	KT_EXPECT_EQ(in6_dfw_match(8, m, W.iff, nullptr, 0, 0, 0), DFW_ACCEPT);
	KT_EXPECT_EQ(E.calls, 0);   // a filter that does not exist accepts
	uint8_t redirect[8];
	struct {
		int verdict;
		uint8_t action;
		bool keep;
		int want;
		bool unreach;
	} cases[] = {
		{ DFW_ACCEPT, 0, false, DFW_ACCEPT, false }, { DFW_DISCARD, 0, false, DFW_DISCARD, false },
		{ DFW_DISCARD, DFW_ACTION_DUMP, false, DFW_DISCARD, false }, { DFW_REROUTE, 0, true, DFW_REROUTE, false },
		{ DFW_REROUTE, 0, false, DFW_DISCARD, false }, { DFW_POLICED, 0, false, DFW_POLICED, false },
		{ 9, 0, false, DFW_DISCARD, false }, { DFW_REJECT, 4, false, DFW_REJECT, true },
		// on UDP the reset action is an unreachable too
		{ DFW_REJECT, DFW_ACTION_TCP_RESET, false, DFW_REJECT, true },
	};
	for (auto &c : cases) {
		engine(0, c.verdict, c.action);
		uint64_t unreach = icmp6stat.c[ICMP6S_OUT + ICMP6_DST_UNREACH];
		W.nframes = 0;
		KT_EXPECT_EQ(in6_dfw_match(7, m, W.iff, c.keep ? redirect : nullptr, 0, 0, 0), c.want);
		KT_EXPECT_EQ(E.calls, 1);
		KT_EXPECT_EQ(E.arg, DFW6_SUMMARY_LEN);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_OUT + ICMP6_DST_UNREACH], unreach + (c.unreach ? 1u : 0u));
		if (c.unreach) {
			// port unreachable (code 4) to the sender
			KT_ASSERT_EQ(W.nframes, 1);
			KT_EXPECT_EQ(W.frames[0].b[14 + 6], IPPROTO_ICMPV6);
			KT_EXPECT_EQ(W.frames[0].b[54], ICMP6_DST_UNREACH);
			KT_EXPECT_EQ(W.frames[0].b[55], c.action == 4 ? 4 : DFW_ACTION_TCP_RESET);
			m = packet(IPPROTO_UDP);
		}
	}
	m_freem(m);
	// A rejected TCP segment with the reset action: a reset that
	// acknowledges the SYN.
	engine(0, DFW_REJECT, DFW_ACTION_TCP_RESET);
	W.nframes = 0;
	KT_EXPECT_EQ(in6_dfw_match(7, packet(IPPROTO_TCP), W.iff, nullptr, 0, 0, 0), DFW_REJECT);
	KT_ASSERT_EQ(W.nframes, 1);
	const uint8_t *f = W.frames[0].b;
	struct in6_addr peer = a6("2001:db8::2");
	KT_EXPECT_EQ(f[14 + 6], IPPROTO_TCP);
	KT_EXPECT_EQ(memcmp(f + 14 + 24, &peer, 16), 0);
	KT_EXPECT_EQ(be16dec(f + 54), 22);
	KT_EXPECT_EQ(be16dec(f + 56), 1234);
	KT_EXPECT_EQ(be32dec(f + 62), 1001u);
	KT_EXPECT_EQ(f[67], TH_RST | TH_ACK);
	struct mbuf *copy = m_gethdr(M_WAITOK, MT_DATA);
	copy->m_len = copy->m_pkthdr.len = 60;
	memcpy(mtod(copy, uint8_t *), f + 14, 60);
	KT_EXPECT_EQ(in6_cksum(copy, IPPROTO_TCP, 40, 20), 0);
	m_freem(copy);
	// a reset is never answered
	W.nframes = 0;
	KT_EXPECT_EQ(in6_dfw_match(7, packet(IPPROTO_TCP, 20, TH_RST), W.iff, nullptr, 0, 0, 0), DFW_REJECT);
	KT_EXPECT_EQ(W.nframes, 0);
	W.iff->iff_filters = nullptr;
}

KTEST(In6Dfw, SummaryAndKeysOfTheFormats)
{
	KT_ASSERT_TRUE(nd6test::make());
	struct in6_addr dst = a6("2001:db8::1"), src = a6("2001:db8::2");
	struct {
		int format, len;
		int ifl_at, dst_at, src_at, nxt_at, ports_at, vfc_at, flags_at, len_at;
		uint16_t len_value;
	} cases[] = {
		{ 0, 48, 6, 8, 24, 40, 41, 45, 47, 2, 60 },
		{ 1, 52, 7, 12, 28, 44, 45, 49, 51, 2, 74 },
		{ 2, 52, 10, 12, 28, 44, 45, 49, 51, 8, 60 },
		{ 3, 64, 9, 16, 32, 48, 49, -1, 55, 11, 60 },
	};
	for (auto &c : cases) {
		engine(c.format, 0, 0);
		KT_EXPECT_EQ(in6_dfw_match(7, packet(IPPROTO_TCP), W.iff, nullptr, 0, 0, 0), DFW_ACCEPT);
		KT_ASSERT_EQ(E.key_len, c.len);
		KT_EXPECT_EQ(be16dec(E.key + c.ifl_at), (uint16_t)W.unit->ifl_index);
		KT_EXPECT_EQ(memcmp(E.key + c.dst_at, &dst, 16), 0);
		KT_EXPECT_EQ(memcmp(E.key + c.src_at, &src, 16), 0);
		KT_EXPECT_EQ(E.key[c.nxt_at], IPPROTO_TCP);
		KT_EXPECT_EQ(be16dec(E.key + c.ports_at), 1234);
		KT_EXPECT_EQ(be16dec(E.key + c.ports_at + 2), 22);
		if (c.vfc_at >= 0)
			KT_EXPECT_EQ(be16dec(E.key + c.vfc_at), 0x6b40);
		KT_EXPECT_EQ(E.key[c.flags_at], TH_SYN);
		KT_EXPECT_EQ(be16dec(E.key + c.len_at), c.len_value);
		if (c.format == 3) {
			KT_EXPECT_EQ(E.key[53], 0xb4);   // traffic class
			KT_EXPECT_EQ(E.key[56], 64);     // hop limit
		}
	}
	// The summary: lengths, the unit, the header bytes.
	KT_EXPECT_EQ(be16dec(E.s.len), 60);
	KT_EXPECT_EQ(be32dec(E.s.ifl), W.unit->ifl_index);
	KT_EXPECT_EQ(E.s.hlim, 64);
	KT_EXPECT_EQ(E.s.tcp_flags, TH_SYN);
	// No family: the unit is all ones; a bare header is 40 long, 52 in a
	// format-1 key.
	engine(1, 0, 0);
	struct mbuf *m = packet(IPPROTO_NONE, 0);
	KT_EXPECT_EQ(in6_dfw_match(7, m, nullptr, nullptr, 0, 0, 0), DFW_ACCEPT);
	KT_EXPECT_EQ(be32dec(E.s.ifl), 0xffffffffu);
	KT_EXPECT_EQ(be16dec(E.key + 7), 0xffff);
	KT_EXPECT_EQ(E.key[6], 3);
	KT_EXPECT_EQ(be16dec(E.s.len), 40);
	KT_EXPECT_EQ(be16dec(E.key + 2), 52);
	m_freem(m);
	// Extension headers are not walked: a hop-by-hop header's first bytes
	// sit where the ports would be; ICMPv6 gives type and code.
	engine(0, 0, 0);
	m = packet(IPPROTO_HOPOPTS);
	mtod(m, uint8_t *)[40] = IPPROTO_TCP;
	mtod(m, uint8_t *)[41] = 0;
	KT_EXPECT_EQ(in6_dfw_match(7, m, W.iff, nullptr, 0, 0, 0), DFW_ACCEPT);
	KT_EXPECT_EQ(E.key[40], IPPROTO_HOPOPTS);
	KT_EXPECT_EQ(be32dec(E.key + 41), 0u);
	KT_EXPECT_EQ(E.key[47], 0);
	m_freem(m);
	m = packet(IPPROTO_ICMPV6, 8);
	mtod(m, uint8_t *)[40] = 128;
	mtod(m, uint8_t *)[41] = 0;
	KT_EXPECT_EQ(in6_dfw_match(7, m, W.iff, nullptr, 0, 0, 0), DFW_ACCEPT);
	KT_EXPECT_EQ(E.key[41], 128);
	KT_EXPECT_EQ(E.key[42], 0);
	m_freem(m);
	// Marks: the forwarding class is the interface group from then on, and
	// the DSCP rewrites the traffic class.
	engine(0, 0, 0);
	E.r.fc = 5;
	E.r.dscp = 46;
	m = packet(IPPROTO_UDP);
	KT_EXPECT_EQ(in6_dfw_match(7, m, W.iff, nullptr, 0, 1, 1), DFW_ACCEPT);
	uint8_t *p = mtod(m, uint8_t *);
	KT_EXPECT_EQ(((p[0] & 0x0f) << 4) | (p[1] >> 4), (46 << 2) | 0);
	KT_EXPECT_EQ(in6_dfw_match(7, m, W.iff, nullptr, 1, 0, 0), DFW_ACCEPT);
	KT_EXPECT_EQ(E.s.ifgroup, 5);
	m_freem(m);
}

KTEST(In6Dfw, LogLineAndAddressText)
{
	KT_ASSERT_TRUE(nd6test::make());
	int fd = kt_klog_open();
	char buf[40];
	struct in6_addr a = a6("2001:db8::2");
	KT_EXPECT_EQ(strcmp(inet6_ntoa(buf, &a), "2001:db8:0:0:0:0:0:2"), 0);
	struct mbuf *m = packet(IPPROTO_ICMPV6, 8);
	uint8_t *p = mtod(m, uint8_t *);
	p[40] = 128;
	p[41] = 0;
	// from 2001:db8::1 to 2001:db8::2: the line names the destination
	// first and ends in a newline and a blank (a line of its own here)
	auto *ip6 = reinterpret_cast<struct ip6_hdr *>(p);
	ip6->ip6_src = a6("2001:db8::1");
	ip6->ip6_dst = a6("2001:db8::2");
	struct dfw6_summary s;
	in6_dfw_summarize(m, W.iff, 0, &s);
	u_int seq = msgbufp->write_seq;
	in6_dfw_alert(reinterpret_cast<const struct dfw_summary *>(&s), DFW_ACCEPT);
	KT_EXPECT_TRUE(log_has(seq, "FW: ge-0/0/2.0   A ICMPv6 2001:db8:0:0:0:0:0:2 2001:db8:0:0:0:0:0:1 128 0\n<158> "));
	in6_dfw_summarize(m, nullptr, 0, &s);
	s.nxt = 99;
	seq = msgbufp->write_seq;
	in6_dfw_alert(reinterpret_cast<const struct dfw_summary *>(&s), DFW_REJECT);
	KT_EXPECT_TRUE(log_has(seq, "FW: iif 4294967295 R   99 2001:db8:0:0:0:0:0:2 2001:db8:0:0:0:0:0:1 0 0\n<158> "));
	m_freem(m);
	// the police callback counts the packet and its total length
	struct dpp pol = {};
	pol.dpp_burst = 10000;
	struct dps c = {};
	engine(0, 0, 0);
	KT_EXPECT_EQ(in6_dfw_police(&pol, &c, reinterpret_cast<const struct dfw_summary *>(&s), 0), 0);
	KT_EXPECT_EQ(c.dps_offered_packets, 1u);
	KT_EXPECT_EQ(c.dps_offered_bytes, 48u);
	if (fd >= 0)
		kt_klog_close(fd);
}

// The family's input filter on receive and its output filter on send,
// where the family asks for kernel filtering.
KTEST(In6Dfw, FamilyFiltersOnThePaths)
{
	KT_ASSERT_TRUE(nd6test::make());
	learn_peer();
	W.iff->iff_flags |= 1ull << 46;
	const filter_spec list[] = { { IFF_FILTER_KIND_IFGROUP, 3 }, { IFF_FILTER_KIND_INPUT, 7 },
		{ IFF_FILTER_KIND_OUTPUT, 7 } };
	set_filters(list, 3);
	uint32_t f = 0;
	KT_EXPECT_EQ(in6_dfw_output_filter(W.iff, &f), 1);
	KT_EXPECT_EQ(f, 7u);
	engine(0, DFW_DISCARD, 0);
	uint64_t delivered = ip6stat.c[IP6S_DELIVERED];
	ip6_recv_input(packet(IPPROTO_NONE, 0));
	KT_EXPECT_EQ(E.calls, 1);
	KT_EXPECT_EQ(E.s.ifgroup, 3);
	// a hop limit of 1 passes the family's own filtering by
	struct mbuf *m = packet(IPPROTO_NONE, 0);
	mtod(m, struct ip6_hdr *)->ip6_hlim = 1;
	ip6_recv_input(m);
	KT_EXPECT_EQ(E.calls, 1);
	(void)delivered;
	// output: the filter drops, the sender hears why
	m = outgoing();
	W.nframes = 0;
	KT_EXPECT_EQ(ip6_output(m, nullptr, W.rtb, nullptr, 0, nullptr), EACCES);
	KT_EXPECT_EQ(E.calls, 2);
	KT_EXPECT_EQ(E.s.ifgroup, 0);   // not on output
	KT_EXPECT_EQ(W.nframes, 0);
	engine(0, DFW_POLICED, 0);
	m = outgoing();
	KT_EXPECT_EQ(ip6_output(m, nullptr, W.rtb, nullptr, 0, nullptr), ECANCELED);
	// accepted: it leaves
	engine(0, DFW_ACCEPT, 0);
	m = outgoing();
	KT_EXPECT_EQ(ip6_output(m, nullptr, W.rtb, nullptr, 0, nullptr), 0);
	KT_EXPECT_EQ(W.nframes, 1);
	// solicitations and advertisements pass the output filter always
	W.iff->iff_flags &= ~(1ull << 46);
	struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1");
	const struct {
		int verdict, error, frames;
	} nd[] = { { DFW_DISCARD, EACCES, 0 }, { DFW_POLICED, ECANCELED, 0 }, { DFW_ACCEPT, 0, 1 } };
	for (const auto &c : nd) {
		engine(0, c.verdict, 0);
		W.nframes = 0;
		KT_EXPECT_EQ(nd6_ns_output(W.iff, &peer, &peer, true, nd6test::peer_mac), c.error);
		KT_EXPECT_EQ(nd6_na_output(W.iff, &peer, &mine, 0, true, nullptr, nd6test::peer_mac), c.error);
		KT_EXPECT_EQ(E.calls, 2);
		KT_EXPECT_EQ(W.nframes, 2 * c.frames);
	}
	W.iff->iff_filters = nullptr;
	dfw_engine = &dfw_kernel_engine;
}

// A locally sent packet meets the output filter of its table's loopback
// family before any route: a drop or a policer's drop fails the send and
// nothing leaves; accepted, it leaves.
KTEST(In6Dfw, LoopbackFamilysOutputFilterOnLocalPackets)
{
	KT_ASSERT_TRUE(nd6test::make());
	learn_peer();
	struct ifd_t *lo = if_loop_device();
	KT_ASSERT_TRUE(lo != nullptr);
	struct ifl_t *unit = ifl_find(lo, 0);
	if (unit == nullptr) {
		unit = iftest::new_ifl(0);
		KT_ASSERT_EQ(ifl_attach(lo, unit, 0, 0), 0);
	}
	struct iff_t *f = iff_find(unit, AF_INET6_FAMILY);
	bool made = f == nullptr;
	if (made) {
		f = iftest::new_iff(AF_INET6_FAMILY);
		f->iff_rtbid = W.rtb->rtb_id;
		KT_ASSERT_EQ(iff_attach(unit, f), 0);
	}
	const filter_spec list[] = { { IFF_FILTER_KIND_INPUT, 3 }, { IFF_FILTER_KIND_OUTPUT, 7 } };
	set_filters(list, 2);
	W.iff->iff_filters = nullptr;
	void *saved = f->iff_filters;
	f->iff_filters = &FL;
	const struct {
		int verdict, error, frames;
	} cases[] = { { DFW_DISCARD, EPERM, 0 }, { DFW_POLICED, ECANCELED, 0 }, { DFW_ACCEPT, 0, 1 } };
	for (const auto &c : cases) {
		engine(0, c.verdict, 0);
		W.nframes = 0;
		KT_EXPECT_EQ(ip6_output(outgoing(), nullptr, W.rtb, nullptr, 0, nullptr), c.error);
		KT_EXPECT_EQ(E.calls, 1);
		KT_EXPECT_EQ(W.nframes, c.frames);
	}
	f->iff_filters = saved;
	if (made)
		iff_detach(f);
	dfw_engine = &dfw_kernel_engine;
}

namespace {

// A packet another node sends through this system to the peer.
struct mbuf *transit(void)
{
	struct mbuf *m = outgoing();
	mtod(m, struct ip6_hdr *)->ip6_src = a6("2001:db8:9::9");
	return m;
}

} // namespace

// A forwarded packet meets the outgoing family's output filter where the
// kernel applies it, whether its neighbour is known (dropped instead of
// sent) or still asked for (dropped instead of held); the system's own
// packets met the filter in ip6_output and pass the neighbour's output
// without a second look; a family the kernel does not filter sends
// forwarded packets untouched.
KTEST(In6Dfw, ForwardedPacketsMeetTheOutgoingFamilysFilter)
{
	KT_ASSERT_TRUE(nd6test::make());
	learn_peer();
	struct in6_addr peer = a6("2001:db8::2"), far = a6("2001:db8::33");
	struct ndnh *nn = nd6_lookup(W.iff, &peer);
	KT_ASSERT_TRUE(nn != nullptr && nn->nn_have_mac);
	struct rnh_t *resolve = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_DEST]);
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(nd6_resolve(nullptr, resolve, 0, 128, far.s6_addr, &rt), 0);
	struct ndnh *waiting = ndnh_of(rt->rt_nh);
	const filter_spec list[] = { { IFF_FILTER_KIND_OUTPUT, 7 } };
	set_filters(list, 1);
	W.iff->iff_flags |= 1ull << 46;
	struct rnh_t *known = &nn->nn_rnh, *asked = &waiting->nn_rnh;
	const struct {
		int verdict;
		bool filtered;                 // the family flag set
		int flags;
		int calls, frames, held;
	} cases[] = {
		{ DFW_DISCARD, true, RNH_OUT_FORWARD, 1, 0, 0 },
		{ DFW_ACCEPT, true, RNH_OUT_FORWARD, 1, 1, 1 },
		{ DFW_DISCARD, true, RNH_OUT_LOCAL, 0, 1, 1 },
		{ DFW_DISCARD, false, RNH_OUT_FORWARD, 0, 1, 1 },
	};
	for (const auto &c : cases) {
		engine(0, c.verdict, 0);
		if (!c.filtered)
			W.iff->iff_flags &= ~(1ull << 46);
		W.nframes = 0;
		(void)nd6_flush(waiting, 1);
		KT_EXPECT_EQ(known->rnh_output(known, transit(), c.flags), 0);
		KT_EXPECT_EQ(W.nframes, c.frames);
		KT_EXPECT_EQ(asked->rnh_output(asked, transit(), c.flags), 0);
		KT_EXPECT_EQ((int)waiting->nn_hold_count, c.held);
		KT_EXPECT_EQ(E.calls, 2 * c.calls);
		W.iff->iff_flags |= 1ull << 46;
	}
	(void)nd6_flush(waiting, 1);
	W.iff->iff_flags &= ~(1ull << 46);
	W.iff->iff_filters = nullptr;
	dfw_engine = &dfw_kernel_engine;
}
