#ifndef _ARM_INCLUDE_IN_CKSUM_H_
#define _ARM_INCLUDE_IN_CKSUM_H_

// The Internet checksum (RFC 1071) over mbuf chains.
#include "sys/sys/types.h"

struct mbuf;
// The complemented 16-bit sum of len bytes of the chain from off, seeded
// with sum (a pseudo-header's partial sum, or 0). A chain that ends early
// is summed as far as it goes and reported to talvo_cksum_debug_hook.
uint16_t in_checksum(struct mbuf *m, int len, int off, uint32_t sum);
extern void (*talvo_cksum_debug_hook)(struct mbuf *m, int len, int missing);

#endif
