// User-space mutexes: waiter queues for lock words in user memory, hashed
// by the word's identity over 128 chains. A chain's mutex is never held
// across a user-memory access; its busy flag keeps the queue decision of
// one lock, unlock or wait whole while the mutex is dropped for them.
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/umtx.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"

MALLOC_DEFINE(M_UMTX, "umtx", "UMTX queue memory");

struct umtxq_chain umtxq_chains[UMTX_CHAINS];

struct umtx_q *umtxq_alloc(void) { return (struct umtx_q *)malloc(sizeof(struct umtx_q), M_UMTX, M_WAITOK | M_ZERO); }

void umtxq_free(struct umtx_q *uq) { free(uq, M_UMTX); }

void umtxq_init_chains(void *)
{
	for (int i = 0; i < UMTX_CHAINS; i++) {
		mtx_init(&umtxq_chains[i].uc_lock, "umtxq_lock", nullptr, MTX_DEF | MTX_DUPOK);
		TAILQ_INIT(&umtxq_chains[i].uc_queue);
		umtxq_chains[i].uc_flags = 0;
	}
	// Thread 0 comes from no zone; every other thread gets its record
	// with its sleep queue.
	if (thread0.td_umtxq == nullptr)
		thread0.td_umtxq = umtxq_alloc();
}
SYSINIT(umtx, SI_SUB_UMTX, SI_ORDER_MIDDLE, umtxq_init_chains, nullptr);

uint32_t umtxq_hash(const struct umtx_key *key)
{
	uint32_t n = key->type == UMTX_KEY_SHARED
	    ? (uint32_t)(uintptr_t)key->info.shared.object + (uint32_t)key->info.shared.offset
	    : (uint32_t)key->info.priv.addr + (uint32_t)key->info.priv.pid;
	return (n * UMTX_GOLDEN_RATIO_PRIME) >> UMTX_SHIFTS;
}

bool umtx_key_match(const struct umtx_key *a, const struct umtx_key *b)
{
	if (a->type != b->type)
		return false;
	if (a->type == UMTX_KEY_SHARED)
		return a->info.shared.object == b->info.shared.object && a->info.shared.offset == b->info.shared.offset;
	return a->info.priv.addr == b->info.priv.addr && a->info.priv.pid == b->info.priv.pid;
}

struct umtxq_chain *umtxq_getchain(const struct umtx_key *key) { return &umtxq_chains[umtxq_hash(key)]; }

// The chain's mutex is held; it may be dropped while the flag is waited for.
void umtxq_busy(const struct umtx_key *key)
{
	struct umtxq_chain *uc = umtxq_getchain(key);
	mtx_assert(&uc->uc_lock, MA_OWNED);
	while (uc->uc_flags & UCF_BUSY) {
		uc->uc_flags |= UCF_WANT;
		msleep(uc, &uc->uc_lock, 0, "umtxq_busy", 0);
	}
	uc->uc_flags |= UCF_BUSY;
}

void umtxq_unbusy(const struct umtx_key *key)
{
	struct umtxq_chain *uc = umtxq_getchain(key);
	mtx_assert(&uc->uc_lock, MA_OWNED);
	uc->uc_flags &= ~UCF_BUSY;
	if (uc->uc_flags & UCF_WANT) {
		uc->uc_flags &= ~UCF_WANT;
		wakeup(uc);
	}
}

void umtxq_insert(struct umtx_q *uq)
{
	struct umtxq_chain *uc = umtxq_getchain(&uq->uq_key);
	mtx_assert(&uc->uc_lock, MA_OWNED);
	TAILQ_INSERT_TAIL(&uc->uc_queue, uq, uq_link);
	uq->uq_flags |= UQF_UMTXQ;
}

void umtxq_remove(struct umtx_q *uq)
{
	struct umtxq_chain *uc = umtxq_getchain(&uq->uq_key);
	mtx_assert(&uc->uc_lock, MA_OWNED);
	if (uq->uq_flags & UQF_UMTXQ) {
		TAILQ_REMOVE(&uc->uc_queue, uq, uq_link);
		uq->uq_flags &= ~UQF_UMTXQ;
	}
}

