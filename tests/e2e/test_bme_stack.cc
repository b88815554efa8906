// Two members of a stack, each a build/kernel-ktestdom with a virtual bme0
// on its management bridge. On this board a frame for another member leaves
// the bridge to user space's eio client (the stack ports are user space's);
// the test stands in for that program and carries frames between the two
// kernels' eio sockets. A producer's device routes give each member the
// other: the transport learns the other member from them, and an echo from
// one member's bme0 to the other's goes bridge, eio, eio, bridge and back.
// With four members the programs put the frames on veth pairs of a Linux
// bridge in a namespace the test makes and removes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

#include "schema/rtmsg.h"
#include "sys/netdevrt/devrt_idl.h"
#include "sys/netdevrt/devrt_records.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"
#include "tests/e2e/devrt_producer.h"
#include "tests/host/codec/low_arena.h"
#include "tools/libsyscall/libsyscall.h"

namespace {

using libsyscall::arg;
using tnpe2e::get;
using tnpe2e::rx_counts;
using tnpe2e::set_u32;

struct member_kernel {
	kernel_session k;
	libsyscall::conn c;      // sysctls and the producer's routing socket
	libsyscall::conn relay;  // the stack ports' program
	uint32_t eio[2] = {};    // low and high priority
	explicit member_kernel(int member)
	    : k(KERNEL_KTESTDOM_BIN, { "--clock", "real", "--env", "hw.bme.virtual=1", "--env",
		  "hw.bme.member=" + std::to_string(member) })
	{
	}
	bool connect(std::string &err) { return c.connect(k.sock, err) && relay.connect(k.sock, err); }
};

// An eio socket bound to bme0 on the relay's connection; high takes the
// high-priority frames.
int eio_socket(libsyscall::conn &c, bool high, uint32_t *fd)
{
	libsyscall::result r = c.call(sysabi::CALL_socket,
	    { arg::value_of(sysabi::SYS_AF_EIO), arg::value_of(sysabi::SYS_SOCK_DGRAM), arg::value_of(0) });
	if (r.error != 0)
		return r.error;
	*fd = r.rv0;
	if (high) {
		uint32_t one = 1;
		r = c.call(sysabi::CALL_setsockopt, { arg::value_of(*fd), arg::value_of(sysabi::SYS_SOL_SOCKET),
			arg::value_of(sysabi::SYS_SO_PKTMARK), arg::in(&one, 4), arg::value_of(4) });
		if (r.error != 0)
			return r.error;
	}
	uint8_t sa[16] = {};
	sa[0] = sizeof(sa);
	sa[1] = (uint8_t)sysabi::SYS_AF_EIO;
	memcpy(sa + 2, "bme0", 4);
	return c.call(sysabi::CALL_bind, { arg::value_of(*fd), arg::in(sa, sizeof(sa)), arg::value_of(sizeof(sa)) })
	    .error;
}

// True once an echo from member `from` to TNP address `to` is answered.
bool echoes(member_kernel &from, uint32_t to)
{
	rx_counts r = {};
	get(from.c, "debug.tnptest.rx", r);
	uint64_t before = r.echo_replies;
	if (set_u32(from.c, "debug.tnptest.echo", to) != 0)
		return false;
	return wait_until(10000, [&] {
		get(from.c, "debug.tnptest.rx", r);
		return r.echo_replies > before;
	});
}

// One frame the member's bridge gave its eio sockets, into buf; its length
// or 0 when none waits.
uint32_t eio_take(member_kernel &from, uint8_t *buf, uint32_t len)
{
	for (uint32_t fd : from.eio) {
		libsyscall::result r = from.relay.call(sysabi::CALL_recvfrom, { arg::value_of(fd), arg::out(buf, len),
			arg::value_of(len), arg::value_of(sysabi::SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0) });
		if (r.error == 0 && r.rv0 != 0)
			return r.rv0;
	}
	return 0;
}

void eio_give(member_kernel &to, const uint8_t *buf, uint32_t len)
{
	to.relay.call(sysabi::CALL_write, { arg::value_of(to.eio[0]), arg::in(buf, len), arg::value_of(len) });
}

// Moves what one member's eio sockets hold to the other's; the frames moved.
int carry(member_kernel &from, member_kernel &to)
{
	int moved = 0;
	uint8_t buf[2048];
	for (uint32_t n; (n = eio_take(from, buf, sizeof(buf))) != 0; moved++)
		eio_give(to, buf, n);
	return moved;
}

// A raw packet socket on ifname inside the namespace (opened by a thread
// that enters it; the socket keeps the namespace); -1 on failure.
int packet_socket(const tnpe2e::netns &ns, const std::string &ifname)
{
	int s = -1;
	std::thread t([&] {
		int nsfd = open(("/run/netns/" + ns.name).c_str(), O_RDONLY);
		if (nsfd < 0)
			return;
		if (setns(nsfd, CLONE_NEWNET) == 0) {
			s = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
			sockaddr_ll sl = {};
			sl.sll_family = AF_PACKET;
			sl.sll_protocol = htons(ETH_P_ALL);
			sl.sll_ifindex = (int)if_nametoindex(ifname.c_str());
			if (s >= 0 && (sl.sll_ifindex == 0 || bind(s, (sockaddr *)&sl, sizeof(sl)) != 0)) {
				close(s);
				s = -1;
			}
		}
		close(nsfd);
	});
	t.join();
	return s;
}

class BmeStack : public ::testing::Test {
protected:
	low_arena arena;

