// Port block transfers against memory standing in for the registers: a
// register read gives the word there, a write leaves the last value.
#include <initializer_list>

#include "machine/blockio.h"
#include "sys/libkern.h"
#include "tests/ktest.h"

KTEST(BlockIo, HalfwordsInAndOut)
{
	alignas(4) uint32_t regs[2] = {0xaaaabbbbu, 0xccccdddd};
	uintptr_t port = (uintptr_t)regs;
	// Odd count: each read stores its low halfword.
	alignas(4) uint8_t d[16];
	memset(d, 0xee, sizeof(d));
	insw(port, d, 3);
	static const uint8_t odd[] = {0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xee};
	KT_EXPECT_EQ(memcmp(d, odd, sizeof(odd)), 0);
	// Unaligned destination: the same, byte by byte.
	memset(d, 0xee, sizeof(d));
	insw(port, d + 1, 2);
	KT_EXPECT_EQ(d[0], 0xee);
	KT_EXPECT_EQ(d[1], 0xbb);
	KT_EXPECT_EQ(d[4], 0xbb);
	KT_EXPECT_EQ(d[5], 0xee);
	// Even and aligned: a word a pair, the read at port + 2 its low half.
	memset(d, 0xee, sizeof(d));
	insw(port, d, 4);
	uint32_t w[2];
	memcpy(w, d, 8);
	KT_EXPECT_EQ(w[0], 0xbbbbaaaau);
	KT_EXPECT_EQ(w[1], 0xbbbbaaaau);
	KT_EXPECT_EQ(d[8], 0xee);
	// Nothing for a count of 0 or less.
	memset(d, 0xee, sizeof(d));
	insw(port, d, 0);
	insw(port, d, -2);
	insw16(port, d, -8);
	KT_EXPECT_EQ(d[0], 0xee);

	// Out: each halfword in both halves of the register's word.
	alignas(4) const uint16_t src[4] = {0x1234, 0x5678, 0x9abc, 0xdef0};
	outsw(port, src, 1);
	KT_EXPECT_EQ(regs[0], 0x12341234u);
	outsw(port, src, 2);
	KT_EXPECT_EQ(regs[0], 0x56785678u);
	outsw(port, (const uint8_t *)src + 1, 1);     // unaligned: bytes 0x12, 0x78
	KT_EXPECT_EQ(regs[0], 0x78127812u);
	regs[0] = 0;
	outsw(port, src, 0);
	outsw16(port, src, -1);
	KT_EXPECT_EQ(regs[0], 0u);
	outsw16(port, src, 3);                         // not a multiple of 8: outsw's
	KT_EXPECT_EQ(regs[0], 0x9abc9abcu);
}

KTEST(BlockIo, BytesAndEightRegisterBlocks)
{
	alignas(4) uint32_t reg = 0x5a;
	alignas(4) uint8_t d[12];
	memset(d, 0, sizeof(d));
	read_multi_1((uintptr_t)&reg, d + 1, 9);
	for (int i = 1; i < 10; i++)
		KT_EXPECT_EQ(d[i], 0x5a);
	KT_EXPECT_EQ(d[0], 0);
	KT_EXPECT_EQ(d[10], 0);
	const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7};
	write_multi_1((uintptr_t)&reg, bytes, 7);
	KT_EXPECT_EQ(reg & 0xff, 7u);

	// Eight registers, the low halfword of each: blocks of 8, 4, 2 and 1.
	alignas(4) uint32_t regs[8];
	for (int i = 0; i < 8; i++)
		regs[i] = 0xffff0000u | (uint32_t)(0x100 * i + i);
	for (int count : {15, 8, 3, 1}) {
		alignas(4) uint16_t h[16];
		memset(h, 0xee, sizeof(h));
		inswm8((uintptr_t)regs, h, count);
		int at = 0;
		for (int n = 8; n >= 1; n /= 2) {
			int left = count - at;
			int blocks = n == 8 ? left / 8 : (left >= n ? 1 : 0);
			for (int b = 0; b < blocks; b++)
				for (int i = 0; i < n; i++, at++)
					KT_EXPECT_EQ(h[at], (uint16_t)(0x100 * i + i));
		}
		KT_EXPECT_EQ(at, count);
		KT_EXPECT_EQ(h[count], 0xeeee);
	}
	alignas(4) const uint16_t out[7] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
	memset(regs, 0, sizeof(regs));
	outswm8((uintptr_t)regs, out, 7);
	// 4, then 2, then 1: the last block writes the first register.
	KT_EXPECT_EQ(regs[0], 0x77u);
	KT_EXPECT_EQ(regs[1], 0x66u);
	KT_EXPECT_EQ(regs[3], 0x44u);
	KT_EXPECT_EQ(regs[4], 0u);
}
