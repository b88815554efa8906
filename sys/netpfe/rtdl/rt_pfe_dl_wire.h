#ifndef _NETPFE_RT_PFE_DL_WIRE_H_
#define _NETPFE_RT_PFE_DL_WIRE_H_

// The bodies of the VLAN, analyzer and FIB-localisation messages to the
// forwarding engines, after the 8-byte inner header; every multi-byte
// field big-endian. World-neutral: the kernel builds them and fesim
// decodes them from these layouts.
#include <cstddef>
#include <cstdint>

#include "sys/netrtsock/cfg/rtsock_dwnmap_wire.h"

// The general next-hop message (next-hop database 1 and 2): the hardware
// token word of the next hop (the kernel's layout asserts it).
inline constexpr size_t RT_MSG_NH_TOKEN_OFF = 84;

// PREFIX ADD and CHANGE; the prefix bytes follow (rt_pfe_copy_variable_data).
struct __attribute__((packed)) rt_msg_prefix_body {
	uint8_t nh_index[4];
	uint8_t subkey[4];
	uint8_t list_index[4];
	uint8_t flags[4];
	uint8_t cos_index[2];
	uint8_t plen[2];
	uint8_t tid[2];
	uint8_t aux1[2];
	uint8_t aux2[2];
	uint8_t pad0;
	uint8_t type;
	uint8_t proto;
	uint8_t var_flags;         // bit 0: an attribute record follows the prefix
	uint8_t pad1[2];
	uint8_t cookie[4];
};
static_assert(sizeof(struct rt_msg_prefix_body) == 36);

// PREFIX DELETE; the prefix bytes follow.
struct __attribute__((packed)) rt_msg_prefix_delete_body {
	uint8_t nh_index[4];
	uint8_t subkey[4];
	uint8_t plen[2];
	uint8_t tid[2];
	uint8_t proto;
	uint8_t var_flags;
	uint8_t pad[2];
	uint8_t cookie[4];
};
static_assert(sizeof(struct rt_msg_prefix_delete_body) == 20);
// The header of route data behind the prefix, at its next word; the data
// follows, padded to a word.
struct __attribute__((packed)) rt_msg_prefix_attr {
	uint8_t kind[2];           // the data's kind, its low 12 bits
	uint8_t len[2];            // of the data
};
static_assert(sizeof(struct rt_msg_prefix_attr) == 4);
inline constexpr uint8_t RT_MSG_PREFIX_F_ATTR = 0x1;

// The protocol codes of the layer-2 tables' routes and tables.
inline constexpr uint8_t RT_PROTO_BRIDGE = 35;
inline constexpr uint8_t RT_PROTO_VLAN_MEMBERS = 40;
inline constexpr uint8_t RT_PROTO_MSTI = 41;

// Route messages (major type 9).
inline constexpr uint16_t RT_MSG_VLAN_ADD = 15;
inline constexpr uint16_t RT_MSG_VLAN_CHANGE = 16;
inline constexpr uint16_t RT_MSG_VLAN_DELETE = 17;
inline constexpr uint16_t RT_MSG_FIB_LOC_REMOTE = 29;
inline constexpr uint16_t RT_MSG_FIB_LOC_TOKENS = 30;

// Analyzer messages (major type 35).
inline constexpr uint16_t PFE_MSG_TYPE_ANALYZER = 35;
inline constexpr uint16_t ANALYZER_MSG_ADD = 1;
inline constexpr uint16_t ANALYZER_MSG_DELETE = 2;
inline constexpr uint16_t ANALYZER_MSG_CHANGE = 3;

inline constexpr uint32_t RT_VLAN_NAME_BYTES = 129;
inline constexpr uint32_t RT_VLAN_STRING_BYTES = 254;

// What VLAN add and change share.
struct __attribute__((packed)) rt_msg_vlan_head {
	uint8_t index[4];
	uint8_t msti[4];
	uint8_t hw_token[4];
	uint8_t attr_word[4];
	uint8_t instance[2];               // the VLAN's route table
	uint8_t tag[2];
	uint8_t mac_aging[4];
	uint8_t l3_ifl[4];
	uint8_t flags_low[4];
	uint8_t flags_high[4];
	uint8_t in_filter[4];
	uint8_t out_filter[4];
};
static_assert(sizeof(struct rt_msg_vlan_head) == 44);

