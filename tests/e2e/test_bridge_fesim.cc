// A layer-2 daemon's bridge configuration as the simulated forwarding
// engines see it: a bridge family's switching options behind its family
// add and change messages, and the bridge, VLAN-member and spanning-tree
// state routes and bridge next hops, each acknowledged and in the dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

const std::string TOOL = std::string(BUILD_DIR) + "/tools/rtsock";

// The front-panel port's wire, made before the kernel that opens it.
struct port_wire {
	temp_dir port_dir{ "bridge-fesim" };
};

// build/kernel with the engines' wire and one Ethernet port.
struct BridgeFesim : ::testing::Test, port_wire, wired_kernel {
	BridgeFesim() : wired_kernel("", KERNEL_BIN, true, { "--ether", "ge-0/0/5=wire:" + port_dir.path + "/p5" }) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }

	int rtsock(std::vector<std::string> args, std::string *out = nullptr)
	{
		return run_tool(TOOL, k.sock, std::move(args), wires.path + "/rtsock.out", out);
	}
	void start_engine()
	{
		fe.start({ "--wire", fwire, "--peer", kwire, "--engines", "1", "--index", "0", "--slot", "0" }, wires.path);
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] { return online_engines(s = fe.state()) == 1; })) << s << slurp(fe.log);
	}
	std::vector<std::string> wait_records(const std::vector<std::string> &pieces, size_t n)
	{
		std::vector<std::string> r;
		until_ms(10000, [&] { return (r = dump_records(fe.state(), pieces)).size() >= n; });
		return r;
	}
	long index_of(const std::string &out)
	{
		size_t at = out.find(" index ");
		return at == std::string::npos ? -1 : std::stol(out.substr(at + 7));
	}
};

TEST_F(BridgeFesim, SwitchingOptionsAndBridgeRoutesReachTheEngines)
{
	start_engine();
	std::string out;
	ASSERT_EQ(rtsock({ "family", "add", "ge-0/0/5", "0", "55", "esw", "0:0x88a8" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "unit", "get", "ge-0/0/5", "0" }, &out), 0);
	long ifl = index_of(out);
	ASSERT_GT(ifl, 0);
	std::vector<std::string> add = wait_records({ "\"IFL family add\"", "eswitching" }, 1);
	ASSERT_EQ(add.size(), 1u) << fe.state();
	EXPECT_NE(add[0].find("0x1,0:0x88a8:0x0"), std::string::npos) << add[0];
	ASSERT_EQ(rtsock({ "family", "change", "ge-0/0/5", "0", "55", "esw", "1:1:0" }), 0);
	std::vector<std::string> change = wait_records({ "\"IFL family change\"", "eswitching" }, 1);
	ASSERT_EQ(change.size(), 1u) << fe.state();
	EXPECT_NE(change[0].find("0x3,0:0x88a8:0x0,1:0x1:0x0"), std::string::npos) << change[0];

	ASSERT_EQ(rtsock({ "vlan", "add-and-get", "v100", "tag", "100" }, &out), 0);
	long vidx = index_of(out);
	char key[64];
	snprintf(key, sizeof(key), "%08lx00010006ffff", ifl);
	ASSERT_EQ(rtsock({ "route", "add", std::string("56:") + key + "/80", "nh-type", "discard", "data",
		      "0x1001:0000" + std::string(vidx < 16 ? "000" : "00") + std::to_string(vidx) + "0000000000000000" }),
	    0);
	snprintf(key, sizeof(key), "%08lx0000", ifl);
	ASSERT_EQ(rtsock({ "route", "add", std::string("60:") + key + "/48", "nh-type", "discard", "data",
		      "0x1001:" + std::string(32, '0') + "00040000" }),
	    0);
	ASSERT_EQ(rtsock({ "nexthop", "add-and-get", "type", "unicast", "family", "55", "ifl", std::to_string(ifl),
		      "req-flags", "0x40", "rewrite", "0064" },
		      &out),
	    0);
	long nh = index_of(out);
	snprintf(key, sizeof(key), "55:%04lx025e00000001/64", vidx);
	ASSERT_EQ(rtsock({ "route", "add", key, "nexthop", std::to_string(nh) }), 0);

	// Each reaches the engine: the membership, the state, the next hop to
	// the port, the MAC route over it.
	snprintf(key, sizeof(key), "prefix=%08lx00010006ffff/80 ", ifl);
	EXPECT_EQ(wait_records({ "\"PREFIX ADD\"", key }, 1).size(), 1u) << fe.state();
	snprintf(key, sizeof(key), "prefix=%08lx0000/48 ", ifl);
	EXPECT_EQ(wait_records({ "\"PREFIX ADD\"", key }, 1).size(), 1u) << fe.state();
	EXPECT_EQ(wait_records({ "\"ADD NEXTHOP\"", "index=" + std::to_string(nh) + " ", "ifl=" + std::to_string(ifl) + " ",
			       "nh_type=2 ", "proto=35 " },
		      1)
		      .size(),
	    1u)
	    << fe.state();
	snprintf(key, sizeof(key), "prefix=%04lx025e00000001/64 ", vidx);
	EXPECT_EQ(wait_records({ "\"PREFIX ADD\"", key, "nh=" + std::to_string(nh) + " " }, 1).size(), 1u) << fe.state();
}

} // namespace
