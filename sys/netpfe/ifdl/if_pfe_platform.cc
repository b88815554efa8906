// Forwarding-engine addresses of devices for the unit messages.
#include "sys/netpfe/ifdl/if_pfe_platform.h"

#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"

struct platform_attributes_t platform_attributes;   // Giant
struct platform_vectors_t platform_vectors;         // Giant

namespace {

constexpr uint8_t SLOT_ON_RE = 255;
constexpr uint8_t LINK_NO_ENGINE = 70;
constexpr uint8_t PROP_PFE_ADDR_INET = 0x80;   // flag byte 0
constexpr uint8_t AF_PFE_INET = 2;
constexpr uint8_t AF_PFE_TNP = 38;

// Port types of devices that are not on a line card but still served by
// an engine.
constexpr uint16_t virtual_port_types[] = { 29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126, 129, 132,
	141, 142, 153, 160, 162, 163, 164, 184, 187, 190, 192, 204 };
// Port types the engines never serve themselves.
constexpr uint16_t engineless_port_types[] = { 79, 107, 129, 132, 153, 184 };

template <size_t N> bool in(const uint16_t (&set)[N], uint16_t v)
{
	for (uint16_t t : set)
		if (t == v)
			return true;
	return false;
}

uint8_t pfe_addr_family()
{
	const bool inet = wpf != nullptr && wpf->props != nullptr && (wpf->props->flags[0] & PROP_PFE_ADDR_INET);
	return inet ? AF_PFE_INET : AF_PFE_TNP;
}

// One address for the device and unit through the plane selection.
bool select_plane(struct ifd_t *ifd, struct ifl_t *ifl, uint8_t *out)
{
	uint32_t addr = 0;
	int flag = 0;
	if (if_pfe_ttp_select_plane(ifd, ifl, &addr, &flag) != 0)
		return false;
	memcpy(out, &addr, sizeof(addr));
	return true;
}

uint32_t rts_pfe_addrlen(const struct ifd_t *ifd) { return if_pfe_get_ifd_pfe_addrlen(ifd); }

void if_pfe_platform_init(void *)
{
	rts_services.ifd_pfe_addrlen = rts_pfe_addrlen;
	rts_services.ifd_pfe_addr = if_pfe_get_ifd_pfe_addr;
	// This board's slots; it has no platform vectors.
	const struct platform_attributes_t attrs = { if_platform()->max_fpc_slots, PIC_PER_FPC, 0 };
	platform_info_register(&attrs, nullptr);
	rts_services.ifl_st_ctl = if_pfe_ifl_st_ctl_get;
}

} // namespace

bool if_pfe_ifd_has_pfe_addr(const struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return false;
	const uint16_t type = ifd->ifd_media.ifm_porttype;
	if (type == 0 || type == 37)
		return false;
	if (ifd->ifd_media.ifm_fpc_slot == SLOT_ON_RE && !in(virtual_port_types, type))
		return false;
	if (ifd->ifd_pfe == nullptr || in(engineless_port_types, type))
		return false;
	return ifd->ifd_media.ifm_link != LINK_NO_ENGINE;
}

uint32_t if_pfe_get_ifd_pfe_addrlen(const struct ifd_t *ifd)
{
	return if_pfe_ifd_has_pfe_addr(ifd) ? 4 : 0;
}

uint32_t if_pfe_get_ifd_pfe_addr(struct ifd_t *ifd, struct ifl_t *ifl, uint8_t *buf, uint32_t max, uint8_t *family)
{
	if (family != nullptr)
		*family = 0;
	if (buf == nullptr || ifd == nullptr || family == nullptr || max == 0 || !if_pfe_ifd_has_pfe_addr(ifd))
		return 0;
	uint32_t n = 0;
	if (ifl != nullptr && is_aggregate_ifl(ifl)) {
		// Each member's own engine; a member without one is left out.
		const struct agg_bundle *b = if_pfe_agg_get_bundle(ifl);
		const uint32_t links = agg_max_links < AGG_MAX_LINKS ? agg_max_links : AGG_MAX_LINKS;
		for (uint32_t i = 0; b != nullptr && i < links && n < max; i++) {
			struct ifl_t *m = agg_get_member(b, i);
			if (m != nullptr && m->ifl_dev != nullptr && select_plane(m->ifl_dev, m, buf + 4 * n))
				n++;
		}
	} else if (select_plane(ifd, ifl, buf)) {
		n = 1;
	}
	if (n != 0)
		*family = pfe_addr_family();
	return n;
}


void platform_info_register(const struct platform_attributes_t *attributes, const struct platform_vectors_t *vectors)
{
	if (attributes != nullptr)
		platform_attributes = *attributes;
	platform_vectors = vectors != nullptr ? *vectors : platform_vectors_t{};
}

SYSINIT(if_pfe_platform, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, if_pfe_platform_init, nullptr);
