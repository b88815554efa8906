#ifndef _NETRTSOCK_RTSOCK_MARKER_H_
#define _NETRTSOCK_RTSOCK_MARKER_H_

// Markers (ifstate type 53): numbered records the master puts into the
// chain between ordinary changes. A client confirms how far it has
// programmed the chain by acknowledging one marker instead of each record.
// Resource-release markers (RRM) go to every client; slave-ack markers
// (SAM) only to the backup routing engine.
//
// Peers name a marker by its sequence number (the cookie they were sent);
// it is looked up in the marker list, never used as an address.
//
// Everything here runs under Giant (requests, peer handlers, callouts).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/sys/callout.h"
#include "sys/sys/types.h"

inline constexpr uint16_t RTS_MARKER_SAM = 0x1;
inline constexpr uint16_t RTS_MARKER_RRM = 0x2;
inline constexpr uint16_t RTS_MARKER_DELINKED = 0x4;

struct rts_marker_sent {
	uint32_t sec, usec;
};

// A marker's info (host order).
struct __attribute__((packed)) rts_marker_info {
	uint16_t flags;
	uint8_t pad[2];
	uint32_t seq;
};
static_assert(sizeof(struct rts_marker_info) == 8);

// All fields under Giant. The owner field of its record is a slot of its
// own, allocated right behind it.
struct rts_marker {
	struct rts_ifstate rts_if;
	uint16_t flags;                     // RTS_MARKER_*
	uint32_t seq;                       // 0 only for the head marker
	uint32_t remote;                    // backup: the master's handle of it
	struct rts_marker_sent sent;        // last sent to the backup; 0 when not
	struct rts_substruct_head subs;
	union rts_client_mask ack;
	struct rts_marker *next, *prev;     // the marker list
};

static inline struct rts_marker *rts_marker_of(struct rts_ifstate *ifs)
{
	return reinterpret_cast<struct rts_marker *>(ifs);
}
static inline bool rts_marker_is_rrm(const struct rts_marker *m) { return (m->flags & RTS_MARKER_RRM) != 0; }

struct rts_marker_stats_t {
	uint32_t sams, rrms;
};

// The list and the counters (Giant).
extern struct rts_marker *rts_marker_head, *rts_marker_tail;
extern uint32_t rts_marker_seqno;
extern int rts_marker_seqno_wrapped;
extern uint32_t rts_markers_before_rr_marker;
extern uint32_t rts_ifstates_since_last_marker, rts_ifstates_since_last_rrm;
extern struct rts_marker_stats_t rts_marker_stats;
extern uint32_t ifs_marker_debug;
extern uint32_t rts_marker_timeout_ms, rts_marker_RRM_SAM_ratio, rts_marker_max_ifs;

// Sequence numbers and the list.
uint32_t rts_marker_get_next_seqno(void);
void rts_marker_decrement_seqno(void);
struct rts_marker *rts_marker_get_next_rrm(struct rts_marker *m);
struct rts_marker *rts_marker_find_marker(uint32_t seq, struct rts_marker *start);
void rts_marker_ref(struct rts_marker *m);
void rts_marker_unref(struct rts_marker *m);
int rts_marker_insert_allowed(void);

// Insertion. The completion gets the marker, its sync value and whether
// every local client has consumed it.
typedef void (*rts_marker_done_t)(struct rts_marker *m, uint32_t sync_val);
struct rts_marker *rts_marker_register_callback(uint32_t seq, uint32_t sync_val, uint32_t typemask, int add,
    rts_marker_done_t done, uint8_t subs_type, int force);
struct rts_marker *rts_marker_attach_at_head(void);
void rts_restart_marker_timer(void);
void rts_marker_timo_handler(void *arg);

// Release and teardown.
void rts_marker_try_release_substruct(struct rts_marker *m);
void rts_marker_delete_all(void);
void rts_marker_fixup(void);
void rts_marker_ifstate_init(void);
// Starts the insertion timer when the feature is on (the ifstate start-up).
void rts_marker_start(void);

