// Link protection of an aggregated-Ethernet bundle on the board's kernel,
// driven as a daemon and a forwarding engine drive it: the daemon names a
// member primary or backup (or puts it in a subgroup) in its member
// family, turns protection on in the bundle's options item and asks for
// switch and revert; the engine reports the member links. Only the active
// member, or the members of the active subgroup, count for the bundle:
// its speed is theirs, and each member's engine hears whether it is
// active (attribute 128 of its Ethernet download).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace agg_linkprotect_test {

using namespace tnpe2e;
using namespace fesime2e;

constexpr long long GIG = 1000000000ll;

struct AggLinkProtectFesim : ::testing::Test, wired_kernel {
	std::vector<std::string> names;
	std::vector<long> dev;
	AggLinkProtectFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(set_u32(c, "kern.configured_log_level", 7), 0);
		ASSERT_EQ(one_engine_online({"--resolve-file", requests_file()}), "");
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
	void bundle(const std::vector<std::string> &extra)
	{
		std::vector<std::string> cmd = {"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr",
			"00:00:5e:00:53:10"};
		cmd.insert(cmd.end(), extra.begin(), extra.end());
		must(cmd);
		must({"unit", "add", "ae0", "0"});
		must({"family", "add", "ae0", "0", "inet"});
	}
	// A member port whose family carries the given link-protection options.
	void member(const std::string &d, const std::vector<std::string> &lp)
	{
		// Its configuration items (opts) let its Ethernet attributes go down.
		must({"device", "add", d, "lladdr", "00:00:5e:00:53:04", "link", "up", "speed", std::to_string(GIG), "opts",
		    "101=0"});
		must({"unit", "add", d, "0"});
		std::vector<std::string> cmd = {"family", "add", d, "0", "45", "bundle", "ae0.0"};
		cmd.insert(cmd.end(), lp.begin(), lp.end());
		must(cmd);
		std::string out;
		ASSERT_EQ(rtsock_tool({"device", "get", d}, &out), 0) << out;
		names.push_back(d);
		dev.push_back(number_after(out, "index"));
		ASSERT_GT(dev.back(), 0) << out;
	}
	bool speed_is(long long want, std::string *out)
	{
		if (rtsock_tool({"device", "get", "ae0"}, out) != 0)
			return false;
		const long long flags = number_after(*out, "flags"), speed = number_after(*out, "speed");
		return flags >= 0 && (want == 0 ? (flags & 1) != 0 : (flags & 1) == 0 && speed == want);
	}
	void expect_speed(long long want, const std::string &why)
	{
		std::string out;
		EXPECT_TRUE(until_ms(15000, [&] { return speed_is(want, &out); }))
		    << why << ": " << out << "\n" << tail_of(k.console(), 30);
	}
	static size_t count_of(const std::string &text, const std::string &part)
	{
		size_t n = 0;
		for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
			n++;
		return n;
	}
	// The engine reports a member's link; the kernel took it once the
	// bundle logged it (the next report would overwrite the engine's
	// request file).
	void link(const std::string &what, size_t i) { links(what, {i}); }
	void links(const std::string &what, const std::vector<size_t> &which)
	{
		for (size_t i : which) {
			const std::string seen = "received for interface " + names[i] + ",";
			const size_t before = count_of(k.console(), seen);
			ASSERT_TRUE(engine_sends({what + " 0 " + std::to_string(dev[i])}));
			ASSERT_TRUE(until_ms(15000, [&] { return count_of(k.console(), seen) > before; }))
			    << what << " " << names[i] << "\n" << tail_of(k.console(), 20);
		}
	}
	// The pair machine's line for a member's event reaching a state.
	bool logged(const std::string &member, const std::string &event, const std::string &state, int ms = 15000)
	{
		return until_ms(ms, [&] {
			const std::string log = k.console();
			for (size_t at = log.find("ifd " + member + " (P "); at != std::string::npos;
			     at = log.find("ifd " + member + " (P ", at + 1)) {
				const std::string line = log.substr(at, log.find('\n', log.find('\n', at) + 1) - at);
				if (line.find("event " + event + ",") != std::string::npos &&
				    line.find("new_state " + state) != std::string::npos)
					return true;
			}
			return false;
		});
	}
	// What the member's engine last heard of its activity.
	std::string active_flag(size_t i)
	{
		auto v = lines_with(fe.state(), {"\"Ether set boolean\"", "index=" + std::to_string(dev[i]) + " ", " attribute=128 "});
		return v.empty() ? "" : v.back().find(" value=1") != std::string::npos ? "1" : "0";
	}
	void expect_active_flags(const std::string &a, const std::string &b, const std::string &why)
	{
		EXPECT_TRUE(until_ms(15000, [&] { return active_flag(0) == a && active_flag(1) == b; }))
		    << why << ": " << active_flag(0) << active_flag(1) << "\n" << fe.state();
	}
};

