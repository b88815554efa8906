// Composite next hops downloaded to simulated forwarding engines: a daemon
// makes two unicast next hops and a composite of them with build/tools/rtsock
// on build/kernel-ktestdom; both engines get the members before the
// composite, whose subtype-40 body is checked byte for byte, and a route
// over it after it. The composite holds its members: a member's delete by
// its daemon leaves it at the engines until the composite goes.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

struct CompNhFesim : NhFesim {
	// A composite of two daemon next hops on gateways NET.1 and NET.2,
	// whose first member the daemon then deletes and the composite drops.
	// Any zero it returns, the failure has been reported.
	struct changed {
		uint32_t a = 0, b = 0, comp = 0;
	};
	changed composite_losing_its_first_member(const std::string &net)
	{
		changed r;
		r.a = daemon_nh(net + ".1");
		r.b = daemon_nh(net + ".2");
		EXPECT_NE(r.a, 0u) << fe.state();
		EXPECT_NE(r.b, 0u) << fe.state();
		std::string out;
		std::string ab = std::to_string(r.a) + "," + std::to_string(r.b);
		EXPECT_EQ(rtsock({"composite", "add", "family", "inet", "ifl", std::to_string(ifl), "func", "2", "members", ab},
			      &out),
		    0)
		    << out;
		r.comp = index_at_engines({"\"COMPOSITE NEXT HOP\"", "members=" + ab + " "});
		EXPECT_NE(r.comp, 0u) << fe.state();
		EXPECT_EQ(rtsock({"nexthop", "delete", "index", std::to_string(r.a), "type", "unicast", "family", "inet",
			      "gateway", net + ".1"},
			      &out),
		    0)
		    << out;
		EXPECT_EQ(rtsock({"composite", "change", "index", std::to_string(r.comp), "func", "2", "members",
			      std::to_string(r.b)},
			      &out),
		    0)
		    << out;
		return r;
	}
	// The add line of composite comp at engine e ("" after a reported
	// failure when it has not exactly one).
	std::string add_line(int e, uint32_t comp)
	{
		std::string part = engine_part(fe.state(), e);
		auto cc = lines_with(part, {"\"COMPOSITE NEXT HOP\"", "index=" + std::to_string(comp) + " ", " op=1 "});
		EXPECT_EQ(cc.size(), 1u) << part;
		return cc.size() == 1 ? cc[0] : "";
	}
};

