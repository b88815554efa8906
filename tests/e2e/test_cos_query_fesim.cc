// The class-of-service capability query on build/kernel-ktestdom with
// simulated engines: every engine is asked once, the asking socket gets one
// answer carrying the smallest value, and only once the last has told.
#include <gtest/gtest.h>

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
