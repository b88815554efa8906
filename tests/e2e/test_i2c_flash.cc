// The board's I2C bus and boot flash on build/kernel: the two-wire
// controller attaches with the 8564 clock as its child and the serial flash
// beside it; the identity EEPROM image given to the board names the
// routing engine's serial id and MAC block; usr/tests/i2cbus and
// usr/tests/bootflash, process 1, drive /dev/i2c and /dev/cfi0, and the
// flash's file keeps what they wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sys/sys/abi/i2c.h"
#include "tests/e2e/kernel_process.h"

namespace {

std::string usr_program(const char *name) { return std::string(BUILD_DIR) + "/usr/tests/" + name; }

constexpr uint32_t FLASH_SIZE = 8u << 20;

// The image usr/tests/i2cbus expects.
std::vector<uint8_t> eeprom_image()
{
	std::vector<uint8_t> e(I2C_EEPROM_SIZE);
	for (int i = 0; i < I2C_EEPROM_SIZE; i++)
		e[i] = (uint8_t)(i ^ 0x5a);
	memcpy(e.data() + EEPROM_OFF_SERIAL, "ZT0123456789", EEPROM_SERIAL_LEN);
	e[EEPROM_OFF_MAC_COUNT] = 0x00;
	e[EEPROM_OFF_MAC_COUNT + 1] = 0x40;
	const uint8_t mac[6] = {0x00, 0x0b, 0xca, 0x11, 0x22, 0x33};
	memcpy(e.data() + EEPROM_OFF_MAC, mac, 6);
	return e;
}

uint8_t flash_byte(uint32_t i) { return (uint8_t)((i >> 8) ^ i); }

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
	std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), (long)bytes.size());
}

std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool skip_usr(const kernel_run &r)
{
	return r.out.find("no processor emulator for user mode") != std::string::npos;
}

void expect_lines(const kernel_run &r, const std::vector<std::string> &lines)
{
	for (const std::string &line : lines)
		EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << "no \"" << line << "\"\n" << r.out;
	EXPECT_EQ(r.out.find(": FAILED\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
}

} // namespace

TEST(I2cFlash, AttachOnTheInternalBus)
{
	kernel_run r = run_kernel({"--clock", "virtual", "--halt-after-boot", "--env", "boot_verbose=1"});
	EXPECT_EQ(r.status, 0) << r.out;
	for (const char *line :
	    {"i2c0: <Marvell I2C ARM OnChip Controller> at mem 0xf1011000-0xf101101f irq 29 on mbus0",
		"i2c_8564_rtc0: <8564 RTC> on i2c0", "8564 RTC: registered as a time-of-day clock (resolution 1000000us)",
		"cfi0: <SPI flash - 8MB> at mem 0xf1010600-0xf101062f,0xf8000000-0xf87fffff irq 23 on mbus0",
		"[128x64KB]"})
		EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << "no \"" << line << "\"\n"
		                                                                          << r.out;
	// Without an image no EEPROM answers: no addresses of the board's own.
	EXPECT_EQ(r.out.find("EEPROM contents:"), std::string::npos) << r.out;
}

TEST(I2cFlash, TheEepromImageNamesTheBoard)
{
	temp_dir tmp;
	std::string eeprom = tmp.path + "/eeprom";
	write_file(eeprom, eeprom_image());
	kernel_run r = run_kernel({"--clock", "virtual", "--halt-after-boot", "--eeprom", eeprom, "--env",
	    "boot_verbose=1"});
	EXPECT_EQ(r.status, 0) << r.out;
	// The cache's dump: the first line and the one holding the serial id.
	EXPECT_NE(r.out.find("EEPROM contents:\n 5a 5b 58 59 5e 5f 5c 5d 52 53 50 51 56 57 54 55\n"), std::string::npos)
	    << r.out;
	EXPECT_NE(r.out.find("\n 5a 54 30 31 32 33 34 35 36 37 38 39 76 77 74 75\n"), std::string::npos) << r.out;
}

TEST(I2cFlash, AProgramReadsTheEepromAndSetsTheClock)
{
	if (access(usr_program("i2cbus").c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	temp_dir tmp;
	std::string eeprom = tmp.path + "/eeprom";
	write_file(eeprom, eeprom_image());
	kernel_run r = run_kernel(
	    {"--clock", "virtual", "--eeprom", eeprom, "--env", "init_path=/usr/tests/i2cbus"}, -1, 0, 240000);
	if (skip_usr(r))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	expect_lines(r, {"/dev/i2c opens: ok", "entry of logical 1: 0x72 behind 0x70 channel 3: ok",
			    "entry of logical 0x40: EINVAL: ok", "the cached identity EEPROM is the board's image: ok",
			    "the routing engine's MAC block and serial id are the EEPROM's: ok",
			    "read of logical 1 at the serial id's offset: ok", "transfer read of logical 0 from the cache: ok",
			    "cached read past the EEPROM's end: EINVAL: ok", "transfer read of logical 1 from the chip: ok",
			    "a 600-byte transfer moves the 512 the buffer holds: ok",
			    "read of a device that does not answer: EIO: ok",
			    "the 8564's voltage-low mark was cleared at boot: ok",
			    "the 8564 holds 2012-02-29 12:34:56, weekday 3, running: ok",
			    "transfer write of the minutes register: ok", "the 21st process: EAGAIN: ok",
			    "after the holders exit, a new process opens: ok", "i2cbus: ok"});
}

TEST(I2cFlash, AProgramReadsErasesAndWritesFlashSectors)
{
	if (access(usr_program("bootflash").c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	temp_dir tmp;
	std::string flash = tmp.path + "/flash";
	std::vector<uint8_t> image(FLASH_SIZE);
	for (uint32_t i = 0; i < FLASH_SIZE; i++)
		image[i] = flash_byte(i);
	write_file(flash, image);
	kernel_run r = run_kernel({"--clock", "virtual", "--flash", flash, "--env", "boot.env.start=0x10000", "--env",
				      "boot.env.size=0x10000", "--env", "init_path=/usr/tests/bootflash"},
	    -1, 0, 240000);
	if (skip_usr(r))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	expect_lines(r, {"/dev/cfi0 opens for writing: ok", "a second open: EBUSY: ok", "area 1: the boot environment: ok",
			    "area 2 (no variables): ENOSYS: ok", "a read at the end: nothing: ok",
			    "a read past the end: EIO: ok", "a write in the environment, protected: EPERM: ok",
			    "the write in the environment taken: ok",
			    "read back across the two sectors, their other bytes kept: ok", "sector 0x50000 reads erased: ok",
			    "the environment byte written, its neighbours kept: ok",
			    "opening to write a read-only system: EPERM: ok", "bootflash: ok"});
	// The file is the flash: what the program wrote, and the rest as it was.
	std::vector<uint8_t> after = read_file(flash);
	ASSERT_EQ(after.size(), FLASH_SIZE);
	std::vector<uint8_t> want = image;
	want[0x10010] = 0xa5;
	for (int i = 0; i < 32; i++)
		want[0x3fff0 + i] = (uint8_t)(0xc0 + i);
	memset(want.data() + 0x50000, 0xff, 0x10000);
	size_t first_diff = 0;
	while (first_diff < FLASH_SIZE && after[first_diff] == want[first_diff])
		first_diff++;
	EXPECT_EQ(first_diff, FLASH_SIZE) << "the flash differs at 0x" << std::hex << first_diff;
}
