// User mutexes: a word taken by several threads in turn through the
// kernel, the contested word's hand-over to one or more waiters, time-outs,
// the refusals (EPERM, EBUSY, EINVAL, EFAULT), a wait on a word that
// holds another value, a thread's exit waking its joiner, a wake-up that
// meets a timed-out waiter passed on to the other one, and two processes
// meeting on a word of a shared mapping (and not on a private one).
#include <string.h>
#include "checks.h"

extern char __tdata_start[], __tdata_end[], __tls_size[];

#define NSLOTS 4
#define STACK 16384
#define TLS_ROOM 1024

struct thr_param {
	uint32_t start, arg, stack_base, stack_size, tls_base, tls_size, child_tid, parent_tid, flags, cpu;
	uint8_t spare[16];
};
_Static_assert(sizeof(struct thr_param) == THR_PARAM_LEN, "thr_new's record");

static char stacks[NSLOTS][STACK] __attribute__((aligned(8)));
static char tls[NSLOTS][TLS_ROOM] __attribute__((aligned(8)));
static int32_t tids[NSLOTS];
static volatile uint32_t done[NSLOTS];

static int32_t self(void)
{
	int32_t me = 0;
	__sys_thr_self(&me);
	return me;
}

static void finish(void *arg)
{
	__sys_thr_exit((int32_t *)&done[(int)arg]);
	for (;;)
		;
}

static int spawn(int slot, void (*fn)(void *))
{
	char *t = tls[slot];
	size_t init = (size_t)(__tdata_end - __tdata_start);
	memcpy(t + 8, __tdata_start, init);
	memset(t + 8 + init, 0, (size_t)__tls_size - init);
	done[slot] = 0;
	tids[slot] = 0;
	struct thr_param p = {(uint32_t)fn, (uint32_t)slot, (uint32_t)stacks[slot], STACK, (uint32_t)t,
		(uint32_t)__tls_size, (uint32_t)&tids[slot], 0, 0, 0, {0}};
	return __sys_thr_new(&p, sizeof(p));
}

// A join through the exit word: the thread's exit wakes the wait.
static int join(int slot)
{
	struct umtx_time limit = {10, 0};
	while (done[slot] == 0) {
		int e = umtx_wait(&done[slot], 0, &limit);
		if (e != 0 && e != EINTR)
			return e;
	}
	// Gone from the kernel too, not only marked.
	for (int i = 0; i < 1000 && !(__sys_thr_kill(tids[slot], 0) == -1 && errno == ESRCH); i++)
		sleep_ms(1);
	return 0;
}

static void wait_for(volatile uint32_t *word, uint32_t bits)
{
	for (int i = 0; i < 4000 && (*word & bits) != bits; i++)
		sleep_ms(1);
}

static void refusals(void)
{
	static volatile uint32_t w;
	int32_t me = self();
	w = 0;
	check(__sys__umtx_lock((void *)&w) == 0 && w == (uint32_t)me, "_umtx_lock of a free word: the caller's id");
	check(__sys__umtx_unlock((void *)&w) == 0 && w == 0, "_umtx_unlock: the word free again");
	w = UMTX_CONTESTED;
	check(umtx_lock(&w, (uint32_t)me) == 0 && w == ((uint32_t)me | UMTX_CONTESTED),
		"a word holding only the contested bit is taken at once, still contested");
	check(umtx_unlock(&w, (uint32_t)me) == 0 && w == 0, "its unlock with no waiter leaves it free");
	w = 12345;
	check(umtx_unlock(&w, (uint32_t)me) == EPERM && w == 12345, "unlock of another's word: EPERM");
	check(umtx_trylock(&w, (uint32_t)me) == EBUSY && w == 12345, "try-lock of an owned word: EBUSY");
	check(__sys__umtx_unlock((void *)&w) == -1 && errno == EPERM, "_umtx_unlock of another's word: EPERM");
	check(umtx_wait(&w, 99, 0) == 0, "a wait for a value the word does not hold returns at once");
	check(umtx_wake(&w, 1) == 0 && umtx_wake(&w, 0) == 0, "a wake with nobody waiting: 0");
	check(__sys__umtx_op((void *)&w, 5, 0, 0, 0) == -1 && errno == EINVAL, "operation 5: EINVAL");
	check(__sys__umtx_op((void *)&w, -1, 0, 0, 0) == -1 && errno == EINVAL, "operation -1: EINVAL");
	check(__sys__umtx_lock((void *)8) == -1 && errno == EFAULT, "_umtx_lock of an unmapped word: EFAULT");
	check(umtx_wait((volatile uint32_t *)8, 0, 0) == EFAULT, "a wait on an unmapped word: EFAULT");
	static const uint32_t rodata = 0;
	check(umtx_wait((volatile uint32_t *)&rodata, 0, 0) == EFAULT, "a wait on a read-only word: EFAULT");
	struct umtx_time bad = {0, 1000000000};
	check(umtx_timedlock(&w, (uint32_t)me, &bad) == EINVAL, "a time-out of 1000000000 ns: EINVAL");
	bad.nsec = -1;
	check(umtx_wait(&w, 12345, &bad) == EINVAL, "a time-out of -1 ns: EINVAL");
	check(umtx_wait(&w, 12345, (const struct umtx_time *)8) == EFAULT, "an unmapped time-out: EFAULT");
}

