// IPsec tunnel units of build/kernel, made through the routing socket as the
// SA daemon makes them: an encryption-services device "es-0/0/0", its unit
// 0 from 192.0.2.1 to 192.0.2.2 with the IPsec tunnel family, and the
// family's SAs "east" (SPI 1000 out, 2000 in). scapy in the namespace is
// the far end: a datagram routed into the unit leaves as ESP in tunnel
// mode, scapy's ESP answer is taken apart and delivered to the socket.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

namespace ipsec_tunnel_netns_test {

using namespace inet_netns;
using namespace inet_sockets;

const char *SCAPY_PYTHON = "/usr/bin/python3";

bool have_scapy()
{
	return system((std::string(SCAPY_PYTHON) + " -c 'import scapy.layers.ipsec' 2>/dev/null").c_str()) == 0;
}

struct scapy_peer : bg_script {
	scapy_peer(const inet_peer &n, const std::string &args) : bg_script(n, "ipsec_peer.py", args, SCAPY_PYTHON) {}
};

const char *DEV = "es-0/0/0";
const char *AUTH_SHA1 = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
const char *KEY_3DES = "a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8c1c2c3c4c5c6c7c8";

// "" when every command was taken, else the first refusal.
std::string all_ok(inet_peer &p, std::initializer_list<std::string> cmds)
{
	for (const std::string &c : cmds) {
		std::string o = p.rtsock_out(c);
		if (o.find("rtsock:") != std::string::npos)
			return c + ": " + o;
	}
	return "";
}

std::string dev(const std::string &rest) { return std::string(DEV) + " " + rest; }

// The value after a word of a line ("" when absent).
std::string field(const std::string &line, const std::string &word)
{
	size_t at = (" " + line + " ").find(" " + word + " ");
	if (at == std::string::npos)
		return "";
	at += word.size() + 1;
	return line.substr(at, line.find(' ', at) - at);
}

std::string family_mtu(inet_peer &p) { return field(p.rtsock_out("family get " + dev("0 inet")), "mtu"); }

// The device (enabled: a device starts disabled), its unit over the tunnel
// and the unit's family.
std::string tunnel_up(inet_peer &p, const std::string &family = "")
{
	return all_ok(p, { "device add " + dev("porttype 31 fpc 255"), "device change " + dev("dev-flags 0"), "unit add " + dev("0 tunnel 192.0.2.1,192.0.2.2"),
			     "family add " + dev("0 inet" + family) });
}

std::string sa_cmd(inet_peer &p, const char *dir, int spi)
{
	const bool out = std::string(dir) == "out";
	return std::string("sa add east dir ") + dir + " spi " + std::to_string(spi) + " replay 4 proto esp mode tu src " +
	    (out ? "192.0.2.1 dst 192.0.2.2" : "192.0.2.2 dst 192.0.2.1") + " af 2 unit " +
	    std::to_string(p.unit_index(DEV, 0)) + " enc 3des-cbc:" + KEY_3DES + " auth hmac-sha1:" + AUTH_SHA1;
}

// A UDP socket on the unit's address.
int udp_socket(inet_peer &p)
{
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET);
	sin4 me = sin_of("198.51.100.1", 5000);
	return fd >= 0 && so_bind(p.c, fd, &me) == 0 ? fd : -1;
}

