#ifndef _NETPFE_STATS_DFW_PFE_REQ_H_
#define _NETPFE_STATS_DFW_PFE_REQ_H_

// A firewall statistics request to the engines and what each engine has
// sent of its reply so far (dfw_pfe_stats.cc); the route-class requests
// (dfw_pfe_rtstats.cc) are one kind of it. Giant, like the statistics
// service under it.
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/types.h"

struct dfw_collector {
	struct dfw_collector *next;
	int slot;
	uint16_t id;
	uint32_t total, reply_word, frag;
	uint16_t received;               // counted in 16 bits, as the engines' replies are bounded
	bool complete;
	uint8_t *data;                   // total bytes (M_TEMP)
};

struct dfw_pfe_req {
	struct pfestat_req common;
	uint16_t subtype;
	struct dfw_collector *collectors;   // the source that started last first
};

// A request of this subtype made with the calling thread's statistics
// information (null, logged, without it or in the asynchronous mode).
struct dfw_pfe_req *dfw_pfe_request_alloc(uint16_t subtype, uint32_t size, const struct pfestat_ops *ops);
// Whether a request of the table is one of the firewall's.
bool dfw_pfe_request_is_ours(const struct pfestat_req *req);
void dfw_pfe_collectors_free(struct dfw_pfe_req *r);
// One engine's fragment (status 0) gathered; the source reported done
// once its reply is whole, or once it can no longer be.
void dfw_pfe_collect(struct dfw_pfe_req *r, const uint8_t *msg, int slot);
// A source that answered with an error that still ends its part.
void dfw_pfe_source_done(struct dfw_pfe_req *r, const uint8_t *msg, int slot);

// A counter or log request and its merged answer, and its callbacks
// (the route-class requests have theirs).
struct dfw_stat_req {
	struct dfw_pfe_req base;
	uint8_t *result;                 // M_TEMP
	uint32_t result_len, result_count;
};
extern const struct pfestat_ops dfw_stat_ops, dfw_rt_ops;

#endif
