#ifndef _NETPFE_PEER_RELAYG_H_
#define _NETPFE_PEER_RELAYG_H_

// Relay groups: one peer record (type 31 or 32) standing for up to 16
// relay connections of up to 64 member peers each. Members have ordinary
// peer records in the relay member listener slots but no socket; the
// group is the one ifstate client of them all.
//
// Locks: Giant, as every peer record (pfe_peer.h).
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/sys/types.h"

struct mbuf;
struct socket;
struct sysctl_req;

// Relay flags of a connection's peer information.
inline constexpr uint32_t PFE_INFO_F_RELAY_CONTROL = 0x02;
inline constexpr uint32_t PFE_INFO_F_RELAY_SPLIT_DEST = 0x04;
inline constexpr uint32_t PFE_INFO_F_RELAY_FAKE = 0x08;

// Receive modes of a receive table.
inline constexpr uint8_t PFE_RCV_NEVER = 0;
inline constexpr uint8_t PFE_RCV_OWN_SLOT = 1;
inline constexpr uint8_t PFE_RCV_OWN_OR_ANY = 2;
inline constexpr uint8_t PFE_RCV_SLOT_SET = 3;
inline constexpr uint8_t PFE_RCV_ALWAYS = 4;

// Tunables (net.pfe).
extern int peer_relayg_reconnect_time, peer_relayg_default_reconnect_time, peer_relayg_pending_time;
extern int peer_relay_soft_restart_enabled, relayg_rts_veto_threshold;
extern struct peer_relayg *peer_relayg_pending_list[RELAYG_NVKS][PFE_PEER_TYPE_MAX];
extern struct socket *peer_relayg_control_socket[RELAYG_MAX_RINST];

// Queries.
static inline bool peer_type_is_relayg(uint32_t type)
{
	return type == PFE_PEER_TYPE_PFE_RELAY || type == PFE_PEER_TYPE_PIC_RELAY;
}
static inline bool relayg_member_uses_ack(void) { return true; }
static inline uint32_t peer_relayg_get_rinst_id(uint32_t conn_id) { return conn_id >> 16; }
struct prg_conn_info *peer_relayg_get_conn_info(const struct pfe_peer_t *peer, const struct socket *so);
struct prg_conn_info *relayg_conn_id_to_conn_info(struct peer_relayg *g, uint32_t id);
struct pfe_peer_t *peer_relayg_get_member(const struct pfe_peer_t *peer, const struct socket *so, uint32_t index);
struct pfe_peer_t *peer_relayg_find_peer(uint32_t type, uint32_t id, uint16_t vks, struct prg_conn_info **conn);
bool peer_relayg_has_member(const struct peer_relayg *g);
int peer_relayg_num_online_conns(const struct peer_relayg *g);
struct peer_relayg *peer_relayg_pending(uint16_t vks, uint32_t type);
struct socket *peer_relayg_get_control_socket(uint32_t rinst);
uint32_t peer_relayg_get_cp_alt_seqno(const struct pfe_peer_t *peer);
void peer_relayg_set_cp_alt_seqno(struct pfe_peer_t *peer, uint32_t seq);
uint32_t peer_relayg_merge_get_from_peer_index(const struct pfe_peer_t *peer);
void peer_relayg_merge_set_from_peer_index(struct pfe_peer_t *peer, uint32_t index);
void peer_relayg_set_update_subtype(struct pfe_peer_t *peer, uint32_t subtype);
uint32_t peer_relayg_get_update_subtype(const struct pfe_peer_t *peer);
void peer_relayg_set_pending_timeout(int seconds);

// Groups, connections and members.
int peer_relayg_need_alloc(const struct pfe_peer_info *info, struct pfe_peer_t **existing);
int peer_create_relayg(struct pfe_peer_t *peer, uint32_t type, uint32_t conn_id, struct socket *so,
    uint8_t split_dest);
int peer_relayg_attach_new_socket(struct pfe_peer_t *peer, struct socket *so, uint32_t conn_id, uint16_t vks);
int peer_relayg_set_control_socket(struct socket *so, uint32_t rinst);
void peer_relayg_pending_timeout(void *peer);
void peer_relayg_group_form_ack_timeout(void *peer);
void peer_relayg_group_form(struct pfe_peer_t *peer);
int peer_relayg_ifstate_client_setup(struct pfe_peer_t *peer, const struct pfe_rcv_info *table, uint32_t seq,
    int fake);
