// Multicast next hops that a daemon makes with build/tools/rtsock on
// build/kernel-ktestdom: an indirect next hop over the multicast next hop
// of a unit list, downloaded to two simulated forwarding engines. Every
// engine gets the list, then the multicast next hop, then the indirect
// next hop and a route over it, byte for byte where the bodies are the
// kernel's own; one unit set is one multicast next hop; bad lists are
// refused with the kernel's errors; the last user's delete takes the
// multicast next hop and its list from every engine; IPv6 ones take the
// same road.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

struct MnhFesim : nhfesim::NhFesim {
	long local_ifl = -1;

	void SetUp() override
	{
		NhFesim::SetUp();
		if (HasFatalFailure())
			return;
		local_ifl = unit_index("debug.rtsnh.ifl_local");
		ASSERT_GE(local_ifl, 0);
	}
	int multicast(const std::string &op, std::vector<std::string> more, std::string *out, const char *family = "inet")
	{
		std::vector<std::string> args = {"nexthop", op, "type", "indirect", "family", family, "ifl",
			std::to_string(local_ifl), "fwd-type", "multicast", "kflags", "0x4000"};
		args.insert(args.end(), more.begin(), more.end());
		return rtsock(args, out);
	}
	std::vector<std::string> engine_lines(int e, const std::string &name)
	{
		return lines_with(engine_part(fe.state(), e), {"\"" + name + "\""});
	}
};

// A list of two units as the engines get it: its type, index and units.
body list_body(uint16_t type, uint32_t list, uint32_t lo, uint32_t hi)
{
	body b(16 + 8);
	b.u16(4, type);
	b.u32(8, list);
	b.u16(14, 2);
	b.u32(16, lo);
	b.u32(20, hi);
	return b;
}

TEST_F(MnhFesim, ListThenMulticastThenIndirectThenRouteAtEveryEngine)
{
	uint32_t lo = (uint32_t)std::min(ifl, port_ifl), hi = (uint32_t)std::max(ifl, port_ifl);
	const std::string units = std::to_string(hi) + "," + std::to_string(lo);
	std::string out;
	ASSERT_EQ(multicast("add", {"ifls", units}, &out), 0) << out;
	uint32_t indr = index_at_engines({"\"ADD INDIRECT NEXTHOP\""});
	ASSERT_NE(indr, 0u) << fe.state();
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(indr)}, &out), 0) << out;

	uint32_t mnh = 0, list = 0;
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> rt;
		std::string part = part_with_route(e, "198.51.100.0/24", &rt);
		auto l = lines_with(part, {"\"ADD MCAST IFL LIST\""});
		auto m = lines_with(part, {"\"ADD MCAST NEXTHOP\""});
		auto i = lines_with(part, {"\"ADD INDIRECT NEXTHOP\""});
		ASSERT_EQ(l.size(), 1u) << part;
		ASSERT_EQ(m.size(), 1u) << part;
		ASSERT_EQ(i.size(), 1u) << part;
		ASSERT_EQ(rt.size(), 1u) << part;
		list = (uint32_t)record_field(l[0], "list");
		EXPECT_NE(list, 0u) << l[0];
		// The plain IPv4 list type; the units ascending.
		EXPECT_EQ(hex_field(l[0]), list_body(2, list, lo, hi).hex()) << l[0];
		// The multicast next hop: no children (no aggregates), the list.
		mnh = (uint32_t)std::stoul(hex_field(m[0]).substr(0, 8), nullptr, 16);
		body mb(528);
		mb.u32(0, mnh);
		mb.u16(516, 2);
		mb.u32(520, list);
		EXPECT_EQ(hex_field(m[0]), mb.hex()) << m[0];
		EXPECT_EQ(record_field(i[0], "target"), (long long)mnh) << i[0];
		EXPECT_EQ(record_field(rt[0], "nh"), (long long)indr) << rt[0];
		EXPECT_LT(part.find(l[0]), part.find(m[0])) << part;
		EXPECT_LT(part.find(m[0]), part.find(i[0])) << part;
		EXPECT_LT(part.find(i[0]), part.find(rt[0])) << part;
	}
	ASSERT_NE(mnh, 0u);

	// The same units in another order are the same multicast next hop: the
	// existing indirect next hop is the answer, and nothing new goes out.
	EXPECT_NE(multicast("add", {"ifls", std::to_string(lo) + "," + std::to_string(hi)}, &out), 0);
	EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(indr)}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		EXPECT_EQ(engine_lines(e, "ADD MCAST NEXTHOP").size(), 1u) << engine_part(fe.state(), e);
		EXPECT_EQ(engine_lines(e, "ADD INDIRECT NEXTHOP").size(), 1u) << engine_part(fe.state(), e);
	}

	// The owner's delete and the route's: the indirect next hop, then the
	// multicast next hop with its list, leave every engine.
	ASSERT_EQ(multicast("delete", {"index", std::to_string(indr)}, &out), 0) << out;
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}, &out), 0) << out;
	expect_deletes_in_order(indr, mnh);
	body gone(16);
	gone.u16(4, 2);
	gone.u32(8, list);
	gone.u8(14, 0x80);
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> d;
		EXPECT_TRUE(until_ms(10000, [&] { return !(d = engine_lines(e, "DELETE MCAST IFL LIST")).empty(); }))
		    << engine_part(fe.state(), e);
		ASSERT_EQ(d.size(), 1u);
		EXPECT_EQ(hex_field(d[0]), gone.hex()) << d[0];
	}
	// A new request for the units makes them anew.
	ASSERT_EQ(multicast("add", {"ifls", units}, &out), 0) << out;
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(until_ms(10000, [&] { return engine_lines(e, "ADD MCAST NEXTHOP").size() == 2; }))
		    << engine_part(fe.state(), e);
}

