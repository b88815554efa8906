#ifndef _NETPFE_IFDL_IF_PFE_DFW_DL_H_
#define _NETPFE_IFDL_IF_PFE_DFW_DL_H_

// Firewall filter programs to the forwarding engines and interface cards
// (ifstate slot 7, firewall messages of major type 11, subtypes 1 to 3).
//
// Locks: Giant. The slot runs in the thread serving the peer; the download
// cache belongs to that peer alone.
#include "sys/sys/types.h"

struct pfe_peer_t;
struct rts_ifstate_ident;
struct dph;

// The peer's part-done download: the filter, the image's generation, and
// for an engine the next fragment and the bytes already sent, for the
// backup routing engine the bytes still to go and the next offset.
struct dfwpc {
	uint8_t valid;
	uint8_t family;
	uint8_t pad[2];
	uint32_t index;
	uint32_t generation;
	uint32_t progress;
	uint32_t offset;
};
static_assert(sizeof(struct dfwpc) == 20);

struct dfwpc *dfwpc_get(struct pfe_peer_t *peer);
bool dfwpc_match(const struct dfwpc *c, uint8_t family, uint32_t index, uint32_t generation);
void dfwpc_write(struct dfwpc *c, uint8_t family, uint32_t index, uint32_t generation, uint32_t progress,
    uint32_t offset);
void dfwpc_invalidate(struct dfwpc *c);

// 0 sent (or nothing for this peer), 12, 22, 35 with the budget spent, or
// the socket's error; the cache resumes after whatever was sent.
int dfw_pfe_program_send(struct pfe_peer_t *peer, uint16_t subtype, uint8_t family, uint32_t index,
    const struct dph *image, uint32_t size, uint32_t generation);
int dfw_pfe_delete(struct pfe_peer_t *peer, uint8_t family, uint32_t index, uint8_t target);
int dfw_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
// The backup routing engine's slot: 1 done, 0 to be called again.
int dfw_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);

#endif
