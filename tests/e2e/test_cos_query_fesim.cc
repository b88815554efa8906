// The class-of-service capability query on build/kernel-ktestdom with
// simulated engines: every engine is asked once, the asking socket gets one
// answer carrying the smallest value, and only once the last has told.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/fesim_process.h"

namespace {

using namespace fesime2e;

struct CosQueryFesim : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	void engines(const std::vector<std::string> &extra, size_t n)
	{
		std::vector<std::string> a = { "--engines", std::to_string(n), "--index", "0", "--slot", "0" };
		a.insert(a.end(), extra.begin(), extra.end());
		start_fesim(a);
		std::string s;
		ASSERT_TRUE(wait_until(20000, [&] { return online_engines(s = fe.state()) == n; })) << s << slurp(fe.log);
	}
	// Every engine's count of capability queries, summed.
	long asked()
	{
		const std::string s = fe.state(), key = "  cos_cap_requests: ";
		long n = 0;
		for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1))
			n += std::strtol(s.c_str() + at + key.size(), nullptr, 10);
		return n;
	}
};

TEST_F(CosQueryFesim, ThreeEnginesAnswerAndTheSmallestValueComesBackOnce)
{
	engines({ "--cos-capability", "40,12,64" }, 3);
	std::string out;
	ASSERT_EQ(rtsock_tool({ "cos", "info", "get", "kind", "0", "value", "0" }, &out), 0) << out << fe.state();
	EXPECT_EQ(asked(), 3) << fe.state();
	// One answer, the info message with the minimum.
	const size_t first = out.find("value 12");
	EXPECT_NE(first, std::string::npos) << out;
	EXPECT_EQ(out.find("value", first + 1), std::string::npos) << out;
}

// Values at or above 0xffff answer 0xffff, where the query starts.
TEST_F(CosQueryFesim, ValuesAboveTheStartAnswerTheStart)
{
	engines({ "--cos-capability", "70000,65535" }, 2);
	std::string out;
	ASSERT_EQ(rtsock_tool({ "cos", "info", "get", "kind", "0", "value", "0" }, &out), 0) << out << fe.state();
	EXPECT_NE(out.find("value 65535"), std::string::npos) << out;
}

// An engine that does not answer leaves the asker waiting: no answer is
// made up from the others' values.
TEST_F(CosQueryFesim, AnEngineThatDoesNotAnswerLeavesTheQueryOpen)
{
	engines({ "--cos-capability", "40,12", "--silent-engine", "1" }, 2);
	std::string out;
	EXPECT_NE(rtsock_tool({ "cos", "info", "get", "kind", "0", "value", "0" }, &out), 0) << out << fe.state();
	EXPECT_EQ(out.find("value 40"), std::string::npos) << out;
	EXPECT_EQ(asked(), 2) << fe.state();
}

} // namespace

namespace {

using namespace fesime2e;

// The queue-statistics reads (types 33 and 95) on build/kernel-ktestdom.
struct CosQstatsFesim : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	void engines(const std::vector<std::string> &extra, size_t n)
	{
		std::vector<std::string> a = { "--engines", std::to_string(n), "--index", "0", "--slot", "0" };
		a.insert(a.end(), extra.begin(), extra.end());
		start_fesim(a);
		std::string s;
		ASSERT_TRUE(wait_until(20000, [&] { return online_engines(s = fe.state()) == n; })) << s << slurp(fe.log);
	}
	long asked(const std::string &what)
	{
		const std::string s = fe.state(), key = "  " + what + ": ";
		long n = 0;
		for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1))
			n += std::strtol(s.c_str() + at + key.size(), nullptr, 10);
		return n;
	}
};

