// Loopback units and their requests: one made without a request or
// without an information list is refused and leaves no unit; an empty
// list is a request like any other; the designated-forwarder information
// of a change (item 389) is stored with the unit, reported in its
// information items and released with it.
#include "schema/ifl.h"
#include "schema/info.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"
#include "tests/ktest.h"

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
