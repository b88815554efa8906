#ifndef _NETPFE_RT_PFE_H_
#define _NETPFE_RT_PFE_H_

// Route and next-hop download to the forwarding engines: the module and
// its veto (rt_pfe.cc), the message builders (rt_pfe_msg.cc,
// rt_pfe_msg_nh.cc), the route slot (rt_pfe_prefix.cc), the next-hop slot
// and its has-next-hop masks (rt_pfe_nh.cc), and the next-hop messages the
// engines send back (rt_pfe_nh_msg.cc).
//
// Locks: no lock of its own. Slots run under the ifstate walk (Giant),
// the veto in the writer's thread under the routing socket's
// serialisation, message handlers in the peers' proxy threads (Giant).
#include "sys/net/if/if.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/types.h"

struct rnh_t;
struct rtentry;
struct rt_cos_data;
struct rtb;
struct ifl_t;
struct iff_t;
struct rts_ifstate;
struct rts_rt_del_ident;
struct rts_rnh_ifstate;
struct ifd_t;
struct rt_msg_nh_label;
struct itable32;
struct cont_info;
struct agg_info;
struct vlan_entry;
struct fib_loc_ready_list;
struct fib_loc_remote;
struct rts_sysconf_msg_rec;

// The default bridge domain's VXLAN settings in a VPLS table's add
// message (64 bytes at offset 224), big-endian; addresses in network order.
struct __attribute__((packed)) rt_msg_table_vxlan {
	uint8_t vni[4];
	uint8_t l3_rtt[4];
	uint8_t encap_vlan;
	uint8_t decap_accept_vlan;
	uint8_t pad0[2];
	uint8_t aging_timer[4];
	uint8_t mc_group[16];
	uint8_t svtep[16];
	uint8_t mc_group_len[4];
	uint8_t svtep_len[4];
	uint8_t udp_port[2];
	uint8_t pad1[6];
};
static_assert(sizeof(struct rt_msg_table_vxlan) == 64);

inline constexpr uint16_t PFE_MSG_TYPE_NHDB = 6;
inline constexpr uint16_t PFE_MSG_TYPE_RT = 9;

// Type 9 subtypes.
inline constexpr uint16_t RT_MSG_PREFIX_ADD = 1;
inline constexpr uint16_t RT_MSG_PREFIX_DELETE = 2;
inline constexpr uint16_t RT_MSG_PREFIX_CHANGE = 3;
inline constexpr uint16_t RT_MSG_PREFIX_STATS = 4;
inline constexpr uint16_t RT_MSG_PREFIX_STATS_REPLY = 5;
inline constexpr uint16_t RT_MSG_COS_ADD = 7;
inline constexpr uint16_t RT_MSG_COS_DELETE = 8;
inline constexpr uint16_t RT_MSG_TABLE_ADD = 9;
inline constexpr uint16_t RT_MSG_TABLE_CHANGE = 10;
inline constexpr uint16_t RT_MSG_TABLE_DELETE = 11;
inline constexpr uint16_t RT_MSG_CLASS_ADD = 12;
inline constexpr uint16_t RT_MSG_CLASS_DELETE = 13;

// Type 6 subtypes.
inline constexpr uint16_t NH_MSG_ADD = 1;
inline constexpr uint16_t NH_MSG_CHANGE = 2;
inline constexpr uint16_t NH_MSG_ADD_RESOLVE = 3;
inline constexpr uint16_t NH_MSG_ADD_MCAST = 5;
inline constexpr uint16_t NH_MSG_CHANGE_MCAST = 6;
inline constexpr uint16_t NH_MSG_ADD_UNILIST = 7;
inline constexpr uint16_t NH_MSG_ADD_IDXD = 21;
inline constexpr uint16_t NH_MSG_ADD_SAMPLE = 33;
inline constexpr uint16_t NH_MSG_SERVICE = 37;
inline constexpr uint16_t NH_MSG_DELETE = 11;
inline constexpr uint16_t NH_MSG_ADD_IFL_LIST = 18;
inline constexpr uint16_t NH_MSG_ADD_CRYPTO = 31;
inline constexpr uint16_t NH_MSG_DELETE_IFL_LIST = 19;
inline constexpr uint16_t NH_MSG_CHANGE_IFL_LIST = 20;
inline constexpr uint16_t NH_MSG_RESOLVE_ADDR = 14;
inline constexpr uint16_t NH_MSG_RESOLVE_TO_HOLD = 15;
inline constexpr uint16_t NH_MSG_HOLD_FWD = 16;
inline constexpr uint16_t NH_MSG_RESOLVE_FWD = 17;
inline constexpr uint16_t NH_MSG_ADD_TABLE = 23;
inline constexpr uint16_t NH_MSG_CHANGE_TABLE = 24;
inline constexpr uint16_t NH_MSG_ADD_INDIRECT = 28;
inline constexpr uint16_t NH_MSG_CHANGE_INDIRECT = 29;
inline constexpr uint16_t NH_MSG_BULK_STATS = 30;
inline constexpr uint16_t NH_MSG_L2ADDR = 36;
// Learning reports (NHDB subtype 36) go here when VPLS is present.
struct pfe_peer_t;
extern int (*rt_pfe_l2addr_hook)(struct pfe_peer_t *peer, const uint8_t *body, uint32_t len);
inline constexpr uint16_t NH_MSG_PROBE = 39;
inline constexpr uint16_t NH_MSG_COMPOSITE = 40;
inline constexpr uint16_t NH_MSG_ADD_LE = 41;
inline constexpr uint16_t NH_MSG_CHANGE_LE = 42;
inline constexpr uint16_t NH_MSG_DELETE_LE = 43;
inline constexpr uint32_t RT_MSG_LE_LEN = 36;
inline constexpr uint32_t RT_MSG_LE_ADDR = 6;
inline constexpr uint32_t RNH_LE_UF_DELETE = 0x800000;   // rnh_uflags: the engine's delete flag
inline constexpr uint16_t NH_MSG_RESOLVE_ISSU = 44;

// Sizes of the general next-hop message.
inline constexpr uint32_t RT_MSG_NH_FIXED = 1208;
inline constexpr uint32_t RT_MSG_NH_MAX_CHILDREN = 64;
inline constexpr uint32_t RT_MSG_NH_MAX_LABELS = 8;

// ---- Module, interest and veto (rt_pfe.cc) ----

extern unsigned long rt_pfe_veto_max_routes;
extern unsigned long rt_veto_cluster_threshold;
extern long rt_pfe_veto_warn_time;
extern uint32_t rt_pfe_veto_logs;          // refusals logged (tests read it)
extern uint32_t rt_pfe_veto_dump_refusals; // writes refused during an ifstate dump

