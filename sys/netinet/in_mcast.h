#ifndef _NETINET_IN_MCAST_H_
#define _NETINET_IN_MCAST_H_

// IPv4 multicast groups: a group next hop (kind 13) under a /32 group route
// per group and table, one membership entry per group and logical unit in
// the next hop's tree, and one interface multicast record per unit that
// IGMP reports from.
#include "sys/net/tree/patricia.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in.h"
#include "sys/sys/types.h"

struct in_ifmulti;
struct socket;
struct sockopt;

// A group membership entry (M_INGRENTRY).
struct in_mgentry {
	struct patnode ige_node;           // in the group next hop's tree
	uint8_t ige_key[4];                // the unit index, network order; follows the node
	uint32_t ige_ifl_index;
	uint16_t ige_otherreported;        // another member reported last
	uint16_t ige_refcnt;               // sockets holding it
	uint32_t ige_timer;                // report deadline (tenths), 0 idle
	struct in_mgroup_nh *ige_gnh;
	struct in_mgentry *ige_next;       // in its record's timer or idle list
	struct in_mgentry *ige_prev;
};

// A group next hop.
struct in_mgroup_nh {
	struct rnh_t gnh;
	struct rt_qual gnh_qual;           // {route, change routine, data kind 2}
	uint32_t gnh_nentries;
	struct rnh_t *gnh_target;          // forwards the group's traffic, holds a use
	struct patroot gnh_entries;
	struct sockaddr_in gnh_sin;
};

// The interface multicast record of a unit (M_INIFMULTI), in in_mtable.
struct in_ifmulti {
	uint32_t inm_ifl_index;
	uint16_t inm_idle_count;
	uint32_t inm_timer;                // next deadline, 0 inactive
	uint32_t inm_rti_timer;            // version-1 router present until, 0 none
	uint16_t inm_rtbid;
	struct in_mgentry *inm_timers;     // pending reports, ascending deadline
	struct in_mgentry *inm_idle;
	struct in_ifmulti *inm_next;       // in the active or inactive list
	struct in_ifmulti *inm_prev;
};
extern struct in_ifmulti *in_ifmulti_active, *in_ifmulti_inactive;
extern unsigned ipv4_mgroup_logs;

inline constexpr uint8_t IN_NH_MGROUP = 13;
inline constexpr uint8_t IN_NH_MDISCARD = 14;
inline constexpr uint16_t IN_RTQ_MGROUP = 2;   // route data kind of group routes

// What the IPv4 and IPv6 group next hops share (both records begin with
// the next hop, its qualifier, the entry count, the target and the entries).
// The family's record on the local unit of table tid.
struct iff_t *in_mgroup_local_family(uint16_t tid, uint8_t af);
// The group forwards through no target any more: its use is given back.
template <typename G> void in_mgroup_target_drop(G *g)
{
	struct rnh_t *t = g->gnh_target;
	if (t == nullptr)
		return;
	g->gnh_target = nullptr;
	rnh_ref_drop(t);
}
// The route layer's change of a group route: the new next hop becomes the
// group's target and the route keeps its group next hop (nonzero); 0 for a
// route that is no group's.
template <typename G>
int in_mgroup_route_change(struct rtentry *rt, struct rnh_t *target, uint8_t group_kind, uint8_t discard_kind)
{
	if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != group_kind)
		return 0;
	auto *g = reinterpret_cast<G *>(rt->rt_nh.get());
	if (target == g->gnh_target)
		return 1;
	in_mgroup_target_drop(g);
	if (target != nullptr && target->rnh_type != discard_kind) {
		rnh_ref_take(target);
		g->gnh_target = target;
	}
	(void)rnh_selective_change(&g->gnh, ifstate_all_clients_mask);
	return 1;
}

