// The start-up walk: every step once, in (level, order) order, and a step
// that adds steps of a lower level makes the walk restart there.
#include "sys/kernel.h"
#include "sys/systm.h"
#include "tests/ktest.h"

static char walk_log[64];
static int walk_len;
static void walk_mark(void *arg)
{
	if (walk_len < (int)sizeof(walk_log) - 1)
		walk_log[walk_len++] = *(const char *)arg;
}

// Declared out of order on purpose; equal keys must both run.
SYSINIT(walk_c, SI_SUB_KLD, SI_ORDER_ANY, walk_mark, "c");
SYSINIT(walk_a, SI_SUB_KLD, SI_ORDER_FIRST, walk_mark, "a");
SYSINIT(walk_d, SI_SUB_CPU, SI_ORDER_FIRST, walk_mark, "d");
SYSINIT(walk_b1, SI_SUB_KLD, SI_ORDER_MIDDLE, walk_mark, "b");
SYSINIT(walk_b2, SI_SUB_KLD, SI_ORDER_MIDDLE, walk_mark, "B");

// A "module" loaded by a driver-level step: one step below the running
// level, one above it. A second merge before the step returns must keep the
// first one's steps.
static struct sysinit mod_low = {SI_SUB_KLD + 1, SI_ORDER_FIRST, walk_mark, (void *)"L"};
static struct sysinit mod_high = {SI_SUB_PSEUDO, SI_ORDER_FIRST, walk_mark, (void *)"H"};
static struct sysinit mod_low2 = {SI_SUB_KLD + 2, SI_ORDER_FIRST, walk_mark, (void *)"M"};
static struct sysinit *mod_set1[] = {&mod_high, &mod_low};
static struct sysinit *mod_set2[] = {&mod_low2};

static void walk_load_module(void *)
{
	walk_mark((void *)"X");
	sysinit_add(mod_set1, mod_set1 + 2);
	sysinit_add(mod_set2, mod_set2 + 1);
}
SYSINIT(walk_loader, SI_SUB_DRIVERS, SI_ORDER_FIRST, walk_load_module, nullptr);
SYSINIT(walk_after, SI_SUB_DRIVERS, SI_ORDER_ANY, walk_mark, "Y");

KTEST(StartupWalk, RunsStepsOnceInLevelAndOrder)
{
	walk_log[walk_len] = '\0';
	// a (KLD first), b and B (KLD middle: both, once each, in the order the
	// exchange sort leaves them), c (KLD last), d (CPU), X loads the module:
	// L and M (lower levels) run next, before Y; H later.
	bool ok = strcmp(walk_log, "abBcdXLMYH") == 0 || strcmp(walk_log, "aBbcdXLMYH") == 0;
	if (!ok)
		ktest_fail(__FILE__, __LINE__, "walk order %s", walk_log);
}

KTEST(StartupWalk, DoneStepsAreMarked)
{
	// Every step of the merged list that ran carries the done level.
	KT_EXPECT_EQ(mod_low.subsystem, (uint32_t)SI_SUB_DONE);
	KT_EXPECT_EQ(mod_low2.subsystem, (uint32_t)SI_SUB_DONE);
	KT_EXPECT_EQ(mod_high.subsystem, (uint32_t)SI_SUB_DONE);
	// The walk now runs on the merged list, not on the linker set.
	KT_EXPECT_NE(sysinit, SET_BEGIN(sysinit_set));
	KT_EXPECT_TRUE(newsysinit == nullptr);
}

KTEST(StartupWalk, ColdPhaseEndsAtConfiguration)
{
	KT_EXPECT_EQ(cold, 0);
}

// A panic after start-up prints its message, waits out the automatic-reboot
// delay (instant on the virtual clock) and resets the board.
KTEST_BOOT(Panic, LatePanicRebootsWithPanicStatus,
    {nullptr, {}, "test panic 42", 0, "Automatic reboot in 15 seconds"})
{
	panic("test panic %d", 42);
}