int peer_relayg_update_rcv_info(struct pfe_rcv_info *table, const struct pfe_peer_t *member);
int pfe_peers_create_rcv_info(struct pfe_rcv_info *table, struct pfe_peer_t *const *peers, uint32_t count);

// A member-attach body as decoded (host order).
struct peer_relayg_member_info {
	uint32_t member_idx;
	uint32_t mgmt_addr;
	struct pfe_peer_info info;
};
int peer_relayg_add_member(struct pfe_peer_t *peer, const struct peer_relayg_member_info *rpinfo);
int peer_relayg_add_member_to_conn(struct pfe_peer_t *peer, struct prg_conn_info *conn, uint32_t type,
    uint32_t index, uint32_t member_idx, uint32_t mgmt_addr, struct pfe_peer_t **member);
void peer_relayg_free_member(struct pfe_peer_t *member);
void peer_relayg_close_conn_info(struct peer_relayg *g, struct prg_conn_info *conn);
void peer_relayg_close_all_conns(struct peer_relayg *g);
void peer_relayg_conn_set_timeout(struct prg_conn_info *conn, void (*fn)(void *), int seconds);
void peer_relayg_conn_clear_timeout(struct prg_conn_info *conn);
void peer_relayg_set_mgmt_state(struct pfe_peer_t *peer);
void peer_free_relayg(struct pfe_peer_t *peer);
void peer_relayg_conn_set_state(struct pfe_peer_t *peer, struct prg_conn_info *conn, uint8_t state);
// A connection that counts: down (waiting for its relay) or online.
static inline bool peer_relayg_conn_in_use(const struct prg_conn_info *c)
{
	return c->prg_conn_state == PRG_CONN_DOWN || c->prg_conn_state == PRG_CONN_ONLINE;
}
#define RELAYG_TRACE(...)                         \
	do {                                      \
		if (relayg_trace_enabled)         \
			log(LOG_INFO, __VA_ARGS__); \
	} while (0)

// Relay connections at the listener and on the proxy thread
// (peer_relayg_listen.cc). peer_relayg_listener_conn takes the socket of
// an identified relay connection: 0 with the group peer that has it now
// (none for a control connection), or the refusal.
int peer_relayg_listener_conn(struct socket *so, uint32_t tnp_addr, int kind, const struct pfe_peer_info *info,
    struct pfe_peer_t **peer_out);
bool peer_relayg_has_socket(const struct pfe_peer_t *peer);
bool peer_relayg_owns_socket(const struct pfe_peer_t *peer, const struct socket *so);
void peer_relayg_input_select(struct pfe_peer_t *peer);
// *so_out: the socket returned last (or none) in, the next readable out.
bool peer_relayg_input_pending(struct pfe_peer_t *peer, struct socket **so_out);
bool peer_relayg_writeable(struct pfe_peer_t *peer);
void peer_relayg_socket_close(struct socket *so);   // upcall removed first
// The proxy's wake-up on a socket's events (fwmdan_peer.cc).
void pfe_peer_so_hook(struct pfe_peer_t *peer, struct socket *so, bool on);

// Connections that fail and come back (peer_relayg_conn.cc).
int peer_relayg_conn_close(struct pfe_peer_t *peer, struct socket *so, int soft);   // 0: no socket left
int peer_relayg_conn_close_soft_restart(struct peer_relayg *g, struct prg_conn_info *conn);
void peer_relayg_conn_reconnect_timeout(void *conn);
void peer_relayg_conn_post_reconnect(struct pfe_peer_t *peer);
int peer_relayg_resync_handler(const uint8_t *msg, struct pfe_peer_t *peer);
void peer_relayg_transition_to_master(struct pfe_peer_t *peer);
void peer_relayg_merge_check_from_grp_cleanup(struct peer_relayg *g);
// Merging group from into group to. The member moves refuse (EEXIST) a
// member index taken on both sides of one relay instance and (ENOSPC) more
// whole connections than to has free, before anything moves.
int peer_relayg_merge_conn_info(struct peer_relayg *from, struct peer_relayg *to, struct prg_conn_info *fc,
    struct prg_conn_info *tc);
