// Unit point changes on build/kernel through build/tools/rtsock: the
// engines' cross-connect status (TLV 82) of an Ethernet port's units, and
// a request block whose other TLVs are no point change.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"

namespace unit_pointchange_test {

using namespace tnpe2e;
using namespace fesime2e;

struct UnitPointChange : ::testing::Test, wired_kernel {
	UnitPointChange() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }
	// The unit's flag word as rtsock prints it.
	unsigned long flags(const std::string &unit)
	{
		std::string out;
		if (rtsock_line("unit get ge-0/0/6 " + unit, &out) != 0)
			return ~0ul;
		return std::stoul(tool_word(" " + out + " ", "flags"), nullptr, 16);
	}
};

// One status entry {type 1, status}, little-endian.
std::string ccc_tlv(int status) { return "tlv 82:0100" + std::string(status ? "0100" : "0000"); }

// The status sets and clears the cross-connect flag (0x1000) of the
// port's cross-connect units (the port's default encapsulation, 14, is
// one); a unit of encapsulation 1 refuses it, and a TLV of the unit's
// configuration sent with a point change changes nothing.
TEST_F(UnitPointChange, TheCrossConnectStatusReachesThePortsCrossConnectUnits)
{
	ASSERT_EQ(rtsock_line("device add ge-0/0/6 encaps 1 lladdr 00:00:5e:00:53:41"), 0);
	ASSERT_EQ(rtsock_line("unit add ge-0/0/6 30 vlan 30 encaps 27"), 0);
	ASSERT_EQ(flags("30") & 0x1000, 0ul);
	std::string out;
	ASSERT_EQ(rtsock_line("unit change ge-0/0/6 30 vlan 30 encaps 27 pointchange " + ccc_tlv(1), &out), 0) << out;
	EXPECT_EQ(flags("30") & 0x1000, 0x1000ul);
	ASSERT_EQ(rtsock_line("unit change ge-0/0/6 30 vlan 30 encaps 27 pointchange " + ccc_tlv(0)), 0);
	EXPECT_EQ(flags("30") & 0x1000, 0ul);

	ASSERT_EQ(rtsock_line("unit add ge-0/0/6 31 vlan 31 encaps 1"), 0);
	EXPECT_NE(rtsock_line("unit change ge-0/0/6 31 vlan 31 encaps 1 pointchange " + ccc_tlv(1)), 0);
	EXPECT_EQ(flags("31") & 0x1000, 0ul);
	// The unit's accepted-source list rides along unread.
	const std::string one_mac = "0100000002005e005301" + std::string(108, '0');
	EXPECT_EQ(rtsock_line("unit change ge-0/0/6 31 vlan 31 encaps 1 pointchange tlv 105:" + one_mac), 0);
}

} // namespace unit_pointchange_test

namespace unit_pointchange_test {

struct VlanPeerMac : ::testing::Test, wired_kernel {
	VlanPeerMac() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }
};

// The peer chassis's addresses a daemon hands a VLAN unit, in its add and
// by point change, join and leave the unit's filter list.
TEST_F(VlanPeerMac, PeerAddressesJoinAndLeaveTheUnitsFilters)
{
	ASSERT_EQ(rtsock_line("device add vlan lladdr 00:00:5e:00:53:42"), 0);
	std::string out;
	ASSERT_EQ(rtsock_line("unit add vlan 100 peer-mac 1,02:00:5e:00:53:07", &out), 0) << out;
	const std::string peer = "02:00:5e:00:53:07/48";
	ASSERT_EQ(rtsock_line("unit get vlan 100", &out), 0);
	EXPECT_NE(tool_word(" " + out + " ", "ea-filter").find(peer), std::string::npos) << out;
	// An operation other than 1 and 3 is ignored.
	ASSERT_EQ(rtsock_line("unit change vlan 100 pointchange peer-mac 2,02:00:5e:00:53:07", &out), 0) << out;
	ASSERT_EQ(rtsock_line("unit get vlan 100", &out), 0);
	EXPECT_NE(tool_word(" " + out + " ", "ea-filter").find(peer), std::string::npos) << out;
	ASSERT_EQ(rtsock_line("unit change vlan 100 pointchange peer-mac 3,02:00:5e:00:53:07", &out), 0) << out;
	ASSERT_EQ(rtsock_line("unit get vlan 100", &out), 0);
	EXPECT_EQ(tool_word(" " + out + " ", "ea-filter").find(peer), std::string::npos) << out;
}

} // namespace unit_pointchange_test
