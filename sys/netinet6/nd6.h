#ifndef _NETINET6_ND6_H_
#define _NETINET6_ND6_H_

// Neighbour discovery built as next hops: every IPv6 neighbour on an
// Ethernet-like family is an ndnh owned by its /128 host route, cloned
// from the subnet's resolve route. One list holds them; the one-second
// timer drives their states.
//
// Locks: none of its own; the list, the held packets and the counters are
// guarded by Giant (the timer is not multiprocessor-safe and the request
// and input paths run under the same serialisation).
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet6/in6.h"

struct iff_t;
struct mbuf;
struct rtentry;

// Neighbour states.
inline constexpr int16_t ND6_LLINFO_NOSTATE = -2;
inline constexpr int16_t ND6_LLINFO_FAILED = -1;
inline constexpr int16_t ND6_LLINFO_INCOMPLETE = 0;
inline constexpr int16_t ND6_LLINFO_REACHABLE = 1;
inline constexpr int16_t ND6_LLINFO_STALE = 2;
inline constexpr int16_t ND6_LLINFO_DELAY = 3;
inline constexpr int16_t ND6_LLINFO_PROBE = 4;

struct ndnh {
	struct rnh_t nn_rnh;
	struct sockaddr_in6 nn_sin6;       // the neighbour
	int16_t nn_state;
	uint8_t nn_asked;                  // solicitations sent in this state
	uint8_t nn_isrouter;
	uint8_t nn_have_mac;
	uint8_t nn_mac[6];
	uint8_t nn_hold_count;
	uint32_t nn_expire;                // uptime seconds; 0 none
	struct mbuf *nn_hold, *nn_hold_tail;
	struct ndnh *nn_next, *nn_prev;    // nd6_list
	uint8_t nn_listed;
	uint8_t nn_mac_accepted;           // a local-MAC entry's MAC is on the port's filter
	struct rnh_t *nn_proxy;            // a proxy entry's solicited-node receive next hop
	uint8_t nn_driver_told;            // the family's driver hook heard of the add
	uint8_t nn_secure;                 // confirmed by a secured message
	uint32_t nn_byhint;                // reachability hints since the last confirmation
	uint8_t nn_src_set;                // the link header's source is nn_src, not the port's
	uint8_t nn_src[6];
};

// A daemon's request flags, kept in an entry's next-hop flags.
inline constexpr uint16_t ND6_NHF_ENTRY = 0x0001;   // on every entry
inline constexpr uint16_t ND6_NHF_PROXY = 0x0020;   // solicitations for it are answered here
inline constexpr uint16_t ND6_NHF_PERM = 0x0040;    // no timer or message changes it
inline constexpr uint16_t ND6_NHF_STORED = 0x0100;
inline constexpr uint16_t ND6_NHF_REQ_MASK = ND6_NHF_PROXY | ND6_NHF_PERM | ND6_NHF_STORED;

static inline struct ndnh *ndnh_of(struct rnh_t *nh) { return reinterpret_cast<struct ndnh *>(nh); }
// Whether a next hop is a neighbour entry of this layer.
bool nd6_is_entry(const struct rnh_t *nh);
// An entry's neighbour MAC, or null (not an entry, or unresolved).
const uint8_t *nd6_entry_mac(const struct rnh_t *nh);
// The getrewrite kinds 0 (the whole Ethernet header) and 2 (the engines'
// part) of an entry; the length, 0 without one. The string is valid until
// the next call.
int nd6_getrewrite(struct rnh_t *nh, int kind, const uint8_t **out);
// Whether a waiting entry is to be shed: it waits on its neighbour (a hold
// next hop), nothing but its route holds it, it is listed, and the next
// hops' resource check refuses more of its kind. Fresh resolutions are then
// refused (ENOMEM) and due entries dropped by the timer.
int nd6_mark(const struct ndnh *nn);

// Settings (net.inet6.icmp6).
extern int nd6_onlink_subnet_only;     // ND messages from off-link sources are bad
extern int nd6_prune, nd6_delay, nd6_umaxtries, nd6_mmaxtries, nd6_gctimer, nd6_holdpkts, nd6_maxndopt, nd6_debug;
extern int nd6_reachable_time;         // seconds
extern int ip6_forwarding;

