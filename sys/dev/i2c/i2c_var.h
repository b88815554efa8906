#ifndef _DEV_I2C_I2C_VAR_H_
#define _DEV_I2C_I2C_VAR_H_

// The I2C bus: the controller-independent layer (i2c_cdev.cc), the
// controller class it drives (zt11xx_i2c.cc) and what kernel drivers on the
// bus call. Every device is named by its logical id in the board's list.
#include "machine/bus.h"
#include "sys/bus.h"
#include "sys/mutex.h"
#include "sys/sys/abi/i2c.h"
#include "sys/types.h"

#include "sys/platform_hooks.h"

struct cdev;
struct i2c_bus_softc;

// Is the routing-engine type in one of these ranges?
struct i2c_re_range {
	uint32_t lo, hi;
};
template <size_t N> bool i2c_re_in(const i2c_re_range (&ranges)[N])
{
	for (const i2c_re_range &r : ranges)
		if (qzv_re_type >= r.lo && qzv_re_type <= r.hi)
			return true;
	return false;
}
struct i2c_proc_slot;

inline constexpr int I2C_XFER_MAX = 512;
inline constexpr int I2C_PROC_SLOTS = 20;

// The controller class: its methods, an error method (ENXIO) where it has
// none. The speed argument is the list entry's.
struct i2c_bus_class {
	const char *name;
	int (*attach)(struct i2c_bus_softc *sc);
	int (*write)(struct i2c_bus_softc *sc, uint32_t addr, int len, const uint8_t *buf, uint32_t speed);
	int (*read)(struct i2c_bus_softc *sc, uint32_t addr, int len, uint8_t *buf, uint32_t speed);
	int (*reset)(struct i2c_bus_softc *sc);
	int (*reg_read)(struct i2c_bus_softc *sc, uint32_t addr, uint8_t reg, int len, uint8_t *buf, uint32_t speed);
	int (*ioctl)(struct i2c_bus_softc *sc, struct cdev *dev, u_long cmd, void *data, int flag,
	    struct i2c_proc_slot *slot);
	int (*sr_read)(struct i2c_bus_softc *sc, uint32_t addr, int prefix_len, int len, uint8_t *buf, uint32_t speed);
};

// The controller's methods by name: each answers ENXIO where the class
// has none.
int i2c_bus_attach(struct i2c_bus_softc *sc);
int i2c_bus_write(struct i2c_bus_softc *sc, uint32_t addr, int len, const uint8_t *buf, uint32_t speed);
int i2c_bus_read(struct i2c_bus_softc *sc, uint32_t addr, int len, uint8_t *buf, uint32_t speed);
int i2c_bus_reset(struct i2c_bus_softc *sc);
int i2c_bus_reg_read(struct i2c_bus_softc *sc, uint32_t addr, uint8_t reg, int len, uint8_t *buf, uint32_t speed);
int i2c_bus_sr_read(struct i2c_bus_softc *sc, uint32_t addr, int prefix_len, int len, uint8_t *buf, uint32_t speed);

// A platform's lock around kernel transfers, when it sets one (none here).
extern void (*platform_i2c_lock)(void);
extern void (*platform_i2c_unlock)(void);

struct i2c_bus_softc {
	const struct i2c_bus_class *cls;
	device_t dev;
	bus_space_tag_t bst;
	bus_space_handle_t bsh;
	struct resource *mem_res;
	int mem_rid;
	struct resource *irq_res;
	int irq_rid;
	int busy;                   // (m) the bus is owned
	struct mtx hw_mtx;          // "i2c hw softc mutex"
	int last_dev;               // logical id the character device used last, -1 none
	int attached;
	int (*reset_hook)(int logical_addr, int force);
	int (*select_hook)(const struct i2c_dev *ent, int after);
	int (*ioctl_read_hook)(void);
	int (*enable_hook)(const struct i2c_dev *ent, int on);
	uint8_t xfer_buf[I2C_XFER_MAX];
};

// A process's slot of the character device.
struct i2c_proc_slot {
	pid_t pid;
	int logical_addr;
	uint8_t prefix;
	uint32_t flags;             // I2C_SLOT_*
};

// The identity EEPROM's content, read once.
struct i2c_eeprom_cache {
	uint8_t content[I2C_EEPROM_SIZE];
	int valid;
};
extern struct i2c_eeprom_cache i2c_eeprom;

extern devclass_t i2c_devclass;
extern const struct i2c_bus_class zt11xx_i2c_class;

// The board's list and its entries.
const struct i2c_dev *i2c_get_device_list(void);
const struct i2c_dev *i2c_get_device_details(int logical_addr);
struct i2c_bus_softc *i2c_bus_of(const struct i2c_dev *ent);
// The fixed first bytes an entry may carry (I2C_DEV_F_FIXED).
uint8_t i2c_dev_fixed_read_byte(const struct i2c_dev *ent);
uint8_t i2c_dev_fixed_write_byte(const struct i2c_dev *ent);

