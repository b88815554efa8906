// The I2C bus: the bus device on the internal bus and its children, the
// board's device lists by logical id, bus ownership shared by processes and
// kernel drivers, multiplexer paths, kernel transfers, bus reset and
// /dev/i2c.
#include "sys/dev/i2c/i2c_var.h"

#include "sys/clock.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/platform_hooks.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/systm.h"
#include "sys/uio.h"

#define I2C_IOCTL(name, value) inline constexpr u_long name = value;
#include "sys/sys/abi/i2c.def"
#undef I2C_IOCTL

devclass_t i2c_devclass;

// ---- Device lists ----

namespace {

constexpr uint32_t SPEED = 400;
constexpr uint32_t NONE = I2C_MUX_NONE;

constexpr struct i2c_dev direct(uint32_t id, uint32_t addr, uint32_t unit = 0, uint32_t speed = SPEED)
{
	return {id, addr, 0, 0, {0, 0, 0}, {0, NONE, NONE}, unit, speed};
}
constexpr struct i2c_dev mux1(uint32_t id, uint32_t addr, uint8_t mux, uint32_t ch)
{
	return {id, addr, I2C_DEV_F_MUX, 1, {mux, 0, 0}, {ch, 0, NONE}, 0, SPEED};
}
constexpr struct i2c_dev mux2(uint32_t id, uint32_t addr, uint8_t m0, uint32_t c0, uint8_t m1, uint32_t c1)
{
	return {id, addr, I2C_DEV_F_MUX, 2, {m0, m1, 0}, {c0, c1, 0}, 0, SPEED};
}
constexpr struct i2c_dev END = {I2C_DEV_LIST_END, 0, 0, 0, {0, 0, 0}, {0, 0, 0}, 0, 0};

const struct i2c_dev i2c_zt11xx_device_list[] = {
	mux1(5, 0x19, 0x70, 2), mux1(6, 0x29, 0x70, 2), mux1(7, 0x53, 0x70, 1), mux1(8, 0x2c, 0x70, 1),
	mux1(1, 0x72, 0x70, 3), mux1(0, 0x72, 0x70, 3), mux1(9, 0x60, 0x70, 0), mux1(10, 0x49, 0x70, 2),
	mux1(11, 0x48, 0x70, 2), mux1(12, 0x50, 0x70, 4), mux1(13, 0x50, 0x70, 5), mux1(14, 0x50, 0x70, 6),
	mux1(15, 0x50, 0x70, 7), direct(16, 0x31), mux1(2, 0x51, 0x70, 2), mux1(18, 0x2b, 0x70, 2),
	mux1(21, 0x1a, 0x70, 2), mux1(22, 0x56, 0x70, 4), mux1(23, 0x56, 0x70, 5), mux1(24, 0x56, 0x70, 6),
	mux1(25, 0x56, 0x70, 7), mux1(26, 0x51, 0x70, 4), mux1(27, 0x51, 0x70, 5), mux1(28, 0x51, 0x70, 6),
	mux1(29, 0x51, 0x70, 7), mux1(31, 0x61, 0x70, 0), mux2(32, 0x60, 0x70, 1, 0x71, 0),
	mux2(33, 0x60, 0x70, 2, 0x71, 0), mux2(34, 0x61, 0x70, 1, 0x71, 0), mux2(35, 0x61, 0x70, 2, 0x71, 0),
	direct(20, 0x70), END,
};

const struct i2c_dev i2c_zt11xx_12p_device_list[] = {
	mux1(1, 0x72, 0x70, 3), mux1(0, 0x72, 0x70, 3), direct(16, 0x31), direct(20, 0x70),
	mux1(12, 0x50, 0x70, 0), mux1(13, 0x50, 0x70, 1), mux1(8, 0x2c, 0x70, 2), mux1(26, 0x51, 0x70, 0),
	mux1(27, 0x51, 0x70, 1), END,
};

const struct i2c_dev i2c_zt14xx_device_list[] = {
	mux1(5, 0x4d, 0x70, 0), mux1(6, 0x29, 0x70, 2), mux1(2, 0x51, 0x70, 2), mux1(18, 0x2b, 0x70, 2),
	mux1(7, 0x53, 0x70, 1), mux1(8, 0x2c, 0x70, 1), mux1(1, 0x72, 0x70, 3), mux1(0, 0x72, 0x70, 3),
	direct(9, 0x60, 1), direct(19, 0x40, 1), direct(20, 0x70), direct(30, 0x51, 1, 0), direct(31, 0x61, 1),
	mux2(32, 0x60, 0x70, 1, 0x71, 0), mux2(33, 0x60, 0x70, 2, 0x71, 0), mux2(34, 0x61, 0x70, 1, 0x71, 0),
	mux2(35, 0x61, 0x70, 2, 0x71, 0), END,
};

const struct i2c_bus_child zt13x16_i2c_bus_devlist[] = {{0, I2C_KIND_POE}, {-1, -1}};
const struct i2c_bus_child zt27xx_i2c_bus_devlist[] = {{0, I2C_KIND_DS1672}, {-1, -1}};
const struct i2c_bus_child zt11xx_i2c_bus_devlist[] = {
	{0, I2C_KIND_SYSPLD}, {0, I2C_KIND_8564}, {0, I2C_KIND_POE}, {-1, -1}};
const struct i2c_bus_child zt18xx_i2c_bus_devlist[] = {{0, I2C_KIND_8564}, {-1, -1}};
const struct i2c_bus_child zt25xx_i2c_bus_devlist[] = {{0, I2C_KIND_DS1672}, {-1, -1}};
const struct i2c_bus_child zt25xx_fpc_i2c_bus_devlist[] = {{0, I2C_KIND_POE}, {-1, -1}};
const struct i2c_bus_child zt27xx_fpc_i2c_bus_devlist[] = {{0, I2C_KIND_POE}, {-1, -1}};
const struct i2c_bus_child zt14xx_i2c_bus_devlist[] = {{0, I2C_KIND_8564}, {0, I2C_KIND_POE}, {-1, -1}};
const struct i2c_bus_child zt11xx_12_i2c_bus_devlist[] = {{0, I2C_KIND_SYSPLD}, {0, I2C_KIND_POE}, {-1, -1}};
const struct i2c_bus_child zt1850_i2c_bus_devlist[] = {{0, I2C_KIND_DS1672}, {-1, -1}};
const struct i2c_bus_child qkz_i2c_bus_devlist[] = {{0, I2C_KIND_8564}, {0, I2C_KIND_OTHER}, {-1, -1}};
const struct i2c_bus_child zq104_i2c_bus_devlist[] = {{0, I2C_KIND_DS1672}, {-1, -1}};
const struct i2c_bus_child zt17xx_i2c_bus_devlist[] = {{0, I2C_KIND_DS1672}, {1, I2C_KIND_POE}, {-1, -1}};

} // namespace

