// UDP and raw IPv4 sockets of build/kernel, driven through the system-call
// bridge, against Linux sockets in a namespace the test makes and removes
// (the fixture of inet_netns.h): datagrams both ways, a ping from a raw
// ICMP socket, and the datagrams input drops and counts.
#include <gtest/gtest.h>

#include <sched.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

namespace udp_netns_test {

using namespace inet_netns;
using namespace inet_sockets;


// A udp_peer.py command running in the background.
struct bg_peer : inet_netns::bg_script {
	bg_peer(const inet_peer &n, const std::string &args) : bg_script(n, "udp_peer.py", args) {}
};

std::string peer(const inet_peer &n, const std::string &args) { return n.peer_script("udp_peer.py", args); }

// The statistics once the word has moved by want from before (or after 5 s).
udpstat_t stats_after(inet_peer &p, const udpstat_t &before, int word, uint32_t want)
{
	udpstat_t after = {};
	for (int i = 0; i < 500; i++) {
		after = p.stats<udpstat_t>("net.inet.udp.stats");
		if (after.c[word] - before.c[word] >= want)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return after;
}

// The kernel's socket sends to a Linux socket, which answers; then the
// same once connected, and Linux sends to the kernel unasked.
TEST(UdpNetns, DatagramsBothWays)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 me = sin_of("0.0.0.0", 5000);
	ASSERT_EQ(so_bind(p.c, fd, &me), 0);
	auto before = p.stats<udpstat_t>("net.inet.udp.stats");
	bg_peer echo(p, "echo 192.0.2.2 6000 2");
	ASSERT_EQ(echo.line(), "ready");
	sin4 linux_sock = sin_of("192.0.2.2", 6000);
	ASSERT_EQ(so_sendto(p.c, fd, "hello", &linux_sock), 0) << slurp(p.console);
	ASSERT_TRUE(so_readable(p.c, fd, 10000)) << slurp(p.console);
	sin4 from;
	EXPECT_EQ(so_recvfrom(p.c, fd, &from), "re-hello");
	EXPECT_EQ(addr_of(from), "192.0.2.2");
	EXPECT_EQ(port_of(from), 6000);

	ASSERT_EQ(so_connect(p.c, fd, linux_sock), 0);
	sin4 local;
	ASSERT_EQ(so_getsockname(p.c, fd, local), 0);
	EXPECT_EQ(addr_of(local), "192.0.2.1");
	EXPECT_EQ(port_of(local), 5000);
	EXPECT_EQ(so_sendto(p.c, fd, "x", &linux_sock), SYS_EISCONN);
	ASSERT_EQ(so_sendto(p.c, fd, "again", nullptr), 0);
	ASSERT_TRUE(so_readable(p.c, fd, 10000));
	EXPECT_EQ(so_recvfrom(p.c, fd, &from), "re-again");
	EXPECT_EQ(echo.line(), "got 192.0.2.1:5000:hello 192.0.2.1:5000:again");

	// A connected socket hears only its peer.
	EXPECT_EQ(peer(p, "send 192.0.2.2 6001 192.0.2.1 5000 stranger"), "sent");
	EXPECT_EQ(peer(p, "send 192.0.2.2 6000 192.0.2.1 5000 friend"), "sent");
	ASSERT_TRUE(so_readable(p.c, fd, 10000));
	EXPECT_EQ(so_recvfrom(p.c, fd, &from), "friend");
	EXPECT_FALSE(so_readable(p.c, fd, 200));

	// A socket bound to the address and port hears everyone; asked to, it
	// gets the IP and UDP headers too.
	int fd2 = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	sin4 bound = sin_of("192.0.2.1", 5005);
	ASSERT_EQ(so_bind(p.c, fd2, &bound), 0);
	EXPECT_EQ(peer(p, "send 192.0.2.2 6002 192.0.2.1 5005 unasked"), "sent");
	ASSERT_TRUE(so_readable(p.c, fd2, 10000));
	EXPECT_EQ(so_recvfrom(p.c, fd2, &from), "unasked");
	EXPECT_EQ(port_of(from), 6002);
	ASSERT_EQ(so_setint(p.c, fd2, SYS_IPPROTO_UDP, SYS_UDP_OPT_RECVHDR, 1), 0);
	EXPECT_EQ(peer(p, "send 192.0.2.2 6002 192.0.2.1 5005 headers"), "sent");
	ASSERT_TRUE(so_readable(p.c, fd2, 10000));
	std::string whole = so_recvfrom(p.c, fd2, &from);
	ASSERT_EQ(whole.size(), 28u + 7u);
	EXPECT_EQ((uint8_t)whole[0], 0x45);
	EXPECT_EQ((uint8_t)whole[9], SYS_IPPROTO_UDP);
	EXPECT_EQ(whole.substr(20, 2), std::string("\x17\x72", 2)) << "source port 6002";
	EXPECT_EQ(whole.substr(28), "headers");
	auto after = p.stats<udpstat_t>("net.inet.udp.stats");
	EXPECT_EQ(after.c[UDPS_OPACKETS] - before.c[UDPS_OPACKETS], 2u);
	EXPECT_EQ(after.c[UDPS_IPACKETS] - before.c[UDPS_IPACKETS], 6u);
	so_close(p.c, fd);
	so_close(p.c, fd2);
}

// Hand-made datagrams from Linux: the good ones and the one without a
// checksum arrive, a wrong checksum and a UDP length past the packet are
// counted and dropped, a length below the header is dropped, and a port
// nobody has is counted and answered.
TEST(UdpNetns, BadDatagramsDroppedAndCounted)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	sin4 me = sin_of("0.0.0.0", 5001);
	ASSERT_EQ(so_bind(p.c, fd, &me), 0);
	// Resolve both ends first: ARP for the kernel's address.
	ASSERT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0");
	auto before = p.stats<udpstat_t>("net.inet.udp.stats");
	ASSERT_EQ(peer(p, "raw 192.0.2.2 192.0.2.1 5001 good1 badsum long short nosum good2"), "sent");
	auto after = stats_after(p, before, UDPS_IPACKETS, 6);
	EXPECT_EQ(after.c[UDPS_IPACKETS] - before.c[UDPS_IPACKETS], 6u);
	EXPECT_EQ(after.c[UDPS_BADSUM] - before.c[UDPS_BADSUM], 1u);
	EXPECT_EQ(after.c[UDPS_BADLEN] - before.c[UDPS_BADLEN], 1u);
	std::vector<std::string> got;
	while (so_readable(p.c, fd, got.size() < 3 ? 5000 : 300))
		got.push_back(so_recvfrom(p.c, fd, nullptr));
	EXPECT_EQ(got, (std::vector<std::string>{"good1", "nosum", "good2"}));

