#ifndef _NETPFE_FEAT_VPLS_PFE_H_
#define _NETPFE_FEAT_VPLS_PFE_H_

// Services of loadable modules towards the token table: the active-eswitch
// changes, and the token counts (debug.token_dump). A VPLS family's
// statistics are the statistics room's (vpls_get_iff_pfe_stats).
#include "sys/sys/types.h"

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
