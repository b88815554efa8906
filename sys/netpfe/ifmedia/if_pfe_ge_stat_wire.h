#ifndef _NETPFE_IF_PFE_GE_STAT_WIRE_H_
#define _NETPFE_IF_PFE_GE_STAT_WIRE_H_

// The Ethernet statistics requests and the engines' replies, after the
// 8-byte inner header; every multi-byte field big-endian. World-neutral:
// the kernel decodes them and fesim builds them from these layouts.
#include <cstddef>
#include <cstdint>

inline constexpr uint16_t IF_MSG_GE_GET_INFO = 56;
// The single-device alarms the dispatcher hands the driver.
inline constexpr uint16_t IF_MSG_IFD_ALARM_ASSERT = 16, IF_MSG_IFD_ALARM_CLEAR = 17;
inline constexpr uint16_t IF_MSG_GE_OPTICS_EXT = 249;
inline constexpr uint16_t IF_MSG_GE_OPTICS_PM = 256;

inline constexpr uint32_t GE_MAC_COUNTERS = 83;
inline constexpr uint32_t GE_OPTICS_LEN = 720;
inline constexpr uint32_t GE_OPTICS_EXT_AT = 656;    // the extended part, inside the optics block
inline constexpr uint32_t GE_OPTICS_LANES = 10;
inline constexpr uint32_t GE_OPTICS_PM_WORDS = 34;
inline constexpr uint32_t GE_MACSTATS_LEN = 304;
inline constexpr uint32_t GE_MACDB_ENTRIES = 12;
inline constexpr uint32_t GE_MACDB_ENTRY_LEN = 48;
inline constexpr uint16_t GE_PORTTYPE_OPTICS_PM = 191;

// Wire bodies, big-endian.
struct __attribute__((packed)) if_msg_ge_info_req {
	uint32_t ifd_index;
	uint16_t req_id;
	uint16_t zero;
	uint32_t zero2;
};
static_assert(sizeof(struct if_msg_ge_info_req) == 12);

struct __attribute__((packed)) if_msg_ge_optics_lane {
	uint32_t w[4];
	uint8_t b[4];
	uint32_t w20;
};
static_assert(sizeof(struct if_msg_ge_optics_lane) == 24);

// The optics link information of a get-info reply (body 592-1115).
struct __attribute__((packed)) if_msg_ge_optics_link {
	uint32_t w[42];
	uint32_t lane_count;
	struct if_msg_ge_optics_lane lane[GE_OPTICS_LANES];
	uint32_t info[26];
	uint32_t tail[2];
};
static_assert(sizeof(struct if_msg_ge_optics_link) == 524);

inline constexpr uint32_t GE_INFO_NO_OPTICS = 0x1, GE_INFO_NO_LINK = 0x2, GE_INFO_NO_MAC = 0x4;

struct __attribute__((packed)) if_msg_ge_info_reply {
	uint32_t ifd_index;
	uint32_t flags;                   // GE_INFO_NO_*
	uint64_t link64;
	uint64_t mac64;
	uint64_t c[61];
	uint8_t unused512[8];
	uint64_t c4[4];
	uint32_t w[7];
	uint8_t unused580[12];
	struct if_msg_ge_optics_link optics;
	uint16_t req_id;
	uint16_t relay;
	uint8_t unused1120[10];
	uint8_t lm[14];                   // link and MAC bytes 1130-1143
	uint64_t c8a[8];
	uint64_t c8b[8];
	uint8_t unused1272[2];
	uint8_t link2[2];
	uint8_t unused1276;
	uint8_t port_kind;
};
static_assert(offsetof(struct if_msg_ge_info_reply, c4) == 520);
static_assert(offsetof(struct if_msg_ge_info_reply, w) == 552);
static_assert(offsetof(struct if_msg_ge_info_reply, optics) == 592);
static_assert(offsetof(struct if_msg_ge_info_reply, req_id) == 1116);
static_assert(offsetof(struct if_msg_ge_info_reply, lm) == 1130);
static_assert(offsetof(struct if_msg_ge_info_reply, c8a) == 1144);
static_assert(offsetof(struct if_msg_ge_info_reply, link2) == 1274);
static_assert(sizeof(struct if_msg_ge_info_reply) == 1278);

struct __attribute__((packed)) if_msg_ge_macstats_reply {
	uint32_t ifd_index;
	uint16_t req_id;
	uint16_t word6;
	uint8_t block[GE_MACSTATS_LEN];
};
static_assert(sizeof(struct if_msg_ge_macstats_reply) == 312);

struct __attribute__((packed)) if_msg_ge_macdb_entry {
	uint64_t c[5];
	uint32_t w40;
	uint16_t handle;
	uint8_t b[2];
};
static_assert(sizeof(struct if_msg_ge_macdb_entry) == GE_MACDB_ENTRY_LEN);

struct __attribute__((packed)) if_msg_ge_macdb_reply {
	uint32_t ifd_index;
	uint16_t req_id;
	uint16_t word6;
	uint16_t word8;
	uint16_t count;
	uint16_t word12;
	uint16_t pad14;
	struct if_msg_ge_macdb_entry table[2][GE_MACDB_ENTRIES];
};
static_assert(sizeof(struct if_msg_ge_macdb_reply) == 1168);

struct __attribute__((packed)) if_msg_ge_optics_pm_reply {
	uint32_t ifd_index;
	uint16_t req_id;
	uint16_t word6;
	uint16_t count;
	uint16_t word10;
	uint32_t word12;
	uint32_t block[2][GE_OPTICS_PM_WORDS];
};
static_assert(sizeof(struct if_msg_ge_optics_pm_reply) == 288);

struct __attribute__((packed)) if_msg_ge_optics_ext {
	uint32_t ifd_index;
	uint8_t len1;
	uint8_t text1[20];
	uint8_t len2;
	uint8_t text2[20];
};
static_assert(sizeof(struct if_msg_ge_optics_ext) == 46);

#endif
