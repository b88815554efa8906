// MAC learning reported by a simulated forwarding engine on build/kernel:
// a VPLS instance made on the routing socket, VPLS families on two ports
// made with build/tools/rtsock, learning reports sent by fesim. Learnt MACs
// become MAC routes that the engine is sent back; a duplicate, a move and
// an age show in net.vpls.vpls_stat; reports whose counts or lengths run
// past their bodies are dropped whole and counted, and nothing is learnt
// from them.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "schema/rtbmsg.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rts_bridge.h"
#include "tests/e2e/rts_resolve_route.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;
using libsyscall::arg;

const std::string TOOL = std::string(BUILD_DIR) + "/tools/rtsock";

// Counter words of the statistics block.
enum { LEARN_REQ = 10, LEARNT = 11, DUP = 12, MOVE = 15, AGE_REQ = 17, AGED = 18, AGE_PENDING = 21, QUERY = 22,
	ACK = 23, NACK = 24, QUERY_TIMEOUT = 25, QUERY_NO_FE = 27, QUERY_FAIL = 28 };

// The word after " key " in a tool's answer.
std::string word_after(const std::string &out, const std::string &key)
{
	size_t at = out.find(" " + key + " ");
	if (at == std::string::npos)
		return "";
	at += key.size() + 2;
	return out.substr(at, out.find_first_of(" \n", at) - at);
}

size_t count_of(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
		n++;
	return n;
}

struct VplsLearnFesim : ::testing::Test, wired_kernel {
	low_arena arena;
	std::string report_file;
	std::string unit[2];
	uint16_t tid = 0xffff;

	VplsLearnFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		report_file = wires.path + "/reports";
	}
	int rtsock(std::vector<std::string> args, std::string *out = nullptr)
	{
		return run_tool(TOOL, k.sock, std::move(args), wires.path + "/rtsock.out", out);
	}
	// A debug node's selection, and its read as text.
	int node_select(const char *node, const std::string &v)
	{
		return sysctl_io(c, node, nullptr, nullptr, v.c_str(), (uint32_t)v.size());
	}
	int node_read(const char *node, std::string *text)
	{
		std::vector<char> b(16384, 0);
		uint32_t len = (uint32_t)b.size();
		int e = sysctl_io(c, node, b.data(), &len, nullptr, 0);
		text->assign(b.data(), strnlen(b.data(), len));
		return e;
	}
	int table_request(uint32_t fd, uint8_t op, uint16_t id, uint32_t options = 0)
	{
		rtb_msg_rec *m = rts_table_request(arena, op, 900 + op, "vpls-a", id, 4);
		m->rtbm_af = 50;
		m->rtbm_flags32 = options;
		m->rtbm_flags32_valid = options != 0;
		return rtsresolve::write_member(c, fd, 1, m);
	}
	// The VPLS instance: a family-50 table added on a routing socket, its
	// id read back by name; table flag 0x1 leaves it without a default
	// bridge domain, so that the daemon binds its families.
	void instance(uint32_t options = 0)
	{
		int sfd = rtsresolve::daemon_socket(c);
		ASSERT_GE(sfd, 0);
		uint32_t fd = (uint32_t)sfd;
		ASSERT_EQ(table_request(fd, 1, 0xffff, options), 0);
		ASSERT_EQ(table_request(fd, 4, 0xffff), 0);
		std::vector<uint8_t> b(4096);
		libsyscall::result r = c.call(sysabi::CALL_recvfrom, {arg::value_of(fd), arg::out(b.data(), 4096),
			arg::value_of(4096), arg::value_of(sysabi::SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)});
		ASSERT_EQ(r.error, 0);
		rts_msg_rec msg = {};
		ASSERT_GT(idr_decode_rts_msg_0(&msg, b.data(), r.rv0, low_arena::alloc_cb, &arena), 0);
		ASSERT_EQ(msg.rts_msg_type, 1u);
		tid = ((rtb_msg_rec *)msg.member.get())->rtbm_id;
		ASSERT_NE(tid, 0xffff);
	}
	// The instance's table options as a get reads them.
	uint32_t table_options()
	{
		int sfd = rtsresolve::daemon_socket(c);
		if (sfd < 0)
			return 0;
		uint32_t fd = (uint32_t)sfd;
		uint32_t got = 0;
		if (table_request(fd, 4, tid) == 0) {
			std::vector<uint8_t> b(4096);
			libsyscall::result r = c.call(sysabi::CALL_recvfrom, {arg::value_of(fd), arg::out(b.data(), 4096),
				arg::value_of(4096), arg::value_of(sysabi::SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0)});
			rts_msg_rec msg = {};
			if (r.error == 0 && idr_decode_rts_msg_0(&msg, b.data(), r.rv0, low_arena::alloc_cb, &arena) > 0 &&
			    msg.rts_msg_type == sysabi::RTS_TYPE_RTB)
				got = ((rtb_msg_rec *)msg.member.get())->rtbm_flags32;
		}
		c.call(sysabi::CALL_close, {arg::value_of(fd)});
		return got;
	}
	void ports()
	{
		const char *devs[2] = { "ge-0/0/20", "ge-0/0/21" };
		for (int i = 0; i < 2; i++) {
			std::string out;
			const std::string mac = "00:00:5e:00:53:2" + std::to_string(i);   // documentation range
			ASSERT_EQ(rtsock({ "device", "add", devs[i], "lladdr", mac }, &out), 0) << out;
			ASSERT_EQ(rtsock({ "unit", "add", devs[i], "0" }), 0);
			ASSERT_EQ(rtsock({ "unit", "get", devs[i], "0" }, &out), 0);
			unit[i] = word_after(out, "index");
			ASSERT_FALSE(unit[i].empty()) << out;
			ASSERT_EQ(rtsock({ "family", "add", devs[i], "0", "50", "table", std::to_string(tid) }, &out), 0)
			    << out << k.console();
		}
	}
	void engine_online(unsigned n = 1, std::vector<std::string> extra = {})
	{
		std::vector<std::string> a = { "--engines", std::to_string(n), "--index", "0", "--slot", "0", "--resolve-file",
			report_file };
		a.insert(a.end(), extra.begin(), extra.end());
		start_fesim(a);
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] { return online_engines(s = fe.state()) == n; })) << s << slurp(fe.log);
	}
	// An aggregated unit ae0.0 in the instance: its MACs age only when
	// every engine agrees. Its unit index.
	void bundle_unit(std::string *index)
	{
		std::string out;
		ASSERT_EQ(rtsock({ "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:30" },
				  &out), 0) << out;
		ASSERT_EQ(rtsock({ "unit", "add", "ae0", "0" }, &out), 0) << out;
		ASSERT_EQ(rtsock({ "unit", "get", "ae0", "0" }, &out), 0) << out;
		*index = word_after(out, "index");
		ASSERT_FALSE(index->empty()) << out;
		ASSERT_EQ(rtsock({ "family", "add", "ae0", "0", "50", "table", std::to_string(tid) }, &out), 0)
		    << out << k.console();
	}
	// The engines' summed count of one of fesim's counters.
	uint64_t fe_count(const std::string &name)
	{
		uint64_t n = 0;
		for (auto &e : fe.counts())
			if (e.count(name))
				n += std::stoull(e[name]);
		return n;
	}
	void report(const std::string &line)
	{
		FILE *f = fopen(report_file.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fprintf(f, "%s\n", line.c_str());
		fclose(f);
		kill(fe.pid, SIGUSR2);
	}
	std::vector<uint64_t> stats()
	{
		std::vector<uint64_t> v(38, 0);
		uint32_t len = 304;
		EXPECT_EQ(sysctl_io(c, "net.vpls.vpls_stat", v.data(), &len, nullptr, 0), 0);
		EXPECT_EQ(len, 304u);
		return v;
	}
	bool stat_reaches(int word, uint64_t want)
	{
		return until_ms(10000, [&] { return stats()[word] >= want; });
	}
};

