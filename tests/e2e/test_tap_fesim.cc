// The tap device's discard-sample mode as a simulated forwarding engine
// hears it: a tap unit a daemon adds through the routing socket makes the
// mode 2, its delete 0, one message each; unit 1 and any family are
// refused and send nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

struct TapFesim : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	int rtsock(std::vector<std::string> args, std::string *out = nullptr) { return rtsock_tool(std::move(args), out); }
	std::vector<std::string> mode_msgs() { return dump_records(fe.state(), { "\"discard sample\"" }); }
	std::vector<std::string> wait_msgs(size_t n)
	{
		std::vector<std::string> r;
		EXPECT_TRUE(until_ms(15000, [&] { return (r = mode_msgs()).size() >= n; })) << fe.state();
		return r;
	}
};

TEST_F(TapFesim, TapUnitsSetTheEnginesMode)
{
	ASSERT_EQ(one_engine_online(), "");
	std::string out;
	ASSERT_EQ(rtsock({ "device", "get", "tap" }, &out), 0);
	EXPECT_EQ(tool_word(out, "index"), "12") << out;
	const size_t before = mode_msgs().size();
	ASSERT_EQ(rtsock({ "unit", "add", "tap", "0" }), 0);
	std::vector<std::string> r = wait_msgs(before + 1);
	ASSERT_GE(r.size(), before + 1);
	EXPECT_NE(r[before].find("mode=2"), std::string::npos) << r[before];
	EXPECT_NE(rtsock({ "unit", "add", "tap", "1" }), 0);
	EXPECT_NE(rtsock({ "family", "add", "tap", "0", "inet" }), 0);
	ASSERT_EQ(rtsock({ "unit", "delete", "tap", "0" }), 0);
	r = wait_msgs(before + 2);
	ASSERT_GE(r.size(), before + 2);
	EXPECT_NE(r[before + 1].find("mode=0"), std::string::npos) << r[before + 1];
	EXPECT_EQ(mode_msgs().size(), before + 2);
}

} // namespace
