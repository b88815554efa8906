#ifndef _NETRTSOCK_RTSOCK_RNHS_H_
#define _NETRTSOCK_RTSOCK_RNHS_H_

// The next-hop statistics message (encoded type 21): a daemon names one
// next hop or a list; the kernel answers at once or hands the request to
// the forwarding engines, whose answer comes back later
// (rtsock_rnhs_msg.cc).
#include "sys/netrtsock/rtsock.h"

struct rnh_t;
struct socket;

inline constexpr uint8_t RTS_RNHS_VERSION = 101;
inline constexpr uint32_t RTS_RNHS_SIZE = 216;
inline constexpr uint32_t RTS_RNHS_OPAQUE_ITEM = 0x4000004;   // nh_comp_opaque_data_idl

// Request flags (member 7).
#define RNHS_FLAG(name, value) inline constexpr uint8_t name = value;
#include "sys/sys/abi/nexthop.def"

int rts_rnhsmproc(void *member, struct mbuf **replies, routecb_t *rtcb);
// Appends one statistics reply to *list: 0 or ENOBUFS.
int rts_rnhsmput(const struct rnh_t *nh, uint64_t second, uint64_t first, uint32_t seq, struct mbuf **list,
    const uint8_t *data, uint32_t len, uint16_t value, uint8_t flags);
// The engines' answer to the asking socket (nothing without one).
void rts_rnhsm_reply(struct socket *so, const struct rnh_t *nh, uint64_t first, uint64_t second, uint32_t seq,
    uint16_t value, const uint8_t *data, uint32_t len, uint8_t flags);

#endif
