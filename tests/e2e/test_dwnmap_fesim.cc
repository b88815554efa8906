// The down map from a daemon's side: build/tools/rtsock sends a next-hop
// database probe (type 81) naming an engine by its TNP address; the engine
// (fesim) answers with one path per probe entry and the daemon gets, on
// its socket, the kernel's view of each next hop. An engine that does not
// answer gives the time-out answer; one that leaves with the probe pending
// gives the engine-gone answer; the next probe to it is taken again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/stats_fesim.h"

namespace {

using namespace statse2e;

struct DwnMapFesim : ::testing::Test, stats_fesim {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	// The test unit's index and a daemon's next hop over it.
	uint32_t ifl = 0;
	uint32_t nexthop(const std::string &gateway)
	{
		uint32_t len = 4;
		EXPECT_EQ(sysctl_io(c, "debug.rtsnh.ifl", &ifl, &len, nullptr, 0), 0);
		EXPECT_EQ(rtsock({ "nexthop", "add", "type", "unicast", "family", "inet", "ifl", std::to_string(ifl),
			      "gateway", gateway }),
		    0);
		uint32_t index = 0;
		until_ms(10000, [&] {
			std::string part = engine_part(fe.state(), 0);
			size_t at = part.find("gateway=" + gateway + "/32");
			if (at == std::string::npos)
				return false;
			size_t bol = part.rfind('\n', at);
			size_t ix = part.find(" index=", bol == std::string::npos ? 0 : bol);
			index = ix < at ? (uint32_t)std::stoul(part.substr(ix + 7)) : 0;
			return index != 0;
		});
		return index;
	}
	int probe(const std::vector<std::string> &words, std::string *out) { return stats("dwnmap", words, out); }
};

TEST_F(DwnMapFesim, EachEngineAnswersWithTheKernelsViewOfItsNextHops)
{
	engines_up();
	uint32_t nh = nexthop("192.0.2.7");
	ASSERT_NE(nh, 0u) << fe.state();
	std::string unit = std::to_string(ifl);
	for (int e = 0; e < 2; e++) {
		std::string out;
		ASSERT_EQ(probe({ std::to_string(16 + e), "src-unit", unit, "value", std::to_string(500 + e), "nh",
			      std::to_string(nh), "nh", "987654" },
			      &out),
		    0)
		    << out << fe.state();
		EXPECT_EQ(text(out, "status"), "0") << out;
		EXPECT_EQ(word(out, "value"), 500 + e) << out;
		EXPECT_EQ(word(out, "paths"), 2) << out;
		EXPECT_EQ(word(out, "trailing"), 4) << out;
		// The engine's trailing word names it.
		EXPECT_EQ(text(out, "trailing-bytes"), "0000000" + std::to_string(e + 1)) << out;
		std::string p0 = text(out, "path0");
		EXPECT_EQ(p0.rfind(std::to_string(nh) + "/valid/unit=" + unit + "/dev=", 0), 0u) << out;
		EXPECT_NE(p0.find("/af=2/labels=0/key=65535/192.0.2.7"), std::string::npos) << out;
		EXPECT_EQ(text(out, "path1"), "987654/skipped/unit=0/dev=0/af=0/labels=0/key=65535") << out;
	}
	EXPECT_EQ(fe.counter("probes"), 1) << fe.state();
}

TEST_F(DwnMapFesim, RefusalsAndLostAnswers)
{
	engines_up({ "--silent-engine", "2", "--leave-on-probe", "3", "--reconnect" });
	uint32_t nh = nexthop("192.0.2.9");
	ASSERT_NE(nh, 0u) << fe.state();
	std::string unit = std::to_string(ifl), out;
	struct {
		std::vector<std::string> words;
		const char *error;
	} refused[] = {
		{ { "16", "src-unit", "999999", "nh", "1" }, "Invalid argument" },      // no such unit
		{ { "99", "src-unit", unit, "nh", "1" }, "No route to host" },           // no engine there
		{ { "16", "src-unit", unit, "op", "5" }, "Operation not supported" },    // only gets
		{ { "16", "src-unit", unit, "short", "48" }, "No buffer space available" },   // probe too short
	};
	for (const auto &r : refused) {
		EXPECT_NE(probe(r.words, &out), 0) << r.words[0];
		EXPECT_NE(out.find(r.error), std::string::npos) << r.words[2] << ": " << out;
	}

	// A silent engine: answered when the reply's time is up.
	ASSERT_EQ(probe({ "18", "src-unit", unit, "value", "7", "nh", std::to_string(nh) }, &out), 0) << out;
	EXPECT_EQ(text(out, "status"), "60") << out;
	EXPECT_EQ(word(out, "value"), 7) << out;
	EXPECT_EQ(word(out, "body"), 0) << out;

	// An engine that leaves with the probe pending: answered as gone (the
	// probe kept waiting far longer than the kernel takes to see it go).
	ASSERT_EQ(set_u32(c, "debug.pfetest.dwn_map_timeout", 3600), 0);
	ASSERT_EQ(probe({ "19", "src-unit", unit, "value", "8", "nh", std::to_string(nh) }, &out), 0) << out;
	EXPECT_EQ(text(out, "status"), "2") << out << tail_of(slurp(fe.log), 20);
	EXPECT_EQ(word(out, "value"), 8) << out;
	// Back again, it takes and answers the next one.
	std::string s;
	ASSERT_TRUE(until_ms(20000, [&] { return online_engines(s = fe.state()) == 4; })) << s;
	ASSERT_EQ(probe({ "19", "src-unit", unit, "value", "9", "nh", std::to_string(nh) }, &out), 0) << out;
	EXPECT_EQ(text(out, "status"), "0") << out;
	EXPECT_EQ(text(out, "trailing-bytes"), "00000004") << out;
	ASSERT_EQ(set_u32(c, "debug.pfetest.dwn_map_timeout", 2), 0);
}

} // namespace
