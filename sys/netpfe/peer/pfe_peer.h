#ifndef _NETPFE_PFE_PEER_H_
#define _NETPFE_PFE_PEER_H_

// The forwarding-engine peer manager: one record and one proxy thread per
// peer (forwarding engine, interface card, other routing engine), the
// listener that identifies them, and what is sent to them.
//
// Locks: every field of a peer record, the listener table, the VKS tables
// and the type registry are guarded by Giant (the proxy threads, the
// listener, the flush callouts and the routing-socket writers hold it).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/callout.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

struct mbuf;
struct proc;
struct socket;
struct sockaddr;
struct thread;

MALLOC_DECLARE(M_PFEIPC);
MALLOC_DECLARE(M_PFESTAT);

// Close reasons (the ones this code sets).
inline constexpr int PFE_CLOSE_NONE = 0;
inline constexpr int PFE_CLOSE_SLAVE = 1;
inline constexpr int PFE_CLOSE_RECONNECT_TIMEOUT = 3;
inline constexpr int PFE_CLOSE_PSEUDO = 4;
inline constexpr int PFE_CLOSE_SOCKET_ERROR = 5;
inline constexpr int PFE_CLOSE_MASTER_RE_PEER = 6;
inline constexpr int PFE_CLOSE_NO_GLOBAL_MASTER = 7;
inline constexpr int PFE_CLOSE_HARD_RESTART = 9;
inline constexpr int PFE_CLOSE_RELAY_MERGE = 11;
inline constexpr int PFE_CLOSE_RELAY_DETACH = 12;
inline constexpr int PFE_CLOSE_RELAY_SPLIT = 13;
inline constexpr int PFE_CLOSE_RELAY_GENERIC = 14;
inline constexpr int PFE_CLOSE_GENERIC = 15;
inline constexpr int PFE_CLOSE_SEND_FAILED = 17;
inline constexpr int PFE_CLOSE_NO_MEMORY = 18;
inline constexpr int PFE_CLOSE_INVALID_STACK_MEMBER = 19;
inline constexpr int PFE_CLOSE_EXCESS_IFCLIENTS = 20;
inline constexpr int PFE_CLOSE_UNKNOWN = 22;   // also: the board's limits re-tuned

// pfe_flags.
inline constexpr uint8_t PFE_F_SOCK_CLOSE = 0x01;
inline constexpr uint8_t PFE_F_REWALK = 0x04;
inline constexpr uint8_t PFE_F_NO_RECONNECT = 0x08;
inline constexpr uint8_t PFE_F_SLOT_GIVEN_UP = 0x10;
inline constexpr uint8_t PFE_F_CLOSING = 0x20;
inline constexpr uint8_t PFE_F_COUNTED = 0x80;

// Peer types.
inline constexpr uint32_t PFE_PEER_TYPE_UNKNOWN = 0;
inline constexpr uint32_t PFE_PEER_TYPE_SLAVE_RE = 7;
inline constexpr uint32_t PFE_PEER_TYPE_LCC_RE = 12;
inline constexpr uint32_t PFE_PEER_TYPE_PFE_RELAY = 31;
inline constexpr uint32_t PFE_PEER_TYPE_PIC_RELAY = 32;
inline constexpr uint32_t PFE_PEER_TYPE_MAX = 35;

// Capability bits of a peer type.
inline constexpr uint32_t PEERTYPE_CAP_NO_SEARCH = 0x001;
inline constexpr uint32_t PEERTYPE_CAP_FWD_HW = 0x002;
inline constexpr uint32_t PEERTYPE_CAP_FOREIGN_STATS = 0x004;
inline constexpr uint32_t PEERTYPE_CAP_NH_HOME = 0x008;
inline constexpr uint32_t PEERTYPE_CAP_EXPLICIT_RESYNC = 0x010;
inline constexpr uint32_t PEERTYPE_CAP_VIA_LCC = 0x020;
inline constexpr uint32_t PEERTYPE_CAP_ISSU_TTP = 0x040;
inline constexpr uint32_t PEERTYPE_CAP_AGG_STATS = 0x080;
inline constexpr uint32_t PEERTYPE_CAP_FORCE_MEDIA = 0x200;
inline constexpr uint32_t PEERTYPE_CAP_ISSU_SPLIT = 0x400;

// VKS domains.
inline constexpr uint16_t VKS_GLOBAL = 0;
inline constexpr uint16_t VKS_LOCAL = 1;
inline constexpr uint16_t VKS_ANY = 0xffff;

// ---- Messages and framing (pfe_ipc.cc) ----

inline constexpr uint16_t IPC_MSG_TYPE_HEADER = 1;
inline constexpr uint16_t IPC_MSG_TYPE_PEER_CTL = 10;
inline constexpr uint8_t IPC_FLAGS_ACK = 0xA1;
inline constexpr uint8_t IPC_FLAGS_NOACK = 0x21;
inline constexpr uint8_t IPC_FLAGS_TLV = 0x10;
inline constexpr uint32_t PFE_IPC_HDR_LEN = 8;
inline constexpr uint32_t RE_IPC_HDR_LEN = 24;
inline constexpr uint32_t PFE_IPC_RELAY_PREFIX_LEN = 132;
inline constexpr uint32_t PFE_MAX_IPC_SEND = 16376;
inline constexpr uint32_t RE_IPC_MAX_MSG = 524288;
inline constexpr uint32_t IF_PFE_MSG_MAX_BYTES = 16384;

