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
bool if_pfe_es_device(const struct ifd_t *ifd);
// The engines' update slot of ifstate type 23: a tunnel-mode SA's add or
// delete as an SA message to the engines of its device's slot; 1 when the
// record is done with for the peer, 0 when the message could not go.
struct pfe_peer_t;
struct rts_ifstate_ident;
int sadb_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
inline bool if_pfe_es_reply_subtype(uint32_t subtype) { return subtype >= 99 && subtype <= 104; }

#endif
