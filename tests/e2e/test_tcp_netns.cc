// TCP sockets of build/kernel, driven through the system-call bridge,
// against Linux in a namespace the test makes and removes (inet_netns.h):
// streams of several megabytes both ways with the same SHA-256 at both
// ends, orderly close, a reset and a port unreachable ending connections,
// and hand-made segments answered (or dropped) and counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "host/sched_slice.h"
#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/pfkey_client.h"
#include "sys/netinet/tcp/tcp_pcblist_wire.h"
#include "sys/sys/endian.h"

namespace tcp_netns_test {

using namespace inet_netns;
using namespace inet_sockets;

constexpr size_t STREAM = 10u << 20;

// Byte i of the test stream (period 1 MiB), as the peer script makes it.
uint8_t stream_byte(size_t i, int seed) { return (uint8_t)((((i & 0xfffff) * 131) ^ ((i & 0xfffff) >> 8) ^ seed) & 0xff); }

// The frame length, the last field of a tshark line.
int optioned_len(const std::string &l)
{
	size_t at = l.rfind('@');
	return at == std::string::npos ? 0 : atoi(l.c_str() + at + 1);
}

// A tcp_peer.py command running in the background.
struct bg_peer : inet_netns::bg_script {
	bg_peer(const inet_peer &n, const std::string &args) : bg_script(n, "tcp_peer.py", args) {}
};

int so_listen(libsyscall::conn &c, int fd) { return c.call(CALL_listen, {arg::value_of((uint32_t)fd), arg::value_of(5)}).error; }
int so_accept(libsyscall::conn &c, int fd, sin4 *from)
{
	uint32_t len = 16;
	libsyscall::result r = c.call(CALL_accept, {arg::value_of((uint32_t)fd), arg::out(from, 16), arg::inout(&len, 4)});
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

tcpstat_t stats_after(inet_peer &p, const tcpstat_t &before, int word, uint32_t want)
{
	tcpstat_t after = {};
	for (int i = 0; i < 1000; i++) {
		after = p.stats<tcpstat_t>("net.inet.tcp.stats");
		if (after.c[word] - before.c[word] >= want)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return after;
}

// Both directions of one connection: the kernel sends its stream and
// shuts its side, reads Linux's stream to the end, and both ends see the
// same bytes, checked by SHA-256.
void exchange(inet_peer &p, int fd, bg_peer &peer, size_t size = STREAM)
{
	std::vector<uint8_t> mine = stream(size, 0x5a);
	ASSERT_EQ(so_write_all(p.c, fd, mine.data(), mine.size()), 0) << slurp(p.console);
	ASSERT_EQ(so_shutdown(p.c, fd, 1), 0);
	int error = 0;
	std::vector<uint8_t> got = so_read_all(p.c, fd, &error);
	EXPECT_EQ(error, 0);
	peer_report r = parse_report(peer.line());
	EXPECT_EQ(r.err, "eof") << "Linux saw an orderly end";
	EXPECT_EQ(r.got, size);
	EXPECT_EQ(r.got_sha, sha256_of(p.tmp, mine));
	EXPECT_EQ(got.size(), r.sent);
	EXPECT_EQ(sha256_of(p.tmp, got), r.sent_sha);
	EXPECT_TRUE(got == stream(size, 0x33));
}

TEST(TcpNetns, KernelConnectsToLinuxListener)
{
	INET_PEER_UP(p);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	bg_peer peer(p, "serve 192.0.2.2 7000 " + std::to_string(STREAM) + " 51");
	ASSERT_EQ(peer.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", 7000)), 0) << slurp(p.console);
	int32_t state = -1;
	ASSERT_EQ(so_getint(p.c, fd, SYS_IPPROTO_TCP, SYS_TCP_STATE, &state), 0);
	EXPECT_EQ(state, SYS_TCPS_ESTABLISHED);
	sin4 local;
	ASSERT_EQ(so_getsockname(p.c, fd, local), 0);
	EXPECT_EQ(addr_of(local), "192.0.2.1");
	exchange(p, fd, peer);
	so_close(p.c, fd);
	auto after = stats_after(p, before, TCPS_CLOSED_W, 1);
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
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	bg_peer peer(p, "connect 192.0.2.1 7001 " + std::to_string(STREAM) + " 51");
	sin4 from;
	int fd = so_accept(p.c, ls, &from);
	ASSERT_GE(fd, 0) << slurp(p.console);
	EXPECT_EQ(addr_of(from), "192.0.2.2");
	exchange(p, fd, peer);
	so_close(p.c, fd);
	so_close(p.c, ls);
	auto after = stats_after(p, before, TCPS_CLOSED_W, 1);
	EXPECT_EQ(after.c[TCPS_CONNECTS] - before.c[TCPS_CONNECTS], 1u);
	// Linux's runs of segments come up whole: a packet holds at most an
	// IPv4 packet's worth.
	EXPECT_GE(after.c[TCPS_RCVBYTE] - before.c[TCPS_RCVBYTE], (uint32_t)STREAM);
	EXPECT_GE(after.c[TCPS_RCVPACK] - before.c[TCPS_RCVPACK], (uint32_t)(STREAM / 65535));
	EXPECT_EQ(after.c[TCPS_DROPS], before.c[TCPS_DROPS]);
}

// A socket that must not be routed reaches only what its link reaches:
// its connection to Linux on the unit's subnet is made and carries data
// both ways; to an address behind a gateway it is refused at once, with
// no SYN sent, where a routed socket gets through.
TEST(TcpNetns, DoNotRouteConnectsOnlyOnTheLink)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.exec("ip addr add 203.0.113.5/32 dev k4tap"), 0);
	ASSERT_EQ(p.rtsock("route add 203.0.113.0/24 gateway 192.0.2.2"), 0);
	constexpr size_t size = 256u << 10;
	{
		bg_peer peer(p, "serve 192.0.2.2 7010 " + std::to_string(size) + " 51");
		ASSERT_EQ(peer.line(), "ready");
		int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
		ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_DONTROUTE, 1), 0);
		ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", 7010)), 0) << slurp(p.console);
		exchange(p, fd, peer, size);
		so_close(p.c, fd);
	}
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
	ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_DONTROUTE, 1), 0);
	EXPECT_EQ(so_connect(p.c, fd, sin_of("203.0.113.5", 7011)), (int)SYS_EHOSTUNREACH);
	auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_EQ(after.c[TCPS_SNDTOTAL], before.c[TCPS_SNDTOTAL]) << "no SYN went out";
	so_close(p.c, fd);

	bg_peer peer(p, "serve 203.0.113.5 7011 " + std::to_string(size) + " 51");
	ASSERT_EQ(peer.line(), "ready");
	fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
	ASSERT_EQ(so_connect(p.c, fd, sin_of("203.0.113.5", 7011)), 0) << slurp(p.console);
	exchange(p, fd, peer, size);
	so_close(p.c, fd);
}

std::vector<uint8_t> tcp_record(inet_peer &p, uint16_t lport, uint16_t fport);

// A connection's buffers once it knows its segment size: rounded up to
// whole segments from what was asked; and the receive window's shift it
// took up.
void expect_sized(inet_peer &p, int fd, int32_t rcv_asked, int32_t snd_asked, int shift)
{
	sin4 local, peer;
	ASSERT_EQ(so_getsockname(p.c, fd, local), 0);
	uint32_t len = 16;
	ASSERT_EQ(p.c.call(CALL_getpeername, {arg::value_of((uint32_t)fd), arg::out(&peer, 16), arg::inout(&len, 4)}).error, 0);
	std::vector<uint8_t> r = tcp_record(p, port_of(local), port_of(peer));
	ASSERT_FALSE(r.empty());
	int32_t mss = (int32_t)le32dec(&r[XTCPCB_MAXSEG_OFF]);
	ASSERT_GT(mss, 500);
	EXPECT_EQ((int)r[XTCPCB_RCV_SCALE_OFF], shift);
	const struct {
		int name;
		int32_t asked;
	} bufs[] = {{SYS_SO_RCVBUF, rcv_asked}, {SYS_SO_SNDBUF, snd_asked}};
	for (const auto &b : bufs) {
		int32_t got = 0;
		ASSERT_EQ(so_getint(p.c, fd, SYS_SOL_SOCKET, b.name, &got), 0);
		EXPECT_EQ(got % mss, 0) << b.name << ": " << got << " for segments of " << mss;
		EXPECT_GE(got, b.asked) << b.name;
		EXPECT_LT(got, b.asked + mss) << b.name;
	}
}

// The window shift a connection asks for follows its receive buffer
// (the smallest that lets the buffer be offered whole), on the SYN of an
// active open and on the SYN,ACK of a listener's connection, as tshark
// reads them; once the segment size is known both buffers are rounded up
// to whole segments, and a buffer beyond 64 KiB is offered beyond 64 KiB.
TEST(TcpNetns, BuffersChooseTheWindowShiftAndRoundToSegments)
{
	INET_PEER_UP(p);
	// Only the kernel's SYNs, FINs and segments without data, filtered before
	// tshark sees them: on a crowded host a capture of every data segment of
	// the streams loses frames, and a lost SYN leaves its connection unread.
	// The windows are scaled here from the SYN's shift, not by tshark.
	tshark_capture cap(p.ns, "k4tap",
	    "-n -B 8 -f 'src host 192.0.2.1 and tcp and (tcp[tcpflags] & (tcp-syn | tcp-fin) != 0 or "
	    "ip[2:2] - ((ip[0] & 0xf) << 2) - ((tcp[12] & 0xf0) >> 2) == 0)' "
	    "-T fields -E separator=@ -e tcp.srcport -e tcp.dstport "
	    "-e tcp.flags.syn -e tcp.flags.fin -e tcp.options.wscale.shift -e tcp.window_size_value",
	    p.tmp.path + "/shift.txt", 110);
	if (!cap.on())
		GTEST_SKIP() << "no tshark";
	ASSERT_TRUE(cap.bound) << slurp(cap.err);
	constexpr size_t N = 1u << 20;
	// Receive buffer asked (0: the default, 64 KiB), the shift it needs.
	struct shift_case {
		int32_t rcvbuf;
		int shift;
	};
	const shift_case cases[] = {{0, 1}, {65535, 0}, {262144, 3}, {524288, 4}};
	std::map<int, int> want; // the kernel's port: its shift
	int port = 7230;
	for (const shift_case &k : cases) {
		SCOPED_TRACE(k.rcvbuf);
		bg_peer peer(p, "serve 192.0.2.2 " + std::to_string(port) + " " + std::to_string(N) + " 51");
		ASSERT_EQ(peer.line(), "ready");
		int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
		ASSERT_GE(fd, 0);
		if (k.rcvbuf != 0) {
			ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_RCVBUF, k.rcvbuf), 0);
		}
		ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", (uint16_t)port)), 0) << slurp(p.console);
		sin4 local;
		ASSERT_EQ(so_getsockname(p.c, fd, local), 0);
		want[port_of(local)] = k.shift;
		expect_sized(p, fd, k.rcvbuf != 0 ? k.rcvbuf : 65536, 32768, k.shift);
		exchange(p, fd, peer, N);
		so_close(p.c, fd);
		port++;
	}
	int ls = so_socket(p.c, SYS_SOCK_STREAM, 0);
	ASSERT_GE(ls, 0);
	ASSERT_EQ(so_setint(p.c, ls, SYS_SOL_SOCKET, SYS_SO_RCVBUF, 262144), 0);
	sin4 me = sin_of("0.0.0.0", (uint16_t)port);
	ASSERT_EQ(so_bind(p.c, ls, &me), 0);
	ASSERT_EQ(so_listen(p.c, ls), 0);
	want[port] = 3;
	{
		bg_peer peer(p, "connect 192.0.2.1 " + std::to_string(port) + " " + std::to_string(N) + " 51");
		sin4 from;
		int fd = so_accept(p.c, ls, &from);
		ASSERT_GE(fd, 0) << slurp(p.console);
		expect_sized(p, fd, 262144, 32768, 3);
		exchange(p, fd, peer, N);
		so_close(p.c, fd);
	}
	so_close(p.c, ls);
	// Per kernel port: the shift of its SYN and its largest window, scaled
	// by that shift (a SYN's own window is never scaled). The lines are read
	// once every connection's FIN is among them, as tshark may print a frame
	// seconds after it passed.
	std::map<int, int> shift, widest;
	cap.lines_when([&](const std::vector<std::string> &l) {
		shift.clear();
		widest.clear();
		std::set<int> ended;
		for (const std::string &x : l) {
			std::vector<std::string> f;
			std::istringstream in(x);
			for (std::string w; std::getline(in, w, '@');)
				f.push_back(w);
			if (f.size() != 6)
				continue;
			int sport = atoi(f[0].c_str()), dport = atoi(f[1].c_str()), win = atoi(f[5].c_str());
			int kport = want.count(sport) ? sport : dport;
			if (f[2] == "1") {
				shift[kport] = f[4].empty() ? -1 : atoi(f[4].c_str());
				continue;
			}
			if (f[3] == "1")
				ended.insert(kport);
			if (shift.count(kport) && shift[kport] > 0)
				win <<= shift[kport];
			widest[kport] = std::max(widest[kport], win);
		}
		return shift.size() == want.size() && ended.size() == want.size();
	});
	for (const auto &[kport, sh] : want) {
		SCOPED_TRACE(kport);
		ASSERT_TRUE(shift.count(kport)) << "no SYN seen";
		EXPECT_EQ(shift[kport], sh);
		if (sh >= 3) {
			EXPECT_GT(widest[kport], 65535) << "the buffer is offered beyond the unscaled window";
		} else {
			EXPECT_LE(widest[kport], 131072);
		}
	}
}