const struct i2c_dev *i2c_get_device_list(void)
{
	if (i2c_re_in({{67, 70}, {121, 121}}))
		return i2c_zt11xx_device_list;
	if (i2c_re_in({{122, 123}}))
		return i2c_zt11xx_12p_device_list;
	if (i2c_re_in({{115, 120}}))
		return i2c_zt14xx_device_list;
	return nullptr;
}

const struct i2c_dev *i2c_get_device_details(int logical_addr)
{
	const struct i2c_dev *list = i2c_get_device_list();
	if (list == nullptr) {
		printf("i2c: No device list detected\n");
		return nullptr;
	}
	for (const struct i2c_dev *d = list; d->logical_addr != I2C_DEV_LIST_END; d++)
		if ((int)d->logical_addr == logical_addr)
			return d;
	return nullptr;
}

const struct i2c_bus_child *i2c_bus_get_devlist(void)
{
	if (i2c_re_in({{32, 35}, {37, 40}, {113, 114}}))
		return zt13x16_i2c_bus_devlist;
	if (i2c_re_in({{41, 42}}))
		return zt27xx_i2c_bus_devlist;
	if (i2c_re_in({{67, 70}, {121, 121}}))
		return zt11xx_i2c_bus_devlist;
	if (i2c_re_in({{72, 72}}))
		return zt18xx_i2c_bus_devlist;
	if (i2c_re_in({{90, 90}}))
		return zt25xx_i2c_bus_devlist;
	if (i2c_re_in({{92, 92}}))
		return zt25xx_fpc_i2c_bus_devlist;
	if (i2c_re_in({{106, 107}}))
		return zt27xx_fpc_i2c_bus_devlist;
	if (i2c_re_in({{115, 120}}))
		return zt14xx_i2c_bus_devlist;
	if (i2c_re_in({{122, 123}}))
		return zt11xx_12_i2c_bus_devlist;
	if (i2c_re_in({{129, 130}}))
		return zt1850_i2c_bus_devlist;
	if (i2c_re_in({{137, 139}, {141, 143}}))
		return qkz_i2c_bus_devlist;
	if (i2c_re_in({{140, 140}}))
		return zq104_i2c_bus_devlist;
	if (i2c_re_in({{151, 157}, {162, 162}}))
		return zt17xx_i2c_bus_devlist;
	return nullptr;
}

// The fixed bytes sit just past the path's last multiplexer address and
// channel; an entry never has more than three levels.
static int mux_levels(const struct i2c_dev *ent) { return ent->num_mux > 3 ? 3 : ent->num_mux; }

uint8_t i2c_dev_fixed_write_byte(const struct i2c_dev *ent)
{
	const uint8_t *raw = reinterpret_cast<const uint8_t *>(ent);
	return raw[offsetof(struct i2c_dev, mux_addr) + (size_t)mux_levels(ent)];
}

uint8_t i2c_dev_fixed_read_byte(const struct i2c_dev *ent)
{
	const uint8_t *raw = reinterpret_cast<const uint8_t *>(ent);
	uint32_t w;
	memcpy(&w, raw + offsetof(struct i2c_dev, mux_channel) + 4 * (size_t)mux_levels(ent), 4);
	return (uint8_t)w;
}

