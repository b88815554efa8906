#ifndef _NETPFE_RT_PFE_L2_H_
#define _NETPFE_RT_PFE_L2_H_

// Layer-2 objects to the backup routing engine (rt_pfe_l2.cc): the slots of
// the routing-engine update vector; each returns 1 when the record was
// dealt with, 0 when its message could not be built or sent.
struct pfe_peer_t;
struct rts_ifstate_ident;

int stp_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int vlan_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int mesh_group_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int analyzer_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int bd_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int ifbd_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);

#endif
