// ARM programs of usr/ run as process 1 on build/kernel: the processor's
// user mode on the emulator, system calls through the software interrupt,
// faults as signals.
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

// Gives the host's path of a built program: "hello" becomes BUILD_DIR/usr/tests/hello. The kernel
// is handed "/usr/tests/hello" instead, a path inside its own root image, so the two must not be
// swapped: this one is for access() and for readelf on the host. The first operand is made a
// std::string so that the + signs join text rather than add pointers.
std::string usr_program(const char *name) { return std::string(BUILD_DIR) + "/usr/tests/" + name; }

// Skips when the cross tools were missing at build time.
bool have_usr_programs(void) { return access(usr_program("hello").c_str(), R_OK) == 0; }

// Boots nothing: the host's readelf prints the ELF header of each named program and four pieces of
// text are looked for in it. A program built for another machine, ABI version or float convention
// is reported here by the property that is wrong, where a boot would show no more than a program
// that misbehaves.
TEST(UserMode, ProgramsAreArmEabi5SoftFloat)
{
	// GTEST_SKIP returns from the function it stands in, so this test is written out in the test
	// bodies and cannot move into have_usr_programs(). That function looks at "hello" alone and
	// takes it as the sign for the whole set: with hello built and another program absent, the
	// test goes on and fails at that program instead of skipping.
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// Just the names in this list have their headers read. The list is separate from the tables of
	// the tests further down, so a program added there is not picked up here by itself.
	for (const char *name : {"hello", "segv", "textstore", "undef", "signals", "traps", "sysarch", "stack", "getppid", "share", "vmfault", "mmap", "cow", "shadows", "stackgrow", "kuack", "sysvipc", "kqueue", "ipcjobs", "ipcbench", "rfmem", "rawio", "dynamic", "execsig", "sigpipe", "sigrules", "sigframe", "exit3", "sigstop", "sighandlers", "sigwaits", "rebootuser", "klogread", "sessions", "syscalls", "vfork", "cpulimit", "itimers", "procdebug", "hog", "ptywait", "ttyjobs", "trapsig", "sockowner", "initargs", "waits", "forklimits", "creds", "limits", "memdevs", "ptys", "ttylines", "devctl", "kld", "vfsstat", "vnfiles", "lookups", "sockcalls", "sendfile", "sockmsgs", "mounts", "setuid", "pcidev", "threads", "upcalls", "tracing", "mpfedev", "umtx", "unaligned", "faultcodes", "stepping", "procinfo", "fddev"}) {
		// With -h readelf prints the file header and nothing else, and that header holds what is
		// looked for: the class, the machine and the flags. The absolute path keeps the check
		// independent of the caller's PATH.
		program_run r = run_program("/usr/bin/readelf", {"-h", usr_program(name)});
		// An ASSERT, because after a failed readelf the four texts below would be missing for one
		// and the same reason. It ends the whole test, the remaining names included. The EXPECTs
		// after it let the loop go on, so a single run reports each program whose header is wrong.
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find("ELF32"), std::string::npos) << r.out;
		// The run of blanks is readelf's own column padding and has to match to the character. It
		// ties ARM to the Machine field, so that the three letters standing somewhere else in the
		// output do not count.
		EXPECT_NE(r.out.find("Machine:                           ARM"), std::string::npos) << r.out;
		// This text and the next one both come from the header's flags word, which readelf spells
		// out. A word of 0x05000200 is shown as "Version5 EABI, soft-float ABI": the top byte, 5,
		// is the ABI version and the bit 0x200 is soft float. Programs linked with hard-float
		// objects would pass this line and fail the next.
		EXPECT_NE(r.out.find("Version5 EABI"), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("soft-float ABI"), std::string::npos) << r.out;
	}
}

// Process 1's end is the system's: its status is in the panic's line.
TEST(UserMode, InitProgramsRunToTheirEnd)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// Each case pairs a program with the way it must end. The five ends cover a clean exit, an
	// exit with a status, two programs killed by SIGSEGV for different reasons and one killed by
	// SIGILL.
	struct {
		const char *path;
		// Searched for as given, newlines included, so "\nhello\n" has to be a line of its own.
		// The bare word would also be found in the program's path, should the console show it.
		// Null asks for the opposite check, made at the end of the loop.
		const char *console;     // a line the program makes, or null
		// The tail of the line that reports the end of process 1. A program that exits has signal
		// 0 and its own status, so exit3 gives "signal 0, exit 3". One that is killed has the
		// signal's number and exit 0: "signal 11, exit 0" for SIGSEGV, "signal 4, exit 0" for
		// SIGILL. After hello both numbers are 0.
		const char *end;
	} cases[] = {
		{"/usr/tests/hello", "\nhello\n", "init died (signal 0, exit 0)"},
		{"/usr/tests/exit3", nullptr, "init died (signal 0, exit 3)"},
		{"/usr/tests/segv", nullptr, "init died (signal 11, exit 0)"},
		{"/usr/tests/textstore", nullptr, "init died (signal 11, exit 0)"},
		{"/usr/tests/undef", nullptr, "init died (signal 4, exit 0)"},
	};
	// The end of process 1 takes the system down with it, so a boot can run one program and each
	// case needs a kernel of its own.
	for (const auto &c : cases) {
		// init_path names the file in the root image that the kernel starts as process 1. The
		// std::string around the name is needed, since two plain char pointers cannot be added.
		kernel_run r = run_kernel({"--clock", "virtual", "--env", std::string("init_path=") + c.path});
		// The kernel reports a missing emulator on its console, so the skip can be decided after a
		// boot at the earliest. It has to come before the expectations: with no emulator no
		// program runs, and the texts they look for would be missing for a reason that has nothing
		// to do with the program.
		if (r.out.find("no processor emulator for user mode") != std::string::npos)
			GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
		EXPECT_NE(r.out.find(c.end), std::string::npos) << c.path << "\n" << r.out;
		// The text above shows how the program ended. This one shows what the kernel made of it:
		// even a clean exit 0 of process 1 must end in the panic.
		EXPECT_NE(r.out.find("panic: Going nowhere without my init!"), std::string::npos) << r.out;
		// A program with no line of its own is checked for the word that hello prints. Finding it
		// would mean that another program ran than the one asked for. The check relies on the
		// paths of these cases not containing the word, since the console may show them.
		if (c.console != nullptr)
			EXPECT_NE(r.out.find(c.console), std::string::npos) << c.path << "\n" << r.out;
		else
			EXPECT_EQ(r.out.find("hello"), std::string::npos) << r.out;
	}
}

// Process 1 as a program sees it: its ids, the path of the path list it
// was found at (empty and missing entries skipped) and the boot's options
// in its argument block ("--" for none, "-u" for an unattended boot).
TEST(UserMode, InitIsHandedItsPathAndTheBootOptions)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	struct {
		// Settings in the form name=value, handed over one --env option each. The init_path
		// setting comes first because env[0] also labels the failure messages.
		std::vector<std::string> env;
		// What the program must find as its argument 1. The third case gives no boot option but a
		// list of paths: split at its colons it is /nope, an empty entry, /also/nope and
		// /usr/tests/initargs. Argument 0 must then be the last of these, the entry that was
		// started, and not the list.
		const char *option;
	} cases[] = {
		{{"init_path=/usr/tests/initargs"}, "--"},
		{{"init_path=/usr/tests/initargs", "boot_unattended=1"}, "-u"},
		{{"init_path=/nope::/also/nope:/usr/tests/initargs"}, "--"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> args = {"--clock", "virtual"};
		for (const auto &e : c.env) {
			// Each setting needs a flag of its own in front, and the number of settings differs
			// from case to case. The unattended case ends up as --clock virtual --env
			// init_path=/usr/tests/initargs --env boot_unattended=1.
			args.push_back("--env");
			args.push_back(e);
		}
		kernel_run r = run_kernel(args);
		if (r.out.find("no processor emulator for user mode") != std::string::npos)
			GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
		// One string over four lines, found by a single search, so the lines must also follow each
		// other directly and in this order. argc is 2 in the three cases, because "--" stands in
		// where there is no option. The vector must end in a null right after argument 1, and the
		// environment must be empty: the settings given with --env are the kernel's and do not
		// reach the program.
		std::string want = std::string("\ninitargs: pid 1 ppid 0 uid 0 argc 2 envc 0\n"
		                               "initargs: arg 0: [/usr/tests/initargs]\n"
		                               "initargs: arg 1: [") + c.option + "]\ninitargs: arg 2: null\n";
		EXPECT_NE(r.out.find(want), std::string::npos) << c.env[0] << "\n" << r.out;
		EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << c.env[0] << "\n" << r.out;
	}
}

// A program run as process 1 and lines it must print.
struct program_lines {
	// The path inside the kernel's root image, used as the value of init_path and as the label of
	// a failure.
	const char *path;
	// Whole output lines, given without their newlines. The vector holds pointers and no copies of
	// the text. String literals live as long as the program, but text built at run time has to
	// stay alive and in place until programs_print_their_lines returns, as the names in
	// ProcessInformationNodes do.
	std::vector<const char *> lines;
	// Added to the kernel's arguments. The default lets an entry stop after its lines. The ugenio
	// entry fills it with --usb-loopback, for the USB device that its checks open.
	std::vector<std::string> board = {};   // options for a board with more than the default
};

// Boots each program as init: each prints a line a check, its last line and
// its exit status say whether all held. False when the processor emulator
// is missing.
bool programs_print_their_lines(const std::vector<program_lines> &cases)
{
	// The checks in this loop are EXPECTs, so a program that fails does not hide the results of
	// the ones after it. The function hands back a bool and leaves the skip to the test:
	// GTEST_SKIP needs a function that returns nothing, and used here it would leave this function
	// and not the test.
	for (const auto &c : cases) {
		// The programs that spin until a processor-time limit take seconds of
		// the emulator's time: a loaded machine under the sanitizers needs
		// minutes.
		std::vector<std::string> args = {"--clock", "virtual", "--env", std::string("init_path=") + c.path};
		// The entry's own options follow the clock and init settings. For an entry without any,
		// the range is empty and nothing is inserted.
		args.insert(args.end(), c.board.begin(), c.board.end());
		kernel_run r = run_kernel(args, -1, 0, 240000);
		// One entry is enough to decide: the emulator is missing for the host and not for a
		// program, so the boots left would end the same way. A caller that gets false skips, and
		// the entries after this one are not run.
		if (r.out.find("no processor emulator for user mode") != std::string::npos)
			return false;
		// The newline on both sides asks for a whole line: "mmap: ok" is not satisfied by a longer
		// line that ends the same way. Each search begins at the start of the output, so the order
		// of the lines is not checked. A text listed more than once, such as "a session and its
		// pair: ok" under ttylines, is met by a single printed line.
		for (const char *line : c.lines)
			EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos)
				<< c.path << ": no \"" << line << "\"\n" << r.out;
		// Catches a failed check whose line is not in the list. A program can thus gain checks
		// before its list does, and a failure in one of them still shows.
		EXPECT_EQ(r.out.find(": FAILED\n"), std::string::npos) << c.path << "\n" << r.out;
		// The exit status is the program's own verdict and covers what the lines cannot: a program
		// that printed its closing line and then died from a signal, or returned something other
		// than 0, is caught here. The system's panic over the end of process 1 is the expected
		// finish of the run.
		EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << c.path << "\n" << r.out;
	}
	// True says that the programs could be run and no more. Failed expectations do not change it,
	// so a caller must not read it as the outcome of the checks.
	return true;
}

// kern.proc read by a program: every selection node and its per-thread
// variant, the details of a process, and what an ordinary user may read.
TEST(UserMode, ProcessInformationNodes)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// The list is put together in three steps: these literals, the node names built below, then
	// the remaining literals. The order carries no meaning, as each line is searched for on its
	// own.
	std::vector<const char *> lines = {"the child's session on ttyq5: ok", "the child runs as 1000, 55: ok",
		"an ordinary user sees root's process: ok", "but may not read its environment, map or stacks: ok",
		"nor set its arguments: EPERM: ok", "but may set its own: ok", "the child is ready: ok",
		"the records of both: ok"};
	// Owns the names built at run time, since lines keeps bare pointers into these strings. They
	// must stay alive and unmoved until programs_print_their_lines has made its comparisons.
	static std::vector<std::string> nodes;
	// Nine selections times two suffixes make 18 expected lines. "pid", for instance, gives
	// "kern.proc.pid: ok" for the process records and "kern.proc.pid_td: ok" for the per-thread
	// variant.
	for (const char *n : {"pid", "pgrp", "sid", "tty", "uid", "ruid", "rgid", "gid", "proc"})
		for (const char *td : {"", "_td"})
			nodes.push_back(std::string("kern.proc.") + n + td + ": ok");
	// A loop of its own, run once nodes has its final size. push_back can move the vector's
	// elements, and a short std::string commonly keeps its characters inside the object, so a
	// pointer taken in the loop above could be left dangling by the next push_back.
	for (const std::string &n : nodes)
		lines.push_back(n.c_str());
	// Some of these texts carry sums. An auxiliary vector entry is two 32-bit words, 8 bytes, so
	// 255 entries and AT_NULL make 256 x 8 = 2,048 bytes, and the next line takes the same 256
	// places without an AT_NULL and is refused. 65,537 strings are 2^16 + 1, and 133,120 bytes are
	// 130 x 1,024. A limit changed in the kernel shows up in these lines first.
	for (const char *l : {"kern.proc.all and its size: ok", "a wrong count of name components: EINVAL: ok",
		     "no such process: ESRCH: ok", "kern.proc.args: the program's arguments: ok",
		     "its own arguments written and read back: ok", "arguments above the cache limit: ENOMEM: ok",
		     "a system process's arguments and vector: none: ok", "kern.proc.env: the program's environment: ok",
		     "a kernel process's environment: EPERM: ok", "kern.proc.auxv: entries up to AT_NULL: ok",
		     "kern.proc.sv_name: the ABI's name: ok", "kern.proc.pathname -1: the program's path: ok",
		     "kern.proc.pathname by pid: ok", "kern.proc.groups -1: the caller's groups: ok",
		     "the child's groups: 55 first: ok",
		     "kern.proc.vmmap: the text from its file, the stack its own: ok",
		     "kern.proc.kstack: its own thread running: ok", "the sleeping child's stack captured: ok",
		     "the strings record locates argv and envp: ok", "255 entries and AT_NULL: 2,048 bytes: ok",
		     "256 entries without AT_NULL: ENOEXEC: ok", "an unaligned vector: ENOEXEC: ok",
		     "65,537 strings: ENOEXEC: ok", "a string before an unmapped page, read byte by byte: ok",
		     "an unreadable string: EFAULT: ok", "strings cut at 133,120 bytes: ok",
		     "the child's checks held: ok", "procinfo checks: ok",
		     "the checking program's status: ok", "procinfo: ok"})
		lines.push_back(l);
	// The outer braces are the vector of entries and the inner pair its one entry, with the board
	// options left at their default. The entry gets a copy of lines, but the copied pointers still
	// lead into nodes.
	if (!programs_print_their_lines({{"/usr/tests/procinfo", lines}}))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
}

