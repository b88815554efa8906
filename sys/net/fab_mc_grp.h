#ifndef _NET_FAB_MC_GRP_H_
#define _NET_FAB_MC_GRP_H_

// Fabric multicast groups: the set of fabric destinations one multicast
// replication reaches through the switch fabric, found by its 16-bit index
// or by its membership (the same members in any order are one group).
//
// Locks: none of their own; callers hold Giant (routing-socket requests
// and the fabric token methods).
#include "sys/sys/hbt.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

MALLOC_DECLARE(M_FAB_MC_GRP);

inline constexpr uint32_t FMGRP_F_BY_MEMBERS = 0x1;   // in the membership index
inline constexpr uint32_t FMGRP_F_DEAD = 0x2;         // deleted by the daemon, still in use

struct fab_mc_grp {
	struct hbt_node fmg_sl_node;      // membership index
	uint16_t *fmg_sorted;             // members ascending; null when empty
	uint16_t fmg_sorted_len;          // bytes
	struct hbt_node fmg_idx_node;     // group index
	uint16_t fmg_index;
	uint16_t *fmg_list;               // members in the request's order
	uint16_t fmg_list_len;            // bytes
	uint32_t fmg_flags;
	uint32_t fmg_refcnt;
	void *fmg_ifstate;
};

// A daemon's request, as the routing-socket handler decodes it.
struct fab_mc_grp_req {
	uint16_t index;
	uint32_t flags;
	const uint16_t *members;
	uint32_t count;
};

// A group has at most this many members: its byte lengths are 16 bits.
inline constexpr uint32_t FMGRP_MAX_MEMBERS = 0x7fff;

extern struct hbt_node *fmgrp_idx_hbt_root, *fmgrp_sorted_list_hbt_root;

// The group's ifstate record: made, marked changed, let go. The routing
// socket sets them; null: no record.
struct fab_mc_grp_ifstate_ops {
	int (*attach)(struct fab_mc_grp *);
	void (*change)(struct fab_mc_grp *);
	void (*detach)(struct fab_mc_grp *);
};
extern struct fab_mc_grp_ifstate_ops fab_mc_grp_ifstate_hooks;

int fab_mc_grp_mproc_add_req(const struct fab_mc_grp_req *req, struct fab_mc_grp **out);
int fab_mc_grp_mproc_change_req(const struct fab_mc_grp_req *req, struct fab_mc_grp **out);
int fab_mc_grp_mproc_delete_req(const struct fab_mc_grp_req *req);
int fab_mc_grp_get_req(uint16_t index, struct fab_mc_grp **out);
int fab_mc_grp_getnext_req(uint16_t index, struct fab_mc_grp **out);
int fab_mc_grp_get_by_index(uint32_t index, struct fab_mc_grp **out);
int fab_mc_grp_get_by_sl(const uint16_t *sorted, uint16_t len, struct fab_mc_grp **out);
int fab_mc_grp_add_req(const uint16_t *sorted, uint16_t sorted_len, const uint16_t *list, uint16_t len, uint16_t index,
    bool by_members, uint32_t flags, struct fab_mc_grp **out);
int fab_mc_grp_change_req(const uint16_t *sorted, uint16_t sorted_len, const uint16_t *list, uint16_t len,
    uint16_t index, bool by_members, uint32_t flags, struct fab_mc_grp **out);
int fab_mc_grp_delete_req(uint16_t index);
struct fab_mc_grp *fab_mc_grp_alloc(void);
void fab_mc_grp_free(struct fab_mc_grp *g);

#endif
