// build/kernel's clock against the host's, the halt button, and crash
// dumps written to the --dump file.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "sys/sys/endian.h"
#include "tools/libsyscall/libsyscall.h"

namespace {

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
	// Uptime starts at one second; halted 2.3 s after the start-up it reads
	// at least 3 s, and no more than the host's time the kernel ran (a loaded
	// host may take that long to deliver and carry out the halt).
	auto start = std::chrono::steady_clock::now();
	kernel_run r = run_kernel({"--clock", "real"}, 2300, SIGINT, 30000, "avail memory");
	long ran_s = (long)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
	    .count();
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	// The halt goes through init, whose reboot(2) syncs first.
	size_t halt = r.out.find("Halt requested from the console.\n");
	ASSERT_NE(halt, std::string::npos) << r.out;
	size_t up = r.out.find("\nUptime: ", halt);
	ASSERT_NE(up, std::string::npos) << r.out;
	long uptime = -1;
	char unit = 0;
	ASSERT_EQ(sscanf(r.out.c_str() + up, "\nUptime: %ld%c", &uptime, &unit), 2) << r.out;
	EXPECT_EQ(unit, 's') << r.out;
	EXPECT_GE(uptime, 3) << r.out;
	EXPECT_LE(uptime, 2 + ran_s) << r.out;
	EXPECT_NE(r.out.find("Timecounter \"CPU Timer\" frequency 200000000 Hz quality 1000"), std::string::npos);
}

