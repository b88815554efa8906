// The kernel clock discipline: a phase- or frequency-locked loop steered
// through ntp_adjtime, whose output is the per-second adjustment the
// timecounter windup folds into the clock's scale; leap seconds and
// adjtime slewing ride on the same per-second step.
//
// time_offset, time_freq and time_adj are nanoseconds with a 32-bit binary
// fraction. Writers hold Giant; the windup runs from the clock interrupt,
// so writers also keep interrupts off around the state they share with it.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/muldiv.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/timex.h"
#include "sys/endian.h"

// Keeps the clock discipline state and turns it into one rate adjustment per second.
// kern_ntp_adjtime validates and stores what the caller sends and passes a new offset to
// hardupdate, which derives time_offset and time_freq from it. The windup then calls
// ntp_update_second, installed by ntp_init, which pays out part of the offset, adds the frequency
// and any adjtime slew, and steps the leap second states. The remaining functions report the state
// or convert it to little-endian wire form.
int32_t time_state = TIME_OK;
// Until a caller clears STA_UNSYNC, the reported state is TIME_ERROR.
int32_t time_status = STA_UNSYNC;
int32_t time_tai;
int32_t time_monitor;
int32_t time_constant;
int32_t time_precision = 1;
int32_t time_maxerror = MAXPHASE / 1000;
int32_t time_esterror = MAXPHASE / 1000;
// Second of the last update handled by hardupdate; zero means there has been none.
int32_t time_reftime;
int64_t time_offset;
int64_t time_freq;
int64_t time_adj;
// Microseconds still to be slewed for adjtime, unlike the scaled nanoseconds above.
int64_t time_adjtime;

// Fixed-point helpers: an integer enters as x 2^32; a right shift of a
// negative value shifts its magnitude.
static inline int64_t l_lint(int64_t x) { return (int64_t)((uint64_t)x << 32); }
// Rounds toward zero: -3 shifted by 1 gives -1, where a plain arithmetic shift would give -2.
// Positive and negative corrections therefore behave alike.
static inline int64_t l_rshift(int64_t v, int n) { return v < 0 ? -(-v >> n) : v >> n; }
static inline int64_t l_gint(int64_t v) { return v < 0 ? -(-v >> 32) : v >> 32; }

// Signed 128-bit sums of 64-bit terms, two's complement in two words (the
// board's processor has no wider integer).
struct ntp_wide {
	int64_t hi;
	uint64_t lo;
};

static inline struct ntp_wide ntp_wide_of(int64_t v) { return {v < 0 ? -1 : 0, (uint64_t)v}; }

static inline struct ntp_wide ntp_wide_add(struct ntp_wide a, struct ntp_wide b)
{
	uint64_t lo = a.lo + b.lo;
	// The low sum has wrapped exactly when it is smaller than one of its terms, and that carry
	// goes into the high word.
	return {(int64_t)((uint64_t)a.hi + (uint64_t)b.hi + (lo < a.lo ? 1 : 0)), lo};
}

static inline struct ntp_wide ntp_wide_mul(int64_t a, int64_t b)
{
	// Multiplies magnitudes and restores the sign afterwards. Negating as unsigned also works for
	// the most negative value, whose magnitude does not fit in int64_t.
	bool neg = (a < 0) != (b < 0);
	struct muldiv_u128 m = muldiv_mul64(a < 0 ? 0 - (uint64_t)a : (uint64_t)a, b < 0 ? 0 - (uint64_t)b : (uint64_t)b);
	struct ntp_wide r = {(int64_t)m.hi, m.lo};
	if (neg) {
		// negate: invert and add one
		r.lo = ~m.lo + 1;
		// The carry reaches the high word only when the low word is zero. A product of 6 becomes
		// hi -1 and lo 2^64 - 6, while a zero product stays zero.
		r.hi = (int64_t)(~m.hi + (r.lo == 0 ? 1 : 0));
	}
	return r;
}

// v clamped to [-lim, lim].
static inline int64_t ntp_wide_clamp(struct ntp_wide v, int64_t lim)
{
	if (v.hi > 0 || (v.hi == 0 && v.lo > (uint64_t)lim))
		return lim;
	// With hi at -1, a low word whose top bit is clear means a value below -2^63, so it is clamped
	// too.
	if (v.hi < -1 || (v.hi == -1 && (int64_t)v.lo < -lim) || (v.hi == -1 && (int64_t)v.lo >= 0))
		return -lim;
	return (int64_t)v.lo;
}

static inline void clamp_freq(void)
{
	if (l_gint(time_freq) > MAXFREQ)
		time_freq = l_lint(MAXFREQ);
	else if (l_gint(time_freq) < -MAXFREQ)
		time_freq = l_lint(-MAXFREQ);
}

