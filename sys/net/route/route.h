#ifndef _NET_ROUTE_H_
#define _NET_ROUTE_H_

// Route tables (rtb_t) of every family, logical routers, routes
// (rtentry_t), the prefix tree behind every table (rn_table_ops), lookups
// and the daemon's route and table requests.
//
// Locks: none of its own. Every field is guarded by the routing-socket
// request serialisation (Giant for network configuration); next-hop
// reference counts are changed with interrupts disabled because packet
// paths read them.
#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/net/tree/patricia.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/kptr32.h"
#include "sys/sys/malloc.h"
#include "sys/sys/socket.h"   // LOGICAL_ROUTER_ID_UNSPEC
#include "sys/sys/types.h"

MALLOC_DECLARE(M_RTABLE);
MALLOC_DECLARE(M_RNODE);
MALLOC_DECLARE(M_RCACHE);
MALLOC_DECLARE(M_RTDATA);
MALLOC_DECLARE(M_LOGICALROUTER);

inline constexpr uint32_t RT_AF_MAX = 80;          // families 1..80
inline constexpr uint16_t RTB_ID_NONE = 0xffff;
inline constexpr uint32_t RTB_NAMELEN = 128;

// Route types.
inline constexpr uint8_t RTT_USER = 1;
inline constexpr uint8_t RTT_NOCLONE = 2;
inline constexpr uint8_t RTT_REDIRECT = 3;
inline constexpr uint8_t RTT_PERM = 5;
inline constexpr uint8_t RTT_IF = 7;
inline constexpr uint8_t RTT_IFDEST = 9;
inline constexpr uint8_t RTT_IF_DOWN = 10;
inline constexpr uint8_t RTT_IFDEST_DOWN = 12;
inline constexpr uint8_t RTT_CLONE = 13;
inline constexpr uint8_t RTT_IFCLONE = 14;

// rt_flags
inline constexpr uint32_t RTF_OWNER_MATCH = 0x4;
inline constexpr uint32_t RTF_STATS = 0x8;
inline constexpr uint32_t RTF_RESOLVE_FWD = 0x10;
inline constexpr uint32_t RTF_RECV_TAG = 0x40;
// On a group's receive route (the bit RTF_RESOLVE_FWD is on forwarding
// routes): the port takes the group's frames.
inline constexpr uint32_t RTF_GROUP_JOINED = 0x10;
inline constexpr uint32_t RTF_PFE = 0x80;
inline constexpr uint32_t RTF_NDPROXY = 0x200;
inline constexpr uint32_t RTF_MC_COMP_KEEP = 0x800;   // a multicast composite route's flag an in-place change copies
// The ordering key of the neighbour-proxy record an IPv6 route may carry.
inline constexpr uint16_t RT_QUAL_NDPROXY = 10;
inline constexpr uint32_t RTF_NOT_CARRIED = 0x4000 | 0x0100 | 0x0080;
inline constexpr uint32_t RTF_PIM_BIDIR = 0x20000;
inline constexpr uint32_t RTF_KERNEL_TYPE_OK = 0x200000;
inline constexpr uint32_t RTF_MOFRR = 0x800000;
inline constexpr uint32_t RTF_REPLAY = 0x10000000;   // a change that asks for a route replay

// rt_attr
inline constexpr uint16_t RTA_NH_HINTS = 0x0001;
inline constexpr uint16_t RTA_RESOLVED_USER = 0x0002;
inline constexpr uint16_t RTA_DEL_ADD = 0x0020;
inline constexpr uint16_t RTA_BLOCK_USER = 0x0080;
inline constexpr uint16_t RTA_TABLE_BY_AF = 0x0800;

// rtb_flags
inline constexpr uint16_t RTBF_NO_REDIRECT = 0x0001;
inline constexpr uint16_t RTBF_DELETED = 0x0002;
inline constexpr uint16_t RTBF_HELD = 0x0004;
inline constexpr uint16_t RTBF_SELF_TABLE_NH = 0x0040;
inline constexpr uint16_t RTBF_VNODE = 0x4000;

struct iff_t;
struct mbuf;
struct rtb;
struct rtentry;
struct rnode;
struct rt_replay_marker;
struct rt_cos_uinfo;

// Qualifier of a route: back-pointer, clone change procedure, two ordering
// keys. A qualifier whose first key is RT_QUAL_OPAQUE belongs to its route.
inline constexpr uint16_t RT_QUAL_OPAQUE = 9;
struct rt_qual {
	struct rtentry *rq_rt;
	int (*rq_change)(struct rtb *, int op, struct rtentry *, struct rnh_t *);
	uint16_t rq_key1;
	uint16_t rq_key2;
	// opaque data of an owned qualifier follows
};

// What few routes carry: class of service, a reverse-path or tunnel-loop
// next hop, the value given to rt_add, the second request value. A route
// gets one the first time it stores something other than zero in it, and
// reading an absent one gives zero.
struct rt_extra {
	klink32<void> rx_cos;
	klink32<struct rnh_t> rx_clone_tun_loop_nh;
	uint32_t rx_value;
	uint16_t rx_aux2;
};
static_assert(sizeof(struct rt_extra) == 16);

// Every route costs one of these, so its links are 32-bit words (kernel
// records lie below 4 GiB) and the rare fields sit in rt_extra: a route of
// one prefix word is 64 bytes. rt_ifstate stays a full pointer: the ifstate
// chain writes through its address as it does for every other owner.
struct rtentry {
	klink32<struct rnode> rt_rnode;
	klink32<struct rtentry> rt_next;
	klink32<struct rt_qual> rt_qual;
	klink32<struct rnh_t> rt_nh;
	klink32<struct rnh_t> rt_nhiflist;
	klink32<struct rnh_t> rt_fwdnh;
	klink32<struct rt_extra> rt_extra;
	uint32_t rt_owner;
	void *rt_ifstate;
	uint32_t rt_clone_refs;
	uint32_t rt_flags;
	uint16_t rt_plen;
	uint16_t rt_aux1;
	uint16_t rt_table_id;
	uint16_t rt_attr;
	uint8_t rt_lrid;
	uint8_t rt_type;
	uint8_t rt_proto;
	uint8_t rt_af;                     // its ifstate record's family, set at attach
	uint32_t rt_prefix[1];             // rt_plen bits in whole words (one for 0)
	// with RTF_STATS: nine words of statistics after the prefix words
};
static_assert(offsetof(struct rtentry, rt_prefix) == 52 + sizeof(void *) && sizeof(struct rtentry) == 56 + sizeof(void *));
typedef struct rtentry rtentry_t;

