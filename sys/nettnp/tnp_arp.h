#ifndef _NETTNP_TNP_ARP_H_
#define _NETTNP_TNP_ARP_H_

// Internal routes of TNP neighbours: the host routes and resolved next hops
// of a neighbour's internal IPv4 and IPv6 addresses in the tables of the
// unit's internal routing instance, kept in step with the neighbour table,
// and (on a global virtual chassis) TNP neighbours made from the ARP routes
// the management bridge learns.
//
// Locks: none of its own; runs under the routing and network serialisation
// of its callers (hello input, expiry, address requests, bridge routes).
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct iff_t;
struct rnh_t;
struct rtb;
struct rtentry;

// Internal routing instances, by route-table id.
inline constexpr uint16_t TNP_IRI_ID_PRIVATE1 = 1;
inline constexpr uint16_t TNP_IRI_ID_PRIVATE2 = 2;
inline constexpr uint16_t TNP_IRI_ID_PRIVATE3 = 36735;

extern uint16_t tnp_arp_local_iri_id;
extern const char *tnp_arp_local_iri_name;
extern int sctl_disable_iri_tnp_arp;         // debug.disable_iri_tnp_arp
extern int sctl_disable_iri_tnp_arp_master;  // debug.disable_iri_tnp_arp_master

// What the IPv4/ARP and IPv6/ND layers do for these routes. Those layers
// fill the slots when they start; an empty slot skips its step (so no
// route is touched while no such layer is present). Addresses are in
// network byte order, 4 or 16 bytes.
struct tnp_iri_route_ops {
	// The host route of addr on the unit (match mode 3), or null.
	struct rtentry *(*ip_rtmatch)(int mode, const uint8_t *addr, uint32_t ifl_index, struct rtb *);
	struct rtentry *(*ip6_rtmatch)(int mode, const uint8_t *addr, uint32_t ifl_index, struct rtb *);
	// Adds (op 1) or deletes (op 3) a host route: 0, 49 when it does not
	// exist, or another errno; the added route through out.
	int (*arp_rtrequest)(struct rtb *, int op, uint16_t plen, const uint8_t *addr, uint8_t rt_type,
	    uint32_t ifl_index, uint8_t nh_kind, struct rtentry **out);
	int (*nd6_rtrequest)(struct rtb *, int op, uint16_t plen, const uint8_t *addr, uint8_t rt_type,
	    uint32_t ifl_index, uint8_t nh_kind, struct rtentry **out);
	// Takes an ARP next hop off the ARP timer queues.
	void (*arp_q_remove)(struct rnh_t *);
	// Clones a resolved host route and next hop (to mac) from a resolving one.
	int (*arp_rtclone)(struct rnh_t *, struct iff_t *, const uint8_t *addr, const uint8_t *mac);
	int (*nd6_rtclone)(struct rnh_t *, struct iff_t *, const uint8_t *addr, const uint8_t *mac);
	// The family's link-address resolution: makes nh resolved to mac on dev.
	int (*nh_resolve)(struct iff_t *, struct rnh_t *, const uint8_t *mac, struct ifd_t *dev);
};
extern struct tnp_iri_route_ops tnp_iri_route_ops;

void tnp_arp_set_local_iri_table_id(uint16_t id);
// Whether addr gets internal routes on ifl; fills out (8 bytes for IPv4:
// two addresses, 16 for IPv6) and returns nonzero when it does.
int tnp_arp_addr_interesting(uint32_t addr, uint8_t *out, int family, struct ifl_t *ifl);
struct rtentry *tnp_arp_rt_match(const uint8_t *addr, struct ifl_t *ifl, int family, uint16_t rtbid,
    struct rtb **rtbp);
void tnp_arp_rt_update(uint32_t addr, const uint8_t *mac, struct ifl_t *ifl, struct ifl_t *old_ifl);
void tnp_arp_rt_delete(uint32_t addr, struct ifl_t *ifl);
// The unit has a new IPv4 address: the remote neighbours reached through
// it get their internal routes now (those learned before had nothing to
// install them on, and an entry that never expires is never refreshed).
void tnp_arp_ifl_addr_added(struct ifl_t *ifl);
// A host route change in an internal table (op 1 add, 2 change, 3 delete);
// ipv4 in network byte order, lladdr a link-level socket address or null.
int tnp_global_iri_rt_update(struct rtb *rtb, int op, uint32_t ifl_index, const uint8_t *ipv4, uint16_t plen,
    const uint8_t *lladdr);

#endif