// Returns the leap second state, or TIME_ERROR if the clock is unsynchronised or faulty, or if a
// PPS mode is selected whose signal is absent or flagged as bad.
static int ntp_state_or_error(void)
{
	int32_t s = time_status;
	if ((s & (STA_UNSYNC | STA_CLOCKERR)) ||
	    ((s & (STA_PPSFREQ | STA_PPSTIME)) && !(s & STA_PPSSIGNAL)) ||
	    ((s & STA_PPSTIME) && (s & STA_PPSJITTER)) ||
	    ((s & STA_PPSFREQ) && (s & (STA_PPSWANDER | STA_PPSERROR))))
		return TIME_ERROR;
	return time_state;
}

void hardupdate(int64_t offset)
{
	if (!(time_status & STA_PLL))
		return;
	// With a live PPS time signal the caller's offset is ignored.
	if (!((time_status & STA_PPSTIME) && (time_status & STA_PPSSIGNAL))) {
		if (offset > MAXPHASE)
			time_monitor = MAXPHASE;
		else if (offset < -MAXPHASE)
			time_monitor = -MAXPHASE;
		else
			time_monitor = (int32_t)offset;
		time_offset = l_lint(time_monitor);
	}
	if ((time_status & STA_PPSFREQ) && (time_status & STA_PPSSIGNAL)) {
		time_reftime = (int32_t)time_second;
		return;
	}
	// Makes the interval zero for a first update or a held frequency, so neither the phase term
	// nor the frequency term below changes time_freq.
	if ((time_status & STA_FREQHOLD) || time_reftime == 0)
		time_reftime = (int32_t)time_second;
	int64_t mtemp = (int64_t)time_second - time_reftime;

	// A long interval would overflow the product; the result is clamped
	// to MAXFREQ in the end anyway, so a sum past 64 bits is clamped
	// at once, with its sign.
	struct ntp_wide freq = ntp_wide_of(time_freq);
	// Phase-locked term: the offset times the elapsed seconds, scaled down. The shift is doubled,
	// so each step of time_constant divides the correction by four.
	freq = ntp_wide_add(freq, ntp_wide_mul(l_rshift(l_lint(time_monitor), (SHIFT_PLL + 2 + time_constant) << 1),
	    mtemp));
	time_status &= ~STA_MODE;
	// Frequency-locked term, used on request from MINSEC on and by itself beyond MAXSEC. It comes
	// on top of the phase term.
	if (mtemp >= MINSEC && ((time_status & STA_FLL) || mtemp > MAXSEC)) {
		// The four extra bits keep a fraction through the integer division: 1000 over 300 seconds
		// becomes 16000 / 300 = 53 sixteenths, about 3.3, instead of 3.
		freq = ntp_wide_add(freq, ntp_wide_of(l_rshift(l_lint(((int64_t)time_monitor << 4) / mtemp), SHIFT_FLL + 4)));
		time_status |= STA_MODE;
	}
	time_reftime = (int32_t)time_second;
	time_freq = ntp_wide_clamp(freq, l_lint(MAXFREQ));
	clamp_freq();
}

void ntp_update_second(int64_t *adjustment, time_t *newsec)
{
	// Grows by the worst-case drift each second; saturates rather than
	// wrapping negative on an unsynchronised clock that runs for months.
	if (time_maxerror <= INT32_MAX - MAXFREQ / 1000)
		time_maxerror += MAXFREQ / 1000;
	else
		time_maxerror = INT32_MAX;

	// Leap second states, stepped once a second. TIME_WAIT holds until both request flags are
	// cleared, so that one request cannot cause a second leap.
	switch (time_state) {
	case TIME_OK:
		if (time_status & STA_INS)
			time_state = TIME_INS;
		else if (time_status & STA_DEL)
			time_state = TIME_DEL;
		break;
	case TIME_INS:
		if (!(time_status & STA_INS)) {
			// Midnight is turned back into the last second of the day: 86400 becomes 86399, and
			// the next call sees 86400 again in TIME_OOP and lets it pass.
			time_state = TIME_OK;
		} else if ((*newsec) % 86400 == 0) {
			(*newsec)--;
			time_state = TIME_OOP;
			time_tai++;
		}
		break;
	case TIME_DEL:
		if (!(time_status & STA_DEL)) {
			// The day's last second is skipped: 86399 becomes 86400.
			time_state = TIME_OK;
		} else if (((*newsec) + 1) % 86400 == 0) {
			(*newsec)++;
			time_tai--;
			time_state = TIME_WAIT;
		}
		break;
	case TIME_OOP:
		time_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		if (!(time_status & (STA_INS | STA_DEL)))
			time_state = TIME_OK;
		break;
	}

	// Pays out a fixed fraction of what is left, so the offset decays instead of being applied at
	// once. With a total shift of 4, 1600 yields 100 in the first second and 93.75 in the next.
	int64_t ftemp = l_rshift(time_offset, SHIFT_PLL + time_constant);
	time_adj = ftemp;
	time_offset -= ftemp;
	time_adj += time_freq;

	// Slews in microseconds per second, faster while more than a second remains, and ends exactly
	// at zero. A remainder of 1200 is paid as 500, 500 and 200.
	if (time_adjtime != 0) {
		int64_t tickrate;
		if (time_adjtime > 1000000)
			tickrate = 5000;
		else if (time_adjtime < -1000000)
			tickrate = -5000;
		else if (time_adjtime > 500)
			tickrate = 500;
		else if (time_adjtime < -500)
			tickrate = -500;
		else
			tickrate = time_adjtime;
		time_adjtime -= tickrate;
		time_adj += l_lint(tickrate * 1000);
	}
	*adjustment = time_adj;
}

