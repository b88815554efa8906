// IP-IP tunnel units of build/kernel against Linux in a namespace the test
// makes and removes (the fixture of inet_netns.h). This host's Linux has no
// IP-IP device, so its side of the tunnel is tests/e2e/peer/ipip_peer.py on
// raw protocol-4 sockets (next header 4 over IPv6): Linux builds, routes
// and checks the outer header, the script the inner packet. The kernel's
// unit "ipip.0" runs from 192.0.2.1 (or 2001:db8::1) to Linux at 192.0.2.2
// (2001:db8::2) and carries 198.51.100.0/30.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

namespace ipip_netns_test {

using namespace inet_netns;
using namespace inet_sockets;

std::string ipip(const inet_peer &p, const std::string &args) { return p.peer_script("ipip_peer.py", args); }

const char *const ADDR = "address add ipip 0 inet 198.51.100.1/32 dest 198.51.100.0/30";

// The unit with the tunnel template given, its inet family and address.
::testing::AssertionResult ipip_up(inet_peer &p, const std::string &tunnel = "192.0.2.1,192.0.2.2,ipip",
    const std::string &family = "")
{
	for (const std::string &cmd : { "unit add ipip 0 tunnel " + tunnel, "family add ipip 0 inet" + family, std::string(ADDR) }) {
		std::string o = p.rtsock_out(cmd);
		if (o.find("rtsock:") != std::string::npos)
			return ::testing::AssertionFailure() << cmd << ": " << o;
	}
	return ::testing::AssertionSuccess();
}

::testing::AssertionResult ipip_down(inet_peer &p)
{
	for (const std::string &cmd : { std::string("address delete ipip 0 inet 198.51.100.1/32 dest 198.51.100.0/30"),
		 std::string("family delete ipip 0 inet"), std::string("unit delete ipip 0") }) {
		std::string o = p.rtsock_out(cmd);
		if (o.find("rtsock:") != std::string::npos)
			return ::testing::AssertionFailure() << cmd << ": " << o;
	}
	return ::testing::AssertionSuccess();
}

std::string echo(const inet_peer &p, int n, const std::string &opts = "")
{
	return ipip(p, "echo 192.0.2.2 192.0.2.1 198.51.100.2 198.51.100.1 " + std::to_string(n) + (opts.empty() ? "" : " " + opts));
}

std::string echo6(const inet_peer &p, int n)
{
	return ipip(p, "echo 6 2001:db8::2 2001:db8::1 198.51.100.2 198.51.100.1 " + std::to_string(n));
}

std::string replies(const std::string &got) { return got.substr(0, got.find(" |")); }

// The value after a word of a line ("" when absent).
std::string field(const std::string &line, const std::string &word)
{
	size_t at = (line + " ").find(" " + word + " ");
	if (at == std::string::npos)
		return "";
	at += word.size() + 2;
	return line.substr(at, line.find(' ', at) - at);
}

std::string family_mtu(inet_peer &p) { return field(p.rtsock_out("family get ipip 0 inet") + " ", "mtu"); }

// Linux's echo requests inside IP-IP are answered inside IP-IP: the outer
// header from the unit's template (TTL 64, no DF, a valid checksum and
// length), its TOS that of the inner packet. A template with its own TTL
// and DF gives them to every packet.
TEST(IpipNetns, EchoThroughTunnel)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(ipip_up(p));
	tshark_capture cap(p.ns, "k4tap", "-Y 'ip.proto == 4 && icmp.type == 0' -T fields -e ip.src -e icmp.seq",
	    p.tmp.path + "/ipip.txt");
	std::string got = echo(p, 3);
	EXPECT_EQ(replies(got), "replies 0 1 2") << got << slurp(p.console);
	EXPECT_EQ(field(got, "ttl"), "64") << got;
	EXPECT_EQ(field(got, "df"), "0") << got;
	EXPECT_EQ(field(got, "len"), "ok") << got;
	EXPECT_EQ(field(got, "ipsum"), "ok") << got;
	if (cap.on()) {
		std::string t = cap.wait_for("\t2\n");
		EXPECT_NE(t.find("192.0.2.1,198.51.100.1\t2"), std::string::npos) << t;
	}
	got = echo(p, 1, "tos=0x28");
	EXPECT_EQ(replies(got), "replies 0") << got;
	EXPECT_EQ(field(got, "tos"), field(got, "itos")) << got;
	ASSERT_TRUE(ipip_down(p));
	ASSERT_TRUE(ipip_up(p, "192.0.2.1,192.0.2.2,ipip,ttl=9,df"));
	got = echo(p, 1);
	EXPECT_EQ(replies(got), "replies 0") << got;
	EXPECT_EQ(field(got, "ttl"), "9") << got;
	EXPECT_EQ(field(got, "df"), "1") << got;
}

