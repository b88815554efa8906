// Localized table next hops downloaded to simulated forwarding engines: a
// daemon asks with build/tools/rtsock on build/kernel-ktestdom for table
// next hops bound to the engines of units on two card slots. Each engine
// pair and route table has one such next hop, whose table body carries the
// table and the engine; a second request for the same engine is answered
// with the same next hop; routes go over it; it goes with the last of its
// adders and routes. Malformed requests are refused with the kernel's errors
// and reach no engine.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

const std::string LOC_VPN = "0x400000";

struct TableFesim : nhfesim::NhFesim {
	// The unit on a device of card slot `slot` (made on first use).
	long slot_unit(uint32_t slot)
	{
		uint32_t v = slot, len = 4;
		if (sysctl_io(c, "debug.rtsnh.slot_unit", nullptr, nullptr, &v, 4) != 0)
			return -1;
		v = 0;
		return sysctl_io(c, "debug.rtsnh.slot_unit", &v, &len, nullptr, 0) == 0 ? (long)(int32_t)v : -1;
	}
	int table(const std::string &op, std::vector<std::string> more, std::string *out)
	{
		std::vector<std::string> args = {"nexthop", op, "type", "table"};
		args.insert(args.end(), more.begin(), more.end());
		return rtsock(args, out);
	}
	int add(long unit, std::string *out, const std::string &af = "inet")
	{
		return table("add-and-get", {"family", af, "ifl", std::to_string(unit), "uflags", LOC_VPN}, out);
	}
	static uint32_t index_in(const std::string &out)
	{
		size_t at = out.find(" index ");
		return at == std::string::npos ? 0 : (uint32_t)strtoul(out.c_str() + at + 7, nullptr, 10);
	}
	// Adds of localized table next hops (the route tables' own name no engine).
	size_t table_adds_at(int e)
	{
		return lines_at(e, "ADD TABLE NEXT HOP") -
		    lines_with(engine_part(fe.state(), e), {"\"ADD TABLE NEXT HOP\"", "engine=65535 "}).size();
	}
};

TEST_F(TableFesim, OneNextHopPerEngineWithItsTableAndEngine)
{
	long u1 = slot_unit(1);
	ASSERT_GT(u1, 0);
	std::string out;
	ASSERT_EQ(add(ifl, &out), 0) << out;
	uint32_t a = index_in(out);
	ASSERT_NE(a, 0u) << out;
	EXPECT_NE(out.find("nh-type table"), std::string::npos) << out;
	EXPECT_NE(out.find("pfe-id 0"), std::string::npos) << out;
	ASSERT_EQ(add(u1, &out), 0) << out;
	uint32_t b = index_in(out);
	ASSERT_NE(b, 0u) << out;
	ASSERT_NE(a, b);
	EXPECT_NE(out.find("pfe-id 256"), std::string::npos) << out;
	// The same engine and table: the same next hop.
	ASSERT_EQ(add(ifl, &out), 0) << out;
	EXPECT_EQ(index_in(out), a) << out;
	ASSERT_EQ(index_at_engines({"\"ADD TABLE NEXT HOP\"", "index=" + std::to_string(a) + " "}), a) << fe.state();
	ASSERT_EQ(index_at_engines({"\"ADD TABLE NEXT HOP\"", "index=" + std::to_string(b) + " "}), b) << fe.state();

	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(a)}, &out), 0) << out;
	ASSERT_EQ(rtsock({"route", "add", "203.0.113.0/24", "nexthop", std::to_string(b)}, &out), 0) << out;

	// Index, the table it points into (the main one), the engine, the
	// protocol code of inet.
	struct {
		uint32_t index;
		uint32_t engine;
		const char *prefix;
	} want[] = {{a, 0, "198.51.100.0/24"}, {b, 256, "203.0.113.0/24"}};
	for (int e = 0; e < 2; e++) {
		for (const auto &w : want) {
			body bd(12);
			bd.u32(0, w.index);
			bd.u16(4, 0);
			bd.u16(6, w.engine);
			bd.u8(8, 2);
			std::vector<std::string> rt;
			std::string part = part_with_route(e, w.prefix, &rt);
			auto adds = lines_with(part, {"\"ADD TABLE NEXT HOP\"", "index=" + std::to_string(w.index) + " "});
			ASSERT_EQ(adds.size(), 1u) << part;
			ASSERT_EQ(rt.size(), 1u) << part;
			EXPECT_EQ(hex_field(adds[0]), bd.hex()) << adds[0];
			EXPECT_EQ(record_field(adds[0], "engine"), (long long)w.engine) << adds[0];
			EXPECT_EQ(record_field(rt[0], "nh"), (long long)w.index) << rt[0];
			EXPECT_LT(part.find(adds[0]), part.find(rt[0])) << part;
		}
		EXPECT_EQ(table_adds_at(e), 2u) << engine_part(fe.state(), e);
	}

	// The family served by it names it.
	ASSERT_EQ(rtsock({"family", "get", "nh-1/0/0", "0", "inet"}, &out), 0) << out;
	EXPECT_NE(out.find("localized-nh " + std::to_string(b)), std::string::npos) << out;
	// A read by index; a change that carries nothing new leaves it.
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(b)}, &out), 0) << out;
	EXPECT_NE(out.find("nh-type table"), std::string::npos) << out;
	EXPECT_NE(out.find("uflags 0x400000"), std::string::npos) << out;
	EXPECT_NE(out.find("pfe-id 256"), std::string::npos) << out;
	ASSERT_EQ(table("change", {"index", std::to_string(b), "family", "inet", "uflags", LOC_VPN}, &out), 0) << out;

	// The daemon's hold goes; the route keeps the next hop until it goes.
	ASSERT_EQ(table("delete", {"index", std::to_string(a), "family", "inet"}, &out), 0) << out;
	EXPECT_NE(table("delete", {"index", std::to_string(a), "family", "inet"}, &out), 0);
	EXPECT_NE(out.find("Operation not permitted"), std::string::npos) << out;
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(deletes_of(0, a), 0u);
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}, &out), 0) << out;
	ASSERT_EQ(rtsock({"route", "delete", "203.0.113.0/24"}, &out), 0) << out;
	ASSERT_EQ(table("delete", {"index", std::to_string(b), "family", "inet"}, &out), 0) << out;
	expect_deletes_in_order(a, b);
	// A later request makes the engine's next hop anew.
	ASSERT_EQ(add(ifl, &out), 0) << out;
	uint32_t c2 = index_in(out);
	ASSERT_NE(c2, 0u) << out;
	ASSERT_EQ(index_at_engines({"\"ADD TABLE NEXT HOP\"", "index=" + std::to_string(c2) + " "}), c2) << fe.state();
}

