// The resolve round trip with simulated forwarding engines on
// build/kernel-ktestdom: a daemon's resolve route over the test unit
// reaches both engines (its next hop first); an engine's resolve request
// for an address of the subnet makes a hold route that every engine is
// told of (hold next hop, host route, resolve-to-hold), and an engine
// asking again is told again; the daemon's own host route then replaces
// the hold (hold-forward and resolve-forward at every engine); a hold nobody resolves expires; a request for an unknown
// resolve next hop changes nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rts_resolve_route.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;
using libsyscall::arg;


struct RtResolveFesim : ::testing::Test, wired_kernel {
	low_arena arena;
	uint32_t ifl = 0;
	std::string resolve_file;

	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		uint32_t v = 0, len = 4;
		ASSERT_EQ(sysctl_io(c, "debug.rtsnh.ifl", &v, &len, nullptr, 0), 0);
		ifl = v;
		ASSERT_NE(ifl, 0u);
		resolve_file = wires.path + "/resolve";
	}
	void engines_online()
	{
		start_fesim({"--engines", "2", "--index", "0", "--slot", "0", "--resolve-file", resolve_file});
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] {
			s = fe.state();
			return count_of(s, "peer_state: Online") == 2;
		})) << s << slurp(fe.log);
	}
	// The first engine asks for addr through resolve next hop index.
	void ask(uint32_t index, const std::string &addr)
	{
		FILE *f = fopen(resolve_file.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fprintf(f, "%u %s 0\n", index, addr.c_str());
		fclose(f);
		kill(fe.pid, SIGUSR2);
	}
	uint32_t daemon_socket()
	{
		int fd = rtsresolve::daemon_socket(c);
		EXPECT_GE(fd, 0);
		return (uint32_t)fd;
	}
	int add_resolve_route(uint32_t fd, uint32_t net, uint16_t plen, uint8_t hold_max, uint8_t hold_time)
	{
		return rtsresolve::add_resolve_route(c, arena, fd, ifl, net, plen, hold_max, hold_time);
	}
	int rtsock(std::vector<std::string> args)
	{
		return run_tool(RTSOCK, k.sock, args, wires.path + "/tool.out");
	}
	static size_t count_of(const std::string &s, const std::string &what)
	{
		size_t n = 0;
		for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
			n++;
		return n;
	}
	unsigned resolve_count()
	{
		uint32_t v = 0, len = 4;
		EXPECT_EQ(sysctl_io(c, "net.rtr_resolve_cnt", &v, &len, nullptr, 0), 0);
		return v;
	}
	// Waits until every engine's section has a line with the pieces; the
	// lines of the first engine.
	std::vector<std::string> at_every_engine(const std::vector<std::string> &pieces)
	{
		std::vector<std::string> first;
		for (int e = 0; e < 2; e++) {
			std::string part;
			std::vector<std::string> got;
			EXPECT_TRUE(until_ms(10000, [&] {
				part = engine_part(fe.state(), e);
				got = lines_with(part, pieces);
				return !got.empty();
			})) << "engine " << e << " lacks " << pieces.back() << "\n" << part;
			if (e == 0)
				first = got;
		}
		return first;
	}
};

