// The board's kernel as an administrator reads it with build/tools/sysctl:
// a boot that declares every node once, "sysctl -a" without an error, and
// the zone report's USED column counting only what callers hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;

namespace {

using namespace sysabi;

program_run sysctl_run(const kernel_session &k, const std::vector<std::string> &operands)
{
	std::vector<std::string> args = {"--socket", k.sock};
	args.insert(args.end(), operands.begin(), operands.end());
	return run_program(std::string(BUILD_DIR) + "/tools/sysctl", args, -1, 0, 60000);
}

// USED of one zone's line in vm.zone ("name:  size, limit, used, free,
// requests"), or -1 when the zone is not listed.
long zone_used(const kernel_session &k, const std::string &zone)
{
	program_run r = sysctl_run(k, {"-n", "vm.zone"});
	EXPECT_EQ(r.status, 0) << r.err;
	size_t at = ("\n" + r.out).find("\n" + zone + ":");
	if (at == std::string::npos)
		return -1;
	std::string line = r.out.substr(at, r.out.find('\n', at) - at);
	size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
	if (c1 == std::string::npos || c2 == std::string::npos)
		return -1;
	return strtol(line.c_str() + c2 + 1, nullptr, 10);
}

TEST(SysctlReports, BootDeclaresEachNodeOnceAndEveryNodeReads)
{
	kernel_session k{KERNEL_BIN};
	program_run all = sysctl_run(k, {"-a"});
	EXPECT_EQ(all.status, 0);
	// The one node whose read is refused by rule: the backup's next-state
	// pointer of VKS 1, on a routing engine that is not its engines' master.
	EXPECT_EQ(all.err, "sysctl: hw.re.slave_peer_next_ifs_vks_local: Operation not permitted\n");
	EXPECT_NE(all.out.find("\nnet.ifs_marker_debug: 0\n"), std::string::npos);
	EXPECT_NE(all.out.find("\nnet.ifs_marker_feature_enabled: 0\n"), std::string::npos);
	EXPECT_EQ(k.console().find("can't re-use a leaf"), std::string::npos) << k.console();
	// Named alone, the marker statistics say the feature is off.
	program_run stats = sysctl_run(k, {"net.marker_ifstate_stats"});
	EXPECT_NE(stats.status, 0);
	EXPECT_EQ(stats.err, "sysctl: net.marker_ifstate_stats: Operation not supported\n");
	// The one debug switch: what is written reads back.
	program_run set = sysctl_run(k, {"net.ifs_marker_debug=1"});
	EXPECT_EQ(set.status, 0) << set.err;
	program_run get = sysctl_run(k, {"-n", "net.ifs_marker_debug"});
	EXPECT_EQ(get.out, "1\n");
}

// Sockets made and closed in rounds: the freed ones wait in the zone's
// caches, which are free items, so USED comes back to where it started.
TEST(SysctlReports, ZoneUsedReturnsAfterChurn)
{
	kernel_session k{KERNEL_BIN};
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	long start = zone_used(k, "socket");
	ASSERT_GE(start, 0);
	for (int round = 0; round < 3; round++) {
		std::vector<uint32_t> fds;
		for (int i = 0; i < 200; i++) {
			libsyscall::result r =
			    c.call(CALL_socket, {arg::value_of(SYS_AF_ROUTE), arg::value_of(SYS_SOCK_SEQPACKET), arg::value_of(0)});
			ASSERT_EQ(r.error, 0);
			fds.push_back(r.rv0);
		}
		EXPECT_EQ(zone_used(k, "socket"), start + 200);
		for (uint32_t fd : fds)
			ASSERT_EQ(c.call(CALL_close, {arg::value_of(fd)}).error, 0);
		EXPECT_EQ(zone_used(k, "socket"), start);
	}
}

} // namespace