struct i2c_bus_softc *i2c_bus_of(const struct i2c_dev *ent)
{
	if (ent == nullptr)
		return nullptr;
	device_t dev = devclass_get_device(i2c_devclass, (int)ent->bus_unit);
	if (dev == nullptr)
		return nullptr;
	auto sc = static_cast<struct i2c_bus_softc *>(device_get_softc(dev));
	return sc != nullptr && sc->attached ? sc : nullptr;
}

// ---- Bus ownership ----

int i2c_request_bus(struct i2c_bus_softc *sc, struct i2c_proc_slot *slot)
{
	mtx_lock(&sc->hw_mtx);
	while (sc->busy) {
		if (slot->flags & I2C_SLOT_NOWAIT) {
			mtx_unlock(&sc->hw_mtx);
			return EAGAIN;
		}
		int error = msleep(&sc->busy, &sc->hw_mtx, 75, "i2creq", 2 * hz);
		if (error != 0) {
			mtx_unlock(&sc->hw_mtx);
			return error;
		}
	}
	sc->busy = 1;
	slot->flags |= I2C_SLOT_HOLDS_BUS;
	mtx_unlock(&sc->hw_mtx);
	return 0;
}

int i2c_release_bus(struct i2c_bus_softc *sc, struct i2c_proc_slot *slot)
{
	mtx_lock(&sc->hw_mtx);
	if (!(slot->flags & I2C_SLOT_HOLDS_BUS) || !sc->busy) {
		mtx_unlock(&sc->hw_mtx);
		return EACCES;
	}
	sc->busy = 0;
	slot->flags &= ~I2C_SLOT_HOLDS_BUS;
	wakeup_one(&sc->busy);
	mtx_unlock(&sc->hw_mtx);
	return 0;
}

int i2c_request_bus_exp(struct i2c_bus_softc *sc)
{
	mtx_lock(&sc->hw_mtx);
	while (sc->busy) {
		int error = msleep(&sc->busy, &sc->hw_mtx, 75, "i2creq", 2 * hz);
		if (error != 0) {
			mtx_unlock(&sc->hw_mtx);
			return error;
		}
	}
	sc->busy = 1;
	mtx_unlock(&sc->hw_mtx);
	return 0;
}

int i2c_release_bus_exp(struct i2c_bus_softc *sc)
{
	mtx_lock(&sc->hw_mtx);
	if (!sc->busy) {
		mtx_unlock(&sc->hw_mtx);
		return EACCES;
	}
	sc->busy = 0;
	wakeup_one(&sc->busy);
	mtx_unlock(&sc->hw_mtx);
	return 0;
}

// ---- Multiplexers ----

static int mux_select(struct i2c_bus_softc *sc, const struct i2c_dev *ent, int level, bool open)
{
	uint32_t ch = ent->mux_channel[level];
	uint8_t v = 0;
	if (open && ch <= 7)
		v = (uint8_t)(1u << ch);
	return i2c_bus_write(sc, ent->mux_addr[level], 1, &v, ent->speed);
}

int i2c_open_mux(struct i2c_bus_softc *sc, const struct i2c_dev *ent)
{
	if (!(ent->flags & I2C_DEV_F_MUX) || ent->num_mux == 0)
		return 0;
	int levels = mux_levels(ent);
	for (int i = 0; i < levels; i++) {
		int error = mux_select(sc, ent, i, true);
		if (error != 0) {
			if (i > 0)
				i2c_close_mux(sc, ent, i - 1);
			return error;
		}
	}
	return 0;
}

void i2c_close_mux(struct i2c_bus_softc *sc, const struct i2c_dev *ent, int last_level)
{
	if (!(ent->flags & I2C_DEV_F_MUX) || ent->num_mux == 0)
		return;
	if (last_level >= mux_levels(ent))
		last_level = mux_levels(ent) - 1;
	for (int i = last_level; i >= 0; i--)
		(void)mux_select(sc, ent, i, false);
}

static int mux_last(const struct i2c_dev *ent) { return mux_levels(ent) - 1; }

// ---- The controller's methods ----

void (*platform_i2c_lock)(void);
void (*platform_i2c_unlock)(void);

int i2c_bus_attach(struct i2c_bus_softc *sc)
{
	return sc->cls->attach != nullptr ? sc->cls->attach(sc) : ENXIO;
}

int i2c_bus_write(struct i2c_bus_softc *sc, uint32_t addr, int len, const uint8_t *buf, uint32_t speed)
{
	return sc->cls->write != nullptr ? sc->cls->write(sc, addr, len, buf, speed) : ENXIO;
}

int i2c_bus_read(struct i2c_bus_softc *sc, uint32_t addr, int len, uint8_t *buf, uint32_t speed)
{
	return sc->cls->read != nullptr ? sc->cls->read(sc, addr, len, buf, speed) : ENXIO;
}

int i2c_bus_reset(struct i2c_bus_softc *sc) { return sc->cls->reset != nullptr ? sc->cls->reset(sc) : ENXIO; }

int i2c_bus_reg_read(struct i2c_bus_softc *sc, uint32_t addr, uint8_t reg, int len, uint8_t *buf, uint32_t speed)
{
	return sc->cls->reg_read != nullptr ? sc->cls->reg_read(sc, addr, reg, len, buf, speed) : ENXIO;
}

