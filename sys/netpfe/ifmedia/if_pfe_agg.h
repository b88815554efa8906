#ifndef _NETPFE_IF_PFE_AGG_H_
#define _NETPFE_IF_PFE_AGG_H_

// Bundles as the next-hop download sees them: per bundle unit, the member
// table by link index and the container information (the bundle's list of
// container next-hop records). The bundle configuration that fills them
// calls the join and leave entry points of the container next hops.
//
// Locks: Giant for everything; the bundle's list of container records is
// changed under the container-interface lock as well.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/mnh_list.h"
#include "sys/sys/types.h"

struct ifl_t;
struct iff_info_builder;
struct ifd_t;
struct iff_t;
struct bit_vector;
struct pfe_peer_t;
struct cont_nh_info;
struct avlt_desc;
struct ae_abs_stats;
struct callout;
struct mbuf;

inline constexpr uint32_t AGG_MAX_LINKS = 64;
extern uint32_t agg_max_links;   // net.link.agg.agg_max_links
inline constexpr uint32_t AE_MAX_LINKS_DEFAULT = 8;
extern uint32_t ae_max_links;    // net.link.agg.ae_max_links: members of one aggregated-Ethernet bundle unit

// A member link's state kept for the container next hops: the parents
// whose child on the link no engine has acknowledged yet, and whether the
// link may carry traffic.
struct agg_member {
	struct ifl_t *ifl;
	struct bit_vector *peers;   // peers told of the member's family
	uint32_t pending_nh;
	uint8_t ready;
	uint8_t select;     // container-selection byte: a preferred member
	uint8_t lnk_state_set;   // lnk_state holds the member unit's last state
	uint8_t lnk_state;       // 1 up, 0 down
	uint8_t lp_flags;        // AE_LP_CARD_GONE: the member's card went offline
};
inline constexpr uint8_t AE_LP_CARD_GONE = 0x20 | 0x40;

struct cont_info {
	struct cont_nh_info *head;      // ci_lock
	struct mnh_head mnh;            // multicast next hops over the container bundle
};

// A bundle unit's forwarding options (item 352, M_IFLOGICAL).
struct agg_fwd_options {
	uint8_t stateful;
	uint8_t lb;
	uint16_t rebalance;
};
struct agg_info;
struct agg_stack_bundle;
struct agg_bundle {
	struct agg_bundle *next;
	struct ifl_t *ifl;
	struct bit_vector *peers;   // peers sent the bundle unit
	struct agg_member link[AGG_MAX_LINKS];
	struct cont_info cont;
	struct agg_info *agg;       // aggregate next hops of the bundle, or null
	uint8_t lb_flags;           // load balancing: 0x10 by member speed
	uint32_t lb_mode;           // balancing mode: bit 0 by member speed
	struct avlt_desc *stats;    // the bundle unit's counters by engine, or null
	struct ae_abs_stats *abs;   // an aggregated-Ethernet unit's bundle and link blocks, or null
	struct agg_stack_bundle *stack_list;   // stacked units bound to this base bundle (sab_mtx)
	uint8_t icl_color_type;     // a multichassis bundle unit's inter-chassis-link colour: 0 none, 1, 2
	uint8_t icl_color;
	uint8_t *icl_list;          // its inter-chassis links: icl_count entries of 68 bytes (M_IFLOGICAL)
	uint32_t icl_count;
	struct agg_fwd_options *fwd;   // an aggregated-Ethernet unit's forwarding options, on first use
	uint32_t rec_len;           // bytes allocated: a flavour's unit record extends this one
};

// A stacked bundle unit: a unit of a bundle device bound to chosen member
// units. Its member table is its own bundle record; per link index it
// keeps the member's channel, driver configuration and weight, and the
// count of state subscriptions of the link. It hangs in stack entry 1 of
// the unit (whose byte IFL_STACK_AGG_TARGETED marks a targeted unit) and
// in the list of the device's base bundle (internal unit 32767).
inline constexpr uint32_t AGG_STACK_BUNDLE_LEN = 92;     // the stack entry
inline constexpr uint32_t AGG_BASE_UNIT = 32767;
inline constexpr uint16_t AE_INTF_WEIGHT_DEFAULT = 0xffff;   // not targeted
struct agg_stack_bundle {
	struct agg_bundle *bundle;      // the stacked unit's member table
	uint32_t ifl_index;             // the stacked unit
	uint64_t member_set, channel_set, drvcfg_set, weight_set;   // bit per link index
	uint16_t aggstackbndl_cifl_channel[AGG_MAX_LINKS];
	void *aggstackbndl_cifl_drvcfg[AGG_MAX_LINKS];
	uint16_t aggstackbndl_cifl_weight[AGG_MAX_LINKS];
	uint32_t aggbndl_link_ifs_subs_refcnt[AGG_MAX_LINKS];
	struct agg_bundle *base;        // whose stack_list holds this record, or null
	struct agg_stack_bundle *next, **prevp;
};
struct agg_stack_bundle *if_pfe_agg_get_stack_bundle(struct ifl_t *unit);
// IF management 237: a stacked bundle unit's targeted members (at most
// two) and their weights.
inline constexpr uint16_t IF_MSG_IFL_TARGETING = 237;
inline constexpr uint32_t IF_MSG_TARGETED_MAX = 2;
struct __attribute__((packed)) if_msg_targeting_body {
	uint8_t unit[4];
	uint8_t count[4];
	struct __attribute__((packed)) {
		uint8_t member[4];
		uint8_t reserved[2];
		uint8_t weight[2];
	} entry[IF_MSG_TARGETED_MAX];
};
static_assert(sizeof(struct if_msg_targeting_body) == 24);
// Sent with every add and change of a stacked unit of an aggregated
// bundle; 0 or an errno.
int if_pfe_ifl_send_targeting_info(struct ifl_t *unit, struct pfe_peer_t *peer);
// A bundle unit's information items (the device's ifd_iflitems): the
// common ones, then on Ethernet bundles (port types 29 and 187) its ARP
// options; 0 or the first error. Nothing for a delete.
int if_pfe_agg_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b);

