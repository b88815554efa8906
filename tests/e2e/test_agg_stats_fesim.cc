// Statistics of a redundant logical-tunnel bundle unit a daemon reads with
// build/tools/rtsock while four simulated engines count: the unit's reply
// carries its own counters (the engines' sums) and the bundle's and each
// member link's blocks (TLVs 67 and 68) summed from every engine's bundle
// reply, each member counted by the engine of its own card. A clear makes
// the blocks the new base; a relayed read adds nothing to the sums;
// spoiled replies and blocks that are empty or name no member count
// nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/stats_fesim.h"

namespace agg_stats_fesim_test {

using namespace statse2e;

// Engine e counts 10 (e + 1) packets in and 5 (e + 1) out of each member on
// its card for every bundle request it answers, and as much again of the
// bundle unit for every unit request.
struct AggStatsFesim : ::testing::Test, stats_fesim {
	AggStatsFesim() : stats_fesim(KERNEL_BIN) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }

	void must(std::vector<std::string> cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
	}
	long long unit_index(const std::string &dev, const std::string &unit)
	{
		std::string out;
		return rtsock({ "unit", "get", dev, unit }, &out) == 0 ? word(out, "index") : -1;
	}
	// rlt0.0 with the units 1 of lt-0/1/0 (card 0, engine 0) and lt-1/1/0
	// (card 1, engine 1); every engine hears of both.
	void bundle(const std::vector<std::string> &extra = {})
	{
		ASSERT_NO_FATAL_FAILURE(engines_up(extra));
		const char *members[][2] = { { "lt-0/1/0", "0" }, { "lt-1/1/0", "1" } };
		// Their tunnel cards: PIC 1 of FPCs 0 and 1 (four PICs an FPC).
		for (const char *card : { "1", "5" })
			must({ "card", "add", "index", card, "type", "0", "state", "1" });
		for (const auto &m : members) {
			must({ "device", "add", m[0], "lladdr", "00:00:5e:00:53:31", "porttype", "13", "fpc", m[1], "pic", "1" });
			must({ "unit", "add", m[0], "1", "encaps", "14", "lt-peer", "2" });
		}
		must({ "device", "add", "rlt0", "porttype", "190", "fpc", "255", "lladdr", "00:00:5e:00:53:50" });
		must({ "unit", "add", "rlt0", "0", "encaps", "14", "lt-peer", "1" });
		for (size_t i = 0; i < 2; i++)
			must({ "family", "add", members[i][0], "1", "59", "bundle", "rlt0.0", "lp-role", i == 0 ? "1" : "0" });
		u = unit_index("rlt0", "0");
		m0 = unit_index("lt-0/1/0", "1");
		m1 = unit_index("lt-1/1/0", "1");
		ASSERT_GT(u, 0);
		ASSERT_GT(m0, 0);
		ASSERT_GT(m1, 0);
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] { return lines_with(s = fe.state(), { "\"IFL aggregate add\"" }).size() == 8; }))
		    << s;
	}
	std::string blocks(long long set_in, long long set_out, long long in0, long long out0, long long in1,
	    long long out1) const
	{
		return std::to_string(u) + ":" + std::to_string(set_in) + "/" + std::to_string(set_out) + "," +
		    std::to_string(m0) + ":" + std::to_string(in0) + "/" + std::to_string(out0) + "," + std::to_string(m1) +
		    ":" + std::to_string(in1) + "/" + std::to_string(out1);
	}
	long long u = -1, m0 = -1, m1 = -1;
};

TEST_F(AggStatsFesim, BundleUnitReadsCarryTheBundleAndEveryMemberLink)
{
	ASSERT_NO_FATAL_FAILURE(bundle());
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "unit", "rlt0", "0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "kernel-copy"), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 100) << out;
	// Two link slots: 240 + 2 * 232 bytes each.
	EXPECT_EQ(text(out, "tlvs"), "67:704,68:704") << out;
	EXPECT_EQ(text(out, "ae67"), blocks(30, 15, 10, 5, 20, 10)) << out;
	EXPECT_EQ(text(out, "ae68"), "0:0/0,0:0/0,0:0/0") << out;

	ASSERT_EQ(rtsock({ "stats", "unit", "rlt0", "0" }, &out), 0) << out;
	EXPECT_EQ(text(out, "ae67"), blocks(60, 30, 20, 10, 40, 20)) << out;
	ASSERT_EQ(rtsock({ "stats", "unit", "rlt0", "0", "clear" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "stats", "unit", "rlt0", "0" }, &out), 0) << out;
	EXPECT_EQ(text(out, "ae67"), blocks(90, 45, 30, 15, 60, 30)) << out;
	EXPECT_EQ(text(out, "ae68"), blocks(60, 30, 20, 10, 40, 20)) << out;

	// The bundle device reads as any device does.
	ASSERT_EQ(set_u32(c, "net.pfe.d_stats_agging_tsecs", 0), 0);
	ASSERT_EQ(rtsock({ "stats", "device", "rlt0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "kernel-copy"), 0) << out;

	// A member that leaves adds nothing more to its block.
	must({ "family", "delete", "lt-1/1/0", "1", "59" });
	ASSERT_TRUE(until_ms(15000, [&] { return lines_with(fe.state(), { "\"IFL aggregate remove\"" }).size() == 4; }))
	    << fe.state();
	ASSERT_EQ(rtsock({ "stats", "unit", "rlt0", "0" }, &out), 0) << out;
	const std::string b = blocks(40, 20, 40, 20, 0, 0);
	EXPECT_EQ(text(out, "ae67"), b.substr(0, b.rfind(',')) + ",0:0/0") << out;
}

// A read relayed for another routing engine asks the engines but adds
// nothing to this kernel's sums.
TEST_F(AggStatsFesim, RelayedReadsAddNothing)
{
	ASSERT_NO_FATAL_FAILURE(bundle());
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "unit", "rlt0", "0", "relay", "3", "9" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "stats", "unit", "rlt0", "0" }, &out), 0) << out;
	// The engines counted the relayed read's period, which this kernel
	// never summed: its blocks hold the second period alone.
	EXPECT_EQ(text(out, "ae67"), blocks(60, 30, 20, 10, 40, 20)) << out;
}

// Engine 0 sends each bundle reply cut short and with a stale id before the
// good one, which also carries an empty block naming a member and a block
// naming a unit that is no member: only the good reply's valid member
// blocks count.
TEST_F(AggStatsFesim, SpoiledRepliesAndForeignBlocksAreNotCounted)
{
	ASSERT_NO_FATAL_FAILURE(bundle({ "--bad-agg-replies", "0" }));
	uint32_t before = replies_dropped();
	std::string out;
	for (int read = 1; read <= 2; read++) {
		ASSERT_EQ(rtsock({ "stats", "unit", "rlt0", "0" }, &out), 0) << out;
		EXPECT_EQ(text(out, "ae67"), blocks(30 * read, 15 * read, 10 * read, 5 * read, 20 * read, 10 * read)) << out;
	}
	EXPECT_EQ(replies_dropped() - before, 4u) << k.console();
}

} // namespace agg_stats_fesim_test
