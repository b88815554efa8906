// IPv6 families on Ethernet units: the NDP proxy switch keeps a filter that
// takes every IPv6 group frame (a refusal leaves the family up with the
// switch off), the family's own next-hop watchers, the link-header lengths
// of its tables, and the DAD count setting (at most 20, larger ones ignored
// without an error).
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/hw_token.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

using namespace nd6test;

int refuse_adds;
int filter_adds, filter_deletes;

int mfilter_hook(struct ifd_t *, struct mfilter_request *r, struct i802_filter_entry *e)
{
	(r->op == MFILTER_OP_ADD ? filter_adds : filter_deletes)++;
	if (r->op == MFILTER_OP_ADD && e != nullptr && refuse_adds == 0)
		e->index = (int16_t)filter_adds;
	return r->op == MFILTER_OP_ADD ? refuse_adds : 0;
}

constexpr uint64_t NDP_PROXY = (uint64_t)0x80000000u << 32;
const uint8_t every_group[6] = { 0x33, 0x33, 0, 0, 0, 0 };

bool proxy_listed() { return i802_filter_find(&W.dev->ifd_filter, 16, every_group) != nullptr; }

int watched[2];
void watcher_a(int, struct rnh_t *) { watched[0]++; }
void watcher_b(int, struct rnh_t *) { watched[1]++; }