// Packets the input cannot use: an inner IPv6 packet (the unit has no
// inet6 family), inner protocol 47, a truncated inner header, an IP-IP
// packet from a source no unit runs to. None is answered, and a good
// packet after them still is.
TEST(IpipNetns, RefusedPacketsDropped)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(ipip_up(p));
	ASSERT_EQ(p.exec("ip addr add 192.0.2.3/24 dev k4tap"), 0);
	const std::string v6inner = "6000000000083a40" + std::string("20010db8000000000000000000000002") +
	    "20010db8000000000000000000000001" + "8000000000000000";
	struct bad_case {
		const char *src, *proto;
		std::string hex;
	} cases[] = {
		{ "192.0.2.2", "41", v6inner },
		{ "192.0.2.2", "47", "00000800" },
		{ "192.0.2.2", "4", "4500001c" },
		{ "192.0.2.3", "4", "4500001c000100004001000000000000c6336402c6336401" "0800f7ff00000000" },
	};
	for (const bad_case &bc : cases)
		EXPECT_EQ(ipip(p, std::string("send ") + bc.src + " 192.0.2.1 " + bc.proto + " " + bc.hex), "sent") << bc.hex;
	std::string got = echo(p, 1);
	EXPECT_EQ(replies(got), "replies 0") << got << slurp(p.console);
}

// The kernel's own datagram to the far side leaves inside IP-IP (from the
// address the kernel's source selection picks).
TEST(IpipNetns, KernelSendsThroughTunnel)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(ipip_up(p));
	bg_script listen(p, "ipip_peer.py", "listen 192.0.2.1 10");
	ASSERT_EQ(listen.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 far = sin_of("198.51.100.2", 9);
	ASSERT_EQ(so_sendto(p.c, fd, "through", &far), 0) << slurp(p.console);
	std::string got = listen.line();
	EXPECT_EQ(got.rfind("ipip ttl 64 df 0 inner ", 0), 0u) << got;
	EXPECT_EQ(got.substr(got.size() - 16), " 198.51.100.2 17") << got;
	so_close(p.c, fd);
}

// A route over the tunnel with a label request: the kernel's datagram
// leaves as IP protocol 137 with the route's label under the unit's outer
// header (TTL 64); a request that sends no label (operation 1) leaves as
// plain IP-IP (protocol 4). tshark reads the labelled one.
TEST(IpipNetns, LabelledRoutesThroughTheTunnel)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(ipip_up(p));
	const std::string idx = field(" " + p.rtsock_out("unit get ipip 0") + " ", "index");
	ASSERT_FALSE(idx.empty());
	ASSERT_EQ(p.rtsock("family add ipip 0 mpls"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock_out("route add 203.0.113.0/24 gateway 198.51.100.2 ifl " + idx + " labels 3:700"), "")
	    << slurp(p.console);
	ASSERT_EQ(p.rtsock_out("route add 203.0.114.0/24 gateway 198.51.100.2 ifl " + idx + " labels 1"), "")
	    << slurp(p.console);
	tshark_capture cap(p.ns, "k4tap", "-Y 'ip.proto == 137' -T fields -e ip.ttl -e mpls.label",
	    p.tmp.path + "/ipip_mpls.txt");
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	struct {
		const char *dst, *listen, *want;
	} sends[] = {
		{ "203.0.113.9", "listen 192.0.2.1 10 mpls", "ipip ttl 64 df 0 label 700 bos 1 ttl 64 inner " },
		{ "203.0.114.9", "listen 192.0.2.1 10", "ipip ttl 64 df 0 inner " },
	};
	for (const auto &s : sends) {
		bg_script listen(p, "ipip_peer.py", s.listen);
		ASSERT_EQ(listen.line(), "ready");
		sin4 far = sin_of(s.dst, 9);
		ASSERT_EQ(so_sendto(p.c, fd, "labelled", &far), 0) << slurp(p.console);
		std::string got = listen.line();
		EXPECT_EQ(got.rfind(s.want, 0), 0u) << s.dst << ": " << got;
		EXPECT_NE(got.find(std::string(" ") + s.dst + " 17"), std::string::npos) << got;
	}
	so_close(p.c, fd);
	if (cap.on()) {
		std::string t = cap.wait_for("\n");
		EXPECT_NE(t.find("64\t700"), std::string::npos) << t;
	}
}