// The neighbour-discovery parameters of an IPv6 family on Ethernet (its
// media part): what router advertisements and the end of duplicate
// address detection set.
struct nd_ifinfo {
	uint32_t basereachable;            // ms
	uint32_t reachable;                // s
	int32_t recalctm;                  // s until the reachable time is drawn again
	uint32_t retrans;                  // ms
	uint32_t chlim_cfg;                // configured hop limit (net.inet6.nd6_choplimit)
	uint8_t chlim;                     // current; router advertisements set it
	uint8_t dad_disabled;              // IPv6 switched off by a duplicated EUI-64 address
};
// A family's parameters; null for families not on Ethernet.
struct nd_ifinfo *nd6_ifinfo(const struct iff_t *iff);
// Fresh parameters for a new family (M_IFFAMILY), or null.
struct nd_ifinfo *nd6_ifinfo_alloc(void);
// A reachable time (s) drawn around half to one and a half of base (ms).
uint32_t nd6_compute_reachable(uint32_t base);
extern int nd6_recalc_reachtm_interval;
extern int nd6_retrans;

// Parsed options of one message.
struct nd6_opts {
	const struct nd_opt_hdr *opt[17];
	const uint8_t *cur, *end;
	bool done, secured;
};
void nd6_option_init(const void *start, int len, struct nd6_opts *t);
const struct nd_opt_hdr *nd6_option(struct nd6_opts *t);
int nd6_options(struct nd6_opts *t);

// Starts the list and the timer (when the first family attaches).
void nd6_init(void);

// ---- Entries on request (nd6_rtreq.cc) ----
// A new entry for a on the family, cloned from the subnet's next hop base:
// with mac a unicast entry (a discard one answering for mac when
// local_mac), else held until resolved; nhflags are the request's flags.
// With a route, its /128 host route of rt_type (a user route also gets the
// interface host route, which owns the entry). Null on failure, *error why.
// A replica gives the master's index of the entry.
struct ndnh *nd6_rtclone(struct rnh_t *base, struct iff_t *iff, const struct in6_addr *a, const uint8_t *mac,
    uint16_t nhflags, bool local_mac, uint8_t rt_type, bool add_route, int *error, uint32_t index = 0);
// The kinds that carry a neighbour's state and sit on the list:
// discard (a local MAC), reject, unicast and hold.
bool nd6_carries_state(const struct rnh_t *nh);
// An entry's end: off the list, its held packets dropped, the driver and
// the label next hops over it told, detached. ND6_FREE_ROUTE: its host
// routes go too; ND6_FREE_KEEP_LEARNT: the interface-learnt record stays
// (its caller is removing it).
inline constexpr int ND6_FREE_ROUTE = 0x1;
inline constexpr int ND6_FREE_KEEP_LEARNT = 0x2;
void nd6_free(struct ndnh *nn, int flags);
// The entry goes with every route of its own.
void nd6_drop(struct ndnh *nn);
// An unnumbered borrower's next hop that must go: a neighbour entry is
// dropped, any other left alone.
int nd6_rnh_cleanup(struct rnh_t *nh);
// A neighbour next hop that was never attached (a clone's error paths).
void nd6_nh_free(struct rnh_t *nh);
// The family's own next hops: receive (kind 9) or discard output (11) for
// an address or prefix, numbered by slot of the request's information on
// a replica; null for any other kind or without memory.
inline constexpr uint8_t ND6_NH_DISCARD_OUT = 11;
struct nd6_ownnh {
	struct rnh_t nh;
	struct sockaddr_in6 sin6;
};
struct rnh_t *nd6_nhalloc(uint8_t kind, struct iff_t *iff, const struct in6_addr *a, uint16_t plen,
    uint32_t msg_type, int slot);
