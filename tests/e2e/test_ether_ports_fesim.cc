// Front-panel Ethernet ports seen by simulated forwarding engines and by
// the routing socket: the port's speed, MTU, link-header length and
// link-level addresses travel in the device messages and in the device
// record, a change of MTU and address reaches the engines as one
// configuration, and a unit's add, changes and delete reach them in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/malloc_text.h"
#include "tests/e2e/tnp_pair.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

const std::string TOOL = std::string(BUILD_DIR) + "/tools/rtsock";
const std::string MAC1 = "00:00:5e:00:53:11", MAC2 = "00:00:5e:00:53:12";   // documentation range

struct EtherPortsFesim : ::testing::Test, wired_kernel {
	explicit EtherPortsFesim(const char *bin = KERNEL_BIN, bool daemon = true) : wired_kernel("", bin, daemon) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }

	int rtsock(std::vector<std::string> args, std::string *out = nullptr)
	{
		return run_tool(TOOL, k.sock, std::move(args), wires.path + "/rtsock.out", out);
	}
	void start_engine(const std::vector<std::string> &extra = {})
	{
		std::vector<std::string> a = { "--wire", fwire, "--peer", kwire, "--engines", "1", "--index", "0", "--slot", "0" };
		a.insert(a.end(), extra.begin(), extra.end());
		fe.start(a, wires.path);
		ASSERT_TRUE(wait_until(5000, [&] { return slurp(fe.log).find("connecting") != std::string::npos; }))
		    << slurp(fe.log);
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] { return online_engines(s = fe.state()) == 1; })) << s << slurp(fe.log);
	}
	// A port made with source filters sa1 and sa2; its device index, or 0.
	unsigned filtered_port(const std::string &name, const std::string &sa1, const std::string &sa2)
	{
		std::string out;
		if (rtsock({ "device", "add", name, "lladdr", MAC1, "safilter", sa1 + "," + sa2 }) != 0 ||
		    rtsock({ "device", "get", name }, &out) != 0)
			return 0;
		size_t at = out.find(" index ");
		return at == std::string::npos ? 0 : (unsigned)std::stoul(out.substr(at + 7));
	}
	// The record lines of the dump that hold every piece.
	std::vector<std::string> records(const std::vector<std::string> &pieces)
	{
		return dump_records(fe.state(), pieces);
	}
	// The records holding every piece, once there are at least n of them.
	std::vector<std::string> wait_records(const std::vector<std::string> &pieces, size_t n)
	{
		std::vector<std::string> r;
		until_ms(10000, [&] { return (r = records(pieces)).size() >= n; });
		return r;
	}
};


TEST_F(EtherPortsFesim, MediaAndAddressesReachEnginesAndTheRoutingSocket)
{
	start_engine();
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/5", "lladdr", MAC1 }), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/5" }, &out), 0);
	// A board port: 1 Gbit/s, the Ethernet MTU of 1514, its address, which
	// is also its hardware address.
	EXPECT_EQ(tool_word(out, "mtu"), "1514") << out;
	EXPECT_EQ(tool_word(out, "speed"), "1000000000") << out;
	EXPECT_EQ(tool_word(out, "lladdr"), MAC1) << out;
	EXPECT_EQ(tool_word(out, "hwaddr"), MAC1) << out;
	// The port's own part of the answer: its download and Ethernet
	// options, the member word 16, its LACP options, the engine id, the
	// card's I2C id and the clock byte.
	EXPECT_EQ(tool_word(out, "info"), "4,33,71=16,109,112,337=0,378=0,302=0") << out;
	// Its information object: the two configuration blocks and the port's
	// STP index as a TLV area of 460 bytes in the plain format.
	EXPECT_EQ(tool_word(out, "info-object"), "460") << out;
	EXPECT_EQ(tool_word(out, "info-format"), "1") << out;
	std::string rec;
	ASSERT_EQ(rtsock({ "stp", "get", "et-0/0/5" }, &rec), 0);
	EXPECT_EQ(tool_word(out, "stp-index"), tool_word(rec, "index")) << out << rec;
	std::string index = tool_word(out, "index");
	ASSERT_NE(index, "") << out;
	const std::string idx = " index=" + index + " ";

	std::vector<std::string> cfg = wait_records({ "\"IFD config\"", "len 176", idx }, 1);
	ASSERT_EQ(cfg.size(), 1u) << fe.state();
	for (const char *f : { " speed=1000000000 ", " family=18 ", " lladdr=00:00:5e:00:53:11 ", " link=1 ",
		     " hdrlen=14 ", " mtu=1514 " })
		EXPECT_NE(cfg[0].find(f), std::string::npos) << f << "\n" << cfg[0];
	std::vector<std::string> hw = wait_records({ "\"IFD HW aconfig\"", idx }, 1);
	ASSERT_EQ(hw.size(), 1u) << fe.state();
	EXPECT_NE(hw[0].find(" lladdr=00:00:5e:00:53:11 "), std::string::npos) << hw[0];

	// MTU and address in one change (with the flags the port has): the
	// engine hears the new address and the new media, byte for byte, and
	// the routing socket reports both.
	const std::string flags = tool_word(out, "flags");
	ASSERT_NE(flags, "") << out;
	ASSERT_EQ(rtsock({ "device", "change", "et-0/0/5", "mtu", "9000", "lladdr", MAC2, "dev-flags", flags }), 0);
	std::vector<std::string> media = wait_records({ "\"IFD mconfig\"", idx }, 1);
	ASSERT_EQ(media.size(), 1u) << fe.state();
	char word[9];
	snprintf(word, sizeof(word), "%08x", (unsigned)std::stoul(index));
	// index, MTU 9000, link 1, header 14, address length 6, speed 1 Gbit/s.
	std::string want = std::string(word) + "00002328" "000000010e060000" + std::string(16, '0') + "000000003b9aca00";
	want += std::string(160 - want.size(), '0');
	EXPECT_NE(media[0].find(" hex=" + want + " "), std::string::npos) << media[0];
	std::vector<std::string> addr = wait_records({ "\"IFD aconfig\"", idx }, 1);
	ASSERT_EQ(addr.size(), 1u) << fe.state();
	EXPECT_NE(addr[0].find(" lladdr=00:00:5e:00:53:12 "), std::string::npos) << addr[0];
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/5" }, &out), 0);
	EXPECT_EQ(tool_word(out, "mtu"), "9000") << out;
	EXPECT_EQ(tool_word(out, "lladdr"), MAC2) << out;
	// The hardware address stays the one the port was made with.
	EXPECT_EQ(tool_word(out, "hwaddr"), MAC1) << out;

	// A refused change (no MTU) sends nothing; the next change, of the MTU
	// alone, sends its media and nothing else.
	size_t before = records({ idx }).size();
	EXPECT_NE(rtsock({ "device", "change", "et-0/0/5", "lladdr", MAC1, "dev-flags", flags }), 0);
	ASSERT_EQ(rtsock({ "device", "change", "et-0/0/5", "mtu", "1600", "dev-flags", flags }), 0);
	media = wait_records({ "\"IFD mconfig\"", idx, " mtu=1600 " }, 1);
	ASSERT_EQ(media.size(), 1u) << fe.state();
	EXPECT_EQ(records({ idx }).size(), before + 1) << fe.state();
	EXPECT_TRUE(records({ "\"IFD aconfig\"", idx, " lladdr=00:00:5e:00:53:11 " }).empty()) << fe.state();
}

// A port made with an encapsulation its card carries is sent to the
// engine with it.
TEST_F(EtherPortsFesim, EncapsulationOfTheAddReachesTheEngine)
{
	start_engine();
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/7", "lladdr", MAC1, "encaps", "14" }), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/7" }, &out), 0);
	const std::string idx = " index=" + tool_word(out, "index") + " ";
	std::vector<std::string> cfg = wait_records({ "\"IFD config\"", idx }, 1);
	ASSERT_EQ(cfg.size(), 1u) << fe.state();
	EXPECT_NE(cfg[0].find(" link=14 "), std::string::npos) << cfg[0];
}

// A port deleted while its statistics read waits for an engine that never
// answers: the read ends with ENOENT rather than going on with the freed
// port, and the kernel takes the next request.
TEST_F(EtherPortsFesim, PortDeletedWhileItsReadWaitsIsNoLongerRead)
{
	start_engine({ "--silent-engine", "0" });
	ASSERT_EQ(set_u32(c, "net.pfe.pfestat_timo_lifetime", 4), 0);
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/3", "lladdr", MAC1 }), 0);
	std::string out;
	int rc = 0;
	std::thread reader(
	    [&] { rc = run_tool(TOOL, k.sock, { "stats", "device", "et-0/0/3" }, wires.path + "/reader.out", &out); });
	EXPECT_TRUE(wait_until(10000, [&] { return fe.counter("ge_info_requests") >= 1; })) << fe.state();
	EXPECT_EQ(rtsock({ "device", "delete", "et-0/0/3" }), 0);
	reader.join();
	EXPECT_NE(rc, 0) << out;
	EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
	EXPECT_EQ(rtsock({ "device", "add", "et-0/0/3", "lladdr", MAC1 }), 0);
}

