#ifndef _NET_RNH_TABLE_H_
#define _NET_RNH_TABLE_H_

// Table next hops that daemons request, and the localized VPN tables: a
// table next hop bound to the forwarding engine of the unit it was asked
// for. Per family and route table the kernel keeps one scalar table next
// hop per engine (LVS), and for an aggregated unit or an IRB unit, whose
// traffic may leave through several engines, an indirect next hop over a
// unilist of the scalar next hops of every engine involved (LVA, LVI),
// rebuilt when members come and go. A replicated kernel takes the engine
// id from the request and mirrors the indirect next hops it is sent.
//
// Locks: none of its own; the routing-socket request path and the
// interface-change paths serialise every call.
#include "sys/net/nexthop/rnh.h"

struct itable16;

inline constexpr uint32_t RNHUF_LOC_VPN = 0x400000;
inline constexpr uint32_t RNH_ITEM_PFE_ID = 0x2000015;
inline constexpr uint32_t RNH_ITEM_AGG_IFD = 0x2000016;
inline constexpr uint32_t RNH_ITEM_BD_INDEX = 0x2000017;
// The interface-family message's item naming the family's localized next hop.
inline constexpr uint32_t IF_INFO_LOCALIZED_TABLE_NH = 336;
inline constexpr uint16_t RNH_BD_NONE = 0x8000;
inline constexpr uint32_t RNH_LOC_VPN_MAX_CHILDREN = 16;
inline constexpr uint32_t RNH_LOC_VPN_MAX_LINKS = 16;
// Port type of IRB devices.
inline constexpr uint16_t RNH_IRB_PORTTYPE = 80;

// The state of one family and route table.
struct rnh_lvr {
	int32_t lvr_count;                 // entries in the three tables
	uint8_t lvr_af;
	uint16_t lvr_rtb;
	struct itable16 *lvr_scalar;       // struct rnh_lvs by engine id
	struct itable16 *lvr_agg;          // indirect next hops by aggregated device index
	struct itable16 *lvr_irb;          // indirect next hops by bridge-domain index
};

struct rnh_lvs {
	struct rnh_t *lvs_nh;
	uint32_t lvs_unilist_refs;         // unilists of indirect next hops that use lvs_nh
};

// What a table next-hop request carries.
struct rnh_table_req {
	int32_t op;
	uint32_t index;
	uint32_t ifl_index;
	uint8_t af;
	uint32_t uflags;
	uint32_t adder;
	struct rnh_t **result;
	const struct rnh_msg *msg;
};

// Bridge domains, IRB units and aggregate member links as these tables see
// them; the bridging and aggregate code fill the slots (empty: none).
struct rnh_bd_info {
	uint32_t irb_ifl_index;
	uint32_t nmembers;
	const uint32_t *members;           // unit indexes
};
// A slot its filler leaves empty keeps its no-op.
struct rnh_table_nbr_ops {
	// The bridge domain of an index (never for RNH_BD_NONE): true and *out.
	bool (*bd_lookup_index)(uint16_t bd, struct rnh_bd_info *out);
	// The bridge-domain index of an IRB unit, RNH_BD_NONE without one.
	uint16_t (*irb_bd_index)(struct ifl_t *irb);
	// The active member links of an aggregated unit: at most max into out,
	// the number of all of them returned.
	uint32_t (*agg_links)(struct ifl_t *agg, struct ifl_t **out, uint32_t max);
};
extern struct rnh_table_nbr_ops rnh_table_nbr_hooks;
void rnh_table_nbr_ops_register(const struct rnh_table_nbr_ops *ops);

extern struct itable16 *rnh_table_loc_vpn_rtb_table[2];   // IPv4, IPv6

int rnh_table_request(struct rnh_table_req *req, int *out);
int rnh_table_add(struct rnh_table_req *req);
int rnh_table_change(struct rnh_table_req *req);
int rnh_table_delete(struct rnh_table_req *req, int *out);
int rnh_table_loc_vpn_add(struct rnh_table_req *req);
int rnh_table_loc_vpn_change(struct rnh_table_req *req, struct rnh_t *nh);
int rnh_table_loc_vpn_delete(struct rnh_table_req *req, struct rnh_t *nh);
int get_pfe_id_from_ifl_index(uint32_t ifl_index, uint16_t *out);

// The state of a family and table, or null.
struct rnh_lvr *rnh_table_loc_vpn_lvr_get(uint8_t af, uint16_t rtb);
bool rnh_table_loc_vpn_find_bd_index_for_indirect(struct rnh_lvr *lvr, const struct rnh_t *nh, uint16_t *out);
bool rnh_table_loc_vpn_find_agg_ifd_index_for_indirect(struct rnh_lvr *lvr, const struct rnh_t *nh,
    uint16_t *out);
bool rnh_table_loc_vpn_find_nh_index_for_iff(const struct iff_t *iff, uint32_t *out);
uint8_t rnh_table_loc_vpn_derive_unilist_proto(const struct rnh_t *nh);

void rnh_table_loc_vpn_handle_irb_member_change(struct ifl_t *irb);
void rnh_table_loc_vpn_handle_agg_member_add(struct ifl_t *member, struct ifl_t *agg);
void rnh_table_loc_vpn_handle_agg_member_delete(struct ifl_t *member, struct ifl_t *agg);

// A replicated kernel's mirror of the indirect next hops of the master.
int rnh_table_loc_vpn_process_indirect_add(struct rnh_t *indr, const struct rnh_msg *msg);
int rnh_table_loc_vpn_process_indirect_change(struct rnh_t *indr, struct rnh_t *old_fwd);
int rnh_table_loc_vpn_process_indirect_delete(struct rnh_t *indr);
// A localized indirect next hop's forwarding next hop was replaced by an
// indirect change: a replica mirrors it; on the master a change that is
// not the localized code's own (a daemon's) counts the new unilist's uses
// and gives the old one's back, as that code does for its own changes.
int rnh_table_loc_vpn_indirect_fwd_replaced(struct rnh_t *indr, struct rnh_t *old_fwd);

void rnh_table_loc_vpn_rnht_free(struct rnh_t *nh);
void rnh_table_loc_vpn_irb_indirect_free(struct rnh_t *nh);
void rnh_table_loc_vpn_agg_indirect_free(struct rnh_t *nh);

// A deleted unilist has gone for good: member changes it held back (a new
// unilist of the same members is refused while it waits) are made again.
void rnh_table_loc_vpn_unilist_gone(void);

void rnh_table_loc_vpn_init(void);

#endif