// Each program checks what it sees and prints a line a check; its last
// line and its exit status say whether all held.
TEST(UserMode, ProgramsSeeWhatTheKernelLaysOut)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// A kernel is booted for each entry, so a program starts from a fresh system whatever the one
	// before it did to limits, terminals or credentials. The texts must equal the output to the
	// character: a wording changed in a program has to change here too. Lines that state a count,
	// such as "child's writes: 4 copy-on-write faults", also fail when the kernel takes one fault
	// more or fewer. Most programs close with their name and "ok", but traps closes with "traps:
	// done", so there the exit status carries the verdict.
	if (!programs_print_their_lines({
		{"/usr/tests/signals",
			{"segv handler resumed: ok", "breakpoint trap: ok", "kill to self: ok", "alarm while spinning: ok",
				"restarted call: ok", "interrupted call: ok", "errno of a failed call: ok", "signals: ok"}},
		{"/usr/tests/traps",
			{"load from unmapped: signal 11", "store into text: signal 11", "undefined instruction: signal 4",
				"breakpoint: signal 5", "swi bits 20-23: signal 4", "sigreturn of status 0x13: exit 22",
				"sigreturn of status 0x90: exit 22", "unwritable signal stack: signal 4",
				"fork registers: exit 7", "traps: done"}},
		{"/usr/tests/sysarch",
			{"set then get: ok", "kept across switches: ok", "operation 7: ok", "cache range that wraps: ok",
				"cache range past user space: ok", "cache range of the text: ok",
				"restartable sequence: ok", "a sequence whose load faults starts again: ok", "sysarch: ok"}},
		{"/usr/tests/share",
			{"turns through the clock: ok", "user time about half each: ok", "processor-time limit: ok",
				"processor-time limit of a branch to itself: ok", "share: ok"}},
		{"/usr/tests/vmfault",
			{"zero-fill counter found: ok", "first touches: 8 zero-fill faults", "one zero-fill fault a page: ok",
				"second touches fault nothing: ok", "read then write: one zero-fill fault: ok",
				"more pages than the emulator holds: ok",
				"a zero-fill fault resumes at its store: ok", "a copy-on-write fault resumes at its store: ok",
				"load outside every mapping: SIGSEGV: ok", "vmfault: ok"}},
		{"/usr/tests/mmap",
			{"hint 0 placed past the heap's room: ok", "anonymous pages read zero and keep writes: ok",
				"negative length: EINVAL: ok", "anonymous with a descriptor: EINVAL: ok",
				"a descriptor that is not open: EBADF: ok", "vm.max_user_mmap is the stack's top: ok",
				"fixed mapping ending at 0xc0000000: ok", "one page higher: EINVAL: ok", "unmapped again: ok",
				"fixed mapping past vm.max_user_mmap: EINVAL: ok",
				"fixed mapping over a mapping: fresh zero page: ok", "munmap of a page: ok",
				"munmap over a hole: EINVAL, nothing unmapped: ok", "munmap of length 0: EINVAL: ok",
				"unmapped page: SIGSEGV: ok", "read-only page: a store is SIGSEGV: ok", "write given back: ok",
				"reservation: a load is SIGSEGV: ok", "mprotect beyond the maximum: EACCES, nothing changed: ok",
				"reservation with access: EINVAL: ok",
				"a refused fixed mapping leaves the range as it was: ok", "the contiguous pool's size read: ok",
				"a reserved-pool mapping larger than the pool: ENOMEM: ok",
				"a reserved-pool mapping by a user: EPERM: ok", "minherit 3: EINVAL: ok",
				"inherit none: absent in the child: ok", "madvise sequential and no core: ok",
				"madvise 11: EINVAL: ok", "madvise 10 by the superuser: ok",
				"madvise will need, don't need and free on touched pages: ok", "msync 3: EINVAL: ok",
				"msync of a mapped page: ok", "sbrk: EOPNOTSUPP: ok", "mincore: resident where touched: ok",
				"vm.max_proc_mmap read and set: ok", "mmap past vm.max_proc_mmap: ENOMEM: ok",
				"private mapping of /dev/zero reads zeros: ok",
				"its writes are its own: a second mapping reads zeros: ok", "the device still reads zeros: ok",
				"shared mapping of /dev/zero: a child's store is seen: ok",
				"shared writable mapping of /dev/zero open for reading: EACCES: ok",
				"a private one is the caller's copy: ok", "/dev/null does not map: EINVAL: ok",
				"/dev/mem read at a position: ok", "the same bytes read at that offset: ok",
				"a positioned read leaves the offset: ok", "past the board's memory: EINVAL: ok",
				"4 GB above a byte of memory: EINVAL: ok",
				"break where it is: ok", "break grows: ok", "grown break reads zero and keeps writes: ok",
				"break shrinks: ok", "break below the data: EINVAL: ok", "data limit of 16 pages: ok",
				"break past RLIMIT_DATA: ENOMEM: ok", "again: ENOMEM: ok", "break past seven eighths: ok",
				"break to the limit: ok", "break back: ok", "mmap: ok"}},
		{"/usr/tests/cow",
			{"private and shared mappings: ok", "child's writes: 4 copy-on-write faults",
				"child: each written page copied once: ok",
				"child reads the parent's pages without copying: ok", "child's checks held: ok",
				"parent's pages keep its values: ok", "a write after the child's exit copies nothing: ok",
				"the child's copies come back at its exit: ok", "parent's writes: 4 copy-on-write faults",
				"parent: each written page copied once: ok", "child keeps the values of the fork: ok",
				"parent's pages: its writes and the rest: ok",
				"after the child's exit the parent holds one set of pages: ok",
				"a shared page written by the other side: seen at once: ok",
				"inherit none: absent in the child: ok", "cow: ok"}},
		{"/usr/tests/shadows",
			{"private and shared mappings: ok", "each child saw the values of its fork: ok",
				"the parent keeps its own writes: ok",
				"fork and exit, round after round: no object left behind: ok",
				"fork and exit, round after round: every page comes back: ok",
				"six children at once: each copies its page and sees the fork's values: ok",
				"the parent sees none of their writes: ok", "after six children: no object left behind: ok",
				"after six children: every page comes back: ok", "a second private mapping: ok",
				"a hole of two pages in it: ok", "the child sees both pieces: ok",
				"writes after the child's exit: 0 copy-on-write faults",
				"the parent's pieces keep their values: ok", "both pieces are the parent's alone again: ok",
				"the pieces' pages come back with the child: ok", "shadows: ok"}},
		{"/usr/tests/rfmem",
			{"a stack for the child: ok", "rfork RFPROC|RFMEM: ok", "the child's stores are the parent's: ok",
				"no copy-on-write fault for them: ok", "the parent's store reached the running child: ok",
				"the child's mapping is the parent's: ok", "the child's exit: 7: ok",
				"the space stays the parent's after the child's exit: ok",
				"a fork child's store stays its own: ok", "rfmem: ok"}},
		{"/usr/tests/execsig",
			{"SIGURG and SIGUSR1 caught, SIGHUP ignored: ok", "both caught ones blocked: ok", "both pending: ok",
				"after exec: SIGUSR1 alone pending: ok", "SIGURG at its default: ok", "SIGUSR1 at its default: ok",
				"SIGHUP still ignored: ok", "the mask kept: ok", "execsig: ok"}},
		{"/usr/tests/sigstop",
			{"a sleeping child: ok", "SIGSTOP stops it, reported once: ok",
				"a second stop is not reported again: ok", "SIGURG ignored, SIGCONT continues it: ok",
				"stopped again: ok", "stopped, SIGTERM waits for a continue: ok", "SIGKILL does not: ok",
				"SIGTERM terminates with the signal as the status: ok",
				"a terminal stop in a group of its own: ok", "continued: ok", "SIGINT terminates: ok",
				"stopped by its own SIGSTOP before its next step: ok", "stopped by the SIGTSTP it let go: ok",
				"continued to its exit: ok", "the log device open: ok", "an absent call: SIGSYS: ok",
				"its end is logged: ok", "a plain terminating signal is not: ok", "kern.logsigexit off: ok",
				"then SIGSYS is not logged: ok", "signals past 128 and below 0: EINVAL: ok",
				"no such process or group: ESRCH: ok", "killpg: signal 129 EINVAL, no such group ESRCH: ok",
				"-1 without another process: ESRCH: ok",
				"-1 with SIGTERM alone with init: ESRCH, init not signalled: ok",
				"-1 reaches the child: ok", "watching its exit: ok", "-1 sends it SIGUSR1, not to the caller: ok",
				"it exits: ok", "a zombie answers kill: ok", "its status is still SIGUSR1's: ok",
				"reaped: ESRCH: ok", "sigstop: ok"}},
		{"/usr/tests/sighandlers",
			{"three handlers: ok", "held: none ran: ok", "let go: all three ran, the mask is back: ok",
				"SIGHUP, then SIGUSR1 nested in it, then SIGUSR2, each under its mask: ok",
				"the information record 8-aligned, the context 0x40 above it: ok",
				"frames below the stack, the nested one below its caller's: ok",
				"SA_RESETHAND: SIGUSR1 at its default again: ok",
				"SA_RESTART: the handler ran and the wait took SIGUSR2: ok", "without SA_RESTART: EINTR: ok",
				"sigsuspend: EINTR, the old mask back: ok", "osigsuspend: EINTR, the old mask back: ok",
				"the handler ran under the temporary mask and its own signal: ok", "sighandlers: ok"}},
		{"/usr/tests/sigwaits",
			{"nothing pending, no time: EAGAIN: ok", "a billion nanoseconds: EINVAL: ok",
				"50 ms: EAGAIN after the time-out: ok", "a held signal taken with its record: ok",
				"and no longer pending: ok", "an unwritable record: EFAULT, still pending: ok",
				"sigwait of an unreadable set: EFAULT as its value: ok", "sigwait takes it: ok",
				"another held signal is left pending: ok",
				"below 4096 bytes ENOMEM, flags other than disable EINVAL, else set: ok", "read back: ok",
				"disabled: ok", "its memory mapped: ok", "a stack of 0xfff0 bytes: ok",
				"the handler's frame 8-aligned below the top: ok",
				"inside the handler: on the stack, which cannot change: ok",
				"off it again once the handler returned: ok", "osigstack: the old stack: ok",
				"osigstack: the new one: ok", "sigaltstack sees it: no size, on it: ok",
				"so it cannot change: EPERM: ok", "the child's checks held: ok", "sigwaits: ok"}},
		{"/usr/tests/rebootuser", {"user 1000: reboot EPERM: ok", "rebootuser: ok"}},
		{"/usr/tests/klogread",
			{"opened: ok", "a second opener: EBUSY: ok", "a blocked read gets the new line: ok",
				"within a timer period: ok", "asynchronous notification asked: ok",
				"a poller is told: POLLIN and POLLRDNORM: ok", "the opener got SIGIO: ok",
				"without asynchronous notification no SIGIO: ok", "closed, it opens again: ok", "klogread: ok"}},
		{"/usr/tests/sessions",
			{"setsid: a session and a group of its own: ok", "a group leader cannot start another: EPERM: ok",
				"a session leader cannot move: EPERM: ok", "a negative group: EINVAL: ok",
				"no such process: ESRCH: ok", "init is no descendant: ESRCH: ok",
				"a child that has not executed: a group of its own in the session: ok",
				"and back into the parent's: ok", "a group that does not exist: EPERM: ok",
				"once it has executed: EACCES: ok", "it ends: ok", "the child's checks held: ok", "sessions: ok"}},
		{"/usr/tests/syscalls",
			{"getppid: the parent: ok", "kern.ostype: TALVO, 6 bytes: ok",
				"into a buffer outside the space: EFAULT: ok", "SIGSYS ignored: ok", "an absent call: ENOSYS: ok",
				"and the program goes on: ok", "getpid: what fork returned: ok",
				"the exit status through wait4: 7: ok", "nothing left to wait for: ECHILD: ok",
				"a status it may not write: EFAULT: ok", "the child was reaped all the same: ok",
				"a child's exit gives its pages back: ok", "syscalls: ok"}},
		{"/usr/tests/vfork",
			{"vfork: the parent waited for the exit: ok", "the child's status: ok",
				"the parent waited for the exec: ok", "and runs while the new program does: ok",
				"which then exits 0: ok", "children that execute or exit leave the parent's program: ok",
				"vfork: ok"}},
		{"/usr/tests/cpulimit",
			{"below the hard limit: SIGXCPU caught, 5 s more: ok", "at the hard limit: SIGKILL: ok", "cpulimit: ok"}},
		{"/usr/tests/itimers",
			{"virtual and profiling timers of 20 ms: ok", "nice 0: ok", "nice 10: ok",
				"60 ms in user mode: both timers fired: ok", "a fired timer reads 0: ok",
				"user ticks to the user counter: ok", "user ticks to the nice counter: ok", "a resident size: ok",
				"profiled: ok", "a histogram tick a user tick: ok", "none once stopped: ok",
				"yield: one voluntary switch: ok", "itimers: ok"}},
		{"/usr/tests/procdebug",
			{"its own environment: ok", "a kernel process's: EPERM: ok", "user 1000: ok",
				"its own, unprivileged debugging on: ok", "unprivileged debugging off: ok",
				"its own, unprivileged debugging off: EPERM: ok", "the superuser still reads its own: ok",
				"procdebug: ok"}},
		{"/usr/tests/ptywait",
			{"ptyp6 and ttyp6 open: ok", "packet mode: ok", "the master's reader waits: ok",
				"the slave stops its output: ok", "the reader gets TIOCPKT_STOP at once: ok",
				"ptyp9 and ttyp9 made and closed: ok", "without a master a blocking open waits: ok",
				"a non-blocking one opens at once: ok", "the blocking one still waits: ok", "the master opened: ok",
				"the carrier lets the open through: ok", "ptywait: ok"}},
		{"/usr/tests/ttyjobs",
			{"ttyq3 its terminal: ok", "the leader's group in the foreground: ok",
				"another session's group: EPERM: ok", "no such group: EPERM: ok",
				"a background read: SIGTTIN, EINTR: ok", "with SIGTTIN blocked: EIO: ok",
				"and setting them: SIGTTOU, EINTR: ok", "with SIGTTOU blocked: set: ok",
				"the background member's checks held: ok", "the line was left for the foreground: ok",
				"it takes the foreground: ok", "^C: its SIGINT: ok", "not the leader's: ok",
				"no foreground group once it is gone: ok", "^C and ^Z signal nobody: ok",
				"the session keeps its terminal: ok", "ptyp8 and ttyp8 open: ok",
				"a leader with ttyp8 its terminal: ok", "another process's writes reach the master: ok",
				"the leader exits: ok", "then a write of the slave: ENXIO: ok", "a read: ENXIO: ok",
				"the master got nothing: ok", "a new open of the slave reaches the master: ok", "ttyjobs: ok"}},
		{"/usr/tests/trapsig",
			{"SIGILL caught: ok", "the trap ran the handler at once: ok",
				"its context resumes past the instruction: ok", "SIGILL blocked: ok",
				"blocked: the program goes on without the handler: ok", "the signal is pending: ok",
				"let go: the handler ran on the way back: ok", "trapsig: ok"}},
		{"/usr/tests/waits",
			{"each exit's status word and usage record: ok", "owait gives the id and the status: ok",
				"owait without children: ECHILD: ok", "no children: ECHILD: ok",
				"init is not the caller's child: ECHILD: ok", "unknown options: EINVAL: ok",
				"WNOHANG while it runs: id 0, the status and usage zeroed: ok", "WNOHANG for any child: 0: ok",
				"WNOHANG for the caller's group: 0: ok", "the caller's group: its exit: ok", "reaped: ECHILD: ok",
				"SIGCHLD ignored: the wait wakes at the child's exit to ECHILD: ok",
				"init reaps the child it was left: ok", "an orphan goes to init, which reaps it: ok",
				"an orphaned group's stopped member: SIGHUP and SIGCONT: ok",
				"an orphaned group without a stopped member: no signal: ok",
				"rfork of a process: ok", "kernel-only and contradictory flags: EINVAL, no process: ok",
				"rfork without a new process: 0, no child: ok", "waits: ok"}},
		{"/usr/tests/creds",
			{"a count of 0 asks the number: 1: ok", "not set-id at first: ok", "three groups set: ok",
				"that marks the process set-id: ok", "the first is the effective gid: ok",
				"a list of two for three: EINVAL: ok", "the three read back: ok",
				"zero groups leave the effective gid alone: ok", "17 groups: EINVAL: ok",
				"an unmapped list: EFAULT: ok", "user 1000: EPERM: ok", "a session of its own: ok",
				"a name of 64 characters: ok", "65 do not fit with the terminator: EINVAL: ok",
				"an unmapped name: EFAULT: ok",
				"a long buffer gets the 64 and the terminator, the rest as it was: ok", "a short buffer: 0: ok",
				"user 1000 may not set it: EPERM: ok", "__setugid: ENOSYS: ok", "ids 5, 6 and 7: ok",
				"getresuid with an unmapped address: EFAULT, the others filled: ok",
				"null addresses are skipped: ok", "creds: ok"}},
		{"/usr/tests/limits",
			{"descriptor limit 100: ok", "a user raising its hard limit: EPERM: ok", "a soft value above it: EPERM: ok",
				"the limit as it was: ok", "lowered, with the soft value lowered to it: ok",
				"infinity is above it: EPERM: ok", "the user's checks held: ok", "the superuser raises it: ok",
				"old all-ones: infinity: ok", "read back old: the largest 32-bit value, nothing after: ok",
				"old 300 of 0x70000000: ok", "read back old: 300: ok", "old from an unmapped record: EFAULT: ok",
				"a pipe below descriptor 8: ok", "descriptor limit 8: ok", "dup up to descriptor 7, then EMFILE: ok",
				"raised: descriptor 8: ok", "each closed: ok", "nice 5: ok",
				"a user may not lower its nice value: EACCES, still 5: ok", "raising it is clamped to 20: ok",
				"nor by user: EACCES: ok", "user 1000's: 20: ok", "a user without processes: ESRCH: ok",
				"the superuser lowers it, clamped to -20: ok", "its group's lowest: -20: ok",
				"no such process or group: ESRCH: ok", "selector 3: EINVAL: ok", "limits: ok"}},
		{"/usr/tests/memdevs",
			{"/dev/null and /dev/zero open: ok", "null takes a megabyte in one write: ok", "and reads end of file: ok",
				"zero reads zeros, not one byte more: ok", "zero takes writes: ok", "memdevs: ok"}},
		{"/usr/tests/ptys",
			{"a session and its pair: ok", "the slave's newline reaches the master as CR LF: ok",
				"then nothing to read: ok", "both erase characters edit a typed line: ok", "its echo: ok",
				"no line yet: EAGAIN: ok", "the master may write: ok",
				"the master reads the foreground group: ok", "^C at the master: SIGINT: ok",
				"TIOCSIG 0 and 32: EINVAL: ok", "TIOCSIG SIGQUIT: ok",
				"packet and user-control modes exclude each other: ok",
				"the slave's request 7 reaches the user-control master as the byte 7: ok",
				"settings through the master discard the slave's output: ok",
				"stopped from the master: nothing to read: ok", "started: the output: ok",
				"packet mode: data behind a 0 byte: ok", "flush both: ok", "flush output: ok", "^S: ok", "^Q: ok",
				"another stop character: NOSTOP: ok", "^S again: DOSTOP: ok",
				"with EXTPROC a setting sends the record behind IOCTL: ok", "EXTPROC set, and a setting again: ok",
				"the master's close: the leader gets SIGHUP: ok", "the slave reads end of file, writes EIO: ok",
				"a new master; the hung-up slave closed: ok", "the slave opened afresh reaches it: ok",
				"the slave's close: end of file: ok", "a session and its pair: ok",
				"a second descriptor on the slave: ok", "one closed: the line stays open: ok",
				"the other closed: end of file: ok", "opened again: the line's first modes: ok",
				"a session and its pair: ok", "r8 without flow control: ok",
				"raw, one character at a time: ok", "each write takes at most two short of TTYHOG, all of it read: ok",
				"a line that holds that much: EAGAIN: ok", "8192 bytes through, in order: ok",
				"a session and its pair: ok", "r9 with IXOFF: ok", "raw, one character at a time: ok",
				"each write takes at most two short of TTYHOG, all of it read: ok",
				"a line that holds that much: EAGAIN: ok", "8192 bytes through, in order: ok",
				"no terminal: /dev/tty ENXIO: ok",
				"made the terminal: /dev/tty writes to it: ok", "/dev/tty opens while the session holds it: ok",
				"its last close: the session forgets it, ENXIO: ok", "user 1000 opens a pair: ok",
				"user 1001 may not read or write its slave: EACCES: ok", "ptys: ok"}},
		{"/usr/tests/ttylines",
			{"a session and its pair: ok", "VMIN 0, VTIME 0: at once, with nothing there: ok",
				"and what was typed: ok", "VMIN 3: what came, at least three: ok",
				"VMIN 5, VTIME 2: the two typed, after the character timer: ok",
				"VMIN 0, VTIME 1: nothing, after the time-out: ok",
				"non-blocking, VMIN 1, nothing there: EAGAIN: ok", "FIONREAD: what a read takes: ok",
				"the child's checks held: ok", "a session and its pair: ok",
				"an input speed of 0 follows the output speed: ok", "unknown requests: ENOTTY: ok",
				"TIOCSETD 9: ENXIO: ok", "TIOCGETD: the termios discipline: ok",
				"TIOCSWINSZ: SIGWINCH to the foreground: ok", "TIOCGWINSZ: the size: ok",
				"a line and a half typed: ok",
				"canonical mode ended: the pending line and the rest read at once: ok",
				"the child's checks held: ok", "a session and its pair: ok",
				"TIOCGETP: 9600's code, the erase character: ok", "7200 baud: the code of 4800: ok",
				"230400: the code of 115200: ok", "TIOCSETN with the current code keeps the speed: ok",
				"another code sets its speed: ok", "a code past the table: EINVAL: ok",
				"TIOCGETC: ^C interrupts: ok", "TIOCSETC: the interrupt character: ok",
				"TIOCGLTC: ^Z suspends, ^V quotes: ok", "OTIOCGETD: 2 for the termios discipline: ok",
				"OTIOCSETD 2: the termios discipline: ok", "the child's checks held: ok",
				"a session and its pair: ok", "DEL erases: ok", "^H erases: ok", "kill: ok", "word erase: ok",
				"word erase to the start: ok", "^V quotes DEL: ok", "^V quotes ^U: ok", "^V quotes ^C: ok",
				"^H stored when not VERASE2: ok", "DEL still VERASE: ok", "^H with IANYERASE: ok", "^R retypes: ok",
				"no signal from a quoted ^C: ok", "echo, visual erase and ^X echoes: ok", "rubbed out: ok",
				"the line's end echoed as CR LF: ok", "the line read: ok", "echo off: ok", "^C: SIGINT: ok",
				"^Z: SIGTSTP: ok", "^\\: SIGQUIT: ok", "^T: SIGINFO: ok", "what was typed after the last flush: ok",
				"without ISIG: ^C an ordinary character: ok", "the child's checks held: ok",
				"names outside the letters or of another length, and a slave without its master: ENOENT: ok",
				"the pair s4: ok", "the master: a device anyone may use: ok",
				"the slave: its opener's, the terminals' group may write: ok", "the master opened again: EIO: ok",
				"the child's checks held: ok", "ttylines: ok"}},
		{"/usr/tests/devctl",
			{"/dev/devctl open, without waiting: ok", "a short read: the start of the first event: ok",
				"then the next events whole, oldest first: ok", "four rows no driver claims, the USB controller, the I2C bus and the ASIC among them: ok",
				"then the PCI functions, buses and bridges: ok", "then the buses: ok",
				"then at most the host bridge: ok", "emptied: EAGAIN without waiting: ok",
				"a second reader: EBUSY: ok", "devctl: ok"}},
		{"/usr/tests/ugenio",
			{"/dev/ugen0 open: ok", "the device descriptor: the simulated device: ok",
				"the whole configuration: one interface, its three endpoints: ok",
				"a string descriptor by request: ok", "SET_ADDRESS refused: EINVAL: ok",
				"the bulk endpoints open: ok", "short reads and a time-out on the bulk-in endpoint: ok",
				"3000 bytes written: ok", "read back whole: ok", "nothing more: the read times out: ok",
				"the bulk-in endpoint halted: ok", "a halted endpoint: EIO: ok", "the halt cleared: ok",
				"the data sent meanwhile reads back: ok", "the interrupt endpoint's counter rises: ok",
				"ugenio: ok"},
			{"--usb-loopback"}},
		{"/usr/tests/pcidev",
			{"/dev/pci open for writing: ok", "three functions, the last reached: ok",
				"0:1:0 the PCI-PCI bridge, driven by pcib1: ok", "1:0:0 the network function, no driver: ok",
				"1:0:1 the SMBus function: ok", "100 bytes: two entries, more to come: ok",
				"resumed: the third, then the end: ok", "another generation: list changed: ok",
				"a class pattern: one match: ok", "a vendor pattern: all three: ok", "a pattern without flags: none: ok",
				"2 patterns in 70 bytes: EINVAL: ok", "patterns at a bad address: EINVAL: ok",
				"entries to a bad address: EFAULT: ok", "the id word of 1:0:0: ok", "its class byte: ok",
				"its first capability: power management: ok", "a write of its cache line size: ok", "reads back: ok",
				"width 3: EINVAL: ok", "offset 256: EINVAL: ok", "offset -4: EINVAL: ok",
				"a word across the end: EINVAL: ok", "a halfword off its boundary: EINVAL: ok", "bus 2: ENODEV: ok",
				"a write to an empty slot: ENODEV: ok", "1:0:1 is listed: ok", "1:0:2 is not: ENODEV: ok",
				"1:0:0: six BARs, interrupt line 78: ok", "memory, I/O, 64-bit (two words) and prefetchable BARs: ok",
				"resources of 1:0:3: ENODEV: ok", "command 7: EINVAL: ok", "an unknown command: ENOTTY: ok",
				"read-only: GETCONF: ok", "read-only: a read of a register: EPERM: ok", "read-only: a write: EPERM: ok",
				"user 1000: no write open (EACCES), and EPERM on a read-only one: ok",
				"the register kept its value: ok", "pcidev: ok"}},
		{"/usr/tests/kld",
			{"the kernel is file 1 by its name or path, nothing else is found: ok",
				"a name outside the space: EFAULT: ok", "the walk: the kernel, then the end: ok",
				"an unknown file: ENOENT: ok", "the kernel's file: EBUSY: ok", "user 1001 may not load: EPERM: ok",
				"no such file or module: ENOENT: ok", "a program is no kernel file: ENOEXEC: ok",
				"loaded by path: the walk shows it: ok", "kldstat: its name, path, one reference, its image: ok",
				"kldfind: by its name: ok", "modfind: the file's modules: ok",
				"its system call took a free dynamic slot: ok", "the module's system call answers: ok",
				"its sysctl node is there: ok",
				"loaded again by path, file name or module: EEXIST: ok", "user 1001 may not unload: EPERM: ok",
				"unload flags 2: EINVAL: ok", "unloaded: the file and its modules are gone: ok",
				"its slot is free again: ok", "unloaded again: ENOENT: ok", "its sysctl node went with it: ok",
				"loaded by file name along the module path: ok", "loaded by module name through the hints: ok",
				"a busy module refuses a normal unload: EBUSY: ok", "the file and its module stay: ok",
				"a forced unload removes it: ok", "KLD kldtestbad.ko: depends on nosuchmod - not available",
				"a dependency no file provides: ENOENT, nothing left: ok",
				"interface kldtest.1 already present in the KLD 'kldtest.ko'!",
				"an interface kldtest.ko provides: EEXIST, nothing left: ok", "kldtestdep: kldtest answered 41",
				"kldtestdep loads kldtest with it: ok",
				"the dependency has one reference, the kernel one a file more: ok",
				"kldunload: attempt to unload file that was loaded by the kernel",
				"the dependency, loaded by the kernel: EBUSY: ok", "the dependency by path: EEXIST: ok",
				"unloading kldtestdep takes kldtest with it: ok", "a loaded dependency gains a reference: ok",
				"its user's unload drops a reference while kldtestdep holds it: ok",
				"then it is the kernel's: EBUSY: ok", "both go with kldtestdep: ok", "kld: ok"}},
		{"/usr/tests/sigpipe",
			{"a write without a peer: SIGPIPE: ok", "with SIGPIPE ignored: EPIPE: ok", "sigpipe: ok"}},
		{"/usr/tests/sigrules",
			{"all blocked but SIGKILL and SIGSTOP: ok", "unblocking word 0 leaves the others: ok",
				"how 4 and 0: EINVAL: ok", "old setmask returns the old word 0: ok",
				"old block returns the old word: ok", "SIGKILL never joined it: ok",
				"the old calls left words 1-3: ok", "a blocked signal stays pending: ok",
				"the old pending call shows it: ok", "a bad set: EFAULT: ok", "ignoring it discards it: ok",
				"SIGKILL and SIGSTOP only at their defaults, numbers 1 to 128: ok",
				"the old record: handler, flags, the mask without SIGKILL: ok",
				"flags cleared with the default: ok", "osigvec's interrupt is no restart: ok",
				"and reads back as interrupt: ok", "the old call's signal 32: EINVAL: ok", "signal 0: EINVAL: ok",
				"a bad record: EFAULT: ok", "SIGCHLD ignored with SA_NOCLDWAIT: ok",
				"a child's exit leaves nothing to wait for: ok", "the flags read back: ok",
				"at the default a child is waited for: ok", "sigrules: ok"}},
		{"/usr/tests/sigframe",
			{"user mode: taken back: ok", "user mode with the carry flag: taken back: ok",
				"user mode in Thumb: taken back: ok", "supervisor mode: EINVAL: ok", "interrupts masked: EINVAL: ok",
				"fast interrupts masked: EINVAL: ok", "system mode: EINVAL: ok",
				"sigreturn of a null frame: EFAULT: ok", "of an unmapped frame: EFAULT: ok",
				"a handler where no code is: SIGSEGV: ok", "sigframe: ok"}},
		{"/usr/tests/dynamic",
			{"ld-elf.so.1: loaded at its base, starting the program", "AT_ENTRY is the program's entry: ok",
				"AT_BASE above the data: ok", "the interpreter's header at its base: a shared object: ok",
				"its program header names the interpreter: ok", "dynamic: ok"}},
		{"/usr/tests/kuack",
			{"no area at first: ok", "writing 1: EINVAL: ok", "writing 2: the area above the stack: ok",
				"its entries read: ok", "a second 2: EINVAL, the area stays: ok", "a store into it: SIGSEGV: ok",
				"munmap of it: EINVAL, still there: ok", "a fork child has none and makes its own: ok",
				"the parent's stays: ok", "a program executed after making one has none: ok",
				"a mapping found past the stack's top: ENOMEM, the area still mapped: ok", "kuack: ok"}},
		{"/usr/tests/stackgrow",
			{"stack limit: 2048 KB of 8192 KB", "a megabyte deep: the stack grows on faults: ok",
				"past RLIMIT_STACK: SIGSEGV: ok", "within RLIMIT_STACK: grows: ok",
				"a mapping below the stack: SIGSEGV past it: ok", "MAP_STACK region: ok",
				"its top, then its bottom by growth: ok", "below its bottom: SIGSEGV: ok",
				"MAP_STACK without write: EINVAL: ok", "stackgrow: ok"}},
		{"/usr/tests/sysvipc",
			{"segment, semaphore and queue made: ok", "attached: ok", "one attachment: ok",
				"the child's post woke the wait: ok", "the child's writes are in the parent's segment: ok",
				"the child's attachment counted: ok", "type -5 over 7 and 3 is the 3: ok",
				"the child's exit detached it: ok", "SEM_UNDO undone at exit: ok", "removed, still mapped: ok",
				"detached: gone: ok", "sysvipc: ok"}},
		{"/usr/tests/kqueue",
			{"watching this process: ok", "the parent's knote reports the fork: ok",
				"the child's knote: NOTE_CHILD with the parent's pid: ok",
				"the child's exit with EV_EOF: ok", "the exit was its last report: ok",
				"the child reaped: ok", "the child's exec, then its exit: ok",
				"the executed program's exit status: ok", "the child's exit: ok",
				"a zombie's exit at once, with EV_EOF: ok", "a zombie without NOTE_EXIT: ESRCH: ok",
				"the zombie reaped: ok", "reaped: ESRCH: ok", "pipe: ok", "buffers keep their size: ok",
				"one queue for the child and the pipe: ok", "100000 bytes in one write: ok",
				"the child's exit and the pipe's end in the queue: ok",
				"the child read every byte from the writer's pages: ok",
				"a write without a reader: SIGPIPE: ok", "ignored: EPIPE: ok", "kqueue: ok"}},
		{"/usr/tests/stack",
			{"process strings: ok", "arguments: ok", "argument count below the vector: ok",
				"environment count: ok", "no AT_DEBUG by default: ok", "auxiliary vector: ok", "program headers: ok",
				"trampoline below the record: ok", "debug.elf32_trace: AT_DEBUG 1 first: ok", "stack: ok"}},
	    }))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
}