namespace {

void umtxq_lock(const struct umtx_key *key) { mtx_lock(&umtxq_getchain(key)->uc_lock); }

void umtxq_unlock(const struct umtx_key *key) { mtx_unlock(&umtxq_getchain(key)->uc_lock); }

// Waiters on the key, counted up to 2: all an unlock needs to know.
int umtxq_count(const struct umtx_key *key)
{
	struct umtxq_chain *uc = umtxq_getchain(key);
	mtx_assert(&uc->uc_lock, MA_OWNED);
	int n = 0;
	struct umtx_q *uq;
	TAILQ_FOREACH(uq, &uc->uc_queue, uq_link) {
		if (umtx_key_match(&uq->uq_key, key) && ++n > 1)
			break;
	}
	return n;
}

// The word's user access, with a fault told apart from a word that holds
// -1: the value through *val, 0 or EFAULT. A compare-and-swap reaches the
// word's page for writing first and then compares and stores with nothing
// between that could sleep, so no other thread sees half of it.
int umtx_fetch(uvaddr_t addr, uint32_t *val)
{
	uint8_t b[4];
	if (copyin(addr, b, sizeof(b)) != 0)
		return EFAULT;
	*val = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
	return 0;
}

int umtx_cas(uvaddr_t addr, uint32_t old, uint32_t nv, uint32_t *found)
{
	struct vmspace *vm = curthread->td_proc->p_vmspace;
	// A word on a page boundary would need two pages at once.
	if (vm == nullptr || (addr & 3) != 0 || addr < VM_MIN_ADDRESS || addr >= VM_MAXUSER_ADDRESS)
		return EFAULT;
	uint8_t *k = (uint8_t *)pmap_user_translate(vm, addr, VM_PROT_WRITE);
	if (k == nullptr)
		return EFAULT;
	uint32_t cur = (uint32_t)k[0] | (uint32_t)k[1] << 8 | (uint32_t)k[2] << 16 | (uint32_t)k[3] << 24;
	if (cur == old) {
		for (int i = 0; i < 4; i++)
			k[i] = (uint8_t)(nv >> (8 * i));
		vm_note_write(vm, addr, 4);
	}
	*found = cur;
	return 0;
}

} // namespace

int umtx_key_get(struct thread *td, uvaddr_t addr, struct umtx_key *key)
{
	struct proc *p = td->td_proc;
	struct vmspace *vm = p->p_vmspace;
	if (vm == nullptr || addr < VM_MIN_ADDRESS || addr >= VM_MAXUSER_ADDRESS)
		return EFAULT;
	struct vm_map_entry *e = vm_map_lookup_entry(vm, addr);
	if (e == nullptr || !(e->protection & VM_PROT_WRITE))
		return EFAULT;
	if (e->inheritance == VM_INHERIT_SHARE) {
		// Looked up for writing: a shared range gets its object (or its
		// own copy of one it still shares copy-on-write) now, as the
		// first store would.
		if (e->object == nullptr || (e->eflags & MAP_ENTRY_NEEDS_COPY)) {
			if (vm_fault(vm, trunc_page(addr), VM_PROT_WRITE, VM_FAULT_DIRTY) != KERN_SUCCESS)
				return EFAULT;
			e = vm_map_lookup_entry(vm, addr);
			if (e == nullptr || e->object == nullptr)
				return EFAULT;
		}
		key->type = UMTX_KEY_SHARED;
		key->info.shared.object = e->object;
		key->info.shared.offset = (e->offset << PAGE_SHIFT) + (addr - e->start);
		vm_object_reference(e->object);
	} else {
		key->type = UMTX_KEY_PRIVATE;
		key->info.priv.addr = addr;
		key->info.priv.pid = p->p_pid;
	}
	return 0;
}

void umtx_key_release(struct umtx_key *key)
{
	if (key->type == UMTX_KEY_SHARED && key->info.shared.object != nullptr) {
		vm_object_deallocate(key->info.shared.object);
		key->info.shared.object = nullptr;
	}
}

int umtxq_signal(const struct umtx_key *key, int n)
{
	struct umtxq_chain *uc = umtxq_getchain(key);
	mtx_assert(&uc->uc_lock, MA_OWNED);
	int woken = 0;
	struct umtx_q *uq, *next;
	TAILQ_FOREACH_SAFE(uq, &uc->uc_queue, uq_link, next) {
		if (!umtx_key_match(&uq->uq_key, key))
			continue;
		umtxq_remove(uq);
		wakeup(uq->uq_thread);
		if (++woken >= n)
			break;
	}
	return woken;
}

