// li next hops downloaded to simulated forwarding engines: a daemon makes,
// changes and deletes a LINH next hop on the test unit with
// build/tools/rtsock on build/kernel-ktestdom; both engines get it as a
// plain next hop of its kind on that unit. Bad requests answer their errno.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

struct LiFesim : NhFesim {
	int li(const std::string &op, std::vector<std::string> more, std::string *out)
	{
		std::vector<std::string> args = {"nexthop", op};
		args.insert(args.end(), more.begin(), more.end());
		return rtsock(args, out);
	}
};

TEST_F(LiFesim, LinhAddChangeDeleteAtEveryEngine)
{
	std::string out;
	const std::string unit = std::to_string(ifl);
	ASSERT_EQ(li("add", {"type", "linh", "family", "inet", "ifl", unit, "li-value", "4660"}, &out), 0) << out;
	uint32_t nh = index_at_engines({"\"ADD NEXTHOP\"", "nh_type=28 ", "ifl=" + unit + " "});
	ASSERT_NE(nh, 0u) << fe.state();
	// The whole body: index at 32, the unit at 40, the kind at 1190.
	for (int e = 0; e < 2; e++) {
		auto v = lines_with(engine_part(fe.state(), e), {"\"ADD NEXTHOP\"", "nh_type=28 "});
		ASSERT_EQ(v.size(), 1u) << engine_part(fe.state(), e);
		std::string hex = hex_field(v[0]);
		ASSERT_GE(hex.size(), 2u * 1204) << v[0];
		EXPECT_EQ(hex.substr(2 * 32, 8), hex32(nh)) << v[0];
		EXPECT_EQ(hex.substr(2 * 40, 8), hex32((uint32_t)ifl)) << v[0];
		EXPECT_EQ(hex.substr(2 * 1190, 2), "1c") << v[0];
	}
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(nh)}, &out), 0) << out;
	EXPECT_NE(out.find("nh-type linh"), std::string::npos) << out;
	EXPECT_NE(out.find("ifl " + unit), std::string::npos) << out;
	EXPECT_NE(out.find("li-value 4660"), std::string::npos) << out;
	ASSERT_EQ(li("change", {"index", std::to_string(nh), "type", "linh", "family", "inet", "ifl", unit, "li-value", "7"},
		      &out),
	    0)
	    << out;
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(until_ms(10000, [&] {
			return !lines_with(engine_part(fe.state(), e), {"\"CHANGE NEXTHOP\"", "nh_type=28 "}).empty();
		})) << engine_part(fe.state(), e);
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(nh)}, &out), 0) << out;
	EXPECT_NE(out.find("li-value 7"), std::string::npos) << out;
	// A route over it reaches the engines after the next hop; while the
	// route holds it, the daemon's delete leaves it at the engines.
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(nh)}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		std::string part;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			return !lines_with(part, {"\"PREFIX ADD\"", "prefix=198.51.100.0/24 "}).empty();
		})) << part;
		auto add = lines_with(part, {"\"ADD NEXTHOP\"", "nh_type=28 "});
		auto rt = lines_with(part, {"\"PREFIX ADD\"", "prefix=198.51.100.0/24 "});
		ASSERT_EQ(add.size(), 1u) << part;
		ASSERT_EQ(rt.size(), 1u) << part;
		EXPECT_LT(part.find(add[0]), part.find(rt[0])) << part;
	}
	ASSERT_EQ(li("delete", {"index", std::to_string(nh), "type", "linh", "family", "inet"}, &out), 0) << out;
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		EXPECT_TRUE(until_ms(10000, [&] { return deletes_of(e, nh) == 1; })) << engine_part(fe.state(), e);
		std::string part = engine_part(fe.state(), e);
		auto rt = lines_with(part, {"\"PREFIX DELETE\"", "prefix=198.51.100.0/24 "});
		auto del = lines_with(part, {"\"DELETE NEXTHOP\"", "hex=" + hex32(nh)});
		ASSERT_EQ(rt.size(), 1u) << part;
		ASSERT_EQ(del.size(), 1u) << part;
		EXPECT_LT(part.find(rt[0]), part.find(del[0])) << part;
	}
	// Gone: a second delete finds nothing.
	EXPECT_NE(li("delete", {"index", std::to_string(nh), "type", "linh", "family", "inet"}, &out), 0);
	EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
}

