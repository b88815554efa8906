// ARM programs of usr/ run as process 1 on build/kernel: the processor's
// user mode on the emulator, system calls through the software interrupt,
// faults as signals.
#include "tests/e2e/kernel_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

std::string usr_program(const char *name) { return std::string(BUILD_DIR) + "/usr/tests/" + name; }

// Skips when the cross tools were missing at build time.
bool have_usr_programs(void) { return access(usr_program("hello").c_str(), R_OK) == 0; }

TEST(UserMode, ProgramsAreArmEabi5SoftFloat)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	for (const char *name : {"hello", "segv", "textstore", "undef"}) {
		program_run r = run_program("/usr/bin/readelf", {"-h", usr_program(name)});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find("ELF32"), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("Machine:                           ARM"), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("Version5 EABI"), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("soft-float ABI"), std::string::npos) << r.out;
	}
}

// Process 1's end is the system's: its status is in the panic's line.
TEST(UserMode, InitProgramsRunToTheirEnd)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	struct {
		const char *path;
		const char *console;     // a line the program makes, or null
		const char *end;
	} cases[] = {
		{"/usr/tests/hello", "\nhello\n", "init died (signal 0, exit 0)"},
		{"/usr/tests/segv", nullptr, "init died (signal 11, exit 0)"},
		{"/usr/tests/textstore", nullptr, "init died (signal 11, exit 0)"},
		{"/usr/tests/undef", nullptr, "init died (signal 4, exit 0)"},
	};
	for (const auto &c : cases) {
		kernel_run r = run_kernel({"--clock", "virtual", "--env", std::string("init_path=") + c.path});
		if (r.out.find("no processor emulator for user mode") != std::string::npos)
			GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
		EXPECT_NE(r.out.find(c.end), std::string::npos) << c.path << "\n" << r.out;
		EXPECT_NE(r.out.find("panic: Going nowhere without my init!"), std::string::npos) << r.out;
		if (c.console != nullptr)
			EXPECT_NE(r.out.find(c.console), std::string::npos) << c.path << "\n" << r.out;
		else
			EXPECT_EQ(r.out.find("hello"), std::string::npos) << r.out;
	}
}

} // namespace
