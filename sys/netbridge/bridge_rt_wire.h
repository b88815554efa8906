#ifndef _NETBRIDGE_BRIDGE_RT_WIRE_H_
#define _NETBRIDGE_BRIDGE_RT_WIRE_H_

// The keys and data of the layer-2 route tables, as the switching daemon
// writes them and the forwarding engines receive them: bridge routes
// (family 55), VLAN-member routes (family 56) and spanning-tree state
// routes (family 60); every multi-byte field big-endian. World-neutral:
// the kernel reads them and fesim checks what it is sent against them.
#include <cstddef>
#include <cstdint>

// Bridge routes: the VLAN index, then a MAC or a group.
inline constexpr uint16_t BRIDGE_KEY_BITS_VLAN = 16;
inline constexpr uint16_t BRIDGE_KEY_BITS_MAC = 64;
struct bridge_mac_key {
	uint8_t vidx[2];
	uint8_t mac[6];
};
static_assert(sizeof(struct bridge_mac_key) == BRIDGE_KEY_BITS_MAC / 8);

// VLAN-member routes.
inline constexpr uint16_t VMBR_ITEM_TAG = 1;
inline constexpr uint16_t VMBR_ITEM_MAC = 2;
inline constexpr uint16_t VMBR_ITEM_RANGE = 4;
inline constexpr uint16_t VMBR_UNTAGGED = 0xffff;
inline constexpr uint16_t VMBR_KEY_BITS_SHORT = 80;
inline constexpr uint16_t VMBR_KEY_BITS_MAC = 160;
inline constexpr uint32_t VMBR_F_QINQ_ACCESS = 0x1;

// The key of a member route: unit, tag item, then a MAC or a range item.
struct vmbr_key {
	uint8_t ifl_index[4];
	uint8_t tag_type[2], tag_len[2], vlan_id[2];
	uint8_t item_type[2], item_len[2];
	union {
		uint8_t mac[6];
		struct {
			uint8_t low[2], high[2];
		} range;
	};
};
static_assert(sizeof(struct vmbr_key) == 20 && offsetof(vmbr_key, item_type) * 8 == VMBR_KEY_BITS_SHORT);

// The value a member route carries: the VLAN index at byte 2, the flag
// word at bytes 8-11.
struct vmbr_value {
	uint8_t pad0[2];
	uint8_t vidx[2];
	uint8_t pad1[4];
	uint8_t flags[4];
};
static_assert(sizeof(struct vmbr_value) == 12);

// Spanning-tree state routes: unit and instance; the state in the data.
inline constexpr uint16_t BRIDGE_SPAN_KEY_BITS = 48;
struct bridge_span_key {
	uint8_t ifl_index[4];
	uint8_t msti[2];
};
static_assert(sizeof(struct bridge_span_key) * 8 == BRIDGE_SPAN_KEY_BITS);
struct bridge_span_data {
	uint8_t opaque[16];
	uint8_t state[2];
	uint8_t pad[2];
};
static_assert(sizeof(struct bridge_span_data) == 20);
inline constexpr uint32_t BRIDGE_SPAN_STATE_OFF = offsetof(bridge_span_data, state);
// The states a state route's data gives (no route: forwarding).
inline constexpr uint16_t STP_BLOCKING = 1;
inline constexpr uint16_t STP_LISTENING = 2;
inline constexpr uint16_t STP_LEARNING = 3;
inline constexpr uint16_t STP_FORWARDING = 4;

#endif