// The end of a wait that slept: a record a concurrent wake-up already
// took off the queue was woken, so an error of the sleep (time-out or
// signal) must not swallow that wake-up: it goes to another waiter, and
// with none the wait counts as woken. The chain's mutex is held.
int umtxq_wait_end(struct umtx_q *uq, int error)
{
	if (uq->uq_flags & UQF_UMTXQ) {
		umtxq_remove(uq);
		return error;
	}
	if (error != 0 && umtxq_signal(&uq->uq_key, 1) == 0)
		error = 0;
	return error;
}

namespace {

int do_lock(struct thread *td, uvaddr_t addr, uint32_t id, int timo, bool try_only)
{
	struct umtx_q *uq = td->td_umtxq;
	int error = 0;
	for (;;) {
		uint32_t owner;
		if (umtx_cas(addr, UMTX_UNOWNED, id, &owner) != 0)
			return EFAULT;
		if (owner == UMTX_UNOWNED)
			return 0;
		// Unowned with waiters queued: taken, and still contested.
		if (owner == UMTX_CONTESTED) {
			uint32_t old;
			if (umtx_cas(addr, UMTX_CONTESTED, id | UMTX_CONTESTED, &old) != 0)
				return EFAULT;
			if (old == UMTX_CONTESTED)
				return 0;
			continue;
		}
		if (try_only)
			return EBUSY;
		// The last sleep's error, once the word has been tried again.
		if (error != 0)
			return error;
		if ((error = umtx_key_get(td, addr, &uq->uq_key)) != 0)
			return error;
		uq->uq_thread = td;
		uq->uq_addr = addr;
		umtxq_lock(&uq->uq_key);
		umtxq_busy(&uq->uq_key);
		umtxq_insert(uq);
		umtxq_unbusy(&uq->uq_key);
		umtxq_unlock(&uq->uq_key);

		// Mark the word so that its owner's unlock calls in.
		uint32_t old;
		if (umtx_cas(addr, owner, owner | UMTX_CONTESTED, &old) != 0) {
			umtxq_lock(&uq->uq_key);
			umtxq_busy(&uq->uq_key);
			umtxq_remove(uq);
			umtxq_unbusy(&uq->uq_key);
			umtxq_unlock(&uq->uq_key);
			umtx_key_release(&uq->uq_key);
			return EFAULT;
		}
		// An unlock between the two swaps has taken the record off the
		// queue already: try the word again without sleeping.
		umtxq_lock(&uq->uq_key);
		if (old == owner && (uq->uq_flags & UQF_UMTXQ))
			error = msleep(td, &umtxq_getchain(&uq->uq_key)->uc_lock, PCATCH, "umtx", timo);
		umtxq_busy(&uq->uq_key);
		umtxq_remove(uq);
		umtxq_unbusy(&uq->uq_key);
		umtxq_unlock(&uq->uq_key);
		umtx_key_release(&uq->uq_key);
		if (error == EWOULDBLOCK)
			error = ETIMEDOUT;
	}
}

int do_unlock(struct thread *td, uvaddr_t addr, uint32_t id)
{
	uint32_t owner;
	if (umtx_fetch(addr, &owner) != 0)
		return EFAULT;
	if ((owner & ~UMTX_CONTESTED) != id)
		return EPERM;
	uint32_t old;
	if (!(owner & UMTX_CONTESTED)) {
		if (umtx_cas(addr, owner, UMTX_UNOWNED, &old) != 0)
			return EFAULT;
		return old == owner ? 0 : EINVAL;
	}
	struct umtx_key key;
	int error = umtx_key_get(td, addr, &key);
	if (error != 0)
		return error;
	umtxq_lock(&key);
	umtxq_busy(&key);
	int count = umtxq_count(&key);
	umtxq_unlock(&key);
	// With one waiter at most, the word it will take is plain again;
	// with more, the next owner must still call in.
	error = umtx_cas(addr, owner, count <= 1 ? UMTX_UNOWNED : UMTX_CONTESTED, &old);
	umtxq_lock(&key);
	umtxq_signal(&key, 1);
	umtxq_unbusy(&key);
	umtxq_unlock(&key);
	umtx_key_release(&key);
	if (error != 0)
		return EFAULT;
	return old == owner ? 0 : EINVAL;
}

int do_wait(struct thread *td, uvaddr_t addr, uint32_t value, int timo)
{
	struct umtx_q *uq = td->td_umtxq;
	int error = umtx_key_get(td, addr, &uq->uq_key);
	if (error != 0)
		return error;
	uq->uq_thread = td;
	uq->uq_addr = addr;
	umtxq_lock(&uq->uq_key);
	umtxq_busy(&uq->uq_key);
	umtxq_insert(uq);
	umtxq_unbusy(&uq->uq_key);
	umtxq_unlock(&uq->uq_key);
	// Queued before the word is read: a store and wake after the read
	// finds the record and takes it off.
	uint32_t cur;
	error = umtx_fetch(addr, &cur);
	umtxq_lock(&uq->uq_key);
	if (error != 0 || cur != value) {
		umtxq_remove(uq);
	} else {
		struct mtx *m = &umtxq_getchain(&uq->uq_key)->uc_lock;
		while (error == 0 && (uq->uq_flags & UQF_UMTXQ))
			error = msleep(td, m, PCATCH, timo == 0 ? "ucond" : "ucondt", timo);
		error = umtxq_wait_end(uq, error);
	}
	umtxq_unlock(&uq->uq_key);
	umtx_key_release(&uq->uq_key);
	if (error == EWOULDBLOCK)
		error = ETIMEDOUT;
	return error;
}

// The time-out record at uaddr: 0, EFAULT or EINVAL.
int umtx_copyin_timeout(uvaddr_t uaddr, struct timespec *ts)
{
	uint8_t w[UMTX_TIMEOUT_LEN];
	int error = copyin(uaddr, w, sizeof(w));
	if (error != 0)
		return error;
	ts->tv_sec = (time_t)(int32_t)le32dec(w);
	ts->tv_nsec = (int32_t)le32dec(w + 4);
	if (ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000)
		return EINVAL;
	return 0;
}

// Repeats one timed step with the time left until the end time passes;
// a sleep a signal interrupts is not restarted (the time-out would start
// again): EINTR.
template <typename Step> int umtx_timed(const struct timespec *timeout, Step step)
{
	struct timespec end, now, left = *timeout;
	getnanouptime(&end);
	timespecadd(&end, timeout);
	int error;
	for (;;) {
		struct timeval tv = {left.tv_sec, left.tv_nsec / 1000};
		error = step(tvtohz(&tv));
		if (error != ETIMEDOUT)
			break;
		getnanouptime(&now);
		if (timespeccmp3(&now, &end) >= 0)
			break;
		left = end;
		timespecsub(&left, &now);
	}
	if (error == ERESTART)
		error = EINTR;
	return error;
}

} // namespace

