// The scope of the next hops build/kernel makes for an Ethernet-switching
// family, as a daemon asks for them over the routing socket: private (the
// reply's private header flag) for a family in one of the private
// reserved tables, whatever its unit's number, and public for a family in
// the default table even on a unit numbered like a reserved table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/sys/abi/sysabi.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

struct RtFamilyScope : ::testing::Test, wired_kernel {
	RtFamilyScope() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
	}
	// The reply's header flags for a unicast next hop made on the unit's
	// family 55 (none shown: 0).
	long nh_hdr_flags(const std::string &unit)
	{
		std::string out;
		if (rtsock_tool({ "unit", "get", "ge-0/0/1", unit }, &out) != 0)
			return -1;
		const std::string ifl = tool_word(out, "index");
		if (ifl.empty() || rtsock_tool({ "nexthop", "add-and-get", "type", "unicast", "family", "55", "ifl", ifl }, &out) != 0)
			return -1;
		if (tool_word(out, "index").empty())
			return -1;
		const std::string hf = tool_word(out, "hdr-flags");
		return hf.empty() ? 0 : std::stol(hf, nullptr, 0);
	}
};

// (Table 36736 is past the largest table id this board's kernel takes; the
// kernel tests cover it.)
TEST_F(RtFamilyScope, PrivateByTableIdNotUnitNumber)
{
	must({ "device", "add", "ge-0/0/1", "lladdr", "00:00:5e:00:53:11", "link", "up" });
	static const struct {
		const char *name;
		unsigned id;
	} tables[] = { { "__corvant_private1__", 1 }, { "__corvant_private2__", 2 }, { "__corvant_private3__", 36735 } };
	for (const auto &t : tables)
		must({ "table", "add", t.name, "af", "55", "id", std::to_string(t.id) });
	static const struct {
		unsigned unit, table;
		bool priv;
	} cases[] = { { 5, 1, true }, { 6, 2, true }, { 7, 36735, true }, { 1, 0, false }, { 2, 0, false },
		{ 9, 0, false } };
	for (const auto &c : cases) {
		const std::string u = std::to_string(c.unit);
		must({ "unit", "add", "ge-0/0/1", u, "vlan", u });
		std::vector<std::string> fam = { "family", "add", "ge-0/0/1", u, "55" };
		if (c.table != 0)
			fam.insert(fam.end(), { "table", std::to_string(c.table) });
		must(fam);
		const long hf = nh_hdr_flags(u);
		ASSERT_GE(hf, 0) << "unit " << u;
		EXPECT_EQ((hf & sysabi::RTS_FLAG_PRIVATE) != 0, c.priv) << "unit " << u << " table " << c.table;
	}
}

} // namespace
