// The demux device seen by a simulated forwarding engine: a daemon makes
// it and changes it through the routing socket, and every change the
// device takes (flags, media, hold times) reaches the engine as the
// device's messages, byte for byte; refused changes send nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

struct DemuxFesim : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }

	int rtsock(std::vector<std::string> args, std::string *out = nullptr) { return rtsock_tool(std::move(args), out); }
	void start_engine() { ASSERT_EQ(one_engine_online(), ""); }
	// The engine's records of the dump holding every piece, in order.
	std::vector<std::string> records(const std::vector<std::string> &pieces)
	{
		return dump_records(fe.state(), pieces);
	}
};

const std::vector<std::string> DEMUX = { "porttype", "107", "fpc", "255" };

std::vector<std::string> with_demux(std::vector<std::string> a)
{
	a.insert(a.end(), DEMUX.begin(), DEMUX.end());
	return a;
}

// The change every test makes: flags, MTU, speed, link flags, hold times.
const std::vector<std::string> CHANGE = { "dev-flags", "0x100", "mtu", "1600", "speed", "1000000", "linkflags",
	"0x80", "hold-up", "300", "hold-down", "400" };

// A daemon's device change reaches the engine as the device's flags and
// media messages and its media state, byte for byte and in that order; a
// refused change (another port type, an encapsulation without a driver, a
// scheduler) sends nothing and leaves the device as it was.
TEST_F(DemuxFesim, DeviceChangesReachTheEngineByteForByte)
{
	start_engine();
	ASSERT_EQ(rtsock(with_demux({ "device", "add", "demux0" })), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "device", "get", "demux0" }, &out), 0);
	const std::string index = tool_word(out, "index");
	ASSERT_NE(index, "") << out;
	EXPECT_EQ(tool_word(out, "flags"), "0x10") << out;
	EXPECT_EQ(tool_word(out, "mtu"), "1500") << out;
	const std::string idx = " index=" + index + " ", w = hex32((unsigned)std::stoul(index));
	std::vector<std::string> r;
	ASSERT_TRUE(until_ms(10000, [&] { return (r = records({ idx })).size() >= 3; })) << fe.state();
	EXPECT_NE(r[0].find("\"IFD add\" len 136 "), std::string::npos) << r[0];
	EXPECT_NE(r[0].find(" name=demux0 "), std::string::npos) << r[0];
	EXPECT_NE(r[0].find(" fpc=255 "), std::string::npos) << r[0];
	EXPECT_NE(r[1].find("\"IFD config\" len 176 "), std::string::npos) << r[1];
	// index, no flags the engines take, MTU 1500 at 108, nothing else.
	EXPECT_NE(r[1].find(" hex=" + w + std::string(208, '0') + "000005dc" + std::string(128, '0') + " "),
	    std::string::npos) << r[1];
	EXPECT_NE(r[2].find("\"IFD mup\" len 8 "), std::string::npos) << r[2];

	std::vector<std::string> ch = CHANGE;
	ch.insert(ch.begin(), { "device", "change", "demux0" });
	ASSERT_EQ(rtsock(with_demux(ch)), 0);
	ASSERT_TRUE(until_ms(10000, [&] { return (r = records({ idx })).size() >= 6; })) << fe.state();
	EXPECT_NE(r[3].find("\"IFD fconfig\" len 12 "), std::string::npos) << r[3];
	EXPECT_NE(r[3].find(" hex=" + w + "00000100" "00000000 "), std::string::npos) << r[3];
	// index, MTU 1600, no selectors, link or address, link flags 0x80,
	// hold times 300 and 400, 1 Mbit/s.
	std::string media = w + "00000640" "000000000000" "0080" "0000012c" "00000190" "00000000000f4240";
	media += std::string(160 - media.size(), '0');
	EXPECT_NE(r[4].find("\"IFD mconfig\" len 80 "), std::string::npos) << r[4];
	EXPECT_NE(r[4].find(" hex=" + media + " "), std::string::npos) << r[4];
	EXPECT_NE(r[5].find("\"IFD mup\" len 8 "), std::string::npos) << r[5];

	// Refused: the same flags, so that nothing before the refusal changes.
	const std::vector<std::vector<std::string>> refused = {
		{ "device", "change", "demux0", "dev-flags", "0x100", "mtu", "1700", "porttype", "108", "fpc", "255" },
		{ "device", "change", "demux0", "dev-flags", "0x100", "mtu", "1700", "encaps", "27", "porttype", "107",
		    "fpc", "255" },
		{ "device", "change", "demux0", "dev-flags", "0x100", "mtu", "1700", "linkflags", "0x10", "porttype",
		    "107", "fpc", "255" },
	};
	for (const auto &req : refused)
		EXPECT_NE(rtsock(req), 0) << req[5];
	ASSERT_EQ(rtsock({ "device", "get", "demux0" }, &out), 0);
	EXPECT_EQ(tool_word(out, "flags"), "0x110") << out;
	EXPECT_EQ(tool_word(out, "mtu"), "1600") << out;
	EXPECT_EQ(tool_word(out, "speed"), "1000000") << out;

	// The delete is the last the engine hears of it.
	ASSERT_EQ(rtsock({ "device", "delete", "demux0" }), 0);
	ASSERT_TRUE(until_ms(10000, [&] { return (r = records({ idx })).size() >= 7; })) << fe.state();
	EXPECT_EQ(r.size(), 7u) << fe.state();
	EXPECT_NE(r[6].find("\"IFD remove\""), std::string::npos) << r[6];
}

// An engine that comes after the change hears the whole device in one
// configuration: flags, speed, link flags, MTU and hold times at their
// places.
TEST_F(DemuxFesim, AnEngineThatComesLaterHearsTheWholeConfiguration)
{
	ASSERT_EQ(rtsock(with_demux({ "device", "add", "demux0" })), 0);
	std::vector<std::string> ch = CHANGE;
	ch.insert(ch.begin(), { "device", "change", "demux0" });
	ASSERT_EQ(rtsock(with_demux(ch)), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "device", "get", "demux0" }, &out), 0);
	const std::string index = tool_word(out, "index");
	ASSERT_NE(index, "") << out;
	const std::string idx = " index=" + index + " ", w = hex32((unsigned)std::stoul(index));
	start_engine();
	std::vector<std::string> r;
	ASSERT_TRUE(until_ms(10000, [&] { return (r = records({ idx, "\"IFD config\"" })).size() >= 1; }))
	    << fe.state();
	// index, flags 0x100, speed, no address, selectors 0 (82..87), link
	// flags at 88, MTU at 108, hold times at 136 and 140.
	std::string want = w + "00000100" "00000000000f4240" + std::string(132, '0') + std::string(12, '0') + "0080" +
	    std::string(36, '0') + "00000640" + std::string(48, '0') + "0000012c" "00000190";
	want += std::string(352 - want.size(), '0');
	EXPECT_NE(r[0].find(" hex=" + want + " "), std::string::npos) << r[0];
}

} // namespace
