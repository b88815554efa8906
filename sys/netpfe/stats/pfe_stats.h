#ifndef _NETPFE_PFE_STATS_H_
#define _NETPFE_PFE_STATS_H_

// Statistics of the forwarding engines themselves (traffic, IP options,
// ICMP, ICMPv6, queues, fabric): a daemon reads one kind of one engine,
// either from the kernel's copy of what the engine last reported or by
// asking the engine (peer-control command, its reply subtype one above).
// A reply is untrusted: it is stored only when it fits its own message,
// names a read of its kind in flight and comes from an engine the read
// still waits for; everything else is dropped and logged at a limited rate.
//
// Locks: Giant, like the rest of the peer manager.
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/cfg/rtsock_pfesm_wire.h"
#include "sys/sys/types.h"

struct pfe_peer_t;

// Operations and target selection.
inline constexpr uint8_t PFESTATS_OP_GET = 4;
inline constexpr uint8_t PFESTATS_OP_GETNEXT = 5;
inline constexpr uint8_t PFESTATS_OP_CLEAR = 6;
inline constexpr uint8_t PFESTATS_WHO_LOCAL = 1;
inline constexpr uint8_t PFESTATS_WHO_REMOTE = 2;
inline constexpr uint8_t PFESTATS_WHO_ANY = 3;
inline constexpr uint32_t COS_MAX_QUEUES = 8;

// A kind's command subtype, reply subtype and the bytes one engine answers
// (0 for the stateless kind, whose reply is kept whole); null for a kind
// that does not exist.
struct pfestats_kind {
	uint8_t kind;
	uint16_t cmd, reply;
	uint16_t size;
	// Where the request id, peer index and peer type lie in the reply body.
	uint16_t id_at, index_at, type_at;
};
const struct pfestats_kind *pfestats_kind_of(uint8_t kind);
const struct pfestats_kind *pfestats_kind_of_reply(uint16_t subtype);

// What the kernel keeps of each engine's last answers, as the engine sent
// them (big-endian), and the clear baselines of its queues.
inline constexpr uint32_t PFESTATS_QELEM = 224;
inline constexpr uint32_t PFESTATS_QCOUNTERS = 208;
struct pfe_peer_stats_store {
	uint8_t traffic[512];
	uint8_t ipopt[144];
	uint8_t icmp[168];
	uint8_t icmp6[168];
	uint8_t mcastq[COS_MAX_QUEUES][PFESTATS_QELEM];
	uint8_t cpuq[COS_MAX_QUEUES][PFESTATS_QELEM];
	uint8_t tailq[PFESTATS_QELEM];
	uint8_t fabric[2056];
	uint8_t mcastq_base[COS_MAX_QUEUES][PFESTATS_QCOUNTERS];
	uint8_t cpuq_base[COS_MAX_QUEUES][PFESTATS_QCOUNTERS];
	uint8_t tailq_base[PFESTATS_QCOUNTERS];
};

// 0 (reply handed over, except for a clear), 2, 12, 22, 35 (answered later
// on the requesting socket), 45, 55, 60, or a send error.
int pfestats_request(uint8_t op, uint32_t value, uint8_t who, uint8_t kind, uint8_t index, uint8_t type, uint16_t vks,
    struct pfestats_reply **reply, const uint8_t *data, uint16_t length);
void pfestats_reply_free(struct pfestats_reply *reply);
// One statistics reply of the engine in listener slot `slot` (inner
// message, header in host order): 0, 2, 12, 22 or 45.
int pfe_stats_msg_handler(const uint8_t *msg, int slot);
bool pfe_stats_is_reply(uint16_t subtype);
// Copies the engine's current queue counters of the kind into its baselines.
void clear_pfe_stats_peer(struct pfe_peer_t *peer, uint8_t kind);
void pfe_peer_stats_free(struct pfe_peer_t *peer);
// Replies dropped as malformed, stale or unasked.
extern uint32_t pfe_stats_replies_dropped;

// System statistics (pfe_sysstats.cc): a family's collection started or
// joined by the current routing-socket request (0 or an errno), the
// engines' replies (major type 46), and the replies dropped so far.
int sysstats_get_remotestats(uint8_t op, uint8_t kind, uint32_t value, uint32_t val, uint32_t seq);
int sysstats_pfe_msg_handler(const uint8_t *msg, int slot);
uint32_t sysstats_replies_dropped(void);

// Forwarding-engine information (pfe_info.cc): one engine's block
// (PFEINFO_BLOCK bytes) by type and index (op 5: the next one), and an
// engine marked for closing at a daemon's order.
int pfeinfo_request(uint8_t op, uint8_t type, uint8_t index, uint16_t selector, uint8_t *block);
int pfe_peer_offline(uint8_t type, uint8_t index);

#endif
