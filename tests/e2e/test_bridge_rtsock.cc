// A layer-2 daemon's requests on build/kernel's routing socket, through
// build/tools/rtsock: bridge families with their switching options,
// VLANs, membership and spanning-tree state routes with their data, bridge
// next hops with their egress tag, flood composites and MAC routes; what
// reads give back, what is refused, and what a family's delete takes along.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

namespace {

using namespace rtsock_tool;

struct bridge_kernel {
	temp_dir wires{ "bridge-rts" };
	kernel_session k{ KERNEL_BIN,
		{ "--ether", "ge-0/0/0=wire:" + wires.path + "/p0", "--ether", "ge-0/0/1=wire:" + wires.path + "/p1" } };

	tool_run tool(std::vector<std::string> w)
	{
		w.insert(w.begin(), { "--socket", k.sock });
		return run(w);
	}
	// The number after " name " in what a request printed, -1 without one.
	static long field(const std::string &out, const std::string &name)
	{
		size_t at = (" " + out).find(" " + name + " ");
		return at == std::string::npos ? -1 : strtol(out.c_str() + at + name.size() + 1, nullptr, 0);
	}
	std::string word(const std::string &out, const std::string &name)
	{
		size_t at = (" " + out).find(" " + name + " ");
		if (at == std::string::npos)
			return "";
		std::string rest = out.substr(at + name.size() + 1);
		return rest.substr(0, rest.find_first_of(" \n"));
	}
};

// Membership routes of each key kind and a spanning-tree state route read
// back with their data; data that says it is longer than it is is
// refused; the bridge next hop keeps its flags and egress tag; deleting
// the port's family takes its routes and next hops along.
TEST(BridgeRtsock, RouteDataReadsBackAndAFamilyDeleteTakesRoutesAndNextHops)
{
	bridge_kernel b;
	ASSERT_EQ(b.tool({ "family", "add", "ge-0/0/0", "0", "55" }).status, 0) << b.k.console();
	long ifl = b.field(b.tool({ "unit", "get", "ge-0/0/0", "0" }).out, "index");
	ASSERT_GT(ifl, 0);
	char u[9];
	snprintf(u, sizeof(u), "%08lx", ifl);
	const std::string unit = u, value = "000000020000000000000000";   // VLAN index 2
	const struct {
		std::string key;
		int bits;
	} members[] = {
		{ unit + "00010006ffff", 80 },                                    // untagged
		{ unit + "000100060064", 80 },                                    // tag 100
		{ unit + "00010006ffff0004000800c800d2", 144 },                   // tags 200 to 210
		{ unit + "0001000600640002000a025e00000001", 160 },               // tag 100 and a MAC
	};
	for (const auto &m : members) {
		std::string prefix = "56:" + m.key + "/" + std::to_string(m.bits);
		ASSERT_EQ(b.tool({ "route", "add", prefix, "nh-type", "discard", "data", "0x1001:" + value }).status, 0)
		    << prefix;
		tool_run g = b.tool({ "route", "get", prefix, "data", "0x1001:" });
		EXPECT_EQ(b.word(g.out, "data"), "0x1001:" + value) << g.out << g.err;
	}
	// a length word past the bytes given
	tool_run bad = b.tool({ "route", "add", "56:" + unit + "000100060065/80", "nh-type", "discard", "data",
	    "0x1001:" + value + ":13" });
	EXPECT_EQ(bad.status, 1);
	EXPECT_NE(bad.err.find("Invalid argument"), std::string::npos) << bad.err;

	const std::string span = "60:" + unit + "0000/48";
	ASSERT_EQ(b.tool({ "route", "add", span, "nh-type", "discard", "data",
			     "0x1001:" + std::string(32, '0') + "00010000" })
		      .status,
	    0);
	EXPECT_EQ(b.word(b.tool({ "route", "get", span, "data", "0x1001:" }).out, "data"),
	    "0x1001:" + std::string(32, '0') + "00010000");

	tool_run nh = b.tool({ "nexthop", "add-and-get", "type", "unicast", "family", "55", "ifl", std::to_string(ifl),
	    "req-flags", "0x40", "rewrite", "0064" });
	ASSERT_EQ(nh.status, 0) << nh.err;
	EXPECT_EQ(b.word(nh.out, "nh-flags"), "0x44") << nh.out;
	EXPECT_EQ(b.word(nh.out, "rewrite"), "0064") << nh.out;
	long index = b.field(nh.out, "index");
	tool_run plain = b.tool({ "nexthop", "add-and-get", "type", "unicast", "family", "55", "ifl", std::to_string(ifl) });
	EXPECT_EQ(b.word(plain.out, "nh-flags"), "0x4") << plain.out;
	EXPECT_EQ(b.word(plain.out, "rewrite"), "") << plain.out;
	// a bridge next hop is unicast only
	tool_run local = b.tool({ "route", "add", "55:0002025e00000009/64", "nh-type", "1", "ifl", std::to_string(ifl) });
	EXPECT_NE(local.err.find("Operation not supported"), std::string::npos) << local.err;

	ASSERT_EQ(b.tool({ "family", "delete", "ge-0/0/0", "0", "55" }).status, 0);
	for (const auto &m : members)
		EXPECT_EQ(b.tool({ "route", "get", "56:" + m.key + "/" + std::to_string(m.bits), "data", "0x1001:" }).status, 1)
		    << m.key;
	EXPECT_EQ(b.tool({ "route", "get", span, "data", "0x1001:" }).status, 1);
	// the next hop left its family: what is left of it discards
	tool_run gone = b.tool({ "nexthop", "get", "index", std::to_string(index) });
	EXPECT_TRUE(gone.status != 0 || b.word(gone.out, "nh-type") == "discard") << gone.out;
}

// A VLAN's flood route over a composite of bridge next hops, a MAC route;
// once the VLAN is asked to go while a MAC route names it, a new MAC route
// of it is refused.
TEST(BridgeRtsock, FloodAndMacRoutesAndADeletePendingVlanRefusesNewMacRoutes)
{
	bridge_kernel b;
	std::vector<long> nhs;
	for (const char *port : { "ge-0/0/0", "ge-0/0/1" }) {
		ASSERT_EQ(b.tool({ "family", "add", port, "0", "55" }).status, 0);
		long ifl = b.field(b.tool({ "unit", "get", port, "0" }).out, "index");
		nhs.push_back(b.field(
		    b.tool({ "nexthop", "add-and-get", "type", "unicast", "family", "55", "ifl", std::to_string(ifl) }).out,
		    "index"));
		ASSERT_GT(nhs.back(), 0);
	}
	long vidx = b.field(b.tool({ "vlan", "add-and-get", "v100", "tag", "100" }).out, "index");
	ASSERT_GT(vidx, 0);
	char v[5];
	snprintf(v, sizeof(v), "%04lx", vidx);
	std::string members = std::to_string(nhs[0]) + "," + std::to_string(nhs[1]);
	tool_run comp = b.tool({ "composite", "add-and-get", "family", "55", "func", "1", "members", members });
	ASSERT_EQ(comp.status, 0) << comp.err;
	EXPECT_EQ(b.word(comp.out, "members"), members) << comp.out;
	long c = b.field(comp.out, "index");
	ASSERT_EQ(b.tool({ "route", "add", std::string("55:") + v + "/16", "nexthop", std::to_string(c) }).status, 0);
	EXPECT_EQ(b.field(b.tool({ "route", "get", std::string("55:") + v + "/16" }).out, "nexthop"), c);
	// the VLAN's resolve route stays beside the flood route
	EXPECT_EQ(b.tool({ "route", "get", std::string("55:") + v + "/16", "rt-type", "7" }).status, 0);

	ASSERT_EQ(b.tool({ "route", "add", std::string("55:") + v + "025e00000001/64", "nexthop", std::to_string(nhs[0]) })
		      .status,
	    0);
	ASSERT_EQ(b.tool({ "vlan", "delete", "index", std::to_string(vidx) }).status, 0);
	tool_run pending = b.tool({ "vlan", "get", "index", std::to_string(vidx) });
	EXPECT_EQ(b.word(pending.out, "flags"), "0x1000,0x0") << pending.out;
	tool_run refused =
	    b.tool({ "route", "add", std::string("55:") + v + "025e00000002/64", "nexthop", std::to_string(nhs[1]) });
	EXPECT_EQ(refused.status, 1);
	EXPECT_NE(refused.err.find("Operation not permitted"), std::string::npos) << refused.err;
}

// Item 247: the options come back in the family's get; an option of
// another selector is refused with the kernel's log line and leaves the
// family as it was.
TEST(BridgeRtsock, SwitchingOptionsComeBackAndAnotherSelectorIsRefused)
{
	bridge_kernel b;
	ASSERT_EQ(b.tool({ "family", "add", "ge-0/0/0", "0", "55", "esw", "0:0x88a8,1:1:0" }).status, 0);
	EXPECT_EQ(b.word(b.tool({ "family", "get", "ge-0/0/0", "0", "55" }).out, "esw"), "0:0x88a8:0x0,1:0x1:0x0");
	ASSERT_EQ(b.tool({ "family", "add", "ge-0/0/1", "0", "55" }).status, 0);
	EXPECT_EQ(b.word(b.tool({ "family", "get", "ge-0/0/1", "0", "55" }).out, "esw"), "-");

	tool_run r = b.tool({ "family", "change", "ge-0/0/1", "0", "55", "esw", "2:1" });
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
	EXPECT_TRUE(wait_until(10000, [&] {
		return b.k.console().find("need to add kernel functionality to handle this tlv [2]") != std::string::npos;
	}));
	EXPECT_EQ(b.word(b.tool({ "family", "get", "ge-0/0/1", "0", "55" }).out, "esw"), "-");
	// an add with it leaves no family
	ASSERT_EQ(b.tool({ "family", "delete", "ge-0/0/1", "0", "55" }).status, 0);
	EXPECT_EQ(b.tool({ "family", "add", "ge-0/0/1", "0", "55", "esw", "1:0:0,2:1" }).status, 1);
	EXPECT_EQ(b.tool({ "family", "get", "ge-0/0/1", "0", "55" }).status, 1);
}

} // namespace
