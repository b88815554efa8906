// Member MAC filters: the bundle's extra destination MACs go to a member
// through its filter-change entry and come off again, a refused one takes
// back what the copy added, and an address the member already accepts
// makes no device call.
#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"

namespace {

struct call {
	uint32_t op;
	uint8_t mac[6];
};

struct mac_rig {
	struct ifd_t bundle = {}, member = {};
	static inline call calls[16];
	static inline int ncalls;

	static int mfilter(struct ifd_t *, struct mfilter_request *r, struct i802_filter_entry *e)
	{
		if (ncalls < 16) {
			calls[ncalls].op = r->op;
			memcpy(calls[ncalls].mac, r->mac, 6);
		}
		ncalls++;
		if (e != nullptr && r->op == MFILTER_OP_ADD)
			e->index = (int16_t)ncalls;
		return 0;
	}
	mac_rig()
	{
		static const uint8_t bm[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x10 }, mm[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x04 };
		KT_EXPECT_EQ(i802_filter_init(&bundle.ifd_filter, bm, M_NOWAIT), 0);
		KT_EXPECT_EQ(i802_filter_init(&member.ifd_filter, mm, M_NOWAIT), 0);
		strcpy(member.ifd_name, "ge-0/0/1");
		member.ifd_mfilter = mfilter;
		ncalls = 0;
	}
	~mac_rig()
	{
		i802_filter_free(&bundle.ifd_filter);
		i802_filter_free(&member.ifd_filter);
	}
	bool member_has(const uint8_t *mac) { return i802_filter_find(&member.ifd_filter, 48, mac) != nullptr; }
};

const uint8_t G1[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 }, G2[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x02 },
              G3[6] = { 0x33, 0x33, 0x00, 0x00, 0x00, 0x01 };

} // namespace

KTEST(AeCifdMac, ExtraMacsGoToTheMemberAndComeOffAgain)
{
	mac_rig r;
	for (const uint8_t *g : { G1, G2 })
		KT_EXPECT_EQ(ether_add_da_mac_filter(&r.bundle, g), 0);
	KT_EXPECT_EQ(ae_cifd_filters(&r.bundle, &r.member, nullptr, MFILTER_OP_ADD), 0);
	// The bundle's broadcast and own address stay the bundle's.
	KT_EXPECT_EQ(mac_rig::ncalls, 2);
	KT_EXPECT_TRUE(r.member_has(G1) && r.member_has(G2));
	KT_EXPECT_EQ(ae_cifd_filters(&r.bundle, &r.member, nullptr, MFILTER_OP_DELETE), 0);
	KT_EXPECT_EQ(mac_rig::ncalls, 4);
	KT_EXPECT_EQ(mac_rig::calls[2].op, MFILTER_OP_DELETE);
	KT_EXPECT_FALSE(r.member_has(G1) || r.member_has(G2));
	KT_EXPECT_EQ(ae_cifd_filters(&r.bundle, &r.member, nullptr, 7), EINVAL);
	// ats bundles give their members nothing.
	KT_EXPECT_EQ(ats_cifd_filters(&r.bundle, &r.member, nullptr, MFILTER_OP_ADD), 0);
	KT_EXPECT_EQ(mac_rig::ncalls, 4);
}

KTEST(AeCifdMac, ARefusedThirdMacTakesBackTheFirstTwo)
{
	mac_rig r;
	for (const uint8_t *g : { G1, G2, G3 })
		KT_EXPECT_EQ(ether_add_da_mac_filter(&r.bundle, g), 0);
	struct refuse {
		static int third(struct ifd_t *d, struct mfilter_request *q, struct i802_filter_entry *e)
		{
			if (q->op == MFILTER_OP_ADD && mac_rig::ncalls == 2)
				return EIO;
			return mac_rig::mfilter(d, q, e);
		}
	};
	r.member.ifd_mfilter = refuse::third;
	KT_EXPECT_EQ(ae_cifd_filters(&r.bundle, &r.member, nullptr, MFILTER_OP_ADD), EIO);
	KT_EXPECT_FALSE(r.member_has(G1) || r.member_has(G2) || r.member_has(G3));
	// Two adds, then the two deletes.
	KT_EXPECT_EQ(mac_rig::ncalls, 4);
	KT_EXPECT_EQ(mac_rig::calls[2].op, MFILTER_OP_DELETE);
	KT_EXPECT_EQ(mac_rig::calls[3].op, MFILTER_OP_DELETE);
}

KTEST(AeCifdMac, AnAddressAlreadyAcceptedMakesNoDeviceCall)
{
	mac_rig r;
	KT_EXPECT_EQ(ae_cifd_add_mac(&r.member, nullptr, 48, G1), 0);
	KT_EXPECT_EQ(mac_rig::ncalls, 1);
	KT_EXPECT_EQ(ae_cifd_add_mac(&r.member, nullptr, 48, G1), 0);
	KT_EXPECT_EQ(mac_rig::ncalls, 1);
	// A member without a filter-change entry: nothing to do, success.
	r.member.ifd_mfilter = nullptr;
	KT_EXPECT_EQ(ae_cifd_add_mac(&r.member, nullptr, 48, G2), 0);
	KT_EXPECT_EQ(mac_rig::ncalls, 1);
}
