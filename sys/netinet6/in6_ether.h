#ifndef _NETINET6_IN6_ETHER_H_
#define _NETINET6_IN6_ETHER_H_

// IPv6 on Ethernet units: the family configuration that the Ethernet
// family request calls, and the link-layer helpers of the family.
#include "sys/net/if/if.h"
#include "sys/netinet6/in6.h"

inline constexpr uint32_t IN6_MIN_MTU = 1280;

// The family's information items in its routing-socket message.
int in6_ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);

// op IFR_ADD, IFR_CHANGE or IFR_DELETE; *out receives the family of an add.
// An unnumbered family names its donor (and maybe the address it prefers).
struct in_ether_donor;
int in6_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags,
    uint16_t rtbid, struct iff_t **out, const struct in_ether_donor *donor = nullptr);
// The add of the family's address request, decoded.
// A VLAN unit's (in6_ether_iffconfig hands VLAN units to it).
int in6_vlan_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    struct iff_t **out, const struct in_ether_donor *donor = nullptr);
// Watchers of the family's neighbour next hops (at most four, apart from
// IPv4's): told of every next hop whose driver work succeeded. Register
// gives 1 when taken, unregister 1 when found.
using in6_ether_nh_watcher_t = void (*)(int op, struct rnh_t *nh);
int in6_ether_nh_watcher_register(in6_ether_nh_watcher_t w);
int in6_ether_nh_watcher_unregister(in6_ether_nh_watcher_t w);
int in6_ether_driver_nh(struct iff_t *iff, void *nh, uint32_t op);
int in6_vlan_nh_hw_token_proc(uint32_t op, struct rnh_t *nh);
// The link-header lengths: the unit's tags (62 on IRB), a VLAN unit's 18,
// a logical tunnel unit's 22.
int in6_ether_getl2len(struct iff_t *iff, void *tags, uint32_t);
int in6_vlan_getl2len(struct iff_t *iff, void *, uint32_t);
int in6_lt_getl2len(struct iff_t *iff, void *, uint32_t);
int in6_ether_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int in6_vlan_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
// The rewrite slot (in_ether_setrewrite_args): a resolved entry taking
// another MAC logs the change ("KERN_ARP_ADDR_CHANGE"); 1 changed, 0 same.
int in6_ether_setrewrite(struct iff_t *iff, void *args, uint32_t);
int in6_vlan_setrewrite(struct iff_t *iff, void *args, uint32_t);
int in6_lt_ether_setrewrite(struct iff_t *iff, void *args, uint32_t);
int in6_vlan_setlocal(struct iff_t *iff, void *args, uint32_t);
int in6_lt_ether_setlocal(struct iff_t *iff, void *args, uint32_t);
int in6_ether_ifchange(struct iff_t *iff, void *args, uint32_t what);
int in6_vlan_ifchange(struct iff_t *iff, void *args, uint32_t what);
int in6_lt_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits);
int in6_ether_output(struct iff_t *iff, void *args, uint32_t);
int in6_ether_moutput(struct iff_t *iff, void *args, uint32_t);
struct in6_ifareq;
int in6_ether_ifa_delete(struct iff_t *iff, const struct in6_ifareq *r);
int in6_ether_ifa_add(struct iff_t *iff, const struct in6_ifareq *r, struct ifa_t **out);
// The neighbour-discovery side of a family the media configure (an
// Ethernet unit's, a logical tunnel unit's): attach makes the family's ND
// state (unless it has it), puts it on its unit and has the port take the
// all-nodes group (ENOENT without its table); detach takes every address,
// neighbour and the state away and the family off its unit.
int nd6_iffattach(struct ifl_t *ifl, struct iff_t *iff);
void nd6_iffdetach(struct iff_t *iff);
// The table of logical tunnel units of the Ethernet kinds.
extern const struct iff_procs_t in6_lt_ether_linkprocs;
extern const struct iff_procs_t in6_vlan_linkprocs;
// Whether a family is IPv6 on Ethernet (its procedure table is ours, or
// that of Ethernet over ATM).
bool in6_ether_family(const struct iff_t *iff);
// The unit's own MAC, or null.
const uint8_t *in6_ether_mac(const struct iff_t *iff);
// The group MAC of an IPv6 multicast address.
void in6_multicast_mac(const struct in6_addr *group, uint8_t mac[6]);
struct iffp6_ndoutput_args;
// Where an ND packet goes: the given link address; a group's address; the
// MAC a unicast destination's interface identifier was made from; else
// the all-nodes group.
void in6_ndoutput_dest(const struct iffp6_ndoutput_args *a, uint8_t mac[6]);
// The link slot ND output goes through (consumes the packet).
int in6_ether_ndoutput(struct iff_t *iff, void *args, uint32_t);
// A resolved entry's link header takes the source given (in_ether_setlocal_args).
int in6_ether_setlocal(struct iff_t *iff, void *args, uint32_t);
// 1 for a group MAC (the first byte's low bit).
int in6_ether_is_mcast(struct iff_t *iff, void *mac, uint32_t);
// A VLAN unit's: an untagged header, group frames marked for flooding.
int in6_vlan_ndoutput(struct iff_t *iff, void *args, uint32_t);
// The raw output slot (iffp_rawoutput_args): a packet to the link address
// its sender gave, from the device's own address (consumes the packet).
int in6_ether_rawoutput(struct iff_t *iff, void *args, uint32_t);
// The destination of a raw output's link-address list (the last of one to
// three 72-byte records, each starting with 1), or null for a bad list.
const uint8_t *in6_raw_lldest(uint32_t list_len, const uint8_t *list);

// A family change of MTU and flags (neighbour discovery's): when the
// family goes up or down, its interface routes and the host routes under
// them follow (nd6_change_state); then the clients hear of the family.
void nd6_iffchange(struct iff_t *iff, uint32_t mtu, uint64_t flags);

#endif
