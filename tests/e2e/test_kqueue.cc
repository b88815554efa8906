// Kernel event queues on build/kernel from host programs through the
// system-call bridge: change lists and their error records, one-shot and
// clear-on-read knotes, the read and write filters of local and routing
// sockets, timers and their limit, and the process filter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_kevent.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

using kev = struct kevent;
static_assert(sizeof(kev) == SYS_KEVENT_LEN, "the kevent record");

struct kq_client {
	libsyscall::conn c;
	uint32_t kq = 0;

	void open(const std::string &sock)
	{
		std::string err;
		ASSERT_TRUE(c.connect(sock, err)) << err;
		libsyscall::result r = c.call(CALL_kqueue, {});
		ASSERT_EQ(r.error, 0);
		kq = r.rv0;
	}
	libsyscall::result kevent(const std::vector<kev> &changes, std::vector<kev> *events, uint32_t nevents,
	    int timeout_ms = 0)
	{
		return bridge_kevent(c, kq, changes, events, nevents, timeout_ms);
	}
	// Changes only, no room for events: 0 or the first error.
	int apply(const std::vector<kev> &changes)
	{
		std::vector<kev> none;
		return kevent(changes, &none, 0).error;
	}
	std::vector<kev> poll(uint32_t n = 8, int timeout_ms = 0)
	{
		std::vector<kev> ev;
		libsyscall::result r = kevent({}, &ev, n, timeout_ms);
		EXPECT_EQ(r.error, 0);
		return ev;
	}
	std::pair<uint32_t, uint32_t> socketpair()
	{
		uint8_t sv[8] = {};
		libsyscall::result r = c.call(CALL_socketpair,
		    {arg::value_of(SYS_AF_LOCAL), arg::value_of(SYS_SOCK_STREAM), arg::value_of(0), arg::out(sv, 8)});
		EXPECT_EQ(r.error, 0);
		return {le32dec(sv), le32dec(sv + 4)};
	}
	int write(uint32_t fd, const std::string &s)
	{
		return c.call(CALL_write, {arg::value_of(fd), arg::in(s.data(), (uint32_t)s.size()), arg::value_of((uint32_t)s.size())})
		    .error;
	}
};

class KqueueBridge : public ::testing::Test {
protected:
	kernel_session k;
	kq_client q;
	void SetUp() override { ASSERT_NO_FATAL_FAILURE(q.open(k.sock)); }
	void TearDown() override
	{
		if (HasFailure())
			std::cerr << k.console();
	}
};

TEST_F(KqueueBridge, EachBadChangeIsAnErrorRecordOrTheCallsError)
{
	struct {
		const char *what;
		kev change;
		int error;
	} cases[] = {
		{"filter -16", kev_change(1, -16, SYS_EV_ADD), SYS_EINVAL},
		{"filter 0", kev_change(1, 0, SYS_EV_ADD), SYS_EINVAL},
		{"filter 1", kev_change(1, 1, SYS_EV_ADD), SYS_EINVAL},
		{"asynchronous I/O", kev_change(1, SYS_EVFILT_AIO, SYS_EV_ADD), SYS_ENXIO},
		{"the empty slot -15", kev_change(1, -15, SYS_EV_ADD), SYS_ENXIO},
		{"deleting an absent timer", kev_change(7, SYS_EVFILT_TIMER, SYS_EV_DELETE), SYS_ENOENT},
		{"enabling an absent timer", kev_change(7, SYS_EVFILT_TIMER, SYS_EV_ENABLE), SYS_ENOENT},
		{"a descriptor not open", kev_change(999, SYS_EVFILT_READ, SYS_EV_ADD), SYS_EBADF},
		{"the queue watching itself", kev_change(q.kq, SYS_EVFILT_READ, SYS_EV_ADD), SYS_EINVAL},
		{"writes on the queue itself", kev_change(q.kq, SYS_EVFILT_WRITE, SYS_EV_ADD), SYS_EINVAL},
		{"an absent process", kev_change(99999, SYS_EVFILT_PROC, SYS_EV_ADD, SYS_NOTE_EXIT), SYS_ESRCH},
	};
	for (auto &t : cases) {
		SCOPED_TRACE(t.what);
		std::vector<kev> ev;
		libsyscall::result r = q.kevent({t.change}, &ev, 4);
		ASSERT_EQ(r.error, 0);
		ASSERT_EQ(ev.size(), 1u);
		EXPECT_EQ(ev[0].flags, SYS_EV_ERROR);
		EXPECT_EQ(ev[0].data, t.error);
		EXPECT_EQ(ev[0].ident, t.change.ident);
		EXPECT_EQ(ev[0].filter, t.change.filter);
		EXPECT_EQ(q.apply({t.change}), t.error);
	}
	// A queue descriptor reads and writes nothing.
	char b[4];
	EXPECT_EQ(q.c.call(CALL_read, {arg::value_of(q.kq), arg::out(b, 4), arg::value_of(4)}).error, SYS_ENXIO);
	EXPECT_EQ(q.write(q.kq, "x"), SYS_ENXIO);
	// A descriptor that is no queue.
	auto [s0, s1] = q.socketpair();
	(void)s1;
	EXPECT_EQ(q.c.call(CALL_kevent, {arg::value_of(s0), arg::value_of(0), arg::value_of(0), arg::value_of(0),
					  arg::value_of(0), arg::value_of(0)})
		      .error,
	    SYS_EBADF);
}

