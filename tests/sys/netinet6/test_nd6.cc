// IPv6 addressing and neighbour discovery inside the booted kernel: the
// address utilities, the address check, source selection, the ND option
// parser, and solicitations, advertisements and the timer driving the
// neighbour entries of a family on a test Ethernet unit.
#include <initializer_list>

#include "schema/ifa.h"
#include "schema/ifinfo.h"
#include "sys/net/nexthop/rnh_rusage.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/raw_if.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/net/if/if_unnum.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet6/nd6_platform.h"
#include "sys/netinet6/nd6_snd.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socketvar.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/netinet6/ip6_var.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "sys/netinet/in_loop.h"
#include "tests/sys/netinet6/nd6_fixture.h"
#include "tests/sys/netrtsock/kt_rtmsg.h"

namespace {

using namespace nd6test;

struct in6_addr bytes(std::initializer_list<int> groups)
{
	struct in6_addr a = {};
	int i = 0;
	for (int g : groups) {
		a.s6_addr[2 * i] = (uint8_t)(g >> 8);
		a.s6_addr[2 * i + 1] = (uint8_t)g;
		i++;
	}
	return a;
}

KTEST(In6Addr, TextScopeAndCommonPrefix)
{
	struct {
		struct in6_addr a;
		const char *text;
		int scope;
	} cases[] = {
		{ bytes({}), "::", 2 },
		{ bytes({ 0, 0, 0, 0, 0, 0, 0, 1 }), "::1", 1 },
		{ bytes({ 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1 }), "2001:db8::1", 14 },
		{ bytes({ 1, 0, 2, 3, 4, 5, 6, 7 }), "1:0:2:3:4:5:6:7", 14 },
		{ bytes({ 0x2001, 0xdb8, 0, 0, 1, 0, 0, 0 }), "2001:db8:0:0:1::", 14 },
		{ bytes({ 0xfe80, 0, 0, 0, 0x211, 0x22ff, 0xfe33, 0x4455 }), "fe80::211:22ff:fe33:4455", 2 },
		{ bytes({ 0xfec0, 0, 0, 0, 0, 0, 0, 1 }), "fec0::1", 5 },
		{ bytes({ 0xff02, 0, 0, 0, 0, 0, 0, 1 }), "ff02::1", 2 },
		{ bytes({ 0xff0e, 0, 0, 0, 0, 0, 0, 1 }), "ff0e::1", 14 },
		{ bytes({ 0xff05, 0, 0, 0, 0, 0, 0, 1 }), "ff05::1", 5 },
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(strcmp(ip6_sprintf(&c.a), c.text), 0);
		KT_EXPECT_EQ(in6_addrscope(&c.a), c.scope);
	}
	// A result stays valid for eight more calls.
	const char *first = ip6_sprintf(&cases[2].a);
	for (int i = 0; i < 7; i++)
		(void)ip6_sprintf(&cases[0].a);
	KT_EXPECT_EQ(strcmp(first, "2001:db8::1"), 0);
	struct in6_addr a = bytes({ 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1 }), b = bytes({ 0x2001, 0xdb8, 0x8000 });
	KT_EXPECT_EQ(in6_matchlen(&a, &a), 128);
	KT_EXPECT_EQ(in6_matchlen(&a, &b), 32);
	uint8_t mac[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
	struct in6_addr ll;
	in6_linklocal_from_mac(mac, &ll);
	KT_EXPECT_EQ(strcmp(ip6_sprintf(&ll), "fe80::211:22ff:fe33:4455"), 0);
}

KTEST(In6Addr, AddressCheck)
{
	struct in6_addr l = bytes({ 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1 }), other = bytes({ 0x2001, 0xdb8, 2, 0, 0, 0, 0, 1 }),
			net = bytes({ 0x2001, 0xdb8 }), net48 = bytes({ 0x2001, 0xdb8, 1 }), zero = bytes({}),
			group = bytes({ 0xff02, 0, 0, 0, 0, 0, 0, 1 });
	struct {
		int cls;
		uint16_t dlen;
		const struct in6_addr *dst;
		uint16_t llen;
		const struct in6_addr *local;
		int want;
	} cases[] = {
		{ IN6_IFCLASS_BCAST, 64, &net, 128, &l, 0 },
		{ IN6_IFCLASS_BCAST, 64, &net, 128, &other, EADDRNOTAVAIL },   // outside the subnet
		{ IN6_IFCLASS_BCAST, 0, &zero, 128, &l, EDESTADDRREQ },
		{ IN6_IFCLASS_BCAST, 64, &net, 128, &group, EADDRNOTAVAIL },
		{ IN6_IFCLASS_BCAST, 64, &net, 128, &zero, EADDRNOTAVAIL },
		{ IN6_IFCLASS_P2P, 48, &net48, 128, &other, EADDRNOTAVAIL },
		{ IN6_IFCLASS_P2P, 64, &l, 128, &l, EADDRNOTAVAIL },           // bits beyond the length
		{ IN6_IFCLASS_HOST, 128, &other, 128, &l, EADDRNOTAVAIL },
		{ IN6_IFCLASS_HOST, 128, &l, 128, &l, 0 },
		{ IN6_IFCLASS_HOST, 0, &zero, 0, &zero, EDESTADDRREQ },
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(in6_chkaddrs(c.cls, nullptr, 0, c.dlen, c.dst, c.llen, c.local, 0), c.want);
	struct in6_addr lo = bytes({ 0, 0, 0, 0, 0, 0, 0, 1 });
	KT_EXPECT_EQ(in6_chkaddrs(IN6_IFCLASS_HOST, nullptr, 0, 0, &zero, 128, &lo, 0), EADDRNOTAVAIL);
	KT_EXPECT_EQ(in6_chkaddrs(IN6_IFCLASS_HOST, nullptr, 0, 0, &zero, 128, &lo, 1), 0);
}

// Thousands of addresses may be probing at once: their records, all of
// one malloc size, spread over the probes' buckets.
KTEST(Nd6, DadProbesSpreadOverTheBuckets)
{
	constexpr int N = 4000;
	static struct in6_ifa *ias[N];
	static int per[ND6_DAD_BUCKETS];
	memset(per, 0, sizeof(per));
	for (int i = 0; i < N; i++) {
		ias[i] = in6_ifa_alloc();
		KT_ASSERT_TRUE(ias[i] != nullptr);
		uint32_t b = nd6_dad_bucket(ias[i]);
		KT_ASSERT_TRUE(b < ND6_DAD_BUCKETS);
		per[b]++;
	}
	int used = 0, most = 0;
	for (int n : per) {
		used += n != 0;
		most = n > most ? n : most;
	}
	// About eight a bucket: a few empty, none far over.
	KT_EXPECT_GE(used, (int)ND6_DAD_BUCKETS * 9 / 10);
	KT_EXPECT_LE(most, 32);
	for (int i = 0; i < N; i++)
		in6_ifa_free(ias[i]);
}

// Where an ND packet goes by what it is given: the link address, a
// group's MAC, the MAC a unicast destination's identifier came from (the
// universal/local bit inverted back), or the all-nodes group.
KTEST(Nd6, TheNdOutputsDestination)
{
	static const uint8_t given[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x09 };
	const struct {
		const char *name;
		bool has_dst;
		uint8_t dst[16];
		bool link;             // the link address is given
		uint8_t want[6];
	} cases[] = {
		{ "given", true, { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, true, { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x09 } },
		{ "ff02::1:ff34:5678", true, { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0x34, 0x56, 0x78 }, false,
		    { 0x33, 0x33, 0xff, 0x34, 0x56, 0x78 } },
		{ "fe80::212:1eff:fe34:5678", true, { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x12, 0x1e, 0xff, 0xfe, 0x34, 0x56, 0x78 },
		    false, { 0x00, 0x12, 0x1e, 0x34, 0x56, 0x78 } },
		{ "fe80::200:5eff:fe00:5301", true, { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x5e, 0xff, 0xfe, 0x00, 0x53, 0x01 },
		    false, { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x01 } },
		{ "fe80::1012:1eff:fe34:5678", true, { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x10, 0x12, 0x1e, 0xff, 0xfe, 0x34, 0x56, 0x78 },
		    false, { 0x12, 0x12, 0x1e, 0x34, 0x56, 0x78 } },
		{ "none", false, {}, false, { 0x33, 0x33, 0, 0, 0, 1 } },
	};
	for (const auto &c : cases) {
		struct in6_addr d = {};
		memcpy(d.s6_addr, c.dst, 16);
		struct iffp6_ndoutput_args a = { nullptr, nullptr, (uint8_t)(c.link ? 6 : 0), c.link ? given : nullptr,
			c.has_dst ? &d : nullptr };
		uint8_t mac[6] = {};
		in6_ndoutput_dest(&a, mac);
		if (memcmp(mac, c.want, 6) != 0)
			printf("    %s: %02x:%02x:%02x:%02x:%02x:%02x\n", c.name, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
		KT_EXPECT_EQ(memcmp(mac, c.want, 6), 0);
	}
}

// Option lists as they arrive: each case's result and the counter it moves.
KTEST(Nd6, OptionParser)
{
	const uint8_t slla[8] = { 1, 1, 2, 0, 0, 0, 0, 2 };
	uint8_t buf[128];
	struct {
		const char *name;
		int len;       // bytes of options built below
		int kind;      // 0 SLLA, 1 SLLA then a zero length, 2 SLLA then 10 more, 3 truncated, 4 SLLA twice
		int want;
		int counter;
	} cases[] = {
		{ "one", 8, 0, 0, -1 },
		{ "zero length", 16, 1, -1, ICMP6S_ND_BADOPT },
		{ "eleven", 88, 2, 0, ICMP6S_ND_TOOMANYOPT },
		{ "past the end", 12, 3, -1, ICMP6S_ND_BADOPT },
		{ "duplicate", 16, 4, 0, -1 },
	};
	for (const auto &c : cases) {
		memset(buf, 0, sizeof(buf));
		memcpy(buf, slla, 8);
		if (c.kind == 1)
			buf[8] = 20;
		for (int i = 1; c.kind == 2 && i <= 10; i++) {
			buf[8 * i] = 20;
			buf[8 * i + 1] = 1;
		}
		if (c.kind == 3) {
			buf[8] = 20;
			buf[9] = 1;
		}
		if (c.kind == 4) {
			memcpy(buf + 8, slla, 8);
			buf[15] = 9;
		}
		uint64_t before[2] = { icmp6stat.c[ICMP6S_ND_BADOPT], icmp6stat.c[ICMP6S_ND_TOOMANYOPT] };
		struct nd6_opts t;
		nd6_option_init(buf, c.len, &t);
		KT_EXPECT_EQ(nd6_options(&t), c.want);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_ND_BADOPT] - before[0], c.counter == ICMP6S_ND_BADOPT ? 1u : 0u);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_ND_TOOMANYOPT] - before[1], c.counter == ICMP6S_ND_TOOMANYOPT ? 1u : 0u);
		if (c.want == 0) {
			KT_ASSERT_TRUE(t.opt[ND_OPT_SOURCE_LINKADDR] != nullptr);
			// the first of duplicates is the one kept
			KT_EXPECT_EQ(reinterpret_cast<const uint8_t *>(t.opt[ND_OPT_SOURCE_LINKADDR])[7], 2);
		}
	}
}

// Source selection by scope; a link-local address never becomes primary;
// a tentative address is never chosen.
KTEST(In6Addr, SourceSelectionAndPrimary)
{
	KT_ASSERT_TRUE(make());
	struct ifa_t *ll = nullptr, *g2 = nullptr;
	KT_ASSERT_EQ(add_address("fe80::1", 64, &ll), 0);
	KT_EXPECT_TRUE(W.iff->iff_primary_ifa == W.ifa);
	KT_EXPECT_TRUE(!(ll->ifa_flags & IFAF_CURRENT_PRIMARY));
	KT_EXPECT_EQ(add_address("2001:db8::1", 64), EADDRINUSE);
	struct in6_addr s;
	struct in6_addr peer_ll = a6("fe80::2"), peer_g = a6("2001:db8::2");
	KT_ASSERT_TRUE(in6_getsrc(W.iff, &peer_ll, &s));
	KT_EXPECT_TRUE(in6_equal(&s, &ifatoia6(ll)->ia6_addr));
	KT_ASSERT_TRUE(in6_getsrc(W.iff, &peer_g, &s));
	KT_EXPECT_TRUE(in6_equal(&s, &ifatoia6(W.ifa)->ia6_addr));
	// The longer common prefix wins between two of the destination's scope;
	// a tentative one is passed over.
	KT_ASSERT_EQ(add_address("2001:db8::8000", 64, &g2, IFAF_PRIMARY), 0);
	KT_EXPECT_TRUE(W.iff->iff_primary_ifa == g2);
	struct in6_addr near = a6("2001:db8::8001");
	KT_ASSERT_TRUE(in6_getsrc(W.iff, &near, &s));
	KT_EXPECT_TRUE(in6_equal(&s, &ifatoia6(g2)->ia6_addr));
	ifatoia6(g2)->ia6_state |= IN6A_TENTATIVE;
	KT_ASSERT_TRUE(in6_getsrc(W.iff, &near, &s));
	KT_EXPECT_TRUE(in6_equal(&s, &ifatoia6(W.ifa)->ia6_addr));
	// Only link-local addresses usable for a global destination: the
	// table's default local address (the table primary's); none when it
	// is ::.
	ifatoia6(W.ifa)->ia6_state |= IN6A_DUPLICATED;
	KT_ASSERT_TRUE(in6_getsrc(W.iff, &peer_g, &s));
	KT_EXPECT_TRUE(in6_equal(&s, &ifatoia6(g2)->ia6_addr));
	struct in6_addr keep = *in6_default_local(W.rtb);
	in6_rtb_ctx_of(W.rtb)->defaddr.sin6_addr = {};
	KT_EXPECT_TRUE(!in6_getsrc(W.iff, &peer_g, &s));
	in6_rtb_ctx_of(W.rtb)->defaddr.sin6_addr = keep;
	// Both addresses on one subnet share its resolve next hop.
	KT_EXPECT_TRUE(g2->ifa_nh[IFA_NH_DEST] == W.ifa->ifa_nh[IFA_NH_DEST]);
}

// A second unit with an IPv6 family and one host address.
struct iff_t *second_family(const char *addr, struct ifl_t **unit = nullptr)
{
	struct ifl_t *u = iftest::new_ifl(1);
	ifl_attach(W.dev, u, 0, 0);
	struct iff_t *f = nullptr;
	if (in6_ether_iffconfig(u, nullptr, IFR_ADD, 0, 0, 0, &f) != 0 || add_address(addr, 128, nullptr, 0, f) != 0)
		return nullptr;
	if (unit != nullptr)
		*unit = u;
	return f;
}

bool is_default(const char *text)
{
	struct in6_addr a = text != nullptr ? a6(text) : in6_addr{};
	return in6_equal(in6_default_local(W.rtb), &a) && in6_equal(&dum_sin6_default_local.sin6_addr, &a);
}

// The table primary, whose local address is the table's default local
// address (table 0's also the system's): a family primary, never a
// link-local address; a unit of a higher index does not take it; it
// moves with its family's primary, and on a delete to the first family
// of the table that has one; with none it is ::.
KTEST(In6Addr, TablePrimaryAndDefaultAddress)
{
	KT_ASSERT_TRUE(make());
	KT_EXPECT_TRUE(W.ifa->ifa_flags & IFAF_TABLE_PRIMARY);
	KT_EXPECT_TRUE(is_default("2001:db8::1"));
	struct in6_addr sys = {};
	size_t len = sizeof(sys), got = 0;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.inet6.ip6.system_default_address", &sys, &len, nullptr, 0, &got, 0),
	    0);
	KT_EXPECT_EQ(got, sizeof(sys));
	struct in6_addr one = a6("2001:db8::1");
	KT_EXPECT_TRUE(in6_equal(&sys, &one));
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	struct iff_t *other = second_family("2001:db8::20");
	KT_ASSERT_TRUE(other != nullptr);
	KT_EXPECT_TRUE(is_default("2001:db8::1"));
	KT_EXPECT_FALSE(other->iff_primary_ifa->ifa_flags & IFAF_TABLE_PRIMARY);
	struct ifa_t *g2 = nullptr;
	KT_ASSERT_EQ(add_address("2001:db8::8000", 64, &g2, IFAF_PRIMARY), 0);
	KT_EXPECT_TRUE(is_default("2001:db8::8000"));
	KT_EXPECT_TRUE(g2->ifa_flags & IFAF_TABLE_PRIMARY);
	KT_EXPECT_FALSE(W.ifa->ifa_flags & IFAF_TABLE_PRIMARY);
	KT_ASSERT_EQ(delete_address("2001:db8::8000"), 0);
	KT_EXPECT_TRUE(is_default("2001:db8::1"));
	KT_EXPECT_TRUE(W.ifa->ifa_flags & IFAF_TABLE_PRIMARY);
	KT_ASSERT_EQ(delete_address("2001:db8::1"), 0);
	KT_EXPECT_TRUE(is_default("2001:db8::20"));
	KT_EXPECT_TRUE(other->iff_primary_ifa->ifa_flags & IFAF_TABLE_PRIMARY);
	// the family left with a link-local address sends from the default
	struct in6_addr s, far = a6("2001:db8::99");
	KT_ASSERT_TRUE(in6_getsrc(W.iff, &far, &s));
	KT_EXPECT_TRUE(in6_equal(&s, in6_default_local(W.rtb)));
	KT_ASSERT_EQ(delete_address("2001:db8::20", other), 0);
	KT_EXPECT_TRUE(is_default(nullptr));
	KT_EXPECT_FALSE(in6_getsrc(W.iff, &far, &s));
}

// The source of locally sent packets: the table's default local address
// for a forwarding next hop (unless skipped or switched off), else the
// first unit's primary, the next hop's own address, the second unit's
// primary, the default last; tentative addresses are passed over.
KTEST(In6Addr, PrimarySourceOfLocallySentPackets)
{
	KT_ASSERT_TRUE(make());
	struct ifl_t *u1 = nullptr;
	struct iff_t *other = second_family("2001:db8::20", &u1);
	KT_ASSERT_TRUE(other != nullptr);
	struct rnh_t *resolve = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_DEST]);
	KT_ASSERT_TRUE(resolve != nullptr && resolve->rnh_type == RNH_RESOLVE);
	KT_EXPECT_TRUE(in6_nh_ifa(resolve) == ifatoia6(W.ifa));
	struct in6_addr dst = a6("2001:db8::2"), one = a6("2001:db8::1"), twenty = a6("2001:db8::20");
	uint32_t i1 = u1->ifl_index;
	struct {
		struct rnh_t *nh;
		uint32_t a, b;
		int skip, selection;
		const struct in6_addr *want;
	} cases[] = {
		{ resolve, i1, 0, 0, 1, &one },         // the default local address
		{ resolve, i1, 0, 1, 1, &twenty },      // skipped: unit a's primary
		{ resolve, i1, 0, 0, 0, &twenty },      // switched off
		{ resolve, 0, 0, 1, 1, &one },          // the next hop's own address
		{ nullptr, 0, i1, 0, 1, &twenty },      // unit b's primary
		{ nullptr, 0, 0, 0, 1, &one },          // the default
	};
	int keep = ip_local_address_selection;
	for (const auto &c : cases) {
		ip_local_address_selection = c.selection;
		const struct in6_addr *a = in6_primary(W.rtb, c.nh, c.a, c.b, c.skip, &dst);
		KT_EXPECT_TRUE(a != nullptr && in6_equal(a, c.want));
	}
	ip_local_address_selection = keep;
	ifatoia6(other->iff_primary_ifa)->ia6_state |= IN6A_TENTATIVE;
	const struct in6_addr *a = in6_primary(W.rtb, resolve, i1, 0, 1, &dst);
	KT_EXPECT_TRUE(a != nullptr && in6_equal(a, &one));
	KT_EXPECT_TRUE(in6_primary(nullptr, nullptr, 0, 0, 0, &dst) == nullptr);
}

// An address request of the routing socket naming a local address.
struct local_req6 {
	struct in6_addr a;
	struct ifa_msg_rec msg = {};
	struct ifa_req req = {};
	struct ifa_op_arg arg = {};
	bool make(const struct in6_addr &local, bool given = true)
	{
		a = local;
		msg.local.plen = given ? 128 : 0;
		msg.local.addr.len = given ? 16 : 0;
		req.addr = &msg;
		arg.req = &req;
		return !given || msg.local.addr.ptr.set(a.s6_addr);
	}
};

