// A relay group over the wire: one simulated relay instance carries two
// engines, which join the kernel's relay group as members. The group forms,
// both members follow the routing table, they acknowledge and the group
// acknowledges for them; the relay loses its connection and reconnects and
// the members resume where the group stood.
//
// RelayGroupWire.Churn... is the group's soak: routes added, changed and
// deleted at random (RELAYG_SEED, default 1) with a reconnect every 25
// changes, for RELAYG_SOAK_SECONDS (default 3) and at least RELAYG_OPS
// (default 60) changes; it ends with both members holding the kernel's
// table and no memory type above its start. Long form:
//   RELAYG_SOAK_SECONDS=600 build/htest --gtest_filter='RelayGroupWire*'
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/engine_routes.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace fesime2e;

constexpr int MEMBERS = 2;
constexpr int PREFIXES = 32;
constexpr const char *CONN_ID = "65537";   // relay instance 1, its connection 1

std::string prefix_of(int i) { return "10.77." + std::to_string(i) + ".0/24"; }

struct RelayGroupWire : ::testing::Test {
	wired_kernel w{"", KERNEL_BIN, true, {"--env", "net.pfe.ipc_relay=1"}};
	std::string out_file = w.wires.path + "/rtsock.out";

	void SetUp() override
	{
		ASSERT_EQ(w.up(), "");
		// The group forms a second after its first connection.
		ASSERT_EQ(tnpe2e::set_u32(w.c, "net.pfe.relayg_pending_time", 1), 0);
		w.start_fesim({"--engines", std::to_string(MEMBERS), "--index", "1", "--slot", "1", "--relay", CONN_ID,
		    "--reconnect"});
		ASSERT_TRUE(members_online()) << logs();
	}
	bool members_online()
	{
		return until_ms(60000, [&] { return online_engines(w.fe.state()) == MEMBERS; });
	}
	int tool(const std::vector<std::string> &words, std::string *out = nullptr)
	{
		return run_tool(RTSOCK, w.k.sock, words, out_file, out);
	}
	// The groups as net.pfe.relayg_dump shows them; a session the kernel
	// closed while idle is opened again.
	std::string dump_groups()
	{
		std::vector<char> buf(16384);
		for (int tries = 0; tries < 2; tries++) {
			uint32_t len = (uint32_t)buf.size();
			if (tnpe2e::sysctl_io(w.c, "net.pfe.relayg_dump", buf.data(), &len, nullptr, 0) == 0)
				return std::string(buf.data(), strnlen(buf.data(), len));
			std::string err;
			w.c.close();
			w.c.connect(w.k.sock, err);
		}
		return "";
	}
	std::map<std::string, long> memory() { return tnpe2e::process_memory_counts(w.c, w.k.sock); }
	std::string logs()
	{
		return "fesim log, last lines:\n" + tail_of(slurp(w.fe.log), 30) + "kernel log, last lines:\n" +
		    tail_of(w.k.console(), 60);
	}
	// Both members hold exactly the model's routes: waited for on fesim's
	// counts (the relay instance's own line holds none), then read from the
	// whole state once.
	bool members_hold(const std::map<std::string, std::string> &model, std::string &why)
	{
		long records = 0;
		until_ms(60000, [&] { return w.fe.engines_holding(model, "10.77.") >= MEMBERS; });
		auto v = engine_routes(w.fe.state(), records);
		bool ok = v.size() == MEMBERS;
		for (auto &e : v)
			ok = ok && e == model;
		if (!ok)
			why = differences(v, model) + logs();
		return ok;
	}
	// Next hops of the main table that take routes.
	std::vector<std::string> nexthops()
	{
		std::vector<std::string> nhs;
		for (const char *n : {"34", "35", "36", "37", "38"}) {
			if (tool({"route", "add", "10.76.0.0/24", "nexthop", n}) == 0)
				nhs.push_back(n);
			tool({"route", "delete", "10.76.0.0/24"});
		}
		return nhs;
	}
};