// An inner message header as builders leave it and receivers see it: host
// order in memory, converted to network order only on the wire.
struct pfe_ipc_hdr {
	uint16_t type;
	uint16_t subtype;
	uint16_t length;     // padded body length
	uint8_t flags;
	uint8_t status;
};
static_assert(sizeof(struct pfe_ipc_hdr) == 8, "inner header is 8 bytes");

// The outer header at the start of every socket write to a peer, as on the
// wire (big-endian): type IPC_MSG_TYPE_HEADER, the bytes that follow it.
struct __attribute__((packed)) pfe_ipc_frame_hdr {
	uint8_t type[2];
	uint8_t subtype[2];
	uint8_t length[2];
	uint8_t flags;
	uint8_t status;
};
inline constexpr uint32_t PFE_IPC_FRAME_HDR_LEN = sizeof(struct pfe_ipc_frame_hdr);
static_assert(PFE_IPC_FRAME_HDR_LEN == 8, "outer header is 8 bytes");

// The routing-engine header: an inner header and the fragment fields.
struct re_ipc_hdr {
	struct pfe_ipc_hdr hdr;
	uint16_t format;
	uint16_t more;
	uint32_t total;
	uint32_t frag_len;
	uint32_t offset;
};
static_assert(sizeof(struct re_ipc_hdr) == 24, "routing-engine header is 24 bytes");



// ---- Peer types (peertype.cc) ----

struct pfe_peer_t;
struct ifnet;
struct ifd_t;
struct rts_marker;
struct pfe_peer_rcv_info_rec;

struct peertype_attr {
	uint32_t capabilities;
	uint16_t max_index;
};

struct peertype_ops {
	const struct peertype_attr *attributes;
	const char *name;
	uint32_t max_msg_size;                // 0: PFE_MAX_IPC_SEND
	uint32_t sndbuf_size;                 // 0: left as the socket has it
	uint8_t stats_flags;
	uint8_t fw_kinds;
	uint8_t ifs_hook_flags;               // bit 0: the ifstate hook runs before the slot
	uint8_t postpone;
	bool (*split_send)(struct pfe_peer_t *peer, struct ifnet *ifd, uint32_t type);
	void (*close)(struct pfe_peer_t *peer);
	int (*ifs_hook)(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, uint32_t ifs_type,
	    void *object, int prefilter);
	bool (*ifd_stats)(struct pfe_peer_t *peer, struct ifd_t *ifd);   // asked for the device's statistics
	uint32_t (*slot_set)(uint16_t type, uint16_t subtype, struct pfe_peer_t *peer);
	int (*resync)(const uint8_t *msg, struct pfe_peer_t *peer);
};

typedef int (*peertype_init_t)(struct pfe_peer_t *peer);

struct peertype_info_entry {
	peertype_init_t init;
	const struct peertype_attr *attributes;
};
extern struct peertype_info_entry peertype_info[PFE_PEER_TYPE_MAX];
extern const char *const peertypes[PFE_PEER_TYPE_MAX];

void peertype_register(uint32_t type, peertype_init_t init, const struct peertype_attr *attributes);
void peertype_unregister(uint32_t type);
bool peertype_registered(uint32_t type);
uint16_t pfe_type_max_index(uint32_t type);
bool peertype_is_capab(uint32_t type, uint32_t bits);
bool peertype_is_capab_link_protect(uint32_t type, uint32_t bits);
int peertype_init(struct pfe_peer_t *peer);
const char *pfe_peer_type_name(const struct pfe_peer_t *peer);


// The ifstate kernel glue this code uses (rtsock_ifstate_kern.cc,
// rtsock_ifstate_trace.cc, rtsock_wakeup.cc).
int rts_ifstate_wait_dump_end(int arg);
void rts_ifstate_trace_event_cstring(const char *format, ...);

// ---- Messages (pfe_ipc.cc) ----