inline constexpr uint32_t RT_STATS_WORDS = 9;
static inline uint32_t rt_prefix_words(uint16_t plen) { return plen ? (plen + 31u) / 32u : 1u; }
// Byte count (words 0, 1) and packet count (2, 3), low word first.
static inline uint32_t *rt_stats(struct rtentry *rt) { return &rt->rt_prefix[rt_prefix_words(rt->rt_plen)]; }
static inline const uint8_t *rt_key(const struct rtentry *rt) { return (const uint8_t *)rt->rt_prefix; }

static inline void *rt_cos_of(const struct rtentry *rt) { return rt->rt_extra ? rt->rt_extra->rx_cos.get() : nullptr; }
static inline struct rnh_t *rt_clone_tun_loop_nh_of(const struct rtentry *rt)
{
	return rt->rt_extra ? rt->rt_extra->rx_clone_tun_loop_nh.get() : nullptr;
}
static inline uint32_t rt_value_of(const struct rtentry *rt) { return rt->rt_extra ? rt->rt_extra->rx_value : 0; }
static inline uint16_t rt_aux2_of(const struct rtentry *rt) { return rt->rt_extra ? rt->rt_extra->rx_aux2 : 0; }
// The route's rt_extra, allocated (zeroed, without waiting) on first use;
// null when there is no memory for it.
struct rt_extra *rt_extra_get(struct rtentry *rt);
// Each stores its field: 0, or ENOMEM with the route unchanged.
int rt_set_cos(struct rtentry *rt, void *cos);
int rt_set_clone_tun_loop_nh(struct rtentry *rt, struct rnh_t *nh);
int rt_set_value(struct rtentry *rt, uint32_t value);
int rt_set_aux2(struct rtentry *rt, uint16_t aux2);
// Frees the route's rt_extra (rt_free does; for routes not from rt_alloc).
void rt_extra_free(struct rtentry *rt);

// Inner node of the prefix tree, testing bit rn_bit. Each side holds an
// inner node, the head route of a prefix hanging below (RN_LRT/RN_RRT), or
// nothing but the node's attached prefix (RN_LATT/RN_RATT). Only a node
// whose bit equals a stored prefix's length attaches it (RN_ATTACHED); such
// nodes are allocated with rn_attached, plain ones without it, a word
// smaller (RN_HEAD_FIELD tells which).
inline constexpr uint16_t RN_ATTACHED = 0x01;
inline constexpr uint16_t RN_LRT = 0x02;
inline constexpr uint16_t RN_LATT = 0x04;
inline constexpr uint16_t RN_RRT = 0x08;
inline constexpr uint16_t RN_RATT = 0x10;
inline constexpr uint16_t RN_HEAD_FIELD = 0x8000;
union rn_link {
	klink32<struct rnode> node;
	klink32<struct rtentry> rt;
};
struct rnode {
	klink32<struct rnode> rn_parent;
	union rn_link rn_child[2];
	uint16_t rn_bit;
	uint16_t rn_flags;
	klink32<struct rtentry> rn_attached; // head of the attached prefix's chain
};
inline constexpr size_t RN_PLAIN_SIZE = offsetof(struct rnode, rn_attached);
static_assert(RN_PLAIN_SIZE == 16 && sizeof(struct rnode) == 20);
// The head of the node's attached prefix, or null. The head of a route's
// own chain is rt_first().
static inline struct rtentry *rn_head(const struct rnode *n)
{
	return (n->rn_flags & RN_ATTACHED) ? n->rn_attached.get() : nullptr;
}

// First-byte cache slot: the first inner node below the first-byte level
// on that byte's path (null when the path ends above it) and the best
// forwarding route above that node. A slot whose gen is not the table's
// rtb_rcache_gen is refilled before use.
struct rcache_slot {
	struct rnode *node;
	struct rtentry *route;
	uint32_t gen;
};

// The back-end vector (slot order as laid out).
struct rn_table_ops {
	struct rtentry *(*rn_find)(struct rtb *, uint16_t plen, const uint8_t *prefix, uint8_t typesel,
	    uint32_t owner, uint16_t key1, uint16_t key2);
	struct rtentry *(*rn_findnext)(struct rtb *, uint16_t plen, const uint8_t *prefix, uint8_t type,
	    uint32_t owner, uint16_t key1, uint16_t key2);
	struct rtentry *(*rn_getnext)(struct rtb *, struct rtentry *, int whole_prefix);
	void (*rn_walk)(struct rtb *, struct rtentry *start, int walk_type, uint32_t owner,
	    uint32_t nh_filter, void (*cb)(void *, struct rtentry *), void *arg, int flag);
	struct rtentry *(*rn_match)(struct rtb *, int match_type, uint16_t len, const uint8_t *key,
	    uint32_t owner);
	int (*rn_add)(struct rtb *, struct rtentry *);
	void (*rn_delete)(struct rtb *, struct rtentry *);
	void (*rn_change)(struct rtb *, struct rtentry *old_rt, struct rtentry *new_rt);
	void (*rn_retype)(struct rtb *, struct rtentry *, uint8_t type);
	void (*rn_free)(struct rtb *, void (*cb)(void *, struct rtentry *), void *arg);
	struct rtentry *(*rn_lookup)(struct rtb *, const uint8_t *key);
};
extern const struct rn_table_ops rn_ops;

// Walk and match types.
inline constexpr int RN_WALK_HEADS = 0;
inline constexpr int RN_WALK_FWD = 1;
inline constexpr int RN_WALK_CLONABLE = 2;
inline constexpr int RN_WALK_IF = 3;
inline constexpr int RN_WALK_ALL = 4;
inline constexpr int RN_WALK_IF_BCAST = 5;
inline constexpr int RN_WALK_CLONES = 6;
inline constexpr int RN_MATCH_HEAD = 0;
inline constexpr int RN_MATCH_FWD = 1;
inline constexpr int RN_MATCH_CLONABLE = 2;
inline constexpr int RN_MATCH_IF = 3;
inline constexpr int RN_MATCH_IF_BCAST = 5;
inline constexpr int RN_MATCH_USER = 7;
inline constexpr uint32_t RN_NO_OWNER = 0;

// A family's group routes as daemons ask for them: add (1), delete (3),
// get (4), get-next (5) of the group of plen bits at prefix (network
// order); *out the group route.
typedef int rtb_mgroup_fn(struct rtb *, int op, uint16_t plen, const uint8_t *prefix, struct rtentry **out);

