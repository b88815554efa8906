// The multilink PPP family (43) of a PPP member link on build/kernel, as a
// daemon asks for it over the routing socket: the link names its bundle
// unit in a record of type 108 and takes the family (the bundle may come
// later: no bundle device is loaded on this board); one family per link; a
// record too short for the multilink option is refused and leaves
// nothing; a Cisco HDLC unit takes no such family; the delete frees the
// link again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/sys/abi/sysabi.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace sysabi;

struct SpppMlLinkTool : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	int rtsock(std::vector<std::string> args, std::string *out = nullptr) { return rtsock_tool(std::move(args), out); }
	void device(const char *name, uint8_t link)
	{
		ASSERT_EQ(rtsock({ "device", "add", name, "porttype", "107", "fpc", "255", "encaps",
			      std::to_string((unsigned)link), "mtu", "4474" }),
		    0);
		ASSERT_EQ(rtsock({ "unit", "add", name, "0" }), 0);
	}
};

TEST_F(SpppMlLinkTool, APppLinkTakesTheMultilinkFamilyNamingItsBundle)
{
	device("demux0", IFML_PPP);
	std::string out;
	EXPECT_NE(rtsock({ "family", "add", "demux0", "0", "43", "mlbundle", "ls-0/0/0.0", "mlrecord", "94" }, &out), 0)
	    << out;
	EXPECT_NE(rtsock({ "family", "get", "demux0", "0", "43" }), 0);
	EXPECT_NE(rtsock({ "family", "add", "demux0", "0", "43" }, &out), 0) << "no record: " << out;
	ASSERT_EQ(rtsock({ "family", "add", "demux0", "0", "43", "mlbundle", "ls-0/0/0.0" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "get", "demux0", "0", "43" }, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "mtu"), "4470") << out;
	EXPECT_NE(rtsock({ "family", "add", "demux0", "0", "43", "mlbundle", "ls-0/0/0.0" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "delete", "demux0", "0", "43" }, &out), 0) << out;
	EXPECT_NE(rtsock({ "family", "get", "demux0", "0", "43" }), 0);
	ASSERT_EQ(rtsock({ "family", "add", "demux0", "0", "43", "mlbundle", "ls-0/0/0.0" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "delete", "demux0", "0", "43" }, &out), 0) << out;

	device("demux1", IFML_CISCOHDLC);
	EXPECT_NE(rtsock({ "family", "add", "demux1", "0", "43", "mlbundle", "ls-0/0/0.0" }, &out), 0) << out;
	EXPECT_NE(rtsock({ "family", "get", "demux1", "0", "43" }), 0);
}

} // namespace