TEST_F(VplsLearnFesim, EngineReportsBecomeMacRoutes)
{
	ASSERT_NO_FATAL_FAILURE(instance());
	ASSERT_NO_FATAL_FAILURE(ports());
	ASSERT_NO_FATAL_FAILURE(engine_online());
	const std::string a = unit[0], b = unit[1];
	std::vector<uint64_t> s0 = stats();

	// two MACs learnt on the first port, one of them reported twice
	report("l2 0 1:" + a + ":02:00:5e:00:53:01 1:" + a + ":02:00:5e:00:53:02 1:" + a + ":02:00:5e:00:53:01");
	ASSERT_TRUE(stat_reaches(LEARN_REQ, s0[LEARN_REQ] + 3)) << slurp(fe.log);
	std::vector<uint64_t> s1 = stats();
	EXPECT_EQ(s1[LEARNT], s0[LEARNT] + 2);
	EXPECT_EQ(s1[DUP], s0[DUP] + 1);
	// the engine is told of the MAC routes it made
	std::string st;
	EXPECT_TRUE(until_ms(10000, [&] {
		st = fe.state();
		return lines_with(st, { "\"PREFIX ADD\"", "table=" + std::to_string(tid) + " " }).size() >= 2;
	})) << st;
	for (const char *mac : { "prefix=02005e005301/48 ", "prefix=02005e005302/48 " })
		EXPECT_EQ(lines_with(st, { "\"PREFIX ADD\"", mac, "table=" + std::to_string(tid) + " " }).size(), 1u)
		    << mac << st;

	// a move to the second port, then an age of the other MAC
	report("l2 0 1:" + b + ":02:00:5e:00:53:01 2:" + a + ":02:00:5e:00:53:02");
	ASSERT_TRUE(stat_reaches(AGE_REQ, s1[AGE_REQ] + 1));
	std::vector<uint64_t> s2 = stats();
	EXPECT_EQ(s2[MOVE], s1[MOVE] + 1);
	EXPECT_EQ(s2[AGED], s1[AGED] + 1);
	EXPECT_TRUE(until_ms(10000, [&] {
		return !lines_with(fe.state(), { "\"PREFIX DELETE\"", "prefix=02005e005302/48 " }).empty();
	})) << fe.state();

	// corrupt reports: a count past the body, an address running past it;
	// each is dropped whole and logged
	const std::string drop = "malformed learning report";
	size_t logged = count_of(k.console(), drop);
	report("l2raw 0 00 05 00 00\nl2raw 0 00 01 00 00 00 00 00 01 00 40 01 00 02 00 5e");
	EXPECT_TRUE(until_ms(10000, [&] { return count_of(k.console(), drop) >= logged + 2; })) << k.console();
	std::vector<uint64_t> s3 = stats();
	EXPECT_EQ(s3[LEARN_REQ], s2[LEARN_REQ]);
	// the kernel goes on: a sound report after them is learnt
	report("l2 0 1:" + a + ":02:00:5e:00:53:03");
	EXPECT_TRUE(stat_reaches(LEARNT, s3[LEARNT] + 1));
}

// A MAC behind a remote VXLAN endpoint, reported learnt on the instance's
// VTEP unit, becomes a MAC route of the instance that the engine is sent;
// its age takes the route back.
TEST_F(VplsLearnFesim, RemoteMacsBehindAVtepUnitAreLearnt)
{
	ASSERT_NO_FATAL_FAILURE(instance());
	ASSERT_NO_FATAL_FAILURE(engine_online());
	const std::string t = std::to_string(tid);
	std::string out;
	ASSERT_EQ(rtsock({ "device", "add", "vtep", "porttype", "192", "fpc", "255", "pic", "0" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "unit", "add", "vtep", "1", "vtep", "198.51.100.2," + t + ",0" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "add", "vtep", "1", "50", "table", t }, &out), 0) << out << k.console();
	ASSERT_EQ(rtsock({ "unit", "get", "vtep", "1" }, &out), 0);
	const std::string v = word_after(out, "index");
	ASSERT_FALSE(v.empty()) << out;
	std::vector<uint64_t> s0 = stats();
	report("l2 0 1:" + v + ":02:00:5e:00:53:07");
	ASSERT_TRUE(stat_reaches(LEARNT, s0[LEARNT] + 1)) << slurp(fe.log) << k.console();
	std::string st;
	EXPECT_TRUE(until_ms(10000, [&] {
		st = fe.state();
		return lines_with(st, { "\"PREFIX ADD\"", "prefix=02005e005307/48 ", "table=" + t + " " }).size() == 1;
	})) << st;
	report("l2 0 2:" + v + ":02:00:5e:00:53:07");
	ASSERT_TRUE(stat_reaches(AGED, s0[AGED] + 1));
	EXPECT_TRUE(until_ms(10000, [&] {
		return !lines_with(fe.state(), { "\"PREFIX DELETE\"", "prefix=02005e005307/48 " }).empty();
	})) << fe.state();
}