TEST_F(CompNhFesim, MembersThenCompositeThenRouteAtEveryEngineAndTheCompositeHoldsItsMembers)
{
	uint32_t a = daemon_nh("10.0.1.1"), b = daemon_nh("10.0.1.2");
	ASSERT_NE(a, 0u) << fe.state();
	ASSERT_NE(b, 0u) << fe.state();
	std::string out;
	ASSERT_EQ(rtsock({"composite", "add", "family", "inet", "ifl", std::to_string(ifl), "func", "5", "members",
		      std::to_string(a) + "," + std::to_string(b)},
		      &out),
	    0)
	    << out;
	const std::string members = "members=" + std::to_string(a) + "," + std::to_string(b) + " ";
	uint32_t comp = index_at_engines({"\"COMPOSITE NEXT HOP\"", members});
	ASSERT_NE(comp, 0u) << fe.state();
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(comp), "nh-type", "24"}, &out), 0)
	    << out;

	// The body: header (index, length, add, inet's protocol code, no token,
	// table 0, no flags, no forwarding flags), the function, the members.
	body want(44);
	want.u32(0, comp);
	want.u16(4, 44);
	want.u8(6, 1);
	want.u8(7, 2);
	want.u16(20, 2), want.u16(22, 2), want.u16(24, 5);
	want.u16(28, 1), want.u16(30, 12), want.u16(32, 2), want.u32(36, a), want.u32(40, b);
	const std::string want_hex = want.hex();
	for (int e = 0; e < 2; e++) {
		std::string part;
		std::vector<std::string> ca, cb, cc, rt;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			rt = lines_with(part, {"\"PREFIX ADD\"", "prefix=198.51.100.0/24 "});
			return !rt.empty();
		})) << part;
		ca = lines_with(part, {"\"ADD NEXTHOP\"", "index=" + std::to_string(a) + " "});
		cb = lines_with(part, {"\"ADD NEXTHOP\"", "index=" + std::to_string(b) + " "});
		cc = lines_with(part, {"\"COMPOSITE NEXT HOP\"", "index=" + std::to_string(comp) + " ", " op=1 "});
		ASSERT_EQ(ca.size(), 1u) << part;
		ASSERT_EQ(cb.size(), 1u) << part;
		ASSERT_EQ(cc.size(), 1u) << part;
		ASSERT_EQ(rt.size(), 1u) << part;
		EXPECT_EQ(hex_field(cc[0]), want_hex) << cc[0];
		EXPECT_NE(cc[0].find(" func=5 "), std::string::npos) << cc[0];
		EXPECT_NE(cc[0].find(" tlvs=2,1"), std::string::npos) << cc[0];
		EXPECT_EQ(record_field(rt[0], "nh"), (long long)comp) << rt[0];
		EXPECT_LT(part.find(ca[0]), part.find(cc[0]));
		EXPECT_LT(part.find(cb[0]), part.find(cc[0]));
		EXPECT_LT(part.find(cc[0]), part.find(rt[0]));
	}

	// A member's daemon lets it go: the composite still holds it, so no
	// engine is told to delete it.
	ASSERT_EQ(rtsock({"nexthop", "delete", "index", std::to_string(a), "type", "unicast", "family", "inet", "gateway",
		      "10.0.1.1"},
		      &out),
	    0)
	    << out;
	// A composite cannot be taken from under its route's reference either:
	// its requester's delete leaves it at the engines until the route goes.
	ASSERT_EQ(rtsock({"composite", "delete", "index", std::to_string(comp)}, &out), 0) << out;
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	for (int e = 0; e < 2; e++) {
		EXPECT_EQ(deletes_of(e, a), 0u) << engine_part(fe.state(), e);
		EXPECT_EQ(deletes_of(e, comp), 0u) << engine_part(fe.state(), e);
	}
	// A second delete of the composite finds it already deleted.
	EXPECT_NE(rtsock({"composite", "delete", "index", std::to_string(comp)}, &out), 0);

	// The route goes: the composite goes at both engines, then the member
	// it alone held; the other member stays its daemon's.
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}, &out), 0) << out;
	expect_deletes_in_order(comp, a);
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(deletes_of(e, b), 0u) << engine_part(fe.state(), e);
}

// A change reaches every engine; a member it drops, which its daemon had
// already let go, is deleted there only after the change.
TEST_F(CompNhFesim, AChangeReachesTheEnginesBeforeTheDroppedMemberGoes)
{
	changed c = composite_losing_its_first_member("10.0.3");
	ASSERT_FALSE(HasFailure());
	uint32_t a = c.a, b = c.b, comp = c.comp;
	for (int e = 0; e < 2; e++) {
		std::string part;
		EXPECT_TRUE(until_ms(10000, [&] { return deletes_of(e, a) == 1; })) << engine_part(fe.state(), e);
		part = engine_part(fe.state(), e);
		auto ch = lines_with(part, {"\"COMPOSITE NEXT HOP\"", "index=" + std::to_string(comp) + " ", " op=2 ",
			"members=" + std::to_string(b) + " "});
		auto da = lines_with(part, {"\"DELETE NEXTHOP\"", "hex=" + hex32(a)});
		ASSERT_EQ(ch.size(), 1u) << part;
		ASSERT_EQ(da.size(), 1u) << part;
		EXPECT_LT(part.find(ch[0]), part.find(da[0])) << part;
		EXPECT_EQ(deletes_of(e, b), 0u) << part;
		EXPECT_EQ(deletes_of(e, comp), 0u) << part;
	}
}

