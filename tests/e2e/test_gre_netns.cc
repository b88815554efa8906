// GRE tunnel units of build/kernel against Linux in a namespace the test
// makes and removes (the fixture of inet_netns.h). This host's Linux has no
// GRE device, so its side of the tunnel is tests/e2e/peer/gre_peer.py on
// raw protocol-47 sockets: Linux builds, routes and checks the outer IPv4
// header, the script the GRE header. The kernel's unit "gre.0" runs from
// 192.0.2.1 to Linux at 192.0.2.2 and carries 198.51.100.0/30.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

namespace gre_netns_test {

using namespace inet_netns;
using namespace inet_sockets;

std::string gre(const inet_peer &p, const std::string &args) { return p.peer_script("gre_peer.py", args); }

// The unit with the tunnel template given, its inet family and address.
::testing::AssertionResult gre_up(inet_peer &p, const std::string &tunnel = "192.0.2.1,192.0.2.2")
{
	for (const std::string &cmd : { "unit add gre 0 tunnel " + tunnel, std::string("family add gre 0 inet"),
		 std::string("address add gre 0 inet 198.51.100.1/32 dest 198.51.100.0/30") }) {
		std::string o = p.rtsock_out(cmd);
		if (o.find("rtsock:") != std::string::npos)
			return ::testing::AssertionFailure() << cmd << ": " << o;
	}
	return ::testing::AssertionSuccess();
}

std::string echo(const inet_peer &p, int n, const std::string &opts = "")
{
	return gre(p, "echo 192.0.2.2 192.0.2.1 198.51.100.2 198.51.100.1 " + std::to_string(n) + (opts.empty() ? "" : " " + opts));
}

// The value after a word of a line ("" when absent).
std::string field(const std::string &line, const std::string &word)
{
	size_t at = line.find(" " + word + " ");
	if (at == std::string::npos)
		return "";
	at += word.size() + 2;
	return line.substr(at, line.find(' ', at) - at);
}

// Linux's echo requests inside GRE are answered inside GRE: the outer
// header from the unit's template (TTL 64, no DF, a valid checksum and
// length), a plain GRE header; packets carrying checksum and sequence
// options, and keepalive-typed packets, are taken too. tshark reads the
// replies as GRE carrying ICMP.
TEST(GreNetns, EchoThroughTunnel)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(gre_up(p));
	tshark_capture cap(p.ns, "k4tap", "-Y 'gre && icmp.type == 0' -T fields -e gre.proto -e ip.src -e icmp.seq",
	    p.tmp.path + "/gre.txt");
	std::string got = echo(p, 3);
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0 1 2") << got << slurp(p.console);
	EXPECT_EQ(field(got, "ttl"), "64") << got;
	EXPECT_EQ(field(got, "df"), "0") << got;
	EXPECT_EQ(field(got, "flags"), "0x00") << got;
	EXPECT_EQ(field(got, "len"), "ok") << got;
	EXPECT_EQ(field(got, "ipsum"), "ok") << got;
	if (cap.on()) {
		std::string t = cap.wait_for("\t2\n");
		EXPECT_NE(t.find("0x0800\t192.0.2.1,198.51.100.1\t2"), std::string::npos) << t;
	}
	got = echo(p, 2, "csum seq=9");
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0 1") << got;
	got = echo(p, 1, "key=77");
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0") << got;
	// a keepalive's protocol type 0 goes the IPv4 way
	got = echo(p, 1, "proto=0");
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0") << got;
}

// Packets the input refuses: version 1, the routing bit, a wrong GRE
// checksum, an inner protocol without a family on the unit. None is
// answered, and a good packet after them still is.
TEST(GreNetns, RefusedPacketsDropped)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(gre_up(p));
	const char *bad[] = { "ver=1", "flags=0x40", "badsum", "proto=0x86dd", "proto=0x00fe" };
	for (const char *b : bad)
		EXPECT_EQ(echo(p, 1, b), "replies") << b;
	std::string got = echo(p, 1);
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0") << got << slurp(p.console);
}

