#ifndef _NETRTSOCK_RTSOCK_COMMIT_IFSTATE_H_
#define _NETRTSOCK_RTSOCK_COMMIT_IFSTATE_H_

// Commit markers (type 26) and commit proposals (type 27): per peer, a
// marker just after the last record the peer acknowledged and a proposal
// placed at the chain tail from time to time. A peer's acknowledgement of
// its proposal releases everything between the two. The backup routing
// engine (peer type 7) has a second pair (slave-ack) and, without
// compression, acknowledges single records behind the slave-ack pointer.
//
// Peers and the backup name proposals by cookie: an opaque handle looked
// up in the table of live proposals, never a kernel address.
//
// Everything here runs under Giant (callers, callouts).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/callout.h"
#include "sys/sys/types.h"

struct mbuf;
struct routecb;
struct rts_marker;
struct pfe_peer_rcv_info_rec;
struct rts_commit_relay_conn_tlv_rec;

inline constexpr uint32_t PFE_PEER_SLAVE = 7;      // the backup routing engine
inline constexpr uint32_t PFE_CLASS_RE = 1;        // routing-engine class
inline constexpr uint32_t PFE_CLASS_FPC = 2;       // line-card class

// Proposal flags.
inline constexpr uint16_t RTS_COMMIT_ADVANCE_MARKER = 0x001;
inline constexpr uint16_t RTS_COMMIT_PROPOSAL_ENQUEUE = 0x002;
inline constexpr uint16_t RTS_CP_RESET = 0x004;
inline constexpr uint16_t RTS_CP_REINSERT_REQ = 0x008;
inline constexpr uint16_t RTS_CP_NOT_ZVLT_READY = 0x010;
inline constexpr uint16_t RTS_CP_MERGED = 0x020;
inline constexpr uint16_t RTS_CP_OOB = 0x040;
inline constexpr uint16_t RTS_CP_MERGE_ACKED = 0x080;
inline constexpr uint16_t RTS_CP_RELAY_FWD = 0x100;
inline constexpr uint16_t RTS_CP_MARKER = 0x200;
inline constexpr uint16_t RTS_CP_RESYNC_SEQ = 0x400;

// Client flags used by the cycle (rts_ifcl_flags).
inline constexpr uint32_t IFCL_FLAG_CP_WANTED = 0x010;
inline constexpr uint32_t IFCL_FLAG_SACK_WANTED = 0x020;

struct rts_commit_ifstate {          // type 26
	struct rts_ifstate base;
	uint32_t peer_type, peer_index, vksid;
	uint32_t seq;                    // of the proposal it was last moved to
	uint8_t kind;                    // 0 commit marker, 1 slave-ack marker
};

struct rts_commit_proposal {         // type 27
	struct rts_ifstate base;
	uint32_t peer_type, peer_index, vksid;
	uint8_t kind;                    // 0 commit proposal, 1 slave-ack proposal
	uint16_t flags;                  // RTS_CP_* / RTS_COMMIT_*
	uint32_t seq;
	void *marker_ref[2];             // marker mode
	void *relayg;                    // merged relay-group proposal
	union rts_client_mask ack;       // the backup's commit proposal only
	uint32_t cookie;                 // its live handle
	uint32_t slave_gen;              // the backup's connection last told of its engine (0: none)
};

// The infos (host order): a marker's and a proposal's.
struct __attribute__((packed)) rts_commit_info {
	uint32_t peer_type, peer_index, vksid, seq;
};
static_assert(sizeof(struct rts_commit_info) == 16);
struct __attribute__((packed)) rts_commit_proposal_info {
	uint32_t peer_type, peer_index, vksid, flags, seq;
};
static_assert(sizeof(struct rts_commit_proposal_info) == 20);

// A peer is the peer record (sys/netrtsock/cfg/rtsock_peer.h).

// Refused acknowledgements, by reason.
struct rts_cp_ack_stats_t {
	uint32_t unknown_cookie;     // no live proposal has it
	uint32_t foreign_cookie;     // a live proposal, not this peer's
	uint32_t not_in_chain;
	uint32_t duplicate;
	uint32_t seq_mismatch;
	uint32_t slave_cp;           // a periodic ack naming the backup's proposal
	uint32_t no_peer;
	uint32_t slave_stale;        // the backup named another record than its pointer
	uint32_t accepted;
};
extern struct rts_cp_ack_stats_t rts_cp_ack_stats;

// Settings.
extern int ifs_commit_pfe_frequency, ifs_commit_backupre_frequency;
extern uint8_t pfe_new_ack_method;
extern int cm_cp_ack_debug_enable;
extern uint32_t ifs_pfe_ack_timeout_level;
extern int rts_slow_pfe_alarm;
extern int ifs_resource_release_ack_recv_frequency;
extern uint8_t slave_cp_ack_timeout;
extern int ifs_marker_enabled;
extern int rts_upgrade_state;     // the in-service-upgrade window is 49..191