// The relay instance's section of a dump (it comes last).
std::string relay_part(const std::string &dump)
{
	size_t at = dump.find("== relay ");
	return at == std::string::npos ? "" : dump.substr(at);
}

// A counter of a dump section, or -1.
long counter_of(const std::string &part, const std::string &name)
{
	size_t at = part.find("  " + name + ": ");
	return at == std::string::npos ? -1 : std::stol(part.substr(at + name.size() + 4));
}

// How often a text occurs.
size_t count_of(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
		n++;
	return n;
}

TEST_F(RelayGroupWire, TwoMembersFollowTheTableAndResumeAfterTheRelayReconnects)
{
	// One group of type 31 whose one connection carries both members.
	std::string d = dump_groups();
	EXPECT_EQ(count_of(d, "\nrelayg "), 1u) << d;
	EXPECT_NE(d.find(" type 31 "), std::string::npos) << d;
	EXPECT_NE(d.find("conn_id 0x10001 "), std::string::npos) << d;
	EXPECT_NE(d.find(" type 5 idx 1 conn_idx 0 memb_idx 0 "), std::string::npos) << d;
	EXPECT_NE(d.find(" type 5 idx 2 conn_idx 0 memb_idx 1 "), std::string::npos) << d;

	std::vector<std::string> nhs = nexthops();
	ASSERT_FALSE(nhs.empty());
	std::map<std::string, std::string> model;
	for (int i = 0; i < 8; i++) {
		ASSERT_EQ(tool({"route", "add", prefix_of(i), "nexthop", nhs[i % nhs.size()]}), 0);
		model[prefix_of(i)] = nhs[i % nhs.size()];
	}
	std::string why;
	ASSERT_TRUE(members_hold(model, why)) << why;
	// Both members acknowledged, and the group acknowledged for them: its
	// commit point moved.
	std::string st = w.fe.state();
	for (int e = 1; e <= MEMBERS; e++)
		EXPECT_GT(counter_of(engine_part(st, e), "acks_sent"), 0) << engine_part(st, e);
	EXPECT_TRUE(until_ms(20000, [&] { return dump_groups().find(" cm_seq 0x0 ") == std::string::npos; }))
	    << dump_groups();

	// The relay loses its connection: the group waits for it, it comes
	// back with the group's sequence and the members resume.
	kill(w.fe.pid, SIGHUP);
	ASSERT_TRUE(until_ms(20000, [&] { return counter_of(relay_part(w.fe.state()), "opens") >= 2; })) << logs();
	ASSERT_TRUE(members_online()) << logs();
	for (int i = 0; i < 8; i += 2) {
		ASSERT_EQ(tool({"route", "delete", prefix_of(i)}), 0);
		model.erase(prefix_of(i));
	}
	ASSERT_EQ(tool({"route", "change", prefix_of(1), "nexthop", nhs[0]}), 0);
	model[prefix_of(1)] = nhs[0];
	ASSERT_TRUE(members_hold(model, why)) << why;
	// The same group took the relay back: it was not restarted.
	d = dump_groups();
	EXPECT_EQ(count_of(d, "\nrelayg "), 1u) << d;
	EXPECT_EQ(w.k.console().find("restarting peer sending enoent"), std::string::npos) << logs();
	EXPECT_EQ(count_of(w.fe.state(), "  frames_refused: 0\n"), (size_t)MEMBERS + 1) << w.fe.state();
}