void *peer_build_ipc(struct pfe_peer_t *peer, uint16_t type, uint16_t subtype, uint32_t len);
void *peer_build_ipc_ack(struct pfe_peer_t *peer, uint16_t type, uint16_t subtype, uint32_t len, uint8_t ack);
void *peer_re_build_ipc(uint16_t type, uint16_t subtype, uint32_t len);
void peer_free_ipc(void *body);
void peer_release_ipc(struct pfe_peer_t *peer, void *body);
struct pfe_ipc_hdr *peer_ipc_hdr(struct pfe_peer_t *peer, void *body);
uint32_t pfe_max_ipc_send(const struct pfe_peer_t *peer);
const char *pfe_ipc_get_type_string(uint32_t type);
const char *pfe_ipc_get_error_string(uint32_t code);
uint32_t pfe_ipc_max_size(void);
uint32_t pfe_ipc_unfrag_max_size(void);
bool pfe_ipc_sz_ok_to_send(uint32_t len);
void pfe_ipc_stats_tx_increment(struct pfe_peer_t *peer, uint32_t type, uint32_t subtype);
void pfe_ipc_stats_rx_increment(struct pfe_peer_t *peer, uint32_t type, uint32_t subtype);
void pfe_ipc_stats_free(struct pfe_peer_t *peer);
void pfe_peer_msg_type_rcv_copy(const void *src, void *dst);
bool peer_input_pending(struct pfe_peer_t *peer, struct socket **so_out);
bool peer_input_pending_internal(struct pfe_peer_t *peer, struct socket **so_out);
bool peer_socket_input_pending(struct pfe_peer_t *peer, struct socket *so);   // that socket of the peer
int if_pfe_msg_handler(struct mbuf *frame, int slot);
// One record (at most `limit` bytes) off a socket without waiting: 0 with
// the chain (null at end of stream), or an errno.
int pfe_so_receive(struct socket *so, int32_t limit, struct mbuf **mp);
extern uint32_t current_if_pfe_msg_length;
// Relaying on or off (net.pfe.ipc_relay, a start-up choice: EBUSY once
// the listener table exists).
int pfe_set_relay(int on);

// The dispatcher of received inner messages (pfe_peer_msg.cc). A handler
// gets the message (header in host order, then the body) and the slot.
typedef int (*pfe_peer_msg_fn)(const uint8_t *msg, int slot);
int pfe_peer_msg_handler(struct pfe_peer_t *peer, const uint8_t *msg);
void pfe_peer_msg_register(uint16_t type, pfe_peer_msg_fn fn);
static inline const struct pfe_ipc_hdr *pfe_msg_hdr(const uint8_t *msg)
{
	return reinterpret_cast<const struct pfe_ipc_hdr *>(msg);
}
static inline const uint8_t *pfe_msg_body(const uint8_t *msg) { return msg + PFE_IPC_HDR_LEN; }

// ---- Records, states, proxy threads (fwmdan_peer.cc) ----

extern const char *const pfe_class_strings[4];
extern const char *const pfe_mgmt_state_strings[8];
extern uint32_t pfe_listener_count;
extern int pfe_reconnect_hz, pfe_pause_hz, ifs_upd_chunk_sz, ifs_upd_sleep, peer_rcv_bufsize;

const char *pfe_peer_close_reason_string(int reason);
const char *pfe_mgmt_state_string(uint32_t state);
// The port engines and the backup routing engine connect to (it differs
// while relaying).
uint16_t pfe_listen_port(void);
struct pfe_peer_t *pfe_peer_alloc(struct socket *so, uint32_t type, uint32_t index, uint32_t mgmt_addr,
    uint8_t rdp_peer, uint8_t relayg_member, uint8_t split_dest, uint16_t vksid);
int pfe_peer_attach(struct pfe_peer_t *peer, uint32_t type, uint32_t index);
void pfe_peer_detach(struct pfe_peer_t *peer);
void pfe_peer_close(struct pfe_peer_t *peer);
// A stacked platform's engine index names a valid stack member.
bool pfe_peer_stack_member_valid(uint32_t index);
void pfe_peer_adjust_state(struct pfe_peer_t *peer);
void pfe_listener_disconnect(struct pfe_peer_t *peer);
void pfe_peer_free(struct pfe_peer_t *peer);
void pfe_peer_mark_close(struct pfe_peer_t *peer);
void pfe_peer_mark_socket_close(struct pfe_peer_t *peer);
void pfe_peer_mark_close_all(uint16_t vksid);
// After the engines' master word of a VKS moved: keep (the new word) set
// takes the peers over, clear marks every one for closing.
void cleanup_peers(uint16_t vksid, uint8_t keep);
void cleanup_peers_hook(int domain, uint8_t keep);   // the mastership's hook
void pfe_peer_close_index_vks(uint32_t index, uint16_t vksid, int reason);
// Every peer that is a backup routing engine, closed for this reason.
void pfe_slave_peer_close_all(int reason);
// Closes the connection of a card's own peer when the card goes.
void fwmdan_close_pic_peer(struct pfe_peer_t *peer);
void peer_socket_close(struct pfe_peer_t *peer);
void pfe_peer_update_mgmt_state(struct pfe_peer_t *peer, uint32_t state);
void pfe_peer_set_timeout(struct pfe_peer_t *peer, void (*fn)(void *), void *arg, int seconds);
void pfe_peer_clear_timeout(struct pfe_peer_t *peer);
void pfe_peer_deactivate_timeout(struct pfe_peer_t *peer);
void pfe_peer_reconnect_timeout(struct pfe_peer_t *peer);
void pfe_peer_reconnect_timeout_func(void *peer);
void peer_proxy(void *peer);
// One pass of a proxy; false when it ended in a wait it was woken from, or
// delivered what its peer had waiting (the proxy then starts the next pass
// without yielding first).
bool peer_master_work(struct pfe_peer_t *peer);
bool if_pfe_state_open(const struct pfe_peer_t *peer);
bool if_pfe_state_active(const struct pfe_peer_t *peer);
bool if_pfe_state_ttp_ready(const struct pfe_peer_t *peer);
bool peer_on_proxy_thread(const struct pfe_peer_t *peer);
void pfe_peer_wakeup_proxy(struct pfe_peer_t *peer);
void pfe_peer_init(void);
static inline uint32_t peer_class(const struct pfe_peer_t *p) { return p->pfe_class; }
static inline uint16_t peer_vksid(const struct pfe_peer_t *p) { return p->pfe_vksid; }
static inline uint32_t peer_type(const struct pfe_peer_t *p) { return p->pfe_type; }
static inline uint32_t peer_get_generation(const struct pfe_peer_t *p) { return p->pfe_generation; }
static inline void peer_set_pause_retry(struct pfe_peer_t *p, uint32_t t)
{
	p->pfe_pause_retry = 1;
	p->pfe_pause_ticks = t;
}
bool pfe_session_required(const struct pfe_peer_t *peer, uint32_t ifs_type);
void pfe_session_start(struct pfe_peer_t *peer, uint32_t ifs_type);
// Platform: may a lost peer reconnect (null: yes).
extern bool (*pfe_platform_reconnect_ok)(struct pfe_peer_t *peer);