int kern_ntp_adjtime(struct thread *td, struct timex *ntv, int *state)
{
	// With no mode bits set the call only reports, so it needs no privilege.
	uint32_t modes = ntv->modes;
	if (modes != 0) {
		int error = suser(td);
		if (error != 0)
			return error;
	}

	// Giant may sleep, so it is taken before interrupts are disabled and released after they are
	// enabled again.
	mtx_lock(&Giant);
	spinlock_enter();
	if (modes & MOD_MAXERROR)
		time_maxerror = ntv->maxerror;
	if (modes & MOD_ESTERROR)
		time_esterror = ntv->esterror;
	if (modes & MOD_STATUS) {
		// Leaving STA_PLL puts the leap second machine back to TIME_OK. Below that, the STA_RONLY
		// bits are kept from the kernel and the others come from the caller.
		if ((time_status & STA_PLL) && !(ntv->status & STA_PLL)) {
			time_state = TIME_OK;
			time_status = STA_UNSYNC;
		}
		time_status &= STA_RONLY;
		time_status |= ntv->status & ~STA_RONLY;
	}
	if (modes & MOD_TIMECONST) {
		if (ntv->constant < 0)
			time_constant = 0;
		else if (ntv->constant > MAXTC)
			time_constant = MAXTC;
		else
			time_constant = ntv->constant;
	}
	// Shares the constant field with MOD_TIMECONST; zero and negative values are ignored.
	if (modes & MOD_TAI) {
		if (ntv->constant > 0)
			time_tai = ntv->constant;
	}
	if (modes & MOD_NANO)
		time_status |= STA_NANO;
	if (modes & MOD_MICRO)
		time_status &= ~STA_NANO;
	if (modes & MOD_CLKB)
		time_status |= STA_CLK;
	if (modes & MOD_CLKA)
		time_status &= ~STA_CLK;
	if (modes & MOD_FREQUENCY) {
		// From parts per million with a 16-bit fraction to nanoseconds per second: 65536 becomes
		// 1000. The product is widened because it can exceed 32 bits.
		int64_t freq = (int64_t)ntv->freq * 1000 / 65536;
		if (freq > MAXFREQ)
			time_freq = l_lint(MAXFREQ);
		else if (freq < -MAXFREQ)
			time_freq = l_lint(-MAXFREQ);
		else
			time_freq = l_lint(freq);
	}
	// Handled last, so hardupdate works with the status, time constant and unit set by the same
	// call.
	if (modes & MOD_OFFSET) {
		// Microseconds are widened first: x 1000 overflows 32 bits.
		if (time_status & STA_NANO)
			hardupdate(ntv->offset);
		else
			hardupdate((int64_t)ntv->offset * 1000);
	}

	if (time_status & STA_NANO)
		ntv->offset = (int32_t)l_gint(time_offset);
	else
		ntv->offset = (int32_t)(l_gint(time_offset) / 1000);
	// The reverse conversion, 1000 giving 65536. Dividing first keeps the product small enough for
	// 64 bits.
	ntv->freq = (int32_t)l_gint((time_freq / 1000) * 65536);
	ntv->maxerror = time_maxerror;
	ntv->esterror = time_esterror;
	ntv->status = time_status;
	ntv->constant = time_constant;
	ntv->precision = (time_status & STA_NANO) ? time_precision : time_precision / 1000;
	ntv->tolerance = NTP_TOLERANCE;
	ntv->ppsfreq = ntv->jitter = ntv->shift = ntv->stabil = 0;
	ntv->jitcnt = ntv->calcnt = ntv->errcnt = ntv->stbcnt = 0;
	*state = ntp_state_or_error();
	spinlock_exit();
	mtx_unlock(&Giant);
	return 0;
}

