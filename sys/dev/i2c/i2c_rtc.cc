// The time-of-day clocks on I2C: the 8564 (BCD calendar registers), the
// DS1672 (a seconds counter), and the baseline clock I2C bus unit 0 offers
// when neither is fitted. A clock older than the baseline gives the
// baseline.
#include "sys/clock.h"
#include "sys/dev/i2c/i2c_var.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "sys/time.h"

// The year of a kernel version string "NAME #0: Mmm dd yyyy hh:mm:ss";
// 0 when it has none.
int i2c_genclock_build_year(const char *v)
{
	const char *p = v != nullptr ? strstr(v, ": ") : nullptr;
	if (p == nullptr)
		return 0;
	p += 2;
	// Month, day (space-padded), year.
	size_t len = strlen(p);
	if (len < 11)
		return 0;
	int y = 0;
	for (int i = 7; i < 11; i++) {
		if (p[i] < '0' || p[i] > '9')
			return 0;
		y = y * 10 + (p[i] - '0');
	}
	return y;
}

// Seconds from 1970 to 1 January of the baseline year of a build year.
time_t i2c_genclock_baseline_of(int build_year)
{
	int b = 5 * ((build_year - 3) / 5);
	if (b < 2000)
		b = 2000;
	time_t secs = 0;
	for (int y = 1970; y < b; y++)
		secs += (time_t)(365 + (y % 4 == 0 ? 1 : 0)) * 86400;
	return secs;
}

void i2c_genclock_baseline(struct timespec *ts)
{
	time_t base = i2c_genclock_baseline_of(i2c_genclock_build_year(version));
	struct timespec now;
	getnanotime(&now);
	ts->tv_sec = now.tv_sec > base ? now.tv_sec : base;
	ts->tv_nsec = 0;
}

static int from_bcd(uint8_t v, uint8_t tens_mask) { return ((v & tens_mask) >> 4) * 10 + (v & 0xf); }
static uint8_t to_bcd(int v) { return (uint8_t)(v / 10 << 4 | v % 10); }

// The time of an 8564 register block read from register 0; ts is left
// alone when the calendar it holds is not a valid one.
int i2c_8564_decode(const uint8_t *r, struct timespec *ts)
{
	struct clock_calendar ct;
	ct.second = from_bcd(r[2], 0x70);
	ct.minute = from_bcd(r[3], 0x70);
	ct.hour = from_bcd(r[4], 0x30);
	ct.day = from_bcd(r[5], 0x30);
	ct.weekday = r[6] & 0x7;
	ct.month = from_bcd(r[7], 0x10);
	ct.year = 2000 + ((r[8] >> 4) * 10) + (r[8] & 0xf);
	ct.nanosec = 0;
	struct timespec t;
	int error = clock_ct_to_ts(&ct, &t);
	if (error != 0)
		return error;
	*ts = t;
	return 0;
}

// A DS1672 counter, least significant byte first, later than the baseline
// in ts becomes the time.
void i2c_ds1672_decode(const uint8_t *c, struct timespec *ts)
{
	uint32_t counter = (uint32_t)c[0] | (uint32_t)c[1] << 8 | (uint32_t)c[2] << 16 | (uint32_t)c[3] << 24;
	if ((time_t)counter > ts->tv_sec) {
		ts->tv_sec = (time_t)counter;
		ts->tv_nsec = 0;
	}
}