// A table's local family answers get and get-next with the table's local
// addresses in address order; it makes and removes none.
KTEST(In6Addr, TheTableLocalFamilyListsTheLocalAddresses)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	struct iff_t *lf = iff_find(ifl_local_find(0), AF_INET6_FAMILY);
	KT_ASSERT_TRUE(lf != nullptr);
	static local_req6 q;
	KT_ASSERT_TRUE(q.make(a6("2001:db8::1")));
	KT_ASSERT_EQ(in6_ifalrequest(lf, &q.arg, IFR_GET), 0);
	KT_ASSERT_TRUE(q.arg.result != nullptr);
	KT_EXPECT_TRUE(in6_equal(&ifatoia6(q.arg.result)->ia6_addr, &q.a));
	KT_EXPECT_TRUE(in6_ifaget(lf, nullptr, 0, &q.a, 128) == q.arg.result);
	KT_ASSERT_TRUE(q.make(a6("2001:db8::9")));
	KT_EXPECT_EQ(in6_ifalrequest(lf, &q.arg, IFR_GET), ENOENT);
	KT_EXPECT_EQ(in6_ifalrequest(lf, &q.arg, IFR_ADD), EOPNOTSUPP);
	// the walk: ascending, ours among them
	KT_ASSERT_TRUE(q.make({}, false));
	struct in6_addr last = {};
	int ours = 0, n = 0;
	for (; n < 64 && in6_ifalrequest(lf, &q.arg, IFR_GETNEXT) == 0; n++) {
		struct in6_addr at = ifatoia6(q.arg.result)->ia6_addr;
		if (n > 0)
			KT_EXPECT_TRUE(memcmp(&last, &at, 16) < 0);
		struct in6_addr one = a6("2001:db8::1"), ll = a6("fe80::1");
		ours += in6_equal(&at, &one) || in6_equal(&at, &ll);
		last = at;
		KT_ASSERT_TRUE(q.make(at));
	}
	KT_EXPECT_EQ(ours, 2);
	KT_EXPECT_TRUE(n < 64);
}

// A solicitation for our address is answered solicited and overriding,
// with our MAC, and teaches us the solicitor; bad ones are counted.
KTEST(Nd6, SolicitationAnsweredAndLearned)
{
	KT_ASSERT_TRUE(make());
	const uint8_t opt[8] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1"), group;
	in6_solicited_node(&mine, &group);
	struct {
		uint8_t hlim;
		bool answered;
		uint64_t bad_ns;
	} cases[] = { { 254, false, 1 }, { 1, false, 1 }, { 255, true, 0 } };
	for (const auto &c : cases) {
		W.nframes = 0;
		uint64_t bad = icmp6stat.c[ICMP6S_BAD_NS];
		nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, opt, 8, c.hlim), 40, 32);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_NS] - bad, c.bad_ns);
		KT_EXPECT_EQ(W.nframes, c.answered ? 1 : 0);
	}
	KT_ASSERT_EQ(W.nframes, 1);
	const frame &f = W.frames[0];
	KT_EXPECT_EQ(frame_type(0), ND_NEIGHBOR_ADVERT);
	KT_EXPECT_EQ(memcmp(f.b, peer_mac, 6), 0);
	KT_EXPECT_EQ(f.b[21], 255);                                        // hop limit
	KT_EXPECT_EQ(f.b[58], ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE | ND_NA_FLAG_ROUTER);
	KT_EXPECT_EQ(memcmp(f.b + 62, &mine, 16), 0);
	KT_EXPECT_EQ(f.b[78], ND_OPT_TARGET_LINKADDR);
	KT_EXPECT_EQ(memcmp(f.b + 80, our_mac, 6), 0);
	struct ndnh *nn = nd6_lookup(W.iff, &peer);
	KT_ASSERT_TRUE(nn != nullptr);
	// learnt stale, then the answer sent to it starts the wait for a confirmation
	KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_DELAY);
	KT_EXPECT_EQ(nn->nn_rnh.rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, peer_mac, 6), 0);
	// A solicitor on no subnet of the family is answered at its own MAC.
	W.nframes = 0;
	struct in6_addr ll_peer = a6("fe80::2");
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, ll_peer, group, mine, 0, opt, 8), 40, 32);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(frame_type(0), ND_NEIGHBOR_ADVERT);
	KT_EXPECT_EQ(memcmp(W.frames[0].b, peer_mac, 6), 0);
	KT_EXPECT_EQ(memcmp(W.frames[0].b + 38, &ll_peer, 16), 0);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &ll_peer) == nullptr);
	// A probe (no source) is answered to all nodes, not solicited.
	W.nframes = 0;
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, bytes({}), group, mine, 0, nullptr, 0), 40, 24);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(W.frames[0].b[58] & ND_NA_FLAG_SOLICITED, 0);
	KT_EXPECT_EQ(memcmp(W.frames[0].b + 38, &in6addr_linklocal_allnodes, 16), 0);
}

// Advertisements move an entry between the states; an unsolicited one
// makes it stale, a solicited one reachable, and one that does not
// override leaves a known address alone.
KTEST(Nd6, AdvertisementStates)
{
	KT_ASSERT_TRUE(make());
	struct in6_addr peer = a6("2001:db8::3"), mine = a6("2001:db8::1");
	struct rnh_t *resolve = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_DEST]);
	KT_ASSERT_TRUE(resolve != nullptr && resolve->rnh_type == RNH_RESOLVE);
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(nd6_resolve(nullptr, resolve, 0, 128, peer.s6_addr, &rt), 0);
	struct ndnh *nn = ndnh_of(rt->rt_nh);
	KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_INCOMPLETE);
	KT_EXPECT_EQ(nn->nn_rnh.rnh_type, RNH_HOLD);
	KT_EXPECT_EQ(frame_type(W.nframes - 1), ND_NEIGHBOR_SOLICIT);
	uint8_t other[6] = { 2, 0, 0, 0, 0, 9 };
	const uint8_t tlla[8] = { 2, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	const uint8_t tlla2[8] = { 2, 1, other[0], other[1], other[2], other[3], other[4], other[5] };
	struct {
		uint8_t flags;
		const uint8_t *opt;
		int16_t state;
		const uint8_t *mac;
	} steps[] = {
		{ ND_NA_FLAG_OVERRIDE, tlla, ND6_LLINFO_STALE, peer_mac },
		{ ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE, tlla, ND6_LLINFO_REACHABLE, peer_mac },
		{ ND_NA_FLAG_SOLICITED, tlla2, ND6_LLINFO_STALE, peer_mac },           // no override: kept
		{ ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE, tlla2, ND6_LLINFO_REACHABLE, other },
	};
	for (const auto &s : steps) {
		nd6_na_input(W.iff, nd_packet(ND_NEIGHBOR_ADVERT, peer, mine, peer, s.flags, s.opt, 8), 40, 32);
		KT_EXPECT_EQ(nn->nn_state, s.state);
		KT_EXPECT_EQ(nn->nn_rnh.rnh_type, RNH_UNICAST);
		KT_EXPECT_EQ(memcmp(nn->nn_mac, s.mac, 6), 0);
	}
	// A solicited advertisement to a group is bad and changes nothing.
	uint64_t bad = icmp6stat.c[ICMP6S_BAD_NA];
	nd6_na_input(W.iff,
	    nd_packet(ND_NEIGHBOR_ADVERT, peer, in6addr_linklocal_allnodes, peer,
		ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE, tlla, 8),
	    40, 32);
	KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_NA] - bad, 1u);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, other, 6), 0);
}

namespace {

// A neighbour learnt from its solicitation of one of our addresses.
struct ndnh *learn(const char *who, const uint8_t mac[6], const char *ours)
{
	const uint8_t opt[8] = { 1, 1, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5] };
	struct in6_addr from = a6(who), mine = a6(ours), group;
	in6_solicited_node(&mine, &group);
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, from, group, mine, 0, opt, 8), 40, 32);
	return nd6_lookup(W.iff, &from);
}

// A 100-byte packet from 2001:db8::2 to 2001:db8:5::1 received on the unit.
struct mbuf *transit(void)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 100;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 100);
	auto *ip6 = reinterpret_cast<struct ip6_hdr *>(p);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, 60);
	ip6->ip6_nxt = IPPROTO_NONE;
	ip6->ip6_hlim = 64;
	ip6->ip6_src = a6("2001:db8::2");
	ip6->ip6_dst = a6("2001:db8::1");
	ip6->ip6_dst.s6_addr[5] = 5;
	m->m_pkthdr.rcvidx = W.unit->ifl_index;
	return m;
}

void wait_frames(int n)
{
	for (int i = 0; i < 500 && W.nframes < n; i++)
		kt_settle();
}

int redirect_frame(void)
{
	for (int i = 0; i < W.nframes; i++)
		if (frame_type(i) == ND_REDIRECT)
			return i;
	return -1;
}

} // namespace

// A packet forwarded back out of the link it came in on, through a
// link-local router, from a known neighbour: the sender gets a redirect
// from our link-local address naming the router, its MAC and as much of
// the packet as fits; none when redirects are off, the family forbids
// them or the first hop is no router.
// Anycast targets (the prefix's subnet-router address, or an address
// marked anycast) are answered once, later and never overriding; a
// probe for one is answered at once to all nodes, also without override.
KTEST(Nd6, AnycastTargetsAnsweredLaterWithoutOverride)
{
	KT_ASSERT_TRUE(make());
	const uint8_t opt[8] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	struct in6_addr peer = a6("2001:db8::2"), none = {}, router = a6("2001:db8::0"), mine = a6("2001:db8::1");
	int fwd = ip6_forwarding;
	ip6_forwarding = 1;
	for (int marked = 0; marked < 2; marked++) {
		struct in6_addr target = marked ? mine : router, group;
		in6_solicited_node(&target, &group);
		if (marked)
			ifatoia6(W.ifa)->ia6_state |= IN6A_ANYCAST;
		W.nframes = 0;
		nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, target, 0, opt, 8), 40, 32);
		KT_EXPECT_EQ(W.nframes, 0);
		for (int i = 0; i < 300 && W.nframes < 1; i++)
			pause("kt_any", hz / 10);
		KT_ASSERT_EQ(W.nframes, 1);
		const frame &f = W.frames[0];
		KT_EXPECT_EQ(frame_type(0), ND_NEIGHBOR_ADVERT);
		KT_EXPECT_EQ(memcmp(f.b, peer_mac, 6), 0);
		KT_EXPECT_EQ(f.b[58], ND_NA_FLAG_SOLICITED | ND_NA_FLAG_ROUTER);
		KT_EXPECT_EQ(memcmp(f.b + 62, &target, 16), 0);
		KT_EXPECT_EQ(f.b[78], ND_OPT_TARGET_LINKADDR);
		// nothing more follows
		for (int i = 0; i < 12; i++)
			pause("kt_any", hz / 10);
		KT_EXPECT_EQ(W.nframes, 1);
		W.nframes = 0;
		nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, none, group, target, 0, nullptr, 0), 40, 24);
		KT_ASSERT_EQ(W.nframes, 1);
		KT_EXPECT_EQ(frame_type(0), ND_NEIGHBOR_ADVERT);
		KT_EXPECT_EQ(W.frames[0].b[58], ND_NA_FLAG_ROUTER);
	}
	ifatoia6(W.ifa)->ia6_state &= ~IN6A_ANYCAST;
	ip6_forwarding = fwd;
}

namespace {

// Marks the fixture's address autogenerated by the secure-ND daemon, or not.
void autogen(bool on)
{
	W.ifa->ifa_flags = (uint16_t)(on ? W.ifa->ifa_flags | IFAF6_SND_AUTOGEN : W.ifa->ifa_flags & ~IFAF6_SND_AUTOGEN);
}

} // namespace

// Secure mode: solicitations with secure options go to the daemon and
// are processed only when it writes them back; in mode 2 an unsecured
// one for an autogenerated address is dropped. What the daemon writes
// back is refused without its record or with a next hop that is not.
KTEST(Nd6, SecuredSolicitationsPassThroughTheDaemon)
{
	KT_ASSERT_TRUE(make());
	const uint8_t opt[16] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5],
		ND_OPT_CGA, 1, 0, 0, 0, 0, 0, 0 };
	struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1"), group;
	in6_solicited_node(&mine, &group);
	int mode = nd6_secure_mode;
	struct {
		int mode;
		bool secured, autogen, answered, to_daemon;
	} cases[] = {
		{ 0, true, true, true, false },
		{ 1, false, false, true, false },
		{ 1, false, true, false, true },   // answered, the answer signed first
		{ 1, true, false, false, true },
		{ 2, false, false, true, false },
		{ 2, false, true, false, false },
		{ 2, true, true, false, true },
	};
	for (const auto &c : cases) {
		nd6_secure_mode = c.mode;
		autogen(c.autogen);
		W.nframes = 0;
		uint32_t handed = raw_if_stats.c[RAWIF_ST_RCV_DROP + 20];
		nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, opt, c.secured ? 16 : 8), 40,
		    c.secured ? 40 : 32);
		KT_EXPECT_EQ(W.nframes, c.answered ? 1 : 0);
		KT_EXPECT_EQ(raw_if_stats.c[RAWIF_ST_RCV_DROP + 20] - handed, c.to_daemon ? 1u : 0u);
	}
	autogen(false);
	// written back as received: processed whatever the mode says
	struct nd6_snd_params p = {};
	p.offset = 40;
	p.flags = ND6_SND_F_IN;
	struct mbuf *m = nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, opt, 16);
	KT_ASSERT_EQ(nd6_snd_set_params(m, reinterpret_cast<const uint8_t *>(&p)), 0);
	KT_ASSERT_EQ(nd6_snd_set_ifindex(m, W.unit->ifl_index), 0);
	W.nframes = 0;
	KT_EXPECT_EQ(nd6_daemon_output(m), 0);
	KT_EXPECT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(frame_type(0), ND_NEIGHBOR_ADVERT);
	// to be sent at a link-layer address, through a next hop that is not,
	// and without a record
	p.flags = ND6_SND_F_OUT;
	p.lladdr_len = 6;
	memcpy(p.lladdr, peer_mac, 6);
	m = nd_packet(ND_NEIGHBOR_ADVERT, mine, peer, mine, ND_NA_FLAG_SOLICITED, nullptr, 0);
	KT_ASSERT_EQ(nd6_snd_set_params(m, reinterpret_cast<const uint8_t *>(&p)), 0);
	KT_ASSERT_EQ(nd6_snd_set_ifindex(m, W.unit->ifl_index), 0);
	W.nframes = 0;
	KT_EXPECT_EQ(nd6_daemon_output(m), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(memcmp(W.frames[0].b, peer_mac, 6), 0);
	p.flags = ND6_SND_F_OUT | ND6_SND_F_NHIDX;
	p.nhidx = 0xfffff0;
	m = nd_packet(ND_NEIGHBOR_ADVERT, mine, peer, mine, 0, nullptr, 0);
	KT_ASSERT_EQ(nd6_snd_set_params(m, reinterpret_cast<const uint8_t *>(&p)), 0);
	KT_ASSERT_EQ(nd6_snd_set_ifindex(m, W.unit->ifl_index), 0);
	KT_EXPECT_EQ(nd6_daemon_output(m), IP6_GONE);
	KT_EXPECT_EQ(nd6_daemon_output(nd_packet(ND_NEIGHBOR_ADVERT, mine, peer, mine, 0, nullptr, 0)), IP6_GONE);
	KT_EXPECT_EQ(nd6_sendto_daemon(nd_packet(ND_NEIGHBOR_ADVERT, mine, peer, mine, 0, nullptr, 0), 40,
			 ND6_SND_F_OUT | ND6_SND_F_NHIDX, 0, nullptr, nullptr, nullptr, 0, nullptr),
	    IP6_GONE);
	KT_EXPECT_EQ(W.nframes, 1);
	autogen(false);
	nd6_secure_mode = mode;
}

// Advertisements follow the same rules: a secured one goes to the daemon
// and changes its entry only when written back; in mode 2 an unsecured one
// to an autogenerated address is dropped.
KTEST(Nd6, SecuredAdvertisementsPassThroughTheDaemon)
{
	KT_ASSERT_TRUE(make());
	const uint8_t other[6] = { 0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e };
	const uint8_t opt[16] = { 2, 1, other[0], other[1], other[2], other[3], other[4], other[5],
		ND_OPT_CGA, 1, 0, 0, 0, 0, 0, 0 };
	struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1");
	int mode = nd6_secure_mode;
	const uint8_t flags = ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE;
	struct {
		int mode;
		bool secured, autogen, taken, to_daemon;
	} cases[] = {
		{ 1, true, false, false, true },
		{ 1, false, false, true, false },
		{ 2, false, true, false, false },
		{ 2, true, true, false, true },
		{ 0, true, true, true, false },
	};
	for (const auto &c : cases) {
		struct ndnh *nn = nd6_cache_lladdr(W.iff, &peer, peer_mac, ND_NEIGHBOR_SOLICIT);
		KT_ASSERT_TRUE(nn != nullptr);
		nd6_set_mac(nn, peer_mac);
		nn->nn_state = ND6_LLINFO_STALE;
		nd6_secure_mode = c.mode;
		autogen(c.autogen);
		uint32_t handed = raw_if_stats.c[RAWIF_ST_RCV_DROP + 20];
		nd6_na_input(W.iff, nd_packet(ND_NEIGHBOR_ADVERT, peer, mine, peer, flags, opt, c.secured ? 16 : 8), 40,
		    c.secured ? 40 : 32);
		KT_EXPECT_EQ(raw_if_stats.c[RAWIF_ST_RCV_DROP + 20] - handed, c.to_daemon ? 1u : 0u);
		KT_EXPECT_EQ(memcmp(nn->nn_mac, c.taken ? other : peer_mac, 6), 0);
		KT_EXPECT_EQ(nn->nn_state, c.taken ? ND6_LLINFO_REACHABLE : ND6_LLINFO_STALE);
	}
	// written back as received: the entry takes it whatever the mode
	nd6_secure_mode = 2;
	struct ndnh *nn = nd6_lookup(W.iff, &peer);
	KT_ASSERT_TRUE(nn != nullptr);
	nd6_set_mac(nn, peer_mac);
	nn->nn_state = ND6_LLINFO_STALE;
	struct nd6_snd_params p = {};
	p.offset = 40;
	p.flags = ND6_SND_F_IN;
	struct mbuf *m = nd_packet(ND_NEIGHBOR_ADVERT, peer, mine, peer, flags, opt, 16);
	KT_ASSERT_EQ(nd6_snd_set_params(m, reinterpret_cast<const uint8_t *>(&p)), 0);
	KT_ASSERT_EQ(nd6_snd_set_ifindex(m, W.unit->ifl_index), 0);
	KT_EXPECT_EQ(nd6_daemon_output(m), 0);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, other, 6), 0);
	KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_REACHABLE);
	autogen(false);
	nd6_secure_mode = mode;
}

// With secure mode on, what an autogenerated address sends (its probe
// too) goes to the daemon to be signed; other addresses send directly.
KTEST(Nd6, OutgoingMessagesOfAutogeneratedAddressesGoToTheDaemon)
{
	KT_ASSERT_TRUE(make());
	struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1");
	int mode = nd6_secure_mode;
	struct {
		int mode;
		bool autogen, to_daemon;
	} cases[] = { { 1, true, true }, { 2, true, true }, { 1, false, false }, { 0, true, false } };
	for (const auto &c : cases) {
		nd6_secure_mode = c.mode;
		autogen(c.autogen);
		W.nframes = 0;
		uint32_t handed = raw_if_stats.c[RAWIF_ST_RCV_DROP + 20];
		KT_EXPECT_EQ(nd6_ns_output_dad(W.iff, &mine), 0);
		KT_EXPECT_EQ(nd6_na_output(W.iff, &peer, &mine, ND_NA_FLAG_SOLICITED, true, nullptr, peer_mac), 0);
		KT_EXPECT_EQ(nd6_ns_output(W.iff, &peer, &peer, true, peer_mac), 0);
		KT_EXPECT_EQ(raw_if_stats.c[RAWIF_ST_RCV_DROP + 20] - handed, c.to_daemon ? 3u : 0u);
		KT_EXPECT_EQ(W.nframes, c.to_daemon ? 0 : 3);
	}
	autogen(false);
	nd6_secure_mode = mode;
}

