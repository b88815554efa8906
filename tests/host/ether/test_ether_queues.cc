// A TAP's several transmit queues: each frame takes its flow's queue (IPv4
// and IPv6 TCP and UDP by addresses and ports, a datagram's later fragments
// its first's queue, anything else queue 0), each
// queue is written by a thread of its own, and a flow's frames reach Linux
// in the order the processor queued them. A queue whose thread cannot take
// its frames holds up only its own flows, its sender waits for its room,
// and once its thread has stopped its frames are refused and counted.
// Linux takes the frames on the TAP's side with a packet socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/ether.h"
#include "host/ether_tcp.h"
#include "host/hostif.h"
#include "tests/e2e/netns_util.h"
#include "tests/host/ether/ether_netns.h"

// Named: the host tests are built as one unit.
namespace ether_queues {

using ether_tcp::flow_hash;
using ether_tcp::flow_queue;

constexpr unsigned QUEUES = 4;
constexpr size_t TXQ = 512;              // frames a transmit queue holds
constexpr uint16_t TEST_TYPE = 0x88b5;   // local experimental
constexpr size_t L2 = sizeof(ether_header), FRAME = 128;
// The frames' mark, then the flow's number and the frame's, at their end.
constexpr uint32_t MARK = 0x6d717565;

enum class kind { udp4, tcp4, udp6, tagged_udp4, fragment4, icmp4, other };

struct flow {
	kind k;
	uint16_t sport, dport;
};

// A frame of the flow, numbered seq, FRAME bytes, to an address Linux
// leaves alone (no answer comes back).
std::vector<uint8_t> frame_of(const flow &fl, uint32_t id, uint32_t seq)
{
	std::vector<uint8_t> f(FRAME);
	auto *eh = reinterpret_cast<ether_header *>(f.data());
	memcpy(eh->ether_dhost, "\x02\x00\x00\x00\x00\x09", 6);
	memcpy(eh->ether_shost, "\x02\x00\x00\x00\x00\x01", 6);
	size_t at = L2;
	uint16_t type = fl.k == kind::udp6 ? ETHERTYPE_IPV6 : fl.k == kind::other ? TEST_TYPE : ETHERTYPE_IP;
	if (fl.k == kind::tagged_udp4) {
		eh->ether_type = htons(ETHERTYPE_VLAN);
		uint16_t tag[2] = {htons(100), htons(type)};
		memcpy(f.data() + at, tag, sizeof(tag));
		at += sizeof(tag);
	} else {
		eh->ether_type = htons(type);
	}
	uint8_t proto = fl.k == kind::tcp4 ? IPPROTO_TCP : fl.k == kind::icmp4 ? IPPROTO_ICMP : IPPROTO_UDP;
	if (fl.k == kind::udp6) {
		ip6_hdr ip6{};
		ip6.ip6_vfc = 6 << 4;
		ip6.ip6_plen = htons((uint16_t)(FRAME - at - sizeof(ip6)));
		ip6.ip6_nxt = proto;
		ip6.ip6_hlim = 64;
		inet_pton(AF_INET6, "2001:db8::1", &ip6.ip6_src);
		inet_pton(AF_INET6, "2001:db8::9", &ip6.ip6_dst);
		memcpy(f.data() + at, &ip6, sizeof(ip6));
		at += sizeof(ip6);
	} else if (fl.k != kind::other) {
		iphdr ip{};
		ip.version = 4;
		ip.ihl = 5;
		ip.tot_len = htons((uint16_t)(FRAME - at));
		ip.ttl = 64;
		ip.protocol = proto;
		// A later fragment: no ports, so its datagram's fragments stay together.
		ip.frag_off = htons(fl.k == kind::fragment4 ? 185 : IP_DF);
		inet_pton(AF_INET, "192.0.2.1", &ip.saddr);
		inet_pton(AF_INET, "192.0.2.9", &ip.daddr);
		memcpy(f.data() + at, &ip, sizeof(ip));
		at += sizeof(ip);
	}
	uint16_t ports[2] = {htons(fl.sport), htons(fl.dport)};
	memcpy(f.data() + at, ports, sizeof(ports));
	uint32_t tail[3] = {MARK, id, seq};
	memcpy(f.data() + FRAME - sizeof(tail), tail, sizeof(tail));
	return f;
}

hostif_ether_counters counters()
{
	hostif_ether_counters c{};
	hostif_ether_stats(0, &c);
	return c;
}

int send_frame(const std::vector<uint8_t> &f)
{
	hostif_ether_piece one = {f.data(), f.size()};
	return hostif_ether_sendv(0, &one, 1);
}

// Linux's side of the TAP: every marked frame that came in, in order.
struct collector {
	int s = -1;
	std::mutex m;
	std::map<uint32_t, std::vector<uint32_t>> seen;  // flow: frame numbers
	std::atomic<size_t> count{0};
	std::atomic<bool> stop{false};
	std::thread t;