// A unit with checksum and sequence options in its template: every reply
// carries a valid GRE checksum, and the sequence numbers count up from the
// template's.
TEST(GreNetns, ChecksumAndSequenceOptions)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(gre_up(p, "192.0.2.1,192.0.2.2,seq=40"));
	std::string a = echo(p, 1), b = echo(p, 1);
	EXPECT_EQ(field(a, "flags"), "0x10") << a;
	EXPECT_EQ(field(a, "seq"), "40") << a;
	EXPECT_EQ(field(b, "seq"), "41") << b;
	ASSERT_EQ(p.rtsock("address delete gre 0 inet 198.51.100.1/32 dest 198.51.100.0/30"), 0);
	ASSERT_EQ(p.rtsock("family delete gre 0 inet"), 0);
	ASSERT_EQ(p.rtsock("unit delete gre 0"), 0);
	ASSERT_TRUE(gre_up(p, "192.0.2.1,192.0.2.2,csum,ttl=9,df"));
	std::string c = echo(p, 1);
	EXPECT_EQ(field(c, "csum"), "ok") << c;
	EXPECT_EQ(field(c, "flags"), "0x80") << c;
	EXPECT_EQ(field(c, "ttl"), "9") << c;
	EXPECT_EQ(field(c, "df"), "1") << c;
}

// The kernel's own datagram to the far side leaves inside GRE (from the
// address the kernel's source selection picks).
TEST(GreNetns, KernelSendsThroughTunnel)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(gre_up(p));
	bg_script listen(p, "gre_peer.py", "listen 192.0.2.1 10");
	ASSERT_EQ(listen.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 far = sin_of("198.51.100.2", 9);
	ASSERT_EQ(so_sendto(p.c, fd, "through", &far), 0) << slurp(p.console);
	std::string got = listen.line();
	EXPECT_EQ(got.rfind("gre proto 0x0800 flags 0x00 ttl 64 inner ", 0), 0u) << got;
	EXPECT_EQ(got.substr(got.size() - 16), " 198.51.100.2 17") << got;
	so_close(p.c, fd);
}

// A route over the tunnel with a label request: the kernel's datagram
// leaves inside GRE as MPLS (protocol 0x8847) with the route's label, the
// outer header from the unit's template; a request that sends no label
// (operation 1) leaves as plain IPv4 (0x0800); tshark reads both.
TEST(GreNetns, LabelledRoutesThroughTheTunnel)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(gre_up(p));
	const std::string unit = p.rtsock_out("unit get gre 0");
	const std::string idx = field(" " + unit + " ", "index");
	ASSERT_FALSE(idx.empty()) << unit;
	ASSERT_EQ(p.rtsock("family add gre 0 mpls"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock_out("route add 203.0.113.0/24 gateway 198.51.100.2 ifl " + idx + " labels 3:700"), "")
	    << slurp(p.console);
	ASSERT_EQ(p.rtsock_out("route add 203.0.114.0/24 gateway 198.51.100.2 ifl " + idx + " labels 1"), "")
	    << slurp(p.console);
	tshark_capture cap(p.ns, "k4tap", "-Y 'gre && udp.dstport == 9' -T fields -e gre.proto -e mpls.label -e ip.dst",
	    p.tmp.path + "/gre_mpls.txt");
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	struct {
		const char *dst, *want;
	} sends[] = {
		{ "203.0.113.9", "gre proto 0x8847 flags 0x00 ttl 64 label 700 bos 1 ttl 64 inner " },
		{ "203.0.114.9", "gre proto 0x0800 flags 0x00 ttl 64 inner " },
	};
	for (const auto &s : sends) {
		bg_script listen(p, "gre_peer.py", "listen 192.0.2.1 10");
		ASSERT_EQ(listen.line(), "ready");
		sin4 far = sin_of(s.dst, 9);
		ASSERT_EQ(so_sendto(p.c, fd, "labelled", &far), 0) << slurp(p.console);
		std::string got = listen.line();
		EXPECT_EQ(got.rfind(s.want, 0), 0u) << s.dst << ": " << got;
		EXPECT_NE(got.find(std::string(" ") + s.dst + " 17"), std::string::npos) << got;
	}
	so_close(p.c, fd);
	if (cap.on()) {
		std::string t = cap.wait_for("203.0.114.9");
		EXPECT_NE(t.find("0x8847\t700\t192.0.2.2,203.0.113.9"), std::string::npos) << t;
		EXPECT_NE(t.find("0x0800\t\t192.0.2.2,203.0.114.9"), std::string::npos) << t;
	}
}

