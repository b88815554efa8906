// Redundant logical-tunnel bundles on the board's kernel, driven with
// build/tools/rtsock while a simulated forwarding engine reads what it is
// sent: the bundle is made on the pseudo card, its units are logical
// tunnel units, and the units of two logical tunnel devices join a bundle
// unit through their container family (59), whichever of the two comes
// first. The engine hears each join and leave (IF Management 87 and 88).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace rlt_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

// Two logical tunnel devices on the tunnel cards of FPC 0.
const std::vector<std::string> LT = { "lt-0/1/0", "lt-0/2/0" };

struct RltFesim : ::testing::Test, wired_kernel {
	RltFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online({ "--resolve-file", requests_file() }), "");
		for (int pic = 1; pic <= 2; pic++)
			must({ "card", "add", "index", std::to_string(pic), "type", "0", "state", "1" });
		for (size_t i = 0; i < LT.size(); i++) {
			must({ "device", "add", LT[i], "lladdr", "00:00:5e:00:53:3" + std::to_string(i), "porttype", "13", "fpc",
			    "0", "pic", std::to_string(i + 1) });
			// a member pair on each device: units 1 and 2 are each other's peers
			must({ "unit", "add", LT[i], "1", "encaps", "14", "lt-peer", "2" });
			must({ "unit", "add", LT[i], "2", "encaps", "14", "lt-peer", "1" });
		}
		must({ "device", "add", "rlt0", "porttype", "190", "fpc", "255", "lladdr", "00:00:5e:00:53:50" });
	}
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
	}
	static std::string word_after(const std::string &out, const std::string &key)
	{
		size_t at = out.find(" " + key + " ");
		if (at == std::string::npos)
			return "";
		at += key.size() + 2;
		return out.substr(at, out.find_first_of(" \n", at) - at);
	}
	std::string unit_index(const std::string &dev, const std::string &unit)
	{
		std::string out;
		rtsock_tool({ "unit", "get", dev, unit }, &out);
		return word_after(out, "index");
	}
	// The engine's join (87) or leave (88) records of a member in a bundle unit.
	size_t records(const std::string &what, const std::string &bundle, const std::string &member)
	{
		return dump_records(fe.state(), { "\"" + what + "\"", " index=" + member + " ", " bundle=" + bundle + " " })
		    .size();
	}
	bool engine_has(const std::string &what, const std::string &bundle, const std::string &member, size_t n = 1)
	{
		return until_ms(15000, [&] { return records(what, bundle, member) >= n; });
	}
	void rlt_units()
	{
		must({ "unit", "add", "rlt0", "0", "encaps", "14", "lt-peer", "1" });
		must({ "unit", "add", "rlt0", "1", "encaps", "14", "lt-peer", "0" });
	}
	void members(const std::string &unit, const std::string &bundle)
	{
		for (size_t i = 0; i < LT.size(); i++)
			must({ "family", "add", LT[i], unit, "59", "bundle", bundle, "lp-role", i == 0 ? "1" : "0" });
	}
	std::string state() { return tail_of(fe.state(), 30) + "\n" + tail_of(k.console(), 20); }
};

// Bundle units first: each member that names one joins it, and the
// engine is told of each member of each unit; a member family that goes
// takes its member out, and it can come back.
TEST_F(RltFesim, MembersJoinTheirBundleUnitsAndTheEngineHearsIt)
{
	rlt_units();
	members("1", "rlt0.0");
	members("2", "rlt0.1");
	const std::string b0 = unit_index("rlt0", "0"), b1 = unit_index("rlt0", "1");
	ASSERT_FALSE(b0.empty());
	for (const std::string &d : LT) {
		EXPECT_TRUE(engine_has("IFL aggregate add", b0, unit_index(d, "1"))) << d << "\n" << state();
		EXPECT_TRUE(engine_has("IFL aggregate add", b1, unit_index(d, "2"))) << d << "\n" << state();
	}
	// a member of one bundle unit is not told as a member of the other
	EXPECT_EQ(records("IFL aggregate add", b1, unit_index(LT[0], "1")), 0u) << state();

	const std::string m = unit_index(LT[1], "1");
	must({ "family", "delete", LT[1], "1", "59" });
	EXPECT_TRUE(engine_has("IFL aggregate remove", b0, m)) << state();
	EXPECT_EQ(records("IFL aggregate remove", b0, unit_index(LT[0], "1")), 0u) << state();
	must({ "family", "add", LT[1], "1", "59", "bundle", "rlt0.0" });
	EXPECT_TRUE(engine_has("IFL aggregate add", b0, m, 2)) << state();
}