TEST_F(TableFesim, MalformedRequestsAreRefused)
{
	std::string out;
	struct {
		std::vector<std::string> args;
		const char *error;
	} cases[] = {
		// A table next hop that is not localized is the route table's own.
		{{"add", "family", "inet", "ifl", std::to_string(ifl)}, "Invalid argument"},
		// Localized tables are IPv4 and IPv6 only.
		{{"add", "family", "7", "ifl", std::to_string(ifl), "uflags", LOC_VPN}, "Invalid argument"},
		// No such unit; a unit without the family.
		{{"add", "family", "inet", "ifl", "999999", "uflags", LOC_VPN}, "No such file or directory"},
		{{"add", "family", "inet6", "ifl", std::to_string(ifl), "uflags", LOC_VPN}, "No such file or directory"},
		// Changes and deletes of next hops that do not exist.
		{{"change", "index", "999999", "family", "inet", "uflags", LOC_VPN}, "No such file or directory"},
		{{"delete", "index", "999999", "family", "inet"}, "No such file or directory"},
	};
	for (const auto &t : cases) {
		std::vector<std::string> args = t.args;
		std::string op = args[0];
		args.erase(args.begin());
		EXPECT_NE(table(op, args, &out), 0) << args[0];
		EXPECT_NE(out.find(t.error), std::string::npos) << out;
	}
	// A change of a next hop of another kind is not a table change.
	uint32_t u = daemon_nh("10.0.9.1");
	ASSERT_NE(u, 0u) << fe.state();
	EXPECT_NE(table("change", {"index", std::to_string(u), "family", "inet", "uflags", LOC_VPN}, &out), 0);
	EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(table_adds_at(e), 0u) << engine_part(fe.state(), e);
}

} // namespace

