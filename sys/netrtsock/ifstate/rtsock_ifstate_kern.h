#ifndef _NETRTSOCK_RTSOCK_IFSTATE_KERN_H_
#define _NETRTSOCK_RTSOCK_IFSTATE_KERN_H_

// The kernel side of the ifstate chain: its start-up and client gate, the
// routing socket's options, delivery and asynchronous stream, the wake-up
// daemon and notify thread, and the debug log and trace records.
//
// Everything runs under Giant unless a comment names another lock.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/libkern.h"
#include "sys/types.h"

struct mbuf;
struct socket;
struct sockopt;
struct uio;
struct sockaddr;
struct ucred;
struct thread;

// The record an ident is embedded in.
inline struct rts_ifstate *rts_ifstate_of_ident(struct rts_ifstate_ident *ident)
{
	return reinterpret_cast<struct rts_ifstate *>(reinterpret_cast<uint8_t *>(ident) -
	    offsetof(struct rts_ifstate, rts_ifs_ident));
}

// Topic bits of rtcb_flags the stream serves (high word), and the rest.
inline constexpr uint32_t RTS_STREAM_HIGH = 0x7f3dff;
inline constexpr uint32_t RTS_NONSTREAM_HIGH = 0xff80c200;
inline constexpr uint32_t RTS_TOPIC_NONE = 58;

// rtcb_trace_notify bits.
inline constexpr uint8_t RTCB_TRACE_REGISTERED = 0x01;
inline constexpr uint8_t RTCB_TRACE_PENDING = 0x02;

// Topic registration: (unregister flag, the topic's list). A producer that
// reports a topic installs its routine here at start-up; a null slot
// records the subscription and registers nothing.
typedef int rts_topic_register_fn(int unregister, struct rts_topic_list *list);
extern rts_topic_register_fn *rts_topic_register[RTS_N_TOPICS];
extern uint32_t rts_topic_count[RTS_N_TOPICS];

// Options (rtsock_options.cc).
int rts_ctloutput(struct socket *so, struct sockopt *sopt);
int rts_setflags(routecb_t *rtcb, uint32_t low, uint32_t high);
// The same for a socket's own request: privileged topics only for
// privileged sockets (EPERM).
int rts_setflags_asked(routecb_t *rtcb, uint64_t flags);
int rts_setasyncflags(routecb_t *rtcb, uint32_t low, uint32_t high, uint32_t mode);
int rts_setasyncmode(routecb_t *rtcb, uint32_t mode);
int rts_setsubtypes(routecb_t *rtcb, uint8_t *req);
int rts_getsubtypes(routecb_t *rtcb, uint8_t *req);
bool rts_topic_needs_priv(uint32_t topic);
void rts_listen_drop_all(routecb_t *rtcb);
// Registration points of the option requests other layers serve: interface
// multicast memberships (8 bytes), filter requests and the global implicit
// filter (256 bytes each). Null answers EOPNOTSUPP.
extern int (*rts_setifmulti_hook)(routecb_t *rtcb, const uint8_t *req);
extern int (*rts_set_filter_flags_hook)(routecb_t *rtcb, struct sockopt *sopt, const uint8_t *req);
extern int (*rts_implicit_filter_set_hook)(routecb_t *rtcb, struct sockopt *sopt, const uint8_t *req);

// Delivery (rtsock_delivery.cc).
uint8_t rts_msg2obj(uint32_t type);
void rts_input(struct mbuf *m, int proto, struct rts_topic_list *list, uint16_t lr, uint32_t topic, void *obj);
void rts_input_idl(struct mbuf *chain, int proto, struct rts_topic_list *list, uint16_t lr, uint32_t topic,
    void *obj);
// One plain message (or ifstate message) for one socket: 0, or an errno
// with the message still the caller's.
int rts_sockappendmsg_non_idl(struct mbuf *m, routecb_t *rtcb);
int rts_inputifstate(struct mbuf *m, struct rts_ifstate *ifs, routecb_t *rtcb);
int rts_inputifstate_idl(struct mbuf *chain, struct rts_ifstate *ifs, routecb_t *rtcb);
int rts_input_checkspace(routecb_t *rtcb, int len);
struct mbuf *rts_getbuf(int len, struct mbuf *reuse, int wait);
int rts_usr_receive(struct socket *so, struct sockaddr **paddr, struct uio *uio, struct mbuf **mp0,
    struct mbuf **controlp, int *flagsp);
int rts_usr_poll(struct socket *so, int events, struct ucred *cred, struct thread *td);
long rts_recv_space(struct socket *so);
routecb_t *rts_client_rtcb(struct rts_ifstate_client **owner);
extern int rts_ifs_bulk_max;   // records per bulk pass
// The route download's cluster-pressure test (null: never under pressure).
extern bool (*rt_veto_cluster_pressure)(void);
extern int rts_ifs_client_async_bulk_disabled;