int i2c_bus_sr_read(struct i2c_bus_softc *sc, uint32_t addr, int prefix_len, int len, uint8_t *buf, uint32_t speed)
{
	return sc->cls->sr_read != nullptr ? sc->cls->sr_read(sc, addr, prefix_len, len, buf, speed) : ENXIO;
}

static void i2c_platform_lock(void)
{
	if (platform_i2c_lock != nullptr)
		platform_i2c_lock();
}

static void i2c_platform_unlock(void)
{
	if (platform_i2c_unlock != nullptr)
		platform_i2c_unlock();
}

// ---- Kernel transfers ----

int i2c_dev_do_rw(const struct i2c_dev *ent, int op, int reg, uint8_t *buf, int len)
{
	struct i2c_bus_softc *sc = i2c_bus_of(ent);
	if (sc == nullptr)
		return ENXIO;
	if (len < 0)
		return EINVAL;
	if (op != I2C_OP_READ && op != I2C_OP_WRITE)
		return EINVAL;
	if (sc->select_hook != nullptr)
		sc->select_hook(ent, 0);
	int error = i2c_open_mux(sc, ent);
	if (error != 0) {
		if (sc->select_hook != nullptr)
			sc->select_hook(ent, 1);
		return error;
	}
	if ((ent->flags & I2C_DEV_F_FIXED) && reg < 0)
		reg = i2c_dev_fixed_read_byte(ent) + (op == I2C_OP_WRITE ? 0x08 : 0);
	if ((ent->flags & I2C_DEV_F_ENABLE) && sc->enable_hook != nullptr)
		sc->enable_hook(ent, 1);
	if (op == I2C_OP_READ) {
		if (reg < 0)
			error = i2c_bus_read(sc, ent->physical_addr, len, buf, ent->speed);
		else
			error = i2c_bus_reg_read(sc, ent->physical_addr, (uint8_t)reg, len, buf, ent->speed);
	} else {
		int n = 0;
		if (reg >= 0)
			sc->xfer_buf[n++] = (uint8_t)reg;
		int take = len < I2C_XFER_MAX - n ? len : I2C_XFER_MAX - n;
		memcpy(sc->xfer_buf + n, buf, (size_t)take);
		error = i2c_bus_write(sc, ent->physical_addr, n + take, sc->xfer_buf, ent->speed);
	}
	if ((ent->flags & I2C_DEV_F_ENABLE) && sc->enable_hook != nullptr) {
		int e = sc->enable_hook(ent, 0);
		if (error == 0)
			error = e;
	}
	i2c_close_mux(sc, ent, mux_last(ent));
	if (sc->select_hook != nullptr)
		sc->select_hook(ent, 1);
	return error;
}

const struct i2c_dev *i2c_dev_open(int logical_addr)
{
	const struct i2c_dev *ent = i2c_get_device_details(logical_addr);
	struct i2c_bus_softc *sc = i2c_bus_of(ent);
	if (sc == nullptr || i2c_request_bus_exp(sc) != 0)
		return nullptr;
	return ent;
}

void i2c_dev_close(const struct i2c_dev *ent)
{
	struct i2c_bus_softc *sc = i2c_bus_of(ent);
	if (sc == nullptr)
		return;
	sc->last_dev = (int)ent->logical_addr;
	(void)i2c_release_bus_exp(sc);
}

int i2c_dev_reg_access(int op, int logical_addr, int reg, uint8_t *buf, int len)
{
	const struct i2c_dev *ent = i2c_get_device_details(logical_addr);
	if (ent == nullptr)
		return EINVAL;
	struct i2c_bus_softc *sc = i2c_bus_of(ent);
	if (sc == nullptr)
		return ENXIO;
	if (i2c_request_bus_exp(sc) != 0)
		return EBUSY;
	i2c_platform_lock();
	int error = i2c_dev_do_rw(ent, op, reg, buf, len);
	i2c_platform_unlock();
	(void)i2c_release_bus_exp(sc);
	return error;
}

int i2c_dev_access(int op, int logical_addr, uint8_t *buf, int len)
{
	return i2c_dev_reg_access(op, logical_addr, -1, buf, len);
}

int i2c_dev_reg_read_rsta(int op, int logical_addr, int reg, uint8_t *buf, int len)
{
	if (op != I2C_OP_READ || reg < 0 || len < 1)
		return EINVAL;
	const struct i2c_dev *ent = i2c_get_device_details(logical_addr);
	if (ent == nullptr)
		return EINVAL;
	struct i2c_bus_softc *sc = i2c_bus_of(ent);
	if (sc == nullptr)
		return ENXIO;
	if (i2c_request_bus_exp(sc) != 0)
		return EBUSY;
	i2c_platform_lock();
	int error = i2c_open_mux(sc, ent);
	if (error == 0) {
		buf[0] = (uint8_t)reg;
		error = i2c_bus_sr_read(sc, ent->physical_addr, 1, len, buf, ent->speed);
		i2c_close_mux(sc, ent, mux_last(ent));
	}
	i2c_platform_unlock();
	(void)i2c_release_bus_exp(sc);
	return error;
}

// ---- Bus reset ----

