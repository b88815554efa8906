// The boot flash (/dev/cfi0) as a program sees it: the areas the loader's
// variables give (the test boots with the environment at 0x10000, 64 KB,
// and no opaque environment), reads of the image the test gave the board
// (byte i is (i >> 8) ^ i), the end of the device, a protected write
// refused and then taken once protection is off, a write across two
// sectors, a sector erased by writing it all ones, one opener, and a
// read-only system. "bootflash: ok" at the end; the test reads the image
// file afterwards.
#include <string.h>

#include "files.h"
#include "cfi.h"
#define CFI_IOCTL(name, value) enum { name = (int)value };
#include "cfi.def"
#undef CFI_IOCTL

#define FLASH_SIZE (8u << 20)
#define SECTOR 0x10000u

static int fails(int rc, int error) { return rc == -1 && errno == error; }
static uint8_t image_byte(uint32_t i) { return (uint8_t)((i >> 8) ^ i); }

static int area(int fd, uint32_t index, struct cfi_area_req *a)
{
	memset(a, 0, sizeof *a);
	a->index = index;
	return __sys_ioctl(fd, CFI_IOC_AREA, a);
}

static uint8_t buf[SECTOR];

int main(void)
{
	int fd = __sys_open("/dev/cfi0", O_RDWR);
	check(fd >= 0, "/dev/cfi0 opens for writing");
	if (fd < 0)
		return checks_done("bootflash");
	check(fails(__sys_open("/dev/cfi0", O_RDONLY), EBUSY), "a second open: EBUSY");

	struct cfi_area_req a;
	check(area(fd, 0, &a) == 0 && a.start == 0 && a.size == FLASH_SIZE, "area 0: the whole 8 MB");
	check(area(fd, 1, &a) == 0 && a.start == 0x10000 && a.size == 0x10000, "area 1: the boot environment");
	check(fails(area(fd, 2, &a), ENOSYS), "area 2 (no variables): ENOSYS");
	check(fails(area(fd, 6, &a), ENOSYS), "area 6: ENOSYS");
	struct cfi_qry_req q = {0, 1, (uint32_t)buf};
	check(fails(__sys_ioctl(fd, CFI_IOC_QRY, &q), ENODEV), "query structure of a serial flash: ENODEV");
	check(fails(__sys_ioctl(fd, 0x20007104, 0), ENOTTY), "an unknown command: ENOTTY");

	int same = __sys_pread(fd, buf, 4096, 0, 0x20003) == 4096;
	for (uint32_t i = 0; i < 4096 && same; i++)
		same = buf[i] == image_byte(0x20003 + i);
	check(same, "4 KB read at an unaligned offset is the image");
	check(__sys_pread(fd, buf, 16, 0, FLASH_SIZE - 8) == 8, "a read across the end stops there");
	check(__sys_pread(fd, buf, 16, 0, FLASH_SIZE) == 0, "a read at the end: nothing");
	check(fails(__sys_pread(fd, buf, 16, 0, FLASH_SIZE + 1), EIO), "a read past the end: EIO");
	check(fails(__sys_pwrite(fd, buf, 1, 0, FLASH_SIZE + 1), EIO), "a write past the end: EIO");

	uint8_t one = 0xa5;
	check(fails(__sys_pwrite(fd, &one, 1, 0, 0x10010), EPERM), "a write in the environment, protected: EPERM");
	check(fails(__sys_pwrite(fd, buf, 32, 0, 0x0fff0), EPERM), "a write running into it: EPERM");
	check(__sys_ioctl(fd, CFI_IOC_PROTECT_OFF, 0) == 0, "protection off");
	check(__sys_pwrite(fd, &one, 1, 0, 0x10010) == 1, "the write in the environment taken");

	// 32 bytes across the sectors at 0x30000 and 0x40000, read back (the
	// read writes the pending block first).
	uint8_t pat[32];
	for (int i = 0; i < 32; i++)
		pat[i] = (uint8_t)(0xc0 + i);
	check(__sys_pwrite(fd, pat, 32, 0, 0x3fff0) == 32, "a write across two sectors");
	uint8_t back[48];
	same = __sys_pread(fd, back, 48, 0, 0x3ffe8) == 48;
	for (int i = 0; i < 48 && same; i++)
		same = back[i] == (i >= 8 && i < 40 ? pat[i - 8] : image_byte(0x3ffe8 + (uint32_t)i));
	check(same, "read back across the two sectors, their other bytes kept");

	memset(buf, 0xff, sizeof buf);
	check(__sys_pwrite(fd, buf, SECTOR, 0, 0x50000) == (int)SECTOR, "sector 0x50000 written all ones");
	check(__sys_close(fd) == 0, "closed: the pending sector is programmed");

	fd = __sys_open("/dev/cfi0", O_RDONLY);
	check(fd >= 0, "opens again");
	memset(buf, 0, sizeof buf);
	same = __sys_pread(fd, buf, SECTOR, 0, 0x50000) == (int)SECTOR;
	for (uint32_t i = 0; i < SECTOR && same; i++)
		same = buf[i] == 0xff;
	check(same, "sector 0x50000 reads erased");
	uint8_t env[3];
	check(__sys_pread(fd, env, 3, 0, 0x1000f) == 3 && env[0] == image_byte(0x1000f) && env[1] == 0xa5 &&
	          env[2] == image_byte(0x10011),
	    "the environment byte written, its neighbours kept");
	check(__sys_close(fd) == 0, "closed");

	int ro = 1;
	check(sysctl_name("kern.nvmro", 0, 0, &ro, sizeof ro) == 0, "kern.nvmro set");
	check(fails(__sys_open("/dev/cfi0", O_RDWR), EPERM), "opening to write a read-only system: EPERM");
	fd = __sys_open("/dev/cfi0", O_RDONLY);
	check(fd >= 0 && __sys_close(fd) == 0, "opening to read it still works");
	ro = 0;
	sysctl_name("kern.nvmro", 0, 0, &ro, sizeof ro);
	return checks_done("bootflash");
}
