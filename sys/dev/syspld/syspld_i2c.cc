// The system logic of the zt1100 boards, on the I2C bus: register access by
// the register's address byte, then the data.
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/dev/i2c/i2c_var.h"
#include "sys/dev/syspld/syspld.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/libkern.h"
#include "sys/taskqueue.h"
#include "sys/syslog.h"
#include "sys/proc.h"
#include "sys/sx.h"

// A reset-block write asked for where the caller cannot wait for the bus.
struct syspld_rstblk_req {
	uint8_t addr, value;
};
inline constexpr int SYSPLD_RSTBLK_QUEUE = 4;

struct syspld_i2c_softc {
	device_t dev;
	uint32_t i2c_id;
	struct mtx rstblk_mtx;
	int write_in_progress;
	// (rstblk_mtx) writes waiting for a thread, oldest first
	struct syspld_rstblk_req queued[SYSPLD_RSTBLK_QUEUE];
	int nqueued;
	struct task fast_task, thread_task;
	// Held by whoever sends reset-block writes, so that a thread's write
	// never overtakes one queued before it.
	struct sx send_sx;
};

static devclass_t syspld_i2c_devclass;

// The attached unit 0.
static struct syspld_i2c_softc *syspld_i2c_sc;
static struct syspld_i2c_softc *syspld_i2c_unit0(void) { return syspld_i2c_sc; }

static const struct syspld_reg *syspld_i2c_reglist(void) { return syspld_zt11_regs; }

static int syspld_i2c_read(uint32_t id, uint16_t *value)
{
	struct syspld_i2c_softc *sc = syspld_i2c_unit0();
	if (sc == nullptr || value == nullptr)
		return EINVAL;
	int addr = syspld_get_reg_addr(id);
	if (addr < 0)
		return EINVAL;
	uint8_t a = (uint8_t)addr, v = 0;
	int error = i2c_dev_access(I2C_OP_WRITE, (int)sc->i2c_id, &a, 1);
	if (error != 0)
		return error;
	error = i2c_dev_access(I2C_OP_READ, (int)sc->i2c_id, &v, 1);
	if (error == 0)
		*value = v;
	return error;
}

static int syspld_i2c_write(uint32_t id, uint16_t value)
{
	struct syspld_i2c_softc *sc = syspld_i2c_unit0();
	if (sc == nullptr)
		return EINVAL;
	int addr = syspld_get_reg_addr(id);
	if (addr < 0)
		return EINVAL;
	uint8_t buf[2] = {(uint8_t)addr, (uint8_t)value};
	return i2c_dev_access(I2C_OP_WRITE, (int)sc->i2c_id, buf, 2);
}

// Only a thread outside interrupts, critical sections and the debugger may
// wait for the bus.
static bool syspld_i2c_may_wait(void)
{
	struct thread *td = curthread;
	return td != nullptr && td->td_critnest == 0 && td->td_intr_nesting_level == 0 &&
	    td->td_md.md_spinlock_count == 0 && kdb_active == 0 && panicstr == nullptr;
}

// The bus is taken before the spin mutex and given back after it: taking it
// may sleep, which the spin mutex forbids, and holding it across both
// transfers keeps every other I2C user off the bus between the unlock and
// the target write.
static int syspld_i2c_rstblk_send(struct syspld_i2c_softc *sc, uint8_t addr, uint8_t value)
{
	const struct i2c_dev *ent = i2c_dev_open((int)sc->i2c_id);
	if (ent == nullptr)
		return EBUSY;
	mtx_lock_spin(&sc->rstblk_mtx);
	sc->write_in_progress = 1;
	uint8_t unlock[3] = {SYSPLD_REG_UNLOCK, SYSPLD_UNLOCK1, SYSPLD_UNLOCK2};
	int error = i2c_dev_do_rw(ent, I2C_OP_WRITE, -1, unlock, 3);
	if (error == 0) {
		uint8_t buf[2] = {addr, value};
		error = i2c_dev_do_rw(ent, I2C_OP_WRITE, -1, buf, 2);
	}
	sc->write_in_progress = 0;
	mtx_unlock_spin(&sc->rstblk_mtx);
	i2c_dev_close(ent);
	return error;
}

// The queued writes, in order; called with send_sx held.
static void syspld_i2c_rstblk_drain(struct syspld_i2c_softc *sc)
{
	for (;;) {
		mtx_lock_spin(&sc->rstblk_mtx);
		if (sc->nqueued == 0) {
			mtx_unlock_spin(&sc->rstblk_mtx);
			return;
		}
		struct syspld_rstblk_req r = sc->queued[0];
		sc->nqueued--;
		memmove(sc->queued, sc->queued + 1, sizeof(sc->queued[0]) * (size_t)sc->nqueued);
		mtx_unlock_spin(&sc->rstblk_mtx);
		int error = syspld_i2c_rstblk_send(sc, r.addr, r.value);
		if (error != 0)
			log(LOG_ERR, "syspld: reset-block write of 0x%02x failed, error %d\n", r.addr, error);
	}
}

