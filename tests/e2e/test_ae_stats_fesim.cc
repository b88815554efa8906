// Statistics of an aggregated-Ethernet bundle a daemon reads with
// build/tools/rtsock while four simulated engines count: the bundle's
// device and unit counters are the engines' sums, and the unit's reply
// carries the bundle block and one block per member link (TLVs 67 and 68),
// each member counted by the engine of its own card. An engine that leaves
// keeps its share in the bundle's totals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/stats_fesim.h"

namespace {

using namespace statse2e;

// Engine e counts 10 (e + 1) packets in and 5 (e + 1) out of each member on
// its card for every bundle request it answers, and as much again of the
// bundle unit for every unit request.
struct AeStatsFesim : ::testing::Test, stats_fesim {
	AeStatsFesim() : stats_fesim(KERNEL_BIN) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }

	void must(std::vector<std::string> cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
	}
	long long unit_index(const std::string &dev)
	{
		std::string out;
		return rtsock({ "unit", "get", dev, "0" }, &out) == 0 ? word(out, "index") : -1;
	}
	// ae0.0 with members ge-0/0/4 (card 0, engine 0) and ge-1/0/5 (card 1,
	// engine 1); every engine hears of both (each counts those of its card).
	// ae_extra: more of the bundle's device add; fam_extra: more of each
	// member family's add.
	void bundle(const std::vector<std::string> &extra = {}, const std::vector<std::string> &ae_extra = {},
	    const std::vector<std::vector<std::string>> &fam_extra = {})
	{
		ASSERT_NO_FATAL_FAILURE(engines_up(extra));
		std::vector<std::string> add = { "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr",
			"00:00:5e:00:53:10" };
		add.insert(add.end(), ae_extra.begin(), ae_extra.end());
		must(add);
		must({ "unit", "add", "ae0", "0" });
		must({ "family", "add", "ae0", "0", "inet" });
		const char *members[][2] = { { "ge-0/0/4", "0" }, { "ge-1/0/5", "1" } };
		for (size_t i = 0; i < 2; i++) {
			const auto &m = members[i];
			must({ "device", "add", m[0], "fpc", m[1], "lladdr", "00:00:5e:00:53:04", "link", "up" });
			must({ "unit", "add", m[0], "0" });
			std::vector<std::string> fam = { "family", "add", m[0], "0", "45", "bundle", "ae0.0" };
			if (i < fam_extra.size())
				fam.insert(fam.end(), fam_extra[i].begin(), fam_extra[i].end());
			must(fam);
		}
		ae = unit_index("ae0");
		m0 = unit_index("ge-0/0/4");
		m1 = unit_index("ge-1/0/5");
		ASSERT_GT(ae, 0);
		ASSERT_GT(m0, 0);
		ASSERT_GT(m1, 0);
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] { return lines_with(s = fe.state(), { "\"IFL aggregate add\"" }).size() == 8; }))
		    << s;
	}
	std::string blocks(long long set_in, long long set_out, long long in0, long long out0, long long in1,
	    long long out1) const
	{
		return std::to_string(ae) + ":" + std::to_string(set_in) + "/" + std::to_string(set_out) + "," +
		    std::to_string(m0) + ":" + std::to_string(in0) + "/" + std::to_string(out0) + "," + std::to_string(m1) +
		    ":" + std::to_string(in1) + "/" + std::to_string(out1);
	}
	long long ae = -1, m0 = -1, m1 = -1;
};

