// The reset device "rstdev": assert, release, pulse or read a component's
// reset line by device type, through GPIO or the system logic.
#include "sys/dev/rstdev/rstdev.h"

#include "sys/arm/mv/mvvar.h"
#include "sys/boarddev.h"
#include "sys/conf.h"
#include "sys/dev/syspld/syspld.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/platform_hooks.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

// Finds a component's device type in the running board's table and drives the line given there,
// through a GPIO pin or a read-modify-write of a system logic register. Module load picks the
// table by qzv_re_type and keeps it in a single softc; dalvix_reset then does the work for the
// ioctl, the debug sysctl and dalvix_system_reset. Pulses take turns through the softc's busy
// flag, held across the sleep between their two writes; assert, release and read do not take it.
constexpr uint32_t PULSE = 10;

// The upper 24 bits of the location are ones that dalvix_reset masks off: pin 5 is stored as
// 0xffffff05 and read back as 5.
constexpr struct rstdev_row G(uint32_t type, uint32_t pin, uint32_t level)
{
	return {RSTDEV_KIND_GPIO, type, 0xffffff00u | pin, level, PULSE};
}
// Register and mask share a word: L(0x0a, 0x10, 0x30) stores 0x0a000010, taken apart later with >>
// 24 and & 0xff, so the mask must fit the low byte.
constexpr struct rstdev_row L(uint32_t reg, uint32_t mask, uint32_t type, uint32_t level = 1)
{
	return {RSTDEV_KIND_SYSPLD, type, reg << 24 | mask, level, PULSE};
}

} // namespace

// The search stops at the first match, so a second row of one type would never be reached. A type
// can sit elsewhere on another board: 0x5f is GPIO pin 32, asserted low, here, but register 0x0b,
// mask 0x02, asserted high, in the ZT1400 table.
static const struct rstdev_row ZT1100_rstdev_table[] = {
	G(0x07, 5, 1), G(0x08, 13, 0), G(0x46, 18, 0), G(0x5f, 32, 0),
	L(0x0a, 0x01, 0x33), L(0x0a, 0x02, 0x32), L(0x0a, 0x04, 0x38), L(0x0a, 0x10, 0x30), L(0x0a, 0x20, 0x4a),
	L(0x0a, 0x40, 0x29), L(0x0a, 0x80, 0x2a),
	L(0x0b, 0x02, 0x4b, 0), L(0x0b, 0x04, 0x05), L(0x0b, 0x10, 0x28), L(0x0b, 0x20, 0x37),
	L(0x0c, 0x01, 0x19), L(0x0c, 0x02, 0x1a), L(0x0c, 0x04, 0x1b), L(0x0c, 0x08, 0x1c), L(0x0c, 0x10, 0x1d),
	L(0x0c, 0x20, 0x1e),
	L(0x0d, 0x01, 0x1f), L(0x0d, 0x02, 0x20), L(0x0d, 0x04, 0x21), L(0x0d, 0x08, 0x22), L(0x0d, 0x10, 0x23),
	L(0x0d, 0x20, 0x4c),
	L(0x15, 0x08, 0x41), L(0x15, 0x10, 0x42), L(0x15, 0x80, 0x4d),
	L(0x17, 0x01, 0x4e), L(0x17, 0x02, 0x4f), L(0x17, 0x04, 0x50), L(0x17, 0x08, 0x51, 0), L(0x17, 0x10, 0x52),
	L(0x17, 0x20, 0x53), L(0x17, 0x40, 0x54), L(0x17, 0x80, 0x55, 0),
	L(0x18, 0x01, 0x56), L(0x18, 0x02, 0x57), L(0x18, 0x04, 0x58), L(0x18, 0x08, 0x59, 0), L(0x18, 0x10, 0x5a),
	L(0x18, 0x20, 0x5b), L(0x18, 0x40, 0x5c), L(0x18, 0x80, 0x5d, 0),
	L(0x1b, 0x01, 0x3d), L(0x1b, 0x02, 0x5e, 0), L(0x1b, 0x04, 0x3b), L(0x1b, 0x40, 0x3e),
};
static_assert(sizeof(ZT1100_rstdev_table) / sizeof(ZT1100_rstdev_table[0]) == 50);

