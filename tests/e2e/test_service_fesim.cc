// Service next hops downloaded to simulated forwarding engines: a daemon
// names a service by its key with build/tools/rtsock on
// build/kernel-ktestdom; the members are built by their unit's family,
// two or more under a unilist. Both engines get the members (and the
// unilist) before the service next hop, whose subtype-37 body is checked
// byte for byte, and a route over it after it. The delete takes the key
// out at once; the next hop goes with its last route. Bad requests are
// refused with the kernel's errors and reach no engine.
#include <algorithm>

#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

struct ServiceFesim : nhfesim::NhFesim {
	int service(const std::string &op, std::vector<std::string> more, std::string *out)
	{
		std::vector<std::string> args = {"nexthop", op, "type", "service", "family", "inet"};
		args.insert(args.end(), more.begin(), more.end());
		return rtsock(args, out);
	}
	std::string member(uint32_t nh = 0) { return std::to_string(ifl) + ":" + std::to_string(nh); }
	size_t services_at(int e) { return lines_at(e, "ADD SERVICE NH"); }
};

TEST_F(ServiceFesim, MemberThenServiceThenRouteAtEveryEngine)
{
	std::string out;
	ASSERT_EQ(service("add", {"name", "svc-a", "cookie", "7", "service-members", member()}, &out), 0) << out;
	uint32_t s = index_at_engines({"\"ADD SERVICE NH\"", "cookie=7 "});
	ASSERT_NE(s, 0u) << fe.state();
	auto line = lines_with(engine_part(fe.state(), 0), {"\"ADD SERVICE NH\""});
	ASSERT_EQ(line.size(), 1u);
	uint32_t m = (uint32_t)record_field(line[0], "secondary");
	ASSERT_NE(m, 0u) << line[0];

	// A get by index and a get by key show the same next hop.
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(s)}, &out), 0) << out;
	EXPECT_NE(out.find("nh-type service"), std::string::npos) << out;
	EXPECT_NE(out.find("service-members " + member(m)), std::string::npos) << out;
	EXPECT_NE(out.find("name svc-a"), std::string::npos) << out;
	EXPECT_NE(out.find("cookie 7"), std::string::npos) << out;
	ASSERT_EQ(service("get", {"name", "svc-a"}, &out), 0) << out;
	EXPECT_NE(out.find("index " + std::to_string(s) + " "), std::string::npos) << out;
	// The key is taken.
	EXPECT_NE(service("add", {"name", "svc-a", "service-members", member()}, &out), 0);
	EXPECT_NE(out.find("File exists"), std::string::npos) << out;

	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(s)}, &out), 0) << out;

	// Index, the member it rests on, the cookie, protocol 2, type and
	// flags 0, the name with its zero; the body is padded to a word.
	body want(24);
	want.u32(0, s);
	want.u32(4, m);
	want.u32(8, 7);
	want.u8(12, 2);
	const std::string name = "svc-a";
	for (size_t i = 0; i < name.size(); i++)
		want.u8(15 + (uint32_t)i, (uint8_t)name[i]);
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> rt;
		std::string part = part_with_route(e, "198.51.100.0/24", &rt);
		auto sv = lines_with(part, {"\"ADD SERVICE NH\""});
		auto add = lines_with(part, {"\"ADD NEXTHOP\"", "index=" + std::to_string(m) + " "});
		ASSERT_EQ(sv.size(), 1u) << part;
		ASSERT_EQ(add.size(), 1u) << part;
		ASSERT_EQ(rt.size(), 1u) << part;
		EXPECT_EQ(hex_field(sv[0]), want.hex()) << sv[0];
		EXPECT_LT(part.find(add[0]), part.find(sv[0])) << part;
		EXPECT_LT(part.find(sv[0]), part.find(rt[0])) << part;
	}

	// The delete takes the key out at once; the route still holds the next
	// hop, and a second delete finds it deleted already.
	const std::vector<std::string> del = {"index", std::to_string(s)};
	ASSERT_EQ(service("delete", del, &out), 0) << out;
	EXPECT_NE(service("get", {"name", "svc-a"}, &out), 0);
	EXPECT_NE(service("delete", del, &out), 0);
	EXPECT_EQ(deletes_of(0, s), 0u) << fe.state();
	// The key is free for a new service next hop meanwhile.
	ASSERT_EQ(service("add", {"name", "svc-a", "cookie", "8", "service-members", member()}, &out), 0) << out;
	EXPECT_NE(index_at_engines({"\"ADD SERVICE NH\"", "cookie=8 "}), 0u) << fe.state();
	// With the route the old one goes, then its member.
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}, &out), 0) << out;
	expect_deletes_in_order(s, m);
}

