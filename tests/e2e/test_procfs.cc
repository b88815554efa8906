// The process file system on build/kernel: a program run as process 1
// mounts it and reads and writes its own process's files and other
// processes', as the superuser and as another user.
#include "tests/e2e/kernel_process.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs build/kernel once with the procfs test program as init and judges the run only from the
// text it prints. The host side first checks that the program was built, then boots the kernel,
// then searches the captured output. Each check in the program reports itself as one line ending
// in ": ok", and those texts are the whole contract between the two sides. A missing program or
// emulator skips the test instead of failing it.
std::string procfs_usr_program(const char *name) { return std::string(BUILD_DIR) + "/usr/tests/" + name; }

TEST(Procfs, ProcessFilesAsTheirRulesSay)
{
	// This looks at the host's path under BUILD_DIR, while init_path below names the program
	// without that prefix.
	if (access(procfs_usr_program("procfs").c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	kernel_run r = run_kernel({"--clock", "virtual", "--env", "init_path=/usr/tests/procfs"}, -1, 0, 240000);
	// Only the run's own output tells that the emulator is missing, so this comes after the run.
	// It must stay ahead of the searches below, which would otherwise all fail.
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// Entries are matched byte for byte, without their ": ok", so a reworded check in the program
	// must be changed here too. Their order is not tested.
	const std::vector<const char *> lines = {
		"procfs mounted", "its type and source are procfs", "a system process has no file, mem or note",
		"the child's checks held", "curproc: its own pid",
		"status: name, pid, parent", "status: the ids, no jail", "rlimit: 13 lines, -1 for what is infinite",
		"etype: the ABI's name", "cmdline: the saved strings with their NULs", "file: the executable's path",
		"cmdline: another's saved strings", "cmdline: strings too long to save, from its memory",
		"map: its lines in one read", "map: at offset 5, end of file", "map: into 10 bytes: EFBIG",
		"map: the data's line, writable, resident, its own pages",
		"map: the text's line, read and execute, the program's file",
		"a read of 5 bytes gives 4", "past 128 KiB: EIO", "an empty read: nothing",
		"an open with a lock: EOPNOTSUPP", "pids past 99999, not decimal, or of no process: ENOENT",
		"leading zeros find the pid", "a process's .. is the root", "the root's .. leaves the mount",
		"remove, rename, setattr: EOPNOTSUPP", "a new name is not found", "modes by node, owned by the process's user",
		"the root lists . and .. as number 2", "its own directory (number x 100000 + pid) and curproc",
		"a process's directory lists its files", "readdir into 20 bytes: EINVAL", "readdir from 16: EINVAL",
		"note: a read is EBADF", "note: a write is EOPNOTSUPP",
		"ctl of its own: unknown texts, attach, run, detach", "attach of a child", "attached again: EBUSY",
		"run of a traced child that is not stopped: EBUSY", "detach", "wait: it stops",
		"run of an untraced child: EBUSY", "cont: a signal by name", "kill with a newline: SIGKILL",
		"mem: the other process's copy of a word", "mem: flags set and read back",
		"mem: stop events set and cleared, the status",
		"mem: CONT 129 of a process not stopped at an event: 0", "mem: another command: ENOTTY",
		"mem: lingering flags outlive the last close", "its files are its user's", "regs: 68 bytes, its pc and sp", "regs of a running process: EBUSY",
		"dbregs of a running process: written", "fpregs: 100 bytes of zeros", "regs of a stopped process: written back", "term: SIGTERM",
		"a dead process's open file reads no more", "nor is it found", "user: set-id, ctl, mem, note and regs have mode 0, its directory 0555", "user: its own status reads",
		"user: its own ctl opens for writing, refuses a bogus text", "user: its own ctl is its, mode 0200",
		"user: the superuser's status reads", "user: the superuser's ctl: EACCES",
		"user: the superuser's mem is not there", "user: the superuser's note is not there", "user: the superuser's regs are not there", "user: the superuser's map is not there",
		"another user's checks held", "the superuser's child killed", "unmounted", "procfs"};
	// The newline in front ties a match to the start of a line: the last entry looks for
	// "\nprocfs: ok\n", which "its type and source are procfs: ok" does not satisfy. EXPECT lets
	// one run report every missing line.
	for (const char *line : lines)
		EXPECT_NE(r.out.find(std::string("\n") + line + ": ok\n"), std::string::npos)
			<< "no \"" << line << ": ok\"\n" << r.out;
	// Catches a failing check whose text is not in the list.
	EXPECT_EQ(r.out.find(": FAILED\n"), std::string::npos) << r.out;
	// The ok lines alone would not show a program that died or returned an error after printing
	// them.
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
}

} // namespace
