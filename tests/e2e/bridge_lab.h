#ifndef _TESTS_E2E_BRIDGE_LAB_H_
#define _TESTS_E2E_BRIDGE_LAB_H_

// Bridging tests with Linux on the ports: build/kernel in a network
// namespace with ports ge-0/0/N on TAP devices TAPN, each TAP moved into a
// host namespace of its own by the test; and the switching daemon's part,
// played on the routing socket (tools/rtsock): VLANs, memberships (family
// 56 routes with their data), bridge next hops, flood composites and
// routes, spanning-tree states (family 60), and, on a connection of its
// own, every learn request of raw-interface protocol 13 for a host's MAC
// answered at once with the MAC route to that host's port.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/inet_netns.h"
#include "tests/e2e/l2_road.h"

namespace bridge_lab_ns {

using namespace inet_netns;

struct bridge_lab : netns_util::netns_kernel {
	std::string tap;
	std::vector<std::unique_ptr<netns>> hosts;
	std::vector<std::string> host;
	temp_dir tmp;

	// kernel: build/kernel unless a test names another image
	bridge_lab(const std::string &name, const std::string &tap_prefix, int ports, const char *kernel = KERNEL_BIN)
	    : netns_kernel(name), tap(tap_prefix), tmp(name.c_str())
	{
		for (int i = 0; i < ports && ns_ok; i++) {
			hosts.push_back(std::make_unique<netns>(name + "-h" + std::to_string(i)));
			host.push_back(hosts.back()->name);
			ns_ok = hosts.back()->ok;
		}
		if (!ns_ok)
			return;
		std::vector<std::string> ether;
		for (int i = 0; i < ports; i++) {
			ether.push_back("--ether");
			ether.push_back("ge-0/0/" + std::to_string(i) + "=tap:" + tap + std::to_string(i));
		}
		start(kernel, ether);
	}
	~bridge_lab() { stop(); }
	int in(int i, const std::string &cmd) const { return sh("ip netns exec " + host[i] + " " + cmd); }
	std::string out(int i, const std::string &cmd) const { return run_out("ip netns exec " + host[i] + " " + cmd); }
	int rtsock(const std::string &args) const
	{
		return sh(std::string(BUILD_DIR) + "/tools/rtsock --socket " + sock + " " + args);
	}
	std::string dev(int i) const { return tap + std::to_string(i); }
	uint64_t rx_packets(int i) const
	{
		return std::stoull("0" + out(i, "cat /sys/class/net/" + dev(i) + "/statistics/rx_packets"));
	}
	std::string mac(int i) const { return out(i, "cat /sys/class/net/" + dev(i) + "/address"); }
	bool ping(int from, const char *to, int count = 3) const
	{
		return in(from, std::string("ping -c ") + std::to_string(count) + " -i 0.2 -W 2 " + to) == 0;
	}
	// Whether to answers one of up to tries pings (a loaded machine may
	// be slow to forward the first ones).
	bool reaches(int from, const char *to, int tries = 10) const
	{
		for (int i = 0; i < tries; i++)
			if (in(from, std::string("ping -c 1 -W 3 ") + to) == 0)
				return true;
		return false;
	}
	// Moves host i's TAP into its namespace and brings it up (IPv6 off).
	int host_up(int i) const
	{
		if (sh("ip netns exec " + ns + " ip link set " + dev(i) + " netns " + host[i]) != 0)
			return -1;
		in(i, "sysctl -w net.ipv6.conf.all.disable_ipv6=1");
		return in(i, "ip link set " + dev(i) + " up");
	}
};

// The bridge counters of one unit, by label ("packets received", ...),
// from debug.bridge.stats.ifl_show once debug.bridge.stats.ifl_index names it.
inline uint64_t bridge_counter(libsyscall::conn &c, const std::string &label, int nth = 0)
{
	std::vector<char> buf(16384);
	uint32_t len = (uint32_t)buf.size();
	if (tnpe2e::sysctl_io(c, "debug.bridge.stats.ifl_show", buf.data(), &len, nullptr, 0) != 0)
		return 0;
	std::string text(buf.data(), strnlen(buf.data(), len));
	size_t at = 0;
	for (int k = 0; k <= nth; k++) {
		at = text.find(" " + label + "\n", at);
		if (at == std::string::npos)
			return 0;
		if (k < nth)
			at++;
	}
	size_t start = text.rfind('\t', at);
	return start == std::string::npos ? 0 : std::stoull(text.substr(start + 1, at - start - 1));
}

inline std::string mac_text(const uint8_t *m)
{
	char b[24];
	snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	return b;
}

inline void parse_mac(const std::string &text, uint8_t *m)
{
	unsigned v[6] = {};
	sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
	for (int k = 0; k < 6; k++)
		m[k] = (uint8_t)v[k];
}

struct learnt {
	std::string mac;
	uint32_t ifl_index;
};

// The learn requests read so far on the MAC event socket.
inline std::vector<learnt> read_learns(libsyscall::conn &c, uint32_t s)
{
	std::vector<learnt> v;
	for (;;) {
		std::string data;
		std::vector<uint8_t> control;
		int e = bridge_msg::recvmsg(c, s, &data, &control, sysabi::SYS_MSG_DONTWAIT, 256, 256);
		if (e != 0)
			break;
		if (data.size() < 36 || be32dec((const uint8_t *)data.data()) != 0)
			continue;
		const auto *p = (const uint8_t *)data.data();
		for (uint32_t i = 0; i < be32dec(p + 4) && 8 + 28 * (i + 1) <= data.size(); i++)
			v.push_back({ mac_text(p + 8 + 28 * i + 20), be32dec(p + 8 + 28 * i + 4) });
	}
	return v;
}

struct switching_daemon {
	bridge_lab &L;
	l2_road road{ L };
	uint16_t vidx;
	int tagged_port;
	libsyscall::conn c;
	uint32_t events = 0;
	std::vector<std::string> macs;
	std::atomic<bool> stop{ false };
	std::mutex mu;
	std::map<std::string, uint32_t> asked;   // MAC -> unit index it was seen on
	std::thread t;

