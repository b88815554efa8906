#ifndef TESTS_SYS_NETISO_ISO_ETHER_FIXTURE_H
#define TESTS_SYS_NETISO_ISO_ETHER_FIXTURE_H
// The ISO family on the ARP fixture's port (arptest::make() first), made
// through the media's configuration hook, the port given the filter list
// a board port has.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/netiso/iso_var.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace isotest {

inline struct iff_t *ether_family()
{
	using namespace arptest;
	if (ifd_i802_filter_list(W.dev, W.unit) == nullptr)
		KT_EXPECT_EQ(i802_filter_init(&W.dev->ifd_filter, our_mac, M_WAITOK), 0);
	struct iff_t *f = nullptr;
	KT_EXPECT_TRUE(ether_iso_iffconfig == iso_ether_iffconfig);
	KT_EXPECT_EQ(ether_iso_iffconfig(W.unit, nullptr, IFR_ADD, 0, 0, 0, &f), 0);
	return f;
}

} // namespace isotest

#endif