// Units and families refuse what they cannot carry, and a refused add
// leaves nothing behind.
TEST(IpsecTunnelNetns, UnitsAndFamiliesRefuseWhatTheyCannotCarry)
{
	INET_PEER_UP(p);
	ASSERT_EQ(all_ok(p, { "device add " + dev("porttype 31 fpc 255") }), "");
	// no outer destination; a group or broadcast destination
	EXPECT_NE(p.rtsock("unit add " + dev("0")), 0);
	EXPECT_NE(p.rtsock("unit add " + dev("0 tunnel 192.0.2.1,224.0.0.5")), 0);
	EXPECT_NE(p.rtsock("unit add " + dev("0 tunnel 192.0.2.1,255.255.255.255")), 0);
	EXPECT_EQ(p.unit_index(DEV, 0), -1);
	ASSERT_EQ(all_ok(p, { "unit add " + dev("0 tunnel 192.0.2.1,192.0.2.2") }), "");
	// family MTUs: 67 too small, one the device cannot carry with the
	// tunnel's 100 bytes; none asked for gives the unit's 3900 less 100
	EXPECT_NE(p.rtsock("family add " + dev("0 inet mtu 67")), 0);
	EXPECT_NE(p.rtsock("family add " + dev("0 inet mtu 3801")), 0);
	EXPECT_NE(p.rtsock("family add " + dev("0 inet6")), 0);
	ASSERT_EQ(all_ok(p, { "family add " + dev("0 inet") }), "");
	EXPECT_EQ(family_mtu(p), "3800");
	// a unit goes after its family
	EXPECT_NE(p.rtsock("unit delete " + dev("0")), 0);
	EXPECT_NE(p.unit_index(DEV, 0), -1);
	// a family MTU asked for within the device's 3900 less 100 is the family's
	EXPECT_EQ(all_ok(p, { "family delete " + dev("0 inet"), "family add " + dev("0 inet mtu 3701") }), "");
	EXPECT_EQ(family_mtu(p), "3701");
	EXPECT_EQ(all_ok(p, { "family delete " + dev("0 inet"), "unit delete " + dev("0") }), "");
	EXPECT_EQ(p.unit_index(DEV, 0), -1);
}

// A datagram routed into the unit leaves as ESP to the tunnel's far end;
// the far end's ESP comes back in and its inner datagram reaches the
// socket.
TEST(IpsecTunnelNetns, DatagramsCrossTheTunnelBothWays)
{
	INET_PEER_UP(p);
	if (!have_scapy())
		GTEST_SKIP() << "no scapy here";
	ASSERT_EQ(tunnel_up(p), "");
	ASSERT_EQ(all_ok(p, { "address add " + dev("0 inet 198.51.100.1/32 dest 198.51.100.2/32") }), "");
	ASSERT_EQ(all_ok(p, { sa_cmd(p, "out", 1000), sa_cmd(p, "in", 2000) }), "") << tail_of(slurp(p.console), 20);
	int fd = udp_socket(p);
	ASSERT_GE(fd, 0);
	scapy_peer scapy(p, std::string("echo esp tu 3DES ") + KEY_3DES + " HMAC-SHA1-96 " + AUTH_SHA1 + " 1000 2000");
	ASSERT_EQ(scapy.line(), "ready");
	sin4 to = sin_of("198.51.100.2", 6000);
	const std::string payload(200, 't');
	ASSERT_EQ(so_sendto(p.c, fd, payload, &to), 0) << tail_of(slurp(p.console), 20);
	const std::string got = scapy.line();
	ASSERT_EQ(got.rfind("got ", 0), 0u) << got << tail_of(slurp(p.console), 20);
	EXPECT_NE(got.find(" 64 198.51.100.1 198.51.100.2 " + payload), std::string::npos) << got;
	ASSERT_EQ(scapy.line(), "sent 2");
	ASSERT_TRUE(so_readable(p.c, fd, 10000)) << tail_of(slurp(p.console), 20);
	sin4 from;
	EXPECT_EQ(so_recvfrom(p.c, fd, &from), "re-" + payload);
	EXPECT_EQ(addr_of(from), "198.51.100.2");
}

std::string unit_flags(inet_peer &p) { return field(p.rtsock_out("unit get " + dev("0")), "flags"); }