// The two media words after the card's I2C id (the hold times) are a
// change of their own: a change giving them and no MTU is taken, keeps
// the MTU and reaches the engine in the media configuration; the same
// words again without an MTU change nothing and are refused.
TEST_F(EtherPortsFesim, HoldTimesAloneAreAMediaChange)
{
	start_engine();
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/6", "lladdr", MAC1 }), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/6" }, &out), 0);
	const std::string index = tool_word(out, "index"), flags = tool_word(out, "flags");
	ASSERT_NE(index, "") << out;
	const std::string idx = " index=" + index + " ";
	ASSERT_EQ(wait_records({ "\"IFD config\"", idx }, 1).size(), 1u) << fe.state();
	ASSERT_EQ(rtsock({ "device", "change", "et-0/0/6", "hold-up", "100", "hold-down", "200", "dev-flags", flags }, &out),
	    0)
	    << out;
	std::vector<std::string> media = wait_records({ "\"IFD mconfig\"", idx }, 1);
	ASSERT_EQ(media.size(), 1u) << fe.state();
	char word[9];
	snprintf(word, sizeof(word), "%08x", (unsigned)std::stoul(index));
	// index, the MTU kept, link 1, header 14, address length 6, then the
	// hold times 100 and 200.
	const std::string want = std::string(word) + "000005ea" "000000010e060000" "00000064000000c8";
	EXPECT_NE(media[0].find(" hex=" + want), std::string::npos) << media[0];
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/6" }, &out), 0);
	EXPECT_EQ(tool_word(out, "mtu"), "1514") << out;
	// The routing socket reads the hold times back.
	EXPECT_EQ(tool_word(out, "hold-up"), "100") << out;
	EXPECT_EQ(tool_word(out, "hold-down"), "200") << out;
	size_t before = records({ idx }).size();
	EXPECT_NE(rtsock({ "device", "change", "et-0/0/6", "hold-up", "100", "hold-down", "200", "dev-flags", flags }), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(records({ idx }).size(), before) << fe.state();
}

// A daemon's change of a port's settable flags (up, then down) reaches
// the engine as a flags configuration and the routing socket reports it;
// a change that repeats the port's configuration sends the engine nothing.
TEST_F(EtherPortsFesim, FlagChangesReachTheEngineAndARepeatSendsNothing)
{
	start_engine();
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/6", "lladdr", MAC1 }), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/6" }, &out), 0);
	const std::string idx = " index=" + tool_word(out, "index") + " ";
	ASSERT_EQ(wait_records({ "\"IFD config\"", idx }, 1).size(), 1u) << fe.state();
	// A new port is down (0x2) until its daemon says otherwise.
	const unsigned had = (unsigned)std::stoul(tool_word(out, "flags"), nullptr, 16);
	ASSERT_TRUE(had & 0x2) << out;
	char want[16];
	snprintf(want, sizeof(want), "0x%x", had & ~0x2u);

	// Up, with the MTU it has.
	ASSERT_EQ(rtsock({ "device", "change", "et-0/0/6", "mtu", "1514", "dev-flags", want }), 0);
	std::vector<std::string> f = wait_records({ "\"IFD fconfig\"", idx }, 1);
	ASSERT_EQ(f.size(), 1u) << fe.state();
	// The engines' word leaves out bits of this kernel's own (0x1).
	auto down_bit = [](const std::string &r) {
		size_t at = r.find(" flags=");
		return at != std::string::npos && (std::stoul(r.substr(at + 7), nullptr, 16) & 0x2) != 0;
	};
	EXPECT_FALSE(down_bit(f[0])) << f[0];
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/6" }, &out), 0);
	EXPECT_EQ(tool_word(out, "flags"), want) << out;

	// The same again: nothing for the engine. Down again: a second flags
	// message, and nothing else.
	size_t before = records({ idx }).size();
	ASSERT_EQ(rtsock({ "device", "change", "et-0/0/6", "mtu", "1514", "dev-flags", want }), 0);
	char down[16];
	snprintf(down, sizeof(down), "0x%x", had);
	ASSERT_EQ(rtsock({ "device", "change", "et-0/0/6", "mtu", "1514", "dev-flags", down }), 0);
	f = wait_records({ "\"IFD fconfig\"", idx }, 2);
	ASSERT_EQ(f.size(), 2u) << fe.state();
	EXPECT_TRUE(down_bit(f[1])) << f[1];
	// The down change's flags and its media state: the repeat sent nothing.
	EXPECT_EQ(records({ idx }).size(), before + 2) << fe.state();
	EXPECT_EQ(records({ "\"IFD mdown\"", idx }).size(), 3u) << fe.state();
}

// A port's source-address filters reach the engine as MAC filter
// messages, byte for byte: each an add with its slot, and a filter the
// next change leaves out a delete of the same slot.
TEST_F(EtherPortsFesim, SourceFiltersReachTheEngineAsMacFilterMessages)
{
	start_engine();
	const std::string SA1 = "00:00:5e:00:53:21", SA2 = "00:00:5e:00:53:22";
	const unsigned index = filtered_port("et-0/0/6", SA1, SA2);
	ASSERT_NE(index, 0u);
	const std::string idx = " index=" + std::to_string(index) + " ";
	char word[9];
	snprintf(word, sizeof(word), "%08x", index);
	// ifd index, filter index, operation, prefix length 48, no channel, the
	// address, a zero byte, no policers, no unit.
	auto body = [&](const char *slot_op, const std::string &mac) {
		std::string hex;
		for (char c : mac)
			if (c != ':')
				hex += c;
		return " hex=" + std::string(word) + slot_op + "0030" "0000" + hex + "0000" "00000000 ";
	};
	// A change the engine had not yet acknowledged may come again: every
	// record is one of the two, and both come.
	std::vector<std::string> adds = wait_records({ "\"MAC filter\"", idx, " op=0x9 " }, 2);
	ASSERT_GE(adds.size(), 2u) << fe.state();
	const std::string add1 = body("00000009", SA1), add2 = body("00010009", SA2);
	size_t n1 = 0, n2 = 0;
	for (const std::string &r : adds) {
		EXPECT_NE(r.find(" len 24 "), std::string::npos) << r;
		n1 += r.find(add1) != std::string::npos;
		n2 += r.find(add2) != std::string::npos;
	}
	EXPECT_EQ(n1 + n2, adds.size()) << fe.state();
	EXPECT_TRUE(n1 > 0 && n2 > 0) << fe.state();

	ASSERT_EQ(rtsock({ "device", "change", "et-0/0/6", "mtu", "1514", "safilter", SA2 }), 0);
	std::vector<std::string> del = wait_records({ "\"MAC filter\"", idx, " op=0xa " }, 1);
	ASSERT_GE(del.size(), 1u) << fe.state();
	for (const std::string &r : del)
		EXPECT_NE(r.find(body("0000000a", SA1)), std::string::npos) << r;

	// A list over the card's 64 (00:00:5e:00:53:00 on) is refused whole:
	// the engine hears of none of its addresses, and the next change finds
	// SA2 still there and adds SA1 alone.
	std::string out;
	EXPECT_EQ(rtsock({ "device", "change", "et-0/0/6", "mtu", "1514", "safilter", "+65" }, &out), 1);
	EXPECT_NE(out.find("ENOSPC"), std::string::npos) << out;
	ASSERT_EQ(rtsock({ "device", "change", "et-0/0/6", "mtu", "1514", "safilter", SA2 + "," + SA1 }), 0);
	std::vector<std::string> all;
	ASSERT_TRUE(until_ms(10000, [&] {
		all = records({ "\"MAC filter\"", idx });
		return !all.empty() && all.back().find(" op=0x9 ") != std::string::npos &&
		    all.back().find(" mac=" + SA1 + " ") != std::string::npos;
	})) << fe.state();
	for (const std::string &r : all)
		EXPECT_TRUE(r.find(" mac=" + SA1 + " ") != std::string::npos || r.find(" mac=" + SA2 + " ") != std::string::npos)
		    << r;
	EXPECT_TRUE(records({ "\"MAC filter\"", idx, " op=0xa ", " mac=" + SA2 + " " }).empty()) << fe.state();
}


// An engine that comes after the port's filters hears the port's whole
// list at its add: every slotted filter, source ones as source adds.
TEST_F(EtherPortsFesim, AnEngineThatComesLaterHearsTheWholeFilterList)
{
	const std::string SA1 = "00:00:5e:00:53:31", SA2 = "00:00:5e:00:53:32";
	const unsigned index = filtered_port("et-0/0/7", SA1, SA2);
	ASSERT_NE(index, 0u);
	const std::string idx = " index=" + std::to_string(index) + " ";
	start_engine();
	std::vector<std::string> adds = wait_records({ "\"MAC filter\"", idx, " op=0x9 " }, 2);
	ASSERT_GE(adds.size(), 2u) << fe.state();
	bool saw1 = false, saw2 = false;
	for (const std::string &r : adds) {
		EXPECT_NE(r.find(" plen=48 "), std::string::npos) << r;
		saw1 = saw1 || (r.find(" filter=0 ") != std::string::npos && r.find(" mac=" + SA1 + " ") != std::string::npos);
		saw2 = saw2 || (r.find(" filter=1 ") != std::string::npos && r.find(" mac=" + SA2 + " ") != std::string::npos);
	}
	EXPECT_TRUE(saw1 && saw2) << fe.state();
	EXPECT_TRUE(records({ "\"MAC filter\"", idx, " op=0xa " }).empty()) << fe.state();
}

