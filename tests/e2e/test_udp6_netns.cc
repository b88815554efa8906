// UDP and raw IPv6 sockets of build/kernel, driven through the system-call
// bridge, against Linux sockets in a namespace the test makes and removes:
// datagrams both ways, IPv4 through an IPv6 socket with IPv4-mapped
// addresses, a ping from a raw ICMPv6 socket, raw packets of a protocol of
// their own, and the datagrams input drops and counts.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

namespace udp6_netns_test {

using namespace inet_netns;
using namespace inet_sockets;


// The kernel on me0 with 192.0.2.1/24 and 2001:db8::1/64, Linux on k4tap
// with 192.0.2.2/24 and 2001:db8::2/64; neighbour discovery done both ways.
#define UDP6_PEER_UP(p)                                                                            \
	INET_PEER_UP(p);                                                                           \
	ASSERT_EQ(p.rtsock("family add me0 0 inet6 mtu 1500"), 0) << slurp(p.console);             \
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 0), 0);                         \
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8::2/64 dev k4tap nodad"), 0);                   \
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::1/64"), 0) << slurp(p.console);      \
	ASSERT_EQ(p.exec("ping -6 -c 1 -W 5 2001:db8::1"), 0) << slurp(p.console)

std::string peer(const inet_peer &n, const std::string &args) { return n.peer_script("udp_peer.py", args); }

struct bg_peer : inet_netns::bg_script {
	bg_peer(const inet_peer &n, const std::string &args) : bg_script(n, "udp_peer.py", args) {}
};

template <typename T> T stats_when(inet_peer &p, const char *node, const T &before, int word, uint64_t want)
{
	T after = {};
	for (int i = 0; i < 1000; i++) {
		after = p.stats<T>(node);
		if (after.c[word] - before.c[word] >= want)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return after;
}

// The options and family of one socket of a binding case.
struct sock6 {
	uint32_t family;
	bool v6only, reuseaddr, reuseport;
};
constexpr sock6 S4 = {SYS_AF_INET, false, false, false}, S6 = {SYS_AF_INET6, false, false, false},
		ONLY6 = {SYS_AF_INET6, true, false, false}, PORT6 = {SYS_AF_INET6, false, false, true},
		ADDR6 = {SYS_AF_INET6, false, true, false};

int opened6(libsyscall::conn &c, const sock6 &o)
{
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0, o.family);
	if (fd < 0)
		return fd;
	if (o.v6only) {
		EXPECT_EQ(so_setint(c, fd, SYS_IPPROTO_IPV6, SYS_IPV6_V6ONLY, 1), 0);
	}
	if (o.reuseaddr) {
		EXPECT_EQ(so_setint(c, fd, SYS_SOL_SOCKET, SYS_SO_REUSEADDR, 1), 0);
	}
	if (o.reuseport) {
		EXPECT_EQ(so_setint(c, fd, SYS_SOL_SOCKET, SYS_SO_REUSEPORT, 1), 0);
	}
	return fd;
}

int bound6(libsyscall::conn &c, int fd, const sock6 &o, const char *addr, uint16_t port)
{
	if (o.family == SYS_AF_INET) {
		sin4 s = sin_of(addr, port);
		return so_bind(c, fd, &s);
	}
	sin6 s = sin6_of(addr, port);
	return so_bind(c, fd, &s, 28);
}

// The second socket binds the same port as the first: the IPv6 rules, and
// how IPv6 sockets share ports with IPv4 ones.
TEST(Udp6Netns, BindingRules)
{
	UDP6_PEER_UP(p);
	struct bind_case {
		const char *name;
		sock6 first;
		const char *first_addr;
		sock6 second;
		const char *second_addr;
		int want;
	} cases[] = {
		{"IPv6 wildcard twice", S6, "::", S6, "::", SYS_EADDRINUSE},
		{"reuse-port on both", PORT6, "::", PORT6, "::", 0},
		{"reuse-port on the second only", S6, "::", PORT6, "::", SYS_EADDRINUSE},
		{"an address, then the wildcard", S6, "2001:db8::1", S6, "::", SYS_EADDRINUSE},
		{"the wildcard, then an address", S6, "::", S6, "2001:db8::1", SYS_EADDRINUSE},
		{"an address of no interface", S6, "2001:db8::1", S6, "2001:db8::7", SYS_EADDRNOTAVAIL},
		{"a group with reuse-address", ADDR6, "ff02::9", ADDR6, "ff02::9", 0},
		{"a group without reuse", S6, "ff02::9", S6, "ff02::9", SYS_EADDRINUSE},
		{"IPv6-only, then the dual wildcard", ONLY6, "::", S6, "::", SYS_EADDRINUSE},
		{"IPv4 wildcard, then IPv6 wildcard", S4, "0.0.0.0", S6, "::", 0},
		{"IPv4 address, then IPv6 wildcard", S4, "192.0.2.1", S6, "::", SYS_EADDRINUSE},
		{"IPv4 address, then IPv6-only wildcard", S4, "192.0.2.1", ONLY6, "::", 0},
		{"IPv6 wildcard, then IPv4 wildcard", S6, "::", S4, "0.0.0.0", 0},
		{"IPv6 wildcard, then IPv4 address", S6, "::", S4, "192.0.2.1", SYS_EADDRINUSE},
		{"IPv4-mapped address, then the IPv4 address", S6, "::ffff:192.0.2.1", S4, "192.0.2.1", SYS_EADDRINUSE},
		{"IPv4-mapped address on an IPv6-only socket", S6, "::", ONLY6, "::ffff:192.0.2.1", SYS_EADDRNOTAVAIL},
	};
	uint16_t port = 41500;
	for (const auto &bc : cases) {
		port++;
		int a = opened6(p.c, bc.first), b = opened6(p.c, bc.second);
		ASSERT_GE(a, 0) << bc.name;
		ASSERT_GE(b, 0) << bc.name;
		EXPECT_EQ(bound6(p.c, a, bc.first, bc.first_addr, port), 0) << bc.name;
		EXPECT_EQ(bound6(p.c, b, bc.second, bc.second_addr, port), bc.want) << bc.name;
		so_close(p.c, a);
		so_close(p.c, b);
	}

	// Requests the rules refuse on one socket.
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	sin4 short_sa = sin_of("0.0.0.0", 42001);
	EXPECT_EQ(so_bind(p.c, fd, &short_sa), SYS_EINVAL) << "a 16-byte address";
	sin6 wrong = sin6_of("::", 42001);
	wrong.family = SYS_AF_INET;
	EXPECT_EQ(so_bind(p.c, fd, &wrong, 28), SYS_EAFNOSUPPORT);
	EXPECT_EQ(so_connect(p.c, fd, sin6_of("2001:db8::2", 0)), SYS_EADDRNOTAVAIL) << "port 0";
	sin6 any = sin6_of("::", 0);
	ASSERT_EQ(so_bind(p.c, fd, &any, 28), 0);
	sin6 got;
	ASSERT_EQ(so_getsockname(p.c, fd, got), 0);
	EXPECT_GE(port_of(got), 49160) << "an automatic port";
	EXPECT_EQ(so_bind(p.c, fd, &any, 28), SYS_EINVAL) << "bound already";
	EXPECT_EQ(so_sendto(p.c, fd, "x", &short_sa), SYS_EINVAL) << "a send to a 16-byte address";
	so_close(p.c, fd);
	// A refused bind leaves the socket able to carry IPv4; one bound to an
	// IPv6 address cannot connect to an IPv4 peer.
	fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	sin6 none = sin6_of("2001:db8::7", 42002);
	EXPECT_EQ(so_bind(p.c, fd, &none, 28), SYS_EADDRNOTAVAIL);
	sin6 mapped = sin6_of("::ffff:192.0.2.2", 42003);
	EXPECT_EQ(so_sendto(p.c, fd, "x", &mapped), 0) << "still IPv4 after a refused bind";
	so_close(p.c, fd);
	fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	sin6 six = sin6_of("2001:db8::1", 42004);
	ASSERT_EQ(so_bind(p.c, fd, &six, 28), 0);
	EXPECT_EQ(so_connect(p.c, fd, mapped), SYS_EINVAL);
	EXPECT_EQ(so_sendto(p.c, fd, "x", &mapped), SYS_EINVAL);
	so_close(p.c, fd);
	// and one bound to an IPv4-mapped address has no IPv6 peer
	fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	sin6 four = sin6_of("::ffff:192.0.2.1", 42005);
	ASSERT_EQ(so_bind(p.c, fd, &four, 28), 0);
	sin6 v6peer = sin6_of("2001:db8::2", 42006);
	EXPECT_EQ(so_sendto(p.c, fd, "x", &v6peer), SYS_EINVAL);
	EXPECT_EQ(so_connect(p.c, fd, v6peer), SYS_EINVAL);
	EXPECT_EQ(so_sendto(p.c, fd, "x", &mapped), 0);
	so_close(p.c, fd);
	// A range of one port gives none, and the socket stays unbound.
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ip.portrange.first", 50000), 0);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ip.portrange.last", 50000), 0);
	fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	EXPECT_EQ(so_bind(p.c, fd, &any, 28), SYS_EADDRNOTAVAIL);
	ASSERT_EQ(so_getsockname(p.c, fd, got), 0);
	EXPECT_EQ(addr_of(got), "::");
	EXPECT_EQ(port_of(got), 0);
	so_close(p.c, fd);

	// A raw socket takes any address of its family, and no port.
	int r = so_socket(p.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMPV6, SYS_AF_INET6);
	EXPECT_EQ(so_bind(p.c, r, &short_sa), SYS_EINVAL);
	EXPECT_EQ(so_bind(p.c, r, &wrong, 28), SYS_EADDRNOTAVAIL);
	sin6 raw_ok = sin6_of("2001:db8::1", 0);
	EXPECT_EQ(so_bind(p.c, r, &raw_ok, 28), 0);
	EXPECT_EQ(so_sendto(p.c, r, std::string(8, '\0'), &short_sa), SYS_EINVAL);
	so_close(p.c, r);
}

