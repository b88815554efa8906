// Multilink Frame Relay links on build/kernel, as a daemon configures
// them over the routing socket: a DLCI of a device given the multilink
// Frame Relay encapsulation takes family 44 naming its bundle unit, one
// only, refuses a record whose length leaves no room for the option, and
// keeps its unit while the family is there. This board has no bundle
// device (no driver of one is loaded), so the link waits for its bundle
// and the frames the engine hands up on its DLCI stay with the DLCI: a
// datagram reaches a socket bound to the unit's address whether the
// link family is there or not.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/abi/sysabi.h"
#include "sys/sys/endian.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/labelled_udp.h"
#include "tests/e2e/tnp_pair.h"

namespace mlfr_link_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;
using namespace inet_sockets;
using namespace sysabi;

constexpr size_t TTP_HDR = 20;

// A UDP datagram from 192.0.2.2 port 5000 to 192.0.2.1 port 7000 behind
// DLCI 22's address, UI and the IPv4 NLPID.
std::vector<uint8_t> dlci_udp(const std::string &data)
{
	return labelled_udp_e2e::udp_behind({ 0x04, 0x61, 0x03, 0xcc }, data);
}

struct MlfrLinkFesim : ::testing::Test, wired_kernel {
	MlfrLinkFesim() : wired_kernel("", KERNEL_BIN, true) {}
	long ifl = -1;
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online({ "--resolve-file", requests_file() }), "");
		ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);
		must({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps",
		    std::to_string((unsigned)IFML_MLFR), "link", "up" });
		must({ "unit", "add", "demux0", "1", "flags", "0x10", "dlci", "0461" });
		must({ "unit", "add", "demux0", "2", "flags", "0x10", "dlci", "0471" });
		std::string out;
		ASSERT_EQ(rtsock_tool({ "unit", "get", "demux0", "1" }, &out), 0) << out;
		ifl = std::stol(tool_word(out, "index"));
		ASSERT_GT(ifl, 0);
	}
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
	// Sends the datagram until it arrives or time runs out.
	bool delivered(int fd, const std::string &data)
	{
		std::string got;
		const bool ok = until_ms(15000, [&] {
			engine_sends({ up_line(dlci_udp(data)) });
			if (!so_readable(c, fd, 300))
				return false;
			sin4 from;
			got = so_recvfrom(c, fd, &from);
			return true;
		});
		while (so_readable(c, fd, 300)) {
			sin4 from;
			(void)so_recvfrom(c, fd, &from);
		}
		return ok && got == data;
	}
};

TEST_F(MlfrLinkFesim, LinkFamilyNamesItsBundleOnce)
{
	std::string out;
	// the option must fit behind the header: 100 bytes claim more than
	// 94 but leave the option short
	EXPECT_NE(rtsock_tool({ "family", "add", "demux0", "2", "mlfr", "mlbundle", "ls-0/0/0.0", "mlrecord", "100" },
		      &out),
	    0)
	    << out;
	EXPECT_NE(rtsock_tool({ "family", "get", "demux0", "2", "mlfr" }, &out), 0) << out;
	// no record at all
	EXPECT_NE(rtsock_tool({ "family", "add", "demux0", "2", "mlfr" }, &out), 0) << out;

	must({ "family", "add", "demux0", "1", "mlfr", "mlbundle", "ls-0/0/0.0" });
	ASSERT_EQ(rtsock_tool({ "device", "get", "demux0" }, &out), 0) << out;
	const long dmtu = std::stol(tool_word(out, "mtu"));
	ASSERT_EQ(rtsock_tool({ "family", "get", "demux0", "1", "mlfr" }, &out), 0) << out;
	EXPECT_NE(out.find("demux0.1 mlfr"), std::string::npos) << out;
	// the inet family's room for the 2-byte address, control and NLPID
	EXPECT_EQ(std::stol(tool_word(out, "mtu")), dmtu - 4) << out;
	EXPECT_NE(rtsock_tool({ "family", "add", "demux0", "1", "mlfr", "mlbundle", "ls-0/0/1.0" }, &out), 0) << out;
	// the unit stays while its family does
	EXPECT_NE(rtsock_tool({ "unit", "delete", "demux0", "1" }, &out), 0) << out;
	// a second DLCI may name the same bundle
	must({ "family", "add", "demux0", "2", "mlfr", "mlbundle", "ls-0/0/0.0" });
	must({ "family", "delete", "demux0", "2", "mlfr" });
	must({ "family", "delete", "demux0", "1", "mlfr" });
	EXPECT_NE(rtsock_tool({ "family", "get", "demux0", "1", "mlfr" }, &out), 0) << out;
	must({ "unit", "delete", "demux0", "1" });
	must({ "unit", "delete", "demux0", "2" });
	must({ "device", "delete", "demux0" });
}

TEST_F(MlfrLinkFesim, FramesOfALinkWithoutItsBundleStayWithTheDlci)
{
	must({ "family", "add", "demux0", "1", "inet" });
	must({ "address", "add", "demux0", "1", "inet", "192.0.2.1/32", "dest", "192.0.2.2/32" });
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 any = sin_of("0.0.0.0", 7000);
	ASSERT_EQ(so_bind(c, fd, &any), 0);
	EXPECT_TRUE(delivered(fd, "before the link family")) << tail_of(k.console(), 20) << slurp(fe.log);
	must({ "family", "add", "demux0", "1", "mlfr", "mlbundle", "ls-0/0/0.0" });
	EXPECT_TRUE(delivered(fd, "waiting for its bundle")) << tail_of(k.console(), 20) << slurp(fe.log);
	must({ "family", "delete", "demux0", "1", "mlfr" });
	EXPECT_TRUE(delivered(fd, "after the link family")) << tail_of(k.console(), 20) << slurp(fe.log);
	so_close(c, fd);
}

} // namespace mlfr_link_fesim_test