// The primary comes up first and is active at once; the backup coming up
// adds nothing to the bundle. The active primary going down hands over to
// the backup in the same event, and coming back changes nothing until the
// daemon reverts; a switch moves it over again, and a second switch does
// not fit the state.
TEST_F(AggLinkProtectFesim, PrimaryAndBackupTakeTurns)
{
	bundle({"lp-options", "1"});
	member("ge-0/0/1", {"lp-role", "1"});
	member("ge-0/0/2", {"lp-role", "2"});
	link("mup", 0);
	EXPECT_TRUE(logged(names[0], "AE_CIFD_UP", "LINK_PROT_STATE_PRIMARY_ACTIVE")) << tail_of(k.console(), 30);
	expect_speed(GIG, "primary up");
	link("mup", 1);
	expect_speed(GIG, "backup up beside the active primary");
	expect_active_flags("1", "0", "primary active");

	link("mdown", 0);
	EXPECT_TRUE(logged(names[0], "AE_CIFD_DOWN", "LINK_PROT_STATE_BACKUP_ACTIVE")) << tail_of(k.console(), 30);
	expect_speed(GIG, "the backup carries");
	expect_active_flags("0", "1", "backup active");
	link("mup", 0);
	expect_speed(GIG, "primary back, backup still active");
	expect_active_flags("0", "1", "no revert yet");

	must({"device", "change", "ae0", "lp-cmd", "2"});
	EXPECT_TRUE(logged(names[1], "AE_REQUEST_REVERT", "LINK_PROT_STATE_PRIMARY_ACTIVE")) << tail_of(k.console(), 30);
	expect_active_flags("1", "0", "reverted");
	// A revert needs the backup active.
	std::string out;
	EXPECT_NE(rtsock_tool({"device", "change", "ae0", "lp-cmd", "2"}, &out), 0) << out;
	must({"device", "change", "ae0", "lp-cmd", "1"});
	EXPECT_TRUE(logged(names[0], "AE_REQUEST_REVERT", "LINK_PROT_STATE_BACKUP_ACTIVE")) << tail_of(k.console(), 30);
	expect_active_flags("0", "1", "switched");
	EXPECT_NE(rtsock_tool({"device", "change", "ae0", "lp-cmd", "1"}, &out), 0) << out;
	EXPECT_TRUE(until_ms(10000, [&] {
		return k.console().find("Error, requesting cmd SWITCH state is LINK_PROT_STATE_BACKUP_ACTIVE") != std::string::npos;
	})) << tail_of(k.console(), 30);
	expect_speed(GIG, "one member carries throughout");

	// The bundle's information tells its parent options, and its primary
	// and backup while protection is on; micro-BFD off is its fixed part.
	ASSERT_EQ(rtsock_tool({"device", "get", "ae0"}, &out), 0) << out;
	EXPECT_EQ(number_after(out, "parent-link-protect"), 1) << out;
	EXPECT_NE(out.find(" lp-primary ge-0/0/1 "), std::string::npos) << out;
	EXPECT_NE(out.find(" lp-backup ge-0/0/2 "), std::string::npos) << out;
	EXPECT_GT(number_after(out, "lp-state"), 0) << out;
	EXPECT_EQ(number_after(out, "mbfd-item"), 56) << out;

	// Protection off: both members count.
	must({"device", "change", "ae0", "lp-options", "0"});
	expect_speed(2 * GIG, "protection off");
	ASSERT_EQ(rtsock_tool({"device", "get", "ae0"}, &out), 0) << out;
	EXPECT_EQ(number_after(out, "parent-link-protect"), 0) << out;
	EXPECT_EQ(out.find(" lp-primary "), std::string::npos) << out;
}

// A backup that comes up alone waits for the primary for the active time,
// then carries the bundle by itself.
TEST_F(AggLinkProtectFesim, ALoneBackupCarriesAfterTheActiveTime)
{
	bundle({"lp-options", "1"});
	member("ge-0/0/1", {"lp-role", "1"});
	member("ge-0/0/2", {"lp-role", "2"});
	link("mup", 1);
	EXPECT_TRUE(logged(names[1], "AE_CIFD_UP", "LINK_PROT_STATE_WAIT_FOR_PRIMARY")) << tail_of(k.console(), 30);
	std::string out;
	EXPECT_TRUE(speed_is(0, &out)) << "the backup waits: " << out;
	EXPECT_TRUE(logged(names[1], "AE_CIFD_UP", "LINK_PROT_STATE_BACKUP_ACTIVE", 40000)) << tail_of(k.console(), 30);
	EXPECT_NE(k.console().find("Timer expired on ae0"), std::string::npos) << tail_of(k.console(), 30);
	expect_speed(GIG, "the backup after the active time");
	expect_active_flags("0", "1", "backup active");
}

