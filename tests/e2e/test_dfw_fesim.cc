// Firewall filter programs reach the simulated forwarding engines of
// build/kernel-ktestdom as a daemon loads, changes and deletes them with
// build/tools/rtsock: the installed image in fragments of at most 1000
// bytes, only the last inside an ifstate record bracket, put back together
// byte for byte by every engine; an image whose target the engines' type
// does not take reaches none of them. Counters, policers and logs read
// from the engines: the engines' counts summed, their logs joined, a
// silent engine timing the read out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/dfw_image_file.h"
#include "sys/netrtsock/rt/rtsock_dfw_wire.h"
#include "sys/sys/abi/sysabi.h"
#include "tests/e2e/stats_fesim.h"
#include "tools/dfwasm/dfw_asm.h"
#include "tools/fesim/fesim_state.h"

namespace {

using namespace statse2e;
using namespace dfwasm;

struct program engine_prog;

// A filter of exactly size bytes, its target and compares as given.
std::vector<uint8_t> image_of(uint32_t size, uint8_t target, uint8_t salt)
{
	init(&engine_prog, DPH_PROTO_INET, 0, "to-engines");
	engine_prog.target = target;
	if (!fill_to(&engine_prog, size, salt))
		return {};
	return dfwfile::image_bytes(engine_prog);
}

std::string hex(const std::vector<uint8_t> &b) { return fesim::hex_of(b.data(), b.size()); }

struct DfwFesim : ::testing::Test, stats_fesim {
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_NO_FATAL_FAILURE(engines_up());
	}
	// rtsock filter OP index I image PATH; its output on failure.
	std::string filter(const std::string &op, uint32_t index, const std::vector<uint8_t> &img)
	{
		std::string out, path = dfwfile::write_bytes(img, wires.path + "/f" + std::to_string(index) + ".img");
		int rc = rtsock({ "filter", op, "index", std::to_string(index), "image", path }, &out);
		return rc == 0 && out.find("rtsock:") == std::string::npos ? "" : out;
	}
	// An engine's summary line of a key, "" when it has none.
	std::string line(int e, const std::string &key)
	{
		std::string part = engine_part(fe.state(), e), head = "  " + key + ": ";
		size_t at = part.find(head);
		if (at == std::string::npos)
			return "";
		at += head.size();
		return part.substr(at, part.find('\n', at) - at);
	}
	// Every engine holds the program whole as its line says, byte for byte.
	void expect_everywhere(uint32_t index, const std::string &want, const std::vector<uint8_t> &img)
	{
		std::string key = "program_" + std::to_string(index);
		for (int e = 0; e < 4; e++) {
			std::string got;
			EXPECT_TRUE(until_ms(10000, [&] { return (got = line(e, key)) == want; }))
			    << "engine " << e << ": " << got << "\n" << engine_part(fe.state(), e);
			EXPECT_EQ(line(e, "program_hex_" + std::to_string(index)), hex(img)) << "engine " << e;
			EXPECT_EQ(line(e, "program_fragments_refused"), "0") << engine_part(fe.state(), e);
			EXPECT_EQ(line(e, "bracket_errors"), "0") << engine_part(fe.state(), e);
		}
	}
};

TEST_F(DfwFesim, ProgramsGoInFragmentsOnlyTheLastBracketedByteForByte)
{
	std::vector<uint8_t> big = image_of(2500, 1, 6);
	ASSERT_EQ(big.size(), 2500u);
	ASSERT_EQ(filter("load", 5, big), "");
	// Each fragment: connection:number@offset+length, "b" inside the bracket.
	expect_everywhere(5, "whole 2500 subtype 1: 1:0@0+1000 1:1@1000+1000 1:2@2000+500b", big);

	// Exactly 1000 bytes: one fragment, bracketed.
	std::vector<uint8_t> one = image_of(1000, 3, 17);
	ASSERT_EQ(filter("load", 6, one), "");
	expect_everywhere(6, "whole 1000 subtype 1: 1:0@0+1000b", one);

	// A change of the first goes as a change, whole again.
	std::vector<uint8_t> changed = image_of(2104, 2, 1);
	ASSERT_EQ(filter("change", 5, changed), "");
	expect_everywhere(5, "whole 2104 subtype 3: 1:0@0+1000 1:1@1000+1000 1:2@2000+104b", changed);
}

