// Two kernels in a network namespace the test creates and removes: on TAP
// devices joined by a Linux bridge, and on the two ends of a veth pair. The
// TNP neighbours, echo and fragmentation work through Linux, Linux (and
// tshark, where installed) sees the frames with Ethernet type 0x8850, and
// Linux pings the members' bme0 addresses.
// Skipped where namespaces cannot be made (no privilege).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <functional>
#include <memory>
#include <sstream>

#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using netns_util::tshark_capture;

// Counts frames of Ethernet type 0x8850 seen on br0 for ms milliseconds,
// from a child that enters the namespace.
int count_tnp_frames(const netns &ns, int ms)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	int pid = fork();
	if (pid == 0) {
		close(fds[0]);
		int nsfd = open(("/run/netns/" + ns.name).c_str(), O_RDONLY);
		int count = -1;
		if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0) {
			int s = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
			sockaddr_ll sl = {};
			sl.sll_family = AF_PACKET;
			sl.sll_protocol = htons(ETH_P_ALL);
			sl.sll_ifindex = (int)if_nametoindex("br0");
			if (s >= 0 && bind(s, (sockaddr *)&sl, sizeof(sl)) == 0) {
				count = 0;
				timeval tv = {0, 100000};
				setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
				auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
				uint8_t f[2048];
				while (std::chrono::steady_clock::now() < end) {
					ssize_t n = recv(s, f, sizeof(f), 0);
					if (n >= 14 && f[12] == 0x88 && f[13] == 0x50)
						count++;
				}
			}
		}
		(void)!write(fds[1], &count, sizeof(count));
		_exit(0);
	}
	close(fds[1]);
	int count = -1;
	(void)!read(fds[0], &count, sizeof(count));
	close(fds[0]);
	waitpid(pid, nullptr, 0);
	return count;
}

