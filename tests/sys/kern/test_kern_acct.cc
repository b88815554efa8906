// The accounting record's compressed times: 1/64 s units, a base-8
// exponent over 13 bits of mantissa, rounded at the last bit shifted out.
#include "sys/acct.h"
#include "tests/ktest.h"

KTEST(KernAcct, CompressedValues)
{
	struct {
		uint64_t s, us;
		uint16_t want;
	} cases[] = {
		{ 0, 0, 0 },
		{ 0, 15624, 0 },                 // under one unit
		{ 0, 15625, 1 },
		{ 1, 0, 64 },
		{ 127, 984375, 8191 },           // 8,191 units: the largest plain mantissa
		{ 128, 0, 8192 + 1024 },         // 8,192 units: exponent 1, mantissa 1,024
		{ 128, 62500, 8192 + 1025 },     // 8,196: the 4 shifted out rounds up
		{ 128, 46875, 8192 + 1024 },     // 8,195: bit 2 clear, no rounding
		{ 1023, 984375, 2 * 8192 + 1024 },  // 65,535: 8,191 rounds over, one more shift
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(encode_comp_t(c.s, c.us), c.want);
}
