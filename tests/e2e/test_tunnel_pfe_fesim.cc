// Tunnel devices of build/kernel on the forwarding engines: a "gr-" device
// on a tunnel port (port type 13) made through the routing socket, the
// tunnel information of its units a simulated engine receives, and the
// engines' get-info exchange of the device's statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace tunpfefesim {

using namespace tnpe2e;
using namespace fesime2e;

const std::string PORT = "ge-0/0/3", GR = "gr-0/0/0";

struct TunnelPfeFesim : ::testing::Test, wired_kernel {
	TunnelPfeFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online(), "");
		// the tunnel card: FPC 0, PIC 1
		for (const std::string &cmd : { std::string("card add index 1 type 0 state 1"), "device add " + PORT + " lladdr 00:00:5e:00:53:23 link up",
			 "unit add " + PORT + " 0", "family add " + PORT + " 0 inet",
			 "address add " + PORT + " 0 inet 192.0.2.1/24" })
			ASSERT_EQ(run(cmd).rfind("rc ", 0), std::string::npos) << cmd << ": " << run(cmd);
	}
	std::string run(const std::string &line)
	{
		std::vector<std::string> cmd;
		for (size_t at = 0; at < line.size();) {
			size_t sp = line.find(' ', at);
			cmd.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
			at = sp == std::string::npos ? line.size() : sp + 1;
		}
		std::string out;
		int rc = rtsock_tool(cmd, &out);
		return rc == 0 ? out : "rc " + std::to_string(rc) + ": " + out;
	}
	// What the kernel logged.
	std::string messages()
	{
		std::vector<char> buf(256 * 1024);
		uint32_t len = (uint32_t)buf.size();
		if (sysctl_io(c, "kern.msgbuf", buf.data(), &len, nullptr, 0) != 0)
			return "";
		std::string text(buf.data(), len < buf.size() ? len : buf.size());
		text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
		return text;
	}
	bool ok(const std::string &line) { return run(line).rfind("rc ", 0) == std::string::npos; }
	std::vector<std::string> wait_records(const std::vector<std::string> &pieces, size_t n)
	{
		std::vector<std::string> r;
		until_ms(10000, [&] { return (r = dump_records(fe.state(), pieces)).size() >= n; });
		return r;
	}
};