	// The hosts of the first `ports` ports; tagged_port's MAC route sends tagged.
	switching_daemon(bridge_lab &l, uint16_t v, int ports, int tagged = -1) : L(l), vidx(v), tagged_port(tagged)
	{
		using libsyscall::arg;
		std::string err;
		if (!c.connect(L.sock, err))
			return;
		libsyscall::result r = c.call(sysabi::CALL_socket, { arg::value_of(sysabi::SYS_AF_RAWIF),
			arg::value_of(sysabi::SYS_SOCK_RAW), arg::value_of(sysabi::SYS_RAWIF_PROTO_MAC_EVENT) });
		if (r.error != 0)
			return;
		events = r.rv0;
		for (int i = 0; i < ports; i++)
			macs.push_back(L.mac(i));
		t = std::thread([this] { run(); });
	}
	bool up() const { return t.joinable(); }
	void run()
	{
		while (!stop) {
			std::vector<learnt> got = read_learns(c, events);
			for (const learnt &l : got) {
				{
					std::lock_guard<std::mutex> g(mu);
					asked[l.mac] = l.ifl_index;
				}
				for (size_t i = 0; i < macs.size(); i++)
					if (l.mac == macs[i])
						install((int)i);
			}
			if (got.empty())
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
	}
	void install(int port)
	{
		uint8_t m[6];
		parse_mac(macs[port], m);
		road.mac("ge-0/0/" + std::to_string(port), vidx, m, port == tagged_port);
	}
	std::map<std::string, uint32_t> seen()
	{
		std::lock_guard<std::mutex> g(mu);
		return asked;
	}
	~switching_daemon()
	{
		stop = true;
		if (t.joinable())
			t.join();
		c.close();
	}
};

// A VLAN lab's layer 2: the layer-3 device dev (MAC mac) with unit 100 of
// family af (inet or inet6) at addr, VLAN 100 over bridged ports 0 and 1
// with dev.100 as its layer-3 unit and the device's MAC to the routing
// engine; *vidx is the VLAN's index.
inline void l3_vlan_up(bridge_lab &L, const std::string &dev, const char *mac, const std::string &af,
    const std::string &addr, uint16_t *vidx)
{
	for (int i = 0; i < 2; i++)
		ASSERT_EQ(L.rtsock("family add ge-0/0/" + std::to_string(i) + " 0 55"), 0);
	ASSERT_EQ(L.rtsock("device add " + dev + " lladdr " + mac), 0);
	ASSERT_EQ(L.rtsock("unit add " + dev + " 100"), 0);
	ASSERT_EQ(L.rtsock("family add " + dev + " 100 " + af), 0);
	ASSERT_EQ(L.rtsock("address add " + dev + " 100 " + af + " " + addr), 0);
	l2_road road(L);
	long idx = road.vlan_add("v100", 100);
	ASSERT_GT(idx, 0);
	*vidx = (uint16_t)idx;
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(road.member(i, 0, *vidx));
		ASSERT_TRUE(road.flood(i, *vidx, false));
	}
	ASSERT_TRUE(road.l3_unit(dev, 100, *vidx, 100));
	uint8_t m[6];
	parse_mac(mac, m);
	ASSERT_TRUE(road.recv_mac(*vidx, m));
}

// The IRB lab's layer 2: l3_vlan_up on the "irb" device.
inline void irb_vlan_up(bridge_lab &L, const char *irb_mac, const std::string &af, const std::string &addr,
    uint16_t *vidx)
{
	l3_vlan_up(L, "irb", irb_mac, af, addr, vidx);
}

// The index of a unit, -1 when it has none.
inline int lab_unit_index(const bridge_lab &L, const std::string &dev, int unit)
{
	std::string o = run_out(std::string(BUILD_DIR) + "/tools/rtsock --socket " + L.sock + " unit get " + dev + " " +
	    std::to_string(unit));
	size_t at = o.find(" index ");
	return at == std::string::npos ? -1 : std::stoi(o.substr(at + 7));
}

} // namespace bridge_lab_ns

#endif
