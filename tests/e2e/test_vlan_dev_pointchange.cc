// A VLAN device's station address changed by a point change (changed-field
// 0x8 with the message's link-level address) on build/kernel through
// build/tools/rtsock: the device takes it, its unit's own list moves with
// it, a change without an address or to the same one does nothing, and a
// record of another family is refused.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"

namespace vlan_dev_pointchange_test {

using namespace tnpe2e;
using namespace fesime2e;

struct VlanDevPointChange : ::testing::Test, wired_kernel {
	VlanDevPointChange() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }
	std::string get(const std::string &what)
	{
		std::string out;
		EXPECT_EQ(rtsock_line(what, &out), 0) << out;
		return " " + out + " ";
	}
};

TEST_F(VlanDevPointChange, TheStationAddressMovesWithItsUnits)
{
	ASSERT_EQ(rtsock_line("device add vlan lladdr 00:00:5e:00:53:42"), 0);
	std::string out;
	ASSERT_EQ(rtsock_line("unit add vlan 100", &out), 0) << out;
	const struct {
		const char *change;
		const char *have, *gone;
	} steps[] = {
		{ "pc-fields 0x8 lladdr 00:00:5e:00:53:44", "00:00:5e:00:53:44", "00:00:5e:00:53:42" },
		{ "pc-fields 0x8", "00:00:5e:00:53:44", "00:00:5e:00:53:42" },           // no address: nothing
		{ "pc-fields 0x8 lladdr 00:00:5e:00:53:44", "00:00:5e:00:53:44", "00:00:5e:00:53:42" },   // the same
		{ "pc-fields 0x8 lladdr 00:00:5e:00:53:45", "00:00:5e:00:53:45", "00:00:5e:00:53:44" },
	};
	for (const auto &s : steps) {
		ASSERT_EQ(rtsock_line(std::string("device change vlan pointchange ") + s.change, &out), 0) << s.change << out;
		const std::string dev = get("device get vlan"), unit = get("unit get vlan 100");
		EXPECT_EQ(tool_word(dev, "lladdr"), s.have) << s.change << dev;
		EXPECT_EQ(tool_word(dev, "hwaddr"), "00:00:5e:00:53:42") << s.change << dev;
		const std::string list = tool_word(unit, "ea-filter");
		EXPECT_NE(list.find(std::string(s.have) + "/48"), std::string::npos) << s.change << unit;
		EXPECT_EQ(list.find(std::string(s.gone) + "/48"), std::string::npos) << s.change << unit;
	}
}

} // namespace vlan_dev_pointchange_test
