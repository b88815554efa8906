// Pipes on build/kernel through the system-call bridge: both directions,
// the atomic small write, end of file and a write after the reader went,
// poll, kernel events and the bound of kern.ipc.maxpipekva.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_kevent.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

struct pipe_client {
	libsyscall::conn &c;

	libsyscall::result pipe(uint32_t fd[2])
	{
		libsyscall::result r = c.call(CALL_pipe, {});
		fd[0] = r.rv0;
		fd[1] = r.rv1;
		return r;
	}
	libsyscall::result write(uint32_t fd, const std::string &s)
	{
		return c.call(CALL_write, {arg::value_of(fd), arg::in(s.data(), (uint32_t)s.size()), arg::value_of((uint32_t)s.size())});
	}
	// What one read returns (empty at end of file); error in *error.
	std::string read(uint32_t fd, uint32_t n, int *error = nullptr)
	{
		std::string b(n, '\0');
		libsyscall::result r = c.call(CALL_read, {arg::value_of(fd), arg::out(b.data(), n), arg::value_of(n)});
		if (error != nullptr)
			*error = r.error;
		b.resize(r.error == 0 ? r.rv0 : 0);
		return b;
	}
	int nonblock(uint32_t fd) { return c.call(CALL_fcntl, {arg::value_of(fd), arg::value_of(SYS_F_SETFL), arg::value_of(SYS_O_NONBLOCK)}).error; }
	uint32_t fionread(uint32_t fd)
	{
		uint8_t n[4] = {};
		EXPECT_EQ(c.call(CALL_ioctl, {arg::value_of(fd), arg::value_of(SYS_FIONREAD), arg::out(n, 4)}).error, 0);
		return le32dec(n);
	}
	// poll on one descriptor without waiting: its revents.
	uint16_t poll(uint32_t fd, uint16_t events)
	{
		uint8_t pfd[8] = {};
		le32enc(pfd, fd);
		pfd[4] = (uint8_t)events;
		pfd[5] = (uint8_t)(events >> 8);
		libsyscall::result r = c.call(CALL_poll, {arg::inout(pfd, 8), arg::value_of(1), arg::value_of(0)});
		EXPECT_EQ(r.error, 0);
		return (uint16_t)(pfd[6] | pfd[7] << 8);
	}
	int close(uint32_t fd) { return c.call(CALL_close, {arg::value_of(fd)}).error; }
};

constexpr uint16_t POLL_IN = SYS_POLLIN, POLL_OUT = SYS_POLLOUT, POLL_HUP = SYS_POLLHUP;

class PipeBridge : public ::testing::Test {
protected:
	kernel_session k;
	libsyscall::conn c;
	pipe_client p{c};
	void SetUp() override
	{
		std::string err;
		ASSERT_TRUE(c.connect(k.sock, err)) << err;
	}
	void TearDown() override
	{
		// The session's exit closes its pipes and queues; the kernel
		// stays up through it.
		c.close();
		libsyscall::conn after;
		std::string err;
		EXPECT_TRUE(after.connect(k.sock, err)) << err;
		EXPECT_TRUE(wait_until(30000, [&] { return sysctl_int(after, "kern.ipc.pipes") == 0; }));
		EXPECT_EQ(k.console().find("panic"), std::string::npos);
		if (HasFailure())
			std::cerr << k.console();
	}
};

TEST_F(PipeBridge, BothDirectionsAndTheEndOfFile)
{
	uint32_t fd[2];
	ASSERT_EQ(p.pipe(fd).error, 0);
	EXPECT_NE(fd[0], fd[1]);
	ASSERT_EQ(p.write(fd[1], "forward").error, 0);
	EXPECT_EQ(p.fionread(fd[0]), 7u);
	EXPECT_EQ(p.read(fd[0], 100), "forward");
	// The reverse direction gets its buffer at its first write.
	ASSERT_EQ(p.write(fd[0], "back").error, 0);
	EXPECT_EQ(p.read(fd[1], 100), "back");

	ASSERT_EQ(p.nonblock(fd[0]), 0);
	int error = 0;
	EXPECT_EQ(p.read(fd[0], 10, &error), "");
	EXPECT_EQ(error, SYS_EAGAIN);
	EXPECT_EQ(p.poll(fd[0], POLL_IN | POLL_OUT), POLL_OUT) << "nothing to read, room to write";

	// The writer goes: the held bytes, then end of file.
	ASSERT_EQ(p.write(fd[1], "held").error, 0);
	ASSERT_EQ(p.close(fd[1]), 0);
	EXPECT_EQ(p.poll(fd[0], POLL_IN) & (POLL_IN | POLL_HUP), POLL_IN | POLL_HUP);
	EXPECT_EQ(p.read(fd[0], 2), "he");
	EXPECT_EQ(p.read(fd[0], 100), "ld");
	EXPECT_EQ(p.read(fd[0], 100, &error), "");
	EXPECT_EQ(error, 0) << "end of file is 0 bytes, no error";

	std::vector<struct kevent> ev;
	libsyscall::result r = c.call(CALL_kqueue, {});
	ASSERT_EQ(r.error, 0);
	uint32_t kq = r.rv0;
	ASSERT_EQ(bridge_kevent(c, kq, {kev_change(fd[0], SYS_EVFILT_WRITE, SYS_EV_ADD)}, &ev, 0).error, SYS_EPIPE);
	ASSERT_EQ(bridge_kevent(c, kq, {kev_change(fd[0], SYS_EVFILT_READ, SYS_EV_ADD)}, &ev, 4).error, 0);
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_TRUE(ev[0].flags & SYS_EV_EOF);

	// A write to a pipe whose reader went: EPIPE (a session ignores the
	// SIGPIPE that comes with it; usr/tests/kqueue sees the signal).
	EXPECT_EQ(p.write(fd[0], "nobody").error, SYS_EPIPE);
}

