// An aggregated-Ethernet bundle on the board's kernel follows its member
// links as a simulated forwarding engine reports them, one at a time and
// in bulk: the bundle device is up while its up members carry the
// required bandwidth, its speed is theirs, and a daemon reading the
// device through build/tools/rtsock sees each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

const std::vector<std::string> MEMBERS = {"ge-0/0/1", "ge-0/0/2"};
constexpr unsigned long long GIG = 1000000000ull;

struct AggLinkstateFesim : ::testing::Test, wired_kernel {
	std::vector<long> dev;   // the members' device indexes
	bool card_assoc = false;   // the bundle's card-association byte before its members join
	AggLinkstateFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(set_u32(c, "kern.configured_log_level", 7), 0);   // the bundle's log lines on the console
		ASSERT_EQ(one_engine_online({"--resolve-file", requests_file()}), "");
		must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
		if (card_assoc)
			must({"device", "change", "ae0", "card-assoc", "1"});
		must({"unit", "add", "ae0", "0"});
		must({"family", "add", "ae0", "0", "inet"});
		for (const std::string &d : MEMBERS) {
			must({"device", "add", d, "lladdr", "00:00:5e:00:53:04", "link", "up", "speed", std::to_string(GIG)});
			must({"unit", "add", d, "0"});
			must({"family", "add", d, "0", "45", "bundle", "ae0.0"});
			std::string out;
			ASSERT_EQ(rtsock_tool({"device", "get", d}, &out), 0) << out;
			dev.push_back(number_after(out, "index"));
			ASSERT_GT(dev.back(), 0) << out;
		}
	}
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
	}
	static long long number_after(const std::string &out, const std::string &key)
	{
		size_t at = out.find(" " + key + " ");
		return at == std::string::npos ? -1 : strtoll(out.c_str() + at + key.size() + 2, nullptr, 0);
	}
	// The bundle as a daemon reads it: {down, speed}.
	struct state {
		bool down;
		long long speed;
		bool operator==(const state &o) const { return down == o.down && speed == o.speed; }
	};
	bool bundle_is(state want, std::string *out)
	{
		if (rtsock_tool({"device", "get", "ae0"}, out) != 0)
			return false;
		long long flags = number_after(*out, "flags"), speed = number_after(*out, "speed");
		return flags >= 0 && state{(flags & 1) != 0, speed < 0 ? 0 : speed} == want;
	}
	// The engine reports, then the bundle reaches the state.
	void report(const std::string &line, state want)
	{
		ASSERT_TRUE(engine_sends({line}));
		std::string out;
		EXPECT_TRUE(until_ms(15000, [&] { return bundle_is(want, &out); }))
		    << line << ": " << out << "\n" << tail_of(k.console(), 20) << slurp(fe.log);
	}
	std::string id(size_t i) const { return std::to_string(dev[i]); }
};

// One member at a time: up, the second up, one down, the last down. The
// kernel log names each report and the bundle's fall below its minimum.
TEST_F(AggLinkstateFesim, TheBundleFollowsItsMembersReports)
{
	std::string out;
	ASSERT_TRUE(bundle_is({true, 0}, &out)) << out;   // members start down
	report("mup 0 " + id(0), {false, (long long)GIG});
	report("mup 0 " + id(1), {false, (long long)(2 * GIG)});
	report("mdown 0 " + id(0), {false, (long long)GIG});
	report("mdown 0 " + id(1), {true, 0});
	std::string log;
	EXPECT_TRUE(until_ms(10000, [&] {
		log = k.console();
		return log.find("MDOWN received for interface " + MEMBERS[1] + ", member of ae0") != std::string::npos &&
		    log.find("bundle ae0: bundle IFD minimum bandwidth|minimum linksnot met, Bandwidth (Current : Required) 0 : 1 "
			     "Number of links (Current : Required) 0 : 1") != std::string::npos;
	})) << tail_of(log, 30);
	EXPECT_NE(log.find("MUP received for interface " + MEMBERS[0] + ", member of ae0"), std::string::npos);
}