// Threads of one process: side by side over shared memory, joined, told
// apart by signals, suspended and woken, the user-context calls, the
// thread limits, and exit, exec, fork and a fatal signal with threads.
TEST(UserMode, ThreadsShareMemoryTakeSignalsAndEndTogether)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// Several checks sit just past a limit. With max_threads_per_proc at 2 the main thread and one
	// more fit, and the third gets EPROCLIM. 1000000001 ns is refused because the nanosecond part
	// must stay below a whole second, and signal 129 because the numbers end at 128. Failed
	// creations are followed by a check that no thread was left behind. The cases that end a
	// process, by exit, exec or SIGABRT, must take place in processes other than init, since init
	// itself has to reach its own exit 0.
	if (!programs_print_their_lines({
		{"/usr/tests/threads",
			{"thr_self: an id from 100000 up: ok", "thr_self to an unmapped word: EFAULT: ok",
				"thr_kill(-1, 0) with one thread: ESRCH: ok", "TLS block fits: ok", "thr_new: two threads: ok",
				"thr_new: ids of their own: ok", "thr_new: the parent's copy of the id: ok",
				"thr_kill(-1, 0) with other threads: 0: ok", "both threads end (each saw the other's store): ok",
				"their stores reached the main thread: ok", "after the joins only the main thread is left: ok",
				"thr_new: a waiting thread: ok", "thr_kill to the thread: ok", "the thread's handler ran in that thread: ok",
				"kill to the process: ok", "the process's signal went to the thread that does not block it: ok",
				"thr_kill with signal 129: EINVAL: ok", "thr_kill(-1) with signal 129: EINVAL: ok",
				"thr_kill to no thread: ESRCH: ok", "thr_kill with signal 0 to a live thread: 0: ok",
				"the waiting thread ends: ok", "thr_new: a suspended thread: ok", "thr_wake of the other thread: ok",
				"its unlimited thr_suspend returned 0: ok", "thr_wake before thr_suspend: returns at once: ok",
				"the wake-up was consumed: the next one times out: ok", "thr_suspend with a zero timeout: ETIMEDOUT: ok",
				"thr_suspend with 1000000001 ns: EINVAL: ok", "thr_suspend with an unmapped timeout: EFAULT: ok",
				"thr_wake of no thread: ESRCH: ok", "thr_exit by the last thread: 0, the word set: ok",
				"setcontext resumes getcontext's return: ok", "swapcontext into a coroutine and back: ok",
				"swapcontext resumes the coroutine: ok", "a loop of context calls alone sees the timer fire: ok", "setcontext's mask without SIGKILL and SIGSTOP: ok",
				"getcontext(NULL): EINVAL: ok", "getcontext to unmapped memory: EFAULT: ok", "setcontext(NULL): EINVAL: ok",
				"setcontext from unmapped memory: EFAULT: ok", "swapcontext with a null context: EINVAL: ok",
				"swapcontext with an unwritable old context: EFAULT, nothing loaded: ok",
				"setcontext into a privileged mode: EINVAL: ok", "thr_new with a short record: EINVAL: ok",
				"thr_new with an unmapped record: EFAULT: ok", "thr_new with an unwritable id word: EFAULT: ok",
				"no thread was left by the failed creations: ok", "thr_create with a privileged context: EINVAL: ok",
				"thr_create from unmapped memory: EFAULT: ok", "still one thread: ok", "thr_create from a context: ok",
				"the context's thread ran and ended: ok", "max_threads_per_proc = 2: ok", "a second thread within the limit: ok",
				"a third: EPROCLIM: ok", "the second thread ends: ok", "system scope forced, two groups at most: ok",
				"a thread with a group of its own: ok", "a third group: EPROCLIM: ok", "the system-scope thread ends: ok",
				"thr_new with THR_SYSTEM_SCOPE: ok", "exit from a thread while the others run: status 7: ok",
				"exit from a thread while the others sleep: status 7: ok", "thr_exit of the main thread: the other goes on: ok",
				"exec from a thread: the new program runs alone: ok", "SIGABRT ends a process with threads: ok",
				"fork: the child has one thread: ok", "fork: the parent's thread is still there: ok", "and ends: ok",
				"threads: ok"}}
	    }))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
}

