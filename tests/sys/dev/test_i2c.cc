// The I2C bus on the hosted zt1100: the device lists by routing-engine type,
// bus ownership between a process's slot and kernel callers, bus reset
// against a holder, the clocks' decoders and the baseline time, the
// identity EEPROM's cache and the MAC increment rule, and the flash's size
// format.
#include "sys/dev/cfi/cfi_var.h"
#include "sys/dev/i2c/i2c_var.h"
#include "sys/errno.h"
#include "sys/time.h"
#include "tests/ktest.h"

namespace {

// The routing-engine type for the length of a scope.
struct re_type_as {
	uint32_t saved;
	explicit re_type_as(uint32_t t) : saved(qzv_re_type) { qzv_re_type = t; }
	~re_type_as() { qzv_re_type = saved; }
};

struct i2c_bus_softc *bus0(void) { return i2c_bus_of(i2c_get_device_details(I2C_ID_RTC_8564)); }

} // namespace

KTEST(I2c, DeviceListsByBoard)
{
	static const struct {
		uint32_t re_type;
		int id;
		uint32_t addr, mux, channel, unit, speed;
	} cases[] = {
		{67, 2, 0x51, 0x70, 2, 0, 400},      // zt1100
		{121, 16, 0x31, 0, 0, 0, 400},       // its system logic, direct
		{122, 8, 0x2c, 0x70, 2, 0, 400},     // zt1100-C
		{115, 9, 0x60, 0, 0, 1, 400},        // zt1400: on the second bus
		{118, 30, 0x51, 0, 0, 1, 0},         // with speed 0
		{120, 34, 0x61, 0x70, 1, 0, 400},    // two levels, the first on channel 1
	};
	for (const auto &c : cases) {
		re_type_as t(c.re_type);
		const struct i2c_dev *d = i2c_get_device_details(c.id);
		KT_ASSERT_TRUE(d != nullptr);
		KT_EXPECT_EQ(d->physical_addr, c.addr);
		KT_EXPECT_EQ(d->bus_unit, c.unit);
		KT_EXPECT_EQ(d->speed, c.speed);
		if (c.mux != 0) {
			KT_EXPECT_EQ(d->flags & I2C_DEV_F_MUX, I2C_DEV_F_MUX);
			KT_EXPECT_EQ(d->mux_addr[0], c.mux);
			KT_EXPECT_EQ(d->mux_channel[0], c.channel);
		} else {
			KT_EXPECT_EQ(d->num_mux, 0);
		}
	}
	{
		re_type_as t(120);
		const struct i2c_dev *d = i2c_get_device_details(34);
		KT_EXPECT_EQ(d->num_mux, 2);
		KT_EXPECT_EQ(d->mux_addr[1], 0x71);
		KT_EXPECT_EQ(d->mux_channel[1], 0u);
	}
	KT_EXPECT_TRUE(i2c_get_device_details(0x40) == nullptr);
	re_type_as none(41);
	KT_EXPECT_TRUE(i2c_get_device_list() == nullptr);
	KT_EXPECT_TRUE(i2c_get_device_details(1) == nullptr);
	// The bus children of the DS1672 boards.
	const struct i2c_bus_child *kids = i2c_bus_get_devlist();
	KT_ASSERT_TRUE(kids != nullptr);
	KT_EXPECT_EQ(kids[0].kind, I2C_KIND_DS1672);
	KT_EXPECT_EQ(kids[1].bus_unit, -1);
}

KTEST(I2c, OwnershipBetweenProcessesAndKernelCallers)
{
	struct i2c_bus_softc *sc = bus0();
	KT_ASSERT_TRUE(sc != nullptr);
	struct i2c_proc_slot slot = {};
	slot.pid = 1;
	KT_ASSERT_EQ(i2c_request_bus_exp(sc), 0);
	// A process that does not wait is turned away at once.
	slot.flags = I2C_SLOT_NOWAIT;
	KT_EXPECT_EQ(i2c_request_bus(sc, &slot), EAGAIN);
	KT_EXPECT_EQ(slot.flags & I2C_SLOT_HOLDS_BUS, 0u);
	// A slot that does not hold it cannot give it back.
	KT_EXPECT_EQ(i2c_release_bus(sc, &slot), EACCES);
	KT_EXPECT_EQ(sc->busy, 1);
	// A kernel caller that cannot have it: EBUSY, after its wait.
	uint8_t b[1];
	KT_EXPECT_EQ(i2c_dev_access(I2C_OP_READ, I2C_ID_RTC_8564, b, 1), EBUSY);
	// A reset without force leaves the holder its bus; with force only the
	// controller is reset under it.
	KT_EXPECT_EQ(i2c_bus_reset(I2C_ID_RTC_8564, 0), EBUSY);
	KT_EXPECT_EQ(i2c_bus_reset(I2C_ID_RTC_8564, 1), 0);
	KT_EXPECT_EQ(sc->busy, 1);
	KT_EXPECT_EQ(i2c_release_bus_exp(sc), 0);
	KT_EXPECT_EQ(i2c_release_bus_exp(sc), EACCES);
	slot.flags = 0;
	KT_ASSERT_EQ(i2c_request_bus(sc, &slot), 0);
	KT_EXPECT_EQ(slot.flags & I2C_SLOT_HOLDS_BUS, I2C_SLOT_HOLDS_BUS);
	KT_EXPECT_EQ(i2c_release_bus(sc, &slot), 0);
	KT_EXPECT_EQ(sc->busy, 0);
}