// Per-table procedures a family installs (10 words in this order).
struct route_procs {
	int (*ifmulticast)(struct rtb *, struct iff_t *, int op);
	rtb_mgroup_fn *mgroup;
	int (*prefix)(struct rtb *, struct mbuf *m, uint32_t nbits, uint8_t *key);
	int (*getnh)(struct rtb *, uint8_t type, uint32_t index, uint16_t tid, struct rnh_t **out);
	int (*tlv_info)(int op, struct rtb *, uint8_t *attrs, int count);
	int (*rt_update)(struct rtb *, int op, struct rtentry *rt, struct rtentry *old_rt, int undo);
	void (*rt_free)(struct rtb *, struct rtentry *);
	uint16_t addr_offset;              // address inside the family's socket address
	uint16_t max_plen;                 // the family's largest prefix length
	int (*rt_clonable)(struct rtb *, struct rtentry *);
	void (*rtb_post_op)(struct rtb *, int op);
};

inline constexpr int RTB_PERM_NHS = 8;

struct rtb {
	struct patnode rtb_patnode;        // in rt_table_name_roots[af]
	char rtb_name[RTB_NAMELEN];        // the name tree's key (follows the node)
	uint16_t rtb_id;
	uint8_t rtb_af;
	int8_t rtb_type;
	uint8_t rtb_lrid;
	const char *rtb_lrname;
	uint16_t rtb_flags;
	uint32_t rtb_options;
	uint32_t rtb_refcnt;
	uint32_t rtb_le_nhs;               // le next hops of the table
	uint32_t rtb_rep_words[4];
	uint32_t rtb_rep_ext[4];
	uint32_t rtb_l3domain;
	uint16_t rtb_lb_hash_seed;
	uint8_t rtb_frr_prio;
	uint8_t rtb_kflags;                // bit 0: private
	uint8_t rtb_localization;
	uint8_t rtb_localization_replay;
	uint32_t rtb_localization_fpc_bitmap[2];
	struct rnode *rtb_tree;
	struct rcache_slot *rtb_rcache;
	uint32_t rtb_rcache_gen;           // bumped by every change of the tree
	struct rnh_t *rtb_table_nh;
	// permanent next hops, field order
	struct rnh_t *rtb_reject_nh;
	struct rnh_t *rtb_discard_nh;
	struct rnh_t *rtb_recv_nh;
	struct rnh_t *rtb_bcast_nh;
	struct rnh_t *rtb_mcast_nh;
	struct rnh_t *rtb_mdiscard_nh;
	struct rnh_t *rtb_type16_nh;
	struct rnh_t *rtb_input_nh;
	void *rtb_af_data;
	struct iff_t *rtb_ifprimary;       // the primary family of the table, and its score
	uint8_t rtb_ifpr_score;
	// back-end counters
	uint32_t rtb_prefixes;
	uint32_t rtb_routes;
	uint32_t rtb_clones;
	uint32_t rtb_ifclones;
	uint32_t rtb_plain_nodes;
	uint32_t rtb_attach_nodes;
	const struct route_procs *rtb_procs;
	const struct rn_table_ops *rtb_ops;
	void *rtb_ifstate;
	uint32_t rtb_seqno;
	uint32_t rtb_mgroups;              // group next hops made for the table
};
typedef struct rtb rtb_t;

inline constexpr uint8_t RTB_KF_PRIVATE = 0x01;
inline constexpr uint8_t RTB_KF_UNIT_MARKED = 0x02;   // its add made a shared local unit private

struct lr {
	uint8_t lr_id;
	uint32_t lr_references;            // tables of the router
	uint32_t lr_ifl_refs;              // units of the router
	char lr_name[RTB_NAMELEN];
	struct rtb *lr_default[RT_AF_MAX + 1];
};

// Family table operations: alloc, rttable_op, ifstate_detach, ifstate_free.
using rt_table_alloc_t = int (*)(uint8_t af, uint16_t *id, uint8_t lrid, int8_t type,
    uint32_t namelen, const char *name, uint32_t options, struct rtb **out, uint32_t lu_word,
    uint16_t lu_half, int priv);
using rt_table_op_t = int (*)(struct rtb *, int op, uint8_t arg1, uint8_t arg2);
struct rt_table_ops_t {
	rt_table_alloc_t alloc;
	rt_table_op_t rttable_op;
	void (*ifstate_detach)(struct rtb *);
	void (*ifstate_free)(struct rtb *);
};
extern struct rt_table_ops_t rt_table_ops[RT_AF_MAX + 1];
extern int (*rt_table_stats[RT_AF_MAX + 1])(struct rtb *, struct rtentry *, void *reply);
extern uint32_t rt_table_seqno[RT_AF_MAX + 1];
extern struct rtb *rt_table_default[RT_AF_MAX + 1];
extern struct itable16 *rt_table_list[RT_AF_MAX + 1];
extern struct itable32 *rt_table_if[RT_AF_MAX + 1];
extern struct itable16 *lrtable;
extern int lrdebug;