TEST_F(PipeBridge, SmallWritesAreNeverSplit)
{
	ASSERT_EQ(bridge_sysctl_set(c, "kern.ipc.piperesizeallowed", 0), 0);
	uint32_t fd[2];
	ASSERT_EQ(p.pipe(fd).error, 0);
	ASSERT_EQ(p.nonblock(fd[1]), 0);
	// Fill the 16384-byte buffer but 511 bytes.
	std::string fill(16384 - 511, 'f');
	libsyscall::result r = p.write(fd[1], fill);
	ASSERT_EQ(r.error, 0);
	ASSERT_EQ(r.rv0, fill.size());
	r = p.write(fd[1], std::string(512, 's'));
	EXPECT_EQ(r.error, SYS_EAGAIN) << "512 bytes do not fit in 511";
	EXPECT_EQ(p.fionread(fd[0]), fill.size());
	EXPECT_EQ(p.poll(fd[1], POLL_OUT), 0) << "fewer than 512 bytes free";
	r = p.write(fd[1], std::string(513, 'l'));
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, 511u) << "a larger write may be split";
	EXPECT_EQ(p.fionread(fd[0]), 16384u);

	// The write filter: free space, ready from 512 bytes on.
	libsyscall::result q = c.call(CALL_kqueue, {});
	ASSERT_EQ(q.error, 0);
	std::vector<struct kevent> ev;
	ASSERT_EQ(bridge_kevent(c, q.rv0, {kev_change(fd[1], SYS_EVFILT_WRITE, SYS_EV_ADD),
					      kev_change(fd[0], SYS_EVFILT_READ, SYS_EV_ADD)},
			     &ev, 4)
		      .error,
	    0);
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].filter, SYS_EVFILT_READ);
	EXPECT_EQ(ev[0].data, 16384);
	EXPECT_EQ(p.read(fd[0], 600).size(), 600u);
	ASSERT_EQ(bridge_kevent(c, q.rv0, {}, &ev, 4).error, 0);
	ASSERT_EQ(ev.size(), 2u);
	for (const struct kevent &e : ev) {
		if (e.filter == SYS_EVFILT_WRITE)
			EXPECT_EQ(e.data, 600);
		else
			EXPECT_EQ(e.data, 16384 - 600);
	}
}

TEST(PipeLimit, MaxpipekvaBoundsTheBuffers)
{
	const long limit = 65536;
	kernel_session k{KERNEL_BIN, {"--env", "kern.ipc.maxpipekva=" + std::to_string(limit)}};
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	pipe_client p{c};
	uint8_t v[8] = {};
	int error = 0;
	ASSERT_EQ(bridge_sysctl_get(c, "kern.ipc.maxpipekva", v, 8, &error), 4u);
	EXPECT_EQ(le32dec(v), (uint32_t)limit);
	// 16384 bytes a pipe up to half the limit, then 4096.
	std::vector<uint32_t> ends;
	uint32_t fd[2];
	int made = 0;
	for (; made < 20; made++) {
		libsyscall::result r = p.pipe(fd);
		if (r.error != 0) {
			EXPECT_EQ(r.error, SYS_ENOMEM);
			break;
		}
		ends.push_back(fd[0]);
		ends.push_back(fd[1]);
	}
	EXPECT_EQ(made, 7);
	EXPECT_EQ(sysctl_int(c, "kern.ipc.pipes"), 14);
	EXPECT_EQ(sysctl_int(c, "kern.ipc.pipeallocfail"), 1);
	EXPECT_NE(k.console().find("kern.ipc.maxpipekva exceeded; see tuning(7)"), std::string::npos);
	memset(v, 0, sizeof(v));
	bridge_sysctl_get(c, "kern.ipc.pipekva", v, 8, &error);
	EXPECT_EQ(le32dec(v), (uint32_t)limit);
	// A full pipe space: a write cannot grow a buffer, but the bytes fit.
	ASSERT_EQ(p.write(ends[1], std::string(8000, 'x')).error, 0);
	EXPECT_EQ(p.read(ends[0], 9000).size(), 8000u);
	// The first pipe's ends give their space back.
	ASSERT_EQ(p.close(ends[0]), 0);
	ASSERT_EQ(p.close(ends[1]), 0);
	EXPECT_EQ(p.pipe(fd).error, 0);
	EXPECT_EQ(sysctl_int(c, "kern.ipc.pipes"), 14);
}

// Pipe buffers are ranges of the pipe submap: ten pipes take 160 KB of
// kern.ipc.pipekva while kmem_map loses only their records' pages.
TEST(PipeLimit, BuffersComeFromThePipeMap)
{
	kernel_session k;
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	pipe_client p{c};
	auto u32_of = [&](const char *name) {
		uint8_t v[8] = {};
		int error = 0;
		bridge_sysctl_get(c, name, v, 8, &error);
		EXPECT_EQ(error, 0) << name;
		return le32dec(v);
	};
	const uint32_t kva = u32_of("kern.ipc.pipekva"), map_free = u32_of("vm.kmem_map_free");
	uint32_t fd[2];
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(p.pipe(fd).error, 0);
	EXPECT_EQ(u32_of("kern.ipc.pipekva") - kva, 10u * 16384);
	EXPECT_LT(map_free - u32_of("vm.kmem_map_free"), 10u * 16384);
}

} // namespace