int kern_umtx_wake(struct thread *td, uvaddr_t addr, int n)
{
	struct umtx_key key;
	if (umtx_key_get(td, addr, &key) != 0)
		return 0;
	umtxq_lock(&key);
	umtxq_signal(&key, n);
	umtxq_unlock(&key);
	umtx_key_release(&key);
	return 0;
}

int sys__umtx_lock(struct thread *td, struct _umtx_lock_args *uap)
{
	return do_lock(td, uap->umtx, (uint32_t)td->td_tid, 0, false);
}

int sys__umtx_unlock(struct thread *td, struct _umtx_unlock_args *uap)
{
	return do_unlock(td, uap->umtx, (uint32_t)td->td_tid);
}

int sys__umtx_op(struct thread *td, struct _umtx_op_args *uap)
{
	struct timespec timeout;
	int error;
	switch (uap->op) {
	case UMTX_OP_LOCK:
	case UMTX_OP_TRYLOCK: {
		bool try_only = uap->op == UMTX_OP_TRYLOCK;
		uint32_t id = (uint32_t)uap->id;
		if (uap->uaddr2 == 0)
			return do_lock(td, uap->umtx, id, 0, try_only);
		if ((error = umtx_copyin_timeout(uap->uaddr2, &timeout)) != 0)
			return error;
		return umtx_timed(&timeout, [&](int timo) { return do_lock(td, uap->umtx, id, timo, try_only); });
	}
	case UMTX_OP_UNLOCK:
		return do_unlock(td, uap->umtx, (uint32_t)uap->id);
	case UMTX_OP_WAIT: {
		uint32_t value = (uint32_t)uap->id;
		if (uap->uaddr2 == 0)
			return do_wait(td, uap->umtx, value, 0);
		if ((error = umtx_copyin_timeout(uap->uaddr2, &timeout)) != 0)
			return error;
		return umtx_timed(&timeout, [&](int timo) { return do_wait(td, uap->umtx, value, timo); });
	}
	case UMTX_OP_WAKE:
		return kern_umtx_wake(td, uap->umtx, uap->id);
	default:
		return EINVAL;
	}
}
