// Timecounters: registration and choice, stepping the clock, and PPS
// capture on the running system's CPU Timer.
#include "machine/cpufunc.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/timepps.h"
#include "sys/timetc.h"
#include "tests/ktest.h"

// The hands take up a newly chosen counter at the next windup: wait for
// the first tick.
static void first_windup(void)
{
	// Any change of ticks ends the loop, so the wait is at most one tick. It needs clock
	// interrupts, so call it before a section that holds them off.
	int t = ticks;
	while (ticks == t)
		cpu_idle();
}

static uint32_t fake_count;
// Each read moves the count on by 1000, which at the 1000000 Hz given below looks like 1 ms. Time
// on such a counter passes only when somebody reads it.
static uint32_t fake_get(struct timecounter *) { return fake_count += 1000; }

KTEST(KernTc, CpuTimerIsCurrentAndListedFirst)
{
	first_windup();
	KT_EXPECT_EQ(tc_tick, 1);
	KT_EXPECT_STREQ(tc_hardware_name(), "CPU Timer");
	KT_EXPECT_EQ(tc_getfrequency(), (uint64_t)200000000);
	char buf[128];
	size_t need = tc_choice(buf, sizeof(buf));
	KT_EXPECT_STREQ(buf, "CPU Timer(1000) dummy(-1000000)");
	// The length leaves out the terminating NUL.
	KT_EXPECT_EQ(need, strlen("CPU Timer(1000) dummy(-1000000)"));
	// A short buffer is cut, the length needed still reported.
	char small[8];
	KT_EXPECT_EQ(tc_choice(small, sizeof(small)), need);
	// Eight bytes hold seven characters and the NUL.
	KT_EXPECT_STREQ(small, "CPU Tim");
}

KTEST(KernTc, SelectionByQualityAndFrequency)
{
	// Static because registration works on the record itself and keeps it listed, so it must
	// outlive this function.
	static struct timecounter slower = {fake_get, nullptr, 0xffffffff, 1000000, "slower", 1000};
	static struct timecounter better = {fake_get, nullptr, 0xffffffff, 1000000, "better", 2000};
	// An 8-bit mask at 1 MHz wraps every 256 us, about 3906 times a second against 1000 clock
	// ticks. Its quality of 5000 would otherwise win the choice.
	static struct timecounter tooslow = {fake_get, nullptr, 0xff, 1000000, "tooslow", 5000};
	tc_init(&slower);
	KT_EXPECT_STREQ(tc_hardware_name(), "CPU Timer");   // equal quality, lower frequency
	tc_init(&tooslow);
	KT_EXPECT_EQ(tooslow.tc_quality, -2000);            // wraps faster than the clock ticks
	KT_EXPECT_STREQ(tc_hardware_name(), "CPU Timer");
	// Quality is compared before frequency: 2000 beats 1000 although 1 MHz is far below the CPU
	// Timer's 200 MHz.
	tc_init(&better);
	KT_EXPECT_STREQ(tc_hardware_name(), "better");
	KT_EXPECT_EQ(tc_set_hardware("no such counter"), EINVAL);
	KT_EXPECT_STREQ(tc_hardware_name(), "better");
	// A choice by name overrides quality, so 1000 replaces 2000 here. Time then runs on a counter
	// that advances by itself again.
	KT_EXPECT_EQ(tc_set_hardware("CPU Timer"), 0);
	KT_EXPECT_STREQ(tc_hardware_name(), "CPU Timer");
	char buf[128];
	tc_choice(buf, sizeof(buf));
	// The newest registration comes first, whatever its quality. The demoted counter stays listed
	// with its changed value.
	KT_EXPECT_STREQ(buf, "better(2000) tooslow(-2000) slower(1000) CPU Timer(1000) dummy(-1000000)");
	KT_EXPECT_STREQ(better.tc_name_copy, "better");
}

KTEST(KernTc, StepBackMovesBoottimeNotUptime)
{
	first_windup();
	// Starting half way through a second keeps the whole-second comparisons of wall time below
	// away from a boundary.
	struct timespec set = {1000000000, 500000000};
	tc_setclock(&set);
	// Wall time is boottime plus uptime. A step of -10 s must therefore show up entirely in
	// boottime, or timeouts measured in uptime would jump with it.
	struct timeval bt0 = boottime;
	struct timespec up0, wall0;
	nanouptime(&up0);
	nanotime(&wall0);
	KT_EXPECT_EQ(wall0.tv_sec, 1000000000);
	struct timespec back = {wall0.tv_sec - 10, wall0.tv_nsec};
	uint32_t steps = nsetclock;
	tc_setclock(&back);
	KT_EXPECT_EQ(nsetclock, steps + 1);
	KT_EXPECT_EQ(boottime.tv_sec, bt0.tv_sec - 10);
	struct timespec up1, wall1;
	nanouptime(&up1);
	nanotime(&wall1);
	KT_EXPECT_EQ(up1.tv_sec, up0.tv_sec);
	KT_EXPECT_EQ(wall1.tv_sec, wall0.tv_sec - 10);
	KT_EXPECT_EQ((int)time_second, (int)wall1.tv_sec);
}

