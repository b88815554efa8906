// DDoS protection on build/kernel with simulated engines: the debug sysctl
// tree through the sysctl tool, its switches, and the control messages the
// engines hear of a change.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"

namespace {

using namespace fesime2e;

const std::string SYSCTL = std::string(BUILD_DIR) + "/tools/sysctl";

struct DdosFesim : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	// The tool's status; its output in *out.
	int sysctl(const std::vector<std::string> &args, std::string *out = nullptr)
	{
		return run_tool(SYSCTL, k.sock, args, wires.path + "/sysctl.out", out);
	}
	// The DDoS control records the engines hold, one line each.
	std::vector<std::string> ddos_records()
	{
		std::vector<std::string> r;
		std::istringstream in(fe.state());
		for (std::string line; std::getline(in, line);)
			if (line.find(" ddos-ctl 10/50 ") != std::string::npos)
				r.push_back(line);
		return r;
	}
};

// Only the stem before ddos.debug is on; the switches take on and off in any
// case and refuse anything else; writing a switch's other value sends one
// control message to each engine, the same value none.
TEST_F(DdosFesim, SwitchesReachEveryEngineOnce)
{
	start_fesim({ "--engines", "2" });
	ASSERT_TRUE(wait_until(20000, [&] { return fe.online() == 2; })) << fe.state();
	std::string out;
	EXPECT_NE(sysctl({ "ddos.state.re" }, &out), 0);
	ASSERT_EQ(sysctl({ "ddos.debug=on" }, &out), 0) << out;
	ASSERT_EQ(sysctl({ "-n", "ddos.state.pfe" }, &out), 0) << out;
	EXPECT_EQ(out, "on\n");
	for (const char *v : { "ON", "of", "off", "On" })
		EXPECT_EQ(sysctl({ std::string("ddos.state.re=") + v }, &out), 0) << v << ": " << out;
	EXPECT_NE(sysctl({ "ddos.state.re=yes" }, &out), 0);
	EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
	EXPECT_EQ(sysctl({ "ddos.state.pfe=on" }, &out), 0) << out;
	ASSERT_EQ(sysctl({ "ddos.state.pfe=off" }, &out), 0) << out;
	auto count = [&](const std::string &tail) {
		size_t n = 0;
		for (const std::string &l : ddos_records())
			n += l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
		return n;
	};
	ASSERT_TRUE(wait_until(20000, [&] { return count(" switch=0x2") >= 2; })) << fe.state();
	// "ON" (already on) and "off" (already off) sent nothing, nor did the
	// engines' "on"; "of" and "On" each changed the kernel's switch.
	EXPECT_EQ(count(" switch=0x1"), 2u) << fe.state();
	EXPECT_EQ(count(" switch=0x80000001"), 2u) << fe.state();
	EXPECT_EQ(count(" switch=0x80000002"), 0u) << fe.state();
	EXPECT_EQ(count(" switch=0x2"), 2u) << fe.state();
	// A policer leaf sends its parameters with the change's mask.
	ASSERT_EQ(sysctl({ "ddos.policers.dhcpv4.dis.rate=1000" }, &out), 0) << out;
	ASSERT_TRUE(wait_until(20000, [&] {
		return count(" proto=0x602 change=0x10 rate=1000 burst=500 flags=0x68") == 2;
	})) << fe.state();
}

// A statistics read that asks the engines for fresh figures waits for
// them; an engine that never answers DDoS statistics makes it time out
// (ETIMEDOUT, no reply), and a read without the refresh answers at once.
TEST_F(DdosFesim, ARefreshTheEnginesDoNotAnswerTimesOut)
{
	start_fesim({ "--engines", "1", "--no-stats" });
	ASSERT_TRUE(wait_until(20000, [&] { return fe.online() == 1; })) << fe.state();
	std::string out;
	EXPECT_NE(rtsock_tool({ "ddos", "stats", "get", "0x900", "refresh" }, &out), 0) << out;
	EXPECT_NE(out.find("timed out"), std::string::npos) << out;
	ASSERT_EQ(rtsock_tool({ "ddos", "stats", "get", "0x900" }, &out), 0) << out;
	EXPECT_NE(out.find("stats 0x900/system"), std::string::npos) << out;
	// The engine was asked: one DDoS statistics request reached it.
	EXPECT_NE(fe.state().find(" 44/7 "), std::string::npos) << fe.state();
}

