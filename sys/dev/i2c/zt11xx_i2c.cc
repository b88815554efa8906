// The system-on-chip's two-wire controller (the class every I2C bus device
// drives), the per-board platform values, the controller's ioctl method and
// what the board keeps on its EEPROMs.
#include "sys/dev/i2c/i2c_var.h"

#include "sys/errno.h"
#include "sys/kdb.h"
#include "sys/kernel.h"
#include "sys/platform_hooks.h"
#include "sys/random.h"
#include "sys/systm.h"

// Runs I2C transfers by polling: a step writes the control register, waits for the interrupt flag
// and compares the status code with the one it must give. The read and write methods chain the
// steps as start, address, data and stop, and pass a failed step to fail(). Bus code reaches them
// through zt11xx_i2c_class. eeprom_access() opens the mux channels on the way to a device and
// fills the shared i2c_eeprom cache, from which the ioctl and the board identity getters answer.
// The cache's valid mark is set after a complete read, so its content must not be used before
// that.
#define I2C_IOCTL(name, value) inline constexpr u_long name = value;
#include "sys/sys/abi/i2c.def"
#undef I2C_IOCTL

struct i2c_eeprom_cache i2c_eeprom;

namespace {

// Controller registers.
constexpr bus_size_t TWSI_SLAVE = 0x00, TWSI_DATA = 0x04, TWSI_CONTROL = 0x08, TWSI_STATUS = 0x0c,
		     TWSI_BAUD = 0x0c, TWSI_XSLAVE = 0x10, TWSI_SOFT_RESET = 0x1c;
// CTL_IFLG is up while the controller waits for software; clearing it lets the bus move on.
// CTL_START and CTL_STOP are requests the controller clears itself, which wait_clear() relies on.
constexpr uint32_t CTL_ACK = 0x04, CTL_IFLG = 0x08, CTL_STOP = 0x10, CTL_START = 0x20, CTL_ENABLE = 0x40;
constexpr uint32_t ST_START = 0x08, ST_RSTART = 0x10, ST_ADDR_W_ACK = 0x18, ST_DATA_W_ACK = 0x28,
		   ST_ADDR_R_ACK = 0x40, ST_DATA_R_ACK = 0x50, ST_DATA_R_NACK = 0x58, ST_IDLE = 0xf8;
// At 10 microseconds a poll this allows about half a second for a bus step and about 13 ms for a
// request bit to drop.
constexpr int STEP_POLLS = 50001, BIT_POLLS = 1281;
constexpr uint32_t TCLK = 200000000, TARGET_HZ = 100000;
constexpr uint32_t COLD_BASE = 0xf1011000;

uint32_t rd(struct i2c_bus_softc *sc, bus_size_t r) { return bus_space_read_4(sc->bst, sc->bsh, r); }
void wr(struct i2c_bus_softc *sc, bus_size_t r, uint32_t v) { bus_space_write_4(sc->bst, sc->bsh, r, v); }

bool wait_step(struct i2c_bus_softc *sc)
{
	for (int i = 0; i < STEP_POLLS; i++) {
		if (rd(sc, TWSI_CONTROL) & CTL_IFLG)
			return true;
		DELAY(10);
	}
	return false;
}

bool wait_clear(struct i2c_bus_softc *sc, uint32_t bit)
{
	for (int i = 0; i < BIT_POLLS; i++) {
		if (!(rd(sc, TWSI_CONTROL) & bit))
			return true;
		DELAY(10);
	}
	return false;
}

void clear_iflg(struct i2c_bus_softc *sc) { wr(sc, TWSI_CONTROL, rd(sc, TWSI_CONTROL) & ~CTL_IFLG); }

// Serves both the first start of a transfer and a repeated start between the register write and
// the read. EBUSY means a timeout and EIO a wrong status, a difference fail() acts on.
int gen_start(struct i2c_bus_softc *sc)
{
	uint32_t c = rd(sc, TWSI_CONTROL);
	// The flag is still up when a transfer is in progress, so START is set first and the flag
	// cleared after it; the other order would let the controller go on without the repeated start.
	if (c & CTL_IFLG) {
		wr(sc, TWSI_CONTROL, c | CTL_START);
		DELAY(10);
		wr(sc, TWSI_CONTROL, (c | CTL_START) & ~CTL_IFLG);
		DELAY(10);
	} else {
		wr(sc, TWSI_CONTROL, c | CTL_START);
	}
	if (!wait_clear(sc, CTL_START) || !wait_step(sc)) {
		printf("%s: timeout sending repeated START condition\n", "i2c_gen_start");
		return EBUSY;
	}
	uint32_t st = rd(sc, TWSI_STATUS);
	if (st != ST_START && st != ST_RSTART) {
		printf("%s: Error in status %x\n", "i2c_gen_start", st);
		return EIO;
	}
	return 0;
}

int gen_address(struct i2c_bus_softc *sc, uint32_t addr, bool read)
{
	// The low bit is the direction: address 0x31 goes out as 0x62 for a write and 0x63 for a read.
	// The byte must be loaded before the flag is cleared, since clearing it sends the byte.
	wr(sc, TWSI_DATA, (addr << 1 | (read ? 1 : 0)) & 0xff);
	clear_iflg(sc);
	if (!wait_step(sc)) {
		printf("%s: timeout sending Generate address condition\n", "i2c_gen_address");
		return EBUSY;
	}
	uint32_t st = rd(sc, TWSI_STATUS);
	// A device that does not acknowledge ends here. No message is printed, as probe_addr() uses
	// this to find out whether a device is there.
	if (st != (read ? ST_ADDR_R_ACK : ST_ADDR_W_ACK))
		return EIO;
	return 0;
}

int write_data(struct i2c_bus_softc *sc, const uint8_t *buf, int len)
{
	// gen_address() leaves the flag up, so this normally passes at once; it ensures the controller
	// is ready for a data byte.
	if (!wait_step(sc)) {
		printf("%s:%d timeout sending repeated START condition\n", "i2c_write_data", __LINE__);
		return EBUSY;
	}
	for (int i = 0; i < len; i++) {
		wr(sc, TWSI_DATA, buf[i]);
		DELAY(10);
		clear_iflg(sc);
		DELAY(10);
		if (!wait_step(sc)) {
			printf("%s:%d timeout while for write data ACK\n", "i2c_write_data", __LINE__);
			return EBUSY;
		}
		uint32_t st = rd(sc, TWSI_STATUS);
		if (st != ST_DATA_W_ACK) {
			printf("%s: ERROR status register %x data %xlen %x\n", "i2c_write_data", st, buf[i], len - i);
			return EIO;
		}
	}
	return 0;
}

int read_data(struct i2c_bus_softc *sc, uint8_t *buf, int len)
{
	if (!wait_step(sc)) {
		printf("%s:%d timeout while during read condition\n", "i2c_read_data", __LINE__);
		return EBUSY;
	}
	for (int i = 0; i < len; i++) {
		// The last byte must be refused with a NACK so that the device releases the bus for the
		// stop. A read of 3 bytes therefore expects status 0x50, 0x50, 0x58. ACK stays off
		// afterwards until end_read() turns it on again.
		bool last = i == len - 1;
		if (last)
			wr(sc, TWSI_CONTROL, rd(sc, TWSI_CONTROL) & ~CTL_ACK);
		DELAY(10);
		clear_iflg(sc);
		if (!wait_step(sc)) {
			printf("%s:%d timeout while during readcondition\n", "i2c_read_data", __LINE__);
			return EBUSY;
		}
		uint32_t st = rd(sc, TWSI_STATUS);
		if (!last && st != ST_DATA_R_ACK) {
			printf("%s: ERROR - status %x in read trans \n", "i2c_read_data", st);
			return EIO;
		}
		if (last && st != ST_DATA_R_NACK) {
			printf("%s: ERROR - status %x during terminatingRd \n", "i2c_read_data", st);
			return EIO;
		}
		buf[i] = (uint8_t)rd(sc, TWSI_DATA);
	}
	return 0;
}

int gen_stop(struct i2c_bus_softc *sc)
{
	// STOP is requested before the flag is cleared, because the controller acts on the request
	// once the flag goes down.
	wr(sc, TWSI_CONTROL, rd(sc, TWSI_CONTROL) | CTL_STOP);
	DELAY(10);
	clear_iflg(sc);
	if (!wait_clear(sc, CTL_STOP))
		return EBUSY;
	uint32_t st = rd(sc, TWSI_STATUS);
	if (st != ST_IDLE) {
		printf("%s: Error in status %x\n", "i2c_gen_stop", st);
		return EIO;
	}
	return 0;
}

// Closes a read. If the stop fails, the controller is initialised again and the stop tried once
// more; then the ACK bit that read_data() dropped is restored for the next read.
int end_read(struct i2c_bus_softc *sc)
{
	if (gen_stop(sc) != 0) {
		zt11xx_ctrl_init(sc);
		if (gen_stop(sc) != 0)
			return EIO;
	}
	wr(sc, TWSI_CONTROL, rd(sc, TWSI_CONTROL) | CTL_ACK);
	DELAY(10);
	return 0;
}

// A failed step: a timeout re-initialises the controller, anything else
// sends a stop.
int fail(struct i2c_bus_softc *sc, int error)
{
	// After a timeout the controller's state is unknown, so a stop might hang as well; after a bad
	// status it still responds and only the bus has to be released.
	if (error == EBUSY)
		zt11xx_ctrl_init(sc);
	else
		(void)gen_stop(sc);
	return error;
}

int zt11xx_i2c_write(struct i2c_bus_softc *sc, uint32_t addr, int len, const uint8_t *buf, uint32_t)
{
	int error;
	if ((error = gen_start(sc)) != 0 || (error = gen_address(sc, addr, false)) != 0 ||
	    (error = write_data(sc, buf, len)) != 0)
		return fail(sc, error);
	if ((error = gen_stop(sc)) != 0)
		return fail(sc, error);
	return 0;
}

// A negative reg means a plain read. Otherwise the register number is written first, and a
// repeated start keeps the bus between that write and the read.
int zt11xx_i2c_common_read(struct i2c_bus_softc *sc, uint32_t addr, int reg, int len, uint8_t *buf)
{
	int error;
	if ((error = gen_start(sc)) != 0)
		return fail(sc, error);
	if (reg >= 0) {
		uint8_t r = (uint8_t)reg;
		if ((error = gen_address(sc, addr, false)) != 0)
			return fail(sc, error);
		if (write_data(sc, &r, 1) != 0) {
			(void)gen_stop(sc);
			return EIO;
		}
		if ((error = gen_start(sc)) != 0)
			return fail(sc, error);
	}
	if ((error = gen_address(sc, addr, true)) != 0)
		return fail(sc, error);
	DELAY(10);
	// With len 0 the device is just addressed and the stop follows; read_data() would have no last
	// byte on which to drop ACK.
	if (len > 0 && (error = read_data(sc, buf, len)) != 0)
		return fail(sc, error);
	return end_read(sc);
}

int zt11xx_i2c_read(struct i2c_bus_softc *sc, uint32_t addr, int len, uint8_t *buf, uint32_t)
{
	return zt11xx_i2c_common_read(sc, addr, -1, len, buf);
}

int zt11xx_i2c_reg_read(struct i2c_bus_softc *sc, uint32_t addr, uint8_t reg, int len, uint8_t *buf, uint32_t)
{
	return zt11xx_i2c_common_read(sc, addr, reg, len, buf);
}

int zt11xx_i2c_reset(struct i2c_bus_softc *) { return 0; }

int zt11xx_i2c_attach(struct i2c_bus_softc *sc)
{
	zt11xx_ctrl_init(sc);
	return 0;
}

int zt11xx_i2c_ioctl(struct i2c_bus_softc *sc, struct cdev *, u_long cmd, void *data, int,
    struct i2c_proc_slot *slot)
{
	if (cmd != I2C_IOC_XFER) {
		printf("%s invalid ioctl: %u\n", "zt11xx_i2c_ioctl", (unsigned)cmd);
		return EINVAL;
	}
	// Works on a copy, so the offset masked below does not show in the caller's request.
	struct i2c_xfer_req req = *static_cast<struct i2c_xfer_req *>(data);
	if (req.op == I2C_OP_READ) {
		const uint8_t *cached;
		int error = slot->logical_addr == I2C_ID_EEPROM_MAIN ? i2c_eeprom_cache_span(req.offset, req.len, &cached)
								     : ENOENT;
		if (error == 0)
			return copyout(cached, req.buf, req.len);
		// ENOENT means the cache cannot answer and the bus is tried; a span running past the
		// cached end is refused here.
		if (error != ENOENT)
			return error;
		if (slot->logical_addr == I2C_ID_EEPROM_MAIN) {
			log(7, "EEPROM_MAINBOARD read %d, %d \n", i2c_eeprom.valid, (int)req.offset);
			// The change stays in the slot, so later reads through it skip the cache and go
			// straight to the bus device.
			slot->logical_addr = I2C_ID_EEPROM;
		}
		req.offset &= 0xffff;
		return i2c_dev_read(sc, slot, &req);
	}
	if (req.op == I2C_OP_WRITE)
		return i2c_dev_write(sc, slot, &req);
	return EINVAL;
}

} // namespace

