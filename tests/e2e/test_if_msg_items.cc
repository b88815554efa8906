// The message items of devices, units and addresses on the board's kernel,
// driven with build/tools/rtsock: filter apply lists set by point changes
// come back in gets and in the ifstate stream; a unit's storm control and
// the layer-3 multicast mark of a routed VLAN unit; an IPv6 address's
// flags and the collision count of a link-local one.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

#include "tests/e2e/kernel_tool_test.h"

namespace {

using namespace rtsock_tool;

class IfMsgItems : public kernel_tool_test {
protected:
	std::string get(std::vector<std::string> what, const std::string &key)
	{
		tool_run r = tool(what);
		EXPECT_EQ(r.status, 0) << r.err;
		return word_after(r.out, key);
	}
	void port(const char *name, const char *mac)
	{
		ok({ "device", "add", name, "lladdr", mac, "link", "up" });
	}
	// A port whose unit 0 has the families named.
	void unit_with(const char *name, const char *mac, std::vector<std::string> families)
	{
		port(name, mac);
		ok({ "unit", "add", name, "0" });
		for (const auto &f : families)
			ok({ "family", "add", name, "0", f });
	}
};

// A device's and a unit's filters: a point change replaces the list, the
// gets and the stream carry it in order, the empty list removes it, and
// the other object keeps its own.
TEST_F(IfMsgItems, FilterApplyListsComeBackInGetsAndTheStream)
{
	background mon({ "--socket", k.sock, "monitor" });
	unit_with("ge-0/0/0", "00:00:5e:00:53:01", {});
	const std::vector<std::string> dev = { "device", "get", "ge-0/0/0" }, unit = { "unit", "get", "ge-0/0/0", "0" };
	EXPECT_EQ(get(dev, "filters"), "");
	EXPECT_EQ(get(unit, "filters"), "");

	ok({ "device", "change", "ge-0/0/0", "pointchange", "filter-apply", "1:5,129:7" });
	EXPECT_EQ(get(dev, "filters"), "1:5,129:7");
	EXPECT_EQ(get(unit, "filters"), "");
	EXPECT_TRUE(mon.saw(" filters 1:5,129:7", 30000)) << slurp(mon.out);

	ok({ "unit", "change", "ge-0/0/0", "0", "pointchange", "filter-apply", "2:9,7:4000000000,130:1" });
	EXPECT_EQ(get(unit, "filters"), "2:9,7:4000000000,130:1");
	EXPECT_EQ(get(dev, "filters"), "1:5,129:7");
	EXPECT_TRUE(mon.saw(" filters 2:9,7:4000000000,130:1", 30000)) << slurp(mon.out);

	// Replaced, not added to.
	ok({ "device", "change", "ge-0/0/0", "pointchange", "filter-apply", "3:3" });
	EXPECT_EQ(get(dev, "filters"), "3:3");
	ok({ "device", "change", "ge-0/0/0", "pointchange", "filter-apply", "none" });
	EXPECT_EQ(get(dev, "filters"), "");
	ok({ "unit", "change", "ge-0/0/0", "0", "pointchange", "filter-apply", "none" });
	EXPECT_EQ(get(unit, "filters"), "");

	// A unit deleted with its list frees it; the port goes cleanly.
	ok({ "unit", "change", "ge-0/0/0", "0", "pointchange", "filter-apply", "1:1" });
	ok({ "unit", "delete", "ge-0/0/0", "0" });
	ok({ "device", "change", "ge-0/0/0", "pointchange", "filter-apply", "1:2" });
	ok({ "device", "delete", "ge-0/0/0" });
	EXPECT_EQ(k.stop(), 0);
}

// A bridged Ethernet unit's storm control is kept and given back, in
// gets and in the stream; a unit without any carries no item.
TEST_F(IfMsgItems, StormControlOfABridgedUnitComesBack)
{
	background mon({ "--socket", k.sock, "monitor" });
	port("ge-0/0/1", "00:00:5e:00:53:02");
	ok({ "unit", "add", "ge-0/0/1", "0", "storm", "1000,2000,16" });
	ok({ "unit", "add", "ge-0/0/1", "5", "vlan", "5" });
	EXPECT_EQ(get({ "unit", "get", "ge-0/0/1", "0" }, "storm"), "1000,2000,16");
	EXPECT_EQ(get({ "unit", "get", "ge-0/0/1", "5" }, "storm"), "");
	ok({ "unit", "change", "ge-0/0/1", "5", "vlan", "5", "storm", "50,60,0" });
	EXPECT_EQ(get({ "unit", "get", "ge-0/0/1", "5" }, "storm"), "50,60,0");
	EXPECT_EQ(get({ "unit", "get", "ge-0/0/1", "0" }, "storm"), "1000,2000,16");
	EXPECT_TRUE(mon.saw(" storm 50,60,0", 30000)) << slurp(mon.out);
	ok({ "unit", "delete", "ge-0/0/1", "5" });
	ok({ "unit", "delete", "ge-0/0/1", "0" });
	EXPECT_EQ(k.stop(), 0);
}

// An IPv6 address carries its flags; a link-local one whose request flags
// ask for it also the collision count its request gave (its low four
// bits), and a global one never.
TEST_F(IfMsgItems, IPv6AddressesCarryTheirFlagsAndCollisionCount)
{
	background mon({ "--socket", k.sock, "monitor" });
	unit_with("ge-0/0/2", "00:00:5e:00:53:03", { "inet6", "inet" });
	struct {
		std::vector<std::string> add;
		std::string flags, collision;
	} cases[] = {
		{ { "inet6", "2001:db8::1/64" }, "0x2", "" },
		{ { "inet6", "fe80::1/64" }, "0x2", "" },
		{ { "inet6", "fe80::2/64", "flags", "0x800", "collision", "0x25" }, "0x2", "5" },
		{ { "inet6", "2001:db8:1::2/64", "flags", "0x800", "collision", "5" }, "0x2", "" },
		{ { "inet", "192.0.2.1/24" }, "", "" },
	};
	for (const auto &c : cases) {
		std::vector<std::string> w = { "address", "add", "ge-0/0/2", "0" };
		w.insert(w.end(), c.add.begin(), c.add.end());
		ok(w);
		tool_run r = tool({ "address", "get", "ge-0/0/2", "0", c.add[0], c.add[1] });
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(word_after(r.out, "in6-flags"), c.flags) << r.out;
		EXPECT_EQ(word_after(r.out, "collision"), c.collision) << r.out;
		EXPECT_EQ(word_after(r.out, "vrrp"), "") << r.out;
	}
	// The stream's add has it; its delete does not.
	EXPECT_TRUE(mon.saw("add address ge-0/0/2.0 inet6 local fe80::2/128", 30000));
	ok({ "address", "delete", "ge-0/0/2", "0", "inet6", "fe80::2/64" });
	EXPECT_TRUE(mon.saw("delete address ge-0/0/2.0 inet6 local fe80::2/128", 30000));
	std::string s = slurp(mon.out);
	for (const char *op : { "add", "delete" }) {
		size_t at = s.find(std::string(op) + " address ge-0/0/2.0 inet6 local fe80::2/128");
		ASSERT_NE(at, std::string::npos) << s;
		std::string line = s.substr(at, s.find('\n', at) - at);
		EXPECT_EQ(line.find(" collision 5") != std::string::npos, std::string(op) == "add") << line;
	}
	EXPECT_EQ(k.stop(), 0);
}

// Bad filter lists are refused whole with EINVAL and change nothing: a
// binding's index shorter than its width, a list whose length is short of
// its bindings or past the message, a message cut short.
TEST_F(IfMsgItems, BadFilterListsAreRefusedAndChangeNothing)
{
	port("ge-0/0/3", "00:00:5e:00:53:04");
	ok({ "device", "change", "ge-0/0/3", "pointchange", "filter-apply", "1:5" });
	const std::string good = k.dir + "/good.bin", bad = k.dir + "/bad.bin";
	ASSERT_EQ(tool({ "--dump", good, "device", "change", "ge-0/0/3", "pointchange", "filter-apply", "2:6" }).status, 0);
	std::ifstream in(good, std::ios::binary);
	const std::vector<uint8_t> msg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// The item: its selector, the list's id and length, then the binding's
	// kind and index, each {id, length, value}, little-endian words.
	const std::vector<uint8_t> item = { 0xf5, 0, 0, 0, 1, 0, 0, 0, 0x18, 0, 0, 0 };
	auto at = std::search(msg.begin(), msg.end(), item.begin(), item.end());
	ASSERT_NE(at, msg.end());
	const size_t list_len = (size_t)(at - msg.begin()) + 8, index_len = list_len + 4 + 12 + 4;
	ASSERT_EQ(msg[index_len], 4);
	struct {
		size_t off;
		uint8_t value;
		size_t keep;
	} cases[] = {
		{ index_len, 2, 0 }, { list_len, 8, 0 }, { list_len, 0, 0 }, { list_len, 0x40, 0 }, { 0, 0, 300 },
	};
	for (const auto &c : cases) {
		std::vector<uint8_t> m = msg;
		if (c.keep != 0)
			m.resize(c.keep);
		else
			m[c.off] = c.value;
		std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char *>(m.data()), (std::streamsize)m.size());
		tool_run r = tool({ "--raw", bad });
		EXPECT_NE(r.status, 0);
		EXPECT_EQ(r.err, "rtsock: raw: EINVAL (Invalid argument)\n") << c.off;
		EXPECT_EQ(get({ "device", "get", "ge-0/0/3" }, "filters"), "1:5");
	}
	ASSERT_EQ(tool({ "--raw", good }).status, 0);
	EXPECT_EQ(get({ "device", "get", "ge-0/0/3" }, "filters"), "2:6");
	EXPECT_EQ(k.stop(), 0);
}