// The kernel's IPv6 socket sends to a Linux socket, which answers; then
// the same once connected, which also fixes the source; a connected
// socket hears only its peer, and a socket bound to the address hears
// anyone.
TEST(Udp6Netns, DatagramsBothWays)
{
	UDP6_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	ASSERT_GE(fd, 0);
	sin6 me = sin6_of("::", 5000);
	ASSERT_EQ(so_bind(p.c, fd, &me, 28), 0);
	auto before = p.stats<udpstat_t>("net.inet.udp.stats");
	bg_peer echo(p, "echo 2001:db8::2 6000 2");
	ASSERT_EQ(echo.line(), "ready");
	sin6 linux_sock = sin6_of("2001:db8::2", 6000);
	ASSERT_EQ(so_sendto(p.c, fd, "hello", &linux_sock), 0) << slurp(p.console);
	ASSERT_TRUE(so_readable(p.c, fd, 10000)) << slurp(p.console);
	sin6 from;
	EXPECT_EQ(so_recvfrom<sin6>(p.c, fd, &from), "re-hello");
	EXPECT_EQ(from.family, SYS_AF_INET6);
	EXPECT_EQ(addr_of(from), "2001:db8::2");
	EXPECT_EQ(port_of(from), 6000);

	ASSERT_EQ(so_connect(p.c, fd, linux_sock), 0);
	sin6 local;
	ASSERT_EQ(so_getsockname(p.c, fd, local), 0);
	EXPECT_EQ(addr_of(local), "2001:db8::1");
	EXPECT_EQ(port_of(local), 5000);
	EXPECT_EQ(so_sendto(p.c, fd, "x", &linux_sock), SYS_EISCONN);
	ASSERT_EQ(so_sendto(p.c, fd, "again", nullptr), 0);
	ASSERT_TRUE(so_readable(p.c, fd, 10000));
	EXPECT_EQ(so_recvfrom<sin6>(p.c, fd, &from), "re-again");
	EXPECT_EQ(echo.line(), "got 2001:db8::1:5000:hello 2001:db8::1:5000:again");

	EXPECT_EQ(peer(p, "send 2001:db8::2 6001 2001:db8::1 5000 stranger"), "sent");
	EXPECT_EQ(peer(p, "send 2001:db8::2 6000 2001:db8::1 5000 friend"), "sent");
	ASSERT_TRUE(so_readable(p.c, fd, 10000));
	EXPECT_EQ(so_recvfrom<sin6>(p.c, fd, &from), "friend");
	EXPECT_FALSE(so_readable(p.c, fd, 200));

	// Bound to the address; asked to, it gets the IPv6 and UDP headers.
	int fd2 = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	sin6 bound = sin6_of("2001:db8::1", 5005);
	ASSERT_EQ(so_bind(p.c, fd2, &bound, 28), 0);
	EXPECT_EQ(peer(p, "send 2001:db8::2 6002 2001:db8::1 5005 unasked"), "sent");
	ASSERT_TRUE(so_readable(p.c, fd2, 10000));
	EXPECT_EQ(so_recvfrom<sin6>(p.c, fd2, &from), "unasked");
	EXPECT_EQ(port_of(from), 6002);
	ASSERT_EQ(so_setint(p.c, fd2, SYS_IPPROTO_UDP, SYS_UDP_OPT_RECVHDR, 1), 0);
	EXPECT_EQ(peer(p, "send 2001:db8::2 6002 2001:db8::1 5005 headers"), "sent");
	ASSERT_TRUE(so_readable(p.c, fd2, 10000));
	std::string whole = so_recvfrom<sin6>(p.c, fd2, &from);
	ASSERT_EQ(whole.size(), 48u + 7u);
	EXPECT_EQ((uint8_t)whole[0] >> 4, 6);
	EXPECT_EQ((uint8_t)whole[6], SYS_IPPROTO_UDP);
	EXPECT_EQ(whole.substr(40, 2), std::string("\x17\x72", 2)) << "source port 6002";
	EXPECT_EQ(whole.substr(48), "headers");
	auto after = p.stats<udpstat_t>("net.inet.udp.stats");
	EXPECT_EQ(after.c[UDPS_OPACKETS] - before.c[UDPS_OPACKETS], 2u);
	EXPECT_EQ(after.c[UDPS_IPACKETS] - before.c[UDPS_IPACKETS], 6u);
	so_close(p.c, fd);
	so_close(p.c, fd2);
}

