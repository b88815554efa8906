// Interface cards through build/tools/rtsock against a booted kernel: the
// chassis daemon's add, read-back, state change and delete, with the
// replies and errors it gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/malloc_text.h"
#include "tests/e2e/rtsock_tool.h"

namespace {

using namespace rtsock_tool;

class CardTool : public ::testing::Test {
protected:
	kernel_session k{ KERNEL_BIN };
	tool_run tool(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	}
	// Blocks of the cards' malloc type in use.
	long pic_blocks()
	{
		program_run r = run_program(std::string(BUILD_DIR) + "/tools/sysctl", { "--socket", k.sock, "-n", "kern.malloc" },
		    -1, 0, 30000);
		EXPECT_EQ(r.status, 0) << r.err;
		auto rows = malloc_rows(r.out);
		return rows.count("pic") ? rows["pic"].inuse : -1;
	}
};

TEST_F(CardTool, ACardIsAddedReadChangedAndDeleted)
{
	ASSERT_EQ(tool({ "card", "add", "index", "9", "type", "700", "options", "5" }).status, 0);
	ASSERT_EQ(tool({ "card", "add", "index", "12", "type", "701" }).status, 0);
	tool_run g = tool({ "card", "get", "index", "9" });
	ASSERT_EQ(g.status, 0) << g.err;
	EXPECT_NE(g.out.find("index 9 type 700 flags 0x1 options 5"), std::string::npos) << g.out;
	// FPC 2 PIC 0 comes after FPC 1 PIC 3.
	tool_run n = tool({ "card", "get-next", "index", "7" });
	ASSERT_EQ(n.status, 0) << n.err;
	EXPECT_NE(n.out.find("index 9 type 700"), std::string::npos) << n.out;
	n = tool({ "card", "get-next", "index", "9" });
	ASSERT_EQ(n.status, 0) << n.err;
	EXPECT_NE(n.out.find("index 12 type 701"), std::string::npos) << n.out;

	// Offline and back through the option hook.
	ASSERT_EQ(tool({ "card", "change", "index", "9", "req-flags", "1", "state", "0" }).status, 0);
	g = tool({ "card", "get", "index", "9" });
	EXPECT_NE(g.out.find("index 9 type 700 flags 0x0 "), std::string::npos) << g.out;
	ASSERT_EQ(tool({ "card", "change", "index", "9", "req-flags", "1", "state", "1" }).status, 0);
	g = tool({ "card", "get", "index", "9" });
	EXPECT_NE(g.out.find("index 9 type 700 flags 0x1 "), std::string::npos) << g.out;

	const struct {
		std::vector<std::string> cmd;
		const char *err;
	} cases[] = {
		{ { "card", "add", "index", "9", "type", "702" }, "rtsock: card add: EEXIST (File exists)\n" },
		{ { "card", "change", "index", "9", "flags", "8" }, "rtsock: card change: EPERM (Operation not permitted)\n" },
		{ { "card", "change", "index", "10", "req-flags", "1" }, "rtsock: card change: ENOENT (No such file or directory)\n" },
		{ { "card", "get", "index", "10" }, "rtsock: card get: ENOENT (No such file or directory)\n" },
		{ { "card", "get-next", "index", "12" }, "rtsock: card get-next: ENOENT (No such file or directory)\n" },
		{ { "card", "delete", "index", "10" }, "rtsock: card delete: ENOENT (No such file or directory)\n" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		EXPECT_EQ(r.status, 1) << c.cmd[1];
		EXPECT_EQ(r.err, c.err) << c.cmd[1];
	}

	ASSERT_EQ(tool({ "card", "delete", "index", "9" }).status, 0);
	EXPECT_EQ(tool({ "card", "get", "index", "9" }).status, 1);
	n = tool({ "card", "get-next", "index", "0" });
	EXPECT_NE(n.out.find("index 12 type 701"), std::string::npos) << n.out;
	// The slot takes a new card.
	ASSERT_EQ(tool({ "card", "add", "index", "9", "type", "702" }).status, 0);
	g = tool({ "card", "get", "index", "9" });
	EXPECT_NE(g.out.find("index 9 type 702 flags 0x1 options 0"), std::string::npos) << g.out;
}

// A channelised card's family gives it a channel context with its root
// device's strings at its add, a card whose ports share an index map gets
// the map, and the delete releases all of it; a card of the generic family
// carries neither.
TEST_F(CardTool, ChannelisedCardsCarryAContextUntilTheirDelete)
{
	ASSERT_EQ(run_program(std::string(BUILD_DIR) + "/tools/sysctl",
		      { "--socket", k.sock, "net.pfe.pic_pfe_trace_enabled=1" }, -1, 0, 30000)
		      .status,
	    0);
	const long base = pic_blocks();
	ASSERT_GE(base, 0);
	ASSERT_EQ(tool({ "card", "add", "index", "6", "type", "600" }).status, 0);
	const long generic = pic_blocks() - base;
	// The record, the context, its root array and each root's two strings;
	// the cards whose channel numbers are unique across the card also
	// their card-wide string.
	const struct {
		const char *index, *type;
		long blocks;
	} cards[] = { { "4", "534", 4 }, { "5", "633", 4 }, { "7", "1560", 4 }, { "9", "2587", 2 + 4 * 2 + 1 },
		{ "10", "2635", 2 + 16 * 2 + 1 } };
	for (const auto &c : cards) {
		const long before = pic_blocks();
		ASSERT_EQ(tool({ "card", "add", "index", c.index, "type", c.type }).status, 0) << c.type;
		EXPECT_EQ(pic_blocks() - before, generic + c.blocks) << c.type;
		tool_run g = tool({ "card", "get", "index", c.index });
		EXPECT_NE(g.out.find(std::string("index ") + c.index + " type " + c.type + " "), std::string::npos) << g.out;
	}
	// A card whose ports share an index map: the record and the map.
	long before = pic_blocks();
	ASSERT_EQ(tool({ "card", "add", "index", "8", "type", "690" }).status, 0);
	EXPECT_EQ(pic_blocks() - before, generic + 1);
	// The SONET cards need their generic attribute, which this board has
	// none of: refused, nothing left behind.
	before = pic_blocks();
	for (const char *t : { "718", "707", "756" }) {
		tool_run r = tool({ "card", "add", "index", "11", "type", t });
		EXPECT_EQ(r.status, 1) << t;
		EXPECT_NE(r.err.find("card add: "), std::string::npos) << r.err;
		EXPECT_EQ(tool({ "card", "get", "index", "11" }).status, 1) << t;
	}
	EXPECT_EQ(pic_blocks(), before);
	for (const char *i : { "4", "5", "6", "7", "8", "9", "10" })
		ASSERT_EQ(tool({ "card", "delete", "index", i }).status, 0) << i;
	EXPECT_EQ(pic_blocks(), base);
	// The slot takes the card again.
	ASSERT_EQ(tool({ "card", "add", "index", "4", "type", "534" }).status, 0);
	ASSERT_EQ(tool({ "card", "delete", "index", "4" }).status, 0);
	EXPECT_EQ(pic_blocks(), base);
}

// Service cards. A multiservices card in its multiservices kind keeps the
// options it was added with and returns them in every reply; in another
// kind, or without the item, it keeps none. Their state changes set the
// online bit and the services flag, another service card's its kind; the
// delete releases the options.
TEST_F(CardTool, ServiceCardsKeepTheirOptionsAndFollowTheirStateChanges)
{
	const long base = pic_blocks();
	ASSERT_GE(base, 0);
	ASSERT_EQ(tool({ "card", "add", "index", "6", "type", "600" }).status, 0);
	const long generic = pic_blocks() - base;
	const std::string opts = "1,2,300,4,5,6,65535,8,9,10,11,12,255";
	long before = pic_blocks();
	ASSERT_EQ(tool({ "card", "add", "index", "8", "type", "678", "mode", "4", "ms-options", opts }).status, 0);
	EXPECT_EQ(pic_blocks() - before, generic + 1);   // the record and its options
	tool_run g = tool({ "card", "get", "index", "8" });
	EXPECT_NE(g.out.find("index 8 type 678 flags 0x1 options 0 mode 4 ms-options " + opts + " "), std::string::npos)
	    << g.out;
	const struct {
		const char *index, *type, *mode;
		bool with_options;
	} without[] = { { "9", "2645", "3", true }, { "10", "724", "4", false }, { "11", "1596", "4", true } };
	for (const auto &c : without) {
		std::vector<std::string> cmd = { "card", "add", "index", c.index, "type", c.type, "mode", c.mode };
		if (c.with_options)
			cmd.insert(cmd.end(), { "ms-options", opts });
		before = pic_blocks();
		ASSERT_EQ(tool(cmd).status, 0) << c.type;
		EXPECT_EQ(pic_blocks() - before, generic) << c.type;
		g = tool({ "card", "get", "index", c.index });
		EXPECT_EQ(g.out.find("ms-options"), std::string::npos) << g.out;
	}

	// Services flag (0x4) and the online bit; a change with neither clears
	// the flag.
	const struct {
		std::vector<std::string> words;
		const char *flags;
	} changes[] = {
		{ { "svc-flag" }, "0x5" },
		{ { "state", "0", "svc-flag" }, "0x4" },
		{ { "state", "1" }, "0x1" },
		{ { "svc-flag" }, "0x5" },
		{ {}, "0x1" },
	};
	for (const char *i : { "8", "11" }) {
		for (const auto &c : changes) {
			std::vector<std::string> cmd = { "card", "change", "index", i, "req-flags", "1" };
			cmd.insert(cmd.end(), c.words.begin(), c.words.end());
			ASSERT_EQ(tool(cmd).status, 0);
			g = tool({ "card", "get", "index", i });
			EXPECT_NE(g.out.find(std::string("flags ") + c.flags + " "), std::string::npos) << i << " " << c.flags << g.out;
		}
	}
	// A card of the third service family takes a new kind; the flag is
	// not its.
	ASSERT_EQ(tool({ "card", "add", "index", "12", "type", "665" }).status, 0);
	ASSERT_EQ(tool({ "card", "change", "index", "12", "req-flags", "1", "new-mode", "7", "state", "0", "svc-flag" }).status,
	    0);
	g = tool({ "card", "get", "index", "12" });
	EXPECT_NE(g.out.find("index 12 type 665 flags 0x0 options 0 mode 7 "), std::string::npos) << g.out;
	// The generic card takes neither the services flag nor a new kind.
	ASSERT_EQ(tool({ "card", "change", "index", "6", "req-flags", "1", "svc-flag", "new-mode", "7" }).status, 0);
	g = tool({ "card", "get", "index", "6" });
	EXPECT_NE(g.out.find("index 6 type 600 flags 0x1 options 0 mode 0 "), std::string::npos) << g.out;

	for (const char *i : { "6", "8", "9", "10", "11", "12" })
		ASSERT_EQ(tool({ "card", "delete", "index", i }).status, 0) << i;
	EXPECT_EQ(pic_blocks(), base);
	tool_run bad = tool({ "card", "add", "index", "8", "type", "678", "ms-options", "1,2,3" });
	EXPECT_EQ(bad.status, 2);
	EXPECT_NE(bad.err.find("ms-options takes 13 numbers"), std::string::npos) << bad.err;
}

} // namespace
