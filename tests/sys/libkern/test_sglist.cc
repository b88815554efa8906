// Scatter/gather lists: merging, refusal with restore, slices, splits and
// joins, and kernel ranges.
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/param.h"
#include "sys/sys/sglist.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

namespace {

sglist *make(const uint32_t *lens, int n, int cap)
{
	sglist *sg = sglist_alloc(cap, M_WAITOK);
	vm_paddr_t pa = 0x10000;
	for (int i = 0; i < n; i++) {
		sglist_append_phys(sg, pa, lens[i]);
		pa += lens[i] + 0x1000;      // never contiguous with the next
	}
	return sg;
}

} // namespace

KTEST(Sglist, AppendMergesAndRestores)
{
	sglist *sg = sglist_alloc(2, M_WAITOK);
	KT_EXPECT_EQ(sg->sg_refs, 1);
	KT_EXPECT_EQ(sglist_append_phys(sg, 0x1000, 0x1000), 0);
	KT_EXPECT_EQ(sglist_append_phys(sg, 0x2000, 0x800), 0);
	KT_EXPECT_EQ(sg->sg_nseg, 1);
	KT_EXPECT_EQ(sg->sg_segs[0].ss_len, 0x1800u);
	KT_EXPECT_EQ(sglist_append_phys(sg, 0x9000, 0x10), 0);
	KT_EXPECT_EQ(sglist_append_phys(sg, 0x7000, 0x10), EFBIG);
	KT_EXPECT_EQ(sg->sg_nseg, 2);
	KT_EXPECT_EQ(sglist_append_phys(sg, 0x5000, 0), 0);
	KT_EXPECT_EQ(sglist_length(sg), 0x1810u);
	sglist *c = sglist_clone(sg, M_WAITOK);
	KT_EXPECT_EQ(c->sg_nseg, 2);
	KT_EXPECT_EQ(sglist_length(c), 0x1810u);
	sglist_free(c);
	sglist_free(sg);
	sglist *none = sglist_alloc(0, M_WAITOK);
	KT_EXPECT_EQ(sglist_append_phys(none, 0x1000, 1), EINVAL);
	sglist_free(none);
}

KTEST(Sglist, KernelRanges)
{
	size_t len = 3 * PAGE_SIZE + 100;
	char *buf = static_cast<char *>(malloc(len, M_TEMP, M_WAITOK));
	KT_EXPECT_EQ(sglist_count(buf, len), 1);      // the window is contiguous
	KT_EXPECT_EQ(sglist_count(buf, 0), 0);
	sglist *sg = sglist_build(buf + 10, len - 10, M_WAITOK);
	KT_ASSERT_TRUE(sg != nullptr);
	KT_EXPECT_EQ(sg->sg_nseg, 1);
	KT_EXPECT_EQ(sglist_length(sg), len - 10);
	// A full list refusing a range comes back as it was.
	sglist *two = sglist_alloc(1, M_WAITOK);
	sglist_append_phys(two, 0x100, 0x10);
	KT_EXPECT_EQ(sglist_append(two, buf, 100), EFBIG);
	KT_EXPECT_EQ(two->sg_nseg, 1);
	KT_EXPECT_EQ(two->sg_segs[0].ss_len, 0x10u);
	// Memory outside the window has no physical address here.
	static char outside[64];
	KT_EXPECT_EQ(sglist_append(sg, outside, sizeof(outside)), EFAULT);
	KT_EXPECT_EQ(sglist_length(sg), len - 10);
	sglist_free(two);
	sglist_free(sg);
	free(buf, M_TEMP);
}

KTEST(Sglist, SliceSplitJoin)
{
	static const uint32_t lens[] = { 100, 200, 300 };
	sglist *sg = make(lens, 3, 3);
	sglist *slice = nullptr;
	KT_ASSERT_EQ(sglist_slice(sg, &slice, 150, 200, M_WAITOK), 0);
	KT_ASSERT_EQ(slice->sg_nseg, 2);
	KT_EXPECT_EQ(slice->sg_segs[0].ss_paddr, sg->sg_segs[1].ss_paddr + 50);
	KT_EXPECT_EQ(slice->sg_segs[0].ss_len, 150u);
	KT_EXPECT_EQ(slice->sg_segs[1].ss_paddr, sg->sg_segs[2].ss_paddr);
	KT_EXPECT_EQ(slice->sg_segs[1].ss_len, 50u);
	KT_EXPECT_EQ(sglist_slice(sg, &slice, 0, 10, M_WAITOK), EINVAL);    // not empty
	sglist *small = sglist_alloc(1, M_WAITOK);
	KT_EXPECT_EQ(sglist_slice(sg, &small, 150, 200, M_WAITOK), EFBIG);
	KT_EXPECT_EQ(sglist_slice(sg, &small, 500, 200, M_WAITOK), EINVAL); // past the end
	KT_EXPECT_EQ(sglist_slice(sg, &small, 0, 0, M_WAITOK), 0);
	sglist_free(slice);

	vm_paddr_t second = sg->sg_segs[1].ss_paddr;
	sglist *head = nullptr;
	KT_ASSERT_EQ(sglist_split(sg, &head, 250, M_WAITOK), 0);
	KT_ASSERT_EQ(head->sg_nseg, 2);
	KT_EXPECT_EQ(head->sg_segs[0].ss_len, 100u);
	KT_EXPECT_EQ(head->sg_segs[1].ss_len, 150u);
	KT_ASSERT_EQ(sg->sg_nseg, 2);
	KT_EXPECT_EQ(sg->sg_segs[0].ss_paddr, second + 150);
	KT_EXPECT_EQ(sg->sg_segs[0].ss_len, 50u);
	KT_EXPECT_EQ(sg->sg_segs[1].ss_len, 300u);
	// Joining across a contiguous seam merges it.
	sglist *a = sglist_alloc(4, M_WAITOK), *b = sglist_alloc(2, M_WAITOK);
	sglist_append_phys(a, 0x1000, 0x100);
	sglist_append_phys(b, 0x1100, 0x100);
	sglist_append_phys(b, 0x3000, 0x100);
	KT_EXPECT_EQ(sglist_join(a, b), 0);
	KT_EXPECT_EQ(a->sg_nseg, 2);
	KT_EXPECT_EQ(b->sg_nseg, 0);
	KT_EXPECT_EQ(sglist_length(a), 0x300u);
	sglist *full = make(lens, 3, 3);
	KT_EXPECT_EQ(sglist_join(full, a), EFBIG);
	KT_EXPECT_EQ(a->sg_nseg, 2);
	// A split of a shared list is refused; beyond the end moves everything.
	a->sg_refs = 2;
	sglist *h2 = nullptr;
	KT_EXPECT_EQ(sglist_split(a, &h2, 10, M_WAITOK), EDOOFUS);
	a->sg_refs = 1;
	KT_EXPECT_EQ(sglist_split(a, &h2, 100000, M_WAITOK), 0);
	KT_EXPECT_EQ(a->sg_nseg, 0);
	KT_EXPECT_EQ(sglist_length(h2), 0x300u);
	sglist *all[] = { sg, head, small, a, b, full, h2 };
	for (sglist *x : all)
		sglist_free(x);
}
