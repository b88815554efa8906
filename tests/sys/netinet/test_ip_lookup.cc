// IPv4 lookups over a table's tree: host-route find with types and
// metrics keys, longest match with kind filters, packet lookups and the
// key builder.
#include "sys/netinet/ip_var.h"
#include "tests/ktest.h"
#include "tests/sys/net/rt_fixture.h"

using rttest::add;
using rttest::find;
using rttest::install;
using rttest::ip;
using rttest::new_table;
using rttest::plain_nh;
using rttest::v4;

namespace {

struct in_addr a4(uint32_t host)
{
	v4 p(host);
	struct in_addr a;
	memcpy(&a, p.b, 4);
	return a;
}

struct ip hdr_to(uint32_t dst, uint32_t src = 0, uint8_t proto = 17)
{
	struct ip h;
	memset(&h, 0, sizeof(h));
	h.ip_vhl = 0x45;
	h.ip_p = proto;
	h.ip_dst = a4(dst);
	h.ip_src = a4(src);
	return h;
}

} // namespace

// A fixture tree: a /8 user route, a /16 interface route of unit 7 and a
// /24 interface route of unit 9 inside it, host routes of types 9 and 1
// on one address, and the table's default route.
KTEST(IpLookup, MatchKindsOverFixtureTree)
{
	install();
	struct rtb *t = new_table("lookups");
	KT_ASSERT_TRUE(t != nullptr && t->rtb_procs == &ip_route_procs);
	struct rnh_t *nh = plain_nh(), *bc = plain_nh(11);
	rnh_ref_take(nh);
	struct rtentry *r8 = add(t, ip(10, 0, 0, 0), 8, nh, RTT_USER);
	struct rtentry *r16 = add(t, ip(10, 1, 0, 0), 16, nh, RTT_IF, 7);
	struct rtentry *r24 = add(t, ip(10, 1, 2, 0), 24, nh, RTT_IF, 9);
	struct rtentry *h9 = add(t, ip(10, 1, 2, 5), 32, nh, RTT_IFDEST, 9);
	struct rtentry *h1 = add(t, ip(10, 1, 2, 6), 32, nh, RTT_USER);
	struct rtentry *hb = add(t, ip(10, 1, 2, 255), 32, bc, RTT_PERM);
	struct rtentry *def = find(t, 0, 0);
	KT_ASSERT_TRUE(r8 && r16 && r24 && h9 && h1 && hb && def);
	struct {
		int kind;
		uint32_t dst;
		uint32_t unit;
		struct rtentry *want;
	} cases[] = {
		{ IP_MATCH_ANY, ip(10, 1, 2, 5), 0, h9 },          // host route
		{ IP_MATCH_HEAD, ip(10, 1, 3, 1), 0, r16 },        // longest match
		{ IP_MATCH_ANY, ip(11, 0, 0, 1), 0, def },         // only the default
		{ IP_MATCH_FWD, ip(10, 1, 2, 5), 0, h9 },          // type 9 is odd
		{ IP_MATCH_FWD, ip(10, 9, 9, 9), 0, r8 },
		{ IP_MATCH_IF, ip(10, 1, 2, 7), 7, r16 },          // skips unit 9's /24
		{ IP_MATCH_IF, ip(10, 1, 2, 7), 9, r24 },
		{ IP_MATCH_IF, ip(10, 1, 2, 7), 0, r24 },          // any unit
		{ IP_MATCH_IF, ip(10, 1, 2, 7), 8, nullptr },      // no unit 8 anywhere
		{ IP_MATCH_IF, ip(10, 2, 0, 1), 7, nullptr },      // no interface route covers it
		{ IP_MATCH_IF_BCAST, ip(10, 1, 2, 255), 7, hb },   // broadcast next hop, any unit
		{ IP_MATCH_IF, ip(10, 1, 2, 255), 7, r16 },
		{ IP_MATCH_USER, ip(10, 1, 2, 6), 0, h1 },
		{ IP_MATCH_USER, ip(10, 1, 2, 5), 0, r8 },         // falls back past the /32 and the interface routes
		{ IP_MATCH_CLONES, ip(10, 1, 2, 5), 0, nullptr },
		{ IP_MATCH_IFDEST, ip(10, 1, 2, 5), 9, h9 },
		{ IP_MATCH_IFDEST, ip(10, 1, 2, 5), 7, nullptr },
		{ 9, ip(10, 1, 2, 5), 0, nullptr },                // outside the kinds
	};
	for (const auto &c : cases) {
		struct rtentry *got = ip_rtmatch(c.kind, a4(c.dst), c.unit, t);
		if (got != c.want)
			printf("kind %d dst %08x unit %u: got %p\n", c.kind, c.dst, c.unit, (void *)got);
		KT_EXPECT_TRUE(got == c.want);
	}
	KT_EXPECT_TRUE(ip_rtmatch(IP_MATCH_ANY, a4(ip(10, 1, 2, 5)), 0, nullptr) == nullptr);
	// The packet lookup: kinds 0 to 5 only.
	struct ip h = hdr_to(ip(10, 1, 3, 1));
	KT_EXPECT_TRUE(ip_rtlookup(IP_MATCH_ANY, &h, 0, 0, t) == r16);
	KT_EXPECT_TRUE(ip_rtlookup(IP_MATCH_IF, &h, 7, 0, t) == r16);
	KT_EXPECT_TRUE(ip_rtlookup(IP_MATCH_CLONES, &h, 0, 0, t) == nullptr);
	rnh_ref_drop(nh);
}