// The destination filters a port's options ask for in a point change: the
// LLDP bit with its filter bit puts the three LLDP addresses on the port,
// the CFM option with its filter bits the sixteen CFM addresses, the raw
// IPv6 all-multicast TLV the 16-bit prefix of IPv6 group addresses; the
// engine hears each as a destination filter. Turned on twice and off once,
// every one of them leaves the engine again; a 207 TLV without its value
// byte is refused.
TEST_F(EtherPortsFesim, PointChangesSetTheLldpCfmAndIpv6MulticastFilters)
{
	start_engine();
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/9", "lladdr", MAC1 }), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/9" }, &out), 0);
	const std::string idx = " index=" + tool_word(out, "index") + " ";
	ASSERT_NE(idx, " index= ") << out;
	std::vector<std::pair<std::string, std::string>> want = {
		{ "01:80:c2:00:00:0e", "48" }, { "01:80:c2:00:00:03", "48" }, { "01:80:c2:00:00:00", "48" },
		{ "33:33:00:00:00:00", "16" },
	};
	for (int last = 0x30; last <= 0x3f; last++) {
		char mac[18];
		snprintf(mac, sizeof(mac), "01:80:c2:00:00:%02x", last);
		want.push_back({ mac, "48" });
	}
	// Every wanted address with its prefix length among the records.
	auto all_seen = [&](const std::vector<std::string> &recs) {
		for (const auto &w : want) {
			bool seen = false;
			for (const std::string &r : recs)
				seen = seen || (r.find(" mac=" + w.first + " ") != std::string::npos &&
						   r.find(" plen=" + w.second + " ") != std::string::npos);
			if (!seen)
				return false;
		}
		return true;
	};
	const std::vector<std::string> on = { "device", "change", "et-0/0/9", "pointchange", "opts", "125=3,111=10",
		"tlv", "207:01" };
	ASSERT_EQ(rtsock(on), 0);
	std::vector<std::string> adds;
	until_ms(15000, [&] { return all_seen(adds = records({ "\"MAC filter\"", idx, " op=0x11 " })); });
	EXPECT_TRUE(all_seen(adds)) << fe.state();
	ASSERT_EQ(rtsock(on), 0);
	ASSERT_EQ(rtsock({ "device", "change", "et-0/0/9", "pointchange", "opts", "125=2,111=2", "tlv", "207:00" }), 0);
	std::vector<std::string> dels;
	until_ms(15000, [&] { return all_seen(dels = records({ "\"MAC filter\"", idx, " op=0x12 " })); });
	EXPECT_TRUE(all_seen(dels)) << fe.state();
	EXPECT_NE(rtsock({ "device", "change", "et-0/0/9", "pointchange", "tlv", "207:" }), 0);
}

// A port's download: once its configuration items are in, each engine hears
// its attributes in ascending order (those the board's card announces no
// support for left out), its PIC-set and PM instance blocks and then its
// device information; a port made without items gets the device
// information alone.
TEST_F(EtherPortsFesim, PortDownloadSendsItsAttributesThenItsDeviceInformation)
{
	ASSERT_EQ(engines_online(2), "");
	std::string pm;
	for (int i = 0; i < 65; i++) {
		char b[3];
		snprintf(b, sizeof(b), "%02x", 0x40 + i);
		pm += b;
	}
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/10", "lladdr", MAC1, "opts", "201=5,103=1,101=1,105=1", "picset", "7,9",
		      "pm-inst", pm }),
	    0);
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/11", "lladdr", MAC2 }), 0);
	std::string out, bare;
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/10" }, &out), 0);
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/11" }, &bare), 0);
	// The port reports the block back as it was given; the bare port none.
	EXPECT_EQ(tool_word(out, "pm-inst"), pm) << out;
	EXPECT_EQ(tool_word(bare, "pm-inst"), "") << bare;
	const std::string idx = " index=" + tool_word(out, "index") + " ", bare_idx = " index=" + tool_word(bare, "index") + " ";
	// Each engine hears the port whole, in the same order.
	for (int e = 0; e < 2; e++) {
		SCOPED_TRACE("engine " + std::to_string(e));
		auto recs = [&](const std::vector<std::string> &pieces) { return dump_records(engine_part(fe.state(), e), pieces); };
		std::vector<std::string> got;
		ASSERT_TRUE(until_ms(10000, [&] { return (got = recs({ "\"Ether device info\"", idx })).size() >= 1; }));
		ASSERT_EQ(got.size(), 1u) << fe.state();
		ASSERT_TRUE(until_ms(10000, [&] { return (got = recs({ "\"Ether device info\"", bare_idx })).size() >= 1; }));
		ASSERT_EQ(got.size(), 1u) << fe.state();
		const std::vector<std::string> port = recs({ idx });
		auto at = [&](const std::string &what, const std::string &attr) {
			for (size_t i = 0; i < port.size(); i++)
				if (port[i].find(what) != std::string::npos && port[i].find(" attribute=" + attr + " ") != std::string::npos)
					return (int)i;
			return -1;
		};
		auto value = [&](int i) {
			if (i < 0)
				return std::string();
			const std::string &r = port[(size_t)i];
			size_t from = r.find(" value=");
			return from == std::string::npos ? std::string() : r.substr(from + 7, r.find(' ', from + 7) - from - 7);
		};
		const int a101 = at("\"Ether set boolean\"", "101"), a102 = at("\"Ether set boolean\"", "102"),
			  a103 = at("\"Ether set boolean\"", "103"), a201 = at("\"Ether set uint8\"", "201");
		int info = -1;
		for (size_t i = 0; i < port.size(); i++)
			if (port[i].find("\"Ether device info\"") != std::string::npos)
				info = (int)i;
		EXPECT_TRUE(a101 >= 0 && a101 < a102 && a102 < a103 && a103 < a201 && a201 < info) << fe.state();
		EXPECT_EQ(value(a101), "1");
		EXPECT_EQ(value(a102), "0");
		EXPECT_EQ(value(a103), "1");
		EXPECT_EQ(value(a201), "5");
		// MAC learning is not the board card's: not sent.
		EXPECT_EQ(at("\"Ether set boolean\"", "105"), -1) << fe.state();
		ASSERT_GE(info, 0);
		EXPECT_NE(port[(size_t)info].find(" speed=1000000000 "), std::string::npos) << port[(size_t)info];
		EXPECT_NE(port[(size_t)info].find(" opt103=1 "), std::string::npos) << port[(size_t)info];
		EXPECT_TRUE(recs({ "\"Ether set", bare_idx }).empty()) << fe.state();
		// The kept blocks, between the attributes and the device information:
		// index, the PIC-set words; index, the PM instance block, padding.
		char word[9];
		snprintf(word, sizeof(word), "%08x", (unsigned)std::stoul(tool_word(out, "index")));
		int picset = -1, pm_inst = -1;
		for (size_t i = 0; i < port.size(); i++) {
			if (port[i].find("\"Ether picset\"") != std::string::npos)
				picset = (int)i;
			if (port[i].find("\"Ether PM instance\"") != std::string::npos)
				pm_inst = (int)i;
		}
		ASSERT_TRUE(picset > a201 && pm_inst > picset && info > pm_inst) << fe.state();
		EXPECT_NE(port[(size_t)picset].find(" hex=" + std::string(word) + "0000000700000009"), std::string::npos)
		    << port[(size_t)picset];
		EXPECT_NE(port[(size_t)pm_inst].find(" hex=" + std::string(word) + pm + "000000"), std::string::npos)
		    << port[(size_t)pm_inst];
	}
}

// The port's messages at an engine, each body byte for byte as the
// message tables lay it out, written here by hand: the set messages (index,
// attribute, a value byte and three zeros), the device information (speed,
// index, option bytes 7, 8, 6, the mode byte, auto speed, auto MDIX as 1,
// option bytes 80 and 81, four zeros), the PIC-set words, a source filter at
// add (its slot, code 9, 48 bits, no channel, the address, no policers, no
// unit), the range ioctls (command, 4, the entries from byte 14, the rest of
// the 336 bytes zero) and the statistics request (index, its id, zeros).
TEST_F(EtherPortsFesim, PortMessagesAreTheTablesBytes)
{
	ASSERT_EQ(engines_online(1), "");
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/12", "lladdr", MAC1, "opts",
		      "201=5,101=1,103=1,204=3,109=4,123=1,124=1,206=6,207=7", "picset", "7,9", "safilter",
		      "00:00:5e:00:53:a1", "autoconf", "v5:100-199,300-310;s6:10-20/30-40" }),
	    0);
	std::string out;
	ASSERT_EQ(rtsock({ "device", "get", "et-0/0/12" }, &out), 0);
	char ix[9];
	snprintf(ix, sizeof(ix), "%08x", (unsigned)std::stoul(tool_word(out, "index")));
	const std::string idx = ix, zeros = [] {
		std::string z;
		for (int i = 0; i < 336; i++)
			z += "00";
		return z;
	}();
	// A body of `len` bytes: the given start, zeros after it.
	auto padded = [&](const std::string &head, size_t len) { return head + zeros.substr(0, 2 * len - head.size()); };
	const struct {
		const char *what;
		std::string re;
	} cases[] = {
		{ "boolean 101", "\"Ether set boolean\".* hex=" + idx + "00000065" "01000000 " },
		{ "boolean 102", "\"Ether set boolean\".* hex=" + idx + "00000066" "00000000 " },
		{ "boolean 103", "\"Ether set boolean\".* hex=" + idx + "00000067" "01000000 " },
		{ "uint8 201", "\"Ether set uint8\".* hex=" + idx + "000000c9" "05000000 " },
		{ "device information", "\"Ether device info\".* hex=" "000000003b9aca00" + idx + "030401" "[0-9a-f]{2}" "01010607" "00000000 " },
		{ "picset", "\"Ether picset\".* hex=" + idx + "00000007" "00000009 " },
		{ "source filter", "\"MAC filter\".* hex=" + idx + "[0-9a-f]{4}" "0009" "0030" "0000" "00005e0053a1" "00" "00" "00000000 " },
		{ "VLAN ranges", " hex=" + padded(idx + "1e040000" "00000000" "0200" "006400c70500" "012c01360500", 336) + " " },
		{ "S-VLAN ranges", " hex=" + padded(idx + "1f040000" "00000000" "0100" "000a0014001e00280600", 336) + " " },
	};
	std::string st;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const std::regex re(c.re);
		EXPECT_TRUE(until_ms(10000, [&] {
			const std::vector<std::string> recs = dump_records(st = fe.state(), {});
			return std::any_of(recs.begin(), recs.end(), [&](const std::string &r) { return std::regex_search(r, re); });
		})) << c.re << "\n" << st;
	}
	// A statistics read asks with the 12-byte request.
	ASSERT_EQ(rtsock({ "stats", "device", "et-0/0/12" }, &out), 0) << out;
	const std::regex ask(" 3/56 .* hex=" + idx + "[0-9a-f]{4}" "0000" "00000000 ");
	EXPECT_TRUE(until_ms(10000, [&] {
		const std::vector<std::string> recs = dump_records(st = fe.state(), {});
		return std::any_of(recs.begin(), recs.end(), [&](const std::string &r) { return std::regex_search(r, ask); });
	})) << st;
}

} // namespace