// A device read goes to the members through their group, once per
// connection: the relay passes it to both members and their answers are
// summed as any engines' (member e counts 10 (e + 1) packets a request).
TEST_F(RelayGroupWire, StatisticsRequestsReachTheMembersThroughTheirGroup)
{
	ASSERT_EQ(tool({"device", "add", "et-0/0/0", "lladdr", "00:00:5e:00:53:21", "link", "up"}), 0);
	ASSERT_EQ(tool({"unit", "add", "et-0/0/0", "0"}), 0);
	ASSERT_TRUE(until_ms(20000, [&] { return count_of(w.fe.state(), "\"IFL add\"") >= (size_t)MEMBERS; }))
	    << w.fe.state();
	ASSERT_EQ(tnpe2e::set_u32(w.c, "net.pfe.d_stats_agging_tsecs", 0), 0);
	std::string out;
	ASSERT_EQ(tool({"stats", "device", "et-0/0/0"}, &out), 0) << out << logs();
	std::string st = w.fe.state();
	for (int e = 1; e <= MEMBERS; e++)
		EXPECT_EQ(counter_of(engine_part(st, e), "if_stats_requests"), 1) << engine_part(st, e);
	size_t at = out.find(" in-packets ");
	ASSERT_NE(at, std::string::npos) << out;
	EXPECT_EQ(std::stol(out.substr(at + 12)), 20 + 30) << out << logs();
}

TEST_F(RelayGroupWire, ARelayThatStaysAwayLosesItsGroupAndFormsANewOne)
{
	ASSERT_EQ(tnpe2e::set_u32(w.c, "net.pfe.peer_relayg_reconnect_time", 2), 0);
	std::vector<std::string> nhs = nexthops();
	ASSERT_FALSE(nhs.empty());
	std::map<std::string, std::string> model;
	for (int i = 0; i < 4; i++) {
		ASSERT_EQ(tool({"route", "add", prefix_of(i), "nexthop", nhs[0]}), 0);
		model[prefix_of(i)] = nhs[0];
	}
	std::string why;
	ASSERT_TRUE(members_hold(model, why)) << why;
	std::string before = dump_groups();
	// The relay drops its connection and stays away past the reconnect time:
	// the group waits, gives up and goes with its members.
	kill(w.fe.pid, SIGHUP);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	kill(w.fe.pid, SIGSTOP);
	EXPECT_TRUE(until_ms(30000, [&] { return count_of(dump_groups(), "\nrelayg ") == 0; })) << dump_groups();
	ASSERT_EQ(tool({"route", "delete", prefix_of(0)}), 0);
	model.erase(prefix_of(0));
	ASSERT_EQ(tool({"route", "add", prefix_of(9), "nexthop", nhs[0]}), 0);
	model[prefix_of(9)] = nhs[0];
	// Back, it names a sequence no group has: a new group forms, its members
	// join it afresh and are sent the whole table.
	kill(w.fe.pid, SIGCONT);
	ASSERT_TRUE(until_ms(30000, [&] { return counter_of(relay_part(w.fe.state()), "opens") >= 2; })) << logs();
	ASSERT_TRUE(members_online()) << logs();
	EXPECT_TRUE(members_hold(model, why)) << why;
	std::string after = dump_groups();
	EXPECT_EQ(count_of(after, "\nrelayg "), 1u) << after;
	EXPECT_NE(after.find(" type 5 idx 1 conn_idx 0 memb_idx 0 "), std::string::npos) << after;
	EXPECT_NE(after.find(" type 5 idx 2 conn_idx 0 memb_idx 1 "), std::string::npos) << after;
}

TEST_F(RelayGroupWire, ChurnWithReconnectsEndsEqualAndLeavesNoMemoryBehind)
{
	const long changes = env_or("RELAYG_OPS", 60);
	const long seconds = env_or("RELAYG_SOAK_SECONDS", 3);
	const long seed = env_or("RELAYG_SEED", 1);
	SCOPED_TRACE("seed " + std::to_string(seed));
	std::mt19937 rng((uint32_t)seed);
	std::vector<std::string> nhs = nexthops();
	ASSERT_FALSE(nhs.empty());
	std::map<std::string, long> mem0;
	ASSERT_TRUE(until_ms(10000, [&] { return !(mem0 = memory()).empty(); }));

	std::map<std::string, std::string> model;
	long ops = 0, drops = 0;
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	while (ops < changes || std::chrono::steady_clock::now() < end) {
		std::string failed = churn_once(rng, PREFIXES, nhs, model, [&](const std::vector<std::string> &words, std::string &out) {
			return tool(words, &out);
		});
		ASSERT_EQ(failed, "") << "after " << ops << " changes";
		if (++ops % 25 == 0) {
			kill(w.fe.pid, SIGHUP);
			drops++;
		}
	}
	ASSERT_GT(drops, 0);
	ASSERT_TRUE(members_online()) << logs();
	std::string why;
	EXPECT_TRUE(members_hold(model, why)) << why;

	for (auto &kv : model)
		ASSERT_EQ(tool({"route", "delete", kv.first}), 0) << kv.first;
	EXPECT_TRUE(members_hold({}, why)) << why;
	std::map<std::string, long> mem;
	EXPECT_TRUE(until_ms(30000, [&] { return !(mem = memory()).empty() && tnpe2e::memory_above(mem0, mem).empty(); }))
	    << tnpe2e::memory_above(mem0, mem) << logs();
	EXPECT_EQ(count_of(dump_groups(), "\nrelayg "), 1u) << dump_groups();
}

} // namespace