namespace {

int64_t host_ms()
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(
	    std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The kernel's tick count as the statistics see it: one of the CPU states
// counts every clock tick.
int64_t cp_ticks(libsyscall::conn &c)
{
	int32_t w[8] = {};
	int error;
	uint32_t n = bridge_sysctl_get(c, "kern.cp_time", w, sizeof(w), &error);
	EXPECT_EQ(error, 0);
	int64_t sum = 0;
	for (uint32_t i = 0; i < n / 4; i++)
		sum += w[i];
	return sum;
}

} // namespace

// An idle kernel sleeps through clock ticks when nothing is due; they are
// all taken when it wakes, and a timer due meanwhile still ends on time.
TEST(KernelTime, IdleTicksAreAllCounted)
{
	kernel_session k;
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	int64_t b0 = host_ms();
	int64_t t0 = cp_ticks(c);
	int64_t a0 = host_ms();
	usleep(1500 * 1000);
	int64_t b1 = host_ms();
	int64_t t1 = cp_ticks(c);
	int64_t a1 = host_ms();
	// At hz 1000 a tick a millisecond: every tick between the two reads,
	// give or take the reads' own round trips.
	EXPECT_GE(t1 - t0, b1 - a0 - 3);
	EXPECT_LE(t1 - t0, a1 - b0 + 3);
}

// A sleep on an idle kernel ends a tick or two late and by the host's
// wake-ups (the kernel's, its session's, the client's), never by the idle
// processor's sleep through later ticks. The host's own lateness is a
// sleep of the same length beside it, so that both meet the same load: on
// a loaded machine a round may be late for both, and another is taken.
TEST(KernelTime, SleepsEndOnTimeWhileTheKernelIdles)
{
	kernel_session k;
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	for (int ms : {3, 17, 61, 140, 333}) {
		int64_t best = INT64_MAX, host_best = INT64_MAX;
		bool on_time = false;
		for (int round = 0; round < 20 && !on_time; round++) {
			// Idle first, so the sleep starts from a kernel that skips ticks.
			usleep(120 * 1000);
			int32_t ts[2] = {0, ms * 1000000};
			if (ms >= 1000)
				ts[0] = ms / 1000, ts[1] = ms % 1000 * 1000000;
			int64_t host_late = 0;
			std::thread host([&] {
				int64_t h0 = host_ms();
				usleep(ms * 1000);
				host_late = std::max<int64_t>(host_ms() - h0 - ms, 0);
			});
			int64_t before = host_ms();
			libsyscall::result r = c.call(sysabi::CALL_nanosleep,
			    {libsyscall::arg::in(ts, sizeof(ts)), libsyscall::arg::value_of(0)});
			int64_t took = host_ms() - before;
			host.join();
			ASSERT_EQ(r.error, 0) << ms;
			EXPECT_GE(took, ms) << "a sleep ended early";
			best = std::min(best, took - ms);
			host_best = std::min(host_best, host_late);
			on_time = took - ms <= 15 + 3 * host_late;
		}
		EXPECT_TRUE(on_time) << "a sleep of " << ms << " ms ended late in every round (at best by " << best
		                     << " ms; the host's own at best " << host_best << " ms)";
	}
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
	temp_dir dir("kdump");
	std::string path = dir.path + "/dump.halt";
	kernel_run r = run_kernel({"--clock", "virtual", "--halt-after-boot", "--memory", "64", "--dump", path});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(r.out.find("Dumping"), std::string::npos);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	// The partition: RAM, a megabyte and a kilobyte per megabyte, all holes.
	EXPECT_EQ(st.st_size, ((64 + 1) << 20) + 64 * 1024);
	EXPECT_LT(st.st_blocks, 64);
}

// A kernel test panics with the dump partition of the hosted machine: the
// file then holds the dump, framed by two identical sound headers.
TEST(KernelDump, PanicDumpInTheFile)
{
	temp_dir dir("kdump");
	std::string path = dir.path + "/dump.panic";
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
	ASSERT_EQ(size, ((64 + 1) << 20) + 64 * 1024);
	std::vector<unsigned char> tail = read_at(path, size - 512, 512);
	ASSERT_EQ(tail.size(), 512u);
	uint64_t dumplen = be64dec(tail.data() + 40);
	EXPECT_EQ(dumplen, (64u << 20) + 4096);
	std::vector<unsigned char> head = read_at(path, size - 1024 - (long)dumplen, 512);
	ASSERT_EQ(head.size(), 512u);
	EXPECT_EQ(head, tail);
	uint32_t parity = 0;
	for (size_t i = 0; i < 512; i += 4)
		parity ^= be32dec(head.data() + i);
	EXPECT_EQ(parity, 0u);
	EXPECT_EQ(std::string((const char *)head.data()), "Velmora Kernel Dump");
	EXPECT_EQ(std::string((const char *)head.data() + 20), "arm");
	EXPECT_EQ(std::string((const char *)head.data() + 316), "test panic 7");
	std::vector<unsigned char> elf = read_at(path, size - 512 - (long)dumplen, 4);
	EXPECT_EQ(std::string(elf.begin(), elf.end()), "\x7f" "ELF");
}

// A panic with the default settings writes a minidump to the --dump file:
// its headers, message buffer, bitmap, page tables and a page the kernel
// filled before the panic are read back here byte by byte.
namespace {

void check_panic_minidump(const std::string &ktest, uint32_t mb)
{
	temp_dir dir("kdump");
	std::string path = dir.path + "/dump.mini";
	std::string cmd = "KTEST_DUMP_FILE=" + path + " " BUILD_DIR "/ktest --gtest_filter=KernShutdown." + ktest +
	    " > " + path + ".log 2>&1";
	int st = system(cmd.c_str());
	std::ifstream logf(path + ".log");
	std::string log((std::istreambuf_iterator<char>(logf)), std::istreambuf_iterator<char>());
	ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << log;
	EXPECT_NE(log.find("Physical memory: " + std::to_string(mb) + " MB\nDumping "), std::string::npos) << log;
	EXPECT_NE(log.find("minidump ok"), std::string::npos) << log;

	struct stat sb;
	ASSERT_EQ(stat(path.c_str(), &sb), 0);
	long size = (long)sb.st_size;
	ASSERT_EQ(size, ((long)(mb + 1) << 20) + mb * 1024);
	std::vector<unsigned char> tail = read_at(path, size - 512, 512);
	ASSERT_EQ(tail.size(), 512u);
	uint64_t dumplen = be64dec(tail.data() + 40);
	ASSERT_GT(dumplen, 0u);
	ASSERT_LT(dumplen, (uint64_t)size);
	long base = size - 512 - (long)dumplen;
	std::vector<unsigned char> head = read_at(path, base - 512, 512);
	ASSERT_EQ(head, tail);
	uint32_t parity = 0;
	for (size_t i = 0; i < 512; i += 4)
		parity ^= be32dec(head.data() + i);
	EXPECT_EQ(parity, 0u);
	EXPECT_EQ(std::string((const char *)head.data()), "Velmora Kernel Dump");
	EXPECT_EQ(be32dec(head.data() + 36), 1u);
	std::string panicmsg((const char *)head.data() + 316);
	ASSERT_EQ(panicmsg.rfind("minidump marker 0x", 0), 0u) << panicmsg;
	uint32_t marker = (uint32_t)strtoul(panicmsg.c_str() + 16, nullptr, 16);
	ASSERT_EQ(marker % 4096, 0u);
	ASSERT_LT(marker, mb << 20);

	// The header page.
	std::vector<unsigned char> hp = read_at(path, base, 4096);
	ASSERT_EQ(hp.size(), 4096u);
	EXPECT_EQ(std::string(hp.begin(), hp.begin() + 24), std::string("minidump Velmora/arm\0\0\0\0", 24));
	EXPECT_EQ(le32dec(hp.data() + 24), 1u);
	uint32_t msgbufsize = le32dec(hp.data() + 28), bitmapsize = le32dec(hp.data() + 32), ptesize = le32dec(hp.data() + 36);
	EXPECT_EQ(msgbufsize, 32768u - 28);
	EXPECT_EQ(bitmapsize, (mb * 32 + 4095) / 4096 * 4096);
	EXPECT_EQ(ptesize, mb * 1024);
	EXPECT_EQ(le32dec(hp.data() + 40), 0x20000000u);
	for (size_t i = 44; i < 4096; i++)
		ASSERT_EQ(hp[i], 0) << i;
	long msgofs = base + 4096;
	long bmofs = msgofs + (long)((msgbufsize + 4095) / 4096 * 4096);
	long ptofs = bmofs + (long)bitmapsize;
	long pgofs = ptofs + (long)ptesize;

	// The message buffer holds the panic.
	std::vector<unsigned char> msg = read_at(path, msgofs, msgbufsize);
	ASSERT_EQ(msg.size(), msgbufsize);
	EXPECT_NE(std::string(msg.begin(), msg.end()).find("panic: " + panicmsg), std::string::npos);

	// Every frame of RAM is in the bitmap, nothing past it.
	std::vector<unsigned char> bm = read_at(path, bmofs, bitmapsize);
	ASSERT_EQ(bm.size(), bitmapsize);
	uint64_t npages = 0;
	for (uint32_t f = 0; f < bitmapsize * 8; f++) {
		bool set = (le32dec(bm.data() + f / 32 * 4) >> (f % 32)) & 1;
		ASSERT_EQ(set, f < mb * 256) << "frame " << f;
		npages += set;
	}
	EXPECT_EQ(dumplen, 4096 + 32768 + bitmapsize + ptesize + npages * 4096);

	// Each megabyte of the window is a section: 256 small-page entries.
	std::vector<unsigned char> pt = read_at(path, ptofs, ptesize);
	ASSERT_EQ(pt.size(), ptesize);
	for (uint32_t e = 0; e < ptesize / 4; e++)
		ASSERT_EQ(le32dec(pt.data() + 4 * e), ((e / 256) << 20 | (e % 256) << 12) | 0x552u) << "entry " << e;

	// The pages in frame order: the marker page follows every marked lower frame.
	long rank = 0;
	for (uint32_t f = 0; f < marker / 4096; f++)
		rank += (le32dec(bm.data() + f / 32 * 4) >> (f % 32)) & 1;
	std::vector<unsigned char> pg = read_at(path, pgofs + rank * 4096, 4096);
	ASSERT_EQ(pg.size(), 4096u);
	for (uint32_t i = 0; i < 4096; i++)
		ASSERT_EQ(pg[i], (unsigned char)(i * 7 + 3)) << i;
}

} // namespace

TEST(KernelDump, PanicMinidumpInTheFile) { check_panic_minidump("PanicMinidumps", 64); }

// The largest window's minidump fits its partition too.
TEST(KernelDump, PanicMinidumpOfTheLargestWindow) { check_panic_minidump("PanicMinidumpsLargest", 1024); }
