#ifndef TESTS_SYS_NET_TUNNEL_GRE_FIXTURE_H
#define TESTS_SYS_NET_TUNNEL_GRE_FIXTURE_H
// GRE units of the default device and their families, made through the
// device's own unit and family hooks (arptest::make() gives the route to
// the tunnel destination).
#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace gretest {

// A unit from 192.0.2.1 (the fixture's address) to 192.0.2.9, plain header.
inline struct ifl_t *unit(uint32_t unit)
{
	uint8_t sa[GRE_SDL_MAX] = {};
	struct gre_tunnel_sdl h = {};
	h.len = (uint8_t)(sizeof(h) + 20 + 4);
	h.family = 18;
	h.one = 1;
	h.type = GRE_SDL_TYPE;
	h.alen = 20;
	h.slen = 4;
	memcpy(sa, &h, sizeof(h));
	uint8_t *ip = sa + sizeof(h);
	ip[0] = 0x45;
	ip[8] = 64;
	ip[9] = 47;
	be32enc(ip + 12, arptest::ip(192, 0, 2, 1));
	be32enc(ip + 16, arptest::ip(192, 0, 2, 9));
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	lreq.unit = unit;
	lreq.lladdr = sa;
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	if (gre_iflconfig(gre_default_device(), nullptr, IFR_ADD, &la) != 0)
		return nullptr;
	return la.result;
}

// A family add (af, requested MTU and flags): its error, the family in out.
inline int family(struct ifl_t *ifl, uint8_t af, struct iff_t **out, uint32_t mtu = 0, uint64_t flags = 0)
{
	struct iff_req freq = {};
	freq.af = af;
	freq.mtu = mtu;
	freq.iff_flags = flags;
	struct iff_config_arg fa = { &freq, ifl, nullptr, nullptr };
	*out = nullptr;
	int e = gre_iffconfig(gre_default_device(), nullptr, IFR_ADD, &fa);
	if (e == 0)
		*out = fa.result;
	return e;
}

inline struct iff_t *inet(struct ifl_t *ifl)
{
	struct iff_t *f = nullptr;
	return family(ifl, AF_INET_FAMILY, &f) == 0 ? f : nullptr;
}

} // namespace gretest

#endif