// User mutexes: threads contending for one lock word through the kernel,
// the contested word handed to one or two waiters, time-outs and the
// refusals, a wait on a word holding another value, a thread's exit waking
// its joiner, a wake-up that meets a timed-out waiter passed on, and two
// processes meeting on a shared mapping's word but not on a private one's.
TEST(UserMode, UserMutexesContendWaitAndWakeAcrossThreadsAndProcesses)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// The lines fix how a contested word is handed over. With one waiter the unlock stores 0 and
	// the waiter takes a plain word. With two, the first to take it finds the contested mark still
	// set, which tells it at its own unlock that somebody is waiting; without the mark the second
	// waiter would sleep on. The refused time-outs, 1000000000 ns and -1 ns, lie just outside the
	// range of 0 to 999999999.
	if (!programs_print_their_lines({
		{"/usr/tests/umtx",
			{"_umtx_lock of a free word: the caller's id: ok", "_umtx_unlock: the word free again: ok",
				"a word holding only the contested bit is taken at once, still contested: ok",
				"its unlock with no waiter leaves it free: ok", "unlock of another's word: EPERM: ok",
				"try-lock of an owned word: EBUSY: ok", "_umtx_unlock of another's word: EPERM: ok",
				"a wait for a value the word does not hold returns at once: ok", "a wake with nobody waiting: 0: ok",
				"operation 5: EINVAL: ok", "operation -1: EINVAL: ok", "_umtx_lock of an unmapped word: EFAULT: ok",
				"a wait on an unmapped word: EFAULT: ok", "a wait on a read-only word: EFAULT: ok",
				"a time-out of 1000000000 ns: EINVAL: ok", "a time-out of -1 ns: EINVAL: ok",
				"an unmapped time-out: EFAULT: ok",
				"a timed lock of an owned word: ETIMEDOUT, the word marked contested: ok",
				"a timed wait nobody wakes: ETIMEDOUT: ok", "a wait with a zero time-out: ETIMEDOUT: ok",
				"try-lock with no time-out: EBUSY: ok", "three threads on one lock: ok",
				"every increment inside the lock, one thread at a time: ok", "the word is free at the end: ok",
				"four threads hammer one word: ok", "no increment lost while forks make the word's page fault: ok",
				"a waiter for an owned word: ok", "the waiter marked the word contested: ok",
				"unlock of the contested word: ok", "one waiter: it took a plain word (the unlock stored 0): ok",
				"two waiters: ok", "unlock with two waiters: ok",
				"two waiters: the first to take it found it still contested: ok",
				"both came and went, the word free: ok", "a thread that exits: ok",
				"thr_exit woke the wait on its word, which holds 1: ok",
				"a wake-up meeting a timed-out waiter reaches the other waiter: ok",
				"the parent takes the shared word: ok", "the child waits for the shared word: it is marked: ok",
				"the parent's unlock hands it to the child: ok",
				"the child's wake of the shared word reached the parent: ok",
				"the child: the private word its own, the shared lock and wait one for both: ok", "umtx: ok"}}
	    }))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
}

