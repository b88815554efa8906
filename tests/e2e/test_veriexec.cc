// Verified execution on build/kernel: usr/tests/veriexec runs as process 1,
// loads fingerprints through /dev/veriexec and checks the answers of execs,
// opens, the policy call and the device under each state; here the lines it
// wrote and the kernel's messages about the files it ran.
#include "tests/e2e/kernel_process.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Naming the test program in init_path makes it process 1, so the kernel run ends when that
// program does. The caller gets the finished run with its whole output and has no session to stop.
kernel_run run_veriexec()
{
	return run_kernel({"--clock", "virtual", "--env", "init_path=/usr/tests/veriexec"}, -1, 0, 240000);
}

// Works from the text of a finished run, so it can be asked only after run_veriexec. *why is
// written only when the answer is true; on false it keeps what it held.
bool skip_reason(const kernel_run &r, std::string *why)
{
	// The match is on the exact wording: if the message were reworded, the test would fail on
	// missing lines instead of being skipped.
	if (r.out.find("no processor emulator for user mode") != std::string::npos) {
		*why = "libunicorn missing (tools/install-deps.sh)";
		return true;
	}
	return false;
}

TEST(Veriexec, LoadsThenChecksExecsAndOpensUnderEachState)
{
	std::string prog = std::string(BUILD_DIR) + "/usr/tests/veriexec";
	// Checked before the kernel starts, so a tree without usr/ costs no run. Reading is enough,
	// since the host does not execute the program itself.
	if (access(prog.c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	kernel_run r = run_veriexec();
	std::string why;
	// This has to come before the expectations: with no emulator the program prints nothing, and
	// each expected line would count as a failure.
	if (skip_reason(r, &why))
		GTEST_SKIP() << why;
	// Each text must fill a whole line, as a newline is put on both sides: "the entries: ok" is
	// not found in "all the entries: ok". Searches start at the top of the output, so the order of
	// the lines is not checked. EXPECT lets one run report every missing line.
	for (const char *line : {"nothing loaded: state 0, the empty text: ok",
		     "active or enforce before a load: EINVAL, state 0: ok", "a command not served: ENODEV: ok",
		     "debug level 0: raised to 1: ok", "debug level 5: set to 5: ok", "the debug sysctl follows: ok",
		     "debug clear: 0: ok", "state 0: a file without an entry runs: ok",
		     "state 0: an open for writing: ok", "a policy call other than 1: EOPNOTSUPP: ok",
		     "the policy call on a pipe: EINVAL: ok", "on a closed descriptor: EBADF: ok",
		     "state 0: the policy call allows: ok",
		     "an entry for a symbolic link: not opened, nothing loaded: ok",
		     "a record whose path has no end: EINVAL: ok", "a type no module has: 0, and loaded: ok",
		     "the state text: loaded: ok", "the entries: ok", "loaded, not active: a mismatching file runs: ok",
		     "run again: still loaded: ok", "active: loaded active: ok", "active: a matching file runs: ok",
		     "active: a mismatching file runs, logged: ok", "and again with the mismatch recorded: ok",
		     "active: a file without an entry runs, logged: ok",
		     "active: an interpreter-only file run directly runs, logged: ok",
		     "and as a script's interpreter: ok",
		     "a program not trusted: the device refuses it every command: ok",
		     "a fingerprinted file opened for writing: EPERM: ok",
		     "a file without an entry opened for writing: ok", "a file the open creates: ok",
		     "a verified open of a verified file: ok", "of a file without an entry: EAUTH: ok",
		     "the policy call on verified files: ok", "on an interpreter-only file: logged: ok",
		     "the right fingerprint replaces the wrong one: ok", "enforce: loaded active enforce: ok",
		     "enforce: a matching file runs: ok", "a replaced fingerprint is checked again: ok",
		     "enforce: a mismatching file: EAUTH: ok", "and with the mismatch recorded: ok",
		     "enforce: a file without an entry: EAUTH: ok",
		     "enforce: an interpreter-only file run directly: EPERM: ok",
		     "as a script's interpreter it runs: ok", "the policy call on it: EPERM: ok",
		     "on a file without an entry: EAUTH: ok", "an image open for writing: EPERM: ok",
		     "an image with no memory-disk ISO 9660 mount: ENOENT: ok", "securelevel 1: ok",
		     "securelevel 1: a load: EPERM: ok", "a replacing load once loaded: ok", "which runs: ok",
		     "locked: all four words: ok", "locked: both loads: EPERM: ok", "veriexec: ok"})
		EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << "no \"" << line << "\"\n"
											 << r.out;
	// The list above proves only presence. This also catches a failed check whose line is not in
	// the list.
	EXPECT_EQ(r.out.find(": FAILED\n"), std::string::npos) << r.out;
	// The policy's messages name the file, and the direct run its parents.
	for (const char *text : {"veriexec: fingerprint for file='/tmp/ve/bad' fsid=",
		     "veriexec: no fingerprint for file='/tmp/ve/noentry' fsid=",
		     "veriexec: no fingerprint for file='/tmp/ve/untrusted' fsid=",
		     "Talvo MAC/veriexec: attempted direct execution of file='/tmp/ve/indirect' fsid=", " ppid=1 gppid=0\n",
		     "Security policy loaded: Talvo MAC/veriexec (mac_veriexec)",
		     "MAC/veriexec fingerprint module loaded: SHA256", "MAC/veriexec fingerprint module loaded: SHA1"})
		EXPECT_NE(r.out.find(text), std::string::npos) << "no \"" << text << "\"\n" << r.out;
	// Only the end of the message is matched, so this does not tie the mismatch to a particular
	// file.
	EXPECT_NE(r.out.find("does not match loaded value\n"), std::string::npos) << r.out;
	// Process 1 ending is reported as a death even on success: signal 0 and exit 0 mean it
	// returned zero and was not killed midway.
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
}

} // namespace
