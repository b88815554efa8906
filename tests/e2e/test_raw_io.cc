// Raw I/O from an ARM program on build/kernel: usr/tests/rawio, process 1,
// writes and reads /dev/md0 (a 1 MB image of the test's own, shared, so the
// file keeps what the kernel writes) straight from and to its pages; the
// test then reads the image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/e2e/kernel_process.h"

namespace {

unsigned char rawio_pattern(unsigned i) { return (unsigned char)(i * 13u + (i >> 10) + 1u); }

} // namespace

TEST(RawIo, ProgramReadsAndWritesADiskStraightFromItsPages)
{
	if (access((std::string(BUILD_DIR) + "/usr/tests/rawio").c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	temp_dir dir;
	std::string img = dir.path + "/raw.img";
	{
		std::ofstream f(img, std::ios::binary);
		std::string zeros(1024 * 1024, '\0');
		f.write(zeros.data(), (std::streamsize)zeros.size());
	}
	kernel_run r = run_kernel({"--clock", "virtual", "--md-image", img + ",shared", "--env", "init_path=/usr/tests/rawio"},
		-1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	for (const char *line : {"/dev/md0 open: ok", "media size 1 MB: ok", "200 KB written from a buffer off its page: ok",
		     "200 KB read back: ok", "the bytes written: ok", "nothing past the transfer: ok",
		     "1 KB into a page's middle: ok", "the rest of the page kept: ok", "across the end: what is there: ok",
		     "at the end: 0: ok", "a length not of whole sectors: EINVAL: ok", "an unmapped buffer: EFAULT: ok",
		     "written from it: EFAULT: ok", "the disk unchanged: ok",
		     "a fork child reads into a copy-on-write page: ok", "the parent's page stays: ok", "rawio: ok"})
		EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << "no \"" << line << "\"\n" << r.out;
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
	std::ifstream f(img, std::ios::binary);
	std::string disk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	ASSERT_EQ(disk.size(), 1024u * 1024u);
	bool same = true;
	for (unsigned i = 0; i < 200 * 1024; i++)
		same = same && (unsigned char)disk[8192 + i] == rawio_pattern(i);
	EXPECT_TRUE(same);
	EXPECT_EQ(disk[8191], '\0');
	EXPECT_EQ(disk[8192 + 200 * 1024], '\0');
}
