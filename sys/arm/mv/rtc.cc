// The system-on-chip's time-of-day clock: UTC in BCD fields of two
// registers, read and written a second at a time.
#include "sys/arm/mv/mvvar.h"
#include "sys/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/systm.h"

static int from_bcd(uint32_t v) { return (int)((v >> 4 & 0xf) * 10 + (v & 0xf)); }
static uint32_t to_bcd(int v) { return (uint32_t)(v / 10 << 4 | v % 10); }

static int mv_rtc_gettime(struct clock_dev *, struct timespec *ts)
{
	uint32_t time = mv_reg_read(MV_RTC_BASE + MV_RTC_TIME);
	uint32_t date = mv_reg_read(MV_RTC_BASE + MV_RTC_DATE);
	// The seconds turned over between the two reads: read both again.
	if (mv_reg_read(MV_RTC_BASE + MV_RTC_TIME) != time) {
		time = mv_reg_read(MV_RTC_BASE + MV_RTC_TIME);
		date = mv_reg_read(MV_RTC_BASE + MV_RTC_DATE);
	}
	struct clock_calendar ct;
	ct.second = from_bcd(time & 0x7f);
	ct.minute = from_bcd(time >> 8 & 0x7f);
	ct.hour = from_bcd(time >> 16 & 0x3f);
	ct.weekday = (int32_t)(time >> 24 & 0x7);
	ct.day = from_bcd(date & 0x3f);
	ct.month = from_bcd(date >> 8 & 0x1f);
	ct.year = 2000 + from_bcd(date >> 16 & 0xff);
	ct.nanosec = 0;
	return clock_ct_to_ts(&ct, ts);
}

static int mv_rtc_settime(struct clock_dev *, struct timespec *ts)
{
	struct clock_calendar ct;
	clock_ts_to_ct(ts, &ct);
	// Two BCD digits of year.
	if (ct.year < 2000 || ct.year > 2099)
		return EINVAL;
	mv_reg_write(MV_RTC_BASE + MV_RTC_TIME,
	    to_bcd(ct.second) | to_bcd(ct.minute) << 8 | to_bcd(ct.hour) << 16 | (uint32_t)ct.weekday << 24);
	mv_reg_write(MV_RTC_BASE + MV_RTC_DATE, to_bcd(ct.day) | to_bcd(ct.month) << 8 | to_bcd(ct.year - 2000) << 16);
	return 0;
}

static struct clock_dev mv_rtc = {"rtc0", mv_rtc_gettime, mv_rtc_settime};

// A second is what the registers resolve.
static void mv_rtc_attach(void *) { clock_register(&mv_rtc, 1000000); }
SYSINIT(mv_rtc, SI_SUB_CONFIGURE, SI_ORDER_THIRD, mv_rtc_attach, nullptr);