// Made in mode 2, a link-local neighbour is held to secured messages: an
// unsecured solicitation neither changes it nor is answered; mode 1 marks
// an entry a secured message confirms and mode 0 keeps no mark.
KTEST(Nd6, SecuredEntriesTakeOnlySecuredMessagesInModeTwo)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	const uint8_t other[6] = { 0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e };
	const uint8_t opt[8] = { 1, 1, other[0], other[1], other[2], other[3], other[4], other[5] };
	struct in6_addr peer = a6("fe80::2"), global = a6("2001:db8::2"), mine = a6("2001:db8::1"), group;
	in6_solicited_node(&mine, &group);
	int mode = nd6_secure_mode;
	nd6_secure_mode = 2;
	struct ndnh *nn = nd6_cache_lladdr(W.iff, &peer, peer_mac, ND_NEIGHBOR_SOLICIT);
	struct ndnh *g = nd6_cache_lladdr(W.iff, &global, peer_mac, ND_NEIGHBOR_SOLICIT);
	KT_ASSERT_TRUE(nn != nullptr && g != nullptr);
	KT_EXPECT_EQ(nn->nn_secure, 1);
	KT_EXPECT_EQ(g->nn_secure, 0);
	bool refused = false;
	KT_EXPECT_TRUE(nd6_cache_lladdr(W.iff, &peer, other, ND_NEIGHBOR_SOLICIT, 0, &refused) == nullptr);
	KT_EXPECT_TRUE(refused);
	W.nframes = 0;
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, opt, 8), 40, 32);
	KT_EXPECT_EQ(W.nframes, 0);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, peer_mac, 6), 0);
	// the global neighbour's unsecured solicitation is taken and answered
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, global, group, mine, 0, opt, 8), 40, 32);
	KT_EXPECT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(memcmp(g->nn_mac, other, 6), 0);
	// a secured message (as the daemon writes one back) is taken
	KT_EXPECT_TRUE(nd6_cache_lladdr(W.iff, &peer, other, ND_NEIGHBOR_SOLICIT, 1, &refused) == nn);
	KT_EXPECT_FALSE(refused);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, other, 6), 0);
	// so with solicited advertisements: an unsecured one changes nothing
	const uint8_t flags = ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE;
	nn->nn_state = ND6_LLINFO_STALE;
	nd6_na_update(nn, peer_mac, flags, 0);
	KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_STALE);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, other, 6), 0);
	nd6_na_update(nn, peer_mac, flags, 1);
	KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_REACHABLE);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, peer_mac, 6), 0);
	nd6_na_update(nn, other, flags, 1);
	nd6_secure_mode = 1;
	KT_EXPECT_TRUE(nd6_cache_lladdr(W.iff, &global, peer_mac, ND_NEIGHBOR_SOLICIT, 1) == g);
	KT_EXPECT_EQ(g->nn_secure, 1);
	nd6_secure_mode = 0;
	KT_EXPECT_TRUE(nd6_cache_lladdr(W.iff, &peer, peer_mac, ND_NEIGHBOR_SOLICIT) == nn);
	KT_EXPECT_EQ(nn->nn_secure, 0);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, peer_mac, 6), 0);
	nd6_secure_mode = mode;
}

KTEST(Nd6, ForwardedBackOutRedirectsTheSender)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	const uint8_t router_mac[6] = { 2, 0, 0, 0, 0, 3 };
	KT_ASSERT_TRUE(learn("2001:db8::2", peer_mac, "2001:db8::1") != nullptr);
	struct ndnh *router = learn("fe80::3", router_mac, "fe80::1");
	KT_ASSERT_TRUE(router != nullptr);
	router->nn_isrouter = 1;
	struct in6_addr far = a6("2001:db8::1");
	far.s6_addr[5] = 5;
	KT_ASSERT_TRUE(rt_add(W.rtb, 48, far.s6_addr, 0, RTT_USER, 0, 0, &router->nn_rnh, nullptr) != nullptr);
	int fwd = ip6_forwarding;
	ip6_forwarding = 1;
	W.nframes = 0;
	uint64_t sent = icmp6stat.c[ICMP6S_OUT + ND_REDIRECT];
	ip6_recv_input(transit());
	wait_frames(2);
	KT_EXPECT_EQ(icmp6stat.c[ICMP6S_OUT + ND_REDIRECT] - sent, 1u);
	int r = redirect_frame();
	KT_ASSERT_TRUE(r >= 0);
	const frame &f = W.frames[r];
	struct in6_addr ll = a6("fe80::1"), peer = a6("2001:db8::2"), rt3 = a6("fe80::3");
	KT_EXPECT_EQ(memcmp(f.b, peer_mac, 6), 0);
	KT_EXPECT_EQ(f.b[21], 255);
	KT_EXPECT_EQ(memcmp(f.b + 22, &ll, 16), 0);
	KT_EXPECT_EQ(memcmp(f.b + 38, &peer, 16), 0);
	KT_EXPECT_EQ(memcmp(f.b + 62, &rt3, 16), 0);             // target: the router
	KT_EXPECT_EQ(memcmp(f.b + 78, &far, 16), 0);             // destination
	KT_EXPECT_EQ(f.b[94], ND_OPT_TARGET_LINKADDR);
	KT_EXPECT_EQ(memcmp(f.b + 96, router_mac, 6), 0);
	KT_EXPECT_EQ(f.b[102], ND_OPT_REDIRECTED_HEADER);
	KT_EXPECT_EQ(f.b[103], (8 + 96) / 8);                    // 100 bytes quoted as 96
	KT_EXPECT_EQ(be16dec(f.b + 18), 40 + 8 + 8 + 96);
	KT_EXPECT_EQ(f.b[110], 0x60);                            // the quoted packet
	KT_EXPECT_EQ(f.b[110 + 7], 63);                          // as forwarded
	// the packet itself went on to the router
	bool forwarded = false;
	for (int i = 0; i < W.nframes; i++)
		forwarded |= memcmp(W.frames[i].b, router_mac, 6) == 0 && W.frames[i].b[21] == 63;
	KT_EXPECT_TRUE(forwarded);
	struct {
		int redirects;
		uint64_t flags;
		uint8_t isrouter;
	} none[] = { { 0, 0, 1 }, { 1, 0x2, 1 }, { 1, 0, 0 } };
	for (const auto &c : none) {
		ipv6_icmp_redirects = c.redirects;
		W.iff->iff_flags |= c.flags;
		router->nn_isrouter = c.isrouter;
		W.nframes = 0;
		ip6_recv_input(transit());
		wait_frames(1);
		for (int i = 0; i < 10; i++)
			kt_settle();
		KT_EXPECT_EQ(redirect_frame(), -1);
		KT_EXPECT_TRUE(W.nframes >= 1);
		W.iff->iff_flags &= ~c.flags;
	}
	router->nn_isrouter = 1;
	// A platform that drops redirected packets: the sender is told (when
	// redirects are on) and the packet goes no further either way.
	ip6_platform_drop_redirected = 1;
	for (int redirects : { 1, 0 }) {
		ipv6_icmp_redirects = redirects;
		W.nframes = 0;
		ip6_recv_input(transit());
		if (redirects)
			wait_frames(1);
		for (int i = 0; i < 10; i++)
			kt_settle();
		KT_EXPECT_EQ(redirect_frame() >= 0, redirects == 1);
		for (int i = 0; i < W.nframes; i++)
			KT_EXPECT_NE(memcmp(W.frames[i].b, router_mac, 6), 0);
	}
	ip6_platform_drop_redirected = 0;
	ipv6_icmp_redirects = 1;
	ip6_forwarding = fwd;
}

// An unanswered neighbour: three solicitations in all, then the oldest of
// its held packets gets address unreachable, the others go, and so does
// the entry with its host route.
KTEST(Nd6, UnansweredNeighbourFails)
{
	KT_ASSERT_TRUE(make());
	struct in6_addr peer = a6("2001:db8::4"), far = a6("2001:db8::99");
	struct rnh_t *resolve = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_DEST]);
	struct rtentry *rt = nullptr;
	W.nframes = 0;
	KT_ASSERT_EQ(nd6_resolve(nullptr, resolve, 0, 128, peer.s6_addr, &rt), 0);
	struct ndnh *nn = ndnh_of(rt->rt_nh);
	// Two echo requests from a far source wait on the entry.
	for (int i = 0; i < 2; i++) {
		const uint8_t body[8] = { ICMP6_ECHO_REQUEST, 0, 0, 0, 0, 1, 0, (uint8_t)i };
		struct mbuf *m = nd_packet(ICMP6_ECHO_REQUEST, far, peer, far, 0, nullptr, 0, 64);
		m_copyback(m, 40, 8, body);
		KT_EXPECT_EQ(nn->nn_rnh.rnh_output(&nn->nn_rnh, m, RNH_OUT_LOCAL), 0);
	}
	KT_EXPECT_EQ(nn->nn_hold_count, 2);
	uint64_t err = icmp6stat.c[ICMP6S_OUT_ERR + ICMP6_DST_UNREACH_ADDR];
	for (int i = 0; i < 10 && nd6_lookup(W.iff, &peer) == nn; i++) {
		nn->nn_expire = 0;
		nd6_timer();
	}
	// (the error itself goes to the far source, which is resolved in turn)
	int ns = 0;
	for (int i = 0; i < W.nframes; i++)
		ns += frame_type(i) == ND_NEIGHBOR_SOLICIT && memcmp(W.frames[i].b + 62, &peer, 16) == 0;
	KT_EXPECT_EQ(ns, 3);
	KT_EXPECT_EQ(icmp6stat.c[ICMP6S_OUT_ERR + ICMP6_DST_UNREACH_ADDR] - err, 1u);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &peer) == nullptr);
	KT_EXPECT_TRUE(W.rtb->rtb_ops->rn_match(W.rtb, RN_MATCH_FWD, 128, peer.s6_addr, 0)->rt_plen == 64);
}

// A failed neighbour others still use stays FAILED, rejecting, and is
// asked once more every nd6_delay seconds (not counted in its round);
// its last user gone, it goes at its next due time. Solicitations of a
// round follow the family's retransmission time.
KTEST(Nd6, FailedNeighbourRetriedEveryDelay)
{
	KT_ASSERT_TRUE(make());
	struct in6_addr peer = a6("2001:db8::44");
	struct rnh_t *resolve = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_DEST]);
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(nd6_resolve(nullptr, resolve, 0, 128, peer.s6_addr, &rt), 0);
	struct ndnh *nn = ndnh_of(rt->rt_nh);
	struct nd_ifinfo *ndi = nd6_ifinfo(W.iff);
	KT_ASSERT_TRUE(ndi != nullptr);
	const uint32_t retrans = ndi->retrans;
	ndi->retrans = 3000;
	rnh_ref_take(&nn->nn_rnh);
	for (int i = 0; i < 10 && nn->nn_state != ND6_LLINFO_FAILED; i++) {
		nn->nn_expire = 0;
		const uint32_t now = nd6_uptime();
		nd6_timer();
		if (nn->nn_state == ND6_LLINFO_INCOMPLETE)
			KT_EXPECT_EQ(nn->nn_expire, now + 3);
	}
	KT_ASSERT_EQ(nn->nn_state, ND6_LLINFO_FAILED);
	KT_EXPECT_EQ(nn->nn_rnh.rnh_type, IN_NH_REJECT);
	auto solicits = [&] {
		int n = 0;
		for (int i = 0; i < W.nframes; i++)
			n += frame_type(i) == ND_NEIGHBOR_SOLICIT && memcmp(W.frames[i].b + 62, &peer, 16) == 0;
		return n;
	};
	for (int round = 0; round < 2; round++) {
		W.nframes = 0;
		nn->nn_expire = 0;
		const uint32_t now = nd6_uptime();
		nd6_timer();
		KT_EXPECT_EQ(solicits(), 1);
		KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_FAILED);
		KT_EXPECT_EQ((int)nn->nn_asked, 0);
		KT_EXPECT_EQ(nn->nn_expire, now + (uint32_t)nd6_delay);
	}
	rnh_ref_drop(&nn->nn_rnh);
	nn->nn_expire = 0;
	nd6_timer();
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &peer) == nullptr);
	ndi->retrans = retrans;
}

// A packet of ours to a neighbour that failed (and that a route still
// uses) waits for it instead of being discarded: the entry is being
// resolved again, and the answer sends the packet. Only unlabelled next
// hops of Ethernet-class units need the neighbour resolved.
KTEST(Nd6, PacketsToAFailedNeighbourWaitForItsAnswer)
{
	KT_ASSERT_TRUE(make());
	struct in6_addr peer = a6("2001:db8::45"), mine = a6("2001:db8::1");
	struct rnh_t *resolve = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_DEST]);
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(nd6_resolve(nullptr, resolve, 0, 128, peer.s6_addr, &rt), 0);
	struct ndnh *nn = ndnh_of(rt->rt_nh);
	rnh_ref_take(&nn->nn_rnh);
	for (int i = 0; i < 10 && nn->nn_state != ND6_LLINFO_FAILED; i++) {
		nn->nn_expire = 0;
		nd6_timer();
	}
	KT_ASSERT_EQ(nn->nn_state, ND6_LLINFO_FAILED);
	KT_ASSERT_EQ(nn->nn_rnh.rnh_type, IN_NH_REJECT);

	KT_EXPECT_TRUE(nd6_need_cache(&nn->nn_rnh));
	const struct {
		const char *what;
		uint32_t kflags;
		uint16_t porttype;
		uint8_t media;
		bool need;
	} cases[] = {
		{ "labelled", RNHKF_IS_TAG, 0, 3, false },
		{ "device type 67", 0, ND6_NOCACHE_DEVTYPE, 3, false },
		{ "media 33", 0, 0, 33, true },
		{ "media 9", 0, 0, 9, false },
	};
	const uint32_t kflags = nn->nn_rnh.rnh_kflags;
	const struct ifmedia_t media = W.dev->ifd_media;
	for (const auto &c : cases) {
		nn->nn_rnh.rnh_kflags = kflags | c.kflags;
		W.dev->ifd_media.ifm_porttype = c.porttype;
		W.dev->ifd_media.ifm_type = c.media;
		if (nd6_need_cache(&nn->nn_rnh) != c.need)
			ktest_fail(__FILE__, __LINE__, "%s: need %d", c.what, !c.need);
	}
	nn->nn_rnh.rnh_kflags = kflags;
	W.dev->ifd_media = media;

	struct mbuf *m = ip6_none_packet(mine, peer, 64, 0);
	memcpy(mtod(m, uint8_t *) + 40, "waiting!", 8);
	W.nframes = 0;
	KT_EXPECT_EQ(ip6_output(m, nullptr, W.rtb, nullptr, 0, nullptr), 0);
	KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_INCOMPLETE);
	KT_EXPECT_EQ((int)nn->nn_hold_count, 1);
	const uint8_t tlla[8] = { 2, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	nd6_na_input(W.iff, nd_packet(ND_NEIGHBOR_ADVERT, peer, mine, peer, ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE, tlla, 8),
	    40, 32);
	KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_REACHABLE);
	KT_EXPECT_EQ(nn->nn_rnh.rnh_type, RNH_UNICAST);
	KT_EXPECT_EQ((int)nn->nn_hold_count, 0);
	int sent = 0;
	for (int i = 0; i < W.nframes; i++)
		sent += W.frames[i].len >= 14 + 48 && memcmp(W.frames[i].b, peer_mac, 6) == 0 &&
		    memcmp(W.frames[i].b + 14 + 40, "waiting!", 8) == 0;
	KT_EXPECT_EQ(sent, 1);
	rnh_ref_drop(&nn->nn_rnh);
}

namespace {

int list_member_sent;
int list_member_output(struct rnh_t *, void *m, int)
{
	list_member_sent++;
	m_freem(static_cast<struct mbuf *>(m));
	return 0;
}

} // namespace

// An IPv6 packet to a next-hop list leaves through the member the list
// chooses, which counts it.
KTEST(Nd6, AListsPacketsAreCountedOnTheMemberThatSendsThem)
{
	KT_ASSERT_TRUE(make());
	alignas(8) uint8_t store[sizeof(struct rnh_list_t) + sizeof(struct rnhlist_member)] = {};
	auto *l = reinterpret_cast<struct rnh_list_t *>(store);
	struct rnh_t member = {};
	member.rnh_type = RNH_UNICAST;
	member.rnh_output = list_member_output;
	l->rnhl_nh.rnh_type = RNH_UNILIST;
	l->rnhl_nh.rnh_iff = W.iff;
	l->rnhl_nh.rnh_output = list_member_output;   // never the list's own
	rnhlist_members(l)[0] = { &member, 0, 0, 0, {} };
	l->rnhl_nhops = 1;
	list_member_sent = 0;
	for (int i = 0; i < 2; i++)
		KT_EXPECT_EQ(nd6_output(W.iff, &l->rnhl_nh, ip6_none_packet(a6("2001:db8::1"), a6("2001:db8::9"), 64, 0), 0), 0);
	KT_EXPECT_EQ(list_member_sent, 2);
	KT_EXPECT_EQ(member.rnh_pkts, 2u);
	KT_EXPECT_EQ(member.rnh_bytes, 96u);
	KT_EXPECT_EQ(l->rnhl_nh.rnh_pkts, 0u);
}

// Too many next hops waiting on neighbours: a new resolution is refused
// and leaves nothing, and a waiting entry that falls due is shed.
KTEST(Nd6, WaitingEntriesAreShedUnderPressure)
{
	KT_ASSERT_TRUE(make());
	struct in6_addr early = a6("2001:db8::5"), late = a6("2001:db8::6");
	struct rnh_t *resolve = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_DEST]);
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(nd6_resolve(nullptr, resolve, 0, 128, early.s6_addr, &rt), 0);
	struct ndnh *nn = ndnh_of(rt->rt_nh);
	KT_EXPECT_EQ(nd6_mark(nn), 0);

	struct rnh_rusage_t *u = rnh_rusage[RNH_HOLD];
	KT_ASSERT_TRUE(u != nullptr);
	const uint32_t saved = u->count;
	u->count = 5000;
	red_avg(&u->red);
	KT_EXPECT_EQ(nd6_mark(nn), 1);
	rt = nullptr;
	KT_EXPECT_EQ(nd6_resolve(nullptr, resolve, 0, 128, late.s6_addr, &rt), ENOMEM);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &late) == nullptr);
	// Not due yet: kept; due: dropped with its route.
	nn->nn_expire = nd6_uptime() + 100;
	nd6_timer();
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &early) == nn);
	nn->nn_expire = 0;
	nd6_timer();
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &early) == nullptr);
	u->count = saved;
	red_avg(&u->red);

	// The pressure gone, resolutions are taken again.
	KT_EXPECT_EQ(nd6_resolve(nullptr, resolve, 0, 128, late.s6_addr, &rt), 0);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &late) != nullptr);
}

} // namespace

namespace {

// A link-level gateway of the given family, type and address length.
struct nd_sdl {
	uint8_t b[32];
	nd_sdl(uint8_t family, uint8_t type, uint8_t alen, uint8_t len = 18)
	{
		memset(b, 0, sizeof(b));
		b[0] = len;
		b[1] = family;
		b[8] = type;
		b[10] = alen;
		memcpy(b + 12, peer_mac, 6);
	}
};

int nd_request(int op, const struct in6_addr &a, uint8_t nhtype, uint16_t flags, const uint8_t *gw,
    struct rtentry **out = nullptr)
{
	struct rt_iff_route_args r = { W.rtb, op, 128, a.s6_addr, RTT_IFDEST, W.unit->ifl_index, nhtype, flags, gw,
		out, 0, 0 };
	return nd6_slot_rtrequest(W.iff, &r, 0);
}

struct rtentry *group_route(const struct in6_addr &a)
{
	struct in6_addr g;
	in6_solicited_node(&a, &g);
	return W.rtb->rtb_ops->rn_find(W.rtb, 128, g.s6_addr, RTT_IF, W.unit->ifl_index, 0, 0);
}

} // namespace

