// /dev/i2c as a program sees it on the zt1100 board: the list entries, the
// identity EEPROM (the image the test gave the board: pattern bytes with a
// serial id and a MAC block) read from the kernel's cache, through the
// character device and through transfer requests, the 8564 clock set
// through the system time and read back as registers, and the errors: an
// absent logical id, a device that does not answer, a cached read past the
// EEPROM, a bad operation, and the 21st process. "i2cbus: ok" at the end.
#include <string.h>

#include "checks.h"
#include "files.h"
#include "i2c.h"
#define I2C_IOCTL(name, value) enum { name = (int)value };
#include "i2c.def"
#undef I2C_IOCTL

int __sys_settimeofday(const void *tv, const void *tz);

static const char serial[] = "ZT0123456789";
static const uint8_t mac[6] = {0x00, 0x0b, 0xca, 0x11, 0x22, 0x33};

// The image's byte at i, as the test wrote it.
static uint8_t image_byte(int i)
{
	if (i >= EEPROM_OFF_SERIAL && i < EEPROM_OFF_SERIAL + EEPROM_SERIAL_LEN)
		return (uint8_t)serial[i - EEPROM_OFF_SERIAL];
	if (i == EEPROM_OFF_MAC_COUNT)
		return 0x00;
	if (i == EEPROM_OFF_MAC_COUNT + 1)
		return 0x40;
	if (i >= EEPROM_OFF_MAC && i < EEPROM_OFF_MAC + 6)
		return mac[i - EEPROM_OFF_MAC];
	return (uint8_t)(i ^ 0x5a);
}

static int fails(int rc, int error) { return rc == -1 && errno == error; }

static int xfer(int fd, uint32_t id, uint32_t op, uint32_t offset, void *buf, uint32_t len)
{
	struct i2c_xfer_req r = {id, 0, (uint32_t)buf, offset, len, op};
	return __sys_ioctl(fd, I2C_IOC_XFER, &r);
}

static int select_dev(int fd, uint8_t id) { return __sys_ioctl(fd, I2C_IOC_SET_DEV, &id); }

static int pread_dev(int fd, uint8_t id, uint32_t offset, void *buf, size_t len)
{
	if (select_dev(fd, id) != 0)
		return -1;
	return __sys_pread(fd, buf, len, 0, offset);
}

static int bcd(int v) { return v / 10 << 4 | v % 10; }

// Twenty processes hold a slot each: the parent and 19 children; a 21st is
// refused, and gets one once a holder has gone.
static void slot_table(void)
{
	int go[2], said[2];
	if (checked_pipe(go) != 0 || checked_pipe(said) != 0)
		return;
	int kids[19], nk = 0;
	for (int i = 0; i < 19; i++) {
		int pid = __sys_fork();
		if (pid == 0) {
			__sys_close(go[1]);
			int fd = __sys_open("/dev/i2c", O_RDWR);
			char c = fd >= 0 ? 'y' : 'n';
			__sys_write(said[1], &c, 1);
			__sys_read(go[0], &c, 1);
			_exit(0);
		}
		if (pid > 0)
			kids[nk++] = pid;
	}
	int opened = 0;
	for (int i = 0; i < nk; i++) {
		char c;
		if (__sys_read(said[0], &c, 1) == 1 && c == 'y')
			opened++;
	}
	check(nk == 19 && opened == 19, "19 more processes open /dev/i2c");
	int pid = __sys_fork();
	if (pid == 0) {
		int fd = __sys_open("/dev/i2c", O_RDWR);
		_exit(fd < 0 && errno == EAGAIN ? 0 : 1);
	}
	int st = -1;
	__sys_wait4(pid, &st, 0, 0);
	check(st == 0, "the 21st process: EAGAIN");
	// One holder goes.
	__sys_close(go[1]);
	for (int i = 0; i < nk; i++)
		__sys_wait4(kids[i], &st, 0, 0);
	pid = __sys_fork();
	if (pid == 0) {
		int fd = __sys_open("/dev/i2c", O_RDWR);
		_exit(fd >= 0 ? 0 : 1);
	}
	st = -1;
	__sys_wait4(pid, &st, 0, 0);
	check(st == 0, "after the holders exit, a new process opens");
	__sys_close(go[0]);
	__sys_close(said[0]);
	__sys_close(said[1]);
}