// A packet chain to the log, for debugging.
void nd6_mbufdump(const struct mbuf *m);
// The engines and daemons hear of a daemon's change of the entry, and of
// its host route.
void nd6_report(struct ndnh *nn);
// Resolution failed: the entry rejects until it is answered.
void nd6_fail(struct ndnh *nn);
// The first entry of the list (each links to the next), or null.
struct ndnh *nd6_first_entry(void);
// The held packets leave through the entry's output (1 when any did), or
// with drop are freed.
int nd6_flush(struct ndnh *nn, int drop);
// One solicitation for the entry, to the neighbour itself (unicast) or
// its solicited-node group: nothing where ND does not run for it, on a
// family that learns no neighbours, once asked has reached its limit or
// before the entry's expiry; a failed entry becomes incomplete. True when
// the solicitation was counted (asked and the expiry advanced).
bool nd6_send_ns(struct ndnh *nn, bool unicast);
// Device type whose units keep no neighbour cache.
inline constexpr uint16_t ND6_NOCACHE_DEVTYPE = 67;
// Whether packets to the next hop need a resolved neighbour: an unlabelled
// next hop of a family whose unit sits on an Ethernet-class physical device.
bool nd6_need_cache(const struct rnh_t *nh);
// IPv6 output to a next hop of the family: a list sends through the member
// it chooses (counted there); a neighbour that is STALE is to be confirmed,
// one not resolved holds the packet and is solicited. Consumes m.
int nd6_output(struct iff_t *iff, struct rnh_t *nh, struct mbuf *m, int flags);
// The entry now sends to mac (unicast, reachable or stale as the caller sets).
void nd6_set_mac(struct ndnh *nn, const uint8_t *mac);
// The entry takes another MAC through its family's rewrite slot, which
// logs the change of a resolved entry's.
void nd6_setrewrite(struct ndnh *nn, const uint8_t *mac);
// The subnet's resolve next hop of an address on a family, or null.
struct rnh_t *nd6_subnet_of(struct iff_t *iff, const struct in6_addr *a);
// The /128 addresses of a numbered family (its own, not borrowed): while
// there are any the family has no subnet, lends like a donor of its own
// unit and learns its neighbours per address.
int nd6_non_subnetted(const struct iff_t *iff);
// A family's route table, or null.
struct rtb *nd6_family_rtb(const struct iff_t *iff);
// The family's route slot: a daemon's static, permanent and proxy entries.
int nd6_rtrequest(struct rtb *rtb, int op, uint16_t plen, const uint8_t *addr, uint8_t rt_type, uint32_t ifl_index,
    uint8_t nhtype, uint16_t nhflags, const uint8_t *l2addr, struct rtentry **out_rt);
int nd6_slot_rtrequest(struct iff_t *iff, void *args, uint32_t);
// The fabric unit (unit 0 of the device "torlix"), or null; the procedure
// table of its inet6 family, or null; the host route (types 9 to 12) an
// address has on that unit in the table, or null.
struct ifl_t *nd6_get_torlix_ifl(void);
const struct iff_procs_t *nd6_get_torlix_iffprocs(void);
struct rtentry *nd6_find_remote_route(const struct in6_addr *a, struct rtb *rtb);
// A neighbour now local on unit local_ifl: in fabric mode a master deletes
// the route the fabric unit had for it, through that family's route slot.
void nd6_remote_route_drop(struct rtb *rtb, const struct in6_addr *a, uint32_t local_ifl);
// The family's next-hop slot: on a replica, a request naming a local
// address (its interface-address item) makes the neighbour at addr learnt
// under it, under the master's index, with the MAC its rewrite starts
// with; with ND6_REQ_INTF_NH in reqflags the family's interface next hop
// (kind 2 only), else the neighbour entry of an unnumbered family at addr
// (an IPv6 socket address); numbered families' neighbours come from their
// subnets (EOPNOTSUPP).
inline constexpr uint16_t ND6_REQ_INTF_NH = 0x0100;
int nd6_nhrequest(struct rtb *rtb, struct iff_t *iff, uint8_t nhtype, uint16_t nhflags, uint16_t reqflags,
    const uint8_t *addr, uint32_t index, struct rnh_t **out);
int nd6_slot_nhrequest(struct iff_t *iff, void *args, uint32_t);
// The family's next-hop free slot: its interface next hop is let go.
int nd6_nhfree(struct iff_t *iff, void *nh, uint32_t);
// The MAC this system answers solicitations for target with on behalf of
// another node (a local-MAC entry, or an entry a daemon marked proxy).
bool nd6_proxy_mac(struct iff_t *iff, const struct in6_addr *target, uint8_t mac[6]);
// The proxy record a route may carry (ordering key RT_QUAL_NDPROXY): the
// receive route of the solicited-node group of a's prefix on the family.
struct nd6_ndrtd;
struct nd6_ndrtd *nd6_ndrtd_alloc(struct rtb *rtb, struct iff_t *iff, const struct in6_addr *a, bool nojoin);
void nd6_ndrtd_free(struct nd6_ndrtd *r, bool noleave);
// The route layer's follow-up of requests over a route carrying a record
// (op 1-3; others EOPNOTSUPP): the record moves to the new route, goes, or
// (a request with RTF_NDPROXY) is made on the table's local unit.
int nd6_ndproxy_handler(struct rtentry *old_rt, struct rtentry *new_rt, int op, struct rtb *rtb, const uint8_t *prefix,
    uint32_t owner, uint16_t flags);
