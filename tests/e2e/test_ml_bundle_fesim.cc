// Multilink PPP bundles on build/kernel, as a daemon configures them over
// the routing socket: the board's link-services card makes the "ls-"
// device and its bundle unit; two PPP units name the bundle in their
// multilink family and, the device binding statically, each gets a link id
// and its id's next hop, which the engine is given; the bundle comes up
// when its second link does (its minimum) and goes down when one leaves;
// net.link.ml.bundle_info shows the links; the family's delete frees the
// next hop again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/sys/abi/sysabi.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace ml_bundle_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;
using namespace sysabi;

constexpr uint32_t UNIT_HARDDOWN = 0x1;

struct MlBundleFesim : ::testing::Test, wired_kernel {
	MlBundleFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online({ "--resolve-file", requests_file() }), "");
		ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);
		ASSERT_EQ(set_u32(c, "kern.configured_log_level", 6), 0);
	}
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out
						    << tail_of(k.console(), 20);
	}
	void ppp_link(const char *dev)
	{
		must({ "device", "add", dev, "porttype", "107", "fpc", "255", "encaps", std::to_string((unsigned)IFML_PPP),
		    "mtu", "4474", "link", "up" });
		must({ "unit", "add", dev, "0" });
		must({ "family", "add", dev, "0", "43", "mlbundle", "ls-0/0/0.0" });
	}
	// The daemon's PPP record: the unit's hard-down bit cleared (up) or set.
	void link_state(const char *dev, bool up)
	{
		must({ "unit", "change", dev, "0", "pointchange", "ppp", up ? "flags,1,0" : "flags,1,1" });
	}
	bool console_has(const std::string &s) { return k.console().find(s) != std::string::npos; }
	size_t console_count(const std::string &s)
	{
		const std::string con = k.console();
		size_t n = 0;
		for (size_t at = con.find(s); at != std::string::npos; at = con.find(s, at + 1))
			n++;
		return n;
	}
	std::string bundle_info()
	{
		const std::string name = "ls-0/0/0.0";
		const size_t before = k.console().size();
		EXPECT_EQ(bridge_sysctl_set_bytes(c, "net.link.ml.bundle_info", name.c_str(), (uint32_t)name.size() + 1), 0);
		std::string shown;
		until_ms(10000, [&] {
			shown = k.console().substr(before);
			return shown.find("Link ID string") != std::string::npos;
		});
		return shown;
	}
	// The link next-hop index the bundle display gives link id id.
	long link_nh(const std::string &shown, int id)
	{
		const std::string key = "Links[" + std::to_string(id) + "]";
		size_t at = shown.find(key);
		if (at == std::string::npos)
			return -1;
		at = shown.find("NH ID ", at);
		return at == std::string::npos ? -1 : std::stol(shown.substr(at + 6));
	}
};

