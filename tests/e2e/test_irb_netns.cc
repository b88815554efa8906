// Routing between a VLAN and a routed port through an IRB unit, with Linux
// on every side: two hosts in their own namespaces on the TAP backends of
// two bridged ports of VLAN 100, whose layer-3 unit is irb.100
// (192.0.2.1/24), and a third host behind a routed port (198.51.100.1/24).
// The test plays the switching daemon on build/kernel's routing socket:
// it installs the MAC routes the bridge asks for, the route of the IRB's
// own MAC to the routing engine, and makes irb.100 the VLAN's layer-3 unit.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/bridge_lab.h"

using namespace inet_netns;
using namespace bridge_lab_ns;
using namespace sysabi;
using libsyscall::arg;

namespace irb_netns_test {

constexpr int PORTS = 3;
const char *const IRB_MAC = "02:5e:00:00:00:99";

std::string arp_dump(bridge_lab &L)
{
	std::vector<char> buf(16384);
	uint32_t len = (uint32_t)buf.size();
	if (tnpe2e::sysctl_io(L.c, "net.link.ether.inet.arp_dump", buf.data(), &len, nullptr, 0) != 0)
		return "";
	return std::string(buf.data(), len);
}

// The entry of one address in the ARP dump: its seconds to expiry and the
// member it sits behind; false when there is none.
struct arp_entry {
	int expire = 0, l2 = 0;
};
bool find_entry(const std::string &dump, const std::string &addr, arp_entry *e)
{
	std::istringstream in(dump);
	for (std::string line; std::getline(in, line);) {
		if (line.rfind("Addr " + addr + " ", 0) != 0)
			continue;
		size_t x = line.find("Expire "), l = line.find("l2 ifl ");
		if (x == std::string::npos || l == std::string::npos)
			return false;
		e->expire = std::stoi(line.substr(x + 7));
		e->l2 = std::stoi(line.substr(l + 7));
		return true;
	}
	return false;
}

void configure(bridge_lab &L, uint16_t *vidx)
{
	ASSERT_NO_FATAL_FAILURE(irb_vlan_up(L, IRB_MAC, "inet", "192.0.2.1/24", vidx));
	ASSERT_EQ(L.rtsock("family add ge-0/0/2 0 inet"), 0);
	ASSERT_EQ(L.rtsock("address add ge-0/0/2 0 inet 198.51.100.1/24"), 0);

	const char *addr[PORTS] = { "192.0.2.10/24", "192.0.2.11/24", "198.51.100.2/24" };
	const char *gw[PORTS] = { "192.0.2.1", "192.0.2.1", "198.51.100.1" };
	for (int i = 0; i < PORTS; i++) {
		ASSERT_EQ(L.host_up(i), 0) << L.dev(i);
		ASSERT_EQ(L.in(i, std::string("ip addr add ") + addr[i] + " dev " + L.dev(i)), 0);
		ASSERT_EQ(L.in(i, std::string("ip route add default via ") + gw[i]), 0);
	}
}

#define IRB_LAB_UP(L, V)                                                                                    \
	bridge_lab L("irb-e2e", "irbt", PORTS);                                                             \
	if (!L.ns_ok)                                                                                       \
		GTEST_SKIP() << "no network namespace here";                                              \
	ASSERT_TRUE(L.c.connected()) << slurp(L.console);                                                   \
	uint16_t V = 0;                                                                                     \
	ASSERT_NO_FATAL_FAILURE(configure(L, &V))

// Both VLAN hosts reach the routed host through irb.100 and back, each ARP
// entry of the IRB sits behind its own member; a member going down
// re-times only the entry behind it, and the neighbour is found again.
TEST(IrbNetns, VlanHostsRouteThroughTheIrbUnitAndAMemberDownReResolvesOnlyItsNeighbour)
{
	IRB_LAB_UP(L, vidx);
	switching_daemon d(L, vidx, 2);
	ASSERT_TRUE(d.up());
	ASSERT_EQ(tnpe2e::set_u32(L.c, "net.link.ether.inet.rearp_intvl", 5), 0);

	ASSERT_TRUE(L.reaches(0, "198.51.100.2")) << slurp(L.console);
	ASSERT_TRUE(L.reaches(1, "198.51.100.2")) << slurp(L.console);
	EXPECT_TRUE(L.reaches(2, "192.0.2.10"));
	EXPECT_TRUE(L.reaches(0, "192.0.2.1"));

	int p0 = lab_unit_index(L, "ge-0/0/0", 0), p1 = lab_unit_index(L, "ge-0/0/1", 0);
	ASSERT_GT(p0, 0);
	ASSERT_GT(p1, 0);
	std::string dump = arp_dump(L);
	arp_entry e0, e1;
	ASSERT_TRUE(find_entry(dump, "192.0.2.10", &e0)) << dump;
	ASSERT_TRUE(find_entry(dump, "192.0.2.11", &e1)) << dump;
	EXPECT_EQ(e0.l2, p0) << dump;
	EXPECT_EQ(e1.l2, p1) << dump;
	ASSERT_GT(e0.expire, 10) << dump;
	ASSERT_GT(e1.expire, 10) << dump;

	// debug.irb shows each neighbour's next hop on its member's list, and
	// the IRB unit's bridge domain.
	auto irb_dump = [&](const char *name, int index) {
		std::string sel = std::to_string(index);
		if (tnpe2e::sysctl_io(L.c, name, nullptr, nullptr, sel.data(), (uint32_t)sel.size()) != 0)
			return std::string("<refused>");
		std::vector<char> buf(8192);
		uint32_t len = (uint32_t)buf.size() - 1;
		if (tnpe2e::sysctl_io(L.c, name, buf.data(), &len, nullptr, 0) != 0)
			return std::string("<unreadable>");
		return std::string(buf.data(), strnlen(buf.data(), len));
	};
	for (int l2 : { p0, p1 }) {
		const std::string list = irb_dump("debug.irb.dump_nhid", l2);
		EXPECT_EQ(list.rfind("Nexthop ID list for L2 IFL " + std::to_string(l2) + "\n", 0), 0u) << list;
		EXPECT_NE(list.find(" l2 " + std::to_string(l2) + ", bd " + std::to_string(vidx) + "\n"), std::string::npos)
		    << list;
	}
	const int irb = lab_unit_index(L, "irb", 100);
	const std::string info = irb_dump("debug.irb.dump", irb);
	EXPECT_EQ(info.rfind("irb.100 L2 BD Index " + std::to_string(vidx) + "\n", 0), 0u) << info;
	EXPECT_NE(info.find("bridge domain linked backed to ifl index " + std::to_string(irb) + "\n"), std::string::npos)
	    << info;

	// Member 0 goes down: host 0's entry loses its member and is asked for
	// again at once; host 1's stays as it was.
	ASSERT_EQ(L.rtsock("unit change ge-0/0/0 0 flags 2"), 0);
	dump = arp_dump(L);
	arp_entry a0, a1;
	ASSERT_TRUE(find_entry(dump, "192.0.2.11", &a1)) << dump;
	EXPECT_EQ(a1.l2, p1) << dump;
	EXPECT_GT(a1.expire, 10) << dump;
	if (find_entry(dump, "192.0.2.10", &a0)) {
		EXPECT_EQ(a0.l2, 0) << dump;
		// asked again: due well before host 1's entry (within the re-ARP
		// interval, read late on a loaded machine)
		EXPECT_LE(a0.expire, 10) << dump;
	}
	EXPECT_FALSE(L.ping(0, "198.51.100.2", 1));
	EXPECT_TRUE(L.reaches(1, "198.51.100.2"));

	// Up again: host 0 is resolved behind its member once more.
	ASSERT_EQ(L.rtsock("unit change ge-0/0/0 0 flags 0"), 0);
	EXPECT_TRUE(L.reaches(0, "198.51.100.2")) << slurp(L.console);
	arp_entry b0;
	for (int i = 0; i < 400 && !(find_entry(dump = arp_dump(L), "192.0.2.10", &b0) && b0.l2 == p0); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(b0.l2, p0) << dump;

	// Host 1's MAC route moves to member 0: its entry is re-timed, host 0's
	// is left alone.
	uint8_t mv[6];
	parse_mac(L.mac(1), mv);
	ASSERT_TRUE(l2_road(L).mac("ge-0/0/0", vidx, mv, false));
	dump = arp_dump(L);
	arp_entry m0, m1;
	ASSERT_TRUE(find_entry(dump, "192.0.2.10", &m0)) << dump;
	EXPECT_GT(m0.expire, 10) << dump;
	// (asked again within the re-ARP interval, read late on a loaded machine)
	if (find_entry(dump, "192.0.2.11", &m1)) {
		EXPECT_LE(m1.expire, 10) << dump;
	}
}

} // namespace irb_netns_test