struct module;
int rt_pfe_modevent(struct module *module, int event, void *argument);
int rt_pfe_attach(void);
int rt_pfe_init(int arg);
int rt_pfe_af_interesting(int family);
int rt_pfe_nhtype_interesting(int kind);
int rt_pfe_rnh_interesing_for_pfe(const struct rnh_t *nh);
uint8_t rt_pfe_af_to_proto(int family);
// A route's counters from the engines that hold it, answered later on the
// requesting socket (the statistics operation of the families of
// interest); replies that are short, stale or unasked are dropped.
struct rtb;
int rt_pfe_prefix_get_stats(struct rtb *rtb, struct rtentry *rt, void *counters);
extern uint32_t rt_pfe_prefix_stats_dropped;
const char *rt_pfe_af_to_string(int family);
void rt_pfe_set_rnh_interesting(struct rnh_t *nh, int flag);
int rt_pfe_veto(const void *hdr, struct socket *so);
// Installed as the routing socket's rt_veto_cluster_pressure hook.
bool rt_pfe_cluster_pressure(void);
unsigned long rt_pfe_compute_max_routes(void);
// Platform: whether ISO routes are downloaded (null: no).
extern bool (*rt_pfe_platform_iso)(void);
struct rts_ifstate_client;
// The two ifstate clients with the fewest records processed (or null).
void rt_pfe_slow_peer(struct rts_ifstate_client **slowest, struct rts_ifstate_client **second);

// Simulated veto failures (rt_pfe_veto.cc), written by the handler and the
// timer without a lock; the counters tolerate lost updates.
struct simulated_rt_pfe_veto_data {
	uint16_t fc_sim_fail_min_time_on, fc_sim_fail_max_time_on;   // seconds
	uint16_t fc_sim_fail_percent;                                // of every 100 requests
	int32_t fc_sim_fail_errno;                                   // 12, 55, -1 random, 0 none
	uint16_t fc_sim_fail_min_time_off, fc_sim_fail_max_time_off; // seconds
	uint32_t state;                                              // 0 idle, 1 failing, 2 quiet
	uint32_t timer_armed;
	uint32_t enomem_count, enobufs_count;
	uint16_t timeout_failures, on_period_ends, off_period_ends;
};
extern struct simulated_rt_pfe_veto_data simulated_rt_pfe_veto_data;
extern uint8_t rt_pfe_veto_sim_counter;   // 1..100 while failing
// The settings as text / replaced from text (EINVAL when malformed).
int simulated_rt_pfe_veto_read(char *buf, size_t size);
int simulated_rt_pfe_veto_write(const char *text);
int simulated_rt_pfe_veto_stats_read(char *buf, size_t size);
void simulated_rt_pfe_veto_timer_timeout(void *arg);
struct sysctl_oid;
struct sysctl_req;
int simulated_rt_pfe_veto(struct sysctl_oid *oidp, void *arg1, int32_t arg2, struct sysctl_req *req);
int simulated_rt_pfe_veto_stats(struct sysctl_oid *oidp, void *arg1, int32_t arg2, struct sysctl_req *req);

// ---- Message builders (rt_pfe_msg.cc, rt_pfe_msg_nh.cc) ----

// Bytes a prefix of plen bits takes on the wire.
static inline uint32_t prefix_bytes(uint16_t plen) { return ((uint32_t)plen + 7) / 8; }

const char *rt_ipc_get_subtype_string(uint32_t subtype);
const char *rt_nh_ipc_get_subtype_string(uint32_t subtype);
// The variable part of a prefix message: the prefix bytes and, for route
// data marked for the engines (kind, len, data; kind 0 for none), at the
// next word its header [kind's low 12 bits][length] and data, padded to a
// word. The copy sets bit 0 of *flags when the data goes along.
uint32_t rt_pfe_variable_data_len(uint16_t plen, uint16_t kind, uint16_t len);
void rt_pfe_copy_variable_data(const uint8_t *prefix, uint16_t plen, uint8_t *dst, uint16_t kind, uint16_t len,
    const uint8_t *data, uint8_t *flags);
int rt_msg_prefix_add(struct pfe_peer_t *peer, uint8_t proto, struct rtentry *rt, struct rnh_t *nh, uint16_t tid);
int rt_msg_prefix_change(struct pfe_peer_t *peer, uint8_t proto, struct rtentry *rt, struct rnh_t *nh, uint16_t tid);
int rt_msg_prefix_delete(struct pfe_peer_t *peer, uint8_t proto, struct rtentry *rt, uint16_t tid);
// The prefix messages carry the route's protocol byte, or the table
// family's code (proto) for a route whose byte was never set (no platform
// route hooks).
int rt_msg_prefix_delete_with_ifstate(struct pfe_peer_t *peer, uint8_t proto, const struct rts_rt_del_ident *del,
    uint64_t cookie);
int rt_msg_table_add(struct pfe_peer_t *peer, uint8_t proto, const struct rtb *rtb);
int rt_msg_table_change(struct pfe_peer_t *peer, uint8_t proto, const struct rtb *rtb);
int rt_msg_table_delete(struct pfe_peer_t *peer, uint16_t id, uint8_t af, uint32_t l3domain);
// Route class-of-service records; a delete owes an acknowledgement. The
// rt_pfe_ forms send with no peer.
int rt_msg_cos_add(struct pfe_peer_t *peer, const struct rt_cos_data *d);
int rt_msg_cos_delete(struct pfe_peer_t *peer, uint16_t index);
int rt_pfe_cos_add(const struct rt_cos_data *d);
int rt_pfe_cos_delete(uint16_t index);
int rt_msg_delete_nh(struct pfe_peer_t *peer, uint32_t index);
// Route classes (name-table kinds 1 and 2): add with the name cut to 64
// bytes; the delete owes an acknowledgement.
int rt_msg_class_add(struct pfe_peer_t *peer, uint8_t kind, const char *name, uint16_t id);
int rt_msg_class_delete(struct pfe_peer_t *peer, uint8_t kind, uint16_t id);
// A crypto next hop: its index, its secondary next hop and its name. The
// kind's owner supplies the name; without it the name is empty.
extern const char *(*rnh_crypto_name)(const struct rnh_t *nh);
int rt_msg_add_crypto_nh(struct pfe_peer_t *peer, uint32_t index, const struct rnh_t *nh);
// A multicast-group next hop with the group's next hop as its resolve
// value. The kind's owner names the group's next hop; without it 0.
extern uint32_t (*rnh_mgroup_group_nh)(const struct rnh_t *nh);
int rt_msg_add_mgroup_nh(struct pfe_peer_t *peer, uint8_t proto, const struct rnh_t *nh, const struct ifl_t *ifl,
    uint32_t group_nh);
