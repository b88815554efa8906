// Sample next hops downloaded to simulated forwarding engines: a daemon
// makes unicast next hops on a unit of a plain port type and a sample next
// hop over them with build/tools/rtsock on build/kernel-ktestdom. Both
// engines get the members before the sample next hop, whose subtype-33 body
// is checked byte for byte, and a route over it after it. One member set is
// one sample next hop whatever the order it is named in; it goes with its
// last route; bad member lists are refused with the kernel's errors and
// reach no engine.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

struct SampleFesim : nhfesim::NhFesim {
	// A unicast next hop on the plain unit, once both engines have it.
	uint32_t port_nh(const std::string &gateway)
	{
		EXPECT_EQ(rtsock({"nexthop", "add", "type", "unicast", "family", "inet", "ifl", std::to_string(port_ifl),
			      "gateway", gateway}),
		    0);
		return index_at_engines({"\"ADD NEXTHOP\"", "gateway=" + gateway + "/32"});
	}
	int sample(const std::string &op, const std::string &members, std::string *out,
	    std::vector<std::string> more = {})
	{
		std::vector<std::string> args = {"nexthop", op, "type", "sample", "family", "inet", "members", members};
		args.insert(args.end(), more.begin(), more.end());
		return rtsock(args, out);
	}
	size_t samples_at(int e)
	{
		return lines_at(e, "ADD SAMPLE NEXTHOP");
	}
};

TEST_F(SampleFesim, MembersThenSampleThenRouteAtEveryEngine)
{
	uint32_t a = port_nh("10.0.5.1"), b = port_nh("10.0.5.2");
	ASSERT_NE(a, 0u) << fe.state();
	ASSERT_NE(b, 0u) << fe.state();
	ASSERT_LT(a, b);
	std::string out;
	// Named in descending order; the sample next hop keeps them ascending.
	const std::string desc = std::to_string(b) + "," + std::to_string(a);
	const std::string asc = std::to_string(a) + "," + std::to_string(b);
	ASSERT_EQ(sample("add", desc, &out, {"name", "mirror"}), 0) << out;
	uint32_t s = index_at_engines({"\"ADD SAMPLE NEXTHOP\"", "members=" + asc + " "});
	ASSERT_NE(s, 0u) << fe.state();

	// A get by index and a get by member set show the same next hop.
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(s)}, &out), 0) << out;
	EXPECT_NE(out.find("nh-type sample"), std::string::npos) << out;
	EXPECT_NE(out.find("members " + asc), std::string::npos) << out;
	EXPECT_NE(out.find("name mirror"), std::string::npos) << out;
	ASSERT_EQ(sample("get", asc, &out), 0) << out;
	EXPECT_NE(out.find("index " + std::to_string(s) + " "), std::string::npos) << out;
	// The same set in the other order is the same sample next hop.
	EXPECT_NE(sample("add", asc, &out), 0);
	EXPECT_NE(out.find("File exists"), std::string::npos) << out;

	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(s)}, &out), 0) << out;

	// Index, two members, protocol 2, the name in 2 words, then the
	// member indexes in ascending order.
	body want(140 + 2 * 4);
	want.u32(0, s);
	want.u16(4, 2);
	want.u8(6, 2);
	want.u8(8, 2);
	const std::string name = "mirror";
	for (size_t i = 0; i < name.size(); i++)
		want.u8(9 + (uint32_t)i, (uint8_t)name[i]);
	want.u32(140, a);
	want.u32(144, b);
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> rt;
		std::string part = part_with_route(e, "198.51.100.0/24", &rt);
		auto sl = lines_with(part, {"\"ADD SAMPLE NEXTHOP\""});
		ASSERT_EQ(sl.size(), 1u) << part;
		ASSERT_EQ(rt.size(), 1u) << part;
		EXPECT_EQ(hex_field(sl[0]), want.hex()) << sl[0];
		EXPECT_EQ(record_field(rt[0], "nh"), (long long)s) << rt[0];
		for (uint32_t x : {a, b}) {
			auto add = lines_with(part, {"\"ADD NEXTHOP\"", "index=" + std::to_string(x) + " "});
			ASSERT_EQ(add.size(), 1u) << part;
			EXPECT_LT(part.find(add[0]), part.find(sl[0])) << part;
		}
		EXPECT_LT(part.find(sl[0]), part.find(rt[0])) << part;
	}

	// The route holds it: the daemon's delete is refused and changes
	// nothing. Once the route goes, so does the sample next hop.
	const std::vector<std::string> del = {"nexthop", "delete", "index", std::to_string(s), "type", "sample", "family",
		"inet", "ifl", std::to_string(port_ifl)};
	EXPECT_NE(rtsock(del, &out), 0);
	EXPECT_NE(out.find("busy"), std::string::npos) << out;
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}, &out), 0) << out;
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(until_ms(10000, [&] { return deletes_of(e, s) == 1; })) << engine_part(fe.state(), e);
	EXPECT_NE(rtsock({"nexthop", "get", "index", std::to_string(s)}, &out), 0) << out;
	EXPECT_NE(rtsock(del, &out), 0);
	// The members stay the daemon's.
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(a)}, &out), 0) << out;

	// An unreferenced sample next hop goes with the daemon's delete.
	ASSERT_EQ(sample("add", asc, &out), 0) << out;
	uint32_t s2 = 0;
	for (int e = 0; e < 2; e++) {
		ASSERT_TRUE(until_ms(10000, [&] { return samples_at(e) == 2; })) << engine_part(fe.state(), e);
		auto sl = lines_with(engine_part(fe.state(), e), {"\"ADD SAMPLE NEXTHOP\""});
		s2 = (uint32_t)record_field(sl[1], "index");
	}
	// The freed index may be taken again.
	size_t before[2] = {deletes_of(0, s2), deletes_of(1, s2)};
	std::vector<std::string> del2 = del;
	del2[3] = std::to_string(s2);
	ASSERT_EQ(rtsock(del2, &out), 0) << out;
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(until_ms(10000, [&] { return deletes_of(e, s2) == before[e] + 1; })) << engine_part(fe.state(), e);
}

