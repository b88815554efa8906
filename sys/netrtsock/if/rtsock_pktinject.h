#ifndef _NETRTSOCK_RTSOCK_PKTINJECT_H_
#define _NETRTSOCK_RTSOCK_PKTINJECT_H_

// Packet injection (message type 96): ARP frames (action 0) and IGMP
// packets (action 1) received as if they had arrived.
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/sys/types.h"

struct mbuf;
struct routecb;

inline constexpr uint8_t RTS_TYPE_PKTINJECT = 96;
inline constexpr uint8_t PKTINJECT_ARP = 0;
inline constexpr uint8_t PKTINJECT_IGMP = 1;
inline constexpr uint32_t PKTINJECT_ARP_MARK = 0x1;   // action data flag: one more marker tag

// The tags an injected packet carries: the layer-2 unit word (12 bytes),
// an injected ARP frame, an injected IGMP packet, the marker.
inline constexpr int PACKET_TAG_INJECT_L2 = 32;
inline constexpr int PACKET_TAG_INJECTED_IGMP = 33;
inline constexpr int PACKET_TAG_INJECTED_ARP = 82;
// PACKET_TAG_INJECT_MARK (113): ARP input's, sys/netinet/arp/if_arp_input.h.

// A bridge domain's routing interface (its unit index, 0 for none), from
// the bridging layer; null while no bridge domain has one.
extern uint32_t (*pktinject_bd_routing_ifl)(uint16_t bd_index);

// A packet-header chain holding a copy of the bytes (clusters past 196
// bytes), or null.
struct mbuf *make_mbuf_pkt(const uint8_t *bytes, uint32_t len);
int rts_pktinjectmproc(void *member, struct mbuf **replies, struct routecb *rtcb);

#endif
