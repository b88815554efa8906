// PIM encapsulation units of build/kernel against Linux in a namespace the
// test makes and removes (the fixture of inet_netns.h). Linux's side is
// tests/e2e/peer/pim_peer.py on raw protocol-103 sockets: Linux builds,
// routes and checks the outer IPv4 header, the script the Register header.
// The kernel is 192.0.2.1 and Linux 192.0.2.2 on the simulated Ethernet.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/l2_road.h"

namespace pim_netns_test {

using namespace inet_netns;
using namespace inet_sockets;

std::string pim(const inet_peer &p, const std::string &args) { return p.peer_script("pim_peer.py", args); }

::testing::AssertionResult run_all(inet_peer &p, std::initializer_list<std::string> cmds)
{
	for (const std::string &cmd : cmds) {
		std::string o = p.rtsock_out(cmd);
		if (o.find("rtsock:") != std::string::npos)
			return ::testing::AssertionFailure() << cmd << ": " << o;
	}
	return ::testing::AssertionSuccess();
}

// The kernel's datagram routed into the unit leaves as a PIM version 2
// Register towards the rendezvous point: the template's outer header
// (TTL 64, a right length and checksum), type byte 0x21 with the
// checksum over the Register header alone (0xdeff for no flags), and the
// whole inner packet behind it.
TEST(PimNetns, RegisterEncapsulation)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(run_all(p, { "unit add pime 0 pim-tunnel 192.0.2.1,192.0.2.2", "family add pime 0 inet",
				   "address add pime 0 inet 198.51.100.1/32 dest 198.51.100.0/30" }));
	tshark_capture cap(p.ns, "k4tap", "-Y 'pim.type == 1' -T fields -e pim.version -e ip.src -e ip.dst",
	    p.tmp.path + "/pim.txt");
	bg_script listen(p, "pim_peer.py", "listen 192.0.2.1 10");
	ASSERT_EQ(listen.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 far = sin_of("198.51.100.2", 9);
	ASSERT_EQ(so_sendto(p.c, fd, "registered", &far), 0) << slurp(p.console);
	std::string got = listen.line();
	EXPECT_EQ(got.rfind("pim vt 0x21 sum 0xdeff ok flags 0x00 ttl 64 df 0 len ok ipsum ok inner ", 0), 0u) << got;
	EXPECT_EQ(got.substr(got.size() - 16), " 198.51.100.2 17") << got;
	if (cap.on()) {
		std::string t = cap.wait_for("198.51.100.2");
		EXPECT_NE(t.find("2\t192.0.2.1,192.0.2.1\t192.0.2.2,198.51.100.2"), std::string::npos) << t;
	}
	so_close(p.c, fd);
}

// Border and Null-Register flags given in the template are kept (the
// other flag bits are not) and the checksum follows them.
TEST(PimNetns, RegisterFlagsKept)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(run_all(p, { "unit add pime 0 pim-tunnel 192.0.2.1,192.0.2.2,flags=0xff,ttl=9",
				   "family add pime 0 inet", "address add pime 0 inet 198.51.100.1/32 dest 198.51.100.0/30" }));
	bg_script listen(p, "pim_peer.py", "listen 192.0.2.1 10");
	ASSERT_EQ(listen.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 far = sin_of("198.51.100.2", 9);
	ASSERT_EQ(so_sendto(p.c, fd, "registered", &far), 0);
	std::string got = listen.line();
	EXPECT_EQ(got.rfind("pim vt 0x21 sum 0x1eff ok flags 0xc0 ttl 9 ", 0), 0u) << got;
	so_close(p.c, fd);
}

// A unit with decapsulation on, whose template runs from Linux to the
// kernel (the kernel is the rendezvous point): a Register Linux sends
// is taken apart and the inner echo request answered outside the
// tunnel. Its family's multicast-only flag drops the unicast inner packet;
// decapsulation turned off, the Register reaches no unit.
TEST(PimNetns, RegisterDecapsulation)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(run_all(p, { "unit add pime 1 pim-tunnel 192.0.2.2,192.0.2.1 unit-params 0,decap",
				   "family add pime 1 inet" }));
	const std::string reg = "register 192.0.2.2 192.0.2.1 192.0.2.2 192.0.2.1";
	EXPECT_EQ(pim(p, reg), "reply") << slurp(p.console);
	// a Register header alone carries nothing to deliver
	EXPECT_EQ(pim(p, reg + " short"), "none");
	ASSERT_EQ(p.rtsock("family change pime 1 inet flags 0x10"), 0);
	EXPECT_EQ(pim(p, reg), "none");
	ASSERT_EQ(p.rtsock("family change pime 1 inet flags 0"), 0);
	EXPECT_EQ(pim(p, reg), "reply");
	ASSERT_EQ(p.rtsock("unit change pime 1 unit-params 0,nodecap"), 0);
	EXPECT_EQ(pim(p, reg), "none");
	ASSERT_EQ(p.rtsock("unit change pime 1 unit-params 0,decap"), 0);
	EXPECT_EQ(pim(p, reg), "reply");
}