// ---- Tables and lookups (pfe_peer_table.cc) ----

extern struct pfe_peer_t **pfe_listeners;      // max_listeners slots
extern uint32_t pfe_listeners_hi;             // no peer at or above this slot
extern uint32_t max_listeners, max_local_listeners, max_relayg_member_listeners;
extern uint32_t max_local_relayg_member_listeners, max_listeners_per_fpc, max_listeners_per_pic;
extern uint64_t pfe_update_single_ifstate;
extern uint8_t pfe_peer_has_hw_firewall;
bool pfe_vks_enabled(void);
struct pfe_peer_t ***vks_get_pfe_peers(uint16_t vksid);
struct pfe_peer_t **vks_get_pfe_peers_of_type(uint16_t vksid, uint32_t type);
struct pfe_peer_t *vks_get_pfe_peer(uint16_t vksid, uint32_t type, uint32_t index);
int vks_set_pfe_peer(uint16_t vksid, uint32_t type, uint32_t index, struct pfe_peer_t *peer);
int vks_alloc_pfe_peers_of_type(uint16_t vksid, uint32_t type);
struct pfe_peer_t *pfe_peer_lookup_vks(uint16_t vksid, uint32_t type, uint32_t index);
struct pfe_peer_t *pfe_peer_lookup_vks_any(uint32_t type, uint32_t index);
bool peer_type_exists_vks(uint32_t type, uint16_t vksid);
bool peer_type_exists_vks_any(uint32_t type);
struct pfe_peer_t *peer_type_slot_to_peer(uint32_t type, uint32_t slot, uint16_t vksid);
struct pfe_peer_t *pfe_index_to_peer(int slot);
struct pfe_peer_t *pfe_listener_index_to_peer(int slot);
uint32_t pfe_listener_index_to_type(int slot);
uint32_t pfe_listener_index_to_peer_index(int slot);
int pfe_peer_index_to_start_time(int slot, uint32_t *out);
int pfe_peer_active_get_addr_vks(uint16_t vksid, uint32_t type, uint32_t index, uint32_t *addr, uint16_t *iri);
void pfe_peer_msg_type_rcv_clear(void *modes);
int pfe_msg_peer_receive_info(const uint8_t *msg, int slot);
void pfe_peer_msg_type_rcv_update(void);
bool pfe_hw_has_firewall(void);
int get_pfe_peer_client_num(const struct pfe_peer_t *peer);
void pfe_peer_tables_init(void);
void pfe_peer_tables_release(struct pfe_peer_t *peer);
bool pfe_vks_match(uint16_t a, uint16_t b);
void pfe_peer_info_rcv_decode(const uint8_t *p, struct pfe_rcv_info *rcv);

// ---- Listener and identification (fwmdan_listener.cc) ----

// The pending connection of the listener.
struct pfe_pending_conn {
	struct pfe_pending_conn *next;
	struct pfe_pending_conn **prev;
	struct socket *so;
	struct sockaddr *addr;
	struct callout open_timer;           // 300 seconds
	uint32_t tnp_addr;
	uint16_t rtb_id;
	int timer_fired;
	uint8_t dropped;                     // an older-form message was dropped
};

// The plain peer-information body, as decoded.
struct pfe_peer_info {
	uint64_t uptime_ms;
	uint32_t data1, data2;
	uint32_t type, index, slot, pclass;
	uint32_t record_acks;
	uint32_t reconnect_seq;
	uint32_t unused;
	uint8_t compressed_ack, pic_peer;
	uint16_t vksid;
	uint32_t netif_arg;
	uint32_t flags;
	struct pfe_rcv_info rcv;
};
inline constexpr uint32_t PFE_PEER_INFO_LEN = 56 + PFE_RCV_INFO_LEN;
inline constexpr uint32_t PFE_INFO_F_NO_RECONNECT = 0x01;
inline constexpr uint32_t PFE_INFO_F_NO_CLIENT_OPEN = 0x10;