// The MPLS family installs its decapsulation route of protocol 137 and
// names its next hop in its messages: labelled packets into the tunnel go
// to the label input (an IPv4 explicit null leaves the echo request to
// IPv4, answered as plain IP-IP; an unknown label is dropped there). With
// the family gone, protocol 137 is no longer taken apart.
TEST(IpipNetns, LabelledPacketsGoToTheLabelInput)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(ipip_up(p));
	EXPECT_EQ(replies(echo(p, 2, "label=0")), "replies");
	ASSERT_EQ(p.rtsock("family add ipip 0 mpls"), 0) << slurp(p.console);
	const std::string fam = p.rtsock_out("family get ipip 0 mpls");
	EXPECT_NE(fam.find(" objs 5:0:"), std::string::npos) << fam;
	tshark_capture cap(p.ns, "k4tap", "-Y 'icmp' -T fields -e ip.proto -e mpls.label -e icmp.type -e icmp.seq",
	    p.tmp.path + "/ipip_lin.txt");
	std::string got = echo(p, 3, "label=0");
	EXPECT_EQ(replies(got), "replies 0 1 2") << got << slurp(p.console);
	EXPECT_EQ(replies(echo(p, 2, "label=700")), "replies");
	if (cap.on()) {
		std::string t = cap.wait_for("4,1\t\t0\t2\n");
		EXPECT_NE(t.find("137,1\t0\t8\t0\n"), std::string::npos) << t;
	}
	ASSERT_EQ(p.rtsock("family delete ipip 0 mpls"), 0);
	EXPECT_EQ(replies(echo(p, 1, "label=0")), "replies");
	EXPECT_EQ(replies(echo(p, 1)), "replies 0");
}

// The MPLS family's MTU is asked of the tunnel (1300 makes the unit 1320,
// so the inet family follows at 1300), and the family tells its maximum
// labels: 3, or those of its request.
TEST(IpipNetns, MplsFamilyMtuAndMaximumLabels)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(ipip_up(p));
	ASSERT_EQ(p.rtsock("family add ipip 0 mpls mtu 1300"), 0) << slurp(p.console);
	std::string fam = " " + p.rtsock_out("family get ipip 0 mpls") + " ";
	EXPECT_EQ(field(fam, "mtu"), "1300") << fam;
	EXPECT_EQ(field(fam, "max-labels"), "3") << fam;
	EXPECT_EQ(family_mtu(p), "1300");
	ASSERT_EQ(p.rtsock("family delete ipip 0 mpls"), 0);
	ASSERT_EQ(p.rtsock("family add ipip 0 mpls item 293=5"), 0) << slurp(p.console);
	fam = " " + p.rtsock_out("family get ipip 0 mpls") + " ";
	EXPECT_EQ(field(fam, "max-labels"), "5") << fam;
	ASSERT_EQ(p.rtsock("family delete ipip 0 mpls"), 0);
}

