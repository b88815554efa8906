// IPv4 socket options, receive control messages, group memberships and
// IGMP of build/kernel, driven through the system-call bridge, against
// Linux in a namespace the test makes and removes (the fixture of
// inet_netns.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

namespace {

using namespace inet_netns;
using namespace inet_sockets;

int so_setopt(libsyscall::conn &c, int fd, int name, const void *v, uint32_t len)
{
	return c.call(CALL_setsockopt, {arg::value_of((uint32_t)fd), arg::value_of(SYS_IPPROTO_IP), arg::value_of((uint32_t)name),
	    arg::in(v, len), arg::value_of(len)}).error;
}

std::vector<uint8_t> bytes_of(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

std::vector<uint8_t> addr_bytes(const char *a)
{
	std::vector<uint8_t> v(4);
	inet_pton(AF_INET, a, v.data());
	return v;
}

std::vector<uint8_t> le32(uint32_t v) { return { (uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24) }; }

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// A membership request: the group and the interface address.
std::vector<uint8_t> mreq(const char *group, const char *ifaddr) { return cat(addr_bytes(group), addr_bytes(ifaddr)); }

TEST(InetMcastNetns, SocketOptionsRoundTrip)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	const std::vector<uint8_t> rr_opts = bytes_of({ 7, 7, 4, 0, 0, 0, 0, 1 });
	struct opt_case {
		const char *what;
		int name;
		std::vector<uint8_t> set;
		int error;                   // of the set
		std::vector<uint8_t> get;    // what a get gives afterwards, unless get_error
		int get_error;
	} cases[] = {
		{ "ttl", SYS_IP_TTL, le32(33), 0, le32(33), 0 },
		{ "ttl 0 refused", SYS_IP_TTL, le32(0), SYS_EINVAL, le32(33), 0 },
		{ "tos", SYS_IP_TOS, le32(0x10), 0, le32(0x10), 0 },
		{ "multicast ttl", SYS_IP_MULTICAST_TTL, le32(5), 0, bytes_of({ 5 }), 0 },
		{ "multicast ttl 0 is 1", SYS_IP_MULTICAST_TTL, le32(0), 0, bytes_of({ 1 }), 0 },
		{ "multicast loop", SYS_IP_MULTICAST_LOOP, le32(1), 0, bytes_of({ 1 }), 0 },
		{ "recv dstaddr", SYS_IP_RECVDSTADDR, le32(1), 0, le32(1), 0 },
		{ "recv if", SYS_IP_RECVIF, le32(7), 0, le32(1), 0 },
		{ "recv tos", SYS_IP_RECVTOS, le32(1), 0, le32(1), 0 },
		{ "recv table", SYS_IP_RECVRTBL, le32(1), 0, le32(1), 0 },
		{ "recv if off", SYS_IP_RECVIF, le32(0), 0, le32(0), 0 },
		{ "dontfrag", SYS_IP_DONTFRAG, le32(1), 0, le32(1), 0 },
		{ "tag 54", SYS_IP_RECVL2SRC, le32(1), 0, le32(1), 0 },
		{ "port range high", SYS_IP_PORTRANGE, le32(1), 0, le32(1), 0 },
		{ "port range low", SYS_IP_PORTRANGE, le32(2), 0, le32(2), 0 },
		{ "port range bad", SYS_IP_PORTRANGE, le32(3), SYS_EINVAL, le32(2), 0 },
		{ "connection mark", SYS_IP_CONNMARK, le32(7), 0, le32(7), 0 },
		{ "negative mark", SYS_IP_CONNMARK, le32(0xffffffffu), SYS_EINVAL, le32(7), 0 },
		{ "multicast if", SYS_IP_MULTICAST_IF, addr_bytes("192.0.2.1"), 0, addr_bytes("192.0.2.1"), 0 },
		{ "multicast if unknown", SYS_IP_MULTICAST_IF, addr_bytes("198.51.100.99"), SYS_EADDRNOTAVAIL, addr_bytes("192.0.2.1"), 0 },
		{ "multicast if cleared", SYS_IP_MULTICAST_IF, addr_bytes("0.0.0.0"), 0, addr_bytes("0.0.0.0"), 0 },
		{ "multicast unit, low 16 bits", SYS_IP_MULTICAST_UNIT, le32(0x12345), 0, bytes_of({ 0x45, 0x23 }), 0 },
		{ "ip options", SYS_IP_OPTIONS, rr_opts, 0, rr_opts, 0 },
		{ "ip options of 3 bytes", SYS_IP_OPTIONS, bytes_of({ 7, 3, 4 }), SYS_EINVAL, rr_opts, 0 },
		{ "ip options too long", SYS_IP_OPTIONS, std::vector<uint8_t>(233, 1), SYS_EMSGSIZE, rr_opts, 0 },
		// the record: length and first-hop offset, then the options
		{ "options record of 3 bytes", SYS_IP_RETOPTS, bytes_of({ 0, 0, 0 }), SYS_EINVAL, cat(bytes_of({ 8, 0, 0, 0 }), rr_opts), 0 },
		{ "options record emptied", SYS_IP_RETOPTS, bytes_of({ 0, 0, 0, 0 }), 0, bytes_of({ 0, 0, 0, 0 }), 0 },
		{ "options gone with it", SYS_IP_OPTIONS, {}, 0, {}, 0 },
		{ "default source", SYS_IP_DEFSRC, le32(1), 0, {}, SYS_ENOPROTOOPT },
		{ "multicast vif", SYS_IP_MULTICAST_VIF, le32(1), SYS_EOPNOTSUPP, {}, SYS_ENOPROTOOPT },
		{ "unknown", 999, le32(1), SYS_ENOPROTOOPT, {}, SYS_ENOPROTOOPT },
		{ "join", SYS_IP_ADD_MEMBERSHIP, mreq("239.1.1.1", "192.0.2.1"), 0, {}, SYS_EOPNOTSUPP },
		{ "double join", SYS_IP_ADD_MEMBERSHIP, mreq("239.1.1.1", "192.0.2.1"), SYS_EADDRINUSE, {}, SYS_EOPNOTSUPP },
		{ "join all hosts", SYS_IP_ADD_MEMBERSHIP, mreq("224.0.0.1", "192.0.2.1"), SYS_EADDRINUSE, {}, SYS_EOPNOTSUPP },
		{ "join unicast", SYS_IP_ADD_MEMBERSHIP, mreq("192.0.2.77", "192.0.2.1"), SYS_EADDRNOTAVAIL, {}, SYS_EOPNOTSUPP },
		{ "join on no interface", SYS_IP_ADD_MEMBERSHIP, mreq("239.1.1.2", "198.51.100.99"), SYS_EADDRNOTAVAIL, {}, SYS_EOPNOTSUPP },
		{ "leave", SYS_IP_DROP_MEMBERSHIP, mreq("239.1.1.1", "192.0.2.1"), 0, {}, SYS_EOPNOTSUPP },
		{ "leave again", SYS_IP_DROP_MEMBERSHIP, mreq("239.1.1.1", "192.0.2.1"), SYS_EADDRNOTAVAIL, {}, SYS_EOPNOTSUPP },
	};
	for (auto &c : cases) {
		EXPECT_EQ(so_setopt(p.c, fd, c.name, c.set.data(), (uint32_t)c.set.size()), c.error) << c.what;
		std::vector<uint8_t> got;
		EXPECT_EQ(bridge_msg::getsockopt(p.c, (uint32_t)fd, SYS_IPPROTO_IP, (uint32_t)c.name, &got), c.get_error) << c.what;
		if (c.get_error == 0) {
			EXPECT_EQ(got, c.get) << c.what;
		}
	}
	// a raw socket shares the options
	int raw = so_socket(p.c, SYS_SOCK_RAW, SYS_IPPROTO_UDP);
	ASSERT_GE(raw, 0);
	EXPECT_EQ(so_setint(p.c, raw, SYS_IPPROTO_IP, SYS_IP_TTL, 0), SYS_EINVAL);
	EXPECT_EQ(so_setint(p.c, raw, SYS_IPPROTO_IP, SYS_IP_TTL, 9), 0);
	int32_t ttl = 0;
	EXPECT_EQ(so_getint(p.c, raw, SYS_IPPROTO_IP, SYS_IP_TTL, &ttl), 0);
	EXPECT_EQ(ttl, 9);
	// 58 groups on one socket (the 58th takes a second membership block),
	// every one of them left again; a second socket shares a group
	int other = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(other, 0);
	for (int i = 1; i <= 58; i++) {
		std::string g = "239.2.0." + std::to_string(i);
		EXPECT_EQ(so_setopt(p.c, fd, SYS_IP_ADD_MEMBERSHIP, mreq(g.c_str(), "192.0.2.1").data(), 8), 0) << g;
	}
	EXPECT_EQ(so_setopt(p.c, other, SYS_IP_ADD_MEMBERSHIP, mreq("239.2.0.58", "192.0.2.1").data(), 8), 0);
	EXPECT_EQ(so_setopt(p.c, fd, SYS_IP_ADD_MEMBERSHIP, mreq("239.2.0.58", "192.0.2.1").data(), 8), SYS_EADDRINUSE);
	for (int i = 1; i <= 58; i++) {
		std::string g = "239.2.0." + std::to_string(i);
		EXPECT_EQ(so_setopt(p.c, fd, SYS_IP_DROP_MEMBERSHIP, mreq(g.c_str(), "192.0.2.1").data(), 8), 0) << g;
	}
	EXPECT_EQ(so_setopt(p.c, other, SYS_IP_DROP_MEMBERSHIP, mreq("239.2.0.58", "192.0.2.1").data(), 8), 0);
	EXPECT_EQ(so_setopt(p.c, other, SYS_IP_DROP_MEMBERSHIP, mreq("239.2.0.58", "192.0.2.1").data(), 8), SYS_EADDRNOTAVAIL);
}

using bridge_msg::cmsg;
using bridge_msg::parse_cmsgs;

TEST(InetMcastNetns, ReceiveControlMessages)
{
	INET_PEER_UP(p);
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 me = sin_of("0.0.0.0", 5010);
	ASSERT_EQ(so_bind(p.c, fd, &me), 0);
	for (int name : { SYS_IP_RECVDSTADDR, SYS_IP_RECVIF, SYS_IP_RECVRTBL, SYS_IP_RECVTOS })
		ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IP, name, 1), 0) << name;
	ASSERT_EQ(p.peer_script("udp_peer.py", "send 192.0.2.2 6010 192.0.2.1 5010 with-control"), "sent");
	ASSERT_TRUE(so_readable(p.c, fd, 10000)) << slurp(p.console);
	std::string data;
	std::vector<uint8_t> control;
	ASSERT_EQ(bridge_msg::recvmsg(p.c, (uint32_t)fd, &data, &control), 0);
	EXPECT_EQ(data, "with-control");
	std::vector<cmsg> m = parse_cmsgs(control);
	ASSERT_EQ(m.size(), 4u);
	// in their order: receiving unit, destination, table, TOS
	EXPECT_EQ(m[0].type, (uint32_t)SYS_CM_RECVIF);
	ASSERT_EQ(m[0].data.size(), 8u);
	EXPECT_EQ(m[0].data[0], 8);
	EXPECT_EQ(m[0].data[1], 18);
	EXPECT_NE(le32dec(m[0].data.data() + 4), 0u) << "the receiving unit's index";
	EXPECT_EQ(m[1].type, (uint32_t)SYS_CM_DSTADDR);
	EXPECT_EQ(m[1].data, addr_bytes("192.0.2.1"));
	EXPECT_EQ(m[2].type, (uint32_t)SYS_CM_RTBL);
	EXPECT_EQ(m[2].data, le32(0)) << "table 0";
	EXPECT_EQ(m[3].type, (uint32_t)SYS_CM_TOS);
	EXPECT_EQ(m[3].data, le32(0));
	for (auto &x : m)
		EXPECT_EQ(x.level, (uint32_t)SYS_IPPROTO_IP);
	// switched off again: no control at all
	for (int name : { SYS_IP_RECVDSTADDR, SYS_IP_RECVIF, SYS_IP_RECVRTBL, SYS_IP_RECVTOS })
		ASSERT_EQ(so_setint(p.c, fd, SYS_IPPROTO_IP, name, 0), 0);
	ASSERT_EQ(p.peer_script("udp_peer.py", "send 192.0.2.2 6010 192.0.2.1 5010 plain"), "sent");
	ASSERT_TRUE(so_readable(p.c, fd, 10000));
	ASSERT_EQ(bridge_msg::recvmsg(p.c, (uint32_t)fd, &data, &control), 0);
	EXPECT_EQ(data, "plain");
	EXPECT_TRUE(control.empty());

	// and on the way out: a source address the table holds is taken, one
	// it does not is refused
	bg_script echo(p, "udp_peer.py", "echo 192.0.2.2 6011 1");
	ASSERT_EQ(echo.line(), "ready");
	sin4 linux_sock = sin_of("192.0.2.2", 6011);
	ASSERT_EQ(so_connect(p.c, fd, linux_sock), 0);
	auto src_msg = [](int type, const char *a) {
		std::vector<uint8_t> m = cat(cat(le32(16), le32(0)), le32((uint32_t)type));
		return cat(m, addr_bytes(a));
	};
	EXPECT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, "foreign", src_msg(SYS_CM_SRCADDR_STRICT, "198.51.100.1")), SYS_EADDRNOTAVAIL);
	std::vector<uint8_t> too_short = { 11, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0 };
	EXPECT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, "short", too_short), SYS_EMSGSIZE);
	ASSERT_EQ(bridge_msg::sendmsg(p.c, (uint32_t)fd, "sourced", src_msg(SYS_CM_SRCADDR_STRICT, "192.0.2.1")), 0);
	EXPECT_EQ(echo.line(), "got 192.0.2.1:5010:sourced");
}