// Kernel ifstate environment and gate (rtsock_ifstate_kern.cc).
void rts_ifstate_kern_init(void *);
int rts_ifstate_op_ok_kern(struct rts_ifstate_client *client, struct rts_ifstate *ifs, int op);
// A route's verdicts from its first queueing to its election's (route
// attach): what the sockets' own programs that read nothing the election
// changes refused at the first, they refuse at the second without running
// again. Kept only while the writing thread does not switch in between
// (with Giant let go, the route could change).
void rts_ifstate_verdicts_open(const struct rts_ifstate *ifs);
void rts_ifstate_verdicts_reuse(void);
void rts_ifstate_verdicts_close(void);
// Registration points of the gate: the next-hop kind of a next-hop record
// (the next-hop layer's; null: none is composite), the implicit filter
// (> 0: filtered out), and whether a peer takes a commit proposal's change
// (the commit layer's; null: it does).
extern int (*rts_nh_ifstate_kind)(struct rts_ifstate *ifs);
extern int (*rts_check_cp_ifs_peer_hook)(struct rts_ifstate_client *client, struct rts_ifstate *ifs);
extern int (*rts_implicit_filter_check)(routecb_t *rtcb, void *object, int kind);
extern int (*rts_implicit_filter_check)(routecb_t *rtcb, void *object, int kind);
void rts_ifstate_interests_init(uint32_t low, uint32_t high, uint64_t *out);
int rts_ifstate_client_ready(struct socket *so);
int rts_ifsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_send_ifscli_msg(uint8_t op, routecb_t *rtcb, struct rts_ifstate_client *client, uint32_t reserved);
int rts_ifstrace(uint8_t op, struct rts_ifstate *ifs, struct mbuf **mp);
void rts_ifstrace_init(void *arg);
int rts_iftrace_register_for_notification(routecb_t *rtcb, int unregister);
void rts_ifstrace_notify(void);
int rts_ifstate_is_trace_notification_enabled(void);
uint32_t talvo_mark_exit_point_pending_ops(uint32_t ops);
void talvo_unmark_exit_point_pending_ops(uint32_t ops);
void talvo_check_exit_point_pending_ops(void);
int is_lcc_in_switchover_transition(void);
void rts_re_state_update(void);
extern routecb_t *rts_ifstrace_reg;
extern uint32_t rts_ifilter_filtered_ifs_msgs;
extern uint32_t _xpendingop[];
extern int rts_ifstate_trace_enable;
// The backup routing engine's synchronous update (the peer manager's).
extern void (*slave_update_synchronous)(void);

// Wake-up daemon, notify thread, dump hold (rtsock_wakeup.cc).
struct rts_kern_wakeup_stats {
	uint32_t skipped;
	uint32_t runs;
	uint32_t queued;
	uint32_t compressed;
};
extern struct rts_kern_wakeup_stats wkstats;
extern int rts_kern_wakeup_load, rts_kern_wakeup_count, rts_kern_wakeup_debug, rts_wakeup_delay;
extern int rts_ifs_dump_wait_time;
extern uint32_t rts_ifsds_stats[5];
extern struct proc *ifs_client_notify_proc;
extern int rts_delayed_wakeup_kill;
int rts_kern_wakeup_check(void);
void rts_kern_wakeup_enq(struct socket *so);
void rts_kern_socket_close(struct socket *so);
// One scan of the queue as the daemon makes it: the number woken.
int rts_kern_wakeup_scan(int force);
void rts_kern_wakeup_setup(void);
int rts_ifstate_client_notify_create(void);
void rts_ifstate_dump_listener(int state, int flags, void *, void *);
int rts_ifstate_wait_dump_end(int arg);

// Debug log and trace records (rtsock_ifstate_trace.cc).
struct rts_ifstate_tracerec {
	struct rts_ifstate_tracerec *next;
	uint32_t len;        // bytes of data
	uint8_t data[];      // the record's image, from offset 4 of its layout
};
struct rts_ifstate_tracerec_list {
	struct rts_ifstate_tracerec *first;
	struct rts_ifstate_tracerec **last;
	uint32_t count;
};
inline constexpr uint32_t RTS_TRACEREC_HDRLEN = 32;
extern struct rts_ifstate_tracerec_list rts_ifstate_tracerec_head, rts_ifstate_tracerec_head_dump;
extern int rts_ifstate_log_level, rts_ifstate_log_producer_id, rts_ifstate_log_consumer_id;
extern uint32_t rts_ifstate_log_suppress_type, rts_ifstate_tracerec_flags;
extern int rts_ifstate_tracerec_max, rts_ifstate_tracerec_notify_threshold, rts_ifstate_tracerec_bt_depth;
extern uint32_t rts_ifstate_tracerec_notify_count, rts_ifstate_tracerec_seqno;
extern uint32_t add_to_dump, concat_dump, record_skips, record_drops;
extern int rts_ifs_trec_lock_chain;
extern struct rts_ifstate_tracerec *rts_ifs_trec_lock_record;
void rts_ifstate_log_set(int level);
// Whether producer steps are logged or traced now: a step's text is built
// only then (it is on every record's path).
bool rts_ifstate_log_producer_on(void);
void rts_ifstate_log_producer_text(int op, const void *ident, uint32_t mask, const char *msg);
// A reader names a record by the low 32 bits of its address; null when no
// kept record has it.
struct rts_ifstate_tracerec *rts_ifstate_tracerec_find(uint32_t addr);
void rts_ifstate_log_producer(int op, const void *ident, const char *format, ...);
void rts_ifstate_log_consumer(uint32_t client_number, struct rts_ifstate_ident *ident, const char *format, ...);
void rts_ifstate_trace_event_cstring(const char *format, ...);
void rts_ifstate_tracerec_lock_chain(int value);
void rts_ifstate_tracerec_lock_record(struct rts_ifstate_tracerec *rec);
int rts_ifstate_set_ifstate_trace_throttle_lim(int limit);
void rts_ifstate_tracerec_clear(void);

#endif
