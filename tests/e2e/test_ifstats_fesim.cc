// Interface statistics a daemon reads with build/tools/rtsock while four
// simulated forwarding engines count a port's traffic: the totals are the
// engines' sum, the device's are cached for a second, and an engine that
// never answers times the device read out.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/stats_fesim.h"

namespace {

using namespace statse2e;

// What every Ethernet port's read ends with: its MAC counters, current and
// at the last clear, its information word and its record.
const std::string GE_TLVS = "35:668,6:96,36:668,7:96,5:12,34:780";
// An Ethernet port with queues: its MAC counters, its queue-level TLVs
// (each current block, then its baseline), then its record.
std::string ge_tlvs(const std::string &queues) { return "35:668,6:96,36:668,7:96," + queues + ",5:12,34:780"; }

struct IfStatsFesim : ::testing::Test, stats_fesim {
	void SetUp() override { ASSERT_EQ(up(), ""); }

	// Four engines online, holding a port and its unit.
	void start(const std::vector<std::string> &extra = {})
	{
		ASSERT_NO_FATAL_FAILURE(engines_up(extra));
		ASSERT_EQ(rtsock({ "device", "add", "et-0/0/0", "lladdr", "00:00:5e:00:53:21", "link", "up" }), 0);
		ASSERT_NO_FATAL_FAILURE(unit_on_engines("et-0/0/0"));
	}
	// Unit 0 of the port (its first unit) added and held by the four engines.
	void unit_on_engines(const std::string &port)
	{
		ASSERT_EQ(rtsock({ "unit", "add", port, "0" }), 0);
		ASSERT_NO_FATAL_FAILURE(engines_hold_unit());
	}
	// The engines up with engine 1 doing what the fesim option says, then a
	// read of the port and of its unit, each the four engines' sums
	// (whatever engine 1 sent besides); the drop count before the reads.
	void reads_with_engine_1(const std::string &option, int *dropped)
	{
		ASSERT_NO_FATAL_FAILURE(start({ option, "1" }));
		*dropped = sysctl_int(c, "net.pfe.stats_replies_dropped");
		ASSERT_GE(*dropped, 0);
		std::string out;
		ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/0" }, &out), 0) << out;
		EXPECT_EQ(word(out, "in-packets"), 100) << out;
		ASSERT_EQ(rtsock({ "stats", "unit", "et-0/0/0", "0" }, &out), 0) << out;
		EXPECT_EQ(word(out, "in-packets"), 100) << out;
		EXPECT_EQ(word(out, "out-bytes"), 50 * 64) << out;
	}
	// Every one of the four engines was sent the unit.
	void engines_hold_unit()
	{
		std::string s;
		ASSERT_TRUE(until_ms(10000, [&] {
			s = fe.state();
			size_t n = 0;
			for (size_t at = s.find("\"IFL add\""); at != std::string::npos; at = s.find("\"IFL add\"", at + 1))
				n++;
			return n >= 4;
		})) << s;
	}
};

// Engine e counts 10 (e + 1) packets in and 5 (e + 1) out of 64 bytes each
// for every request it answers: one answer of each of the four is 100 in.
TEST_F(IfStatsFesim, ReadsAreTheSumOfTheFourEngines)
{
	start();
	// Cached for a minute, so the second read finds the cache however
	// slowly the machine runs.
	ASSERT_EQ(set_u32(c, "net.pfe.d_stats_agging_tsecs", 600), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 100) << out;
	EXPECT_EQ(word(out, "out-packets"), 50) << out;
	EXPECT_EQ(word(out, "in-bytes"), 6400) << out;
	EXPECT_EQ(word(out, "in-mcast"), 10) << out;
	EXPECT_NE(out.find(" kernel-copy 0 "), std::string::npos) << out;
	// At once again: the cached totals, no engine asked.
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 100) << out;
	EXPECT_EQ(fe.counter("if_stats_requests"), 1) << fe.state();   // the first engine's
	// Past the ageing time every engine is asked again.
	ASSERT_EQ(set_u32(c, "net.pfe.d_stats_agging_tsecs", 0), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 200) << out;

	// The unit's counters are its own, asked every time.
	for (long long want : { 100, 200 }) {
		ASSERT_EQ(rtsock({ "stats", "unit", "et-0/0/0", "0" }, &out), 0) << out;
		EXPECT_EQ(word(out, "in-packets"), want) << out;
		EXPECT_EQ(word(out, "out-bytes"), want / 2 * 64) << out;
	}
}