int i2c_bus_reset(int logical_addr, int force)
{
	const struct i2c_dev *ent = i2c_get_device_details(logical_addr);
	if (ent == nullptr)
		return EINVAL;
	struct i2c_bus_softc *sc = i2c_bus_of(ent);
	if (sc == nullptr)
		return ENXIO;
	mtx_lock(&sc->hw_mtx);
	while (sc->busy) {
		if (msleep(&sc->busy, &sc->hw_mtx, 75, "i2creq", 2 * hz) != 0) {
			mtx_unlock(&sc->hw_mtx);
			// The holder keeps the bus; a forced reset only resets the
			// controller under it.
			if (force) {
				(void)i2c_bus_reset(sc);
				return 0;
			}
			return EBUSY;
		}
	}
	sc->busy = 1;
	mtx_unlock(&sc->hw_mtx);
	int levels = mux_levels(ent), opened = 0;
	if ((ent->flags & I2C_DEV_F_MUX) && levels > 0)
		while (opened < levels && mux_select(sc, ent, opened, true) == 0)
			opened++;
	(void)i2c_bus_reset(sc);
	if (opened > 0)
		i2c_close_mux(sc, ent, opened - 1);
	(void)i2c_release_bus_exp(sc);
	return 0;
}

// ---- The bus device ----

namespace {

struct clock_dev i2c_genclock;

int i2c_genclock_gettime(struct clock_dev *, struct timespec *ts)
{
	i2c_genclock_baseline(ts);
	return 0;
}

int i2c_genclock_settime(struct clock_dev *, struct timespec *) { return 0; }

int i2c_probe(device_t dev)
{
	if (device_get_parent(dev) == nullptr)
		return ENXIO;
	auto sc = static_cast<struct i2c_bus_softc *>(device_get_softc(dev));
	sc->cls = &zt11xx_i2c_class;
	device_set_desc(dev, sc->cls->name);
	return 0;
}

int i2c_mbus_probe(device_t dev) { return i2c_probe(dev); }

int i2c_attach(device_t dev)
{
	auto sc = static_cast<struct i2c_bus_softc *>(device_get_softc(dev));
	sc->dev = dev;
	if (sc->cls == nullptr)
		sc->cls = &zt11xx_i2c_class;
	sc->mem_rid = 0;
	sc->mem_res = bus_alloc_resource_any(dev, SYS_RES_MEMORY, &sc->mem_rid, RF_ACTIVE);
	if (sc->mem_res == nullptr) {
		device_printf(dev, "could not allocate memory resource\n");
		return ENXIO;
	}
	sc->bst = rman_get_bustag(sc->mem_res);
	sc->bsh = rman_get_bushandle(sc->mem_res);
	mtx_init(&sc->hw_mtx, "i2c hw softc mutex", nullptr, MTX_DEF);
	sc->irq_rid = 0;
	sc->irq_res = bus_alloc_resource_any(dev, SYS_RES_IRQ, &sc->irq_rid, RF_ACTIVE | RF_SHAREABLE);
	int error = i2c_bus_attach(sc);
	if (error != 0) {
		if (sc->irq_res != nullptr && bus_release_resource(dev, SYS_RES_IRQ, sc->irq_rid, sc->irq_res) != 0)
			device_printf(dev, "Failed to release resource IRQ.\n");
		sc->irq_res = nullptr;
		bus_release_resource(dev, SYS_RES_MEMORY, sc->mem_rid, sc->mem_res);
		sc->mem_res = nullptr;
		mtx_destroy(&sc->hw_mtx);
		return error;
	}
	sc->attached = 1;
	sc->last_dev = -1;
	i2c_softc_platform_ops(sc);
	int unit = device_get_unit(dev);
	if (unit == 0) {
		i2c_genclock = {device_get_nameunit(dev), i2c_genclock_gettime, i2c_genclock_settime};
		clock_register(&i2c_genclock, 0);
	}
	const struct i2c_bus_child *kids = i2c_bus_get_devlist();
	for (; kids != nullptr && kids->bus_unit != -1; kids++) {
		if (kids->bus_unit != unit)
			continue;
		device_t child = device_add_child(dev, nullptr, -1);
		if (child == nullptr)
			continue;
		auto kind = static_cast<int *>(malloc(sizeof(int), M_DEVBUF, M_WAITOK | M_ZERO));
		*kind = kids->kind;
		device_set_ivars(child, kind);
	}
	return bus_generic_attach(dev);
}

int i2c_mbus_attach(device_t dev) { return i2c_attach(dev); }

int i2c_detach(device_t dev)
{
	auto sc = static_cast<struct i2c_bus_softc *>(device_get_softc(dev));
	int error = bus_generic_detach(dev);
	if (error != 0)
		return error;
	device_t *kids = nullptr;
	int n = 0;
	if (device_get_children(dev, &kids, &n) == 0) {
		for (int i = 0; i < n; i++) {
			free(device_get_ivars(kids[i]), M_DEVBUF);
			device_delete_child(dev, kids[i]);
		}
		free(kids, M_TEMP);
	}
	sc->attached = 0;
	if (sc->irq_res != nullptr)
		bus_release_resource(dev, SYS_RES_IRQ, sc->irq_rid, sc->irq_res);
	if (sc->mem_res != nullptr)
		bus_release_resource(dev, SYS_RES_MEMORY, sc->mem_rid, sc->mem_res);
	mtx_destroy(&sc->hw_mtx);
	return 0;
}

int i2c_mbus_read_ivar(device_t, device_t child, int index, uintptr_t *result)
{
	auto kind = static_cast<int *>(device_get_ivars(child));
	if (index != 0 || kind == nullptr)
		return ENOENT;
	*result = (uintptr_t)*kind;
	return 0;
}

struct kobj_method_entry i2c_mbus_methods[] = {
	KOBJMETHOD(device_probe, i2c_mbus_probe),
	KOBJMETHOD(device_attach, i2c_mbus_attach),
	KOBJMETHOD(device_detach, i2c_detach),
	KOBJMETHOD(bus_print_child, bus_generic_print_child),
	KOBJMETHOD(bus_read_ivar, i2c_mbus_read_ivar),
	KOBJMETHOD_END,
};

driver_t i2c_mbus_driver = {"i2c", i2c_mbus_methods, sizeof(struct i2c_bus_softc), nullptr, 0, nullptr};

} // namespace

