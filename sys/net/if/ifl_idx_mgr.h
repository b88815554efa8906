#ifndef _NET_IFL_IDX_MGR_H_
#define _NET_IFL_IDX_MGR_H_

// Logical-unit index manager: unit indexes whose low part is unique on
// every forwarding engine that keeps a small per-engine unit table. A
// "local" index is free on its own engine only; a "global" one lies in
// window 0 and its low part is taken on every engine.
//
// Locks: none; the interface model's serialisation guards every field.
#include "lib/libibitmap/ibitmap.h"
#include "sys/net/tree/itable.h"
#include "sys/sys/types.h"

struct ifl_t;

struct pfe_map_t {
	struct ibitmap *map;          // the engine's own width
	uint16_t slot;                // bit in pfe_slots
	uint16_t pfe_id;              // FPC slot * 256
	struct pfe_map_t *next;       // pfe_maps, newest first
};

struct ifl_idx_mgr_t {
	struct itable32 *ifl_store;   // unit index -> unit
	struct itable32 *ifl_refs;    // references held by interface lists
	struct ibitmap *global_map;   // every unit index in use
	struct ibitmap *all_pfe_map;  // low parts taken on every engine
	struct itable16 *pfe_table;   // engine id -> pfe_map_t
	struct itable32 *local_refs;  // low part -> number of local indexes
	uint8_t *pfe_slots;           // max_pfe_count bits, bit 0 never used
	uint8_t pfe_local_indices;
	int32_t max_pfe_count;
	struct pfe_map_t *pfe_maps;
	uint8_t *res_glb_used;        // num_res_glb_indices bits
	uint32_t res_glb_base;
	int32_t global_count;
	int32_t local_count;
	int32_t late_local_frees;
	uint32_t max_index;
	uint32_t width;               // W: low parts shared by all engines
};

inline constexpr uint16_t IFL_PFE_ID_UNKNOWN = 0xffff;
inline constexpr uint32_t IFL_IDX_DEFAULT_WIDTH = 0x4000;

extern struct ifl_idx_mgr_t *ifl_idx_mgr;
extern uint32_t num_res_glb_indices;
extern uint32_t gi_bias;
extern int ifl_idx_mgr_debug_level;

struct ifl_idx_mgr_t *ifl_index_mgr_init(uint32_t max_index, uint32_t width,
    struct itable32 *ifl_store, struct itable32 *ifl_refs, int32_t max_pfe_count);
int ifl_index_mgr_post_init(struct ifl_idx_mgr_t *mgr, uint32_t max_index, uint32_t width,
    int32_t max_pfe_count);
int ifl_index_alloc(struct ifl_idx_mgr_t *mgr, struct ifl_t *ifl, uint16_t pfe_id,
    uint32_t *index, uint8_t global);
int ifl_index_insert(struct ifl_idx_mgr_t *mgr, struct ifl_t *ifl, uint16_t pfe_id,
    uint32_t index, uint8_t global);
void ifl_index_free(struct ifl_idx_mgr_t *mgr, uint16_t pfe_id, uint32_t index, uint8_t global);
int ifl_index_pfe_init(struct ifl_idx_mgr_t *mgr, uint16_t pfe_id, uint32_t count);
int ifl_index_pfe_delete(struct ifl_idx_mgr_t *mgr, uint16_t pfe_id);
int ifl_index_adj_all_pfe_map(struct ifl_idx_mgr_t *mgr, uint32_t width);
int ifl_index_mgr_audit(void);
int get_pfe_id_from_ifl(struct ifl_t *ifl, uint16_t *pfe_id);

// The manager the unit attach uses; made on first use over iftable[0]
// when interface start-up has not made it.
struct ifl_idx_mgr_t *ifl_idx_mgr_get(void);

#endif
