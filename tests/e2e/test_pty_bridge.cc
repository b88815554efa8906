// A pseudo-terminal pair on build/kernel through the system-call bridge:
// one session holds the master, another leads a session on the slave.
// Output processing and editing, ^C to the foreground group, packet mode's
// control byte after a flush, and the slave's hang-up when the master
// closes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "sys/sys/abi/xtty.h"
#include "sys/sys/endian.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/bridge_tty.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;


TEST(PtyBridge, MasterDrivesASessionOnTheSlave)
{
	kernel_session k;
	tty_side m, s;
	ASSERT_NO_FATAL_FAILURE(m.connect(k.sock));
	ASSERT_NO_FATAL_FAILURE(s.connect(k.sock));
	ASSERT_EQ(s.c.call(CALL_setsid, {}).error, 0);
	ASSERT_NO_FATAL_FAILURE(s.hold_signals({SYS_SIGINT, SYS_SIGHUP}));

	ASSERT_EQ(m.open("/dev/ptyp7", SYS_O_RDWR | SYS_O_NONBLOCK), 0) << tail_of(k.console(), 20);
	ASSERT_EQ(s.open("/dev/ttyp7", SYS_O_RDWR | SYS_O_NONBLOCK), 0);
	ASSERT_EQ(s.ioctl_void(SYS_TIOCSCTTY), 0);

	// The slave's output, newline as CR LF.
	ASSERT_EQ(s.write("hello\n"), 0);
	EXPECT_EQ(m.take(), "hello\r\n");
	// A line typed at the master, DEL erasing one character.
	ASSERT_EQ(m.write(std::string("abx\x7f") + "c\n"), 0);
	EXPECT_EQ(s.take(), "abc\n");
	EXPECT_EQ(m.take(), "abx\b \bc\r\n");
	// ^C signals the slave's foreground group.
	EXPECT_EQ(s.pending() & sigbit(SYS_SIGINT), 0u);
	ASSERT_EQ(m.write("\x03"), 0);
	EXPECT_NE(s.pending() & sigbit(SYS_SIGINT), 0u);
	// ^C flushed both queues before its echo.
	EXPECT_EQ(m.take(), "^C");
	// Packet mode: what was pending before it comes first, then a flush
	// of the output queue is one control byte.
	ASSERT_EQ(m.ioctl_int(SYS_TIOCPKT, 1), 0);
	std::string stale;
	m.read(&stale);
	ASSERT_EQ(s.ioctl_int(SYS_TIOCFLUSH, SYS_FWRITE_FLUSH), 0);
	EXPECT_EQ(m.take(), std::string(1, (char)SYS_TIOCPKT_FLUSHWRITE));
	std::string none;
	EXPECT_EQ(m.read(&none), SYS_EAGAIN);

	// The master goes: the slave's leader gets SIGHUP, reads end of file,
	// writes fail.
	ASSERT_EQ(m.c.call(CALL_close, {arg::value_of(m.fd)}).error, 0);
	EXPECT_NE(s.pending() & sigbit(SYS_SIGHUP), 0u);
	std::string got = "x";
	EXPECT_EQ(s.read(&got), 0);
	EXPECT_EQ(got, "");
	EXPECT_EQ(s.write("late"), SYS_EIO);
}