// Unit item 298: the stacked unit's member units, each {device name, unit,
// weight}. 0 or an errno; members the list no longer names leave.
struct if_ae_intf_options_rec;
int if_pfe_ae_if_options_proc(struct ifd_t *ifd, struct ifl_t *unit, const struct if_ae_intf_options_rec *list,
    void *drvcfg);
// A bundle device's unit add or change: its item 298, when given.
int if_pfe_ae_iflpostconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
// Every member leaves, the record leaves its base list and the unit's
// stack entry goes.
void if_pfe_ae_destroy_agg_bundle(struct ifl_t *unit);

struct agg_bundle *if_pfe_agg_get_bundle(struct ifl_t *unit);
// A bundle device's member devices, each once, in the order of its units
// and their link indexes.
template <typename F> void agg_walk_member_ifds(struct ifd_t *bundle, F &&f)
{
	struct ifd_t *seen[AGG_MAX_LINKS];
	uint32_t n = 0;
	for (struct ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u)) {
		struct agg_bundle *b = if_pfe_agg_get_bundle(u);
		for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS; i++) {
			struct ifd_t *md = b->link[i].ifl != nullptr ? b->link[i].ifl->ifl_dev : nullptr;
			bool dup = md == nullptr;
			for (uint32_t j = 0; j < n && !dup; j++)
				dup = seen[j] == md;
			if (dup || n == AGG_MAX_LINKS)
				continue;
			seen[n++] = md;
			f(md);
		}
	}
}
// Whether any bundle exists (a container unit's next hops need its bundle).
bool if_pfe_agg_any_bundle(void);
struct cont_info *if_pfe_lag_get_cont_info(struct ifl_t *unit);
// A bundle unit's aggregate next-hop bookkeeping (null while it has none);
// the lag form gives 0 and it, or EINVAL for no unit, a container unit or
// a unit without a bundle record.
struct agg_info;
struct agg_info *if_pfe_agg_get_info(struct ifl_t *unit);
int if_pfe_lag_get_agg_info(struct ifl_t *unit, struct agg_info **out);
// The bundle of a bundle unit, made when missing (null: no memory); len,
// at least the plain record, is the flavour's unit record when it makes it.
struct agg_bundle *if_pfe_agg_bundle_create(struct ifl_t *unit, uint32_t len = sizeof(struct agg_bundle));
// Only a bundle with no member and no container record goes: EBUSY else.
int if_pfe_agg_bundle_destroy(struct ifl_t *unit);
struct ifl_t *agg_get_member(const struct agg_bundle *b, uint32_t link);
struct agg_member *agg_get_member_state(struct ifl_t *unit, struct ifl_t *member);
// The member's link index, or agg_max_links when it is not in the bundle.
uint32_t agg_get_ifl_link_index(struct ifl_t *unit, struct ifl_t *member);

// A member link joins at a link index (EINVAL past the table or for a
// unit that is no bundle, EEXIST for a taken index or a member already
// in); its container children are made at once, its aggregate children
// when with_nh is set.
int if_pfe_agg_link_add(struct ifl_t *unit, uint32_t link, struct ifl_t *member, bool with_nh = true);
// A member link leaves: its children are taken out of every parent and
// handed back in *list (null when there were none) for
// rt_pfe_nh_container_cifl_remove_done once the leave is delivered.
// With park false the peers hear the leave now even when the member's
// family stays (its bundle unit goes).
int if_pfe_agg_link_remove(struct ifl_t *unit, struct ifl_t *member, uint32_t **list, bool park = true);
// A member that joined after its family reached some peers: those peers
// hear of it now (as when the family reaches a peer after the join).
void if_pfe_agg_member_announce(struct ifl_t *member);

