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

#endif
