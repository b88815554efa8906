// IRQ dispatch through the interrupt controller model: the timer's
// interrupt reaches the clock, GPIO pin interrupts reach their handlers,
// numbers with threaded handlers stay masked until the thread has run,
// pending numbers are found in order, and the name table.
#include "machine/atomic.h"
#include "machine/cpufunc.h"
#include "machine/intr.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "tests/ktest.h"

static constexpr int TEST_PIN = 44;        // a free pin: driven as output, read back as input
static int pin_calls;
static void *pin_arg_seen;

static void pin_handler(void *arg)
{
	pin_calls++;
	pin_arg_seen = arg;
	mv_gpio_out(TEST_PIN, 0, 1);           // the device drops its request
}

// The test pin as a level-triggered input with pin_handler as its fast
// handler (arg), the device's request down.
static int setup_test_pin(void *arg)
{
	void *cookie = nullptr;
	mv_gpio_out(TEST_PIN, 0, 1);
	mv_gpio_configure(TEST_PIN, MV_GPIO_LEVEL, ~0u);
	return mv_gpio_setup_intrhandler("testpin", nullptr, pin_handler, arg, TEST_PIN, INTR_TYPE_MISC | INTR_FAST,
	    &cookie);
}

KTEST(ArmIntr, TimerInterruptReachesHardclock)
{
	uint32_t *cnt = &intrcnt[intrcnt_tab[MV_INT_BRIDGE]];
	uint32_t before = *cnt;
	uint32_t nintr = PCPU_GET(cnt_intr);
	int t = ticks;
	for (int i = 0; i < 5; i++)
		cpu_idle();
	KT_EXPECT_EQ(ticks - t, 5);
	KT_EXPECT_EQ(*cnt - before, 5u);
	KT_EXPECT_GE(PCPU_GET(cnt_intr) - nintr, 5u);
	// The clock's number is unmasked again after each pass.
	KT_EXPECT_TRUE(mv_ic_get_mask() & (1u << MV_INT_BRIDGE));
	KT_EXPECT_STREQ(intrnames, "irq1: timer0");
}

KTEST(ArmIntr, GpioInterruptReachesItsHandler)
{
	static int token;
	KT_ASSERT_EQ(setup_test_pin(&token), 0);
	uint32_t *cnt = &intrcnt[intrcnt_tab[MV_INT_GPIO7_0 + TEST_PIN / 8]];
	uint32_t before = *cnt;
	mv_gpio_out(TEST_PIN, 1, 1);
	KT_EXPECT_EQ(mv_gpio_in(TEST_PIN), 1);
	DELAY(1);                               // an interrupt window
	KT_EXPECT_EQ(pin_calls, 1);
	KT_EXPECT_EQ(pin_arg_seen, (void *)&token);
	KT_EXPECT_EQ(*cnt - before, 1u);
	// Handled: the pin and its controller number are enabled again.
	KT_EXPECT_TRUE(mv_gpio_reg_read(GPIO_INT_LEV_MASK + GPIO_HI_BANK_OFF) & (1u << (TEST_PIN - 32)));
	KT_EXPECT_TRUE(mv_ic_get_mask_hi() & (1u << (MV_INT_GPIO7_0 + TEST_PIN / 8 - 32)));
	KT_EXPECT_EQ(gpio_int_cause_hi_errors, 0u);
	mv_gpio_out(TEST_PIN, 1, 1);
	DELAY(1);
	KT_EXPECT_EQ(pin_calls, 2);
}

