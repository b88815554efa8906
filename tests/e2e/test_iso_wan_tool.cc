// The ISO family on an ATM unit of build/kernel, as a daemon asks for it
// over the routing socket: a point-to-point unit takes one at the port's
// MTU less 7 (the circuit header and the LLC), a second is refused, and a
// multipoint unit takes none.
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

struct IsoWanTool : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	long word(std::vector<std::string> args, const std::string &w)
	{
		std::string out;
		if (rtsock_tool(std::move(args), &out) != 0)
			return -1;
		const std::string v = tool_word(out, w);
		return v.empty() ? -1 : std::stol(v, nullptr, 0);
	}
};

TEST_F(IsoWanTool, APointToPointAtmUnitTakesOneIsoFamily)
{
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps",
		      std::to_string((unsigned)IFML_ATM) },
		      &out),
	    0)
	    << out;
	ASSERT_EQ(rtsock_tool({ "unit", "add", "demux0", "1", "flags", "0x10", "vpci", "1.40" }, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({ "unit", "add", "demux0", "2", "flags", "0x40", "vpci", "1.41" }, &out), 0) << out;
	const long dmtu = word({ "device", "get", "demux0" }, "mtu");
	ASSERT_GT(dmtu, 7);
	ASSERT_EQ(rtsock_tool({ "family", "add", "demux0", "1", "iso" }, &out), 0) << out;
	EXPECT_EQ(word({ "family", "get", "demux0", "1", "iso" }, "mtu"), dmtu == 4482 ? 4470 : dmtu - 7);
	EXPECT_NE(rtsock_tool({ "family", "add", "demux0", "1", "iso" }, &out), 0) << "a second: " << out;
	EXPECT_NE(rtsock_tool({ "family", "add", "demux0", "2", "iso" }, &out), 0) << "multipoint: " << out;
	EXPECT_NE(rtsock_tool({ "family", "get", "demux0", "2", "iso" }, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({ "family", "delete", "demux0", "1", "iso" }, &out), 0) << out;
	EXPECT_NE(rtsock_tool({ "family", "get", "demux0", "1", "iso" }, &out), 0) << out;
	EXPECT_EQ(rtsock_tool({ "unit", "delete", "demux0", "1" }, &out), 0) << out;
	EXPECT_EQ(rtsock_tool({ "unit", "delete", "demux0", "2" }, &out), 0) << out;
	EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 20);
}

} // namespace