// Unit requests the kernel refuses, each leaving nothing behind.
TEST(PimNetns, RefusedUnitRequests)
{
	INET_PEER_UP(p);
	struct bad_case {
		const char *args;
		const char *error;
	} cases[] = {
		{ "", "Destination address required" },
		{ "pim-tunnel 192.0.2.1,0.0.0.0", "Destination address required" },
		{ "pim-tunnel 192.0.2.1,224.0.0.13", "Invalid argument" },
		{ "pim-tunnel 192.0.2.1,255.255.255.255", "Invalid argument" },
		{ "pim-tunnel 192.0.2.1,192.0.2.2,proto=17", "Invalid argument" },
		{ "pim-tunnel 192.0.2.1,192.0.2.2,vhl=0x46", "Invalid argument" },
		{ "pim-tunnel 192.0.2.1,192.0.2.2,keylen=105", "Invalid argument" },
		{ "pim-tunnel 192.0.2.1,192.0.2.2,table=77", "Cannot allocate memory" },
	};
	for (const bad_case &bc : cases) {
		std::string o = p.rtsock_out(std::string("unit add pime 0 ") + bc.args);
		EXPECT_NE(o.find(bc.error), std::string::npos) << bc.args << ": " << o;
		EXPECT_EQ(p.unit_index("pime", 0), -1) << bc.args;
	}
	ASSERT_TRUE(run_all(p, { "unit add pime 0 pim-tunnel 192.0.2.1,192.0.2.2", "family add pime 0 inet" }));
	EXPECT_NE(p.rtsock_out("unit add pime 1 pim-tunnel 192.0.2.1,192.0.2.2").find("Address already in use"),
	    std::string::npos);
	// a version 1 template is another key
	EXPECT_TRUE(run_all(p, { "unit add pime 1 pim-tunnel 192.0.2.1,192.0.2.2,v1" }));
	EXPECT_NE(p.rtsock_out("unit change pime 0 pim-tunnel 192.0.2.1,192.0.2.2,ttl=3").find("busy"), std::string::npos);
	EXPECT_NE(p.rtsock_out("family add pime 1 inet6").find("rtsock:"), std::string::npos);
}

