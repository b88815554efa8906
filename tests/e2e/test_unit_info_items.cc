// What a unit's information carries, read back with build/tools/rtsock
// on build/kernel: a port unit's accepted-source MAC list (TLV 105) as its
// table stands, empty before any list and after a refused one; a VLAN
// unit's filter list (item 222) as its families' groups make it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"

namespace unit_emac_info_test {

using namespace tnpe2e;
using namespace fesime2e;

struct UnitEmacInfo : ::testing::Test, wired_kernel {
	UnitEmacInfo() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }
	// TLV 105 of the unit as rtsock prints it, or "" when absent.
	std::string emac_tlv(const std::string &unit)
	{
		std::string out;
		if (rtsock_line("unit get ge-0/0/6 " + unit, &out) != 0)
			return "";
		const std::string tlvs = "," + tool_word(out, "tlvs") + ",";
		size_t at = tlvs.find(",105:");
		return at == std::string::npos ? "" : tlvs.substr(at + 5, tlvs.find(',', at + 1) - at - 5);
	}
};

// The list's value: its count, then per address (02:00:5e:00:53:LAST, the
// documentation range) the address, two pad bytes and an empty policy.
std::string emac_list(const std::vector<int> &lasts, int count = -1)
{
	char w[9];
	uint32_t n = count >= 0 ? (uint32_t)count : (uint32_t)lasts.size();
	snprintf(w, sizeof(w), "%02x%02x%02x%02x", n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, n >> 24);
	std::string v = w;
	for (int last : lasts) {
		char m[13];
		snprintf(m, sizeof(m), "02005e0053%02x", last & 0xff);
		v += std::string(m) + "0000" + std::string(104, '0');
	}
	return v;
}