static void syspld_i2c_rstblk_thread(void *arg, int)
{
	auto sc = static_cast<struct syspld_i2c_softc *>(arg);
	sx_xlock(&sc->send_sx);
	syspld_i2c_rstblk_drain(sc);
	sx_xunlock(&sc->send_sx);
}

// The fast queue may be fed from an interrupt; the thread queue may wait.
static void syspld_i2c_rstblk_fast(void *arg, int)
{
	auto sc = static_cast<struct syspld_i2c_softc *>(arg);
	taskqueue_enqueue(taskqueue_thread, &sc->thread_task);
}

// The clock interrupt enables the watchdog through the reset block, and
// the debugger re-enables it on its way out; neither may wait for the bus,
// so their writes go to a thread (EINPROGRESS), in the order asked.
static int syspld_i2c_write_rstblk(uint32_t id, uint16_t value)
{
	int addr = syspld_get_reg_addr(id);
	if (addr < 0)
		return EINVAL;
	struct syspld_i2c_softc *sc = syspld_i2c_unit0();
	if (sc == nullptr)
		return ENODEV;
	if (syspld_i2c_may_wait()) {
		sx_xlock(&sc->send_sx);
		syspld_i2c_rstblk_drain(sc);
		int error = syspld_i2c_rstblk_send(sc, (uint8_t)addr, (uint8_t)value);
		sx_xunlock(&sc->send_sx);
		return error;
	}
	mtx_lock_spin(&sc->rstblk_mtx);
	if (sc->nqueued == SYSPLD_RSTBLK_QUEUE) {
		mtx_unlock_spin(&sc->rstblk_mtx);
		return EBUSY;
	}
	sc->queued[sc->nqueued++] = {(uint8_t)addr, (uint8_t)value};
	mtx_unlock_spin(&sc->rstblk_mtx);
	taskqueue_enqueue(taskqueue_fast, &sc->fast_task);
	return EINPROGRESS;
}

static void syspld_i2c_wdog_init(int) {}

static void syspld_i2c_wdog_enable(int)
{
	if (bootverbose)
		printf("Enabling watchdog\n");
	if (syspld_re_12p())
		syspld_write_reg(0xbae2, 1);
	else
		syspld_write_rstblk_reg(0xbae2, 0x80);
}

// The watchdog is kicked by GPIO lines driven from a fixed pattern.
static void syspld_i2c_wdog_strobe(int)
{
	int step = syspld_strobe_step;
	uint8_t v = syspld_strobe_pattern[step];
	if (syspld_re_12p()) {
		mv_gpio_out(45, v & 1, 1);
	} else {
		mv_gpio_out(30, (uint32_t)step & 1, 1);
		mv_gpio_out(27, v, 1);
	}
	syspld_strobe_step = step >= 11 ? 0 : step + 1;
}

static void syspld_init(struct syspld_i2c_softc *sc)
{
	sc->i2c_id = I2C_ID_SYSPLD;
	uint16_t v;
	if (syspld_read_reg(0x16, &v) == 0)
		syspld_write_reg(0x16, (uint16_t)(v | 0x18));
}

static int syspld_i2c_probe(device_t dev)
{
	uintptr_t kind = 0;
	if (BUS_READ_IVAR(device_get_parent(dev), dev, 0, &kind) != 0 || kind != (uintptr_t)I2C_KIND_SYSPLD)
		return ENXIO;
	device_set_desc(dev, "SYSPLD");
	return 0;
}

static int syspld_i2c_attach(device_t dev)
{
	auto sc = static_cast<struct syspld_i2c_softc *>(device_get_softc(dev));
	sc->dev = dev;
	sc->i2c_id = I2C_ID_SYSPLD;
	mtx_init(&sc->rstblk_mtx, "syspld_rstblk", nullptr, MTX_SPIN);
	sc->nqueued = 0;
	sx_init(&sc->send_sx, "syspld_rstblk_send");
	TASK_INIT(&sc->fast_task, 0, syspld_i2c_rstblk_fast, sc);
	TASK_INIT(&sc->thread_task, 0, syspld_i2c_rstblk_thread, sc);
	if (syspld_i2c_sc == nullptr)
		syspld_i2c_sc = sc;
	syspld_platform_read = syspld_i2c_read;
	syspld_platform_write = syspld_i2c_write;
	syspld_platform_write_rstblk = syspld_i2c_write_rstblk;
	syspld_platform_reglist = syspld_i2c_reglist;
	syspld_wdog_init = syspld_i2c_wdog_init;
	syspld_wdog_enable = syspld_i2c_wdog_enable;
	syspld_wdog_strobe = syspld_i2c_wdog_strobe;
	syspld_init(sc);
	syspld_poll_start();
	syspld_make_node();
	return 0;
}

static struct kobj_method_entry syspld_i2c_methods[] = {
	KOBJMETHOD(device_probe, syspld_i2c_probe),
	KOBJMETHOD(device_attach, syspld_i2c_attach),
	KOBJMETHOD_END,
};
static driver_t syspld_i2c_driver = {"syspld", syspld_i2c_methods, sizeof(struct syspld_i2c_softc), nullptr, 0,
    nullptr};
DRIVER_MODULE(syspld_i2c, i2c, syspld_i2c_driver, syspld_i2c_devclass, nullptr, nullptr);
