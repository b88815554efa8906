// Interface-list next hops that a daemon makes with build/tools/rtsock on
// build/kernel-ktestdom, downloaded to two simulated forwarding engines:
// the add carries the list (its units ascending) byte for byte, a change
// to another list sends the new one, a change to the same units sends
// nothing, and the delete removes the list at every engine. Bad lists are
// refused with the kernel's errors and reach no engine.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

struct IflistFesim : nhfesim::NhFesim {
	int iflist(const std::string &op, std::vector<std::string> more, std::string *out)
	{
		std::vector<std::string> args = {"nexthop", op, "type", "iflist", "family", "inet"};
		args.insert(args.end(), more.begin(), more.end());
		return rtsock(args, out);
	}
	// The body of a list message of the daemon's list type (8).
	static body list_body(uint32_t index, const std::vector<uint32_t> &units)
	{
		body b(16 + 4 * (uint32_t)units.size());
		b.u32(0, index);
		b.u16(4, 8);
		b.u16(14, (uint16_t)units.size());
		for (size_t i = 0; i < units.size(); i++)
			b.u32(16 + 4 * (uint32_t)i, units[i]);
		return b;
	}
};

TEST_F(IflistFesim, AddChangeDeleteReachEveryEngine)
{
	uint32_t lo = (uint32_t)std::min(ifl, port_ifl), hi = (uint32_t)std::max(ifl, port_ifl);
	ASSERT_NE(lo, hi);
	const std::string own = "0x200000";
	std::string out;
	// Named in descending order; the list keeps its units ascending.
	ASSERT_EQ(iflist("add", {"ifls", std::to_string(hi) + "," + std::to_string(lo), "uflags", own}, &out), 0)
	    << out;
	uint32_t nh = index_at_engines({"\"ADD MCAST IFL LIST\""});
	ASSERT_NE(nh, 0u) << fe.state();
	for (int e = 0; e < 2; e++) {
		auto l = lines_with(engine_part(fe.state(), e), {"\"ADD MCAST IFL LIST\""});
		ASSERT_EQ(l.size(), 1u);
		EXPECT_EQ(hex_field(l[0]), list_body(nh, {lo, hi}).hex()) << l[0];
	}
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(nh)}, &out), 0) << out;
	EXPECT_NE(out.find("nh-type iflist"), std::string::npos) << out;

	const std::vector<std::string> at = {"index", std::to_string(nh), "uflags", own};
	auto with = [&](std::vector<std::string> v, const std::string &units) {
		v.push_back("ifls");
		v.push_back(units);
		return v;
	};
	// The same units in the other order change nothing; one unit less does.
	ASSERT_EQ(iflist("change", with(at, std::to_string(lo) + "," + std::to_string(hi)), &out), 0) << out;
	ASSERT_EQ(iflist("change", with(at, std::to_string(hi)), &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> l;
		EXPECT_TRUE(until_ms(10000, [&] {
			return !(l = lines_with(engine_part(fe.state(), e), {"\"CHANGE MCAST IFL LIST\""})).empty();
		})) << engine_part(fe.state(), e);
		ASSERT_EQ(l.size(), 1u) << engine_part(fe.state(), e);
		EXPECT_EQ(hex_field(l[0]), list_body(nh, {hi}).hex()) << l[0];
	}

	// The delete removes the list; a second delete finds nothing.
	const std::vector<std::string> del = {"index", std::to_string(nh), "uflags", own};
	ASSERT_EQ(iflist("delete", del, &out), 0) << out;
	body gone(16);
	gone.u32(0, nh);
	gone.u16(4, 8);
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> l;
		EXPECT_TRUE(until_ms(10000, [&] {
			return !(l = lines_with(engine_part(fe.state(), e), {"\"DELETE MCAST IFL LIST\""})).empty();
		})) << engine_part(fe.state(), e);
		ASSERT_EQ(l.size(), 1u);
		EXPECT_EQ(hex_field(l[0]), gone.hex()) << l[0];
		EXPECT_EQ(deletes_of(e, nh), 0u) << engine_part(fe.state(), e);
	}
	EXPECT_NE(iflist("delete", del, &out), 0);
	EXPECT_NE(out.find("No such file"), std::string::npos) << out;
}

