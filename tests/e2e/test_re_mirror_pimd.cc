// Two routing engines, the backup mirroring the master: a PIM
// decapsulation unit on the default "pimd" device reaches the backup with
// the master's tunnel cookies, and its families with the master's
// decapsulation next hop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace pimd_mirror_test {

using namespace mirrore2e;

struct MirrorPimd : MirrorBoardPair {};

TEST_F(MirrorPimd, DecapsulationUnitsTakeTheMastersCookiesAndNextHop)
{
	for (std::vector<std::string> w : {
		 std::vector<std::string>{ "unit", "add", "pimd", "0", "tunnel-addr",
		     "2012010000000000830010041002000000000000000000000000000000000000" },
		 { "family", "add", "pimd", "0", "inet" } }) {
		program_run r = mirror_rtsock(p.n[0], w);
		ASSERT_EQ(r.status, 0) << w[0] << " " << w[1] << ": " << r.err;
	}
	const std::vector<std::string> u = { "unit", "get", "pimd", "0" }, f = { "family", "get", "pimd", "0", "inet" };
	// all of the unit but the flag the master alone sets (the cookies are
	// its), the family whole
	const auto but_flags = [](std::string j) {
		const size_t at = j.find("\"flags\":");
		return at == std::string::npos ? j : j.erase(at, j.find(',', at) + 1 - at);
	};
	EXPECT_TRUE(wait_until(60000, [&] {
		const std::string m = read_object(p.n[0], u);
		return !m.empty() && but_flags(m) == but_flags(read_object(p.n[1], u));
	})) << refused_lines() << read_object(p.n[0], u) << "\n" << read_object(p.n[1], u);
	EXPECT_TRUE(wait_same(f)) << refused_lines() << messages(1);
	const std::string b = read_object(p.n[1], u);
	EXPECT_FALSE(field(b, "tunnel-address").empty()) << b;
	EXPECT_EQ(json_str(b, "tunnel-index"), json_str(read_object(p.n[0], u), "tunnel-index")) << b;
	EXPECT_EQ(json_str(read_object(p.n[1], f), "objs").rfind("5:0:", 0), 0u) << read_object(p.n[1], f);
	// the unit's deletion reaches the backup
	ASSERT_EQ(mirror_rtsock(p.n[0], { "family", "delete", "pimd", "0", "inet" }).status, 0);
	ASSERT_EQ(mirror_rtsock(p.n[0], { "unit", "delete", "pimd", "0" }).status, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return absent_on_backup(u); })) << read_object(p.n[1], u);
	EXPECT_EQ(refusals("3/110"), 0) << refused_lines();
	EXPECT_EQ(refusals("3/111"), 0) << refused_lines();
}

} // namespace pimd_mirror_test
