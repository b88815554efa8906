#ifndef _NETRTSOCK_RTSOCK_IFSTATE_ACKMEM_H_
#define _NETRTSOCK_RTSOCK_IFSTATE_ACKMEM_H_

// Kernel-user acknowledgement memory: a 512 KB area per process, mapped
// read-only into it, of 8-byte entries the kernel moves from awaiting to
// acknowledged as the daemon's changes reach every consumer; a kernel-event
// filter counts the acknowledged entries not yet released.
//
// Entry (little-endian): word 0 bits 0-3 state, bits 4-31 the next free
// entry's byte offset while free; word 1 the binding: an opaque nonzero
// handle while the entry waits for a record (never a kernel address).
//
// Locks: the area table and the areas are guarded by Giant; an area's
// entries are written with the owning process found (and locked) by pid.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/sys/event.h"
#include "sys/sys/types.h"

struct proc;
struct knote;

inline constexpr uint32_t KUACK_AREA_SIZE = 0x80000;
inline constexpr uint32_t KUACK_ENTRIES = KUACK_AREA_SIZE / 8;
inline constexpr uint32_t KUACK_FREE = 0, KUACK_ALLOCATED = 1, KUACK_AWAIT = 2, KUACK_ACKED = 3,
			  KUACK_RESERVED = 15;
inline constexpr int16_t EVFILT_KUACK = -10;
inline constexpr long KUACK_HINT = 0x4000000;

// ku_ack_stats, in order.
struct ku_ack_stats_t {
	uint32_t req, ack, ind_sent, del, freeinval, freeawait, ackinval, setinval, negcount, ackedtoawait,
	    freed, calls_freed;
};
extern struct ku_ack_stats_t ku_ack_stats;

// The identity a delete of an acknowledged object carries.
struct ku_ack_ident {
	uint32_t pid;
	uint32_t ack_offset;
};

// The area: created by "vm.kuackmem" (write 2), torn down at exit and exec.
int kuackmem_create(struct proc *p, uvaddr_t *uvap);
void kuackmem_detach(struct proc *p);
void kuackmem_init(struct proc *p, uvaddr_t base, uint32_t length);
void clean_ack_mem(struct proc *p);

int proc_needs_ack(struct proc *p);
int kuackmem_ackentry_alloc_check(struct proc *p);
int set_ack_expected(struct proc *p, struct rts_ifstate *ifs);
void kuackmem_ackentry_set_await(struct proc *p, uint32_t offset);
uint16_t ifstate_ack_index_get(struct rts_ifstate *ifs);
uint32_t kuackmem_ackentry_ack(struct proc *p, uint32_t offset);
int ifstate_ack_notify(struct rts_ifstate *ifs);
int ku_ackentry_clear(const struct ku_ack_ident *ident);
// Releases n entry indexes as "vm.kuackmemrel" does; 0 or EINVAL.
int kuackmem_release(struct proc *p, const uint32_t *idx, uint32_t n);
void kuackmem_ack_offset_set_on_ifstate_delete(struct rts_ifstate *ifs);
// Clears an entry's record binding (none: nothing).
void ackmem_update(struct rts_ifstate **bound);
// An entry's state as the process sees it (tests and diagnostics); -1 when
// the process has no area or the index is out of range.
int kuackmem_entry_state(struct proc *p, uint32_t index);

// The kernel-event filter -10.
extern const struct filterops ack_filtops;
int filt_ackattach(struct knote *kn);
void filt_ackdetach(struct knote *kn);
int filt_ackevent(struct knote *kn, long hint);

// Diagnostic ring of records freed with an entry still set.
struct kuackmem_fr_entry {
	int32_t reason;
	uint32_t record, entry;   // low words of the record and entry identities
	uint8_t entry_bytes[8];
	uint8_t ident[12];
	uint32_t pid;
	uint32_t proc;
	uint32_t stack[20];
};
static_assert(sizeof(struct kuackmem_fr_entry) == 120);
extern struct kuackmem_fr_entry kuackmem_fr_entries[5];
extern uint32_t kuackmem_fr_write_index, kuackmem_fr_wrapcnt;
extern uint32_t kuackmem_ack_stats[10];

#endif