// On the host's clock the windows of a busy kernel pass inline once a look
// found the line low: the clock's ticks still come to a kernel that only
// unmasks (atomic operations, no idle), and a request the processor's own
// register write raises is taken at the very next unmasking.
KTEST_BOOT(ArmIntr, BusyUnmaskingsOnTheHostClockTakeTicksAndRequestsAtOnce, {.real_clock = 1})
{
	static volatile uint32_t word;
	int t = ticks;
	uint64_t end = cpu_uptime_ns() + 30000000;
	while (cpu_uptime_ns() < end)
		for (int i = 0; i < 64; i++)
			atomic_add_32(&word, 1);
	KT_EXPECT_GT(ticks - t, 0);

	static int token;
	KT_ASSERT_EQ(setup_test_pin(&token), 0);
	int calls = pin_calls;
	for (int round = 0; round < 3; round++) {
		// Enough windows for a look to find the line low and let the
		// next ones pass.
		for (int i = 0; i < 256; i++)
			atomic_add_32(&word, 1);
		KT_EXPECT_EQ(pin_calls, calls + round);
		mv_gpio_out(TEST_PIN, 1, 1);
		atomic_add_32(&word, 1);
		KT_EXPECT_EQ(pin_calls, calls + round + 1);
	}
}

// A request already up when the first handler is set up (an input pin
// reads its pull-up) reaches that handler rather than being taken as stray.
KTEST(ArmIntr, RequestUpAtSetupReachesTheHandler)
{
	mv_gpio_out_en(TEST_PIN, 0);
	mv_gpio_configure(TEST_PIN, MV_GPIO_LEVEL, ~0u);
	KT_ASSERT_EQ(mv_gpio_in(TEST_PIN), 1);
	void *cookie;
	KT_ASSERT_EQ(mv_gpio_setup_intrhandler("testpin", nullptr, pin_handler, nullptr, TEST_PIN,
	    INTR_TYPE_MISC | INTR_FAST, &cookie), 0);
	DELAY(1);
	KT_EXPECT_EQ(pin_calls, 1);
	KT_EXPECT_TRUE(mv_gpio_reg_read(GPIO_INT_LEV_MASK + GPIO_HI_BANK_OFF) & (1u << (TEST_PIN - 32)));
}

KTEST(ArmIntr, StrayGpioPinStaysMasked)
{
	constexpr int pin = 43;
	mv_gpio_configure(pin, MV_GPIO_LEVEL, ~0u);
	mv_gpio_out(pin, 1, 1);
	DELAY(1);
	KT_EXPECT_FALSE(mv_gpio_reg_read(GPIO_INT_LEV_MASK + GPIO_HI_BANK_OFF) & (1u << (pin - 32)));
	// The controller number itself serves the other pins again.
	KT_EXPECT_TRUE(mv_ic_get_mask_hi() & (1u << (MV_INT_GPIO7_0 + pin / 8 - 32)));
}

KTEST(ArmIntr, PendingNumbersInOrder)
{
	uint32_t s = disable_interrupts(I32_bit);
	// The timer expires while IRQs are masked at the processor.
	cpu_idle();
	mv_gpio_out(TEST_PIN, 0, 1);
	mv_gpio_configure(TEST_PIN, MV_GPIO_LEVEL, ~0u);
	void *cookie;
	KT_ASSERT_EQ(mv_gpio_setup_intrhandler("testpin", nullptr, pin_handler, nullptr, TEST_PIN,
	    INTR_TYPE_MISC | INTR_FAST, &cookie), 0);
	mv_gpio_out(TEST_PIN, 1, 1);
	int gpio_irq = MV_INT_GPIO7_0 + TEST_PIN / 8;
	KT_EXPECT_EQ(arm_get_next_irq(-1), MV_INT_BRIDGE);
	KT_EXPECT_EQ(arm_get_next_irq(MV_INT_BRIDGE), gpio_irq);
	KT_EXPECT_EQ(arm_get_next_irq(gpio_irq), -1);
	KT_EXPECT_EQ(arm_get_next_irq(31), gpio_irq);
	// A masked number is not pending.
	arm_mask_irq((uintptr_t)gpio_irq);
	KT_EXPECT_EQ(arm_get_next_irq(MV_INT_BRIDGE), -1);
	arm_unmask_irq((uintptr_t)gpio_irq);
	int t = ticks;
	restore_interrupts(s);
	KT_EXPECT_EQ(ticks - t, 1);
	KT_EXPECT_EQ(pin_calls, 1);
	KT_EXPECT_EQ(arm_get_next_irq(-1), -1);
}

static void nop_handler(void *) {}