// Alignment faults of user mode: with vm.allow_unaligned_acc on, a
// misaligned word load or store is done for the program (its base moved
// as the instruction would), told on the console at most once a second;
// halfword and block accesses, and every one with the setting off, are
// SIGBUS with nothing stored.
TEST(UserMode, MisalignedWordAccessesAreFixedUpOrSigbus)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// The helper keeps the console output to itself, so the kernel's notice has to be counted in a
	// second boot further down. The program switches the setting to 0 and back to 1 in the course
	// of its checks, and the last access shows that the fix-up works again. For the refused stores
	// the memory is checked as well as the signal: a block store that faulted halfway would give
	// the right signal and still leave words behind.
	if (!programs_print_their_lines({
		{"/usr/tests/unaligned",
			{"vm.allow_unaligned_acc starts at 1: ok", "a load at an odd address reads the four bytes there: ok",
				"with an offset: the four bytes at base + offset: ok",
				"a store at an odd address writes those four bytes only: ok",
				"a post-indexed load moves its base on: ok",
				"a pre-indexed load with write-back leaves the base at the address: ok",
				"a loop of post-indexed loads walks the buffer: ok",
				"a child's misaligned load is done for it too: ok", "a misaligned halfword load: SIGBUS: ok",
				"a misaligned block load: SIGBUS: ok", "a page shared with the children: ok",
				"a misaligned block store: SIGBUS before any of its words is stored: ok",
				"a misaligned word inside a restartable sequence: SIGBUS, nothing stored: ok",
				"vm.allow_unaligned_acc set to 0: ok", "with the setting off, a misaligned load: SIGBUS: ok",
				"and a misaligned store: SIGBUS, nothing stored: ok", "and back to 1: ok", "then done again: ok",
				"unaligned: ok"}}
	    }))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// Init's eleven fix-ups come one after another: one line for them.
	kernel_run r = run_kernel({"--clock", "virtual", "--env", "init_path=/usr/tests/unaligned"}, -1, 0, 240000);
	// The text stops at "at " because the address after it depends on how the program was linked.
	// It names pid 1, so a notice about one of the program's children is not counted.
	const std::string line = "Unaligned memory access by pid 1 [unaligned] at ";
	size_t at = r.out.find(line);
	// An ASSERT, because at is used in the next check. Had nothing been found, at + 1 would wrap
	// from npos to 0, and that check would search the whole output again, find nothing and pass
	// without meaning.
	ASSERT_NE(at, std::string::npos) << r.out;
	// Starting one character past the first find, the search meets a second notice if there is
	// one. This is where the limit on the notices is tested: without it the eleven fix-ups would
	// leave eleven lines.
	EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << r.out;
}

// Each processor fault's signal and code, as the abort and undefined-
// instruction handlers give them: the instruction's address for SIGILL
// and SIGTRAP, 0 for SIGSEGV and SIGBUS.
TEST(UserMode, FaultsGiveTheirSignalsAndCodes)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// Two pairs here are easy to mix up. Both debugger breakpoints give SIGTRAP, while the
	// breakpoint used for stepping gives SIGILL when no step is under way: to a process that is
	// not being stepped it is an undefined instruction like another. The misaligned access is a
	// halfword load, since a misaligned word load would be done for the program under the default
	// setting and raise nothing.
	if (!programs_print_their_lines({
		{"/usr/tests/faultcodes",
			{"undefined instruction: SIGILL, its address: ok",
				"unclaimed coprocessor instruction: SIGILL, its address: ok",
				"debugger breakpoint: SIGTRAP, its address: ok", "the other breakpoint: SIGTRAP, its address: ok",
				"an unstepped step breakpoint: SIGILL, its address: ok",
				"load from unmapped memory: SIGSEGV, code 0: ok", "misaligned halfword load: SIGBUS, code 0: ok",
				"faultcodes: ok"}}
	    }))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
}

// A minimal upcall scheduler: an upcall on another kernel thread while the
// user thread blocks, the finished call on the completed list, the switch
// back in, and the upcall calls' refusals.
TEST(UserMode, UpcallsReachTheSchedulerWhileAThreadBlocks)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// The list runs through the life of upcall threading in the process. Before kse_create the
	// upcall calls are refused with EINVAL, as there is no upcall to act on. While the main thread
	// sleeps in a call, the last upcall may not leave: EDEADLK, since nobody would be there to
	// report the sleeper's return. Once the sleeper has been reported, the same exit gives 0,
	// kse_wakeup is back at EINVAL, and the process forks and waits like one that never used
	// upcalls.
	if (!programs_print_their_lines({
		{"/usr/tests/upcalls",
			{"kse_wakeup without upcall threading: EINVAL: ok", "kse_release without an upcall: EINVAL: ok",
				"kse_exit without an upcall: EINVAL: ok", "kse_switchin without an upcall: EINVAL: ok",
				"kse_thr_interrupt without upcall threading: EINVAL: ok", "kse_create from unmapped memory: EFAULT: ok",
				"a bound kse_create without a current thread: EINVAL: ok",
				"bound to a processor that is not there: EPERM: ok",
				"kse_create in a process with thr_new's threads: EINVAL: ok", "kse_create: ok",
				"the mailbox names the caller's kernel thread: ok",
				"a second upcall in the group on one processor: EPROCLIM: ok", "kse_thr_interrupt command 7: EINVAL: ok",
				"kse_thr_interrupt of a mailbox no thread has: ESRCH: ok", "kse_thr_interrupt with signal 129: EINVAL: ok",
				"kse_switchin of a null mailbox: EINVAL: ok", "kse_switchin of an unmapped mailbox: EFAULT: ok",
				"kse_wakeup of an unknown mailbox: ESRCH: ok",
				"the blocking call returned in the main thread's context: ok",
				"upcalls: at the block, after the release, at the completion: ok",
				"an upcall ran on another kernel thread while it slept: ok",
				"kse_exit of the last upcall with the sleeper left: EDEADLK: ok",
				"kse_wakeup(0) without a sleeper: the next kse_release returned at once: ok",
				"the completed list reported the main thread's mailbox: ok",
				"its exported context returns from nanosleep: ok", "it runs on the upcall's kernel thread now: ok",
				"the blocked kernel thread ended after reporting: ok",
				"kse_exit of the last upcall: 0, the mailbox done: ok",
				"then upcall threading is over: kse_wakeup EINVAL: ok", "and the process forks and waits as any other: ok",
				"upcalls: ok"}}
	    }))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
}

// A parent tracing its children: attach and trace-me, signal stops seen by
// wait, the child's memory and registers, continue, kill and detach, an
// attach to another's child given back at the detach, and the refusals.
TEST(UserMode, ParentTracesItsChildren)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// A signal for a traced child stops it first, and the tracer decides what becomes of it.
	// PT_DETACH with SIGUSR1 puts that signal in the place of the SIGUSR2 that stopped the child;
	// PT_CONTINUE with signal 0 drops the SIGTERM. SIGKILL is the exception and ends the child
	// with no word from the tracer, whether it is held or running. Requests depend on the child's
	// state: PT_READ_D gives EPERM before the attach and EBUSY while the child runs.
	if (!programs_print_their_lines({
		{"/usr/tests/tracing",
			{"PT_READ_D before attach: EPERM: ok", "PT_ATTACH: ok", "a second PT_ATTACH: EBUSY: ok",
				"the attach's SIGSTOP is seen by wait: ok", "PT_READ_D reads the child's word: ok",
				"PT_READ_D of unmapped memory: EFAULT: ok", "PT_WRITE_D to unmapped memory: EFAULT: ok",
				"PT_IO reads the word: ok", "PT_IO with operation 9: EINVAL: ok",
				"PT_IO with an unmapped descriptor: EFAULT: ok", "PT_GETREGS: pc and sp: ok",
				"PT_SETREGS with the same registers: ok", "registers read back: ok",
				"PT_GETREGS to unmapped memory: EFAULT: ok", "PT_GETNUMLWPS: one thread: ok",
				"PT_GETLWPLIST: its thread id: ok", "PT_LWPINFO with size 0: EINVAL: ok",
				"PT_LWPINFO with size 13: EINVAL: ok", "PT_LWPINFO by thread id: ok",
				"PT_CONTINUE with signal 129: EINVAL: ok", "request 77: EINVAL: ok",
				"PT_IO writes two words: ok", "PT_IO reads them back: ok",
				"PT_IO from an unmapped buffer: EFAULT: ok", "PT_WRITE_D writes the child's word: ok", "the parent's own copy is untouched: ok",
				"PT_CONTINUE: ok", "PT_READ_D while it runs: EBUSY: ok",
				"the child saw the written word and exited with it: ok", "the child stopped with it for its tracer: ok",
				"PT_LWPINFO: it holds a signal: ok", "PT_DETACH with SIGUSR1 in its place: ok",
				"the child took SIGUSR1, not SIGUSR2, and ran on untraced: ok", "SIGTERM stops the traced child: ok",
				"PT_CONTINUE with signal 0: ok", "the SIGTERM was not delivered: ok", "stopped again by SIGINT: ok",
				"PT_KILL: ok", "the child ended by SIGKILL: ok",
				"a traced child held at its tracer's stop: ok", "SIGKILL to the held child: ok",
				"it ended by SIGKILL with no word from its tracer: ok", "SIGKILL to a running traced child: ok",
				"it ended by SIGKILL without a stop for its tracer: ok",
				"PT_ATTACH to another's child: ok", "its tracer waits for its stop: ok",
				"the detached process is no longer the tracer's child: ok",
				"its first parent got it back and saw it end by SIGTERM: ok", "PT_ATTACH to itself: EINVAL: ok",
				"PT_ATTACH to no process: ESRCH: ok", "an unknown thread id: ESRCH: ok",
				"PT_ATTACH to process 0: EPERM: ok", "PT_ATTACH to another user's process: EPERM: ok",
				"tracing: ok"}}
	    }))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
}

// Single-stepping a traced child: one instruction a PT_STEP, a SIGTRAP stop
// at the next (a branch's target, the instruction after a system call),
// PT_SETSTEP and PT_CLEARSTEP before a continue, and a breakpoint that
// stops the traced child for its tracer rather than ending it.
TEST(UserMode, TracerStepsItsChildOneInstructionAtATime)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// r4 is the evidence that a step is one instruction: it is 1 after the first step and 3 after
	// the second, so a step that ran two instructions would already show 3 at the first stop.
	// PT_SETSTEP does not run the child, it takes effect at the next PT_CONTINUE. PT_CLEARSTEP in
	// between withdraws it, and the child then runs on to the breakpoint.
	if (!programs_print_their_lines({
		{"/usr/tests/stepping",
			{"fork a child that traces itself: ok", "its SIGSTOP stops it after the call: ok", "PT_STEP: ok",
				"the step ends in a SIGTRAP stop: ok", "one instruction ran: pc at the next, r4 = 1: ok",
				"a second step: r4 = 3: ok", "PT_STEP with signal 129: EINVAL: ok",
				"PT_SETSTEP then PT_CONTINUE: one step: ok", "over the branch: pc at its target: ok",
				"then the target's instruction: ok", "a step over a system call: its result in r0: ok",
				"PT_SETSTEP, PT_CLEARSTEP, PT_CONTINUE: ok",
				"no step: it ran on to the breakpoint, which stops it for its tracer: ok",
				"PT_CONTINUE past the breakpoint: ok", "the child ran to its end: exit 7: ok",
				"a switch-in without the mailbox's step flag runs on to the end: ok",
				"with the step flag: one instruction of the new context, then SIGTRAP: ok",
				"continued, it runs to its end: ok", "stepping: ok"}}
	    }))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
}

// Mappings of /dev/mem: a program's own page seen and written through
// the device, two mappings of one page, a third entered only by its own
// fault, one msync invalidated and faulted again, and the device's refusals.
TEST(UserMode, DeviceMappingsReachPhysicalMemory)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// The program looks up the physical address of one of its own pages and then maps that page
	// through the device, so the same memory is reached in two ways and a store on either side can
	// be checked from the other. Two device mappings of the page are needed to see that removing
	// one leaves the other usable. The refused offsets are a page past the end of memory and a
	// kernel page that is not mapped.
	if (!programs_print_their_lines({
		{"/usr/tests/devmap",
			{"/dev/mem and /dev/kmem open: ok", "the page's physical address found through /dev/mem: ok",
				"mapped twice, read-write and read-only: ok", "both mappings show the page: ok",
				"a store through the device reaches the page: ok",
				"and the page's stores reach the device's mappings: ok",
				"one unmapped, the other still reads it: ok",
				"a new mapping of a faulted page is entered by its own fault, nothing preloaded: ok",
				"msync invalidation of a dirty device page: refaulted from the device, the store kept: ok",
				"a private mapping: EINVAL: ok",
				"a shared store through a read-only descriptor: EACCES: ok", "a page past memory: EINVAL: ok",
				"an unmapped kernel page: EINVAL: ok", "devmap: ok"}},
	    }))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
}

// The ASIC access device from a program: the register window mapped and
// the kernel's register access agreeing with it, bulk access, the
// refusals of bad arguments, an interrupt the simulated chip raises
// reaching a poll and a read filter, and a child's exit stopping the DMA
// it registered to stop at its last close.
TEST(UserMode, TheAsicDeviceMapsRegistersAndDeliversInterrupts)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// The mapping and the kernel's register calls are held against each other in both directions:
	// a store through the mapping is read back by the kernel, and a kernel write is seen in the
	// mapping. The completion id picks a quarter of the window, so ids 0 to 3 exist and 4 is the
	// first refused. An interrupt is used up when it fires: the cause is masked again and has to
	// be armed by the next wait. The last two lines need a child, because the DMA is stopped by
	// that process's exit.
	if (!programs_print_their_lines({
		{"/usr/tests/mpfedev",
			{"/dev/mpfe0 open: ok", "the chip's class: 1: ok", "unit 0, core 0, device 0: ok",
				"the register window's address: ok", "no second window: ENXIO: ok",
				"the first page of the register window mapped: ok",
				"the mapped window shows the vendor register: ok",
				"a store through the mapping is what the kernel reads: ok",
				"a kernel write shows in the mapping: ok",
				"an address above 16 MB through the completion register, which is restored: ok",
				"completion id 1 sets lane 1: ok", "quarter 1 of the window then reaches that register: ok",
				"a bulk write of four words, the address returned advanced: ok", "read back in bulk: ok",
				"a bulk write with the read op: EINVAL: ok", "65 words: EINVAL: ok",
				"words past the window: EINVAL: ok", "completion id 4: EINVAL: ok",
				"a PHY record for port 28: EINVAL: ok", "no event type: EINVAL: ok",
				"an unknown command: ENOTTY: ok", "a page past the window is not mapped: ok",
				"the absent second window is not mapped: ok", "waiting for receive and transmit: ok",
				"nothing pending: armed, the cause unmasked: ok", "the chip raises its receive cause: ok",
				"the poll sees the event: ok", "the fired cause is masked again: ok",
				"the receive interrupt counted: ok", "the cause cleared: nothing pending: ok",
				"a read filter: nothing yet: ok", "the read filter fires: ok",
				"a child enables the DMA queues and exits: ok", "its exit stopped them: ok", "mpfedev: ok"}},
	    }))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
}

