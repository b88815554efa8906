#ifndef _GEOM_GEOM_SWAP_H_
#define _GEOM_GEOM_SWAP_H_

// Disks as swap devices.
#include "sys/types.h"

struct g_provider;
struct vnode;

// Adds the disk of provider pp as a swap device (vp, when given, is kept
// and released at its removal): EBUSY when a swap device already uses it,
// ENOMEM before the swap pager is set up, or the consumer's access error.
int swapongeom_provider(struct g_provider *pp, struct vnode *vp, uint32_t dev);
// Removes the swap device on pp: EINVAL when there is none.
int swapoff_provider(struct g_provider *pp);

#endif