// Start-up and records (rtsock_commit_ifstate.cc).
void rts_commit_ifstate_init(void);
// The types' methods.
void rts_commit_ifstate_free(struct rts_ifstate *ifs);
int rts_commit_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer);
void rts_commit_ifstate_retrospect(int op, struct rts_ifstate **field, struct rts_ifstate_ident *ident,
    struct rts_ifstate_client *client);
void rts_commit_log(struct rts_ifstate *ifs, const char *tag, char *buffer, int len, int verbose);
struct rts_ifstate *rts_commit_proposal_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field);
void rts_commit_proposal_ifstate_free(struct rts_ifstate *ifs);
int rts_commit_proposal_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer);
void *rts_commit_proposal_get_handle(struct rts_ifstate *ifs, int which);
void rts_commit_proposal_log(struct rts_ifstate *ifs, const char *tag, char *buffer, int len, int verbose);
extern const struct rts_ifstate_methods rts_commit_methods, rts_commit_proposal_methods;
// A marker (kind 0 commit, 1 slave-ack) or a proposal (mode 0 commit, 1
// slave-ack, 2 a relay-group merge's, group then naming the merged group)
// into the peer's field, and their deletes.
struct peer_relayg;
int rts_commit_ifstate_attach_internal(struct pfe_peer_t *peer, struct rts_ifstate **field, uint8_t kind);
int rts_commit_proposal_ifstate_attach_internal(struct pfe_peer_t *peer, struct rts_ifstate **field, uint32_t seq,
    int mode, struct peer_relayg *group);
void rts_commit_ifstate_detach_internal(struct pfe_peer_t *peer, struct rts_ifstate **field);
void rts_commit_proposal_ifstate_detach_internal(struct pfe_peer_t *peer, struct rts_ifstate **field);
int rts_commit_ifstate_attach(struct pfe_peer_t *peer);
int rts_slave_ack_ifstate_attach(struct pfe_peer_t *peer);
int rts_commit_proposal_ifstate_attach(struct pfe_peer_t *peer, uint32_t seq);
int rts_slave_ack_proposal_ifstate_attach(struct pfe_peer_t *peer, uint32_t seq);
void rts_commit_ifstate_detach(struct pfe_peer_t *peer);
void rts_slave_ack_commit_ifstate_detach(struct pfe_peer_t *peer);
void rts_commit_proposal_ifstate_detach(struct pfe_peer_t *peer);
void rts_slave_ack_proposal_ifstate_detach(struct pfe_peer_t *peer);
// A relay-group merge's proposal (owned by the pseudo-merged group, named
// after the destination's peer) and its removal.
int rts_relayg_merged_cp_ifstate_attach(struct pfe_peer_t *peer, uint32_t seq, struct peer_relayg *pseudo);
void rts_relayg_merged_cp_ifstate_detach(struct peer_relayg *pseudo);
int rts_check_cp_ifs_peer(struct rts_ifstate_client *client, struct rts_ifstate *cp);
int rts_ifs_is_periodic_ack(struct rts_ifstate *ifs);
int rts_ifs_is_oob_cp_ifs(struct rts_ifstate *ifs);
int rts_slave_has_seen(struct rts_ifstate *ifs);
void rts_set_pfe_peer_nextptr_to_commit_marker(struct pfe_peer_t *peer);
void rts_clear_all_commit_proposal_ops(struct rts_ifstate_client *client);
void rts_pfe_client_has_new_state(struct rts_ifstate_client *client, struct rts_ifstate *ifs);
static inline struct rts_commit_proposal *rts_cp(struct rts_ifstate *ifs)
{
	return reinterpret_cast<struct rts_commit_proposal *>(ifs);
}
static inline struct rts_commit_ifstate *rts_cm(struct rts_ifstate *ifs)
{
	return reinterpret_cast<struct rts_commit_ifstate *>(ifs);
}
// The live proposal a cookie names, or null.
struct rts_commit_proposal *rts_cp_cookie_lookup(uint32_t cookie);
uint32_t rts_cp_cookie(struct rts_ifstate *cp);

// Forwarding-engine acknowledgements and the cycle (rtsock_commit_ifstate_ack.cc).
int rts_pfe_ack_handler(struct pfe_peer_t *peer, uint32_t cookie, uint32_t seq);
int rts_handle_periodic_pfe_ack(struct pfe_peer_t *peer, struct rts_ifstate *cp, uint32_t seq);
void rts_periodic_ack_resource_release(struct pfe_peer_t *peer, struct rts_ifstate *from, struct rts_ifstate *to);
void rts_commit_proposal_reinsert(struct pfe_peer_t *peer, int force);
int rts_commit_proposal_reinsert_internal(struct pfe_peer_t *peer, int force, struct rts_ifstate *cp,
    uint32_t wanted);
