// Traffic-monitoring instances on build/kernel reach a simulated engine as
// peer messages of type 19, byte for byte: an instance of an output unit
// that exists is added, changed and deleted; one whose unit comes later is
// sent as a change once the unit is there, and as a delete with the indexes
// the engine knows when the unit goes. A state clear reaches the engine as
// its 16-byte request with the clear's slot.
#include "sys/netrtsock/sample/rtsock_monitor_wire.h"
#include "tests/e2e/fesim_process.h"

namespace {

using namespace fesime2e;

struct MonitoringFesim : ::testing::Test, wired_kernel {
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		start_fesim({"--engines", "1"});
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] { return online_engines(s = fe.state()) == 1; })) << s << slurp(fe.log);
		std::string out;
		// A monitoring-services device on the engine's card.
		ASSERT_EQ(rtsock_tool({"device", "add", "ge-0/0/1", "media", "19", "fpc", "0", "link", "up"}, &out), 0)
		    << out;
	}
	// The engine's monitoring messages of a subtype once it holds n of them.
	std::vector<std::string> wait_for(int subtype, size_t n)
	{
		std::vector<std::string> v;
		const std::string tag = " 19/" + std::to_string(subtype) + " ";
		until_ms(10000, [&] { return (v = lines_with(fe.state(), {tag})).size() >= n; });
		return v;
	}
	long index_of(const std::vector<std::string> &words)
	{
		std::string out;
		return rtsock_tool(words, &out) == 0 ? std::stol(tool_word(out, "index")) : -1;
	}
	// The configuration the engine should hold for the instance the test
	// adds (gi 5, at 6, one 32-bit output mask, a 20-bit mask, "flows").
	static std::string expected(uint32_t ifd, uint32_t ifl, uint16_t gi)
	{
		using B = mon_cfg_body;
		body b(sizeof(B));
		b.u32(offsetof(B, ifd_index), ifd);
		b.u32(offsetof(B, ifl_index), ifl);
		b.u32(offsetof(B, key32), 9);
		const char text[] = "flows";
		for (size_t i = 0; i + 1 < sizeof(text); i++)
			b.u8(offsetof(B, text) + i, (uint8_t)text[i]);
		b.u32(offsetof(B, bitstr), 0xfff00000);
		b.u16(offsetof(B, bitstr_len), 20);
		b.u16(offsetof(B, gi), gi);
		b.u16(offsetof(B, at), 6);
		b.u8(offsetof(B, et), 3);
		b.u8(offsetof(B, key8), 1);
		b.u32(offsetof(B, addr_count), 1);
		b.u32(offsetof(B, addr), 0x0a000001);
		b.u16(offsetof(B, addr_bits), 32);
		return b.hex();
	}
	static std::vector<std::string> instance(const char *op, const char *gi)
	{
		return {"monitoring", op, "ge-0/0/1", "3", "flags", "1", "key", "9", "gi", gi, "at", "6", "et", "3",
		    "out", "32:0a000001", "mask", "20:fff00000", "text", "flows"};
	}
};

TEST_F(MonitoringFesim, AnInstanceOfAnExistingUnitIsAddedChangedAndDeleted)
{
	std::string out;
	ASSERT_EQ(rtsock_tool({"unit", "add", "ge-0/0/1", "3"}, &out), 0) << out;
	const long ifd = index_of({"device", "get", "ge-0/0/1"}), ifl = index_of({"unit", "get", "ge-0/0/1", "3"});
	ASSERT_GT(ifd, 0);
	ASSERT_GT(ifl, 0);
	ASSERT_EQ(rtsock_tool(instance("add", "5"), &out), 0) << out;
	auto add = wait_for(MON_PFE_ADD, 1);
	ASSERT_EQ(add.size(), 1u) << fe.state();
	EXPECT_NE(add[0].find(" len 280"), std::string::npos) << add[0];
	EXPECT_EQ(hex_field(add[0]), expected((uint32_t)ifd, (uint32_t)ifl, 5)) << add[0];
	ASSERT_EQ(rtsock_tool({"monitoring", "get", "ge-0/0/1", "3", "flags", "1", "key", "9"}, &out), 0) << out;
	EXPECT_NE(out.find("get monitoring device ge-0/0/1 unit 3 flags 1 key 9 gi 5 at 6"), std::string::npos) << out;
	ASSERT_EQ(rtsock_tool(instance("change", "8"), &out), 0) << out;
	auto chg = wait_for(MON_PFE_CHANGE, 1);
	ASSERT_EQ(chg.size(), 1u) << fe.state();
	EXPECT_EQ(hex_field(chg[0]), expected((uint32_t)ifd, (uint32_t)ifl, 8)) << chg[0];
	ASSERT_EQ(rtsock_tool({"monitoring", "delete", "ge-0/0/1", "3", "flags", "1", "key", "9"}, &out), 0) << out;
	auto del = wait_for(MON_PFE_DELETE, 1);
	ASSERT_EQ(del.size(), 1u) << fe.state();
	EXPECT_EQ(hex_field(del[0]), expected((uint32_t)ifd, (uint32_t)ifl, 8)) << del[0];
	EXPECT_NE(rtsock_tool({"monitoring", "get", "ge-0/0/1", "3", "flags", "1", "key", "9"}, &out), 0) << out;
	EXPECT_EQ(lines_with(fe.state(), {" 19/1 "}).size(), 1u);
}

TEST_F(MonitoringFesim, TheEngineFollowsTheOutputUnit)
{
	std::string out;
	// No unit yet: nothing is sent.
	ASSERT_EQ(rtsock_tool(instance("add", "5"), &out), 0) << out;
	ASSERT_EQ(rtsock_tool({"unit", "add", "ge-0/0/1", "3"}, &out), 0) << out;
	const long ifd = index_of({"device", "get", "ge-0/0/1"}), ifl = index_of({"unit", "get", "ge-0/0/1", "3"});
	ASSERT_GT(ifl, 0);
	auto chg = wait_for(MON_PFE_CHANGE, 1);
	ASSERT_EQ(chg.size(), 1u) << fe.state();
	EXPECT_EQ(hex_field(chg[0]), expected((uint32_t)ifd, (uint32_t)ifl, 5)) << chg[0];
	EXPECT_TRUE(lines_with(fe.state(), {" 19/1 "}).empty());
	// The unit goes: a delete with the indexes the engine was given.
	ASSERT_EQ(rtsock_tool({"unit", "delete", "ge-0/0/1", "3"}, &out), 0) << out;
	auto del = wait_for(MON_PFE_DELETE, 1);
	ASSERT_EQ(del.size(), 1u) << fe.state();
	EXPECT_EQ(hex_field(del[0]), expected((uint32_t)ifd, (uint32_t)ifl, 5)) << del[0];

	// A clear of the device's monitoring state: slot 32, id 0.
	ASSERT_EQ(rtsock_tool({"monitoring", "state", "clear", "ge-0/0/1", "parts", "3", "word", "7"}, &out), 0) << out;
	auto clr = wait_for(MON_PFE_CLEAR, 1);
	ASSERT_EQ(clr.size(), 1u) << fe.state();
	body q(sizeof(mon_query_body));
	q.u32(offsetof(mon_query_body, req_word), 7);
	q.u32(offsetof(mon_query_body, ifd_index), (uint32_t)ifd);
	q.u32(offsetof(mon_query_body, parts), 3);
	q.u16(offsetof(mon_query_body, slot), MON_QUERY_SLOTS);
	EXPECT_EQ(hex_field(clr[0]), q.hex()) << clr[0];
}

} // namespace