TEST(TnpNetns, TwoKernelsThroughLinux)
{
	netns ns("tnp-e2e", {"ip link add br0 type bridge", "ip link set br0 up"});
	if (!ns.ok)
		GTEST_SKIP() << "no network namespace here";
	{
		pair p(KERNEL_KTESTDOM_BIN, {"tap:tnpa", "tap:tnpb"}, ns.name);
		ASSERT_TRUE(p.up());
		ASSERT_EQ(ns.exec("ip link set tnpa master br0 up"), 0);
		ASSERT_EQ(ns.exec("ip link set tnpb master br0 up"), 0);
		ASSERT_EQ(set_u32(p.n[0].c, "debug.tnptest.config", 4), 0);
		ASSERT_EQ(set_u32(p.n[1].c, "debug.tnptest.config", 5), 0);
		bool learned = false;
		for (int i = 0; i < 300 && !learned; i++) {
			learned = has(neighbors(p.n[0].c), 5) && has(neighbors(p.n[1].c), 4);
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		EXPECT_TRUE(learned);
		ASSERT_EQ(set_u32(p.n[0].c, "debug.tnptest.echo", 5), 0);
		rx_counts r = {};
		for (int i = 0; i < 100 && r.echo_replies == 0; i++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			get(p.n[0].c, "debug.tnptest.rx", r);
		}
		EXPECT_EQ(r.echo_replies, 1u);
		// Hellos go out every second from both.
		EXPECT_GE(count_tnp_frames(ns, 2500), 2);
		// Linux on the bridge pings each member's bme0 over its TAP.
		ASSERT_EQ(ns.exec("ip addr add 192.0.2.1/24 dev br0"), 0);
		for (int i = 0; i < 2; i++) {
			std::string addr = "192.0.2." + std::to_string(10 + i);
			for (std::vector<std::string> a : std::vector<std::vector<std::string>>{
				 {"family", "add", "bme0", "0", "inet"}, {"address", "add", "bme0", "0", "inet", addr + "/24"}}) {
				a.insert(a.begin(), {"--socket", p.n[i].sock});
				rtsock_tool::tool_run r = rtsock_tool::run(a);
				ASSERT_EQ(r.status, 0) << a[3] << ": " << r.err;
			}
			EXPECT_EQ(ns.exec("ping -c 2 -W 5 " + addr), 0) << "member " << i;
		}
	}
}

// Four kernels whose "bme0" ports sit on one Linux bridge of veth pairs:
// every member reaches every other over TNP, and a member that leaves is
// noticed by the others (its neighbour entry goes when its hellos stop).
TEST(TnpNetns, FourMembersOnABridgeOfVethPairs)
{
	std::vector<std::string> ends;
	netns ns("tnp-e2e", veth_bridge(4, "tnpm", "tnpb", ends));
	if (!ns.ok)
		GTEST_SKIP() << "no network namespace or veth pairs here";
	tnpe2e::group g(KERNEL_KTESTDOM_BIN, ends, ns.name);
	ASSERT_TRUE(g.up()) << slurp(g.n[0].console);
	for (uint32_t i = 0; i < 4; i++)
		ASSERT_EQ(set_u32(g.n[i].c, "debug.tnptest.config", 16 + i), 0);
	auto sees = [&](uint32_t i, uint32_t j) { return has(neighbors(g.n[i].c), 16 + j); };
	EXPECT_TRUE(wait_until(30000, [&] {
		for (uint32_t i = 0; i < 4; i++)
			for (uint32_t j = 0; j < 4; j++)
				if (i != j && !sees(i, j))
					return false;
		return true;
	}));
	// Echoes from member 0 to each of the others.
	for (uint32_t j = 1; j < 4; j++) {
		rx_counts r = {};
		get(g.n[0].c, "debug.tnptest.rx", r);
		uint64_t before = r.echo_replies;
		ASSERT_EQ(set_u32(g.n[0].c, "debug.tnptest.echo", 16 + j), 0);
		EXPECT_TRUE(wait_until(10000, [&] {
			get(g.n[0].c, "debug.tnptest.rx", r);
			return r.echo_replies == before + 1;
		})) << "member " << j;
	}
	// Member 3 leaves: the others drop it and keep each other.
	signal_node(g.n[3]);
	reap_node(g.n[3]);
	EXPECT_TRUE(wait_until(60000, [&] { return !sees(0, 3) && !sees(1, 3) && !sees(2, 3); }));
	EXPECT_TRUE(sees(0, 1) && sees(0, 2) && sees(1, 2));
}

// Two routing engines and a third kernel on one Linux bridge of veth
// pairs: the lower engine becomes master and owns node 1, the other backup
// (node 6); the third, which takes no part in the election, reaches the
// master at node 1. When the master goes, the backup takes node 1 over and
// the third reaches it there.
TEST(TnpNetns, ThreeKernelsOnABridgeElectOneMaster)
{
	std::vector<std::string> ends;
	netns ns("tnp-e2e", veth_bridge(3, "tnpe", "tnpf", ends));
	if (!ns.ok)
		GTEST_SKIP() << "no network namespace or veth pairs here";
	tnpe2e::group g(KERNEL_KTESTDOM_BIN, ends, ns.name);
	ASSERT_TRUE(g.up()) << slurp(g.n[0].console);
	const uint32_t node[3] = {4, 5, 16};
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(set_u32(g.n[i].c, "debug.tnptest.config", node[i]), 0);
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(set_u32(g.n[i].c, "hw.re.master_alive_interval", 3), 0);
		ASSERT_EQ(set_u32(g.n[i].c, "hw.re.mastership_elect", 1), 0);
	}
	// The third is told it is neither, as the chassis daemon tells a member
	// that is no routing engine (alone it was declared master).
	ASSERT_EQ(set_u32(g.n[2].c, "hw.re.mastership", 2), 0);
	auto state = [&](int i) {
		int v = -9;
		get(g.n[i].c, "hw.re.mastership", v);
		return v;
	};
	// Echoes from the third kernel to node 1 are answered.
	auto master_answers = [&] {
		rx_counts r = {};
		get(g.n[2].c, "debug.tnptest.rx", r);
		uint64_t before = r.echo_replies;
		if (set_u32(g.n[2].c, "debug.tnptest.echo", 1) != 0)
			return false;
		return wait_until(3000, [&] {
			get(g.n[2].c, "debug.tnptest.rx", r);
			return r.echo_replies > before;
		});
	};
	ASSERT_TRUE(wait_until(60000, [&] { return state(0) == 1 && state(1) == 0; }))
	    << state(0) << " " << state(1);
	EXPECT_TRUE(wait_until(15000, [&] {
		std::vector<uint32_t> m = neighbors(g.n[2].c);
		return has(m, 1) && has(m, 4) && has(m, 5);
	}));
	EXPECT_TRUE(wait_until(10000, [&] { return has(neighbors(g.n[1].c), 1); }));
	EXPECT_TRUE(wait_until(20000, master_answers));
	EXPECT_NE(state(2), 1);

	signal_node(g.n[0]);
	reap_node(g.n[0]);
	ASSERT_TRUE(wait_until(90000, [&] { return state(1) == 1; })) << state(1);
	EXPECT_TRUE(wait_until(60000, [&] {
		std::vector<uint32_t> m = neighbors(g.n[2].c);
		return has(m, 1) && has(m, 5) && !has(m, 4);
	}));
	EXPECT_TRUE(wait_until(30000, master_answers));
	EXPECT_NE(state(2), 1);
}