static int threaded_calls;
static struct thread *threaded_td;

static void threaded_handler(void *)
{
	threaded_calls++;
	threaded_td = curthread;
}

// The pins' group number gets a second, threaded handler: after dispatch
// the number stays masked until that thread's pass unmasks it.
KTEST(ArmIntr, ThreadedHandlerKeepsItsNumberMasked)
{
	int irq = MV_INT_GPIO7_0 + TEST_PIN / 8;
	uint32_t bit = 1u << (irq - 32);
	mv_gpio_out(TEST_PIN, 0, 1);
	mv_gpio_configure(TEST_PIN, MV_GPIO_LEVEL, ~0u);
	void *pc, *tc;
	KT_ASSERT_EQ(mv_gpio_setup_intrhandler("testpin", nullptr, pin_handler, nullptr, TEST_PIN,
	    INTR_TYPE_MISC | INTR_FAST, &pc), 0);
	KT_ASSERT_EQ(arm_setup_irqhandler("gpiothr", threaded_handler, nullptr, irq, INTR_TYPE_MISC, &tc), 0);
	KT_EXPECT_TRUE(mv_ic_get_mask_hi() & bit);
	mv_gpio_out(TEST_PIN, 1, 1);
	DELAY(1);
	KT_EXPECT_EQ(pin_calls, 1);                // the fast ones ran at once
	KT_EXPECT_EQ(threaded_calls, 0);
	KT_EXPECT_FALSE(mv_ic_get_mask_hi() & bit);
	pause("thr", 1);
	KT_EXPECT_EQ(threaded_calls, 1);
	KT_EXPECT_TRUE(threaded_td->td_pflags & TDP_ITHREAD);
	KT_EXPECT_TRUE(mv_ic_get_mask_hi() & bit);
	// Removing the threaded handler leaves the fast one, and the number on.
	KT_EXPECT_EQ(arm_remove_irqhandler(irq, tc), 0);
	KT_EXPECT_TRUE(mv_ic_get_mask_hi() & bit);
	mv_gpio_out(TEST_PIN, 1, 1);
	DELAY(1);
	KT_EXPECT_EQ(pin_calls, 2);
	KT_EXPECT_TRUE(mv_ic_get_mask_hi() & bit);
}

typedef void (*process_fork_fn)(void *, struct proc *, struct proc *, int);
EVENTHANDLER_DECLARE(process_fork, process_fork_fn);

static void raise_pin_on_fork(void *, struct proc *, struct proc *, int) { mv_gpio_out(TEST_PIN, 1, 1); }

// The request comes while the first threaded handler's thread is being
// made (the fork opens interrupt windows): the number is served once the
// thread exists instead of staying masked for good.
KTEST(ArmIntr, InterruptWhileItsThreadIsMadeIsServed)
{
	int irq = MV_INT_GPIO7_0 + TEST_PIN / 8;
	uint32_t bit = 1u << (irq - 32);
	mv_gpio_out(TEST_PIN, 0, 1);
	mv_gpio_configure(TEST_PIN, MV_GPIO_LEVEL, ~0u);
	void *pc, *tc;
	KT_ASSERT_EQ(mv_gpio_setup_intrhandler("testpin", nullptr, pin_handler, nullptr, TEST_PIN,
	    INTR_TYPE_MISC | INTR_FAST, &pc), 0);
	eventhandler_tag tag = EVENTHANDLER_REGISTER(process_fork, raise_pin_on_fork, nullptr, 0);
	KT_ASSERT_EQ(arm_setup_irqhandler("gpiothr", threaded_handler, nullptr, irq, INTR_TYPE_MISC, &tc), 0);
	EVENTHANDLER_DEREGISTER(process_fork, tag);
	KT_EXPECT_EQ(pin_calls, 1);                // taken inside the registration
	pause("thr", 1);
	KT_EXPECT_EQ(threaded_calls, 1);
	KT_EXPECT_TRUE(mv_ic_get_mask_hi() & bit);
	mv_gpio_out(TEST_PIN, 1, 1);
	DELAY(1);
	pause("thr", 1);
	KT_EXPECT_EQ(pin_calls, 2);
	KT_EXPECT_EQ(threaded_calls, 2);
}