// A unit's life at an engine, byte for byte and in order: its add, then
// its encapsulation, flags, SNMP and hardware-token messages; a change of
// its configuration sends that set again, in the same order; its delete
// ends with its remove, after which the engine hears nothing of it.
TEST_F(EtherPortsFesim, UnitChangesReachTheEngineInOrder)
{
	start_engine();
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/8", "lladdr", MAC1 }), 0);
	ASSERT_EQ(rtsock({ "unit", "add", "et-0/0/8", "0" }), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "unit", "get", "et-0/0/8", "0" }, &out), 0);
	const std::string index = tool_word(out, "index");
	ASSERT_NE(index, "") << out;
	const std::string idx = " index=" + index + " ";
	char w[9];
	snprintf(w, sizeof(w), "%08x", (unsigned)std::stoul(index));
	const std::string word(w);
	// The set a unit's update sends, in order: encapsulation (no MTU, the
	// plain Ethernet kind 3 and encapsulation 14), flags (none), SNMP, the
	// hardware token.
	auto set_of = [&](const char *flags) {
		return std::vector<std::vector<std::string>>{
			{ "\"IFL config encap\"", " len 12 ", " hex=" + word + "00000000" "0000030e " },
			{ "\"IFL config flags\"", " len 16 ", " hex=" + std::string(flags) + word + "00000000 " },
			{ "\"IFL snmp update\"", " len 8 " },
			{ "\"IFL hw token\"", " len 36 " },
		};
	};
	std::vector<std::vector<std::string>> set = set_of("0000000000000000");
	// The unit's records of the engine's dump, in the order received.
	auto unit_records = [&] { return records({ idx, " unit " }); };
	// Whether r, from position at on, holds the set in order; the position
	// after it, or npos.
	auto set_at = [&](const std::vector<std::string> &r, size_t at) {
		for (const auto &pieces : set) {
			bool all = at < r.size();
			for (const auto &p : pieces)
				all = all && r[at].find(p) != std::string::npos;
			if (!all)
				return std::string::npos;
			at++;
		}
		return at;
	};
	std::vector<std::string> r;
	ASSERT_TRUE(until_ms(10000, [&] { return (r = unit_records()).size() >= 1 + set.size(); })) << fe.state();
	EXPECT_NE(r[0].find("\"IFL add\" len 152 "), std::string::npos) << r[0];
	size_t after_add = set_at(r, 1);
	ASSERT_NE(after_add, std::string::npos) << fe.state();

	// A configuration change: the set again, nothing else; the flags now
	// carry the configuration-changed bit.
	ASSERT_EQ(rtsock({ "unit", "change", "et-0/0/8", "0", "tlv", "345:fd" }), 0);
	const auto first = set;
	set = set_of("0000000000004000");
	// An update the engine had not acknowledged yet may come again before
	// the change: only the first set's records stand between.
	size_t change_at = std::string::npos;
	ASSERT_TRUE(until_ms(10000, [&] {
		r = unit_records();
		for (size_t at = after_add; at < r.size() && change_at == std::string::npos; at++)
			if (set_at(r, at) != std::string::npos)
				change_at = at;
		return change_at != std::string::npos;
	})) << fe.state();
	for (size_t at = after_add; at < change_at; at++) {
		bool known = false;
		for (const auto &pieces : first)
			known = known || (r[at].find(pieces[0]) != std::string::npos && r[at].find(pieces.back()) != std::string::npos);
		EXPECT_TRUE(known) << r[at];
	}

	ASSERT_EQ(rtsock({ "unit", "delete", "et-0/0/8", "0" }), 0);
	std::vector<std::string> rm;
	ASSERT_TRUE(until_ms(10000, [&] { return !(rm = records({ "\"IFL remove\"", " len 4 " })).empty(); }))
	    << fe.state();
	EXPECT_NE(rm.back().find(idx), std::string::npos) << rm.back();
	// The device's remove comes after the unit's, and nothing of the unit
	// follows its remove.
	ASSERT_EQ(rtsock({ "device", "delete", "et-0/0/8" }), 0);
	ASSERT_FALSE(wait_records({ "\"IFD remove\"", idx }, 1).empty()) << fe.state();
	r = unit_records();
	ASSERT_FALSE(r.empty());
	EXPECT_NE(r.back().find("\"IFL remove\""), std::string::npos) << fe.state();
}

// An unnumbered family reaches the engine with its donor: the donor unit's
// index and the donor's address behind the family flags; a numbered
// family's body leaves that part zero.
TEST_F(EtherPortsFesim, UnnumberedFamilyCarriesItsDonor)
{
	start_engine();
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/9", "lladdr", MAC1 }), 0);
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/10", "lladdr", MAC2 }), 0);
	std::string donor, borrower, out;
	for (const char *dev : { "et-0/0/9", "et-0/0/10" }) {
		ASSERT_EQ(rtsock({ "unit", "add", dev, "0" }), 0);
		ASSERT_EQ(rtsock({ "unit", "get", dev, "0" }, &out), 0);
		(donor.empty() ? donor : borrower) = tool_word(out, "index");
	}
	ASSERT_TRUE(!donor.empty() && !borrower.empty());
	ASSERT_EQ(rtsock({ "family", "add", "et-0/0/9", "0", "inet" }), 0);
	ASSERT_EQ(rtsock({ "address", "add", "et-0/0/9", "0", "inet", "192.0.2.1/24" }), 0);
	ASSERT_EQ(rtsock({ "family", "add", "et-0/0/10", "0", "inet", "donor", donor, "donor-addr", "192.0.2.1/32" }),
	    0);
	// The donor's index and address; the numbered donor's own family names
	// none.
	std::vector<std::string> fam = wait_records({ "\"IFL family add\"", " len 216 ", " unit=" + borrower + " " }, 1);
	ASSERT_GE(fam.size(), 1u) << fe.state();
	EXPECT_NE(fam[0].find(" donor=" + donor + " donor_addr=192.0.2.1/32 "), std::string::npos) << fam[0];
	fam = wait_records({ "\"IFL family add\"", " len 216 ", " unit=" + donor + " ", " code=2 " }, 1);
	ASSERT_GE(fam.size(), 1u) << fe.state();
	EXPECT_EQ(fam[0].find(" donor="), std::string::npos) << fam[0];

	// A borrower whose donor address is not given borrows none: its donor
	// alone, with a prefix length of 0.
	ASSERT_EQ(rtsock({ "family", "delete", "et-0/0/10", "0", "inet" }), 0);
	ASSERT_EQ(rtsock({ "family", "add", "et-0/0/10", "0", "inet", "donor", donor }), 0);
	fam = wait_records({ "\"IFL family add\"", " len 216 ", " unit=" + borrower + " " }, 2);
	ASSERT_GE(fam.size(), 2u) << fe.state();
	EXPECT_NE(fam.back().find(" donor=" + donor + " donor_addr=0.0.0.0/0 "), std::string::npos) << fam.back();

	// The donor loses the address the borrower took: the engine hears the
	// borrower's family change without it.
	ASSERT_EQ(rtsock({ "family", "delete", "et-0/0/10", "0", "inet" }), 0);
	ASSERT_EQ(rtsock({ "family", "add", "et-0/0/10", "0", "inet", "donor", donor, "donor-addr", "192.0.2.1/32" }),
	    0);
	ASSERT_GE(wait_records({ "\"IFL family add\"", " unit=" + borrower + " ", " donor_addr=192.0.2.1/32 " }, 2).size(),
	    2u) << fe.state();
	ASSERT_EQ(rtsock({ "address", "delete", "et-0/0/9", "0", "inet", "192.0.2.1/24" }), 0);
	fam = wait_records({ "\"IFL family change\"", " len 216 ", " unit=" + borrower + " " }, 1);
	ASSERT_GE(fam.size(), 1u) << fe.state();
	EXPECT_NE(fam.back().find(" donor=" + donor + " donor_addr=0.0.0.0/0 "), std::string::npos) << fam.back();
}

// A daemon's multiservice family (54) on a port's unit is kept: read back
// and deleted through the routing socket.
TEST_F(EtherPortsFesim, AMultiserviceFamilyIsKeptOnTheUnit)
{
	start_engine();
	ASSERT_EQ(rtsock({ "device", "add", "et-0/0/11", "lladdr", MAC1 }), 0);
	ASSERT_EQ(rtsock({ "unit", "add", "et-0/0/11", "0" }), 0);
	std::string out;
	ASSERT_EQ(rtsock({ "family", "add", "et-0/0/11", "0", "54" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "family", "get", "et-0/0/11", "0", "54" }, &out), 0) << out;
	EXPECT_NE(out.find("family et-0/0/11.0 54 "), std::string::npos) << out;
	ASSERT_EQ(rtsock({ "family", "delete", "et-0/0/11", "0", "54" }, &out), 0) << out;
	EXPECT_NE(rtsock({ "family", "get", "et-0/0/11", "0", "54" }, &out), 0) << out;
	// a family Ethernet has no handler for is still refused
	EXPECT_NE(rtsock({ "family", "add", "et-0/0/11", "0", "53" }, &out), 0) << out;
}