// A peer's bit in a bundle's or member's vector (made on first use):
// set gives 0 or ENOMEM, a vector not yet made holds no bit.
int agg_peer_set(struct bit_vector **v, uint32_t slot);
bool agg_peer_isset(const struct bit_vector *v, uint32_t slot);
void agg_peer_reset(struct bit_vector **v, uint32_t slot);

// The number of member links of a bundle unit, by its device's flavour
// (slot 9; 0, the outputs untouched, without one).
uint32_t agg_num_child_links(struct ifl_t *unit, uint32_t *up = nullptr, uint64_t *mask = nullptr,
    uint32_t *fwd = nullptr);

// The bundle that has this member, or null.
struct agg_bundle *if_pfe_agg_bundle_of_member(struct ifl_t *member, uint32_t *link);

// Membership messages to the peers (IF management 87 and 88): a member is
// announced to a peer once the peer holds both the bundle unit and the
// member's family, whichever comes second.
inline constexpr uint64_t IFF_NO_AGG_ANNOUNCE = 0x200;   // iff_flags: a member family never announced
inline constexpr uint16_t IF_MSG_IFL_AGG_ADD = 87;
inline constexpr uint16_t IF_MSG_IFL_AGG_REMOVE = 88;
struct __attribute__((packed)) if_msg_agg_body {
	uint8_t bundle[4];
	uint8_t member[4];
	uint8_t pad[2];
	uint8_t ima_weight[2];     // add only; 0xffff: none
};
static_assert(sizeof(struct if_msg_agg_body) == 12);
int if_msg_agg_add(struct ifl_t *bundle, struct ifl_t *member, struct pfe_peer_t *peer);
int if_msg_agg_remove(struct ifl_t *bundle, struct ifl_t *member, struct pfe_peer_t *peer, uint32_t bundle_index,
    uint32_t member_index);
// The bundle unit reached the peer; a member family reached the peer.
int rt_pfe_agg_join(struct pfe_peer_t *peer, struct ifl_t *bundle);
int rt_pfe_agg_add(struct iff_t *member_family, struct pfe_peer_t *peer);
// A member family's record goes: which peers had been told of its bundle
// and of it, and its bundle's index (the vectors the caller's to free).
void rt_pfe_get_node_data(struct iff_t *iff, struct bit_vector **bundle_peers, struct bit_vector **member_peers,
    uint32_t *bundle_index);
// Its delete reaches a peer: the leave, for a peer told of both.
struct rts_iff_del_ident;
int rt_pfe_agg_remove(struct pfe_peer_t *peer, const struct rts_iff_del_ident *d);
// Activation of container members (IF management 178 to 181): a member
// unit is told active or inactive once its first family is ready
// (IFF_CONT_READY), a member device whenever the peer holds it. With
// IF_PFE_CONT_SEEN the unit's message goes only to a peer that holds the
// bundle unit. 0 when sent or when there is nothing to send, else an
// errno.
inline constexpr uint64_t IFF_CONT_READY = 0x20;   // iff_flags: every child of the link is installed
inline constexpr uint16_t IF_MSG_CONT_IFD_ACTIVE = 178;
inline constexpr uint16_t IF_MSG_CONT_IFD_INACTIVE = 179;
inline constexpr uint16_t IF_MSG_CONT_IFL_ACTIVE = 180;
inline constexpr uint16_t IF_MSG_CONT_IFL_INACTIVE = 181;
inline constexpr int IF_PFE_CONT_SEEN = 0x1;
struct __attribute__((packed)) if_msg_cont_activate_body {
	uint8_t bundle[4];   // bundle device or unit index
	uint8_t member[4];   // member device or unit index
};
static_assert(sizeof(struct if_msg_cont_activate_body) == 8);
int if_pfe_cont_ifl_activate_op(struct ifl_t *member, struct pfe_peer_t *peer, int flags);
int if_pfe_cont_ifd_activate_op(struct ifd_t *member, struct pfe_peer_t *peer);
// A member family's unit, to a peer that holds the bundle unit.
int if_pfe_cont_ciff_change(struct iff_t *family, struct pfe_peer_t *peer);
// Whether a member is announced at all (a family may ask not to be).
bool rt_pfe_agg_announced(struct ifl_t *bundle, const struct agg_member *m);
// After a relay-group split: the new peer index takes the old one's bit
// (a member family's record; a bundle unit, live, or null once deleted).
struct rts_ifstate_ident;
void iff_fixup_post_relayg_split(struct rts_ifstate_ident *ident, uint32_t old_index, uint32_t new_index);
void if_pfe_agg_fixup_post_relayg_split(void *del_part, struct ifl_t *unit, uint32_t old_index, uint32_t new_index);
// Whether a family takes part in a bundle's membership.
bool rt_pfe_agg_member_family(uint8_t af);

