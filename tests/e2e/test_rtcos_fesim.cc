// Class-of-service data of routes on build/kernel-ktestdom with two
// simulated engines: routes a daemon adds with build/tools/rtsock share one
// numbered record per set of codes; the engines get the record's COS ADD
// before the prefixes that name it and its COS DELETE after the last of
// them; the index is taken again only once every engine has consumed the
// delete; bad data is refused and reaches no engine.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

struct RtCosFesim : nhfesim::NhFesim {
	uint32_t nh = 0;
	void SetUp() override
	{
		NhFesim::SetUp();
		if (HasFatalFailure())
			return;
		nh = daemon_nh("10.0.9.1");
		ASSERT_NE(nh, 0u) << fe.state();
	}
	int route(const std::string &op, const std::string &prefix, std::vector<std::string> more, std::string *out)
	{
		std::vector<std::string> a = {"route", op, prefix};
		if (op == "add")
			a.insert(a.end(), {"nexthop", std::to_string(nh)});
		a.insert(a.end(), more.begin(), more.end());
		return rtsock(a, out);
	}
	static long word(const std::string &out, const std::string &key)
	{
		size_t at = out.find(" " + key + " ");
		return at == std::string::npos ? -1 : strtol(out.c_str() + at + key.size() + 2, nullptr, 10);
	}
	std::vector<std::string> at_engine(int e, const std::string &name)
	{
		return lines_with(engine_part(fe.state(), e), {"\"" + name + "\""});
	}
	// The COS ADD body: index, selector, codes by (kind, position).
	static std::string cos_add(uint16_t index, uint16_t selector, const uint8_t (&codes)[8])
	{
		body b(12);
		b.u16(0, index);
		b.u16(2, selector);
		for (int i = 0; i < 8; i++)
			b.u8(4 + i, codes[i]);
		return b.hex();
	}
	static std::string cos_delete(uint16_t index)
	{
		body b(4);
		b.u16(0, index);
		return b.hex();
	}
	// The class-of-service index a prefix add carries (body offset 16).
	static long prefix_cos(const std::string &line)
	{
		std::string h = hex_field(line);
		return h.size() >= 36 ? strtol(h.substr(32, 4).c_str(), nullptr, 16) : -1;
	}
};

TEST_F(RtCosFesim, RoutesShareOneRecordThatTheEnginesGetBeforeAndLoseAfterThem)
{
	std::string out;
	const std::vector<std::string> cos = {"cos", "5", "cos-rewrite", "2,1,40", "cos-rewrite", "0,0,7"};
	ASSERT_EQ(route("add", "198.51.100.0/24", cos, &out), 0) << out;
	ASSERT_EQ(route("add", "203.0.113.0/24", cos, &out), 0) << out;
	ASSERT_EQ(route("get", "198.51.100.0/24", {}, &out), 0) << out;
	const long index = word(out, "cos-index");
	ASSERT_GT(index, 0) << out;
	EXPECT_EQ(word(out, "cos"), 5) << out;
	// By kind, then position.
	EXPECT_NE(out.find("cos-rewrites 0,0,7 2,1,40"), std::string::npos) << out;
	ASSERT_EQ(route("get", "203.0.113.0/24", {}, &out), 0) << out;
	EXPECT_EQ(word(out, "cos-index"), index) << out;

	const uint8_t codes[8] = {7, 0xff, 0xff, 0xff, 0xff, 40, 0xff, 0xff};
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> rt;
		part_with_route(e, "203.0.113.0/24", &rt);
		std::string part = engine_part(fe.state(), e);
		auto adds = at_engine(e, "COS ADD");
		ASSERT_EQ(adds.size(), 1u) << part;
		EXPECT_EQ(hex_field(adds[0]), cos_add((uint16_t)index, 5, codes)) << adds[0];
		for (const char *p : {"198.51.100.0/24", "203.0.113.0/24"}) {
			auto pl = lines_with(part, {"\"PREFIX ADD\"", std::string("prefix=") + p + " "});
			ASSERT_EQ(pl.size(), 1u) << part;
			EXPECT_EQ(prefix_cos(pl[0]), index) << pl[0];
			EXPECT_LT(part.find(adds[0]), part.find(pl[0])) << part;
		}
	}

	// One route goes: the other still holds the record.
	ASSERT_EQ(route("delete", "198.51.100.0/24", {}, &out), 0) << out;
	ASSERT_EQ(route("delete", "203.0.113.0/24", {}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> dels;
		EXPECT_TRUE(until_ms(10000, [&] { return !(dels = at_engine(e, "COS DELETE")).empty(); }))
		    << engine_part(fe.state(), e);
		ASSERT_EQ(dels.size(), 1u) << engine_part(fe.state(), e);
		EXPECT_EQ(hex_field(dels[0]), cos_delete((uint16_t)index)) << dels[0];
		std::string part = engine_part(fe.state(), e);
		auto pd = at_engine(e, "PREFIX DELETE");
		ASSERT_EQ(pd.size(), 2u) << part;
		for (const auto &l : pd)
			EXPECT_LT(part.find(l), part.find(dels[0])) << part;
	}
	// Once the engines have consumed the delete, the index may be asked for.
	EXPECT_TRUE(until_ms(10000, [&] {
		return route("add", "198.51.100.0/24", {"cos", "9", "cos-index", std::to_string(index)}, &out) == 0;
	})) << out;
	ASSERT_EQ(route("get", "198.51.100.0/24", {}, &out), 0) << out;
	EXPECT_EQ(word(out, "cos-index"), index) << out;
	EXPECT_EQ(word(out, "cos"), 9) << out;
	EXPECT_NE(out.find("cos-rewrites -"), std::string::npos) << out;
	const uint8_t unset[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> adds;
		EXPECT_TRUE(until_ms(10000, [&] { return (adds = at_engine(e, "COS ADD")).size() == 2; }))
		    << engine_part(fe.state(), e);
		ASSERT_EQ(adds.size(), 2u);
		EXPECT_EQ(hex_field(adds[1]), cos_add((uint16_t)index, 9, unset)) << adds[1];
	}
}