// A clear is a baseline, not a change of the counters: a read after it
// carries the engines' totals as before and, beside them, the totals as
// they stood at the clear; the daemon's difference is what came since.
// Engines that are replaced keep their counts in the totals, so neither
// the device's nor the unit's totals ever fall below their baseline.
TEST_F(IfStatsFesim, ClearIsABaselineBesideTotalsThatNeverFall)
{
	start();
	ASSERT_EQ(set_u32(c, "net.pfe.d_stats_agging_tsecs", 0), 0);
	struct obj {
		std::vector<std::string> read;
	} objs[] = { { { "stats", "device", "et-0/0/0" } }, { { "stats", "unit", "et-0/0/0", "0" } } };
	std::string out;
	for (const obj &o : objs) {
		ASSERT_EQ(rtsock(o.read, &out), 0) << out;
		EXPECT_EQ(word(out, "in-packets"), 100) << out;
		EXPECT_EQ(word(out, "clear-in-packets"), -1) << out;   // no clear yet
		std::vector<std::string> clear = o.read;
		clear.push_back("clear");
		ASSERT_EQ(rtsock(clear, &out), 0) << out;
	}
	// Each read is one more period of every engine's traffic.
	for (const obj &o : objs) {
		std::this_thread::sleep_for(std::chrono::milliseconds(150));
		ASSERT_EQ(rtsock(o.read, &out), 0) << out;
		EXPECT_EQ(word(out, "in-packets"), 200) << out;
		EXPECT_EQ(word(out, "out-bytes"), 100 * 64) << out;
		EXPECT_EQ(word(out, "clear-in-packets"), 100) << out;
		EXPECT_EQ(word(out, "clear-out-bytes"), 50 * 64) << out;
	}
	// Four new engines, counting from zero, in place of the four.
	fe.stop();
	ASSERT_NO_FATAL_FAILURE(engines_up());
	ASSERT_NO_FATAL_FAILURE(engines_hold_unit());
	for (const obj &o : objs) {
		std::this_thread::sleep_for(std::chrono::milliseconds(150));
		ASSERT_EQ(rtsock(o.read, &out), 0) << out;
		EXPECT_EQ(word(out, "in-packets"), 300) << out;
		EXPECT_EQ(word(out, "clear-in-packets"), 100) << out;
	}
}

TEST_F(IfStatsFesim, SilentEngineTimesTheDeviceReadOut)
{
	start({ "--silent-engine", "2" });
	ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 2), 0);
	std::string out;
	EXPECT_NE(rtsock({ "stats", "device", "et-0/0/0" }, &out), 0) << out;
	EXPECT_NE(out.find("Operation timed out"), std::string::npos) << out;
	// A unit read goes on with what was published: nothing yet.
	ASSERT_EQ(rtsock({ "stats", "unit", "et-0/0/0", "0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 0) << out;
}

// Engine 1 answers every device and unit read twice: first with the id
// of a read that has ended, then properly; with a device read it also
// sends a virtual path's reply of that ended read. The late replies count
// nowhere but among the dropped, are no error of the engine's and leave
// no error in the log; the reads are the four engines' sums as always.
TEST_F(IfStatsFesim, RepliesToEndedReadsAreDroppedQuietly)
{
	int dropped;
	ASSERT_NO_FATAL_FAILURE(reads_with_engine_1("--late-if-replies", &dropped));
	// The device's late copy and path reply, the unit's late copy.
	EXPECT_TRUE(until_ms(10000, [&] { return sysctl_int(c, "net.pfe.stats_replies_dropped") == dropped + 3; }))
	    << sysctl_int(c, "net.pfe.stats_replies_dropped") - dropped;
	std::string con = k.console();
	EXPECT_EQ(con.find("no such request"), std::string::npos) << con;
	EXPECT_EQ(con.find("pfe_peer_msg_handler error"), std::string::npos) << con;
}

// Engine 1 sends each device and unit reply cut short of its fixed part
// and naming an object that is not there before the good one, all with the
// read's id: neither counts, the reads are the four engines' sums, and the
// short ones are among the dropped.
TEST_F(IfStatsFesim, ShortRepliesAndRepliesForAbsentObjectsAreNotCounted)
{
	int dropped;
	ASSERT_NO_FATAL_FAILURE(reads_with_engine_1("--bad-if-replies", &dropped));
	EXPECT_TRUE(until_ms(10000, [&] { return sysctl_int(c, "net.pfe.stats_replies_dropped") >= dropped + 2; }))
	    << sysctl_int(c, "net.pfe.stats_replies_dropped") - dropped;
	EXPECT_EQ(k.console().find("panic"), std::string::npos) << k.console();
}

// A unit deleted while its read waits for an engine that never answers:
// the reader is told the unit is gone, and the kernel serves the next read
// of the port as ever.
TEST_F(IfStatsFesim, AUnitDeletedWhileItsReadWaitsEndsTheRead)
{
	start({ "--silent-engine", "2" });
	ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 8), 0);
	std::string read_out;
	int read_rc = 0;
	std::thread reader([&] {
		read_rc = run_tool(std::string(BUILD_DIR) + "/tools/rtsock", k.sock, { "stats", "unit", "et-0/0/0", "0" },
		    wires.path + "/reader.out", &read_out);
	});
	// The read is out once the engines were asked (the count is the
	// first engine's).
	EXPECT_TRUE(until_ms(10000, [&] { return fe.counter("if_stats_requests") >= 1; })) << fe.state();
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	std::string out;
	EXPECT_EQ(rtsock({ "unit", "delete", "et-0/0/0", "0" }, &out), 0) << out;
	reader.join();
	EXPECT_NE(read_rc, 0) << read_out;
	EXPECT_NE(read_out.find("No such file or directory"), std::string::npos) << read_out;
	ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 2), 0);
	EXPECT_NE(rtsock({ "stats", "device", "et-0/0/0" }, &out), 0) << out;
	EXPECT_NE(out.find("Operation timed out"), std::string::npos) << out;
}