// Aggregated-Ethernet bundle devices: whether a device is one, and its
// state once its members changed (up while enough members are).
bool ifd_is_ae_bundle(const struct ifd_t *ifd);
void ae_bundlestate_ifd_change(struct ifd_t *bundle);
// Micro-BFD: every member (force) or those whose hardware link is down,
// that are not present or that LACP holds out go back to INIT_DOWN; with
// notify the ones that were not up are announced again, with force every
// one is changed.
void ae_reset_child_mbfd_state(struct ifd_t *bundle, int force, int notify);
// Aggregate bits of a bundle device: members of mixed rates, 10GE mixed mode.
inline constexpr uint8_t AE_AGG_MIXED_RATE = 0x08, AE_AGG_MIXED_MODE = 0x40;
bool is_aggregate_mix_rate_ether_ifl(const struct ifl_t *ifl);
// Stacked switches of these products leave out, or stand in for, a member
// whose owning stack member is gone.
bool owner_check_platform(void);
// A bundle unit's state after its members changed (notify: report the
// unit even unchanged); _update only raises the unit, _change may also
// take it down.
void ae_bundlestate_ifl_update(void *notify, struct ifl_t *ifl);
void ae_bundlestate_ifl_change(void *notify, struct ifl_t *ifl);
// A member unit after its link changed: in or out of the bundle unit's
// aggregate next hop as its link can carry the bundle.
void ae_linkstate_nh_change(struct ifl_t *member);
// Unit walks of the bundle code: a member unit's bundle family to the
// engines again, or to the other routing engine only; a bundle unit's
// active aggregate next hop refreshed (with the aggregate next-hop code);
// a bundle unit's next-hop membership change reported.
void if_pfe_ae_send_iffchg(struct ifl_t *member);
void if_pfe_ae_send_re_peer_iffchg(struct ifl_t *member);
void if_pfe_ae_chk_nexthops(struct ifl_t *unit);
void if_pfe_ae_send_mnh_chg(struct ifl_t *unit);
// Each unit of a device, in order.
template <typename F> void ae_walk_units(struct ifd_t *ifd, F &&f)
{
	for (struct ifl_t *u = ifd != nullptr ? ifl_findnext(ifd, nullptr) : nullptr; u != nullptr; u = ifl_findnext(ifd, u))
		f(u);
}

// A bundle flavour's answers to the generic aggregate code, by slot (the
// order is the table's layout; the reserved slots are never called); an
// empty slot does nothing or takes the default its caller names.
struct ifd_req;
struct ifd_media_blk;
struct lag_ifd_ops {
	void (*linkstate_ifl_change)(struct ifl_t *member);   // 0: a member unit went up or down
	void (*linkstate_ifd_change)(struct ifd_t *member);   // 1: a member device's link, flags or speed changed
	int (*check_link_speed)(struct ifl_t *member);        // 2: 0 skips the speed test
	void *reserved3;
	// 4: non-zero to leave the member out of the bundle's counts and walks.
	int (*ignore_link)(struct ifd_t *bundle, struct ifd_t *member);
	int (*ifl_track_bandwidth)(struct ifl_t *unit);       // 5: 0 when the unit does not take its members' bandwidth
	// 6 and 8: a member device entered or left the bundle.
	void (*add_cifd)(struct ifd_t *member, struct ifd_t *bundle);
	const char *(*agg_num)(struct ifd_t *bundle);         // 7: the bundle number's text
	void (*del_cifd)(struct ifd_t *member, struct ifd_t *bundle);
	// 9: the bundle unit's member count; its up members, their mask by link
	// index and the forwarding ones when asked.
	uint32_t (*num_child_links)(struct ifl_t *unit, uint32_t *up, uint64_t *mask, uint32_t *fwd);
	// 10: a member unit joins (1) or leaves (3) the bundle the name (or its
	// bundle family) names; an errno, ENXIO a refusal without a log line.
	int (*link_op)(struct ifl_t *member, const char *name, int op, void *arg);
	// 11: a device change with a minimum-links value; it may rewrite the
	// request's media settings (media) and refuse the change (an errno).
	int (*change_options)(struct ifd_t *bundle, int op, const struct ifd_req *req, struct ifd_media_blk *media);
	void (*change_lacp_id)(struct ifd_t *bundle);          // 12: after the device's SNMP index changed
	void (*ifdconfig_delete)(struct ifd_t *bundle);        // 13: device deletion, before the generic release
	// 14: a bundle unit was made, its record in place.
	void (*ifl_config_add)(struct ifl_t *unit);
	// 15: the size of the flavour's unit record (at least the plain one).
	uint32_t (*ifl_config_alloc_add)(struct ifd_t *bundle);
	void *reserved16;
	void (*iflconfig_delete)(struct ifl_t *unit);         // 17: a bundle unit goes
	// 18: the bundle number's text after the flavour's prefix.
	const char *(*add_cifd_to_pifd_name)(struct ifd_t *bundle);
	// 19: a member device's first unit joined (the unit's bundle family
	// names its options): the flavour's member record; an errno.
	int (*add_cifd_to_pifd)(struct ifd_t *bundle, struct ifd_t *member, struct ifl_t *member_unit);
	// 20: the member device's last unit left (link its index).
	void (*delete_cifd)(struct ifd_t *bundle, struct ifd_t *member, uint32_t link);
	// 21: a joining member device takes the bundle's MAC address; 0 or an errno.
	int (*cifd_macaddr)(struct ifd_t *bundle, struct ifd_t *member);
	// 22: the bundle's extra destination MACs copied to a member (op 1) or
	// taken off it again (op 3); 0 or the first error.
	int (*cifd_filters)(struct ifd_t *bundle, struct ifd_t *member, struct ifl_t *unit, int op);
	void (*set_link_index)(struct ifd_t *bundle, uint32_t link, uint32_t value);   // 23: 64 none
	void (*cleanup_lacp)(struct ifd_t *bundle, uint32_t link);                     // 24
	void (*cleanup_ge_config)(struct ifd_t *member);                               // 25
	// 26: the flavour's items of a bundle unit's information; an errno.
	int (*agg_iflinfo)(struct ifd_t *bundle, struct ifl_t *unit, struct iff_info_builder *b);
	void *reserved27;
	// 28: a replicated member unit with units stacked on it leaves.
	void (*link_remove_notify)(struct ifl_t *member, struct iff_t *family);
	// 29: a member device's next-hop weight; empty: no weight is sent for it.
	uint32_t (*get_cifd_weight)(struct ifd_t *member);
	// 30: non-zero to send the peer no weights for the member's bundle.
	int (*skip_cifd_weight)(struct ifd_t *member, struct pfe_peer_t *peer);
};
extern const struct lag_ifd_ops ae_lag_ifd_ops, mcae_lag_ifd_ops, reth_lag_ifd_ops, fab_lag_ifd_ops, ats_lag_ifd_ops;
int mcae_agg_iflinfo(struct ifd_t *bundle, struct ifl_t *unit, struct iff_info_builder *b);
extern const struct lag_ifd_ops ci_lag_ifd_ops, rlt_ifd_lag_ops;

