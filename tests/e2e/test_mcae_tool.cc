// Multichassis bundles on the board's kernel, driven with build/tools/rtsock:
// an aggregated-Ethernet bundle takes the multichassis options (item 280)
// and from then on reports them with its status (283) and protocol state
// (284) in its device information; a new multichassis id resets the status
// octets and marks the protocol state, and a status naming another id is
// refused and changes nothing. A multichassis bundle unit takes its
// inter-chassis-link colour by point change and reports it; its member
// units follow while the colour type is 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

namespace {

using namespace rtsock_tool;

class McaeTool : public ::testing::Test {
protected:
	kernel_session k{ KERNEL_BIN };
	tool_run tool(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	}
	// The value the line of a get gives a key, empty when it has none.
	std::string field(const std::string &key, std::vector<std::string> get = { "device", "get", "ae0" })
	{
		tool_run r = tool(get);
		EXPECT_EQ(r.status, 0) << r.err;
		size_t at = r.out.find(" " + key + " ");
		if (at == std::string::npos)
			return "";
		at += key.size() + 2;
		return r.out.substr(at, r.out.find_first_of(" \n", at) - at);
	}
	// A bundle of id 258 (status 0x20002, protocol state 1) takes its status
	// and protocol state by configuration or by point change: a status of
	// another id and short items are refused and change nothing.
	void status_steps(bool pointchange)
	{
		struct {
			const char *what, *item;
			bool ok;
			const char *status, *proto;
		} steps[] = {
			{ "status of the bundle's id", "283:0201050607000000", true, "0x50607", "0x1" },
			{ "status of another id", "283:0301010101000000", false, "0x50607", "0x1" },
			{ "a short status", "283:0201", false, "0x50607", "0x1" },
			{ "protocol state", "284:0000000008000000", true, "0x50607", "0x8" },
			{ "a short protocol state", "284:00000000", false, "0x50607", "0x8" },
		};
		for (auto &s : steps) {
			std::vector<std::string> cmd = { "device", "change", "ae0" };
			if (pointchange)
				cmd.push_back("pointchange");
			cmd.insert(cmd.end(), { "tlv", s.item });
			tool_run r = tool(cmd);
			EXPECT_EQ(r.status == 0, s.ok) << s.what << ": " << r.err;
			if (!s.ok) {
				EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << s.what << ": " << r.err;
			}
			EXPECT_EQ(field("mc-ae-status"), s.status) << s.what;
			EXPECT_EQ(field("mc-ae-proto-state"), s.proto) << s.what;
		}
	}
	// Options: four octets, the 16-bit id (host order), chassis bit, mode,
	// twelve octets.
	static std::string options(const char *id_le, const char *chassis, const char *mode)
	{
		return std::string("280:00000000") + id_le + chassis + mode + std::string(24, '0');
	}
};

TEST_F(McaeTool, OptionsStatusAndProtocolState)
{
	tool_run r = tool({ "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(field("mc-ae-id"), "");   // a plain bundle reports none of it

	r = tool({ "device", "change", "ae0", "tlv", options("0201", "01", "02") });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(field("mc-ae-id"), "258");
	EXPECT_EQ(field("mc-ae-chassis"), "1");
	EXPECT_EQ(field("mc-ae-mode"), "2");
	EXPECT_EQ(field("mc-ae-status-id"), "258");
	EXPECT_EQ(field("mc-ae-status"), "0x20002");
	EXPECT_EQ(field("mc-ae-proto-state"), "0x1");

	status_steps(false);

	// A new id: the status octets start over and the protocol state is
	// marked; the old id's status is refused.
	r = tool({ "device", "change", "ae0", "tlv", options("0301", "00", "01") });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(field("mc-ae-id"), "259");
	EXPECT_EQ(field("mc-ae-status-id"), "259");
	EXPECT_EQ(field("mc-ae-status"), "0x20002");
	EXPECT_EQ(field("mc-ae-proto-state"), "0x9");
	EXPECT_NE(tool({ "device", "change", "ae0", "tlv", "283:0201000000000000" }).status, 0);
	EXPECT_EQ(field("mc-ae-status-id"), "259");

	// Id 0: the bundle reports only its options.
	r = tool({ "device", "change", "ae0", "tlv", options("0000", "00", "00") });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(field("mc-ae-id"), "0");
	EXPECT_EQ(field("mc-ae-status"), "");
	EXPECT_EQ(field("mc-ae-proto-state"), "");

	ASSERT_EQ(tool({ "device", "delete", "ae0" }).status, 0);
}

// A multichassis bundle's status and protocol state also come by point
// change, with the same checks; its options do not, and a plain bundle
// keeps neither item.
TEST_F(McaeTool, PointChangeTakesStatusAndProtocolState)
{
	ASSERT_EQ(tool({ "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10" }).status, 0);
	tool_run r = tool({ "device", "change", "ae0", "pointchange", "tlv", "284:0000000004000000" });
	EXPECT_EQ(field("mc-ae-proto-state"), "");   // not multichassis: nothing kept
	r = tool({ "device", "change", "ae0", "tlv", options("0201", "01", "02") });
	ASSERT_EQ(r.status, 0) << r.err;
	status_steps(true);
	r = tool({ "device", "change", "ae0", "pointchange", "tlv", options("0301", "00", "01") });
	EXPECT_NE(r.status, 0);
	EXPECT_EQ(field("mc-ae-id"), "258");
	EXPECT_EQ(field("mc-ae-proto-state"), "0x8");
	ASSERT_EQ(tool({ "device", "delete", "ae0" }).status, 0);
}

TEST_F(McaeTool, UnitColourReachesTheMembers)
{
	const std::vector<std::string> bundle_unit = { "unit", "get", "ae0", "0" }, member_unit = { "unit", "get", "ge-0/0/4", "0" };
	ASSERT_EQ(tool({ "device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10" }).status, 0);
	ASSERT_EQ(tool({ "unit", "add", "ae0", "0" }).status, 0);
	ASSERT_EQ(tool({ "device", "add", "ge-0/0/4", "lladdr", "00:00:5e:00:53:04", "link", "up" }).status, 0);
	ASSERT_EQ(tool({ "unit", "add", "ge-0/0/4", "0" }).status, 0);
	tool_run r = tool({ "family", "add", "ge-0/0/4", "0", "45", "bundle", "ae0.0" });
	ASSERT_EQ(r.status, 0) << r.err;

	// Not yet multichassis: the bundle unit takes no colour.
	EXPECT_NE(tool({ "unit", "change", "ae0", "0", "color", "2,3", "pointchange" }).status, 0);
	EXPECT_EQ(field("color", bundle_unit), "");

	r = tool({ "device", "change", "ae0", "tlv", options("0201", "00", "00") });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(field("color", bundle_unit), "0,0");
	struct {
		const char *color, *member;
	} steps[] = {
		{ "2,3", "2,3" },   // type 2: the members follow
		{ "1,5", "1,5" },   // leaving type 2: they follow once more
		{ "1,7", "1,5" },   // type 1 to type 1: they keep theirs
	};
	for (auto &st : steps) {
		r = tool({ "unit", "change", "ae0", "0", "color", st.color, "pointchange" });
		ASSERT_EQ(r.status, 0) << st.color << ": " << r.err;
		EXPECT_EQ(field("color", bundle_unit), st.color);
		EXPECT_EQ(field("color", member_unit), st.member) << st.color;
	}
	ASSERT_EQ(tool({ "family", "delete", "ge-0/0/4", "0", "45" }).status, 0);
}

} // namespace
