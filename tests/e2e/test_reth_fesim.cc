// Redundant-Ethernet bundles on the board's kernel, driven with
// build/tools/rtsock while a simulated forwarding engine reports the
// member links: the bundle is made on the pseudo card, its members bind
// through their member families, and only members of the chassis its
// redundancy state (item 198) names count. This board is one chassis
// (FPCs 0 to 7 are chassis 1: both members are there), so no hold ever starts here.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace reth_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

const std::vector<std::string> MEMBERS = { "ge-0/0/1", "ge-0/0/2" };
constexpr long long GIG = 1000000000ll;

struct RethFesim : ::testing::Test, wired_kernel {
	std::vector<long> dev;
	RethFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online({ "--resolve-file", requests_file() }), "");
		must({ "device", "add", "reth0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:30" });
		must({ "unit", "add", "reth0", "0" });
		for (const std::string &d : MEMBERS) {
			must({ "device", "add", d, "lladdr", "00:00:5e:00:53:04", "link", "up", "speed", std::to_string(GIG) });
			must({ "unit", "add", d, "0" });
			must({ "family", "add", d, "0", "45", "bundle", "reth0.0" });
			std::string out;
			ASSERT_EQ(rtsock_tool({ "device", "get", d }, &out), 0) << out;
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
	bool bundle_is(bool down, long long speed, std::string *out)
	{
		if (rtsock_tool({ "device", "get", "reth0" }, out) != 0)
			return false;
		long long flags = number_after(*out, "flags"), s = number_after(*out, "speed");
		return flags >= 0 && ((flags & 1) != 0) == down && (s < 0 ? 0 : s) == speed;
	}
	void expect_bundle(bool down, long long speed, const std::string &what)
	{
		std::string out;
		EXPECT_TRUE(until_ms(15000, [&] { return bundle_is(down, speed, &out); }))
		    << what << ": " << out << "\n" << tail_of(k.console(), 20);
	}
	std::string id(size_t i) const { return std::to_string(dev[i]); }
	// The engine reports a member's link, and the kernel has taken it.
	void member_reports(size_t i, bool up)
	{
		ASSERT_TRUE(engine_sends({ std::string(up ? "mup 0 " : "mdown 0 ") + id(i) }));
		std::string out;
		EXPECT_TRUE(until_ms(15000, [&] {
			return rtsock_tool({ "device", "get", MEMBERS[i] }, &out) == 0 &&
			    ((number_after(out, "flags") & 1) == 0) == up;
		})) << out;
	}
};

// Both members up: without a redundancy state no member is active and the
// bundle stays down; state 1 (chassis 1) makes both count, state 2 neither,
// and a member going down leaves the bundle on the other. The device's
// information carries the group and the state.
TEST_F(RethFesim, OnlyMembersOfTheActiveChassisCount)
{
	member_reports(0, true);
	member_reports(1, true);
	expect_bundle(true, 0, "no redundancy state yet");

	must({ "device", "change", "reth0", "tlv", "197:05000000" });
	must({ "device", "change", "reth0", "tlv", "198:01000000" });
	expect_bundle(false, 2 * GIG, "chassis 1 active");
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "get", "reth0" }, &out), 0) << out;
	EXPECT_EQ(number_after(out, "reth-group"), 5) << out;
	EXPECT_EQ(number_after(out, "reth-state"), 1) << out;
	// The bundle unit, with no group of its own, reads the bundle's.
	ASSERT_EQ(rtsock_tool({ "unit", "get", "reth0", "0" }, &out), 0) << out;
	EXPECT_EQ(number_after(out, "reth-group"), 5) << out;
	EXPECT_EQ(number_after(out, "reth-state"), 1) << out;
	ASSERT_EQ(rtsock_tool({ "unit", "get", MEMBERS[0], "0" }, &out), 0) << out;
	EXPECT_EQ(out.find("reth-group"), std::string::npos) << out;

	member_reports(0, false);
	expect_bundle(false, GIG, "one member down");
	member_reports(0, true);
	expect_bundle(false, 2 * GIG, "back up: active again");

	must({ "device", "change", "reth0", "tlv", "198:02000000" });
	expect_bundle(true, 0, "chassis 2 active, no member there");
	ASSERT_EQ(rtsock_tool({ "device", "get", "reth0" }, &out), 0) << out;
	EXPECT_EQ(number_after(out, "reth-state"), 2) << out;

	// A state the bundle does not know leaves every member inactive.
	must({ "device", "change", "reth0", "tlv", "198:01000000" });
	expect_bundle(false, 2 * GIG, "chassis 1 again");
	must({ "device", "change", "reth0", "tlv", "198:07000000" });
	expect_bundle(true, 0, "unknown state");
	EXPECT_NE(k.console().find("reth0 reth_state is unknown (7)"), std::string::npos) << tail_of(k.console(), 20);
}

