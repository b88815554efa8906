// The kernel-synchronisation state on the board's kernel with a simulated
// forwarding engine: the engine listener takes connections only while the
// routing engine is a protocol master or backup or the state lets engines
// connect (the permission follows the mastership the board elects after
// start-up), and an engine that has taken the state counts towards the
// daemon's all-done notification.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;
using ::rtsock_tool::slurp;
using ::slurp;

struct KsyncFesim : ::testing::Test, wired_kernel {
	KsyncFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }
	void TearDown() override
	{
		if (HasFailure())
			fprintf(stderr, "%s\nfesim:\n%s", k.console().c_str(), slurp(fe.log).c_str());
	}
	std::string ksync()
	{
		std::string out;
		EXPECT_EQ(rtsock_tool({ "ksync", "get" }, &out), 0) << out;
		return out;
	}
	int sysctl_set(const std::string &name, const std::string &value)
	{
		program_run r = run_program(std::string(BUILD_DIR) + "/tools/sysctl", { "--socket", k.sock, name + "=" + value },
		    -1, 0, 30000);
		EXPECT_EQ(r.status, 0) << r.err << r.out;
		return r.status;
	}
};

// The board elects itself master after the configuration level: the
// permission is set then, without any daemon.
TEST_F(KsyncFesim, TheElectedMasterLetsEnginesConnect)
{
	EXPECT_EQ(tool_word(ksync(), "flags"), "0x1") << ksync();
	ASSERT_EQ(one_engine_online(), "");
}

// A routing engine that gives up its mastership (neither master nor
// backup, no daemon's permission) lets the engine go and takes no
// connection until the mastership returns; then the engine is back.
TEST_F(KsyncFesim, WithoutARoleOrPermissionTheListenerWaits)
{
	ASSERT_EQ(one_engine_online({ "--reconnect" }), "");
	ASSERT_EQ(sysctl_set("hw.re.mastership_elect", "0"), 0);
	ASSERT_EQ(sysctl_set("hw.re.mastership", "2"), 0);
	EXPECT_EQ(tool_word(ksync(), "flags"), "0x0") << ksync();
	ASSERT_TRUE(until_ms(30000, [&] { return fe.online() == 0; })) << fe.state();
	// The engine keeps trying; no listener takes it.
	std::this_thread::sleep_for(std::chrono::seconds(3));
	EXPECT_EQ(fe.online(), 0) << fe.state();
	ASSERT_EQ(sysctl_set("hw.re.mastership", "1"), 0);
	EXPECT_EQ(tool_word(ksync(), "flags"), "0x1") << ksync();
	EXPECT_TRUE(until_ms(30000, [&] { return fe.online() == 1; })) << fe.state();
}

// Every ifstate client, the engine among them, takes the state: the
// daemon is told with the all-done bit, report after report.
TEST_F(KsyncFesim, AnEngineThatTookTheStateCountsTowardsAllDone)
{
	ASSERT_EQ(one_engine_online(), "");
	::rtsock_tool::background mon({ "--socket", k.sock, "monitor", "--ksync" });
	// Its report socket is open before its stream's catch-up.
	ASSERT_TRUE(mon.saw("add device lo0 ", 10000)) << slurp(mon.out);
	for (int seq = 7; seq <= 9; seq++) {
		std::string out;
		ASSERT_EQ(rtsock_tool({ "ksync", "change", "flags", "0x18", "seqno", std::to_string(seq), "cookie", "5" }, &out), 0)
		    << out;
		EXPECT_TRUE(mon.saw("ksync flags 0x1b seqno " + std::to_string(seq) + " cookie 5", 15000))
		    << seq << "\n" << slurp(mon.out);
	}
	kill(mon.pid, SIGTERM);
	// Nothing is left for the engine to take.
	program_run d = run_program(std::string(BUILD_DIR) + "/tools/sysctl", { "--socket", k.sock, "-n", "net.dump_ksync_info" },
	    -1, 0, 30000);
	ASSERT_EQ(d.status, 0) << d.err;
	EXPECT_EQ(d.out.find("not seen by client"), std::string::npos) << d.out;
	EXPECT_EQ(fe.online(), 1) << fe.state();
}

} // namespace
