// Block copies and fills at every alignment: each result is checked byte
// by byte against what a plain byte loop gives, guard bytes included.
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

namespace {

constexpr size_t AREA = 512;
constexpr int FILLS[] = {0, 0xa5, 0x100 + 7};
constexpr size_t LENS[] = {0, 1, 7, 8, 9, 15, 31, 32, 33, 63, 64, 100, 257, 300};

void fill_pattern(unsigned char *p, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (unsigned char)(i * 37 + seed * 11 + 1);
}

// What a byte-at-a-time move leaves (a temporary copy makes overlaps safe).
void model_move(unsigned char *area, size_t dst, size_t src, size_t n)
{
	static unsigned char tmp[5 * 4096];
	for (size_t i = 0; i < n; i++)
		tmp[i] = area[src + i];
	for (size_t i = 0; i < n; i++)
		area[dst + i] = tmp[i];
}

} // namespace

KTEST(StringCopy, MemcpyEveryAlignment)
{
	static unsigned char src[AREA], dst[AREA], want[AREA];
	fill_pattern(src, AREA, 1);
	for (size_t so = 0; so < 8; so++)
		for (size_t doff = 0; doff < 8; doff++)
			for (size_t n : LENS) {
				fill_pattern(dst, AREA, 2);
				fill_pattern(want, AREA, 2);
				for (size_t i = 0; i < n; i++)
					want[doff + 16 + i] = src[so + i];
				void *r = memcpy(dst + doff + 16, src + so, n);
				KT_ASSERT_TRUE(r == dst + doff + 16);
				KT_ASSERT_EQ(memcmp(dst, want, AREA), 0);
			}
}

// Overlapping moves both ways, by small and large distances.
KTEST(StringCopy, MemmoveAndBcopyOverlapping)
{
	static unsigned char area[AREA], want[AREA];
	const long dists[] = {-40, -9, -8, -3, -1, 1, 3, 8, 9, 40};
	for (size_t base = 100; base < 108; base++)
		for (long d : dists)
			for (size_t n : LENS) {
				fill_pattern(area, AREA, 3);
				fill_pattern(want, AREA, 3);
				size_t dst = (size_t)((long)base + d);
				model_move(want, dst, base, n);
				if (d & 1)
					bcopy(area + base, area + dst, n);
				else
					KT_ASSERT_TRUE(memmove(area + dst, area + base, n) == area + dst);
				KT_ASSERT_EQ(memcmp(area, want, AREA), 0);
			}
}

KTEST(StringCopy, MemsetAndBzeroEveryAlignment)
{
	static unsigned char area[AREA], want[AREA];
	for (size_t off = 0; off < 8; off++)
		for (size_t n : LENS)
			for (int c : FILLS) {
				fill_pattern(area, AREA, 4);
				fill_pattern(want, AREA, 4);
				for (size_t i = 0; i < n; i++)
					want[16 + off + i] = (unsigned char)c;
				if (c == 0 && (n & 1))
					bzero(area + 16 + off, n);
				else
					KT_ASSERT_TRUE(memset(area + 16 + off, c, n) == area + 16 + off);
				KT_ASSERT_EQ(memcmp(area, want, AREA), 0);
			}
}

// Large copies whichever way the destination lies from the source within
// a page (the block copy takes different roads by that distance), and a
// forward move over itself by a small distance.
KTEST(StringCopy, LargeCopiesAtEveryDistanceWithinAPage)
{
	constexpr size_t BIG = 5 * 4096;
	static unsigned char area[BIG], want[BIG];
	const size_t dists[] = {0, 1, 7, 8, 33, 63, 64, 65, 200, 4095};
	const size_t lens[] = {128, 129, 1000, 4099};
	for (size_t k : dists)
		for (size_t n : lens)
			for (size_t base = 0; base < 8; base += 5) {
				fill_pattern(area, BIG, 5);
				fill_pattern(want, BIG, 5);
				size_t dst = base + 2 * 4096 + k;
				model_move(want, dst, base, n);
				KT_ASSERT_TRUE(memcpy(area + dst, area + base, n) == area + dst);
				KT_ASSERT_EQ(memcmp(area, want, BIG), 0);
			}
	const size_t near[] = {1, 9, 63};
	for (size_t k : near) {
		fill_pattern(area, BIG, 6);
		fill_pattern(want, BIG, 6);
		model_move(want, 100, 100 + k, 4099);
		memmove(area + 100, area + 100 + k, 4099);
		KT_ASSERT_EQ(memcmp(area, want, BIG), 0);
	}
}