// A VPLS family's settings as a daemon sends them, items of family
// requests written with build/tools/rtsock: applied, read back in the
// family's message, refused whole when one is out of range; a MAC flush
// takes the learnt MACs back from the engine; unknown items are dropped
// and logged at a limited rate.
TEST_F(VplsLearnFesim, FamilyItemsOverTheRoutingSocket)
{
	ASSERT_NO_FATAL_FAILURE(instance());
	ASSERT_NO_FATAL_FAILURE(ports());
	const std::string dev = "ge-0/0/20", t = std::to_string(tid);
	std::string out;
	ASSERT_EQ(rtsock({ "family", "change", dev, "0", "50", "table", t, "item", "161=5", "item", "193=1", "item",
			   "223=9", "item", "365=1" }, &out), 0) << out << k.console();
	ASSERT_EQ(rtsock({ "family", "get", dev, "0", "50" }, &out), 0) << out;
	for (const char *want : { "161=5", "193=1", "223=9", "365=1", "165=0" })
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	// one item out of range refuses the request; the family stays as it was
	EXPECT_NE(rtsock({ "family", "change", dev, "0", "50", "table", t, "item", "161=7", "item", "165=2" }, &out), 0)
	    << out;
	ASSERT_EQ(rtsock({ "family", "get", dev, "0", "50" }, &out), 0) << out;
	EXPECT_NE(out.find("165=0"), std::string::npos) << out;
	// a family added with a refused item is not made
	ASSERT_EQ(rtsock({ "device", "add", "ge-0/0/22", "lladdr", "00:00:5e:00:53:22" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "unit", "add", "ge-0/0/22", "0" }), 0);
	EXPECT_NE(rtsock({ "family", "add", "ge-0/0/22", "0", "50", "table", t, "item", "194=3" }, &out), 0) << out;
	EXPECT_NE(rtsock({ "family", "get", "ge-0/0/22", "0", "50" }, &out), 0) << out;

	// items no family knows: the request goes through, the log is limited
	const std::string unknown = "unknown tlv type";
	const size_t before = count_of(k.console(), unknown);
	std::vector<std::string> many = { "family", "change", dev, "0", "50", "table", t };
	for (int i = 0; i < 30; i++) {
		many.push_back("item");
		many.push_back(std::to_string(0x7000 + i) + "=1");
	}
	ASSERT_EQ(rtsock(many, &out), 0) << out << k.console();
	EXPECT_TRUE(until_ms(10000, [&] { return count_of(k.console(), unknown) > before; })) << k.console();
	const size_t logged = count_of(k.console(), unknown) - before;
	EXPECT_LE(logged, 12u) << k.console();

	// a MAC flush: the learnt MACs go, and the engine is told
	ASSERT_NO_FATAL_FAILURE(engine_online());
	std::vector<uint64_t> s0 = stats();
	report("l2 0 1:" + unit[0] + ":02:00:5e:00:53:11 1:" + unit[0] + ":02:00:5e:00:53:12");
	ASSERT_TRUE(stat_reaches(LEARNT, s0[LEARNT] + 2)) << slurp(fe.log);
	ASSERT_EQ(rtsock({ "family", "change", dev, "0", "50", "table", t, "item", "244=1" }, &out), 0) << out;
	for (const char *mac : { "prefix=02005e005311/48 ", "prefix=02005e005312/48 " })
		EXPECT_TRUE(until_ms(10000, [&] { return !lines_with(fe.state(), { "\"PREFIX DELETE\"", mac }).empty(); }))
		    << mac << fe.state();
	// with nothing learnt a flush changes nothing; 0 is no flush at all
	ASSERT_EQ(rtsock({ "family", "change", dev, "0", "50", "table", t, "item", "244=1" }, &out), 0) << out;
	EXPECT_NE(rtsock({ "family", "change", dev, "0", "50", "table", t, "item", "244=0" }, &out), 0) << out;
}

// Flood tokens for daemons: a configuration blob of major type 13 gets its
// token written into its first word (0x30000 first); a change must carry
// the same token; the delete frees it for the next blob.
// A point change of a family: its VPLS items one at a time through the
// device's family hook; a refused one refuses the change, items of no
// VPLS kind are passed over.
TEST_F(VplsLearnFesim, PointChangeOfFamilyItems)
{
	ASSERT_NO_FATAL_FAILURE(instance());
	ASSERT_NO_FATAL_FAILURE(ports());
	const std::string dev = "ge-0/0/20", t = std::to_string(tid);
	std::string out;
	ASSERT_EQ(rtsock({ "family", "change", dev, "0", "50", "table", t, "pointchange", "item", "161=6", "item",
			  "223=4", "item", "0x7100=1" }, &out), 0) << out << k.console();
	ASSERT_EQ(rtsock({ "family", "get", dev, "0", "50" }, &out), 0) << out;
	for (const char *want : { "161=6", "223=4", "165=0" })
		EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
	EXPECT_NE(rtsock({ "family", "change", dev, "0", "50", "table", t, "pointchange", "item", "165=2" }, &out), 0)
	    << out;
	ASSERT_EQ(rtsock({ "family", "get", dev, "0", "50" }, &out), 0) << out;
	EXPECT_NE(out.find("165=0"), std::string::npos) << out;
	EXPECT_NE(out.find("161=6"), std::string::npos) << out;
}

