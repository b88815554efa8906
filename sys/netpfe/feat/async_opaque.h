#ifndef _NETPFE_FEAT_ASYNC_OPAQUE_H_
#define _NETPFE_FEAT_ASYNC_OPAQUE_H_

// Asynchronous opaque queries to the forwarding engines (IPC type 30): a
// daemon's request sent to the engines that host the device, a table of
// waiting queries, and the engines' replies gathered into one answer.
// Giant guards the table and the generation counter.
#include <cstdint>

#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/rtsock_async_opaque.h"

struct mbuf;
struct ifd_t;

inline constexpr uint16_t ASYNC_OPAQUE_IPC_TYPE = 30;
inline constexpr uint32_t ASYNC_OPAQUE_NQUERIES = 32;

struct async_opaque_query {
	uint64_t gen;                       // never 0, never repeats
	uint8_t *req_msg;                   // the daemon's request (a copy)
	uint32_t req_len;
	struct pfestat_req *req;
	struct async_opaque_replies replies;
	uint16_t slot_index;
	uint8_t in_use;
};

// The statistics request of a query: the common part, then the query it
// gathers for.
struct async_opaque_pfestat_req {
	struct pfestat_req common;
	uint16_t query_index;
	uint64_t query_gen;
};

extern struct async_opaque_query *async_opaque_queries;
extern uint64_t async_opaque_query_gen;

int async_opaque_query_proc(uint8_t type, uint8_t subtype, struct ifd_t *ifd, uint8_t *msg, uint32_t len,
    struct mbuf **out);
int send_pfe_async_opaque_pfe_query_msg(const uint8_t *msg, uint32_t len, uint8_t subtype, struct ifd_t *ifd,
    struct pfestat_req *req);
int async_opaque_pfe_msg_reply_handler(const uint8_t *msg, int peer_index);
struct async_opaque_query *async_opaque_query_lookup(uint16_t index, uint64_t gen);
void async_opaque_query_free(struct async_opaque_query *q);
void query_pfestat_complete(struct pfestat_req *req, void *arg);
void query_pfestat_postprocess(struct pfestat_req *req, void *arg);

#endif