	before = after;
	ASSERT_EQ(peer(p, "raw 192.0.2.2 192.0.2.1 5999 good"), "sent");
	after = stats_after(p, before, UDPS_NOPORT, 1);
	EXPECT_EQ(after.c[UDPS_NOPORT] - before.c[UDPS_NOPORT], 1u);
	auto icmp = p.stats<icmpstat_t>("net.inet.icmp.stats");
	EXPECT_GE(icmp.c[ICMPS_OUTHIST + 3], 1u) << "a port unreachable sent";
	// With the black hole on, nothing answers an unclaimed datagram.
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.udp.udp_blackhole", 1), 0);
	before = after;
	ASSERT_EQ(peer(p, "raw 192.0.2.2 192.0.2.1 5999 good"), "sent");
	after = stats_after(p, before, UDPS_NOPORT, 1);
	EXPECT_EQ(after.c[UDPS_NOPORT] - before.c[UDPS_NOPORT], 1u);
	EXPECT_EQ(p.stats<icmpstat_t>("net.inet.icmp.stats").c[ICMPS_OUTHIST + 3], icmp.c[ICMPS_OUTHIST + 3]);
	so_close(p.c, fd);
}

// Linux answers a datagram to a port nobody has with port unreachable: a
// connected socket learns it as its error, an unconnected one is not told.
TEST(UdpNetns, PortUnreachableReachesConnectedSocket)
{
	INET_PEER_UP(p);
	int unconnected = so_socket(p.c, SYS_SOCK_DGRAM, 0), connected = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(unconnected, 0);
	ASSERT_GE(connected, 0);
	sin4 closed = sin_of("192.0.2.2", 6999);
	ASSERT_EQ(so_sendto(p.c, unconnected, "nobody", &closed), 0) << slurp(p.console);
	ASSERT_EQ(so_connect(p.c, connected, closed), 0);
	// Linux answers an unreachable port once a second at most.
	std::this_thread::sleep_for(std::chrono::milliseconds(1100));
	auto icmp_before = p.stats<icmpstat_t>("net.inet.icmp.stats");
	ASSERT_EQ(so_sendto(p.c, connected, "nobody", nullptr), 0);
	ASSERT_TRUE(so_readable(p.c, connected, 10000)) << "the error wakes the reader";
	int error = 0;
	so_recvfrom(p.c, connected, nullptr, &error);
	EXPECT_EQ(error, SYS_ECONNREFUSED);
	EXPECT_GE(p.stats<icmpstat_t>("net.inet.icmp.stats").c[ICMPS_INHIST + 3], icmp_before.c[ICMPS_INHIST + 3] + 1);
	EXPECT_FALSE(so_readable(p.c, unconnected, 300));
	so_recvfrom(p.c, unconnected, nullptr, &error);
	EXPECT_EQ(error, SYS_EAGAIN);
	so_close(p.c, connected);
	so_close(p.c, unconnected);
}

// A receive buffer too small for a burst: what does not fit is dropped
// and counted, everything else arrives.
TEST(UdpNetns, FullReceiveBufferDropsAndCounts)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	sin4 me = sin_of("0.0.0.0", 5002);
	ASSERT_EQ(so_bind(p.c, fd, &me), 0);
	ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_RCVBUF, 4096), 0);
	ASSERT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0");
	auto before = p.stats<udpstat_t>("net.inet.udp.stats");
	const int n = 30;
	std::string kinds;
	for (int i = 0; i < n; i++)
		kinds += " burst" + std::to_string(i) + std::string(400, 'x');
	ASSERT_EQ(peer(p, "raw 192.0.2.2 192.0.2.1 5002" + kinds), "sent");
	auto after = stats_after(p, before, UDPS_IPACKETS, n);
	uint32_t full = after.c[UDPS_FULLSOCK] - before.c[UDPS_FULLSOCK];
	int got = 0;
	while (so_readable(p.c, fd, 300)) {
		so_recvfrom(p.c, fd, nullptr);
		got++;
	}
	EXPECT_GT(full, 0u);
	EXPECT_GT(got, 0);
	EXPECT_EQ(got + (int)full, n);
	so_close(p.c, fd);
}