namespace {

// ---- 8564 ----

constexpr int R8564_SECONDS = 2;
constexpr int R8564_COUNT = 9;

int i2c_8564_rtc_gettime(struct clock_dev *, struct timespec *ts)
{
	i2c_genclock_baseline(ts);
	uint8_t r[R8564_COUNT];
	int error = i2c_dev_reg_access(I2C_OP_READ, I2C_ID_RTC_8564, 0, r, R8564_COUNT);
	if (error != 0)
		return error;
	if (r[R8564_SECONDS] & 0x80) {
		// Voltage was low: the time may be stale. Clear the mark; the
		// time is still what the chip keeps.
		uint8_t s = r[R8564_SECONDS] & 0x7f;
		error = i2c_dev_reg_access(I2C_OP_WRITE, I2C_ID_RTC_8564, R8564_SECONDS, &s, 1);
		if (error != 0)
			return error;
	}
	return i2c_8564_decode(r, ts);
}

int i2c_8564_rtc_settime(struct clock_dev *, struct timespec *ts)
{
	struct clock_calendar ct;
	clock_ts_to_ct(ts, &ct);
	// The chip keeps two digits of year.
	if (ct.year < 2000 || ct.year > 2099)
		return EINVAL;
	uint8_t w[10] = {0, 0x20, 0, to_bcd(ct.second), to_bcd(ct.minute), to_bcd(ct.hour), to_bcd(ct.day),
		(uint8_t)ct.weekday, to_bcd(ct.month), to_bcd(ct.year - 2000)};
	int error = i2c_dev_access(I2C_OP_WRITE, I2C_ID_RTC_8564, w, sizeof(w));
	if (error != 0)
		return error;
	uint8_t run[2] = {0, 0};
	return i2c_dev_access(I2C_OP_WRITE, I2C_ID_RTC_8564, run, sizeof(run));
}

// ---- DS1672 ----

int i2c_ds1672_rtc_gettime(struct clock_dev *, struct timespec *ts)
{
	i2c_genclock_baseline(ts);
	uint8_t ptr = 0;
	int error = i2c_dev_access(I2C_OP_WRITE, I2C_ID_RTC_DS1672, &ptr, 1);
	if (error != 0)
		return error;
	uint8_t c[4];
	error = i2c_dev_access(I2C_OP_READ, I2C_ID_RTC_DS1672, c, sizeof(c));
	if (error != 0)
		return error;
	i2c_ds1672_decode(c, ts);
	return 0;
}

int i2c_ds1672_rtc_settime(struct clock_dev *, struct timespec *ts)
{
	uint32_t s = (uint32_t)ts->tv_sec;
	uint8_t w[6] = {0, (uint8_t)s, (uint8_t)(s >> 8), (uint8_t)(s >> 16), (uint8_t)(s >> 24), 0};
	return i2c_dev_access(I2C_OP_WRITE, I2C_ID_RTC_DS1672, w, sizeof(w));
}

struct clock_dev i2c_8564_clock = {"8564 RTC", i2c_8564_rtc_gettime, i2c_8564_rtc_settime};
struct clock_dev i2c_ds1672_clock = {"DS1672 RTC", i2c_ds1672_rtc_gettime, i2c_ds1672_rtc_settime};

int child_kind(device_t dev)
{
	uintptr_t kind = 0;
	if (BUS_READ_IVAR(device_get_parent(dev), dev, 0, &kind) != 0)
		return -1;
	return (int)kind;
}

int i2c_8564_rtc_probe(device_t dev)
{
	if (child_kind(dev) != I2C_KIND_8564)
		return ENXIO;
	device_set_desc(dev, "8564 RTC");
	return 0;
}

int i2c_8564_rtc_attach(device_t)
{
	clock_register(&i2c_8564_clock, 1000000);
	return 0;
}

int i2c_ds1672_rtc_probe(device_t dev)
{
	if (child_kind(dev) != I2C_KIND_DS1672)
		return ENXIO;
	device_set_desc(dev, "DS1672 RTC");
	return 0;
}

int i2c_ds1672_rtc_attach(device_t)
{
	clock_register(&i2c_ds1672_clock, 1);
	return 0;
}

struct kobj_method_entry i2c_8564_rtc_methods[] = {
	KOBJMETHOD(device_probe, i2c_8564_rtc_probe),
	KOBJMETHOD(device_attach, i2c_8564_rtc_attach),
	KOBJMETHOD_END,
};
struct kobj_method_entry i2c_ds1672_rtc_methods[] = {
	KOBJMETHOD(device_probe, i2c_ds1672_rtc_probe),
	KOBJMETHOD(device_attach, i2c_ds1672_rtc_attach),
	KOBJMETHOD_END,
};

driver_t i2c_8564_rtc_driver = {"i2c_8564_rtc", i2c_8564_rtc_methods, 0, nullptr, 0, nullptr};
driver_t i2c_ds1672_rtc_driver = {"i2c_ds1672_rtc", i2c_ds1672_rtc_methods, 0, nullptr, 0, nullptr};
devclass_t i2c_8564_rtc_devclass;
devclass_t i2c_ds1672_rtc_devclass;

} // namespace

DRIVER_MODULE(i2c_8564_rtc, i2c, i2c_8564_rtc_driver, i2c_8564_rtc_devclass, nullptr, nullptr);
DRIVER_MODULE(i2c_ds1672_rtc, i2c, i2c_ds1672_rtc_driver, i2c_ds1672_rtc_devclass, nullptr, nullptr);
