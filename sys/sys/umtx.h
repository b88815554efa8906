#ifndef _SYS_UMTX_H_
#define _SYS_UMTX_H_
// User-space mutexes (kern_umtx.cc): the kernel half of a lock word in user
// memory. Threads take and drop the word with compare-and-swap in user
// mode and call in only when it is contested; the kernel queues waiters by
// the word's identity, its address and process for private memory, its
// memory object and position for memory shared between processes.
#include "sys/queue.h"
#include "sys/types.h"
#include "sys/mutex.h"

#define UMTX_CONST(name, value) inline constexpr uint32_t name = (value);
#include "sys/sys/abi/umtx.def"
#undef UMTX_CONST

struct thread;
struct vm_object;

inline constexpr int UMTX_KEY_PRIVATE = 0;
inline constexpr int UMTX_KEY_SHARED = 1;

// A word's identity. A shared key holds a reference on its object for as
// long as it lives (umtx_key_release drops it).
struct umtx_key {
	int type;
	union {
		struct {
			uvaddr_t addr;
			pid_t pid;
		} priv;
		struct {
			struct vm_object *object;
			uint64_t offset;          // the word's position in the object
		} shared;
	} info;
};

inline constexpr int UQF_UMTXQ = 0x1;    // on its chain's queue

// A thread's wait record: one per thread, for its life.
struct umtx_q {
	TAILQ_ENTRY(umtx_q) uq_link;
	struct umtx_key uq_key;
	int uq_flags;
	struct thread *uq_thread;
	uvaddr_t uq_addr;
};

inline constexpr int UMTX_CHAINS = 128;
inline constexpr uint32_t UMTX_GOLDEN_RATIO_PRIME = 0x9e370001;
inline constexpr int UMTX_SHIFTS = 32 - 7;  // log2(UMTX_CHAINS) bits of the product

inline constexpr int UCF_BUSY = 0x1;     // a lock, unlock or wait decision is under way
inline constexpr int UCF_WANT = 0x2;     // someone sleeps for the busy flag

struct umtxq_chain {
	struct mtx uc_lock;
	TAILQ_HEAD(, umtx_q) uc_queue;
	int uc_flags;
};

extern struct umtxq_chain umtxq_chains[UMTX_CHAINS];

struct umtx_q *umtxq_alloc(void);
void umtxq_free(struct umtx_q *uq);
void umtxq_init_chains(void *);

// The chain index of a key: the type takes no part.
uint32_t umtxq_hash(const struct umtx_key *key);
bool umtx_key_match(const struct umtx_key *a, const struct umtx_key *b);
// The key of the word at addr in td's process: 0, or EFAULT when the
// address is not mapped for writing.
int umtx_key_get(struct thread *td, uvaddr_t addr, struct umtx_key *key);
void umtx_key_release(struct umtx_key *key);
// Wakes up to n waiters (at least one) with key, unlinking them; the
// number woken. The key's chain mutex is held.
int umtxq_signal(const struct umtx_key *key, int n);
// The chain of a key, its busy flag (taken and given back with the chain's
// mutex held; taking it may sleep) and its queue.
struct umtxq_chain *umtxq_getchain(const struct umtx_key *key);
void umtxq_busy(const struct umtx_key *key);
void umtxq_unbusy(const struct umtx_key *key);
void umtxq_insert(struct umtx_q *uq);
void umtxq_remove(struct umtx_q *uq);
// After a wait's sleep (chain mutex held): the record off the queue, and
// the wait's result; a wake-up that raced an error is passed on.
int umtxq_wait_end(struct umtx_q *uq, int error);

// Wakes up to n waiters (at least one when n <= 0) on the word at addr;
// 0 (an address without a key wakes nobody).
int kern_umtx_wake(struct thread *td, uvaddr_t addr, int n);

struct _umtx_lock_args {
	uvaddr_t umtx;
};
struct _umtx_unlock_args {
	uvaddr_t umtx;
};
struct _umtx_op_args {
	uvaddr_t umtx;
	register_t op;
	register_t id;
	uvaddr_t uaddr;
	uvaddr_t uaddr2;
};
int sys__umtx_lock(struct thread *td, struct _umtx_lock_args *uap);
int sys__umtx_unlock(struct thread *td, struct _umtx_unlock_args *uap);
int sys__umtx_op(struct thread *td, struct _umtx_op_args *uap);

#endif
