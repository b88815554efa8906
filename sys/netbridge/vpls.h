#ifndef _NETBRIDGE_VPLS_H_
#define _NETBRIDGE_VPLS_H_

// VPLS routing instances (route tables of family 50) and VPLS families on
// logical units: the per-instance and per-family records that MAC
// learning, tokens and mesh groups work on, the learnt-address entries,
// the engines' learning reports and the platform's hardware vectors.
//
// Locks: none of their own; every caller holds the serialisation of
// forwarding-state changes (Giant).
#include "sys/net/tree/patricia.h"
#include "sys/sys/callout.h"
#include "sys/sys/socket.h"
#include "sys/sys/types.h"

struct rtb;
struct rtentry;
struct rnh_t;
struct iff_t;
struct ifl_t;
struct itable16;
struct pfe_peer_t;
struct iff_req;
struct ifbd;

inline constexpr uint16_t VPLS_MESH_GROUP_NONE = 0xffff;
inline constexpr uint16_t VPLS_BD_NONE = 0x8000;
// Route type of a daemon's static MAC route: never a learnt one.
inline constexpr uint8_t RTT_VPLS_STATIC = 5;

// ---- learnt-address entries ----
struct vpls_learnt_addr {
	struct rtentry *le_rt;
	uint32_t le_learn_time[2];          // uptime: seconds, microseconds
	struct callout le_timer;
	uint32_t le_ifl_index;
	uint8_t le_asked;
	uint8_t le_acks;
	uint8_t le_nacks;
	struct vpls_learnt_addr *le_next;
	struct vpls_learnt_addr **le_prevp;
	struct patnode le_patnode;
	uint16_t le_addr_len;               // the tree key: this length word, then the address
	uint8_t le_addr[];
};

// ---- per instance (rtb_af_data of a family-50 table) ----
struct mesh_group;
struct vpls_iff_aux;
inline constexpr int VPLS_RTB_AUX_NAMELEN = 128;
struct vpls_rtb_aux {
	struct patnode vpls_rtb_aux_patnode;  // in vpls_rtb_aux_root; the key follows
	uint8_t vpls_rtb_aux_key[4];         // family 50, 0, table id (big-endian: key order is id order)
	char vpls_rtb_aux_name[VPLS_RTB_AUX_NAMELEN];
	struct rtb *vpls_rtb;
	// the instance's active families (status not down), in the order they came
	struct vpls_iff_aux *rtb_vpls_ifl_list;
	struct vpls_iff_aux **rtb_vpls_ifl_lastp;
	// the instance's tokens, copied into its delete identity
	uint32_t rtb_vpls_token, rtb_vpls_mlp_token;
	struct patroot vpls_rtb_aux_learnt;
	int32_t vpls_rtb_aux_num_learnt;
	int32_t vpls_rtb_aux_max_learnt;
	uint32_t rtb_vpls_flags;            // 0x1 hardware learning, 0x2 no default bridge domain,
	                                    // 0x4 all-CE group flagged, 0x20 table option 0x800
	struct patroot rtb_vpls_mesh_root;
	struct itable16 *mesh_group_table;
	uint16_t rtb_vpls_max_mesh_group_index;
	bool mesh_ready;
	uint16_t rtb_vpls_default_bd;       // the instance's own bridge domain; VPLS_BD_NONE: none
	// instance attributes of the table's message
	uint32_t vpls_rtb_aux_route_hold_time;
	uint16_t vpls_rtb_aux_seq;
	uint8_t vpls_rtb_aux_ml_reached, vpls_rtb_aux_clearn_disable, vpls_rtb_aux_has_vpls, vpls_rtb_aux_is_l2_backhaul;
	uint16_t rtb_vpls_vtag[4];
	uint8_t rtb_vpls_pbbn_id;           // 255: none
	int16_t rtb_vpls_pbb_peer;          // the PBB peer instance's table id; -1: none
	uint32_t rtb_vpls_service_id;
	uint32_t rtb_vpls_l2_flush_notify;
};
// Table flags the instance attributes set.
inline constexpr uint32_t RTB_OPT_ADD_ACKED = 0x1000;   // every consumer has read the instance's add
inline constexpr uint32_t RTB_OPT_LEARN_DISABLED = 0x40, RTB_OPT_MAC_STATS = 0x80, RTB_OPT_MAC_LIMIT_DROP = 0x100,
	RTB_OPT_MAC_LIMIT_REACHED = 0x200, RTB_OPT_L2_BACKHAUL = 0x4000;
