// Unilist next hops downloaded to simulated forwarding engines: a daemon
// makes unicast next hops and a unilist of them with build/tools/rtsock on
// build/kernel-ktestdom; both engines get the members before the unilist,
// whose subtype-7 body is checked byte for byte, and a route over it after
// it. Identical unilists are one; bad member lists are refused with the
// kernel's errors and reach no engine.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

struct UnilistFesim : nhfesim::NhFesim {
	int unilist(const std::string &members, std::string *out, std::vector<std::string> more = {})
	{
		std::vector<std::string> args = {"nexthop", "add", "type", "unilist", "family", "inet", "members", members};
		args.insert(args.end(), more.begin(), more.end());
		return rtsock(args, out);
	}
	size_t unilists_at(int e)
	{
		return lines_with(engine_part(fe.state(), e), {"\"ADD UNILIST NEXTHOP\""}).size();
	}
};

TEST_F(UnilistFesim, MembersThenUnilistThenRouteAtEveryEngine)
{
	uint32_t a = daemon_nh("10.0.1.1"), b = daemon_nh("10.0.1.2"), c3 = daemon_nh("10.0.1.3");
	ASSERT_NE(a, 0u) << fe.state();
	ASSERT_NE(b, 0u) << fe.state();
	ASSERT_NE(c3, 0u) << fe.state();
	const std::string list =
	    std::to_string(a) + ":10:0," + std::to_string(b) + ":10:0," + std::to_string(c3) + ":20:1";
	std::string out;
	ASSERT_EQ(unilist(list, &out), 0) << out;
	const std::string ids = std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c3);
	uint32_t ul = index_at_engines({"\"ADD UNILIST NEXTHOP\"", "members=" + ids + " "});
	ASSERT_NE(ul, 0u) << fe.state();
	// A get shows the members as the request named them.
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(ul)}, &out), 0) << out;
	EXPECT_NE(out.find("nh-type unilist"), std::string::npos) << out;
	EXPECT_NE(out.find("members " + list), std::string::npos) << out;
	// The same list again names the same unilist, which this daemon holds
	// already: refused as its own, and nothing more is sent.
	EXPECT_NE(unilist(list, &out), 0);
	EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(ul)}, &out), 0)
	    << out;

	// Index, no list id, no flags, three members, table 0, protocol 2,
	// then index, weight, value and flags of each member.
	body want(24 + 3 * 12);
	want.u32(0, ul);
	want.u16(16, 3);
	want.u8(20, 2);
	const uint32_t m[3] = {a, b, c3}, w[3] = {10, 10, 20}, f[3] = {0, 0, 1};
	for (int i = 0; i < 3; i++) {
		want.u32(24 + 12 * i, m[i]);
		want.u16(28 + 12 * i, w[i]);
		want.u8(32 + 12 * i, f[i]);
	}
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> rt;
		std::string part = part_with_route(e, "198.51.100.0/24", &rt);
		auto ul_lines = lines_with(part, {"\"ADD UNILIST NEXTHOP\""});
		ASSERT_EQ(ul_lines.size(), 1u) << part;
		ASSERT_EQ(rt.size(), 1u) << part;
		EXPECT_EQ(hex_field(ul_lines[0]), want.hex()) << ul_lines[0];
		EXPECT_EQ(record_field(rt[0], "nh"), (long long)ul) << rt[0];
		for (uint32_t x : m) {
			auto add = lines_with(part, {"\"ADD NEXTHOP\"", "index=" + std::to_string(x) + " "});
			ASSERT_EQ(add.size(), 1u) << part;
			EXPECT_LT(part.find(add[0]), part.find(ul_lines[0])) << part;
		}
		EXPECT_LT(part.find(ul_lines[0]), part.find(rt[0])) << part;
	}

	// The members' daemon lets one go: the unilist holds it.
	ASSERT_EQ(rtsock({"nexthop", "delete", "index", std::to_string(a), "type", "unicast", "family", "inet", "gateway",
		      "10.0.1.1"},
		      &out),
	    0)
	    << out;
	ASSERT_EQ(rtsock({"nexthop", "delete", "index", std::to_string(ul), "type", "unilist"}, &out), 0) << out;
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	for (int e = 0; e < 2; e++) {
		EXPECT_EQ(deletes_of(e, a), 0u) << engine_part(fe.state(), e);
		EXPECT_EQ(deletes_of(e, ul), 0u) << engine_part(fe.state(), e);
	}
	// The route goes: the unilist goes, then the member it alone held.
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}, &out), 0) << out;
	expect_deletes_in_order(ul, a);
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(deletes_of(e, b), 0u) << engine_part(fe.state(), e);
}

