// build/kernel forwarding Linux's packets into a GRE or IP-IP tunnel (the
// fixture of inet_netns.h; the tunnel runs from 192.0.2.1 back to Linux at
// 192.0.2.2 and carries 198.51.100.0/30): a packet with don't-fragment set
// too big for the tunnel family's MTU is answered with "fragmentation
// needed" carrying that MTU, as on an Ethernet port, one with TTL 1 with
// time exceeded; one that fits enters the tunnel. Linux sends from a
// second address, 192.0.2.3: from 192.0.2.2, the far end of the tunnel, an
// IP-IP unit takes its packets for looped and drops them without a word.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/inet_netns.h"

namespace tunnel_pmtu_netns_test {

using namespace inet_netns;

struct tunnel_case {
	const char *dev, *tunnel, *peer, *mtu;
};

const tunnel_case cases[] = {
	{ "gre", "192.0.2.1,192.0.2.2", "gre_peer.py", "1476" },
	{ "ipip", "192.0.2.1,192.0.2.2,ipip", "ipip_peer.py", "1480" },
};

std::string ping(const inet_peer &p, const std::string &args, const std::string &src = "192.0.2.3")
{
	return run_out("(ip netns exec " + p.ns + " ping -I " + src + " " + args + " 198.51.100.2 2>&1)");
}

TEST(TunnelPmtuNetns, ForwardedDontFragmentTooBigGetsFragmentationNeeded)
{
	if (!have("ping"))
		GTEST_SKIP() << "no ping";
	for (const tunnel_case &tc : cases) {
		SCOPED_TRACE(tc.dev);
		INET_PEER_UP(p);
		const std::string d = tc.dev;
		for (const std::string &cmd : { "unit add " + d + " 0 tunnel " + tc.tunnel, "family add " + d + " 0 inet",
			 "address add " + d + " 0 inet 198.51.100.1/32 dest 198.51.100.0/30" })
			ASSERT_EQ(p.rtsock(cmd), 0) << cmd << "\n" << slurp(p.console);
		ASSERT_NE(p.rtsock_out("family get " + d + " 0 inet").find(" mtu " + std::string(tc.mtu)), std::string::npos)
		    << p.rtsock_out("family get " + d + " 0 inet");
		ASSERT_EQ(p.exec("ip route add 198.51.100.0/30 via 192.0.2.1"), 0);
		ASSERT_EQ(p.exec("ip addr add 192.0.2.3/24 dev k4tap"), 0);
		// 1488 bytes: within Linux's port, above the tunnel family's MTU.
		std::string out = ping(p, "-M do -s 1460 -c 1 -W 3");
		EXPECT_NE(out.find("From 192.0.2.1 icmp_seq=1 Frag needed and DF set (mtu = " + std::string(tc.mtu) + ")"),
		    std::string::npos)
		    << out << "\n" << slurp(p.console);
		// A transit packet passes the forwarding checks: its last hop is
		// answered with time exceeded.
		out = ping(p, "-t 1 -c 1 -W 3");
		EXPECT_NE(out.find("From 192.0.2.1 icmp_seq=1 Time to live exceeded"), std::string::npos) << out;
		// One that fits goes into the tunnel.
		bg_script listen(p, tc.peer, "listen 192.0.2.1 10");
		ASSERT_EQ(listen.line(), "ready");
		ping(p, "-M do -s 1000 -c 1 -W 1");
		const std::string got = listen.line(), want = " inner 192.0.2.3 198.51.100.2 1";
		EXPECT_TRUE(got.size() > want.size() && got.substr(got.size() - want.size()) == want)
		    << got << "\n" << slurp(p.console);
		if (d != "ipip")
			continue;
		bg_script quiet(p, tc.peer, "listen 192.0.2.1 3");
		ASSERT_EQ(quiet.line(), "ready");
		// no time exceeded for the last hop, nothing into the tunnel
		out = ping(p, "-t 1 -c 1 -W 1", "192.0.2.2");
		EXPECT_EQ(out.find("From 192.0.2.1"), std::string::npos) << out;
		(void)ping(p, "-c 1 -W 1", "192.0.2.2");
		EXPECT_EQ(quiet.line(), "none") << out;
	}
}

} // namespace tunnel_pmtu_netns_test