static const struct rstdev_row ZT1400_rstdev_table[] = {
	G(0x07, 5, 1), G(0x08, 22, 0),
	L(0x0a, 0x01, 0x33), L(0x0a, 0x02, 0x32), L(0x0a, 0x04, 0x38), L(0x0a, 0x20, 0x30), L(0x0a, 0x40, 0x29),
	L(0x0a, 0x80, 0x2a),
	L(0x0b, 0x02, 0x5f), L(0x0b, 0x04, 0x05), L(0x0b, 0x08, 0xbf), L(0x0b, 0x10, 0x28), L(0x0b, 0x20, 0x37),
	L(0x0c, 0x01, 0x19), L(0x0c, 0x02, 0x1a), L(0x0c, 0x04, 0x1b), L(0x0c, 0x08, 0x1c), L(0x0c, 0x10, 0x1d),
	L(0x0c, 0x20, 0x1e),
	L(0x0d, 0x01, 0x1f), L(0x0d, 0x02, 0x20), L(0x0d, 0x04, 0x21), L(0x0d, 0x08, 0x22), L(0x0d, 0x10, 0x23),
	L(0x0d, 0x20, 0x4c),
	L(0x15, 0x08, 0x41), L(0x15, 0x10, 0x42), L(0x15, 0x80, 0x4d),
	L(0x1b, 0x01, 0x3d), L(0x1b, 0x02, 0x5e, 0), L(0x1b, 0x04, 0x3b), L(0x1b, 0x40, 0x3e),
};
static_assert(sizeof(ZT1400_rstdev_table) / sizeof(ZT1400_rstdev_table[0]) == 32);

static const struct rstdev_row ZT1100_c_12pt_rstdev_table[] = {
	L(0x0a, 0x01, 0x19, 0), L(0x0a, 0x02, 0x28, 0), L(0x0a, 0x04, 0x5f, 0), L(0x0a, 0x08, 0x1a, 0),
	L(0x0a, 0x20, 0x05, 0), L(0x0a, 0x40, 0x37, 0), L(0x0a, 0x80, 0x38, 0), L(0x0b, 0x01, 0x46, 0),
	G(0x5e, 39, 1),
};
static_assert(sizeof(ZT1100_c_12pt_rstdev_table) / sizeof(ZT1100_c_12pt_rstdev_table[0]) == 9);

// N is deduced from the array, so the row count cannot drift from the table.
template <size_t N> static const struct rstdev_row *table_of(const struct rstdev_row (&t)[N], int *rows)
{
	*rows = (int)N;
	return t;
}

const struct rstdev_row *rstdev_get_retype_table(uint32_t t, int *rows)
{
	if ((t >= 67 && t <= 70) || t == 121)
		return table_of(ZT1100_rstdev_table, rows);
	if (t >= 115 && t <= 120)
		return table_of(ZT1400_rstdev_table, rows);
	if (t == 122 || t == 123)
		return table_of(ZT1100_c_12pt_rstdev_table, rows);
	*rows = 0;
	// dalvix_reset answers a null table with EINVAL.
	return nullptr;
}

struct rstdev_softc {
	struct cdev *dev;
	struct mtx mtx;
	// Guarded by mtx; set for the whole length of a pulse.
	int busy;
	int queue;               // the pulse queue's wait channel
	uint32_t re_type;
	const struct rstdev_row *table;
	int rows;
};

MALLOC_DEFINE(M_RSTDEV, "rstdev", "reset device");
static struct rstdev_softc *rstdev_sc;

// One pulse at a time: a second waits once, up to a second.
static int rstdev_pulse_begin(struct rstdev_softc *sc, const char *wmesg)
{
	mtx_lock(&sc->mtx);
	// msleep gives up the mutex while asleep and holds it again on return. Without PCATCH a signal
	// does not cut the wait short.
	if (sc->busy)
		msleep(&sc->queue, &sc->mtx, 0, wmesg, hz);
	// Being woken grants nothing: another pulse may have taken the flag first. A caller given
	// ETIMEDOUT must not call rstdev_pulse_end, which would end the other's turn.
	if (sc->busy) {
		mtx_unlock(&sc->mtx);
		return ETIMEDOUT;
	}
	sc->busy = 1;
	mtx_unlock(&sc->mtx);
	return 0;
}

