// Next hops and routes downloaded to simulated forwarding engines: a
// daemon's next hop and the routes over it, made with build/tools/rtsock on
// build/kernel-ktestdom (its test unit's next-hop maker, see
// tests/sys/netrtsock/rts_nh_testmod.cc), reach every engine byte for byte,
// the next hop before its routes and every route once; the route veto
// refuses the add past net.rt_pfe_veto_max_routes with ENOMEM and logs at
// most once in 5 seconds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

const std::string SYSCTL = std::string(BUILD_DIR) + "/tools/sysctl";

struct RtdlFesim : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }

	int tool(const std::string &bin, std::vector<std::string> args, std::string *out = nullptr)
	{
		return run_tool(bin, k.sock, args, wires.path + "/tool.out", out);
	}
	int rtsock(std::vector<std::string> args, std::string *out = nullptr) { return tool(RTSOCK, args, out); }
	int set_max_routes(unsigned long n)
	{
		return tool(SYSCTL, {"net.rt_pfe_veto_max_routes=" + std::to_string(n)});
	}
	// Two engines on the wire (with these further options), both Online.
	void engines_online(const std::vector<std::string> &more = {})
	{
		std::vector<std::string> a = {"--engines", "2", "--index", "0", "--slot", "0"};
		a.insert(a.end(), more.begin(), more.end());
		start_fesim(a);
		ASSERT_TRUE(wait_until(5000, [&] { return slurp(fe.log).find("connecting") != std::string::npos; }))
		    << slurp(fe.log);
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] {
			s = fe.state();
			return count_of(s, "peer_state: Online") == 2;
		})) << s << slurp(fe.log);
	}
	// The next hop a daemon adds over the test unit; its index.
	uint32_t daemon_nh(const std::string &gateway)
	{
		long ifl = -1;
		get_i32(c, "debug.rtsnh.ifl", ifl);
		EXPECT_GT(ifl, 0);
		std::string out;
		EXPECT_EQ(rtsock({"nexthop", "add", "type", "unicast", "family", "inet", "ifl", std::to_string(ifl),
			"gateway", gateway}),
		    0);
		// The kernel chose its index: find it in the engines' view.
		uint32_t index = 0;
		until_ms(10000, [&] {
			std::string s = fe.state();
			size_t at = s.find("\"ADD NEXTHOP\"");
			for (; at != std::string::npos; at = s.find("\"ADD NEXTHOP\"", at + 1)) {
				size_t eol = s.find('\n', at);
				std::string line = s.substr(at, eol - at);
				if (line.find("gateway=" + gateway + "/32") != std::string::npos) {
					index = (uint32_t)field(line, "index");
					return true;
				}
			}
			return false;
		});
		return index;
	}
	static size_t count_of(const std::string &s, const std::string &what)
	{
		size_t n = 0;
		for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
			n++;
		return n;
	}
	static long get_i32(libsyscall::conn &c, const char *name, long &v)
	{
		uint32_t x = 0, len = 4;
		int e = sysctl_io(c, name, &x, &len, nullptr, 0);
		v = e == 0 ? (long)(int32_t)x : -1;
		return e;
	}
	static long long field(const std::string &line, const std::string &key) { return record_field(line, key); }
};

size_t pos_of(const std::string &part, const std::string &line)
{
	return line.empty() ? std::string::npos : part.find(line);
}

