// The ISO and MPLS families on Frame Relay units of build/kernel, as a
// daemon asks for them over the routing socket: on a point-to-point unit
// the ISO family's MTU is the device's under the link overhead, a second
// one is refused, so is one whose MTU does not fit with the header and one
// on a multipoint unit. A labelled datagram the engine hands up on the
// unit's DLCI (SNAP, Ethertype 0x8847, IPv4 explicit null) is dropped while
// the unit has no MPLS family and reaches a socket bound to the unit's
// address once it has one. A labelled route over the unit takes a label
// next hop of the unit's MPLS family, one per labels and gateway; a
// labelled ISO route a pop over the ISO family's one next hop; a labelled
// IPv6 route a pop over the inet6 family's, which the engine takes with
// the gateway.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/sys/abi/sysabi.h"
#include "sys/sys/endian.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/labelled_inet6.h"
#include "tests/e2e/labelled_udp.h"
#include "tests/e2e/tnp_pair.h"

namespace fr_families_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;
using namespace inet_sockets;
using namespace sysabi;

constexpr size_t TTP_HDR = 20;

struct FrFamiliesFesim : ::testing::Test, wired_kernel {
	FrFamiliesFesim() : wired_kernel("", KERNEL_BIN, true) {}
	long ifl = -1;
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online({ "--resolve-file", requests_file() }), "");
		ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);
		// unit 1 point-to-point on DLCI 22, unit 2 multipoint
		must({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", "5", "link", "up" });
		must({ "unit", "add", "demux0", "1", "flags", "0x10", "dlci", "0461" });
		must({ "unit", "add", "demux0", "2", "flags", "0x40" });
		std::string out;
		ASSERT_EQ(rtsock_tool({ "unit", "get", "demux0", "1" }, &out), 0) << out;
		ifl = std::stol(tool_word(out, "index"));
		ASSERT_GT(ifl, 0);
	}
	// A frame the engine received on the unit, as TTP layer-2 input.
	std::string up_line(const std::vector<uint8_t> &frame)
	{
		std::vector<uint8_t> p(TTP_HDR, 0);
		p[0] = 1;
		be32enc(&p[4], (uint32_t)ifl);
		be16enc(&p[8], (uint16_t)frame.size());
		p.insert(p.end(), frame.begin(), frame.end());
		return "ttp 0 " + fesim::hex_of(p.data(), p.size());
	}
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
	}
};

TEST_F(FrFamiliesFesim, IsoFamilyOnPointToPointUnitsOnly)
{
	must({ "family", "add", "demux0", "1", "iso" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "get", "demux0" }, &out), 0) << out;
	const long dmtu = std::stol(tool_word(out, "mtu"));
	ASSERT_EQ(rtsock_tool({ "family", "get", "demux0", "1", "iso" }, &out), 0) << out;
	// the 2-byte address, control and NLPID room of the link
	EXPECT_EQ(std::stol(tool_word(out, "mtu")), dmtu - 4) << out;
	EXPECT_NE(rtsock_tool({ "family", "add", "demux0", "1", "iso" }, &out), 0) << out;
	must({ "family", "delete", "demux0", "1", "iso" });
	EXPECT_NE(rtsock_tool({ "family", "add", "demux0", "1", "iso", "mtu", std::to_string(dmtu - 3) }, &out), 0) << out;
	EXPECT_NE(rtsock_tool({ "family", "get", "demux0", "1", "iso" }, &out), 0) << out;
	must({ "family", "add", "demux0", "1", "iso", "mtu", std::to_string(dmtu - 4) });
	must({ "family", "delete", "demux0", "1", "iso" });
	EXPECT_NE(rtsock_tool({ "family", "add", "demux0", "2", "iso" }, &out), 0) << out;
	EXPECT_NE(rtsock_tool({ "family", "get", "demux0", "2", "iso" }, &out), 0) << out;
}

// The datagram on DLCI 22: its address, UI, pad, the SNAP NLPID, OUI 0 and
// Ethertype 0x8847.
std::vector<uint8_t> labelled_udp(const std::string &data)
{
	return labelled_udp_e2e::labelled_udp({ 0x04, 0x61, 0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x88, 0x47 }, data);
}