// TIOCCONS on the slave: console lines come out of the master until the
// slave lets go.
TEST(PtyBridge, ConsoleRedirectedToTheSlave)
{
	kernel_session k;
	tty_side m, s, cons;
	ASSERT_NO_FATAL_FAILURE(m.connect(k.sock));
	ASSERT_NO_FATAL_FAILURE(s.connect(k.sock));
	ASSERT_NO_FATAL_FAILURE(cons.connect(k.sock));
	ASSERT_EQ(m.open("/dev/ptyq2", SYS_O_RDWR | SYS_O_NONBLOCK), 0) << tail_of(k.console(), 20);
	ASSERT_EQ(s.open("/dev/ttyq2", SYS_O_RDWR | SYS_O_NONBLOCK), 0);
	ASSERT_EQ(cons.open("/dev/console", SYS_O_WRONLY), 0);
	ASSERT_EQ(s.ioctl_int(SYS_TIOCCONS, 1), 0);

	// A line written on the console reaches the master, not the console.
	ASSERT_EQ(cons.write("redirected console line\n"), 0);
	std::string got;
	bool seen = wait_until(30000, [&] {
		std::string more;
		m.read(&more);
		got += more;
		return got.find("redirected console line") != std::string::npos;
	});
	EXPECT_TRUE(seen) << got << "\n" << tail_of(k.console(), 20);
	// Another terminal cannot take it while the slave holds it.
	tty_side m2, s2;
	ASSERT_NO_FATAL_FAILURE(m2.connect(k.sock));
	ASSERT_NO_FATAL_FAILURE(s2.connect(k.sock));
	ASSERT_EQ(m2.open("/dev/ptyq3", SYS_O_RDWR | SYS_O_NONBLOCK), 0);
	ASSERT_EQ(s2.open("/dev/ttyq3", SYS_O_RDWR | SYS_O_NONBLOCK), 0);
	EXPECT_EQ(s2.ioctl_int(SYS_TIOCCONS, 1), SYS_EBUSY);

	// Once it is let go, console lines go to the console again.
	ASSERT_EQ(s.ioctl_int(SYS_TIOCCONS, 0), 0);
	ASSERT_EQ(cons.write("back on the console\n"), 0);
	EXPECT_TRUE(wait_until(30000, [&] { return k.console().find("back on the console") != std::string::npos; }));
	EXPECT_EQ(k.console().find("redirected console line"), std::string::npos);
	std::string none;
	EXPECT_EQ(m.read(&none), SYS_EAGAIN) << none;
}

namespace {

std::string console_list(libsyscall::conn &c)
{
	char buf[256] = {};
	int error;
	uint32_t n = bridge_sysctl_get(c, "kern.console", buf, sizeof(buf) - 1, &error);
	EXPECT_EQ(error, 0);
	return std::string(buf, n > 0 ? n - 1 : 0);
}

int console_set(libsyscall::conn &c, const std::string &v)
{
	return bridge_sysctl_set_bytes(c, "kern.console", v.c_str(), (uint32_t)v.size() + 1);
}

} // namespace

// kern.console lists the consoles and every console driver; removing the
// only one leaves console output nowhere until it is added back. The
// console node is the superuser's alone.
TEST(PtyBridge, ConsoleListIsReadAndChanged)
{
	kernel_session k;
	tty_side s;
	ASSERT_NO_FATAL_FAILURE(s.connect(k.sock));
	EXPECT_EQ(console_list(s.c), "uart,/uart,");
	EXPECT_EQ(console_set(s.c, "nosuch"), SYS_ENXIO);
	EXPECT_EQ(console_set(s.c, "-nosuch"), SYS_ENXIO);
	uint8_t consdev[8] = {1, 1, 1, 1};
	int error;
	EXPECT_EQ(bridge_sysctl_get(s.c, "machdep.consdev", consdev, sizeof(consdev), &error), 4u);
	EXPECT_EQ(error, 0);
	EXPECT_EQ(le32dec(consdev), 0u);
	EXPECT_EQ(sysctl_int(s.c, "kern.consmute"), 0);

	std::string path = "/dev/console";
	ustat st = {};
	ASSERT_EQ(s.c.call(CALL_stat, {arg::in(path.c_str(), (uint32_t)path.size() + 1), arg::out(&st, sizeof(st))}).error, 0);
	EXPECT_EQ(st.st_mode & 07777, 0700);
	EXPECT_EQ(st.st_uid, 0u);

	ASSERT_EQ(s.open("/dev/console", SYS_O_WRONLY), 0);
	ASSERT_EQ(s.write("before the removal\n"), 0);
	EXPECT_TRUE(wait_until(30000, [&] { return k.console().find("before the removal") != std::string::npos; }));
	// The kernel's log keeps a copy, at the console's priority.
	std::vector<char> log(256 * 1024);
	uint32_t loglen = bridge_sysctl_get(s.c, "kern.msgbuf", log.data(), (uint32_t)log.size(), &error);
	ASSERT_EQ(error, 0);
	EXPECT_NE(std::string(log.data(), loglen).find("<118>before the removal"), std::string::npos);
	ASSERT_EQ(console_set(s.c, "-uart"), 0);
	EXPECT_EQ(console_list(s.c), "/uart,");
	ASSERT_EQ(s.write("while no console is listed\n"), 0);
	ASSERT_EQ(console_set(s.c, "uart"), 0);
	EXPECT_EQ(console_list(s.c), "uart,/uart,");
	// Adding a listed driver again changes nothing.
	ASSERT_EQ(console_set(s.c, "uart"), 0);
	EXPECT_EQ(console_list(s.c), "uart,/uart,");
	ASSERT_EQ(s.write("after the return\n"), 0);
	EXPECT_TRUE(wait_until(30000, [&] { return k.console().find("after the return") != std::string::npos; }));
	EXPECT_EQ(k.console().find("while no console is listed"), std::string::npos);

	// Muted, nothing is written; unmuted, it is again.
	ASSERT_EQ(bridge_sysctl_set(s.c, "kern.consmute", 1), 0);
	ASSERT_EQ(s.write("while muted\n"), 0);
	ASSERT_EQ(bridge_sysctl_set(s.c, "kern.consmute", 0), 0);
	ASSERT_EQ(s.write("unmuted again\n"), 0);
	EXPECT_TRUE(wait_until(30000, [&] { return k.console().find("unmuted again") != std::string::npos; }));
	EXPECT_EQ(k.console().find("while muted"), std::string::npos);
}