static void rstdev_pulse_end(struct rstdev_softc *sc)
{
	mtx_lock(&sc->mtx);
	sc->busy = 0;
	wakeup_one(&sc->queue);
	mtx_unlock(&sc->mtx);
}

// Registers 0x0a to 0x0d of the tables take the first call, 0x15 and up the second; reads go
// through syspld_read_reg for both.
static int rstdev_logic_write(uint32_t reg, uint16_t v)
{
	return reg < 0x13 ? syspld_write_rstblk_reg(reg, v) : syspld_write_reg(reg, v);
}

// A pulse sleeps, for its turn and for its length, so the caller must be able to sleep. state may
// be null except for a read, and is left untouched by the other operations.
int dalvix_reset(uint32_t type, uint32_t op, uint32_t *state)
{
	struct rstdev_softc *sc = rstdev_sc;
	if (sc == nullptr)
		return ENXIO;
	if (sc->table == nullptr) {
		printf("rstdev: H/w platform not selected\n");
		return EINVAL;
	}
	const struct rstdev_row *row = nullptr;
	for (int i = 0; i < sc->rows; i++) {
		if (sc->table[i].type == type) {
			row = &sc->table[i];
			break;
		}
	}
	if (row == nullptr) {
		printf("rstdev: Unable to find the device\n");
		return EINVAL;
	}
	// Bounding op here leaves the default cases below to the read alone.
	if ((row->kind != RSTDEV_KIND_GPIO && row->kind != RSTDEV_KIND_SYSPLD) || op > RSTDEV_OP_READ)
		return EINVAL;
	if (op == RSTDEV_OP_READ && state == nullptr)
		return EINVAL;
	// A count of 0, or one negative as an int, becomes 1. Rows built by G and L carry 10 ticks,
	// which is 10 ms at an hz of 1000.
	int ticks = (int)row->ticks > 0 ? (int)row->ticks : 1;

	if (row->kind == RSTDEV_KIND_GPIO) {
		int pin = (int)(row->location & 0xff);
		// Type 0x08 on the ZT1100 is pin 13 with level 0, so active is 0: a pulse drives 0, waits,
		// then drives 1.
		uint32_t active = row->level != 0 ? 1 : 0;
		switch (op) {
		case RSTDEV_OP_PULSE: {
			int error = rstdev_pulse_begin(sc, "rstdev gpio");
			if (error != 0)
				return error;
			mv_gpio_out(pin, active, 1);
			pause("rstdev", ticks);
			mv_gpio_out(pin, 1 - active, 1);
			rstdev_pulse_end(sc);
			return 0;
		}
		case RSTDEV_OP_ASSERT:
			mv_gpio_out(pin, active, 1);
			return 0;
		case RSTDEV_OP_RELEASE:
			mv_gpio_out(pin, 1 - active, 1);
			return 0;
		default:
			*state = (uint32_t)mv_gpio_in(pin) == active ? 1 : 0;
			return 0;
		}
	}

	uint32_t reg = row->location >> 24;
	uint16_t mask = (uint16_t)(row->location & 0xff);
	// A pulse reads the register once it has the line to itself: a value
	// read while another pulse held its bit would put that bit back.
	int error = 0;
	if (op == RSTDEV_OP_PULSE && (error = rstdev_pulse_begin(sc, "rstdev syspld")) != 0)
		return error;
	uint16_t v = 0;
	error = syspld_read_reg(reg, &v);
	if (error != 0) {
		// Without giving the turn back here, busy would stay set and later pulses would time out.
		if (op == RSTDEV_OP_PULSE)
			rstdev_pulse_end(sc);
		return error;
	}
	// Both values come from one read, so the register's other bits go back as they were read. With
	// v 0x12 and mask 0x02, level 0 gives asserted 0x10 and released 0x12; level 1 swaps the two.
	uint16_t asserted = row->level != 0 ? (uint16_t)(v | mask) : (uint16_t)(v & ~mask);
	uint16_t released = row->level != 0 ? (uint16_t)(v & ~mask) : (uint16_t)(v | mask);
	switch (op) {
	case RSTDEV_OP_PULSE:
		error = rstdev_logic_write(reg, asserted);
		// After a failed assert there is neither wait nor release write, but the turn still ends
		// below.
		if (error == 0) {
			pause("rstdev", ticks);
			error = rstdev_logic_write(reg, released);
		}
		rstdev_pulse_end(sc);
		return error;
	case RSTDEV_OP_ASSERT:
		return rstdev_logic_write(reg, asserted);
	case RSTDEV_OP_RELEASE:
		return rstdev_logic_write(reg, released);
	// The bit is given as it stands, whatever the row's level, whereas a GPIO read compares the
	// pin with its asserted level.
	default:
		*state = (v & mask) != 0 ? 1 : 0;
		return 0;
	}
}