// Sockets sharing a port: one of them gets each datagram; with the
// shared-delivery option on the one found, every sharing socket gets it; on
// an OAM server port every sharing socket gets it unasked.
TEST(UdpNetns, SharedPortDelivery)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0");
	struct share_case {
		uint16_t port;
		bool deliver_all;
		int receivers;
	} cases[] = { { 5010, false, 1 }, { 5011, true, 2 }, { 3503, false, 2 } };
	for (const share_case &sc : cases) {
		int fds[2];
		for (int &fd : fds) {
			fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
			ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_REUSEPORT, 1), 0);
			sin4 s = sin_of("0.0.0.0", sc.port);
			ASSERT_EQ(so_bind(p.c, fd, &s), 0) << sc.port;
		}
		// On the socket the lookup finds: of wildcard sockets alike, the
		// one bound first.
		if (sc.deliver_all) {
			ASSERT_EQ(so_setint(p.c, fds[0], SYS_IPPROTO_UDP, SYS_UDP_OPT_DELIVER_ALL, 1), 0);
		}
		ASSERT_EQ(peer(p, "send 192.0.2.2 6010 192.0.2.1 " + std::to_string(sc.port) + " shared"), "sent");
		int receivers = 0;
		for (int fd : fds) {
			if (so_readable(p.c, fd, receivers == 0 ? 5000 : 500)) {
				EXPECT_EQ(so_recvfrom(p.c, fd, nullptr), "shared") << sc.port;
				receivers++;
			}
		}
		EXPECT_EQ(receivers, sc.receivers) << sc.port;
		for (int fd : fds)
			so_close(p.c, fd);
	}
	// A socket bound to the address the datagram came to is preferred to
	// one bound to any address, whichever was bound first. Binding the
	// address on the port of the wildcard takes reuse-address.
	int any = so_socket(p.c, SYS_SOCK_DGRAM, 0), exact = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	sin4 a = sin_of("0.0.0.0", 5012), e = sin_of("192.0.2.1", 5012);
	ASSERT_EQ(so_bind(p.c, any, &a), 0);
	EXPECT_EQ(so_bind(p.c, exact, &e), SYS_EADDRINUSE);
	ASSERT_EQ(so_setint(p.c, exact, SYS_SOL_SOCKET, SYS_SO_REUSEADDR, 1), 0);
	ASSERT_EQ(so_bind(p.c, exact, &e), 0);
	ASSERT_EQ(peer(p, "send 192.0.2.2 6010 192.0.2.1 5012 exact"), "sent");
	ASSERT_TRUE(so_readable(p.c, exact, 5000));
	EXPECT_EQ(so_recvfrom(p.c, exact, nullptr), "exact");
	EXPECT_FALSE(so_readable(p.c, any, 300));
	so_close(p.c, any);
	so_close(p.c, exact);
}

uint16_t icmp_sum(const std::string &b)
{
	uint32_t s = 0;
	for (size_t i = 0; i + 1 < b.size(); i += 2)
		s += (uint8_t)b[i] << 8 | (uint8_t)b[i + 1];
	if (b.size() % 2)
		s += (uint8_t)b.back() << 8;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (uint16_t)~s;
}

// The next echo reply (type 0) a raw ICMP socket reads, skipping other
// messages; empty when none comes.
std::string echo_reply(libsyscall::conn &c, int fd)
{
	for (int tries = 0; tries < 5 && so_readable(c, fd, 10000); tries++) {
		std::string r = so_recvfrom(c, fd, nullptr);
		if (r.size() >= 28 && (uint8_t)r[20] == 0)
			return r;
	}
	return "";
}

// The IPv4 header a sender supplies: source 0 (the kernel chooses), ID 0
// (the kernel fills it), the total length in network or host order.
std::string ip_header(size_t payload, bool host_order_len, size_t extra_len = 0)
{
	uint16_t total = (uint16_t)(20 + payload + extra_len);
	std::string h(20, '\0');
	h[0] = 0x45;
	h[2] = (char)(host_order_len ? total : total >> 8);
	h[3] = (char)(host_order_len ? total >> 8 : total);
	h[8] = 64;
	h[9] = SYS_IPPROTO_ICMP;
	h[16] = (char)192;
	h[17] = 0;
	h[18] = 2;
	h[19] = 2;
	return h;
}

// A raw ICMP socket of the kernel pings Linux: the request leaves from the
// kernel's address and the reply comes back with its IP header; a sender
// may supply the header itself, with its total length in either order.
TEST(UdpNetns, RawIcmpSocketPingsLinux)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMP);
	ASSERT_GE(fd, 0);
	struct ping_case {
		bool hdrincl, host_order_len;
	} cases[] = { { false, false }, { true, false }, { true, true } };
	uint16_t seq = 0;
	for (const ping_case &pc : cases) {
		seq++;
		ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IP, SYS_IP_HDRINCL, pc.hdrincl ? 1 : 0), 0);
		std::string req = std::string("\x08\x00\x00\x00\x12\x34", 6) + (char)(seq >> 8) + (char)seq + "ping-data";
		uint16_t s = icmp_sum(req);
		req[2] = (char)(s >> 8);
		req[3] = (char)s;
		sin4 to = sin_of("192.0.2.2", 0);
		ASSERT_EQ(so_sendto(p.c, fd, pc.hdrincl ? ip_header(req.size(), pc.host_order_len) + req : req, &to), 0);
		std::string reply;
		sin4 from;
		// Requests Linux sends itself are not ours: skip what is not an
		// echo reply.
		for (int tries = 0; tries < 5 && so_readable(p.c, fd, 10000); tries++) {
			reply = so_recvfrom(p.c, fd, &from);
			if (reply.size() >= 28 && (uint8_t)reply[20] == 0)
				break;
		}
		ASSERT_GE(reply.size(), 28u) << slurp(p.console);
		int hl = (reply[0] & 0x0f) * 4;
		EXPECT_EQ((uint8_t)reply[9], SYS_IPPROTO_ICMP);
		EXPECT_EQ(addr_of(from), "192.0.2.2");
		EXPECT_EQ((uint8_t)reply[hl], 0) << "an echo reply";
		EXPECT_EQ(reply.substr(hl + 4, 4), req.substr(4, 4));
		EXPECT_EQ(reply.substr(hl + 8), "ping-data");
	}
	// A total length past the packet is refused.
	ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IP, SYS_IP_HDRINCL, 1), 0);
	sin4 to = sin_of("192.0.2.2", 0);
	EXPECT_EQ(so_sendto(p.c, fd, ip_header(8, false, 1) + std::string(8, '\0'), &to), SYS_EINVAL);
	so_close(p.c, fd);
}

