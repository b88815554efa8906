#ifndef _VM_REDZONE_H_
#define _VM_REDZONE_H_

// Allocation debugging aids of malloc: guard bytes around every block
// (red zones) and per-type, per-class size statistics (the bloat-o-meter).
// Both are chosen at boot and cost malloc nothing when off.
#include "sys/mutex.h"
#include "sys/types.h"

struct malloc_type;

extern int debug_redzone;          // tunable debug.redzone
extern int redzone_panic;          // vm.redzone.panic
extern u_long redzone_extra_mem;   // vm.redzone.extra_mem
extern struct mtx redzone_mem_history_lock;

inline constexpr int REDZONE_CHSIZE = 16;        // guard bytes on each side
inline constexpr uint8_t REDZONE_CHAR = 0x42;
inline constexpr int REDZONE_HSIZE = 96;         // header: trace, size, front guard
inline constexpr int REDZONE_HISTORY = 50;

u_long redzone_roundup(u_long size);
u_long redzone_size_ntor(u_long nsize);
void *redzone_setup(void *raddr, u_long nsize);
u_long redzone_get_size(void *naddr);
void *redzone_addr_ntor(void *naddr);
// False when the recorded size does not fit the block: the block cannot be
// released safely.
bool redzone_check(void *naddr);
void redzone_mem_add(void *naddr);
void redzone_mem_free(void *naddr);
void redzone_mem_check(void);
// Release-time work of a guarded block: the check, its history entries and
// its share of the extra memory; the block start, or null when the header
// is unusable (the block is then kept).
void *redzone_release(void *naddr);

extern int debug_bloatometer;      // tunable debug.bloatometer
extern struct mtx bloato_lock;
inline constexpr int BLOAT_MAX_TYPES = 300;
inline constexpr int BLOAT_CLASSES = 20;

struct bloat_bucket {
	uint32_t allocs;
	uint32_t inuse;
	uint32_t lowuse;
	uint32_t slack;
};
struct bloat_row {
	struct bloat_bucket bucket[BLOAT_CLASSES];
	const char *name;
};
extern struct bloat_row stats[BLOAT_MAX_TYPES];
extern int mtype_index;

void bloatm_stat(struct malloc_type *mtp, void *addr, int indx, u_long req, u_long size, u_long lower);
void bloatf_stat(void *addr, u_long size, int indx, int slot);

#endif
