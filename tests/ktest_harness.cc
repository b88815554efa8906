// Runs the test the runner chose (loader variable "ktest.name") on a kernel
// thread of its own, started by the last start-up step before the swapper,
// then stops the machine with the verdict.
#include "host/hostif.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/socketcalls.h"
#include "sys/systm.h"
#include "tests/ktest.h"

int ktest_failures;

void ktest_fail(const char *file, int line, const char *fmt, ...)
{
	va_list ap;
	ktest_failures++;
	printf("%s:%d: Failure\n    ", file, line);
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("\n");
}

bool ktest_streq(const char *file, int line, const char *ea, const char *eb,
    const char *a, const char *b, bool want_equal)
{
	bool eq = (a == nullptr || b == nullptr) ? a == b : strcmp(a, b) == 0;
	if (eq == want_equal)
		return true;
	ktest_fail(file, line, "expected %s %s %s", ea, want_equal ? "==" : "!=", eb);
	printf("    left:  \"%s\"\n    right: \"%s\"\n", a ? a : "(null)", b ? b : "(null)");
	return false;
}

static void ktest_body(void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	{
		// The body runs as a system call would: the network stack's
		// entries expect Giant while the stack is not MP-safe.
		net_giant_guard giant;
		t->body();
	}
	printf("ktest %s.%s: %s\n", t->suite, t->name, ktest_failures == 0 ? "passed" : "FAILED");
	hostif_exit(ktest_failures == 0 ? HOSTIF_EXIT_HALT : HOSTIF_EXIT_TESTFAIL);
}

static void ktest_run(void *)
{
	char name[128];
	if (!getenv_string("ktest.name", name, sizeof(name)))
		return;
	// The daemons start-up made run to their first sleep before the body:
	// a test reads the system as the boot left it, whatever start-up
	// waited for on the way.
	pause("ktboot", 1);
	struct ktest **tp;
	SET_FOREACH(tp, ktest_set) {
		struct ktest *t = *tp;
		char full[128];
		snprintf(full, sizeof(full), "%s.%s", t->suite, t->name);
		if (strcmp(full, name) != 0)
			continue;
		struct proc *p;
		int error = kthread_create(ktest_body, t, &p, RFSTOPPED, 0, "ktest");
		if (error != 0)
			panic("ktest: cannot start the test thread: %d", error);
		struct thread *td = FIRST_THREAD_IN_PROC(p);
		mtx_lock_spin(&sched_lock);
		sched_prio(td, PVM);
		setrunqueue(td, SRQ_BORING);
		mtx_unlock_spin(&sched_lock);
		return;
	}
	printf("ktest %s: no such test\n", name);
	hostif_exit(HOSTIF_EXIT_TESTFAIL);
}
SYSINIT(ktest_run, SI_SUB_RUN_SCHEDULER, SI_ORDER_ANY - 1, ktest_run, nullptr);