// A tunnel port's device reaches the engine; each unit's add sends its
// tunnel information (its index, the outer IPv4 source and destination,
// no key, address length 4) in a 48-byte body, and so does a change of the
// unit. The default device "gre" and its units send none.
TEST_F(TunnelPfeFesim, UnitsSendTheirTunnelInformation)
{
	ASSERT_TRUE(ok("device add " + GR + " porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	std::string dev = run("device get " + GR);
	const std::string ifd = tool_word(dev, "index");
	ASSERT_NE(ifd, "") << dev;
	EXPECT_EQ(wait_records({ "\"IFD add\"", " index=" + ifd + " " }, 1).size(), 1u) << fe.state();
	ASSERT_TRUE(ok("unit add " + GR + " 0 tunnel 192.0.2.1,192.0.2.2")) << run("unit add " + GR + " 0 tunnel 192.0.2.1,192.0.2.2");
	std::string unit = run("unit get " + GR + " 0");
	const std::string ifl = tool_word(unit, "index");
	ASSERT_NE(ifl, "") << unit;
	std::vector<std::string> r = wait_records({ "\"Tunnel info\"", " index=" + ifl + " " }, 1);
	ASSERT_GE(r.size(), 1u) << fe.state();
	char w[9];
	snprintf(w, sizeof(w), "%08x", (unsigned)std::stoul(ifl));
	EXPECT_NE(r[0].find(" len 48 "), std::string::npos) << r[0];
	EXPECT_NE(r[0].find(" src=192.0.2.1 dst=192.0.2.2 alen=4 "), std::string::npos) << r[0];
	EXPECT_NE(r[0].find(" key=0x0 "), std::string::npos) << r[0];
	EXPECT_NE(r[0].find(std::string(" hex=") + w + "00000000" "c0000201000000000000000000000000"
	    "c0000202000000000000000000000000" "0400000000000000 "), std::string::npos) << r[0];
	// a change of the unit sends it again
	ASSERT_TRUE(ok("unit change " + GR + " 0 flags 0x4012")) << run("unit change " + GR + " 0 flags 0x4012");
	EXPECT_GE(wait_records({ "\"Tunnel info\"", " index=" + ifl + " " }, 2).size(), 2u) << unit << run("unit get " + GR + " 0");
	// a unit of the routing engine's own device "gre" tells its too
	ASSERT_TRUE(ok("unit add gre 0 tunnel 192.0.2.1,192.0.2.9"));
	const std::string own = tool_word(run("unit get gre 0"), "index");
	ASSERT_NE(own, "");
	r = wait_records({ "\"Tunnel info\"", " index=" + own + " " }, 1);
	ASSERT_EQ(r.size(), 1u) << fe.state();
	EXPECT_NE(r[0].find(" src=192.0.2.1 dst=192.0.2.9 alen=4 "), std::string::npos) << r[0];
}

// A GRE unit's add names the table its tunnel destination is looked up in
// (its two bytes at 48 of the 152-byte body); its flags carry, in the high
// word, the keepalive flag for the engines (0x2000000000) while the unit's
// keepalive setting has it (bit 0).
TEST_F(TunnelPfeFesim, GreUnitsNameTheirDestinationTableAndKeepaliveFlag)
{
	ASSERT_TRUE(ok("table add gre-dst af 2")) << run("table add gre-dst af 2");
	const std::string t = tool_word(run("table get gre-dst af 2"), "id");
	ASSERT_NE(t, "");
	ASSERT_TRUE(ok("device add " + GR + " porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	ASSERT_TRUE(ok("unit add " + GR + " 0 tunnel 192.0.2.1,192.0.2.2,tables=0/" + t))
	    << run("unit add " + GR + " 0 tunnel 192.0.2.1,192.0.2.2,tables=0/" + t);
	const std::string ifl = tool_word(run("unit get " + GR + " 0"), "index");
	ASSERT_NE(ifl, "");
	std::vector<std::string> r = wait_records({ "\"IFL add\"", " index=" + ifl + " " }, 1);
	ASSERT_EQ(r.size(), 1u) << fe.state();
	const size_t hex = r[0].find(" hex=");
	ASSERT_NE(hex, std::string::npos) << r[0];
	char want[5];
	snprintf(want, sizeof(want), "%04x", (unsigned)std::stoul(t));
	EXPECT_EQ(r[0].substr(hex + 5 + 2 * 48, 4), want) << r[0];
	// keepalives on with the engines' flag, then without it: the flags
	// messages after each carry the unit's setting
	const auto last_flags = [&]() -> uint64_t {
		std::vector<std::string> f = dump_records(fe.state(), { "\"IFL config flags\"", " index=" + ifl + " " });
		const size_t at = f.empty() ? std::string::npos : f.back().find(" flags=");
		return at == std::string::npos ? 0 : std::stoull(f.back().substr(at + 7), nullptr, 16);
	};
	ASSERT_TRUE(ok("unit change " + GR + " 0 pointchange keepalive 3")) << run("unit get " + GR + " 0");
	ASSERT_TRUE(ok("unit change " + GR + " 0 flags 0x4012")) << run("unit get " + GR + " 0");
	until_ms(10000, [&] { return (last_flags() & 0xffffffffu) == 0x4013; });
	EXPECT_EQ(last_flags(), 0x2000004013ull) << tail_of(fe.state(), 20);
	ASSERT_TRUE(ok("unit change " + GR + " 0 pointchange keepalive 2")) << run("unit get " + GR + " 0");
	ASSERT_TRUE(ok("unit change " + GR + " 0 flags 0x4010")) << run("unit get " + GR + " 0");
	until_ms(10000, [&] { return (last_flags() & 0xffffffffu) == 0x4011; });
	EXPECT_EQ(last_flags(), 0x4011ull) << tail_of(fe.state(), 20);
}

// A VXLAN endpoint unit's add carries its options at 128 of the body:
// remote address, layer-2 and layer-3 tables, source (three zero bytes
// after it) and flags, each big-endian.
TEST_F(TunnelPfeFesim, VtepUnitAddsCarryTheirOptions)
{
	ASSERT_TRUE(ok("device add vtep porttype 192 fpc 255 pic 0")) << tail_of(messages(), 20);
	ASSERT_TRUE(ok("unit add vtep 1 vtep 198.51.100.7,5,6,1,2,77")) << run("unit add vtep 1 vtep 198.51.100.7,5,6,1,2,77");
	const std::string ifl = tool_word(run("unit get vtep 1"), "index");
	ASSERT_NE(ifl, "");
	std::vector<std::string> r = wait_records({ "\"IFL add\"", " index=" + ifl + " " }, 1);
	ASSERT_EQ(r.size(), 1u) << fe.state();
	const size_t hex = r[0].find(" hex=");
	ASSERT_NE(hex, std::string::npos) << r[0];
	EXPECT_EQ(r[0].substr(hex + 5 + 2 * 128, 2 * 24), "c6336407" "00000005" "00000006" "01000000" "00000002" "00000000")
	    << r[0];
}

// The device flags a request may set: a multicast tunnel device and a PIM
// decapsulation device take them under their own 16-bit masks (0xae06 and
// 0xac06 on a master, which adds bit 0), and a change replaces the bits
// within 0xaf06, keeping bit 0.
TEST_F(TunnelPfeFesim, DeviceFlagsAreTakenUnderEachKindsMasks)
{
	struct flags_case {
		std::string dev, added;
	};
	const flags_case cases[] = { { "mt-0/0/2", "0xae07" }, { "ppd-0/0/2", "0xac07" } };
	for (const flags_case &c : cases) {
		SCOPED_TRACE(c.dev);
		ASSERT_TRUE(ok("device add " + c.dev + " porttype 13 fpc 0 pic 1 dev-flags 0xffffffff")) << tail_of(messages(), 20);
		EXPECT_EQ(tool_word(run("device get " + c.dev), "flags"), c.added);
		ASSERT_TRUE(ok("device change " + c.dev + " dev-flags 0")) << run("device get " + c.dev);
		EXPECT_EQ(tool_word(run("device get " + c.dev), "flags"), "0x1");
		ASSERT_TRUE(ok("device change " + c.dev + " dev-flags 0xffffffff")) << run("device get " + c.dev);
		EXPECT_EQ(tool_word(run("device get " + c.dev), "flags"), c.added);
		ASSERT_TRUE(ok("device delete " + c.dev)) << run("device get " + c.dev);
	}
}

// A statistics read of a tunnel port asks the engine for its tunnel
// information (the device index and the read's id) and reports the
// answer in the device's statistics.
TEST_F(TunnelPfeFesim, StatisticsAskTheEngineForTheTunnelInformation)
{
	ASSERT_TRUE(ok("device add " + GR + " porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	const std::string ifd = tool_word(run("device get " + GR), "index");
	ASSERT_NE(ifd, "");
	std::string out = run("stats device " + GR);
	// the engine's answer (0x40 + its index 0) is the information
	// reported, after the engines' peer mask
	EXPECT_NE(out.find(" tun-info 0x40 "), std::string::npos) << out;
	EXPECT_NE(out.find(" tlvs 5:12,38:8"), std::string::npos) << out;
	std::vector<std::string> r = wait_records({ "\"Tunnel get info\"", " index=" + ifd + " " }, 1);
	ASSERT_EQ(r.size(), 1u) << fe.state();
	EXPECT_NE(r[0].find(" len 12 "), std::string::npos) << r[0];

}

// A device off a tunnel port is refused by the engines' driver and not
// made; PIC slot 3 is the last one taken. A device without units goes,
// its engine hears its remove, and the name can be taken again.
TEST_F(TunnelPfeFesim, DevicesOffATunnelPortAreRefused)
{
	for (const char *bad : { "porttype 1 fpc 0 pic 1", "porttype 12 fpc 0 pic 1" }) {
		std::string o = run("device add gr-0/1/0 " + std::string(bad));
		EXPECT_EQ(o.rfind("rc ", 0), 0u) << bad << ": " << o;
		EXPECT_NE(o.find("Invalid argument"), std::string::npos) << bad << ": " << o;
		EXPECT_EQ(run("device get gr-0/1/0").rfind("rc ", 0), 0u) << bad;
	}
	ASSERT_TRUE(ok("card add index 3 type 0 state 1"));
	ASSERT_TRUE(ok("device add gr-0/3/0 porttype 13 fpc 0 pic 3")) << tail_of(messages(), 10);
	const std::string ifd = tool_word(run("device get gr-0/3/0"), "index");
	ASSERT_NE(ifd, "");
	ASSERT_EQ(wait_records({ "\"IFD add\"", " index=" + ifd + " " }, 1).size(), 1u) << fe.state();
	ASSERT_TRUE(ok("device delete gr-0/3/0")) << run("device delete gr-0/3/0");
	EXPECT_EQ(run("device get gr-0/3/0").rfind("rc ", 0), 0u);
	EXPECT_EQ(wait_records({ "\"IFD remove\"", " index=" + ifd + " " }, 1).size(), 1u) << fe.state();
	// the same name again, afresh
	EXPECT_TRUE(ok("device add gr-0/3/0 porttype 13 fpc 0 pic 3")) << tail_of(messages(), 10);
}

// A tunnel port's unit opens its encapsulation channel at the engine: the
// channel is the low 13 bits of its encapsulation cookie, carried by the
// routing table's local unit; its delete closes the same channel before
// the unit's remove.
TEST_F(TunnelPfeFesim, UnitsOpenAndCloseTheirEncapsulationChannel)
{
	ASSERT_TRUE(ok("device add " + GR + " porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	ASSERT_TRUE(ok("unit add " + GR + " 0 tunnel 192.0.2.1,192.0.2.2"));
	std::string unit = run("unit get " + GR + " 0");
	const std::string ifl = tool_word(unit, "index");
	ASSERT_NE(ifl, "") << unit;
	std::vector<std::string> add = wait_records({ "\"IFL channel add\"", " index=" + ifl + " " }, 1);
	ASSERT_EQ(add.size(), 1u) << fe.state();
	EXPECT_NE(add[0].find(" len 48 "), std::string::npos) << add[0];
	const long channel = record_field(add[0], "channel"), encaps = record_field(add[0], "encaps");
	EXPECT_GT(channel, 0) << add[0];
	EXPECT_LT(channel, 8192) << add[0];
	EXPECT_GE(encaps, 0) << add[0];   // the local unit of the table
	EXPECT_NE(add[0].find(" word12=0 "), std::string::npos) << add[0];   // unit number 0
	// the unit's link-level address is its tunnel address: its two
	// cookies (GRE units add nothing), family 18; the encapsulation cookie
	// names the channel
	std::vector<std::string> ma = wait_records({ "\"IFL maddr add\"", " index=" + ifl + " " }, 1);
	ASSERT_EQ(ma.size(), 1u) << fe.state();
	EXPECT_NE(ma[0].find(" len 76 "), std::string::npos) << ma[0];
	EXPECT_NE(ma[0].find(" alen=4 family=18 "), std::string::npos) << ma[0];
	const std::string hx = hex_field(ma[0]);
	ASSERT_GE(hx.size(), 32u) << ma[0];
	EXPECT_EQ(std::stol(hx.substr(28, 4), nullptr, 16) & 0x1fff, channel) << ma[0];
	// a change that keeps the carrying unit sends nothing more
	ASSERT_TRUE(ok("unit change " + GR + " 0 flags 0x4012"));
	EXPECT_GE(wait_records({ "\"Tunnel info\"", " index=" + ifl + " " }, 2).size(), 2u) << fe.state();
	EXPECT_EQ(dump_records(fe.state(), { "\"IFL channel add\"", " index=" + ifl + " " }).size(), 1u) << fe.state();
	ASSERT_TRUE(ok("unit delete " + GR + " 0")) << run("unit delete " + GR + " 0");
	std::vector<std::string> del = wait_records({ "\"IFL channel delete\"", " index=" + ifl + " " }, 1);
	ASSERT_EQ(del.size(), 1u) << fe.state();
	EXPECT_EQ(record_field(del[0], "channel"), channel) << del[0];
	EXPECT_EQ(record_field(del[0], "encaps"), encaps) << del[0];
	std::vector<std::string> all = wait_records({ " index=" + ifl + " " }, 1);
	auto at = [&](const std::string &what) {
		for (size_t i = 0; i < all.size(); i++)
			if (all[i].find(what) != std::string::npos)
				return i;
		return all.size();
	};
	all = wait_records({ "\"IFL remove\"", " index=" + ifl + " " }, 1);
	ASSERT_EQ(all.size(), 1u) << fe.state();
	all = dump_records(fe.state(), { " index=" + ifl + " " });
	EXPECT_LT(at("\"IFL channel delete\""), at("\"IFL remove\"")) << fe.state();
}

// A unit's opaque TLV is its virtual address: the engine hears it (index,
// value length, value, two bytes of room, padding) just before the unit's
// link-level address; a unit without one sends none.
TEST_F(TunnelPfeFesim, AUnitsOpaqueTlvGoesAheadOfItsLinkLevelAddress)
{
	ASSERT_TRUE(ok("device add " + GR + " porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	ASSERT_TRUE(ok("unit add " + GR + " 0 tunnel 192.0.2.1,192.0.2.2 tlv 256:0a0b0c0d0e"))
	    << run("unit add " + GR + " 0 tunnel 192.0.2.1,192.0.2.2 tlv 256:0a0b0c0d0e");
	ASSERT_TRUE(ok("unit add " + GR + " 1 tunnel 192.0.2.1,192.0.2.3"));
	const std::string ifl = tool_word(run("unit get " + GR + " 0"), "index");
	const std::string bare = tool_word(run("unit get " + GR + " 1"), "index");
	ASSERT_NE(ifl, "");
	ASSERT_NE(bare, "");
	std::vector<std::string> va = wait_records({ "\"IFL vaddr\"", " index=" + ifl + " " }, 1);
	ASSERT_EQ(va.size(), 1u) << fe.state();
	EXPECT_NE(va[0].find(" len 16 "), std::string::npos) << va[0];   // 13, padded to a word
	EXPECT_NE(va[0].find(" vlen=5 value=0a0b0c0d0e "), std::string::npos) << va[0];
	char want[64];
	snprintf(want, sizeof(want), "%08lx00050a0b0c0d0e0000000000 ", std::stoul(ifl));
	EXPECT_EQ(hex_field(va[0]), want) << va[0];
	ASSERT_EQ(wait_records({ "\"IFL maddr add\"", " index=" + bare + " " }, 1).size(), 1u) << fe.state();
	std::vector<std::string> all = dump_records(fe.state(), { " index=" + ifl + " " });
	size_t v = all.size(), ma = all.size();
	for (size_t i = 0; i < all.size(); i++) {
		if (v == all.size() && all[i].find("\"IFL vaddr\"") != std::string::npos)
			v = i;
		if (ma == all.size() && all[i].find("\"IFL maddr add\"") != std::string::npos)
			ma = i;
	}
	EXPECT_LT(v, ma) << fe.state();
	EXPECT_LT(ma, all.size()) << fe.state();
	EXPECT_TRUE(dump_records(fe.state(), { "\"IFL vaddr\"", " index=" + bare + " " }).empty()) << fe.state();
}

// A UDP tunnel device of the routing engine itself (no tunnel port) still
// gets the engines' context: its statistics close with the tunnel TLVs,
// and its delete takes it away.
TEST_F(TunnelPfeFesim, UdpTunnelDevicesTakeTheContextAndGo)
{
	ASSERT_TRUE(ok("device add ud-0/0/0 porttype 1 fpc 255")) << tail_of(messages(), 10);
	std::string out = run("stats device ud-0/0/0");
	EXPECT_NE(out.find(" tlvs 5:12,38:8"), std::string::npos) << out;
	EXPECT_NE(out.find(" tun-info 0x40 "), std::string::npos) << out;   // the engine serving it answers
	ASSERT_TRUE(ok("device delete ud-0/0/0")) << run("device delete ud-0/0/0");
	EXPECT_EQ(run("device get ud-0/0/0").rfind("rc ", 0), 0u);
	EXPECT_TRUE(ok("device add ud-0/0/0 porttype 1 fpc 255")) << tail_of(messages(), 10);
}

// A VPN tunnel device on the tunnel port: its unit (link type 24) takes
// one cookie index for both directions and names its interface next hop;
// its inet, inet6 and MPLS families are made, an ISO one is refused, and
// the unit goes after its families.
TEST_F(TunnelPfeFesim, VpnTunnelUnitsOnATunnelPort)
{
	ASSERT_TRUE(ok("device add vt-0/0/0 porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	ASSERT_TRUE(ok("unit add vt-0/0/0 0")) << run("unit add vt-0/0/0 0");
	const std::string unit = run("unit get vt-0/0/0 0") + " ";
	EXPECT_NE(unit.find(" linktype 24 "), std::string::npos) << unit;
	const std::string ti = tool_word(unit, "tunnel-index");
	const size_t c0 = ti.find("0:"), c1 = ti.find(",1:"), c3 = ti.find(",3:");
	ASSERT_TRUE(c0 == 0 && c1 != std::string::npos && c3 != std::string::npos) << unit;
	EXPECT_EQ(ti.substr(2, c1 - 2), ti.substr(c1 + 3, c3 - c1 - 3)) << unit;
	EXPECT_NE(ti.substr(2, c1 - 2), "0") << unit;
	ASSERT_TRUE(ok("family add vt-0/0/0 0 inet")) << run("family add vt-0/0/0 0 inet");
	ASSERT_TRUE(ok("family add vt-0/0/0 0 inet6")) << run("family add vt-0/0/0 0 inet6");
	ASSERT_TRUE(ok("family add vt-0/0/0 0 mpls")) << run("family add vt-0/0/0 0 mpls");
	// inet and inet6 name their next hop in their information (5, 2)
	for (const char *af : { "inet", "inet6" }) {
		const std::string fam = run(std::string("family get vt-0/0/0 0 ") + af) + " ";
		const std::string objs = tool_word(fam, "objs");
		EXPECT_EQ(objs.rfind("5:2:", 0), 0u) << af << ": " << fam;
		EXPECT_NE(objs, "5:2:0") << af << ": " << fam;
	}
	EXPECT_FALSE(ok("family add vt-0/0/0 0 iso"));
	EXPECT_FALSE(ok("unit delete vt-0/0/0 0"));
	ASSERT_TRUE(ok("family delete vt-0/0/0 0 inet"));
	ASSERT_TRUE(ok("family delete vt-0/0/0 0 inet6"));
	ASSERT_TRUE(ok("family delete vt-0/0/0 0 mpls"));
	ASSERT_TRUE(ok("unit delete vt-0/0/0 0")) << run("unit delete vt-0/0/0 0");
}

// A vt unit's VPLS family belongs to a VPLS instance (a family without a
// table is refused) and takes the device's MTU; its next hop is the
// pseudowire's, so before the route watcher has set one a request for it
// finds nothing; the family goes before its unit.
TEST_F(TunnelPfeFesim, VpnTunnelUnitsTakeAVplsFamily)
{
	ASSERT_TRUE(ok("device add vt-0/0/0 porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	ASSERT_TRUE(ok("unit add vt-0/0/0 0")) << run("unit add vt-0/0/0 0");
	const std::string ifl = tool_word(run("unit get vt-0/0/0 0"), "index");
	ASSERT_NE(ifl, "");
	ASSERT_TRUE(ok("table add vt-vpls af 50 options 3")) << run("table add vt-vpls af 50 options 3");
	const std::string t = tool_word(run("table get vt-vpls af 50"), "id");
	ASSERT_NE(t, "");
	EXPECT_NE(run("family add vt-0/0/0 0 vpls").find("EINVAL"), std::string::npos);
	ASSERT_TRUE(ok("family add vt-0/0/0 0 vpls table " + t)) << run("family get vt-0/0/0 0 vpls");
	const std::string fam = run("family get vt-0/0/0 0 vpls");
	EXPECT_EQ(fam.rfind("rc ", 0), std::string::npos) << fam;
	// no hardware tokens here: its information names token kind 0
	EXPECT_EQ(tool_word(fam + " ", "objs"), "5:19:0") << fam;
	EXPECT_NE(run("family add vt-0/0/0 0 vpls table " + t).rfind("rc ", 0), std::string::npos);
	EXPECT_NE(run("nexthop add-and-get type unicast family 50 ifl " + ifl + " table " + t).find("ENOENT"),
	    std::string::npos);
	EXPECT_FALSE(ok("unit delete vt-0/0/0 0"));
	ASSERT_TRUE(ok("family delete vt-0/0/0 0 vpls")) << run("family delete vt-0/0/0 0 vpls");
	ASSERT_TRUE(ok("unit delete vt-0/0/0 0")) << run("unit delete vt-0/0/0 0");
}

// A MAC route of the instance through a vt unit's VPLS family with a label
// request gets a label next hop over the family's own: a swap (of the
// unit's label family) and a pop (of the VPLS family) are taken and told
// to the engine, a push is not; the family's delete takes them with it and
// the kernel goes on.
TEST_F(TunnelPfeFesim, VpnTunnelVplsFamiliesTakeLabelledNextHops)
{
	ASSERT_TRUE(ok("device add vt-0/0/0 porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	ASSERT_TRUE(ok("unit add vt-0/0/0 0")) << run("unit add vt-0/0/0 0");
	const std::string ifl = tool_word(run("unit get vt-0/0/0 0"), "index");
	ASSERT_TRUE(ok("table add vt-vpls af 50 options 3")) << run("table add vt-vpls af 50 options 3");
	const std::string t = tool_word(run("table get vt-vpls af 50"), "id");
	ASSERT_TRUE(ok("family add vt-0/0/0 0 vpls table " + t)) << run("family get vt-0/0/0 0 vpls");
	ASSERT_TRUE(ok("family add vt-0/0/0 0 mpls")) << run("family add vt-0/0/0 0 mpls");
	const std::string mac1 = "50:0001000002005e005301/80", mac2 = "50:0001000002005e005302/80";
	for (const std::string &m : { mac1, mac2 }) {
		const std::string op = m == mac1 ? "5:100" : "8:100";
		ASSERT_TRUE(ok("route add " + m + " table " + t + " ifl " + ifl + " labels " + op))
		    << run("route add " + m + " table " + t + " ifl " + ifl + " labels " + op);
		const std::string rt = run("route get " + m + " table " + t + " rt-type 0") + " ";
		const std::string nh = tool_word(rt, "nexthop");
		ASSERT_NE(nh, "") << rt;
		const std::string got = run("nexthop get index " + nh) + " ";
		// a pop's next hop stays the instance's family's
		EXPECT_EQ(tool_word(got, "family"), m == mac1 ? "mpls" : "vpls") << got;
		EXPECT_EQ(tool_word(got, "ifl"), ifl) << got;
		EXPECT_TRUE(until_ms(10000, [&] {
			return !lines_with(fe.state(), { "\"ADD NEXTHOP\"", "index=" + nh + " ", "ifl=" + ifl + " " }).empty();
		})) << fe.state();
	}
	EXPECT_NE(run("route add 50:0001000002005e005303/80 table " + t + " ifl " + ifl + " labels 2:100").find("EOPNOTSUPP"),
	    std::string::npos);
	ASSERT_TRUE(ok("route delete " + mac1 + " table " + t + " rt-type 0")) << run("route delete " + mac1 + " table " + t + " rt-type 0");
	// the family goes with a labelled route still on it
	ASSERT_TRUE(ok("family delete vt-0/0/0 0 vpls")) << run("family delete vt-0/0/0 0 vpls");
	(void)run("route delete " + mac2 + " table " + t + " rt-type 0");
	EXPECT_NE(run("route get " + mac2 + " table " + t + " rt-type 0").rfind("rc ", 0), std::string::npos);
	ASSERT_TRUE(ok("family delete vt-0/0/0 0 mpls")) << run("family delete vt-0/0/0 0 mpls");
	ASSERT_TRUE(ok("unit delete vt-0/0/0 0")) << run("unit delete vt-0/0/0 0");
	EXPECT_TRUE(ok("unit get " + PORT + " 0"));
}

// An xt unit on a tunnel port is link down until a token report with a
// valid transmit token, and down again when the token goes; its reply
// shows the token and the peer. ISO on its Frame Relay kind is not built
// here; families of no Frame Relay kind are refused.
TEST_F(TunnelPfeFesim, AnXtUnitIsDownUntilAValidTransmitToken)
{
	ASSERT_TRUE(ok("device add xt-0/0/0 porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	EXPECT_FALSE(ok("unit add xt-0/0/0 0"));
	ASSERT_TRUE(ok("unit add xt-0/0/0 0 encaps 10 dlci 1841 xt-peer ge-1/0/0.3,dom2,2"))
	    << run("unit add xt-0/0/0 0 encaps 10 dlci 1841 xt-peer ge-1/0/0.3,dom2,2");
	const auto flags = [&] { return strtoul(tool_word(run("unit get xt-0/0/0 0") + " ", "flags").c_str(), nullptr, 0); };
	std::string unit = run("unit get xt-0/0/0 0") + " ";
	EXPECT_NE(unit.find(" linktype 53 "), std::string::npos) << unit;
	EXPECT_EQ(tool_word(unit, "xt-token"), "0,0,0") << unit;
	EXPECT_EQ(tool_word(unit, "xt-peer"), "ge-1/0/0.3,dom2,2") << unit;
	EXPECT_EQ(flags() & 0x18u, 0x18u) << unit;
	const std::string ifl = tool_word(unit, "index");
	ASSERT_NE(ifl, "") << unit;
	ASSERT_TRUE(ok("unit change xt-0/0/0 0 encaps 10 xt-token 1,4660,7"));
	unit = run("unit get xt-0/0/0 0") + " ";
	EXPECT_EQ(tool_word(unit, "xt-token"), "1,4660,7") << unit;
	EXPECT_EQ(flags() & 0x8u, 0u) << unit;
	// The engine is told the transmit token (7.4660) and the unit its
	// traffic goes to, as 24 bytes.
	std::vector<std::string> r = wait_records({ "\"IFL tunnel token add\"", " index=" + ifl + " " }, 1);
	ASSERT_EQ(r.size(), 1u) << fe.state();
	EXPECT_NE(r[0].find(" len 24 "), std::string::npos) << r[0];
	EXPECT_NE(r[0].find(" tx=7.4660 "), std::string::npos) << r[0];
	const std::string peer = record_word(r[0], "peer");
	ASSERT_TRUE(ok("unit change xt-0/0/0 0 encaps 10 xt-token 0,0,0"));
	EXPECT_EQ(flags() & 0x8u, 0x8u);
	// A withdrawn token is cleared before its withdrawal is announced.
	r = wait_records({ "\"IFL tunnel token delete\"", " index=" + ifl + " " }, 1);
	ASSERT_EQ(r.size(), 1u) << fe.state();
	EXPECT_NE(r[0].find(" tx=0.0 "), std::string::npos) << r[0];
	EXPECT_EQ(record_word(r[0], "peer"), peer) << r[0];
	// A token held when the unit goes is withdrawn before the unit.
	ASSERT_TRUE(ok("unit change xt-0/0/0 0 encaps 10 xt-token 1,4661,8"));
	EXPECT_EQ(wait_records({ "\"IFL tunnel token add\"", " index=" + ifl + " ", " tx=8.4661 " }, 1).size(), 1u)
	    << fe.state();
	// the ISO family of the Frame Relay kind, once
	EXPECT_TRUE(ok("family add xt-0/0/0 0 7"));
	EXPECT_FALSE(ok("family add xt-0/0/0 0 7"));
	EXPECT_TRUE(ok("family delete xt-0/0/0 0 7"));
	EXPECT_NE(run("family add xt-0/0/0 0 vpls").find("EINVAL"), std::string::npos);
	ASSERT_TRUE(ok("unit delete xt-0/0/0 0"));
	r = wait_records({ "\"IFL remove\"", " index=" + ifl + " " }, 1);
	ASSERT_EQ(r.size(), 1u) << fe.state();
	const std::vector<std::string> gone = dump_records(fe.state(), { "\"IFL tunnel token delete\"", " index=" + ifl + " ", " tx=8.4661 " });
	ASSERT_EQ(gone.size(), 1u) << fe.state();
	const auto seq = [](const std::string &rec) { return std::stoul(rec.substr(rec.find('#') + 1)); };
	EXPECT_LT(seq(gone[0]), seq(r[0])) << gone[0] << "\n" << r[0];
}

// An xt unit of a Frame Relay kind takes inet, inet6 and MPLS: their MTU
// is the unit's less the 4-byte header of its two-byte Q.922 address (and
// for MPLS 6 bytes more and three labels' room), and follows the unit's; an address's route and the family's next hop name
// the unit, the next hop's rewrite being that address (DLCI 100), as the
// engine hears it. One family of a kind; MTU 60 refused.
TEST_F(TunnelPfeFesim, XtUnitsTakeFrameRelayInetAndInet6)
{
	const std::string XT = "xt-0/0/0";
	ASSERT_TRUE(ok("device add " + XT + " porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	ASSERT_TRUE(ok("unit add " + XT + " 0 encaps 10 dlci 1841 unit-params 1504"))
	    << run("unit add " + XT + " 0 encaps 10 dlci 1841 unit-params 1504");
	const std::string ifl = tool_word(run("unit get " + XT + " 0"), "index");
	ASSERT_NE(ifl, "");
	for (const std::string af : { "inet", "inet6" }) {
		ASSERT_TRUE(ok("family add " + XT + " 0 " + af)) << run("family add " + XT + " 0 " + af);
		const std::string fam = run("family get " + XT + " 0 " + af) + " ";
		EXPECT_EQ(tool_word(fam, "mtu"), "1500") << fam;
		EXPECT_NE(run("family add " + XT + " 0 " + af).find("EEXIST"), std::string::npos);
	}
	EXPECT_NE(run("family change " + XT + " 0 inet mtu 60").find("EINVAL"), std::string::npos);
	// MPLS leaves room for three labels too
	ASSERT_TRUE(ok("family add " + XT + " 0 mpls")) << run("family add " + XT + " 0 mpls");
	EXPECT_EQ(tool_word(run("family get " + XT + " 0 mpls") + " ", "mtu"), "1482");
	ASSERT_TRUE(ok("address add " + XT + " 0 inet 198.51.100.1/30")) << run("address add " + XT + " 0 inet 198.51.100.1/30");
	ASSERT_TRUE(ok("address add " + XT + " 0 inet6 2001:db8::1/64")) << run("address add " + XT + " 0 inet6 2001:db8::1/64");
	for (const std::string p : { "198.51.100.2", "2001:db8::2" }) {
		const std::string rt = run("route get " + p) + " ";
		EXPECT_EQ(tool_word(rt, "owner"), ifl) << rt;
		EXPECT_EQ(tool_word(rt, "rt-type"), "7") << rt;
	}
	// the inet family's down bit retypes its address route, and back
	for (const std::string f : { "0x8", "0x0" }) {
		ASSERT_TRUE(ok("family change " + XT + " 0 inet flags " + f)) << run("family change " + XT + " 0 inet flags " + f);
		const std::string rt = run("route get 198.51.100.2") + " ";
		EXPECT_EQ(tool_word(rt, "rt-type"), f == "0x8" ? "10" : "7") << rt;
	}
	std::string out = run("nexthop add-and-get type unicast family inet ifl " + ifl);
	const std::string nh = tool_word(out + " ", "index");
	ASSERT_NE(nh, "") << out;
	out = run("nexthop get index " + nh) + " ";
	EXPECT_EQ(tool_word(out, "rewrite"), "1841") << out;
	std::vector<std::string> r;
	ASSERT_TRUE(until_ms(10000, [&] { return !(r = lines_with(fe.state(), { "\"ADD NEXTHOP\"", "index=" + nh + " " })).empty(); }))
	    << fe.state();
	EXPECT_EQ(record_field(r.back(), "ifl"), std::stol(ifl)) << r.back();
	EXPECT_NE(r.back().find("1841"), std::string::npos) << r.back();
	// the unit's MTU moves the families'
	ASSERT_TRUE(ok("unit change " + XT + " 0 encaps 10 dlci 1841 unit-params 1604"))
	    << run("unit change " + XT + " 0 encaps 10 dlci 1841 unit-params 1604");
	for (const std::string af : { "inet", "inet6" }) {
		const std::string fam = run("family get " + XT + " 0 " + af) + " ";
		EXPECT_EQ(tool_word(fam, "mtu"), "1600") << fam;
	}
	EXPECT_EQ(tool_word(run("family get " + XT + " 0 mpls") + " ", "mtu"), "1582");
	ASSERT_TRUE(ok("address delete " + XT + " 0 inet 198.51.100.1/30"));
	ASSERT_TRUE(ok("address delete " + XT + " 0 inet6 2001:db8::1/64"));
	for (const std::string af : { "inet", "inet6", "mpls" })
		ASSERT_TRUE(ok("family delete " + XT + " 0 " + af)) << run("family delete " + XT + " 0 " + af);
	ASSERT_TRUE(ok("unit delete " + XT + " 0"));
}

// Two inet6 addresses of one subnet on a multipoint st unit: the second
// takes the first's interface route (one route, one next hop); the route
// stays while either address does and goes with the last.
TEST_F(TunnelPfeFesim, SecureTunnelInet6AddressesShareTheirSubnetsRoute)
{
	ASSERT_TRUE(ok("device add st0 porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	ASSERT_TRUE(ok("unit add st0 0")) << run("unit add st0 0");
	const std::string ifl = tool_word(run("unit get st0 0"), "index");
	ASSERT_TRUE(ok("family add st0 0 inet6")) << run("family add st0 0 inet6");
	ASSERT_TRUE(ok("address add st0 0 inet6 2001:db8:7::1/64")) << run("address add st0 0 inet6 2001:db8:7::1/64");
	std::string rt = run("route get 2001:db8:7::9") + " ";
	const std::string nh = tool_word(rt, "nexthop");
	ASSERT_NE(nh, "") << rt;
	EXPECT_EQ(tool_word(rt, "owner"), ifl) << rt;
	EXPECT_EQ(tool_word(rt, "nh-type"), "reject") << rt;
	ASSERT_TRUE(ok("address add st0 0 inet6 2001:db8:7::2/64")) << run("address add st0 0 inet6 2001:db8:7::2/64");
	EXPECT_EQ(tool_word(run("route get 2001:db8:7::9") + " ", "nexthop"), nh);
	ASSERT_TRUE(ok("address delete st0 0 inet6 2001:db8:7::1/64"));
	rt = run("route get 2001:db8:7::9") + " ";
	EXPECT_EQ(tool_word(rt, "nexthop"), nh) << rt;
	EXPECT_EQ(tool_word(rt, "owner"), ifl) << rt;
	ASSERT_TRUE(ok("address delete st0 0 inet6 2001:db8:7::2/64"));
	rt = run("route get 2001:db8:7::9") + " ";
	EXPECT_NE(tool_word(rt, "owner"), ifl) << rt;
	ASSERT_TRUE(ok("family delete st0 0 inet6"));
	ASSERT_TRUE(ok("unit delete st0 0"));
}

// A ut unit's token report with an unknown flag word is refused; one that
// says valid while the uplink unit does not exist is refused on the
// master; once the uplink unit is there the unit comes up.
TEST_F(TunnelPfeFesim, AUtTokenReportOfAnUnknownFlagWordIsRefused)
{
	ASSERT_TRUE(ok("device add ut-0/0/0 porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	ASSERT_TRUE(ok("unit add ut-0/0/0 0 encaps 14 uplink-peer ut-0/0/0.9"))
	    << run("unit add ut-0/0/0 0 encaps 14 uplink-peer ut-0/0/0.9");
	EXPECT_EQ(tool_word(run("unit get ut-0/0/0 0") + " ", "ut-token"), "8");
	EXPECT_NE(run("unit change ut-0/0/0 0 encaps 14 ut-token 4").find("EINVAL"), std::string::npos);
	EXPECT_NE(run("unit change ut-0/0/0 0 encaps 14 ut-token 0").find("EINVAL"), std::string::npos);
	EXPECT_EQ(tool_word(run("unit get ut-0/0/0 0") + " ", "ut-token"), "8");
	ASSERT_TRUE(ok("unit add ut-0/0/0 9 encaps 14"));
	ASSERT_TRUE(ok("unit change ut-0/0/0 0 encaps 14 ut-token 0")) << run("unit change ut-0/0/0 0 encaps 14 ut-token 0");
	EXPECT_EQ(tool_word(run("unit get ut-0/0/0 0") + " ", "ut-token"), "0");
	ASSERT_TRUE(ok("unit delete ut-0/0/0 0"));
	ASSERT_TRUE(ok("unit delete ut-0/0/0 9"));
}

// A secure tunnel unit added without link information is link type 46
// (its encapsulation, 69, is the unit test's); its inet and inet6
// families are made, ISO and MPLS are refused, and the unit goes after
// its families.
TEST_F(TunnelPfeFesim, SecureTunnelUnitsTakeInetAndInet6Only)
{
	ASSERT_TRUE(ok("device add st0 porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	ASSERT_TRUE(ok("unit add st0 0")) << run("unit add st0 0");
	const std::string unit = run("unit get st0 0") + " ";
	EXPECT_NE(unit.find(" linktype 46 "), std::string::npos) << unit;
	ASSERT_TRUE(ok("family add st0 0 inet")) << run("family add st0 0 inet");
	ASSERT_TRUE(ok("family add st0 0 inet6")) << run("family add st0 0 inet6");
	EXPECT_NE(run("family add st0 0 iso").find("EPFNOSUPPORT"), std::string::npos);
	EXPECT_NE(run("family add st0 0 mpls").find("EPFNOSUPPORT"), std::string::npos);
	EXPECT_FALSE(ok("unit delete st0 0"));
	ASSERT_TRUE(ok("family delete st0 0 inet"));
	ASSERT_TRUE(ok("family delete st0 0 inet6"));
	ASSERT_TRUE(ok("unit delete st0 0"));
}

// A multicast tunnel unit on a tunnel port is the engines' too: its add
// sends the unit and its encapsulation channel, its delete closes the
// channel before the unit is removed.
TEST_F(TunnelPfeFesim, MulticastTunnelUnitsOpenAndCloseTheirChannel)
{
	const std::string MT = "mt-0/0/0";
	ASSERT_TRUE(ok("device add " + MT + " porttype 13 fpc 0 pic 1")) << tail_of(messages(), 20);
	ASSERT_TRUE(ok("unit add " + MT + " 0 tunnel 192.0.2.1,239.1.1.1 tlv 256:0a0b0c0d0e"))
	    << run("unit add " + MT + " 0 tunnel 192.0.2.1,239.1.1.1 tlv 256:0a0b0c0d0e");
	const std::string ifl = tool_word(run("unit get " + MT + " 0"), "index");
	ASSERT_NE(ifl, "");
	// its configuration items go to the engines with it
	std::vector<std::string> va = wait_records({ "\"IFL vaddr\"", " index=" + ifl + " " }, 1);
	ASSERT_EQ(va.size(), 1u) << fe.state();
	EXPECT_NE(va[0].find(" vlen=5 value=0a0b0c0d0e "), std::string::npos) << va[0];
	std::vector<std::string> add = wait_records({ "\"IFL channel add\"", " index=" + ifl + " " }, 1);
	ASSERT_EQ(add.size(), 1u) << fe.state();
	const long channel = record_field(add[0], "channel");
	EXPECT_GT(channel, 0) << add[0];
	ASSERT_TRUE(ok("unit delete " + MT + " 0")) << run("unit delete " + MT + " 0");
	std::vector<std::string> del = wait_records({ "\"IFL channel delete\"", " index=" + ifl + " " }, 1);
	ASSERT_EQ(del.size(), 1u) << fe.state();
	EXPECT_EQ(record_field(del[0], "channel"), channel) << del[0];
	ASSERT_EQ(wait_records({ "\"IFL remove\"", " index=" + ifl + " " }, 1).size(), 1u) << fe.state();
}

// Each tunnel kind's device delete: refused while the device has a unit
// (and always for a kind's default device);
// then the device goes from the kernel and the engines (its record freed,
// its cookie slot released), and the same name can be added again, which
// the engines see as a new add.
TEST_F(TunnelPfeFesim, DevicesGoAndComeBackOnTheEngines)
{
	struct kind {
		std::string name, where;
		bool unit;           // false where the kind's unit needs a peer
		std::string tunnel;  // the unit's arguments
	};
	const std::vector<kind> kinds = {
		{ GR, "porttype 13 fpc 0 pic 1", true, " tunnel 192.0.2.1,192.0.2.2" },
		{ "ip-0/0/0", "porttype 13 fpc 0 pic 1", true, " tunnel 192.0.2.1,192.0.2.3,ipip" },
		{ "vt-0/0/0", "porttype 13 fpc 0 pic 1", true, "" },
		{ "st0", "porttype 13 fpc 0 pic 1", true, "" },
		{ "xt-0/0/0", "porttype 13 fpc 0 pic 1", false, "" },
		{ "pe-0/0/0", "porttype 13 fpc 0 pic 1", false, "" },
		{ "ud-0/0/0", "porttype 1 fpc 255", false, "" },
	};
	// the kinds' default devices (records of their own, no port) never go
	for (const char *own : { "gre", "ipip", "pime", "pimd", "mtun" }) {
		const std::string out = run(std::string("device delete ") + own);
		EXPECT_EQ(out.rfind("rc ", 0), 0u) << own << ": " << out;
		EXPECT_NE(out.find("EOPNOTSUPP"), std::string::npos) << own << ": " << out;
		EXPECT_TRUE(ok(std::string("device get ") + own)) << own;
	}
	// an index a deleted device gave back can be the next kind's
	const auto removes = [&](const std::string &index) {
		size_t n = 0;
		const std::string tail = "\"IFD remove\" len 8 index=" + index;
		for (const std::string &l : lines_with(fe.state(), { tail }))
			n += l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
		return n;
	};
	for (const kind &k : kinds) {
		SCOPED_TRACE(k.name);
		const std::string add = "device add " + k.name + " " + k.where;
		ASSERT_TRUE(ok(add)) << run(add) << tail_of(messages(), 10);
		const std::string first = tool_word(run("device get " + k.name), "index");
		ASSERT_NE(first, "");
		const size_t gone = removes(first);
		const std::vector<std::string> named = { "\"IFD add\"", " name=" + k.name + " " };
		ASSERT_EQ(wait_records(named, 1).size(), 1u) << tail_of(fe.state(), 20);
		if (k.unit) {
			const std::string unit = "unit add " + k.name + " 0" + k.tunnel;
			ASSERT_TRUE(ok(unit)) << run(unit);
			EXPECT_FALSE(ok("device delete " + k.name));
			EXPECT_TRUE(ok("device get " + k.name));
			ASSERT_TRUE(ok("unit delete " + k.name + " 0")) << run("unit delete " + k.name + " 0");
		}
		ASSERT_TRUE(ok("device delete " + k.name)) << run("device delete " + k.name);
		EXPECT_FALSE(ok("device get " + k.name));
		EXPECT_TRUE(until_ms(10000, [&] { return removes(first) == gone + 1; })) << tail_of(fe.state(), 20);
		ASSERT_TRUE(ok(add)) << run(add) << tail_of(messages(), 10);
		EXPECT_TRUE(ok("device get " + k.name));
		EXPECT_EQ(wait_records(named, 2).size(), 2u) << tail_of(fe.state(), 20);
		ASSERT_TRUE(ok("device delete " + k.name)) << run("device delete " + k.name);
	}
}

// A deleted device gives its cookie slot back: the database has one slot
// per card and PIC in use (63 at most), so devices made and deleted one
// after another on more PICs than that all get one. IP-IP and UDP tunnel
// devices stand where the engines' driver refuses the PIC (GRE's share
// IP-IP's delete).
TEST_F(TunnelPfeFesim, DeletedDevicesGiveTheirCookieSlotBack)
{
	for (const std::string &k : { std::string("ip-0/0/0 porttype 13 fpc 255"), std::string("ud-0/0/0 porttype 1 fpc 255") }) {
		SCOPED_TRACE(k);
		const std::string name = k.substr(0, k.find(' '));
		for (int pic = 2; pic < 2 + 70; pic++) {
			const std::string add = "device add " + k + " pic " + std::to_string(pic);
			ASSERT_TRUE(ok(add)) << pic << ": " << run(add) << tail_of(messages(), 10);
			ASSERT_TRUE(ok("device delete " + name)) << run("device delete " + name);
		}
	}
}

} // namespace tunpfefesim