// A raw socket that asks for the destination address of what it receives
// gets it as a control message with each packet.
TEST(UdpNetns, RawSocketReceiveOptions)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMP);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IP, SYS_IP_RECVDSTADDR, 1), 0);
	std::string req = std::string("\x08\x00\x00\x00\x12\x35\x00\x01", 8) + "ping-data";
	uint16_t s = icmp_sum(req);
	req[2] = (char)(s >> 8);
	req[3] = (char)s;
	sin4 to = sin_of("192.0.2.2", 0);
	ASSERT_EQ(so_sendto(p.c, fd, req, &to), 0);
	std::string data;
	std::vector<uint8_t> control;
	for (int tries = 0; tries < 5 && so_readable(p.c, fd, 10000); tries++) {
		ASSERT_EQ(bridge_msg::recvmsg(p.c, (uint32_t)fd, &data, &control), 0);
		if (data.size() >= 28 && (uint8_t)data[20] == 0)
			break;
	}
	ASSERT_GE(data.size(), 28u) << slurp(p.console);
	ASSERT_GE(control.size(), 16u);
	EXPECT_EQ(le32dec(control.data()), 16u);
	EXPECT_EQ(le32dec(control.data() + 4), 0u) << "level 0";
	EXPECT_EQ(le32dec(control.data() + 8), 7u);
	EXPECT_EQ(std::string((const char *)control.data() + 12, 4), std::string("\xc0\x00\x02\x01", 4));
	so_close(p.c, fd);
}

// A datagram in transit with a router alert is UDP's when it is for the
// BFD or LSP ping ports: a socket there receives it; another port's
// datagram goes on its way.
TEST(UdpNetns, RouterAlertDatagramsForTheOamPorts)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.exec("ip addr add 192.0.2.3/24 dev k4tap"), 0);
	ASSERT_EQ(p.rtsock("route add 198.51.100.0/24 gateway 192.0.2.3"), 0);
	std::string mac = p.resolved_kernel_mac();
	ASSERT_NE(mac, "") << slurp(p.console);
	int bfd = so_socket(p.c, SYS_SOCK_DGRAM, 0), other = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	sin4 b = sin_of("0.0.0.0", 3784), o = sin_of("0.0.0.0", 5040);
	ASSERT_EQ(so_bind(p.c, bfd, &b), 0);
	ASSERT_EQ(so_bind(p.c, other, &o), 0);
	auto before = p.stats<ipstat_t>("net.inet.ip.stats");
	ASSERT_EQ(p.peer_script("opt_peer.py", "ra_udp k4tap " + mac + " 198.51.100.7 3784 alert"), "sent");
	ASSERT_TRUE(so_readable(p.c, bfd, 10000)) << slurp(p.console);
	sin4 from;
	EXPECT_EQ(so_recvfrom(p.c, bfd, &from), "alert");
	EXPECT_EQ(addr_of(from), "192.0.2.2");
	ASSERT_EQ(p.peer_script("opt_peer.py", "ra_udp k4tap " + mac + " 198.51.100.7 5040 passing"), "sent");
	EXPECT_FALSE(so_readable(p.c, other, 500));
	EXPECT_EQ(p.stats<ipstat_t>("net.inet.ip.stats").c[IPS_RA] - before.c[IPS_RA], 2u);
	so_close(p.c, bfd);
	so_close(p.c, other);
}

// The credential of a connection's socket, asked by its two addresses.
TEST(UdpNetns, CredentialOfAConnection)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	sin4 me = sin_of("192.0.2.1", 5050), peer_sa = sin_of("192.0.2.2", 6050);
	ASSERT_EQ(so_bind(p.c, fd, &me), 0);
	ASSERT_EQ(so_connect(p.c, fd, peer_sa), 0);
	struct getcred_case {
		const char *name;
		sin4 local, foreign;
		uint32_t inlen;
		int want;
	} cases[] = {
		{"the connection", me, peer_sa, 32, 0},
		{"another foreign port", me, sin_of("192.0.2.2", 6051), 32, SYS_ENOENT},
		{"the wildcard is no connection", sin_of("0.0.0.0", 5050), peer_sa, 32, SYS_ENOENT},
		{"one address only", me, peer_sa, 16, SYS_EINVAL},
	};
	for (const getcred_case &gc : cases) {
		sin4 in[2] = {gc.local, gc.foreign};
		uint8_t out[80] = {};
		uint32_t outlen = sizeof(out);
		EXPECT_EQ(tnpe2e::sysctl_io(p.c, "net.inet.udp.getcred", out, &outlen, in, gc.inlen), gc.want) << gc.name;
		if (gc.want == 0) {
			EXPECT_EQ(outlen, 80u);
			EXPECT_EQ(le32dec(out), 0u) << "version";
			// the bridge's daemons run as root, in group 0
			EXPECT_EQ(le32dec(out + 4), 0u) << "uid";
			EXPECT_EQ(le16dec(out + 8), 1u) << "groups";
		}
	}
	so_close(p.c, fd);
}