DRIVER_MODULE(i2c, mbus, i2c_mbus_driver, i2c_devclass, nullptr, nullptr);

// ---- /dev/i2c ----

namespace {

struct mtx i2c_proc_mtx;
struct i2c_proc_slot i2c_slots[I2C_PROC_SLOTS];
struct cdev *i2c_cdev;

pid_t caller_pid(void) { return curthread->td_proc->p_pid; }

struct i2c_proc_slot *slot_find(pid_t pid)
{
	struct i2c_proc_slot *found = nullptr;
	mtx_lock(&i2c_proc_mtx);
	for (struct i2c_proc_slot &s : i2c_slots)
		if (s.pid == pid && pid != 0)
			found = &s;
	mtx_unlock(&i2c_proc_mtx);
	return found;
}

int i2c_open(struct cdev *, int, int, struct thread *)
{
	pid_t pid = caller_pid();
	mtx_lock(&i2c_proc_mtx);
	for (struct i2c_proc_slot &s : i2c_slots) {
		if (s.pid == pid) {
			mtx_unlock(&i2c_proc_mtx);
			return 0;
		}
	}
	for (struct i2c_proc_slot &s : i2c_slots) {
		if (s.pid == 0 || pid_exists(s.pid) == nullptr) {
			s = {};
			s.pid = pid;
			mtx_unlock(&i2c_proc_mtx);
			return 0;
		}
	}
	mtx_unlock(&i2c_proc_mtx);
	return EAGAIN;
}

int i2c_close(struct cdev *, int, int, struct thread *)
{
	struct i2c_proc_slot *slot = slot_find(caller_pid());
	if (slot == nullptr)
		return EAGAIN;
	const struct i2c_dev *ent = i2c_get_device_details(slot->logical_addr);
	int error = 0;
	struct i2c_bus_softc *sc = nullptr;
	if (ent == nullptr)
		error = EINVAL;
	else if ((sc = i2c_bus_of(ent)) == nullptr)
		error = ENXIO;
	if (sc != nullptr && sc->reset_hook != nullptr && sc->last_dev != -1) {
		int last = sc->last_dev;
		sc->last_dev = -1;
		(void)sc->reset_hook(last, 1);
	}
	mtx_lock(&i2c_proc_mtx);
	slot->pid = 0;
	mtx_unlock(&i2c_proc_mtx);
	return error;
}

// The bytes before the data of a character-device transfer; the length.
int cdev_prefix(struct i2c_proc_slot *slot, uint8_t *out, off_t offset)
{
	int n = 0;
	if (slot->flags & I2C_SLOT_PREFIX) {
		out[n++] = slot->prefix;
		slot->flags &= ~I2C_SLOT_PREFIX;
	}
	if (!(slot->flags & I2C_SLOT_NO_OFFSET))
		out[n++] = (uint8_t)offset;
	return n;
}

int i2c_rw(struct uio *uio, bool writing)
{
	struct i2c_proc_slot *slot = slot_find(caller_pid());
	if (slot == nullptr)
		return EINVAL;
	const struct i2c_dev *ent = i2c_get_device_details(slot->logical_addr);
	if (ent == nullptr)
		return EINVAL;
	struct i2c_bus_softc *sc = i2c_bus_of(ent);
	if (sc == nullptr)
		return ENXIO;
	int error = i2c_request_bus(sc, slot);
	if (error != 0)
		return error;
	if (sc->select_hook != nullptr)
		sc->select_hook(ent, 0);
	error = i2c_open_mux(sc, ent);
	if (error != 0) {
		log(7, writing ? "\n Failed write to device 0x%x \n" : "\n Failed read to device 0x%x \n",
		    ent->physical_addr);
	} else {
		int n = cdev_prefix(slot, sc->xfer_buf, uio->uio_offset);
		if (writing) {
			int take = uio->uio_resid < I2C_XFER_MAX - n ? uio->uio_resid : I2C_XFER_MAX - n;
			error = uiomove(sc->xfer_buf + n, take, uio);
			if (error == 0)
				error = i2c_bus_write(sc, ent->physical_addr, n + take, sc->xfer_buf, ent->speed);
			if (error != 0)
				log(7, "\n Failed write to device 0x%x \n", ent->physical_addr);
		} else if (slot->flags & I2C_SLOT_RSTART) {
			if (!(slot->flags & I2C_SLOT_NO_OFFSET)) {
				int len = uio->uio_resid < I2C_XFER_MAX ? uio->uio_resid : I2C_XFER_MAX;
				uint8_t data[I2C_XFER_MAX];
				memcpy(data, sc->xfer_buf, (size_t)n);
				error = i2c_bus_sr_read(sc, ent->physical_addr, n, len, data, ent->speed);
				if (error == 0)
					error = uiomove(data, len, uio);
			}
		} else {
			if (n > 0)
				error = i2c_bus_write(sc, ent->physical_addr, n, sc->xfer_buf, ent->speed);
			int len = uio->uio_resid < I2C_XFER_MAX ? uio->uio_resid : I2C_XFER_MAX;
			if (error == 0)
				error = i2c_bus_read(sc, ent->physical_addr, len, sc->xfer_buf, ent->speed);
			if (error == 0)
				error = uiomove(sc->xfer_buf, len, uio);
			if (error != 0)
				log(7, "\n Failed read to device 0x%x \n", ent->physical_addr);
		}
		sc->last_dev = (int)ent->logical_addr;
		i2c_close_mux(sc, ent, mux_last(ent));
	}
	if (sc->select_hook != nullptr)
		sc->select_hook(ent, 1);
	(void)i2c_release_bus(sc, slot);
	return error;
}

int i2c_read(struct cdev *, struct uio *uio, int) { return i2c_rw(uio, false); }
int i2c_write(struct cdev *, struct uio *uio, int) { return i2c_rw(uio, true); }

int i2c_ioctl(struct cdev *dev, u_long cmd, void *data, int flag, struct thread *)
{
	struct i2c_proc_slot *slot = slot_find(caller_pid());
	if (slot == nullptr)
		return EINVAL;
	auto set_flag = [&](uint32_t bit) {
		if (*static_cast<int *>(data) != 0)
			slot->flags |= bit;
		else
			slot->flags &= ~bit;
		return 0;
	};
	switch (cmd) {
	case I2C_IOC_NOWAIT:
		return set_flag(I2C_SLOT_NOWAIT);
	case I2C_IOC_SET_DEV:
		slot->logical_addr = *static_cast<uint8_t *>(data);
		return 0;
	case I2C_IOC_NO_OFFSET:
		return set_flag(I2C_SLOT_NO_OFFSET);
	case I2C_IOC_PREFIX:
		slot->prefix = *static_cast<uint8_t *>(data);
		slot->flags |= I2C_SLOT_PREFIX;
		return 0;
	case I2C_IOC_RSTART:
		return set_flag(I2C_SLOT_RSTART);
	case I2C_IOC_XFER: {
		auto req = static_cast<struct i2c_xfer_req *>(data);
		const struct i2c_dev *ent = i2c_get_device_details((int)req->logical_addr);
		if (ent == nullptr)
			return EINVAL;
		struct i2c_bus_softc *sc = i2c_bus_of(ent);
		if (sc == nullptr)
			return ENXIO;
		slot->logical_addr = (int)req->logical_addr;
		// The process's hold on the bus is the driver's to keep.
		slot->flags = (req->flags & ~I2C_SLOT_HOLDS_BUS) | (slot->flags & I2C_SLOT_HOLDS_BUS);
		return sc->cls->ioctl != nullptr ? sc->cls->ioctl(sc, dev, cmd, data, flag, slot) : ENXIO;
	}
	case I2C_IOC_RESET:
		return i2c_bus_reset(*static_cast<int *>(data), 0);
	case I2C_IOC_GET_DEV: {
		auto req = static_cast<struct i2c_copy_req *>(data);
		const struct i2c_dev *ent = i2c_get_device_details((int)req->arg);
		if (bootverbose) {
			printf("%s: logical_addr = 0x%02x *device = %p\n", "i2c_ioctl", req->arg, (const void *)ent);
			if (ent != nullptr)
				printf("%s: i2c_dev->physical_addr = 0x%02x\n", "i2c_ioctl", ent->physical_addr);
		}
		if (ent == nullptr)
			return EINVAL;
		return copyout(ent, req->ptr, sizeof(*ent));
	}
	case I2C_IOC_EEPROM: {
		auto req = static_cast<struct i2c_copy_req *>(data);
		// Never hand out a cache that was not read.
		const uint8_t *content = eeprom_get_content();
		if (content == nullptr)
			return EIO;
		return copyout(content, req->ptr, I2C_EEPROM_SIZE);
	}
	}
	struct i2c_bus_softc *first = nullptr;
	for (int u = 0; u < devclass_get_maxunit(i2c_devclass) && first == nullptr; u++) {
		device_t d = devclass_get_device(i2c_devclass, u);
		auto sc = d != nullptr ? static_cast<struct i2c_bus_softc *>(device_get_softc(d)) : nullptr;
		if (sc != nullptr && sc->attached)
			first = sc;
	}
	if (first == nullptr)
		return ENXIO;
	return first->cls->ioctl != nullptr ? first->cls->ioctl(first, dev, cmd, data, flag, slot) : ENXIO;
}

struct cdevsw i2c_cdevsw = {D_VERSION, SW_TRACKCLOSE, "i2c", i2c_open, i2c_close, i2c_read, i2c_write, i2c_ioctl, nullptr,
	nullptr, nullptr, nullptr, nullptr, {}};

int i2c_modevent(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		mtx_init(&i2c_proc_mtx, "i2c proc softc mutex", nullptr, MTX_DEF);
		memset(i2c_slots, 0, sizeof(i2c_slots));
		i2c_cdev = make_dev(&i2c_cdevsw, 0, 0, 0, 0600, "i2c");
		return 0;
	case MOD_UNLOAD:
		if (i2c_cdev != nullptr)
			destroy_dev(i2c_cdev);
		i2c_cdev = nullptr;
		mtx_destroy(&i2c_proc_mtx);
		return 0;
	case MOD_SHUTDOWN:
		return 0;
	}
	return EOPNOTSUPP;
}

