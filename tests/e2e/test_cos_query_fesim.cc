// The class-of-service questions only the engines answer, on
// build/kernel-ktestdom with simulated engines: the capability query (the
// smallest value, once the last has told), the queue statistics, and the
// RED drop-profile and scheduler-policy gets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace fesime2e;

// The kernel and n engines of fesim (more options in extra), and what
// the engines were asked, summed over them.
struct cos_query_engines : ::testing::Test, wired_kernel {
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

struct CosQueryFesim : cos_query_engines {
	// Every engine's count of capability queries.
	long asked() { return cos_query_engines::asked("cos_cap_requests"); }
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
struct CosQstatsFesim : cos_query_engines {};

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

// A reply of 40 entries whose four groups hold eight each: the port's
// record keeps those 32, the daemon reads 32.
TEST_F(CosQstatsFesim, AVoqAnswerOfFortyEntriesKeepsThirtyTwo)
{
	engines({ "--cos-voq-groups", "8,8,8,8", "--cos-voq-extra", "8" }, 1);
	std::string out;
	ASSERT_EQ(rtsock_tool({ "cos", "voqstats", "get", "1", "9" }, &out), 0) << out << fe.state();
	EXPECT_NE(out.find("groups 8,8,8,8"), std::string::npos) << out;
	size_t n = 0;
	for (size_t at = out.find(" voq "); at != std::string::npos; at = out.find(" voq ", at + 1))
		n++;
	EXPECT_EQ(n, 32u) << out;
	EXPECT_NE(out.find("voq 1307:2614:3921:5228"), std::string::npos) << out;   // the last of group 3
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


namespace {

using namespace fesime2e;

// RED drop-profile and scheduler-policy gets on build/kernel-ktestdom that
// ask the engines first: the answer comes from them, from the kernel's
// record when they cannot answer, and never from a reply that came late.
struct CosRemoteGetFesim : cos_query_engines {
	std::string tool(const std::vector<std::string> &w, int *rc = nullptr)
	{
		std::string out;
		int r = rtsock_tool(w, &out);
		if (rc != nullptr)
			*rc = r;
		return out;
	}
	// ge-0/0/0 with four queues and a type-1 policy of two queues, once
	// the engines hold the port: its index.
	std::string port_with_policy(size_t engines)
	{
		int rc = 0;
		std::string out = tool({ "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up", "queues", "4" },
		    &rc);
		EXPECT_EQ(rc, 0) << out;
		out = tool({ "device", "get", "ge-0/0/0" }, &rc);
		const size_t at = out.find(" index ");
		const std::string ifd = at == std::string::npos ? "" : std::to_string(strtol(out.c_str() + at + 7, nullptr, 10));
		EXPECT_TRUE(wait_until(10000, [&] {
			return lines_with(fe.state(), { "\"IFD config\"", " index=" + ifd + " " }).size() >= engines;
		})) << fe.state();
		out = tool({ "cos", "policy", "add", "policy", "1", "ifd", ifd, "type", "1", "rates", "1:2:3:4:5:6", "queues",
			     "0:5:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:2,0:6:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:2" },
		    &rc);
		EXPECT_EQ(rc, 0) << out;
		return ifd;
	}
};

// Two engines answer a get-next from 1000 with profiles 1004 and 1002: the
// daemon gets 1002 whichever answers first (the engine named in late has
// its answers held back 300 ms). Engine 1 holds 1002: its points.
void red_get_next_keeps_the_smallest(CosRemoteGetFesim &t, const char *late)
{
	t.engines({ "--cos-red", "1004,1002", "--cos-late", late }, 2);
	int rc = 0;
	const std::string out = t.tool({ "cos", "red", "get-next", "profile", "1000" }, &rc);
	EXPECT_EQ(rc, 0) << out;
	EXPECT_NE(out.find("get-next cos-red profile 1002 count 3 entries 11:1,21:2,31:3 length 52"), std::string::npos)
	    << out;
	EXPECT_EQ(t.asked("cos_red_requests"), 2) << t.fe.state();
}

TEST_F(CosRemoteGetFesim, ADropProfileGetNextKeepsTheSmallestArrivingFirst)
{
	red_get_next_keeps_the_smallest(*this, "0:300");
}

TEST_F(CosRemoteGetFesim, ADropProfileGetNextKeepsTheSmallestArrivingLast)
{
	red_get_next_keeps_the_smallest(*this, "1:300");
}

// Which gets ask the engines, and what answers when they know nothing.
TEST_F(CosRemoteGetFesim, DropProfileGetsAskTheEnginesOnlyInTheirRange)
{
	engines({ "--cos-red", "1500" }, 1);
	int rc = 0;
	ASSERT_EQ(rtsock_tool({ "cos", "red", "add", "profile", "1500", "entries", "1:1" }), 0);
	ASSERT_EQ(rtsock_tool({ "cos", "red", "add", "profile", "3049", "entries", "2:2" }), 0);
	struct {
		std::vector<std::string> words;
		int rc;
		const char *answer;
		long asked;   // the engine's count of queries after the step
	} steps[] = {
		// The engine's copy wins over the kernel's.
		{ { "cos", "red", "get", "profile", "1500" }, 0, "get cos-red profile 1500 count 3 entries 10:1,20:2,30:3", 1 },
		// Kernel's records only.
		{ { "cos", "red", "get", "profile", "1500", "kind", "12" }, 0, "get cos-red profile 1500 count 1 entries 1:1", 1 },
		{ { "cos", "red", "get", "profile", "999" }, 1, "No such file or directory", 1 },
		{ { "cos", "red", "get", "profile", "3049" }, 0, "get cos-red profile 3049 count 1 entries 2:2", 1 },
		// Neither the engine nor the kernel knows it.
		{ { "cos", "red", "get", "profile", "2000" }, 1, "No such file or directory", 2 },
		// The kernel's next (1500) is in range: the kernel answers.
		{ { "cos", "red", "get-next", "profile", "1000" }, 0, "get-next cos-red profile 1500 count 1", 2 },
		// The kernel's next is past the range: asked, the engine has none
		// past 1500, so the kernel's answers.
		{ { "cos", "red", "get-next", "profile", "1500" }, 0, "get-next cos-red profile 3049 count 1", 3 },
		// From 3048 on the kernel alone answers.
		{ { "cos", "red", "get-next", "profile", "3048" }, 0, "get-next cos-red profile 3049", 3 },
		{ { "cos", "red", "get-next", "profile", "3049" }, 1, "No such file or directory", 3 },
	};
	for (const auto &s : steps) {
		std::vector<std::string> w = s.words;
		const std::string out = tool(w, &rc);
		SCOPED_TRACE(w[2] + " " + w[4]);
		EXPECT_EQ(rc != 0, s.rc != 0) << out;
		EXPECT_NE(out.find(s.answer), std::string::npos) << out;
		EXPECT_EQ(asked("cos_red_requests"), s.asked) << fe.state();
	}
}

// A type-1 policy get is answered with the scheduler the engine runs;
// with the kernel's records asked for, by the kernel.
TEST_F(CosRemoteGetFesim, APolicyGetIsAnsweredByTheEngine)
{
	engines({}, 1);
	const std::string ifd = port_with_policy(1);
	ASSERT_FALSE(ifd.empty());
	int rc = 0;
	std::string out = tool({ "cos", "policy", "get", "ifd", ifd, "type", "1" }, &rc);
	EXPECT_EQ(rc, 0) << out;
	EXPECT_NE(out.find("get cos-policy policy 0 ifd " + ifd +
			  " unit -1 vc -1 policy-type 1 service 1007 instance 1008 rates 1001:1002:1003:1004:1005:1006"),
	    std::string::npos)
	    << out;
	EXPECT_NE(out.find("flags 16 count 2 queues 0:0:1100:1101:1102:1103:0:0:0:0:0:0:0:0:0:0:0:0:0:1,"
			   "0:0:1200:1201:1202:1203:0:0:0:0:0:0:0:0:0:0:0:0:0:1 length 264"),
	    std::string::npos)
	    << out;
	EXPECT_EQ(asked("cos_policy_requests"), 1) << fe.state();
	out = tool({ "cos", "policy", "get", "ifd", ifd, "type", "1", "kind", "12" }, &rc);
	EXPECT_EQ(rc, 0) << out;
	EXPECT_NE(out.find("get cos-policy policy 1 ifd " + ifd + " unit -1 vc -1 policy-type 1 service 0 instance 0 rates "
			   "1:2:3:4:5:6"),
	    std::string::npos)
	    << out;
	EXPECT_EQ(asked("cos_policy_requests"), 1) << fe.state();
}

// An engine that stays silent, or answers after the request's time-out:
// the get is answered from the kernel's record, the late answer finds no
// request, and the kernel takes the next request as usual.
void policy_get_answered_from_the_kernel(CosRemoteGetFesim &t, const std::vector<std::string> &mode)
{
	t.engines(mode, 1);
	ASSERT_EQ(tnpe2e::set_u32(t.c, "net.pfe.pfestat_timo_lifetime", 1), 0);
	const std::string ifd = t.port_with_policy(1);
	ASSERT_FALSE(ifd.empty());
	int rc = 0;
	std::string out = t.tool({ "cos", "policy", "get", "ifd", ifd, "type", "1" }, &rc);
	EXPECT_EQ(rc, 0) << out;
	EXPECT_NE(out.find("get cos-policy policy 1 ifd " + ifd +
			  " unit -1 vc -1 policy-type 1 service 0 instance 0 rates 1:2:3:4:5:6"),
	    std::string::npos)
	    << out;
	EXPECT_EQ(t.asked("cos_policy_requests"), 1) << t.fe.state();
	// A late answer to the first arrives while the second waits: it matches
	// nothing, and the second is answered the same way.
	out = t.tool({ "cos", "policy", "get", "ifd", ifd, "type", "1" }, &rc);
	EXPECT_EQ(rc, 0) << out;
	EXPECT_NE(out.find("get cos-policy policy 1 ifd " + ifd), std::string::npos) << out;
	EXPECT_EQ(t.asked("cos_policy_requests"), 2) << t.fe.state();
}

TEST_F(CosRemoteGetFesim, APolicyGetOfASilentEngineIsAnsweredFromTheKernelsRecord)
{
	policy_get_answered_from_the_kernel(*this, { "--silent-engine", "0" });
}

TEST_F(CosRemoteGetFesim, APolicyGetAnsweredLateIsAnsweredFromTheKernelsRecord)
{
	policy_get_answered_from_the_kernel(*this, { "--cos-late", "0:1500" });
}

} // namespace