// Whether the family's forwarding route for target is a proxy route: this
// system answers for every address under it with its own MAC.
bool nd6_ndproxy_route(struct iff_t *iff, const struct in6_addr *target);
// Whether neighbour discovery runs on the unit (its physical device
// decides for a demultiplexing unit).
bool nd6_runs_on(struct ifl_t *ifl);
// A family flag: its addresses are not probed (nor lent ones copied).
inline constexpr uint64_t IFF_F_NO_DAD = 1ull << 56;
// The port filter of the group prefix (op IF_OP_ADD or IF_OP_DELETE): 0,
// EINVAL for a bad prefix or operation, or the list's error.
int nd6_mfilter(struct iff_t *iff, int op, uint16_t plen, const struct in6_addr *group);
int nd6_slot_mfilter(struct iff_t *iff, void *args, uint32_t op);
// The port takes frames to mac for the unit (nothing where ND does not run).
int nd6_add_mac(struct ifd_t *ifd, const uint8_t *mac, struct ifl_t *ifl);
void nd6_delete_mac(struct ifd_t *ifd, const uint8_t *mac, struct ifl_t *ifl);
// Neighbours learnt off every route of their unit, kept under the local
// address they were heard towards (kernel flag ND6_KF_INTF_LEARNT, host
// route flag ND6_RTF_INTF_LEARNT). The add makes the entry with its host
// route (null: refused; without mac the entry fails, rejecting, until it
// is answered; index is a replica's, from the master); the delete frees
// the address's entries (only that one when given; keep: only forget
// them); forget is the entry's own teardown. nd6_intf_rtadd is the add a
// request makes (a replica's route request naming the local address).
inline constexpr uint32_t ND6_KF_INTF_LEARNT = 0x200000;
inline constexpr uint32_t ND6_RTF_INTF_LEARNT = 0x100;
struct ndnh *nd6_intf_rt_nh_add(struct iff_t *iff, const struct in6_addr *nbr, const uint8_t *mac,
    const struct in6_addr *local, uint32_t index = 0);
struct ndnh *nd6_intf_rtadd(struct iff_t *iff, const struct in6_addr *nbr, const uint8_t *mac,
    const struct in6_addr *local, uint32_t index);
void nd6_intf_del_learntnh(const struct in6_addr *local, struct ndnh *only, bool keep);
void nd6_intf_forget(struct ndnh *nn);
uint32_t nd6_intf_count(const struct in6_addr *local);
// What an entry holds besides its routes (proxy group, accepted MAC) goes.
void nd6_entry_release_extras(struct ndnh *nn, bool keep_learnt = false);
// The resolver of the subnets' resolve next hops.
int nd6_resolve(void *udata, struct rnh_t *rnh, uint32_t in_unit, uint16_t plen, const uint8_t *key,
    struct rtentry **result);
// The family's resolve slot: a neighbour entry for a gateway.
int nd6_nhresolve(struct iff_t *iff, void *args, uint32_t);
// The label layer: a gateway's next hop that carries a label request is
// made there, over the neighbour's entry; it hears when an entry resolves,
// stops resolving or goes (by the entry's next-hop index).
inline constexpr int ND6_TAG_RESOLVED = 1;
inline constexpr int ND6_TAG_TIMEOUT = 2;
inline constexpr int ND6_TAG_FREED = 3;
extern int (*nd6_tag_nhresolve)(struct rtb *rtb, struct rnh_t *base_nh, uint16_t plen, const uint8_t *addr,
    struct rnh_t **out, const uint8_t *tag, uint32_t index);
extern void (*nd6_tag_event)(int ev, uint32_t index);
// Records a neighbour's link-layer address learned from a message of
// the given ICMPv6 type, secured or not; the entry, or null when none
// could be made or secure mode refuses the message (*refused then set
// when given).
struct ndnh *nd6_cache_lladdr(struct iff_t *iff, const struct in6_addr *from, const uint8_t *mac, uint8_t type,
    uint8_t secure = 0, bool *refused = nullptr, const struct in6_addr *to = nullptr);