// Labelled packets into the tunnel (GRE protocol type 0x8847) go to the
// label input once the unit has its MPLS family: an IPv4 explicit null
// leaves the echo request to IPv4, whose reply comes back plain inside GRE;
// a label the kernel has no route for is dropped there. Without the family
// nothing is answered. The family tells its maximum labels.
TEST(GreNetns, LabelledPacketsGoToTheLabelInput)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(gre_up(p));
	std::string got = echo(p, 2, "label=0");
	EXPECT_EQ(got, "replies") << got;
	ASSERT_EQ(p.rtsock("family add gre 0 mpls"), 0) << slurp(p.console);
	const std::string fam = " " + p.rtsock_out("family get gre 0 mpls") + " ";
	EXPECT_EQ(field(fam, "max-labels"), "3") << fam;
	tshark_capture cap(p.ns, "k4tap", "-Y 'gre && icmp' -T fields -e gre.proto -e mpls.label -e icmp.type -e icmp.seq",
	    p.tmp.path + "/gre_lin.txt");
	got = echo(p, 3, "label=0");
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0 1 2") << got << slurp(p.console);
	EXPECT_EQ(echo(p, 2, "label=700"), "replies");
	if (cap.on()) {
		std::string t = cap.wait_for("0x0800\t\t0\t2\n");
		EXPECT_NE(t.find("0x8847\t0\t8\t0\n"), std::string::npos) << t;
		EXPECT_NE(t.find("0x0800\t\t0\t0\n"), std::string::npos) << t;
	}
	ASSERT_EQ(p.rtsock("family delete gre 0 mpls"), 0);
	EXPECT_EQ(echo(p, 1, "label=0"), "replies");
	got = echo(p, 1);
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0") << got;
}

