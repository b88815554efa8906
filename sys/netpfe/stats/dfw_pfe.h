#ifndef _NETPFE_DFW_PFE_H_
#define _NETPFE_DFW_PFE_H_

// Route-class statistics from the forwarding engines (filter-engine IPC
// type 11, subtypes 9 to 11): a request to every engine that holds the
// unit's family, each engine's reply collected from its fragments, the
// engines' counts summed, and the family's class baselines applied.
//
// Locks: Giant. Requests are made and awaited in the routing-socket
// writer's thread; replies are collected in the peers' proxy threads.
#include "sys/netrtsock/rt/rtsock_rtcs.h"
#include "sys/sys/types.h"

struct iff_t;

inline constexpr uint16_t IPC_MSG_TYPE_DFW = 11;
inline constexpr uint8_t DFW_RT_STATUS_NONE = 7;     // an engine without those counters

// The request body, big-endian.
struct __attribute__((packed)) dfw_rt_stats_req {
	uint8_t zero[8];
	uint16_t id;
	uint8_t pad0[2];
	uint32_t ifl_index;
	uint16_t table;
	uint8_t proto;
	uint8_t pad1[5];
};
static_assert(sizeof(struct dfw_rt_stats_req) == 24);

// The header of every reply fragment, big-endian; the data follows.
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


// 0 with *out the merged answer (null when no engine was asked), or an
// errno (60 when an engine stayed silent).
int dfw_pfe_rt_stats_get(uint16_t subtype, uint16_t table, uint32_t ifl_index, uint8_t af, uint8_t flags,
    struct dfw_rt_stats **out, struct iff_t *iff);
int dfw_pfe_rt_stats_clear(uint16_t subtype, uint16_t table, uint32_t ifl_index, uint8_t af, struct iff_t *iff);
int dfw_pfe_msg_handler(const uint8_t *msg, int slot);

#endif