int i2c_eeprom_cache_span(uint32_t offset, uint32_t len, const uint8_t **p)
{
	if (!i2c_eeprom.valid || offset >= I2C_EEPROM_SIZE)
		return ENOENT;
	// Added in 64 bits so that a huge len cannot wrap past the check. An offset of I2C_EEPROM_SIZE
	// - 1 with len 2 gives EINVAL, while an offset at the size itself gave ENOENT above.
	if ((uint64_t)offset + len > I2C_EEPROM_SIZE)
		return EINVAL;
	*p = i2c_eeprom.content + offset;
	return 0;
}

namespace {

int err_sr_read(struct i2c_bus_softc *, uint32_t, int, int, uint8_t *, uint32_t) { return ENXIO; }

int i2c_zt13x16_ioctl_read(void) { return 0; }
int i2c_zt17xx_ioctl_read(void) { return 0; }

} // namespace

const struct i2c_bus_class zt11xx_i2c_class = {
	"Marvell I2C ARM OnChip Controller",
	zt11xx_i2c_attach,
	zt11xx_i2c_write,
	zt11xx_i2c_read,
	zt11xx_i2c_reset,
	zt11xx_i2c_reg_read,
	zt11xx_i2c_ioctl,
	err_sr_read,
};

// Uses nothing of the softc but its register access, so eeprom_access() can call it on a bare
// softc before attach. It also serves as recovery after a timeout.
void zt11xx_ctrl_init(struct i2c_bus_softc *sc)
{
	// The divider pair whose rate comes closest to 100 kHz, the first of
	// equals kept.
	uint32_t best_n = 0, best_m = 0, best_diff = ~0u;
	for (uint32_t n = 0; n < 8; n++) {
		for (uint32_t m = 0; m < 16; m++) {
			// The closest is n = 3, m = 12: 200 MHz / (10 * 13 * 16) = 96153 Hz, 3847 off, against
			// 104166 Hz for m = 11, 4166 off.
			uint32_t hz = TCLK / (10 * (m + 1) * (2u << n));
			uint32_t diff = hz > TARGET_HZ ? hz - TARGET_HZ : TARGET_HZ - hz;
			if (diff < best_diff) {
				best_diff = diff;
				best_n = n;
				best_m = m;
			}
		}
	}
	wr(sc, TWSI_SOFT_RESET, 0);
	wr(sc, TWSI_CONTROL, 0);
	// Offset 0x0c takes the divider when written and gives the status when read. With n = 3 and m
	// = 12 the value is 0x63.
	wr(sc, TWSI_BAUD, best_n | best_m << 3);
	wr(sc, TWSI_SLAVE, 0);
	wr(sc, TWSI_XSLAVE, 0);
	// Enabled last, once the divider and the slave addresses are set. ACK is on by default because
	// read_data() expects it for all but the last byte.
	wr(sc, TWSI_CONTROL, CTL_ENABLE | CTL_ACK);
	DELAY(2000);
}

