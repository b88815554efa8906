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

// The session on the slave, through its own bridge connection.
struct slave_session {
	libsyscall::conn c;
	uint32_t fd = ~0u;

	std::string read_some()
	{
		char buf[256];
		libsyscall::result r = c.call(CALL_read, {arg::value_of(fd), arg::out(buf, sizeof(buf)), arg::value_of(sizeof(buf))});
		return r.error == 0 ? std::string(buf, r.rv0) : std::string();
	}
	// The next line the slave reads, waiting for it.
	std::string line()
	{
		std::string got;
		wait_until(30000, [&] {
			got += read_some();
			return !got.empty() && got.back() == '\n';
		});
		return got;
	}
	uint32_t pending()
	{
		uint8_t set[16] = {};
		EXPECT_EQ(c.call(CALL_sigpending, {arg::out(set, sizeof(set))}).error, 0);
		return le32dec(set);
	}
};

uint32_t sigbit(int sig) { return 1u << (sig - 1); }

} // namespace

TEST(Kpty, TypingAtTheHostTerminalEditsTheSlavesLine)
{
	kernel_session k;
	kpty_run t;
	ASSERT_TRUE(t.start(k.sock, "ptyr7"));
	ASSERT_TRUE(t.shows("kpty: /dev/ttyr7\r\n")) << t.seen << tail_of(k.console(), 20);

	slave_session s;
	std::string err;
	ASSERT_TRUE(s.c.connect(k.sock, err)) << err;
	ASSERT_EQ(s.c.call(CALL_setsid, {}).error, 0);
	uint8_t dfl[SYS_SIGACTION_LEN] = {};
	for (int sig : {SYS_SIGINT, SYS_SIGTSTP})
		ASSERT_EQ(s.c.call(CALL_sigaction, {arg::value_of(sig), arg::in(dfl, sizeof(dfl)), arg::value_of(0)}).error, 0);
	uint8_t set[16] = {};
	le32enc(set, sigbit(SYS_SIGINT) | sigbit(SYS_SIGTSTP));
	ASSERT_EQ(s.c.call(CALL_sigprocmask, {arg::value_of(SYS_SIG_BLOCK), arg::in(set, 16), arg::value_of(0)}).error, 0);
	std::string path = "/dev/ttyr7";
	libsyscall::result r = s.c.call(CALL_open, {arg::in(path.c_str(), (uint32_t)path.size() + 1),
		arg::value_of(SYS_O_RDWR | SYS_O_NONBLOCK), arg::value_of(0)});
	ASSERT_EQ(r.error, 0);
	s.fd = r.rv0;
	ASSERT_EQ(s.c.call(CALL_ioctl, {arg::value_of(s.fd), arg::value_of(SYS_TIOCSCTTY), arg::value_of(0)}).error, 0);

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
		EXPECT_EQ(s.line(), row.line);
	}
	// The slave's output comes back through the host terminal.
	std::string out = "from the slave\n";
	ASSERT_EQ(s.c.call(CALL_write, {arg::value_of(s.fd), arg::in(out.data(), (uint32_t)out.size()),
		arg::value_of((uint32_t)out.size())}).error, 0);
	EXPECT_TRUE(t.shows("from the slave\r\n")) << t.seen;
	// ^C and ^Z signal the foreground group.
	EXPECT_EQ(s.pending() & (sigbit(SYS_SIGINT) | sigbit(SYS_SIGTSTP)), 0u);
	t.type("\x03");
	EXPECT_TRUE(wait_until(30000, [&] { return (s.pending() & sigbit(SYS_SIGINT)) != 0; }));
	t.type("\x1a");
	EXPECT_TRUE(wait_until(30000, [&] { return (s.pending() & sigbit(SYS_SIGTSTP)) != 0; }));
	EXPECT_TRUE(t.shows("^C")) << t.seen;
}