// ---- The generic entry points over the flavour tables ----
//
// A member unit joins (1) or leaves (3) the bundle unit the name names, or
// its bundle family when name is null. A link whose bundle unit does not
// exist yet waits in the bundle-name tree (unless skip_tree) and joins when
// the unit is made (agg_bundle_assoc_links). 0 or an errno.
inline constexpr int AGG_LINK_ADD = 1, AGG_LINK_DELETE = 3;
// The flavour argument of a leave: whether the member's family goes with
// it (else the bundle unit goes and the peers hear the leave at once).
struct agg_link_arg {
	bool family_goes;
};
int agg_link_op(struct ifl_t *member, const char *name, int op, int skip_tree, void *arg);
// A bundle unit was made (1) or goes (3): the links waiting in its name
// node join it, or every recorded link leaves it (staying recorded).
void agg_bundle_assoc_links(struct ifd_t *bundle, struct ifl_t *unit, int op);
// A bundle unit's replication index item {AGG_REP_INFO_TYPE, AGG_ADDI_MNH,
// 1 while its multicast membership change is under way}: 1 entry.
inline constexpr uint32_t AGG_REP_INFO_TYPE = 4, AGG_ADDI_MNH = 25;
int if_pfe_agg_ifl_rep_info(struct ifl_t *unit, struct if_obj_entry *out);
// A backup's bundle unit made or changed by its master's request takes the
// master's word on that change (the next hops over the unit's members
// follow it); nothing on a master or outside a replayed request.
void if_pfe_agg_rep_membership_change(struct ifl_t *unit);
// The bundle unit a member names (by name, or its bundle family), or null.
struct ifl_t *agg_find_pifl(struct ifl_t *member, const char *name);
// A replicated member unit with units stacked on it leaves its bundle.
void agg_link_remove_notify(struct ifl_t *member);
// Slot 9 of the aggregated-Ethernet and generic flavours.
uint32_t ae_num_child_links(struct ifl_t *unit, uint32_t *up, uint64_t *mask, uint32_t *fwd);
uint32_t aggr_num_child_links(struct ifl_t *unit, uint32_t *up, uint64_t *mask, uint32_t *fwd);
// Slot 10 of the aggregated-Ethernet flavours and of the generic ones.
int ae_link_op(struct ifl_t *member, const char *name, int op, void *arg);
// A member unit leaves an aggregated-Ethernet bundle unit at its link
// index (the entry must be absent or this member); the member device
// leaves the bundle device with its last unit. With family_goes false the
// peers hear the leave now. Returns 0.
int ae_link_delete_from_bundle(struct ifl_t *member, struct ifl_t *unit, uint32_t link, bool family_goes);
// The aggregated-Ethernet module: its device type, its IF management rows
// and LACP; it cannot be unloaded.
struct module;
int ae_initialize(void);
int if_ae_modevent(struct module *mod, int event, void *arg);
int aggr_link_op(struct ifl_t *member, const char *name, int op, void *arg);
// Slot 18 of the aggregated-Ethernet flavours and slot 7 of the
// logical-tunnel one: the bundle number's text after the flavour's prefix
// ("ae", "reth", "fab" or "swfab", "ats", "rlt"), null without it.
const char *ae_add_cifd_to_pifd_name(struct ifd_t *bundle);
const char *reth_add_cifd_to_pifd_name(struct ifd_t *bundle);
const char *fab_add_cifd_to_pifd_name(struct ifd_t *bundle);
const char *ats_add_cifd_to_pifd_name(struct ifd_t *bundle);
const char *rlt_agg_get_agg_num(struct ifd_t *bundle);
// Slot 4 of the aggregated-Ethernet flavours: a member on a card that went
// offline stays out of the bundle's counts.
int ae_ignore_link(struct ifd_t *bundle, struct ifd_t *member);

