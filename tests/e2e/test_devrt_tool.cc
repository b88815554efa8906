// A stack producer's session with build/tools/rtsock alone against one
// kernel: device routes held back until the commit marker, then applied by
// the kernel's device-route thread (the stack role and member presence
// read back with build/tools/sysctl), read back decoded, and deleted; in
// the TLV and in the IDR envelope.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/rtsock_tool_test.h"

namespace {

class DevrtTool : public rtsock_tool_test, public ::testing::WithParamInterface<const char *> {
protected:
	// The tool's words in this test's envelope.
	rtsock_tool::tool_run rt(std::vector<std::string> words)
	{
		if (*GetParam() != '\0')
			words.insert(words.begin(), GetParam());
		return tool(words);
	}
	void written(std::vector<std::string> words)
	{
		rtsock_tool::tool_run r = rt(words);
		EXPECT_EQ(r.status, 0) << words[0] << " " << words[1] << ": " << r.out << r.err;
	}
	int sysctl(const char *name)
	{
		program_run r = run_program(std::string(BUILD_DIR) + "/tools/sysctl", { "--socket", k.sock, "-n", name });
		return r.status == 0 ? atoi(r.out.c_str()) : -1;
	}
	bool sysctl_is(const char *name, int want)
	{
		return wait_until(20000, [&] { return sysctl(name) == want; });
	}
};

TEST_P(DevrtTool, MarkerCommitsRoutesAndDeleteClearsPresence)
{
	written({ "devrt", "add", "0", "0", "member", "0", "mode", "2", "sysid", "02:00:00:00:00:00", "metric", "3",
	    "route", "5:0/2,0/3", "route", "0:1/7" });
	written({ "devrt", "add", "0", "1", "member", "1", "mode", "1", "sysid", "02:00:00:00:00:01", "route",
	    "0:1/4" });
	written({ "devrt", "add", "0", "6", "member", "2", "mode", "3", "sysid", "02:00:00:00:00:02" });
	// Held back until the marker: nothing of them is applied.
	EXPECT_EQ(sysctl("hw.vc.chassis_role"), 0);
	EXPECT_EQ(sysctl("hw.vc.member_presence_bitmap"), 0);
	EXPECT_EQ(k.console().find("DEVRT_CHANGE:"), std::string::npos);

	written({ "devrt", "marker", "add" });
	EXPECT_TRUE(sysctl_is("hw.vc.chassis_role", 2)) << tail_of(k.console(), 20);
	EXPECT_TRUE(sysctl_is("hw.vc.member_presence_bitmap", 0x7)) << tail_of(k.console(), 20);
	EXPECT_TRUE(wait_until(20000, [&] { return k.console().find("DEVRT_CHANGE:") != std::string::npos; }))
	    << tail_of(k.console(), 20);

	// Read back, each route's data is its info; the walk goes from one
	// route that keeps data to the next (it found the first one again);
	// a get names the data's kind, by which the kernel finds the route.
	rtsock_tool::tool_run got = rt({ "show", "route", "devrt:0000/8" });
	EXPECT_EQ(got.status, 0) << got.err;
	for (const char *want : { " member 0 ", " mode 2 ", " sysid 02:00:00:00:00:00 ", " metric 3 ",
		 " routes 5:0/2,0/3 0:1/7", " member 1 ", " sysid 02:00:00:00:00:01 ", " routes 0:1/4",
		 " member 2 ", " sysid 02:00:00:00:00:02 " })
		EXPECT_NE(got.out.find(want), std::string::npos) << want << " in " << got.out;
	EXPECT_EQ(got.out.find(" sysid 02:00:00:00:00:00 "), got.out.rfind(" sysid 02:00:00:00:00:00 ")) << got.out;
	got = rt({ "devrt", "get", "0", "1" });
	EXPECT_EQ(got.status, 0) << got.err;
	EXPECT_NE(got.out.find(" member 1 "), std::string::npos) << got.out;
	got = rt({ "-j", "show", "route", "devrt:0000/16" });
	EXPECT_NE(got.out.find("\"member\":0"), std::string::npos) << got.out;
	EXPECT_NE(got.out.find("\"routes\":\"5:0/2,0/3 0:1/7\""), std::string::npos) << got.out;

	// A trunk of the local device naming another device's port is refused
	// by the thread, which goes on: the kernel's trunk tables hold only
	// the local device's ports.
	written({ "devrt", "change", "0", "6", "member", "2", "mode", "3", "sysid", "02:00:00:00:00:02", "route",
	    "5:1/2" });
	EXPECT_TRUE(wait_until(20000, [&] { return k.console().find("trunk 5 port on device 1") != std::string::npos; }))
	    << tail_of(k.console(), 20);
	written({ "devrt", "add", "0", "9", "member", "3", "mode", "3", "sysid", "02:00:00:00:00:03" });
	EXPECT_TRUE(sysctl_is("hw.vc.member_presence_bitmap", 0xf)) << tail_of(k.console(), 20);
	EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 20);

	// A member that leaves is no longer present.
	written({ "devrt", "delete", "0", "6" });
	EXPECT_TRUE(sysctl_is("hw.vc.member_presence_bitmap", 0xb)) << tail_of(k.console(), 20);
	written({ "devrt", "marker", "delete" });
}

INSTANTIATE_TEST_SUITE_P(Envelopes, DevrtTool, ::testing::Values("", "--idr"),
    [](const ::testing::TestParamInfo<const char *> &i) { return std::string(*i.param ? "Idr" : "Tlv"); });

} // namespace