// The IPv6 family's multicast next hops take the same road: the list of
// IPv6 kind, the multicast next hop and the indirect one over it reach
// every engine, and a route of an IPv6 table goes through it.
TEST_F(MnhFesim, Ipv6MulticastNextHopsReachEveryEngine)
{
	uint32_t lo = (uint32_t)std::min(ifl, port_ifl), hi = (uint32_t)std::max(ifl, port_ifl);
	std::string out;
	ASSERT_EQ(multicast("add", {"ifls", std::to_string(lo) + "," + std::to_string(hi)}, &out, "inet6"), 0) << out;
	uint32_t indr = index_at_engines({"\"ADD INDIRECT NEXTHOP\""});
	ASSERT_NE(indr, 0u) << fe.state();
	ASSERT_EQ(rtsock({"route", "add", "2001:db8:5::/48", "nexthop", std::to_string(indr)}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> rt;
		// (the engines show IPv6 prefixes as hexadecimal)
		std::string part = part_with_route(e, "20010db80005/48", &rt);
		auto l = lines_with(part, {"\"ADD MCAST IFL LIST\""});
		auto m = lines_with(part, {"\"ADD MCAST NEXTHOP\""});
		ASSERT_EQ(l.size(), 1u) << part;
		ASSERT_EQ(m.size(), 1u) << part;
		ASSERT_EQ(rt.size(), 1u) << part;
		uint32_t list = (uint32_t)record_field(l[0], "list");
		// the IPv6 list type; the units ascending
		EXPECT_NE(list, 0u) << l[0];
		EXPECT_EQ(hex_field(l[0]), list_body(3, list, lo, hi).hex()) << l[0];
		EXPECT_EQ(hex_field(m[0]).substr(2 * 520, 8), hex32(list)) << m[0];
		EXPECT_EQ(record_field(rt[0], "nh"), (long long)indr) << rt[0];
	}
}

// A replacement is make-before-break: the standby reaches every engine
// first, the indirect next hop is switched to it once they acknowledged
// it, and the old multicast next hop goes only after the switch was
// acknowledged too; the list they share stays at the engines. A second
// replacement then starts from the new one.
TEST_F(MnhFesim, ReplacementKeepsTheOldUntilTheEnginesHaveTheNew)
{
	std::string out;
	ASSERT_EQ(multicast("add", {"ifls", std::to_string(ifl) + "," + std::to_string(port_ifl)}, &out), 0) << out;
	uint32_t indr = index_at_engines({"\"ADD INDIRECT NEXTHOP\""});
	ASSERT_NE(indr, 0u) << fe.state();
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(indr)}, &out), 0) << out;
	std::vector<std::string> rt;
	part_with_route(0, "198.51.100.0/24", &rt);
	auto first = engine_lines(0, "ADD MCAST NEXTHOP");
	ASSERT_EQ(first.size(), 1u) << fe.state();
	uint32_t old = (uint32_t)std::stoul(hex_field(first[0]).substr(0, 8), nullptr, 16);
	uint32_t list = (uint32_t)std::stoul(hex_field(first[0]).substr(2 * 520, 8), nullptr, 16);

	uint32_t prev = old;
	for (size_t round = 1; round <= 2; round++) {
		ASSERT_EQ(set_u32(c, "debug.rtsnh.mnh_change", prev), 0);
		uint32_t now = 0;
		for (int e = 0; e < 2; e++) {
			std::string part;
			std::vector<std::string> sb, sw, del;
			EXPECT_TRUE(until_ms(10000, [&] {
				part = engine_part(fe.state(), e);
				sb = lines_with(part, {"\"CHANGE MCAST NEXTHOP\""});
				sw = lines_with(part, {"\"CHANGE INDIRECT NEXTHOP\""});
				// One snapshot for every check below.
				del = lines_with(part, {"\"DELETE NEXTHOP\"", "hex=" + hex32(prev)});
				return sb.size() == round && sw.size() == round && del.size() == 1;
			})) << part;
			ASSERT_EQ(sb.size(), round) << part;
			ASSERT_EQ(sw.size(), round) << part;
			now = (uint32_t)std::stoul(hex_field(sb.back()).substr(0, 8), nullptr, 16);
			EXPECT_NE(now, prev);
			// The standby's body: same list, no children.
			body want(528);
			want.u32(0, now);
			want.u16(516, 2);
			want.u32(520, list);
			EXPECT_EQ(hex_field(sb.back()), want.hex()) << sb.back();
			EXPECT_EQ(record_field(sw.back(), "index"), (long long)indr) << sw.back();
			EXPECT_EQ(record_field(sw.back(), "target"), (long long)now) << sw.back();
			ASSERT_EQ(del.size(), 1u) << part;
			EXPECT_LT(part.find(sb.back()), part.find(sw.back())) << part;
			EXPECT_LT(part.find(sw.back()), part.find(del[0])) << part;
			// The new one stays (its index may be one freed before), and so
			// does the list it forwards over.
			EXPECT_EQ(lines_with(part.substr(part.find(sb.back())), {"\"DELETE NEXTHOP\"", "hex=" + hex32(now)}).size(),
			    0u) << part;
			EXPECT_EQ(lines_with(part, {"\"DELETE MCAST IFL LIST\""}).size(), 0u) << part;
		}
		prev = now;
	}
	// The route still resolves through the same indirect next hop.
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(indr)}, &out), 0) << out;
	ASSERT_EQ(rtsock({"route", "get", "198.51.100.0/24"}, &out), 0) << out;
	EXPECT_NE(out.find("nexthop " + std::to_string(indr)), std::string::npos) << out;
}

