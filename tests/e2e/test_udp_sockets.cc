// UDP and raw IPv4 sockets of build/kernel through the system-call bridge,
// without a network: the binding rules as a table of cases, automatic
// ports and their ranges, and the socket-list export as build/tools/sysctl
// reads it, IPv6 blocks among them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace udp_sockets_test {

using namespace inet_sockets;

// The options of one socket of a case: reuse bits and logical router.
struct sock_opts {
	bool reuseaddr, reuseport;
	int lrid;   // -1 for none
};
constexpr sock_opts PLAIN = {false, false, -1}, RADDR = {true, false, -1}, RPORT = {false, true, -1},
		    RBOTH = {true, true, -1}, LR3 = {false, false, 3}, LR4 = {false, false, 4};

// A kernel and a bridge connection to it.
struct session {
	kernel_session k;
	libsyscall::conn c;
	session()
	{
		std::string err;
		c.connect(k.sock, err);
	}
};

int opened(libsyscall::conn &c, const sock_opts &o)
{
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	if (fd < 0)
		return fd;
	if (o.reuseaddr) {
		EXPECT_EQ(so_setint(c, fd, SYS_SOL_SOCKET, SYS_SO_REUSEADDR, 1), 0);
	}
	if (o.reuseport) {
		EXPECT_EQ(so_setint(c, fd, SYS_SOL_SOCKET, SYS_SO_REUSEPORT, 1), 0);
	}
	if (o.lrid >= 0) {
		EXPECT_EQ(so_setint(c, fd, SYS_SOL_SOCKET, SYS_SO_LRID, o.lrid), 0);
	}
	return fd;
}

struct bind_case {
	const char *name;
	sock_opts first;
	const char *first_addr;
	sock_opts second;
	const char *second_addr;
	int want;   // the second bind's error
};

// The second socket binds the same port as the first one did.
TEST(UdpSockets, BindingRules)
{
	session k;
	ASSERT_TRUE(k.c.connected()) << k.k.console();
	const bind_case cases[] = {
		{"wildcard twice", PLAIN, "0.0.0.0", PLAIN, "0.0.0.0", SYS_EADDRINUSE},
		{"reuse-address alone shares no unicast port", RADDR, "0.0.0.0", RADDR, "0.0.0.0", SYS_EADDRINUSE},
		{"reuse-port on both", RPORT, "0.0.0.0", RPORT, "0.0.0.0", 0},
		{"reuse-port on the second only", PLAIN, "0.0.0.0", RPORT, "0.0.0.0", SYS_EADDRINUSE},
		{"reuse-port on the first only", RPORT, "0.0.0.0", PLAIN, "0.0.0.0", SYS_EADDRINUSE},
		{"both reuse bits on both", RBOTH, "0.0.0.0", RBOTH, "0.0.0.0", 0},
		{"a group with reuse-address", RADDR, "224.0.0.9", RADDR, "224.0.0.9", 0},
		{"a group without reuse", PLAIN, "224.0.0.9", PLAIN, "224.0.0.9", SYS_EADDRINUSE},
		{"two groups on one port", PLAIN, "224.0.0.9", PLAIN, "224.0.0.10", 0},
		{"an address of no interface", PLAIN, "0.0.0.0", PLAIN, "198.51.100.7", SYS_EADDRNOTAVAIL},
		{"the same port in another logical router", LR4, "0.0.0.0", LR3, "0.0.0.0", 0},
		{"a socket of no logical router holds the port in all", PLAIN, "0.0.0.0", LR3, "0.0.0.0",
		    SYS_EADDRINUSE},
		{"the same port in the same logical router", LR3, "0.0.0.0", LR3, "0.0.0.0", SYS_EADDRINUSE},
	};
	uint16_t port = 41000;
	for (const bind_case &bc : cases) {
		port++;
		int a = opened(k.c, bc.first), b = opened(k.c, bc.second);
		ASSERT_GE(a, 0) << bc.name;
		ASSERT_GE(b, 0) << bc.name;
		sin4 sa = sin_of(bc.first_addr, port), sb = sin_of(bc.second_addr, port);
		EXPECT_EQ(so_bind(k.c, a, &sa), 0) << bc.name;
		EXPECT_EQ(so_bind(k.c, b, &sb), bc.want) << bc.name;
		so_close(k.c, a);
		so_close(k.c, b);
	}
	// Once the first socket is closed its port is free again.
	int a = opened(k.c, PLAIN), b = opened(k.c, PLAIN);
	sin4 s = sin_of("0.0.0.0", 42000);
	ASSERT_EQ(so_bind(k.c, a, &s), 0);
	so_close(k.c, a);
	EXPECT_EQ(so_bind(k.c, b, &s), 0);
	so_close(k.c, b);
}

