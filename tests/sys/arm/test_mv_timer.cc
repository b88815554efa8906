// The CPU timer driver on the timer model: busy waits counted in timer
// ticks, across a reload of the counter, and the watchdog's arming.
#include <initializer_list>

#include "sys/arm/mv/mvvar.h"
#include "sys/kernel.h"
#include "sys/watchdog.h"
#include "tests/ktest.h"

// Timer 0 runs at hz with a period of TCLK / hz ticks: elapsed ticks modulo
// the period.
static uint32_t t0_elapsed(uint32_t before, uint32_t after)
{
	uint32_t period = get_tclk() / (uint32_t)hz;
	return (before + period - after) % period;
}

KTEST(MvTimer, TimersRunAsConfigured)
{
	KT_EXPECT_EQ(get_tclk(), 200000000u);
	KT_EXPECT_EQ(timers_initialized, 1);
	uint32_t ctl = mv_get_timer_control();
	KT_EXPECT_EQ(ctl & 0xf, CPU_TIMER0_EN | CPU_TIMER0_AUTO | CPU_TIMER1_EN | CPU_TIMER1_AUTO);
	KT_EXPECT_EQ(ctl & (CPU_TIMER_WD_EN | CPU_TIMER_WD_AUTO), 0u);
	KT_EXPECT_TRUE(read_cpu_ctrl(BRIDGE_IRQ_MASK) & IRQ_TIMER0);
	KT_EXPECT_FALSE(read_cpu_ctrl(BRIDGE_IRQ_MASK) & IRQ_TIMER1);
	uint32_t a = mv_get_timer(1);
	DELAY(1);
	KT_EXPECT_LT(mv_get_timer(1), a);      // counts down
	KT_EXPECT_EQ(get_cyclecount(), (uint64_t)mv_get_timer(1));
}

KTEST(MvTimer, DelayCountsTimerTicks)
{
	uint32_t b = mv_get_timer(0);
	DELAY(10);
	KT_EXPECT_EQ(t0_elapsed(b, mv_get_timer(0)), 2010u);
	b = mv_get_timer(0);
	DELAY(0);
	DELAY(-5);
	KT_EXPECT_EQ(t0_elapsed(b, mv_get_timer(0)), 0u);
}

KTEST(MvTimer, DelayAcrossCounterReload)
{
	// Timer 1 reloads 100 ticks into the wait: counted once.
	mv_set_timer(1, 100);
	uint32_t b = mv_get_timer(0);
	DELAY(10);
	KT_EXPECT_EQ(t0_elapsed(b, mv_get_timer(0)), 2010u);
	KT_EXPECT_GT(mv_get_timer(1), 0xffff0000u);
}

KTEST(MvTimer, WatchdogArmsWithinThirtyTwoBits)
{
	int error = -1;
	EVENTHANDLER_INVOKE(watchdog_list, 34u, &error);
	KT_EXPECT_EQ(error, 0);
	KT_EXPECT_EQ(mv_get_timer(MV_WDOG_TIMER), 3435973836u);
	KT_EXPECT_EQ(mv_get_timer_control() & (CPU_TIMER_WD_EN | CPU_TIMER_WD_AUTO), CPU_TIMER_WD_EN | CPU_TIMER_WD_AUTO);
	KT_EXPECT_TRUE(read_cpu_ctrl(RSTOUTN_MASK) & RSTOUTN_MASK_WD);
	KT_EXPECT_TRUE(read_cpu_ctrl(BRIDGE_IRQ_MASK) & IRQ_TIMER_WD);

	// 2^35 ns does not fit the counter: disarmed, error left alone.
	error = -1;
	EVENTHANDLER_INVOKE(watchdog_list, 35u, &error);
	KT_EXPECT_EQ(error, -1);
	KT_EXPECT_EQ(mv_get_timer_control() & (CPU_TIMER_WD_EN | CPU_TIMER_WD_AUTO), 0u);
	KT_EXPECT_FALSE(read_cpu_ctrl(RSTOUTN_MASK) & RSTOUTN_MASK_WD);

	// Far beyond 64 bits of arithmetic: still refused, not wrapped.
	for (unsigned n : {37u, 63u, 64u, 200u}) {
		error = -1;
		EVENTHANDLER_INVOKE(watchdog_list, n, &error);
		KT_EXPECT_EQ(error, -1);
		KT_EXPECT_EQ(mv_get_timer_control() & CPU_TIMER_WD_EN, 0u);
	}

	error = -1;
	EVENTHANDLER_INVOKE(watchdog_list, 30u, &error);
	KT_EXPECT_EQ(error, 0);
	EVENTHANDLER_INVOKE(watchdog_list, 0u, &error);
	KT_EXPECT_EQ(mv_get_timer_control() & CPU_TIMER_WD_EN, 0u);
}