// The hooks are cleared first, so a board type in none of the lists ends up with null hooks. The
// lists are tried in order and the first match decides.
void i2c_softc_platform_ops(struct i2c_bus_softc *sc)
{
	sc->select_hook = nullptr;
	sc->enable_hook = nullptr;
	sc->ioctl_read_hook = nullptr;
	sc->reset_hook = nullptr;
	if (i2c_re_in({{32, 40}, {67, 70}, {72, 72}, {113, 123}, {129, 130}})) {
		sc->ioctl_read_hook = i2c_zt13x16_ioctl_read;
		sc->reset_hook = i2c_bus_reset;
	} else if (i2c_re_in({{151, 157}, {162, 162}})) {
		sc->ioctl_read_hook = i2c_zt17xx_ioctl_read;
		sc->reset_hook = i2c_bus_reset;
	} else if (i2c_re_in({{43, 45}, {84, 85}, {91, 100}, {106, 107}, {111, 112}, {159, 159}})) {
		sc->reset_hook = i2c_bus_reset;
	}
}

int i2c_clk_value(void)
{
	if (i2c_re_in({{41, 45}, {72, 72}, {84, 85}, {90, 90}, {93, 100}, {106, 107}, {111, 112}}))
		return 47;
	if (i2c_re_in({{78, 79}, {124, 127}, {129, 130}, {135, 135}, {137, 139}, {141, 143}, {151, 157}, {162, 162}}))
		return 14;
	if (i2c_re_in({{140, 140}})) {
		// The default stands when the tunable is not set.
		int v = 44;
		getenv_int("hw.i2c.clk_divider", &v);
		return v;
	}
	return 44;
}