TEST_F(RtdlFesim, NextHopsAndRoutesReachEveryEngineInOrder)
{
	engines_online();
	uint32_t nh = daemon_nh("10.0.0.1");
	ASSERT_NE(nh, 0u) << fe.state();
	long ifl = -1;
	get_i32(c, "debug.rtsnh.ifl", ifl);
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(nh)}), 0);
	ASSERT_EQ(rtsock({"route", "add", "203.0.113.128/25", "nexthop", std::to_string(nh)}), 0);

	// ADD NEXTHOP of a unicast inet next hop with no link data: the
	// gateway, the index, the unit, the gateway's length in bits, the type
	// and the protocol code; every other byte 0.
	body want_nh(1208);
	want_nh.u32(0, 0x0a000001);
	want_nh.u32(32, nh);
	want_nh.u32(40, (uint32_t)ifl);
	want_nh.u16(1188, 32);
	want_nh.u8(1190, 2);
	want_nh.u8(1191, 2);

	std::vector<std::string> route_hex[2];
	for (int e = 0; e < 2; e++) {
		std::string part;
		std::vector<std::string> adds, r1, r2;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			adds = lines_with(part, {"\"ADD NEXTHOP\"", "index=" + std::to_string(nh) + " "});
			r1 = lines_with(part, {"\"PREFIX ADD\"", "prefix=198.51.100.0/24 "});
			r2 = lines_with(part, {"\"PREFIX ADD\"", "prefix=203.0.113.128/25 "});
			return !adds.empty() && !r1.empty() && !r2.empty();
		})) << part;
		ASSERT_EQ(adds.size(), 1u) << part;
		ASSERT_EQ(r1.size(), 1u) << part;
		ASSERT_EQ(r2.size(), 1u) << part;
		EXPECT_NE(adds[0].find(" len 1208 "), std::string::npos) << adds[0];
		EXPECT_EQ(hex_field(adds[0]), want_nh.hex());
		// The next hop before the routes over it.
		EXPECT_LT(pos_of(part, adds[0]), pos_of(part, r1[0]));
		EXPECT_LT(pos_of(part, r1[0]), pos_of(part, r2[0]));

		// PREFIX ADD: 36 bytes and the prefix bytes, zero-padded to 4; the
		// cookie (32-35) is the kernel's own and is checked across engines
		// below.
		for (auto *r : {&r1, &r2}) {
			std::string h = hex_field((*r)[0]);
			route_hex[e].push_back(h);
			bool first = r == &r1;
			body want(40);
			want.u32(0, nh);
			want.u16(18, first ? 24 : 25);
			want.u8(27, 1);      // a daemon's route
			want.u8(28, 2);      // the IPv4 table's protocol code
			if (first)
				want.u8(36, 198), want.u8(37, 51), want.u8(38, 100);
			else
				want.u8(36, 203), want.u8(37, 0), want.u8(38, 113), want.u8(39, 128);
			ASSERT_EQ(h.size(), want.b.size() * 2) << (*r)[0];
			std::string w = want.hex();
			EXPECT_EQ(h.substr(0, 64), w.substr(0, 64)) << (*r)[0];
			EXPECT_EQ(h.substr(72), w.substr(72)) << (*r)[0];
		}
	}
	EXPECT_EQ(route_hex[0], route_hex[1]);

	// A delete: the route goes before its next hop, once at each engine.
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}), 0);
	for (int e = 0; e < 2; e++) {
		std::string part;
		std::vector<std::string> del;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			del = lines_with(part, {"\"PREFIX DELETE\"", "prefix=198.51.100.0/24 "});
			return !del.empty();
		})) << part;
		ASSERT_EQ(del.size(), 1u) << part;
		EXPECT_EQ(field(del[0], "nh"), (long long)nh) << del[0];
		EXPECT_TRUE(lines_with(part, {"\"PREFIX DELETE\"", "prefix=203.0.113.128/25 "}).empty()) << part;
	}
}

// A route over a table's own discard next hop (the kernel made it at boot,
// before any engine was there) reaches each engine after that next hop;
// and no route an engine gets names a next hop it was never sent.
TEST_F(RtdlFesim, BuiltInNextHopsReachEachEngineBeforeTheRoutesOverThem)
{
	engines_online();
	struct {
		const char *dflt, *prefix, *shown;
	} fams[] = { { "0.0.0.0/0", "198.51.100.0/24", "198.51.100.0/24" },
		{ "::/0", "2001:db8:1::/48", "20010db80001/48" } };
	std::vector<std::string> discard;
	for (const auto &f : fams) {
		std::string out;
		ASSERT_EQ(rtsock({"-j", "route", "get", f.dflt, "rt-type", "5"}, &out), 0) << out;
		size_t at = out.find("\"nexthop\":");
		ASSERT_NE(at, std::string::npos) << out;
		discard.push_back(std::to_string(strtoul(out.c_str() + at + 10, nullptr, 10)));
		ASSERT_EQ(rtsock({"route", "add", f.prefix, "nexthop", discard.back()}, &out), 0) << out;
	}
	for (int e = 0; e < 2; e++) {
		SCOPED_TRACE("engine " + std::to_string(e));
		std::string part;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			for (const auto &f : fams)
				if (lines_with(part, {"\"PREFIX ADD\"", "prefix=" + std::string(f.shown) + " "}).empty())
					return false;
			return true;
		})) << part;
		for (size_t i = 0; i < discard.size(); i++) {
			auto adds = lines_with(part, {"\"ADD NEXTHOP\"", "index=" + discard[i] + " "});
			auto route = lines_with(part, {"\"PREFIX ADD\"", "prefix=" + std::string(fams[i].shown) + " "});
			ASSERT_EQ(adds.size(), 1u) << part;
			ASSERT_EQ(route.size(), 1u) << part;
			EXPECT_EQ(field(route[0], "nh"), std::stoll(discard[i])) << route[0];
			EXPECT_LT(pos_of(part, adds[0]), pos_of(part, route[0])) << part;
		}
		// Whatever route the engine has, its next hop came first.
		for (const std::string &r : lines_with(part, {"\"PREFIX ADD\""})) {
			long long nh = field(r, "nh");
			bool before = false;
			for (const std::string &a : lines_with(part, {"\"ADD NEXTHOP\"", "index=" + std::to_string(nh) + " "}))
				before = before || pos_of(part, a) < pos_of(part, r);
			EXPECT_TRUE(before) << r << "\n" << part;
		}
	}
}

