// References routes hold on what their prefixes name: an MPLS route of
// length 32 on the unit whose index it carries, taken by the add, kept by
// a change and given back by the delete or by a request that fails after
// taking it; a unit so held keeps its index after it goes.
#include "sys/net/if/iflist.h"
#include "sys/net/route/route.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/rt_fixture.h"

using namespace rttest;

namespace {

// The next hop the test's routes go through (held by the test).
struct rnh_t *via()
{
	static struct rnh_t *nh;
	if (nh == nullptr) {
		nh = plain_nh(RNH_INDR);
		nh->rnh_flags &= ~RNHF_RELEASED;
	}
	return nh;
}

struct mpls_route {
	uint8_t key[4];
	struct rt_req r;
	mpls_route(uint32_t v, uint16_t plen, uint32_t flags = 0)
	{
		be32enc(key, v);
		memset(&r, 0, sizeof(r));
		r.plen = plen;
		r.prefix = key;
		r.type = RTT_USER;
		r.nh_type = RNH_INDR;
		r.nh_index = via()->rnh_index;
		r.flags = flags;
	}
};

int refuse_add(struct rtb *, struct rtentry *) { return EIO; }

struct ifl_t *new_unit(const char *dev, uint32_t unit)
{
	struct ifd_t *d = ifd_find(dev, (uint32_t)strlen(dev));
	if (d == nullptr) {
		d = iftest::new_ifd(dev);
		ifd_attach(d);
	}
	struct ifl_t *l = iftest::new_ifl(unit);
	ifl_attach(d, l, 0, 0);
	return l;
}

// A table of the MPLS family: an IPv4 table of its own stands in, its
// family byte changed while the test runs, so that the MPLS default table
// (with its permanent routes) is left alone.
struct mpls_table {
	struct rtb *t;
	explicit mpls_table(const char *name) : t(new_table(name))
	{
		if (t != nullptr)
			t->rtb_af = AF_MPLS_FAMILY;
	}
	~mpls_table()
	{
		if (t != nullptr)
			t->rtb_af = AF_INET;
	}
};

} // namespace

KTEST(RtRefs, AnMplsRouteOfLength32HoldsItsUnit)
{
	install();
	mpls_table m("refs.mpls");
	struct rtb *t = m.t;
	KT_ASSERT_NE(t, nullptr);
	struct ifl_t *u = new_unit("rr-0/0/0", 1);
	const uint32_t idx = u->ifl_index;
	const uint32_t base = ifl_index_refs(idx);
	struct rtentry *out = nullptr;
	mpls_route a(idx, 32);
	KT_ASSERT_EQ(rt_request(t, RT_OP_ADD, &a.r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(ifl_index_refs(idx), base + 1);
	// A change keeps the one reference.
	mpls_route c(idx, 32);
	KT_ASSERT_EQ(rt_request(t, RT_OP_CHANGE, &c.r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(ifl_index_refs(idx), base + 1);
	// Other lengths and token routes hold nothing.
	mpls_route shorter(idx, 20);
	KT_ASSERT_EQ(rt_request(t, RT_OP_ADD, &shorter.r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(ifl_index_refs(idx), base + 1);
	struct ifl_t *u2 = new_unit("rr-0/0/0", 2);
	mpls_route token(u2->ifl_index, 32, 0x2000);
	KT_ASSERT_EQ(rt_request(t, RT_OP_ADD, &token.r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(ifl_index_refs(u2->ifl_index), 0u);
	// The delete gives it back.
	mpls_route d(idx, 32);
	KT_ASSERT_EQ(rt_request(t, RT_OP_DELETE, &d.r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(ifl_index_refs(idx), base);
	// An add the table refuses after the reference was taken undoes it.
	auto platform_add = rt_platform_hooks.rt_add;
	rt_platform_hooks.rt_add = refuse_add;
	mpls_route f(idx, 32);
	int e = rt_request(t, RT_OP_ADD, &f.r, nullptr, &out, nullptr, nullptr, nullptr);
	rt_platform_hooks.rt_add = platform_add;
	KT_EXPECT_NE(e, 0);
	KT_EXPECT_EQ(ifl_index_refs(idx), base);
	// The kernel's own routes take and give back the same way.
	struct rtentry *k = rt_add(t, 32, a.key, 0, RTT_USER, 0, 0, t->rtb_discard_nh, nullptr);
	KT_ASSERT_NE(k, nullptr);
	KT_EXPECT_EQ(ifl_index_refs(idx), base + 1);
	rt_delete(t, k);
	KT_EXPECT_EQ(ifl_index_refs(idx), base);
	// Indexes 0 and all ones are never counted.
	KT_EXPECT_EQ(rt_prefix_ifl_index_ref(t, 0, 32, 1), 0);
	KT_EXPECT_EQ(rt_prefix_ifl_index_ref(t, 0xffffffffu, 32, 1), 0);
	KT_EXPECT_EQ(rt_prefix_ifl_index_ref(t, idx, 32, 0), 0);   // nothing held: ignored
	KT_EXPECT_EQ(ifl_index_refs(idx), base);
}

KTEST(RtRefs, AHeldUnitKeepsItsIndexUntilTheRouteGoes)
{
	install();
	mpls_table m("refs.mpls2");
	struct rtb *t = m.t;
	KT_ASSERT_NE(t, nullptr);
	struct ifl_t *u = new_unit("rr-0/0/1", 1);
	const uint32_t idx = u->ifl_index;
	struct rtentry *out = nullptr;
	mpls_route a(idx, 32);
	KT_ASSERT_EQ(rt_request(t, RT_OP_ADD, &a.r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_ASSERT_EQ(ifl_index_refs(idx), 1u);
	ifl_detach(u, 0, 1);
	// The next unit cannot take the held index.
	struct ifl_t *n = new_unit("rr-0/0/1", 2);
	KT_EXPECT_NE(n->ifl_index, idx);
	mpls_route d(idx, 32);
	KT_ASSERT_EQ(rt_request(t, RT_OP_DELETE, &d.r, nullptr, &out, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(ifl_index_refs(idx), 0u);
}