// A kernel socket listening on the port of every address; -1 on failure.
int listener(inet_peer &p, int port)
{
	int ls = so_socket(p.c, SYS_SOCK_STREAM, 0);
	sin4 me = sin_of("0.0.0.0", port);
	if (ls < 0 || so_bind(p.c, ls, &me) != 0 || so_listen(p.c, ls) != 0)
		return -1;
	return ls;
}

// A counter of Linux's TCP extension statistics in the namespace.
long linux_tcpext(const inet_peer &p, const std::string &name)
{
	std::string out = run_out("ip netns exec " + p.ns + " cat /proc/net/netstat");
	std::istringstream in(out);
	std::string names, values;
	while (std::getline(in, names) && std::getline(in, values)) {
		if (names.rfind("TcpExt:", 0) != 0)
			continue;
		std::istringstream n(names), v(values);
		std::string a, b;
		while (n >> a && v >> b)
			if (a == name)
				return std::stol(b);
	}
	return -1;
}

// 3 MB each way (TCP_LOSSY_MB=10 for the long form) over a link that loses
// 5 % of the frames and delays 5 % behind their successors in both
// directions: the streams arrive whole, each end reports what it holds out
// of order in SACK blocks and each resends from the other's. The suite's
// size keeps the run well inside the time-out on two loaded processors.
size_t lossy_stream()
{
	const char *mb = getenv("TCP_LOSSY_MB");
	long n = mb != nullptr ? strtol(mb, nullptr, 10) : 0;
	return (size_t)(n > 0 && n <= 100 ? n : 3) << 20;
}

// A stream socket connected to Linux at 192.0.2.2: a few tries, as a lost
// SYN or SYN,ACK may outlast one.
void connect_over_loss(inet_peer &p, int port, int *fd)
{
	*fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
	ASSERT_GE(*fd, 0);
	int error = SYS_ETIMEDOUT;
	for (int i = 0; i < 5 && error != 0; i++)
		error = so_connect(p.c, *fd, sin_of("192.0.2.2", port));
	ASSERT_EQ(error, 0) << slurp(p.console);
}

TEST(TcpNetns, LossAndReorderingRecoveredWithSack)
{
	const size_t stream = lossy_stream();
	INET_PEER_UP(p, ",loss=0.05,reorder=0.05,seed=66");
	uint32_t sack = 0;
	ASSERT_EQ(tnpe2e::get(p.c, "net.inet.tcp.sack.enable", sack), 0);
	EXPECT_EQ(sack, 1u);
	// Linux's floor for the retransmission timeout: the lost retransmissions
	// and tails a 5 % loss gives are recovered by timeouts.
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.tcp.rexmit_min", 200), 0);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	long linux_before = linux_tcpext(p, "TCPSackRecovery");
	// In turn: a receiver that does not read while it writes would close
	// its window, and Linux's probes back off beyond the peer's patience
	// when the window's reopening is lost.
	bg_peer peer(p, "serve 192.0.2.2 7010 " + std::to_string(stream) + " 51 turn");
	ASSERT_EQ(peer.line(), "ready");
	int fd = -1;
	ASSERT_NO_FATAL_FAILURE(connect_over_loss(p, 7010, &fd));
	exchange(p, fd, peer, stream);
	so_close(p.c, fd);
	auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_GT(after.c[TCPS_RCVOOPACK] - before.c[TCPS_RCVOOPACK], 0u) << "segments were held out of order";
	EXPECT_GT(after.c[TCPS_SACK_SEND_BLOCKS] - before.c[TCPS_SACK_SEND_BLOCKS], 0u) << "the kernel reported blocks";
	EXPECT_GT(after.c[TCPS_SACK_REXMITS] - before.c[TCPS_SACK_REXMITS], 0u) << "the kernel resent from Linux's blocks";
	EXPECT_GT(linux_tcpext(p, "TCPSackRecovery"), linux_before) << "Linux recovered with the kernel's blocks";
	std::string console = slurp(p.console);
	size_t at = console.find("not the same as cached value");
	EXPECT_EQ(at, std::string::npos) << "the scoreboard's hint kept up: "
					 << console.substr(at == std::string::npos ? 0 : (at > 100 ? at - 100 : 0), 300);
}

// An exchange of size bytes each way with Linux's port, captured on the
// TAP into pcap (what the filter lets by); a send buffer of sndbuf bytes
// unless 0.
void captured_exchange(inet_peer &p, const std::string &filter, const std::string &pcap, uint16_t port, size_t size,
    int32_t sndbuf)
{
	ASSERT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0");
	tshark_capture cap(p.ns, "k4tap", "-q -f " + filter + " -w " + pcap, p.tmp.path + "/tshark.out", 300);
	ASSERT_TRUE(cap.bound) << slurp(cap.err);
	bg_peer peer(p, "serve 192.0.2.2 " + std::to_string(port) + " " + std::to_string(size) + " 51 turn");
	ASSERT_EQ(peer.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
	if (sndbuf != 0) {
		ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_SNDBUF, sndbuf), 0);
	}
	ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", port)), 0);
	exchange(p, fd, peer, size);
	so_close(p.c, fd);
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	cap.stop();
}

// The connection records of net.inet.tcp.pcblist: every record's length
// and both generation records checked on the way.
std::vector<std::vector<uint8_t>> tcp_records(inet_peer &p)
{
	std::vector<uint8_t> b(256 * 1024);
	uint32_t len = (uint32_t)b.size();
	std::vector<std::vector<uint8_t>> out;
	EXPECT_EQ(tnpe2e::sysctl_io(p.c, "net.inet.tcp.pcblist", b.data(), &len, nullptr, 0), 0);
	if (len < 2 * XTCPCB_GEN_LEN || (len - 2 * XTCPCB_GEN_LEN) % XTCPCB_REC_LEN != 0) {
		ADD_FAILURE() << "list of " << len << " bytes";
		return out;
	}
	EXPECT_EQ(le32dec(&b[0]), XTCPCB_GEN_LEN);
	EXPECT_EQ(le32dec(&b[len - XTCPCB_GEN_LEN]), XTCPCB_GEN_LEN);
	for (uint32_t off = XTCPCB_GEN_LEN; off + XTCPCB_REC_LEN <= len - XTCPCB_GEN_LEN; off += XTCPCB_REC_LEN) {
		out.emplace_back(b.begin() + off, b.begin() + off + XTCPCB_REC_LEN);
		EXPECT_EQ(le32dec(&b[off]), XTCPCB_REC_LEN);
	}
	EXPECT_EQ(le32dec(&b[4]), out.size());
	return out;
}

// The record of the connection with these ports (0: any), or empty.
std::vector<uint8_t> tcp_record(inet_peer &p, uint16_t lport, uint16_t fport)
{
	for (auto &r : tcp_records(p))
		if ((lport == 0 || be16dec(&r[XTCPCB_LPORT_OFF]) == lport) &&
		    (fport == 0 || be16dec(&r[XTCPCB_FPORT_OFF]) == fport))
			return r;
	return {};
}

// The connection list carries TCP's own records: a listener, an open
// connection with its socket's summary, and a connection whose socket is
// gone in TIME_WAIT, with no socket but TCP's protocol number.
TEST(TcpNetns, TheConnectionListShowsEachConnectionsState)
{
	INET_PEER_UP(p);
	int ls = listener(p, 7003);
	ASSERT_GE(ls, 0);
	bg_peer peer(p, "hold 192.0.2.2 7002");
	ASSERT_EQ(peer.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", 7002)), 0) << slurp(p.console);
	sin4 local;
	ASSERT_EQ(so_getsockname(p.c, fd, local), 0);
	std::vector<uint8_t> l = tcp_record(p, 7003, 0), c = tcp_record(p, port_of(local), 7002);
	ASSERT_FALSE(l.empty());
	ASSERT_FALSE(c.empty());
	EXPECT_EQ((int32_t)le32dec(&l[XTCPCB_STATE_OFF]), SYS_TCPS_LISTEN);
	EXPECT_EQ((int32_t)le32dec(&c[XTCPCB_STATE_OFF]), SYS_TCPS_ESTABLISHED);
	EXPECT_EQ(le32dec(&c[XTCPCB_SO_OFF]), XTCPCB_SO_LEN) << "the socket's summary";
	EXPECT_EQ(le32dec(&c[XTCPCB_SO_PROTO_OFF]), (uint32_t)SYS_IPPROTO_TCP);
	// closed before Linux ends its side: the connection runs on without
	// its socket into TIME_WAIT
	so_close(p.c, fd);
	EXPECT_EQ(peer.line(), "closed");
	std::vector<uint8_t> tw;
	for (int i = 0; i < 500; i++) {
		tw = tcp_record(p, port_of(local), 7002);
		if (!tw.empty() && (int32_t)le32dec(&tw[XTCPCB_STATE_OFF]) == SYS_TCPS_TIME_WAIT)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ASSERT_FALSE(tw.empty()) << "a closed connection stays listed in TIME_WAIT";
	EXPECT_EQ((int32_t)le32dec(&tw[XTCPCB_STATE_OFF]), SYS_TCPS_TIME_WAIT);
	std::vector<uint8_t> so(tw.begin() + XTCPCB_SO_OFF, tw.begin() + XTCPCB_SO_OFF + XTCPCB_SO_LEN);
	std::vector<uint8_t> want(XTCPCB_SO_LEN, 0);
	le32enc(&want[XTCPCB_SO_PROTO_OFF - XTCPCB_SO_OFF], (uint32_t)SYS_IPPROTO_TCP);
	EXPECT_TRUE(so == want) << "no socket: only the protocol; summary length " << le32dec(&so[0]) << ", protocol "
				<< le32dec(&tw[XTCPCB_SO_PROTO_OFF]);
	for (uint32_t i = XTCPCB_TP_OFF; i < XTCPCB_SO_OFF; i++)
		if (i < XTCPCB_STATE_OFF || i >= XTCPCB_STATE_OFF + 4) {
			ASSERT_EQ(tw[i], 0) << "a TIME_WAIT block's image holds its state alone, byte " << i;
		}
	so_close(p.c, ls);
}

// Bulk transfers cross the TAP in frames larger than the link's both
// ways: the kernel's runs of segments a write each (checksum and
// segmenting left to Linux), Linux's cut into segments before the kernel
// sees them; both streams arrive whole.
TEST(TcpNetns, SegmentRunsCrossTheTapAsLargeFrames)
{
	if (!have("tshark"))
		GTEST_SKIP() << "no tshark here";
	INET_PEER_UP(p);
	std::string pcap = p.tmp.path + "/runs.pcap";
	auto ip_before = p.stats<ipstat_t>("net.inet.ip.stats");
	auto tcp_before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	captured_exchange(p, "tcp", pcap, 7016, 4u << 20, 256 * 1024);
	// Every segment, Linux's runs taken whole included, is sound.
	auto ip_after = p.stats<ipstat_t>("net.inet.ip.stats");
	auto tcp_after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_EQ(ip_after.c[IPS_BADSUM], ip_before.c[IPS_BADSUM]);
	EXPECT_EQ(tcp_after.c[TCPS_RCVBADSUM], tcp_before.c[TCPS_RCVBADSUM]);
	EXPECT_GE(tcp_after.c[TCPS_RCVBYTE] - tcp_before.c[TCPS_RCVBYTE], 4u << 20);
	// Linux's runs reach the kernel's TCP whole: fewer packets than the
	// bytes would fill segments.
	EXPECT_LT(tcp_after.c[TCPS_RCVPACK] - tcp_before.c[TCPS_RCVPACK],
	    (tcp_after.c[TCPS_RCVBYTE] - tcp_before.c[TCPS_RCVBYTE]) / 1448 / 4);
	for (const char *from : {"192.0.2.1", "192.0.2.2"}) {
		std::string largest = run_out("tshark -r " + pcap + " -Y 'ip.src == " + from +
		    "' -T fields -e frame.len | sort -n | tail -1");
		EXPECT_GT(std::stoi(largest), 1514) << "no run of segments from " << from << " went as one frame";
	}
}

// Frames the kernel's controller dropped on the way out: a simulated
// controller's (hw.simeth.stats: per controller in, dropped in, bad in,
// out, dropped out) or, for a port given the mge setting, the management
// controller's.
uint64_t tx_dropped(inet_peer &p, bool mge)
{
	if (mge) {
		mge_stats_t v = {};
		EXPECT_EQ(tnpe2e::get(p.c, "hw.mge.stats", v.c), 0);
		return v.c[MGES_ODROPS];
	}
	uint64_t v[5] = {};
	EXPECT_EQ(tnpe2e::get(p.c, "hw.simeth.stats", v), 0);
	return v[4];
}

// conns connections of each bytes written in turn, as fast as the kernel
// can, to Linux's sinks on port: no frame lost in the controller, none
// sent again.
void many_connections_lose_nothing(inet_peer &p, int conns, size_t each, uint16_t port, bool mge = false)
{
	constexpr size_t CHUNK = 32768;
	bg_peer peer(p, "sinks 192.0.2.2 " + std::to_string(port) + " " + std::to_string(conns));
	ASSERT_EQ(peer.line(), "ready");
	std::vector<int> fds;
	for (int i = 0; i < conns; i++) {
		int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_SNDBUF, 64 * 1024), 0);
		ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", port)), 0) << slurp(p.console);
		fds.push_back(fd);
	}
	uint64_t dropped = tx_dropped(p, mge);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	std::vector<uint8_t> chunk(CHUNK, 0x6b);
	for (size_t done = 0; done < each; done += CHUNK)
		for (int fd : fds)
			ASSERT_EQ(so_write_all(p.c, fd, chunk.data(), chunk.size()), 0) << slurp(p.console);
	for (int fd : fds)
		so_close(p.c, fd);
	EXPECT_EQ(peer.line(), "got " + std::to_string(conns * each));
	auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_EQ(tx_dropped(p, mge), dropped);
	EXPECT_EQ(after.c[TCPS_SNDREXMITPACK], before.c[TCPS_SNDREXMITPACK]);
	EXPECT_EQ(after.c[TCPS_REXMTTIMEO], before.c[TCPS_REXMTTIMEO]);
}