TEST_F(AeStatsFesim, BundleUnitReadsCarryTheBundleAndEveryMemberLink)
{
	ASSERT_NO_FATAL_FAILURE(bundle());
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "unit", "ae0", "0" }, &out), 0) << out;
	// The unit's own counters: all four engines' answers for the bundle unit.
	EXPECT_EQ(word(out, "kernel-copy"), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 100) << out;
	EXPECT_EQ(word(out, "out-bytes"), 50 * 64) << out;
	// Two link slots: 240 + 2 * 232 bytes each; the bundle block sums the
	// members of engine 0 (10 in, 5 out) and engine 1 (20 in, 10 out).
	EXPECT_EQ(text(out, "tlvs"), "67:704,68:704") << out;
	EXPECT_EQ(text(out, "ae67"), blocks(30, 15, 10, 5, 20, 10)) << out;
	EXPECT_EQ(text(out, "ae68"), "0:0/0,0:0/0,0:0/0") << out;
	// No LACP runs: each member reads as a static one.
	EXPECT_EQ(text(out, "lacp67"), "1/5/3,1/5/3") << out;
	// Every engine was asked for the bundle unit, the bundle and both
	// member units.
	std::vector<long> asked;
	const std::string st = fe.state(), key = "  if_stats_requests: ";
	for (size_t at = st.find(key); at != std::string::npos; at = st.find(key, at + 1))
		asked.push_back(std::stol(st.substr(at + key.size())));
	EXPECT_EQ(asked, (std::vector<long>{ 4, 4, 4, 4 })) << st;

	// The engines count on; a clear makes the current values the baseline.
	ASSERT_EQ(rtsock({ "stats", "unit", "ae0", "0" }, &out), 0) << out;
	EXPECT_EQ(text(out, "ae67"), blocks(60, 30, 20, 10, 40, 20)) << out;
	ASSERT_EQ(rtsock({ "stats", "unit", "ae0", "0", "clear" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "stats", "unit", "ae0", "0" }, &out), 0) << out;
	EXPECT_EQ(text(out, "ae67"), blocks(90, 45, 30, 15, 60, 30)) << out;
	EXPECT_EQ(text(out, "ae68"), blocks(60, 30, 20, 10, 40, 20)) << out;

	// The bundle device's counters are the engines' sums too.
	ASSERT_EQ(set_u32(c, "net.pfe.d_stats_agging_tsecs", 0), 0);
	ASSERT_EQ(rtsock({ "stats", "device", "ae0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "kernel-copy"), 0) << out;
	EXPECT_EQ(word(out, "out-packets"), 50) << out;

	// A member that leaves no longer has a block.
	must({ "family", "delete", "ge-1/0/5", "0", "45" });
	ASSERT_TRUE(until_ms(15000, [&] { return lines_with(fe.state(), { "\"IFL aggregate remove\"" }).size() == 4; }))
	    << fe.state();
	ASSERT_EQ(rtsock({ "stats", "unit", "ae0", "0" }, &out), 0) << out;
	EXPECT_EQ(text(out, "ae67"), blocks(40, 20, 40, 20, 0, 0).substr(0, blocks(40, 20, 40, 20, 0, 0).rfind(',')) +
	        ",0:0/0")
	    << out;
}

// A member's block carries its LACP part: with the kernel's LACP machines
// the bundle's mode, the member's receive and mux machines and the
// bundle's key; with link protection the member's subgroup and its state
// there.
TEST_F(AeStatsFesim, MemberBlocksCarryTheirLacpAndSubgroup)
{
	ASSERT_EQ(set_u32(c, "net.link.ether.lacp.enable_userspace", 0), 0);
	// LACP active (mode 2, periodic 2), admin key 0x123; protection by subgroups.
	ASSERT_NO_FATAL_FAILURE(bundle({}, { "tlv", "113:020002000000" "2301" + std::string(2 * 40, '0'), "lp-options",
					     "1,sg-a,sg-b" },
	    { { "lp-subgroup", "sg-a:10" }, { "lp-subgroup", "sg-b:20" } }));
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "unit", "ae0", "0" }, &out), 0) << out;
	// The members' links are down: receive machine port-disabled, mux
	// detached; no subgroup is chosen while none of them is up.
	EXPECT_EQ(text(out, "lacp67"), "2/1/0,2/1/0") << out;
	EXPECT_EQ(text(out, "lacpx67"), "291/sg-a:0/0:0,291/sg-b:0/0:0") << out;
}