int peer_relayg_merge_members(struct peer_relayg *from, struct peer_relayg *to);
// The members, receive modes, acknowledgement requirements and, from start
// on, everything from's peer owed go to to's peer; 0 or the refusal.
int rts_relayg_do_merge_common(struct peer_relayg *from, struct peer_relayg *to, struct rts_ifstate *start);
void rts_relayg_merge_groups_done_common(struct peer_relayg *from, struct peer_relayg *to);

// The merge procedure (peer_relayg_merging.cc). The walk pairs every
// working connection of from with to's first of the same relay instance,
// sends each pair the merge body (unless NO_SEND) and calls the callback;
// a marker with bit 7 waits up to 300 s for the answers (ETIMEDOUT when
// one is missing or the merge was aborted meanwhile).
typedef int (*peer_relayg_walk_fn)(struct peer_relayg *from, struct peer_relayg *to, struct prg_conn_info *fc,
    struct prg_conn_info *tc);
inline constexpr uint32_t RELAYG_WALK_ON_FROM = 0x1;      // else on to's connection
inline constexpr uint32_t RELAYG_WALK_PREALLOC = 0x2;     // with SKIP_FAILED: to's set-aside buffer
inline constexpr uint32_t RELAYG_WALK_SKIP_FAILED = 0x4;
inline constexpr uint32_t RELAYG_WALK_NO_SEND = 0x8;
int rts_relayg_walk_common_rinst(struct peer_relayg *from, struct peer_relayg *to, uint32_t flags, uint16_t subtype,
    uint8_t marker, peer_relayg_walk_fn callback);
int peer_relayg_rinst_merge_req_sent(struct peer_relayg *from, struct peer_relayg *to, struct prg_conn_info *fc,
    struct prg_conn_info *tc);
int peer_relayg_rinst_merge_req_undo(struct peer_relayg *from, struct peer_relayg *to, struct prg_conn_info *fc,
    struct prg_conn_info *tc);
int peer_relayg_rinst_merge_ack_sent(struct peer_relayg *from, struct peer_relayg *to, struct prg_conn_info *fc,
    struct prg_conn_info *tc);
int peer_relayg_rinst_merge_alloc_mbuf(struct peer_relayg *from, struct peer_relayg *to, struct prg_conn_info *fc,
    struct prg_conn_info *tc);
struct peer_relayg *rts_relayg_find_merge_target(struct peer_relayg *g, uint32_t ptype);
int rts_relayg_try_merge_group(struct peer_relayg *to, struct peer_relayg *from);   // 1 started
int rts_relayg_continue_merge(struct peer_relayg *to, struct peer_relayg *from);    // 1 merged, 0 aborted
void rts_relayg_abort_merge(struct peer_relayg *pseudo);
void rts_relayg_cleanup_pseudo_merged_group(struct peer_relayg *pseudo);
void rts_relayg_handle_merge_req_ack(struct pfe_peer_t *peer, uint32_t from_id, uint32_t to_id, uint32_t slot,
    uint32_t seq);
// The backup routing engine replays a merge: the group of index (peer's
// type and VKS) into peer's.
// The backup's view of a group's membership, as the master reports it.
struct rts_commit_relay_conn_tlv_rec;
void rts_relayg_handle_mbr_chg_on_backup(struct pfe_peer_t *peer, const struct rts_commit_relay_conn_tlv_rec *mbr);
// The backup's mirrored group takes the master's connections and members
// (its first report), or replays the split that made it (a split
// destination's report: one connection, the master's proposal number in
// *seqno); 0 or an errno, the group then to be closed.
int peer_relayg_process_conn_info(struct pfe_peer_t *peer, const struct rts_commit_relay_conn_tlv_rec *list);
int peer_relayg_process_split_conn_info(struct pfe_peer_t *peer, const struct rts_commit_relay_conn_tlv_rec *list,
    uint32_t *seqno);
void rts_relayg_close_conn_on_backup(struct peer_relayg *g, uint32_t k);
void rts_relayg_do_merge_on_backup(struct pfe_peer_t *peer, uint32_t index);
void rts_relayg_handle_merge_req_nack(struct pfe_peer_t *peer, uint32_t from_id, uint32_t to_id, uint32_t slot,
    uint32_t seq);