// 64 connections written in turn, as fast as the kernel can: their windows
// together overrun the controller's transmit queue many times over. The
// sender waits for room rather than dropping, so no frame is lost on the
// way out and no segment has to be sent again: on the simulated
// controller and on the management port's own.
TEST(TcpNetns, ManyConnectionsLoseNoFrameInTheController)
{
	for (bool mge : {false, true}) {
		SCOPED_TRACE(mge ? "mge" : "simeth");
		INET_PEER_UP(p, mge ? ",mge" : "");
		many_connections_lose_nothing(p, 64, 512 * 1024, 7017, mge);
	}
}

// The TAP's transmit queues: on more than four host processors several,
// each with a writer of its own, and every connection's segments still in
// order (none sent again); one where Linux made the TAP single-queue
// before the kernel opened it, with the same transfer whole.
TEST(TcpNetns, TheTapHasQueuesForTheHostsProcessorsOrOneWhereMadeSingleQueue)
{
	struct {
		const char *before;
		bool single;
	} cases[] = {{"", false}, {"ip tuntap add dev k4tap mode tap", true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.before);
		INET_PEER_UP(p, "", c.before);
		std::string queues = p.space.out("ls /sys/class/net/k4tap/queues | grep -c tx-");
		if (c.single || host_sched_slice_wanted(host_sched_cpus(0)))
			EXPECT_EQ(queues, "1");
		else
			EXPECT_GT(atoi(queues.c_str()), 1) << queues;
		many_connections_lose_nothing(p, 16, 256 * 1024, 7018);
	}
}

// 4 MB from the kernel to a Linux receiver over a link that loses 2 % of
// the frames and delays 3 % behind their successors: the stream arrives
// whole, and the kernel recovers losses with SACK recovery episodes that
// resend the holes Linux's blocks show. Linux's receive window moves on
// most of its duplicate acknowledgements: those count by the new data
// they SACK, so most losses are recovered without the retransmit timer
// (3.7 to 21 recoveries a timeout; counted only at the window already
// held, 0.04 to 3).
TEST(TcpNetns, LossyLinkRecoveredByFastRecovery)
{
	constexpr size_t SIZE = 4u << 20;
	INET_PEER_UP(p, ",loss=0.02,reorder=0.03,seed=71");
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.tcp.rexmit_min", 200), 0);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	bg_peer peer(p, "serve 192.0.2.2 7012 0 51 turn");
	ASSERT_EQ(peer.line(), "ready");
	int fd = -1;
	ASSERT_NO_FATAL_FAILURE(connect_over_loss(p, 7012, &fd));
	std::vector<uint8_t> mine = stream(SIZE, 0x5a);
	ASSERT_EQ(so_write_all(p.c, fd, mine.data(), mine.size()), 0) << slurp(p.console);
	ASSERT_EQ(so_shutdown(p.c, fd, 1), 0);
	int error = 0;
	EXPECT_EQ(so_read_all(p.c, fd, &error).size(), 0u);
	EXPECT_EQ(error, 0);
	peer_report r = parse_report(peer.line());
	EXPECT_EQ(r.err, "eof");
	EXPECT_EQ(r.got, SIZE);
	EXPECT_EQ(r.got_sha, sha256_of(p.tmp, mine));
	so_close(p.c, fd);
	auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	auto delta = [&](int w) { return after.c[w] - before.c[w]; };
	EXPECT_GT(delta(TCPS_SACK_RCV_BLOCKS), 0u) << "Linux reported what it held out of order";
	EXPECT_GT(delta(TCPS_SACK_RECOVERY_EPISODE), 0u) << "duplicate acknowledgements started recoveries";
	EXPECT_GT(delta(TCPS_SACK_REXMITS), 0u) << "holes were resent from the scoreboard";
	EXPECT_GT(delta(TCPS_SACK_RECOVERY_EPISODE), 2 * delta(TCPS_REXMTTIMEO))
	    << "most losses recovered without the timer: " << delta(TCPS_SACK_RECOVERY_EPISODE) << " recoveries, "
	    << delta(TCPS_REXMTTIMEO) << " timeouts, " << delta(TCPS_RCVDUPACK) << " duplicates";
}

// A capture of a whole connection, one way and then the other after a
// half close, decodes in tshark without a TCP analysis warning beyond the
// flow-control notes of a receiver that reads more slowly than its peer
// sends, Linux's own resends (its loss probes fire when a loaded host
// delays the kernel's acknowledgements) and the duplicate acknowledgements
// the kernel rightly answers them with.
TEST(TcpNetns, TsharkFindsNothingToWarnAbout)
{
	if (!have("tshark"))
		GTEST_SKIP() << "no tshark here";
	INET_PEER_UP(p);
	std::string pcap = p.tmp.path + "/tcp.pcap";
	constexpr size_t size = 1u << 20;
	captured_exchange(p, "tcp", pcap, 7006, size, 0);
	// Bytes, not frames: a run of the kernel's segments reaches Linux as
	// one large frame.
	std::string bytes = run_out("tshark -r " + pcap + " -Y tcp -T fields -e tcp.len | awk '{s += $1} END {print s + 0}'");
	EXPECT_GE(std::stoll(bytes), (long long)(2 * size)) << "the capture holds the exchange";
	std::string warnings = run_out("tshark -r " + pcap +
	    " -Y 'tcp.analysis.flags && !tcp.analysis.window_update && !tcp.analysis.window_full && "
	    "!tcp.analysis.zero_window && !tcp.analysis.zero_window_probe && !tcp.analysis.zero_window_probe_ack && "
	    "!(tcp.srcport == 7006 && (tcp.analysis.retransmission || tcp.analysis.spurious_retransmission)) && "
	    "!(tcp.dstport == 7006 && tcp.analysis.duplicate_ack && tcp.len == 0)' "
	    "-T fields -e frame.number -e tcp.flags.str -e tcp.len -e tcp.seq -e tcp.srcport -e tcp.options.sack_le -e _ws.expert.message");
	EXPECT_EQ(warnings, "");
}

// A reset from Linux ends the kernel's connection with ECONNRESET; a port
// unreachable answering its SYN ends the connect with ECONNREFUSED.
TEST(TcpNetns, ResetAndUnreachableEndConnections)
{
	INET_PEER_UP(p);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	{
		bg_peer peer(p, "serve 192.0.2.2 7002 0 0 reset");
		ASSERT_EQ(peer.line(), "ready");
		int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
		ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", 7002)), 0) << slurp(p.console);
		const uint8_t hi[] = { 'h', 'i' };
		ASSERT_EQ(so_write_all(p.c, fd, hi, 2), 0);
		EXPECT_EQ(peer.line(), "reset");
		uint8_t buf[16];
		EXPECT_EQ(so_read(p.c, fd, buf, sizeof(buf)), -SYS_ECONNRESET);
		so_close(p.c, fd);
	}
	auto after = stats_after(p, before, TCPS_DROPS, 1);
	EXPECT_EQ(after.c[TCPS_DROPS] - before.c[TCPS_DROPS], 1u);
	{
		bg_peer peer(p, "unreach k4tap 192.0.2.3");
		ASSERT_EQ(peer.line(), "ready");
		int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
		EXPECT_EQ(so_connect(p.c, fd, sin_of("192.0.2.3", 7003)), SYS_ECONNREFUSED) << slurp(p.console);
		EXPECT_EQ(peer.line(), "syn 7003");
		so_close(p.c, fd);
	}
	before = after;
	after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_EQ(after.c[TCPS_CONNDROPS] - before.c[TCPS_CONNDROPS], 1u);
	EXPECT_EQ(after.c[TCPS_RSTSENT], before.c[TCPS_RSTSENT]) << "a connection never synchronised sends no reset";
}

// Hand-made segments from a raw socket: a closed port answers with the
// resets the rules give, bad checksums and data offsets are dropped and
// counted, an option whose length runs past the header ends the parse
// without harm, and SYN+FIN is refused when asked to be.
TEST(TcpNetns, BadSegmentsAnsweredOrDropped)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0");
	int ls = so_socket(p.c, SYS_SOCK_STREAM, 0);
	sin4 me = sin_of("0.0.0.0", 7004);
	ASSERT_EQ(so_bind(p.c, ls, &me), 0);
	ASSERT_EQ(so_listen(p.c, ls), 0);
	struct probe_case {
		const char *kind;
		int port;
		const char *answer;
		int counter;
	} cases[] = {
		{ "syn", 7999, "syn AR 0 1000001", -1 },
		{ "ack", 7999, "ack R 777777 0", -1 },
		{ "data", 7999, "data R 555555 0", -1 },
		{ "push", 7999, "push AR 0 1000016", -1 },
		{ "synfin", 7999, "synfin AR 0 1000001", -1 },
		{ "rst", 7999, "rst none", -1 },
		{ "badsum", 7999, "badsum none", TCPS_RCVBADSUM },
		{ "badoff", 7999, "badoff none", TCPS_RCVBADOFF },
		{ "longoff", 7999, "longoff none", TCPS_RCVBADOFF },
		{ "badopt", 7004, "badopt SA", -1 },
	};
	for (const probe_case &pc : cases) {
		auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
		std::string out =
		    p.peer_script("tcp_peer.py", std::string("probe 192.0.2.2 192.0.2.1 ") + std::to_string(pc.port) + " " + pc.kind);
		if (std::string(pc.answer).find(" SA") != std::string::npos)
			EXPECT_EQ(out.substr(0, strlen(pc.answer)), pc.answer) << out;
		else
			EXPECT_EQ(out, pc.answer);
		auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
		if (pc.counter >= 0) {
			EXPECT_EQ(after.c[pc.counter] - before.c[pc.counter], 1u) << pc.kind;
		}
	}
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.tcp.drop_synfin", 1), 0);
	EXPECT_EQ(p.peer_script("tcp_peer.py", "probe 192.0.2.2 192.0.2.1 7999 synfin syn"),
	    "synfin none\nsyn AR 0 1000001");
	so_close(p.c, ls);
}