TEST_F(RtCosFesim, BadDataIsRefusedAndReachesNoEngine)
{
	std::string out;
	ASSERT_EQ(route("add", "198.51.100.0/24", {"cos", "1", "cos-rewrite", "3,1,2"}, &out), 0) << out;
	ASSERT_EQ(route("get", "198.51.100.0/24", {}, &out), 0) << out;
	const long index = word(out, "cos-index");
	ASSERT_GT(index, 0) << out;
	struct {
		std::vector<std::string> cos;
		const char *error;
	} refused[] = {
		{{"cos", "1", "cos-rewrite", "4,0,1"}, "Invalid argument"},     // no kind 4
		{{"cos", "1", "cos-rewrite", "0,2,1"}, "Invalid argument"},     // no position 2
		// other contents asking for the index of another record
		{{"cos", "2", "cos-index", std::to_string(index)}, "File exists"},
	};
	for (const auto &r : refused) {
		EXPECT_NE(route("add", "203.0.113.0/24", r.cos, &out), 0) << r.cos[3];
		EXPECT_NE(out.find(r.error), std::string::npos) << r.cos[3] << ": " << out;
		EXPECT_NE(route("get", "203.0.113.0/24", {}, &out), 0) << out;
	}
	// The same contents with their own index share the record.
	ASSERT_EQ(route("add", "203.0.113.0/24", {"cos", "1", "cos-rewrite", "3,1,2", "cos-index", std::to_string(index)},
		      &out),
	    0)
	    << out;
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> rt;
		part_with_route(e, "203.0.113.0/24", &rt);
		EXPECT_EQ(at_engine(e, "COS ADD").size(), 1u) << engine_part(fe.state(), e);
	}
}

// An engine that never acknowledges never consumes the delete: the index
// stays taken until the engine is gone.
struct RtCosSilentFesim : ::testing::Test, wired_kernel {
	int rtsock(std::vector<std::string> args, std::string *out = nullptr)
	{
		return run_tool(RTSOCK, k.sock, args, wires.path + "/tool.out", out);
	}
};

TEST_F(RtCosSilentFesim, TheIndexIsFreedOnlyAfterEveryClientConsumedTheDelete)
{
	ASSERT_EQ(up(), "");
	uint32_t x = 0, len = 4;
	ASSERT_EQ(sysctl_io(c, "debug.rtsnh.ifl", &x, &len, nullptr, 0), 0);
	const std::string ifl = std::to_string((int32_t)x);
	start_fesim({"--engines", "1", "--index", "0", "--slot", "0", "--no-ack"});
	std::string s, out;
	ASSERT_TRUE(until_ms(15000, [&] { return (s = fe.state()).find("peer_state: Online") != std::string::npos; }))
	    << s << slurp(fe.log);
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "ifl", ifl, "nh-type", "discard", "cos", "3", "cos-index",
		      "700"},
		      &out),
	    0)
	    << out;
	ASSERT_TRUE(until_ms(10000, [&] { return fe.state().find("\"COS ADD\"") != std::string::npos; })) << fe.state();
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}, &out), 0) << out;
	ASSERT_TRUE(until_ms(10000, [&] { return fe.state().find("\"COS DELETE\"") != std::string::npos; }))
	    << fe.state();
	// Delivered, never acknowledged: still taken.
	const std::vector<std::string> again = {"route", "add", "203.0.113.0/24", "ifl", ifl, "nh-type", "discard", "cos",
		"4", "cos-index", "700"};
	EXPECT_NE(rtsock(again, &out), 0) << out;
	EXPECT_NE(out.find("File exists"), std::string::npos) << out;
	// The engine goes, and its claim with it.
	fe.stop();
	EXPECT_TRUE(until_ms(15000, [&] { return rtsock(again, &out) == 0; })) << out;
	ASSERT_EQ(rtsock({"route", "get", "203.0.113.0/24"}, &out), 0) << out;
	EXPECT_NE(out.find("cos-index 700"), std::string::npos) << out;
}

} // namespace
