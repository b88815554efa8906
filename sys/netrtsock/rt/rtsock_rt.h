#ifndef _NETRTSOCK_RTSOCK_RT_H_
#define _NETRTSOCK_RTSOCK_RT_H_

// Routes on the routing socket: the request handlers of message types 2
// and 12, the route message builder, the three route topics, the route
// dump of net.routetable, the resolve callback, and the route ifstate type
// (5) with its forwarding-route election and delayed unreference.
//
// Everything runs under Giant in the caller's thread.
#include "schema/rtmsg.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/types.h"

struct mbuf;
struct rts_ifstate;
struct rts_ifstate_ident;
struct rts_dump_args;

inline constexpr uint8_t RTS_RT_VERSION = 104;
inline constexpr uint8_t RTS_RESOLVE_VERSION = 99;
inline constexpr uint16_t RTS_RT_RECSIZE = 228;
inline constexpr uint32_t RTS_OBJ_ROUTE = 7;

// Routes of the device-route family go to the device-route library, once
// it has started; the result is the request's.
inline constexpr uint8_t RTS_AF_DEVRT = 57;

// Information items of the route namespace.
inline constexpr uint32_t RT_TLV_IFADDR = 0x05000003;
inline constexpr uint32_t RT_TLV_ARPNH_VRRP = 0x05000004;

// Object-index array of a request: {type, index, value} triples.
inline constexpr uint32_t RTS_ADDI_ENTRIES = 144;

// Handlers (rtsock_rt_msg.cc).
int rts_rtmproc(void *member, struct mbuf **replies, routecb_t *rtcb);
// The route layer's destination changes go to the interface messages'
// destination topic (rtsock_if_topic.cc).
struct iff_t;
struct ifa_t;
void rts_ifdest_report(int op, struct iff_t *iff, struct ifa_t *ifa);
int rts_rtmmproc(void *member, struct mbuf **replies, routecb_t *rtcb);
void if_fill_obj_array_idl(struct rtcb_addi_entry *array, uint32_t size, const struct rts_msg_info_rec *item);
// Accessors of the request current on this thread.
struct rt_tlv_ifaddr_rec;
void rt_get_ifaddr_tlv_from_rtcb(const struct rt_tlv_ifaddr_rec **out);
void rt_set_arp_vrrp_from_tlv(uint8_t *vrrp);
// The VRRP state item of the interface request being handled: 0, or
// EINVAL when it has none.
int rt_get_vrrp_state_tlv_from_rtcb(uint8_t *state, uint8_t *group);

// Resolve callback (rtsock_rt_resolve.cc): one resolve message (type 11)
// for the socket that owns the resolve route. dst null: the route is going.
int rts_resolve(routecb_t *rtcb, struct rnh_t *rnh, uint32_t value, uint16_t plen, const uint8_t *dst, int *result);
// The same as the resolver of a daemon's resolve route (user data: the
// owning socket's control block). The daemon answers with the host route,
// so no route is returned here.
int rts_rt_resolver(void *rtcb, struct rnh_t *rnh, uint32_t in_unit, uint16_t plen, const uint8_t *key,
    struct rtentry **result);

// Builder (rtsock_rt_mput.cc).
// The replication information of a next hop (and its route): the object
// indexes {0, kind, index} a backup makes its copies with, as item 104;
// ENOMEM when it cannot be had. The result byte (may be null) is cleared.
inline constexpr uint32_t RTS_REP_NH = 0;
inline constexpr uint32_t RTS_REP_SUBNH = 1;
inline constexpr uint32_t RTS_REP_MNH_LIST = 2;
inline constexpr uint32_t RTS_REP_IFLIST = 4;
inline constexpr uint32_t RTS_REP_IFLIST_NH = 5;
inline constexpr uint32_t RTS_REP_MNH_CHILD = 7;
inline constexpr uint32_t RTS_REP_MNH_CHILD_HIGH = 11;
inline constexpr uint32_t RTS_REP_NDPROXY = 72;
inline constexpr uint32_t RTS_REP_INFO_MAX = 144;
int rts_rt_rnh_rep_info_idl(struct rnh_t *nh, struct mbuf **chain, uint8_t *result, const struct rtentry *rt,
    rts_hdr_rec *hdr);