// The state byte of a device statistics reply is the device's state bit
// (0x100 of its device-specific flags), which engines then find in the
// device's configuration: after a read whose replies say 1, engines that
// come new are sent the device with the bit set.
TEST_F(IfStatsFesim, DeviceStateOfTheRepliesReachesTheEngines)
{
	start({ "--stats-state", "1" });
	std::string out;
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/0" }, &out), 0) << out;
	const std::string idx = " index=" + std::to_string(word(out, "index")) + " ";
	// The device-specific flags of each configuration the engines were sent.
	auto spec_flags = [&] {
		std::vector<std::string> v;
		std::string s = fe.state();
		for (size_t at = s.find("\"IFD config\""); at != std::string::npos; at = s.find("\"IFD config\"", at + 1)) {
			std::string rec = s.substr(at, s.find('\n', at) - at);
			size_t hex = rec.find(" hex=");
			if (rec.find(idx) != std::string::npos && hex != std::string::npos)
				v.push_back(rec.substr(hex + 5 + 2 * 156, 8));
		}
		return v;
	};
	std::vector<std::string> v;
	ASSERT_TRUE(until_ms(10000, [&] { return (v = spec_flags()).size() >= 4; })) << fe.state();
	EXPECT_EQ(v, std::vector<std::string>(4, "00000000"));
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/0" }, &out), 0) << out;
	// Four engines come in place of the four.
	fe.stop();
	ASSERT_NO_FATAL_FAILURE(engines_up());
	ASSERT_TRUE(until_ms(20000, [&] { return (v = spec_flags()).size() >= 4; })) << fe.state();
	EXPECT_EQ(v, std::vector<std::string>(4, "00000100"));
}

// The port's unit as a VPLS port: its index.
long long vpls_port(stats_fesim &t)
{
	std::string out;
	if (t.rtsock({ "table", "add", "vpls-s", "af", "50" }, &out) != 0 ||
	    t.rtsock({ "table", "get", "vpls-s", "af", "50" }, &out) != 0)
		return -1;
	long long tid = stats_fesim::word(out, "id");
	if (tid < 0 || t.rtsock({ "family", "add", "et-0/0/0", "0", "50", "table", std::to_string(tid) }, &out) != 0 ||
	    t.rtsock({ "unit", "get", "et-0/0/0", "0" }, &out) != 0)
		return -1;
	return stats_fesim::word(out, "index");
}

