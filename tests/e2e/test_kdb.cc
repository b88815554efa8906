// The kernel debugger on build/kernel: usr/tests/kdbenter stops the kernel
// through debug.kdb.enter and then through a panic with debugger_on_panic
// set; the commands are typed on the console's input, and "c" leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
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
	    {"kill", "Missing signal number\n"},
	    {"kill 9", "Missing process ID\n"},
	    {"kill 129 1", "Signal number out of range\n"},
	    {"kill 9 99999", "Can't find process with pid 99999\n"},
	    {"kill 0 1", ""},
	    // The word 1 is found at kdb_active itself; dot moves there.
	    {"search kdb_active 1", ""},
	    {"p/x . - kdb_active", "       0\n"},
	    {"search/q 0 1", "Bad modifier\n"},
	    {"search", "Address missing\n"},
	    {"search 0", "Value missing\n"},
	    {"search kdb_active 1 0xff ,", "Count missing\n"},
	    // The signal trampoline is the ARM code every process runs.
	    {"x/i sigcode,4", "sigcode:        mov     r0, r13\n"
			      "sigcode+0x4:    swi     0x000001a1\n"
			      "sigcode+0x8:    swi     0x00000001\n"
			      "sigcode+0xc:    b       sigcode+0x4\n"},
	    {"x/I sigcode+4", "sigcode+0x4:    swi     0x000001a1\n"},
	    // Every anonymous object of a running system is some map's.
	    {"show vmochk", ""},
	    {"show object", ""},
	    {"show map", ""},
	    // Not a map the system knows: nothing is read there.
	    {"show map kdb_active", ""},
	    // Prefixes: two commands begin with wa, one with h (hwatch, which
	    // this processor cannot do).
	    {"wa", "Ambiguous\n"},
	    {"h kdb_active", "hardware watchpoint could not be set\n"},
	    {"dh kdb_active", "hardware watchpoint could not be deleted\n"},
	    // Kernel functions called with their arguments; "!" is call.
	    {"call fls(0x100)", "= 0x9\n"},
	    {"call no_poll(0, 5, 0)", "= 0x5\n"},
	    {"!ffs(8)", "= 0x4\n"},
	    {"call fls(1,2,3,4,5,6,7,8,9,0t10,0t11)", "Too many arguments (max 10)\n"},
	    {"call fls(1,", "Argument missing\n"},
	    {"call fls(1", "?\n"},
	    {"call", "Bad function\n"},
	    {"call nosuchsymbolanywhere(1)", "Symbol not found\n"},
	    // Only the start of a function the kernel linker names is called.
	    {"call kdb_active", "Bad function\n"},
	    {"call fls+1(1)", "Bad function\n"},
	};
	std::string typed;
	for (auto &c : cases)
		typed += c.first + "\n";
	typed += "helpme\nshow\nps\ntrace\nshow netisr\nshow object *kmem_object\nshow procvm\nshow vms\nshow allvms\nshow map/f *kernel_map\nc\nc\n";
	std::ofstream(input) << typed;
	kernel_run r = run_kernel(
	    {"--clock", "virtual", "--env", "init_path=/usr/tests/kdbenter", "--console-input", input}, -1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	EXPECT_NE(r.out.find("KDB: debugger backends: ddb gdb\nKDB: current backend: ddb\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("KDB: enter: sysctl debug.kdb.enter\n[thread pid 1 tid "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Breakpoint at   kdb_sysctl_enter+"), std::string::npos) << r.out;
	for (auto &c : cases)
		EXPECT_EQ(kdb_reply(r.out, c.first), c.second) << c.first;
	std::string help = kdb_reply(r.out, "helpme");
	EXPECT_EQ(help.find("    DDB Quick Help  \n"), 0u) << help;
	EXPECT_NE(help.find("step        s           continue    \nc           until       next        match       trace"),
	    std::string::npos)
	    << help;
	EXPECT_NE(kdb_reply(r.out, "show").find("netisr"), std::string::npos) << r.out;
	std::string ps = kdb_reply(r.out, "ps");
	EXPECT_EQ(ps.find("  pid   proc     uid  ppid  pgrp  flag   stat  wmesg    wchan  cmd\n"), 0u) << ps;
	EXPECT_NE(ps.find("[CPU 0] kdbenter\n"), std::string::npos) << ps;
	std::string trace = kdb_reply(r.out, "trace");
	EXPECT_EQ(trace.find("Tracing pid 1 tid "), 0u) << trace;
	EXPECT_NE(trace.find("\nkdb_sysctl_enter+"), std::string::npos) << trace;
	EXPECT_EQ(kdb_reply(r.out, "show netisr").find("CPU  Proto"), 0u) << r.out;
	// The kernel-memory object: anonymous, behind nothing.
	std::string object = kdb_reply(r.out, "show object *kmem_object");
	EXPECT_EQ(object.find("Object "), 0u) << object;
	EXPECT_NE(object.find(": type=0, size=0x"), std::string::npos) << object;
	EXPECT_NE(object.find("\n sref=0, backing_object(0)="), std::string::npos) << object;
	// The current process's space: its text from the program's file
	// (copy on write, not yet copied) with the file's pages, then the rest.
	std::string procvm = kdb_reply(r.out, "show procvm");
	EXPECT_EQ(procvm.find("p = 0x"), 0u) << procvm;
	EXPECT_NE(procvm.find("\nTask map 0x"), std::string::npos) << procvm;
	EXPECT_NE(procvm.find("\n  map entry 0x"), std::string::npos) << procvm;
	EXPECT_NE(procvm.find(" prot=5/7/copy, object=0x"), std::string::npos) << procvm;
	EXPECT_NE(procvm.find(", copy (needed)\n    Object 0x"), std::string::npos) << procvm;
	EXPECT_NE(procvm.find(": type=2, "), std::string::npos) << procvm;
	EXPECT_NE(procvm.find("\n      memory:=(off=0x0,page=0x"), std::string::npos) << procvm;
	std::string vms = kdb_reply(r.out, "show vms");
	EXPECT_EQ(vms.find("    vmspace=0x"), 0u) << vms;
	EXPECT_NE(vms.find("\n\tresident="), std::string::npos) << vms;
	EXPECT_NE(vms.find("\n\twired   =         0 (     0 pages)\n"), std::string::npos) << vms;
	EXPECT_NE(vms.find("\n\ttext    ="), std::string::npos) << vms;
	EXPECT_NE(vms.find("; bottom=0x"), std::string::npos) << vms;
	std::string allvms = kdb_reply(r.out, "show allvms");
	EXPECT_EQ(allvms.find("1: kdbenter\n" + vms), 0u) << allvms;
	EXPECT_NE(allvms.find("\nTotal resident="), std::string::npos) << allvms;
	// The kernel map in full: its submaps nested inside it.
	std::string kmap = kdb_reply(r.out, "show map/f *kernel_map");
	EXPECT_EQ(kmap.find("Task map 0x"), 0u) << kmap;
	EXPECT_NE(kmap.find(", share=0x"), std::string::npos) << kmap;
	EXPECT_NE(kmap.find("\n    Task map 0x"), std::string::npos) << kmap;
	EXPECT_NE(kmap.find(", wired, object=0x"), std::string::npos) << kmap;
	// "c" lets the program run on; its panic stops in the debugger again.
	EXPECT_NE(r.out.find("kdbenter: back from the debugger: ok\npanic: kdb_sysctl_panic\n"), std::string::npos)
	    << r.out;
	EXPECT_NE(r.out.find("KDB: enter: panic\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Breakpoint at   panic+"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Rebooting..."), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("kdbenter: FAILED"), std::string::npos) << r.out;
}

// The registers as variables: the stop's frame words are read and written,
// the modes' stack pointers (one page apart, as start-up allocated their
// stacks) only read; show registers lists them in that order. The
// loader's symbols are the table "elf", beside the kernel linker's "kld".
TEST(Kdb, RegisterVariablesAndTheSymbolTablesOnTheConsole)
{
	if (access(kdb_program("kdbenter").c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	temp_dir tmp;
	std::string input = tmp.path + "/typed";
	std::vector<std::pair<std::string, std::string>> cases = {
	    {"p/x $radix", "      10\n"},
	    {"p/x $abt_sp-$irq_sp", "    1000\n"},
	    {"p/x $und_sp-$abt_sp", "    1000\n"},
	    {"set $und_sp 1", "$und_sp cannot be written\n"},
	    {"set $r5 0x2a", ""},
	    {"p/x $r5+1", "      2b\n"},
	    {"print $nosuch", "Unknown variable\n"},
	    {"p/x elf:kdb_active-kld:kdb_active", "       0\n"},
	    {"print nosuch:kdb_active", "invalid symbol table name\n"},
	};
	std::string typed;
	for (auto &c : cases)
		typed += c.first + "\n";
	typed += "show registers\nc\nc\n";
	std::ofstream(input) << typed;
	kernel_run r = run_kernel(
	    {"--clock", "virtual", "--env", "init_path=/usr/tests/kdbenter", "--console-input", input}, -1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	for (auto &c : cases)
		EXPECT_EQ(kdb_reply(r.out, c.first), c.second) << c.first;
	std::string regs = kdb_reply(r.out, "show registers");
	size_t at = 0;
	for (const char *name : {"spsr ", "r0 ", "r5 ", "r12 ", "usr_sp ", "svc_lr ", "pc ", "und_sp ", "abt_sp ", "irq_sp "}) {
		size_t p = regs.find(std::string("\n") + name, at);
		if (at == 0 && regs.compare(0, strlen(name), name) == 0)
			p = 0;
		ASSERT_NE(p, std::string::npos) << name << "\n" << regs;
		at = p + 1;
	}
	EXPECT_NE(regs.find("r5                0x2a\n"), std::string::npos) << regs;
	EXPECT_NE(r.out.find("kdbenter: back from the debugger: ok\n"), std::string::npos) << r.out;
}

namespace {

// A packet as the peer sends it, with its checksum.
std::string gdb_packet(const std::string &payload)
{
	unsigned sum = 0;
	for (unsigned char c : payload)
		sum += c;
	char tail[4];
	snprintf(tail, sizeof(tail), "#%02x", sum & 0xFF);
	return "$" + payload + tail;
}

// The replies the stub sent, decoded from run-length form, in order.
std::vector<std::string> gdb_replies(const std::string &out)
{
	std::vector<std::string> replies;
	for (size_t at = out.find("||||$"); at != std::string::npos; at = out.find("||||$", at + 1)) {
		size_t end = out.find('#', at + 5);
		if (end == std::string::npos)
			break;
		std::string enc = out.substr(at + 5, end - at - 5), dec;
		for (size_t i = 0; i < enc.size(); i++) {
			if (enc[i] == '*' && !dec.empty() && i + 1 < enc.size()) {
				dec.append((size_t)(enc[i + 1] - 29), dec.back());
				i++;
			} else
				dec += enc[i];
		}
		replies.push_back(dec);
	}
	return replies;
}

} // namespace

TEST(Kdb, TheRemoteStubAnswersOnTheSerialLineAndDetachesToDdb)
{
	if (access(kdb_program("kdbenter").c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	temp_dir tmp;
	std::string input = tmp.path + "/typed";
	// ddb switches to the stub; the panic's stop is then the stub's. Every
	// reply is acknowledged with '+'; the bad packet is answered '-'.
	std::vector<std::string> requests = {"?", "qsThreadInfo", "qfThreadInfo", "qsThreadInfo", "qC", "Hg0",
	    "Hg-1", "Hg7fffffff", "m0,4", "M0,4:112233", "mzz", "g", "G00", "P0=1", "P0=01020304", "Z0,1,1",
	    "T0", std::string(200, 'A'), "P10=" + std::string(24, '0'), "P0=0102030", "P1a=00000000", "P0=0102030g",
	    "g"};
	std::string typed = "gdb\nc\n+";
	typed += "$?#00";                    // a bad checksum first
	for (auto &q : requests)
		typed += gdb_packet(q) + "+";
	typed += gdb_packet("D") + "+";
	std::ofstream(input) << typed;
	kernel_run r = run_kernel(
	    {"--clock", "virtual", "--env", "init_path=/usr/tests/kdbenter", "--console-input", input}, -1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	EXPECT_NE(r.out.find("KDB: debugger backends: ddb gdb\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("GDB: debug ports: uart\nGDB: current port: uart\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("db> gdb\nStep to enter the remote GDB backend.\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("GDB: packet has invalid checksum\n"), std::string::npos) << r.out;
	std::vector<std::string> got = gdb_replies(r.out);
	ASSERT_EQ(got.size(), requests.size() + 2) << r.out;
	EXPECT_EQ(got[0].substr(0, 5), "T05f:") << got[0];
	EXPECT_NE(got[0].find(";thread:"), std::string::npos) << got[0];
	std::string tid = got[0].substr(got[0].find(";thread:") + 8);
	tid.pop_back();
	std::vector<std::string> want = {"S05", "E06", "", "", "QC" + tid, "OK", "OK", "E02", "E05", "E05", "E16",
	    "", "E00", "E16", "OK", "", "E02", "", "OK", "E16", "E16", "E16", ""};
	for (size_t i = 0; i < requests.size(); i++) {
		if (requests[i] == "qfThreadInfo" || requests[i] == "qsThreadInfo") {
			if (i == 1)
				EXPECT_EQ(got[i + 1], "E06");
			else
				EXPECT_EQ(got[i + 1].substr(0, 1), "m") << requests[i] << ": " << got[i + 1];
			continue;
		}
		if (requests[i] == "g") {
			EXPECT_EQ(got[i + 1].size(), 336u) << got[i + 1];
			// After P0: r0 in memory order; the floating-point ones unknown.
			if (i + 1 == requests.size()) {
				EXPECT_EQ(got[i + 1].substr(0, 8), "01020304") << got[i + 1];
				EXPECT_EQ(got[i + 1].substr(128, 192), std::string(192, 'x')) << got[i + 1];
			}
			continue;
		}
		if (requests[i].size() == 200) {
			EXPECT_EQ(got[i + 1], "") << "a long unknown request";
			continue;
		}
		EXPECT_EQ(got[i + 1], want[i]) << requests[i];
	}
	EXPECT_EQ(got.back(), "OK");
	EXPECT_NE(r.out.find("Rebooting..."), std::string::npos) << r.out;
}

TEST(Kdb, TheConsolesInputEndingLeavesTheDebugger)
{
	if (access(kdb_program("kdbenter").c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	temp_dir tmp;
	std::string input = tmp.path + "/typed";
	std::ofstream(input) << "x/x kdb_active\n";
	kernel_run r = run_kernel(
	    {"--clock", "virtual", "--env", "init_path=/usr/tests/kdbenter", "--console-input", input}, -1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	EXPECT_EQ(kdb_reply(r.out, "x/x kdb_active"), "kdb_active:     1               \n");
	EXPECT_NE(r.out.find("kdbenter: back from the debugger: ok\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("KDB: enter: panic\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("Rebooting..."), std::string::npos) << r.out;
}

namespace {

// Every command typed at a prompt with the text up to the next prompt, in
// order (a run command's text holds what ran until the next stop).
std::vector<std::pair<std::string, std::string>> kdb_session(const std::string &out)
{
	std::vector<std::pair<std::string, std::string>> got;
	for (size_t at = out.find("db> "); at != std::string::npos;) {
		size_t eol = out.find('\n', at);
		if (eol == std::string::npos)
			break;
		size_t next = out.find("db> ", eol);
		got.emplace_back(out.substr(at + 4, eol - at - 4),
		    out.substr(eol + 1, next == std::string::npos ? std::string::npos : next - eol - 1));
		at = next;
	}
	return got;
}

int count_of(const std::string &text, const std::string &what)
{
	int n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

} // namespace

// usr/tests/kdbbreak stops in the debugger, which plants a breakpoint on
// the getpid system call (every second arrival) and watches the secure-
// console flag; the program's getpid, sysctl write and second getpid reach
// them in turn; the last stop deletes both, and the program ends.
TEST(Kdb, BreakpointsStepsAndWatchpointsStopTheKernelWhereItRuns)
{
	if (access(kdb_program("kdbbreak").c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	temp_dir tmp;
	std::string input = tmp.path + "/typed";
	// One regular expression a reply, in the order typed (the console
	// expands tabs).
	std::vector<std::pair<std::string, std::string>> cases = {
	    // The program's first stop (debug.kdb.enter).
	    {"set $lines 0t200", ""},
	    {"break sys_getpid,2", ""},
	    {"break sys_getpid", "Already set\\.\n"},
	    {"watch secureconsole", ""},
	    {"watch secureconsole", "Already set\\.\n"},
	    {"watch 0", "Cannot watch that range\\.\n"},
	    // The stopped thread's record is in the memory window (kernel
	    // heap and stacks), which is not watched.
	    {"watch *kdb_thread", "Cannot watch that range\\.\n"},
	    {"watch secureconsole 1000000", "Cannot watch that range\\.\n"},
	    {"hwatch secureconsole", "hardware watchpoint could not be set\n"},
	    {"show breaks", " Map      Count    Address\n\\* *[0-9a-f]+ +2    sys_getpid\n"},
	    {"show watches", " Map        Address  Size\n\\* *[0-9a-f]+  +[0-9a-f]+  4\n"},
	    // The first getpid passes the breakpoint; the sysctl write stops
	    // before it changes the flag.
	    {"c", "kdbbreak: getpid 1\n\\[thread pid 1 tid [0-9]+ \\]\nStopped at +[^\n]+\n"},
	    {"trace", "Tracing pid 1 tid [0-9]+ td 0x[0-9a-f]+\n(.*\n)*sysctl_handle_int\\+0x[0-9a-f]+ at 0x[0-9a-f]+\n(.*\n)*"
		      "sys___sysctl\\+(.*\n)*"},
	    {"dwatch secureconsole+2", ""},
	    {"dwatch secureconsole", "Not set\\.\n"},
	    {"show watches", "No watchpoints set\n"},
	    // The write goes through; the second getpid stops at the
	    // function's first instruction, and the count starts again.
	    {"c", "kdbbreak: secureconsole 1\n\\[thread pid 1 tid [0-9]+ \\]\nBreakpoint at +sys_getpid: +[^\n]+\n"},
	    {"show breaks", " Map      Count    Address\n\\* *[0-9a-f]+ +2    sys_getpid\n"},
	    {"trace", "Tracing pid 1 tid [0-9]+ td 0x[0-9a-f]+\nsys_getpid at 0x[0-9a-f]+\n(.*\n)*swi_dispatch\\+(.*\n)*"},
	    {"trace ,1", "Tracing pid 1 tid [0-9]+ td 0x[0-9a-f]+\nsys_getpid at 0x[0-9a-f]+\n"},
	    {"trace ,2", "Tracing pid 1 tid [0-9]+ td 0x[0-9a-f]+\nsys_getpid at 0x[0-9a-f]+\n"
			 "[a-z_]+\\+0x[0-9a-f]+ at 0x[0-9a-f]+\n"},
	    {"trace ,0", "Tracing pid 1 tid [0-9]+ td 0x[0-9a-f]+\n"},
	    {"step", "\\[thread pid 1 tid [0-9]+ \\]\nStopped at +sys_getpid\\+0x[0-9a-f]+: +[^\n]+\n"},
	    // Four instructions printed as stepped, the stop after the fifth.
	    {"step/p,5", "( +sys_getpid\\+0x[0-9a-f]+: +[^\n]+\n){4}\\[thread pid 1 tid [0-9]+ \\]\nStopped at +"
			 "sys_getpid\\+0x[0-9a-f]+: +[^\n]+\n"},
	    // To the function's own return (its first byte, 0xc3, is the
	    // low byte of the word shown), printing the calls and returns met
	    // on the way.
	    {"next/p", "(\\[after +[0-9]+\\]     [^\n]+\n)+After [0-9]+ instructions \\(0 loads, 0 stores\\),\n"
		       "\\[thread pid 1 tid [0-9]+ \\]\n"
		     "Stopped at +sys_getpid\\+0x[0-9a-f]+: +\\.word +0x[0-9a-f]*c3\n"},
	    {"c", "kdbbreak: getpid 1\n(.*\n)*Breakpoint at +kdb_sysctl_enter\\+[^\n]+\n"},
	    // The last stop deletes them all.
	    {"delete sys_getpid", ""},
	    {"delete sys_getpid", "Not set\\.\n"},
	    {"show breaks", "No breakpoints set\n"},
	    {"c", "kdbbreak: getpid 1\nkdbbreak: secureconsole 1\nkdbbreak: done\n(.*\n)*"},
	};
	std::string typed;
	for (auto &c : cases)
		typed += c.first + "\n";
	std::ofstream(input) << typed;
	kernel_run r = run_kernel(
	    {"--clock", "virtual", "--env", "init_path=/usr/tests/kdbbreak", "--console-input", input}, -1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	if (r.out.find("Run control is not available on this host.") != std::string::npos)
		GTEST_SKIP() << "this host cannot trap and trace the kernel's code";
	std::vector<std::pair<std::string, std::string>> got = kdb_session(r.out);
	ASSERT_EQ(got.size(), cases.size()) << r.out;
	for (size_t i = 0; i < cases.size(); i++) {
		EXPECT_EQ(got[i].first, cases[i].first) << r.out;
		EXPECT_TRUE(std::regex_match(got[i].second, std::regex(cases[i].second))) << i << ": " << cases[i].first
											    << "\n" << got[i].second;
	}
	// Each stop says where the kernel stopped once; nothing stops after
	// the deletions, and the program ends normally.
	EXPECT_EQ(count_of(r.out, "Stopped at ") + count_of(r.out, "Breakpoint at "), 7) << r.out;
	EXPECT_EQ(count_of(r.out, "kdbbreak: getpid 1\n"), 3) << r.out;
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
}

// Threads other than the stopped one are traced from their last switch:
// the frames above it down to the thread's start; one that never ran
// stands at its first code. "show threads" gives each its first frame;
// "show pcpu" the processor's record.
TEST(Kdb, OtherThreadsAreTracedFromTheirLastSwitch)
{
	if (access(kdb_program("kdbenter").c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	temp_dir tmp;
	std::string input = tmp.path + "/typed";
	// Thread 100001 is the first kernel thread start-up makes (its event
	// thread, asleep in its queue).
	std::ofstream(input)
	    << "set $lines 10000\nshow threads\ntrace 100001\ntrace 100001,1\ntrace 100001,0\nalltrace\nshow pcpu\nshow pcpu 3\nc\nc\n";
	kernel_run r = run_kernel(
	    {"--clock", "virtual", "--env", "init_path=/usr/tests/kdbenter", "--console-input", input}, -1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	std::string threads = kdb_reply(r.out, "show threads");
	EXPECT_TRUE(std::regex_search(threads, std::regex("\n  100001 \\(0x[0-9a-f]+\\)  sched_switch\\+0x[0-9a-f]+ at 0x")))
	    << threads;
	EXPECT_TRUE(std::regex_search(threads, std::regex("\\)  db_trace_thread\\+0x[0-9a-f]+ at 0x"))) << threads;
	EXPECT_EQ(threads.find("***"), std::string::npos) << threads;
	std::string all = kdb_reply(r.out, "trace 100001");
	EXPECT_TRUE(std::regex_match(all, std::regex("Tracing pid [0-9]+ tid 100001 td 0x[0-9a-f]+\nsched_switch\\+0x[0-9a-f]+ at "
	                                             "0x[0-9a-f]+\nmi_switch\\+(.*\n)*fork_exit\\+(.*\n)*")))
	    << all;
	std::string one = kdb_reply(r.out, "trace 100001,1");
	EXPECT_TRUE(std::regex_match(one, std::regex("Tracing pid [0-9]+ tid 100001 td 0x[0-9a-f]+\nsched_switch\\+0x[0-9a-f]+ at "
	                                             "0x[0-9a-f]+\n")))
	    << one;
	EXPECT_TRUE(std::regex_match(kdb_reply(r.out, "trace 100001,0"), std::regex("Tracing pid [0-9]+ tid 100001 td 0x[0-9a-f]+\n")));
	std::string every = kdb_reply(r.out, "alltrace");
	EXPECT_NE(every.find("\nmi_switch+"), std::string::npos) << every;
	EXPECT_NE(every.find(" td 0x"), std::string::npos) << every;
	// The processor record: the stopped thread is the current one.
	std::string pcpu = kdb_reply(r.out, "show pcpu");
	EXPECT_TRUE(std::regex_match(pcpu, std::regex("cpuid        = 0\ncurthread    = 0x[0-9a-f]+: pid 1 \"kdbenter\"\n"
	                                              "curpcb       = 0x[0-9a-f]+\n(.*\n)*idlethread   = 0x[0-9a-f]+: pid [0-9]+ \"idle\"\n")))
	    << pcpu;
	EXPECT_EQ(kdb_reply(r.out, "show pcpu 3"), "CPU 3 not found\n");
}
