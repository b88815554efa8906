// build/tools/kpty on a host pseudo-terminal, joined to a master of
// build/kernel: typing at the host terminal as a user would edits the
// line of a session on the slave (both erase characters, kill, word
// erase, ^V), ^C and ^Z signal its foreground group, and its output comes
// back to the host terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_tty.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

const std::string KPTY_TOOL = std::string(BUILD_DIR) + "/tools/kpty";

// kpty with its standard descriptors on a host pseudo-terminal whose
// master the test holds.
struct kpty_run {
	int host = -1;
	pid_t pid = -1;
	std::string seen;   // all the host terminal has shown

	bool start(const std::string &sock, const std::string &master)
	{
		host = posix_openpt(O_RDWR | O_NOCTTY);
		if (host < 0 || grantpt(host) != 0 || unlockpt(host) != 0)
			return false;
		std::string slave = ptsname(host);
		pid = fork();
		if (pid == 0) {
			setsid();
			int fd = open(slave.c_str(), O_RDWR);
			if (fd < 0)
				_exit(127);
			ioctl(fd, TIOCSCTTY, 0);
			dup2(fd, 0);
			dup2(fd, 1);
			dup2(fd, 2);
			if (fd > 2)
				close(fd);
			close(host);
			execl(KPTY_TOOL.c_str(), "kpty", "--socket", sock.c_str(), master.c_str(), (char *)nullptr);
			_exit(127);
		}
		fcntl(host, F_SETFL, O_NONBLOCK);
		return pid > 0;
	}
	void pump()
	{
		char buf[512];
		ssize_t n;
		while ((n = read(host, buf, sizeof(buf))) > 0)
			seen.append(buf, (size_t)n);
	}
	bool shows(const std::string &what, int ms = 30000)
	{
		return wait_until(ms, [&] {
			pump();
			return seen.find(what) != std::string::npos;
		});
	}
	void type(const std::string &s) { ASSERT_EQ(write(host, s.data(), s.size()), (ssize_t)s.size()); }
	~kpty_run()
	{
		if (pid > 0) {
			kill(pid, SIGTERM);
			int st;
			waitpid(pid, &st, 0);
		}
		if (host >= 0)
			close(host);
	}
};

// The next line the slave reads, waiting for it.
std::string line_of(tty_side &s)
{
	std::string got;
	wait_until(30000, [&] {
		std::string more;
		s.read(&more);
		got += more;
		return !got.empty() && got.back() == '\n';
	});
	return got;
}

} // namespace

TEST(Kpty, TypingAtTheHostTerminalEditsTheSlavesLine)
{
	kernel_session k;
	kpty_run t;
	ASSERT_TRUE(t.start(k.sock, "ptyr7"));
	ASSERT_TRUE(t.shows("kpty: /dev/ttyr7\r\n")) << t.seen << tail_of(k.console(), 20);

	tty_side s;
	ASSERT_NO_FATAL_FAILURE(s.connect(k.sock));
	ASSERT_EQ(s.c.call(CALL_setsid, {}).error, 0);
	ASSERT_NO_FATAL_FAILURE(s.hold_signals({SYS_SIGINT, SYS_SIGTSTP}));
	ASSERT_EQ(s.open("/dev/ttyr7", SYS_O_RDWR | SYS_O_NONBLOCK), 0);
	ASSERT_EQ(s.ioctl_void(SYS_TIOCSCTTY), 0);

	struct {
		const char *what;
		std::string typed, line;
	} rows[] = {
		{"DEL erases", "abx\x7f" "c\r", "abc\n"},
		{"^H erases", "abx\bc\r", "abc\n"},
		{"^U kills the line", "junk\x15ok\r", "ok\n"},
		{"^W erases a word", "one two\x17three\r", "one three\n"},
		{"^V quotes", "a\x16\x7f" "b\r", "a\x7f" "b\n"},
	};
	for (auto &row : rows) {
		SCOPED_TRACE(row.what);
		t.type(row.typed);
		EXPECT_EQ(line_of(s), row.line);
	}
	// The slave's output comes back through the host terminal.
	ASSERT_EQ(s.write("from the slave\n"), 0);
	EXPECT_TRUE(t.shows("from the slave\r\n")) << t.seen;
	// ^C and ^Z signal the foreground group.
	EXPECT_EQ(s.pending() & (sigbit(SYS_SIGINT) | sigbit(SYS_SIGTSTP)), 0u);
	t.type("\x03");
	EXPECT_TRUE(wait_until(30000, [&] { return (s.pending() & sigbit(SYS_SIGINT)) != 0; }));
	t.type("\x1a");
	EXPECT_TRUE(wait_until(30000, [&] { return (s.pending() & sigbit(SYS_SIGTSTP)) != 0; }));
	EXPECT_TRUE(t.shows("^C")) << t.seen;
}

// The boot's first program, cross-built for the board, runs a session on
// /dev/ttyq0; expect types at it through kpty as a user would
// (tests/e2e/kpty_session.exp says what it checks).
TEST(Kpty, ExpectSessionWithTheFirstProgramOnTheSlave)
{
	const std::string prog = std::string(BUILD_DIR) + "/usr/tests/ptysession";
	if (access(prog.c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	if (access("/usr/bin/expect", X_OK) != 0)
		GTEST_SKIP() << "expect missing (tools/install-deps.sh)";
	kernel_session k(KERNEL_BIN, {"--env", "init_path=/usr/tests/ptysession"});
	program_run r = run_program("/usr/bin/expect",
	    {"-f", std::string(SOURCE_DIR) + "/tests/e2e/kpty_session.exp", KPTY_TOOL, k.sock}, -1, 0, 240000);
	EXPECT_EQ(r.status, 0) << r.out << r.err << tail_of(k.console(), 30);
	EXPECT_NE(r.out.find("kpty_session: ok"), std::string::npos) << r.out;
}