TEST_F(ServiceFesim, TwoMembersRestOnAUnilist)
{
	std::string out;
	ASSERT_EQ(service("add", {"name", "svc-b", "cookie", "9", "service-members", member() + "," + member()}, &out), 0)
	    << out;
	uint32_t s = index_at_engines({"\"ADD SERVICE NH\"", "cookie=9 "});
	ASSERT_NE(s, 0u) << fe.state();
	for (int e = 0; e < 2; e++) {
		std::string part = engine_part(fe.state(), e);
		auto sv = lines_with(part, {"\"ADD SERVICE NH\""});
		auto ul = lines_with(part, {"\"ADD UNILIST NEXTHOP\""});
		ASSERT_EQ(sv.size(), 1u) << part;
		ASSERT_EQ(ul.size(), 1u) << part;
		EXPECT_EQ(record_field(sv[0], "secondary"), record_field(ul[0], "index")) << part;
		EXPECT_EQ(record_field(ul[0], "count"), 2) << ul[0];
		EXPECT_LT(part.find(ul[0]), part.find(sv[0])) << part;
	}
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(s)}, &out), 0) << out;
	auto at = out.find("service-members ");
	ASSERT_NE(at, std::string::npos) << out;
	EXPECT_EQ(std::count(out.begin() + (long)at, out.begin() + (long)out.find(' ', at + 16), ','), 1) << out;
	// Nothing holds it but its creation: the delete releases it, its
	// unilist and both members.
	ASSERT_EQ(service("delete", {"index", std::to_string(s)}, &out), 0) << out;
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(until_ms(10000, [&] { return deletes_of(e, s) == 1; })) << engine_part(fe.state(), e);
	EXPECT_NE(rtsock({"nexthop", "get", "index", std::to_string(s)}, &out), 0);
}

TEST_F(ServiceFesim, BadRequestsAreRefusedAndReachNoEngine)
{
	std::string seventeen;
	for (int i = 0; i < 17; i++)
		seventeen += (i ? "," : "") + member();
	struct {
		std::vector<std::string> args;
		const char *error;
	} cases[] = {
		{{"nexthop", "add", "type", "service", "family", "7", "name", "x", "service-members", member()},
			"Operation not supported"},
		{{"nexthop", "add", "type", "service", "family", "inet", "name", "x", "elem-len", "372", "service-members",
			 member()},
			"Invalid argument"},
		{{"nexthop", "add", "type", "service", "family", "inet", "name", "x", "service-members", seventeen},
			"Invalid argument"},
		{{"nexthop", "add", "type", "service", "family", "inet", "name", "x", "service-members", "9999:0"},
			"No such file"},
		{{"nexthop", "get", "type", "service", "family", "inet", "name", "nothing"}, "No such file"},
	};
	std::string out;
	for (const auto &c : cases) {
		EXPECT_NE(rtsock(c.args, &out), 0) << c.args[5];
		EXPECT_NE(out.find(c.error), std::string::npos) << c.args[1] << " " << c.args[5] << ": " << out;
	}
	EXPECT_EQ(services_at(0), 0u) << fe.state();
	EXPECT_EQ(services_at(1), 0u) << fe.state();
}

} // namespace