// Requests on one socket that the rules refuse, and the ones they let
// through.
TEST(UdpSockets, BindAndConnectRequests)
{
	session k;
	ASSERT_TRUE(k.c.connected()) << k.k.console();
	int fd = so_socket(k.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	uint8_t long_sa[28] = {28, 28};
	EXPECT_EQ(so_bind(k.c, fd, long_sa, 28), SYS_EINVAL) << "a 28-byte address";
	sin4 any_family = sin_of("0.0.0.0", 43001);
	any_family.family = 0;
	EXPECT_EQ(so_bind(k.c, fd, &any_family), 0) << "length 16 whatever the family";
	sin4 again = sin_of("0.0.0.0", 43002);
	EXPECT_EQ(so_bind(k.c, fd, &again), SYS_EINVAL) << "bound already";
	sin4 got;
	ASSERT_EQ(so_getsockname(k.c, fd, got), 0);
	EXPECT_EQ(port_of(got), 43001);
	EXPECT_EQ(so_connect(k.c, fd, sin_of("198.51.100.1", 0)), SYS_EADDRNOTAVAIL) << "port 0";
	sin4 other = sin_of("198.51.100.1", 9);
	other.family = 1;
	EXPECT_EQ(so_connect(k.c, fd, other), SYS_EAFNOSUPPORT);
	// The socket layer refuses an unaddressed send on an unconnected socket.
	EXPECT_EQ(so_sendto(k.c, fd, "x", nullptr), SYS_EDESTADDRREQ);
	sin4 zero_port = sin_of("198.51.100.1", 0);
	EXPECT_EQ(so_sendto(k.c, fd, "x", &zero_port), SYS_EADDRNOTAVAIL);
	so_close(k.c, fd);

	// A raw socket takes any address of its family, and no port.
	int r = so_socket(k.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMP);
	ASSERT_GE(r, 0);
	EXPECT_EQ(so_bind(k.c, r, long_sa, 28), SYS_EINVAL);
	sin4 raw_bad = sin_of("198.51.100.7", 0);
	raw_bad.family = 1;
	EXPECT_EQ(so_bind(k.c, r, &raw_bad), SYS_EAFNOSUPPORT);
	sin4 raw_ok = sin_of("198.51.100.7", 0);
	EXPECT_EQ(so_bind(k.c, r, &raw_ok), 0);
	EXPECT_EQ(so_sendto(k.c, r, "x", nullptr), SYS_EDESTADDRREQ);
	so_close(k.c, r);
	EXPECT_EQ(so_socket(k.c, SYS_SOCK_RAW, 256), -SYS_EPROTONOSUPPORT);
}

// The options of the raw and UDP levels: set, read back, and refused.
TEST(UdpSockets, ProtocolOptions)
{
	session k;
	ASSERT_TRUE(k.c.connected()) << k.k.console();
	int icmp = so_socket(k.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMP), pim = so_socket(k.c, SYS_SOCK_RAW, SYS_IPPROTO_PIM),
	    udp = so_socket(k.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(icmp, 0);
	ASSERT_GE(pim, 0);
	ASSERT_GE(udp, 0);
	struct opt_case {
		const char *name;
		int fd, level, opt, set;   // set -1: read only
		int set_error, get_error;
		int32_t reads;
	} cases[] = {
		{"header included", icmp, SYS_IPPROTO_IP, SYS_IP_HDRINCL, 1, 0, 0, 8},
		{"header included off", icmp, SYS_IPPROTO_IP, SYS_IP_HDRINCL, 0, 0, 0, 0},
		{"every packet of the protocol", icmp, SYS_IPPROTO_IP, SYS_IP_RECV_ALL, 1, 0, 0, 0x800},
		{"PIM filter on an ICMP socket", icmp, SYS_IPPROTO_IP, SYS_IP_PIM_FILTER, 16, SYS_EOPNOTSUPP, 0, 0},
		{"PIM hello messages only", pim, SYS_IPPROTO_IP, SYS_IP_PIM_FILTER, 16, 0, 0, 16},
		{"PIM other messages only", pim, SYS_IPPROTO_IP, SYS_IP_PIM_FILTER, 32, 0, 0, 32},
		{"PIM filter of no class", pim, SYS_IPPROTO_IP, SYS_IP_PIM_FILTER, 48, SYS_EINVAL, 0, 32},
		{"PIM filter between the classes", pim, SYS_IPPROTO_IP, SYS_IP_PIM_FILTER, 17, SYS_EINVAL, 0, 32},
		{"PIM filter off", pim, SYS_IPPROTO_IP, SYS_IP_PIM_FILTER, 0, 0, 0, 0},
		{"raw socket, another level", icmp, SYS_IPPROTO_UDP, SYS_UDP_OPT_RECVHDR, 1, SYS_EINVAL, SYS_EINVAL, 0},
		{"UDP headers kept", udp, SYS_IPPROTO_UDP, SYS_UDP_OPT_RECVHDR, 1, 0, 0, 0x2000},
		{"UDP headers dropped", udp, SYS_IPPROTO_UDP, SYS_UDP_OPT_RECVHDR, 0, 0, 0, 0},
		{"UDP shared delivery", udp, SYS_IPPROTO_UDP, SYS_UDP_OPT_DELIVER_ALL, 1, 0, SYS_ENOPROTOOPT, 0},
		{"UDP option of no meaning", udp, SYS_IPPROTO_UDP, 9, 1, SYS_ENOPROTOOPT, SYS_ENOPROTOOPT, 0},
	};
	for (const opt_case &oc : cases) {
		if (oc.set >= 0) {
			EXPECT_EQ(so_setint(k.c, oc.fd, oc.level, oc.opt, oc.set), oc.set_error) << oc.name;
		}
		int32_t v = -1;
		EXPECT_EQ(so_getint(k.c, oc.fd, oc.level, oc.opt, &v), oc.get_error) << oc.name;
		if (oc.get_error == 0) {
			EXPECT_EQ(v, oc.reads) << oc.name;
		}
	}
	so_close(k.c, icmp);
	so_close(k.c, pim);
	so_close(k.c, udp);
}

// Ports chosen automatically lie in the range; a range of one port has
// none to give; writing a range node clamps all six.
TEST(UdpSockets, AutomaticPortsAndRanges)
{
	session k;
	ASSERT_TRUE(k.c.connected()) << k.k.console();
	std::vector<int> fds;
	for (int i = 0; i < 20; i++) {
		int fd = so_socket(k.c, SYS_SOCK_DGRAM, 0);
		ASSERT_GE(fd, 0);
		sin4 s = sin_of("0.0.0.0", 0);
		ASSERT_EQ(so_bind(k.c, fd, &s), 0);
		sin4 got;
		ASSERT_EQ(so_getsockname(k.c, fd, got), 0);
		EXPECT_GE(port_of(got), 49160);
		for (int other : fds) {
			sin4 o;
			ASSERT_EQ(so_getsockname(k.c, other, o), 0);
			EXPECT_NE(port_of(o), port_of(got));
		}
		fds.push_back(fd);
	}
	ASSERT_EQ(tnpe2e::set_u32(k.c, "net.inet.ip.portrange.first", 50000), 0);
	ASSERT_EQ(tnpe2e::set_u32(k.c, "net.inet.ip.portrange.last", 50000), 0);
	int fd = so_socket(k.c, SYS_SOCK_DGRAM, 0);
	sin4 s = sin_of("0.0.0.0", 0);
	EXPECT_EQ(so_bind(k.c, fd, &s), SYS_EADDRNOTAVAIL);
	sin4 got;
	ASSERT_EQ(so_getsockname(k.c, fd, got), 0);
	EXPECT_EQ(addr_of(got), "0.0.0.0");
	EXPECT_EQ(port_of(got), 0);

	struct clamp_case {
		const char *node;
		uint32_t wrote, reads;
	} clamps[] = {
		{"net.inet.ip.portrange.lowfirst", 80, 80},
		{"net.inet.ip.portrange.lowfirst", 0, 1},
		{"net.inet.ip.portrange.first", 70000, 65535},
		{"net.inet.ip.portrange.hilast", 100, 1024},
	};
	for (const clamp_case &cc : clamps) {
		ASSERT_EQ(tnpe2e::set_u32(k.c, cc.node, cc.wrote), 0) << cc.node;
		uint32_t v = 0;
		ASSERT_EQ(tnpe2e::get(k.c, cc.node, v), 0);
		EXPECT_EQ(v, cc.reads) << cc.node << " = " << cc.wrote;
	}
}

// The socket list as the system's tool dumps it: a generation record, one
// 380-byte record per socket with the block's image (local port at 4 + 42,
// local address at 4 + 72, the protocol byte at 4 + 119), and the record
// again.
TEST(UdpSockets, SocketListExport)
{
	session k;
	ASSERT_TRUE(k.c.connected()) << k.k.console();
	int u = so_socket(k.c, SYS_SOCK_DGRAM, 0);
	int r = so_socket(k.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMP);
	ASSERT_GE(u, 0);
	ASSERT_GE(r, 0);
	sin4 s = sin_of("224.0.0.9", 44321);
	ASSERT_EQ(so_bind(k.c, u, &s), 0);
	// IPv6 blocks are on the same lists (the IPv6 address at 4 + 60, the
	// family bits at 4 + 116).
	int u6 = so_socket(k.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	int r6 = so_socket(k.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMPV6, SYS_AF_INET6);
	ASSERT_GE(u6, 0);
	ASSERT_GE(r6, 0);
	sin6 s6 = sin6_of("ff02::9", 44322);
	ASSERT_EQ(so_bind(k.c, u6, &s6, 28), 0);
	struct list_case {
		const char *node;
		uint32_t port, proto;
		const char *addr;
	} lists[] = {
		{"net.inet.udp.pcblist", 44321, 0, "224.0.0.9"},
		{"net.inet.raw.pcblist", 0, SYS_IPPROTO_ICMP, "0.0.0.0"},
		{"net.inet.udp.pcblist", 44322, 0, "ff02::9"},
		{"net.inet.raw.pcblist", 0, SYS_IPPROTO_ICMPV6, "::"},
	};
	for (const list_case &lc : lists) {
		program_run p = run_program(std::string(BUILD_DIR) + "/tools/sysctl", {"--socket", k.k.sock, "-x", lc.node},
		    -1, 0, 60000);
		ASSERT_EQ(p.status, 0) << p.err;
		std::string want = std::string(lc.node) + ": Format:S,xinpcb Length:";
		ASSERT_EQ(p.out.rfind(want, 0), 0u) << p.out;
		size_t len = std::strtoul(p.out.c_str() + want.size(), nullptr, 10);
		size_t d = p.out.find("Dump:0x");
		ASSERT_NE(d, std::string::npos);
		std::string hex = p.out.substr(d + 7);
		while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' '))
			hex.pop_back();
		ASSERT_EQ(hex.size(), 2 * len);
		std::vector<uint8_t> b(len);
		for (size_t i = 0; i < len; i++)
			b[i] = (uint8_t)std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16);
		ASSERT_GE(len, 48u);
		ASSERT_EQ((len - 48) % 380, 0u) << lc.node;
		uint32_t count = b[4] | b[5] << 8 | b[6] << 16 | (uint32_t)b[7] << 24;
		EXPECT_EQ(b[0], 24);
		EXPECT_EQ(count, (len - 48) / 380);
		EXPECT_EQ(std::vector<uint8_t>(b.end() - 24, b.end())[0], 24);
		bool found = false;
		for (size_t off = 24; off + 380 <= len - 24; off += 380) {
			const uint8_t *x = &b[off];
			EXPECT_EQ(x[0] | x[1] << 8, 380);
			bool v6 = strchr(lc.addr, ':') != nullptr;
			sin4 a;
			memcpy(a.addr, x + 4 + 72, 4);
			sin6 a6;
			memcpy(a6.addr, x + 4 + 60, 16);
			if ((uint32_t)(x[4 + 42] << 8 | x[4 + 43]) == lc.port && (v6 ? addr_of(a6) : addr_of(a)) == lc.addr &&
			    x[4 + 119] == lc.proto && ((x[4 + 116] & 0x2) != 0) == v6)
				found = true;
		}
		EXPECT_TRUE(found) << lc.node;
	}
	so_close(k.c, u);
	so_close(k.c, r);
	so_close(k.c, u6);
	so_close(k.c, r6);
}

} // namespace udp_sockets_test
