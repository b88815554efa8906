/*
 * Fixes the byte offsets of the collector messages as packed structs, and pins them with
 * static_assert so that a moved field breaks the build instead of shifting data between kernel and
 * daemons. Each message opens with 24 header bytes and 8 spare ones. The event structs are the
 * kernel's input: the builders copy them field by field into the matching messages, whose words
 * and texts stand in another order. Statistics travel as one block of bytes, and a request names
 * its device inside and behind that same area. The RTS_CP_*_LEN constants come from sizeof, so
 * they follow the structs.
 */
#ifndef _NETRTSOCK_CP_RTSOCK_COLLECTOR_WIRE_H_
#define _NETRTSOCK_CP_RTSOCK_COLLECTOR_WIRE_H_

// The flow-collector messages of the routing socket (types 58 to 67) as
// daemons and the tool lay them out: host byte order, the 24-byte plain
// header first. World-neutral.
#include <cstddef>
#include <cstdint>

inline constexpr uint8_t RTS_CP_PARAMS_VERSION = 101;
// Stamped into the event and statistics messages, 62 to 67.
inline constexpr uint8_t RTS_CP_VERSION = 100;

inline constexpr uint32_t CP_NSLOTS = 3;
// The last of the CP_NSLOTS slots, which run from 0 to 2.
inline constexpr uint32_t CP_MARKER_SLOT = 2;
inline constexpr uint32_t CP_TEXT_LEN = 256;
inline constexpr uint32_t CP_TEXT_G_LEN = 64;
inline constexpr uint32_t CP_NAME_LEN = 60;
inline constexpr uint32_t CP_FSPEC_ENTRY_LEN = 524;
inline constexpr uint32_t CP_ICPMAP_ENTRY_LEN = 128;

// Record kinds of ifstate type 33.
inline constexpr uint32_t CP_KIND_PARAMS = 0;
inline constexpr uint32_t CP_KIND_MARKER = 1;
inline constexpr uint32_t CP_KIND_FSPEC = 2;
inline constexpr uint32_t CP_KIND_IFSMAP = 3;
inline constexpr uint32_t CP_KIND_ICPMAP = 4;
// Builder kinds of rts_cp_paramsmput.
inline constexpr int CP_PUT_MARKER = 1;
inline constexpr int CP_PUT_PARAMS = 2;

// Wire layouts (host byte order; the 24-byte plain header first).
struct __attribute__((packed)) cp_params_msg {
	uint8_t hdr[24];
	uint8_t spare[8];
	uint32_t slot;
	uint32_t pair_word[2];
	// Each pair of texts takes 512 bytes, so a start at 44 puts text_b at 556 and text_c at 1068.
	char text_a[2][CP_TEXT_LEN];
	char text_b[2][CP_TEXT_LEN];
	char text_c[2][CP_TEXT_LEN];
	// Bridges 1580, where text_c ends, to 1640, where text_d must start.
	uint8_t reserved[60];
	char text_d[CP_TEXT_LEN];
	uint32_t word_e, word_f;
	char text_g[CP_TEXT_G_LEN];
	uint32_t word_h, word_i, word_j;
	uint32_t marker;
};
static_assert(sizeof(cp_params_msg) == 1984 && offsetof(cp_params_msg, text_a) == 44 &&
    offsetof(cp_params_msg, text_b) == 556 && offsetof(cp_params_msg, text_c) == 1068 &&
    offsetof(cp_params_msg, text_d) == 1640 && offsetof(cp_params_msg, word_e) == 1896 &&
    offsetof(cp_params_msg, text_g) == 1904 && offsetof(cp_params_msg, word_h) == 1968 &&
    offsetof(cp_params_msg, marker) == 1980);
inline constexpr uint32_t RTS_CP_PARAMS_LEN = sizeof(cp_params_msg);

struct __attribute__((packed)) cp_fspec_msg {
	uint8_t hdr[24];
	uint8_t spare[8];
	uint32_t slot;
	uint32_t list_len;
};
static_assert(sizeof(cp_fspec_msg) == 40);
// Covers the fixed 40 bytes only.
inline constexpr uint32_t RTS_CP_FSPEC_LEN = sizeof(cp_fspec_msg);

// Two words and two names: 4 + 4 + 60 + 60 = 128 bytes, the entry length declared above.
struct __attribute__((packed)) cp_icpmap_entry {
	uint32_t w0, w1;
	char name0[CP_NAME_LEN];
	char name1[CP_NAME_LEN];
};
static_assert(sizeof(cp_icpmap_entry) == CP_ICPMAP_ENTRY_LEN);

struct __attribute__((packed)) cp_icpmap_msg {
	uint8_t hdr[24];
	uint8_t spare[8];
	uint32_t num_entries;
	uint32_t list_len;
	char mo_name[CP_NAME_LEN];
	char name2[CP_NAME_LEN];
	uint32_t value;
};
static_assert(sizeof(cp_icpmap_msg) == 164 && offsetof(cp_icpmap_msg, mo_name) == 40 &&
    offsetof(cp_icpmap_msg, name2) == 100 && offsetof(cp_icpmap_msg, value) == 160);
inline constexpr uint32_t RTS_CP_ICPMAP_LEN = sizeof(cp_icpmap_msg);

