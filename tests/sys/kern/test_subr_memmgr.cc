// The memory managers: what a string occupies, slots shared in a page, the
// read cookie's life, the quota's refusal and the retained pages' limit.
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mem_mgr.h"
#include "tests/ktest.h"
#include "vm/vm_map.h"
#include "vm/vm_object.h"
#include "vm/vm_pager.h"
#include <initializer_list>

namespace {

int count(const struct phys_page_list *l)
{
	int n = 0;
	struct phys_page_info *pi;
	LIST_FOREACH(pi, l, link)
		n++;
	return n;
}

// A string of len bytes that differs at every offset.
uint8_t *pattern(uint32_t len, uint8_t seed)
{
	auto *p = static_cast<uint8_t *>(malloc(len, M_TEMP, M_WAITOK));
	for (uint32_t i = 0; i < len; i++)
		p[i] = (uint8_t)(i * 7 + i / 251 + seed);
	return p;
}

} // namespace

KTEST(MemMgr, WhatAStringOccupies)
{
	struct {
		uint32_t len, phys, dflt;
	} cases[] = {
		{0, 0, 0}, {1, 64, 1}, {64, 64, 64}, {65, 128, 65}, {1312, 1312, 1312}, {1313, 2048, 1313},
		{2049, 4096, 2049}, {4096, 4096, 4096}, {5000, 5120, 5000}, {8193, 8256, 8193},
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(phys_mem_mgr.size(c.len), c.phys);
		KT_EXPECT_EQ(default_mem_mgr.size(c.len), c.dflt);
	}
	KT_EXPECT_EQ(mem_mgr_table[0], &default_mem_mgr);
	KT_EXPECT_EQ(mem_mgr_table[1], &phys_mem_mgr);
	KT_ASSERT_NE(phys_mem_allocator, nullptr);
	KT_EXPECT_EQ(phys_mem_allocator->type, OBJT_PHYS);
}

KTEST(MemMgr, AStringReadsBackWholeOrByItsPieces)
{
	uint8_t *src = pattern(5000, 3);
	void *h = nullptr;
	KT_ASSERT_EQ(phys_mem_mgr.write(src, &h, 5000, M_TEMP), 0);
	KT_ASSERT_NE(h, nullptr);
	// One whole page and a 1024-byte slot.
	KT_EXPECT_EQ(count(&page_array[7].full), 1);
	KT_EXPECT_EQ(count(&page_array[4].partial), 1);
	uint8_t *back = static_cast<uint8_t *>(malloc(5000, M_TEMP, M_WAITOK | M_ZERO));
	uintptr_t ck = phys_mem_mgr.read_init(h);
	KT_ASSERT_NE(ck, 0u);
	KT_EXPECT_EQ(phys_mem_mgr.read(&ck, back, 5000), 0);
	KT_EXPECT_EQ(ck, 0u);     // used up with the last piece
	KT_EXPECT_EQ(memcmp(back, src, 5000), 0);
	// The first page alone keeps the cookie at the second piece.
	memset(back, 0, 5000);
	ck = phys_mem_mgr.read_init(h);
	KT_EXPECT_EQ(phys_mem_mgr.read(&ck, back, 4096), 0);
	KT_ASSERT_NE(ck, 0u);
	KT_EXPECT_EQ(phys_mem_mgr.read(&ck, back + 4096, 904), 0);
	KT_EXPECT_EQ(ck, 0u);
	KT_EXPECT_EQ(memcmp(back, src, 5000), 0);
	// Refusals: no destination, no length, no cookie.
	ck = phys_mem_mgr.read_init(h);
	KT_EXPECT_EQ(phys_mem_mgr.read(&ck, nullptr, 10), EINVAL);
	KT_EXPECT_EQ(phys_mem_mgr.read(&ck, back, 0), EINVAL);
	uintptr_t none = 0;
	KT_EXPECT_EQ(phys_mem_mgr.read(&none, back, 10), EINVAL);
	KT_EXPECT_EQ(phys_mem_mgr.read(&ck, back, 5000), 0);
	KT_EXPECT_EQ(phys_mem_mgr.read_init(nullptr), 0u);

	uint32_t retained = phys_mem_retained;
	KT_EXPECT_EQ(phys_mem_mgr.del(h, 5000, M_TEMP, &phys_mem_mgr), 0);
	KT_EXPECT_EQ(phys_mem_retained, retained + 2);
	KT_EXPECT_EQ(count(&page_array[7].full), 0);
	KT_EXPECT_EQ(count(&page_array[4].partial), 0);
	KT_EXPECT_EQ(phys_mem_mgr.del(nullptr, 5000, M_TEMP, &phys_mem_mgr), -1);
	// Nothing to store: no handle.
	h = src;
	KT_EXPECT_EQ(phys_mem_mgr.write(src, &h, 0, M_TEMP), 0);
	KT_EXPECT_EQ(h, nullptr);
	KT_EXPECT_EQ(phys_mem_mgr.write(nullptr, &h, 10, M_TEMP), 0);
	KT_EXPECT_EQ(h, nullptr);
	free(back, M_TEMP);
	free(src, M_TEMP);
}