// Hand-made segments on a live connection: data beyond the window is
// answered with an ACK at the window's edge and counted, a reset inside
// the window but off its edge is refused and counted, one outside is
// ignored; the connection carries on, and a reset at the edge ends it.
TEST(TcpNetns, SegmentsOutsideTheWindow)
{
	INET_PEER_UP(p);
	int ls = so_socket(p.c, SYS_SOCK_STREAM, 0);
	sin4 me = sin_of("0.0.0.0", 7005);
	ASSERT_EQ(so_bind(p.c, ls, &me), 0);
	ASSERT_EQ(so_listen(p.c, ls), 0);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	bg_peer peer(p, "inject 192.0.2.2 192.0.2.1 7005");
	sin4 from;
	int fd = so_accept(p.c, ls, &from);
	ASSERT_GE(fd, 0);
	const uint8_t hello[] = { 'h', 'e', 'l', 'l', 'o' };
	ASSERT_EQ(so_write_all(p.c, fd, hello, 5), 0);
	EXPECT_EQ(peer.line(), "edge");
	EXPECT_EQ(peer.line(), "afterwin A:0");
	EXPECT_EQ(peer.line(), "rst_inwin none");
	EXPECT_EQ(peer.line(), "rst_outwin none");
	std::string got;
	uint8_t buf[64];
	while (got.size() < 6) {
		int n = so_read(p.c, fd, buf, sizeof(buf));
		ASSERT_GT(n, 0);
		got.append(reinterpret_cast<char *>(buf), (size_t)n);
	}
	EXPECT_EQ(got, "xstill");
	EXPECT_EQ(peer.line(), "reset sent");
	EXPECT_EQ(so_read(p.c, fd, buf, sizeof(buf)), -SYS_ECONNRESET);
	auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	// The data and the reset beyond the window are both counted; only the
	// data draw an ACK.
	EXPECT_EQ(after.c[TCPS_RCVPACKAFTERWIN] - before.c[TCPS_RCVPACKAFTERWIN], 2u);
	EXPECT_EQ(after.c[TCPS_BADRST] - before.c[TCPS_BADRST], 1u);
	EXPECT_EQ(after.c[TCPS_DROPS] - before.c[TCPS_DROPS], 1u);
	so_close(p.c, fd);
	so_close(p.c, ls);
}

// A second namespace behind Linux, which routes to it over a link whose
// MTU is 1000 on Linux's side: Linux answers the kernel's full-sized
// segments with need-fragment, the connection resends in smaller segments
// and the stream arrives whole.
struct far_host {
	netns space{"inet-e2e-far"};
	std::string ns2 = space.name;
	bool ok = false;
	explicit far_host(inet_peer &p)
	{
		ok = space.ok && p.exec("ip link add pm0 type veth peer name pm1") == 0 &&
		    p.exec("ip link set pm1 netns " + ns2) == 0 && p.exec("ip addr add 198.51.100.1/24 dev pm0") == 0 &&
		    p.exec("ip link set pm0 mtu 1000 up") == 0 && p.exec("sysctl -w net.ipv4.ip_forward=1") == 0 &&
		    sh("ip netns exec " + ns2 + " ip addr add 198.51.100.2/24 dev pm1") == 0 &&
		    sh("ip netns exec " + ns2 + " ip link set pm1 up") == 0 &&
		    sh("ip netns exec " + ns2 + " ip link set lo up") == 0 &&
		    sh("ip netns exec " + ns2 + " ip route add default via 198.51.100.1") == 0;
	}
};

TEST(TcpNetns, PathMtuLowersTheSegmentSize)
{
	INET_PEER_UP(p);
	far_host far(p);
	ASSERT_TRUE(far.ok);
	ASSERT_EQ(p.rtsock("route add 198.51.100.0/24 gateway 192.0.2.2"), 0);
	constexpr size_t size = 1u << 20;
	std::string cmd = "ip netns exec " + far.ns2 + " " PYTHON3 " " + SOURCE_DIR +
	    "/tests/e2e/peer/tcp_peer.py serve 198.51.100.2 7007 0 51";
	FILE *f = popen(cmd.c_str(), "r");
	ASSERT_NE(f, nullptr);
	char line[512] = {};
	ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
	EXPECT_STREQ(line, "ready\n");
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	auto icmp_before = p.stats<icmpstat_t>("net.inet.icmp.stats");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
	ASSERT_EQ(so_connect(p.c, fd, sin_of("198.51.100.2", 7007)), 0) << slurp(p.console);
	std::vector<uint8_t> mine = stream(size, 0x5a);
	ASSERT_EQ(so_write_all(p.c, fd, mine.data(), mine.size()), 0);
	ASSERT_EQ(so_shutdown(p.c, fd, 1), 0);
	int error = 0;
	EXPECT_TRUE(so_read_all(p.c, fd, &error).empty());
	EXPECT_EQ(error, 0);
	ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
	pclose(f);
	peer_report r = parse_report(line);
	EXPECT_EQ(r.got, size);
	EXPECT_EQ(r.got_sha, sha256_of(p.tmp, mine));
	so_close(p.c, fd);
	auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_GE(after.c[TCPS_MTURESENT] - before.c[TCPS_MTURESENT], 1u);
	auto icmp_after = p.stats<icmpstat_t>("net.inet.icmp.stats");
	EXPECT_GE(icmp_after.c[ICMPS_INHIST + 3] - icmp_before.c[ICMPS_INHIST + 3], 1u) << "a destination unreachable came in";
}

