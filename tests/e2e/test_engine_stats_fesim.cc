// Statistics of the forwarding engines, read by a daemon with
// build/tools/rtsock while four simulated engines count: each engine's own
// statistics (its answer, the kernel's copy of it, get-next, queues, an
// engine that never answers), a route's counters and the system counters
// summed over the engines, and an engine's information.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/stats_fesim.h"

namespace {

using namespace statse2e;

struct EngineStatsFesim : ::testing::Test, stats_fesim {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	void start(const std::vector<std::string> &extra = {}) { ASSERT_NO_FATAL_FAILURE(engines_up(extra)); }
	// The first counter of one kind of engine `index`, or -1 on an error.
	long long first(const std::vector<std::string> &words, std::string *out)
	{
		std::vector<std::string> a = { "stats", "engine" };
		a.insert(a.end(), words.begin(), words.end());
		if (rtsock(a, out) != 0)
			return -1;
		return word(*out, "counter1");
	}
};

// Engine e answers its n-th read of a kind with first counter n (e + 1).
TEST_F(EngineStatsFesim, EachEngineAnswersAndTheKernelKeepsACopy)
{
	start();
	std::string out;
	for (int round = 1; round <= 2; round++) {
		long long sum = 0;
		for (int e = 0; e < 4; e++) {
			long long c = first({ "traffic", "index", std::to_string(e) }, &out);
			EXPECT_EQ(c, round * (e + 1)) << out;
			EXPECT_EQ(word(out, "peer-index"), e) << out;
			EXPECT_EQ(word(out, "peer-type"), 5) << out;
			EXPECT_EQ(word(out, "who"), 2) << out;
			EXPECT_EQ(word(out, "data"), 512) << out;
			sum += c;
		}
		EXPECT_EQ(sum, 10 * round);
	}
	long long asked = fe.counter("pfe_stats_requests");   // the first engine's
	EXPECT_EQ(asked, 2) << fe.state();

	// The kernel's copy: the last answers, no engine asked.
	long long sum = 0;
	for (int e = 0; e < 4; e++) {
		sum += first({ "traffic", "index", std::to_string(e), "who", "local" }, &out);
		EXPECT_EQ(word(out, "who"), 1) << out;
	}
	EXPECT_EQ(sum, 20);
	EXPECT_EQ(fe.counter("pfe_stats_requests"), asked) << fe.state();
	// A kind never read remotely reads as zero from the copy.
	EXPECT_EQ(first({ "icmp", "index", "1", "who", "local" }, &out), 0) << out;

	// Other kinds carry their counters past the id word.
	EXPECT_EQ(first({ "icmp", "index", "1" }, &out), 2) << out;
	EXPECT_EQ(word(out, "data"), 168) << out;
	EXPECT_EQ(first({ "fabric", "index", "3" }, &out), 4) << out;
	EXPECT_EQ(word(out, "data"), 2056) << out;
	EXPECT_EQ(first({ "icmp", "index", "1", "who", "local" }, &out), 2) << out;

	// Asked for later, the answer comes on the socket once the engine has.
	EXPECT_EQ(first({ "icmp", "index", "2", "later" }, &out), 3) << out;
	EXPECT_EQ(word(out, "peer-index"), 2) << out;

	// Get-next walks on to the next engine.
	EXPECT_EQ(first({ "traffic", "index", "1", "next" }, &out), 3 * 3) << out;
	EXPECT_EQ(word(out, "peer-index"), 2) << out;
}

TEST_F(EngineStatsFesim, QueuesAndRefusals)
{
	start();
	std::string out;
	// A queue read names its queue; the copy holds it with its baseline.
	EXPECT_EQ(first({ "mcastq", "index", "2", "queue", "3" }, &out), 3) << out;
	EXPECT_EQ(word(out, "data"), 224) << out;
	EXPECT_EQ(first({ "mcastq", "index", "2", "queue", "3", "who", "local" }, &out), 3) << out;
	EXPECT_EQ(word(out, "data"), 436) << out;
	EXPECT_EQ(rtsock({ "stats", "engine", "mcastq", "index", "2", "clear" }, &out), 0) << out;
	EXPECT_EQ(first({ "mcastq", "index", "2", "queue", "3", "who", "local" }, &out), 3) << out;
	// Another queue of the copy was never answered.
	EXPECT_EQ(first({ "mcastq", "index", "2", "queue", "5", "who", "local" }, &out), 0) << out;

	struct {
		std::vector<std::string> words;
		const char *error;
	} refused[] = {
		{ { "11", "index", "0" }, "Operation not supported" },
		{ { "traffic", "index", "9" }, "No such file or directory" },
		{ { "traffic", "index", "9", "who", "local" }, "No such file or directory" },
		{ { "stateless", "index", "0", "who", "local" }, "Invalid argument" },
		{ { "traffic", "index", "0", "who", "7" }, "No such file or directory" },
	};
	for (const auto &r : refused) {
		std::vector<std::string> a = { "stats", "engine" };
		a.insert(a.end(), r.words.begin(), r.words.end());
		EXPECT_NE(rtsock(a, &out), 0) << out;
		EXPECT_NE(out.find(r.error), std::string::npos) << r.words[0] << ": " << out;
	}
}

// The kernel's copy of a queue kind for engines never read remotely (no
// copy at all yet): every queue kind, get and get-next, answers zeros with
// the item's length; the read copied from nothing and stopped the kernel.
TEST_F(EngineStatsFesim, QueueCopiesOfEnginesNeverReadAreZero)
{
	start();
	std::string out;
	struct {
		std::vector<std::string> words;
		long long index;
	} reads[] = {
		{ { "tailq", "index", "1", "who", "local" }, 1 },
		{ { "tailq", "index", "0", "who", "local", "next" }, 1 },
		{ { "mcastq", "index", "2", "queue", "3", "who", "local" }, 2 },
		{ { "cpuq", "index", "3", "queue", "7", "who", "local" }, 3 },
		{ { "cpuq", "index", "1", "queue", "0", "who", "local", "next" }, 2 },
	};
	for (const auto &r : reads) {
		EXPECT_EQ(first(r.words, &out), 0) << r.words[0] << ": " << out << k.console();
		EXPECT_EQ(word(out, "data"), 436) << out;
		EXPECT_EQ(word(out, "who"), 1) << out;
		EXPECT_EQ(word(out, "peer-index"), r.index) << out;
	}
	// The kernel is still there, and a remote read (engine 1 counts 2 a
	// read) still fills the copy.
	EXPECT_EQ(first({ "tailq", "index", "1" }, &out), 2) << out;
	EXPECT_EQ(first({ "tailq", "index", "1", "who", "local" }, &out), 2) << out;
}

TEST_F(EngineStatsFesim, SilentEngineTimesTheReadOut)
{
	start({ "--silent-engine", "2" });
	ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 2), 0);
	std::string out;
	EXPECT_NE(rtsock({ "stats", "engine", "traffic", "index", "2" }, &out), 0) << out;
	EXPECT_NE(out.find("Operation timed out"), std::string::npos) << out;
	// The others answer as before.
	EXPECT_EQ(first({ "traffic", "index", "3" }, &out), 4) << out;
}

} // namespace