// The gateway's layout decides first; two proxied addresses of one
// solicited-node group share its receive route until the last goes; the
// timer leaves a permanent entry alone; deleted while another route uses
// it, a permanent entry becomes an ordinary one that is asked for again.
KTEST(Nd6Request, GatewaysSharedGroupsAndPermanence)
{
	KT_ASSERT_TRUE(make());
	struct in6_addr n1 = a6("2001:db8::99"), n2 = n1;
	n2.s6_addr[8] = 0x77;   // another address of the subnet, the same group
	struct gw_case {
		nd_sdl gw;
		int error;
	} cases[] = {
		{ nd_sdl(18, 6, 8, 20), EINVAL },            // an 8-byte address
		{ nd_sdl(18, 6, 6, 17), EINVAL },            // shorter than the address
		{ nd_sdl(18, 250, 6), EADDRNOTAVAIL },       // a type ND does not take
		{ nd_sdl(2, 6, 6), EADDRNOTAVAIL },          // not link-level
		{ nd_sdl(13, 6, 6), 0 },
	};
	for (const gw_case &c : cases) {
		KT_EXPECT_EQ(nd_request(RT_OP_ADD, n1, RNH_UNICAST, ND6_NHF_PERM, c.gw.b), c.error);
		if (c.error == 0)
			KT_EXPECT_EQ(nd_request(RT_OP_DELETE, n1, RNH_UNICAST, 0, nullptr), 0);
	}
	nd_sdl gw(18, 6, 6);
	KT_ASSERT_EQ(nd_request(RT_OP_ADD, n1, RNH_UNICAST, ND6_NHF_PERM | ND6_NHF_PROXY, gw.b), 0);
	KT_ASSERT_EQ(nd_request(RT_OP_ADD, n2, RNH_UNICAST, ND6_NHF_PERM | ND6_NHF_PROXY, gw.b), 0);
	struct rtentry *g = group_route(n1);
	KT_ASSERT_TRUE(g != nullptr && g->rt_nh != nullptr);
	KT_EXPECT_EQ(g->rt_nh->rnh_type, IN_NH_RECV);
	KT_EXPECT_TRUE((g->rt_flags & 0x40) != 0);
	KT_EXPECT_EQ(nd_request(RT_OP_DELETE, n1, RNH_UNICAST, 0, nullptr), 0);
	KT_EXPECT_TRUE(group_route(n2) == g);
	KT_EXPECT_EQ(nd_request(RT_OP_DELETE, n2, RNH_UNICAST, 0, nullptr), 0);
	KT_EXPECT_TRUE(group_route(n2) == nullptr);

	struct rtentry *host = nullptr;
	KT_ASSERT_EQ(nd_request(RT_OP_ADD, n1, RNH_UNICAST, ND6_NHF_PERM, gw.b, &host), 0);
	struct ndnh *nn = nd6_lookup(W.iff, &n1);
	KT_ASSERT_TRUE(nn != nullptr && host != nullptr && host->rt_nh == &nn->nn_rnh);
	for (int i = 0; i < 3; i++) {
		nd6_all_due();
		nd6_timer();
	}
	KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_REACHABLE);
	// what learning says of it changes nothing either
	const uint8_t other[6] = { 0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e };
	KT_EXPECT_TRUE(nd6_cache_lladdr(W.iff, &n1, other, ND_NEIGHBOR_SOLICIT) == nn);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, peer_mac, 6), 0);
	// a route through it keeps it when the daemon's entry is deleted
	rnh_ref_take(&nn->nn_rnh);
	W.nframes = 0;
	KT_EXPECT_EQ(nd_request(RT_OP_DELETE, n1, RNH_UNICAST, 0, nullptr), 0);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &n1) == nn);
	KT_EXPECT_EQ(nn->nn_rnh.rnh_flags & (ND6_NHF_PERM | ND6_NHF_PROXY), 0);
	KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_INCOMPLETE);
	KT_EXPECT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(frame_type(0), ND_NEIGHBOR_SOLICIT);
	rnh_ref_drop(&nn->nn_rnh);
	KT_EXPECT_EQ(nd_request(RT_OP_DELETE, n1, RNH_UNICAST, 0, nullptr), 0);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &n1) == nullptr);
	KT_EXPECT_EQ(nd_request(RT_OP_DELETE, n1, RNH_UNICAST, 0, nullptr), EADDRNOTAVAIL);
}

namespace {

// The secure-ND record the daemon reads beside a message on its socket.
bool snd_record_of(struct socket *so, struct nd6_snd_params *out)
{
	struct mbuf *c = so->so_rcv.sb_mb;
	if (c == nullptr || c->m_type != MT_CONTROL)
		return false;
	const uint8_t *p = mtod(c, const uint8_t *);
	for (int off = 0; off + 12 <= c->m_len;) {
		uint32_t len = le32dec(p + off), type = le32dec(p + off + 8);
		if (type == RAWIF_CMSG_SND && len >= 12 + ND6_SND_PARAMS_LEN && off + (int)len <= c->m_len) {
			memcpy(out, p + off + 12, ND6_SND_PARAMS_LEN);
			return true;
		}
		if (len < 12)
			break;
		off += (int)((len + 3) & ~3u);
	}
	return false;
}

} // namespace

// An address the secure-ND daemon generated (flag 0x0800, link-local)
// keeps what the request's items give: the collision count in both
// nibbles and the 16 parameter bytes, which go with the address's
// messages to the daemon. A global or unflagged address keeps neither.
KTEST(Nd6, TheDaemonsParametersOfAnAddressGoWithItsMessages)
{
	KT_ASSERT_TRUE(make());
	int mode = nd6_secure_mode;
	nd6_secure_mode = 1;
	static const uint8_t params[16] = { 0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xaf };
	struct {
		const char *addr;
		uint16_t flags;
		bool kept;
	} cases[] = {
		{ "fe80::1", IFAF6_SND_AUTOGEN, true },
		{ "fe80::2", 0, false },
		{ "2001:db8::3", IFAF6_SND_AUTOGEN, false },
	};
	struct thread *td = curthread;
	struct socket *so = nullptr;
	mtx_lock(&Giant);
	KT_ASSERT_EQ(socreate(PF_RAWIF, &so, SOCK_RAW, 20, td->td_ucred, td), 0);
	for (const auto &c : cases) {
		static local_req6 q;
		q = local_req6();
		KT_ASSERT_TRUE(q.make(a6(c.addr)));
		struct in6_addr net = q.a;
		memset(net.s6_addr + 8, 0, 8);
		q.msg.dst.plen = 64;
		q.msg.dst.addr.len = 16;
		KT_ASSERT_TRUE(q.msg.dst.addr.ptr.set(net.s6_addr));
		q.req.flags = c.flags;
		static ifatlv_col_rec col;
		static ifatlv_cga_modifier_rec mod;
		col.count = 3;
		memcpy(mod.modifier, params, 16);
		static struct if_info_item items[2];
		items[0] = { IN6_TLV_SND_COLLISION, &col, 4, sizeof(col) };
		items[1] = { IN6_TLV_SND_PARAMS, &mod, 4, sizeof(mod) };
		q.req.items = items;
		q.req.nitems = 2;
		KT_ASSERT_EQ(W.iff->iff_procs->slot[IFFP_IFAREQUEST](W.iff, &q.arg, IFR_ADD), 0);
		KT_ASSERT_TRUE(q.arg.result != nullptr);
		struct in6_ifa *ia = ifatoia6(q.arg.result);
		KT_EXPECT_EQ(ia->collision_cnt, c.kept ? 0x33 : 0);
		KT_EXPECT_EQ(ia->ia6_snd_params != nullptr, c.kept);
		// its probe goes to the daemon with them
		ia->ia6_ifa.ifa_flags |= IFAF6_SND_AUTOGEN;
		sbflush(&so->so_rcv);
		KT_EXPECT_EQ(nd6_ns_output_dad(W.iff, &ia->ia6_addr), 0);
		struct nd6_snd_params p;
		KT_ASSERT_TRUE(snd_record_of(so, &p));
		static const uint8_t none[16] = {};
		KT_EXPECT_EQ(memcmp(p.secure, c.kept ? params : none, 16), 0);
		KT_EXPECT_EQ(p.collision_cnt, c.kept ? 3 : 0);
		KT_EXPECT_EQ(p.flags, ND6_SND_F_OUT);
		KT_EXPECT_EQ(delete_address(c.addr), 0);
	}
	sbflush(&so->so_rcv);
	soclose(so);
	mtx_unlock(&Giant);
	nd6_secure_mode = mode;
}

namespace {

int divert_answer, divert_calls;
int divert(struct mbuf *m)
{
	divert_calls++;
	if (divert_answer == 0)
		m_freem(m);   // taken: the hook's now
	return divert_answer;
}
int offload_answer;
int offload(void) { return offload_answer; }
struct rtentry *subst_route;
int subst_calls;
struct rtentry *subst(struct rtb *, struct rnh_t *, uint32_t, const struct in6_addr *)
{
	subst_calls++;
	return subst_route;
}

// An echo request from 2001:db8::2 to our address, its checksum right.
struct mbuf *echo_request(void)
{
	const uint8_t body[8] = { ICMP6_ECHO_REQUEST, 0, 0, 0, 0x12, 0x34, 0, 1 };
	struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1");
	struct mbuf *m = nd_packet(ND_NEIGHBOR_SOLICIT, peer, mine, mine, 0, nullptr, 0);
	m->m_len = m->m_pkthdr.len = 40 + 8;
	be16enc(mtod(m, struct ip6_hdr *)->ip6_plen, 8);
	memcpy(mtod(m, uint8_t *) + 40, body, 8);
	be16enc(mtod(m, uint8_t *) + 42, in6_cksum(m, IPPROTO_ICMPV6, 40, 8));
	return m;
}

} // namespace

// The platform's hooks: its host path is offered errors and echoes first
// (taken, dropped or left to the stack); with its offload query a secured
// message never reaches the daemon, nor does an autogenerated address's
// probe; a port of device type 104 learns no hosts while the query answers
// 0, and a router solicitation's sender is learnt only when it answers 1;
// an advertisement for a target without an entry updates the entry of the
// route the platform names.
KTEST(Nd6Platform, HostPathOffloadAndRouteSubstitution)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_TRUE(wpf != nullptr);
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	KT_ASSERT_TRUE(learn("2001:db8::2", peer_mac, "2001:db8::1") != nullptr);   // replies leave at once
	// the host path
	wpf->host_pkt_divert = divert;
	const struct {
		int answer;
		int frames;
	} host[] = { { 0, 0 }, { 1, 0 }, { -1, 1 } };
	for (const auto &c : host) {
		divert_answer = c.answer;
		divert_calls = 0;
		W.nframes = 0;
		icmp6_input(echo_request(), 40);
		KT_EXPECT_EQ(divert_calls, 1);
		KT_EXPECT_EQ(W.nframes, c.frames);
	}
	wpf->host_pkt_divert = nullptr;
	W.nframes = 0;
	icmp6_input(echo_request(), 40);
	KT_EXPECT_EQ(W.nframes, 1);

	// secure ND offloaded: nothing for the daemon
	int mode = nd6_secure_mode;
	nd6_secure_mode = 1;
	wpf->nd_offload = offload;
	offload_answer = 1;
	const uint8_t cga[16] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5],
		ND_OPT_CGA, 1, 0, 0, 0, 0, 0, 0 };
	struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1"), group;
	in6_solicited_node(&mine, &group);
	uint32_t handed = raw_if_stats.c[RAWIF_ST_RCV_DROP + 20];
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, cga, 16), 40, 40);
	autogen(true);
	W.nframes = 0;
	KT_EXPECT_EQ(nd6_ns_output_dad(W.iff, &mine), 0);
	autogen(false);
	KT_EXPECT_EQ(raw_if_stats.c[RAWIF_ST_RCV_DROP + 20], handed);
	KT_EXPECT_EQ(W.nframes, 0);
	nd6_secure_mode = mode;

	// host learning
	const uint8_t slla[8] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	const struct in6_addr solicitor = a6("fe80::5");
	const struct {
		bool hook;
		int answer;
		uint16_t porttype;
		bool ns_learnt, rs_learnt;
	} learning[] = {
		{ true, 0, ND6_PORTTYPE_HOST_LEARNT, false, false },
		{ true, 0, 0, true, false },
		{ true, 1, ND6_PORTTYPE_HOST_LEARNT, true, true },
		{ false, 0, ND6_PORTTYPE_HOST_LEARNT, true, true },
	};
	for (const auto &c : learning) {
		wpf->nd_offload = c.hook ? offload : nullptr;
		offload_answer = c.answer;
		W.dev->ifd_media.ifm_porttype = c.porttype;
		if (struct ndnh *nn = nd6_lookup(W.iff, &peer))
			nd6_drop(nn);
		if (struct ndnh *nn = nd6_lookup(W.iff, &solicitor))
			nd6_drop(nn);
		W.nframes = 0;
		nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, slla, 8), 40, 32);
		KT_EXPECT_EQ(nd6_lookup(W.iff, &peer) != nullptr, c.ns_learnt);
		KT_EXPECT_EQ(W.nframes, c.ns_learnt ? 1 : 0);   // answered only when learnt
		struct mbuf *rs = nd_packet(ND_ROUTER_SOLICIT, solicitor, in6addr_linklocal_allnodes, mine, 0, nullptr, 0);
		uint8_t *p = mtod(rs, uint8_t *) + 40;
		memset(p + 4, 0, 4);
		memcpy(p + 8, slla, 8);
		rs->m_len = rs->m_pkthdr.len = 40 + 16;
		be16enc(mtod(rs, struct ip6_hdr *)->ip6_plen, 16);
		nd6_rs_input(rs, 40, 16);
		KT_EXPECT_EQ(nd6_lookup(W.iff, &solicitor) != nullptr, c.rs_learnt);
	}
	W.dev->ifd_media.ifm_porttype = 0;
	wpf->nd_offload = nullptr;

	// an advertisement for a target without an entry: the platform's route
	struct ndnh *nn = nd6_lookup(W.iff, &peer);
	KT_ASSERT_TRUE(nn != nullptr && nn->nn_rnh.rnh_rt != nullptr);
	nn->nn_state = ND6_LLINFO_STALE;
	const uint8_t other[6] = { 0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e };
	const uint8_t tlla[8] = { 2, 1, other[0], other[1], other[2], other[3], other[4], other[5] };
	struct in6_addr elsewhere = a6("2001:db8::99");
	wpf->nd_route_subst = subst;
	for (struct rtentry *route : { static_cast<struct rtentry *>(nullptr), nn->nn_rnh.rnh_rt }) {
		subst_route = route;
		subst_calls = 0;
		nd6_na_input(W.iff,
		    nd_packet(ND_NEIGHBOR_ADVERT, peer, mine, elsewhere, ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE, tlla, 8),
		    40, 32);
		KT_EXPECT_EQ(subst_calls, 1);
		KT_EXPECT_EQ(memcmp(nn->nn_mac, route != nullptr ? other : peer_mac, 6), 0);
	}
	KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_REACHABLE);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &elsewhere) == nullptr);
	wpf->nd_route_subst = nullptr;
}

namespace {

// The fabric unit's route slot: what it was asked, then the family's own.
struct rt_iff_route_args fabric_asked;
uint8_t fabric_asked_prefix[16];   // the prefix lives only as long as the request
struct rtcb_addi_entry fabric_entry75;   // the request's entry 75 when it was asked
int fabric_calls;
const struct iff_procs_t *fabric_own;
int fabric_rtrequest(struct iff_t *iff, void *args, uint32_t v)
{
	fabric_calls++;
	fabric_asked = *static_cast<struct rt_iff_route_args *>(args);
	memset(fabric_asked_prefix, 0, sizeof(fabric_asked_prefix));
	if (fabric_asked.prefix != nullptr)
		memcpy(fabric_asked_prefix, fabric_asked.prefix, (fabric_asked.plen + 7) / 8 > 16 ? 16 : (fabric_asked.plen + 7) / 8);
	fabric_asked.prefix = fabric_asked_prefix;
	struct rnh_rtcb *cb = rnh_current_rtcb();
	fabric_entry75 = cb != nullptr && cb->rtcb_addi != nullptr ? cb->rtcb_addi[ADDI_RT_SENDER] : rtcb_addi_entry{};
	const struct iff_procs_t *ours = iff->iff_procs;
	iff->iff_procs = fabric_own;
	int e = nd6_slot_rtrequest(iff, args, v);
	iff->iff_procs = ours;
	return e;
}

// A daemon's link-level gateway naming an Ethernet MAC.
void sdl_of(uint8_t gw[20], const uint8_t mac[6])
{
	memset(gw, 0, 20);
	gw[0] = 20;
	gw[1] = ETHER_SDL_FAMILY;
	gw[8] = 6;
	gw[10] = ETHER_ADDR_LEN;
	memcpy(gw + sizeof(struct ether_sdl), mac, 6);
}

} // namespace

// In fabric mode a neighbour that turns up local, learnt from its
// solicitation or named by a daemon, takes the place of the route the
// fabric unit had for it: a master deletes that route through the fabric
// family's route slot; a replica, or a platform not in fabric mode, keeps it.
KTEST(Nd6Fabric, ALocalNeighbourTakesTheFabricsRoute)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_TRUE(wpf != nullptr);
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	struct iff_t *fiff = another_unit("torlix", 0x77);
	KT_ASSERT_TRUE(fiff != nullptr);
	struct ifl_t *funit = fiff->iff_ifl;
	KT_ASSERT_EQ(add_address("2001:db8::a", 64, nullptr, 0, fiff), 0);
	KT_EXPECT_TRUE(nd6_get_torlix_ifl() == funit);
	static struct iff_procs_t fprocs;
	fabric_own = fiff->iff_procs;
	fprocs = *fabric_own;
	fprocs.slot[IFFP_RTREQUEST] = fabric_rtrequest;

	const uint8_t remote_mac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x42 };
	uint8_t gw[20];
	auto remote = [&](const struct in6_addr &a) {
		struct rtentry *rt = nullptr;
		sdl_of(gw, remote_mac);
		fiff->iff_procs = fabric_own;
		int e = nd6_rtrequest(W.rtb, RT_OP_ADD, 128, a.s6_addr, RTT_IFDEST, funit->ifl_index, RNH_UNICAST,
		    ND6_NHF_PERM, gw, &rt);
		fiff->iff_procs = &fprocs;
		return e;
	};
	fiff->iff_procs = &fprocs;
	KT_EXPECT_TRUE(nd6_get_torlix_iffprocs() == &fprocs);
	struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1"), group;
	in6_solicited_node(&mine, &group);
	const uint8_t slla[8] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	uint8_t keep_flags = wpf->nd_flags;
	uint32_t keep_rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	const struct {
		bool fabric;
	} cases[] = { { false }, { true } };
	for (const auto &c : cases) {
		KT_ASSERT_EQ(remote(peer), 0);
		struct rtentry *rt = nd6_find_remote_route(&peer, W.rtb);
		KT_ASSERT_TRUE(rt != nullptr && rt->rt_nh != nullptr);
		uint32_t index = rt->rt_nh->rnh_index;
		if (struct ndnh *nn = nd6_lookup(W.iff, &peer))
			nd6_drop(nn);
		wpf->nd_flags = c.fabric ? (uint8_t)(keep_flags | WPF_ND_FABRIC) : (uint8_t)(keep_flags & ~WPF_ND_FABRIC);
		fabric_calls = 0;
		nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, slla, 8), 40, 32);
		KT_EXPECT_TRUE(nd6_lookup(W.iff, &peer) != nullptr);
		KT_EXPECT_EQ(nd6_find_remote_route(&peer, W.rtb) == nullptr, c.fabric);
		KT_EXPECT_EQ(fabric_calls, c.fabric ? 1 : 0);
		if (c.fabric) {
			KT_EXPECT_EQ(fabric_asked.op, RT_OP_DELETE);
			KT_EXPECT_EQ(fabric_asked.plen, 128);
			KT_EXPECT_EQ(memcmp(fabric_asked.prefix, peer.s6_addr, 16), 0);
			KT_EXPECT_EQ(fabric_asked.type, RTT_IFDEST);
			KT_EXPECT_EQ(fabric_asked.ifl_index, funit->ifl_index);
			KT_EXPECT_EQ(fabric_asked.nh_type, RNH_UNICAST);
			KT_EXPECT_EQ(fabric_asked.index, index);
			KT_EXPECT_TRUE((fabric_asked.rt_flags & RTF_PFE) != 0);
		} else if (struct rtentry *left = nd6_find_remote_route(&peer, W.rtb)) {
			struct rtentry *out = nullptr;
			fiff->iff_procs = fabric_own;
			KT_EXPECT_EQ(nd6_rtrequest(W.rtb, RT_OP_DELETE, 128, peer.s6_addr, left->rt_type, funit->ifl_index,
					 RNH_UNICAST, 0, nullptr, &out),
			    0);
			fiff->iff_procs = &fprocs;
		}
	}
	// a daemon's static neighbour does the same on a master; one on the
	// fabric unit itself is no hand-over, nor is one a replica is given
	for (bool replica : { true, false }) {
		struct in6_addr other = a6(replica ? "2001:db8::3" : "2001:db8::4");
		fabric_calls = 0;
		KT_ASSERT_EQ(remote(other), 0);
		KT_EXPECT_EQ(fabric_calls, 0);
		KT_EXPECT_TRUE(nd6_find_remote_route(&other, W.rtb) != nullptr);
		struct rtentry *out = nullptr;
		sdl_of(gw, peer_mac);
		struct rt_iff_route_args req = { W.rtb, RT_OP_ADD, 128, other.s6_addr, RTT_IFDEST, W.unit->ifl_index,
			RNH_UNICAST, ND6_NHF_PERM, gw, &out, replica ? 0x2345u : 0u, 0 };
		qzv_kernel_caps[QZV_CAP_ISREP0] = replica ? 1 : 0;
		KT_EXPECT_EQ(nd6_slot_rtrequest(W.iff, &req, 0), 0);
		qzv_kernel_caps[QZV_CAP_ISREP0] = keep_rep;
		KT_EXPECT_EQ(fabric_calls, replica ? 0 : 1);
		KT_EXPECT_EQ(nd6_find_remote_route(&other, W.rtb) == nullptr, !replica);
		KT_EXPECT_TRUE(nd6_lookup(W.iff, &other) != nullptr);
	}
	wpf->nd_flags = keep_flags;
	fiff->iff_procs = fabric_own;
}

