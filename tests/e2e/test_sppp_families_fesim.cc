// The MPLS and ISO families on a Cisco HDLC unit of build/kernel: a daemon
// adds them over the routing socket (the ISO family's MTU under the 5-byte
// ISO header, a second ISO family refused); a labelled datagram the engine
// hands up on the unit (IPv4 explicit null over MPLS) is dropped while the
// unit has no MPLS family and reaches a socket bound to the unit's address
// once it has one, and is dropped again once the family goes. On a PPP
// unit the labelled datagram waits for the daemon to open MPLSCP. Labelled
// IPv6 routes over the unit take pops over its inet6 family's next hop.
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

namespace sppp_families_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;
using namespace sysabi;
using namespace inet_sockets;

constexpr size_t TTP_HDR = 20;

std::string hex(const std::vector<uint8_t> &b) { return fesim::hex_of(b.data(), b.size()); }

struct SpppFamiliesFesim : ::testing::Test, wired_kernel {
	SpppFamiliesFesim() : wired_kernel("", KERNEL_BIN, true) {}
	long ifl = -1;
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online({ "--resolve-file", requests_file() }), "");
		ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);
		must({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", std::to_string(IFML_CISCOHDLC) });
		must({ "unit", "add", "demux0", "0" });
		std::string out;
		ASSERT_EQ(rtsock_tool({ "unit", "get", "demux0", "0" }, &out), 0) << out;
		ifl = std::stol(tool_word(out, "index"));
		ASSERT_GT(ifl, 0);
	}
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
	}
	// A frame the engine received on the unit, as TTP layer-2 input.
	std::string up_line(const std::vector<uint8_t> &frame)
	{
		std::vector<uint8_t> p(TTP_HDR, 0);
		p[0] = 1;
		be32enc(&p[4], (uint32_t)ifl);
		be16enc(&p[8], (uint16_t)frame.size());
		p.insert(p.end(), frame.begin(), frame.end());
		return "ttp 0 " + hex(p);
	}
};

// The datagram framed for a Cisco HDLC line, or a PPP one.
std::vector<uint8_t> labelled_udp(const std::string &data, bool ppp = false)
{
	if (ppp)
		return labelled_udp_e2e::labelled_udp({ 0xff, 0x03, 0x02, 0x81 }, data);
	return labelled_udp_e2e::labelled_udp({ 0x0f, 0x00, 0x88, 0x47 }, data);
}

TEST_F(SpppFamiliesFesim, IsoFamilyOnTheUnit)
{
	must({ "family", "add", "demux0", "0", "iso" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "family", "get", "demux0", "0", "iso" }, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "mtu"), "1495") << out;
	EXPECT_NE(rtsock_tool({ "family", "add", "demux0", "0", "iso" }, &out), 0) << out;
	must({ "family", "delete", "demux0", "0", "iso" });
	EXPECT_NE(rtsock_tool({ "family", "get", "demux0", "0", "iso" }, &out), 0) << out;
}

TEST_F(SpppFamiliesFesim, LabelledDatagramReachesItsSocketOnlyWithTheMplsFamily)
{
	must({ "family", "add", "demux0", "0", "inet" });
	must({ "address", "add", "demux0", "0", "inet", "192.0.2.1/32", "dest", "192.0.2.2/32" });
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 any = sin_of("0.0.0.0", 7000);
	ASSERT_EQ(so_bind(c, fd, &any), 0);
	// Without the MPLS family the label goes nowhere.
	ASSERT_TRUE(engine_sends({ up_line(labelled_udp("no family")) }));
	EXPECT_FALSE(so_readable(c, fd, 800));

	must({ "family", "add", "demux0", "0", "mpls" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "family", "get", "demux0", "0", "mpls" }, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "mtu"), "1484") << out;
	const std::string data = "under a label";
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

	must({ "family", "delete", "demux0", "0", "mpls" });
	ASSERT_TRUE(engine_sends({ up_line(labelled_udp("gone")) }));
	EXPECT_FALSE(so_readable(c, fd, 800));
	so_close(c, fd);
}

TEST_F(SpppFamiliesFesim, LabelledDatagramOnPppWaitsForMplscp)
{
	must({ "unit", "delete", "demux0", "0" });
	must({ "device", "delete", "demux0" });
	must({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", std::to_string(IFML_PPP) });
	must({ "unit", "add", "demux0", "0", "ppp", "flags,1,0", "ppp", "lcp,5,1500" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "unit", "get", "demux0", "0" }, &out), 0) << out;
	ifl = std::stol(tool_word(out, "index"));
	must({ "family", "add", "demux0", "0", "inet" });
	must({ "family", "change", "demux0", "0", "inet", "pointchange", "ppp", "ncp,9,5", "ppp", "iffflags,4,0", "ppp",
	    "addpeer,192.0.2.1,192.0.2.2" });
	must({ "family", "add", "demux0", "0", "mpls" });
	ASSERT_EQ(rtsock_tool({ "family", "get", "demux0", "0", "mpls" }, &out), 0) << out;
	EXPECT_EQ(std::stoul(tool_word(out, "flags"), nullptr, 0) & 0x4, 0x4u) << out;
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 any = sin_of("0.0.0.0", 7000);
	ASSERT_EQ(so_bind(c, fd, &any), 0);
	ASSERT_TRUE(engine_sends({ up_line(labelled_udp("too early", true)) }));
	EXPECT_FALSE(so_readable(c, fd, 800));

	must({ "family", "change", "demux0", "0", "mpls", "pointchange", "ppp", "ncp,12,5", "ppp", "iffflags,4,0" });
	const std::string data = "over ppp under a label";
	std::string got;
	ASSERT_TRUE(until_ms(15000, [&] {
		engine_sends({ up_line(labelled_udp(data, true)) });
		if (!so_readable(c, fd, 300))
			return false;
		sin4 from;
		got = so_recvfrom(c, fd, &from);
		return true;
	})) << tail_of(k.console(), 20) << slurp(fe.log);
	EXPECT_EQ(got, data);
	so_close(c, fd);
}

TEST_F(SpppFamiliesFesim, LabelledInet6RoutesTakePopsOverTheUnitsNextHop)
{
	labelled_inet6_e2e::expect_pops(*this, ifl, "demux0", "0");
}

} // namespace sppp_families_fesim_test