namespace {

// A route's counters from the four engines that hold it: engine e counts
// 10 (e + 1) packets of 64 bytes a request, the answer comes later on the
// socket, summed with the kernel's own.
TEST_F(EngineStatsFesim, RouteCountersAreTheEnginesSum)
{
	start();
	std::string out;
	ASSERT_EQ(rtsock({ "route", "add", "198.51.100.0/24", "nh-type", "discard", "rt-flags", "8" }, &out), 0) << out;
	std::string s;
	ASSERT_TRUE(until_ms(10000, [&] {
		s = fe.state();
		size_t n = 0;
		for (size_t at = s.find("198.51.100.0/24"); at != std::string::npos; at = s.find("198.51.100.0/24", at + 1))
			n++;
		return n >= 4;
	})) << s;
	ASSERT_EQ(rtsock({ "stats", "route", "198.51.100.0/24", "kind", "2" }, &out), 0) << out;
	EXPECT_NE(out.find(" counters 6400,100 "), std::string::npos) << out;
	EXPECT_NE(out.find(" record-flags 0x3 "), std::string::npos) << out;
	ASSERT_EQ(rtsock({ "stats", "route", "198.51.100.0/24", "kind", "2" }, &out), 0) << out;
	EXPECT_NE(out.find(" counters 12800,200 "), std::string::npos) << out;
}

} // namespace

