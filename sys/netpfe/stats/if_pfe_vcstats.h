#ifndef _NETPFE_IF_PFE_VCSTATS_H_
#define _NETPFE_IF_PFE_VCSTATS_H_

// Circuit statistics from the forwarding engines: a daemon's read of a
// Frame Relay DLCI asks every engine for the circuit's counters ("IFVC
// stats") and, once all have answered, their sums become the circuit's
// current block. A clear is a copy of that block into the snapshot.
//
// Locks: Giant. The reader sleeps in the routing-socket writer's thread and
// finds its unit and circuit again afterwards; replies arrive in the
// peers' proxy threads.
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/types.h"

struct ifl_t;
struct ifvc_t;

inline constexpr uint16_t IF_MSG_IFVC_STATS = 82;

// The request body, big-endian.
struct __attribute__((packed)) if_msg_ifvc_stats_req {
	uint32_t ifl_index;
	uint32_t ident;                  // the circuit identifier
	uint8_t zero[32];
	uint16_t req_id;
	uint16_t zero2;
	uint32_t pad;
};
static_assert(sizeof(struct if_msg_ifvc_stats_req) == 48);

// The reply body, big-endian.
struct __attribute__((packed)) if_msg_ifvc_stats_reply {
	uint32_t ifl_index;
	uint32_t ident;
	uint64_t ipackets, ibytes, opackets, obytes;
	uint16_t req_id;
	uint16_t peer;
};
static_assert(sizeof(struct if_msg_ifvc_stats_reply) == 44);

// A circuit's counter block (current, snapshot), host order.
struct __attribute__((packed)) if_vc_counters {
	uint64_t ibytes, obytes, ipackets, opackets;
	uint32_t flags;                  // 0x5 once the engines' sums are in
	uint8_t tail[8];
};
static_assert(sizeof(struct if_vc_counters) == 44);
inline constexpr uint32_t IFVC_COUNTERS_MERGED = 0x5;

// A circuit read: the unit by index and generation, the circuit by its
// identifier, and the sums of the replies so far (the read's own, so two
// reads at once never add into each other's).
struct ifvc_stats_req {
	struct pfestat_req common;
	uint32_t ifl_index, ifl_gen;
	uint32_t ident;
	struct if_vc_counters acc;
};
extern const struct pfestat_ops ifvc_stats_ops;

// A circuit's statistics request: the one pending on the circuit (1, or 0
// and none; never while a relayed request is served), a new one of at
// least the minimum size (0, EINVAL, ENOMEM), the wait (0, ETIMEDOUT, or
// ENOENT when the circuit went while the reader slept) and the release.
inline constexpr uint32_t IFVC_PFESTAT_REQ_MIN = 112;
// A circuit read's sums become the circuit's counters once every engine
// answered (no memory: it keeps what it showed).
void if_msg_ifvc_stats_post_process(struct ifvc_t *vc, const struct if_vc_counters *sums);
int ifvc_pfestat_req_pending(struct ifvc_t *ifvc, struct pfestat_req **req);
int ifvc_pfestat_req_alloc(struct pfestat_req **out, uint32_t size, struct ifl_t *ifl, uint32_t ident);
int ifvc_pfestat_req_wait(struct ifvc_t *ifvc, struct pfestat_req *req);
void ifvc_pfestat_req_free(struct pfestat_req *req);

// What departed engines had counted on a circuit (its residual, kept in
// ifvc_stats[IFVC_ST_RESIDUAL]) and each engine's last reply (one block of
// slots in ifvc_stats[IFVC_ST_PEERS]); both freed with the circuit's blocks.
inline constexpr int IFVC_ST_RESIDUAL = 3;
inline constexpr int IFVC_ST_PEERS = 4;
struct if_vc_peer_slots {
	uint32_t n;
	uint32_t pad;
	struct if_vc_counters slot[];
};
// The engine in `slot` (a uint32_t at arg) left: its last counters of the
// circuit go into the circuit's residual, and its slot restarts at zero.
void ifvc_stats_platform_save(void *arg, struct ifvc_t *ifvc);

// The circuit read: ask the engines and wait; 0 (also after a time-out,
// the circuit keeping what it had), ENOENT when the unit or circuit went
// meanwhile, EAGAIN, or the send's error.
int if_pfe_vcstats(struct ifl_t *ifl, int ignored, struct ifvc_t *ifvc, uint32_t ignored2, uint32_t ident);
// The circuit hook of Frame Relay devices (ifd_vcconfig).
int if_pfe_fr_dlcistats(struct ifl_t *ifl, int op, struct ifvc_t *ifvc, uint32_t kind);
// The request to every engine holding the unit: 0 (also when none does).
int if_msg_ifvc_stats(struct ifl_t *ifl, struct ifvc_t *ifvc, uint32_t ident, struct pfestat_req *req);
// A reply (the whole message, header in host order): added in only while
// its sender owes the read for that circuit; else dropped, logged at a
// limited rate, and an errno.
int if_pfe_msg_ifvc_stats(struct ifl_t *ifl, const uint8_t *msg, int slot);

// A Frame Relay device's LMI counters, or null (no keepalives, or a
// device of link 38, which has none); a clear (IFR_CLEAR) zeroes them and
// answers null.
struct fr_lmi_counters;
inline constexpr uint8_t IF_LINK_NO_LMI = 38;
struct fr_lmi_counters *if_pfe_lmi_stats(struct ifd_t *ifd, int op);

#endif
