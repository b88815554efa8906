#ifndef _TESTS_E2E_FORWARD_LAB_H_
#define _TESTS_E2E_FORWARD_LAB_H_

// A router between two Linux namespaces and a frame flood through it, for
// the forwarding tests and benchmarks (no test framework here: both use it).
//   kernel_router: build/kernel in a namespace of its own with ports
//     ge-0/0/0 (192.0.2.1) and ge-0/0/1 (198.51.100.1) on TAP devices,
//     each moved into a host namespace: A (192.0.2.2) and B (198.51.100.2).
//   linux_router: the same addresses with a Linux namespace routing
//     between two veth pairs.
// frame_flood sends one UDP frame from A to B over and over, through a
// packet socket, paced or as fast as it can.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/netns_util.h"

namespace forward_lab {

using netns_util::run_out;
using netns_util::sh;

inline uint64_t mono_ns()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

// What both routers offer the tests: the sender's side (namespace, device,
// the router's MAC there) and the counters of the two ends.
struct router {
	std::string ns_a, ns_b, if_a, if_b;
	std::string why;                       // why up() failed
	virtual ~router() = default;
	virtual bool up() = 0;
	std::string in_a(const std::string &cmd) const { return "ip netns exec " + ns_a + " " + cmd; }
	std::string in_b(const std::string &cmd) const { return "ip netns exec " + ns_b + " " + cmd; }
	uint64_t counter(const std::string &ns, const std::string &ifname, const char *name) const
	{
		return strtoull(run_out("ip netns exec " + ns + " cat /sys/class/net/" + ifname + "/statistics/" + name).c_str(),
		    nullptr, 10);
	}
	// Frames B received from the router, and frames A's device dropped
	// for want of room on its way to the router.
	uint64_t delivered() const { return counter(ns_b, if_b, "rx_packets"); }
	uint64_t dropped_at_a() const { return counter(ns_a, if_a, "tx_dropped"); }
	// Once the router knows B's address, B takes another: it still counts
	// what the router sends it, and drops it as meant for another station
	// before any IP processing (its answers would cost both).
	bool b_drops_at_arrival() const { return sh(in_b("ip link set dev " + if_b + " address 02:00:00:00:fe:01")) == 0; }
	std::string mac_a() const { return run_out(in_a("cat /sys/class/net/" + if_a + "/address")); }
	// The router's MAC on A's side, learnt by a ping through it to B
	// (which also resolves both ends' neighbours); empty when none answers.
	std::string router_mac() const
	{
		for (int i = 0; i < 10; i++)
			if (sh(in_a("ping -c 1 -W 2 198.51.100.2")) == 0)
				break;
		std::string n = run_out(in_a("ip neigh show 192.0.2.1"));
		size_t at = n.find("lladdr ");
		return at == std::string::npos ? std::string() : n.substr(at + 7, 17);
	}

protected:
	// Sets A's and B's ends up, with their routes through the router.
	bool hosts_up()
	{
		bool ok = sh(in_a("ip link set " + if_a + " up")) == 0 &&
		    sh(in_a("ip addr add 192.0.2.2/24 dev " + if_a)) == 0 &&
		    sh(in_a("ip route add 198.51.100.0/24 via 192.0.2.1")) == 0 &&
		    sh(in_b("ip link set " + if_b + " up")) == 0 &&
		    sh(in_b("ip addr add 198.51.100.2/24 dev " + if_b)) == 0 &&
		    sh(in_b("ip route add 192.0.2.0/24 via 198.51.100.1")) == 0;
		if (!ok)
			why = "the hosts' devices did not come up";
		return ok;
	}
	std::vector<std::unique_ptr<netns_util::netns>> made;
	// The namespaces of the router, A and B (named TAG-PID), IPv6 off; the
	// names go into router, ns_a and ns_b.
	bool add_namespaces(const std::string &tag_r, const std::string &tag_a, const std::string &tag_b,
	    std::string &router)
	{
		for (const std::string &tag : {tag_r, tag_a, tag_b}) {
			made.push_back(std::make_unique<netns_util::netns>(tag));
			if (!made.back()->ok) {
				why = "no network namespace here";
				return false;
			}
			made.back()->exec("sysctl -w net.ipv6.conf.all.disable_ipv6=1");
		}
		router = made[0]->name;
		ns_a = made[1]->name;
		ns_b = made[2]->name;
		return true;
	}
};

struct kernel_router : router {
	std::string tag, ns_k, sock, console;
	std::unique_ptr<kernel_session> k;