// Every engine is asked once and each fills the cell of its own slot; a
// second get within a second is served from the cache, a relayed one
// always asks; a clear zeroes the pair's cells.
TEST_F(CosQstatsFesim, FabricQueueCountersAreReadCachedAndCleared)
{
	engines({}, 2);
	std::string out;
	const auto start = std::chrono::steady_clock::now();
	ASSERT_EQ(rtsock_tool({ "cos", "fqstats", "get", "3", "1" }, &out), 0) << out << fe.state();
	EXPECT_EQ(asked("cos_fq_requests"), 2) << fe.state();
	// Engine of slot 1, destination FPC 3, first request: 2003100 + i.
	EXPECT_NE(out.find("counters 2003100,2003101,"), std::string::npos) << out;
	ASSERT_EQ(rtsock_tool({ "cos", "fqstats", "get", "3", "0" }, &out), 0) << out;
	// Both reads inside a second: the second cannot have asked. (A slow
	// host that took longer proves nothing either way.)
	if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900)) {
		EXPECT_NE(out.find("counters 1003100,"), std::string::npos) << out;
		EXPECT_EQ(asked("cos_fq_requests"), 2) << "a fresh cache asks no engine\n" << fe.state();
	}
	const long before = asked("cos_fq_requests");
	ASSERT_EQ(rtsock_tool({ "cos", "fqstats", "get", "3", "0", "relayed" }, &out), 0) << out;
	EXPECT_EQ(asked("cos_fq_requests"), before + 2) << fe.state();
	ASSERT_EQ(rtsock_tool({ "cos", "fqstats", "clear", "3", "0" }, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({ "cos", "fqstats", "get", "3", "0" }, &out), 0) << out;
	EXPECT_NE(out.find("counters 0,0,0,"), std::string::npos) << out;
	// Outside the platform's table: no cell.
	EXPECT_NE(rtsock_tool({ "cos", "fqstats", "clear", "8", "0" }, &out), 0) << out;
}

// The report of the last engine to answer is the source FPC's record; its
// valid groups come back in order with their entries.
TEST_F(CosQstatsFesim, VoqCountersComeBackForThePortAsked)
{
	engines({ "--cos-voq-groups", "2,-1,3" }, 1);
	std::string out;
	ASSERT_EQ(rtsock_tool({ "cos", "voqstats", "get", "2", "77" }, &out), 0) << out << fe.state();
	EXPECT_NE(out.find("groups 2,-,3,-"), std::string::npos) << out;
	EXPECT_NE(out.find("voq 1000:2000:3000:4000 voq 1001:2002:3003:4004 voq 1200:2400:3600:4800"), std::string::npos)
	    << out;
	EXPECT_EQ(asked("cos_voq_requests"), 1) << fe.state();
	// A source FPC past the eight: EINVAL before any engine is asked.
	EXPECT_NE(rtsock_tool({ "cos", "voqstats", "get", "8", "77" }, &out), 0) << out;
	EXPECT_EQ(asked("cos_voq_requests"), 1) << fe.state();
}

// A group announcing more than eight entries is refused uncounted, so the
// read times out; so does one an engine never answers.
TEST_F(CosQstatsFesim, AReadNoEngineCompletesTimesOut)
{
	engines({ "--cos-voq-groups", "9", "--silent-engine", "1" }, 2);
	std::string out;
	EXPECT_NE(rtsock_tool({ "cos", "voqstats", "get", "0", "5" }, &out), 0) << out;
	EXPECT_NE(out.find("timed out"), std::string::npos) << out;
	EXPECT_NE(rtsock_tool({ "cos", "fqstats", "get", "0", "0" }, &out), 0) << out;
	EXPECT_NE(out.find("timed out"), std::string::npos) << out;
}

} // namespace

namespace {

// With no engine to ask, the capability query is answered at once with
// the value it starts from, not left waiting.
TEST_F(CosQueryFesim, WithNoEngineTheStartIsAnsweredAtOnce)
{
	std::string out;
	ASSERT_EQ(rtsock_tool({ "cos", "info", "get", "kind", "0", "value", "0" }, &out), 0) << out;
	EXPECT_NE(out.find("value 65535"), std::string::npos) << out;
}

} // namespace