namespace {

using namespace nhfesim;

struct TableIndirectFesim : TableFesim {
	// The index of a route table's own table next hop at the engines.
	uint32_t table_nh_of(uint32_t table)
	{
		return index_at_engines({"\"ADD TABLE NEXT HOP\"", "table=" + std::to_string(table) + " ", "engine=65535 "});
	}
};

// An indirect next hop may rest on a route table's own table next hop,
// named by its table; its replies name the table, and a change to another
// table's reaches the engines as the indirect's change.
TEST_F(TableIndirectFesim, IndirectOverATableNextHop)
{
	uint32_t t1 = table_nh_of(1), t2 = table_nh_of(2);
	ASSERT_NE(t1, 0u) << fe.state();
	ASSERT_NE(t2, 0u) << fe.state();
	std::string out;
	ASSERT_EQ(rtsock({"nexthop", "add-and-get", "type", "indirect", "family", "inet", "kflags", "0x4000", "fwd-type",
		      "table", "target-table", "1"},
		      &out),
	    0)
	    << out;
	uint32_t ind = index_in(out);
	ASSERT_NE(ind, 0u) << out;
	EXPECT_NE(out.find("target-table 1"), std::string::npos) << out;
	ASSERT_EQ(index_at_engines({"\"ADD INDIRECT NEXTHOP\"", "target=" + std::to_string(t1) + " "}), ind) << fe.state();
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(ind)}, &out), 0) << out;
	ASSERT_EQ(rtsock({"nexthop", "change", "index", std::to_string(ind), "type", "indirect", "family", "inet", "fwd-type",
		      "table", "target-table", "2"},
		      &out),
	    0)
	    << out;
	ASSERT_EQ(index_at_engines({"\"CHANGE INDIRECT NEXTHOP\"", "target=" + std::to_string(t2) + " "}), ind)
	    << fe.state();
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(ind)}, &out), 0) << out;
	EXPECT_NE(out.find("target-table 2"), std::string::npos) << out;
	// It names the table its forwarding next hop leads into.
	EXPECT_NE(out.find(" table 2 "), std::string::npos) << out;
	// A table that has no local unit names no table next hop.
	EXPECT_NE(rtsock({"nexthop", "add", "type", "indirect", "family", "inet", "fwd-type", "table", "target-table", "999"},
		      &out),
	    0);
	EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
	ASSERT_EQ(rtsock({"nexthop", "delete", "index", std::to_string(ind), "type", "indirect", "family", "inet"}, &out), 0)
	    << out;
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}, &out), 0) << out;
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(until_ms(10000, [&] { return deletes_of(e, ind) == 1; })) << engine_part(fe.state(), e);
}

} // namespace

namespace {

using namespace tnpe2e;
using namespace fesime2e;

// The board's own kernel: a daemon configures a front-panel port and asks
// for the localized table next hop of its unit; one engine online.
struct TableBoardFesim : ::testing::Test, wired_kernel {
	TableBoardFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online(), "");
	}
	int rtsock(std::vector<std::string> args, std::string *out = nullptr) { return rtsock_tool(std::move(args), out); }
	static long number_after(const std::string &out, const std::string &key)
	{
		size_t at = out.find(" " + key + " ");
		return at == std::string::npos ? -1 : strtol(out.c_str() + at + key.size() + 2, nullptr, 0);
	}
};

TEST_F(TableBoardFesim, APortsUnitGetsItsEnginesTableNextHop)
{
	std::string out;
	for (const std::vector<std::string> &cmd : {std::vector<std::string>{"device", "add", "ge-0/1/0", "lladdr",
							"00:00:5e:00:53:21", "link", "up"},
		 std::vector<std::string>{"unit", "add", "ge-0/1/0", "0"},
		 std::vector<std::string>{"family", "add", "ge-0/1/0", "0", "inet"}})
		ASSERT_EQ(rtsock(cmd, &out), 0) << cmd[0] << ": " << out;
	ASSERT_EQ(rtsock({"unit", "get", "ge-0/1/0", "0"}, &out), 0) << out;
	long unit = number_after(out, "index");
	ASSERT_GT(unit, 0) << out;
	ASSERT_EQ(rtsock({"nexthop", "add-and-get", "type", "table", "family", "inet", "ifl", std::to_string(unit), "uflags",
		      "0x400000"},
		      &out),
	    0)
	    << out;
	long nh = number_after(out, "index"), engine = number_after(out, "pfe-id");
	ASSERT_GT(nh, 0) << out;
	ASSERT_GE(engine, 0) << out;
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(nh)}, &out), 0) << out;
	body want(12);
	want.u32(0, (uint32_t)nh);
	want.u16(6, (uint32_t)engine);
	want.u8(8, 2);
	std::string part;
	std::vector<std::string> add, rt;
	ASSERT_TRUE(until_ms(10000, [&] {
		part = fe.state();
		add = lines_with(part, {"\"ADD TABLE NEXT HOP\"", "index=" + std::to_string(nh) + " "});
		rt = lines_with(part, {"\"PREFIX ADD\"", "prefix=198.51.100.0/24 "});
		return add.size() == 1 && rt.size() == 1;
	})) << fe.state();
	EXPECT_EQ(hex_field(add[0]), want.hex()) << add[0];
	EXPECT_EQ(record_field(rt[0], "nh"), nh) << rt[0];
	EXPECT_LT(part.find(add[0]), part.find(rt[0])) << part;
	// The daemon's hold and the route go: so does the next hop.
	ASSERT_EQ(rtsock({"nexthop", "delete", "index", std::to_string(nh)}, &out), 0) << out;
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}, &out), 0) << out;
	EXPECT_TRUE(until_ms(10000, [&] {
		return !lines_with(fe.state(), {"\"DELETE NEXTHOP\"", "hex=" + hex32((uint32_t)nh)}).empty();
	})) << fe.state();
}

} // namespace
