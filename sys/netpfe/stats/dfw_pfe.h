#ifndef _NETPFE_DFW_PFE_H_
#define _NETPFE_DFW_PFE_H_

// Firewall statistics from the forwarding engines (filter-engine IPC type
// 11): counters, policers and logs of filters, and route-class counts
// (subtypes 9 to 11, a request to every engine that holds the unit's
// family, the family's class baselines applied); each engine's reply
// collected from its fragments, the engines' replies merged.
//
// Locks: Giant. Requests are made and awaited in the routing-socket
// writer's thread; replies are collected in the peers' proxy threads.
#include "sys/netpfe/stats/dfw_pfe_wire.h"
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




// 0 with *out the merged answer (null when no engine was asked), or an
// errno (60 when an engine stayed silent).
int dfw_pfe_rt_stats_get(uint16_t subtype, uint16_t table, uint32_t ifl_index, uint8_t af, uint8_t flags,
    struct dfw_rt_stats **out, struct iff_t *iff);
int dfw_pfe_rt_stats_clear(uint16_t subtype, uint16_t table, uint32_t ifl_index, uint8_t af, struct iff_t *iff);
// Every type-11 message of an engine: 0, or 45 for a subtype not collected.
int dfw_pfe_msg_handler(const uint8_t *msg, int slot);

// Counters (type 0) and policers (1) of a filter from the engines that
// hold it, summed over the engines, or (type 4) of no filter from every
// engine; a PSA counter get; the log entries of every engine, engine by
// engine. 0 with *out (M_TEMP) the records in host order, or null when
// no engine holds the filter; 2 for a filter neither here nor held by the
// engines, 60 when an engine stayed silent, 12 or another errno. With
// later given and the requesting socket's statistics information in the
// asynchronous mode, EAGAIN once asked: the merged answer (or, when the
// engines do not all answer in time, an empty one flagged so) goes to
// later's socket.
inline constexpr uint8_t DFW_PFE_TYPE_ANY = 4;
int dfw_pfe_counter_get(uint32_t index, const char *name, uint32_t name_len, uint32_t start, uint8_t type,
    bool three, uint8_t **out, uint32_t *len, const struct dfw_async_reply *later);
int dfw_pfe_psa_counter_get(uint32_t index, uint32_t start, uint32_t start2, uint8_t type, const char *psa,
    uint32_t psa_len, uint8_t **out, uint32_t *len);
int dfw_pfe_log_get(uint32_t index, uint32_t match, uint8_t **out, uint32_t *count);
// Clears sent without awaiting a reply: 0, 2 for no such filter, 12 or
// the send's error.
int dfw_pfe_counter_reset(uint32_t index, const char *name, uint32_t len, uint8_t option);
int dfw_pfe_psa_reset(uint32_t index, const char *name, uint32_t len);
int dfw_pfe_log_clear_all(void);

#endif
