// The system logic's common layer, the reset device's lines and pulses,
// the watchdog knob and the button's debouncing, over a register file of
// the test's own behind the logic's hooks (so that no write resets or
// switches off the board running the tests), and the board's own logic
// where only the hardware tells.
#include "machine/cpufunc.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/boarddev.h"
#include "sys/dev/button/button.h"
#include "sys/dev/i2c/i2c_var.h"
#include "sys/dev/rstdev/rstdev.h"
#include "sys/dev/syspld/syspld.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/platform_hooks.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/ktest.h"

namespace {

// The fake logic: 64 registers, every write logged with its tick.
struct logic_write {
	int addr;
	uint16_t value;
	bool rstblk;
	int tick;
};
uint8_t fake_regs[64];
logic_write fake_log[64];
int fake_nlog;
int fake_fail_read = -1, fake_fail_write = -1;   // an address that fails
int fake_slow_addr = -1, fake_slow_ticks;        // a write that takes this long

int fake_addr(uint32_t id)
{
	int a = syspld_get_reg_addr(id);
	return a >= 0 && a < 64 ? a : -1;
}

int fake_read(uint32_t id, uint16_t *v)
{
	int a = fake_addr(id);
	if (a < 0 || v == nullptr)
		return EINVAL;
	if (a == fake_fail_read)
		return EIO;
	*v = fake_regs[a];
	return 0;
}

int fake_store(uint32_t id, uint16_t v, bool rstblk)
{
	int a = fake_addr(id);
	if (a < 0)
		return EINVAL;
	if (a == fake_fail_write)
		return EIO;
	if (fake_nlog < 64)
		fake_log[fake_nlog++] = {a, v, rstblk, ticks};
	fake_regs[a] = (uint8_t)v;
	if (a == fake_slow_addr)
		pause("fakeslow", fake_slow_ticks);
	return 0;
}

int fake_write(uint32_t id, uint16_t v) { return fake_store(id, v, false); }
int fake_rstblk(uint32_t id, uint16_t v) { return fake_store(id, v, true); }

// Puts the fake logic behind the hooks for one test and the board's back after it.
struct fake_logic {
	int (*r)(uint32_t, uint16_t *) = syspld_platform_read;
	int (*w)(uint32_t, uint16_t) = syspld_platform_write;
	int (*b)(uint32_t, uint16_t) = syspld_platform_write_rstblk;
	fake_logic()
	{
		memset(fake_regs, 0, sizeof fake_regs);
		fake_nlog = 0;
		fake_fail_read = fake_fail_write = fake_slow_addr = -1;
		syspld_platform_read = fake_read;
		syspld_platform_write = fake_write;
		syspld_platform_write_rstblk = fake_rstblk;
	}
	~fake_logic()
	{
		syspld_platform_read = r;
		syspld_platform_write = w;
		syspld_platform_write_rstblk = b;
	}
};

} // namespace

// A field reaching bit 7 covers every bit from its shift upward; failures
// of either access are EIO.
KTEST(SysPld, FieldWritesKeepTheBitsOutsideTheField)
{
	fake_logic fake;
	static const struct {
		uint8_t old;
		uint32_t shift, width, value;
		uint8_t want;
	} cases[] = {
		{0x00, 6, 4, 0xff, 0xc0}, {0x3f, 6, 4, 0x01, 0x7f}, {0xff, 0, 1, 0, 0xfe}, {0x0f, 2, 3, 0x7, 0x1f},
		{0xaa, 4, 4, 0x5, 0x5a}, {0x81, 1, 6, 0xff, 0xff}, {0x55, 0, 8, 0x1aa, 0xaa}, {0x12, 3, 0, 0xff, 0x12},
	};
	for (const auto &c : cases) {
		fake_regs[0x13] = c.old;
		KT_EXPECT_EQ(syspld_set_reg_field(0x13, c.shift, c.width, c.value), 0);
		KT_EXPECT_EQ(fake_regs[0x13], c.want);
	}
	KT_EXPECT_EQ(syspld_set_reg_field(0x13, 8, 1, 1), EIO);
	fake_fail_read = 0x13;
	KT_EXPECT_EQ(syspld_set_reg_field(0x13, 0, 1, 1), EIO);
	fake_fail_read = -1;
	fake_fail_write = 0x13;
	KT_EXPECT_EQ(syspld_set_reg_field(0x13, 0, 1, 1), EIO);
}