// The routing-socket side of tables and routes: listener reports and
// ifstate records, filled by the routing-socket layer. A slot it leaves
// empty gets a no-op (nothing reported, attach succeeds, the requester's
// rights refused, the filters passed, no replay marker, a replay that
// completes at once), so callers call every slot. rtb_held says whether the
// filler named rtb_ifstate_attach: without it a table has no record.
struct rt_rts_ops {
	void (*rtbreport)(int op, struct rtb *);
	void (*rtreport)(int op, struct rtb *, struct rtentry *rt, struct rtentry *old_rt);
	void (*rtifreport)(int op, struct rtb *, struct rtentry *rt, struct rtentry *old_rt);
	void (*rtcreport)(int op, struct rtb *, struct rtentry *rt);
	void (*ifrtbreport)(int op, uint8_t af, uint32_t ifl_index, struct rtb *);
	int (*rtb_ifstate_attach)(struct rtb *);
	void (*rtb_ifstate_change)(struct rtb *);
	// With RT_IFS_MAY_REFUSE in flag, ENOBUFS when the record could not be
	// made (none is left; the caller takes the route out again); without,
	// the record's memory is waited for.
	int (*rt_ifstate_attach)(struct rtentry *, uint8_t af, int flag);
	// With RT_IFS_MAY_REFUSE in flag, ENOBUFS when the change could not be
	// recorded: the record is then as it was (on old_rt when it was to move)
	// and nothing was queued, and the caller puts the table back.
	int (*rt_ifstate_change)(struct rtentry *rt, struct rtentry *old_rt, int flag);
	void (*rt_ifstate_detach)(struct rtentry *, int flag);
	// rights of the requesting socket: non-zero allows
	int (*rtcb_op_ok)(int scope, int op);
	int (*rtcb_sync_op_ok)(int scope, int op, struct rtentry *, int mode);
	int (*filter_sync)(struct rtentry *, int mode);
	void (*route_count)(int delta);
	// an interface destination went up or down, or was asked for
	void (*ifdest_report)(int op, struct iff_t *, struct ifa_t *);
	// route replay: the route is marked changed for the client selection
	// (12, or 13 with daemons), and a marker follows the default route
	void (*rt_ifstate_selective_change)(struct rtentry *, int selection);
	struct rt_replay_marker *(*rt_replay_marker_find)(struct rtentry *);
	int (*rt_replay_marker_submit)(struct rtentry *, struct rt_replay_marker *);
	// a group route of the family was made (1) or goes (3)
	void (*mgrreport)(int op, uint8_t af, struct rtentry *rt);
	// the route is marked changed for the clients of one type (a VRRP
	// announce changing a neighbour's source MAC)
	int (*rt_ifstate_change_for_type)(struct rtentry *rt, uint32_t type);
	// the VRRP state item of the interface request being served: 0, or
	// EINVAL when it has none
	int (*vrrp_state_of_request)(uint8_t *state, uint8_t *group);
	bool rtb_held;   // set by registration
};
extern struct rt_rts_ops rt_rts_hooks;
inline constexpr int RT_IFS_MAY_REFUSE = 0x40000000;

// A route whose next hop changed kind is told to the ifstate clients again
// (mask: the route types to tell).
inline void rt_ifstate_mark_changed(struct rtentry *rt, int mask)
{
	if (rt != nullptr && rt_rts_hooks.rt_ifstate_change)
		rt_rts_hooks.rt_ifstate_change(rt, rt, mask);
}
extern int rts_rtblisteners, rts_rtlisteners, rts_rtiflisteners, rts_rtclisteners,
    rts_ifrtblisteners;
// Empty slots of ops get the no-ops.
void rt_rts_ops_register(const struct rt_rts_ops *ops);

// Platform route hooks (add, change, delete) and the family table
// procedures' slot that the memory system vetoes. Empty slots go straight
// to the back end.
struct rt_platform_ops {
	int (*rt_add)(struct rtb *, struct rtentry *);
	int (*rt_change)(struct rtb *, struct rtentry *old_rt, struct rtentry *new_rt);
	void (*rt_delete)(struct rtb *, struct rtentry *);
};
// A platform's add and change mark the route's `rt_proto` with
// rt_platform_proto before they take it.
extern struct rt_platform_ops rt_platform_hooks;
uint8_t rt_platform_proto(const struct rtb *rtb);

// ---- Tables (route tables and logical routers) ----
void rt_table_register(uint8_t af, rt_table_alloc_t alloc, rt_table_op_t op,
    void (*ifstate_detach)(struct rtb *), void (*ifstate_free)(struct rtb *));
void rt_table_register_stats(uint8_t af, int (*fn)(struct rtb *, struct rtentry *, void *));
// Every route of the family keeps the data its request carries.
void rt_table_keeps_data(uint8_t af);
int rt_table_alloc(uint8_t af, uint16_t *id, uint8_t lrid, int8_t type, uint32_t namelen,
    const char *name, uint32_t options, struct rtb **out, uint32_t lu_word, uint16_t lu_half,
    int priv);
int rt_table_init(uint8_t af, uint16_t *id, uint8_t lrid, int8_t type, uint32_t namelen,
    const char *name, uint32_t options, struct rtb *rtb, uint32_t lu_word, uint16_t lu_half,
    int priv);
struct rtb *rt_table_name_find(uint8_t af, uint32_t namelen, const char *name);
struct rtb *rt_table_get(uint8_t af, uint16_t id);
void rt_table_name_delete(struct rtb *rtb);
void rt_table_name_index_unref(const char *name);
uint16_t rt_table_name_index_lookup(const char *name);   // RTB_ID_NONE when absent
uint32_t rt_table_name_index_refs(const char *name);
void rtb_update(int op, struct rtb *rtb);
int rt_table_cleanup(struct rtb *rtb, uint8_t af);
int rt_table_unref(struct rtb *rtb);
// A next hop's reference on table (rtb_index, af) dropped; a deleted table
// that nothing holds any more goes.
void rt_table_nh_unref(uint16_t rtb_index, uint8_t af);
void rt_table_free(struct rtb *rtb);
// Takes apart a table whose add was refused before it was announced, as
// its free would: nothing it made stays.
void rt_table_discard(struct rtb *rtb);
void nuke_rtb_if_required(struct rtb *rtb);
int route_table_walk(int (*fn)(void *, uint8_t, struct rtb *), uint8_t af, void *arg);
int rtb_tlv_info(int op, struct rtb *rtb, uint8_t *attrs, int count);
inline constexpr uint32_t RTB_TLV_SIZE = 32;
// Entry n of an attribute list, zeroed and given its type.
uint8_t *rtb_tlv_entry(uint8_t *attrs, int n, uint32_t type);
struct lr *lr_find(uint8_t lrid);
struct rtb *lr_get_default_rtb(uint8_t lrid, uint8_t af);
uint16_t lr_get_default_rtb_id(uint8_t lrid, uint8_t af);
bool lr_rtb_is_default(const struct rtb *rtb);
bool lr_rtb_id_is_default(uint16_t id, uint8_t af);
void lr_rtb_update_default(struct rtb *rtb, int op, int make_default);
void lr_unlock(uint8_t lrid);
// Drops one table reference of a logical router; the router is freed when
// neither tables nor units are left (logged at `level` as the caller `who`).
void lr_unref(struct lr *lr, const char *who, int level);
void lr_free_if_unused(struct lr *lr, const char *who, int level);
inline constexpr int MATCH_RTB_ID = 1;
inline constexpr int MATCH_LR_ID = 2;
inline constexpr uint16_t MATCH_ANY_ROUTE_TABLE = 0xffff;
bool match_lr_index(uint8_t slrid, uint8_t af, uint16_t tid, int match_type, uint8_t rlrid);
void rt_tables_init(void);