int rt_msg_change_mgroup_nh(struct pfe_peer_t *peer, uint8_t proto, const struct rnh_t *nh, const struct ifl_t *ifl,
    uint32_t group_nh);
int rt_msg_hold_to_forward(struct pfe_peer_t *peer, const struct rnh_t *nh);
int rt_msg_resolve_to_forward(struct pfe_peer_t *peer, uint16_t plen, const uint8_t *prefix, uint32_t resolve_index);
int rt_msg_resolve_to_hold(struct pfe_peer_t *peer, uint16_t plen, const uint8_t *prefix, const struct rnh_t *hold,
    uint32_t resolve_index);
int rt_msg_add_resolve_nh(struct pfe_peer_t *peer, uint8_t proto, const struct rtentry *rt, const struct rnh_t *nh);
int rt_msg_add_table_nh(struct pfe_peer_t *peer, const struct rnh_t *nh);
int rt_msg_change_table_nh(struct pfe_peer_t *peer, const struct rnh_t *nh);
// le next hops: add (op 1) or change (op 2); the delete with the device
// word and 4 in flags for the engine's delete flag.
int rt_msg_send_le_nh(struct pfe_peer_t *peer, int op, const struct rnh_t *nh);
int rt_msg_delete_lenh(struct pfe_peer_t *peer, uint32_t index, uint32_t value, uint32_t flags);
// A LIMD next hop's rewrite from the family's link rewrite, at most cap
// bytes (the message's link room); 0x6000 joins the low flags when the
// encapsulation is built.
inline constexpr uint32_t RT_PFE_LIMD_EXTRA = 36;
inline constexpr uint32_t RT_PFE_LINK_MAX = 255;
int rt_pfe_nh_get_limd_rewrite(const struct rnh_t *nh, uint8_t af, const uint8_t *link, uint32_t link_len, uint8_t *out,
    uint32_t cap, uint32_t *out_len, uint32_t *flags_lo);
// A unilist of count members (at most 64: the caller keeps within it).
inline constexpr uint32_t RT_MSG_UNILIST_MAX = 64;
int rt_msg_add_unilist_nh(struct pfe_peer_t *peer, uint8_t proto, uint32_t index, uint32_t list_id, uint32_t count,
    const struct rnh_t *nh);
// An indexed next hop of count classes (at most 16).
inline constexpr uint32_t RT_MSG_IDXD_MAX = 16;
int rt_msg_add_idxd_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t count, const struct rnh_t *nh);
// A sample next hop of count members (at most 16).
inline constexpr uint32_t RT_MSG_SAMPLE_MAX = 16;
int rt_msg_add_sample_nh(struct pfe_peer_t *peer, uint8_t proto, uint32_t index, uint32_t count, const struct rnh_t *nh);
// Interface lists of multicast and interface-list next hops. A list's
// kind maps to the engines' list type (RT_PFE_NO_LIST_TYPE: none); types
// 9 to 12 carry fast-reroute elements, the others unit indexes.
inline constexpr uint16_t RT_PFE_NO_LIST_TYPE = 0xffff;
uint16_t rt_pfe_iflist_to_ifllist_type(uint16_t kind);
// 1 when a list message of n units may be sent.
int rt_pfe_can_send_num_ifls(uint32_t n);
// One 16-byte fast-reroute element of a unit list from the kernel's entry
// (its carried word stays here).
struct iflist_frr_elem;
void rt_msg_fill_iflist_info_element(void *element, const struct iflist_frr_elem *entry);
struct iflist;
int rt_msg_add_ifl_list(struct pfe_peer_t *peer, const struct iflist *list, const struct rnh_t *nh, uint16_t type);
int rt_msg_change_ifl_list(struct pfe_peer_t *peer, const struct iflist *list, const struct rnh_t *nh, uint16_t type);
int rt_msg_delete_ifl_list(struct pfe_peer_t *peer, uint8_t flags, uint32_t index, uint32_t list_id, uint16_t type);
// A multicast next hop: its children's indexes (at most 128).
int rt_msg_add_mcast_nh(struct pfe_peer_t *peer, int op, const struct rnh_t *nh, uint16_t proto);
int rt_msg_send_service_nh(struct pfe_peer_t *peer, uint8_t proto, int op, const struct rnh_t *nh);
int rt_msg_add_indirect_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t target, uint16_t flags, uint32_t attr,
    uint8_t proto, uint16_t extra, uint32_t hw_id, uint32_t oam_id, uint32_t version_id);
int rt_msg_change_indirect_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t target, uint16_t flags, uint32_t attr,
    uint8_t proto, uint32_t hw_id, uint32_t oam_id, uint32_t version_id);

// One child entry of an aggregate or container next hop.
struct rt_msg_nh_child {
	uint32_t w0, w1;
	uint16_t h0, h1;
	uint8_t b[4];
};
// One label entry of the label list.
struct rt_msg_nh_label {
	uint32_t word;                     // host order
	uint8_t b[3];
};
// Composite next hops (rt_pfe_msg_comp.cc); the turn of a body's TLVs to
// network order (to_net) or back: EEXIST for a repeated type, EINVAL for
// an unknown one or a TLV past the end.
int rt_msg_send_comp_nh(struct pfe_peer_t *peer, int op, const struct rnh_t *nh);
int rt_pfe_comp_turn_tlvs(uint8_t *body, uint32_t len, bool to_net);
int rt_msg_nh_internal(struct pfe_peer_t *peer, uint16_t subtype, uint8_t proto, uint32_t link_len,
    const uint8_t *link, const struct rnh_t *nh, uint8_t type, const struct ifl_t *ifl,
    const struct rt_msg_nh_label *labels, uint32_t nlabels, uint32_t flag_lo, uint32_t flag_hi, uint32_t resolve_default,
    uint32_t nchildren, const struct rt_msg_nh_child *children, uint8_t last);
int rt_msg_add_nh(struct pfe_peer_t *peer, uint8_t proto, const struct rnh_t *nh, uint8_t type, const struct ifl_t *ifl,
    uint32_t nchildren, const struct rt_msg_nh_child *children);
int rt_msg_change_nh(struct pfe_peer_t *peer, uint8_t proto, const struct rnh_t *nh, uint8_t type,
    const struct ifl_t *ifl, uint32_t nchildren, const struct rt_msg_nh_child *children);
