// A bundle's own configuration items, sent by a daemon with
// build/tools/rtsock to the board's kernel: its option opcodes land in the
// bundle's option block and in its members' Ethernet options, a member
// joining later takes the bundle's and loses them when it leaves; the
// bundle's report gives the block back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"

namespace {

struct AeCfgFesim : ::testing::Test, fesime2e::wired_kernel {
	AeCfgFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online(), "");
	}
	int rtsock(std::vector<std::string> args, std::string *out = nullptr) { return rtsock_tool(std::move(args), out); }
	void must(std::vector<std::string> cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
	}
	// The hex text after key in a device's get, or "".
	std::string field(const std::string &dev, const std::string &key)
	{
		std::string out;
		EXPECT_EQ(rtsock({"device", "get", dev}, &out), 0) << out;
		size_t at = out.find(" " + key + " ");
		if (at == std::string::npos)
			return "";
		at += key.size() + 2;
		return out.substr(at, out.find_first_of(" \n", at) - at);
	}
	// Byte i of a hex text (-1 past its end); a block not printed is all zero.
	static int byte_at(const std::string &hex, size_t i)
	{
		if (hex.empty())
			return 0;
		return hex.size() < 2 * i + 2 ? -1 : (int)strtol(hex.substr(2 * i, 2).c_str(), nullptr, 16);
	}
	void member(const std::string &dev)
	{
		must({"device", "add", dev, "lladdr", "00:00:5e:00:53:04", "link", "up"});
		must({"unit", "add", dev, "0"});
	}
};

// Opcodes set their own bytes of the block and, where they have one, the
// member's byte; an unknown opcode does not stop the ones after it.
TEST_F(AeCfgFesim, OptionOpcodesReachTheBundleAndItsMembers)
{
	must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
	must({"unit", "add", "ae0", "0"});
	member("ge-0/0/1");
	must({"family", "add", "ge-0/0/1", "0", "45", "bundle", "ae0.0"});
	must({"device", "change", "ae0", "opts", "126=5,999=1,305=9,127=7,206=3,110=1"});
	const std::string ae = field("ae0", "ae-options");
	ASSERT_EQ(ae.size(), 96u) << ae;
	const struct {
		size_t at;
		int v;
	} bundle[] = { { 42, 5 }, { 43, 7 }, { 44, 3 }, { 4, 1 }, { 0, 0 }, { 5, 0 } };
	for (const auto &b : bundle)
		EXPECT_EQ(byte_at(ae, b.at), b.v) << "bundle byte " << b.at << ": " << ae;
	const std::string ge = field("ge-0/0/1", "ge-options");
	EXPECT_EQ(byte_at(ge, 64), 5) << ge;
	EXPECT_EQ(byte_at(ge, 65), 7) << ge;
	EXPECT_EQ(byte_at(ge, 11), 1) << ge;   // the STP enable
}

// A member that joins takes the bundle's options, and leaves without them.
TEST_F(AeCfgFesim, AJoiningMemberTakesTheBundlesOptionsAndLeavesWithout)
{
	must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
	must({"unit", "add", "ae0", "0"});
	must({"device", "change", "ae0", "opts", "115=3,116=4,117=2,111=6,122=8"});
	member("ge-0/0/2");
	std::string ge = field("ge-0/0/2", "ge-options");
	EXPECT_EQ(byte_at(ge, 12), 0) << ge;
	must({"family", "add", "ge-0/0/2", "0", "45", "bundle", "ae0.0"});
	ge = field("ge-0/0/2", "ge-options");
	const struct {
		size_t at;
		int v;
	} taken[] = { { 12, 3 }, { 13, 4 }, { 14, 2 }, { 15, 6 }, { 60, 8 } };
	for (const auto &t : taken)
		EXPECT_EQ(byte_at(ge, t.at), t.v) << "member byte " << t.at << ": " << ge;
	must({"family", "delete", "ge-0/0/2", "0", "45"});
	ge = field("ge-0/0/2", "ge-options");
	for (size_t at = 11; at <= 15; at++)
		EXPECT_EQ(byte_at(ge, at), 0) << "member byte " << at << ": " << ge;
	// byte 60 is not the bundle's to clear
	EXPECT_EQ(byte_at(ge, 60), 8) << ge;
}

