#ifndef _NETBRIDGE_BRIDGE_FDB_H_
#define _NETBRIDGE_BRIDGE_FDB_H_

// The bridge forwarding database: bridge route tables (family 55) with MAC
// routes keyed [VLAN index][MAC], the per-VLAN resolve route through which
// an unknown source MAC asks the switching daemon to learn it, the MAC
// event messages on raw-interface protocol 13 and the bridge counters.
//
// Locks: none of its own; the table hooks run under the route layer's
// serialisation (Giant), counters are bumped without locks.
#include "sys/netbridge/bridge_rt_wire.h"
#include "sys/sys/callout.h"
#include "sys/sys/socket.h"
#include "sys/sys/types.h"

struct mbuf;
struct rtb;
struct rtentry;
struct rnh_t;
struct ifl_t;
struct iff_t;

// Route state bits of a MAC route (rt_aux1).
inline constexpr uint16_t BRT_ACTIVE_REPORTED = 0x4;
inline constexpr uint16_t BRT_HIT = 0x8;
// The route holds a reference on its VLAN (the kernel's own marker), and a
// replaced route's marker lent to the route replacing it.
inline constexpr uint16_t BRT_VLAN_REF = 0x8000;
inline constexpr uint16_t BRT_VLAN_REF_LENT = 0x4000;

// MAC event message: header and entries, big-endian where noted.
inline constexpr uint32_t FDBMSG_LEARN = 0;
inline constexpr uint32_t FDBMSG_AGE = 1;
inline constexpr uint32_t FDBENT_ACTIVE = 0x1;
inline constexpr uint32_t FDBENT_MGMT_VLAN = 0x2;
inline constexpr uint32_t FDBENT_AGE_NOW = 0x4;
inline constexpr uint8_t FDBENT_ORIGIN_CARD = 0x4;
struct fdbmsg_hdr {
	uint8_t fdbmsg_kind[4];
	uint8_t fdbmsg_count[4];
};
struct fdbmsg_ent {
	uint8_t fdbent_flags[4];
	uint8_t fdbent_ifl_index[4];
	uint8_t fdbent_hw_token[4];
	uint8_t fdbent_aux[4];
	uint8_t fdbent_origin;
	uint8_t pad0[3];
	uint8_t fdbent_mac[6];
	uint8_t pad1[2];
};
static_assert(sizeof(struct fdbmsg_hdr) == 8);
static_assert(sizeof(struct fdbmsg_ent) == 28);

// Counters, in the order of the statistics block.
enum bridge_stat_idx {
	bs_in_received, bs_in_forwarded, bs_in_fwd_failed, bs_in_dropped, bs_in_vmember_fail, bs_in_vlan_fail,
	bs_in_stp_lookup_fail, bs_in_stp_blocked, bs_in_stp_learning, bs_in_learn_fail, bs_in_control_fail,
	bs_fwd_sent, bs_fwd_send_fail, bs_fwd_to_l3, bs_fwd_l3_fail, bs_fwd_discarded, bs_fwd_l2ifl_store_fail,
	bs_fwd_ifl_mismatch, bs_fwd_dup_fail, bs_fwd_tag_lookup_fail, bs_fwd_no_dmac_route, bs_fwd_no_table,
	bs_fwd_no_nh, bs_fwd_dead_nh, bs_fwd_failed, bs_learn_msgs, bs_learn_to_l3, bs_learn_l3_fail,
	bs_learn_holdq, bs_learn_moves, bs_learn_discarded, bs_learn_no_table, bs_learn_no_smac_route,
	bs_learn_no_nh, bs_learn_dead_nh, bs_learn_no_resolve, bs_learn_l3_ifd_fail, bs_learn_l3_ifl_fail,
	bs_learn_invalid_nh, bs_clone_no_smac_route, bs_clone_no_nh, bs_clone_dead_nh, bs_clone_no_resolve,
	bs_out_forwarded, bs_out_fwd_failed, bs_out_vmember_fail, bs_out_vlan_fail, bs_out_control_fail,
	bs_send_ok, bs_send_fail, bs_send_if_down, bs_send_dev_fail, bs_send_blocked, bs_send_tag_lookup_fail,
	bs_send_stp_fail, bs_send_tag_insert_fail, bs_send_tag_remove_fail, bs_flooded, bs_flood_fail,
	bs_igmp_send_ok, bs_igmp_send_fail, bs_igmp_fwd_ok, bs_igmp_fwd_fail, bs_igmp_pullup_fail,
	bs_igmp_vmember_fail, bs_igmp_vlan_fail, bs_igmp_ifl_fail, bs_igmp_spare, bs_mld_received, bs_mld_rx_fail,
	bs_mld_send_ok, bs_mld_send_fail, bs_mld_fwd_ok, bs_mld_fwd_fail, bs_mld_pullup_fail, bs_mld_vmember_fail,
	bs_mld_vlan_fail, bs_mld_ifl_fail, bs_mld_spare, bs_runt, bs_double_tag, bs_no_family, bs_no_ifl,
	bs_no_table, bs_tag_lookup_fail, bs_dup_fail, bs_tag_alloc_fail, BRIDGE_NSTATS
};
static_assert(BRIDGE_NSTATS == 87);
struct bridge_stats_t {
	uint64_t c[BRIDGE_NSTATS];
};
extern struct bridge_stats_t bridge_stat, dbg_ifl_bridge_stat;
extern uint32_t dbg_ifl_idx;
// Bumps a counter, and the per-unit copy when ifl is the selected unit.
void bridge_stat_bump(int idx, const struct ifl_t *ifl);
// MAC event messages that could not be built (no buffer).
extern uint32_t bridge_msg_lost;

