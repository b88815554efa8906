#ifndef _NETRTSOCK_RTSOCK_H_
#define _NETRTSOCK_RTSOCK_H_

// The routing socket: protocol family 17, sequenced packets. Daemons write
// requests (plain messages with a 24-byte header, or encoded envelopes) and
// the kernel dispatches each to the handler of its message type.
//
// Everything here runs under Giant in the thread of the caller; the family
// has no lock of its own.
#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/socket.h"
#include "sys/types.h"

struct mbuf;
struct socket;
struct thread;
struct rts_msg_stats;
struct rts_ifstate_client;

// Operations, header flags, message types, topics, options and
// asynchronous-mode bits, shared with the host world.
#include "sys/sys/abi/rtsock.def"

// Header operations run from 1 to RTM_N_OPS - 1.
inline constexpr uint8_t RTM_N_OPS = 10;

static inline bool rts_op_is_read(uint8_t op) { return op == RTM_GET || op == RTM_GETNEXT; }

// Message types 0..103; the tables have one more entry.
inline constexpr uint8_t RTS_N_TYPES = 104;
inline constexpr uint32_t RTS_N_MSGPROC = 105;
inline constexpr uint32_t RTS_N_TOPICS = 58;
inline constexpr uint32_t RTS_MAX_PLAIN_LEN = 2048;

// The plain header: host byte order, 24 bytes.
inline constexpr uint32_t RTS_HDRLEN = 24;
inline constexpr uint32_t RTS_HDR_RESERVED = 0;   // u32, zero in delivered copies
inline constexpr uint32_t RTS_HDR_VERSION = 4;    // u8
inline constexpr uint32_t RTS_HDR_TYPE = 5;       // u8
inline constexpr uint32_t RTS_HDR_OP = 6;         // u8
inline constexpr uint32_t RTS_HDR_FLAGS = 7;      // u8
inline constexpr uint32_t RTS_HDR_LEN = 8;        // u32, whole message
inline constexpr uint32_t RTS_HDR_SEQ = 12;       // u32
inline constexpr uint32_t RTS_HDR_SENDER = 16;    // u32, low byte the producer

// Scopes.
inline constexpr int RTS_SCOPE_GLOBAL = 0;
inline constexpr int RTS_SCOPE_PRIVATE = 1;
inline constexpr int RTS_SCOPE_CHASSIS_LOCAL = 2;
int rts_get_scope(uint8_t flags);

// rtcb_flags bits (and RTCB_FLAG_OWN_ALL, in the list).
inline constexpr uint64_t RTCB_FLAG_PRIVILEGED = 1ull << 63; // set only at attach

// rtcb_opts bits.
inline constexpr uint32_t RTCB_OPT_VETO_NOWAIT = 0x01;
inline constexpr uint32_t RTCB_OPT_VETO_EXEMPT = 0x02;
inline constexpr uint32_t RTCB_OPT_BULK = 0x04;
inline constexpr uint32_t RTCB_OPT_IFILTER = 0x08;
inline constexpr uint32_t RTCB_OPT_LRID_CHECK = 0x10;

// Permission defaults and the failure bits of rtcb_perm_fail.
inline constexpr uint8_t RTCB_SLAVE_PERMS = 13;
inline constexpr uint8_t RTCB_MASTER_PERMS = 63;
inline constexpr uint8_t RTCB_LOCAL_SLAVE_PERMS = 60;
inline constexpr uint8_t RTCB_PERM_FAIL_SLAVE = 0x01;
inline constexpr uint8_t RTCB_PERM_FAIL_LOCAL = 0x02;

inline constexpr uint8_t RTCB_SENDER_ID_DEFAULT = 3;
inline constexpr uint16_t RTCB_NHLIST_ATTR_DEFAULT = 32;
inline constexpr int32_t RTCB_MIN_PEERS = 64;
inline constexpr uint32_t null_nh_idx = 0;

MALLOC_DECLARE(M_PCB);          // control blocks, listen entries
MALLOC_DECLARE(M_PEERSTATS);    // peer byte arrays of control blocks
MALLOC_DECLARE(M_RTSSTATS);     // per-socket request statistics
MALLOC_DECLARE(M_RTSROUTE);     // entries of the resolved-route lists
MALLOC_DECLARE(M_RTSKEEP);      // the type-14 keep buffer, socket addresses
MALLOC_DECLARE(M_RTSMSG);       // large rtsm buffers
MALLOC_DECLARE(M_FC_FABRIC);    // declared only: type 94 has no handler

