#ifndef _SYS_UMA_ZONE_H_
#define _SYS_UMA_ZONE_H_

// A zone of the zone allocator as kernel-wide headers name it: the handle
// and the item calls their inline allocators make. The allocator itself,
// its creation and tuning, is sys/vm/uma.h.
#include "sys/types.h"

struct uma_zone;
typedef struct uma_zone *uma_zone_t;

void *uma_zalloc_arg(uma_zone_t zone, void *udata, int flags);
static inline void *uma_zalloc(uma_zone_t zone, int flags) { return uma_zalloc_arg(zone, nullptr, flags); }
void uma_zfree_arg(uma_zone_t zone, void *item, void *udata);
static inline void uma_zfree(uma_zone_t zone, void *item) { uma_zfree_arg(zone, item, nullptr); }

#endif
