#ifndef _NETPFE_FEAT_GENCFG_PFE_WIRE_H_
#define _NETPFE_FEAT_GENCFG_PFE_WIRE_H_

// Message type 27 between the kernel and the engines and cards: a
// configuration blob in fragments (the subtype is the blob's major type,
// 74 for every type with bit 15 set), and the statistics request and its
// replies (subtype 17). Every field is big-endian.
#include <cstdint>

inline constexpr uint16_t GENCFG_PFE_MSG_TYPE = 27;
inline constexpr uint16_t GENCFG_PFE_STATS = 17;
inline constexpr uint16_t GENCFG_PFE_HIGH = 74;
inline constexpr uint32_t GENCFG_PFE_KEY_ROOM = 250;

// The header before each fragment's data.
struct __attribute__((packed)) gencfg_ipc_hdr {
	uint8_t major[2];
	uint8_t minor[2];
	uint8_t op[4];
	uint8_t kernel_id[4];
	uint8_t data_len[4];    // in this fragment
	uint8_t total_len[4];   // of the blob
	uint8_t offset[4];      // of this fragment in the blob
	uint8_t flags[4];
	uint8_t attr[2];
	uint8_t more;           // 1: more fragments follow
	uint8_t zero;
	uint8_t key_len[2];
	uint8_t key[GENCFG_PFE_KEY_ROOM];
};
static_assert(sizeof(gencfg_ipc_hdr) == 284);

// The statistics request.
struct __attribute__((packed)) gencfg_stats_req_msg {
	uint8_t major[2];
	uint8_t minor[2];
	uint8_t flags[4];
	uint8_t kernel_id[4];
	uint8_t attr[2];
	uint8_t req_id[2];
	uint8_t zero0[2];
	uint8_t arg;
	uint8_t zero1;
	uint8_t key_len[2];
	uint8_t key[GENCFG_PFE_KEY_ROOM];
};
static_assert(sizeof(gencfg_stats_req_msg) == 272);

// A statistics reply: this header, then the chunk.
struct __attribute__((packed)) gencfg_stats_reply_msg {
	uint8_t major[2];
	uint8_t minor[2];
	uint8_t flags[4];
	uint8_t kernel_id[4];
	uint8_t attr[2];
	uint8_t req_id[2];
	uint8_t relay_peer[2];
	uint8_t spare0[2];
	uint8_t spare1[2];
	uint8_t total_len[2];
	uint8_t offset[2];
	uint8_t chunk_len[2];
	uint8_t key_len[2];
	uint8_t key[GENCFG_PFE_KEY_ROOM];
};
static_assert(sizeof(gencfg_stats_reply_msg) == 280);

#endif
