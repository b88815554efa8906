#ifndef _NETCOS_COS_WIRE_H_
#define _NETCOS_COS_WIRE_H_

// The plain class-of-service messages: the routing-socket header, bytes
// 24-31 reserved (the info message's value at 24), the topic's body from 32
// and its variable part at the fixed length. Host byte order.
#include <cstdint>

inline constexpr uint8_t COS_VERSION = 98;
inline constexpr uint8_t COS_VERSION2 = 99;   // scheduler policies, rewrite tables
inline constexpr uint32_t COS_HDR_REQUEST = 16;   // u32: clear kind; 12 = kernel's records only
inline constexpr uint32_t COS_HDR_FIXLEN = 20;    // u16: offset of the variable part
inline constexpr uint32_t COS_HDR_LEN = 32;       // where a topic's body starts

// Info, type 31.
inline constexpr uint32_t COS_INFO_LEN = 28;
inline constexpr uint32_t COS_INFO_VALUE = 24;   // u32

// Fabric table, type 32.
inline constexpr uint32_t COS_FAB_LEN = 36;
inline constexpr uint32_t COS_FAB_COUNT = 32;   // u16
inline constexpr uint32_t COS_FAB_SIZE = 34;    // u16
struct cos_fab_entry {
	uint16_t value;
	uint8_t code;
	uint8_t reserved;
};
static_assert(sizeof(cos_fab_entry) == 4);

// Classifier, type 34.
inline constexpr uint32_t COS_CLASS_LEN = 48;
inline constexpr uint32_t COS_CLASS_IFL = 32;     // u32
inline constexpr uint32_t COS_CLASS_ID = 36;      // u16
inline constexpr uint32_t COS_CLASS_TYPE = 38;    // u16
inline constexpr uint32_t COS_CLASS_VALUE = 40;   // u16
inline constexpr uint32_t COS_CLASS_QUERY = 42;   // u16: 1 = tables
inline constexpr uint32_t COS_CLASS_COUNT = 44;   // u16
inline constexpr uint32_t COS_CLASS_SIZE = 46;    // u16
struct cos_class_entry {
	uint16_t value;
	uint8_t v2, v3;
};
static_assert(sizeof(cos_class_entry) == 4);

// Global parameters, type 55.
inline constexpr uint32_t COS_GLOBAL_LEN = 40;
inline constexpr uint32_t COS_GLOBAL_SIZE = 32;       // u32: bytes of the variable part
inline constexpr uint32_t COS_GLOBAL_PLP_COPY = 36;   // u8
inline constexpr uint32_t COS_GLOBAL_TRI_COLOR = 37;  // u8
inline constexpr uint32_t COS_GLOBAL_PLP_ALL = 38;    // u8
inline constexpr uint32_t COS_GLOBAL_BLOCK_HDR = 4;   // u16 count, 2 reserved
struct cos_fcq_entry {
	uint32_t value;
	uint16_t code1, code2;
};
static_assert(sizeof(cos_fcq_entry) == 8);

// Fragmentation map, type 71.
inline constexpr uint32_t COS_FRAG_LEN = 52;
inline constexpr uint32_t COS_FRAG_IFL = 32;     // u32
inline constexpr uint32_t COS_FRAG_ID = 36;      // u32, low 16 bits the key
inline constexpr uint32_t COS_FRAG_COUNT = 40;   // u32
inline constexpr uint32_t COS_FRAG_QUERY = 44;   // u32: 1 = tables
inline constexpr uint32_t COS_FRAG_SIZE = 48;    // u32
struct cos_fragmap_entry {
	uint32_t v[5];
};
static_assert(sizeof(cos_fragmap_entry) == 20);

// RED drop profile, type 36.
inline constexpr uint32_t COS_RED_LEN = 44;
inline constexpr uint32_t COS_RED_ID = 32;         // u16
inline constexpr uint32_t COS_RED_COUNT = 34;      // u16
inline constexpr uint32_t COS_RED_SIZE = 36;       // u16
inline constexpr uint32_t COS_RED_RELAY_ID = 38;   // u16
inline constexpr uint32_t COS_RED_RELAY = 40;      // u16
struct cos_red_point {
	uint8_t v1, v2;
};
static_assert(sizeof(cos_red_point) == 2);