void bridge_init(void);
int bridge_rttable_op(struct rtb *rtb, int op, uint8_t arg1, uint8_t arg2);
int bridge_vlan_ref_rt(uint16_t key_len);
int bridge_is_snp_rt(const struct rtentry *rt);
struct rtb *bridge_table_get(uint16_t table_id);

struct rtentry *bridge_find_mac_rt(struct rtb *rtb, int mode, uint16_t key_len, const uint8_t *key);
struct rtentry *bridge_mac_lookup(struct rtb *rtb, struct mbuf *m, int source, int mode);
int bridge_get_subnh(const uint8_t *mac, int have_mac, uint16_t vlan, uint32_t *out, int resolve);
// The flood or group next hop a multicast next hop of a VLAN unit uses
// (the discard next hop for units of other devices): 0 with its index and
// found set, ENOENT without the default table, EINVAL for a next hop
// without a family or a match that is neither a flood nor a discard.
int bridge_get_layer2_comp(void *unused, const uint8_t *group, struct rnh_t *nh, uint32_t *out_nh_index,
    int *out_found);
int bridge_getnh(struct rtb *rtb, uint8_t kind, struct rnh_t **out);

int bridge_vlan_add_resolve_route(uint16_t vlan, uint16_t table_id, uint32_t nh_index);
int bridge_vlan_delete_resolve_route(uint16_t vlan, uint16_t table_id);

// The activity scan: slices of at most BRIDGE_AGING_SLICE MAC routes a
// second over every bridge table, passes at least a minute apart; MACs
// whose activity changed since they were last reported go to the
// switching daemon in messages of FDBMSG_AGE.
inline constexpr int BRIDGE_AGING_SLICE = 100;
inline constexpr uint32_t BRIDGE_AGING_MSG_MAX = 2048;
inline constexpr uint32_t BRIDGE_AGING_PASS = 600;   // tenths of a second
struct bridge_aging_info {
	struct callout ba_callout;
	uint16_t ba_table_id;              // 0: the next run starts a pass
	uint32_t ba_pass_start;            // uptime, tenths of a second
	uint16_t ba_key_len;               // 0: from the start of the table
	uint8_t ba_key[8];
	struct mbuf *ba_msg;
	uint32_t ba_next_delay;            // tenths of a second to the next run
};
extern struct bridge_aging_info bridge_aging_info;
void bridge_timer_fnt(void *);
void bridge_flush_buffer(void);
// An interface card's report of MACs it learnt or aged (peer message 21/20,
// header in host order): learn and age messages on raw-interface protocol
// 13, entries of unknown devices or devices without units left out.
int bridge_process_mac_info_msg(const uint8_t *msg);

int bridge_send_l2addr_learn_msg(const uint8_t *key, uint16_t key_len, uint32_t ifl_index);
int bridge_send_immediate_mac_age(const uint8_t *key, uint16_t key_len, uint32_t ifl_index);

#endif