// Many units with their kept configuration, removed while the engine is
// still hearing of them: every unit's remove reaches the engine, none of
// them is heard of after its remove, and the memory types of the units'
// records hold no more than they held before.
TEST_F(EtherPortsFesim, UnitsRemovedUnderLoadLeaveNothingBehind)
{
	start_engine();
	const std::string SYSCTL = std::string(BUILD_DIR) + "/tools/sysctl";
	auto inuse = [&] {
		std::string out;
		EXPECT_EQ(run_tool(SYSCTL, k.sock, { "-n", "kern.malloc" }, wires.path + "/sysctl.out", &out), 0);
		std::map<std::string, long> m;
		for (auto &kv : malloc_rows(out))
			m[kv.first] = kv.second.inuse;
		return m;
	};
	const char *const kept[] = { "ifl_tlv_info", "iflogical", "devbuf", "ifstat", "ifstate" };
	const int N = 16;
	auto port = [](int p) { return "ge-0/0/" + std::to_string(p); };
	for (int p = 0; p < N; p++)
		ASSERT_EQ(rtsock({ "device", "add", port(p), "lladdr", MAC1 }), 0);
	// A first unit makes the unit tables' first blocks, which stay.
	ASSERT_EQ(rtsock({ "unit", "add", port(0), "0", "tlv", "256:01020304" }), 0);
	ASSERT_EQ(rtsock({ "unit", "delete", port(0), "0" }), 0);
	std::map<std::string, long> before = inuse();
	std::vector<std::string> index(N);
	for (int p = 0; p < N; p++) {
		ASSERT_EQ(rtsock({ "unit", "add", port(p), "0", "tlv", "256:01020304", "tlv", "345:fd", "tlv", "295:01",
			      "down-reason", "4", "aci-vlan", "voice", "advisory", "1000/2000" }),
		    0);
		std::string out;
		ASSERT_EQ(rtsock({ "unit", "get", port(p), "0" }, &out), 0);
		index[p] = tool_word(out, "index");
	}
	// Gone again before the engine has heard of them all.
	for (int p = 0; p < N; p++)
		ASSERT_EQ(rtsock({ "unit", "delete", port(p), "0" }), 0);
	for (const std::string &i : index) {
		SCOPED_TRACE(i);
		const std::string idx = " index=" + i + " ";
		std::vector<std::string> r;
		ASSERT_TRUE(until_ms(30000, [&] {
			r = records({ idx, " unit " });
			return !r.empty() && r.back().find("\"IFL remove\"") != std::string::npos;
		})) << fe.state();
	}
	// (Records of earlier changes the engine acknowledges meanwhile may go
	// too: a leak is a count above its start.)
	std::map<std::string, long> now;
	bool settled = false;
	for (int i = 0; i < 80 && !settled; i++) {
		now = inuse();
		settled = true;
		for (const char *t : kept)
			settled = settled && now[t] <= before[t];
		if (!settled)
			std::this_thread::sleep_for(std::chrono::milliseconds(250));
	}
	for (const char *t : kept)
		EXPECT_LE(now[t], before[t]) << t;
}

// The same on build/kernel.
struct EtherBoardFesim : EtherPortsFesim {
	EtherBoardFesim() : EtherPortsFesim(KERNEL_BIN, true) {}
	// ge-0/0/0 made on an engine that takes request lines; its index.
	void port_on_engine(std::string &ix)
	{
		start_engine({ "--resolve-file", requests_file() });
		std::string out;
		ASSERT_EQ(rtsock({ "device", "add", "ge-0/0/0", "lladdr", MAC1 }), 0);
		ASSERT_EQ(rtsock({ "device", "get", "ge-0/0/0" }, &out), 0) << out;
		ix = tool_word(out, "index");
		ASSERT_FALSE(ix.empty()) << out;
	}
};

namespace {

// A device index as an engine's message writes it (network order, hex).
std::string be_index(const std::string &ix)
{
	char be[9];
	snprintf(be, sizeof(be), "%08x", (unsigned)std::stoul(ix));
	return be;
}

} // namespace

// An engine's alarms, in bulk or one at a time, reach the port's driver
// and the daemons' device-alarm messages: class 5 moves bits 0 and 1 of
// the link word only, class 20 bits 0-28 of the other word, classes 30
// and 29 the optics module's two words.
TEST_F(EtherBoardFesim, EngineAlarmsReachTheDeviceAlarmMessage)
{
	using libsyscall::arg;
	std::string ix;
	ASSERT_NO_FATAL_FAILURE(port_on_engine(ix));
	libsyscall::result r = c.call(sysabi::CALL_socket,
	    { arg::value_of(sysabi::SYS_AF_ROUTE), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(0) });
	ASSERT_EQ(r.error, 0);
	const int fd = (int)r.rv0;
	uint8_t topics[8] = {};
	le64enc(topics, 1ull << sysabi::RTS_TOPIC_IFDALM);
	ASSERT_EQ(c.call(sysabi::CALL_setsockopt, { arg::value_of((uint32_t)fd), arg::value_of(sysabi::SYS_AF_ROUTE),
		arg::value_of(sysabi::ROUTE_FLAGS), arg::in(topics, 8), arg::value_of(8) }).error, 0);
	char be_ix[9];
	snprintf(be_ix, sizeof(be_ix), "%08x", (unsigned)std::stoul(ix));
	struct {
		std::string line;
		uint16_t kind;
		uint32_t value, changed;
	} steps[] = {
		{ "abulk 0 91 " + ix + ":5:ffffffff", 3, 0x3, 0x3 },
		{ "abulk 0 91 " + ix + ":20:ffffffff", 13, 0x1fffffff, 0x1fffffff },
		{ "abulk 0 92 " + ix + ":5:ffffffff", 3, 0x0, 0x3 },
		{ "abulk 0 92 " + ix + ":20:00000005", 13, 0x1ffffffa, 0x5 },
		// The optics module's words: class 30 keeps 23 bits and is told
		// as class 23, class 29 keeps 22 bits as class 22.
		{ "abulk 0 91 " + ix + ":30:ffffffff", 23, 0x7fffff, 0x7fffff },
		{ "abulk 0 91 " + ix + ":29:ffffffff", 22, 0x3fffff, 0x3fffff },
		{ "abulk 0 92 " + ix + ":30:00000001", 23, 0x7ffffe, 0x1 },
		// One alarm as it stands, in network order: class byte 4 is 5.
		{ std::string("ifm 0 16 ") + be_ix + "00000000050000" + std::string(34, '0') + "00000002" +
		      std::string(16, '0'), 3, 0x2, 0x2 },
	};
	std::vector<uint8_t> buf(4096);
	for (const auto &st : steps) {
		ASSERT_TRUE(engine_sends({ st.line }));
		std::vector<uint8_t> m;
		ASSERT_TRUE(wait_until(10000, [&] {
			libsyscall::result got = read_nowait(fd, buf);
			if (got.error != 0 || got.rv0 < RTS_IFDALM_VALUE2 + 4 || buf[5] != RTS_TYPE_IFDALM)
				return false;
			m.assign(buf.begin(), buf.begin() + got.rv0);
			return true;
		})) << st.line << "\n" << slurp(fe.log);
		EXPECT_EQ(le16dec(m.data() + RTS_IFDALM_INDEX), std::stoul(ix)) << st.line;
		EXPECT_EQ(le16dec(m.data() + RTS_IFDALM_KIND), st.kind) << st.line;
		EXPECT_EQ(le32dec(m.data() + RTS_IFDALM_VALUE), st.value) << st.line;
		EXPECT_EQ(le32dec(m.data() + RTS_IFDALM_VALUE2), st.changed) << st.line;
	}
	close_fd(fd);
}

namespace {

// The port's 83 MAC counters as an engine's get-info reply gives them: the
// reply's counters in the record's order, counters 59 and 62 each made of
// two words (low first), the eight-counter runs last.
std::string expected_mac_counters(uint64_t engine = 0)
{
	std::vector<uint64_t> c;
	auto wire = [engine](uint32_t i) { return 1000000ull + 1000ull * i + engine; };
	for (uint32_t i = 0; i < 57; i++)
		c.push_back(wire(i));
	c.push_back(wire(59));
	c.push_back(wire(60));
	c.push_back(3006ull << 32 | 3005);
	c.push_back(wire(57));
	c.push_back(wire(58));
	c.push_back(3003ull << 32 | 3002);
	for (uint64_t base : { 2000000ull, 4000000ull, 5000000ull })
		for (uint32_t i = 0; i < (base == 2000000ull ? 4u : 8u); i++)
			c.push_back(base + 1000ull * i + engine);
	std::string s;
	for (uint64_t v : c)
		s += (s.empty() ? "" : ",") + std::to_string(v);
	return s;
}

} // namespace

