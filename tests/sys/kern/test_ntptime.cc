// The clock discipline: the PLL/FLL update, the per-second step with leap
// seconds and adjtime slewing, ntp_adjtime's modes, privileges and status,
// and the windup hook that makes the clock run faster or slower.
#include "machine/cpufunc.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timex.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"

namespace {

// The superuser, or an ordinary user.
void privileged(bool on) { kt_become(on ? 0 : 1000); }

// Steps the wall clock to sec seconds exactly.
void set_clock(time_t sec)
{
	struct timespec ts = {sec, 0};
	KT_EXPECT_EQ(kern_clock_settime(curthread, CLOCK_REALTIME, &ts), 0);
}

int adjtime_call(uint32_t modes, int32_t offset, int32_t status, int32_t constant, struct timex *out)
{
	struct timex ntv = {};
	ntv.modes = modes;
	ntv.offset = offset;
	ntv.status = status;
	ntv.constant = constant;
	int state = -1;
	int error = kern_ntp_adjtime(curthread, &ntv, &state);
	if (out != nullptr)
		*out = ntv;
	return error != 0 ? -error : state;
}

// Back to the start-up state of the loop.
void discipline_reset(void)
{
	time_status = STA_UNSYNC;
	time_state = TIME_OK;
	time_offset = time_freq = time_adj = 0;
	time_adjtime = 0;
	time_constant = 0;
	time_reftime = 0;
	time_tai = 0;
}

} // namespace

KTEST(Ntp, StartState)
{
	struct ntptimeval ntv;
	kern_ntp_gettime(&ntv);
	KT_EXPECT_EQ(ntv.maxerror >= 500000, true);
	KT_EXPECT_EQ(ntv.esterror, 500000);
	KT_EXPECT_EQ(ntv.tai, 0);
	KT_EXPECT_EQ(ntv.time_state, TIME_ERROR);      // unsynchronised
	KT_EXPECT_EQ(time_status, STA_UNSYNC);
	KT_EXPECT_EQ(time_offset, 0);
	KT_EXPECT_EQ(time_freq, 0);

	// Reading needs no privilege.
	struct timex tx;
	KT_EXPECT_EQ(adjtime_call(0, 0, 0, 0, &tx), TIME_ERROR);
	KT_EXPECT_EQ(tx.tolerance, 32500000);
	KT_EXPECT_EQ(tx.precision, 0);
	KT_EXPECT_EQ(tx.status, STA_UNSYNC);
}

KTEST(Ntp, SettingNeedsPrivilege)
{
	privileged(false);
	KT_EXPECT_EQ(adjtime_call(MOD_MAXERROR, 0, 0, 0, nullptr), -EPERM);
	KT_EXPECT_EQ(adjtime_call(MOD_OFFSET, 1000, 0, 0, nullptr), -EPERM);
	struct timeval d = {1, 0}, old;
	KT_EXPECT_EQ(kern_adjtime(curthread, &d, &old), EPERM);
	KT_EXPECT_EQ(time_adjtime, 0);
	privileged(true);
	KT_EXPECT_EQ(kern_adjtime(curthread, &d, &old), 0);
	KT_EXPECT_EQ(time_adjtime, 1000000);
	privileged(false);
}

