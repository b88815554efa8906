// The classic IPv4 address queries of a socket (get address, destination,
// broadcast, netmask): the control request of raw IP, UDP and TCP sockets,
// answered from the inet family of the interface the request names.
#include "sys/netinet/in_control.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_ioctl.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/socket.h"

namespace {

constexpr uint16_t IFD_DF_NOBCAST = 0x0080;

// The address field of the request: a 16-byte IPv4 socket address.
void put_sin(struct ifreq *ifr, uint32_t addr_host)
{
	struct sockaddr_in sin = {};
	sin.sin_len = sizeof(sin);
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htobe32_k(addr_host);
	static_assert(sizeof(sin) == sizeof(ifr->ifr_ifru.ifru_addr));
	memcpy(ifr->ifr_ifru.ifru_addr, &sin, sizeof(sin));
}

bool nh_addr(const struct ifa_t *ifa, int which, uint32_t *out)
{
	const auto *nh = static_cast<const struct rnh_t *>(ifa->ifa_nh[which]);
	if (nh == nullptr || nh->rnh_addr == nullptr)
		return false;
	*out = be32dec(nh->rnh_addr + 4);
	return true;
}

uint32_t mask_of_len(uint16_t plen) { return plen == 0 ? 0 : plen >= 32 ? 0xffffffffu : ~0u << (32 - plen); }

} // namespace

int in_control(struct socket *, uint32_t cmd, caddr_t data, struct ifl_t *ifl, struct thread *)
{
	if (cmd != SIOCGIFADDR && cmd != SIOCGIFDSTADDR && cmd != SIOCGIFBRDADDR && cmd != SIOCGIFNETMASK)
		return EOPNOTSUPP;
	if (ifl == nullptr)
		return ENXIO;
	struct iff_t *iff = iff_find(ifl, AF_INET_FAMILY);
	if (iff == nullptr || iff->iff_addrs == nullptr)
		return EADDRNOTAVAIL;
	auto *ifr = reinterpret_cast<struct ifreq *>(data);
	const struct ifa_t *first = iff->iff_addrs;
	const struct ifd_t *ifd = ifl->ifl_dev;
	uint32_t a = 0;
	switch (cmd) {
	case SIOCGIFADDR: {
		uint16_t want_primary;
		memcpy(&want_primary, ifr->ifr_ifru.ifru_addr, sizeof(want_primary));
		const struct ifa_t *pick = first;
		if (want_primary == 1)
			for (const struct ifa_t *e = first; e != nullptr; e = e->ifa_next)
				if (e->ifa_flags & IFAF_CURRENT_PRIMARY) {
					pick = e;
					break;
				}
		if (!nh_addr(pick, IFA_NH_LOCAL, &a))
			return EADDRNOTAVAIL;
		break;
	}
	case SIOCGIFDSTADDR: {
		if (ifd == nullptr || !(ifd->ifd_flags & IFD_F_P2P))
			return EINVAL;
		uint16_t plen;
		if (!in_ifa_dest(first, &a, &plen))
			return EADDRNOTAVAIL;
		break;
	}
	case SIOCGIFBRDADDR:
		if (ifd != nullptr && (ifd->ifd_devflags & IFD_DF_NOBCAST))
			return EINVAL;
		if (!nh_addr(first, IFA_NH_BCAST, &a))
			return EADDRNOTAVAIL;
		break;
	case SIOCGIFNETMASK: {
		uint32_t net = 0;
		uint16_t plen = 0;
		if (!in_ifa_dest(first, &net, &plen))
			plen = 0;
		a = mask_of_len(plen);
		break;
	}
	}
	put_sin(ifr, a);
	return 0;
}
