// IRB multicast expansion on build/kernel-ktestdom: a route over a
// multicast composite one of whose members lies on an IRB unit (the test
// module's platform answer) forwards, at both simulated engines, through
// a kernel-made indirect next hop over a composite that pairs each member
// with its bridge next hop (the discard next hop where there is none); the
// engines get the composite, then the indirect next hop, then the route,
// and the route's delete takes both kernel-made next hops away.
#include "tests/e2e/nh_fesim.h"

#include <sstream>

namespace {

using namespace nhfesim;

struct IrbMcFesim : NhFesim {
	uint32_t a = 0, b = 0, c3 = 0;

	void SetUp() override
	{
		NhFesim::SetUp();
		if (HasFatalFailure())
			return;
		a = daemon_nh("10.0.8.1");
		b = daemon_nh("10.0.8.2");
		c3 = daemon_nh("10.0.8.3");
		ASSERT_TRUE(a != 0 && b != 0 && c3 != 0) << fe.state();
	}
	int indirect_add(const std::string &ids, std::string *out)
	{
		return rtsock({"nexthop", "add", "type", "indirect", "family", "inet", "ifl", std::to_string(ifl), "fwd-type",
			       "composite", "func", "9", "members", ids, "kflags", "0x4000"},
		    out);
	}
	static std::vector<long long> ids_of(const std::string &line)
	{
		std::vector<long long> v;
		size_t at = line.find(" members=");
		if (at == std::string::npos)
			return v;
		std::stringstream s(line.substr(at + 9, line.find(' ', at + 9) - at - 9));
		for (std::string x; std::getline(s, x, ',');)
			v.push_back(std::stoll(x));
		return v;
	}
	// What engine e shows once a route change to a new expansion reached
	// it: the composite whose members start with `members` (of `nids` ids,
	// when not 0), its indirect next hop, the route's lines, the last of
	// which names that indirect next hop, and the old one's delete.
	struct switched {
		std::string part;
		std::vector<std::string> cc, ii, ch;
	};
	bool wait_switched(int e, const std::string &members, size_t nids, uint32_t old, switched *w)
	{
		return until_ms(10000, [&] {
			w->part = engine_part(fe.state(), e);
			w->cc.clear();
			for (auto &l : lines_with(w->part, {"\"COMPOSITE NEXT HOP\"", "members=" + members + ","}))
				if (nids == 0 || ids_of(l).size() == nids)
					w->cc.push_back(l);
			w->ch = lines_with(w->part, {"prefix=198.51.100.0/24 "});
			if (w->cc.size() != 1)
				return false;
			w->ii = lines_with(w->part,
			    {"\"ADD INDIRECT NEXTHOP\"", "target=" + std::to_string(record_field(w->cc[0], "index")) + " "});
			return w->ii.size() == 1 && !w->ch.empty() && record_field(w->ch.back(), "nh") == record_field(w->ii[0], "index") &&
			    lines_with(w->part, {"\"DELETE NEXTHOP\"", "hex=" + hex32(old)}).size() == 1;
		});
	}
};

TEST_F(IrbMcFesim, RouteForwardsThroughThePairedExpansionAtEveryEngine)
{
	std::string out;
	std::string abc = std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c3);
	ASSERT_EQ(indirect_add(abc, &out), 0) << out;
	uint32_t l3 = index_at_engines({"\"ADD INDIRECT NEXTHOP\""});
	ASSERT_NE(l3, 0u) << fe.state();
	ASSERT_EQ(indirect_add(std::to_string(a) + "," + std::to_string(c3), &out), 0) << out;
	uint32_t bridge = 0;
	ASSERT_TRUE(until_ms(10000, [&] {
		auto v = lines_with(engine_part(fe.state(), 0), {"\"ADD INDIRECT NEXTHOP\""});
		return v.size() == 2 && (bridge = (uint32_t)record_field(v[1], "index")) != 0;
	})) << fe.state();
	ASSERT_EQ(set_u32(c, "debug.rtsnh.irb_bridge", bridge), 0);
	ASSERT_EQ(set_u32(c, "debug.rtsnh.irb_member", b), 0);
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(l3)}, &out), 0) << out;
	uint32_t kind = 0, kcomp = 0;
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> rt;
		std::string part = part_with_route(e, "198.51.100.0/24", &rt);
		ASSERT_EQ(rt.size(), 1u) << part;
		auto cc = lines_with(part, {"\"COMPOSITE NEXT HOP\"", "members=" + abc + ","});
		ASSERT_EQ(cc.size(), 1u) << part;
		EXPECT_NE(cc[0].find(" func=9 "), std::string::npos) << cc[0];
		std::vector<long long> ids = ids_of(cc[0]);
		ASSERT_EQ(ids.size(), 6u) << cc[0];
		EXPECT_EQ(ids[3], ids[5]) << cc[0];   // the discard next hop
		EXPECT_EQ(ids[4], (long long)bridge) << cc[0];
		kcomp = (uint32_t)record_field(cc[0], "index");
		auto ii = lines_with(part, {"\"ADD INDIRECT NEXTHOP\"", "target=" + std::to_string(kcomp) + " "});
		ASSERT_EQ(ii.size(), 1u) << part;
		kind = (uint32_t)record_field(ii[0], "index");
		EXPECT_NE(kind, l3);
		EXPECT_EQ(record_field(rt[0], "nh"), (long long)kind) << rt[0];
		EXPECT_LT(part.find(cc[0]), part.find(ii[0])) << part;
		EXPECT_LT(part.find(ii[0]), part.find(rt[0])) << part;
	}
	// The route's delete: the kernel-made indirect next hop and then its
	// composite go; the daemon's stay.
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}, &out), 0) << out;
	expect_deletes_in_order(kind, kcomp);
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(deletes_of(e, l3), 0u) << engine_part(fe.state(), e);
	ASSERT_EQ(set_u32(c, "debug.rtsnh.irb_member", 0), 0);
}

