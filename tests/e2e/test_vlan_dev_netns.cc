// The routed interface of a VLAN as a VLAN device, with Linux on the
// ports: two hosts in their own namespaces on the TAP backends of two
// bridged ports of VLAN 100, whose layer-3
// unit is vlan.100 (192.0.2.1/24), made by routing-socket requests on
// build/kernel. The test plays the switching daemon on the routing socket:
// it installs the MAC routes the bridge asks for, the route of the
// device's own MAC to the routing engine, and makes vlan.100 the VLAN's
// layer-3 unit.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/bridge_lab.h"
#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/inet_sockets.h"

using namespace inet_netns;
using namespace bridge_lab_ns;

namespace vlan_dev_netns_test {

constexpr int PORTS = 2;
const char *const VLAN_MAC = "02:5e:00:00:01:64";

void configure(bridge_lab &L, uint16_t *vidx)
{
	l3_vlan_up(L, "vlan", VLAN_MAC, "inet", "192.0.2.1/24", vidx);
	if (::testing::Test::HasFatalFailure())
		return;

	for (int i = 0; i < PORTS; i++) {
		ASSERT_EQ(L.host_up(i), 0) << L.dev(i);
		ASSERT_EQ(L.in(i, "ip addr add 192.0.2.1" + std::to_string(i) + "/24 dev " + L.dev(i)), 0);
	}
}

#define VLAN_LAB_UP(L, V, NAME, TAP)                                                                        \
	bridge_lab L(NAME, TAP, PORTS);                                                                     \
	if (!L.ns_ok)                                                                                       \
		GTEST_SKIP() << "no network namespace here";                                              \
	ASSERT_TRUE(L.c.connected()) << slurp(L.console);                                                   \
	uint16_t V = 0;                                                                                     \
	ASSERT_NO_FATAL_FAILURE(configure(L, &V))

// Both hosts reach the VLAN's routed interface and see its own MAC in
// their neighbour tables; with the unit down nothing answers, and up
// again it does.
TEST(VlanDevNetns, HostsOfAVlanReachItsVlanDeviceUnit)
{
	VLAN_LAB_UP(L, vidx, "vlandev-e2e", "vdt");
	switching_daemon d(L, vidx, PORTS);
	ASSERT_TRUE(d.up());

	ASSERT_TRUE(L.ping(0, "192.0.2.1")) << slurp(L.console);
	ASSERT_TRUE(L.ping(1, "192.0.2.1")) << slurp(L.console);
	EXPECT_TRUE(L.ping(0, "192.0.2.11"));
	std::string neigh = L.out(0, "ip neigh show 192.0.2.1");
	EXPECT_NE(neigh.find(VLAN_MAC), std::string::npos) << neigh;

	ASSERT_EQ(L.rtsock("unit change vlan 100 flags 2"), 0);
	EXPECT_FALSE(L.ping(0, "192.0.2.1", 1));
	ASSERT_EQ(L.rtsock("unit change vlan 100 flags 0"), 0);
	EXPECT_TRUE(L.ping(0, "192.0.2.1")) << slurp(L.console);
}

// A VLAN device's unit that is its VLAN's layer-3 unit leaves the VLAN
// when it is deleted, and the device goes once its units have.
TEST(VlanDevNetns, DeletingTheLayer3UnitLeavesTheVlanAndTheDeviceGoes)
{
	VLAN_LAB_UP(L, vidx, "vlandel-e2e", "vdd");
	EXPECT_NE(L.rtsock("device delete vlan"), 0);   // a unit is still there
	ASSERT_EQ(L.rtsock("address delete vlan 100 inet 192.0.2.1/24"), 0);
	ASSERT_EQ(L.rtsock("family delete vlan 100 inet"), 0);
	ASSERT_EQ(L.rtsock("unit delete vlan 100"), 0);
	std::string o = run_out(std::string(BUILD_DIR) + "/tools/rtsock --socket " + L.sock + " vlan get v100");
	EXPECT_NE(o.find("v100"), std::string::npos) << o;
	EXPECT_EQ(o.find("l3-ifl"), std::string::npos) << o;
	ASSERT_EQ(L.rtsock("device delete vlan"), 0);
	EXPECT_NE(L.rtsock("device get vlan"), 0);
	EXPECT_FALSE(L.ping(0, "192.0.2.1", 1));
}

// IPv6 on the same unit (2001:db8:100::1/64): its address passes
// duplicate detection (its own probe, flooded into the VLAN, does not come
// back to it), both hosts ping it and see its MAC for it, the kernel's
// own datagrams reach each host, resolving it through the VLAN first, and
// IPv4 keeps working beside it.
TEST(VlanDevNetns, HostsAndTheUnitReachEachOtherOverIpv6)
{
	VLAN_LAB_UP(L, vidx, "vlandev6-e2e", "vd6");
	ASSERT_EQ(L.rtsock("family add vlan 100 inet6"), 0);
	ASSERT_EQ(L.rtsock("address add vlan 100 inet6 2001:db8:100::1/64"), 0);
	for (int i = 0; i < PORTS; i++) {
		L.in(i, "sysctl -w net.ipv6.conf.all.disable_ipv6=0");
		L.in(i, "sysctl -w net.ipv6.conf." + L.dev(i) + ".accept_dad=0");
		ASSERT_EQ(L.in(i, "ip -6 addr add 2001:db8:100::1" + std::to_string(i) + "/64 dev " + L.dev(i) + " nodad"), 0);
	}
	switching_daemon d(L, vidx, PORTS);
	ASSERT_TRUE(d.up());

	for (int i = 0; i < PORTS; i++) {
		ASSERT_TRUE(wait_until(20000, [&] { return L.in(i, "ping -6 -c 1 -W 2 2001:db8:100::1") == 0; }))
		    << i << slurp(L.console);
		std::string neigh = L.out(i, "ip -6 neigh show 2001:db8:100::1");
		EXPECT_NE(neigh.find(VLAN_MAC), std::string::npos) << neigh;
	}
	// the kernel's own datagrams to each host
	int fd = inet_sockets::so_socket(L.c, sysabi::SYS_SOCK_DGRAM, 0, sysabi::SYS_AF_INET6);
	ASSERT_GE(fd, 0);
	for (int i = 0; i < PORTS; i++) {
		const std::string got = L.tmp.path + "/udp" + std::to_string(i);
		ASSERT_EQ(sh("ip netns exec " + L.host[i] + " timeout 30 " PYTHON3 " -c \"import socket,sys;"
		    "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM);s.bind(('::',6046));"
		    "open(sys.argv[1],'w').write(s.recv(64).decode())\" " + got + " &"), 0);
		const std::string to = "2001:db8:100::1" + std::to_string(i);
		inet_sockets::sin6 sa = inet_sockets::sin6_of(to.c_str(), 6046);
		EXPECT_TRUE(wait_until(20000, [&] {
			(void)inet_sockets::so_sendto(L.c, fd, "vlan6", &sa);
			return slurp(got) == "vlan6";
		})) << to << slurp(L.console);
	}
	inet_sockets::so_close(L.c, fd);
	EXPECT_TRUE(L.ping(0, "192.0.2.1")) << slurp(L.console);
	EXPECT_TRUE(L.ping(1, "192.0.2.10"));
}

// A datagram whose sender names vlan.100 and a host's MAC leaves through
// the unit's raw output to that MAC, with no neighbour asked for: the
// host gets it (the VLAN's bridge carries the frame from the VLAN
// device's address); a record that does not start with 1 is refused.
TEST(VlanDevNetns, ADatagramGoesToTheLinkAddressItsSenderGave)
{
	VLAN_LAB_UP(L, vidx, "vlanraw6-e2e", "vr6");
	ASSERT_EQ(L.rtsock("family add vlan 100 inet6"), 0);
	ASSERT_EQ(L.rtsock("address add vlan 100 inet6 2001:db8:100::1/64"), 0);
	L.in(0, "sysctl -w net.ipv6.conf.all.disable_ipv6=0");
	L.in(0, "sysctl -w net.ipv6.conf." + L.dev(0) + ".accept_dad=0");
	ASSERT_EQ(L.in(0, "ip -6 addr add 2001:db8:100::10/64 dev " + L.dev(0) + " nodad"), 0);
	// the host never answers neighbour discovery: only the given MAC reaches it
	L.in(0, "ip link set " + L.dev(0) + " arp off");
	switching_daemon d(L, vidx, PORTS);
	ASSERT_TRUE(d.up());
	const int unit = lab_unit_index(L, "vlan", 100);
	ASSERT_GT(unit, 0);
	std::string mac_text = L.out(0, "cat /sys/class/net/" + L.dev(0) + "/address");
	unsigned m[6] = {};
	ASSERT_EQ(sscanf(mac_text.c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]), 6) << mac_text;