// The marker message (type 102).
inline constexpr uint32_t RTS_MARKER_MSGLEN = 52;
uint32_t rts_markermlen(void);
int rts_markermput(struct rts_ifstate_ident *ident, struct mbuf **list);
int rts_markermproc(void *member, struct mbuf **replies, routecb_t *rtcb);
int rts_markerasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field);
// The type's other methods: release, the trace block (flags, 0, sequence),
// the replay that offers a SAM only to the backup engine, the parts and
// the trace line.
void rts_marker_ifstate_free(struct rts_ifstate *ifs);
int rts_marker_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer);
void rts_marker_ifstate_retrospect(int op, struct rts_ifstate **field, struct rts_ifstate_ident *ident,
    struct rts_ifstate_client *client);
void *rts_marker_get_handle(struct rts_ifstate *ifs, int which);
void rts_marker_log(struct rts_ifstate *ifs, const char *tag, char *buffer, int len, int);
// The kernel-synchronisation layer's completion of an injected marker
// (null until that layer registers: the marker then stands without).
extern rts_marker_done_t ksync_substruct_alldone_hook;
// The value an injected marker's completion carries.
uint32_t rts_marker_subs_sync_val(const struct rts_substruct_node *node);

// Acknowledgements and their timers (rtsock_marker_ack.cc).
inline constexpr int RTS_MARKER_VKS = 2;
extern int ifs_rrm_ack_recv_frequency, ifs_sam_ack_recv_frequency;
extern uint32_t rts_pfe_peer_cp_ack_timer_pending;
extern struct callout slave_resource_ack_recv_timeout_marker[RTS_MARKER_VKS];
extern struct callout slave_has_seen_ack_recv_timeout_marker[RTS_MARKER_VKS];
int rts_handle_periodic_pfe_marker_ack(struct pfe_peer_t *peer, struct rts_marker *marker, uint32_t seq);
int rts_handle_compressed_slave_marker_ack(struct rts_marker *marker, int resource);
int rts_ifstate_pfe_marker_ack_update_to_slave(struct pfe_peer_t *peer, uint32_t seq);
int rts_marker_has_slave_seen_rrm(uint16_t vks, uint32_t seq, uint16_t cp_flags, struct rts_marker *marker);
int rts_update_last_fwd_marker_ack(struct rts_commit_proposal *cp);
void rts_update_peer_oob_cp(struct pfe_peer_t *slave_peer, uint32_t seq);
void rts_install_slave_periodic_ack_recv_timer_marker(uint16_t vks, int seen, int seconds);
void rts_clear_slave_periodic_ack_recv_timer_marker(uint16_t vks, int seen);
// An armed timer of the kind starts its whole window again.
void rts_restart_slave_periodic_ack_recv_timer_marker(uint16_t vks, int seen);
void rts_install_slave_periodic_ack_recv_timer_next_marker(uint16_t vks, struct rts_marker *marker, int resource);
void rts_marker_recv_timo(int seen, uint16_t vks);
void rts_marker_ack_timers_init(void);
void rts_marker_ack_timers_stop(void);
// A peer's position after registration: the head marker (inserted when the
// chain has none at its front), with one reference: 0, or ENOBUFS when that
// marker cannot be had.
int rts_marker_peer_register(struct pfe_peer_t *peer);
void rts_marker_peer_unregister(struct pfe_peer_t *peer);
// What the master sends the backup for a marker: records the sent time and
// arms the acknowledgement timers.
void marker_re_update(struct pfe_peer_t *slave, struct rts_marker *m);
// The cookie a peer is sent for a marker, and the marker it names.
static inline uint32_t rts_marker_cookie(const struct rts_marker *m) { return m->seq; }
struct rts_marker *rts_marker_cookie_lookup(uint32_t cookie);

#endif