// A connection's owner through net.inet.tcp.getcred and its IPv6 twin
// (IPv4-mapped addresses name the IPv4 connection), then the connection
// dropped through net.inet.tcp.drop: bad requests refused, a listener
// left alone, the connection aborted and gone.
TEST(TcpNetns, CredentialAndDropOfAConnection)
{
	INET_PEER_UP(p);
	bg_peer peer(p, "hold 192.0.2.2 7200");
	ASSERT_EQ(peer.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
	ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", 7200)), 0) << slurp(p.console);
	sin4 local;
	ASSERT_EQ(so_getsockname(p.c, fd, local), 0);
	sin4 far = sin_of("192.0.2.2", 7200);
	auto mapped = [](const sin4 &a) {
		sin6 m = sin6_of("::ffff:0.0.0.0", 0);
		memcpy(m.port, a.port, 2);
		memcpy(m.addr + 12, a.addr, 4);
		return m;
	};
	struct cred_case {
		const char *name, *node;
		std::vector<uint8_t> in;
		int want;
	};
	auto pair4 = [](const sin4 &a, const sin4 &b) {
		std::vector<uint8_t> v((const uint8_t *)&a, (const uint8_t *)&a + 16);
		v.insert(v.end(), (const uint8_t *)&b, (const uint8_t *)&b + 16);
		return v;
	};
	auto pair6 = [](const sin6 &a, const sin6 &b) {
		std::vector<uint8_t> v((const uint8_t *)&a, (const uint8_t *)&a + 28);
		v.insert(v.end(), (const uint8_t *)&b, (const uint8_t *)&b + 28);
		return v;
	};
	const cred_case creds[] = {
		{"IPv4", "net.inet.tcp.getcred", pair4(local, far), 0},
		{"IPv4, another port", "net.inet.tcp.getcred", pair4(local, sin_of("192.0.2.2", 7201)), SYS_ENOENT},
		{"mapped", "net.inet6.tcp6.getcred", pair6(mapped(local), mapped(far)), 0},
		{"mapped local only", "net.inet6.tcp6.getcred", pair6(mapped(local), sin6_of("2001:db8::2", 7200)), SYS_EINVAL},
		{"IPv6, none", "net.inet6.tcp6.getcred", pair6(sin6_of("2001:db8::1", 1), sin6_of("2001:db8::2", 7200)),
		    SYS_ENOENT},
	};
	for (const cred_case &cc : creds) {
		uint8_t out[80] = {};
		uint32_t outlen = sizeof(out);
		EXPECT_EQ(tnpe2e::sysctl_io(p.c, cc.node, out, &outlen, cc.in.data(), (uint32_t)cc.in.size()), cc.want)
		    << cc.name;
		if (cc.want == 0) {
			EXPECT_EQ(outlen, 80u) << cc.name;
			EXPECT_EQ(out[8] | out[9] << 8, 1) << cc.name << ": groups";
		}
	}

	// A listener on the kernel's address, named with a zero foreign end.
	int ls = so_socket(p.c, SYS_SOCK_STREAM, 0);
	sin4 lsa = sin_of("192.0.2.1", 7210);
	ASSERT_EQ(so_bind(p.c, ls, &lsa), 0);
	ASSERT_EQ(so_listen(p.c, ls), 0);
	auto slots = [](const std::vector<uint8_t> &f, const std::vector<uint8_t> &l) {
		std::vector<uint8_t> v(256, 0);
		memcpy(v.data(), f.data(), f.size());
		memcpy(v.data() + 128, l.data(), l.size());
		return v;
	};
	auto raw4 = [](const sin4 &a) { return std::vector<uint8_t>((const uint8_t *)&a, (const uint8_t *)&a + 16); };
	auto raw6 = [](const sin6 &a) { return std::vector<uint8_t>((const uint8_t *)&a, (const uint8_t *)&a + 28); };
	std::vector<uint8_t> odd_family = raw4(far);
	odd_family[1] = 5;
	std::vector<uint8_t> short_local = raw4(local);
	short_local[0] = 8;
	std::vector<uint8_t> conn = slots(raw4(far), raw4(local));
	struct drop_case {
		const char *name;
		std::vector<uint8_t> in;
		uint32_t inlen;
		bool ask_old;
		int want;
	} drops[] = {
		{"old data asked", conn, 256, true, SYS_EINVAL},
		{"no new data", conn, 0, false, SYS_EPERM},
		{"short", conn, 128, false, SYS_ENOMEM},
		{"another family", slots(odd_family, raw4(local)), 256, false, SYS_EINVAL},
		{"a length not 16", slots(raw4(far), short_local), 256, false, SYS_EINVAL},
		{"mapped foreign, IPv6 local", slots(raw6(mapped(far)), raw6(sin6_of("2001:db8::1", 1))), 256, false,
		    SYS_EINVAL},
		{"no such connection", slots(raw4(sin_of("192.0.2.2", 7201)), raw4(local)), 256, false, SYS_ESRCH},
		{"the listener is left alone", slots(raw4(sin_of("0.0.0.0", 0)), raw4(lsa)), 256, false, 0},
	};
	for (const drop_case &dc : drops) {
		uint8_t out[4];
		uint32_t outlen = sizeof(out);
		EXPECT_EQ(tnpe2e::sysctl_io(p.c, "net.inet.tcp.drop", dc.ask_old ? out : nullptr, dc.ask_old ? &outlen : nullptr,
			      dc.inlen != 0 ? dc.in.data() : nullptr, dc.inlen),
		    dc.want)
		    << dc.name;
	}
	int32_t state = -1;
	ASSERT_EQ(so_getint(p.c, fd, SYS_IPPROTO_TCP, SYS_TCP_STATE, &state), 0);
	EXPECT_EQ(state, SYS_TCPS_ESTABLISHED) << "nothing dropped it yet";
	sin4 l2;
	ASSERT_EQ(so_getsockname(p.c, ls, l2), 0) << "the listener stays";

	// Dropped through its mapped form: the reader hears the abort, and
	// the connection is gone.
	ASSERT_EQ(tnpe2e::sysctl_io(p.c, "net.inet.tcp.drop", nullptr, nullptr,
		      slots(raw6(mapped(far)), raw6(mapped(local))).data(), 256),
	    0);
	uint8_t buf[8];
	EXPECT_EQ(so_read(p.c, fd, buf, sizeof(buf)), -SYS_ECONNABORTED);
	EXPECT_EQ(peer.line(), "reset") << "Linux hears the drop";
	EXPECT_EQ(tnpe2e::sysctl_io(p.c, "net.inet.tcp.drop", nullptr, nullptr, conn.data(), 256), SYS_ESRCH);
	uint8_t out[80];
	uint32_t outlen = sizeof(out);
	std::vector<uint8_t> c4 = pair4(local, far);
	EXPECT_EQ(tnpe2e::sysctl_io(p.c, "net.inet.tcp.getcred", out, &outlen, c4.data(), 32), SYS_ENOENT);
	so_close(p.c, fd);
	so_close(p.c, ls);
}

// A connection whose socket carries IP options (level 0 option 1) still
// moves a stream both ways: the options' length, kept in host order, is
// what segment sizing leaves room for.
TEST(TcpNetns, StreamWithIpOptionsOnTheSocket)
{
	INET_PEER_UP(p);
	constexpr size_t SMALL = 256u << 10;
	bg_peer peer(p, "serve 192.0.2.2 7220 " + std::to_string(SMALL) + " 51");
	ASSERT_EQ(peer.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
	const uint8_t nops[8] = { 1, 1, 1, 1, 1, 1, 1, 1 };
	ASSERT_EQ(p.c.call(CALL_setsockopt, {arg::value_of((uint32_t)fd), arg::value_of(0u), arg::value_of(1u),
			       arg::in(nops, sizeof(nops)), arg::value_of((uint32_t)sizeof(nops))})
		      .error,
	    0);
	ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", 7220)), 0) << slurp(p.console);
	exchange(p, fd, peer, SMALL);
	so_close(p.c, fd);
}

// 256 KiB each way with Linux's port (at peer_addr) on a socket of family
// af that first sets the option (level, name) to opt, tshark reading the
// kernel's segments that filter lets by as "fields@frame length": *seen
// holds the lines once 160 full-sized segments came (a loaded machine may
// send a few short ones where the window was nearly shut).
void optioned_stream(inet_peer &p, int af, int level, int name, const std::vector<uint8_t> &opt,
    const std::string &peer_addr, uint16_t port, const std::string &filter, const std::string &fields,
    std::vector<std::string> *seen)
{
	tshark_capture cap(p.ns, "k4tap", "-n -Y '" + filter + "' -T fields -E separator=@ " + fields + " -e frame.len",
	    p.tmp.path + "/optioned.txt");
	if (!cap.on())
		GTEST_SKIP() << "no tshark";
	constexpr size_t N = 256u << 10;
	bg_peer peer(p, "serve " + peer_addr + " " + std::to_string(port) + " " + std::to_string(N) + " 51");
	ASSERT_EQ(peer.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0, (uint32_t)af);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(so_setbytes(p.c, fd, level, name, opt), 0);
	int error = af == SYS_AF_INET6 ? so_connect(p.c, fd, sin6_of(peer_addr.c_str(), port))
				       : so_connect(p.c, fd, sin_of(peer_addr.c_str(), port));
	ASSERT_EQ(error, 0) << slurp(p.console);
	exchange(p, fd, peer, N);
	so_close(p.c, fd);
	*seen = cap.lines_when([&](const std::vector<std::string> &l) {
		return std::count_if(l.begin(), l.end(), [&](const std::string &x) { return optioned_len(x) > 1400; }) >= 160;
	});
}

// Every captured segment's fields before its length are want, none is
// fragmented on the 1500-byte link, and 160 were full-sized.
void every_segment_reads(const std::vector<std::string> &seen, const std::string &want)
{
	size_t full = 0;
	for (const std::string &l : seen) {
		EXPECT_EQ(l.substr(0, l.rfind('@')), want) << l;
		EXPECT_LE(optioned_len(l), 1514) << l;
		full += optioned_len(l) > 1400;
	}
	EXPECT_GE(full, 160u) << seen.size() << " segments seen";
}

// The socket's IPv4 options (here a record route with one slot) ride on
// every segment the connection sends, as tshark reads them: a 28-byte IP
// header with a no-operation (1) and the record route (7) before the TCP
// header, and full segments that still fit the link's frames; Linux takes
// the stream whole.
TEST(TcpNetns, SocketIpOptionsRideOnEverySegment)
{
	INET_PEER_UP(p);
	std::vector<std::string> seen;
	optioned_stream(p, SYS_AF_INET, SYS_IPPROTO_IP, SYS_IP_OPTIONS, {1, 7, 7, 4, 0, 0, 0, 0}, "192.0.2.2", 7221,
	    "ip.src == 192.0.2.1 && (tcp.len > 0 || tcp.flags.syn == 1 || tcp.flags.fin == 1)",
	    "-e ip.hdr_len -e ip.opt.type", &seen);
	if (HasFatalFailure() || IsSkipped())
		return;
	every_segment_reads(seen, "28@1,7");
}

// The connection's last ACK, which its TIME_WAIT record sends for Linux's
// FIN, carries the socket's IPv4 options too, as tshark reads it on the
// link: a 28-byte header with the no-operation and the record route.
TEST(TcpNetns, TheTimeWaitAckCarriesTheSocketsIpOptions)
{
	INET_PEER_UP(p);
	tshark_capture cap(p.ns, "k4tap",
	    "-n -Y 'tcp.port == 7222' -T fields -E separator=@ -e ip.src -e tcp.flags -e ip.hdr_len -e ip.opt.type",
	    p.tmp.path + "/timewait.txt");
	if (!cap.on())
		GTEST_SKIP() << "no tshark";
	constexpr size_t N = 64u << 10;
	bg_peer peer(p, "serve 192.0.2.2 7222 " + std::to_string(N) + " 51");
	ASSERT_EQ(peer.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(so_setbytes(p.c, fd, SYS_IPPROTO_IP, SYS_IP_OPTIONS, {1, 7, 7, 4, 0, 0, 0, 0}), 0);
	ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", 7222)), 0) << slurp(p.console);
	exchange(p, fd, peer, N);
	so_close(p.c, fd);
	// The kernel's segments after Linux's FIN: the record's ACK.
	auto after_fin = [](const std::vector<std::string> &lines) {
		std::vector<std::string> out;
		bool fin = false;
		for (const std::string &l : lines) {
			size_t a = l.find('@');
			if (a == std::string::npos)
				continue;
			const bool linux_side = l.compare(0, a, "192.0.2.2") == 0;
			const unsigned long flags = strtoul(l.c_str() + a + 1, nullptr, 16);
			if (linux_side && (flags & 0x01))
				fin = true;
			else if (fin && !linux_side)
				out.push_back(l.substr(l.find('@', a + 1) + 1));
		}
		return out;
	};
	std::vector<std::string> seen = cap.lines_when([&](const std::vector<std::string> &l) { return !after_fin(l).empty(); });
	std::vector<std::string> acks = after_fin(seen);
	ASSERT_FALSE(acks.empty()) << seen.size() << " segments seen";
	for (const std::string &a : acks)
		EXPECT_EQ(a, "28@1,7");
}

} // namespace tcp_netns_test

namespace tcp_sig_netns_test {

using namespace inet_netns;
using namespace inet_sockets;
using tcp_netns_test::bg_peer;

constexpr int BGP = 179;
constexpr size_t SIZE = 1u << 20;

// A key manager's PF_KEY ADD of the TCP-MD5 SA for one destination and
// listening port in the default routing instance; the reply's errno.
int set_md5_key(inet_peer &p, const char *dst, int port, const std::string &key)
{
	int fd = pfkey::open(p.c);
	if (fd < 0)
		return -fd;
	pfkey::msg m = pfkey::tcpsig_sa(SADB_ADD, dst, (uint16_t)port, key);
	int error = pfkey::exchange(p.c, fd, m);
	so_close(p.c, fd);
	return error;
}

std::string md5_peer(const inet_peer &p, const std::string &args) { return p.peer_script("tcp_peer.py", args); }

// The kernel's message buffer, where its log lines go.
std::string msgbuf(inet_peer &p)
{
	std::vector<char> buf(65536);
	uint32_t len = (uint32_t)buf.size();
	if (tnpe2e::sysctl_io(p.c, "kern.msgbuf", buf.data(), &len, nullptr, 0) != 0)
		return "";
	return std::string(buf.data(), strnlen(buf.data(), len));
}

// A BGP-style session from Linux to the kernel's port 179, both ends
// signing with the same key: every segment of each end is signed (Linux
// drops unsigned ones), the streams arrive whole.
TEST(TcpSigNetns, LinuxSignedSessionToKernel)
{
	INET_PEER_UP(p);
	ASSERT_EQ(set_md5_key(p, "192.0.2.2", BGP, "bgp-secret-one"), 0);
	int ls = tcp_netns_test::listener(p, BGP);
	ASSERT_GE(ls, 0) << slurp(p.console);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	bg_peer peer(p, "md5connect 192.0.2.1 179 192.0.2.1 bgp-secret-one " + std::to_string(SIZE) + " 51");
	sin4 from;
	int fd = tcp_netns_test::so_accept(p.c, ls, &from);
	ASSERT_GE(fd, 0) << slurp(p.console);
	tcp_netns_test::exchange(p, fd, peer, SIZE);
	so_close(p.c, fd);
	so_close(p.c, ls);
	auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_EQ(after.c[TCPS_BADSIG], before.c[TCPS_BADSIG]);
	EXPECT_EQ(msgbuf(p).find("bgp-secret"), std::string::npos) << "no key in the log";
}

// The kernel opens the session to Linux's port 179 with its key.
TEST(TcpSigNetns, KernelSignedSessionToLinux)
{
	INET_PEER_UP(p);
	ASSERT_EQ(set_md5_key(p, "192.0.2.2", BGP, "bgp-secret-two"), 0);
	bg_peer peer(p, "md5serve 192.0.2.2 179 192.0.2.1 bgp-secret-two " + std::to_string(SIZE) + " 51");
	ASSERT_EQ(peer.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
	ASSERT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", BGP)), 0) << slurp(p.console);
	tcp_netns_test::exchange(p, fd, peer, SIZE);
	so_close(p.c, fd);
}

// A SYN with the wrong key and one without a signature are dropped and
// counted; no key reaches the log, and the key store reads as nothing.
TEST(TcpSigNetns, WrongKeyAndMissingSignatureDropped)
{
	INET_PEER_UP(p);
	ASSERT_EQ(set_md5_key(p, "192.0.2.2", BGP, "bgp-secret-three"), 0);
	int ls = tcp_netns_test::listener(p, BGP);
	ASSERT_GE(ls, 0) << slurp(p.console);
	const char *keys[] = { "not-the-secret", "-" };
	for (const char *key : keys) {
		auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
		EXPECT_EQ(md5_peer(p, std::string("md5connect 192.0.2.1 179 192.0.2.1 ") + key + " 0 51"), "failed") << key;
		auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
		EXPECT_GE(after.c[TCPS_BADSIG] - before.c[TCPS_BADSIG], 1u) << key;
	}
	EXPECT_EQ(msgbuf(p).find("secret"), std::string::npos) << "no key in the log";
	so_close(p.c, ls);

	// The kernel signing with a key Linux does not share: Linux drops
	// its SYN and counts it.
	auto md5_failures = [&] {
		std::string out = run_out("ip netns exec " + p.ns + " nstat -az TcpExtTCPMD5Failure");
		size_t at = out.find("TcpExtTCPMD5Failure");
		return at == std::string::npos ? -1L : strtol(out.c_str() + at + strlen("TcpExtTCPMD5Failure"), nullptr, 10);
	};
	long linux_before = md5_failures();
	ASSERT_GE(linux_before, 0);
	bg_peer peer(p, "md5serve 192.0.2.2 179 192.0.2.1 linux-only-secret 0 51");
	ASSERT_EQ(peer.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
	ASSERT_EQ(p.c.call(CALL_fcntl, {arg::value_of((uint32_t)fd), arg::value_of(SYS_F_SETFL),
	    arg::value_of(SYS_O_NONBLOCK)}).error, 0);
	EXPECT_EQ(so_connect(p.c, fd, sin_of("192.0.2.2", BGP)), SYS_EINPROGRESS);
	EXPECT_TRUE(wait_until(30000, [&] { return md5_failures() > linux_before; })) << "Linux counts the bad signature";
	so_close(p.c, fd);

	// The stand-in sysctls are gone: keys come through PF_KEY only.
	uint8_t rec[256] = {};
	EXPECT_NE(tnpe2e::sysctl_io(p.c, "net.inet.tcp.signature_sa", nullptr, nullptr, rec, sizeof(rec)), 0);
	EXPECT_NE(tnpe2e::sysctl_io(p.c, "net.inet.tcp.signature_keychain", nullptr, nullptr, rec, sizeof(rec)), 0);
}

// A key chain keys the session instead of a key: its segments carry the
// authentication option (kind 101, the key id of the element in force),
// which Linux's TCP_MD5SIG (kind 19) cannot check, so the two ends are
// sockets of the kernel itself. A stream goes both ways with nothing
// refused; with the chain's only key not yet in force no SYN is sent and
// the missing key is counted.
TEST(TcpSigNetns, KeyChainSessionWithinTheKernel)
{
	INET_PEER_UP(p);
	int kfd = pfkey::open(p.c);
	ASSERT_GE(kfd, 0);
	int ls = tcp_netns_test::listener(p, BGP);
	ASSERT_GE(ls, 0) << slurp(p.console);
	const uint32_t now = (uint32_t)time(nullptr);
	for (uint32_t start : {now - 3600, now + 30 * 86400}) {
		SCOPED_TRACE(start > now ? "a key not yet in force" : "a key in force");
		// A closed connection's TIME_WAIT still holds its SA and chain.
		const char *name = start > now ? "bgp-chain-later" : "bgp-chain";
		pfkey::msg chain = pfkey::keychain(KEYCHAIN_OP_ADD, name, 0);
		ASSERT_EQ(pfkey::exchange(p.c, kfd, chain), 0);
		pfkey::msg elem = pfkey::keychain(KEYCHAIN_OP_ELEM_ADD, name);
		pfkey::keychain_elem(elem, 7, start, "chain-secret-one");
		ASSERT_EQ(pfkey::exchange(p.c, kfd, elem), 0);
		pfkey::msg sa = pfkey::tcpsig_sa(SADB_ADD, "192.0.2.1", BGP, name, SADB_KEY_KIND_KEYCHAIN);
		ASSERT_EQ(pfkey::exchange(p.c, kfd, sa), 0);

		auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
		int fd = so_socket(p.c, SYS_SOCK_STREAM, 0);
		ASSERT_EQ(p.c.call(CALL_fcntl, {arg::value_of((uint32_t)fd), arg::value_of(SYS_F_SETFL),
		    arg::value_of(SYS_O_NONBLOCK)}).error, 0);
		int error = so_connect(p.c, fd, sin_of("192.0.2.1", BGP));
		if (start < now) {
			ASSERT_TRUE(error == 0 || error == SYS_EINPROGRESS) << error << tail_of(slurp(p.console), 30);
			sin4 from;
			int afd = tcp_netns_test::so_accept(p.c, ls, &from);
			ASSERT_GE(afd, 0) << slurp(p.console);
			ASSERT_EQ(p.c.call(CALL_fcntl, {arg::value_of((uint32_t)fd), arg::value_of(SYS_F_SETFL), arg::value_of(0)})
			    .error, 0);
			const std::string there(20000, 'k'), back(30000, 'b');
			EXPECT_EQ(so_sendto(p.c, fd, there, nullptr), 0);
			EXPECT_EQ(so_sendto(p.c, afd, back, nullptr), 0);
			auto take = [&](int from_fd, size_t n) {
				std::string got;
				uint8_t buf[8192];
				while (got.size() < n) {
					int r = so_read(p.c, from_fd, buf, sizeof(buf));
					if (r <= 0)
						break;
					got.append((const char *)buf, (size_t)r);
				}
				return got;
			};
			EXPECT_EQ(take(afd, there.size()), there);
			EXPECT_EQ(take(fd, back.size()), back);
			so_close(p.c, afd);
			auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
			EXPECT_EQ(after.c[TCPS_BADSIG], before.c[TCPS_BADSIG]);
			EXPECT_EQ(after.c[TCPS_NOKEY], before.c[TCPS_NOKEY]);
		} else {
			// No key in force: the SYN is never sent.
			EXPECT_NE(error, 0);
			EXPECT_TRUE(wait_until(10000, [&] {
				return p.stats<tcpstat_t>("net.inet.tcp.stats").c[TCPS_NOKEY] > before.c[TCPS_NOKEY];
			}));
		}
		so_close(p.c, fd);
		pfkey::msg del = pfkey::tcpsig_sa(SADB_DELETE, "192.0.2.1", BGP, "", SADB_KEY_KIND_KEYCHAIN);
		EXPECT_EQ(pfkey::exchange(p.c, kfd, del), 0);
	}
	EXPECT_EQ(msgbuf(p).find("chain-secret"), std::string::npos) << "no key in the log";
	so_close(p.c, ls);
	so_close(p.c, kfd);
}

} // namespace tcp_sig_netns_test

namespace tcp_syncache_netns_test {

using namespace inet_netns;
using namespace inet_sockets;
using tcp_netns_test::bg_peer;


// A flood of SYNs from sources that never answer fills the SYN cache
// until it evicts for room; a connection made before the flood carries
// its stream after it, and a new one made after it completes.
TEST(TcpSyncacheNetns, SynFloodLosesNoEstablishedConnection)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.rtsock("route add 198.51.100.0/24 gateway 192.0.2.2"), 0);
	int ls = tcp_netns_test::listener(p, 7020);
	ASSERT_GE(ls, 0) << slurp(p.console);
	constexpr size_t size = 1u << 20;
	bg_peer before_flood(p, "connect 192.0.2.1 7020 " + std::to_string(size) + " 51");
	sin4 from;
	int fd = tcp_netns_test::so_accept(p.c, ls, &from);
	ASSERT_GE(fd, 0) << slurp(p.console);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	// Flooded until the cache is full and evicting: a loaded host drops part
	// of each flood before the kernel sees it, so the rounds it takes vary.
	tcpstat_t after = before;
	uint32_t count = 0;
	auto full = [&] {
		return after.c[TCPS_SC_ADDED] - before.c[TCPS_SC_ADDED] > 10000u &&
		    after.c[TCPS_SC_BUCKETOVERFLOW] + after.c[TCPS_SC_CACHEOVERFLOW] >
			before.c[TCPS_SC_BUCKETOVERFLOW] + before.c[TCPS_SC_CACHEOVERFLOW] &&
		    count > 5000u;
	};
	for (int round = 0; round < 5 && !full(); round++) {
		EXPECT_EQ(p.peer_script("tcp_peer.py", "synflood 192.0.2.1 7020 20000"), "sent 20000");
		// Until the kernel has taken in what reached it.
		after = p.stats<tcpstat_t>("net.inet.tcp.stats");
		for (int quiet = 0, i = 0; quiet < 10 && i < 1000; i++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			auto now = p.stats<tcpstat_t>("net.inet.tcp.stats");
			quiet = now.c[TCPS_SC_ADDED] == after.c[TCPS_SC_ADDED] ? quiet + 1 : 0;
			after = now;
		}
		ASSERT_EQ(tnpe2e::get(p.c, "net.inet.tcp.syncache.count", count), 0);
	}
	EXPECT_GT(after.c[TCPS_SC_ADDED] - before.c[TCPS_SC_ADDED], 10000u);
	EXPECT_GT(after.c[TCPS_SC_BUCKETOVERFLOW] + after.c[TCPS_SC_CACHEOVERFLOW],
	    before.c[TCPS_SC_BUCKETOVERFLOW] + before.c[TCPS_SC_CACHEOVERFLOW])
	    << "the cache made room by eviction";
	EXPECT_GT(count, 5000u) << "buckets filled to their limit";
	tcp_netns_test::exchange(p, fd, before_flood, size);
	so_close(p.c, fd);
	bg_peer after_flood(p, "connect 192.0.2.1 7020 " + std::to_string(size) + " 52");
	int fd2 = tcp_netns_test::so_accept(p.c, ls, &from);
	ASSERT_GE(fd2, 0) << slurp(p.console);
	std::vector<uint8_t> mine = tcp_netns_test::stream(size, 0x5a);
	ASSERT_EQ(tcp_netns_test::so_write_all(p.c, fd2, mine.data(), mine.size()), 0);
	ASSERT_EQ(tcp_netns_test::so_shutdown(p.c, fd2, 1), 0);
	int error = 0;
	EXPECT_EQ(tcp_netns_test::so_read_all(p.c, fd2, &error).size(), size);
	EXPECT_EQ(after_flood.line().substr(0, 4), "got ");
	so_close(p.c, fd2);
	so_close(p.c, ls);
	auto done = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_GE(done.c[TCPS_SC_COMPLETED] - before.c[TCPS_SC_COMPLETED], 1u);
}

// With cookies on and the cache just overflowed, a handshake whose entry
// is gone completes from its cookie alone.
TEST(TcpSyncacheNetns, CookieCompletesAHandshakeWithoutItsEntry)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.rtsock("route add 198.51.100.0/24 gateway 192.0.2.2"), 0);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.tcp.syncookies", 1), 0);
	int ls = tcp_netns_test::listener(p, 7021);
	ASSERT_GE(ls, 0);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	// Cookies count only shortly after the cache has had to evict.
	EXPECT_EQ(p.peer_script("tcp_peer.py", "synflood 192.0.2.1 7021 20000"), "sent 20000");
	tcpstat_t flooded = {};
	for (int i = 0; i < 500; i++) {
		flooded = p.stats<tcpstat_t>("net.inet.tcp.stats");
		if (flooded.c[TCPS_SC_BUCKETOVERFLOW] + flooded.c[TCPS_SC_CACHEOVERFLOW] >
		    before.c[TCPS_SC_BUCKETOVERFLOW] + before.c[TCPS_SC_CACHEOVERFLOW])
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	EXPECT_EQ(p.peer_script("tcp_peer.py", "cookieprobe 192.0.2.2 192.0.2.1 7021"), "synack\nack sent");
	auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_EQ(after.c[TCPS_SC_RECVCOOKIE] - before.c[TCPS_SC_RECVCOOKIE], 1u);
	EXPECT_GE(after.c[TCPS_ACCEPTS] - before.c[TCPS_ACCEPTS], 1u);
	so_close(p.c, ls);
}

} // namespace tcp_syncache_netns_test

namespace tcp_rtb_mss_netns_test {

using namespace inet_netns;
using namespace inet_sockets;


struct __attribute__((packed)) mssinfo {
	uint8_t addr[16];
	uint16_t mss, op, type;
	uint8_t name_len;
	char name[8];
};

int set_peer_mss(inet_peer &p, int fd, const char *peer, uint16_t mss, uint16_t op)
{
	mssinfo r = {};
	inet_pton(AF_INET, peer, r.addr);
	r.mss = mss;
	r.op = op;
	r.type = 2;
	r.name_len = 7;
	strcpy(r.name, "default");
	uint32_t len = 24 + r.name_len;
	return p.c
	    .call(CALL_setsockopt, { arg::value_of((uint32_t)fd), arg::value_of(SYS_IPPROTO_TCP),
				       arg::value_of(SYS_TCP_RTB_MSS), arg::in(&r, len), arg::value_of(len) })
	    .error;
}

// The segment size Linux uses toward the kernel's port, one connection.
int linux_mss(inet_peer &p, int ls)
{
	bg_script peer(p, "tcp_peer.py", "mssconnect 192.0.2.1 7030");
	tcp_netns_test::sin4 from;
	int fd = tcp_netns_test::so_accept(p.c, ls, &from);
	std::string line = peer.line();
	if (fd >= 0)
		so_close(p.c, fd);
	return line.rfind("mss ", 0) == 0 ? std::stoi(line.substr(4)) : -1;
}

// A per-peer MSS on a listening port reaches the connections accepted
// after it was set, and none after it was deleted; a record of the wrong
// size is refused.
TEST(TcpRtbMssNetns, PerPeerMssForNewConnectionsOnly)
{
	INET_PEER_UP(p);
	int ls = tcp_netns_test::listener(p, 7030);
	ASSERT_GE(ls, 0) << slurp(p.console);
	int before = linux_mss(p, ls);
	EXPECT_GT(before, 1000);
	ASSERT_EQ(set_peer_mss(p, ls, "192.0.2.2", 600, 1), 0);
	int with = linux_mss(p, ls);
	EXPECT_LE(with, 600) << "the SYN+ACK offered the table's value";
	EXPECT_GT(with, 0);
	ASSERT_EQ(set_peer_mss(p, ls, "192.0.2.2", 600, 2), 0);
	EXPECT_EQ(linux_mss(p, ls), before);
	uint8_t big[300] = {};
	EXPECT_EQ(p.c.call(CALL_setsockopt, { arg::value_of((uint32_t)ls), arg::value_of(SYS_IPPROTO_TCP),
					      arg::value_of(SYS_TCP_RTB_MSS), arg::in(big, sizeof(big)), arg::value_of(300) })
		      .error,
	    SYS_EMSGSIZE);
	so_close(p.c, ls);
}

} // namespace tcp_rtb_mss_netns_test

namespace tcp_time_wait_netns_test {

using namespace inet_netns;
using namespace inet_sockets;

// A connection the kernel closed first lives on as a TIME_WAIT record: it
// acknowledges a retransmitted FIN, leaves a pure duplicate ACK
// unanswered, and gives way to a new connection when a SYN comes above
// what it received.
TEST(TcpTimeWaitNetns, RecordAnswersForTheClosedConnection)
{
	INET_PEER_UP(p);
	int ls = tcp_netns_test::listener(p, 7040);
	ASSERT_GE(ls, 0);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	bg_script peer(p, "tcp_peer.py", "twprobe 192.0.2.2 192.0.2.1 7040");
	tcp_netns_test::sin4 from;
	int fd = tcp_netns_test::so_accept(p.c, ls, &from);
	ASSERT_GE(fd, 0) << slurp(p.console);
	const uint8_t bye[] = { 'b', 'y', 'e' };
	ASSERT_EQ(tcp_netns_test::so_write_all(p.c, fd, bye, 3), 0);
	so_close(p.c, fd);
	EXPECT_EQ(peer.line(), "fin A:1");
	EXPECT_EQ(peer.line(), "dupack none");
	EXPECT_EQ(peer.line(), "syn SA:100001");
	auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_GE(after.c[TCPS_SC_ADDED] - before.c[TCPS_SC_ADDED], 1u) << "the SYN went to the SYN cache";
	so_close(p.c, ls);
}

} // namespace tcp_time_wait_netns_test

namespace tcp6_netns_test {

using namespace inet_netns;
using namespace inet_sockets;
using tcp_netns_test::bg_peer;
using tcp_netns_test::exchange;
using tcp_netns_test::so_listen;

constexpr size_t SIZE = 4u << 20;

// The kernel on me0 with 192.0.2.1/24 and 2001:db8::1/64, Linux on k4tap
// with 192.0.2.2/24 and 2001:db8::2/64; neighbour discovery done both ways.
#define TCP6_PEER_UP(p)                                                                            \
	INET_PEER_UP(p);                                                                           \
	ASSERT_EQ(p.rtsock("family add me0 0 inet6 mtu 1500"), 0) << slurp(p.console);             \
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 0), 0);                         \
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8::2/64 dev k4tap nodad"), 0);                   \
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::1/64"), 0) << slurp(p.console);      \
	ASSERT_EQ(p.exec("ping -6 -c 1 -W 5 2001:db8::1"), 0) << slurp(p.console)

