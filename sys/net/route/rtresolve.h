#ifndef _NET_RTRESOLVE_H_
#define _NET_RTRESOLVE_H_

// Resolve next hops (kind 7) on subnet routes and the hold next hops
// (kind 6) of the host routes they make while a destination is resolved.
//
// Locks: none of its own. The expiry list, the hold queues and the
// counters are guarded by Giant (the callers' network lock): the routing
// socket's requests, the engines' proxy threads and the expiry callout
// all hold it.
#include "sys/net/route/route.h"
#include "sys/sys/types.h"

// The resolver: (user data, resolve next hop, input unit, prefix length,
// destination key, result route) -> errno. A null key tells the resolver
// that the resolve route goes away. A result route is used as it is.
using rtr_resolver_t = int (*)(void *udata, struct rnh_t *rnh, uint32_t in_unit, uint16_t plen, const uint8_t *key,
    struct rtentry **result);

// The parameter block a route request hands over: the four bytes of the
// message (host prefix length little-endian, queue limit, hold time),
// then the resolver and its user data (kernel callers only; a daemon's
// block names the routing socket's resolver).
inline constexpr uint32_t RTR_PARAMS_LEN = 4;
struct rtr_param_block {
	uint8_t params[RTR_PARAMS_LEN];
	rtr_resolver_t resolver;
	void *udata;
};

struct rtr_parameters {
	uint16_t plen;                     // length of the host routes
	uint8_t hold_max;                  // packets kept per destination
	uint8_t hold_time;                 // seconds
};

// A resolve next hop: the common part, then the resolution.
struct rnh_resolve_t {
	struct rnh_t common;
	struct rtr_parameters rtr_params;
	rtr_resolver_t rtr_resolver;
	void *rtr_udata;
	struct rtb *rtr_rtb;
	uint32_t rtr_nholds;               // its holds now waiting
};

// A hold next hop: the common part, then its host route and queue.
inline constexpr int RTR_HOLD_UNITS = 3;
struct rnh_hold_t {
	struct rnh_t common;
	struct rtentry *hold_rt;           // the host route
	struct mbuf *hold_head, *hold_tail;
	struct rnh_resolve_t *hold_rnh;    // holds one reference
	struct rtb *hold_rtb;
	uint8_t hold_max;
	uint8_t hold_count;
	uint32_t hold_expire;              // uptime seconds
	struct rnh_hold_t *hold_prev, *hold_next;   // rtr_timeout_list
	uint32_t *hold_units;              // multicast host routes: RTR_HOLD_UNITS input units
};

// Counters: words 8-13 of rtr_stats count multicast and broadcast
// destinations only.
inline constexpr int RTR_STAT_BAD_PLEN = 8;
inline constexpr int RTR_STAT_NO_ROUTE = 9;
inline constexpr int RTR_STAT_HOLD_ALLOC = 10;
inline constexpr int RTR_STAT_HOST_ADD = 11;
inline constexpr int RTR_STAT_REPLACED = 12;
inline constexpr int RTR_STAT_EXPIRED = 13;
inline constexpr int RTR_STAT_WORDS = 16;
extern uint32_t rtr_stats[RTR_STAT_WORDS];
// Destinations waiting at once, per resolve next hop and in all: each hold
// keeps a host route and a packet for its hold time, so a flood of new
// destinations (a MAC flood on a learning VLAN, a scan of a subnet) would
// otherwise take memory without bound. Past either limit the packet is
// dropped and counted in rtr_hold_discard; the resolver has been asked.
inline constexpr uint32_t RTR_HOLDS_PER_RESOLVE = 2048;
inline constexpr uint32_t RTR_HOLDS_MAX = 16384;
extern uint32_t rtr_nholds;
extern unsigned int rtr_resolve_cnt;
extern unsigned int rtr_hold_discard;
extern struct rnh_hold_t *rtr_timeout_list;
extern uint32_t rtr_timeout_time;
extern struct rt_qual rtr_data;
// ARP over the internal routing instance (debug.enable_iri_arp, shown by
// the chassis transport): while 0, output through a resolve next hop of
// table 1 is dropped.
extern int sctl_enable_iri_arp;

// The routing socket's side of a resolution (every slot may be empty):
// the host route was resolved from `hold` to `new_nh`; the engines are
// told through the new next hop's record. `route_gone`: a route over a
// resolve next hop is being freed, by whatever path deleted it.
struct rtr_rts_ops {
	void (*resolved)(struct rtentry *host_rt, struct rnh_t *hold, struct rnh_t *new_nh, uint32_t resolve_index);
	void (*route_gone)(struct rtentry *rt);
};
extern struct rtr_rts_ops rtr_rts_hooks;

// Key extraction of a family: the destination key of plen bits from a
// packet (0 or an errno). Inet and inet6 have one.
using rtr_key_extract_t = int (*)(const struct mbuf *m, uint16_t plen, uint8_t *key);
void rtr_key_extract_register(uint8_t af, rtr_key_extract_t fn);

int rtr_nhrequest(struct rtb *rtb, uint16_t plen, uint32_t ignored1, uint8_t kind, uint32_t ignored2, uint32_t ignored3,
    uint32_t index, uint8_t sel, const void *params, struct rnh_t **out);
struct rtentry *rtr_add(struct rtb *rtb, uint16_t plen, const uint8_t *key, uint8_t type, uint32_t ifl_index,
    uint16_t flags, const uint8_t *addr, const uint8_t *params, rtr_resolver_t resolver, void *udata);
struct rnh_t *rtr_nhalloc(struct rtb *rtb, struct iff_t *iff, const uint8_t *addr, uint32_t index, uint16_t flags,
    const uint8_t *params, rtr_resolver_t resolver, void *udata);
int rtr_output(struct rnh_t *rnh, void *m, int flags);
struct rtentry *rtr_resolve(struct rnh_t *rnh, const uint8_t *key, uint16_t plen, uint32_t in_unit);
int rtr_hold_output(struct rnh_t *hold, void *m, int flags);
int rtr_clone_change(struct rtb *rtb, int ignored, struct rtentry *host_rt, struct rnh_t *nh);
void rtr_timeout(struct rnh_hold_t *hold, uint32_t seconds);
void rtr_do_timeout(void *arg);
void rtr_delete(struct rtb *rtb, struct rtentry *rt);
void rtr_user_delete(struct rtentry *rt);
void rtr_delete_before_timeout(void *ignored, struct rtentry *rt);
void rtr_detach_nh_ident(struct rtentry *rt);
// Called by the route layer for every route over a resolve next hop that
// it frees: no owner may keep a pointer to it.
void rtr_route_free(struct rtentry *rt);

// The resolve next hop and hold next hop of a record (null when the
// record is of another kind).
struct rnh_resolve_t *rtr_of(struct rnh_t *nh);
struct rnh_hold_t *rtr_hold_of(struct rnh_t *nh);

// Hold-queue internals shared by the two files.
struct rnh_hold_t *rtr_hold_create(struct rnh_resolve_t *r, const uint8_t *key, uint32_t in_unit, struct mbuf *m);
void rtr_hold_release(struct rnh_hold_t *h, struct rnh_t *out_nh);
void rtr_timeout_unlink(struct rnh_hold_t *h);
// Removes every hold of a resolve next hop (its host routes first): done
// before its route leaves, so that no host route is rewired to the
// leaving route's successor while the tree is being changed.
void rtr_holds_flush(struct rnh_resolve_t *r);
bool rtr_key_is_mcast(const uint8_t *key);

#endif