inline constexpr uint32_t RTB_VPLS_EVPN_BITS = 0x380;   // attribute 24's three bits, from 0x80 up
// Table flag 0x1: the instance has no default bridge domain (its families
// are bound by the daemons).
inline constexpr uint32_t RTB_OPT_NO_DEFAULT_BD = 0x1;
// Table flag 0x2: the daemons' bridge domains of the instance are explicit
// (reported and replicated); without it they live in the kernel only.
inline constexpr uint32_t RTB_OPT_EXPLICIT_BDS = 0x2;
inline constexpr uint32_t RTB_OPT_ALL_CES_FLAGGED = 0x20;
inline constexpr uint32_t RTB_OPT_0X800 = 0x800;
inline constexpr uint32_t RTB_VPLS_HW_LEARNING = 0x1;
inline constexpr uint32_t RTB_VPLS_NO_DEFAULT_BD = 0x2;
inline constexpr uint32_t RTB_VPLS_ALL_CES_FLAGGED = 0x4;
inline constexpr uint32_t RTB_VPLS_OPT_0X800 = 0x20;

// ---- per family (found by unit index in vpls_iff_aux_table) ----
struct vpls_iff_aux {
	uint32_t viff_ifl_index;
	struct iff_t *viff_iff;
	struct vpls_learnt_addr *viff_learnt_first;
	struct vpls_learnt_addr **viff_learnt_lastp;
	uint32_t viff_num_learnt;
	uint32_t viff_max_learn;            // 0: no limit
	uint32_t viff_status_down;          // learning only while 0
	uint32_t viff_mac_flush;
	uint32_t viff_flush_words[2];
	int32_t viff_num_user_learnt;
	uint16_t viff_mesh_group_index;
	uint32_t viff_token;
	uint32_t viff_flags;                // bit 26: holds a unicast token
	// bindings: an access family's one (of its default bridge domain), or
	// a trunk family's tree of 16-byte keys
	bool viff_has_default_bd;
	uint16_t viff_def_bd_index;
	uint16_t viff_stp_index;
	struct ifbd *viff_ifbd;
	struct patroot viff_ifbd_root;
	bool viff_ifbd_tree;
	// a family of a pseudowire-facing unit (bit 27 of the family flags
	// clear) has this 0; its MACs go where the pseudowire's route goes
	bool viff_not_ve;
	struct rnh_t *viff_intf_nh;          // held: the pseudowire route's next hop
	uint32_t viff_intf_nh_flags;         // that route's flags
	struct rnh_t *viff_vtep_venh;        // held: a VXLAN endpoint unit's route's next hop
	// the daemons' per-family settings (family items, vpls_iff_tlv.h);
	// viff_flags bit 0 layer-2 backhaul, bit 1 its PE role
	uint16_t viff_seq_no;                // MAC-flush sequence: engines flush when it moves
	uint8_t viff_ml_reached;
	uint8_t viff_learn_disable;
	uint32_t viff_l2pt_enable;
	uint8_t viff_mac_flush_count;
	uint8_t viff_macmove_blocked;        // 0 never set, 2 not blocked, 3 blocked
	uint32_t viff_rtg_ifl;
	uint32_t viff_fec129_ai[5];
	uint64_t viff_esw_bitmap;
	uint32_t viff_esw_iff_flags[2];
	uint32_t viff_implicit_ifbd_token;
	struct vpls_dyn_prof *viff_prof;
	struct vpls_esi *viff_esi;
	struct vpls_esi_bias *viff_esi_bias;
	struct iff_topo_hdr *viff_topology;  // pseudowire entries (item 282)
	struct rtentry *viff_token_rt;       // bridge domain, mesh group and token to the family's next hop
	// links in the instance's list of active families (rtb_vpls_ifl_list)
	struct vpls_iff_aux *viff_rtb_next;
	struct vpls_iff_aux **viff_rtb_prevp;
};
inline constexpr uint32_t VPLS_IFF_VE = 1u << 27;
inline constexpr uint32_t VIFF_HAS_TOKEN = 1u << 26;