// Listener counters, in order.
struct pfe_listener_stats {
	uint32_t unused0;
	uint32_t failures;
	uint32_t unused2;
	uint32_t refusals;
	uint32_t idle_timeouts;
};
extern struct pfe_listener_stats if_pfe_tnp_listener_stats;

// Where the listener listens (family 38, sequenced packets, RDP, port
// bytes 03 fc); a test may point it at another connection family.
struct pfe_listen_params {
	int family, type, proto;
	int (*fill_addr)(struct sockaddr *sa, size_t len);   // null: the TNP address
	uint32_t (*peer_addr)(const struct sockaddr *sa);   // null: TNP address bytes 2..5
	bool (*neighbor_ok)(uint32_t addr);                  // null: every address is accepted
};
extern struct pfe_listen_params pfe_listen_params;
extern struct socket *pfe_mgmt_bind;
extern int pfe_listener_open_timeout_secs;

void pfe_listener_init(void);
struct pfe_peer_t **pfe_listener_alloc(uint32_t type, uint32_t index, uint32_t mgmt_addr, uint8_t relayg_member,
    uint16_t vksid);
void pfe_listener_free(struct pfe_peer_t **slot);
struct pfe_peer_t *pfe_listener_find_by_type(uint32_t type, uint32_t index, uint16_t vksid);
struct pfe_peer_t *pfe_listener_find_by_address(uint32_t addr);
struct pfe_peer_t *pfe_listener_find_by_address_and_type(uint32_t addr, uint32_t type, uint16_t vksid);
// The peer that answers for a TNP address: the address's own on this
// chassis (*is_local_out 1), else the routing engine of the address's chassis.
struct pfe_peer_t *pfe_peer_get_remote_peer(uint32_t addr, int *is_local_out);
struct pfe_peer_t *pfe_listener_lookup_peer_locked(uint16_t vksid, uint32_t pclass, uint32_t type, int *position);
bool peer_type_is_fpc_replacable(uint32_t type);
int pfe_peer_info_decode(const uint8_t *body, uint32_t len, struct pfe_peer_info *info);
int if_pfe_peek_peer_info(struct pfe_pending_conn *entry, int kind, struct pfe_listener_stats *counters,
    struct pfe_peer_t **peer_out, int *attached_out);
int pfe_msg_peer_info(const uint8_t *msg, int slot);
int pfe_msg_peer_info_idl(const uint8_t *msg, int slot);
int pfe_msg_peer_info_post_decode(const struct pfe_peer_info *info, int slot, int register_now);
void pfe_peer_update_peerinfo(struct pfe_peer_t *peer, const struct pfe_peer_info *info);
void if_pfe_close(int soft);
void if_pfe_reset(void);
void if_pfe_listen(void *);
void pfe_listener_wakeup(void);

// ---- Send buffers (peer_send.cc) ----

int peer_send(struct pfe_peer_t *peer, void *body);
int peer_send_ipc(struct pfe_peer_t *peer, void *header, uint32_t length);
int peer_alloc_buffer(struct pfe_peer_t *peer);
int peer_flush(struct pfe_peer_t *peer);
void peer_real_flush(struct pfe_peer_t *peer);
void peer_real_flush_send(struct pfe_peer_t *peer);
void peer_mark_flush(struct pfe_peer_t *peer);
void peer_flusher(void *peer);
void peer_flusher_untimeout(struct pfe_peer_t *peer);
void peer_free_outbuf(struct pfe_peer_t *peer);
bool peer_socket_writeable(struct pfe_peer_t *peer, int caller);
int peer_check_socket_writeable(struct pfe_peer_t *peer);
bool peer_split_send_ok(struct ifnet *ifd, struct pfe_peer_t *peer, uint32_t type, uint32_t index);
void peer_cp_enqueue(int kind);
// The backup routing engine's re-insert credit, refilled once a second.
extern int re_ifs_tokenrate, re_ifs_bucketsize, re_ifs_credit;
void pfe_update_ifs_token_buckets(void);
// The backups' switchover readiness (peer_commit.cc): the chassis' and the
// local VKS's, and the setter slave_check_set_zvlt_ready uses.
extern int is_slave_peer_zvlt_ready, is_local_slave_peer_zvlt_ready;
void update_slave_peer_zvlt_status(int ready, uint16_t vksid);
int get_is_slave_peer_zvlt_ready(void);