// A family's pseudowire entries (item 282): added, replaced and deleted by
// key, read back in key order; a refused entry ends the list but not the
// request; the family's delete takes them with it.
TEST_F(VplsLearnFesim, PseudowireEntriesOfAFamily)
{
	ASSERT_NO_FATAL_FAILURE(instance());
	ASSERT_NO_FATAL_FAILURE(ports());
	const std::string dev = "ge-0/0/20", t = std::to_string(tid);
	auto fam = [&](std::vector<std::string> extra, std::string *out) {
		std::vector<std::string> a = { "family", "change", dev, "0", "50", "table", t };
		a.insert(a.end(), extra.begin(), extra.end());
		return rtsock(a, out);
	};
	auto pws = [&](const std::string &out) {
		std::vector<std::string> v;
		for (size_t at = out.find(" pw "); at != std::string::npos; at = out.find(" pw ", at + 1))
			v.push_back(out.substr(at + 4, out.find_first_of(" \n", at + 4) - at - 4));
		return v;
	};
	std::string out;
	ASSERT_EQ(fam({ "pw", "7,2,192.0.2.1,198.51.100.1,1,1,1,0", "pw", "7,1,192.0.2.1,198.51.100.1,2,2,2,0", "pw",
			  "3,9,203.0.113.9,198.51.100.1,3,3,3,2" }, &out), 0) << out << k.console();
	ASSERT_EQ(rtsock({ "family", "get", dev, "0", "50" }, &out), 0) << out;
	EXPECT_EQ(pws(out), (std::vector<std::string>{ "3,9,203.0.113.9,198.51.100.1,3,3,3",
			       "7,1,192.0.2.1,198.51.100.1,2,2,2", "7,2,192.0.2.1,198.51.100.1,1,1,1" }))
	    << out;
	// an add keeps a present entry, a replace takes the new states, a
	// delete goes by key alone
	ASSERT_EQ(fam({ "pw", "7,1,192.0.2.1,198.51.100.1,8,8,8,0", "pw", "7,2,192.0.2.1,198.51.100.1,5,6,7,2", "pw",
			  "3,9,203.0.113.9,0.0.0.0,0,0,0,1" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "get", dev, "0", "50" }, &out), 0) << out;
	EXPECT_EQ(pws(out), (std::vector<std::string>{ "7,1,192.0.2.1,198.51.100.1,2,2,2",
			       "7,2,192.0.2.1,198.51.100.1,5,6,7" }))
	    << out;
	// an unknown action and a delete of a missing entry end the list there;
	// the request is still taken and the family's other items applied
	ASSERT_EQ(fam({ "item", "161=9", "pw", "7,1,192.0.2.1,0.0.0.0,0,0,0,1", "pw", "9,9,192.0.2.9,0.0.0.0,0,0,0,4",
			  "pw", "7,2,192.0.2.1,0.0.0.0,0,0,0,1" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "get", dev, "0", "50" }, &out), 0) << out;
	EXPECT_EQ(pws(out), (std::vector<std::string>{ "7,2,192.0.2.1,198.51.100.1,5,6,7" })) << out;
	EXPECT_NE(out.find("161=9"), std::string::npos) << out;
	EXPECT_NE(k.console().find("iff_topology_do_action failed for tlv 282, rc = 45"), std::string::npos)
	    << k.console();
	ASSERT_EQ(fam({ "pw", "1,1,192.0.2.1,0.0.0.0,0,0,0,1" }, &out), 0) << out;
	EXPECT_NE(k.console().find("iff_topology_do_action failed for tlv 282, rc = 2"), std::string::npos)
	    << k.console();
	// the family goes with its entries; a new one starts without
	ASSERT_EQ(rtsock({ "family", "delete", dev, "0", "50" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "add", dev, "0", "50", "table", t }, &out), 0) << out << k.console();
	ASSERT_EQ(rtsock({ "family", "get", dev, "0", "50" }, &out), 0) << out;
	EXPECT_TRUE(pws(out).empty()) << out;
}

