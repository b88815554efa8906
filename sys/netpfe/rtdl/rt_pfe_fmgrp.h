#ifndef _NETPFE_RT_PFE_FMGRP_H_
#define _NETPFE_RT_PFE_FMGRP_H_

// Fabric-multicast-group download: the type-49 slots of the engine and
// card vectors send a group's add, change and delete (major type 38); the
// backup routing engine's slot sends the routing-socket form (type 93).
//
// Locks: none of their own; the slots run under the ifstate walk (Giant).
#include "sys/sys/types.h"

struct pfe_peer_t;
struct rts_ifstate_ident;

inline constexpr uint16_t PFE_MSG_TYPE_FMGRP = 38;
inline constexpr uint16_t FMGRP_MSG_ADD = 1;
inline constexpr uint16_t FMGRP_MSG_DELETE = 2;
inline constexpr uint16_t FMGRP_MSG_CHANGE = 3;

// The body (network order); add and change follow it with the members,
// 16 bits each, in the group's order.
struct __attribute__((packed)) fmgrp_msg_body {
	uint8_t group[2];
	uint8_t count[2];
	uint8_t value[4];
};
static_assert(sizeof(struct fmgrp_msg_body) == 8);

int fmgrp_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int fmgrp_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);

#endif
