// Reverse-path registration of a family's addresses: turning the family's
// RPF bit on gives its interface routes their RPF interface-list next hop,
// turning it off takes it away again.
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;

KTEST(InRpf, TheFamilysBitRegistersItsAddresses)
{
	make();
	W.ifa->ifa_nh[IFA_NH_DEST] = W.resolve_nh;
	W.resolve_nh->rnh_rt = W.subnet;
	KT_EXPECT_TRUE(W.subnet->rt_nhiflist == nullptr);

	struct {
		bool on;
		bool listed;
	} steps[] = { { true, true }, { true, true }, { false, false }, { true, true }, { false, false } };
	for (const auto &s : steps) {
		uint64_t old = W.iff->iff_flags;
		if (s.on)
			W.iff->iff_flags |= IFF_F_RPF;
		else
			W.iff->iff_flags &= ~IFF_F_RPF;
		KT_EXPECT_EQ(iff_config_change(W.iff, IFR_CHANGE, W.unit, (uint32_t)old, (uint32_t)(old >> 32)), 0);
		KT_EXPECT_EQ(W.subnet->rt_nhiflist != nullptr, s.listed);
		// the RPF statistics block follows the same bit
		void **holder = static_cast<void **>(W.iff->iff_class_stats);
		KT_EXPECT_EQ(holder != nullptr && holder[2] != nullptr, s.on);
	}
	// An address request on a family with the bit refreshes the routes.
	W.iff->iff_flags |= IFF_F_RPF;
	KT_ASSERT_TRUE(if_req_svcs.iff_rpfcheck != nullptr);
	if_req_svcs.iff_rpfcheck(W.iff, 2);
	KT_EXPECT_TRUE(W.subnet->rt_nhiflist != nullptr);
	KT_EXPECT_EQ(iff_rpfcheck(3, W.iff), 0);
	KT_EXPECT_TRUE(W.subnet->rt_nhiflist == nullptr);
}
