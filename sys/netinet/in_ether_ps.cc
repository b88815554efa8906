// IPv4 on pseudo-service units: an Ethernet header with at most the
// unit's outer tag, from the device's address. The table is exported for
// the loadable driver of these units; the rest is ARP's and Ethernet's.
#include "sys/netinet/in_ether.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/tunnel/if_ps.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t PS_REWRITE_MAX = 18;

struct arpnh *ps_entry_of(struct rnh_t *nh) { return nh != nullptr && arp_is_entry(nh) ? arpnh_of(nh) : nullptr; }

const uint8_t *ps_dev_mac(const struct iff_t *iff)
{
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ether_station_mac(ifl->ifl_dev) : nullptr;
}

} // namespace

uint32_t ps_ether_hdr_build(uint8_t *buf, struct ifl_t *ifl, const uint8_t *dst)
{
	if (dst != nullptr)
		memcpy(buf, dst, ETHER_ADDR_LEN);
	else
		memset(buf, 0, ETHER_ADDR_LEN);
	const uint8_t *src = ifl != nullptr && ifl->ifl_dev != nullptr ? ether_station_mac(ifl->ifl_dev) : nullptr;
	if (src != nullptr)
		memcpy(buf + 6, src, ETHER_ADDR_LEN);
	else
		memset(buf + 6, 0, ETHER_ADDR_LEN);
	const auto *v = ifl != nullptr ? reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag) : nullptr;
	if (v != nullptr) {
		memcpy(buf + 12, v->outer_tpid, 2);
		memcpy(buf + 14, v->outer_vid, 2);
		buf[16] = buf[17] = 0;
		return 18;
	}
	log(LOG_DEBUG, "%s:  ifl %s.%d  no vlan  tags \n", "ps_ether_hdr_build",
	    ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "unknown",
	    ifl != nullptr ? (int)ifl->ifl_subunit : 0);
	buf[12] = buf[13] = 0;
	return 14;
}

int in_ps_ether_setrewrite(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_setrewrite_args *>(args);
	struct arpnh *an = a != nullptr ? ps_entry_of(a->nh) : nullptr;
	if (an == nullptr || a->lladdr == nullptr || iff == nullptr)
		return 0;
	const uint32_t cap = arpnh_l2cap(an);
	if (an->an_l2len != 0)
		return in_ether_rewrite_redirect(an, a->nh, a->lladdr);
	if (cap < PS_REWRITE_MAX) {
		log(LOG_ERR, "%s: no room for the rewrite (%u bytes)\n", "in_ps_ether_setrewrite", cap);
		return 0;
	}
	const uint32_t n = ps_ether_hdr_build(an->an_l2rewrite, iff->iff_ifl, a->lladdr);
	be16enc(an->an_l2rewrite + n - 2, ETHERTYPE_IP);
	an->an_mac_offset = 0;
	an->an_l2len = (uint8_t)n;
	return 1;
}

int in_ps_ether_setlocal(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_setlocal_args *>(args);
	struct arpnh *an = a != nullptr ? ps_entry_of(a->nh) : nullptr;
	if (an == nullptr || a->lladdr == nullptr || an->an_l2len == 0)
		return 0;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	// Only a rewrite that carries the unit's prefix in front has one to
	// recompute; the rewrites made here start with the Ethernet header,
	// which the prefix would overwrite.
	uint32_t prefix = an->an_mac_offset;
	if (prefix != 0 && ifl != nullptr)
		prefix = (uint32_t)ps_ifl_l2hdr_compute(ifl, an->an_l2rewrite, nullptr, 0);
	if (prefix + 12 > arpnh_l2cap(an))
		return 0;
	log(LOG_ERR, "%s if %s len %d addr %6D \n", "in_ps_ether_setlocal",
	    ifl == nullptr ? "noname" : ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "unknown", (int)prefix,
	    a->lladdr, ":");
	memcpy(an->an_l2rewrite + prefix + ETHER_ADDR_LEN, a->lladdr, ETHER_ADDR_LEN);
	return 0;
}

int in_ps_ether_getenaddr(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_getenaddr_args *>(args);
	if (a == nullptr)
		return EINVAL;
	a->out = ps_dev_mac(iff);
	return a->out != nullptr ? 0 : ENOENT;
}

int in_ps_getl2len(struct iff_t *, void *, uint32_t) { return (int)PS_REWRITE_MAX; }

constinit const struct iff_procs_t in_ps_service_linkprocs = iff_procs_make(IFFP_F_IPV4_LINK, {
	{ IFFP_NHRESOLVE, arp_slot_nhresolve }, { IFFP_NHREQUEST, arp_slot_nhrequest },
	{ IFFP_RTREQUEST, arp_slot_rtrequest }, { IFFP_MOUTPUT, in_ether_slot_moutput },
	{ IFFP_IFAREQUEST, arp_ifarequest }, { IFFP_NHFREE, arp_slot_nhfree },
	{ IFFP_GETREWRITE, in_ether_getrewrite }, { IFFP_IFCHANGE, in_ether_ifchange },
	{ IFFP_OUTPUT, in_ether_slot_output }, { IFFP_ARPOUTPUT, in_ether_slot_arpoutput },
	{ IFFP_SETREWRITE, in_ps_ether_setrewrite }, { IFFP_SETLOCAL, in_ps_ether_setlocal },
	{ IFFP_ARPOFFSET, in_ether_arpoffset }, { IFFP_DRIVER_NH, in_ether_driver_nh },
	{ IFFP_GETENADDR, in_ps_ether_getenaddr }, { IFFP_GETL2LEN, in_ps_getl2len },
});