	explicit collector(const char *ifname)
	{
		s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
		int big = 32 << 20;
		setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
		sockaddr_ll at{};
		at.sll_family = AF_PACKET;
		at.sll_protocol = htons(ETH_P_ALL);
		at.sll_ifindex = (int)if_nametoindex(ifname);
		if (s >= 0 && bind(s, (const sockaddr *)&at, sizeof(at)) != 0) {
			close(s);
			s = -1;
		}
		if (s >= 0)
			t = std::thread([this] { run(); });
	}
	~collector()
	{
		stop = true;
		if (t.joinable())
			t.join();
		if (s >= 0)
			close(s);
	}
	void run()
	{
		uint8_t buf[2048];
		while (!stop) {
			pollfd p = {s, POLLIN, 0};
			if (poll(&p, 1, 10) <= 0)
				continue;
			sockaddr_ll from{};
			socklen_t fl = sizeof(from);
			ssize_t n = recvfrom(s, buf, sizeof(buf), MSG_DONTWAIT, (sockaddr *)&from, &fl);
			// A tagged frame comes with its tag taken out.
			if ((n != (ssize_t)FRAME && n != (ssize_t)FRAME - 4) || from.sll_pkttype == PACKET_OUTGOING)
				continue;
			uint32_t tail[3];
			memcpy(tail, buf + n - sizeof(tail), sizeof(tail));
			if (tail[0] != MARK)
				continue;
			std::lock_guard<std::mutex> g(m);
			seen[tail[1]].push_back(tail[2]);
			count++;
		}
	}
	// Waits (ringing the doorbell, as the processor's windows do, unless
	// told the processor sleeps) until at least n frames came, 20 s at most.
	bool wait_for(size_t n, bool ring = true)
	{
		auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (count < n && std::chrono::steady_clock::now() < until) {
			if (ring)
				host_ether_doorbell();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return count >= n;
	}
	std::vector<uint32_t> of(uint32_t id)
	{
		std::lock_guard<std::mutex> g(m);
		return seen[id];
	}
};

// A TAP of four transmit queues in a namespace of the test's own, its
// frames taken by a collector on Linux's side. The controllers are the
// process's: each test runs in a process of its own, as ctest runs them.
struct EtherQueues : ::testing::Test {
	std::unique_ptr<netns_util::netns> space;
	std::unique_ptr<in_netns> here;
	std::unique_ptr<collector> linux_side;
	std::vector<flow> flows;

