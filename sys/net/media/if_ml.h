#ifndef _NET_IF_ML_H_
#define _NET_IF_ML_H_

// Multilink bundles: the member-link table a bundle unit keeps, link ids,
// the minimum-links rule that turns link state into bundle state, the
// bundle's bandwidth and keepalive pair, family MTUs clamped to the
// bundle's limits, and the multilink PPP settings. Reassembly and
// fragmentation are the forwarding engines'; the kernel only tells the
// bundle device's driver, through its hooks, which links belong to which
// bundle and which are up.
//
// Locks: none of its own; callers hold the interface model's serialisation.
#include "sys/net/tree/patricia.h"
#include "sys/sys/socket.h"   // AF_MLFR_LINK
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct iff_t;
struct mbuf;

inline constexpr uint8_t ML_ENCAPS_MLPPP = 28;
inline constexpr uint8_t ML_ENCAPS_MLFR = 29;
inline constexpr uint8_t ML_ENCAPS_MFR = 48;
inline constexpr uint8_t ML_BUNDLE_MLPPP = 15;    // bundle type byte
inline constexpr uint8_t ML_BUNDLE_MLFR = 16;
inline constexpr int ML_MAX_LINKS = 16;
inline constexpr int ML_NAME_LEN = 32;

// Operations of the hooks and of ml_link_op.
inline constexpr int ML_OP_ADD = 1, ML_OP_DELETE = 3;
inline constexpr int ML_BUNDLE_UP = 3, ML_BUNDLE_DOWN = 4, ML_BUNDLE_CHANGE = 5;
inline constexpr int ML_LINK_ADD = 8, ML_LINK_DELETE = 9, ML_LINK_UP = 10, ML_LINK_DOWN = 11;

// Down-reason bits of a unit.
inline constexpr uint32_t ML_DOWN_HARD = 0x1, ML_DOWN_CFG = 0x2, ML_DOWN_ADMIN = 0x4, ML_DOWN_LINK = 0x8;
inline constexpr uint64_t IFF_MTU_CLAMPED = 0x2000000;

// The bundle device's forwarding-driver hooks; each may be null. Its two
// output entry points take a family's packet (consumed) with the output
// flags and a word the driver reads: the multilink Frame Relay one for a
// unit on an MFR bundle device, the multilink PPP one otherwise.
struct ml_driver_hooks {
	int (*bundle_op)(struct ifl_t *bundle, int op);
	int (*link_op)(struct ifl_t *bundle, int op, int link_id);
	void (*slot_op)(struct ifl_t *bundle, int link_id, int op);
	int (*mfr_output)(struct iff_t *iff, struct mbuf *m, int flags, uint32_t word);
	int (*mlppp_output)(struct iff_t *iff, struct mbuf *m, int flags, uint32_t word);
};

// The link-services (bundle) device's part (M_DEVBUF).
struct ml_ifd {
	const struct ml_driver_hooks *hooks;
	uint16_t max_links;               // links a bundle of this device takes, at most 16
	uint8_t static_flags;             // bit 0: the kernel binds links statically
	uint8_t min_links;                // a new bundle's minimum links, 0: 1
	uint64_t out_drops;               // families' packets dropped while the device is quenched
};

struct ml_link_slot {
	uint32_t ifl_index;               // 0 free
	uint8_t link_id;
	uint32_t nh_index;
	uint8_t replicated;
	uint32_t spare;
};

// A family's configured MTU, kept while the bundle clamps the family's.
struct ml_family_mtu {
	uint8_t af;
	uint32_t cfg_mtu;
};

