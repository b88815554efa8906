// The ISO family on Frame Relay units of build/kernel, as a daemon asks for
// it over the routing socket: on a point-to-point unit its MTU is the
// device's under the link overhead, a second one is refused, so is one
// whose MTU does not fit with the header and one on a multipoint unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace fr_families_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

struct FrFamiliesFesim : ::testing::Test, wired_kernel {
	FrFamiliesFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		// unit 1 point-to-point on DLCI 22, unit 2 multipoint
		must({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", "5", "link", "up" });
		must({ "unit", "add", "demux0", "1", "flags", "0x10", "dlci", "0461" });
		must({ "unit", "add", "demux0", "2", "flags", "0x40" });
	}
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
	}
};

TEST_F(FrFamiliesFesim, IsoFamilyOnPointToPointUnitsOnly)
{
	must({ "family", "add", "demux0", "1", "iso" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "get", "demux0" }, &out), 0) << out;
	const long dmtu = std::stol(tool_word(out, "mtu"));
	ASSERT_EQ(rtsock_tool({ "family", "get", "demux0", "1", "iso" }, &out), 0) << out;
	// the 2-byte address, control and NLPID room of the link
	EXPECT_EQ(std::stol(tool_word(out, "mtu")), dmtu - 4) << out;
	EXPECT_NE(rtsock_tool({ "family", "add", "demux0", "1", "iso" }, &out), 0) << out;
	must({ "family", "delete", "demux0", "1", "iso" });
	EXPECT_NE(rtsock_tool({ "family", "add", "demux0", "1", "iso", "mtu", std::to_string(dmtu - 3) }, &out), 0) << out;
	EXPECT_NE(rtsock_tool({ "family", "get", "demux0", "1", "iso" }, &out), 0) << out;
	must({ "family", "add", "demux0", "1", "iso", "mtu", std::to_string(dmtu - 4) });
	must({ "family", "delete", "demux0", "1", "iso" });
	EXPECT_NE(rtsock_tool({ "family", "add", "demux0", "2", "iso" }, &out), 0) << out;
	EXPECT_NE(rtsock_tool({ "family", "get", "demux0", "2", "iso" }, &out), 0) << out;
}

} // namespace fr_families_fesim_test
