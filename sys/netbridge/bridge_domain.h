#ifndef _NETBRIDGE_BRIDGE_DOMAIN_H_
#define _NETBRIDGE_BRIDGE_DOMAIN_H_

// Bridge domains: the layer-2 broadcast domains of VPLS instances, known
// system-wide by a 16-bit index in bridge_domain_table and by (instance
// table, name) in a tree. A delete waits for the last route, backbone and
// binding reference; an explicit bridge domain's index is given again only
// once its ifstate record is freed.
//
// Locks: none of their own (the routing socket's serialisation, Giant).
#include "sys/net/nexthop/mnh_list.h"
#include "sys/net/tree/patricia.h"
#include "sys/sys/types.h"

struct ifbd;
struct ifl_t;
struct itable16;
struct rts_msg_info_rec;

inline constexpr uint16_t BD_INDEX_NONE = 0x8000;
inline constexpr uint32_t BD_NAME_LEN = 128;
inline constexpr uint32_t BD_CONFIG_NAME_LEN = 384;
inline constexpr uint32_t BD_KEY_LEN = 2 + BD_NAME_LEN;
inline constexpr uint32_t BD_VXLAN_ADDR_LEN = 16;
inline constexpr int BD_FILTERS = 7;

// bd_cfg_flags
inline constexpr uint32_t BD_CFG_LEARNING = 0x0002, BD_CFG_DROP_AT_LIMIT = 0x0004, BD_CFG_MAC_STATS = 0x0008,
			  BD_CFG_NO_VTAG = 0x0100, BD_CFG_PRIVATE = 0x0200, BD_CFG_VXLAN = 0x1000;
inline constexpr uint16_t BD_STATE_MAC_LIMIT = 0x0001;

// bd_hw_tokens: the hardware tokens taken at allocation, the ones to give
// back (a token word alone cannot tell: 0 is a real token on some tables).
inline constexpr uint32_t BD_HWT_VLAN = 0x1, BD_HWT_VXLAN = 0x2, BD_HWT_IFBD_VXLAN = 0x4, BD_HWT_MC = 0x8;

// The bridge VLAN tags: outer and inner tag, the outer tag's protocol.
struct bridge_vtag {
	uint16_t bv_outer;
	uint16_t bv_inner;
	uint16_t bv_tpid;
	uint16_t bv_spare;
};

// Everything a daemon configures of a bridge domain, and what a master
// assigned (taken on the backup only).
struct bd_params {
	struct bridge_vtag bd_vtag;
	uint16_t bd_seq;
	uint16_t bd_state;
	uint32_t bd_cfg_flags;
	uint32_t bd_max_l2addr;
	uint32_t bd_route_hold_time;
	uint32_t bd_pbn_isid;
	uint8_t bd_ownership;
	uint32_t bd_rgid;
	uint32_t bd_service_id;
	uint32_t bd_shared_vlan_id;
	uint16_t bd_shared_l2_domain_id;
	uint16_t bd_pvlan_primary_bd_id;
	uint16_t bd_pvlan_group_id;
	uint32_t bd_vxlan_vni;
	uint8_t bd_vxlan_addr1[BD_VXLAN_ADDR_LEN];
	uint32_t bd_vxlan_addr1_len;
	uint8_t bd_vxlan_vlan_insertion;
	uint8_t bd_vxlan_option;
	uint32_t bd_vxlan_param;
	uint32_t bd_vxlan_underlay_rtb_id;
	uint8_t bd_vxlan_addr2[BD_VXLAN_ADDR_LEN];
	uint32_t bd_vxlan_addr2_len;
	uint16_t bd_vxlan_udp_port;
	bool bd_implicit;                   // the instance's own default bridge domain
	// the master's, on the backup
	uint32_t bd_generation;
	uint32_t bd_re_token, bd_mlp_token, bd_vlan_token, bd_vxlan_token, bd_ifbd_vxlan_token, bd_mc_token;
};

struct bridge_domain {
	struct patnode bd_node;             // in bridge_domain_root; the key follows
	uint16_t bd_rtb_id;
	char bd_name[BD_NAME_LEN];
	uint16_t bd_index;
	uint16_t bd_deleted;
	struct bridge_vtag bd_vtag;
	struct ifbd *bd_ifbd_list;
	uint32_t bd_irb_ifl_index;
	uint16_t bd_seq;
	uint16_t bd_state;
	uint32_t bd_cfg_flags;
	uint32_t bd_max_l2addr;
	uint32_t bd_route_hold_time;
	uint32_t bd_pbn_isid;
	uint8_t bd_ownership;
	uint32_t bd_re_token;
	uint32_t bd_mlp_token;
	uint32_t bd_filter_index[BD_FILTERS];
	uint32_t bd_generation;
	uint32_t bd_private;
	uint32_t bd_route_refs;
	uint16_t bd_pbn_refs;
	void *bd_ifstate;
	uint32_t bd_rgid;
	uint32_t bd_service_id;
	uint32_t bd_vlan_token;
	uint32_t bd_shared_vlan_id;
	uint16_t bd_shared_l2_domain_id;
	uint32_t bd_vxlan_token;
	uint32_t bd_mc_token;
	uint32_t bd_ifbd_vxlan_token;
	uint16_t bd_pvlan_primary_bd_id;
	uint16_t bd_pvlan_group_id;
	uint32_t bd_vxlan_vni;
	uint8_t bd_vxlan_addr1[BD_VXLAN_ADDR_LEN];
	uint32_t bd_vxlan_addr1_len;
	uint8_t bd_vxlan_vlan_insertion;
	uint8_t bd_vxlan_option;
	uint32_t bd_vxlan_param;
	uint32_t bd_vxlan_underlay_rtb_id;
	uint8_t bd_vxlan_addr2[BD_VXLAN_ADDR_LEN];
	uint32_t bd_vxlan_addr2_len;
	uint16_t bd_vxlan_udp_port;
	uint32_t bd_hw_tokens;              // BD_HWT_*: what the platform's token methods gave
	struct mnh_head bd_mnh;             // multicast next hops over the domain's IRB unit
};
static_assert(offsetof(struct bridge_domain, bd_name) == offsetof(struct bridge_domain, bd_rtb_id) + 2);

