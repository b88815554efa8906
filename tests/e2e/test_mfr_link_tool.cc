// MFR member links on build/kernel: a daemon gives a device the MFR
// encapsulation through the routing socket; the device then takes exactly
// one unit, unit 0, its bundle link, which a master starts hard down (its
// link integrity protocol, not the request, brings it up), refuses any
// other unit and a second unit 0, keeps the unit while it exists and lets
// both go; its MFR family names the bundle device. This board has no
// bundle device (no driver of one is loaded), so the link stays out of any
// bundle.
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

struct MfrLinkTool : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	int rtsock(std::vector<std::string> args, std::string *out = nullptr) { return rtsock_tool(std::move(args), out); }
	int unit(const std::string &op, unsigned u, std::vector<std::string> more = {})
	{
		std::vector<std::string> a = { "unit", op, "demux0", std::to_string(u) };
		a.insert(a.end(), more.begin(), more.end());
		return rtsock(a);
	}
	unsigned long flags_of(unsigned u)
	{
		std::string out;
		if (rtsock({ "unit", "get", "demux0", std::to_string(u) }, &out) != 0)
			return ~0ul;
		return std::stoul(tool_word(out, "flags"), nullptr, 0);
	}
};

TEST_F(MfrLinkTool, OneBundleLinkStartingHardDown)
{
	ASSERT_EQ(rtsock({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps",
		      std::to_string((unsigned)IFML_MFR) }),
	    0);
	EXPECT_NE(unit("add", 1, { "flags", "0x10" }), 0);
	ASSERT_EQ(unit("add", 0, { "flags", "0x10" }), 0);
	EXPECT_NE(unit("add", 0, { "flags", "0x10" }), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "unit", "get", "demux0", "0" }, &out), 0);
	EXPECT_NE(tool_word(out, "index"), "") << out;
	EXPECT_EQ(flags_of(0) & (SPPP_F_HARDDOWN | SPPP_F_P2P), (unsigned long)(SPPP_F_HARDDOWN | SPPP_F_P2P)) << out;
	EXPECT_NE(rtsock({ "unit", "get", "demux0", "1" }, &out), 0);
	// Administratively down and back; hard down stays the protocol's.
	ASSERT_EQ(unit("change", 0, { "flags", std::to_string(0x10 | SPPP_F_ADMINDOWN) }), 0);
	EXPECT_EQ(flags_of(0) & SPPP_F_ADMINDOWN, (unsigned long)SPPP_F_ADMINDOWN);
	ASSERT_EQ(unit("change", 0, { "flags", "0x10" }), 0);
	EXPECT_EQ(flags_of(0) & (SPPP_F_ADMINDOWN | SPPP_F_HARDDOWN), (unsigned long)SPPP_F_HARDDOWN);
	EXPECT_NE(rtsock({ "device", "delete", "demux0" }), 0);
	// Its MFR family names the bundle device in the multilink option
	// behind the record's header; one whose length leaves the option short
	// is refused. The bundle device is not there: the link waits for it,
	// and keeps its unit while the family is there.
	EXPECT_NE(rtsock({ "family", "add", "demux0", "0", "mfr", "mlbundle", "lsq-0/0/0:0", "mlrecord", "100" }), 0);
	EXPECT_NE(rtsock({ "family", "get", "demux0", "0", "mfr" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "add", "demux0", "0", "mfr", "mlbundle", "lsq-0/0/0:0" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "get", "demux0", "0", "mfr" }, &out), 0) << out;
	EXPECT_NE(out.find("demux0.0 mfr"), std::string::npos) << out;
	EXPECT_NE(unit("delete", 0), 0);
	ASSERT_EQ(rtsock({ "family", "delete", "demux0", "0", "mfr" }), 0);
	ASSERT_EQ(unit("delete", 0), 0);
	EXPECT_NE(rtsock({ "unit", "get", "demux0", "0" }, &out), 0);
	ASSERT_EQ(rtsock({ "device", "delete", "demux0" }), 0);
}

} // namespace