// A bundle with a member link speed takes no member of another: the
// member keeps its family, marked out of the bundle, and the engine hears
// no join; once the bundle has no speed, the member joins.
TEST_F(RltFesim, AMemberOfAnotherSpeedWaitsOutsideTheBundle)
{
	rlt_units();
	std::string lp(2 * 168, '0');
	lp[2 * 8 + 1] = '1';            // minimum links 1
	const std::string gig = "00ca9a3b";   // 1000000000, the item's first word
	must({ "device", "change", "rlt0", "tlv", "70:" + gig + lp.substr(gig.size()) });
	must({ "family", "add", LT[0], "1", "59", "bundle", "rlt0.0", "lp-role", "1" });
	EXPECT_TRUE(until_ms(5000, [&] {
		return k.console().find("bundle rlt0.0: link lt-0/1/0 not added due to speed mismatch") != std::string::npos;
	})) << state();
	std::string out;
	ASSERT_EQ(rtsock_tool({ "family", "get", LT[0], "1", "59" }, &out), 0) << out;
	EXPECT_EQ(word_after(out, "flags"), "0x200") << out;
	const std::string b0 = unit_index("rlt0", "0"), m = unit_index(LT[0], "1");
	EXPECT_EQ(records("IFL aggregate add", b0, m), 0u) << state();

	must({ "device", "change", "rlt0", "tlv", "70:" + lp });
	must({ "family", "delete", LT[0], "1", "59" });
	must({ "family", "add", LT[0], "1", "59", "bundle", "rlt0.0", "lp-role", "1" });
	EXPECT_TRUE(engine_has("IFL aggregate add", b0, m)) << state();
	ASSERT_EQ(rtsock_tool({ "family", "get", LT[0], "1", "59" }, &out), 0) << out;
	EXPECT_EQ(word_after(out, "flags"), "") << out;
}

// Members first: they wait for the bundle unit and join when it is made.
// A bundle unit that still has a family cannot go; one without goes, and
// its members leave it first.
TEST_F(RltFesim, WaitingMembersJoinWhenTheBundleUnitComes)
{
	members("1", "rlt0.0");
	members("2", "rlt0.1");
	rlt_units();
	const std::string b0 = unit_index("rlt0", "0");
	const std::string m0 = unit_index(LT[0], "1"), m1 = unit_index(LT[1], "1");
	EXPECT_TRUE(engine_has("IFL aggregate add", b0, m0)) << state();
	EXPECT_TRUE(engine_has("IFL aggregate add", b0, m1)) << state();

	must({ "family", "add", "rlt0", "0", "inet" });
	std::string out;
	EXPECT_NE(rtsock_tool({ "unit", "delete", "rlt0", "0" }, &out), 0) << out;
	EXPECT_FALSE(unit_index("rlt0", "0").empty());
	must({ "family", "delete", "rlt0", "0", "inet" });
	must({ "unit", "delete", "rlt0", "0" });
	EXPECT_TRUE(engine_has("IFL aggregate remove", b0, m0)) << state();
	EXPECT_TRUE(engine_has("IFL aggregate remove", b0, m1)) << state();
	// the families stay and join the unit made again
	must({ "unit", "add", "rlt0", "0", "encaps", "14", "lt-peer", "1" });
	const std::string again = unit_index("rlt0", "0");
	EXPECT_TRUE(engine_has("IFL aggregate add", again, m0, again == b0 ? 2 : 1)) << state();
}

