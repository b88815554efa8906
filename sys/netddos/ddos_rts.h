#ifndef _NETDDOS_DDOS_RTS_H_
#define _NETDDOS_DDOS_RTS_H_

// The routing-socket side of DDoS protection inside sys/netddos: the reply
// builder the requests, the ifstate records and the reporters share.
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/ddos.h"
#include "sys/netddos/ddos.h"

struct mbuf;

struct ddos_reply_ctx {
	uint8_t op, req_type, req_flags, scope, max_count;
	const ddos_item_ids_rec *ids;
	uint32_t nids;
	const struct ddos_violation_report *event;   // req_type DDOS_REQ_EVENT
};

// One message of type 97 for the context, pushed on replies.
int rts_ddos_mput(uint8_t op, uint32_t seq, const ddos_reply_ctx *rc, struct mbuf **replies);

// The ifstate records of type 51 (no-ops while the type is not registered).
inline constexpr uint8_t IFS_TYPE_DDOS = 51;
void rts_ddos_policer_ifstate_attach(struct ddos_policer_cfg_t *c);
void rts_ddos_policer_ifstate_change(struct ddos_policer_cfg_t *c);
void rts_ddos_policer_ifstate_detach(struct ddos_policer_cfg_t *c);
// One per-FPC update of a policer on its record (sub-record kind 33): the
// engine of that FPC is sent its parameters when its peer reaches it.
// Nothing for an FPC that does not run DDoS protection; 0, or ENOMEM.
inline constexpr uint8_t DDOS_FPC_SUBS_KIND = 33;
struct ddos_fpc_subs {
	struct rts_substruct_node node;
	struct ddos_fpc_policer_cfg_t *fpc;
	uint16_t fpc_slot;
	uint16_t proto_id;
};
int rts_ddos_policer_req_substruct(struct ddos_policer_cfg_t *c, uint16_t slot);
void rts_ddos_glbctrl_ifstate_attach(struct ddos_glbctrl_t *g);
void rts_ddos_glbctrl_ifstate_change(struct ddos_glbctrl_t *g);
void rts_ddos_glbctrl_ifstate_detach(struct ddos_glbctrl_t *g);
void rts_ddos_gstates_ifstate_detach(struct ddos_gstates_t *gs);

// The delete information, and the information record of every subtype.
struct ddos_ifs_info {
	uint32_t di_subtype;
	uint32_t di_flags;
	uint16_t di_proto_id;
	uint16_t di_pad;
	uint32_t di_state;
	uint8_t di_fpc_map[128];   // bit s % 8 of byte s / 8: FPC slot s
};
static_assert(sizeof(ddos_ifs_info) == 144, "the DDoS ifstate information is 144 bytes");

// Subtypes of ifstate type 51.
enum : uint32_t { DDOS_IFS_GLBCTRL = 0, DDOS_IFS_GSTATES = 1, DDOS_IFS_POLICER = 2, DDOS_IFS_PSTATES = 3 };

// What a type-51 record stands for: its subtype, its delete information
// (null while live) and, while live, its object (ddos_glbctrl_t,
// ddos_gstates_t, ddos_policer_cfg_t or ddos_protocol_state). False for a
// record of another type.
struct rts_ifstate;
bool ddos_ifstate_parts(struct rts_ifstate *record, uint32_t *subtype, const struct ddos_ifs_info **del, void **object);

// The message of a type-51 record for an operation, as readers of the
// chain and the backup routing engine get it: a delete from its delete
// information, else from the live object (EINVAL without one).
int rts_ddos_ifstate_mput(int op, uint32_t subtype, const struct ddos_ifs_info *del, const void *object,
    struct mbuf **chain);

// The listeners of the topic: operation 1 created, 2 changed, 3 deleted.
int rts_ddos_policer_report(int op, struct ddos_policer_cfg_t *c);
int rts_ddos_glbctrl_report(int op, struct ddos_glbctrl_t *g);
int rts_ddos_gstates_report(int op, struct ddos_gstates_t *gs);
// A protocol's states as a replica applied its master's: the replica's own
// subscribers hear of them (a daemon's write-back on the master is silent).
int rts_ddos_pstates_report(int op, uint16_t proto_id);
void rts_ddos_pstates_ifstate_detach(struct ddos_protocol_state *s);
extern int rts_ddos_glbctrl_listener_cnt, rts_ddos_gstates_listener_cnt, rts_ddos_policer_listener_cnt,
    rts_ddos_pstates_listener_cnt;

#endif