// A raw send's control messages steer it: a strict source must be one of
// the kernel's addresses, a TTL and a table are taken, a layer-2 address
// needs a unit.
TEST(UdpNetns, RawSendControlMessages)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMP);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", 0)), 0);
	auto message = [](uint32_t type, std::vector<uint8_t> data) {
		std::vector<uint8_t> m(12, 0);
		le32enc(m.data(), (uint32_t)(12 + data.size()));
		le32enc(m.data() + 8, type);
		m.insert(m.end(), data.begin(), data.end());
		return m;
	};
	auto word = [](uint32_t v) {
		std::vector<uint8_t> d(4);
		le32enc(d.data(), v);
		return d;
	};
	auto addr = [](const char *a) {
		std::vector<uint8_t> d(4);
		inet_pton(AF_INET, a, d.data());
		return d;
	};
	struct control_case {
		const char *name;
		std::vector<uint8_t> control;
		int want;
	} cases[] = {
		{"a strict source of ours", message(24, addr("192.0.2.1")), 0},
		{"a strict source not ours", message(24, addr("192.0.2.77")), SYS_EADDRNOTAVAIL},
		{"a TTL", message(116, word(3)), 0},
		{"table 0", message(109, word(0)), 0},
		{"a table that does not exist", message(109, word(999)), SYS_EHOSTUNREACH},
		{"a layer-2 address without a unit", message(126, std::vector<uint8_t>(72, 0)), SYS_EINVAL},
		{"IPv4 options behind the header", message(6, {4, 0, 0, 0, 1, 1, 1, 1}), 0},
		{"a label stack", message(112, {0, 1, 0, 0, 0x00, 0x01, 0x01, 0x40}), SYS_EOPNOTSUPP},
		{"a VPLS OAM record of no bridge domain", message(29, std::vector<uint8_t>(24, 0)), SYS_ENETDOWN},
	};
	uint16_t seq = 100;
	for (const control_case &cc : cases) {
		seq++;
		std::string req = std::string("\x08\x00\x00\x00\x12\x36", 6) + (char)(seq >> 8) + (char)seq + "ctl";
		uint16_t s = icmp_sum(req);
		req[2] = (char)(s >> 8);
		req[3] = (char)s;
		EXPECT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, req, cc.control), cc.want) << cc.name;
		if (cc.want != 0)
			continue;
		std::string reply;
		for (int tries = 0; tries < 5 && so_readable(p.c, fd, 10000); tries++) {
			reply = so_recvfrom(p.c, fd, nullptr);
			if (reply.size() >= 28 && (uint8_t)reply[20] == 0 && reply.substr(26, 2) == req.substr(6, 2))
				break;
		}
		ASSERT_GE(reply.size(), 28u) << cc.name;
		EXPECT_EQ(reply.substr(26, 2), req.substr(6, 2)) << cc.name << ": the echo reply";
	}
	so_close(p.c, fd);
}

// A UDP send's control messages give this datagram alone its TTL and its
// source port; the next datagram has the socket's own.
TEST(UdpNetns, SendControlMessagesForOneDatagram)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	sin4 me = sin_of("0.0.0.0", 5080);
	ASSERT_EQ(so_bind(p.c, fd, &me), 0);
	bg_peer hops(p, "hops 192.0.2.2 6080 2");
	ASSERT_EQ(hops.line(), "ready");
	ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", 6080)), 0);
	// [16, level 0, 116: TTL 5][16, level 0, 127: port 5081]
	std::vector<uint8_t> cm(32, 0);
	le32enc(cm.data(), 16);
	le32enc(cm.data() + 8, SYS_CM_VAL116);
	le32enc(cm.data() + 12, 5);
	le32enc(cm.data() + 16, 16);
	le32enc(cm.data() + 24, SYS_CM_VAL127);
	le32enc(cm.data() + 28, 5081);
	ASSERT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, "steered", cm), 0) << slurp(p.console);
	ASSERT_EQ(so_sendto(p.c, fd, "plain", nullptr), 0);
	// Two source ports are two flows, which the TAP's transmit queues may
	// send in either order.
	std::string got = hops.line();
	EXPECT_TRUE(got == "got steered:5:0:5081 plain:64:0:5080" || got == "got plain:64:0:5080 steered:5:0:5081") << got;
	// A label stack asks for a transmission UDP does not carry: refused
	// rather than sent as plain IP; a VPLS OAM record goes into its bridge
	// domain, and there is none here.
	std::vector<uint8_t> labels(20, 0), oam(48, 0);
	le32enc(labels.data(), 20);
	le32enc(labels.data() + 8, 112);
	labels[13] = 1;
	le32enc(oam.data(), 48);
	le32enc(oam.data() + 8, 29);
	EXPECT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, "labelled", labels), SYS_EOPNOTSUPP);
	EXPECT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, "oam", oam), SYS_ENETDOWN);
	so_close(p.c, fd);
}

