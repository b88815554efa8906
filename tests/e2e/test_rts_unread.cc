// Routing sockets that subscribe to route notifications and are never read,
// held by the thousand through the system-call bridge on build/kernel while
// daemons churn routes. A superuser holder may fill the mbuf zones, but the
// zones fit the kernel map, so the kernel stays up. An unprivileged holder
// gets no more than a share of the map: other daemons' route adds and their
// own notifications go on, and once it leaves its memory is back and the
// route veto does not count it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/rts_bridge.h"
#include "tests/e2e/rtsock_tool.h"
#include "tools/rtsock/rtsock_msg.h"

using libsyscall::arg;

namespace rts_unread_e2e {

using namespace sysabi;

constexpr uint32_t READ_MAX = 8192;

std::string prefix_of(uint32_t i)
{
	return "10." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".0/24";
}

// A board: its memory, or a kernel map smaller than its memory would size.
struct board {
	const char *name;
	std::vector<std::string> args;
};
const board boards[] = {
	{"BoardMemory", {}},
	{"Memory256MB", {"--memory", "256"}},
	{"KernelMap40MB", {"--env", "vm.kmem_size=41943040"}},
};

class RtsUnread : public RtsBridgeTest, public ::testing::WithParamInterface<board> {
protected:
	// The fixture's session waits through the holder's set-up and the
	// churn, which take longer than the bridge's idle time-out on a loaded
	// machine: without descriptors it would be closed before its reads.
	RtsUnread() : RtsBridgeTest(KERNEL_BIN, GetParam().args) {}
	void SetUp() override
	{
		RtsBridgeTest::SetUp();
		sysctl_set("debug.sysbridge.idle_timeout", 0);
	}
	rts_arena a;
	std::vector<uint8_t> msg;

	unsigned long kernel_ulong(const char *name)
	{
		uint8_t v[8] = {};
		uint32_t len = sysctl_get(name, v, 8);
		return len == 4 ? le32dec(v) : (unsigned long)le64dec(v);
	}
	// Reads whatever fd holds; how many records.
	int drain(uint32_t fd) { return drain(c, fd); }
	int drain(libsyscall::conn &on, uint32_t fd)
	{
		std::vector<uint8_t> reply(READ_MAX);
		int n = 0;
		while (on.call(CALL_recvfrom, {arg::value_of(fd), arg::out(reply.data(), READ_MAX), arg::value_of(READ_MAX),
			arg::value_of(SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)}).error == 0)
			n++;
		return n;
	}
	// One route request of the daemon on fd; 0 or its error.
	int route(uint32_t fd, const std::string &op, const std::string &prefix)
	{
		rts_request rq;
		std::string why;
		a.reset();
		if (!rts_parse_request({"route", op, prefix, "nh-type", "discard"}, rq, why) || !rts_build(rq, a, msg)) {
			ADD_FAILURE() << why;
			return -1;
		}
		int error = c.call(CALL_write, {arg::value_of(fd), arg::in(msg.data(), (uint32_t)msg.size()),
			arg::value_of((uint32_t)msg.size())}).error;
		drain(fd);
		return error;
	}
	// Up to n routing sockets of the holder, each subscribed to route
	// notifications; how many it got.
	int hold(libsyscall::conn &holder, int n)
	{
		int made = 0;
		for (; made < n; made++) {
			libsyscall::result r = holder.call(CALL_socket,
			    {arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_SEQPACKET), arg::value_of(0)});
			if (r.error != 0 || setflags(holder, r.rv0, 1ull << RTS_TOPIC_RT) != 0)
				break;
		}
		return made;
	}
	std::string console_tail() { return tail_of(k.console(), 30); }
};

