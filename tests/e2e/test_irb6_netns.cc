// IPv6 routing between a VLAN and a routed port through an IRB unit, with
// Linux on every side: two hosts on the TAP backends of two bridged ports
// of VLAN 100 (irb.100 is 2001:db8:1::1/64) and a third behind a routed
// port (2001:db8:2::1/64). The test plays the switching daemon (MAC routes
// for the hosts, the IRB's own MAC to the routing engine) and reads the
// IRB's tracking of its neighbour entries: behind which member, with which
// MAC (debug.irb.dump_mac_nhid).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/bridge_lab.h"

using namespace inet_netns;
using namespace bridge_lab_ns;
using namespace sysabi;

namespace irb6_netns_test {

constexpr int PORTS = 3;
const char *const IRB_MAC = "02:5e:00:00:06:99";

// The IRB's tracked next hops of one MAC: the member each sits behind (0
// when on no member list).
std::string mac_dump(bridge_lab &L, int irb)
{
	std::vector<char> buf(16384);
	uint32_t len = (uint32_t)buf.size();
	int32_t sel = irb;
	if (tnpe2e::sysctl_io(L.c, "debug.irb.dump_mac_nhid", nullptr, nullptr, &sel, sizeof(sel)) != 0)
		return "";
	if (tnpe2e::sysctl_io(L.c, "debug.irb.dump_mac_nhid", buf.data(), &len, nullptr, 0) != 0)
		return "";
	return std::string(buf.data(), len > 0 ? len - 1 : 0);
}

// The member of the (first) node of mac, -1 without one; on_list tells
// whether it is on a member's list.
int member_of(const std::string &dump, const std::string &mac, bool *on_list = nullptr)
{
	std::istringstream in(dump);
	for (std::string line; std::getline(in, line);) {
		if (line.find("MAC " + mac) == std::string::npos || line.find(" l2 ") == std::string::npos)
			continue;
		if (on_list != nullptr)
			*on_list = line.find("[L]") != std::string::npos;
		return std::stoi(line.substr(line.find(" l2 ") + 4));
	}
	return -1;
}

void configure(bridge_lab &L, uint16_t *vidx)
{
	ASSERT_NO_FATAL_FAILURE(irb_vlan_up(L, IRB_MAC, "inet6", "2001:db8:1::1/64", vidx));
	ASSERT_EQ(L.rtsock("family add ge-0/0/2 0 inet6"), 0);
	ASSERT_EQ(L.rtsock("address add ge-0/0/2 0 inet6 2001:db8:2::1/64"), 0);

	const char *addr[PORTS] = { "2001:db8:1::10/64", "2001:db8:1::11/64", "2001:db8:2::2/64" };
	const char *gw[PORTS] = { "2001:db8:1::1", "2001:db8:1::1", "2001:db8:2::1" };
	for (int i = 0; i < PORTS; i++) {
		ASSERT_EQ(sh("ip netns exec " + L.ns + " ip link set " + L.dev(i) + " netns " + L.host[i]), 0);
		L.in(i, "sysctl -w net.ipv6.conf.all.disable_ipv6=0");
		L.in(i, "sysctl -w net.ipv6.conf." + L.dev(i) + ".accept_dad=0");
		ASSERT_EQ(L.in(i, "ip link set " + L.dev(i) + " up"), 0);
		ASSERT_EQ(L.in(i, std::string("ip -6 addr add ") + addr[i] + " dev " + L.dev(i) + " nodad"), 0);
		ASSERT_EQ(L.in(i, std::string("ip -6 route add default via ") + gw[i]), 0);
	}
}

bool ping6(const bridge_lab &L, int from, const char *to, int count = 3)
{
	return L.in(from, std::string("ping -6 -c ") + std::to_string(count) + " -i 0.2 -W 2 " + to) == 0;
}

// Both VLAN hosts reach the routed host through irb.100 over IPv6; each
// neighbour entry of the IRB is tracked behind its own member with its
// host's MAC; a member going down takes only its neighbour off the member
// lists, and the neighbour is found behind it again once it is back.
TEST(Irb6Netns, VlanHostsRouteThroughTheIrbUnitAndAMemberDownTakesOnlyItsNeighbour)
{
	bridge_lab L("irb6-e2e", "irb6t", PORTS);
	if (!L.ns_ok)
		GTEST_SKIP() << "no network namespace here";
	ASSERT_TRUE(L.c.connected()) << slurp(L.console);
	uint16_t vidx = 0;
	ASSERT_NO_FATAL_FAILURE(configure(L, &vidx));
	switching_daemon d(L, vidx, 2);
	ASSERT_TRUE(d.up());

	ASSERT_TRUE(wait_until(20000, [&] { return ping6(L, 0, "2001:db8:2::2", 1); })) << slurp(L.console);
	ASSERT_TRUE(wait_until(20000, [&] { return ping6(L, 1, "2001:db8:2::2", 1); })) << slurp(L.console);
	EXPECT_TRUE(wait_until(20000, [&] { return ping6(L, 2, "2001:db8:1::10", 1); }));
	EXPECT_TRUE(wait_until(20000, [&] { return ping6(L, 0, "2001:db8:1::1", 1); }));

	int irb = lab_unit_index(L, "irb", 100), p0 = lab_unit_index(L, "ge-0/0/0", 0), p1 = lab_unit_index(L, "ge-0/0/1", 0);
	ASSERT_GT(irb, 0);
	ASSERT_GT(p0, 0);
	ASSERT_GT(p1, 0);
	const std::string m0 = L.mac(0), m1 = L.mac(1);
	std::string dump;
	ASSERT_TRUE(wait_until(20000, [&] {
		dump = mac_dump(L, irb);
		return member_of(dump, m0) == p0 && member_of(dump, m1) == p1;
	})) << dump;

	// Member 0 goes down: host 0's neighbour leaves the member lists, host
	// 1's stays behind its member and keeps routing.
	ASSERT_EQ(L.rtsock("unit change ge-0/0/0 0 flags 2"), 0);
	dump = mac_dump(L, irb);
	bool listed = true;
	EXPECT_EQ(member_of(dump, m1, &listed), p1) << dump;
	EXPECT_TRUE(listed) << dump;
	int was = member_of(dump, m0, &listed);
	if (was >= 0) {
		EXPECT_FALSE(listed) << dump;
	}
	EXPECT_TRUE(wait_until(20000, [&] { return ping6(L, 1, "2001:db8:2::2", 1); }));

	// Up again: host 0 routes and is found behind its member once more.
	ASSERT_EQ(L.rtsock("unit change ge-0/0/0 0 flags 0"), 0);
	EXPECT_TRUE(wait_until(20000, [&] { return ping6(L, 0, "2001:db8:2::2", 1); })) << slurp(L.console);
	EXPECT_TRUE(wait_until(30000, [&] {
		dump = mac_dump(L, irb);
		return member_of(dump, m0, &listed) == p0 && listed;
	})) << dump;
}

} // namespace irb6_netns_test