int rt_msg_add_l2_nh(struct pfe_peer_t *peer, uint8_t proto, uint32_t rewrite_len, const uint8_t *rewrite,
    const struct rnh_t *nh, const struct ifl_t *ifl, const struct rt_msg_nh_label *labels, uint32_t nlabels,
    uint32_t flag_lo, uint32_t flag_hi, uint32_t nchildren, const struct rt_msg_nh_child *children);
int rt_msg_change_l2_nh(struct pfe_peer_t *peer, uint8_t proto, uint32_t rewrite_len, const uint8_t *rewrite,
    const struct rnh_t *nh, const struct ifl_t *ifl, const struct rt_msg_nh_label *labels, uint32_t nlabels,
    uint32_t flag_lo, uint32_t flag_hi, uint32_t nchildren, const struct rt_msg_nh_child *children, uint8_t last);

// The link rewrite of a family (iff_procs slot 8, called with this record
// and 2): the procedure writes at most `cap` bytes into `buf` and returns
// their number, or a negative value for none.
inline constexpr int IFF_PROC_GETREWRITE = 8;   // IFFP_GETREWRITE

// ---- Routes (rt_pfe_prefix.cc) ----

int rt_pfe_prefix_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int rt_pfe_prefix_add_with_ifstate(struct pfe_peer_t *peer, struct rtentry *rt, uint8_t af, uint16_t tid);
int rt_pfe_prefix_is_candidate(const struct rtentry *rt, uint8_t af);
int rt_pfe_ignore_prefix_proc_compute(const struct rtentry *rt);
void rt_pfe_prefix_proc_compute(int op, uint8_t af, struct rtentry *rt, struct rtentry *prev, struct rtentry **new_out,
    struct rtentry **old_out);
int rtb_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
// Type 20, route class-of-service records: to an engine, to the backup.
int rtcos_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
// The client's pending sub-structures of a route, next-hop or family record
// complete with the peer's next acknowledgement.
void peer_substruct_set_ack_required(struct pfe_peer_t *peer, struct rts_ifstate_ident *ident);
// The engines' protocol code of a route: a 32-bit label route naming a unit
// takes its circuit family's code (tcc 23, ccc 14, vpls 27).
uint8_t rt_msg_set_proto(uint16_t plen, uint8_t proto, const uint8_t *prefix);
// Which engine slot a unit (or a next hop's unit) lives on, 255 none, and
// whether its device is a pseudo device.
uint8_t rt_pfe_get_slot_from_ifindex(uint32_t ifl_index);
int rt_pfe_is_device_from_ifindex_pseudo(uint32_t ifl_index);
uint8_t rnh_net_get_slot_from_nh(const struct rnh_t *nh);
int rnh_net_is_device_from_nh_pseudo(const struct rnh_t *nh);
// A private route that is not a container next hop's: private handling
// skips it.
int is_private_nonlocal_rt(const struct rtentry *rt);
// The backup engine's marks of a member family (add, and change for family
// 72) and of a bundle unit (add): 0, ENOENT without the member's slot,
// ENOMEM.
int rt_pfe_agg_slave_update_iff(struct pfe_peer_t *peer, int op, struct iff_t *iff);
int rt_pfe_agg_slave_update_ifl(struct pfe_peer_t *peer, int op, struct ifl_t *ifl);
int rt_class_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int rtcos_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);

// VLAN download (rt_pfe_vlan.cc): the type-42 slot, VLAN change, and the
// length of the list TLVs VLAN change carries.
int rt_pfe_vlan_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int rt_msg_vlan_change(struct pfe_peer_t *peer, const struct vlan_entry *ve);
uint32_t rt_vlan_variable_data_len(const struct vlan_entry *ve);

// FIB localisation messages and the transit knob (rt_pfe_fib_loc.cc).
int rt_msg_pfe_fib_loc_send_fib_remote(struct pfe_peer_t *peer, const struct fib_loc_ready_list *ready,
    uint32_t options);
int rt_msg_pfe_fib_loc_update_all_fib_remote(const struct fib_loc_remote *list);
int rt_msg_pfe_fib_loc_tokens_send(struct pfe_peer_t *peer);
int rt_msg_set_transit_knob(struct pfe_peer_t *peer);
int rt_pfe_transit_knob_get(struct rts_sysconf_msg_rec *msg, struct mbuf **chain);
void rt_pfe_transit_knob_set(const struct rts_sysconf_msg_rec *msg);

// The system-configuration items by slot: what a peer is sent for each
// changed item (the type-48 message's getters and setters are the routing
// socket's, sys/netrtsock/cfg/rtsock_sysconf.h).
inline constexpr uint32_t PFE_SYSCONF_SLOTS = 10;
typedef int (*pfe_sysconf_fn)(struct pfe_peer_t *peer);
extern pfe_sysconf_fn pfe_sysconf_vector[PFE_SYSCONF_SLOTS];

// ---- Next hops (rt_pfe_nh.cc) ----

int rt_pfe_nh_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
uint8_t rt_pfe_nh_af_to_proto(uint8_t af, uint8_t iff_af, const uint8_t *tag, const struct rnh_t *nh);
bool rt_pfe_has_nh(const struct pfe_peer_t *peer, const struct rnh_t *nh);
void rt_pfe_set_has_nh(const struct pfe_peer_t *peer, const struct rnh_t *nh);
// Every listener slot has a bit: the masks live beside the next hops,
// keyed by index, and are dropped when the next hop's delete is sent to
// every peer (or the next hop's index is reused).
void rt_pfe_nh_mask_forget(uint32_t index);
// Slot 6 of the backup routing engine's vector: marks, sends nothing.
int rnh_slave_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
// After a relay-group split: the new listener slot holds what the old held.
void rnh_fixup_post_relayg_split(struct rts_rnh_ifstate *rec, uint32_t old_index, uint32_t new_index);
// While relaying, a record whose object a peer's state now depends on is
// marked, so that a split hands it to its type's fix-up (field: the
// object's ifstate field; nothing for an object without its record).
void rt_pfe_mark_relayg_dep(void *const *field);
// Flag words of next-hop messages (the next hop's, with the bits computed
// here cleared and set again).
uint64_t rt_pfe_get_nh_flags(const struct rnh_t *nh, uint32_t ifl_index, uint8_t af);
uint64_t rt_pfe_get_tcc_nh_flags(const struct rnh_t *nh);
void rt_pfe_set_unilist_nh_flags(struct rnh_t *member, const struct rnh_t *nh);
// Label list of a tagged next hop: up to five entries (zeroed by the
// caller); flag bits are added to *flags.
inline constexpr uint32_t RT_PFE_NH_LABELS = 5;
void rt_pfe_gen_tags(const uint8_t *tag, struct rt_msg_nh_label *labels, uint32_t *count, uint64_t *flags);
// One entry from an 8-byte label record (null: label 3).
void nh_gen_tag_label(const uint8_t *label_record, int bottom, uint8_t ttl, struct rt_msg_nh_label *entry);
// Before a next hop's ifstate record is queued; 0 or the callee's result.
int rt_pfe_nh_ifstate_pre_op(int op, struct rnh_t *nh);
// The unit a next hop really leaves through, or null.
struct ifl_t *rt_pfe_nh_get_underlying_ifl(const struct rnh_t *nh);
// A container next hop: the unit its route names, and that unit when the
// next hop goes with it (a unit of both IP families that may take
// traffic, or any unit for a next hop asking to try it), else null.
struct ifl_t *cont_route_ifl(const struct rnh_t *nh);
struct ifl_t *rt_pfe_nh_cont_used_child(const struct rnh_t *nh);
// Rewrite of unicast next hops with the multicast-interface flags (null: the family's).
extern int (*rt_nh_mif_getrewrite_func)(const struct rnh_t *nh, uint8_t *buf, uint32_t cap);

