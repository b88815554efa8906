// Spanning-tree states on build/kernel with a simulated forwarding engine:
// a state written with build/tools/rtsock reaches the engine (add, change,
// delete) in the engine's form, and a move to Discarding stays
// unacknowledged until the engine answers BlockComplete for its sequence;
// an answer for another sequence, or one too short, changes nothing; an
// engine that never clears its MAC-flush epochs turns learning off.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"

namespace {

using namespace fesime2e;

struct StpFesim : ::testing::Test, wired_kernel {
	std::string answers;
	StpFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		answers = wires.path + "/answers";
		ASSERT_EQ(one_engine_online({"--resolve-file", answers}), "");
	}
	std::string tool(std::vector<std::string> args)
	{
		std::string out;
		EXPECT_EQ(rtsock_tool(args, &out), 0) << args[0] << " " << args[1] << ": " << out;
		return out;
	}
	// The engine sends these lines of its answer file.
	void answer(const std::string &line)
	{
		FILE *f = fopen(answers.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fprintf(f, "%s\n", line.c_str());
		fclose(f);
		kill(fe.pid, SIGUSR2);
	}
	static size_t count_of(const std::string &s, const std::string &what)
	{
		size_t n = 0;
		for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
			n++;
		return n;
	}
	bool engine_has(const std::vector<std::string> &pieces)
	{
		return until_ms(30000, [&] { return !lines_with(fe.state(), pieces).empty(); });
	}
	bool acked(const std::string &want)
	{
		return until_ms(30000, [&] {
			std::string out;
			rtsock_tool({"stp", "get", "ge-0/0/4", "instance", "1"}, &out);
			return out.find(" acked " + want + " ") != std::string::npos;
		});
	}
};

TEST_F(StpFesim, StatesReachTheEngineAndItsAcknowledgementsCount)
{
	std::string a = tool({"stp", "add-and-get", "ge-0/0/4", "instance", "1", "state", "forwarding"});
	size_t at = a.find(" index ");
	ASSERT_NE(at, std::string::npos) << a;
	const int idx = atoi(a.c_str() + at + 7);
	const std::string ix = std::to_string(idx);
	EXPECT_TRUE(engine_has({"\"stp state\"", "index=" + ix + " ", "op=1 ", "hw_learning=1 ", "instance=1"}))
	    << fe.state();

	// To Discarding with sequence 7: the engine owes its BlockComplete.
	tool({"stp", "change", "index", ix, "state", "discarding", "seq", "7"});
	EXPECT_TRUE(engine_has({"\"stp state\"", "index=" + ix + " ", "op=2 ", "seq=7 "})) << fe.state();
	EXPECT_TRUE(acked("0"));
	char hi[3], lo[3];
	snprintf(hi, sizeof(hi), "%02x", (idx >> 8) & 0xff);
	snprintf(lo, sizeof(lo), "%02x", idx & 0xff);
	const std::string index_hex = std::string(hi) + " " + lo;
	// Another sequence, and a body too short: still owed.
	answer("stp 0 5 " + index_hex + " 06\nstp 0 5 " + index_hex);
	EXPECT_TRUE(until_ms(30000, [&] { return count_of(slurp(fe.log), "spanning-tree message 5 ") >= 2; }))
	    << slurp(fe.log);
	EXPECT_TRUE(acked("0"));
	answer("stp 0 5 " + index_hex + " 07");
	EXPECT_TRUE(acked("1")) << k.console();

	tool({"stp", "delete", "index", ix});
	EXPECT_TRUE(engine_has({"\"stp state\"", "index=" + ix + " ", "op=3 "})) << fe.state();
}

// With an engine that never clears, 31 flushes open epochs 1 to 31 and the
// 32nd finds the first epoch's row still owed: hardware learning goes off.
// The engine's clear of the first two epochs turns it on and opens the next.
TEST_F(StpFesim, ThirtyTwoFlushesWithASilentEngineTurnLearningOff)
{
	std::string a = tool({"stp", "add-and-get", "ge-0/0/5", "instance", "2", "state", "forwarding"});
	size_t at = a.find(" index ");
	ASSERT_NE(at, std::string::npos) << a;
	const int idx = atoi(a.c_str() + at + 7);
	const std::string ix = std::to_string(idx);
	EXPECT_TRUE(engine_has({"\"stp state\"", "index=" + ix + " ", "op=1 "})) << fe.state();
	auto get = [&] { return tool({"stp", "get", "ge-0/0/5", "instance", "2"}); };
	// The same state with a flush does nothing.
	tool({"stp", "change", "index", ix, "state", "forwarding", "action", "flush"});
	EXPECT_NE(get().find(" epoch 0 latest-clear 0 hw-learning on "), std::string::npos);

	const std::string file = wires.path + "/flushes";
	FILE *f = fopen(file.c_str(), "w");
	ASSERT_NE(f, nullptr);
	for (int i = 0; i < 31; i++)
		fprintf(f, "stp change index %s state no-change action flush\n", ix.c_str());
	fclose(f);
	std::string out;
	ASSERT_EQ(rtsock_tool({"--batch", file}, &out), 0) << out;
	std::string g = get();
	EXPECT_NE(g.find(" state forwarding epoch 31 latest-clear 0 hw-learning on "), std::string::npos) << g;
	tool({"stp", "change", "index", ix, "state", "no-change", "action", "flush"});
	g = get();
	EXPECT_NE(g.find(" state forwarding epoch 31 latest-clear 0 hw-learning off "), std::string::npos) << g;
	EXPECT_TRUE(engine_has({"\"stp state\"", "index=" + ix + " ", "op=2 ", "hw_learning=0 "})) << fe.state();

	// EpochClear from 0 to 2.
	char hi[3], lo[3];
	snprintf(hi, sizeof(hi), "%02x", (idx >> 8) & 0xff);
	snprintf(lo, sizeof(lo), "%02x", idx & 0xff);
	answer("stp 0 2 " + std::string(hi) + " " + lo + " 00 02");
	EXPECT_TRUE(until_ms(30000, [&] {
		std::string r;
		rtsock_tool({"stp", "get", "ge-0/0/5", "instance", "2"}, &r);
		return r.find(" epoch 32 latest-clear 1 hw-learning on ") != std::string::npos;
	})) << get() << k.console();
}

} // namespace

