// A VPLS instance's table: its permanent discard, reject and receive next
// hops, the default route through the one the request names, and the
// instance's learning limit; a default-route type that is neither discard
// nor reject is refused and leaves no table.
#include "sys/net/if.h"
#include "sys/net/rnh.h"
#include "sys/net/route.h"
#include "sys/netbridge/vpls.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

using namespace ifmsgtest;

namespace {

int add_table(uint16_t id, uint8_t nh_type, uint8_t rt_flags = 0)
{
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.id = id;
	r.type = 12;
	static char name[16];
	snprintf(name, sizeof(name), "vpls-%u", id);
	r.name = name;
	r.namelen = (uint32_t)strlen(name) + 1;
	r.options_present = 1;
	r.def_rt_nh_type = nh_type;
	r.def_rt_flags = rt_flags;
	struct rtb *t = nullptr;
	return rt_table_request(IF_OP_ADD, &r, &t, nullptr);
}

struct rtentry *default_route(struct rtb *rtb)
{
	return rtb != nullptr && rtb->rtb_tree != nullptr ? rn_head(rtb->rtb_tree) : nullptr;
}

} // namespace

KTEST(VplsTable, PermanentNextHopsDefaultRouteAndLimit)
{
	setup();
	KT_ASSERT_EQ(add_table(5, 0, 0x1), 0);
	struct rtb *rtb = rt_table_get(AF_VPLS, 5);
	KT_ASSERT_TRUE(rtb != nullptr);
	const struct {
		int slot;
		uint8_t type;
	} perms[] = { { 3, 0 }, { 5, 1 }, { 6, 8 } };   // discard, reject, receive
	for (const auto &p : perms) {
		struct rnh_t *nh = *rtb_perm_nh_slot(rtb, p.slot);
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_EQ(nh->rnh_type, p.type);
		KT_EXPECT_EQ(nh->rnh_rtb_index, 5u);
	}
	struct rtentry *def = default_route(rtb);
	KT_ASSERT_TRUE(def != nullptr);
	KT_EXPECT_EQ(def->rt_type, RTT_PERM);
	KT_EXPECT_EQ(def->rt_flags & 0x21u, 0x21u);   // the request's flags and the instance's own
	KT_EXPECT_TRUE(def->rt_nh == *rtb_perm_nh_slot(rtb, 3));
	KT_ASSERT_TRUE(vpls_rtb_aux_of(rtb) != nullptr);
	KT_EXPECT_EQ(vpls_rtb_aux_of(rtb)->vpls_rtb_aux_max_learnt, 5000);

	// a reject default route; a type of neither kind leaves nothing
	KT_ASSERT_EQ(add_table(6, 1), 0);
	struct rtb *six = rt_table_get(AF_VPLS, 6);
	KT_ASSERT_TRUE(six != nullptr && default_route(six) != nullptr);
	KT_EXPECT_TRUE(default_route(six)->rt_nh == *rtb_perm_nh_slot(six, 5));
	KT_EXPECT_EQ(add_table(7, 8), EINVAL);
	KT_EXPECT_TRUE(rt_table_get(AF_VPLS, 7) == nullptr);
}
