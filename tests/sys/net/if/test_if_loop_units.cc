// Loopback units and their requests: one made without a request or
// without an information list is refused and leaves no unit; an empty
// list is a request like any other; the designated-forwarder information
// of a change (item 389) is stored with the unit, reported in its
// information items and released with it.
#include <initializer_list>

#include "schema/ifa.h"
#include "schema/ifl.h"
#include "schema/info.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_loop.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

MALLOC_DECLARE(M_IFL_TLV_INFO);

namespace {

struct items_seen {
	uint32_t type = 0;
	int count = 0;
	rts_msg_info_rec rec = {};
};

rts_msg_info_rec *add_item(void *ctx, uint32_t type)
{
	auto *s = static_cast<struct items_seen *>(ctx);
	s->type = type;
	s->count++;
	return &s->rec;
}

int unit_op(struct ifd_t *d, struct ifl_t *u, int op, uint32_t unit, const struct ifd_req *req, struct ifl_t **out)
{
	struct ifl_req lr = {};
	lr.unit = unit;
	struct ifl_config_arg a = { const_cast<struct ifd_req *>(req), &lr, nullptr };
	int e = d->ifd_iflconfig(d, u, op, &a);
	if (out != nullptr)
		*out = a.result;
	return e;
}

} // namespace

KTEST(LoopUnits, RequestsWithoutAnInformationListAndTheDesignatedForwarderInformation)
{
	mtx_lock(&Giant);
	struct ifd_t *d = ifd_find("lo0", 3);
	KT_ASSERT_TRUE(d != nullptr && d->ifd_iflconfig != nullptr && d->ifd_iflitems != nullptr);
	const uint64_t tlv_before = malloc_type_inuse(M_IFL_TLV_INFO);

	// no request, or a request without a list: EINVAL and nothing made
	struct ifd_req bare = {};
	KT_EXPECT_EQ(unit_op(d, nullptr, IFR_ADD, 79, nullptr, nullptr), EINVAL);
	KT_EXPECT_EQ(unit_op(d, nullptr, IFR_ADD, 79, &bare, nullptr), EINVAL);
	KT_EXPECT_TRUE(ifl_find(d, 79) == nullptr);

	// the routing socket's empty list
	struct if_info_item none[1] = {};
	struct ifd_req empty = {};
	empty.items = none;
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(unit_op(d, nullptr, IFR_ADD, 79, &empty, &u), 0);
	KT_ASSERT_TRUE(u != nullptr && ifl_find(d, 79) == u);
	struct items_seen seen;
	struct iff_info_builder b = { IFF_INFO_ITEMS, &seen, add_item, nullptr };
	KT_EXPECT_EQ(d->ifd_iflitems(IFR_CHANGE, u, &b), 0);
	KT_EXPECT_EQ(seen.count, 0);
	KT_EXPECT_EQ(unit_op(d, u, IFR_CHANGE, 79, &bare, nullptr), EINVAL);

	// a change naming the unit's Ethernet segment: kept and reported
	struct if_ifl_esi_info_rec esi = {};
	for (int i = 0; i < 10; i++)
		esi.esi[i] = (uint8_t)(0xa0 + i);
	esi.mode = 2;
	struct if_info_item df[1] = { { 389, &esi, sizeof(esi), sizeof(esi) } };
	struct ifd_req with = {};
	with.items = df;
	with.nitems = 1;
	KT_ASSERT_EQ(unit_op(d, u, IFR_CHANGE, 79, &with, nullptr), 0);
	KT_EXPECT_EQ(d->ifd_iflitems(IFR_CHANGE, u, &b), 0);
	KT_EXPECT_EQ(seen.count, 1);
	KT_EXPECT_EQ(seen.type, 389u);
	KT_EXPECT_EQ(memcmp(&seen.rec.u.if_ifl_esi_info, &esi, sizeof(esi)), 0);
	// nothing for a delete
	seen.count = 0;
	KT_EXPECT_EQ(d->ifd_iflitems(IFR_DELETE, u, &b), 0);
	KT_EXPECT_EQ(seen.count, 0);

	KT_EXPECT_EQ(unit_op(d, u, IFR_DELETE, 79, nullptr, nullptr), 0);
	KT_EXPECT_TRUE(ifl_find(d, 79) == nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_IFL_TLV_INFO), tlv_before);
	mtx_unlock(&Giant);
}

namespace {

struct loop_addr_req {
	uint8_t local[4] = {};
	struct ifa_msg_rec msg = {};
	struct ifa_req req = {};
	struct ifa_op_arg arg = {};