// ---- Home forwarding engines (rt_pfe_nh_home.cc) ----

extern int rnh_home_fpc_deadlock_detect;
extern int rnh_ucast_pause_int;
extern int rnh_lcc_ucast_pause_int;
// Module hooks naming a peer type's home peer for an FPC slot (null: none).
extern struct pfe_peer_t *(*rt_pfe_nh_home_peer)(uint32_t type, uint32_t slot, uint16_t vksid);
extern struct pfe_peer_t *(*rt_pfe_nh_home_peer_lcc)(uint32_t type, uint32_t slot, uint16_t vksid);
// 0 to proceed, EWOULDBLOCK when the peer waits (its retry is armed).
int rt_pfe_nh_home_fpc_check(struct pfe_peer_t *peer, const struct rnh_t *nh, const struct ifd_t *ifd);
int rt_pfe_nh_home_lcc_check(struct pfe_peer_t *peer, const struct rnh_t *nh);
uint32_t rt_pfe_nh_mask_count(void);

// ---- Messages from the engines (rt_pfe_nh_msg.cc) ----

int rt_pfe_nh_msg_handler(const uint8_t *msg, int slot);
int rt_pfe_prefix_msg_handler(const uint8_t *msg, int slot);
// The resolve exchange: a peer's resolve request (body of len bytes:
// index, request word, address bits, protocol code, 0, address) makes the
// hold route; the route slot tells each peer of resolutions and of holds
// that were replaced.
inline constexpr uint32_t RT_PFE_RESOLVE_HDR = 12;
int rt_pfe_nh_resolve_prefix(struct pfe_peer_t *peer, const uint8_t *body, uint32_t len);
int rt_pfe_nh_resolve_issu(struct pfe_peer_t *peer, const uint8_t *body, uint32_t len);
int rt_pfe_nh_resolve_ifstate_update(struct pfe_peer_t *peer, struct rtentry *rt, struct rnh_t *nh);
int rt_pfe_nh_replace_ifstate_update(struct pfe_peer_t *peer, struct rtentry *rt);
// Forwards a resolve request for addr to the master engine (12 when the
// message cannot be built; EOPNOTSUPP while no master takes requests).
int rt_pfe_nh_send_resolve_request(const struct rnh_t *nh, uint32_t word, uint16_t bits, const uint8_t *addr);
extern int (*rt_pfe_forward_to_master)(const uint8_t *msg);
struct rt_pfe_nh_msg_stats {
	uint32_t received, malformed, unknown, resolves, l2addr, probes, issu_resolves, stats_replies, stats_dropped;
};
extern struct rt_pfe_nh_msg_stats rt_pfe_nh_msg_stats;

// ---- References by hand (nhackidx.cc; net.pfe.nh_ref, nh_unref) ----

// 0, ENOENT without the next hop, ENOSPC when no more can be recorded;
// *count is the reference count after the take.
int nh_ref_index(uint32_t index, int *count);
// Drops one reference nh_ref_index took: EINVAL when none is left to drop;
// *count is the reference count before the drop.
int nh_unref_index(uint32_t index, int *count);

// ---- Container next hops (rt_pfe_nh_container.cc) ----
//
// A next hop whose unit is a container unit (a unit of a bundle whose
// traffic is spread over member links) goes to the engines with one
// child next hop per member link: the record of each such parent maps a
// link index to the child's next-hop index.

struct cont_nh_info {
	struct cont_nh_info *next;
	struct cont_nh_info **prevp;
	struct cont_info *owner;        // null while in no bundle list
	struct rnh_t *cont_rnh;
	uint64_t pending;               // links whose child awaits the engines' acknowledgement
	uint32_t cni_vector[64];        // child index by link, 0: none
	uint8_t flags;                  // CONT_NH_DEFERRED
};
inline constexpr uint8_t CONT_NH_DEFERRED = 0x1;
inline constexpr uint16_t RNHF_CONT_CHILDREN = 0x2000;   // rnh_flags: has container children

// Counters, in their order of the diagnostics.
struct cont_nh_stats {
	uint32_t pend_created, pend_removed, active_inserted, active_removed;
	uint32_t cnh_allocated, cnh_freed, cnh_current, cnh_underflow;
	uint32_t ifstate_detaches, ifstate_releases, cnh_freed_with_record;
	uint32_t link_removals, link_removals_done, cnh_collected, cnh_freed_at_done;
	uint32_t family_detaches, family_releases, cnh_stored, cnh_freed_at_family_free;
	uint32_t delayed_queued, delayed_done, delayed_counted, cnh_freed_delayed;
};
extern struct cont_nh_stats cont_nh_stats;
inline constexpr uint32_t MAX_AE_NH_CLEANUP_ENTRIES = 9;
extern uint32_t rt_pfe_nh_cmnh_cleanups[MAX_AE_NH_CLEANUP_ENTRIES];
extern struct itable32 *rnhconttable;

uint32_t rt_pfe_nh_get_cni(const struct cont_nh_info *rec, int link);
int rt_pfe_nh_set_cni(struct cont_nh_info *rec, uint32_t child, int link);
void rt_pfe_nh_reset_cni(struct cont_nh_info *rec, int link);
uint32_t rt_pfe_nh_get_next_cni(const struct cont_nh_info *rec, int *link);
int rnh_cont_get_pending(const struct cont_nh_info *rec, int link);
void rnh_cont_clear_pending(struct cont_nh_info *rec, int link);
struct cont_nh_info *rt_pfe_nh_cont_info_get(struct cont_info *ci, uint32_t index);
uint32_t rt_pfe_cont_get_num_child_nhs(int pending, const struct cont_nh_info *rec, uint32_t index);
int rt_pfe_nh_cont_info_check_and_remove_refs(struct cont_nh_info *rec, uint32_t bucket);