// The engine hears the members' next-hop weights (IF Management 182) as
// they join and as link protection changes: the active member (the one
// whose family made it so) weighs 10, the standby 10 as well without
// link protection and 100 with it.
TEST_F(RltFesim, MemberWeightsFollowLinkProtection)
{
	rlt_units();
	members("1", "rlt0.0");
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "get", "rlt0" }, &out), 0) << out;
	const std::string bundle = word_after(out, "index");
	std::vector<std::string> dev;
	for (const std::string &d : LT) {
		ASSERT_EQ(rtsock_tool({ "device", "get", d }, &out), 0) << out;
		dev.push_back(word_after(out, "index"));
	}
	const auto weights = [&](const std::string &w) {
		return until_ms(15000, [&] {
			return !dump_records(fe.state(), { "\"IFD member weights\"", " index=" + bundle + " ", " weights=" + w + " " })
			            .empty();
		});
	};
	EXPECT_TRUE(weights(dev[0] + ":10:64," + dev[1] + ":10:64")) << state();
	std::string lp(2 * 168, '0');
	lp[2 * 8 + 1] = '1';
	lp[2 * 9 + 1] = '1';
	must({ "device", "change", "rlt0", "tlv", "70:" + lp });
	EXPECT_TRUE(weights(dev[0] + ":10:64," + dev[1] + ":100:64")) << state();
	// a member that leaves is weighed no more
	must({ "family", "delete", LT[0], "1", "59" });
	EXPECT_TRUE(weights(dev[1] + ":100:64")) << state();
}

// The bundle's items: link protection (70) and the redundancy state (324)
// are kept and in its device information; a bundle device is made only of
// port type 190 on the pseudo card, with an Ethernet address.
TEST_F(RltFesim, TheBundleKeepsItsItemsAndRefusesBadAdds)
{
	std::string lp(2 * 168, '0');
	lp[2 * 8 + 1] = '3';   // minimum links 3
	lp[2 * 9 + 1] = '1';   // link protection
	must({ "device", "change", "rlt0", "tlv", "70:" + lp });
	must({ "device", "change", "rlt0", "tlv", "324:02" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "get", "rlt0" }, &out), 0) << out;
	EXPECT_NE(out.find("324=2"), std::string::npos) << out;
	EXPECT_NE(out.find("70=1:"), std::string::npos) << out;
	const struct {
		std::vector<std::string> add;
		const char *log;
	} bad[] = {
		{ { "device", "add", "rlt1", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:51" },
		    "Invalid port type 29. Only IFDP_RLT is allowed" },
		{ { "device", "add", "rlt1", "porttype", "190", "fpc", "3", "lladdr", "00:00:5e:00:53:51" },
		    "Add attempted with bad nic 3" },
		{ { "device", "add", "rlt1", "porttype", "190", "fpc", "255" }, "Improper sockaddr_dl" },
	};
	for (const auto &c : bad) {
		EXPECT_NE(rtsock_tool(c.add, &out), 0) << c.log << ": " << out;
		EXPECT_TRUE(until_ms(5000, [&] { return k.console().find(c.log) != std::string::npos; }))
		    << c.log << "\n" << tail_of(k.console(), 20);
	}
	EXPECT_NE(rtsock_tool({ "device", "get", "rlt1" }, &out), 0) << out;
}

// The bundle's state as the engine reports its members' links: up while
// at least its minimum of member devices is up and their speeds reach its
// minimum bandwidth, each transition waiting out the device's hold time.
struct RltStateFesim : RltFesim {
	std::vector<std::string> dev;
	void SetUp() override
	{
		RltFesim::SetUp();
		rlt_units();
		members("1", "rlt0.0");
		for (const std::string &d : LT)
			dev.push_back(field(d, "index"));
	}
	std::string field(const std::string &d, const std::string &key)
	{
		std::string out;
		rtsock_tool({ "device", "get", d }, &out);
		return word_after(out, key);
	}
	// The engine's link report of member i, applied once the kernel shows it.
	void link(size_t i, bool up)
	{
		engine_sends({ std::string(up ? "mup 0 " : "mdown 0 ") + dev[i] });
		ASSERT_TRUE(until_ms(15000, [&] { return field(LT[i], "link") == (up ? "up" : "down"); })) << state();
	}
	// The bundle's down bit (its other flags are the configuration's).
	std::string down() { return (std::stoul(field("rlt0", "flags"), nullptr, 16) & 0x1) != 0 ? "down" : "up"; }
	bool bundle_is(const std::string &want) { return until_ms(15000, [&] { return down() == want; }); }
	size_t logged(const std::string &what)
	{
		const std::string con = k.console();
		size_t n = 0;
		for (size_t at = con.find(what); at != std::string::npos; at = con.find(what, at + 1))
			n++;
		return n;
	}
};

