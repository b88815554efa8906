// The MAC filters of VLAN units seen by two simulated forwarding engines:
// the groups a unit's IPv6 family joins hold engine filter indexes, one
// index for a group two units share, each change reaches both engines as
// a MAC filter message naming the unit, and an engine that connects again
// hears each unit's list as it stands.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"

namespace vlan_filters_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

const std::string VLAN_MAC = "00:00:5e:00:53:21";   // documentation range
const std::string ALL_NODES = "33:33:00:00:00:01";

struct VlanFiltersFesim : ::testing::Test, wired_kernel {
	explicit VlanFiltersFesim(const char *bin = KERNEL_KTESTDOM_BIN, bool daemon = false) : wired_kernel("", bin, daemon) {}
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

// build/kernel with two engines, the second held back: while it takes
// nothing, the kernel's sends to it fill their small buffer and the
// filter changes wait for it on the unit's record.
struct VlanFiltersHeldEngine : VlanFiltersFesim {
	VlanFiltersHeldEngine() : VlanFiltersFesim(KERNEL_BIN, true) {}
	std::string hold = wires.path + "/hold";
	std::string clients()
	{
		std::vector<char> v(4096, 0);
		int error = 0;
		bridge_sysctl_get(c, "net.ifstate_clients", v.data(), (uint32_t)v.size() - 1, &error);
		return std::string(v.data()) + " error " + std::to_string(error);
	}
	// The clients of the engines' kinds (1-3) the kernel lists.
	int engine_clients()
	{
		std::string s = clients();
		int n = 0;
		for (const char *kind : { " type 1 ", " type 2 ", " type 3 " })
			for (size_t at = s.find(kind); at != std::string::npos; at = s.find(kind, at + 1))
				n++;
		return n;
	}
	bool held(int engine)
	{
		for (auto &c : fe.counts())
			if (c["engine"] == std::to_string(engine))
				return c["held"] == "yes";
		return false;
	}
	void hold_back(bool on)
	{
		if (on) {
			FILE *f = fopen(hold.c_str(), "w");
			ASSERT_TRUE(f != nullptr);
			fclose(f);
		} else {
			ASSERT_EQ(unlink(hold.c_str()), 0);
		}
		ASSERT_TRUE(until_ms(10000, [&] { return held(1) == on; })) << slurp(fe.log);
	}
	std::string dev, u100;   // the words naming the VLAN device and its unit 100 in a filter record
	// An engine's filter records of unit 100 for the group mac.
	std::vector<std::string> of(int engine, const std::string &mac)
	{
		return filters(engine, { dev, u100, " mac=" + mac + " " });
	}
	// Two engines, the second held back by the hold file, on a send buffer
	// of four kilobytes (a few dozen changes fill it), and unit 100 of a
	// VLAN device with its IPv6 family, whose all-nodes group both engines
	// have heard.
	void unit_on_two_engines()
	{
		ASSERT_EQ(tnpe2e::set_u32(c, "net.tnp.sendspace", 4096), 0);
		start_fesim({"--engines", "2", "--index", "0", "--slot", "0", "--hold-file", hold, "--held-engine", "1"});
		std::string st;
		ASSERT_TRUE(until_ms(20000, [&] { return online_engines(st = fe.state()) == 2; })) << st << slurp(fe.log);
		ASSERT_EQ(rtsock("device add vlan lladdr " + VLAN_MAC), 0);
		std::string out;
		ASSERT_EQ(rtsock("device get vlan", &out), 0);
		dev = " index=" + tool_word(out, "index") + " ";
		ASSERT_EQ(rtsock("unit add vlan 100"), 0);
		ASSERT_EQ(rtsock("family add vlan 100 inet6"), 0);
		u100 = " unit=" + unit_index(100) + " ";
		for (int e : { 0, 1 })
			ASSERT_TRUE(until_ms(15000, [&] { return of(e, ALL_NODES).size() == 1; })) << e << fe.state();
	}
	// Engine 1 held back, n addresses on unit 100, enough to fill its
	// buffer; engine 0 takes them all. The last one's group.
	std::string fill(int n)
	{
		hold_back(true);
		char a[64], g[32];
		for (int i = 1; i <= n; i++) {
			snprintf(a, sizeof(a), "address add vlan 100 inet6 2001:db8:100::%x/64", i);
			EXPECT_EQ(rtsock(a), 0) << a;
		}
		snprintf(g, sizeof(g), "33:33:ff:00:00:%02x", n);
		EXPECT_TRUE(until_ms(20000, [&] { return of(0, g).size() == 1; })) << fe.state();
		return g;
	}
};

// A filter added and deleted while engine 1 is held back reaches engine 0
// as its add and its delete, engine 1 as the delete alone; its index is
// not handed out again until engine 1 has read the delete, and then is.
TEST_F(VlanFiltersHeldEngine, AFilterGoneBeforeAnEngineReadItsAddReachesItAsTheDeleteAlone)
{
	ASSERT_NO_FATAL_FAILURE(unit_on_two_engines());
	const std::string g = fill(60);
	ASSERT_FALSE(HasFailure());
	ASSERT_TRUE(of(1, g).empty()) << "engine 1 read on while held back";
	std::string out;

	// ::aaaa comes; engine 0 reads its add; it goes.
	const std::string sn_aaaa = "33:33:ff:00:aa:aa", sn_bbbb = "33:33:ff:00:bb:bb", sn_cccc = "33:33:ff:00:cc:cc";
	ASSERT_EQ(rtsock("address add vlan 100 inet6 2001:db8:100::aaaa/64"), 0);
	ASSERT_TRUE(until_ms(15000, [&] { return of(0, sn_aaaa).size() == 1; })) << fe.state();
	const std::string idx = field(of(0, sn_aaaa)[0], "filter");
	ASSERT_EQ(rtsock("address delete vlan 100 inet6 2001:db8:100::aaaa/64"), 0);
	ASSERT_TRUE(until_ms(15000, [&] { return of(0, sn_aaaa).size() == 2; })) << fe.state();
	EXPECT_NE(of(0, sn_aaaa)[0].find(" op=0x11 "), std::string::npos) << fe.state();
	EXPECT_NE(of(0, sn_aaaa)[1].find(" op=0x12 "), std::string::npos) << fe.state();
	// Engine 1 has not read the delete: the index stays taken.
	ASSERT_EQ(rtsock("address add vlan 100 inet6 2001:db8:100::bbbb/64"), 0);
	ASSERT_TRUE(until_ms(15000, [&] { return of(0, sn_bbbb).size() == 1; })) << fe.state();
	const std::string idx_b = field(of(0, sn_bbbb)[0], "filter");
	EXPECT_NE(idx_b, idx);
	// A daemon reading the unit meanwhile hears its list as it stands.
	ASSERT_EQ(rtsock("unit get vlan 100", &out), 0);
	const std::string list = tool_word(out, "ea-filter");
	EXPECT_NE(list.find(sn_bbbb + "/48@" + idx_b), std::string::npos) << out;
	EXPECT_EQ(list.find(sn_aaaa), std::string::npos) << out;

	// Engine 1 reads again: everything, ::aaaa as its delete alone, with
	// the index engine 0 heard.
	hold_back(false);
	ASSERT_TRUE(until_ms(30000, [&] { return of(1, sn_bbbb).size() == 1; })) << fe.state() << slurp(fe.log);
	std::vector<std::string> seen = of(1, sn_aaaa);
	ASSERT_EQ(seen.size(), 1u) << fe.state();
	EXPECT_NE(seen[0].find(" op=0x12 "), std::string::npos) << seen[0];
	EXPECT_EQ(field(seen[0], "filter"), idx);
	EXPECT_EQ(of(1, g).size(), 1u) << fe.state();
	// Every engine has read the delete, and has read on past unit 100's
	// record (a record an engine stands on is not let go): the next group
	// takes the index.
	ASSERT_EQ(rtsock("unit add vlan 200"), 0);
	ASSERT_EQ(rtsock("family add vlan 200 inet6"), 0);
	const std::string u200 = " unit=" + unit_index(200) + " ";
	for (int e : { 0, 1 })
		ASSERT_TRUE(until_ms(15000, [&] { return filters(e, { dev, u200, " mac=" + ALL_NODES + " " }).size() == 1; }))
		    << e << fe.state();
	ASSERT_EQ(rtsock("address add vlan 100 inet6 2001:db8:100::cccc/64"), 0);
	for (int e : { 0, 1 }) {
		ASSERT_TRUE(until_ms(15000, [&] { return of(e, sn_cccc).size() == 1; })) << e << fe.state();
		EXPECT_EQ(field(of(e, sn_cccc)[0], "filter"), idx) << e << clients();
	}
}

// An engine that goes with a filter's delete unread keeps its index only
// while it may still come back: once the kernel has given the engine up
// (its reconnection time run out), the next group takes the index, and
// engines that connect afresh hear it with that index.
TEST_F(VlanFiltersHeldEngine, AnEngineThatGoesGivesAFiltersIndexBack)
{
	ASSERT_NO_FATAL_FAILURE(unit_on_two_engines());
	fill(60);
	ASSERT_FALSE(HasFailure());
	std::string out;
	const std::string sn_aaaa = "33:33:ff:00:aa:aa", sn_bbbb = "33:33:ff:00:bb:bb", sn_cccc = "33:33:ff:00:cc:cc";
	ASSERT_EQ(rtsock("address add vlan 100 inet6 2001:db8:100::aaaa/64"), 0);
	ASSERT_TRUE(until_ms(20000, [&] { return of(0, sn_aaaa).size() == 1; })) << fe.state();
	const std::string idx = field(of(0, sn_aaaa)[0], "filter");
	ASSERT_EQ(rtsock("address delete vlan 100 inet6 2001:db8:100::aaaa/64"), 0);
	ASSERT_TRUE(until_ms(15000, [&] { return of(0, sn_aaaa).size() == 2; })) << fe.state();
	ASSERT_EQ(rtsock("address add vlan 100 inet6 2001:db8:100::bbbb/64"), 0);
	ASSERT_TRUE(until_ms(15000, [&] { return of(0, sn_bbbb).size() == 1; })) << fe.state();
	EXPECT_NE(field(of(0, sn_bbbb)[0], "filter"), idx) << "the held engine's unread delete keeps the index";

	// The engines go, engine 1 with the delete unread.
	// The engines go, engine 1 with the delete unread; each is given up
	// once its reconnection time (made short here) has run out.
	ASSERT_EQ(tnpe2e::set_u32(c, "net.pfe.pfe_reconnect_hz", 200), 0);
	ASSERT_GE(engine_clients(), 2) << clients();
	fe.stop();
	ASSERT_TRUE(until_ms(30000, [&] { return engine_clients() == 0; })) << clients();
	ASSERT_EQ(rtsock("address add vlan 100 inet6 2001:db8:100::cccc/64"), 0);
	ASSERT_EQ(rtsock("unit get vlan 100", &out), 0);
	EXPECT_NE(tool_word(out, "ea-filter").find(sn_cccc + "/48@" + idx), std::string::npos) << out;
	start_engines();
	for (int e : { 0, 1 }) {
		ASSERT_TRUE(until_ms(20000, [&] { return of(e, sn_cccc).size() == 1; })) << e << fe.state();
		EXPECT_EQ(field(of(e, sn_cccc)[0], "filter"), idx) << e;
		EXPECT_TRUE(of(e, sn_aaaa).empty()) << e << fe.state();
	}
}

} // namespace vlan_filters_fesim_test
