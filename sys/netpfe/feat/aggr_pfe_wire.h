#ifndef _NETPFE_FEAT_AGGR_PFE_WIRE_H_
#define _NETPFE_FEAT_AGGR_PFE_WIRE_H_

// Message type 28 between the kernel and the aggregator cards: the
// configuration objects (bodies are the objects' stored prefixes, the
// fields below in network order) and the instance-statistics query and
// reply.
#include <cstdint>

inline constexpr uint16_t AGGR_PFE_MSG_TYPE = 28;

inline constexpr uint16_t AGGR_PFE_HIST = 1, AGGR_PFE_INST = 2, AGGR_PFE_FLT = 3, AGGR_PFE_FLFT = 4, AGGR_PFE_CFG = 5,
			  AGGR_PFE_STATS_QUERY = 6, AGGR_PFE_STATS_REPLY = 7;

// Histogram body.
inline constexpr uint32_t AGGR_PFE_HIST_ID = 4;
inline constexpr uint32_t AGGR_PFE_HIST_NAME = 16;
inline constexpr uint32_t AGGR_PFE_HIST_BUCKETS = 272;
// Instance body.
inline constexpr uint32_t AGGR_PFE_INST_ID = 8;
inline constexpr uint32_t AGGR_PFE_INST_NAME = 32;
inline constexpr uint32_t AGGR_PFE_INST_TABLE = 608;
inline constexpr uint32_t AGGR_PFE_INST_TAIL = 1376;   // three u32
// Filter body.
inline constexpr uint32_t AGGR_PFE_FLT_ID = 4;
inline constexpr uint32_t AGGR_PFE_FLT_NAME = 12;
// Consolidated-configuration body.
inline constexpr uint32_t AGGR_PFE_CFG_ID = 4;
inline constexpr uint32_t AGGR_PFE_CFG_NAME = 16;

// Statistics query.
struct __attribute__((packed)) aggr_pfe_stats_query {
	uint8_t zero0[4];
	uint8_t slot[4];
	uint8_t seq[4];
	uint8_t zero1[4];
};
static_assert(sizeof(aggr_pfe_stats_query) == 16);

// Statistics reply: 38 u64 counters, 45 u32 (the query slot and sequence
// among them), the instance name and the card name.
inline constexpr uint32_t AGGR_PFE_REPLY_LEN = 800;
inline constexpr uint32_t AGGR_PFE_REPLY_U64 = 38;
inline constexpr uint32_t AGGR_PFE_REPLY_U32_AT = 304;
inline constexpr uint32_t AGGR_PFE_REPLY_U32 = 45;
inline constexpr uint32_t AGGR_PFE_REPLY_SLOT = 336;
inline constexpr uint32_t AGGR_PFE_REPLY_SEQ = 348;
inline constexpr uint32_t AGGR_PFE_REPLY_INST = 484;
inline constexpr uint32_t AGGR_PFE_REPLY_PIC = 740;
inline constexpr uint32_t AGGR_PFE_REPLY_PIC_LEN = 60;

#endif