TEST_F(FrFamiliesFesim, LabelledDatagramReachesItsSocketOnlyWithTheMplsFamily)
{
	must({ "family", "add", "demux0", "1", "inet" });
	must({ "address", "add", "demux0", "1", "inet", "192.0.2.1/32", "dest", "192.0.2.2/32" });
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 any = sin_of("0.0.0.0", 7000);
	ASSERT_EQ(so_bind(c, fd, &any), 0);
	ASSERT_TRUE(engine_sends({ up_line(labelled_udp("no family")) }));
	EXPECT_FALSE(so_readable(c, fd, 800));

	must({ "family", "add", "demux0", "1", "mpls" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "get", "demux0" }, &out), 0) << out;
	const long dmtu = std::stol(tool_word(out, "mtu"));
	ASSERT_EQ(rtsock_tool({ "family", "get", "demux0", "1", "mpls" }, &out), 0) << out;
	// 8 and the 2-byte address, then the room of the 3 labels
	EXPECT_EQ(std::stol(tool_word(out, "mtu")), dmtu - 10 - 12) << out;
	EXPECT_NE(out.find(" max-labels 3"), std::string::npos) << out;
	const std::string data = "under a label on a DLCI";
	std::string got;
	ASSERT_TRUE(until_ms(15000, [&] {
		engine_sends({ up_line(labelled_udp(data)) });
		if (!so_readable(c, fd, 300))
			return false;
		sin4 from;
		got = so_recvfrom(c, fd, &from);
		return true;
	})) << tail_of(k.console(), 20) << slurp(fe.log);
	EXPECT_EQ(got, data);
	while (so_readable(c, fd, 300)) {
		sin4 from;
		EXPECT_EQ(so_recvfrom(c, fd, &from), data);
	}

	// an MTU that does not fit with the overhead; the family goes
	EXPECT_NE(rtsock_tool({ "family", "change", "demux0", "1", "mpls", "mtu", std::to_string(dmtu - 9) }, &out), 0)
	    << out;
	must({ "family", "delete", "demux0", "1", "mpls" });
	ASSERT_TRUE(engine_sends({ up_line(labelled_udp("gone")) }));
	EXPECT_FALSE(so_readable(c, fd, 800));
	so_close(c, fd);
}

TEST_F(FrFamiliesFesim, LabelledRoutesTakeLabelNextHopsOverTheUnit)
{
	must({ "family", "add", "demux0", "1", "inet" });
	must({ "address", "add", "demux0", "1", "inet", "192.0.2.1/32", "dest", "192.0.2.2/32" });
	const std::string i = std::to_string(ifl);
	std::string out;
	// no MPLS family on the unit: no label next hop
	EXPECT_NE(rtsock_tool({ "route", "add", "203.0.113.0/24", "gateway", "192.0.2.2", "ifl", i, "labels", "2:700" },
		      &out),
	    0)
	    << out;
	must({ "family", "add", "demux0", "1", "mpls" });
	const struct {
		std::vector<std::string> add;
		const char *prefix, *gateway;
	} routes[] = {
		{ { "route", "add", "203.0.113.0/24", "gateway", "192.0.2.2", "ifl", i, "labels", "2:700" }, "203.0.113.0/24",
		    "192.0.2.2" },
		{ { "route", "add", "203.0.114.0/24", "ifl", i, "labels", "2:701" }, "203.0.114.0/24", nullptr },
	};
	std::vector<std::string> seen;
	for (const auto &r : routes) {
		must(r.add);
		ASSERT_EQ(rtsock_tool({ "route", "get", r.prefix }, &out), 0) << out;
		const std::string nh = tool_word(out, "nexthop");
		ASSERT_NE(nh, "") << out;
		for (const std::string &o : seen)
			EXPECT_NE(o, nh);
		seen.push_back(nh);
		ASSERT_EQ(rtsock_tool({ "nexthop", "get", "index", nh }, &out), 0) << out;
		out += " ";
		EXPECT_EQ(tool_word(out, "family"), "mpls") << out;
		EXPECT_EQ(tool_word(out, "ifl"), i) << out;
		EXPECT_EQ(tool_word(out, "gateway"), r.gateway != nullptr ? r.gateway : "") << out;
	}
	// the same labels over the same next hop share it
	must({ "route", "add", "203.0.115.0/24", "gateway", "192.0.2.2", "ifl", i, "labels", "2:700" });
	ASSERT_EQ(rtsock_tool({ "route", "get", "203.0.115.0/24" }, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "nexthop"), seen[0]) << out;
}