// The zt1100 list translates its ids; raw addresses pass unchanged.
KTEST(SysPld, TheBoardsListTranslatesSymbolicIds)
{
	KT_EXPECT_EQ(syspld_get_reg_addr(0xbaeb), 0x18);
	KT_EXPECT_EQ(syspld_get_reg_addr(0xbaf6), 0x3c);
	KT_EXPECT_EQ(syspld_get_reg_addr(0x18), 0x18);
	KT_EXPECT_EQ(syspld_get_reg_addr(0xbadd), 0xbadd);
	KT_EXPECT_EQ(syspld_get_reg_addr(0xbae3), -1);
	KT_EXPECT_EQ(syspld_get_reg_addr(0xbb04), -1);
	uint16_t v = 0;
	KT_EXPECT_EQ(syspld_read_reg(0xbadf, &v), 0);
	KT_EXPECT_EQ(v, 0xab);
	KT_EXPECT_EQ(syspld_read_reg(0xbae3, &v), EINVAL);
	KT_EXPECT_EQ(syspld_read_reg(0xbadf, nullptr), EINVAL);
}

// The zt1400 logic is the one on the internal bus, with its own list.
KTEST_BOOT(SysPld, TheZt1400ListLacksTheZt1100Ids, {"9ed", {}})
{
	KT_EXPECT_EQ(syspld_get_reg_addr(0xbaeb), -1);
	KT_EXPECT_EQ(syspld_get_reg_addr(0xbaf4), 0x1c);
	KT_EXPECT_EQ(syspld_get_reg_addr(0xbaf1), 0x19);
	uint16_t v = 0;
	KT_EXPECT_EQ(syspld_read_reg(0xbaeb, &v), EINVAL);
	KT_EXPECT_EQ(syspld_read_reg(0x18, &v), 0);
	KT_EXPECT_EQ(syspld_read_reg(0xbadf, &v), 0);
	KT_EXPECT_EQ(v, 0xab);
}

// Each strobe takes the next step of the pattern onto GPIO 27, and the
// step's low bit onto GPIO 30; after twelve it starts again.
KTEST(SysPld, TheZt1100StrobeWalksItsPattern)
{
	static const int want[12] = {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1};
	// The clock strobes too: not while the steps are counted.
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	int was = syspld_strobe_step;
	syspld_strobe_step = 0;
	int seen27[24], seen30[24];
	for (int i = 0; i < 24; i++) {
		syspld_wdog_strobe(3);
		seen27[i] = mv_gpio_in(27);
		seen30[i] = mv_gpio_in(30);
	}
	syspld_strobe_step = was;
	restore_interrupts(s);
	for (int i = 0; i < 24; i++) {
		KT_EXPECT_EQ(seen27[i], want[i % 12]);
		KT_EXPECT_EQ(seen30[i], (i % 12) & 1);
	}
}

// Power-off on the 12-port boards is a plain pulse on register 0x3C.
KTEST_BOOT(SysPld, The12PortBoardsSwitchOffThroughTheirOwnRegister, {"54e", {}})
{
	fake_logic fake;
	syspld_system_off();
	KT_ASSERT_EQ(fake_nlog, 3);
	static const uint16_t want[3] = {0x10, 0, 0x10};
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(fake_log[i].addr, 0x3c);
		KT_EXPECT_EQ(fake_log[i].value, want[i]);
		KT_EXPECT_FALSE(fake_log[i].rstblk);
	}
}