// Unit requests the kernel refuses, each leaving nothing behind: the unit
// is not there afterwards and a good add still works.
TEST(IpipNetns, RefusedUnitRequests)
{
	INET_PEER_UP(p);
	struct bad_case {
		const char *args;
		const char *error;
	} cases[] = {
		{ "", "Destination address required" },   // no tunnel address
		{ "tunnel 192.0.2.1,0.0.0.0,ipip", "Destination address required" },
		{ "tunnel 192.0.2.1,224.0.0.5,ipip", "Invalid argument" },
		{ "tunnel 192.0.2.1,192.0.2.2,ipip,tables=0/77", "Invalid argument" },   // no such table
		// carrier 133; carrier 132 with a 20-byte template; 57 bytes long;
		// an IPv4 template of protocol 47, with a fragment offset, of
		// version 6; an IPv6 template of first byte 0x45 or next header 6
		{ "tunnel-addr 241201ffffffffff8500140445000000000000000004000000000000c000020200000000",
		    "Operation not supported" },
		{ "tunnel-addr 241201ffffffffff8400140445000000000000000004000000000000c000020200000000", "Invalid argument" },
		{ "tunnel-addr 391201ffffffffff8400280460000000000029400000000000000000000000000000000020010db8000000000000000000000002"
		  "0000000000",
		    "Invalid argument" },
		{ "tunnel-addr 241201ffffffffff830014044500000000000000002f000000000000c000020200000000", "Invalid argument" },
		{ "tunnel-addr 241201ffffffffff8300140445000000000000010004000000000000c000020200000000", "Invalid argument" },
		{ "tunnel-addr 241201ffffffffff8300140465000000000000000004000000000000c000020200000000", "Invalid argument" },
		{ "tunnel-addr 381201ffffffffff8400280445000000000029400000000000000000000000000000000020010db8000000000000000000000002"
		  "00000000",
		    "Invalid argument" },
		{ "tunnel-addr 381201ffffffffff8400280460000000000006400000000000000000000000000000000020010db8000000000000000000000002"
		  "00000000",
		    "Invalid argument" },
	};
	for (const bad_case &bc : cases) {
		std::string o = p.rtsock_out(std::string("unit add ipip 0 ") + bc.args);
		EXPECT_NE(o.find(bc.error), std::string::npos) << bc.args << ": " << o;
		EXPECT_EQ(p.unit_index("ipip", 0), -1) << bc.args;
	}
	// a destination only the table's discard route covers: the unit is
	// made, held down (flag 0x1)
	std::string o = p.rtsock_out("unit add ipip 0 tunnel 192.0.2.1,203.0.113.9,ipip");
	EXPECT_EQ(o.find("rtsock:"), std::string::npos) << o;
	o = p.rtsock_out("unit get ipip 0");
	EXPECT_NE(o.find(" flags 0x4011 "), std::string::npos) << o;
	ASSERT_EQ(p.rtsock("unit delete ipip 0"), 0);
	ASSERT_TRUE(ipip_up(p));
	EXPECT_NE(p.rtsock_out("unit add ipip 1 tunnel 192.0.2.1,192.0.2.2,ipip").find("Address already in use"),
	    std::string::npos);
	// a header change while the unit has a family
	EXPECT_NE(p.rtsock_out("unit change ipip 0 tunnel 192.0.2.1,192.0.2.2,ipip,ttl=3").find("busy"), std::string::npos);
	// a family MTU below 68
	EXPECT_NE(p.rtsock_out("family change ipip 0 inet mtu 67").find("Invalid argument"), std::string::npos);
	std::string got = echo(p, 1);
	EXPECT_EQ(replies(got), "replies 0") << got;
}

// The family's decapsulation route follows the unit: down, its packets
// are rejected; up again, answered; deleted, gone; added again, answered.
TEST(IpipNetns, DecapsulationFollowsUnit)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(ipip_up(p));
	ASSERT_EQ(p.rtsock("unit change ipip 0 flags 0x2"), 0);
	EXPECT_EQ(echo(p, 1), "replies");
	ASSERT_EQ(p.rtsock("unit change ipip 0 flags 0"), 0);
	std::string got = echo(p, 1);
	EXPECT_EQ(replies(got), "replies 0") << got << slurp(p.console);
	ASSERT_TRUE(ipip_down(p));
	EXPECT_EQ(echo(p, 1), "replies");
	ASSERT_TRUE(ipip_up(p));
	got = echo(p, 1);
	EXPECT_EQ(replies(got), "replies 0") << got;
}