// A route names an interface-list next hop beside its next hop: the list
// reaches every engine before the route, the route holds it past its
// owner's delete, and only next hops of that kind are taken.
TEST_F(IflistFesim, RoutesHoldTheirInterfaceListNextHop)
{
	const std::string own = "0x200000";
	std::string out;
	ASSERT_EQ(iflist("add", {"ifls", std::to_string(port_ifl), "uflags", own}, &out), 0) << out;
	uint32_t list = index_at_engines({"\"ADD MCAST IFL LIST\""});
	ASSERT_NE(list, 0u) << fe.state();
	uint32_t u = daemon_nh("10.0.8.1");
	ASSERT_NE(u, 0u) << fe.state();
	const std::string prefix = "198.51.100.0/24";
	struct {
		std::string iflist_nh;
		const char *error;
	} bad[] = {
		{std::to_string(u), "Destination address required"},   // not an interface-list next hop
		{"4000000", "Destination address required"},            // nothing there
	};
	for (const auto &c : bad) {
		EXPECT_NE(rtsock({"route", "add", prefix, "nexthop", std::to_string(u), "iflist-nh", c.iflist_nh}, &out), 0);
		EXPECT_NE(out.find(c.error), std::string::npos) << c.iflist_nh << ": " << out;
	}
	ASSERT_EQ(rtsock({"route", "add", prefix, "nexthop", std::to_string(u), "iflist-nh", std::to_string(list)}, &out),
	    0)
	    << out;
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> rt;
		std::string part = part_with_route(e, "198.51.100.0/24", &rt);
		ASSERT_EQ(rt.size(), 1u) << part;
		auto l = lines_with(part, {"\"ADD MCAST IFL LIST\""});
		ASSERT_EQ(l.size(), 1u) << part;
		EXPECT_EQ(record_field(rt[0], "nh"), (long long)u) << rt[0];
		EXPECT_LT(part.find(l[0]), part.find(rt[0])) << part;
	}
	// The owner lets it go; the route keeps it at the engines until it
	// goes itself.
	ASSERT_EQ(iflist("delete", {"index", std::to_string(list), "uflags", own}, &out), 0) << out;
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(list)}, &out), 0) << out;
	EXPECT_EQ(lines_at(0, "DELETE MCAST IFL LIST") + lines_at(1, "DELETE MCAST IFL LIST"), 0u) << fe.state();
	ASSERT_EQ(rtsock({"route", "delete", prefix}, &out), 0) << out;
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(until_ms(10000, [&] { return lines_at(e, "DELETE MCAST IFL LIST") == 1; }))
		    << engine_part(fe.state(), e);
}

TEST_F(IflistFesim, BadListsAreRefusedAndReachNoEngine)
{
	const std::string A = std::to_string(ifl), B = std::to_string(port_ifl);
	const std::string own = "0x200000";
	struct {
		std::vector<std::string> args;
		const char *error;
	} cases[] = {
		{{"ifls", A + "," + B}, "Operation not supported"},                        // not a list of its own
		{{"uflags", own}, "Invalid argument"},                                      // no list
		{{"ifls", A + "," + A, "uflags", own}, "Invalid argument"},                 // a unit twice
		{{"ifls", A + ",4000000", "uflags", own}, "Invalid argument"},              // a unit that does not exist
		{{"ifls", A + "," + B, "elem-len", "6", "uflags", own}, "Invalid argument"},  // not whole units
		{{"ifls", A + "," + B, "elem-len", "12", "uflags", own}, "Invalid argument"}, // more than was sent
	};
	std::string out;
	for (const auto &c : cases) {
		EXPECT_NE(iflist("add", c.args, &out), 0) << c.args[1];
		EXPECT_NE(out.find(c.error), std::string::npos) << c.args[1] << ": " << out;
	}
	// A change of a next hop that does not exist.
	EXPECT_NE(iflist("change", {"index", "4000000", "ifls", A, "uflags", own}, &out), 0);
	EXPECT_NE(out.find("No such file"), std::string::npos) << out;
	EXPECT_EQ(lines_at(0, "ADD MCAST IFL LIST"), 0u) << fe.state();
	EXPECT_EQ(lines_at(1, "ADD MCAST IFL LIST"), 0u) << fe.state();
	// A good list is still taken afterwards.
	ASSERT_EQ(iflist("add", {"ifls", A, "uflags", own}, &out), 0) << out;
	EXPECT_NE(index_at_engines({"\"ADD MCAST IFL LIST\"", "count=1 "}), 0u) << fe.state();
}

} // namespace