// Member moves asked by a relay instance (peer_relayg_move.cc).
// rts_relayg_move_peers prepares the destination (client, proposals
// parked, both groups suspended and splitting) and splits; 0 or an errno.
int rts_relayg_move_peers(struct pfe_peer_t **members, uint32_t count, struct peer_relayg *from, struct peer_relayg *to,
    uint32_t new_state, int whole, struct prg_conn_info *dest);
void rts_relayg_post_split_processing(struct peer_relayg *from, struct peer_relayg *to);
void rts_relayg_cleanup_failed_peer_move(struct peer_relayg *g);
int rts_relayg_send_move_res_to_rinst(struct prg_conn_info *conn, uint32_t dest_id, uint32_t count,
    const uint32_t *indexes, uint16_t subtype);
void rts_relayg_handle_member_move_req(struct pfe_peer_t *peer, const uint8_t *msg, uint32_t len);
void rts_relayg_handle_rinst_move_req(struct pfe_peer_t *peer, const uint8_t *msg, uint32_t len);
void peer_relayg_split_resync_callback(struct pfe_peer_t *peer);
// The update path's part: a merging group's step (0 nothing done), a
// caught-up group's merge start (1 with the merged proposal as *next), and
// whether a suspended group may take cand.
int peer_relayg_merge_step(struct pfe_peer_t *peer);
int peer_relayg_try_merge(struct pfe_peer_t *peer, struct rts_ifstate **next);
bool peer_relayg_may_deliver(struct pfe_peer_t *peer, struct rts_ifstate *cand);

// A split: the null-terminated members move to connection dest of group to
// (their slots kept); 0, ENOENT (none, or one not the source's), EEXIST (a
// slot taken). With whole set, members are a connection's 64 slots and the
// connection record itself becomes dest (ENOENT when it held no member).
// peer_relayg_do_split
// moves them and makes to's peer continue where from's stands in the
// chain, owing what it owed (seqno_p: the master's proposal number, on the
// backup routing engine).
int peer_relayg_do_peer_move(struct pfe_peer_t **members, struct peer_relayg *from, struct peer_relayg *to,
    struct prg_conn_info *dest, int whole);
int peer_relayg_do_split(struct pfe_peer_t **members, struct peer_relayg *from, struct peer_relayg *to, uint32_t count,
    struct prg_conn_info *dest, int whole, uint32_t *seqno_p);

// The relay prefix in front of every message built while relaying
// (host order; consumed by the relay socket, never sent).
inline constexpr uint32_t PEER_RELAY_FILTER_NONE = 0;
inline constexpr uint32_t PEER_RELAY_FILTER_SLOT = 1;
inline constexpr uint32_t PEER_RELAY_FILTER_SLOT_ANY = 2;
inline constexpr uint32_t PEER_RELAY_FILTER_MEMBERS = 3;
struct peer_relay_prefix {
	uint32_t kind;
	union {
		struct {
			uint32_t slot;
			uint8_t class_mask;
		} slot;
		uint8_t members[RELAYG_MEMBER_BITS / 8];   // by commit-ack bit
	} u;
};
static_assert(sizeof(struct peer_relay_prefix) == PFE_IPC_RELAY_PREFIX_LEN, "the relay prefix is 132 bytes");

// Filters and prefixes (peer_relayg_filter.cc). An index of
// RELAYG_ANY_INDEX means any; type 0 with it takes the bit set given.
inline constexpr uint32_t RELAYG_ANY_INDEX = 0xdeadbeef;
void peer_relayg_filter_start(uint32_t type, struct pfe_peer_t *peer, const uint8_t *bits, uint32_t index);
void peer_relayg_filter_end(struct pfe_peer_t *peer);
uint32_t peer_relayg_get_filter_depth(struct pfe_peer_t *peer);   // filters open
void peer_relayg_check_filter_end(struct pfe_peer_t *peer, uint32_t depth);   // ends one left open
int peer_relayg_slot_owner(uint32_t slot, struct pfe_peer_t *peer, int any, struct pfe_peer_t **member);
struct peer_relay_prefix *peer_relay_prefix_of(void *body);
bool peer_build_ipc_relayg_filter(struct pfe_peer_t *peer, void *body, uint32_t slot, uint8_t class_mask,
    uint32_t kind);
