#ifndef _NETPFE_IFDL_IF_PFE_ES_H_
#define _NETPFE_IFDL_IF_PFE_ES_H_

// The encryption-services devices' driver ("es-"): PKCS requests to the
// engines of a device's slot and their replies, the SAs' download.
//
// Locks: none of its own; requests run in the routing socket's writer,
// replies in the peer's thread.
#include <cstdint>

struct ifd_t;

// A request image of the engine operation (99..104) for the named device:
// 0 when sent or when the engines do not have the device, else an errno.
int if_pfe_es_pkcs_op(void *image, const char *ifd_name, int subtype, int unused);
// An engine's reply (header and body of h.length bytes) to a device: 0
// when handed to the listeners, EINVAL when short, -1 for a subtype that
// is not the driver's.
int if_pfe_es_ifdstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int slot);
// The engines' SA counts of a unit of the device (106), handed on by
// if_pfe_es_ifdstat_ipc: 0 taken or for no request owed, EINVAL when short
// or for another device's unit.
int if_pfe_es_iflstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int slot);
bool if_pfe_es_device(const struct ifd_t *ifd);
// The engines' update slot of ifstate type 23: a tunnel-mode SA's add or
// delete as an SA message to the engines of its device's slot; 1 when the
// record is done with for the peer, 0 when the message could not go.
struct pfe_peer_t;
struct rts_ifstate_ident;
struct rts_ifstate;
int sadb_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
// An SA's channel on one peer's engine (subtypes 107, 108): 0 when sent,
// ENXIO when the peer or the device is not the engines', else an errno.
struct ifl_t;
int if_msg_es_ifl_channel_add(struct ifl_t *ifl, uint16_t cookie, struct ifl_t *encap, struct pfe_peer_t *peer);
int if_msg_es_ifl_channel_delete(uint32_t ifl_index, uint16_t cookie, struct pfe_peer_t *peer, uint32_t fpc);
// The tunnel's encrypt SA wants its channel (op 1, 2: the outer packets
// leave through target) or no longer (3); the SA of a unit's cookie gives
// its channel up. Both announce the SA changed, so that each peer's
// channel follows.
struct if_tunnel_data;
void if_pfe_es_tunnel_set_encap_ifl(struct if_tunnel_data *tun, int op, struct ifl_t *target);
void if_pfe_es_remove_channel(struct ifl_t *ifl, uint16_t cookie, uint8_t is_encrypt);
// After a relay group's split the new peer index has the channels the
// old one had.
void sadb_fixup_post_relayg_split(struct rts_ifstate *rec, uint32_t old_index, uint32_t new_index);
// The devices' statistics hook: a device read asks the engines for their
// crypto counts (subtype 105) and carries them, now and at the last clear,
// as TLVs 89 and 90; a clear takes the counts as the new last-clear pair.
// A unit read asks them for its SA counts (106) first, which the replies
// store on the unit's IPsec family; a unit's clear takes a snapshot of
// them. The rest is the tunnel devices' read.
struct ifallstats;
int if_pfe_es_stat(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st);
inline bool if_pfe_es_reply_subtype(uint32_t subtype) { return subtype >= 99 && subtype <= 106; }

#endif
