// The system-on-chip's time-of-day clock: UTC in BCD fields of two
// registers, read and written a second at a time.
#include "machine/bus.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"

// Reads and sets the wall clock through the softc that attach publishes in mv_rtc_sc. The two
// callbacks in mv_rtc take no softc from their argument, so one unit at most can be attached, and
// the pointer must be set before clock_register hands the callbacks out. Times pass through a
// clock_calendar in both directions, and the BCD helpers convert its fields, except the weekday.
struct mv_rtc_softc {
	struct resource *res[1];
	bus_space_tag_t bst;
	bus_space_handle_t bsh;
};

static struct resource_spec mv_rtc_spec[] = {
	{SYS_RES_MEMORY, 0, (int)RF_ACTIVE},
	{-1, 0, 0},
};

static struct mv_rtc_softc *mv_rtc_sc;

static uint32_t rtc_read(uint32_t reg) { return bus_space_read_4(mv_rtc_sc->bst, mv_rtc_sc->bsh, reg); }
static void rtc_write(uint32_t reg, uint32_t v) { bus_space_write_4(mv_rtc_sc->bst, mv_rtc_sc->bsh, reg, v); }

// The high nibble holds tens: 0x47 gives 4 * 10 + 7 = 47, and to_bcd(47) gives 0x47 again. One
// byte holds 0 to 99.
static int from_bcd(uint32_t v) { return (int)((v >> 4 & 0xf) * 10 + (v & 0xf)); }
static uint32_t to_bcd(int v) { return (uint32_t)(v / 10 << 4 | v % 10); }

static int mv_rtc_gettime(struct clock_dev *, struct timespec *ts)
{
	uint32_t time = rtc_read(MV_RTC_TIME);
	uint32_t date = rtc_read(MV_RTC_DATE);
	// The seconds turned over between the two reads: read both again.
	if (rtc_read(MV_RTC_TIME) != time) {
		// One retry is enough, because the next turnover is then about a second away. Without it a
		// read across midnight could pair 23:59:59 with the next day's date.
		time = rtc_read(MV_RTC_TIME);
		date = rtc_read(MV_RTC_DATE);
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
	// The range check comes first, so a refused year leaves both registers untouched. Nanoseconds
	// are dropped.
	rtc_write(MV_RTC_TIME,
	    to_bcd(ct.second) | to_bcd(ct.minute) << 8 | to_bcd(ct.hour) << 16 | (uint32_t)ct.weekday << 24);
	rtc_write(MV_RTC_DATE, to_bcd(ct.day) | to_bcd(ct.month) << 8 | to_bcd(ct.year - 2000) << 16);
	return 0;
}

static struct clock_dev mv_rtc = {"rtc0", mv_rtc_gettime, mv_rtc_settime};

static int mv_rtc_probe(device_t dev)
{
	device_set_desc(dev, "Marvell Integrated RTC");
	return 0;
}

static int mv_rtc_attach(device_t dev)
{
	// A second unit would take over the pointer the callbacks use, so it is refused.
	if (mv_rtc_sc != nullptr)
		return ENXIO;
	auto sc = static_cast<struct mv_rtc_softc *>(device_get_softc(dev));
	if (bus_alloc_resources(dev, mv_rtc_spec, sc->res) != 0) {
		device_printf(dev, "could not allocate resources\n");
		return ENXIO;
	}
	sc->bst = rman_get_bustag(sc->res[0]);
	sc->bsh = rman_get_bushandle(sc->res[0]);
	mv_rtc_sc = sc;
	// A second is what the registers resolve.
	clock_register(&mv_rtc, 1000000);
	return 0;
}

static struct kobj_method_entry mv_rtc_methods[] = {
	KOBJMETHOD(device_probe, mv_rtc_probe),
	KOBJMETHOD(device_attach, mv_rtc_attach),
	KOBJMETHOD_END,
};
static driver_t mv_rtc_driver = {"rtc", mv_rtc_methods, sizeof(struct mv_rtc_softc), nullptr, 0, nullptr};
static devclass_t mv_rtc_devclass;
DRIVER_MODULE(rtc, mbus, mv_rtc_driver, mv_rtc_devclass, nullptr, nullptr);
