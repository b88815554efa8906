// Neighbour discovery's destination-MAC filters on the port: the 33:33
// prefixes of IPv6 group prefixes through the family's multicast-filter
// slot (an address brings its solicited-node group's), and the MAC of an
// entry the system answers for; hardware refusals undo the change.
#include <initializer_list>

#include "sys/net/media/if_ether_filter.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netinet6/nd6.h"
#include "tests/ktest.h"
#include "tests/sys/netinet6/nd6_fixture.h"

namespace {

using namespace nd6test;

struct hook_log {
	int adds, deletes;
	int refuse;   // errno for adds
	uint8_t plen;
};
hook_log H;

// Takes a slot as a port's driver does: an entry without one has nothing
// to delete.
int mfilter_hook(struct ifd_t *, struct mfilter_request *r, struct i802_filter_entry *e)
{
	(r->op == MFILTER_OP_ADD ? H.adds : H.deletes)++;
	if (r->op == MFILTER_OP_ADD && e != nullptr && H.refuse == 0)
		e->index = (int16_t)H.adds;
	H.plen = r->plen;
	return r->op == MFILTER_OP_ADD ? H.refuse : 0;
}

bool make_filtered()
{
	if (!make())
		return false;
	memset(&H, 0, sizeof(H));
	KT_EXPECT_EQ(i802_filter_init(&W.dev->ifd_filter, our_mac, M_WAITOK), 0);
	W.dev->ifd_mfilter = mfilter_hook;
	return true;
}

struct in6_addr groups(std::initializer_list<int> g)
{
	struct in6_addr a = {};
	int i = 0;
	for (int v : g) {
		a.s6_addr[2 * i] = (uint8_t)(v >> 8);
		a.s6_addr[2 * i + 1] = (uint8_t)v;
		i++;
	}
	return a;
}

bool listed(uint8_t plen, const uint8_t *mac) { return i802_filter_find(&W.dev->ifd_filter, plen, mac) != nullptr; }

} // namespace

KTEST(Nd6Filter, GroupPrefixesBecome3333Prefixes)
{
	KT_ASSERT_TRUE(make_filtered());
	const struct {
		struct in6_addr group;
		uint16_t plen;
		int err;
		uint8_t bits;
		uint8_t mac[6];
	} cases[] = {
		{ groups({ 0xff02, 0, 0, 0, 0, 1, 0xff00, 0xabcd }), 128, 0, 48, { 0x33, 0x33, 0xff, 0x00, 0xab, 0xcd } },
		{ groups({ 0xff05, 0, 0, 0, 0, 0, 1, 3 }), 128, 0, 48, { 0x33, 0x33, 0, 0x01, 0, 0x03 } },
		{ groups({ 0xff02, 0, 0, 0, 0, 1, 0xff00, 0 }), 104, 0, 24, { 0x33, 0x33, 0xff, 0, 0, 0 } },
		{ groups({ 0xff02, 0, 0, 0, 0, 1, 0xffff, 0 }), 100, 0, 20, { 0x33, 0x33, 0xf0, 0, 0, 0 } },
		{ groups({ 0xff00 }), 8, 0, 16, { 0x33, 0x33, 0, 0, 0, 0 } },
		{ groups({ 0xff02, 0, 0, 0, 0, 1, 0xff00, 1 }), 95, 0, 16, { 0x33, 0x33, 0, 0, 0, 0 } },
		{ groups({ 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1 }), 128, EINVAL, 0, {} },
		{ groups({ 0xff02, 0, 0, 0, 0, 0, 0, 1 }), 7, EINVAL, 0, {} },
		{ groups({ 0xff02, 0, 0, 0, 0, 0, 0, 1 }), 129, EINVAL, 0, {} },
	};
	for (const auto &c : cases) {
		const struct in6_addr g = c.group;
		H.adds = H.deletes = 0;
		KT_EXPECT_EQ(nd6_mfilter(W.iff, IF_OP_ADD, c.plen, &g), c.err);
		if (c.err != 0) {
			KT_EXPECT_EQ(H.adds, 0);
			continue;
		}
		KT_EXPECT_TRUE(listed(c.bits, c.mac));
		KT_EXPECT_EQ(H.adds, 1);
		KT_EXPECT_EQ(H.plen, c.bits);
		KT_EXPECT_EQ(nd6_mfilter(W.iff, IF_OP_DELETE, c.plen, &g), 0);
		KT_EXPECT_FALSE(listed(c.bits, c.mac));
		KT_EXPECT_EQ(H.deletes, 1);
	}
	const struct in6_addr g = groups({ 0xff02, 0, 0, 0, 0, 1, 0xff00, 0xabcd });
	const uint8_t m[6] = { 0x33, 0x33, 0xff, 0x00, 0xab, 0xcd };
	KT_EXPECT_EQ(nd6_mfilter(W.iff, 2, 128, &g), EINVAL);
	// the hardware refuses: nothing is left on the list
	H.refuse = ENOSPC;
	KT_EXPECT_EQ(nd6_mfilter(W.iff, IF_OP_ADD, 128, &g), ENOSPC);
	KT_EXPECT_FALSE(listed(48, m));
	H.refuse = 0;
	// tunnel units over media 9 carry none
	W.dev->ifd_media.ifm_type = 9;
	W.unit->ifl_encaps = 41;
	KT_EXPECT_EQ(nd6_mfilter(W.iff, IF_OP_ADD, 128, &g), 0);
	KT_EXPECT_FALSE(listed(48, m));
	W.dev->ifd_media.ifm_type = 3;
	W.unit->ifl_encaps = 0;
}