int dad_count_set(uint32_t v)
{
	return kernel_sysctlbyname(&thread0, "net.inet6.ip6.dad_count", nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

int dad_count_get(uint32_t *v, size_t *outlen)
{
	size_t len = sizeof(*v);
	*outlen = 0;
	return kernel_sysctlbyname(&thread0, "net.inet6.ip6.dad_count", v, &len, nullptr, 0, outlen, 0);
}

} // namespace

KTEST(In6EtherFamily, NdpProxySwitchTakesEveryGroupFrame)
{
	KT_ASSERT_TRUE(make());
	KT_EXPECT_EQ(i802_filter_init(&W.dev->ifd_filter, our_mac, M_WAITOK), 0);
	W.dev->ifd_mfilter = mfilter_hook;
	refuse_adds = filter_adds = filter_deletes = 0;
	struct iff_t *res = W.iff;
	// on and off through changes
	KT_ASSERT_EQ(in6_ether_iffconfig(W.unit, W.iff, IFR_CHANGE, 0, W.iff->iff_flags | NDP_PROXY, 0, &res), 0);
	KT_EXPECT_TRUE(proxy_listed());
	KT_EXPECT_TRUE((W.iff->iff_flags & NDP_PROXY) != 0);
	KT_ASSERT_EQ(in6_ether_iffconfig(W.unit, W.iff, IFR_CHANGE, 0, W.iff->iff_flags & ~NDP_PROXY, 0, &res), 0);
	KT_EXPECT_FALSE(proxy_listed());
	// a delete with the switch on takes the filter away
	KT_ASSERT_EQ(in6_ether_iffconfig(W.unit, W.iff, IFR_CHANGE, 0, W.iff->iff_flags | NDP_PROXY, 0, &res), 0);
	KT_EXPECT_TRUE(proxy_listed());
	KT_ASSERT_EQ(in6_ether_iffconfig(W.unit, W.iff, IFR_DELETE, 0, 0, 0, &res), 0);
	KT_EXPECT_FALSE(proxy_listed());
	// an add with the switch on
	W.iff = nullptr;
	KT_ASSERT_EQ(in6_ether_iffconfig(W.unit, nullptr, IFR_ADD, 0, NDP_PROXY, 0, &W.iff), 0);
	KT_EXPECT_TRUE(proxy_listed());
	KT_ASSERT_EQ(in6_ether_iffconfig(W.unit, W.iff, IFR_DELETE, 0, 0, 0, &res), 0);
	W.iff = nullptr;
}

KTEST(In6EtherFamily, ARefusedProxyFilterLeavesTheFamilyUp)
{
	KT_ASSERT_TRUE(make());
	KT_EXPECT_EQ(i802_filter_init(&W.dev->ifd_filter, our_mac, M_WAITOK), 0);
	W.dev->ifd_mfilter = mfilter_hook;
	refuse_adds = filter_adds = filter_deletes = 0;
	struct iff_t *res = W.iff;
	KT_ASSERT_EQ(in6_ether_iffconfig(W.unit, W.iff, IFR_DELETE, 0, 0, 0, &res), 0);
	W.iff = nullptr;
	// the all-nodes group is already on the list (another family's
	// count), so only the proxy filter reaches the port
	const uint8_t allnodes[6] = { 0x33, 0x33, 0, 0, 0, 1 };
	KT_ASSERT_EQ(ifd_filter_add(W.dev, W.unit, 48, allnodes), 0);
	refuse_adds = ENOSPC;
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(in6_ether_iffconfig(W.unit, nullptr, IFR_ADD, 0, NDP_PROXY, 0, &f), 0);
	refuse_adds = 0;
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(f->iff_flags & NDP_PROXY, 0u);
	KT_EXPECT_FALSE(proxy_listed());
	KT_ASSERT_EQ(in6_ether_iffconfig(W.unit, f, IFR_DELETE, 0, 0, 0, &res), 0);
	(void)ifd_filter_remove(W.dev, W.unit, 48, allnodes);
}

KTEST(In6EtherFamily, WatchersOfTheFamilysNextHops)
{
	KT_ASSERT_TRUE(make());
	watched[0] = watched[1] = 0;
	KT_EXPECT_EQ(in6_ether_nh_watcher_register(nullptr), 0);
	KT_EXPECT_EQ(in6_ether_nh_watcher_register(watcher_a), 1);
	KT_EXPECT_EQ(in6_ether_nh_watcher_register(watcher_b), 1);
	KT_EXPECT_EQ(in6_ether_nh_watcher_register(watcher_b), 1);
	KT_EXPECT_EQ(in6_ether_nh_watcher_register(watcher_b), 1);
	KT_EXPECT_EQ(in6_ether_nh_watcher_register(watcher_a), 0);   // four at most
	struct rnh_t nh = {};
	nh.rnh_type = RNH_UNICAST;
	nh.rnh_iff = W.iff;
	KT_EXPECT_EQ(in6_ether_driver_nh(W.iff, &nh, RNH_OP_CHANGE), 0);
	KT_EXPECT_EQ(watched[0], 1);
	KT_EXPECT_EQ(watched[1], 3);
	// IPv4's table is another
	KT_EXPECT_EQ(in_ether_nh_watcher_unregister(watcher_a), 0);
	KT_EXPECT_EQ(in6_ether_nh_watcher_unregister(watcher_a), 1);
	KT_EXPECT_EQ(in6_ether_nh_watcher_unregister(watcher_a), 0);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(in6_ether_nh_watcher_unregister(watcher_b), 1);
	KT_EXPECT_EQ(in6_ether_driver_nh(W.iff, &nh, RNH_OP_CHANGE), 0);
	KT_EXPECT_EQ(watched[0], 1);
	KT_EXPECT_EQ(watched[1], 3);
	KT_EXPECT_EQ(in6_ether_driver_nh(W.iff, nullptr, RNH_OP_CHANGE), EINVAL);
}

KTEST(In6EtherFamily, LinkHeaderLengths)
{
	KT_ASSERT_TRUE(make());
	KT_EXPECT_EQ(iffp6_slot(W.iff, IFFP6_GETL2LEN)(W.iff, nullptr, 0), 18);
	KT_EXPECT_EQ(in6_vlan_linkprocs.slot[IFFP6_GETL2LEN](W.iff, nullptr, 0), 18);
	KT_EXPECT_EQ(in6_lt_ether_linkprocs.slot[IFFP6_GETL2LEN](W.iff, nullptr, 0), 22);
}

KTEST(In6EtherFamily, DadCountUpTo20)
{
	const uint32_t before = ip6_dad_count;
	uint32_t v = 0;
	size_t out = 0;
	KT_EXPECT_EQ(dad_count_set(5), 0);
	KT_EXPECT_EQ(ip6_dad_count, 5u);
	KT_EXPECT_EQ(dad_count_set(20), 0);
	KT_EXPECT_EQ(ip6_dad_count, 20u);
	// too many: success, the count as it was
	KT_EXPECT_EQ(dad_count_set(21), 0);
	KT_EXPECT_EQ(ip6_dad_count, 20u);
	KT_EXPECT_EQ(dad_count_set(0xffffffffu), 0);
	KT_EXPECT_EQ(ip6_dad_count, 20u);
	KT_EXPECT_EQ(dad_count_get(&v, &out), 0);
	KT_EXPECT_EQ(v, 20u);
	KT_EXPECT_EQ(out, sizeof(v));
	KT_EXPECT_EQ(dad_count_set(before), 0);
	KT_EXPECT_EQ(ip6_dad_count, before);
}

// A resolved neighbour that advertises another MAC with override: the entry
// takes it through the family's rewrite slot, which answers 1 for a change
// (and logs it) and 0 for the MAC the entry has.
KTEST(In6EtherFamily, ANeighboursNewMacGoesThroughTheRewriteSlot)
{
	KT_ASSERT_TRUE(make());
	struct ndnh *nn = learnt_solicitor("2001:db8::2");
	KT_ASSERT_TRUE(nn != nullptr);
	const struct in6_addr peer = a6("2001:db8::2"), mine = a6("2001:db8::1");
	const uint8_t moved[6] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x22 }, again[6] = { 0x02, 0, 0, 0, 0, 0x23 };
	const uint8_t opt[8] = { 2, 1, moved[0], moved[1], moved[2], moved[3], moved[4], moved[5] };
	nd6_na_input(W.iff,
	    nd_packet(ND_NEIGHBOR_ADVERT, peer, mine, peer, ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE, opt, 8), 40, 32);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, moved, 6), 0);
	iff_proc_t fn = iffp6_slot(W.iff, IFFP6_SETREWRITE);
	KT_ASSERT_TRUE(fn != nullptr);
	struct in_ether_setrewrite_args a = {};
	a.nh = &nn->nn_rnh;
	a.lladdr = moved;
	KT_EXPECT_EQ(fn(W.iff, &a, 0), 0);
	a.lladdr = again;
	KT_EXPECT_EQ(fn(W.iff, &a, 0), 1);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, again, 6), 0);
	// not an entry: nothing
	struct rnh_t other = {};
	a.nh = &other;
	KT_EXPECT_EQ(fn(W.iff, &a, 0), 0);
	KT_EXPECT_TRUE(in6_vlan_linkprocs.slot[IFFP6_SETREWRITE] != nullptr);
	KT_EXPECT_TRUE(in6_lt_ether_linkprocs.slot[IFFP6_SETREWRITE] != nullptr);
}