TEST_F(KqueueBridge, TenChangesWhoseThirdFailsApplyTheRest)
{
	const uint32_t absent = 77;
	std::vector<kev> ten;
	for (uint32_t i = 1; i <= 10; i++)
		ten.push_back(i == 3 ? kev_change(absent, SYS_EVFILT_TIMER, SYS_EV_DELETE) : kev_change(i, SYS_EVFILT_TIMER, SYS_EV_ADD, 0, 3600000));
	std::vector<kev> ev;
	libsyscall::result r = q.kevent(ten, &ev, 5);
	ASSERT_EQ(r.error, 0);
	ASSERT_EQ(r.rv0, 1u);
	EXPECT_EQ(ev[0].ident, absent);
	EXPECT_EQ(ev[0].flags, SYS_EV_ERROR);
	EXPECT_EQ(ev[0].data, SYS_ENOENT);
	for (uint32_t i = 1; i <= 10; i++) {
		if (i == 3)
			continue;
		EXPECT_EQ(q.apply({kev_change(i, SYS_EVFILT_TIMER, SYS_EV_DELETE)}), 0) << "timer " << i;
	}

	// With room for no events the error ends the call; the first two stay.
	r = q.kevent(ten, &ev, 0);
	EXPECT_EQ(r.error, SYS_ENOENT);
	EXPECT_EQ(q.apply({kev_change(1, SYS_EVFILT_TIMER, SYS_EV_DELETE)}), 0);
	EXPECT_EQ(q.apply({kev_change(2, SYS_EVFILT_TIMER, SYS_EV_DELETE)}), 0);
	EXPECT_EQ(q.apply({kev_change(4, SYS_EVFILT_TIMER, SYS_EV_DELETE)}), SYS_ENOENT);

	// Nothing to do, nothing pending: 0 at once.
	EXPECT_EQ(q.poll().size(), 0u);
}

