// A unit's class-of-service policer and shaper on build/kernel-ktestdom
// with two simulated engines that take them only for their own slot: the
// engine of the unit's FPC gets each add, change and delete as a 20-byte
// rate binding, the other engine nothing; the delete carries the values
// and device the record saved, even once the unit is gone.
#include "sys/netcos/cos_pfe_wire.h"
#include "tests/e2e/fesim_process.h"

namespace {

using namespace fesime2e;

struct CosFesim : ::testing::Test, wired_kernel {
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		// Engines at slots 2 and 3.
		start_fesim({"--engines", "2", "--index", "0", "--slot", "2", "--cos-by-slot"});
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] { return online_engines(s = fe.state()) == 2; })) << s << slurp(fe.log);
	}
	// A port on FPC fpc, PIC pic, and its unit 0: the unit's index.
	std::string port_unit(const std::string &dev, int fpc, int pic, const std::string &mac)
	{
		std::string out;
		EXPECT_EQ(rtsock_tool({"device", "add", dev, "lladdr", mac, "fpc", std::to_string(fpc), "pic",
				      std::to_string(pic)}, &out), 0) << out;
		EXPECT_EQ(rtsock_tool({"unit", "add", dev, "0"}, &out), 0) << out;
		EXPECT_EQ(rtsock_tool({"unit", "get", dev, "0"}, &out), 0) << out;
		size_t at = out.find(" index ");
		return at == std::string::npos ? "" : std::to_string(strtol(out.c_str() + at + 7, nullptr, 10));
	}
	std::string device_index(const std::string &dev)
	{
		std::string out;
		rtsock_tool({"device", "get", dev}, &out);
		size_t at = out.find(" index ");
		return at == std::string::npos ? "" : std::to_string(strtol(out.c_str() + at + 7, nullptr, 10));
	}
	static std::string rate(uint32_t ifl, uint32_t ifd, uint32_t bw, uint32_t burst, uint16_t action)
	{
		body b(sizeof(cos_ifl_rate_msg));
		b.u32(offsetof(cos_ifl_rate_msg, ifl_index), ifl);
		b.u32(offsetof(cos_ifl_rate_msg, ifd_index), ifd);
		b.u32(offsetof(cos_ifl_rate_msg, bandwidth), bw);
		b.u32(offsetof(cos_ifl_rate_msg, burst), burst);
		b.u16(offsetof(cos_ifl_rate_msg, action), action);
		return b.hex();
	}
	std::vector<std::string> at_engine(int e, const char *name)
	{
		return lines_with(engine_part(fe.state(), e), {"\"" + std::string(name) + "\""});
	}
	// Engine e's messages of that name once it holds n of them (10 s at most).
	std::vector<std::string> wait_for(int e, const char *name, size_t n)
	{
		std::vector<std::string> v;
		until_ms(10000, [&] { return (v = at_engine(e, name)).size() >= n; });
		return v;
	}
};