// ---- statistics (net.vpls.vpls_stat) ----
#include "sys/sys/abi/vplsstat.def"
static_assert(sizeof(struct vpls_stat_block) == 304);
extern struct vpls_stat_block vpls_stat;
// Reports thrown away whole (their counts or lengths ran past the body).
extern uint64_t vpls_l2addr_bad_reports;

// ---- configuration ----
extern int vpls_max_l2addr_learnt_per_table;
extern int vpls_max_outstanding_ask_delete_per_fe;
extern unsigned learn_pfe_wait_timeout_sec;
extern int vpls_user_learning_on;
extern int vpls_hw_mac_learning_on;
extern int vpls_debug;
extern int vpls_pfe_l2_bridge_mode;
extern int32_t num_vpls_aging_timers;
inline constexpr int MAX_PEER_LISTENERS = 127;

#include "sys/netbridge/vpls_l2addr_wire.h"

// ---- platform vectors ----
inline constexpr uint32_t VPLS_MCAST_COOKIE_MAX = 64;
struct vpls_hw_vectors_t {
	int (*vhw_send_query)(struct pfe_peer_t **engines, int nengines, struct vpls_l2addr_entry **entries,
	    int nentries);
	struct pfe_peer_t **(*vhw_fill_peer_array)(struct ifl_t *ifl, struct pfe_peer_t **engines, int *count,
	    int size);
	int (*vhw_iff_stats)(struct iff_t *iff, void *out);
	// The cookie a flooded VPLS-socket send carries into bridge domain bd
	// (ifl: its output unit or null; kind 1 or 2): up to
	// VPLS_MCAST_COOKIE_MAX bytes into cookie, their count into *len; errno.
	int (*vhw_mcast_cookie)(uint16_t bd, struct ifl_t *ifl, int kind, uint8_t *cookie, uint32_t *len,
	    uint32_t arg);
	int (*vhw_bd_alloc)(void *bd);
	uint16_t (*vhw_max_mesh_groups)(struct rtb *rtb);
	int (*vhw_output)(void *m);
};
extern struct vpls_hw_vectors_t vpls_hw_vectors;
void vpls_hw_vectors_register(const struct vpls_hw_vectors_t *v);

// ---- instances and families ----
struct vpls_rtb_aux *get_vpls_rtb_aux(uint16_t table_id);
// The instance's aux record: op 1 (VPLS_AUX_ADD) makes it with its default
// bridge domain and mesh groups (EEXIST when there is one), op 3
// (VPLS_AUX_DELETE) frees it with its learnt MACs (ENOENT without one);
// EINVAL for a table of another family or another op.
int vpls_rtb_aux_op(struct rtb *rtb, int op);
struct vpls_rtb_aux *vpls_rtb_aux_of(struct rtb *rtb);
// The instance's default bridge domain, "VPLS_DEFAULT_BRIDGE_DOMAIN+<id>",
// at the index its aux record names (any when none); errno.
int vpls_alloc_default_bd(struct rtb *rtb);
// References of routes (new null on delete, old null on add); see
// rt_do_other_refs. vpls_bd_route_refs: routes hold their bridge domains.
struct rtentry;
extern int vpls_bd_route_refs;
bool vpls_is_vpls_token_route(const struct rtentry *new_rt, const struct rtentry *old_rt);
int vpls_do_rt_based_refs(struct rtb *rtb, struct rtentry *new_rt, struct rtentry *old_rt);
int do_rt_based_refs(struct rtentry *new_rt, struct rtentry *old_rt);
// The VPLS fields of a table's messages to the engines: 0, 0 and no
// bridge domain for other tables; the last four pointers may be null.
void vpls_rtb_msg_attr_add(struct rtb *rtb, uint32_t *max_learnt, uint16_t *seq, uint16_t *max_mesh_group,
    uint16_t *default_bd, uint16_t *pbb_peer, uint8_t *pbbn_id);
