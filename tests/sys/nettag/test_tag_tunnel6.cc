// Label next hops over the inet6 and ISO families of GRE units: pops
// only, over the family's one next hop, one per key; the inet6 resolver
// takes a 128-bit gateway or none; a label next hop is freed alone, and the
// family's delete takes those left.
#include "sys/net/if/if_family.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet6/in6.h"
#include "sys/nettag/tag.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/tunnel/gre_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

namespace {

int request(struct iff_t *f, const uint8_t *tag, struct rnh_t **out)
{
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.tag = tag;
	a.out = out;
	return iffp_slot(f, IFFP_NHREQUEST)(f, &a, 0);
}

} // namespace

KTEST(TagTunnel6, GreInet6AndIsoFamiliesTakePops)
{
	arptest::make();
	struct ifl_t *ifl = gretest::unit(61);
	KT_ASSERT_TRUE(ifl != nullptr);
	KT_ASSERT_TRUE(gretest::inet(ifl) != nullptr);
	uint8_t *push = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	uint8_t *pop_tag = tagtest::request(TAG_OUTPUT_REMOVE_TAG, {});
	for (uint8_t af : { AF_INET6_FAMILY, (uint8_t)7 }) {
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(gretest::family(ifl, af, &f), 0);
		struct rnh_t *l = nullptr, *again = nullptr, *base = nullptr, *other = nullptr;
		KT_EXPECT_EQ(request(f, push, &l), EOPNOTSUPP);
		KT_EXPECT_TRUE(l == nullptr);
		KT_ASSERT_EQ(request(f, pop, &l), 0);
		KT_ASSERT_EQ(request(f, pop, &again), 0);
		KT_ASSERT_EQ(request(f, nullptr, &base), 0);
		KT_ASSERT_EQ(request(f, pop_tag, &other), 0);
		KT_ASSERT_TRUE(l != nullptr && base != nullptr && other != nullptr);
		KT_EXPECT_TRUE(l == again && l != base && l != other && !rnh_has_valid_tag(base));
		KT_EXPECT_EQ(tag_nh_parent(l), base->rnh_index);
		KT_EXPECT_TRUE(l->rnh_output == discard_output && l->rnh_addr == nullptr);
		const uint32_t kept = l->rnh_index;
		if (af == AF_INET6_FAMILY) {
			// a labelled route whose gateway the unit's routes cover
			iff_proc_t resolve = iffp_slot(f, IFFP_NHRESOLVE);
			KT_ASSERT_TRUE(resolve != nullptr);
			const struct in6_addr gw = tagtest::v6_addr(9);
			struct rnh_t *r = nullptr;
			struct rt_iff_resolve_args a = { nullptr, base, 32, gw.s6_addr, &r, pop_tag, 0 };
			KT_EXPECT_EQ(resolve(f, &a, 0), EINVAL);
			a.plen = 128;
			a.tag = push;
			KT_EXPECT_EQ(resolve(f, &a, 0), EOPNOTSUPP);
			a.tag = pop_tag;
			KT_ASSERT_EQ(resolve(f, &a, 0), 0);
			// the key's next hop as it is
			KT_EXPECT_TRUE(r == other);
			a.plen = 0;
			a.tag = pop;
			KT_ASSERT_EQ(resolve(f, &a, 0), 0);
			KT_EXPECT_TRUE(r == l);
		}
		// freed alone, the family's next hop stays
		const uint32_t gone = other->rnh_index;
		KT_ASSERT_EQ(iffp_slot(f, IFFP_NHFREE)(f, other, 0), 0);
		KT_EXPECT_TRUE(rnh_lookup_check(gone) == nullptr);
		KT_EXPECT_TRUE(rnh_lookup_check(base->rnh_index) == base);
		// the family takes those left
		const uint32_t freed = tag_control_stats[1];
		KT_EXPECT_EQ(gre_iffconfig(gre_default_device(), f, IFR_DELETE, nullptr), 0);
		KT_EXPECT_TRUE(rnh_lookup_check(kept) == nullptr);
		KT_EXPECT_TRUE(tag_control_stats[1] > freed);
	}
	free(push, M_TEMP);
	free(pop, M_TEMP);
	free(pop_tag, M_TEMP);
}