// Unit requests the kernel refuses, each leaving nothing behind: the unit
// is not there afterwards and a good add still works.
TEST(GreNetns, RefusedUnitRequests)
{
	INET_PEER_UP(p);
	struct bad_case {
		const char *args;
		const char *error;
	} cases[] = {
		{ "", "Destination address required" },                                     // no tunnel address
		{ "tunnel 192.0.2.1,0.0.0.0", "Destination address required" },
		{ "tunnel 192.0.2.1,224.0.0.5", "Invalid argument" },                       // multicast
		{ "tunnel 192.0.2.1,192.0.2.2,key=5", "Invalid argument" },                 // no PIC allows a key
		{ "tunnel 192.0.2.1,192.0.2.2,tables=0/77", "Invalid argument" },           // no such table
		// tunnel addresses refused whole: 31 and 45 bytes long, family 17, type 6,
		// address length 16, selectors of 2 and 16 bytes, a fragment offset or
		// more-fragments bit in the template
		{ "tunnel-addr 1f1201ffffffffff830014044500000000000000402f0000c0000201c00002", "Invalid argument" },
		{ "tunnel-addr 2d1201ffffffffff8300140c4500000000000000402f0000c0000201c000020200000000000000000000000000",
		    "Invalid argument" },
		{ "tunnel-addr 241101ffffffffff830014044500000000000000402f0000c0000201c000020200000000", "Invalid argument" },
		{ "tunnel-addr 241201ffffffffff060014044500000000000000402f0000c0000201c000020200000000", "Invalid argument" },
		{ "tunnel-addr 241201ffffffffff830010044500000000000000402f0000c0000201c000020200000000", "Invalid argument" },
		{ "tunnel-addr 241201ffffffffff830014024500000000000000402f0000c0000201c000020200000000", "Invalid argument" },
		{ "tunnel-addr 301201ffffffffff830014104500000000000000402f0000c0000201c000020200000000000000000000000000000000",
		    "Invalid argument" },
		{ "tunnel-addr 241201ffffffffff830014044500000000000001402f0000c0000201c000020200000000", "Invalid argument" },
		{ "tunnel-addr 241201ffffffffff830014044500000000002000402f0000c0000201c000020200000000", "Invalid argument" },
	};
	for (const bad_case &bc : cases) {
		std::string o = p.rtsock_out(std::string("unit add gre 0 ") + bc.args);
		EXPECT_NE(o.find(bc.error), std::string::npos) << bc.args << ": " << o;
		EXPECT_EQ(p.unit_index("gre", 0), -1) << bc.args;
	}
	// a destination only the table's discard route covers: the unit is
	// made, held down (flag 0x1)
	std::string o = p.rtsock_out("unit add gre 0 tunnel 192.0.2.1,203.0.113.9");
	EXPECT_EQ(o.find("rtsock:"), std::string::npos) << o;
	o = p.rtsock_out("unit get gre 0");
	EXPECT_NE(o.find(" flags 0x4011 "), std::string::npos) << o;
	ASSERT_EQ(p.rtsock("unit delete gre 0"), 0);
	ASSERT_TRUE(gre_up(p));
	EXPECT_NE(p.rtsock_out("unit add gre 1 tunnel 192.0.2.1,192.0.2.2").find("Address already in use"), std::string::npos);
	// a header change while the unit has a family
	EXPECT_NE(p.rtsock_out("unit change gre 0 tunnel 192.0.2.1,192.0.2.2,ttl=3").find("busy"), std::string::npos);
	std::string got = echo(p, 1);
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0") << got;
}

// The unit's decapsulation route follows the unit: down, its packets are
// rejected; up again, answered; deleted, gone; added again, answered.
TEST(GreNetns, DecapsulationFollowsUnit)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(gre_up(p));
	ASSERT_EQ(p.rtsock("unit change gre 0 flags 0x2"), 0);
	EXPECT_EQ(echo(p, 1), "replies");
	ASSERT_EQ(p.rtsock("unit change gre 0 flags 0"), 0);
	std::string got = echo(p, 1);
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0") << got << slurp(p.console);
	ASSERT_EQ(p.rtsock("address delete gre 0 inet 198.51.100.1/32 dest 198.51.100.0/30"), 0);
	ASSERT_EQ(p.rtsock("family delete gre 0 inet"), 0);
	ASSERT_EQ(p.rtsock("unit delete gre 0"), 0);
	EXPECT_EQ(echo(p, 1), "replies");
	ASSERT_TRUE(gre_up(p));
	got = echo(p, 1);
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0") << got;
}