TEST_F(DfwFesim, AnImageTheEnginesDoNotTakeReachesNoneAndDeletesFollowTheTarget)
{
	// Target 4 shares no bit with the engines' type (1 and 2), target 0
	// names no engine at all; the kernel runs both.
	ASSERT_EQ(filter("load", 7, image_of(1200, 4, 6)), "");
	ASSERT_EQ(filter("load", 8, image_of(400, 0, 6)), "");
	std::vector<uint8_t> img = image_of(400, 1, 6);
	ASSERT_EQ(filter("load", 9, img), "");
	// The chain keeps its order: once 9 is whole, 7 and 8 were passed over.
	expect_everywhere(9, "whole 400 subtype 1: 1:0@0+400b", img);
	std::string out;
	ASSERT_EQ(rtsock({ "filter", "get", "index", "7" }, &out), 0);
	EXPECT_NE(out.find("name to-engines"), std::string::npos) << out;
	for (int e = 0; e < 4; e++) {
		EXPECT_EQ(line(e, "program_7"), "") << engine_part(fe.state(), e);
		EXPECT_EQ(line(e, "program_8"), "") << engine_part(fe.state(), e);
		EXPECT_EQ(line(e, "program_fragments"), "1") << engine_part(fe.state(), e);
	}

	// Deleting 7 sends nothing either; deleting 9 reaches every engine.
	ASSERT_EQ(rtsock({ "filter", "delete", "index", "7" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "filter", "delete", "index", "9" }, &out), 0) << out;
	for (int e = 0; e < 4; e++) {
		EXPECT_TRUE(until_ms(10000, [&] { return line(e, "program_deletes") == "1" && line(e, "programs") == "0"; }))
		    << engine_part(fe.state(), e);
		EXPECT_EQ(line(e, "program_9"), "") << engine_part(fe.state(), e);
	}
}

// A filter the engines run, its counters c00..c(n-1) and a policer.
std::vector<uint8_t> counted_image(uint32_t counters, uint8_t target = 1)
{
	init(&engine_prog, DPH_PROTO_INET, 0, "counted");
	engine_prog.target = target;
	char name[16];
	for (uint32_t i = 0; i < counters; i++) {
		snprintf(name, sizeof(name), "c%02u", i);
		counter(&engine_prog, name);
	}
	struct action_spec s = act(DPA_ACCEPT, 0, DPA_COUNT | DPA_POLICE, 0);
	s.policer = policer(&engine_prog, "pol", 1000000, 100000);
	term_begin(&engine_prog);
	eq8(&engine_prog, V4_PROTO, 1);
	term_end(&engine_prog, (int)action(&engine_prog, s));
	action_word(&engine_prog, action(&engine_prog, act(DPA_ACCEPT)));
	return dfwfile::image_bytes(engine_prog);
}

// Every counter line of the tool's output, in order.
std::vector<std::string> lines_of(const std::string &out, const std::string &key)
{
	std::vector<std::string> v;
	for (size_t at = out.find(" " + key + " "); at != std::string::npos; at = out.find(" " + key + " ", at + 1)) {
		size_t b = at + key.size() + 2;
		v.push_back(out.substr(b, out.find_first_of(" \n", b) - b));
	}
	return v;
}