// A refresh the engines answer: their records reach the system-wide
// instance and the FPCs' own; a second read within a second asks no engine,
// a read a second later asks again and takes only what grew.
TEST_F(DdosFesim, ARefreshIsAnsweredAndReusedForASecond)
{
	start_fesim({ "--engines", "2" });
	ASSERT_TRUE(wait_until(20000, [&] { return fe.online() == 2; })) << fe.state();
	// Every engine's count of DDoS statistics requests, summed.
	auto asked = [&] {
		const std::string s = fe.state(), key = "  ddos_stats_requests: ";
		long n = 0;
		for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1))
			n += std::strtol(s.c_str() + at + key.size(), nullptr, 10);
		return n;
	};
	std::string out;
	ASSERT_EQ(rtsock_tool({ "ddos", "stats", "get", "0x900", "refresh", "max", "4" }, &out), 0) << out;
	EXPECT_EQ(asked(), 2);
	EXPECT_NE(out.find("stats 0x900/system state 0x0 received 200 arrived 200 dropped 20 "), std::string::npos) << out;
	EXPECT_NE(out.find("stats 0x900/fpc0 state 0x1 received 100 "), std::string::npos) << out;
	const auto done = std::chrono::steady_clock::now();
	ASSERT_EQ(rtsock_tool({ "ddos", "stats", "get", "0x900", "refresh", "max", "4" }, &out), 0) << out;
	// (A machine too loaded to send the second read within the second
	// may have refreshed again.)
	if (std::chrono::steady_clock::now() - done < std::chrono::milliseconds(900)) {
		EXPECT_EQ(asked(), 2);
	}
	const long before = asked();
	std::this_thread::sleep_for(std::chrono::milliseconds(1300));
	ASSERT_EQ(rtsock_tool({ "ddos", "stats", "get", "0x900", "refresh", "max", "4" }, &out), 0) << out;
	EXPECT_EQ(asked(), before + 2);
	EXPECT_NE(out.find("stats 0x900/system state 0x0 received " + std::to_string((before + 2) * 100) + " arrived "),
	    std::string::npos)
	    << out;
}

} // namespace

// The monitor with --ddos sees a policer come, change and go, and the
// protocols' states from the chain; without it none of them.
TEST_F(DdosFesim, TheMonitorFollowsPoliciesWhenAsked)
{
	rtsock_tool::background mon({ "--socket", k.sock, "monitor", "--ddos" });
	rtsock_tool::background plain({ "--socket", k.sock, "monitor" });
	// The current state first: the protocols' states (ICMP among them),
	// the system-wide record, then the routing engine's, then the FPCs'.
	ASSERT_TRUE(mon.saw("add ddos states flags 0x10 scope 7 max 2 pstate 0x900/system ", 20000))
	    << rtsock_tool::slurp(mon.out);
	ASSERT_TRUE(mon.saw(" pstate 0x900/re ", 20000)) << rtsock_tool::slurp(mon.out);
	std::string out;
	ASSERT_EQ(rtsock_tool({ "ddos", "policer", "add", "0x900", "rate", "1000", "burst", "10" }, &out), 0) << out;
	ASSERT_TRUE(mon.saw("proto 0x900 rate 1000 burst 10", 15000)) << rtsock_tool::slurp(mon.out);
	ASSERT_EQ(rtsock_tool({ "ddos", "policer", "change", "0x900", "rate", "2000" }, &out), 0) << out;
	ASSERT_TRUE(mon.saw("proto 0x900 rate 2000", 15000)) << rtsock_tool::slurp(mon.out);
	ASSERT_EQ(rtsock_tool({ "ddos", "policer", "delete", "0x900" }, &out), 0) << out;
	ASSERT_TRUE(mon.saw("delete ddos policer", 15000)) << rtsock_tool::slurp(mon.out);
	EXPECT_EQ(rtsock_tool::slurp(plain.out).find("ddos"), std::string::npos) << rtsock_tool::slurp(plain.out);
}

