// Threads of one process: threads that share memory and run side by side,
// their ids, joins through the exit word, a signal to one thread and one
// to the process, suspend and wake, the user-context calls, the limits,
// and exit, exec, fork and a fatal signal of a process with threads.
#include <string.h>
#include "checks.h"

int __sys_execve(const char *path, char *const *argv, char *const *envp);

extern char __tdata_start[], __tdata_end[], __tls_size[];

#define NSLOTS 4
#define STACK 16384
#define TLS_ROOM 1024
#define UC_WORDS (UCONTEXT_LEN / 4)
#define MC(w) (UC_MCONTEXT / 4 + (w))

struct thr_param {
	uint32_t start, arg, stack_base, stack_size, tls_base, tls_size, child_tid, parent_tid, flags, cpu;
	uint8_t spare[16];
};
_Static_assert(sizeof(struct thr_param) == THR_PARAM_LEN, "thr_new's record");

static char stacks[NSLOTS][STACK] __attribute__((aligned(8)));
static char tls[NSLOTS][TLS_ROOM] __attribute__((aligned(8)));
static int32_t tids[NSLOTS], ptids[NSLOTS];
static int32_t done[NSLOTS];

static int errno_is(int r, int e) { return r == -1 && errno == e; }

static void finish(void *arg)
{
	__sys_thr_exit(&done[(int)arg]);
	for (;;)
		;
}

static int spawn_flags(int slot, void (*fn)(void *), int flags)
{
	char *t = tls[slot];
	size_t init = (size_t)(__tdata_end - __tdata_start);
	memcpy(t + 8, __tdata_start, init);
	memset(t + 8 + init, 0, (size_t)__tls_size - init);
	done[slot] = 0;
	tids[slot] = ptids[slot] = 0;
	struct thr_param p = {(uint32_t)fn, (uint32_t)slot, (uint32_t)stacks[slot], STACK, (uint32_t)t,
		(uint32_t)__tls_size, (uint32_t)&tids[slot], (uint32_t)&ptids[slot], (uint32_t)flags, 0, {0}};
	return __sys_thr_new(&p, sizeof(p));
}

static int spawn(int slot, void (*fn)(void *)) { return spawn_flags(slot, fn, 0); }

// Until the thread has set its exit word and is gone; 0, or -1 when it
// never finished.
static int join(int slot)
{
	for (int i = 0; i < 4000; i++) {
		if (*(volatile int32_t *)&done[slot] && errno_is(__sys_thr_kill(tids[slot], 0), ESRCH))
			return 0;
		sleep_ms(5);
	}
	return -1;
}

static int alone(void) { return errno_is(__sys_thr_kill(THR_KILL_ALL, 0), ESRCH); }

// Two threads that each wait in user mode for the other's store: they
// finish only if both run.
static volatile int flag_a, flag_b;
static volatile uint32_t spins_a, spins_b;

static void ping(void *arg)
{
	flag_a = 1;
	while (!flag_b)
		spins_a++;
	finish(arg);
}

static void pong(void *arg)
{
	while (!flag_a)
		spins_b++;
	flag_b = 1;
	finish(arg);
}

static void shared_memory(void)
{
	int32_t me = 0;
	check(__sys_thr_self(&me) == 0 && me >= 100000, "thr_self: an id from 100000 up");
	check(__sys_thr_self((int32_t *)8) == -1 && errno == EFAULT, "thr_self to an unmapped word: EFAULT");
	check(alone(), "thr_kill(-1, 0) with one thread: ESRCH");
	check((size_t)__tls_size + 8 <= TLS_ROOM, "TLS block fits");
	check(spawn(0, pong) == 0 && spawn(1, ping) == 0, "thr_new: two threads");
	check(tids[0] >= 100000 && tids[1] >= 100000 && tids[0] != tids[1] && tids[0] != me && tids[1] != me,
		"thr_new: ids of their own");
	check(ptids[0] == tids[0] && ptids[1] == tids[1], "thr_new: the parent's copy of the id");
	check(__sys_thr_kill(THR_KILL_ALL, 0) == 0, "thr_kill(-1, 0) with other threads: 0");
	check(join(0) == 0 && join(1) == 0, "both threads end (each saw the other's store)");
	check(flag_a && flag_b, "their stores reached the main thread");
	check(alone(), "after the joins only the main thread is left");
}

// Signals: one to a thread, one to the process that only one thread takes.
static volatile int32_t usr1_tid, usr2_tid;
static volatile int stop_waiter, woke;

static void on_usr1(int sig, void *info, void *ctx)
{
	(void)sig, (void)info, (void)ctx;
	int32_t me;
	__sys_thr_self(&me);
	usr1_tid = me;
}