int i2c_filter_value(void)
{
	return i2c_re_in({{78, 79}, {124, 127}, {135, 135}, {137, 143}}) ? 12 : 16;
}

// ---- EEPROMs ----

int eeprom_access(int logical_addr, uint8_t *buf)
{
	const struct i2c_dev *ent = i2c_get_device_details(logical_addr);
	if (ent == nullptr)
		return ENODEV;
	struct i2c_bus_softc cold_sc;
	struct i2c_bus_softc *sc = i2c_bus_of(ent);
	// A null bus is acceptable only while the system is still cold; a temporary softc on the stack
	// then drives the controller, so nothing may keep a pointer to it.
	if (sc == nullptr) {
		if (!cold)
			return ENXIO;
		// Before the bus attaches: the controller at its fixed address.
		memset(&cold_sc, 0, sizeof(cold_sc));
		cold_sc.cls = &zt11xx_i2c_class;
		cold_sc.bst = obio_tag;
		cold_sc.bsh = COLD_BASE;
		zt11xx_ctrl_init(&cold_sc);
		sc = &cold_sc;
	}
	int levels = (ent->flags & I2C_DEV_F_MUX) ? (ent->num_mux > 3 ? 3 : ent->num_mux) : 0;
	int opened = 0, error = 0;
	for (; opened < levels; opened++) {
		uint32_t ch = ent->mux_channel[opened];
		// One bit per channel: channel 3 writes 0x08. A channel of 8 or more writes 0, which
		// selects none.
		uint8_t v = ch < 8 ? (uint8_t)(1u << ch) : 0;
		error = i2c_bus_write(sc, ent->mux_addr[opened], 1, &v, ent->speed);
		if (error != 0) {
			printf("eeprom_access failed error %x\n", error);
			break;
		}
	}
	if (error == 0) {
		// Sets the device's read position to 0, so the read below starts at the first byte. buf
		// must hold I2C_EEPROM_SIZE bytes.
		uint8_t word = 0;
		error = i2c_bus_write(sc, ent->physical_addr, 1, &word, ent->speed);
		if (error == 0) {
			DELAY(100);
			error = i2c_bus_read(sc, ent->physical_addr, I2C_EEPROM_SIZE, buf, ent->speed);
		}
	}
	// Closed from the innermost outwards, since an inner mux is reachable only through the outer
	// ones. After a failed open, opened counts just the levels that succeeded.
	for (int i = opened - 1; i >= 0; i--) {
		uint8_t z = 0;
		(void)i2c_bus_write(sc, ent->mux_addr[i], 1, &z, ent->speed);
	}
	return error;
}