// A VPLS port's family counters are the four engines' sums: engine e
// counts 10 (e + 1) packets in and 5 (e + 1) out of 64 bytes for every
// request it answers; every read asks them again.
TEST_F(IfStatsFesim, VplsFamilyCountersAreTheEnginesSum)
{
	start();
	long long ifl = vpls_port(*this);
	ASSERT_GT(ifl, 0) << k.console();
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "family", std::to_string(ifl), "50", "kind", "pfe" }, &out), 0) << out;
	EXPECT_EQ(word(out, "f2"), 100) << out;
	EXPECT_EQ(word(out, "f3"), 50) << out;
	EXPECT_EQ(word(out, "f0"), 6400) << out;
	EXPECT_EQ(word(out, "f7"), 0 + 1 + 1 + 2) << out;   // each engine's tenth of its packets out
	EXPECT_EQ(word(out, "valid"), 3) << out;
	ASSERT_EQ(rtsock({ "stats", "family", std::to_string(ifl), "50", "kind", "pfe" }, &out), 0) << out;
	EXPECT_EQ(word(out, "f2"), 200) << out;
}

// Behind the counters a VPLS family's read carries the family's learning
// limit, its learnt count and its MAC-flush sequence; a joined or second
// read carries them again, as the family now holds them.
TEST_F(IfStatsFesim, VplsFamilyReadCarriesItsLearningCounters)
{
	start();
	std::string out;
	ASSERT_EQ(rtsock({ "table", "add", "vpls-s", "af", "50" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "table", "get", "vpls-s", "af", "50" }, &out), 0) << out;
	const std::string tid = std::to_string(word(out, "id"));
	ASSERT_EQ(rtsock({ "family", "add", "et-0/0/0", "0", "50", "table", tid, "item", "161=7", "item", "162=3" }, &out),
	    0) << out;
	ASSERT_EQ(rtsock({ "unit", "get", "et-0/0/0", "0" }, &out), 0) << out;
	const std::string ifl = std::to_string(word(out, "index"));
	ASSERT_EQ(rtsock({ "stats", "family", ifl, "50", "kind", "pfe" }, &out), 0) << out;
	EXPECT_EQ(word(out, "var"), 16) << out;
	EXPECT_EQ(word(out, "max-learn"), 7) << out;
	EXPECT_EQ(word(out, "learnt"), 0) << out;
	EXPECT_EQ(word(out, "flush-seq"), 3) << out;
	EXPECT_EQ(word(out, "f2"), 100) << out;
	ASSERT_EQ(rtsock({ "family", "change", "et-0/0/0", "0", "50", "table", tid, "item", "161=9" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "stats", "family", ifl, "50", "kind", "pfe" }, &out), 0) << out;
	EXPECT_EQ(word(out, "max-learn"), 9) << out;
	EXPECT_EQ(word(out, "f2"), 200) << out;
}

// The engines keep every statistics request they are sent: the dump
// names each, shows its object and request id, and its body byte for
// byte as the requests' layouts give them (device: index, id, 0, 0; unit:
// index, 0, id; VPLS family: unit, table, id, 0). Every engine holding the
// port is asked once per read.
TEST_F(IfStatsFesim, EnginesDumpEachStatisticsRequest)
{
	start();
	long long ifl = vpls_port(*this);
	ASSERT_GT(ifl, 0) << k.console();
	std::string out;
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/0" }, &out), 0) << out;
	const long long dev = word(out, "index");
	ASSERT_EQ(rtsock({ "table", "get", "vpls-s", "af", "50" }, &out), 0) << out;
	const long long table = word(out, "id");
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/0" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "stats", "unit", "et-0/0/0", "0" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "stats", "family", std::to_string(ifl), "50", "kind", "pfe" }, &out), 0) << out;
	auto hex = [](std::initializer_list<std::pair<long long, int>> words) {
		std::string h;
		char b[9];
		for (auto [v, width] : words) {
			snprintf(b, sizeof(b), width == 4 ? "%08llx" : "%04llx", v);
			h += b;
		}
		return h;
	};
	struct {
		const char *name, *key;
		long long object;
		std::function<std::string(long long id)> body;
	} reqs[] = {
		{ "\"IFD stats\" len 12", "index", dev, [&](long long id) { return hex({ { dev, 4 }, { id, 2 }, { 0, 2 }, { 0, 4 } }); } },
		{ "\"IFL stats\" len 8", "index", ifl, [&](long long id) { return hex({ { ifl, 4 }, { 0, 2 }, { id, 2 } }); } },
		{ "\"IFF vpls family stats\" len 12", "unit", ifl,
		    [&](long long id) { return hex({ { ifl, 4 }, { table, 4 }, { id, 2 }, { 0, 2 } }); } },
	};
	// A field of a dump line: " key=value".
	auto field = [](const std::string &rec, const std::string &key) {
		size_t at = rec.find(" " + key + "=");
		if (at == std::string::npos)
			return std::string();
		size_t from = at + key.size() + 2;
		return rec.substr(from, rec.find(' ', from) - from);
	};
	const std::string s = fe.state();
	for (const auto &q : reqs) {
		int seen = 0;
		for (size_t at = s.find(q.name); at != std::string::npos; at = s.find(q.name, at + 1)) {
			std::string rec = s.substr(at, s.find('\n', at) - at);
			EXPECT_EQ(field(rec, q.key), std::to_string(q.object)) << rec;
			const std::string id_text = field(rec, "id");
			long long id = id_text.empty() ? 0 : std::stoll(id_text);
			EXPECT_GT(id, 0) << rec;
			EXPECT_NE(rec.find(" hex=" + q.body(id)), std::string::npos) << rec;
			seen++;
		}
		EXPECT_EQ(seen, 4) << q.name << "\n" << s;
	}
}