// Four members on one Linux bridge carry IPv4 over their "bme0" ports as
// well as TNP: Linux on the bridge pings every member, member 0's datagrams
// reach each of the others, and a member that leaves is dropped by the rest.
TEST(TnpNetns, FourMembersCarryIpv4AndLinuxPingsThem)
{
	using namespace inet_sockets;
	std::vector<std::string> ends;
	std::vector<std::string> setup = veth_bridge(4, "tnpi", "tnpj", ends);
	setup.push_back("ip addr add 192.0.2.1/24 dev br0");
	netns ns("tnp-e2e", setup);
	if (!ns.ok)
		GTEST_SKIP() << "no network namespace or veth pairs here";
	tnpe2e::group g(KERNEL_KTESTDOM_BIN, ends, ns.name);
	ASSERT_TRUE(g.up()) << slurp(g.n[0].console);
	auto addr = [](int i) { return "192.0.2." + std::to_string(10 + i); };
	for (int i = 0; i < 4; i++) {
		ASSERT_EQ(set_u32(g.n[i].c, "debug.tnptest.config", 16 + (uint32_t)i), 0);
		for (std::vector<std::string> a : std::vector<std::vector<std::string>>{
			 {"family", "add", "bme0", "0", "inet"}, {"address", "add", "bme0", "0", "inet", addr(i) + "/24"}}) {
			a.insert(a.begin(), {"--socket", g.n[i].sock});
			rtsock_tool::tool_run r = rtsock_tool::run(a);
			ASSERT_EQ(r.status, 0) << a[3] << ": " << r.err;
		}
	}
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(ns.exec("ping -c 2 -W 5 " + addr(i)), 0) << "member " << i << slurp(g.n[i].console);
	int fds[4] = {-1, -1, -1, -1};
	for (int i = 0; i < 4; i++) {
		fds[i] = so_socket(g.n[i].c, SYS_SOCK_DGRAM, 0);
		ASSERT_GE(fds[i], 0);
		sin4 at = sin_of("0.0.0.0", 5000);
		ASSERT_EQ(so_bind(g.n[i].c, fds[i], &at), 0);
	}
	for (int j = 1; j < 4; j++) {
		sin4 to = sin_of(addr(j).c_str(), 5000);
		std::string data = "from member 0 to " + std::to_string(j);
		ASSERT_EQ(so_sendto(g.n[0].c, fds[0], data, &to), 0);
		ASSERT_TRUE(so_readable(g.n[j].c, fds[j], 10000)) << "member " << j;
		sin4 from;
		EXPECT_EQ(so_recvfrom(g.n[j].c, fds[j], &from), data);
		EXPECT_EQ(addr_of(from), addr(0));
	}
	for (int i = 0; i < 4; i++)
		so_close(g.n[i].c, fds[i]);
	// Member 3 leaves: the others drop it from their TNP neighbours.
	auto sees = [&](int i, uint32_t node) { return has(neighbors(g.n[i].c), node); };
	ASSERT_TRUE(wait_until(30000, [&] { return sees(0, 19) && sees(1, 19) && sees(2, 19); }));
	signal_node(g.n[3]);
	reap_node(g.n[3]);
	EXPECT_TRUE(wait_until(60000, [&] { return !sees(0, 19) && !sees(1, 19) && !sees(2, 19); }));
	EXPECT_TRUE(sees(0, 17) && sees(1, 18));
}

struct frame_line {
	int len = 0;
	std::string type;
	std::string payload;   // hex digits only
};

frame_line parse_line(const std::string &l)
{
	frame_line f;
	std::istringstream in(l);
	std::string len;
	std::getline(in, len, '\t');
	std::getline(in, f.type, '\t');
	std::string data;
	std::getline(in, data);
	f.len = atoi(len.c_str());
	for (char c : data)
		if (isxdigit((unsigned char)c))
			f.payload += c;
	return f;
}