KTEST(KernTc, ReadersAreCountedAndMonotonic)
{
	first_windup();
	uint32_t n = nnanouptime, b = nbinuptime;
	struct timespec a, c;
	nanouptime(&a);
	DELAY(1000);
	nanouptime(&c);
	KT_EXPECT_EQ(nnanouptime, n + 2);
	// A nanouptime() call must not also count as a binuptime() call, so the two statistics stay
	// separate.
	KT_EXPECT_EQ(nbinuptime, b);
	// The nanosecond part may be negative across a second: from 1.9995 to 2.0005 it is 1000000000
	// - 999000000 = 1000000.
	int64_t d = (c.tv_sec - a.tv_sec) * 1000000000ll + (c.tv_nsec - a.tv_nsec);
	KT_EXPECT_GE(d, 1000000);
	// Allows 100 us of overhead on top of the 1 ms delay.
	KT_EXPECT_LT(d, 1100000);
}

// A reader seconds after the last windup (the ticks held off, as for a
// processor that slept through them and has not taken them yet) reads
// every second of it, not the time modulo one.
KTEST(KernTc, ReadersLongAfterTheWindupSeeEverySecond)
{
	first_windup();
	struct bintime a, c;
	// With interrupts held off no tick can wind the clock up, so both reads work from the same
	// hands.
	spinlock_enter();
	binuptime(&a);
	// 3.5 s is 700000000 counts at 200 MHz. A conversion that kept only the 64-bit fraction would
	// lose the 3 and read 0.5 s.
	DELAY(3500000);
	binuptime(&c);
	spinlock_exit();
	bintime_sub(&c, &a);
	KT_EXPECT_EQ((long)c.sec, 3L);
	// The fraction counts in units of 2^-64 s, so 1 << 63 is half a second.
	KT_EXPECT_GE(c.frac, (uint64_t)1 << 63);
}

KTEST(KernTc, PpsIoctls)
{
	struct pps_state pps = {};
	pps.ppscap = PPS_CAPTUREASSERT;
	// Adds the offset capability for the declared edge only, plus the timespec format.
	pps_init(&pps);
	KT_EXPECT_EQ(pps.ppscap, PPS_CAPTUREASSERT | PPS_OFFSETASSERT | PPS_TSFMT_TSPEC);
	KT_EXPECT_EQ(pps_ioctl(PPS_IOC_CREATE, nullptr, &pps), 0);
	// The clear edge is not among the capabilities, so asking for it is refused.
	struct pps_params p = {PPS_API_VERS_1, PPS_CAPTURECLEAR, {}, {}};
	KT_EXPECT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, (caddr_t)&p, &pps), EINVAL);
	p.mode = PPS_CAPTUREASSERT | PPS_OFFSETASSERT;
	KT_EXPECT_EQ(pps_ioctl(PPS_IOC_SETPARAMS, (caddr_t)&p, &pps), 0);
	struct pps_params got = {};
	KT_EXPECT_EQ(pps_ioctl(PPS_IOC_GETPARAMS, (caddr_t)&got, &pps), 0);
	KT_EXPECT_EQ(got.mode, p.mode);
	int32_t cap = 0;
	KT_EXPECT_EQ(pps_ioctl(PPS_IOC_GETCAP, (caddr_t)&cap, &pps), 0);
	KT_EXPECT_EQ(cap, pps.ppscap);
	struct pps_fetch_args f = {};
	f.tsformat = PPS_TSFMT_NTPFP;
	KT_EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, (caddr_t)&f, &pps), EINVAL);
	f.tsformat = PPS_TSFMT_TSPEC;
	// A non-zero time-out asks to wait for an event, which is not supported. Zero fetches the
	// latest state at once.
	f.timeout.tv_sec = 1;
	KT_EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, (caddr_t)&f, &pps), EOPNOTSUPP);
	f.timeout.tv_sec = 0;
	KT_EXPECT_EQ(pps_ioctl(PPS_IOC_FETCH, (caddr_t)&f, &pps), 0);
	KT_EXPECT_EQ(f.pps_info_buf.current_mode, p.mode);
	struct pps_kcbind_args kc = {};
	KT_EXPECT_EQ(pps_ioctl(PPS_IOC_KCBIND, (caddr_t)&kc, &pps), EOPNOTSUPP);
	KT_EXPECT_EQ(pps_ioctl(0x12345678, nullptr, &pps), PPS_ENOIOCTL);
}

