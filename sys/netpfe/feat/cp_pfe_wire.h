#ifndef _NETPFE_FEAT_CP_PFE_WIRE_H_
#define _NETPFE_FEAT_CP_PFE_WIRE_H_

// The flow-collector messages between the kernel and the interface cards
// (IPC type 25, and type 19 subtype 19 for the map from an input interface
// to its collector): bodies behind the 8-byte header, big-endian, strings
// NUL-terminated in their fields. World-neutral: the peer tests read them.
#include <cstddef>
#include <cstdint>

inline constexpr uint16_t CP_IPC_TYPE = 25;
inline constexpr uint16_t CP_IPC_ICPMAP_TYPE = 19;
inline constexpr uint16_t CP_IPC_ICPMAP_SUBTYPE = 19;

inline constexpr uint16_t CP_IPC_CFG_ADD = 1;
inline constexpr uint16_t CP_IPC_CFG_CHANGE = 2;
inline constexpr uint16_t CP_IPC_CFG_DELETE = 3;
inline constexpr uint16_t CP_IPC_FSPEC = 4;
inline constexpr uint16_t CP_IPC_IFSMAP_ADD = 5;
inline constexpr uint16_t CP_IPC_IFSMAP_DELETE = 6;
inline constexpr uint16_t CP_IPC_DST_UNAVAIL = 9;
inline constexpr uint16_t CP_IPC_FILE_FAIL = 10;
inline constexpr uint16_t CP_IPC_OVLOAD = 11;
inline constexpr uint16_t CP_IPC_MEM_OVLOAD = 12;
inline constexpr uint16_t CP_IPC_QUERY_STATS = 14;
inline constexpr uint16_t CP_IPC_REPLY_STATS = 15;
inline constexpr uint16_t CP_IPC_QUERY_FILE_STATS = 16;
inline constexpr uint16_t CP_IPC_REPLY_FILE_STATS = 17;
inline constexpr uint16_t CP_IPC_FILE_STATS_END = 18;
inline constexpr uint16_t CP_IPC_MARKER = 27;

struct __attribute__((packed)) cp_pfe_server {
	uint8_t value[4];
	char text_a[256];
	char text_b[256];
	char text_c[256];
};
static_assert(sizeof(cp_pfe_server) == 772);

struct __attribute__((packed)) cp_pfe_params {
	uint8_t word_e[4];
	uint8_t word_f[4];
	uint8_t key[4];
	uint8_t word_h[4];
	uint8_t word_i[4];
	uint8_t word_j[4];
	char text_g[64];
	char text_d[256];
	struct cp_pfe_server server[2];
};
static_assert(sizeof(cp_pfe_params) == 1888 && offsetof(cp_pfe_params, text_g) == 24 &&
    offsetof(cp_pfe_params, text_d) == 88 && offsetof(cp_pfe_params, server) == 344);

struct __attribute__((packed)) cp_pfe_fspec_hdr {
	uint8_t key[4];
	uint8_t count[4];
	// count x 524-byte entries: three words, then 512 bytes as they are
};
static_assert(sizeof(cp_pfe_fspec_hdr) == 8);
inline constexpr uint32_t CP_PFE_FSPEC_ENTRY = 524;
inline constexpr uint32_t CP_PFE_FSPEC_ENTRY_WORDS = 3;

struct __attribute__((packed)) cp_pfe_ifsmap {
	uint8_t key[4];
	char iif_name[60];
	char fspec_name[256];
};
static_assert(sizeof(cp_pfe_ifsmap) == 320);

struct __attribute__((packed)) cp_pfe_icpmap_entry {
	uint8_t w0[4];
	uint8_t w1[4];
	char name0[60];
	char name1[60];
};
static_assert(sizeof(cp_pfe_icpmap_entry) == 128);

struct __attribute__((packed)) cp_pfe_icpmap {
	uint8_t key[4];
	uint8_t count[4];
	uint8_t ifd_index[4];
	char name2[60];
	// count x entries
};
static_assert(sizeof(cp_pfe_icpmap) == 72);

// The PIC statistics record of subtypes 14 and 15.
inline constexpr uint32_t CP_PFE_STATS_COUNTERS = 48;
inline constexpr uint32_t CP_PFE_STATS_WORDS = 32;
struct __attribute__((packed)) cp_pfe_stats {
	uint8_t counter[CP_PFE_STATS_COUNTERS][8];
	uint8_t word[CP_PFE_STATS_WORDS][4];
	uint8_t ifd_index[4];
	uint8_t slot[4];
	uint8_t id[4];
	uint8_t spare[4];
};
static_assert(sizeof(cp_pfe_stats) == 528 && offsetof(cp_pfe_stats, ifd_index) == 512);

// The file statistics record of subtypes 16 and 17.
inline constexpr uint32_t CP_PFE_FSTATS_COUNTERS = 3;
inline constexpr uint32_t CP_PFE_FSTATS_WORDS = 13;
struct __attribute__((packed)) cp_pfe_file_stats {
	uint8_t counter[CP_PFE_FSTATS_COUNTERS][8];
	uint8_t word[CP_PFE_FSTATS_WORDS][4];
	uint8_t rest[192 - 24 - 52];
};
static_assert(sizeof(cp_pfe_file_stats) == 192);
inline constexpr uint32_t CP_PFE_FSTATS_END_A = 68;   // the end notice's two words
inline constexpr uint32_t CP_PFE_FSTATS_END_B = 72;

#endif