// ICMP fragmentation-needed reports about the tunnel's packets lower the
// tunnel MTU and with it the family's (the template's 24 bytes below it);
// a report above the current MTU changes nothing, one below 100 gives
// 100; with path-MTU discovery off reports are ignored.
TEST(GreNetns, PathMtuFromIcmpReports)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(gre_up(p));
	auto mtu = [&]() { return field(p.rtsock_out("family get gre 0 inet") + " ", "mtu"); };
	const std::string start = mtu();
	ASSERT_EQ(start, "1476") << p.rtsock_out("family get gre 0 inet");
	auto report = [&](int m) {
		return gre(p, "ptb 192.0.2.2 192.0.2.1 192.0.2.1 192.0.2.2 " + std::to_string(m));
	};
	ASSERT_EQ(report(1400), "sent");
	EXPECT_TRUE(wait_until(10000, [&] { return mtu() == "1376"; })) << mtu();
	ASSERT_EQ(report(1450), "sent");
	ASSERT_EQ(report(68), "sent");
	EXPECT_TRUE(wait_until(10000, [&] { return mtu() == "76"; })) << mtu();
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.gre.path_mtu_discovery", 0), 0);
	ASSERT_EQ(p.rtsock("address delete gre 0 inet 198.51.100.1/32 dest 198.51.100.0/30"), 0);
	ASSERT_EQ(p.rtsock("family delete gre 0 inet"), 0);
	ASSERT_EQ(p.rtsock("unit delete gre 0"), 0);
	ASSERT_TRUE(gre_up(p));
	ASSERT_EQ(report(1300), "sent");
	std::string got = echo(p, 1);   // the report has been taken in by now
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0") << got;
	EXPECT_EQ(mtu(), "1476");
}

// An inet6 family on the unit: the peer's ICMPv6 echo requests inside GRE
// (protocol type 0x86dd) are answered inside GRE with the same type, the
// inet family still answering beside it. Its MTU is the tunnel's less the
// 24-byte template, and follows the tunnel MTU down; a family MTU below 68
// is refused. Without the family the same packets are dropped.
TEST(GreNetns, Ipv6InsideTunnel)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(gre_up(p));
	EXPECT_NE(p.rtsock_out("family add gre 0 inet6 mtu 67").find("Invalid argument"), std::string::npos);
	ASSERT_EQ(p.rtsock("family add gre 0 inet6"), 0) << slurp(p.console);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 0), 0);
	ASSERT_EQ(p.rtsock("address add gre 0 inet6 2001:db8:1::1/128 dest 2001:db8:1::/64"), 0) << slurp(p.console);
	tshark_capture cap(p.ns, "k4tap", "-Y 'gre && icmpv6.type == 129' -T fields -e gre.proto -e ipv6.src -e icmpv6.echo.sequence_number",
	    p.tmp.path + "/gre6.txt");
	std::string got = gre(p, "echo 192.0.2.2 192.0.2.1 2001:db8:1::2 2001:db8:1::1 2");
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0 1") << got << slurp(p.console);
	EXPECT_EQ(field(got, "ipsum"), "ok") << got;
	EXPECT_EQ(field(got, "flags"), "0x00") << got;
	if (cap.on()) {
		std::string t = cap.wait_for("\t1\n");
		EXPECT_NE(t.find("0x86dd\t2001:db8:1::1\t1"), std::string::npos) << t;
	}
	got = echo(p, 1);
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0") << got;
	auto mtu = [&]() { return field(p.rtsock_out("family get gre 0 inet6") + " ", "mtu"); };
	EXPECT_EQ(mtu(), "1476");
	ASSERT_EQ(gre(p, "ptb 192.0.2.2 192.0.2.1 192.0.2.1 192.0.2.2 1476"), "sent");
	EXPECT_TRUE(wait_until(10000, [&] { return mtu() == "1452"; })) << mtu();
	ASSERT_EQ(p.rtsock("address delete gre 0 inet6 2001:db8:1::1/128 dest 2001:db8:1::/64"), 0);
	ASSERT_EQ(p.rtsock("family delete gre 0 inet6"), 0);
	EXPECT_EQ(gre(p, "echo 192.0.2.2 192.0.2.1 2001:db8:1::2 2001:db8:1::1 1"), "replies");
	ASSERT_EQ(p.rtsock("family add gre 0 inet6 mtu 68"), 0) << slurp(p.console);
	EXPECT_EQ(p.rtsock_out("family get gre 0 inet6").rfind("get family gre.0 inet6 ", 0), 0u);
}