void peer_relayg_update_filter_bitmask(struct pfe_peer_t *peer, uint32_t slot, void *body);
// The members of connection k that a message with this prefix is for,
// within the active filter: 1 when any.
int peer_relayg_conn_member_mask(struct peer_relayg *g, uint32_t k, const struct peer_relay_prefix *pre,
    uint16_t type, uint16_t subtype, uint8_t mask[8]);

// The relay frame in front of a group peer's messages on a connection
// (big-endian).
struct relay_frame_hdr {
	uint16_t type;          // 43
	uint16_t subtype;       // forward
	uint16_t length;        // frame length less 8
	uint8_t flags, status;
	uint8_t mask[8];        // bit (i & 7) of byte (i >> 3): member index i
	uint16_t outer_type;    // 1
	uint16_t outer_zero;
	uint16_t outer_length;  // frame length less 24
	uint16_t outer_zero2;
};
inline constexpr uint32_t RELAY_FRAME_HDR_LEN = 24;
static_assert(sizeof(struct relay_frame_hdr) == RELAY_FRAME_HDR_LEN, "a relay frame header is 24 bytes");

// Sending (peer_relayg_send.cc). A message (header in network order) to
// the members its prefix and the filter choose: 0, or ENOBUFS with the
// message dropped on every connection.
int peer_relayg_send_msg(struct pfe_peer_t *peer, const struct peer_relay_prefix *pre, const uint8_t *msg,
    uint32_t len, uint16_t type, uint16_t subtype, bool one_buffer = true);
int peer_relay_flush_conn(struct prg_conn_info *conn);   // 0 sent, 1 failed
int peer_flush_relayg(struct pfe_peer_t *peer);
struct mbuf *prg_alloc_ipc_mbuf(uint32_t body_len);
void *prg_build_ipc_in_mbuf(uint16_t type, uint16_t subtype, uint8_t marker, uint32_t body_len, struct mbuf **mp);
int prg_socket_send(struct prg_conn_info *conn, struct socket *so, struct mbuf *m);
int prg_conn_send(struct prg_conn_info *conn, struct mbuf *m);
int peer_relayg_send_group_form_done(struct socket *so);
int peer_relayg_send_restart(struct pfe_peer_t *peer, struct prg_conn_info *conn);

// The relay peer types' module events (0 load, 1 unload refused) and the
// interface-card relay's ifstate pre-filter (peertype_relay.cc).
struct module;
int peertype_pfe_relay_modevent(struct module *module, int event, void *arg);
int peertype_pic_relay_modevent(struct module *module, int event, void *arg);
int pic_relay_ifstate_msg_handler(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, uint32_t ifs_type,
    void *object, int prefilter);
// Each relay type's hooks and attribute record, installed in its type record.
int pfe_relay_peer_init(struct pfe_peer_t *peer);
int pic_relay_peer_init(struct pfe_peer_t *peer);
bool pfe_relay_peer_split_send_ok(struct pfe_peer_t *peer, struct ifnet *ifd, uint32_t type);
bool pic_relay_peer_split_send_ok(struct pfe_peer_t *peer, struct ifnet *ifd, uint32_t type);
void pfe_relay_peer_close_cleanup(struct pfe_peer_t *peer);
void pic_relay_peer_close_cleanup(struct pfe_peer_t *peer);
int pfe_relay_peer_resync_handler(const uint8_t *msg, struct pfe_peer_t *peer);
int pic_relay_peer_resync_handler(const uint8_t *msg, struct pfe_peer_t *peer);
extern struct peertype_attr pfe_relay_peer_attrib, pic_relay_peer_attrib;