struct DfwFesimStats : DfwFesim {
	void load(uint32_t index, const std::vector<uint8_t> &img)
	{
		ASSERT_FALSE(img.empty());
		ASSERT_EQ(filter("load", index, img), "");
		std::string key = "program_" + std::to_string(index);
		for (int e = 0; e < 4; e++)
			ASSERT_TRUE(until_ms(10000, [&] { return line(e, key).rfind("whole", 0) == 0; }))
			    << engine_part(fe.state(), e);
	}
	int fstats(const std::vector<std::string> &words, std::string *out, const char *what = "stats")
	{
		std::vector<std::string> a = { "filter", what };
		a.insert(a.end(), words.begin(), words.end());
		return rtsock(a, out);
	}
	// Engines that have answered n requests of a kind.
	bool all_engines(const std::string &key, const std::string &want)
	{
		for (int e = 0; e < 4; e++)
			if (!until_ms(10000, [&] { return line(e, key) == want; }))
				return false;
		return true;
	}
};

// Engines on their own: the first engine's set off the others' later.
struct DfwFesimEngines : DfwFesimStats {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	void start(const std::vector<std::string> &extra)
	{
		ASSERT_NO_FATAL_FAILURE(engines_up(extra));
		ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 2), 0);
	}
};

// Engine e counts (e + 1) 100 + p packets on the counter at position p,
// 64 bytes each: the four engines' sum is 1000 + 4p.
TEST_F(DfwFesimStats, CountersAreTheEnginesSum)
{
	ASSERT_NO_FATAL_FAILURE(load(5, counted_image(12)));
	std::string out;
	ASSERT_EQ(fstats({ "get", "index", "5", "engines" }, &out), 0) << out;
	std::vector<std::string> got = lines_of(out, "counter");
	ASSERT_EQ(got.size(), 10u) << out;
	for (uint32_t p = 0; p < 10; p++) {
		char want[64];
		snprintf(want, sizeof(want), "c%02u:0:%u:%u", p, 1000 + 4 * p, 64 * (1000 + 4 * p));
		EXPECT_EQ(got[p], want) << out;
	}
	ASSERT_EQ(fstats({ "get", "index", "5", "start", "10", "engines" }, &out), 0) << out;
	EXPECT_EQ(lines_of(out, "counter"), (std::vector<std::string>{ "c10:0:1040:66560", "c11:0:1044:66816" })) << out;
	// The kernel's own counters are its own: nothing ran here.
	ASSERT_EQ(fstats({ "get", "index", "5" }, &out), 0) << out;
	EXPECT_EQ(lines_of(out, "counter")[0], "c00:0:0:0") << out;
	// A policer's three records, each kind the sum (e + 1) 10 + k.
	ASSERT_EQ(fstats({ "get", "index", "5", "policers", "three", "engines" }, &out), 0) << out;
	EXPECT_EQ(lines_of(out, "policer"), (std::vector<std::string>{ "pol:0:100:6400", "pol:1:104:6656", "pol:2:108:6912" }))
	    << out;
}

// Asked for later, the write returns at once and the same sums follow on
// the socket when every engine has answered.
TEST_F(DfwFesimStats, CountersAskedForLaterAreTheEnginesSum)
{
	ASSERT_NO_FATAL_FAILURE(load(5, counted_image(12)));
	std::string out;
	ASSERT_EQ(fstats({ "get", "index", "5", "engines" }, &out), 0) << out;
	long held = tnpe2e::malloc_counts(c)["pfestat"];
	ASSERT_EQ(fstats({ "get", "index", "5", "engines", "later" }, &out), 0) << out;
	std::vector<std::string> got = lines_of(out, "counter");
	ASSERT_EQ(got.size(), 10u) << out;
	EXPECT_EQ(got[0], "c00:0:1000:64000") << out;
	EXPECT_EQ(got[9], "c09:0:1036:66304") << out;
	EXPECT_EQ(word(out, "index"), 5) << out;
	EXPECT_EQ(out.find("incomplete"), std::string::npos) << out;
	ASSERT_EQ(fstats({ "get-next", "index", "0", "start", "10", "engines", "later" }, &out), 0) << out;
	EXPECT_EQ(lines_of(out, "counter"), (std::vector<std::string>{ "c10:0:1040:66560", "c11:0:1044:66816" })) << out;
	EXPECT_EQ(word(out, "index"), 5) << out;
	ASSERT_EQ(fstats({ "get", "index", "5", "policers", "three", "engines", "later" }, &out), 0) << out;
	EXPECT_EQ(lines_of(out, "policer"), (std::vector<std::string>{ "pol:0:100:6400", "pol:1:104:6656", "pol:2:108:6912" }))
	    << out;
	EXPECT_TRUE(all_engines("dfw_counter_gets", "4"));
	// Nothing left behind: every request ended with its answer.
	long now = 0;
	EXPECT_TRUE(until_ms(10000, [&] { return (now = tnpe2e::malloc_counts(c)["pfestat"]) == held; })) << now;
	// A filter no engine holds is unknown at once, not later.
	EXPECT_EQ(fstats({ "get", "index", "77", "engines", "later" }, &out), 1) << out;
	EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
}