void rts_commit_proposal_timo(struct pfe_peer_t *peer);
void rts_cp_request_reinsert(struct pfe_peer_t *peer, struct rts_ifstate *cp);
void rts_commit_proposal_request_reinsert(struct pfe_peer_t *peer);
void rts_install_periodic_ack_timer(struct pfe_peer_t *peer);
void rts_clear_periodic_ack_timer(struct pfe_peer_t *peer);
void rts_install_pfe_peer_cp_ack_timer(struct pfe_peer_t *peer);
void rts_clear_pfe_peer_cp_ack_timer(struct pfe_peer_t *peer);
void rts_peer_cp_recv_timeout(void *peer);
void rts_commit_prop_timo_handler(void *peer);
// Every 10 s each connected peer's delivery ring moves on a bucket, every
// 60 s its acknowledgement rings.
void rts_install_peer_rate_timer(void);
void rts_clear_peer_rate_timer(void);
void rts_peer_rate_timo(void *);
void rts_peer_rate_timer_init(void);

// The backup routing engine (rtsock_commit_ifstate_slave.cc).
int rts_slave_ack_handler(struct pfe_peer_t *peer, uint32_t cookie, uint32_t seq, int compressed, int resource);
int rts_handle_slave_ack(struct pfe_peer_t *peer, struct rts_ifstate *cookie, uint32_t seq, int compressed,
    int resource);
int rts_handle_compressed_slave_ack(struct rts_ifstate *cookie, int resource);
int rts_ifs_no_slave_ack(struct rts_ifstate *ifs, struct pfe_peer_t *slave);
void rts_set_slave_ack_ptr(struct rts_ifstate *ifs);
void rts_advance_slave_ack_ptr(struct rts_ifstate *ifs, uint16_t vks);
void rts_advance_slave_state(struct pfe_peer_t *peer, struct rts_ifstate *ifs);
void rts_init_slave_ack_ptr(uint16_t vks);
int is_slave_next_ack_ptr(struct rts_ifstate *ifs);
void rts_clear_slave_has_seen(uint16_t vks);
int rts_slave_can_cp_enqueued(struct pfe_peer_t *slave, int kind);
void rts_install_slave_periodic_ack_recv_timer(uint16_t vks, int kind);
void rts_clear_slave_periodic_ack_recv_timer(uint16_t vks, int kind);
void rts_restart_slave_periodic_ack_recv_timer(uint16_t vks, int kind);
void rts_commit_prop_recv_timo(int slave_ack, uint16_t vks);
// The backup's slave-has-seen acknowledgement is overdue (its timer's routine).
void rts_slave_ack_cp_recv_timeo(void *vks);
// The backup routing engine of VKS 0 or 1 is resynchronising.
int is_slave_resyncing(uint16_t vks);
struct rts_ifstate *rts_get_oob_cp_work_for_slave(uint16_t vks);
void rts_ifs_set_oob_cp_ifs(struct pfe_peer_t *peer, uint16_t flags, int check);
int rts_forward_oob_ifs_to_slave(struct rts_ifstate *cp, void *arg);
void rts_ifstate_propose_commit_point_on_slave(struct pfe_peer_t *peer);
void rts_ifstate_reset_commit_point_on_slave(struct pfe_peer_t *peer);
void rts_ifstate_commit_point_on_slave(struct pfe_peer_t *peer);
void commit_proposal_re_update(struct pfe_peer_t *slave, struct rts_ifstate *cp);
void rts_commit_slave_timers_init(void);

// The commit-proposal message, type 49 (rtsock_commit_ifstate_msg.cc). The
// header names 3952 bytes, the length of the member record on the master.
inline constexpr uint32_t RTS_COMMIT_MSGLEN = 3952;
uint32_t rts_commit_proposalmlen(void);
int rts_commit_proposalmput(uint8_t op, uint32_t seq, struct pfe_peer_t *peer, struct rts_ifstate *cp,
    struct mbuf **list);
int rts_commit_proposaldelmput(uint32_t type, uint32_t index, uint16_t vks, uint32_t kind, struct mbuf **list);
int rts_commit_proposalmproc(void *member, struct mbuf **replies, struct routecb *rtcb);

// What an add message tells of a mirrored peer.
struct rts_pseudo_peer_info {
	uint32_t peer_class;
	const struct pfe_peer_rcv_info_rec *rcv_info;
	uint32_t peer_attr;
	uint32_t seq;
	uint8_t flags;                                      // the message's change flags
	uint32_t af;
	const struct rts_commit_relay_conn_tlv_rec *relay;  // or null
	uint16_t vksid;
	uint16_t peer_key;
};