// fesim's counts (the poller's cheap question) say what its full state
// says: per engine the route adds, changes and deletes, the next-hop
// messages, the last route and sequence.
TEST_F(RtdlFesim, CountsAgreeWithTheWholeState)
{
	engines_online();
	std::string out;
	ASSERT_EQ(rtsock({"-j", "route", "get", "0.0.0.0/0", "rt-type", "5"}, &out), 0) << out;
	size_t at = out.find("\"nexthop\":");
	ASSERT_NE(at, std::string::npos) << out;
	const std::string nh = std::to_string(strtoul(out.c_str() + at + 10, nullptr, 10));
	const char *prefixes[] = {"198.51.100.0/24", "203.0.113.0/25", "203.0.113.128/25", "192.0.2.0/24"};
	for (const char *p : prefixes)
		ASSERT_EQ(rtsock({"route", "add", p, "nexthop", nh}, &out), 0) << out;
	ASSERT_EQ(rtsock({"route", "add", prefixes[1], "nexthop", nh}, &out), 0) << out;
	ASSERT_EQ(rtsock({"route", "delete", prefixes[0]}, &out), 0) << out;
	ASSERT_EQ(rtsock({"route", "add", prefixes[2], "nexthop", nh}, &out), 0) << out;

	// Until the counts hold still around a whole dump; then they are its.
	std::vector<std::map<std::string, std::string>> before, after;
	std::string s;
	ASSERT_TRUE(until_ms(15000, [&] {
		before = fe.counts();
		s = fe.state();
		after = fe.counts();
		// Counts can hold still while an engine's window is held: wait
		// for the last request's route too.
		return before.size() == 2 && before == after && !before[0].empty() &&
		    before[0]["routes_deleted"] != "0" && before[1]["routes_deleted"] != "0" &&
		    before[0]["last_route"] == prefixes[2] && before[1]["last_route"] == prefixes[2];
	})) << s;
	for (int e = 0; e < 2; e++) {
		SCOPED_TRACE("engine " + std::to_string(e));
		std::map<std::string, std::string> &c = after[e];
		std::string part = engine_part(s, e);
		ASSERT_FALSE(part.empty()) << s;
		auto summary = [&](const std::string &key) {
			size_t k = part.find("  " + key + ": ");
			return k == std::string::npos ? std::string("?") : part.substr(k + key.size() + 4,
			    part.find('\n', k) - k - key.size() - 4);
		};
		EXPECT_EQ(c["engine"], std::to_string(e));
		EXPECT_EQ(c["peer_state"], "Online");
		EXPECT_EQ(c["last_seq"], summary("last_seq"));
		EXPECT_EQ(c["messages_rx"], summary("messages_rx"));
		EXPECT_EQ(c["routes_added"], std::to_string(lines_with(part, {"\"PREFIX ADD\""}).size()));
		EXPECT_EQ(c["routes_changed"], std::to_string(lines_with(part, {"\"PREFIX CHANGE\""}).size()));
		EXPECT_EQ(c["routes_deleted"], std::to_string(lines_with(part, {"\"PREFIX DELETE\""}).size()));
		EXPECT_EQ(c["nexthops_rx"], std::to_string(lines_with(part, {" nexthop 6/"}).size()));
		EXPECT_GE(std::stoul(c["routes_added"]), 4u);
		EXPECT_EQ(c["routes_deleted"], "1");
		EXPECT_EQ(c["last_route"], prefixes[2]);
		std::vector<std::string> routes = lines_with(part, {" route 9/"});
		ASSERT_FALSE(routes.empty());
		EXPECT_NE(routes.back().find("prefix=" + std::string(prefixes[2]) + " "), std::string::npos)
		    << routes.back();
	}

	// The engines asked whether they hold a set: what is missing, what has
	// another next hop and what is held beyond the set, within the scope
	// and table asked.
	struct {
		std::map<std::string, std::string> routes;
		std::string scope;
		uint32_t table;
		const char *missing, *differ, *extra, *holds;
	} cases[] = {
		{{{prefixes[1], nh}, {prefixes[2], nh}}, "203.0.113.", 0, "0", "0", "0", "yes"},
		{{{prefixes[1], "*"}, {prefixes[2], "*"}}, "203.0.113.", 0, "0", "0", "0", "yes"},
		{{{prefixes[1], nh}}, "203.0.113.", 0, "0", "0", "1", "no"},
		{{{prefixes[1], nh}, {prefixes[2], nh}, {prefixes[0], nh}}, "203.0.113.", 0, "1", "0", "0", "no"},
		{{{prefixes[1], "99999"}, {prefixes[2], nh}}, "203.0.113.", 0, "0", "1", "0", "no"},
		{{{prefixes[3], nh}}, "192.0.2.0/24", 0, "0", "0", "0", "yes"},
		{{}, "203.0.113.", 0, "0", "0", "2", "no"},
		{{}, "203.0.113.", 5, "0", "0", "0", "yes"},   // a table nothing is in
	};
	for (const auto &c : cases) {
		std::string what = c.scope + " table " + std::to_string(c.table) + ":";
		for (auto &kv : c.routes)
			what += " " + kv.first + "=" + kv.second;
		SCOPED_TRACE(what);
		std::vector<std::map<std::string, std::string>> v = fe.counts_against(c.routes, c.scope, c.table);
		ASSERT_EQ(v.size(), 2u);
		for (auto &e : v) {
			EXPECT_EQ(e["expect_missing"], c.missing);
			EXPECT_EQ(e["expect_differ"], c.differ);
			EXPECT_EQ(e["expect_extra"], c.extra);
			EXPECT_EQ(e["holds"], c.holds);
		}
	}
	EXPECT_EQ(fe.engines_holding({{prefixes[1], nh}, {prefixes[2], nh}}, "203.0.113."), 2u);
	// Without a set the counts say nothing of one.
	EXPECT_EQ(fe.counts()[0].count("holds"), 0u);
}