TEST_F(CosFesim, TheEngineOfTheUnitsFpcGetsItsShaperAndPolicer)
{
	const std::string a = port_unit("ge-3/1/0", 3, 1, "02:00:00:00:03:10");
	const std::string b = port_unit("ge-2/0/0", 2, 0, "02:00:00:00:02:00");
	const std::string da = device_index("ge-3/1/0"), db = device_index("ge-2/0/0");
	ASSERT_FALSE(a.empty() || b.empty() || da.empty() || db.empty());
	const uint32_t ia = std::stoul(a), ib = std::stoul(b), ja = std::stoul(da), jb = std::stoul(db);
	std::string out;
	ASSERT_EQ(rtsock_tool({"cos", "shaper", "add", "unit", a, "bandwidth", "1000000", "burst", "15000"}, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({"cos", "shaper", "change", "unit", a, "bandwidth", "2000000", "burst", "16000"}, &out), 0)
	    << out;
	ASSERT_EQ(rtsock_tool({"cos", "policer", "add", "unit", b, "bandwidth", "100", "burst", "10"}, &out), 0) << out;
	// Engine 1 is slot 3 (FPC 3), engine 0 slot 2.
	auto sh = wait_for(1, "SHAPER TO IFL", 2);
	ASSERT_EQ(sh.size(), 2u) << fe.state();
	EXPECT_EQ(hex_field(sh[0]), rate(ia, ja, 1000000, 15000, COS_ACTION_ADD)) << sh[0];
	EXPECT_EQ(hex_field(sh[1]), rate(ia, ja, 2000000, 16000, COS_ACTION_CHANGE)) << sh[1];
	auto po = wait_for(0, "POLICER TO IFL", 1);
	ASSERT_EQ(po.size(), 1u) << fe.state();
	EXPECT_EQ(hex_field(po[0]), rate(ib, jb, 100, 10, COS_ACTION_ADD)) << po[0];
	// The unit goes, its shaper with it: the delete names what was saved.
	ASSERT_EQ(rtsock_tool({"unit", "delete", "ge-3/1/0", "0"}, &out), 0) << out;
	sh = wait_for(1, "SHAPER TO IFL", 3);
	ASSERT_EQ(sh.size(), 3u) << fe.state();
	EXPECT_EQ(hex_field(sh[2]), rate(ia, ja, 2000000, 16000, COS_ACTION_DELETE)) << sh[2];
	ASSERT_EQ(rtsock_tool({"cos", "policer", "delete", "unit", b}, &out), 0) << out;
	po = wait_for(0, "POLICER TO IFL", 2);
	ASSERT_EQ(po.size(), 2u) << fe.state();
	EXPECT_EQ(hex_field(po[1]), rate(ib, jb, 100, 10, COS_ACTION_DELETE)) << po[1];
	// Neither engine took the other's FPC.
	EXPECT_TRUE(at_engine(0, "SHAPER TO IFL").empty()) << fe.state();
	EXPECT_TRUE(at_engine(1, "POLICER TO IFL").empty()) << fe.state();
}

// The other kinds go through their builders, which send nothing here: each
// is consumed (a later shaper still reaches the engine, behind them in the
// chain), none is logged as failed or left pending, and their deletes of
// the clear-all pass the same way.
TEST_F(CosFesim, EveryOtherKindIsConsumedWithoutAMessage)
{
	const std::string a = port_unit("ge-3/1/0", 3, 1, "02:00:00:00:03:10");
	ASSERT_FALSE(a.empty());
	const std::vector<std::vector<std::string>> steps = {
		{"cos", "global", "add", "tri-color", "1", "entries", "100:1:2"},
		{"cos", "fabric", "add", "entries", "1:2,3:4"},
		{"cos", "classifier", "add", "unit", a, "table", "7", "type", "1", "value", "3", "entries", "1:2:3"},
		{"cos", "classifier", "add", "unit", a, "type", "5", "entries", "0:0:0"},
		{"cos", "rewrite", "add", "unit", a, "table", "4", "type", "2", "protocol", "0", "value", "9", "entries",
		    "1:2:3"},
		{"cos", "fragmap", "add", "unit", a, "table", "4", "entries", "1:2:3:4:5"},
		{"cos", "red", "add", "profile", "5", "entries", "10:20"},
		{"cos", "red", "change", "profile", "5", "entries", "7:8"},
		{"cos", "shaper", "add", "unit", a, "bandwidth", "1000", "burst", "10"},
	};
	std::string out;
	for (const auto &st : steps)
		ASSERT_EQ(rtsock_tool(st, &out), 0) << st[1] << " " << st[2] << ": " << out;
	ASSERT_EQ(wait_for(1, "SHAPER TO IFL", 1).size(), 1u) << fe.state();
	ASSERT_EQ(rtsock_tool({"cos", "info", "delete"}, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({"cos", "shaper", "add", "unit", a, "bandwidth", "2000", "burst", "20"}, &out), 0) << out;
	ASSERT_EQ(wait_for(1, "SHAPER TO IFL", 3).size(), 3u) << fe.state();
	for (const char *name : {"CLASS TABLE UPDATE", "CLASS TO IFL", "FIXED CLASSIFICATION", "REWRITE TABLE",
		 "REWRITE TABLE ASSIGN", "RED DROP DEF", "GLOBAL CONFIG", "FRAGMAP TABLE UPDATE", "FRAGMAP TO IFL"})
		for (int e = 0; e < 2; e++)
			EXPECT_TRUE(at_engine(e, name).empty()) << name << "\n" << fe.state();
	const std::string con = k.console();
	EXPECT_EQ(con.find("_pfe_update:("), std::string::npos) << con;
	EXPECT_EQ(con.find("invalid operation"), std::string::npos) << con;
	EXPECT_EQ(con.find("_pfe_update: ifl not found"), std::string::npos) << con;
}

} // namespace
