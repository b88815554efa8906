// A GRE unit's keepalive setting on the forwarding engines of build/kernel:
// the unit flags message (subtype 33) a simulated engine receives carries
// flag 0x2000000000 while the setting has the engines run the keepalives
// (bit 0), in every flags message after the setting is taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

const std::string GE_PORT = "ge-0/0/3", GR = "gr-0/0/0";

struct GreKeepaliveFesim : ::testing::Test, wired_kernel {
	GreKeepaliveFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online(), "");
		for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
			 { "card", "add", "index", "1", "type", "0", "state", "1" },
			 { "device", "add", GE_PORT, "lladdr", "00:00:5e:00:53:23", "link", "up" }, { "unit", "add", GE_PORT, "0" },
			 { "family", "add", GE_PORT, "0", "inet" }, { "address", "add", GE_PORT, "0", "inet", "192.0.2.1/24" },
			 { "device", "add", GR, "porttype", "13", "fpc", "0", "pic", "1" } }) {
			std::string out;
			ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
		}
	}
	// The engine's unit flags messages of the unit, in order.
	std::vector<std::string> flags_records(const std::string &ifl, size_t n)
	{
		std::vector<std::string> r;
		until_ms(10000, [&] { return (r = dump_records(fe.state(), { "\"IFL config flags\"", " index=" + ifl + " " })).size() >= n; });
		return r;
	}
	bool has_ka(const std::string &record)
	{
		unsigned long long f = std::stoull(record_word(record, "flags"), nullptr, 0);
		return (f & 0x2000000000ull) != 0;
	}
};

TEST_F(GreKeepaliveFesim, TheUnitFlagsSayWhetherTheEnginesRunTheKeepalives)
{
	struct {
		const char *setting;
		bool engines;
	} cases[] = { { "3", true }, { "2", false }, { "3", true }, { "0", false } };
	std::string out;
	ASSERT_EQ(rtsock_tool({ "unit", "add", GR, "0", "tunnel", "192.0.2.1,192.0.2.2" }, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({ "family", "add", GR, "0", "inet" }, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({ "unit", "get", GR, "0" }, &out), 0) << out;
	const std::string ifl = tool_word(out, "index");
	ASSERT_NE(ifl, "") << out;
	std::vector<std::string> r = flags_records(ifl, 1);
	ASSERT_GE(r.size(), 1u) << fe.state();
	EXPECT_FALSE(has_ka(r.back())) << r.back();
	int tos = 0;
	for (const auto &c : cases) {
		// The setting comes as a point change; the unit's next change
		// tells the engines (each case's answer differs from the last).
		ASSERT_EQ(rtsock_tool({ "unit", "change", GR, "0", "pointchange", "keepalive", c.setting }, &out), 0)
		    << c.setting << ": " << out;
		ASSERT_EQ(rtsock_tool({ "unit", "get", GR, "0" }, &out), 0) << out;
		ASSERT_EQ(tool_word(out, "keepalive"), std::string(c.setting) + "/0/0") << out;
		tos ^= 1;
		ASSERT_EQ(rtsock_tool({ "unit", "change", GR, "0", "tos-copy", std::to_string(tos) }, &out), 0) << out;
		EXPECT_TRUE(until_ms(10000, [&] {
			r = dump_records(fe.state(), { "\"IFL config flags\"", " index=" + ifl + " " });
			return !r.empty() && has_ka(r.back()) == c.engines;
		})) << c.setting << ": " << (r.empty() ? fe.state() : r.back());
	}
}

} // namespace