void kern_ntp_gettime(struct ntptimeval *ntv)
{
	nanotime(&ntv->time);
	ntv->maxerror = time_maxerror;
	ntv->esterror = time_esterror;
	ntv->tai = time_tai;
	ntv->time_state = ntp_state_or_error();
}

// A new delta replaces the unfinished one instead of adding to it. A null delta leaves the slew
// running and only reports the remainder.
int kern_adjtime(struct thread *td, const struct timeval *delta, struct timeval *olddelta)
{
	int error = suser(td);
	if (error != 0)
		return error;
	mtx_lock(&Giant);
	spinlock_enter();
	int64_t old = time_adjtime;
	if (delta != nullptr)
		time_adjtime = (int64_t)delta->tv_sec * 1000000 + delta->tv_usec;
	spinlock_exit();
	mtx_unlock(&Giant);
	if (olddelta != nullptr) {
		int64_t sec = old / 1000000;
		int64_t usec = old % 1000000;
		// tv_usec must not be negative: -1500000 splits into -1 and -500000, which becomes -2
		// seconds and 500000 microseconds.
		if (usec < 0) {
			usec += 1000000;
			sec--;
		}
		olddelta->tv_sec = (time_t)sec;
		olddelta->tv_usec = (suseconds_t)usec;
	}
	return 0;
}

void ntp_init(void *)
{
	time_offset = 0;
	time_freq = 0;
	tc_ntp_update_second = ntp_update_second;
}
SYSINIT(ntpclocks, SI_SUB_CLOCKS, SI_ORDER_MIDDLE, ntp_init, nullptr);

// Wire forms.

void timex_decode(const uint8_t *buf, struct timex *ntv)
{
	int32_t w[17];
	for (int i = 0; i < 17; i++)
		w[i] = (int32_t)le32dec(buf + 4 * i);
	ntv->modes = (uint32_t)w[0];
	ntv->offset = w[1];
	ntv->freq = w[2];
	ntv->maxerror = w[3];
	ntv->esterror = w[4];
	ntv->status = w[5];
	ntv->constant = w[6];
	ntv->precision = w[7];
	ntv->tolerance = w[8];
	ntv->ppsfreq = w[9];
	ntv->jitter = w[10];
	ntv->shift = w[11];
	ntv->stabil = w[12];
	ntv->jitcnt = w[13];
	ntv->calcnt = w[14];
	ntv->errcnt = w[15];
	ntv->stbcnt = w[16];
}

void timex_encode(const struct timex *ntv, uint8_t *buf)
{
	const int32_t w[17] = {(int32_t)ntv->modes, ntv->offset, ntv->freq, ntv->maxerror, ntv->esterror,
	    ntv->status, ntv->constant, ntv->precision, ntv->tolerance, ntv->ppsfreq, ntv->jitter, ntv->shift,
	    ntv->stabil, ntv->jitcnt, ntv->calcnt, ntv->errcnt, ntv->stbcnt};
	for (int i = 0; i < 17; i++)
		le32enc(buf + 4 * i, (uint32_t)w[i]);
}

// Writes 24 bytes, with the seconds cut to their low 32 bits.
void ntptimeval_encode(const struct ntptimeval *ntv, uint8_t *buf)
{
	le32enc(buf, (uint32_t)ntv->time.tv_sec);
	le32enc(buf + 4, (uint32_t)ntv->time.tv_nsec);
	le32enc(buf + 8, (uint32_t)ntv->maxerror);
	le32enc(buf + 12, (uint32_t)ntv->esterror);
	le32enc(buf + 16, (uint32_t)ntv->tai);
	le32enc(buf + 20, (uint32_t)ntv->time_state);
}

static int ntp_sysctl(SYSCTL_HANDLER_ARGS)
{
	struct ntptimeval ntv;
	uint8_t out[NTPTIMEVAL_SIZE];
	// kern_ntp_gettime takes no lock of its own, so Giant is held here to keep writers out.
	mtx_lock(&Giant);
	kern_ntp_gettime(&ntv);
	mtx_unlock(&Giant);
	ntptimeval_encode(&ntv, out);
	return SYSCTL_OUT(req, out, sizeof(out));
}

SYSCTL_NODE(_kern, OID_AUTO, ntp_pll, CTLFLAG_RW, nullptr, "");
SYSCTL_PROC(_kern_ntp_pll, OID_AUTO, gettime, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, ntp_sysctl, "S,ntptimeval",
    "");
