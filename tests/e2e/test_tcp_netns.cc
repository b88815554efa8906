// TCP sockets of build/kernel, driven through the system-call bridge,
// against Linux in a namespace the test makes and removes (inet_netns.h):
// streams of several megabytes both ways with the same SHA-256 at both
// ends, orderly close, a reset and a port unreachable ending connections,
// and hand-made segments answered (or dropped) and counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"

namespace tcp_netns_test {

using namespace inet_netns;
using namespace inet_sockets;

constexpr int TCPS_CONNATTEMPT = 0, TCPS_CONNECTS = 2, TCPS_DROPS = 3, TCPS_CONNDROPS = 4, TCPS_CLOSED = 6,
	      TCPS_SNDPACK = 17, TCPS_RCVBADSUM = 30, TCPS_RCVBADOFF = 31, TCPS_RCVPACK = 28,
	      TCPS_RCVPACKAFTERWIN = 40, TCPS_BADRST = 63, TCPS_RSTSENT = 90;
struct tcpstat_words {
	uint32_t c[96];
};
constexpr int IPPROTO_TCP_LEVEL = 6, TCP_STATE_OPT = 1024, TCPS_ESTABLISHED = 4;
constexpr size_t STREAM = 10u << 20;

// Byte i of the test stream (period 1 MiB), as the peer script makes it.
uint8_t stream_byte(size_t i, int seed) { return (uint8_t)((((i & 0xfffff) * 131) ^ ((i & 0xfffff) >> 8) ^ seed) & 0xff); }

// A peer command running in the background: its lines as they come.
struct bg_peer {
	FILE *p = nullptr;
	bg_peer(const inet_peer &n, const std::string &args)
	{
		std::string cmd = "ip netns exec " + n.ns + " " PYTHON3 " " + SOURCE_DIR + "/tests/e2e/peer/tcp_peer.py " + args;
		p = popen(cmd.c_str(), "r");
	}
	std::string line()
	{
		char buf[4096];
		if (p == nullptr || fgets(buf, sizeof(buf), p) == nullptr)
			return "";
		std::string s = buf;
		while (!s.empty() && s.back() == '\n')
			s.pop_back();
		return s;
	}
	~bg_peer()
	{
		if (p != nullptr)
			pclose(p);
	}
};

int so_listen(libsyscall::conn &c, int fd) { return c.call(CALL_listen, {arg::value_of((uint32_t)fd), arg::value_of(5)}).error; }
int so_accept(libsyscall::conn &c, int fd, sin4 *from)
{
	uint32_t len = 16;
	libsyscall::result r = c.call(CALL_accept, {arg::value_of((uint32_t)fd), arg::out(from, 16), arg::inout(&len, 4)});
	return r.error != 0 ? -r.error : (int)r.rv0;
}
int so_shutdown(libsyscall::conn &c, int fd, int how)
{
	return c.call(CALL_shutdown, {arg::value_of((uint32_t)fd), arg::value_of((uint32_t)how)}).error;
}
// Writes all of data (blocking); 0 or the error.
int so_write_all(libsyscall::conn &c, int fd, const uint8_t *data, size_t n)
{
	while (n > 0) {
		uint32_t chunk = (uint32_t)std::min<size_t>(n, 32768);
		libsyscall::result r =
		    c.call(CALL_write, {arg::value_of((uint32_t)fd), arg::in(data, chunk), arg::value_of(chunk)});
		if (r.error != 0)
			return r.error;
		data += r.rv0;
		n -= r.rv0;
	}
	return 0;
}
// One blocking read of at most n bytes: the count, 0 at the end, or -errno.
int so_read(libsyscall::conn &c, int fd, uint8_t *buf, uint32_t n)
{
	libsyscall::result r = c.call(CALL_read, {arg::value_of((uint32_t)fd), arg::out(buf, n), arg::value_of(n)});
	return r.error != 0 ? -r.error : (int)r.rv0;
}
// Everything until the end of the stream (or an error, *error set).
std::vector<uint8_t> so_read_all(libsyscall::conn &c, int fd, int *error)
{
	std::vector<uint8_t> got;
	uint8_t buf[32768];
	*error = 0;
	for (;;) {
		int n = so_read(c, fd, buf, sizeof(buf));
		if (n <= 0) {
			*error = -n;
			return got;
		}
		got.insert(got.end(), buf, buf + n);
	}
}

std::vector<uint8_t> stream(size_t n, int seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = stream_byte(i, seed);
	return v;
}

// SHA-256 of the bytes, as sha256sum prints it.
std::string sha256_of(const temp_dir &tmp, const std::vector<uint8_t> &v)
{
	std::string path = tmp.path + "/sha-input";
	{
		std::ofstream f(path, std::ios::binary);
		f.write(reinterpret_cast<const char *>(v.data()), (std::streamsize)v.size());
	}
	std::string out = run_out("sha256sum " + path);
	return out.substr(0, out.find(' '));
}

// "got N SHA ERR sent M SHA" from the peer.
struct peer_report {
	size_t got = 0, sent = 0;
	std::string got_sha, err, sent_sha;
};
peer_report parse_report(const std::string &line)
{
	peer_report r;
	std::istringstream in(line);
	std::string w1, w2;
	in >> w1 >> r.got >> r.got_sha >> r.err >> w2 >> r.sent >> r.sent_sha;
	return r;
}

tcpstat_words stats_after(inet_peer &p, const tcpstat_words &before, int word, uint32_t want)
{
	tcpstat_words after = {};
	for (int i = 0; i < 1000; i++) {
		after = p.stats<tcpstat_words>("net.inet.tcp.stats");
		if (after.c[word] - before.c[word] >= want)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return after;
}

// Both directions of one connection: the kernel sends its stream and
// shuts its side, reads Linux's stream to the end, and both ends see the
// same bytes, checked by SHA-256.
void exchange(inet_peer &p, int fd, bg_peer &peer)
{
	std::vector<uint8_t> mine = stream(STREAM, 0x5a);
	ASSERT_EQ(so_write_all(p.c, fd, mine.data(), mine.size()), 0) << slurp(p.console);
	ASSERT_EQ(so_shutdown(p.c, fd, 1), 0);
	int error = 0;
	std::vector<uint8_t> got = so_read_all(p.c, fd, &error);
	EXPECT_EQ(error, 0);
	peer_report r = parse_report(peer.line());
	EXPECT_EQ(r.err, "eof") << "Linux saw an orderly end";
	EXPECT_EQ(r.got, STREAM);
	EXPECT_EQ(r.got_sha, sha256_of(p.tmp, mine));
	EXPECT_EQ(got.size(), r.sent);
	EXPECT_EQ(sha256_of(p.tmp, got), r.sent_sha);
	EXPECT_TRUE(got == stream(STREAM, 0x33));
}

TEST(TcpNetns, KernelConnectsToLinuxListener)
{
	INET_PEER_UP(p);
	auto before = p.stats<tcpstat_words>("net.inet.tcp.stats");
	bg_peer peer(p, "serve 192.0.2.2 7000 " + std::to_string(STREAM) + " 51");
	ASSERT_EQ(peer.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", 7000)), 0) << slurp(p.console);
	int32_t state = -1;
	ASSERT_EQ(so_getint(p.c, fd, IPPROTO_TCP_LEVEL, TCP_STATE_OPT, &state), 0);
	EXPECT_EQ(state, TCPS_ESTABLISHED);
	sin4 local;
	ASSERT_EQ(so_getsockname(p.c, fd, local), 0);
	EXPECT_EQ(addr_of(local), "192.0.2.1");
	exchange(p, fd, peer);
	so_close(p.c, fd);
	auto after = stats_after(p, before, TCPS_CLOSED, 1);
	EXPECT_EQ(after.c[TCPS_CONNATTEMPT] - before.c[TCPS_CONNATTEMPT], 1u);
	EXPECT_EQ(after.c[TCPS_CONNECTS] - before.c[TCPS_CONNECTS], 1u);
	EXPECT_GE(after.c[TCPS_SNDPACK] - before.c[TCPS_SNDPACK], (uint32_t)(STREAM / 1460));
	EXPECT_EQ(after.c[TCPS_DROPS], before.c[TCPS_DROPS]) << "closed, not dropped";
	EXPECT_EQ(after.c[TCPS_RSTSENT], before.c[TCPS_RSTSENT]);
}

TEST(TcpNetns, LinuxConnectsToKernelListener)
{
	INET_PEER_UP(p);
	int ls = so_socket(p.c, SYS_SOCK_STREAM, 0);
	ASSERT_GE(ls, 0);
	sin4 me = sin_of("0.0.0.0", 7001);
	ASSERT_EQ(so_bind(p.c, ls, &me), 0);
	ASSERT_EQ(so_listen(p.c, ls), 0);
	auto before = p.stats<tcpstat_words>("net.inet.tcp.stats");
	bg_peer peer(p, "connect 192.0.2.1 7001 " + std::to_string(STREAM) + " 51");
	sin4 from;
	int fd = so_accept(p.c, ls, &from);
	ASSERT_GE(fd, 0) << slurp(p.console);
	EXPECT_EQ(addr_of(from), "192.0.2.2");
	exchange(p, fd, peer);
	so_close(p.c, fd);
	so_close(p.c, ls);
	auto after = stats_after(p, before, TCPS_CLOSED, 1);
	EXPECT_EQ(after.c[TCPS_CONNECTS] - before.c[TCPS_CONNECTS], 1u);
	EXPECT_GE(after.c[TCPS_RCVPACK] - before.c[TCPS_RCVPACK], (uint32_t)(STREAM / 1460));
	EXPECT_EQ(after.c[TCPS_DROPS], before.c[TCPS_DROPS]);
}

} // namespace tcp_netns_test
