#ifndef _NETPFE_IF_PFE_GE_MAC_WIRE_H_
#define _NETPFE_IF_PFE_GE_MAC_WIRE_H_

// What the engines are told of a port's MAC filters.
#include <cstdint>

// Filter operation codes the engines take.
inline constexpr uint16_t GE_FILTER_ADD_SA = 0x09;
inline constexpr uint16_t GE_FILTER_DEL_SA = 0x0A;
inline constexpr uint16_t GE_FILTER_ADD_DA = 0x11;
inline constexpr uint16_t GE_FILTER_DEL_DA = 0x12;

// The MAC filter message (IF management): the 802 filters of a port and
// the accepted-source filters of its units. Body big-endian, then N
// policer records.
inline constexpr uint16_t IF_MSG_MAC_FILTER = 57;
inline constexpr uint16_t MAC_FILTER_INDEX_EMAC = 0xFFFF;
struct if_msg_mac_filter_body {
	uint8_t ifd_index[4];
	uint8_t filter_index[2];     // MAC_FILTER_INDEX_EMAC for a unit's filter
	uint8_t op_code[2];
	uint8_t plen[2];             // prefix bits of an 802 filter; 6 for EMAC
	uint8_t channel[2];          // VLAN channel of an EMAC filter, else 0
	uint8_t mac[6];
	uint8_t zero;
	uint8_t npol;
	uint8_t ifl_index[4];        // unit of an EMAC filter, else 0
};
static_assert(sizeof(struct if_msg_mac_filter_body) == 24);
struct if_msg_mac_filter_pol {
	uint8_t op;
	uint8_t slot;
	uint8_t kind;
	uint8_t pad;
	uint8_t burst[4];
	uint8_t bandwidth[4];
};
static_assert(sizeof(struct if_msg_mac_filter_pol) == 12);

#endif
