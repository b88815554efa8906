// Fabric multicast groups reach the simulated forwarding engines of
// build/kernel-ktestdom as the fabric token methods make, change and drop
// them: add, change and delete (major type 38), each body byte for byte.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

struct FmgrpFesim : NhFesim {
	int group(int op, uint16_t index) { return set_u32(c, "debug.rtsnh.fmgrp", (uint32_t)op << 16 | index); }
	std::vector<std::string> msgs(int e, int subtype)
	{
		return lines_with(engine_part(fe.state(), e), {" 38/" + std::to_string(subtype) + " "});
	}
	// Every engine gets one message of the subtype, with the body.
	void expect_at_engines(int subtype, const body &want)
	{
		for (int e = 0; e < 2; e++) {
			std::vector<std::string> v;
			EXPECT_TRUE(until_ms(10000, [&] { return !(v = msgs(e, subtype)).empty(); })) << engine_part(fe.state(), e);
			ASSERT_EQ(v.size(), 1u);
			EXPECT_EQ(hex_field(v[0]), want.hex()) << v[0];
		}
	}
};

TEST_F(FmgrpFesim, AddChangeDeleteAtEveryEngineByteForByte)
{
	ASSERT_EQ(group(1, 0x2a), 0);
	// The group, its three devices, its flags, the devices in its order:
	// 14 bytes, which the transport pads to 16.
	body add(16);
	add.u16(0, 0x2a);
	add.u16(2, 3);
	add.u32(4, 1);
	add.u16(8, 3), add.u16(10, 1), add.u16(12, 2);
	expect_at_engines(1, add);
	// A second group with the same index is refused and sends nothing.
	EXPECT_NE(group(1, 0x2a), 0);

	ASSERT_EQ(group(2, 0x2a), 0);
	body chg(12);
	chg.u16(0, 0x2a);
	chg.u16(2, 2);
	chg.u16(8, 4), chg.u16(10, 5);
	expect_at_engines(3, chg);

	ASSERT_EQ(group(3, 0x2a), 0);
	body del(8);
	del.u16(0, 0x2a);
	expect_at_engines(2, del);
	for (int e = 0; e < 2; e++) {
		std::string part = engine_part(fe.state(), e);
		auto a = msgs(e, 1), c = msgs(e, 3), d = msgs(e, 2);
		ASSERT_TRUE(!a.empty() && !c.empty() && !d.empty()) << part;
		EXPECT_LT(part.find(a[0]), part.find(c[0])) << part;
		EXPECT_LT(part.find(c[0]), part.find(d[0])) << part;
	}
	// Gone: a second delete finds nothing.
	EXPECT_NE(group(3, 0x2a), 0);
}

} // namespace