// An IPv4 address's VRRP state, set by a change that carries it, is in the
// address's gets and the stream while master or backup (with flag 0x1000
// in the message); a change with the flag but no state is refused.
TEST_F(IfMsgItems, AnAddressesVrrpStateComesBackWhileMasterOrBackup)
{
	background mon({ "--socket", k.sock, "monitor" });
	unit_with("ge-0/0/4", "00:00:5e:00:53:05", { "inet" });
	ok({ "address", "add", "ge-0/0/4", "0", "inet", "192.0.2.1/24" });
	const std::vector<std::string> addr = { "address", "get", "ge-0/0/4", "0", "inet", "192.0.2.1/24" };
	EXPECT_EQ(get(addr, "vrrp"), "");
	struct {
		const char *state;
		const char *shown;
	} cases[] = { { "1,7", "1,7" }, { "2,9", "2,9" }, { "4,9", "" }, { "1,3", "1,3" }, { "3,3", "" } };
	for (const auto &c : cases) {
		ok({ "address", "change", "ge-0/0/4", "0", "inet", "192.0.2.1/24", "flags", "0x1000", "vrrp", c.state });
		tool_run r = tool(addr);
		EXPECT_EQ(word_after(r.out, "vrrp"), c.shown) << r.out;
		unsigned long flags = std::stoul(word_after(r.out, "flags"), nullptr, 0);
		EXPECT_EQ((flags & 0x1000) != 0, *c.shown != 0) << r.out;
		// The monitor has the state the stream is checked for before the next
		// change folds it.
		if (std::string(c.state) == "1,3") {
			ASSERT_TRUE(mon.saw(" flags 0x10c0 vrrp 1,3 ", 60000)) << slurp(mon.out);
		}
	}
	EXPECT_TRUE(mon.saw(" vrrp 1,3 ", 30000)) << slurp(mon.out);
	tool_run r = tool({ "address", "change", "ge-0/0/4", "0", "inet", "192.0.2.1/24", "flags", "0x1000" });
	EXPECT_EQ(r.err, "rtsock: address change: EINVAL (Invalid argument)\n");
	EXPECT_EQ(get(addr, "vrrp"), "");
	// An address that is not there.
	r = tool({ "address", "change", "ge-0/0/4", "0", "inet", "192.0.2.9/24", "flags", "0x1000", "vrrp", "1,1" });
	EXPECT_NE(r.status, 0);
	EXPECT_EQ(k.stop(), 0);
}