	auto control = [&](uint32_t first) {
		std::vector<uint8_t> link = { 8, 18, (uint8_t)unit, (uint8_t)(unit >> 8), 0, 0, 0, 0 };
		std::vector<uint8_t> rec(72, 0);
		memcpy(rec.data(), bridge_msg::le_u32(first).data(), 4);
		for (int i = 0; i < 6; i++)
			rec[5 + i] = (uint8_t)m[i];
		return bridge_msg::cat(bridge_msg::control_rec(sysabi::SYS_IPV6_UNIT, link, 0, sysabi::SYS_IPPROTO_IPV6),
		    bridge_msg::control_rec(sysabi::SYS_IPV6_L2ADDR, rec, 0, sysabi::SYS_IPPROTO_IPV6));
	};
	const std::string got = L.tmp.path + "/raw6";
	ASSERT_EQ(sh("ip netns exec " + L.host[0] + " timeout 40 " PYTHON3 " -c \"import socket,sys;"
	    "s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM);s.bind(('::',6047));"
	    "open(sys.argv[1],'w').write(s.recv(64).decode())\" " + got + " &"), 0);
	int fd = inet_sockets::so_socket(L.c, sysabi::SYS_SOCK_DGRAM, 0, sysabi::SYS_AF_INET6);
	ASSERT_GE(fd, 0);
	inet_sockets::sin6 to = inet_sockets::sin6_of("2001:db8:100::10", 6047);
	ASSERT_EQ(inet_sockets::so_connect(L.c, fd, to), 0);
	// (the address may still be on trial at first)
	int last = -1;
	EXPECT_TRUE(wait_until(20000, [&] {
		last = bridge_msg::sendmsg(L.c, (uint32_t)fd, "raw6", control(1));
		return slurp(got) == "raw6";
	})) << last << slurp(L.console);
	EXPECT_EQ(last, 0);
	EXPECT_EQ(bridge_msg::sendmsg(L.c, (uint32_t)fd, "bad", control(2)), sysabi::SYS_EINVAL);
	inet_sockets::so_close(L.c, fd);
	std::string neigh = L.out(0, "ip -6 neigh show 2001:db8:100::1");
	EXPECT_EQ(neigh.find("lladdr"), std::string::npos) << neigh;
}

} // namespace vlan_dev_netns_test