// Engines that keep no record of each route message (as the main road's
// benchmark runs them) still count every add, change and delete, hold the
// table those made with each route's next hop, and name the last route.
TEST_F(RtdlFesim, EnginesWithoutRouteRecordsHoldAndCountTheRoutes)
{
	engines_online({"--no-route-records"});
	std::string out;
	ASSERT_EQ(rtsock({"-j", "route", "get", "0.0.0.0/0", "rt-type", "5"}, &out), 0) << out;
	size_t at = out.find("\"nexthop\":");
	ASSERT_NE(at, std::string::npos) << out;
	const std::string nh = std::to_string(strtoul(out.c_str() + at + 10, nullptr, 10));
	const char *prefixes[] = {"198.51.100.0/24", "203.0.113.0/25", "203.0.113.128/25"};
	for (const char *p : prefixes)
		ASSERT_EQ(rtsock({"route", "add", p, "nexthop", nh}, &out), 0) << out;
	ASSERT_EQ(rtsock({"route", "add", prefixes[1], "nexthop", nh}, &out), 0) << out;   // a change
	ASSERT_EQ(rtsock({"route", "delete", prefixes[0]}, &out), 0) << out;
	ASSERT_EQ(rtsock({"route", "add", prefixes[0], "nexthop", nh}, &out), 0) << out;
	ASSERT_EQ(rtsock({"route", "delete", prefixes[2]}, &out), 0) << out;

	std::vector<std::map<std::string, std::string>> c;
	ASSERT_TRUE(until_ms(15000, [&] {
		c = fe.counts();
		return c.size() == 2 && c[0]["routes_deleted"] == "2" && c[1]["routes_deleted"] == "2";
	})) << fe.state();
	for (auto &e : c) {
		SCOPED_TRACE("engine " + e["engine"]);
		EXPECT_EQ(e["last_route"], prefixes[2]);
		unsigned long routes = std::stoul(e["routes_added"]) + std::stoul(e["routes_changed"]) +
		    std::stoul(e["routes_deleted"]);
		EXPECT_GE(std::stoul(e["routes_added"]), 4u);
		EXPECT_EQ(e["records.route"], std::to_string(routes));
	}
	EXPECT_EQ(fe.engines_holding({{prefixes[1], nh}, {prefixes[2], nh}}, "203.0.113."), 0u) << "a deleted route";
	EXPECT_EQ(fe.engines_holding({{prefixes[0], nh}}, "198.51.100."), 2u);
	EXPECT_EQ(fe.engines_holding({{prefixes[1], nh}}, "203.0.113."), 2u);
	EXPECT_EQ(fe.engines_holding({{prefixes[1], "99999"}}, "203.0.113."), 0u) << "the next hop is held too";
	// The state keeps the other messages, and no route message.
	std::string s = fe.state();
	for (int e = 0; e < 2; e++) {
		std::string part = engine_part(s, e);
		EXPECT_TRUE(lines_with(part, {" route 9/"}).empty()) << part;
		EXPECT_FALSE(lines_with(part, {" nexthop 6/"}).empty()) << part;
	}
}

