// A family added on a PPP unit of build/kernel with PPP options the support
// refuses: the add answers the error and leaves no family behind (nothing
// on the unit's family list, no address, no NCP state), so a later add of
// the same or another family works and the kernel goes on.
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
using namespace sysabi;

// A PPP unit (dev, unit) made by the steps given.
struct ppp_unit_kernel : wired_kernel {
	std::string dev, unit;
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
	}
	void start(const std::string &d, const std::string &u, const std::vector<std::vector<std::string>> &steps)
	{
		dev = d;
		unit = u;
		ASSERT_EQ(up(), "");
		for (const auto &s : steps)
			ASSERT_NO_FATAL_FAILURE(must(s));
	}
	std::vector<std::string> fam(const std::string &op, const std::string &af, std::vector<std::string> more = {})
	{
		std::vector<std::string> c = { "family", op, dev, unit, af };
		c.insert(c.end(), more.begin(), more.end());
		return c;
	}
	void refused(const std::vector<std::string> &cmd)
	{
		std::string out;
		EXPECT_NE(rtsock_tool(cmd, &out), 0) << out;
		EXPECT_NE(rtsock_tool(fam("get", "inet"), &out), 0) << "left behind: " << out;
	}
	std::vector<std::string> peer_get()
	{
		return { "address", "get", dev, unit, "inet", "192.0.2.1/32", "dest", "192.0.2.2/32" };
	}

	// The options' last step fails: the delete of a peer address the family
	// never had, alone and after one it took.
	void refused_options_leave_no_family()
	{
		const std::vector<std::string> add = fam("add", "inet", { "ppp", "ncp,9,5" });
		std::vector<std::string> bad = add, late = add;
		bad.insert(bad.end(), { "ppp", "delpeer,192.0.2.9,192.0.2.10" });
		late.insert(late.end(), { "ppp", "addpeer,192.0.2.1,192.0.2.2", "ppp", "delpeer,192.0.2.9,192.0.2.10" });
		for (const auto &cmd : { bad, late }) {
			refused(cmd);
			// a family after it on the list walks past where it was
			must(fam("add", "inet6"));
			must(fam("delete", "inet6"));
			// and the address the refused add made went with it
			must(fam("add", "inet"));
			std::string out;
			EXPECT_NE(rtsock_tool(peer_get(), &out), 0) << out;
			must(fam("delete", "inet"));
		}
		must(fam("add", "inet", { "ppp", "ncp,9,5", "ppp", "addpeer,192.0.2.1,192.0.2.2" }));
		std::string out;
		ASSERT_EQ(rtsock_tool(fam("get", "inet"), &out), 0) << out;
		ASSERT_EQ(rtsock_tool(peer_get(), &out), 0) << out;
		EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 20);
	}
};

struct SpppFamilyOptions : ::testing::Test, ppp_unit_kernel {};

TEST_F(SpppFamilyOptions, RefusedOptionsLeaveNoFamily)
{
	ASSERT_NO_FATAL_FAILURE(start("demux0", "0",
	    { { "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", std::to_string(IFML_PPP) },
		{ "unit", "add", "demux0", "0", "ppp", "flags,1,0", "ppp", "lcp,5,1500" } }));
	refused_options_leave_no_family();
}

// The same on a PPPoE session unit over bme0 unit 0.
TEST_F(SpppFamilyOptions, RefusedOptionsOnAPppoeSessionLeaveNoFamily)
{
	ASSERT_NO_FATAL_FAILURE(start("pp0", "1",
	    { { "family", "add", "bme0", "0", "pppoe" }, { "device", "add", "pp0" },
		{ "unit", "add", "pp0", "1", "pppoe-options", "bme0,0", "pppoe-info", "0,0x1234,00:00:5e:00:53:02,0,0,7,1,1",
		    "ppp", "lcp,5,1492" } }));
	refused_options_leave_no_family();
}

} // namespace