int eeprom_init(void)
{
	// A filled cache is not read again; the nonzero result tells the caller that this call did not
	// load it.
	if (i2c_eeprom.valid)
		return 88;
	int error = eeprom_access(I2C_ID_EEPROM, i2c_eeprom.content);
	if (error != 0)
		return error;
	i2c_eeprom.valid = 1;
	if (bootverbose) {
		printf("EEPROM contents:");
		for (int i = 0; i < I2C_EEPROM_SIZE; i++) {
			if (i % 16 == 0)
				printf("\n");
			printf(" %02x", i2c_eeprom.content[i]);
		}
		printf("\n");
	}
	return 0;
}

const uint8_t *eeprom_get_content(void)
{
	if (!i2c_eeprom.valid) {
		if (eeprom_init() != 0)
			return nullptr;
		// Runs just on the call that fills the cache, so the board's own bytes are stirred into
		// the random pool once.
		random_harvest(i2c_eeprom.content + EEPROM_OFF_SERIAL, EEPROM_SERIAL_LEN, 0, 0, RANDOM_WRITE);
		random_harvest(i2c_eeprom.content + EEPROM_OFF_MAC, 6, 0, 0, RANDOM_WRITE);
		random_harvest(i2c_eeprom.content + EEPROM_OFF_IDENT, EEPROM_IDENT_LEN, 0, 0, RANDOM_WRITE);
	}
	return i2c_eeprom.content;
}

