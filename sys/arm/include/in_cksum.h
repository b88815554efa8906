#ifndef _ARM_INCLUDE_IN_CKSUM_H_
#define _ARM_INCLUDE_IN_CKSUM_H_

// The Internet checksum (RFC 1071) over mbuf chains and buffers. Sums are
// of 16-bit words in network order; a checksum is the complement of the
// folded sum, stored big-endian by the callers.
#include "sys/sys/types.h"

struct mbuf;
struct ip;
// The complemented 16-bit sum of len bytes of the chain from off, seeded
// with sum (a pseudo-header's partial sum, or 0). A chain that ends early
// is summed as far as it goes and reported to talvo_cksum_debug_hook.
uint16_t in_checksum(const struct mbuf *m, int len, int off, uint32_t sum);
// The same from the chain's start, and of its bytes skip .. len - 1.
uint16_t in_cksum(const struct mbuf *m, int len);
uint16_t in_cksum_skip(const struct mbuf *m, int len, int skip);
// The checksum of a 20-byte IPv4 header (its own checksum field included).
uint16_t in_cksum_hdr(const struct ip *ip);
// Ones'-complement addition of two 16-bit values.
uint16_t in_addword(uint16_t a, uint16_t b);
// The summing loop: the folded, uncomplemented sum of len bytes at buf, its
// first byte the high half of a word. do_cksum is its complement.
uint32_t in_cksumdata(const void *buf, int len);
uint16_t do_cksum(const void *buf, int len);
extern void (*talvo_cksum_debug_hook)(struct mbuf *m, int len, int missing);

#endif
