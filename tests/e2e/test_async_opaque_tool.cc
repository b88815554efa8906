// Asynchronous opaque requests through the routing socket of a running
// kernel: a waiting query no engine serves answered with the empty reply,
// one nobody waits for, the kernel's own subtype, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/rtsock_tool_test.h"

namespace {

class AsyncOpaqueTool : public rtsock_tool_test {
protected:
	// The index of a device the kernel has: the loopback's, as the device
	// listing shows it.
	std::string loopback_index()
	{
		rtsock_tool::tool_run r = tool({ "device", "get", "lo0" });
		size_t at = r.out.find("index ");
		if (r.status != 0 || at == std::string::npos)
			return "";
		at += 6;
		return r.out.substr(at, r.out.find_first_not_of("0123456789", at) - at);
	}
};

TEST_F(AsyncOpaqueTool, QueriesAndRefusals)
{
	std::string lo = loopback_index();
	ASSERT_FALSE(lo.empty());
	run_steps({
	    // No engine serves the device: the waiting query gets the empty answer.
	    { { "async", "get", "5", lo, "wait", "echo", "7", "data", "0a0b0c" }, 0,
		"async op 4 subtype 5 length 44 status 0 echo 7 data-length 0" },
	    { { "async", "add", "11", lo }, 0, "" },
	    // Subtype 10 is the kernel's own (no handler here: answered all the same).
	    { { "async", "get", "10", lo }, 0, "" },
	    { { "async", "get", "20", lo }, 1, "EOPNOTSUPP" },
	    { { "async", "get", "5", "32000" }, 1, "ENOENT" },
	});
}

TEST_F(AsyncOpaqueTool, SocketReplicationIsNotServed)
{
	std::vector<uint8_t> m(40, 0);
	m[4] = 98;
	m[5] = 80;
	m[6] = 4;
	m[8] = 40;
	m[20] = 32;
	m[28] = 8;
	rtsock_tool::tool_run r = raw(m);
	EXPECT_NE(r.err.find("EOPNOTSUPP"), std::string::npos) << r.err;
}

} // namespace
