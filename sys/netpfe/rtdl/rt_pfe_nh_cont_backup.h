#ifndef _NETPFE_RT_PFE_NH_CONT_BACKUP_H_
#define _NETPFE_RT_PFE_NH_CONT_BACKUP_H_

// Container next hops on a backup routing engine: the master's child maps
// are held in pending records (rnh_cont_pend_table) until the parent is
// made, then claimed index by index; changes of a map rewrite the active
// record. The backup never chooses a child index of its own.
//
// Locks: Giant (the routing-socket requests that carry the maps and the
// pre-operations of the next hops both run under it).
#include "sys/sys/types.h"

struct rnh_t;
struct rnh_msg;
struct cont_nh_info;
struct agg_bundle;

// Move flags of an IRB parent's layer-2 unit.
inline constexpr uint32_t CONT_MOVE_MAP_CHANGED = 0x2, CONT_MOVE_OTHER_UNIT = 0x4;

// A child map from a request's two items: 0 with the lists and their
// count, EINVAL when an item is missing or the lists are not a map (two
// lists of one length, at most 64 elements).
int rnh_cont_get_child_nh_tlv_info(const uint32_t **children, const uint32_t **units, uint32_t *count,
    const struct rnh_msg *info);
// The position of unit among the first count units, 64 when absent.
uint32_t rt_pfe_cont_nh_tlv_get_ciflidx(const uint32_t *units, uint32_t unit, uint32_t count);

int create_cont_nh_in_cont_pend_table(struct cont_nh_info **rec, uint32_t index);
void rt_pfe_nh_remove_frm_cont_pend_table(struct cont_nh_info *rec, struct rnh_t *parent, uint32_t index,
    uint32_t flags);
void rt_pfe_nh_remove_frm_cont_table(struct cont_nh_info *rec, uint32_t index, uint32_t flags);
struct cont_nh_info *rnh_cont_create_entry_in_cont_pend_table(struct rnh_t *parent, uint32_t index,
    const uint32_t *children, uint32_t count);
// Write a map into a record by member (op 1 fill, op 2 compare and
// rewrite) or by position; 1 when something was rewritten.
int rnh_cont_update_child_nhs(struct agg_bundle *members, struct cont_nh_info *rec, const uint32_t *units,
    const uint32_t *children, uint32_t count, int reserve, int op);
int rnh_cont_discard_nh_update_child_nhs(uint32_t parent_index, struct cont_nh_info *rec, const uint32_t *children,
    uint32_t count, int reserve);

int rnh_cont_request(int op, uint32_t unit, uint32_t index, const struct rnh_msg *info, uint32_t l2unit);
int rnh_cont_discard_nh_request(int op, uint32_t index, const struct rnh_msg *info, int announce);
int rnh_cont_discard_nh_chg(uint32_t index, const struct rnh_msg *info, int announce);
int cont_rnhagg_request(int op, uint32_t child, uint32_t parent_index, uint32_t nh_unit, uint32_t child_unit);
// The master's request for one child of an aggregate next hop: nothing
// without the aggregate next-hop property; a container bundle's during an
// upgrade; EOPNOTSUPP for the children of aggregate next hops.
int rnhagg_request(int op, uint32_t child, uint32_t parent_index, uint32_t nh_unit, uint32_t child_unit);

struct cont_nh_info *rnh_cont_rep_process_mac_move(uint32_t new_l2unit, uint32_t old_l2unit, uint32_t index,
    uint32_t *flags);
int rnh_cont_is_mac_move_detected(uint32_t l2unit, uint32_t index);
int rnh_cont_irb_check_mac_move(uint32_t l2unit, const uint32_t *units, const uint32_t *children,
    const struct cont_nh_info *rec, uint32_t count);
void rt_pfe_nh_subs_cleanup_cont_info(struct cont_nh_info *rec);

// The pre-add on a backup: the parent's pending record, out of the pending
// table and naming the parent, or null when the master sent no map.
struct cont_nh_info *rt_pfe_nh_cont_take_pending(struct rnh_t *parent, uint32_t index);
// Tells the master of a replication fault before the backup panics.
void rt_pfe_nh_cont_tell_master(void);

#endif