// The watcher's IGMP lines: type, group, destination, TTL, alert, tenths.
struct igmp_line {
	std::string type, group, dst, ra;
	int ttl = 0, at = 0;
};
std::vector<igmp_line> igmp_lines(bg_script &w)
{
	std::vector<igmp_line> out;
	for (std::string l = w.line(); !l.empty() && l != "done"; l = w.line()) {
		std::istringstream s(l);
		igmp_line x;
		s >> x.type;
		if (x.type == "query")
			continue;
		s >> x.group >> x.dst >> x.ttl >> x.ra >> x.at;
		out.push_back(x);
	}
	return out;
}

int count(const std::vector<igmp_line> &v, const std::string &type, const std::string &group)
{
	return (int)std::count_if(v.begin(), v.end(), [&](const igmp_line &x) { return x.type == type && x.group == group; });
}

TEST(InetMcastNetns, GroupDatagramsAndReports)
{
	INET_PEER_UP(p);
	bg_script watch(p, "mcast_peer.py", "watch k4tap 12");
	ASSERT_EQ(watch.line(), "ready");
	int a = so_socket(p.c, SYS_SOCK_DGRAM, 0), b = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	sin4 me = sin_of("0.0.0.0", 5020);
	ASSERT_EQ(so_setint(p.c, a, SYS_SOL_SOCKET, SYS_SO_REUSEADDR, 1), 0);
	ASSERT_EQ(so_setint(p.c, b, SYS_SOL_SOCKET, SYS_SO_REUSEADDR, 1), 0);
	ASSERT_EQ(so_bind(p.c, a, &me), 0);
	std::vector<uint8_t> join = mreq("239.1.1.1", "192.0.2.1");
	ASSERT_EQ(so_setopt(p.c, a, SYS_IP_ADD_MEMBERSHIP, join.data(), 8), 0);
	// one membership for two sockets: no second report for the second
	ASSERT_EQ(so_setopt(p.c, b, SYS_IP_ADD_MEMBERSHIP, join.data(), 8), 0);
	ASSERT_EQ(p.peer_script("mcast_peer.py", "send 192.0.2.2 239.1.1.1 5020 to-the-group"), "sent");
	ASSERT_TRUE(so_readable(p.c, a, 10000)) << slurp(p.console);
	sin4 from;
	EXPECT_EQ(so_recvfrom(p.c, a, &from), "to-the-group");
	EXPECT_EQ(addr_of(from), "192.0.2.2");
	// a group nobody joined is not delivered
	ASSERT_EQ(p.peer_script("mcast_peer.py", "send 192.0.2.2 239.1.1.9 5020 nobody"), "sent");
	EXPECT_FALSE(so_readable(p.c, a, 300));
	// a group joined and left again sends its leave
	std::vector<uint8_t> other = mreq("239.1.1.3", "192.0.2.1");
	ASSERT_EQ(so_setopt(p.c, b, SYS_IP_ADD_MEMBERSHIP, other.data(), 8), 0);
	ASSERT_EQ(so_setopt(p.c, b, SYS_IP_DROP_MEMBERSHIP, other.data(), 8), 0);
	std::vector<igmp_line> seen = igmp_lines(watch);
	// the unsolicited report at once and the second within 10 s
	EXPECT_EQ(count(seen, "0x16", "239.1.1.1"), 2);
	EXPECT_GE(count(seen, "0x16", "239.1.1.3"), 1);
	EXPECT_EQ(count(seen, "0x17", "239.1.1.3"), 1);
	for (auto &x : seen) {
		EXPECT_EQ(x.ttl, 1) << x.type << " " << x.group;
		EXPECT_EQ(x.ra, "ra") << x.type << " " << x.group;
		EXPECT_EQ(x.dst, x.type == "0x17" ? "224.0.0.2" : x.group);
	}
	EXPECT_EQ(count(seen, "0x16", "239.1.1.9"), 0);
}