TEST_F(KqueueBridge, SocketFiltersOneShotAndDescriptorClose)
{
	auto [s0, s1] = q.socketpair();
	ASSERT_EQ(q.apply({kev_change(s0, SYS_EVFILT_READ, SYS_EV_ADD, 0, 0, 0x1234)}), 0);
	EXPECT_EQ(q.poll().size(), 0u);
	ASSERT_EQ(q.write(s1, "hello"), 0);
	std::vector<kev> ev = q.poll();
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].ident, s0);
	EXPECT_EQ(ev[0].filter, SYS_EVFILT_READ);
	// The bytes the send path built are data, not control bytes.
	EXPECT_EQ(ev[0].data, 5);
	EXPECT_EQ(ev[0].udata, 0x1234u);
	// Level-triggered: still ready while the bytes are there.
	EXPECT_EQ(q.poll().size(), 1u);
	// Disabled it is not reported; enabled again it is.
	ASSERT_EQ(q.apply({kev_change(s0, SYS_EVFILT_READ, SYS_EV_DISABLE)}), 0);
	EXPECT_EQ(q.poll().size(), 0u);
	ASSERT_EQ(q.apply({kev_change(s0, SYS_EVFILT_READ, SYS_EV_ENABLE)}), 0);
	EXPECT_EQ(q.poll().size(), 1u);

	// A clear-on-read knote is reported once for what came, and again only
	// when more comes; the bytes still held count in its data. (s0's
	// level-triggered knote is reported beside it all along.)
	auto [c0, c1] = q.socketpair();
	auto of_c0 = [&c0 = c0](const std::vector<kev> &all) {
		std::vector<kev> mine;
		for (const kev &e : all)
			if (e.ident == c0)
				mine.push_back(e);
		return mine;
	};
	ASSERT_EQ(q.apply({kev_change(c0, SYS_EVFILT_READ, SYS_EV_ADD | SYS_EV_CLEAR)}), 0);
	ASSERT_EQ(q.write(c1, "abc"), 0);
	ev = of_c0(q.poll());
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].data, 3);
	EXPECT_EQ(of_c0(q.poll()).size(), 0u);
	ASSERT_EQ(q.write(c1, "de"), 0);
	ev = of_c0(q.poll());
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].data, 5);
	EXPECT_EQ(of_c0(q.poll()).size(), 0u);
	ASSERT_EQ(q.c.call(CALL_close, {arg::value_of(c0)}).error, 0);
	ASSERT_EQ(q.c.call(CALL_close, {arg::value_of(c1)}).error, 0);

	// A one-shot write knote is reported once and is gone after.
	ASSERT_EQ(q.apply({kev_change(s1, SYS_EVFILT_WRITE, SYS_EV_ADD | SYS_EV_ONESHOT)}), 0);
	ev = q.poll();
	bool wrote = false;
	for (const kev &e : ev)
		if (e.ident == s1 && e.filter == SYS_EVFILT_WRITE)
			wrote = e.data > 0;
	EXPECT_TRUE(wrote);
	EXPECT_EQ(q.apply({kev_change(s1, SYS_EVFILT_WRITE, SYS_EV_DELETE)}), SYS_ENOENT);

	// The peer's close: end of file on the read side.
	ASSERT_EQ(q.c.call(CALL_close, {arg::value_of(s1)}).error, 0);
	ev = q.poll();
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_TRUE(ev[0].flags & SYS_EV_EOF);

	// Closing the descriptor drops its knotes: a new descriptor of the
	// same number starts with none.
	ASSERT_EQ(q.c.call(CALL_close, {arg::value_of(s0)}).error, 0);
	EXPECT_EQ(q.poll().size(), 0u);
	auto [t0, t1] = q.socketpair();
	(void)t1;
	EXPECT_EQ(q.apply({kev_change(t0, SYS_EVFILT_READ, SYS_EV_DELETE)}), SYS_ENOENT);
}

TEST_F(KqueueBridge, RoutingSocketMessageWakesAWaitingKevent)
{
	libsyscall::result r =
	    q.c.call(CALL_socket, {arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_SEQPACKET), arg::value_of(0)});
	ASSERT_EQ(r.error, 0);
	uint32_t rs = r.rv0;
	// Subscribed to the interface-device topic.
	uint8_t topics[8];
	le64enc(topics, 1ull << RTS_TOPIC_IFD);
	ASSERT_EQ(q.c.call(CALL_setsockopt, {arg::value_of(rs), arg::value_of(SYS_AF_ROUTE), arg::value_of(ROUTE_FLAGS),
					     arg::in(topics, 8), arg::value_of(8)})
		      .error,
	    0);
	ASSERT_EQ(q.apply({kev_change(rs, SYS_EVFILT_READ, SYS_EV_ADD)}), 0);
	EXPECT_EQ(q.poll().size(), 0u);
	// The message comes while kevent waits.
	rtsock_tool::tool_run t;
	std::thread daemon([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		t = rtsock_tool::run({"--socket", k.sock, "device", "add", "ge-0/0/4", "lladdr", "00:00:5e:00:53:04", "link", "up"});
	});
	std::vector<kev> ev = q.poll(8, 60000);
	daemon.join();
	ASSERT_EQ(t.status, 0) << t.err;
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].ident, rs);
	EXPECT_GT(ev[0].data, 0);
}