// A daemon's read of a port's statistics asks its engine for the port's
// information and gets the record back as TLVs: the alarm words an engine
// raised, the MAC counters of the engine's reply, and after a clear the
// same counters as the baseline.
TEST_F(EtherBoardFesim, PortStatisticsComeFromTheEnginesReply)
{
	std::string ix;
	ASSERT_NO_FATAL_FAILURE(port_on_engine(ix));
	std::string out;
	ASSERT_TRUE(engine_sends({ "abulk 0 91 " + ix + ":5:ffffffff" }));
	const std::string want = expected_mac_counters();
	std::string zeros;
	for (int i = 0; i < 83; i++)
		zeros += i ? ",0" : "0";
	ASSERT_TRUE(wait_until(10000, [&] {
		return rtsock({ "stats", "device", "ge-0/0/0" }, &out) == 0 && tool_word(out, "ge-alarm") == "0x3";
	})) << out << slurp(fe.log);
	EXPECT_GE(fe.counter("ge_info_requests"), 1) << fe.state();
	const std::string tlvs = tool_word(out, "tlvs");
	for (const char *t : { "35:668", "36:668", "5:12", "34:780" })
		EXPECT_NE(("," + tlvs + ",").find(std::string(",") + t + ","), std::string::npos) << t << " " << out;
	EXPECT_EQ(tool_word(out, "mac"), want) << out;
	EXPECT_EQ(tool_word(out, "mac-base"), zeros) << out;
	EXPECT_EQ(tool_word(out, "ge-alarm2"), "0x0") << out;
	// The optics link information names 12 lanes; the record keeps the
	// count and the ten lanes it has room for.
	EXPECT_EQ(tool_word(out, "optics-lanes"), "12") << out;
	EXPECT_EQ(tool_word(out, "optics-lane"), "7000,7001,7002,7003,7004,7005,7006,7007,7008,7009") << out;
	// The alarm read finds the port's record behind its MAC counters.
	ASSERT_EQ(rtsock({ "stats", "alarm", "ge-0/0/0" }, &out), 0) << out;
	EXPECT_NE(out.find(" kind 3 value 0x3 "), std::string::npos) << out;

	ASSERT_EQ(rtsock({ "stats", "device", "ge-0/0/0", "clear" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "stats", "device", "ge-0/0/0" }, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "mac"), want) << out;
	EXPECT_EQ(tool_word(out, "mac-base"), want) << out;
}

// With two engines both are asked for the port and the read waits for both
// replies: the answer is one engine's whole reply (never a mix of the two),
// with the alarm the port's engine raised.
TEST_F(EtherBoardFesim, PortStatisticsAreAnsweredFromBothEngines)
{
	start_fesim({ "--engines", "2", "--index", "0", "--slot", "0", "--resolve-file", requests_file() });
	std::string st, out;
	ASSERT_TRUE(until_ms(15000, [&] { return online_engines(st = fe.state()) == 2; })) << st << slurp(fe.log);
	ASSERT_EQ(rtsock({ "device", "add", "ge-0/0/0", "lladdr", MAC1, "queues", "4" }), 0);
	ASSERT_EQ(rtsock({ "device", "get", "ge-0/0/0" }, &out), 0) << out;
	const std::string ix = tool_word(out, "index");
	ASSERT_FALSE(ix.empty()) << out;
	// The port's alarms come from either engine: the second one (slot 1)
	// is not the port's own slot, yet its alarm reaches the port.
	ASSERT_TRUE(engine_sends({ "abulk 1 91 " + ix + ":5:ffffffff", "ifm 1 16 " + be_index(ix) +
	    "00000000140000" + std::string(34, '0') + "00000009" + std::string(16, '0') }));
	ASSERT_TRUE(wait_until(10000, [&] {
		return rtsock({ "stats", "device", "ge-0/0/0" }, &out) == 0 && tool_word(out, "ge-alarm") == "0x3" &&
		    tool_word(out, "ge-alarm2") == "0x9";
	})) << out << slurp(fe.log);
	const std::string dump = fe.state();
	for (int e : { 0, 1 }) {
		const std::string part = engine_part(dump, e);
		size_t at = part.find("  ge_info_requests: ");
		ASSERT_NE(at, std::string::npos) << part;
		EXPECT_GE(std::stol(part.substr(at + 20)), 1) << "engine " << e << "\n" << dump;
	}
	const std::string mac = tool_word(out, "mac");
	EXPECT_TRUE(mac == expected_mac_counters(0) || mac == expected_mac_counters(1)) << out;
	EXPECT_EQ(tool_word(out, "optics-lanes"), "12") << out;
	// The MAC counters, the four queues and the LSI block each beside its
	// baseline (16 + 4 x 248 bytes a queue block), then the port's record.
	EXPECT_EQ(tool_word(out, "tlvs"), "35:668,6:96,36:668,7:96,110:1012,111:1012,154:32,155:32,5:12,34:780") << out;
}

namespace {

// The sums over a queue list as rtsock prints it ("c1/c2,c1/c2,..."):
// what fesim's queues sent (counters 5 and 6 are its counters 1 and 2),
// and its counters 8 (a quarter) and 7 (a half) of each queue's packets.
struct queue_sums {
	uint64_t packets = 0, bytes = 0, c8 = 0, c7 = 0;
};
queue_sums sums_of(const std::string &list)
{
	queue_sums s;
	size_t at = 0;
	while (at < list.size()) {
		size_t end = list.find(',', at);
		std::string q = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
		uint64_t v = std::stoull(q.substr(0, q.find('/')));
		s.packets += v;
		s.bytes += std::stoull(q.substr(q.find('/') + 1));
		s.c8 += v / 4;
		s.c7 += v / 2;
		at = end == std::string::npos ? list.size() : end + 1;
	}
	return s;
}

} // namespace

// A port whose media flags have 0x80 and whose encapsulation its egress
// queues count reports as sent what left its queues: output bytes and
// packets, counter 10 and counter B of its traffic counters are the sums
// of its queues' counters 6, 5, 8 and 7, and after a clear the baseline's
// the same sums over the queues at the clear. Without the flag, or with
// another encapsulation, the engines' own output counters stand.
TEST_F(EtherBoardFesim, QueueCountedPortsReportWhatLeftTheirQueues)
{
	start_engine({ "--resolve-file", requests_file() });
	struct {
		const char *dev, *linkflags, *encaps;
		bool from_queues;
	} cases[] = {
		{ "ge-0/0/1", "0x80", "1", true },
		{ "ge-0/0/2", "0x80", "14", false },
		{ "ge-0/0/3", "0x0", "1", false },
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.dev);
		std::string out;
		std::vector<std::string> add = { "device", "add", tc.dev, "lladdr", MAC1, "queues", "4", "linkflags",
			tc.linkflags, "encaps", tc.encaps };
		ASSERT_EQ(rtsock(add, &out), 0) << out;
		ASSERT_TRUE(wait_until(10000, [&] {
			return rtsock({ "stats", "device", tc.dev }, &out) == 0 && !tool_word(out, "q110").empty() &&
			    tool_word(out, "q110").find("0/0") != 0;
		})) << out << slurp(fe.log);
		EXPECT_EQ(tool_word(out, "tlvs"), "35:668,6:96,36:668,7:96,110:1012,111:1012,154:32,155:32,5:12,34:780")
		    << out;
		const queue_sums q = sums_of(tool_word(out, "q110"));
		ASSERT_GT(q.packets, 0u) << out;
		EXPECT_EQ(tool_word(out, "out-packets") == std::to_string(q.packets), tc.from_queues) << out;
		EXPECT_EQ(tool_word(out, "out-bytes") == std::to_string(q.bytes), tc.from_queues) << out;
		if (tc.from_queues) {
			EXPECT_EQ(tool_word(out, "counter10"), std::to_string(q.c8)) << out;
			EXPECT_EQ(tool_word(out, "counter-b"), std::to_string(q.c7)) << out;
		}
		ASSERT_EQ(rtsock({ "stats", "device", tc.dev, "clear" }, &out), 0) << out;
		ASSERT_EQ(rtsock({ "stats", "device", tc.dev }, &out), 0) << out;
		const queue_sums base = sums_of(tool_word(out, "q111"));
		ASSERT_GT(base.packets, 0u) << out;
		EXPECT_EQ(tool_word(out, "clear-out-packets") == std::to_string(base.packets), tc.from_queues) << out;
		if (tc.from_queues) {
			EXPECT_EQ(tool_word(out, "clear-out-bytes"), std::to_string(base.bytes)) << out;
			EXPECT_EQ(tool_word(out, "clear-counter10"), std::to_string(base.c8)) << out;
			EXPECT_EQ(tool_word(out, "clear-counter-b"), std::to_string(base.c7)) << out;
			EXPECT_EQ(tool_word(out, "out-packets"), std::to_string(sums_of(tool_word(out, "q110")).packets)) << out;
		}
	}
}

