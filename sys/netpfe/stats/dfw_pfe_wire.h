#ifndef _NETPFE_STATS_DFW_PFE_WIRE_H_
#define _NETPFE_STATS_DFW_PFE_WIRE_H_

// Firewall statistics to and from the forwarding engines (filter-engine
// IPC type 11): the request bodies and the header of every reply
// fragment, all big-endian. Only the layouts; world-neutral, so the
// simulated engines build and read them.
#include <cstddef>
#include <cstdint>

inline constexpr uint16_t DFW_PFE_LOG_GET = 5, DFW_PFE_COUNTER_GET = 6, DFW_PFE_COUNTER_RESET = 7,
			  DFW_PFE_LOG_CLEAR = 8, DFW_PFE_PSA_GET = 12, DFW_PFE_PSA_RESET = 13;
inline constexpr uint8_t DFW_PFE_LOG_CLEAR_ID = 255;
inline constexpr uint8_t DFW_PFE_STATUS_NOMEM = 6;   // an add or change the engine had no room for

// Counter get (subtype 6) and log get (5), 160 bytes.
struct __attribute__((packed)) dfw_pfe_counter_req {
	uint8_t zero[8];
	uint8_t id[2];
	uint8_t pad10[2];
	uint8_t match[4];          // 12: log get: the receiving unit
	uint8_t start[4];          // 16
	uint8_t index[4];          // 20
	uint8_t type;              // 24
	uint8_t three;             // 25
	uint8_t name_len[2];       // 26
	char name[128];            // 28
	uint8_t pad156[4];
};
static_assert(sizeof(struct dfw_pfe_counter_req) == 160);
static_assert(offsetof(struct dfw_pfe_counter_req, name) == 28);

// Counter reset (subtype 7) and PSA reset (13), 136 bytes.
struct __attribute__((packed)) dfw_pfe_reset_req {
	uint8_t index[4];
	uint8_t name_len[2];       // 4
	uint8_t all;               // 6: no index and no name
	char name[128];            // 7
	uint8_t option;            // 135: counter reset only
};
static_assert(sizeof(struct dfw_pfe_reset_req) == 136);

// PSA counter get (subtype 12), 148 bytes.
struct __attribute__((packed)) dfw_pfe_psa_req {
	uint8_t id[2];
	uint8_t pad2[2];
	uint8_t start[4];          // 4
	uint8_t start2[4];         // 8
	uint8_t index[4];          // 12
	uint8_t name_len[2];       // 16
	uint8_t type;              // 18
	char name[128];            // 19
	uint8_t pad147;
};
static_assert(sizeof(struct dfw_pfe_psa_req) == 148);

// The header of every reply fragment; the data follows.
struct __attribute__((packed)) dfw_reply_frag {
	uint16_t id;
	uint16_t source;
	uint32_t frag;
	uint32_t total;                  // bytes of the whole reply
	uint32_t word;
	uint16_t fraglen;
	uint8_t pad[2];
	uint32_t reply_word;
};
static_assert(sizeof(struct dfw_reply_frag) == 24);

// What an engine converts on a counter record (the 16-bit kind word at
// 132, the counts) and on a log entry (the index, the time, the words at
// 18 and 24) before sending them.
inline constexpr uint32_t DFW_WIRE_REC_KIND = 132, DFW_WIRE_REC_PACKETS = 140, DFW_WIRE_REC_BYTES = 148;
inline constexpr uint32_t DFW_WIRE_LOG_INDEX = 4, DFW_WIRE_LOG_TIME = 8, DFW_WIRE_LOG_W18 = 18,
			  DFW_WIRE_LOG_W24 = 24;

#endif