KTEST(ArmIntr, RegistrationNamesAndRefusals)
{
	void *c1, *c2;
	KT_EXPECT_NE(arm_setup_irqhandler("x", nop_handler, nullptr, 64, INTR_TYPE_MISC, &c1), 0);
	KT_EXPECT_EQ(arm_setup_irqhandler("x", nop_handler, nullptr, -1, INTR_TYPE_MISC, &c1), EINVAL);
	KT_ASSERT_EQ(arm_setup_irqhandler("abcdefghijklmnopqrstuvwxyz0123", nop_handler, nullptr, 20,
	    INTR_TYPE_MISC | INTR_EXCL, &c1), 0);
	KT_EXPECT_EQ(arm_setup_irqhandler("second", nop_handler, nullptr, 20, INTR_TYPE_MISC, &c2), EINVAL);
	KT_ASSERT_EQ(arm_setup_irqhandler("next", nop_handler, nullptr, 21, INTR_TYPE_MISC, &c2), 0);
	// Walk the packed names to the last two.
	const char *p = intrnames, *prev = nullptr, *last = nullptr;
	while (p < eintrnames && *p != '\0') {
		prev = last;
		last = p;
		p += strlen(p) + 1;
	}
	KT_ASSERT_TRUE(prev != nullptr);
	KT_EXPECT_STREQ(prev, "irq20: abcdefghijkl");
	KT_EXPECT_STREQ(last, "irq21: next");
	KT_EXPECT_EQ(intrcnt_tab[21], intrcnt_tab[20] + 1);
	KT_EXPECT_EQ(arm_remove_irqhandler(20, c1), 0);
	KT_EXPECT_FALSE(mv_ic_get_mask() & (1u << 20));    // no handler left: masked
	KT_EXPECT_EQ(arm_remove_irqhandler(20, nullptr), EINVAL);
	KT_EXPECT_EQ(mv_gpio_setup_intrhandler("x", nullptr, nop_handler, nullptr, 50, 0, &c1), ENXIO);
	KT_EXPECT_EQ(mv_gpio_configure(50, MV_GPIO_LEVEL, ~0u), EINVAL);
	KT_EXPECT_EQ(mv_gpio_in(99), 0);
}

KTEST(ArmIntr, BoardPinsConfigured)
{
	KT_EXPECT_EQ(gpio_setup[14], MV_GPIO_POLAR_LOW | MV_GPIO_LEVEL);
	KT_EXPECT_EQ(gpio_setup[49], MV_GPIO_POLAR_LOW | MV_GPIO_LEVEL);
	// Pin 49 is bit 17 of the high bank.
	KT_EXPECT_TRUE(mv_gpio_reg_read(GPIO_DATA_IN_POLAR + GPIO_HI_BANK_OFF) & (1u << 17));
	KT_EXPECT_TRUE(mv_gpio_reg_read(GPIO_INT_LEV_MASK + GPIO_HI_BANK_OFF) & (1u << 17));
	// Driven outputs: output enable clear, reading back what they drive
	// (pin 27 starts at 1; the system logic's watchdog strobe then walks
	// it through its pattern); inputs: enable set.
	KT_EXPECT_FALSE(mv_gpio_reg_read(GPIO_DATA_OUT_EN_CTRL) & (1u << 27));
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	int driven = (mv_gpio_reg_read(GPIO_DATA_OUT) >> 27) & 1;
	int seen = mv_gpio_in(27);
	restore_interrupts(s);
	KT_EXPECT_EQ(seen, driven);
	KT_EXPECT_TRUE(mv_gpio_reg_read(GPIO_DATA_OUT_EN_CTRL + GPIO_HI_BANK_OFF) & (1u << (42 - 32)));
	// Pulled-up active-low inputs read 0: no interrupt at rest.
	KT_EXPECT_EQ(mv_gpio_in(14), 0);
	KT_EXPECT_EQ(gpio_int_cause_errors, 0u);
}