int rt_pfe_nh_nh_container_alloc_cnh(struct rnh_t *parent, uint32_t index, uint32_t *child);
void rt_pfe_nh_nh_container_remove_cnh(uint32_t child);

int rt_pfe_nh_cont_ifstate_pre_op(int op, struct rnh_t *parent);
int rt_pfe_nh_cont_pre_add(struct rnh_t *parent, struct ifl_t *unit);
struct cont_nh_info *rt_pfe_nh_cont_remove(struct cont_info *ci, uint32_t index);
void rt_pfe_nh_cont_cnh_free(uint32_t index, int count);
int rt_pfe_nh_reset_child_nh_if_nonagg(struct rnh_t *parent, uint32_t ifl_index);
bool rt_pfe_nh_is_cont_unit(struct ifl_t *unit);
// A record the client must read before a next hop over a bundle: the
// container next hops' rule (member links' first family, unit, device)
// and the aggregate next hops' (a child's member family; a parent's member
// links, then its children).
struct rts_ifstate *rt_pfe_nh_cont_get_dependents(struct rnh_t *parent, struct rts_ifstate_client *client);
struct rts_ifstate *rt_pfe_nh_agg_get_dependents(struct rnh_t *nh, struct rts_ifstate_client *client);

// Member links: join, leave (the children come back in a list ending in
// 0xffffffff, released by remove-done once the leave is delivered), and
// the engines' acknowledgement of a parent.
int rt_pfe_nh_container_cifl_add(struct ifl_t *unit, struct ifl_t *member);
void rt_pfe_nh_container_cifl_remove(struct ifl_t *unit, uint32_t link, uint32_t **list);
void rt_pfe_nh_container_cifl_remove_done(struct ifl_t *unit, void *ignored, uint32_t *list);
int rt_pfe_nh_cont_check_cnh(struct ifl_t *unit, struct ifl_t *member);
// A member link's first family goes: the children of its link leave every
// parent at once and come back as n entries (0 where a parent had none)
// beside the parents' indexes; the family's ifstate record keeps them
// (with the token-release flag when the platform counts container
// tokens), re-announces the parents' token counts, and releases the
// children when it goes.
struct rts_cont_carry;
void rt_pfe_nh_cont_store_cnh_indices(struct iff_t *family, struct rts_cont_carry *carry);
void rts_cont_iff_ifstate_detach(struct iff_t *family, struct rts_cont_carry *carry);
void rts_cont_token_release(struct rts_cont_carry *carry);
void rts_cont_iff_ifstate_free(struct rts_cont_carry *carry);
void rt_pfe_nh_cont_nh_ack(struct rnh_t *parent);
void rt_pfe_nh_cont_decrement_ack_count(struct ifl_t *member, struct ifl_t *unit);

// The child entries of a parent's message, and its send.
int rt_pfe_nh_cont_ifstate_ucast_op(struct pfe_peer_t *peer, uint8_t proto, uint8_t rewrite_len,
    const uint8_t *rewrite, struct rnh_t *parent, struct ifl_t *unit, const struct rt_msg_nh_label *labels,
    uint8_t nlabels, uint32_t flag_lo, uint32_t flag_hi, int op);
uint16_t rt_pfe_nh_cont_calc_weight(struct ifl_t *unit, struct ifl_t *member, struct rnh_t *parent);
int rt_pfe_nh_cont_safe_to_add_nh(struct iff_t *family, struct ifl_t *member);
// The tracking ring of container events (debug.cont_nh_track_enabled):
// one record per event, the oldest overwritten.
struct cont_nh_track_rec {
	uint8_t flags;                  // bit 0 replica, bit 1 pending table, bits 2-7 the event
	uint8_t op, msg_type;           // of the routing-socket request being served
	uint8_t ev_flags;
	uint32_t index;
	int8_t kind;                    // -1: no next hop
	uint32_t values[5];
	uint32_t cnh[64];
	uint8_t truncated;              // a list event carried more than 64
	uint32_t stack[20];
	uint64_t when_us;               // wall clock
};
inline constexpr uint8_t CONT_TRACK_ADDED = 1, CONT_TRACK_CHANGED = 2, CONT_TRACK_FREED = 6,
			 CONT_TRACK_LINK_ADD = 9, CONT_TRACK_LINK_COLLECT = 10, CONT_TRACK_COLLECT_FREED = 11,
			 CONT_TRACK_FAMILY_STORED = 12, CONT_TRACK_FAMILY_DETACHED = 13, CONT_TRACK_FAMILY_FREED = 14;
extern uint32_t cont_nh_track_enabled, cont_nh_track_max_entries;
extern struct cont_nh_track_rec *cont_nh_track_table;
extern int32_t cont_nh_track_write_index, cont_nh_track_wrap_cnt;
void rt_pfe_nh_cont_track(int pending, uint8_t event, uint32_t index, int kind, uint32_t v0,
    const struct cont_nh_info *rec, const uint32_t *list, uint8_t ev_flags, uint32_t v1, uint32_t v2, uint32_t v3,
    uint32_t v4, uint32_t count);

// The parent's child map by link for its routing-socket messages, with
// the member unit of each child (0 for a discard parent's): 1 when there
// is one, 0 when not, EINVAL for a unit without bundle.
int rnh_cont_copy_cnh(const struct rnh_t *parent, uint32_t *children, uint32_t *units);
// The parent's children and their member units as the two 64-entry items
// of a family's information (nothing without a record); EINVAL for a
// parent over no bundle, ENOMEM when an item finds no room.
struct iff_info_builder;
int rnh_cont_append_cnh_tlv(const struct rnh_t *parent, struct iff_info_builder *b);

// ---- Aggregate next hops (rt_pfe_nh_aggregate.cc) ----
//
// A unicast next hop on a bundle unit gets one child next hop per member
// link, each a unicast next hop with its own index and record; the parent
// goes to the engines as a descriptor naming the children with weights and
// balances, then as its link part. Active only with the platform's
// aggregate next-hop property (byte 2, bit 0x10).

inline constexpr uint16_t NH_MSG_ADD_AGGREGATE = 25;
inline constexpr uint16_t NH_MSG_DELETE_AGGREGATE = 26;
inline constexpr uint16_t NH_MSG_CHANGE_AGGREGATE = 27;
inline constexpr uint32_t AGG_NH_MAX_CHILDREN = 64;
inline constexpr uint8_t AGG_NH_NO_LINK = 64;        // a child entry's link index: not in the bundle
inline constexpr uint16_t RNHF_AGG_CHILD = 0x10;     // rnh_flags of a child next hop
extern int use_agg_nh;                               // net.if_pfe_ae_use_agg_nh

