// Multicast tunnel units of build/kernel against Linux in a namespace the
// test makes and removes (the fixture of inet_netns.h). Linux has no GRE
// device here: tests/e2e/peer/gre_peer.py joins the group 239.1.1.1 on a
// raw protocol-47 socket and sends its GRE to the group. The kernel's unit
// "mtun.0" runs from 192.0.2.1 to the group and carries 198.51.100.0/30;
// the group's route sends on me0.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

namespace mt_netns_test {

using namespace inet_netns;
using namespace inet_sockets;

// The value after a word of a line ("" when absent).
std::string mt_field(const std::string &line, const std::string &word)
{
	size_t at = line.find(" " + word + " ");
	if (at == std::string::npos)
		return "";
	at += word.size() + 2;
	return line.substr(at, line.find(' ', at) - at);
}

::testing::AssertionResult mt_run(inet_peer &p, const std::string &cmd)
{
	std::string o = p.rtsock_out(cmd);
	if (o.find("rtsock:") != std::string::npos)
		return ::testing::AssertionFailure() << cmd << ": " << o << slurp(p.console);
	return ::testing::AssertionSuccess();
}

// The unit with the tunnel template, its inet family taking any inner
// destination (flag 0x10) and the decapsulation route of (group, Linux,
// 47) that selects Linux's GRE to the group for the unit.
::testing::AssertionResult mt_up(inet_peer &p, const std::string &tunnel = "192.0.2.1,239.1.1.1")
{
	for (const std::string &cmd : { "unit add mtun 0 tunnel " + tunnel, std::string("family add mtun 0 inet flags 0x10") })
		if (auto r = mt_run(p, cmd); !r)
			return r;
	const std::string idx = std::to_string(p.unit_index("mtun", 0));
	return mt_run(p, "route add 2:ef010101c00002022f/72 rt-type 9 nh-type local rt-flags 8 ifl " + idx);
}

// Echo requests of Linux's link address inside GRE to the group: answered
// (outside the tunnel) once taken apart on the unit.
std::string mt_echo(const inet_peer &p, int n, const std::string &opts = "")
{
	return p.peer_script("gre_peer.py", "mecho 192.0.2.2 239.1.1.1 192.0.2.1 192.0.2.2 192.0.2.1 " + std::to_string(n) +
	    (opts.empty() ? "" : " " + opts));
}

// The kernel socket's membership of the group on me0, so that me0 takes it.
int mt_join(inet_peer &p, int fd, const char *group)
{
	uint8_t m[8];
	inet_pton(AF_INET, group, m);
	inet_pton(AF_INET, "192.0.2.1", m + 4);
	return p.c.call(CALL_setsockopt, { arg::value_of((uint32_t)fd), arg::value_of(SYS_IPPROTO_IP),
					     arg::value_of((uint32_t)SYS_IP_ADD_MEMBERSHIP), arg::in(m, 8), arg::value_of(8u) })
	    .error;
}

// Linux's GRE to the group reaches the unit through the decapsulation
// route and the inner echo requests are answered; checksum and sequence
// options are taken; packets the unit refuses (the key bit, a bad
// checksum, routing and version bits, IPv6 without an inet6 family, an
// option word that ends the packet) are dropped, a good one after them
// still answered. The route deleted, nothing reaches the unit.
TEST(MtNetns, GroupTrafficTakenApart)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(mt_join(p, fd, "239.1.1.1"), 0);
	ASSERT_TRUE(mt_up(p));
	EXPECT_EQ(mt_echo(p, 3), "replies 0 1 2") << slurp(p.console);
	EXPECT_EQ(mt_echo(p, 2, "csum seq=9"), "replies 0 1");
	for (const char *b : { "key=5", "badsum", "flags=0x40", "ver=1", "proto=0x86dd" })
		EXPECT_EQ(mt_echo(p, 1, b), "replies") << b;
	EXPECT_EQ(mt_echo(p, 1), "replies 0") << slurp(p.console);
	// without flag 0x10 a unicast inner packet is dropped
	ASSERT_TRUE(mt_run(p, "family change mtun 0 inet flags 0"));
	EXPECT_EQ(mt_echo(p, 1), "replies");
	ASSERT_TRUE(mt_run(p, "family change mtun 0 inet flags 0x10"));
	EXPECT_EQ(mt_echo(p, 1), "replies 0");
	const std::string idx = std::to_string(p.unit_index("mtun", 0));
	ASSERT_TRUE(mt_run(p, "route delete 2:ef010101c00002022f/72 rt-type 9 nh-type local rt-flags 8 ifl " + idx));
	EXPECT_EQ(mt_echo(p, 1), "replies");
	so_close(p.c, fd);
}