// Next-hop weights of a bundle's members (IF management 182): the bundle
// device's index, a count, then per member its device index, weight and
// weight option (64: none). Room for every link of a bundle.
inline constexpr uint16_t IF_MSG_CONT_NH_WEIGHTS = 182;
inline constexpr uint32_t AGG_WEIGHT_OPTION_NONE = 64;
struct __attribute__((packed)) if_msg_nh_weight_entry {
	uint8_t member[4];
	uint8_t weight[4];
	uint8_t option[4];
};
struct __attribute__((packed)) if_msg_nh_weights_body {
	uint8_t bundle[4];
	uint8_t count[4];
	struct if_msg_nh_weight_entry entry[AGG_MAX_LINKS];
};
static_assert(sizeof(struct if_msg_nh_weights_body) == 8 + 12 * AGG_MAX_LINKS);
// The bundle device a member device belongs to, and its flavour table
// (null for none).
struct ifd_t *agg_bundle_of_member_ifd(struct ifd_t *member);
const struct lag_ifd_ops *agg_lag_ops_of(struct ifd_t *bundle);
// The weights of the member's bundle to one peer: nothing when the
// flavour skips them or the peer does not take them; 0 or an errno.
int if_pfe_cont_send_nexthop_weights(struct ifd_t *member, struct pfe_peer_t *peer);
// The same to every peer, after the weights of a bundle changed.
void if_pfe_agg_weights_changed(struct ifd_t *bundle);
uint32_t if_pfe_cont_get_cifd_weight_default(struct ifd_t *member);
// A member's weights to be sent again: marked until every engine that
// follows the member has read the notice on its ifstate (with its update,
// when it is sent the weights); without memory the mark stays, and they
// keep being sent.
inline constexpr uint8_t LAG_WEIGHT_SUBS_KIND = 41;