TEST_F(RtResolveFesim, ResolveHoldAndHoldForwardAtEveryEngine)
{
	engines_online();
	uint32_t fd = daemon_socket();
	ASSERT_EQ(add_resolve_route(fd, 0xc0000200, 24, 3, 30), 0);   // 192.0.2.0/24

	// The resolve next hop, then the route over it, at both engines.
	std::vector<std::string> rnh = at_every_engine({"\"ADD RESOLVE NEXTHOP\"", "prefix=192.0.2.0/24"});
	ASSERT_EQ(rnh.size(), 1u);
	long long rindex = record_field(rnh[0], "index");
	ASSERT_GT(rindex, 0);
	EXPECT_EQ(record_field(rnh[0], "host_plen"), 32);
	for (int e = 0; e < 2; e++) {
		std::string part;
		ASSERT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			return !lines_with(part, {"\"PREFIX ADD\"", "prefix=192.0.2.0/24 "}).empty();
		})) << part;
		auto nh = lines_with(part, {"\"ADD RESOLVE NEXTHOP\"", "prefix=192.0.2.0/24"});
		auto rt = lines_with(part, {"\"PREFIX ADD\"", "prefix=192.0.2.0/24 "});
		ASSERT_EQ(rt.size(), 1u) << part;
		EXPECT_EQ(record_field(rt[0], "nh"), rindex) << rt[0];
		EXPECT_LT(part.find(nh[0]), part.find(rt[0])) << part;
	}

	// One engine asks for 192.0.2.77: every engine gets the hold next hop,
	// its host route and the resolve-to-hold, in that order.
	unsigned before = resolve_count();
	ask((uint32_t)rindex, "192.0.2.77");
	std::vector<std::string> r2h = at_every_engine({"\"RESOLVE TO HOLD\"", "prefix=192.0.2.77/32"});
	ASSERT_EQ(r2h.size(), 1u);
	EXPECT_EQ(record_field(r2h[0], "resolve"), rindex);
	long long hold = record_field(r2h[0], "hold");
	ASSERT_GT(hold, 0);
	EXPECT_EQ(resolve_count(), before + 1);
	for (int e = 0; e < 2; e++) {
		std::string part = engine_part(fe.state(), e);
		auto h = lines_with(part, {"\"ADD NEXTHOP\"", "index=" + std::to_string(hold) + " ", "nh_type=6"});
		auto rt = lines_with(part, {"\"PREFIX ADD\"", "prefix=192.0.2.77/32 "});
		auto told = lines_with(part, {"\"RESOLVE TO HOLD\"", "prefix=192.0.2.77/32"});
		ASSERT_EQ(h.size(), 1u) << part;
		ASSERT_EQ(rt.size(), 1u) << part;
		ASSERT_EQ(told.size(), 1u) << part;
		EXPECT_EQ(record_field(rt[0], "nh"), hold) << rt[0];
		EXPECT_LT(part.find(h[0]), part.find(rt[0])) << part;
		EXPECT_LT(part.find(rt[0]), part.find(told[0])) << part;
	}

	// The first engine asks again for the held address: it alone is told
	// of the hold once more.
	ask((uint32_t)rindex, "192.0.2.77");
	std::string again;
	EXPECT_TRUE(until_ms(10000, [&] {
		again = engine_part(fe.state(), 0);
		return lines_with(again, {"\"RESOLVE TO HOLD\"", "prefix=192.0.2.77/32"}).size() == 2;
	})) << again;
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(lines_with(engine_part(fe.state(), 1), {"\"RESOLVE TO HOLD\"", "prefix=192.0.2.77/32"}).size(), 1u);
	EXPECT_EQ(resolve_count(), before + 1);

	// The daemon learns the address and installs the host route over a
	// unicast next hop: the hold goes forward at every engine.
	ASSERT_EQ(rtsock({"nexthop", "add", "type", "unicast", "family", "inet", "ifl", std::to_string(ifl), "gateway",
		"10.0.0.9"}),
	    0);
	std::vector<std::string> uni = at_every_engine({"\"ADD NEXTHOP\"", "gateway=10.0.0.9/32"});
	ASSERT_FALSE(uni.empty());
	long long unh = record_field(uni[0], "index");
	ASSERT_EQ(rtsock({"route", "add", "192.0.2.77/32", "nexthop", std::to_string(unh)}), 0);
	std::vector<std::string> fwd = at_every_engine({"\"HOLD FWD\"", "hold=" + std::to_string(hold)});
	EXPECT_EQ(fwd.size(), 1u);
	at_every_engine({"\"RESOLVE FWD\"", "resolve=" + std::to_string(rindex) + " ", "prefix=192.0.2.77/32"});
	std::vector<std::string> host = at_every_engine({"\"PREFIX ADD\"", "prefix=192.0.2.77/32 ", "nh=" + std::to_string(unh)});
	EXPECT_EQ(host.size(), 1u);
	// The hold next hop itself goes once the engines were told.
	at_every_engine({"\"DELETE NEXTHOP\"", "hex=" + hex32((uint32_t)hold)});

	// The resolve route deleted while another address is held: its hold
	// goes with it.
	ask((uint32_t)rindex, "192.0.2.78");
	std::vector<std::string> r2 = at_every_engine({"\"RESOLVE TO HOLD\"", "prefix=192.0.2.78/32"});
	ASSERT_FALSE(r2.empty());
	long long hold2 = record_field(r2[0], "hold");
	ASSERT_EQ(rtsock({"route", "delete", "192.0.2.0/24"}), 0);
	at_every_engine({"\"DELETE NEXTHOP\"", "hex=" + hex32((uint32_t)hold2)});
	at_every_engine({"\"PREFIX DELETE\"", "prefix=192.0.2.0/24 "});
}