int main(void)
{
	int fd = __sys_open("/dev/i2c", O_RDWR);
	check(fd >= 0, "/dev/i2c opens");
	if (fd < 0)
		return checks_done("i2cbus");

	struct i2c_dev ent;
	memset(&ent, 0, sizeof ent);
	struct i2c_copy_req cr = {1, (uint32_t)&ent};
	check(__sys_ioctl(fd, I2C_IOC_GET_DEV, &cr) == 0 && ent.logical_addr == 1 && ent.physical_addr == 0x72 &&
	          ent.flags == I2C_DEV_F_MUX && ent.num_mux == 1 && ent.mux_addr[0] == 0x70 &&
	          ent.mux_channel[0] == 3 && ent.bus_unit == 0 && ent.speed == 400,
	    "entry of logical 1: 0x72 behind 0x70 channel 3");
	cr.arg = 0x40;
	check(fails(__sys_ioctl(fd, I2C_IOC_GET_DEV, &cr), EINVAL), "entry of logical 0x40: EINVAL");

	static uint8_t content[256];
	struct i2c_copy_req ec = {0, (uint32_t)content};
	int same = __sys_ioctl(fd, I2C_IOC_EEPROM, &ec) == 0;
	for (int i = 0; i < 256 && same; i++)
		same = content[i] == image_byte(i);
	check(same, "the cached identity EEPROM is the board's image");

	// The routing engine took its identity from it.
	uint8_t hw[6] = {0};
	int count = 0;
	char sid[32] = {0};
	size_t len = sizeof hw;
	int took = sysctl_name("hw.product.base_hw_addr", hw, &len, 0, 0) == 0 && memcmp(hw, mac, 6) == 0;
	len = sizeof count;
	took = took && sysctl_name("hw.product.hw_addr_count", &count, &len, 0, 0) == 0 && count == 64;
	len = sizeof sid;
	took = took && sysctl_name("hw.re.serialid", sid, &len, 0, 0) == 0 && strcmp(sid, serial) == 0;
	check(took, "the routing engine's MAC block and serial id are the EEPROM's");

	char id[13] = {0};
	check(pread_dev(fd, 1, EEPROM_OFF_SERIAL, id, 12) == 12 && memcmp(id, serial, 12) == 0,
	    "read of logical 1 at the serial id's offset");
	uint8_t b[16];
	check(xfer(fd, 0, I2C_OP_READ, EEPROM_OFF_MAC_COUNT, b, 8) == 0 && b[0] == 0 && b[1] == 0x40 &&
	          memcmp(b + 2, mac, 6) == 0,
	    "transfer read of logical 0 from the cache");
	check(fails(xfer(fd, 0, I2C_OP_READ, 250, b, 10), EINVAL), "cached read past the EEPROM's end: EINVAL");
	memset(b, 0, sizeof b);
	check(xfer(fd, 1, I2C_OP_READ, EEPROM_OFF_MAC, b, 6) == 0 && memcmp(b, mac, 6) == 0,
	    "transfer read of logical 1 from the chip");
	static uint8_t big[600];
	same = xfer(fd, 1, I2C_OP_READ, 0, big, sizeof big) == 0;
	for (int i = 0; i < 512 && same; i++)
		same = big[i] == image_byte(i % 256);
	for (int i = 512; i < 600 && same; i++)
		same = big[i] == 0;
	check(same, "a 600-byte transfer moves the 512 the buffer holds");
	check(fails(xfer(fd, 1, 7, 0, b, 1), EINVAL), "transfer of operation 7: EINVAL");
	check(fails(xfer(fd, 0x40, I2C_OP_READ, 0, b, 1), EINVAL), "transfer for an absent logical id: EINVAL");

	check(fails(pread_dev(fd, 5, 0, b, 1), EIO), "read of a device that does not answer: EIO");
	check(fails(pread_dev(fd, 0x40, 0, b, 1), EINVAL), "read of an absent logical id: EINVAL");
	int id2 = 2;
	check(__sys_ioctl(fd, I2C_IOC_RESET, &id2) == 0, "bus reset through the clock's path");
	id2 = 0x40;
	check(fails(__sys_ioctl(fd, I2C_IOC_RESET, &id2), EINVAL), "bus reset of an absent logical id: EINVAL");
	check(fails(__sys_ioctl(fd, 0xc0047a7f, &id2), EINVAL), "an unknown command goes to the controller: EINVAL");

	// The clock started with its voltage-low mark set; reading it at boot
	// cleared it.
	uint8_t r[9];
	check(pread_dev(fd, 2, 0, r, 9) == 9 && !(r[2] & 0x80), "the 8564's voltage-low mark was cleared at boot");

	// 2012-02-29 12:34:56 UTC, a Wednesday.
	int32_t tv[2] = {1330518896, 0};
	check(__sys_settimeofday(tv, 0) == 0, "system time set");
	memset(r, 0, sizeof r);
	int n = pread_dev(fd, 2, 0, r, 9);
	say("8564: %02x %02x %02x %02x %02x %02x %02x %02x %02x", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7],
	    r[8]);
	check(n == 9 && r[0] == 0 && r[2] >= 0x56 && r[2] <= 0x59 && r[3] == 0x34 && r[4] == 0x12 && r[5] == 0x29 &&
	          r[6] == 3 && r[7] == 0x02 && r[8] == 0x12,
	    "the 8564 holds 2012-02-29 12:34:56, weekday 3, running");
	// A write through a transfer sets the minutes; the clock keeps them.
	uint8_t minutes = (uint8_t)bcd(45);
	check(xfer(fd, 2, I2C_OP_WRITE, 3, &minutes, 1) == 0 && pread_dev(fd, 2, 3, r, 1) == 1 && r[0] == 0x45,
	    "transfer write of the minutes register");

	slot_table();
	check(__sys_close(fd) == 0, "closed");
	return checks_done("i2cbus");
}
