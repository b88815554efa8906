// build/tools/sysctl on a running kernel: the structured nodes it knows by
// name, numbers of opaque runs, and the nodes' descriptions.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"

namespace {

const std::string SYSCTL = std::string(BUILD_DIR) + "/tools/sysctl";

class SysctlToolNodes : public ::testing::Test {
protected:
	temp_dir wires;
	kernel_session k{ KERNEL_BIN, { "--ether", "ge-0/0/0=wire:" + wires.path + "/p0" } };
	program_run sysctl(std::vector<std::string> args)
	{
		args.insert(args.begin(), { "--socket", k.sock });
		return run_program(SYSCTL, args, -1, 0, 60000);
	}
};

TEST_F(SysctlToolNodes, ControllerCountersAndNeighboursReadAsNumbers)
{
	program_run s = sysctl({ "hw.simeth.stats" });
	ASSERT_EQ(s.status, 0) << s.err;
	static const std::regex counters(
	    "hw\\.simeth\\.stats: simeth0: in \\d+ dropped-in \\d+ bad-in \\d+ out \\d+ dropped-out \\d+\n");
	EXPECT_TRUE(std::regex_match(s.out, counters)) << s.out;
	s = sysctl({ "-n", "hw.simeth.stats" });
	EXPECT_EQ(s.out.rfind("simeth0: in ", 0), 0u) << s.out;
	// The bytes stay available.
	s = sysctl({ "-x", "hw.simeth.stats" });
	EXPECT_EQ(s.out.rfind("hw.simeth.stats: Format:Q Length:40 Dump:0x", 0), 0u) << s.out;
	// No neighbour yet: the table's empty slots are not addresses.
	s = sysctl({ "net.tnp.neighbors" });
	ASSERT_EQ(s.status, 0) << s.err;
	static const std::regex addresses("net\\.tnp\\.neighbors: ?(\\d+ ?)*\n");
	EXPECT_TRUE(std::regex_match(s.out, addresses)) << s.out;
	EXPECT_EQ(s.out.find(" 0 "), std::string::npos) << s.out;
}

TEST_F(SysctlToolNodes, DescriptionsInsteadOfValues)
{
	struct described {
		const char *node, *line;
	} cases[] = {
		{ "hw.simeth.stats", "hw.simeth.stats: Per controller: frames in, dropped in, bad in, out, dropped out\n" },
		{ "hw.simeth.count", "hw.simeth.count: Controllers attached\n" },
		{ "net.tnp.neighbors", "net.tnp.neighbors: TNP neighbors\n" },
	};
	for (const described &c : cases) {
		program_run s = sysctl({ "-d", c.node });
		EXPECT_EQ(s.status, 0) << c.node << ": " << s.err;
		EXPECT_EQ(s.out, c.line);
	}
	// A node below: each leaf's description.
	program_run all = sysctl({ "-d", "hw.simeth" });
	EXPECT_NE(all.out.find("hw.simeth.count: Controllers attached\n"), std::string::npos) << all.out;
	EXPECT_EQ(sysctl({ "-dn", "hw.simeth.count" }).out, "Controllers attached\n");
}

} // namespace

namespace {

TEST_F(SysctlToolNodes, TokenCountsReadAsTwoLines)
{
	program_run s = sysctl({ "-n", "debug.token_dump" });
	ASSERT_EQ(s.status, 0) << s.err;
	static const std::regex lines("\nTotal nexthop token count     : -?\\d+\nTunnel nexthop token count    : -?\\d+\n\n?");
	EXPECT_TRUE(std::regex_match(s.out, lines)) << s.out;
	EXPECT_EQ(sysctl({ "-dn", "debug.token_dump" }).out, "Dump hw token utilization\n");
}

} // namespace

namespace {

// The host's identity is set and read back by name; the system's fixed
// names and the memory sizes agree with each other.
TEST_F(SysctlToolNodes, HostIdentityAndMachineNodes)
{
	program_run s = sysctl({ "kern.hostname=sw1.example.net" });
	ASSERT_EQ(s.status, 0) << s.err;
	EXPECT_EQ(s.out, "kern.hostname:  -> sw1.example.net\n");
	EXPECT_EQ(sysctl({ "-n", "kern.hostname" }).out, "sw1.example.net\n");
	// A name of 256 characters leaves no room for its NUL.
	s = sysctl({ "kern.domainname=" + std::string(256, 'd') });
	EXPECT_NE(s.status, 0);
	EXPECT_NE(s.err.find("Invalid argument"), std::string::npos) << s.err;
	EXPECT_EQ(sysctl({ "-n", "kern.domainname" }).out, "\n");
	s = sysctl({ "-n", "kern.domainname=" + std::string(255, 'd') });
	EXPECT_EQ(s.status, 0) << s.err;
	EXPECT_EQ(s.out, std::string(255, 'd') + "\n");
	EXPECT_EQ(sysctl({ "-n", "kern.hostid=3735928559" }).out, "3735928559\n");
	s = sysctl({ "hw.physmem=1" });
	EXPECT_NE(s.status, 0);
	EXPECT_NE(s.err.find("read only"), std::string::npos) << s.err;

	struct fixed {
		const char *node, *value;
	} cases[] = {
		{ "kern.ostype", "TALVO" }, { "kern.ident", "CORVANT-ZT" }, { "kern.osreldate", "601000" },
		{ "kern.argmax", "65536" }, { "kern.ngroups", "16" }, { "kern.iov_max", "1024" },
		{ "kern.bootfile", "/kernel" }, { "hw.machine", "arm" }, { "hw.machine_arch", "arm" },
		{ "hw.byteorder", "1234" }, { "hw.pagesize", "4096" },
	};
	for (const fixed &c : cases)
		EXPECT_EQ(sysctl({ "-n", c.node }).out, std::string(c.value) + "\n") << c.node;
	EXPECT_EQ(sysctl({ "-dn", "kern.hostname" }).out, "Hostname\n");
	EXPECT_EQ(sysctl({ "-dn", "hw.machine_arch" }).out, "System architecture\n");

	auto number = [&](const char *node) {
		program_run r = sysctl({ "-n", node });
		EXPECT_EQ(r.status, 0) << node << ": " << r.err;
		return std::stoull(r.out);
	};
	uint64_t physmem = number("hw.physmem"), realmem = number("hw.realmem"), usermem = number("hw.usermem");
	uint64_t pages = number("hw.availpages");
	EXPECT_GT(physmem, 0u);
	EXPECT_EQ(physmem % 4096, 0u);
	EXPECT_LE(physmem, realmem);
	EXPECT_LT(usermem, pages * 4096);
	EXPECT_GE(number("hw.ncpu"), 1u);
	EXPECT_GT(number("hw.512bmem"), 0u);
}

} // namespace