// The peer table (rtsock_commit_ifstate_peer.cc): what the commit
// machinery needs of the peer manager, until that manager exists.
inline constexpr int PFE_MAX_PEERS = 64;
extern struct pfe_peer_t *pfe_peers[PFE_MAX_PEERS];
extern int pfe_peers_hi;   // one past the highest slot ever filled
// Set once any record has taken the backup routing engine's type (and
// never cleared): until then the backup's lookup, made several times for
// every record queued and delivered, finds none without a scan.
extern bool pfe_backup_typed;
inline void pfe_peer_set_type(struct pfe_peer_t *peer, uint32_t type)
{
	peer->pfe_type = type;
	if (type == PFE_PEER_SLAVE)
		pfe_backup_typed = true;
}
int rts_commit_proposal_attach(struct pfe_peer_t *peer);   // registers and attaches
// The platform keeps the proposals a peer's departure leaves until the
// backup has taken their delete (marker mode).
int rts_cp_unconsumed_tracked(void);
void rts_commit_proposal_detach(struct pfe_peer_t *peer);
struct pfe_peer_t *pfe_peer_find(uint16_t vksid, uint32_t type, uint32_t index);
struct pfe_peer_t *pfe_peer_of_client(struct rts_ifstate_client *client);
struct pfe_peer_t *slave_peer(uint16_t vksid);
int slave_peer_exists(uint16_t vksid);
int pfe_peer_ifclient_is_slave(struct rts_ifstate_client *client);
uint32_t pfe_peer_get_next_cp_seqno(struct pfe_peer_t *peer);
// The peer manager's (sys/netpfe/peer): the marker takes the proposal's
// sequence; the backup's switchover readiness, re-evaluated when a
// proposal loses its not-ready flag; the backup's re-insert credit.
void pfe_peer_update_cm_seqno(struct rts_ifstate *cm, struct rts_ifstate *cp);
void slave_check_set_zvlt_ready(uint16_t vksid);
void pfe_update_ifs_token_buckets(void);
// Whether the backup of the VKS acknowledges by proposal; it must exist.
int slave_peer_compressed_ack(uint16_t vksid);
void peer_prod(struct pfe_peer_t *peer);
void pfe_slave_peer_mark_close(uint16_t vksid, int reason);
int rts_re_is_master(uint16_t vksid);
// This engine is a replicating backup of the VKS (the platform's state).
int rts_re_replicates(uint16_t vksid);
// This routing engine's roles (the platform's capability flags, until the
// peer manager reads them): master; master of a member chassis that is not
// the global chassis; backup of such a chassis; master of the global chassis.
struct rts_re_roles_t {
	uint8_t master, local_master, backup, global_master;
};
extern struct rts_re_roles_t rts_re_roles;
// Forwarding-engine peers with an ifstate client.
int pfe_get_listener_count(void);
int rts_vks_match(uint16_t a, uint16_t b);
// Registration points of the peer manager (null: defaults noted).
extern int (*peer_deliver_msg_hook)(struct pfe_peer_t *slave, struct rts_ifstate *cp, void *arg);  // null: sent
extern void (*pfe_peer_mark_close_hook)(struct pfe_peer_t *peer, int reason);
extern int (*slave_update_vector_exists_hook)(uint32_t type);   // null: all but types 26, 27, 53
extern const char *pfe_peer_type_names[32];
// The family a peer without a socket address is said to use.
uint32_t rts_peer_af_default(void);
// The backup's mirrored peers, driven by type-49 messages. Each forwards to
// its registration point; without one the message is refused (EOPNOTSUPP).
struct rts_pseudo_peer_ops {
	int (*attach)(uint32_t type, uint32_t index, uint32_t addr, uint32_t addr2, const struct rts_pseudo_peer_info *info);
	int (*change)(uint32_t type, uint32_t index, uint16_t vks, uint8_t flags, uint32_t seq,
	    const struct rts_commit_relay_conn_tlv_rec *relay);
	int (*detach)(uint32_t type, uint32_t index, uint16_t vks);
	int (*detach_all)(uint16_t vks);
};
extern struct rts_pseudo_peer_ops rts_pseudo_peer_hooks;
int rts_pseudo_pfe_peer_attach(uint32_t type, uint32_t index, uint32_t addr, uint32_t addr2,
    const struct rts_pseudo_peer_info *info);
int rts_pseudo_pfe_peer_change(uint32_t type, uint32_t index, uint16_t vks, uint8_t flags, uint32_t seq,
    const struct rts_commit_relay_conn_tlv_rec *relay);
int rts_pseudo_pfe_peer_detach(uint32_t type, uint32_t index, uint16_t vks);
int rts_pseudo_pfe_peer_detach_all(uint16_t vks);

#endif
