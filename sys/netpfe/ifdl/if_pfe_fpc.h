#ifndef _NETPFE_IF_PFE_FPC_H_
#define _NETPFE_IF_PFE_FPC_H_

// The forwarding engines a next hop's unit lives on.
#include "sys/sys/types.h"

struct ifd_t;
struct rnh_t;

// The engine of a device, as the engines number themselves: its card slot.
uint32_t if_pfe_fpc_engine_of(const struct ifd_t *ifd);
// Whether a device has no forwarding engine of its own (routing-engine
// devices, bundles and other pseudo devices, engine-based cards).
bool if_pfe_fpc_engineless(const struct ifd_t *ifd);
// The engines of a next hop's unit: one for a port, one per member link
// (in member order, repeats kept) for a bundle unit. EINVAL for bad
// arguments, EOPNOTSUPP for a unit on no engine, EOVERFLOW when cap is
// below the member count (nothing written).
int rnh_get_pfe_id(struct rnh_t *nh, uint32_t cap, uint32_t *ids, uint32_t *count);

#endif