KTEST(Ntp, ModesAndStatus)
{
	privileged(true);
	struct timex tx;

	// Turning on the PLL synchronises; read-only bits stay as they are.
	KT_EXPECT_EQ(adjtime_call(MOD_STATUS, 0, STA_PLL | STA_PPSSIGNAL | STA_CLOCKERR, 0, &tx), TIME_OK);
	KT_EXPECT_EQ(tx.status, STA_PLL);

	struct {
		uint32_t modes;
		int32_t status;
		int32_t constant;
		int expect_state;
		int32_t expect_status;
		int32_t expect_constant;
	} cases[] = {
		{MOD_TIMECONST, 0, 4, TIME_OK, STA_PLL, 4},
		{MOD_TIMECONST, 0, 11, TIME_OK, STA_PLL, 10},
		{MOD_TIMECONST, 0, -3, TIME_OK, STA_PLL, 0},
		{MOD_NANO, 0, 0, TIME_OK, STA_PLL | STA_NANO, 0},
		{MOD_MICRO, 0, 0, TIME_OK, STA_PLL, 0},
		{MOD_CLKB, 0, 0, TIME_OK, STA_PLL | STA_CLK, 0},
		{MOD_CLKA, 0, 0, TIME_OK, STA_PLL, 0},
		// PPS frequency or time without a PPS signal reads as an error.
		{MOD_STATUS, STA_PLL | STA_PPSFREQ, 0, TIME_ERROR, STA_PLL | STA_PPSFREQ, 0},
		{MOD_STATUS, STA_PLL | STA_PPSTIME, 0, TIME_ERROR, STA_PLL | STA_PPSTIME, 0},
		{MOD_STATUS, STA_PLL | STA_UNSYNC, 0, TIME_ERROR, STA_PLL | STA_UNSYNC, 0},
		{MOD_STATUS, STA_PLL, 0, TIME_OK, STA_PLL, 0},
	};
	for (auto &c : cases) {
		KT_EXPECT_EQ(adjtime_call(c.modes, 0, c.status, c.constant, &tx), c.expect_state);
		KT_EXPECT_EQ(tx.status, c.expect_status);
		KT_EXPECT_EQ(tx.constant, c.expect_constant);
		KT_EXPECT_EQ(tx.precision, (tx.status & STA_NANO) ? 1 : 0);
	}

	// TAI comes in the constant field, only when positive.
	adjtime_call(MOD_TAI, 0, 0, 37, nullptr);
	KT_EXPECT_EQ(time_tai, 37);
	adjtime_call(MOD_TAI, 0, 0, -1, nullptr);
	KT_EXPECT_EQ(time_tai, 37);

	// Error estimates.
	struct timex in = {};
	in.modes = MOD_MAXERROR | MOD_ESTERROR;
	in.maxerror = 1234;
	in.esterror = 56;
	int state;
	KT_EXPECT_EQ(kern_ntp_adjtime(curthread, &in, &state), 0);
	KT_EXPECT_EQ(in.maxerror, 1234);
	KT_EXPECT_EQ(in.esterror, 56);

	// Frequency: ppm scaled by 2^16, kept as ns/s, clamped to 500 ppm.
	struct {
		int32_t freq;
		int64_t expect_ns;
		int32_t expect_report;
	} freqs[] = {
		{10 * 65536, 10000, 10 * 65536},
		{-10 * 65536, -10000, -10 * 65536},
		{1000 * 65536, 500000, 500 * 65536},
		{-1000 * 65536, -500000, -500 * 65536},
		{32768, 500, 32768},
	};
	for (auto &f : freqs) {
		struct timex fx = {};
		fx.modes = MOD_FREQUENCY;
		fx.freq = f.freq;
		KT_EXPECT_EQ(kern_ntp_adjtime(curthread, &fx, &state), 0);
		KT_EXPECT_EQ(time_freq, f.expect_ns << 32);
		KT_EXPECT_EQ(fx.freq, f.expect_report);
	}

	// Dropping the PLL ends a pending leap: state back to OK.
	adjtime_call(MOD_STATUS, 0, STA_PLL | STA_INS, 0, nullptr);
	int64_t adj;
	time_t sec = 1000;
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(time_state, TIME_INS);
	KT_EXPECT_EQ(adjtime_call(MOD_STATUS, 0, 0, 0, &tx), TIME_OK);
	KT_EXPECT_EQ(time_state, TIME_OK);
	privileged(false);
}