// ---- Reserved tables and permanent next hops ----
struct rt_table_range {
	uint32_t first_nh;
	uint32_t first_tid;
	uint32_t ntables;
};
extern struct rt_table_range rt_table_ranges[2];
extern const uint16_t reserved_route_table_indices[5];
extern uint32_t table_nh_loop_drop;
int rt_table_id_reserved(uint16_t id);
int rt_table_id_ext_reserved(uint16_t id);
int rt_table_id_resvd_n(void);
void rt_resvd_table_get_range_with_tid(struct rt_table_range *out, uint16_t id);
void set_resv_nh_range_start_idx(int range, uint32_t start);
uint32_t rt_reserved_nh_table_idx_alloc(uint8_t af, uint16_t id);
uint32_t rt_reserved_nh_perm_alloc(int slot, uint8_t af, uint16_t id);
uint32_t rt_reserved_nh_link_local_alloc(int j, uint16_t id);
void rtb_table_nh_index_to_use(uint8_t af, uint16_t id, uint32_t *out);
uint32_t rtb_perm_nh_index_to_use(struct rtb *rtb, int slot);
// The scope of next hops made on a family entry (RNH_SCOPE_*).
int rt_iff_scope(const struct iff_t *iff);
// Kernel-made next hops of the public index ranges go to the engines.
void rnh_mark_pfe(struct rnh_t *nh);
struct rnh_t *rt_table_rnh_perm_alloc(struct iff_t *iff, rnh_output_t output,
    uint8_t type, uint32_t index);
int rt_table_getnh(struct rtb *rtb, uint8_t type, struct rnh_t **out);
// The next-hop request of a family whose tables hold only their permanent
// next hops: type 0 gives the table's, any other type EINVAL.
int rt_table_perm_nhrequest(struct iff_t *iff, void *args, uint8_t af);
void rt_table_delete_all_perm_nh(struct rtb *rtb);
struct rnh_t **rtb_perm_nh_slot(struct rtb *rtb, int slot);
extern const uint8_t rtb_perm_nh_types[RTB_PERM_NHS];

// Table next hop: the common part, then the table it points into.
struct rnh_table_t {
	struct rnh_t common;
	struct rtb *rnht_rtb;
	uint16_t rnht_pfe;
};
struct rnh_t *rnh_table_alloc(struct rtb *rtb, struct iff_t *iff, uint32_t index);
void rnh_table_free(struct rnh_t *nh);
// Parts a next hop made by rnh_table_alloc from the table it names.
void rnh_table_unlink(struct rnh_t *nh);
int rnh_table_output(struct rnh_t *nh, void *m, int flags);
int discard_output(struct rnh_t *nh, void *m, int flags);
struct rtb *rnh_table_target(const struct rnh_t *nh);

// ---- Back end ----
// The family's longest prefix (32 when the family gives none).
uint32_t rtb_max_plen(const struct rtb *rtb);
// The longest key a route of the table may have: the family's, except in
// an IPv4 or IPv6 bridge-domain multicast table, whose routes are keyed by
// the domain (48 bits) ahead of the group and source. 0: no limit.
uint32_t rtb_max_key_plen(const struct rtb *rtb);
int rn_init(struct rtb *rtb, int flags, struct rtentry *def);
bool rt_is_clonable(struct rtb *rtb, struct rtentry *rt);
// The head of the longest prefix of at most len bits that covers key, and
// the head of the next shorter prefix enclosing a head's prefix.
struct rtentry *rn_best_head(struct rtb *rtb, uint32_t len, const uint8_t *key);
struct rtentry *rn_up_head(struct rtentry *head);
struct rtentry *rt_first(struct rtentry *rt);
uint8_t rtb_get_def_rt_nh_type(struct rtb *rtb);
void rn_clone_wire(struct rtb *rtb, struct rtentry *clone, struct rnode *start);
extern uint32_t rn_alloc_failed;

// ---- Routes ----
struct rtentry *rt_alloc(uint16_t plen, const uint8_t *prefix, uint8_t type, uint32_t owner,
    uint32_t flags, struct rnh_t *nh, struct rt_qual *qual);
struct rtentry *rt_add(struct rtb *rtb, uint16_t plen, const uint8_t *prefix, uint32_t value,
    uint8_t type, uint32_t owner, uint32_t flags, struct rnh_t *nh, struct rt_qual *qual);
struct rtentry *rt_change(struct rtb *rtb, struct rtentry *rt, struct rnh_t *nh);
void rt_delete(struct rtb *rtb, struct rtentry *rt);
// References routes hold on what their prefix names (new null on delete,
// old null on add): an MPLS route of length 32 on the unit whose index it
// holds, VPLS routes on their tokens, units and bridge domains, routes of
// IPv4 tables with option RTB_OPT_BD_ROUTES on their bridge domains.
inline constexpr uint32_t RTB_OPT_BD_ROUTES = 0x2;
inline constexpr uint8_t AF_MPLS_FAMILY = 37;
extern int debug_rt_prefix_ifl_idx_ref;
// The routing-socket client whose request is being applied (0 outside one).
extern uint32_t rt_other_refs_sender;
int rt_do_other_refs(struct rtb *rtb, struct rtentry *new_rt, struct rtentry *old_rt);
int generic_rt_prefix_ifl_ref(struct rtb *rtb, struct rtentry *new_rt, struct rtentry *old_rt);
int rt_prefix_ifl_index_ref(struct rtb *rtb, uint32_t index, uint16_t plen, int ref);
// Whether the platform gives a unit index back once its last holder goes.
bool rt_ifl_index_frees_on_last_ref(void);
void rt_free(struct rtentry *rt);
void rt_retype(struct rtb *rtb, struct rtentry *rt, uint8_t type);
struct rt_ifdest_rec {
	struct rtb *rtb;
	uint8_t state;                     // bit 0: down
};
void rt_change_ifdest_state(void *rec, struct rtentry *rt);
struct rtentry *rt_clone_add(struct rtb *rtb, uint16_t plen, const uint8_t *prefix, uint8_t type,
    uint32_t owner, struct rt_qual *qual);
