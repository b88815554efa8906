// The demux device seen by a simulated forwarding engine: a daemon makes
// it and changes it through the routing socket, and every change the
// device takes (flags, media, hold times) reaches the engine as the
// device's messages, byte for byte; refused changes send nothing.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <utility>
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

namespace {

using namespace tnpe2e;
using namespace fesime2e;

// Demux units on an Ethernet unit: the underlying unit and the source
// prefixes come with the unit's DEMUX_OPTIONS item, are read back in the
// unit's message, and reach the engine as one prefix message per family.
struct DemuxUnitFesim : DemuxFesim {
	std::string idx_of(const std::string &dev, const std::string &unit)
	{
		std::string out;
		if (rtsock({ "unit", "get", dev, unit }, &out) != 0)
			return "";
		return tool_word(out, "index");
	}
	void base()
	{
		start_engine();
		ASSERT_EQ(rtsock(with_demux({ "device", "add", "demux0" })), 0);
		ASSERT_EQ(rtsock({ "device", "add", "ge-0/0/4", "fpc", "0", "lladdr", "00:00:5e:00:53:04", "link", "up" }),
		    0);
		ASSERT_EQ(rtsock({ "unit", "add", "ge-0/0/4", "0" }), 0);
		ASSERT_EQ(rtsock({ "unit", "add", "ge-0/0/4", "1" }), 0);
	}
	// The prefix messages the engine holds for a unit, oldest first.
	std::vector<std::string> prefix_msgs(const std::string &index)
	{
		std::vector<std::string> out;
		for (const std::string &r : records({ "/177 " }))
			if (r.find(" hex=" + hex32((unsigned)std::stoul(index))) != std::string::npos)
				out.push_back(r);
		return out;
	}
};

std::string hexof(const std::vector<uint8_t> &b)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (uint8_t c : b) {
		s += d[c >> 4];
		s += d[c & 15];
	}
	return s;
}

// index, mode, family, count, 16 lengths, 16 address slots of 16 bytes.
std::string prefix_body(const std::string &index, int mode, int family,
    const std::vector<std::pair<std::vector<uint8_t>, int>> &pfx)
{
	std::vector<uint8_t> b(296, 0);
	const unsigned ix = (unsigned)std::stoul(index);
	b[0] = (uint8_t)(ix >> 24), b[1] = (uint8_t)(ix >> 16), b[2] = (uint8_t)(ix >> 8), b[3] = (uint8_t)ix;
	b[4] = (uint8_t)mode, b[5] = (uint8_t)family, b[6] = (uint8_t)pfx.size();
	for (size_t i = 0; i < pfx.size(); i++) {
		b[8 + 2 * i] = (uint8_t)(pfx[i].second >> 8);
		b[9 + 2 * i] = (uint8_t)pfx[i].second;
		std::copy(pfx[i].first.begin(), pfx[i].first.end(), b.begin() + 40 + 16 * i);
	}
	return hexof(b);
}

const std::vector<uint8_t> V4 = { 10, 1, 0, 0 };
const std::vector<uint8_t> V6 = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
const std::vector<uint8_t> V6B = { 0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };

// A unit with both families sends one message of each, byte for byte; one
// with only IPv6 prefixes sends only the family 6 message; the unit's own
// message reads the item back.
TEST_F(DemuxUnitFesim, PrefixesReachTheEngineOneMessagePerFamily)
{
	ASSERT_NO_FATAL_FAILURE(base());
	ASSERT_EQ(rtsock({ "unit", "add", "demux0", "1", "demux-options", "ge-0/0/4,0,1,0", "demux-prefix", "10.1.0.0/16",
		"demux-prefix", "2001:db8::/32" }),
	    0);
	ASSERT_EQ(rtsock({ "unit", "add", "demux0", "2", "demux-options", "ge-0/0/4,0,0,1", "demux-prefix",
		"2001:db8:1::/48" }),
	    0);
	const std::string u1 = idx_of("demux0", "1"), u2 = idx_of("demux0", "2");
	ASSERT_NE(u1, "");
	ASSERT_NE(u2, "");
	std::vector<std::string> m1, m2;
	ASSERT_TRUE(until_ms(10000, [&] { return (m1 = prefix_msgs(u1)).size() >= 2 && !prefix_msgs(u2).empty(); }))
	    << fe.state();
	EXPECT_NE(m1[0].find(" len 296 "), std::string::npos) << m1[0];
	EXPECT_NE(m1[0].find(" hex=" + prefix_body(u1, 1, 2, { { V4, 16 } })), std::string::npos) << m1[0];
	EXPECT_NE(m1[1].find(" hex=" + prefix_body(u1, 2, 6, { { V6, 32 } })), std::string::npos) << m1[1];
	m2 = prefix_msgs(u2);
	ASSERT_EQ(m2.size(), 1u) << fe.state();
	EXPECT_NE(m2[0].find(" hex=" + prefix_body(u2, 1, 6, { { V6B, 48 } })), std::string::npos) << m2[0];

	std::string out;
	ASSERT_EQ(rtsock({ "unit", "get", "demux0", "1" }, &out), 0);
	EXPECT_EQ(tool_word(out, "demux"), "ge-0/0/4,0,1,0,10.1.0.0/16,2001:db8::/32") << out;
}