static void timeouts(void)
{
	static volatile uint32_t w;
	w = 12345;
	struct umtx_time t = {0, 50000000};
	check(umtx_timedlock(&w, (uint32_t)self(), &t) == ETIMEDOUT && w == (12345 | UMTX_CONTESTED),
		"a timed lock of an owned word: ETIMEDOUT, the word marked contested");
	w = 7;
	check(umtx_wait(&w, 7, &t) == ETIMEDOUT, "a timed wait nobody wakes: ETIMEDOUT");
	struct umtx_time zero = {0, 0};
	check(umtx_wait(&w, 7, &zero) == ETIMEDOUT, "a wait with a zero time-out: ETIMEDOUT");
	check(umtx_trylock(&w, 1) == EBUSY, "try-lock with no time-out: EBUSY");
}

// Contention: each thread adds to the counter inside the lock, with a
// pause that lets the others find it taken.
#define ROUNDS 200
static volatile uint32_t counter_lock;
static volatile uint32_t counter, inside, overlaps;

static void adder(void *arg)
{
	uint32_t me = (uint32_t)self();
	for (int i = 0; i < ROUNDS; i++) {
		if (umtx_lock(&counter_lock, me) != 0)
			overlaps++;
		if (++inside != 1)
			overlaps++;
		uint32_t c = counter;
		if (i % 8 == 0)
			sleep_ms(1);
		counter = c + 1;
		inside--;
		if (umtx_unlock(&counter_lock, me) != 0)
			overlaps++;
	}
	finish(arg);
}

static void contention(void)
{
	counter_lock = 0;
	counter = inside = overlaps = 0;
	int ok = 1;
	for (int i = 0; i < 3; i++)
		ok = ok && spawn(i, adder) == 0;
	check(ok, "three threads on one lock");
	for (int i = 0; i < 3; i++)
		join(i);
	check(counter == 3 * ROUNDS && overlaps == 0, "every increment inside the lock, one thread at a time");
	check(counter_lock == 0, "the word is free at the end");
}

// Atomicity of the user-mode swap: four threads hammer one word without
// pausing while the main thread forks, so that the word's page is
// copy-on-write again and again: the swap's load or store then faults
// into the kernel, where the clock may switch to another thread. A swap
// resumed from the middle instead of its start would let two threads
// hold the word and lose an increment.
#define HAMMER_ROUNDS 20000
// The word alone on its page: every fault on that page after a fork is
// then a swap's store.
static volatile uint32_t hammer_word __attribute__((aligned(4096)));
static volatile uint32_t hammer_count __attribute__((aligned(4096)));
static volatile uint32_t hammer_inside, hammer_bad, hammer_left;

