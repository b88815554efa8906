// Logical tunnel units downloaded to simulated forwarding engines: each
// unit's link-level address (IF Management "IFL maddr add", family 18)
// is its tunnel block: its own cookie with its encapsulation's code, its
// peer's cookie with the peer's code, then the Ethernet header its frames
// carry (no destination, its own MAC address, a VLAN unit's tag). A unit
// whose peer goes gets the block again without the peer's cookie.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace lt_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;

const std::string TOOL = std::string(BUILD_DIR) + "/tools/rtsock";

struct LtFesim : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	int rtsock(std::vector<std::string> args, std::string *out = nullptr)
	{
		return run_tool(TOOL, k.sock, std::move(args), wires.path + "/rtsock.out", out);
	}
	std::string index_of(const std::string &dev, const std::string &unit)
	{
		std::string out;
		rtsock({"unit", "get", dev, unit}, &out);
		size_t at = out.find(" index ");
		return at == std::string::npos ? "" : out.substr(at + 7, out.find(' ', at + 7) - at - 7);
	}
	// Whether engine e holds an address record of the unit with these bytes.
	bool has_block(int e, const std::string &index, const std::string &addr)
	{
		std::string part = engine_part(fe.state(), e);
		for (size_t at = part.find("\"IFL maddr add\""); at != std::string::npos;
		     at = part.find("\"IFL maddr add\"", at + 1)) {
			std::string line = part.substr(at, part.find('\n', at) - at);
			if (line.find("index=" + index + " ") != std::string::npos && line.find("family=18") != std::string::npos &&
			    line.find("addr=" + addr) != std::string::npos)
				return true;
		}
		return false;
	}
};

TEST_F(LtFesim, UnitsCarryTheirTunnelBlockToTheEngines)
{
	fe.start({"--wire", fwire, "--peer", kwire, "--engines", "2", "--index", "0", "--slot", "0"}, wires.path);
	ASSERT_TRUE(wait_until(5000, [&] { return slurp(fe.log).find("connecting") != std::string::npos; })) << slurp(fe.log);
	std::string s;
	ASSERT_TRUE(until_ms(15000, [&] { return online_engines(s = fe.state()) == 2; })) << s;

	// a logical tunnel device sits on a tunnel port: FPC 0, PIC 1
	ASSERT_EQ(rtsock({"card", "add", "index", "1", "type", "0", "state", "1"}), 0);
	ASSERT_EQ(rtsock({"device", "add", "lt-0/0/0", "lladdr", "00:00:5e:00:53:30", "porttype", "13", "fpc", "0", "pic",
	              "1"}),
	    0);
	ASSERT_EQ(rtsock({"unit", "add", "lt-0/0/0", "1", "encaps", "14", "lt-peer", "2"}), 0);
	ASSERT_EQ(rtsock({"unit", "add", "lt-0/0/0", "2", "encaps", "57", "vlan", "20", "tpid", "0x8100", "lt-peer", "1"}), 0);
	const std::string u1 = index_of("lt-0/0/0", "1"), u2 = index_of("lt-0/0/0", "2");
	ASSERT_FALSE(u1.empty());
	// unit 1: cookie 1, code 3 (untagged Ethernet); cookie 2, code 11 (its
	// peer is VLAN-tagged); no destination, MAC base + 0, no type yet
	const std::string b1 = "0001" "8003" "0002" "800b" "000000000000" "00005e005330" "0000";
	// unit 2: the other way round, MAC base + 1, tag protocol 0x8100, VLAN 20
	const std::string b2 = "0002" "800b" "0001" "8003" "000000000000" "00005e005331" "8100" "0014" "0000";
	for (int e = 0; e < 2; e++) {
		EXPECT_TRUE(until_ms(10000, [&] { return has_block(e, u1, b1) && has_block(e, u2, b2); }))
		    << engine_part(fe.state(), e);
	}
	// the peer goes: unit 1 keeps its own cookie, loses its peer's and its
	// address
	ASSERT_EQ(rtsock({"unit", "delete", "lt-0/0/0", "2"}), 0);
	const std::string alone = "0001" "8003" "0000" "800b" "000000000000" "000000000000" "0000";
	for (int e = 0; e < 2; e++)
		EXPECT_TRUE(until_ms(10000, [&] { return has_block(e, u1, alone); })) << engine_part(fe.state(), e);
}

// A logical tunnel device is the engines' tunnel driver's: a place that
// driver refuses refuses the device; a device without units goes from the
// kernel and the engines, and the same device can come again.
TEST_F(LtFesim, TheDeviceComesAndGoesWithTheEngines)
{
	ASSERT_EQ(one_engine_online({}), "");
	ASSERT_EQ(rtsock({"card", "add", "index", "1", "type", "0", "state", "1"}), 0);
	std::string out;
	EXPECT_NE(rtsock({"device", "add", "lt-0/4/0", "lladdr", "00:00:5e:00:53:40", "porttype", "13", "fpc", "0", "pic",
	              "4"}, &out),
	    0) << out;
	EXPECT_NE(rtsock({"device", "get", "lt-0/4/0"}, &out), 0) << out;
	const std::vector<std::string> add = {"device", "add", "lt-0/0/0", "lladdr", "00:00:5e:00:53:30", "porttype", "13",
		"fpc", "0", "pic", "1"};
	ASSERT_EQ(rtsock(add, &out), 0) << out;
	ASSERT_EQ(rtsock({"device", "get", "lt-0/0/0"}, &out), 0) << out;
	const size_t at = out.find(" index ");
	ASSERT_NE(at, std::string::npos) << out;
	const std::string index = out.substr(at + 7, out.find(' ', at + 7) - at - 7);
	ASSERT_EQ(rtsock({"unit", "add", "lt-0/0/0", "1", "encaps", "14", "lt-peer", "1"}), 0);
	EXPECT_NE(rtsock({"device", "delete", "lt-0/0/0"}, &out), 0) << out;
	ASSERT_EQ(rtsock({"unit", "delete", "lt-0/0/0", "1"}), 0);
	ASSERT_EQ(rtsock({"device", "delete", "lt-0/0/0"}, &out), 0) << out;
	EXPECT_NE(rtsock({"device", "get", "lt-0/0/0"}, &out), 0) << out;
	EXPECT_TRUE(until_ms(10000, [&] {
		return !lines_with(fe.state(), {"\"IFD remove\" len 8 index=" + index}).empty();
	})) << tail_of(fe.state(), 20);
	ASSERT_EQ(rtsock(add, &out), 0) << out;
	ASSERT_EQ(rtsock({"unit", "add", "lt-0/0/0", "1", "encaps", "14", "lt-peer", "1"}), 0);
	EXPECT_FALSE(index_of("lt-0/0/0", "1").empty());
}

} // namespace lt_fesim_test