// A daemon's static neighbour that takes the place of a fabric route names,
// in its request's information (entry 75), the static neighbour value the
// fabric route's data holds (0 for a route without it) while the fabric
// route is deleted.
KTEST(Nd6Fabric, TheHandOverNamesTheFabricRoutesValue)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	struct iff_t *fiff = another_unit("torlix", 0x77);
	KT_ASSERT_TRUE(fiff != nullptr);
	struct ifl_t *funit = fiff->iff_ifl;
	KT_ASSERT_EQ(add_address("2001:db8::a", 64, nullptr, 0, fiff), 0);
	static struct iff_procs_t fprocs;
	fabric_own = fiff->iff_procs;
	fprocs = *fabric_own;
	fprocs.slot[IFFP_RTREQUEST] = fabric_rtrequest;
	uint8_t keep_flags = wpf->nd_flags;
	wpf->nd_flags = (uint8_t)(keep_flags | WPF_ND_FABRIC);
	struct socket *so = kt_rts_socket();
	KT_ASSERT_TRUE(so != nullptr);
	const uint8_t remote_mac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x42 };
	const struct {
		const char *addr;
		uint16_t kind;     // opaque kind of the fabric route's data (0: none)
		uint32_t value;
		uint32_t want;
	} cases[] = {
		{ "2001:db8::5", 0x1011, 0x12345678, 0x12345678 },
		{ "2001:db8::6", 0x2011, 0x0badcafe, 0x0badcafe },   // the subtype is the low 12 bits
		{ "2001:db8::7", 0x1012, 0x12345678, 0 },            // another subtype
		{ "2001:db8::8", 0, 0, 0 },
	};
	for (const auto &c : cases) {
		struct in6_addr a = a6(c.addr);
		uint8_t gw[20];
		sdl_of(gw, remote_mac);
		struct rtentry *rt = nullptr;
		KT_ASSERT_EQ(nd6_rtrequest(W.rtb, RT_OP_ADD, 128, a.s6_addr, RTT_IFDEST, funit->ifl_index, RNH_UNICAST,
				 ND6_NHF_PERM, gw, &rt),
		    0);
		KT_ASSERT_TRUE(rt != nullptr && rt->rt_qual == nullptr);
		if (c.kind != 0) {
			auto *q = static_cast<struct rt_qual_opaque *>(
			    malloc(sizeof(struct rt_qual_opaque) + 16, M_RTDATA, M_WAITOK | M_ZERO));
			q->q.rq_rt = rt;
			q->q.rq_key1 = RT_QUAL_OPAQUE;
			q->q.rq_key2 = c.kind;
			q->rqo_len = 16;
			be32enc(q + 1, c.value);
			rt->rt_qual = &q->q;
		}
		fiff->iff_procs = &fprocs;
		fabric_calls = 0;
		fabric_entry75 = {};
		// the daemon's permanent neighbour on the local unit
		ktrt::req r;
		ktrt::req_init(&r, RTM_ADD, 0, 128, W.unit->ifl_index, nullptr);
		r.m->af = AF_INET6_FAMILY;
		r.m->rt_type = RTT_IFDEST;
		r.m->nh_flags = ND6_NHF_PERM;
		static uint8_t prefix[16];
		memcpy(prefix, a.s6_addr, 16);
		r.m->dest.addr.ptr.set(prefix);
		r.m->dest.addr.len = 16;
		static uint8_t sdl[20];
		sdl_of(sdl, peer_mac);
		static sockaddr_idl_rec gwrec;
		memset(&gwrec, 0, sizeof(gwrec));
		gwrec.sa.set(sdl);
		r.m->gw_addrs.ptr.set(&gwrec);
		r.m->gw_addrs.count = 1;
		KT_EXPECT_TRUE(nd6_find_remote_route(&a, W.rtb) != nullptr);
		KT_EXPECT_EQ(ktrt::send(so, &r), 0);
		fiff->iff_procs = fabric_own;
		KT_EXPECT_EQ(fabric_calls, 1);
		KT_EXPECT_TRUE(nd6_find_remote_route(&a, W.rtb) == nullptr);
		KT_EXPECT_TRUE(nd6_lookup(W.iff, &a) != nullptr);
		KT_EXPECT_EQ(fabric_entry75.type, (uint32_t)RTCB_TYPE_ROUTE);
		KT_EXPECT_EQ(fabric_entry75.id, ADDI_RT_SENDER);
		KT_EXPECT_EQ(fabric_entry75.value, c.want);
	}
	wpf->nd_flags = keep_flags;
	soclose(so);
}

// A family's retransmission time, base reachable time and configured hop
// limit are read and set by unit: the answer is the value as it was; a
// new retransmission time moves the expiry of entries still resolving,
// a new base reachable time that of reachable ones; a request of another
// length, or for a unit without neighbour discovery, is refused.
KTEST(Nd6Sysctl, AFamilysTimersAndHopLimitByUnit)
{
	KT_ASSERT_TRUE(make());
	uint32_t unit = W.unit->ifl_index, was = 0;
	struct nd_ifinfo *ndi = nd6_ifinfo(W.iff);
	KT_ASSERT_TRUE(ndi != nullptr);
	KT_ASSERT_TRUE(learn("2001:db8::2", peer_mac, "2001:db8::1") != nullptr);
	struct in6_addr reach = a6("2001:db8::2"), waiting = a6("2001:db8::3");
	struct ndnh *r = nd6_lookup(W.iff, &reach);
	KT_ASSERT_TRUE(r != nullptr);
	r->nn_state = ND6_LLINFO_REACHABLE;
	r->nn_expire = nd6_uptime() + 30;
	KT_ASSERT_TRUE(learn("2001:db8::3", peer_mac, "2001:db8::1") != nullptr);
	struct ndnh *w = nd6_lookup(W.iff, &waiting);
	KT_ASSERT_TRUE(w != nullptr);
	w->nn_state = ND6_LLINFO_INCOMPLETE;
	w->nn_expire = nd6_uptime() + 1;
	uint32_t r_at = r->nn_expire, w_at = w->nn_expire;

	// reads change nothing
	KT_EXPECT_EQ(nd_param("net.inet6.nd6_retrans", unit, 0, &was), 0);
	KT_EXPECT_EQ(was, ndi->retrans);
	KT_EXPECT_EQ(nd_param("net.inet6.nd6_choplimit", unit, 0, &was), 0);
	KT_EXPECT_EQ(was, 64u);
	KT_EXPECT_EQ(nd_param("net.inet6.nd6_basereachable", unit, 0, &was), 0);
	KT_EXPECT_EQ(was, 30000u);

	// retransmission time 1000 -> 6000 ms: the waiting entry 5 s later
	ndi->retrans = 1000;
	KT_EXPECT_EQ(nd_param("net.inet6.nd6_retrans", unit, 6000, &was), 0);
	KT_EXPECT_EQ(was, 1000u);
	KT_EXPECT_EQ(ndi->retrans, 6000u);
	KT_EXPECT_EQ(w->nn_expire, w_at + 5);
	KT_EXPECT_EQ(r->nn_expire, r_at);

	// base reachable time: the reachable entry moves with the drawn time
	uint32_t reachable = ndi->reachable;
	KT_EXPECT_EQ(nd_param("net.inet6.nd6_basereachable", unit, 90000, &was), 0);
	KT_EXPECT_EQ(was, 30000u);
	KT_EXPECT_EQ(ndi->basereachable, 90000u);
	// Half the base in whole 1024-ms units, 44.5 s, plus a random part:
	// 44 s when the draw gives nothing.
	KT_EXPECT_TRUE(ndi->reachable >= 44 && ndi->reachable <= 135);
	KT_EXPECT_EQ((int64_t)r->nn_expire, (int64_t)r_at + (int64_t)ndi->reachable - (int64_t)reachable);
	KT_EXPECT_EQ(w->nn_expire, w_at + 5);

	KT_EXPECT_EQ(nd_param("net.inet6.nd6_choplimit", unit, 200, &was), 0);
	KT_EXPECT_EQ(nd_param("net.inet6.nd6_choplimit", unit, 0, &was), 0);
	KT_EXPECT_EQ(was, 200u);

	// refusals
	KT_EXPECT_EQ(nd_param("net.inet6.nd6_retrans", unit, 5, &was, 4), EINVAL);
	KT_EXPECT_EQ(nd_param("net.inet6.nd6_retrans", unit, 5, &was, 12), EINVAL);
	KT_EXPECT_EQ(nd_param("net.inet6.nd6_retrans", unit + 1000, 5, &was), EINVAL);
	W.dev->ifd_flags |= 0x2000;
	KT_EXPECT_EQ(nd_param("net.inet6.nd6_choplimit", unit, 5, &was), EINVAL);
	W.dev->ifd_flags &= ~0x2000u;
	KT_EXPECT_EQ(ndi->retrans, 6000u);
	KT_EXPECT_EQ(ndi->chlim_cfg, 200u);
}

// The entry list: one 52-byte record an entry in host order, those no timer
// touches (a daemon's permanent ones) first; a buffer too small for all is
// refused; nothing is set through it.
KTEST(Nd6Sysctl, TheEntryListPermanentOnesFirst)
{
	KT_ASSERT_TRUE(make());
	struct in6_addr learnt = a6("2001:db8::2"), fixed = a6("2001:db8::7");
	uint8_t gw[20];
	sdl_of(gw, peer_mac);
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(nd6_rtrequest(W.rtb, RT_OP_ADD, 128, fixed.s6_addr, RTT_IFDEST, W.unit->ifl_index, RNH_UNICAST,
			 ND6_NHF_PERM, gw, &rt),
	    0);
	struct ndnh *p = nd6_lookup(W.iff, &fixed);
	KT_ASSERT_TRUE(p != nullptr);
	// learnt later: ahead of it on the timer's list
	struct ndnh *l = learn("2001:db8::2", peer_mac, "2001:db8::1");
	KT_ASSERT_TRUE(l != nullptr);
	l->nn_state = ND6_LLINFO_REACHABLE;
	l->nn_expire = nd6_uptime() + 25;
	l->nn_isrouter = 1;
	l->nn_asked = 2;
	int entries = 0;
	for (struct ndnh *nn = nd6_first_entry(); nn != nullptr; nn = nn->nn_next)
		entries++;
	KT_ASSERT_TRUE(entries >= 2 && entries <= 16);
	static uint8_t buf[16 * 52];
	size_t len = sizeof(buf), got = 0;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.inet6.nd6_nbrinfo", buf, &len, nullptr, 0, &got, 0), 0);
	KT_ASSERT_EQ(got, (size_t)entries * 52);
	int at_fixed = -1, at_learnt = -1;
	for (int i = 0; i < entries; i++) {
		const uint8_t *r = buf + i * 52;
		struct sockaddr_in6 sa;
		memcpy(&sa, r + 8, sizeof(sa));
		uint32_t nh, ifl, asked, expire_in;
		int16_t state;
		uint16_t flags;
		memcpy(&nh, r, 4);
		memcpy(&ifl, r + 4, 4);
		memcpy(&asked, r + 36, 4);
		memcpy(&expire_in, r + 40, 4);
		memcpy(&state, r + 44, 2);
		memcpy(&flags, r + 48, 2);
		if (in6_equal(&sa.sin6_addr, &fixed)) {
			at_fixed = i;
			KT_EXPECT_EQ(nh, p->nn_rnh.rnh_index);
			KT_EXPECT_EQ(ifl, W.unit->ifl_index);
			KT_EXPECT_EQ(state, ND6_LLINFO_REACHABLE);
			KT_EXPECT_EQ(expire_in, 0u);
			KT_EXPECT_TRUE((flags & ND6_NHF_PERM) != 0);
		} else if (in6_equal(&sa.sin6_addr, &learnt)) {
			at_learnt = i;
			KT_EXPECT_EQ(nh, l->nn_rnh.rnh_index);
			KT_EXPECT_EQ(asked, 2u);
			KT_EXPECT_EQ(expire_in, 25u);
			KT_EXPECT_EQ(state, ND6_LLINFO_REACHABLE);
			KT_EXPECT_EQ(r[46], 1);
			KT_EXPECT_EQ(r[47], 0);
			KT_EXPECT_EQ(flags & ND6_NHF_PERM, 0);
		}
	}
	KT_EXPECT_TRUE(at_fixed >= 0 && at_learnt > at_fixed);
	// due entries say 0, not a wrapped count
	l->nn_expire = 1;
	len = sizeof(buf);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.inet6.nd6_nbrinfo", buf, &len, nullptr, 0, nullptr, 0), 0);
	uint32_t expire_in = 1;
	memcpy(&expire_in, buf + at_learnt * 52 + 40, 4);
	KT_EXPECT_EQ(expire_in, 0u);
	len = 52;
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "net.inet6.nd6_nbrinfo", buf, &len, nullptr, 0, nullptr, 0), ENOMEM);
	uint32_t v = 0;
	len = sizeof(buf);
	KT_EXPECT_NE(kernel_sysctlbyname(&thread0, "net.inet6.nd6_nbrinfo", buf, &len, &v, 4, nullptr, 0), 0);
}

// nd6_onlink_subnet_only: solicitations, advertisements and router
// solicitations from a sender off every subnet are bad with it set and
// taken as before without it; a new neighbour on the subnet, not known
// yet, is on-link either way and its solicitation answered.
KTEST(Nd6, OffLinkSendersAreBadOnlyWhenAsked)
{
	KT_ASSERT_TRUE(make());
	const uint8_t slla[8] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	const uint8_t tlla[8] = { 2, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	struct in6_addr mine = a6("2001:db8::1"), far = bytes({ 0x2001, 0xdb8, 0x99, 0, 0, 0, 0, 2 }), fresh = a6("2001:db8::5"), group;
	in6_solicited_node(&mine, &group);
	for (int only = 0; only <= 1; only++) {
		nd6_onlink_subnet_only = only;
		if (struct ndnh *nn = nd6_lookup(W.iff, &fresh))
			nd6_drop(nn);
		uint64_t ns = icmp6stat.c[ICMP6S_BAD_NS], na = icmp6stat.c[ICMP6S_BAD_NA], rs = icmp6stat.c[ICMP6S_BAD_RS];
		W.nframes = 0;
		nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, far, group, mine, 0, slla, 8), 40, 32);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_NS] - ns, (uint64_t)only);
		KT_EXPECT_EQ(W.nframes, 1 - only);
		W.nframes = 0;
		nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, fresh, group, mine, 0, slla, 8), 40, 32);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_NS] - ns, (uint64_t)only);
		KT_EXPECT_EQ(W.nframes, 1);
		KT_EXPECT_TRUE(nd6_lookup(W.iff, &fresh) != nullptr);
		nd6_na_input(W.iff, nd_packet(ND_NEIGHBOR_ADVERT, far, mine, far, ND_NA_FLAG_OVERRIDE, tlla, 8), 40, 32);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_NA] - na, (uint64_t)only);
		struct mbuf *r = nd_packet(ND_ROUTER_SOLICIT, far, in6addr_linklocal_allnodes, mine, 0, nullptr, 0);
		r->m_len = r->m_pkthdr.len = 40 + 8;
		be16enc(mtod(r, struct ip6_hdr *)->ip6_plen, 8);
		nd6_rs_input(r, 40, 8);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_RS] - rs, (uint64_t)only);
	}
	nd6_onlink_subnet_only = 0;
}

// Upper-layer reachability hints: a resolved entry becomes REACHABLE;
// unforced hints count only up to net.inet6.icmp6.nd6_maxnudhint since
// the last confirmation, a forced one always; an unresolved entry and a
// route to no neighbour are left alone.
KTEST(Nd6, ReachabilityHintsFromUpperLayers)
{
	KT_ASSERT_TRUE(make());
	struct in6_addr peer = a6("2001:db8::2");
	struct ndnh *nn = learnt_solicitor("2001:db8::2");
	KT_ASSERT_TRUE(nn != nullptr);
	struct rtentry *rt = ip6_rtmatch(IP6_MATCH_ANY, &peer, 0, W.rtb);
	KT_ASSERT_TRUE(rt != nullptr && rt->rt_nh == &nn->nn_rnh);
	const int saved = nd6_maxnudhint;
	struct {
		int max;
		int force;
		bool by_route;
		int16_t after;
	} cases[] = {
		{ 0, 0, true, ND6_LLINFO_STALE },       // none accepted unforced
		{ 0, 1, true, ND6_LLINFO_REACHABLE },
		{ 3, 0, false, ND6_LLINFO_REACHABLE },  // the destination's route in table 0
		{ 3, 0, true, ND6_LLINFO_REACHABLE },
		{ 3, 0, true, ND6_LLINFO_STALE },       // the fourth since the confirmation
		{ 3, 1, true, ND6_LLINFO_REACHABLE },
	};
	for (const auto &c : cases) {
		nd6_maxnudhint = c.max;
		nn->nn_state = ND6_LLINFO_STALE;
		nd6_nud_hint(c.by_route ? rt : nullptr, &peer, c.force);
		KT_EXPECT_EQ(nn->nn_state, c.after);
	}
	// a solicited advertisement confirms it: hints count again from 0
	nd6_na_update(nn, peer_mac, ND_NA_FLAG_SOLICITED);
	KT_EXPECT_EQ(nn->nn_byhint, 0u);
	nn->nn_state = ND6_LLINFO_STALE;
	nd6_nud_hint(rt, nullptr, 0);
	KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_REACHABLE);
	// not yet resolved: no hint makes it reachable
	nn->nn_state = ND6_LLINFO_INCOMPLETE;
	nd6_nud_hint(rt, nullptr, 1);
	KT_EXPECT_EQ(nn->nn_state, ND6_LLINFO_INCOMPLETE);
	nn->nn_state = ND6_LLINFO_STALE;
	// the family's own subnet route is no neighbour
	struct in6_addr other = a6("2001:db8::77");
	nd6_nud_hint(nullptr, &other, 1);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &other) == nullptr);
	nd6_maxnudhint = saved;
}

namespace {

// The source, destination and ICMPv6 flag byte of captured frame i.
struct in6_addr nd_frame_addr(int i, int off)
{
	struct in6_addr a;
	memcpy(&a, W.frames[i].b + off, 16);
	return a;
}

bool nd_same(const struct in6_addr &a, const struct in6_addr &b) { return memcmp(&a, &b, 16) == 0; }

} // namespace

