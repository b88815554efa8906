#ifndef _NETRTSOCK_RTSOCK_RELAYG_H_
#define _NETRTSOCK_RTSOCK_RELAYG_H_

// The routing-socket side of relay groups: the members' commit-proposal
// acknowledgements folded into one for the group peer, the merge state
// predicates, and the veto of routing-socket writes while relay groups
// hold too many ifstate clients.
//
// Locks: Giant.
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/cfg/rtsock_relayg_veto.h"
#include "sys/sys/callout.h"
#include "sys/sys/types.h"

struct mbuf;
struct socket;
struct rts_ifstate;

// The relay group record, shared with the peer manager
// (sys/netpfe/relayg/peer_relayg.cc), which keeps its connections and members.
inline constexpr uint32_t RELAYG_MAX_CONNS = 16;
inline constexpr uint32_t MAX_MEMBERS_PER_RELAYG_CONN = 64;
inline constexpr uint32_t RELAYG_MEMBER_BITS = 1024;
inline constexpr uint32_t RELAYG_MAX_FILTERS = 5;
inline constexpr uint32_t RELAYG_MAX_RINST = 16;
inline constexpr uint32_t RELAYG_NVKS = 2;

// Connection states.
inline constexpr uint8_t PRG_CONN_FREE = 0;
inline constexpr uint8_t PRG_CONN_FORMING = 1;
inline constexpr uint8_t PRG_CONN_DOWN = 2;
inline constexpr uint8_t PRG_CONN_ONLINE = 3;

// Connection merge state (prg_conn_flags), always cleared together.
inline constexpr uint32_t PRG_CONN_MERGE_REQ_SENT = 0x1;
inline constexpr uint32_t PRG_CONN_MERGE_ACK_DUE = 0x2;
inline constexpr uint32_t PRG_CONN_MERGE_REFUSED = 0x4;
inline constexpr uint32_t PRG_CONN_MERGE_ACK_SENT = 0x8;
inline constexpr uint32_t PRG_CONN_MERGE_MASK = 0xf;

// Group state (prg_flags).
inline constexpr uint16_t PRG_MERGING = 0x01;
inline constexpr uint16_t PRG_PSEUDO_MERGED = 0x02;
inline constexpr uint16_t PRG_MERGE_ABORTED = 0x04;
inline constexpr uint16_t PRG_MERGED_AWAY = 0x08;
inline constexpr uint16_t PRG_UPDATES_SUSPENDED = 0x10;
inline constexpr uint16_t PRG_FILTER_VALID = 0x20;
inline constexpr uint16_t PRG_SPLITTING = 0x40;
inline constexpr uint16_t PRG_SPLIT_RESYNC = 0x80;
inline constexpr uint16_t PRG_MERGE_SRC_ACKED = 0x100;
inline constexpr uint16_t PRG_MERGE_MASK = 0x0f;
inline constexpr uint16_t PRG_MERGE_OR_SPLIT_MASK = 0xcf;

struct peer_relayg;

struct prg_conn_info {
	uint8_t prg_conn_state;
	uint32_t prg_conn_flags;
	struct socket *prg_conn_socket;          // null while down
	uint32_t prg_conn_id;                    // bits 31..16: relay instance
	struct mbuf *prg_conn_merge_mbuf;
	struct mbuf *prg_conn_move_mbuf;
	struct pfe_peer_t *prg_conn_members[MAX_MEMBERS_PER_RELAYG_CONN];
	struct callout *prg_conn_timeout;        // the armed reconnect timer, or null
	struct callout prg_conn_timer;
	void (*prg_conn_timeout_fn)(void *);
	struct peer_relayg *prg_conn_relayg;
	uint8_t prg_conn_ipc_mask[8];
	struct mbuf *prg_conn_ipc_mbuf;
};

struct peer_relayg {
	struct prg_conn_info prg_conn_info[RELAYG_MAX_CONNS];
	struct pfe_peer_t *prg_peer;
	struct socket *prg_relay_socket;   // the group peer's output, split per connection
	uint64_t prg_ack_expected[RELAYG_MEMBER_BITS / 64];
	uint64_t prg_ack_required[RELAYG_MEMBER_BITS / 64];
	uint8_t prg_filter[RELAYG_MAX_FILTERS][RELAYG_MEMBER_BITS / 8];
	uint16_t prg_flags;
	uint16_t prg_filter_depth;
	struct peer_relayg *prg_merged_group;
	struct peer_relayg *prg_merge_to;
	struct rts_ifstate *prg_merge_cp;
	uint32_t prg_merge_ack_count;
	uint32_t prg_merge_from_peer_index;
	uint32_t prg_cp_alt_seqno;
	uint32_t prg_merge_seqno;
};