// A unit's MAC counters and the port's MAC database are the engine's
// answers: the counters of the unit's channel, the database's entries in
// both halves under the handle asked for (with flag 0x4000 the unit's
// channel); the clears reach the engine.
TEST_F(EtherBoardFesim, MacStatisticsAndDatabaseAreTheEnginesAnswers)
{
	std::string ix, out;
	ASSERT_NO_FATAL_FAILURE(port_on_engine(ix));
	ASSERT_EQ(rtsock({ "unit", "add", "ge-0/0/0", "5", "vlan", "100" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "unit", "get", "ge-0/0/0", "5" }, &out), 0) << out;
	const std::string unit = tool_word(out, "index");
	ASSERT_FALSE(unit.empty()) << out;
	// The engine has the unit before it is asked of it.
	ASSERT_TRUE(wait_until(10000, [&] {
		return rtsock({ "stats", "mac", "index", unit }, &out) == 0 && !tool_word(out, "counters").empty();
	})) << out << slurp(fe.log);
	EXPECT_EQ(tool_word(out, "counters"), "6000000,6001000,6002000,6003000") << out;
	EXPECT_EQ(tool_word(out, "channel"), "0") << out;
	EXPECT_GE(fe.counter("ge_mac_requests"), 1) << fe.state();

	struct {
		std::vector<std::string> words;
		std::string first, second;
	} reads[] = {
		{ { "stats", "macdb", "ge-0/0/0" }, "0x20000000000/0x0,0x20000000010/0x0,0x20000000020/0x0",
		    "0x20000000008/0x0,0x20000000018/0x0,0x20000000028/0x0" },
		{ { "stats", "macdb", "unit", unit, "iflags", "0x4000" },
		    "0x20000000000/0x6000,0x20000000010/0x6000,0x20000000020/0x6000",
		    "0x20000000008/0x6000,0x20000000018/0x6000,0x20000000028/0x6000" },
	};
	for (const auto &r : reads) {
		ASSERT_EQ(rtsock(r.words, &out), 0) << out;
		EXPECT_EQ(tool_word(out, "entries"), "3") << out;
		EXPECT_EQ(tool_word(out, "entries1"), r.first) << out;
		EXPECT_EQ(tool_word(out, "entries2"), r.second) << out;
	}
	ASSERT_EQ(rtsock({ "stats", "mac", "index", unit, "clear" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "stats", "macdb", "ge-0/0/0", "clear" }, &out), 0) << out;
	EXPECT_TRUE(wait_until(10000, [&] { return fe.counter("ge_mac_clears") >= 2; })) << fe.state();
	// Kinds the port keeps no MAC counters for.
	EXPECT_NE(rtsock({ "stats", "mac", "index", unit, "kind", "type1" }, &out), 0) << out;
}

// An engine's optics extension texts (subtype 249, keyed by the port)
// land in the port's record, each text at most its 20 bytes.
TEST_F(EtherBoardFesim, OpticsExtensionTextsReachThePortsRecord)
{
	std::string ix, out;
	ASSERT_NO_FATAL_FAILURE(port_on_engine(ix));
	char be_ix[9];
	snprintf(be_ix, sizeof(be_ix), "%08x", (unsigned)std::stoul(ix));
	auto text = [](const std::string &t) {
		std::string h;
		char b[3];
		for (size_t i = 0; i < 20; i++) {
			snprintf(b, sizeof(b), "%02x", i < t.size() ? (unsigned char)t[i] : 0);
			h += b;
		}
		return h;
	};
	// A length past its 20 bytes leaves its text alone.
	ASSERT_TRUE(engine_sends({ std::string("ifm 0 249 ") + be_ix + "15" + text("BAD") + "04" + text("LR4x") }));
	EXPECT_TRUE(wait_until(10000, [&] {
		return rtsock({ "stats", "device", "ge-0/0/0" }, &out) == 0 && tool_word(out, "optics-ext") == "/LR4x";
	})) << out << slurp(fe.log);
	ASSERT_TRUE(engine_sends({ std::string("ifm 0 249 ") + be_ix + "03" + text("QSF") + "04" + text("LR4x") }));
	EXPECT_TRUE(wait_until(10000, [&] {
		return rtsock({ "stats", "device", "ge-0/0/0" }, &out) == 0 && tool_word(out, "optics-ext") == "QSF/LR4x";
	})) << out << slurp(fe.log);
}

// The stream names a port's alarm when an engine raises it, with the bits
// changed since the socket's last alarm.
TEST_F(EtherBoardFesim, TheMonitorPrintsDeviceAlarms)
{
	std::string ix;
	ASSERT_NO_FATAL_FAILURE(port_on_engine(ix));
	rtsock_tool::background mon({ "--socket", k.sock, "monitor" });
	ASSERT_TRUE(mon.saw("ge-0/0/0", 10000)) << rtsock_tool::slurp(mon.out);
	ASSERT_TRUE(engine_sends({ "abulk 0 91 " + ix + ":5:ffffffff" }));
	EXPECT_TRUE(mon.saw("device-alarm", 10000)) << rtsock_tool::slurp(mon.out);
	const std::string got = rtsock_tool::slurp(mon.out);
	const size_t at = got.find("device-alarm");
	ASSERT_NE(at, std::string::npos);
	const std::string line = got.substr(at, got.find('\n', at) - at);
	EXPECT_NE(line.find(" kind 3 "), std::string::npos) << line;
	EXPECT_NE(line.find(" value 0x3 "), std::string::npos) << line;
	// The first alarm a socket hears changes every bit it names.
	EXPECT_NE((line + " ").find(" value2 0x3 "), std::string::npos) << line;
}

namespace {

// What an engine holds of one port, read from its records in the order
// received: the last MTU and address it was told, the units added and not
// removed, the slotted filters added and not deleted (slot:MAC), the VLAN
// tags of each unit's channel command and the last ranges of each kind.
struct port_view {
	bool present = false;
	std::string mtu, lladdr;
	std::set<std::string> units, filters, vlan_tags;
	std::string vlan_ranges = "none", svlan_ranges = "none";
	bool operator==(const port_view &) const = default;
};

std::string view_text(const port_view &v)
{
	std::string t = v.present ? "present" : "absent";
	t += " mtu=" + v.mtu + " lladdr=" + v.lladdr + " units=";
	for (const auto &u : v.units)
		t += u + ",";
	t += " filters=";
	for (const auto &f : v.filters)
		t += f + ",";
	t += " vlans=";
	for (const auto &f : v.vlan_tags)
		t += f + ",";
	return t + " ranges=" + v.vlan_ranges + " sranges=" + v.svlan_ranges;
}

port_view engine_view(const std::string &part, const std::string &dev)
{
	port_view v;
	// A unit's channel command comes just before its add.
	std::map<std::string, std::string> unit_tags;
	std::string tags_pending;
	for (const std::string &r : dump_records(part, {})) {
		const bool mine = record_word(r, "index") == dev;
		const bool unit_of = record_word(r, "device") == dev;
		if (mine && r.find("\"IFD add\"") != std::string::npos) {
			v = port_view{};
			v.present = true;
		}
		if (mine && r.find("\"IFD remove\"") != std::string::npos)
			v = port_view{};
		if (mine && (r.find("\"IFD config\"") != std::string::npos || r.find("\"IFD mconfig\"") != std::string::npos))
			v.mtu = record_word(r, "mtu");
		if (mine && (r.find("\"IFD config\"") != std::string::npos || r.find("\"IFD aconfig\"") != std::string::npos))
			v.lladdr = record_word(r, "lladdr");
		if (unit_of && r.find("\"IFL add\"") != std::string::npos) {
			v.units.insert(record_word(r, "index"));
			if (!tags_pending.empty())
				unit_tags[record_word(r, "index")] = tags_pending;
			tags_pending.clear();
		}
		if (r.find("\"IFL remove\"") != std::string::npos)
			v.units.erase(record_word(r, "index"));
		if (mine && r.find("\"MAC filter\"") != std::string::npos) {
			const std::string op = record_word(r, "op"), f = record_word(r, "filter") + ":" + record_word(r, "mac");
			if (op == "0x9" || op == "0x11")
				v.filters.insert(f);
			else
				v.filters.erase(f);
		}
		if (mine && r.find("\"IFD ioctl\"") != std::string::npos) {
			const std::string cmd = record_word(r, "ioctl");
			const std::string ranges = record_word(r, "ranges");
			if (cmd == "30")
				v.vlan_ranges = ranges == "-" ? "none" : ranges;
			else if (cmd == "31")
				v.svlan_ranges = ranges == "-" ? "none" : ranges;
			else if (cmd == "1")
				tags_pending = record_word(r, "tags");
		}
	}
	for (const std::string &u : v.units)
		if (unit_tags.count(u))
			v.vlan_tags.insert(unit_tags[u]);
	return v;
}

struct PortDumpFesim : EtherPortsFesim {
	const std::string PORT = "et-0/0/12";
	const std::string SA1 = "00:00:5e:00:53:31", SA2 = "00:00:5e:00:53:32", SA3 = "00:00:5e:00:53:33";
	std::string word(const std::vector<std::string> &cmd, const std::string &key)
	{
		std::string out;
		return rtsock(cmd, &out) == 0 ? tool_word(out, key) : "";
	}
	// The port as the kernel reports it, in the engines' terms; of each
	// unit it reports, the VLAN id it was made with.
	port_view kernel_view(const std::map<uint32_t, std::string> &units)
	{
		port_view v;
		std::string out;
		if (rtsock({ "device", "get", PORT }, &out) != 0)
			return v;
		v.present = true;
		v.mtu = tool_word(out, "mtu");
		v.lladdr = tool_word(out, "lladdr");
		const std::string ea = tool_word(out, "eafilter"), ac = tool_word(out, "autoconf");
		for (size_t at = 0; at < ea.size();) {
			size_t comma = ea.find(',', at);
			std::string e = ea.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
			v.filters.insert(e.substr(0, e.find('/')));
			at = comma == std::string::npos ? ea.size() : comma + 1;
		}
		// The profiles' ranges, each with its profile's flags, in order.
		for (size_t at = 0; ac != "none" && at < ac.size();) {
			size_t semi = ac.find(';', at);
			std::string p = ac.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
			at = semi == std::string::npos ? ac.size() : semi + 1;
			const std::string flags = p.substr(1, p.find(':') - 1);
			std::string &dst = p[0] == 'v' ? v.vlan_ranges : v.svlan_ranges;
			const std::string list = p.substr(p.find(':') + 1);
			for (size_t k = 0; k < list.size();) {
				size_t comma = list.find(',', k);
				dst = (dst == "none" ? "" : dst + ",") + flags + ":" +
				    list.substr(k, comma == std::string::npos ? std::string::npos : comma - k);
				k = comma == std::string::npos ? list.size() : comma + 1;
			}
		}
		for (const auto &[u, vid] : units) {
			std::string uo;
			if (rtsock({ "unit", "get", PORT, std::to_string(u) }, &uo) != 0)
				continue;
			v.units.insert(tool_word(uo, "index"));
			v.vlan_tags.insert(vid + ",0,0");
		}
		return v;
	}
	// Each of the two engines holds what the kernel reports, and both were
	// told the port in the same messages in the same order.
	void engines_hold(const port_view &want, const std::string &dev)
	{
		std::string dump;
		auto both = [&] {
			dump = fe.state();
			return engine_view(engine_part(dump, 0), dev) == want && engine_view(engine_part(dump, 1), dev) == want;
		};
		EXPECT_TRUE(until_ms(20000, both)) << "kernel " << view_text(want) << "\nengine 0 "
						   << view_text(engine_view(engine_part(dump, 0), dev)) << "\nengine 1 "
						   << view_text(engine_view(engine_part(dump, 1), dev)) << "\n"
						   << dump;
		auto of_port = [&](int e) {
			std::vector<std::string> v;
			for (const std::string &r : dump_records(engine_part(dump, e), {}))
				if (record_word(r, "index") == dev || record_word(r, "device") == dev)
					v.push_back(r.substr(r.find(' ')));   // without the arrival number
			return v;
		};
		EXPECT_EQ(of_port(0), of_port(1));
	}
};

} // namespace