KTEST(I2c, KernelTransfersAndTheirErrors)
{
	uint8_t r[9];
	KT_EXPECT_EQ(i2c_dev_reg_access(I2C_OP_READ, I2C_ID_RTC_8564, 0, r, 9), 0);
	// No such device; a device that does not answer (logical 5, 0x19).
	KT_EXPECT_EQ(i2c_dev_access(I2C_OP_READ, 0x40, r, 1), EINVAL);
	KT_EXPECT_EQ(i2c_dev_access(I2C_OP_READ, 5, r, 1), EIO);
	KT_EXPECT_EQ(i2c_dev_access(2, I2C_ID_RTC_8564, r, 1), EINVAL);
	// The controller has no read after a repeated start.
	KT_EXPECT_EQ(i2c_dev_reg_read_rsta(I2C_OP_READ, I2C_ID_RTC_8564, 2, r, 1), ENXIO);
	KT_EXPECT_EQ(i2c_dev_reg_read_rsta(I2C_OP_WRITE, I2C_ID_RTC_8564, 2, r, 1), EINVAL);
	KT_EXPECT_EQ(i2c_dev_reg_read_rsta(I2C_OP_READ, I2C_ID_RTC_8564, -1, r, 1), EINVAL);
	// Open and close keep the bus for the caller in between.
	const struct i2c_dev *d = i2c_dev_open(I2C_ID_RTC_8564);
	KT_ASSERT_TRUE(d != nullptr);
	KT_EXPECT_EQ(bus0()->busy, 1);
	i2c_dev_close(d);
	KT_EXPECT_EQ(bus0()->busy, 0);
	KT_EXPECT_EQ(bus0()->last_dev, I2C_ID_RTC_8564);
}

namespace {

int i2c_locks, i2c_unlocks, i2c_busy_under_lock;
void count_lock(void)
{
	i2c_locks++;
	i2c_busy_under_lock = bus0()->busy;
}
void count_unlock(void) { i2c_unlocks++; }

} // namespace

