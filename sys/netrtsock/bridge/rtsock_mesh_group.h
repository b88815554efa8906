#ifndef _NETBRIDGE_RTSOCK_MESH_GROUP_H_
#define _NETBRIDGE_RTSOCK_MESH_GROUP_H_

// Mesh-group messages (routing-socket type 87) over the mesh groups of VPLS
// instances, and ifstate type 44, which carries every group to daemons,
// forwarding engines and the backup routing engine. A deleted group's index
// stays taken in its instance until every client consumed the delete.
//
// Locks: none of their own; requests and ifstate changes run under the
// routing socket's serialisation (Giant).
#include "sys/sys/types.h"

struct mbuf;
struct routecb;
struct mesh_group;

inline constexpr uint8_t IFS_TYPE_MESH_GROUP = 44;
inline constexpr uint8_t RTS_MESH_GROUP_VERSION = 98;
inline constexpr uint32_t RTS_MESH_GROUP_RECSIZE = 64;

typedef void rts_mesh_group_listener_fn(void *arg, int op, struct mesh_group *mg);

int rts_mesh_group_mproc(void *member, struct mbuf **replies, struct routecb *rtcb);
int rts_mesh_group_mput(int op, uint32_t seq, const struct mesh_group *mg, struct mbuf **list);
inline constexpr uint32_t rts_mesh_group_mlen(void) { return RTS_MESH_GROUP_RECSIZE; }

int rts_mesh_group_register(int unregister, rts_mesh_group_listener_fn *cb, void *arg);
void rts_mesh_group_report(int op, struct mesh_group *mg);
void rts_mesh_group_reporter(void *list, int op, struct mesh_group *mg);

void rts_mesh_group_ifstate_attach(struct mesh_group *mg);
void rts_mesh_group_ifstate_change(struct mesh_group *mg);
void rts_mesh_group_ifstate_detach(struct mesh_group *mg);

// The message that carries an ifstate change of type 44 (op 1 to 3) to
// a daemon or, with to_backup, to the backup routing engine: 0 with the
// message on list, or nothing on it when there is nothing to send; ENOENT
// when the object is gone; else the builder's error.
struct rts_ifstate;
int rts_mesh_group_ifstate_mput(struct rts_ifstate *ifs, int op, int to_backup, struct mbuf **list);
// The group behind a record (null once gone); after a delete, the family,
// table id and index its deleted-object record keeps (false without).
const struct mesh_group *rts_mesh_group_of(struct rts_ifstate *ifs);
bool rts_mesh_group_deleted(struct rts_ifstate *ifs, uint8_t *af, uint16_t *rtb_id, uint16_t *index);

#endif