bool rt_pfe_nh_agg_supported(void);
int rt_msg_add_aggregate_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t count, uint32_t ifl_index, uint8_t proto,
    const uint32_t *children, const uint16_t *balances, const uint16_t *weights, const struct rt_msg_nh_child *entries,
    uint32_t oam_id);
int rt_msg_change_aggregate_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t count, uint32_t ifl_index,
    uint8_t proto, const uint32_t *children, const uint16_t *balances, const uint16_t *weights,
    const struct rt_msg_nh_child *entries, uint32_t oam_id);
int rt_msg_delete_agg_nh(struct pfe_peer_t *peer, uint32_t index, uint32_t count, const uint32_t *children);

int rt_pfe_nh_agg_ifstate_pre_op(int op, struct rnh_t *nh);
int rt_pfe_nh_agg_pre_add(struct rnh_t *parent, struct ifl_t *bundle);
int rt_pfe_nh_agg_pre_change(struct rnh_t *parent, struct ifl_t *bundle, int report);
int rt_pfe_nh_agg_change(struct rnh_t *parent, struct ifl_t *bundle);
int rt_pfe_nh_agg_ifstate_ucast_add(struct pfe_peer_t *peer, uint8_t proto, uint8_t rewrite_len,
    const uint8_t *rewrite, struct rnh_t *parent, struct ifl_t *bundle, const struct rt_msg_nh_label *labels,
    uint8_t nlabels, uint32_t flag_lo, uint32_t flag_hi);
int rt_pfe_nh_agg_ifstate_ucast_change(struct pfe_peer_t *peer, uint8_t proto, uint8_t rewrite_len,
    const uint8_t *rewrite, struct rnh_t *parent, struct ifl_t *bundle, const struct rt_msg_nh_label *labels,
    uint8_t nlabels, uint32_t flag_lo, uint32_t flag_hi);
int rt_pfe_agg_child_nh(const struct rnh_t *nh);
// The member unit of a child next hop and its parent's last rewrite.
struct ifl_t *rt_pfe_get_cifl(const struct rnh_t *child, uint8_t *rewrite_len, const uint8_t **rewrite);
int rt_pfe_agg_set_parent_nh2discard(struct rnh_t *parent);
// The parent's children in order (at most AGG_NH_MAX_CHILDREN): their count.
uint32_t rt_pfe_nh_agg_children(struct rnh_t *parent, struct ifl_t *bundle, uint32_t *children);
// Members joining and leaving a bundle.
int rt_pfe_nh_agg_add_ifl(struct ifl_t *bundle, struct ifl_t *member);
int rt_pfe_nh_agg_remove_ifl(struct ifl_t *bundle, struct ifl_t *member);
// A bundle unit's membership changed (the two values are passed on to the
// multicast form; the report passes 0 and 1).
int rt_pfe_nh_agg_membership_change(struct ifl_t *bundle, uint32_t a, uint32_t b);
int rt_pfe_nh_agg_report_membership_change(struct ifl_t *bundle);
int rt_pfe_nh_cont_membership_change(struct ifl_t *unit, uint32_t a, uint32_t b);
int rt_pfe_nh_cont_report_membership_change(struct ifl_t *unit);
// The bundle's multicast member list (the devices' ifd_mnh_attach hook)
// and its clean-up; container bundles keep theirs in the cont_info.
int rt_pfe_agg_mnh_cleanup(struct ifl_t *bundle);
int rt_pfe_nh_agg_mnh_attach(struct ifl_t *bundle, void *arg, struct rnh_t *new_nh, struct rnh_t *old_nh);
int rt_pfe_cont_mnh_cleanup(struct ifl_t *unit);
int rt_pfe_nh_cont_mnh_attach(struct ifl_t *unit, void *arg, struct rnh_t *new_nh, struct rnh_t *old_nh);
// Every parent of a bundle unit re-sent; without aggregate next hops the
// members' forwarding states follow link protection's active member
// (rt_pfe_update_cifl with each value in turn: 0 or EINVAL for no
// aggregated-Ethernet bundle).
int rt_pfe_agg_active_nh_update(struct ifl_t *bundle);
int rt_pfe_update_cifl(struct ifl_t *bundle, uint32_t value);
int rt_pfe_safe_to_add_nh(struct iff_t *family, struct ifl_t *member);
// A bundle's bookkeeping goes with it: EBUSY while parents remain.
int rt_pfe_nh_agg_info_free(struct agg_info *info);
// The bundle unit's bookkeeping, made on first use (null: no memory, no
// bundle, or a platform without aggregate next hops).
struct agg_info *rt_pfe_nh_agg_info_alloc(struct ifl_t *bundle);
struct agg_info *rt_pfe_nh_agg_info_alloc_and_set(struct ifl_t *bundle);
// A prepared parent's element by its index; the remove takes it out of
// the bundle's table and hands it back (null: none).
struct nh_list_elem;
struct nh_list_elem *rt_pfe_nh_get(struct agg_info *info, uint32_t index);
struct nh_list_elem *rt_pfe_nh_remove(struct agg_info *info, uint32_t index);
// The bundle unit behind a next hop (an IRB next hop's aggregated-Ethernet
// layer-2 unit, else its own unit) and that unit's family; null when the
// layer-2 unit is gone or is no aggregated-Ethernet unit.
struct iff_t *rt_pfe_get_agg_piff(const struct rnh_t *nh);
struct ifl_t *rt_pfe_get_agg_pifl(const struct rnh_t *nh);
// The bundle unit behind an IRB child next hop (its layer-2 unit).
struct ifl_t *rt_pfe_irb_cnh_get_agg_pifl(const struct rnh_t *child);
// The member family a child next hop goes out on (null: no aggregate next
// hops, or no child).
struct iff_t *rt_pfe_nh_get_child_iff(const struct rnh_t *child);
// 1 when a unicast next hop on a bundle unit is not prepared yet.
int rt_pfe_nh_agg_ucast_needs_change(struct ifl_t *ifl, const struct rnh_t *nh);
// Whether the backup may make a child for a member unit, by the unit's
// index (0 with a logged reason when the unit or its family is gone).
int find_ifl_child_elem(uint32_t ifl_index);
// A member unit's bundle unit: the unit of the same number on its
// device's bundle device.
struct ifl_t *get_pifl_from_cifl(struct ifl_t *member);
// A member joins on the backup's own path: 0, an errno, or the
// container-link check's answer.
int rt_pfe_nh_agg_add_ifl_backup(struct ifl_t *member, int value);
// A backup's representative child: the master's child index of a parent on
// a member (null: no memory); a list of them released.
struct agg_rep_child;
struct agg_rep_child *rt_pfe_alloc_cnh_elem(struct agg_info *info, struct ifl_t *member, uint32_t child,
    uint32_t parent_index);