// One entry of the list with policer slots: (slot, burst, bandwidth).
struct pol {
	int slot;
	uint32_t bs, bw;
};
std::string emac_entry(int last, const std::vector<pol> &pols)
{
	auto le32 = [](uint32_t v) {
		char w[9];
		snprintf(w, sizeof(w), "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >> 24);
		return std::string(w);
	};
	char m[13];
	snprintf(m, sizeof(m), "02005e0053%02x", last & 0xff);
	std::string slots[4] = { std::string(24, '0'), std::string(24, '0'), std::string(24, '0'), std::string(24, '0') };
	for (const pol &p : pols)
		slots[p.slot] = "01020000" + le32(p.bs) + le32(p.bw);
	return std::string(m) + "0000" + "00000000" + slots[0] + slots[1] + slots[2] + slots[3];
}

TEST_F(UnitEmacInfo, TheUnitsInformationCarriesItsAcceptedSourceList)
{
	ASSERT_EQ(rtsock_line("device add ge-0/0/6 lladdr 00:00:5e:00:53:41"), 0);
	ASSERT_EQ(rtsock_line("unit add ge-0/0/6 10 vlan 10"), 0);
	// No list yet: the TLV holds a count of 0.
	EXPECT_EQ(emac_tlv("10"), emac_list({}));
	const std::string two = emac_list({ 2, 1 });
	ASSERT_EQ(rtsock_line("unit change ge-0/0/6 10 vlan 10 tlv 105:" + two), 0);
	// In the table's order (by address), whatever the list's.
	EXPECT_EQ(emac_tlv("10"), emac_list({ 1, 2 }));
	// Refused lists change nothing: more addresses than the card's 64
	// filters, a count beyond the bytes sent, a group address.
	std::vector<int> many;
	for (int i = 0; i < 65; i++)
		many.push_back(i + 3);
	std::string group = emac_list({ 5 });
	group[8] = '0';
	group[9] = '3';
	for (const std::string &bad : { emac_list(many), emac_list({ 7 }, 2), group }) {
		EXPECT_NE(rtsock_line("unit change ge-0/0/6 10 vlan 10 tlv 105:" + bad), 0);
		EXPECT_EQ(emac_tlv("10"), emac_list({ 1, 2 }));
	}
	// An empty list takes them away.
	ASSERT_EQ(rtsock_line("unit change ge-0/0/6 10 vlan 10 tlv 105:" + emac_list({})), 0);
	EXPECT_EQ(emac_tlv("10"), emac_list({}));
}

// debug.dump_emacf: the written unit's filters on the console, each MAC
// with its policers (input plain, input aggregate, output plain, output
// aggregate); an unknown unit is refused and said so.
TEST_F(UnitEmacInfo, DumpEmacfPrintsAUnitsFilters)
{
	ASSERT_EQ(rtsock_line("device add ge-0/0/6 lladdr 00:00:5e:00:53:41"), 0);
	const std::string list = "02000000" + emac_entry(1, { { 2, 100, 300 }, { 1, 1500, 2000 } }) + emac_entry(2, {});
	ASSERT_EQ(rtsock_line("unit add ge-0/0/6 10 vlan 10 tlv 105:" + list), 0);
	std::string out;
	ASSERT_EQ(rtsock_line("unit get ge-0/0/6 10", &out), 0);
	const uint32_t unit = (uint32_t)std::stoul(tool_word(out, "index"));
	ASSERT_EQ(tnpe2e::set_u32(c, "debug.dump_emacf", unit), 0);
	const std::string want = "\nmac 02005e005301 I-P[bs 1500 bw 2000] O-A[bs 100 bw 300] \nmac 02005e005302 ";
	EXPECT_TRUE(wait_until(10000, [&] { return k.console().find(want) != std::string::npos; })) << tail_of(k.console(), 10);
	EXPECT_NE(tnpe2e::set_u32(c, "debug.dump_emacf", 4000), 0);
	EXPECT_TRUE(wait_until(10000, [&] { return k.console().find("Invalid ifl index 4000\n") != std::string::npos; }))
	    << tail_of(k.console(), 10);
}

// A VLAN unit's list, in the list's order: the device's own address and
// the broadcast address (no filter index: 65535), the all-nodes group its IPv6
// family joins and the solicited-node group of each IPv6 address with the
// index its filter holds; an address that goes takes its group out of the
// list, the others keep their indexes.
TEST_F(UnitEmacInfo, AVlanUnitsInformationCarriesItsFilterList)
{
	ASSERT_EQ(rtsock_line("device add vlan lladdr 00:00:5e:00:53:42"), 0);
	ASSERT_EQ(rtsock_line("unit add vlan 100"), 0);
	ASSERT_EQ(rtsock_line("family add vlan 100 inet6"), 0);
	ASSERT_EQ(rtsock_line("address add vlan 100 inet6 2001:db8:100::a/64"), 0);
	ASSERT_EQ(rtsock_line("address add vlan 100 inet6 2001:db8:100::c/64"), 0);
	std::string out;
	ASSERT_EQ(rtsock_line("unit get vlan 100", &out), 0);
	const std::string own = "00:00:5e:00:53:42/48@65535", bcast = "ff:ff:ff:ff:ff:ff/48@65535",
			  all = "33:33:00:00:00:01/48@0";
	EXPECT_EQ(tool_word(out, "ea-filter"),
	    "0,5:" + own + "," + all + ",33:33:ff:00:00:0a/48@1,33:33:ff:00:00:0c/48@2," + bcast) << out;
	ASSERT_EQ(rtsock_line("address delete vlan 100 inet6 2001:db8:100::c/64"), 0);
	ASSERT_EQ(rtsock_line("unit get vlan 100", &out), 0);
	EXPECT_EQ(tool_word(out, "ea-filter"), "0,4:" + own + "," + all + ",33:33:ff:00:00:0a/48@1," + bcast) << out;
	// the family going takes the all-nodes group with it
	ASSERT_EQ(rtsock_line("address delete vlan 100 inet6 2001:db8:100::a/64"), 0);
	ASSERT_EQ(rtsock_line("family delete vlan 100 inet6", &out), 0) << out;
	ASSERT_EQ(rtsock_line("unit get vlan 100", &out), 0);
	EXPECT_EQ(tool_word(out, "ea-filter"), "0,2:" + own + "," + bcast) << out;
}

} // namespace unit_emac_info_test

namespace unit_option_items_test {

using namespace tnpe2e;
using namespace fesime2e;

struct UnitOptionItems : ::testing::Test, wired_kernel {
	UnitOptionItems() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }
};

// The number of times " KEY " stands in the line.
int count_of(const std::string &line, const std::string &key)
{
	int n = 0;
	const std::string k = " " + key + " ";
	for (size_t at = line.find(k); at != std::string::npos; at = line.find(k, at + 1))
		n++;
	return n;
}

// One MAC in an accepted-source list: it gives the unit its Ethernet
// record, which holds the option pair a point change sets.
const std::string ONE_MAC = "0100000002005e005301" + std::string(108, '0');