// The neighbour entry of an address on a family, or null.
struct ndnh *nd6_lookup(struct iff_t *iff, const struct in6_addr *a);
// Whether a is on the family's link as a known neighbour: one of its own
// addresses (when no route is asked for), or a route on its unit whose
// next hop is not the subnet's resolve one. The route found goes to out.
bool nd6_is_addr_neighbor(const struct in6_addr *a, struct iff_t *iff, struct rtentry **out);
// An advertisement's news for its target's entry: the target link-layer
// address (or null), the advertisement flags and whether it was secured.
void nd6_na_update(struct ndnh *nn, const uint8_t *tlla, uint8_t flags, uint8_t secure = 0);
// An upper layer's word that the neighbour behind rt (or dst's route in
// table 0) answers: a resolved entry becomes REACHABLE; unless forced,
// only the first net.inet6.icmp6.nd6_maxnudhint hints count.
extern int nd6_maxnudhint;
// Hourly: each family's reachable time is drawn again once its
// recalculation counter runs out.
inline constexpr int ND6_SLOWTIMO_S = 3600;
void nd6_slowtimo(void *);
void nd6_nud_hint(struct rtentry *rt, const struct in6_addr *dst, int force);
// One run of the timer (the callout calls it every nd6_prune seconds).
void nd6_timer(void);
// Every entry falls due at the next timer run.
void nd6_all_due(void);
// The number of entries holding more than limit packets.
int nd6_entries_over(int limit);
// Every entry of a family goes (the family is deleted).
void nd6_purge(struct iff_t *iff);
// A host route under a family whose state changed: type 12 for modes 1
// (the family down) and 2 (its link down too), 9 for 0 (up). In mode 2 a
// learnt entry fails (its link address forgotten), or goes with its route
// when nothing else holds it.
void nd6_change_state(int mode, struct rtentry *rt);
uint32_t nd6_uptime(void);

// ---- Neighbours behind bridge members (nd6_irb.cc) ----
// Told of every entry that changes (op 2) or goes (op 3); one watcher.
extern void (*nd6_nh_watcher)(int op, struct rnh_t *nh);
// The member unit the neighbour of an entry was heard behind.
void nd6_set_l2ifl(struct ndnh *nn, uint32_t l2ifl_index);
// The layer-2 unit an IRB neighbour was heard behind, as irb_nh_set_l2ifl
// records it (a labelled next hop only stores it).
int nd6_set_underlying_iflindex(struct rnh_t *nh, uint32_t index);
// The member a message on an IRB family arrived behind (0 for others).
uint32_t nd6_rcv_l2ifl(const struct iff_t *iff, struct mbuf *m);
// A member came up (1 for an entry no member change touches) or went down
// (0: the entry is to be verified again soon; report tells the clients);
// the neighbour's MAC moved to another member.
int nd6_process_l2ifl_up(struct ndnh *nn);
int nd6_process_l2ifl_down(struct ndnh *nn, int report);
int nd6_process_mac_move(struct ndnh *nn);
void nd6_l2ifl_down_post_process(void);

// ---- Unnumbered families ----
struct ifa_t;
void nd6_unnum_register(void);
// The update a borrower is told each donor address change with.
int nd6_iff_unnum_handle_donor_ifa_update(int op, struct ifa_t *ifa, struct iff_t *donor, struct iff_t *borrower);
// A donor address's copy on a borrower, made and removed.
int nd6_unnum_ifaadd(struct iff_t *borrower, struct ifa_t *donor_ifa);
int nd6_unnum_ifadelete(struct iff_t *borrower, struct ifa_t *donor_ifa, int stop_dad);
bool nd6_unnum_borrowed(const struct ifa_t *ifa);
// A copy leaves its borrower whatever the donor's state.
void nd6_unnum_drop(struct iff_t *borrower, struct ifa_t *copy);
// The shared receive next hop of the solicited-node groups of lent
// addresses, made with the route of the first group on the family's unit;
// a replica takes its index from slot 22 of a family request or slot 9 of
// an address request.
inline constexpr int ND6_SOLN_SLOT_IFF = 22, ND6_SOLN_SLOT_IFA = 9;
struct rnh_t *nd6_unnum_alloc_donor_recv_nexthop(struct iff_t *iff, uint32_t msg_type, int slot,
    const struct in6_addr *group);
struct rnh_t *nd6_unnum_soln_nh(struct iff_t *iff);
// The donor address a borrowed address copies, or null.
struct ifa_t *nd6_unnum_ifa_get_parent(struct ifa_t *ifa);

#endif
