// The notification fifos on build/kernel through the bridge: rings without
// a reader until the ring is full, one poll taking them all, a read filter
// made ready by a ring, a write filter refused, and a waiter in another
// session woken by a ring.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "sys/sys/endian.h"
#include "tests/e2e/bridge_kevent.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

struct fifo_client {
	libsyscall::conn c;
	uint32_t fd = ~0u;

	void open(const std::string &sock, const std::string &path = "/dev/sfi_fifo0")
	{
		std::string err;
		ASSERT_TRUE(c.connect(sock, err)) << err;
		libsyscall::result r = c.call(CALL_open,
		    {arg::in(path.c_str(), (uint32_t)path.size() + 1), arg::value_of(SYS_O_RDWR), arg::value_of(0)});
		ASSERT_EQ(r.error, 0);
		fd = r.rv0;
	}
	// A ring: the error, the count written in *n.
	int ring(uint32_t len = 1, uint32_t *n = nullptr)
	{
		char buf[16] = "0123456789abcde";
		libsyscall::result r = c.call(CALL_write, {arg::value_of(fd), arg::in(buf, len), arg::value_of(len)});
		if (n != nullptr)
			*n = r.rv0;
		return r.error;
	}
	// poll(2) of the fifo for POLLIN: revents, or -errno.
	int poll(int timeout_ms = 0)
	{
		uint8_t pfd[8];
		le32enc(pfd, fd);
		le16enc(pfd + 4, SYS_POLLIN);
		le16enc(pfd + 6, 0);
		libsyscall::result r =
		    c.call(CALL_poll, {arg::inout(pfd, 8), arg::value_of(1), arg::value_of((uint32_t)timeout_ms)});
		return r.error != 0 ? -r.error : le16dec(pfd + 6);
	}
};

} // namespace

TEST(SfiFifoBridge, RingsUntilFullThenOnePollTakesThemAll)
{
	kernel_session k;
	fifo_client f;
	ASSERT_NO_FATAL_FAILURE(f.open(k.sock));
	for (const char *path : {"/dev/sfi_fifo0", "/dev/sfi_fifo1"}) {
		ustat st = {};
		ASSERT_EQ(f.c.call(CALL_stat, {arg::in(path, (uint32_t)strlen(path) + 1), arg::out(&st, sizeof(st))}).error, 0);
		EXPECT_EQ(st.st_mode & 07777, 0600);
	}
	// Nothing pending: a poll finds nothing, a read ends at once.
	EXPECT_EQ(f.poll(), 0);
	char b[8];
	libsyscall::result r = f.c.call(CALL_read, {arg::value_of(f.fd), arg::out(b, 8), arg::value_of(8)});
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, 0u);
	// A ring takes none of the bytes.
	uint32_t n = 99;
	ASSERT_EQ(f.ring(10, &n), 0);
	EXPECT_EQ(n, 0u);
	for (int i = 1; i < 1023; i++)
		ASSERT_EQ(f.ring(), 0) << i;
	EXPECT_EQ(f.ring(), SYS_ENOMEM);
	EXPECT_EQ(f.poll(), 0x41);
	EXPECT_EQ(f.poll(), 0);
	EXPECT_EQ(f.ring(), 0);
	EXPECT_EQ(f.poll(), 0x41);
	// The other fifo is its own.
	fifo_client g;
	ASSERT_NO_FATAL_FAILURE(g.open(k.sock, "/dev/sfi_fifo1"));
	EXPECT_EQ(g.ring(), 0);
	EXPECT_EQ(f.poll(), 0);
	EXPECT_EQ(g.poll(), 0x41);
}

TEST(SfiFifoBridge, ReadFilterAndTheWaiterInAnotherSession)
{
	kernel_session k;
	fifo_client f, w;
	ASSERT_NO_FATAL_FAILURE(f.open(k.sock));
	ASSERT_NO_FATAL_FAILURE(w.open(k.sock));
	libsyscall::result r = f.c.call(CALL_kqueue, {});
	ASSERT_EQ(r.error, 0);
	uint32_t kq = r.rv0;
	std::vector<struct kevent> ev;
	// A write filter is refused.
	r = bridge_kevent(f.c, kq, {kev_change(f.fd, SYS_EVFILT_WRITE, SYS_EV_ADD)}, &ev, 0);
	EXPECT_EQ(r.error, SYS_EPERM);
	// A read filter: not ready until a ring, ready once, the ring taken.
	r = bridge_kevent(f.c, kq, {kev_change(f.fd, SYS_EVFILT_READ, SYS_EV_ADD)}, &ev, 4);
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(ev.empty());
	ASSERT_EQ(w.ring(), 0);
	r = bridge_kevent(f.c, kq, {}, &ev, 4, 30000);
	ASSERT_EQ(r.error, 0);
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].ident, f.fd);
	EXPECT_EQ(w.poll(), 0);
	r = bridge_kevent(f.c, kq, {kev_change(f.fd, SYS_EVFILT_READ, SYS_EV_DELETE)}, &ev, 4);
	ASSERT_EQ(r.error, 0);

	// A session waiting in poll is woken by another's ring.
	int got = -1;
	std::thread waiter([&] { got = w.poll(60000); });
	ASSERT_EQ(f.ring(), 0);
	waiter.join();
	EXPECT_EQ(got, 0x41);
	EXPECT_EQ(w.poll(), 0);
}