	void SetUp() override
	{
		if (hostif_ether_count() != 0)
			GTEST_SKIP() << "the controllers are the process's: run each case alone";
		space = std::make_unique<netns_util::netns>("ether-mq", std::vector<std::string>{
		    "sysctl -qw net.ipv6.conf.all.disable_ipv6=1", "sysctl -qw net.ipv6.conf.default.disable_ipv6=1"});
		if (!space->ok)
			GTEST_SKIP() << "no network namespace (needs root)";
		here = std::make_unique<in_netns>(space->name);
		ASSERT_TRUE(here->ok) << strerror(errno);
		std::string err;
		ASSERT_TRUE(host_ether_add("me0=tap:mq0,queues=" + std::to_string(QUEUES), err)) << err;
		ASSERT_EQ(space->exec("ip link set mq0 up"), 0);
		hostif_ether_start();
		ASSERT_EQ(host_ether_tx_queues(0), QUEUES);
		EXPECT_EQ(space->out("ls /sys/class/net/mq0/queues | grep -c tx-"), std::to_string(QUEUES));
		linux_side = std::make_unique<collector>("mq0");
		ASSERT_GE(linux_side->s, 0) << strerror(errno);
		// Two UDP flows on each queue, then one of each other kind.
		unsigned on[QUEUES] = {};
		for (uint16_t port = 5000; flows.size() < 2 * QUEUES; port++) {
			flow fl = {kind::udp4, port, 9};
			std::vector<uint8_t> f = frame_of(fl, 0, 0);
			unsigned q = flow_queue(f.data(), f.size(), QUEUES);
			if (on[q] < 2) {
				on[q]++;
				flows.push_back(fl);
			}
		}
		for (kind k : {kind::tcp4, kind::udp6, kind::tagged_udp4, kind::fragment4, kind::icmp4, kind::other})
			flows.push_back({k, 6000, 7000});
	}
	unsigned queue_of(size_t id)
	{
		std::vector<uint8_t> f = frame_of(flows[id], 0, 0);
		return flow_queue(f.data(), f.size(), QUEUES);
	}
	// The first flow on queue q (each has two).
	size_t first_on(unsigned q)
	{
		size_t id = 0;
		while (queue_of(id) != q)
			id++;
		return id;
	}
	// Frames 0..n-1 of the flow came, each once, in order.
	void expect_in_order(size_t id, uint32_t n)
	{
		std::vector<uint32_t> got = linux_side->of((uint32_t)id);
		std::vector<uint32_t> want(n);
		for (uint32_t i = 0; i < n; i++)
			want[i] = i;
		EXPECT_EQ(got, want) << "flow " << id << " (queue " << queue_of(id) << ")";
	}
};

// The flow of a frame, the hash's cases: the same flow whatever else the
// frame holds, ports and addresses telling flows apart, and no flow (queue
// 0) for what has no ports or is cut short.
TEST(EtherFlowHash, AFlowIsItsAddressesAndPorts)
{
	flow a = {kind::udp4, 5000, 9};
	std::vector<uint8_t> f = frame_of(a, 1, 1), g = frame_of(a, 2, 77);
	EXPECT_NE(flow_hash(f.data(), f.size()), 0u);
	EXPECT_EQ(flow_hash(f.data(), f.size()), flow_hash(g.data(), g.size())) << "the frames' contents differ";
	struct {
		flow fl;
		bool has_flow;
	} cases[] = {
	    {{kind::udp4, 5000, 9}, true}, {{kind::tcp4, 5000, 9}, true}, {{kind::udp6, 5000, 9}, true},
	    {{kind::tagged_udp4, 5000, 9}, true}, {{kind::fragment4, 5000, 9}, false},
	    {{kind::icmp4, 5000, 9}, false}, {{kind::other, 5000, 9}, false},
	};
	for (const auto &c : cases) {
		std::vector<uint8_t> h = frame_of(c.fl, 0, 0);
		EXPECT_EQ(flow_hash(h.data(), h.size()) != 0, c.has_flow) << (int)c.fl.k;
		for (unsigned nq = 1; nq <= HOSTIF_ETHER_TXQ_MAX; nq++)
			EXPECT_LT(flow_queue(h.data(), h.size(), nq), nq);
		if (!c.has_flow) {
			EXPECT_EQ(flow_queue(h.data(), h.size(), 4), 0u) << (int)c.fl.k;
		}
	}
	// Cut anywhere before the end of its ports, a frame is no flow.
	std::vector<uint8_t> tagged = frame_of({kind::tagged_udp4, 5000, 9}, 0, 0);
	constexpr size_t PORTS_END = L2 + 2 * sizeof(uint16_t) + sizeof(iphdr) + 2 * sizeof(uint16_t);
	for (size_t n = 0; n < PORTS_END; n++)
		EXPECT_EQ(flow_hash(tagged.data(), n), 0u) << n;
	EXPECT_NE(flow_hash(tagged.data(), PORTS_END), 0u);
	// A flow's two ends, and flows a port apart, are flows of their own.
	std::vector<uint8_t> other_port = frame_of({kind::udp4, 5001, 9}, 0, 0);
	std::vector<uint8_t> other_proto = frame_of({kind::tcp4, 5000, 9}, 0, 0);
	EXPECT_NE(flow_hash(f.data(), f.size()), flow_hash(other_port.data(), other_port.size()));
	EXPECT_NE(flow_hash(f.data(), f.size()), flow_hash(other_proto.data(), other_proto.size()));
	// Flows spread over the queues.
	unsigned used[QUEUES] = {};
	for (uint16_t p = 0; p < 64; p++) {
		std::vector<uint8_t> h = frame_of({kind::tcp4, (uint16_t)(40000 + p), 7016}, 0, 0);
		used[flow_queue(h.data(), h.size(), QUEUES)]++;
	}
	for (unsigned q = 0; q < QUEUES; q++)
		EXPECT_GE(used[q], 4u) << "queue " << q << " of 64 connections";
}

// A flow's fragmented datagrams keep their order with its whole ones: the
// first fragment (it has the ports) takes the flow's queue and the later
// ones follow it there; a later fragment of a datagram not seen starting
// takes queue 0. For IPv4 and for IPv6's fragment header alike.
TEST(EtherFlowHash, AFragmentedDatagramTakesItsFlowsQueue)
{
	using ether_tcp::fragment_trail;
	constexpr size_t IP4 = L2, IP6 = L2;
	for (bool v6 : {false, true}) {
		// Find ports whose flow is not queue 0, so following is seen.
		std::vector<uint8_t> whole;
		uint16_t sport = 5000;
		for (;; sport++) {
			whole = frame_of({v6 ? kind::udp6 : kind::udp4, sport, 9}, 0, 0);
			if (flow_queue(whole.data(), whole.size(), QUEUES) != 0)
				break;
		}
		const unsigned q = flow_queue(whole.data(), whole.size(), QUEUES);
		std::vector<uint8_t> first = whole, later = whole, stray = whole;
		if (!v6) {
			auto set = [&](std::vector<uint8_t> &f, uint16_t id, uint16_t off) {
				iphdr ip;
				memcpy(&ip, f.data() + IP4, sizeof ip);
				ip.id = htons(id);
				ip.frag_off = htons(off);
				memcpy(f.data() + IP4, &ip, sizeof ip);
			};
			set(first, 7, IP_MF);
			set(later, 7, 185);
			set(stray, 8, 185);
		} else {
			// The fragment header between the fixed header and the ports.
			auto set = [&](std::vector<uint8_t> &f, uint32_t id, uint16_t off) {
				ip6_hdr ip6;
				memcpy(&ip6, f.data() + IP6, sizeof ip6);
				ip6.ip6_nxt = IPPROTO_FRAGMENT;
				memcpy(f.data() + IP6, &ip6, sizeof ip6);
				ip6_frag fh{};
				fh.ip6f_nxt = IPPROTO_UDP;
				fh.ip6f_offlg = htons(off);
				fh.ip6f_ident = htonl(id);
				f.insert(f.begin() + IP6 + sizeof ip6, (const uint8_t *)&fh, (const uint8_t *)&fh + sizeof fh);
			};
			set(first, 7, 1);   // offset 0, more fragments
			set(later, 7, 1480);
			set(stray, 8, 1480);
		}
		fragment_trail t;
		EXPECT_EQ(flow_queue(first.data(), first.size(), QUEUES, t), q) << v6;
		EXPECT_EQ(flow_hash(later.data(), later.size()), 0u) << "a later fragment has no ports";
		EXPECT_EQ(flow_queue(later.data(), later.size(), QUEUES, t), q) << v6;
		EXPECT_EQ(flow_queue(stray.data(), stray.size(), QUEUES, t), 0u) << v6;
		EXPECT_EQ(flow_queue(whole.data(), whole.size(), QUEUES, t), q) << v6;
		// Remembered among the last few starts, not for ever.
		for (uint16_t id = 100; id < 100 + ether_tcp::FRAGMENT_TRAIL; id++) {
			std::vector<uint8_t> other = first;
			if (!v6) {
				iphdr ip;
				memcpy(&ip, other.data() + IP4, sizeof ip);
				ip.id = htons(id);
				memcpy(other.data() + IP4, &ip, sizeof ip);
			} else {
				uint32_t nid = htonl(id);
				memcpy(other.data() + IP6 + sizeof(ip6_hdr) + offsetof(ip6_frag, ip6f_ident), &nid, 4);
			}
			flow_queue(other.data(), other.size(), QUEUES, t);
		}
		EXPECT_EQ(flow_queue(later.data(), later.size(), QUEUES, t), 0u) << v6;
	}
}

// Frames of many flows queued in turn: a held queue holds only its own
// flows, the others' frames arrive meanwhile, and every flow's frames
// arrive whole and in order once it is let go.
TEST_F(EtherQueues, AFlowsFramesKeepTheirOrderAndAHeldQueueHoldsOnlyItsOwn)
{
	constexpr uint32_t ROUNDS = 60;  // a held queue's share stays under its size
	constexpr unsigned HELD = 1;
	host_ether_tx_hold(0, HELD, true);
	size_t elsewhere = 0;
	for (uint32_t seq = 0; seq < ROUNDS; seq++)
		for (size_t id = 0; id < flows.size(); id++) {
			ASSERT_EQ(send_frame(frame_of(flows[id], (uint32_t)id, seq)), 0);
			elsewhere += queue_of(id) != HELD;
		}
	ASSERT_TRUE(linux_side->wait_for(elsewhere)) << linux_side->count << " of " << elsewhere;
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(linux_side->count, elsewhere) << "a held queue's frames went out";
	for (size_t id = 0; id < flows.size(); id++)
		if (queue_of(id) != HELD)
			expect_in_order(id, ROUNDS);
	host_ether_tx_hold(0, HELD, false);
	ASSERT_TRUE(linux_side->wait_for(ROUNDS * flows.size())) << linux_side->count;
	for (size_t id = 0; id < flows.size(); id++)
		expect_in_order(id, ROUNDS);
	hostif_ether_counters c = counters();
	EXPECT_EQ(c.tx_frames, ROUNDS * flows.size());
	EXPECT_EQ(c.tx_drops, 0u);
}

// Lone frames an idle processor finds queued after each call: a round
// trip's it writes itself, a stream's it leaves to the transmit threads.
// Either way every frame goes out, in its flow's order, and none stays
// queued once the processor sleeps, which rings no doorbell after.
TEST_F(EtherQueues, AnIdleProcessorsLoneFramesAllGoOutOnceItSleeps)
{
	constexpr uint32_t N = 300;
	size_t a = first_on(0), b = first_on(1);
	for (uint32_t i = 0; i < N; i++) {
		size_t id = i % 2 == 0 ? a : b;
		ASSERT_EQ(send_frame(frame_of(flows[id], (uint32_t)id, i / 2)), 0);
		host_ether_doorbell_idle();
		// The next call comes a little later, as a client's does: the
		// threads have sent what they had and sleep again meanwhile.
		auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
		while (std::chrono::steady_clock::now() < next)
			;
	}
	host_ether_cpu_sleeps();
	ASSERT_TRUE(linux_side->wait_for(N, false)) << linux_side->count << " of " << N;
	expect_in_order(a, N / 2);
	expect_in_order(b, N / 2);
	hostif_ether_counters c = counters();
	EXPECT_EQ(c.tx_frames, N);
	EXPECT_EQ(c.tx_drops, 0u);
}

// A full queue: its sender waits for that queue's room and the frame then
// goes, while the other queues' frames went meanwhile. A frame refused
// after the wait ran out (a host that kept the thread off its processor
// that long) is counted.
TEST_F(EtherQueues, AFullQueuesSenderWaitsForItsOwnRoom)
{
	size_t a = first_on(2), b = first_on(3);
	host_ether_tx_hold(0, 2, true);
	uint32_t seq_a = 0;
	for (; seq_a < TXQ; seq_a++)
		ASSERT_EQ(send_frame(frame_of(flows[a], (uint32_t)a, seq_a)), 0) << seq_a;
	for (uint32_t i = 0; i < 50; i++)
		ASSERT_EQ(send_frame(frame_of(flows[b], (uint32_t)b, i)), 0);
	ASSERT_TRUE(linux_side->wait_for(50));
	EXPECT_EQ(linux_side->of((uint32_t)a).size(), 0u);
	// The next frame of the full queue waits; the queue is let go once
	// its sender has started waiting.
	int rc = -1;
	uint64_t refused = 0;
	for (int tries = 0; tries < 5 && rc != 0; tries++) {
		std::atomic<bool> sending{false};
		std::thread release([&sending] {
			while (!sending)
				std::this_thread::yield();
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
			host_ether_tx_hold(0, 2, false);
		});
		uint64_t drops = counters().tx_drops;
		sending = true;
		rc = send_frame(frame_of(flows[a], (uint32_t)a, seq_a));
		release.join();
		if (rc == 0) {
			seq_a++;
		} else {
			refused++;
			EXPECT_EQ(counters().tx_drops, drops + 1) << "a refused frame is counted";
			// The queue is full again before the next try.
			ASSERT_TRUE(linux_side->wait_for(50 + seq_a));
			host_ether_tx_hold(0, 2, true);
			for (size_t k = 0; k < TXQ; k++)
				ASSERT_EQ(send_frame(frame_of(flows[a], (uint32_t)a, seq_a++)), 0);
		}
	}
	ASSERT_EQ(rc, 0) << "no wait for the queue's room succeeded";
	ASSERT_TRUE(linux_side->wait_for(50 + seq_a));
	expect_in_order(b, 50);
	expect_in_order(a, seq_a);   // a refused frame's number was queued again
	hostif_ether_counters c = counters();
	EXPECT_EQ(c.tx_frames, 50 + seq_a);
	EXPECT_EQ(c.tx_drops, refused);
}

// The transmit threads stop while one queue is held and full, its sender
// waiting for room: the waiting frame is refused, as is every later
// frame, and what stayed queued counts as dropped. Every frame is then
// either counted sent, and arrived once, or counted dropped.
TEST_F(EtherQueues, FramesForAStoppedQueueAreRefusedAndCounted)
{
	size_t a = first_on(1), b = first_on(0);
	host_ether_tx_hold(0, 1, true);
	for (uint32_t i = 0; i < TXQ; i++)
		ASSERT_EQ(send_frame(frame_of(flows[a], (uint32_t)a, i)), 0);
	for (uint32_t i = 0; i < 20; i++)
		ASSERT_EQ(send_frame(frame_of(flows[b], (uint32_t)b, i)), 0);
	ASSERT_TRUE(linux_side->wait_for(20));
	std::atomic<bool> sending{false};
	std::thread stopper([&sending] {
		while (!sending)
			std::this_thread::yield();
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		host_ether_tx_stop();
	});
	sending = true;
	EXPECT_EQ(send_frame(frame_of(flows[a], (uint32_t)a, TXQ)), -1) << "a frame for a stopped queue was taken";
	stopper.join();
	// Each thread stops at its next look: queue 0 refuses frames from then
	// on, before it could have filled.
	size_t calls = TXQ + 20 + 1;
	bool refused = false;
	for (uint32_t i = 20; !refused && i < 20 + TXQ * 3 / 4; i++) {
		calls++;
		refused = send_frame(frame_of(flows[b], (uint32_t)b, i)) != 0;
		if (!refused)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	ASSERT_TRUE(refused) << "a stopped queue took frames";
	calls++;
	EXPECT_EQ(send_frame(frame_of(flows[a], (uint32_t)a, TXQ + 1)), -1);
	hostif_ether_counters c = counters();
	EXPECT_EQ(c.tx_frames + c.tx_drops, calls);
	EXPECT_GE(c.tx_drops, TXQ + 2);
	linux_side->wait_for(c.tx_frames);
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(linux_side->count, c.tx_frames);
	EXPECT_EQ(linux_side->of((uint32_t)a).size(), 0u);
}

} // namespace ether_queues
