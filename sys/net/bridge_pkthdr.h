#ifndef _NET_BRIDGE_PKTHDR_H_
#define _NET_BRIDGE_PKTHDR_H_

// A packet's bridge metadata: the VLAN index it came in on or goes out
// on, and the VLAN information of an outgoing frame. Kept in a packet tag
// until the bridge keeps its own packet header.
#include "sys/sys/types.h"

struct mbuf;

inline constexpr uint16_t BRIDGE_VIDX_NONE = 0xffff;

uint16_t bridge_pkthdr_get_vidx(struct mbuf *m);       // BRIDGE_VIDX_NONE: none recorded
int bridge_pkthdr_set_vidx(struct mbuf *m, uint16_t vidx);
int bridge_pkthdr_set_vinfo(struct mbuf *m, uint16_t vinfo);
uint16_t bridge_pkthdr_get_vinfo(struct mbuf *m);
// The VLAN's hardware token (platforms that map tokens to VLANs).
inline constexpr uint32_t BRIDGE_HWTOKEN_NONE = 0xFFFF;
uint32_t bridge_pkthdr_get_vlan_hwtoken(struct mbuf *m);
int bridge_pkthdr_set_vlan_hwtoken(struct mbuf *m, uint32_t token);

#endif
