#ifndef _NETRTSOCK_RTSOCK_PEER_H_
#define _NETRTSOCK_RTSOCK_PEER_H_

// The forwarding-engine peer record, declared here because the commit
// machinery of the ifstate chain reads and writes its first part; the peer
// manager (sys/netpfe/peer/pfe_peer.h) owns the rest and everything else of the
// peer. Every field is guarded by Giant.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/sys/callout.h"
#include "sys/sys/types.h"

struct mbuf;
struct proc;
struct socket;
struct sockaddr;
struct thread;
struct rts_marker;
struct pfe_peer_rcv_info_rec;
struct peertype_ops;

// Peer classes.
inline constexpr uint32_t PFE_PEER_CLASS_PFE = 0;
inline constexpr uint32_t PFE_PEER_CLASS_RE = 1;
inline constexpr uint32_t PFE_PEER_CLASS_PIC = 2;

// Management states.
inline constexpr uint32_t PFE_MGMT_INIT = 0;
inline constexpr uint32_t PFE_MGMT_OPENING = 1;
inline constexpr uint32_t PFE_MGMT_RESYNC = 2;
inline constexpr uint32_t PFE_MGMT_ONLINE = 3;
inline constexpr uint32_t PFE_MGMT_CLOSED = 4;
inline constexpr uint32_t PFE_MGMT_REOPENING = 5;
inline constexpr uint32_t PFE_MGMT_VALID = 6;
inline constexpr uint32_t PFE_MGMT_INVALID = 7;

// Message counting and receive modes.
inline constexpr uint32_t PFE_IPC_NTYPES = 49;        // major types 0..48 are counted
inline constexpr uint32_t PFE_IPC_NSUBTYPES = 266;    // subtypes 0..265
inline constexpr uint32_t PFE_RCV_NSUBTYPES = 73;     // receive modes per major type
inline constexpr uint32_t PFE_RCV_IFM_NSUBTYPES = 266;

// Counters of one major type: {transmitted, received} per subtype.
struct pfe_ipc_stat_pair {
	uint32_t tx;
	uint32_t rx;
};

// What a peer announced it receives (3856 bytes).
struct pfe_rcv_info {
	uint64_t pfe_ifs_types;                  // ifstate types wanted
	uint32_t pfe_slot_mask;                  // slots served (receive mode 3)
	uint8_t pfe_rcv_modes[PFE_IPC_NTYPES][PFE_RCV_NSUBTYPES];
	uint8_t pfe_rcv_modes_ifm[PFE_RCV_IFM_NSUBTYPES];
	uint8_t reserved;
};
static_assert(sizeof(struct pfe_rcv_info) == 3856, "receive information is 3856 bytes");
inline constexpr uint32_t PFE_RCV_INFO_LEN = 3856;

// Per-connection counters, zeroed at every (re)connection.
struct pfe_peer_counters {
	uint32_t proxy_passes;
	uint32_t wait_timeouts;
	uint32_t no_socket_passes;
	uint32_t msgs_received;
	uint32_t wakeups;
	uint32_t bytes_resync;          // queued while in Resync
	uint32_t bytes_online;          // queued in any other state
	uint32_t bufs_written;
	uint32_t flusher_writes;
	uint32_t flusher_empty;
	uint32_t send_failures;
	uint32_t send_eagain;
	uint32_t wr_refused[3][2];      // by caller, [0] Online, [1] other states
	uint32_t delivered[3][2];       // records handled by caller and state
	uint32_t no_slot;
	uint32_t slot_failed;
	uint32_t held_for_slave;
	uint32_t held_for_merge;     // a relay group suspended by a merge
	uint32_t deliver_busy;
	uint32_t updatable;
	uint32_t sync_exhausted;
	uint32_t frame_errors;          // received frames refused as malformed
	uint32_t identified_after;      // seconds from connection to identification
	uint32_t identified_at;
	uint32_t max_bytes_between;     // largest byte count between two ends of the chain
	uint32_t relay_no_member;       // relay group: messages no member of a connection needed
	uint32_t relay_nomem;           // relay group: sends abandoned for lack of buffers
	uint32_t relay_coalesced;       // relay group: messages appended to a pending frame
	uint32_t fwd_failures;          // messages that could not be forwarded to the master
};

// pfe_flags 0x40: more than the limit of records queued since the
// peer's commit proposal last went in; the ifstate side sets it.
inline constexpr uint8_t PFE_F_CP_OVER = 0x40;

