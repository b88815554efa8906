// Two routing engines and a forwarding engine (fesim) on one segment: the
// engine connects to the master, and the backup keeps a mirrored peer of it
// whose commit point follows the engine's acknowledgements as the master
// forwards them.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/re_mirror_pair.h"
#include "tests/e2e/wire_hub.h"

namespace {

using namespace mirrore2e;

struct pseudo_counts {
	uint32_t attached, enqueued, advanced, swept, detached, refused;
};

// The hub comes first: the kernels' wires connect to its ports.
struct hub_first {
	temp_dir seg{"mirror-seg"};
	hube2e::wire_hub hub{seg.path, {seg.path + "/k0", seg.path + "/k1", seg.path + "/f"}};
	std::vector<std::string> backends() const
	{
		std::vector<std::string> b;
		for (size_t i = 0; i < 2; i++)
			b.push_back("wire:" + seg.path + "/k" + std::to_string(i) + ",peer=" + hube2e::wire_hub::port(seg.path, i));
		return b;
	}
};

struct MirrorEngine : hub_first, MirrorPairOn {
	fesime2e::fesim_proc fe;
	MirrorEngine() : MirrorPairOn(backends()) {}
	std::string pseudo_peers()
	{
		char buf[2048] = {};
		uint32_t len = sizeof(buf) - 1;
		sysctl_io(p.n[1].c, "net.pfe.pseudo_peers", buf, &len, nullptr, 0);
		return buf;
	}
	pseudo_counts counts()
	{
		pseudo_counts s = {};
		uint32_t len = sizeof(s);
		sysctl_io(p.n[1].c, "net.pfe.pseudo_peer_stats", &s, &len, nullptr, 0);
		return s;
	}
	// The mirrored commit point of the engine, or "" without its peer.
	std::string commit_point()
	{
		std::string s = pseudo_peers();
		size_t at = s.find("type 5 index 0 ");
		if (at == std::string::npos)
			return "";
		size_t cm = s.find(" cm ", at);
		return s.substr(cm + 4, s.find(' ', cm + 4) - cm - 4);
	}
	bool engine_online()
	{
		fe.start({"--wire", seg.path + "/f", "--peer", hube2e::wire_hub::port(seg.path, 2), "--engines", "1", "--index",
		             "0", "--slot", "0", "--re-addr", "1"},
		    seg.path);
		return fesime2e::until_ms(60000, [&] { return fesime2e::online_engines(fe.state()) == 1; });
	}
};

TEST_F(MirrorEngine, TheBackupMirrorsTheEngineAndItsCommitPointFollowsItsAcknowledgements)
{
	for (int i = 0; i < 2; i++)
		set_u32(p.n[i].c, "kern.configured_log_level", 6);   // the refusals' reasons, should it fail
	ASSERT_TRUE(engine_online()) << fe.state() << slurp(fe.log);
	// The master reports the engine: the backup has its mirrored peer.
	ASSERT_TRUE(wait_until(60000, [&] { return !commit_point().empty(); }))
	    << pseudo_peers() << " applied " << stats().applied << " refused " << stats().refused << "\n--- backup\n" << tail_of(slurp(p.n[1].console), 60) << "\n--- master\n" << tail_of(slurp(p.n[0].console), 30);
	EXPECT_EQ(pseudo_peers().find("type 7 "), std::string::npos) << "the backup itself is not mirrored";
	// Each write on the master is acknowledged by the engine; the backup's
	// mirrored commit point moves with it.
	for (int i = 0; i < 3; i++) {
		std::string before = commit_point();
		pseudo_counts c0 = counts();
		std::string dev = "ge-0/0/" + std::to_string(10 + i);
		ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", dev}).status, 0);
		EXPECT_TRUE(wait_same({"device", "get", dev}));
		EXPECT_TRUE(wait_until(60000, [&] { return counts().advanced > c0.advanced && commit_point() != before; }))
		    << pseudo_peers() << " advanced " << counts().advanced;
	}
	pseudo_counts c = counts();
	EXPECT_EQ(c.attached, 1u);
	EXPECT_EQ(c.refused, 0u) << slurp(p.n[1].console);
	EXPECT_GT(c.enqueued, 0u);
	EXPECT_EQ(stats().malformed, 0u);

	// The engine goes: once the master gives it up, the backup's mirrored
	// peer goes too; back, it is mirrored anew.
	ASSERT_EQ(set_u32(p.n[0].c, "net.pfe.pfe_reconnect_hz", 200), 0);
	fe.stop();
	EXPECT_TRUE(wait_until(60000, [&] { return commit_point().empty(); })) << pseudo_peers();
	EXPECT_EQ(counts().detached, 1u);
	ASSERT_TRUE(engine_online()) << fe.state();
	EXPECT_TRUE(wait_until(60000, [&] { return !commit_point().empty(); })) << pseudo_peers();
	std::string before = commit_point();
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/20"}).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return commit_point() != before; })) << pseudo_peers();
	EXPECT_EQ(counts().attached, 2u);
	EXPECT_EQ(counts().refused, 0u);
}

} // namespace

namespace {

TEST_F(MirrorEngine, ABackupThatReconnectsIsToldOfTheEngineAgain)
{
	ASSERT_TRUE(engine_online()) << fe.state() << slurp(fe.log);
	ASSERT_TRUE(wait_until(60000, [&] { return !commit_point().empty(); })) << pseudo_peers();
	uint32_t resyncs = stats().resyncs;
	ASSERT_EQ(set_u32(p.n[1].c, "net.pfe.re_mirror_drop", 1), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return stats().resyncs > resyncs; }));
	// The new connection starts without mirrored peers; the master's next
	// report of the engine makes it again, and it follows as before.
	EXPECT_TRUE(wait_until(60000, [&] { return counts().attached == 2 && !commit_point().empty(); }))
	    << pseudo_peers() << " attached " << counts().attached;
	std::string before = commit_point();
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/21"}).status, 0);
	EXPECT_TRUE(wait_same({"device", "get", "ge-0/0/21"}));
	EXPECT_TRUE(wait_until(60000, [&] { return commit_point() != before; })) << pseudo_peers();
	EXPECT_EQ(counts().refused, 0u);
}

} // namespace
