#ifndef _NET_FIB_LOC_H_
#define _NET_FIB_LOC_H_

// FIB localisation bookkeeping: which line-card slots hold the full
// forwarding table (FIB-local) and which send across the fabric
// (FIB-remote), the fabric addresses of each slot's engines, the engines
// that are ready in each role, the connected FIB-remote engines and the
// four reserved fabric tokens every engine is given.
//
// Locks: none; callers run under the kernel's network serialisation.
#include "sys/sys/types.h"

inline constexpr uint32_t FIB_LOC_MAX_SLOT = 31;
inline constexpr uint32_t FIB_LOC_SLOTS = 32;
inline constexpr uint32_t FIB_LOC_MAX_LOCAL = 16;
inline constexpr uint32_t FIB_LOC_FE_ADDRS = 4;
inline constexpr uint32_t FIB_LOC_TOKENS = 4;
inline constexpr uint32_t FIB_LOC_OPT_ON = 0x3;

struct fib_loc_configuration_t {
	uint32_t options;                  // bits 0-1: configured
	uint32_t remote_slots;
	uint32_t local_slots;
};
static_assert(sizeof(struct fib_loc_configuration_t) == 12);

struct fib_loc_fpc_fe_addrs_t {
	uint16_t slot;
	uint8_t count;
	uint8_t pad;
	uint16_t addrs[FIB_LOC_FE_ADDRS];
};
static_assert(sizeof(struct fib_loc_fpc_fe_addrs_t) == 12);

struct fib_loc_fpc_fe_addrs_full_t {
	struct fib_loc_fpc_fe_addrs_t slots[FIB_LOC_SLOTS];
};
static_assert(sizeof(struct fib_loc_fpc_fe_addrs_full_t) == 384);

struct fib_loc_runtime_state_t {
	uint32_t local_addrs[2];           // fabric addresses 0-31, 32-63
	uint32_t remote_pfes;              // PFE indexes 0-31
	uint32_t ready_normal;
	uint8_t not_master;
	uint8_t zero[7];
};
static_assert(sizeof(struct fib_loc_runtime_state_t) == 24);

struct fib_loc_ready_list {
	uint8_t count;
	uint16_t addrs[FIB_LOC_MAX_LOCAL];
};

struct fib_loc_remote {
	struct fib_loc_remote *next, *prev;
	uint16_t pfe_index;
	uint16_t peer_type;
};

struct fib_loc_tokens {
	uint16_t valid;
	uint32_t tokens[FIB_LOC_TOKENS];
};

// The tokens of the system-configuration record: a count and four tokens.
struct fib_loc_sysconf {
	uint32_t count;
	uint32_t tokens[FIB_LOC_TOKENS];
};

extern struct fib_loc_remote *fib_loc_remote_list;
// The peer code sends the ready FIB-local list to every FIB-remote engine
// (empty: nothing to send).
extern int (*fib_loc_update_all_remote)(void);

void fib_loc_config_init(void);
bool fib_loc_is_supported(void);
uint32_t fib_loc_get_options(void);
bool fib_loc_slot_is_fib_remote(uint32_t slot);
bool fib_loc_slot_is_fib_local(uint32_t slot);
int fib_loc_add_ready_normal(uint32_t slot);
int fib_loc_add_ready_fib_local(uint32_t slot);
void fib_loc_delete_ready_fib_local(uint32_t position);
void fib_loc_process_deleted_pfe(uint16_t pfe_index, uint16_t peer_type, uint32_t slot);
int fib_loc_add_fib_remote(uint16_t pfe_index, uint16_t peer_type);
void fib_loc_delete_fib_remote(struct fib_loc_remote *entry);
struct fib_loc_remote *fib_loc_find_fib_remote(struct fib_loc_remote *head, uint16_t pfe_index, uint16_t peer_type);
int fib_loc_find_ready_fib_local(uint16_t addr);
const struct fib_loc_ready_list *fib_loc_get_ready_local_pfe(void);
uint8_t fib_loc_get_ready_local_pfe_count(void);
int fib_loc_reserve_tokens(const uint32_t *tokens);
const struct fib_loc_tokens *fib_loc_get_res_tokens(void);
void fib_loc_remove_tokens(void);
int fib_loc_sysconf_tokens_get(struct fib_loc_sysconf *rec);
int fib_loc_sysconf_tokens_set(const struct fib_loc_sysconf *rec);
void fib_loc_handle_commit_change(const struct fib_loc_configuration_t *old_cfg,
    const struct fib_loc_configuration_t *new_cfg);
// The engine's ready report: by the slot's configured role.
int fib_loc_engine_ready(uint32_t slot);
// What the sysctl nodes show and take.
void fib_loc_runtime_state(struct fib_loc_runtime_state_t *out);
int fib_loc_set_fpc_fe_addrs(const struct fib_loc_fpc_fe_addrs_t *in);
void fib_loc_set_config(const struct fib_loc_configuration_t *cfg);

#endif
