// Redundant logical-tunnel bundles on the board's kernel, driven with
// build/tools/rtsock while a simulated forwarding engine reads what it is
// sent: the bundle is made on the pseudo card, its units are logical
// tunnel units, and the units of two logical tunnel devices join a bundle
// unit through their container family (59), whichever of the two comes
// first. The engine hears each join and leave (IF Management 87 and 88).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace rlt_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

// Two logical tunnel devices on the tunnel cards of FPC 0.
const std::vector<std::string> LT = { "lt-0/1/0", "lt-0/2/0" };

struct RltFesim : ::testing::Test, wired_kernel {
	RltFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online({ "--resolve-file", requests_file() }), "");
		for (int pic = 1; pic <= 2; pic++)
			must({ "card", "add", "index", std::to_string(pic), "type", "0", "state", "1" });
		for (size_t i = 0; i < LT.size(); i++) {
			must({ "device", "add", LT[i], "lladdr", "00:00:5e:00:53:3" + std::to_string(i), "porttype", "13", "fpc",
			    "0", "pic", std::to_string(i + 1) });
			// a member pair on each device: units 1 and 2 are each other's peers
			must({ "unit", "add", LT[i], "1", "encaps", "14", "lt-peer", "2" });
			must({ "unit", "add", LT[i], "2", "encaps", "14", "lt-peer", "1" });
		}
		must({ "device", "add", "rlt0", "porttype", "190", "fpc", "255", "lladdr", "00:00:5e:00:53:50" });
	}
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
	}
	static std::string word_after(const std::string &out, const std::string &key)
	{
		size_t at = out.find(" " + key + " ");
		if (at == std::string::npos)
			return "";
		at += key.size() + 2;
		return out.substr(at, out.find_first_of(" \n", at) - at);
	}
	std::string unit_index(const std::string &dev, const std::string &unit)
	{
		std::string out;
		rtsock_tool({ "unit", "get", dev, unit }, &out);
		return word_after(out, "index");
	}
	// The engine's join (87) or leave (88) records of a member in a bundle unit.
	size_t records(const std::string &what, const std::string &bundle, const std::string &member)
	{
		return dump_records(fe.state(), { "\"" + what + "\"", " index=" + member + " ", " bundle=" + bundle + " " })
		    .size();
	}
	bool engine_has(const std::string &what, const std::string &bundle, const std::string &member, size_t n = 1)
	{
		return until_ms(15000, [&] { return records(what, bundle, member) >= n; });
	}
	void rlt_units()
	{
		must({ "unit", "add", "rlt0", "0", "encaps", "14", "lt-peer", "1" });
		must({ "unit", "add", "rlt0", "1", "encaps", "14", "lt-peer", "0" });
	}
	void members(const std::string &unit, const std::string &bundle)
	{
		for (size_t i = 0; i < LT.size(); i++)
			must({ "family", "add", LT[i], unit, "59", "bundle", bundle, "lp-role", i == 0 ? "1" : "0" });
	}
	std::string state() { return tail_of(fe.state(), 30) + "\n" + tail_of(k.console(), 20); }
};

// Bundle units first: each member that names one joins it, and the
// engine is told of each member of each unit; a member family that goes
// takes its member out, and it can come back.
TEST_F(RltFesim, MembersJoinTheirBundleUnitsAndTheEngineHearsIt)
{
	rlt_units();
	members("1", "rlt0.0");
	members("2", "rlt0.1");
	const std::string b0 = unit_index("rlt0", "0"), b1 = unit_index("rlt0", "1");
	ASSERT_FALSE(b0.empty());
	for (const std::string &d : LT) {
		EXPECT_TRUE(engine_has("IFL aggregate add", b0, unit_index(d, "1"))) << d << "\n" << state();
		EXPECT_TRUE(engine_has("IFL aggregate add", b1, unit_index(d, "2"))) << d << "\n" << state();
	}
	// a member of one bundle unit is not told as a member of the other
	EXPECT_EQ(records("IFL aggregate add", b1, unit_index(LT[0], "1")), 0u) << state();

	const std::string m = unit_index(LT[1], "1");
	must({ "family", "delete", LT[1], "1", "59" });
	EXPECT_TRUE(engine_has("IFL aggregate remove", b0, m)) << state();
	EXPECT_EQ(records("IFL aggregate remove", b0, unit_index(LT[0], "1")), 0u) << state();
	must({ "family", "add", LT[1], "1", "59", "bundle", "rlt0.0" });
	EXPECT_TRUE(engine_has("IFL aggregate add", b0, m, 2)) << state();
}

