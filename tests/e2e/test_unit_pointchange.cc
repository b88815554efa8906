// Unit point changes on build/kernel through build/tools/rtsock: the
// engines' cross-connect status (TLV 82) of an Ethernet port's units, a
// request block whose other TLVs are no point change, and the SNMP id a
// device's and a unit's changed-field mask asks for.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/stats_fesim.h"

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

namespace unit_pointchange_test {

struct SnmpPointChange : ::testing::Test, statse2e::stats_fesim {
	SnmpPointChange() : stats_fesim(KERNEL_BIN) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }
	// The object's SNMP id as rtsock prints it (0: none).
	long long snmp(const std::vector<std::string> &get)
	{
		std::string out;
		if (rtsock(get, &out) != 0)
			return -1;
		long long v = word(out, "snmp");
		return v < 0 ? 0 : v;
	}
	// Whether some engine was told the id by the message of that name.
	bool told(const std::string &name, long long id)
	{
		return until_ms(10000, [&] {
			return !dump_records(fe.state(), { "\"" + name + "\"", " snmp=" + std::to_string(id) + " " }).empty();
		});
	}
};

// The point change's changed-field mask: 0x20 asks for the SNMP id, which
// the SNMP daemon (sender 7) sets on a device and a unit and the engines
// hear; another sender's id is not taken, an id held by another object
// ends the change with nothing done, a different id over a set one is
// refused, the SNMP daemon's 0 clears it, a field no handler knows is
// refused.
TEST_F(SnmpPointChange, TheSnmpDaemonsIdReachesTheObjectAndTheEngines)
{
	ASSERT_NO_FATAL_FAILURE(engines_up());
	ASSERT_EQ(rtsock({ "device", "add", "ge-0/0/6", "lladdr", "00:00:5e:00:53:43" }), 0);
	ASSERT_EQ(rtsock({ "unit", "add", "ge-0/0/6", "0" }), 0);
	const std::vector<std::string> dev_get = { "device", "get", "ge-0/0/6" }, unit_get = { "unit", "get", "ge-0/0/6", "0" };
	auto dev_pc = [&](const std::string &fields, long long id, int sender) {
		return rtsock({ "device", "change", "ge-0/0/6", "pointchange", "pc-fields", fields, "snmp-id",
		    std::to_string(id), "sender", std::to_string(sender) });
	};
	auto unit_pc = [&](const std::string &fields, long long id, int sender) {
		return rtsock({ "unit", "change", "ge-0/0/6", "0", "pointchange", "pc-fields", fields, "snmp-id",
		    std::to_string(id), "sender", std::to_string(sender) });
	};
	ASSERT_EQ(snmp(dev_get), 0);

	EXPECT_EQ(dev_pc("0x20", 501, 3), 0);
	EXPECT_EQ(snmp(dev_get), 0);
	ASSERT_EQ(dev_pc("0x20", 501, 7), 0);
	EXPECT_EQ(snmp(dev_get), 501);
	EXPECT_TRUE(told("IFD snmp update", 501)) << fe.state();

	// The device's id is taken: the unit's change ends with nothing done.
	EXPECT_EQ(unit_pc("0x20", 501, 7), 0);
	EXPECT_EQ(snmp(unit_get), 0);
	ASSERT_EQ(unit_pc("0x20", 502, 7), 0);
	EXPECT_EQ(snmp(unit_get), 502);
	EXPECT_TRUE(told("IFL snmp update", 502)) << fe.state();

	struct {
		const char *what;
		bool unit;
		const char *fields;
		long long id;
		int sender;
		bool ok;
		long long after;
	} cases[] = {
		{ "another id over the unit's", true, "0x20", 503, 7, false, 502 },
		{ "a field without a handler", false, "0x40", 0, 7, false, 501 },
		{ "the chassis daemon's 0", false, "0x20", 0, 12, true, 501 },
		{ "the SNMP daemon's 0", false, "0x20", 0, 7, true, 0 },
		{ "a new id after the clear", false, "0x20", 504, 12, true, 504 },
	};
	for (const auto &c : cases) {
		int rc = c.unit ? unit_pc(c.fields, c.id, c.sender) : dev_pc(c.fields, c.id, c.sender);
		EXPECT_EQ(rc == 0, c.ok) << c.what;
		EXPECT_EQ(snmp(c.unit ? unit_get : dev_get), c.after) << c.what;
	}
	EXPECT_TRUE(told("IFD snmp update", 504)) << fe.state();
}

} // namespace unit_pointchange_test