int in_addgroup(struct in_addr group, uint32_t ifl_index, struct in_mgentry **out);
// The daemons' group routes: add, delete, get, get-next (route-table
// slot mgroup); *out the group route.
inline constexpr int IN_MGROUP_ADD = 1, IN_MGROUP_DELETE = 3, IN_MGROUP_GET = 4, IN_MGROUP_GETNEXT = 5;
inline constexpr uint8_t IN_RTCB_MGROUP = 13;   // the routing-socket request type of group requests
int in_mgroup(struct rtb *rtb, int op, uint16_t plen, struct in_addr group, struct rtentry **out);
// The master's next-hop index a backup's group request names (0: none).
uint32_t in_mgroup_request_index(void);
// The same as the route tables' group slot: the group as key bytes.
int in_mgroup_proc(struct rtb *rtb, int op, uint16_t plen, const uint8_t *prefix, struct rtentry **out);
// Removes a group next hop without entries (EADDRINUSE with some).
int in_rem_mgroup(struct rnh_t *nh);
void in_remove_stale_mgroup(struct rtb *rtb, struct rnh_t *nh);
void in_mgroup_free(struct rnh_t *nh);
// EEXIST when an IPv4 family comes to a unit whose multicast record is of
// another table.
int in_mcast_check_iff(struct iff_t *iff, struct ifl_t *ifl);
extern uint32_t in_mgroup_nh_duplicate_delete;
void in_remgroup(struct in_mgentry *ige);
// The group next hop of a group in a table, and a unit's entry on it.
struct in_mgroup_nh *in_mgroup_lookup(struct rtb *rtb, struct in_addr group);
struct in_mgentry *in_mgroup_entry(struct in_mgroup_nh *g, uint32_t ifl_index);
struct in_ifmulti *in_ifmulti_find(uint32_t ifl_index);
int in_mgroup_output(struct rnh_t *nh, void *m, int flags);
int in_mdiscard_output(struct rnh_t *nh, void *m, int flags);
bool in_dud_mgroup(const struct rnh_t *nh);
// 'B' on a replica routing engine, 'M' otherwise.
char in_mgroup_role(void);
// The current process's name and id, for the log lines.
const char *in_cur_comm(void);
int in_cur_pid(void);
// A record leaves the list it is on (active while it has a deadline), or
// goes to the end of the inactive one, its deadline cleared.
void in_ifmulti_unlink(struct in_ifmulti *inm);
void in_ifmulti_park(struct in_ifmulti *inm);
// Whether a unit can carry multicast: it exists and neither it nor its
// device is marked unusable.
bool in_mcast_usable(const struct ifl_t *ifl);

// A socket's memberships: a chain of blocks (M_IPMOPTS), the newest at
// the head, each with up to IP_MSHIP_SLOTS slots.
inline constexpr int IP_MSHIP_SLOTS = 57;
// The IPv6 sockets keep theirs in the same blocks.
struct ip_mship {
	struct ip_mship *ims_next;
	uint16_t ims_nslots;               // slots in use, empty ones included
	uint16_t ims_nmembers;
	void *ims_slot[IP_MSHIP_SLOTS];    // the family's group entries
};
// How one family's blocks leave their groups and log.
struct ip_mship_family {
	const char *tag;                   // "IPV4", "IPV6"
	const char *setfn, *freefn;        // names in the log lines
	const unsigned *logs;
	void (*leave)(void *entry);
	struct malloc_type *mtype;
};
// The slot of a chain holding e (null when none), its block in *blk.
void **ip_mship_slot(struct ip_mship *chain, const void *e, struct ip_mship **blk);
// Puts e into the first block with room, a new one at the head if none.
int ip_mship_store(const struct ip_mship_family *f, void **chainp, void *e);
// Leaves the slot's group; a block left empty goes.
void ip_mship_release(const struct ip_mship_family *f, void **chainp, struct ip_mship *b, void **slot);
// Leaves every group of a chain and frees it.
void ip_mship_free(const struct ip_mship_family *f, struct ip_mship *chain);
void ip_freemoptions(struct ip_mship *chain);
int ip_ctloutput(struct socket *so, struct sockopt *sopt);

// IGMP.
#include "sys/sys/abi/igmpstat.def"
extern struct igmpstat_t igmpstat;
void igmp_init(void);
void igmp_input(struct mbuf *m, int hlen);
void igmp_joingroup(struct in_ifmulti *inm, struct in_mgentry *ige);
void igmp_leavegroup(struct in_ifmulti *inm, struct in_mgentry *ige);
void igmp_ifchange(struct iff_t *iff);
// Tenths of a second of uptime.
uint32_t igmp_now(void);

#endif
