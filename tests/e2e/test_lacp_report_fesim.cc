// The LACP daemon's reports of bundle members on the board's kernel: with
// LACP on (the bundle's LACP options item) a member that is up carries the
// bundle only once the daemon reports it collecting-distributing through
// the port's LACP options (item 112), attached (standing by) and detached
// take it out again, and a report that leaves the link changes to the
// caller (flag 0x04) moves nothing. With LACP off the members carry as
// soon as they are up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace lacp_report_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

constexpr unsigned long long GIG = 1000000000ull;

// A bundle option item 113: mode and periodic rate (host order), the
// fast-failover byte (12), the rest 0.
std::string lacp_item(int mode, int fast_failover = 0)
{
	char head[9], ff[3];
	snprintf(head, sizeof(head), "%02x00%02x00", mode, 2);
	snprintf(ff, sizeof(ff), "%02x", fast_failover);
	return std::string("113:") + head + std::string(2 * 8, '0') + ff + std::string(2 * 35, '0');
}

// A member's LACP port options as the daemon reports it.
std::string port_options(int mux, uint8_t actor, uint16_t flags)
{
	uint8_t o[92] = {};
	o[0] = 1;            // administrative port
	o[8] = (uint8_t)flags;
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

// A bundle's micro-BFD item 366: the 56-byte fixed part (byte 0 on), the
// first vector's bit count and the three lengths as given, the variable
// parts (zeros) packed after it; extra cuts the item's tail short.
std::string bfd_item(int on, uint16_t bits1 = 0, uint32_t len1 = 0, uint32_t len2 = 0, uint32_t len3 = 0,
    uint32_t have = UINT32_MAX)
{
	std::vector<uint8_t> b(56, 0);
	b[0] = (uint8_t)on;
	b[20] = (uint8_t)bits1, b[21] = (uint8_t)(bits1 >> 8);
	auto put32 = [&](size_t at, uint32_t v) {
		for (int i = 0; i < 4; i++)
			b[at + i] = (uint8_t)(v >> (8 * i));
	};
	put32(28, len1), put32(40, len2), put32(52, len3);
	b.resize(56 + std::min<uint64_t>((uint64_t)len1 + len2 + len3, have), 0);
	std::string t = "366:";
	char hex[3];
	for (uint8_t v : b) {
		snprintf(hex, sizeof(hex), "%02x", v);
		t += hex;
	}
	return t;
}

struct LacpReportFesim : ::testing::Test, wired_kernel {
	long dev = -1;
	LacpReportFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(set_u32(c, "kern.configured_log_level", 7), 0);   // the members' log lines on the console
		ASSERT_EQ(one_engine_online({"--resolve-file", requests_file()}), "");
		must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
		must({"unit", "add", "ae0", "0"});
		must({"family", "add", "ae0", "0", "inet"});
	}
	// with_opts: the port has configuration items, so its Ethernet
	// attributes go to the engine.
	void member(bool lacp, int fast_failover = 0, bool with_opts = false)
	{
		if (lacp)
			must({"device", "change", "ae0", "tlv", lacp_item(2, fast_failover)});
		std::vector<std::string> add = {"device", "add", "ge-0/0/1", "lladdr", "00:00:5e:00:53:04", "link", "up", "speed",
			std::to_string(GIG)};
		if (with_opts)
			add.insert(add.end(), {"opts", "101=0"});
		must(add);
		must({"unit", "add", "ge-0/0/1", "0"});
		must({"family", "add", "ge-0/0/1", "0", "45", "bundle", "ae0.0"});
		std::string out;
		ASSERT_EQ(rtsock_tool({"device", "get", "ge-0/0/1"}, &out), 0) << out;
		size_t at = out.find(" index ");
		dev = at == std::string::npos ? -1 : strtol(out.c_str() + at + 7, nullptr, 10);
		ASSERT_GT(dev, 0) << out;
		ASSERT_TRUE(engine_sends({"mup 0 " + std::to_string(dev)}));
	}
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
	}
	bool bundle_up(std::string *out)
	{
		if (rtsock_tool({"device", "get", "ae0"}, out) != 0)
			return false;
		size_t at = out->find(" flags ");
		return at != std::string::npos && (strtoul(out->c_str() + at + 7, nullptr, 0) & 1) == 0;
	}
	// The bundle's speed as its device reads (0 when it shows none, -1
	// when it cannot be read).
	long long speed(std::string *out)
	{
		if (rtsock_tool({"device", "get", "ae0"}, out) != 0)
			return -1;
		size_t at = out->find(" speed ");
		return at == std::string::npos ? 0 : strtoll(out->c_str() + at + 7, nullptr, 10);
	}
	// The bundle's state once it has settled on want (false when it never did).
	bool settles(bool want, std::string *out)
	{
		return until_ms(10000, [&] { return bundle_up(out) == want; });
	}
};