TEST_F(MlBundleFesim, LinksJoinTheBundleAndItFollowsItsMinimumLinks)
{
	// static bundling (link flag bit 0), two links at least
	must({ "device", "add", "ls-0/0/0", "porttype", "107", "fpc", "255", "min-links", "2", "linkflags", "1", "link",
	    "up" });
	EXPECT_TRUE(console_has("lsq: ls-0/0/0 made, static bundling on")) << tail_of(k.console(), 20);
	// a unit that is not a bundle's encapsulation is refused
	std::string out;
	EXPECT_NE(rtsock_tool({ "unit", "add", "ls-0/0/0", "1", "encaps", "17" }, &out), 0) << out;
	must({ "unit", "add", "ls-0/0/0", "0", "encaps", "28" });
	EXPECT_TRUE(console_has("lsq: ls-0/0/0.0 bundle made, type 15, minimum links 2")) << tail_of(k.console(), 20);
	must({ "family", "add", "ls-0/0/0", "0", "inet" });

	ppp_link("demux0");
	ppp_link("demux1");
	EXPECT_TRUE(console_has("lsq: ls-0/0/0.0 link-add link 0")) << tail_of(k.console(), 20);
	EXPECT_TRUE(console_has("lsq: ls-0/0/0.0 link-add link 1")) << tail_of(k.console(), 20);
	std::string shown = bundle_info();
	EXPECT_NE(shown.find("current links 2"), std::string::npos) << shown;
	const long nh0 = link_nh(shown, 0), nh1 = link_nh(shown, 1);
	ASSERT_GT(nh0, 0) << shown;
	ASSERT_GT(nh1, 0) << shown;
	EXPECT_NE(nh0, nh1) << shown;
	EXPECT_NE(shown.find("Link NH[0]"), std::string::npos) << shown;
	// the engine holds both links' next hops
	for (long nh : { nh0, nh1 }) {
		std::string st;
		EXPECT_TRUE(until_ms(10000, [&] {
			st = fe.state();
			return !lines_with(st, { "\"ADD NEXTHOP\"", "index=" + std::to_string(nh) + " " }).empty();
		})) << nh << "\n" << st;
	}

	// one link up: below the minimum; the second raises the bundle
	link_state("demux0", true);
	EXPECT_FALSE(console_has("lsq: ls-0/0/0.0 bundle-up")) << tail_of(k.console(), 20);
	ASSERT_EQ(rtsock_tool({ "unit", "get", "ls-0/0/0", "0" }, &out), 0) << out;
	EXPECT_NE(std::stoul(tool_word(out, "flags"), nullptr, 0) & UNIT_HARDDOWN, 0u) << out;
	link_state("demux1", true);
	EXPECT_TRUE(until_ms(10000, [&] { return console_has("lsq: ls-0/0/0.0 bundle-up"); })) << tail_of(k.console(), 20);
	EXPECT_TRUE(console_has("lsq: ls-0/0/0.0 link-up link 0")) << tail_of(k.console(), 20);
	EXPECT_TRUE(console_has("lsq: ls-0/0/0.0 link-up link 1")) << tail_of(k.console(), 20);
	ASSERT_EQ(rtsock_tool({ "unit", "get", "ls-0/0/0", "0" }, &out), 0) << out;
	EXPECT_EQ(std::stoul(tool_word(out, "flags"), nullptr, 0) & UNIT_HARDDOWN, 0u) << out;

	// a link going leaves it below its minimum: down
	link_state("demux1", false);
	EXPECT_TRUE(until_ms(10000, [&] { return console_has("lsq: ls-0/0/0.0 bundle-down"); }))
	    << tail_of(k.console(), 20);
	ASSERT_EQ(rtsock_tool({ "unit", "get", "ls-0/0/0", "0" }, &out), 0) << out;
	EXPECT_NE(std::stoul(tool_word(out, "flags"), nullptr, 0) & UNIT_HARDDOWN, 0u) << out;

	// the multilink family's delete unbinds the link: its next hop goes
	// from the engine, its id from the bundle
	must({ "family", "delete", "demux1", "0", "43" });
	{
		std::string st;
		EXPECT_TRUE(until_ms(10000, [&] {
			st = fe.state();
			return !lines_with(st, { "\"DELETE NEXTHOP\"", "hex=" + hex32((uint32_t)nh1) }).empty();
		})) << st;
	}
	shown = bundle_info();
	EXPECT_NE(shown.find("current links 1"), std::string::npos) << shown;
	EXPECT_EQ(link_nh(shown, 1), -1) << shown;

	// the bundle unit goes with its links still naming it
	must({ "family", "delete", "ls-0/0/0", "0", "inet" });
	must({ "unit", "delete", "ls-0/0/0", "0" });
	EXPECT_TRUE(console_has("lsq: ls-0/0/0.0 bundle gone")) << tail_of(k.console(), 20);
	must({ "device", "delete", "ls-0/0/0" });
	must({ "family", "delete", "demux0", "0", "43" });
}

} // namespace ml_bundle_fesim_test

namespace ml_bundle_fesim_test {

// An MFR bundle device: the board's link-services driver keeps its bundle
// state, its DLCIs are Frame Relay units; binding statically, each DLCI
// holds the next hop of each link id that joins the bundle, and the engine
// is given it.
TEST_F(MlBundleFesim, MfrBundleDeviceDlciHoldTheirLinksNextHops)
{
	const std::string bundle = "demux1";
	must({ "device", "add", bundle, "porttype", "107", "fpc", "255", "encaps", std::to_string((unsigned)IFML_MFR),
	    "media", "108", "linkflags", "1", "min-links", "1", "link", "up" });
	EXPECT_TRUE(console_has("lsq: " + bundle + " mfr bundle made, static bundling on, minimum links 1"))
	    << tail_of(k.console(), 20);
	must({ "unit", "add", bundle, "1", "flags", "0x10", "dlci", "0401" });
	must({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", std::to_string((unsigned)IFML_MFR),
	    "link", "up" });
	must({ "unit", "add", "demux0", "0", "flags", "0x10" });
	must({ "family", "add", "demux0", "0", "mfr", "mlbundle", bundle });
	EXPECT_TRUE(console_has("lsq: " + bundle + ".1 mfr link 0 op")) << tail_of(k.console(), 20);
	// the link's information gives its slot (object 8) and its next hop (9)
	std::string out;
	ASSERT_EQ(rtsock_tool({ "family", "get", "demux0", "0", "mfr" }, &out), 0) << out;
	const size_t at = out.find("5:9:");
	ASSERT_NE(at, std::string::npos) << out;
	EXPECT_NE(out.find("5:8:0"), std::string::npos) << out;
	const long nh = std::stol(out.substr(at + 4));
	ASSERT_GT(nh, 0) << out;
	std::string st;
	EXPECT_TRUE(until_ms(10000, [&] {
		st = fe.state();
		return !lines_with(st, { "\"ADD NEXTHOP\"", "index=" + std::to_string(nh) + " " }).empty();
	})) << nh << "\n" << st;

	// the DLCI going lets its hold go: the next hop leaves the engine
	must({ "unit", "delete", bundle, "1" });
	EXPECT_TRUE(until_ms(10000, [&] {
		st = fe.state();
		return !lines_with(st, { "\"DELETE NEXTHOP\"", "hex=" + hex32((uint32_t)nh) }).empty();
	})) << st;
	must({ "family", "delete", "demux0", "0", "mfr" });
	must({ "unit", "delete", "demux0", "0" });
	must({ "device", "delete", "demux0" });
	must({ "device", "delete", bundle });
}

} // namespace ml_bundle_fesim_test

