// Frames per second bridged between two ports of one VLAN:
//   the kernel: build/kernel in a namespace of its own with ports
//               ge-0/0/0 and ge-0/0/1 on TAPs "lbk0" and "lbk1", each TAP
//               moved into a host namespace; both ports in VLAN 100 with
//               the MAC routes of both hosts installed (the switching
//               daemon's requests made on the routing socket);
//   Linux:      a bridge "br0" in a namespace of its own between two veth
//               pairs whose far ends "lbl0" and "lbl1" sit in host
//               namespaces.
// The sender puts bursts of 64-byte frames on a packet socket of one host
// and the receiver counts them on the other's; both systems are measured in
// the same run. The namespaces are made here and removed at the end;
// without them the benchmark says so and does nothing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/netns_util.h"
#include "tests/e2e/tnp_pair.h"
#include "tests/e2e/l2_road.h"
#include "tools/libsyscall/libsyscall.h"

namespace {

constexpr uint32_t BURST = 32;      // frames sent back to back
constexpr int FRAME = 64;
constexpr int WAIT_MS = 200;        // silence after which a frame is lost
constexpr uint16_t ETYPE = 0x88b5;  // local experimental

using netns_util::sh;

std::string mac_of(const std::string &ns, const std::string &dev)
{
	std::string out;
	FILE *p = popen(("ip netns exec " + ns + " cat /sys/class/net/" + dev + "/address 2>/dev/null").c_str(), "r");
	char buf[64] = {};
	if (p != nullptr && fgets(buf, sizeof(buf), p) != nullptr)
		out = buf;
	if (p != nullptr)
		pclose(p);
	while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
		out.pop_back();
	return out;
}

bool parse_mac(const std::string &t, uint8_t *m)
{
	unsigned v[6];
	if (sscanf(t.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
		return false;
	for (int i = 0; i < 6; i++)
		m[i] = (uint8_t)v[i];
	return true;
}

// A packet socket on dev of namespace ns for frames of ETYPE.
int packet_socket(const std::string &ns, const std::string &dev)
{
	int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
	int s = -1;
	if (fd >= 0 && here >= 0 && setns(fd, CLONE_NEWNET) == 0) {
		s = socket(AF_PACKET, SOCK_RAW, htons(ETYPE));
		sockaddr_ll a = {};
		a.sll_family = AF_PACKET;
		a.sll_protocol = htons(ETYPE);
		a.sll_ifindex = (int)if_nametoindex(dev.c_str());
		int sz = 1 << 20;
		if (s >= 0)
			setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
		if (s >= 0 && (a.sll_ifindex == 0 || bind(s, (sockaddr *)&a, sizeof(a)) != 0)) {
			close(s);
			s = -1;
		}
		setns(here, CLONE_NEWNET);
	}
	if (fd >= 0)
		close(fd);
	if (here >= 0)
		close(here);
	return s;
}

// One path between two hosts: the sender's and receiver's sockets and the
// frame the sender sends.
struct path {
	int tx = -1, rx = -1;
	uint8_t frame[FRAME] = {};

	bool make(const std::string &tns, const std::string &tdev, const std::string &rns, const std::string &rdev)
	{
		uint8_t src[6], dst[6];
		if (!parse_mac(mac_of(tns, tdev), src) || !parse_mac(mac_of(rns, rdev), dst))
			return false;
		memcpy(frame, dst, 6);
		memcpy(frame + 6, src, 6);
		frame[12] = ETYPE >> 8;
		frame[13] = ETYPE & 0xff;
		tx = packet_socket(tns, tdev);
		rx = packet_socket(rns, rdev);
		return tx >= 0 && rx >= 0;
	}
	bool send_one() const { return send(tx, frame, sizeof(frame), 0) == (ssize_t)sizeof(frame); }
	// Frames received until n have come or the line stays quiet.
	uint32_t collect(uint32_t n) const
	{
		uint32_t got = 0;
		uint8_t buf[2048];
		while (got < n) {
			pollfd p = { rx, POLLIN, 0 };
			if (poll(&p, 1, WAIT_MS) <= 0)
				break;
			while (got < n && recv(rx, buf, sizeof(buf), MSG_DONTWAIT) > 0)
				got++;
		}
		return got;
	}
	void drain() const
	{
		uint8_t buf[2048];
		while (recv(rx, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
		}
	}
	~path()
	{
		if (tx >= 0)
			close(tx);
		if (rx >= 0)
			close(rx);
	}
};

struct l2_bed {
	std::string tag = std::to_string(getpid());
	std::string kns = "bl2-k-" + tag, lns = "bl2-l-" + tag;
	std::string host[4] = { "bl2-h0-" + tag, "bl2-h1-" + tag, "bl2-h2-" + tag, "bl2-h3-" + tag };
	std::vector<std::unique_ptr<netns_util::netns>> made;
	std::unique_ptr<kernel_session> k;
	libsyscall::conn c;
	path kernel, linux_bridge;
	std::string why;

	// The namespace of a name below, made as PREFIX-PID.
	bool ns(const std::string &name)
	{
		made.push_back(std::make_unique<netns_util::netns>(name.substr(0, name.rfind('-'))));
		return made.back()->ok && made.back()->name == name;
	}

	bool kernel_up()
	{
		k = std::make_unique<kernel_session>(KERNEL_BIN,
		    std::vector<std::string>{ "--ether", "ge-0/0/0=tap:lbk0", "--ether", "ge-0/0/1=tap:lbk1" }, kns);
		std::string rts = std::string(BUILD_DIR) + "/tools/rtsock --socket " + k->sock + " ";
		for (int i = 0; i < 2; i++) {
			std::string tap = "lbk" + std::to_string(i);
			if (sh("ip -n " + kns + " link set " + tap + " netns " + host[i]) != 0 ||
			    sh("ip -n " + host[i] + " link set " + tap + " up") != 0 ||
			    sh(rts + "family add ge-0/0/" + std::to_string(i) + " 0 55") != 0) {
				why = "the kernel's ports did not come up: " + k->console();
				return false;
			}
		}
		std::string err;
		if (!c.connect(k->sock, err)) {
			why = "no system-call bridge: " + err;
			return false;
		}
		// the switching daemon's requests, on the routing socket
		bridge_lab_ns::l2_road road(k->sock);
		long vidx = road.vlan_add("v100", 100);
		if (vidx <= 0) {
			why = "no VLAN";
			return false;
		}
		for (int i = 0; i < 2; i++) {
			uint8_t mac[6];
			if (!road.member(i, 0, (uint16_t)vidx) || !road.flood(i, (uint16_t)vidx, false) ||
			    !parse_mac(mac_of(host[i], "lbk" + std::to_string(i)), mac) ||
			    !road.mac(bridge_lab_ns::l2_road::port(i), (uint16_t)vidx, mac, false)) {
				why = "the VLAN's routes were refused";
				return false;
			}
		}
		return kernel.make(host[0], "lbk0", host[1], "lbk1");
	}

	bool linux_up()
	{
		if (sh("ip -n " + lns + " link add br0 type bridge") != 0 || sh("ip -n " + lns + " link set br0 up") != 0)
			return false;
		for (int i = 0; i < 2; i++) {
			std::string in = "lbb" + std::to_string(i), out = "lbl" + std::to_string(i), h = host[2 + i];
			if (sh("ip link add " + in + " netns " + lns + " type veth peer name " + out + " netns " + h) != 0 ||
			    sh("ip -n " + lns + " link set " + in + " master br0") != 0 ||
			    sh("ip -n " + lns + " link set " + in + " up") != 0 || sh("ip -n " + h + " link set " + out + " up") != 0)
				return false;
		}
		return linux_bridge.make(host[2], "lbl0", host[3], "lbl1");
	}

	bool up()
	{
		if (!ns(kns) || !ns(lns)) {
			why = "no network namespace here";
			return false;
		}
		for (auto &h : host)
			if (!ns(h)) {
				why = "no network namespace here";
				return false;
			}
		if (!kernel_up())
			return false;
		if (!linux_up()) {
			why = "no Linux bridge";
			return false;
		}
		return true;
	}

	~l2_bed()
	{
		c.close();
		k.reset();
	}
};

l2_bed *bed;

// A frame through each path before anything is timed (Linux's bridge
// learns the receiver's MAC from its answer-less first frames too).
bool passes(const path &p)
{
	for (int i = 0; i < 50; i++) {
		p.drain();
		if (p.send_one() && p.collect(1) == 1)
			return true;
	}
	return false;
}

// BURST frames back to back, then what reached the other host: frames
// bridged per second, the lost ones and the time per bridged frame.
void bridged(benchmark::State &state, const path *p)
{
	if (p->tx < 0 || p->rx < 0) {
		state.SkipWithError("no path");
		return;
	}
	p->drain();
	uint64_t got = 0;
	auto t0 = std::chrono::steady_clock::now();
	for (auto _ : state) {
		uint32_t sent = 0;
		for (uint32_t i = 0; i < BURST; i++)
			sent += p->send_one() ? 1 : 0;
		got += p->collect(sent);
	}
	double ns = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
	                .count();
	state.SetItemsProcessed((int64_t)got);
	state.counters["lost"] = (double)(state.iterations() * BURST - got);
	state.counters["ns_per_frame"] = got > 0 ? ns / (double)got : -1;
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	l2_bed b;
	if (!b.up()) {
		printf("bench_l2bridge: %s; skipped\n", b.why.c_str());
		return 0;
	}
	if (!passes(b.kernel) || !passes(b.linux_bridge)) {
		printf("bench_l2bridge: a bridge passes no frames\n%s", b.k->console().c_str());
		return 1;
	}
	bed = &b;
	benchmark::RegisterBenchmark("BM_KernelBridgeFrames", bridged, &b.kernel)->UseRealTime();
	benchmark::RegisterBenchmark("BM_HostBridgeFrames", bridged, &b.linux_bridge)->UseRealTime();
	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	printf("\nratio (the kernel's bridge between TAPs / Linux's between veths, time per frame, lower is better):\n");
	reporter.ratio("frames bridged (bursts of 32)", "BM_KernelBridgeFrames/real_time",
	    "BM_HostBridgeFrames/real_time", 0, "ns_per_frame");
	benchmark::Shutdown();
	bed = nullptr;
	return 0;
}
