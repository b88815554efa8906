// Delivery to daemons through the system-call bridge, on build/kernel-ktestdom
// (whose test ifstate types and sysctls are described in
// tests/sys/netrtsock/rts_testmod.cc): a daemon subscribes, switches to the
// asynchronous ifstate stream and reads the chain parents first, at most 20
// records per bulk read; notifications carry sequence and sender, and a full
// receive buffer shows as a gap; trace records stay within their limit.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "schema/info.h"
#include "tests/e2e/rts_bridge.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

constexpr uint64_t FLAG_PARENT = 1ull << 12, FLAG_CHILD = 1ull << 50;
constexpr uint8_t T_PARENT = 25, T_CHILD = 50;
constexpr uint32_t TOPIC_TEST = 24;

class RtsDelivery : public RtsBridgeTest {
protected:
	int setopt32(uint32_t fd, uint32_t name, uint32_t v)
	{
		uint8_t b[4];
		le32enc(b, v);
		return setopt(fd, name, b, 4);
	}
	uint32_t ready_bytes(uint32_t fd)
	{
		uint8_t n[4] = {};
		libsyscall::result r = c.call(CALL_ioctl, {arg::value_of(fd), arg::value_of(SYS_FIONREAD), arg::out(n, 4)});
		EXPECT_EQ(r.error, 0);
		return le32dec(n);
	}
};

// "Wakeups queued      %d" of the wake-up daemon's statistics.
int queued_of(const std::string &stats)
{
	size_t at = stats.find("Wakeups queued");
	if (at == std::string::npos)
		return -1;
	return atoi(stats.c_str() + at + strlen("Wakeups queued"));
}

uint32_t seq_of(const std::vector<uint8_t> &m) { return le32dec(m.data() + 12); }
uint32_t sender_of(const std::vector<uint8_t> &m) { return le32dec(m.data() + 16); }

TEST_F(RtsDelivery, DaemonReadsTheChainParentsFirstInBulks)
{
	uint32_t fd = route_socket();
	ASSERT_EQ(setopt32(fd, ROUTE_ASYNC_MODE, 1), 0);
	ASSERT_EQ(setflags(fd, FLAG_PARENT | FLAG_CHILD), 0);
	// Fifteen pairs: every child sits before its parent in the chain.
	sysctl_set("debug.rtstest.ifs_pairs", 15);
	std::vector<uint8_t> m = receive(fd);
	ASSERT_EQ(m.size(), 32u);
	// One bulk read brought twenty records: nineteen still wait.
	EXPECT_EQ(ready_bytes(fd), 19u * 32u);
	std::vector<bool> seen(32, false);
	uint32_t expect = 1;
	int got = 0;
	for (; !m.empty(); m = receive(fd)) {
		ASSERT_EQ(m.size(), 32u);
		EXPECT_EQ(le32dec(m.data()), 0u);
		EXPECT_EQ(seq_of(m), expect++);
		EXPECT_EQ(sender_of(m), 1u);   // made by the kernel, not by a request
		uint32_t id = le32dec(m.data() + 28);
		ASSERT_TRUE(id >= 1 && id <= 30) << id;
		if (m[24] == T_CHILD) {
			EXPECT_TRUE(seen[id - 1]) << "child " << id << " before its parent";
		} else {
			EXPECT_EQ(m[24], T_PARENT);
		}
		seen[id] = true;
		got++;
		if (got == 20) {
			EXPECT_EQ(ready_bytes(fd), 0u);   // the second bulk comes with the next read
		}
	}
	EXPECT_EQ(got, 30);
}

