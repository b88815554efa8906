// Route-class counters a daemon reads with build/tools/rtsock from four
// simulated engines: each engine answers one record per class in
// fragments, the kernel sums the engines and names the classes from its
// name tables; a clear makes the counts a baseline; a silent engine times
// the read out; malformed requests are refused with their errno.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/stats_fesim.h"

namespace {

using namespace statse2e;

struct RtClassFesim : ::testing::Test, stats_fesim {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	std::string ifl;

	// A port whose inet family counts destination, source and third
	// classes, held by all four engines; two destination classes (ids 129,
	// 130) and one source class (id 1).
	void start(const std::vector<std::string> &extra = {})
	{
		ASSERT_NO_FATAL_FAILURE(engines_up(extra));
		ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 2), 0);
		std::string out, s;
		ASSERT_EQ(rtsock({ "device", "add", "et-0/0/0", "lladdr", "00:00:5e:00:53:21", "link", "up" }), 0);
		ASSERT_EQ(rtsock({ "unit", "add", "et-0/0/0", "0" }), 0);
		ASSERT_EQ(rtsock({ "family", "add", "et-0/0/0", "0", "inet", "flags", "0x6100" }, &out), 0) << out;
		ASSERT_EQ(rtsock({ "unit", "get", "et-0/0/0", "0" }, &out), 0) << out;
		ifl = std::to_string(word(out, "index"));
		for (const char *n : { "gold", "silver" })
			ASSERT_EQ(rtsock({ "nametable", "add", "1", n }, &out), 0) << out;
		ASSERT_EQ(rtsock({ "nametable", "add", "2", "red" }, &out), 0) << out;
		ASSERT_TRUE(until_ms(10000, [&] {
			s = fe.state();
			size_t n = 0;
			for (size_t at = s.find("\"IFL family add\""); at != std::string::npos;
			     at = s.find("\"IFL family add\"", at + 1))
				n++;
			return n >= 4;
		})) << s;
	}
	int rtclass(const std::vector<std::string> &words, std::string *out) { return stats("rtclass", words, out); }
};

// Engine e answers class c with 1000 (e + 1) n + c packets on its n-th
// answer, 100 bytes each, a 32-bit count e + 1 and a 64-bit count c: four
// engines' first answer is 10000 + 4c packets, 10 and 4c.
TEST_F(RtClassFesim, GetsAreTheEnginesSumPerClass)
{
	start();
	std::string out;
	ASSERT_EQ(rtclass({ "get", "index", ifl, "family", "2", "kind", "1", "class-name", "silver" }, &out), 0)
	    << out << fe.state();
	EXPECT_EQ(word(out, "format"), 4) << out;
	EXPECT_EQ(word(out, "class"), 130) << out;
	EXPECT_EQ(text(out, "class-name"), "silver") << out;
	EXPECT_EQ(text(out, "device"), "et-0/0/0") << out;
	EXPECT_EQ(word(out, "data"), 28) << out;
	EXPECT_EQ(text(out, "counters"), "10520,1052000,10,520") << out;

	// Every destination class (the engines' second answer): their third
	// class (131) is in no table and is skipped.
	ASSERT_EQ(rtclass({ "get", "name", "et-0/0/0", "unit", "0", "family", "2", "kind", "1" }, &out), 0) << out;
	EXPECT_EQ(word(out, "format"), 5) << out;
	EXPECT_EQ(word(out, "classes"), 2) << out;
	EXPECT_EQ(text(out, "class0"), "129/gold/20516,2051600,10,516") << out;
	EXPECT_EQ(text(out, "class1"), "130/silver/20520,2052000,10,520") << out;
	EXPECT_EQ(word(out, "data"), 2 * 40) << out;   // 28 + 2 + 1 + name + zero, padded to (4 + 36) & ~3

	// Source classes and the third counter (its last 12 bytes zero).
	ASSERT_EQ(rtclass({ "get", "index", ifl, "family", "2", "kind", "2", "class", "1" }, &out), 0) << out;
	EXPECT_EQ(word(out, "format"), 6) << out;
	EXPECT_EQ(text(out, "counters"), "10004,1000400,10,4") << out;
	ASSERT_EQ(rtclass({ "get", "index", ifl, "family", "2", "kind", "3" }, &out), 0) << out;
	EXPECT_EQ(word(out, "format"), 8) << out;
	EXPECT_EQ(text(out, "counters"), "10000,1000000,0,0") << out;
	EXPECT_EQ(fe.counter("rt_class_requests"), 4) << fe.state();   // the first engine's
}

TEST_F(RtClassFesim, AClearIsTheBaselineOfLaterGets)
{
	start();
	std::string out;
	ASSERT_EQ(rtclass({ "clear", "index", ifl, "family", "2", "kind", "1", "class", "129" }, &out), 0) << out;
	EXPECT_EQ(out.find("route-class"), std::string::npos) << out;   // a clear answers nothing
	// Since the clear: one more answer of each engine, 10000 packets.
	ASSERT_EQ(rtclass({ "get", "index", ifl, "family", "2", "kind", "1", "class", "129", "flags", "2" }, &out), 0)
	    << out;
	EXPECT_EQ(text(out, "counters"), "10000,1000000,10,516") << out;
	// Without the flag the engines' own counts.
	ASSERT_EQ(rtclass({ "get", "index", ifl, "family", "2", "kind", "1", "class", "129" }, &out), 0) << out;
	EXPECT_EQ(text(out, "counters"), "30516,3051600,10,516") << out;
}