// The multilink state of a bundle unit (M_IFLOGICAL, zeroed).
struct ml_bundle {
	uint16_t frag_threshold;          // configured, 0 none
	uint16_t mrru;
	uint8_t short_seq;
	uint8_t min_links;
	uint16_t ka_interval;
	uint8_t ka_count;
	uint8_t flags;                    // ML_BF_*
	void *drv_attach;
	uint32_t up;                      // 1 while the bundle is up here
	uint16_t bundle_id;
	uint8_t *link_bits;               // one bit per link id
	struct ml_link_slot slots[ML_MAX_LINKS];
	struct rnh_t *link_nh[ML_MAX_LINKS];    // a statically bound id's next hop; its count: the links bound
	uint32_t comp_dev_count;
	uint32_t cur_links;
	uint16_t int_frag_threshold;
	uint16_t remote_mrru;             // 0 none received
	uint8_t bundle_type;              // ML_BUNDLE_*
	uint8_t sup_classes;
	uint8_t link_bits_store[ML_MAX_LINKS / 8];
	struct ml_family_mtu fam_mtu[8];
	uint32_t link_mtu;                // the bundle unit's link MTU
	uint64_t in_errors;               // frames of a family the bundle does not carry
	uint8_t cc_mode;                  // ML_CC_MODE_*: the bundle's cross-connect
	uint8_t ccc_translate;            // an MFR bundle's translate flags (ML_CCC_TRANSLATE_*)
	uint32_t l25_word;                // the driver's word the layer-2.5 tag carries with the unit index
};
inline constexpr uint8_t ML_CC_MODE_NONE = 0, ML_CC_MODE_TCC = 1, ML_CC_MODE_CCC = 2;
inline constexpr uint8_t ML_CCC_TRANSLATE_1 = 0x1, ML_CCC_TRANSLATE_2 = 0x2, ML_CCC_TRANSLATE_3 = 0x4;
// A unit's cross-connect mode: its bundle's for multilink PPP (28, 29) and
// multilink Frame Relay (48) bundles, else none.
uint8_t ml_ifl_cc_mode(const struct ifl_t *ifl);
// A cross-connect bundle's frames (sys/netccc fills it; null: they are
// taken as the bundle's own).
extern int (*ml_ccc_input)(struct ifl_t *bundle, struct mbuf *m);
inline constexpr uint8_t ML_BF_COMPDEV = 0x01;

// The inet and inet6 families of bundle units (sys/netinet/in_mlppp.cc),
// for the bundle device's driver to install: multilink PPP bundles and
// units of MFR bundle devices (the media iffconfig contract).
int in_mlppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int in6_mlppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int in_mfr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int in6_mfr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
struct rnh_t;
// The ISO family of the same units (sys/netiso/iso_ml.cc).
int iso_mlppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int iso_mfr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);

// Attach a bundle's state to a unit of encapsulation 28 or 29 (0, EINVAL,
// ENOMEM) and free it with the unit.
int ml_bundle_attach(struct ifl_t *bundle);
void ml_bundle_detach(struct ifl_t *bundle);
struct ml_bundle *ml_bundle_of(const struct ifl_t *ifl);
int ml_ifd_attach(struct ifd_t *ifd, const struct ml_driver_hooks *hooks, uint16_t max_links);
void ml_ifd_detach(struct ifd_t *ifd);

bool is_ml_bundle_ifl(const struct ifl_t *ifl);
bool is_mlppp_bundle_ifl(const struct ifl_t *ifl);
bool is_mlppp_link_ifl(const struct ifl_t *ifl);
bool is_mlppp_link_ifl_negotiated(const struct ifl_t *ifl);
bool ml_encap_ok(const struct ifl_t *bundle, const struct ifl_t *link);
// A member link of either kind (PPP or Frame Relay DLCI).
bool is_ml_link_ifl(const struct ifl_t *ifl);