// In one bulk report: both members up, then one down and the other's
// unchanged state again, then both down. A device that is no member
// changes nothing of the bundle.
TEST_F(AggLinkstateFesim, BulkReportsMoveTheBundleAsOne)
{
	must({"device", "add", "ge-0/0/9", "lladdr", "00:00:5e:00:53:09", "link", "up", "speed", std::to_string(GIG)});
	std::string out;
	ASSERT_EQ(rtsock_tool({"device", "get", "ge-0/0/9"}, &out), 0) << out;
	const std::string other = std::to_string(number_after(out, "index"));
	report("mbulk 0 " + other + ":1", {true, 0});
	report("mbulk 0 " + id(0) + ":1 " + id(1) + ":1", {false, (long long)(2 * GIG)});
	report("mbulk 0 " + id(0) + ":2 " + id(1) + ":1 " + other + ":2", {false, (long long)GIG});
	report("mbulk 0 " + id(0) + ":2 " + id(1) + ":2", {true, 0});
	// Back up on one member's single report.
	report("mup 0 " + id(1), {false, (long long)GIG});
}

// A link that left the bundle counts nothing: its reports move only its
// own device.
TEST_F(AggLinkstateFesim, ALinkThatLeftCountsNothing)
{
	must({"family", "delete", MEMBERS[1], "0", "45"});
	report("mup 0 " + id(1), {true, 0});
	report("mup 0 " + id(0), {false, (long long)GIG});
	report("mdown 0 " + id(1), {false, (long long)GIG});
	report("mdown 0 " + id(0), {true, 0});
}

// This board keeps no aggregate next hops: a next hop on the bundle unit
// is one next hop, and each member's link report instead moves that
// member between forwarding and standing by, which re-sends the member's
// unit to the engine. A member that joined while down is re-sent on its
// first up report; the other member's unit and the bundle's next hop are
// not re-sent.
TEST_F(AggLinkstateFesim, MemberUnitsFollowTheirLinkReports)
{
	must({"address", "add", "ae0", "0", "inet", "192.0.2.2/24"});
	std::string out;
	ASSERT_EQ(rtsock_tool({"unit", "get", "ae0", "0"}, &out), 0) << out;
	const long long ae = number_after(out, "index");
	std::vector<long long> unit;
	for (const std::string &d : MEMBERS) {
		ASSERT_EQ(rtsock_tool({"unit", "get", d, "0"}, &out), 0) << out;
		unit.push_back(number_after(out, "index"));
	}
	ASSERT_EQ(rtsock_tool({"nexthop", "add-and-get", "type", "unicast", "family", "inet", "ifl", std::to_string(ae),
			      "gateway", "192.0.2.1"},
			      &out),
	    0)
	    << out;
	const long long nh = number_after(out, "index");
	ASSERT_GT(nh, 0) << out;
	must({"route", "add", "192.0.2.1/32", "rt-type", "9", "ifl", std::to_string(ae), "lladdr", "00:00:5e:00:53:01"});

	// What the engine holds: the member units' flag records and the
	// bundle's next hop's changes.
	struct seen {
		size_t unit0, unit1, nh;
	};
	auto now = [&] {
		const std::string st = fe.state();
		return seen{lines_with(st, {"\"IFL config flags\"", " index=" + std::to_string(unit[0]) + " "}).size(),
			lines_with(st, {"\"IFL config flags\"", " index=" + std::to_string(unit[1]) + " "}).size(),
			lines_with(st, {"NEXTHOP\"", " index=" + std::to_string(nh) + " "}).size()};
	};
	seen before{};
	ASSERT_TRUE(until_ms(15000, [&] { return (before = now()).nh >= 2; })) << fe.state();
	const struct {
		std::string line;
		state bundle;
	} steps[] = {
		{"mup 0 " + id(0), {false, (long long)GIG}},
		{"mdown 0 " + id(0), {true, 0}},
		{"mup 0 " + id(0), {false, (long long)GIG}},
	};
	for (const auto &step : steps) {
		report(step.line, step.bundle);
		seen after{};
		EXPECT_TRUE(until_ms(15000, [&] { return (after = now()).unit0 == before.unit0 + 1; }))
		    << step.line << ": " << after.unit0 << " after " << before.unit0 << "\n" << fe.state();
		EXPECT_EQ(after.unit1, before.unit1) << step.line;
		EXPECT_EQ(after.nh, before.nh) << step.line;
		before = after;
	}
}