// What solicitations and advertisements leave with: the network-control
// traffic class; no solicitation for a group; the source of the packet
// waiting on the neighbour; an advertisement to the unspecified address
// goes to all nodes unsolicited, one to an unresolved neighbour not at
// all, and its source is the family's, not a proxied target; an engine
// holding replicated state sends neither unless the family asks.
KTEST(Nd6, SolicitationAndAdvertisementOutput)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(add_address("2001:db8::8000", 64), 0);
	struct in6_addr mine = a6("2001:db8::1"), other = a6("2001:db8::8000");
	// a group is never solicited, not even by a probe
	struct in6_addr group = bytes({ 0xff02, 0, 0, 0, 0, 0, 0, 5 });
	W.nframes = 0;
	KT_EXPECT_EQ(nd6_ns_output(W.iff, nullptr, &group, false, nullptr), EINVAL);
	KT_EXPECT_EQ(nd6_ns_output_dad(W.iff, &group), EINVAL);
	KT_EXPECT_EQ(W.nframes, 0);

	// A packet from the other address waits on 2001:db8::9: the
	// retransmitted solicitation comes from that address.
	struct in6_addr far = a6("2001:db8::9");
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 48;
	memset(mtod(m, uint8_t *), 0, 48);
	auto *ip6 = mtod(m, struct ip6_hdr *);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, 8);
	ip6->ip6_nxt = IPPROTO_UDP;
	ip6->ip6_hlim = 64;
	ip6->ip6_src = other;
	ip6->ip6_dst = far;
	(void)ip6_output(m, nullptr, W.rtb, nullptr, 0, nullptr);
	struct ndnh *nn = nd6_lookup(W.iff, &far);
	KT_ASSERT_TRUE(nn != nullptr);
	KT_ASSERT_TRUE(nn->nn_hold != nullptr);
	W.nframes = 0;
	KT_EXPECT_EQ(nd6_ns_output(W.iff, nullptr, &far, false, nullptr), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(frame_type(0), ND_NEIGHBOR_SOLICIT);
	KT_EXPECT_EQ(W.frames[0].b[14], 0x6c);                 // version 6, traffic class 0xc0
	KT_EXPECT_EQ(W.frames[0].b[15] & 0xf0, 0);
	KT_EXPECT_TRUE(nd_same(nd_frame_addr(0, 22), other));

	// to the unspecified address: all nodes, not solicited
	W.nframes = 0;
	struct in6_addr none = {};
	KT_EXPECT_EQ(nd6_na_output(W.iff, &none, &mine,
			 (uint8_t)(ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE), true, nullptr, nullptr),
	    0);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(frame_type(0), ND_NEIGHBOR_ADVERT);
	KT_EXPECT_EQ(W.frames[0].b[14], 0x6c);
	KT_EXPECT_TRUE(nd_same(nd_frame_addr(0, 38), in6addr_linklocal_allnodes));
	KT_EXPECT_EQ(W.frames[0].b[58], ND_NA_FLAG_OVERRIDE);
	// to a neighbour not resolved: nothing, unless its MAC is given
	W.nframes = 0;
	KT_EXPECT_EQ(nd6_na_output(W.iff, &far, &mine, ND_NA_FLAG_SOLICITED, true, nullptr, nullptr), EHOSTUNREACH);
	KT_EXPECT_EQ(W.nframes, 0);
	KT_EXPECT_EQ(nd6_na_output(W.iff, &far, &mine, ND_NA_FLAG_SOLICITED, true, nullptr, peer_mac), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(memcmp(W.frames[0].b, peer_mac, 6), 0);
	// a proxied target is answered from one of the family's addresses
	struct in6_addr proxied = a6("2001:db8::50");
	const uint8_t proxy_mac[6] = { 0x02, 0, 0, 0, 0, 0x50 };
	W.nframes = 0;
	KT_EXPECT_EQ(nd6_na_output(W.iff, &in6addr_linklocal_allnodes, &proxied, ND_NA_FLAG_OVERRIDE, true, proxy_mac,
			 nullptr),
	    0);
	KT_ASSERT_EQ(W.nframes, 1);
	struct in6_addr src = nd_frame_addr(0, 22);
	KT_EXPECT_FALSE(nd_same(src, proxied));
	KT_EXPECT_TRUE(in6_ifa_of(W.iff, &src) != nullptr);
	KT_EXPECT_TRUE(nd_same(nd_frame_addr(0, 62), proxied));
	KT_EXPECT_EQ(memcmp(W.frames[0].b + 80, proxy_mac, 6), 0);

	// a replicating backup leaves both to the master, unless the family
	// sends on a replica
	const uint32_t rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	for (bool sends : { false, true }) {
		if (sends)
			W.iff->iff_flags |= 0x2000;
		W.nframes = 0;
		KT_EXPECT_EQ(nd6_ns_output(W.iff, nullptr, &far, false, nullptr), 0);
		KT_EXPECT_EQ(nd6_na_output(W.iff, &in6addr_linklocal_allnodes, &mine, 0, true, nullptr, nullptr), 0);
		KT_EXPECT_EQ(W.nframes, sends ? 2 : 0);
	}
	W.iff->iff_flags &= ~(uint64_t)0x2000;
	qzv_kernel_caps[QZV_CAP_ISREP0] = rep;
}

// The hourly run draws each family's reachable time again on its own
// counter: a family whose counter has run out now, one with time left
// only an hour later.
KTEST(Nd6, HourlyRunRedrawsReachableTimesPerFamily)
{
	KT_ASSERT_TRUE(make());
	struct iff_t *other = another_unit("ge-0/0/7", 0x07);
	KT_ASSERT_TRUE(other != nullptr);
	struct nd_ifinfo *a = nd6_ifinfo(W.iff), *b = nd6_ifinfo(other);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	KT_EXPECT_EQ(a->recalctm, 0);   // a new family draws at the first run
	a->basereachable = b->basereachable = 40000;
	a->reachable = b->reachable = 999;
	b->recalctm = nd6_recalc_reachtm_interval;
	nd6_slowtimo(nullptr);
	KT_EXPECT_EQ(a->recalctm, nd6_recalc_reachtm_interval);
	KT_EXPECT_GE(a->reachable, 19u);   // 512 x 39 to 1536 x 39 ms
	KT_EXPECT_LE(a->reachable, 59u);
	KT_EXPECT_EQ(b->recalctm, nd6_recalc_reachtm_interval - ND6_SLOWTIMO_S);
	KT_EXPECT_EQ(b->reachable, 999u);
	nd6_slowtimo(nullptr);
	KT_EXPECT_EQ(b->recalctm, nd6_recalc_reachtm_interval);
	KT_EXPECT_LE(b->reachable, 59u);
}

// With learning switched off (net.inet.ip.noneighborlearn, or the
// family's no-ND flag) a solicitor is still answered but not learnt, and
// no solicitation resolves a neighbour; probes of our own addresses go on.
// A router advertisement marks its sender a router, a router
// solicitation clears the mark, a neighbour solicitation leaves it.
KTEST(Nd6, LearningSwitchesAndTheRouterMark)
{
	KT_ASSERT_TRUE(make());
	const uint8_t opt[8] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	struct in6_addr mine = a6("2001:db8::1"), group, far = a6("2001:db8::9");
	in6_solicited_node(&mine, &group);
	const int saved = ipnoneighborlearn;
	for (int how = 0; how < 2; how++) {
		struct in6_addr peer = a6(how == 0 ? "2001:db8::2" : "2001:db8::3");
		if (how == 0)
			ipnoneighborlearn = 1;
		else
			W.iff->iff_flags |= IFF_F_NO_LEARN;
		W.nframes = 0;
		nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, opt, 8), 40, 32);
		KT_ASSERT_EQ(W.nframes, 1);
		KT_EXPECT_EQ(frame_type(0), ND_NEIGHBOR_ADVERT);
		KT_EXPECT_TRUE(nd6_lookup(W.iff, &peer) == nullptr);
		W.nframes = 0;
		KT_EXPECT_EQ(nd6_ns_output(W.iff, nullptr, &far, false, nullptr), 0);
		KT_EXPECT_EQ(W.nframes, 0);
		KT_EXPECT_EQ(nd6_ns_output_dad(W.iff, &mine), 0);
		KT_EXPECT_EQ(W.nframes, 1);
		ipnoneighborlearn = saved;
		W.iff->iff_flags &= ~IFF_F_NO_LEARN;
	}

	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	struct in6_addr router = a6("fe80::2");
	struct ndnh *nn = nd6_cache_lladdr(W.iff, &router, peer_mac, ND_ROUTER_ADVERT);
	KT_ASSERT_TRUE(nn != nullptr);
	KT_EXPECT_EQ(nn->nn_isrouter, 1);
	KT_EXPECT_TRUE(nd6_cache_lladdr(W.iff, &router, peer_mac, ND_NEIGHBOR_SOLICIT) == nn);
	KT_EXPECT_EQ(nn->nn_isrouter, 1);
	KT_EXPECT_TRUE(nd6_cache_lladdr(W.iff, &router, peer_mac, ND_ROUTER_SOLICIT) == nn);
	KT_EXPECT_EQ(nn->nn_isrouter, 0);
}

// A daemon's new address is put on trial unless its family probes nothing
// (flag bit 56) or ND does not run on the port (a media-3 port with device
// flag 0x2000): then it is usable at once and no probe is queued.
KTEST(Nd6, AddressesOnTrialOnlyWhereProbed)
{
	KT_ASSERT_TRUE(make());
	struct {
		const char *addr;
		uint64_t iff_flags;
		uint32_t ifd_flags;
		bool trial;
	} cases[] = {
		{ "2001:db8::11", 0, 0, true },
		{ "2001:db8::12", IFF_F_NO_DAD, 0, false },
		{ "2001:db8::13", 0, 0x2000, false },
	};
	for (const auto &c : cases) {
		W.iff->iff_flags |= c.iff_flags;
		W.dev->ifd_flags |= c.ifd_flags;
		static local_req6 q;
		q = local_req6();
		KT_ASSERT_TRUE(q.make(a6(c.addr)));
		KT_ASSERT_EQ(W.iff->iff_procs->slot[IFFP_IFAREQUEST](W.iff, &q.arg, IFR_ADD), 0);
		KT_ASSERT_TRUE(q.arg.result != nullptr);
		struct in6_ifa *ia = ifatoia6(q.arg.result);
		KT_EXPECT_EQ((ia->ia6_state & IN6A_TENTATIVE) != 0, c.trial);
		KT_EXPECT_EQ(nd6_dad_find(ia) != nullptr, c.trial);
		KT_EXPECT_EQ(in6_addr_is_ready(W.iff, &q.a), !c.trial);
		W.iff->iff_flags &= ~c.iff_flags;
		W.dev->ifd_flags &= ~c.ifd_flags;
	}
}

// A port going down tells its IPv6 family (device bit 2): the address is
// tentative again, and probed again once the port is up. Where the family
// probes nothing the address is usable again at once.
KTEST(Nd6, APortDownAndUpPutsItsAddressBackOnTrial)
{
	KT_ASSERT_TRUE(make());
	for (uint64_t no_dad : { (uint64_t)0, IFF_F_NO_DAD }) {
		static local_req6 q;
		q = local_req6();
		KT_ASSERT_TRUE(q.make(a6(no_dad ? "2001:db8::32" : "2001:db8::31")));
		KT_ASSERT_EQ(W.iff->iff_procs->slot[IFFP_IFAREQUEST](W.iff, &q.arg, IFR_ADD), 0);
		KT_ASSERT_TRUE(q.arg.result != nullptr);
		struct in6_ifa *ia = ifatoia6(q.arg.result);
		// its trial over
		nd6_dad_delete(ia);
		ia->ia6_state &= ~IN6A_TENTATIVE;
		W.iff->iff_flags |= no_dad;
		W.dev->ifd_flags |= 0x1;
		ether_ifchange(W.dev, 0x2);
		KT_EXPECT_TRUE((ia->ia6_state & IN6A_TENTATIVE) != 0);
		KT_EXPECT_TRUE(!in6_addr_is_ready(W.iff, &q.a));
		W.dev->ifd_flags &= ~0x1u;
		ether_ifchange(W.dev, 0x2);
		KT_EXPECT_EQ((ia->ia6_state & IN6A_TENTATIVE) != 0, no_dad == 0);
		KT_EXPECT_EQ(nd6_dad_find(ia) != nullptr, no_dad == 0);
		nd6_dad_delete(ia);
		W.iff->iff_flags &= ~no_dad;
	}
}

// A whole-length (/128) address is refused beside a global one but taken
// beside link-local ones; a prefix that would cover a longer one already
// there is refused.
KTEST(Nd6, WholeLengthAndCoveringPrefixesRefused)
{
	KT_ASSERT_TRUE(make());
	KT_EXPECT_EQ(add_address("2001:db8::7", 128), EADDRNOTAVAIL);
	KT_EXPECT_EQ(add_address("2001:db8::8", 48), EADDRNOTAVAIL);
	KT_ASSERT_EQ(delete_address("2001:db8::1"), 0);
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	KT_EXPECT_EQ(add_address("2001:db8::7", 128), 0);
}

// A daemon's delete of a neighbour the unit does not have goes to the
// fabric's mirror of it (flag 0x01), in fabric mode on a master; with no
// such route, or out of fabric mode, it is EADDRNOTAVAIL.
KTEST(Nd6Fabric, ADeleteWithoutALocalRouteGoesToTheFabric)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_TRUE(wpf != nullptr);
	struct iff_t *fiff = another_unit("torlix", 0x77);
	KT_ASSERT_TRUE(fiff != nullptr);
	struct ifl_t *funit = fiff->iff_ifl;
	KT_ASSERT_EQ(add_address("2001:db8::a", 64, nullptr, 0, fiff), 0);
	static struct iff_procs_t fprocs;
	fabric_own = fiff->iff_procs;
	fprocs = *fabric_own;
	fprocs.slot[IFFP_RTREQUEST] = fabric_rtrequest;
	const uint8_t remote_mac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x42 };
	uint8_t gw[20];
	sdl_of(gw, remote_mac);
	struct in6_addr peer = a6("2001:db8::2"), none = a6("2001:db8::3");
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(nd6_rtrequest(W.rtb, RT_OP_ADD, 128, peer.s6_addr, RTT_IFDEST, funit->ifl_index, RNH_UNICAST,
			 ND6_NHF_PERM, gw, &rt),
	    0);
	fiff->iff_procs = &fprocs;
	uint8_t keep_flags = wpf->nd_flags;
	auto del = [&](const struct in6_addr &a) {
		struct rtentry *out = nullptr;
		return nd6_rtrequest(W.rtb, RT_OP_DELETE, 128, a.s6_addr, RTT_IFDEST, W.unit->ifl_index, RNH_UNICAST, 0,
		    nullptr, &out);
	};
	wpf->nd_flags = (uint8_t)(keep_flags & ~WPF_ND_FABRIC);
	fabric_calls = 0;
	KT_EXPECT_EQ(del(peer), EADDRNOTAVAIL);
	KT_EXPECT_EQ(fabric_calls, 0);
	wpf->nd_flags = (uint8_t)(keep_flags | WPF_ND_FABRIC);
	KT_EXPECT_EQ(del(none), EADDRNOTAVAIL);
	KT_EXPECT_EQ(fabric_calls, 0);
	KT_EXPECT_EQ(del(peer), 0);
	KT_EXPECT_EQ(fabric_calls, 1);
	KT_EXPECT_EQ(fabric_asked.op, RT_OP_DELETE);
	KT_EXPECT_EQ(memcmp(fabric_asked.prefix, peer.s6_addr, 16), 0);
	KT_EXPECT_TRUE((fabric_asked.rt_flags & 0x01) != 0);
	KT_EXPECT_TRUE(nd6_find_remote_route(&peer, W.rtb) == nullptr);
	wpf->nd_flags = keep_flags;
	fiff->iff_procs = fabric_own;
}

namespace {

struct rtentry *nd6t_group_route(const char *addr)
{
	struct in6_addr a = a6(addr), g;
	in6_solicited_node(&a, &g);
	struct rtentry *rt = W.rtb->rtb_ops->rn_find(W.rtb, 128, g.s6_addr, RTT_IF, W.unit->ifl_index, 0, 0);
	return rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == IN_NH_RECV ? rt : nullptr;
}

} // namespace

// Each address receives its solicited-node group through a receive next
// hop of its own, in slot 3 of its messages, on a /128 interface route of
// the unit; addresses whose groups coincide share it, the survivor owning
// it, and the last one going takes it.
KTEST(Nd6, EachAddressReceivesItsSolicitedNodeGroup)
{
	KT_ASSERT_TRUE(make());
	struct rtentry *g1 = nd6t_group_route("2001:db8::1");
	KT_ASSERT_TRUE(g1 != nullptr);
	struct rnh_t *n1 = g1->rt_nh;
	KT_EXPECT_TRUE(W.ifa->ifa_nh[IFA_NH_NET] == n1);
	KT_EXPECT_TRUE(n1->rnh_llinfo == W.ifa);
	KT_EXPECT_TRUE((g1->rt_flags & RTF_RECV_TAG) != 0);
	struct if_obj_entry slots[8] = {};
	ifa_get_iff_nhs(W.ifa, slots, 8);
	KT_EXPECT_EQ(slots[IFA_NH_NET].value, n1->rnh_index);
	// fe80::1 has the same group
	struct ifa_t *ll = nullptr;
	KT_ASSERT_EQ(add_address("fe80::1", 64, &ll), 0);
	KT_EXPECT_TRUE(nd6t_group_route("fe80::1") == g1);
	KT_EXPECT_TRUE(ll->ifa_nh[IFA_NH_NET] == n1);
	struct ifa_t *other = nullptr;
	KT_ASSERT_EQ(add_address("2001:db8::203", 64, &other), 0);
	struct rtentry *g2 = nd6t_group_route("2001:db8::203");
	KT_ASSERT_TRUE(g2 != nullptr && g2 != g1);
	KT_EXPECT_TRUE(other->ifa_nh[IFA_NH_NET] == g2->rt_nh);
	KT_ASSERT_EQ(delete_address("2001:db8::203"), 0);
	KT_EXPECT_TRUE(nd6t_group_route("2001:db8::203") == nullptr);
	KT_ASSERT_EQ(delete_address("2001:db8::1"), 0);
	KT_EXPECT_TRUE(nd6t_group_route("fe80::1") == g1);
	KT_EXPECT_TRUE(n1->rnh_llinfo == ll);
	KT_ASSERT_EQ(delete_address("fe80::1"), 0);
	KT_EXPECT_TRUE(nd6t_group_route("fe80::1") == nullptr);
}

// A numbered family with a whole-length address has no subnet: it takes
// no global prefix beside it, and a daemon's neighbour without a link
// address is made under that address (link-local ones under the family's
// link-local address) instead of being refused.
KTEST(Nd6Request, AFamilyWithoutASubnetTakesNeighboursPerAddress)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(delete_address("2001:db8::1"), 0);
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	KT_EXPECT_EQ(nd6_non_subnetted(W.iff), 0);
	struct in6_addr peer = a6("2001:db8::99");
	struct rtentry *rt = nullptr;
	KT_EXPECT_EQ(nd6_rtrequest(W.rtb, RT_OP_ADD, 128, peer.s6_addr, RTT_IFDEST, W.unit->ifl_index, RNH_UNICAST, 0,
			 nullptr, &rt),
	    EADDRNOTAVAIL);
	struct ifa_t *mine = nullptr;
	KT_ASSERT_EQ(add_address("2001:db8::7", 128, &mine), 0);
	KT_EXPECT_EQ(nd6_non_subnetted(W.iff), 1);
	KT_EXPECT_EQ(add_address("2001:db8::8", 64), EADDRNOTAVAIL);
	rt = nullptr;
	KT_ASSERT_EQ(nd6_rtrequest(W.rtb, RT_OP_ADD, 128, peer.s6_addr, RTT_IFDEST, W.unit->ifl_index, RNH_UNICAST, 0,
			 nullptr, &rt),
	    0);
	KT_ASSERT_TRUE(rt != nullptr);
	struct ndnh *nn = nd6_lookup(W.iff, &peer);
	KT_ASSERT_TRUE(nn != nullptr);
	KT_EXPECT_TRUE(nn->nn_rnh.rnh_llinfo == static_cast<struct rnh_t *>(mine->ifa_nh[IFA_NH_LOCAL])->rnh_llinfo);
	struct rnh_t *out = nullptr;
	uint8_t sa[28] = { 28, AF_INET6_FAMILY };
	struct in6_addr other = a6("2001:db8::98");
	memcpy(sa + 8, other.s6_addr, 16);
	KT_EXPECT_EQ(nd6_nhrequest(W.rtb, W.iff, RNH_UNICAST, 0, 0, sa, 0, &out), 0);
	KT_EXPECT_TRUE(out != nullptr && nd6_lookup(W.iff, &other) != nullptr);
	KT_ASSERT_EQ(delete_address("2001:db8::7"), 0);
	KT_EXPECT_EQ(nd6_non_subnetted(W.iff), 0);
}