TEST_F(RtsDelivery, NotificationsCarrySequenceAndSenderAndShowLosses)
{
	uint32_t fd = route_socket();
	ASSERT_EQ(setflags(fd, 1ull << TOPIC_TEST), 0);
	sysctl_set("debug.rtstest.notify", 3);
	for (uint32_t i = 1; i <= 3; i++) {
		std::vector<uint8_t> m = receive(fd);
		ASSERT_EQ(m.size(), 1000u);
		EXPECT_EQ(le32dec(m.data()), 0u);
		EXPECT_EQ(seq_of(m), i);
		EXPECT_EQ(sender_of(m), 1u);
	}
	// More than the receive buffer holds: the ones that do not fit are
	// lost, and the numbers of those read later show it.
	sysctl_set("debug.rtstest.notify", 60);
	uint32_t last = 3, kept = 0;
	for (std::vector<uint8_t> m = receive(fd); !m.empty(); m = receive(fd)) {
		EXPECT_EQ(seq_of(m), last + 1);
		last = seq_of(m);
		kept++;
	}
	ASSERT_GT(kept, 0u);
	ASSERT_LT(kept, 60u);
	sysctl_set("debug.rtstest.notify", 1);
	std::vector<uint8_t> m = receive(fd);
	ASSERT_EQ(m.size(), 1000u);
	EXPECT_EQ(seq_of(m), 3u + 60u + 1u);
	EXPECT_GT(seq_of(m), last + 1);
}

// Topic 53: a copy of another process's write request, with that writer's
// identity as sender and the listener's own sequence.
TEST_F(RtsDelivery, CopiesOfWritesCarryTheWritersIdentity)
{
	uint32_t watcher = route_socket();
	ASSERT_EQ(setflags(watcher, 1ull << 53), 0);
	libsyscall::conn other;
	std::string err;
	ASSERT_TRUE(other.connect(k.sock, err)) << err;
	uint32_t writer = route_socket(other);
	uint8_t id = 9;
	ASSERT_EQ(setopt(other, writer, 4 /* ROUTE_SENDER_ID */, &id, 1), 0);
	std::vector<uint8_t> req(24, 0);
	req[4] = 99;
	req[5] = 17;
	req[6] = 1;
	le32enc(req.data() + 8, 24);
	le32enc(req.data() + 12, 0x55);
	for (int i = 0; i < 2; i++) {
		libsyscall::result r = other.call(CALL_write,
		    {arg::value_of(writer), arg::in(req.data(), 24), arg::value_of(24)});
		ASSERT_EQ(r.error, 0);
	}
	for (uint32_t seq = 1; seq <= 2; seq++) {
		std::vector<uint8_t> m = receive(watcher);
		ASSERT_EQ(m.size(), 24u);
		EXPECT_EQ(le32dec(m.data()), 0u);
		EXPECT_EQ(m[7] & 0x80, 0x80);
		EXPECT_EQ(seq_of(m), seq);
		EXPECT_EQ(sender_of(m), 9u);
	}
	// Its own process's writes are not copied back unless asked for.
	libsyscall::result r = c.call(CALL_write, {arg::value_of(watcher), arg::in(req.data(), 24), arg::value_of(24)});
	ASSERT_EQ(r.error, 0);
	EXPECT_TRUE(receive(watcher).empty());
}

TEST_F(RtsDelivery, TraceRecordsKeptToTheirLimit)
{
	sysctl_set("net.rts_ifstate_tracerec_max", 25);
	sysctl_set("net.rts_ifstate_log_level", 4);
	EXPECT_EQ(sysctl_int("debug.rtstest.tracerecs"), 0);
	sysctl_set("debug.rtstest.ifs_pairs", 20);
	EXPECT_EQ(sysctl_int("debug.rtstest.tracerecs"), 25);
	// The throttle cannot exceed the limit.
	uint32_t fd = route_socket();
	EXPECT_EQ(setopt32(fd, ROUTE_TRACE_THROTTLE, 26), SYS_EINVAL);
	EXPECT_EQ(setopt32(fd, ROUTE_TRACE_THROTTLE, 25), 0);
}

