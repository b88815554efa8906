// A monitoring unit's inet family on build/kernel sending a kernel
// socket's datagram to a simulated forwarding engine: the packet leaves
// by the family's address route with the 8-byte monitoring header (unit 0:
// first byte 1, no cookie) in front of its IPv4 header, over TTP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace monitorfesim {

using namespace tnpe2e;
using namespace fesime2e;
using namespace inet_sockets;

const std::string MO = "mo-0/1/0";

struct MonitorFesim : ::testing::Test, wired_kernel {
	MonitorFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(rtsock_line("card add index 1 type 0 state 1"), 0);
		ASSERT_EQ(one_engine_online({ "--resolve-file", requests_file() }), "");
		ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);   // host packets flow on the master
		for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
			 { "device", "add", MO, "fpc", "0", "pic", "1", "porttype", "38", "pic-id", "700" },
			 { "unit", "add", MO, "0" }, { "family", "add", MO, "0", "inet" },
			 { "address", "add", MO, "0", "inet", "192.0.2.2/24" },
			 { "family", "add", "bme0", "0", "inet", "table", "1" },
			 { "address", "add", "bme0", "0", "inet", "128.0.0.4/24" } }) {
			std::string out;
			ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
		}
		std::string out;
		ASSERT_EQ(rtsock_tool({ "unit", "get", "bme0", "0" }, &out), 0) << out;
		const std::string bme = tool_word(out, "index");
		ASSERT_EQ(rtsock_tool({ "route", "add", "128.0.0.16/32", "table", "1", "rt-type", "9", "ifl", bme, "lladdr",
				  "02:fe:00:00:05:00", "nh-flags", "0x40" },
			      &out),
		    0)
		    << out;
		ASSERT_EQ(set_u32(c, "net.tnp.ttp.outputaddr", 0x80000010), 0);
	}
};

TEST_F(MonitorFesim, ADatagramLeavesWithTheMonitoringHeader)
{
	std::string out;
	ASSERT_EQ(rtsock_tool({ "device", "get", MO }, &out), 0) << out;
	const std::string dev = tool_word(out, "index");
	// the card's engine reports the device up
	ASSERT_TRUE(engine_sends({ "mup 0 " + dev }));
	EXPECT_TRUE(until_ms(10000, [&] {
		return rtsock_tool({ "device", "get", MO }, &out) == 0 && (std::stoul(tool_word(out, "flags"), nullptr, 16) & 0xb) == 0;
	})) << out;
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 src = sin_of("192.0.2.2", 4000), dst = sin_of("192.0.2.9", 7777);
	ASSERT_EQ(so_bind(c, fd, &src), 0);
	const std::string data = "to the card";
	// the header, then the IPv4 header's first bytes: version 4, length 20
	const std::string want = "010000000000000045";
	std::string line;
	ASSERT_TRUE(until_ms(15000, [&] {
		so_sendto(c, fd, data, &dst);
		for (const std::string &l : lines_with(fe.state(), { "\"TTP host packet\"" }))
			if (l.find(want) != std::string::npos)
				line = l;
		return !line.empty();
	})) << fe.state() << tail_of(k.console(), 20);
	// behind the header: the datagram's IPv4 header (from 192.0.2.2 to
	// 192.0.2.9, UDP), its UDP header and the data as sent
	const std::string hex = hex_field(line);
	const size_t at = hex.find(want);
	ASSERT_NE(at, std::string::npos) << line;
	const std::string ip = hex.substr(at + 16);
	ASSERT_GE(ip.size(), (size_t)(20 + 8 + data.size()) * 2) << line;
	EXPECT_EQ(ip.substr(18, 2), "11") << line;
	EXPECT_EQ(ip.substr(24, 16), "c0000202c0000209") << line;
	EXPECT_EQ(ip.substr(40, 8), "0fa01e61") << line;
	EXPECT_EQ(ip.substr(56, data.size() * 2), fesim::hex_of(reinterpret_cast<const uint8_t *>(data.data()), data.size()))
	    << line;
	so_close(c, fd);
}

} // namespace monitorfesim
