// le next hops downloaded to simulated forwarding engines: a daemon makes an
// le next hop bound to a device of the le device type with
// build/tools/rtsock on build/kernel-ktestdom, a route over it, changes its
// value and sequence number, reads and deletes it. Each engine gets the
// le add and change bodies byte for byte, the route after the next hop, the
// le delete after the route's; requests naming no such device, another
// generation or no device at all are refused and reach no engine.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

struct LeFesim : nhfesim::NhFesim {
	long dev = -1, gen = -1;
	void SetUp() override
	{
		NhFesim::SetUp();
		dev = unit_index("debug.rtsnh.le_dev");
		gen = unit_index("debug.rtsnh.le_dev_gen");
		ASSERT_GT(dev, 0);
	}
	int le(const std::string &op, std::vector<std::string> more, std::string *out)
	{
		std::vector<std::string> args = {"nexthop", op, "type", "le", "family", "inet"};
		args.insert(args.end(), more.begin(), more.end());
		return rtsock(args, out);
	}
	std::vector<std::string> device_words(long index, long generation)
	{
		return {"pip-index", std::to_string(index), "pip-gen", std::to_string(generation)};
	}
	static uint32_t index_in(const std::string &out)
	{
		size_t at = out.find(" index ");
		return at == std::string::npos ? 0 : (uint32_t)strtoul(out.c_str() + at + 7, nullptr, 10);
	}
	// The body of an le add or change: index, table 0, the protocol code of
	// inet, sequence, value, device, generation, no flags, then the six
	// address bytes behind the image's length and family (port and
	// address of 192.0.2.1).
	std::string le_body(uint32_t index, uint32_t seq, uint32_t value)
	{
		body b(36);
		b.u32(0, index);
		b.u8(7, 2);
		b.u32(8, seq);
		b.u32(12, value);
		b.u32(16, (uint32_t)dev);
		b.u32(20, (uint32_t)gen);
		b.u8(30, 192);
		b.u8(32, 2);
		b.u8(33, 1);
		return b.hex();
	}
};

TEST_F(LeFesim, AddChangeReadAndDeleteReachTheEnginesInOrder)
{
	std::vector<std::string> add = {"le-addr", "192.0.2.1", "li-value", "85", "le-seq", "3"};
	for (const std::string &w : device_words(dev, gen))
		add.push_back(w);
	std::string out;
	ASSERT_EQ(le("add-and-get", add, &out), 0) << out;
	uint32_t nh = index_in(out);
	ASSERT_NE(nh, 0u) << out;
	EXPECT_NE(out.find("nh-type le"), std::string::npos) << out;
	EXPECT_NE(out.find("li-value 85"), std::string::npos) << out;
	EXPECT_NE(out.find("le-seq 3"), std::string::npos) << out;
	EXPECT_NE(out.find("pip-index " + std::to_string(dev)), std::string::npos) << out;
	ASSERT_EQ(index_at_engines({"\"LE add\"", "index=" + std::to_string(nh) + " "}), nh) << fe.state();
	// A second one gets an index of its own.
	std::vector<std::string> add2 = add;
	add2[1] = "192.0.2.2";
	ASSERT_EQ(le("add-and-get", add2, &out), 0) << out;
	uint32_t nh2 = index_in(out);
	ASSERT_NE(nh2, 0u) << out;
	EXPECT_NE(nh2, nh);
	ASSERT_EQ(index_at_engines({"\"LE add\"", "index=" + std::to_string(nh2) + " "}), nh2) << fe.state();
	ASSERT_EQ(le("delete", {"index", std::to_string(nh2)}, &out), 0) << out;
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(nh)}, &out), 0) << out;

	// On the master a change adds its sequence number to the one held.
	ASSERT_EQ(le("change", {"index", std::to_string(nh), "le-addr", "192.0.2.1", "li-value", "102", "le-seq", "2"},
		      &out),
	    0)
	    << out;
	ASSERT_EQ(index_at_engines({"\"LE change\"", "index=" + std::to_string(nh) + " "}), nh) << fe.state();
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(nh)}, &out), 0) << out;
	EXPECT_NE(out.find("li-value 102"), std::string::npos) << out;
	EXPECT_NE(out.find("le-seq 5"), std::string::npos) << out;

	for (int e = 0; e < 2; e++) {
		std::vector<std::string> rt;
		std::string part = part_with_route(e, "198.51.100.0/24", &rt);
		auto a = lines_with(part, {"\"LE add\"", "index=" + std::to_string(nh) + " "});
		auto c = lines_with(part, {"\"LE change\"", "index=" + std::to_string(nh) + " "});
		ASSERT_EQ(a.size(), 1u) << part;
		ASSERT_EQ(c.size(), 1u) << part;
		ASSERT_EQ(rt.size(), 1u) << part;
		EXPECT_EQ(hex_field(a[0]), le_body(nh, 3, 85)) << a[0];
		EXPECT_EQ(hex_field(c[0]), le_body(nh, 5, 102)) << c[0];
		EXPECT_EQ(record_field(rt[0], "nh"), (long long)nh) << rt[0];
		EXPECT_LT(part.find(a[0]), part.find(rt[0])) << part;
		EXPECT_LT(part.find(rt[0]), part.find(c[0])) << part;
	}

	// The delete, then the route: the engines hear the route go first.
	ASSERT_EQ(le("delete", {"index", std::to_string(nh)}, &out), 0) << out;
	EXPECT_NE(le("delete", {"index", std::to_string(nh)}, &out), 0);
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		std::string part;
		std::vector<std::string> d, rd;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			d = lines_with(part, {"\"LE delete\"", "index=" + std::to_string(nh) + " "});
			rd = lines_with(part, {"\"PREFIX DELETE\"", "prefix=198.51.100.0/24 "});
			return d.size() == 1 && rd.size() == 1;
		})) << part;
		if (d.size() == 1 && rd.size() == 1) {
			EXPECT_LT(part.find(rd[0]), part.find(d[0])) << part;
		}
	}
}

