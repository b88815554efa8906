// Sampling instances on build/kernel reach a simulated engine as peer
// messages of type 13: the add and the change carry the configuration and
// its lists byte for byte, the delete the fixed part alone with the counts
// the instance had.
#include "sys/netpfe/feat/sample_pfe_wire.h"
#include "tests/e2e/fesim_process.h"

namespace {

using namespace fesime2e;

struct SamplingFesim : ::testing::Test, wired_kernel {
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		start_fesim({"--engines", "1"});
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] { return online_engines(s = fe.state()) == 1; })) << s << slurp(fe.log);
	}
	// The engine's sampling messages of a subtype once it holds n of them.
	std::vector<std::string> wait_for(int subtype, size_t n)
	{
		std::vector<std::string> v;
		const std::string tag = " 13/" + std::to_string(subtype) + " ";
		until_ms(10000, [&] { return (v = lines_with(fe.state(), {tag})).size() >= n; });
		return v;
	}
	// The body the engine should hold: the fixed part, then the lists.
	static std::string expected(uint16_t rate, uint16_t pps, const std::vector<uint32_t> &in_units,
	    const std::vector<uint16_t> &out_vlans, bool del)
	{
		using B = sample_pfe_body;
		const size_t extra = del ? 0 : 4 * in_units.size() + 2 * out_vlans.size();
		body b(sizeof(B) + extra);
		b.u16(offsetof(B, rate), rate);
		b.u16(offsetof(B, pps), pps);
		b.u8(offsetof(B, class_id), 2);
		b.u16(offsetof(B, proto), 1);
		b.u16(offsetof(B, inst_id), 1);
		const char name[] = "&global_instance";
		for (size_t i = 0; i + 1 < sizeof(name); i++)
			b.u8(offsetof(B, name_a) + i, (uint8_t)name[i]);
		b.u32(offsetof(B, list_count) + 4 * SAMPLE_INGR_IFL, (uint32_t)in_units.size());
		b.u32(offsetof(B, list_count) + 4 * SAMPLE_EGR_VLAN, (uint32_t)out_vlans.size());
		b.u32(offsetof(B, erspan_dest), 0x0a000001);
		b.u32(offsetof(B, erspan_src), 0x0a000002);
		size_t at = sizeof(B);
		for (size_t i = 0; !del && i < in_units.size(); i++, at += 4)
			b.u32(at, in_units[i]);
		for (size_t i = 0; !del && i < out_vlans.size(); i++, at += 2)
			b.u16(at, out_vlans[i]);
		return b.hex();
	}
};

TEST_F(SamplingFesim, AddChangeAndDeleteReachTheEngineByteForByte)
{
	std::string out;
	const std::vector<std::string> key = {"sample", "add", "1", "2", "1"};
	auto words = [&](const char *op, std::vector<std::string> rest) {
		std::vector<std::string> w = key;
		w[1] = op;
		w.insert(w.end(), rest.begin(), rest.end());
		return w;
	};
	const std::vector<std::string> common = {"name", "&global_instance", "erspan", "0x0a000001", "0x0a000002"};
	auto with = [&](std::vector<std::string> v) {
		v.insert(v.end(), common.begin(), common.end());
		return v;
	};
	ASSERT_EQ(rtsock_tool(words("add", with({"rate", "100", "in-unit", "70", "in-unit", "71", "in-unit", "72",
					    "out-vlan", "5", "out-vlan", "6"})), &out), 0) << out;
	auto add = wait_for(SAMPLE_PFE_ADD, 1);
	ASSERT_EQ(add.size(), 1u) << fe.state();
	EXPECT_NE(add[0].find(" len 2512"), std::string::npos) << add[0];
	EXPECT_EQ(hex_field(add[0]), expected(100, 0, {70, 71, 72}, {5, 6}, false)) << add[0];
	// An add of the active instance is a change to the engine.
	ASSERT_EQ(rtsock_tool(words("add", with({"rate", "200", "pps", "7", "in-unit", "70"})), &out), 0) << out;
	auto chg = wait_for(SAMPLE_PFE_CHANGE, 1);
	ASSERT_EQ(chg.size(), 1u) << fe.state();
	EXPECT_EQ(hex_field(chg[0]), expected(200, 7, {70}, {}, false)) << chg[0];
	// The delete: the fixed part of what the delete said, lists counted only.
	ASSERT_EQ(rtsock_tool(words("delete", with({"rate", "200", "pps", "7", "in-unit", "70", "in-unit", "71"})), &out),
	    0) << out;
	auto del = wait_for(SAMPLE_PFE_DELETE, 1);
	ASSERT_EQ(del.size(), 1u) << fe.state();
	EXPECT_NE(del[0].find(" len 2496"), std::string::npos) << del[0];
	EXPECT_EQ(hex_field(del[0]), expected(200, 7, {70, 71}, {}, true)) << del[0];
	EXPECT_EQ(lines_with(fe.state(), {" 13/1 "}).size(), 1u);
}

} // namespace