// A rate ring: {capacity, current bucket, buckets}; capacity 0 is a ring
// the peer has not.
inline constexpr uint16_t PFE_RATE_RING_MAX = 60;
struct pfe_rate_ring {
	uint16_t size;
	uint16_t idx;
	uint32_t bucket[PFE_RATE_RING_MAX];
};
void pfe_rate_ring_count(struct pfe_rate_ring *r);     // one more in the current bucket
void pfe_rate_ring_advance(struct pfe_rate_ring *r);   // on to the next bucket, zeroed

struct pfe_peer_t {
	// What the commit machinery reads and writes (rtsock_commit_ifstate*):
	// the client field must stay first, the client's owner pointer names
	// the record.
	struct rts_ifstate_client *pfe_ifclient;   // the peer's ifstate client
	uint32_t pfe_type, pfe_index, pfe_class;
	uint16_t pfe_vksid;
	uint8_t pfe_issu_peer;
	uint8_t pfe_slow;                        // "slow": no acknowledgement in time
	uint8_t pfe_compressed_ack;              // backup: acknowledges by proposal
	uint8_t pfe_registered;                  // holds commit records
	int pfe_close_reason;
	struct rts_ifstate *pfe_commit_ifstate;              // commit point
	struct rts_ifstate *pfe_commit_proposal_ifstate;     // proposal
	struct rts_ifstate *pfe_slave_ack_ifstate;           // backup: slave-ack point
	struct rts_ifstate *pfe_slave_ack_proposal_ifstate;  // backup: slave-ack proposal
	struct rts_ifstate *pfe_slave_ack_ptr;               // backup, uncompressed
	uint32_t pfe_slave_ack_cookie;
	struct callout pfe_commit_timeout;                   // periodic proposals
	struct callout pfe_cp_ack_timeout;                   // slow detection
	uint16_t pfe_cp_gen, pfe_cp_counter;
	uint32_t pfe_acks, pfe_resource_acks, pfe_slave_acks;
	uint32_t pfe_ack_mismatch;
	uint32_t pfe_release_yields;
	// Records delivered per 10 s (60 buckets), acknowledgements per minute
	// (10), the backup's slave acknowledgements per minute (10).
	struct pfe_rate_ring pfe_rate_ring, pfe_rate_ring2, pfe_rate_ring3;
	int pfe_cp_sent_tick;
	int pfe_last_rtt;
	uint32_t pfe_addr, pfe_addr2, pfe_attr;
	uint16_t pfe_key;
	uint8_t pfe_af;
	const struct pfe_peer_rcv_info_rec *pfe_rcv_info;   // for the commit messages, or null
	// Marker mode.
	struct rts_marker *pfe_cm_marker;        // last resource-release marker acknowledged (a reference)
	struct rts_marker *pfe_seen_marker;      // backup: last marker seen (a reference)
	uint32_t pfe_marker_refused;             // refused marker acknowledgements
	uint32_t pfe_rrm_acks, pfe_seen_acks;
	int pfe_rrm_rtt, pfe_seen_rtt;           // ticks