// The board's own logic on its I2C bus (register 0x11 is in the reset
// block and drives nothing): a reset-block write unlocks and lands, a plain
// write to the block does not; one asked for where nothing may wait (a
// critical section here, the clock interrupt on the board) is sent by a
// thread afterwards, before any later one; while another holds the bus the
// write gives up.
KTEST(SysPld, ResetBlockWritesOnTheI2cBus)
{
	uint16_t v = 0xffff;
	KT_ASSERT_EQ(syspld_write_rstblk_reg(0x11, 0x5c), 0);
	KT_EXPECT_EQ(syspld_read_reg(0x11, &v), 0);
	KT_EXPECT_EQ(v, 0x5c);
	KT_EXPECT_EQ(syspld_write_reg(0x11, 0x33), 0);
	KT_EXPECT_EQ(syspld_read_reg(0x11, &v), 0);
	KT_EXPECT_EQ(v, 0x5c);
	critical_enter();
	int error = syspld_write_rstblk_reg(0x11, 0x21);
	critical_exit();
	KT_EXPECT_EQ(error, EINPROGRESS);
	for (int i = 0; i < 10 * hz && (syspld_read_reg(0x11, &v) != 0 || v != 0x21); i++)
		pause("rstblkq", 1);
	KT_EXPECT_EQ(v, 0x21);
	// A thread's write after a queued one does not overtake it.
	critical_enter();
	error = syspld_write_rstblk_reg(0x11, 0x66);
	critical_exit();
	KT_EXPECT_EQ(error, EINPROGRESS);
	KT_EXPECT_EQ(syspld_write_rstblk_reg(0x11, 0x21), 0);
	pause("rstblkq", hz / 10 > 0 ? hz / 10 : 1);
	KT_EXPECT_EQ(syspld_read_reg(0x11, &v), 0);
	KT_EXPECT_EQ(v, 0x21);
	struct i2c_bus_softc *sc = i2c_bus_of(i2c_get_device_details(I2C_ID_SYSPLD));
	KT_ASSERT_TRUE(sc != nullptr);
	KT_ASSERT_EQ(i2c_request_bus_exp(sc), 0);
	KT_EXPECT_EQ(syspld_write_rstblk_reg(0x11, 0x42), EBUSY);
	KT_EXPECT_EQ(i2c_release_bus_exp(sc), 0);
	KT_EXPECT_EQ(syspld_read_reg(0x11, &v), 0);
	KT_EXPECT_EQ(v, 0x21);
	KT_EXPECT_EQ(syspld_write_rstblk_reg(0x11, 0), 0);
}

// A GPIO line reads 1 at its active level: type 0x07 (pin 5) is active
// high, type 0x08 (pin 13) active low.
KTEST(RstDev, GpioLinesReadTheirActiveLevel)
{
	uint32_t st = 9;
	mv_gpio_out(5, 1, 1);
	KT_EXPECT_EQ(dalvix_reset(0x07, RSTDEV_OP_READ, &st), 0);
	KT_EXPECT_EQ(st, 1u);
	mv_gpio_out(5, 0, 1);
	KT_EXPECT_EQ(dalvix_reset(0x07, RSTDEV_OP_READ, &st), 0);
	KT_EXPECT_EQ(st, 0u);
	mv_gpio_out(13, 0, 1);
	KT_EXPECT_EQ(dalvix_reset(0x08, RSTDEV_OP_READ, &st), 0);
	KT_EXPECT_EQ(st, 1u);
	KT_EXPECT_EQ(dalvix_reset(0x08, RSTDEV_OP_RELEASE, nullptr), 0);
	KT_EXPECT_EQ(mv_gpio_in(13), 1);
	KT_EXPECT_EQ(dalvix_reset(0x08, RSTDEV_OP_READ, &st), 0);
	KT_EXPECT_EQ(st, 0u);
}

