// Indexed next hops downloaded to simulated forwarding engines: a daemon
// makes one forwarding next hop per forwarding class with build/tools/rtsock
// on build/kernel-ktestdom; a class of several elements becomes a unilist.
// Both engines get the classes' next hops before the indexed next hop, whose
// subtype-21 body is checked byte for byte. Class lists outside a mode's
// limits are refused.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

struct IdxdFesim : NhFesim {
	int indexed(const std::string &classes, const std::string &mode, std::string *out)
	{
		return rtsock({"nexthop", "add", "type", "indexed", "family", "inet", "mode", mode, "classes", classes}, out);
	}
	static std::string el(uint32_t cls, uint32_t nh) { return std::to_string(cls) + ":" + std::to_string(nh); }
};

TEST_F(IdxdFesim, ClassesThenIndexedAtEveryEngine)
{
	uint32_t a = daemon_nh("10.0.4.1"), b = daemon_nh("10.0.4.2"), c3 = daemon_nh("10.0.4.3");
	ASSERT_NE(a, 0u) << fe.state();
	ASSERT_NE(b, 0u) << fe.state();
	ASSERT_NE(c3, 0u) << fe.state();
	// Mode 0 takes the platform's four classes; class 1 has two elements.
	std::string out;
	const std::string classes = el(3, a) + "," + el(1, b) + "," + el(1, c3) + "," + el(0, c3) + "," + el(2, b);
	ASSERT_EQ(indexed(classes, "0", &out), 0) << out;
	uint32_t ul = index_at_engines({"\"ADD UNILIST NEXTHOP\"",
	    "members=" + std::to_string(b) + "," + std::to_string(c3) + " "});
	ASSERT_NE(ul, 0u) << fe.state();
	uint32_t ix = index_at_engines({"\"Add IDXD NEXT HOP\"", "classes=0,1,2,3 "});
	ASSERT_NE(ix, 0u) << fe.state();
	// The same classes again are this daemon's already.
	EXPECT_NE(indexed(classes, "0", &out), 0);
	EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;

	// Index, four classes, 2, mode 0, no flags, the class ids in slots,
	// then each class's next hop.
	body want(1048 + 4 * 4);
	want.u32(0, ix);
	want.u16(4, 4);
	want.u8(6, 2);
	const uint32_t nhs[4] = {c3, ul, b, a};
	for (uint32_t i = 0; i < 4; i++) {
		want.u32(24 + 4 * i, i);
		want.u32(1048 + 4 * i, nhs[i]);
	}
	for (int e = 0; e < 2; e++) {
		std::string part = engine_part(fe.state(), e);
		auto ix_lines = lines_with(part, {"\"Add IDXD NEXT HOP\""});
		auto ul_lines = lines_with(part, {"\"ADD UNILIST NEXTHOP\""});
		ASSERT_EQ(ix_lines.size(), 1u) << part;
		ASSERT_EQ(ul_lines.size(), 1u) << part;
		EXPECT_EQ(hex_field(ix_lines[0]), want.hex()) << ix_lines[0];
		EXPECT_LT(part.find(ul_lines[0]), part.find(ix_lines[0])) << part;
	}

	// Deleted by its daemon, it goes at the engines before its class
	// unilist, which nothing else holds.
	ASSERT_EQ(rtsock({"nexthop", "delete", "index", std::to_string(ix), "type", "indexed"}, &out), 0) << out;
	expect_deletes_in_order(ix, ul);
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(deletes_of(e, a), 0u) << engine_part(fe.state(), e);
}

TEST_F(IdxdFesim, ClassListsOutsideTheirModesAreRefused)
{
	uint32_t a = daemon_nh("10.0.5.1"), b = daemon_nh("10.0.5.2");
	ASSERT_NE(a, 0u) << fe.state();
	ASSERT_NE(b, 0u) << fe.state();
	std::string seventeen;
	for (uint32_t i = 0; i < 16; i++)
		seventeen += el(i, i % 2 ? a : b) + ",";
	seventeen += el(0x7fff, a);
	std::string many;
	for (uint32_t i = 0; i < 65; i++)
		many += (i ? "," : "") + el(0, i % 2 ? a : b);
	struct {
		std::string classes, mode;
		const char *error;
	} cases[] = {
		{el(0, a) + "," + el(1, b) + "," + el(2, a), "0", "Invalid argument"},   // mode 0 needs all four
		{el(0, a) + "," + el(4, b), "1", "Invalid argument"},                    // class past mode 1's 3
		{el(0, a) + "," + el(0, b), "3", "Invalid argument"},                    // one class
		{el(0, a) + "," + el(1, b), "5", "Invalid argument"},                    // no mode 5
		{seventeen, "3", "Argument list too long"},                              // 16 and the default
		{seventeen.substr(0, seventeen.rfind(',')) + "," + el(16, a), "3", "Invalid argument"},   // 17 ids
		{many + "," + el(1, a), "3", "Invalid argument"},                        // 65 in a class
		{el(0, a) + "," + el(1, 999999), "3", "No such file or directory"},      // no such next hop
		// two classes share one new unilist, then a class fails: the
		// unilist nothing holds goes once
		{el(0, a) + "," + el(0, b) + "," + el(1, a) + "," + el(1, b) + "," + el(2, 999999), "3",
		    "No such file or directory"},
	};
	for (const auto &t : cases) {
		std::string out;
		EXPECT_NE(indexed(t.classes, t.mode, &out), 0) << t.classes;
		EXPECT_NE(out.find(t.error), std::string::npos) << t.mode << " " << t.classes << ": " << out;
	}
	// Mode 0 without class 3 but with the default class is complete.
	std::string out;
	EXPECT_EQ(indexed(el(0, a) + "," + el(1, b) + "," + el(2, a) + "," + el(0x7fff, b), "0", &out), 0) << out;
	EXPECT_NE(index_at_engines({"\"Add IDXD NEXT HOP\"", "classes=0,1,2,32767 "}), 0u) << fe.state();
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(lines_at(e, "Add IDXD NEXT HOP"), 1u) << engine_part(fe.state(), e);
}

} // namespace