// A unit without families takes a new template whole: its new far end
// (the tunnel moves to that destination) and TTL serve every packet after.
TEST(IpipNetns, HeaderChangeMovesTunnel)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.exec("ip addr add 192.0.2.3/24 dev k4tap"), 0);
	ASSERT_EQ(p.rtsock("unit add ipip 0 tunnel 192.0.2.1,192.0.2.3,ipip"), 0);
	std::string out = p.rtsock_out("unit change ipip 0 tunnel 192.0.2.1,192.0.2.2,ipip,ttl=7");
	ASSERT_EQ(out.find("rtsock:"), std::string::npos) << out;
	// the old pair is free again, the new one taken
	EXPECT_NE(p.rtsock_out("unit add ipip 1 tunnel 192.0.2.1,192.0.2.2,ipip").find("Address already in use"),
	    std::string::npos);
	out = p.rtsock_out("unit add ipip 1 tunnel 192.0.2.1,192.0.2.3,ipip");
	EXPECT_EQ(out.find("rtsock:"), std::string::npos) << out;
	ASSERT_EQ(p.rtsock("family add ipip 0 inet"), 0);
	ASSERT_EQ(p.rtsock(ADDR), 0);
	std::string got = echo(p, 1);
	EXPECT_EQ(replies(got), "replies 0") << got << slurp(p.console);
	EXPECT_EQ(field(got, "ttl"), "7") << got;
}

// The family MTU is the tunnel's less the outer header; a configured
// family MTU asks the tunnel for it plus the header. ICMP
// fragmentation-needed reports about the tunnel's packets lower the
// tunnel MTU (not below 88) and with it the family's; a report above it
// changes nothing; with path-MTU discovery off reports are ignored.
TEST(IpipNetns, MtuAndPathMtuFromIcmpReports)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(ipip_up(p));
	ASSERT_EQ(family_mtu(p), "1480") << p.rtsock_out("family get ipip 0 inet");
	auto report = [&](int m) { return ipip(p, "ptb 192.0.2.2 192.0.2.1 192.0.2.1 192.0.2.2 " + std::to_string(m)); };
	ASSERT_EQ(report(1400), "sent");
	EXPECT_TRUE(wait_until(10000, [&] { return family_mtu(p) == "1380"; })) << family_mtu(p);
	ASSERT_EQ(report(1450), "sent");
	ASSERT_EQ(report(60), "sent");
	EXPECT_TRUE(wait_until(10000, [&] { return family_mtu(p) == "68"; })) << family_mtu(p);
	ASSERT_TRUE(ipip_down(p));
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ipip.path_mtu_discovery", 0), 0);
	ASSERT_TRUE(ipip_up(p, "192.0.2.1,192.0.2.2,ipip", " mtu 1400"));
	EXPECT_EQ(family_mtu(p), "1400");
	ASSERT_EQ(report(1300), "sent");
	std::string got = echo(p, 1);   // the report has been taken in by now
	EXPECT_EQ(replies(got), "replies 0") << got;
	EXPECT_EQ(family_mtu(p), "1400");
}