// A send naming its layer-2 destination and unit needs no route: a raw
// ping and a UDP datagram to an address the kernel has no route for reach
// Linux through me0 to Linux's MAC; without a unit the send is refused.
TEST(UdpNetns, LayerTwoDestinationNeedsNoRoute)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.exec("ip addr add 203.0.113.5/32 dev k4tap"), 0);
	std::string mac_text = run_out("ip netns exec " + p.ns + " cat /sys/class/net/k4tap/address");
	uint8_t mac[6] = {};
	ASSERT_EQ(sscanf(mac_text.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4],
			  &mac[5]),
	    6);
	auto message = [](uint32_t type, const std::vector<uint8_t> &data) {
		std::vector<uint8_t> m(12, 0);
		le32enc(m.data(), (uint32_t)(12 + data.size()));
		le32enc(m.data() + 8, type);
		m.insert(m.end(), data.begin(), data.end());
		return m;
	};
	// me0's unit, from the receiving-unit message of a first ping.
	int fd = so_socket(p.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMP);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IP, SYS_IP_RECVIF, 1), 0);
	auto ping = [](uint16_t seq) {
		std::string req = std::string("\x08\x00\x00\x00\x12\x37", 6) + (char)(seq >> 8) + (char)seq + "l2";
		uint16_t s = icmp_sum(req);
		req[2] = (char)(s >> 8);
		req[3] = (char)s;
		return req;
	};
	ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", 0)), 0);
	ASSERT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, ping(1)), 0);
	std::string data;
	std::vector<uint8_t> control;
	uint32_t unit = 0;
	for (int tries = 0; tries < 5 && unit == 0 && so_readable(p.c, fd, 10000); tries++)
		if (bridge_msg::recvmsg(p.c, (uint32_t)fd, &data, &control) == 0 && data.size() >= 28 &&
		    (uint8_t)data[20] == 0 && control.size() >= 20 && le32dec(control.data() + 8) == (uint32_t)SYS_CM_RECVIF)
			unit = le32dec(control.data() + 16);
	ASSERT_NE(unit, 0u) << slurp(p.console);
	ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IP, SYS_IP_RECVIF, 0), 0);
	std::vector<uint8_t> ll(8, 0), block(72, 0);
	ll[0] = 8;
	ll[1] = 18;
	le32enc(ll.data() + 4, unit);
	le32enc(block.data(), 1);
	memcpy(block.data() + 5, mac, 6);
	std::vector<uint8_t> steer = message(107, ll), l2 = message(126, block);
	steer.insert(steer.end(), l2.begin(), l2.end());

	so_close(p.c, fd);
	fd = so_socket(p.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMP);
	ASSERT_EQ(so_connect(p.c, fd, sin_of("203.0.113.5", 0)), 0);
	// Routed, it goes nowhere Linux hears: no echo reply comes.
	(void)bridge_msg::sendmsg(p.c, (uint32_t)fd, ping(2));
	for (int tries = 0; tries < 5 && so_readable(p.c, fd, 300); tries++) {
		std::string r = so_recvfrom(p.c, fd, nullptr);
		EXPECT_FALSE(r.size() >= 28 && (uint8_t)r[20] == 0) << "a routed echo request was answered";
	}
	EXPECT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, ping(3), l2), SYS_EINVAL) << "no unit";
	ASSERT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, ping(4), steer), 0) << slurp(p.console);
	std::string reply = echo_reply(p.c, fd);
	ASSERT_GE(reply.size(), 28u) << slurp(p.console);
	EXPECT_EQ(reply.substr(12, 4), std::string("\xcb\x00\x71\x05", 4)) << "the echo reply of 203.0.113.5";
	EXPECT_EQ(reply.substr(26, 2), std::string("\x00\x04", 2));
	so_close(p.c, fd);

	int u = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	sin4 me = sin_of("192.0.2.1", 5080);
	ASSERT_EQ(so_bind(p.c, u, &me), 0);
	ASSERT_EQ(so_connect(p.c, u, sin_of("203.0.113.5", 6080)), 0);
	bg_peer echo(p, "echo 203.0.113.5 6080 1");
	ASSERT_EQ(echo.line(), "ready");
	EXPECT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)u, "x", l2), SYS_EINVAL) << "no unit";
	ASSERT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)u, "steered", steer), 0) << slurp(p.console);
	ASSERT_TRUE(so_readable(p.c, u, 10000)) << slurp(p.console);
	EXPECT_EQ(so_recvfrom(p.c, u, nullptr), "re-steered");
	EXPECT_EQ(echo.line(), "got 192.0.2.1:5080:steered");
	so_close(p.c, u);
}

// The IP options of a send go behind the header: the socket's (level 0
// option 1) on every datagram, a send message's (type 6) on its own
// datagram instead; Linux receives them.
TEST(UdpNetns, SendOptionsBehindTheHeader)
{
	INET_PEER_UP(p);
	bg_peer opts(p, "ipopts 192.0.2.2 6090 3");
	ASSERT_EQ(opts.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", 6090)), 0);
	ASSERT_EQ(so_sendto(p.c, fd, "plain", nullptr), 0);
	// A record-route option with one slot, padded with a no-operation.
	const uint8_t rr[8] = { 7, 7, 4, 0, 0, 0, 0, 1 };
	ASSERT_EQ(p.c.call(CALL_setsockopt, {arg::value_of((uint32_t)fd), arg::value_of(SYS_IPPROTO_IP), arg::value_of(SYS_IP_OPTIONS),
			       arg::in(rr, sizeof(rr)), arg::value_of((uint32_t)sizeof(rr))})
		      .error,
	    0);
	ASSERT_EQ(so_sendto(p.c, fd, "sticky", nullptr), 0) << slurp(p.console);
	// {length 4, no first hop, four no-operations}
	std::vector<uint8_t> cm(20, 0);
	le32enc(cm.data(), 20);
	le32enc(cm.data() + 8, SYS_CM_SEND_OPTS);
	cm[12] = 4;
	memset(cm.data() + 16, 1, 4);
	ASSERT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, "once", cm), 0) << slurp(p.console);
	// (Linux records its own address in the slot as it takes the datagram)
	EXPECT_EQ(opts.line(), "got plain:- sticky:070708c000020201 once:01010101");
	so_close(p.c, fd);
}

