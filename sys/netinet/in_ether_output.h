#ifndef _NETINET_IN_ETHER_OUTPUT_H_
#define _NETINET_IN_ETHER_OUTPUT_H_

// The sending side of IPv4 on Ethernet units: unicast through a next hop,
// multicast and broadcast, raw output to a caller's link address, and ARP.
// Each puts the Ethernet header in front, fragments to the family MTU and
// hands the frame to the device. Every one consumes the packet.
#include "sys/sys/types.h"

struct iff_t;
struct ifl_t;
struct rnh_t;
struct mbuf;

// Packet flags (m_flags) these paths read and set.
inline constexpr uint32_t M_L2_BCAST = 0x100;     // flooded: broadcast or multicast
inline constexpr uint32_t M_L2_HDR_DONE = 0x400;  // already carries its link header

inline constexpr uint16_t ETHERTYPE_IP = 0x0800;
inline constexpr uint16_t ETHERTYPE_ARP = 0x0806;

// A link-address record of a raw output.
inline constexpr uint32_t IN_RAW_LLREC_LEN = 72;
inline constexpr uint32_t IN_RAW_LLREC_DST = 5;

int in_ether_output(struct rnh_t *nh, struct mbuf *m, int flags);
int in_ether_moutput(struct iff_t *iff, struct mbuf *m, struct rnh_t *nh);
int in_ether_rawoutput(struct iff_t *iff, struct mbuf *m, uint32_t list_len, const uint8_t *list);
int in_ether_arpoutput(struct iff_t *iff, struct mbuf *m, int hdrlen, const uint8_t *dst);
// The same as slots of the procedure tables (slot(iff, &args, value) with
// the iffp_*_args records; the output slot's value is its flags).
int in_ether_slot_output(struct iff_t *iff, void *args, uint32_t flags);
int in_ether_slot_moutput(struct iff_t *iff, void *args, uint32_t);
int in_ether_slot_rawoutput(struct iff_t *iff, void *args, uint32_t);
int in_ether_slot_arpoutput(struct iff_t *iff, void *args, uint32_t);
// A VLAN unit's outputs: the same with a plain 14-byte header from the
// VLAN device's address, broadcast only through a broadcast next hop, and
// the next hop's index in the receive word (0 for raw and ARP frames).
int in_vlan_output(struct rnh_t *nh, struct mbuf *m, int flags);
int in_vlan_moutput(struct iff_t *iff, struct mbuf *m, struct rnh_t *nh);
int in_vlan_rawoutput(struct iff_t *iff, struct mbuf *m, uint32_t list_len, const uint8_t *list);
int in_vlan_arpoutput(struct iff_t *iff, struct mbuf *m, int hdrlen, const uint8_t *dst);
int in_vlan_slot_output(struct iff_t *iff, void *args, uint32_t flags);
int in_vlan_slot_moutput(struct iff_t *iff, void *args, uint32_t);
int in_vlan_slot_rawoutput(struct iff_t *iff, void *args, uint32_t);
int in_vlan_slot_arpoutput(struct iff_t *iff, void *args, uint32_t);

#endif