// A family read that times out answers with what the engines that did
// answer counted.
TEST_F(IfStatsFesim, SilentEngineTimesTheFamilyReadOut)
{
	start({ "--silent-engine", "1" });
	ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 2), 0);
	long long ifl = vpls_port(*this);
	ASSERT_GT(ifl, 0) << k.console();
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "family", std::to_string(ifl), "50", "kind", "pfe" }, &out), 0) << out;
	EXPECT_EQ(word(out, "f2"), 100 - 20) << out;
	EXPECT_EQ(word(out, "f3"), 50 - 10) << out;
}

} // namespace

namespace {

// The counters 1 and 2 the four engines report for queue q (0-based) of
// one answer each: engine e counts 5 (e + 1) packets out, (q + 1) times
// that in the queue, 64 bytes each.
std::string queue_sums(int queues, int answers)
{
	std::string s;
	for (int q = 0; q < queues; q++) {
		long long c1 = 50LL * (q + 1) * answers;
		s += (q ? "," : "") + std::to_string(c1) + "/" + std::to_string(64 * c1);
	}
	return s;
}

std::string field(const std::string &out, const std::string &key)
{
	size_t at = out.find(" " + key + " ");
	if (at == std::string::npos)
		return "";
	at += key.size() + 2;
	return out.substr(at, out.find(' ', at) - at);
}

} // namespace

// A port configured with ten queues: a daemon's read of all its counters
// asks every engine for its B-chip and queue counters too (ten queues come
// in slices of eight and two), and the reply carries them as TLVs summed
// over the four engines; a traffic read asks for none of them.
TEST_F(IfStatsFesim, QueueCountersAreTheEnginesSum)
{
	ASSERT_NO_FATAL_FAILURE(engines_up());
	std::string out;
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/1", "lladdr", "00:00:5e:00:53:22", "link", "up", "queues", "10" },
	              &out),
	    0)
	    << out;
	// The port's reply tells its queue count back.
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/1" }, &out), 0) << out;
	EXPECT_EQ(word(out, "queues"), 10) << out;
	ASSERT_NO_FATAL_FAILURE(unit_on_engines("et-0/0/1"));
	ASSERT_EQ(set_u32(c, "net.pfe.d_stats_agging_tsecs", 0), 0);
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/1" }, &out), 0) << out;
	// 16 + 248 x 10 bytes of egress queues and the 28-byte LSI block, each
	// behind its 4-byte TLV head, then the Ethernet port's own record.
	EXPECT_EQ(field(out, "tlvs"), ge_tlvs("110:2500,111:2500,154:32,155:32")) << out;
	EXPECT_EQ(field(out, "q110"), queue_sums(10, 1)) << out;
	EXPECT_EQ(word(out, "in-packets"), 100) << out;
	// B-chip, queue and IFD stats requests reached the first engine.
	EXPECT_EQ(fe.counter("if_stats_requests"), 3) << fe.state();
	// Every read starts again from zero: the engines' second answers, not
	// the first and second added up.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/1" }, &out), 0) << out;
	EXPECT_EQ(field(out, "q110"), queue_sums(10, 2)) << out;
	EXPECT_EQ(field(out, "q111"), queue_sums(10, 0)) << out;   // no clear yet
	EXPECT_EQ(fe.counter("if_stats_requests"), 6) << fe.state();
	// A clear makes the queue counters last read the baseline.
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/1", "clear" }, &out), 0) << out;
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/1" }, &out), 0) << out;
	EXPECT_EQ(field(out, "q110"), queue_sums(10, 3)) << out;
	EXPECT_EQ(field(out, "q111"), queue_sums(10, 2)) << out;
	EXPECT_EQ(fe.counter("if_stats_requests"), 9) << fe.state();

	// A traffic read carries no queue counters and asks for none.
	long long before = fe.counter("if_stats_requests");
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/1", "kind", "traffic" }, &out), 0) << out;
	EXPECT_EQ(field(out, "q110"), "") << out;
	EXPECT_EQ(fe.counter("if_stats_requests"), before + 1) << fe.state();
}