// An IPv6 socket bound to :: also carries IPv4: senders appear as
// IPv4-mapped addresses, and a send to one leaves as IPv4. With V6ONLY it
// carries IPv6 alone.
TEST(Udp6Netns, Ipv4ThroughMappedAddresses)
{
	UDP6_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	sin6 me = sin6_of("::", 5010);
	ASSERT_EQ(so_bind(p.c, fd, &me, 28), 0);
	EXPECT_EQ(peer(p, "send 192.0.2.2 6010 192.0.2.1 5010 four"), "sent");
	ASSERT_TRUE(so_readable(p.c, fd, 10000)) << slurp(p.console);
	sin6 from;
	EXPECT_EQ(so_recvfrom<sin6>(p.c, fd, &from), "four");
	EXPECT_EQ(from.len, 28);
	EXPECT_EQ(addr_of(from), "::ffff:192.0.2.2");
	EXPECT_EQ(port_of(from), 6010);

	bg_peer echo(p, "echo 192.0.2.2 6011 1");
	ASSERT_EQ(echo.line(), "ready");
	sin6 to = sin6_of("::ffff:192.0.2.2", 6011);
	ASSERT_EQ(so_sendto(p.c, fd, "mapped", &to), 0) << slurp(p.console);
	ASSERT_TRUE(so_readable(p.c, fd, 10000));
	EXPECT_EQ(so_recvfrom<sin6>(p.c, fd, &from), "re-mapped");
	EXPECT_EQ(addr_of(from), "::ffff:192.0.2.2");
	EXPECT_EQ(echo.line(), "got 192.0.2.1:5010:mapped");

	// Connected to a mapped address, the socket is IPv4's; its name says so.
	int c4 = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	ASSERT_EQ(so_connect(p.c, c4, sin6_of("::ffff:192.0.2.2", 6012)), 0);
	sin6 local;
	local.len = local.family = 0;
	ASSERT_EQ(so_getsockname(p.c, c4, local), 0);
	EXPECT_EQ(addr_of(local), "::ffff:192.0.2.1");
	EXPECT_EQ(local.len, 28);
	EXPECT_EQ(local.family, SYS_AF_INET6);

	int only = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	ASSERT_EQ(so_setint(p.c, only, SYS_IPPROTO_IPV6, SYS_IPV6_V6ONLY, 1), 0);
	sin6 o = sin6_of("::", 5013);
	ASSERT_EQ(so_bind(p.c, only, &o, 28), 0);
	EXPECT_EQ(so_sendto(p.c, only, "x", &to), SYS_EINVAL) << "V6ONLY sends no IPv4";
	EXPECT_EQ(peer(p, "send 192.0.2.2 6013 192.0.2.1 5013 four"), "sent");
	EXPECT_EQ(peer(p, "send 2001:db8::2 6013 2001:db8::1 5013 six"), "sent");
	ASSERT_TRUE(so_readable(p.c, only, 10000));
	EXPECT_EQ(so_recvfrom<sin6>(p.c, only, &from), "six");
	EXPECT_FALSE(so_readable(p.c, only, 200));
	so_close(p.c, fd);
	so_close(p.c, c4);
	so_close(p.c, only);
}

// Hand-made datagrams from Linux: the good ones arrive; a wrong checksum,
// a UDP length past the packet or below the header, no checksum (which
// IPv6 does not allow) and a datagram shorter than its header are counted
// and dropped; a port nobody has is counted and answered with an ICMPv6
// port unreachable.
TEST(Udp6Netns, BadDatagramsDroppedAndCounted)
{
	UDP6_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	sin6 me = sin6_of("::", 5001);
	ASSERT_EQ(so_bind(p.c, fd, &me, 28), 0);
	auto before = p.stats<udpstat_t>("net.inet.udp.stats");
	ASSERT_EQ(peer(p, "raw6 2001:db8::2 2001:db8::1 5001 good1 badsum truncated short nosum stub good2"), "sent");
	auto after = stats_when(p, "net.inet.udp.stats", before, UDPS_IPACKETS, 6);
	after = stats_when(p, "net.inet.udp.stats", before, UDPS_HDROPS, 1);
	EXPECT_EQ(after.c[UDPS_IPACKETS] - before.c[UDPS_IPACKETS], 6u);
	EXPECT_EQ(after.c[UDPS_HDROPS] - before.c[UDPS_HDROPS], 1u);
	EXPECT_EQ(after.c[UDPS_BADSUM] - before.c[UDPS_BADSUM], 1u);
	EXPECT_EQ(after.c[UDPS_BADLEN] - before.c[UDPS_BADLEN], 2u);
	EXPECT_EQ(after.c[UDPS_NOSUM] - before.c[UDPS_NOSUM], 1u);
	std::vector<std::string> got;
	while (so_readable(p.c, fd, got.size() < 2 ? 5000 : 300))
		got.push_back(so_recvfrom<sin6>(p.c, fd, nullptr));
	EXPECT_EQ(got, (std::vector<std::string>{"good1", "good2"}));

	before = after;
	auto icmp = p.stats<icmp6stat_t>("net.inet6.icmp6.stats");
	ASSERT_EQ(peer(p, "raw6 2001:db8::2 2001:db8::1 5999 good"), "sent");
	after = stats_when(p, "net.inet.udp.stats", before, UDPS_NOPORT, 1);
	EXPECT_EQ(after.c[UDPS_NOPORT] - before.c[UDPS_NOPORT], 1u);
	auto icmp_after = stats_when(p, "net.inet6.icmp6.stats", icmp, ICMP6S_OUT + 1, 1);
	EXPECT_EQ(icmp_after.c[ICMP6S_OUT + 1] - icmp.c[ICMP6S_OUT + 1], 1u) << "a destination unreachable sent";
	so_close(p.c, fd);
}

// A raw ICMPv6 socket pings Linux: the kernel fills the checksum, Linux
// answers, and the reply comes back to the socket without its IPv6 header.
TEST(Raw6Netns, IcmpSocketPingsLinux)
{
	UDP6_PEER_UP(p);
	int r = so_socket(p.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMPV6, SYS_AF_INET6);
	ASSERT_GE(r, 0);
	auto before = p.stats<icmp6stat_t>("net.inet6.icmp6.stats");
	// type 128, code 0, checksum left 0, identifier 0x4b36, sequence 1
	std::string req("\x80\x00\x00\x00\x4b\x36\x00\x01payload", 15);
	sin6 to = sin6_of("2001:db8::2", 0);
	ASSERT_EQ(so_sendto(p.c, r, req, &to), 0) << slurp(p.console);
	std::string reply;
	sin6 from;
	// Other ICMPv6 messages (neighbour discovery) may come first.
	for (int i = 0; i < 20 && so_readable(p.c, r, 10000); i++) {
		std::string m = so_recvfrom<sin6>(p.c, r, &from);
		if (!m.empty() && (uint8_t)m[0] == 129) {
			reply = m;
			break;
		}
	}
	ASSERT_EQ(reply.size(), req.size()) << slurp(p.console);
	EXPECT_EQ(addr_of(from), "2001:db8::2");
	EXPECT_EQ(reply.substr(4), req.substr(4)) << "identifier, sequence and data come back";
	auto after = p.stats<icmp6stat_t>("net.inet6.icmp6.stats");
	EXPECT_EQ(after.c[ICMP6S_OUT + 128] - before.c[ICMP6S_OUT + 128], 1u);
	EXPECT_GE(after.c[ICMP6S_IN + 129] - before.c[ICMP6S_IN + 129], 1u);

	// A filter that passes nothing keeps the next reply away.
	std::string none(32, '\0');
	ASSERT_EQ(p.c.call(CALL_setsockopt, {libsyscall::arg::value_of((uint32_t)r), libsyscall::arg::value_of(SYS_IPPROTO_ICMPV6),
				  libsyscall::arg::value_of(SYS_ICMP6_FILTER), libsyscall::arg::in(none.data(), 32),
				  libsyscall::arg::value_of(32)})
		      .error,
	    0);
	ASSERT_EQ(so_sendto(p.c, r, req, &to), 0);
	auto later = stats_when(p, "net.inet6.icmp6.stats", after, ICMP6S_IN + 129, 1);
	EXPECT_GE(later.c[ICMP6S_IN + 129] - after.c[ICMP6S_IN + 129], 1u);
	EXPECT_FALSE(so_readable(p.c, r, 300));
	so_close(p.c, r);
}

