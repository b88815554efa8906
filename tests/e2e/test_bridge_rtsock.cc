// A layer-2 daemon's requests on build/kernel's routing socket, through
// build/tools/rtsock: bridge families with their switching options,
// VLANs, membership and spanning-tree state routes with their data, bridge
// next hops with their egress tag, flood composites and MAC routes; what
// reads give back, what is refused, and what a family's delete takes along.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "tests/e2e/bridge_lab.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

namespace {

using namespace rtsock_tool;
using bridge_lab_ns::bridge_counter;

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

// A bridge instance of its own (table 5 of families 55, 56 and 60): a
// frame into one port floods to the other until that port's state route in
// the instance's table says blocking, and again once it says forwarding.
TEST(BridgeRtsock, APortsStateInItsOwnInstanceTableStopsAndRestoresItsFrames)
{
	temp_dir wires{ "bridge-stp" };
	int host[2];
	for (int i = 0; i < 2; i++) {
		host[i] = socket(AF_UNIX, SOCK_DGRAM, 0);
		ASSERT_GE(host[i], 0);
		sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		snprintf(a.sun_path, sizeof(a.sun_path), "%s/t%d", wires.path.c_str(), i);
		ASSERT_EQ(bind(host[i], (sockaddr *)&a, sizeof(a)), 0);
	}
	kernel_session k{ KERNEL_BIN,
		{ "--ether", "ge-0/0/0=wire:" + wires.path + "/k0,peer=" + wires.path + "/t0", "--ether",
		    "ge-0/0/1=wire:" + wires.path + "/k1,peer=" + wires.path + "/t1" } };
	auto tool = [&](std::vector<std::string> w) {
		w.insert(w.begin(), { "--socket", k.sock });
		return run(w);
	};
	for (const char *af : { "55", "56", "60" })
		ASSERT_EQ(tool({ "table", "add", "br5", "af", af, "id", "5" }).status, 0) << af;
	bridge_lab_ns::l2_road road(k.sock);
	long ifl[2], nh[2];
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(tool({ "family", "add", road.port(i), "0", "55", "table", "5" }).status, 0);
		ifl[i] = road.unit(road.port(i));
		ASSERT_GT(ifl[i], 0);
	}
	long vidx = bridge_kernel::field(tool({ "vlan", "add-and-get", "v100", "tag", "100", "table", "5" }).out, "index");
	ASSERT_GT(vidx, 0);
	const std::string v = road.be16((uint16_t)vidx);
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(tool({ "route", "add", "56:" + road.unit_key(ifl[i]) + "00010006ffff/80", "table", "5", "nh-type",
				  "discard", "data", "0x1001:0000" + v + "0000000000000000" })
			      .status,
		    0);
		nh[i] = road.bridge_nh(road.port(i), false);
		ASSERT_GT(nh[i], 0);
	}
	long comp = bridge_kernel::field(tool({ "composite", "add-and-get", "family", "55", "table", "5", "func", "1",
					     "members", std::to_string(nh[0]) + "," + std::to_string(nh[1]) })
					     .out,
	    "index");
	ASSERT_GT(comp, 0);
	ASSERT_EQ(tool({ "route", "add", "55:" + v + "/16", "table", "5", "nexthop", std::to_string(comp) }).status, 0);

	// a broadcast from a MAC of its own each time, in on port 1
	uint8_t frame[60] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x5e, 0, 0, 0, 0, 0x88, 0xb5 };
	uint8_t seq = 0;
	auto send_in = [&] {
		frame[11] = ++seq;
		sockaddr_un a = {};
		a.sun_family = AF_UNIX;
		snprintf(a.sun_path, sizeof(a.sun_path), "%s/k1", wires.path.c_str());
		return sendto(host[1], frame, sizeof(frame), 0, (sockaddr *)&a, sizeof(a)) == (ssize_t)sizeof(frame);
	};
	// how many of port 1's frames port 0's host has heard
	uint32_t heard = 0;
	auto drain = [&] {
		uint8_t buf[2048];
		ssize_t n;
		while ((n = recv(host[0], buf, sizeof(buf), MSG_DONTWAIT)) > 0)
			if (n >= 14 && memcmp(buf + 6, frame + 6, 5) == 0 && buf[12] == 0x88 && buf[13] == 0xb5)
				heard++;
		return heard;
	};
	auto floods = [&] {
		return wait_until(20000, [&] {
			uint32_t before = drain();
			return send_in() && wait_until(500, [&] { return drain() > before; });
		});
	};
	ASSERT_TRUE(floods()) << k.console();

	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	ASSERT_EQ(tnpe2e::set_u32(c, "debug.bridge.stats.ifl_index", (uint32_t)ifl[1]), 0);
	const char *const BLOCKED = "packets dropped due to stp blocked/listening";
	const std::string span = "60:" + road.unit_key(ifl[1]) + "0000/48";
	ASSERT_EQ(tool({ "route", "add", span, "table", "5", "nh-type", "discard", "data",
			  "0x1001:" + std::string(32, '0') + "00010000" })
		      .status,
	    0);
	EXPECT_TRUE(wait_until(20000, [&] { return send_in() && bridge_counter(c, BLOCKED) >= 3; }))
	    << bridge_counter(c, BLOCKED);
	uint32_t at_block = drain();
	// what was sent before the counter moved may still have been on its way
	EXPECT_TRUE(send_in());
	EXPECT_TRUE(wait_until(20000, [&] { return bridge_counter(c, BLOCKED) >= 4; }));
	EXPECT_EQ(drain(), at_block);

	ASSERT_EQ(tool({ "route", "change", span, "table", "5", "nh-type", "discard", "data",
			  "0x1001:" + std::string(32, '0') + "00040000" })
		      .status,
	    0);
	EXPECT_TRUE(floods());
	c.close();
	close(host[0]);
	close(host[1]);
}

} // namespace