int ml_link_op(struct ifl_t *bundle, uint32_t link_index, int op);
void ml_link_op_delete(struct ifl_t *bundle, int link_id);
int ml_linkstate_op(struct ifl_t *bundle, uint32_t link_index, int op);
// The same on a switchover; changed: the link's flags changed.
int ml_sw_linkstate_op(struct ifl_t *bundle, uint32_t link_index, int op, int changed);
// Every member's sympathetic state (up non-zero clears it).
void ml_sympathetic_change(struct ifl_t *bundle, int up);
void ml_walk_links(struct ml_link_slot *slots, int op, int keep);
// Static binding of a multilink PPP link (op 1 bind, 3 unbind; ctx 0 the
// bundle's walk, else the link's): EOPNOTSUPP where it does not apply.
int ml_handle_static_bundling(struct ifl_t *bundle, struct ifl_t *link, int op, int ctx);
// Every link of a bundle that goes: unbound, its back-pointer cleared.
void ml_detach_bundle_from_links(struct ifl_t *bundle);
// Switchover of a member to its redundant partner: reason 1 the active
// SONET APS link went down, 0 the link's family goes.
int ml_attempt_link_switchover(struct ifl_t *link, int reason);
void ml_perform_switchover(struct ifl_t *from, struct ifl_t *to);
void ml_handle_sonet_aps_active_down(struct ifl_t *link);
void ml_handle_delete_from_link(struct ifl_t *link);
int ml_linkstate_up(struct ifl_t *bundle, int link_id);
int ml_linkstate_down(struct ifl_t *bundle, int link_id);
int ml_min_links_up(struct ifl_t *bundle);
void ml_send_link_op_msg(struct ifl_t *bundle, int op);
int ml_get_lindex(struct ifl_t *bundle, uint32_t link_index, int *id);
int ml_link_present(struct ifl_t *bundle);
void ml_up(struct ifl_t *bundle, uint32_t reason);
void ml_down(struct ifl_t *bundle, uint32_t reason);
// The same on one unit: a plain bundle, or a member of a redundant one
// (child), and a redundant bundle unit itself (rlsq).
void ml_up_child(struct ifl_t *ifl, uint32_t reason);
void ml_down_child(struct ifl_t *ifl, uint32_t reason);
void ml_up_rlsq(struct ifl_t *ifl, uint32_t reason);
void ml_down_rlsq(struct ifl_t *ifl, uint32_t reason);
// The redundant link-services driver's vector, which the driver sets when
// it loads (none here loads: null, so no device is a redundant one); of it this layer asks whether a device is a redundant one, its active
// member device, a bundle's active counterpart, and (for up and down) the
// member units under a redundant bundle unit, from index -1 on (null:
// no more).
struct ml_rlsq_apis {
	bool (*is_rlsq_ifd)(const struct ifd_t *ifd);
	struct ifd_t *(*active_ifd)(struct ifd_t *ifd);
	struct ifl_t *(*active_ifl)(struct ifl_t *bundle);
	struct ifl_t *(*member_ifl)(struct ifl_t *bundle, int *index);
};
extern const struct ml_rlsq_apis *ml_rlsq_vector;
bool ml_is_rlsq_ifd(const struct ifd_t *ifd);
// A bundle's next hop of a statically bound link id: made and attached on
// the first binding (index: the master's on a replica, 0 any), one
// reference a binding; released with the last.
struct rnh_t *ml_link_nh_alloc(struct ifl_t *bundle, uint32_t index);
void ml_link_nh_ref(struct rnh_t *nh, const char *name, int id);
// The binding's reference given back: the count left.
uint32_t ml_link_nh_unref(struct rnh_t *nh, const char *name, int id);
// What static binding reads and writes of a member link, by its kind.
struct ml_static_link {
	uint8_t *flags;
	uint8_t bound;                       // the flag of a bound link
	int16_t *link_id;
	uint32_t *nh_index, *bundle_idx, *bundle_gen;
};
// Binds a link with an id to its id's next hop (made on the first
// binding; mark_first: the link is marked before it is made): 0 (also
// where a replica skips it, or the link is bound already) or ENOMEM.
int ml_static_bind(struct ifl_t *bundle, struct ifl_t *link, const struct ml_static_link *sl, bool mark_first,
    const char *who);
// Its reference given back (the next hop freed with the last), the link's
// id, next-hop index and bundle reset: nothing for an unbound link.
void ml_static_unbind(struct ifl_t *bundle, const struct ifl_t *link, const struct ml_static_link *sl);
void ml_update_bundle_ka(struct ifl_t *bundle);
void ml_update_bundle_bandwidth(struct ifl_t *bundle, struct ifl_t *link, int op, int is_static);
int ml_get_max_links(struct ifl_t *bundle);
// A replica's failover parameters: the link id, the link's next-hop index
// and the bundle's index and generation the master gave, from the request
// being served (false when it carries none, or on a master); and those a
// link already holds (nothing written for a link of no multilink kind).
bool ml_link_get_failover_lid_params_in_rtcb(int16_t *link_id);
bool ml_link_get_failover_lnh_params_in_rtcb(uint32_t *nh);
bool ml_get_bundle_failover_params_from_rtcb(uint32_t *bundle_index, uint32_t *gen);
void ml_get_link_failover_params_from_ifl(uint32_t link_index, uint32_t *nh, int16_t *link_id);
// A replica's link whose next hop the master changed leaves its bundle,
// to join again with the new one; EINVAL when the request names none.
int ml_handle_link_nh_changes(struct ifl_t *link);
int ml_iff_link_bitstring_op(const char *name, uint32_t len, uint32_t link_index, int op, int16_t *link_id,
			     int replicate);