// A point change sets only the opcodes a point change may carry, the
// members' bytes with them.
TEST_F(AeCfgFesim, APointChangeSetsItsOpcodesOnly)
{
	must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
	must({"unit", "add", "ae0", "0"});
	member("ge-0/0/1");
	must({"family", "add", "ge-0/0/1", "0", "45", "bundle", "ae0.0"});
	must({"device", "change", "ae0", "pointchange", "opts", "126=4,102=9,115=2"});
	const std::string ae = field("ae0", "ae-options");
	EXPECT_EQ(byte_at(ae, 42), 4) << ae;
	EXPECT_EQ(byte_at(ae, 5), 2) << ae;
	EXPECT_EQ(byte_at(ae, 1), 0) << ae;
	const std::string ge = field("ge-0/0/1", "ge-options");
	EXPECT_EQ(byte_at(ge, 64), 4) << ge;
	EXPECT_EQ(byte_at(ge, 12), 2) << ge;
}

// A multichassis unit's forwarding options reach the engine after its
// colour, in network order.
TEST_F(AeCfgFesim, AMultichassisUnitsForwardingOptionsReachTheEngine)
{
	must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
	must({"unit", "add", "ae0", "0"});
	must({"device", "change", "ae0", "tlv", "280:000000000201" + std::string(28, '0')});
	std::string out;
	ASSERT_EQ(rtsock({"unit", "get", "ae0", "0"}, &out), 0) << out;
	size_t at = out.find(" index ");
	ASSERT_NE(at, std::string::npos) << out;
	const long unit = strtol(out.c_str() + at + 7, nullptr, 0);
	// stateful, load balancing 2, rebalance 10 (host order)
	must({"unit", "change", "ae0", "0", "tlv", "352:01020a00"});
	fesime2e::body want(8);
	want.u32(0, (uint32_t)unit);
	want.u8(4, 1);
	want.u8(5, 2);
	want.u16(6, 10);
	EXPECT_TRUE(fesime2e::until_ms(10000, [&] {
		for (const std::string &l : fesime2e::lines_with(fe.state(), {"3/248 "}))
			if (fesime2e::hex_field(l) == want.hex())
				return true;
		return false;
	})) << fe.state();
}

// The bundle's tag protocol identifiers land in its block at 8.
TEST_F(AeCfgFesim, TheBundlesTagProtocolIdentifiersAreKept)
{
	must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
	std::string tpids = "0081a888";
	tpids += std::string(64 - tpids.size(), '0');
	must({"device", "change", "ae0", "tlv", "106:" + tpids});
	const std::string ae = field("ae0", "ae-options");
	EXPECT_EQ(ae.substr(16, 64), tpids) << ae;
}

// The bundle's autoconfiguration block is reported back and handed to
// every member, those joining later among them; a block with no section
// clears the members' copies.
TEST_F(AeCfgFesim, TheAutoconfigurationBlockReachesEveryMember)
{
	must({"device", "add", "ae0", "porttype", "29", "fpc", "255", "lladdr", "00:00:5e:00:53:10"});
	must({"unit", "add", "ae0", "0"});
	member("ge-0/0/1");
	member("ge-0/0/2");
	must({"family", "add", "ge-0/0/1", "0", "45", "bundle", "ae0.0"});
	must({"device", "change", "ae0", "autoconf", "v5:100-199,300-310"});
	const std::string ac = field("ae0", "autoconf");
	ASSERT_FALSE(ac.empty());
	EXPECT_EQ(field("ge-0/0/1", "autoconf"), ac);
	EXPECT_EQ(field("ge-0/0/2", "autoconf"), "");
	must({"family", "add", "ge-0/0/2", "0", "45", "bundle", "ae0.0"});
	EXPECT_EQ(field("ge-0/0/2", "autoconf"), ac);
	must({"device", "change", "ae0", "autoconf", "none"});
	EXPECT_EQ(field("ae0", "autoconf"), "");
	for (const char *m : {"ge-0/0/1", "ge-0/0/2"})
		EXPECT_EQ(field(m, "autoconf"), "") << m;
}

} // namespace