// A unit over an IPv6 carrier: Linux's echo requests inside IPv6 are
// answered inside IPv6, the kernel's own datagram leaves that way, and
// ICMPv6 packet-too-big reports lower the family MTU (the 40-byte outer
// header below the tunnel's), one with MTU 0 changing nothing, one below
// 88 giving 88.
TEST(IpipNetns, Ipv6Carrier)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.rtsock("family add me0 0 inet6"), 0) << slurp(p.console);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 0), 0);
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8::2/64 dev k4tap nodad"), 0);
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::1/64"), 0) << slurp(p.console);
	ASSERT_TRUE(ipip_up(p, "2001:db8::1,2001:db8::2,ipip"));
	EXPECT_NE(p.rtsock_out("unit get ipip 0").find("linktype 57"), std::string::npos) << p.rtsock_out("unit get ipip 0");
	std::string got = echo6(p, 2);
	EXPECT_EQ(replies(got), "replies 0 1") << got << slurp(p.console);
	{
		bg_script listen(p, "ipip_peer.py", "listen 6 2001:db8::1 10");
		ASSERT_EQ(listen.line(), "ready");
		int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
		ASSERT_GE(fd, 0);
		sin4 far = sin_of("198.51.100.2", 9);
		ASSERT_EQ(so_sendto(p.c, fd, "through", &far), 0) << slurp(p.console);
		std::string l = listen.line();
		EXPECT_EQ(l.rfind("ipip inner ", 0), 0u) << l;
		EXPECT_EQ(l.substr(l.size() - 16), " 198.51.100.2 17") << l;
		so_close(p.c, fd);
	}
	ASSERT_EQ(family_mtu(p), "1460") << p.rtsock_out("family get ipip 0 inet");
	auto report = [&](int m) {
		return ipip(p, "ptb 6 2001:db8::2 2001:db8::1 2001:db8::1 2001:db8::2 " + std::to_string(m));
	};
	ASSERT_EQ(report(0), "sent");
	ASSERT_EQ(report(1400), "sent");
	EXPECT_TRUE(wait_until(10000, [&] { return family_mtu(p) == "1360"; })) << family_mtu(p) << slurp(p.console);
	ASSERT_EQ(report(60), "sent");   // raised to 88
	EXPECT_TRUE(wait_until(10000, [&] { return family_mtu(p) == "48"; })) << family_mtu(p);
}

// An inet6 family on the unit: Linux's ICMPv6 echo requests inside IPv4
// (protocol 41) are answered the same way; its MTU is the tunnel's less
// the outer header, like the inet family's beside it. The inet6 family
// also rides an IPv6 carrier (next header 41).
TEST(IpipNetns, Ipv6InsideTunnel)
{
	INET_PEER_UP(p);
	ASSERT_TRUE(ipip_up(p));
	ASSERT_EQ(p.rtsock("family add ipip 0 inet6"), 0) << slurp(p.console);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 0), 0);
	ASSERT_EQ(p.rtsock("address add ipip 0 inet6 2001:db8:1::1/128 dest 2001:db8:1::/64"), 0) << slurp(p.console);
	std::string got = ipip(p, "echo 192.0.2.2 192.0.2.1 2001:db8:1::2 2001:db8:1::1 2");
	EXPECT_EQ(replies(got), "replies 0 1") << got << slurp(p.console);
	EXPECT_EQ(field(got, "ipsum"), "ok") << got;
	EXPECT_EQ(field(p.rtsock_out("family get ipip 0 inet6") + " ", "mtu"), "1480");
	// the inet family still answers beside it
	got = echo(p, 1);
	EXPECT_EQ(replies(got), "replies 0") << got;
	ASSERT_EQ(p.rtsock("address delete ipip 0 inet6 2001:db8:1::1/128 dest 2001:db8:1::/64"), 0);
	ASSERT_EQ(p.rtsock("family delete ipip 0 inet6"), 0);
	EXPECT_EQ(replies(ipip(p, "echo 192.0.2.2 192.0.2.1 2001:db8:1::2 2001:db8:1::1 1")), "replies");
	ASSERT_TRUE(ipip_down(p));
	ASSERT_EQ(p.rtsock("family add me0 0 inet6"), 0) << slurp(p.console);
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8::2/64 dev k4tap nodad"), 0);
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::1/64"), 0) << slurp(p.console);
	ASSERT_EQ(p.rtsock("unit add ipip 0 tunnel 2001:db8::1,2001:db8::2,ipip"), 0);
	ASSERT_EQ(p.rtsock("family add ipip 0 inet6"), 0);
	ASSERT_EQ(p.rtsock("address add ipip 0 inet6 2001:db8:1::1/128 dest 2001:db8:1::/64"), 0);
	got = ipip(p, "echo 6 2001:db8::2 2001:db8::1 2001:db8:1::2 2001:db8:1::1 2");
	EXPECT_EQ(replies(got), "replies 0 1") << got << slurp(p.console);
	EXPECT_EQ(field(p.rtsock_out("family get ipip 0 inet6") + " ", "mtu"), "1460");
}

} // namespace ipip_netns_test
