// Spanning-tree states on build/kernel with a simulated forwarding engine:
// a state written with build/tools/rtsock reaches the engine (add, change,
// delete) in the engine's form, and a move to Discarding stays
// unacknowledged until the engine answers BlockComplete for its sequence;
// an answer for another sequence, or one too short, changes nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"

namespace {

using namespace fesime2e;

struct StpFesim : ::testing::Test, wired_kernel {
	std::string answers;
	StpFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		answers = wires.path + "/answers";
		ASSERT_EQ(one_engine_online({"--resolve-file", answers}), "");
	}
	std::string tool(std::vector<std::string> args)
	{
		std::string out;
		EXPECT_EQ(rtsock_tool(args, &out), 0) << args[0] << " " << args[1] << ": " << out;
		return out;
	}
	// The engine sends these lines of its answer file.
	void answer(const std::string &line)
	{
		FILE *f = fopen(answers.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fprintf(f, "%s\n", line.c_str());
		fclose(f);
		kill(fe.pid, SIGUSR2);
	}
	static size_t count_of(const std::string &s, const std::string &what)
	{
		size_t n = 0;
		for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
			n++;
		return n;
	}
	bool engine_has(const std::vector<std::string> &pieces)
	{
		return until_ms(30000, [&] { return !lines_with(fe.state(), pieces).empty(); });
	}
	bool acked(const std::string &want)
	{
		return until_ms(30000, [&] {
			std::string out;
			rtsock_tool({"stp", "get", "ge-0/0/4", "instance", "1"}, &out);
			return out.find(" acked " + want + " ") != std::string::npos;
		});
	}
};

TEST_F(StpFesim, StatesReachTheEngineAndItsAcknowledgementsCount)
{
	std::string a = tool({"stp", "add-and-get", "ge-0/0/4", "instance", "1", "state", "forwarding"});
	size_t at = a.find(" index ");
	ASSERT_NE(at, std::string::npos) << a;
	const int idx = atoi(a.c_str() + at + 7);
	const std::string ix = std::to_string(idx);
	EXPECT_TRUE(engine_has({"\"stp state\"", "index=" + ix + " ", "op=1 ", "hw_learning=1 ", "instance=1"}))
	    << fe.state();

	// To Discarding with sequence 7: the engine owes its BlockComplete.
	tool({"stp", "change", "index", ix, "state", "discarding", "seq", "7"});
	EXPECT_TRUE(engine_has({"\"stp state\"", "index=" + ix + " ", "op=2 ", "seq=7 "})) << fe.state();
	EXPECT_TRUE(acked("0"));
	char hi[3], lo[3];
	snprintf(hi, sizeof(hi), "%02x", (idx >> 8) & 0xff);
	snprintf(lo, sizeof(lo), "%02x", idx & 0xff);
	const std::string index_hex = std::string(hi) + " " + lo;
	// Another sequence, and a body too short: still owed.
	answer("stp 0 5 " + index_hex + " 06\nstp 0 5 " + index_hex);
	EXPECT_TRUE(until_ms(30000, [&] { return count_of(slurp(fe.log), "spanning-tree message 5 ") >= 2; }))
	    << slurp(fe.log);
	EXPECT_TRUE(acked("0"));
	answer("stp 0 5 " + index_hex + " 07");
	EXPECT_TRUE(acked("1")) << k.console();

	tool({"stp", "delete", "index", ix});
	EXPECT_TRUE(engine_has({"\"stp state\"", "index=" + ix + " ", "op=3 "})) << fe.state();
}

} // namespace