// Raw sockets of a protocol of their own, both ways: the kernel's packet
// reaches a Linux raw socket, Linux's reaches the kernel's socket (one
// asking for a checksum it verifies drops a bad one), and a protocol
// nobody has is answered with a parameter problem.
TEST(Raw6Netns, ProtocolOfTheirOwnBothWays)
{
	UDP6_PEER_UP(p);
	int r = so_socket(p.c, SYS_SOCK_RAW, 253, SYS_AF_INET6);
	ASSERT_GE(r, 0);
	bg_script listen(p, "ip6_peer.py", "raw_listen 253 5");
	ASSERT_EQ(listen.line(), "ready");
	auto rbefore = p.stats<rip6stat_t>("net.inet6.ip6.rip6stats");
	sin6 to = sin6_of("2001:db8::2", 0);
	ASSERT_EQ(so_sendto(p.c, r, "to-linux", &to), 0) << slurp(p.console);
	EXPECT_EQ(listen.line(), "got 2001:db8::1 to-linux");
	EXPECT_EQ(p.stats<rip6stat_t>("net.inet6.ip6.rip6stats").c[RIP6S_OPACKETS] - rbefore.c[RIP6S_OPACKETS], 1u);

	EXPECT_EQ(p.peer_script("ip6_peer.py", "raw_send 2001:db8::1 253 to-kernel"), "sent");
	ASSERT_TRUE(so_readable(p.c, r, 10000)) << slurp(p.console);
	sin6 from;
	EXPECT_EQ(so_recvfrom<sin6>(p.c, r, &from), "to-kernel");
	EXPECT_EQ(addr_of(from), "2001:db8::2");

	// The checksum's two bytes must lie inside what is sent.
	ASSERT_EQ(so_setint(p.c, r, SYS_IPPROTO_IPV6, SYS_IPV6_CHECKSUM, 2), 0);
	EXPECT_EQ(so_sendto(p.c, r, "abc", &to), SYS_EINVAL) << "offset 2 of 3 bytes";
	EXPECT_EQ(so_sendto(p.c, r, "abcd", &to), 0);
	// With a checksum at offset 0 the kernel checks it: Linux's packet
	// carries none.
	ASSERT_EQ(so_setint(p.c, r, SYS_IPPROTO_IPV6, SYS_IPV6_CHECKSUM, 0), 0);
	auto mid = p.stats<rip6stat_t>("net.inet6.ip6.rip6stats");
	EXPECT_EQ(p.peer_script("ip6_peer.py", "raw_send 2001:db8::1 253 unsummed"), "sent");
	auto after = stats_when(p, "net.inet6.ip6.rip6stats", mid, RIP6S_BADSUM, 1);
	EXPECT_EQ(after.c[RIP6S_ISUM] - mid.c[RIP6S_ISUM], 1u);
	EXPECT_EQ(after.c[RIP6S_BADSUM] - mid.c[RIP6S_BADSUM], 1u);
	EXPECT_FALSE(so_readable(p.c, r, 300));

	auto icmp = p.stats<icmp6stat_t>("net.inet6.icmp6.stats");
	EXPECT_EQ(p.peer_script("ip6_peer.py", "raw_send 2001:db8::1 252 nobody"), "sent");
	auto none = stats_when(p, "net.inet6.ip6.rip6stats", after, RIP6S_NOSOCK, 1);
	EXPECT_EQ(none.c[RIP6S_NOSOCK] - after.c[RIP6S_NOSOCK], 1u);
	EXPECT_GE(none.c[RIP6S_IPACKETS] - rbefore.c[RIP6S_IPACKETS], 3u);
	auto icmp_after = stats_when(p, "net.inet6.icmp6.stats", icmp, ICMP6S_OUT + 4, 1);
	EXPECT_EQ(icmp_after.c[ICMP6S_OUT + 4] - icmp.c[ICMP6S_OUT + 4], 1u) << "a parameter problem sent";

	// Sent to the kernel's own address, the packet comes back to the raw
	// sockets of its protocol.
	int r2 = so_socket(p.c, SYS_SOCK_RAW, 254, SYS_AF_INET6);
	ASSERT_GE(r2, 0);
	sin6 self = sin6_of("2001:db8::1", 0);
	ASSERT_EQ(so_sendto(p.c, r2, "to-self", &self), 0) << slurp(p.console);
	ASSERT_TRUE(so_readable(p.c, r2, 10000)) << slurp(p.console);
	EXPECT_EQ(so_recvfrom<sin6>(p.c, r2, &from), "to-self");
	EXPECT_EQ(addr_of(from), "2001:db8::1");
	so_close(p.c, r2);
	so_close(p.c, r);
}

// IPv6 options of a UDP socket reach the wire: the hop limit and traffic
// class set on the socket, and a hop limit one send's control message
// gives; the socket reads its options back.
TEST(Udp6Netns, SocketOptionsShapeTheDatagrams)
{
	UDP6_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IPV6, SYS_IPV6_UNICAST_HOPS, 7), 0);
	ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IPV6, SYS_IPV6_TCLASS, 0x20), 0);
	int32_t v = 0;
	ASSERT_EQ(so_getint(p.c, fd, SYS_IPPROTO_IPV6, SYS_IPV6_UNICAST_HOPS, &v), 0);
	EXPECT_EQ(v, 7);
	EXPECT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IPV6, SYS_IPV6_UNICAST_HOPS, 256), SYS_EINVAL);
	bg_peer hops(p, "hops 2001:db8::2 6020 2");
	ASSERT_EQ(hops.line(), "ready");
	ASSERT_EQ(so_connect(p.c, fd, sin6_of("2001:db8::2", 6020)), 0);
	ASSERT_EQ(so_sendto(p.c, fd, "sticky", nullptr), 0) << slurp(p.console);
	// [length 16][level][hop limit][9]
	std::vector<uint8_t> cm(16, 0);
	le32enc(cm.data(), 16);
	le32enc(cm.data() + 4, SYS_IPPROTO_IPV6);
	le32enc(cm.data() + 8, SYS_IPV6_HOPLIMIT);
	le32enc(cm.data() + 12, 9);
	ASSERT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, "cmsg", cm), 0) << slurp(p.console);
	EXPECT_EQ(hops.line(), "got sticky:7:32 cmsg:9:32");
	// A hop limit past 255 in a control message is refused.
	le32enc(cm.data() + 12, 300);
	EXPECT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, "bad", cm), SYS_EINVAL);
	so_close(p.c, fd);
}

// A datagram longer than the link's MTU leaves in fragments, unless the
// socket forbids fragments: then the send fails with EMSGSIZE and what
// fits still goes.
TEST(Udp6Netns, DontFragmentRefusesWhatTheLinkCannotCarry)
{
	UDP6_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	ASSERT_GE(fd, 0);
	bg_peer sizes(p, "sizes 2001:db8::2 6030 3");
	ASSERT_EQ(sizes.line(), "ready");
	ASSERT_EQ(so_connect(p.c, fd, sin6_of("2001:db8::2", 6030)), 0);
	const std::string big(2000, 'b'), small(1000, 's');
	ASSERT_EQ(so_sendto(p.c, fd, big, nullptr), 0) << slurp(p.console);
	ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IPV6, SYS_IPV6_DONTFRAG, 1), 0);
	EXPECT_EQ(so_sendto(p.c, fd, big, nullptr), SYS_EMSGSIZE);
	EXPECT_EQ(so_sendto(p.c, fd, small, nullptr), 0);
	ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IPV6, SYS_IPV6_DONTFRAG, 0), 0);
	EXPECT_EQ(so_sendto(p.c, fd, big, nullptr), 0);
	EXPECT_EQ(sizes.line(), "got 2000 1000 2000");
	so_close(p.c, fd);
}