TEST_F(LacpReportFesim, WithoutLacpAnUpMemberCarries)
{
	ASSERT_NO_FATAL_FAILURE(member(false));
	std::string out;
	EXPECT_TRUE(settles(true, &out)) << out;
}

TEST_F(LacpReportFesim, DaemonReportsMoveTheBundle)
{
	ASSERT_NO_FATAL_FAILURE(member(true));
	std::string out;
	// The link report has been taken, and still the bundle waits for LACP.
	ASSERT_TRUE(until_ms(10000, [&] {
		std::string log = k.console();
		return log.find("MUP received for interface ge-0/0/1, member of ae0") != std::string::npos;
	})) << tail_of(k.console(), 20);
	EXPECT_FALSE(bundle_up(&out)) << out;
	struct {
		const char *what;
		int mux;
		uint8_t actor;
		uint16_t flags;
		bool up;
	} cases[] = {
		{"collecting-distributing", 3, 0x3f, 0, true},
		{"attached: standing by", 2, 0x0f, 0, false},
		{"collecting-distributing again", 3, 0x3f, 0, true},
		{"detached", 0, 0x07, 0, false},
		{"collecting-distributing, the links left to the caller", 3, 0x3f, 0x04, false},
	};
	for (const auto &c : cases) {
		must({"device", "change", "ge-0/0/1", "tlv", port_options(c.mux, c.actor, c.flags)});
		EXPECT_TRUE(settles(c.up, &out)) << c.what << ": " << out;
	}
	std::string log = k.console();
	EXPECT_NE(log.find("KERN_LACP_INTF_STATE_CHANGE: ae0: cifd ge-0/0/1 - CD state - ready to carry traffic"),
	    std::string::npos) << tail_of(log, 30);
	EXPECT_NE(log.find("KERN_LACP_INTF_STATE_CHANGE: ae0: cifd ge-0/0/1 - ATTACHED state - acting as standby link"),
	    std::string::npos);
	EXPECT_NE(log.find("KERN_LACP_INTF_STATE_CHANGE: ae0: cifd ge-0/0/1 - DETACHED state - will not carry traffic"),
	    std::string::npos);
}

// Micro-BFD on a bundle: a member up when the configuration comes starts
// up (counts); the engine's DOWN takes it out and UP brings it back; a
// state other than those two from an engine is refused; removing the
// configuration lets the member count on its link alone.
TEST_F(LacpReportFesim, MicroBfdStatesMoveTheBundle)
{
	ASSERT_NO_FATAL_FAILURE(member(false));
	std::string out;
	ASSERT_TRUE(settles(true, &out)) << out;
	must({"device", "change", "ae0", "tlv", bfd_item(1, 16, 2, 4, 3)});
	EXPECT_TRUE(settles(true, &out)) << "starting up counts: " << out;
	struct {
		const char *what, *state;
		bool taken, up;
	} cases[] = {
		{"down", "02", true, false},
		{"up", "01", true, true},
		{"an engine's initial state", "10", false, true},
		{"down again", "02", true, false},
	};
	for (const auto &c : cases) {
		int rc = rtsock_tool({"device", "change", "ge-0/0/1", "tlv", std::string("367:") + c.state}, &out);
		EXPECT_EQ(rc == 0, c.taken) << c.what << ": " << out;
		EXPECT_TRUE(settles(c.up, &out)) << c.what << ": " << out;
	}
	must({"device", "change", "ae0", "tlv", bfd_item(0)});
	EXPECT_TRUE(settles(true, &out)) << "without micro-BFD: " << out;
}

