// The system logic's common layer: symbolic register ids, field writes,
// power-off, the console carrier poll and the "syspld" node.
#include "sys/dev/syspld/syspld.h"

#include "sys/boarddev.h"
#include "sys/callout.h"
#include "sys/conf.h"
#include "sys/dev/uart/uart_bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/platform_hooks.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"
#include "sys/arm/mv/mvvar.h"

// Routes access to the board's system logic through function pointers that the attached variant
// replaces, so the rest of the code never sees which bus is in use. Field writes, power-off, the
// carrier poll and the device node all go through the same read and write hooks. The variant
// installs its hooks first, then starts the poll and makes the node. The poll circulates between a
// callout and a thread task, and reports to the UART layer only when the carrier state changes.
const struct syspld_reg syspld_zt11_regs[] = {
	{0xbadf, 0x08}, {0xbae0, 0x0a}, {0xbae1, 0x0b}, {0xbae2, 0x10}, {0xbae4, 0x11}, {0xbae5, 0x12},
	{0xbae6, 0x13}, {0xbae9, 0x15}, {0xbaea, 0x16}, {0xbaeb, 0x18}, {0xbaec, 0x1a}, {0xbaed, 0x19},
	{0xbaee, 0x1a}, {0xbaf1, 0x1c}, {0xbaf2, 0x1b}, {0xbaf3, 0x22}, {0xbaf5, 0x26}, {0xbaf6, 0x3c},
	{SYSPLD_LIST_END, 0},
};

// The same id can sit at another address here: 0xbaf5 is 0x18 in this list but 0x26 in the zt11
// one. 0xbaf6 is absent, so its lookup gives -1.
const struct syspld_reg syspld_zt14_regs[] = {
	{0xbadf, 0x08}, {0xbae0, 0x0a}, {0xbae1, 0x0b}, {0xbae2, 0x10}, {0xbae4, 0x11}, {0xbae5, 0x12},
	{0xbae6, 0x13}, {0xbae9, 0x15}, {0xbaea, 0x16}, {0xbaf1, 0x19}, {0xbaf2, 0x1b}, {0xbaf4, 0x1c},
	{0xbaf5, 0x18}, {0xbb04, 0x17}, {SYSPLD_LIST_END, 0},
};

// For other users; the hooks translate through their board's list.
const struct syspld_reg syspld_reg_table[] = {
	{0xbadf, 0x08}, {0xbae0, 0x0a}, {0xbae1, 0x0b}, {0xbae2, 0x10}, {0xbae4, 0x11}, {0xbae5, 0x12},
	{0xbae6, 0x13}, {0xbae8, 0x12}, {0xbae9, 0x15}, {0xbaea, 0x16}, {0xbaeb, 0x18}, {0xbaec, 0x1a},
	{0xbaed, 0x19}, {0xbaee, 0x1a}, {0xbaf1, 0x1c}, {0xbaf2, 0x1b}, {0xbaf3, 0x22}, {0xbaf5, 0x26},
	{0xbaf6, 0x3c}, {SYSPLD_LIST_END, 0},
};

static int no_read(uint32_t, uint16_t *) { return ENXIO; }
static int no_write(uint32_t, uint16_t) { return ENXIO; }
static const struct syspld_reg *no_reglist(void) { return nullptr; }
static void no_wdog(int) {}

int (*syspld_platform_read)(uint32_t, uint16_t *) = no_read;
int (*syspld_platform_write)(uint32_t, uint16_t) = no_write;
int (*syspld_platform_write_rstblk)(uint32_t, uint16_t) = no_write;
const struct syspld_reg *(*syspld_platform_reglist)(void) = no_reglist;
void (*syspld_wdog_init)(int) = no_wdog;
void (*syspld_wdog_enable)(int) = no_wdog;
void (*syspld_wdog_strobe)(int) = no_wdog;

const uint8_t syspld_strobe_pattern[12] = {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1};
// Index of the next pattern entry, kept between strobes; whoever advances it must wrap from 11 to
// 0 to stay inside the table.
int syspld_strobe_step;

bool syspld_re_12p(void) { return qzv_re_type == 122 || qzv_re_type == 123; }

int syspld_read_reg(uint32_t id, uint16_t *value) { return syspld_platform_read(id, value); }

// Registers are 8 bits wide, so higher bits are dropped: 0x1ff is written as 0xff.
int syspld_write_reg(uint32_t id, uint16_t value) { return syspld_platform_write(id, (uint16_t)(value & 0xff)); }

int syspld_write_rstblk_reg(uint32_t id, uint16_t value)
{
	return syspld_platform_write_rstblk(id, (uint16_t)(value & 0xff));
}

int syspld_get_reg_addr(uint32_t id)
{
	// Raw addresses pass through untranslated, even with no list installed.
	if (id < SYSPLD_ID_BASE)
		return (int)id;
	const struct syspld_reg *r = syspld_platform_reglist();
	// The end marker 0xff lies below SYSPLD_ID_BASE, so no id that gets this far can equal it.
	for (; r != nullptr && r->id != SYSPLD_LIST_END; r++)
		if (r->id == id)
			return r->addr;
	return -1;
}

int syspld_set_reg_field(uint32_t id, uint32_t shift, uint32_t width, uint32_t value)
{
	if (shift > 7)
		return EIO;
	uint16_t old;
	if (syspld_read_reg(id, &old) != 0)
		return EIO;
	// A width reaching bit 7 covers every bit from shift upward.
	uint32_t top = shift + width >= 8 ? 0 : 1u << (shift + width);
	// Shift 2 and width 3 give 32 - 4 = 0x1c; shift 6 and width 2 give 0 - 0x40, whose low byte is
	// 0xc0. Width 0 gives an empty mask, and the old value is written back.
	uint16_t mask = (uint16_t)(top - (1u << shift));
	uint16_t v = (uint16_t)((old & ~mask) | (mask & (value << shift) & 0xff));
	if (syspld_write_reg(id, v) != 0)
		return EIO;
	return 0;
}

