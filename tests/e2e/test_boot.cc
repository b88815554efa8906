// build/kernel as a user runs it: the banner, the walk, halting, options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "tests/e2e/kernel_process.h"

TEST(KernelBoot, HaltAfterBootShowsBannerAndExitsZero)
{
	kernel_run r = run_kernel({"--halt-after-boot", "--clock", "virtual"});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_NE(r.out.find("Copyright (c) 1996-2026, Corvant Networks, Inc."), std::string::npos);
	EXPECT_NE(r.out.find("TALVO is a registered trademark of Corvant Networks, Inc."), std::string::npos);
	EXPECT_NE(r.out.find("TALVO 6.1R1 #0: "), std::string::npos);
	EXPECT_NE(r.out.find("real memory  = 536870912 (512 MB)"), std::string::npos);
	EXPECT_NE(r.out.find("The operating system has halted."), std::string::npos);
	// The banner comes before the rest of the walk.
	EXPECT_LT(r.out.find("Copyright"), r.out.find("real memory"));
}

// The processor report comes before the memory lines, and hw.model names
// the core the report found.
TEST(KernelBoot, ProcessorReportAndModel)
{
	kernel_session k(KERNEL_BIN, {"--clock", "virtual"});
	program_run model = run_program(std::string(BUILD_DIR) + "/tools/sysctl",
	    {"--socket", k.sock, "-n", "hw.model"}, -1, 0, 60000);
	EXPECT_EQ(model.status, 0) << model.out << model.err;
	EXPECT_EQ(model.out, "Feroceon 88FR131\n");
	k.stop();
	std::string out = k.console();
	size_t cpu = out.find("\nCPU: Feroceon 88FR131 rev 1 (Marvell core)\n");
	EXPECT_NE(cpu, std::string::npos) << out;
	EXPECT_NE(out.find("cpu53: Feroceon 88FR131 revision   WB enabled EABT branch prediction enabled\n"),
	    std::string::npos) << out;
	EXPECT_LT(cpu, out.find("real memory"));
}

TEST(KernelBoot, RealClockHaltAfterBoot)
{
	kernel_run r = run_kernel({"--halt-after-boot"});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(KernelBoot, InterruptHaltsCleanly)
{
	// Booted on the real clock and left running, Ctrl-C halts it.
	// Pressed once the system is up: a tool's call answered means the boot
	// is done and init, runnable before the bridge's listener is made, has
	// had the processor. (Before init runs, the halt goes without a sync.)
	// init is the root image's /sbin/init, found after the two names
	// before it on the path list; a verbose boot names each one tried.
	kernel_session k(KERNEL_BIN, {"--board", "537", "--clock", "real", "--env", "boot_verbose=1"});
	program_run up = run_program(std::string(BUILD_DIR) + "/tools/sysctl",
	    {"--socket", k.sock, "-n", "kern.ostype"}, -1, 0, 60000);
	ASSERT_EQ(up.status, 0) << up.out << up.err << k.console();
	EXPECT_EQ(k.stop(), 0) << k.console();
	std::string out = k.console();
	EXPECT_NE(out.find("The operating system has halted."), std::string::npos) << out;
	// The request went to init as SIGINT and init halted through reboot(2),
	// which syncs (the path without init does not).
	size_t req = out.find("Halt requested from the console.");
	EXPECT_NE(req, std::string::npos) << out;
	EXPECT_NE(out.find("syncing disks", req), std::string::npos) << out;
	size_t tried = out.find("start_init: trying /sbin/preinit\nstart_init: trying /sbin/preinit.bak\n"
	                        "start_init: trying /sbin/init\n");
	EXPECT_NE(tried, std::string::npos) << out;
	EXPECT_EQ(out.find("start_init: trying /sbin/oinit"), std::string::npos) << out;
	EXPECT_EQ(out.find("Stand-in programs"), std::string::npos) << out;
}

namespace {

// How a kernel is started: its standard input, and whether it inherits
// SIGINT ignored (as a shell without job control starts a background
// command).
struct boot_start {
	const char *name;
	bool closed_stdin;
	bool sigint_ignored;
};

// Starts build/kernel on socket sock, its console into console, as start
// says.
pid_t boot_spawn(const boot_start &start, const std::string &sock, const std::string &console)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	dup2(out, 1);
	dup2(out, 2);
	close(out);
	if (start.closed_stdin) {
		close(0);
	} else {
		int in = open("/dev/null", O_RDONLY);
		dup2(in, 0);
		if (in != 0)
			close(in);
	}
	signal(SIGINT, start.sigint_ignored ? SIG_IGN : SIG_DFL);
	execl(KERNEL_BIN, KERNEL_BIN, "--syscall-socket", sock.c_str(), "--clock", "real", (char *)nullptr);
	_exit(127);
}

bool boot_call(const std::string &sock)
{
	program_run r = run_program(std::string(BUILD_DIR) + "/tools/sysctl", {"--socket", sock, "-n", "kern.ostype"},
	    -1, 0, 60000);
	return r.status == 0;
}

} // namespace

