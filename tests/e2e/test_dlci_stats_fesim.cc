// A multipoint Frame Relay unit's DLCI counters as a daemon reads them
// with build/tools/rtsock while four simulated engines count them: each
// read asks every engine again and shows their sum; a clear keeps what the
// engines said as the baseline; DLCIs whose counters the engines do not
// keep ask nothing; an engine that never answers leaves the last sums.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/stats_fesim.h"

namespace {

using namespace statse2e;

struct DlciStatsFesim : ::testing::Test, stats_fesim {
	void SetUp() override { ASSERT_EQ(up(), ""); }

	// Four engines; demux0 with Frame Relay; unit 1 multipoint with peers
	// over DLCI 16 and 18, unit 2 point-to-point on DLCI 22.
	void start(const std::vector<std::string> &extra = {})
	{
		ASSERT_NO_FATAL_FAILURE(engines_up(extra));
		ASSERT_EQ(rtsock({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", "5" }), 0);
		ASSERT_EQ(rtsock({ "unit", "add", "demux0", "1", "flags", "0x40" }), 0);
		ASSERT_EQ(rtsock({ "unit", "add", "demux0", "2", "flags", "0x10", "dlci", "0461" }), 0);
		std::string out;
		ASSERT_EQ(rtsock({ "unit", "get", "demux0", "1" }, &out), 0);
		const std::string u1 = std::to_string(word(out, "index"));
		ASSERT_EQ(rtsock({ "family", "add", "demux0", "1", "inet" }), 0);
		ASSERT_EQ(rtsock({ "address", "add", "demux0", "1", "inet", "192.0.2.1/24" }), 0);
		for (const char *p : { "192.0.2.5/32 0401", "192.0.2.7/32 0421" }) {
			std::string host(p, strchr(p, ' ')), dlci(strchr(p, ' ') + 1);
			ASSERT_EQ(rtsock({ "route", "add", host, "ifl", u1, "rt-type", "9", "dlci", dlci }), 0);
		}
		// Every engine holds the units and their DLCIs.
		ASSERT_TRUE(until_ms(15000, [&] {
			out = fe.state();
			size_t n = 0;
			for (size_t at = out.find("\"IFD ioctl\""); at != std::string::npos; at = out.find("\"IFD ioctl\"", at + 1))
				n++;
			return n >= 12;
		})) << out;
	}
	int circuit(const std::string &op, const std::string &unit, const std::string &key, std::string *out)
	{
		return rtsock({ "circuit", op, "demux0", unit, key, "full" }, out);
	}
};

// Engine e counts 10 (e + 1) packets in and 5 (e + 1) out of 64 bytes on
// a DLCI for every request it answers: one answer of each of the four is
// 100 in and 50 out.
TEST_F(DlciStatsFesim, ReadsAreTheSumOfTheFourEnginesPerDlci)
{
	start();
	std::string out;
	ASSERT_EQ(circuit("get", "1", "0.16", &out), 0) << out;
	EXPECT_EQ(word(out, "input-packets"), 100) << out;
	EXPECT_EQ(word(out, "output-packets"), 50) << out;
	EXPECT_EQ(word(out, "input-bytes"), 6400) << out;
	EXPECT_EQ(word(out, "output-bytes"), 3200) << out;
	ASSERT_EQ(circuit("get", "1", "0.16", &out), 0) << out;
	EXPECT_EQ(word(out, "input-packets"), 200) << out;
	// The other DLCI of the unit counts on its own.
	ASSERT_EQ(circuit("get", "1", "0.18", &out), 0) << out;
	EXPECT_EQ(word(out, "input-packets"), 100) << out;

	// A clear reads once more and keeps that as the baseline.
	ASSERT_EQ(circuit("clear", "1", "0.16", &out), 0) << out;
	ASSERT_EQ(circuit("get", "1", "0.16", &out), 0) << out;
	EXPECT_EQ(word(out, "input-packets"), 400) << out;
	EXPECT_EQ(word(out, "baseline-input-packets"), 300) << out;

	// A point-to-point unit's DLCI keeps no counters: no engine is asked.
	const long long asked = fe.counter("if_stats_requests");
	ASSERT_EQ(circuit("get", "2", "0.22", &out), 0) << out;
	EXPECT_EQ(word(out, "input-packets"), -1) << out;
	EXPECT_EQ(fe.counter("if_stats_requests"), asked) << fe.state();
	EXPECT_NE(circuit("get", "1", "0.20", &out), 0) << out;   // no such DLCI
}

uint32_t dropped(stats_fesim &t)
{
	uint32_t v = 0, len = sizeof(v);
	return sysctl_io(t.c, "net.pfe.stats_replies_dropped", &v, &len, nullptr, 0) == 0 ? v : 0xffffffffu;
}

// Engine 1 sends each circuit reply cut short, with a stale id and naming
// the unit's other DLCI before the good one, and the good one twice: only
// one good reply counts, for its own DLCI; the rest are dropped.
TEST_F(DlciStatsFesim, SpoiledRepliesAreNotCounted)
{
	start({ "--bad-vc-replies", "1" });
	const uint32_t before = dropped(*this);
	std::string out;
	for (long long read = 1; read <= 2; read++) {
		ASSERT_EQ(circuit("get", "1", "0.16", &out), 0) << out;
		EXPECT_EQ(word(out, "input-packets"), 100 * read) << out;
		EXPECT_EQ(word(out, "output-bytes"), 3200 * read) << out;
	}
	ASSERT_EQ(circuit("get", "1", "0.18", &out), 0) << out;
	EXPECT_EQ(word(out, "input-packets"), 100) << out;
	uint32_t n = 0;
	EXPECT_TRUE(until_ms(15000, [&] { return (n = dropped(*this) - before) >= 12; })) << n;
	EXPECT_EQ(n, 12u) << k.console();
}

TEST_F(DlciStatsFesim, SilentEngineLeavesTheLastSums)
{
	start({ "--silent-engine", "2" });
	ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 2), 0);
	std::string out;
	ASSERT_EQ(circuit("get", "1", "0.16", &out), 0) << out;
	EXPECT_EQ(word(out, "input-packets"), -1) << out;   // never completed: nothing kept yet
	EXPECT_GE(fe.counter("if_stats_requests"), 1) << fe.state();   // the first engine was asked
}

} // namespace

namespace {

// A second reader of a DLCI whose read is still out joins it: the engines
// are asked once, and both readers end when it does.
TEST_F(DlciStatsFesim, ASecondReaderJoinsTheReadInFlight)
{
	start({ "--silent-engine", "3" });
	ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 10), 0);
	const long long asked = fe.counter("if_stats_requests");
	int rc[2] = { -1, -1 };
	std::string out[2];
	auto reader = [&](int i) {
		rc[i] = run_tool(std::string(BUILD_DIR) + "/tools/rtsock", k.sock,
		    { "circuit", "get", "demux0", "1", "0.16", "full" }, wires.path + "/join" + std::to_string(i), &out[i]);
	};
	std::thread first(reader, 0);
	// The second starts once the first read is out.
	EXPECT_TRUE(until_ms(15000, [&] { return fe.counter("if_stats_requests") > asked; })) << fe.state();
	std::thread second(reader, 1);
	first.join();
	second.join();
	EXPECT_EQ(rc[0], 0) << out[0];
	EXPECT_EQ(rc[1], 0) << out[1];
	EXPECT_EQ(fe.counter("if_stats_requests"), asked + 1) << fe.state();
}

} // namespace

