#ifndef _NETRTSOCK_RTSOCK_GENCFG_RSVD_H_
#define _NETRTSOCK_RTSOCK_GENCFG_RSVD_H_

// Reserved next-hop indexes as configuration blobs (major type 29): the
// handler table the store uses for the type, and its parts.
#include "sys/netrtsock/cfg/rtsock_gencfg.h"

struct nhid_owner;
struct rsvd_idx_rec;

extern int rsvd_debug;   // non-zero: the handlers' debug lines
extern const struct gencfg_procs_t rsvd_gencfg_procs;

int rsvd_idx_add(gencfg_t *node, const struct gencfg_msg_rec *m, const struct gencfg_procs_t *t);
int rsvd_idx_change(gencfg_t *node, const struct gencfg_msg_rec *m);
int rsvd_idx_delete(gencfg_t *node, const struct gencfg_msg_rec *m, const struct gencfg_procs_t *t, int flags);
void rsvd_nhid_dump(const struct rsvd_idx_rec *r);
// Releases ids[last] down to ids[0]; the owner the releases hand back.
struct nhid_owner *rsvd_nhid_idx_remove(const uint32_t *ids, int last);

#endif