TEST_F(SampleFesim, BadMemberListsAreRefusedAndReachNoEngine)
{
	uint32_t a = port_nh("10.0.6.1"), b = port_nh("10.0.6.2");
	ASSERT_NE(a, 0u) << fe.state();
	ASSERT_NE(b, 0u) << fe.state();
	uint32_t on_pseudo = daemon_nh("10.0.6.3");   // a unit of port type 0
	ASSERT_NE(on_pseudo, 0u) << fe.state();
	std::string out;
	ASSERT_EQ(rtsock({"nexthop", "add", "type", "unilist", "family", "inet", "members",
			  std::to_string(a) + "," + std::to_string(b)},
		      &out),
	    0)
	    << out;
	uint32_t ul = index_at_engines({"\"ADD UNILIST NEXTHOP\""});
	ASSERT_NE(ul, 0u) << fe.state();

	std::string seventeen;
	for (int i = 0; i < 17; i++)
		seventeen += (i ? "," : "") + std::to_string(1000 + i);
	const std::string A = std::to_string(a), B = std::to_string(b);
	struct {
		std::string members;
		std::vector<std::string> more;
		const char *error;
	} cases[] = {
		{A, {}, "Invalid argument"},                                 // fewer than two
		{seventeen, {}, "Argument list too long"},                   // more than sixteen
		{A + "," + B, {"elem-len", "148"}, "Invalid argument"},      // element of another length
		{A + "," + A, {}, "Invalid argument"},                       // the same member twice
		{A + "," + std::to_string(ul), {}, "Invalid argument"},      // a member that is not unicast
		{A + "," + std::to_string(on_pseudo), {}, "Invalid argument"}, // a member on a refused port type
		{A + "," + B, {"name", std::string(130, 'x')}, "Invalid argument"}, // a name past the room
	};
	for (const auto &c : cases) {
		EXPECT_NE(sample("add", c.members, &out, c.more), 0) << c.members;
		EXPECT_NE(out.find(c.error), std::string::npos) << c.members << ": " << out;
	}
	// A get of a set that has no sample next hop finds nothing.
	EXPECT_NE(sample("get", A + "," + B, &out), 0);
	EXPECT_NE(out.find("No such file"), std::string::npos) << out;
	// Nothing reached an engine, and the members are as they were.
	EXPECT_EQ(samples_at(0), 0u) << fe.state();
	EXPECT_EQ(samples_at(1), 0u) << fe.state();
	ASSERT_EQ(rtsock({"nexthop", "get", "index", A}, &out), 0) << out;
}

TEST_F(SampleFesim, SixteenMembersAreOneSampleNextHop)
{
	std::string members;
	for (int i = 0; i < 16; i++) {
		uint32_t x = port_nh("10.0.7." + std::to_string(i + 1));
		ASSERT_NE(x, 0u) << fe.state();
		members += (i ? "," : "") + std::to_string(x);
	}
	std::string out;
	ASSERT_EQ(sample("add", members, &out), 0) << out;
	uint32_t s = index_at_engines({"\"ADD SAMPLE NEXTHOP\"", "count=16 "});
	ASSERT_NE(s, 0u) << fe.state();
	for (int e = 0; e < 2; e++) {
		auto sl = lines_with(engine_part(fe.state(), e), {"\"ADD SAMPLE NEXTHOP\""});
		ASSERT_EQ(sl.size(), 1u);
		EXPECT_NE(sl[0].find("members=" + members + " "), std::string::npos) << sl[0];
	}
}

} // namespace