// A member whose link goes down while micro-BFD runs starts its session
// again: its link coming back does not bring the bundle up, the engine's
// UP does.
TEST_F(LacpReportFesim, MicroBfdSessionRestartsAfterTheLinkWentDown)
{
	ASSERT_NO_FATAL_FAILURE(member(false));
	std::string out;
	ASSERT_TRUE(settles(true, &out)) << out;
	must({"device", "change", "ae0", "tlv", bfd_item(1)});
	must({"device", "change", "ge-0/0/1", "tlv", "367:01"});
	ASSERT_TRUE(settles(true, &out)) << out;
	ASSERT_TRUE(engine_sends({"mdown 0 " + std::to_string(dev)}));
	ASSERT_TRUE(settles(false, &out)) << out;
	ASSERT_TRUE(engine_sends({"mup 0 " + std::to_string(dev)}));
	ASSERT_TRUE(until_ms(10000, [&] {
		return k.console().find("MUP received for interface ge-0/0/1, member of ae0") != k.console().rfind("MUP received for interface ge-0/0/1, member of ae0");
	})) << tail_of(k.console(), 20);
	EXPECT_FALSE(until_ms(2000, [&] { return bundle_up(&out); })) << "the link alone: " << out;
	must({"device", "change", "ge-0/0/1", "tlv", "367:01"});
	EXPECT_TRUE(settles(true, &out)) << out;
}

// With LACP on, a member not yet collecting when micro-BFD is configured
// starts down: collecting alone does not bring the bundle up, its session
// coming up does. Items whose parts run past them are refused.
TEST_F(LacpReportFesim, MicroBfdWaitsForTheSessionAndItsItemIsChecked)
{
	ASSERT_NO_FATAL_FAILURE(member(true));
	std::string out;
	struct {
		const char *what;
		std::string item;
	} bad[] = {
		{"first part past the item", bfd_item(1, 0, 8, 0, 0, 4)},
		{"third part past the item", bfd_item(1, 0, 0, 0, 64, 63)},
		{"lengths that wrap", bfd_item(1, 0, 0xffffffffu, 2, 0, 0)},
		{"bits beyond the first vector", bfd_item(1, 17, 2)},
		{"shorter than the fixed part", "366:01000000"},
	};
	for (const auto &b : bad)
		EXPECT_NE(rtsock_tool({"device", "change", "ae0", "tlv", b.item}, &out), 0) << b.what;
	must({"device", "change", "ae0", "tlv", bfd_item(1)});
	must({"device", "change", "ge-0/0/1", "tlv", port_options(3, 0x3f, 0)});
	EXPECT_TRUE(settles(false, &out)) << "collecting, the session not up: " << out;
	must({"device", "change", "ge-0/0/1", "tlv", "367:01"});
	EXPECT_TRUE(settles(true, &out)) << out;
}

// A bundle delete refused while the bundle has units keeps its members'
// LACP: the daemon's next report still moves the bundle.
TEST_F(LacpReportFesim, ARefusedBundleDeleteKeepsItsMembersLacp)
{
	ASSERT_NO_FATAL_FAILURE(member(true));
	ASSERT_TRUE(until_ms(10000, [&] {
		return k.console().find("MUP received for interface ge-0/0/1, member of ae0") != std::string::npos;
	})) << tail_of(k.console(), 20);
	std::string out;
	EXPECT_NE(rtsock_tool({"device", "delete", "ae0"}, &out), 0) << "a bundle with units: " << out;
	must({"device", "change", "ge-0/0/1", "tlv", port_options(3, 0x3f, 0)});
	EXPECT_TRUE(settles(true, &out)) << out << "\n" << tail_of(k.console(), 20);
}