// A platform's lock brackets each kernel transfer inside the bus's
// ownership; a class without a method answers ENXIO for it.
KTEST(I2c, PlatformLockAndTheClassDefaults)
{
	uint8_t r[9];
	i2c_locks = i2c_unlocks = i2c_busy_under_lock = 0;
	platform_i2c_lock = count_lock;
	platform_i2c_unlock = count_unlock;
	KT_EXPECT_EQ(i2c_dev_reg_access(I2C_OP_READ, I2C_ID_RTC_8564, 0, r, 9), 0);
	KT_EXPECT_EQ(i2c_dev_reg_read_rsta(I2C_OP_READ, I2C_ID_RTC_8564, 2, r, 1), ENXIO);
	// Refused before the bus is had: no lock taken.
	KT_EXPECT_EQ(i2c_dev_access(I2C_OP_READ, 0x40, r, 1), EINVAL);
	platform_i2c_lock = nullptr;
	platform_i2c_unlock = nullptr;
	KT_EXPECT_EQ(i2c_locks, 2);
	KT_EXPECT_EQ(i2c_unlocks, 2);
	KT_EXPECT_EQ(i2c_busy_under_lock, 1);
	KT_EXPECT_EQ(bus0()->busy, 0);

	static const struct i2c_bus_class bare = {"bare", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	struct i2c_bus_softc sc = {};
	sc.cls = &bare;
	uint8_t b = 0;
	KT_EXPECT_EQ(i2c_bus_attach(&sc), ENXIO);
	KT_EXPECT_EQ(i2c_bus_write(&sc, 0x50, 1, &b, 400), ENXIO);
	KT_EXPECT_EQ(i2c_bus_read(&sc, 0x50, 1, &b, 400), ENXIO);
	KT_EXPECT_EQ(i2c_bus_reset(&sc), ENXIO);
	KT_EXPECT_EQ(i2c_bus_reg_read(&sc, 0x50, 0, 1, &b, 400), ENXIO);
	KT_EXPECT_EQ(i2c_bus_sr_read(&sc, 0x50, 1, 1, &b, 400), ENXIO);
}

KTEST(I2c, ClockDecodersAndTheBaseline)
{
	KT_EXPECT_EQ(i2c_genclock_build_year("TALVO 6.1R1 #0: Mar  4 2017 10:00:00\n"), 2017);
	KT_EXPECT_EQ(i2c_genclock_build_year("no date"), 0);
	static const struct {
		int year;
		time_t base;
	} bases[] = {{2017, 1262304000}, {2027, 1577836800}, {2002, 946684800}, {0, 946684800}};
	for (const auto &b : bases)
		KT_EXPECT_EQ(i2c_genclock_baseline_of(b.year), b.base);

	// 2012-02-29 12:34:56, a Wednesday.
	const uint8_t leap[9] = {0, 0, 0x56, 0x34, 0x12, 0x29, 3, 0x02, 0x12};
	struct timespec ts = {1, 5};
	KT_EXPECT_EQ(i2c_8564_decode(leap, &ts), 0);
	KT_EXPECT_EQ(ts.tv_sec, (time_t)1330518896);
	KT_EXPECT_EQ(ts.tv_nsec, 0);
	// The century bit and the voltage-low mark are not time.
	const uint8_t marked[9] = {0, 0, 0xd6, 0x34, 0x12, 0x29, 3, 0x82, 0x12};
	KT_EXPECT_EQ(i2c_8564_decode(marked, &ts), 0);
	KT_EXPECT_EQ(ts.tv_sec, (time_t)1330518896);
	// 2013-02-29 is no date: the result is left as it was.
	const uint8_t bad[9] = {0, 0, 0x56, 0x34, 0x12, 0x29, 5, 0x02, 0x13};
	ts = {7, 0};
	KT_EXPECT_EQ(i2c_8564_decode(bad, &ts), EINVAL);
	KT_EXPECT_EQ(ts.tv_sec, (time_t)7);

	struct timespec base = {1262304000, 0};
	const uint8_t zero[4] = {0, 0, 0, 0};
	ts = base;
	i2c_ds1672_decode(zero, &ts);
	KT_EXPECT_EQ(ts.tv_sec, base.tv_sec);
	const uint8_t later[4] = {0x70, 0x41, 0x4f, 0x4f};   // 0x4f4f4170
	i2c_ds1672_decode(later, &ts);
	KT_EXPECT_EQ(ts.tv_sec, (time_t)0x4f4f4170);
}

KTEST(I2c, IdentityEepromCacheAndMacIncrement)
{
	struct i2c_eeprom_cache saved = i2c_eeprom;
	memset(&i2c_eeprom, 0, sizeof(i2c_eeprom));
	i2c_eeprom.content[EEPROM_OFF_ASSMID] = 0x05;
	i2c_eeprom.content[EEPROM_OFF_ASSMID + 1] = 0x37;
	i2c_eeprom.content[EEPROM_OFF_MAC_COUNT + 1] = 0x40;
	i2c_eeprom.valid = 1;
	KT_EXPECT_EQ(eeprom_init(), 88);
	KT_EXPECT_EQ(eeprom_get_assmid(), 0x537);
	uint8_t mac[6];
	KT_EXPECT_EQ(eeprom_get_macinfo(mac), 64);
	const uint8_t *p = nullptr;
	KT_EXPECT_EQ(i2c_eeprom_cache_span(250, 10, &p), EINVAL);
	KT_EXPECT_EQ(i2c_eeprom_cache_span(246, 10, &p), 0);
	KT_EXPECT_TRUE(p == i2c_eeprom.content + 246);
	KT_EXPECT_EQ(i2c_eeprom_cache_span(256, 1, &p), ENOENT);
	i2c_eeprom.valid = 0;
	KT_EXPECT_EQ(i2c_eeprom_cache_span(0, 1, &p), ENOENT);
	i2c_eeprom = saved;

	static const struct {
		uint8_t in[6];
		uint32_t n;
		uint8_t out[6];
	} steps[] = {
		{{0, 0, 0, 0, 0, 0xff}, 1, {0, 0, 0, 0, 1, 0}},
		{{0, 0, 0xff, 0xff, 0xff, 0xff}, 1, {0, 1, 0, 0, 0, 0}},
		{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 1, {0, 0, 0, 0, 0, 0}},
		{{0x00, 0x0b, 0xca, 0x11, 0x22, 0x33}, 0x40, {0x00, 0x0b, 0xca, 0x11, 0x22, 0x73}},
	};
	for (const auto &s : steps) {
		uint8_t a[6];
		memcpy(a, s.in, 6);
		macaddr_increment(a, s.n);
		KT_EXPECT_EQ(memcmp(a, s.out, 6), 0);
	}
}

KTEST(Cfi, SizesPrintInTheLargestUnit)
{
	static const struct {
		uint32_t size;
		const char *text;
	} cases[] = {{8u << 20, "8MB"}, {0x10000, "64KB"}, {1023, "1023B"}, {1536, "1KB"}, {0xffffffffu, "3GB"}};
	for (const auto &c : cases) {
		char buf[16];
		cfi_fmtsize(buf, sizeof(buf), c.size);
		KT_EXPECT_STREQ(buf, c.text);
	}
}
