#ifndef _NETRTSOCK_RTSOCK_RTCOS_IFSTATE_H_
#define _NETRTSOCK_RTSOCK_RTCOS_IFSTATE_H_

// The ifstate records (type 20) of routes' shared class-of-service data.
#include "sys/sys/types.h"

struct rt_cos_data;
struct rts_ifstate;

inline constexpr uint32_t IFS_TYPE_RT_COS = 20;

void rts_rtcos_ifstate_attach(struct rt_cos_data *d);
// True when the record took over the (invalidated) index: it leaves the
// index table when the record is freed.
bool rts_rtcos_ifstate_detach(struct rt_cos_data *d);
// The record's data, null once deleted; its index (kept after the delete).
struct rt_cos_data *rts_rtcos_ifstate_data(const struct rts_ifstate *ifs);
uint16_t rts_rtcos_ifstate_index(struct rts_ifstate *ifs);
void rts_rtcos_ifstate_init(void *);

#endif
