// Member MAC filters: a bundle's member device takes the bundle's MAC
// address and every extra destination MAC the bundle accepts, so that the
// bundle's frames arriving on any member are kept.
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

namespace {

// The link-level record of a 6-byte Ethernet address a device change
// carries.
struct __attribute__((packed)) ae_cifd_sdl {
	uint8_t len;        // 18
	uint8_t family;     // 18
	uint8_t pad[2];
	uint8_t index[4];   // 0
	uint8_t type;       // 6: Ethernet
	uint8_t nlen, alen, slen;   // 0, 6, 0
	uint8_t mac[6];
};
static_assert(sizeof(struct ae_cifd_sdl) == 18);
constexpr uint8_t AE_SDL_FAMILY = 18, AE_SDL_ETHER = 6;

// Entries a member does not take: broadcast, source-address filters and
// the bundle's own address (a member has its own of each).
constexpr uint8_t AE_CIFD_SKIP = I802FF_BCAST | I802FF_SA | I802FF_DEVICE;

} // namespace

int ae_update_cifd_macaddr(struct ifd_t *bundle, struct ifd_t *member)
{
	struct ether_dev *ed = ether_dev_of(bundle);
	if (member == nullptr || ed == nullptr || member->ifd_ifdconfig == nullptr)
		return 0;
	struct ae_cifd_sdl sdl = {};
	sdl.len = sizeof(sdl);
	sdl.family = AE_SDL_FAMILY;
	sdl.type = AE_SDL_ETHER;
	sdl.alen = ETHER_ADDR_LEN;
	memcpy(sdl.mac, ed->ed_mac, ETHER_ADDR_LEN);
	// Everything but the address is the member's as it stands, so the
	// change alters nothing else of it.
	struct ifd_attrs attrs = {};
	attrs.media = member->ifd_media;
	attrs.mtu = member->ifd_media.ifm_mtu;
	attrs.lladdr = reinterpret_cast<const uint8_t *>(&sdl);
	struct ifd_req req = {};
	req.index = (uint16_t)member->ifd_index;
	req.snmp_id = member->ifd_snmp_id;
	req.attrs = &attrs;
	req.dev_flags = member->ifd_flags & ifd_canset_flags_get(member);
	return member->ifd_ifdconfig(member, IFR_CHANGE, &req);
}

int ae_cifd_add_mac(struct ifd_t *member, struct ifl_t *unit, uint8_t plen, const uint8_t *mac)
{
	if (member == nullptr || mac == nullptr)
		return EINVAL;
	int err = ifd_filter_add(member, unit, plen, mac);
	if (err != 0)
		log(LOG_WARNING, "ae_cifd_add_mac: %s: err=%d, plen=%d, macaddr=%6D\n", member->ifd_name, err, (int)plen,
		    mac, ":");
	return err;
}

int ae_cifd_delete_mac(struct ifd_t *member, struct ifl_t *unit, uint8_t plen, const uint8_t *mac)
{
	if (member == nullptr || mac == nullptr)
		return EINVAL;
	return ifd_filter_remove(member, unit, plen, mac);
}

int ae_cifd_filters(struct ifd_t *bundle, struct ifd_t *member, struct ifl_t *unit, int op)
{
	if (op != MFILTER_OP_ADD && op != MFILTER_OP_DELETE)
		return EINVAL;
	const struct i802_filter *list = ifd_i802_filter_list(bundle, nullptr);
	if (list == nullptr || member == nullptr || member == bundle)
		return 0;
	for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next) {
		if (e->flags & AE_CIFD_SKIP)
			continue;
		if (op == MFILTER_OP_DELETE) {
			(void)ae_cifd_delete_mac(member, unit, e->plen, e->addr);
			continue;
		}
		int err = ae_cifd_add_mac(member, unit, e->plen, e->addr);
		if (err == 0)
			continue;
		// Take back what this call added before the refusal.
		for (const struct i802_filter_entry *u = list->root; u != e; u = u->next)
			if ((u->flags & AE_CIFD_SKIP) == 0)
				(void)ae_cifd_delete_mac(member, unit, u->plen, u->addr);
		return err;
	}
	return 0;
}

// An ats bundle installs no member MAC filters.
int ats_cifd_filters(struct ifd_t *, struct ifd_t *, struct ifl_t *, int) { return 0; }
