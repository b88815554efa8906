// A minimal upcall scheduler: one scheduler mailbox and the main thread's
// mailbox. The main thread blocks in nanosleep; the kernel enters the
// scheduler's function on another kernel thread while it sleeps, reports
// the finished call on the completed list, and the scheduler switches the
// main thread back in, now on the upcall's kernel thread. Around it the
// calls' refusals.
#include <string.h>
#include "checks.h"

#define KW(mb, off) (*(volatile uint32_t *)((char *)(mb) + (off)))

int __sys_kse_create(void *mbx, int newgroup);
int __sys_kse_exit(void);
int __sys_kse_release(const void *timeout);
int __sys_kse_wakeup(void *mbx);
int __sys_kse_switchin(void *tmbx, int flags);
int __sys_kse_thr_interrupt(void *tmbx, int cmd, long data);

static uint32_t km[KSE_MAILBOX_LEN / 4] __attribute__((aligned(8)));
static uint32_t tm_main[THR_MAILBOX_LEN / 4] __attribute__((aligned(8)));
static char upcall_stack[16384] __attribute__((aligned(8)));
static char thread_stack[8192] __attribute__((aligned(8)));

static volatile int upcalls, main_blocked, first_while_blocked, second_while_blocked;
static volatile int deadlk_ok, wakeup_ok, completed_seen, completed_ok;
static volatile int32_t upcall_tid[8];

static int errno_is(int r, int e) { return r == -1 && errno == e; }

// The scheduler: entered afresh on its own stack at every upcall.
static void upcall(void *arg)
{
	uint32_t *mb = arg;
	int n = ++upcalls;
	int32_t me = 0;
	__sys_thr_self(&me);
	if (n < 8)
		upcall_tid[n] = me;
	uint32_t done = KW(mb, KM_COMPLETED);
	if (done != 0) {
		completed_seen++;
		completed_ok = done == (uint32_t)tm_main && KW(tm_main, TM_NEXT) == 0 && KW(tm_main, TM_LWP) == 0;
		KW(mb, KM_COMPLETED) = 0;
		__sys_kse_switchin((void *)done, KSE_SWITCHIN_SETTMBX);
		_exit(80);
	}
	if (n == 1) {
		first_while_blocked = main_blocked;
		// The main thread still needs this upcall.
		deadlk_ok = errno_is(__sys_kse_exit(), EDEADLK);
		// Nobody in kse_release: the upcall is marked needed, so the
		// release returns at once (into the next upcall).
		wakeup_ok = __sys_kse_wakeup(NULL) == 0;
	} else if (n == 2) {
		second_while_blocked = main_blocked;
	}
	__sys_kse_release(NULL);
	_exit(81);
}

