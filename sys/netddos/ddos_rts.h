#ifndef _NETDDOS_DDOS_RTS_H_
#define _NETDDOS_DDOS_RTS_H_

// The routing-socket side of DDoS protection inside sys/netddos: the
// daemon's requests (type 97), the reply builder they, the ifstate records
// and the reporters share, and the ifstate glue of type 51.
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/ddos.h"
#include "sys/netddos/ddos.h"

struct mbuf;
struct rts_ifstate;
struct pfestat_req;
typedef struct routecb routecb_t;

// What one message is built from. The three sizes are the builder's.
struct ddos_reply_ctx {
	uint8_t rc_op, rc_req_type, rc_req_flags, rc_scope, rc_max_count;
	const ddos_item_ids_rec *rc_ids;
	uint32_t rc_nids;
	uint16_t rc_main_len, rc_extra_len, rc_fpc_len;
	const struct ddos_violation_report *rc_event;   // req_type DDOS_REQ_EVENT
};

// ---- requests ----

int rts_ddos_mproc(void *member, struct mbuf **replies, routecb_t *rtcb);
int rts_ddos_process_reset(const ddos_msg_rec *m, struct mbuf **replies);
int rts_ddos_process_glbctrl(const ddos_msg_rec *m, struct mbuf **replies);
int rts_ddos_process_gstates(const ddos_msg_rec *m, struct mbuf **replies);
int rts_ddos_process_groups(const ddos_msg_rec *m, struct mbuf **replies);
int rts_ddos_process_stats(const ddos_msg_rec *m, struct mbuf **replies);
int rts_ddos_process_pstates(const ddos_msg_rec *m, struct mbuf **replies);
int rts_ddos_process_params(const ddos_msg_rec *m, struct mbuf **replies);
// The decoded size of the record a sub-request carries; 0 for none.
uint32_t rts_ddos_type_len(uint8_t req_type);

// One params element on the protocol's policer: 0, or EINVAL without one.
int rts_ddos_modify_policer(uint16_t id, const ddos_protocol_params_rec *p, int *changed);
// Announces the policer (created or changed) and queues its FPC updates:
// every FPC when all_fpcs, else the slots the element names.
void rts_ddos_policer_modified(struct ddos_policer_cfg_t *c, const ddos_protocol_params_rec *p, int all_fpcs);
// 0, the listener's error, or EINVAL when the protocol is not configured.
int rts_ddos_delete_policer(struct ddos_protocol_state *s);
// The policer listeners told (1, 2, 3), then its ifstate record; the
// listeners' result.
int rts_ddos_policer_attach(struct ddos_policer_cfg_t *c);
int rts_ddos_policer_change(struct ddos_policer_cfg_t *c);
int rts_ddos_policer_detach(struct ddos_policer_cfg_t *c);

int ddos_set_pstates(uint8_t op, uint16_t id, const ddos_protocol_pstates_rec *r);
void ddos_set_fpcstates(const ddos_msg_rec *m);
int rts_ddos_create_gstates(const ddos_msg_rec *m);
// Bit 0 of every FPC word from the set of engines (null: the engines that
// answer DDoS statistics now); the lookup's result.
struct pfestat_mask;
int ddos_update_global_fpc_states(const struct pfestat_mask *set);
void ddos_setup_compute_aggregate_stats(uint8_t scope, uint16_t id);
void ddos_complete_compute_aggregate_stats(uint8_t scope, uint16_t id);
int ddos_stats_pfes_alloc(struct pfestat_req **out, uint32_t seq, uint8_t arg1, uint8_t arg2, uint8_t arg3,
    uint16_t id, uint8_t req_flags, uint8_t scope);
int ddos_msg_stats_get(struct pfestat_req *req, uint32_t *mask_out);
// The engines' clear of the record's protocol, what and scope.
int ddos_msg_stats_clear(struct pfestat_req *rec, uint32_t *mask_out);
int rts_ddos_report_protocol_violation(const struct ddos_violation_report *e, uint16_t change);

// ---- replies ----

// One message of type 97 for the context, appended to the chain; 0 or
// ENOBUFS.
int rts_ddos_mput(uint8_t op, uint32_t seq, ddos_reply_ctx *rc, struct mbuf **replies);
// The message's length; the context's three sizes filled, extra in *extra.
uint32_t rts_ddos_mlen(ddos_reply_ctx *rc, uint32_t *extra);
int rts_ddosglbctrlmput(uint8_t op, uint32_t seq, struct mbuf **replies);
int rts_ddosgstatesmput(uint8_t op, uint32_t seq, struct mbuf **replies);
int rts_ddosgroupsmput(uint8_t op, uint32_t seq, struct mbuf **replies);
int rts_ddospstatesmput(uint8_t op, uint32_t seq, const struct ddos_protocol_state *s, struct mbuf **replies);
int rts_ddospolicermput(uint8_t op, uint32_t seq, const struct ddos_policer_cfg_t *c, struct mbuf **replies);
int rts_ddos_glbctrldelmput(struct mbuf **replies);
int rts_ddos_gstatesdelmput(struct mbuf **replies);
struct ddos_ifs_info;
int rts_ddos_policerdelmput(const struct ddos_ifs_info *del, struct mbuf **replies);
int rts_ddos_pstatesdelmput(const struct ddos_ifs_info *del, struct mbuf **replies);

int ddos_fpc_has_stats(uint32_t slot);
int ddos_fpc_ddos_enabled(uint32_t slot);

extern uint32_t stats_last_update;
extern uint16_t stats_request_pending;

// ---- ifstate type 51 ----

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
void rts_ddos_gstates_ifstate_attach(struct ddos_gstates_t *gs);
void rts_ddos_gstates_ifstate_change(struct ddos_gstates_t *gs);
void rts_ddos_gstates_ifstate_detach(struct ddos_gstates_t *gs);
void rts_ddos_pstates_ifstate_attach(struct ddos_protocol_state *s);
void rts_ddos_pstates_ifstate_change(struct ddos_protocol_state *s);
void rts_ddos_pstates_ifstate_detach(struct ddos_protocol_state *s);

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
bool ddos_ifstate_parts(struct rts_ifstate *record, uint32_t *subtype, const struct ddos_ifs_info **del, void **object);
// The parent of a protocol-states record: the global control's record.
struct rts_ifstate_client;
struct rts_ifstate *rts_ddos_pstates_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field);

// The message of a type-51 record for an operation, as readers of the
// chain and the backup routing engine get it: a delete from its delete
// information, else from the live object (EINVAL without one).
int rts_ddos_ifstate_mput(int op, uint32_t subtype, const struct ddos_ifs_info *del, const void *object,
    struct mbuf **chain);

// The listeners of the topic: operation 1 created, 2 changed, 3 deleted.
int rts_ddos_policer_report(int op, struct ddos_policer_cfg_t *c);
int rts_ddos_glbctrl_report(int op, struct ddos_glbctrl_t *g);
int rts_ddos_gstates_report(int op, struct ddos_gstates_t *gs);
// The protocol-state listeners of one message context (violation events;
// a replica's states as it applied its master's).
int rts_ddos_pstates_report(int op, const ddos_reply_ctx *rc);
int rts_ddos_pstates_report_proto(int op, uint16_t proto_id);
extern int rts_ddos_glbctrl_listener_cnt, rts_ddos_gstates_listener_cnt, rts_ddos_policer_listener_cnt,
    rts_ddos_pstates_listener_cnt;

#endif