// Relay messages (major type 43).
inline constexpr uint16_t IPC_MSG_TYPE_RELAY = 43;
inline constexpr uint16_t RELAY_MSG_MEMBER_ATTACH = 1;
inline constexpr uint16_t RELAY_MSG_GROUP_FORM_DONE = 2;
inline constexpr uint16_t RELAY_MSG_GROUP_FORM_ACK = 3;
inline constexpr uint16_t RELAY_MSG_FORWARD = 4;
inline constexpr uint16_t RELAY_MSG_MEMBER_UPDATE = 5;
inline constexpr uint16_t RELAY_MSG_MEMBER_DETACH = 6;
inline constexpr uint16_t RELAY_MSG_MERGE_REQ = 7;
inline constexpr uint16_t RELAY_MSG_MERGE_ACK = 8;
inline constexpr uint16_t RELAY_MSG_MERGE_NACK = 9;
// Merge body (big-endian): from connection id, to connection id, the
// listener slot of the from group's peer, the merge's sequence number.
struct relay_merge_wire {
	uint32_t from_conn_id, to_conn_id, from_slot, merge_seqno;
};
static_assert(sizeof(struct relay_merge_wire) == 16, "a merge body is 16 bytes");
inline constexpr uint16_t RELAY_MSG_MOVE_REQ = 10;
inline constexpr uint16_t RELAY_MSG_MOVE_ACK = 11;
inline constexpr uint16_t RELAY_MSG_MOVE_NACK = 12;
inline constexpr uint16_t RELAY_MSG_RINST_MOVE_REQ = 14;
// Member move request and answer (big-endian): the two connection ids,
// the member count, then one u32 member index per member.
struct relay_member_move_wire {
	uint32_t from_conn_id, to_conn_id;
	uint8_t count, zero[3];
};
static_assert(sizeof(struct relay_member_move_wire) == 12, "a member move header is 12 bytes");

// Member-detach body (big-endian on the wire).
struct relay_member_detach_wire {
	uint32_t peer_type;
	uint32_t peer_index;
	uint16_t member_idx;
	uint16_t reserved;
};
static_assert(sizeof(struct relay_member_detach_wire) == 12, "member detach body is 12 bytes");
inline constexpr uint32_t RELAY_MEMBER_ATTACH_HDR_LEN = 8;   // member index, management address

// Group information (subtype 13, big-endian): what a relay instance's new
// control connection is told of the waiting groups its connections had.
inline constexpr uint16_t RELAY_MSG_GROUP_INFO = 13;
inline constexpr uint32_t RELAY_GROUP_INFO_GROUPS = 16, RELAY_GROUP_INFO_MEMBERS = 128;
struct relay_group_info_group {
	uint32_t cp_seq, cp_alt_seq, cm_seq;
	uint16_t conn_id;       // low 16 bits
	uint16_t peer_type;
};
struct relay_group_info_member {
	uint32_t peer_type, peer_index;
	uint16_t member_idx;
	uint16_t conn_id;       // low 16 bits
};
struct relay_group_info_wire {
	uint8_t ngroups, zero;
	uint16_t nmembers, vks, zero2;
	struct relay_group_info_group groups[RELAY_GROUP_INFO_GROUPS];
	struct relay_group_info_member members[RELAY_GROUP_INFO_MEMBERS];
};
static_assert(sizeof(struct relay_group_info_group) == 16, "a group entry is 16 bytes");
static_assert(sizeof(struct relay_group_info_member) == 12, "a member entry is 12 bytes");
static_assert(sizeof(struct relay_group_info_wire) == 1800, "group information is 1800 bytes");
int peer_relayg_send_group_info(struct socket *so, uint32_t rinst, uint16_t vks);

int relay_pfe_msg_handler(const uint8_t *msg, int slot);

// Sysctl text of every group (the relayg_dump node), for in-kernel callers.
int dump_relayg(uint32_t type, uint16_t vks, struct sysctl_req *req);

// The peer-relay socket family (peer_relay_usrreq.cc): the control block
// of a relay socket, and its requests.
struct peer_relay_pcb {
	struct socket *prp_socket;
	uint16_t prp_family;
	uint16_t prp_protocol;
	struct peer_relayg *prp_relayg;   // set by peer_create_relayg
};
extern u_long peer_relay_sendspace;
int peer_relay_socket_attach(struct socket *so, int proto, struct thread *td);
void peer_relay_socket_detach(struct socket *so);
int peer_relay_socket_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr, struct mbuf *control,
    struct thread *td);

// The listener's relay hooks: 1 = give the peer a record of its own (always
// without relay groups); EINVAL without a socket or for a record no group.
int pfe_peer_need_alloc(const struct pfe_peer_info *info, struct pfe_peer_t **group);
int pfe_peer_attach_new_socket(struct pfe_peer_t *group, struct socket *so, uint32_t index, uint16_t vksid);

#endif