int ml_ifd_supports_static_bundling(struct ifd_t *ifd);
void ml_set_family_mtu(struct iff_t *iff, struct ifl_t *bundle, uint32_t mtu, uint64_t flags);
void ml_iff_mrru_update(struct ifl_t *bundle);
// The family's configured MTU as the bundle recorded it (its MTU when none).
uint32_t ml_family_cfg_mtu(struct ifl_t *bundle, const struct iff_t *iff);
struct ifl_t *ml_bundle_by_name(const char *name, uint32_t len);

// Links that name a bundle before (or while) it exists, in a tree by the
// name (30-byte keys).
inline constexpr int ML_PENDING_KEY_LEN = 30;
struct ml_pending_node {
	struct patnode node;
	char name[ML_NAME_LEN];              // the key, behind the node
	struct ifl_t *ifls[ML_MAX_LINKS];
};
extern struct patroot ml_pending_pat_root;
extern bool ml_pending_patricia_tree_initialized;
void ml_init_pending_patricia_tree_root(void);
int ml_handle_bundle_ifl_patricia_op(const char *name, struct ifl_t *ifl, int op);
int ml_bundle_pending_tree_op(const char *name, int op);
int ml_ifl_pending_tree_op(const char *name, struct ifl_t *ifl, int op);
struct ml_pending_node *ml_get_bundle_from_name(const char *name);

// Input of a frame on a bundle unit (ifd: the device it arrived on): 0,
// EPROTONOSUPPORT (the family is not on the bundle) or ENOBUFS (the ES-IS
// queue is full). The packet is always consumed.
int ml_input(struct ifd_t *ifd, struct ifl_t *bundle, struct mbuf *m);
// A member link's input: control protocols to the link, data to its
// bundle; ENOENT when the receiving unit is gone.
int mlppp_bl_input(struct ifd_t *ifd, struct mbuf *m);
// The family a bundle frame's leading bytes select (ML_PROTO_CONTROL for
// the network control protocols, 0 none) and the bytes to strip.
inline constexpr int ML_PROTO_CONTROL = 0x100;
int ml_input_proto(const uint8_t *h, int len, int *strip);
uint64_t ml_in_errors(const struct ifl_t *bundle);
int ml_display_bundle_info(struct ifl_t *bundle);
// The link families: multilink PPP (43) and multilink Frame Relay (44).
inline constexpr uint8_t ML_AF_MLPPP_LINK = 43, ML_AF_MLFR_LINK = AF_MLFR_LINK, ML_AF_MFR_LINK = 49;
// A member link's multilink objects as an object-index item: the
// family's reply form (kind 5) or the engines' (peer form, kind 4).
struct iff_info_builder;
int ml_fill_iftlv_obj(int op, struct ifl_t *link, struct iff_info_builder *b, int peer_form);
int ml_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
int ml_iflinfo(int op, struct ifl_t *ifl, struct iff_info_builder *b);

extern int ml_debug_flags;                 // net.link.ml.debug
int ml_debug(int mask);

// Multilink PPP.
uint16_t mlppp_getmrru(struct ifl_t *bundle, uint16_t *mrru);
int mlppp_getsseq(struct ifl_t *bundle);
uint8_t mlppp_get_supclasses(struct ifl_t *bundle);
int mlppp_set_remote_mrru(struct ifl_t *bundle, uint16_t mrru);
void mlppp_reset_remote_mrru(struct ifl_t *bundle);
int mlppp_update_remote_mrru(struct ifl_t *bundle);
void mlppp_apply_remote_mrru(struct ifl_t *bundle);
int mlppp_linkup_count(struct ifl_t *bundle);
void mlppp_add_links_to_bundle(struct ifd_t *ifd, struct ifl_t *bundle, int op);
void mlppp_sympathetic_change(struct ifl_t *link, int up);

#endif