namespace {

// Each engine hears a policer's parameters for its own FPC (type 44,
// subtype 10): added, changed and deleted with the action of the change;
// a clear of the statistics (subtype 8) and the global control (subtype 1).
TEST_F(DdosFesim, PolicersAndTheGlobalControlReachEachEnginesFpc)
{
	start_fesim({ "--engines", "2" });
	ASSERT_TRUE(wait_until(20000, [&] { return fe.online() == 2; })) << fe.state();
	auto count = [&](const std::string &kind, const std::string &part) {
		size_t n = 0;
		std::istringstream in(fe.state());
		for (std::string line; std::getline(in, line);)
			n += line.find(" " + kind + " 44/") != std::string::npos && line.find(part) != std::string::npos;
		return n;
	};
	std::string out;
	ASSERT_EQ(rtsock_tool({ "ddos", "policer", "add", "0x900", "rate", "1000", "burst", "10" }, &out), 0) << out;
	ASSERT_TRUE(wait_until(20000, [&] {
		return count("ddos-policer", "proto=0x900 action=0 ") == 2;
	})) << fe.state();
	EXPECT_EQ(count("ddos-policer", "rate=1000 burst=10 "), 2u) << fe.state();
	ASSERT_EQ(rtsock_tool({ "ddos", "policer", "change", "0x900", "rate", "2000" }, &out), 0) << out;
	ASSERT_TRUE(wait_until(20000, [&] {
		return count("ddos-policer", "proto=0x900 action=2 ") == 2;
	})) << fe.state();
	EXPECT_EQ(count("ddos-policer", "rate=2000 burst=10 "), 2u) << fe.state();
	// A setting of one FPC goes to that FPC's engine alone, once; the next
	// rate change to each engine once more.
	ASSERT_EQ(rtsock_tool({ "ddos", "policer", "change", "0x900", "fpc", "1", "50" }, &out), 0) << out;
	ASSERT_TRUE(wait_until(20000, [&] { return count("ddos-policer", "scale=50,") == 1; })) << fe.state();
	ASSERT_EQ(rtsock_tool({ "ddos", "policer", "change", "0x900", "rate", "3000" }, &out), 0) << out;
	ASSERT_TRUE(wait_until(20000, [&] { return count("ddos-policer", "rate=3000 ") == 2; })) << fe.state();
	ASSERT_EQ(rtsock_tool({ "ddos", "policer", "delete", "0x900" }, &out), 0) << out;
	ASSERT_TRUE(wait_until(20000, [&] {
		return count("ddos-policer", "proto=0x900 action=1 ") == 2;
	})) << fe.state();
	// Each change reached each engine exactly as often as it touched its FPC.
	EXPECT_EQ(count("ddos-policer", "proto=0x900 action=2 "), 5u) << fe.state();
	EXPECT_EQ(count("ddos-policer", "rate=2000 burst=10 "), 3u) << fe.state();
	// A clear of a protocol's statistics reaches every engine.
	ASSERT_EQ(rtsock_tool({ "ddos", "stats", "clear", "0x900" }, &out), 0) << out;
	ASSERT_TRUE(wait_until(20000, [&] { return count("ddos-clear", "proto=0x900 ") == 2; })) << fe.state();
	ASSERT_EQ(rtsock_tool({ "ddos", "global", "add", "value1", "80" }, &out), 0) << out;
	ASSERT_TRUE(wait_until(20000, [&] { return count("ddos-global", "action=0 ") == 2; })) << fe.state();
	EXPECT_EQ(count("ddos-global", "value0=80 "), 2u) << fe.state();
	ASSERT_EQ(rtsock_tool({ "ddos", "global", "delete" }, &out), 0) << out;
	ASSERT_TRUE(wait_until(20000, [&] {
		return count("ddos-global", "action=1 flags=0x0 state=0 value0=0 value1=0") == 2;
	})) << fe.state();
}

} // namespace

