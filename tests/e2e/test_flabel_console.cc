// The forwarding-label and zelm token reports as an administrator asks for
// them on build/kernel: written with build/tools/sysctl, printed on the
// console; reading the nodes gives 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"

namespace {

program_run sysctl_run(const kernel_session &k, const std::vector<std::string> &operands)
{
	std::vector<std::string> args = {"--socket", k.sock};
	args.insert(args.end(), operands.begin(), operands.end());
	return run_program(std::string(BUILD_DIR) + "/tools/sysctl", args, -1, 0, 60000);
}

TEST(FlabelConsole, ReportsPrintOnTheConsole)
{
	kernel_session k{KERNEL_BIN};
	for (const char *node : {"net.pfe.zvf.flabel.stats", "net.pfe.zvf.flabel.debug_log"}) {
		program_run get = sysctl_run(k, {"-n", node});
		EXPECT_EQ(get.status, 0) << get.err;
		EXPECT_EQ(get.out, "0\n") << node;
	}
	program_run stats = sysctl_run(k, {"net.pfe.zvf.flabel.stats=1"});
	EXPECT_EQ(stats.status, 0) << stats.err;
	program_run log = sysctl_run(k, {"net.pfe.zvf.flabel.debug_log=3"});
	EXPECT_EQ(log.status, 0) << log.err;
	program_run dump = sysctl_run(k, {"debug.dump_l3_hw_record=1"});
	EXPECT_EQ(dump.status, 0) << dump.err;
	// The board is no fabric server: a server node's spaces, all counts 0.
	for (const char *line : {"Flabel Statistics\n", "L3:\n", "Num of Flabel currently allocated : 0\n",
		 "Number of Per-PFE flabel table allocated: 0\n", "Flabel debug info:\n",
		 " ARP pool uc bkt id 2048  flood bkt id 7167\n", " Common pool uc bkt id 512  flood bkt id 2047\n"})
		EXPECT_TRUE(wait_until(20000, [&] { return k.console().find(line) != std::string::npos; }))
		    << line << tail_of(k.console(), 40);
}

} // namespace
