// A TAP whose receive queue filled: the Ethernet thread stops reading it
// until the processor makes room, and a look of the idle processor
// meanwhile must not leave the port unread once the queue is drained and
// the processor sleeps. Linux floods the port from a packet socket while
// nobody takes the frames; every frame must come through afterwards.
// Frames the thread reads from a port keep the processor watching too.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/ether.h"
#include "host/hostif.h"
#include "host/machine.h"
#include "tests/e2e/netns_util.h"
#include "tests/host/ether/ether_netns.h"

// The controllers' interrupt line: this test takes the frames itself.
void host_set_device_irq(int, bool) {}

namespace {

constexpr uint16_t TEST_TYPE = 0x88b5;   // local experimental
constexpr int QUEUE = (int)HOSTIF_ETHER_RXQ;
constexpr int FLOOD = QUEUE + 188;       // less than the TAP's own queue (1000) holds

uint64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t rx_frames()
{
	hostif_ether_counters c{};
	hostif_ether_stats(0, &c);
	return c.rx_frames;
}

// Takes up to max frames off the controller: the flood's frames taken.
int drain(int max)
{
	int got = 0;
	uint8_t frame[1518];
	for (int k = 0; k < max; k++) {
		long n = hostif_ether_recv(0, frame, sizeof(frame));
		if (n <= 0)
			break;
		uint16_t type;
		memcpy(&type, frame + 12, 2);
		got += n >= 14 && ntohs(type) == TEST_TYPE;
	}
	return got;
}

// Linux sends count frames of the test's type into the TAP to the port.
void send_frames(const char *tap, int count)
{
	uint8_t mac[6];
	char name[HOSTIF_ETHER_NAMELEN];
	ASSERT_EQ(hostif_ether_info(0, name, sizeof(name), mac), 0);
	int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(TEST_TYPE));
	ASSERT_GE(s, 0) << strerror(errno);
	sockaddr_ll to{};
	to.sll_family = AF_PACKET;
	to.sll_ifindex = (int)if_nametoindex(tap);
	to.sll_halen = 6;
	memcpy(to.sll_addr, mac, 6);
	ASSERT_GT(to.sll_ifindex, 0);
	uint8_t f[60] = {};
	memcpy(f, mac, 6);
	memcpy(f + 6, "\x02\x00\x00\x00\x00\x01", 6);
	uint16_t type = htons(TEST_TYPE);
	memcpy(f + 12, &type, 2);
	for (int i = 0; i < count; i++) {
		memcpy(f + 14, &i, sizeof(i));
		ASSERT_EQ(sendto(s, f, sizeof(f), 0, (const sockaddr *)&to, sizeof(to)), (ssize_t)sizeof(f)) << i;
	}
	close(s);
}

const std::vector<std::string> NO_IPV6 = {"sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
                                          "sysctl -qw net.ipv6.conf.default.disable_ipv6=1"};

// The port me0 on a TAP of the namespace (this thread in it), up and read
// by the Ethernet thread.
void start_port(netns_util::netns &space, const in_netns &here, const std::string &tap)
{
	ASSERT_TRUE(here.ok) << strerror(errno);
	std::string err;
	ASSERT_TRUE(host_ether_add("me0=tap:" + tap, err)) << err;
	ASSERT_EQ(space.exec("ip link set " + tap + " up"), 0);
	hostif_ether_start();
}

TEST(EtherStall, AFullQueueLookedAtByTheProcessorIsReadAgain)
{
	netns_util::netns space("ether-stall", NO_IPV6);
	if (!space.ok)
		GTEST_SKIP() << "no network namespace (needs root)";
	in_netns here(space.name);
	start_port(space, here, "stall0");
	if (HasFatalFailure())
		return;
	send_frames("stall0", FLOOD);
	if (HasFatalFailure())
		return;

	// The thread fills the queue, finds the rest waiting and no room, and
	// leaves the port out of its poll until room is made.
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (rx_frames() < (uint64_t)QUEUE && std::chrono::steady_clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_EQ(rx_frames(), (uint64_t)QUEUE);
	// Its mark is made at its next wake-up, at once on any but a starved
	// host; made late, the case passes without testing the look.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));

	// Room, but not enough for the thread to be woken; the processor looks
	// at the port, then takes the rest and goes to sleep.
	int got = drain((QUEUE - (int)HOSTIF_ETHER_RXQ_RESUME) / 2);
	host_ether_idle_look(now_ns());
	got += drain(FLOOD);
	host_ether_cpu_sleeps();

	// The port is read again: the flood comes through whole.
	until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (got < FLOOD && std::chrono::steady_clock::now() < until) {
		got += drain(FLOOD);
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	EXPECT_EQ(got, FLOOD);
}

// The processor never looks here: the thread reads every frame, and each
// read is a frame come, as a wire's is, for the ring watch.
TEST(EtherStall, PortFramesTheThreadReadsKeepTheProcessorWatching)
{
	netns_util::netns space("ether-frames", NO_IPV6);
	if (!space.ok)
		GTEST_SKIP() << "no network namespace (needs root)";
	in_netns here(space.name);
	start_port(space, here, "frames0");
	if (HasFatalFailure())
		return;
	const uint64_t before = now_ns();
	send_frames("frames0", 8);
	if (HasFatalFailure())
		return;
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (drain(8) == 0 && std::chrono::steady_clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_GT(rx_frames(), 0u);
	EXPECT_GE(host_ether_frames_ns(), before);
}

} // namespace
