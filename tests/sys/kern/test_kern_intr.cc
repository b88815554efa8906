// Interrupt events and threads: software interrupts and their priorities,
// handler lists and names, removal while a handler runs, hardware vectors
// served by their thread, the storm throttle, and livelock prevention.
#include <initializer_list>

#include "machine/cpufunc.h"
#include "machine/intr.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

namespace {

int get_int(const char *name, int *v)
{
	size_t len = sizeof(*v);
	return kernel_sysctlbyname(&thread0, name, v, &len, nullptr, 0, nullptr, 0);
}

int set_int(const char *name, int v)
{
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

struct run_log {
	int runs;
	struct thread *td;
	int pflags;
};

void log_run(void *arg)
{
	struct run_log *l = (struct run_log *)arg;
	l->runs++;
	l->td = curthread;
	l->pflags = curthread->td_pflags;
}

void nop(void *) {}

} // namespace

KTEST(Intr, SwiPrioritiesAndThreads)
{
	for (int s = 0; s <= 9; s++) {
		struct intr_event *ie = nullptr;
		void *cookie = nullptr;
		KT_ASSERT_EQ(swi_add(&ie, "t", nop, nullptr, s, INTR_MPSAFE, &cookie), 0);
		KT_ASSERT_TRUE(ie != nullptr);
		struct intr_handler *ih = (struct intr_handler *)cookie;
		KT_EXPECT_EQ((int)ih->ih_pri, 36 + 4 * s);
		struct thread *td = intr_get_ithread(ie);
		KT_ASSERT_TRUE(td != nullptr);
		KT_EXPECT_EQ((int)td->td_priority, 36 + 4 * s);
		KT_EXPECT_TRUE(td->td_pflags & TDP_ITHREAD);
		KT_EXPECT_EQ((int)td->td_ksegrp->kg_pri_class, PRI_ITHD);
		// The network dispatcher's level makes its thread livelock-subject.
		KT_EXPECT_EQ((td->td_pflags & TDP_LIVELOCK) != 0, s == SWI_NET);
		KT_EXPECT_TRUE(ie->ie_flags & IE_SOFT);
		char want[20];
		snprintf(want, sizeof(want), "swi%d: t", s);
		KT_EXPECT_STREQ(ie->ie_fullname, want);
		KT_EXPECT_STREQ(td->td_proc->p_comm, want);
	}
	// The standard ones.
	KT_EXPECT_EQ((int)((struct intr_handler *)softclock_ih)->ih_pri, 64);
	KT_EXPECT_EQ((int)((struct intr_handler *)vm_ih)->ih_pri, 60);
	KT_EXPECT_STREQ(clk_ithd->ie_fullname, "swi7: clock");
	KT_EXPECT_TRUE(intr_get_ithread(clk_ithd)->td_proc->p_flag & P_NOLOAD);
	KT_EXPECT_TRUE(((struct intr_handler *)softclock_ih)->ih_flags & IH_MPSAFE);
}

KTEST(Intr, SwiAddRefusals)
{
	struct intr_event *ie = nullptr;
	void *cookie;
	KT_EXPECT_EQ(swi_add(&ie, "f", nop, nullptr, 1, INTR_FAST, &cookie), EINVAL);
	KT_EXPECT_EQ(swi_add(&ie, "e", nop, nullptr, 1, INTR_ENTROPY, &cookie), EINVAL);
	KT_EXPECT_TRUE(ie == nullptr);
	struct intr_event *hw;
	KT_ASSERT_EQ(intr_event_create(&hw, nullptr, 0, 3, nullptr, nullptr, "hw%d:", 3), 0);
	KT_EXPECT_EQ(swi_add(&hw, "s", nop, nullptr, 1, 0, &cookie), EINVAL);
	KT_EXPECT_EQ(intr_event_destroy(hw), 0);
	// Without an event pointer it makes its own, unreported.
	KT_EXPECT_EQ(swi_add(nullptr, "anon", nop, nullptr, 3, 0, &cookie), 0);
	KT_EXPECT_STREQ(((struct intr_handler *)cookie)->ih_event->ie_name, "swi3:");
	// A second handler joins a given software event.
	struct intr_event *se = nullptr;
	void *c1, *c2;
	KT_ASSERT_EQ(swi_add(&se, "one", nop, nullptr, 4, 0, &c1), 0);
	struct intr_event *same = se;
	KT_ASSERT_EQ(swi_add(&se, "two", nop, nullptr, 4, 0, &c2), 0);
	KT_EXPECT_TRUE(se == same);
	KT_EXPECT_STREQ(se->ie_fullname, "swi4: one two");
	KT_EXPECT_EQ(intr_event_destroy(se), EBUSY);
	KT_EXPECT_EQ(swi_remove(c1), 0);
	KT_EXPECT_EQ(swi_remove(c2), 0);
	KT_EXPECT_EQ(swi_remove(nullptr), EINVAL);
	KT_EXPECT_EQ(intr_event_destroy(se), 0);
	pause("exit", 2);                       // its thread ends by itself
}

KTEST(Intr, SwiSchedRunsInTheEventThreadAndDelayOnlyMarks)
{
	struct intr_event *ie = nullptr;
	static struct run_log a, b;
	void *ca, *cb;
	KT_ASSERT_EQ(swi_add(&ie, "a", log_run, &a, 5, INTR_MPSAFE, &ca), 0);
	KT_ASSERT_EQ(swi_add(&ie, "b", log_run, &b, 5, INTR_MPSAFE, &cb), 0);
	uint32_t nintr = PCPU_GET(cnt_intr);
	swi_sched(ca, 0);
	KT_EXPECT_EQ(a.runs, 0);                // runs in its thread, later
	kt_settle();
	KT_EXPECT_EQ(a.runs, 1);
	KT_EXPECT_EQ(b.runs, 0);                // only the requested handler
	KT_EXPECT_TRUE(a.td == intr_get_ithread(ie));
	KT_EXPECT_TRUE(a.pflags & TDP_ITHREAD);
	KT_EXPECT_GE(PCPU_GET(cnt_intr) - nintr, 1u);
	// Delayed: marked, not scheduled; the next scheduling runs it too.
	swi_sched(cb, SWI_DELAY);
	kt_settle();
	KT_EXPECT_EQ(b.runs, 0);
	KT_EXPECT_EQ(((struct intr_handler *)cb)->ih_need, 1);
	swi_sched(ca, 0);
	kt_settle();
	KT_EXPECT_EQ(a.runs, 2);
	KT_EXPECT_EQ(b.runs, 1);
	// Software event handlers are not Giant-free unless asked for.
	static struct run_log g;
	void *cg;
	KT_ASSERT_EQ(swi_add(nullptr, "g", log_run, &g, 6, 0, &cg), 0);
	KT_EXPECT_FALSE(((struct intr_handler *)cg)->ih_flags & IH_MPSAFE);
}

KTEST(Intr, EventAndHandlerRefusals)
{
	struct intr_event *ie;
	KT_EXPECT_EQ(intr_event_create(&ie, nullptr, 2, 0, nullptr, nullptr, "x"), EINVAL);
	KT_ASSERT_EQ(intr_event_create(&ie, nullptr, 0, 9, nullptr, nullptr, "ev%d:", 9), 0);
	KT_EXPECT_STREQ(ie->ie_name, "ev9:");
	KT_EXPECT_EQ(ie->ie_vector, 9);
	KT_EXPECT_EQ((int)ie->ie_priority, 255);
	void *c;
	KT_EXPECT_EQ(intr_event_add_handler(nullptr, "n", nop, nullptr, 10, INTR_FAST, &c), EINVAL);
	KT_EXPECT_EQ(intr_event_add_handler(ie, nullptr, nop, nullptr, 10, INTR_FAST, &c), EINVAL);
	KT_EXPECT_EQ(intr_event_add_handler(ie, "n", nullptr, nullptr, 10, INTR_FAST, &c), EINVAL);
	KT_EXPECT_EQ(intr_event_handle(ie, nullptr), EINVAL);          // no handlers
	KT_EXPECT_EQ(intr_event_schedule_thread(ie), EINVAL);
	KT_EXPECT_EQ(intr_event_handle(nullptr, nullptr), EINVAL);
	// Only fast handlers: handled at once, and no thread.
	void *c1, *c2, *c3;
	KT_ASSERT_EQ(intr_event_add_handler(ie, "a", nop, nullptr, 10, INTR_FAST | INTR_EXCL, &c1), 0);
	KT_EXPECT_FALSE(((struct intr_handler *)c1)->ih_flags & IH_EXCLUSIVE);   // fast wins
	KT_ASSERT_EQ(intr_event_add_handler(ie, "b", nop, nullptr, 10, INTR_FAST, &c2), 0);
	KT_EXPECT_EQ(intr_event_handle(ie, nullptr), 0);
	KT_EXPECT_TRUE(ie->ie_thread == nullptr);
	// An exclusive handler must be alone, both ways.
	KT_EXPECT_EQ(intr_event_add_handler(ie, "x", nop, nullptr, 10, INTR_EXCL, &c3), EINVAL);
	KT_EXPECT_EQ(intr_event_remove_handler(c1), 0);
	KT_EXPECT_EQ(intr_event_remove_handler(c2), 0);
	KT_ASSERT_EQ(intr_event_add_handler(ie, "x", nop, nullptr, 10, INTR_EXCL, &c3), 0);
	KT_EXPECT_TRUE(((struct intr_handler *)c3)->ih_flags & IH_EXCLUSIVE);
	KT_EXPECT_TRUE(intr_get_ithread(ie) != nullptr);
	KT_EXPECT_EQ(intr_event_add_handler(ie, "y", nop, nullptr, 10, INTR_FAST, &c1), EINVAL);
	// A threaded handler: the thread is scheduled.
	KT_EXPECT_EQ(intr_event_handle(ie, nullptr), -1);
	kt_settle();
	KT_EXPECT_EQ(intr_event_destroy(ie), EBUSY);
	KT_EXPECT_EQ(intr_event_remove_handler(c3), 0);
	KT_EXPECT_EQ(intr_event_destroy(ie), 0);
	pause("exit", 2);
}

KTEST(Intr, HandlerOrderAndFullNames)
{
	struct {
		const char *event;
		const char *handlers[6];
		const char *full;
	} cases[] = {
	    {"N:", {"a", "b"}, "N: a b"},
	    {"ev:", {"aaaa", "bbbb", "cccccccccc"}, "ev: aaaa bbbb+"},
	    {"ev:", {"aaaa", "bbbb", "cccccccccc", "dddddddddd"}, "ev: aaaa bbbb++"},
	    {"abcdefghijklmn:", {"xxxxxxxx"}, "abcdefghijklmn: +"},
	    {"abcdefghijklmn:", {"xxxxxxxx", "yyyyyyyy", "zzzzzzzz"}, "abcdefghijklmn: +++"},
	    {"abcdefghijklmn:", {"xxxxxxxx", "yyyyyyyy", "zzzzzzzz", "wwwwwwww"}, "abcdefghijklmn: ++*"},
	    {"abcdefghijklmn:", {"xxxxxxxx", "yyyyyyyy", "zzzzzzzz", "wwwwwwww", "vvvvvvvv"},
		"abcdefghijklmn: ++*"},
	    {"intr12:", {"abcdefghijk"}, "intr12: abcdefghijk"},
	    {"intr12:", {"abcdefghijk", "q"}, "intr12: abcdefghij+"},
	    {"intr12:", {"abcdefghij", "q"}, "intr12: abcdefghij+"},
	    {"intr12:", {"abcdefghij", "q", "r"}, "intr12: abcdefghij*"},
	};
	for (auto &k : cases) {
		struct intr_event *ie;
		KT_ASSERT_EQ(intr_event_create(&ie, nullptr, 0, 0, nullptr, nullptr, "%s", k.event), 0);
		for (const char *h : k.handlers)
			if (h != nullptr)
				KT_ASSERT_EQ(intr_event_add_handler(ie, h, nop, nullptr, 10, INTR_FAST, nullptr), 0);
		KT_EXPECT_STREQ(ie->ie_fullname, k.full);
	}
	// Lower priorities first; equal ones in order of addition. The thread
	// takes the first handler's priority and the full name.
	struct intr_event *ie;
	KT_ASSERT_EQ(intr_event_create(&ie, nullptr, 0, 0, nullptr, nullptr, "p:"), 0);
	void *c20, *c10;
	KT_ASSERT_EQ(intr_event_add_handler(ie, "x", nop, nullptr, 20, 0, &c20), 0);
	KT_ASSERT_EQ(intr_event_add_handler(ie, "y", nop, nullptr, 10, 0, &c10), 0);
	KT_ASSERT_EQ(intr_event_add_handler(ie, "z", nop, nullptr, 20, INTR_ENTROPY, nullptr), 0);
	KT_EXPECT_STREQ(ie->ie_fullname, "p: y x z");
	KT_EXPECT_TRUE(ie->ie_flags & IE_ENTROPY);
	struct thread *td = intr_get_ithread(ie);
	KT_ASSERT_TRUE(td != nullptr);
	KT_EXPECT_STREQ(td->td_proc->p_comm, "p: y x z");
	KT_EXPECT_EQ((int)td->td_priority, 10);
	// Removal while the thread is idle: at once, names and priority follow.
	KT_EXPECT_EQ(intr_event_remove_handler(c10), 0);
	KT_EXPECT_STREQ(ie->ie_fullname, "p: x z");
	KT_EXPECT_EQ((int)td->td_priority, 20);
}

KTEST(Intr, PriorityByType)
{
	struct {
		int flags, pri;
	} cases[] = {{INTR_TYPE_TTY, 24}, {INTR_TYPE_BIO, 20}, {INTR_TYPE_NET, 16}, {INTR_TYPE_CAM, 20},
	    {INTR_TYPE_MISC, 32}, {INTR_TYPE_CLK, 0}, {INTR_TYPE_AV, 4},
	    {INTR_TYPE_NET | INTR_FAST | INTR_MPSAFE, 16}};
	for (auto &k : cases)
		KT_EXPECT_EQ(intr_priority(k.flags), k.pri);
}

KTEST_BOOT(Intr, PriorityWithoutTypePanics,
    {nullptr, {}, "intr_priority: no interrupt type in flags", 0, nullptr})
{
	intr_priority(INTR_TYPE_NET | INTR_TYPE_TTY);
}

namespace {

// The handler blocks on a mutex the test thread holds; the test thread
// never sleeps holding it, it only yields to the better remover.
struct mtx rm_gate;
void *rm_cookie;
int rm_chan;
int rm_handler_done, rm_returned;
int rm_done_at_return = -1;

void blocking_handler(void *)
{
	mtx_lock(&rm_gate);
	rm_handler_done = 1;
	mtx_unlock(&rm_gate);
}

void remover(void *)
{
	tsleep(&rm_chan, 0, "rwait", 0);
	KT_EXPECT_EQ(swi_remove(rm_cookie), 0);
	rm_done_at_return = rm_handler_done;
	rm_returned = 1;
	kthread_exit(0);
}

} // namespace

KTEST(Intr, RemovalWaitsForTheRunningHandler)
{
	mtx_init(&rm_gate, "rm gate", nullptr, MTX_DEF);
	struct intr_event *ie = nullptr;
	KT_ASSERT_EQ(swi_add(&ie, "blk", blocking_handler, nullptr, 3, INTR_MPSAFE, &rm_cookie), 0);
	// The remover (better than the interrupt thread) waits for its cue.
	struct thread *rtd = kt_spawn(remover, nullptr, 40, "remover");
	kt_yield();
	mtx_lock(&rm_gate);
	swi_sched(rm_cookie, 0);
	kt_yield();                             // the handler blocks on the gate
	KT_EXPECT_EQ(rm_handler_done, 0);
	wakeup(&rm_chan);
	kt_yield();                             // the remover waits for the handler
	KT_EXPECT_EQ(rm_returned, 0);
	KT_EXPECT_STREQ(rtd->td_wmesg, "iev_rmh");
	KT_EXPECT_TRUE(((struct intr_handler *)rm_cookie)->ih_flags & IH_DEAD);
	mtx_unlock(&rm_gate);
	kt_settle();
	KT_EXPECT_EQ(rm_returned, 1);
	KT_EXPECT_EQ(rm_done_at_return, 1);
	KT_EXPECT_TRUE(TAILQ_EMPTY(&ie->ie_handlers));
	KT_EXPECT_STREQ(ie->ie_fullname, "swi3:");
	mtx_destroy(&rm_gate);
}

namespace {

constexpr int TEST_PIN = 44;       // a free pin, driven as output, read back as input

int hw_runs;
int hw_release;                    // drop the request after this many runs (0: at once)
int hw_masked_in_handler;
struct thread *hw_td;

void hw_handler(void *)
{
	hw_runs++;
	hw_td = curthread;
	// Served in the thread: the pin stays masked until the pass ends.
	if (!(mv_gpio_reg_read(GPIO_INT_LEV_MASK + GPIO_HI_BANK_OFF) & (1u << (TEST_PIN - 32))))
		hw_masked_in_handler++;
	if (hw_release >= 0 && hw_runs >= hw_release)
		mv_gpio_out(TEST_PIN, 0, 1);
}

uint32_t pin_bit(void) { return 1u << (TEST_PIN - 32); }

} // namespace

KTEST(Intr, GpioVectorReachesItsInterruptThread)
{
	hw_release = 0;
	mv_gpio_out(TEST_PIN, 0, 1);
	mv_gpio_configure(TEST_PIN, MV_GPIO_LEVEL, ~0u);
	void *cookie;
	KT_ASSERT_EQ(mv_gpio_setup_intrhandler("hwtest", nullptr, hw_handler, nullptr, TEST_PIN, INTR_TYPE_NET,
	    &cookie), 0);
	struct intr_event *ie = ((struct intr_handler *)cookie)->ih_event;
	struct thread *td = intr_get_ithread(ie);
	KT_ASSERT_TRUE(td != nullptr);
	KT_EXPECT_STREQ(td->td_proc->p_comm, "gpio44: hwtest");
	KT_EXPECT_EQ((int)td->td_priority, PI_NET);
	KT_EXPECT_TRUE(td->td_pflags & TDP_LIVELOCK);
	mv_gpio_out(TEST_PIN, 1, 1);
	DELAY(1);                               // an interrupt window
	// Taken: the thread is scheduled and the pin masked until it has run.
	KT_EXPECT_EQ(hw_runs, 0);
	KT_EXPECT_FALSE(mv_gpio_reg_read(GPIO_INT_LEV_MASK + GPIO_HI_BANK_OFF) & pin_bit());
	KT_EXPECT_TRUE(TD_ON_RUNQ(td));
	kt_settle();
	KT_EXPECT_EQ(hw_runs, 1);
	KT_EXPECT_TRUE(hw_td == td);
	KT_EXPECT_EQ(hw_masked_in_handler, 1);
	// The pass ended with the enable hook: unmasked, and idle again.
	KT_EXPECT_TRUE(mv_gpio_reg_read(GPIO_INT_LEV_MASK + GPIO_HI_BANK_OFF) & pin_bit());
	KT_EXPECT_TRUE(td->td_inhibitors & TDI_IWAIT);
	mv_gpio_out(TEST_PIN, 1, 1);
	DELAY(1);
	kt_settle();
	KT_EXPECT_EQ(hw_runs, 2);
}

// A request that stays up: the thread passes back to back until the
// threshold, then once a tick.
KTEST_BOOT(Intr, StormIsThrottled,
    {nullptr, {}, nullptr, 0, "Interrupt storm detected on \"gpio44:\"; throttling interrupt source"})
{
	int v;
	KT_ASSERT_EQ(get_int("hw.intr_storm_threshold", &v), 0);
	KT_EXPECT_EQ(v, 500);
	hw_release = -1;
	mv_gpio_out(TEST_PIN, 0, 1);
	mv_gpio_configure(TEST_PIN, MV_GPIO_LEVEL, ~0u);
	void *cookie;
	KT_ASSERT_EQ(mv_gpio_setup_intrhandler("storm", nullptr, hw_handler, nullptr, TEST_PIN, INTR_TYPE_MISC,
	    &cookie), 0);
	struct intr_event *ie = ((struct intr_handler *)cookie)->ih_event;
	mv_gpio_out(TEST_PIN, 1, 1);
	int t0 = ticks;
	DELAY(1);
	pause("storm", 10);
	// 500 passes at once; the 501st and each later one waits a tick.
	KT_EXPECT_GE(hw_runs, 501 + 8);
	KT_EXPECT_LE(hw_runs, 501 + 11);
	KT_EXPECT_EQ(ie->ie_warned, 1);
	KT_EXPECT_GE(ticks - t0, 10);
	// The source goes quiet: the thread idles and its count starts over.
	hw_release = 0;
	pause("calm", 3);
	int runs = hw_runs;
	KT_EXPECT_EQ(ie->ie_count, 0);
	KT_EXPECT_TRUE(intr_get_ithread(ie)->td_inhibitors & TDI_IWAIT);
	pause("calm", 3);
	KT_EXPECT_EQ(hw_runs, runs);
}

namespace {

void *soft_storm_cookie;
int soft_storm_runs;

void soft_storm(void *)
{
	soft_storm_runs++;
	swi_sched(soft_storm_cookie, 0);        // asks for the next pass at once
}

} // namespace

// Software events are throttled too; an event destroyed while its thread
// waits out a throttled pass is not touched again, and the thread ends.
KTEST(Intr, SoftwareStormAndDestroyWhileThrottled)
{
	struct intr_event *ie = nullptr;
	KT_ASSERT_EQ(swi_add(&ie, "sstorm", soft_storm, nullptr, 4, INTR_MPSAFE, &soft_storm_cookie), 0);
	struct thread *td = intr_get_ithread(ie);
	struct proc *p = td->td_proc;
	pid_t pid = p->p_pid;
	swi_sched(soft_storm_cookie, 0);
	pause("ss", 5);
	KT_EXPECT_GE(soft_storm_runs, 501 + 3);
	KT_EXPECT_LE(soft_storm_runs, 501 + 6);
	KT_EXPECT_EQ(ie->ie_warned, 1);
	KT_EXPECT_STREQ(td->td_wmesg, "istorm");
	KT_EXPECT_EQ(swi_remove(soft_storm_cookie), 0);
	KT_EXPECT_STREQ(td->td_wmesg, "istorm");  // still throttled, past its handler
	int runs = soft_storm_runs;
	KT_EXPECT_EQ(intr_event_destroy(ie), 0);
	pause("ss", 5);
	KT_EXPECT_EQ(soft_storm_runs, runs);
	// The thread has exited.
	sx_slock(&allproc_lock);
	bool alive = false;
	LIST_FOREACH(p, &allproc, p_list)
		if (p->p_pid == pid)
			alive = true;
	sx_sunlock(&allproc_lock);
	KT_EXPECT_FALSE(alive);
}

KTEST(Intr, NameAndCountTables)
{
	pause("ticks", 2);
	char names[NIRQ * INTRNAME_LEN];
	size_t len = sizeof(names);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "hw.intrnames", names, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(len, sizeof(names));
	KT_EXPECT_STREQ(names, "irq1: timer0");
	uint32_t counts[NIRQ];
	len = sizeof(counts);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "hw.intrcnt", counts, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(len, sizeof(counts));
	KT_EXPECT_GT(counts[intrcnt_tab[MV_INT_BRIDGE]], 0u);
}

KTEST(Intr, LivelockSettings)
{
	KT_EXPECT_EQ(kern_ll_en, 1);
	KT_EXPECT_EQ(kern_ll_ticks, 3);
	KT_EXPECT_EQ(kern_ll_pct, 30);
	KT_EXPECT_EQ(kern_ll_sticks, 3);
	KT_EXPECT_EQ(kern_ll_bticks, 7);
	struct {
		const char *name;
		int value, error, ticks, pct, sticks, bticks;
	} cases[] = {
	    {"kern.ll.pct", 0, EINVAL, 3, 30, 3, 7},
	    {"kern.ll.pct", 100, EINVAL, 3, 30, 3, 7},
	    {"kern.ll.pct", 50, 0, 3, 50, 3, 3},
	    {"kern.ll.pct", 30, 0, 3, 30, 3, 7},
	    {"kern.ll.ticks", 6, 0, 6, 30, 6, 14},
	    {"kern.ll.ticks", 0, EINVAL, 6, 30, 6, 14},
	    {"kern.ll.ticks", -4, EINVAL, 6, 30, 6, 14},
	    {"kern.ll.ticks", 1001, EINVAL, 6, 30, 6, 14},
	    {"kern.ll.ticks", 1000, 0, 1000, 30, 1000, 2333},
	    {"kern.ll.pct", 1, 0, 1000, 1, 1000, 99000},
	};
	for (auto &k : cases) {
		KT_EXPECT_EQ(set_int(k.name, k.value), k.error);
		KT_EXPECT_EQ(kern_ll_ticks, k.ticks);
		KT_EXPECT_EQ(kern_ll_pct, k.pct);
		KT_EXPECT_EQ(kern_ll_sticks, k.sticks);
		KT_EXPECT_EQ(kern_ll_bticks, k.bticks);
	}
	int v;
	KT_ASSERT_EQ(get_int("kern.ll.ticks", &v), 0);
	KT_EXPECT_EQ(v, 1000);
	for (const char *n : {"kern.ll.prevented", "kern.ll.blocked", "kern.ll.bticks", "kern.ll.sticks",
		 "kern.ll.enable"})
		KT_EXPECT_EQ(get_int(n, &v), 0);
}

namespace {

int ll_gate_passed;

// A livelock-subject thread stopped at the gate while a block is in force.
void ll_gate_sleeper(void *)
{
	mtx_lock_spin(&kern_ll_mtx);
	if (kern_ll_blocked != 0)
		msleep_spin(&kern_ll_blocked, &kern_ll_mtx, "ll_blocked", 0);
	mtx_unlock_spin(&kern_ll_mtx);
	ll_gate_passed = 1;
	kthread_exit(0);
}

} // namespace

KTEST(Intr, LivelockStateNodesTakeOnlyWorkableValues)
{
	int en = kern_ll_en, bt = kern_ll_bticks, st = kern_ll_sticks;
	kern_ll_en = 0;    // no tick changes the state under the test
	struct {
		const char *name;
		int value, error;
		int *var;
		int want;      // the variable afterwards
	} cases[] = {
	    {"kern.ll.enable", 2, EINVAL, &kern_ll_en, 0},
	    {"kern.ll.enable", -1, EINVAL, &kern_ll_en, 0},
	    {"kern.ll.bticks", 0, EINVAL, &kern_ll_bticks, bt},
	    {"kern.ll.bticks", -7, EINVAL, &kern_ll_bticks, bt},
	    {"kern.ll.bticks", 99 * hz + 1, EINVAL, &kern_ll_bticks, bt},
	    {"kern.ll.bticks", 12, 0, &kern_ll_bticks, 12},
	    {"kern.ll.sticks", 0, EINVAL, &kern_ll_sticks, st},
	    {"kern.ll.sticks", hz + 1, EINVAL, &kern_ll_sticks, st},
	    {"kern.ll.sticks", 5, 0, &kern_ll_sticks, 5},
	    {"kern.ll.prevented", -1, EINVAL, &kern_ll_prevented, kern_ll_prevented},
	    {"kern.ll.prevented", 0, 0, &kern_ll_prevented, 0},
	    {"kern.ll.blocked", 3, EINVAL, &kern_ll_blocked, 0},
	    {"kern.ll.blocked", -1, EINVAL, &kern_ll_blocked, 0},
	};
	for (auto &k : cases) {
		KT_EXPECT_EQ(set_int(k.name, k.value), k.error);
		KT_EXPECT_EQ(*k.var, k.want);
	}

	// Clearing the blocked flag by hand ends a long block: the thread
	// stopped at the gate goes on.
	kern_ll_en = 1;
	mtx_lock_spin(&kern_ll_mtx);
	kern_ll_blocked = 1;
	kern_ll_blocking = 10 * hz;
	mtx_unlock_spin(&kern_ll_mtx);
	ll_gate_passed = 0;
	// Switches, not sleeps: an idle processor would end the block itself.
	kt_spawn(ll_gate_sleeper, nullptr, PRI_MIN_KERN, "llgate");
	kt_yield();
	KT_EXPECT_EQ(ll_gate_passed, 0);
	KT_ASSERT_EQ(set_int("kern.ll.blocked", 0), 0);
	kt_yield();
	KT_EXPECT_EQ(ll_gate_passed, 1);
	KT_EXPECT_EQ(kern_ll_blocked, 0);
	KT_ASSERT_EQ(set_int("kern.ll.enable", 0), 0);
	KT_EXPECT_EQ(kern_ll_en, 0);
	kern_ll_en = en;
	kern_ll_bticks = bt;
	kern_ll_sticks = st;
}

KTEST_BOOT(Intr, LivelockTunables, {nullptr, {"kern.ll.pct=100", "kern.ll.ticks=0"}, nullptr, 0, nullptr})
{
	KT_EXPECT_EQ(kern_ll_pct, 30);
	KT_EXPECT_EQ(kern_ll_ticks, 3);
	KT_EXPECT_EQ(kern_ll_bticks, 7);
}

KTEST_BOOT(Intr, LivelockTunableDisables, {nullptr, {"kern.ll.enable=0", "kern.ll.pct=50"}, nullptr, 0, nullptr})
{
	KT_EXPECT_EQ(kern_ll_en, 0);
	KT_EXPECT_EQ(kern_ll_bticks, 3);
}

namespace {

// A network dispatch handler that keeps the processor for `busy` ticks,
// noting the tick at which a block began, and asks for a second pass.
int ll_busy;
int ll_runs;
int ll_block_tick;
void *ll_cookie;

void ll_handler(void *)
{
	ll_runs++;
	for (int i = 0; i < ll_busy; i++) {
		DELAY(1000000 / hz);            // one tick passes, the clock interrupt comes in
		if (kern_ll_blocked && ll_block_tick == 0)
			ll_block_tick = ticks;
	}
	if (ll_runs == 1)
		swi_sched(ll_cookie, 0);
}

// Busy, as a user thread would be, until the block ends.
int spin_until_unblocked(int budget)
{
	int t = ticks;
	while (kern_ll_blocked && budget-- > 0)
		DELAY(1000000 / hz);
	return ticks - t;
}

} // namespace

KTEST(Intr, LivelockSensedAndBlocked)
{
	struct intr_event *ie = nullptr;
	KT_ASSERT_EQ(swi_add(&ie, "llnet", ll_handler, nullptr, SWI_NET, INTR_MPSAFE, &ll_cookie), 0);
	struct thread *td = intr_get_ithread(ie);
	KT_ASSERT_TRUE(td->td_pflags & TDP_LIVELOCK);
	ll_busy = 5;
	// A user thread waits on the run queue meanwhile.
	runq_user = 1;
	int t0 = ticks;
	swi_sched(ll_cookie, 0);
	pause("ll", 1);
	// Three ticks of livelock-subject running started a block, at once.
	KT_EXPECT_EQ(ll_block_tick, t0 + 3);
	KT_EXPECT_EQ(kern_ll_prevented, 1);
	KT_ASSERT_EQ(kern_ll_blocked, 1);
	// The second pass stops at the gate.
	KT_EXPECT_EQ(ll_runs, 1);
	KT_EXPECT_TRUE(td->td_wchan == &kern_ll_blocked);
	KT_EXPECT_STREQ(td->td_wmesg, "ll_blocked");
	// Seven ticks in all, the one that started it included.
	int left = spin_until_unblocked(20);
	KT_EXPECT_EQ(ticks - ll_block_tick + 1, 7);
	KT_EXPECT_GT(left, 0);
	KT_EXPECT_EQ(kern_ll_sensed, 0);
	runq_user = 0;
	kt_settle();
	KT_EXPECT_EQ(ll_runs, 2);
}

KTEST(Intr, LivelockEndsWhenDisabledOrIdle)
{
	struct intr_event *ie = nullptr;
	KT_ASSERT_EQ(swi_add(&ie, "llnet", ll_handler, nullptr, SWI_NET, INTR_MPSAFE, &ll_cookie), 0);
	ll_busy = 4;
	runq_user = 1;
	swi_sched(ll_cookie, 0);
	pause("ll", 1);
	KT_ASSERT_EQ(kern_ll_blocked, 1);
	// Disabled: the next tick ends the block and wakes the gate.
	KT_ASSERT_EQ(set_int("kern.ll.enable", 0), 0);
	DELAY(1000000 / hz);
	KT_EXPECT_EQ(kern_ll_blocked, 0);
	KT_EXPECT_EQ(kern_ll_blocking, 0);
	KT_EXPECT_EQ(kern_ll_sensed, 0);
	KT_EXPECT_TRUE(TD_ON_RUNQ(intr_get_ithread(ie)));
	runq_user = 0;
	kt_settle();
	KT_EXPECT_EQ(ll_runs, 2);
	// Enabled again: a new block, which the idle processor ends.
	KT_ASSERT_EQ(set_int("kern.ll.enable", 1), 0);
	ll_runs = 0;
	ll_block_tick = 0;
	runq_user = 1;
	swi_sched(ll_cookie, 0);
	pause("ll", 1);
	KT_ASSERT_EQ(kern_ll_blocked, 1);
	KT_EXPECT_EQ(kern_ll_prevented, 2);
	runq_user = 0;
	pause("idle", 1);                       // nothing else runnable: the idle thread
	KT_EXPECT_EQ(kern_ll_blocked, 0);
	kt_settle();
	KT_EXPECT_EQ(ll_runs, 2);
}

namespace {

// Network dispatch work that keeps the processor: a tick a pass, passes
// back to back until `hog_left` runs out.
int hog_left;
void *hog_cookie;

void hog_handler(void *)
{
	DELAY(1000000 / hz);
	if (--hog_left > 0)
		swi_sched(hog_cookie, 0);
}

// A process waiting for the processor: what was left of the hog when it
// first got it.
int waiter_saw = -1;

void waiter_main(void *)
{
	waiter_saw = hog_left;
	wakeup(&waiter_saw);
	kthread_exit(0);
}

} // namespace

// A bridge session is a kernel process standing for its client's user
// process: while network work keeps the processor, it is counted as a
// user thread waiting, so a block gives it its share. A plain kernel
// process is not, and waits for the work to end.
KTEST(Intr, LivelockBlockServesAStandInForAUserProcess)
{
	struct intr_event *ie = nullptr;
	KT_ASSERT_EQ(swi_add(&ie, "llhog", hog_handler, nullptr, SWI_NET, INTR_MPSAFE, &hog_cookie), 0);
	constexpr int passes = 40;
	struct {
		bool standin;
		bool served_during;
	} cases[] = {{true, true}, {false, false}};
	for (auto &k : cases) {
		int prevented = kern_ll_prevented;
		struct proc *p;
		KT_ASSERT_EQ(kthread_create(waiter_main, nullptr, &p, RFSTOPPED, 0, "%s", "llwaiter"), 0);
		p->p_standin = k.standin;
		struct thread *td = FIRST_THREAD_IN_PROC(p);
		int users = runq_user;
		mtx_lock_spin(&sched_lock);
		sched_prio(td, PUSER);
		setrunqueue(td, SRQ_BORING);
		mtx_unlock_spin(&sched_lock);
		KT_EXPECT_EQ(runq_user, users + (k.standin ? 1 : 0));
		waiter_saw = -1;
		hog_left = passes;
		swi_sched(hog_cookie, 0);
		while (waiter_saw < 0)
			tsleep(&waiter_saw, 0, "llwait", 2 * passes);
		while (hog_left > 0)
			pause("llhog", 1);
		kt_settle();
		if (k.served_during) {
			KT_EXPECT_GT(waiter_saw, 0);
			KT_EXPECT_GT(kern_ll_prevented, prevented);
		} else {
			KT_EXPECT_EQ(waiter_saw, 0);
			KT_EXPECT_EQ(kern_ll_prevented, prevented);
		}
	}
	KT_EXPECT_EQ(swi_remove(hog_cookie), 0);
	KT_EXPECT_EQ(intr_event_destroy(ie), 0);
}