// With the backup treatment "down" the inactive member is held down, its
// own up reports notwithstanding, and let go when it takes over; protection
// switched off releases it.
TEST_F(AggLinkProtectFesim, ABackupHeldDownIsReleasedWhenItTakesOver)
{
	bundle({"lp-options", "1", "lp-backup", "2"});
	member("ge-0/0/1", {"lp-role", "1"});
	member("ge-0/0/2", {"lp-role", "2"});
	link("mup", 0);
	expect_speed(GIG, "primary up");
	link("mup", 1);
	auto down = [&](size_t i) {
		std::string out;
		return rtsock_tool({"device", "get", names[i]}, &out) == 0 && (number_after(out, "flags") & 0x3) != 0;
	};
	EXPECT_TRUE(until_ms(15000, [&] { return down(1); })) << tail_of(k.console(), 30);
	EXPECT_NE(k.console().find("down knob set for bkp, mark link down for ifd=" + names[1]), std::string::npos);
	link("mup", 1);   // the engine says up again: still held
	EXPECT_TRUE(until_ms(5000, [&] { return k.console().find("DCD Up received for ifd=" + names[1]) != std::string::npos; }));
	EXPECT_TRUE(down(1));

	link("mdown", 0);
	EXPECT_TRUE(logged(names[0], "AE_CIFD_DOWN", "LINK_PROT_STATE_BACKUP_ACTIVE")) << tail_of(k.console(), 30);
	EXPECT_TRUE(until_ms(15000, [&] { return !down(1); })) << tail_of(k.console(), 30);
	expect_speed(GIG, "the released backup carries");
	link("mup", 0);
	EXPECT_TRUE(until_ms(15000, [&] { return down(0); })) << "the primary is now the held one";
	must({"device", "change", "ae0", "lp-options", "0"});
	EXPECT_TRUE(until_ms(15000, [&] { return !down(0); })) << tail_of(k.console(), 30);
	expect_speed(2 * GIG, "protection off");
}

// Subgroups: of a primary and a backup subgroup the primary is active
// while it has the minimum links, or while the backup has none; every
// member of the active subgroup carries.
TEST_F(AggLinkProtectFesim, TheActiveSubgroupFollowsItsUpLinks)
{
	bundle({"min-links", "2", "lp-options", "1,sg-a:1,sg-b:2"});
	member("ge-0/0/1", {"lp-subgroup", "sg-a:10"});
	member("ge-0/0/2", {"lp-subgroup", "sg-a:10"});
	member("ge-0/0/3", {"lp-subgroup", "sg-b:10"});
	member("ge-0/0/4", {"lp-subgroup", "sg-b:10"});
	link("mup", 0);
	link("mup", 2);
	expect_speed(0, "one up link in each: the primary with too few");
	link("mup", 3);
	expect_speed(2 * GIG, "the backup has the minimum links");
	EXPECT_TRUE(until_ms(10000, [&] {
		return k.console().find("AE link-protection active subgroup for interface ae0 changed from sg-a to sg-b") !=
		    std::string::npos;
	})) << tail_of(k.console(), 30);
	link("mup", 1);
	EXPECT_TRUE(until_ms(15000, [&] {
		return k.console().find("AE link-protection active subgroup for interface ae0 changed from sg-b to sg-a") !=
		    std::string::npos;
	})) << tail_of(k.console(), 30);
	expect_speed(2 * GIG, "back on the primary");
	EXPECT_TRUE(until_ms(15000, [&] { return active_flag(0) == "1" && active_flag(1) == "1"; })) << fe.state();
	link("mdown", 0);
	EXPECT_TRUE(until_ms(15000, [&] {
		return k.console().find("Delete link from AE link-protection subgrp, ifd name: " + names[0] + " Sub_grp: sg-a") !=
		    std::string::npos;
	})) << tail_of(k.console(), 30);
	expect_speed(2 * GIG, "the backup again");
}

// Untyped subgroups with as many up links: the lighter one is chosen.
TEST_F(AggLinkProtectFesim, UntypedSubgroupsChooseTheLighter)
{
	bundle({"lp-options", "1,heavy,light"});
	member("ge-0/0/1", {"lp-subgroup", "heavy:30"});
	member("ge-0/0/2", {"lp-subgroup", "light:20"});
	links("mup", {0, 1});
	EXPECT_TRUE(until_ms(15000, [&] { return active_flag(0) == "0" && active_flag(1) == "1"; }))
	    << fe.state() << tail_of(k.console(), 30);
	expect_speed(GIG, "one subgroup carries");
}

// LACP turned on under link protection starts the pair over: the daemon's
// LACP has not let the members carry yet, so none is active.
TEST_F(AggLinkProtectFesim, LacpTurnedOnStartsThePairOver)
{
	bundle({"lp-options", "1"});
	member("ge-0/0/1", {"lp-role", "1"});
	member("ge-0/0/2", {"lp-role", "2"});
	links("mup", {0, 1});
	expect_speed(GIG, "primary active");
	must({"device", "change", "ae0", "tlv", "113:02000200" + std::string(2 * 44, '0')});
	EXPECT_TRUE(until_ms(10000, [&] {
		return k.console().find("update_child_link_status agg_ifd->aeifd_lacp.options.mode is 2") != std::string::npos;
	})) << tail_of(k.console(), 30);
	EXPECT_TRUE(logged(names[0], "AE_CIFD_DOWN", "LINK_PROT_STATE_WAIT_FOR_PRIMARY")) << tail_of(k.console(), 30);
	expect_speed(0, "no member carries under LACP yet");
	expect_active_flags("0", "0", "none active");
}

} // namespace agg_linkprotect_test