	// A device route (local 0, remote) of member `member` in `mode`, from a
	// member whose local device has global id `global`; one stack port.
	devrt_info route_info(uint32_t member, int32_t mode, uint8_t global, bool marker = false)
	{
		devrt_info i = {};
		if (marker) {
			i.is_marker = 1;
			memset(i.remote_sysid.id, 0xff, 6);
			return i;
		}
		i.member_id = member;
		i.member_mode = mode;
		i.global_id = global;
		i.remote_sysid.id[0] = 2;
		i.remote_sysid.id[5] = (uint8_t)member;
		i.vc_route_count = 1;
		i.vc_routes[0].port_count = 1;
		i.vc_routes[0].ports[0].port_num = 1;
		return i;
	}
	int write_route(libsyscall::conn &c, uint32_t fd, uint8_t op, uint8_t remote, const devrt_info &info)
	{
		rt_msg_rec *m = devrt_route_msg(arena, op, 0, remote, &info);
		rts_msg_rec msg = {};
		msg.rts_msg_type = sysabi::RTS_TYPE_RT;
		msg.member.set(m);
		std::vector<uint8_t> buf(16384);
		uint32_t w = idr_encode_rts_msg_0(&msg, buf.data(), (uint32_t)buf.size());
		return c.call(sysabi::CALL_write, { arg::value_of(fd), arg::in(buf.data(), w), arg::value_of(w) }).error;
	}
	static uint32_t route_socket(libsyscall::conn &c)
	{
		return c.call(sysabi::CALL_socket,
			    { arg::value_of(sysabi::SYS_AF_ROUTE), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(0) })
		    .rv0;
	}
	// Members 0 and 1 with their eio sockets and TNP addresses 16 and 17,
	// each told of the other by a producer's device routes: member 0 is the
	// master (global device 0), member 1 a line card (global device 3), and
	// each commits itself before it hears of the other. Their route sockets
	// in fa and fb.
	void join_two(member_kernel &a, member_kernel &b, uint32_t *fa, uint32_t *fb)
	{
		std::string err;
		ASSERT_TRUE(a.connect(err)) << err;
		ASSERT_TRUE(b.connect(err)) << err;
		for (member_kernel *m : { &a, &b }) {
			ASSERT_EQ(eio_socket(m->relay, false, &m->eio[0]), 0);
			ASSERT_EQ(eio_socket(m->relay, true, &m->eio[1]), 0);
		}
		// TNP addresses first: the members the routes bring become
		// neighbours of an addressed bme0.
		ASSERT_EQ(set_u32(a.c, "debug.tnptest.config", 16), 0);
		ASSERT_EQ(set_u32(b.c, "debug.tnptest.config", 17), 0);
		*fa = route_socket(a.c);
		*fb = route_socket(b.c);
		ASSERT_EQ(write_route(a.c, *fa, 1, 0, route_info(0, 1, 0)), 0);
		ASSERT_EQ(write_route(a.c, *fa, 1, 255, route_info(0, 0, 0, true)), 0);
		ASSERT_EQ(write_route(a.c, *fa, 1, 3, route_info(1, 3, 0)), 0);
		ASSERT_EQ(write_route(b.c, *fb, 1, 3, route_info(1, 3, 3)), 0);
		ASSERT_EQ(write_route(b.c, *fb, 1, 255, route_info(0, 0, 0, true)), 0);
		ASSERT_EQ(write_route(b.c, *fb, 1, 0, route_info(0, 1, 3)), 0);
	}
};

// build/tools/rtsock on a member's kernel: its status, and what it said.
rtsock_tool::tool_run rtsock(member_kernel &m, const std::string &line)
{
	std::vector<std::string> v = { "--socket", m.k.sock };
	for (size_t at = 0; at < line.size();) {
		size_t end = line.find(' ', at);
		if (end == std::string::npos)
			end = line.size();
		if (end > at)
			v.push_back(line.substr(at, end - at));
		at = end + 1;
	}
	return rtsock_tool::run(v);
}

// Member `self` of n: bme0.0 gets 128.0.0.(16 + self)/24 and, as a daemon
// would set them, permanent ARP entries for every other member's address
// and bme0 MAC (00:0b:ca:fe:00:member).
void bme0_inet_with_static_arp(member_kernel &m, int self, int n)
{
	auto addr = [](int i) { return "128.0.0." + std::to_string(16 + i); };
	for (const std::string &line : { std::string("family add bme0 0 inet"), "address add bme0 0 inet " + addr(self) + "/24" }) {
		rtsock_tool::tool_run r = rtsock(m, line);
		ASSERT_EQ(r.status, 0) << line << ": " << r.err;
	}
	rtsock_tool::tool_run u = rtsock(m, "unit get bme0 0");
	size_t at = u.out.find(" index ");
	ASSERT_NE(at, std::string::npos) << u.out << u.err;
	long ifl = strtol(u.out.c_str() + at + 7, nullptr, 10);
	for (int j = 0; j < n; j++) {
		if (j == self)
			continue;
		char mac[18];
		snprintf(mac, sizeof(mac), "00:0b:ca:fe:00:%02x", (unsigned)(j & 0xff));
		std::string line = "route add " + addr(j) + "/32 rt-type 9 ifl " + std::to_string(ifl) + " lladdr " + mac +
		    " nh-flags 0x40";
		rtsock_tool::tool_run r = rtsock(m, line);
		ASSERT_EQ(r.status, 0) << line << ": " << r.out << r.err << tail_of(m.k.console(), 10);
	}
}

TEST_F(BmeStack, TnpBetweenMembersGoesThroughTheBridges)
{
	member_kernel a(0), b(1);
	uint32_t fa = 0, fb = 0;
	join_two(a, b, &fa, &fb);
	if (HasFatalFailure())
		return;

	std::atomic<bool> stop{ false };
	std::atomic<int> carried{ 0 };
	std::thread relay([&] {
		while (!stop) {
			int n = carry(a, b) + carry(b, a);
			carried += n;
			if (n == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	});
	EXPECT_TRUE(echoes(a, 17)) << tail_of(a.k.console(), 20);
	EXPECT_TRUE(echoes(b, 16)) << tail_of(b.k.console(), 20);
	// Member 1 leaves member 0's stack: its routes go and so does the way.
	ASSERT_EQ(write_route(a.c, fa, 3, 3, route_info(1, 3, 0)), 0);
	EXPECT_FALSE(echoes(a, 17));
	stop = true;
	relay.join();
	// Counted after the relay stops: its count of a batch follows the batch.
	EXPECT_GE(carried.load(), 4);   // two requests and two replies, at least
}

// Four members whose stack ports are user space's: each member's program
// moves frames between the member's eio sockets and its end of a veth pair,
// and a Linux bridge joins the pairs. Every member reaches every other over
// TNP through its own bridge, Linux and the other's bridge; a member that
// leaves one member's stack is no longer reached from it.
TEST_F(BmeStack, FourMembersSwitchThroughTheirBridgesAndLinux)
{
	std::vector<std::string> ends;
	tnpe2e::netns ns("tnp-e2e", tnpe2e::veth_bridge(4, "bmsm", "bmsb", ends));
	if (!ns.ok)
		GTEST_SKIP() << "no network namespace or veth pairs here";
	constexpr int N = 4;
	std::vector<std::unique_ptr<member_kernel>> m;
	int wire[N];
	std::string err;
	for (int i = 0; i < N; i++) {
		m.push_back(std::make_unique<member_kernel>(i));
		ASSERT_TRUE(m[i]->connect(err)) << err;
		ASSERT_EQ(eio_socket(m[i]->relay, false, &m[i]->eio[0]), 0);
		ASSERT_EQ(eio_socket(m[i]->relay, true, &m[i]->eio[1]), 0);
		wire[i] = packet_socket(ns, "bmsm" + std::to_string(i));
		ASSERT_GE(wire[i], 0);
		ASSERT_EQ(set_u32(m[i]->c, "debug.tnptest.config", 16 + i), 0);
	}
	// Member 0 is the master; on this board member j's device is remote
	// id 3j. Each member commits itself, then hears of the others.
	auto mode = [](int j) { return j == 0 ? 1 : 3; };
	uint32_t rs[N];
	for (int i = 0; i < N; i++) {
		rs[i] = route_socket(m[i]->c);
		uint8_t self = (uint8_t)(3 * i);
		ASSERT_EQ(write_route(m[i]->c, rs[i], 1, self, route_info(i, mode(i), self)), 0);
		ASSERT_EQ(write_route(m[i]->c, rs[i], 1, 255, route_info(0, 0, 0, true)), 0);
		for (int j = 0; j < N; j++)
			if (j != i) {
				ASSERT_EQ(write_route(m[i]->c, rs[i], 1, (uint8_t)(3 * j), route_info(j, mode(j), self)), 0);
			}
	}

	std::atomic<bool> stop{ false };
	std::atomic<int> sent{ 0 }, received{ 0 };
	std::thread programs([&] {
		uint8_t buf[2048];
		while (!stop) {
			int n = 0;
			for (int i = 0; i < N; i++) {
				for (uint32_t len; (len = eio_take(*m[i], buf, sizeof(buf))) != 0; n++, sent++)
					(void)!send(wire[i], buf, len, 0);
				for (;;) {
					sockaddr_ll from = {};
					socklen_t fl = sizeof(from);
					ssize_t len = recvfrom(wire[i], buf, sizeof(buf), 0, (sockaddr *)&from, &fl);
					if (len <= 0)
						break;
					if (from.sll_pkttype == PACKET_OUTGOING || len < 14)
						continue;
					eio_give(*m[i], buf, (uint32_t)len);
					n++;
					received++;
				}
			}
			if (n == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	});
	for (int i = 0; i < N; i++)
		for (int j = 0; j < N; j++)
			if (i != j) {
				EXPECT_TRUE(echoes(*m[i], 16 + j)) << i << " -> " << j << "\n" << tail_of(m[i]->k.console(), 20);
			}
	// IPv4 too, with a daemon's permanent ARP entries on every bme0: a
	// datagram from each member reaches each other's kernel socket.
	{
		using namespace inet_sockets;
		int fds[N];
		for (int i = 0; i < N; i++) {
			bme0_inet_with_static_arp(*m[i], i, N);
			fds[i] = so_socket(m[i]->c, SYS_SOCK_DGRAM, 0);
			EXPECT_GE(fds[i], 0);
			sin4 at = sin_of("0.0.0.0", 5000);
			EXPECT_EQ(so_bind(m[i]->c, fds[i], &at), 0);
		}
		for (int i = 0; i < N; i++)
			for (int j = 0; j < N; j++) {
				if (i == j)
					continue;
				std::string to_addr = "128.0.0." + std::to_string(16 + j);
				sin4 to = sin_of(to_addr.c_str(), 5000);
				std::string data = "IPv4 " + std::to_string(i) + " -> " + std::to_string(j);
				EXPECT_EQ(so_sendto(m[i]->c, fds[i], data, &to), 0);
				EXPECT_TRUE(so_readable(m[j]->c, fds[j], 10000)) << data;
				sin4 from;
				EXPECT_EQ(so_recvfrom(m[j]->c, fds[j], &from), data);
				EXPECT_EQ(addr_of(from), "128.0.0." + std::to_string(16 + i));
			}
		for (int i = 0; i < N; i++)
			so_close(m[i]->c, fds[i]);
	}
	// Member 3 leaves member 0's stack: member 0's way to it goes, the
	// others keep theirs.
	ASSERT_EQ(write_route(m[0]->c, rs[0], 3, 9, route_info(3, 3, 0)), 0);
	EXPECT_FALSE(echoes(*m[0], 19));
	EXPECT_TRUE(echoes(*m[1], 19));
	stop = true;
	programs.join();
	// Every request and reply crossed Linux.
	EXPECT_GE(sent.load(), 2 * N * (N - 1));
	EXPECT_GE(received.load(), 2 * N * (N - 1));
	for (int w : wire)
		close(w);
}

// A host packet of the routing engine's own device travels over IP (the
// board's bme_tnp property): the platform chooses the engine's internal
// address, the IPv4 wrapping goes out of bme0 to bme0's own address, and
// the bridge hands it, by its TTP direction, to the engine's client (the
// eio sockets), where it arrives byte for byte.
TEST_F(BmeStack, HostPacketsOverIpReachTheEngineThroughTheBridge)
{
	member_kernel a(0);
	std::string err;
	ASSERT_TRUE(a.connect(err)) << err;
	ASSERT_EQ(eio_socket(a.relay, false, &a.eio[0]), 0);
	ASSERT_EQ(eio_socket(a.relay, true, &a.eio[1]), 0);
	ASSERT_EQ(set_u32(a.c, "debug.tnptest.config", 16), 0);
	for (std::vector<std::string> v : std::vector<std::vector<std::string>>{
		 { "family", "add", "bme0", "0", "inet", "table", "1" }, { "address", "add", "bme0", "0", "inet", "128.0.0.16/24" } }) {
		v.insert(v.begin(), { "--socket", a.k.sock });
		rtsock_tool::tool_run r = rtsock_tool::run(v);
		ASSERT_EQ(r.status, 0) << v[3] << ": " << r.err;
	}
	// An IPv4 datagram of the engine's (192.0.2.1 to 192.0.2.9, 8 bytes).
	std::vector<uint8_t> pkt = { 0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 9,
		0x12, 0x34, 0x56, 0x78, 0, 8, 0, 0 };
	ASSERT_EQ(tnpe2e::sysctl_io(a.c, "debug.tnptest.hostpkt", nullptr, nullptr, pkt.data(), (uint32_t)pkt.size()), 0)
	    << tail_of(a.k.console(), 20);
	uint8_t f[2048];
	uint32_t n = 0;
	ASSERT_TRUE(wait_until(10000, [&] { return (n = eio_take(a, f, sizeof(f))) != 0; }));
	constexpr uint32_t ETH = 14, IP = 20, TTP = 20;
	ASSERT_GE(n, ETH + IP + TTP + pkt.size());
	const uint8_t mac[6] = { 0x00, 0x0b, 0xca, 0xfe, 0x00, 0x00 };
	EXPECT_EQ(memcmp(f, mac, 6), 0);
	EXPECT_EQ(memcmp(f + 6, mac, 6), 0);
	EXPECT_EQ(f[12] << 8 | f[13], 0x0800);
	const uint8_t *ip = f + ETH;
	EXPECT_EQ(ip[0], 0x45);
	EXPECT_EQ(ip[2] << 8 | ip[3], (int)(IP + TTP + pkt.size()));
	EXPECT_EQ(ip[9], sysabi::SYS_IPPROTO_TTP);
	uint32_t sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += (uint32_t)(ip[i] << 8 | ip[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	EXPECT_EQ(sum, 0xffffu);   // the header's checksum holds
	const uint8_t self[4] = { 128, 0, 0, 16 };
	EXPECT_EQ(memcmp(ip + 12, self, 4), 0);
	EXPECT_EQ(memcmp(ip + 16, self, 4), 0);
	const uint8_t *t = ip + IP;
	EXPECT_EQ(t[0], 4);   // layer 3
	EXPECT_EQ(t[2], 2);   // IPv4
	EXPECT_EQ(t[8] << 8 | t[9], (int)pkt.size());
	EXPECT_EQ(memcmp(t + TTP, pkt.data(), pkt.size()), 0);
	// A packet longer than bme0's MTU leaves in fragments, each a frame to
	// bme0's own address that the engine's client receives.
	std::vector<uint8_t> big(3000, 0xa5);
	memcpy(big.data(), pkt.data(), 20);
	big[2] = (uint8_t)(big.size() >> 8);
	big[3] = (uint8_t)big.size();
	ASSERT_EQ(tnpe2e::sysctl_io(a.c, "debug.tnptest.hostpkt", nullptr, nullptr, big.data(), (uint32_t)big.size()), 0);
	uint32_t frames = 0, carried = 0;
	EXPECT_TRUE(wait_until(10000, [&] {
		for (; (n = eio_take(a, f, sizeof(f))) != 0; frames++) {
			EXPECT_LE(n, ETH + 1500);
			EXPECT_EQ(memcmp(f, mac, 6), 0);
			EXPECT_EQ(f[ETH + 9], 84);
			carried += n - ETH - IP;
		}
		return carried >= TTP + big.size();
	}));
	EXPECT_GE(frames, 3u);
	EXPECT_EQ(carried, TTP + big.size());
	// Without the engine's internal address in table 1 the packet has no
	// way, and the sender hears so.
	rtsock_tool::tool_run r = rtsock_tool::run(
	    { "--socket", a.k.sock, "address", "delete", "bme0", "0", "inet", "128.0.0.16/24" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(tnpe2e::sysctl_io(a.c, "debug.tnptest.hostpkt", nullptr, nullptr, pkt.data(), (uint32_t)pkt.size()),
	    65);   // the kernel's EHOSTUNREACH
	EXPECT_EQ(eio_take(a, f, sizeof(f)), 0u);
}

// The other way: the engine's client writes a host packet wrapped in TTP
// over IPv4 to the engine's internal address; the bridge gives it to bme0
// by its TTP direction, IPv4 unwraps it and the TTP input hands the
// datagram inside to a UDP socket of the kernel.
TEST_F(BmeStack, HostPacketsOverIpFromTheEngineReachASocket)
{
	using namespace inet_sockets;
	member_kernel a(0);
	std::string err;
	ASSERT_TRUE(a.connect(err)) << err;
	ASSERT_EQ(eio_socket(a.relay, false, &a.eio[0]), 0);
	ASSERT_EQ(eio_socket(a.relay, true, &a.eio[1]), 0);
	ASSERT_EQ(set_u32(a.c, "debug.tnptest.config", 16), 0);
	ASSERT_EQ(set_u32(a.c, "hw.re.mastership", 1), 0);   // host packets flow on the master
	for (std::vector<std::string> v : std::vector<std::vector<std::string>>{
		 { "family", "add", "bme0", "0", "inet", "table", "1" }, { "address", "add", "bme0", "0", "inet", "128.0.0.16/24" } }) {
		v.insert(v.begin(), { "--socket", a.k.sock });
		rtsock_tool::tool_run r = rtsock_tool::run(v);
		ASSERT_EQ(r.status, 0) << v[3] << ": " << r.err;
	}
	int fd = so_socket(a.c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 at = sin_of("0.0.0.0", 5000);
	ASSERT_EQ(so_bind(a.c, fd, &at), 0);
	// The unit's index, as the kernel's own host packets name it.
	std::vector<uint8_t> probe = { 0x45, 0, 0, 20, 0, 1, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 9 };
	ASSERT_EQ(tnpe2e::sysctl_io(a.c, "debug.tnptest.hostpkt", nullptr, nullptr, probe.data(), (uint32_t)probe.size()),
	    0);
	uint8_t f[2048];
	uint32_t n = 0;
	ASSERT_TRUE(wait_until(10000, [&] { return (n = eio_take(a, f, sizeof(f))) >= 14 + 20 + 20; }));
	const uint8_t *unit = f + 14 + 20 + 4;

	const std::string data = "from the engine";
	std::vector<uint8_t> udp = { 0x45, 0, 0, 0, 0, 2, 0, 0, 64, 17, 0, 0, 192, 0, 2, 9, 128, 0, 0, 16,
		0x30, 0x39, 0x13, 0x88, 0, 0, 0, 0 };
	udp.insert(udp.end(), data.begin(), data.end());
	udp[3] = (uint8_t)udp.size();
	udp[25] = (uint8_t)(udp.size() - 20);
	// Layer-3 input (type 3) of IPv4 (protocol 2) on the unit.
	std::vector<uint8_t> ttp = { 3, 0, 2, 0, unit[0], unit[1], unit[2], unit[3], 0, (uint8_t)udp.size(), 0, 0,
		0, 0, 0, 0, 0, 0, 0, 0 };
	ttp.insert(ttp.end(), udp.begin(), udp.end());
	std::vector<uint8_t> ip = { 0x45, 0, 0, (uint8_t)(20 + ttp.size()), 0, 3, 0, 0, 64, 84, 0, 0, 128, 0, 0, 1,
		128, 0, 0, 16 };
	uint32_t sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += (uint32_t)(ip[i] << 8 | ip[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	ip[10] = (uint8_t)(~sum >> 8);
	ip[11] = (uint8_t)~sum;
	ip.insert(ip.end(), ttp.begin(), ttp.end());
	std::vector<uint8_t> frame = { 0x00, 0x0b, 0xca, 0xfe, 0x00, 0x00, 0x00, 0xca, 0xfe, 0x00, 0x05, 0xc9, 0x08, 0x00 };
	frame.insert(frame.end(), ip.begin(), ip.end());
	eio_give(a, frame.data(), (uint32_t)frame.size());
	ASSERT_TRUE(so_readable(a.c, fd, 10000)) << tail_of(a.k.console(), 10);
	sin4 from;
	EXPECT_EQ(so_recvfrom(a.c, fd, &from), data);
	EXPECT_EQ(addr_of(from), "192.0.2.9");
	EXPECT_EQ(port_of(from), 12345);
	so_close(a.c, fd);
}

// IPv4 between members through their bridges: a daemon gives each
// member's bme0 a permanent ARP entry for the other's address and bme0 MAC
// (00:0b:ca:fe:00:member) through the routing socket, so no ARP broadcast
// is needed; UDP datagrams between the members' kernel sockets then go as
// unicast frames bridge, eio, eio, bridge, both ways.
TEST_F(BmeStack, Ipv4BetweenMembersWithStaticArpGoesThroughTheBridges)
{
	using namespace inet_sockets;
	member_kernel a(0), b(1);
	uint32_t fa = 0, fb = 0;
	join_two(a, b, &fa, &fb);
	if (HasFatalFailure())
		return;
	member_kernel *m[2] = { &a, &b };
	auto addr = [](int i) { return "128.0.0." + std::to_string(16 + i); };
	for (int i = 0; i < 2; i++) {
		bme0_inet_with_static_arp(*m[i], i, 2);
		if (HasFatalFailure())
			return;
	}

	// The relay counts the IPv4 frames it carries to each member's bme0 MAC,
	// and any broadcast.
	std::atomic<bool> stop{ false };
	std::atomic<int> ipv4_to[2] = { 0, 0 }, broadcasts{ 0 };
	std::thread relay([&] {
		uint8_t buf[2048];
		while (!stop) {
			int n = 0;
			for (int i = 0; i < 2; i++)
				for (uint32_t len; (len = eio_take(*m[i], buf, sizeof(buf))) != 0; n++) {
					const uint8_t to[6] = { 0x00, 0x0b, 0xca, 0xfe, 0x00, (uint8_t)(1 - i) };
					if (len >= 14 && buf[0] == 0xff)
						broadcasts++;
					if (len >= 14 && memcmp(buf, to, 6) == 0 && (buf[12] << 8 | buf[13]) == 0x0800)
						ipv4_to[1 - i]++;
					eio_give(*m[1 - i], buf, len);
				}
			if (n == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
		}
	});
	struct joiner {
		std::atomic<bool> &stop;
		std::thread &t;
		~joiner()
		{
			stop = true;
			t.join();
		}
	} join_relay{ stop, relay };
	int fds[2];
	for (int i = 0; i < 2; i++) {
		fds[i] = so_socket(m[i]->c, SYS_SOCK_DGRAM, 0);
		ASSERT_GE(fds[i], 0);
		sin4 at = sin_of("0.0.0.0", 5000);
		ASSERT_EQ(so_bind(m[i]->c, fds[i], &at), 0);
	}
	for (int i = 0; i < 2; i++) {
		sin4 to = sin_of(addr(1 - i).c_str(), 5000);
		std::string data = "from member " + std::to_string(i);
		EXPECT_EQ(so_sendto(m[i]->c, fds[i], data, &to), 0);
		ASSERT_TRUE(so_readable(m[1 - i]->c, fds[1 - i], 10000))
		    << "member " << i << " -> " << 1 - i << "\n" << tail_of(m[i]->k.console(), 20);
		sin4 from;
		EXPECT_EQ(so_recvfrom(m[1 - i]->c, fds[1 - i], &from), data);
		EXPECT_EQ(addr_of(from), addr(i));
		EXPECT_EQ(port_of(from), 5000);
	}
	for (int i = 0; i < 2; i++)
		so_close(m[i]->c, fds[i]);
	// Counted once the datagrams are in: their frames were carried first.
	EXPECT_GE(ipv4_to[0].load(), 1);
	EXPECT_GE(ipv4_to[1].load(), 1);
	EXPECT_EQ(broadcasts.load(), 0);   // nothing asked for the other's MAC
}

} // namespace
