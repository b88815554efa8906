#ifndef _TESTS_E2E_KERNEL_TOOL_TEST_H_
#define _TESTS_E2E_KERNEL_TOOL_TEST_H_

// A test with its own board kernel, driven with build/tools/rtsock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

namespace rtsock_tool {

class kernel_tool_test : public ::testing::Test {
protected:
	kernel_session k{ KERNEL_BIN };
	// The tool run on this kernel's socket.
	tool_run tool(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	}
	// The same, which must succeed.
	void ok(std::vector<std::string> args)
	{
		tool_run r = tool(args);
		ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
	}
};

} // namespace rtsock_tool

#endif