struct __attribute__((packed)) cp_ifsmap_msg {
	uint8_t hdr[24];
	uint8_t spare[8];
	uint32_t value;
	char cp_name[CP_NAME_LEN];
	char iif_name[CP_NAME_LEN];
	char fspec_name[CP_TEXT_LEN];
};
static_assert(sizeof(cp_ifsmap_msg) == 412 && offsetof(cp_ifsmap_msg, cp_name) == 36 &&
    offsetof(cp_ifsmap_msg, iif_name) == 96 && offsetof(cp_ifsmap_msg, fspec_name) == 156);
inline constexpr uint32_t RTS_CP_IFSMAP_LEN = sizeof(cp_ifsmap_msg);

// Card events and statistics (topic 28): the records the card message
// handler hands over, in host order, and the messages 62 to 67.
struct cp_dst_unavail_event {
	uint32_t w0, w1, w2;
	uint8_t b3;
	// Spells out the padding between b3 and name, so the unpacked struct has the same 272 bytes as
	// the card side's record.
	uint8_t spare[3];
	char name[CP_TEXT_LEN];
};
static_assert(sizeof(cp_dst_unavail_event) == 272);
struct cp_file_fail_event {
	uint32_t w[4];
	char text1[CP_TEXT_LEN];
	// Shorter than the other three texts: 16 + 256 + 116 + 256 + 256 = 900.
	char text0[116];
	char text2[CP_TEXT_LEN];
	char text3[CP_TEXT_LEN];
};
static_assert(sizeof(cp_file_fail_event) == 900);
struct cp_ovload_event {
	uint32_t w[5];
	uint8_t b5;
	uint8_t spare[3];
};
static_assert(sizeof(cp_ovload_event) == 24);
inline constexpr uint32_t CP_STATS_BLOCK_LEN = 528;
inline constexpr uint32_t CP_FILE_STATS_BLOCK_LEN = 192;

struct __attribute__((packed)) cp_dst_unavail_msg {
	uint8_t hdr[24];
	uint8_t spare[8];
	// w2 comes before w1 here, unlike in the event struct, so the words can't be copied as a
	// block.
	uint32_t w0, w2, w1;
	char name[CP_TEXT_LEN];
	uint8_t b3;
	// Rounds the length from 301 up to 304, a multiple of four.
	uint8_t pad[3];
};
static_assert(sizeof(cp_dst_unavail_msg) == 304 && offsetof(cp_dst_unavail_msg, b3) == 300);
struct __attribute__((packed)) cp_file_fail_msg {
	uint8_t hdr[24];
	uint8_t spare[8];
	uint32_t w0, w3, w2, w1;
	char text0[116];
	char text3[CP_TEXT_LEN];
	char text1[CP_TEXT_LEN];
	char text2[CP_TEXT_LEN];
};
static_assert(sizeof(cp_file_fail_msg) == 932 && offsetof(cp_file_fail_msg, text3) == 164 &&
    offsetof(cp_file_fail_msg, text2) == 676);
struct __attribute__((packed)) cp_ovload_msg {
	uint8_t hdr[24];
	uint8_t spare[8];
	uint32_t w[5];
	// One byte in the event, 32 bits on the wire: 24 + 8 + 20 + 4 = 56.
	uint32_t b5;
};
static_assert(sizeof(cp_ovload_msg) == 56);
// Statistics (type 66): the block at 32; a request names the device at
// 544 (index) and 560 (name).
struct __attribute__((packed)) cp_stats_msg {
	uint8_t hdr[24];
	uint8_t spare[8];
	// Request and reply share these bytes. The index lies at 32 + 512 = 544, within the block, so
	// building a reply in the request's buffer destroys it.
	union {
		uint8_t block[CP_STATS_BLOCK_LEN];
		struct __attribute__((packed)) {
			uint8_t before[512];
			uint32_t ifd_index;
		} req;
	};
	// Lies behind the block, so a reply built over a request still carries the device's name.
	char ifd_name[64];
};
static_assert(sizeof(cp_stats_msg) == 624 && offsetof(cp_stats_msg, req.ifd_index) == 544 &&
    offsetof(cp_stats_msg, ifd_name) == 560);
// File statistics (type 67): the block at 32; a request names the device
// at 100 (index) and 224 (name).
struct __attribute__((packed)) cp_file_stats_msg {
	uint8_t hdr[24];
	uint8_t spare[8];
	// The same sharing with other offsets: the index at 32 + 68 = 100, the name after the block at
	// 32 + 192 = 224.
	union {
		uint8_t block[CP_FILE_STATS_BLOCK_LEN];
		struct __attribute__((packed)) {
			uint8_t before[68];
			uint32_t ifd_index;
		} req;
	};
	char ifd_name[64];
};
static_assert(sizeof(cp_file_stats_msg) == 288 && offsetof(cp_file_stats_msg, req.ifd_index) == 100 &&
    offsetof(cp_file_stats_msg, ifd_name) == 224);
inline constexpr uint32_t RTS_CP_STATS_LEN = sizeof(cp_stats_msg);
inline constexpr uint32_t RTS_CP_FILE_STATS_LEN = sizeof(cp_file_stats_msg);

#endif
