#ifndef _NETPFE_FLABEL_H_
#define _NETPFE_FLABEL_H_

// Forwarding labels: on a fabric member every unicast next hop the engines
// reach across the fabric is named by a 32-bit label from one of seven
// label spaces, each a table of 64-value pages. Labels freed are held down
// 5 seconds before reuse; outside the fabric next hops get fixed labels.
// Nothing in the kernel allocates them: the entry points are the platform
// modules'. Everything runs under Giant.
#include "sys/sys/hbt.h"
#include "sys/sys/types.h"

struct rnh_t;

// Label layout.
inline constexpr uint32_t FLABEL_OFFSET_MASK = 0x3f;      // entry x stride
inline constexpr uint32_t FLABEL_PAGE_SHIFT = 6;          // 14 bits of page number
inline constexpr uint32_t FLABEL_PAGE_MASK = 0x3fff;
inline constexpr uint32_t FLABEL_BLK_SHIFT = 20;          // Per-LAG: node index + 1
inline constexpr uint32_t FLABEL_PFE_SHIFT = 24;          // Per-PFE: the engine's index
inline constexpr uint32_t FLABEL_PAGE_VALUES = 64;
inline constexpr uint32_t FLABEL_HOLD_SECONDS = 5;
inline constexpr uint32_t FLABEL_MAX_PFE = 127;
// Bits 20-23: the Per-LAG block, this node's index + 1; 0 elsewhere.
inline uint32_t fl_blk(uint32_t label) { return (label >> FLABEL_BLK_SHIFT) & 0xf; }

enum flabel_space : uint8_t {
	FL_SPACE_PER_PFE,
	FL_SPACE_PER_LAG,
	FL_SPACE_PER_SW_INST_L2,
	FL_SPACE_PER_SW_INST_L3,
	FL_SPACE_GLOBAL,
	FL_SPACE_L2,
	FL_SPACE_L3,
	FL_NSPACES
};
extern const char *const flabel_spaces[FL_NSPACES];

inline constexpr uint32_t ZVF_INE_SERVER = 1, ZVF_INE_NETWORK = 2;
inline constexpr uint32_t ZVF_CATEGORY_FABRIC = 2;

extern uint32_t flabel_zvf_product_category;
extern int flabel_is_reserved;
extern int flabel_change_is_alloc;
extern uint32_t zvf_ine_type;   // set by the platform
extern uint8_t zvf_ine_idx;

// Counters per space, in print order.
struct fl_space_stats {
	uint32_t pages_allocated, in_use, reused, alloc_requests, alloc_ok, free_requests, free_ok;
	uint32_t nomem_tree, nomem_rwfl, nomem_page;
};
extern struct fl_space_stats fl_stats[FL_NSPACES];
struct fl_debug_counters {
	uint32_t invalid, rw_insert_fail, page_insert_fail, per_pfe_tables, change_requests, change_ok;
	uint32_t l2_alloc, l2_free, l3_alloc, l3_free, l2_resv_alloc, l2_resv_free, l3_resv_alloc, l3_resv_free;
	uint32_t tag_resv_alloc, tag_resv_free;
};
extern struct fl_debug_counters fl_debug_stats;

// The operation ring.
inline constexpr uint32_t FL_DEBUG_RING = 200;
enum : uint32_t { FL_OP_NONE, FL_OP_ALLOCATED, FL_OP_REFERENCED, FL_OP_FREED, FL_OP_DEREFERENCED };
struct fl_debug_rec {
	uint32_t op, label, nh_index;
};
extern struct fl_debug_rec fl_debug_info[FL_DEBUG_RING];
extern uint32_t fl_debug_idx;
extern const char *const fl_ops_str[];

// The label-rewrite map: labels shared by next hops of one rewrite. Nothing
// here fills it (the platform's modules would); the debug log prints it.
struct fl_rw_map_ent {
	struct hbt_node node;
	uint8_t id_type;                    // fl_rw_id_type_str
	uint32_t id;
	uint8_t rw[16];
	uint32_t rw_len;
	uint32_t label;
	int32_t ref;
};
extern struct hbt_node *fl_rw_map_root;
extern const char *const fl_rw_id_type_str[];

// Reads hw.zvf.product_category and builds the tables (a missing node stops
// the system); flabel_init_category does the rest for a category given.
void flabel_init(void);
void flabel_init_category(uint32_t category);
void flabel_server_ine_init(void);
void flabel_network_ine_init(void);
int flabel_per_pfe_table_init(uint32_t pfe);
int flabel_alloc(struct rnh_t *nh, uint32_t *label);
int flabel_change(struct rnh_t *nh, uint32_t *label);
int flabel_free(struct rnh_t *nh);
struct rnh_t *flabel_to_rnh(uint32_t label);
// The two console reports of the sysctl nodes.
void flabel_print_stats(void);
void flabel_print_debug_log(uint32_t n);
void fl_rw_map_print(void);

#endif