int rts_rtmput(int op, uint32_t seq, uint8_t af, uint16_t tid, struct rtentry *rt, const uint8_t *redirect,
    int detail, struct mbuf **list);
int rts_rtmputgeneric(uint8_t op, uint32_t seq, uint8_t af, uint16_t tid, struct rtentry *rt,
    const uint8_t *redirect, int detail, struct mbuf **list);
uint32_t rts_rtmsglen(const struct rnh_t *nh, int detail);

// Topics and the dump (rtsock_rt_topic.cc).
typedef void rts_rt_listener_fn(void *arg, struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *second,
    const uint8_t *third);
int rts_rtregister(int unregister, rts_rt_listener_fn *cb, void *arg);
int rts_rtifregister(int unregister, rts_rt_listener_fn *cb, void *arg);
int rts_rtcregister(int unregister, rts_rt_listener_fn *cb, void *arg);
void rts_rtreport(struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *old_rt, const uint8_t *redirect);
void rts_rtifreport(struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *old_rt);
void rts_rtcreport(struct rtb *rtb, int op, struct rtentry *rt);
void rts_rtreporter(void *list, struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *old_rt,
    const uint8_t *redirect);
int rts_rt_dump(struct rts_dump_args *a);
// The routes of one table into a dump; *count numbers the messages.
int rts_rt_dump_routes(struct rts_dump_args *a, struct rtb *rtb, uint32_t *count);

// Ifstate type 5 (rtsock_rt_ifstate.cc).
struct rts_rt_del_ident {
	uint8_t rt_type, proto, nh_kind, lr_id;
	uint32_t nh_index;
	uint32_t value;
	uint16_t plen, tid;
	uint32_t get_attr;
	uint32_t flags;
	uint16_t flags2;
	uint8_t af;             // the route's family
	uint32_t alt_nh_index, iflist_nh_index;
	// the engines' route data (RT_DATA_ENGINES), its bytes after the prefix's
	uint16_t attr_kind, attr_len;
	uint8_t prefix[];
};
void rts_rt_ifstate_init(void);
// A route record's info (host order): the route, or its delete identity.
struct __attribute__((packed)) rts_rt_info {
	uint8_t rt_type, af, proto, nh_kind, lr_id;
	uint8_t pad0[3];
	uint32_t nh_index;
	uint32_t value;
	uint16_t plen, tid;
	uint32_t alt_nh_index, iflist_nh_index;
	uint8_t pad1[4];
	uint8_t prefix[20];       // the prefix bytes, cut to 20
	uint16_t flags, flags2, attr;
	uint8_t pad2[2];
};
static_assert(sizeof(struct rts_rt_info) == 60);
// The forwarding-route election of the route download: which route of a
// prefix the engines must now hold and which they must drop (op 1 add,
// 2 change with the replaced route, 3 delete). Without it the head of the
// prefix's chain is the one.
extern void (*rts_rt_elect_hook)(int op, uint8_t af, struct rtentry *rt, struct rtentry *prev, struct rtentry **new_out,
    struct rtentry **old_out);