static void hammerer(void *arg)
{
	uint32_t me = (uint32_t)self();
	for (int i = 0; i < HAMMER_ROUNDS; i++) {
		if (umtx_lock(&hammer_word, me) != 0)
			hammer_bad++;
		if (++hammer_inside != 1)
			hammer_bad++;
		hammer_count++;
		hammer_inside--;
		if (umtx_unlock(&hammer_word, me) != 0)
			hammer_bad++;
	}
	hammer_left--;
	finish(arg);
}

static void hammer(void)
{
	hammer_word = hammer_count = hammer_inside = hammer_bad = 0;
	hammer_left = NSLOTS;
	int ok = 1;
	for (int i = 0; i < NSLOTS; i++)
		ok = ok && spawn(i, hammerer) == 0;
	check(ok, "four threads hammer one word");
	int forks = 0;
	while (hammer_left != 0 && forks < 2000) {
		int pid = __sys_fork();
		if (pid == 0)
			_exit(0);
		if (pid > 0)
			__sys_wait4(pid, 0, 0, 0);
		forks++;
	}
	for (int i = 0; i < NSLOTS; i++)
		join(i);
	check(hammer_count == NSLOTS * HAMMER_ROUNDS && hammer_bad == 0 && hammer_word == 0,
		"no increment lost while forks make the word's page fault");
	if (hammer_count != NSLOTS * HAMMER_ROUNDS || hammer_bad != 0)
		say("count %u of %u, %u overlaps, %d forks", (unsigned)hammer_count, NSLOTS * HAMMER_ROUNDS,
		    (unsigned)hammer_bad, forks);
}

// The hand-over of a contested word: with one waiter the unlock leaves it
// plain, so the waiter takes it as a plain word; with two it stays
// contested for the next owner.
static volatile uint32_t hand;
static volatile uint32_t seen[NSLOTS];

static void taker(void *arg)
{
	int slot = (int)arg;
	uint32_t me = (uint32_t)self();
	if (umtx_lock(&hand, me) == 0) {
		seen[slot] = hand;
		umtx_unlock(&hand, me);
	}
	finish(arg);
}

static void handover(void)
{
	uint32_t me = (uint32_t)self();
	hand = me;
	seen[0] = seen[1] = 0;
	check(spawn(0, taker) == 0, "a waiter for an owned word");
	wait_for(&hand, UMTX_CONTESTED);
	sleep_ms(20);
	check(hand == (me | UMTX_CONTESTED), "the waiter marked the word contested");
	check(umtx_unlock(&hand, me) == 0, "unlock of the contested word");
	join(0);
	check(seen[0] == (uint32_t)tids[0], "one waiter: it took a plain word (the unlock stored 0)");

	hand = me;
	check(spawn(0, taker) == 0 && spawn(1, taker) == 0, "two waiters");
	wait_for(&hand, UMTX_CONTESTED);
	sleep_ms(50);
	check(umtx_unlock(&hand, me) == 0, "unlock with two waiters");
	join(0);
	join(1);
	uint32_t first = seen[0] & UMTX_CONTESTED ? seen[0] : seen[1];
	check((first & UMTX_CONTESTED) && (first & ~UMTX_CONTESTED) != 0,
		"two waiters: the first to take it found it still contested");
	check(hand == 0, "both came and went, the word free");
}

// A thread's exit word: thr_exit stores 1 and wakes the wait on it.
static void quitter(void *arg)
{
	sleep_ms(30);
	finish(arg);
}

static void exit_wakes(void)
{
	check(spawn(2, quitter) == 0, "a thread that exits");
	struct umtx_time limit = {10, 0};
	int e = umtx_wait(&done[2], 0, &limit);
	check(e == 0 && done[2] == 1, "thr_exit woke the wait on its word, which holds 1");
	join(2);
}

// A wake-up for one waiter that finds the timed waiter already timed out
// must reach the other waiter, whichever of them the kernel took first.
static volatile uint32_t pass_word;
static volatile int32_t timed_result, patient_result;

static void timed_waiter(void *arg)
{
	struct umtx_time t = {0, 20000000};
	timed_result = umtx_wait(&pass_word, 0, &t);
	finish(arg);
}