// A PSA name asks the engines for its PSA counters instead: one record
// under that name, the engines' counts summed, (e + 1) 1000 + start.
TEST_F(DfwFesimStats, APsaNameReadsTheEnginesPsaCounters)
{
	ASSERT_NO_FATAL_FAILURE(load(5, counted_image(2)));
	std::string out;
	ASSERT_EQ(fstats({ "get", "index", "5", "name", "c01", "psa", "svc-psa", "start", "3", "engines" }, &out), 0)
	    << out;
	EXPECT_EQ(lines_of(out, "counter"), (std::vector<std::string>{ "svc-psa:0:10012:640768" })) << out;
	EXPECT_TRUE(all_engines("dfw_psa_gets", "1"));
	// the kernel has no PSA counters of its own: its counters answer
	ASSERT_EQ(fstats({ "get", "index", "5", "psa", "svc-psa" }, &out), 0) << out;
	EXPECT_EQ(lines_of(out, "counter").size(), 2u) << out;
	EXPECT_TRUE(all_engines("dfw_psa_gets", "1"));
}

// Clears reach the engines without awaiting a reply: one named counter,
// then every filter; the kernel's own clear reaches none.
TEST_F(DfwFesimStats, ClearsReachTheEngines)
{
	ASSERT_NO_FATAL_FAILURE(load(5, counted_image(4)));
	std::string out;
	ASSERT_EQ(fstats({ "clear", "index", "5", "name", "c02", "engines" }, &out), 0) << out;
	EXPECT_TRUE(all_engines("dfw_psa_resets", "1"));
	EXPECT_TRUE(all_engines("dfw_last_reset", "5:c02:0:0"));
	ASSERT_EQ(fstats({ "get", "index", "5", "engines" }, &out), 0) << out;
	EXPECT_EQ(lines_of(out, "counter"),
	    (std::vector<std::string>{ "c00:0:1000:64000", "c01:0:1004:64256", "c02:0:0:0", "c03:0:1012:64768" }))
	    << out;
	// Every filter: one counter reset and one PSA reset, both for all.
	ASSERT_EQ(fstats({ "clear", "engines" }, &out), 0) << out;
	EXPECT_TRUE(all_engines("dfw_psa_resets", "2"));
	EXPECT_TRUE(all_engines("dfw_last_reset", "0::1:0"));
	EXPECT_TRUE(all_engines("dfw_resets", "2"));
	// The kernel's own: nothing more to the engines.
	ASSERT_EQ(fstats({ "clear", "index", "5" }, &out), 0) << out;
	EXPECT_NE(fstats({ "clear", "index", "5", "name", "nothing" }, &out), 0) << out;
	EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
	ASSERT_EQ(fstats({ "get", "index", "5", "engines" }, &out), 0) << out;   // after the clears above
	EXPECT_TRUE(all_engines("dfw_resets", "2"));
	EXPECT_TRUE(all_engines("dfw_psa_resets", "2"));
}

