// IPv4 on the routed units of bridge VLANs: the link slots that differ
// from Ethernet's. The VLAN device puts the packet into the VLAN itself,
// so the family's rewrites are the plain 14-byte header, never tagged.
#include "sys/netinet/in_vlan.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"

// The replication rewrite of a VLAN next hop (no unit name).
uint8_t sdlbuf[ETHER_REPL_MAX];
static_assert(sizeof(sdlbuf) == 76, "the replication buffer of VLAN next hops");

namespace {

struct arpnh *vlan_rewrite_of(struct rnh_t *nh)
{
	return nh != nullptr && arp_is_entry(nh) ? arpnh_of(nh) : nullptr;
}

} // namespace

int in_vlan_setrewrite(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_setrewrite_args *>(args);
	struct arpnh *an = a != nullptr ? vlan_rewrite_of(a->nh) : nullptr;
	if (an == nullptr || a->lladdr == nullptr)
		return 0;
	if (an->an_l2len != 0 && memcmp(an->an_l2rewrite, a->lladdr, ETHER_ADDR_LEN) == 0)
		return 0;
	if (arpnh_l2cap(an) < ETHER_HDR_LEN) {
		log(LOG_ERR, "%s: no room for the rewrite (%u bytes)\n", "in_vlan_setrewrite", arpnh_l2cap(an));
		return 0;
	}
	uint8_t *eh = an->an_l2rewrite;
	memcpy(eh, a->lladdr, ETHER_ADDR_LEN);
	const uint8_t *src = in_ether_enaddr_of(iff);
	if (src != nullptr)
		memcpy(eh + ETHER_ADDR_LEN, src, ETHER_ADDR_LEN);
	else
		memset(eh + ETHER_ADDR_LEN, 0, ETHER_ADDR_LEN);
	be16enc(eh + 12, ETHERTYPE_IP);
	an->an_mac_offset = 0;
	an->an_l2len = ETHER_HDR_LEN;
	return 1;
}

int in_vlan_setlocal(struct iff_t *iff, void *args, uint32_t op) { return in_ether_setlocal(iff, args, op); }

int in_vlan_getenaddr(struct iff_t *iff, void *args, uint32_t op) { return in_ether_getenaddr(iff, args, op); }

// Room for one tag, whatever the unit is.
int in_vlan_getl2len(struct iff_t *, void *, uint32_t) { return 18; }

int in_vlan_getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (kind != 3)
		return in_ether_getrewrite(iff, args, kind);
	struct rnh_t *nh = a != nullptr ? const_cast<struct rnh_t *>(a->nh) : nullptr;
	if (nh == nullptr || (nh->rnh_type != IN_NH_DISCARD && nh->rnh_type != RNH_UNICAST) || a->buf == nullptr)
		return 0;
	struct arpnh *an = vlan_rewrite_of(nh);
	const bool have = an != nullptr && an->an_l2len >= ETHER_ADDR_LEN;
	const uint32_t total = (uint32_t)ether_repl_rewrite(sdlbuf, have ? an->an_l2rewrite : nullptr);
	memcpy(a->buf, sdlbuf, total < a->cap ? total : a->cap);
	return (int)total;
}

int in_vlan_ifchange(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_ifchange_args *>(args);
	if (a != nullptr && (a->dev_bits & 0x8) && iff != nullptr)
		arp_ifaddrchange(iff);
	return 0;
}