TEST_P(RtsUnread, SuperuserHolderFillsTheZonesButNotTheKernelMap)
{
	libsyscall::conn holder;
	std::string err;
	ASSERT_TRUE(holder.connect(k.sock, err)) << err;
	ASSERT_EQ(hold(holder, 4000), 4000);
	// Another daemon churns routes with the tool; every notification goes
	// to the holder's four thousand sockets.
	std::vector<std::vector<std::string>> cmds;
	for (uint32_t round = 0; round < 3; round++)
		for (const char *op : {"add", "delete"})
			for (uint32_t i = 0; i < 100; i++)
				cmds.push_back({"route", op, prefix_of(i), "nh-type", "discard"});
	std::string batch = k.dir + "/churn";
	ASSERT_TRUE(rtsock_tool::write_batch(batch, cmds));
	rtsock_tool::tool_run r = rtsock_tool::run({"--socket", k.sock, "--batch", batch}, 60000);
	EXPECT_EQ(r.status, 0) << r.err << console_tail();
	EXPECT_EQ(rtsock_tool::batch_answers(r.out).size(), cmds.size()) << r.err << console_tail();
	// Waiting allocations of a new client and of large replies still get
	// their memory, and nothing panicked on the way.
	libsyscall::conn late;
	ASSERT_TRUE(late.connect(k.sock, err)) << err << console_tail();
	std::vector<char> zones(65536, 0);
	sysctl_get("vm.zone", zones.data(), (uint32_t)zones.size() - 1);
	EXPECT_NE(std::string(zones.data()).find("mbuf_cluster:"), std::string::npos);
	EXPECT_EQ(k.console().find("panic"), std::string::npos) << console_tail();
	EXPECT_GT(kernel_ulong("vm.kmem_map_free"), 0ul);
}

TEST_P(RtsUnread, UnprivilegedHolderLeavesDaemonsTheirMemory)
{
	const unsigned long kmem = kernel_ulong("vm.kmem_size");
	const unsigned long free_before = kernel_ulong("vm.kmem_map_free");
	// Another daemon subscribes too and reads what it gets.
	libsyscall::conn other;
	std::string err;
	ASSERT_TRUE(other.connect(k.sock, err)) << err;
	uint32_t watcher = route_socket(other);
	ASSERT_EQ(setflags(other, watcher, 1ull << RTS_TOPIC_RT), 0);
	auto holder = std::make_unique<libsyscall::conn>();
	ASSERT_TRUE(holder->connect(k.sock, err)) << err;
	ASSERT_EQ(holder->call(CALL_setuid, {arg::value_of(1000)}).error, 0);
	EXPECT_GT(hold(*holder, 7000), 0);

	uint32_t fd = route_socket();
	for (uint32_t i = 0; i < 100; i++) {
		ASSERT_EQ(route(fd, "add", prefix_of(i)), 0) << "add " << i << console_tail();
		ASSERT_EQ(route(fd, "delete", prefix_of(i)), 0) << "delete " << i << console_tail();
		// Each change reached the watcher, not just the holder.
		ASSERT_EQ(drain(other, watcher), 2) << "change " << i;
	}
	EXPECT_GE(kernel_ulong("vm.kmem_map_free"), free_before - kmem / 8);

	// The holder leaves: its memory comes back, and adds are taken.
	holder.reset();
	unsigned long free_after = 0;
	EXPECT_TRUE(wait_until(10000, [&] {
		route(fd, "add", prefix_of(0));
		route(fd, "delete", prefix_of(0));
		return (free_after = kernel_ulong("vm.kmem_map_free")) >= free_before - kmem / 16;
	})) << free_after << " of " << free_before << " free";
	for (uint32_t i = 0; i < 20; i++)
		EXPECT_EQ(route(fd, "add", prefix_of(i)), 0) << i;
	EXPECT_EQ(k.console().find("Memory over consumed"), std::string::npos) << console_tail();
}

INSTANTIATE_TEST_SUITE_P(Boards, RtsUnread, ::testing::ValuesIn(boards),
    [](const ::testing::TestParamInfo<board> &i) { return std::string(i.param.name); });

} // namespace rts_unread_e2e
