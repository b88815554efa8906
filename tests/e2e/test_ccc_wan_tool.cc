// Cross-connect families on the WAN units of build/kernel, as a daemon asks
// for them over the routing socket: a Frame Relay cross-connect unit takes
// the family of its kind (40, or 47 on the translational kinds) at the
// device's MTU and makes one next hop for it; a device of the PPP
// cross-connect kind takes one unit 0, which carries the cross-connect
// family and nothing else. No port of this board carries their frames;
// what the families send and receive is byte-checked in the kernel tests.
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

// Each test gets a fixture object of its own, so the demux0 it adds is not shared with the next
// test and the name can be reused. The tests drive the kernel through rtsock for pass or fail and
// through word when a number from the output matters.
struct CccWanTool : ::testing::Test, wired_kernel {
	// up answers with text and an empty string means success; a failed ASSERT here keeps gtest
	// from running the test body on a kernel that did not come up.
	void SetUp() override { ASSERT_EQ(up(), ""); }
	int rtsock(std::vector<std::string> args, std::string *out = nullptr) { return rtsock_tool(std::move(args), out); }
	// Gives -1 both when the command fails and when its output lacks the word w, so callers ask
	// for a value above 0 before they use it. Base 0 lets stol follow the prefix: "0x10" reads as
	// 16, "10" as 10.
	long word(std::vector<std::string> args, const char *w)
	{
		std::string out;
		if (rtsock(std::move(args), &out) != 0)
			return -1;
		const std::string v = tool_word(out, w);
		return v.empty() ? -1 : std::stol(v, nullptr, 0);
	}
	// Must run before the units are added, since they name demux0; link becomes the device's
	// encaps, which decides what units the tests may put on it.
	void device(uint8_t link)
	{
		ASSERT_EQ(rtsock({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps",
			      std::to_string((unsigned)link) }),
		    0);
	}
};

TEST_F(CccWanTool, FrameRelayUnitsTakeTheFamilyOfTheirKind)
{
	device(IFML_FRAMERELAY);
	// Units 1 and 2 differ in encaps so that one takes family 40 and the other 47 below; each has
	// its own dlci.
	ASSERT_EQ(rtsock({ "unit", "add", "demux0", "1", "flags", "0x10", "dlci", "0401", "encaps", "13" }), 0);
	ASSERT_EQ(rtsock({ "unit", "add", "demux0", "2", "flags", "0x10", "dlci", "0421", "encaps", "71" }), 0);
	// The expected MTU is read from the device instead of being written down here. The check above
	// 0 matters: word gives -1 on failure, and two failed reads would otherwise compare equal.
	const long dmtu = word({ "device", "get", "demux0" }, "mtu");
	ASSERT_GT(dmtu, 0);
	std::string out;
	ASSERT_EQ(rtsock({ "family", "add", "demux0", "1", "40" }, &out), 0) << out;
	EXPECT_EQ(word({ "family", "get", "demux0", "1", "40" }, "mtu"), dmtu);
	EXPECT_NE(rtsock({ "family", "add", "demux0", "1", "40" }, &out), 0) << "a second one: " << out;
	ASSERT_EQ(rtsock({ "family", "add", "demux0", "2", "47" }, &out), 0) << out;
	EXPECT_EQ(word({ "family", "get", "demux0", "2", "47" }, "mtu"), dmtu);

	const long u1 = word({ "unit", "get", "demux0", "1" }, "index");
	ASSERT_GT(u1, 0);
	const std::vector<std::string> ask = { "nexthop", "add-and-get", "type", "unicast", "family", "40", "ifl",
		std::to_string(u1) };
	const long nh = word(ask, "index");
	ASSERT_GT(nh, 0);
	// The same request a second time must find the next hop made by the first and give its index
	// back, not make another.
	EXPECT_EQ(word(ask, "index"), nh) << "the family keeps one next hop";
	// The refusal sets the order of the teardown: family first, then the unit. Both unit deletes
	// at the end succeed only because their families are gone.
	EXPECT_NE(rtsock({ "unit", "delete", "demux0", "1" }, &out), 0) << "a unit with its family: " << out;
	ASSERT_EQ(rtsock({ "family", "delete", "demux0", "1", "40" }, &out), 0) << out;
	EXPECT_NE(rtsock({ "family", "get", "demux0", "1", "40" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "delete", "demux0", "2", "47" }, &out), 0) << out;
	EXPECT_EQ(rtsock({ "unit", "delete", "demux0", "1" }), 0);
	EXPECT_EQ(rtsock({ "unit", "delete", "demux0", "2" }), 0);
}