// Enhanced LAG: active while the next-hop optimisations are on and it is
// not disabled. A bundle made then is marked (ae_lag_enhanced_mark; the
// debug count bounds how many); a member unit joining a marked bundle is
// delayed: its family's notice waits for every engine, whose completion
// sets the family's activation mark (at once without memory or record).
// Engines read the notice with the family's update.
inline constexpr uint8_t LAG_ENH_SUBS_KIND = 40;
inline constexpr uint64_t IFF_F_LAG_ACTIVATED = 0x20;
// A member unit's families while its bundle refuses it for its speed.
inline constexpr uint64_t IFFF_AGG_NOT_IN_BUNDLE = 0x200;
// The refusal of a member whose speed is not the bundle's; the member's
// family stays, waiting.
inline constexpr int E_AGG_SPEED_MISMATCH = 6;
// Aggregate kind bits of a mixed-rate aggregated-Ethernet bundle: its
// members keep their own speeds and the bundle has none of its own.
inline constexpr uint8_t IFD_AGG_MIX_RATE = 0x08, IFD_AGG_MIX_MODE_10G = 0x40;
// The platform's (0 on this board): a bundle's members all run at its
// link speed.
extern int agg_require_equal_speeds;
// 1 when the bundle unit's device has a link speed the member's device
// does not run at, unless the flavour's slot 2 skips the test.
int agg_check_link_speed(struct ifl_t *member, struct ifl_t *unit);
extern int disable_lag_enhanced;
extern int ae_count_lag_enhanced;             // net.pfe.debug_ae_count_lag_enhanced, -1 all
extern uint32_t ae_count_lag_enhanced_current;
// The notice on the member's family (M_IFSTATE, the node first: the
// ifstate library frees it).
struct lag_enh_subs {
	struct rts_substruct_node node;
	uint32_t ifl_index;
	uint32_t ifl_gen;
	uint32_t iff_gen;
};
int lag_enhanced_activated(void);
void ae_lag_enhanced_mark(struct ifd_t *bundle);
void lag_enhanced_delay_cifl_activation(struct iff_t *family, struct ifl_t *member);
void lag_enhanced_prepare_cifl_activation(struct rts_substruct_node *node, int op, int deleted);
int lag_enhanced_activation_consume(struct iff_t *family, struct pfe_peer_t *peer);
struct ae_cifd_t;
struct rts_substruct_node;
void lag_cifd_resend_weights(struct ifd_t *bundle, struct ae_cifd_t *port);
void lag_cifd_resend_weights_done(struct rts_substruct_node *node, int op, int deleted);
// A member's update reaches a peer: the notice read, the weights sent. 0
// or an errno.
int lag_cifd_weights_consume(struct ifd_t *member, struct pfe_peer_t *peer);
// Member MAC filters: the member accepts what its bundle accepts.
int ae_update_cifd_macaddr(struct ifd_t *bundle, struct ifd_t *member);
int ae_cifd_filters(struct ifd_t *bundle, struct ifd_t *member, struct ifl_t *unit, int op);
int ats_cifd_filters(struct ifd_t *bundle, struct ifd_t *member, struct ifl_t *unit, int op);
// One address on the member's list, the device told when the list
// changes; 0 or the error (a refused add leaves nothing behind).
int ae_cifd_add_mac(struct ifd_t *member, struct ifl_t *unit, uint8_t plen, const uint8_t *mac);
int ae_cifd_delete_mac(struct ifd_t *member, struct ifl_t *unit, uint8_t plen, const uint8_t *mac);
uint32_t ae_get_cifd_weight(struct ifd_t *member);
// Slot 23: the member record's weight option (low 8 bits of value); the
// option a member's weight entries carry (64 without a record).
void ae_set_link_index(struct ifd_t *bundle, uint32_t link, uint32_t value);
uint32_t ae_cifd_weight_option(struct ifd_t *member);
int ae_skip_cifd_weight(struct ifd_t *member, struct pfe_peer_t *peer);
// A member device's link change passed to its bundle (nothing when it is
// no member).
void agg_linkstate_ifd_change(struct ifd_t *member);
// The unit's aggregated-Ethernet member family, or null.
struct iff_t *ae_member_family(struct ifl_t *unit);
// A member unit went up or down: its bundle's flavour follows.
void agg_linkstate_ifl_change(struct ifl_t *member);
// A card went offline: members on it leave the count of their bundles,
// which are evaluated again.
struct pic;
void if_pfe_ae_check_and_process_bundle_down(struct pic *p);
// The card association map (kept while the bundle's card-association
// byte is set at a member port's first join): a member port's card gains
// its bundle (EINVAL without a bundle, ENOMEM), loses it at the port's
// last leave; a deleted bundle leaves every card. The walk visits the
// bundles with a member on the card; the count is a bundle's ports there.
struct ae_pic_ifd_node;
int ae_initialize_ae_pic_ifd(struct ifd_t *member, struct ae_pic_ifd_node **out);
int ae_create_pic_aeifd_assoc(struct ifd_t *member);
void ae_delete_pic_aeifd_assoc(struct ifd_t *member, struct ifd_t *bundle);
void ae_pic_assoc_purge_bundle(struct ifd_t *bundle);
void ae_pic_assoc_walk(struct pic *p, void (*fn)(struct ifd_t *bundle, struct pic *p));
uint32_t ae_pic_assoc_refcnt(uint16_t fpc, uint16_t pic, const struct ifd_t *bundle);
// The bundle's fast-reroute optimisation: its members' link reports wait
// in the device event queue while the bundle survives them.
void if_pfe_ae_set_frr_optimize(struct ifd_t *bundle, uint8_t on);
extern uint32_t if_pfe_frr_timer_value, if_pfe_timer_interval;   // net.pfe.frr_timer_value, .timer_interval
// Host packets of a bundle: the member that carries them (the oldest up
// member), the member of the lowest link index, and the output that sends
// a packet of a bundle unit on a member as TTP (0 or an errno; the packet
// is consumed on success and on ENETDOWN only).
struct ifd_t *ae_get_forwarding_link(struct ifd_t *bundle);
// The member that has carried longest (its device changed, or with LACP
// it became collecting, first) among those that may carry, remembered in
// the bundle; null when none may. The up link is the remembered one while
// it may still carry.
struct ifd_t *ae_upd_oldest_child_link(struct ifd_t *bundle);
struct ifd_t *ae_get_an_up_link(struct ifd_t *bundle);
// A targeted stacked unit's member for host packets: the lightest member
// whose device is up and, with LACP on, collecting (the lowest link on a
// tie; a member without a weight weighs 65535); null when none is.
struct ifd_t *ae_stack_target_link(struct ifd_t *bundle, struct ifl_t *unit);
// The bundle device of a member device, or null; whether the member may
// carry traffic in it.
struct ifd_t *ae_parent_of(struct ifd_t *member);
// The bundle's static link-protection byte (its options item), 0 for none.
uint8_t if_pfe_ae_link_protect(struct ifd_t *bundle);
// A member's flag for its engines: 0 without a member record, else 1
// unless link protection keeps it inactive.
uint32_t ae_lp_member_flag(struct ifd_t *member);
// A member's standing in its aggregated-Ethernet bundle for the active
// member choice without aggregate next hops: whether LACP and micro-BFD
// let it carry (bfd_down: micro-BFD holds it), and whether link protection
// is on and keeps it active. EINVAL for no aggregated-Ethernet bundle,
// ENOENT for a member without its record.
struct ae_carry_state {
	bool may_carry, bfd_down, protect, active;
};
int ae_member_carry_state(struct ifd_t *bundle, struct ifd_t *member, struct ae_carry_state *out);
bool ae_check_if_link_up(struct ifd_t *member);
struct ifd_t *lag_get_first_link(struct ifd_t *bundle);
// The composite next hops of a bundle's units, or of one unit, send
// themselves again (their member-change association).
void lag_ifd_resend_comp_nhs(struct ifd_t *bundle, void *ignored);
void lag_ifl_resend_comp_nhs(struct ifl_t *unit);
// The aggregated-Ethernet forms: the LACP daemon's hand-off; a member
// family's delete under the container next hops (the parent's multi-member
// next hops hear it too).
void ae_resend_comp_nhs(struct ifd_t *bundle, void *arg);
void ae_ifl_resend_comp_nhs(struct ifl_t *unit);
// A member port's record in its aggregated-Ethernet bundle device: made
// by the flavour's slot 19 when the port's first unit joins (0 when it is
// there already; ENOMEM leaves the unit out), gone when its last leaves.
// The aggregated-Ethernet slot: the record with its LACP, link-protection
// and micro-BFD state, the member's options, address and filters.
int lag_add_cifd_to_pifd(struct ifd_t *bundle, struct ifl_t *member_unit);
int ae_add_cifd_to_pifd(struct ifd_t *bundle, struct ifd_t *member, struct ifl_t *member_unit);
// A member unit's bundle options (88 bytes) in its family's record, or null.
const uint8_t *ae_member_agg_opt(struct ifl_t *member_unit);
void ae_lacp_member_leave(struct ifd_t *bundle, struct ifd_t *member);
struct mbuf;
int if_pfe_ae_ttp_output(struct ifd_t *bundle, struct mbuf *m);
// The unit a frame received on rcv is for: a member's bundle unit, else rcv.
struct ifl_t *if_pfe_ae_input_unit(struct ifl_t *rcv);