// kern.ttys: one 136-byte record per terminal; the slave's is found by its
// device number and shows the session, the line's modes and its input.
TEST(PtyBridge, KernTtysShowsTheSlave)
{
	kernel_session k;
	tty_side m, s;
	ASSERT_NO_FATAL_FAILURE(m.connect(k.sock));
	ASSERT_NO_FATAL_FAILURE(s.connect(k.sock));
	libsyscall::result sid = s.c.call(CALL_setsid, {});
	ASSERT_EQ(sid.error, 0);
	ASSERT_EQ(m.open("/dev/ptyp4", SYS_O_RDWR | SYS_O_NONBLOCK), 0);
	ASSERT_EQ(s.open("/dev/ttyp4", SYS_O_RDWR | SYS_O_NONBLOCK), 0);
	ASSERT_EQ(s.ioctl_void(SYS_TIOCSCTTY), 0);
	ASSERT_EQ(m.write("abc"), 0);
	std::string path = "/dev/ttyp4";
	ustat st = {};
	ASSERT_EQ(s.c.call(CALL_stat, {arg::in(path.c_str(), (uint32_t)path.size() + 1), arg::out(&st, sizeof(st))}).error, 0);
	ASSERT_NE(st.st_rdev, 0u);

	int error;
	uint32_t size = bridge_sysctl_get(s.c, "kern.ttys", nullptr, 0, &error);
	ASSERT_EQ(error, 0);
	std::vector<xtty> recs(size / sizeof(xtty) + 8);
	uint32_t len = bridge_sysctl_get(s.c, "kern.ttys", recs.data(), (uint32_t)(recs.size() * sizeof(xtty)), &error);
	ASSERT_EQ(error, 0);
	ASSERT_EQ(len % SYS_XTTY_SIZE, 0u);
	ASSERT_GE(len / SYS_XTTY_SIZE, 1u);
	const xtty *slave = nullptr;
	for (uint32_t i = 0; i < len / SYS_XTTY_SIZE; i++) {
		EXPECT_EQ(recs[i].xt_size, (uint32_t)SYS_XTTY_SIZE);
		if (recs[i].xt_dev == st.st_rdev)
			slave = &recs[i];
	}
	ASSERT_NE(slave, nullptr);
	EXPECT_NE(slave->xt_state & SYS_TS_ISOPEN, 0u);
	EXPECT_EQ(slave->xt_sid, (int32_t)sid.rv0);
	EXPECT_EQ(slave->xt_pgid, (int32_t)sid.rv0);
	EXPECT_NE(slave->xt_termios.c_lflag & SYS_ICANON, 0u);
	EXPECT_EQ(slave->xt_rawcc, 3);
	EXPECT_EQ(slave->xt_cancc, 0);
}
