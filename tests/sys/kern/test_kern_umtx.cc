// User mutexes from the kernel's side: the chain a key hashes to, keys of
// private and shared memory, the wake of up to n waiters on one key only,
// the busy flag a second decision sleeps on, and the end of a wait that
// raced a wake-up. Threads contending through the calls are
// usr/tests/umtx.
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/syscall.h"
#include "sys/umtx.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"

namespace {

struct umtx_key priv_key(uvaddr_t addr, pid_t pid)
{
	struct umtx_key k = {};
	k.type = UMTX_KEY_PRIVATE;
	k.info.priv.addr = addr;
	k.info.priv.pid = pid;
	return k;
}

struct umtx_key shared_key(uintptr_t object, uint64_t offset)
{
	struct umtx_key k = {};
	k.type = UMTX_KEY_SHARED;
	k.info.shared.object = (struct vm_object *)object;
	k.info.shared.offset = offset;
	return k;
}

// Records queued by hand on their chain, for threads that never sleep.
struct fake_waiter {
	struct umtx_q uq;
	void queue(const struct umtx_key &k)
	{
		uq = {};
		uq.uq_key = k;
		uq.uq_thread = curthread;
		umtxq_insert(&uq);
	}
};

} // namespace

KTEST(Umtx, ChainOfAKeyIgnoresItsType)
{
	struct {
		struct umtx_key key;
		uint32_t chain;
	} cases[] = {
		// (0x1000 + 5) x 0x9e370001 = 0x87131005 (mod 2^32): top 7 bits 67.
		{priv_key(0x1000, 5), 67},
		{shared_key(0x1000, 5), 67},
		{priv_key(0x1005, 0), 67},
		{priv_key(0, 0), 0},
		// Only the low 32 bits of a position take part.
		{shared_key(0x1000, 0x100000005ull), 67},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(umtxq_hash(&c.key), c.chain);
	for (uvaddr_t a = 0x1000; a < 0x1000 + 4096 * 64; a += 4) {
		struct umtx_key k = priv_key(a, 1);
		KT_EXPECT_LT(umtxq_hash(&k), (uint32_t)UMTX_CHAINS);
	}
	// One chain, different words.
	struct umtx_key a = priv_key(0x1000, 5), b = priv_key(0x1005, 0), c = shared_key(0x1000, 5);
	KT_EXPECT_TRUE(umtx_key_match(&a, &a));
	KT_EXPECT_FALSE(umtx_key_match(&a, &b));
	KT_EXPECT_FALSE(umtx_key_match(&a, &c));
	for (int i = 0; i < UMTX_CHAINS; i++)
		KT_EXPECT_STREQ(mtx_name(&umtxq_chains[i].uc_lock), "umtxq_lock");
}

KTEST(Umtx, KeysOfPrivateAndSharedMemory)
{
	struct thread *td = curthread;
	uvaddr_t priv = kt_umem(2 * PAGE_SIZE), shared = kt_umem(2 * PAGE_SIZE);
	struct vmspace *vm = td->td_proc->p_vmspace;
	KT_ASSERT_EQ(vm_map_inherit(vm, shared, shared + 2 * PAGE_SIZE, VM_INHERIT_SHARE), KERN_SUCCESS);
	struct umtx_key k1, k2;
	KT_ASSERT_EQ(umtx_key_get(td, priv + 8, &k1), 0);
	KT_EXPECT_EQ(k1.type, UMTX_KEY_PRIVATE);
	KT_EXPECT_EQ(k1.info.priv.addr, priv + 8);
	KT_EXPECT_EQ(k1.info.priv.pid, td->td_proc->p_pid);
	umtx_key_release(&k1);
	// A shared range untouched so far gets its object at the look-up.
	KT_ASSERT_EQ(umtx_key_get(td, shared + PAGE_SIZE + 12, &k1), 0);
	KT_ASSERT_EQ(umtx_key_get(td, shared + PAGE_SIZE + 12, &k2), 0);
	struct vm_map_entry *e = vm_map_lookup_entry(vm, shared);
	KT_ASSERT_TRUE(e != nullptr && e->object != nullptr);
	KT_EXPECT_EQ(k1.type, UMTX_KEY_SHARED);
	KT_EXPECT_TRUE(k1.info.shared.object == e->object);
	KT_EXPECT_EQ(k1.info.shared.offset, (e->offset << PAGE_SHIFT) + PAGE_SIZE + 12);
	KT_EXPECT_TRUE(umtx_key_match(&k1, &k2));
	umtx_key_release(&k1);
	umtx_key_release(&k2);
	KT_EXPECT_TRUE(k1.info.shared.object == nullptr);
	// Not mapped for writing.
	uvaddr_t ro = kt_umem(PAGE_SIZE);
	KT_ASSERT_EQ(vm_map_protect(vm, ro, ro + PAGE_SIZE, VM_PROT_READ, false), KERN_SUCCESS);
	for (uvaddr_t a : {(uvaddr_t)0, (uvaddr_t)8, ro, (uvaddr_t)VM_MAXUSER_ADDRESS, (uvaddr_t)0xfffffffc})
		KT_EXPECT_EQ(umtx_key_get(td, a, &k1), EFAULT);
	// A wake on such an address wakes nobody and succeeds.
	KT_EXPECT_EQ(kern_umtx_wake(td, 8, 1), 0);
}

KTEST(Umtx, SignalWakesUpToNOfItsKeyOnly)
{
	struct umtx_key a = priv_key(0x1000, 5), b = priv_key(0x1005, 0);
	struct {
		int n;
		int woken;
	} cases[] = {{0, 1}, {-3, 1}, {1, 1}, {2, 2}, {3, 3}, {10, 3}};
	for (const auto &c : cases) {
		fake_waiter wa[3], wb;
		mtx_lock(&umtxq_getchain(&a)->uc_lock);
		for (auto &w : wa)
			w.queue(a);
		wb.queue(b);
		KT_EXPECT_EQ(umtxq_signal(&a, c.n), c.woken);
		// The first ones queued go first.
		for (int i = 0; i < 3; i++)
			KT_EXPECT_EQ(wa[i].uq.uq_flags & UQF_UMTXQ, i < c.woken ? 0 : UQF_UMTXQ);
		KT_EXPECT_EQ(wb.uq.uq_flags & UQF_UMTXQ, UQF_UMTXQ);
		for (auto &w : wa)
			umtxq_remove(&w.uq);
		umtxq_remove(&wb.uq);
		KT_EXPECT_TRUE(TAILQ_EMPTY(&umtxq_getchain(&a)->uc_queue));
		mtx_unlock(&umtxq_getchain(&a)->uc_lock);
	}
}

// A wait that slept: still queued, it leaves with its own result; taken
// off by a wake-up while its sleep ended in an error, it hands that
// wake-up on, and counts as woken when there is nobody to hand it to.
KTEST(Umtx, WaitEndPassesOnARacedWakeup)
{
	struct umtx_key k = priv_key(0x2000, 7);
	struct {
		bool queued;      // the waiter's record still on the queue
		bool other;       // a second waiter on the key
		int error;        // the sleep's result
		int result;
		bool other_woken;
	} cases[] = {
		{true, true, EWOULDBLOCK, EWOULDBLOCK, false},
		{true, false, ERESTART, ERESTART, false},
		{false, true, 0, 0, false},
		{false, true, EWOULDBLOCK, EWOULDBLOCK, true},
		{false, true, EINTR, EINTR, true},
		{false, false, EWOULDBLOCK, 0, false},
		{false, false, EINTR, 0, false},
	};
	struct mtx *m = &umtxq_getchain(&k)->uc_lock;
	for (const auto &c : cases) {
		fake_waiter me, other;
		mtx_lock(m);
		me.queue(k);
		if (c.other)
			other.queue(k);
		if (!c.queued)
			umtxq_remove(&me.uq);     // as the wake-up did
		KT_EXPECT_EQ(umtxq_wait_end(&me.uq, c.error), c.result);
		KT_EXPECT_EQ(me.uq.uq_flags & UQF_UMTXQ, 0);
		if (c.other) {
			KT_EXPECT_EQ((other.uq.uq_flags & UQF_UMTXQ) == 0, c.other_woken);
			umtxq_remove(&other.uq);
		}
		mtx_unlock(m);
	}
}

namespace {

struct busy_race {
	struct umtx_key key;
	volatile int stage;
};

void busy_second(void *arg)
{
	auto *r = static_cast<busy_race *>(arg);
	struct mtx *m = &umtxq_getchain(&r->key)->uc_lock;
	mtx_lock(m);
	r->stage = 1;
	umtxq_busy(&r->key);
	r->stage = 2;
	umtxq_unbusy(&r->key);
	mtx_unlock(m);
	r->stage = 3;
	kthread_exit(0);
}

} // namespace

// A second decision on a busy chain sleeps on "umtxq_busy" until the first
// gives the flag back; the chain's mutex is free meanwhile.
KTEST(Umtx, BusyChainHoldsTheSecondDecision)
{
	static busy_race r;
	r.key = priv_key(0x3000, 9);
	r.stage = 0;
	struct umtxq_chain *uc = umtxq_getchain(&r.key);
	mtx_lock(&uc->uc_lock);
	umtxq_busy(&r.key);
	mtx_unlock(&uc->uc_lock);
	struct proc *p;
	KT_ASSERT_EQ(kthread_create(busy_second, &r, &p, 0, 0, "umtxbusy"), 0);
	for (int i = 0; i < 1000 && !(r.stage == 1 && (uc->uc_flags & UCF_WANT)); i++)
		pause("umtxt", 1);
	KT_EXPECT_EQ(r.stage, 1);
	KT_EXPECT_EQ(uc->uc_flags, UCF_BUSY | UCF_WANT);
	KT_EXPECT_STREQ(FIRST_THREAD_IN_PROC(p)->td_wmesg, "umtxq_busy");
	KT_EXPECT_EQ(mtx_trylock(&uc->uc_lock), 1);
	umtxq_unbusy(&r.key);
	mtx_unlock(&uc->uc_lock);
	for (int i = 0; i < 1000 && r.stage != 3; i++)
		pause("umtxt", 1);
	KT_EXPECT_EQ(r.stage, 3);
	KT_EXPECT_EQ(uc->uc_flags, 0);
}

// Through the calls, from a caller whose user side is the test: the word's
// states after each, and the refusals.
KTEST(Umtx, CallsOnOneThreadsWord)
{
	struct thread *td = curthread;
	uvaddr_t w = kt_umem(8), ts = w + 4;
	auto word = [&] {
		uint32_t v = 0;
		copyin(w, &v, 4);
		return v;
	};
	auto set = [&](uint32_t v) { copyout(&v, w, 4); };
	uint32_t me = (uint32_t)td->td_tid;
	set(UMTX_CONTESTED);
	KT_EXPECT_EQ(kt_sc(SYS__umtx_lock, {(register_t)w}), 0);
	KT_EXPECT_EQ(word(), me | UMTX_CONTESTED);
	KT_EXPECT_EQ(kt_sc(SYS__umtx_unlock, {(register_t)w}), 0);
	KT_EXPECT_EQ(word(), 0u);
	set(me + 1);
	KT_EXPECT_EQ(kt_sc(SYS__umtx_unlock, {(register_t)w}), EPERM);
	KT_EXPECT_EQ(kt_sc(SYS__umtx_op, {(register_t)w, (register_t)UMTX_OP_TRYLOCK, (register_t)me, 0, 0}), EBUSY);
	KT_EXPECT_EQ(word(), me + 1);
	KT_EXPECT_EQ(kt_sc(SYS__umtx_op, {(register_t)w, (register_t)UMTX_OP_WAIT, (register_t)me, 0, 0}), 0);
	// An owner id with every bit: a word that reads -1 is not a fault.
	set(0xffffffffu);
	KT_EXPECT_EQ(kt_sc(SYS__umtx_op, {(register_t)w, (register_t)UMTX_OP_UNLOCK, 0x7fffffff, 0, 0}), 0);
	KT_EXPECT_EQ(word(), 0u);
	// Time-outs: a zero one times out, a bad one is refused before the
	// word is looked at.
	set(me + 1);
	uint32_t t[2] = {0, 0};
	copyout(t, ts, 8);
	KT_EXPECT_EQ(kt_sc(SYS__umtx_op, {(register_t)w, (register_t)UMTX_OP_LOCK, (register_t)me, 0, (register_t)ts}),
	    ETIMEDOUT);
	KT_EXPECT_EQ(word(), (me + 1) | UMTX_CONTESTED);
	t[1] = 1000000000;
	copyout(t, ts, 8);
	KT_EXPECT_EQ(kt_sc(SYS__umtx_op, {(register_t)8, (register_t)UMTX_OP_WAIT, 0, 0, (register_t)ts}), EINVAL);
	KT_EXPECT_EQ(kt_sc(SYS__umtx_op, {(register_t)w, 5, 0, 0, 0}), EINVAL);
	// A word across a page's end is no word to swap.
	uvaddr_t pg = kt_umem(2 * PAGE_SIZE);
	KT_EXPECT_EQ(kt_sc(SYS__umtx_lock, {(register_t)(pg + PAGE_SIZE - 2)}), EFAULT);
	// No record left queued on any chain.
	for (int i = 0; i < UMTX_CHAINS; i++)
		KT_EXPECT_TRUE(TAILQ_EMPTY(&umtxq_chains[i].uc_queue));
}
