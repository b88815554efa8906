// build/tools/fesim on the Ethernet wire of a kernel: the kernel learns it
// from its hellos, answers its echo and reaches it with its own; the
// engine's open towards the kernel's peer listener is seen through; and
// the tool's command line.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

struct FesimWire : ::testing::Test, wired_kernel {
	void SetUp() override { ASSERT_EQ(up(), ""); }
	bool kernel_knows(uint32_t a)
	{
		std::vector<uint32_t> nb = neighbors(c);
		return std::find(nb.begin(), nb.end(), a) != nb.end();
	}
};

TEST_F(FesimWire, KernelLearnsTheEngineAndAnswersItsEcho)
{
	start_fesim({"--slot", "3", "--echo", "4"});
	EXPECT_TRUE(wait_until(5000, [&] { return kernel_knows(16 + 3); })) << slurp(fe.log);
	EXPECT_TRUE(wait_until(5000, [&] { return fe.counter("echo_replies") >= 1; })) << slurp(fe.log);
	std::string s = fe.state();
	EXPECT_NE(s.find("  neighbours: 0x4\n"), std::string::npos) << s;
	EXPECT_NE(s.find("  re_addr: 0x4\n"), std::string::npos) << s;
	EXPECT_NE(s.find("  checksums_bad: 0\n"), std::string::npos) << s;
	EXPECT_EQ(fe.stop(), 0);
}

TEST_F(FesimWire, EngineAnswersTheKernelsEcho)
{
	start_fesim({"--tnp-version", "2"});
	ASSERT_TRUE(wait_until(5000, [&] { return kernel_knows(16); })) << slurp(fe.log);
	// The answer needs the engine to know the kernel too.
	ASSERT_TRUE(wait_until(5000, [&] { return fe.state().find("neighbours: 0x4\n") != std::string::npos; }));
	ASSERT_EQ(set_u32(c, "debug.tnptest.echo", 16), 0);
	EXPECT_TRUE(wait_until(2000, [&] {
		rx_counts r = {};
		return get(c, "debug.tnptest.rx", r) == 0 && r.echo_replies == 1;
	}));
	EXPECT_EQ(fe.counter("echoes_answered"), 1);
}

TEST_F(FesimWire, OpenToAPortWithoutListenerFails)
{
	// The kernel refuses the open; the engine sees the connection fail and
	// says so.
	start_fesim({"--index", "2", "--port", "1022", "-j"});
	EXPECT_TRUE(wait_until(10000, [&] { return slurp(fe.log).find("connection Closed") != std::string::npos; }))
	    << slurp(fe.log);
	EXPECT_NE(slurp(fe.log).find("connecting to 0x4 port 1022"), std::string::npos);
	EXPECT_EQ(fe.stop(), 0);
	std::string j = slurp(fe.dump);
	EXPECT_EQ(j.rfind("{\"summary\": {\"addr\": \"0x10\"", 0), 0u) << j;
	EXPECT_NE(j.find("\"peer_index\": 2"), std::string::npos) << j;
	EXPECT_NE(j.find("\"records\": [\n]"), std::string::npos) << j;
}

TEST(FesimTool, HelpListsItsOptions)
{
	program_run r = run_program(FESIM, {"--help"});
	EXPECT_EQ(r.status, 0);
	for (const char *o : {"--wire", "--peer", "--type", "--index", "--slot", "--no-ack", "--ack-delay",
		 "--reconnect", "--dump", "--json"})
		EXPECT_NE(r.out.find(o), std::string::npos) << o;
}

TEST(FesimTool, BadOptionsAreUsageErrors)
{
	std::vector<std::vector<std::string>> bad = {
		{},
		{"--wire", "/tmp/x"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--class", "3"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--tnp-version", "0"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--index", "-1"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--mac", "01:00:00:00:00:01"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--addr", "0"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--mtu", "20"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "stray"},
		{"--wire", "/tmp/x", "--peer", "/tmp/y", "--bogus"},
	};
	for (auto &a : bad) {
		program_run r = run_program(FESIM, a, -1, 0, 5000);
		std::string all;
		for (auto &s : a)
			all += s + " ";
		EXPECT_EQ(r.status, 2) << all << r.err;
	}
}

} // namespace