// Keepalives: turned on by a point change of item 299 (on a unit still
// without inet the warning is logged and the setting kept), a daemon's
// keepalive (an IPv4 packet of protocol 47 whose GRE protocol type is 0,
// sent into the tunnel with a recursion count of 1 to spend) counts as sent, the peer's keepalive-typed packet
// back as received, both in the unit's information; off again, the
// counters start from 0. The TOS copy setting and the tunnel options read
// back as they were set.
TEST(GreNetns, KeepalivesCounted)
{
	INET_PEER_UP(p);
	const std::string warn = "inet family not configured,gre keepalives are not supported";
	auto keepalive = [&]() { return field(p.rtsock_out("unit get gre 0") + " ", "keepalive"); };
	ASSERT_EQ(p.rtsock("unit add gre 0 tunnel 192.0.2.1,192.0.2.2"), 0);
	EXPECT_EQ(keepalive(), "0/0/0") << p.rtsock_out("unit get gre 0");
	ASSERT_EQ(p.rtsock("unit change gre 0 pointchange keepalive 2"), 0) << slurp(p.console);
	EXPECT_TRUE(wait_until(10000, [&] { return slurp(p.console).find(warn) != std::string::npos; })) << slurp(p.console);
	EXPECT_EQ(keepalive(), "2/0/0");
	ASSERT_EQ(p.rtsock("unit change gre 0 pointchange keepalive 0"), 0);
	ASSERT_EQ(p.rtsock("family add gre 0 inet"), 0);
	ASSERT_EQ(p.rtsock("address add gre 0 inet 198.51.100.1/32 dest 198.51.100.0/30"), 0);
	ASSERT_EQ(p.rtsock("unit change gre 0 pointchange keepalive 2"), 0);
	EXPECT_EQ(keepalive(), "2/0/0");
	bg_script listen(p, "gre_peer.py", "listen 192.0.2.1 10");
	ASSERT_EQ(listen.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_RAW, 47);
	ASSERT_GE(fd, 0);
	sin4 far = sin_of("198.51.100.2", 0);
	ASSERT_EQ(so_sendto(p.c, fd, std::string("\1\0\0\0probe", 9), &far), 0) << slurp(p.console);
	std::string got = listen.line();
	EXPECT_EQ(got.rfind("gre proto 0x0800 flags 0x00 ttl 64 inner ", 0), 0u) << got;
	EXPECT_EQ(got.substr(got.size() - 16), " 198.51.100.2 47") << got;
	so_close(p.c, fd);
	got = echo(p, 1, "proto=0");
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0") << got;
	EXPECT_EQ(keepalive(), "2/1/1");
	// the warning came once: this unit had inet
	const std::string con = slurp(p.console);
	EXPECT_EQ(con.find(warn), con.rfind(warn)) << con;
	ASSERT_EQ(p.rtsock("unit change gre 0 pointchange keepalive 0"), 0);
	EXPECT_EQ(keepalive(), "0/0/0");
	// the TOS copy setting reads back as given
	EXPECT_EQ(field(p.rtsock_out("unit get gre 0") + " ", "tos-copy"), "0");
	ASSERT_EQ(p.rtsock("unit change gre 0 tos-copy 1"), 0);
	EXPECT_EQ(field(p.rtsock_out("unit get gre 0") + " ", "tos-copy"), "1") << p.rtsock_out("unit get gre 0");
	// so do the tunnel options
	EXPECT_EQ(field(p.rtsock_out("unit get gre 0") + " ", "tunnel-options"), "0");
	ASSERT_EQ(p.rtsock("unit change gre 0 tunnel-options 1"), 0);
	EXPECT_EQ(field(p.rtsock_out("unit get gre 0") + " ", "tunnel-options"), "1") << p.rtsock_out("unit get gre 0");
}