// With fast failover a member that leaves collecting-distributing for
// attached is held out of the bundle until the engine has heard of it,
// then stands by and counts again; without, attached takes it out (above).
TEST_F(LacpReportFesim, FastFailoverHoldsAStandbyUntilTheEngineHeard)
{
	ASSERT_NO_FATAL_FAILURE(member(true, 1));
	ASSERT_TRUE(until_ms(10000, [&] {
		return k.console().find("MUP received for interface ge-0/0/1, member of ae0") != std::string::npos;
	})) << tail_of(k.console(), 20);
	std::string out;
	must({"device", "change", "ge-0/0/1", "tlv", port_options(3, 0x3f, 0)});
	EXPECT_TRUE(settles(true, &out)) << out;
	must({"device", "change", "ge-0/0/1", "tlv", port_options(2, 0x0f, 0)});
	EXPECT_TRUE(until_ms(15000, [&] {
		return k.console().find("if_pfe_ae_prepare_fast_failover: cifd ge-0/0/1 acked by all") != std::string::npos;
	})) << tail_of(k.console(), 30);
	EXPECT_TRUE(settles(true, &out)) << "the standby counts once the engine heard: " << out;
	// A standby keeps the bundle up but carries nothing: no speed.
	EXPECT_EQ(speed(&out), 0) << out;
	must({"device", "change", "ge-0/0/1", "tlv", port_options(3, 0x3f, 0)});
	EXPECT_TRUE(until_ms(10000, [&] { return speed(&out) == (long long)GIG; })) << "collecting again: " << out;
	// Detached takes it out for good.
	must({"device", "change", "ge-0/0/1", "tlv", port_options(0, 0x07, 0)});
	EXPECT_TRUE(settles(false, &out)) << out;
}

// Fast failover switched on and off while the member stands by: the
// member's engine hears its LACP-off setting (attribute 120) follow.
TEST_F(LacpReportFesim, SwitchingFastFailoverReachesAStandbysEngine)
{
	ASSERT_NO_FATAL_FAILURE(member(true, 0, true));
	ASSERT_TRUE(until_ms(10000, [&] {
		return k.console().find("MUP received for interface ge-0/0/1, member of ae0") != std::string::npos;
	})) << tail_of(k.console(), 20);
	must({"device", "change", "ge-0/0/1", "tlv", port_options(2, 0x0f, 0)});
	auto attr120 = [&] {
		auto v = lines_with(fe.state(), {"\"Ether set boolean\"", "index=" + std::to_string(dev) + " ", " attribute=120 "});
		return v.empty() ? std::string() : v.back().find(" value=1") != std::string::npos ? "1" : "0";
	};
	// The bundle's member weights as the engine last heard them.
	std::string out;
	ASSERT_EQ(rtsock_tool({"device", "get", "ae0"}, &out), 0) << out;
	const size_t at = out.find(" index ");
	const std::string ae = at == std::string::npos ? "?" : std::to_string(strtol(out.c_str() + at + 7, nullptr, 10));
	auto weights = [&] { return lines_with(fe.state(), {"\"IFD member weights\"", "index=" + ae + " "}); };
	for (int ff : {1, 0, 1}) {
		const size_t sent = weights().size();
		must({"device", "change", "ae0", "tlv", lacp_item(2, ff)});
		EXPECT_TRUE(until_ms(15000, [&] { return attr120() == std::to_string(ff); }))
		    << "fast failover " << ff << ": " << attr120() << "\n" << tail_of(k.console(), 20);
		// Fast failover off: every member weighs 1 again, and the engine
		// is told through the standby.
		if (ff == 0) {
			EXPECT_TRUE(until_ms(15000, [&] {
				auto v = weights();
				return v.size() > sent && v.back().find(" weights=" + std::to_string(dev) + ":1:64") != std::string::npos;
			})) << fe.state();
		}
	}
	EXPECT_NE(k.console().find("handle_fast_failover_status_change: ifd ge-0/0/1, old Rx 0 new Rx 1"), std::string::npos)
	    << tail_of(k.console(), 30);
}

} // namespace lacp_report_fesim_test