void syspld_system_off(void)
{
	// Either branch sets, clears and sets one bit, so the order of the writes matters. On I2C, a
	// caller that may not wait has the three reset-block writes queued and sent later in that
	// order, taking three of the queue's four slots.
	if (syspld_re_12p()) {
		syspld_write_reg(0xbaf6, 0x10);
		syspld_write_reg(0xbaf6, 0);
		syspld_write_reg(0xbaf6, 0x10);
	} else {
		syspld_write_rstblk_reg(0xbae0, 4);
		syspld_write_rstblk_reg(0xbae0, 0);
		syspld_write_rstblk_reg(0xbae0, 4);
	}
}

void syspld_freeze_off(void)
{
	printf("Triggering freezing circuitry...\n");
	syspld_system_off();
}

void syspld_overheat_off(void)
{
	printf("Triggering overheat circuitry...\n");
	syspld_system_off();
}

// The reset block's timer is not wired on this board's logic.
void syspld_write_rstblk_reg_timer(void) { panic("%s", "syspld_write_rstblk_reg_timer"); }

// The console's carrier, polled every 10 ms. The read may wait for the I2C
// bus, which a callout must not: the callout hands each poll to a thread.
static struct callout syspld_poll_callout;
static struct task syspld_poll_task;
static int syspld_console_state;

static void syspld_poll_tick(void *) { taskqueue_enqueue(taskqueue_thread, &syspld_poll_task); }

static void syspld_poll_slow_intr(void *, int)
{
	uint16_t v = 0;
	int error = syspld_read_reg(syspld_re_12p() ? 0xbaf6 : 0xbae9, &v);
	if (error != 0) {
		log(LOG_DEBUG, "%s: failed to read the DCD bit, error %d\n", "syspld_poll_slow_intr", error);
		return;
	}
	int lost = v & 0x04;
	if (syspld_re_12p()) {
		// In this branch bit 0x40 means carrier present, so the test is inverted to keep nonzero
		// meaning lost.
		if (testenv("hw.uart.console"))
			lost = mv_gpio_in(42);
		else
			lost = (v & 0x40) == 0 ? 0x40 : 0;
	}
	if (lost != syspld_console_state) {
		syspld_console_state = lost;
		if (lost) {
			log(LOG_DEBUG, "Console link deasserted");
			uart_ext_dcd_change(0, 0x2000);
		} else {
			log(LOG_DEBUG, "Console link asserted");
			uart_ext_dcd_change(0, 0x2020);
		}
	}
	// The next poll is armed only once this one is done, so a slow bus delays polls instead of
	// piling them up. With hz at 50 the division gives 0, and one tick is used instead.
	callout_reset(&syspld_poll_callout, hz / 100 > 0 ? hz / 100 : 1, syspld_poll_tick, nullptr);
}

void syspld_poll_start(void)
{
	// Starts as link present: a missing carrier is reported by the first poll, a present one not
	// at all.
	syspld_console_state = 0;
	// The task must be ready before the callout is armed, since the first tick enqueues it.
	TASK_INIT(&syspld_poll_task, 0, syspld_poll_slow_intr, nullptr);
	callout_init(&syspld_poll_callout, 1);
	callout_reset(&syspld_poll_callout, hz / 100 > 0 ? hz / 100 : 1, syspld_poll_tick, nullptr);
}

// The node: field writes and reads of any register.
struct syspld_arg {
	uint32_t id, shift, width, value;
};
// Four 32-bit words without padding; a changed layout size stops the build until the constant
// agrees.
static_assert(sizeof(struct syspld_arg) == SYSPLD_ARG_SIZE);

struct cdev *syspld_dev;

static int syspld_ioctl(struct cdev *dev, u_long cmd, void *data, int, struct thread *)
{
	// si_drv1 is filled in after make_dev returns, so a call arriving in between gets ENXIO.
	if (dev == nullptr || dev->si_drv1 == nullptr)
		return ENXIO;
	auto arg = static_cast<struct syspld_arg *>(data);
	switch ((uint32_t)cmd) {
	case SYSPLD_IOC_SET_FIELD:
		if (arg == nullptr)
			return EINVAL;
		return syspld_set_reg_field(arg->id, arg->shift, arg->width, arg->value);
	case SYSPLD_IOC_READ: {
		if (arg == nullptr)
			return EINVAL;
		uint16_t v = 0;
		// Clears the caller's input, so a failed read does not hand it back as a register value.
		arg->value = 0;
		int error = syspld_read_reg(arg->id, &v);
		arg->value = v;
		return error;
	}
	default:
		return ENOTTY;
	}
}

static int syspld_open(struct cdev *, int, int, struct thread *) { return 0; }
static int syspld_close(struct cdev *, int, int, struct thread *) { return 0; }

static struct cdevsw syspld_cdevsw = {
	.d_version = D_VERSION,
	.d_name = "syspld",
	.d_open = syspld_open,
	.d_close = syspld_close,
	.d_ioctl = syspld_ioctl,
};

static int syspld_unit_record;

void syspld_make_node(void)
{
	// A repeated call keeps the existing node.
	if (syspld_dev != nullptr)
		return;
	syspld_dev = make_dev(&syspld_cdevsw, 0, 0, 0, 0600, "syspld");
	if (syspld_dev != nullptr)
		syspld_dev->si_drv1 = &syspld_unit_record;
}