// The default bridge domain's VXLAN settings into a table add (nothing for
// an instance without one by its flags).
struct rt_msg_table_vxlan;
void vpls_rtb_msg_vxlan_attr_add(struct rtb *rtb, struct rt_msg_table_vxlan *m);
// The aux records of the instances in table-id order (null after the last).
struct vpls_rtb_aux *vpls_get_rtb_aux_least(void);
struct vpls_rtb_aux *vpls_get_rtb_aux_next(struct vpls_rtb_aux *aux);
// fn on the unit of each family of instance tid: customer-facing ones with
// VPLS_WALK_CE in which, pseudowire-facing ones with VPLS_WALK_VE; 1 at
// the first non-zero result, 0 after the walk, -1 for no such instance.
inline constexpr int VPLS_WALK_CE = 0x1, VPLS_WALK_VE = 0x2;
int vpls_walk_rt_inst_ifls(uint16_t tid, int which, int (*fn)(struct ifl_t *, void *), void *arg);
// The instance's bridge VLAN tag (four words) when its table options name
// a tag kind (*kind 1 for 0x8, else 2); null otherwise.
inline constexpr uint32_t RTB_OPT_VTAG_KIND1 = 0x8, RTB_OPT_VTAG_KIND2 = 0x10;
const uint16_t *vpls_get_bridge_vtag_from_rtb(const struct rtb *rtb, int *kind);
const uint16_t *vpls_get_bridge_vtag_from_iff(const struct iff_t *iff, int *kind);
// The VXLAN VLAN-insertion byte of an IRB unit's bridge domain, or null.
const uint8_t *vpls_get_vxlan_vlan_insertion_from_irb(const struct ifl_t *ifl);
// A flood route that holds its bridge domain: 56 bits over a table next hop.
bool vpls_check_flood_rt_snpd(const struct rtentry *rt);
struct vpls_iff_aux *vpls_iff_aux_lookup(uint32_t ifl_index);
struct iff_t *vpls_iff_of_index(uint32_t ifl_index);
// The next hop of the 32-bit route keyed by the unit's index in its VPLS
// family's table, or null.
struct rnh_t *vpls_findnh(uint32_t ifl_index);
// The start-up hook of flooding (nothing to do).
void vpls_flood_init(void);
int vpls_iff_aux_table_walk(int (*fn)(struct vpls_iff_aux *, void *), void *arg);
// The families' record table (start-up; panics when it cannot be made).
void vpls_iff_aux_init(void);
// The instance's list of active families: op 1 (VPLS_AUX_ADD) appends the
// record, op 3 (VPLS_AUX_DELETE) unlinks it (both idempotent); every
// registered callback then hears (instance table, family, op, argument).
void vpls_iff_aux_rtb_list_update(struct vpls_iff_aux *aux, int op);
// Callback slots of loadable modules: op 1 registers (EEXIST for a
// function already there, ENOMEM with the slots full), op 3 removes
// (ENOENT when it is not there), EINVAL for another op.
using vpls_ifl_record_cb_t = void (*)(struct rtb *rtb, struct iff_t *iff, int op, void *arg);
inline constexpr int VPLS_IFL_RECORD_CB_SLOTS = 3;
int vpls_register_ifl_record_cb(vpls_ifl_record_cb_t fn, void *arg, int op);
// The instances' aux records by key {50, 0, table id}.
extern struct patroot vpls_rtb_aux_root;
// The aux record of a family at its unit's index: VPLS_AUX_ADD makes it
// (EEXIST when there is one), VPLS_AUX_EXISTS answers 0 or ENOENT,
// VPLS_AUX_DELETE frees it (ENOENT without one; its common data went
// before); EINVAL for index 0, EOPNOTSUPP for other ops.
enum { VPLS_AUX_ADD = 1, VPLS_AUX_EXISTS = 2, VPLS_AUX_DELETE = 3 };
int vpls_iff_aux_op(struct iff_t *iff, int op, uint32_t ifl_index, uint8_t not_ve);
// What a family's attributes made before its record goes: the token
// route, the learnt MACs, the bindings.
void vpls_iff_aux_delete_common_data(struct iff_t *iff);
// The information of an Ethernet unit's VPLS family: the object-index
// entry {next hop, VPLS_IFF_NH_SLOT} of its own next hop, then its
// attributes; nothing for a delete.
inline constexpr uint32_t VPLS_IFF_NH_SLOT = 2;
struct iff_info_builder;
int vpls_ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// The VPLS family of an Ethernet unit (add, change, delete).
int vpls_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req,
    struct iff_t **out);
