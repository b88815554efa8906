// The label system calls on build/kernel with no security policy: the
// program usr/tests/maclabels runs as process 1 and checks each answer.
#include "tests/e2e/kernel_process.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Runs the program once as init and judges it only by the text the run leaves in r.out. Both skips
// come before the first expectation, so a host lacking a tool reports a skip, not a failure.
TEST(MacLabels, CallsWithoutAPolicyRefuseEveryElement)
{
	std::string prog = std::string(BUILD_DIR) + "/usr/tests/maclabels";
	// Looked up on the host under BUILD_DIR, while init_path below names the same program as the
	// kernel sees it. Reading is enough, as the host never executes it.
	if (access(prog.c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	kernel_run r = run_kernel({"--clock", "virtual", "--env", "init_path=/usr/tests/maclabels"}, -1, 0, 240000);
	// Only the run's own output tells this, so the check follows the run; without it every line
	// below would be reported missing.
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// The newlines on both sides force whole-line matches: "8193: EINVAL: ok" is also the tail of
	// "with buflen 8193: EINVAL: ok", which could otherwise stand in for it. Each search starts at
	// the beginning of the output, so order is not checked.
	for (const char *line : {"an optional element no policy owns: the empty text, one NUL out: ok",
		     "a required one: EINVAL, nothing copied out: ok", "three optional ones: the empty text: ok",
		     "an empty list: EINVAL: ok", "buflen 8192 is taken: ok", "8193: EINVAL: ok",
		     "a list longer than buflen: ENAMETOOLONG: ok", "an unmapped list: EFAULT: ok",
		     "an unmapped request: EFAULT: ok", "texts no policy takes: EINVAL: ok", "the caller by its id: ok",
		     "no such process: ESRCH before the list is read: ok", "init by its id: ok", "a pipe's label: ok",
		     "a pipe relabel no policy takes: EINVAL: ok", "a kqueue has no label: EINVAL: ok",
		     "nor is one set: EINVAL: ok", "a closed descriptor: EBADF: ok", "a socket's label: ok", "its label by option: ok", "its peer's by option: ok",
		     "a required element by option: EINVAL: ok", "a socket relabel no policy takes: EINVAL: ok",
		     "a short request: EINVAL: ok", "the peer's is not set: ENOPROTOOPT: ok",
		     "a file's label by descriptor: ok", "by path: ok", "by path, not following a link: ok",
		     "a required element of a file: EINVAL: ok", "a missing file: ENOENT: ok",
		     "a file relabel no policy takes: EINVAL: ok", "the text is read before the path: EINVAL: ok",
		     "a call to no policy: ENOSYS: ok", "a 32-character name: ENAMETOOLONG: ok",
		     "an unmapped name: EFAULT: ok", "the audit calls: ENOSYS: ok", "and no SIGSYS: ok",
		     "an exec with a label no policy takes: EINVAL: ok", "with buflen 8193: EINVAL: ok",
		     "four label slots: ok", "every switch on at boot: ok", "revocation by copy-on-write off: ok",
		     "a switch turned off: ok", "the label calls do not depend on it: ok", "maclabels: ok"})
		EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << "no \"" << line << "\"\n"
											 << r.out;
	// Catches a failed check whose line is not in the list above.
	EXPECT_EQ(r.out.find(": FAILED\n"), std::string::npos) << r.out;
	// A clean exit of process 1 also ends the run, so this text is expected; another signal or
	// exit code fails here even if every line was printed.
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
}

} // namespace
