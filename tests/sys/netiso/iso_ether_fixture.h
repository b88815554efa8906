#ifndef TESTS_SYS_NETISO_ISO_ETHER_FIXTURE_H
#define TESTS_SYS_NETISO_ISO_ETHER_FIXTURE_H
// The ISO family on the ARP fixture's port (arptest::make() first), made
// through the media's configuration hook, the port given the filter list
// a board port has.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/route/route.h"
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

// A neighbour's link address (family 13, 18 bytes) for MAC 02:00:5e:00:53:last
// (or the given MAC); len other than 18 for the refusals.
inline struct iso_sdl snpa(uint8_t last, uint8_t len = 18, const uint8_t *mac = nullptr)
{
	struct iso_sdl g = {};
	g.sdl_len = len;
	g.sdl_family = 13;
	g.sdl_alen = 6;
	const uint8_t dflt[6] = { 0x02, 0x00, 0x5e, 0x00, 0x53, last };
	memcpy(g.sdl_data, mac != nullptr ? mac : dflt, 6);
	return g;
}

// The family's next-hop request for the neighbour at g.
inline int neighbour(struct iff_t *f, const struct iso_sdl &g, struct rnh_t **out, uint8_t type = RNH_UNICAST)
{
	struct rt_iff_nhreq_args a = {};
	a.type = type;
	a.gateway = reinterpret_cast<const uint8_t *>(&g);
	a.out = out;
	return iffp_slot(f, IFFP_NHREQUEST)(f, &a, 0);
}

} // namespace isotest

#endif
