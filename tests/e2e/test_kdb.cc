// The kernel debugger on build/kernel: usr/tests/kdbenter stops the kernel
// through debug.kdb.enter and then through a panic with debugger_on_panic
// set; the commands are typed on the console's input, and "c" leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/kernel_process.h"

namespace {

std::string kdb_program(const char *name) { return std::string(BUILD_DIR) + "/usr/tests/" + name; }

// The text between the prompt of command and the next prompt.
std::string kdb_reply(const std::string &out, const std::string &command)
{
	std::string prompt = "db> " + command + "\n";
	size_t at = out.find(prompt);
	if (at == std::string::npos)
		return "<no prompt for " + command + ">";
	at += prompt.size();
	size_t end = out.find("db> ", at);
	return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

} // namespace

TEST(Kdb, CommandsOnTheConsoleThenContinueAndThePanicStop)
{
	if (access(kdb_program("kdbenter").c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	temp_dir tmp;
	std::string input = tmp.path + "/typed";
	// Replies, by the command typed; each expected text is a whole reply.
	std::vector<std::pair<std::string, std::string>> cases = {
	    {"set $lines 0t200", ""},
	    {"print 2+3*4", "       e\n"},
	    {"p/d 7#4", "          8\n"},
	    {"print -1>>0t28", "         15\n"},
	    {"p/x 1<<0t32", "       0\n"},
	    {"print 0x1F+0t31-0o37", "      1f\n"},
	    {"p/d 5", "          5\n"},
	    {"print 6", "          6\n"},
	    {"print (1", "Syntax error\n"},
	    {"print 5/0", "Divide by 0\n"},
	    {"p/c 7", "\\007\n"},
	    {"print nosuchsymbolanywhere", "Symbol not found\n"},
	    {"print 1f2g", "Bad character in number\n"},
	    {"bogus", "No such command\n"},
	    {"x/x kdb_active", "kdb_active:     1               \n"},
	    {"p/x kdb_active-kld:kdb_active", "       0\n"},
	};
	std::string typed;
	for (auto &c : cases)
		typed += c.first + "\n";
	typed += "helpme\nshow\nps\ntrace\nshow netisr\nc\nc\n";
	std::ofstream(input) << typed;
	kernel_run r = run_kernel(
	    {"--clock", "virtual", "--env", "init_path=/usr/tests/kdbenter", "--console-input", input}, -1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	EXPECT_NE(r.out.find("KDB: debugger backends: ddb\nKDB: current backend: ddb\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("KDB: enter: sysctl debug.kdb.enter\n[thread pid 1 tid "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Breakpoint at   kdb_sysctl_enter+"), std::string::npos) << r.out;
	for (auto &c : cases)
		EXPECT_EQ(kdb_reply(r.out, c.first), c.second) << c.first;
	std::string help = kdb_reply(r.out, "helpme");
	EXPECT_EQ(help.find("    DDB Quick Help  \n"), 0u) << help;
	EXPECT_NE(help.find("continue    c           trace"), std::string::npos) << help;
	EXPECT_NE(kdb_reply(r.out, "show").find("netisr"), std::string::npos) << r.out;
	std::string ps = kdb_reply(r.out, "ps");
	EXPECT_EQ(ps.find("  pid   proc     uid  ppid  pgrp  flag   stat  wmesg    wchan  cmd\n"), 0u) << ps;
	EXPECT_NE(ps.find("[CPU 0] kdbenter\n"), std::string::npos) << ps;
	std::string trace = kdb_reply(r.out, "trace");
	EXPECT_EQ(trace.find("Tracing pid 1 tid "), 0u) << trace;
	EXPECT_NE(trace.find("\nkdb_sysctl_enter+"), std::string::npos) << trace;
	EXPECT_EQ(kdb_reply(r.out, "show netisr").find("CPU  Proto"), 0u) << r.out;
	// "c" lets the program run on; its panic stops in the debugger again.
	EXPECT_NE(r.out.find("kdbenter: back from the debugger: ok\npanic: kdb_sysctl_panic\n"), std::string::npos)
	    << r.out;
	EXPECT_NE(r.out.find("KDB: enter: panic\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Breakpoint at   panic+"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Rebooting..."), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("kdbenter: FAILED"), std::string::npos) << r.out;
}