// A socket's sticky extension headers leave behind the fixed header in the
// order hop-by-hop, destination options for the routing header, routing
// header, destination options, each naming the next, as tshark on Linux's
// end reads them; without a routing header Linux takes the datagram. A
// type-0 routing header sends the packet to its first address and lists
// the final destination last.
TEST(Udp6Netns, StickyExtensionHeadersInOrder)
{
	UDP6_PEER_UP(p);
	tshark_capture cap(p.ns, "k4tap",
	    "-n -Y 'ipv6.src == 2001:db8::1 && ipv6.nxt == 0 && udp && !icmpv6' -T fields -E separator=@ -e ipv6.dst -e ipv6.plen "
	    "-e ipv6.hopopts.nxt -e ipv6.dstopts.nxt -e ipv6.routing.nxt -e ipv6.routing.type -e ipv6.routing.segleft "
	    "-e ipv6.routing.src.addr -e udp.dstport",
	    p.tmp.path + "/ext.txt");
	if (!cap.on())
		GTEST_SKIP() << "no tshark";
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	ASSERT_GE(fd, 0);
	const std::vector<uint8_t> hbh = {0, 0, 1, 4, 0, 0, 0, 0};                // PadN
	const std::vector<uint8_t> dst = {0, 0, 0x1e, 4, 0xaa, 0xbb, 0xcc, 0xdd};  // skipped when unknown
	ASSERT_EQ(so_setbytes(p.c, fd, SYS_IPPROTO_IPV6, SYS_IPV6_HOPOPTS, hbh), 0);
	ASSERT_EQ(so_setbytes(p.c, fd, SYS_IPPROTO_IPV6, SYS_IPV6_DSTOPTS, dst), 0);
	ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IPV6, SYS_IPV6_TCLASS, 0x20), 0);
	bg_peer hops(p, "hops 2001:db8::2 6030 1");
	ASSERT_EQ(hops.line(), "ready");
	sin6 to = sin6_of("2001:db8::2", 6030);
	ASSERT_EQ(so_sendto(p.c, fd, "ext", &to), 0) << slurp(p.console);
	EXPECT_EQ(hops.line(), "got ext:64:32") << "checksum, length and class survive the headers";
	// The routing header, with options for its hops.
	std::vector<uint8_t> rh = {0, 2, 0, 1, 0, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
	ASSERT_EQ(so_setbytes(p.c, fd, SYS_IPPROTO_IPV6, SYS_IPV6_RTHDR, rh), 0);
	ASSERT_EQ(so_setbytes(p.c, fd, SYS_IPPROTO_IPV6, SYS_IPV6_RTHDRDSTOPTS, hbh), 0);
	sin6 far = sin6_of("2001:db8::99", 6031);
	ASSERT_EQ(so_sendto(p.c, fd, "routed", &far), 0) << slurp(p.console);
	auto seen = cap.lines_when([](const std::vector<std::string> &l) { return l.size() >= 2; });
	ASSERT_EQ(seen.size(), 2u) << cap.text();
	// Payload: 8 + 8 + 8 (UDP) + 3 bytes; then 8 + 8 + 24 + 8 + 8 + 6.
	EXPECT_EQ(seen[0], "2001:db8::2@27@60@17@@@@@6030");
	EXPECT_EQ(seen[1], "2001:db8::2@62@60@43,17@60@0@1@2001:db8::99@6031");
	so_close(p.c, fd);
}

// With the incoming-interface switch on, a socket that asks for the check
// drops datagrams from a source its receiving unit does not reach, and
// counts them; off, they arrive.
TEST(Udp6Netns, IncomingInterfaceCheck)
{
	UDP6_PEER_UP(p);
	ASSERT_EQ(p.exec("ip addr add 198.51.100.5/32 dev k4tap"), 0);
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8:1::5/128 dev k4tap nodad"), 0);
	int u4 = so_socket(p.c, SYS_SOCK_DGRAM, 0), u6 = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	sin4 a4 = sin_of("0.0.0.0", 5030);
	sin6 a6 = sin6_of("::", 5031);
	ASSERT_EQ(so_bind(p.c, u4, &a4), 0);
	ASSERT_EQ(so_setint(p.c, u6, SYS_IPPROTO_IPV6, SYS_IPV6_V6ONLY, 1), 0);
	ASSERT_EQ(so_bind(p.c, u6, &a6, 28), 0);
	ASSERT_EQ(so_setint(p.c, u4, SYS_IPPROTO_IP, SYS_IP_IIF_CHECK, 1), 0);
	ASSERT_EQ(so_setint(p.c, u6, SYS_IPPROTO_IPV6, SYS_IPV6_IIF_CHECK, 1), 0);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ip.ip_iif_restrict", 1), 0);
	struct iif_case {
		const char *src, *dst;
		int fd;
		bool arrives;
	} cases[] = {
		{"192.0.2.2", "192.0.2.1", u4, true},
		{"198.51.100.5", "192.0.2.1", u4, false},
		{"2001:db8::2", "2001:db8::1", u6, true},
		{"2001:db8:1::5", "2001:db8::1", u6, false},
	};
	for (const iif_case &ic : cases) {
		bool v6 = ic.fd == u6;
		auto ip4 = p.stats<ipstat_t>("net.inet.ip.stats");
		uint64_t mism6 = p.stats<ip6stat_t>("net.inet6.ip6.stats").c[IP6S_IFMISMATCH];
		std::string port = v6 ? "5031" : "5030";
		ASSERT_EQ(peer(p, std::string("send ") + ic.src + " 6030 " + ic.dst + " " + port + " iif"), "sent");
		EXPECT_EQ(so_readable(p.c, ic.fd, ic.arrives ? 10000 : 500), ic.arrives) << ic.src;
		if (ic.arrives) {
			EXPECT_EQ(so_recvfrom<sin6>(p.c, ic.fd, nullptr), "iif");
		}
		uint64_t counted = v6 ? p.stats<ip6stat_t>("net.inet6.ip6.stats").c[IP6S_IFMISMATCH] - mism6
				      : p.stats<ipstat_t>("net.inet.ip.stats").c[IPS_IFMISMATCH] - ip4.c[IPS_IFMISMATCH];
		EXPECT_EQ(counted, ic.arrives ? 0u : 1u) << ic.src;
	}
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ip.ip_iif_restrict", 0), 0);
	ASSERT_EQ(peer(p, "send 198.51.100.5 6030 192.0.2.1 5030 open"), "sent");
	ASSERT_TRUE(so_readable(p.c, u4, 10000));
	EXPECT_EQ(so_recvfrom(p.c, u4, nullptr), "open");
	so_close(p.c, u4);
	so_close(p.c, u6);
}

// Linux answers a datagram to a closed port with a port unreachable: a
// connected socket learns it as its error, an unconnected one is not told.
TEST(Udp6Netns, PortUnreachableReachesConnectedSocket)
{
	UDP6_PEER_UP(p);
	int unconnected = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	int connected = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	sin6 closed = sin6_of("2001:db8::2", 6999);
	ASSERT_EQ(so_connect(p.c, connected, closed), 0);
	auto before = p.stats<icmp6stat_t>("net.inet6.icmp6.stats");
	ASSERT_EQ(so_sendto(p.c, connected, "nobody", nullptr), 0);
	ASSERT_TRUE(so_readable(p.c, connected, 10000)) << "the error wakes the reader";
	int error = 0;
	so_recvfrom<sin6>(p.c, connected, nullptr, &error);
	EXPECT_EQ(error, SYS_ECONNREFUSED);
	EXPECT_GE(p.stats<icmp6stat_t>("net.inet6.icmp6.stats").c[ICMP6S_IN + 1], before.c[ICMP6S_IN + 1] + 1);
	// Linux answers an unreachable port once a second at most.
	std::this_thread::sleep_for(std::chrono::milliseconds(1100));
	ASSERT_EQ(so_sendto(p.c, unconnected, "nobody", &closed), 0);
	auto later = stats_when(p, "net.inet6.icmp6.stats", before, ICMP6S_IN + 1, 2);
	EXPECT_GE(later.c[ICMP6S_IN + 1] - before.c[ICMP6S_IN + 1], 2u);
	EXPECT_FALSE(so_readable(p.c, unconnected, 300));
	so_recvfrom<sin6>(p.c, unconnected, nullptr, &error);
	EXPECT_EQ(error, SYS_EAGAIN);
	so_close(p.c, connected);
	so_close(p.c, unconnected);
}