// Two kernels, one on each end of a veth pair (the raw backend): hellos,
// stack members, echo and a fragmented datagram, with tshark decoding the
// frames in the namespace.
TEST(TnpNetns, TwoKernelsOnVethPair)
{
	netns ns("tnp-e2e", {"ip link add tnpva type veth peer name tnpvb", "ip link set tnpva up", "ip link set tnpvb up"});
	if (!ns.ok)
		GTEST_SKIP() << "no network namespace or veth pair here";
	pair p(KERNEL_KTESTDOM_BIN, {"raw:tnpva", "raw:tnpvb"}, ns.name);
	ASSERT_TRUE(p.up()) << slurp(p.n[0].console) << slurp(p.n[1].console);
	ASSERT_EQ(set_u32(p.n[0].c, "debug.tnptest.config", 4), 0);
	ASSERT_EQ(set_u32(p.n[1].c, "debug.tnptest.config", 5), 0);
	EXPECT_TRUE(wait_until(30000, [&] { return has(neighbors(p.n[0].c), 5) && has(neighbors(p.n[1].c), 4); }));

	ASSERT_EQ(set_u32(p.n[0].c, "debug.tnptest.echo", 5), 0);
	rx_counts r = {};
	EXPECT_TRUE(wait_until(30000, [&] {
		get(p.n[0].c, "debug.tnptest.rx", r);
		return r.echo_replies == 1;
	}));

	// One line a frame: frame length, Ethernet type, payload hex.
	tshark_capture cap(ns.name, "tnpvb", "-n -f 'ether proto 0x8850' -T fields -e frame.len -e eth.type -e data.data",
	    p.dir + "/tshark.out", 120);
	bool decode = cap.on() && cap.bound;
	EXPECT_TRUE(decode || !cap.on()) << slurp(cap.err);
	// The capture's socket is bound before its filter is set, and frames
	// in between can be dropped: a hello in its output shows it is on.
	if (decode) {
		EXPECT_TRUE(wait_until(60000, [&] { return !cap.lines().empty(); })) << slurp(cap.err);
	}
	uint32_t send[3] = {5, 3000, 1};
	ASSERT_EQ(sysctl_io(p.n[0].c, "debug.tnptest.send", nullptr, nullptr, send, sizeof(send)), 0);
	EXPECT_TRUE(wait_until(30000, [&] {
		get(p.n[1].c, "debug.tnptest.rx", r);
		return r.datagrams == 1;
	}));
	EXPECT_EQ(r.last_len, 3000u);
	EXPECT_EQ(r.bad_sums, 0u);

	// Stack members 0 and 4 become static neighbours on both sides (the
	// full synchronisation also drops the hello-learned entries until the
	// next hello, so this comes last).
	for (auto &k : p.n)
		ASSERT_EQ(set_u32(k.c, "debug.tnptest.members", 0x11), 0);
	for (auto &k : p.n) {
		std::vector<uint32_t> nb = neighbors(k.c);
		EXPECT_TRUE(has(nb, 16 + 4)) << "member 4";
		EXPECT_TRUE(has(nb, 16)) << "member 0";
	}

	// Everything above held; only the decoding needs tshark.
	if (!cap.on())
		GTEST_SKIP() << "tshark missing: frames not decoded";
	ASSERT_TRUE(decode);
	// The datagram's fragments, as tshark decodes them: 1484, 1484 and 32
	// bytes behind a 16-byte TNP header, with "more" and the fragment
	// number in the header's second byte.
	auto frags_of = [](const std::vector<std::string> &lines) {
		std::vector<std::pair<int, std::string>> frags;
		for (const std::string &l : lines) {
			frame_line f = parse_line(l);
			if (f.len == 14 + 16 + 1484 || f.len == 14 + 16 + 32)
				frags.push_back({f.len, f.payload.substr(2, 2)});
		}
		return frags;
	};
	std::vector<std::string> lines =
	    cap.lines_when([&](const std::vector<std::string> &l) { return frags_of(l).size() >= 3; });
	ASSERT_FALSE(lines.empty()) << slurp(cap.err);
	for (const std::string &l : lines)
		EXPECT_EQ(parse_line(l).type, "0x8850") << l;
	std::vector<std::pair<int, std::string>> frags = frags_of(lines);
	const std::vector<std::pair<int, std::string>> want = {
		{14 + 16 + 1484, "80"}, {14 + 16 + 1484, "81"}, {14 + 16 + 32, "02"}};
	std::string all;
	for (const std::string &l : lines)
		all += l.substr(0, 60) + "\n";
	EXPECT_EQ(frags, want) << all;
}

} // namespace
