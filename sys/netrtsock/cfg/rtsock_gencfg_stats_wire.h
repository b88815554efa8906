#ifndef _NETRTSOCK_RTSOCK_GENCFG_STATS_WIRE_H_
#define _NETRTSOCK_RTSOCK_GENCFG_STATS_WIRE_H_

// The plain configuration-blob statistics message (type 86), requests and
// replies alike, host byte order. World-neutral: the kernel's handler and
// the tools read the layout from here.
#include <cstddef>
#include <cstdint>

inline constexpr uint8_t RTS_TYPE_GENCFG_STATS = 86;
inline constexpr uint8_t RTS_GENCFG_STATS_VERSION = 105;
inline constexpr uint32_t RTS_GENCFG_STATS_HDRLEN = 64;

// Operations besides 1 (store the baseline), 3 (drop) and 4 (fetch and
// answer): fetch without answer.
inline constexpr uint8_t GENCFG_STATS_OP_QUIET = 6;

// Request statistics flags.
inline constexpr uint16_t GENCFG_STATS_NONBLOCK = 0x1;
inline constexpr uint16_t GENCFG_STATS_NONBLOCK_ACK = 0x2;
// Header flag: the blob version field is the version to ask the engines for.
inline constexpr uint8_t GENCFG_STATS_VERSION_OVERRIDE = 0x10;

struct __attribute__((packed)) rts_gencfg_stats_msg {
	uint32_t zero0;
	uint8_t version;
	uint8_t type;
	uint8_t op;
	uint8_t hdr_flags;
	uint32_t msglen;
	uint32_t seq;
	uint32_t zero16;
	uint16_t var_off;       // the variable part: 64 in replies, at least 64 in requests
	uint16_t zero22;
	uint16_t major;
	uint16_t minor;
	uint16_t key_len;
	uint16_t key_off;
	uint16_t blob_version;
	uint8_t stats_kind;
	uint8_t zero35;
	uint32_t stats_len;
	uint16_t stats_off;
	uint16_t base_len;
	uint16_t base_off;
	uint16_t zero46;
	uint32_t flags;
	uint32_t kernel_id;
	uint8_t npeers;
	uint8_t zero57;
	uint16_t peers_off;
	uint16_t relay_id;
	uint16_t stats_flags;
};
static_assert(sizeof(rts_gencfg_stats_msg) == RTS_GENCFG_STATS_HDRLEN);
static_assert(offsetof(rts_gencfg_stats_msg, major) == 24 && offsetof(rts_gencfg_stats_msg, stats_len) == 36 &&
    offsetof(rts_gencfg_stats_msg, flags) == 48 && offsetof(rts_gencfg_stats_msg, stats_flags) == 62);

#endif
