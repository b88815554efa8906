// A family added on a PPP unit of build/kernel with PPP options the support
// refuses: the add answers the error and leaves no family behind (nothing
// on the unit's family list, no address, no NCP state), so a later add of
// the same or another family works and the kernel goes on. A dialer's
// unit does not hold its inet family down for the PPP support; its inet6
// family waits as any. An inet address's flag change is taken on a PPP
// unit only when it changes something, never on a Cisco HDLC unit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/sys/abi/sysabi.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace sysabi;

struct SpppFamilyOptions : ::testing::Test, wired_kernel {
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		must({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", std::to_string(IFML_PPP) });
		must({ "unit", "add", "demux0", "0", "ppp", "flags,1,0", "ppp", "lcp,5,1500" });
	}
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
	}
	void refused(const std::vector<std::string> &cmd)
	{
		std::string out;
		EXPECT_NE(rtsock_tool(cmd, &out), 0) << out;
		EXPECT_NE(rtsock_tool({ "family", "get", "demux0", "0", "inet" }, &out), 0) << "left behind: " << out;
	}
};

// The options' last step fails: the delete of a peer address the family never had,
// alone and after one it took.
TEST_F(SpppFamilyOptions, RefusedOptionsLeaveNoFamily)
{
	const std::vector<std::string> add = { "family", "add", "demux0", "0", "inet", "ppp", "ncp,9,5" };
	std::vector<std::string> bad = add, late = add;
	bad.insert(bad.end(), { "ppp", "delpeer,192.0.2.9,192.0.2.10" });
	late.insert(late.end(), { "ppp", "addpeer,192.0.2.1,192.0.2.2", "ppp", "delpeer,192.0.2.9,192.0.2.10" });
	for (const auto &cmd : { bad, late }) {
		refused(cmd);
		// a family after it on the list walks past where it was
		must({ "family", "add", "demux0", "0", "inet6" });
		must({ "family", "delete", "demux0", "0", "inet6" });
		// and the address the refused add made went with it
		must({ "family", "add", "demux0", "0", "inet" });
		std::string out;
		EXPECT_NE(rtsock_tool({ "address", "get", "demux0", "0", "inet", "192.0.2.1/32", "dest", "192.0.2.2/32" }, &out),
		    0) << out;
		must({ "family", "delete", "demux0", "0", "inet" });
	}
	must({ "family", "add", "demux0", "0", "inet", "ppp", "ncp,9,5", "ppp", "addpeer,192.0.2.1,192.0.2.2" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "family", "get", "demux0", "0", "inet" }, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({ "address", "get", "demux0", "0", "inet", "192.0.2.1/32", "dest", "192.0.2.2/32" }, &out), 0) << out;
	EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 20);
}

TEST_F(SpppFamilyOptions, ADialersInetFamilyDoesNotWaitDown)
{
	must({ "device", "add", "demux1", "porttype", "107", "fpc", "255", "encaps", std::to_string(IFML_PPP), "media",
	    "27" });
	must({ "unit", "add", "demux1", "0", "ppp", "flags,1,0", "ppp", "lcp,5,1500" });
	struct {
		const char *dev, *family;
		unsigned down;
	} cases[] = { { "demux0", "inet", 0x4 }, { "demux0", "inet6", 0x4 }, { "demux1", "inet", 0 }, { "demux1", "inet6", 0x4 } };
	for (const auto &c : cases) {
		must({ "family", "add", c.dev, "0", c.family });
		std::string out;
		ASSERT_EQ(rtsock_tool({ "family", "get", c.dev, "0", c.family }, &out), 0) << out;
		// the tool leaves out flags of 0
		const std::string flags = tool_word(out, "flags");
		EXPECT_EQ((flags.empty() ? 0 : std::stoul(flags, nullptr, 0)) & 0x4, c.down) << c.dev << " " << out;
	}
}

TEST_F(SpppFamilyOptions, AddressFlagChangesOnPppUnitsOnly)
{
	must({ "device", "add", "demux1", "porttype", "107", "fpc", "255", "encaps", std::to_string(IFML_CISCOHDLC) });
	must({ "unit", "add", "demux1", "0" });
	for (const char *dev : { "demux0", "demux1" }) {
		must({ "family", "add", dev, "0", "inet" });
		must({ "address", "add", dev, "0", "inet", "192.0.2.1/32", "dest", "192.0.2.2/32" });
	}
	const std::vector<std::string> change = { "address", "change", "demux0", "0", "inet", "192.0.2.1/32", "dest",
		"192.0.2.2/32", "flags", "0x1" };
	must(change);
	std::string out;
	ASSERT_EQ(rtsock_tool({ "address", "get", "demux0", "0", "inet", "192.0.2.1/32", "dest", "192.0.2.2/32" }, &out), 0)
	    << out;
	EXPECT_EQ(std::stoul(tool_word(out, "flags"), nullptr, 0) & 0x1, 0x1u) << out;
	// the same flags again, an address the unit lacks, a Cisco HDLC unit
	EXPECT_NE(rtsock_tool(change, &out), 0) << out;
	EXPECT_NE(rtsock_tool({ "address", "change", "demux0", "0", "inet", "192.0.2.9/32", "dest", "192.0.2.2/32", "flags",
		      "0x2" },
		      &out),
	    0)
	    << out;
	EXPECT_NE(rtsock_tool({ "address", "change", "demux1", "0", "inet", "192.0.2.1/32", "dest", "192.0.2.2/32", "flags",
		      "0x1" },
		      &out),
	    0)
	    << out;
}

} // namespace