TEST_F(FrFamiliesFesim, LabelledIsoRoutesTakePopsOverTheUnitsNextHop)
{
	must({ "family", "add", "demux0", "1", "iso" });
	const std::string i = std::to_string(ifl);
	const std::string net = "7:4900011920000003/64";
	std::string out;
	// a push is not a provider edge's
	EXPECT_NE(rtsock_tool({ "route", "add", net, "ifl", i, "labels", "2:700" }, &out), 0) << out;
	must({ "route", "add", net, "ifl", i, "labels", "8" });
	must({ "route", "add", "7:4900011920000004/64", "ifl", i });
	std::string nh[2];
	const char *nets[2] = { "7:4900011920000003/64", "7:4900011920000004/64" };
	for (int n = 0; n < 2; n++) {
		ASSERT_EQ(rtsock_tool({ "route", "get", nets[n] }, &out), 0) << out;
		nh[n] = tool_word(out, "nexthop");
		ASSERT_NE(nh[n], "") << out;
		ASSERT_EQ(rtsock_tool({ "nexthop", "get", "index", nh[n] }, &out), 0) << out;
		out += " ";
		EXPECT_EQ(tool_word(out, "family"), "iso") << out;
		EXPECT_EQ(tool_word(out, "ifl"), i) << out;
	}
	EXPECT_NE(nh[0], nh[1]);
	// the family goes with its routes and next hops
	must({ "route", "delete", net });
	must({ "route", "delete", "7:4900011920000004/64" });
	must({ "family", "delete", "demux0", "1", "iso" });
	EXPECT_NE(rtsock_tool({ "nexthop", "get", "index", nh[0] }, &out), 0) << out;
}

// A smaller device MTU from the daemon shrinks every family of the unit that
// no longer fits (the device's link overhead under it), and the engine
// hears each family again; a larger one raises none.
TEST_F(FrFamiliesFesim, DeviceMtuChangeReachesTheUnitsFamilies)
{
	must({ "family", "add", "demux0", "1", "inet" });
	must({ "family", "add", "demux0", "1", "inet6" });
	must({ "family", "add", "demux0", "1", "iso" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "get", "demux0" }, &out), 0) << out;
	const long dmtu = std::stol(tool_word(out, "mtu"));
	const std::string unit = " unit=" + std::to_string(ifl) + " ";
	auto changes = [&] { return lines_with(fe.state(), { "\"IFL family change\"", unit }).size(); };
	auto family_mtu = [&](const char *af) {
		std::string o;
		EXPECT_EQ(rtsock_tool({ "family", "get", "demux0", "1", af }, &o), 0) << o;
		return std::stol(tool_word(o, "mtu"));
	};
	const long before[3] = { family_mtu("inet"), family_mtu("inet6"), family_mtu("iso") };
	const size_t seen = changes();
	auto device_mtu = [&](long mtu) {
		must({ "device", "change", "demux0", "porttype", "107", "fpc", "255", "encaps", "5", "link", "up", "mtu",
		    std::to_string(mtu) });
	};
	const long smaller = dmtu - 200;
	device_mtu(smaller);
	ASSERT_EQ(rtsock_tool({ "device", "get", "demux0" }, &out), 0) << out;
	ASSERT_EQ(std::stol(tool_word(out, "mtu")), smaller) << out;
	const char *afs[3] = { "inet", "inet6", "iso" };
	long after[3];
	for (int n = 0; n < 3; n++) {
		after[n] = family_mtu(afs[n]);
		EXPECT_LT(after[n], before[n]) << afs[n];
		EXPECT_LE(after[n], smaller) << afs[n];
	}
	ASSERT_TRUE(until_ms(10000, [&] { return changes() >= seen + 3; })) << fe.state();
	// raised again: the families keep what they have
	device_mtu(dmtu);
	for (int n = 0; n < 3; n++)
		EXPECT_EQ(family_mtu(afs[n]), after[n]) << afs[n];
}

TEST_F(FrFamiliesFesim, LabelledInet6RoutesTakePopsOverTheUnitsNextHop)
{
	labelled_inet6_e2e::expect_pops(*this, ifl, "demux0", "1");
}

} // namespace fr_families_fesim_test
