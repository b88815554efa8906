// A booted build/kernel-ktestdom with two simulated forwarding engines
// online, for tests of next hops that a daemon makes with
// build/tools/rtsock on the test unit (debug.rtsnh.ifl).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace nhfesim {

using namespace tnpe2e;
using namespace fesime2e;

struct NhFesim : ::testing::Test, wired_kernel {
	long ifl = -1;
	long port_ifl = -1;   // a unit of a plain port type (debug.rtsnh.ifl_port)

	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		uint32_t x = 0, len = 4;
		ASSERT_EQ(sysctl_io(c, "debug.rtsnh.ifl", &x, &len, nullptr, 0), 0);
		ifl = (int32_t)x;
		ASSERT_GT(ifl, 0);
		port_ifl = unit_index("debug.rtsnh.ifl_port");
		ASSERT_GT(port_ifl, 0);
		start_fesim({"--engines", "2", "--index", "0", "--slot", "0"});
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] {
			s = fe.state();
			return count_of(s, "peer_state: Online") == 2;
		})) << s << slurp(fe.log);
	}
	// A unit index the test module publishes; -1 when it cannot be read.
	long unit_index(const char *name)
	{
		uint32_t x = 0, len = 4;
		return sysctl_io(c, name, &x, &len, nullptr, 0) == 0 ? (long)(int32_t)x : -1;
	}
	int rtsock(std::vector<std::string> args, std::string *out = nullptr)
	{
		return run_tool(RTSOCK, k.sock, args, wires.path + "/tool.out", out);
	}
	static size_t count_of(const std::string &s, const std::string &what)
	{
		size_t n = 0;
		for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
			n++;
		return n;
	}
	// The index of the record line of every engine that holds the pieces
	// (0 when an engine has none within 10 s).
	uint32_t index_at_engines(const std::vector<std::string> &pieces)
	{
		uint32_t index = 0;
		for (int e = 0; e < 2; e++) {
			std::vector<std::string> v;
			until_ms(10000, [&] { return !(v = lines_with(engine_part(fe.state(), e), pieces)).empty(); });
			if (v.empty())
				return 0;
			index = (uint32_t)record_field(v[0], "index");
		}
		return index;
	}
	// A unicast next hop of the daemon's, once both engines have it.
	uint32_t daemon_nh(const std::string &gateway)
	{
		EXPECT_EQ(rtsock({"nexthop", "add", "type", "unicast", "family", "inet", "ifl", std::to_string(ifl), "gateway",
			      gateway}),
		    0);
		return index_at_engines({"\"ADD NEXTHOP\"", "gateway=" + gateway + "/32"});
	}
	size_t deletes_of(int e, uint32_t index)
	{
		return lines_with(engine_part(fe.state(), e), {"\"DELETE NEXTHOP\"", "hex=" + hex32(index)}).size();
	}
	// Every engine deletes first, then second (each once, within 10 s).
	void expect_deletes_in_order(uint32_t first, uint32_t second)
	{
		for (int e = 0; e < 2; e++) {
			EXPECT_TRUE(until_ms(10000, [&] { return deletes_of(e, first) == 1 && deletes_of(e, second) == 1; }))
			    << engine_part(fe.state(), e);
			std::string part = engine_part(fe.state(), e);
			auto d1 = lines_with(part, {"\"DELETE NEXTHOP\"", "hex=" + hex32(first)});
			auto d2 = lines_with(part, {"\"DELETE NEXTHOP\"", "hex=" + hex32(second)});
			ASSERT_EQ(d1.size(), 1u) << part;
			ASSERT_EQ(d2.size(), 1u) << part;
			EXPECT_LT(part.find(d1[0]), part.find(d2[0])) << part;
		}
	}
	// Engine e's record once it holds the add of the route (10 s at most);
	// *rt receives the route's lines.
	std::string part_with_route(int e, const std::string &prefix, std::vector<std::string> *rt)
	{
		std::string part;
		EXPECT_TRUE(until_ms(10000, [&] {
			part = engine_part(fe.state(), e);
			*rt = lines_with(part, {"\"PREFIX ADD\"", "prefix=" + prefix + " "});
			return !rt->empty();
		})) << part;
		return part;
	}
	size_t lines_at(int e, const std::string &name)
	{
		return lines_with(engine_part(fe.state(), e), {"\"" + name + "\""}).size();
	}
};

} // namespace nhfesim
