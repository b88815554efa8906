// Multicast composites that a daemon asks for with build/tools/rtsock on
// build/kernel-ktestdom, as an indirect next hop whose forwarding next hop
// is the composite of three unicast next hops: both simulated engines get
// the members, the composite and the indirect next hop in that order; the
// same members again are the same composite; a replacement reaches the
// engines make-before-break, driven by their own acknowledgements.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

struct McCompFesim : NhFesim {
	uint32_t a = 0, b = 0, c3 = 0;

	void SetUp() override
	{
		NhFesim::SetUp();
		if (HasFatalFailure())
			return;
		a = daemon_nh("10.0.7.1");
		b = daemon_nh("10.0.7.2");
		c3 = daemon_nh("10.0.7.3");
		ASSERT_TRUE(a != 0 && b != 0 && c3 != 0) << fe.state();
	}
	std::string members() const { return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c3); }
	int indirect_add(const std::string &ids, std::string *out)
	{
		return rtsock({"nexthop", "add", "type", "indirect", "family", "inet", "ifl", std::to_string(ifl), "fwd-type",
			       "composite", "func", "9", "members", ids, "kflags", "0x4000"},
		    out);
	}
	std::vector<std::string> comps(int e) { return lines_with(engine_part(fe.state(), e), {"\"COMPOSITE NEXT HOP\"", "members=" + members() + " "}); }
};

TEST_F(McCompFesim, MembersThenCompositeThenIndirectAndOneCompositePerList)
{
	std::string out;
	ASSERT_EQ(indirect_add(members(), &out), 0) << out;
	uint32_t indr = index_at_engines({"\"ADD INDIRECT NEXTHOP\""});
	ASSERT_NE(indr, 0u) << fe.state();
	uint32_t comp = index_at_engines({"\"COMPOSITE NEXT HOP\"", "members=" + members() + " "});
	ASSERT_NE(comp, 0u) << fe.state();
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(indr)}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		std::vector<std::string> rt;
		std::string part = part_with_route(e, "198.51.100.0/24", &rt);
		auto cc = lines_with(part, {"\"COMPOSITE NEXT HOP\"", "index=" + std::to_string(comp) + " "});
		auto ii = lines_with(part, {"\"ADD INDIRECT NEXTHOP\""});
		auto ma = lines_with(part, {"\"ADD NEXTHOP\"", "index=" + std::to_string(c3) + " "});
		ASSERT_EQ(cc.size(), 1u) << part;
		ASSERT_EQ(ii.size(), 1u) << part;
		ASSERT_EQ(ma.size(), 1u) << part;
		EXPECT_NE(cc[0].find(" func=9 "), std::string::npos) << cc[0];
		EXPECT_EQ(record_field(ii[0], "target"), (long long)comp) << ii[0];
		EXPECT_EQ(record_field(rt[0], "nh"), (long long)indr) << rt[0];
		EXPECT_LT(part.find(ma[0]), part.find(cc[0])) << part;
		EXPECT_LT(part.find(cc[0]), part.find(ii[0])) << part;
		EXPECT_LT(part.find(ii[0]), part.find(rt[0])) << part;
	}
	// The same members: the existing indirect next hop, nothing new sent.
	EXPECT_NE(indirect_add(members(), &out), 0);
	EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
	// A member that does not exist: refused, nothing sent.
	EXPECT_NE(indirect_add(std::to_string(a) + ",4000000", &out), 0);
	EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
	ASSERT_EQ(rtsock({"nexthop", "get", "index", std::to_string(indr)}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		EXPECT_EQ(lines_at(e, "ADD INDIRECT NEXTHOP"), 1u) << engine_part(fe.state(), e);
		EXPECT_EQ(lines_at(e, "COMPOSITE NEXT HOP"), 1u) << engine_part(fe.state(), e);
	}
}

// The standby reaches every engine first, the indirect next hop is
// switched to it once they acknowledged it, and the old composite goes
// only after the switch was acknowledged too; a second replacement then
// starts from the new one.
TEST_F(McCompFesim, ReplacementKeepsTheOldUntilTheEnginesHaveTheNew)
{
	std::string out;
	ASSERT_EQ(indirect_add(members(), &out), 0) << out;
	uint32_t indr = index_at_engines({"\"ADD INDIRECT NEXTHOP\""});
	ASSERT_NE(indr, 0u) << fe.state();
	uint32_t prev = index_at_engines({"\"COMPOSITE NEXT HOP\"", "members=" + members() + " "});
	ASSERT_NE(prev, 0u) << fe.state();
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(indr)}, &out), 0) << out;
	for (size_t round = 1; round <= 2; round++) {
		ASSERT_EQ(set_u32(c, "debug.rtsnh.mc_comp_change", prev), 0);
		uint32_t now = 0;
		for (int e = 0; e < 2; e++) {
			std::string part;
			std::vector<std::string> cc, sw, del;
			EXPECT_TRUE(until_ms(10000, [&] {
				part = engine_part(fe.state(), e);
				cc = lines_with(part, {"\"COMPOSITE NEXT HOP\"", "members=" + members() + " "});
				sw = lines_with(part, {"\"CHANGE INDIRECT NEXTHOP\""});
				del = lines_with(part, {"\"DELETE NEXTHOP\"", "hex=" + hex32(prev)});
				return cc.size() == round + 1 && sw.size() == round && del.size() == 1;
			})) << part;
			ASSERT_EQ(cc.size(), round + 1) << part;
			ASSERT_EQ(sw.size(), round) << part;
			ASSERT_EQ(del.size(), 1u) << part;
			now = (uint32_t)record_field(cc.back(), "index");
			EXPECT_NE(now, prev);
			EXPECT_EQ(record_field(sw.back(), "index"), (long long)indr) << sw.back();
			EXPECT_EQ(record_field(sw.back(), "target"), (long long)now) << sw.back();
			EXPECT_LT(part.find(cc.back()), part.find(sw.back())) << part;
			EXPECT_LT(part.find(sw.back()), part.find(del[0])) << part;
			// The members stay: both records held them.
			EXPECT_EQ(deletes_of(e, a), 0u) << part;
		}
		prev = now;
	}
	ASSERT_EQ(rtsock({"route", "get", "198.51.100.0/24"}, &out), 0) << out;
	EXPECT_NE(out.find("nexthop " + std::to_string(indr)), std::string::npos) << out;
}

} // namespace
