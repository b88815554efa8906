// Configuration of an Ethernet port: a change request is compared with
// the port field by field, what differs is taken, and everything taken is
// reported to the engines as one device change.
#include "sys/net/if_ether.h"
#include "sys/net/if_req.h"
#include "sys/netpfe/if_pfe.h"
#include "sys/netpfe/if_pfe_ge.h"
#include "sys/netpfe/if_pfe_ifdtlv.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t GE_CHG_MEDIA = 0x4;
constexpr uint32_t GE_CHG_MAC = 0x8;

// Encapsulations a PIC must say it can carry.
struct ge_encaps_row {
	uint8_t encaps;
	uint32_t cap;
	const char *name;
};
const ge_encaps_row ge_encaps_needing_caps[] = {
	{ 32, 0x80, "Extended-VLAN-CCC" },
	{ 36, 0x8, "VLAN-TCC" },
	{ 43, 0x2, "Extended-VLAN-VPLS" },
	{ 52, 0x4, "Flexible-Ethernet-Services" },
	{ 68, 0x400, "VLAN-VCI-CCC" },
};

int ge_encaps_allowed(const struct ifd_t *ifd, const struct if_pfe_ge_softc *sc, uint8_t encaps)
{
	for (const ge_encaps_row &r : ge_encaps_needing_caps) {
		if (r.encaps == encaps && !(sc->pic_attr->encaps_caps & r.cap)) {
			log(LOG_CRIT, "%s: Illegal media change. %s is invalid\n", ifd->ifd_name, r.name);
			return EOPNOTSUPP;
		}
	}
	return 0;
}

// The changes of the port, told as one.
int ge_report(struct ifd_t *ifd, uint32_t mask)
{
	if (mask != 0)
		ifd_change(ifd, mask);
	return 0;
}

// A change of the device: what differs from the request is taken and
// reported to the engines as one change.
int if_pfe_ge_ifdconfig_change(struct ifd_t *ifd, int op, const struct ifd_req *req)
{
	struct if_pfe_ge_softc *sc = &reinterpret_cast<struct if_pfe_ge_ifd *>(ifd)->sc;
	const struct ifd_attrs *a = req != nullptr ? req->attrs : nullptr;
	const bool trace_media = (ifd->ifd_pfe->opts.trace_flags & 0x4) != 0;
	uint32_t mask = op == IFR_ADD ? GE_CHG_MEDIA : 0;
	if (a == nullptr || op == IFR_ADD)
		return ge_report(ifd, mask);
	// Everything is checked before anything is taken: a refused change
	// leaves the port as the engines know it.
	if (a->mtu == 0) {
		// A change must say the MTU it wants.
		if (trace_media)
			log(LOG_CRIT, "%s: Illegal media change (error %d)\n", ifd->ifd_name, EINVAL);
		return EINVAL;
	}
	if (a->lladdr != nullptr && !if_pfe_ge_sdl_ok(a->lladdr)) {
		if (trace_media)
			log(LOG_CRIT, "%s: Bad media change (error %d)\n", ifd->ifd_name, EINVAL);
		return EINVAL;
	}
	if (int err = a->media.ifm_link != 0 ? ge_encaps_allowed(ifd, sc, a->media.ifm_link) : 0)
		return err;

	if (a->mtu > sc->pic_attr->max_mtu) {
		log(LOG_CRIT, "%s: Illegal media change. MTU invalid: %d. Max MTU supported on this PIC: %d\n",
		    ifd->ifd_name, (int)a->mtu, (int)sc->pic_attr->max_mtu);
	} else if (a->mtu != sc->mtu) {
		sc->mtu = a->mtu;
		mask |= GE_CHG_MEDIA;
	}
	if (a->lladdr != nullptr) {
		const uint8_t *mac = a->lladdr + 12 + a->lladdr[9];
		if (memcmp(mac, sc->lladdr + 12, ETHER_ADDR_LEN) != 0) {
			if (ifd->ifd_pfe->opts.trace_flags & 0x1)
				log(LOG_INFO, "%s: new %6D; previous %6D\n", ifd->ifd_name, mac, ":", sc->lladdr + 12, ":");
			if_pfe_ge_sdl_fill(sc->lladdr, mac);
			mask |= GE_CHG_MAC;
		}
	}
	if (a->media.ifm_link != 0 && a->media.ifm_link != ifd->ifd_media.ifm_link) {
		ifd->ifd_media.ifm_link = a->media.ifm_link;
		mask |= GE_CHG_MEDIA;
	}
	return ge_report(ifd, mask);
}

} // namespace

int if_pfe_ge_ifdconfig_tlv(uint32_t, struct ifd_t *, const uint8_t *, const struct if_info_item *)
{
	return EOPNOTSUPP;
}

// The device's own configuration: add and change, and its delete.
int if_pfe_ge_ifdconfig(struct ifd_t *ifd, int op, void *request)
{
	switch (op) {
	case IFR_ADD:
	case IFR_CHANGE:
		return if_pfe_ge_ifdconfig_change(ifd, op, static_cast<const struct ifd_req *>(request));
	case IFR_DELETE: {
		int err = if_pfe_ifdconfig_delete(ifd);
		if (err == 0)
			if_pfe_ge_ifd_free(reinterpret_cast<struct if_pfe_ge_ifd *>(ifd));
		return err;
	}
	case 4:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

