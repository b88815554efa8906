// VPLS families on the WAN units of build/kernel, as a daemon asks for them
// over the routing socket: a Frame Relay unit's family joins its instance
// at the device's MTU less the 12-byte header and keeps one next hop; PPP
// and ATM units take theirs at the unit's MTU; an add naming no instance,
// or one that does not exist, leaves no family. What the families send is
// byte-checked in the kernel tests.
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

constexpr const char *TID = "30";

struct VplsWanTool : ::testing::Test, wired_kernel {
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		std::string out;
		ASSERT_EQ(rtsock_tool({ "table", "add", "vpls-wan", "af", "50", "id", TID }, &out), 0) << out;
	}
	long word(std::vector<std::string> args, const std::string &w)
	{
		std::string out;
		if (rtsock_tool(std::move(args), &out) != 0)
			return -1;
		const std::string v = tool_word(out, w);
		return v.empty() ? -1 : std::stol(v, nullptr, 0);
	}
	void device(uint8_t link)
	{
		ASSERT_EQ(rtsock_tool({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps",
			      std::to_string((unsigned)link) }),
		    0);
	}
	// The family on unit n: refused without an instance, made in it at the
	// MTU given, one next hop kept, gone with its delete.
	void family_round(const std::string &n, long mtu)
	{
		std::string out;
		EXPECT_NE(rtsock_tool({ "family", "add", "demux0", n, "50" }, &out), 0) << "no instance: " << out;
		EXPECT_NE(rtsock_tool({ "family", "add", "demux0", n, "50", "table", "31" }, &out), 0) << out;
		EXPECT_NE(rtsock_tool({ "family", "get", "demux0", n, "50" }, &out), 0) << out;
		ASSERT_EQ(rtsock_tool({ "family", "add", "demux0", n, "50", "table", TID }, &out), 0) << out;
		EXPECT_EQ(word({ "family", "get", "demux0", n, "50" }, "mtu"), mtu);
		EXPECT_NE(rtsock_tool({ "family", "add", "demux0", n, "50", "table", TID }, &out), 0) << "a second: " << out;
		const long u = word({ "unit", "get", "demux0", n }, "index");
		ASSERT_GT(u, 0);
		const std::vector<std::string> ask = { "nexthop", "add-and-get", "type", "unicast", "family", "50", "table", TID,
			"ifl", std::to_string(u) };
		const long nh = word(ask, "index");
		ASSERT_GT(nh, 0);
		EXPECT_EQ(word(ask, "index"), nh) << "the family keeps one next hop";
		EXPECT_NE(rtsock_tool({ "unit", "delete", "demux0", n }, &out), 0) << "a unit with its family: " << out;
		ASSERT_EQ(rtsock_tool({ "family", "delete", "demux0", n, "50" }, &out), 0) << out;
		EXPECT_NE(rtsock_tool({ "family", "get", "demux0", n, "50" }, &out), 0) << out;
		EXPECT_EQ(rtsock_tool({ "unit", "delete", "demux0", n }, &out), 0) << out;
	}
};

TEST_F(VplsWanTool, FrameRelayUnitTakesItsInstancesFamily)
{
	device(IFML_FRAMERELAY);
	ASSERT_EQ(rtsock_tool({ "unit", "add", "demux0", "1", "flags", "0x10", "dlci", "0401" }), 0);
	const long dmtu = word({ "device", "get", "demux0" }, "mtu");
	ASSERT_GT(dmtu, 12);
	family_round("1", dmtu - 12);
}

TEST_F(VplsWanTool, PppUnitTakesItsInstancesFamily)
{
	device(IFML_PPP);
	ASSERT_EQ(rtsock_tool({ "unit", "add", "demux0", "0" }), 0);
	const long dmtu = word({ "device", "get", "demux0" }, "mtu");
	ASSERT_GT(dmtu, 0);
	family_round("0", dmtu);
}

TEST_F(VplsWanTool, AtmUnitTakesAFamily)
{
	device(IFML_ATM);
	std::string out;
	ASSERT_EQ(rtsock_tool({ "unit", "add", "demux0", "1", "flags", "0x10", "vpci", "1.40", "encaps", "53" }, &out), 0)
	    << out;
	const long dmtu = word({ "device", "get", "demux0" }, "mtu");
	ASSERT_GT(dmtu, 0);
	// ATM checks no instance, only that one is named
	EXPECT_NE(rtsock_tool({ "family", "add", "demux0", "1", "50" }, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({ "family", "add", "demux0", "1", "50", "table", TID }, &out), 0) << out;
	EXPECT_EQ(word({ "family", "get", "demux0", "1", "50" }, "mtu"), dmtu);
	const long u = word({ "unit", "get", "demux0", "1" }, "index");
	ASSERT_GT(u, 0);
	EXPECT_GT(word({ "nexthop", "add-and-get", "type", "unicast", "family", "50", "table", TID, "ifl",
			      std::to_string(u) },
		      "index"),
	    0);
	ASSERT_EQ(rtsock_tool({ "family", "delete", "demux0", "1", "50" }, &out), 0) << out;
	EXPECT_EQ(rtsock_tool({ "unit", "delete", "demux0", "1" }, &out), 0) << out;
}

} // namespace

// A daemon's item the family refuses: an add leaves no family, so the same
// add without it works; a change keeps the family MTU it would have set,
// while the items before the refused one stand and are reported.
TEST_F(VplsWanTool, RefusedItemsOnAPppUnit)
{
	device(IFML_PPP);
	ASSERT_EQ(rtsock_tool({ "unit", "add", "demux0", "0" }), 0);
	const long dmtu = word({ "device", "get", "demux0" }, "mtu");
	ASSERT_GT(dmtu, 1400);
	std::string out;
	const std::vector<std::string> add = { "family", "add", "demux0", "0", "50", "table", TID };
	std::vector<std::string> bad = add;
	bad.insert(bad.end(), { "item", "161=7", "item", "194=2" });   // statistics switch 2: no such value
	EXPECT_NE(rtsock_tool(bad, &out), 0) << out;
	EXPECT_NE(rtsock_tool({ "family", "get", "demux0", "0", "50" }, &out), 0) << "left behind: " << out;
	ASSERT_EQ(rtsock_tool(add, &out), 0) << out;
	EXPECT_NE(rtsock_tool({ "family", "change", "demux0", "0", "50", "table", TID, "mtu", "1400", "item", "161=7",
			  "item", "194=2" },
		      &out),
	    0)
	    << out;
	EXPECT_EQ(word({ "family", "get", "demux0", "0", "50" }, "mtu"), dmtu);
	ASSERT_EQ(rtsock_tool({ "family", "get", "demux0", "0", "50" }, &out), 0) << out;
	EXPECT_NE(out.find("item 161=7"), std::string::npos) << out;
	ASSERT_EQ(rtsock_tool({ "family", "change", "demux0", "0", "50", "table", TID, "mtu", "1400" }, &out), 0) << out;
	EXPECT_EQ(word({ "family", "get", "demux0", "0", "50" }, "mtu"), 1400);
	ASSERT_EQ(rtsock_tool({ "family", "delete", "demux0", "0", "50" }, &out), 0) << out;
	EXPECT_EQ(rtsock_tool({ "unit", "delete", "demux0", "0" }, &out), 0) << out;
	EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 20);
}
