// The board's own devices on build/kernel: the system logic (on I2C on the
// zt1100 boards, a window on the internal bus on the zt1400 ones), the
// reset device, the PoE manager and the front-panel button, driven by
// usr/tests/boarddev as process 1 on each board family; and the ways the
// logic ends the machine: the system reset line, the watchdog after a
// hang, and the power-off of a frozen board. (The internal bus's logic row
// is unit 0 on every board, so the logic on I2C is syspld1.)
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <unistd.h>

#include "tests/e2e/kernel_process.h"

namespace {

std::string usr_program(const char *name) { return std::string(BUILD_DIR) + "/usr/tests/" + name; }
bool have_usr_programs(void) { return access(usr_program("boarddev").c_str(), R_OK) == 0; }
bool no_emulator(const kernel_run &r) { return r.out.find("no processor emulator for user mode") != std::string::npos; }

} // namespace

// SIGUSR1 presses the button once the program waits for it; the boards
// without a button never ask.
TEST(BoardDevices, EachBoardFamilyDrivesItsOwnDevices)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	const struct {
		const char *board;
		std::vector<const char *> lines;
	} cases[] = {
		{"536", {"\nsyspld1: <SYSPLD> on i2c0\n", "\npoe0: <POE> on i2c0\n", "\nboarddev: RE type 68\n",
			    "\npoe: echoes 2 to 254, then 1 and 2: ok\n", "\nbutton: one byte, the key: ok\n"}},
		{"537", {"\nsyspld1: <SYSPLD> on i2c0\n", "\npoe: no node on this board: ok\n",
			    "\nrstdev: a logic line asserted reads 1: ok\n", "\nbutton: one press, one report: ok\n"}},
		{"54e", {"\nsyspld1: <SYSPLD> on i2c0\n", "\nboarddev: RE type 123\n", "\npoe: reset: ok\n",
			    "\nbutton: the press made it readable: ok\n"}},
		{"9ed", {"\nsyspld0: <SYSPLD> at mem 0xf10d0000-0xf10d0fff on mbus0\n", "\nboarddev: RE type 116\n",
			    "\nsyspld: id 0xBAEB is not on this board: EINVAL: ok\n", "\npoe: the echo starts again at 1: ok\n",
			    "\nrstdev: a pulse ends released: ok\n"}},
	};
	for (const auto &c : cases) {
		kernel_run r = run_kernel({"--clock", "virtual", "--board", c.board, "--env", "init_path=/usr/tests/boarddev"}, 0,
		    SIGUSR1, 240000, "button: waiting for a press");
		if (no_emulator(r))
			GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
		for (const char *line : c.lines)
			EXPECT_NE(r.out.find(line), std::string::npos) << c.board << ": no " << line << "\n" << r.out;
		EXPECT_EQ(r.out.find(": FAILED\n"), std::string::npos) << c.board << "\n" << r.out;
		EXPECT_NE(r.out.find("\nboarddev: ok\n"), std::string::npos) << c.board << "\n" << r.out;
		EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << c.board << "\n" << r.out;
	}
}

// The zt1100 logic kicks its watchdog by a GPIO line, the zt1400 one by a
// register bit: a hang stops both, and the board resets as the watchdog
// ends it (exit 5); the system reset line ends it as a reboot does (3);
// a frozen board's reboot switches it off (0).
TEST(BoardDevices, TheLogicResetsOrSwitchesTheBoardOff)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	const struct {
		const char *board, *action;
		int status;
		const char *said, *unsaid;
	} cases[] = {
		{"536", "reset", 3, "boarddev: pulsing the system reset", "still running"},
		{"9ed", "reset", 3, "boarddev: pulsing the system reset", "still running"},
		{"536", "hang", 5, "kernel: the board was reset by its watchdog", "still running"},
		{"9ed", "hang", 5, "kernel: the board was reset by its watchdog", "still running"},
		{"536", "freeze", 0, "Triggering freezing circuitry...\n", "still running"},
		{"9ed", "freeze", 0, "kernel: the board was switched off by its logic", "The operating system has halted"},
	};
	for (const auto &c : cases) {
		kernel_run r = run_kernel({"--clock", "virtual", "--board", c.board, "--env", "init_path=/usr/tests/boarddev",
		    "--env", std::string("boarddev.action=") + c.action}, -1, 0, 240000);
		if (no_emulator(r))
			GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
		std::string all = r.out + r.err;
		EXPECT_EQ(r.status, c.status) << c.board << " " << c.action << "\n" << all;
		EXPECT_NE(all.find(c.said), std::string::npos) << c.board << " " << c.action << "\n" << all;
		EXPECT_EQ(all.find(c.unsaid), std::string::npos) << c.board << " " << c.action << "\n" << all;
	}
}