int so_accept6(libsyscall::conn &c, int fd, sin6 *from)
{
	uint32_t len = 28;
	libsyscall::result r = c.call(CALL_accept, {arg::value_of((uint32_t)fd), arg::out(from, 28), arg::inout(&len, 4)});
	return r.error != 0 ? -r.error : (int)r.rv0;
}

int so_getpeername6(libsyscall::conn &c, int fd, sin6 *out)
{
	uint32_t len = 28;
	return c.call(CALL_getpeername, {arg::value_of((uint32_t)fd), arg::out(out, 28), arg::inout(&len, 4)}).error;
}

// An IPv6 listener of the kernel on [addr]:port; -1 on failure.
int listener6(inet_peer &p, const char *addr, int port, bool v6only = false)
{
	int ls = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
	if (ls < 0 || (v6only && so_setint(p.c, ls, SYS_IPPROTO_IPV6, SYS_IPV6_V6ONLY, 1) != 0))
		return -1;
	sin6 me = sin6_of(addr, (uint16_t)port);
	if (so_bind(p.c, ls, &me, 28) != 0 || so_listen(p.c, ls) != 0)
		return -1;
	return ls;
}

TEST(Tcp6Netns, KernelConnectsToLinuxListener)
{
	TCP6_PEER_UP(p);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	bg_peer peer(p, "serve 2001:db8::2 7100 " + std::to_string(SIZE) + " 51");
	ASSERT_EQ(peer.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(so_connect(p.c, fd, sin6_of("2001:db8::2", 7100)), 0) << slurp(p.console);
	sin6 local;
	ASSERT_EQ(so_getsockname(p.c, fd, local), 0);
	EXPECT_EQ(addr_of(local), "2001:db8::1");
	sin6 remote;
	ASSERT_EQ(so_getpeername6(p.c, fd, &remote), 0);
	EXPECT_EQ(addr_of(remote), "2001:db8::2");
	EXPECT_EQ(port_of(remote), 7100);
	exchange(p, fd, peer, SIZE);
	so_close(p.c, fd);
	auto after = tcp_netns_test::stats_after(p, before, TCPS_CLOSED_W, 1);
	EXPECT_EQ(after.c[TCPS_CONNECTS] - before.c[TCPS_CONNECTS], 1u);
	EXPECT_EQ(after.c[TCPS_DROPS], before.c[TCPS_DROPS]) << "closed, not dropped";
}

// A sticky hop-by-hop header goes on every segment, and the segments
// leave room for it: none is fragmented on a 1500-byte link.
TEST(Tcp6Netns, StickyHopByHopHeaderFitsTheSegments)
{
	TCP6_PEER_UP(p);
	std::vector<std::string> seen;
	// the kernel's neighbour discovery is not TCP and not what is looked at
	tcp_netns_test::optioned_stream(p, SYS_AF_INET6, SYS_IPPROTO_IPV6, SYS_IPV6_HOPOPTS, {0, 0, 1, 4, 0, 0, 0, 0},
	    "2001:db8::2", 7105, "ipv6.src == 2001:db8::1 && tcp", "-e ipv6.nxt -e ipv6.hopopts.nxt", &seen);
	if (HasFatalFailure() || IsSkipped())
		return;
	// hop-by-hop, then TCP
	tcp_netns_test::every_segment_reads(seen, "0@6");
}

TEST(Tcp6Netns, LinuxConnectsToKernelListener)
{
	TCP6_PEER_UP(p);
	int ls = listener6(p, "::", 7101);
	ASSERT_GE(ls, 0) << slurp(p.console);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	bg_peer peer(p, "connect 2001:db8::1 7101 " + std::to_string(SIZE) + " 51");
	sin6 from;
	int fd = so_accept6(p.c, ls, &from);
	ASSERT_GE(fd, 0) << slurp(p.console);
	EXPECT_EQ(addr_of(from), "2001:db8::2");
	exchange(p, fd, peer, SIZE);
	so_close(p.c, fd);
	so_close(p.c, ls);
	auto after = tcp_netns_test::stats_after(p, before, TCPS_CLOSED_W, 1);
	EXPECT_EQ(after.c[TCPS_CONNECTS] - before.c[TCPS_CONNECTS], 1u);
	EXPECT_GE(after.c[TCPS_RCVPACK] - before.c[TCPS_RCVPACK], (uint32_t)(SIZE / 1440));
	EXPECT_EQ(after.c[TCPS_DROPS], before.c[TCPS_DROPS]);
}

// IPv6 sockets carry IPv4 peers as IPv4-mapped addresses: a dual listener
// accepts an IPv4 connection, a socket connects to a mapped address, and
// an IPv6-only socket refuses to.
TEST(Tcp6Netns, IPv4PeersOfIPv6Sockets)
{
	TCP6_PEER_UP(p);
	constexpr size_t small = 256u << 10;
	{
		int ls = listener6(p, "::", 7102);
		ASSERT_GE(ls, 0) << slurp(p.console);
		bg_peer peer(p, "connect 192.0.2.1 7102 " + std::to_string(small) + " 51");
		sin6 from;
		int fd = so_accept6(p.c, ls, &from);
		ASSERT_GE(fd, 0) << slurp(p.console);
		EXPECT_EQ(addr_of(from), "::ffff:192.0.2.2");
		sin6 local;
		ASSERT_EQ(so_getsockname(p.c, fd, local), 0);
		EXPECT_EQ(addr_of(local), "::ffff:192.0.2.1");
		exchange(p, fd, peer, small);
		so_close(p.c, fd);
		so_close(p.c, ls);
	}
	{
		bg_peer peer(p, "serve 192.0.2.2 7103 " + std::to_string(small) + " 51");
		ASSERT_EQ(peer.line(), "ready");
		int fd = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
		ASSERT_EQ(so_connect(p.c, fd, sin6_of("::ffff:192.0.2.2", 7103)), 0) << slurp(p.console);
		exchange(p, fd, peer, small);
		so_close(p.c, fd);
	}
	int only = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
	ASSERT_EQ(so_setint(p.c, only, SYS_IPPROTO_IPV6, SYS_IPV6_V6ONLY, 1), 0);
	EXPECT_EQ(so_connect(p.c, only, sin6_of("::ffff:192.0.2.2", 7104)), SYS_EINVAL);
	so_close(p.c, only);
	// An IPv6-only listener takes no IPv4 connection: Linux is refused.
	int ls = listener6(p, "::", 7105, true);
	ASSERT_GE(ls, 0);
	EXPECT_NE(p.exec("timeout 10 bash -c 'exec 3<>/dev/tcp/192.0.2.1/7105'"), 0);
	so_close(p.c, ls);
}

// Connections a listener accepts keep its IPv6 settings: the hop limit
// set on the listener is on every segment they send.
TEST(Tcp6Netns, AcceptedConnectionKeepsTheListenersHopLimit)
{
	if (!have("tshark"))
		GTEST_SKIP() << "no tshark here";
	TCP6_PEER_UP(p);
	int ls = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
	ASSERT_EQ(so_setint(p.c, ls, SYS_IPPROTO_IPV6, SYS_IPV6_UNICAST_HOPS, 7), 0);
	sin6 me = sin6_of("::", 7111);
	ASSERT_EQ(so_bind(p.c, ls, &me, 28), 0);
	ASSERT_EQ(so_listen(p.c, ls), 0);
	tshark_capture cap(p.ns, "k4tap", "-c 6 -f 'ip6 src 2001:db8::1 and tcp port 7111' -T fields -e ipv6.hlim",
	    p.tmp.path + "/hlim", 30);
	ASSERT_TRUE(cap.bound) << slurp(cap.err);
	constexpr size_t small = 64u << 10;
	bg_peer peer(p, "connect 2001:db8::1 7111 " + std::to_string(small) + " 51");
	sin6 from;
	int fd = so_accept6(p.c, ls, &from);
	ASSERT_GE(fd, 0) << slurp(p.console);
	exchange(p, fd, peer, small);
	so_close(p.c, fd);
	so_close(p.c, ls);
	auto limits_of = [](const std::vector<std::string> &lines) {
		std::vector<std::string> v;
		for (const std::string &l : lines)
			if (!l.empty() && l[0] >= '0' && l[0] <= '9' && l.find(' ') == std::string::npos)
				v.push_back(l);
		return v;
	};
	std::vector<std::string> limits =
	    limits_of(cap.lines_when([&](const std::vector<std::string> &l) { return limits_of(l).size() >= 6; }));
	ASSERT_EQ(limits.size(), 6u);
	for (const auto &l : limits)
		EXPECT_EQ(l, "7");
}

// A reset from Linux ends a connection with ECONNRESET; a closed port
// answers with a reset both ways.
TEST(Tcp6Netns, ResetAndRefused)
{
	TCP6_PEER_UP(p);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	{
		bg_peer peer(p, "serve 2001:db8::2 7106 0 0 reset");
		ASSERT_EQ(peer.line(), "ready");
		int fd = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
		ASSERT_EQ(so_connect(p.c, fd, sin6_of("2001:db8::2", 7106)), 0) << slurp(p.console);
		const uint8_t hi[] = { 'h', 'i' };
		ASSERT_EQ(tcp_netns_test::so_write_all(p.c, fd, hi, 2), 0);
		EXPECT_EQ(peer.line(), "reset");
		uint8_t buf[16];
		EXPECT_EQ(tcp_netns_test::so_read(p.c, fd, buf, sizeof(buf)), -SYS_ECONNRESET);
		so_close(p.c, fd);
	}
	auto after = tcp_netns_test::stats_after(p, before, TCPS_DROPS, 1);
	EXPECT_EQ(after.c[TCPS_DROPS] - before.c[TCPS_DROPS], 1u);
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
	EXPECT_EQ(so_connect(p.c, fd, sin6_of("2001:db8::2", 7107)), SYS_ECONNREFUSED) << slurp(p.console);
	so_close(p.c, fd);
	before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	std::string out = run_out("ip netns exec " + p.ns +
	    " timeout 10 bash -c 'exec 3<>/dev/tcp/2001:db8::1/7108' 2>&1; true");
	EXPECT_NE(out.find("refused"), std::string::npos) << out;
	after = tcp_netns_test::stats_after(p, before, TCPS_RSTSENT, 1);
	EXPECT_EQ(after.c[TCPS_RSTSENT] - before.c[TCPS_RSTSENT], 1u);
}

// Unreachables about the kernel's half-open connections, from Linux as a
// router towards 2001:db8:7::/64 (which it drops itself). A port
// unreachable answering the SYN of a connect ends it with ECONNREFUSED at
// once: no second SYN follows.
TEST(Tcp6Netns, PortUnreachableEndsTheConnect)
{
	TCP6_PEER_UP(p);
	ASSERT_EQ(p.rtsock("route add 2001:db8:7::/64 gateway 2001:db8::2"), 0) << slurp(p.console);
	bg_peer peer(p, "unreach6 k4tap 2001:db8:7::7 8");
	ASSERT_EQ(peer.line(), "ready");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
	EXPECT_EQ(so_connect(p.c, fd, sin6_of("2001:db8:7::7", 7112)), SYS_ECONNREFUSED) << slurp(p.console);
	so_close(p.c, fd);
	EXPECT_EQ(peer.line(), "syn 7112");
	// the first retransmission would come after 3 s, well within the 8
	EXPECT_EQ(peer.line(), "") << "the connection went on";
}

// The same for IPv6: a do-not-route socket connects to Linux on the
// link, and is refused at once, unsent, a peer behind a gateway.
TEST(Tcp6Netns, DoNotRouteConnectsOnlyOnTheLink)
{
	TCP6_PEER_UP(p);
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8:7::5/128 dev k4tap nodad"), 0);
	ASSERT_EQ(p.rtsock("route add 2001:db8:7::/64 gateway 2001:db8::2"), 0) << slurp(p.console);
	{
		bg_peer peer(p, "serve 2001:db8::2 7113 " + std::to_string(SIZE) + " 51");
		ASSERT_EQ(peer.line(), "ready");
		int fd = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
		ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_DONTROUTE, 1), 0);
		ASSERT_EQ(so_connect(p.c, fd, sin6_of("2001:db8::2", 7113)), 0) << slurp(p.console);
		exchange(p, fd, peer, SIZE);
		so_close(p.c, fd);
	}
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
	ASSERT_EQ(so_setint(p.c, fd, SYS_SOL_SOCKET, SYS_SO_DONTROUTE, 1), 0);
	EXPECT_EQ(so_connect(p.c, fd, sin6_of("2001:db8:7::5", 7114)), (int)SYS_EHOSTUNREACH);
	auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_EQ(after.c[TCPS_SNDTOTAL], before.c[TCPS_SNDTOTAL]) << "no SYN went out";
	so_close(p.c, fd);

	bg_peer peer(p, "serve 2001:db8:7::5 7114 " + std::to_string(SIZE) + " 51");
	ASSERT_EQ(peer.line(), "ready");
	fd = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
	ASSERT_EQ(so_connect(p.c, fd, sin6_of("2001:db8:7::5", 7114)), 0) << slurp(p.console);
	exchange(p, fd, peer, SIZE);
	so_close(p.c, fd);
}

