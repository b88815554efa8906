// Two routing engines (nodes 4 and 5) on one internal wire, each with an
// IPv4 family on its internal port: the neighbour's internal address is
// resolved from the transport's neighbour table, so datagrams cross with no
// ARP exchange, and once the neighbour goes its entry goes too (a datagram
// to it then needs an ARP request).
#include <gtest/gtest.h>

#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace inet_sockets;

struct TnpIriWire : ::testing::Test {
	pair p{KERNEL_KTESTDOM_BIN};
	rtsock_tool::tool_run tool(int i, std::vector<std::string> args)
	{
		args.insert(args.begin(), {"--socket", p.n[i].sock});
		return rtsock_tool::run(args);
	}
	arp_stats_t arp(int i)
	{
		arp_stats_t v = {};
		EXPECT_EQ(get(p.n[i].c, "net.link.ether.inet.stats", v), 0);
		return v;
	}
};

TEST_F(TnpIriWire, NeighboursInternalAddressNeedsNoArp)
{
	ASSERT_TRUE(p.up());
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(set_u32(p.n[i].c, "debug.tnptest.config", 4 + (uint32_t)i), 0);
		ASSERT_EQ(tool(i, {"family", "add", "bme0", "0", "inet"}).status, 0);
		rtsock_tool::tool_run r =
		    tool(i, {"address", "add", "bme0", "0", "inet", "128.0.0." + std::to_string(4 + i) + "/24"});
		ASSERT_EQ(r.status, 0) << r.err;
	}
	ASSERT_TRUE(wait_until(30000, [&] { return has(neighbors(p.n[0].c), 5) && has(neighbors(p.n[1].c), 4); }));
	// Let the address announcements pass.
	std::this_thread::sleep_for(std::chrono::seconds(2));
	arp_stats_t a0 = arp(0), b0 = arp(1);

	int a = so_socket(p.n[0].c, SYS_SOCK_DGRAM, 0), b = so_socket(p.n[1].c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	sin4 at = sin_of("0.0.0.0", 5001);
	ASSERT_EQ(so_bind(p.n[1].c, b, &at), 0);
	sin4 to = sin_of("128.0.0.5", 5001);
	ASSERT_EQ(so_sendto(p.n[0].c, a, "internal", &to), 0);
	ASSERT_TRUE(so_readable(p.n[1].c, b, 10000));
	sin4 from;
	EXPECT_EQ(so_recvfrom(p.n[1].c, b, &from), "internal");
	EXPECT_EQ(addr_of(from), "128.0.0.4");
	EXPECT_EQ(arp(0).c[ARPS_REQ_SENT], a0.c[ARPS_REQ_SENT]);
	EXPECT_EQ(arp(1).c[ARPS_RECEIVED], b0.c[ARPS_RECEIVED]);

	// Node 5 goes: once its hellos stop, its entry goes with it.
	p.n[1].c.close();
	kill(p.n[1].pid, SIGKILL);
	ASSERT_TRUE(wait_until(60000, [&] { return !has(neighbors(p.n[0].c), 5); }));
	arp_stats_t a1 = arp(0);
	ASSERT_EQ(so_sendto(p.n[0].c, a, "gone", &to), 0);
	EXPECT_TRUE(wait_until(10000, [&] { return arp(0).c[ARPS_REQ_SENT] > a1.c[ARPS_REQ_SENT]; }));
	so_close(p.n[0].c, a);
}

} // namespace
