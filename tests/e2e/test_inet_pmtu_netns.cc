// build/kernel as the router between two Linux hosts, each in a namespace
// of its own on a TAP port, the far port's family with a 1280-byte MTU: a
// forwarded packet too big for that MTU with don't-fragment set is answered
// with "fragmentation needed" carrying the MTU, which Linux's ping shows
// and its TCP uses to find the path MTU; without don't-fragment the packet
// is cut to the MTU on its way.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/e2e/bridge_lab.h"

using namespace inet_netns;
using namespace bridge_lab_ns;

namespace inet_pmtu_netns_test {

// Host 0 (192.0.2.2) and host 1 (198.51.100.2) each route through the
// kernel; the kernel's family towards host 1 has the smaller MTU.
void configure(bridge_lab &L)
{
	ASSERT_EQ(L.rtsock("family add ge-0/0/0 0 inet"), 0) << slurp(L.console);
	ASSERT_EQ(L.rtsock("address add ge-0/0/0 0 inet 192.0.2.1/24"), 0) << slurp(L.console);
	ASSERT_EQ(L.rtsock("family add ge-0/0/1 0 inet mtu 1280"), 0) << slurp(L.console);
	ASSERT_EQ(L.rtsock("address add ge-0/0/1 0 inet 198.51.100.1/24"), 0) << slurp(L.console);
	const char *addr[2] = { "192.0.2.2/24", "198.51.100.2/24" };
	const char *gw[2] = { "192.0.2.1", "198.51.100.1" };
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(L.host_up(i), 0) << L.dev(i);
		ASSERT_EQ(L.in(i, std::string("ip addr add ") + addr[i] + " dev " + L.dev(i)), 0);
		ASSERT_EQ(L.in(i, std::string("ip route add default via ") + gw[i]), 0);
	}
	ASSERT_TRUE(L.reaches(0, "198.51.100.2")) << slurp(L.console);
}

#define PMTU_LAB_UP(L)                                                                                      \
	bridge_lab L("pmtu-e2e", "pmtt", 2, KERNEL_BIN);                                                    \
	if (!L.ns_ok)                                                                                       \
		GTEST_SKIP() << "no network namespace here";                                              \
	ASSERT_TRUE(L.c.connected()) << slurp(L.console);                                                   \
	ASSERT_NO_FATAL_FAILURE(configure(L))

// What ping printed, its errors too.
std::string ping_out(const bridge_lab &L, const std::string &args)
{
	return run_out("(ip netns exec " + L.host[0] + " ping " + args + " 198.51.100.2 2>&1)");
}

TEST(InetPmtuNetns, DontFragmentTooBigGetsFragmentationNeededWithTheMtu)
{
	PMTU_LAB_UP(L);
	if (!have("ping"))
		GTEST_SKIP() << "no ping";
	std::string out = ping_out(L, "-M do -s 1400 -c 1 -W 3");
	EXPECT_NE(out.find("From 192.0.2.1 icmp_seq=1 Frag needed and DF set (mtu = 1280)"), std::string::npos)
	    << out << "\n" << slurp(L.console);
	// Without don't-fragment the same packet is cut to the MTU and answered.
	out = ping_out(L, "-M dont -s 1400 -c 1 -W 3");
	EXPECT_NE(out.find("1 received"), std::string::npos) << out;
}

// Linux's TCP sends full 1500-byte segments with don't-fragment set; the
// kernel's answers lower its path MTU and a megabyte crosses.
TEST(InetPmtuNetns, LinuxTcpTransferFindsThePathMtu)
{
	PMTU_LAB_UP(L);
	constexpr int size = 1 << 20;
	std::string peer = " " PYTHON3 " " SOURCE_DIR "/tests/e2e/peer/tcp_peer.py ";
	FILE *srv = popen(("ip netns exec " + L.host[1] + peer + "serve 198.51.100.2 7131 0 51").c_str(), "r");
	ASSERT_NE(srv, nullptr);
	char line[512] = {};
	ASSERT_NE(fgets(line, sizeof(line), srv), nullptr);
	ASSERT_STREQ(line, "ready\n");
	std::string sent = run_out("ip netns exec " + L.host[0] + peer + "connect 198.51.100.2 7131 " +
	    std::to_string(size) + " 51");
	std::string got = fgets(line, sizeof(line), srv) != nullptr ? line : "";
	pclose(srv);
	// "got N SHA eof sent 0 ..." on the far side: every byte, in order
	std::istringstream g(got), s(sent);
	std::string w, n, sha, end, sent_n, sent_sha;
	g >> w >> n >> sha >> end;
	EXPECT_EQ(n, std::to_string(size)) << got << " / " << sent << "\n" << slurp(L.console);
	EXPECT_EQ(end, "eof") << got;
	s >> w >> w >> w >> w >> w >> sent_n >> sent_sha;
	EXPECT_EQ(sent_n, std::to_string(size)) << sent;
	EXPECT_EQ(sha, sent_sha) << got << " / " << sent;
	// Linux learnt the smaller MTU from the kernel's answer.
	EXPECT_NE(L.out(0, "ip route get 198.51.100.2").find("mtu 1280"), std::string::npos)
	    << L.out(0, "ip route get 198.51.100.2");
}

} // namespace inet_pmtu_netns_test