// The same underlying unit with new prefixes updates the blocks and sends
// them again; another underlying unit, a missing one, a missing item or
// more than 16 prefixes of a family are refused and change nothing.
TEST_F(DemuxUnitFesim, ChangesAndRefusals)
{
	ASSERT_NO_FATAL_FAILURE(base());
	ASSERT_EQ(rtsock({ "unit", "add", "demux0", "1", "demux-options", "ge-0/0/4,0", "demux-prefix", "10.1.0.0/16" }),
	    0);
	const std::string u1 = idx_of("demux0", "1");
	ASSERT_NE(u1, "");
	ASSERT_TRUE(until_ms(10000, [&] { return prefix_msgs(u1).size() >= 1; })) << fe.state();
	ASSERT_EQ(rtsock({ "unit", "change", "demux0", "1", "demux-options", "ge-0/0/4,0", "demux-prefix",
		"10.1.0.0/16", "demux-prefix", "198.51.100.0/24" }),
	    0);
	std::vector<std::string> m;
	ASSERT_TRUE(until_ms(10000, [&] { return (m = prefix_msgs(u1)).size() >= 2; })) << fe.state();
	EXPECT_NE(m[1].find(" hex=" + prefix_body(u1, 2, 2, { { V4, 16 }, { { 198, 51, 100, 0 }, 24 } })),
	    std::string::npos) << m[1];

	std::vector<std::string> many = { "unit", "change", "demux0", "1", "demux-options", "ge-0/0/4,0" };
	for (int i = 0; i < 17; i++) {
		many.push_back("demux-prefix");
		many.push_back("203.0.113." + std::to_string(i) + "/32");
	}
	const std::vector<std::vector<std::string>> refused = {
		{ "unit", "change", "demux0", "1", "demux-options", "ge-0/0/4,1", "demux-prefix", "203.0.113.0/24" },
		{ "unit", "change", "demux0", "1", "demux-options", "ge-0/0/9,0", "demux-prefix", "203.0.113.0/24" },
		{ "unit", "change", "demux0", "1", "demux-options", "ge-0/0/4,7", "demux-prefix", "203.0.113.0/24" },
		many,
		{ "unit", "add", "demux0", "3" },
		{ "unit", "add", "demux0", "3", "demux-options", "ge-0/0/4,9" },
	};
	for (const auto &r : refused)
		EXPECT_NE(rtsock(r), 0) << r[1] << " " << r[5];
	std::string out;
	ASSERT_EQ(rtsock({ "unit", "get", "demux0", "1" }, &out), 0);
	EXPECT_EQ(tool_word(out, "demux"), "ge-0/0/4,0,0,0,10.1.0.0/16,198.51.100.0/24") << out;
	EXPECT_NE(rtsock({ "unit", "get", "demux0", "3" }), 0);
}