struct routecb;
typedef struct routecb routecb_t;

// A socket's subscription to one topic (kept by the options code).
struct rtcb_listen {
	LIST_ENTRY(rtcb_listen) rl_topic;    // in rts_topics[rl_topicno]
	LIST_ENTRY(rtcb_listen) rl_rtcb;     // in rtcb_listen of its socket
	routecb_t *rl_rtcb_p;
	uint8_t rl_proto;                    // 0: any
	uint8_t rl_topicno;
	uint16_t rl_tag;
	uint64_t rl_subtypes;                // 0: every sub-type
};
typedef struct rtcb_listen rtcb_listen_t;
LIST_HEAD(rts_topic_list, rtcb_listen);
extern struct rts_topic_list rts_topics[RTS_N_TOPICS];

// A route this socket resolved (deleted or detached at close).
struct rtcb_route {
	LIST_ENTRY(rtcb_route) rr_link;
	void *rr_route;
	void *rr_arg;
};
typedef struct rtcb_route rtcb_route_t;

// A callback another subsystem hangs on a socket: called with the entry
// when the socket detaches; the entry is the caller's.
struct rtcb_close_cb {
	LIST_ENTRY(rtcb_close_cb) cc_link;
	void (*cc_fn)(struct rtcb_close_cb *cb);
};

// Number of words of per-request handler scratch.
inline constexpr int RTCB_SCRATCH_WORDS = 8;

// One per routing socket, never shared; all fields under Giant.
struct routecb {
	TAILQ_ENTRY(routecb) rtcb_link;             // rtcb_next / rtcb_prev in routecb_list
	LIST_HEAD(, rtcb_listen) rtcb_listen;
	LIST_HEAD(, rtcb_route) rtcb_routes;
	LIST_HEAD(, rtcb_close_cb) rtcb_close_cbs;
	struct socket *rtcb_socket;
	void *rtcb_ifmulti;
	void *rtcb_keep_buf;                        // M_RTSKEEP, left by the type-14 handler
	uint32_t rtcb_seq;
	int32_t rtcb_pid;
	uint64_t rtcb_flags;                        // topic bits, RTCB_FLAG_*
	uint16_t rtcb_tag;
	uint8_t rtcb_proto;
	uint8_t rtcb_sender_id;
	uint64_t rtcb_own_types;
	struct rts_msg_stats *rtcb_stats;           // M_RTSSTATS, or null
	uint32_t rtcb_async_mode;
	struct rts_ifstate_client *rtcb_client;
	void *rtcb_addi;                            // per request
	uint8_t rtcb_type, rtcb_op;                 // per request
	uint8_t rtcb_addi_valid;                    // per request
	uint8_t rtcb_slave_perms;
	uint8_t rtcb_master_perms;
	uint8_t rtcb_local_slave_perms;
	uint8_t rtcb_perm_fail;
	uint8_t rtcb_trace_notify;
	void *rtcb_pfestati;                        // per request
	struct mbuf *rtcb_request;                  // per request (plain path)
	void *rtcb_filters;
	uint32_t rtcb_global_seq;
	void *rtcb_policy;
	uint8_t rtcb_ack_req;                       // per request: acknowledgement asked
	uint8_t rtcb_ack_msg_type;
	uint8_t rtcb_ack_obj_type;
	uint8_t rtcb_ack_expected;                  // per request
	uint8_t rtcb_src_id;                        // per request
	void *rtcb_idl_msg;                         // per request (encoded path)
	void *rtcb_idl_hdr;
	int32_t rtcb_max_peers;
	union {
		uint64_t inline_set;                // rtcb_max_peers <= 64
		uint8_t *bytes;                     // M_PEERSTATS, (max_peers + 7) / 8
	} rtcb_peer_set;                            // per request
	uint32_t rtcb_opts;                         // RTCB_OPT_*
	// Handler scratch, reset after every request: a word of all ones, a
	// byte 0, the null next-hop index and two zero words, then words
	// that only next-hop and route requests use.
	uint32_t rtcb_scratch_all_ones;
	uint8_t rtcb_scratch_byte;
	uint32_t rtcb_scratch_nh_idx;
	uint32_t rtcb_scratch_words[RTCB_SCRATCH_WORDS];
	uint16_t rtcb_nhlist_attr;
};