static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

int eeprom_get_board_major_version(void)
{
	const uint8_t *c = eeprom_get_content();
	return c != nullptr ? c[EEPROM_OFF_MAJOR] : 0;
}

int eeprom_get_oem_id(void)
{
	const uint8_t *c = eeprom_get_content();
	return c != nullptr ? c[EEPROM_OFF_OEM] : -1;
}

int eeprom_get_assmid(void)
{
	const uint8_t *c = eeprom_get_content();
	return c != nullptr ? be16(c + EEPROM_OFF_ASSMID) : -1;
}

int eeprom_get_serialid(char *buf, size_t size)
{
	const uint8_t *c = eeprom_get_content();
	// size must exceed the serial length by at least one to leave room for the terminator.
	if (c == nullptr || buf == nullptr || size <= EEPROM_SERIAL_LEN)
		return -1;
	memcpy(buf, c + EEPROM_OFF_SERIAL, EEPROM_SERIAL_LEN);
	buf[EEPROM_SERIAL_LEN] = '\0';
	return 0;
}

int eeprom_get_macinfo(uint8_t *base)
{
	const uint8_t *c = eeprom_get_content();
	if (c == nullptr)
		return -1;
	memcpy(base, c + EEPROM_OFF_MAC, 6);
	// The caller gets the base address in its 6-byte buffer and the address count as the result;
	// -1 means the EEPROM could not be read.
	return be16(c + EEPROM_OFF_MAC_COUNT);
}

void eeprom_get_vcinfo(struct eeprom_vcinfo *rec)
{
	uint8_t buf[I2C_EEPROM_SIZE];
	// Reads its own EEPROM afresh and bypasses the cache. On failure rec is left as the caller had
	// it.
	int error = eeprom_access(I2C_ID_SERIAL_EEPROM, buf);
	if (error != 0) {
		log(3, "VKB_SMB_ID_SERIAL_EEPROM access failed error %d\n", error);
		return;
	}
	// Set before the magic is checked, so an unprogrammed EEPROM reports member 255 and not valid;
	// rec->id is then not written.
	rec->member_id = 255;
	rec->valid = 0;
	if (buf[EEPROM_VC_OFF_MAGIC] == 0xaf && buf[EEPROM_VC_OFF_MAGIC + 1] == 0x01) {
		rec->member_id = buf[EEPROM_VC_OFF_MEMBER];
		memcpy(rec->id, buf + EEPROM_VC_OFF_ID, EEPROM_VC_ID_LEN);
		rec->valid = rec->member_id != 255;
	}
}