KTEST(Ntp, PhaseAndFrequencyLockConverge)
{
	privileged(true);
	// A first offset at T sets the reference; a second one dt seconds
	// later updates the frequency by the PLL (and, past 256 s with FLL or
	// past 2048 s, the FLL) term.
	struct {
		int32_t offset_ns;
		int32_t constant;
		time_t dt;
		int32_t status;
		int32_t expect_freq;         // ppm x 2^16, as reported
		bool expect_fll;
	} cases[] = {
		{1000000, 0, 16, STA_PLL, 256000, false},
		{-1000000, 0, 16, STA_PLL, -256000, false},
		{1000000, 4, 16, STA_PLL, 1000, false},
		{1000000, 10, 100, STA_PLL, 1, false},
		{1000000, 0, 300, STA_PLL, 4800000, false},
		{1000000, 0, 300, STA_PLL | STA_FLL, 4854612, true},
		{-1000000, 0, 300, STA_PLL | STA_FLL, -4854612, true},
		{10000, 0, 255, STA_PLL | STA_FLL, 40800, false},
		{300000, 2, 400, STA_PLL | STA_FLL, 132288, true},
		{10000, 0, 2100, STA_PLL, 336077, true},                  // past 2048 s: FLL anyway
		{600000000, 0, 3000, STA_PLL, 32768000, true},            // clamped to 500 ppm
		// PLL products past 64 bits: clamped, with their sign
		{600000000, 0, 1000000, STA_PLL, 32768000, true},
		{-600000000, 0, 1000000, STA_PLL, -32768000, true},
		{1000000, 0, 16, STA_PLL | STA_FREQHOLD, 0, false},       // frequency held
		{1000000, 0, 16, 0, 0, false},                            // PLL off: ignored
	};
	for (auto &c : cases) {
		discipline_reset();
		struct timex tx;
		adjtime_call(MOD_STATUS | MOD_TIMECONST | MOD_NANO, 0, c.status, c.constant, nullptr);
		set_clock(1000000);
		adjtime_call(MOD_OFFSET, c.offset_ns, 0, 0, &tx);
		set_clock(1000000 + c.dt);
		adjtime_call(MOD_OFFSET, c.offset_ns, 0, 0, &tx);
		KT_EXPECT_EQ(tx.freq, c.expect_freq);
		KT_EXPECT_EQ((tx.status & STA_MODE) != 0, c.expect_fll);
		if (c.status & STA_PLL) {
			int32_t phase = c.offset_ns > MAXPHASE ? MAXPHASE : c.offset_ns < -MAXPHASE ? -MAXPHASE : c.offset_ns;
			KT_EXPECT_EQ(tx.offset, phase);
			KT_EXPECT_EQ(time_monitor, phase);
			KT_EXPECT_EQ(time_reftime, 1000000 + c.dt);
		} else {
			KT_EXPECT_EQ(tx.offset, 0);
		}
	}

	// Offsets in microseconds are widened before scaling: 3 s is clamped
	// to the largest phase rather than wrapping.
	discipline_reset();
	adjtime_call(MOD_STATUS | MOD_MICRO, 0, STA_PLL, 0, nullptr);
	struct timex tx;
	adjtime_call(MOD_OFFSET, 1000, 0, 0, &tx);
	KT_EXPECT_EQ(tx.offset, 1000);
	KT_EXPECT_EQ(time_monitor, 1000000);
	adjtime_call(MOD_OFFSET, 3000000, 0, 0, &tx);
	KT_EXPECT_EQ(time_monitor, MAXPHASE);
	adjtime_call(MOD_OFFSET, -3000000, 0, 0, &tx);
	KT_EXPECT_EQ(time_monitor, -MAXPHASE);
	privileged(false);
}

KTEST(Ntp, PerSecondPhaseAndFrequency)
{
	discipline_reset();
	struct {
		int64_t offset_ns;
		int32_t constant;
		int64_t freq_ns;
		int64_t expect_adj_ns;       // integer nanoseconds of the adjustment
		int64_t expect_offset_left;
	} cases[] = {
		{1000000, 0, 0, 62500, 937500},
		{-1000000, 0, 0, -62500, -937500},
		{1000000, 2, 0, 15625, 984375},
		{1000000, 0, 100, 62600, 937500},
		{0, 0, -250, -250, 0},
		{15, 0, 0, 0, 14},           // negative values decay like positive ones
		{-15, 0, 0, 0, -14},
	};
	for (auto &c : cases) {
		time_offset = c.offset_ns << 32;
		time_constant = c.constant;
		time_freq = c.freq_ns << 32;
		int64_t adj = 0;
		time_t sec = 5000;
		ntp_update_second(&adj, &sec);
		KT_EXPECT_EQ(adj, time_adj);
		KT_EXPECT_EQ(adj / ((int64_t)1 << 32), c.expect_adj_ns);
		KT_EXPECT_EQ(time_offset / ((int64_t)1 << 32), c.expect_offset_left);
		KT_EXPECT_EQ(sec, 5000);
	}
	discipline_reset();
}

KTEST(Ntp, AdjtimeSlewRates)
{
	discipline_reset();
	struct {
		int64_t remaining_us;
		int64_t share_us;
	} cases[] = {
		{2000000, 5000}, {1000001, 5000}, {1000000, 500}, {501, 500}, {500, 500}, {300, 300},
		{-2000000, -5000}, {-1000000, -500}, {-700, -500}, {-1, -1}, {0, 0},
	};
	for (auto &c : cases) {
		time_adjtime = c.remaining_us;
		int64_t adj;
		time_t sec = 77;
		ntp_update_second(&adj, &sec);
		KT_EXPECT_EQ(adj, (c.share_us * 1000) << 32);
		KT_EXPECT_EQ(time_adjtime, c.remaining_us - c.share_us);
	}

	// +2 s: 200 seconds at 5000 us until 1 s remains, then 500 us a second.
	time_adjtime = 2000000;
	int fast = 0;
	int64_t adj;
	time_t sec = 1;
	while (time_adjtime > 1000000) {
		ntp_update_second(&adj, &sec);
		fast++;
	}
	KT_EXPECT_EQ(fast, 200);
	KT_EXPECT_EQ(time_adjtime, 1000000);
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(time_adjtime, 999500);
	discipline_reset();
}