static void patient_waiter(void *arg)
{
	struct umtx_time t = {5, 0};
	patient_result = umtx_wait(&pass_word, 0, &t);
	finish(arg);
}

static void passed_on(void)
{
	int ok = 1;
	for (int round = 0; round < 8 && ok; round++) {
		pass_word = 0;
		timed_result = patient_result = -1;
		// The timed waiter first on the queue: the wake-up is its.
		ok = spawn(1, timed_waiter) == 0;
		sleep_ms(2);
		ok = ok && spawn(0, patient_waiter) == 0;
		// About when the timed waiter's time runs out.
		sleep_ms(14 + round);
		umtx_wake(&pass_word, 1);
		join(1);
		sleep_ms(20);
		if (patient_result == -1) {
			// The timed waiter took the wake-up: wake the other now.
			pass_word = 1;
			umtx_wake(&pass_word, 1);
		}
		join(0);
		// A timed-out waiter's wake-up is never lost: either it took
		// it (0) or the other waiter did.
		ok = ok && (timed_result == 0 || timed_result == ETIMEDOUT) && patient_result == 0 &&
		    !(timed_result == ETIMEDOUT && pass_word == 1);
		if (!ok)
			say("round %d: timed %d, patient %d, word %u", round, (int)timed_result, (int)patient_result,
			    (unsigned)pass_word);
	}
	check(ok, "a wake-up meeting a timed-out waiter reaches the other waiter");
}

// Two processes: a shared mapping's word is one word for both, a private
// one's is each process's own.
static void processes(void)
{
	volatile uint32_t *m = __sys_mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1, 0, 0);
	volatile uint32_t *priv = __sys_mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0, 0);
	if (m == (void *)-1 || priv == (void *)-1) {
		check(0, "mappings");
		return;
	}
	m[0] = m[1] = 0;
	priv[0] = 0;
	uint32_t me = (uint32_t)self();
	check(umtx_lock(&m[0], me) == 0, "the parent takes the shared word");
	int fd[2];
	int pid = fork_piped(fd);
	if (pid == 0) {
		uint32_t child = (uint32_t)self();
		struct umtx_time limit = {5, 0}, short_wait = {0, 200000000};
		int r = 0;
		// The parent's wake of the private word is not for this one.
		if (umtx_wait(&priv[0], 0, &short_wait) != ETIMEDOUT)
			r |= 1;
		// The lock the parent holds: taken once the parent's unlock
		// hands it over.
		if (umtx_timedlock(&m[0], child, &limit) != 0 || (m[0] & ~UMTX_CONTESTED) != child)
			r |= 2;
		umtx_unlock(&m[0], child);
		// Then a wait the parent's store and wake ends.
		m[1] = 1;
		umtx_wake(&m[1], 1);
		while (m[1] == 1)
			if (umtx_wait(&m[1], 1, &limit) == ETIMEDOUT)
				break;
		if (m[1] != 2)
			r |= 4;
		__sys_write(fd[1], "x", 1);
		_exit(r);
	}
	// The child's private word wait must not be ended by this wake.
	sleep_ms(50);
	umtx_wake(&priv[0], 1);
	wait_for(&m[0], UMTX_CONTESTED);
	check((m[0] & UMTX_CONTESTED) != 0, "the child waits for the shared word: it is marked");
	sleep_ms(300);
	check(umtx_unlock(&m[0], me) == 0, "the parent's unlock hands it to the child");
	struct umtx_time limit = {5, 0};
	while (m[1] != 1)
		if (umtx_wait(&m[1], 0, &limit) == ETIMEDOUT)
			break;
	check(m[1] == 1, "the child's wake of the shared word reached the parent");
	m[1] = 2;
	umtx_wake(&m[1], 1);
	int status = -1;
	__sys_wait4(pid, &status, 0, 0);
	__sys_close(fd[0]);
	check((status & 0xff7f) == 0, "the child: the private word its own, the shared lock and wait one for both");
	if (status != 0)
		say("child status %x", status);
}

int main(void)
{
	refusals();
	timeouts();
	contention();
	hammer();
	handover();
	exit_wakes();
	passed_on();
	processes();
	return checks_done("umtx");
}
