#ifndef _NETPFE_IF_PFE_COS_DL_H_
#define _NETPFE_IF_PFE_COS_DL_H_

// Class-of-service objects to the engines and cards (message type 15).
#include <cstdint>

#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/rtsock.h"

const char *cos_ipc_get_subtype_string(uint16_t subtype);
// The action of an ifstate operation; -1 for none.
int rtm_op_to_pfe_cos_action(int op);
uint16_t cos_dest_selector(const struct pfe_peer_t *peer, uint8_t fpc, uint8_t pic);
// 0 when nothing was to be sent, ENOMEM, else the send's result.
int cos_msg_shaper_to_ifl(uint32_t ifl_index, uint32_t ifd_index, uint16_t selector, int action, uint32_t bandwidth,
    uint32_t burst, struct pfe_peer_t *peer);
int cos_msg_policer_to_ifl(uint32_t ifl_index, uint32_t ifd_index, uint16_t selector, int action, uint32_t bandwidth,
    uint32_t burst, struct pfe_peer_t *peer);
int cos_msg_clear_config(struct pfe_peer_t *peer);
// An object's fields as its builder takes them: a binding's unit, device
// and destination selector, a table's or profile's id, type (class or
// rewrite type), protocol and entry count; zero where a kind has none.
struct cos_relay_obj {
	uint32_t ifl_index, ifd_index;
	uint16_t selector, id, type, proto, count;
};
// The kinds not sent here: 0 (consumed), nothing built.
int cos_msg_fabric_table_update(const struct cos_relay_obj *o, int action, struct pfe_peer_t *peer);
int cos_msg_red_drop_def(const struct cos_relay_obj *o, int action, struct pfe_peer_t *peer);
int cos_msg_rewrite_table(const struct cos_relay_obj *o, int action, struct pfe_peer_t *peer);
int cos_msg_rewrite_table_assign(const struct cos_relay_obj *o, int action, struct pfe_peer_t *peer);
int cos_msg_class_table_update(const struct cos_relay_obj *o, int action, struct pfe_peer_t *peer);
int cos_msg_class_to_ifl(const struct cos_relay_obj *o, int action, struct pfe_peer_t *peer);
int cos_msg_fixed_class(const struct cos_relay_obj *o, int action, struct pfe_peer_t *peer);
int cos_msg_sched_policy_def(const struct cos_relay_obj *o, int action, struct pfe_peer_t *peer);
int cos_msg_global_update(const struct cos_relay_obj *o, int action, struct pfe_peer_t *peer);
int cos_msg_fragmap_table_update(const struct cos_relay_obj *o, int action, struct pfe_peer_t *peer);
int cos_msg_fragmap_to_ifl(const struct cos_relay_obj *o, int action, struct pfe_peer_t *peer);
// The class-of-service slots of an engine's or a card's vector.
void cos_peer_update_register(peer_update_slot_t *vec);
// The capability query to every statistics-capable engine (its answer goes
// to rtcb's socket once all have told), and the engines' type-15 replies.
int cos_msg_get_capabilities(routecb_t *rtcb, uint32_t value);
int rt_pfe_cos_msg_handler(const uint8_t *msg, int slot);

// The statistics queries, each inside a statistics request made on behalf
// of the routing-socket request being served (EINVAL, or null, without
// one). A request keeps what the replies bring: the VOQ and fabric-queue
// counters go to the class-of-service caches, the RED drop profile of the
// lowest number and the scheduler policy with queues stay with the request.
struct pfestat_req;
int cos_voqstats_pfes_alloc(struct pfestat_req **req, uint32_t unused, uint8_t src_fpc, uint32_t dst_port);
int cos_fqstats_pfes_alloc(struct pfestat_req **req, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
struct pfestat_req *cos_red_drop_pfestat_req_create(void);
struct pfestat_req *cos_policy_pfestat_req_create(void);
void cos_red_drop_pfestat_req_destroy(struct pfestat_req *req);
void cos_policy_pfestat_req_destroy(struct pfestat_req *req);
// The kept reply, host order (header, then entries or queues), or null.
const uint8_t *cos_red_drop_get_msg_from_pfestat(struct pfestat_req *req, uint32_t *len);
const uint8_t *cos_policy_get_msg_from_pfestat(struct pfestat_req *req, uint32_t *len);
int cos_msg_voqstats_get(struct pfestat_req *req, uint8_t src_fpc, uint32_t dst_port);
int cos_msg_fqstats_get(struct pfestat_req *req);
int cos_msg_red_drop_req_to_pfe(struct pfestat_req *req, uint16_t profile, uint16_t op);
int cos_msg_policy_req_to_pfe(struct pfestat_req *req, uint32_t ifd_index);

#endif
