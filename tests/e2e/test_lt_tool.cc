// Logical tunnel units on the board's kernel, driven with build/tools/rtsock:
// units bound to their peers in both directions (cookies crossed, state
// from the pair), their MAC offsets from the paired scheme and the
// per-table pool, and the link addresses the kernel refuses. A unit's
// reply carries its peer (lt-peer) and its object-index entries (objs,
// TYPE:ID:VALUE): 4:0 its encapsulation cookie index, 4:1 its
// decapsulation cookie index, 4:7 the peer unit, 4:8 the MAC offset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kernel_tool_test.h"

namespace lt_tool_test {

using namespace rtsock_tool;

constexpr uint32_t HARD_DOWN = 0x1, LINK_DOWN = 0x8;

class LtTool : public kernel_tool_test {
protected:
	void device(const std::string &name, const std::string &mac = "00:00:5e:00:53:10")
	{
		ok({ "device", "add", name, "lladdr", mac, "porttype", "30", "link", "up" });
	}
	tool_run unit_add(const std::string &dev, int unit, int encaps, int peer, std::vector<std::string> more = {})
	{
		std::vector<std::string> a = { "unit", "add", dev, std::to_string(unit), "encaps", std::to_string(encaps),
			"lt-peer", std::to_string(peer) };
		a.insert(a.end(), more.begin(), more.end());
		return tool(a);
	}
	std::string get(const std::string &dev, int unit) { return tool({ "unit", "get", dev, std::to_string(unit) }).out; }
	uint32_t flags(const std::string &dev, int unit)
	{
		return (uint32_t)strtoul(word_after(get(dev, unit), "flags").c_str(), nullptr, 16);
	}
	// The unit's entries {4, ID, VALUE} by ID (none: empty).
	std::map<int, long> objs(const std::string &dev, int unit)
	{
		std::map<int, long> m;
		std::string s = word_after(get(dev, unit), "objs");
		for (size_t at = 0; at < s.size();) {
			size_t end = s.find(',', at);
			std::string e = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
			int t = 0, id = 0;
			long v = 0;
			if (sscanf(e.c_str(), "%d:%d:%ld", &t, &id, &v) == 3 && t == 4)
				m[id] = v;
			at = end == std::string::npos ? s.size() : end + 1;
		}
		return m;
	}
	// A family's reply line, and its MTU and flags.
	std::string fam(const std::string &dev, int unit, const std::string &af)
	{
		return tool({ "family", "get", dev, std::to_string(unit), af }).out;
	}
	long fam_mtu(const std::string &dev, int unit, const std::string &af)
	{
		return strtol(word_after(fam(dev, unit, af), "mtu").c_str(), nullptr, 10);
	}
	uint64_t fam_flags(const std::string &dev, int unit, const std::string &af)
	{
		return strtoull(word_after(fam(dev, unit, af), "flags").c_str(), nullptr, 16);
	}
	std::string vpls_table(const std::string &name)
	{
		ok({ "table", "add", name, "af", "50" });
		return word_after(tool({ "table", "get", name, "af", "50" }).out, "id");
	}
};

// Unit 1 alone waits for its peer: link down, and hard down without a MAC
// address. Adding unit 2 crosses the cookies of both (each unit's
// encapsulation cookie is the other's decapsulation cookie), gives the
// pair offsets 0 and 1 and clears both downs. Deleting unit 2 leaves unit 1
// link down without its encapsulation cookie or address; its own cookie
// stays.
TEST_F(LtTool, PeersBindInBothDirectionsAndUnbind)
{
	device("lt-0/0/0");
	tool_run r = unit_add("lt-0/0/0", 1, 14, 2);
	ASSERT_EQ(r.status, 0) << r.err;
	std::string u1 = get("lt-0/0/0", 1);
	EXPECT_EQ(word_after(u1, "lt-peer"), "2") << u1;
	EXPECT_EQ(word_after(u1, "linktype"), "35") << u1;
	EXPECT_EQ(flags("lt-0/0/0", 1) & (HARD_DOWN | LINK_DOWN), HARD_DOWN | LINK_DOWN);
	std::map<int, long> a = objs("lt-0/0/0", 1);
	EXPECT_EQ(a[0], 0);
	EXPECT_NE(a[1], 0);
	EXPECT_EQ(a[8], 0xffff);

	r = unit_add("lt-0/0/0", 2, 14, 1);
	ASSERT_EQ(r.status, 0) << r.err;
	a = objs("lt-0/0/0", 1);
	std::map<int, long> b = objs("lt-0/0/0", 2);
	EXPECT_NE(b[1], 0);
	EXPECT_NE(a[1], b[1]);
	EXPECT_EQ(a[0], b[1]);
	EXPECT_EQ(b[0], a[1]);
	EXPECT_EQ(a[7], 2);
	EXPECT_EQ(b[7], 1);
	EXPECT_EQ(a[8], 0);
	EXPECT_EQ(b[8], 1);
	EXPECT_EQ(flags("lt-0/0/0", 1) & (HARD_DOWN | LINK_DOWN), 0u);
	EXPECT_EQ(flags("lt-0/0/0", 2) & (HARD_DOWN | LINK_DOWN), 0u);

	// the peer going administratively down is link down for unit 1
	ok({ "unit", "change", "lt-0/0/0", "2", "flags", "0x4", "encaps", "14" });
	EXPECT_EQ(flags("lt-0/0/0", 1) & LINK_DOWN, LINK_DOWN);
	ok({ "unit", "change", "lt-0/0/0", "2", "flags", "0", "encaps", "14" });
	EXPECT_EQ(flags("lt-0/0/0", 1) & LINK_DOWN, 0u);

	ok({ "unit", "delete", "lt-0/0/0", "2" });
	std::map<int, long> c = objs("lt-0/0/0", 1);
	EXPECT_EQ(c[0], 0);
	EXPECT_EQ(c[1], a[1]);
	EXPECT_EQ(c[8], 0xffff);
	EXPECT_EQ(flags("lt-0/0/0", 1) & (HARD_DOWN | LINK_DOWN), HARD_DOWN | LINK_DOWN);
	// a unit added again takes the pair up again
	ASSERT_EQ(unit_add("lt-0/0/0", 2, 14, 1).status, 0);
	EXPECT_EQ(flags("lt-0/0/0", 1) & (HARD_DOWN | LINK_DOWN), 0u);
}

// The paired scheme: the lower unit number takes the base address, the
// higher one the base plus 1; a unit naming itself takes offset 1.
TEST_F(LtTool, PairedOffsetsByUnitNumber)
{
	device("lt-0/0/0");
	ASSERT_EQ(unit_add("lt-0/0/0", 7, 57, 3, { "vlan", "100" }).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/0", 3, 14, 7).status, 0);
	EXPECT_EQ(objs("lt-0/0/0", 3)[8], 0);
	EXPECT_EQ(objs("lt-0/0/0", 7)[8], 1);
	ASSERT_EQ(unit_add("lt-0/0/0", 9, 14, 9).status, 0);
	EXPECT_EQ(objs("lt-0/0/0", 9)[8], 1);
	EXPECT_EQ(flags("lt-0/0/0", 9) & (HARD_DOWN | LINK_DOWN), 0u);
	// a unit that names itself goes without leaving anything behind
	ok({ "unit", "delete", "lt-0/0/0", "9" });
	ASSERT_EQ(unit_add("lt-0/0/0", 9, 14, 9).status, 0);
	EXPECT_EQ(objs("lt-0/0/0", 9)[8], 1);
}

// The pooled scheme: an Ethernet unit whose peer is a VPLS unit stays hard
// down until the VPLS family is added on the peer; then it takes the lowest
// free offset of that family's table. A second such pair in the same table
// takes the next offset, a pair in another table starts again at 0, and
// a freed offset is taken again.
TEST_F(LtTool, PooledOffsetsPerTable)
{
	device("lt-0/0/1");
	const std::string t5 = vpls_table("vpls-a"), t6 = vpls_table("vpls-b");
	ASSERT_FALSE(t5.empty());
	ASSERT_FALSE(t6.empty());
	struct pair_case {
		int eth, vpls;
		const std::string &table;
		long offset;
	} pairs[] = { { 1, 2, t5, 0 }, { 3, 4, t5, 1 }, { 5, 6, t6, 0 } };
	for (const pair_case &p : pairs) {
		ASSERT_EQ(unit_add("lt-0/0/1", p.eth, 14, p.vpls).status, 0);
		ASSERT_EQ(unit_add("lt-0/0/1", p.vpls, 49, p.eth).status, 0);
		EXPECT_EQ(objs("lt-0/0/1", p.eth)[8], 0xffff) << p.eth;
		EXPECT_EQ(flags("lt-0/0/1", p.eth) & HARD_DOWN, HARD_DOWN) << p.eth;
		tool_run r = tool({ "family", "add", "lt-0/0/1", std::to_string(p.vpls), "50", "table", p.table });
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(objs("lt-0/0/1", p.eth)[8], p.offset) << p.eth;
		EXPECT_EQ(flags("lt-0/0/1", p.eth) & (HARD_DOWN | LINK_DOWN), 0u) << p.eth;
	}
	// the family's removal takes the address back; the offset is free again
	ok({ "family", "delete", "lt-0/0/1", "2", "50" });
	EXPECT_EQ(objs("lt-0/0/1", 1)[8], 0xffff);
	EXPECT_EQ(flags("lt-0/0/1", 1) & HARD_DOWN, HARD_DOWN);
	ASSERT_EQ(unit_add("lt-0/0/1", 7, 14, 8).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/1", 8, 50, 7, { "vlan", "8" }).status, 0);
	ok({ "family", "add", "lt-0/0/1", "8", "50", "table", t5 });
	EXPECT_EQ(objs("lt-0/0/1", 7)[8], 0);
	// a VPLS family without a table is refused
	ASSERT_NE(tool({ "family", "add", "lt-0/0/1", "2", "50" }).status, 0);
}

// A unit holding a pooled address that is given another peer, then goes,
// gives its offset back to the pool it came from; its old peer's family
// then goes without touching the pool.
TEST_F(LtTool, RenumberedPeerGivesThePooledOffsetBack)
{
	device("lt-0/0/3");
	const std::string t = vpls_table("vpls-r");
	ASSERT_EQ(unit_add("lt-0/0/3", 1, 14, 2).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/3", 2, 49, 1).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/3", 3, 49, 4).status, 0);
	ok({ "family", "add", "lt-0/0/3", "2", "50", "table", t });
	EXPECT_EQ(objs("lt-0/0/3", 1)[8], 0);
	ok({ "unit", "change", "lt-0/0/3", "1", "lt-peer", "3" });
	EXPECT_EQ(objs("lt-0/0/3", 1)[7], 3);
	ok({ "unit", "delete", "lt-0/0/3", "1" });
	ok({ "family", "delete", "lt-0/0/3", "2", "50" });
	// offset 0 is free again for a new pair of the table
	ASSERT_EQ(unit_add("lt-0/0/3", 5, 14, 6).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/3", 6, 49, 5).status, 0);
	ok({ "family", "add", "lt-0/0/3", "6", "50", "table", t });
	EXPECT_EQ(objs("lt-0/0/3", 5)[8], 0);
	EXPECT_NE(word_after(tool({ "device", "get", "lt-0/0/3" }).out, "index"), "");
}

// Unit requests refused, each leaving no unit behind.
TEST_F(LtTool, RefusedUnitRequests)
{
	device("lt-0/0/2");
	struct bad_case {
		int encaps;
		std::vector<std::string> args;
		const char *error;
	} cases[] = {
		{ 57, {}, "Destination address required" },                   // a VLAN unit needs its VLAN
		{ 57, { "vlan", "4095" }, "Invalid argument" },
		{ 11, {}, "Destination address required" },                   // a DLCI is required on add
		{ 11, { "dlci", "0001" }, "Address already in use" },          // DLCI 0 in a 2-byte address
		{ 11, { "dlci", "04010000" }, "Result too large" },            // 2 address bytes, the length says 4
		{ 12, { "dlci", "0441" }, "Invalid argument" },                // encapsulation 12
		{ 99, {}, "Invalid argument" },                                // no such encapsulation
	};
	for (const bad_case &bc : cases) {
		tool_run r = unit_add("lt-0/0/2", 1, bc.encaps, 2, bc.args);
		EXPECT_NE(r.status, 0) << bc.encaps;
		EXPECT_NE(r.err.find(bc.error), std::string::npos) << bc.encaps << ": " << r.err;
		EXPECT_EQ(word_after(get("lt-0/0/2", 1), "index"), "") << bc.encaps;
	}
	// a unit without link information (its encapsulation) is refused too
	EXPECT_NE(tool({ "unit", "add", "lt-0/0/2", "1" }).status, 0);
	// a good Frame Relay unit with DLCI 16 is point-to-point
	tool_run r = unit_add("lt-0/0/2", 1, 11, 2, { "dlci", "0401" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(flags("lt-0/0/2", 1) & 0x10, 0x10u);
	// a VLAN unit's VLAN cannot move under a family
	ASSERT_EQ(unit_add("lt-0/0/2", 3, 50, 4, { "vlan", "30" }).status, 0);
	const std::string t = vpls_table("vpls-c");
	ok({ "family", "add", "lt-0/0/2", "3", "50", "table", t });
	r = tool({ "unit", "change", "lt-0/0/2", "3", "encaps", "50", "vlan", "31" });
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
	ok({ "unit", "change", "lt-0/0/2", "3", "encaps", "50", "vlan", "30" });
}

constexpr uint64_t FAM_HARD_DOWN = 0x4;

// IPv4, IPv6 and MPLS on the Ethernet kinds: the MTU is the unit's less
// the header (18 with a VLAN, 14 without), and less the labels' room for
// MPLS (3 by default, as many as item 293 says); a configured MTU (flag
// 0x800) stands as given.
TEST_F(LtTool, FamiliesOnEthernetUnitsTakeTheUnitsMtuLessTheirHeaders)
{
	device("lt-0/0/4");
	ASSERT_EQ(unit_add("lt-0/0/4", 1, 57, 2, { "vlan", "100", "unit-params", "1518" }).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/4", 2, 57, 1, { "vlan", "100", "unit-params", "1518" }).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/4", 3, 14, 4, { "unit-params", "1518" }).status, 0);
	struct mtu_case {
		int unit;
		std::vector<std::string> req;
		const char *af;
		long mtu;
	} cases[] = {
		{ 1, { "inet" }, "inet", 1500 },
		{ 1, { "inet6" }, "inet6", 1500 },
		{ 1, { "mpls" }, "mpls", 1518 - 18 - 12 },
		{ 3, { "inet" }, "inet", 1504 },
		{ 3, { "inet6" }, "inet6", 1504 },
		{ 3, { "mpls", "item", "293=5" }, "mpls", 1518 - 14 - 20 },
		{ 2, { "inet", "mtu", "1400", "flags", "0x800" }, "inet", 1400 },
	};
	for (const mtu_case &c : cases) {
		std::vector<std::string> a = { "family", "add", "lt-0/0/4", std::to_string(c.unit) };
		a.insert(a.end(), c.req.begin(), c.req.end());
		tool_run r = tool(a);
		ASSERT_EQ(r.status, 0) << c.unit << " " << c.af << ": " << r.err;
		EXPECT_EQ(fam_mtu("lt-0/0/4", c.unit, c.af), c.mtu) << c.unit << " " << c.af;
	}
	// the unit's MTU moves the derived MTUs, not the configured one
	ok({ "unit", "change", "lt-0/0/4", "1", "encaps", "57", "vlan", "100", "unit-params", "1418" });
	ok({ "unit", "change", "lt-0/0/4", "2", "encaps", "57", "vlan", "100", "unit-params", "1418" });
	EXPECT_EQ(fam_mtu("lt-0/0/4", 1, "inet"), 1400);
	EXPECT_EQ(fam_mtu("lt-0/0/4", 1, "inet6"), 1400);
	EXPECT_EQ(fam_mtu("lt-0/0/4", 1, "mpls"), 1418 - 18 - 12);
	EXPECT_EQ(fam_mtu("lt-0/0/4", 2, "inet"), 1400);
	// a change of the label limit moves the MPLS MTU
	ok({ "family", "change", "lt-0/0/4", "1", "mpls", "item", "293=1" });
	EXPECT_EQ(fam_mtu("lt-0/0/4", 1, "mpls"), 1418 - 18 - 4);
	// the families go with the unit's other families still there
	for (const char *af : { "inet", "inet6", "mpls" })
		ok({ "family", "delete", "lt-0/0/4", "1", af });
	EXPECT_EQ(fam("lt-0/0/4", 1, "inet"), "");
	ok({ "unit", "delete", "lt-0/0/4", "1" });
}

// MPLS on a Frame Relay unit: the address (2 bytes here) with its 8-byte
// tunnel prefix, plus 4 bytes a label: 22 with 3 labels, 10 with a
// configured MTU. IPv4 and IPv6 there: 4 bytes of header.
TEST_F(LtTool, MplsOnAFrameRelayUnitLeavesRoomForItsLabels)
{
	device("lt-0/0/5");
	ASSERT_EQ(unit_add("lt-0/0/5", 1, 11, 2, { "dlci", "0401", "unit-params", "1500" }).status, 0);
	ok({ "family", "add", "lt-0/0/5", "1", "mpls" });
	EXPECT_EQ(fam_mtu("lt-0/0/5", 1, "mpls"), 1500 - 22);
	ok({ "family", "change", "lt-0/0/5", "1", "mpls", "mtu", "1200", "flags", "0x800" });
	EXPECT_EQ(fam_mtu("lt-0/0/5", 1, "mpls"), 1200);
	// IPv4 and IPv6 take the 4-byte header of the two-byte address; ISO
	// one of its own, once
	for (const char *af : { "inet", "inet6" }) {
		ok({ "family", "add", "lt-0/0/5", "1", af });
		EXPECT_EQ(fam_mtu("lt-0/0/5", 1, af), 1500 - 4) << af;
	}
	ok({ "family", "add", "lt-0/0/5", "1", "7" });
	tool_run r = tool({ "family", "add", "lt-0/0/5", "1", "7" });
	EXPECT_NE(r.status, 0) << r.out;
	ok({ "family", "delete", "lt-0/0/5", "1", "7" });
	// the unit's MTU moves them
	ok({ "unit", "change", "lt-0/0/5", "1", "encaps", "11", "lt-peer", "2", "dlci", "0401", "unit-params", "1600" });
	for (const char *af : { "inet", "inet6" })
		EXPECT_EQ(fam_mtu("lt-0/0/5", 1, af), 1600 - 4) << af;
	// the inet family's down bit retypes its address route, and back
	ok({ "address", "add", "lt-0/0/5", "1", "inet", "198.51.100.5/30" });
	for (const char *f : { "0x8", "0x0" }) {
		ok({ "family", "change", "lt-0/0/5", "1", "inet", "flags", f });
		EXPECT_EQ(word_after(tool({ "route", "get", "198.51.100.6" }).out, "rt-type"), std::string(f) == "0x8" ? "10" : "7")
		    << f;
	}
	ok({ "address", "delete", "lt-0/0/5", "1", "inet", "198.51.100.5/30" });
	for (const char *af : { "inet", "inet6", "mpls" })
		ok({ "family", "delete", "lt-0/0/5", "1", af });
	EXPECT_EQ(fam("lt-0/0/5", 1, "inet"), "");
}

// A family is hard down while the peer unit has none of its kind: adding
// it on the peer takes both up, deleting it there takes this one down
// again. A peer of another encapsulation never holds it down.
TEST_F(LtTool, AFamilyIsHardDownUntilThePeerHasOne)
{
	device("lt-0/0/6");
	ASSERT_EQ(unit_add("lt-0/0/6", 1, 14, 2).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/6", 2, 14, 1).status, 0);
	background mon({ "--socket", k.sock, "monitor" });
	ASSERT_TRUE(mon.saw("", 100));
	for (const char *af : { "inet", "inet6", "mpls" }) {
		ok({ "family", "add", "lt-0/0/6", "1", af });
		EXPECT_EQ(fam_flags("lt-0/0/6", 1, af) & FAM_HARD_DOWN, FAM_HARD_DOWN) << af;
		// the family's first report already says so
		const std::string added = std::string("add family lt-0/0/6.1 ") + af + " ";
		ASSERT_TRUE(mon.saw(added, 5000)) << af;
		std::string seen = slurp(mon.out);
		std::string line = seen.substr(seen.find(added), seen.find('\n', seen.find(added)) - seen.find(added));
		EXPECT_EQ(strtoull(word_after(line, "flags").c_str(), nullptr, 16) & FAM_HARD_DOWN, FAM_HARD_DOWN) << line;
		ok({ "family", "add", "lt-0/0/6", "2", af });
		EXPECT_EQ(fam_flags("lt-0/0/6", 1, af) & FAM_HARD_DOWN, 0u) << af;
		EXPECT_EQ(fam_flags("lt-0/0/6", 2, af) & FAM_HARD_DOWN, 0u) << af;
		ok({ "family", "delete", "lt-0/0/6", "2", af });
		EXPECT_EQ(fam_flags("lt-0/0/6", 1, af) & FAM_HARD_DOWN, FAM_HARD_DOWN) << af;
	}
	// inet stays down when only IPv6 comes on the peer
	ok({ "family", "add", "lt-0/0/6", "2", "inet6" });
	EXPECT_EQ(fam_flags("lt-0/0/6", 1, "inet") & FAM_HARD_DOWN, FAM_HARD_DOWN);
	EXPECT_EQ(fam_flags("lt-0/0/6", 1, "inet6") & FAM_HARD_DOWN, 0u);
	// a Frame Relay peer: the Ethernet unit's family is up alone
	ASSERT_EQ(unit_add("lt-0/0/6", 3, 14, 4).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/6", 4, 11, 3, { "dlci", "0401" }).status, 0);
	ok({ "family", "add", "lt-0/0/6", "3", "inet" });
	EXPECT_EQ(fam_flags("lt-0/0/6", 3, "inet") & FAM_HARD_DOWN, 0u);
}

// Family requests refused, each leaving no family behind.
TEST_F(LtTool, RefusedFamilyRequests)
{
	ASSERT_EQ(std::system((std::string(BUILD_DIR) + "/tools/sysctl --socket " + k.sock +
				  " kern.configured_log_level=7 >/dev/null")
				     .c_str()),
	    0);
	device("lt-0/0/7");
	ASSERT_EQ(unit_add("lt-0/0/7", 1, 14, 2).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/7", 3, 45, 4).status, 0);
	ok({ "family", "add", "lt-0/0/7", "1", "inet" });
	struct refusal {
		int unit;
		std::vector<std::string> req;
		const char *error;
	} cases[] = {
		{ 1, { "inet6", "mtu", "60" }, "Invalid argument" },
		{ 1, { "inet6", "mtu", "67" }, "Invalid argument" },
		{ 1, { "inet" }, "File exists" },   // the interface layer's answer to a duplicate
		{ 3, { "inet" }, "Invalid argument" },
		{ 3, { "inet6" }, "Invalid argument" },
		{ 3, { "mpls" }, "Invalid argument" },
		{ 5, { "iso", "mtu", "60" }, "Invalid argument" },   // a Frame Relay kind's, too small
	};
	ASSERT_EQ(unit_add("lt-0/0/7", 5, 11, 6, { "dlci", "0401" }).status, 0);
	for (const refusal &c : cases) {
		std::vector<std::string> a = { "family", "add", "lt-0/0/7", std::to_string(c.unit) };
		a.insert(a.end(), c.req.begin(), c.req.end());
		tool_run r = tool(a);
		EXPECT_NE(r.status, 0) << c.unit << " " << c.req[0];
		EXPECT_NE(r.err.find(c.error), std::string::npos) << c.unit << " " << c.req[0] << ": " << r.err;
	}
	EXPECT_EQ(fam("lt-0/0/7", 1, "inet6"), "");
	EXPECT_EQ(fam("lt-0/0/7", 3, "inet"), "");
	EXPECT_EQ(fam("lt-0/0/7", 5, "iso"), "");
	// the Ethernet kinds carry ISO, and take it away again
	ok({ "family", "add", "lt-0/0/7", "1", "iso" });
	EXPECT_NE(fam("lt-0/0/7", 1, "iso"), "");
	ok({ "family", "delete", "lt-0/0/7", "1", "iso" });
	EXPECT_EQ(fam("lt-0/0/7", 1, "iso"), "");
	// encapsulation 45 names the refused family (the line is a debug one)
	const std::string want = "af 2, encap 45 is not supported on lt-0/0/7.3";
	std::string text;
	for (int i = 0; i < 100 && (text = k.console()).find(want) == std::string::npos; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_NE(text.find(want), std::string::npos) << tail_of(text, 20);
	EXPECT_NE(fam("lt-0/0/7", 1, "inet"), "");
	// an MTU of 60 on change is refused and the family keeps its own
	const long before = fam_mtu("lt-0/0/7", 1, "inet");
	EXPECT_NE(tool({ "family", "change", "lt-0/0/7", "1", "inet", "mtu", "60" }).status, 0);
	EXPECT_EQ(fam_mtu("lt-0/0/7", 1, "inet"), before);
}

// A neighbour's rewrite on a unit: the unit's tunnel header (the peer's
// cookie, 0x80, the code of the peer's encapsulation: 3 for unit 1's
// plain Ethernet peer, 11 for unit 2's VLAN one), the neighbour's MAC, the unit's own MAC, its VLAN's tag
// (0x8100 when the unit names no tag protocol) and the ether type. IPv4
// and IPv6 neighbours alike, on a VLAN unit and on a plain one.
TEST_F(LtTool, NeighboursRewritesStartWithTheTunnelHeader)
{
	device("lt-0/0/8", "00:00:5e:00:53:10");
	ASSERT_EQ(unit_add("lt-0/0/8", 1, 57, 2, { "vlan", "100" }).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/8", 2, 14, 1).status, 0);
	const std::string peer_cookie[3] = { "", std::to_string(objs("lt-0/0/8", 1)[0]),
		std::to_string(objs("lt-0/0/8", 2)[0]) };
	ASSERT_EQ(peer_cookie[1], "2");
	ASSERT_EQ(peer_cookie[2], "1");
	struct rewrite_case {
		int unit;
		const char *af, *addr, *neighbour, *mac, *rewrite;
	} cases[] = {
		{ 1, "inet", "192.0.2.1/24", "192.0.2.2", "00:00:5e:00:53:99",
		    "00028003" "00005e005399" "00005e005310" "81000064" "0800" },
		{ 1, "inet6", "2001:db8::1/64", "2001:db8::2", "00:00:5e:00:53:98",
		    "00028003" "00005e005398" "00005e005310" "81000064" "86dd" },
		{ 2, "inet", "198.51.100.1/24", "198.51.100.2", "00:00:5e:00:53:97",
		    "0001800b" "00005e005397" "00005e005311" "0800" },
		{ 2, "inet6", "2001:db8:1::1/64", "2001:db8:1::2", "00:00:5e:00:53:96",
		    "0001800b" "00005e005396" "00005e005311" "86dd" },
	};
	for (const rewrite_case &c : cases) {
		const std::string unit = std::to_string(c.unit);
		tool_run r = tool({ "family", "get", "lt-0/0/8", unit, c.af });
		if (r.status != 0)
			ok({ "family", "add", "lt-0/0/8", unit, c.af });
		ok({ "address", "add", "lt-0/0/8", unit, c.af, c.addr });
		const std::string ifl = word_after(get("lt-0/0/8", c.unit), "index");
		const bool v6 = std::string(c.af) == "inet6";
		ok({ "route", "add", std::string(c.neighbour) + (v6 ? "/128" : "/32"), "rt-type", "9", "ifl", ifl, "lladdr",
		    c.mac });
		const std::string nh = word_after(tool({ "route", "get", c.neighbour }).out, "nexthop");
		ASSERT_FALSE(nh.empty()) << c.neighbour;
		std::string n = tool({ "nexthop", "get", "index", nh }).out;
		EXPECT_EQ(word_after(n, "rewrite"), c.rewrite) << c.neighbour << ": " << n;
	}
	// a neighbour that moves keeps its string but for the destination
	ok({ "route", "change", "192.0.2.2/32", "rt-type", "9", "ifl", word_after(get("lt-0/0/8", 1), "index"), "lladdr",
	    "00:00:5e:00:53:9a" });
	const std::string nh = word_after(tool({ "route", "get", "192.0.2.2" }).out, "nexthop");
	std::string n = tool({ "nexthop", "get", "index", nh }).out;
	EXPECT_EQ(word_after(n, "rewrite"), "00028003" "00005e00539a" "00005e005310" "81000064" "0800") << n;
}

// Cross-connect families over the routing socket: a Frame Relay kind takes
// 40 or 47, an Ethernet-like cross-connect kind 40, and each keeps the one
// next hop a daemon asks for (the same index asked twice) until the family
// goes.
TEST_F(LtTool, CrossConnectFamiliesKeepTheirNextHop)
{
	device("lt-0/0/8");
	ASSERT_EQ(unit_add("lt-0/0/8", 1, 11, 2, { "dlci", "0401" }).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/8", 2, 11, 1, { "dlci", "0401" }).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/8", 3, 14, 4).status, 0);
	ASSERT_EQ(unit_add("lt-0/0/8", 4, 39, 3).status, 0);
	struct {
		int unit;
		const char *af;
	} cases[] = { { 1, "40" }, { 2, "47" }, { 4, "40" } };
	for (const auto &c : cases) {
		ok({ "family", "add", "lt-0/0/8", std::to_string(c.unit), c.af });
		EXPECT_NE(fam("lt-0/0/8", c.unit, c.af), "") << c.unit;
		const std::string ifl = word_after(get("lt-0/0/8", c.unit), "index");
		ASSERT_NE(ifl, "");
		const std::vector<std::string> ask = { "nexthop", "add-and-get", "type", "unicast", "family", c.af, "ifl", ifl };
		const std::string nh = word_after(tool(ask).out, "index");
		EXPECT_NE(nh, "") << c.unit;
		EXPECT_EQ(word_after(tool(ask).out, "index"), nh) << c.unit << ": the family keeps one next hop";
		ok({ "family", "delete", "lt-0/0/8", std::to_string(c.unit), c.af });
		EXPECT_EQ(fam("lt-0/0/8", c.unit, c.af), "") << c.unit;
	}
}

} // namespace lt_tool_test
