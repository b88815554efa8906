// File associations and the policy engine on build/kernel:
// usr/tests/policyeng runs as process 1, loads associations for copies of
// itself through /dev/fileassoc and runs them marked; here the lines it
// wrote and the engine's message about the copy without an origin id.
#include "tests/e2e/kernel_process.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Boots one kernel with the test program as its init, lets the run end, and then judges it purely
// from the text captured in r.out. The checks are EXPECTs, so a single run reports every missing
// line, each with the whole output.
TEST(PolicyEng, AssociationsLoadedThenMarkedProgramsEnforced)
{
	std::string prog = std::string(BUILD_DIR) + "/usr/tests/policyeng";
	// This looks in the host's build tree, while init_path below is the path inside the kernel;
	// both must name the same program.
	if (access(prog.c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	kernel_run r = run_kernel({"--clock", "virtual", "--env", "init_path=/usr/tests/policyeng"}, -1, 0, 240000);
	// Must come before the line checks: with no emulator the program cannot run, and every
	// expected line would count as missing.
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// The newlines on both sides demand a whole line, so a longer line ending in "both ids: ok"
	// does not count. Order is not checked, as each search starts at the beginning.
	for (const char *line : {"a mount without a table: ENOTDIR: ok", "the table of the mount, once: ok",
		     "a name not registered: ENOATTR: ok", "a second add: EEXIST: ok", "a replace, read back: ok",
		     "length 0 removes the value: ok", "identities of the wrong length: EINVAL: ok",
		     "a value above 2048 bytes: EINVAL: ok", "a command not served: ENODEV: ok",
		     "a capability whose limits lie in its own record: EINVAL: ok", "a provider id by its alias: ok",
		     "a provider without an origin: EPERM at exec: ok", "both ids: ok",
		     "both ids without a role: runs, not enforced: ok", "marked, then a plain exec: still marked, its id ENOENT: ok", "origin and process filters on one child: ok", "no such process: ESRCH: ok",
		     "origin: bits 0x2 with data 0x1000 seen; 0x4 and the signal not: ok", "process: the exec alone: ok",
		     "data with the top bit: an origin event, no exit; bits 0x40: EINVAL: ok", "the marked poster: ok",
		     "its exit: the process filter's; the origin note ends: ok", "the role, the capability and the resource: ok",
		     "enforced: stack limit 8388608, the low port bound, no raw socket, its ids in procfs: ok", "procfs on /proc: ok",
		     "a plain copy: the low port refused: ok", "delete removes all the file's values: ok",
		     "and its program runs unenforced: ok", "provider 0x8001 registered, once: ok",
		     "its uid starts at 39: ok", "a uid above 65063: EINVAL; 65001 taken: ok", "the run-as copies: ok",
		     "provider 0x8001: runs as 65001, groups 39 and 73: ok", "provider 0x8002 not registered: runs as 39: ok",
		     "provider 0x0001: the ids stay: ok", "policyeng: ok"})
		EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << "no \"" << line << "\"\n"
											 << r.out;
	// Catches a failed step that the list above does not name.
	EXPECT_EQ(r.out.find(": FAILED\n"), std::string::npos) << r.out;
	// The match stops at "dev=", leaving the device value unchecked.
	EXPECT_NE(r.out.find("policy-eng: no origin ID for file='/tmp/pe/noorigin' dev="), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(" uid=0 pid="), std::string::npos) << r.out;
	// Signal 0 with exit 0 means the program returned success by itself rather than being killed.
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
}

} // namespace