// Prefaulting, counted by the kernel's fault counter: a new mapping of a
// file's resident pages, a big file's left to its faults, and the
// neighbours a fault maps.
TEST(UserMode, ResidentFilePagesArePrefaulted)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// The page numbers show how far a fault reaches. The fault on page 64 maps four resident
	// neighbours on each side, 60 to 68. Page 59 lies just outside, so it faults in its turn and
	// maps the four below it, 55 to 58; those above are mapped already. The file of 8 pages is
	// mapped whole from the start, while the file of 128 pages is left to its faults.
	if (!programs_print_their_lines({
		{"/usr/tests/prefault",
			{"the root read-write: ok", "files of 8 and 128 pages: ok", "both read through a mapping: ok",
				"a new mapping of the small file, shared or private: every page without a fault: ok",
				"the big file's mapping is left to its faults: page 64 faults: ok",
				"pages 60 to 68 were mapped by that fault: ok", "page 59 faults and maps 55 to 58: ok",
				"prefault: ok"}},
	    }))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
}

// Locking memory: the pages a process has wired (as its locked-memory
// limit counts them) follow mlock, munlock, munmap, mlockall and
// munlockall; the limit, holes and users refused; mlockall beside
// reservations without access; a
// fork child's copy of locked pages; the future flag on stack and break
// growth, not inherited by fork or exec.
TEST(UserMode, LockedMemoryIsWiredAndGivenBack)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// The limit is tried from both sides: with 2 pages allowed, 3 are refused, 2 are locked and
	// one more is refused. A call that fails partway, as over the hole, must give back the pages
	// it had already wired, hence "nothing kept". The future flag belongs to the process that set
	// it, so the new mappings of a fork child or an executed program are not locked. Locking a
	// page without access wires it but grants nothing: a touch is still SIGSEGV.
	if (!programs_print_their_lines({
		{"/usr/tests/mlock",
			{"nothing locked at first: ok", "mlock of 3 untouched pages wires 3: ok", "locking a locked page again changes nothing: ok",
				"munlock gives them back, data kept: ok", "munlock of unlocked pages: nothing to give: ok",
				"a mapping with a hole: ok", "mlock over the hole: ENOMEM, nothing kept: ok",
				"mlock of nothing mapped: ENOMEM: ok", "a range past the top: EINVAL: ok",
				"locked memory limited to 2 pages: ok", "3 pages: ENOMEM: ok", "2 pages: locked: ok",
				"one more: ENOMEM: ok", "and unlocked: ok", "4 pages locked: ok", "unmapped: given back: ok",
				"2 pages locked before fork: ok", "the child saw the locked page: ok",
				"its store stayed its own, the parent's pages still locked: ok", "unlocked: ok",
				"mlockall 0 and 4: EINVAL: ok", "mlockall of the future: ok", "a new mapping comes locked: ok",
				"a fork child's new mappings are not locked: ok", "munlockall gives it back: ok",
				"and new mappings are no longer locked: ok", "a no-access mapping and a reservation: ok",
				"mlockall of the present locks the rest: ok", "mlock of the reservation: ENOMEM: ok",
				"mlock of the no-access mapping wires its page: ok",
				"and it never becomes writable: EACCES, readable zeros: ok",
				"and munlockall gives it all back: ok", "a locked page without access: SIGSEGV: ok",
				"under the future flag a grown stack piece comes locked: ok", "and so does the break's growth: ok",
				"an executed program's new mappings are not locked: ok",
				"a user may not lock: EPERM: ok", "mlock: ok"}},
	    }))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
}

// The file calls on the root's UFS, which each program makes writable
// (every boot has a fresh copy of the image), mounts of memory disks over
// files there, and the socket calls' argument rules, message calls,
// options, ioctls and status on local sockets named there: a line a
// check, no check failed, exit 0.
TEST(UserMode, FileAndSocketCallsOnTheWritableRoot)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// Most programs begin by making the root writable, and what they create there is gone with the
	// boot, so none has to clean up for the next. The limits are tried at their edge: 32 links are
	// followed and the 33rd gives ELOOP, a name of 255 bytes is made and one of 256 gives
	// ENAMETOOLONG, 1024 pieces are sent and 1025 give EMSGSIZE. In sendfile the file has 10000
	// bytes, so a send from 9000 without a length moves the last 1000 between the headers and the
	// trailers.
	if (!programs_print_their_lines({
		{"/usr/tests/vfsstat",
			{"the root read-write: ok", "a file of 1234 bytes and a link to it: ok", "fstat of the file: ok",
				"stat follows the link: the file's mode and size: ok", "its inode number: ok",
				"the block size is the page's: ok", "the superuser sees the generation: ok",
				"the device is the root disk's: ok", "lstat: the link itself, its size the target's length: ok",
				"a missing name: ENOENT: ok", "mknod of a device node: ok", "nstat: a device node: ok",
				"nlstat: the link: ok", "another user sees generation 0: ok", "the user's checks held: ok",
				"ostat: sizes past 2^31 - 1 cut to -1 or -2, seconds only: ok",
				"stat: the whole size and the nanoseconds: ok",
				"chmod through the link: the file's permission bits: ok", "chown: ok",
				"chown with -1 keeps that id: ok", "fchmod: ok", "fchown: ok",
				"fchmod of a closed descriptor: EBADF: ok", "fchmod of a queue: EINVAL: ok",
				"lchmod changes the link, not the file: ok", "flags of root's device node by a user: EPERM: ok",
				"the superuser sets them: ok", "and clears them: ok",
				"utimes: access and modification times as given: ok",
				"microseconds below 0 or of a whole second: EINVAL: ok", "no times: now: ok", "futimes: ok",
				"lutimes: the link's times: ok", "given times on another's file: EPERM: ok",
				"now, with write permission: allowed: ok", "a directory: ok",
				"truncate: sizes through names and links, refusals: ok",
				"truncate without write permission: EACCES: ok", "ftruncate of a read-only descriptor: EINVAL: ok",
				"ftruncate of a writable one: ok", "a negative length: EINVAL: ok",
				"umask keeps the permission bits alone: ok", "pathconf: values and refusals: ok",
				"statfs: the record's version, name length, type and place: ok", "the superuser sees the id: ok",
				"the root is read-write now: ok", "another user: fstatfs without the id: ok",
				"getfsstat without a buffer counts the mounts: ok",
				"room for two: two filled, two answered, the root first: ok", "without waiting: the kept record: ok",
				"vfsstat: ok"}},
		{"/usr/tests/vnfiles",
			{"the root read-write: ok", "a file: ok", "a directory and a link: ok", "a socket's name: ok",
				"open: flags and types give their errors: ok",
				"O_CREAT of an existing file opens it as it is, for writing: ok",
				"creating opens, again and again: ok", "mkdir: ok", "mkdir of an existing name: EEXIST: ok",
				"mkfifo: ok", "mknod: ok", "symlink: ok", "link: ok", "link onto an existing name: EEXIST: ok",
				"unlink: ok", "unlink of a missing name: ENOENT: ok", "rmdir: ok",
				"rename onto itself: nothing changes: ok", "rename of a missing name: ENOENT: ok",
				"the running program's file for writing: ETXTBSY: ok",
				"a write guard while a writer has it open: EPERM: ok", "a writer while it is guarded: EPERM: ok",
				"a reader: opened: ok", "the guard closed: a writer opens: ok",
				"another's file of mode 0600: EACCES: ok", "the user's checks held: ok", "of mode 0604: read: ok",
				"but not written: EACCES: ok", "write: 12 bytes, the offset 12: ok",
				"pread from the start leaves the offset: ok", "FIONREAD: what lies past the offset: ok",
				"FIONBIO and FIOASYNC: ok", "a terminal's ioctl: ENOTTY: ok", "fstat: the file's status: ok",
				"poll: a file is always ready: ok", "closed: 12 bytes: ok", "a named pipe: ok",
				"a writer without a reader: ENXIO: ok", "a reader without a writer: end of file at once: ok",
				"and nothing to poll: ok", "a writer gets in: ok", "its data reaches the reader: ok",
				"the last writer gone: the queued data, then end of file: ok",
				"read and write at once never waits: ok", "a fresh pair starts empty: ok",
				"the last reader gone: EPIPE: ok", "a reader's open waits for a writer: ok",
				"a writer's open waits for a reader: ok", "a named pipe's path configuration is a pipe's: ok",
				"flock of a named pipe, as of a pipe: EOPNOTSUPP: ok", "a record lock, as of a pipe: EBADF: ok",
				"a file watched for writes and reading: ok", "an empty file at its start: nothing: ok",
				"a growing write: NOTE_WRITE and NOTE_EXTEND: ok", "the read filter: the bytes past the offset: ok",
				"a write inside the file: NOTE_WRITE alone; at the end nothing to read: ok", "a file open twice: ok",
				"flock without a lock type: EBADF: ok", "an exclusive lock: ok",
				"another open file of it: EAGAIN, exclusive or shared: ok",
				"the locking file closed, the other takes it and lets go: ok",
				"a write lock through a read-only descriptor: EBADF: ok", "lock type 7: EINVAL: ok",
				"a start past the largest offset: EOVERFLOW: ok", "a record lock: another process sees it: ok",
				"any close of the file drops the process's locks: ok", "fpathconf asks the file system: ok",
				"a file of 5 bytes: ok", "getfh: the mount's id and the file's: ok",
				"through the link: the same handle: ok", "lgetfh: the link's own: ok",
				"fhstat: the file's status: ok", "fhstatfs: its mount's statistics: ok", "fhopen: the bytes: ok",
				"fhopen with O_TRUNC cuts it: ok", "a directory's handle: ok",
				"fhopen: the modes a handle cannot give: ok", "a handle of nothing mounted: ESTALE: ok",
				"a handle of another file number: ESTALE: ok", "of another generation: ESTALE: ok",
				"another user: getfh EPERM: ok", "fhstat EPERM: ok", "fhopen EPERM: ok", "fhstatfs EPERM: ok",
				"vnfiles: ok"}},
		{"/usr/tests/lookups",
			{"the root read-write: ok", "a directory: ok", "a file in it: ok", "repeated slashes are one: ok",
				"a file with a trailing slash: ENOTDIR: ok", "a directory with one: the directory: ok",
				"an empty path: ENOENT: ok", "\"..\" above the root stays at the root: ok",
				"removing \"..\": EINVAL: ok", "a missing directory on the way: ENOENT: ok",
				"\"..\" from a mounted file system's root: the covered directory's parent: ok",
				"which is the root here: ok", "into the test's directory: ok",
				"a chain of 33 links, each to the one before: ok", "32 links followed: the file: ok",
				"33: ELOOP: ok", "not followed: the link itself: ok", "a trailing slash follows it: ok",
				"an empty link followed: ENOENT: ok", "a name of 255 bytes: ok", "256: ENAMETOOLONG: ok",
				"creating a missing file with a trailing slash: ENOENT: ok", "a directory with one: made: ok",
				"two directories: ok", "the current directory the inner one: ok", "getcwd into one byte: EINVAL: ok",
				"getcwd: the path: ok", "no room for its last byte: ENOMEM: ok",
				"room for the path and its end: made: ok", "a relative name starts there: ok",
				"\"..\" is its parent: ok", "lookups: ok"}},
		{"/usr/tests/fddev",
			{"/dev/fd/0 read-only: a new descriptor: ok", "which reads the pipe descriptor 0 reads: ok",
				"/dev/stdout write-only: a new descriptor: ok", "which writes the pipe descriptor 1 writes: ok",
				"/dev/stdin takes descriptor 0's flags with it: ok", "/dev/null read-only on 0, write-only on 1: ok",
				"reading through the read-only one: ok", "writing through the read-only one: EACCES: ok",
				"reading through the write-only one: EACCES: ok", "both through the read-only one: EACCES: ok",
				"a refused open leaves no descriptor: ok", "/dev/fd/2 as the descriptor it makes: EBADF: ok",
				"and no descriptor 2 is left: ok", "/dev/stderr with descriptor 2 closed: EBADF: ok",
				"and no descriptor 1 is left: ok", "/dev/fd/1: a character device, mode 0666: ok", "fddev: ok"}},
		{"/usr/tests/sockcalls",
			{"the root read-write: ok", "two datagram sockets bound to names: ok", "sendto: 14 bytes: ok",
				"recvfrom: the bytes: ok", "and the sender's name: ok", "data not there: EFAULT: ok",
				"a destination not there: EFAULT: ok", "another datagram: ok", "a length word not there: EFAULT: ok",
				"and another: ok", "a receive buffer not there: EFAULT: ok",
				"bind of a 256-byte address: ENAMETOOLONG: ok", "connect: ENAMETOOLONG: ok",
				"sendto: ENAMETOOLONG: ok", "255 bytes: the protocol's EINVAL: ok", "a pipe: no socket: ok",
				"a socket, closed: ok", "every socket call on a pipe: ENOTSOCK: ok",
				"on a closed descriptor: EBADF: ok", "the pipe was neither read nor written: ok",
				"SIGPIPE caught, held: ok", "a stream connected through a listener: ok",
				"accepted; the writer shuts its sending down: ok", "sendto: EPIPE and SIGPIPE: ok",
				"with MSG_NOSIGNAL: EPIPE alone: ok", "write(2): EPIPE and SIGPIPE: ok", "SO_NOSIGPIPE set: ok",
				"then sendto: EPIPE alone: ok", "and write(2): EPIPE alone: ok", "SO_NOSIGPIPE cleared: ok",
				"write(2): SIGPIPE again: ok", "sockcalls: ok"}},
		{"/usr/tests/sendfile",
			{"the root read-write: ok", "a file of 10000 bytes: ok", "a stream pair: ok",
				"offset 100, 5000 bytes: sent: ok", "the file's bytes from 100 arrive: ok",
				"headers, the rest from 9000 and trailers: sent counts all: ok", "they arrive in order: ok",
				"at the end: headers and trailers: ok", "they arrive: ok", "the whole file: ok",
				"a negative offset: EINVAL: ok", "a datagram socket: EINVAL: ok", "unconnected: ENOTCONN: ok",
				"a socket to send: EINVAL: ok", "to a file: ENOTSOCK: ok", "a closed descriptor: EBADF: ok",
				"a file not open to read: EBADF: ok", "the sender non-blocking: ok",
				"its buffer full: EAGAIN, 0 sent: ok", "its sending shut down: ok", "then EPIPE: ok",
				"sendfile: ok"}},
		{"/usr/tests/sockmsgs",
			{"the root read-write: ok", "two datagram sockets bound to names: ok",
				"sendmsg of three pieces: 8 bytes: ok",
				"recvmsg into two: the first filled, the rest in the second: ok",
				"the header back: the caller's pointers, the name's length, the receive's flags: ok",
				"the sender's name: ok", "sendmsg of 1025 pieces: EMSGSIZE: ok", "recvmsg of 1025: EMSGSIZE: ok",
				"1024 empty pieces: sent: ok", "pieces whose sum overflows: EINVAL: ok",
				"a header not there: EFAULT: ok", "pieces not there: EFAULT: ok", "a pipe: ok",
				"control of 11 bytes: EINVAL: ok", "the empty datagram: ok", "a descriptor passed: ok",
				"received: the whole control, a new descriptor: ok", "which writes into the pipe: ok",
				"passed again: ok", "into 10 bytes: cut there, MSG_CTRUNC: ok", "a datagram socket pair: ok",
				"each end reads what the other sent: ok", "a pair whose numbers cannot be stored: EFAULT: ok",
				"and no descriptor left open: ok", "a pair of type 77: EPROTONOSUPPORT: ok",
				"SO_SNDBUF set and read back, its length 4: ok", "SO_TYPE: ok", "a value not there: EFAULT: ok",
				"a length word not there: EFAULT: ok", "a value buffer not there: EFAULT: ok",
				"a stream connected through a listener: ok", "accepted: ok", "group 'r' requests: EINVAL: ok",
				"an interface request too short: EINVAL: ok", "one naming no interface: ENXIO: ok",
				"a request no layer knows: EOPNOTSUPP: ok", "5 bytes sent: ok", "FIONREAD: 5: ok",
				"SIOCATMARK: not at the mark: ok", "FIOASYNC on and off: ok",
				"FIOSETOWN: FIOGETOWN reads the owner back: ok", "SIOCGPGRP: the owner as a group, negated: ok",
				"fstat: a socket of mode 0666, 5 bytes, the creator's, the send buffer's size: ok",
				"both sides' sending shut: ok", "readable while data is left: 0444: ok",
				"read out: mode 0, nothing to read: ok",
				"a listener: ok", "accept: the smaller of the room and the address, nothing past it: ok",
				"accept's name has its length byte, oaccept's a 16-bit family: ok", "another connects: ok",
				"accept with a length word not there: EFAULT: ok", "accepted: read and write: ok",
				"non-blocking, nothing queued: EAGAIN: ok", "accept on a socket that does not listen: EINVAL: ok",
				"the listener's receiving shut: ok", "accept: ECONNABORTED: ok", "and no descriptor left behind: ok",
				"getpeername unconnected: ENOTCONN: ok", "connected, a length of -1: the listener's whole name: ok",
				"ogetpeername into 3 bytes: 3: ok", "getsockname into nothing: EFAULT: ok",
				"with a length not there: EFAULT: ok", "two more datagram sockets bound: ok",
				"ogetsockname: a 16-bit family before the path: ok", "getsockname: the length byte: ok",
				"a pipe to pass: ok", "osendmsg with the pipe's writer as access rights: ok",
				"recvmsg: an SCM_RIGHTS message of 16 bytes, a descriptor of the pipe: ok", "sent again: ok",
				"orecvmsg: the rights without their header, the name in the old format, both lengths back: ok",
				"that descriptor writes into the pipe: ok", "a datagram with a time stamp asked: ok",
				"orecvmsg: no rights, the length left: ok", "sendto: 2 bytes: ok",
				"orecvfrom: the bytes, the sender in the old format: ok", "connected: osend and orecv: ok",
				"sockmsgs: ok"}},
		{"/usr/tests/setuid",
			{"the program: owner 1001, mode 04555, as the image's mtree file says: ok",
				"run by user 1000: real uid 1000, effective uid its owner's: ok", "the root updated to nosuid: ok",
				"on a nosuid mount: the caller's ids: ok", "and back: ok", "the owner's again: ok", "setuid: ok"}},
		{"/usr/tests/mounts",
			{"the root read-write: ok", "two directories: ok", "two copies of the small UFS1 image: ok",
				"a memory disk over each: ok", "watching the file systems: nothing yet: ok", "mounted: ok",
				"the mount is an event: ok", "cleared once read: ok", "its file is there: ok", "unmounted: ok",
				"the unmount is an event: ok", "the directory is its own again: ok",
				"read-only as the last of ro, rw and noro says; never access times or clustering: ok",
				"mounted nosuid: ok", "an update with no options: the same mount, nosuid no longer asked: ok",
				"an update of a directory that is no mount's root: EINVAL: ok",
				"a second mount on the same directory: the path reaches it: ok",
				"unmounted: the first one again: ok", "unmounted too: the root's directory: ok", "mounted again: ok",
				"a file open in it: EBUSY: ok", "still mounted: ok", "forced, by its id: unmounted: ok",
				"the file left open: reads and writes EIO: ok", "poll: POLLHUP: ok", "and it closes: ok",
				"unmount of what is not mounted: EINVAL: ok", "of an id no mount has: ENOENT: ok",
				"of half an id: EINVAL: ok", "on a file: ENOTDIR: ok", "a type no one registered: ENODEV: ok",
				"mounts: ok"}},
	    }))
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
}