int rt_clone_change(struct rtb *rtb, struct rtentry *clone, struct rnh_t *nh);
void rt_clone_change_rnh(struct rtb *rtb, struct rtentry *clone, struct rnh_t *nh, int op);
int rtb_rt_add(struct rtb *rtb, struct rtentry *rt);
int rtb_rt_change(struct rtb *rtb, struct rtentry *old_rt, struct rtentry *new_rt);
void rtb_rt_delete(struct rtb *rtb, struct rtentry *rt);
void rt_report(int op, struct rtb *rtb, struct rtentry *rt, struct rtentry *old_rt);
void rt_change_flags(struct rtentry *rt, uint32_t flags);
void rt_change_ifindex(struct rtentry *rt, uint32_t ifl_index);
bool rt_route_is_multicast(uint8_t af, const struct rtentry *rt);
void rt_nh_unref(struct rnh_t *nh);

// ---- Lookups ----
struct rnh_t *rt_lookup(struct iff_t *iff, const uint8_t *hdr, struct rtentry **out);
struct rnh_t *rtb_rt_lookup(struct rtb *rtb, const uint8_t *hdr, struct rtentry **out);
struct rnh_t *rt_lookup_internal(struct rtb *rtb, const uint8_t *hdr, struct rtentry **out);
struct rnh_t *rt_get_final_nexthop(struct rtentry *rt, int count, uint32_t unused, struct rtb *rtb,
    int skip_comp);
inline constexpr int RT_TABLE_NH_DEPTH = 16;
struct rnh_t *rt_get_minmtu_nexthop(struct rtentry *rt, struct rnh_t *nh, struct rtb *rtb);
struct mbuf;
// The network protocol after a link header of `off` bytes: 7 ISO, 2 IPv4,
// 28 IPv6, else 0. The packet may be pulled up (ENOBUFS when that fails).
int get_l3_proto(struct mbuf **mp, int off, int flag, int *proto);
int is_lac_nh(uint32_t ifl_index, uint32_t flags);
int is_lac_rt(uint32_t ifl_index, uint32_t flags, uint16_t plen);
bool rt_is_private(const struct rtentry *rt);
bool rt_is_chassis_local(const struct rtentry *rt);
int rt_get_scope(const struct rtentry *rt);
struct rtentry *rt_rtcb_getnext_rt(struct rtb *rtb, uint16_t plen, const uint8_t *prefix,
    uint8_t type, uint32_t owner, uint16_t key1, uint16_t key2);
struct rt_stats_reply {
	uint64_t bytes;
	uint64_t packets;
	uint8_t valid;
	uint8_t kind;
	uint8_t third;
};
int rt_getstats(struct rtb *rtb, int op, uint16_t plen, const uint8_t *prefix, uint8_t type,
    uint32_t owner, uint16_t key1, uint16_t key2, int kind, struct rt_stats_reply *reply,
    struct rtentry **out);
bool platform_stats_support(void);

// ICMP redirects and their counters (indexes as below).
enum {
	REDIRECT_RECEIVED, REDIRECT_ADDED, REDIRECT_DELETED, REDIRECT_CHANGED, REDIRECT_UNUSED4,
	REDIRECT_NO_ROUTE, REDIRECT_NOT_GATEWAY, REDIRECT_NO_NH, REDIRECT_NOTHING_TO_DELETE,
	REDIRECT_NO_MEMORY, REDIRECT_NOT_REDIRECT, REDIRECT_NSTATS
};
extern uint32_t redirect_stats[REDIRECT_NSTATS];
void rt_redirect(struct rtb *rtb, uint16_t hostlen, const uint8_t *dst, uint32_t ifl_index,
    const uint8_t *gateway, const uint8_t *sender);

// Up/down state and queries of interface destinations.
int rt_ifdest_request(int op, uint8_t af, uint32_t ifl_index, uint16_t ifd_index,
    const char *ifd_name, uint32_t unit, uint16_t dlen, const uint8_t *dst, int down,
    struct ifa_t **out);
inline constexpr uint16_t IFA_F_DEST_DOWN = 0x4;

// ---- Table requests ----
struct rt_table_req {
	uint8_t op;
	uint16_t id;
	uint8_t af;
	int8_t type;
	uint16_t flags;
	uint16_t change_mask;
	uint32_t options;
	uint16_t options_present;
	uint32_t table_nh_index;
	uint8_t def_rt_flags;
	uint8_t def_rt_nh_type;
	uint8_t lrid;
	uint32_t lrnamelen;
	const char *lrname;
	uint32_t rep_words[4];
	const uint32_t *rep_ext;
	uint32_t namelen;
	const char *name;
	uint8_t hdr_private;
	uint8_t *attrs;                    // rtb_tlv_info entries
	int nattrs;
	const struct rnh_envelope *objects;
	uint32_t lu_word;
	uint16_t lu_half;
};
inline constexpr uint16_t RTBRQ_REP_CHANGE = 0x0002;
inline constexpr uint16_t RTBRQ_MAKE_DEFAULT = 0x0008;
inline constexpr uint16_t RTBRQ_NO_TABLE_NH = 0x0010;
inline constexpr uint16_t RTBRQ_COPY_FLAGS = 0x00c0;
inline constexpr uint16_t RTBRQ_VNODE = 0x4000;
inline constexpr uint16_t RTBCM_REP = 0x0001;
inline constexpr uint16_t RTBCM_REPORT_ATTRS = 0x0002;
inline constexpr uint16_t RTBCM_VNODE = 0x0004;
int rt_table_request(int op, struct rt_table_req *req, struct rtb **out, void *extras);
// A table the kernel makes itself at start-up (private unless priv is 0).
int rt_table_add_builtin(uint8_t af, uint16_t id, const char *name, int priv);
// A new table's default route over its discard next hop; without memory
// the table's permanent next hops go and ENOMEM is returned.
int rt_table_add_default_route(struct rtb *rtb);
int rt_table_if_request(int op, uint8_t af, uint32_t ifl_index, uint16_t tid, uint32_t *index_out,
    struct rtb **out);