// Reports and ifstate records of explicit bridge domains, filled by the
// routing-socket layer; empty slots report nothing and keep no record (the
// index is then released with the record).
// Every slot starts as a no-op; the routing socket's registration fills them.
struct bd_rts_ops {
	void (*report)(int op, struct bridge_domain *);
	void (*ifstate_attach)(struct bridge_domain *);
	void (*ifstate_change)(struct bridge_domain *);
	void (*ifstate_detach)(struct bridge_domain *);
};
extern struct bd_rts_ops bd_rts_hooks;

// One hook each for a loadable module, never removed: a bridge domain's
// allocation and final deletion, a binding joining and leaving one.
inline constexpr int BD_EVENT_ADD = 1, BD_EVENT_DELETE = 3;
extern void (*bd_callback)(struct bridge_domain *, int event);
extern void (*bd_ifbd_callback)(struct bridge_domain *, struct ifbd *, int event);
int bd_register_callback(void (*fn)(struct bridge_domain *, int));
int bd_register_ifbd_callback(void (*fn)(struct bridge_domain *, struct ifbd *, int));

extern struct itable16 *bridge_domain_table;
extern uint32_t bd_gbl_generation;
extern int bd_kern_log;

void bridge_domain_init_index(void);

int bd_alloc_index(uint16_t index, const char *name, uint16_t rtb_id, const struct bd_params *params,
    struct bridge_domain **out);
int bd_delete_index(uint16_t index);
void bd_try_delete(struct bridge_domain *bd);
void bd_remove_index(uint16_t index);
// Gives the hardware tokens named by taken (BD_HWT_*) back to the
// platform's token methods.
void bd_free_hw_tokens(uint32_t taken, uint32_t vlan, uint32_t vxlan, uint32_t ifbd_vxlan, uint32_t mc);
void bd_route_ref(uint16_t index);
void bd_route_unref(uint16_t index);
void bd_pbn_ref(uint16_t index);
void bd_pbn_unref(uint16_t index);
int bd_ifbd_attach(struct bridge_domain *bd, struct ifbd *b);
int bd_ifbd_detach(struct bridge_domain *bd, struct ifbd *b);

struct bridge_domain *bd_lookup_index(uint16_t index);
// An implicit bridge domain takes its instance's tags, limits and learning
// settings again; nothing for an unknown or deleted one.
void bd_copy_parms_from_rtb(uint16_t index);
struct bridge_domain *bd_get_by_key(uint16_t rtb_id, const char *name);
struct bridge_domain *bd_getnext_by_key(uint16_t rtb_id, const char *name);
struct bridge_domain *bd_getnext(uint16_t index);
int bd_walk_all_members(uint16_t index, int (*fn)(struct ifbd *, void *), void *arg);
// fn on each binding of the list; the first non-zero result, else 0.
int bd_ifbd_list_walk(struct bridge_domain *bd, int (*fn)(struct ifbd *, void *), void *arg);
// The same over the domain's virtual-Ethernet members: interface bindings
// whose unit's VPLS family faces a pseudowire; fn gets the unit.
int bd_walk_all_ve(uint16_t index, int (*fn)(struct ifl_t *, void *), void *arg);

// The bridge domain of a unit's interface binding; the unit of an
// interface binding (none for other kinds).
struct bridge_domain *bd_get_ifl_bd(const struct ifl_t *ifl);
struct ifl_t *bd_get_ifbd_ifl(const struct ifbd *b);
// One usable layer-2 member unit of the bridge domain (the first in list
// order): 0 and its index, or ENOENT and the null unit index.
int bd_get_any_underlying_l2_ifl(uint16_t index, uint32_t *out);

// The tags and their count (0: none, or the port decides, with the tags).
const struct bridge_vtag *bd_get_bridge_vtag(const struct bridge_domain *bd, int *count);
uint8_t bd_get_vxlan_vlan_insertion(const struct bridge_domain *bd);
uint16_t bd_get_vxlan_dest_udp_port(const struct bridge_domain *bd);
// "instance/name" without the name's "+suffix"; one static buffer.
const char *bd_get_config_name(const char *name, uint16_t rtb_id);

// Information items (rts_msg_info, namespace 8): on the master, on the
// backup's change and on the backup's add.
int bd_tlv_pointchange(uint16_t index, const struct rts_msg_info_rec *const *items, uint32_t count);
int bd_change_index(uint16_t index, const struct bd_params *params, const struct rts_msg_info_rec *const *items,
    uint32_t count, struct bridge_domain **out);
void bd_get_tlv_on_backup(struct bridge_domain *bd, const struct rts_msg_info_rec *const *items, uint32_t count);

#endif
