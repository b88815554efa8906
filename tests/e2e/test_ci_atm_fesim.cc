// Container interfaces over ATM links on the board's kernel, made by a
// daemon with build/tools/rtsock and seen by a simulated forwarding
// engine: a container device "ci" of the ATM media kind, its unit, and
// ATM units of two ports joining it through their container-link
// families (59), before or after the unit exists. The engine hears each
// member join and leave and is told which members are active.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

struct CiAtmFesim : ::testing::Test, wired_kernel {
	CiAtmFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online(), "");
	}
	int rtsock(std::vector<std::string> args, std::string *out = nullptr) { return rtsock_tool(std::move(args), out); }
	void must(std::vector<std::string> cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
	}
	static long number_after(const std::string &out, const std::string &key)
	{
		size_t at = out.find(" " + key + " ");
		return at == std::string::npos ? -1 : strtol(out.c_str() + at + key.size() + 2, nullptr, 0);
	}
	long unit_index(const std::string &dev, const std::string &unit)
	{
		std::string out;
		return rtsock({ "unit", "get", dev, unit }, &out) == 0 ? number_after(out, "index") : -1;
	}
	void atm_port(const std::string &dev, const std::string &vpci)
	{
		must({ "device", "add", dev, "porttype", "107", "fpc", "255", "encaps", "8" });
		must({ "unit", "add", dev, "1", "flags", "0x10", "vpci", vpci });
	}
	void container() { must({ "device", "add", "ci0", "porttype", "108", "fpc", "255", "encaps", "8" }); }
	size_t count(const std::vector<std::string> &keys) { return lines_with(fe.state(), keys).size(); }
	bool wait_count(const std::vector<std::string> &keys, size_t n)
	{
		return until_ms(10000, [&] { return count(keys) == n; });
	}
};

// Members join when their family comes or when the unit they name does;
// each is announced once, its device told active; a member leaves with
// its family, and the unit goes only once it has no family.
TEST_F(CiAtmFesim, AtmMembersJoinAndLeaveTheContainerUnit)
{
	container();
	atm_port("demux0", "5.32");
	atm_port("demux1", "5.33");
	must({ "family", "add", "demux0", "1", "59", "bundle", "ci0.1" });
	must({ "unit", "add", "ci0", "1" });
	must({ "family", "add", "demux1", "1", "59", "bundle", "ci0.1" });
	const long u = unit_index("ci0", "1"), m0 = unit_index("demux0", "1"), m1 = unit_index("demux1", "1");
	ASSERT_GT(u, 0);
	ASSERT_GT(m0, 0);
	ASSERT_GT(m1, 0);
	const std::string bundle = "bundle=" + std::to_string(u) + " ";
	for (long m : { m0, m1 })
		EXPECT_TRUE(wait_count({ "\"IFL aggregate add\"", "index=" + std::to_string(m) + " ", bundle }, 1))
		    << m << "\n" << fe.state();
	// each member port active in the container device
	std::string out;
	ASSERT_EQ(rtsock({ "device", "get", "ci0" }, &out), 0) << out;
	const long cd = number_after(out, "index");
	for (const char *d : { "demux0", "demux1" }) {
		ASSERT_EQ(rtsock({ "device", "get", d }, &out), 0) << out;
		const long di = number_after(out, "index");
		EXPECT_TRUE(until_ms(10000, [&] {
			return count({ "\"IFD container member active\"", "index=" + std::to_string(di) + " ",
				   "bundle=" + std::to_string(cd) + " " }) >= 1;
		})) << d << "\n" << fe.state();
	}
	must({ "family", "delete", "demux1", "1", "59" });
	EXPECT_TRUE(wait_count({ "\"IFL aggregate remove\"", "index=" + std::to_string(m1) + " " }, 1)) << fe.state();
	// the unit goes from under its member, which waits and joins it again
	must({ "unit", "delete", "ci0", "1" });
	EXPECT_TRUE(wait_count({ "\"IFL aggregate remove\"", "index=" + std::to_string(m0) + " " }, 1)) << fe.state();
	must({ "unit", "add", "ci0", "1" });
	const long u2 = unit_index("ci0", "1");
	// the new unit may take the old one's index: count the member's adds
	EXPECT_TRUE(wait_count({ "\"IFL aggregate add\"", "index=" + std::to_string(m0) + " " }, 2)) << fe.state();
	EXPECT_GE(count({ "\"IFL aggregate add\"", "index=" + std::to_string(m0) + " ",
			"bundle=" + std::to_string(u2) + " " }), 1u)
	    << fe.state();
	must({ "family", "delete", "demux0", "1", "59" });
	must({ "unit", "delete", "ci0", "1" });
	must({ "device", "delete", "ci0" });
}