// The unit follows its outbound SA: down (and refusing to send) once the
// SA goes, up again with a new one. Neither family nor unit goes while
// routes lie over them; a family deleted under its SAs lets go of them
// (they stay, and go later without harm), after which the unit goes too.
TEST(IpsecTunnelNetns, SasAndFamiliesGoUnderTheUnit)
{
	INET_PEER_UP(p);
	ASSERT_EQ(tunnel_up(p), "");
	ASSERT_EQ(all_ok(p, { "address add " + dev("0 inet 198.51.100.1/32 dest 198.51.100.2/32") }), "");
	// down until an SA is installed
	EXPECT_EQ(unit_flags(p), "0x1");
	int fd = udp_socket(p);
	ASSERT_GE(fd, 0);
	sin4 to = sin_of("198.51.100.2", 6000);
	EXPECT_EQ(so_sendto(p.c, fd, "none yet", &to), SYS_ENETDOWN);
	ASSERT_EQ(all_ok(p, { sa_cmd(p, "out", 1000), sa_cmd(p, "in", 2000) }), "") << tail_of(slurp(p.console), 20);
	EXPECT_EQ(unit_flags(p), "0x0");
	EXPECT_EQ(so_sendto(p.c, fd, "through", &to), 0);
	// a second and a third inbound SA: the third is kept without a next hop
	ASSERT_EQ(all_ok(p, { sa_cmd(p, "in", 2001), sa_cmd(p, "in", 2002) }), "");
	EXPECT_NE(p.rtsock_out("sa get east dir in spi 2002").find("spi 2002"), std::string::npos);

	ASSERT_EQ(all_ok(p, { "sa delete east dir out spi 1000" }), "");
	EXPECT_EQ(unit_flags(p), "0x1");
	EXPECT_EQ(so_sendto(p.c, fd, "gone", &to), SYS_ENETDOWN);
	ASSERT_EQ(all_ok(p, { sa_cmd(p, "out", 1001) }), "");
	EXPECT_EQ(unit_flags(p), "0x0");
	EXPECT_EQ(so_sendto(p.c, fd, "back", &to), 0);

	// routes over the family: neither the family nor the unit goes
	EXPECT_NE(p.rtsock("family delete " + dev("0 inet")), 0);
	EXPECT_NE(p.rtsock("unit delete " + dev("0")), 0);
	EXPECT_EQ(so_sendto(p.c, fd, "still", &to), 0);
	ASSERT_EQ(all_ok(p, { "address delete " + dev("0 inet 198.51.100.1/32 dest 198.51.100.2/32") }), "");
	ASSERT_EQ(all_ok(p, { "family delete " + dev("0 inet") }), "") << tail_of(slurp(p.console), 20);
	EXPECT_NE(p.rtsock_out("sa get east dir out spi 1001").find("spi 1001"), std::string::npos);
	EXPECT_EQ(all_ok(p, { "unit delete " + dev("0"), "sa delete east dir out spi 1001", "sa delete east dir in spi 2000",
			      "sa delete east dir in spi 2001", "sa delete east dir in spi 2002" }),
	    "");
	// the device stands for a new unit
	EXPECT_EQ(all_ok(p, { "unit add " + dev("0 tunnel 192.0.2.1,192.0.2.2"), "family add " + dev("0 inet"),
			      "family delete " + dev("0 inet"), "unit delete " + dev("0") }),
	    "");
	EXPECT_TRUE(p.c.connected()) << tail_of(slurp(p.console), 20);
}