// With the load above the threshold nothing is woken; once it is below, a
// new arrival wakes the daemon, which wakes the queued readers 22 at a time,
// a second apart.
TEST_F(RtsDelivery, QueuedReadersWokenTwentyTwoPerScan)
{
	ASSERT_EQ(sysctl_int("net.rts_delayed_wakeup"), 1);
	sysctl_set("net.delayed_wakeup_load", 0);
	std::vector<uint32_t> fds;
	auto stream_socket = [&]() {
		uint32_t fd = route_socket();
		EXPECT_EQ(setopt32(fd, ROUTE_ASYNC_MODE, 1), 0);
		EXPECT_EQ(setflags(fd, FLAG_PARENT), 0);
		fds.push_back(fd);
	};
	for (int i = 0; i < 30; i++)
		stream_socket();
	sysctl_set("debug.rtstest.ifs_pairs", 1);
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	ASSERT_EQ(queued_of(sysctl_string("net.delayed_wakeup_stats")), 30);
	// A thirty-first reader queued while the load is low.
	sysctl_set("net.delayed_wakeup_load", 25);
	stream_socket();
	sysctl_set("debug.rtstest.ifs_pairs", 1);
	int first = 31;
	for (int i = 0; i < 300 && first >= 30; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		first = queued_of(sysctl_string("net.delayed_wakeup_stats"));
	}
	EXPECT_EQ(first, 31 - 22);
	int left = first;
	for (int i = 0; i < 300 && left != 0; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		left = queued_of(sysctl_string("net.delayed_wakeup_stats"));
	}
	EXPECT_EQ(left, 0);
	// Every reader still finds its records.
	for (uint32_t fd : fds)
		EXPECT_FALSE(receive(fd).empty());
}

} // namespace

// On build/kernel: copies of one write go to listeners in two processes,
// each stamped for its reader. A request that needs a cluster is shared by
// the copies; each must still carry its own sequence and sender, and the
// body as written.
class RtsWriteCopies : public RtsBridgeTest {
protected:
	RtsWriteCopies() : RtsBridgeTest(KERNEL_BIN) {}
};

TEST_F(RtsWriteCopies, EachListenerReadsItsOwnStamps)
{
	libsyscall::conn other;
	std::string err;
	ASSERT_TRUE(other.connect(k.sock, err)) << err;
	uint32_t writer = route_socket();
	uint8_t id = 9;
	ASSERT_EQ(setopt(writer, 4 /* ROUTE_SENDER_ID */, &id, 1), 0);
	// The other process listens from the start, this one only from the
	// second write on, asking for copies of its own process's writes.
	uint32_t theirs = route_socket(other);
	ASSERT_EQ(setflags(other, theirs, 1ull << 53), 0);
	uint32_t mine = 0;
	bool listening = false;
	auto request = [](uint32_t len, uint8_t fill) {
		std::vector<uint8_t> req(len, fill);
		memset(req.data(), 0, 20);
		req[4] = 99;
		req[5] = 17;
		req[6] = 1;
		le32enc(req.data() + 8, len);
		le32enc(req.data() + 12, 0x55);
		le32enc(req.data() + 16, 0x77);
		return req;
	};
	auto read_on = [](libsyscall::conn &on, uint32_t fd) {
		std::vector<uint8_t> buf(4096);
		libsyscall::result r = on.call(CALL_recvfrom, {arg::value_of(fd), arg::out(buf.data(), 4096),
			arg::value_of(4096), arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)});
		buf.resize(r.error == 0 ? r.rv0 : 0);
		return buf;
	};
	const uint32_t sizes[] = {24, 600, 1025, 1500, 2048};
	uint32_t n = 0;
	for (uint32_t len : sizes) {
		std::vector<uint8_t> req = request(len, (uint8_t)(0x30 + n));
		// The handler turns the request down; the listeners see it anyway.
		libsyscall::result r = c.call(CALL_write, {arg::value_of(writer), arg::in(req.data(), len), arg::value_of(len)});
		ASSERT_EQ(r.error, SYS_EMSGSIZE) << len;
		n++;
		struct {
			libsyscall::conn *on;
			uint32_t fd, seq, sender;
			bool reads;
		} readers[] = {{&other, theirs, n, 9, true}, {&c, mine, n - 1, 0, listening}};
		for (auto &rd : readers) {
			if (!rd.reads)
				continue;
			std::vector<uint8_t> m = read_on(*rd.on, rd.fd);
			ASSERT_EQ(m.size(), len);
			EXPECT_EQ(le32dec(m.data()), 0u) << len;
			EXPECT_EQ(m[7], 0x80) << len;
			EXPECT_EQ(seq_of(m), rd.seq) << len << " on " << rd.fd;
			EXPECT_EQ(sender_of(m), rd.sender) << len << " on " << rd.fd;
			EXPECT_TRUE(std::equal(m.begin() + 20, m.end(), req.begin() + 20)) << len;
			EXPECT_TRUE(read_on(*rd.on, rd.fd).empty());
		}
		if (!listening) {
			mine = route_socket();
			ASSERT_EQ(setflags(mine, (1ull << 53) | (1ull << 62)), 0);
			listening = true;
		}
	}
}