KTEST(KernTc, PpsEventsStampAndDropStaleCaptures)
{
	first_windup();
	struct pps_state pps = {};
	pps.ppscap = PPS_CAPTUREBOTH;
	pps_init(&pps);
	pps.ppsparam.mode = PPS_CAPTUREASSERT | PPS_OFFSETASSERT;
	pps.ppsparam.assert_off_tu.tspec = {0, 250000000};

	// The first event adopts the counter without a stamp.
	pps_capture(&pps);
	pps_event(&pps, PPS_EVENT_ASSERT);
	KT_EXPECT_EQ(pps.ppsinfo.assert_sequence, 0u);

	DELAY(500);
	pps_capture(&pps);
	struct timespec now;
	// Read between capture and event: the stamp must show the time of the capture, not of the
	// later pps_event() call.
	nanotime(&now);
	pps_event(&pps, PPS_EVENT_ASSERT);
	KT_EXPECT_EQ(pps.ppsinfo.assert_sequence, 1u);
	struct timespec want = now;
	struct timespec off = {0, 250000000};
	// Carries into the seconds when the 0.25 s offset takes the nanoseconds past 999999999.
	timespecadd(&want, &off);
	int64_t d = (pps.ppsinfo.assert_tu.tspec.tv_sec - want.tv_sec) * 1000000000ll +
	    (pps.ppsinfo.assert_tu.tspec.tv_nsec - want.tv_nsec);
	KT_EXPECT_LE(d < 0 ? -d : d, 1000);

	// A capture whose hands were rewritten by later windups is dropped.
	pps_capture(&pps);
	// Each windup moves on to another set of hands, so it takes several to come round to the
	// captured one.
	for (int i = 0; i < 10; i++)
		tc_windup();
	pps_event(&pps, PPS_EVENT_CLEAR);
	KT_EXPECT_EQ(pps.ppsinfo.clear_sequence, 0u);
	pps_capture(&pps);
	// The mode asks for assert only, yet a fresh clear capture is still counted.
	pps_event(&pps, PPS_EVENT_CLEAR);
	KT_EXPECT_EQ(pps.ppsinfo.clear_sequence, 1u);
}

KTEST(KernTc, Sysctls)
{
	first_windup();
	char buf[128];
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.timecounter.choice", buf, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_STREQ(buf, "CPU Timer(1000) dummy(-1000000)");
	// len goes in as the room available and comes back as the bytes written, so it is set again
	// before each call.
	len = sizeof(buf);
	KT_ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.timecounter.hardware", buf, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_STREQ(buf, "CPU Timer");
	len = sizeof(buf);
	// The new length includes the NUL: six characters and one more.
	KT_EXPECT_EQ(kernel_sysctlbyname(nullptr, "kern.timecounter.hardware", buf, &len, "nosuch", 7, nullptr, 0),
	    EINVAL);
	KT_EXPECT_STREQ(tc_hardware_name(), "CPU Timer");
	len = sizeof(buf);
	// A negative quality does not prevent a choice by name.
	KT_EXPECT_EQ(kernel_sysctlbyname(nullptr, "kern.timecounter.hardware", buf, &len, "dummy", 6, nullptr, 0), 0);
	KT_EXPECT_STREQ(tc_hardware_name(), "dummy");
	uint64_t freq = 0;
	len = sizeof(freq);
	// The frequency reported is the current counter's, so the CPU Timer has to be back first.
	tc_set_hardware("CPU Timer");
	KT_ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.timecounter.frequency", &freq, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(freq, (uint64_t)200000000);
	int32_t ci[5];
	len = sizeof(ci);
	KT_ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.clockrate", ci, &len, nullptr, 0, nullptr, 0), 0);
	// The fields are hz, tick in microseconds, a spare that is not checked, stathz and profhz.
	KT_EXPECT_EQ(ci[0], 1000);
	KT_EXPECT_EQ(ci[1], 1000);
	KT_EXPECT_EQ(ci[3], 1000);
	KT_EXPECT_EQ(ci[4], 1000);
	int32_t cp[5];
	len = sizeof(cp);
	KT_ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.pcpu_time", cp, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(len, (size_t)20);
	uint8_t bt[8];
	len = sizeof(bt);
	KT_ASSERT_EQ(kernel_sysctlbyname(nullptr, "kern.boottime", bt, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(len, (size_t)8);
}