// A composite deleted right after a change: the change's old members wait
// for the engines to read the change, and the composite for the release of
// its old members; both go after the change.
TEST_F(CompNhFesim, ADeleteRightAfterAChangeWaitsForTheChangesRelease)
{
	changed c = composite_losing_its_first_member("10.0.4");
	ASSERT_FALSE(HasFailure());
	uint32_t a = c.a, b = c.b, comp = c.comp;
	std::string out;
	ASSERT_EQ(rtsock({"composite", "delete", "index", std::to_string(comp)}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		EXPECT_TRUE(until_ms(10000, [&] { return deletes_of(e, comp) == 1 && deletes_of(e, a) == 1; }))
		    << engine_part(fe.state(), e);
		std::string part = engine_part(fe.state(), e);
		auto ch = lines_with(part, {"\"COMPOSITE NEXT HOP\"", "index=" + std::to_string(comp) + " ", " op=2 "});
		auto dc = lines_with(part, {"\"DELETE NEXTHOP\"", "hex=" + hex32(comp)});
		auto da = lines_with(part, {"\"DELETE NEXTHOP\"", "hex=" + hex32(a)});
		ASSERT_EQ(ch.size(), 1u) << part;
		ASSERT_EQ(dc.size(), 1u) << part;
		ASSERT_EQ(da.size(), 1u) << part;
		EXPECT_LT(part.find(ch[0]), part.find(dc[0])) << part;
		EXPECT_LT(part.find(ch[0]), part.find(da[0])) << part;
		EXPECT_EQ(deletes_of(e, b), 0u) << part;
	}
}

TEST_F(CompNhFesim, BadCompositesReachNoEngine)
{
	uint32_t a = daemon_nh("10.0.2.1");
	ASSERT_NE(a, 0u) << fe.state();
	std::string out;
	// A member that does not exist, no function, a multicast composite of
	// a family without multicast.
	EXPECT_NE(rtsock({"composite", "add", "family", "inet", "ifl", std::to_string(ifl), "func", "5", "members",
		      std::to_string(a) + ",999999"},
		      &out),
	    0);
	EXPECT_NE(rtsock({"composite", "add", "family", "inet", "ifl", std::to_string(ifl), "members", std::to_string(a)},
		      &out),
	    0);
	EXPECT_NE(rtsock({"composite", "add", "family", "tnp", "ifl", std::to_string(ifl), "func", "9", "members",
		      std::to_string(a)},
		      &out),
	    0);
	EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
	// A unicast next hop is no composite to delete.
	EXPECT_NE(rtsock({"composite", "delete", "index", std::to_string(a)}, &out), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	for (int e = 0; e < 2; e++) {
		std::string part = engine_part(fe.state(), e);
		EXPECT_TRUE(lines_with(part, {"\"COMPOSITE NEXT HOP\""}).empty()) << part;
		EXPECT_EQ(deletes_of(e, a), 0u) << part;
	}
}

} // namespace

// A VXLAN composite's records reach every engine as TLVs 23 and 24 (the
// addresses and words in network order, the load-balancing bytes as
// given), and a daemon's get reads the VXLAN record back.
TEST_F(CompNhFesim, VxlanRecordsReachEveryEngineAndADaemonReadsThemBack)
{
	uint32_t a = daemon_nh("10.0.5.1");
	ASSERT_NE(a, 0u) << fe.state();
	std::string out;
	const std::string rec = "3,192.0.2.1,198.51.100.1,7," + std::to_string(ifl) + ",4660";
	ASSERT_EQ(rtsock({"composite", "add", "family", "inet", "ifl", std::to_string(ifl), "func", "14", "members",
		      std::to_string(a), "vxlan", rec, "vxlan-lb", "17,34,51,a1a2a3"},
		      &out),
	    0)
	    << out;
	const std::string vx = " vxlan=c0000201,c6336401,3,7," + std::to_string(ifl) + " ";
	uint32_t comp = index_at_engines({"\"COMPOSITE NEXT HOP\"", vx});
	ASSERT_NE(comp, 0u) << fe.state();
	for (int e = 0; e < 2; e++) {
		const std::string l = add_line(e, comp);
		EXPECT_NE(l.find(" func=14 "), std::string::npos) << l;
		EXPECT_NE(l.find(" vxlan_lb=17,34,51,3,a1a2a3 "), std::string::npos) << l;
		EXPECT_NE(l.find(" tlvs=2,1,23,24"), std::string::npos) << l;
	}
	ASSERT_EQ(rtsock({"composite", "get", "index", std::to_string(comp)}, &out), 0) << out;
	EXPECT_NE(out.find(" vxlan " + rec + " "), std::string::npos) << out;
	// A malformed record is the tool's to refuse; nothing is sent.
	EXPECT_NE(rtsock({"composite", "add", "func", "14", "members", std::to_string(a), "vxlan", "3,192.0.2.1"}, &out), 0);
}

// A tagged composite (a label record and a label space on a chain) reaches
// every engine with its labels and tag information, and a daemon's get
// reads the record and the space back; a second add of the same key is
// answered with the composite there, and a change of its label is
// refused.
TEST_F(CompNhFesim, ATaggedCompositeReachesEveryEngineWithItsLabels)
{
	uint32_t a = daemon_nh("10.0.6.1"), b = daemon_nh("10.0.6.2");
	ASSERT_NE(a, 0u) << fe.state();
	ASSERT_NE(b, 0u) << fe.state();
	const std::string ab = std::to_string(a) + "," + std::to_string(b);
	std::string out;
	const std::vector<std::string> add = {"composite", "add", "family", "inet", "ifl", std::to_string(ifl), "func", "5",
		"members", ab, "tag", "8,300", "label-space", "4660"};
	ASSERT_EQ(rtsock(add, &out), 0) << out;
	uint32_t comp = index_at_engines({"\"COMPOSITE NEXT HOP\"", " labels=300 "});
	ASSERT_NE(comp, 0u) << fe.state();
	for (int e = 0; e < 2; e++) {
		const std::string l = add_line(e, comp);
		EXPECT_NE(l.find(" label_space=0x1234 "), std::string::npos) << l;
		EXPECT_NE(l.find(" tlvs=2,1,6,18"), std::string::npos) << l;
	}
	ASSERT_EQ(rtsock({"composite", "get", "index", std::to_string(comp)}, &out), 0) << out;
	EXPECT_NE(out.find(" tag 8,300 "), std::string::npos) << out;
	EXPECT_NE(out.find(" label-space 4660 "), std::string::npos) << out;
	// The same key: no second composite reaches the engines.
	ASSERT_EQ(rtsock(add, &out), 0) << out;
	EXPECT_NE(rtsock({"composite", "change", "index", std::to_string(comp), "func", "5", "members", ab, "tag", "8,301"},
		      &out),
	    0);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	for (int e = 0; e < 2; e++) {
		std::string part = engine_part(fe.state(), e);
		EXPECT_EQ(lines_with(part, {"\"COMPOSITE NEXT HOP\"", " labels=300 "}).size(), 1u) << part;
	}
}

// A label record counts its labels in 4 bits: a composite or a route whose
// label list is longer is refused whole, and nothing reaches the engines
// (17 labels were once kept as 1); the five the label layer takes are
// taken.
TEST_F(CompNhFesim, ALabelListLongerThanARecordCountsIsRefusedWhole)
{
	uint32_t a = daemon_nh("10.0.7.1"), b = daemon_nh("10.0.7.2");
	ASSERT_NE(a, 0u) << fe.state();
	ASSERT_NE(b, 0u) << fe.state();
	const std::string ab = std::to_string(a) + "," + std::to_string(b);
	auto list = [](uint32_t n, const char *sep) {
		std::string s;
		for (uint32_t i = 0; i < n; i++)
			s += (i ? sep : "") + std::to_string(400 + i);
		return s;
	};
	std::string out;
	for (uint32_t n : {16u, 17u}) {
		EXPECT_NE(rtsock({"composite", "add", "family", "inet", "ifl", std::to_string(ifl), "func", "5", "members", ab,
			      "tag", "8," + list(n, ",")},
			      &out),
		    0)
		    << n;
		EXPECT_NE(out.find("Invalid argument"), std::string::npos) << n << ": " << out;
		EXPECT_NE(rtsock({"route", "add", "203.0.113.0/24", "gateway", "10.0.7.3", "ifl", std::to_string(ifl), "labels",
			      "4:" + list(n, ",")},
			      &out),
		    0)
		    << n;
		EXPECT_NE(out.find("Invalid argument"), std::string::npos) << n << ": " << out;
	}
	EXPECT_NE(rtsock({"route", "get", "203.0.113.0/24"}, &out), 0) << out;
	ASSERT_EQ(rtsock({"composite", "add", "family", "inet", "ifl", std::to_string(ifl), "func", "5", "members", ab,
		      "tag", "8," + list(5, ",")},
		      &out),
	    0)
	    << out;
	uint32_t comp = index_at_engines({"\"COMPOSITE NEXT HOP\"", " labels=400,"});
	ASSERT_NE(comp, 0u) << fe.state();
	ASSERT_EQ(rtsock({"composite", "get", "index", std::to_string(comp)}, &out), 0) << out;
	EXPECT_NE(out.find(" tag 8," + list(5, ",") + " "), std::string::npos) << out;
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	for (int e = 0; e < 2; e++) {
		std::string part = engine_part(fe.state(), e);
		EXPECT_EQ(lines_with(part, {"\"COMPOSITE NEXT HOP\""}).size(), 1u) << part;
		EXPECT_TRUE(lines_with(part, {"\"PREFIX ADD\"", "prefix=203.0.113.0/24 "}).empty()) << part;
	}
}
