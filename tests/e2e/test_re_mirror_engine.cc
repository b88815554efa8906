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
		ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", dev, "lladdr", "02:00:00:00:0d:1" + std::to_string(i)}).status, 0);
		EXPECT_TRUE(wait_same({"device", "get", dev}));
		EXPECT_TRUE(wait_until(60000, [&] { return counts().advanced > c0.advanced && commit_point() != before; }))
		    << pseudo_peers() << " advanced " << counts().advanced;
	}
	// What the engine consumed is swept off the mirrored peer by its proxy.
	EXPECT_TRUE(wait_until(60000, [&] { return counts().swept > 0; })) << " swept " << counts().swept;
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
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/20", "lladdr", "02:00:00:00:0d:20"}).status, 0);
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
	ASSERT_EQ(mirror_rtsock(p.n[0], {"device", "add", "ge-0/0/21", "lladdr", "02:00:00:00:0d:21"}).status, 0);
	EXPECT_TRUE(wait_same({"device", "get", "ge-0/0/21"}));
	EXPECT_TRUE(wait_until(60000, [&] { return commit_point() != before; })) << pseudo_peers();
	EXPECT_EQ(counts().refused, 0u);
}

} // namespace

namespace {

size_t count_in(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
		n++;
	return n;
}

// Both kernels booted relaying; a relay instance carrying two engines
// connects to the master and, once both hold three routes, splits its
// second engine off into a group of its own.
struct MirrorRelay : hub_first, MirrorPairOn {
	fesime2e::fesim_proc fe;
	MirrorRelay() : MirrorPairOn(backends(), {"--env", "net.pfe.ipc_relay=1"}) {}
	std::string groups(int k)
	{
		std::vector<char> buf(16384);
		uint32_t len = (uint32_t)buf.size() - 1;
		if (sysctl_io(p.n[k].c, "net.pfe.relayg_dump", buf.data(), &len, nullptr, 0) != 0)
			return "";
		return std::string(buf.data(), strnlen(buf.data(), len));
	}
	// The group block (header and its lines) that holds this connection.
	static std::string block_of(const std::string &dump, const std::string &conn)
	{
		size_t at = dump.find("conn_id " + conn + " ");
		size_t head = at == std::string::npos ? std::string::npos : dump.rfind("\nrelayg ", at);
		if (head == std::string::npos)
			return "";
		size_t end = dump.find("\nrelayg ", at);
		return dump.substr(head, end == std::string::npos ? std::string::npos : end - head);
	}
};

// The backup mirrors the master's relay group with its connection and
// members, and replays the split: afterwards it too has two groups, the
// moved engine a member of the second.
TEST_F(MirrorRelay, TheBackupMirrorsARelayGroupAndItsSplit)
{
	ASSERT_EQ(set_u32(p.n[0].c, "net.pfe.relayg_pending_time", 1), 0);
	fe.start({"--wire", seg.path + "/f", "--peer", hube2e::wire_hub::port(seg.path, 2), "--engines", "2", "--index", "1",
	             "--slot", "1", "--re-addr", "1", "--relay", "65537", "--split-after", "3", "--reconnect"},
	    seg.path);
	ASSERT_TRUE(fesime2e::until_ms(60000, [&] { return fesime2e::online_engines(fe.state()) == 2; }))
	    << fe.state() << slurp(fe.log);
	ASSERT_TRUE(wait_until(60000, [&] { return count_in(groups(1), "\nrelayg ") == 1; }))
	    << groups(1) << "\n--- backup\n" << tail_of(slurp(p.n[1].console), 60);
	std::string b = block_of(groups(1), "0x10001");
	EXPECT_NE(b.find(" type 5 idx 1 conn_idx 0 memb_idx 0 "), std::string::npos) << b;
	EXPECT_NE(b.find(" type 5 idx 2 conn_idx 0 memb_idx 1 "), std::string::npos) << b;

	std::string nh;
	for (const char *n : {"34", "35", "36", "37", "38"})
		if (nh.empty() && mirror_rtsock(p.n[0], {"route", "add", "10.78.0.0/24", "nexthop", n}).status == 0)
			nh = n;
	ASSERT_NE(nh, "");
	for (int i = 1; i < 3; i++)
		ASSERT_EQ(mirror_rtsock(p.n[0], {"route", "add", "10.78." + std::to_string(i) + ".0/24", "nexthop", nh}).status, 0);
	ASSERT_TRUE(fesime2e::until_ms(60000, [&] { return slurp(fe.log).find("split confirmed: 1 members") != std::string::npos; }))
	    << slurp(fe.log);
	ASSERT_TRUE(wait_until(60000, [&] { return count_in(groups(1), "\nrelayg ") == 2; }))
	    << groups(1) << "\n--- backup\n" << tail_of(slurp(p.n[1].console), 60) << "\n--- master\n" << groups(0);
	std::string d = groups(1);
	std::string moved = block_of(d, "0x10002"), stayed = block_of(d, "0x10001");
	EXPECT_NE(moved.find(" type 5 idx 2 conn_idx 0 memb_idx 1 "), std::string::npos) << d;
	EXPECT_EQ(moved.find(" type 5 idx 1 "), std::string::npos) << d;
	EXPECT_NE(stayed.find(" type 5 idx 1 conn_idx 0 memb_idx 0 "), std::string::npos) << d;
	EXPECT_EQ(stayed.find(" type 5 idx 2 "), std::string::npos) << d;
	EXPECT_EQ(slurp(p.n[1].console).find("Relay group split member peer not found"), std::string::npos);
}

} // namespace