// An address joins its solicited-node group through the family's slot,
// so the port takes the group's frames while the address lasts.
KTEST(Nd6Filter, AnAddressBringsItsSolicitedNodeFilter)
{
	KT_ASSERT_TRUE(make_filtered());
	const uint8_t m[6] = { 0x33, 0x33, 0xff, 0x00, 0xab, 0xcd };
	KT_ASSERT_EQ(add_address("2001:db8::abcd", 64), 0);
	KT_EXPECT_TRUE(listed(48, m));
	KT_ASSERT_EQ(delete_address("2001:db8::abcd"), 0);
	KT_EXPECT_FALSE(listed(48, m));
}

// The MAC of an entry the system answers for: added where ND runs, and
// a refusal logged and undone.
KTEST(Nd6Filter, AnsweredMacsAreAcceptedWhereNdRuns)
{
	KT_ASSERT_TRUE(make_filtered());
	const uint8_t mac[6] = { 0x02, 0, 0, 0, 0x77, 0x01 };
	KT_EXPECT_EQ(nd6_add_mac(W.dev, mac, W.unit), 0);
	KT_EXPECT_TRUE(listed(48, mac));
	nd6_delete_mac(W.dev, mac, W.unit);
	KT_EXPECT_FALSE(listed(48, mac));
	H.refuse = ENOSPC;
	KT_EXPECT_EQ(nd6_add_mac(W.dev, mac, W.unit), ENOSPC);
	KT_EXPECT_FALSE(listed(48, mac));
	H.refuse = 0;
	// ND does not run on an Ethernet port marked 0x2000
	W.dev->ifd_flags |= 0x2000;
	KT_EXPECT_FALSE(nd6_runs_on(W.unit));
	KT_EXPECT_EQ(nd6_add_mac(W.dev, mac, W.unit), 0);
	KT_EXPECT_FALSE(listed(48, mac));
	W.dev->ifd_flags &= ~0x2000u;
	KT_EXPECT_TRUE(nd6_runs_on(W.unit));
}


// An IPv6 family on a port joins the all-nodes group for its life; on
// media 24 it joins nothing.
KTEST(Nd6Filter, TheFamilyJoinsTheAllNodesGroup)
{
	KT_ASSERT_TRUE(make_filtered());
	const uint8_t all[6] = { 0x33, 0x33, 0, 0, 0, 1 };
	KT_EXPECT_FALSE(listed(48, all));
	struct ifl_t *u1 = iftest::new_ifl(1);
	ifl_attach(W.dev, u1, 0, 0);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(in6_ether_iffconfig(u1, nullptr, IFR_ADD, 0, 0, 0, &f), 0);
	KT_EXPECT_TRUE(listed(48, all));
	KT_EXPECT_EQ(H.adds, 1);
	KT_EXPECT_EQ(H.plen, 48);
	KT_EXPECT_EQ(in6_ether_iffconfig(nullptr, f, IFR_DELETE, 0, 0, 0, &f), 0);
	KT_EXPECT_FALSE(listed(48, all));
	KT_EXPECT_EQ(H.deletes, 1);
	W.dev->ifd_media.ifm_type = 24;
	KT_ASSERT_EQ(in6_ether_iffconfig(u1, nullptr, IFR_ADD, 0, 0, 0, &f), 0);
	KT_EXPECT_FALSE(listed(48, all));
	KT_EXPECT_EQ(in6_ether_iffconfig(nullptr, f, IFR_DELETE, 0, 0, 0, &f), 0);
	KT_EXPECT_EQ(H.deletes, 1);
	W.dev->ifd_media.ifm_type = 3;
}
