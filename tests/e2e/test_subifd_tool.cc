// A device under a dialer on build/kernel: a daemon gives a device
// encapsulation 57 or 58 through the routing socket; the device then takes
// exactly one unit, unit 0, refuses any other and a second unit 0, keeps
// of the request's flags only those such a unit takes on a master, keeps
// its device while the unit exists and lets both go.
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

struct SubIfdTool : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	int rtsock(std::vector<std::string> args, std::string *out = nullptr) { return rtsock_tool(std::move(args), out); }
	int unit(const std::string &op, unsigned u, std::vector<std::string> more = {})
	{
		std::vector<std::string> a = { "unit", op, "demux0", std::to_string(u) };
		a.insert(a.end(), more.begin(), more.end());
		return rtsock(a);
	}
	unsigned long flags_of(unsigned u)
	{
		std::string out;
		if (rtsock({ "unit", "get", "demux0", std::to_string(u) }, &out) != 0)
			return ~0ul;
		return std::stoul(tool_word(out, "flags"), nullptr, 0);
	}
};

TEST_F(SubIfdTool, OneUnitZeroWithTheFlagsItTakes)
{
	for (unsigned encaps : { (unsigned)IFML_SUBIFD, (unsigned)IFML_SUBIFD_ALT }) {
		SCOPED_TRACE(encaps);
		ASSERT_EQ(rtsock({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps",
			      std::to_string(encaps) }),
		    0);
		EXPECT_NE(unit("add", 1, { "flags", "0x10" }), 0);
		// bit 5 never stays, bit 3 only on a replica
		ASSERT_EQ(unit("add", 0, { "flags", "0x38" }), 0);
		EXPECT_NE(unit("add", 0, { "flags", "0x10" }), 0);
		std::string out;
		ASSERT_EQ(rtsock({ "unit", "get", "demux0", "0" }, &out), 0);
		EXPECT_NE(tool_word(out, "index"), "") << out;
		EXPECT_EQ(flags_of(0) & 0x38, 0x10ul) << out;
		EXPECT_NE(rtsock({ "unit", "get", "demux0", "1" }, &out), 0);
		ASSERT_EQ(unit("change", 0, { "flags", "0x14" }), 0);
		EXPECT_EQ(flags_of(0) & 0x3c, 0x14ul);
		EXPECT_NE(rtsock({ "device", "delete", "demux0" }), 0);
		ASSERT_EQ(unit("delete", 0), 0);
		EXPECT_NE(rtsock({ "unit", "get", "demux0", "0" }, &out), 0);
		ASSERT_EQ(rtsock({ "device", "delete", "demux0" }), 0);
	}
}

} // namespace