// Kernel calls; op I2C_OP_WRITE or I2C_OP_READ, reg -1 for none.
int i2c_dev_access(int op, int logical_addr, uint8_t *buf, int len);
int i2c_dev_reg_access(int op, int logical_addr, int reg, uint8_t *buf, int len);
int i2c_dev_reg_read_rsta(int op, int logical_addr, int reg, uint8_t *buf, int len);
int i2c_dev_do_rw(const struct i2c_dev *ent, int op, int reg, uint8_t *buf, int len);
const struct i2c_dev *i2c_dev_open(int logical_addr);
void i2c_dev_close(const struct i2c_dev *ent);

// Bus ownership: a process's slot, or a kernel caller.
int i2c_request_bus(struct i2c_bus_softc *sc, struct i2c_proc_slot *slot);
int i2c_release_bus(struct i2c_bus_softc *sc, struct i2c_proc_slot *slot);
int i2c_request_bus_exp(struct i2c_bus_softc *sc);
int i2c_release_bus_exp(struct i2c_bus_softc *sc);
int i2c_open_mux(struct i2c_bus_softc *sc, const struct i2c_dev *ent);
void i2c_close_mux(struct i2c_bus_softc *sc, const struct i2c_dev *ent, int last_level);
int i2c_bus_reset(int logical_addr, int force);

// The ioctl transfers of I2C_IOC_XFER, for the controller's ioctl method.
int i2c_dev_read(struct i2c_bus_softc *sc, struct i2c_proc_slot *slot, const struct i2c_xfer_req *req);
int i2c_dev_write(struct i2c_bus_softc *sc, struct i2c_proc_slot *slot, const struct i2c_xfer_req *req);

// Platform values (zt11xx_i2c.cc).
void i2c_softc_platform_ops(struct i2c_bus_softc *sc);
int i2c_clk_value(void);
int i2c_filter_value(void);
void zt11xx_ctrl_init(struct i2c_bus_softc *sc);
int zt11xx_i2c_test(struct i2c_bus_softc *sc);

// The identity and serial-id EEPROMs.
struct eeprom_vcinfo {
	uint8_t member_id;          // 255: none
	uint8_t id[EEPROM_VC_ID_LEN];
	uint8_t valid;
};
int eeprom_access(int logical_addr, uint8_t *buf);
int eeprom_init(void);
const uint8_t *eeprom_get_content(void);
int eeprom_get_board_major_version(void);
int eeprom_get_oem_id(void);
int eeprom_get_assmid(void);
int eeprom_get_serialid(char *buf, size_t size);
int eeprom_get_macinfo(uint8_t *base);
void eeprom_get_vcinfo(struct eeprom_vcinfo *rec);
void macaddr_increment(uint8_t *addr, uint32_t n);
int i2c_zt18xx_get_m2_type(void);

// Logical ids the kernel's drivers use.
inline constexpr int I2C_ID_EEPROM_MAIN = 0;
inline constexpr int I2C_ID_EEPROM = 1;
inline constexpr int I2C_ID_RTC_8564 = 2;
inline constexpr int I2C_ID_RTC_DS1672 = 3;
inline constexpr int I2C_ID_SERIAL_EEPROM = 6;
inline constexpr int I2C_ID_SYSPLD = 16;
inline constexpr int I2C_ID_M2_LOOPBACK = 384;
inline constexpr int I2C_ID_M2_LEGACY = 483;

// Kinds of the bus's children (its instance variable 0).
inline constexpr int I2C_KIND_DS1672 = 1;
inline constexpr int I2C_KIND_8564 = 2;
inline constexpr int I2C_KIND_POE = 3;
inline constexpr int I2C_KIND_SYSPLD = 4;
inline constexpr int I2C_KIND_OTHER = 5;

// The clocks' decoders and the baseline time (i2c_rtc.cc).
struct timespec;
int i2c_8564_decode(const uint8_t *regs9, struct timespec *ts);
void i2c_ds1672_decode(const uint8_t *counter4, struct timespec *ts);
int i2c_genclock_build_year(const char *version);
time_t i2c_genclock_baseline_of(int build_year);
void i2c_genclock_baseline(struct timespec *ts);

// The cached identity EEPROM's bytes a transfer read of logical 0 asks for:
// 0 with *p, EINVAL past its end, ENOENT when the read goes to the chip.
int i2c_eeprom_cache_span(uint32_t offset, uint32_t len, const uint8_t **p);

struct i2c_bus_child {
	int bus_unit;               // -1 ends a list
	int kind;
};
const struct i2c_bus_child *i2c_bus_get_devlist(void);

#endif