TEST_F(KqueueBridge, TimersCountExpiriesAndStopAtTheLimit)
{
	ASSERT_EQ(q.apply({kev_change(1, SYS_EVFILT_TIMER, SYS_EV_ADD, 0, 20)}), 0);
	std::vector<kev> ev = q.poll(8, 5000);
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].ident, 1u);
	EXPECT_GE(ev[0].data, 1);
	// Clear on read: what comes later counts from 0 again, and keeps coming.
	ev = q.poll(8, 5000);
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_GE(ev[0].data, 1);
	ASSERT_EQ(q.apply({kev_change(1, SYS_EVFILT_TIMER, SYS_EV_DELETE)}), 0);

	// A timer that is one-shot fires once.
	ASSERT_EQ(q.apply({kev_change(2, SYS_EVFILT_TIMER, SYS_EV_ADD | SYS_EV_ONESHOT, 0, 10)}), 0);
	ev = q.poll(8, 5000);
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(q.apply({kev_change(2, SYS_EVFILT_TIMER, SYS_EV_DELETE)}), SYS_ENOENT);

	// The 4096th live timer is refused.
	const uint32_t live = SYS_KQ_CALLOUTMAX - 1;
	for (uint32_t from = 0; from < live; from += 400) {
		std::vector<kev> batch;
		for (uint32_t i = from; i < live && i < from + 400; i++)
			batch.push_back(kev_change(100 + i, SYS_EVFILT_TIMER, SYS_EV_ADD, 0, 3600000));
		ASSERT_EQ(q.apply(batch), 0) << "from " << from;
	}
	EXPECT_EQ(q.apply({kev_change(99, SYS_EVFILT_TIMER, SYS_EV_ADD, 0, 3600000)}), SYS_ENOMEM);
	ASSERT_EQ(q.apply({kev_change(100, SYS_EVFILT_TIMER, SYS_EV_DELETE)}), 0);
	EXPECT_EQ(q.apply({kev_change(99, SYS_EVFILT_TIMER, SYS_EV_ADD, 0, 3600000)}), 0);
	// Closing the queue lets them all go.
	ASSERT_EQ(q.c.call(CALL_close, {arg::value_of(q.kq)}).error, 0);
	libsyscall::result r = q.c.call(CALL_kqueue, {});
	ASSERT_EQ(r.error, 0);
	q.kq = r.rv0;
	EXPECT_EQ(q.apply({kev_change(1, SYS_EVFILT_TIMER, SYS_EV_ADD, 0, 3600000)}), 0);
}

TEST_F(KqueueBridge, ProcessExitIsReportedWithEndOfFile)
{
	libsyscall::conn other;
	std::string err;
	ASSERT_TRUE(other.connect(k.sock, err)) << err;
	libsyscall::result r = other.call(CALL_getpid, {});
	ASSERT_EQ(r.error, 0);
	uint32_t pid = r.rv0;
	ASSERT_EQ(q.apply({kev_change(pid, SYS_EVFILT_PROC, SYS_EV_ADD, SYS_NOTE_EXIT | SYS_NOTE_FORK | SYS_NOTE_EXEC)}), 0);
	EXPECT_EQ(q.poll().size(), 0u);
	r = other.call(CALL_exit, {arg::value_of(3)});
	EXPECT_EQ(r.error, libsyscall::EEXITED);
	std::vector<kev> ev = q.poll(8, 10000);
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].ident, pid);
	EXPECT_EQ(ev[0].fflags, SYS_NOTE_EXIT);
	EXPECT_TRUE(ev[0].flags & SYS_EV_EOF);
	// Reported once: the knote is gone.
	EXPECT_EQ(q.poll().size(), 0u);
	EXPECT_EQ(q.apply({kev_change(pid, SYS_EVFILT_PROC, SYS_EV_DELETE)}), SYS_ENOENT);
}

TEST_F(KqueueBridge, AQueueWatchesAnotherQueue)
{
	libsyscall::result r = q.c.call(CALL_kqueue, {});
	ASSERT_EQ(r.error, 0);
	uint32_t inner = r.rv0;
	ASSERT_EQ(q.apply({kev_change(inner, SYS_EVFILT_READ, SYS_EV_ADD)}), 0);
	EXPECT_EQ(q.poll().size(), 0u);
	// A timer on the inner queue makes it readable for the outer one.
	uint32_t outer = q.kq;
	q.kq = inner;
	ASSERT_EQ(q.apply({kev_change(5, SYS_EVFILT_TIMER, SYS_EV_ADD, 0, 10)}), 0);
	q.kq = outer;
	std::vector<kev> ev = q.poll(8, 5000);
	ASSERT_EQ(ev.size(), 1u);
	EXPECT_EQ(ev[0].ident, inner);
	EXPECT_GE(ev[0].data, 1);
	ASSERT_EQ(q.c.call(CALL_close, {arg::value_of(inner)}).error, 0);
	EXPECT_EQ(q.poll().size(), 0u);
}

TEST_F(KqueueBridge, AcknowledgementFilterNeedsTheProcesssArea)
{
	// Slot -10 is the acknowledgement memory's: without an area of the
	// process there is nothing to count.
	EXPECT_EQ(q.apply({kev_change(0, SYS_EVFILT_ACK, SYS_EV_ADD | SYS_EV_CLEAR)}), SYS_ENOENT);
	ASSERT_EQ(bridge_sysctl_set(q.c, "vm.kuackmem", 2), 0);
	ASSERT_EQ(q.apply({kev_change(0, SYS_EVFILT_ACK, SYS_EV_ADD | SYS_EV_CLEAR)}), 0);
	EXPECT_EQ(q.poll().size(), 0u);
	EXPECT_EQ(q.apply({kev_change(0, SYS_EVFILT_ACK, SYS_EV_DELETE)}), 0);
}

} // namespace
