#ifndef _NETPFE_NH_PFE_PLATFORM_H_
#define _NETPFE_NH_PFE_PLATFORM_H_

// Derived composite next hops per forwarding chipset, and the composite
// next hops' calls into the platform's hardware-token table.
#include "sys/sys/types.h"

struct rnh_t;
struct rnh_comp_block;

// The platform's derived-count and bridge-composite hooks (none by default).
extern int (*rnh_derived_count_hook)(struct rnh_t *nh, uint32_t *count);
extern int (*rnh_bridge_comp_hook)(uint16_t vlan, uint32_t a, uint32_t b, struct rnh_t **out, const char *name);

// How many derived next hops a next hop needs on each chipset family;
// 0 with the count through *count.
int rnh_num_derived_nhs(struct rnh_t *nh, uint32_t *count);
int rnh_zchip_num_derived_nhs(struct rnh_t *nh, uint32_t *count);
int rnh_tqrv_num_derived_nhs(struct rnh_t *nh, uint32_t *count);
int rnh_kvq_num_derived_nhs(struct rnh_t *nh, uint32_t *count);
// The installed count hook's answer, or 0 derived next hops without one.
int rnh_calc_num_derived_nhs(struct rnh_t *nh, uint32_t *count, void *ctx);
// The chipset's next-hop optimisations switched: on, no derived next
// hops; off, counted as the fabric-distributing chipsets count them.
void rnh_comp_derived_set_vrk(int optimized);

// Derived next hops of a composite (op 1 add, 2 update): master_list is
// the list the master's request carried, or null; *present is 1 when the
// composite is left with derived next hops, each held once by it. The
// chipset routines behind it take the same arguments.
int rnh_comp_alloc_derived_nh(int op, struct rnh_t *comp, const struct rnh_comp_block *master_list, int *present,
    uint32_t minimum);
int rnh_comp_fabric_distr_nh_alloc(int op, struct rnh_t *comp, const struct rnh_comp_block *master_list, int *present,
    uint32_t minimum);
int rnh_comp_zchip_derived_nh_alloc(int op, struct rnh_t *comp, const struct rnh_comp_block *master_list,
    int *present, uint32_t minimum);
int rnh_comp_tqrv_derived_nh_alloc(int op, struct rnh_t *comp, const struct rnh_comp_block *master_list, int *present,
    uint32_t minimum);
int rnh_comp_zwx_derived_nh_alloc(int op, struct rnh_t *comp, const struct rnh_comp_block *master_list, int *present,
    uint32_t minimum);
int default_comp_derived_nh_alloc(int op, struct rnh_t *comp, const struct rnh_comp_block *master_list, int *present,
    uint32_t minimum);
// A replica's composite takes a reference on each derived next hop the
// master listed (op 1 only).
int rnh_comp_ztseries_derived_nh_ref(int op, struct rnh_t *comp);

// A composite was made, changed or its record freed: the platform's
// multicast token methods, where the table has them (0 otherwise).
int rnh_comp_platform_proc_add(void *req, struct rnh_t *comp);
int rnh_comp_platform_proc_change(void *req, struct rnh_t *comp);
int rnh_comp_platform_proc_delete(uint32_t index, uint32_t value, uint32_t token);
// The platform's bridge composite of a VLAN; EOPNOTSUPP without the hook.
int rnh_get_bridge_comp_rnh(uint32_t vlan, uint32_t a, uint32_t b, struct rnh_t **out, const char *name);

#endif