// A do-not-route send with a route-lookup address (message 111) goes by
// that address's route: UDP datagrams and a raw ping to an address the
// kernel has no route for reach Linux through the route to 192.0.2.2.
TEST(UdpNetns, RouteLookupAddressOfADoNotRouteSend)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.exec("ip addr add 203.0.113.5/32 dev k4tap"), 0);
	ASSERT_EQ(p.exec("ping -c 1 -W 5 192.0.2.1"), 0);
	std::vector<uint8_t> via(16, 0);
	le32enc(via.data(), 16);
	le32enc(via.data() + 8, SYS_CM_VAL111);
	inet_pton(AF_INET, "192.0.2.2", via.data() + 12);
	int u = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_EQ(so_setint(p.c, u, SYS_SOL_SOCKET, SYS_SO_DONTROUTE, 1), 0);
	sin4 me = sin_of("192.0.2.1", 5085);
	ASSERT_EQ(so_bind(p.c, u, &me), 0);
	ASSERT_EQ(so_connect(p.c, u, sin_of("203.0.113.5", 6085)), 0);
	bg_peer echo(p, "echo 203.0.113.5 6085 2");
	ASSERT_EQ(echo.line(), "ready");
	(void)bridge_msg::sendmsg(p.c, (uint32_t)u, "routed");
	EXPECT_FALSE(so_readable(p.c, u, 500)) << "no route of its own reaches Linux";
	ASSERT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)u, "via", via), 0) << slurp(p.console);
	ASSERT_TRUE(so_readable(p.c, u, 10000)) << slurp(p.console);
	EXPECT_EQ(so_recvfrom(p.c, u, nullptr), "re-via");
	EXPECT_EQ(echo.line(), "got 192.0.2.1:5085:via");
	so_close(p.c, u);

	int fd = so_socket(p.c, SYS_SOCK_RAW, SYS_IPPROTO_ICMP);
	ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_DONTROUTE, 1), 0);
	ASSERT_EQ(so_connect(p.c, fd, sin_of("203.0.113.5", 0)), 0);
	std::string req = std::string("\x08\x00\x00\x00\x12\x38\x00\x09", 8) + "via";
	uint16_t sum = icmp_sum(req);
	req[2] = (char)(sum >> 8);
	req[3] = (char)sum;
	ASSERT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, req, via), 0) << slurp(p.console);
	std::string reply = echo_reply(p.c, fd);
	ASSERT_GE(reply.size(), 28u) << slurp(p.console);
	EXPECT_EQ(reply.substr(12, 4), std::string("\xcb\x00\x71\x05", 4));
	EXPECT_EQ(reply.substr(24, 4), std::string("\x12\x38\x00\x09", 4));
	so_close(p.c, fd);
}

// The calling thread on the first two of its host processors until undone,
// so that a kernel started meanwhile runs on two (its threads' rules for few
// processors apply).
struct two_processors {
	cpu_set_t all;
	bool narrowed = false;
	two_processors()
	{
		cpu_set_t two;
		CPU_ZERO(&two);
		if (sched_getaffinity(0, sizeof(all), &all) != 0)
			return;
		for (int i = 0, n = 0; i < CPU_SETSIZE && n < 2; i++)
			if (CPU_ISSET(i, &all)) {
				CPU_SET(i, &two);
				n++;
			}
		narrowed = sched_setaffinity(0, sizeof(two), &two) == 0;
	}
	void undo()
	{
		if (narrowed)
			sched_setaffinity(0, sizeof(all), &all);
		narrowed = false;
	}
	~two_processors() { undo(); }
};

// On two host processors, where the Ethernet thread, the processor and
// the reader share them with Linux's sender, a stream into a socket with
// nothing sent back arrives whole and in order, none dropped; a lone
// datagram after it comes, and so do the answers to what the kernel sends.
TEST(UdpNetns, AStreamOnTwoProcessorsArrivesWholeAndLoneDatagramsAfterIt)
{
	two_processors narrow;
	INET_PEER_UP(p);
	narrow.undo();
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	sin4 me = sin_of("0.0.0.0", 5010);
	ASSERT_EQ(so_bind(p.c, fd, &me), 0);
	ASSERT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0");
	auto before = p.stats<udpstat_t>("net.inet.udp.stats");
	for (int round = 0; round < 3; round++) {
		// Bursts of 40 a few milliseconds apart: each burst is read as
		// it comes, and the socket holds the whole stream in any case.
		const int n = 200;
		ASSERT_EQ(peer(p, "stream 192.0.2.2 6010 192.0.2.1 5010 " + std::to_string(n) + " 40 3"), "sent");
		std::string want, got;
		for (int i = 0; i < n; i++)
			want += " d" + std::to_string(i);
		for (int i = 0; i < n && so_readable(p.c, fd, 10000); i++)
			got += " " + so_recvfrom(p.c, fd, nullptr);
		ASSERT_EQ(got, want) << "round " << round << slurp(p.console);

		// The stream over, one more datagram is read without another
		// after it.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_EQ(peer(p, "send 192.0.2.2 6010 192.0.2.1 5010 lone"), "sent");
		ASSERT_TRUE(so_readable(p.c, fd, 10000)) << "round " << round;
		EXPECT_EQ(so_recvfrom(p.c, fd, nullptr), "lone");

		// Answers to the kernel's own datagrams.
		bg_peer echo(p, "echo 192.0.2.2 6011 3");
		ASSERT_EQ(echo.line(), "ready");
		sin4 linux_sock = sin_of("192.0.2.2", 6011);
		for (int i = 0; i < 3; i++) {
			ASSERT_EQ(so_sendto(p.c, fd, "q" + std::to_string(i), &linux_sock), 0);
			ASSERT_TRUE(so_readable(p.c, fd, 10000)) << "round " << round << " answer " << i;
			EXPECT_EQ(so_recvfrom(p.c, fd, nullptr), "re-q" + std::to_string(i));
		}
	}
	auto after = p.stats<udpstat_t>("net.inet.udp.stats");
	EXPECT_EQ(after.c[UDPS_FULLSOCK] - before.c[UDPS_FULLSOCK], 0u);
	EXPECT_EQ(after.c[UDPS_IPACKETS] - before.c[UDPS_IPACKETS], 3u * (200 + 1 + 3));
	so_close(p.c, fd);
}