// The relayed strings and bytes, the same in add and change.
struct __attribute__((packed)) rt_msg_vlan_strings {
	uint8_t string1[RT_VLAN_STRING_BYTES];
	uint8_t string2[RT_VLAN_STRING_BYTES];
	uint8_t string3[RT_VLAN_STRING_BYTES];
	uint8_t attr_a;
	uint8_t attr_b;
	uint8_t string4[RT_VLAN_STRING_BYTES];
};
static_assert(sizeof(struct rt_msg_vlan_strings) == 1018 && offsetof(rt_msg_vlan_strings, attr_a) == 762 &&
    offsetof(rt_msg_vlan_strings, string4) == 764);

struct __attribute__((packed)) rt_msg_vlan_add_body {
	struct rt_msg_vlan_head head;
	char name[RT_VLAN_NAME_BYTES];
	struct rt_msg_vlan_strings strings;
	uint8_t zero;
};
static_assert(sizeof(struct rt_msg_vlan_add_body) == 1192 && offsetof(rt_msg_vlan_add_body, strings) == 173);

// VLAN change: the fixed part, then the list TLVs at 1062 and two zero
// bytes after them.
struct __attribute__((packed)) rt_msg_vlan_change_body {
	struct rt_msg_vlan_head head;
	struct rt_msg_vlan_strings strings;
};
static_assert(sizeof(struct rt_msg_vlan_change_body) == 1062 && offsetof(rt_msg_vlan_change_body, strings) == 44);
inline constexpr uint32_t RT_VLAN_CHANGE_LEN = 1064;   // with no TLV

// One list of VLAN change: type 1 or 2, its length with the header, then
// the 32-bit values.
struct __attribute__((packed)) rt_msg_vlan_tlv {
	uint8_t type[2];
	uint8_t length[2];
};
static_assert(sizeof(struct rt_msg_vlan_tlv) == 4);
inline constexpr uint16_t RT_VLAN_TLV_LIST_A = 1;
inline constexpr uint16_t RT_VLAN_TLV_LIST_B = 2;

struct __attribute__((packed)) rt_msg_vlan_delete_body {
	uint8_t index[4];
	uint8_t hw_token[4];
};
static_assert(sizeof(struct rt_msg_vlan_delete_body) == 8);

// Analyzer add, change and delete (delete: the index alone); the two
// lists of 16-bit values follow at 32.
struct __attribute__((packed)) analyzer_msg_body {
	uint8_t flags[4];
	uint8_t index[2];
	uint8_t zero;
	uint8_t value8;
	uint8_t value16[2];
	uint8_t vlan[2];
	uint8_t ingress_list[4];           // interface-list index, 0 for none
	uint8_t egress_list[4];
	uint8_t value120[4];
	uint8_t output_nh[4];
	uint8_t list1_len[2];              // bytes
	uint8_t list2_len[2];
};
static_assert(sizeof(struct analyzer_msg_body) == 32 && offsetof(analyzer_msg_body, value120) == 20);

inline constexpr uint32_t RT_FIB_LOC_MAX_LOCAL = 16;

// The ready FIB-local engines a FIB-remote engine may send to.
struct __attribute__((packed)) rt_msg_fib_remote_body {
	uint8_t addrs[RT_FIB_LOC_MAX_LOCAL][2];
	uint8_t count;
	uint8_t options;                   // bits 0-1 of the configuration
};
static_assert(sizeof(struct rt_msg_fib_remote_body) == 34);

inline constexpr uint32_t RT_FIB_LOC_TOKENS = 4;
struct __attribute__((packed)) rt_msg_fib_tokens_body {
	uint8_t tokens[RT_FIB_LOC_TOKENS][4];
};
static_assert(sizeof(struct rt_msg_fib_tokens_body) == 16);

// The down-map probe of the next-hop database (6, 39) and its reply.
// The probe as the daemon gives it: at least 56 bytes, the request id at
// 32, entries of 8 bytes from 56 (their count at 47).
inline constexpr uint32_t PFE_DWN_MAP_MIN = 56;
struct __attribute__((packed)) pfe_dwn_map_probe {
	uint8_t opaque[32];
	uint32_t req_id;
	uint32_t w36;
	uint16_t h40, h42, h44;
	uint8_t b46;
	uint8_t count;
	uint8_t opaque2[8];
};
static_assert(sizeof(struct pfe_dwn_map_probe) == PFE_DWN_MAP_MIN);
inline constexpr uint32_t PFE_DWN_MAP_ENTRY = 8;

// The engine's reply: struct pfe_dwn_map_reply (rtsock_dwnmap_wire.h).

#endif
