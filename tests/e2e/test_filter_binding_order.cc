// A device or unit that binds kernel filters through its filter-apply
// item, and a family that binds them through its filter list or the two
// index lists of its filter-apply blob, reaches a routing-socket reader
// only after those filters; a family's delete goes before theirs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/dfw_image_file.h"
#include "tests/e2e/rtsock_tool_test.h"
#include "tools/dfwasm/dfw_asm.h"

namespace filter_binding_order {

using rtsock_tool::background;
using rtsock_tool::tool_run;

class FilterBindingOrder : public rtsock_tool_test {
protected:
	dfwasm::program prog;

	// Loads a small filter named after its index.
	int load(uint32_t index)
	{
		const std::string name = "ff" + std::to_string(index);
		dfwasm::init(&prog, DPH_PROTO_INET, 0, name.c_str());
		prog.target = 1;
		if (!dfwasm::fill_to(&prog, 1200, (uint8_t)index))
			return -1;
		const std::string path = dfwfile::write_bytes(dfwfile::image_bytes(prog), dir + "/" + name + ".img");
		if (path.empty())
			return -1;
		return tool({ "filter", "load", "index", std::to_string(index), "image", path }).status;
	}
	int step(const std::vector<std::string> &words)
	{
		tool_run r = tool(words);
		EXPECT_EQ(r.status, 0) << words[0] << " " << words[1] << ": " << r.err;
		return r.status;
	}
	std::vector<std::string> with_socket(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return args;
	}
};

using rtsock_tool::first_line_at;

TEST_F(FilterBindingOrder, ObjectsWaitForTheFiltersTheyBind)
{
	// The family comes first, naming filters that do not exist yet: 7 by
	// its filter list, 5 and 9 by its blob (input list 5, output list 9).
	ASSERT_EQ(step({ "device", "add", "ge-0/0/4", "lladdr", "00:00:5e:00:53:04", "link", "up" }), 0);
	ASSERT_EQ(step({ "unit", "add", "ge-0/0/4", "0" }), 0);
	ASSERT_EQ(step({ "family", "add", "ge-0/0/4", "0", "inet", "table", "0", "filter", "1=7", "apply", "5/9" }), 0);
	// The device and the unit bind filters through their filter-apply items.
	ASSERT_EQ(step({ "device", "change", "ge-0/0/4", "pointchange", "filter-apply", "1:12" }), 0);
	ASSERT_EQ(step({ "unit", "change", "ge-0/0/4", "0", "pointchange", "filter-apply", "1:11" }), 0);
	for (uint32_t index : { 9u, 7u, 5u, 11u, 12u })
		ASSERT_EQ(load(index), 0) << index;

	// A reader that starts now is caught up in dependency order: each
	// filter before the family that binds it, though the chain holds the
	// family first.
	background mon(with_socket({ "monitor", "--filters", "-c", "1000" }));
	ASSERT_TRUE(mon.saw("add filter index 5 ", 30000)) << rtsock_tool::slurp(mon.out);
	ASSERT_TRUE(mon.saw("add family ge-0/0/4.0 inet ", 30000)) << rtsock_tool::slurp(mon.out);

	// Deleting the family and then its filters: the family's delete first.
	ASSERT_EQ(step({ "family", "delete", "ge-0/0/4", "0", "inet" }), 0);
	for (const char *index : { "5", "9", "7" })
		ASSERT_EQ(step({ "filter", "delete", "index", index }), 0) << index;
	ASSERT_TRUE(mon.saw("delete filter index 7 ", 30000)) << rtsock_tool::slurp(mon.out);
	tool_run m = mon.finish(3000);
	const std::vector<std::string> l = rtsock_tool::out_lines(m.out);
	const size_t f7 = first_line_at(l, "add filter index 7 "), f5 = first_line_at(l, "add filter index 5 "),
		     f9 = first_line_at(l, "add filter index 9 "), fam = first_line_at(l, "add family ge-0/0/4.0 inet ");
	const size_t f12 = first_line_at(l, "add filter index 12 "), f11 = first_line_at(l, "add filter index 11 "),
		     dev = first_line_at(l, "add device ge-0/0/4 "), unit = first_line_at(l, "add unit ge-0/0/4.0 ");
	ASSERT_NE(fam, std::string::npos) << m.out;
	ASSERT_NE(unit, std::string::npos) << m.out;
	EXPECT_LT(f12, dev) << m.out;
	EXPECT_LT(dev, f11) << m.out;
	EXPECT_LT(f11, unit) << m.out;
	EXPECT_LT(unit, f7) << m.out;
	ASSERT_NE(f9, std::string::npos) << m.out;
	// The filter list's before the blob's, the blob's two lists in order.
	EXPECT_LT(f7, f5) << m.out;
	EXPECT_LT(f5, f9) << m.out;
	EXPECT_LT(f9, fam) << m.out;
	const size_t dfam = first_line_at(l, "delete family ge-0/0/4.0 inet "), d5 = first_line_at(l, "delete filter index 5 "),
		     d9 = first_line_at(l, "delete filter index 9 "), d7 = first_line_at(l, "delete filter index 7 ");
	ASSERT_NE(d7, std::string::npos) << m.out;
	EXPECT_LT(fam, dfam) << m.out;
	EXPECT_LT(dfam, d5) << m.out;
	EXPECT_LT(d5, d9) << m.out;
	EXPECT_LT(d9, d7) << m.out;
}

// A filter may go while a family still names it: the family stays, a
// reader that starts later gets the family with no wait for the deleted
// filter, and the family's later change is not held back by it.
TEST_F(FilterBindingOrder, AFilterDeletedUnderAFamilyHoldsNothingBack)
{
	ASSERT_EQ(step({ "device", "add", "ge-0/0/5", "lladdr", "00:00:5e:00:53:05", "link", "up" }), 0);
	ASSERT_EQ(step({ "unit", "add", "ge-0/0/5", "0" }), 0);
	ASSERT_EQ(step({ "family", "add", "ge-0/0/5", "0", "inet", "table", "0", "apply", "5,6" }), 0);
	ASSERT_EQ(load(5), 0);
	ASSERT_EQ(load(6), 0);
	ASSERT_EQ(step({ "filter", "delete", "index", "5" }), 0);
	tool_run g = tool({ "family", "get", "ge-0/0/5", "0", "inet" });
	EXPECT_EQ(g.status, 0) << g.err;

	background mon(with_socket({ "monitor", "--filters", "-c", "1000" }));
	ASSERT_TRUE(mon.saw("add family ge-0/0/5.0 inet ", 30000)) << rtsock_tool::slurp(mon.out);
	ASSERT_EQ(step({ "family", "change", "ge-0/0/5", "0", "inet", "table", "0", "mtu", "1400", "apply", "5,6" }), 0);
	ASSERT_TRUE(mon.saw("change family ge-0/0/5.0 inet ", 30000)) << rtsock_tool::slurp(mon.out);
	tool_run m = mon.finish(3000);
	const std::vector<std::string> l = rtsock_tool::out_lines(m.out);
	const size_t f6 = first_line_at(l, "add filter index 6 "), fam = first_line_at(l, "add family ge-0/0/5.0 inet ");
	ASSERT_NE(f6, std::string::npos) << m.out;
	EXPECT_LT(f6, fam) << m.out;
	EXPECT_EQ(first_line_at(l, "add filter index 5 "), std::string::npos) << m.out;
}

} // namespace filter_binding_order