// Two groups of one simulated relay process, the second connection made
// once the first's group formed, each carrying one member; merging is
// switched on once both hold the table. FIRST and SECOND are the two
// connection ids: of one relay instance (the instance is asked, agrees and
// its members join the destination's connection) or of two (the source's
// connection moves whole).
struct RelayGroupMergeWire : RelayGroupWire {
	void SetUp() override {}
	void start(const char *first, const char *second)
	{
		ASSERT_EQ(w.up(), "");
		ASSERT_EQ(tnpe2e::set_u32(w.c, "net.pfe.relayg_pending_time", 1), 0);
		w.start_fesim({"--engines", std::to_string(MEMBERS), "--index", "1", "--slot", "1", "--relay", first,
		    "--relay", second, "--reconnect"});
		ASSERT_TRUE(members_online()) << logs();
		ASSERT_TRUE(until_ms(30000, [&] { return count_of(dump_groups(), "\nrelayg ") == 2; })) << dump_groups();
	}
	// Routes before, during and after the merge reach both members, each
	// once; the members then resume after the relay reconnects.
	void merge_keeps_every_route()
	{
		std::vector<std::string> nhs = nexthops();
		ASSERT_FALSE(nhs.empty());
		std::map<std::string, std::string> model;
		for (int i = 0; i < 6; i++) {
			ASSERT_EQ(tool({"route", "add", prefix_of(i), "nexthop", nhs[i % nhs.size()]}), 0);
			model[prefix_of(i)] = nhs[i % nhs.size()];
		}
		std::string why;
		ASSERT_TRUE(members_hold(model, why)) << why;
		ASSERT_EQ(tnpe2e::set_u32(w.c, "net.pfe.relayg_merge_enabled", 1), 0);
		for (int i = 6; i < 12; i++) {
			ASSERT_EQ(tool({"route", "add", prefix_of(i), "nexthop", nhs[0]}), 0);
			model[prefix_of(i)] = nhs[0];
		}
		ASSERT_TRUE(until_ms(60000, [&] { return count_of(dump_groups(), "\nrelayg ") == 1; })) << dump_groups()
		    << logs();
		for (int i = 0; i < 12; i += 3) {
			ASSERT_EQ(tool({"route", "delete", prefix_of(i)}), 0);
			model.erase(prefix_of(i));
		}
		ASSERT_EQ(tool({"route", "change", prefix_of(1), "nexthop", nhs[nhs.size() - 1]}), 0);
		model[prefix_of(1)] = nhs[nhs.size() - 1];
		ASSERT_TRUE(members_hold(model, why)) << why;
		std::string d = dump_groups();
		EXPECT_NE(d.find(" type 5 idx 1 conn_idx "), std::string::npos) << d;
		EXPECT_NE(d.find(" type 5 idx 2 conn_idx "), std::string::npos) << d;
		// The merged group acknowledges for both members.
		EXPECT_TRUE(until_ms(20000, [&] { return dump_groups().find(" cm_seq 0x0 ") == std::string::npos; }))
		    << dump_groups();

		kill(w.fe.pid, SIGHUP);
		ASSERT_TRUE(members_online()) << logs();
		ASSERT_EQ(tool({"route", "add", prefix_of(20), "nexthop", nhs[0]}), 0);
		model[prefix_of(20)] = nhs[0];
		EXPECT_TRUE(members_hold(model, why)) << why;
		EXPECT_EQ(count_of(dump_groups(), "\nrelayg "), 1u) << dump_groups();
		EXPECT_EQ(count_of(w.fe.state(), "  frames_refused: 0\n"), count_of(w.fe.state(), "  frames_refused: "))
		    << w.fe.state();
	}
};

