// Loopback families take the filters of their family requests: an add
// stores them, a change replaces what differs (and the family's flags),
// a delete gives them back.
#include "schema/iff.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/net/iff_filters.h"

namespace {

int family_op(struct ifd_t *d, struct ifl_t *u, struct iff_t *iff, int op, uint64_t flags,
    const struct iffilter_rec *rec, struct iff_t **out)
{
	struct iff_req fr = {};
	fr.af = AF_INET6_FAMILY;
	fr.iff_flags = flags;
	struct iff_config_arg a = { &fr, u, const_cast<struct iffilter_rec *>(rec), nullptr };
	int e = d->ifd_iffconfig(d, iff, op, &a);
	if (out != nullptr)
		*out = a.result;
	return e;
}

} // namespace

KTEST(LoopFilters, FamilyRequestsCarryTheirFilters)
{
	mtx_lock(&Giant);
	struct ifd_t *d = ifd_find("lo0", 3);
	KT_ASSERT_TRUE(d != nullptr && d->ifd_iflconfig != nullptr && d->ifd_iffconfig != nullptr);
	struct ifl_req lr = {};
	lr.unit = 77;
	// a loopback unit's request carries an information list, empty here
	struct if_info_item none[1] = {};
	struct ifd_req dr = {};
	dr.items = none;
	struct ifl_config_arg la = { &dr, &lr, nullptr };
	KT_ASSERT_EQ(d->ifd_iflconfig(d, nullptr, IFR_ADD, &la), 0);
	struct ifl_t *u = la.result;
	KT_ASSERT_TRUE(u != nullptr);
	uint64_t before = malloc_type_inuse(M_IFFAMILY);

	struct iffilter_rec rec = {};
	rec.filter_mask = 0x1 | 0x2 | (1u << 7);   // kinds 7, 1 and the first of 13
	rec.filter_k7 = 70;
	rec.filter_k1 = 10;
	rec.filter_k13_0 = 130;
	rec.filter_k129 = 999;                     // not in the mask: not taken
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(family_op(d, u, nullptr, IFR_ADD, 0, &rec, &f), 0);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(listed(f, 7), 70u);
	KT_EXPECT_EQ(listed(f, 1), 10u);
	KT_EXPECT_EQ(listed(f, 13), 130u);
	KT_EXPECT_EQ(listed(f, 129), 0u);

	// a change replaces only what it names; the flags follow the request
	struct iffilter_rec ch = {};
	ch.filter_mask = 0x2;
	ch.filter_k1 = 11;
	KT_EXPECT_EQ(family_op(d, u, f, IFR_CHANGE, 0x1, &ch, nullptr), 0);
	KT_EXPECT_EQ(listed(f, 1), 11u);
	KT_EXPECT_EQ(listed(f, 7), 70u);
	KT_EXPECT_EQ(f->iff_flags, 0x1u);
	// without a filter record only the flags change
	KT_EXPECT_EQ(family_op(d, u, f, IFR_CHANGE, 0x0, nullptr, nullptr), 0);
	KT_EXPECT_EQ(f->iff_flags, 0x0u);
	KT_EXPECT_EQ(listed(f, 1), 11u);

	KT_EXPECT_EQ(family_op(d, u, f, IFR_DELETE, 0, nullptr, nullptr), 0);
	KT_EXPECT_EQ(malloc_type_inuse(M_IFFAMILY), before);
	KT_EXPECT_EQ(d->ifd_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	mtx_unlock(&Giant);
}
