// The system-on-chip's SPI controller and the boot flash behind it (host
// world): an 8 MB serial NOR flash of 64 KB sectors, in memory or kept in a
// file (--flash FILE), with its direct-read window. Commands are taken a
// byte at a time while the chip select is on and act when it goes off;
// erases and programs complete at once (the status never reads busy).
// Programming only clears bits, as on the chip; the block-protect bits of
// the status register refuse erases and programs of every sector.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/machine.h"

namespace {

constexpr uint32_t SPI_BASE = 0xf1010600;
constexpr uint32_t SPI_SIZE = 0x30;
constexpr uint32_t WINDOW_BASE = 0xf8000000;
constexpr uint32_t FLASH_SIZE = 8u << 20;
constexpr uint32_t SECTOR = 64u << 10;
constexpr uint32_t PAGE = 256;

constexpr uint8_t SR_WEL = 0x02, SR_BP = 0x1c;

struct spi_state {
	uint32_t control, config, data_in;
	std::vector<uint8_t> cmd;   // bytes out since the chip select went on
	uint8_t status;
};

spi_state spi;
std::vector<uint8_t> flash;
int flash_fd = -1;

void persist(uint32_t off, uint32_t len)
{
	if (flash_fd >= 0)
		(void)!pwrite(flash_fd, flash.data() + off, len, off);
}

uint32_t addr24(void) { return (uint32_t)spi.cmd[1] << 16 | (uint32_t)spi.cmd[2] << 8 | spi.cmd[3]; }

// What the flash sends back for the byte at position i of the command.
uint8_t answer(size_t i)
{
	uint8_t op = spi.cmd[0];
	if (op == 0x05 && i >= 1)
		return spi.status;
	if (op == 0x03 && i >= 4) {
		uint32_t a = (addr24() + (uint32_t)(i - 4)) % FLASH_SIZE;
		return flash[a];
	}
	if (op == 0x9f && i >= 1 && i <= 3)
		return (const uint8_t[]){0x20, 0x20, 0x17}[i - 1];
	return 0xff;
}

void command_end(void)
{
	if (spi.cmd.empty())
		return;
	uint8_t op = spi.cmd[0];
	bool wel = spi.status & SR_WEL;
	bool locked = (spi.status & SR_BP) == SR_BP;
	switch (op) {
	case 0x06: spi.status |= SR_WEL; break;
	case 0x04: spi.status &= (uint8_t)~SR_WEL; break;
	case 0x01:
		if (wel && spi.cmd.size() >= 2)
			spi.status = (uint8_t)(spi.cmd[1] & 0x9c);
		spi.status &= (uint8_t)~SR_WEL;
		break;
	case 0xd8:
		if (wel && !locked && spi.cmd.size() >= 4) {
			uint32_t a = addr24() % FLASH_SIZE & ~(SECTOR - 1);
			memset(flash.data() + a, 0xff, SECTOR);
			persist(a, SECTOR);
		}
		spi.status &= (uint8_t)~SR_WEL;
		break;
	case 0x02:
		if (wel && !locked && spi.cmd.size() >= 5) {
			uint32_t a = addr24() % FLASH_SIZE;
			uint32_t page = a & ~(PAGE - 1);
			// Past the page's end the address wraps to its start.
			for (size_t i = 4; i < spi.cmd.size() && i < 4 + PAGE; i++) {
				uint32_t at = page + ((a + (uint32_t)(i - 4)) & (PAGE - 1));
				flash[at] &= spi.cmd[i];
			}
			persist(page, PAGE);
		}
		spi.status &= (uint8_t)~SR_WEL;
		break;
	}
	spi.cmd.clear();
}

void data_out(uint32_t v)
{
	if (!(spi.control & 1))
		return;
	int n = (spi.config & 0x20) ? 2 : 1;
	uint32_t in = 0;
	for (int k = 0; k < n; k++) {
		spi.cmd.push_back((uint8_t)(v >> (8 * k)));
		in |= (uint32_t)answer(spi.cmd.size() - 1) << (8 * k);
		// A long read keeps only what a command needs: its header.
		if (spi.cmd[0] == 0x03 && spi.cmd.size() > 4 + FLASH_SIZE)
			spi.cmd.resize(4);
	}
	spi.data_in = in;
}

} // namespace

bool host_spi_flash_init(const std::string &path, std::string &err)
{
	spi = spi_state{};
	spi.status = 0;
	if (flash_fd >= 0)
		close(flash_fd);
	flash_fd = -1;
	flash.assign(FLASH_SIZE, 0xff);
	if (path.empty())
		return true;
	flash_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (flash_fd < 0) {
		err = "cannot open the flash image " + path;
		return false;
	}
	// What the file holds is the flash; beyond its end the flash is erased.
	ssize_t n = pread(flash_fd, flash.data(), FLASH_SIZE, 0);
	if (n < 0) {
		err = "cannot read the flash image " + path;
		return false;
	}
	if ((size_t)n < FLASH_SIZE) {
		memset(flash.data() + n, 0xff, FLASH_SIZE - (size_t)n);
		persist((uint32_t)n, FLASH_SIZE - (uint32_t)n);
	}
	return true;
}

bool host_spi_owns(uint32_t pa) { return pa - SPI_BASE < SPI_SIZE || pa - WINDOW_BASE < FLASH_SIZE; }

uint32_t host_spi_read(uint32_t pa, uint64_t)
{
	if (pa - WINDOW_BASE < FLASH_SIZE) {
		uint32_t off = pa - WINDOW_BASE;
		uint32_t w;
		memcpy(&w, flash.data() + off, 4);
		return w;
	}
	switch (pa - SPI_BASE) {
	case 0x00: return spi.control | 0x2;   // always ready
	case 0x04: return spi.config;
	case 0x0c: return spi.data_in;
	}
	return 0;
}

void host_spi_write(uint32_t pa, uint32_t v, uint64_t)
{
	if (pa - WINDOW_BASE < FLASH_SIZE)
		return;
	switch (pa - SPI_BASE) {
	case 0x00: {
		bool was = spi.control & 1;
		spi.control = v & 1;
		if (was && !(v & 1))
			command_end();
		else if (!was && (v & 1))
			spi.cmd.clear();
		break;
	}
	case 0x04: spi.config = v; break;
	case 0x08: data_out(v); break;
	}
}