	explicit kernel_router(const std::string &tag_) : tag(tag_)
	{
		std::string p = std::to_string(getpid());
		if_a = "fwd" + p.substr(p.size() > 6 ? p.size() - 6 : 0) + "a";
		if_b = if_a.substr(0, if_a.size() - 1) + "b";
	}
	std::string rtsock_cmd(const std::string &args) const
	{
		return std::string(BUILD_DIR) + "/tools/rtsock --socket " + sock + " " + args;
	}
	int rtsock(const std::string &args) const { return sh(rtsock_cmd(args)); }
	bool up() override
	{
		if (!add_namespaces(tag + "-k", tag + "-a", tag + "-b", ns_k))
			return false;
		k = std::make_unique<kernel_session>(KERNEL_BIN,
		    std::vector<std::string>{"--ether", "ge-0/0/0=tap:" + if_a, "--ether", "ge-0/0/1=tap:" + if_b}, ns_k);
		sock = k->sock;
		console = k->dir + "/console";
		if (rtsock("family add ge-0/0/0 0 inet") != 0 || rtsock("address add ge-0/0/0 0 inet 192.0.2.1/24") != 0 ||
		    rtsock("family add ge-0/0/1 0 inet") != 0 || rtsock("address add ge-0/0/1 0 inet 198.51.100.1/24") != 0) {
			why = "the kernel's addresses were refused: " + slurp(console);
			return false;
		}
		if (sh("ip netns exec " + ns_k + " ip link set " + if_a + " netns " + ns_a) != 0 ||
		    sh("ip netns exec " + ns_k + " ip link set " + if_b + " netns " + ns_b) != 0) {
			why = "the TAP devices could not be moved";
			return false;
		}
		return hosts_up();
	}
	~kernel_router() override { k.reset(); }
};

struct linux_router : router {
	std::string tag, ns_r;

	explicit linux_router(const std::string &tag_) : tag(tag_)
	{
		std::string p = std::to_string(getpid());
		if_a = "lfa" + p.substr(p.size() > 6 ? p.size() - 6 : 0);
		if_b = "lfb" + p.substr(p.size() > 6 ? p.size() - 6 : 0);
	}
	bool up() override
	{
		if (!add_namespaces(tag + "-r", tag + "-la", tag + "-lb", ns_r))
			return false;
		std::string r = "ip netns exec " + ns_r + " ";
		if (sh("ip link add " + if_a + " netns " + ns_a + " type veth peer name ra netns " + ns_r) != 0 ||
		    sh("ip link add " + if_b + " netns " + ns_b + " type veth peer name rb netns " + ns_r) != 0 ||
		    sh(r + "ip link set ra up") != 0 || sh(r + "ip link set rb up") != 0 ||
		    sh(r + "ip addr add 192.0.2.1/24 dev ra") != 0 ||
		    sh(r + "ip addr add 198.51.100.1/24 dev rb") != 0 ||
		    sh(r + "sysctl -w net.ipv4.ip_forward=1") != 0) {
			why = "the router namespace's veth pairs did not come up";
			return false;
		}
		return hosts_up();
	}
	// The router keeps B's address as it has learnt it.
	bool keep_b() const
	{
		std::string n = run_out("ip netns exec " + ns_r + " ip neigh show 198.51.100.2 dev rb");
		size_t at = n.find("lladdr ");
		return at != std::string::npos &&
		    sh("ip netns exec " + ns_r + " ip neigh replace 198.51.100.2 lladdr " + n.substr(at + 7, 17) +
		        " dev rb nud permanent") == 0;
	}
};

// Sends one 60-byte UDP frame from A to B over and over from threads of
// its own (each in A's namespace with a packet socket), pps frames a
// second in all, or as many as the threads can when pps is 0.
struct frame_flood {
	std::vector<std::thread> threads;
	std::atomic<bool> stop_{false};
	std::atomic<uint64_t> tried{0}, sent{0};
	std::atomic<uint64_t> sender_cpu_ns{0};  // the sending threads' processor time
	// Where the sending threads run (by default where the caller does).
	const cpu_set_t *sender_cpus = nullptr;
	std::atomic<int> ready{0}, failed{0};
	uint64_t t0 = 0, t1 = 0;