TEST_F(RltStateFesim, HoldTimesDelayTheBundlesTransitions)
{
	must({ "device", "change", "rlt0", "hold-up", "1500", "hold-down", "1500" });
	link(0, true);
	link(1, true);
	// up by the hold timer's expiry, with both members' speed
	EXPECT_TRUE(until_ms(15000, [&] { return logged("bundle rlt0: hold timer expired, now UP") == 1; })) << state();
	EXPECT_TRUE(bundle_is("up")) << state();
	EXPECT_EQ(field("rlt0", "speed"), "1600000000") << state();
	// one member left: still up, at its speed, without waiting
	link(0, false);
	EXPECT_EQ(down(), "up") << state();
	EXPECT_EQ(field("rlt0", "speed"), "800000000") << state();
	link(1, false);
	EXPECT_TRUE(until_ms(15000, [&] { return logged("bundle rlt0: hold timer expired, going DOWN") == 1; })) << state();
	EXPECT_TRUE(bundle_is("down")) << state();
	EXPECT_EQ(field("rlt0", "speed"), "") << state();
	// without hold times the transitions are at once
	must({ "device", "change", "rlt0", "hold-up", "0", "hold-down", "0" });
	link(1, true);
	EXPECT_EQ(down(), "up") << state();
	link(1, false);
	EXPECT_EQ(down(), "down") << state();
	EXPECT_EQ(logged("hold timer expired"), 2u) << state();
}

TEST_F(RltStateFesim, MinimumBandwidthAndLinksKeepTheBundleDown)
{
	must({ "device", "change", "rlt0", "min-bandwidth", "2000000000" });
	link(0, true);
	link(1, true);
	EXPECT_EQ(down(), "down") << state();
	must({ "device", "change", "rlt0", "min-bandwidth", "1600000000" });
	EXPECT_TRUE(bundle_is("up")) << state();
	EXPECT_EQ(field("rlt0", "min_bandwidth"), "1600000000") << state();
	// two links asked for (the most without link protection): one is too few
	std::string lp(2 * 168, '0');
	lp[2 * 8 + 1] = '2';
	must({ "device", "change", "rlt0", "min-bandwidth", "0" });
	must({ "device", "change", "rlt0", "tlv", "70:" + lp });
	link(0, false);
	EXPECT_EQ(down(), "down") << state();
	link(0, true);
	EXPECT_EQ(down(), "up") << state();
}

// A bundle that goes while its hold timer runs takes the timer with it.
TEST_F(RltStateFesim, ABundleDeletedWhileItsHoldTimerRunsGoesCleanly)
{
	must({ "device", "change", "rlt0", "hold-up", "6000" });
	link(0, true);
	link(1, true);
	for (const char *u : { "0", "1" })
		must({ "unit", "delete", "rlt0", u });
	must({ "device", "delete", "rlt0" });
	std::string out;
	EXPECT_NE(rtsock_tool({ "device", "get", "rlt0" }, &out), 0) << out;
	// past the hold time the kernel still answers, and a new bundle works
	usleep(6500 * 1000);
	must({ "device", "add", "rlt0", "porttype", "190", "fpc", "255", "lladdr", "00:00:5e:00:53:50" });
	rlt_units();
	EXPECT_TRUE(bundle_is("up")) << state();
	EXPECT_EQ(logged("hold timer expired"), 0u) << state();
}