// A socket's owner gets SIGIO for new data once it asked for asynchronous
// notification, and SIGURG for TCP's urgent data over the loopback, whose
// address a daemon's requests set while the program waits for it; then
// the halt goes through the program's handler, as through init's.
TEST(UserMode, SocketOwnerGetsIOAndUrgentData)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// A session and not run_kernel, because the program waits for an address that is set from
	// outside: the test has to talk to the kernel while it runs. The arguments leave out the
	// virtual clock that the run_kernel boots in these tests ask for.
	kernel_session k(KERNEL_BIN, { "--env", "init_path=/usr/tests/sockowner" });
	if (k.console().find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// The three requests build on each other: the unit lo0, then the inet family on it, then an
	// address in that family. The first element spells out its type so that the two bare brace
	// lists after it are taken as the same type. req is a copy, which the loop may change.
	for (std::vector<std::string> req : { std::vector<std::string>{ "unit", "add", "lo0", "0" },
		     { "family", "add", "lo0", "0", "inet" }, { "address", "add", "lo0", "0", "inet", "127.0.0.1/8" } }) {
		// The session's socket goes in front of the request's own words, so the first request
		// becomes --socket SOCK unit add lo0 0, with k.sock for SOCK.
		req.insert(req.begin(), { "--socket", k.sock });
		rtsock_tool::tool_run r = rtsock_tool::run(req);
		// Stops at a refused request. Without the address the program would go on waiting, and the
		// cause would show up no sooner than as the time-out below.
		ASSERT_EQ(r.status, 0) << r.out << r.err;
	}
	// Waits for the beginning of the program's closing line, whatever verdict it carries, so that
	// the halt is not asked for in the middle of the checks. It is an EXPECT so that after a
	// time-out the kernel is still stopped and the lines that did come are still looked at.
	EXPECT_TRUE(wait_until(60000, [&] { return k.console().find("\nsockowner: ") != std::string::npos; }))
		<< k.console();
	// The program is process 1 here, so a 0 also says that its handler took the halt request and
	// carried it out. The lines are looked for after the stop, when the program can print nothing
	// more.
	EXPECT_EQ(k.stop(), 0) << k.console();
	// The two SIGIO lines belong together: the first shows that new data alone brings no signal,
	// the second that it does once asynchronous notification is on. Either one by itself would
	// also be printed by a kernel that signals in both cases or in neither.
	for (const char *line : { "F_SETOWN: the owner reads back: ok", "without asynchronous notification no SIGIO: ok",
		     "new data: the owner gets SIGIO: ok", "connected: ok", "urgent data: the owner gets SIGURG: ok",
		     "sockowner: ok" })
		EXPECT_NE(k.console().find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << k.console();
}

// The jobs bench_ipc times, made small with every byte checked: a parent
// and its fork child on a pipe with 4 KB and 64 KB writes, and one ready
// pipe at a time among 1,000 on a queue (2,000 descriptors and their
// buffers: above a small board's default kern.maxfiles and maxpipekva).
TEST(UserMode, BenchmarkJobsMoveEveryByte)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// The two settings make room for the job. 1,000 pipes take 2,000 descriptors, which fit below
	// 4,096 open files with some to spare, and 67108864 bytes are 64 MiB, about 67 KB of buffer
	// space for each pipe. With less of either, the program could not set up its pipes and no byte
	// would be moved.
	kernel_run r = run_kernel({"--clock", "virtual", "--env", "kern.maxfiles=4096", "--env", "kern.ipc.maxpipekva=67108864",
		"--env", "init_path=/usr/tests/ipcjobs"},
		-1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// The first line is the precondition for the fourth: the single ready pipe means something
	// when 1,000 of them are being watched. The closing line stands for checks that have no line
	// of their own here.
	for (const char *line : {"room for 1000 pipes: ok", "4096-byte writes: every byte in order: ok",
		     "65536-byte writes: every byte in order: ok", "one ready among 1000: that one alone, each in turn: ok",
		     "ipcjobs: ok"})
		EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << "no \"" << line << "\"\n" << r.out;
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
}

// System V segments of physical pages: the pages come zeroed from the
// physical pager, stay resident, and parent and child share them as with
// swap-backed segments.
TEST(UserMode, PhysicalSegmentsShareAsSwapBackedOnesDo)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// This is the sysvipc program that ProgramsSeeWhatTheKernelLaysOut also runs, with one setting
	// changed, so a difference between the two results points at the pager behind the segments.
	kernel_run r = run_kernel({"--clock", "virtual", "--env", "kern.ipc.shm_use_phys=1", "--env",
		"init_path=/usr/tests/sysvipc"},
		-1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// The lines about the segment, taken from the longer list of the other run; the semaphore and
	// queue checks are left to "sysvipc: ok" and the exit status. They follow the segment's life:
	// a removed segment stays usable for the process that has it attached, and it is gone with the
	// last detach.
	for (const char *line : {"attached: ok", "the child's writes are in the parent's segment: ok",
		     "the child's exit detached it: ok", "removed, still mapped: ok", "detached: gone: ok", "sysvipc: ok"})
		EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << "no \"" << line << "\"\n" << r.out;
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
}

// The stack grows in the loader's step: one of no size is taken as a page,
// one of three pages (no power of two) grows by whole steps all the same.
TEST(UserMode, StackGrowsInTheLoadersStep)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// 12288 is 3 x 4,096. A megabyte is 1,048,576 / 12,288 = 85.3 such steps, so the needed size
	// does not fall on a step's boundary, as it would with a power of two. Rounding done with a
	// bit mask instead of a division would go wrong here. A step of 0, used as it stands, would
	// grow the stack by nothing and the fault would come back.
	for (const char *step : {"kern.sgrowsiz=0", "kern.sgrowsiz=12288"}) {
		// Adds the setting to the messages of failures in this round. Both rounds look for the
		// same lines and could not be told apart otherwise.
		SCOPED_TRACE(step);
		// step is a complete name=value text already, so it follows --env unchanged, beside the
		// setting that picks the program.
		kernel_run r = run_kernel({"--clock", "virtual", "--env", step, "--env", "init_path=/usr/tests/stackgrow"},
			-1, 0, 240000);
		if (r.out.find("no processor emulator for user mode") != std::string::npos)
			GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
		// Something the program cannot see for itself: its lines could be right while the kernel
		// complains on the console. These words must not appear anywhere in the output.
		EXPECT_EQ(r.out.find("Bad entry"), std::string::npos) << r.out;
		// A selection from the program's checks: the ordinary stack grown deep, the growth up to
		// its limit, and a MAP_STACK region, which grows by the same step from its top down to its
		// bottom.
		for (const char *line : {"a megabyte deep: the stack grows on faults: ok", "within RLIMIT_STACK: grows: ok",
			     "its top, then its bottom by growth: ok", "stackgrow: ok"})
			EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << "no \"" << line << "\"\n"
												<< r.out;
		EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
	}
}

// sendfile through few temporary page mappings: a file three times their
// number goes whole, each mapping reused and all given back; a sender
// waiting for one is ended by a signal with what went counted.
TEST(UserMode, SendfileReusesFewPageMappings)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// 16 mappings stand against a file of 48 pages and 100 bytes, which is 48 x 4,096 + 100 =
	// 196,708 bytes in 49 pages. The file cannot go through unless mappings are used again, about
	// three times each. If they were not given back, the sender would run out after 16 pages.
	kernel_run r = run_kernel(
		{"--clock", "virtual", "--env", "kern.ipc.nsfbufs=16", "--env", "init_path=/usr/tests/sfbufs"}, -1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// The interrupted send can be followed in numbers. Nobody reads, so 16 pages take up the 16
	// mappings and the sender waits for one more. The signal ends that wait with EINTR, and the
	// count handed back is the 16 pages that went, 65,536 bytes. The file is then truncated while
	// these pages are unread: they must still arrive, and their mappings must be free after that.
	for (const char *line : {"kern.ipc.nsfbufs: 16, as the loader asked: ok", "none in use: ok",
		     "a file of 48 pages and 100 bytes: ok", "a page sent twice: ok", "one mapping in use for it: ok",
		     "both pieces arrive: ok", "read: the mapping is free again: ok", "the whole file: sent: ok",
		     "the reader got the file's bytes: ok", "every mapping given back: ok",
		     "the peak within kern.ipc.nsfbufs: ok", "the wait for a mapping ends in EINTR: ok",
		     "the sent count: the 16 pages that went: ok", "all 16 mappings in use: ok",
		     "the file truncated under the unread pages: ok", "the 16 pages arrive: ok", "and their mappings are free: ok", "the peak: all of them: ok",
		     "64 KiB written to a pipe at once arrive: ok", "the writer wrote them: ok",
		     "no mapping held after: ok", "sfbufs: ok"})
		EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << "no \"" << line << "\"\n"
											<< r.out;
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
}