// The engines' logs, engine after engine with their own times; a clear
// of the engines' logs empties them.
TEST_F(DfwFesimEngines, LogsAreEveryEnginesEntries)
{
	ASSERT_NO_FATAL_FAILURE(start({}));
	std::string out;
	ASSERT_EQ(fstats({ "get", "index", "9", "engines" }, &out, "log"), 0) << out;
	EXPECT_EQ(word(out, "entries"), 12) << out;
	std::vector<std::string> e = lines_of(out, "entry");
	ASSERT_EQ(e.size(), 12u) << out;
	std::vector<std::string> engines;
	for (const std::string &x : e) {
		EXPECT_EQ(x.substr(0, 6), "9:1:2:") << out;   // index, action, family as the engines gave them
		engines.push_back(x.substr(6, x.find(':', 6) - 6));
	}
	// Four engines' three entries each, one engine after another.
	for (size_t i = 0; i < e.size(); i++)
		EXPECT_EQ(engines[i], engines[i / 3 * 3]) << out;
	EXPECT_NE(engines[0], engines[3]) << out;
	ASSERT_EQ(fstats({ "clear", "engines" }, &out, "log"), 0) << out;
	EXPECT_TRUE(all_engines("dfw_log_clears", "1"));
	ASSERT_EQ(fstats({ "get", "engines" }, &out, "log"), 0) << out;
	EXPECT_EQ(word(out, "entries"), 0) << out;
}

// 250 entries from each of four engines are 72,000 bytes: more than one
// message holds, so the daemon gets two, the first flagged with more to come.
TEST_F(DfwFesimEngines, ALongLogReachesTheDaemonInTwoMessages)
{
	ASSERT_NO_FATAL_FAILURE(start({ "--dfw-log-entries", "250" }));
	std::string out;
	ASSERT_EQ(fstats({ "get", "engines" }, &out, "log"), 0) << out;
	std::vector<std::string> counts = lines_of(out, "entries"), frags = lines_of(out, "frag");
	ASSERT_EQ(counts.size(), 2u) << out.substr(0, 2000);
	EXPECT_EQ(std::stoi(counts[0]) + std::stoi(counts[1]), 1000) << out.substr(0, 2000);
	EXPECT_EQ(std::stoi(counts[0]), (65535 - 52) / 72) << out.substr(0, 2000);
	EXPECT_EQ(frags, (std::vector<std::string>{ "1", "2" }));
	EXPECT_EQ(lines_of(out, "entry").size(), 1000u);
}

TEST_F(DfwFesimEngines, ASilentEngineTimesTheReadOut)
{
	ASSERT_NO_FATAL_FAILURE(start({ "--silent-engine", "2" }));
	std::string out;
	EXPECT_NE(fstats({ "get", "engines" }, &out, "log"), 0) << out;
	EXPECT_NE(out.find("Operation timed out"), std::string::npos) << out;
	ASSERT_NO_FATAL_FAILURE(load(5, counted_image(3)));
	EXPECT_NE(fstats({ "get", "index", "5", "engines" }, &out), 0) << out;
	EXPECT_NE(out.find("Operation timed out"), std::string::npos) << out;
}

// A request answered later still gets its answer when an engine stays
// silent: no records, marked incomplete, once the request's time is up.
TEST_F(DfwFesimEngines, ASilentEngineStillAnswersALaterRequest)
{
	ASSERT_NO_FATAL_FAILURE(start({ "--silent-engine", "2" }));
	ASSERT_NO_FATAL_FAILURE(load(5, counted_image(3)));
	uint32_t before = 0, after = 0;
	ASSERT_EQ(tnpe2e::get(c, "net.pfe.pfestat_num_nonblocking_timeo", before), 0);
	std::string out;
	ASSERT_EQ(fstats({ "get", "index", "5", "engines", "later" }, &out), 0) << out;
	EXPECT_NE(out.find("incomplete"), std::string::npos) << out;
	EXPECT_TRUE(lines_of(out, "counter").empty()) << out;
	EXPECT_EQ(word(out, "index"), 5) << out;
	ASSERT_EQ(tnpe2e::get(c, "net.pfe.pfestat_num_nonblocking_timeo", after), 0);
	EXPECT_EQ(after, before + 1);
}