TEST_F(MnhFesim, BadListsAreRefusedAndReachNoEngine)
{
	const std::string A = std::to_string(ifl), B = std::to_string(port_ifl);
	struct {
		std::vector<std::string> args;
		const char *error;
	} cases[] = {
		{{}, "Invalid argument"},                                           // no list
		{{"ifls", A + "," + A}, "Invalid argument"},                        // a unit twice
		{{"ifls", A + ",4000000"}, "Invalid argument"},                     // a unit that does not exist
		{{"ifls", A + "," + B, "elem-len", "6"}, "Invalid argument"},       // not whole units
		{{"ifls", A + "," + B, "elem-len", "12"}, "Invalid argument"},      // more than was sent
		{{"ifls", A, "family", "tnp"}, "Invalid argument"},                 // not an IP family
	};
	std::string out;
	for (const auto &c : cases) {
		EXPECT_NE(multicast("add", c.args, &out), 0) << (c.args.empty() ? "-" : c.args[1]);
		EXPECT_NE(out.find(c.error), std::string::npos) << (c.args.empty() ? "-" : c.args[1]) << ": " << out;
	}
	for (int e = 0; e < 2; e++) {
		EXPECT_EQ(engine_lines(e, "ADD MCAST IFL LIST").size(), 0u) << engine_part(fe.state(), e);
		EXPECT_EQ(engine_lines(e, "ADD MCAST NEXTHOP").size(), 0u) << engine_part(fe.state(), e);
	}
	// A good list is still taken afterwards.
	ASSERT_EQ(multicast("add", {"ifls", A + "," + B}, &out), 0) << out;
	EXPECT_NE(index_at_engines({"\"ADD MCAST NEXTHOP\""}), 0u) << fe.state();
}

} // namespace