// Frames the engine hands up on a bundle unit are the unit's: an ARP
// request on rlt0.0 teaches the kernel its sender, whose next hop reaches
// the engine with a child per member unit, its header made from the
// member that carries the bundle (the members' units are numbered apart
// from the bundle unit's). The unit's information is an aggregate's.
TEST_F(RltFesim, FramesOnTheBundleUnitAreItsOwn)
{
	rlt_units();
	members("1", "rlt0.0");
	must({ "family", "add", "rlt0", "0", "inet" });
	must({ "address", "add", "rlt0", "0", "inet", "198.51.100.2/24" });
	std::string out;
	for (const std::string &d : LT) {
		ASSERT_EQ(rtsock_tool({ "device", "get", d }, &out), 0) << out;
		engine_sends({ "mup 0 " + word_after(out, "index") });
	}
	ASSERT_TRUE(until_ms(15000, [&] {
		rtsock_tool({ "device", "get", "rlt0" }, &out);
		return (std::stoul(word_after(out, "flags"), nullptr, 16) & 0x1) == 0;
	})) << out << state();
	const uint8_t peer[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x01 };
	std::vector<uint8_t> up(20 + 42, 0);
	up[0] = 1;   // layer-2 input
	be32enc(&up[4], (uint32_t)std::stoul(unit_index("rlt0", "0")));
	be16enc(&up[8], 42);
	uint8_t *f = &up[20];
	memset(f, 0xff, 6);
	memcpy(f + 6, peer, 6);
	const uint8_t head[] = { 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1 };
	memcpy(f + 12, head, sizeof(head));
	memcpy(f + 22, peer, 6);
	const uint8_t tell[4] = { 198, 51, 100, 1 }, who[4] = { 198, 51, 100, 2 };
	memcpy(f + 28, tell, 4);
	memcpy(f + 38, who, 4);
	const std::string line = "ttp 0 " + fesim::hex_of(up.data(), up.size());
	const std::string m0 = unit_index(LT[0], "1"), m1 = unit_index(LT[1], "1");
	EXPECT_TRUE(until_ms(15000, [&] {
		engine_sends({ line });
		return !dump_records(fe.state(), { "\"ADD NEXTHOP\"", " gateway=198.51.100.1/32 ", " unit " + m0 + " ",
		    " unit " + m1 + " " })
		            .empty();
	})) << state();
	EXPECT_EQ(k.console().find("Can't find any LT ifd"), std::string::npos) << state();
	// the unit's information: the generic link items, then the logical tunnel's
	ASSERT_EQ(rtsock_tool({ "unit", "get", "rlt0", "0" }, &out), 0) << out;
	EXPECT_EQ(word_after(out, "down-reason"), "0x0") << out;
	EXPECT_EQ(word_after(out, "lt-peer"), "1") << out;
	EXPECT_LT(out.find(" down-reason "), out.find(" lt-peer ")) << out;
}

// Host packets on a bundle unit leave by the member that carries it: its
// device at the engine (the TTP header names it), behind the header of the
// member's own unit. Link protection moves the active member when it goes
// down, and the packets follow; without any member up they go nowhere.
struct RltHostFesim : RltFesim {
	std::vector<std::string> dev;
	std::string bundle_unit;
	void SetUp() override
	{
		RltFesim::SetUp();
		ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);   // host packets flow on the master
		// the engine's internal address in table 1, where host packets go
		must({ "family", "add", "bme0", "0", "inet", "table", "1" });
		must({ "address", "add", "bme0", "0", "inet", "128.0.0.4/24" });
		must({ "route", "add", "128.0.0.16/32", "table", "1", "rt-type", "9", "ifl", unit_index("bme0", "0"), "lladdr",
		    "02:fe:00:00:05:00", "nh-flags", "0x40" });
		ASSERT_EQ(set_u32(c, "net.tnp.ttp.outputaddr", 0x80000010), 0);
		rlt_units();
		members("1", "rlt0.0");
		must({ "family", "add", "rlt0", "0", "inet" });
		must({ "address", "add", "rlt0", "0", "inet", "198.51.100.2/24" });
		std::string lp(2 * 168, '0');
		lp[2 * 8 + 1] = '1';
		lp[2 * 9 + 1] = '1';   // link protection: LT[0] is the active member
		must({ "device", "change", "rlt0", "tlv", "70:" + lp });
		std::string out;
		for (const std::string &d : LT) {
			ASSERT_EQ(rtsock_tool({ "device", "get", d }, &out), 0) << out;
			dev.push_back(word_after(out, "index"));
		}
		for (size_t i = 0; i < LT.size(); i++)
			link(i, true);
		bundle_unit = unit_index("rlt0", "0");
	}
	void link(size_t i, bool up)
	{
		engine_sends({ std::string(up ? "mup 0 " : "mdown 0 ") + dev[i] });
		std::string out;
		ASSERT_TRUE(until_ms(15000, [&] {
			rtsock_tool({ "device", "get", LT[i] }, &out);
			return word_after(out, "link") == (up ? "up" : "down");
		})) << out << state();
	}
	// An ARP request for our address on the bundle unit, sent up by the engine.
	std::string arp_request(uint8_t sender)
	{
		std::vector<uint8_t> up(20 + 42, 0);
		up[0] = 1;   // layer-2 input
		be32enc(&up[4], (uint32_t)std::stoul(bundle_unit));
		be16enc(&up[8], 42);
		uint8_t *f = &up[20];
		const uint8_t peer[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, sender };
		memset(f, 0xff, 6);
		memcpy(f + 6, peer, 6);
		const uint8_t head[] = { 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1 };
		memcpy(f + 12, head, sizeof(head));
		memcpy(f + 22, peer, 6);
		const uint8_t tell[4] = { 198, 51, 100, sender }, who[4] = { 198, 51, 100, 2 };
		memcpy(f + 28, tell, 4);
		memcpy(f + 38, who, 4);
		return "ttp 0 " + fesim::hex_of(up.data(), up.size());
	}
	// The ARP replies to sender the engine was given to send, by the
	// device the TTP header names.
	std::vector<std::string> replies(uint8_t sender, const std::string &by)
	{
		std::vector<std::string> v;
		const uint8_t target[4] = { 198, 51, 100, sender };
		const std::string reply = "08060001080006040002", to = fesim::hex_of(target, 4);
		for (const std::string &l : lines_with(fe.state(), { "\"TTP host packet\"", " ifl=" + by + " " })) {
			const std::string h = hex_field(l);
			const size_t at = h.find(reply);
			if (at != std::string::npos && h.find(to, at) != std::string::npos)
				v.push_back(l);
		}
		return v;
	}
	bool replied(uint8_t sender, const std::string &by)
	{
		return until_ms(15000, [&] {
			engine_sends({ arp_request(sender) });
			return !replies(sender, by).empty();
		});
	}
};