// Reset-block registers (below 0x13) take the unlocked write, the others a
// plain one; an active-low line clears its bit when asserted; a pulse
// holds the line for the row's ten ticks.
KTEST(RstDev, LogicLinesUseTheirRegistersWrite)
{
	fake_logic fake;
	static const struct {
		uint32_t type;
		int reg;
		uint8_t mask;
		bool low, rstblk;
	} cases[] = {
		{0x33, 0x0a, 0x01, false, true}, {0x4b, 0x0b, 0x02, true, true}, {0x41, 0x15, 0x08, false, false},
		{0x51, 0x17, 0x08, true, false}, {0x3e, 0x1b, 0x40, false, false},
	};
	for (const auto &c : cases) {
		fake_regs[c.reg] = c.low ? 0xff : 0x00;
		fake_nlog = 0;
		uint32_t st = 9;
		KT_EXPECT_EQ(dalvix_reset(c.type, RSTDEV_OP_ASSERT, nullptr), 0);
		KT_EXPECT_EQ(dalvix_reset(c.type, RSTDEV_OP_READ, &st), 0);
		KT_EXPECT_EQ(st, c.low ? 0u : 1u);
		KT_EXPECT_EQ(fake_regs[c.reg], c.low ? (uint8_t)(0xff & ~c.mask) : c.mask);
		KT_EXPECT_EQ(dalvix_reset(c.type, RSTDEV_OP_RELEASE, nullptr), 0);
		KT_EXPECT_EQ(fake_regs[c.reg], c.low ? 0xff : 0x00);
		KT_ASSERT_EQ(fake_nlog, 2);
		KT_EXPECT_EQ(fake_log[0].rstblk, c.rstblk);
		fake_nlog = 0;
		KT_EXPECT_EQ(dalvix_reset(c.type, RSTDEV_OP_PULSE, nullptr), 0);
		KT_ASSERT_EQ(fake_nlog, 2);
		KT_EXPECT_EQ(fake_log[0].value, c.low ? (uint16_t)(0xff & ~c.mask) : c.mask);
		KT_EXPECT_EQ(fake_log[1].value, c.low ? 0xff : 0x00);
		KT_EXPECT_GE(fake_log[1].tick - fake_log[0].tick, 10);
	}
	uint32_t st;
	KT_EXPECT_EQ(dalvix_reset(0x33, 4, &st), EINVAL);
	KT_EXPECT_EQ(dalvix_reset(0xbf, RSTDEV_OP_READ, &st), EINVAL);   // a zt1400 row only
	fake_fail_read = 0x0a;
	fake_nlog = 0;
	KT_EXPECT_EQ(dalvix_reset(0x33, RSTDEV_OP_PULSE, nullptr), EIO);
	KT_EXPECT_EQ(fake_nlog, 0);
}

namespace {

int pulse_result = -1;
int pulse_done;

void second_pulse(void *)
{
	pulse_result = dalvix_reset(0x32, RSTDEV_OP_PULSE, nullptr);
	__atomic_store_n(&pulse_done, 1, __ATOMIC_SEQ_CST);
	wakeup(&pulse_done);
	kthread_exit(0);
}

int pulse_while_first_lasts(int first_ticks)
{
	fake_slow_addr = 0x0a;
	fake_slow_ticks = first_ticks;
	pulse_done = 0;
	pulse_result = -1;
	struct proc *p;
	if (kthread_create(second_pulse, nullptr, &p, 0, 0, "pulse2") != 0)
		return -2;
	// The first pulse's asserting write takes first_ticks; the second
	// thread comes in while it lasts.
	int first = dalvix_reset(0x30, RSTDEV_OP_PULSE, nullptr);
	fake_slow_addr = -1;
	while (!__atomic_load_n(&pulse_done, __ATOMIC_SEQ_CST))
		tsleep(&pulse_done, 0, "pulse2", hz / 10);
	return first;
}

} // namespace

// One pulse at a time: the second starts after the first ended, or gives up
// with ETIMEDOUT when the first lasts over a second.
KTEST(RstDev, ASecondPulseWaitsForTheFirst)
{
	fake_logic fake;
	KT_EXPECT_EQ(pulse_while_first_lasts(hz / 5), 0);
	KT_EXPECT_EQ(pulse_result, 0);
	// Writes never interleave: 0x30's set and clear, then 0x32's.
	KT_ASSERT_TRUE(fake_nlog >= 4);
	KT_EXPECT_EQ(fake_log[0].value & 0x12, 0x10);
	KT_EXPECT_EQ(fake_log[1].value & 0x12, 0x00);
	KT_EXPECT_EQ(fake_log[2].value & 0x12, 0x02);
	KT_EXPECT_EQ(fake_log[3].value & 0x12, 0x00);
	fake_nlog = 0;
	KT_EXPECT_EQ(pulse_while_first_lasts(2 * hz), 0);
	KT_EXPECT_EQ(pulse_result, ETIMEDOUT);
	KT_EXPECT_EQ(fake_nlog, 2);
}

// The 12-port boards' table has no system reset line.
KTEST_BOOT(RstDev, The12PortBoardsHaveNoSystemResetRow, {"54d", {}})
{
	KT_EXPECT_EQ(dalvix_system_reset(), EINVAL);
	uint32_t st;
	KT_EXPECT_EQ(dalvix_reset(0x46, RSTDEV_OP_READ, &st), 0);
	int rows = 0;
	KT_EXPECT_TRUE(rstdev_get_retype_table(122, &rows) != nullptr);
	KT_EXPECT_EQ(rows, 9);
	KT_EXPECT_TRUE(rstdev_get_retype_table(67, &rows) != nullptr);
	KT_EXPECT_EQ(rows, 50);
	KT_EXPECT_TRUE(rstdev_get_retype_table(115, &rows) != nullptr);
	KT_EXPECT_EQ(rows, 32);
	KT_EXPECT_TRUE(rstdev_get_retype_table(72, &rows) == nullptr);
}