// A datagram to the all-nodes group reaches every socket sharing its port;
// a burst too big for a small receive buffer is dropped in part and
// counted.
TEST(Udp6Netns, GroupDeliveryAndFullBuffer)
{
	UDP6_PEER_UP(p);
	int a = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6), b = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	int lone = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	for (int fd : {a, b})
		ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_REUSEPORT, 1), 0);
	sin6 shared = sin6_of("::", 5060), other = sin6_of("::", 5061);
	ASSERT_EQ(so_bind(p.c, a, &shared, 28), 0);
	ASSERT_EQ(so_bind(p.c, b, &shared, 28), 0);
	ASSERT_EQ(so_bind(p.c, lone, &other, 28), 0);
	ASSERT_EQ(peer(p, "send 2001:db8::2 6060 ff02::1%k4tap 5060 everyone"), "sent");
	for (int fd : {a, b}) {
		ASSERT_TRUE(so_readable(p.c, fd, 10000)) << slurp(p.console);
		EXPECT_EQ(so_recvfrom<sin6>(p.c, fd, nullptr), "everyone");
	}
	EXPECT_FALSE(so_readable(p.c, lone, 300));

	ASSERT_EQ(so_setint(p.c, lone, SYS_SOL_SOCKET, SYS_SO_RCVBUF, 4096), 0);
	auto before = p.stats<udpstat_t>("net.inet.udp.stats");
	const int n = 30;
	std::string kinds;
	for (int i = 0; i < n; i++)
		kinds += " burst" + std::to_string(i) + std::string(400, 'x');
	ASSERT_EQ(peer(p, "raw6 2001:db8::2 2001:db8::1 5061" + kinds), "sent");
	auto after = stats_when(p, "net.inet.udp.stats", before, UDPS_IPACKETS, n);
	uint32_t full = after.c[UDPS_FULLSOCK] - before.c[UDPS_FULLSOCK];
	int got = 0;
	while (so_readable(p.c, lone, 300)) {
		so_recvfrom<sin6>(p.c, lone, nullptr);
		got++;
	}
	EXPECT_GT(full, 0u);
	EXPECT_GT(got, 0);
	EXPECT_EQ(got + (int)full, n);
	so_close(p.c, a);
	so_close(p.c, b);
	so_close(p.c, lone);
}

// A socket joins a group on the unit its peer's link-local datagram named
// (the sender's scope); the group's datagrams reach it while it is a
// member, and not before or after.
TEST(Udp6Netns, GroupMembershipThroughTheSocket)
{
	UDP6_PEER_UP(p);
	ASSERT_EQ(p.exec("ip -6 addr add fe80::2/64 dev k4tap nodad"), 0);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	sin6 me = sin6_of("::", 5070);
	ASSERT_EQ(so_bind(p.c, fd, &me, 28), 0);
	ASSERT_EQ(peer(p, "send fe80::2%k4tap 6070 2001:db8::1 5070 scope"), "sent");
	ASSERT_TRUE(so_readable(p.c, fd, 10000)) << slurp(p.console);
	sin6 from;
	EXPECT_EQ(so_recvfrom<sin6>(p.c, fd, &from), "scope");
	EXPECT_EQ(addr_of(from), "fe80::2");
	uint32_t unit = le32dec(from.scope);
	ASSERT_NE(unit, 0u) << "a link-local sender names its unit";
	// [group 16][unit 4]
	std::vector<uint8_t> mreq(20, 0);
	inet_pton(AF_INET6, "ff05::1:3", mreq.data());
	le32enc(mreq.data() + 16, unit);
	auto setopt = [&](int name) {
		return p.c.call(CALL_setsockopt, {libsyscall::arg::value_of((uint32_t)fd), libsyscall::arg::value_of(SYS_IPPROTO_IPV6),
					      libsyscall::arg::value_of((uint32_t)name), libsyscall::arg::in(mreq.data(), 20),
					      libsyscall::arg::value_of(20)})
		    .error;
	};
	struct step {
		int option;       // 0: none
		int error;
		bool arrives;
	} steps[] = { { 0, 0, false }, { SYS_IPV6_JOIN_GROUP, 0, true }, { SYS_IPV6_JOIN_GROUP, SYS_EADDRINUSE, true },
		{ SYS_IPV6_LEAVE_GROUP, 0, false } };
	int n = 0;
	for (const step &st : steps) {
		if (st.option != 0) {
			EXPECT_EQ(setopt(st.option), st.error) << st.option;
		}
		std::string word = "group" + std::to_string(n++);
		ASSERT_EQ(peer(p, "send 2001:db8::2 6071 ff05::1:3%k4tap 5070 " + word), "sent");
		EXPECT_EQ(so_readable(p.c, fd, st.arrives ? 10000 : 500), st.arrives) << word;
		if (st.arrives) {
			EXPECT_EQ(so_recvfrom<sin6>(p.c, fd, nullptr), word);
		}
	}
	so_close(p.c, fd);
}

// The control messages of a received datagram, by type, from a recvmsg
// control buffer (level 41 only, and the time stamp at level 0xffff).
std::map<int, std::string> cmsgs_of(const std::vector<uint8_t> &c)
{
	std::map<int, std::string> out;
	for (size_t off = 0; off + 12 <= c.size();) {
		uint32_t len = le32dec(c.data() + off);
		if (len < 12 || off + len > c.size())
			break;
		int level = (int)le32dec(c.data() + off + 4), type = (int)le32dec(c.data() + off + 8);
		out[level == 41 ? type : -type] = std::string((const char *)c.data() + off + 12, len - 12);
		off += (len + 3) & ~3u;
	}
	return out;
}