// A decapsulation unit on the default device "pimd" (its address an IPv4
// socket address): a Register from Linux reaches it only through the long
// route a daemon installs for the flow (destination, source, protocol 103
// and the PIM type byte); the inner echo request is then answered outside
// the tunnel. Route requests outside the key lengths, a second add of the
// route, and its delete are checked; deleting the family takes the route.
TEST(PimNetns, DecapsulationUnitRoutes)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(run_all(p, { "unit add pimd 0 tunnel-addr 2012010000000000830010041002000000000000000000000000000000000000",
				   "family add pimd 0 inet", "family add pimd 0 inet6" }))
	    << slurp(p.console);
	const long idx = p.unit_index("pimd", 0);
	ASSERT_GT(idx, 0);
	const std::string reg = "register 192.0.2.2 192.0.2.1 192.0.2.2 192.0.2.1";
	EXPECT_EQ(pim(p, reg), "none");
	const std::string via = " rt-type 9 nh-type local ifl " + std::to_string(idx);
	const std::string key = "2:c0000201c00002026721/80";
	ASSERT_EQ(p.rtsock_out("route add " + key + via), "") << slurp(p.console);
	EXPECT_EQ(pim(p, reg), "reply") << slurp(p.console);
	EXPECT_NE(p.rtsock_out("route add " + key + via).find("File exists"), std::string::npos);
	// the unicast inner packet dropped while the family wants multicast ones
	ASSERT_EQ(p.rtsock("family change pimd 0 inet flags 0x10"), 0);
	EXPECT_EQ(pim(p, reg), "none");
	ASSERT_EQ(p.rtsock("family change pimd 0 inet flags 0"), 0);
	EXPECT_EQ(pim(p, reg), "reply");
	// the longest key: the Register header's first four bytes too
	const std::string longest = "2:c0000201c00002026721deff00/104";
	EXPECT_EQ(p.rtsock_out("route add " + longest + via), "");
	EXPECT_EQ(p.rtsock_out("route delete " + longest + via), "");
	struct bad_route {
		const char *route;
	} bad[] = {
		{ "2:c0000201c000020267/72" },                 // 79 bits and less
		{ "2:c0000201c0000202672100000000/105" },      // over 104
		{ "28:20010db80000000000000000000000012001/288" },
	};
	for (const bad_route &b : bad)
		EXPECT_NE(p.rtsock_out(std::string("route add ") + b.route + via).find("rtsock:"), std::string::npos)
		    << b.route;
	EXPECT_NE(p.rtsock_out("route add 2:c0000201c0000202672100/88 rt-type 9 nh-type 2 ifl " + std::to_string(idx))
		      .find("rtsock:"),
	    std::string::npos);
	ASSERT_EQ(p.rtsock("route delete " + key + via), 0);
	EXPECT_EQ(pim(p, reg), "none");
	ASSERT_EQ(p.rtsock("route add " + key + via), 0);
	EXPECT_EQ(pim(p, reg), "reply");
	ASSERT_EQ(p.rtsock("family delete pimd 0 inet6"), 0);
	EXPECT_EQ(pim(p, reg), "none");
	// the family again: a new next hop, no routes until the daemon adds them
	ASSERT_EQ(p.rtsock("family add pimd 0 inet6"), 0);
	EXPECT_EQ(pim(p, reg), "none");
	ASSERT_EQ(p.rtsock("route add " + key + via), 0);
	EXPECT_EQ(pim(p, reg), "reply");
	ASSERT_EQ(p.rtsock("family delete pimd 0 inet"), 0);
	ASSERT_EQ(p.rtsock("family delete pimd 0 inet6"), 0);
	ASSERT_EQ(p.rtsock("unit delete pimd 0"), 0);
	// addresses of other families than IPv4 and IPv6 are refused
	EXPECT_NE(p.rtsock_out("unit add pimd 1 tunnel-addr 2012010000000000830010041011000000000000000000000000000000000000")
		      .find("rtsock:"),
	    std::string::npos);
}

// The kernel's own multicast datagram sent out of the unit (the socket's
// multicast unit) leaves through the family's multicast output as a
// Register: the group packet whole behind the Register header.
TEST(PimNetns, MulticastOutputRegistered)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(run_all(p, { "unit add pime 0 pim-tunnel 192.0.2.1,192.0.2.2", "family add pime 0 inet" }));
	const long idx = p.unit_index("pime", 0);
	ASSERT_GT(idx, 0);
	bg_script listen(p, "pim_peer.py", "listen 192.0.2.1 10");
	ASSERT_EQ(listen.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	struct {
		uint8_t addr[4];
		uint32_t ifl;
	} mif = { { 192, 0, 2, 1 }, (uint32_t)idx };
	ASSERT_EQ(p.c.call(CALL_setsockopt, { libsyscall::arg::value_of((uint32_t)fd), libsyscall::arg::value_of(0u),
						  libsyscall::arg::value_of(103u), libsyscall::arg::in(&mif, 8),
						  libsyscall::arg::value_of(8u) })
		      .error,
	    0);
	sin4 grp = sin_of("233.252.0.1", 9);
	EXPECT_EQ(so_sendto(p.c, fd, "to the group", &grp), 0) << slurp(p.console);
	std::string got = listen.line();
	EXPECT_EQ(got.rfind("pim vt 0x21 sum 0xdeff ok flags 0x00 ttl 64 ", 0), 0u) << got;
	EXPECT_EQ(got.substr(got.size() - 15), " 233.252.0.1 17") << got;
	so_close(p.c, fd);
}

