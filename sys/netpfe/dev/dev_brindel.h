#ifndef _NETPFE_DEV_BRINDEL_H_
#define _NETPFE_DEV_BRINDEL_H_

// The zelm packet processor's next-hop token buckets. A bucket is a run of
// consecutive tokens owned by one ifl on one device; single-device buckets
// grow up from the bottom of a pool, all-device buckets down from its top,
// and the two fronts never meet.
#include "sys/sys/hbt.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

// Bucket kinds.
inline constexpr uint8_t ZELM_KIND_UC = 1;       // single device
inline constexpr uint8_t ZELM_KIND_ALL = 2;      // all devices
inline constexpr uint8_t ZELM_KIND_MLL = 3;      // all devices, with a multicast list index
inline constexpr uint8_t ZELM_KIND_TS_UC = 4;    // tunnel pool, single device
inline constexpr uint8_t ZELM_KIND_TS_ALL = 5;   // tunnel pool, all devices

// A pool: its record, then what fixes its shape.
struct zelm_pool {
	struct hbt_node *nh_devlist;   // device nodes by device number
	uint32_t uc_front;             // highest unicast bucket in use
	uint32_t flood_front;          // lowest flood bucket in use
	uint32_t lower, upper;         // buckets lower..upper-1
	uint8_t shift;                 // log2 of the bucket size
	uint8_t uc_kind;               // the kind that grows from the bottom
	uint8_t *ref_cnt;              // devices using each bucket index
	uint32_t dev_bits;             // bits of a device's bucket vector
	struct malloc_type *mtype;
	const char *alloc_fn, *rep_alloc_fn;
	const char *dev_insert, *ifl_insert, *bucket_insert;   // panic texts
};

// Hashed sub-spaces of VLAN (0) and ifl (1 to 3) tokens: token T lies in
// sub-space T >> 12 at bit T & 4095.
struct hw_token_hash_ent {
	uint32_t free_count;
	struct bit_vector *bmap;
};
extern struct hw_token_hash_ent hw_token_hash_tbl[4];

extern struct zelm_pool arp_pool, cmn_pool, ts_pool;
extern int zelm_in_cleanup_mode;

inline constexpr uint32_t ZELM_TS_LOW = 32, ZELM_TS_HIGH = 4095;
inline constexpr uint32_t ZELM_CMN_LOW = 4096, ZELM_CMN_HIGH = 16383;

// Pool selector: 0 the address pool, nonzero the common pool.
int zelm_nh_token_alloc(uint32_t devnum, uint32_t ifl_index, uint32_t *token, uint8_t kind, uint32_t nh_index,
    uint8_t nh_kind, int common);
int zelm_nh_token_dealloc(uint32_t devnum, uint32_t token);
int zelm_ts_nh_token_alloc(uint32_t devnum, uint32_t ifl_index, uint32_t *token, uint8_t kind);
int zelm_ts_nh_token_dealloc(uint32_t devnum, uint32_t token);
// The same pools for tunnel starts.
int zelm_ts_iff_token_alloc(uint32_t devnum, uint32_t ifl_index, uint32_t *token, uint8_t kind);
int zelm_ts_iff_token_dealloc(uint32_t devnum, uint32_t token);

// The shared allocator behind all three pools.
int zelm_pool_alloc(struct zelm_pool *pool, uint32_t devnum, uint32_t ifl_index, uint32_t *token, uint8_t kind,
    uint32_t nh_index, uint8_t nh_kind);
int zelm_pool_dealloc(struct zelm_pool *pool, uint32_t devnum, uint32_t token);
// Back to the start: every node freed, fronts at the bounds.
void zelm_pool_reset(struct zelm_pool *pool);
// Print a pool: per device, interface and bucket (debug dumps).
void zelm_pool_dump(const struct zelm_pool *pool, const char *dev_fmt);
// True when the pool holds no bucket and its fronts are at the bounds.
bool zelm_pool_is_empty(const struct zelm_pool *pool);

// ---- fabric multicast groups (dev_brindel_mc.cc) ----
struct rnh_t;
struct ifd_t;
struct bit_vector;
struct agg_bundle;
struct hw_token_procs_t;
struct rts_sysconf_msg_rec;
struct mbuf;

// Device numbers: the value zelm_all_devices() itself means every device.
uint32_t zelm_all_devices(void);
uint32_t zelm_ifd_devnum(const struct ifd_t *ifd);