static void on_usr2(int sig, void *info, void *ctx)
{
	(void)sig, (void)info, (void)ctx;
	int32_t me;
	__sys_thr_self(&me);
	usr2_tid = me;
}

static void waiter(void *arg)
{
	int32_t ts[2] = {0, 5000000};
	while (!stop_waiter)
		__sys_thr_suspend(ts);
	finish(arg);
}

static void sleeper(void *arg)
{
	// Only a wake-up ends an unlimited suspension.
	if (__sys_thr_suspend(NULL) == 0)
		woke = 1;
	finish(arg);
}

static void wait_for(volatile int32_t *word)
{
	for (int i = 0; i < 4000 && *word == 0; i++)
		sleep_ms(5);
}

static void signals(void)
{
	struct sys_sigaction sa1 = {on_usr1, SA_SIGINFO, {0, 0, 0, 0}};
	struct sys_sigaction sa2 = {on_usr2, SA_SIGINFO, {0, 0, 0, 0}};
	__sys_sigaction(SIGUSR1, &sa1, NULL);
	__sys_sigaction(SIGUSR2, &sa2, NULL);
	stop_waiter = 0;
	usr1_tid = usr2_tid = 0;
	check(spawn(0, waiter) == 0, "thr_new: a waiting thread");
	check(__sys_thr_kill(tids[0], SIGUSR1) == 0, "thr_kill to the thread");
	wait_for(&usr1_tid);
	check(usr1_tid == tids[0], "the thread's handler ran in that thread");
	uint32_t block[4] = {sigbit(SIGUSR2), 0, 0, 0};
	__sys_sigprocmask(SIG_BLOCK, block, NULL);
	check(__sys_kill(__sys_getpid(), SIGUSR2) == 0, "kill to the process");
	wait_for(&usr2_tid);
	check(usr2_tid == tids[0], "the process's signal went to the thread that does not block it");
	__sys_sigprocmask(SIG_UNBLOCK, block, NULL);
	check(errno_is(__sys_thr_kill(tids[0], 129), EINVAL), "thr_kill with signal 129: EINVAL");
	check(errno_is(__sys_thr_kill(THR_KILL_ALL, 129), EINVAL), "thr_kill(-1) with signal 129: EINVAL");
	check(errno_is(__sys_thr_kill(99, SIGUSR1), ESRCH), "thr_kill to no thread: ESRCH");
	check(__sys_thr_kill(tids[0], 0) == 0, "thr_kill with signal 0 to a live thread: 0");
	stop_waiter = 1;
	check(join(0) == 0, "the waiting thread ends");

	woke = 0;
	check(spawn(1, sleeper) == 0, "thr_new: a suspended thread");
	sleep_ms(20);
	check(__sys_thr_wake(tids[1]) == 0, "thr_wake of the other thread");
	check(join(1) == 0 && woke, "its unlimited thr_suspend returned 0");
	struct sys_sigaction dfl = {0, 0, {0, 0, 0, 0}};
	__sys_sigaction(SIGUSR1, &dfl, NULL);
	__sys_sigaction(SIGUSR2, &dfl, NULL);
}

static void suspend_wake(void)
{
	int32_t me;
	__sys_thr_self(&me);
	check(__sys_thr_wake(me) == 0 && __sys_thr_suspend(NULL) == 0, "thr_wake before thr_suspend: returns at once");
	int32_t ms[2] = {0, 1000000};
	check(errno_is(__sys_thr_suspend(ms), ETIMEDOUT), "the wake-up was consumed: the next one times out");
	int32_t zero[2] = {0, 0}, over[2] = {0, 1000000001};
	check(errno_is(__sys_thr_suspend(zero), ETIMEDOUT), "thr_suspend with a zero timeout: ETIMEDOUT");
	check(errno_is(__sys_thr_suspend(over), EINVAL), "thr_suspend with 1000000001 ns: EINVAL");
	check(errno_is(__sys_thr_suspend((void *)8), EFAULT), "thr_suspend with an unmapped timeout: EFAULT");
	check(errno_is(__sys_thr_wake(99), ESRCH), "thr_wake of no thread: ESRCH");
	int32_t word = 0;
	check(__sys_thr_exit(&word) == 0 && word == 1, "thr_exit by the last thread: 0, the word set");
}

// User contexts.
static uint32_t uc_loop[UC_WORDS], uc_main[UC_WORDS], uc_co[UC_WORDS], uc_mask[UC_WORDS], uc_bad[UC_WORDS];
static char co_stack[8192] __attribute__((aligned(8)));
static volatile int gc_count, co_step, mask_pass;

