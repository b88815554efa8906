// The routing engine's IPv4 input queues of build/kernel as sysctls (the
// fixture of inet_netns.h): each queue's byte limit reads and writes, its
// drop count only reads; a queue whose limit is 0 refuses Linux's packets
// one by one, each counted as that queue's drop, and takes them again once
// the limit is back.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/inet_netns.h"

namespace inet_queues_netns_test {

using namespace inet_netns;

uint32_t u32_sysctl(inet_peer &p, const std::string &name)
{
	uint32_t v = 0xdeadbeef;
	EXPECT_EQ(tnpe2e::get(p.c, name.c_str(), v), 0) << name;
	return v;
}

TEST(InetQueuesNetns, LimitsReadAndWriteDropsOnlyRead)
{
	INET_PEER_UP(p);
	struct queue_case {
		const char *queue;
		uint32_t bytes;
	} cases[] = {
		{ "option_Q", 200000 },
		{ "splfwd_Q", 1000000 },
		{ "mismatch_Q", 200000 },
		{ "icmp_Q", 50000 },
	};
	for (const queue_case &q : cases) {
		const std::string maxlen = std::string("net.inet.ip.") + q.queue + "_maxlen",
				  drops = std::string("net.inet.ip.") + q.queue + "_drops";
		EXPECT_EQ(u32_sysctl(p, maxlen), q.bytes);
		EXPECT_EQ(u32_sysctl(p, drops), 0u);
		EXPECT_EQ(tnpe2e::set_u32(p.c, maxlen.c_str(), q.bytes / 2), 0) << maxlen;
		EXPECT_EQ(u32_sysctl(p, maxlen), q.bytes / 2);
		EXPECT_NE(tnpe2e::set_u32(p.c, drops.c_str(), 7), 0) << drops;
		EXPECT_EQ(u32_sysctl(p, drops), 0u);
	}
	EXPECT_EQ(u32_sysctl(p, "net.inet.ip.net_Q_rate"), 500u);
}

// A packet with options waits on the options queue, a transit packet on
// the forwarding queue.
TEST(InetQueuesNetns, FullQueuesCountTheirDrops)
{
	INET_PEER_UP(p);
	if (!have("ping"))
		GTEST_SKIP() << "no ping";
	ASSERT_EQ(p.exec("ip addr add 192.0.2.3/24 dev k4tap"), 0);
	ASSERT_EQ(p.rtsock("route add 198.51.100.0/24 gateway 192.0.2.3"), 0);
	ASSERT_EQ(p.exec("ip route add 198.51.100.0/24 via 192.0.2.1"), 0);
	// no redirect that would take Linux's later packets past the kernel
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ip.redirect", 0), 0);
	ASSERT_EQ(p.exec("ping -c 1 -W 3 192.0.2.1"), 0) << slurp(p.console);
	struct queue_case {
		const char *queue;
		const char *ping;   // Linux's ping's arguments
		int word;           // the statistics word a taken packet moves
	} cases[] = {
		{ "option_Q", "-R 192.0.2.1", IPS_RR },
		{ "splfwd_Q", "198.51.100.9", IPS_FORWARD },
	};
	for (const queue_case &q : cases) {
		SCOPED_TRACE(q.queue);
		const std::string maxlen = std::string("net.inet.ip.") + q.queue + "_maxlen",
				  drops = std::string("net.inet.ip.") + q.queue + "_drops";
		const uint32_t limit = u32_sysctl(p, maxlen);
		ASSERT_EQ(tnpe2e::set_u32(p.c, maxlen.c_str(), 0), 0);
		ipstat_t before = p.stats<ipstat_t>("net.inet.ip.stats");
		p.exec(std::string("ping -n -c 2 -i 0.2 -W 1 ") + q.ping);
		EXPECT_TRUE(wait_until(10000, [&] { return u32_sysctl(p, drops) == 2; })) << u32_sysctl(p, drops);
		EXPECT_EQ(p.stats<ipstat_t>("net.inet.ip.stats").c[q.word], before.c[q.word]);
		ASSERT_EQ(tnpe2e::set_u32(p.c, maxlen.c_str(), limit), 0);
		p.exec(std::string("ping -n -c 1 -W 3 ") + q.ping);
		EXPECT_TRUE(wait_until(10000, [&] { return p.stats<ipstat_t>("net.inet.ip.stats").c[q.word] > before.c[q.word]; }))
		    << slurp(p.console);
		EXPECT_EQ(u32_sysctl(p, drops), 2u);
	}
}

} // namespace inet_queues_netns_test