// IPv6 errors are taken only for a connection of their own pair: a
// listener's half-open connection, in the SYN cache, has none, so the
// unreachables answering each of its SYN+ACKs are ignored and the entry
// goes stale after its retransmissions as if they had not come.
TEST(Tcp6Netns, UnreachablesForAHalfOpenConnectionIgnored)
{
	TCP6_PEER_UP(p);
	ASSERT_EQ(p.rtsock("route add 2001:db8:7::/64 gateway 2001:db8::2"), 0) << slurp(p.console);
	std::string n = run_out("ip netns exec " + p.ns + " ip -6 neigh show 2001:db8::1 dev k4tap");
	size_t at = n.find("lladdr ");
	ASSERT_NE(at, std::string::npos) << n;
	std::string kmac = n.substr(at + 7, 17);
	int ls = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
	sin6 me = sin6_of("::", 7113);
	ASSERT_EQ(so_bind(p.c, ls, &me, 28), 0);
	ASSERT_EQ(so_listen(p.c, ls), 0);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	bg_peer peer(p, "unreach6 k4tap 2001:db8:7::7 32 syn 2001:db8::1 " + kmac + " 7113");
	ASSERT_EQ(peer.line(), "ready");
	// SYN+ACKs at about 0, 3, 9 and 21 s, each answered
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(peer.line(), "synack 40001") << i << "\n" << slurp(p.console);
	tcpstat_t after = before;
	for (int i = 0; i < 3000 && after.c[TCPS_SC_UNREACH] == before.c[TCPS_SC_UNREACH] &&
	     after.c[TCPS_SC_STALE] == before.c[TCPS_SC_STALE]; i++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	}
	EXPECT_EQ(after.c[TCPS_SC_UNREACH] - before.c[TCPS_SC_UNREACH], 0u);
	EXPECT_EQ(after.c[TCPS_SC_STALE] - before.c[TCPS_SC_STALE], 1u);
	EXPECT_GE(after.c[TCPS_ICMP_IGNORED] - before.c[TCPS_ICMP_IGNORED], 4u);
	so_close(p.c, ls);
}