// ---- Generic bundle devices (the redundant logical-tunnel flavour) ----
//
// The part of a generic bundle device the generic state keeps: its
// thresholds, its link protection and the hold timer of a pending
// transition (hold times in the device's media words, milliseconds).
inline constexpr uint32_t AGG_BUNDLE_KIND_RLT = 5;
struct agg_gen_ifd {
	uint8_t min_links;
	uint8_t link_protection;
	uint8_t agg_hold_running;
	uint8_t agg_hold_expired;
	uint32_t agg_bundle_kind;
	uint64_t min_bandwidth;
	struct callout *agg_hold_callout;   // made with the device, Giant's
};
// The generic part of a bundle device, null for any other.
struct agg_gen_ifd *agg_gen_of(struct ifd_t *bundle);
// The hold callout of a new device (ENOMEM) and its release at delete,
// stopping a running timer first.
int agg_hold_alloc(struct agg_gen_ifd *g);
void agg_hold_release(struct agg_gen_ifd *g);
// The device up or down by its usable members, with the hold times.
void agg_bundlestate_ifd_change(struct ifd_t *bundle);
void agg_bundlestate_ifd_hold_timeout(struct ifd_t *bundle);
void agg_bundlestate_ifl_change(void *notify, struct ifl_t *unit);
// Slot 1 of the generic flavours: a member device's link, flags or speed
// changed.
void aggr_linkstate_ifd_change(struct ifd_t *member);
// A member unit after its device changed: in or out of its bundle unit's
// aggregate next hop.
void agg_linkstate_nh_change(struct ifl_t *member);
// Members: the lowest usable one (any: present at the forwarding side
// and not hard down; else up with its unit up), the redundant tunnel's
// active one, the one that carries the bundle's traffic, the first one.
struct ifd_t *agg_get_an_up_link(struct ifd_t *bundle, const uint32_t *unit, int any);
struct ifd_t *agg_get_active_link(struct ifd_t *bundle);
struct ifd_t *agg_get_forwarding_link(struct ifd_t *bundle, void *unused, int any);
struct ifd_t *agg_get_a_link(struct ifd_t *bundle);
// Host packets of a generic bundle leave through its forwarding member;
// the packet is consumed. 0 or an errno (ENETDOWN: no member carries).
int if_pfe_agg_ttp_output(struct ifd_t *bundle, struct mbuf *m);

void ci_lock(void);
void ci_unlock(void);
void rt_pfe_nh_cont_info_remove(struct cont_info *ci, struct cont_nh_info *rec);

#endif
