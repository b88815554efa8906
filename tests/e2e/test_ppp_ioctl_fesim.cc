// A PPP device's units reach the engines with their PPP settings: the
// "IFD ioctl" of kind 8 that every engine following the device gets with
// the unit (its index, encapsulation, the device's channel and the PPP
// option bits of the unit's flags).
#include <gtest/gtest.h>

#include <string>

#include "sys/sys/abi/sysabi.h"
#include "tests/e2e/stats_fesim.h"

namespace {

using namespace statse2e;

struct PppIoctlFesim : ::testing::Test, stats_fesim {
	void SetUp() override { ASSERT_EQ(up(), ""); }
};

// The number of kind-8 ioctls in the engines' state naming the unit with
// the rest of its fields.
size_t ppp_ioctls(const std::string &state, const std::string &unit, const std::string &rest)
{
	const std::string want = "ioctl=8 unit=" + unit + " encaps=";
	size_t n = 0;
	for (size_t at = state.find(want); at != std::string::npos; at = state.find(want, at + 1)) {
		const size_t end = state.find(" hex=", at);
		if (state.substr(at, end - at).find(rest) != std::string::npos)
			n++;
	}
	return n;
}

TEST_F(PppIoctlFesim, EveryEngineGetsAPppUnitsSettings)
{
	ASSERT_NO_FATAL_FAILURE(engines_up());
	ASSERT_EQ(rtsock({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", std::to_string(sysabi::IFML_PPP) }), 0);
	ASSERT_EQ(rtsock({ "unit", "add", "demux0", "0" }), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "unit", "get", "demux0", "0" }, &out), 0) << out;
	const std::string unit = std::to_string(word(out, "index"));
	ASSERT_TRUE(until_ms(15000, [&] {
		out = fe.state();
		// One an engine: no channel on this pseudo card, no PPP option
		// flags.
		return ppp_ioctls(out, unit, " channel=0 ppp-options=0") == 4;
	})) << out;
}

} // namespace
