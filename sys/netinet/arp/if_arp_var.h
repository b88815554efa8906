#ifndef _NETINET_IF_ARP_VAR_H_
#define _NETINET_IF_ARP_VAR_H_

// Shared by the ARP files: the wire layout of an ARP packet and the calls
// into the family's link tail.
#include "sys/netinet/arp/if_arp.h"

// An ARP packet for IPv4 over Ethernet.
struct arp_hdr {
	uint8_t ar_hrd[2];                 // 1
	uint8_t ar_pro[2];                 // 0x0800
	uint8_t ar_hln;                    // 6
	uint8_t ar_pln;                    // 4
	uint8_t ar_op[2];                  // 1 request, 2 reply
	uint8_t ar_sha[6];
	uint8_t ar_spa[4];
	uint8_t ar_tha[6];
	uint8_t ar_tpa[4];
};
static_assert(sizeof(struct arp_hdr) == 28, "an IPv4 ARP packet is 28 bytes");
static_assert(__builtin_offsetof(struct arp_hdr, ar_sha) == 8, "sender hardware address at 8");
inline constexpr uint16_t ARPOP_REQUEST = 1;
inline constexpr uint16_t ARPOP_REPLY = 2;

// The family's driver next-hop slot (0 when it has none).
int arp_driver_nh(struct iff_t *iff, int op, struct rnh_t *nh);
// The family's link-layer length (0 when it gives none).
uint32_t arp_l2len(struct iff_t *iff);
// Marks a route changed for the ifstate type mask.
void arp_rt_mark_changed(struct rtentry *rt, uint32_t mask);
// The output routine of a resolved entry's next hop: the family's output.
int arp_resolved_output(struct rnh_t *nh, void *m, int flags);
// After a request added or changed the neighbour an of unit ifl_index:
// on a fabric platform, its route data, the report of a permanent-bit
// change, and on the master the delete of the fabric's route for it.
void arp_fabric_neighbour(struct rtb *rtb, struct arpnh *an, int op, bool perm_changed, uint32_t ifl_index,
    struct rtentry **out_rt);
// A delete of a (host order) whose host route on the request's unit is rt
// (or none): on the master of a fabric platform, without rt the fabric's
// route of a flagged local (next-hop flag bit 0) is deleted through the
// fabric family and true returned with that result in *error (49 without
// one); with rt its static neighbour value takes the request's value and
// the delete goes on (false).
bool arp_fabric_delete(struct rtb *rtb, uint32_t a, struct rtentry *rt, int *error);
// The routing-socket sender whose learned neighbours the fabric also hears
// of when they go on TIMO.
inline constexpr uint32_t ARP_FABRIC_RTSID = 85;
// True on a fabric platform for a request of that sender.
bool arp_fabric_sender_report(void);

// The chassis transport's internal routes of its neighbours (it resolves
// their addresses itself: its neighbour table gives the MAC, so these
// entries are permanent, off the ARP timers, and go only when the
// transport deletes them). Addresses in network byte order.
struct rtentry *arp_iri_rtmatch(int mode, const uint8_t *addr, uint32_t ifl_index, struct rtb *rtb);
int arp_iri_rtrequest(struct rtb *rtb, int op, uint16_t plen, const uint8_t *addr, uint8_t rt_type, uint32_t ifl_index,
    uint8_t nh_kind, struct rtentry **out);
void arp_iri_q_remove(struct rnh_t *nh);
int arp_iri_rtclone(struct rnh_t *base, struct iff_t *iff, const uint8_t *addr, const uint8_t *mac);
int arp_iri_nh_resolve(struct iff_t *iff, struct rnh_t *nh, const uint8_t *mac, struct ifd_t *dev);

#endif
