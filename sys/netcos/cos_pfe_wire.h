#ifndef _NETCOS_COS_PFE_WIRE_H_
#define _NETCOS_COS_PFE_WIRE_H_

// What class of service sends the engines and cards (major type 15),
// big-endian on the wire. Only the layouts: world-neutral, so that fesim
// decodes what it is sent with them.
#include <cstdint>

inline constexpr uint16_t COS_IPC_TYPE = 15;
inline constexpr uint16_t COS_IPC_GET_CAPABILITIES = 1, COS_IPC_CLEAR_CONFIG = 2, COS_IPC_CLASS_TABLE = 3,
			  COS_IPC_CLASS_TO_IFL = 4, COS_IPC_SCHED_POLICY = 5, COS_IPC_RED_DROP = 6,
			  COS_IPC_REWRITE_TABLE = 7, COS_IPC_REWRITE_ASSIGN = 8, COS_IPC_FIXED_CLASS = 9,
			  COS_IPC_FABRIC_STATS = 11, COS_IPC_POLICER_TO_IFL = 12, COS_IPC_SHAPER_TO_IFL = 13,
			  COS_IPC_GLOBAL = 22, COS_IPC_FRAGMAP_TABLE = 25, COS_IPC_FRAGMAP_TO_IFL = 26;

// The action a message carries.
inline constexpr uint16_t COS_ACTION_ADD = 0, COS_ACTION_DELETE = 1, COS_ACTION_CHANGE = 2;

// A unit's shaper (subtype 13) or policer (subtype 12).
struct cos_ifl_rate_msg {
	uint8_t ifl_index[4];
	uint8_t ifd_index[4];
	uint8_t bandwidth[4];
	uint8_t burst[4];
	uint8_t action[2];
	uint8_t zero[2];
} __attribute__((packed));
static_assert(sizeof(struct cos_ifl_rate_msg) == 20, "a rate binding is 20 bytes");

inline constexpr uint32_t COS_CLEAR_CONFIG_LEN = 4;

// The capability query (subtype 1): four zero bytes; its reply, a u32 value.
inline constexpr uint32_t COS_CAP_QUERY_LEN = 4, COS_CAP_REPLY_LEN = 4;

#endif
