// The MAC filters of VLAN units seen by two simulated forwarding engines:
// the groups a unit's IPv6 family joins hold engine filter indexes, one
// index for a group two units share, each change reaches both engines as
// a MAC filter message naming the unit, and an engine that connects again
// hears each unit's list as it stands.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"

namespace vlan_filters_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

const std::string VLAN_MAC = "00:00:5e:00:53:21";   // documentation range
const std::string ALL_NODES = "33:33:00:00:00:01";

struct VlanFiltersFesim : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }

	int rtsock(const std::string &line, std::string *out = nullptr) { return rtsock_line(line, out); }
	void start_engines() { ASSERT_EQ(engines_online(2), ""); }
	std::string unit_index(int unit)
	{
		std::string out;
		if (rtsock("unit get vlan " + std::to_string(unit), &out) != 0)
			return "";
		return tool_word(out, "index");
	}
	// The MAC filter records of one engine that hold every piece.
	std::vector<std::string> filters(int engine, const std::vector<std::string> &pieces)
	{
		std::vector<std::string> p = pieces;
		p.insert(p.begin(), "\"MAC filter\"");
		return dump_records(engine_part(fe.state(), engine), p);
	}
	static std::string field(const std::string &rec, const std::string &key) { return record_word(rec, key); }
};

// Two units join the solicited-node group of ::a, unit 100 that of ::c
// too: the shared group holds one index, the other its own, and both
// engines hear every add with the unit it is for. An address leaving
// sends the delete of its group's index; a group one unit still holds
// keeps its index; an engine that connects again hears each unit's list
// as it stands, the deleted groups not at all.
TEST_F(VlanFiltersFesim, UnitsSharingAGroupShareItsIndexAndEnginesFollowTheList)
{
	start_engines();
	ASSERT_EQ(rtsock("device add vlan lladdr " + VLAN_MAC), 0);
	std::string out;
	ASSERT_EQ(rtsock("device get vlan", &out), 0);
	const std::string dev = " index=" + tool_word(out, "index") + " ";
	for (int u : { 100, 200 }) {
		ASSERT_EQ(rtsock("unit add vlan " + std::to_string(u)), 0);
		ASSERT_EQ(rtsock("family add vlan " + std::to_string(u) + " inet6"), 0);
	}
	ASSERT_EQ(rtsock("address add vlan 100 inet6 2001:db8:100::a/64"), 0);
	ASSERT_EQ(rtsock("address add vlan 100 inet6 2001:db8:100::c/64"), 0);
	ASSERT_EQ(rtsock("address add vlan 200 inet6 2001:db8:200::a/64"), 0);
	const std::string u100 = " unit=" + unit_index(100) + " ", u200 = " unit=" + unit_index(200) + " ";
	const std::string sn_a = "33:33:ff:00:00:0a", sn_c = "33:33:ff:00:00:0c", sn_d = "33:33:ff:00:00:0d";
	auto adds_of = [&](int engine, const std::string &unit, const std::string &mac) {
		return filters(engine, { dev, " op=0x11 ", unit, " mac=" + mac + " ", " plen=48 " });
	};
	auto dels_of = [&](int engine, const std::string &unit, const std::string &mac) {
		return filters(engine, { dev, " op=0x12 ", unit, " mac=" + mac + " ", " plen=48 " });
	};
	std::string shared, own_c;
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		ASSERT_TRUE(until_ms(15000, [&] {
			return adds_of(e, u100, sn_a).size() == 1 && adds_of(e, u200, sn_a).size() == 1 &&
			    adds_of(e, u100, sn_c).size() == 1;
		})) << fe.state();
		const std::string a = field(adds_of(e, u100, sn_a)[0], "filter");
		EXPECT_EQ(field(adds_of(e, u200, sn_a)[0], "filter"), a);
		const std::string c = field(adds_of(e, u100, sn_c)[0], "filter");
		EXPECT_NE(c, a);
		if (e == 0) {
			shared = a;
			own_c = c;
		} else {
			EXPECT_EQ(a, shared);
			EXPECT_EQ(c, own_c);
		}
	}

	// ::c goes: its group is deleted with its index. Unit 200 lets ::a go:
	// the delete is unit 200's, and a group unit 200 joins next does not
	// get the index unit 100 still holds.
	ASSERT_EQ(rtsock("address delete vlan 100 inet6 2001:db8:100::c/64"), 0);
	ASSERT_EQ(rtsock("address delete vlan 200 inet6 2001:db8:200::a/64"), 0);
	ASSERT_EQ(rtsock("address add vlan 200 inet6 2001:db8:200::d/64"), 0);
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		ASSERT_TRUE(until_ms(15000, [&] {
			return dels_of(e, u100, sn_c).size() == 1 && dels_of(e, u200, sn_a).size() == 1 &&
			    adds_of(e, u200, sn_d).size() == 1;
		})) << fe.state();
		EXPECT_EQ(field(dels_of(e, u100, sn_c)[0], "filter"), own_c);
		EXPECT_EQ(field(dels_of(e, u200, sn_a)[0], "filter"), shared);
		EXPECT_NE(field(adds_of(e, u200, sn_d)[0], "filter"), shared);
		EXPECT_TRUE(dels_of(e, u100, sn_a).empty()) << fe.state();
	}

	// New engines: each hears the lists as they stand, as adds (unit 100
	// ::a, unit 200 ::d, and the all-nodes group each unit's IPv6 family
	// joins) with the indexes they hold, and no delete.
	fe.stop();
	start_engines();
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		ASSERT_TRUE(until_ms(20000, [&] {
			return adds_of(e, u100, sn_a).size() == 1 && adds_of(e, u200, sn_d).size() == 1;
		})) << fe.state();
		EXPECT_EQ(field(adds_of(e, u100, sn_a)[0], "filter"), shared);
		EXPECT_TRUE(adds_of(e, u100, sn_c).empty()) << fe.state();
		EXPECT_TRUE(adds_of(e, u200, sn_a).empty()) << fe.state();
		EXPECT_TRUE(filters(e, { dev, " op=0x12 " }).empty()) << fe.state();
		EXPECT_EQ(adds_of(e, u100, "33:33:00:00:00:01").size(), 1u) << fe.state();
		EXPECT_EQ(adds_of(e, u200, "33:33:00:00:00:01").size(), 1u) << fe.state();
		EXPECT_EQ(filters(e, { dev }).size(), 4u) << fe.state();
	}
	// Each engine timed its resynchronisation, through its last
	// acknowledgement (the port resynchronisation benchmark reads it).
	ASSERT_TRUE(until_ms(15000, [&] {
		std::vector<std::map<std::string, std::string>> cs = fe.counts();
		size_t timed = 0;
		for (auto &c : cs)
			timed += c.count("resync_us") != 0 && std::stol(c["resync_us"]) >= 0;
		return cs.size() == 2 && timed == 2;
	}));
}

} // namespace vlan_filters_fesim_test