TEST_F(RelayGroupMergeWire, GroupsOfOneRelayInstanceMergeWithItsAgreementAndKeepEveryRoute)
{
	start("65537", "65538");   // relay instance 1, connections 1 and 2
	merge_keeps_every_route();
	EXPECT_NE(slurp(w.fe.log).find("merge confirmed: 2 members"), std::string::npos) << logs();
}

TEST_F(RelayGroupMergeWire, GroupsOfTwoRelayInstancesMergeByMovingAConnection)
{
	start("65537", "131073");   // relay instances 1 and 2
	merge_keeps_every_route();
	EXPECT_EQ(slurp(w.fe.log).find("merge of connection"), std::string::npos) << logs();
	std::string d = dump_groups();
	EXPECT_NE(d.find("conn_id 0x10001 "), std::string::npos) << d;
	EXPECT_NE(d.find("conn_id 0x20001 "), std::string::npos) << d;
}

namespace {

// The cm_seq of the group whose dump block holds this connection, or "".
std::string group_cm_seq(const std::string &dump, const std::string &conn)
{
	size_t at = dump.find("conn_id " + conn + " ");
	size_t head = at == std::string::npos ? std::string::npos : dump.rfind("\nrelayg ", at);
	size_t cm = head == std::string::npos ? std::string::npos : dump.find(" cm_seq ", head);
	if (cm == std::string::npos || cm > at)
		return "";
	return dump.substr(cm + 8, dump.find(' ', cm + 8) - cm - 8);
}

} // namespace

// A relay instance with one connection and two members splits: once both
// hold six routes it opens a split destination and moves its second member
// there. Every change before, during and after the split, and after the
// two groups merge again, reaches both members exactly once (their add and
// delete counts match what was done); the moved member follows its new
// group, and that group acknowledges.
struct RelayGroupSplitWire : RelayGroupWire {
	void SetUp() override
	{
		ASSERT_EQ(w.up(), "");
		ASSERT_EQ(tnpe2e::set_u32(w.c, "net.pfe.relayg_pending_time", 1), 0);
		w.start_fesim({"--engines", std::to_string(MEMBERS), "--index", "1", "--slot", "1", "--relay", CONN_ID,
		    "--split-after", "6", "--reconnect"});
		ASSERT_TRUE(members_online()) << logs();
	}
	// A member's count (fesim's counts line of engine index e), or -1.
	long counter(int e, const char *name)
	{
		for (auto &c : w.fe.counts())
			if (c.count("engine") && c["engine"] == std::to_string(e) && c.count(name))
				return std::stol(c[name]);
		return -1;
	}
};