// What a port unit's information carries of its ARP options (items 269
// and 301, before every other item of the port), its point-change option
// pair (item 306, while the first byte is set) and a PPPoE unit's
// underlying-unit options (item 285, each text with its zero counted),
// each once; "" where the item must be absent.
TEST_F(UnitOptionItems, APortUnitsInformationCarriesItsOptionItems)
{
	ASSERT_EQ(rtsock_line("device add ge-0/0/6 lladdr 00:00:5e:00:53:41"), 0);
	struct {
		const char *name;
		std::vector<std::string> steps;   // on unit 20 (vlan 20), after its add
		std::string proxy, response, color, uifl;
	} cases[] = {
		{ "proxy ARP, mode 1", { "add flags 0x100000 proxy-arp 1" }, "1", "", "", "" },
		{ "mode 2 and the response option", { "add flags 0x100000 proxy-arp 2 arp-response 1" }, "2", "1", "", "" },
		{ "the response option alone", { "add arp-response 1" }, "", "1", "", "" },
		{ "proxy ARP without a mode", { "add flags 0x100000" }, "0", "", "", "" },
		{ "a mode without proxy ARP", { "add proxy-arp 1" }, "", "", "", "" },
		{ "a colour pair", { "add tlv 105:" + ONE_MAC, "change tlv 105:" + ONE_MAC + " pointchange color 5,9" }, "",
		    "", "5,9", "" },
		{ "a pair without its first byte",
		    { "add tlv 105:" + ONE_MAC, "change tlv 105:" + ONE_MAC + " pointchange color 0,9" }, "", "", "", "" },
		{ "a pair then the ARP options",
		    { "add tlv 105:" + ONE_MAC, "change tlv 105:" + ONE_MAC + " pointchange color 2,1",
			"change tlv 105:" + ONE_MAC + " flags 0x100000 proxy-arp 1 arp-response 1" },
		    "1", "1", "2,1", "" },
		{ "a PPPoE unit", { "add encaps 62 pppoe-uifl prof,ac,,1,100,0" }, "", "", "", "prof:5,ac:3,:0,1,100,0" },
		{ "its options replaced whole", { "add encaps 62 pppoe-uifl prof,ac,x,1,100,1", "change encaps 62 pppoe-uifl ,ac2,,0,7,0" },
		    "", "", "", ":0,ac2:4,:0,0,7,0" },
		{ "long texts cut", { "add encaps 62 pppoe-uifl " + std::string(70, 'p') + ",a," + std::string(40, 'z') + ",0,1,0" },
		    "", "", "", std::string(63, 'p') + ":64,a:2," + std::string(31, 'z') + ":32,0,1,0" },
		{ "PPPoE options of another unit", { "add pppoe-uifl prof,ac,,1,100,0" }, "", "", "", "" },
		{ "a PPPoE unit without them", { "add encaps 62" }, "", "", "", "" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (const std::string &s : c.steps) {
			const std::string op = s.substr(0, s.find(' ')), rest = s.find(' ') == std::string::npos ? "" : s.substr(s.find(' '));
			std::string out;
			ASSERT_EQ(rtsock_line("unit " + op + " ge-0/0/6 20 vlan 20" + rest, &out), 0) << s << "\n" << out;
		}
		std::string out;
		ASSERT_EQ(rtsock_line("unit get ge-0/0/6 20", &out), 0) << out;
		out = " " + out + " ";
		const std::pair<const char *, const std::string *> items[] = { { "proxy-arp", &c.proxy },
			{ "arp-response", &c.response }, { "color", &c.color }, { "pppoe-uifl", &c.uifl } };
		for (const auto &[key, want] : items) {
			EXPECT_EQ(tool_word(out, key), *want) << key << "\n" << out;
			EXPECT_EQ(count_of(out, key), want->empty() ? 0 : 1) << key << "\n" << out;
			if (!want->empty() && (std::string(key) == "proxy-arp" || std::string(key) == "arp-response")) {
				EXPECT_LT(out.find(std::string(" ") + key + " "), out.find(" down-reason ")) << out;
			}
		}
		ASSERT_EQ(rtsock_line("unit delete ge-0/0/6 20"), 0);
	}
	// A colour without the unit's Ethernet record has nowhere to go.
	ASSERT_EQ(rtsock_line("unit add ge-0/0/6 20 vlan 20"), 0);
	EXPECT_NE(rtsock_line("unit change ge-0/0/6 20 vlan 20 pointchange color 5,9"), 0);
}

// A VLAN device's unit carries its ARP options once, ahead of its filter
// list.
TEST_F(UnitOptionItems, AVlanUnitCarriesItsArpOptionsOnce)
{
	ASSERT_EQ(rtsock_line("device add vlan lladdr 00:00:5e:00:53:42"), 0);
	ASSERT_EQ(rtsock_line("unit add vlan 100 flags 0x100000 proxy-arp 2 arp-response 1"), 0);
	std::string out;
	ASSERT_EQ(rtsock_line("unit get vlan 100", &out), 0);
	out = " " + out + " ";
	EXPECT_EQ(tool_word(out, "proxy-arp"), "2") << out;
	EXPECT_EQ(tool_word(out, "arp-response"), "1") << out;
	EXPECT_EQ(count_of(out, "proxy-arp"), 1) << out;
	EXPECT_EQ(count_of(out, "arp-response"), 1) << out;
	EXPECT_LT(out.find(" proxy-arp "), out.find(" ea-filter ")) << out;
}

// So does a bundle's unit.
TEST_F(UnitOptionItems, ABundleUnitCarriesItsArpOptionsOnce)
{
	ASSERT_EQ(rtsock_line("device add ae0 porttype 29 fpc 255 lladdr 00:00:5e:00:53:10"), 0);
	ASSERT_EQ(rtsock_line("unit add ae0 0 flags 0x100000 proxy-arp 1 arp-response 1"), 0);
	std::string out;
	ASSERT_EQ(rtsock_line("unit get ae0 0", &out), 0);
	out = " " + out + " ";
	EXPECT_EQ(tool_word(out, "proxy-arp"), "1") << out;
	EXPECT_EQ(tool_word(out, "arp-response"), "1") << out;
	EXPECT_EQ(count_of(out, "proxy-arp"), 1) << out;
	EXPECT_EQ(count_of(out, "arp-response"), 1) << out;
	ASSERT_EQ(rtsock_line("unit change ae0 0 arp-response 0"), 0);
	ASSERT_EQ(rtsock_line("unit get ae0 0", &out), 0);
	EXPECT_EQ(tool_word(" " + out + " ", "proxy-arp"), "") << out;
	EXPECT_EQ(tool_word(" " + out + " ", "arp-response"), "") << out;
}

// The board's ports keep no channel context (their card maps no VLAN to
// a channel: every engine hears channel 0 in a tagged unit's VLAN
// command), so neither a tagged nor an untagged unit's information has a
// VLAN channel entry (kind 4, entry 2); the unit's own object-index
// entries stay in its raw block. Channelised cards are covered by the
// kernel tests.
TEST_F(UnitOptionItems, NoUnitOfTheBoardsPortsNamesAVlanChannel)
{
	ASSERT_EQ(engines_online(2), "");
	ASSERT_EQ(rtsock_line("device add ge-0/0/4 lladdr 00:00:5e:00:53:31"), 0);
	ASSERT_EQ(rtsock_line("device add ge-0/0/5 lladdr 00:00:5e:00:53:32"), 0);
	ASSERT_EQ(rtsock_line("unit add ge-0/0/4 100 vlan 100"), 0);
	ASSERT_EQ(rtsock_line("unit add ge-0/0/4 200 vlan 200 tpid 0x88a8"), 0);
	ASSERT_EQ(rtsock_line("unit add ge-0/0/5 0"), 0);
	for (const char *u : { "ge-0/0/4 100", "ge-0/0/4 200", "ge-0/0/5 0" }) {
		std::string out;
		ASSERT_EQ(rtsock_line(std::string("unit get ") + u, &out), 0) << out;
		EXPECT_EQ(count_of(" " + out + " ", "objs"), 0) << u << ": " << out;
	}
	const std::string dev = " index=" + tool_word([&] {
		std::string out;
		rtsock_line("device get ge-0/0/4", &out);
		return out;
	}(), "index") + " ";
	for (int e : { 0, 1 }) {
		SCOPED_TRACE("engine " + std::to_string(e));
		ASSERT_TRUE(until_ms(15000, [&] {
			return dump_records(engine_part(fe.state(), e), { "\"IFD ioctl\"", dev, " ioctl=1 " }).size() == 2;
		})) << fe.state();
		EXPECT_EQ(dump_records(engine_part(fe.state(), e), { "\"IFD ioctl\"", dev, " channel=0 " }).size(), 2u);
	}
}

} // namespace unit_option_items_test
