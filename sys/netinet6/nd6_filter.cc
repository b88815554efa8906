// The destination-MAC filters neighbour discovery asks of a port: the
// 33:33 prefixes of the IPv6 groups its families join (the multicast
// filter slot) and the MACs of entries the system answers for.
//
// Locks: none of its own; configuration paths under Giant change the
// copy-on-write filter lists.
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t MEDIA_TUNNEL = 9, ENCAPS_TUNNEL = 41;

// Tunnel units over media 9 carry no link filters; a port without a list
// takes every destination.
bool unfiltered(struct ifl_t *ifl)
{
	return ifl == nullptr || ifl->ifl_dev == nullptr ||
	    (ifl->ifl_dev->ifd_media.ifm_type == MEDIA_TUNNEL && ifl->ifl_encaps == ENCAPS_TUNNEL) ||
	    ifd_i802_filter_list(ifl->ifl_dev, ifl) == nullptr;
}

} // namespace

bool nd6_runs_on(struct ifl_t *ifl)
{
	const struct ifd_t *d = ifl != nullptr ? ifl_get_phy_ifd(ifl) : nullptr;
	if (d == nullptr)
		return false;
	switch (d->ifd_media.ifm_type) {
	case 33:
		return true;
	case 3:
	case 39:   // this tree's second Ethernet number
		if (!(d->ifd_flags & 0x2000))
			return true;
		break;
	case 9:
		if (ifl->ifl_encaps == 41)
			return true;
		break;
	case 24:
		// Ethernet kinds of a logical tunnel, VPLS-style ones too
		if (ifl->ifl_encaps == 14 || ifl->ifl_encaps == 57)
			return true;
		break;
	// VLAN devices and IRB are Ethernet media with numbers of their own
	case VLAN_MEDIA_TYPE:
	case VME_MEDIA_TYPE:
	case IRB_MEDIA_TYPE:
		return true;
	default:
		break;
	}
	return d->ifd_media.ifm_porttype == 107 || ifd_is_ps(d);
}

int nd6_mfilter(struct iff_t *iff, int op, uint16_t plen, const struct in6_addr *group)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return EINVAL;
	if (unfiltered(ifl))
		return 0;
	if (group == nullptr || plen < 8 || plen > 128 ||
	    !in6_is_multicast(group))
		return EINVAL;
	if (op != IF_OP_ADD && op != IF_OP_DELETE)
		return EINVAL;
	// 33:33 and the group's low 32 bits, as many as the prefix reaches
	uint8_t mac[6] = { 0x33, 0x33, group->s6_addr[12], group->s6_addr[13], group->s6_addr[14], group->s6_addr[15] };
	uint8_t bits = plen <= 95 ? 16 : plen == 128 ? 48 : (uint8_t)(plen - 80);
	for (int i = 0; i < 6; i++) {
		int keep = (int)bits - 8 * i;
		mac[i] &= keep >= 8 ? 0xff : keep <= 0 ? 0 : (uint8_t)(0xff << (8 - keep));
	}
	return op == IF_OP_ADD ? ifd_filter_add(ifl->ifl_dev, ifl, bits, mac)
			       : ifd_filter_remove(ifl->ifl_dev, ifl, bits, mac);
}

int nd6_slot_mfilter(struct iff_t *iff, void *args, uint32_t op)
{
	auto *a = static_cast<const struct ip_mfilter_args *>(args);
	if (a == nullptr)
		return EINVAL;
	struct in6_addr g;
	memcpy(g.s6_addr, a->group, sizeof(g.s6_addr));
	return nd6_mfilter(iff, (int)op, a->plen, &g);
}

int nd6_add_mac(struct ifd_t *ifd, const uint8_t *mac, struct ifl_t *ifl)
{
	if (ifd == nullptr || ifl == nullptr || ifl->ifl_dev != ifd || unfiltered(ifl) || !nd6_runs_on(ifl))
		return 0;
	int err = ifd_filter_add(ifd, ifl, I802_FULL_LEN, mac);
	if (err != 0)
		log(LOG_ERR, "%s: %s ifd_mfilter failed for mac %6D error (%d)\n", "nd6_add_mac", ifd->ifd_name, mac, ":",
		    err);
	return err;
}

void nd6_delete_mac(struct ifd_t *ifd, const uint8_t *mac, struct ifl_t *ifl)
{
	if (ifd != nullptr && ifl != nullptr && ifl->ifl_dev == ifd && !unfiltered(ifl) && nd6_runs_on(ifl))
		(void)ifd_filter_remove(ifd, ifl, I802_FULL_LEN, mac);
}