	// The peer manager's own.
	struct pfe_peer_t **pfe_listener;        // its slot in pfe_listeners; null once given up
	uint32_t pfe_mgmt_addr;                  // TNP address of the peer's end
	struct sockaddr *pfe_sockaddr;           // from accept (M_SONAME)
	struct socket *pfe_so;                   // null while disconnected
	struct socket *pfe_input_so;
	uint32_t pfe_start_time[2];              // seconds, microseconds
	uint32_t pfe_mgmt_state;
	struct pfe_ipc_stat_pair *pfe_ipc_stats[PFE_IPC_NTYPES];
	uint16_t pfe_ipc_stats_nomem;
	uint32_t pfe_rx_errors;
	const struct peertype_ops *pfe_ops;
	uint32_t pfe_attach_state;               // 0 never, 1 attached, 2 detached
	uint32_t pfe_slot;
	struct pfe_rcv_info pfe_rcv;
	uint32_t pfe_event_time;
	uint32_t pfe_connect_time;
	uint32_t pfe_peer_data1, pfe_peer_data2;
	uint8_t pfe_delay_reconnect;
	uint32_t pfe_netif_arg;
	uint32_t pfe_detach_count, pfe_attach_count, pfe_down_count, pfe_resync_count;
	struct callout pfe_timeout;              // reconnect and resync timers
	void (*pfe_timeout_fn)(void *);
	uint8_t pfe_flags;                       // PFE_F_*
	uint32_t pfe_unconsumed_cnt;             // records queued since its proposal last went in
	uint8_t pfe_pic_peer;
	uint8_t pfe_client_open_flag;
	uint8_t pfe_needs_register;
	uint64_t pfe_ifs_interests;
	struct mbuf *pfe_outbuf;                 // open output buffer
	char *pfe_outbuf_limit;
	char *pfe_outbuf_start;
	struct thread *pfe_proxy_thread;         // &pfe_proxy_thread is its sleep channel
	struct proc *pfe_proxy_proc;
	uint8_t pfe_proxy_active;
	uint8_t pfe_idle_waiting;                // in the idle wait on the select
	uint8_t pfe_idle_expired;                // that wait timed out
	int pfe_idle_due;                        // ticks at which it times out
	struct callout pfe_idle_timo;            // its time-out, left armed across waits
	struct callout pfe_flush_timeout;
	uint8_t pfe_flush_armed;
	uint8_t pfe_flush_pending;
	uint8_t pfe_sync_pending;
	struct thread *pfe_deliver_thread;
	uint8_t pfe_ifs_record_acks;
	uint8_t pfe_ack_required;
	uint8_t pfe_pause_retry;
	uint32_t pfe_pause_ticks;
	struct pfe_peer_t *pfe_nh_wait;          // the home peer waited for (next-hop download)
	uint32_t pfe_rcv_limit;
	uint32_t pfe_frame_len;                  // byte streams: the whole frame waiting
	struct pfe_peer_counters pfe_cnt;
	uint32_t pfe_generation;
	uint8_t pfe_close_pending;
	uint8_t pfe_terminate;
	uint8_t pfe_switchover_sent;
	uint8_t pfe_rdp_peer;
	uint16_t pfe_iri_num;                    // a card's listener: its route table
	uint8_t pfe_single_update_latch;
	uint8_t pfe_zvlt_not_ready;              // mirrored peer: the master said not ready for switchover
	uint8_t pfe_sweep_walk;                  // mirrored peer: a sweep is running
	uint32_t pfe_dup_enqueue, pfe_dup_advance;   // mirrored peer: repeated reports
	uint8_t pfe_got_input;                   // a message arrived on this connection
	uint16_t pfe_cp_epoch;
	uint32_t pfe_resync_start;               // ticks at Resync
	struct pfe_peer_stats_store *pfe_stats_store;   // its last statistics answers (pfe_stats.cc)
	void *pfe_update_context;                // the firewall slot's download state, made on first use

	// Relay groups (peer_relayg.cc): the group record of a group peer, the
	// group peer of a member and the member's place in its group.
	struct peer_relayg *pfe_prg_relayg;
	struct pfe_peer_t *pfe_relay_peer;
	uint32_t prg_conn_member_idx;
	uint32_t prg_conn_idx;
	uint32_t pfe_relay_update_subtype;

	// Where a connection's records go when it has no socket (a transport
	// of the caller's; 0 or an errno, the chain always consumed).
	int (*pfe_xmit)(struct pfe_peer_t *peer, struct mbuf *m);

	// Window profiles (the backup routing engine's second one measures
	// resource acknowledgements) and simulated connection loss
	// (peer_win_rtt.cc, peer_tcpconnloss.cc).
	struct win_rtt_profile *pfe_win_rtt_profile[2];
	struct tcpconnloss_entry *pfe_tcpconnloss;
};

// An acknowledgement closes the profile's window (sys/netpfe/peer/peer_win_rtt.cc; null: none).
void pfe_peer_win_rtt_ack_received(struct win_rtt_profile *profile);

// The class bit of a peer, or of the peers that serve a device (peer null).
struct ifd_t;
uint8_t get_peer_class_mask(struct ifd_t *ifd, struct pfe_peer_t *peer);

// Give a peer's proxy thread work (waking it when wake is set); every peer.
void peer_prod(struct pfe_peer_t *peer, int wake);
void peer_prod_all(int flag);

// A peer's slot number (-1: none), and whether records carry the relay
// prefix (a start-up choice).
int peer_index(const struct pfe_peer_t *peer);
extern int pfe_ipc_relay;
static inline bool pfe_relay_enabled(void) { return pfe_ipc_relay != 0; }

#endif