// The backup routing engine's record per VKS (peer_slave.cc): set when it
// registers as ifstate client, cleared when that client closes.
struct ifl_t;
struct iff_t;
extern struct pfe_peer_t *slave_peers[2];
extern int issu_switchover_ready;
struct pfe_peer_t *get_slave_peer(uint16_t vksid);
void add_slave_peer(struct pfe_peer_t *peer);
void clear_slave_peer(struct pfe_peer_t *peer);
bool slave_update_vector_exists_for_ifstate(uint32_t type);
// How much the chain compressed for the backup (net.pfe.slave_sync_upd_stats
// on): records changed again while queued, and of them those still pending
// for it, while it was in Resync and while Online.
struct slave_sync_stats {
	uint32_t resync_changes, resync_compressed, online_changes, online_compressed;
};
extern struct slave_sync_stats slave_sync_stats[2];
extern int pfe_slave_sync_upd_stats, pfe_slave_rdp_win_size, pfe_slave_tcp_buf_size, pfe_slave_sync_update;
void slave_sync_update_stats(struct rts_ifstate *ifs);
// The aggregate next-hop code's backup updates of a unit and a family
// (null: nothing to do).
extern int (*rt_pfe_agg_slave_update_ifl_fn)(struct pfe_peer_t *peer, int op, struct ifl_t *ifl);
extern int (*rt_pfe_agg_slave_update_iff_fn)(struct pfe_peer_t *peer, int op, struct iff_t *iff);
void pktfd_cleanup_umodem_disconnect_call(void);
inline constexpr uint32_t PEER_OUTBUF_HEADROOM = 584;

// ---- Send masks (peer_mask.cc) ----

struct peer_send_ctx;

// A set of listener slots: the peers a request goes to and answers from
// (pfestat_mask.cc).
inline constexpr uint32_t PFESTAT_MASK_BITS = 1024;
struct pfestat_mask {
	uint32_t nbits;
	uint64_t w[PFESTAT_MASK_BITS / 64];
};
void pfestat_mask_init(struct pfestat_mask *m, uint32_t nbits);
static inline bool pfestat_mask_test(const struct pfestat_mask *m, uint32_t i)
{
	return i < m->nbits && (m->w[i / 64] >> (i % 64) & 1) != 0;
}
static inline void pfestat_mask_set(struct pfestat_mask *m, uint32_t i)
{
	if (i < m->nbits)
		m->w[i / 64] |= 1ull << (i % 64);
}
static inline void pfestat_mask_clear(struct pfestat_mask *m, uint32_t i)
{
	if (i < m->nbits)
		m->w[i / 64] &= ~(1ull << (i % 64));
}
bool pfestat_mask_empty(const struct pfestat_mask *m);
uint32_t pfe_stat_get_max_peer(void);
int peer_get_send_mask(uint32_t type, uint32_t subtype, const struct peer_send_ctx *ctx, struct pfestat_mask *mask);
int peer_get_multi_slot_ifs_mask(uint32_t type, uint32_t subtype, uint32_t slot, uint8_t class_mask,
    struct pfestat_mask *mask, struct rts_ifstate *record);
int peer_get_slot_sync_send_ifs_mask(uint32_t type, uint32_t subtype, uint32_t slot, uint8_t class_mask,
    struct pfestat_mask *mask, struct rts_ifstate *record);
// Peers whose type answers no for the device's statistics leave the set.
void peer_update_mask_need_send_ifd_ipc(struct pfestat_mask *mask, struct ifd_t *ifd);
int peer_get_multi_stats_ifs_mask(uint32_t type, uint32_t subtype, uint32_t slot, uint8_t class_mask,
    struct pfestat_mask *mask, struct rts_ifstate *record);
int peer_clients_seen_add_skip_resync(const struct pfestat_mask *mask, struct rts_ifstate *record,
    struct pfestat_mask *out);
int peer_send_multi(const struct pfestat_mask *mask, void *body);
int peer_flush_multi(const struct pfestat_mask *mask);
// A decoded routing-socket request (left to the caller) encoded once and
// sent to the peers that serve (type, subtype, slot, class mask, record)
// and have room, then flushed: 0, 12 when one has no room or no message
// can be made, or the peer set's error. mask returns the peers sent to;
// with keep, only the peers it keeps are sent to.
struct rts_idl_head;
int peer_send_multi_stats_idl(struct rts_idl_head *msg, uint16_t type, uint16_t subtype, uint32_t slot,
    uint8_t class_mask, struct pfestat_mask *mask, struct rts_ifstate *record,
    bool (*keep)(const struct pfe_peer_t *peer) = nullptr);

struct peer_send_ctx {
	struct pfe_peer_t *peer;
	struct pfe_peer_t *skip_peer;
	uint16_t slot;
	uint8_t slot_restrict;
	uint8_t class_mask;
	uint16_t vksid;
};
bool peer_send_mask(uint32_t type, uint32_t subtype, struct pfe_peer_t *peer, const struct peer_send_ctx *ctx);
bool peer_send_mask_common(uint32_t type, uint32_t subtype, struct pfe_peer_t *peer,
    const struct peer_send_ctx *ctx);
bool peer_need_send(struct pfe_peer_t *peer, uint32_t type, uint32_t subtype, uint32_t slot, uint8_t slot_restrict,
    uint8_t class_mask);