TEST_F(RltHostFesim, HostPacketsFollowTheActiveMember)
{
	ASSERT_TRUE(replied(1, dev[0])) << state();
	EXPECT_TRUE(replies(1, dev[1]).empty()) << state();
	// the frame behind its TTP header starts with the member unit's own
	// header: its peer's cookie, 0x80 and the Ethernet code 3
	const std::string h = hex_field(replies(1, dev[0]).front());
	ASSERT_GE(h.size(), 48u) << h;
	EXPECT_EQ(h.substr(44, 4), "8003") << h;
	// the active member goes down: link protection moves to the other one
	link(0, false);
	ASSERT_TRUE(replied(3, dev[1])) << state();
	EXPECT_TRUE(replies(3, dev[0]).empty()) << state();
	// and back when it returns
	link(0, true);
	ASSERT_TRUE(replied(4, dev[0])) << state();
	// with no member up the kernel sends nothing
	link(0, false);
	link(1, false);
	const size_t before = lines_with(fe.state(), { "\"TTP host packet\"" }).size();
	for (int i = 0; i < 3; i++)
		engine_sends({ arp_request(5) });
	usleep(500 * 1000);
	EXPECT_EQ(lines_with(fe.state(), { "\"TTP host packet\"" }).size(), before) << state();
	std::string out;
	EXPECT_EQ(rtsock_tool({ "device", "get", "rlt0" }, &out), 0) << out;
}

// What the kernel sends on a bundle unit counts in the block of the member
// that carried it (and in the bundle's), beside what the engine counted:
// one period of 10 in and 5 out per member.
TEST_F(RltHostFesim, HostPacketsCountInTheirMembersBlock)
{
	ASSERT_TRUE(replied(1, dev[0])) << state();
	auto sent = [&] { return (long long)lines_with(fe.state(), { "\"TTP host packet\"", " ifl=" + dev[0] + " " }).size(); };
	const long long before = sent();
	std::string out;
	ASSERT_EQ(rtsock_tool({ "stats", "unit", "rlt0", "0" }, &out), 0) << out;
	const long long after = sent();
	// unit:in/out,member0:in/out,member1:in/out
	long long v[6] = {};
	const std::string blocks = word_after(out, "ae67"), m0 = unit_index(LT[0], "1"), m1 = unit_index(LT[1], "1");
	ASSERT_EQ(sscanf(blocks.c_str(), "%*[^:]:%lld/%lld,%*[^:]:%lld/%lld,%*[^:]:%lld/%lld", &v[0], &v[1], &v[2], &v[3], &v[4],
		      &v[5]),
	    6)
	    << out;
	EXPECT_EQ(blocks.substr(0, blocks.find(':')), bundle_unit) << out;
	EXPECT_NE(blocks.find("," + m0 + ":"), std::string::npos) << out;
	EXPECT_NE(blocks.find("," + m1 + ":"), std::string::npos) << out;
	EXPECT_EQ(v[2], 10) << out;
	EXPECT_GE(v[3], 5 + before) << out;
	EXPECT_LE(v[3], 5 + after) << out;
	EXPECT_EQ(v[1] - v[3], 5) << out;   // the bundle's: both members' and the kernel's
	EXPECT_EQ(v[5], 5) << out;
}

} // namespace rlt_fesim_test