namespace {

// Engine 1 taken offline leaves: what it had counted on the DLCI (20 in)
// stays in the sums that engines 0, 2 and 3 (80 in a read) go on adding to.
TEST_F(DlciStatsFesim, AnEngineThatLeavesKeepsItsShare)
{
	start();
	ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 2), 0);
	std::string out;
	ASSERT_EQ(circuit("get", "1", "0.16", &out), 0) << out;
	EXPECT_EQ(word(out, "input-packets"), 100) << out;
	ASSERT_EQ(rtsock({ "stats", "engine-info", "index", "1", "offline" }, &out), 0) << out;
	ASSERT_TRUE(until_ms(20000, [&] { return online_engines(fe.state()) == 3; })) << fe.state();
	// Until the kernel has given the engine up a read may still wait on it.
	long long in = -1;
	EXPECT_TRUE(until_ms(60000, [&] {
		if (circuit("get", "1", "0.16", &out) != 0)
			return false;
		in = word(out, "input-packets");
		return in > 100 && (in - 20) % 80 == 0;
	})) << out;
	EXPECT_EQ(word(out, "output-packets"), 10 + (in - 20) / 2) << out;
}

} // namespace

namespace {

// DLCIs of three- and four-octet addresses, two of each device's sharing
// the ten bits of their first two octets: each read is its own DLCI's sum
// of the four engines (the read named the circuit by those ten bits, and
// every reply was dropped for naming no circuit of the unit).
TEST_F(DlciStatsFesim, LongAddressesReadTheirOwnDlci)
{
	start();
	struct {
		const char *device;
		const char *dlcis[2];   // address octets
	} devs[] = {
		{ "demux1", { "00f0a1", "00f0a5" } },
		{ "demux2", { "00001ea1", "00001ea5" } },
	};
	const char *keys[2] = { "0.1000", "0.1001" };   // both devices' DLCIs 1000 and 1001
	std::string out;
	int ioctls = 12;
	for (const auto &d : devs) {
		ASSERT_EQ(rtsock({ "device", "add", d.device, "porttype", "107", "fpc", "255", "encaps", "5" }, &out), 0) << out;
		ASSERT_EQ(rtsock({ "unit", "add", d.device, "1", "flags", "0x40" }), 0);
		ASSERT_EQ(rtsock({ "unit", "get", d.device, "1" }, &out), 0);
		const std::string u = std::to_string(word(out, "index"));
		// room for the longer address in front of a full packet
		ASSERT_EQ(rtsock({ "family", "add", d.device, "1", "inet", "mtu", "1400" }, &out), 0) << out;
		const std::string net = d.device == std::string("demux1") ? "198.51.100." : "203.0.113.";
		ASSERT_EQ(rtsock({ "address", "add", d.device, "1", "inet", net + "1/24" }), 0);
		for (int i = 0; i < 2; i++)
			ASSERT_EQ(rtsock({ "route", "add", net + std::to_string(5 + i) + "/32", "ifl", u, "rt-type", "9", "dlci",
			              d.dlcis[i] }, &out),
			    0)
			    << d.dlcis[i] << ": " << out;
		ioctls += 8;
	}
	ASSERT_TRUE(until_ms(15000, [&] {
		out = fe.state();
		int n = 0;
		for (size_t at = out.find("\"IFD ioctl\""); at != std::string::npos; at = out.find("\"IFD ioctl\"", at + 1))
			n++;
		return n >= ioctls;
	})) << out;
	const uint32_t before = dropped(*this);
	for (const auto &d : devs) {
		for (int read = 1; read <= 2; read++) {
			ASSERT_EQ(rtsock({ "circuit", "get", d.device, "1", keys[0], "full" }, &out), 0) << out;
			EXPECT_EQ(word(out, "input-packets"), 100 * read) << d.device << ": " << out;
			EXPECT_EQ(word(out, "output-bytes"), 3200 * read) << out;
		}
		ASSERT_EQ(rtsock({ "circuit", "get", d.device, "1", keys[1], "full" }, &out), 0) << out;
		EXPECT_EQ(word(out, "input-packets"), 100) << d.device << ": " << out;
	}
	EXPECT_EQ(dropped(*this), before);
}

} // namespace
