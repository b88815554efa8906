// Destination-MAC filters a port's options ask for: the LLDP group
// addresses, the OAM CFM continuity-check and link-trace addresses, and
// the prefix of every IPv6 multicast address. Each is an entry of the
// port's 802 list, programmed on the engines through its filter hook.
#include "sys/net/media/if_ether_filter.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"

namespace {

const uint8_t lldp_addrs[][6] = {
	{ 0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e },   // nearest bridge
	{ 0x01, 0x80, 0xc2, 0x00, 0x00, 0x03 },   // nearest non-TPMR bridge
	{ 0x01, 0x80, 0xc2, 0x00, 0x00, 0x00 },   // nearest customer bridge
};
constexpr uint8_t CFM_FIRST = 0x30, CFM_LAST = 0x3f;   // continuity check 0x30-0x37, link trace 0x38-0x3f
const uint8_t v6_allmcast_addr[6] = { 0x33, 0x33, 0x00, 0x00, 0x00, 0x00 };
constexpr uint32_t V6_ALLMCAST_PLEN = 16;

} // namespace

int if_pfe_ge_set_ifd_da_mac_filter(struct ifd_t *ifd, const uint8_t mac[6], uint32_t plen, bool add)
{
	const uint8_t len = plen == 0 ? I802_FULL_LEN : (uint8_t)plen;
	return add ? ifd_filter_add(ifd, nullptr, len, mac) : ifd_filter_remove(ifd, nullptr, len, mac);
}

int if_pfe_ge_set_lldp_filter(struct ifd_t *ifd, bool add)
{
	int err = 0;
	for (const uint8_t *mac : lldp_addrs) {
		err = if_pfe_ge_set_ifd_da_mac_filter(ifd, mac, 0, add);
		if (err != 0)
			log(LOG_WARNING, "%s(%d): IFD %s: Unable to set DA MAC Filter for LLDP - error %d\n",
			    "if_pfe_ge_set_lldp_filter", __LINE__, ifd->ifd_name, err);
	}
	return err;
}

int if_pfe_ge_set_oam_cfm_filters(struct ifd_t *ifd, bool add)
{
	uint8_t mac[6] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x00 };
	for (uint32_t last = CFM_FIRST; last <= CFM_LAST; last++) {
		mac[5] = (uint8_t)last;
		if (int err = if_pfe_ge_set_ifd_da_mac_filter(ifd, mac, 0, add))
			return err;
	}
	return 0;
}

int if_pfe_ge_da_group(struct ifd_t *ifd, uint8_t group, bool on)
{
	struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	if (sc == nullptr)
		return EINVAL;
	if (((sc->da_filters & group) != 0) == on)
		return 0;
	int err;
	switch (group) {
	case GE_DA_LLDP:
		err = if_pfe_ge_set_lldp_filter(ifd, on);
		break;
	case GE_DA_CFM:
		err = if_pfe_ge_set_oam_cfm_filters(ifd, on);
		break;
	case GE_DA_V6_ALLMCAST:
		err = if_pfe_ge_set_ifd_da_mac_filter(ifd, v6_allmcast_addr, V6_ALLMCAST_PLEN, on);
		break;
	default:
		return EINVAL;
	}
	// A refused CFM address takes back those before it, and a refused
	// IPv6 prefix was never added: the group stays off. LLDP tries every
	// address and is on with those it got.
	if (on && err != 0 && group != GE_DA_LLDP) {
		if (group == GE_DA_CFM)
			(void)if_pfe_ge_set_oam_cfm_filters(ifd, false);
		return err;
	}
	if (on)
		sc->da_filters |= group;
	else
		sc->da_filters &= (uint8_t)~group;
	return err;
}