// A port's queue count is bounded by what one read of it can carry: the
// most is taken and read whole, one more (or 65,535, which had every read
// of the port refused and its counters take megabytes) is refused before
// the device is made.
TEST_F(IfStatsFesim, QueueCountsAreBounded)
{
	ASSERT_NO_FATAL_FAILURE(engines_up());
	const uint32_t most = sysabi::RTS_IFD_MAX_QUEUES;
	std::string out;
	auto add = [&](uint32_t n) {
		return rtsock({ "device", "add", "et-0/0/2", "lladdr", "00:00:5e:00:53:23", "link", "up", "queues",
		                  std::to_string(n) },
		    &out);
	};
	for (uint32_t n : { most + 1, 65535u }) {
		EXPECT_NE(add(n), 0) << n << ": " << out;
		EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
		EXPECT_NE(rtsock({ "device", "get", "et-0/0/2" }, &out), 0) << out;
	}
	ASSERT_EQ(add(most), 0) << out;
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/2" }, &out), 0) << out;
	EXPECT_EQ(word(out, "queues"), (long long)most) << out;
	ASSERT_NO_FATAL_FAILURE(unit_on_engines("et-0/0/2"));
	ASSERT_EQ(set_u32(c, "net.pfe.d_stats_agging_tsecs", 0), 0);
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/2" }, &out), 0) << out;
	const std::string q = std::to_string(4 + 16 + 248 * most);
	EXPECT_EQ(field(out, "tlvs"), ge_tlvs("110:" + q + ",111:" + q + ",154:32,155:32")) << out;
	EXPECT_EQ(field(out, "q110"), queue_sums((int)most, 1)) << out;
}

// A port without queues is asked for its traffic alone (and its Ethernet
// information), and its reply carries the port's own record only.
TEST_F(IfStatsFesim, PortWithoutQueuesCarriesNoQueueCounters)
{
	start();
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 100) << out;
	EXPECT_EQ(field(out, "tlvs"), GE_TLVS) << out;
	EXPECT_EQ(fe.counter("if_stats_requests"), 1) << fe.state();
}

// A unit whose family names a layer-2 policer asks every engine for its
// policer counters beside its traffic ("IFL Layer2 policer stats", keyed by
// the unit), and the read carries the policer block; a unit without one
// asks nothing of the kind and carries none.
TEST_F(IfStatsFesim, AUnitWithALayer2PolicerReadsItsPolicerCounters)
{
	start();
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "unit", "et-0/0/0", "0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 100) << out;
	EXPECT_NE(out.find("policers 0,0"), std::string::npos) << out;
	EXPECT_EQ(fe.state().find("\"IFL Layer2 policer stats\""), std::string::npos) << fe.state();

	ASSERT_EQ(rtsock({ "family", "add", "et-0/0/0", "0", "inet", "filter", "3=5" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "unit", "get", "et-0/0/0", "0" }, &out), 0) << out;
	const long long ifl = word(out, "index");
	ASSERT_EQ(rtsock({ "stats", "unit", "et-0/0/0", "0" }, &out), 0) << out;
	EXPECT_EQ(word(out, "in-packets"), 200) << out;
	EXPECT_EQ(out.find("policers 0,0"), std::string::npos) << out;
	const std::string s = fe.state();
	int seen = 0;
	for (size_t at = s.find("\"IFL Layer2 policer stats\""); at != std::string::npos;
	     at = s.find("\"IFL Layer2 policer stats\"", at + 1)) {
		std::string rec = s.substr(at, s.find('\n', at) - at);
		EXPECT_NE(rec.find(" index=" + std::to_string(ifl) + " "), std::string::npos) << rec;
		seen++;
	}
	EXPECT_EQ(seen, 4) << s;
}

