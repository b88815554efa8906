#ifndef _NETPFE_FEAT_NOTIFY_PFE_H_
#define _NETPFE_FEAT_NOTIFY_PFE_H_

// The notification relay (message type 45): an engine's broadcast to the
// others, and the next-hop notifications to the backup routing engine.
#include <cstdint>

struct pfe_peer_t;
struct rts_ifstate_ident;

inline constexpr uint16_t NOTIFY_PFE_MSG_TYPE = 45;
inline constexpr uint16_t NOTIFY_PFE_BROADCAST = 1;
inline constexpr uint32_t NOTIFY_PFE_BROADCAST_MAX = 256;

// The broadcast body, both ways (big-endian): this head, then the data.
struct __attribute__((packed)) notify_pfe_broadcast_hdr {
	uint8_t kind[4];   // carried unchanged
	uint8_t len[4];    // 1 to 256
};
static_assert(sizeof(notify_pfe_broadcast_hdr) == 8);

const char *notify_pfe_kind_name(uint32_t kind);
int notify_pfe_msg_handler(const uint8_t *msg, int peer_index);
int notify_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int notify_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);

#endif