TEST_F(RelayGroupSplitWire, AMemberSplitOffAndMergedBackKeepsEveryOwedChangeOnce)
{
	std::vector<std::string> nhs = nexthops();
	ASSERT_FALSE(nhs.empty());
	std::string why;
	ASSERT_TRUE(members_hold({}, why)) << why;
	long added0[MEMBERS + 1], deleted0[MEMBERS + 1];
	for (int e = 1; e <= MEMBERS; e++) {
		added0[e] = counter(e, "routes_added");
		deleted0[e] = counter(e, "routes_deleted");
		ASSERT_GE(added0[e], 0);
	}
	std::map<std::string, std::string> model;
	long adds = 0, deletes = 0;
	for (int i = 0; i < 6; i++, adds++) {
		ASSERT_EQ(tool({"route", "add", prefix_of(i), "nexthop", nhs[i % nhs.size()]}), 0);
		model[prefix_of(i)] = nhs[i % nhs.size()];
	}
	ASSERT_TRUE(members_hold(model, why)) << why;
	// Changes while the split is under way.
	for (int i = 6; i < 12; i++, adds++) {
		ASSERT_EQ(tool({"route", "add", prefix_of(i), "nexthop", nhs[0]}), 0);
		model[prefix_of(i)] = nhs[0];
	}
	ASSERT_TRUE(until_ms(60000, [&] { return slurp(w.fe.log).find("split confirmed: 1 members") != std::string::npos; }))
	    << logs();
	std::string d = dump_groups();
	EXPECT_EQ(count_of(d, "\nrelayg "), 2u) << d;
	size_t dest = d.find("conn_id 0x10002 ");
	ASSERT_NE(dest, std::string::npos) << d;
	EXPECT_NE(d.find(" type 5 idx 2 conn_idx 0 memb_idx 1 ", dest), std::string::npos) << d;
	EXPECT_EQ(d.find(" type 5 idx 1 ", dest), std::string::npos) << d;
	std::string cm_at_split = group_cm_seq(d, "0x10002");
	EXPECT_NE(cm_at_split, "") << d;

	for (int i = 0; i < 12; i += 3, deletes++) {
		ASSERT_EQ(tool({"route", "delete", prefix_of(i)}), 0);
		model.erase(prefix_of(i));
	}
	ASSERT_EQ(tool({"route", "change", prefix_of(1), "nexthop", nhs[nhs.size() - 1]}), 0);
	model[prefix_of(1)] = nhs[nhs.size() - 1];
	for (int i = 12; i < 16; i++, adds++) {
		ASSERT_EQ(tool({"route", "add", prefix_of(i), "nexthop", nhs[0]}), 0);
		model[prefix_of(i)] = nhs[0];
	}
	ASSERT_TRUE(members_hold(model, why)) << why;
	for (int e = 1; e <= MEMBERS; e++) {
		EXPECT_EQ(counter(e, "routes_added") - added0[e], adds) << "engine " << e << "\n" << logs();
		EXPECT_EQ(counter(e, "routes_deleted") - deleted0[e], deletes) << "engine " << e;
	}
	// The new group acknowledges for its member: its commit point moves.
	EXPECT_TRUE(until_ms(20000, [&] { return group_cm_seq(dump_groups(), "0x10002") != cm_at_split; }))
	    << dump_groups();
	EXPECT_EQ(w.k.console().find("member move failed"), std::string::npos) << logs();

	// Merged back into one group, still every change once.
	ASSERT_EQ(tnpe2e::set_u32(w.c, "net.pfe.relayg_merge_enabled", 1), 0);
	for (int i = 16; i < 20; i++, adds++) {
		ASSERT_EQ(tool({"route", "add", prefix_of(i), "nexthop", nhs[0]}), 0);
		model[prefix_of(i)] = nhs[0];
	}
	ASSERT_TRUE(until_ms(60000, [&] { return count_of(dump_groups(), "\nrelayg ") == 1; })) << dump_groups() << logs();
	for (int i = 16; i < 20; i += 2, deletes++) {
		ASSERT_EQ(tool({"route", "delete", prefix_of(i)}), 0);
		model.erase(prefix_of(i));
	}
	ASSERT_TRUE(members_hold(model, why)) << why;
	for (int e = 1; e <= MEMBERS; e++) {
		EXPECT_EQ(counter(e, "routes_added") - added0[e], adds) << "engine " << e << "\n" << logs();
		EXPECT_EQ(counter(e, "routes_deleted") - deleted0[e], deletes) << "engine " << e;
	}
	d = dump_groups();
	EXPECT_NE(d.find(" type 5 idx 1 conn_idx "), std::string::npos) << d;
	EXPECT_NE(d.find(" type 5 idx 2 conn_idx "), std::string::npos) << d;
}