// A member unit taken down by a daemon leaves the bundle unit's count:
// the bundle unit goes down once none of its member units can carry it,
// and comes back with the first of them, while the bundle device follows
// only its links.
// A bundle unit made without members is down from its add, with the
// bundle's bandwidth; one made while members carry the bundle is not.
TEST_F(AggLinkstateFesim, ANewBundleUnitTakesItsStateAtOnce)
{
	report("mup 0 " + id(0), {false, (long long)GIG});
	must({"unit", "add", "ae0", "1", "vlan", "10"});
	std::string out;
	ASSERT_EQ(rtsock_tool({"unit", "get", "ae0", "1"}, &out), 0) << out;
	const long long flags = number_after(out, "flags");
	ASSERT_GE(flags, 0) << out;
	EXPECT_NE(flags & 1, 0) << out;
	ASSERT_EQ(rtsock_tool({"unit", "get", "ae0", "0"}, &out), 0) << out;
	EXPECT_EQ(number_after(out, "flags") & 1, 0) << out;
}

// A bundle unit's VLAN stays while members carry the unit: a change to
// another is refused until its last member left, whose leave takes the
// unit down.
TEST_F(AggLinkstateFesim, ABundleUnitKeepsItsVlanWhileItHasMembers)
{
	must({"unit", "add", "ae0", "1", "vlan", "10"});
	must({"unit", "add", MEMBERS[0], "1", "vlan", "10"});
	must({"family", "add", MEMBERS[0], "1", "45", "bundle", "ae0.1"});
	std::string out;
	EXPECT_NE(rtsock_tool({"unit", "change", "ae0", "1", "vlan", "20"}, &out), 0) << out;
	EXPECT_NE(out.find("EINVAL"), std::string::npos) << out;
	must({"unit", "change", "ae0", "1", "vlan", "10"});   // the same VLAN is no change
	// The member carries (its link is up) and the unit with it; its leave
	// takes the unit down.
	report("mup 0 " + id(0), {false, (long long)GIG});
	ASSERT_EQ(rtsock_tool({"unit", "get", "ae0", "1"}, &out), 0) << out;
	EXPECT_EQ(number_after(out, "flags") & 1, 0) << out;
	must({"family", "delete", MEMBERS[0], "1", "45"});
	ASSERT_EQ(rtsock_tool({"unit", "get", "ae0", "1"}, &out), 0) << out;
	EXPECT_NE(number_after(out, "flags") & 1, 0) << out;
	must({"unit", "change", "ae0", "1", "vlan", "20"});
}

TEST_F(AggLinkstateFesim, BundleUnitFollowsItsMemberUnits)
{
	report("mup 0 " + id(0), {false, (long long)GIG});
	report("mup 0 " + id(1), {false, (long long)(2 * GIG)});
	std::string out;
	auto unit_down = [&](bool want) {
		return until_ms(15000, [&] {
			if (rtsock_tool({"unit", "get", "ae0", "0"}, &out) != 0)
				return false;
			long long flags = number_after(out, "flags");
			return flags >= 0 && ((flags & 1) != 0) == want;
		});
	};
	ASSERT_TRUE(unit_down(false)) << out;
	const struct {
		std::string member, flags;
		bool down;
	} steps[] = {
		{MEMBERS[0], "0x2", false},
		{MEMBERS[1], "0x2", true},
		{MEMBERS[1], "0", false},
		{MEMBERS[1], "0x2", true},
		{MEMBERS[0], "0", false},
		{MEMBERS[1], "0", false},
	};
	for (const auto &s : steps) {
		must({"unit", "change", s.member, "0", "flags", s.flags});
		EXPECT_TRUE(unit_down(s.down)) << s.member << " flags " << s.flags << ": " << out << "\n"
					      << tail_of(k.console(), 20);
		EXPECT_TRUE(bundle_is({false, (long long)(2 * GIG)}, &out)) << out;
	}
}

} // namespace