TEST_F(CccWanTool, PppCrossConnectDeviceHasOneUnit)
{
	device(IFML_PPP_CCC);
	std::string out;
	// Unit 1 is tried while the device has no unit at all, so it is the number that is refused and
	// not a second unit.
	EXPECT_NE(rtsock({ "unit", "add", "demux0", "1" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "unit", "add", "demux0", "0" }, &out), 0) << out;
	EXPECT_NE(rtsock({ "unit", "add", "demux0", "0" }, &out), 0) << "a second unit 0: " << out;
	// The add named no flags, so the point-to-point bit found here was set by the kernel.
	EXPECT_EQ(word({ "unit", "get", "demux0", "0" }, "flags") & SPPP_F_P2P, (long)SPPP_F_P2P);
	// inet is asked for before family 40 exists, which shows that the refusal comes from the kind
	// of unit and not from a family already in place.
	EXPECT_NE(rtsock({ "family", "add", "demux0", "0", "inet" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "add", "demux0", "0", "40" }, &out), 0) << out;
	EXPECT_GT(word({ "family", "get", "demux0", "0", "40" }, "mtu"), 0);
	const long u = word({ "unit", "get", "demux0", "0" }, "index");
	ASSERT_GT(u, 0);
	EXPECT_GT(word({ "nexthop", "add-and-get", "type", "unicast", "family", "40", "ifl", std::to_string(u) }, "index"),
	    0);
	// the request's down bit is the unit's
	ASSERT_EQ(rtsock({ "unit", "change", "demux0", "0", "flags", std::to_string(SPPP_F_DOWN) }, &out), 0) << out;
	EXPECT_EQ(word({ "unit", "get", "demux0", "0" }, "flags") & SPPP_F_DOWN, (long)SPPP_F_DOWN);
	EXPECT_NE(rtsock({ "unit", "delete", "demux0", "0" }, &out), 0) << "a unit with its family: " << out;
	ASSERT_EQ(rtsock({ "family", "delete", "demux0", "0", "40" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "unit", "delete", "demux0", "0" }, &out), 0) << out;
	EXPECT_NE(rtsock({ "unit", "get", "demux0", "0" }, &out), 0) << out;
}

} // namespace

namespace {

TEST_F(CccWanTool, AtmCrossConnectUnitsTakeTheFamilyOfTheirKind)
{
	device(IFML_ATM);
	std::string out;
	ASSERT_EQ(rtsock({ "unit", "add", "demux0", "1", "flags", "0x10", "vpci", "1.40", "encaps", "9" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "unit", "add", "demux0", "2", "flags", "0x10", "vpci", "1.41", "encaps", "35" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "add", "demux0", "1", "40" }, &out), 0) << out;
	// Only a positive MTU is asked for here; the Frame Relay test is the one that compares it with
	// the device's.
	EXPECT_GT(word({ "family", "get", "demux0", "1", "40" }, "mtu"), 0);
	ASSERT_EQ(rtsock({ "family", "add", "demux0", "2", "47" }, &out), 0) << out;
	const long u1 = word({ "unit", "get", "demux0", "1" }, "index");
	ASSERT_GT(u1, 0);
	const std::vector<std::string> ask = { "nexthop", "add-and-get", "type", "unicast", "family", "40", "ifl",
		std::to_string(u1) };
	const long nh = word(ask, "index");
	ASSERT_GT(nh, 0);
	EXPECT_EQ(word(ask, "index"), nh) << "the family keeps one next hop";
	// an inet family on a cross-connect unit stays refused
	EXPECT_NE(rtsock({ "family", "add", "demux0", "1", "inet" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "delete", "demux0", "1", "40" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "delete", "demux0", "2", "47" }, &out), 0) << out;
	EXPECT_EQ(rtsock({ "unit", "delete", "demux0", "1" }), 0);
	EXPECT_EQ(rtsock({ "unit", "delete", "demux0", "2" }), 0);
}

} // namespace
