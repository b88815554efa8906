// Mastership of a lone board kernel: its product line starts the engine as
// neither master nor backup; with no chassis daemon to decide, the kernel
// declares itself master while it has no TNP address, so daemons' writes
// are taken. An engine that is neither takes reads only, and the election
// on the internal Ethernet still decides a pair (the mirror tests).
#include <gtest/gtest.h>

#include <cerrno>

#include <string>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;

struct MastershipBoard : ::testing::Test {
	kernel_session k{KERNEL_BIN};
	libsyscall::conn c;
	void SetUp() override
	{
		std::string err;
		ASSERT_TRUE(c.connect(k.sock, err)) << err;
	}
	int state()
	{
		int v = -9;
		EXPECT_EQ(get(c, "hw.re.mastership", v), 0);
		return v;
	}
	rtsock_tool::tool_run tool(std::vector<std::string> words)
	{
		words.insert(words.begin(), {"--socket", k.sock});
		return rtsock_tool::run(words);
	}
};

TEST_F(MastershipBoard, ALoneKernelIsDeclaredMasterAndTakesWrites)
{
	EXPECT_EQ(state(), 1);
	EXPECT_EQ(k.console().find("platform_mastership_init not defined"), std::string::npos) << k.console();
	// Declared, not made master: no server address was taken.
	int acquired = -9;
	EXPECT_EQ(get(c, "hw.re.mastership_acquired", acquired), 0);
	EXPECT_EQ(acquired, 0);
	rtsock_tool::tool_run r = tool({"device", "add", "ge-0/1/2", "lladdr", "02:00:00:00:01:02"});
	EXPECT_EQ(r.status, 0) << r.err;

	// Neither master nor backup: reads are served, writes refused.
	ASSERT_EQ(set_u32(c, "hw.re.mastership", 2), 0);
	EXPECT_EQ(state(), 2);
	r = tool({"device", "add", "ge-0/1/3", "lladdr", "02:00:00:00:01:03"});
	EXPECT_NE(r.status, 0);
	EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
	r = tool({"device", "get", "ge-0/1/2"});
	EXPECT_EQ(r.status, 0) << r.err;

	// The daemon's word decides again: master takes writes.
	ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);
	EXPECT_EQ(state(), 1);
	r = tool({"device", "add", "ge-0/1/3", "lladdr", "02:00:00:00:01:03"});
	EXPECT_EQ(r.status, 0) << r.err;
}

// The engine's state after boot by the loader's mastership mode: left to
// the chassis daemon (0) or to the election with no rival heard (1), a
// board is neither, as its product line's start-up leaves it, and takes
// reads only; a value that names no mode is the default's declaration.
struct MastershipBoardBooted : ::testing::TestWithParam<std::pair<const char *, int>> {};

TEST_P(MastershipBoardBooted, ReadsTheStartUpStateUntilADaemonDecides)
{
	kernel_session k{KERNEL_BIN, {"--env", std::string("hw.re.mastership_elect=") + GetParam().first}};
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	int v = -9;
	ASSERT_EQ(get(c, "hw.re.mastership", v), 0);
	EXPECT_EQ(v, GetParam().second);
	EXPECT_EQ(k.console().find("platform_mastership_init not defined"), std::string::npos) << k.console();
	rtsock_tool::tool_run r =
	    rtsock_tool::run({"--socket", k.sock, "device", "add", "ge-0/1/2", "lladdr", "02:00:00:00:01:02"});
	if (GetParam().second == 2) {
		EXPECT_NE(r.status, 0);
		EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
		// The daemon's word makes it master.
		ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);
		ASSERT_EQ(get(c, "hw.re.mastership", v), 0);
		EXPECT_EQ(v, 1);
		r = rtsock_tool::run({"--socket", k.sock, "device", "add", "ge-0/1/2", "lladdr", "02:00:00:00:01:02"});
	} else {
		EXPECT_NE(k.console().find("hw.re.mastership_elect: 7 is no mode, 2 taken"), std::string::npos)
		    << k.console();
	}
	EXPECT_EQ(r.status, 0) << r.err;
}

// hw.re.wseries_tnp on the board: refused while lo0 has no internal unit;
// once the daemon adds it, the engine takes the chassis master address and
// is master, and 0 takes the address away.
TEST_F(MastershipBoard, WseriesTnpNeedsTheLoopbackInternalUnit)
{
	ASSERT_EQ(set_u32(c, "hw.re.mastership", 2), 0);
	EXPECT_EQ(set_u32(c, "hw.re.wseries_tnp", 1), ENOENT);
	EXPECT_EQ(state(), 2);
	ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);
	rtsock_tool::tool_run r = tool({"unit", "add", "lo0", "32768"});
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(set_u32(c, "hw.re.mastership", 2), 0);
	ASSERT_EQ(set_u32(c, "hw.re.wseries_tnp", 1), 0);
	EXPECT_EQ(state(), 1);
	int v = -9;
	ASSERT_EQ(get(c, "hw.re.wseries_tnp", v), 0);
	EXPECT_EQ(v, 1);
	ASSERT_EQ(set_u32(c, "hw.re.wseries_tnp", 0), 0);
	EXPECT_EQ(state(), 1);
	ASSERT_EQ(get(c, "hw.re.wseries_tnp", v), 0);
	EXPECT_EQ(v, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, MastershipBoardBooted,
    ::testing::Values(std::make_pair("0", 2), std::make_pair("1", 2), std::make_pair("7", 1)));

} // namespace