// A demux unit holds its underlying unit and goes only without families;
// after it, the underlying unit can go.
TEST_F(DemuxUnitFesim, DeleteOrder)
{
	ASSERT_NO_FATAL_FAILURE(base());
	ASSERT_EQ(rtsock({ "unit", "add", "demux0", "1", "demux-options", "ge-0/0/4,0", "demux-prefix", "10.1.0.0/16" }),
	    0);
	ASSERT_EQ(rtsock({ "family", "add", "demux0", "1", "inet" }), 0);
	EXPECT_NE(rtsock({ "unit", "delete", "ge-0/0/4", "0" }), 0);
	EXPECT_NE(rtsock({ "unit", "delete", "demux0", "1" }), 0);
	EXPECT_NE(idx_of("demux0", "1"), "");
	ASSERT_EQ(rtsock({ "family", "delete", "demux0", "1", "inet" }), 0);
	ASSERT_EQ(rtsock({ "unit", "delete", "demux0", "1" }), 0);
	EXPECT_EQ(idx_of("demux0", "1"), "");
	EXPECT_EQ(rtsock({ "unit", "delete", "ge-0/0/4", "0" }), 0);
}

// The engine's point change of a demux unit takes the generic fields (the
// SNMP index) and refuses the others; before the driver took point
// changes every one was refused.
TEST_F(DemuxUnitFesim, PointChangesTakeTheGenericFields)
{
	ASSERT_NO_FATAL_FAILURE(base());
	ASSERT_EQ(rtsock({ "unit", "add", "demux0", "1", "demux-options", "ge-0/0/4,0", "demux-prefix", "10.1.0.0/16" }),
	    0);
	std::string out;
	ASSERT_EQ(rtsock({ "unit", "change", "demux0", "1", "pointchange", "pc-fields", "0x20", "snmp-id", "77", "sender", "7" }, &out),
	    0) << out;
	ASSERT_EQ(rtsock({ "unit", "get", "demux0", "1" }, &out), 0);
	EXPECT_EQ(tool_word(out, "snmp"), "77") << out;
	EXPECT_NE(rtsock({ "unit", "change", "demux0", "1", "pointchange", "pc-fields", "0x40" }, &out), 0) << out;
	// the unit's prefixes stay as they were
	ASSERT_EQ(rtsock({ "unit", "get", "demux0", "1" }, &out), 0);
	EXPECT_EQ(tool_word(out, "demux"), "ge-0/0/4,0,0,0,10.1.0.0/16") << out;
}

// The device's read asks the engine nothing: it carries the
// statistics-time block alone; a unit's read is its underlying device's.
TEST_F(DemuxUnitFesim, StatisticsOfTheDeviceAndItsUnits)
{
	ASSERT_NO_FATAL_FAILURE(base());
	ASSERT_EQ(rtsock({ "unit", "add", "demux0", "1", "demux-options", "ge-0/0/4,0", "demux-prefix", "10.1.0.0/16" }),
	    0);
	std::string out;
	// The unit's own download may still be on its way: count once it is quiet.
	size_t before = records({ " 3/" }).size();
	ASSERT_TRUE(until_ms(10000, [&] {
		usleep(300 * 1000);
		const size_t now = records({ " 3/" }).size();
		return std::exchange(before, now) == now;
	})) << fe.state();
	ASSERT_EQ(rtsock({ "stats", "device", "demux0", "kind", "2" }, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "tlvs"), "5:12") << out;
	EXPECT_EQ(records({ " 3/" }).size(), before) << fe.state();
	ASSERT_EQ(rtsock({ "stats", "device", "demux0", "clear" }, &out), 0) << out;
	EXPECT_EQ(rtsock({ "stats", "unit", "demux0", "1" }, &out), 0) << out;
}

// A demux device made with queues carries its queue blocks (248 bytes a
// queue and 20) before the statistics-time block.
TEST_F(DemuxFesim, ADeviceWithQueuesCarriesTheirBlocks)
{
	start_engine();
	ASSERT_EQ(rtsock(with_demux({ "device", "add", "demux0", "queues", "4" })), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "stats", "device", "demux0", "kind", "2" }, &out), 0) << out;
	const std::string tlvs = tool_word(out, "tlvs");
	EXPECT_EQ(tlvs.rfind("110:" + std::to_string(248 * 4 + 20) + ",", 0), 0u) << out;
	ASSERT_GE(tlvs.size(), 5u) << out;
	EXPECT_EQ(tlvs.substr(tlvs.size() - 5), ",5:12") << out;
}

} // namespace