// Group index ranges and their type values.
inline constexpr uint32_t ZELM_FMG_L3MC_LO = 1, ZELM_FMG_L3MC_HI = 4093;
inline constexpr uint32_t ZELM_FMG_VLAN_BASE = 4096, ZELM_FMG_VLAN_HI = 8191;
inline constexpr uint32_t ZELM_FMG_L2MC_BASE = 8192, ZELM_FMG_L2MC_HI = 12285;
inline constexpr uint16_t ZELM_FMG_ALLDEV_L3 = 4094, ZELM_FMG_ALLDEV_L2 = 12287;
inline constexpr uint32_t ZELM_FMG_VLAN = 1, ZELM_FMG_L2MC = 2, ZELM_FMG_L3MC = 3, ZELM_FMG_OTHER = 4;
inline constexpr uint32_t ZELM_FMGRP_F_ALLDEV = 0x4;
bool zelm_fmgrp_idx_l3mc(uint32_t index);
bool zelm_fmgrp_idx_l2mc(uint32_t index);
bool zelm_fmgrp_idx_vlan(uint32_t index);
uint32_t fmgrp_idx2fmgrp_type(uint32_t index);

extern struct bit_vector *l3mc_hw_idx_bmap, *l3mc_mll_idx_bmap, *vlan_fmg_del_pend_bmap;
extern uint32_t zelm_marker_val;
extern int zelm_10g_ae_lb, ae_lb_debug;
extern uint32_t *zt27xx_active_pfes;
extern struct itable32 *zelm_ae_links_itable, *zelm_derived_token_itable;

// The members of a composite as a set of device numbers; the count of
// devices it added. Aggregate components record (bundle unit, composite).
uint32_t zelm_comp2devnum_cnt(struct rnh_t *cnh, struct rnh_t *parent, uint32_t type, struct bit_vector **set);
// The two member lists (M_FAB_MC_GRP; null when empty) of a composite.
int zelm_comp2fmglists(struct rnh_t *cnh, uint32_t type, uint32_t *count, uint16_t **sorted, uint16_t **unsorted);
uint32_t zelm_pair_count(void);
bool zelm_pair_exists(uint32_t ifl_index, uint32_t nh_index);

// A spanning-tree instance route as the span slots (44 to 46) take it: a
// 48-bit key (ifl index, instance) and its data, whose big-endian word at
// byte 18 is the instance's multicast index.
struct zelm_span_rt {
	uint16_t key_bits;
	const uint8_t *key;
	uint8_t *data;
	uint32_t data_len;
};
inline constexpr uint32_t ZELM_SPAN_VIDX_OFF = 18;

// The forwarding-engine record the active-device slots (48, 49) take.
struct brindel_pfe {
	uint16_t devnum;
};

// Aggregated-Ethernet link lists of multicast next hops: a count, then per
// bundle its device index and the device index of every member that is up.
inline constexpr uint32_t ZELM_AE_TABLE = 256;
struct zelm_ae_ent {
	uint16_t dev;
	struct agg_bundle *bundle;
};
int zelm_get_num_ae_10g_links(const struct rnh_t *cnh, uint32_t *largest, uint32_t *total, struct zelm_ae_ent *table);
int zelm_build_ae_list(uint32_t total, const struct zelm_ae_ent *table, uint16_t **out);
int zelm_mc_insert_ae_links_list(struct rnh_t *nh);
int zelm_mc_delete_ae_links_list(struct rnh_t *nh);
const uint16_t *zelm_ae_links_list(uint32_t nh_index);

inline constexpr uint32_t ZELM_SYSCONF_SLOT = 6;
int if_pfe_zelm_10g_ae_lb_knob_get(struct rts_sysconf_msg_rec *rec, struct mbuf **chain);
void if_pfe_zelm_10g_ae_lb_knob_set(const struct rts_sysconf_msg_rec *rec);

// Derived tokens of a layer-3 multicast or layer-2 flood composite: one
// per balanced link set, in a counted block (M_RTNEXTHOP). A replica takes
// the master's list, at most ZELM_DERIVED_MAX tokens.
struct rnh_comp_block;
inline constexpr uint32_t ZELM_DERIVED_MAX = 2 * 64;
int zelm_derived_token_alloc(struct rnh_t *nh, const uint32_t *passed, uint32_t npassed, struct rnh_comp_block **out);
int zelm_derived_token_free(struct rnh_t *nh, struct rnh_comp_block *list);
void zelm_derived_token_release(uint32_t nh_index, struct rnh_comp_block *list);
int zelm_get_l3_derived_toks(struct rnh_t *nh, uint32_t *tok, bool want_mll);

void zelm_mc_fill(struct hw_token_procs_t *p);
void zelm_mc_reset(void);

#endif
