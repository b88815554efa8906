// Two routing engines on the board's kernel, the backup mirroring the
// master: the master's bundle report carries its next-hop code version,
// which the backup's bundle takes on its add, and its option block, of
// which the backup keeps the bytes the members carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace {

struct MirrorAe : mirrore2e::MirrorBoardPair {
	void rt(std::vector<std::string> args)
	{
		program_run r = mirrore2e::mirror_rtsock(p.n[0], args);
		ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << " " << args[2] << ": " << r.err;
	}
	// Byte i of kernel k's bundle option block (-1 when unreported).
	int option(int k, size_t i)
	{
		std::string hex = mirrore2e::json_str(mirrore2e::read_object(p.n[k], {"device", "get", "ae0"}), "ae-options");
		return hex.size() < 2 * i + 2 ? -1 : (int)strtol(hex.substr(2 * i, 2).c_str(), nullptr, 16);
	}
	int version(int k)
	{
		uint32_t v = 99;
		return tnpe2e::get(p.n[k].c, "net.if_pfe_ae_use_agg_nh", v) == 0 ? (int)v : -1;
	}
};

TEST_F(MirrorAe, TheBackupsBundleFollowsTheMastersNextHopCodeAndOptions)
{
	ASSERT_EQ(version(1), 1);
	ASSERT_EQ(tnpe2e::set_u32(p.n[0].c, "net.if_pfe_ae_use_agg_nh", 0), 0);
	rt({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:20"});
	rt({"device", "change", "ae0", "opts", "115=3,102=9,111=6"});
	EXPECT_TRUE(wait_until(60000, [&] { return option(1, 5) == 3; })) << both({"device", "get", "ae0"});
	EXPECT_EQ(version(1), 0) << messages(1);
	EXPECT_EQ(option(0, 1), 9);
	// the bundle's own bytes stay the master's
	EXPECT_EQ(option(1, 1), 0);
	EXPECT_EQ(option(1, 41), 0);
	EXPECT_EQ(option(0, 41), 6);
}

} // namespace