// Members first: they wait for the bundle unit and join when it is made.
// A bundle unit that still has a family cannot go; one without goes, and
// its members leave it first.
TEST_F(RltFesim, WaitingMembersJoinWhenTheBundleUnitComes)
{
	members("1", "rlt0.0");
	members("2", "rlt0.1");
	rlt_units();
	const std::string b0 = unit_index("rlt0", "0");
	const std::string m0 = unit_index(LT[0], "1"), m1 = unit_index(LT[1], "1");
	EXPECT_TRUE(engine_has("IFL aggregate add", b0, m0)) << state();
	EXPECT_TRUE(engine_has("IFL aggregate add", b0, m1)) << state();

	must({ "family", "add", "rlt0", "0", "inet" });
	std::string out;
	EXPECT_NE(rtsock_tool({ "unit", "delete", "rlt0", "0" }, &out), 0) << out;
	EXPECT_FALSE(unit_index("rlt0", "0").empty());
	must({ "family", "delete", "rlt0", "0", "inet" });
	must({ "unit", "delete", "rlt0", "0" });
	EXPECT_TRUE(engine_has("IFL aggregate remove", b0, m0)) << state();
	EXPECT_TRUE(engine_has("IFL aggregate remove", b0, m1)) << state();
	// the families stay and join the unit made again
	must({ "unit", "add", "rlt0", "0", "encaps", "14", "lt-peer", "1" });
	const std::string again = unit_index("rlt0", "0");
	EXPECT_TRUE(engine_has("IFL aggregate add", again, m0, again == b0 ? 2 : 1)) << state();
}

// The engine hears the members' next-hop weights (IF Management 182) as
// they join and as link protection changes: the active member (the one
// whose family made it so) weighs 10, the standby 10 as well without
// link protection and 100 with it.
TEST_F(RltFesim, MemberWeightsFollowLinkProtection)
{
	rlt_units();
	members("1", "rlt0.0");
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "get", "rlt0" }, &out), 0) << out;
	const std::string bundle = word_after(out, "index");
	std::vector<std::string> dev;
	for (const std::string &d : LT) {
		ASSERT_EQ(rtsock_tool({ "device", "get", d }, &out), 0) << out;
		dev.push_back(word_after(out, "index"));
	}
	const auto weights = [&](const std::string &w) {
		return until_ms(15000, [&] {
			return !dump_records(fe.state(), { "\"IFD member weights\"", " index=" + bundle + " ", " weights=" + w + " " })
			            .empty();
		});
	};
	EXPECT_TRUE(weights(dev[0] + ":10:64," + dev[1] + ":10:64")) << state();
	std::string lp(2 * 168, '0');
	lp[2 * 8 + 1] = '1';
	lp[2 * 9 + 1] = '1';
	must({ "device", "change", "rlt0", "tlv", "70:" + lp });
	EXPECT_TRUE(weights(dev[0] + ":10:64," + dev[1] + ":100:64")) << state();
	// a member that leaves is weighed no more
	must({ "family", "delete", LT[0], "1", "59" });
	EXPECT_TRUE(weights(dev[1] + ":100:64")) << state();
}

// The bundle's items: link protection (70) and the redundancy state (324)
// are kept and in its device information; a bundle device is made only of
// port type 190 on the pseudo card, with an Ethernet address.
TEST_F(RltFesim, TheBundleKeepsItsItemsAndRefusesBadAdds)
{
	std::string lp(2 * 168, '0');
	lp[2 * 8 + 1] = '3';   // minimum links 3
	lp[2 * 9 + 1] = '1';   // link protection
	must({ "device", "change", "rlt0", "tlv", "70:" + lp });
	must({ "device", "change", "rlt0", "tlv", "324:02" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "get", "rlt0" }, &out), 0) << out;
	EXPECT_NE(out.find("324=2"), std::string::npos) << out;
	EXPECT_NE(out.find("70=1:"), std::string::npos) << out;
	const struct {
		std::vector<std::string> add;
		const char *log;
	} bad[] = {
		{ { "device", "add", "rlt1", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:51" },
		    "Invalid port type 29. Only IFDP_RLT is allowed" },
		{ { "device", "add", "rlt1", "porttype", "190", "fpc", "3", "lladdr", "00:00:5e:00:53:51" },
		    "Add attempted with bad nic 3" },
		{ { "device", "add", "rlt1", "porttype", "190", "fpc", "255" }, "Improper sockaddr_dl" },
	};
	for (const auto &c : bad) {
		EXPECT_NE(rtsock_tool(c.add, &out), 0) << c.log << ": " << out;
		EXPECT_TRUE(until_ms(5000, [&] { return k.console().find(c.log) != std::string::npos; }))
		    << c.log << "\n" << tail_of(k.console(), 20);
	}
	EXPECT_NE(rtsock_tool({ "device", "get", "rlt1" }, &out), 0) << out;
}

} // namespace rlt_fesim_test