// The delete identity of a route record whose route is gone (null while
// the route lives), with the record's family and cookie.
const struct rts_rt_del_ident *rts_rt_ifstate_del_ident(const struct rts_ifstate *ifs, uint8_t *af, uint64_t *cookie);
// The route a record belongs to, or null once it is gone.
struct rtentry *rts_rt_ifstate_route(const struct rts_ifstate *ifs);
// may_refuse: the caller takes the route out again on ENOBUFS; else the
// record's memory is waited for.
int rts_rt_ifstate_attach(struct rtentry *rt, uint8_t af, bool may_refuse = false);
// may_refuse: 0, or ENOBUFS when the change could not be recorded (the
// record is left as it was, on old_rt when it was to move) and the caller
// puts the table back; else the record's memory is waited for and the
// change always stands.
int rts_rt_ifstate_change(struct rtentry *rt, struct rtentry *old_rt, bool may_refuse = false);
int rts_rt_ifstate_change_for_type(struct rtentry *rt, uint32_t cls);
int rts_rt_ifstate_change_for_typemask(struct rtentry *rt, uint32_t mask);
void rts_rt_ifstate_detach(struct rtentry *rt);
int rts_rt_selective_update(struct rtentry *new_rt, struct rtentry *old_rt);
// Whether the backup routing engine holds the route at all.
bool rt_re_prefix_is_candidate(const struct rtentry *rt, uint8_t af);
// A later delete leaves the route's pending add standing (record flag 8).
bool rts_is_ifs_no_add_del_cancel(const struct rtentry *rt, uint8_t af);
// Non-zero while PPP rewrites a link's addresses: the routes it changes
// then go to daemons only. Set by the PPP layer.
extern int ppp_addr_change_context;
// Init's start-up script has run (kern.init_rc_complete, 1 from boot on
// here): a process's own route changes reach the backup only from then on.
extern int init_rc_complete;
void rts_rt_scrub_ops(struct rtentry *rt);
int rts_rtdelmput(const struct rts_rt_del_ident *del, uint8_t af, uint8_t rtsid, uint64_t cookie, struct mbuf **list);
uint32_t rts_rtdelmlen(const struct rts_rt_del_ident *del);
// The multicast-group delete (type 13) of a deleted group route's identity.
int rts_mgrdelmput(const struct rts_rt_del_ident *del, uint8_t af, struct mbuf **list);
// The cookie of a route's change record (0 without one); the backup's
// route request stores the master's.
uint64_t rts_rt_cookie(const struct rtentry *rt);
void rts_rt_set_cookie(struct rtentry *rt, uint64_t cookie);
uint8_t rts_rt_sender(const struct rtentry *rt);
// Stamps a record's identity with the sender of the current change (the
// route, table and next-hop types).
void rts_ifstate_stamp_sender(struct rts_ifstate_ident *ident);

// Delayed unreference (rtsock_rt_delay.cc): the next hop a record's object
// stopped using stays referenced until every client consumed the record.
// ENOBUFS when the record could not take the list the node hangs on: the
// reference is then kept by the caller, who fails its request.
int rt_delay_ifs_unref(struct rts_ifstate *ifs, struct rnh_t *nh, void (*done)(struct rts_substruct_node *, int, int));
// A live node that completes (done) when nothing of its owner's record is
// left to read; the chain frees it.
void rts_subs_node_follow_owner(struct rts_substruct_node *n, uint8_t kind,
    void (*done)(struct rts_substruct_node *, int, int));
struct rnhc_substr;
// Queues a composite's old parts behind its ifstate record.
int rts_nhc_substruct_request(struct rnh_t *nh, struct rnhc_substr *rec, int op);
void rnh_delay_ifs_unref(struct rts_ifstate *ifs, struct rnh_t *nh, void (*done)(struct rts_substruct_node *, int, int));
void rnh_delay_unref(struct rnh_t *nh, struct rnh_t *subnh);
void rts_delayed_unref_check_update(void);
bool ack_obj_is_for_rt_type(const struct rtentry *rt);
bool ack_obj_is_for_rnh_type(const struct rnh_t *nh);
// Route replay (rtsock_rt_replay.cc): a replayed route is queued again for
// the forwarding-engine peers (selection 12) or for them and the daemons
// (13); a table's replay marker rides on its default route's record and
// completes when every client has read that record.
void rts_rt_replay_change(struct rtentry *rt, int selection);
struct rt_replay_marker *rts_rt_replay_marker_find(struct rtentry *rt);
int rts_rt_replay_marker_submit(struct rtentry *rt, struct rt_replay_marker *m);
struct rts_delay_stats {
	uint32_t rt_alloc, rt_done, nh_alloc, nh_done;
	uint32_t alloc_uniq;   // lists made non-empty by these requests and not yet emptied
};
extern struct rts_delay_stats rts_delay_stats;

#endif