namespace ml_bundle_fesim_test {

// The inet and inet6 families of a multilink PPP bundle unit and of an MFR
// bundle port's unit, as a daemon configures them: an address with its
// peer makes the peer's interface route, whose next hop the engine is
// given; the address goes with its route and next hop.
TEST_F(MlBundleFesim, BundleFamiliesAddressesReachTheEngine)
{
	must({ "device", "add", "ls-0/0/0", "porttype", "107", "fpc", "255", "link", "up" });
	must({ "unit", "add", "ls-0/0/0", "0", "encaps", "28" });
	// a link-services port of the MFR bundle kind, its bundle unit's
	// families the MFR ones
	must({ "device", "add", "ls-0/0/1", "porttype", "107", "fpc", "255", "encaps", std::to_string((unsigned)IFML_MFR),
	    "media", "108", "link", "up" });
	must({ "unit", "add", "ls-0/0/1", "1", "encaps", "29" });
	struct kind {
		const char *dev, *unit;
		const char *local4, *peer4, *local6, *peer6;
	} kinds[] = {
		{ "ls-0/0/0", "0", "192.0.2.1/32", "192.0.2.2", "2001:db8::1/128", "2001:db8::2" },
		{ "ls-0/0/1", "1", "198.51.100.1/32", "198.51.100.2", "2001:db8:1::1/128", "2001:db8:1::2" },
	};
	for (const kind &u : kinds)
		for (bool v6 : { false, true }) {
			const std::string fam = v6 ? "inet6" : "inet", peer = v6 ? u.peer6 : u.peer4;
			const std::string plen = v6 ? "/128" : "/32";
			must({ "family", "add", u.dev, u.unit, fam });
			// a multilink PPP family asking for no MTU takes 1500; an MFR
			// one its unit's less the 8 bytes of the bundle's header
			std::string out;
			ASSERT_EQ(rtsock_tool({ "device", "get", u.dev }, &out), 0) << out;
			const long dmtu = std::stol(tool_word(out, "mtu"));
			ASSERT_EQ(rtsock_tool({ "family", "get", u.dev, u.unit, fam }, &out), 0) << out;
			EXPECT_EQ(std::stol(tool_word(out, "mtu")), u.unit[0] == '0' ? 1500 : dmtu - 8) << out;
			must({ "address", "add", u.dev, u.unit, fam, v6 ? u.local6 : u.local4, "dest", peer + plen });
			ASSERT_EQ(rtsock_tool({ "route", "get", peer }, &out), 0) << u.dev << " " << fam << ": " << out;
			EXPECT_NE(out.find(peer + plen), std::string::npos) << out;
			const std::string at = tool_word(out, "nexthop");
			ASSERT_FALSE(at.empty()) << out;
			const long nh = std::stol(at);
			std::string st;
			EXPECT_TRUE(until_ms(10000, [&] {
				st = fe.state();
				return !lines_with(st, { "\"ADD NEXTHOP\"", "index=" + std::to_string(nh) + " " }).empty();
			})) << u.dev << " " << fam << " " << nh << "\n" << st;
			must({ "address", "delete", u.dev, u.unit, fam, v6 ? u.local6 : u.local4, "dest", peer + plen });
			EXPECT_TRUE(until_ms(10000, [&] {
				st = fe.state();
				return !lines_with(st, { "\"DELETE NEXTHOP\"", "hex=" + hex32((uint32_t)nh) }).empty();
			})) << u.dev << " " << fam << " " << nh << "\n" << st;
			must({ "family", "delete", u.dev, u.unit, fam });
		}
	must({ "unit", "delete", "ls-0/0/1", "1" });
	must({ "device", "delete", "ls-0/0/1" });
	must({ "unit", "delete", "ls-0/0/0", "0" });
	must({ "device", "delete", "ls-0/0/0" });
}

} // namespace ml_bundle_fesim_test