// A route change to another expansion: the engines get the new composite
// and indirect next hop, the route keeps forwarding through the old one
// until they acknowledged the new one, then is switched, and the old
// indirect next hop goes.
TEST_F(IrbMcFesim, ChangeSwitchesOnlyOnceTheEnginesAcknowledge)
{
	std::string out;
	std::string abc = std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c3);
	std::string ab = std::to_string(a) + "," + std::to_string(b);
	ASSERT_EQ(indirect_add(abc, &out), 0) << out;
	uint32_t l3 = index_at_engines({"\"ADD INDIRECT NEXTHOP\""});
	ASSERT_EQ(indirect_add(ab, &out), 0) << out;
	uint32_t l3b = 0;
	ASSERT_TRUE(until_ms(10000, [&] {
		auto v = lines_with(engine_part(fe.state(), 0), {"\"ADD INDIRECT NEXTHOP\""});
		return v.size() == 2 && (l3b = (uint32_t)record_field(v[1], "index")) != 0;
	})) << fe.state();
	ASSERT_EQ(set_u32(c, "debug.rtsnh.irb_bridge", l3), 0);
	ASSERT_EQ(set_u32(c, "debug.rtsnh.irb_member", b), 0);
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(l3)}, &out), 0) << out;
	std::vector<std::string> rt;
	part_with_route(0, "198.51.100.0/24", &rt);
	ASSERT_EQ(rt.size(), 1u);
	uint32_t k1 = (uint32_t)record_field(rt[0], "nh");
	ASSERT_EQ(rtsock({"route", "change", "198.51.100.0/24", "nexthop", std::to_string(l3b)}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		switched w;
		EXPECT_TRUE(wait_switched(e, ab, 4, k1, &w)) << w.part;
		const std::string &part = w.part;
		const auto &cc = w.cc, &ii = w.ii, &ch = w.ch;
		ASSERT_EQ(cc.size(), 1u) << part;
		ASSERT_EQ(ii.size(), 1u) << part;
		uint32_t k2 = (uint32_t)record_field(ii[0], "index");
		// Every route line before the switch names the old one.
		for (size_t i = 0; i + 1 < ch.size(); i++)
			EXPECT_EQ(record_field(ch[i], "nh"), (long long)k1) << part;
		EXPECT_LT(part.find(ii[0]), part.find(ch.back())) << part;
		auto del = lines_with(part, {"\"DELETE NEXTHOP\"", "hex=" + hex32(k1)});
		ASSERT_EQ(del.size(), 1u) << part;
		EXPECT_LT(part.find(ch.back()), part.find(del[0])) << part;
		EXPECT_NE(k2, k1);
	}
	ASSERT_EQ(set_u32(c, "debug.rtsnh.irb_member", 0), 0);
}

// A daemon's route change with selector 12 (build/tools/rtsock reexpand)
// re-expands the route where it stands: the first member on the named
// unit is paired with the extra next hop, the engines get the new
// composite and its indirect next hop, the route moves to it once they
// acknowledged, and the old one goes. Selector 12 for a route that is not
// there is refused with ENOENT.
TEST_F(IrbMcFesim, SelectorTwelveChangeReExpandsAtEveryEngine)
{
	std::string out;
	std::string abc = std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c3);
	ASSERT_EQ(indirect_add(abc, &out), 0) << out;
	uint32_t l3 = index_at_engines({"\"ADD INDIRECT NEXTHOP\""});
	ASSERT_NE(l3, 0u) << fe.state();
	ASSERT_EQ(set_u32(c, "debug.rtsnh.irb_bridge", l3), 0);
	ASSERT_EQ(set_u32(c, "debug.rtsnh.irb_member", b), 0);
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(l3)}, &out), 0) << out;
	std::vector<std::string> rt;
	part_with_route(0, "198.51.100.0/24", &rt);
	ASSERT_EQ(rt.size(), 1u);
	uint32_t k1 = (uint32_t)record_field(rt[0], "nh");
	std::string pair = std::to_string(ifl) + ":" + std::to_string(a);
	EXPECT_NE(rtsock({"route", "change", "203.0.113.0/24", "nexthop", std::to_string(l3), "reexpand", pair}, &out), 0)
	    << out;
	EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
	ASSERT_EQ(rtsock({"route", "change", "198.51.100.0/24", "nexthop", std::to_string(l3), "reexpand", pair}, &out), 0)
	    << out;
	for (int e = 0; e < 2; e++) {
		switched w;
		EXPECT_TRUE(wait_switched(e, abc + "," + std::to_string(a), 0, k1, &w)) << w.part;
		const std::string &part = w.part;
		const auto &cc = w.cc, &ii = w.ii;
		ASSERT_EQ(cc.size(), 1u) << part;
		std::vector<long long> ids = ids_of(cc[0]);
		ASSERT_EQ(ids.size(), 6u) << cc[0];
		EXPECT_EQ(ids[3], (long long)a) << cc[0];    // a's pair: the extra next hop
		EXPECT_EQ(ids[4], (long long)l3) << cc[0];   // b's: its bridge next hop, kept
		ASSERT_EQ(ii.size(), 1u) << part;
		EXPECT_NE(record_field(ii[0], "index"), (long long)k1);
		// Still one route, changed where it stands; never a delete of it.
		EXPECT_TRUE(lines_with(part, {"\"PREFIX DELETE\"", "prefix=198.51.100.0/24 "}).empty()) << part;
	}
	ASSERT_EQ(set_u32(c, "debug.rtsnh.irb_member", 0), 0);
}

} // namespace