	bool start(const router &r, const std::string &router_mac, double pps, int nthreads = 1)
	{
		uint8_t frame[60] = {};
		if (!parse_mac(router_mac, frame) || !parse_mac(r.mac_a(), frame + 6))
			return false;
		build_udp(frame);
		std::string nspath = "/run/netns/" + r.ns_a;
		t0 = mono_ns();
		for (int i = 0; i < nthreads; i++)
			threads.emplace_back([this, nspath, ifname = r.if_a, f = std::vector<uint8_t>(frame, frame + 60),
			                         rate = pps / nthreads] { run(nspath, ifname, f, rate); });
		while (ready.load() + failed.load() < nthreads)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		return failed.load() == 0;
	}
	bool running() const { return !stop_.load() && !threads.empty(); }
	void stop()
	{
		stop_.store(true);
		for (auto &t : threads)
			t.join();
		threads.clear();
		if (t1 == 0)
			t1 = mono_ns();
	}
	// Frames a second over the flood: offered (the paced count, each tried
	// once), and taken by the sender's device.
	double offered_pps() const { return per_second(tried.load()); }
	double sent_pps() const { return per_second(sent.load()); }
	double per_second(uint64_t n) const { return t1 > t0 ? (double)n * 1e9 / (double)(t1 - t0) : 0; }
	~frame_flood()
	{
		if (!threads.empty())
			stop();
	}

private:
	static bool parse_mac(const std::string &s, uint8_t *m)
	{
		unsigned v[6];
		if (sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
			return false;
		for (int i = 0; i < 6; i++)
			m[i] = (uint8_t)v[i];
		return true;
	}
	// 192.0.2.2:9999 to 198.51.100.2:9 (discard), behind the addresses.
	static void build_udp(uint8_t *f)
	{
		f[12] = 0x08;
		f[13] = 0x00;
		struct iphdr ip = {};
		ip.version = 4;
		ip.ihl = 5;
		ip.tot_len = htons(46);
		ip.ttl = 64;
		ip.protocol = IPPROTO_UDP;
		inet_pton(AF_INET, "192.0.2.2", &ip.saddr);
		inet_pton(AF_INET, "198.51.100.2", &ip.daddr);
		uint16_t w[10];
		memcpy(w, &ip, sizeof(w));
		uint32_t s = 0;
		for (uint16_t x : w)
			s += x;
		while (s >> 16)
			s = (s & 0xffff) + (s >> 16);
		ip.check = (uint16_t)~s;
		memcpy(f + 14, &ip, sizeof(ip));
		struct udphdr u = {};
		u.source = htons(9999);
		u.dest = htons(9);
		u.len = htons(26);
		memcpy(f + 34, &u, sizeof(u));
	}
	void run(const std::string &nspath, const std::string &ifname, std::vector<uint8_t> f, double pps)
	{
		if (sender_cpus != nullptr)
			sched_setaffinity(0, sizeof(*sender_cpus), sender_cpus);
		int nsfd = open(nspath.c_str(), O_RDONLY | O_CLOEXEC);
		int fd = -1;
		if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0)
			fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
		if (nsfd >= 0)
			close(nsfd);
		struct sockaddr_ll ll = {};
		ll.sll_family = AF_PACKET;
		ll.sll_ifindex = fd >= 0 ? (int)if_nametoindex(ifname.c_str()) : 0;
		int one = 1;
		if (fd >= 0)
			setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one));
		if (fd < 0 || ll.sll_ifindex == 0 || bind(fd, (struct sockaddr *)&ll, sizeof(ll)) != 0) {
			if (fd >= 0)
				close(fd);
			failed++;
			return;
		}
		ready++;
		constexpr int BATCH = 64;
		struct mmsghdr m[BATCH];
		struct iovec io[BATCH];
		for (int i = 0; i < BATCH; i++) {
			io[i] = {f.data(), f.size()};
			m[i] = {};
			m[i].msg_hdr.msg_iov = &io[i];
			m[i].msg_hdr.msg_iovlen = 1;
		}
		uint64_t start = mono_ns(), mine = 0;
		while (!stop_.load(std::memory_order_relaxed)) {
			int n = BATCH;
			if (pps > 0) {
				uint64_t due = (uint64_t)(pps * (double)(mono_ns() - start) / 1e9);
				if (due <= mine) {
					struct timespec z = {0, 20000};
					nanosleep(&z, nullptr);
					continue;
				}
				n = due - mine < (uint64_t)BATCH ? (int)(due - mine) : BATCH;
			}
			int got = sendmmsg(fd, m, (unsigned)n, 0);
			mine += (uint64_t)n;
			tried += (uint64_t)n;
			if (got > 0)
				sent += (uint64_t)got;
		}
		close(fd);
		struct timespec cpu;
		if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
			sender_cpu_ns += (uint64_t)cpu.tv_sec * 1000000000ull + (uint64_t)cpu.tv_nsec;
	}
};

} // namespace forward_lab

#endif
