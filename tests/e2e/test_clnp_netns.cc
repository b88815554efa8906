// CLNP on build/kernel: two ports on TAPs with the ISO family, an ISO
// address on ge-0/0/1 (and on a VLAN unit of ge-0/0/2) and routes to the
// peer's neighbours by their MACs;
// a scapy peer sends datagrams in 802.3 frames with LLC FE FE 03 and reads
// what comes back: echo answers, error reports (bad checksum, lifetime
// expiry, an unreachable destination, and their rate limit), a datagram
// forwarded out of the other port. The test-userland program on a raw
// CLNP socket checks the unit address requests, gets a datagram the kernel
// put together from the peer's segments, and sends datagrams of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/inet_netns.h"

namespace clnp_netns_test {

using netns_util::run_out;
using inet_netns::inet_peer;

const char *PY = "/usr/bin/python3";
// This system's address on ge-0/0/1, the peer's on is1, a network behind
// the peer's is2, a network the kernel rejects.
const std::string MINE = "49000119200000020001", PEER = "49000119200000020002";
const std::string FAR = "4900011920000003000a", FAR_NET = "4900011920000003";
const std::string NOWHERE = "4900011920000009000a", NOWHERE_NET = "4900011920000009";
// The kernel takes ISO frames sent to the all-IS group its ports receive.
const char *ALL_IS = "09:00:2b:00:00:05";

bool have_scapy() { return system((std::string(PY) + " -c 'import scapy.all' 2>/dev/null").c_str()) == 0; }
bool have_usr() { return access((std::string(BUILD_DIR) + "/usr/tests/clnpsock").c_str(), R_OK) == 0; }

struct clnp_lab : netns_util::netns_kernel {
	clnp_lab() : netns_kernel("clnp-e2e")
	{
		if (ns_ok)
			start(KERNEL_BIN, {"--ether", "ge-0/0/1=tap:cl1", "--ether", "ge-0/0/2=tap:cl2", "--env",
			    "init_path=/usr/tests/clnpsock"});
	}
	std::string tool(const std::string &t, const std::string &args) const
	{
		return run_out("(" + std::string(BUILD_DIR) + "/tools/" + t + " --socket " + sock + " " + args +
		    " 2>&1; echo rc=$?)");
	}
	std::string rtsock(const std::string &args) const { return tool("rtsock", args); }
	long unit_index(const std::string &dev) const
	{
		std::string o = rtsock("unit get " + dev + " 0");
		size_t at = o.find(" index ");
		return at == std::string::npos ? -1 : strtol(o.c_str() + at + 7, nullptr, 10);
	}
	std::string mac(const std::string &ifname) const
	{
		std::string o = run_out("ip netns exec " + ns + " cat /sys/class/net/" + ifname + "/address");
		while (!o.empty() && (o.back() == '\n' || o.back() == ' '))
			o.pop_back();
		return o;
	}
	// The peer script's last line.
	std::string peer(const std::string &ifname, int secs, const std::string &args, int vlan = 0) const
	{
		std::string o = run_out("ip netns exec " + ns + " env CLNP_VLAN=" + std::to_string(vlan) + " " + PY + " " +
		    SOURCE_DIR + "/tests/e2e/peer/clnp_peer.py " +
		    ifname + " " + std::to_string(secs) + " " + ALL_IS + " " + args + " 2>/dev/null");
		while (!o.empty() && (o.back() == '\n' || o.back() == ' '))
			o.pop_back();
		size_t nl = o.rfind('\n');
		return nl == std::string::npos ? o : o.substr(nl + 1);
	}
};

std::string console_line(const std::string &con, const std::string &line)
{
	return con.find("\n" + line + "\n") != std::string::npos ? line : "missing: " + line;
}

TEST(ClnpNetns, EchoErrorReportsForwardingReassemblyAndRawSockets)
{
	if (!have_scapy())
		GTEST_SKIP() << "no scapy here";
	if (!have_usr())
		GTEST_SKIP() << "usr/ not built";
	clnp_lab lab;
	if (!lab.ns_ok)
		GTEST_SKIP() << "no network namespace here";
	ASSERT_TRUE(lab.c.connected()) << slurp(lab.console);
	for (const char *tap : {"cl1", "cl2"})
		ASSERT_EQ(lab.space.exec(std::string("ip link set ") + tap + " up"), 0) << slurp(lab.console);
	ASSERT_TRUE(wait_until(60000, [&] { return slurp(lab.console).find("a raw CLNP socket: ok") != std::string::npos; }))
	    << slurp(lab.console);
	for (const char *dev : {"ge-0/0/1", "ge-0/0/2"}) {
		std::string o = lab.rtsock(std::string("family add ") + dev + " 0 7");
		ASSERT_NE(o.find("rc=0"), std::string::npos) << o;
	}
	const long u1 = lab.unit_index("ge-0/0/1"), u2 = lab.unit_index("ge-0/0/2");
	ASSERT_GT(u1, 0);
	ASSERT_GT(u2, 0);
	std::string o = lab.rtsock("address add ge-0/0/1 0 7 7:" + MINE + "/80");
	ASSERT_NE(o.find("rc=0"), std::string::npos) << o;
	// the same address twice on the unit
	o = lab.rtsock("address add ge-0/0/1 0 7 7:" + MINE + "/80");
	EXPECT_EQ(o.find("rc=0"), std::string::npos) << o;
	// a prefix that is no whole number of bytes
	o = lab.rtsock("address add ge-0/0/2 0 7 7:" + FAR + "/44");
	EXPECT_EQ(o.find("rc=0"), std::string::npos) << o;
	for (const std::string &r : {"route add 7:" + PEER + "/80 ifl " + std::to_string(u1) + " snpa " + lab.mac("cl1"),
		 "route add 7:" + FAR_NET + "/64 ifl " + std::to_string(u2) + " snpa " + lab.mac("cl2"),
		 "route add 7:" + NOWHERE_NET + "/64 nh-type reject"}) {
		o = lab.rtsock(r);
		ASSERT_NE(o.find("rc=0"), std::string::npos) << r << "\n" << o;
	}
	ASSERT_TRUE(wait_until(30000, [&] { return slurp(lab.console).find("clnpsock: ready") != std::string::npos; }))
	    << slurp(lab.console);

	// an echo request carrying a datagram of lifetime 9: the answer takes its lifetime;
	// tshark reads the answer as CLNP with a good checksum
	temp_dir tmp{"clnp-e2e"};
	netns_util::tshark_capture cap(lab.ns, "cl1",
	    "-Y clnp -T fields -e clnp.type -e clnp.ttl -e clnp.checksum.status",
	    tmp.path + "/echo.txt", 40);
	EXPECT_EQ(lab.peer("cl1", 10, "echo " + MINE + " " + PEER + " 9"), "reply 9 31 ok");
	if (cap.on()) {
		// the type byte with its flags: 0xbf an echo reply that may be segmented and asks for reports
		auto answer = [](const std::vector<std::string> &l) {
			for (const std::string &x : l)
				if (x.rfind("191\t", 0) == 0)
					return x;
			return std::string();
		};
		auto lines = cap.lines_when([&](const std::vector<std::string> &l) { return !answer(l).empty(); });
		EXPECT_EQ(answer(lines), "191\t9\t1") << slurp(cap.err);
	}
	// a bad checksum, lifetime running out on the way to port 2, a destination the kernel rejects
	EXPECT_EQ(lab.peer("cl1", 5, "er " + MINE + " " + PEER + " badsum 1"), "er 1 02");
	EXPECT_EQ(lab.peer("cl1", 5, "er " + FAR + " " + PEER + " ttl1 1"), "er 1 a0");
	EXPECT_EQ(lab.peer("cl1", 5, "er " + NOWHERE + " " + PEER + " plain 1"), "er 1 81");
	// forwarded out of ge-0/0/2 with its lifetime one less and the checksum made again
	EXPECT_EQ(lab.peer("cl1", 10, "fwd cl2 " + FAR + " " + PEER), "fwd 19 ok");

	// the segments of a raw datagram, last first, go to the program's socket whole
	EXPECT_EQ(lab.peer("cl1", 5, "segs " + MINE + " " + PEER + " 3000 1000"), "sent 3");
	ASSERT_TRUE(wait_until(20000, [&] {
		return slurp(lab.console).find("a segmented datagram reassembled and delivered: ") != std::string::npos;
	})) << slurp(lab.console);
	// the program's own datagrams reach the peer as data datagrams (no raw flag asked for), from
	// this system's primary address and a selector
	EXPECT_EQ(lab.peer("cl1", 10, "catch"), "raw " + PEER + " " + MINE + "00 " + std::to_string(9 + 1 + 10 + 1 + 11 + 6 + 10) + " 28");

	// a VLAN unit: its frames carry its tag both ways
	const std::string VMINE = "49000119200000050001", VPEER = "49000119200000050002";
	for (const std::string &r : {std::string("unit add ge-0/0/2 5 vlan 100"), std::string("family add ge-0/0/2 5 7"),
		 "address add ge-0/0/2 5 7 7:" + VMINE + "/80"}) {
		o = lab.rtsock(r);
		ASSERT_NE(o.find("rc=0"), std::string::npos) << r << "\n" << o;
	}
	o = lab.rtsock("unit get ge-0/0/2 5");
	const size_t at = o.find(" index ");
	ASSERT_NE(at, std::string::npos) << o;
	const long u25 = strtol(o.c_str() + at + 7, nullptr, 10);
	o = lab.rtsock("route add 7:" + VPEER + "/80 ifl " + std::to_string(u25) + " snpa " + lab.mac("cl2"));
	ASSERT_NE(o.find("rc=0"), std::string::npos) << o;
	EXPECT_EQ(lab.peer("cl2", 10, "echo " + VMINE + " " + VPEER + " 7", 100), "reply 7 31 ok");

	// the rate limit: one report a second, a bucket of one second
	for (const char *k : {"net.iso.erpdutokenrate=1", "net.iso.erpdubucketsize=1"}) {
		o = lab.tool("sysctl", k);
		ASSERT_NE(o.find("rc=0"), std::string::npos) << o;
	}
	sleep(2);
	std::string burst = lab.peer("cl1", 3, "er " + MINE + " " + PEER + " badsum 8");
	ASSERT_EQ(burst.rfind("er ", 0), 0u) << burst;
	const int reports = atoi(burst.c_str() + 3);
	EXPECT_GE(reports, 1) << burst;
	EXPECT_LE(reports, 3) << burst;

	ASSERT_TRUE(wait_until(30000, [&] { return slurp(lab.console).find("\nclnpsock: ") != std::string::npos &&
						slurp(lab.console).find("\nclnpsock: ready") != slurp(lab.console).rfind("\nclnpsock: "); }))
	    << slurp(lab.console);
	const std::string con = slurp(lab.console);
	for (const char *line : {"error reports asked for: ok", "a flag no user sets: EINVAL: ok", "lifetime 0: EINVAL: ok",
		     "option 10 set: ENOPROTOOPT: ok", "option 10 reads 1 after option 9: ok",
		     "a bind of family 2: EAFNOSUPPORT: ok", "the unit's ISO address: ok",
		     "its destination: EINVAL (not point-to-point): ok", "a unit without an address: EADDRNOTAVAIL: ok",
		     "the unit's address through an ES-IS socket: ok",
		     "a segmented datagram reassembled and delivered: ok", "from the peer's address: ok",
		     "a 7-byte destination: ENAMETOOLONG: ok", "datagrams sent to the peer: ok", "clnpsock: ok"})
		EXPECT_EQ(console_line(con, line), line) << con;

	// the router's own address on the loopback is answered from any port
	const std::string LMINE = "49000119200000060001";
	for (const std::string &r : {std::string("unit add lo0 3"), std::string("family add lo0 3 7"),
		 "address add lo0 3 7 7:" + LMINE + "/80"}) {
		o = lab.rtsock(r);
		ASSERT_NE(o.find("rc=0"), std::string::npos) << r << "\n" << o;
	}
	EXPECT_EQ(lab.peer("cl1", 10, "echo " + LMINE + " " + PEER + " 8"), "reply 8 31 ok");
}

// The ISO family of a GRE unit: an echo request inside GRE of protocol
// type 0x00FE is answered inside GRE through the unit's one next hop.
TEST(ClnpNetns, EchoThroughAGreTunnel)
{
	INET_PEER_UP(p);
	for (const std::string &cmd : {std::string("unit add gre 0 tunnel 192.0.2.1,192.0.2.2"), std::string("family add gre 0 7"),
		 "address add gre 0 7 7:" + MINE + "/80"}) {
		std::string o = p.rtsock_out(cmd);
		ASSERT_EQ(o.find("rtsock:"), std::string::npos) << cmd << ": " << o;
	}
	const long gre = p.unit_index("gre", 0);
	ASSERT_GT(gre, 0);
	std::string o = p.rtsock_out("route add 7:" + PEER + "/80 ifl " + std::to_string(gre));
	ASSERT_EQ(o.find("rtsock:"), std::string::npos) << o;
	std::string got = p.peer_script("gre_peer.py", "clnp_echo 192.0.2.2 192.0.2.1 " + MINE + " " + PEER);
	while (!got.empty() && got.back() == '\n')
		got.pop_back();
	EXPECT_EQ(got, "clnp 31 ttl 30")
	    << slurp(p.console);
}

} // namespace clnp_netns_test
