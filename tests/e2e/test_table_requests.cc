// Route-table requests on the board's kernel (build/kernel) through
// build/tools/rtsock: a refused add leaves nothing behind (local unit,
// local family, name, id), so what is later made on the same id is added
// and deleted cleanly; an id is one name's; a table deleted while it holds
// a route answers busy and stays, deleted, until the route goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/rtsock_tool_test.h"

namespace {

constexpr const char *UNIT_FAILED = "deletion of unit";

class TableRequests : public rtsock_tool_test {
protected:
	bool unit_there(const std::string &id) { return tool({ "unit", "get", ".local.", id }).status == 0; }
	bool family_there(const std::string &id, const char *fam)
	{
		return tool({ "family", "get", ".local.", id, fam }).status == 0;
	}
	// The id a get by name answers with, empty when there is no such table.
	std::string table_id(const std::string &name, const char *af)
	{
		rtsock_tool::tool_run r = tool({ "table", "get", name, "af", af });
		return r.status == 0 ? rtsock_tool::word_after(r.out, "id") : "";
	}
	void refused(std::vector<std::string> words)
	{
		rtsock_tool::tool_run r = tool(words);
		EXPECT_EQ(r.status, 1) << r.out;
		EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << r.err;
	}
};

// Each add a family refuses, on an id nothing has: no table, no local unit
// or family, no name; the id and the name are free for the next table,
// whose delete takes its unit with it.
TEST_F(TableRequests, RefusedAddsLeaveNothingBehind)
{
	struct {
		const char *af, *fam;
		std::vector<std::string> words;
	} cases[] = {
		{ "28", "inet6", { "kind", "4" } },             // IPv6 takes kinds 0, -2, 12 and 16
		{ "28", "inet6", { "kind", "0", "options", "8" } },
		{ "2", "inet", { "kind", "3" } },               // IPv4 takes 0, 4 and -2
		{ "2", "inet", { "options", "8" } },            // no option word above 7
	};
	for (const auto &c : cases) {
		std::vector<std::string> add = { "table", "add", "bd0", "af", c.af, "id", "13" };
		add.insert(add.end(), c.words.begin(), c.words.end());
		refused(add);
		EXPECT_EQ(table_id("bd0", c.af), "") << c.af;
		EXPECT_FALSE(unit_there("13")) << c.af << " " << c.words[1];
		EXPECT_FALSE(family_there("13", c.fam)) << c.af << " " << c.words[1];
	}
	// Another name takes the id the refused ones asked for.
	ASSERT_EQ(tool({ "table", "add", "bd1", "af", "2", "id", "13" }).status, 0);
	EXPECT_EQ(table_id("bd1", "2"), "13");
	EXPECT_TRUE(family_there("13", "inet"));
	EXPECT_FALSE(family_there("13", "inet6"));
	rtsock_tool::tool_run d = tool({ "table", "delete", "bd1", "af", "2" });
	EXPECT_EQ(d.status, 0) << d.err;
	EXPECT_FALSE(unit_there("13"));
	// And the refused name is free too.
	ASSERT_EQ(tool({ "table", "add", "bd0", "af", "28", "kind", "0" }).status, 0);
	EXPECT_NE(table_id("bd0", "28"), "");
	EXPECT_EQ(tool({ "table", "delete", "bd0", "af", "28" }).status, 0);
	EXPECT_EQ(k.console().find(UNIT_FAILED), std::string::npos) << tail_of(k.console(), 5);
}

// A refused add of a name another family's table has keeps that table's
// unit and family as they were, and adds no family of its own to them.
TEST_F(TableRequests, RefusedAddBesideAnotherFamilysTable)
{
	ASSERT_EQ(tool({ "table", "add", "blue", "af", "2", "id", "13" }).status, 0);
	refused({ "table", "add", "blue", "af", "28", "kind", "4" });
	EXPECT_EQ(table_id("blue", "28"), "");
	EXPECT_EQ(table_id("blue", "2"), "13");
	EXPECT_TRUE(family_there("13", "inet"));
	EXPECT_FALSE(family_there("13", "inet6"));
	EXPECT_EQ(tool({ "table", "delete", "blue", "af", "2" }).status, 0);
	EXPECT_FALSE(unit_there("13"));
	EXPECT_EQ(k.console().find(UNIT_FAILED), std::string::npos) << tail_of(k.console(), 5);
}

// An id is one name's: another name asking for it is refused, and takes
// neither the id nor the family table at it, so both tables are deleted
// each with what it holds.
TEST_F(TableRequests, AnIdTakenByAnotherNameIsRefused)
{
	ASSERT_EQ(tool({ "table", "add", "bd4.inet6", "af", "28", "id", "13", "kind", "0" }).status, 0);
	for (const char *af : { "2", "28" }) {
		rtsock_tool::tool_run r = tool({ "table", "add", "b", "af", af, "id", "13" });
		EXPECT_EQ(r.status, 1) << af;
		EXPECT_NE(r.err.find("File exists"), std::string::npos) << af << ": " << r.err;
		EXPECT_EQ(table_id("b", af), "") << af;
	}
	EXPECT_FALSE(family_there("13", "inet"));
	ASSERT_EQ(tool({ "table", "add", "b", "af", "28", "kind", "0" }).status, 0);
	const std::string b = table_id("b", "28");
	EXPECT_NE(b, "");
	EXPECT_NE(b, "13");
	EXPECT_EQ(table_id("bd4.inet6", "28"), "13");
	EXPECT_EQ(tool({ "table", "delete", "bd4.inet6", "af", "28" }).status, 0);
	EXPECT_FALSE(unit_there("13"));
	EXPECT_EQ(tool({ "table", "delete", "b", "af", "28" }).status, 0);
	EXPECT_FALSE(unit_there(b));
	EXPECT_EQ(tool({ "table", "get", "default", "af", "28" }).status, 0);   // the kernel is still there
	EXPECT_EQ(k.console().find(UNIT_FAILED), std::string::npos) << tail_of(k.console(), 5);
}

// A table with a route of its own answers its delete with EBUSY and is
// kept, deleted: its name and id stay taken, a second delete finds nothing
// to delete, and the table goes, with its unit, when its route goes, even
// after an add on its name was refused in between.
TEST_F(TableRequests, BusyTableGoesWithItsLastRoute)
{
	ASSERT_EQ(tool({ "table", "add", "busy", "af", "2", "id", "20" }).status, 0);
	ASSERT_EQ(tool({ "route", "add", "198.51.100.0/24", "table", "20", "nh-type", "discard" }).status, 0);
	refused({ "table", "add", "busy", "af", "28", "kind", "4" });
	rtsock_tool::tool_run r = tool({ "table", "delete", "busy", "af", "2" });
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("Device busy"), std::string::npos) << r.err;
	EXPECT_EQ(table_id("busy", "2"), "20");
	EXPECT_EQ(tool({ "route", "get", "198.51.100.0/24", "table", "20" }).status, 0);
	r = tool({ "table", "delete", "busy", "af", "2" });
	EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
	r = tool({ "table", "add", "busy", "af", "2", "id", "20" });
	EXPECT_NE(r.err.find("File exists"), std::string::npos) << r.err;

	ASSERT_EQ(tool({ "route", "delete", "198.51.100.0/24", "table", "20" }).status, 0);
	EXPECT_EQ(table_id("busy", "2"), "");
	EXPECT_FALSE(unit_there("20"));
	EXPECT_EQ(k.console().find(UNIT_FAILED), std::string::npos) << tail_of(k.console(), 5);
	ASSERT_EQ(tool({ "table", "add", "busy", "af", "2", "id", "20" }).status, 0);
	EXPECT_EQ(tool({ "table", "delete", "busy", "af", "2" }).status, 0);
	EXPECT_FALSE(unit_there("20"));
}

} // namespace