static void spin(void *arg)
{
	(void)arg;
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

static void refusals(void)
{
	check(errno_is(__sys_kse_wakeup(NULL), EINVAL), "kse_wakeup without upcall threading: EINVAL");
	check(errno_is(__sys_kse_release(NULL), EINVAL), "kse_release without an upcall: EINVAL");
	check(errno_is(__sys_kse_exit(), EINVAL), "kse_exit without an upcall: EINVAL");
	check(errno_is(__sys_kse_switchin(tm_main, 0), EINVAL), "kse_switchin without an upcall: EINVAL");
	check(errno_is(__sys_kse_thr_interrupt(tm_main, KSE_INTR_INTERRUPT, 0), EINVAL),
		"kse_thr_interrupt without upcall threading: EINVAL");
	check(errno_is(__sys_kse_create((void *)8, 0), EFAULT), "kse_create from unmapped memory: EFAULT");
	memset(km, 0, sizeof(km));
	KW(km, KM_FLAGS) = KMF_BOUND;
	check(errno_is(__sys_kse_create(km, 0), EINVAL), "a bound kse_create without a current thread: EINVAL");
	KW(km, KM_FLAGS) = (uint32_t)KMF_BINDCPU;
	KW(km, KM_CPU) = 5;
	check(errno_is(__sys_kse_create(km, 0), EPERM), "bound to a processor that is not there: EPERM");
	// A process with threads of thr_new cannot take upcalls.
	int pid = __sys_fork();
	if (pid == 0) {
		struct {
			uint32_t w[10];
			uint8_t spare[16];
		} p = {{(uint32_t)spin, 0, (uint32_t)thread_stack, sizeof(thread_stack), 0, 0, 0, 0, 0, 0}, {0}};
		memset(km, 0, sizeof(km));
		if (__sys_thr_new(&p, sizeof(p)) != 0)
			_exit(2);
		_exit(errno_is(__sys_kse_create(km, 0), EINVAL) ? 0 : 1);
	}
	check(child_status(pid) == 0, "kse_create in a process with thr_new's threads: EINVAL");
}

int main(void)
{
	refusals();

	memset(km, 0, sizeof(km));
	memset(tm_main, 0, sizeof(tm_main));
	KW(km, KM_FUNC) = (uint32_t)upcall;
	KW(km, KM_STACK) = (uint32_t)upcall_stack;
	KW(km, KM_STACK + 4) = sizeof(upcall_stack);
	// A second between upcalls: returns within it go straight on.
	KW(km, KM_QUANTUM) = 1000000;
	int32_t me = 0;
	__sys_thr_self(&me);
	check(__sys_kse_create(km, 0) == 0, "kse_create");
	check(KW(km, KM_LWP) == (uint32_t)me, "the mailbox names the caller's kernel thread");
	check(errno_is(__sys_kse_create(km, 0), EPROCLIM), "a second upcall in the group on one processor: EPROCLIM");
	check(errno_is(__sys_kse_thr_interrupt(tm_main, 7, 0), EINVAL), "kse_thr_interrupt command 7: EINVAL");
	check(errno_is(__sys_kse_thr_interrupt(tm_main, KSE_INTR_INTERRUPT, 0), ESRCH),
		"kse_thr_interrupt of a mailbox no thread has: ESRCH");
	check(errno_is(__sys_kse_thr_interrupt(tm_main, KSE_INTR_SENDSIG, 129), EINVAL),
		"kse_thr_interrupt with signal 129: EINVAL");
	check(errno_is(__sys_kse_switchin(NULL, 0), EINVAL), "kse_switchin of a null mailbox: EINVAL");
	check(errno_is(__sys_kse_switchin((void *)8, 0), EFAULT), "kse_switchin of an unmapped mailbox: EFAULT");
	check(errno_is(__sys_kse_wakeup((void *)0x1000), ESRCH), "kse_wakeup of an unknown mailbox: ESRCH");

	// The user thread blocks.
	main_blocked = 1;
	KW(km, KM_CURTHREAD) = (uint32_t)tm_main;
	int r = __sys_nanosleep((int32_t[]){0, 300000000}, NULL);
	KW(km, KM_CURTHREAD) = 0;
	main_blocked = 0;
	int32_t now = 0;
	__sys_thr_self(&now);
	check(r == 0, "the blocking call returned in the main thread's context");
	check(upcalls >= 3, "upcalls: at the block, after the release, at the completion");
	check(first_while_blocked && upcall_tid[1] != me, "an upcall ran on another kernel thread while it slept");
	check(deadlk_ok, "kse_exit of the last upcall with the sleeper left: EDEADLK");
	check(wakeup_ok && second_while_blocked, "kse_wakeup(0) without a sleeper: the next kse_release returned at once");
	check(completed_seen == 1 && completed_ok, "the completed list reported the main thread's mailbox");
	uint32_t pc = KW(tm_main, TM_CONTEXT + UC_MCONTEXT + 15 * 4);
	check(pc >= (uint32_t)__sys_nanosleep && pc <= (uint32_t)__sys_nanosleep + 12,
		"its exported context returns from nanosleep");
	check(now != me && KW(tm_main, TM_LWP) == (uint32_t)now, "it runs on the upcall's kernel thread now");
	check(errno_is(__sys_thr_kill(THR_KILL_ALL, 0), ESRCH), "the blocked kernel thread ended after reporting");

	check(__sys_kse_exit() == 0 && (KW(km, KM_FLAGS) & KMF_DONE), "kse_exit of the last upcall: 0, the mailbox done");
	check(errno_is(__sys_kse_wakeup(NULL), EINVAL), "then upcall threading is over: kse_wakeup EINVAL");
	int pid = __sys_fork();
	if (pid == 0)
		_exit(7);
	check(child_status(pid) == (7 << 8), "and the process forks and waits as any other");
	return checks_done("upcalls");
}
