// Cisco HDLC devices on build/kernel: a daemon gives a device the Cisco
// HDLC encapsulation through the routing socket; the device then takes
// exactly one unit, unit 0, point-to-point and up, refuses a second one
// and any other number, keeps its unit while it exists, and lets both go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/sys/abi/sysabi.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;
using namespace sysabi;

struct CiscoHdlcTool : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	int rtsock(std::vector<std::string> args, std::string *out = nullptr) { return rtsock_tool(std::move(args), out); }
	int unit(const std::string &op, unsigned u, std::vector<std::string> more = {})
	{
		std::vector<std::string> a = { "unit", op, "demux0", std::to_string(u) };
		a.insert(a.end(), more.begin(), more.end());
		return rtsock(a);
	}
};

TEST_F(CiscoHdlcTool, OneUnitZeroPointToPointAndUp)
{
	for (unsigned link : { (unsigned)IFML_CISCOHDLC, (unsigned)IFML_CISCOHDLC_TCC }) {
		SCOPED_TRACE(link);
		ASSERT_EQ(rtsock({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps",
			      std::to_string(link) }),
		    0);
		EXPECT_NE(unit("add", 1), 0);
		ASSERT_EQ(unit("add", 0), 0);
		EXPECT_NE(unit("add", 0), 0);
		std::string out;
		ASSERT_EQ(rtsock({ "unit", "get", "demux0", "0" }, &out), 0);
		EXPECT_NE(tool_word(out, "index"), "") << out;
		const unsigned long flags = std::stoul(tool_word(out, "flags"), nullptr, 0);
		EXPECT_EQ(flags & SPPP_F_P2P, SPPP_F_P2P) << out;
		EXPECT_EQ(flags & (SPPP_F_HARDDOWN | SPPP_F_LINKDOWN), 0u) << out;
		EXPECT_NE(rtsock({ "unit", "get", "demux0", "1" }, &out), 0);
		// a unit configured down and back
		ASSERT_EQ(unit("change", 0, { "flags", "0x12" }), 0);
		ASSERT_EQ(rtsock({ "unit", "get", "demux0", "0" }, &out), 0);
		EXPECT_EQ(std::stoul(tool_word(out, "flags"), nullptr, 0) & SPPP_F_DOWN, SPPP_F_DOWN) << out;
		ASSERT_EQ(unit("change", 0, { "flags", "0x10" }), 0);
		ASSERT_EQ(rtsock({ "unit", "get", "demux0", "0" }, &out), 0);
		EXPECT_EQ(std::stoul(tool_word(out, "flags"), nullptr, 0) & SPPP_F_DOWN, 0u) << out;
		EXPECT_NE(rtsock({ "device", "delete", "demux0" }), 0);
		ASSERT_EQ(unit("delete", 0), 0);
		EXPECT_NE(rtsock({ "unit", "get", "demux0", "0" }, &out), 0);
		ASSERT_EQ(rtsock({ "device", "delete", "demux0" }), 0);
	}
}

} // namespace