moduledata_t i2c_module = {"i2c", i2c_modevent, nullptr};

} // namespace

DECLARE_MODULE(i2c, i2c_module, SI_SUB_DRIVERS, SI_ORDER_MIDDLE);

// ---- Ioctl transfers ----

int i2c_dev_read(struct i2c_bus_softc *sc, struct i2c_proc_slot *slot, const struct i2c_xfer_req *req)
{
	const struct i2c_dev *ent = i2c_get_device_details(slot->logical_addr);
	if (ent == nullptr)
		return EINVAL;
	int error = i2c_request_bus(sc, slot);
	if (error != 0)
		return error;
	if (sc->select_hook != nullptr)
		sc->select_hook(ent, 0);
	error = i2c_open_mux(sc, ent);
	int len = req->len < (uint32_t)I2C_XFER_MAX ? (int)req->len : I2C_XFER_MAX;
	if (error == 0) {
		if (!(slot->flags & I2C_SLOT_NO_ADDR)) {
			int n = 0;
			if (ent->flags & I2C_DEV_F_FIXED)
				sc->xfer_buf[n++] = i2c_dev_fixed_read_byte(ent);
			if (slot->flags & I2C_SLOT_PREFIX) {
				sc->xfer_buf[n++] = slot->prefix;
			} else if (!(slot->flags & I2C_SLOT_NO_OFFSET)) {
				if (req->offset > 0xff)
					sc->xfer_buf[n++] = (uint8_t)(req->offset >> 8);
				sc->xfer_buf[n++] = (uint8_t)req->offset;
			}
			if (n > 0) {
				error = i2c_bus_write(sc, ent->physical_addr, n, sc->xfer_buf, ent->speed);
				DELAY(50);
			}
		}
		if (error == 0)
			error = i2c_bus_read(sc, ent->physical_addr, len, sc->xfer_buf, ent->speed);
		if (error == 0)
			error = copyout(sc->xfer_buf, req->buf, (size_t)len);
		sc->last_dev = (int)ent->logical_addr;
		i2c_close_mux(sc, ent, mux_last(ent));
	}
	if (sc->select_hook != nullptr)
		sc->select_hook(ent, 1);
	(void)i2c_release_bus(sc, slot);
	return error;
}