// A member that leaves on a single-chassis cluster goes at once (no hold):
// the bundle runs on the other, and a member that joins later is active
// by the state the bundle already has. A plain bundle takes no redundancy
// items into its information.
TEST_F(RethFesim, MembersLeaveAndJoinWithoutAHold)
{
	must({ "device", "change", "reth0", "tlv", "198:01000000" });
	member_reports(0, true);
	member_reports(1, true);
	expect_bundle(false, 2 * GIG, "both active");
	must({ "family", "delete", MEMBERS[1], "0", "45" });
	expect_bundle(false, GIG, "one left");
	must({ "family", "delete", MEMBERS[0], "0", "45" });
	expect_bundle(true, 0, "none left");
	must({ "family", "add", MEMBERS[0], "0", "45", "bundle", "reth0.0" });
	expect_bundle(false, GIG, "joined again");

	must({ "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10" });
	must({ "device", "change", "ae0", "tlv", "198:01000000" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "get", "ae0" }, &out), 0) << out;
	EXPECT_EQ(out.find("reth-state"), std::string::npos) << out;
	must({ "device", "delete", "ae0" });
}

// The bundle's LACP options item 113: mode and fast periodic rate, the
// rest 0.
std::string lacp_item(int mode)
{
	char head[9];
	snprintf(head, sizeof(head), "%02x00%02x00", mode, 2);
	return std::string("113:") + head + std::string(2 * 44, '0');
}

// A member's LACP port options (item 112) as the daemon reports them: the
// mux state and the actor state.
std::string port_options(int mux, uint8_t actor)
{
	uint8_t o[92] = {};
	o[0] = 1;            // administrative port
	o[10] = 2;           // active
	o[44] = 5;           // partner key
	o[56] = 1;           // partner port
	o[63] = actor;
	o[65] = 0x3f;
	o[68] = (uint8_t)mux;
	o[70] = 5;           // CURRENT
	char hex[3];
	std::string t = "112:";
	for (uint8_t b : o) {
		snprintf(hex, sizeof(hex), "%02x", b);
		t += hex;
	}
	return t;
}

// With LACP on, an up member of the active chassis counts only once the
// daemon reports it collecting-distributing, which makes it active; detached
// (no other chassis here, so no hold) takes it out again. A state that
// names the other chassis keeps a collecting member out.
TEST_F(RethFesim, LacpCollectingMakesMembersActive)
{
	must({ "device", "change", "reth0", "tlv", lacp_item(2) });
	must({ "device", "change", "reth0", "tlv", "198:01000000" });
	member_reports(0, true);
	member_reports(1, true);
	expect_bundle(true, 0, "up links, LACP not collecting");
	struct {
		const char *what;
		size_t member;
		int mux;
		uint8_t actor;
		bool down;
		long long speed;
	} cases[] = {
		{ "first collecting", 0, 3, 0x3f, false, GIG },
		{ "second collecting", 1, 3, 0x3f, false, 2 * GIG },
		{ "first detached", 0, 0, 0x07, false, GIG },
		{ "second detached", 1, 0, 0x07, true, 0 },
		{ "first collecting again", 0, 3, 0x3f, false, GIG },
	};
	for (const auto &c : cases) {
		must({ "device", "change", MEMBERS[c.member], "tlv", port_options(c.mux, c.actor) });
		expect_bundle(c.down, c.speed, c.what);
	}
	must({ "device", "change", "reth0", "tlv", "198:02000000" });
	expect_bundle(true, 0, "chassis 2 active");
	must({ "device", "change", MEMBERS[1], "tlv", port_options(3, 0x3f) });
	expect_bundle(true, 0, "a chassis-1 member collecting under state 2");
	must({ "device", "change", "reth0", "tlv", "198:01000000" });
	expect_bundle(false, 2 * GIG, "both collecting, chassis 1 again");
}

} // namespace reth_fesim_test