namespace {

// The system counters of a family summed over the four engines: engine e
// answers its n-th collection with counter i = n (e + 1) i; a silent
// engine ends the collection with 60 and zeros kept from before.
TEST_F(EngineStatsFesim, SystemCountersAreTheEnginesSum)
{
	start();
	std::string out;
	// Off: no collection is made.
	EXPECT_NE(rtsock({ "stats", "system", "inet" }, &out), 0) << out;
	EXPECT_NE(out.find("Operation not supported"), std::string::npos) << out;
	ASSERT_EQ(set_u32(c, "net.sysstats_enable", 1), 0);
	ASSERT_EQ(rtsock({ "stats", "system", "inet", "cookie", "77" }, &out), 0) << out;
	EXPECT_NE(out.find(" family inet "), std::string::npos) << out;
	EXPECT_NE(out.find(" result 0 "), std::string::npos) << out;
	EXPECT_NE(out.find(" counters 10,20,30,"), std::string::npos) << out;
	EXPECT_NE(out.find(",270 "), std::string::npos) << out;
	EXPECT_NE(out.find(" cookie 77 "), std::string::npos) << out;
	// Each family has its own collection.
	ASSERT_EQ(rtsock({ "stats", "system", "inet6" }, &out), 0) << out;
	EXPECT_NE(out.find(" counters 10,20,30,"), std::string::npos) << out;
	ASSERT_EQ(rtsock({ "stats", "system", "inet" }, &out), 0) << out;
	EXPECT_NE(out.find(" counters 20,40,60,"), std::string::npos) << out;
	EXPECT_NE(rtsock({ "stats", "system", "ipx" }, &out), 0) << out;
}

TEST_F(EngineStatsFesim, SilentEngineTimesTheSystemCollectionOut)
{
	start({ "--silent-engine", "1" });
	ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 2), 0);
	ASSERT_EQ(set_u32(c, "net.sysstats_enable", 1), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "system", "inet" }, &out), 0) << out;
	EXPECT_NE(out.find(" result 60 "), std::string::npos) << out;
	EXPECT_NE(out.find(" counters 0,0,0,"), std::string::npos) << out;
}

} // namespace

namespace {

// An engine's information block: its identity and state, the next engine,
// and an engine a daemon takes offline leaves its connection.
TEST_F(EngineStatsFesim, EngineInformationAndOffline)
{
	start();
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "engine-info", "index", "2", "selector", "9" }, &out), 0) << out;
	EXPECT_EQ(word(out, "peer-type"), 5) << out;
	EXPECT_EQ(word(out, "peer-index"), 2) << out;
	EXPECT_EQ(word(out, "selector"), 0) << out;   // the engine's VKS, from its record
	EXPECT_EQ(word(out, "engine-index"), 2) << out;
	EXPECT_EQ(word(out, "engine-type"), 5) << out;
	EXPECT_EQ(word(out, "vks"), 0) << out;
	EXPECT_NE(word(out, "address"), 0) << out;
	EXPECT_EQ(word(out, "body"), 108528) << out;
	EXPECT_EQ(word(out, "state"), 3) << out;   // online
	EXPECT_EQ(word(out, "attach"), 1) << out;
	EXPECT_GT(word(out, "messages"), 0) << out;
	EXPECT_EQ(word(out, "length"), 108560) << out;
	ASSERT_EQ(rtsock({ "stats", "engine-info", "index", "1", "next" }, &out), 0) << out;
	EXPECT_EQ(word(out, "peer-index"), 2) << out;
	EXPECT_NE(rtsock({ "stats", "engine-info", "index", "9" }, &out), 0) << out;
	EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;

	long long lost = fe.counter("losses"), connects = fe.counter("connects");
	ASSERT_EQ(rtsock({ "stats", "engine-info", "index", "0", "offline" }, &out), 0) << out;
	std::string s;
	EXPECT_TRUE(until_ms(15000, [&] { return fe.counter("losses") > lost || fe.counter("connects") > connects; }))
	    << fe.state();
}

} // namespace
