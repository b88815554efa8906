// Interface redundancy groups on the board's kernel, driven with
// build/tools/rtsock: a group device ("apfe", type 164) is made only on
// the routing engine's pseudo card, keeps its configuration item 322 and
// reports it back with its members; entries naming no member device are
// left out, and a switch command needs a member of the group.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

namespace {

using namespace rtsock_tool;

class ApfeGroupTool : public ::testing::Test {
protected:
	kernel_session k{ KERNEL_BIN };
	tool_run tool(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return run(args);
	}
	// The device's information items as the tool shows them.
	std::string info(const std::string &dev)
	{
		tool_run r = tool({ "device", "get", dev });
		EXPECT_EQ(r.status, 0) << r.err;
		size_t at = r.out.find(" info ");
		return at == std::string::npos ? std::string() : r.out.substr(at + 6, r.out.find_first_of(" \n", at + 6) - at - 6);
	}
};

TEST_F(ApfeGroupTool, AddRefusalsConfigurationAndSwitch)
{
	struct {
		const char *what;
		std::vector<std::string> args;
	} refused[] = {
		{ "a card other than the routing engine's", { "porttype", "164", "fpc", "1" } },
		{ "pic 4", { "porttype", "164", "fpc", "255", "pic", "4" } },
		{ "another port type", { "porttype", "108", "fpc", "255" } },
	};
	for (auto &c : refused) {
		std::vector<std::string> cmd = { "device", "add", "apfe0" };
		cmd.insert(cmd.end(), c.args.begin(), c.args.end());
		tool_run r = tool(cmd);
		EXPECT_NE(r.status, 0) << c.what;
		EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << c.what << ": " << r.err;
		EXPECT_NE(tool({ "device", "get", "apfe0" }).status, 0) << c.what;
	}

	tool_run r = tool({ "device", "add", "apfe0", "porttype", "164", "fpc", "255", "pic", "3" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(info("apfe0"), "322=0");

	// Entries whose devices are no member devices (an Ethernet port, a name
	// no device has) make no members.
	ASSERT_EQ(tool({ "device", "add", "ge-0/0/4", "lladdr", "00:00:5e:00:53:04", "link", "up" }).status, 0);
	r = tool({ "device", "change", "apfe0", "group-name", "g1", "group-members", "ge-0/0/4:1,nothere:2" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(info("apfe0"), "322=0");

	// A switch to a device that does not exist, and to one that is in no
	// group.
	r = tool({ "device", "change", "apfe0", "group-switch", "nothere" });
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
	r = tool({ "device", "change", "apfe0", "group-switch", "ge-0/0/4" });
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;

	ASSERT_EQ(tool({ "device", "delete", "apfe0" }).status, 0);
	EXPECT_NE(tool({ "device", "get", "apfe0" }).status, 0);
}

} // namespace