// The VPLS family of a label-switched unit: it faces a pseudowire and
// needs its instance.
int vpls_lsi_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, const struct iff_req *req,
    struct iff_t **out);
// A VPLS family in table rtbid on an Ethernet unit, as a family add asks.
int vpls_family_add(struct ifl_t *ifl, uint16_t rtbid, struct iff_t **out);
// The family's unicast next hop to its unit (held by the family).
int vpls_iff_nhrequest(struct iff_t *iff, struct rnh_t **out, uint16_t *out_flags);
// The Ethernet family's next-hop slot: its one unicast next hop (kind 2,
// address kind 0 or 7; EINVAL otherwise), made again when a request asks
// for another output (with a label tag: the tag's, sent without the label
// entry); the index from the replayed request when none is given.
inline constexpr uint64_t VPLS_IFF_NO_NH_REPORT = 1ull << 26;   // no family report for a new next hop
int vpls_ether_nhrequest(struct rtb *rtb, struct iff_t *iff, uint8_t type, uint16_t reqflags, uint32_t index,
    uint32_t ifl_index, uint8_t addr_kind, uint16_t *out_flags, const uint8_t *tag, struct rnh_t **out);
// The logical tunnels' table: the Ethernet family's output, with two
// next-hop slots: requests naming a unit (without VPLS_LT_REQ_FLOOD) take
// the family's own, the known-unicast next hop; the others a second one
// (next-hop flag 0x10, and 0x80 with the flood flag), kept in the family's
// extension. The rewrite is the unit's 4-byte tunnel header. Release lets
// both go (the family's delete).
extern const struct iff_procs_t vpls_lt_procs;
extern const struct iff_procs_t vpls_ether_procs;
// The statistics slot of VPLS families (an iff_allstats in buf, op the
// read's get or get-next): ENOENT without a family, EINVAL for another
// family, else the platform's vhw_iff_stats or, without one, the engines'
// counters (vpls_get_iff_pfe_stats).
int vpls_iff_generic_stats(struct iff_t *iff, void *buf, uint32_t op);
inline constexpr uint16_t VPLS_LT_REQ_FLOOD = 0x80;
inline constexpr uint16_t VPLS_LT_NHF_UNKNOWN = 0x10, VPLS_LT_NHF_FLOOD = 0x80;
struct vpls_lt_ext {
	struct rnh_t *vp_lt_other_rnh;
};
int vpls_lt_nhrequest(struct rtb *rtb, struct iff_t *iff, uint8_t type, uint16_t reqflags, uint32_t index,
    uint32_t ifl_index, uint8_t addr_kind, uint16_t *out_flags, const uint8_t *tag, struct rnh_t **out);