// Kept by the peer manager.
extern int peer_relayg_count, relayg_trace_enabled;
bool peer_is_relayg(const struct pfe_peer_t *peer);
bool peer_is_relayg_member(const struct pfe_peer_t *peer);
struct pfe_peer_t *peer_relayg_from_member(const struct pfe_peer_t *member);
struct peer_relayg *peer_relayg_from_peer(const struct pfe_peer_t *peer);
int peer_relayg_member_cp_ack_bit(const struct pfe_peer_t *member);   // -1: not a member slot
bool peer_relayg_veto_threshold_reached(void);

extern int relayg_merge_enabled;
extern uint32_t relayg_merge_seqno;
int rts_relayg_merge_enabled(void);

// Merge and split state (a missing group is in none).
int rts_relayg_involved_in_merge(const struct peer_relayg *g);
int rts_relayg_involved_in_merge_or_split(const struct peer_relayg *g);
int rts_relayg_update_suspended(const struct peer_relayg *g);
int rts_relayg_merge_aborted(const struct peer_relayg *pseudo);   // a missing one counts as aborted
struct pfe_peer_t *rts_relayg_merge_get_to_peer(const struct peer_relayg *pseudo);
struct pfe_peer_t *rts_relayg_merge_get_from_peer(const struct peer_relayg *pseudo);
struct peer_relayg *peer_to_merged_relayg(const struct pfe_peer_t *peer);
void rts_relayg_merge_cleanup(struct peer_relayg *g);
void rts_relayg_conn_merge_cleanup(struct peer_relayg *g, struct prg_conn_info *conn);
int relayg_no_member_ack_pending(const uint64_t *mask);
// One relay-instance answer to the merge's requests has come (or never
// will): the waiter wakes when none is left.
void rts_relayg_merge_answer_received(struct peer_relayg *pseudo);
// Set by the peer manager: every member of both groups has acknowledged
// the merged proposal (member: the last one).
extern void (*rts_relayg_merged_cp_acked_hook)(struct pfe_peer_t *member, struct peer_relayg *pseudo);

// Member acknowledgements.
int rts_relayg_set_ack_required(struct pfe_peer_t *member, uint32_t bit);
void rts_relayg_set_member_ack_expected(struct peer_relayg *g);
int rts_relayg_handle_member_ack(struct pfe_peer_t *member, struct rts_ifstate *cp, uint32_t seq);
void rts_relayg_clear_member_ack_mask(struct pfe_peer_t *member, struct rts_ifstate *cp);
void relayg_member_disconnect_cp_ack_cleanup(struct pfe_peer_t *member);

// Handing what one group peer's client owes to another's. The clone
// functions add client to's bit wherever from's is set on one record (the
// operation rows, interest, sub-structures and flag masks; or its ack
// mask); 0 or ENOBUFS. rts_relayg_clone_owed does it along the chain:
// operations from start, acknowledgements (when to acknowledges) from
// ack_start (null: start). Records before start are left alone, unless to
// is a client just opened and put at start (fresh): there it owes nothing
// and knows of what from knows.
int rts_relayg_clone_client_op_bit(struct rts_ifstate *ifs, uint32_t from, uint32_t to);
int rts_relayg_clone_client_ack_bit(struct rts_ifstate *ifs, uint32_t from, uint32_t to);
struct rts_ifstate_client;
int rts_relayg_clone_owed(struct rts_ifstate *start, struct rts_ifstate *ack_start, struct rts_ifstate_client *from,
    struct rts_ifstate_client *to, int fresh);
// A split's destination client continues where the source's stands (and
// takes its flags).
void rts_relayg_take_position(struct rts_ifstate_client *from, struct rts_ifstate_client *to);
// Members whose acknowledgement the source group requires are required by
// the destination instead.
void rts_relayg_transfer_ack_masks(struct pfe_peer_t **members, uint32_t count, struct peer_relayg *from,
    struct peer_relayg *to);
int rts_relayg_involved_in_split(const struct peer_relayg *g);
int is_relayg_post_split_resync(const struct peer_relayg *g);

// The veto: 0 when lifted while waiting, EWOULDBLOCK after 5 seconds,
// EINVAL with fewer than two groups.
int rts_relayg_activate_rtsock_veto(void);

#endif