// The daemon closes its socket before the answer: the request still runs
// to its end, nothing of it left behind, and the next daemon is answered.
TEST_F(DfwFesimEngines, ASocketClosedBeforeItsLaterAnswerLeavesNothingBehind)
{
	ASSERT_NO_FATAL_FAILURE(start({ "--silent-engine", "2" }));
	ASSERT_NO_FATAL_FAILURE(load(5, counted_image(3)));
	std::string out;
	ASSERT_EQ(fstats({ "get", "index", "5", "engines", "later" }, &out), 0) << out;
	long held = tnpe2e::malloc_counts(c)["pfestat"];
	using libsyscall::arg;
	libsyscall::result so = c.call(sysabi::CALL_socket,
	    { arg::value_of(sysabi::SYS_AF_ROUTE), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(0) });
	ASSERT_EQ(so.error, 0);
	struct rts_dfws_msg m = {};
	m.h.version = RTS_DFWS_VERSION;
	m.h.type = sysabi::RTS_TYPE_DFWSTATS;
	m.h.op = sysabi::RTM_GET;
	m.h.msglen = m.h.hdrlen = sizeof(m);
	m.h.seq = 7;
	m.source = RTS_DFW_SRC_PFE;
	m.index = 5;
	m.req_flags = RTS_DFWS_REQ_ASYNC;
	libsyscall::result w = c.call(sysabi::CALL_write,
	    { arg::value_of(so.rv0), arg::in(&m, sizeof(m)), arg::value_of((uint32_t)sizeof(m)) });
	EXPECT_EQ(w.error, 0);
	EXPECT_GT(tnpe2e::malloc_counts(c)["pfestat"], held);   // the request is out
	ASSERT_EQ(c.call(sysabi::CALL_close, { arg::value_of(so.rv0) }).error, 0);
	long now = 0;
	EXPECT_TRUE(until_ms(20000, [&] { return (now = tnpe2e::malloc_counts(c)["pfestat"]) == held; })) << now;
	ASSERT_EQ(fstats({ "get", "index", "5", "engines", "later" }, &out), 0) << out;
	EXPECT_NE(out.find("incomplete"), std::string::npos) << out;
}

// Ten records are two fragments: an engine sending its second first
// contributes nothing, and the read completes with the other three.
TEST_F(DfwFesimEngines, AnEngineOutOfOrderContributesNothing)
{
	ASSERT_NO_FATAL_FAILURE(start({ "--swap-fragments", "1" }));
	ASSERT_NO_FATAL_FAILURE(load(5, counted_image(10)));
	std::string out;
	ASSERT_EQ(fstats({ "get", "index", "5", "engines" }, &out), 0) << out;
	std::vector<std::string> got = lines_of(out, "counter");
	ASSERT_EQ(got.size(), 10u) << out;
	EXPECT_EQ(got[0], "c00:0:800:51200") << out;    // engines 0, 2 and 3
	EXPECT_EQ(got[9], "c09:0:827:52928") << out;
}

// What no engine is asked about: a filter the engines do not run answers
// with nothing, an index neither here nor at the engines is unknown.
TEST_F(DfwFesimStats, FiltersTheEnginesDoNotHold)
{
	ASSERT_NO_FATAL_FAILURE(load(5, counted_image(2)));
	std::vector<uint8_t> unchecked = counted_image(2, DPH_TARGET_UNCHECKED);
	ASSERT_EQ(filter("load", 6, unchecked), "");
	std::string out;
	ASSERT_EQ(fstats({ "get", "index", "6", "engines" }, &out), 0) << out;
	EXPECT_TRUE(lines_of(out, "counter").empty()) << out;
	ASSERT_EQ(fstats({ "get", "index", "77", "engines" }, &out), 1) << out;
	EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
	EXPECT_TRUE(all_engines("dfw_counter_gets", "0"));
	// get-next walks to the next filter the engines are asked about
	ASSERT_EQ(fstats({ "get-next", "index", "0", "engines" }, &out), 0) << out;
	EXPECT_EQ(word(out, "index"), 5) << out;
	EXPECT_TRUE(all_engines("dfw_counter_gets", "1"));
}

} // namespace
