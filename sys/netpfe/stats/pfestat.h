#ifndef _NETPFE_PFESTAT_H_
#define _NETPFE_PFESTAT_H_

// Statistics requests to the forwarding engines: a record per read that
// carries a 16-bit id out in the requests and back in the replies, the
// set of peers that still owe each expected kind of reply, and the end of
// the read (all in, timed out, aborted) that wakes its waiter or runs its
// callbacks (pfestat.cc); the peer sets (pfestat_mask.cc); the relay of
// replies to the master routing engine (pfestat_relay.cc).
//
// Locks: Giant. Requests are made and waited for in the routing-socket
// writer's thread, replies arrive in the peers' proxy threads, time-outs
// run from a Giant callout; the record has no lock of its own.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/callout.h"
#include "sys/sys/queue.h"
#include "sys/sys/types.h"

struct socket;
struct pfestat_req;

// State (flags).
inline constexpr uint16_t PFESTAT_F_LISTED = 0x01;       // tied to a routing socket
inline constexpr uint16_t PFESTAT_F_NEW = 0x10;
inline constexpr uint16_t PFESTAT_F_DONE = 0x20;
inline constexpr uint16_t PFESTAT_F_TIMEDOUT = 0x40;
inline constexpr uint16_t PFESTAT_F_ABORTED = 0x80;
inline constexpr uint16_t PFESTAT_F_STATES = 0xf0;

// The reply callback's argument.
struct pfestat_reply_arg {
	int slot;
	const uint8_t *msg;                  // inner message, header in host order
};

// One expected kind of reply and the peers that still owe it.
struct pfestat_sendmask {
	LIST_ENTRY(pfestat_sendmask) link;
	uint16_t ipc_type, ipc_subtype;
	uint32_t uniquifier;
	struct pfestat_mask mask;
};

struct pfestat_stats_t {
	uint32_t entered, in_table, done, timedout, aborted, expects, satisfied;
};
extern struct pfestat_stats_t pfestat_stats;
extern int pfestat_timo_lifetime;
extern int pfestat_timeo;                // lifetime in hundredths of a second for asynchronous requests
extern uint32_t pfestat_num_nonblocking_timeo, pfestat_num_blocking_timeo, pfestat_num_stale_lookup;

struct pfestat_req *pfestat_req_create(uint32_t size, const struct pfestat_info *info, const struct pfestat_ops *ops);
// A request on an anchor: the first one made on an empty anchor holds an
// id of the table; later ones share it and follow in the chain.
struct pfestat_req *async_pfestat_req_create(uint32_t size, const struct pfestat_info *info,
    const struct pfestat_ops *ops, struct pfestat_req **anchor);
int pfestat_req_expect(struct pfestat_req *req, uint16_t ipc_type, uint16_t ipc_subtype, uint32_t uniquifier,
    struct pfestat_mask mask);
int pfestat_req_receive(struct pfestat_req *req, uint32_t uniquifier, const uint8_t *msg, int slot);
int pfestat_req_wait(struct pfestat_req *req);
// Whether the peer in slot still owes a reply of that kind.
bool pfestat_req_owes(struct pfestat_req *req, uint16_t ipc_type, uint16_t ipc_subtype, uint32_t uniquifier,
    uint32_t slot);
int pfestat_req_get(uint16_t id, struct pfestat_req **out);
struct pfestat_req *pfestat_req_lookup(uint16_t id);
void pfestat_req_ref(struct pfestat_req *req);
void pfestat_req_unref(struct pfestat_req *req);
void pfestat_req_destroy(struct pfestat_req *req);
void pfestat_req_abort(struct pfestat_req *req);
void pfestat_req_done(struct pfestat_req *req);
void pfestat_req_timeout_func(void *req);
void pfestat_req_track_socket(struct pfestat_req *req, struct socket *so);
void pfestat_req_delist(struct pfestat_req *req);
void pfestat_sys_init(void *);

// Peer sets. Operations on two sets of different sizes panic.
struct pfestat_mask pfestat_mask_for_peers(void);
bool pfestat_mask_is_clear(struct pfestat_mask mask);
bool pfestat_mask_is_clear_heap(const struct pfestat_mask *mask);
void pfestat_mask_mask_clear(struct pfestat_mask *a, const struct pfestat_mask *b);
void pfestat_mask_or(struct pfestat_mask *a, const struct pfestat_mask *b);
bool pfestat_mask_is_overlap(struct pfestat_mask mask, const struct pfestat_mask *heap);
bool pfestat_mask_is_equal(struct pfestat_mask a, struct pfestat_mask b);
void pfestat_print_mask(int level, const char *prefix, struct pfestat_mask mask);
void pfestat_print_mask_heap(int level, const char *prefix, const struct pfestat_mask *mask);
void pfestat_log_print_mask(int level, const char *prefix, struct pfestat_mask mask);
void pfestat_log_print_mask_heap(int level, const char *prefix, const struct pfestat_mask *mask);

// A reply of a relay request (made for the master routing engine) copied
// to the master with the master's request id and the engine's
// chassis-wide index; nothing without a path to a master.
void pfestat_msg_relay(uint8_t *id_field, uint8_t *peer_field, int slot, uint8_t *msg);
uint32_t pfestat_list_idx_to_unique_idx(uint32_t slot);
// The platform's chassis-wide numbering of listener slots (null: none).
extern uint32_t (*list_idx_to_unique_idx)(uint32_t slot);

// What statistics users ask of the peer layer (peer_stats.cc).
int peer_stats_writeable(const struct pfestat_mask *mask);
// The engines a read of a record's statistics goes to (every engine
// without a record), with room for the request: 0 (the set may be empty),
// 12 when one has no room, or the peer set's error.
int peer_stats_targets(uint32_t type, uint32_t subtype, struct rts_ifstate *record, struct pfestat_mask *mask);
void *peer_build_ipc_stats_msg(uint16_t type, uint16_t subtype, uint32_t len, uint32_t slot,
    const struct pfestat_mask *mask);

#endif
