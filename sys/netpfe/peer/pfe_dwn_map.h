#ifndef _NETPFE_PFE_DWN_MAP_H_
#define _NETPFE_PFE_DWN_MAP_H_

// Forwarding engines addressed by type, index and VKS, and the down-map
// probe: a daemon's request to one engine (major type 6, subtype 39) whose
// reply comes back later. A probe is pending until exactly one of its
// reply, its time-out, its engine going down or its socket closing.
//
// Locks: Giant, like the rest of the peer manager.
#include "sys/netpfe/rtdl/rt_pfe_dl_wire.h"
#include "sys/sys/types.h"

struct pfe_peer_t;
struct routecb;

// Selection flags of pfe_get.
inline constexpr uint32_t PFE_GET_ATTACHED = 0x01;
inline constexpr uint32_t PFE_GET_ACTIVE = 0x02;
inline constexpr uint32_t PFE_GET_LCC = 0x04;
inline constexpr uint32_t PFE_GET_STATS = 0x08;
inline constexpr int PFE_GET_OP_NEXT = 5;
inline constexpr uint32_t PFE_GET_MAX = 8;

struct pfe_get_list {
	uint8_t count;
	struct pfe_peer_t *peers[PFE_GET_MAX];
};

// The peers at an address (op 5: from one beyond it on); their count.
int pfe_get(int op, uint32_t type, uint32_t index, uint16_t vks, uint32_t flags, struct pfe_get_list *list);

extern int pfe_dwn_map_reply_timeout;      // seconds
extern uint32_t pfe_dwn_next_request_id;

// The answer to the requester (the routing socket's reply sender): the
// caller's value, its control block, the status and the reply (host order;
// null with a time-out, a lost engine or an error).
extern void (*pfe_dwn_map_answer)(uint32_t value, struct routecb *requester, int status, const uint8_t *body,
    uint32_t len);

// 0, 65 (engine not online), 16 (one pending), 55 (too short), 22 (entries
// past the payload), 45 (the engine takes no probes), 12, or the send's error.
int pfe_dwn_map_request(struct pfe_peer_t *peer, const uint8_t *payload, uint32_t len, uint32_t value);
// The daemon's whole message relayed to a line-card chassis's routing
// engine (type 12): at least 40 bytes, the request id put at 28.
inline constexpr uint32_t PFE_DWN_MAP_LCC_MIN = 40;
inline constexpr uint32_t PFE_DWN_MAP_LCC_ID = 28;
int pfe_dwn_map_lcc_request(struct pfe_peer_t *peer, const uint8_t *msg, uint32_t len, uint32_t value);
// A daemon's message (its probe after the 40-byte header) to the engine at
// a TNP address: the probe itself to a peer of this chassis, the whole
// message to the routing engine of another. 65 when nobody answers there.
int pfe_dwn_map_submit(uint32_t tnp_addr, const uint8_t *msg, uint32_t msglen, uint32_t varlen, uint32_t value);
// One answer entry from the next-hop ids of a path (one, or two for a
// composite path).
struct rts_dwnmap_entry;
void pfe_dwn_map_fill(const uint32_t *ids, uint8_t per_path, struct rts_dwnmap_entry *e);
// A reply from `peer` (body and its length as received); 0, or 22 when
// malformed (dropped).
int pfe_dwn_map_process_pfe_rsp(struct pfe_peer_t *peer, const uint8_t *body, uint32_t len, uint8_t status);
void pfe_dwn_map_reply_timo(void *id);
void pfe_dwn_map_pfe_down(struct pfe_peer_t *peer);
void pfe_dwn_map_delete_pending_req(struct routecb *rtcb);
uint32_t pfe_dwn_map_pending_count(void);

#endif