// machdep.watchdog 0 disables the board's watchdog through the reset
// block; before the platform owns the hook it is refused.
KTEST(Watchdog, WritingZeroDisablesTheBoardsWatchdog)
{
	fake_logic fake;
	fake_regs[0x10] = 0x80;
	int zero = 0;
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	int error = kernel_sysctlbyname(curthread, "machdep.watchdog", nullptr, nullptr, &zero, sizeof zero, nullptr, 0);
	uint8_t after = fake_regs[0x10];
	bool through_block = fake_nlog > 0 && fake_log[0].addr == 0x10 && fake_log[0].rstblk;
	restore_interrupts(s);
	KT_EXPECT_EQ(error, 0);
	KT_EXPECT_EQ(after, 0);
	KT_EXPECT_TRUE(through_block);
	void (*was)(int) = dogreset;
	dogreset = no_dogreset;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "machdep.watchdog", nullptr, nullptr, &zero, sizeof zero, nullptr, 0), ENXIO);
	dogreset = was;
	// The software countdown: the last value for -1 and -2, off for 0.
	int countdown = wdog_countdown;
	KT_EXPECT_EQ(soft_dogreset(7), 7);
	KT_EXPECT_EQ(soft_dogreset(0xffffffffu), 7);
	KT_EXPECT_EQ(soft_dogreset(0xfffffffeu), 7);
	KT_EXPECT_GT(wdog_countdown, 0);
	KT_EXPECT_EQ(soft_dogreset(0), 0);
	KT_EXPECT_EQ(wdog_countdown, 0);
	wdog_countdown = countdown;
}

namespace {

// The latch as the button's poll reads it: set while a press lasts.
bool latch;
int latch_read(uint32_t id, uint16_t *v)
{
	if (syspld_get_reg_addr(id) != 0x1b)
		return fake_read(id, v);
	*v = latch ? BUTTON_KEY : 0;
	return 0;
}

void poll(int n, bool set)
{
	struct button_softc *sc = button_sc;
	latch = set;
	mtx_lock(&sc->callout_mtx);
	for (int i = 0; i < n; i++)
		button_task_timer(sc);
	callout_stop(&sc->callout);
	mtx_unlock(&sc->callout_mtx);
}

int queued(void) { return (button_sc->head - button_sc->tail + BUTTON_RING) % BUTTON_RING; }

} // namespace

// A press counts once the latch was seen on five polls in a row; a gap
// leaves the count where it was, so the next sighting reports at once. The
// ring keeps nine presses and drops the tenth.
KTEST(Button, PressesAreDebouncedAndQueuedUpToNine)
{
	KT_ASSERT_TRUE(button_sc != nullptr);
	fake_logic fake;
	syspld_platform_read = latch_read;
	struct button_softc *sc = button_sc;
	mtx_lock(&sc->callout_mtx);
	sc->head = sc->tail = 0;
	debounce_state = 0;
	mtx_unlock(&sc->callout_mtx);
	poll(4, true);
	KT_EXPECT_EQ(queued(), 0);
	KT_EXPECT_EQ(debounce_counter, 3);
	poll(3, false);
	KT_EXPECT_EQ(queued(), 0);
	KT_EXPECT_EQ(debounce_state, 1);
	KT_EXPECT_EQ(debounce_counter, 3);
	poll(1, true);
	KT_EXPECT_EQ(queued(), 1);
	KT_EXPECT_EQ(debounce_state, 0);
	KT_EXPECT_EQ(sc->ring[sc->tail], BUTTON_KEY);
	for (int i = 0; i < 9; i++) {
		poll(5, true);
		poll(1, false);
	}
	KT_EXPECT_EQ(queued(), 9);
	mtx_lock(&sc->callout_mtx);
	sc->head = sc->tail = 0;
	debounce_state = 0;
	mtx_unlock(&sc->callout_mtx);
}