TEST(InetMcastNetns, VersionOneQuerierAnswered)
{
	INET_PEER_UP(p);
	int a = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(a, 0);
	std::vector<uint8_t> join = mreq("239.1.1.5", "192.0.2.1");
	ASSERT_EQ(so_setopt(p.c, a, SYS_IP_ADD_MEMBERSHIP, join.data(), 8), 0);
	// a version-1 general query after the join's reports are done: the
	// answer within the version-1 limit of 10 s is a version-1 report
	bg_script watch(p, "mcast_peer.py", "watch k4tap 12 0 224.0.0.1 0.0.0.0 0");
	ASSERT_EQ(watch.line(), "ready");
	std::vector<igmp_line> seen = igmp_lines(watch);
	EXPECT_GE(count(seen, "0x12", "239.1.1.5"), 1);
	// and the leave is not sent while a version-1 router is present
	bg_script after(p, "mcast_peer.py", "watch k4tap 2");
	ASSERT_EQ(after.line(), "ready");
	ASSERT_EQ(so_setopt(p.c, a, SYS_IP_DROP_MEMBERSHIP, join.data(), 8), 0);
	EXPECT_EQ(count(igmp_lines(after), "0x17", "239.1.1.5"), 0);
	auto st = p.stats<igmpstat_t>("net.inet.igmp.stats");
	EXPECT_GE(st.c[IGPS_RCV_QUERIES], 1u);
}

TEST(InetMcastNetns, KernelSendsToAGroup)
{
	INET_PEER_UP(p);
	bg_script listen(p, "mcast_peer.py", "listen 192.0.2.2 239.1.1.7 6020 10");
	ASSERT_EQ(listen.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	std::vector<uint8_t> ifaddr = addr_bytes("192.0.2.1");
	ASSERT_EQ(so_setopt(p.c, fd, SYS_IP_MULTICAST_IF, ifaddr.data(), 4), 0);
	sin4 to = sin_of("239.1.1.7", 6020);
	ASSERT_EQ(so_sendto(p.c, fd, "from-the-kernel", &to), 0) << slurp(p.console);
	EXPECT_EQ(listen.line(), "got 192.0.2.1 from-the-kernel");
}

} // namespace