KTEST(Ntp, LeapSeconds)
{
	discipline_reset();
	// Insert: armed in state 1; the second 86400 x n is repeated once.
	time_status = STA_PLL | STA_INS;
	int64_t adj;
	time_t sec = 86400 * 3 - 2;
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(time_state, TIME_INS);
	sec = 86400 * 3 - 1;
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(sec, 86400 * 3 - 1);
	KT_EXPECT_EQ(time_state, TIME_INS);
	sec = 86400 * 3;
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(sec, 86400 * 3 - 1);
	KT_EXPECT_EQ(time_state, TIME_OOP);
	KT_EXPECT_EQ(time_tai, 1);
	sec = 86400 * 3;
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(sec, 86400 * 3);
	KT_EXPECT_EQ(time_state, TIME_WAIT);
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(time_state, TIME_WAIT);     // until the request is withdrawn
	time_status = STA_PLL;
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(time_state, TIME_OK);
	KT_EXPECT_EQ(time_tai, 1);

	// Delete: the second before midnight is skipped.
	time_status = STA_PLL | STA_DEL;
	sec = 86400 * 5 - 3;
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(time_state, TIME_DEL);
	sec = 86400 * 5 - 1;
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(sec, 86400 * 5);
	KT_EXPECT_EQ(time_state, TIME_WAIT);
	KT_EXPECT_EQ(time_tai, 0);

	// A request withdrawn before midnight.
	time_status = STA_PLL;
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(time_state, TIME_OK);
	time_status = STA_PLL | STA_INS;
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(time_state, TIME_INS);
	time_status = STA_PLL;
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(time_state, TIME_OK);
	discipline_reset();
}

KTEST(Ntp, MaxErrorGrowsAndSaturates)
{
	time_maxerror = 1000;
	int64_t adj;
	time_t sec = 3;
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(time_maxerror, 1500);
	time_maxerror = INT32_MAX - 100;
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(time_maxerror, INT32_MAX);
	ntp_update_second(&adj, &sec);
	KT_EXPECT_EQ(time_maxerror, INT32_MAX);
}

KTEST(Ntp, AdjtimeSlewsTheRunningClock)
{
	privileged(true);
	struct timespec up0, up1;
	nanouptime(&up0);
	uint64_t machine0 = cpu_uptime_ns();
	struct timeval d = {2, 0}, old;
	KT_ASSERT_EQ(kern_adjtime(curthread, &d, &old), 0);
	KT_EXPECT_EQ(old.tv_sec, 0);
	KT_EXPECT_EQ(old.tv_usec, 0);
	pause("slew", 3 * hz);
	nanouptime(&up1);
	uint64_t machine1 = cpu_uptime_ns();

	// Three seconds consumed 5000 us each, and the kernel's clock gained
	// on the machine's by about as much.
	KT_EXPECT_EQ(kern_adjtime(curthread, nullptr, &old), 0);
	int64_t left = (int64_t)old.tv_sec * 1000000 + old.tv_usec;
	KT_EXPECT_GE(left, 2000000 - 4 * 5000);
	KT_EXPECT_LE(left, 2000000 - 2 * 5000);
	int64_t gain = ((int64_t)up1.tv_sec - up0.tv_sec) * 1000000000 + (up1.tv_nsec - up0.tv_nsec) -
	    (int64_t)(machine1 - machine0);
	KT_EXPECT_GE(gain, 5000000);
	KT_EXPECT_LE(gain, 16000000);

	// Replacing returns the remainder; a negative one comes back normalised.
	struct timeval neg = {-1, 500000};
	KT_EXPECT_EQ(kern_adjtime(curthread, &neg, &old), 0);
	KT_EXPECT_EQ(time_adjtime, -500000);
	KT_EXPECT_EQ(kern_adjtime(curthread, nullptr, &old), 0);
	KT_EXPECT_EQ(old.tv_sec, -1);
	KT_EXPECT_EQ(old.tv_usec, 500000);
	privileged(false);
}

KTEST(Ntp, GettimeSysctl)
{
	uint8_t buf[32];
	size_t len = sizeof(buf), got = 0;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "kern.ntp_pll.gettime", buf, &len, nullptr, 0, &got, 0), 0);
	KT_EXPECT_EQ(got, (size_t)24);
	int32_t esterror = (int32_t)(buf[12] | buf[13] << 8 | buf[14] << 16 | (uint32_t)buf[15] << 24);
	int32_t state = (int32_t)(buf[20] | buf[21] << 8 | buf[22] << 16 | (uint32_t)buf[23] << 24);
	KT_EXPECT_EQ(esterror, 500000);
	KT_EXPECT_EQ(state, TIME_ERROR);
	int32_t sec = (int32_t)(buf[0] | buf[1] << 8 | buf[2] << 16 | (uint32_t)buf[3] << 24);
	KT_EXPECT_EQ(sec, (int32_t)time_second);
}