TEST_F(RtResolveFesim, UnresolvedHoldExpiresAndUnknownIndexChangesNothing)
{
	engines_online();
	uint32_t fd = daemon_socket();
	ASSERT_EQ(add_resolve_route(fd, 0xc6336400, 24, 3, 2), 0);   // 198.51.100.0/24, hold 2 s
	std::vector<std::string> rnh = at_every_engine({"\"ADD RESOLVE NEXTHOP\"", "prefix=198.51.100.0/24"});
	ASSERT_FALSE(rnh.empty());
	long long rindex = record_field(rnh[0], "index");

	// An index that names no resolve next hop: nothing is made.
	unsigned before = resolve_count();
	ask((uint32_t)rindex + 100000, "198.51.100.5");
	std::this_thread::sleep_for(std::chrono::milliseconds(700));
	EXPECT_EQ(resolve_count(), before);
	for (int e = 0; e < 2; e++) {
		std::string part = engine_part(fe.state(), e);
		EXPECT_TRUE(lines_with(part, {"\"RESOLVE TO HOLD\""}).empty()) << part;
		EXPECT_TRUE(lines_with(part, {"nh_type=6"}).empty()) << part;
	}

	// A hold nobody resolves leaves every engine after its hold time.
	ask((uint32_t)rindex, "198.51.100.5");
	std::vector<std::string> r2h = at_every_engine({"\"RESOLVE TO HOLD\"", "prefix=198.51.100.5/32"});
	ASSERT_FALSE(r2h.empty());
	long long hold = record_field(r2h[0], "hold");
	EXPECT_EQ(resolve_count(), before + 1);
	at_every_engine({"\"PREFIX DELETE\"", "prefix=198.51.100.5/32 "});
	at_every_engine({"\"DELETE NEXTHOP\"", "hex=" + hex32((uint32_t)hold)});
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(lines_with(engine_part(fe.state(), e), {"\"HOLD FWD\""}).empty());

	// The daemon's socket closing takes its resolve route along, and the
	// hold it has.
	ask((uint32_t)rindex, "198.51.100.6");
	std::vector<std::string> r2 = at_every_engine({"\"RESOLVE TO HOLD\"", "prefix=198.51.100.6/32"});
	ASSERT_FALSE(r2.empty());
	long long hold2 = record_field(r2[0], "hold");
	c.call(sysabi::CALL_close, {arg::value_of(fd)});
	at_every_engine({"\"DELETE NEXTHOP\"", "hex=" + hex32((uint32_t)hold2)});
	at_every_engine({"\"PREFIX DELETE\"", "prefix=198.51.100.0/24 "});
	at_every_engine({"\"DELETE NEXTHOP\"", "hex=" + hex32((uint32_t)rindex)});
}

} // namespace