void vpls_lt_release(struct iff_t *iff);
// A logical-tunnel VPLS family's information: with learning in the
// kernel, the peer unit's MAC address (item 196).
inline constexpr uint32_t VPLS_LT_INFO_PEER_MAC = 196;
int vpls_lt_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// The output of a family's next hop: out of its unit's device (ENETDOWN,
// the frame freed, when it cannot send); the tag variant first drops the
// 4-byte label entry in front.
int vpls_ether_output(struct rnh_t *nh, void *m, int flags);
int vpls_ether_tag_output(struct rnh_t *nh, void *m, int flags);
// Family learning state.
bool vpls_iff_mac_learning_enabled(struct vpls_iff_aux *aux);
bool vpls_iff_mac_limit_reached(struct vpls_iff_aux *aux);
// A VPLS family's auxiliary counters: its learning limit, its learnt count
// (the daemon's while it learns) and its MAC-flush sequence. ENOENT without
// an aux record; a family of another kind is left alone (0).
int vpls_iff_aux_stats_get(struct iff_t *iff, uint32_t out[3]);
uint32_t vpls_iff_learn_l2addr(struct vpls_iff_aux *aux, struct vpls_learnt_addr *le);
void vpls_iff_learnt_addr_free(struct vpls_iff_aux *aux, struct vpls_learnt_addr *le);
int vpls_delete_iff_learnt_routes(uint32_t ifl_index, uint32_t n, bool skip_static);
// Table-level learning life (instance creation and deletion).
void vpls_rtb_learn_init(struct vpls_rtb_aux *aux);
void vpls_rtb_learn_free(struct vpls_rtb_aux *aux);

// ---- learning ----
void vpls_learn_init(void);
int vpls_process_l2addr_msg(struct pfe_peer_t *peer, uint8_t *body, uint32_t len);
int vpls_learn_l2addr(struct pfe_peer_t *peer, const struct vpls_l2addr_entry *req, struct rtentry *rt);
void free_learn_l2addr(struct vpls_learnt_addr *le, int delete_route);
int vpls_ageout_random_learnt_routes(struct vpls_rtb_aux *aux, int n);
int update_vpls_learning(struct rtb *rtb, int op, struct rtentry *rt);
int rt_request_vpls_update(struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *old_rt);
int delete_learnt_routes(struct rtb *rtb, int op);
int vpls_update_static_smac(const struct vpls_l2addr_entry *req, int op, struct rtentry *rt,
    struct rtentry **out_rt, uint32_t nh_index);
int vpls_learn_iff_delete(struct iff_t *iff);
// The next hop of the pseudowire behind a family (held; null clears it).
int vpls_iff_set_interface_nh(struct vpls_iff_aux *aux, struct rnh_t *nh, uint32_t rt_flags);
int vpls_iff_get_interface_nh(struct vpls_iff_aux *aux, struct rnh_t **out, uint32_t *flags);
// The next hop of a VXLAN tunnel-endpoint unit's route: only for a unit of
// link type 64 with a VPLS family and its aux record (else ENOENT); a
// new one is held and its family reported changed (vpls_iff_get_vtep_venh
// reads it, sys/net/tunnel/if_vtep.h).
inline constexpr uint8_t VPLS_IFL_LT_VTEP = 64;
int vpls_iff_set_vtep_venh(uint32_t ifl_index, struct rnh_t *nh);
// A pseudowire-facing unit: *up 1 while its interface next hop exists;
// ENOENT without a VPLS family facing a pseudowire.
int vpls_is_ve_ifl_up(const struct ifl_t *ifl, int *up);
// Points every learnt MAC of the family at nh (route flag 0x10 from flags).
int vpls_change_iff_learnt_routes(struct vpls_iff_aux *aux, struct rnh_t *nh, uint32_t flags);
int change_learn_l2addr(struct vpls_learnt_addr *le, struct rnh_t *nh, uint32_t flags);
// A route listener of every family: pseudowire routes bind their next hops
// to VPLS families; MAC routes keep the user-space learning counts.
// The user-space learning count of a VPLS MAC route's family.
void vpls_mac_learn_watcher(int op, struct rtentry *rt, struct rtentry *old_rt);
void vpls_route_watcher(void *arg, struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *old_rt,
    const uint8_t *unused);
int sysctl_mastership_vpls(void *arg);
void learn_timeout(void *le);
int vpls_send_query(struct pfe_peer_t **engines, int nengines, struct vpls_l2addr_entry **entries, int nentries);
int patricia_learn_op(struct patroot *tree, struct vpls_learnt_addr **entry, const uint8_t *key, int op);
void print_vpls_l2_addr(char *buf, size_t size, uint32_t len, const uint8_t *bytes);

#endif
