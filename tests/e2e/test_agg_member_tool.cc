// Bundle member families on the board's kernel, driven with
// build/tools/rtsock: a family 45 whose link-level record names a bundle
// unit reaches the kernel's member-family code, which refuses a unit that
// is no bundle and a unit that has a family already, and keeps a member
// whose bundle is not made yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

namespace {

using namespace rtsock_tool;

class AggMemberTool : public ::testing::Test {
protected:
	kernel_session k{ KERNEL_BIN };
	tool_run tool(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	}
};

TEST_F(AggMemberTool, MemberFamiliesNameTheirBundle)
{
	for (const char *dev : { "ge-0/0/4", "ge-0/0/5" }) {
		ASSERT_EQ(tool({ "device", "add", dev, "lladdr", "00:00:5e:00:53:04", "link", "up" }).status, 0);
		tool_run r = tool({ "unit", "add", dev, "0" });
		ASSERT_EQ(r.status, 0) << dev << ": " << r.err;
	}
	ASSERT_EQ(tool({ "family", "add", "ge-0/0/4", "0", "inet" }).status, 0);
	// A plain Ethernet unit is no bundle.
	tool_run r = tool({ "family", "add", "ge-0/0/5", "0", "45", "bundle", "ge-0/0/4.0" });
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
	// A name the tool cannot carry.
	EXPECT_NE(tool({ "family", "add", "ge-0/0/5", "0", "45", "bundle", "a-name-of-nineteen." }).status, 0);
	// A unit already with a family.
	EXPECT_NE(tool({ "family", "add", "ge-0/0/4", "0", "45", "bundle", "ae0.0" }).status, 0);
	// A bundle not made yet: the member family stays, out of any bundle.
	r = tool({ "family", "add", "ge-0/0/5", "0", "45", "bundle", "ae0.0" });
	ASSERT_EQ(r.status, 0) << r.err;
	r = tool({ "family", "delete", "ge-0/0/5", "0", "45" });
	EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