// Needs a row for type 0x33: the ZT1100 and ZT1400 tables have it at register 0x0a, mask 0x01;
// with a table that lacks it the result is EINVAL.
int dalvix_system_reset(void) { return dalvix_reset(0x33, RSTDEV_OP_PULSE, nullptr); }

struct rstdev_arg {
	uint32_t type, op, state;
};
static_assert(sizeof(struct rstdev_arg) == RSTDEV_ARG_SIZE);

static int rstdev_ioctl(struct cdev *, u_long cmd, void *data, int, struct thread *)
{
	if (rstdev_sc == nullptr)
		return ENXIO;
	if ((uint32_t)cmd != RSTDEV_IOC_RESET)
		return ENOTTY;
	if (data == nullptr)
		return EINVAL;
	auto arg = static_cast<struct rstdev_arg *>(data);
	uint32_t state = 0;
	int error = dalvix_reset(arg->type, arg->op, &state);
	// Starts at 0 and is changed by a read alone, so a failure hands back 0.
	arg->state = state;
	return error;
}

static int rstdev_open(struct cdev *, int, int, struct thread *) { return 0; }
static int rstdev_close(struct cdev *, int, int, struct thread *) { return 0; }
static int rstdev_rdwr(struct cdev *, struct uio *, int) { return EPERM; }

static struct cdevsw rstdev_cdevsw = {
	.d_version = D_VERSION,
	.d_name = "KOVI rstdev",
	.d_open = rstdev_open,
	.d_close = rstdev_close,
	.d_read = rstdev_rdwr,
	.d_write = rstdev_rdwr,
	.d_ioctl = rstdev_ioctl,
};

static int rstdev_modevent(module_t, int type, void *)
{
	if (type != MOD_LOAD)
		return EOPNOTSUPP;
	if (rstdev_sc != nullptr)
		return 0;
	if (bootverbose)
		printf("rstdev_modevent: PSEUDO RESET DEVICE attached\n");
	auto sc = static_cast<struct rstdev_softc *>(malloc(sizeof(struct rstdev_softc), M_RSTDEV, M_WAITOK | M_ZERO));
	sc->dev = make_dev(&rstdev_cdevsw, 0, 0, 0, 0600, "rstdev");
	mtx_init(&sc->mtx, "rstdev", nullptr, MTX_DEF);
	sc->re_type = qzv_re_type;
	sc->table = rstdev_get_retype_table(sc->re_type, &sc->rows);
	// Set last: a caller arriving earlier gets ENXIO instead of a mutex not yet initialized.
	rstdev_sc = sc;
	return 0;
}

static moduledata_t rstdev_mod = {"rstdev", rstdev_modevent, nullptr};
DECLARE_MODULE(rstdev, rstdev_mod, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);

// Driving a reset line from sysctl: the device type and the operation
// first, then a write of debug.debug_reset_dev.
static int rst_device, rst_typee, debug_reset_dev;
SYSCTL_INT(_debug, OID_AUTO, rst_device, CTLFLAG_RW, &rst_device, 0, "reset dev class");
SYSCTL_INT(_debug, OID_AUTO, rst_typee, CTLFLAG_RW, &rst_typee, 0, "reset dev type");

static int sysctl_debug_reset_dev(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, &debug_reset_dev, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	printf("Re-setting device type - %d\n", rst_typee);
	uint32_t state = 0;
	// rst_device is passed as the type and rst_typee as the operation: 51 and 0 pulse type 0x33.
	// The value written to debug_reset_dev itself plays no part.
	error = dalvix_reset((uint32_t)rst_device, (uint32_t)rst_typee, &state);
	printf("Result - error -%d\n", error);
	return error;
}
SYSCTL_PROC(_debug, OID_AUTO, debug_reset_dev, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_debug_reset_dev, "I",
    "Reset device");