TEST_F(RtdlFesim, RouteVetoRefusesThePastTheMaximumAndLogsOncePerFiveSeconds)
{
	engines_online();
	uint32_t nh = daemon_nh("10.0.0.2");
	ASSERT_NE(nh, 0u) << fe.state();
	const std::string veto = "rt_pfe_veto: Routes maxed out. Op 1 err 12";
	// A maximum of 0 refuses every add; the log says how many are live.
	ASSERT_EQ(set_max_routes(0), 0);
	std::string out;
	auto first = std::chrono::steady_clock::now();
	EXPECT_NE(rtsock({"route", "add", "192.0.2.0/26", "nexthop", std::to_string(nh)}, &out), 0);
	EXPECT_NE(out.find("Cannot allocate memory"), std::string::npos) << out;
	std::string con;
	ASSERT_TRUE(wait_until(3000, [&] { return (con = k.console()).find("IFSTATE_ROUTE = (") != std::string::npos; }))
	    << con;
	size_t at = con.find("IFSTATE_ROUTE = (");
	unsigned long live = std::stoul(con.substr(at + 17));
	ASSERT_GT(live, 0ul) << con;

	// At the maximum one more add passes; the next is refused.
	ASSERT_EQ(set_max_routes(live), 0);
	EXPECT_EQ(rtsock({"route", "add", "192.0.2.64/26", "nexthop", std::to_string(nh)}), 0);
	EXPECT_NE(rtsock({"route", "add", "192.0.2.128/26", "nexthop", std::to_string(nh)}, &out), 0);
	EXPECT_NE(out.find("Cannot allocate memory"), std::string::npos) << out;
	EXPECT_NE(rtsock({"route", "add", "192.0.2.192/26", "nexthop", std::to_string(nh)}, &out), 0);
	// A delete is not an add: it passes at the maximum.
	EXPECT_EQ(rtsock({"route", "delete", "192.0.2.64/26"}), 0);
	// Refusals within the window of the first: one log; a loaded machine
	// may stretch them past it, for one more log each window at most.
	auto spent = std::chrono::steady_clock::now() - first;
	size_t logs = count_of(k.console(), veto);
	if (spent < std::chrono::seconds(5)) {
		EXPECT_EQ(logs, 1u) << k.console();
	}
	EXPECT_GE(logs, 1u) << k.console();
	EXPECT_LE(logs, 1u + (size_t)(spent / std::chrono::seconds(5))) << k.console();
	// Past the window the next refusal logs again.
	std::this_thread::sleep_for(std::chrono::milliseconds(5200));
	ASSERT_EQ(set_max_routes(0), 0);
	EXPECT_NE(rtsock({"route", "add", "192.0.2.0/26", "nexthop", std::to_string(nh)}), 0);
	EXPECT_TRUE(wait_until(3000, [&] { return count_of(k.console(), veto) == logs + 1; })) << k.console();

	// Refused routes never reach an engine; the one let through reached
	// each once.
	ASSERT_EQ(set_max_routes(1000000), 0);
	ASSERT_EQ(rtsock({"route", "add", "192.0.2.128/26", "nexthop", std::to_string(nh)}), 0);
	for (int e = 0; e < 2; e++) {
		std::string part;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			return !lines_with(part, {"\"PREFIX ADD\"", "prefix=192.0.2.128/26 "}).empty();
		})) << part;
		EXPECT_EQ(lines_with(part, {"\"PREFIX ADD\"", "prefix=192.0.2.128/26 "}).size(), 1u) << part;
		EXPECT_EQ(lines_with(part, {"\"PREFIX ADD\"", "prefix=192.0.2.64/26 "}).size(), 1u) << part;
		EXPECT_TRUE(lines_with(part, {"\"PREFIX ADD\"", "prefix=192.0.2.0/26 "}).empty()) << part;
		EXPECT_TRUE(lines_with(part, {"\"PREFIX ADD\"", "prefix=192.0.2.192/26 "}).empty()) << part;
	}
}

} // namespace

