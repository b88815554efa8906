// Indirect next hops downloaded to simulated forwarding engines: a daemon
// makes an indirect next hop over a unicast next hop with build/tools/rtsock
// on build/kernel-ktestdom, a route over it, then moves it to another
// forwarding next hop. Each engine hears of the forwarding next hop before
// the indirect next hop that names it, of the change before the old
// forwarding next hop goes, and the route stays on the indirect next hop
// throughout. A change that would make a loop of indirect next hops is
// refused.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

const std::string DOWNLOAD = "0x4000";   // the request's ask to download

struct IndirectFesim : nhfesim::NhFesim {
	int indirect(const std::string &op, std::vector<std::string> more, std::string *out)
	{
		std::vector<std::string> args = {"nexthop", op, "type", "indirect", "family", "inet", "kflags", DOWNLOAD};
		args.insert(args.end(), more.begin(), more.end());
		return rtsock(args, out);
	}
};

TEST_F(IndirectFesim, TheIndirectFollowsItsForwardingNextHopInOrder)
{
	uint32_t a = daemon_nh("10.0.1.1");
	ASSERT_NE(a, 0u) << fe.state();
	std::string out;
	ASSERT_EQ(indirect("add", {"fwd-type", "unicast", "fwd-nexthop", std::to_string(a)}, &out), 0) << out;
	uint32_t ind = index_at_engines({"\"ADD INDIRECT NEXTHOP\"", "target=" + std::to_string(a) + " "});
	ASSERT_NE(ind, 0u) << fe.state();
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(ind)}, &out), 0) << out;

	// The daemon lets the first forwarding next hop go (the indirect holds
	// it) and moves the indirect to a new one, made by the change itself.
	ASSERT_EQ(rtsock({"nexthop", "delete", "index", std::to_string(a), "type", "unicast", "family", "inet", "gateway",
		      "10.0.1.1"},
		      &out),
	    0)
	    << out;
	ASSERT_EQ(indirect("change",
		      {"index", std::to_string(ind), "fwd-type", "unicast", "ifl", std::to_string(ifl), "gateway", "10.0.1.9"},
		      &out),
	    0)
	    << out;
	uint32_t b = index_at_engines({"\"ADD NEXTHOP\"", "gateway=10.0.1.9/32"});
	ASSERT_NE(b, 0u) << fe.state();

	// The change's body: index, new target, no attribute, no flags, the
	// protocol code of inet, no hardware id, session or version.
	body want(28);
	want.u32(0, ind);
	want.u32(4, b);
	want.u8(16, 2);
	for (int e = 0; e < 2; e++) {
		std::string part;
		EXPECT_TRUE(until_ms(10000, [&] { return deletes_of(e, a) == 1; })) << engine_part(fe.state(), e);
		part = engine_part(fe.state(), e);
		auto add_a = lines_with(part, {"\"ADD NEXTHOP\"", "index=" + std::to_string(a) + " "});
		auto add_i = lines_with(part, {"\"ADD INDIRECT NEXTHOP\"", "index=" + std::to_string(ind) + " "});
		auto rt = lines_with(part, {"\"PREFIX ADD\"", "prefix=198.51.100.0/24 "});
		auto add_b = lines_with(part, {"\"ADD NEXTHOP\"", "index=" + std::to_string(b) + " "});
		auto chg = lines_with(part, {"\"CHANGE INDIRECT NEXTHOP\"", "index=" + std::to_string(ind) + " "});
		auto del_a = lines_with(part, {"\"DELETE NEXTHOP\"", "hex=" + hex32(a)});
		ASSERT_EQ(add_a.size(), 1u) << part;
		ASSERT_EQ(add_i.size(), 1u) << part;
		ASSERT_EQ(rt.size(), 1u) << part;
		ASSERT_EQ(add_b.size(), 1u) << part;
		ASSERT_EQ(chg.size(), 1u) << part;
		ASSERT_EQ(del_a.size(), 1u) << part;
		EXPECT_EQ(hex_field(chg[0]), want.hex()) << chg[0];
		EXPECT_EQ(record_field(rt[0], "nh"), (long long)ind) << rt[0];
		EXPECT_LT(part.find(add_a[0]), part.find(add_i[0])) << part;
		EXPECT_LT(part.find(add_i[0]), part.find(rt[0])) << part;
		EXPECT_LT(part.find(add_b[0]), part.find(chg[0])) << part;
		EXPECT_LT(part.find(chg[0]), part.find(del_a[0])) << part;
		// The route was not touched by the change.
		EXPECT_TRUE(lines_with(part, {"\"PREFIX CHANGE\""}).empty()) << part;
	}

	// The indirect goes with its route: its delete, then its forwarding
	// next hop's, which nothing else held.
	ASSERT_EQ(indirect("delete", {"index", std::to_string(ind)}, &out), 0) << out;
	EXPECT_NE(indirect("delete", {"index", std::to_string(ind)}, &out), 0);
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}, &out), 0) << out;
	expect_deletes_in_order(ind, b);
}