// A requested MTU below the device's payload is taken, else the payload,
// whatever the unit's tags (a backup's resync must reach the master's MTU).
KTEST(In6EtherFamily, RequestedMtuIsHeldToThePayload)
{
	KT_ASSERT_TRUE(make());
	struct ether_vtag v = {};
	const struct {
		uint16_t tags;
		uint32_t mtu, want;
	} cases[] = {
		{ 0, 1499, 1499 }, { 0, 1600, 1500 }, { 1, 1499, 1499 }, { 2, 1499, 1499 }, { 2, 1400, 1400 },
		{ 2, 0, 1500 }, { 1, 1500, 1500 },
	};
	struct iff_t *res = W.iff;
	for (const auto &c : cases) {
		be16enc(v.tag_count, c.tags);
		W.unit->ifl_vtag = c.tags != 0 ? reinterpret_cast<uint8_t *>(&v) : nullptr;
		KT_EXPECT_EQ(in6_ether_iffconfig(W.unit, W.iff, IFR_CHANGE, c.mtu, W.iff->iff_flags, 0, &res), 0);
		KT_EXPECT_EQ(W.iff->iff_mtu, c.want);
	}
	W.unit->ifl_vtag = nullptr;
}

namespace {

int token_allocs;
int count_alloc(struct rnh_t *, uint32_t *token, int)
{
	*token = 77;
	token_allocs++;
	return 0;
}

} // namespace

// A VLAN unit's rejected entries are held ones: no token on add, one for a
// resolved entry; a change takes one for either.
KTEST(In6EtherFamily, VlanRejectEntriesTakeNoTokenOnAdd)
{
	const struct hw_token_procs_t *saved = hw_token_procs;
	static struct hw_token_procs_t t;
	memset(&t, 0, sizeof(t));
	t.rnh_uc_alloc_hw_token = count_alloc;
	t.rnh_uc_change_hw_token = count_alloc;
	hw_token_procs = &t;
	const struct {
		uint8_t type;
		uint32_t op;
		int allocs;
	} cases[] = {
		{ IN_NH_REJECT, RNH_OP_ADD, 0 }, { RNH_UNICAST, RNH_OP_ADD, 1 }, { IN_NH_REJECT, RNH_OP_CHANGE, 1 },
	};
	for (const auto &c : cases) {
		struct rnh_t nh = {};
		nh.rnh_type = c.type;
		token_allocs = 0;
		KT_EXPECT_EQ(in6_vlan_nh_hw_token_proc(c.op, &nh), 0);
		KT_EXPECT_EQ(token_allocs, c.allocs);
		KT_EXPECT_EQ(nh.rnh_hw_id, c.allocs != 0 ? 77u : 0u);
	}
	hw_token_procs = saved;
}