namespace {

struct AggCardAssocFesim : AggLinkstateFesim {
	AggCardAssocFesim() { card_assoc = true; }
};

// A card reported offline takes the members on it out of their bundle at
// once, whatever their links say, when the bundle keeps card associations:
// the bundle keeps the speed of the members on other cards, and goes down
// with the last card.
TEST_F(AggCardAssocFesim, ACardGoingOfflineTakesItsMembersOutOfTheBundle)
{
	const std::string third = "ge-0/1/0";   // FPC 0, PIC 1
	must({"device", "add", third, "pic", "1", "lladdr", "00:00:5e:00:53:05", "link", "up", "speed", std::to_string(GIG)});
	must({"unit", "add", third, "0"});
	must({"family", "add", third, "0", "45", "bundle", "ae0.0"});
	std::string out;
	ASSERT_EQ(rtsock_tool({"device", "get", third}, &out), 0) << out;
	const std::string other = std::to_string(number_after(out, "index"));
	// The cards the members sit on (type 0: the board's own ports).
	must({"card", "add", "index", "0", "type", "0"});
	must({"card", "add", "index", "1", "type", "0"});
	report("mbulk 0 " + id(0) + ":1 " + id(1) + ":1 " + other + ":1", {false, (long long)(3 * GIG)});

	must({"card", "change", "index", "0", "req-flags", "1", "state", "0"});
	EXPECT_TRUE(until_ms(15000, [&] { return bundle_is({false, (long long)GIG}, &out); })) << out;
	ASSERT_EQ(rtsock_tool({"card", "get", "index", "0"}, &out), 0) << out;
	EXPECT_NE(out.find("index 0 type 0 flags 0x0 "), std::string::npos) << out;
	// A member of the offline card stays out though its link reports up.
	report("mup 0 " + id(0), {false, (long long)GIG});
	// A state change without the state item takes nothing out.
	must({"card", "change", "index", "1", "req-flags", "1"});
	EXPECT_TRUE(bundle_is({false, (long long)GIG}, &out)) << out;

	must({"card", "change", "index", "1", "req-flags", "1", "state", "0"});
	EXPECT_TRUE(until_ms(15000, [&] { return bundle_is({true, 0}, &out); })) << out;
	EXPECT_TRUE(until_ms(10000, [&] {
		return k.console().find("bundle ae0: bundle IFD minimum bandwidth|minimum linksnot met, Bandwidth (Current : "
					"Required) 0 : 1 Number of links (Current : Required) 0 : 1") != std::string::npos;
	})) << tail_of(k.console(), 30);
}

// A bundle whose members joined without the byte is left to its members'
// own link reports when their card goes; once a member joins with the byte
// set, the bundle is on the card's list and all its members there leave
// with the card. A bundle deleted leaves no trace on the card.
TEST_F(AggLinkstateFesim, WithoutTheCardAssociationACardGoingOfflineWaitsForTheLinks)
{
	must({"card", "add", "index", "0", "type", "0"});
	report("mbulk 0 " + id(0) + ":1 " + id(1) + ":1", {false, (long long)(2 * GIG)});
	must({"card", "change", "index", "0", "req-flags", "1", "state", "0"});
	std::string out;
	ASSERT_EQ(rtsock_tool({"card", "get", "index", "0"}, &out), 0) << out;
	EXPECT_NE(out.find("index 0 type 0 flags 0x0 "), std::string::npos) << out;
	EXPECT_TRUE(bundle_is({false, (long long)(2 * GIG)}, &out)) << out;
	report("mdown 0 " + id(0), {false, (long long)GIG});
	report("mup 0 " + id(0), {false, (long long)(2 * GIG)});

	// The byte set, the second member joins again: both leave with the card.
	must({"card", "change", "index", "0", "req-flags", "1", "state", "1"});
	must({"device", "change", "ae0", "card-assoc", "1"});
	must({"family", "delete", MEMBERS[1], "0", "45"});
	EXPECT_TRUE(until_ms(15000, [&] { return bundle_is({false, (long long)GIG}, &out); })) << out;
	must({"family", "add", MEMBERS[1], "0", "45", "bundle", "ae0.0"});
	EXPECT_TRUE(until_ms(15000, [&] { return bundle_is({false, (long long)(2 * GIG)}, &out); })) << out;
	must({"card", "change", "index", "0", "req-flags", "1", "state", "0"});
	EXPECT_TRUE(until_ms(15000, [&] { return bundle_is({true, 0}, &out); })) << out;

	// Both leave and the bundle goes: nothing of it stays behind on the card.
	for (const std::string &d : MEMBERS)
		must({"family", "delete", d, "0", "45"});
	must({"family", "delete", "ae0", "0", "inet"});
	must({"unit", "delete", "ae0", "0"});
	must({"device", "delete", "ae0"});
	must({"card", "change", "index", "0", "req-flags", "1", "state", "1"});
	must({"card", "change", "index", "0", "req-flags", "1", "state", "0"});
	ASSERT_EQ(rtsock_tool({"device", "get", MEMBERS[0]}, &out), 0) << out;
}

} // namespace