TEST_F(VplsLearnFesim, FloodTokensOfConfigurationBlobs)
{
	std::string out;
	ASSERT_EQ(rtsock({ "gencfg", "add", "13", "1", "key", "0a01", "flags", "2", "data", "ffffffff11223344" }, &out), 0)
	    << out << k.console();
	ASSERT_EQ(rtsock({ "gencfg", "get", "13", "1", "key", "0a01", "flags", "2" }, &out), 0) << out;
	EXPECT_NE(out.find("bytes 0000030011223344"), std::string::npos) << out;
	ASSERT_EQ(rtsock({ "gencfg", "add", "13", "1", "key", "0a02", "flags", "2", "data", "0000000055" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "gencfg", "get", "13", "1", "key", "0a02", "flags", "2" }, &out), 0) << out;
	EXPECT_NE(out.find("bytes 0100030055"), std::string::npos) << out;
	// a change keeps the token; another token, or a blob too short for one, is refused
	EXPECT_EQ(rtsock({ "gencfg", "change", "13", "1", "key", "0a01", "flags", "2", "data", "00000300aabb" }, &out), 0)
	    << out;
	EXPECT_NE(rtsock({ "gencfg", "change", "13", "1", "key", "0a01", "flags", "2", "data", "01000300aabb" }, &out), 0)
	    << out;
	EXPECT_NE(rtsock({ "gencfg", "change", "13", "1", "key", "0a01", "flags", "2", "data", "0000" }, &out), 0) << out;
	EXPECT_NE(rtsock({ "gencfg", "add", "13", "1", "key", "0a03", "flags", "2", "data", "00" }, &out), 0) << out;
	EXPECT_NE(rtsock({ "gencfg", "add", "13", "1", "key", "0a04", "flags", "2" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "gencfg", "get", "13", "1", "key", "0a01", "flags", "2" }, &out), 0) << out;
	EXPECT_NE(out.find("bytes 00000300aabb"), std::string::npos) << out;
	// the first blob's token goes with it and is handed out again
	ASSERT_EQ(rtsock({ "gencfg", "delete", "13", "1", "key", "0a01", "flags", "2" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "gencfg", "add", "13", "1", "key", "0a05", "flags", "2", "data", "00000000" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "gencfg", "get", "13", "1", "key", "0a05", "flags", "2" }, &out), 0) << out;
	EXPECT_NE(out.find("bytes 00000300"), std::string::npos) << out;
	// a blob deleted while another depends on it goes with its dependent,
	// and its token with it: the next two blobs get both tokens back
	ASSERT_EQ(rtsock({ "gencfg", "add", "13", "1", "key", "0a06", "flags", "2", "data", "00000000" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "gencfg", "add", "13", "1", "key", "0a07", "flags", "2", "data", "00000000", "dep-key",
			  "39:0a06" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "gencfg", "get", "13", "1", "key", "0a07", "flags", "2" }, &out), 0) << out;
	EXPECT_NE(out.find("bytes 03000300"), std::string::npos) << out;
	ASSERT_EQ(rtsock({ "gencfg", "delete", "13", "1", "key", "0a06", "flags", "2" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "gencfg", "get", "13", "1", "key", "0a06", "flags", "2" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "gencfg", "delete", "13", "1", "key", "0a07", "flags", "2" }, &out), 0) << out;
	EXPECT_NE(rtsock({ "gencfg", "get", "13", "1", "key", "0a06", "flags", "2" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "gencfg", "add", "13", "1", "key", "0a08", "flags", "2", "data", "00000000" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "gencfg", "get", "13", "1", "key", "0a08", "flags", "2" }, &out), 0) << out;
	EXPECT_NE(out.find("bytes 02000300"), std::string::npos) << out;
	ASSERT_EQ(rtsock({ "gencfg", "add", "13", "1", "key", "0a09", "flags", "2", "data", "00000000" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "gencfg", "get", "13", "1", "key", "0a09", "flags", "2" }, &out), 0) << out;
	EXPECT_NE(out.find("bytes 03000300"), std::string::npos) << out;
}

// An instance with its own bridge domain binds its access families to it
// implicitly: the bindings are counted and dumped as implicit, no daemon
// hears of them, and a daemon's binding of such a family is refused.
TEST_F(VplsLearnFesim, AccessFamiliesAreBoundToTheInstancesBridgeDomain)
{
	ASSERT_NO_FATAL_FAILURE(instance());
	ASSERT_NO_FATAL_FAILURE(ports());
	auto dump = [&](const char *node, const std::string &sel, std::string *text) {
		if (!sel.empty() && node_select(node, sel) != 0)
			return -1;
		return node_read(node, text);
	};
	std::string d;
	ASSERT_EQ(dump("debug.ifbd.dump_stats", "", &d), 0);
	EXPECT_NE(d.find(" implicit ifbds : 2\n"), std::string::npos) << d;
	ASSERT_EQ(dump("debug.ifbd.dump_ifl", "ge-0/0/20.0", &d), 0);
	EXPECT_NE(d.find("IFBD BD Name: VPLS_DEFAULT_BRIDGE_DOMAIN+" + std::to_string(tid) + "\n"), std::string::npos)
	    << d;
	EXPECT_NE(d.find("IFBD Type: Implicit\n"), std::string::npos) << d;
	EXPECT_NE(d.find("IFBD VLAN ID: 4095\n"), std::string::npos) << d;
	const std::string bd = word_after(d, "IFBD BD Index:");
	ASSERT_FALSE(bd.empty()) << d;
	std::string out;
	EXPECT_NE(rtsock({ "binding", "add", "ifl", unit[0], "bd", bd }, &out), 0) << out;
	// the family's delete takes its binding
	ASSERT_EQ(rtsock({ "family", "delete", "ge-0/0/21", "0", "50" }, &out), 0) << out;
	ASSERT_EQ(dump("debug.ifbd.dump_stats", "", &d), 0);
	EXPECT_NE(d.find(" implicit ifbds : 1\n"), std::string::npos) << d;
}