namespace {

// The TLV types of a read, in order.
std::string tlv_types(const std::string &tlvs)
{
	std::string out;
	size_t at = 0;
	while (at < tlvs.size()) {
		size_t colon = tlvs.find(':', at), comma = tlvs.find(',', at);
		if (!out.empty())
			out += ",";
		out += tlvs.substr(at, colon - at);
		if (comma == std::string::npos)
			break;
		at = comma + 1;
	}
	return out;
}

} // namespace

// The queue flags of a port's media record name the queue blocks its
// engines count: chassis (0x100), ingress (0x4), remaining (0x40) and
// output queues (0x200) each go in every read beside their baselines, and
// the device's reply tells the flags back. A port made with a parent takes
// the parent's queues and flags; an unknown parent, output queues without
// queues, or blocks that no read could carry are refused before anything
// is made.
TEST_F(IfStatsFesim, QueueFlagsAddTheirBlocksToTheRead)
{
	ASSERT_NO_FATAL_FAILURE(engines_up());
	std::string out;
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/3", "lladdr", "00:00:5e:00:53:24", "link", "up", "queues", "4",
		      "queue-flags", "0x344" },
	              &out),
	    0)
	    << out;
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/3" }, &out), 0) << out;
	EXPECT_EQ(word(out, "queues"), 4) << out;
	EXPECT_EQ(word(out, "queue-flags"), 0x344) << out;
	const long long parent = word(out, "index");
	ASSERT_NO_FATAL_FAILURE(unit_on_engines("et-0/0/3"));
	ASSERT_EQ(set_u32(c, "net.pfe.d_stats_agging_tsecs", 0), 0);
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/3" }, &out), 0) << out;
	const std::string q = std::to_string(4 + 16 + 248 * 4), voq = std::to_string(4 + 8 + 2112 * 4);
	EXPECT_EQ(field(out, "tlvs"),
	    ge_tlvs("110:" + q + ",111:" + q + ",119:" + q + ",120:" + q + ",204:" + q + ",205:" + q + ",171:" + q +
		",172:" + q + ",211:" + q + ",212:" + q + ",381:" + voq + ",382:" + voq + ",154:32,155:32"))
	    << out;

	// A port on the first takes its queues and flags, whatever its own say.
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/4", "lladdr", "00:00:5e:00:53:25", "parent", std::to_string(parent),
		      "queues", "2" },
	              &out),
	    0)
	    << out;
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/4" }, &out), 0) << out;
	EXPECT_EQ(word(out, "parent"), parent) << out;
	EXPECT_EQ(word(out, "queues"), 4) << out;
	EXPECT_EQ(word(out, "queue-flags"), 0x344) << out;
	// The parent goes only after the port on it.
	EXPECT_NE(rtsock({ "device", "delete", "et-0/0/3" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "device", "delete", "et-0/0/4" }, &out), 0) << out;

	const std::vector<std::vector<std::string>> refused = {
		{ "device", "add", "et-0/0/5", "lladdr", "00:00:5e:00:53:26", "parent", "4000" },
		{ "device", "add", "et-0/0/5", "lladdr", "00:00:5e:00:53:26", "queue-flags", "0x200" },
		{ "device", "add", "et-0/0/5", "lladdr", "00:00:5e:00:53:26", "queues", "13", "queue-flags", "0x200" },
	};
	for (const auto &r : refused) {
		EXPECT_NE(rtsock(r, &out), 0) << r[5] << " " << r[6] << ": " << out;
		EXPECT_NE(rtsock({ "device", "get", "et-0/0/5" }, &out), 0) << out;
	}
	// Twelve output queues still fit a read.
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/5", "lladdr", "00:00:5e:00:53:26", "link", "up", "queues", "12",
		      "queue-flags", "0x200" },
	              &out),
	    0)
	    << out;
	ASSERT_NO_FATAL_FAILURE(unit_on_engines("et-0/0/5"));
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/5" }, &out), 0) << out;
	EXPECT_EQ(tlv_types(field(out, "tlvs")), "35,6,36,7,110,111,381,382,154,155,5,34") << out;
}