uint8_t num_peers_interested_in_msg(uint32_t type, uint32_t subtype, struct pfe_peer_t **peers_out, uint32_t max);
uint32_t pfe_peer_count_nexthop_interests(void);
bool peer_receives_ifl(const struct pfe_peer_t *peer);

// ---- Update vectors and delivery (peer_update.cc) ----

typedef int (*peer_update_slot_t)(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
inline constexpr uint32_t PEER_UPDATE_NSLOTS = 55;
extern peer_update_slot_t pfe_peer_update_vector[PEER_UPDATE_NSLOTS];
extern peer_update_slot_t re_peer_update_vector[PEER_UPDATE_NSLOTS];
extern peer_update_slot_t *peer_update_vectors[3];
// What a pseudo peer's swept records still do on the backup.
extern peer_update_slot_t pfe_slave_update_vector[PEER_UPDATE_NSLOTS];
int ifl_slave_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int iff_slave_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
// The operation (1 add, 2 change, 3 delete, 0 none) of a client's op bits.
int peer_ifs_ops_to_op(int ops);
// Backup work of a pseudo peer's proxy: false when it should be asked again.
bool peer_slave_work(struct pfe_peer_t *peer);
extern int sync_update_ticks;
extern int peer_reg_max_retry;   // veto waits of a registration without a client number
void peer_update_vector_register(uint32_t pclass, peer_update_slot_t *table);
int peer_register_as_ifclient(struct pfe_peer_t *peer);
// The firewall slot's scratch memory, size zeroed bytes on first use; null
// for any other slot or when memory is short.
void *peer_get_update_context(struct pfe_peer_t *peer, uint32_t slot, uint32_t size);
void pfe_free_update_context(struct pfe_peer_t *peer);
void peer_unregister_ifclient(struct pfe_peer_t *peer);

// The backup routing engine's mirrored peers (peer_pseudo.cc): a peer
// record without a socket per engine of the master, driven by the master's
// commit-proposal reports.
struct pfe_peer_rcv_info_rec;
struct rts_commit_relay_conn_tlv_rec;
struct pseudo_peer_stats {
	uint32_t attached, enqueued, advanced, swept, detached, refused;
};
extern struct pseudo_peer_stats pseudo_peer_stats;
struct pfe_peer_t *peer_alloc_slave(uint32_t type, uint32_t index, uint32_t tnp_addr, uint32_t slot, uint32_t peer_class,
    const struct pfe_peer_rcv_info_rec *rcv, uint32_t event_time, uint32_t af, uint8_t open_flag, uint16_t vks,
    uint16_t iri);
int pseudo_peer_change(uint32_t type, uint32_t index, uint16_t vks, uint8_t flags, uint32_t seq,
    const struct rts_commit_relay_conn_tlv_rec *relay);
void peer_sweep_walk(struct pfe_peer_t *peer);
// The backup's forwarding of engines' acknowledgements, out of chain order
// (peer_update.cc).
void peer_slave_oob_work(struct pfe_peer_t *peer, int caller);
void peer_set_ifs_interests(struct pfe_peer_t *peer);
struct rts_ifstate_client *peer_ifs_client(struct pfe_peer_t *peer);
// The peer's pending change bits on a record, one a sub-record.
uint32_t peer_ifs_flags_get(struct pfe_peer_t *peer, struct rts_ifstate *ifs);
int peer_updatable(struct pfe_peer_t *peer, struct rts_ifstate **record_out, int caller);
int peer_deliver_msg(struct pfe_peer_t *peer, struct rts_ifstate *record, int caller);
int peer_update_synchronous(struct pfe_peer_t *peer, int caller, int start_ticks);
void peer_update_synchronous_all(uint8_t kind);
void peer_prod_all_check(int flag);
void peer_ifstate_wakeup(struct rts_ifstate_client **owner);
void peer_set_ack_required(struct pfe_peer_t *peer);
int get_elapsed_ticks(int t0);

// ---- Peer control messages (pfe_msg.cc) ----

// What an engine entering resynchronisation is offered again besides the
// chain (the configuration relay fills it): 0, or an errno that closes it.
extern int (*pfe_peer_resync_hook)(struct pfe_peer_t *peer);

inline constexpr uint16_t PFE_MSG_PEER_INFO = 1;
inline constexpr uint16_t PFE_MSG_PEER_INFO_REPLY = 2;
inline constexpr uint16_t PFE_MSG_RESYNC_CMD = 9;
inline constexpr uint16_t PFE_MSG_RESYNC_ACK = 10;
inline constexpr uint16_t PFE_MSG_SET_KNOB = 11;
inline constexpr uint16_t PFE_MSG_IFSTATE_RECORD = 12;
inline constexpr uint16_t PFE_MSG_PEER_ACK = 13;
inline constexpr uint16_t PFE_MSG_SWITCHOVER_STATE = 14;
inline constexpr uint16_t PFE_MSG_LINK_STATE = 18;
inline constexpr uint16_t PFE_MSG_RECEIVE_INFO = 29;
inline constexpr uint16_t PFE_MSG_PEER_INFO_CMD_IDL_V1 = 30;
inline constexpr uint16_t PFE_MSG_RESYNC_CMD_IDL = 31;
inline constexpr uint16_t PFE_MSG_PEER_ACK_IDL = 32;
inline constexpr uint16_t PFE_MSG_PEER_INFO_CMD_IDL = 34;
inline constexpr uint16_t PFE_MSG_FIB_READY = 51;
inline constexpr uint32_t PFE_MSG_PEER_ACK_LEN = 24;
extern uint32_t qzv_cnh_pfe_type;

int pfe_msg_handler(const uint8_t *msg, int slot);
int pfe_msg_send_peer_info_reply(struct pfe_peer_t *peer);
int pfe_msg_resync_ack(struct pfe_peer_t *peer, uint8_t value);
int pfe_msg_set_knob(struct pfe_peer_t *peer, uint32_t knob, uint32_t value);
int pfe_msg_switchover_state(struct pfe_peer_t *peer, uint32_t state, uint32_t argument);
int pfe_msg_ifstate_record(struct pfe_peer_t *peer, uint32_t phase, uint32_t argument);
int pfe_msg_peer_ack(struct pfe_peer_t *peer, uint32_t handle_low, uint32_t handle_high, uint32_t sequence,
    uint32_t extra);
int pfe_msg_peer_ack_idl(struct pfe_peer_t *peer, uint32_t handle_low, uint32_t handle_high, uint32_t sequence,
    uint32_t extra);
int ksync_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int ksync_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
// The system configuration (type 21, pfe_sysconf.cc): an engine's changed
// items, the backup's whole set.
int sysconf_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int sysconf_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int pfe_resync_msg_handler(const uint8_t *msg, int slot, int encoded);

// ---- Encoded peer-control bodies (pfe_msg_idl.cc) ----

// The upgrade-window rule: this engine is master (and not the protocol
// backup of a cluster) inside an in-service upgrade, where peers of two
// releases meet and the TLV form, whose readers skip what they do not
// know, is used; the IDR form otherwise.
bool pfe_idl_upgrade_window(void);
// TLV when the sender marked the header so, or by the rule.
bool pfe_idl_tlv_form(const struct pfe_ipc_hdr *h);
// Decoders of the encoded bodies: 0, or EINVAL for a body the codec refuses.
int pfe_peer_info_idl_decode(const uint8_t *body, uint32_t len, bool tlv, struct pfe_peer_info *info);
struct pfe_peer_ack_values {
	uint32_t cookie, flags, seq;
	uint64_t cookie64;
};
int pfe_peer_ack_idl_decode(const uint8_t *body, uint32_t len, bool tlv, struct pfe_peer_ack_values *out);
int pfe_resync_idl_decode(const uint8_t *body, uint32_t len, bool tlv, uint32_t *type, uint32_t *index);
// Platform: the call state reports (null: refused with 45); PPPoE link
// state goes to pppoe_link_state_handler.
extern int (*modem_call_state_handler)(uint8_t op, int from, uint32_t value);
// FIB localisation of an engine that reports its table ready, goes,
// comes back or asks for a resynchronisation (rt_pfe_fib_loc.cc).
int pfe_fib_loc_handle_fib_ready(uint32_t type, uint32_t index);
int pfe_fib_loc_handle_disconnect(struct pfe_peer_t *peer);
int pfe_fib_loc_handle_reconnect(struct pfe_peer_t *peer);
int pfe_fib_loc_handle_resync_request(struct pfe_peer_t *peer);

// ---- Commit proposals and acknowledgements (peer_commit.cc) ----

int commit_proposal_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int marker_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
// The marker a marker slot is to have acknowledged: on a master or in an
// upgrade window, a resource-release marker's add with a sequence number;
// else null (slot names the caller in the log line).
struct rts_marker *marker_ack_due(struct pfe_peer_t *peer, int op, void *object, const char *slot);
// Whether a commit proposal is this peer's to hear: its own, or the merged
// proposal of a relay-group merge it is the source of.
struct rts_commit_proposal;
bool peer_cp_is_for(struct pfe_peer_t *peer, struct rts_commit_proposal *cp);
int rts_pfe_ack_handler(const uint8_t *msg, int slot, int encoded);
uint32_t pfe_peer_get_next_cp_seqno(struct pfe_peer_t *peer, uint8_t new_epoch, uint32_t current);
uint32_t pfe_peer_get_cp_seqno(struct pfe_peer_t *peer);
uint32_t pfe_peer_get_cm_seqno(struct pfe_peer_t *peer);
int peer_commit_attach(struct pfe_peer_t *peer);
void peer_commit_detach(struct pfe_peer_t *peer);
bool peer_commit_reconnect_ok(struct pfe_peer_t *peer, uint32_t seq);
// Marks the records after the commit point for the peer's client again, for
// a peer that will resume from what it acknowledged (client and commit
// point set). 0, or the walk's error with PFE_F_REWALK left set: a record
// it could not mark would be a gap, so the walk is made again at the
// peer's return, and a peer whose walk fails then is not resumed.
int peer_replay_after_commit(struct pfe_peer_t *peer);

#endif