int i2c_dev_write(struct i2c_bus_softc *sc, struct i2c_proc_slot *slot, const struct i2c_xfer_req *req)
{
	const struct i2c_dev *ent = i2c_get_device_details(slot->logical_addr);
	if (ent == nullptr)
		return EINVAL;
	int error = i2c_request_bus(sc, slot);
	if (error != 0)
		return error;
	if (sc->select_hook != nullptr)
		sc->select_hook(ent, 0);
	error = i2c_open_mux(sc, ent);
	if (error == 0) {
		int n = 0;
		if (ent->flags & I2C_DEV_F_FIXED)
			sc->xfer_buf[n++] = i2c_dev_fixed_write_byte(ent);
		if (slot->flags & I2C_SLOT_PREFIX) {
			sc->xfer_buf[n++] = slot->prefix;
		} else if (!(slot->flags & I2C_SLOT_NO_OFFSET)) {
			int width = (slot->flags & I2C_SLOT_OFFSET4) ? 4 : (slot->flags & I2C_SLOT_OFFSET2) ? 2 : 1;
			for (int i = width - 1; i >= 0; i--)
				sc->xfer_buf[n++] = (uint8_t)(req->offset >> (8 * i));
		}
		uint32_t room = (uint32_t)(I2C_XFER_MAX - n);
		int take = (int)(req->len < room ? req->len : room);
		error = copyin(req->buf, sc->xfer_buf + n, (size_t)take);
		if (error == 0)
			error = i2c_bus_write(sc, ent->physical_addr, n + take, sc->xfer_buf, ent->speed);
		sc->last_dev = (int)ent->logical_addr;
		i2c_close_mux(sc, ent, mux_last(ent));
	}
	if (sc->select_hook != nullptr)
		sc->select_hook(ent, 1);
	(void)i2c_release_bus(sc, slot);
	return error;
}