// What a socket asks for with its receive options comes with each
// datagram from Linux: packet-info, hop limit, traffic class, table,
// next header and the destination options; the older form uses the older
// types; a socket that asked for nothing gets no control data.
TEST(Udp6Netns, ReceiveControlMessages)
{
	UDP6_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	ASSERT_GE(fd, 0);
	for (int opt : {SYS_IPV6_RECVPKTINFO, SYS_IPV6_RECVHOPLIMIT, SYS_IPV6_RECVTCLASS, SYS_IPV6_RECVRTBL,
		 SYS_IPV6_RECVNXTHDR, SYS_IPV6_RECVDSTOPTS})
		ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IPV6, opt, 1), 0) << "option " << opt;
	ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_TIMESTAMP, 1), 0);
	sin6 me = sin6_of("::", 5070);
	ASSERT_EQ(so_bind(p.c, fd, &me, 28), 0);
	ASSERT_EQ(peer(p, "sendopts 2001:db8::2 6070 2001:db8::1 5070 9 40 1 asked"), "sent");
	ASSERT_TRUE(so_readable(p.c, fd, 10000)) << slurp(p.console);
	std::string data;
	std::vector<uint8_t> control;
	ASSERT_EQ(bridge_msg::recvmsg(p.c, (uint32_t)fd, &data, &control), 0);
	EXPECT_EQ(data, "asked");
	auto m = cmsgs_of(control);
	ASSERT_EQ(m.count(SYS_IPV6_PKTINFO), 1u) << "packet-info";
	ASSERT_EQ(m[SYS_IPV6_PKTINFO].size(), 20u);
	EXPECT_EQ(m[SYS_IPV6_PKTINFO].substr(0, 16), std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16));
	EXPECT_NE(le32dec((const uint8_t *)m[SYS_IPV6_PKTINFO].data() + 16), 0u) << "the receiving unit";
	ASSERT_EQ(m[SYS_IPV6_HOPLIMIT].size(), 4u);
	EXPECT_EQ(le32dec((const uint8_t *)m[SYS_IPV6_HOPLIMIT].data()), 9u) << "hop limit";
	ASSERT_EQ(m[SYS_IPV6_TCLASS].size(), 4u);
	EXPECT_EQ(le32dec((const uint8_t *)m[SYS_IPV6_TCLASS].data()), 40u) << "traffic class";
	ASSERT_EQ(m[SYS_IPV6_RTBL_INDEX].size(), 4u);
	EXPECT_NE(le32dec((const uint8_t *)m[SYS_IPV6_RTBL_INDEX].data()), 0xffffffffu) << "the table of me0's family";
	EXPECT_EQ(m[SYS_IPV6_RECVNXTHDR], std::string("\x3c", 1)) << "next header: destination options";
	ASSERT_EQ(m[SYS_IPV6_DSTOPTS].size(), 8u) << "the destination-options header";
	EXPECT_EQ(m[SYS_IPV6_DSTOPTS].substr(0, 4), std::string("\x11\x00\x01\x04", 4));
	EXPECT_EQ(m.count(-2), 1u) << "time stamp";
	EXPECT_EQ(m.count(SYS_IPV6_HOPOPTS), 0u) << "no hop-by-hop header came";
	EXPECT_EQ(m.count(SYS_IPV6_RTHDR), 0u);
	// A header longer than a plain buffer holds comes whole.
	ASSERT_EQ(peer(p, "sendopts 2001:db8::2 6070 2001:db8::1 5070 9 40 32 long"), "sent");
	ASSERT_TRUE(so_readable(p.c, fd, 10000)) << slurp(p.console);
	ASSERT_EQ(bridge_msg::recvmsg(p.c, (uint32_t)fd, &data, &control, 0, 192, 1024), 0);
	EXPECT_EQ(data, "long");
	m = cmsgs_of(control);
	ASSERT_EQ(m[SYS_IPV6_DSTOPTS].size(), 256u);
	EXPECT_EQ(m[SYS_IPV6_DSTOPTS].substr(0, 4), std::string("\x11\x1f\x01\xfc", 4));
	EXPECT_EQ(m[SYS_IPV6_HOPLIMIT].size(), 4u);

	// The older form: packet-info and hop limit under types 19 and 20.
	int old = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	ASSERT_EQ(so_setint(p.c, old, SYS_IPPROTO_IPV6, SYS_IPV6_2292PKTINFO, 1), 0);
	ASSERT_EQ(so_setint(p.c, old, SYS_IPPROTO_IPV6, SYS_IPV6_2292HOPLIMIT, 1), 0);
	sin6 me2 = sin6_of("2001:db8::1", 5071);
	ASSERT_EQ(so_bind(p.c, old, &me2, 28), 0);
	ASSERT_EQ(peer(p, "sendopts 2001:db8::2 6071 2001:db8::1 5071 12 0 0 older"), "sent");
	ASSERT_TRUE(so_readable(p.c, old, 10000));
	ASSERT_EQ(bridge_msg::recvmsg(p.c, (uint32_t)old, &data, &control), 0);
	m = cmsgs_of(control);
	EXPECT_EQ(m.count(SYS_IPV6_PKTINFO) + m.count(SYS_IPV6_HOPLIMIT), 0u);
	ASSERT_EQ(m[SYS_IPV6_2292PKTINFO].size(), 20u);
	ASSERT_EQ(m[SYS_IPV6_2292HOPLIMIT].size(), 4u);
	EXPECT_EQ(le32dec((const uint8_t *)m[SYS_IPV6_2292HOPLIMIT].data()), 12u);

	// Nothing asked, nothing given.
	int plain = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	sin6 me3 = sin6_of("::", 5072);
	ASSERT_EQ(so_bind(p.c, plain, &me3, 28), 0);
	ASSERT_EQ(peer(p, "sendopts 2001:db8::2 6072 2001:db8::1 5072 9 40 1 plain"), "sent");
	ASSERT_TRUE(so_readable(p.c, plain, 10000));
	ASSERT_EQ(bridge_msg::recvmsg(p.c, (uint32_t)plain, &data, &control), 0);
	EXPECT_EQ(data, "plain");
	EXPECT_TRUE(control.empty());
	so_close(p.c, fd);
	so_close(p.c, old);
	so_close(p.c, plain);
}

// A packet too big about a datagram of a connected socket: the socket
// that asked for path-MTU notices receives one from the destination,
// holding the destination and the new MTU, and its error; a socket that
// did not ask gets the error only.
TEST(Udp6Netns, PacketTooBigNoticeReachesTheSocketThatAskedForIt)
{
	UDP6_PEER_UP(p);
	int asked = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	int plain = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	ASSERT_GE(asked, 0);
	ASSERT_GE(plain, 0);
	ASSERT_EQ(so_setint(p.c, asked, SYS_IPPROTO_IPV6, SYS_IPV6_RECVPATHMTU, 1), 0);
	sin6 me1 = sin6_of("2001:db8::1", 5080), me2 = sin6_of("2001:db8::1", 5081);
	ASSERT_EQ(so_bind(p.c, asked, &me1, 28), 0);
	ASSERT_EQ(so_bind(p.c, plain, &me2, 28), 0);
	ASSERT_EQ(so_connect(p.c, asked, sin6_of("2001:db8::2", 6080)), 0);
	ASSERT_EQ(so_connect(p.c, plain, sin6_of("2001:db8::2", 6081)), 0);

	ASSERT_EQ(peer(p, "ptb6 2001:db8::2 2001:db8::1 1280 5080 6080"), "sent");
	ASSERT_TRUE(so_readable(p.c, asked, 10000)) << slurp(p.console);
	std::string data;
	std::vector<uint8_t> control;
	std::map<int, std::string> m;
	int errors = 0;
	for (int i = 0; i < 2 && m.count(SYS_IPV6_PATHMTU) == 0; i++) {
		int e = bridge_msg::recvmsg(p.c, (uint32_t)asked, &data, &control, SYS_MSG_DONTWAIT);
		if (e == SYS_EMSGSIZE) {
			errors++;
			continue;
		}
		ASSERT_EQ(e, 0);
		m = cmsgs_of(control);
	}
	ASSERT_EQ(m.count(SYS_IPV6_PATHMTU), 1u) << "the notice";
	EXPECT_TRUE(data.empty()) << "a notice carries no data";
	const std::string &n = m[SYS_IPV6_PATHMTU];
	ASSERT_EQ(n.size(), 32u);
	const uint8_t *b = reinterpret_cast<const uint8_t *>(n.data());
	EXPECT_EQ(b[0], 28) << "the destination's socket address";
	EXPECT_EQ(b[1], SYS_AF_INET6);
	EXPECT_EQ(memcmp(b + 8, "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x02", 16), 0);
	EXPECT_EQ(le32dec(b + 28), 1280u) << "the new path MTU";
	if (errors == 0) {
		int error = 0;
		so_recvfrom<sin6>(p.c, asked, nullptr, &error);
		EXPECT_EQ(error, SYS_EMSGSIZE);
	}

	ASSERT_EQ(peer(p, "ptb6 2001:db8::2 2001:db8::1 1280 5081 6081"), "sent");
	ASSERT_TRUE(so_readable(p.c, plain, 10000));
	EXPECT_EQ(bridge_msg::recvmsg(p.c, (uint32_t)plain, &data, &control, SYS_MSG_DONTWAIT), SYS_EMSGSIZE);
	EXPECT_EQ(bridge_msg::recvmsg(p.c, (uint32_t)plain, &data, &control, SYS_MSG_DONTWAIT), SYS_EAGAIN)
	    << "no notice for a socket that did not ask";
	so_close(p.c, asked);
	so_close(p.c, plain);
}

