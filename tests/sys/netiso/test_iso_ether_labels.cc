// ISO label next hops on Ethernet units: a labelled request for a
// neighbour makes a pop over the neighbour's next hop (pushes refused), one
// per key; freeing the label next hop leaves the neighbour, freeing the
// neighbour takes the label next hops over it, and the family's delete
// takes those left.
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netiso/iso.h"
#include "sys/netiso/iso_var.h"
#include "sys/nettag/tag.h"
#include "sys/mutex.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/netiso/iso_ether_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

using namespace arptest;

namespace {

// The neighbour's next hop (a link address of family 13 for mac), or a
// label next hop over it with tag.
int neighbour(struct iff_t *f, uint8_t last, const uint8_t *tag, struct rnh_t **out)
{
	struct iso_sdl g = {};
	g.sdl_len = 18;
	g.sdl_family = 13;
	g.sdl_alen = 6;
	const uint8_t mac[6] = { 0x02, 0x00, 0x5e, 0x00, 0x53, last };
	memcpy(g.sdl_data, mac, 6);
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.gateway = reinterpret_cast<const uint8_t *>(&g);
	a.tag = tag;
	a.out = out;
	return iffp_slot(f, IFFP_NHREQUEST)(f, &a, 0);
}

} // namespace

KTEST(IsoEtherLabels, PopsOverTheNeighboursNextHop)
{
	make();
	mtx_lock(&Giant);
	struct iff_t *f = isotest::ether_family();
	KT_ASSERT_TRUE(f != nullptr);
	uint8_t *push = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	uint8_t *pop_tag = tagtest::request(TAG_OUTPUT_REMOVE_TAG, {});
	struct rnh_t *n1 = nullptr, *n2 = nullptr, *l1 = nullptr, *again = nullptr, *l2 = nullptr, *l3 = nullptr;
	KT_EXPECT_EQ(neighbour(f, 7, push, &l1), EOPNOTSUPP);
	KT_EXPECT_TRUE(l1 == nullptr);
	KT_ASSERT_EQ(neighbour(f, 7, pop, &l1), 0);
	KT_ASSERT_EQ(neighbour(f, 7, pop, &again), 0);
	KT_ASSERT_EQ(neighbour(f, 7, nullptr, &n1), 0);
	KT_ASSERT_EQ(neighbour(f, 8, pop, &l2), 0);
	KT_ASSERT_EQ(neighbour(f, 8, pop_tag, &l3), 0);
	KT_ASSERT_EQ(neighbour(f, 8, nullptr, &n2), 0);
	KT_ASSERT_TRUE(l1 != nullptr && l2 != nullptr && l3 != nullptr && n1 != nullptr && n2 != nullptr);
	KT_EXPECT_TRUE(l1 == again && l1 != l2 && l2 != l3 && l1 != n1);
	KT_EXPECT_TRUE(rnh_has_valid_tag(l1) && !rnh_has_valid_tag(n1));
	KT_EXPECT_EQ(tag_nh_parent(l1), n1->rnh_index);
	KT_EXPECT_EQ(tag_nh_parent(l2), n2->rnh_index);
	KT_EXPECT_TRUE(l1->rnh_output == discard_output && l1->rnh_addr == nullptr);

	// the label next hop goes alone; the neighbour stays
	const uint32_t i1 = l1->rnh_index, in1 = n1->rnh_index;
	KT_ASSERT_EQ(iffp_slot(f, IFFP_NHFREE)(f, l1, 0), 0);
	KT_EXPECT_TRUE(rnh_lookup_check(i1) == nullptr);
	KT_EXPECT_TRUE(rnh_lookup_check(in1) == n1);
	struct rnh_t *same = nullptr;
	KT_ASSERT_EQ(neighbour(f, 7, nullptr, &same), 0);
	KT_EXPECT_TRUE(same == n1);
	// the neighbour takes the label next hops over it
	const uint32_t i2 = l2->rnh_index, i3 = l3->rnh_index;
	KT_ASSERT_EQ(iffp_slot(f, IFFP_NHFREE)(f, n2, 0), 0);
	KT_EXPECT_TRUE(rnh_lookup_check(i2) == nullptr);
	KT_EXPECT_TRUE(rnh_lookup_check(i3) == nullptr);

	// the family takes those left
	struct rnh_t *l4 = nullptr;
	KT_ASSERT_EQ(neighbour(f, 7, pop_tag, &l4), 0);
	const uint32_t i4 = l4->rnh_index;
	struct iff_t *res = f;
	KT_ASSERT_EQ(ether_iso_iffconfig(W.unit, f, IFR_DELETE, 0, 0, 0, &res), 0);
	KT_EXPECT_TRUE(rnh_lookup_check(i4) == nullptr);
	free(push, M_TEMP);
	free(pop, M_TEMP);
	free(pop_tag, M_TEMP);
	mtx_unlock(&Giant);
}