// A member record that does not name a unit "DEVICE.UNIT" and a
// container link on a unit that has a family already are refused; the
// kernel keeps serving.
TEST_F(CiAtmFesim, BadMemberRecordsAreRefused)
{
	container();
	atm_port("demux0", "5.32");
	must({ "unit", "add", "ci0", "1" });
	EXPECT_NE(rtsock({ "family", "add", "demux0", "1", "59", "bundle", "ci0" }), 0);
	EXPECT_NE(rtsock({ "family", "add", "demux0", "1", "59", "bundle", "ci0.x" }), 0);
	atm_port("demux1", "5.33");
	must({ "family", "add", "demux1", "1", "inet" });
	EXPECT_NE(rtsock({ "family", "add", "demux1", "1", "59", "bundle", "ci0.1" }), 0);
	must({ "family", "add", "demux0", "1", "59", "bundle", "ci0.1" });
	std::string out;
	EXPECT_EQ(rtsock({ "unit", "get", "ci0", "1" }, &out), 0) << out;
}

// Minimum links up to the widest bundle and a minimum bandwidth up to
// the largest a bundle may have are taken; one more of either is refused
// and the container keeps its settings. The media kind of a container
// with a unit does not change.
TEST_F(CiAtmFesim, ThresholdsAndMediaKindChanges)
{
	container();
	struct {
		std::vector<std::string> opt;
		bool ok;
	} rows[] = {
		{ { "min-links", "64" }, true },
		{ { "min-links", "65" }, false },
		{ { "min-bandwidth", "6400000000000" }, true },
		{ { "min-bandwidth", "6400000000001" }, false },
	};
	for (auto &r : rows) {
		std::vector<std::string> cmd = { "device", "change", "ci0", "porttype", "108", "fpc", "255", "encaps", "8" };
		cmd.insert(cmd.end(), r.opt.begin(), r.opt.end());
		EXPECT_EQ(rtsock(cmd) == 0, r.ok) << r.opt[0] << " " << r.opt[1];
	}
	must({ "unit", "add", "ci0", "1" });
	must({ "unit", "add", "ci0", "2" });
	EXPECT_NE(rtsock({ "device", "change", "ci0", "porttype", "108", "fpc", "255", "encaps", "22" }), 0);
	must({ "device", "change", "ci0", "porttype", "108", "fpc", "255", "encaps", "8" });
}

// A cell-relay port unit (encapsulation 32 without a circuit) is the
// board driver's own: taken and deleted. A VLAN cross-connect unit needs a
// node the board's driver never enters: refused, and nothing stays.
TEST_F(CiAtmFesim, CellRelayAndVlanUnitsOnTheBoardsPorts)
{
	must({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", "8" });
	must({ "unit", "add", "demux0", "2", "encaps", "32" });
	must({ "unit", "delete", "demux0", "2" });
	EXPECT_NE(rtsock({ "unit", "add", "demux0", "3", "flags", "0x10", "encaps", "72", "vpci", "5.40", "vc-info",
			  std::string(320, '0') }),
	    0);
	EXPECT_NE(rtsock({ "unit", "get", "demux0", "3" }), 0);
}

// The internal unit 32767 needs the ILMI circuit's address; its
// information's ILMI flag opens the circuit (VPI 0, VCI 16), a change
// that clears it closes it and one that sets it opens it again; the
// address's circuit cannot change.
TEST_F(CiAtmFesim, TheIlmiCircuitOfTheInternalUnit)
{
	must({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", "8" });
	const std::string on = "02" + std::string(318, '0'), off = std::string(320, '0');
	EXPECT_NE(rtsock({ "unit", "add", "demux0", "32767", "flags", "0x40" }), 0);
	must({ "unit", "add", "demux0", "32767", "flags", "0x40", "vpci", "0.16", "vc-info", on });
	EXPECT_EQ(rtsock({ "circuit", "get", "demux0", "32767", "0.16" }), 0);
	must({ "unit", "change", "demux0", "32767", "flags", "0x40", "vpci", "0.16", "vc-info", off });
	EXPECT_NE(rtsock({ "circuit", "get", "demux0", "32767", "0.16" }), 0);
	must({ "unit", "change", "demux0", "32767", "flags", "0x40", "vpci", "0.16", "vc-info", on });
	EXPECT_EQ(rtsock({ "circuit", "get", "demux0", "32767", "0.16" }), 0);
	EXPECT_NE(rtsock({ "unit", "change", "demux0", "32767", "flags", "0x40", "vpci", "0.17", "vc-info", on }), 0);
	must({ "unit", "delete", "demux0", "32767" });
	EXPECT_NE(rtsock({ "unit", "get", "demux0", "32767" }), 0);
	must({ "device", "delete", "demux0" });
}

} // namespace