// ---- Route requests ----
struct rt_req {
	uint16_t plen;
	const uint8_t *prefix;
	uint8_t type;
	uint32_t flags;
	uint32_t owner;
	uint16_t key1;
	uint8_t nh_type;
	uint16_t nh_flags;
	uint32_t nh_index;
	uint32_t nh_ifl_index;
	uint8_t selector;
	const uint8_t *gateway;            // length byte, family byte, address
	uint32_t rpf_index;
	uint16_t aux1, aux2;
	const void *opaque;
	uint32_t opaque_len;
	uint16_t opaque_kind;
	uint16_t table_af;
	uint32_t sender;
	uint32_t adder;
	uint16_t aux_value;                // request information entry 6
	uint32_t hw_value;                 // request information entry 73
	const struct rnh_msg *objects;     // the message's encoded objects
	uint32_t tok_len;                  // replicated tokens (mirroring engine)
	const void *tok;
	// A mirroring engine's multicast composite routes: the master's
	// forwarding and waiting (iflist) next hops of the route.
	uint32_t fwd_index, iflist_index;
	const struct rt_cos_uinfo *cos;    // class-of-service data, or null
};
inline constexpr uint32_t RT_OBJ_NH_OPAQUE = 0x02000001;
inline constexpr uint32_t RT_OBJ_NH_HINTS = 0x05000001;
inline constexpr uint32_t RT_OBJ_NH_HINTS2 = 0x05000002;
inline constexpr uint32_t RT_OBJ_SEC_IFL = 0x05000005;
inline constexpr uint32_t RT_OBJ_NH_FLAGS = 0x05000006;
inline constexpr uint32_t RT_OBJ_KEY_FLAGS = 0x05000007;
inline constexpr uint32_t RT_OBJ_TABLE_AF = 0x05000009;
inline constexpr uint32_t RT_OBJ_TOKEN_HINT = 0x0500000b;
inline constexpr uint32_t RT_OBJ_SUBNH_TOKENS = 0x0500000d;

// Opaque route data: an owned qualifier (first key RT_QUAL_OPAQUE, second
// the opaque kind) with the data after it.
struct rt_qual_opaque {
	struct rt_qual q;
	uint16_t rqo_len;
};
static inline const uint8_t *rt_qual_opaque_data(const struct rt_qual_opaque *o)
{
	return reinterpret_cast<const uint8_t *>(o + 1);
}
// Route data of a static neighbour: opaque kind whose low 12 bits are
// 0x11, its 32-bit value (big-endian) first; the value or 0 without one.
inline constexpr uint16_t RT_QUAL_STATIC_NBR = 0x11;
// Route data types: a TLV readers see without asking for detail, and a
// raw block of the daemon's own length.
inline constexpr uint16_t RT_DATA_SHOWN = 0x1000;
inline constexpr uint16_t RT_DATA_RAW = 0xffe;
// A route's data the forwarding engines are sent, behind the prefix.
inline constexpr uint16_t RT_DATA_ENGINES = 0x2000;
inline constexpr uint16_t RT_QUAL_SUBTYPE_MASK = 0xfff;
// The route's data when it is marked for the engines, else null.
inline const struct rt_qual_opaque *rt_engine_data(const struct rtentry *rt)
{
	const struct rt_qual *q = rt != nullptr ? rt->rt_qual.get() : nullptr;
	if (q == nullptr || q->rq_key1 != RT_QUAL_OPAQUE || !(q->rq_key2 & RT_DATA_ENGINES))
		return nullptr;
	return reinterpret_cast<const struct rt_qual_opaque *>(q);
}
uint32_t rt_static_nbr_value(const struct rtentry *rt);
// Writes value into that data; false when the route has none.
bool rt_static_nbr_set(struct rtentry *rt, uint32_t value);

// Request information of the request being served (the control block's
// 144 entries): filled from the message's object arrays, detached when the
// request ends.
inline constexpr uint8_t RTCB_TYPE_ROUTE = 2;
inline constexpr uint32_t ADDI_RT_SENDER = 75;
struct rnh_rtcb *rt_addi_attach(const struct rnh_envelope *env, uint32_t nentries, uint8_t type);
void rt_addi_detach(struct rnh_rtcb *cb);
void rt_addi_record(uint32_t id, uint32_t value);
inline constexpr int RT_OP_ADD = 1;
inline constexpr int RT_OP_CHANGE = 2;
inline constexpr int RT_OP_DELETE = 3;
inline constexpr int RT_OP_GET = 4;
inline constexpr int RT_OP_GETNEXT = 5;
inline constexpr int RT_OP_ADD_GET = 8;
inline constexpr int RT_OP_CHANGE_GET = 9;
// Arguments of the family-on-media procedures the route layer calls
// (iff_procs slots 1, 2 and 3; each is called as slot(iff, &args, 0)).
inline constexpr int IFF_PROC_RESOLVE = IFFP_NHRESOLVE;
inline constexpr int IFF_PROC_NHREQUEST = IFFP_NHREQUEST;
inline constexpr int IFF_PROC_RTREQUEST = IFFP_RTREQUEST;
struct rt_iff_resolve_args {
	struct rtb *rtb;
	struct rnh_t *nh;
	uint16_t plen;
	const uint8_t *addr;
	struct rnh_t **out;
	const uint8_t *tag;
	uint32_t index;   // on a replica, the master's index of the next hop; else 0
};
struct rt_iff_nhreq_args {
	struct rtb *rtb;
	uint8_t type;
	uint16_t nh_flags;
	uint32_t value;
	const uint8_t *gateway;
	uint32_t index;
	uint32_t ifl_index;
	uint8_t selector;
	const void *members;
	const uint8_t *tag;
	struct rnh_t **out;
};
struct rt_iff_route_args {
	struct rtb *rtb;
	int op;
	uint16_t plen;
	const uint8_t *prefix;
	uint8_t type;
	uint32_t ifl_index;
	uint8_t nh_type;
	uint16_t nh_flags;
	const uint8_t *gateway;
	struct rtentry **out;
	uint32_t index;
	uint16_t rt_flags;
};
// Reverse-path information of routes (rt_nhiflist): the interface-list
// next hop of the list of the route's own unit, for the engines' reverse-
// path checks. Operation 1 builds it, 3 releases it; with notify the
// route is reported changed.
inline constexpr uint64_t IFF_F_RPF_CHECK = 0x4000;
void rt_rpf_info_update(int op, struct rtentry *rt, uint8_t af, int notify);
// The family's reverse-path switch: registers (1), refreshes (2) or removes
// (3) the reverse-path information of the unit's interface routes.
int iff_rpfcheck(int event, struct iff_t *iff);
// Releases a reverse-path next hop once every client has read the family's
// record (the routing socket's); null: at once.
extern void (*rt_rpf_delay_unref)(void *ifstate, struct rnh_t *nh);
void rt_rpf_info_update_work(int op, struct rtentry *rt, uint8_t af, int notify, void *ifstate);
// The master's list and next-hop indexes of the request a replica runs.
void rt_rpf_get_ifle_nhlist_index(const struct rtentry *rt, uint32_t *list_index, uint32_t *nhlist_index);
int rt_request(struct rtb *rtb, int op, struct rt_req *req, struct rnh_t *rpf_nh,
    struct rtentry **out, const uint8_t *tag, const void *members, const struct rnh_envelope *objs);
