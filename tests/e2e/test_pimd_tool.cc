// PIM decapsulation units made with build/tools/rtsock on a running
// build/kernel: each family names the unit's one decapsulation next hop
// ({5, 0, index}), the index a backup makes its own under.
#include <string>

#include "tests/e2e/rtsock_tool_test.h"

namespace {

using namespace rtsock_tool;

class PimdTool : public rtsock_tool_test {};

// The objects field of a family's answer ("TYPE:ID:VALUE,...").
std::string objs_of(const std::string &out)
{
	const size_t at = out.find(" objs ");
	return at == std::string::npos ? "" : out.substr(at + 6, out.find(' ', at + 6) - at - 6);
}

TEST_F(PimdTool, FamiliesNameTheUnitsDecapsulationNextHop)
{
	run_steps({
		{ { "unit", "add", "pimd", "0", "tunnel-addr",
		      "2012010000000000830010041002000000000000000000000000000000000000" },
		    0, "" },
		{ { "family", "add", "pimd", "0", "inet" }, 0, "" },
		{ { "family", "add", "pimd", "0", "inet6" }, 0, "" },
	});
	const tool_run v4 = tool({ "family", "get", "pimd", "0", "inet" });
	const tool_run v6 = tool({ "family", "get", "pimd", "0", "inet6" });
	ASSERT_EQ(v4.status, 0) << v4.err;
	ASSERT_EQ(v6.status, 0) << v6.err;
	const std::string o = objs_of(v4.out);
	ASSERT_EQ(o.rfind("5:0:", 0), 0u) << v4.out;
	EXPECT_GT(std::stoul(o.substr(4)), 0ul) << v4.out;
	// one next hop for the unit: the second family names the same
	EXPECT_EQ(objs_of(v6.out), o) << v6.out;
	run_steps({
		{ { "family", "delete", "pimd", "0", "inet6" }, 0, "" },
		{ { "family", "delete", "pimd", "0", "inet" }, 0, "" },
		{ { "unit", "delete", "pimd", "0" }, 0, "" },
	});
}

} // namespace