// The console has no input unless --console-input names one: the kernel
// never reads its standard input, so one at /dev/null or closed changes
// nothing. It runs until asked to halt; a SIGINT its starter ignored stays
// ignored, and SIGTERM still halts it cleanly.
TEST(KernelBoot, RunsOnWithoutConsoleInputUntilAskedToHalt)
{
	const boot_start starts[] = {
		{"stdin /dev/null", false, false},
		{"stdin closed", true, false},
		{"SIGINT ignored", false, true},
		{"stdin closed, SIGINT ignored", true, true},
	};
	for (const boot_start &start : starts) {
		SCOPED_TRACE(start.name);
		temp_dir dir;
		std::string sock = dir.path + "/syscall.sock", console = dir.path + "/console";
		pid_t pid = boot_spawn(start, sock, console);
		ASSERT_GT(pid, 0);
		EXPECT_TRUE(wait_until(60000, [&] { return access(sock.c_str(), F_OK) == 0; })) << slurp(console);
		EXPECT_TRUE(boot_call(sock)) << slurp(console);
		// Up, and still up a while later, having read nothing as a request.
		int st = 0;
		std::this_thread::sleep_for(std::chrono::seconds(2));
		if (start.sigint_ignored)
			kill(pid, SIGINT);
		std::this_thread::sleep_for(std::chrono::seconds(1));
		EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << slurp(console);
		EXPECT_TRUE(boot_call(sock)) << slurp(console);
		EXPECT_EQ(slurp(console).find("Halt requested"), std::string::npos) << slurp(console);
		kill(pid, SIGTERM);
		bool ended = wait_until(30000, [&] { return waitpid(pid, &st, WNOHANG) == pid; });
		if (!ended) {
			kill(pid, SIGKILL);
			waitpid(pid, &st, 0);
		}
		EXPECT_TRUE(ended && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << slurp(console);
		std::string out = slurp(console);
		size_t req = out.find("Halt requested from the console.");
		EXPECT_NE(req, std::string::npos) << out;
		EXPECT_NE(out.find("The operating system has halted.", req), std::string::npos) << out;
	}
}

// A root without an init program stops the system: no built-in program
// stands in for the file, on a disk root (the small UFS1 image the build
// keeps beside the root image holds one text file) or without one (the
// bootstrap device file system holds no programs, and says so).
TEST(KernelBoot, ARootWithoutInitPanics)
{
	std::string image = std::string(BUILD_DIR) + "/usr/data/ufs1.img";
	const std::string bootstrap = "init: no disk root: the bootstrap device file system holds no programs\n";
	struct {
		std::string root;
		bool says_bootstrap;
	} cases[] = {
		{image, false},
		{"devfs", true},
	};
	for (const auto &c : cases) {
		// Without makefs there is no image: that case alone is left out.
		if (c.root == image && access(image.c_str(), R_OK) != 0)
			continue;
		kernel_run r = run_kernel({"--clock", "virtual", "--root-image", c.root});
		EXPECT_EQ(r.status, 4) << c.root << "\n" << r.out;
		size_t at = r.out.find("init: not found in path /sbin/preinit:/sbin/preinit.bak:/sbin/init:/sbin/oinit:"
		                       "/sbin/init.bak:/stand/sysinstall\n");
		EXPECT_NE(at, std::string::npos) << c.root << "\n" << r.out;
		EXPECT_EQ(r.out.find(bootstrap) != std::string::npos, c.says_bootstrap) << c.root << "\n" << r.out;
		EXPECT_NE(r.out.find("panic: no init", at), std::string::npos) << c.root << "\n" << r.out;
		EXPECT_EQ(r.out.find("Stand-in programs"), std::string::npos) << c.root << "\n" << r.out;
	}
}

TEST(KernelBoot, MemoryOption)
{
	kernel_run r = run_kernel({"--halt-after-boot", "--memory", "256"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("real memory  = 268435456 (256 MB)"), std::string::npos);
}

TEST(KernelBoot, BoardIdentityPanics)
{
	struct {
		std::vector<std::string> args;
		const char *panic;
	} cases[] = {
		{{"--board", "none"}, "panic: No board type information\n"},
		{{"--board", "ffff"}, "panic: Invalid board type information\n"},
		{{"--board", "0x999"}, "panic: Invalid board type information\n"},
	};
	for (auto &c : cases) {
		kernel_run r = run_kernel(c.args);
		EXPECT_EQ(r.status, 4) << c.args[1];
		EXPECT_NE(r.out.find(c.panic), std::string::npos) << r.out;
	}
}

// The packet-processor ASIC is on the internal bus of the smaller boards
// (the 12-port ones have a chip of their own kind) and absent there on the
// larger ones, whose chips are on PCI.
TEST(KernelBoot, TheAsicAttachesOnTheBoardsWhoseInternalBusHasIt)
{
	const char *line = "mpfe0: <Corvant ZT-series Packet Forwarding Engine> at mem 0xf4000000-0xf7ffffff irq 113 "
			   "on mbus0\n";
	const struct {
		const char *board;
		bool asic;
	} cases[] = {{"537", true}, {"54e", true}, {"9eb", false}};
	for (const auto &c : cases) {
		kernel_run r = run_kernel({"--halt-after-boot", "--board", c.board});
		EXPECT_EQ(r.status, 0) << c.board << "\n" << r.out;
		EXPECT_EQ(r.out.find(line) != std::string::npos, c.asic) << c.board << "\n" << r.out;
		EXPECT_EQ(r.out.find("mpfe_attach:"), std::string::npos) << c.board << "\n" << r.out;
	}
}

TEST(KernelBoot, BadOptionsExitTwo)
{
	const std::vector<std::vector<std::string>> cases = {
		{"--frobnicate"}, {"--board"}, {"--board", "xyz"}, {"--board", "123456789"},
		{"--memory", "abc"}, {"--memory", "0"}, {"--memory", "4096"}, {"--clock", "fast"},
		{"--env", "novalue"}, {"--env", "=x"}, {"--halt-after-boot=1"},
	};
	for (const auto &args : cases) {
		kernel_run r = run_kernel(args);
		EXPECT_EQ(r.status, 2) << args[0];
		EXPECT_NE(r.err.find("kernel: "), std::string::npos) << args[0];
		EXPECT_EQ(r.out.find("Copyright"), std::string::npos) << "booted anyway: " << args[0];
	}
}

TEST(KernelBoot, Help)
{
	kernel_run r = run_kernel({"--help"});
	EXPECT_EQ(r.status, 0);
	EXPECT_NE(r.out.find("--halt-after-boot"), std::string::npos);
}