	int add(struct iff_t *f, uint32_t l)
	{
		be32enc(local, l);
		msg.local.plen = 32;
		msg.local.addr.len = 4;
		if (!msg.local.addr.ptr.set(local))
			return -1;
		req.addr = &msg;
		arg.req = &req;
		return iffp_slot(f, IFFP_IFAREQUEST)(f, &arg, IFR_ADD);
	}
};

struct rtentry *local_route(const struct loop_addr_req &r)
{
	auto *nh = r.arg.result != nullptr ? static_cast<struct rnh_t *>(r.arg.result->ifa_nh[IFA_NH_LOCAL]) : nullptr;
	return nh != nullptr ? nh->rnh_rt : nullptr;
}

} // namespace

// A loopback unit keeps the option word and rate of its request (the
// device's speed for 0): bit 0x100 gives its addresses' routes flag
// 0x1000000, and a change of the word brings the routes in line, each
// replaced as changed; a new rate is a bandwidth change. lo0 and dsc have
// no MTU limit.
KTEST(LoopUnits, TheOptionWordMarksTheAddressRoutes)
{
	arptest::make();
	mtx_lock(&Giant);
	struct ifd_t *d = ifd_find("lo0", 3);
	KT_ASSERT_TRUE(d != nullptr);
	KT_EXPECT_EQ(d->ifd_media.ifm_mtu, 0xffffffffu);
	struct ifd_t *dsc = ifd_find("dsc", 3);
	KT_ASSERT_TRUE(dsc != nullptr);
	KT_EXPECT_EQ(dsc->ifd_media.ifm_mtu, 0xffffffffu);
	d->ifd_media.ifm_speed = 1000000000ull;
	struct if_info_item none[1] = {};
	struct ifd_req empty = {};
	empty.items = none;
	struct ifl_req lr = {};
	lr.unit = 78;
	lr.options = LOOP_OPT_RTF;
	struct ifl_config_arg la = { &empty, &lr, nullptr };
	KT_ASSERT_EQ(d->ifd_iflconfig(d, nullptr, IFR_ADD, &la), 0);
	struct ifl_t *u = la.result;
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(loop_ifl_options(u), LOOP_OPT_RTF);
	KT_EXPECT_EQ(u->ifl_bandwidth, 1000000000ull);
	struct iff_req freq = {};
	freq.af = 2;
	struct iff_config_arg fa = { &freq, u, nullptr, nullptr };
	KT_ASSERT_EQ(d->ifd_iffconfig(d, nullptr, IFR_ADD, &fa), 0);
	struct iff_t *f = fa.result;
	KT_ASSERT_TRUE(f != nullptr);
	loop_addr_req a1;
	KT_ASSERT_EQ(a1.add(f, 0xc0000237), 0);   // 192.0.2.55
	struct rtentry *rt = local_route(a1);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_TRUE((rt->rt_flags & IN_RTF_LOOP_OPT) != 0);

	// the word cleared: the route loses the flag, replaced by a new one
	lr.options = 0;
	lr.rate = 0;
	KT_ASSERT_EQ(d->ifd_iflconfig(d, u, IFR_CHANGE, &la), 0);
	KT_EXPECT_EQ(loop_ifl_options(u), 0u);
	struct rtentry *now = local_route(a1);
	KT_ASSERT_TRUE(now != nullptr);
	KT_EXPECT_TRUE((now->rt_flags & IN_RTF_LOOP_OPT) == 0);
	loop_addr_req a2;
	KT_ASSERT_EQ(a2.add(f, 0xc0000238), 0);
	KT_ASSERT_TRUE(local_route(a2) != nullptr);
	KT_EXPECT_TRUE((local_route(a2)->rt_flags & IN_RTF_LOOP_OPT) == 0);
	// set again: both routes
	lr.options = LOOP_OPT_RTF;
	lr.rate = 100000000ull;
	KT_ASSERT_EQ(d->ifd_iflconfig(d, u, IFR_CHANGE, &la), 0);
	KT_EXPECT_TRUE((local_route(a1)->rt_flags & IN_RTF_LOOP_OPT) != 0);
	KT_EXPECT_TRUE((local_route(a2)->rt_flags & IN_RTF_LOOP_OPT) != 0);
	KT_EXPECT_EQ(u->ifl_bandwidth, 100000000ull);

	for (loop_addr_req *r : { &a1, &a2 }) {
		r->arg = {};
		r->arg.req = &r->req;
		KT_EXPECT_EQ(iffp_slot(f, IFFP_IFAREQUEST)(f, &r->arg, IFR_DELETE), 0);
	}
	KT_EXPECT_EQ(d->ifd_iffconfig(d, f, IFR_DELETE, &fa), 0);
	KT_EXPECT_EQ(d->ifd_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	d->ifd_media.ifm_speed = 0;
	mtx_unlock(&Giant);
}