// Lists past their limits and members that are not there answer the
// kernel's errors, and nothing reaches the engines.
TEST_F(UnilistFesim, BadMemberListsAreRefused)
{
	uint32_t a = daemon_nh("10.0.2.1"), b = daemon_nh("10.0.2.2"), c3 = daemon_nh("10.0.2.3");
	ASSERT_NE(a, 0u) << fe.state();
	ASSERT_NE(b, 0u) << fe.state();
	ASSERT_NE(c3, 0u) << fe.state();
	const std::string A = std::to_string(a), B = std::to_string(b), C = std::to_string(c3);
	std::string many;
	for (int i = 0; i < 65; i++)
		many += (i ? "," : "") + (i % 2 ? A : B);
	struct {
		std::string members;
		std::vector<std::string> more;
		const char *error;
	} cases[] = {
		{A, {}, "Invalid argument"},                               // one member
		{A + ":0:1," + B + ":0:1", {}, "Invalid argument"},        // none may carry traffic
		{A + "," + B + "," + C, {"nh-flags", "1"}, "Invalid argument"},   // a pair of three
		{many, {}, "Argument list too long"},                      // 65 members
		{A + ",999999", {}, "No such file or directory"},          // no such member
	};
	for (const auto &t : cases) {
		std::string out;
		EXPECT_NE(unilist(t.members, &out, t.more), 0) << t.members;
		EXPECT_NE(out.find(t.error), std::string::npos) << t.members << ": " << out;
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(unilists_at(e), 0u) << engine_part(fe.state(), e);
	// 64 members are taken, the pair of two too.
	std::string out;
	many = many.substr(0, many.rfind(','));
	EXPECT_EQ(unilist(many, &out), 0) << out;
	EXPECT_EQ(unilist(A + "," + B, &out, {"nh-flags", "1"}), 0) << out;
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(until_ms(10000, [&] { return unilists_at(e) == 2; })) << engine_part(fe.state(), e);
}

// Unilists of unilists nest at most 16 deep (a unicast next hop is 1 deep),
// and so does an indirect next hop over them.
TEST_F(UnilistFesim, ListsNestNoDeeperThanTheBound)
{
	uint32_t a = daemon_nh("10.0.6.1"), b = daemon_nh("10.0.6.2");
	ASSERT_NE(a, 0u) << fe.state();
	ASSERT_NE(b, 0u) << fe.state();
	std::string out;
	uint32_t inner = b;
	for (int depth = 2; depth <= 16; depth++) {
		std::string members = std::to_string(inner) + "," + std::to_string(a);
		ASSERT_EQ(unilist(members, &out), 0) << depth << ": " << out;
		inner = index_at_engines({"\"ADD UNILIST NEXTHOP\"", "members=" + members + " "});
		ASSERT_NE(inner, 0u) << depth << ": " << fe.state();
	}
	EXPECT_NE(unilist(std::to_string(inner) + "," + std::to_string(a), &out), 0);
	EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
	EXPECT_NE(rtsock({"nexthop", "add", "type", "indirect", "family", "inet", "fwd-type", "unicast", "fwd-nexthop",
		      std::to_string(inner)},
		      &out),
	    0);
	EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
	// Fifteen lists were made, none past the bound.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(lines_at(e, "ADD UNILIST NEXTHOP"), 15u) << engine_part(fe.state(), e);
}

// A freed unilist waits until every engine has read its delete; meanwhile
// the same list is refused as busy, afterwards it makes a new unilist.
TEST_F(UnilistFesim, AFreedUnilistIsBusyUntilItsRecordGoes)
{
	uint32_t a = daemon_nh("10.0.3.1"), b = daemon_nh("10.0.3.2");
	ASSERT_NE(a, 0u) << fe.state();
	ASSERT_NE(b, 0u) << fe.state();
	const std::string list = std::to_string(a) + "," + std::to_string(b);
	std::string out;
	ASSERT_EQ(unilist(list, &out), 0) << out;
	uint32_t ul = index_at_engines({"\"ADD UNILIST NEXTHOP\"", "members=" + list + " "});
	ASSERT_NE(ul, 0u) << fe.state();
	ASSERT_EQ(rtsock({"nexthop", "delete", "index", std::to_string(ul), "type", "unilist"}, &out), 0) << out;
	// Until the engines have read the delete the list is busy; then a new
	// unilist is made.
	bool made = false;
	until_ms(20000, [&] {
		made = unilist(list, &out) == 0;
		if (!made) {
			EXPECT_NE(out.find("busy"), std::string::npos) << out;
		}
		return made;
	});
	EXPECT_TRUE(made) << out;
	for (int e = 0; e < 2; e++) {
		EXPECT_TRUE(until_ms(10000, [&] { return deletes_of(e, ul) == 1 && unilists_at(e) == 2; }))
		    << engine_part(fe.state(), e);
		std::string part = engine_part(fe.state(), e);
		auto du = lines_with(part, {"\"DELETE NEXTHOP\"", "hex=" + hex32(ul)});
		auto adds = lines_with(part, {"\"ADD UNILIST NEXTHOP\""});
		ASSERT_EQ(du.size(), 1u) << part;
		ASSERT_EQ(adds.size(), 2u) << part;
		EXPECT_LT(part.find(du[0]), part.find(adds[1])) << part;
	}
}

} // namespace