// Extension headers given with one send (control messages of a raw
// ICMPv6 socket) leave as tshark on Linux's end reads them: hop-by-hop
// options with a router alert, destination options, and a type-0 routing
// header that sends the packet to its listed address with the final
// destination last; an option a receiver would discard is refused with
// EINVAL and never leaves.
TEST(Raw6Netns, ExtensionHeadersOfOneSendAsTsharkReadsThem)
{
	UDP6_PEER_UP(p);
	// (Linux's parameter problem for the routed one quotes it: not the
	// kernel's packet.)
	tshark_capture cap(p.ns, "k4tap",
	    "-n -Y 'ipv6.src == 2001:db8::1 && !(ipv6.src == 2001:db8::2) && icmpv6.type == 128' -T fields -E separator=@ "
	    "-e ipv6.dst "
	    "-e ipv6.hopopts.nxt -e ipv6.opt.type -e ipv6.opt.router_alert -e ipv6.dstopts.nxt -e ipv6.routing.type "
	    "-e ipv6.routing.segleft -e ipv6.routing.src.addr -e icmpv6.echo.sequence_number",
	    p.tmp.path + "/ext1.txt");
	if (!cap.on())
		GTEST_SKIP() << "no tshark";
	auto echo = [](uint8_t seq) { return std::string("\x80\x00\x00\x00\x4b\x37\x00", 7) + (char)seq + "data"; };
	int r = so_socket(p.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMPV6, SYS_AF_INET6);
	ASSERT_GE(r, 0);
	sin6 peer6 = sin6_of("2001:db8::2", 0);
	ASSERT_EQ(so_connect(p.c, r, peer6), 0);
	const std::vector<uint8_t> hbh = {0, 0, 5, 2, 0, 0, 1, 0};                // router alert (MLD), PadN
	const std::vector<uint8_t> dst = {0, 0, 0x1e, 4, 0xaa, 0xbb, 0xcc, 0xdd};  // skipped when unknown
	using bridge_msg::cat;
	using bridge_msg::control_rec;
	ASSERT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)r, echo(1),
		      cat(control_rec(SYS_IPV6_HOPOPTS, hbh, 0, SYS_IPPROTO_IPV6),
			  control_rec(SYS_IPV6_DSTOPTS, dst, 0, SYS_IPPROTO_IPV6))),
	    0)
	    << slurp(p.console);
	// To 2001:db8::99 by way of Linux, with options for the hop.
	int far = so_socket(p.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMPV6, SYS_AF_INET6);
	ASSERT_GE(far, 0);
	sin6 final6 = sin6_of("2001:db8::99", 0);
	ASSERT_EQ(so_connect(p.c, far, final6), 0);
	const std::vector<uint8_t> rh = {0, 2, 0, 1, 0, 0, 0, 0, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
	ASSERT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)far, echo(2),
		      cat(control_rec(SYS_IPV6_RTHDR, rh, 0, SYS_IPPROTO_IPV6),
			  control_rec(SYS_IPV6_RTHDRDSTOPTS, dst, 0, SYS_IPPROTO_IPV6))),
	    0)
	    << slurp(p.console);
	// An option of action "discard" would be dropped by every receiver.
	const std::vector<uint8_t> discard = {0, 0, 0x7e, 4, 0, 0, 0, 0};
	EXPECT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)r, echo(3), control_rec(SYS_IPV6_HOPOPTS, discard, 0, SYS_IPPROTO_IPV6)),
	    SYS_EINVAL);
	ASSERT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)r, echo(4)), 0);
	auto seen = cap.lines_when([](const std::vector<std::string> &l) {
		return !l.empty() && l.back().size() >= 2 && l.back().substr(l.back().size() - 2) == "@4";
	});
	ASSERT_EQ(seen.size(), 3u) << cap.text();
	EXPECT_EQ(seen[0], "2001:db8::2@60@0x05,0x01,0x1e@0@58@@@@1");
	EXPECT_EQ(seen[1], "2001:db8::2@@0x1e@@43@0@1@2001:db8::99@2");
	EXPECT_EQ(seen[2], "2001:db8::2@@@@@@@@4");
	so_close(p.c, far);
	so_close(p.c, r);
}

// A datagram from Linux behind hop-by-hop options, destination options
// and a routing header with no segments left reaches the socket with each
// header as the control message it asked for; with a segment left the
// sender hears a parameter problem at the routing type and nothing is
// delivered.
TEST(Udp6Netns, ExtensionHeadersFromLinuxTakenAndGivenToTheSocket)
{
	UDP6_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	ASSERT_GE(fd, 0);
	for (int opt : {SYS_IPV6_RECVHOPOPTS, SYS_IPV6_RECVDSTOPTS, SYS_IPV6_RECVRTHDR})
		ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IPV6, opt, 1), 0) << "option " << opt;
	sin6 me = sin6_of("::", 5080);
	ASSERT_EQ(so_bind(p.c, fd, &me, 28), 0);
	EXPECT_EQ(p.peer_script("ip6_peer.py", "udpext k4tap 6080 5080 0 passed"), "none");
	ASSERT_TRUE(so_readable(p.c, fd, 10000)) << slurp(p.console);
	std::string data;
	std::vector<uint8_t> control;
	ASSERT_EQ(bridge_msg::recvmsg(p.c, (uint32_t)fd, &data, &control), 0);
	EXPECT_EQ(data, "passed");
	auto m = cmsgs_of(control);
	EXPECT_EQ(m[SYS_IPV6_HOPOPTS], std::string("\x3c\x00\x01\x04\0\0\0\0", 8));
	EXPECT_EQ(m[SYS_IPV6_DSTOPTS], std::string("\x2b\x00\x1e\x04\xaa\xbb\xcc\xdd", 8));
	ASSERT_EQ(m[SYS_IPV6_RTHDR].size(), 24u);
	EXPECT_EQ(m[SYS_IPV6_RTHDR].substr(0, 4), std::string("\x11\x02\x00\x00", 4));
	auto before = p.stats<ip6stat_t>("net.inet6.ip6.stats");
	// 40 + 8 + 8: the routing header; its type is byte 2
	EXPECT_EQ(p.peer_script("ip6_peer.py", "udpext k4tap 6080 5080 1 routed"), "icmp4/0/58");
	EXPECT_EQ(p.stats<ip6stat_t>("net.inet6.ip6.stats").c[IP6S_BADOPTIONS] - before.c[IP6S_BADOPTIONS], 1u);
	EXPECT_FALSE(so_readable(p.c, fd, 300));
	so_close(p.c, fd);
}

// A socket that will not be routed reaches its link's neighbours only: a
// destination behind a gateway is no route (EHOSTUNREACH) until the option
// is off again.
TEST(Udp6Netns, DontRouteReachesOnlyTheLink)
{
	UDP6_PEER_UP(p);
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8:1::2/128 dev k4tap nodad"), 0);
	ASSERT_EQ(p.rtsock("route add 2001:db8:1::/64 gateway 2001:db8::2"), 0) << slurp(p.console);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	ASSERT_GE(fd, 0);
	bg_peer sizes(p, "sizes :: 6090 3");
	ASSERT_EQ(sizes.line(), "ready");
	sin6 far = sin6_of("2001:db8:1::2", 6090), near = sin6_of("2001:db8::2", 6090);
	ASSERT_EQ(so_sendto(p.c, fd, "routed", &far), 0) << slurp(p.console);
	ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_DONTROUTE, 1), 0);
	EXPECT_EQ(so_sendto(p.c, fd, "refused", &far), SYS_EHOSTUNREACH);
	EXPECT_EQ(so_sendto(p.c, fd, "on-link!", &near), 0);
	ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_DONTROUTE, 0), 0);
	EXPECT_EQ(so_sendto(p.c, fd, "again", &far), 0);
	// The on-link datagram leaves by the neighbour's own resolution, the
	// others by the gateway's: the two may pass each other on the wire.
	std::string got = sizes.line();
	EXPECT_TRUE(got == "got 6 8 5" || got == "got 6 5 8") << got;
	so_close(p.c, fd);
}

} // namespace udp6_netns_test