// A port with source filters, autoconfiguration ranges and two tagged
// units, changed (MTU, address, filters, ranges, a unit replaced) and
// deleted: after each step both engines hold what the kernel reports
// through the routing socket, told in the same messages in the same order;
// at the add the attributes come first, then the device information, the
// filters and the ranges. Engines that connect after the change hear the
// port whole as it stands, none of the changes that led there.
TEST_F(PortDumpFesim, TwoEnginesHoldWhatTheKernelReportsThroughAddChangeAndDelete)
{
	ASSERT_EQ(engines_online(2), "");
	ASSERT_EQ(rtsock({ "device", "add", PORT, "lladdr", MAC1, "safilter", SA1 + "," + SA2, "autoconf",
		      "v1:100-199,300-310;v2:400-409;s3:10-20/30-40" }),
	    0);
	ASSERT_EQ(rtsock({ "unit", "add", PORT, "101", "vlan", "101" }), 0);
	ASSERT_EQ(rtsock({ "unit", "add", PORT, "102", "vlan", "102" }), 0);
	const std::string dev = word({ "device", "get", PORT }, "index");
	ASSERT_NE(dev, "");
	const std::map<uint32_t, std::string> UNITS = { { 101, "101" }, { 102, "102" }, { 103, "103" } };
	port_view k = kernel_view(UNITS);
	EXPECT_EQ(k.filters.size(), 2u) << view_text(k);
	EXPECT_EQ(k.vlan_ranges, "1:100-199,1:300-310,2:400-409") << view_text(k);
	EXPECT_EQ(k.svlan_ranges, "3:10-20/30-40") << view_text(k);
	EXPECT_EQ(k.units.size(), 2u) << view_text(k);
	engines_hold(k, dev);
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		const std::vector<std::string> port = dump_records(engine_part(fe.state(), e), { " index=" + dev + " " });
		auto first = [&](const std::string &what) {
			for (size_t i = 0; i < port.size(); i++)
				if (port[i].find(what) != std::string::npos)
					return (int)i;
			return -1;
		};
		const int attr = first("\"Ether set"), info = first("\"Ether device info\""), filter = first("\"MAC filter\""),
			  ranges = first(" ioctl=30 ");
		EXPECT_TRUE(attr >= 0 && attr < info && info < filter && filter < ranges) << fe.state();
	}

	const std::string flags = word({ "device", "get", PORT }, "flags");
	ASSERT_EQ(rtsock({ "device", "change", PORT, "mtu", "9000", "lladdr", MAC2, "dev-flags", flags, "safilter",
		      SA2 + "," + SA3, "autoconf", "v5:500-599" }),
	    0);
	ASSERT_EQ(rtsock({ "unit", "delete", PORT, "102" }), 0);
	ASSERT_EQ(rtsock({ "unit", "add", PORT, "103", "vlan", "103" }), 0);
	k = kernel_view(UNITS);
	EXPECT_EQ(k.mtu, "9000") << view_text(k);
	EXPECT_EQ(k.lladdr, MAC2) << view_text(k);
	EXPECT_EQ(k.vlan_ranges, "5:500-599") << view_text(k);
	EXPECT_EQ(k.svlan_ranges, "none") << view_text(k);
	engines_hold(k, dev);

	// Engines that come now hear the port as it stands, whole: nothing of
	// the old address, the filter that went or the unit deleted, no delete
	// of anything, one configuration.
	fe.stop();
	ASSERT_EQ(engines_online(2), "");
	engines_hold(k, dev);
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		const std::string part = engine_part(fe.state(), e);
		// (The hardware address stays the one it was made with.)
		EXPECT_EQ(dump_records(part, { "\"IFD aconfig\"", " index=" + dev + " ", MAC1 }).size() +
			      dump_records(part, { "\"IFD config\"", " index=" + dev + " ", MAC1 }).size(),
		    0u)
		    << part;
		EXPECT_EQ(dump_records(part, { " index=" + dev + " ", SA1 }).size(), 0u) << part;
		EXPECT_EQ(dump_records(part, { "\"MAC filter\"", " index=" + dev + " ", " op=0xa " }).size(), 0u);
		EXPECT_EQ(dump_records(part, { "\"MAC filter\"", " index=" + dev + " ", " op=0x12 " }).size(), 0u);
		// (The deleted unit's index may be the new one's now.)
		EXPECT_EQ(dump_records(part, { "\"IFL remove\"" }).size(), 0u) << part;
		EXPECT_EQ(dump_records(part, { " ioctl=30 ", " index=" + dev + " " }).size(), 1u) << part;
		EXPECT_EQ(dump_records(part, { "\"IFD mconfig\"", " index=" + dev + " " }).size() +
			      dump_records(part, { "\"IFD config\"", " index=" + dev + " " }).size(),
		    1u)
		    << part;
	}

	for (const char *u : { "101", "103" })
		ASSERT_EQ(rtsock({ "unit", "delete", PORT, u }), 0);
	ASSERT_EQ(rtsock({ "device", "delete", PORT }), 0);
	k = kernel_view(UNITS);
	EXPECT_FALSE(k.present);
	engines_hold(k, dev);
}

// What the block holds and what the engines take: two profiles of 20
// ranges each reach every engine as the first 32 (the second profile's
// flags on its twelve); seventeen profiles, or a profile of 33 ranges, are
// refused and leave the port's ranges as they were; a block without
// profiles clears them, which the engines hear as empty range commands.
TEST_F(PortDumpFesim, RangesPastTheBlockAreRefusedAndEnginesTakeAtMost32)
{
	ASSERT_EQ(engines_online(2), "");
	auto ranges = [](int n, int base) {
		std::string t;
		for (int i = 0; i < n; i++)
			t += (i ? "," : "") + std::to_string(base + 2 * i) + "-" + std::to_string(base + 2 * i + 1);
		return t;
	};
	ASSERT_EQ(rtsock({ "device", "add", PORT, "lladdr", MAC1, "autoconf",
		      "v1:" + ranges(20, 100) + ";v2:" + ranges(20, 1000) }),
	    0);
	const std::string dev = word({ "device", "get", PORT }, "index");
	ASSERT_NE(dev, "");
	std::string want;
	for (int i = 0; i < 32; i++) {
		const int base = i < 20 ? 100 + 2 * i : 1000 + 2 * (i - 20);
		want += (i ? "," : "") + std::to_string(i < 20 ? 1 : 2) + ":" + std::to_string(base) + "-" +
		    std::to_string(base + 1);
	}
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		std::vector<std::string> r;
		ASSERT_TRUE(until_ms(15000, [&] {
			return !(r = dump_records(engine_part(fe.state(), e), { " ioctl=30 ", " index=" + dev + " " })).empty();
		})) << fe.state();
		EXPECT_EQ(record_word(r.back(), "count"), "32") << r.back();
		EXPECT_EQ(record_word(r.back(), "ranges"), want) << r.back();
	}
	const std::string kept = word({ "device", "get", PORT }, "autoconf");
	EXPECT_EQ(kept, "v1:" + ranges(20, 100) + ";v2:" + ranges(20, 1000));
	const std::string flags = word({ "device", "get", PORT }, "flags");
	std::string many;
	for (int i = 0; i < 17; i++)
		many += (i ? ";v" : "v") + std::to_string(i) + ":" + std::to_string(10 + i) + "-" + std::to_string(10 + i);
	for (const std::string &bad : { many, "v1:" + ranges(33, 100) }) {
		EXPECT_NE(rtsock({ "device", "change", PORT, "mtu", "1514", "dev-flags", flags, "autoconf", bad }), 0) << bad;
		EXPECT_EQ(word({ "device", "get", PORT }, "autoconf"), kept);
	}
	ASSERT_EQ(rtsock({ "device", "change", PORT, "mtu", "1514", "dev-flags", flags, "autoconf", "none" }), 0);
	EXPECT_EQ(word({ "device", "get", PORT }, "autoconf"), "");
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		EXPECT_TRUE(until_ms(15000, [&] {
			const std::string part = engine_part(fe.state(), e);
			std::vector<std::string> v = dump_records(part, { " ioctl=30 ", " index=" + dev + " " }),
						 s = dump_records(part, { " ioctl=31 ", " index=" + dev + " " });
			return !v.empty() && !s.empty() && record_word(v.back(), "count") == "0" &&
			    record_word(s.back(), "count") == "0";
		})) << fe.state();
	}
}