// The group's route: an indirect next hop over the multicast next hop of
// the table's local unit (GRE to the group arriving is delivered to the
// kernel, whose protocol 47 input finds the decapsulation route) and
// me0.0 (what the unit sends goes out there), as a multicast daemon makes it.
::testing::AssertionResult mt_group_route(inet_peer &p, const std::string &group)
{
	const std::string out = p.rtsock_out("nexthop add-and-get type indirect family inet ifl 0 fwd-type multicast "
					     "kflags 0x4000 ifls 0," + std::to_string(p.unit_index("me0", 0)));
	const std::string idx = mt_field(" " + out + " ", "index");
	if (idx.empty())
		return ::testing::AssertionFailure() << "nexthop: " << out;
	return mt_run(p, "route add " + group + "/32 nexthop " + idx);
}

// The unit carrying 198.51.100.0/30 both ways: the route into it and the
// group's route out.
::testing::AssertionResult mt_carrying(inet_peer &p, const std::string &tunnel)
{
	if (auto r = mt_up(p, tunnel); !r)
		return r;
	if (auto r = mt_run(p, "route add 198.51.100.0/30 nh-type unicast ifl " + std::to_string(p.unit_index("mtun", 0)));
	    !r)
		return r;
	return mt_group_route(p, "239.1.1.1");
}

// Echo requests from 198.51.100.2 inside GRE to the group, answered inside
// GRE to the group.
std::string mt_echo_far(const inet_peer &p, int n, const std::string &opts = "")
{
	return p.peer_script("gre_peer.py", "mecho 192.0.2.2 239.1.1.1 192.0.2.1 198.51.100.2 192.0.2.1 " +
	    std::to_string(n) + (opts.empty() ? "" : " " + opts));
}

std::string mt_replies(const std::string &got) { return got.substr(0, got.find(" |")); }

// The replies to a far source leave through the unit: GRE from 192.0.2.1
// to 239.1.1.1 with the template's header (multicast TTL 1, no DF, a right
// length and checksum) and protocol type 0x0800, as tshark reads them too.
TEST(MtNetns, EchoThroughGroup)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(mt_join(p, fd, "239.1.1.1"), 0);
	ASSERT_TRUE(mt_carrying(p, "192.0.2.1,239.1.1.1"));
	tshark_capture cap(p.ns, "k4tap", "-Y 'gre && icmp.type == 0' -T fields -e gre.proto -e ip.dst -e icmp.seq",
	    p.tmp.path + "/mt.txt");
	std::string got = mt_echo_far(p, 3);
	EXPECT_EQ(mt_replies(got), "replies 0 1 2") << got << slurp(p.console);
	EXPECT_EQ(mt_field(got, "ttl"), "1") << got;
	EXPECT_EQ(mt_field(got, "df"), "0") << got;
	EXPECT_EQ(mt_field(got, "flags"), "0x00") << got;
	EXPECT_EQ(mt_field(got, "proto"), "0x0800") << got;
	EXPECT_EQ(mt_field(got, "len"), "ok") << got;
	EXPECT_EQ(mt_field(got, "ipsum"), "ok") << got;
	if (cap.on()) {
		std::string t = cap.wait_for("\t2\n");
		EXPECT_NE(t.find("0x0800\t239.1.1.1,198.51.100.2\t2"), std::string::npos) << t;
	}
	so_close(p.c, fd);
}

// Checksum and sequence options in the template: every reply's GRE
// checksum is right and the sequence words count up from the template's,
// after the checksum word.
TEST(MtNetns, ChecksumAndSequenceOptions)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(mt_join(p, fd, "239.1.1.1"), 0);
	ASSERT_TRUE(mt_carrying(p, "192.0.2.1,239.1.1.1,seq=40,ttl=4"));
	std::string a = mt_echo_far(p, 1), b = mt_echo_far(p, 1);
	EXPECT_EQ(mt_field(a, "flags"), "0x10") << a << slurp(p.console);
	EXPECT_EQ(mt_field(a, "seq"), "40") << a;
	EXPECT_EQ(mt_field(b, "seq"), "41") << b;
	EXPECT_EQ(mt_field(a, "ttl"), "4") << a;
	so_close(p.c, fd);
}

