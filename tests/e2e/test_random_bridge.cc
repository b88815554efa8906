// /dev/random and /dev/urandom on build/kernel through the system-call
// bridge, as a user program sees them: reads give fresh bytes; with the
// seeded state cleared a non-blocking read is refused and poll stays
// quiet, a blocking read waits, and only the superuser's closing a
// write descriptor reseeds and lets it go.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

struct user {
	libsyscall::conn c;
	explicit user(kernel_session &k)
	{
		std::string err;
		EXPECT_TRUE(c.connect(k.sock, err)) << err;
	}
	int open(const std::string &p, int flags, uint32_t *fd)
	{
		libsyscall::result r = c.call(CALL_open, {arg::in(p.c_str(), (uint32_t)p.size() + 1),
			arg::value_of((uint32_t)flags), arg::value_of(0)});
		*fd = r.error == 0 ? r.rv0 : ~0u;
		return r.error;
	}
	int read(uint32_t fd, std::vector<uint8_t> &buf)
	{
		libsyscall::result r = c.call(CALL_read, {arg::value_of(fd), arg::out(buf.data(), (uint32_t)buf.size()),
			arg::value_of((uint32_t)buf.size())});
		if (r.error == 0)
			buf.resize(r.rv0);
		return r.error;
	}
	int write(uint32_t fd, const void *p, uint32_t n)
	{
		return c.call(CALL_write, {arg::value_of(fd), arg::in(p, n), arg::value_of(n)}).error;
	}
	int close(uint32_t fd) { return c.call(CALL_close, {arg::value_of(fd)}).error; }
	// The revents of one descriptor, polled without waiting.
	int poll(uint32_t fd, int events)
	{
		uint8_t pfd[8];
		le32enc(pfd, fd);
		le16enc(pfd + 4, (uint16_t)events);
		le16enc(pfd + 6, 0);
		libsyscall::result r = c.call(CALL_poll, {arg::inout(pfd, 8), arg::value_of(1), arg::value_of(0)});
		return r.error == 0 ? le16dec(pfd + 6) : -r.error;
	}
	int seeded()
	{
		int error;
		uint8_t v[4] = {};
		bridge_sysctl_get(c, "kern.random.sys.seeded", v, 4, &error);
		return error == 0 ? (int)le32dec(v) : -1;
	}
};

} // namespace

TEST(RandomBridge, BothNamesReadFreshBytes)
{
	kernel_session k;
	user u(k);
	std::vector<std::vector<uint8_t>> got;
	for (const char *name : {"/dev/random", "/dev/urandom", "/dev/random"}) {
		uint32_t fd;
		ASSERT_EQ(u.open(name, SYS_O_RDONLY, &fd), 0) << name;
		std::vector<uint8_t> b(5000);
		ASSERT_EQ(u.read(fd, b), 0);
		EXPECT_EQ(b.size(), 5000u);
		got.push_back(b);
		EXPECT_EQ(u.close(fd), 0);
	}
	EXPECT_NE(got[0], got[1]);
	EXPECT_NE(got[0], got[2]);
	// no long run of one byte, as an unkeyed generator would give
	for (const auto &b : got) {
		size_t zeros = 0;
		for (uint8_t x : b)
			zeros += x == 0;
		EXPECT_LT(zeros, 100u);
	}
	// a second kernel starts from the host's entropy, not a fixed key
	kernel_session k2;
	user u2(k2);
	uint32_t fd;
	ASSERT_EQ(u2.open("/dev/random", SYS_O_RDONLY, &fd), 0);
	std::vector<uint8_t> b(64);
	ASSERT_EQ(u2.read(fd, b), 0);
	EXPECT_NE(std::vector<uint8_t>(got[0].begin(), got[0].begin() + 64), b);
}

TEST(RandomBridge, UnseededBlocksUntilTheSuperusersWriterCloses)
{
	kernel_session k;
	user root(k), reader(k), nobody(k);
	ASSERT_EQ(bridge_sysctl_set(root.c, "kern.random.sys.seeded", 0), 0);
	ASSERT_EQ(root.seeded(), 0);

	uint32_t nb;
	ASSERT_EQ(reader.open("/dev/random", SYS_O_RDONLY | SYS_O_NONBLOCK, &nb), 0);
	std::vector<uint8_t> b(32);
	EXPECT_EQ(reader.read(nb, b), SYS_EAGAIN);
	EXPECT_EQ(reader.poll(nb, SYS_POLLIN | SYS_POLLOUT), 0);

	// A blocking reader waits.
	user blocked(k);
	uint32_t bfd;
	ASSERT_EQ(blocked.open("/dev/urandom", SYS_O_RDONLY, &bfd), 0);
	std::atomic<int> done{0};
	std::vector<uint8_t> bb(100);
	int berr = -1;
	std::thread t([&] {
		berr = blocked.read(bfd, bb);
		done = 1;
	});
	EXPECT_TRUE(wait_until(20000, [&] { return k.console().find("Entropy device is blocking.") != std::string::npos; }))
	    << tail_of(k.console(), 20);

	// An unprivileged writer's close feeds the pool but reseeds nothing.
	ASSERT_EQ(nobody.c.call(CALL_setuid, {arg::value_of(1000)}).error, 0);
	uint32_t w;
	ASSERT_EQ(nobody.open("/dev/random", SYS_O_WRONLY, &w), 0);
	static const char text[] = "forty bytes of nothing much at all here";
	EXPECT_EQ(nobody.write(w, text, 40), 0);
	EXPECT_EQ(nobody.close(w), 0);
	EXPECT_EQ(root.seeded(), 0);
	EXPECT_EQ(done.load(), 0);

	// The superuser's does, and wakes the reader and the poller.
	ASSERT_EQ(root.open("/dev/random", SYS_O_WRONLY, &w), 0);
	EXPECT_EQ(root.write(w, text, 40), 0);
	EXPECT_EQ(root.close(w), 0);
	EXPECT_EQ(root.seeded(), 1);
	EXPECT_TRUE(wait_until(20000, [&] { return done.load() == 1; }));
	t.join();
	EXPECT_EQ(berr, 0);
	EXPECT_EQ(bb.size(), 100u);
	EXPECT_EQ(reader.poll(nb, SYS_POLLIN | SYS_POLLRDNORM | SYS_POLLOUT), SYS_POLLIN | SYS_POLLRDNORM);
	b.assign(32, 0);
	EXPECT_EQ(reader.read(nb, b), 0);
	EXPECT_EQ(b.size(), 32u);

	// Unknown ioctls are refused, the two descriptor ones accepted.
	uint8_t one[4] = {1, 0, 0, 0};
	EXPECT_EQ(reader.c.call(CALL_ioctl, {arg::value_of(nb), arg::value_of(SYS_FIONBIO), arg::in(one, 4)}).error, 0);
	EXPECT_EQ(reader.c.call(CALL_ioctl, {arg::value_of(nb), arg::value_of(SYS_FIOASYNC), arg::in(one, 4)}).error, 0);
	EXPECT_EQ(reader.c.call(CALL_ioctl, {arg::value_of(nb), arg::value_of(SYS_TIOCGETD), arg::out(one, 4)}).error,
	    SYS_ENOTTY);
}
