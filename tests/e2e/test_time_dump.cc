// build/kernel's clock against the host's, the halt button, and crash
// dumps written to the --dump file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/kernel_process.h"

namespace {

uint32_t be32(const unsigned char *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t be64(const unsigned char *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

std::string temp_path(const char *tag)
{
	char buf[] = "/tmp/kdumpXXXXXX";
	int fd = mkstemp(buf);
	if (fd >= 0)
		close(fd);
	unlink(buf);
	return std::string(buf) + tag;
}

std::vector<unsigned char> read_at(const std::string &path, long off, size_t len)
{
	std::vector<unsigned char> b(len);
	std::ifstream f(path, std::ios::binary);
	f.seekg(off);
	f.read((char *)b.data(), (std::streamsize)len);
	if ((size_t)f.gcount() != len)
		b.clear();
	return b;
}

} // namespace

TEST(KernelTime, UptimeFollowsTheHostClock)
{
	// Uptime starts at one second; halted 2.3 s after the start-up it reads 3 s.
	kernel_run r = run_kernel({"--clock", "real"}, 2300, SIGINT, 30000, "avail memory");
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	// The halt goes through init, whose reboot(2) syncs first.
	size_t halt = r.out.find("Halt requested from the console.\n");
	EXPECT_NE(halt, std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\nUptime: 3s\n", halt), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Timecounter \"CPU Timer\" frequency 200000000 Hz quality 1000"), std::string::npos);
}

TEST(KernelDump, DumpOptionNeedsAFile)
{
	kernel_run r = run_kernel({"--dump"});
	EXPECT_EQ(r.status, 2);
	r = run_kernel({"--dump", "/nonexistent-dir/dump", "--halt-after-boot"});
	EXPECT_EQ(r.status, 2);
	EXPECT_NE(r.err.find("cannot open the dump file"), std::string::npos) << r.err;
}

TEST(KernelDump, HaltWritesNoDump)
{
	std::string path = temp_path(".halt");
	kernel_run r = run_kernel({"--clock", "virtual", "--halt-after-boot", "--memory", "64", "--dump", path});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(r.out.find("Dumping"), std::string::npos);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	// The partition: RAM and a megabyte, all holes.
	EXPECT_EQ(st.st_size, (64 + 1) << 20);
	EXPECT_LT(st.st_blocks, 64);
	unlink(path.c_str());
}

// A kernel test panics with the dump partition of the hosted machine: the
// file then holds the dump, framed by two identical sound headers.
TEST(KernelDump, PanicDumpInTheFile)
{
	std::string path = temp_path(".panic");
	std::string cmd = "KTEST_DUMP_FILE=" + path + " " BUILD_DIR "/ktest --gtest_filter=KernShutdown.PanicDumps > " +
	    path + ".log 2>&1";
	int st = system(cmd.c_str());
	std::ifstream logf(path + ".log");
	std::string log((std::istreambuf_iterator<char>(logf)), std::istreambuf_iterator<char>());
	ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << log;
	EXPECT_NE(log.find("Dumping 64 MB (1 chunks)"), std::string::npos) << log;
	EXPECT_NE(log.find("Dump complete"), std::string::npos);

	struct stat sb;
	ASSERT_EQ(stat(path.c_str(), &sb), 0);
	long size = (long)sb.st_size;
	ASSERT_EQ(size, (64 + 1) << 20);
	std::vector<unsigned char> tail = read_at(path, size - 512, 512);
	ASSERT_EQ(tail.size(), 512u);
	uint64_t dumplen = be64(tail.data() + 40);
	EXPECT_EQ(dumplen, (64u << 20) + 4096);
	std::vector<unsigned char> head = read_at(path, size - 1024 - (long)dumplen, 512);
	ASSERT_EQ(head.size(), 512u);
	EXPECT_EQ(head, tail);
	uint32_t parity = 0;
	for (size_t i = 0; i < 512; i += 4)
		parity ^= be32(head.data() + i);
	EXPECT_EQ(parity, 0u);
	EXPECT_EQ(std::string((const char *)head.data()), "Velmora Kernel Dump");
	EXPECT_EQ(std::string((const char *)head.data() + 20), "arm");
	EXPECT_EQ(std::string((const char *)head.data() + 316), "test panic 7");
	std::vector<unsigned char> elf = read_at(path, size - 512 - (long)dumplen, 4);
	EXPECT_EQ(std::string(elf.begin(), elf.end()), "\x7f" "ELF");
	unlink(path.c_str());
	unlink((path + ".log").c_str());
}
