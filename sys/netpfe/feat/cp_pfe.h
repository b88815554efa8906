#ifndef _NETPFE_FEAT_CP_PFE_H_
#define _NETPFE_FEAT_CP_PFE_H_

// The interface cards' side of the flow collector: slot 33 of their update
// vector (cp_cfg_pfe.cc) and the statistics queries and card messages of
// IPC type 25 (cp_pfe_msg.cc).
#include "sys/netpfe/peer/pfe_peer.h"

struct ifd_t;
struct ifl_t;
struct rts_ifstate_ident;

// The device of name and, for a "cp" device, its unit 0: 0, or 2 when
// either is missing.
int cp_check_ifd_ifl(const char *name, struct ifd_t **ifd_out, struct ifl_t **ifl_out);
// 1 when the record is done for the peer, 0 to offer it again.
int cp_cfg_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
void cp_peer_update_register(peer_update_slot_t *pic_vector);

#endif