// The request's statistics mode: the asynchronous one is refused, a
// relayed asynchronous one is read as a plain one, also where no engine
// holds the family and nothing is asked (its wait had freed the request
// there, and the read freed it again).
TEST_F(RtClassFesim, TheStatisticsModeOfTheRequest)
{
	std::string out;
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/1", "lladdr", "00:00:5e:00:53:22", "link", "up" }), 0);
	ASSERT_EQ(rtsock({ "unit", "add", "et-0/0/1", "0" }), 0);
	ASSERT_EQ(rtsock({ "family", "add", "et-0/0/1", "0", "inet", "flags", "0x6100" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "unit", "get", "et-0/0/1", "0" }, &out), 0) << out;
	std::string alone = std::to_string(word(out, "index"));
	for (int i = 0; i < 3; i++) {
		int plain = rtclass({ "get", "index", alone, "family", "2", "kind", "1", "class", "129" }, &out);
		EXPECT_EQ(rtclass({ "get", "index", alone, "family", "2", "kind", "1", "class", "129", "pfestat-flags", "3" },
			      &out), plain) << out;
	}
	start();
	EXPECT_NE(rtclass({ "get", "index", ifl, "family", "2", "kind", "1", "class", "129", "pfestat-flags", "1" }, &out), 0)
	    << out;
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(rtclass({ "get", "index", ifl, "family", "2", "kind", "1", "class", "129", "pfestat-flags", "3" }, &out),
		    0) << out;
		EXPECT_EQ(word(out, "class"), 129) << out;
	}
}

TEST_F(RtClassFesim, ASilentEngineTimesTheReadOut)
{
	start({ "--silent-engine", "2" });
	std::string out;
	EXPECT_NE(rtclass({ "get", "index", ifl, "family", "2", "kind", "1", "class", "129" }, &out), 0) << out;
	EXPECT_NE(out.find("Operation timed out"), std::string::npos) << out;
}

// An engine whose second fragment comes first counts as done with nothing:
// the read completes with the other three engines' sum.
TEST_F(RtClassFesim, AnEngineOutOfOrderContributesNothing)
{
	start({ "--swap-fragments", "1" });
	std::string out;
	ASSERT_EQ(rtclass({ "get", "index", ifl, "family", "2", "kind", "1" }, &out), 0) << out;
	EXPECT_EQ(text(out, "class0"), "129/gold/8387,838700,8,387") << out;
	// Class by class, one fragment each: all four again.
	ASSERT_EQ(rtclass({ "get", "index", ifl, "family", "2", "kind", "1", "class", "130" }, &out), 0) << out;
	EXPECT_EQ(text(out, "counters"), "20520,2052000,10,520") << out;
}

TEST_F(RtClassFesim, MalformedRequestsAreRefused)
{
	start();
	struct {
		std::vector<std::string> words;
		const char *error;
	} refused[] = {
		{ { "get", "index", ifl, "family", "2", "kind", "1", "short", "44" }, "Message too long" },
		{ { "get", "index", ifl, "family", "2", "kind", "1", "hdrlen", "20" }, "Invalid argument" },
		{ { "get", "index", ifl, "family", "2", "kind", "1", "hdrlen", "2100" }, "Message too long" },
		{ { "get", "index", ifl, "family", "2", "kind", "1", "class-name", "gold", "short", "48" },
		    "Message too long" },
		{ { "op", "5", "index", ifl, "family", "2", "kind", "1" }, "Operation not supported" },
		{ { "get", "family", "2", "kind", "1" }, "Invalid argument" },                    // no unit
		{ { "get", "index", "999999", "family", "2", "kind", "1" }, "No such file or directory" },
		{ { "get", "index", ifl, "family", "28", "kind", "1" }, "No such file or directory" },   // no family
		{ { "get", "index", ifl, "family", "2", "kind", "1", "class", "200" }, "No such file or directory" },
		{ { "get", "index", ifl, "family", "2", "kind", "1", "class-name", "lead" }, "No such file or directory" },
		{ { "get", "index", ifl, "family", "2", "kind", "3", "class", "1" }, "Invalid argument" },
		{ { "get", "index", ifl, "family", "2", "kind", "4" }, "Invalid argument" },
	};
	for (const auto &r : refused) {
		std::string out, what;
		for (const auto &w : r.words)
			what += w + " ";
		EXPECT_NE(rtclass(r.words, &out), 0) << what;
		EXPECT_NE(out.find(r.error), std::string::npos) << what << ": " << out;
	}
	// A request of version 99 shorter than 48 bytes is taken when its
	// lengths agree.
	std::string out;
	EXPECT_EQ(rtclass({ "get", "index", ifl, "family", "2", "kind", "1", "class", "129", "version", "99", "hdrlen",
		      "44", "short", "44" },
		      &out),
	    0)
	    << out;
	EXPECT_EQ(fe.counter("rt_class_requests"), 1) << fe.state();
}

} // namespace
