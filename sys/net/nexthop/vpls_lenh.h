#ifndef _NET_VPLS_LENH_H_
#define _NET_VPLS_LENH_H_

// The layer-2 side of le next hops: the handler table registered with the
// next-hop layer at start-up, and the platform indexes it hands out
// (1 to 0x7fff; 0 asks for any).
//
// Locks: none of its own (routing-socket request path).
#include "sys/sys/types.h"

struct rnh_t;
struct itable16;

inline constexpr uint32_t VPLS_LENH_MAX_INDEX = 0x8000;
extern struct itable16 *lenhtable;

void vpls_lenh_aux_init(void);
void vpls_lenh_op_handler(struct rnh_t *nh, int op);
int vpls_lenh_index_alloc(uint32_t *platform_index);
void vpls_lenh_index_free(uint32_t *platform_index);

#endif