TAILQ_HEAD(routecb_head, routecb);
extern struct routecb_head routecb_list;     // in order of attach

static inline routecb_t *sotortcb(struct socket *so);

// The control block of the request being worked out, or null for changes
// the kernel makes by itself. A field of the thread: a handler that sleeps
// keeps its requester and other threads never see it.
#define current_rtcb (curthread->td_rtcb)

// Per-socket request statistics: [kind][type][operation].
inline constexpr int RTS_STAT_OK = 0;       // accepted requests and replies sent
inline constexpr int RTS_STAT_FAILED = 1;   // refused or failed on the plain path
inline constexpr int RTS_STAT_VETOED = 2;
inline constexpr int RTS_STAT_LOCKED = 3;
inline constexpr int RTS_STAT_KINDS = 4;
struct rts_msg_stat {
	uint32_t max_reply_len;
	uint32_t max_request_len;
	uint64_t replies;
	uint64_t requests;
	uint64_t reply_bytes;
	uint64_t request_bytes;
};
static_assert(sizeof(struct rts_msg_stat) == 40, "statistics record");
struct rts_msg_stats {
	struct rts_msg_stat s[RTS_STAT_KINDS][RTS_N_TYPES][RTM_N_OPS];
};
static_assert(sizeof(struct rts_msg_stats) == 166400, "statistics block");
void rts_count_request(routecb_t *rtcb, int kind, uint8_t type, uint8_t op, uint32_t len);
void rts_count_reply(routecb_t *rtcb, int kind, uint8_t type, uint8_t op, uint32_t len);

// Global request statistics.
struct rts_write_history {
	uint16_t size;          // 60
	uint16_t cur;
	uint32_t count[60];
};
struct rts_global_stats_t {
	uint32_t vetoed;
	uint32_t veto_other;
	uint32_t third;
	struct rts_write_history *history;   // M_TEMP, or null
	uint32_t veto_refused;               // counted by the route veto
	uint32_t veto_waited;
};
extern struct rts_global_stats_t rts_global_stats;
extern uint32_t rtcb_global;

// Buffer sizes.
extern uint32_t rts_sendspace, rts_recvspace;
extern uint32_t rts_ifstate_sendspace, rts_ifstate_recvspace;