// A device change whose only news is in its items still reaches the
// stream as a change of the device, as every other change of it does: a
// daemon that keeps the items hears them. A UDP tunnel device raises
// nothing of its own for a change of the same flags and media.
TEST_F(IfMsgItems, ADeviceChangeOfItemsOnlyIsAChangeOfTheDevice)
{
	background mon({ "--socket", k.sock, "monitor" });
	const std::vector<std::string> dev = { "ud-0/0/0", "porttype", "1", "fpc", "255" };
	std::vector<std::string> add = { "device", "add" }, change = { "device", "change" };
	add.insert(add.end(), dev.begin(), dev.end());
	change.insert(change.end(), dev.begin(), dev.end());
	change.insert(change.end(), { "tlv", "104:00000000" });
	ok(add);
	ASSERT_TRUE(mon.saw("add device ud-0/0/0 ", 30000)) << slurp(mon.out);
	auto changes = [&] {
		const std::string seen = slurp(mon.out);
		size_t n = 0;
		for (size_t at = seen.find("change device ud-0/0/0 "); at != std::string::npos;
		     at = seen.find("change device ud-0/0/0 ", at + 1))
			n++;
		return n;
	};
	const size_t before = changes();
	ok(change);
	for (int waited = 0; changes() == before && waited < 30000; waited += 20)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_GT(changes(), before) << slurp(mon.out);
	EXPECT_EQ(k.stop(), 0);
}

} // namespace