struct rnh_t *rnh_lookup_check(uint32_t index);
int rnh_lookup_chk_nhtype(uint32_t index, uint8_t type, struct rnh_t **out);
int rt_nhfind(struct rtb *rtb, uint32_t ifl_index, const uint8_t *gateway, uint16_t nh_flags,
    uint32_t index, struct rnh_t **out);
// The same with a label record (null: none): a labelled next hop is found
// only with the same labels, else made with them.
int rt_nhfind_tag(struct rtb *rtb, uint32_t ifl_index, const uint8_t *gateway, uint16_t nh_flags,
    uint32_t index, const uint8_t *tag, struct rnh_t **out);
int get_rt_unicast_request_scope(struct rtb *rtb, uint32_t ifl_index, const uint8_t *gateway);
// Opaque data of a request: the route's qualifier (ENOMEM, EINVAL for a
// malformed record) and the next hop's opaque record (E2BIG past 1024).
int rt_route_opaque(const struct rt_req *req, struct rt_qual **out);
// The second ordering key a request's route data gives its route (the
// data's kind), or 0 when the request carries none.
uint16_t rt_req_data_kind(const struct rt_req *req);
int rt_nh_opaque(struct rnh_t *nh, const struct rnh_msg_item *it);
int rt_request_af_specific_update(struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *old_rt);
// VPLS tables' route updates; filled by the bridging code (may stay empty).
extern int (*rt_request_vpls_update_hook)(struct rtb *, int op, struct rtentry *, struct rtentry *);
// MoFRR route requests: adds, deletes, changes, reverse-path index not
// found, wrong reverse-path type, change without an old route.
struct mofrr_stats_t {
	uint32_t adds, deletes, changes, rpf_not_found, rpf_bad_type, change_no_old;
	uint32_t alloc_fail, bad_args;     // fast-reroute interface lists
	// fast-reroute interface-list next hops
	uint32_t nh_adds, nh_no_opaque, nh_changes, nh_released, nh_bad_type, nh_bad_list, nh_mismatch;
};
extern struct mofrr_stats_t mofrr_stats;
extern int mofrr_debug;

// ---- Local units (the units of the local device ".local.") ----
extern struct ifd_t *ifd_local;
extern const uint32_t reserved_rtb_ifll_index[5];
extern const uint32_t reserved_ifl_gen_num[5];
extern const uint32_t reserved_ifl_channel_num[5];
int local_ifd_init(void);
void ifll_for_rtb_create(int32_t index, uint16_t tid, uint32_t gen);
struct local_ifl_req {
	uint32_t unit;
	uint32_t ifl_index;
	uint8_t lrid;
};
int local_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, struct local_ifl_req *req,
    struct ifl_t **result, uint32_t channel);
struct local_iff_req {
	uint8_t af;
	uint16_t tid;
};
int local_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, struct local_iff_req *req,
    struct iff_t **result);
int iffl_attach(struct iff_t *iff, uint16_t tid);
int iffl_detach(struct iff_t *iff);
struct ifl_t *ifl_local_find(uint16_t tid);
// Neighbour discovery's follow-up of requests over an IPv6 route carrying
// its proxy record (old and new route, operation, table, prefix, owner and
// the request's low route flags): 0 or an errno; null until it starts.
extern int (*rt_ndproxy_handler)(struct rtentry *old_rt, struct rtentry *new_rt, int op, struct rtb *rtb,
    const uint8_t *prefix, uint32_t owner, uint16_t flags);
// The receive next hop of the solicited-node group a route's proxy record
// holds (a proxy route's, or a permanent proxy neighbour's), or null; null
// until neighbour discovery starts.
extern struct rnh_t *(*rt_ndproxy_recv_nh)(const struct rtentry *rt);
// Local channels: channel number -> {unit index, channel}.
inline constexpr uint32_t IFLOCAL_CH_MAX = 8192;
extern struct itable16 *iflocal_ch_tbl;
void iflocal_ch_tbl_init(void);
uint32_t iflocal_ch_ifl_index(uint16_t channel);   // null_ifl_idx when unrecorded
// Alias index of a unit (request information entry 28 on a mirroring engine).
inline constexpr uint32_t ADDI_IFL_ALIAS = 28;
int ifl_alias_alloc(struct ifl_t *ifl, uint32_t limit);
void ifl_alias_free(struct ifl_t *ifl);
void lr_ifl_ref(struct ifl_t *ifl);
void lr_ifl_unref(struct ifl_t *ifl);

// ---- Interface start-up (the parts the route tables share) ----
struct iftimer {
	struct iftimer *next;
	void (*callback)(struct ifd_t *);
	uint16_t ifd_index;
	uint16_t countdown;                // seconds; 0 idle
};
void iftimer_add(struct iftimer *t);
void iftimer_remove(struct iftimer *t);
void if_slowtimo(void *);
void ifinit_route_tables(void);
void if_platform_set_ext_ranges(void);

// ---- Localization and replay ----
// The replay marker that follows a table's default route through the
// ifstate chain; `done` runs when every client has consumed it.
inline constexpr uint8_t RT_REPLAY_MARKER_KIND = 43;
struct rt_replay_marker {
	uint8_t kind;
	uint8_t one;
	void (*done)(struct rt_replay_marker *, int deleted);
	uint16_t tid;
	uint8_t af;
	uint8_t generation;
};
extern int rttable_kernel_replay, debug_route_replay, rt_replay_daemon_interesting;
const char *rt_af_name(uint8_t af);
bool env_supports_rtb_localization(void);
bool rtb_supports_localization(const struct rtb *rtb);
bool suppress_loc_rt_update(const struct rtentry *rt, const uint8_t *update, uint32_t tid_of_nh,
    int slot);
int rtb_set_fpc_bitmap(struct rtb *rtb, uint32_t lo, uint32_t hi);
int rtb_set_replay(struct rtb *rtb, uint8_t generation);
void kernel_route_table_replay(struct rtb *rtb, uint8_t previous);
int rt_replay_request(const struct rt_req *req, struct rtb *rtb);
int mark_route_change(struct rtb *rtb, struct rtentry *rt);
int mark_default_route_change(struct rtb *rtb, struct rtentry *rt);
void rt_table_replay_op_done(struct rt_replay_marker *m, int deleted);

#endif