namespace {

using namespace fesime2e;

// Mesh groups, bridge domains and bindings made with build/tools/rtsock
// reach the engine in its binary form: every field of the add, the
// change, and deletes that carry only what names the object.
struct L2Fesim : StpFesim {
	std::string tid;
	static std::string field(const std::string &line, const std::string &key) { return record_word(line, key); }
	// The engine's first record with every piece, once it has one.
	std::string record(const std::vector<std::string> &pieces)
	{
		std::vector<std::string> l;
		until_ms(30000, [&] { return !(l = lines_with(fe.state(), pieces)).empty(); });
		return l.empty() ? "" : l.front();
	}
	static std::string hex16(unsigned v)
	{
		char b[8];
		snprintf(b, sizeof(b), "%04x", v & 0xffff);
		return b;
	}
	static long number_after(const std::string &text, const std::string &key)
	{
		size_t at = text.find(key);
		return at == std::string::npos ? -1 : strtol(text.c_str() + at + key.size(), nullptr, 10);
	}
};

// A VPLS family's mesh group reaches the engine in the family body: none
// (0xffff) at its add, the daemon's group once it joins one; a change
// carries the family's switching information behind the TLVs (an empty
// header without options).
TEST_F(L2Fesim, AVplsFamilyCarriesItsMeshGroup)
{
	tool({"table", "add", "vs2", "af", "50", "options", "3"});
	tid = std::to_string(number_after(tool({"table", "get", "vs2", "af", "50"}), " id "));
	ASSERT_NE(tid, "-1");
	tool({"mesh-group", "add", "west", "table", tid});
	ASSERT_NE(record({"\"mesh group add\"", "name=west "}), "") << fe.state();
	tool({"device", "add", "ge-0/0/8", "lladdr", "00:00:5e:00:53:08"});
	tool({"unit", "add", "ge-0/0/8", "0"});
	const std::string ifl = std::to_string(number_after(tool({"unit", "get", "ge-0/0/8", "0"}), " index "));
	tool({"family", "add", "ge-0/0/8", "0", "50", "table", tid});
	std::string add = record({"\"IFL family add\"", "unit=" + ifl + " "});
	ASSERT_NE(add, "") << fe.state();
	EXPECT_EQ(field(add, "code"), "27");
	EXPECT_EQ(field(add, "mesh_group"), "0xffff") << add;
	EXPECT_EQ(field(add, "hex").substr(2 * 172, 4), "ffff") << add;
	tool({"family", "change", "ge-0/0/8", "0", "50", "table", tid, "item", "208=2"});
	std::string chg = record({"\"IFL family change\"", "unit=" + ifl + " ", "mesh_group=0x2 "});
	ASSERT_NE(chg, "") << fe.state();
	EXPECT_EQ(field(chg, "hex").substr(2 * 172, 4), "0002") << chg;
	// a family without switching options still sends their empty header
	EXPECT_EQ(field(chg, "eswitching"), "0x0") << chg;
	// its switching flags follow the TLVs of a change, counted at byte 196
	tool({"family", "change", "ge-0/0/8", "0", "50", "table", tid, "esw", "1:5:0"});
	std::string esw = record({"\"IFL family change\"", "unit=" + ifl + " ", "eswitching=0x2"});
	ASSERT_NE(esw, "") << fe.state();
	EXPECT_EQ(field(esw, "eswitching"), "0x2,1:0x5:0x0") << esw;
	const std::string hx = field(esw, "hex");
	ASSERT_GT(hx.size(), 2u * 212);
	EXPECT_EQ(std::stoul(hx.substr(2 * 196, 8), nullptr, 16), (hx.size() - 2 * 216) / 2) << esw;
}

TEST_F(L2Fesim, MeshGroupsBridgeDomainsAndBindingsReachTheEngine)
{
	// without a default bridge domain: the daemon binds the family
	tool({"table", "add", "vs1", "af", "50", "options", "3"});
	tid = std::to_string(number_after(tool({"table", "get", "vs1", "af", "50"}), " id "));
	ASSERT_NE(tid, "-1");

	// mesh group: family 50 goes as the engines' code 27; the name is
	// followed by zeros up to the family code
	tool({"mesh-group", "add", "east", "table", tid, "config", "0x55"});
	std::string add = record({"\"mesh group add\"", "name=east "});
	ASSERT_NE(add, "") << fe.state();
	EXPECT_EQ(field(add, "table"), tid);
	EXPECT_EQ(field(add, "index"), "2");
	EXPECT_EQ(field(add, "family"), "27");
	EXPECT_NE(add.find(" len 44 "), std::string::npos) << add;
	const unsigned t = (unsigned)std::stoul(tid), rt = (unsigned)std::stoul(field(add, "rtb_type"));
	EXPECT_EQ(field(add, "hex"), hex16(t) + "0002" + hex16(rt) + "0005" + "0000" + "6561737400" +
					 std::string(2 * 28, '0') + "1b");
	tool({"mesh-group", "change", "index", "2", "table", tid, "flags", "0x10"});
	std::string chg = record({"\"mesh group change\""});
	EXPECT_EQ(field(chg, "hex"), "1b00" + hex16(t) + "0002" + hex16(rt)) << fe.state();

	tool({"device", "add", "ge-0/0/7", "lladdr", "00:00:5e:00:53:07"});
	tool({"unit", "add", "ge-0/0/7", "0"});
	const std::string ifl = std::to_string(number_after(tool({"unit", "get", "ge-0/0/7", "0"}), " index "));
	tool({"family", "add", "ge-0/0/7", "0", "50", "table", tid});
	std::string a = tool({"bridge-domain", "add-and-get", "blue+100", "table", tid, "config", "vs1/blue", "vlan",
	    "100", "max-macs", "50"});
	const std::string bd = std::to_string(number_after(a, " index "));
	std::string b = record({"\"bridge domain\"", "op=1 ", "name=blue+100 "});
	ASSERT_NE(b, "") << fe.state();
	EXPECT_NE(b.find(" len 276 "), std::string::npos) << b;
	EXPECT_EQ(field(b, "index"), bd);
	EXPECT_EQ(field(b, "table"), tid);
	EXPECT_EQ(field(b, "vlan"), "100,4095,0,0");
	EXPECT_EQ(field(b, "max_macs"), "50");
	EXPECT_EQ(field(b, "isid"), "0xffffff");
	EXPECT_EQ(field(b, "filters"), "0,0,0,0,0,0,0");
	// the name field: the name, then zeros
	const std::string bh = field(b, "hex");
	ASSERT_EQ(bh.size(), 2u * 276);
	EXPECT_EQ(bh.substr(2 * 84, 2 * 128), "626c75652b313030" + std::string(2 * 120, '0'));

	// a binding of the unit with its own STP index: only that attribute
	// set; the limit the family's, the others absent
	tool({"binding", "add", "ifl", ifl, "bd", bd, "vlan", "100", "stp", "3"});
	std::string i = record({"\"binding\"", "op=1 "});
	ASSERT_NE(i, "") << fe.state();
	EXPECT_NE(i.find(" len 84 "), std::string::npos) << i;
	EXPECT_EQ(field(i, "kind"), "1");
	EXPECT_EQ(field(i, "ifl"), ifl);
	EXPECT_EQ(field(i, "bd"), bd);
	EXPECT_EQ(field(i, "vlan"), "100");
	EXPECT_EQ(field(i, "all"), "0xffffffff");
	EXPECT_EQ(field(i, "stp"), "3");
	EXPECT_EQ(field(i, "set"), "0x4");
	EXPECT_EQ(field(i, "clear"), "0x4b9");
	EXPECT_EQ(field(i, "pbn_bd"), "0x0");
	const std::string gen = field(i, "generation");

	// deletes: the binding's names it by key, generation and VLAN; the
	// bridge domain's by its index alone
	tool({"binding", "delete", "ifl", ifl, "bd", bd});
	std::string id = record({"\"binding\"", "op=3 "});
	ASSERT_NE(id, "") << fe.state();
	char key[80];
	snprintf(key, sizeof(key), "00000000%08lx00000000%04lx0100", std::stoul(ifl), std::stoul(bd));
	char g[12];
	snprintf(g, sizeof(g), "%08lx", std::stoul(gen));
	EXPECT_EQ(field(id, "hex"), "0000" + hex16(100) + std::string(2 * 24, '0') + g + key + std::string(16, '0') +
					"03" + std::string(2 * 27, '0'));
	tool({"bridge-domain", "delete", "index", bd});
	std::string bdel = record({"\"bridge domain\"", "op=3 "});
	ASSERT_NE(bdel, "") << fe.state();
	EXPECT_EQ(field(bdel, "hex"), "0300" + hex16((unsigned)std::stoul(bd)) + std::string(2 * 272, '0'));
	tool({"mesh-group", "delete", "index", "2", "table", tid});
	std::string mdel = record({"\"mesh group delete\""});
	// six bytes, padded to a word as every engine message is
	EXPECT_EQ(field(mdel, "hex"), "1b00" + hex16(t) + "0002" + "0000") << fe.state();
}

// A VXLAN bridge domain's flood token, taken from the board's token table,
// reaches the engine in the bridge domain's message; a plain one has none.
TEST_F(L2Fesim, VxlanBridgeDomainsTakeTheirTokenToTheEngine)
{
	tool({"table", "add", "vs2", "af", "50", "options", "3"});
	tid = std::to_string(number_after(tool({"table", "get", "vs2", "af", "50"}), " id "));
	ASSERT_NE(tid, "-1");
	auto token = [](const std::string &text, const std::string &key) {
		size_t at = text.find(key);
		return at == std::string::npos ? -1L : strtol(text.c_str() + at + key.size(), nullptr, 16);
	};
	const std::string vx = tool({"bridge-domain", "add-and-get", "vx", "table", tid, "config", "vs2/vx", "cfg-flags",
	    "0x1000"});
	const long t = token(vx, " mc-token 0x");
	ASSERT_GT(t, 0) << vx;
	std::string b = record({"\"bridge domain\"", "op=1 ", "name=vx "});
	ASSERT_NE(b, "") << fe.state();
	EXPECT_EQ(token(b, " mc_token=0x"), t) << b;
	EXPECT_EQ(field(b, "flags"), "0x1000") << b;
	tool({"bridge-domain", "add", "plain", "table", tid, "config", "vs2/plain"});
	std::string p = record({"\"bridge domain\"", "op=1 ", "name=plain "});
	ASSERT_NE(p, "") << fe.state();
	EXPECT_EQ(token(p, " mc_token=0x"), 0) << p;
}

} // namespace