// Host routes: a type pair, the unit, and the metrics keys decide.
KTEST(IpLookup, HostRouteFind)
{
	install();
	struct rtb *t = new_table("hosts");
	KT_ASSERT_TRUE(t != nullptr);
	struct rnh_t *nh = plain_nh();
	rnh_ref_take(nh);
	struct rtentry *u = add(t, ip(192, 0, 2, 1), 32, nh, RTT_USER, 4);
	struct rtentry *d = add(t, ip(192, 0, 2, 1), 32, nh, RTT_IFDEST_DOWN, 4);
	struct rtentry *net = add(t, ip(192, 0, 2, 0), 24, nh, RTT_IF, 4);
	KT_ASSERT_TRUE(u && d && net);
	const uint8_t pair = (RTT_IFDEST_DOWN << 4) | RTT_IFDEST;   // 201
	KT_EXPECT_TRUE(ip_rtfind(a4(ip(192, 0, 2, 1)), pair, 4, 0, 0, t) == d);
	KT_EXPECT_TRUE(ip_rtfind(a4(ip(192, 0, 2, 1)), pair, 5, 0, 0, t) == nullptr);   // another unit
	KT_EXPECT_TRUE(ip_rtfind(a4(ip(192, 0, 2, 1)), RTT_USER, 4, 0, 0, t) == u);
	KT_EXPECT_TRUE(ip_rtfind(a4(ip(192, 0, 2, 1)), RTT_USER, 4, 3, 1, t) == nullptr);   // no metrics record
	KT_EXPECT_TRUE(ip_rtfind(a4(ip(192, 0, 2, 1)), 0, 0, 0, 0, t) == u);               // the head
	KT_EXPECT_TRUE(ip_rtfind(a4(ip(192, 0, 2, 0)), 0, 0, 0, 0, t) == nullptr);         // not a host route
	KT_EXPECT_TRUE(ip_rtfind(a4(ip(192, 0, 2, 9)), 0, 0, 0, 0, t) == nullptr);
	rnh_ref_drop(nh);
}

// The key: field boundaries, the partial byte, and what a short packet
// may not give.
KTEST(IpLookup, PrefixExtract)
{
	uint8_t pkt[28];
	memset(pkt, 0, sizeof(pkt));
	struct ip h = hdr_to(ip(198, 51, 100, 7), ip(203, 0, 113, 9), 6);
	memcpy(pkt, &h, sizeof(h));
	const uint8_t l4[4] = { 0x12, 0x34, 0x56, 0x78 };
	memcpy(pkt + 20, l4, 4);
	auto *ph = reinterpret_cast<const struct ip *>(pkt);
	struct {
		uint32_t avail, bits;
		int error;
		uint8_t key[14];   // expected bytes, 0xee where nothing may be written
	} cases[] = {
		{ 20, 0, 0, { 0xee, 0xee } },
		{ 20, 12, 0, { 198, 0x30, 0xee } },
		{ 20, 32, 0, { 198, 51, 100, 7, 0xee } },
		{ 20, 36, 0, { 198, 51, 100, 7, 0xc0, 0xee } },
		{ 20, 72, 0, { 198, 51, 100, 7, 203, 0, 113, 9, 6, 0xee } },
		{ 24, 104, 0, { 198, 51, 100, 7, 203, 0, 113, 9, 6, 0x12, 0x34, 0x56, 0x78, 0xee } },
		{ 24, 77, 0, { 198, 51, 100, 7, 203, 0, 113, 9, 6, 0x10, 0xee } },
		{ 20, 73, EMSGSIZE, { 0xee } },      // the transport bytes are not there
		{ 24, 105, E2BIG, { 0xee } },
		{ 12, 32, EMSGSIZE, { 0xee } },      // not even the header
	};
	for (const auto &c : cases) {
		uint8_t key[14];
		memset(key, 0xee, sizeof(key));
		KT_EXPECT_EQ(ip_prefix_extract(c.avail, ph, c.bits, key), c.error);
		uint32_t n = 0;   // the expected bytes, then one left untouched
		while (c.key[n] != 0xee)
			n++;
		KT_EXPECT_EQ(memcmp(key, c.key, n + 1), 0);
	}
}