// Dispatch. A plain handler gets the message, a pointer through which it
// may replace it (the request path then frees the one it passed), and the
// control block; an encoded handler gets the decoded member and a list of
// reply chains (linked through m_nextpkt) that is appended to the sender.
// Both return 0, a positive errno, or a negative value (plain: echo the
// message to the sender).
typedef int rts_mproc_t(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
typedef int rts_idl_mproc_t(void *member, struct mbuf **replies, routecb_t *rtcb);

inline constexpr uint32_t RTS_MSGPROC_LONG = 0x1;        // plain requests may exceed 2048
inline constexpr uint32_t RTS_MSGPROC_NONCONTIG = 0x2;   // replies may exceed 2048
inline constexpr uint32_t RTS_MSGPROC_NOPERM = 0x4;      // no permission check
inline constexpr uint32_t RTS_MSGPROC_NOPERM_PLAIN = 0x8;

struct rts_msgproc {
	rts_mproc_t *handler;
	uint32_t flags;
	uint32_t lock;          // lock count (plain table only; shared by both)
};
struct rts_msgproc_idl {
	rts_idl_mproc_t *handler;
	uint32_t flags;
	uint32_t unused;
};
extern struct rts_msgproc rts_msgproc[RTS_N_MSGPROC];
extern struct rts_msgproc_idl rts_msgproc_idl[RTS_N_MSGPROC];
extern const uint8_t rts_versions[RTS_N_MSGPROC];

// Slot answering EOPNOTSUPP for handlers not built yet.
int rts_mproc_notsupp(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_idl_mproc_notsupp(void *member, struct mbuf **replies, routecb_t *rtcb);

// Handler registration: subsystems install their handler of a type at
// start-up (the flags stay the table's). Returns the previous handler, or
// null (nothing changed) for a type of 104 or above.
rts_mproc_t *rts_msgproc_register(uint8_t type, rts_mproc_t *handler);
rts_idl_mproc_t *rts_msgproc_idl_register(uint8_t type, rts_idl_mproc_t *handler);
bool rts_msg_supports_input_noncontig(uint8_t type);

int rts_msg_lock(int type);
void rts_msg_unlock(int type);
int rts_msg_locked(int type);

// Input listeners: up to 8, called in order with a copy of every request
// that passes the length, type and operation checks.
typedef void rts_inputreport_fn(void *arg, struct mbuf *m, routecb_t *rtcb, int encoded);
inline constexpr int RTS_MAX_INPUTLISTENERS = 8;
struct rts_inputreporter_t {
	rts_inputreport_fn *callback;
	void *arg;
};
extern struct rts_inputreporter_t rts_inputreporters[RTS_MAX_INPUTLISTENERS];
extern int rts_inputlisteners;
int rts_inputregister(int unregister, rts_inputreport_fn *callback, void *arg);
void rts_inputreport(struct mbuf *m, uint8_t op, routecb_t *rtcb, int encoded);
// The listener of topic 53: copies write requests to its subscribers.
void rts_inputreporter(void *list, struct mbuf *m, routecb_t *rtcb, int encoded);

// The veto hook of the route download, or null: 0 allows, ENOBUFS vetoes.
extern int (*rts_veto)(const void *hdr, struct socket *so);

// Requests.
bool rts_is_idl_msg(struct mbuf *m);
int rts_output(struct mbuf *m, struct socket *so);
int rts_output_idl(struct mbuf *m, struct socket *so);

// Permissions.
extern const uint8_t rts_master_perms[RTM_N_OPS];
extern const uint8_t rts_slave_perms[RTM_N_OPS];
extern const uint8_t rts_local_slave_perms[RTM_N_OPS];
extern int rts_rtcb_filter_fail_log;
bool rts_rtcb_op_ok(routecb_t *rtcb, int scope, int op);
// Chassis-local scope exists only in a virtual chassis or on the products that have it.
bool rts_chassis_local_allowed(void);
bool rts_rtcb_master_perms_ok(routecb_t *rtcb, int op);
bool rts_rtcb_sync_op_ok(routecb_t *rtcb, int scope, int op, void *object, int type);
int rts_rtcb_read_mode(routecb_t *rtcb);

// Control blocks.
int rtcb_add_route(routecb_t *rtcb, void *route, void *arg);
void rtcb_delete_route(routecb_t *rtcb, void *route);
void rts_bumpseq(struct rts_topic_list *list, int proto, int type);
void rts_bumpseq_lr(struct rts_topic_list *list, int proto, int type, uint16_t lr);
bool lr_rtcb_match(uint16_t lr, routecb_t *rtcb);
uint32_t rts_ifstate_sender_pid(void);
uint32_t rts_ifstate_sender_global(void);
uint32_t rts_ifstate_sender_rtsid(void);

// Adds a successful write to the current slot of the write history.
void rts_history_count_write(void);

// The client methods of a routing socket in asynchronous ifstate mode (client
// type 0), in slot order; the owner is &rtcb_client of the socket. The
// layout is the ifstate library's client-method table.
struct rtsock_client_methods_t {
	void (*wakeup)(struct rts_ifstate_client **owner);
	void (*open)(struct rts_ifstate_client **owner, uint64_t *interest);
	void (*close)(struct rts_ifstate_client **owner);
};
extern const struct rtsock_client_methods_t rtsock_client_methods;
void rts_ifstate_wakeup(struct rts_ifstate_client **owner);
void rts_ifstate_handle_client_open(struct rts_ifstate_client **owner, uint64_t *interest);
void rts_ifstate_handle_client_close(struct rts_ifstate_client **owner);

// Delivery of one record to one socket, as far as requests need it.
int rts_sockappend_plain(routecb_t *rtcb, struct mbuf *m);
int rts_sockappendmsg(struct mbuf *chain, int stamp, routecb_t *rtcb);

#include "sys/proc.h"
#include "sys/pcpu.h"
#include "sys/socketvar.h"

static inline routecb_t *sotortcb(struct socket *so) { return (routecb_t *)so->so_pcb; }

#endif
