#ifndef _NETRTSOCK_RTSOCK_NHC_H_
#define _NETRTSOCK_RTSOCK_NHC_H_

// Composite next hops on the routing socket: the request handler of
// message type 83 and the composite next-hop message builder, used for
// replies, the composite topic and the next-hop ifstate stream.
//
// Everything runs under Giant in the caller's thread.
#include "schema/rnhcmsg.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netrtsock/rtsock.h"

struct mbuf;

inline constexpr uint8_t RTS_NHC_VERSION = 99;
inline constexpr uint16_t RTS_NHC_RECSIZE = 80;

int rts_nh_composite_mproc(void *member, struct mbuf **replies, routecb_t *rtcb);
// ENOBUFS when the message cannot be built, EINVAL for a next hop that is
// missing or not composite.
int rts_nhc_mput(int op, uint32_t seq, uint32_t sender, struct rnh_t *nh, int repl, struct mbuf **list);
int rnh_comp_prep_rtsock(int op, struct rnh_t *nh, rnhc_msg_rec *m, struct mbuf **chain);
int rnh_comp_rtsock_add_tlvs(struct rnh_t *nh, rnhc_msg_rec *m, struct mbuf **chain);

#endif