// A password item in another process's write reaches a topic-53 listener
// with its bytes, its length held to the 132 bytes of the field.
TEST_F(RtsWriteCopies, PasswordLengthsAreHeldToTheField)
{
	libsyscall::conn other;
	std::string err;
	ASSERT_TRUE(other.connect(k.sock, err)) << err;
	uint32_t listener = route_socket(other);
	ASSERT_EQ(setflags(other, listener, 1ull << 53), 0);
	uint32_t writer = route_socket();
	const char pw[] = "e2e-password";
	for (uint32_t len : {(uint32_t)sizeof(pw) - 1, 133u, 0x80000000u}) {
		low_arena arena;
		rtb_msg_rec *m = rts_table_request(arena, 1, 7, "pwtable", 0xffff, 4);
		auto *it = (rts_msg_info_rec *)arena.alloc(sizeof(rts_msg_info_rec));
		memset(it, 0, sizeof(*it));
		it->sel = 0x05c;
		it->u.password_msg.password_len = len;
		memcpy(it->u.password_msg.password, pw, sizeof(pw) - 1);
		auto *slot = (idl_ptr<rts_msg_info_rec> *)arena.alloc(sizeof(idl_ptr<rts_msg_info_rec>));
		slot->set(it);
		m->rtbm_hdr.info.ptr.set(slot);
		m->rtbm_hdr.info.count = 1;
		std::vector<uint8_t> req = envelope(1, m);
		// Whatever the table code answers, the copy went out before it.
		c.call(CALL_write, {arg::value_of(writer), arg::in(req.data(), (uint32_t)req.size()),
				       arg::value_of((uint32_t)req.size())});
		std::vector<uint8_t> got;
		for (int i = 0; i < 200 && got.empty(); i++) {
			std::vector<uint8_t> buf(4096);
			libsyscall::result r = other.call(CALL_recvfrom, {arg::value_of(listener), arg::out(buf.data(), 4096),
				arg::value_of(4096), arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)});
			if (r.error == 0) {
				buf.resize(r.rv0);
				got = buf;
			} else
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		ASSERT_FALSE(got.empty()) << len;
		rts_msg_rec msg = {};
		low_arena out;
		ASSERT_GT(idr_decode_rts_msg_0(&msg, got.data(), (uint32_t)got.size(), low_arena::alloc_cb, &out), 0);
		ASSERT_EQ(msg.rts_msg_type, 1u);
		auto *back = (rtb_msg_rec *)msg.member.get();
		ASSERT_EQ(back->rtbm_hdr.info.count, 1u);
		const rts_msg_info_rec *bi = back->rtbm_hdr.info.ptr.get()[0].get();
		ASSERT_EQ(bi->sel, 0x05cu);
		EXPECT_EQ(bi->u.password_msg.password_len, len < 132 ? len : 132u) << len;
		EXPECT_EQ(memcmp(bi->u.password_msg.password, pw, sizeof(pw) - 1), 0);
	}
}