// Without swap, memory runs out on a 64 MB board: the largest process
// (the program's child, not process 1) is killed out of swap space.
TEST(UserMode, LargestProcessIsKilledOutOfSwapSpace)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	kernel_run r = run_kernel({"--clock", "virtual", "--memory", "64", "--env", "init_path=/usr/tests/hog"}, -1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// The child's pid differs from run to run as far as the test can know, so it is taken from the
	// line in which the program announces it.
	size_t at = r.out.find("\nhog: child ");
	ASSERT_NE(at, std::string::npos) << r.out;
	// 12 is the length of "\nhog: child ", the newline and 11 characters, so the conversion starts
	// at the first digit. atoi stops at the first character that is no digit, whatever the rest of
	// the line holds.
	int pid = atoi(r.out.c_str() + at + 12);
	// atoi gives 0 when no digits are there, and 1 would be the parent, process 1. With either of
	// them the text built next would ask for the wrong thing.
	ASSERT_GT(pid, 1) << r.out;
	// For a pid of 23 this is "pid 23 (hog), uid 0, was killed: out of swap space" on a line of
	// its own. Parent and child are both called hog, so the pid is what shows that the child was
	// the one chosen.
	std::string killed = "\npid " + std::to_string(pid) + " (hog), uid 0, was killed: out of swap space\n";
	EXPECT_NE(r.out.find(killed), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("All together now...Somebody please give me some more memory!"), std::string::npos) << r.out;
	for (const char *line : {"vm.vmkill_bigprocs on: ok", "the child killed: ok", "hog: ok"})
		EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << "no \"" << line << "\"\n" << r.out;
	// Process 1 lived on and ended by itself with 0. Had the kernel chosen it instead of the
	// child, this line would carry a signal's number.
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
}

// The break's two notices, each once in 300 s however often the program
// passes the line.
TEST(UserMode, BreakNoticesComeOncePerInterval)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// The same mmap program as in the large table, run for what the kernel prints and not for its
	// own lines. It sets a data limit of 16 pages and tries to pass it twice, the checks "ENOMEM"
	// and "again: ENOMEM", so a notice without the interval would come twice.
	kernel_run r = run_kernel({"--clock", "virtual", "--env", "init_path=/usr/tests/mmap"});
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// Counts the places where a text starts. Going on from at + 1 leaves the occurrence just found
	// behind, so the loop ends once the search returns npos.
	auto count = [&](const std::string &line) {
		size_t n = 0;
		for (size_t at = r.out.find(line); at != std::string::npos; at = r.out.find(line, at + 1))
			n++;
		return n;
	};
	// The figures come from 16 pages of 4 KB: the limit is 64 KB, and one page more is 17 x 4 = 68
	// KB attempted.
	EXPECT_EQ(count("\nProcess (1,mmap) attempted to exceed RLIMIT_DATA: attempted 68 KB Max 64 KB\n"), 1u) << r.out;
	// Counted again with the short text, which has no figures in it. A second notice with other
	// numbers would not match the full line above, but it would raise this count to 2.
	EXPECT_EQ(count("attempted to exceed RLIMIT_DATA"), 1u) << r.out;
	// 85% of 64 KB is 54.4 KB. 13 pages, 52 KB, are below it and 14 pages, 56 KB or seven eighths,
	// are above. The break goes past seven eighths to 15 pages, the 60 KB of this line, and then
	// on to the limit, which crosses no new line and must add no notice.
	EXPECT_EQ(count("\nProcess (1,mmap) has exceeded 85% of RLIMIT_DATA: used 60 KB Max 64 KB\n"), 1u) << r.out;
	EXPECT_EQ(count("has exceeded 85%"), 1u) << r.out;
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
}

// Fork's limits on a table of 128 (room for the program's holders to outnumber
// the swapper's kernel processes, which the report names otherwise): a user at RLIMIT_NPROC is refused
// without the table's report; the table full refuses the superuser too,
// the last ten slots refuse a user (25 times in a row without the
// overflow panic, which is the table's own), and each such refusal is
// reported with the process that has the most children.
TEST(UserMode, ForkKeepsThePerUserAndTableLimits)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// 160 slots: the holders outnumber the kernel's own processes (process
	// 0's children), so the report names forklimits.
	kernel_run r = run_kernel({"--clock", "virtual", "--env", "kern.maxproc=160", "--env",
		"init_path=/usr/tests/forklimits"},
		-1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// The numbers fit together: the last ten slots are kept from ordinary users, and twelve
	// holders leave, two more than that. So a user's fork still goes through. After it and one
	// holder more, the next one would need a reserved slot and gets EAGAIN, while the superuser
	// may use the reserve and is refused when that is gone too.
	for (const char *line : {"a user at RLIMIT_NPROC: its next fork EAGAIN: ok", "kern.maxproc read: ok",
		     "the table full: the superuser's fork EAGAIN: ok", "twelve holders gone: ok",
		     "a user's fork below the last ten slots: made: ok", "a holder more: ok",
		     "a user's fork into the last ten slots: EAGAIN: ok",
		     "25 such refusals in a row: EAGAIN each, the system goes on: ok",
		     "the superuser takes the last ten slots, then EAGAIN: ok", "every holder gone: ok", "forklimits: ok"})
		EXPECT_NE(r.out.find(std::string("\n") + line + "\n"), std::string::npos) << "no \"" << line << "\"\n" << r.out;
	// The program prints the table's size as it read it from the kernel, so this shows that the
	// setting of 160 took effect. What follows the comma is left open.
	EXPECT_NE(r.out.find("\nforklimits: kern.maxproc 160, "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("init died (signal 0, exit 0)"), std::string::npos) << r.out;
	// The per-user refusal is logged, but not as the table's.
	size_t user_end = r.out.find("\na user at RLIMIT_NPROC: its next fork EAGAIN: ok\n");
	// The position splits the output in two, so it has to exist: with npos the second substr below
	// would throw.
	ASSERT_NE(user_end, std::string::npos) << r.out;
	// Both halves keep the newline that begins the marker line. The first needs it as the end of
	// its last line, because the refusal texts searched for end in a newline; the second starts
	// with it. With user_end at 500 the first half is characters 0 to 500 and the second runs from
	// 500 to the end.
	std::string user_part = r.out.substr(0, user_end + 1), table_part = r.out.substr(user_end);
	// The kernel's refusal line with the uid left open, used as the format for two search texts.
	// It ends in a newline, so the length of a finished text is also the distance from its start
	// to the start of the next console line, which the last loop relies on.
	const char *exceeded = "maxproc limit exceeded by uid %d, please see tuning(7) and login.conf(5).\n";
	// The longer of the two texts, the one for uid 1000, has 76 characters, so it fits with its
	// terminating null and is not cut. A cut text would lose its newline, and with it the step to
	// the next line below.
	char uid1000[128], uid0[128];
	snprintf(uid1000, sizeof(uid1000), exceeded, 1000);
	snprintf(uid0, sizeof(uid0), exceeded, 0);
	EXPECT_NE(user_part.find(uid1000), std::string::npos) << r.out;
	// The refusal line itself is the same for the user's own limit and for the full table. The
	// report with the most children is what tells them apart, so it must not appear before the
	// marker.
	EXPECT_EQ(user_part.find("Process with Most Children"), std::string::npos) << r.out;
	// At the table's limits: the superuser's refusal and the user's.
	for (const char *who : {uid0, uid1000}) {
		// Finds the first refusal of this uid after the marker. Starting in table_part matters for
		// uid 1000, whose earlier refusal at its own limit has no report behind it.
		size_t at = table_part.find(who);
		ASSERT_NE(at, std::string::npos) << who << r.out;
		// who ends in a newline, so at + strlen(who) is the start of the next line, and the
		// expected text is 40 characters long. Comparing in place, and not searching, ties the
		// report to its own refusal. "1:forklimits" is process 1 and its name: the program forked
		// the holders, so it has the most children. The rest of the line is not compared.
		EXPECT_EQ(table_part.compare(at + strlen(who), 40, "Process with Most Children- 1:forklimits"), 0)
			<< who << r.out;
	}
}

} // namespace

// The image's test runner as init: every checking program forked, executed
// and waited for, a line each with its wait status, the count, and a halt
// (exit 0) since all passed.
TEST(UserMode, TheRunnerRunsEveryCheckingProgram)
{
	// This test and the next stand outside the unnamed namespace but in the same file, so its
	// helpers are still within reach.
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	// Process 1 is now the runner, and the checking programs are its children. One that dies from
	// a signal no longer takes the system down, so a single boot covers the set.
	kernel_run r = run_kernel({"--clock", "virtual", "--env", "init_path=/usr/tests/runner"}, -1, 0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// The runner halts the system when nothing failed, and a halt ends the kernel with status 0.
	// The reboot it asks for after a failure gives 3, as the next test shows.
	EXPECT_EQ(r.status, 0) << r.out;
	size_t lines = 0, oks = 0;
	// Goes from one result line to the next. The newline in the search text is the end of the line
	// before, so a hit is at the start of a line, and searching on from at + 1 cannot return the
	// same hit.
	for (size_t at = r.out.find("\nrunner: "); at != std::string::npos; at = r.out.find("\nrunner: ", at + 1)) {
		lines++;
		// at is the newline in front of the result line. The search for the line's end has to
		// begin one character later, or it would return at itself.
		size_t end = r.out.find('\n', at + 1);
		// Looks at the last three characters before the newline: "runner: segv: status 0xb ok"
		// counts, and a line that ends in " FAILED" does not.
		if (r.out.compare(end - 3, 3, " ok") == 0)
			oks++;
	}
	// A floor for the number of results. Without it the equality below would also hold when the
	// runner printed no line at all, 0 of 0.
	EXPECT_GE(lines, 16u) << r.out;
	EXPECT_EQ(oks, lines) << r.out;
	// A wait status has the signal's number in its low bits and the exit status one byte higher.
	// 0xb is death by signal 11, SIGSEGV, and 0x4 by signal 4, SIGILL. For segv and undef that is
	// the wanted end, so the runner calls them ok, while a normal program has to give 0x0.
	for (const char *line : {"\nrunner: segv: status 0xb ok\n", "\nrunner: undef: status 0x4 ok\n",
		     "\nrunner: mmap: status 0x0 ok\n", "\nrunner: kqueue: status 0x0 ok\n"})
		EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
	// The runner's own count has to agree with the lines counted here, so a program that was run
	// without a line, or a line without a program, shows as a difference. For 60 lines the text is
	// "60 passed, 0 failed".
	EXPECT_NE(r.out.find("\n" + std::to_string(lines) + " passed, 0 failed\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("The operating system has halted."), std::string::npos) << r.out;
}

// The runner over a root image that holds only one of its programs (made
// as the build makes the root, by tools/mkroot.py): the missing ones' execs
// fail, each a "FAILED" line, the count says so, and the runner reboots
// (exit 3) instead of halting.
TEST(UserMode, TheRunnerRebootsWhenAProgramFails)
{
	if (!have_usr_programs())
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	temp_dir dir;
	std::string img = dir.path + "/root.img", usr = std::string(BUILD_DIR) + "/usr/";
	// Of the checking programs the image gets hello alone, beside the runner itself, init and the
	// run-time linker. In the two entries with an equals sign the left side is the place in the
	// image and the right side the host's file. The mtree file is the one in the source tree, so
	// the description of the root is not changed for the test.
	program_run mk = run_program(PYTHON3, {std::string(SOURCE_DIR) + "/tools/mkroot.py", img,
		std::string(SOURCE_DIR) + "/usr/root.mtree", usr + "tests/runner", usr + "tests/hello",
		"sbin/init=" + usr + "sbin/init", "libexec/ld-elf.so.1=" + usr + "libexec/ld-elf.so.1"});
	// Without the image the boot would say nothing about the runner, so the test ends here and
	// shows what the tool printed on both of its outputs.
	ASSERT_EQ(mk.status, 0) << mk.out << mk.err;
	// The small image takes the place of the default root. init_path stays as in the test before,
	// as the runner sits at the same path in both images.
	kernel_run r = run_kernel({"--clock", "virtual", "--root-image", img, "--env", "init_path=/usr/tests/runner"}, -1,
		0, 240000);
	if (r.out.find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	// 3 is the status after the reboot that the runner asks for when something failed. It
	// separates this end from the halt, which gives 0.
	EXPECT_EQ(r.status, 3) << r.out;
	// hello is in the image and must still pass, which shows that the failures around it do not
	// spoil the result of a program that works.
	EXPECT_NE(r.out.find("\nrunner: hello: status 0x0 ok\n"), std::string::npos) << r.out;
	// A failed execve: the child's exit status 127.
	EXPECT_NE(r.out.find("\nrunner: segv: status 0x7f00 FAILED\n"), std::string::npos) << r.out;
	// The number of programs is counted and not written down, so a program added to the runner
	// needs no change here. The lines are not sorted into passed and failed this time; the summary
	// line checked below does that.
	size_t lines = 0;
	for (size_t at = r.out.find("\nrunner: "); at != std::string::npos; at = r.out.find("\nrunner: ", at + 1))
		lines++;
	EXPECT_GE(lines, 16u) << r.out;
	// One line belongs to hello and the others are failures: 60 lines have to give "1 passed, 59
	// failed". With no lines at all lines - 1 would wrap to a huge number, and the text would not
	// be found either.
	EXPECT_NE(r.out.find("\n1 passed, " + std::to_string(lines - 1) + " failed\n"), std::string::npos) << r.out;
	// The counterpart of the status above: the run must not have gone through a halt, so the words
	// that close the test before may not appear here.
	EXPECT_EQ(r.out.find("The operating system has halted."), std::string::npos) << r.out;
}