void rt_pfe_clean_rep_cnh_list(struct agg_rep_child **list);
// The representative children a bundle keeps: every one (by member), and
// those of parents not prepared yet.
void rt_pfe_nh_agg_free_rep_ifl(struct agg_info *info);
void rt_pfe_nh_agg_free_rep_mnh(struct agg_info *info);
// Every child of one member leaves its parent, each parent queued to its
// peers again (refreshed first when refresh is set).
struct agg_ifl_elem;
void rt_pfe_nh_agg_nuke_ifl_nh(struct ifl_t *bundle, struct agg_ifl_elem *m, bool refresh);
// A backup's record of the master's child next hop of an aggregate parent
// (op 1 add, 3 delete; a delete without parent: the member left).
int rt_pfe_nh_agg_rep_request(int op, uint32_t child, uint32_t parent_index, struct ifl_t *bundle,
    struct ifl_t *member);
// Balances of members by speed (the last one 65535) and whether speeds differ.
void agg_compute_balances(const uint64_t *speeds, uint32_t n, uint16_t *balances);
int agg_is_unequal_speed(const uint64_t *speeds, uint32_t n);
// Node-1 members first, and each weight's high byte becomes the two node counts.
void agg_sort_nh_and_rewrite_weight(struct rt_msg_nh_child *entries, uint32_t *children, uint16_t *weights,
    uint16_t *balances, uint32_t n);
// Children by link index; keys, when given, move with them.
void agg_sort_nh_info_by_link_index(struct rt_msg_nh_child *entries, uint32_t *children, uint16_t *weights,
    uint16_t *balances, uint32_t n, uint8_t (*keys)[3] = nullptr);
// Fabric bundles: children in order of their member device's 3-byte key
// (FPC, PIC, port), the keys moved with them.
void agg_sort_nh_info_by_ifd_info(struct rt_msg_nh_child *entries, uint32_t *children, uint16_t *weights,
    uint16_t *balances, uint8_t (*keys)[3], uint32_t n);

// ---- Next-hop acknowledgement index (nhackidx.cc) ----
//
// The backup routing engine records the next-hop indexes it holds and
// those it has freed, for the synchronisation daemon to report; the master
// keeps a deleted next hop's index reserved until the backup reports it
// free. Active only where the platform announces it and the engine
// controls the global chassis; otherwise every call does nothing.

inline constexpr uint16_t NHACK_MARKER = 0x01;
inline constexpr uint16_t NHACK_IN_USE = 0x02;
inline constexpr uint16_t NHACK_SENT = 0x04;
inline constexpr uint16_t NHACK_INVALIDATED = 0x08;
inline constexpr uint16_t NHACK_FREE_LIST = 0x10;
inline constexpr uint16_t NHACK_DEFERRED = 0x20;
inline constexpr uint16_t NHACK_CONT_CHILDREN = 0x40;

extern int nh_ack_disable;
extern int nhack_debug_print;
extern uint32_t nhack_stats_saves;
bool nhack_feature_active(void);
void nhack_init(void);
void nhack_delete_in_use_list(int release);
void nhack_delete_free_list(void);
int nhack_backup_idx_in_use(uint32_t index);
void nhack_backup_idx_invalidate(uint32_t index, int in_use);
int nhack_backup_idx_free(uint32_t index);
int get_next_in_use_nh(uint32_t *index);
int get_next_free_nh(uint32_t *index);
int nhack_master_idx_in_use(uint32_t index);
int nhack_master_idx_free(uint32_t index);
int nhack_master_check_in_use(uint32_t index);
void nhack_set_flags(uint32_t index, uint16_t flags);
// The entry's flags, or -1 without one (diagnostics and tests).
int nhack_entry_flags(uint32_t index);
// Entries on the in-use list not yet handed out, and on the free list.
uint32_t nhack_in_use_count(void);
uint32_t nhack_free_count(void);

// ---- Next-hop statistics requests (rt_pfe_nh_stats.cc) ----

struct pfestat_req;
struct socket;

// One requested next hop's counters, summed over the engines' replies.
struct rt_pfe_nh_stats_entry {
	uint32_t index;
	uint16_t value;
	uint64_t a, b;
};
// A next-hop statistics request: the common statistics request, then
// what the engines' replies are summed into.
struct rt_pfe_nh_stats_req {
	struct pfestat_req *common;          // the request this is the user part of
	uint32_t nh_index;                   // first next hop
	uint32_t seq;                        // the daemon's sequence number
	uint16_t count, nfrags, error;
	uint8_t flags;                       // the daemon's request flags
	uint32_t replies;
	uint64_t total1, total2;
	struct rt_pfe_nh_stats_entry *per_nh;   // count entries, or null: totals only
};
inline constexpr uint8_t RT_PFE_NH_STATS_DETAIL = 0x40;   // request flag: per-next-hop counters
inline constexpr int RT_PFE_NH_STATS_OP_CLEAR = 6;
extern int rnh_bulk_stats_debug;
// Next hops per bulk-statistics fragment, with or without per-next-hop detail.
uint32_t rt_pfe_nh_stats_per_frag(int detail);
// Asks every engine that holds the next hops for their counters; the
// answer reaches the socket later (rts_rnhsm_reply). 0 or an errno.
int rt_pfe_nh_get_stats(struct socket *so, uint32_t seq, uint16_t count, struct rnh_t *first, const uint32_t *indexes,
    uint64_t total1, uint64_t total2, uint8_t flags, int op);
// The outstanding request of an id, or null.
struct rt_pfe_nh_stats_req *rt_pfe_nh_stats_req_get(uint16_t id);
// A bulk-statistics reply (inner message, header in host order) from the
// peer in listener slot `slot`: 0 (summed, or not a fragment of its
// request), ENOENT (no such request, or the peer owes it nothing), EINVAL
// (malformed or out of bounds; nothing summed).
int rt_pfe_nh_stats_reply(const uint8_t *msg, int slot);
void rnh_pfestat_postprocess(struct pfestat_req *req, void *arg);
void rnh_pfestat_done(struct pfestat_req *req, void *arg);
void rnh_pfestat_destroy(struct pfestat_req *req, void *arg);

#endif