// An asynchronous read is answered later with the same blocks; a read
// relayed for another routing engine asks the engines but adds nothing to
// this kernel's sums.
TEST_F(AeStatsFesim, AsynchronousAndRelayedReads)
{
	ASSERT_NO_FATAL_FAILURE(bundle());
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "unit", "ae0", "0", "relay", "1", "0" }, &out), 0) << out;
	EXPECT_EQ(text(out, "ae67"), blocks(30, 15, 10, 5, 20, 10)) << out;
	EXPECT_EQ(text(out, "tlvs"), "67:704,68:704") << out;
	EXPECT_EQ(word(out, "in-packets"), 100) << out;
	ASSERT_EQ(rtsock({ "stats", "unit", "ae0", "0", "relay", "3", "9" }, &out), 0) << out;
	EXPECT_EQ(text(out, "ae67"), blocks(30, 15, 10, 5, 20, 10)) << out;
	// The engines counted the relayed read's period as well.
	ASSERT_EQ(rtsock({ "stats", "unit", "ae0", "0" }, &out), 0) << out;
	EXPECT_EQ(text(out, "ae67"), blocks(90, 45, 30, 15, 60, 30)) << out;
}

// Engine 0 sends each bundle reply cut short and with a stale id before the
// good one, which also carries an empty block naming a member and a block
// naming a unit that is no member: only the good reply's valid member
// blocks count, the spoiled ones are dropped.
TEST_F(AeStatsFesim, SpoiledBundleRepliesAndForeignBlocksAreNotCounted)
{
	ASSERT_NO_FATAL_FAILURE(bundle({ "--bad-agg-replies", "0" }));
	uint32_t before = replies_dropped();
	std::string out;
	for (int read = 1; read <= 2; read++) {
		ASSERT_EQ(rtsock({ "stats", "unit", "ae0", "0" }, &out), 0) << out;
		EXPECT_EQ(text(out, "ae67"), blocks(30 * read, 15 * read, 10 * read, 5 * read, 20 * read, 10 * read)) << out;
		EXPECT_EQ(text(out, "tlvs"), "67:704,68:704") << out;
	}
	EXPECT_EQ(replies_dropped() - before, 4u) << k.console();
}

// Engine 1 holds the second member; taken offline it leaves, and what it
// had counted for the bundle unit stays in the unit's and the bundle
// block's totals.
TEST_F(AeStatsFesim, AnEngineThatLeavesKeepsItsShare)
{
	ASSERT_NO_FATAL_FAILURE(bundle());
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "unit", "ae0", "0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 100) << out;
	EXPECT_EQ(text(out, "ae67"), blocks(30, 15, 10, 5, 20, 10)) << out;

	ASSERT_EQ(rtsock({ "stats", "engine-info", "index", "1", "offline" }, &out), 0) << out;
	ASSERT_TRUE(until_ms(20000, [&] { return online_engines(fe.state()) == 3; })) << fe.state();
	// Until the kernel has given the engine up a read may still wait on it.
	// Then engines 0, 2 and 3 answer each read (10 + 30 + 40 in) and engine
	// 1's 20 stays.
	long long in = -1;
	ASSERT_TRUE(until_ms(60000, [&] {
		if (rtsock({ "stats", "unit", "ae0", "0" }, &out) != 0)
			return false;
		in = word(out, "in-packets");
		return in > 100 && (in - 20) % 80 == 0 && text(out, "ae67").find(std::to_string(m1) + ":") == std::string::npos;
	})) << out;
	// The bundle block keeps engine 1's 20 beside engine 0's member; the
	// second member's slot is reported by no engine now.
	const long long reads = (in - 20) / 80;
	EXPECT_EQ(text(out, "ae67"), std::to_string(ae) + ":" + std::to_string(10 * reads + 20) + "/" +
	        std::to_string(5 * reads + 10) + "," + std::to_string(m0) + ":" + std::to_string(10 * reads) + "/" +
	        std::to_string(5 * reads) + ",0:0/0")
	    << out;
}

} // namespace