// The binding dump nodes on build/kernel: a bridge domain's bindings in
// long form (own and inherited STP index), a unit's, a device's in short
// form; each read forgets its selection; missing objects are errors.
TEST_F(VplsLearnFesim, BindingDumpNodes)
{
	ASSERT_NO_FATAL_FAILURE(instance(3));
	ASSERT_NO_FATAL_FAILURE(ports());
	const std::string t = std::to_string(tid);
	std::string out;
	ASSERT_EQ(rtsock({ "bridge-domain", "add-and-get", "blue+100", "table", t, "config", "vpls-a/blue", "vlan", "100" },
			  &out), 0) << out;
	const std::string bd = word_after(out, "index");
	ASSERT_FALSE(bd.empty()) << out;
	ASSERT_EQ(rtsock({ "binding", "add", "ifl", unit[0], "bd", bd, "vlan", "100", "stp", "3" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "binding", "add", "ifl", unit[1], "bd", bd, "vlan", "200" }, &out), 0) << out;
	auto select = [&](const char *node, const std::string &v) { return node_select(node, v); };
	auto dump = [&](const char *node, std::string *text) { return node_read(node, text); };
	std::string d;
	ASSERT_EQ(select("debug.ifbd.dump_bd", bd), 0);
	ASSERT_EQ(dump("debug.ifbd.dump_bd", &d), 0);
	for (const std::string &want : std::vector<std::string>{ "IFBD IFL Name: ge-0/0/20.0", "IFBD IFL Name: ge-0/0/21.0",
		 "IFBD IFL Index: " + unit[0], "IFBD BD Name: blue+100\nIFBD VLAN ID: 100\n", "IFBD VLAN ID: 200\n",
		 "IFBD Type: Explicit\n", "IFBD STP Index: 3.\n", "[INHERITED]\n" })
		EXPECT_NE(d.find(want), std::string::npos) << want << "\n" << d;
	// the read forgot the selection
	ASSERT_EQ(dump("debug.ifbd.dump_bd", &d), 0);
	EXPECT_EQ(d, "");
	ASSERT_EQ(select("debug.ifbd.dump_ifl", "ge-0/0/21.0"), 0);
	ASSERT_EQ(dump("debug.ifbd.dump_ifl", &d), 0);
	EXPECT_NE(d.find("IFBD VLAN ID: 200\n"), std::string::npos) << d;
	EXPECT_EQ(d.find("IFBD VLAN ID: 100\n"), std::string::npos) << d;
	ASSERT_EQ(select("debug.ifbd.dump_ifl_summary", "ge-0/0/20"), 0);
	ASSERT_EQ(dump("debug.ifbd.dump_ifl_summary", &d), 0);
	EXPECT_NE(d.find("IFBD IFL Name: ge-0/0/20.0 IFBD IFL Index: " + unit[0]), std::string::npos) << d;
	EXPECT_NE(d.find(" IFBD VLAN ID: 100   \nIFBD BD Name: blue+100"), std::string::npos) << d;
	// what is gone or cannot be read
	ASSERT_EQ(select("debug.ifbd.dump_ifl", "ge-0/0/99.0"), 0);
	EXPECT_EQ(dump("debug.ifbd.dump_ifl", &d), ENOENT);
	ASSERT_EQ(select("debug.ifbd.dump_nh", "999999"), 0);
	EXPECT_EQ(dump("debug.ifbd.dump_nh", &d), ENOENT);
	EXPECT_EQ(select("debug.ifbd.dump_bd", "blue"), EINVAL);
	ASSERT_EQ(rtsock({ "binding", "delete", "ifl", unit[0], "bd", bd }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "binding", "delete", "ifl", unit[1], "bd", bd }, &out), 0) << out;
}

