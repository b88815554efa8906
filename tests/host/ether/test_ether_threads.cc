// The controllers' host threads on a host that gives fewer than they ask
// for: a transmit thread that does not start leaves its queues to the
// threads before it, or the frames to the Ethernet thread; without the
// Ethernet thread every frame is refused and counted. None aborts the
// process. A TAP of two queues in a namespace of the test's own, Linux
// taking its frames with a packet socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/ether.h"
#include "host/hostif.h"
#include "tests/e2e/netns_util.h"
#include "tests/host/ether/ether_netns.h"

// Named: the host tests are built as one unit.
namespace ether_threads {

constexpr uint16_t TEST_TYPE = 0x88b5;   // local experimental
constexpr int FRAMES = 50;

struct starts_case {
	const char *name;
	int starts;            // threads the host gives
	bool moves;            // frames reach Linux
	unsigned queues;       // transmit queues the port keeps
};

const starts_case CASES[] = {
	{"AllThreads", -1, true, 2},
	{"OneTransmitThread", 2, true, 1},
	{"NoTransmitThread", 1, true, 1},
	{"NoThreadAtAll", 0, false, 1},
};

struct EtherThreads : ::testing::TestWithParam<starts_case> {};

// Frames of the test's type Linux took off the TAP, waited for (ringing
// the doorbell as the processor's windows do) until want came or ms
// passed.
int linux_takes(int s, int want, int ms)
{
	int got = 0;
	uint8_t buf[2048];
	auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (got < want && std::chrono::steady_clock::now() < until) {
		host_ether_doorbell();
		pollfd p = {s, POLLIN, 0};
		if (poll(&p, 1, 10) <= 0)
			continue;
		sockaddr_ll from{};
		socklen_t fl = sizeof(from);
		ssize_t n = recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, (sockaddr *)&from, &fl);
		uint16_t type;
		memcpy(&type, buf + 12, 2);
		if (n >= 14 && from.sll_pkttype != PACKET_OUTGOING && ntohs(type) == TEST_TYPE)
			got++;
	}
	return got;
}

TEST_P(EtherThreads, FewerThreadsThanAskedForNeverAbort)
{
	const starts_case &c = GetParam();
	if (hostif_ether_count() != 0)
		GTEST_SKIP() << "the controllers are the process's: run each case alone";
	netns_util::netns space("ether-thr", {"sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
	                                      "sysctl -qw net.ipv6.conf.default.disable_ipv6=1"});
	if (!space.ok)
		GTEST_SKIP() << "no network namespace (needs root)";
	in_netns here(space.name);
	ASSERT_TRUE(here.ok) << strerror(errno);
	std::string err;
	ASSERT_TRUE(host_ether_add("me0=tap:thr0,queues=2", err)) << err;
	ASSERT_EQ(space.exec("ip link set thr0 up"), 0);
	int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
	ASSERT_GE(s, 0) << strerror(errno);
	sockaddr_ll at{};
	at.sll_family = AF_PACKET;
	at.sll_protocol = htons(ETH_P_ALL);
	at.sll_ifindex = (int)if_nametoindex("thr0");
	ASSERT_EQ(bind(s, (const sockaddr *)&at, sizeof(at)), 0) << strerror(errno);

	host_ether_thread_starts(c.starts);
	int started = hostif_ether_start();
	host_ether_thread_starts(-1);
	EXPECT_EQ(started == 0, c.moves) << started;
	EXPECT_EQ(host_ether_tx_queues(0), c.queues);

	// Frames of no flow (queue 0), numbered.
	uint8_t f[60] = {};
	memcpy(f, "\x02\x00\x00\x00\x00\x09", 6);
	memcpy(f + 6, "\x02\x00\x00\x00\x00\x01", 6);
	uint16_t type = htons(TEST_TYPE);
	memcpy(f + 12, &type, 2);
	int refused = 0;
	for (int i = 0; i < FRAMES; i++) {
		memcpy(f + 14, &i, sizeof(i));
		refused += hostif_ether_send(0, f, sizeof(f)) != 0;
	}
	EXPECT_EQ(refused, c.moves ? 0 : FRAMES);
	// Without a thread a look a while later finds none either.
	EXPECT_EQ(c.moves ? linux_takes(s, FRAMES, 10000) : linux_takes(s, 1, 300), c.moves ? FRAMES : 0);
	// Counted once the round that wrote them ends, which Linux's taking
	// them may come before.
	hostif_ether_counters k{};
	wait_until(10000, [&] { return hostif_ether_stats(0, &k) == 0 && k.tx_frames + k.tx_drops >= (uint64_t)FRAMES; });
	EXPECT_EQ(k.tx_frames, c.moves ? (uint64_t)FRAMES : 0u);
	EXPECT_EQ(k.tx_drops, c.moves ? 0u : (uint64_t)FRAMES);
	close(s);
	host_ether_tx_stop();
}

INSTANTIATE_TEST_SUITE_P(Hosts, EtherThreads, ::testing::ValuesIn(CASES),
    [](const ::testing::TestParamInfo<starts_case> &i) { return std::string(i.param.name); });

} // namespace ether_threads
