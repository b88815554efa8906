// The kernel-synchronisation state through build/tools/rtsock against the
// board's kernel (a standalone master): the mirroring daemon's reads,
// advance reports and connection requests, the reports its topic's
// subscribers get, and the all-done notification once every ifstate
// client has taken the state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

namespace {

using namespace rtsock_tool;

class KsyncTool : public ::testing::Test {
protected:
	kernel_session k{ KERNEL_BIN };
	tool_run tool(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	}
	std::string state()
	{
		tool_run g = tool({ "ksync", "get" });
		EXPECT_EQ(g.status, 0) << g.err;
		return g.out;
	}
	void TearDown() override
	{
		if (HasFailure())
			fprintf(stderr, "%s", k.console().c_str());
	}
};

TEST_F(KsyncTool, AnAdvanceReportIsKeptReportedAndTrackedToAllDone)
{
	EXPECT_NE(state().find(" seqno 0 cookie 0 "), std::string::npos) << state();
	const std::string connect = word_after(state(), "flags") == "0x1" ? "1" : "0";
	background mon({ "--socket", k.sock, "monitor", "--ksync" });
	// The monitor's report socket is open before its stream's catch-up.
	ASSERT_TRUE(mon.saw("add device lo0 ", 10000)) << slurp(mon.out);
	// The connect bit stays the kernel's; the tracking request is not kept.
	tool_run r = tool({ "ksync", "change", "flags", "0x1c", "seqno", "7", "cookie", "0x123456789" });
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string kept = connect == "1" ? "0x19" : "0x18", done = connect == "1" ? "0x1b" : "0x1a";
	EXPECT_NE(state().find("flags " + kept + " seqno 7 cookie 4886718345 "), std::string::npos) << state();
	// Every client has taken the state up to there: the daemon is told so.
	EXPECT_TRUE(mon.saw("ksync flags " + done + " seqno 7 cookie 4886718345", 10000)) << slurp(mon.out);
	// A later report is tracked to its own all-done.
	r = tool({ "ksync", "change", "flags", "0x18", "seqno", "8", "cookie", "5" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(mon.saw("ksync flags " + done + " seqno 8 cookie 5", 10000)) << slurp(mon.out);
	// What it showed are the topic's reports, each advance and its
	// all-done, not the ifstate record (whose catch-up would add it).
	const std::string shown = slurp(mon.out);
	EXPECT_EQ(shown.find("add ksync "), std::string::npos) << shown;
	EXPECT_NE(shown.find("change ksync flags " + kept + " seqno 8 cookie 5"), std::string::npos) << shown;
	kill(mon.pid, SIGTERM);
	// The dump names the position the daemon reported.
	program_run d = run_program(std::string(BUILD_DIR) + "/tools/sysctl", { "--socket", k.sock, "-n", "net.dump_ksync_info" },
	    -1, 0, 30000);
	ASSERT_EQ(d.status, 0) << d.err;
	EXPECT_NE(d.out.find("KSYNC ifstate change bit "), std::string::npos) << d.out;
	EXPECT_NE(d.out.find("KSYNC seqno 0x8 \n"), std::string::npos) << d.out;
	EXPECT_NE(d.out.find("KSYNC CP cookie 0x5\n"), std::string::npos) << d.out;
}

TEST_F(KsyncTool, RefusedRequestsChangeNothing)
{
	struct {
		std::vector<std::string> req;
		const char *error;
	} cases[] = {
		{ { "ksync", "add", "seqno", "5" }, "Operation not supported" },            // not on a master
		{ { "ksync", "change", "flags", "1", "seqno", "5" }, "Invalid argument" },   // connect with a position
		{ { "ksync", "change", "flags", "1", "cookie", "9" }, "Invalid argument" },
		{ { "ksync", "change", "flags", "1" }, "not connected" },                    // no replication connection
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.req);
		EXPECT_NE(r.status, 0) << c.req[1];
		EXPECT_NE(r.err.find(c.error), std::string::npos) << c.req[1] << ": " << r.err;
	}
	EXPECT_NE(state().find(" seqno 0 cookie 0 "), std::string::npos) << state();
}

} // namespace