namespace {

// The ICMPv6 frames of one type captured since mark, and whether one of
// them is an advertisement for target.
bool nd6t_advertised(int mark, const char *target)
{
	struct in6_addr t = a6(target);
	for (int i = mark; i < W.nframes; i++)
		if (frame_type(i) == ND_NEIGHBOR_ADVERT && memcmp(W.frames[i].b + 62, t.s6_addr, 16) == 0)
			return true;
	return false;
}

// A family change of its flags alone, as a daemon's family request makes it.
int nd6t_family_flags(uint64_t flags)
{
	struct iff_t *out = nullptr;
	return in6_ether_iffconfig(W.unit, W.iff, IFR_CHANGE, 0, flags, 0, &out);
}

inline constexpr uint64_t ND6T_FAMILY_DOWN = 0x8;

} // namespace

// The solicited-node route of an address shows the group joined while the
// port filters the group for some address receiving through it; a port of
// media 24 filters nothing and its routes show nothing.
KTEST(Nd6, AJoinedGroupMarksItsRoute)
{
	KT_ASSERT_TRUE(make());
	struct rtentry *g1 = nd6t_group_route("2001:db8::1");
	KT_ASSERT_TRUE(g1 != nullptr);
	KT_EXPECT_TRUE((g1->rt_flags & RTF_GROUP_JOINED) != 0);
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	KT_ASSERT_EQ(delete_address("2001:db8::1"), 0);
	KT_EXPECT_TRUE(nd6t_group_route("fe80::1") == g1);
	KT_EXPECT_TRUE((g1->rt_flags & RTF_GROUP_JOINED) != 0);
	struct iff_t *other = another_unit("ge-0/0/7", 7);
	KT_ASSERT_TRUE(other != nullptr);
	other->iff_ifl->ifl_dev->ifd_media.ifm_type = 24;
	KT_ASSERT_EQ(add_address("2001:db8::7", 64, nullptr, 0, other), 0);
	struct in6_addr a = a6("2001:db8::7"), g;
	in6_solicited_node(&a, &g);
	struct rtentry *g7 = W.rtb->rtb_ops->rn_find(W.rtb, 128, g.s6_addr, RTT_IF, other->iff_ifl->ifl_index, 0, 0);
	KT_ASSERT_TRUE(g7 != nullptr);
	KT_EXPECT_EQ(g7->rt_flags & RTF_GROUP_JOINED, 0u);
	KT_EXPECT_EQ(delete_address("2001:db8::7", other), 0);
}

// A family going down retypes its subnet route and the host routes under
// it, keeping what it learnt; up restores them. Down with its unit down
// too, a learnt neighbour nothing else holds goes, and one still held
// fails, forgetting its link address.
KTEST(Nd6, AFamilyDownRetypesItsRoutesAndALinkDownFailsItsNeighbours)
{
	KT_ASSERT_TRUE(make());
	struct ndnh *nn = learnt_solicitor("2001:db8::2");
	KT_ASSERT_TRUE(nn != nullptr && nn->nn_have_mac);
	struct rtentry *host = nn->nn_rnh.rnh_rt, *local = ifatoia6(W.ifa)->ia6_ifroute;
	struct rtentry *subnet = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_DEST])->rnh_rt;
	KT_ASSERT_TRUE(host != nullptr && local != nullptr && subnet != nullptr);
	KT_EXPECT_EQ(host->rt_type, RTT_IFDEST);
	KT_ASSERT_EQ(nd6t_family_flags(ND6T_FAMILY_DOWN), 0);
	KT_EXPECT_TRUE((W.iff->iff_flags & ND6T_FAMILY_DOWN) != 0);
	KT_EXPECT_EQ(subnet->rt_type, RTT_IF_DOWN);
	KT_EXPECT_EQ(host->rt_type, RTT_IFDEST_DOWN);
	KT_EXPECT_EQ(local->rt_type, RTT_IFDEST_DOWN);
	KT_EXPECT_TRUE(nn->nn_have_mac);
	KT_EXPECT_EQ(nn->nn_rnh.rnh_type, RNH_UNICAST);
	KT_ASSERT_EQ(nd6t_family_flags(0), 0);
	KT_EXPECT_EQ(subnet->rt_type, RTT_IF);
	KT_EXPECT_EQ(host->rt_type, RTT_IFDEST);
	KT_EXPECT_EQ(local->rt_type, RTT_IFDEST);

	// the unit down as well: one held by another route fails, the other goes
	struct ndnh *held = learnt_solicitor("2001:db8::3");
	KT_ASSERT_TRUE(held != nullptr && held != nn);
	struct in6_addr gone = nn->nn_sin6.sin6_addr;
	KT_ASSERT_EQ(rnh_ref_take(&held->nn_rnh), 0);
	W.unit->ifl_flags |= 0x1;
	KT_ASSERT_EQ(nd6t_family_flags(ND6T_FAMILY_DOWN), 0);
	KT_EXPECT_TRUE(W.rtb->rtb_ops->rn_find(W.rtb, 128, gone.s6_addr, RTT_IFDEST, W.unit->ifl_index, 0, 0) == nullptr);
	KT_EXPECT_TRUE(W.rtb->rtb_ops->rn_find(W.rtb, 128, gone.s6_addr, RTT_IFDEST_DOWN, W.unit->ifl_index, 0, 0) ==
	    nullptr);
	KT_EXPECT_EQ(held->nn_state, ND6_LLINFO_FAILED);
	KT_EXPECT_EQ(held->nn_rnh.rnh_type, IN_NH_REJECT);
	KT_EXPECT_EQ(held->nn_have_mac, 0);
	KT_EXPECT_EQ(held->nn_rnh.rnh_rt->rt_type, RTT_IFDEST_DOWN);
	W.unit->ifl_flags &= ~0x1u;
	KT_ASSERT_EQ(nd6t_family_flags(0), 0);
	KT_EXPECT_EQ(held->nn_rnh.rnh_rt->rt_type, RTT_IFDEST);
	rnh_ref_drop(&held->nn_rnh);
}

// A new station address: each resolved entry takes it as its link
// header's source through the family's setlocal slot, and the usable
// addresses are advertised, not one still on trial. The slot gives an
// entry any source the caller names.
KTEST(Nd6, ANewStationAddressIsEachEntrysSourceAndIsAdvertised)
{
	KT_ASSERT_TRUE(make());
	struct ndnh *nn = learnt_solicitor("2001:db8::2");
	KT_ASSERT_TRUE(nn != nullptr);
	struct ifa_t *trial = nullptr;
	KT_ASSERT_EQ(add_address("2001:db8::5", 64, &trial), 0);
	ifatoia6(trial)->ia6_state |= IN6A_TENTATIVE;
	const uint8_t fresh[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x31 };
	memcpy(W.ed.ed_mac, fresh, 6);
	int mark = W.nframes;
	nd6_ifaddrchange(W.iff);
	KT_EXPECT_TRUE(nd6t_advertised(mark, "2001:db8::1"));
	KT_EXPECT_FALSE(nd6t_advertised(mark, "2001:db8::5"));
	KT_EXPECT_TRUE(nn->nn_src_set && memcmp(nn->nn_src, fresh, 6) == 0);
	const uint8_t *rw = nullptr;
	KT_ASSERT_TRUE(nd6_getrewrite(&nn->nn_rnh, 0, &rw) >= 14 && rw != nullptr);
	KT_EXPECT_EQ(memcmp(rw + 6, fresh, 6), 0);

	const uint8_t virt[6] = { 0x00, 0x00, 0x5e, 0x00, 0x02, 0x07 };
	iff_proc_t setlocal = iffp6_slot(W.iff, IFFP6_SETLOCAL);
	KT_ASSERT_TRUE(setlocal != nullptr);
	struct in_ether_setlocal_args args = { &nn->nn_rnh, virt };
	KT_EXPECT_EQ(setlocal(W.iff, &args, 0), 0);
	struct in_ether_setlocal_args bad = { static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_LOCAL]), virt };
	KT_EXPECT_EQ(setlocal(W.iff, &bad, 0), EINVAL);
	mark = W.nframes;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = (int)sizeof(struct ip6_hdr);
	memset(mtod(m, void *), 0, sizeof(struct ip6_hdr));
	mtod(m, uint8_t *)[0] = 0x60;
	KT_EXPECT_EQ(nn->nn_rnh.rnh_output(&nn->nn_rnh, m, 0), 0);
	KT_ASSERT_EQ(W.nframes, mark + 1);
	KT_EXPECT_EQ(memcmp(W.frames[mark].b + 6, virt, 6), 0);
	KT_EXPECT_EQ(memcmp(W.frames[mark].b, peer_mac, 6), 0);
}

namespace {

int nd6t_add_virtual(const char *text, uint16_t bits, const uint8_t *mac, struct ifa_t **out)
{
	struct in6_ifareq r = {};
	r.llen = 128;
	r.local = a6(text);
	r.dlen = 64;
	r.dst = a6("2001:db8::0");
	r.vmac_len = bits;
	r.vmac = mac;
	return in6_ether_ifa_add(W.iff, &r, out);
}

} // namespace

// A virtual router's address keeps its MAC in a record of its own: the port
// takes frames to the MAC while the address lasts, a solicitation for it
// is answered with that MAC, and a length other than 48 bits is refused
// with nothing left behind.
KTEST(Nd6, AVirtualRoutersAddressAnswersWithItsMac)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(i802_filter_init(&W.dev->ifd_filter, our_mac, M_WAITOK), 0);
	const uint8_t vmac[6] = { 0x00, 0x00, 0x5e, 0x00, 0x02, 0x09 };
	struct ifa_t *v = nullptr;
	KT_EXPECT_EQ(nd6t_add_virtual("2001:db8::9", 32, vmac, &v), ENOMEM);
	KT_EXPECT_TRUE(in6_ifa_of(W.iff, &(const struct in6_addr &)a6("2001:db8::9")) == nullptr);
	KT_EXPECT_TRUE(i802_filter_find(&W.dev->ifd_filter, 48, vmac) == nullptr);
	KT_ASSERT_EQ(nd6t_add_virtual("2001:db8::9", 48, vmac, &v), 0);
	KT_ASSERT_TRUE(v != nullptr);
	const struct in6_ifa *ia = ifatoia6(v);
	KT_EXPECT_TRUE((v->ifa_flags & IFAF_VIRTUAL) != 0);
	KT_ASSERT_TRUE(ia->ia6_vmac != nullptr);
	KT_EXPECT_EQ(ia->ia6_vmac->kind, IN6_VMAC_KIND);
	KT_EXPECT_EQ(ia->ia6_vmac->len, IN6_VMAC_BITS);
	KT_EXPECT_TRUE(i802_filter_find(&W.dev->ifd_filter, 48, vmac) != nullptr);
	// a neighbour's solicitation is answered with the virtual MAC
	const uint8_t opt[8] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	struct in6_addr peer = a6("2001:db8::2"), target = a6("2001:db8::9"), group;
	in6_solicited_node(&target, &group);
	int mark = W.nframes;
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, target, 0, opt, 8), 40, 32);
	bool answered = false;
	for (int i = mark; i < W.nframes; i++)
		if (frame_type(i) == ND_NEIGHBOR_ADVERT && memcmp(W.frames[i].b + 62, target.s6_addr, 16) == 0 &&
		    W.frames[i].b[78] == ND_OPT_TARGET_LINKADDR && memcmp(W.frames[i].b + 80, vmac, 6) == 0)
			answered = true;
	KT_EXPECT_TRUE(answered);
	KT_ASSERT_EQ(delete_address("2001:db8::9"), 0);
	KT_EXPECT_TRUE(i802_filter_find(&W.dev->ifd_filter, 48, vmac) == nullptr);
}

// A numbered family's whole-length address makes it a donor of its own
// unit; its delete ends that. A family deleted with such an
// address still on it leaves no donor record behind.
KTEST(Nd6Request, TheFirstWholeLengthAddressMakesTheFamilyItsOwnDonor)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(delete_address("2001:db8::1"), 0);
	KT_ASSERT_EQ(add_address("fe80::1", 64), 0);
	KT_EXPECT_TRUE(W.iff->iff_unnum == nullptr);
	KT_ASSERT_EQ(add_address("2001:db8::7", 128), 0);
	KT_ASSERT_TRUE(W.iff->iff_unnum != nullptr);
	KT_EXPECT_EQ(W.iff->iff_unnum->iff_un_donor_idx, W.unit->ifl_index);
	KT_EXPECT_EQ(W.iff->iff_kflags & (IFF_UNNUM_DONOR | IFF_UNNUM_DONOR_SELF), IFF_UNNUM_DONOR | IFF_UNNUM_DONOR_SELF);
	KT_EXPECT_TRUE(iff_unnum_donor_of(W.iff) != nullptr);
	// a refused add leaves it
	struct iff_un *un = W.iff->iff_unnum;
	KT_EXPECT_EQ(add_address("2001:db8::8", 128), EADDRNOTAVAIL);
	KT_EXPECT_TRUE(W.iff->iff_unnum == un);
	KT_ASSERT_EQ(delete_address("2001:db8::7"), 0);
	KT_EXPECT_TRUE(W.iff->iff_unnum == nullptr);
	KT_EXPECT_EQ(W.iff->iff_kflags & (IFF_UNNUM_DONOR | IFF_UNNUM_DONOR_SELF), 0);
	// the family goes with a whole-length address on it
	KT_ASSERT_EQ(add_address("2001:db8::9", 128), 0);
	KT_EXPECT_EQ(in6_ether_iffconfig(W.unit, W.iff, IFR_DELETE, 0, 0, 0, nullptr), 0);
	struct iff_t *again = nullptr;
	KT_ASSERT_EQ(in6_ether_iffconfig(W.unit, nullptr, IFR_ADD, 0, 0, 0, &again), 0);
	KT_EXPECT_TRUE(again->iff_unnum == nullptr && (again->iff_kflags & IFF_UNNUM_DONOR) == 0);
}

// An advertisement naming a group address as the target's link-layer
// address is refused and counted: the entry keeps the neighbour's own MAC
// (a group MAC would send its unicast traffic to every port of the group).
KTEST(Nd6, AGroupTargetLinkLayerAddressIsRefused)
{
	KT_ASSERT_TRUE(make());
	struct ndnh *nn = learnt_solicitor("2001:db8::2");
	KT_ASSERT_TRUE(nn != nullptr && nn->nn_have_mac);
	const uint8_t opt[8] = { ND_OPT_TARGET_LINKADDR, 1, 0x33, 0x33, 0x00, 0x00, 0x00, 0x01 };
	struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1");
	const uint64_t bad = icmp6stat.c[ICMP6S_BAD_NA];
	nd6_na_input(W.iff, nd_packet(ND_NEIGHBOR_ADVERT, peer, mine, peer, ND_NA_FLAG_OVERRIDE | ND_NA_FLAG_SOLICITED,
	    opt, 8), 40, 32);
	KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_NA], bad + 1);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, peer_mac, 6), 0);
}

// Solicitations and advertisements are taken only on the media that run
// neighbour discovery; elsewhere they go silently, counted nowhere.
KTEST(Nd6, MessagesTakenOnlyWhereNeighbourDiscoveryRuns)
{
	KT_ASSERT_TRUE(make());
	const uint8_t opt[8] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1"), group;
	in6_solicited_node(&mine, &group);
	const struct {
		uint8_t media, link;
		uint16_t porttype;
		uint32_t flags;
		uint8_t encaps;
		bool taken;
	} cases[] = {
		{ 3, 0, 0, 0, 0, true },
		{ 3, 0, 0, 0x2000, 0, false },   // a virtual-node path port
		{ 39, 0, 0, 0, 0, true },
		{ 39, 0, 0, 0x2000, 0, false },
		{ 33, 0, 0, 0, 0, true },
		{ 9, 0, 0, 0, 41, true },
		{ 9, 0, 0, 0, 0, false },
		{ 24, 0, 0, 0, 14, true },
		{ 24, 0, 0, 0, 57, true },
		{ 24, 0, 0, 0, 2, false },
		{ 0, 0, 107, 0, 0, true },    // a demultiplexing device
		{ 0, 90, 13, 0, 0, true },    // a pseudo-service device
		{ 0, 0, 13, 0, 0, false },
		{ 71, 0, 106, 0, 0, true },   // VLAN devices
		{ 72, 0, 106, 0, 0, true },
		{ 80, 0, 80, 0, 0, true },    // IRB
		{ 20, 0, 37, 0, 0, false },   // a label-switched interface
		{ 131, 0, 0, 0, 0, false },   // a point-to-point tunnel
	};
	const struct ifmedia_t keep = W.dev->ifd_media;
	for (const auto &c : cases) {
		W.dev->ifd_media.ifm_type = c.media;
		W.dev->ifd_media.ifm_link = c.link;
		W.dev->ifd_media.ifm_porttype = c.porttype;
		W.dev->ifd_flags |= c.flags;
		W.unit->ifl_encaps = c.encaps;
		W.nframes = 0;
		const uint64_t bad_ns = icmp6stat.c[ICMP6S_BAD_NS], bad_na = icmp6stat.c[ICMP6S_BAD_NA];
		nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, peer, group, mine, 0, opt, 8), 40, 32);
		KT_EXPECT_EQ(W.nframes, c.taken ? 1 : 0);
		// a bad advertisement is counted only where it is taken
		nd6_na_input(W.iff, nd_packet(ND_NEIGHBOR_ADVERT, peer, mine, peer, 0, opt, 8, 64), 40, 32);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_NA] - bad_na, c.taken ? 1u : 0u);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_NS], bad_ns);
		// router messages likewise: a wrong hop limit is counted only
		// where they are taken
		const uint64_t bad_rs = icmp6stat.c[ICMP6S_BAD_RS], bad_ra = icmp6stat.c[ICMP6S_BAD_RA];
		nd6_rs_input(nd_packet(ND_ROUTER_SOLICIT, peer, group, mine, 0, opt, 8, 64), 40, 32);
		nd6_ra_input(nd_packet(ND_ROUTER_ADVERT, peer, mine, peer, 0, opt, 8, 64), 40, 32);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_RS] - bad_rs, c.taken ? 1u : 0u);
		KT_EXPECT_EQ(icmp6stat.c[ICMP6S_BAD_RA] - bad_ra, c.taken ? 1u : 0u);
		W.dev->ifd_flags &= ~c.flags;
	}
	W.dev->ifd_media = keep;
	W.unit->ifl_encaps = 0;
}

// A prefix another address joins takes the one named preferred as its
// parent, and its neighbours follow; when the parent goes and only a
// virtual address remains, the prefix and its neighbours move to that one
// (before, they kept the deleted address's freed local next hop).
KTEST(Nd6, APrefixMovesToTheAddressesThatRemain)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(delete_address("2001:db8::1"), 0);
	KT_ASSERT_EQ(i802_filter_init(&W.dev->ifd_filter, our_mac, M_WAITOK), 0);
	const uint8_t vmac[6] = { 0x00, 0x00, 0x5e, 0x00, 0x02, 0x09 };
	struct ifa_t *v = nullptr, *o = nullptr;
	KT_ASSERT_EQ(nd6t_add_virtual("2001:db8::9", 48, vmac, &v), 0);
	auto *prefix = static_cast<struct rnh_t *>(v->ifa_nh[IFA_NH_DEST]);
	KT_ASSERT_TRUE(prefix != nullptr);
	auto parent_of = [](const struct ifa_t *a) {
		return static_cast<const void *>(static_cast<struct rnh_t *>(a->ifa_nh[IFA_NH_LOCAL])->rnh_addr);
	};
	KT_EXPECT_EQ(prefix->rnh_llinfo, parent_of(v));
	KT_ASSERT_EQ(add_address("2001:db8::1", 64, &o), 0);
	KT_ASSERT_TRUE(o->ifa_nh[IFA_NH_DEST] == prefix);
	KT_EXPECT_TRUE((o->ifa_flags & IFAF_CURRENT_PREFERRED) != 0);
	KT_EXPECT_EQ(prefix->rnh_llinfo, parent_of(o));
	struct ndnh *nn = learnt_solicitor("2001:db8::2");
	KT_ASSERT_TRUE(nn != nullptr);
	KT_EXPECT_EQ(nn->nn_rnh.rnh_llinfo, parent_of(o));
	KT_ASSERT_EQ(delete_address("2001:db8::1"), 0);
	KT_EXPECT_EQ(prefix->rnh_llinfo, parent_of(v));
	KT_EXPECT_EQ(nn->nn_rnh.rnh_llinfo, parent_of(v));
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &(const struct in6_addr &)a6("2001:db8::2")) == nn);
	KT_ASSERT_EQ(delete_address("2001:db8::9"), 0);
}