namespace {

// Every sub-request a daemon sends, on build/kernel with two engines: what
// each operation answers, and the operations each refuses.
TEST_F(DdosFesim, EveryRequestTypeAnswersOrRefusesItsOperations)
{
	start_fesim({ "--engines", "2" });
	ASSERT_TRUE(wait_until(20000, [&] { return fe.online() == 2; })) << fe.state();
	struct step {
		std::vector<std::string> args;
		bool ok;
		const char *text;   // in the output, or (ok false) the error
	};
	const step steps[] = {
		// Operations a sub-request does not take.
		{ { "groups", "get-next" }, false, "Operation not supported" },
		{ { "groups", "add" }, false, "Operation not supported" },
		{ { "global", "get-next" }, false, "Operation not supported" },
		{ { "global", "clear" }, false, "Operation not supported" },
		{ { "gstates", "get-next" }, false, "Operation not supported" },
		{ { "stats", "add", "0x900" }, false, "Operation not supported" },
		{ { "stats", "delete", "0x900" }, false, "Operation not supported" },
		{ { "states", "delete", "0x900" }, false, "Operation not supported" },
		{ { "policer", "clear", "0x900" }, false, "Operation not supported" },
		{ { "defaults", "clear", "0x900" }, false, "Operation not supported" },
		// The groups, the defaults and nothing configured.
		{ { "groups", "get" }, true, "get ddos groups scope 1 group 0:" },
		{ { "defaults", "get", "0x900" }, true, "get ddos defaults scope 4 proto 0x900 name " },
		{ { "policer", "get", "0x900" }, true, "get ddos policer scope 4" },
		{ { "policer", "delete", "0x900" }, true, "" },   // not configured: logged only
		// The global control: defaults, a value configured, back again.
		{ { "global", "get" }, true, "get ddos global scope 1 switches 0x3 ops 0x2aa value1 100 value2 100" },
		{ { "global", "add", "value1", "80" }, true, "" },
		{ { "global", "get" }, true, "switches 0x3 ops 0x26a value1 80 value2 100" },
		{ { "global", "change", "re", "off" }, true, "" },
		{ { "global", "get" }, true, "switches 0x2 ops 0x269 value1 80 value2 100" },
		{ { "global", "delete" }, true, "" },
		{ { "global", "get" }, true, "switches 0x3 ops 0x2aa value1 100 value2 100" },
		// The global states: gone after a delete until a set makes them again.
		{ { "gstates", "get" }, true, "get ddos gstates scope 1 gs-flags 0x80000000 violating 0" },
		{ { "gstates", "delete" }, true, "" },
		{ { "gstates", "get" }, false, "No such file or directory" },
		{ { "gstates", "delete" }, false, "No such file or directory" },
		{ { "gstates", "add" }, true, "" },
		{ { "gstates", "get" }, true, "gs-flags 0x80000000 violating 0 violated 0 violations 0" },
		// A policer configured reads back; the reset takes it away.
		{ { "policer", "add", "0x900", "rate", "1000" }, true, "" },
		{ { "policer", "get", "0x900" }, true, "proto 0x900 rate 1000 " },
		{ { "reset" }, true, "" },
		{ { "policer", "get", "0x900" }, true, "get ddos policer scope 4" },
		// Statistics and states read at once, cleared; a state write.
		{ { "stats", "get", "0x900" }, true, "stats 0x900/system " },
		{ { "stats", "clear", "0x900" }, true, "" },
		{ { "states", "get", "0x900" }, true, "pstate 0x900/system " },
		{ { "states", "clear", "0x900" }, true, "" },
	};
	for (const step &s : steps) {
		std::vector<std::string> args = { "ddos" };
		args.insert(args.end(), s.args.begin(), s.args.end());
		std::string out, line;
		for (const std::string &a : args)
			line += " " + a;
		const int status = rtsock_tool(args, &out);
		EXPECT_EQ(status == 0, s.ok) << line << ": " << out;
		EXPECT_NE(out.find(s.text), std::string::npos) << line << ": " << out;
	}
	// Nothing left configured: no policer record after the reset.
	std::string out;
	ASSERT_EQ(rtsock_tool({ "ddos", "policer", "get", "0x900" }, &out), 0) << out;
	EXPECT_EQ(out.find("proto 0x900"), std::string::npos) << out;
}

// A refresh sums the engines' rates into the system-wide instance; each
// FPC keeps its own.
TEST_F(DdosFesim, ARefreshSumsTheEnginesRates)
{
	start_fesim({ "--engines", "2" });
	ASSERT_TRUE(wait_until(20000, [&] { return fe.online() == 2; })) << fe.state();
	std::string out;
	ASSERT_EQ(rtsock_tool({ "ddos", "stats", "get", "0x900", "refresh", "max", "4" }, &out), 0) << out;
	EXPECT_NE(out.find("stats 0x900/system state 0x0 received 200 arrived 200 dropped 20 other 0 violations 0 rate 10 "
			   "rate-max 10"),
	    std::string::npos)
	    << out;
	EXPECT_NE(out.find("stats 0x900/fpc0 state 0x1 received 100 arrived 100 dropped 0 other 0 violations 0 rate 5 "
			   "rate-max 7"),
	    std::string::npos)
	    << out;
	EXPECT_NE(out.find("stats 0x900/fpc1 "), std::string::npos) << out;
	// The engines report their FPCs: both words say so.
	ASSERT_EQ(rtsock_tool({ "ddos", "gstates", "get" }, &out), 0) << out;
	EXPECT_NE(out.find("gs-flags 0x80000000"), std::string::npos) << out;
}

} // namespace