// 64 strings of up to 64 bytes fill one page; the 65th starts another, and
// a slot given back moves the full page to the partial list.
KTEST(MemMgr, SmallStringsShareAPageBySlots)
{
	void *h[65];
	uint8_t *src = pattern(64, 9);
	for (int i = 0; i < 65; i++)
		KT_ASSERT_EQ(phys_mem_mgr.write(src, &h[i], i % 2 ? 1 : 64, M_TEMP), 0);
	KT_EXPECT_EQ(count(&page_array[0].full), 1);
	KT_EXPECT_EQ(count(&page_array[0].partial), 1);
	// Each reads back its own bytes.
	for (int i : {0, 1, 63, 64}) {
		uint8_t b[64] = {};
		uint32_t n = i % 2 ? 1 : 64;
		uintptr_t ck = phys_mem_mgr.read_init(h[i]);
		KT_EXPECT_EQ(phys_mem_mgr.read(&ck, b, n), 0);
		KT_EXPECT_EQ(memcmp(b, src, n), 0);
	}
	KT_EXPECT_EQ(phys_mem_mgr.del(h[10], 64, M_TEMP, &phys_mem_mgr), 0);
	KT_EXPECT_EQ(count(&page_array[0].full), 0);
	KT_EXPECT_EQ(count(&page_array[0].partial), 2);
	// The freed slot is the next one taken.
	KT_ASSERT_EQ(phys_mem_mgr.write(src, &h[10], 64, M_TEMP), 0);
	KT_EXPECT_EQ(count(&page_array[0].full), 1);
	for (int i = 0; i < 65; i++)
		KT_EXPECT_EQ(phys_mem_mgr.del(h[i], i % 2 ? 1 : 64, M_TEMP, &phys_mem_mgr), 0);
	KT_EXPECT_EQ(count(&page_array[0].full) + count(&page_array[0].partial), 0);
	free(src, M_TEMP);
}

// With the object full, a write is refused with EDQUOT and no handle, and
// the client falls back on the default manager.
KTEST(MemMgr, AFullObjectRefusesTheWrite)
{
	struct vm_object *saved = phys_mem_allocator;
	phys_mem_allocator = vm_pager_allocate(OBJT_PHYS, nullptr, 2 * PHYS_MEM_PAGE, VM_PROT_ALL, 0);
	KT_ASSERT_NE(phys_mem_allocator, nullptr);
	uint8_t *src = pattern(3 * PHYS_MEM_PAGE, 1);
	void *h = src;
	KT_EXPECT_EQ(phys_mem_mgr.write(src, &h, 3 * PHYS_MEM_PAGE, M_TEMP), EDQUOT);
	KT_EXPECT_EQ(h, nullptr);
	vm_object_deallocate(phys_mem_allocator);
	phys_mem_allocator = saved;
	KT_EXPECT_EQ(default_mem_mgr.write(src, &h, 3 * PHYS_MEM_PAGE, M_TEMP), 0);
	KT_ASSERT_NE(h, nullptr);
	uint8_t b[16];
	uintptr_t ck = default_mem_mgr.read_init(h);
	KT_EXPECT_EQ(default_mem_mgr.read(&ck, b, sizeof(b)), 0);
	KT_EXPECT_EQ(memcmp(b, src, sizeof(b)), 0);
	KT_EXPECT_EQ(default_mem_mgr.read(&ck, nullptr, 1), EINVAL);
	KT_EXPECT_EQ(default_mem_mgr.del(h, 3 * PHYS_MEM_PAGE, M_TEMP, &default_mem_mgr), 0);
	free(src, M_TEMP);
}

// Released pages stay wired up to 10 MiB (2560 pages); further ones go
// back to the system and their indexes are used again.
KTEST(MemMgr, RetainedPagesStopAtTenMegabytes)
{
	uint32_t n = 2560 - phys_mem_retained + 2;
	void **h = static_cast<void **>(malloc(n * sizeof(void *), M_TEMP, M_WAITOK | M_ZERO));
	uint8_t *src = pattern(PHYS_MEM_PAGE, 5);
	for (uint32_t i = 0; i < n; i++)
		KT_ASSERT_EQ(phys_mem_mgr.write(src, &h[i], PHYS_MEM_PAGE, M_TEMP), 0);
	int resident = phys_mem_allocator->resident_page_count;
	for (uint32_t i = 0; i < n; i++)
		KT_EXPECT_EQ(phys_mem_mgr.del(h[i], PHYS_MEM_PAGE, M_TEMP, &phys_mem_mgr), 0);
	KT_EXPECT_EQ(phys_mem_retained, 2560u);
	KT_EXPECT_EQ(phys_mem_allocator->resident_page_count, resident - 2);
	// A page is had again from the retained ones first.
	KT_ASSERT_EQ(phys_mem_mgr.write(src, &h[0], PHYS_MEM_PAGE, M_TEMP), 0);
	KT_EXPECT_EQ(phys_mem_retained, 2559u);
	KT_EXPECT_EQ(phys_mem_mgr.del(h[0], PHYS_MEM_PAGE, M_TEMP, &phys_mem_mgr), 0);
	free(src, M_TEMP);
	free(h, M_TEMP);
}