// The unit's information names its cookie indexes, its decapsulation next
// hop and its tunnel-down byte; each family's its tunnel-start token (0
// here: this board's token table hands out none).
TEST(GreNetns, InformationReplies)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(gre_up(p));
	ASSERT_EQ(p.rtsock("family add gre 0 inet6"), 0);
	const std::string unit = p.rtsock_out("unit get gre 0") + " ";
	const std::string objs = field(unit, "objs");
	EXPECT_EQ(objs.rfind("4:0:", 0), 0u) << unit;
	EXPECT_NE(objs.find(",4:1:"), std::string::npos) << unit;
	EXPECT_NE(objs.find(",4:3:"), std::string::npos) << unit;
	EXPECT_EQ(objs.substr(objs.size() - 6), ",4:6:0") << unit;
	for (const char *fam : { "inet", "inet6" })
		EXPECT_EQ(field(p.rtsock_out(std::string("family get gre 0 ") + fam) + " ", "objs"), "5:23:0") << fam;
	// a destination that is down shows in the tunnel-down byte
	ASSERT_EQ(p.rtsock("unit add gre 1 tunnel 192.0.2.1,203.0.113.9"), 0);
	const std::string down = field(p.rtsock_out("unit get gre 1") + " ", "objs");
	EXPECT_EQ(down.substr(down.size() - 6), ",4:6:1") << down;
}

// The decapsulation route rejects while the device is down and takes
// packets again once it is up; a change of the source address alone moves
// the route to the new (source, destination) pair, the old one gone.
TEST(GreNetns, DecapsulationFollowsDeviceAndSource)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(gre_up(p));
	auto replies_to = [&](const std::string &local) {
		std::string got = gre(p, "echo 192.0.2.2 " + local + " 198.51.100.2 198.51.100.1 1");
		return got.substr(0, got.find(" |"));
	};
	ASSERT_EQ(replies_to("192.0.2.1"), "replies 0");
	ASSERT_EQ(p.rtsock("device change gre dev-flags 0x2"), 0) << slurp(p.console);
	EXPECT_EQ(replies_to("192.0.2.1"), "replies");
	ASSERT_EQ(p.rtsock("device change gre dev-flags 0"), 0);
	EXPECT_EQ(replies_to("192.0.2.1"), "replies 0") << slurp(p.console);
	ASSERT_EQ(p.rtsock("address add me0 0 inet 192.0.2.5/24"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("address delete gre 0 inet 198.51.100.1/32 dest 198.51.100.0/30"), 0);
	ASSERT_EQ(p.rtsock("family delete gre 0 inet"), 0);
	ASSERT_EQ(p.rtsock("unit change gre 0 tunnel 192.0.2.5,192.0.2.2"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("family add gre 0 inet"), 0);
	ASSERT_EQ(p.rtsock("address add gre 0 inet 198.51.100.1/32 dest 198.51.100.0/30"), 0);
	EXPECT_EQ(replies_to("192.0.2.5"), "replies 0") << slurp(p.console);
	EXPECT_EQ(replies_to("192.0.2.1"), "replies");
}

// A second address whose destination prefix the unit already routes is
// refused, in either family, and leaves the first one answering.
TEST(GreNetns, RoutedDestinationRefused)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(gre_up(p));
	ASSERT_EQ(p.rtsock("family add gre 0 inet6"), 0);
	ASSERT_EQ(p.rtsock("address add gre 0 inet6 2001:db8:1::1/128 dest 2001:db8:1::/64"), 0) << slurp(p.console);
	for (const char *req : { "address add gre 0 inet 198.51.100.2/32 dest 198.51.100.0/30",
		 "address add gre 0 inet6 2001:db8:1::3/128 dest 2001:db8:1::/64" }) {
		const std::string o = p.rtsock_out(req);
		EXPECT_NE(o.find("Address already in use"), std::string::npos) << req << ": " << o;
	}
	std::string got = echo(p, 1);
	EXPECT_EQ(got.substr(0, got.find(" |")), "replies 0") << got;
}

} // namespace gre_netns_test