// One solicitation at a time: to the solicited-node group or, unicast,
// to the neighbour itself; none before the entry's expiry, past the
// round's limit, or where no neighbour is learnt; a failed entry asked
// again becomes incomplete. A request's round follows the family's
// retransmission time as the timer's rounds do.
KTEST(Nd6, SolicitationsOneAtATimeWithinTheirLimits)
{
	KT_ASSERT_TRUE(make());
	struct in6_addr peer = a6("2001:db8::45");
	struct rnh_t *resolve = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_DEST]);
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(nd6_resolve(nullptr, resolve, 0, 128, peer.s6_addr, &rt), 0);
	struct ndnh *nn = ndnh_of(rt->rt_nh);
	struct nd_ifinfo *ndi = nd6_ifinfo(W.iff);
	KT_ASSERT_TRUE(ndi != nullptr);
	const uint32_t retrans = ndi->retrans;
	ndi->retrans = 4000;
	struct in6_addr group;
	in6_solicited_node(&peer, &group);
	struct {
		const char *what;
		int16_t state;
		uint8_t asked;
		int expire;                        // seconds from now
		bool unicast, nolearn, family_nolearn;
		bool sent;
	} cases[] = {
		{ "failed, asked afresh", ND6_LLINFO_FAILED, 0, 0, false, false, false, true },
		{ "before its expiry", ND6_LLINFO_INCOMPLETE, 1, 3, false, false, false, false },
		{ "round used up", ND6_LLINFO_INCOMPLETE, (uint8_t)nd6_mmaxtries, 0, false, false, false, false },
		{ "probe of a stale neighbour", ND6_LLINFO_PROBE, 1, 0, true, false, false, true },
		{ "probes used up", ND6_LLINFO_PROBE, (uint8_t)nd6_umaxtries, 0, true, false, false, false },
		{ "no neighbour learning", ND6_LLINFO_FAILED, 0, 0, false, true, false, false },
		{ "a family that learns none", ND6_LLINFO_FAILED, 0, 0, false, false, true, false },
	};
	for (const auto &c : cases) {
		W.nframes = 0;
		const uint32_t now = nd6_uptime();
		nn->nn_state = c.state;
		nn->nn_asked = c.asked;
		nn->nn_expire = c.expire != 0 ? now + (uint32_t)c.expire : 0;
		ipnoneighborlearn = c.nolearn;
		if (c.family_nolearn)
			W.iff->iff_flags |= IFF_F_NO_LEARN;
		const bool sent = nd6_send_ns(nn, c.unicast);
		ipnoneighborlearn = 0;
		W.iff->iff_flags &= ~IFF_F_NO_LEARN;
		if (sent != c.sent)
			printf("case %s\n", c.what);
		KT_EXPECT_EQ(sent, c.sent);
		KT_EXPECT_EQ(W.nframes, c.sent ? 1 : 0);
		if (!c.sent) {
			KT_EXPECT_EQ((int)nn->nn_asked, (int)c.asked);
			continue;
		}
		KT_EXPECT_EQ((int)nn->nn_asked, c.asked + 1);
		KT_EXPECT_EQ(nn->nn_expire, now + 4);
		KT_EXPECT_EQ(nn->nn_state, c.state < 0 ? ND6_LLINFO_INCOMPLETE : c.state);
		KT_EXPECT_EQ(frame_type(0), ND_NEIGHBOR_SOLICIT);
		KT_EXPECT_EQ(memcmp(W.frames[0].b + 38, c.unicast ? &peer : &group, 16), 0);
		KT_EXPECT_EQ(memcmp(W.frames[0].b + 62, &peer, 16), 0);
	}

	// a daemon's permanent neighbour given back while a route still uses
	// it is asked for again in a round of the family's pace
	struct in6_addr fixed = a6("2001:db8::46");
	uint8_t gw[20];
	sdl_of(gw, peer_mac);
	struct rtentry *frt = nullptr;
	KT_ASSERT_EQ(nd6_rtrequest(W.rtb, RT_OP_ADD, 128, fixed.s6_addr, RTT_IFDEST, W.unit->ifl_index, RNH_UNICAST,
			 ND6_NHF_PERM, gw, &frt),
	    0);
	struct ndnh *p = nd6_lookup(W.iff, &fixed);
	KT_ASSERT_TRUE(p != nullptr);
	rnh_ref_take(&p->nn_rnh);
	W.nframes = 0;
	const uint32_t now = nd6_uptime();
	KT_ASSERT_EQ(nd6_rtrequest(W.rtb, RT_OP_DELETE, 128, fixed.s6_addr, RTT_IFDEST, W.unit->ifl_index, RNH_UNICAST,
			 0, nullptr, nullptr),
	    0);
	KT_EXPECT_EQ(p->nn_state, ND6_LLINFO_INCOMPLETE);
	KT_EXPECT_EQ((int)p->nn_asked, 1);
	KT_EXPECT_EQ(p->nn_expire, now + 4);
	KT_EXPECT_EQ(W.nframes, 1);
	rnh_ref_drop(&p->nn_rnh);
	ndi->retrans = retrans;
}

namespace {

bool log_has(u_int seq, const char *text)
{
	static char got[8192];
	mbt::log_since(seq, got, sizeof(got));
	return strstr(got, text) != nullptr;
}

} // namespace

// An unnumbered borrower's clean-up drops a neighbour entry with its host
// route and leaves the family's other next hops alone.
KTEST(Nd6, TheUnnumberedCleanUpDropsOnlyNeighbourEntries)
{
	KT_ASSERT_TRUE(make());
	struct in6_addr peer = a6("2001:db8::4");
	struct rnh_t *resolve = static_cast<struct rnh_t *>(W.ifa->ifa_nh[IFA_NH_DEST]);
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(nd6_resolve(nullptr, resolve, 0, 128, peer.s6_addr, &rt), 0);
	struct ndnh *nn = ndnh_of(rt->rt_nh);
	KT_EXPECT_EQ(iff_unnum_rnh_cleanup(resolve, AF_INET6_FAMILY), 0);
	KT_EXPECT_TRUE(W.ifa->ifa_nh[IFA_NH_DEST] == resolve);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &peer) == nn);
	KT_EXPECT_EQ(iff_unnum_rnh_cleanup(&nn->nn_rnh, AF_INET6_FAMILY), 0);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &peer) == nullptr);
	KT_EXPECT_EQ(W.rtb->rtb_ops->rn_match(W.rtb, RN_MATCH_FWD, 128, peer.s6_addr, 0)->rt_plen, 64);
}

// A neighbour next hop that never reached the table gives back what it
// took: a local-MAC entry's MAC leaves the port's accepted addresses.
KTEST(Nd6, ANeverAttachedEntryReleasesItsMac)
{
	KT_ASSERT_TRUE(make());
	KT_ASSERT_EQ(i802_filter_init(&W.dev->ifd_filter, our_mac, M_WAITOK), 0);
	const uint8_t mac[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x44 };
	struct rnh_t *nh = rnh_alloc2(sizeof(struct ndnh), 0, RNH_SCOPE_PUBLIC);
	KT_ASSERT_TRUE(nh != nullptr);
	struct ndnh *nn = ndnh_of(nh);
	nh->rnh_type = RNH_DISCARD;
	nh->rnh_iff = W.iff;
	nh->rnh_af = AF_INET6_FAMILY;
	memcpy(nn->nn_mac, mac, 6);
	KT_ASSERT_EQ(nd6_add_mac(W.dev, mac, W.unit), 0);
	nn->nn_mac_accepted = 1;
	KT_EXPECT_TRUE(i802_filter_find(&W.dev->ifd_filter, 48, mac) != nullptr);
	nd6_nh_free(nh);
	KT_EXPECT_TRUE(i802_filter_find(&W.dev->ifd_filter, 48, mac) == nullptr);
}

// The family's own next hops: receive and discard output only, each with
// its output and the prefix's bytes of the address; a unicast one is
// refused with its log line, any other kind silently.
KTEST(Nd6, TheFamilysOwnNextHopsAreReceiveOrDiscardOutput)
{
	KT_ASSERT_TRUE(make());
	int klog = kt_klog_open();
	KT_ASSERT_TRUE(klog >= 0);
	struct in6_addr a = a6("2001:db8::5");
	struct nh_case {
		uint8_t kind;
		int plen;
		rnh_output_t output;   // null: refused
	} cases[] = {
		{ IN_NH_RECV, 128, in6_recv_output },
		{ IN_NH_RECV, 64, in6_recv_output },
		{ ND6_NH_DISCARD_OUT, 128, discard_output },
		{ RNH_UNICAST, 128, nullptr },
		{ RNH_HOLD, 128, nullptr },
		{ IN_NH_REJECT, 128, nullptr },
	};
	for (const nh_case &c : cases) {
		u_int seq = msgbufp->write_seq;
		struct rnh_t *nh = nd6_nhalloc(c.kind, W.iff, &a, (uint16_t)c.plen, IF_OBJ_IFA, IFA_NH_ANYCAST);
		bool logged = log_has(seq, "nd6_nhalloc: tried to allocate nexthop of type RNH_UNICAST");
		KT_EXPECT_EQ(logged, (c.kind == RNH_UNICAST));
		if (c.output == nullptr) {
			KT_EXPECT_TRUE(nh == nullptr);
			continue;
		}
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_EQ(nh->rnh_type, c.kind);
		KT_EXPECT_TRUE(nh->rnh_output == c.output);
		KT_EXPECT_TRUE(nh->rnh_iff == W.iff);
		const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(nh->rnh_addr);
		KT_EXPECT_EQ(sin6->sin6_len, sizeof(struct sockaddr_in6));
		KT_EXPECT_EQ(sin6->sin6_family, AF_INET6_FAMILY);
		struct in6_addr want = {};
		memcpy(want.s6_addr, a.s6_addr, (size_t)(c.plen + 7) / 8);
		KT_EXPECT_EQ(memcmp(&sin6->sin6_addr, &want, 16), 0);
		KT_EXPECT_TRUE(nhid_lookup_idx_exact(nh->rnh_index) == (uintptr_t)nh);
		in_subnet_discard_free(W.rtb, nh);
	}
	kt_klog_close(klog);
}

// The packet dump: the length, then each buffer's bytes in lines of 16
// with a blank after each eighth.
KTEST(Nd6, ThePacketDumpShowsEachBuffersBytes)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	KT_ASSERT_TRUE(m != nullptr);
	for (int i = 0; i < 20; i++)
		mtod(m, uint8_t *)[i] = (uint8_t)i;
	m->m_len = m->m_pkthdr.len = 20;
	int klog = kt_klog_open();
	KT_ASSERT_TRUE(klog >= 0);
	u_int seq = msgbufp->write_seq;
	nd6_mbufdump(m);
	KT_EXPECT_TRUE(log_has(seq, "nd6_mbufdump(): pkt (20)\n"));
	// (the message buffer marks each line with its priority)
	KT_EXPECT_TRUE(log_has(seq, "\t0 1 2 3 4 5 6 7  8 9 a b c d e f \n<6>\t10 11 12 13 \n"));
	kt_klog_close(klog);
	m_freem(m);
}

// A composite's hints may retag a member's family: an address's local next
// hop so retagged is still the address's, shared, found and freed as the
// family's own (it was lost to the family's list and its memory reused).
KTEST(In6Local, ALocalNextHopRetaggedByAHintStaysTheFamilys)
{
	KT_ASSERT_TRUE(make());
	struct in6_addr a = a6("2001:db8::1");
	struct rnh_t *nh = in6_nhlocal_find(0, &a);
	KT_ASSERT_TRUE(nh != nullptr);
	struct rnh_pfe_info hint = {0, 55, null_ifl_idx, 0, 0};
	KT_EXPECT_EQ(rnh_set_af_flags_and_pfe(nh, &hint), 0);
	KT_EXPECT_EQ(nh->rnh_af, 55);
	KT_EXPECT_EQ(in6_nhlocal_refs(nh), 1u);
	KT_EXPECT_TRUE(in6_local_ifaget(0, &a, 128) != nullptr);
	// A second owner of the same local address takes the same next hop.
	struct rnh_t *again = nullptr;
	KT_ASSERT_EQ(in6_nhlocal(&a, W.iff, &again, nullptr, 0), 0);
	KT_EXPECT_TRUE(again == nh);
	KT_EXPECT_EQ(in6_nhlocal_refs(nh), 2u);
	in6_nhfree(nh, W.iff);
	KT_EXPECT_EQ(in6_nhlocal_refs(nh), 1u);
	// The address's delete frees it and takes it off the list.
	KT_ASSERT_EQ(delete_address("2001:db8::1"), 0);
	KT_EXPECT_TRUE(in6_nhlocal_find(0, &a) == nullptr);
	KT_EXPECT_TRUE(in6_local_ifaget(0, &a, 128) == nullptr);
	KT_EXPECT_EQ(add_address("2001:db8::1", 64), 0);
	KT_EXPECT_TRUE(in6_nhlocal_find(0, &a) != nullptr);
}

namespace {

// The ND record of the first message queued on a raw interface socket
// (its control records first); false when none is queued.
bool queued_snd_record(struct socket *so, struct nd6_snd_params *out, uint8_t *type_at_offset)
{
	struct mbuf *c = so->so_rcv.sb_mb;
	if (c == nullptr || c->m_type != MT_CONTROL)
		return false;
	const uint8_t *p = mtod(c, const uint8_t *);
	for (int off = 0; off + 12 <= c->m_len;) {
		const uint32_t len = le32dec(p + off);
		if (len < 12)
			return false;
		if (le32dec(p + off + 8) == RAWIF_CMSG_SND && off + 12 + (int)sizeof(*out) <= c->m_len) {
			memcpy(out, p + off + 12, sizeof(*out));
			struct mbuf *d = c->m_next;
			*type_at_offset = 0;
			if (d != nullptr && (uint32_t)d->m_pkthdr.len > out->offset)
				m_copydata(d, (int)out->offset, 1, type_at_offset);
			return true;
		}
		off += (int)((len + 3) & ~3u);
	}
	return false;
}

} // namespace

// On a multichassis IRB unit an advertisement is copied to the peer
// application of raw interface protocol 35 with its offset and layer-2
// unit, and is taken as well; on another unit nothing is copied. What the
// application writes back on protocol 35 is taken as received on the unit
// and layer-2 unit its record names; other messages, a unit without an
// IPv6 family and a message without its record are refused.
KTEST(Nd6, MultichassisIrbAdvertisementsReachThePeerApplication)
{
	KT_ASSERT_TRUE(make());
	struct thread *td = curthread;
	struct socket *app = nullptr;
	KT_ASSERT_EQ(socreate(PF_RAWIF, &app, SOCK_RAW, RAWIF_PROTO_ND_SYNC, td->td_ucred, td), 0);
	const struct irb_family_ops saved = irb_family_hooks;
	static const struct ifl_t *irb;
	static bool mcae;
	irb = W.unit;
	struct irb_family_ops ops = saved;
	ops.is_irb = [](const struct ifl_t *ifl) { return ifl == irb; };
	ops.mcae_enabled = [](const struct ifl_t *ifl) { return ifl == irb && mcae; };
	irb_family_ops_register(&ops);
	const uint8_t other[6] = { 0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e };
	const uint8_t opt[8] = { 2, 1, other[0], other[1], other[2], other[3], other[4], other[5] };
	struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1");
	const uint8_t flags = ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE;
	// the peer's entry, stale at its first MAC
	auto stale_peer = [&]() {
		struct ndnh *e = nd6_cache_lladdr(W.iff, &peer, peer_mac, ND_NEIGHBOR_SOLICIT);
		if (e != nullptr) {
			nd6_set_mac(e, peer_mac);
			e->nn_state = ND6_LLINFO_STALE;
		}
		return e;
	};
	for (bool on : { false, true }) {
		mcae = on;
		struct ndnh *nn = stale_peer();
		KT_ASSERT_TRUE(nn != nullptr);
		struct mbuf *m = nd_packet(ND_NEIGHBOR_ADVERT, peer, mine, peer, flags, opt, 8);
		KT_ASSERT_EQ(irb_family_hooks.set_rcv_l2idx(m, 77), 0);
		nd6_na_input(W.iff, m, 40, 32);
		KT_EXPECT_EQ(memcmp(nn->nn_mac, other, 6), 0);   // taken either way
		struct nd6_snd_params p;
		uint8_t type = 0;
		KT_ASSERT_EQ(queued_snd_record(app, &p, &type), on);
		if (on) {
			KT_EXPECT_EQ(p.offset, 40u);
			KT_EXPECT_EQ(p.l2_ifl, 77u);
			KT_EXPECT_EQ(p.flags, 0u);
			KT_EXPECT_EQ(type, ND_NEIGHBOR_ADVERT);
		}
	}
	// fed back: the entry takes the advertisement behind layer-2 unit 78
	struct ndnh *nn = stale_peer();
	KT_ASSERT_TRUE(nn != nullptr);
	struct nd6_snd_params p = {};
	p.offset = 40;
	p.l2_ifl = 78;
	struct mbuf *m = nd_packet(ND_NEIGHBOR_ADVERT, peer, mine, peer, flags, opt, 8);
	KT_ASSERT_EQ(nd6_snd_set_params(m, reinterpret_cast<const uint8_t *>(&p)), 0);
	KT_ASSERT_EQ(nd6_snd_set_ifindex(m, W.unit->ifl_index), 0);
	KT_EXPECT_EQ(nd6_sync_proto_output(m), 0);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, other, 6), 0);
	KT_EXPECT_EQ(nn->nn_rnh.rnh_sec_ifl_index, 78u);
	// refusals: a solicitation is not taken, nor is a unit without IPv6
	// or a message without its record or shorter than its offset says
	nd6_set_mac(nn, peer_mac);
	m = nd_packet(ND_NEIGHBOR_SOLICIT, peer, mine, mine, 0, opt, 8);
	KT_ASSERT_EQ(nd6_snd_set_params(m, reinterpret_cast<const uint8_t *>(&p)), 0);
	KT_ASSERT_EQ(nd6_snd_set_ifindex(m, W.unit->ifl_index), 0);
	KT_EXPECT_EQ(nd6_sync_proto_output(m), 0);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, peer_mac, 6), 0);
	m = nd_packet(ND_NEIGHBOR_ADVERT, peer, mine, peer, flags, opt, 8);
	KT_ASSERT_EQ(nd6_snd_set_params(m, reinterpret_cast<const uint8_t *>(&p)), 0);
	KT_ASSERT_EQ(nd6_snd_set_ifindex(m, 0xfffff0), 0);
	KT_EXPECT_EQ(nd6_sync_proto_output(m), ENOENT);
	KT_EXPECT_EQ(nd6_sync_proto_output(nd_packet(ND_NEIGHBOR_ADVERT, peer, mine, peer, flags, opt, 8)), EINVAL);
	p.offset = 4000;
	m = nd_packet(ND_NEIGHBOR_ADVERT, peer, mine, peer, flags, opt, 8);
	KT_ASSERT_EQ(nd6_snd_set_params(m, reinterpret_cast<const uint8_t *>(&p)), 0);
	KT_ASSERT_EQ(nd6_snd_set_ifindex(m, W.unit->ifl_index), 0);
	KT_EXPECT_EQ(nd6_sync_proto_output(m), EINVAL);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, peer_mac, 6), 0);
	irb_family_ops_register(&saved);
	soclose(app);
}