// A labelled route through the tunnel's far address takes a label next hop
// over the family's next hop, the gateway kept; only pops, as a provider
// edge's. It discards while no encrypt SA is installed, then carries the
// encrypt SA's rewrite (cookie 0, TTL 64, code 4, SPI 1000, the outer
// addresses), and discards again when the SA goes. The unit also takes an
// MPLS family, its MTU the unit's less 100.
TEST(IpsecTunnelNetns, LabelledRoutesFollowTheEncryptSa)
{
	INET_PEER_UP(p);
	ASSERT_EQ(tunnel_up(p), "");
	ASSERT_EQ(all_ok(p, { "address add " + dev("0 inet 198.51.100.1/32 dest 198.51.100.2/32") }), "");
	const std::string ifl = std::to_string(p.unit_index(DEV, 0));
	const std::string labelled = "route add 203.0.113.0/24 gateway 198.51.100.2 ifl " + ifl + " labels 8";
	ASSERT_EQ(all_ok(p, { "family add " + dev("0 mpls") }), "");
	EXPECT_EQ(field(p.rtsock_out("family get " + dev("0 mpls")), "mtu"), "3800");
	EXPECT_NE(p.rtsock("route add 203.0.113.0/24 gateway 198.51.100.2 ifl " + ifl + " labels 2:700"), 0);
	ASSERT_EQ(all_ok(p, { labelled }), "") << tail_of(slurp(p.console), 20);
	const std::string nh = field(p.rtsock_out("route get 203.0.113.0/24"), "nexthop");
	ASSERT_NE(nh, "");
	auto get = [&] { return p.rtsock_out("nexthop get index " + nh); };
	std::string o = get();
	EXPECT_EQ(field(o, "family"), "inet") << o;
	EXPECT_EQ(field(o, "ifl"), ifl) << o;
	EXPECT_EQ(field(o, "rewrite"), "") << o;
	EXPECT_EQ(field(o, "gateway"), "198.51.100.2") << o;
	EXPECT_EQ(field(o, "nh-type"), "discard") << o;
	ASSERT_EQ(all_ok(p, { sa_cmd(p, "out", 1000) }), "") << tail_of(slurp(p.console), 20);
	o = get();
	EXPECT_EQ(field(o, "nh-type"), "unicast") << o;
	EXPECT_EQ(field(o, "rewrite"), "00004004000003e8c0000201c0000202") << o;
	ASSERT_EQ(all_ok(p, { "sa delete east dir out spi 1000" }), "");
	EXPECT_EQ(field(get(), "nh-type"), "discard");
	// one label next hop per labels; they go with the route
	ASSERT_EQ(all_ok(p, { "route add 203.0.114.0/24 gateway 198.51.100.2 ifl " + ifl + " labels 9" }), "");
	EXPECT_NE(field(p.rtsock_out("route get 203.0.114.0/24"), "nexthop"), nh);
	EXPECT_EQ(all_ok(p, { "route delete 203.0.113.0/24", "route delete 203.0.114.0/24", "family delete " + dev("0 mpls"),
			      "address delete " + dev("0 inet 198.51.100.1/32 dest 198.51.100.2/32"),
			      "family delete " + dev("0 inet"), "unit delete " + dev("0") }),
	    "");
	EXPECT_TRUE(p.c.connected()) << tail_of(slurp(p.console), 20);
}

// A "too big" report quoting a packet of the tunnel's encrypt SA lowers the
// family's MTU to the reported one less the tunnel's 100 bytes; reports of
// another SPI or protocol change nothing.
TEST(IpsecTunnelNetns, TooBigReportsOfTheEncryptSaLowerTheFamilysMtu)
{
	INET_PEER_UP(p);
	if (!have_scapy())
		GTEST_SKIP() << "no scapy here";
	ASSERT_EQ(tunnel_up(p), "");
	ASSERT_EQ(all_ok(p, { sa_cmd(p, "out", 1000), sa_cmd(p, "in", 2000) }), "") << tail_of(slurp(p.console), 20);
	// the namespace link's 1500 less the tunnel's 100
	ASSERT_EQ(family_mtu(p), "1400");
	{
		scapy_peer s(p, "toobig esp:1000:1200");
		ASSERT_EQ(s.line(), "sent 1");
	}
	std::string m;
	EXPECT_TRUE(wait_until(10000, [&] { return (m = family_mtu(p)) != "1400"; })) << tail_of(slurp(p.console), 20);
	EXPECT_EQ(m, "1100");
	{
		scapy_peer s(p, "toobig esp:1001:1000 ah:1000:900 esp:1000:1150");
		ASSERT_EQ(s.line(), "sent 3");
	}
	EXPECT_TRUE(wait_until(10000, [&] { return (m = family_mtu(p)) != "1100"; })) << tail_of(slurp(p.console), 20);
	EXPECT_EQ(m, "1050");
}

} // namespace ipsec_tunnel_netns_test