// A LIMD next hop goes out as its unit's unicast next hop; asked for the
// encapsulation, its link rewrite grows by an IPv4 and a UDP header.
TEST_F(LiFesim, LimdRewriteCarriesTheEncapsulation)
{
	const std::string unit = std::to_string(ifl);
	const std::vector<std::string> encap = {"type", "limd", "family", "inet", "ifl", unit, "limd-src", "192.0.2.1",
		"limd-dst", "192.0.2.9", "limd-sport", "5000", "limd-dport", "6000"};
	std::string out;
	std::vector<std::string> plain = encap;
	plain.insert(plain.end(), {"limd-ttl", "9"});
	ASSERT_EQ(li("add", plain, &out), 0) << out;
	uint32_t a = index_at_engines({"\"ADD NEXTHOP\"", "nh_type=29 "});
	ASSERT_NE(a, 0u) << fe.state();
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(a)}, &out), 0) << out;
	EXPECT_NE(out.find("nh-type limd"), std::string::npos) << out;
	EXPECT_NE(out.find("limd-src 192.0.2.1"), std::string::npos) << out;
	EXPECT_NE(out.find("limd-dst 192.0.2.9"), std::string::npos) << out;
	EXPECT_NE(out.find("limd-sport 5000"), std::string::npos) << out;
	EXPECT_NE(out.find("limd-ttl 9"), std::string::npos) << out;
	std::vector<std::string> udp = encap;
	udp.insert(udp.end(), {"limd-flags", "1"});   // TTL 0: 64
	ASSERT_EQ(li("add", udp, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> v;
		ASSERT_TRUE(until_ms(10000, [&] {
			return (v = lines_with(engine_part(fe.state(), e), {"\"ADD NEXTHOP\"", "nh_type=29 "})).size() == 2;
		})) << engine_part(fe.state(), e);
		std::string h0 = hex_field(v[0]), h1 = hex_field(v[1]);
		if (h0.substr(2 * 32, 8) != hex32(a))
			std::swap(h0, h1);
		ASSERT_EQ(h0.substr(2 * 32, 8), hex32(a)) << v[0] << "\n" << v[1];
		ASSERT_GE(h0.size(), 2u * 1204);
		unsigned link = (unsigned)std::stoul(h0.substr(2 * 1192, 2), nullptr, 16);
		EXPECT_EQ((unsigned)std::stoul(h1.substr(2 * 1192, 2), nullptr, 16), link + 28) << h1;
		ASSERT_GE(h1.size(), 2u * (1204 + link + 28)) << h1;
		EXPECT_EQ(h1.substr(2 * 1204, 2 * link), h0.substr(2 * 1204, 2 * link));
		EXPECT_EQ(h1.substr(2 * (1204 + link), 2 * 28),
		    "45000000" "00000000" "40110000" "c0000201" "c0000209" "13881770" "00000000");
		// 0x6000 in the low half of the flag word.
		EXPECT_EQ(std::stoul(h1.substr(2 * 48 + 8, 8), nullptr, 16) & 0x6000, 0x6000u) << h1;
		EXPECT_EQ(std::stoul(h0.substr(2 * 48 + 8, 8), nullptr, 16) & 0x6000, 0u) << h0;
	}
}

TEST_F(LiFesim, BadRequestsAreRefused)
{
	const std::string unit = std::to_string(ifl);
	const struct {
		std::vector<std::string> args;
		std::string error;
	} cases[] = {
		// A family the unit lacks.
		{{"type", "linh", "family", "inet6", "ifl", unit}, "No such file or directory"},
		// LIMD needs its encapsulation, then a family record.
		{{"type", "limd", "family", "inet", "ifl", unit}, "Invalid argument"},
		{{"type", "limd", "ifl", unit, "limd-ttl", "3"}, "No such file or directory"},
		// An IPv6 address holder is longer than the 16 bytes an image holds.
		{{"type", "limd", "family", "inet", "ifl", unit, "limd-src", "2001:db8::1", "limd-dst", "192.0.2.9"},
			"Invalid argument"},
		// le next hops need a device of their type: none is here.
		{{"type", "le", "family", "inet"}, "Invalid argument"},
		// An le request carrying a LIMD record is not read as le information.
		{{"type", "le", "family", "inet", "limd-src", "192.0.2.1", "limd-dst", "192.0.2.9"}, "Invalid argument"},
	};
	for (const auto &c : cases) {
		std::string out;
		EXPECT_NE(li("add", c.args, &out), 0) << c.args[1];
		EXPECT_NE(out.find(c.error), std::string::npos) << c.args[1] << ": " << out;
	}
	// The probe of unit 0 and family 0 succeeds and makes nothing.
	std::string out;
	EXPECT_EQ(li("add", {"type", "linh", "ifl", "0"}, &out), 0) << out;
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(lines_with(engine_part(fe.state(), e), {"nh_type=28 "}).size(), 0u) << engine_part(fe.state(), e);
}

} // namespace
