// The discard device of build/kernel through the routing socket: it has
// unit 0 only, whose one family is inet, and the unit goes after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_tool_test.h"

namespace {

using namespace rtsock_tool;

using PseudoDevices = kernel_tool_test;

TEST_F(PseudoDevices, DiscardTakesUnitZeroAndItsInetFamilyOnly)
{
	const struct {
		std::vector<std::string> req;
		bool taken;
		const char *err;   // part of the refusal's text, or ""
	} steps[] = {
		{ { "unit", "add", "dsc", "1" }, false, "Invalid argument" },
		{ { "unit", "add", "dsc", "0" }, true, "" },
		{ { "family", "add", "dsc", "0", "inet6" }, false, "" },
		{ { "family", "add", "dsc", "0", "inet" }, true, "" },
		{ { "unit", "delete", "dsc", "0" }, false, "" },
		{ { "family", "delete", "dsc", "0", "inet" }, true, "" },
		{ { "unit", "delete", "dsc", "0" }, true, "" },
	};
	for (const auto &s : steps) {
		tool_run r = tool(s.req);
		std::string what = s.req[0] + " " + s.req[1] + " " + s.req.back();
		EXPECT_EQ(r.status == 0, s.taken) << what << ": " << r.err;
		EXPECT_NE(r.err.find(s.err), std::string::npos) << what << ": " << r.err;
	}
	EXPECT_NE(tool({ "unit", "get", "dsc", "1" }).status, 0);
	EXPECT_NE(tool({ "unit", "get", "dsc", "0" }).status, 0);
}

} // namespace