// Adds n to the 48-bit address in two parts. 00:11:ff:ff:ff:ff plus 1 wraps the low 32 bits to 0,
// which is less than before, so the carry makes it 00:12:00:00:00:00.
void macaddr_increment(uint8_t *addr, uint32_t n)
{
	uint32_t hi = (uint32_t)addr[0] << 8 | addr[1];
	uint32_t lo = (uint32_t)addr[2] << 24 | (uint32_t)addr[3] << 16 | (uint32_t)addr[4] << 8 | addr[5];
	uint32_t sum = lo + n;
	if (sum < lo)
		hi = (hi + 1) & 0xffff;
	addr[0] = (uint8_t)(hi >> 8);
	addr[1] = (uint8_t)hi;
	for (int i = 0; i < 4; i++)
		addr[2 + i] = (uint8_t)(sum >> (24 - 8 * i));
}

// Returns 1 for a loopback module, or 3 or 4 for a legacy one depending on the tunable. With no
// module it enters the debugger and probes again on return, so it does not come back without one.
int i2c_zt18xx_get_m2_type(void)
{
	uint8_t buf[I2C_EEPROM_SIZE];
	for (;;) {
		if (eeprom_access(I2C_ID_M2_LOOPBACK, buf) == 0) {
			log(7, "ZT1800: M2 Loopback module is found");
			return 1;
		}
		if (eeprom_access(I2C_ID_M2_LEGACY, buf) == 0) {
			int mode = 0;
			getenv_int("hw.w71_m2_type", &mode);
			if (mode == 3) {
				log(3, "ZT1800: M2 Legacy module is found, mode: Loopback\n");
				return 3;
			}
			if (mode == 4)
				log(3, "ZT1800: M2 Legacy module is found, mode: VC\n");
			else
				log(3, "ZT1800: M2 Legacy module is found, mode: not configured, assuming VC\n");
			return 4;
		}
		kdb_enter("No intraconnect or stacking module was found.\n"
			  "Disconnect power, remove the faulty module,\n"
			  "insert a working module and reconnect power.\n");
	}
}

// ---- Bring-up self-test ----

namespace {

bool probe_addr(struct i2c_bus_softc *sc, uint32_t addr)
{
	// Addresses the device for a write but sends no data. The stop goes out even after a failure,
	// to free the bus.
	bool ok = gen_start(sc) == 0 && gen_address(sc, addr, false) == 0;
	(void)gen_stop(sc);
	return ok;
}

} // namespace

int zt11xx_i2c_test(struct i2c_bus_softc *sc)
{
	if (probe_addr(sc, 0x31)) {
		printf("Yes SYSPLD found\n");
		uint8_t reg = 2, b = 0;
		(void)zt11xx_i2c_write(sc, 0x31, 1, &reg, 0);
		printf("Reading data from syspld\n");
		(void)zt11xx_i2c_read(sc, 0x31, 1, &b, 0);
		printf("The buffer is %x\n", b);
	}
	if (!probe_addr(sc, 0x70)) {
		printf("MUX not found\n");
		return ENXIO;
	}
	// Bit 3 opens mux channel 3, behind which the EEPROM at 0x72 is probed next.
	uint8_t ch3 = 0x08;
	(void)zt11xx_i2c_write(sc, 0x70, 1, &ch3, 0);
	if (!probe_addr(sc, 0x72)) {
		printf("EEprom probe failed\n");
		return ENXIO;
	}
	printf("Writing data for Secure eeprom\n");
	uint8_t out[24] = {0xc1, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x10};
	for (int i = 0; i < 4; i++) {
		out[8 + 4 * i] = 0xde;
		out[9 + 4 * i] = 0xad;
		out[10 + 4 * i] = 0xc0;
		out[11 + 4 * i] = 0xde;
	}
	(void)zt11xx_i2c_write(sc, 0x72, sizeof(out), out, 0);
	DELAY(10000);
	printf("Reading data\n");
	uint8_t ptr[2] = {0x00, 0x01};
	(void)zt11xx_i2c_write(sc, 0x72, 2, ptr, 0);
	DELAY(100);
	uint8_t in[16] = {};
	// The steps are spelled out here rather than using the read method, to leave a pause between
	// the address and the data.
	int error = gen_start(sc);
	if (error == 0)
		error = gen_address(sc, 0x72, true);
	DELAY(100);
	if (error == 0)
		error = read_data(sc, in, sizeof(in));
	(void)end_read(sc);
	for (uint8_t b : in)
		printf("%1x ", b);
	return error;
}