// A datagram larger than the family's MTU is fragmented before it is
// encapsulated: every fragment leaves as a Register of its own with the
// 28-byte template in front (outer header and Register header), as tshark
// reads them. A second address whose destination prefix the unit already
// routes is refused.
TEST(PimNetns, RegisterFragmentsEachCarryTheTemplate)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(run_all(p, { "unit add pime 0 pim-tunnel 192.0.2.1,192.0.2.2", "family add pime 0 inet",
				   "address add pime 0 inet 198.51.100.1/32 dest 198.51.100.0/30" }));
	tshark_capture cap(p.ns, "k4tap", "-o ip.defragment:FALSE -Y 'pim.type == 1 && ip.dst == 198.51.100.2 && !icmp' -T fields -e ip.len -e ip.frag_offset",
	    p.tmp.path + "/pimfrag.txt");
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 far = sin_of("198.51.100.2", 9);
	ASSERT_EQ(so_sendto(p.c, fd, std::string(3000, 'x'), &far), 0) << slurp(p.console);
	so_close(p.c, fd);
	if (cap.on()) {
		std::vector<std::string> l = cap.lines_when([](const std::vector<std::string> &v) { return v.size() >= 3; });
		ASSERT_GE(l.size(), 3u) << cap.text();
		// outer length = inner length + 28, the outer never a fragment, the
		// inner offsets (in 8-byte units) rising; Linux's ICMP reports that
		// quote them are left out
		uint32_t inner_bytes = 0;
		for (size_t i = 0; i < 3; i++) {
			unsigned ol = 0, il = 0, oo = 0, io = 0;
			ASSERT_EQ(sscanf(l[i].c_str(), "%u,%u\t%u,%u", &ol, &il, &oo, &io), 4) << cap.text();
			EXPECT_EQ(ol, il + 28) << l[i];
			EXPECT_EQ(oo, 0u) << l[i];
			EXPECT_EQ(io * 8, inner_bytes) << l[i];
			inner_bytes += il - 20;
		}
	}
	const std::string o = p.rtsock_out("address add pime 0 inet 198.51.100.2/32 dest 198.51.100.0/30");
	EXPECT_NE(o.find("Address already in use"), std::string::npos) << o;
}

// A rendezvous point whose route cannot carry a Register (a multicast
// group's): what the kernel sends into the unit is refused with
// EHOSTUNREACH, and a packet it forwards into the unit is answered with a
// host unreachable quoting it.
TEST(PimNetns, NoRegisterPathToTheRendezvousPoint)
{
	INET_PEER_UP(p);
	// a multicast daemon's indirect next hop over several routes keeps the
	// tunnel up but carries no Register
	const std::string req = "nexthop add-and-get type indirect family inet ifl 0 fwd-type multicast kflags 0x4000 ifls 0," +
	    std::to_string(p.unit_index("me0", 0));
	const long nh = bridge_lab_ns::rts_field(p.rtsock_out(req), "index");
	ASSERT_GT(nh, 0) << p.rtsock_out(req);
	ASSERT_EQ(p.rtsock_out("route add 203.0.113.5/32 nexthop " + std::to_string(nh)), "") << slurp(p.console);
	ASSERT_TRUE(run_all(p, { "unit add pime 0 pim-tunnel 192.0.2.1,203.0.113.5", "family add pime 0 inet",
				   "address add pime 0 inet 198.51.100.5/32 dest 198.51.100.4/30" }));
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 far = sin_of("198.51.100.7", 9);
	EXPECT_EQ(so_sendto(p.c, fd, "nowhere", &far), SYS_EHOSTUNREACH) << slurp(p.console);
	so_close(p.c, fd);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ip.forwarding", 1), 0);
	const std::string mac = p.resolved_kernel_mac();
	ASSERT_NE(mac, "") << slurp(p.console);
	const std::string got = p.peer_script("icmp_peer.py", "probe k4tap " + mac + " " + p.tmp.path + "/e.pcap transit");
	EXPECT_EQ(got.rfind("transit icmp 3 1 192.0.2.1 ", 0), 0u) << got << slurp(p.console);
	EXPECT_NE(got.find(" quoted 1"), std::string::npos) << got;
}

} // namespace pim_netns_test
