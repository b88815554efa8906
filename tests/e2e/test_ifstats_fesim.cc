// Interface statistics a daemon reads with build/tools/rtsock while four
// simulated forwarding engines count a port's traffic: the totals are the
// engines' sum, the device's are cached for a second, and an engine that
// never answers times the device read out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/stats_fesim.h"

namespace {

using namespace statse2e;

struct IfStatsFesim : ::testing::Test, stats_fesim {
	void SetUp() override { ASSERT_EQ(up(), ""); }

	// Four engines online, holding a port and its unit.
	void start(const std::vector<std::string> &extra = {})
	{
		ASSERT_NO_FATAL_FAILURE(engines_up(extra));
		std::string s;
		ASSERT_EQ(rtsock({ "device", "add", "et-0/0/0", "lladdr", "00:00:5e:00:53:21", "link", "up" }), 0);
		ASSERT_EQ(rtsock({ "unit", "add", "et-0/0/0", "0" }), 0);
		ASSERT_TRUE(until_ms(10000, [&] {
			s = fe.state();
			size_t n = 0;
			for (size_t at = s.find("\"IFL add\""); at != std::string::npos; at = s.find("\"IFL add\"", at + 1))
				n++;
			return n >= 4;
		})) << s;
	}
};

// Engine e counts 10 (e + 1) packets in and 5 (e + 1) out of 64 bytes each
// for every request it answers: one answer of each of the four is 100 in.
TEST_F(IfStatsFesim, ReadsAreTheSumOfTheFourEngines)
{
	start();
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 100) << out;
	EXPECT_EQ(word(out, "out-packets"), 50) << out;
	EXPECT_EQ(word(out, "in-bytes"), 6400) << out;
	EXPECT_EQ(word(out, "in-mcast"), 10) << out;
	EXPECT_NE(out.find(" kernel-copy 0 "), std::string::npos) << out;
	// At once again: the cached totals, no engine asked.
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 100) << out;
	EXPECT_EQ(fe.counter("if_stats_requests"), 1) << fe.state();   // the first engine's
	// Past the ageing time every engine is asked again.
	std::this_thread::sleep_for(std::chrono::milliseconds(1300));
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 200) << out;

	// The unit's counters are its own, asked every time.
	for (long long want : { 100, 200 }) {
		ASSERT_EQ(rtsock({ "stats", "unit", "et-0/0/0", "0" }, &out), 0) << out;
		EXPECT_EQ(word(out, "in-packets"), want) << out;
		EXPECT_EQ(word(out, "out-bytes"), want / 2 * 64) << out;
	}
}

TEST_F(IfStatsFesim, SilentEngineTimesTheDeviceReadOut)
{
	start({ "--silent-engine", "2" });
	ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 2), 0);
	std::string out;
	EXPECT_NE(rtsock({ "stats", "device", "et-0/0/0" }, &out), 0) << out;
	EXPECT_NE(out.find("Operation timed out"), std::string::npos) << out;
	// A unit read goes on with what was published: nothing yet.
	ASSERT_EQ(rtsock({ "stats", "unit", "et-0/0/0", "0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 0) << out;
}

} // namespace