// Rewrite tables and bindings, type 37.
inline constexpr uint32_t COS_RWR_LEN = 52;
inline constexpr uint32_t COS_RWR_IFL = 32;     // u32
inline constexpr uint32_t COS_RWR_ID = 36;      // u16
inline constexpr uint32_t COS_RWR_TYPE = 38;    // u16
inline constexpr uint32_t COS_RWR_PROTO = 40;   // u16
inline constexpr uint32_t COS_RWR_VALUE = 42;   // u16
inline constexpr uint32_t COS_RWR_QUERY = 44;   // u16: 1 = tables
inline constexpr uint32_t COS_RWR_COUNT = 46;   // u16
inline constexpr uint32_t COS_RWR_SIZE = 48;    // u16
struct cos_rewrt_entry {
	uint16_t value;
	uint8_t g1[4], g2[4];
};
static_assert(sizeof(cos_rewrt_entry) == 10);

// Unit policer and shaper, types 38 and 39.
inline constexpr uint32_t COS_RATE_LEN = 44;
inline constexpr uint32_t COS_RATE_IFL = 32;         // u32
inline constexpr uint32_t COS_RATE_BANDWIDTH = 36;   // u32
inline constexpr uint32_t COS_RATE_BURST = 40;       // u32
static_assert(COS_RATE_BURST + sizeof(uint32_t) == COS_RATE_LEN);

// Scheduler policy, type 35.
inline constexpr uint32_t COS_POL_LEN = 152;
inline constexpr uint32_t COS_POL_ID = 32;            // u32
inline constexpr uint32_t COS_POL_ASID = 36;          // u32
inline constexpr uint32_t COS_POL_IFD = 40;           // i32, -1 none
inline constexpr uint32_t COS_POL_IFL = 44;           // i32
inline constexpr uint32_t COS_POL_VC = 48;            // i32
inline constexpr uint32_t COS_POL_TYPE = 52;          // u32: 0, 1, 3; 2 fabric
inline constexpr uint32_t COS_POL_SERVICE = 56;       // u32
inline constexpr uint32_t COS_POL_INSTANCE = 60;      // u32
inline constexpr uint32_t COS_POL_RATES = 64;         // six u64
inline constexpr uint32_t COS_POL_RSHAPE_TYPE = 112;  // u8
inline constexpr uint32_t COS_POL_RDB_TYPE = 113;     // u8
inline constexpr uint32_t COS_POL_EXCESS_TYPE = 116;  // u32
inline constexpr uint32_t COS_POL_EXCESS_RATE = 120;  // u64
inline constexpr uint32_t COS_POL_FLAGS = 128;        // u16
inline constexpr uint32_t COS_POL_COUNT = 132;        // u32
inline constexpr uint32_t COS_POL_ASCOUNT = 136;      // u32
inline constexpr uint32_t COS_POL_SIZE = 140;         // u32
inline constexpr uint32_t COS_POL_RELAY_ID = 148;     // u16
inline constexpr uint32_t COS_POL_RELAY = 150;        // u16
inline constexpr uint32_t COS_POL_NRATES = 6;
static_assert(COS_POL_RATES + 8 * COS_POL_NRATES == COS_POL_RSHAPE_TYPE);
static_assert(COS_POL_RELAY + sizeof(uint16_t) == COS_POL_LEN);
inline constexpr uint32_t COS_POL_TYPE_FABRIC = 2;
struct __attribute__((packed)) cos_policy_qmsg {
	uint64_t value;
	uint32_t w[5];
	uint16_t h[3];
	uint16_t pair[4][2];
	uint16_t t[2];
	uint8_t kind;
	uint8_t reserved;
};
static_assert(sizeof(cos_policy_qmsg) == 56);

inline constexpr uint16_t COS_CLASS_TYPES = 15;
inline constexpr uint16_t COS_CLASS_FIXED = 5;
inline constexpr uint16_t COS_FIXED_NONE = 0xffff;
inline constexpr uint16_t COS_REWRITE_PROTOS = 3;
inline constexpr uint32_t COS_VC_MAX = 1024;
inline constexpr uint32_t COS_CLEAR_PORTS = 12, COS_CLEAR_PORTS2 = 14;
// The request word that keeps gets to the kernel's own records.
inline constexpr uint32_t COS_REQ_LOCAL = 12;
// The engines' RED answer as the engine layer keeps it: a 16-byte head,
// then 8 bytes a point.
inline constexpr uint32_t COS_RED_ANSWER_HDR = 16, COS_RED_ANSWER_POINT = 8;

#endif