// An indirect next hop may rest on another one, and on a unilist; a change
// that would lead the chain back to itself is refused and leaves it as it
// was; a forwarding kind it cannot rest on is refused.
TEST_F(IndirectFesim, LoopsAndBadForwardingKindsAreRefused)
{
	uint32_t a = daemon_nh("10.0.2.1"), b = daemon_nh("10.0.2.2");
	ASSERT_NE(a, 0u) << fe.state();
	ASSERT_NE(b, 0u) << fe.state();
	std::string out;
	ASSERT_EQ(indirect("add", {"fwd-type", "unicast", "fwd-nexthop", std::to_string(a)}, &out), 0) << out;
	uint32_t i1 = index_at_engines({"\"ADD INDIRECT NEXTHOP\"", "target=" + std::to_string(a) + " "});
	ASSERT_NE(i1, 0u) << fe.state();
	ASSERT_EQ(indirect("add", {"fwd-type", "unicast", "fwd-nexthop", std::to_string(i1)}, &out), 0) << out;
	uint32_t i2 = index_at_engines({"\"ADD INDIRECT NEXTHOP\"", "target=" + std::to_string(i1) + " "});
	ASSERT_NE(i2, 0u) << fe.state();
	ASSERT_EQ(indirect("add",
		      {"fwd-type", "unilist", "members", std::to_string(a) + "," + std::to_string(b)}, &out),
	    0)
	    << out;
	uint32_t ul = index_at_engines({"\"ADD UNILIST NEXTHOP\""});
	ASSERT_NE(ul, 0u) << fe.state();
	EXPECT_NE(index_at_engines({"\"ADD INDIRECT NEXTHOP\"", "target=" + std::to_string(ul) + " "}), 0u)
	    << fe.state();

	struct {
		std::vector<std::string> change;
		const char *error;
	} cases[] = {
		{{"index", std::to_string(i1), "fwd-type", "unicast", "fwd-nexthop", std::to_string(i2)}, "Invalid argument"},
		{{"index", std::to_string(i1), "fwd-type", "unicast", "fwd-nexthop", std::to_string(i1)}, "Invalid argument"},
		{{"index", std::to_string(i1), "fwd-type", "7", "fwd-nexthop", std::to_string(b)}, "Invalid argument"},
		{{"index", std::to_string(i1), "fwd-type", "unicast", "fwd-nexthop", "999999"}, "No such file or directory"},
	};
	for (const auto &t : cases) {
		EXPECT_NE(indirect("change", t.change, &out), 0) << t.change[3];
		EXPECT_NE(out.find(t.error), std::string::npos) << out;
	}
	// An add over a kind this kernel does not rest indirect next hops on.
	EXPECT_NE(indirect("add", {"fwd-type", "7", "fwd-nexthop", std::to_string(a)}, &out), 0);
	EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	for (int e = 0; e < 2; e++) {
		std::string part = engine_part(fe.state(), e);
		EXPECT_TRUE(lines_with(part, {"\"CHANGE INDIRECT NEXTHOP\""}).empty()) << part;
		EXPECT_EQ(lines_with(part, {"\"ADD INDIRECT NEXTHOP\""}).size(), 3u) << part;
	}
	// A lawful change still goes through.
	ASSERT_EQ(indirect("change", {"index", std::to_string(i1), "fwd-type", "unicast", "fwd-nexthop", std::to_string(b)},
		      &out),
	    0)
	    << out;
	EXPECT_NE(index_at_engines({"\"CHANGE INDIRECT NEXTHOP\"", "target=" + std::to_string(b) + " "}), 0u)
	    << fe.state();
}

} // namespace
