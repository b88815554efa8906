#ifndef _NETINET6_IN6_MCAST_H_
#define _NETINET6_IN6_MCAST_H_

// IPv6 multicast groups: a group next hop (kind 13) under a /128 group
// route per group and table, one entry per logical interface that joined
// in the next hop's tree, and one membership record per interface that
// MLD reports from.
#include "sys/net/tree/patricia.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/types.h"

struct in6_mgroup_nh;
struct in6_ifmulti;
struct iff_t;
struct ifl_t;

// An interface entry (M_IN6GRENTRY).
struct in6_multi {
	struct patnode in6m_node;          // in the group next hop's tree
	uint8_t in6m_key[4];               // the interface index, network order; follows the node
	uint32_t in6m_iflidx;
	uint16_t in6m_state;               // another listener reported last
	uint16_t in6m_refcount;            // sockets holding it
	uint32_t in6m_timer;               // report deadline, tenths of uptime; 0 idle
	struct in6_mgroup_nh *in6m_gnh;
	struct in6_addr in6m_addr;         // the group (the next hop's, kept for MLD)
	struct in6_multi *in6m_next;       // in its record's entries
	struct in6_ifmulti *in6m_rec;
};

// A group next hop.
struct in6_mgroup_nh {
	struct rnh_t gnh;
	struct rt_qual gnh_qual;           // {route, change routine, data kind 2}
	uint32_t gnh_nentries;
	struct rnh_t *gnh_target;          // forwards the group's traffic, holds a use
	struct patroot gnh_entries;
	struct sockaddr_in6 gnh_sin6;
};

// The membership record of an interface (M_IN6IFMULTI), in in6_mtable.
struct in6_ifmulti {
	struct in6_ifmulti *m6if_next, **m6if_prev;   // in in6_ifmulti_active (by deadline) or _inactive
	uint32_t m6if_iflidx;
	uint16_t m6if_idle;                // entries without a deadline
	uint32_t m6if_timer;               // the earliest entry deadline; 0 inactive
	uint32_t m6if_zero;
	uint16_t m6if_rtbid;
	bool m6if_held;                    // holds its index in the index manager
	struct in6_multi *m6if_entries;
};

inline constexpr uint8_t IN6_NH_MGROUP = 13;
inline constexpr uint8_t IN6_NH_MDISCARD = 14;
inline constexpr uint16_t IN6_RTQ_MGROUP = 2;

extern struct itable32 *in6_mtable;
// The platform's say on received group packets: any answer but 1 skips
// the membership check of in6_mgroup_output. Null: none.
extern int (*in6_platform_mgroup_hook)(struct mbuf *m);
extern unsigned ipv6_mgroup_logs;
extern uint32_t in6_mgroup_nh_duplicate_delete;

// Daemon requests on a table's group routes: op 1 add, 3 delete, 4 get,
// 5 get-next.
int in6_mgroup(struct rtb *rtb, int op, uint32_t plen, const struct in6_addr *group, struct rtentry **out);
// The same as the route tables' group slot: the group as key bytes.
int in6_mgroup_proc(struct rtb *rtb, int op, uint16_t plen, const uint8_t *prefix, struct rtentry **out);
int in6_rem_mgroup(struct in6_mgroup_nh *g);
void in6_remove_stale_mgroup(struct rtb *rtb, struct in6_mgroup_nh *g);
void in6_mgroup_free(struct rnh_t *nh);
bool in6_dud_mgroup(const struct rnh_t *nh);
int in6_mcast_check_iff(struct iff_t *iff, struct ifl_t *ifl);
// The group next hop of a group in a table, and an interface's entry on it.
struct in6_mgroup_nh *in6_mgroup_lookup(struct rtb *rtb, const struct in6_addr *group);
struct in6_multi *in6_mgroup_entry(struct in6_mgroup_nh *g, uint32_t iflidx);
struct in6_ifmulti *in6_ifmulti_find(uint32_t iflidx);

int in6_mgroup_output(struct rnh_t *nh, void *m, int flags);
int in6_mdiscard_output(struct rnh_t *nh, void *m, int flags);
int in6_mcast_output(struct rnh_t *nh, void *m, int flags);

// Units of an interface's IPv6 users of the whole multicast prefix.
int ip6_ifmulticast(struct rtb *rtb, struct iff_t *iff, int op);

// MLD's side of the records.
void mld6_start_listening(struct in6_ifmulti *r, struct in6_multi *e);
void mld6_stop_listening(struct in6_ifmulti *r, struct in6_multi *e);
void mld6_record_park(struct in6_ifmulti *r);
void mld6_record_unlink(struct in6_ifmulti *r);
void mld6_ifchange(struct iff_t *iff);

#endif