// The routing engine's local-traffic DSCP marks the outer header of what
// the unit sends (the two ECN bits stay), and only while it is on.
TEST(MtNetns, LocalTrafficDscpMarksTheOuterHeader)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(mt_join(p, fd, "239.1.1.1"), 0);
	ASSERT_TRUE(mt_carrying(p, "192.0.2.1,239.1.1.1"));
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.cos.lt_dscp", 46), 0);
	std::string got = mt_echo_far(p, 1);
	EXPECT_EQ(mt_field(got, "tos"), "0x00") << got << slurp(p.console);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.cos.lt_feature_status", 1), 0);
	got = mt_echo_far(p, 1);
	EXPECT_EQ(mt_replies(got), "replies 0") << got;
	EXPECT_EQ(mt_field(got, "tos"), "0xb8") << got;
	EXPECT_EQ(mt_field(got, "ipsum"), "ok") << got;
	so_close(p.c, fd);
}

// Unit, family and route requests the kernel refuses.
TEST(MtNetns, RefusedRequests)
{
	INET_PEER_UP(p);
	struct mt_bad {
		const char *args;
		const char *error;
	} cases[] = {
		{ "", "Destination address required" },
		{ "tunnel 192.0.2.1,0.0.0.0", "Destination address required" },
		{ "tunnel 192.0.2.1,192.0.2.2", "Invalid argument" },       // not a group
		{ "tunnel 0.0.0.0,239.1.1.1", "Invalid argument" },         // no source
		{ "tunnel 192.0.2.1,239.1.1.1,tables=0/77", "Invalid argument" },
		{ "flags 0x2000 tunnel 192.0.2.1,239.1.1.1", "Invalid argument" },   // decapsulation-only with a template
	};
	for (const mt_bad &bc : cases) {
		std::string o = p.rtsock_out(std::string("unit add mtun 0 ") + bc.args);
		EXPECT_NE(o.find(bc.error), std::string::npos) << bc.args << ": " << o;
		EXPECT_EQ(p.unit_index("mtun", 0), -1) << bc.args;
	}
	ASSERT_TRUE(mt_run(p, "unit add mtun 0 tunnel 192.0.2.1,239.1.1.1"));
	EXPECT_NE(p.rtsock_out("unit add mtun 1 tunnel 192.0.2.1,239.1.1.1").find("Address already in use"),
	    std::string::npos);
	EXPECT_NE(p.rtsock_out("family add mtun 0 iso").find("rtsock:"), std::string::npos);
	ASSERT_TRUE(mt_run(p, "family add mtun 0 inet"));
	const std::string idx = std::to_string(p.unit_index("mtun", 0));
	// a decapsulation route needs route flag 8, a local next hop, type 9
	EXPECT_NE(p.rtsock_out("route add 2:ef010101c00002022f/72 rt-type 9 nh-type local ifl " + idx).find("Invalid argument"),
	    std::string::npos);
	EXPECT_NE(p.rtsock_out("route add 2:ef010101c00002022f/72 rt-type 9 nh-type 2 rt-flags 8 ifl " + idx).find("rtsock:"),
	    std::string::npos);
	ASSERT_TRUE(mt_run(p, "route add 2:ef010101c00002022f/72 rt-type 9 nh-type local rt-flags 8 ifl " + idx));
	EXPECT_NE(p.rtsock_out("route add 2:ef010101c00002022f/72 rt-type 9 nh-type local rt-flags 8 ifl " + idx)
		      .find("File exists"),
	    std::string::npos);
	// the family's MTU is the unit's less the 24-byte header
	EXPECT_EQ(mt_field(p.rtsock_out("family get mtun 0 inet") + " ", "mtu"), "4294967295");
	// a decapsulation-only unit without template is made
	ASSERT_TRUE(mt_run(p, "unit add mtun 2 flags 0x2000"));
	ASSERT_TRUE(mt_run(p, "family delete mtun 0 inet"));
	ASSERT_TRUE(mt_run(p, "unit delete mtun 0"));
	ASSERT_TRUE(mt_run(p, "unit delete mtun 2"));
}

} // namespace mt_netns_test

namespace mt_netns_test {

// The discard device takes unit 0 only; its unit goes after its family.
TEST(MtNetns, DiscardDeviceTakesUnitZeroOnly)
{
	INET_PEER_UP(p);
	EXPECT_NE(p.rtsock_out("unit add dsc 1").find("Invalid argument"), std::string::npos);
	EXPECT_EQ(p.unit_index("dsc", 1), -1);
	ASSERT_TRUE(mt_run(p, "unit add dsc 0"));
	ASSERT_TRUE(mt_run(p, "family add dsc 0 inet"));
	EXPECT_NE(p.rtsock_out("unit delete dsc 0").find("rtsock:"), std::string::npos);
	ASSERT_TRUE(mt_run(p, "family delete dsc 0 inet"));
	ASSERT_TRUE(mt_run(p, "unit delete dsc 0"));
}

} // namespace mt_netns_test