// Ageing on an aggregated unit that three engines carry: an age report
// makes the kernel ask every engine; all three acknowledging ages the MAC
// out (the engines get its PREFIX DELETE), and two age reports of one
// report go out as one query. A second age report while the first is
// unanswered is refused.
TEST_F(VplsLearnFesim, BundleMacsAgeWhenEveryEngineAgrees)
{
	ASSERT_NO_FATAL_FAILURE(instance());
	std::string ae;
	ASSERT_NO_FATAL_FAILURE(bundle_unit(&ae));
	ASSERT_NO_FATAL_FAILURE(engine_online(3));
	std::vector<uint64_t> s0 = stats();
	report("l2 0 1:" + ae + ":02:00:5e:00:53:31 1:" + ae + ":02:00:5e:00:53:32");
	ASSERT_TRUE(stat_reaches(LEARNT, s0[LEARNT] + 2)) << slurp(fe.log);

	report("l2 0 2:" + ae + ":02:00:5e:00:53:31 2:" + ae + ":02:00:5e:00:53:32");
	ASSERT_TRUE(stat_reaches(AGED, s0[AGED] + 2)) << slurp(fe.log) << k.console();
	std::vector<uint64_t> s1 = stats();
	EXPECT_EQ(s1[QUERY], s0[QUERY] + 2);
	EXPECT_EQ(s1[ACK], s0[ACK] + 6);
	EXPECT_EQ(s1[NACK], s0[NACK]);
	EXPECT_EQ(s1[QUERY_NO_FE], s0[QUERY_NO_FE]);
	EXPECT_EQ(s1[QUERY_FAIL], s0[QUERY_FAIL]);
	// one query of both entries to each engine
	EXPECT_EQ(fe_count("age_queries"), 3u);
	EXPECT_EQ(fe_count("age_acks"), 6u);
	EXPECT_EQ(fe_count("age_queries_bad"), 0u);
	for (const char *mac : { "prefix=02005e005331/48 ", "prefix=02005e005332/48 " })
		EXPECT_TRUE(until_ms(10000, [&] { return !lines_with(fe.state(), { "\"PREFIX DELETE\"", mac }).empty(); }))
		    << mac << fe.state();
}

// Engines that refuse or stay silent: one acknowledges, one refuses, one
// says nothing, so the query waits out its timer and the MAC stays
// learnt; a second age report meanwhile is refused as pending, one after
// the time-out starts a new query.
TEST_F(VplsLearnFesim, BundleMacStaysWhenAnEngineRefusesOrIsSilent)
{
	ASSERT_NO_FATAL_FAILURE(instance());
	std::string ae;
	ASSERT_NO_FATAL_FAILURE(bundle_unit(&ae));
	ASSERT_EQ(set_u32(c, "net.vpls.learn_pfe_wait_timeout_sec", 3), 0);
	ASSERT_NO_FATAL_FAILURE(engine_online(3, { "--age-answers", "an-" }));
	std::vector<uint64_t> s0 = stats();
	const std::string mac = ae + ":02:00:5e:00:53:33";
	report("l2 0 1:" + mac);
	ASSERT_TRUE(stat_reaches(LEARNT, s0[LEARNT] + 1)) << slurp(fe.log);

	report("l2 0 2:" + mac);
	ASSERT_TRUE(stat_reaches(NACK, s0[NACK] + 1)) << slurp(fe.log) << k.console();
	ASSERT_TRUE(stat_reaches(ACK, s0[ACK] + 1));
	report("l2 0 2:" + mac);
	ASSERT_TRUE(stat_reaches(AGE_PENDING, s0[AGE_PENDING] + 1));
	ASSERT_TRUE(until_ms(30000, [&] { return stats()[QUERY_TIMEOUT] >= s0[QUERY_TIMEOUT] + 1; }));
	std::vector<uint64_t> s1 = stats();
	EXPECT_EQ(s1[AGED], s0[AGED]);
	EXPECT_EQ(s1[QUERY], s0[QUERY] + 2);
	EXPECT_EQ(fe_count("age_queries"), 3u);
	EXPECT_TRUE(lines_with(fe.state(), { "\"PREFIX DELETE\"", "prefix=02005e005333/48 " }).empty()) << fe.state();
	// after the time-out a new age report asks again
	report("l2 0 2:" + mac);
	ASSERT_TRUE(stat_reaches(NACK, s0[NACK] + 2));
	EXPECT_EQ(stats()[QUERY], s0[QUERY] + 3);
}

// A new instance is marked added (table option 0x1000) once every
// consumer of the state chain, the engine among them, has read its add.
TEST_F(VplsLearnFesim, InstanceAddIsAcknowledgedOnceEveryConsumerReadIt)
{
	ASSERT_NO_FATAL_FAILURE(engine_online());
	ASSERT_NO_FATAL_FAILURE(instance());
	EXPECT_TRUE(until_ms(15000, [&] { return (table_options() & 0x1000) != 0; })) << slurp(fe.log);
}

} // namespace
