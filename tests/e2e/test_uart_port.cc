// The board's serial port on build/kernel: uart0 probes the 16550 register
// file of the machine as a 16550 and attaches as a terminal, and
// usr/tests/uartport, process 1, opens /dev/ttyu0, sets its modes, writes
// a line (the console's output carries it) and reads the console's input
// through it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/e2e/kernel_process.h"

namespace {

std::string usr_program(const char *name) { return std::string(BUILD_DIR) + "/usr/tests/" + name; }

} // namespace

TEST(UartPort, AttachesAsA16550OnTheInternalBus)
{
	kernel_run r = run_kernel({"--clock", "virtual", "--halt-after-boot"});
	EXPECT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("\nuart0: <16550 or compatible> at mem 0xf1012000-0xf101201f irq 33 on mbus0\n"),
	    std::string::npos)
	    << r.out;
	// The second row has no register file behind it: its probe fails.
	EXPECT_EQ(r.out.find("uart1:"), std::string::npos) << r.out;
}

TEST(UartPort, AProgramSetsTheLineAndReadsAndWritesThroughIt)
{
	if (access(usr_program("uartport").c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	temp_dir tmp;
	std::string input = tmp.path + "/typed";
	std::ofstream(input) << "uartport typed\n";
	kernel_run r = run_kernel(
	    {"--clock", "virtual", "--env", "init_path=/usr/tests/uartport", "--console-input", input}, -1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	for (const char *line : {"ttyu0, cuau0 and their init and lock nodes: ok", "/dev/ttyu0 opens: ok",
		     "open: DTR and RTS up, carrier seen: ok",
		     "19200, 7 bits, even parity, 2 stop bits, RTS and CTS flow: ok", "read back as set: ok",
		     "50 baud: no divisor of the clock fits: EINVAL: ok",
		     "input speed other than the output's: EINVAL: ok", "TIOCMBIC DTR: DTR down, RTS up: ok",
		     "uartport line out", "a line read: ok", "speed 0: DTR and RTS dropped: ok", "uartport: ok"})
		EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << "no \"" << line << "\"\n"
		                                                                          << r.out;
	EXPECT_EQ(r.out.find(": FAILED\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
}

// The console (and the debug port) follow the loader's description: a UART
// described there is the console's system device, run through its class until uart0 attaches
// and binds it; a description without an address leaves the board's own
// line (the host terminal), which no port of the tree is. Either way every
// line of the boot reaches the console and the halt prompt does not wait
// for a key that cannot come.
TEST(UartPort, TheConsoleIsTheUartTheDescriptionNames)
{
	// A rate not given, or not on a standard step, is the one the boot
	// loader left in the divisor (115200 at the 200 MHz clock, as near as
	// the divisor comes).
	struct {
		const char *desc;
		const char *said;          // null: not bound to uart0
	} cases[] = {
	    {"hw.uart.console=mm:0xf1012000,rs:2,xo:200000000,br:115200,pa:none", "uart0: console (115200,n,8,1)"},
	    {"hw.uart.console=mm:0xf1012000,rs:2,xo:200000000", "uart0: console (114678,n,8,1)"},
	    {"hw.uart.console=mm:0xf1012000,rs:2,xo:200000000,br:1000", "uart0: console (114678,n,8,1)"},
	    {"hw.uart.console=mm:0xf1012000,rs:2,xo:200000000,br:9600,pa:even,db:7", "uart0: console (9600,e,7,1)"},
	    {"hw.uart.dbgport=mm:0xf1012000,rs:2,xo:200000000,br:115200", "uart0: debug port (115200,n,8,1)"},
	    {"hw.uart.console=br:9600", nullptr},
	    {"hw.uart.console=mm:0xf1012000;br:9600", nullptr},
	};
	for (auto &c : cases) {
		kernel_run r = run_kernel({"--clock", "virtual", "--halt-after-boot", "--env", c.desc});
		EXPECT_EQ(r.status, 0) << c.desc << "\n" << r.out;
		EXPECT_NE(r.out.find("\nuart0: <16550 or compatible> at mem 0xf1012000-0xf101201f irq 33 on mbus0\n"),
		    std::string::npos)
		    << c.desc << "\n" << r.out;
		EXPECT_NE(r.out.find("\nThe operating system has halted.\n"), std::string::npos) << c.desc << "\n" << r.out;
		if (c.said != nullptr)
			EXPECT_NE(r.out.find(std::string("\n") + c.said + "\n"), std::string::npos) << c.desc << "\n" << r.out;
		else
			EXPECT_EQ(r.out.find("\nuart0: console ("), std::string::npos) << c.desc << "\n" << r.out;
	}
}
