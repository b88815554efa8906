#ifndef _NETPFE_FEAT_VPLS_PFE_H_
#define _NETPFE_FEAT_VPLS_PFE_H_

// Services of the VPLS code and loadable modules towards the engines: a
// VPLS family's statistics with its auxiliary counters, the active-eswitch
// changes of the token table, and the token counts (debug.token_dump).
#include "sys/sys/types.h"

struct iff_t;
struct iff_allstats;

// A VPLS family's statistics: the engines' counters, gathered (or the read
// already in flight joined) and waited for; for a get or get-next (kind 4
// or 5) with an output the counter block and, as its extension, the
// family's auxiliary counters. 0, ENOENT, EAGAIN or the request's error;
// a time-out keeps what came in.
int vpls_get_iff_pfe_stats(struct iff_t *iff, int kind, struct iff_allstats *out);

// The extension record: type 0, its length 16, the three auxiliary words
// (host order).
struct vpls_iff_stats_ext {
	uint16_t type;
	uint16_t len;
	uint32_t aux[3];
};
static_assert(sizeof(struct vpls_iff_stats_ext) == 16);

// Slots 48 and 49 of the token table, their three arguments passed on;
// 0 without a table or a method.
int if_add_active_pfe_eswitch(void *a, void *b, void *c);
int if_del_active_pfe_eswitch(void *a, void *b, void *c);

// debug.token_dump: the total and tunnel next-hop token counts, one line
// each after a blank one.
struct sysctl_oid;
struct sysctl_req;
int sysctl_token_dump(struct sysctl_oid *oidp, void *arg1, int32_t arg2, struct sysctl_req *req);

#endif
