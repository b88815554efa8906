// Logical tunnel units on the board's kernel, driven with build/tools/rtsock:
// units bound to their peers in both directions (cookies crossed, state
// from the pair), their MAC offsets from the paired scheme and the
// per-table pool, and the link addresses the kernel refuses. A unit's
// reply carries its peer (lt-peer) and its object-index entries (objs,
// TYPE:ID:VALUE): 4:0 its encapsulation cookie index, 4:1 its
// decapsulation cookie index, 4:7 the peer unit, 4:8 the MAC offset.
#include <gtest/gtest.h>

#include <map>
#include <string>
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

} // namespace lt_tool_test
