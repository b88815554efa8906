// The routed interface of a VLAN as a VLAN device, with Linux on the
// ports: two hosts in their own namespaces on the TAP backends of two
// bridged ports of VLAN 100, whose layer-3
// unit is vlan.100 (192.0.2.1/24), made by routing-socket requests on the
// kernel. The test plays the switching daemon through the test handles of
// build/kernel-ktestdom: it installs the MAC routes the bridge asks for,
// the route of the device's own MAC to the routing engine, and makes
// vlan.100 the VLAN's layer-3 unit.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/bridge_lab.h"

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

} // namespace vlan_dev_netns_test