static void coroutine(void)
{
	co_step = 1;
	__sys_swapcontext(uc_co, uc_main);
	co_step = 3;
	__sys_setcontext(uc_main);
	_exit(99);
}

static void contexts(void)
{
	gc_count = 0;
	int r = __sys_getcontext(uc_loop);
	gc_count++;
	if (gc_count < 3)
		__sys_setcontext(uc_loop);
	check(r == 0 && gc_count == 3, "setcontext resumes getcontext's return");

	__sys_getcontext(uc_co);
	uc_co[MC(15)] = (uint32_t)coroutine;
	uc_co[MC(13)] = (uint32_t)(co_stack + sizeof(co_stack));
	co_step = 0;
	check(__sys_swapcontext(uc_main, uc_co) == 0 && co_step == 1, "swapcontext into a coroutine and back");
	co_step = 2;
	check(__sys_swapcontext(uc_main, uc_co) == 0 && co_step == 3, "swapcontext resumes the coroutine");

	mask_pass = 0;
	__sys_getcontext(uc_mask);
	if (!mask_pass) {
		mask_pass = 1;
		uc_mask[0] |= sigbit(SIGKILL) | sigbit(SIGSTOP) | sigbit(SIGUSR2);
		__sys_setcontext(uc_mask);
	}
	uint32_t cur[4];
	__sys_sigprocmask(SIG_BLOCK, NULL, cur);
	check((cur[0] & sigbit(SIGUSR2)) && !(cur[0] & (sigbit(SIGKILL) | sigbit(SIGSTOP))),
		"setcontext's mask without SIGKILL and SIGSTOP");
	uint32_t usr2[4] = {sigbit(SIGUSR2), 0, 0, 0};
	__sys_sigprocmask(SIG_UNBLOCK, usr2, NULL);

	check(errno_is(__sys_getcontext(NULL), EINVAL), "getcontext(NULL): EINVAL");
	check(errno_is(__sys_getcontext((void *)8), EFAULT), "getcontext to unmapped memory: EFAULT");
	check(errno_is(__sys_setcontext(NULL), EINVAL), "setcontext(NULL): EINVAL");
	check(errno_is(__sys_setcontext((void *)8), EFAULT), "setcontext from unmapped memory: EFAULT");
	check(errno_is(__sys_swapcontext(uc_bad, NULL), EINVAL), "swapcontext with a null context: EINVAL");
	check(errno_is(__sys_swapcontext((void *)8, uc_loop), EFAULT),
		"swapcontext with an unwritable old context: EFAULT, nothing loaded");
	memcpy(uc_bad, uc_loop, sizeof(uc_bad));
	uc_bad[MC(16)] = (uc_bad[MC(16)] & ~0x1fu) | 0x13;
	check(errno_is(__sys_setcontext(uc_bad), EINVAL), "setcontext into a privileged mode: EINVAL");
}

// Creation's refusals leave no thread behind.
static void create_errors(void)
{
	struct thr_param p = {(uint32_t)finish, 0, (uint32_t)stacks[0], STACK, (uint32_t)tls[0], 0, 0, 0, 0, 0, {0}};
	check(errno_is(__sys_thr_new(&p, THR_PARAM_LEN - 1), EINVAL), "thr_new with a short record: EINVAL");
	check(errno_is(__sys_thr_new((void *)8, THR_PARAM_LEN), EFAULT), "thr_new with an unmapped record: EFAULT");
	p.child_tid = 8;
	check(errno_is(__sys_thr_new(&p, THR_PARAM_LEN), EFAULT), "thr_new with an unwritable id word: EFAULT");
	check(alone(), "no thread was left by the failed creations");
	memcpy(uc_bad, uc_loop, sizeof(uc_bad));
	uc_bad[MC(16)] = (uc_bad[MC(16)] & ~0x1fu) | 0x1f;
	int32_t id = 0;
	check(errno_is(__sys_thr_create(uc_bad, &id, 0), EINVAL), "thr_create with a privileged context: EINVAL");
	check(errno_is(__sys_thr_create((void *)8, &id, 0), EFAULT), "thr_create from unmapped memory: EFAULT");
	check(alone(), "still one thread");

	// A thread from a context: it starts where the context says.
	uint32_t ctx[UC_WORDS];
	memcpy(ctx, uc_loop, sizeof(ctx));
	done[2] = 0;
	ctx[MC(0)] = 2;
	ctx[MC(13)] = (uint32_t)(stacks[2] + STACK);
	ctx[MC(15)] = (uint32_t)finish;
	check(__sys_thr_create(ctx, &tids[2], 0) == 0 && tids[2] >= 100000, "thr_create from a context");
	check(join(2) == 0, "the context's thread ran and ended");
}

