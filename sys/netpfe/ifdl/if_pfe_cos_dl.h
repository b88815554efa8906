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
// The class-of-service slots of an engine's or a card's vector.
void cos_peer_update_register(peer_update_slot_t *vec);
// The capability query to every statistics-capable engine (its answer goes
// to rtcb's socket once all have told), and the engines' type-15 replies.
int cos_msg_get_capabilities(routecb_t *rtcb, uint32_t value);
int rt_pfe_cos_msg_handler(const uint8_t *msg, int slot);

#endif