// A socket left full while Linux streams at it: the controller is held
// (hw.simeth.rx_holds moves), yet every ping and ARP request of the port
// during the stream is answered, and every datagram Linux's TAP passed on
// reaches UDP input and is counted there; with hw.simeth.rx_hold off the
// same stream holds nothing.
TEST(UdpNetns, AFullSocketHoldsItsControllerButLosesNoFrameOfThePort)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0");
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	sin4 me = sin_of("0.0.0.0", 5020);
	ASSERT_EQ(so_bind(p.c, fd, &me), 0);
	ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_RCVBUF, 2048), 0);
	auto tap_dropped = [&p] {
		return std::atol(run_out("ip netns exec " + p.ns + " cat /sys/class/net/k4tap/statistics/tx_dropped").c_str());
	};
	using per_controller = std::array<uint64_t, 1>;
	using controller_stats = std::array<uint64_t, 5>;   // in, dropped in, bad in, out, dropped out
	for (int hold : {1, 0}) {
		SCOPED_TRACE(hold ? "hold on" : "hold off");
		ASSERT_EQ(bridge_sysctl_set(p.c, "hw.simeth.rx_hold", hold), 0);
		EXPECT_EQ(sysctl_int(p.c, "hw.simeth.rx_hold"), hold);
		auto holds = p.stats<per_controller>("hw.simeth.rx_holds");
		uint64_t in_dropped = p.stats<controller_stats>("hw.simeth.stats")[1];
		auto before = p.stats<udpstat_t>("net.inet.udp.stats");
		long linux_dropped = tap_dropped();
		const int n = 8000;
		bg_peer stream(p, "stream 192.0.2.2 6020 192.0.2.1 5020 " + std::to_string(n) + " 16 1");
		// Through the stream: each burst of requests answered whole.
		for (int round = 0; round < 4; round++) {
			std::string want = "replies";
			for (int i = 0; i < 16; i++)
				want += " " + std::to_string(i);
			EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 16"), want) << "round " << round;
			EXPECT_FALSE(p.arp_kernel_mac("192.0.2.2").empty()) << "round " << round;
		}
		ASSERT_EQ(stream.line(), "sent");
		uint32_t passed = n - (uint32_t)(tap_dropped() - linux_dropped);
		auto after = stats_after(p, before, UDPS_IPACKETS, passed);
		EXPECT_EQ(after.c[UDPS_IPACKETS] - before.c[UDPS_IPACKETS], passed);
		uint32_t full = after.c[UDPS_FULLSOCK] - before.c[UDPS_FULLSOCK];
		EXPECT_GE(full, passed - 64);
		// What the socket kept and what it had no room for are the whole.
		uint32_t kept = 0;
		while (so_readable(p.c, fd, 300)) {
			so_recvfrom(p.c, fd, nullptr);
			kept++;
		}
		EXPECT_EQ(kept + full, passed);
		EXPECT_EQ(p.stats<controller_stats>("hw.simeth.stats")[1], in_dropped);
		uint64_t moved = p.stats<per_controller>("hw.simeth.rx_holds")[0] - holds[0];
		if (hold)
			EXPECT_GT(moved, 0u);
		else
			EXPECT_EQ(moved, 0u);
	}
	EXPECT_EQ(bridge_sysctl_set(p.c, "hw.simeth.rx_hold", 2), SYS_EINVAL);
	so_close(p.c, fd);
	// An IPv6 socket left full holds the controller the same way.
	ASSERT_EQ(bridge_sysctl_set(p.c, "hw.simeth.rx_hold", 1), 0);
	ASSERT_EQ(p.rtsock("family add me0 0 inet6 mtu 1500"), 0);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 0), 0);
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8::2/64 dev k4tap nodad"), 0);
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::1/64"), 0);
	int fd6 = so_socket(p.c, SYS_SOCK_DGRAM, 0, SYS_AF_INET6);
	sin6 me6 = sin6_of("::", 5021);
	ASSERT_EQ(so_bind(p.c, fd6, &me6, sizeof(me6)), 0);
	ASSERT_EQ(so_setint(p.c, fd6, SYS_SOL_SOCKET, SYS_SO_RCVBUF, 2048), 0);
	auto holds = p.stats<per_controller>("hw.simeth.rx_holds");
	auto before = p.stats<udpstat_t>("net.inet.udp.stats");
	EXPECT_EQ(peer(p, "stream 2001:db8::2 6021 2001:db8::1 5021 4000 16 1"), "sent");
	auto after = p.stats<udpstat_t>("net.inet.udp.stats");
	EXPECT_GT(after.c[UDPS_FULLSOCK], before.c[UDPS_FULLSOCK]);
	EXPECT_GT(p.stats<per_controller>("hw.simeth.rx_holds")[0], holds[0]);
	so_close(p.c, fd6);
}

} // namespace udp_netns_test