static int set_int(const char *name, int v)
{
	return sysctl_name(name, NULL, NULL, &v, sizeof(v));
}

static void limits(void)
{
	stop_waiter = 0;
	check(set_int("kern.threads.max_threads_per_proc", 2) == 0, "max_threads_per_proc = 2");
	check(spawn(0, waiter) == 0, "a second thread within the limit");
	check(errno_is(spawn(1, waiter), EPROCLIM), "a third: EPROCLIM");
	set_int("kern.threads.max_threads_per_proc", 1500);
	stop_waiter = 1;
	check(join(0) == 0, "the second thread ends");

	stop_waiter = 0;
	int groups = 0;
	size_t len = sizeof(groups);
	sysctl_name("kern.threads.max_groups_per_proc", &groups, &len, NULL, 0);
	// Every thread in a group of its own: the main thread's and one more.
	check(set_int("kern.threads.thr_scope", 2) == 0 && set_int("kern.threads.max_groups_per_proc", 2) == 0,
		"system scope forced, two groups at most");
	check(spawn(0, waiter) == 0, "a thread with a group of its own");
	check(errno_is(spawn(1, waiter), EPROCLIM), "a third group: EPROCLIM");
	set_int("kern.threads.max_groups_per_proc", groups);
	set_int("kern.threads.thr_scope", 0);
	stop_waiter = 1;
	check(join(0) == 0, "the system-scope thread ends");
	check(spawn_flags(1, finish, THR_SYSTEM_SCOPE) == 0 && join(1) == 0, "thr_new with THR_SYSTEM_SCOPE");
}

// Processes with threads that end, replace their program or fork.
static volatile uint32_t spin;

static void spin_forever(void *arg)
{
	(void)arg;
	for (;;)
		spin++;
}

static void exit7(void *arg)
{
	(void)arg;
	sleep_ms(10);
	_exit(7);
}

static void exec_hello(void *arg)
{
	(void)arg;
	sleep_ms(10);
	char *argv[] = {"/usr/tests/hello", NULL}, *envp[] = {NULL};
	__sys_execve(argv[0], argv, envp);
	_exit(50);
}

static void abort_self(void *arg)
{
	(void)arg;
	sleep_ms(10);
	__sys_kill(__sys_getpid(), SIGABRT);
	for (;;)
		;
}

static int child_status(int pid)
{
	int status = -1;
	if (pid < 0 || __sys_wait4(pid, &status, 0, NULL) != pid)
		return -1;
	return status;
}

static void whole_process(void)
{
	// A thread exits the process while the main thread runs in user mode.
	int pid = __sys_fork();
	if (pid == 0) {
		spawn(1, spin_forever);
		spawn(0, exit7);
		for (;;)
			spin++;
	}
	check(child_status(pid) == (7 << 8), "exit from a thread while the others run: status 7");

	// ... while the main thread sleeps and another is suspended.
	pid = __sys_fork();
	if (pid == 0) {
		spawn(1, sleeper);
		spawn(0, exit7);
		__sys_nanosleep((int32_t[]){1000, 0}, NULL);
		_exit(1);
	}
	check(child_status(pid) == (7 << 8), "exit from a thread while the others sleep: status 7");

	// The main thread leaves; the process lives on in its thread.
	pid = __sys_fork();
	if (pid == 0) {
		spawn(0, exit7);
		__sys_thr_exit(NULL);
		_exit(2);
	}
	check(child_status(pid) == (7 << 8), "thr_exit of the main thread: the other goes on");

	// A thread executes a program while another spins.
	pid = __sys_fork();
	if (pid == 0) {
		spawn(1, spin_forever);
		spawn(0, exec_hello);
		for (;;)
			spin++;
	}
	check(child_status(pid) == 0, "exec from a thread: the new program runs alone");

	// A fatal signal takes every thread.
	pid = __sys_fork();
	if (pid == 0) {
		spawn(1, spin_forever);
		spawn(0, abort_self);
		for (;;)
			spin++;
	}
	int status = child_status(pid);
	check(status != -1 && (status & 0x7f) == SIGABRT, "SIGABRT ends a process with threads");

	// The child of a fork has the one thread that forked.
	stop_waiter = 0;
	spawn(0, waiter);
	pid = __sys_fork();
	if (pid == 0)
		_exit(alone() ? 0 : 1);
	check(child_status(pid) == 0, "fork: the child has one thread");
	check(__sys_thr_kill(tids[0], 0) == 0, "fork: the parent's thread is still there");
	stop_waiter = 1;
	check(join(0) == 0, "and ends");
}

int main(void)
{
	shared_memory();
	signals();
	suspend_wake();
	contexts();
	create_errors();
	limits();
	whole_process();
	return checks_done("threads");
}