namespace {

TEST_F(RtdlFesim, HandReferencesNeedPrivilegeAndNeverReleaseANextHopInUse)
{
	engines_online();
	uint32_t nh = daemon_nh("10.0.0.3");
	ASSERT_NE(nh, 0u) << fe.state();
	ASSERT_EQ(rtsock({"route", "add", "198.51.100.0/24", "nexthop", std::to_string(nh)}), 0);

	// Another user may not write either node.
	{
		libsyscall::conn user;
		std::string err;
		ASSERT_TRUE(user.connect(k.sock, err)) << err;
		ASSERT_EQ(user.call(sysabi::CALL_setuid, {libsyscall::arg::value_of(1000)}).error, 0);
		EXPECT_EQ(set_u32(user, "net.pfe.nh_ref", nh), sysabi::SYS_EPERM);
		EXPECT_EQ(set_u32(user, "net.pfe.nh_unref", nh), sysabi::SYS_EPERM);
	}
	// A reference nobody took by hand cannot be dropped by hand: the route's
	// and the daemon's stay theirs.
	EXPECT_EQ(set_u32(c, "net.pfe.nh_unref", nh), sysabi::SYS_EINVAL);
	EXPECT_EQ(set_u32(c, "net.pfe.nh_ref", 0xFFFFF0u), sysabi::SYS_ENOENT);
	EXPECT_EQ(set_u32(c, "net.pfe.nh_ref", 0), 0);

	// Taken by hand, the next hop outlives its daemon and its route.
	ASSERT_EQ(set_u32(c, "net.pfe.nh_ref", nh), 0);
	int32_t after = 0;
	ASSERT_EQ(get(c, "net.pfe.nh_ref", after), 0);
	EXPECT_GE(after, 2);
	ASSERT_EQ(rtsock({"route", "delete", "198.51.100.0/24"}), 0);
	std::string out;
	EXPECT_EQ(rtsock({"nexthop", "delete", "index", std::to_string(nh), "type", "unicast", "family", "inet",
		"gateway", "10.0.0.3"}, &out), 0) << out;
	auto nh_deletes = [&](int e) {
		return lines_with(engine_part(fe.state(), e), {"\"DELETE NEXTHOP\"", "hex=" + hex32(nh)}).size();
	};
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(until_ms(10000, [&] {
			return !lines_with(engine_part(fe.state(), e), {"\"PREFIX DELETE\"", "prefix=198.51.100.0/24 "}).empty();
		}));
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(nh_deletes(e), 0u) << engine_part(fe.state(), e);

	// The hand reference dropped, it goes, at every engine once.
	ASSERT_EQ(set_u32(c, "net.pfe.nh_unref", nh), 0);
	int32_t before = 0;
	ASSERT_EQ(get(c, "net.pfe.nh_unref", before), 0);
	EXPECT_EQ(before, 1);
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(until_ms(10000, [&] { return nh_deletes(e) == 1; })) << engine_part(fe.state(), e);
	EXPECT_EQ(set_u32(c, "net.pfe.nh_unref", nh), sysabi::SYS_ENOENT);
}

} // namespace
