// A jailed process of build/kernel with the jail at 127.0.0.1 (lo0's
// address, set up by a daemon's requests), through the system-call bridge:
// its sockets are bound to the jail's address whether they ask for 0.0.0.0
// or for nothing, so it sends UDP from an unbound socket and opens TCP
// connections to the jail's own listener.
#include <gtest/gtest.h>

#include "sys/sys/endian.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

namespace jail_sockets_test {

using namespace inet_sockets;

constexpr uint32_t SEG0 = 0x10000000;

// jail(2) with the path "/" and the address given (host order); the
// calling process is jailed on success.
int jail_at(libsyscall::conn &c, uint32_t ip)
{
	const std::string path = "/", host = "j";
	std::vector<uint8_t> b(16, 0);
	le32enc(&b[0], 0);
	le32enc(&b[4], SEG0 + 16);
	le32enc(&b[8], SEG0 + 16 + (uint32_t)path.size() + 1);
	le32enc(&b[12], ip);
	b.insert(b.end(), path.c_str(), path.c_str() + path.size() + 1);
	b.insert(b.end(), host.c_str(), host.c_str() + host.size() + 1);
	return c.call(CALL_jail, {arg::in(b.data(), (uint32_t)b.size())}).error;
}

int so_listen(libsyscall::conn &c, int fd) { return c.call(CALL_listen, {arg::value_of((uint32_t)fd), arg::value_of(5)}).error; }
int so_accept(libsyscall::conn &c, int fd, sin4 *from)
{
	uint32_t len = 16;
	libsyscall::result r = c.call(CALL_accept, {arg::value_of((uint32_t)fd), arg::out(from, 16), arg::inout(&len, 4)});
	return r.error != 0 ? -r.error : (int)r.rv0;
}

struct jailed_session {
	kernel_session k;
	libsyscall::conn c;
	jailed_session()
	{
		std::string err;
		c.connect(k.sock, err);
	}
};

TEST(JailSockets, UdpFromAnUnboundSocketAndTcpToTheJailsListener)
{
	jailed_session s;
	ASSERT_TRUE(s.c.connected()) << s.k.console();
	for (std::vector<std::string> req : { std::vector<std::string>{ "unit", "add", "lo0", "0" },
		     { "family", "add", "lo0", "0", "inet" }, { "address", "add", "lo0", "0", "inet", "127.0.0.1/8" } }) {
		req.insert(req.begin(), { "--socket", s.k.sock });
		rtsock_tool::tool_run r = rtsock_tool::run(req);
		ASSERT_EQ(r.status, 0) << r.out << r.err;
	}
	ASSERT_EQ(jail_at(s.c, 0x7f000001), 0);

	// UDP: a receiver bound to 0.0.0.0 and a sender that never binds.
	int r = so_socket(s.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(r, 0);
	sin4 any = sin_of("0.0.0.0", 7001), got;
	ASSERT_EQ(so_bind(s.c, r, &any), 0) << "0.0.0.0 is the jail's address";
	ASSERT_EQ(so_getsockname(s.c, r, got), 0);
	EXPECT_EQ(addr_of(got), "127.0.0.1");
	EXPECT_EQ(port_of(got), 7001);
	int u = so_socket(s.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(u, 0);
	sin4 to = sin_of("127.0.0.1", 7001);
	EXPECT_EQ(so_sendto(s.c, u, "from the jail", &to), 0) << "the send binds the jail's address";
	ASSERT_EQ(so_getsockname(s.c, u, got), 0);
	EXPECT_EQ(addr_of(got), "127.0.0.1");
	const uint16_t uport = port_of(got);
	EXPECT_NE(uport, 0);
	ASSERT_TRUE(so_readable(s.c, r, 5000));
	sin4 from;
	EXPECT_EQ(so_recvfrom(s.c, r, &from), "from the jail");
	EXPECT_EQ(addr_of(from), "127.0.0.1");
	EXPECT_EQ(port_of(from), uport);

	// TCP: a listener on 0.0.0.0 and an unbound connector.
	int l = so_socket(s.c, SYS_SOCK_STREAM, 0);
	ASSERT_GE(l, 0);
	any = sin_of("0.0.0.0", 7002);
	ASSERT_EQ(so_bind(s.c, l, &any), 0);
	ASSERT_EQ(so_listen(s.c, l), 0);
	int t = so_socket(s.c, SYS_SOCK_STREAM, 0);
	ASSERT_GE(t, 0);
	ASSERT_EQ(so_connect(s.c, t, sin_of("127.0.0.1", 7002)), 0);
	ASSERT_EQ(so_getsockname(s.c, t, got), 0);
	EXPECT_EQ(addr_of(got), "127.0.0.1");
	const uint16_t tport = port_of(got);
	int a = so_accept(s.c, l, &from);
	ASSERT_GE(a, 0);
	EXPECT_EQ(addr_of(from), "127.0.0.1");
	EXPECT_EQ(port_of(from), tport);
	const uint8_t msg[] = "over the jail's connection";
	ASSERT_EQ(so_write_all(s.c, t, msg, sizeof(msg)), 0);
	uint8_t buf[sizeof(msg)] = {};
	EXPECT_EQ(so_read(s.c, a, buf, sizeof(buf)), (int)sizeof(msg));
	EXPECT_EQ(memcmp(buf, msg, sizeof(msg)), 0);
	for (int fd : {a, t, l, u, r})
		so_close(s.c, fd);
}

} // namespace jail_sockets_test