TEST_F(LeFesim, RequestsWithoutTheirDeviceAreRefused)
{
	std::string out;
	struct {
		std::vector<std::string> more;
		const char *error;
	} cases[] = {
		// Another generation of the device, a device that does not exist.
		{device_words(dev, gen + 1), "Resource deadlock avoided"},
		{device_words(9999, gen), "Resource deadlock avoided"},
		// The device half named: the request is malformed.
		{{"pip-index", std::to_string(dev)}, "Invalid argument"},
		// A table that does not exist.
		{{"table", "77", "pip-index", std::to_string(dev), "pip-gen", std::to_string(gen)}, "No such file or directory"},
	};
	for (const auto &t : cases) {
		std::vector<std::string> more = {"le-addr", "192.0.2.1", "li-value", "1"};
		more.insert(more.end(), t.more.begin(), t.more.end());
		EXPECT_NE(le("add", more, &out), 0) << more[5];
		EXPECT_NE(out.find(t.error), std::string::npos) << out;
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(lines_at(e, "LE add"), 0u) << engine_part(fe.state(), e);
}

// Next-hop bindings: an le next hop joins a bridge domain of a VPLS
// instance through binding messages of kind nh; get, get-next, change and
// delete answer as for unit bindings; the binding goes, unreported, with
// its next hop.
TEST_F(LeFesim, NextHopBindingsLiveWithTheirNextHop)
{
	std::string out;
	ASSERT_EQ(rtsock({"table", "add", "vpls-le", "af", "50", "id", "9", "options", "2"}, &out), 0) << out;
	ASSERT_EQ(rtsock({"bridge-domain", "add-and-get", "red", "table", "9", "config", "vpls-le/red", "vlan", "20"}, &out), 0)
	    << out;
	size_t at = out.find(" index ");
	ASSERT_NE(at, std::string::npos) << out;
	const std::string bd = std::to_string(strtoul(out.c_str() + at + 7, nullptr, 10));
	std::vector<std::string> add = {"le-addr", "192.0.2.1", "li-value", "5"};
	for (const std::string &w : device_words(dev, gen))
		add.push_back(w);
	ASSERT_EQ(le("add-and-get", add, &out), 0) << out;
	const std::string nh = std::to_string(index_in(out));
	ASSERT_NE(nh, "0") << out;

	ASSERT_EQ(rtsock({"binding", "add-and-get", "ifl", nh, "kind", "nh", "bd", bd, "vlan", "20", "max-learn", "7"}, &out),
	    0) << out;
	EXPECT_EQ(out.rfind("get binding kind nh ifl " + nh + " bd " + bd + " generation ", 0), 0u) << out;
	EXPECT_NE(out.find(" max-learn 7 "), std::string::npos) << out;
	EXPECT_NE(rtsock({"binding", "add", "ifl", nh, "kind", "nh", "bd", bd}, &out), 0) << out;
	EXPECT_NE(out.find("File exists"), std::string::npos) << out;
	EXPECT_NE(rtsock({"binding", "add", "ifl", nh, "kind", "nh", "bd", "999"}, &out), 0) << out;
	EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
	EXPECT_NE(rtsock({"binding", "add", "ifl", "123456", "kind", "nh", "bd", bd}, &out), 0) << out;
	EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
	ASSERT_EQ(rtsock({"binding", "change", "ifl", nh, "kind", "nh", "bd", bd, "max-learn", "9"}, &out), 0) << out;
	ASSERT_EQ(rtsock({"binding", "get-next", "ifl", nh, "kind", "nh", "bd", "32768"}, &out), 0) << out;
	EXPECT_NE(out.find(" bd " + bd + " "), std::string::npos) << out;
	EXPECT_NE(out.find(" max-learn 9 "), std::string::npos) << out;
	// the bridge domain's dump shows it
	ASSERT_EQ(sysctl_io(c, "debug.ifbd.dump_nh", nullptr, nullptr, nh.c_str(), (uint32_t)nh.size()), 0);
	std::vector<char> text(8192, 0);
	uint32_t len = (uint32_t)text.size();
	ASSERT_EQ(sysctl_io(c, "debug.ifbd.dump_nh", text.data(), &len, nullptr, 0), 0);
	EXPECT_NE(std::string(text.data()).find("IFBD NH Index: " + nh), std::string::npos) << text.data();
	// the next hop's delete takes the binding with it
	ASSERT_EQ(le("delete", {"index", nh}, &out), 0) << out;
	EXPECT_NE(rtsock({"binding", "get", "ifl", nh, "kind", "nh", "bd", bd}, &out), 0) << out;
	ASSERT_EQ(rtsock({"bridge-domain", "delete", "index", bd}, &out), 0) << out;
}

// An le next hop of a VPLS instance whose value names an indirect next hop
// gets a unicast token and a token route (bridge domain none, mesh group
// 0, the token) to that next hop, which the engines are sent; the route
// and the token go with the le next hop. A value naming no such next hop
// makes no route.
TEST_F(LeFesim, TokenRouteToTheNextHopUnderneath)
{
	std::string out;
	ASSERT_EQ(rtsock({"table", "add", "vpls-tk", "af", "50", "id", "9"}, &out), 0) << out;
	const uint32_t uni = daemon_nh("192.0.2.7");
	ASSERT_NE(uni, 0u) << fe.state();
	ASSERT_EQ(rtsock({"nexthop", "add-and-get", "type", "indirect", "family", "inet", "fwd-type", "unicast",
			  "fwd-nexthop", std::to_string(uni)}, &out), 0) << out;
	const uint32_t indr = index_in(out);
	ASSERT_NE(indr, 0u) << out;
	auto le_of = [&](uint32_t value) {
		std::vector<std::string> a = {"nexthop", "add-and-get", "type", "le", "family", "50", "table", "9", "le-addr",
			"192.0.2.1", "li-value", std::to_string(value)};
		for (const std::string &w : device_words(dev, gen))
			a.push_back(w);
		return a;
	};
	ASSERT_EQ(rtsock(le_of(indr), &out), 0) << out << k.console();
	const uint32_t nh = index_in(out);
	ASSERT_NE(nh, 0u) << out;
	// the token route reaches the engines with the indirect next hop
	std::vector<std::string> rt;
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(until_ms(10000, [&] {
			rt = lines_with(engine_part(fe.state(), e), {"/51 ", "nh=" + std::to_string(indr) + " "});
			return !rt.empty();
		})) << e << "\n" << fe.state() << k.console();
	ASSERT_FALSE(rt.empty());
	// a value that names no next hop of those kinds: the le next hop is
	// made, without a route
	ASSERT_EQ(rtsock(le_of(uni), &out), 0) << out;
	const uint32_t plain = index_in(out);
	EXPECT_TRUE(until_ms(10000, [&] { return k.console().find("Error on nh " + std::to_string(uni)) != std::string::npos; }))
	    << k.console();
	ASSERT_EQ(rtsock({"nexthop", "delete", "type", "le", "family", "50", "index", std::to_string(plain)}, &out), 0)
	    << out;
	// the delete takes the route
	ASSERT_EQ(rtsock({"nexthop", "delete", "type", "le", "family", "50", "index", std::to_string(nh)}, &out), 0) << out;
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(until_ms(10000, [&] {
			return !lines_with(engine_part(fe.state(), e), {"\"PREFIX DELETE\"", "/51 "}).empty();
		})) << e << "\n" << fe.state();
}

} // namespace