// A second namespace behind Linux over a link of MTU 1280: Linux answers
// the kernel's full-sized segments with packet too big, the connection
// resends in smaller ones and the stream arrives whole.
struct far_host6 {
	netns space{"inet-e2e-far6"};
	std::string ns2 = space.name;
	bool ok = false;
	explicit far_host6(inet_peer &p)
	{
		ok = space.ok && p.exec("ip link add pm0 type veth peer name pm1") == 0 &&
		    p.exec("ip link set pm1 netns " + ns2) == 0 &&
		    p.exec("ip -6 addr add 2001:db8:1::1/64 dev pm0 nodad") == 0 && p.exec("ip link set pm0 mtu 1280 up") == 0 &&
		    p.exec("sysctl -w net.ipv6.conf.all.forwarding=1") == 0 &&
		    sh("ip netns exec " + ns2 + " ip -6 addr add 2001:db8:1::2/64 dev pm1 nodad") == 0 &&
		    sh("ip netns exec " + ns2 + " ip link set pm1 up") == 0 &&
		    sh("ip netns exec " + ns2 + " ip link set lo up") == 0 &&
		    sh("ip netns exec " + ns2 + " ip -6 route add default via 2001:db8:1::1") == 0;
	}
};

TEST(Tcp6Netns, PacketTooBigLowersTheSegmentSize)
{
	TCP6_PEER_UP(p);
	far_host6 far(p);
	ASSERT_TRUE(far.ok);
	ASSERT_EQ(p.rtsock("route add 2001:db8:1::/64 gateway 2001:db8::2"), 0) << slurp(p.console);
	constexpr size_t size = 1u << 20;
	std::string cmd = "ip netns exec " + far.ns2 + " " PYTHON3 " " + SOURCE_DIR +
	    "/tests/e2e/peer/tcp_peer.py serve 2001:db8:1::2 7109 0 51";
	FILE *f = popen(cmd.c_str(), "r");
	ASSERT_NE(f, nullptr);
	char line[512] = {};
	ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
	EXPECT_STREQ(line, "ready\n");
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	auto icmp6_before = p.stats<icmp6stat_t>("net.inet6.icmp6.stats");
	int fd = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
	ASSERT_EQ(so_connect(p.c, fd, sin6_of("2001:db8:1::2", 7109)), 0) << slurp(p.console);
	std::vector<uint8_t> mine = tcp_netns_test::stream(size, 0x5a);
	ASSERT_EQ(tcp_netns_test::so_write_all(p.c, fd, mine.data(), mine.size()), 0);
	ASSERT_EQ(tcp_netns_test::so_shutdown(p.c, fd, 1), 0);
	int error = 0;
	EXPECT_TRUE(tcp_netns_test::so_read_all(p.c, fd, &error).empty());
	EXPECT_EQ(error, 0);
	ASSERT_NE(fgets(line, sizeof(line), f), nullptr);
	pclose(f);
	tcp_netns_test::peer_report r = tcp_netns_test::parse_report(line);
	EXPECT_EQ(r.got, size);
	EXPECT_EQ(r.got_sha, tcp_netns_test::sha256_of(p.tmp, mine));
	so_close(p.c, fd);
	auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_GE(after.c[TCPS_MTURESENT] - before.c[TCPS_MTURESENT], 1u);
	auto icmp6_after = p.stats<icmp6stat_t>("net.inet6.icmp6.stats");
	EXPECT_GE(icmp6_after.c[ICMP6S_IN + 2] - icmp6_before.c[ICMP6S_IN + 2], 1u) << "a packet too big came in";
}

// MD5 signatures over IPv6 with Linux TCP_MD5SIG: a session each way on
// port 179 with the same key; a wrong key is dropped and counted.
TEST(Tcp6SigNetns, SignedSessionsBothWays)
{
	TCP6_PEER_UP(p);
	constexpr size_t size = 1u << 20;
	std::string key = "bgp-secret-six";
	ASSERT_EQ(tcp_sig_netns_test::set_md5_key(p, "2001:db8::2", 179, key), 0);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	{
		bg_peer peer(p, "md5serve 2001:db8::2 179 2001:db8::1 " + key + " " + std::to_string(size) + " 51");
		ASSERT_EQ(peer.line(), "ready");
		int fd = so_socket(p.c, SYS_SOCK_STREAM, 0, SYS_AF_INET6);
		ASSERT_EQ(so_connect(p.c, fd, sin6_of("2001:db8::2", 179)), 0) << slurp(p.console);
		exchange(p, fd, peer, size);
		so_close(p.c, fd);
	}
	int ls = listener6(p, "::", 179);
	ASSERT_GE(ls, 0) << slurp(p.console);
	{
		bg_peer peer(p, "md5connect 2001:db8::1 179 2001:db8::1 " + key + " " + std::to_string(size) + " 51");
		sin6 from;
		int fd = so_accept6(p.c, ls, &from);
		ASSERT_GE(fd, 0) << slurp(p.console);
		exchange(p, fd, peer, size);
		so_close(p.c, fd);
	}
	auto mid = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_EQ(mid.c[TCPS_BADSIG], before.c[TCPS_BADSIG]);
	{
		bg_peer peer(p, "md5connect 2001:db8::1 179 2001:db8::1 wrong-key 0 51");
		EXPECT_EQ(peer.line(), "failed");
	}
	auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_GE(after.c[TCPS_BADSIG] - mid.c[TCPS_BADSIG], 1u);
	so_close(p.c, ls);
	EXPECT_EQ(tcp_sig_netns_test::msgbuf(p).find("bgp-secret"), std::string::npos) << "no key in the log";
}

// A reset sent for no connection is signed when a key is held for the
// peer and the port: Linux, which drops unsigned segments of a signed
// peer, takes it and gives up at once.
TEST(Tcp6SigNetns, ResetForNoConnectionSigned)
{
	TCP6_PEER_UP(p);
	std::string key = "closed-port-key";
	ASSERT_EQ(tcp_sig_netns_test::set_md5_key(p, "2001:db8::2", 7110, key), 0);
	auto before = p.stats<tcpstat_t>("net.inet.tcp.stats");
	long unsigned_before = tcp_netns_test::linux_tcpext(p, "TCPMD5NotFound");
	bg_peer peer(p, "md5connect 2001:db8::1 7110 2001:db8::1 " + key + " 0 51");
	EXPECT_EQ(peer.line(), "failed");
	auto after = p.stats<tcpstat_t>("net.inet.tcp.stats");
	EXPECT_GE(after.c[TCPS_RSTSENT] - before.c[TCPS_RSTSENT], 1u);
	EXPECT_EQ(after.c[TCPS_BADSIG], before.c[TCPS_BADSIG]);
	EXPECT_EQ(tcp_netns_test::linux_tcpext(p, "TCPMD5NotFound"), unsigned_before) << "Linux found every segment signed";
}

} // namespace tcp6_netns_test
