#ifndef _NETRTSOCK_RTSOCK_FMGRP_H_
#define _NETRTSOCK_RTSOCK_FMGRP_H_

// Fabric-multicast-group messages (routing-socket type 93) and ifstate type
// 49. The master makes its groups itself; the backup follows them with
// adds, changes and deletes; anyone reads them. Daemons never see type 49
// on the ifstate stream: it carries the groups to the engines and the
// backup.
//
// Locks: none of their own; requests and ifstate changes run under the
// routing socket's serialisation (Giant).
#include "sys/sys/types.h"

struct mbuf;
struct routecb;
struct fab_mc_grp;

inline constexpr uint8_t IFS_TYPE_FMGRP = 49;
inline constexpr uint8_t RTS_FMGRP_VERSION = 98;
inline constexpr uint32_t RTS_FMGRP_RECSIZE = 60;

int rts_fmgrpmproc(void *member, struct mbuf **replies, struct routecb *rtcb);
int rts_fmgrpmput(int op, uint32_t seq, const struct fab_mc_grp *g, struct mbuf **list);
uint32_t rts_fmgrpmlen(const struct fab_mc_grp *g);
inline constexpr uint32_t rts_fmgrpdelmlen(void) { return RTS_FMGRP_RECSIZE; }

// The delete message of a group that is gone (only its index).
int rts_fmgrpdelmput(uint16_t index, struct mbuf **list);

struct rts_ifstate;
// The group of a type-49 record, null once it is gone; then *index is the
// index it had (false when the record was never a group's).
const struct fab_mc_grp *rts_fmgrp_of(const struct rts_ifstate *ifs);
bool rts_fmgrp_deleted_index(const struct rts_ifstate *ifs, uint16_t *index);

// Listeners of group changes (at most 8); the routing socket registers
// none of its own for groups, so the reporter serves a caller's list.
typedef void rts_fmgrp_listener_fn(void *arg, int op, struct fab_mc_grp *g);
int rts_fmgrpregister(int unregister, rts_fmgrp_listener_fn *cb, void *arg);
void rts_fmgrpreport(int op, struct fab_mc_grp *g);
void rts_fmgrpreporter_fnt(void *list, int op, struct fab_mc_grp *g);

int rts_fmgrp_ifstate_attach(struct fab_mc_grp *g);
void rts_fmgrp_ifstate_change(struct fab_mc_grp *g);
void rts_fmgrp_ifstate_detach(struct fab_mc_grp *g);

#endif
