// Scatter/gather lists: merging, refusal with restore, slices, splits and
// joins, kernel and user ranges, descriptions and mbuf chains.
#include "machine/vmparam.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/param.h"
#include "sys/sys/proc.h"
#include "sys/sys/sglist.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"
#include "sys/vm/vm_map.h"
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

namespace {

constexpr uvaddr_t SG_UBASE = 0x10000;

bool sg_user_space()
{
	struct proc *p = curthread->td_proc;
	return vmspace_exec(p, M_WAITOK) == 0 && vm_map_anon(vmspace_of(p), SG_UBASE, 4 * PAGE_SIZE, VM_PROT_RW) == 0;
}

vm_paddr_t user_pa(uvaddr_t va)
{
	return vtophys_direct((vm_offset_t)(uintptr_t)pmap_user_translate(vmspace_of(curthread->td_proc), va, VM_PROT_READ));
}

// The list describes exactly the user range [va, va + len): the segments
// follow it byte for byte through the process's page tables.
bool covers_user(const sglist *sg, uvaddr_t va, size_t len)
{
	size_t off = 0;
	for (uint16_t i = 0; i < sg->sg_nseg; i++) {
		const sglist_seg &s = sg->sg_segs[i];
		for (uint32_t k = 0; k < s.ss_len; k += (uint32_t)(PAGE_SIZE - ((va + off + k) & PAGE_MASK))) {
			if (s.ss_paddr + k != user_pa((uvaddr_t)(va + off + k)))
				return false;
		}
		off += s.ss_len;
	}
	return off == len;
}

uio user_uio(iovec *iov, int n, int32_t resid)
{
	uio u = {};
	u.uio_iov = iov;
	u.uio_iovcnt = n;
	u.uio_resid = resid;
	u.uio_offset = 0;
	u.uio_segflg = UIO_USERSPACE;
	u.uio_rw = UIO_WRITE;
	u.uio_td = curthread;
	return u;
}

} // namespace

KTEST(Sglist, UserRangesAndDescriptions)
{
	KT_ASSERT_TRUE(sg_user_space());
	sglist *sg = sglist_alloc(8, M_WAITOK);
	// Across three pages of the process.
	uvaddr_t va = SG_UBASE + PAGE_SIZE - 100;
	size_t len = 2 * PAGE_SIZE + 200;
	KT_ASSERT_EQ(sglist_append_user(sg, va, len, curthread), 0);
	KT_EXPECT_TRUE(covers_user(sg, va, len));
	KT_EXPECT_EQ(sglist_length(sg), len);
	// Unmapped pages: EFAULT, the list as it was.
	uint16_t n = sg->sg_nseg;
	uint32_t last = sg->sg_segs[n - 1].ss_len;
	KT_EXPECT_EQ(sglist_append_user(sg, SG_UBASE + 3 * PAGE_SIZE + 10, PAGE_SIZE, curthread), EFAULT);
	KT_EXPECT_EQ(sg->sg_nseg, n);
	KT_EXPECT_EQ(sg->sg_segs[n - 1].ss_len, last);
	KT_EXPECT_EQ(sglist_append_user(sg, va, 0, curthread), 0);
	KT_EXPECT_EQ(sglist_length(sg), len);
	sglist_free(sg);

	// A description: the residual of its pieces, the description untouched.
	iovec iov[3] = { { (void *)(uintptr_t)(SG_UBASE + 8), 16 }, { (void *)(uintptr_t)(SG_UBASE + 2 * PAGE_SIZE), 0 },
		{ (void *)(uintptr_t)(SG_UBASE + 2 * PAGE_SIZE + 64), 4000 } };
	uio u = user_uio(iov, 3, 16 + 1000);
	sg = sglist_alloc(8, M_WAITOK);
	KT_ASSERT_EQ(sglist_append_uio(sg, &u), 0);
	KT_EXPECT_EQ(sglist_length(sg), 1016u);
	KT_EXPECT_EQ(sg->sg_segs[0].ss_paddr, user_pa(SG_UBASE + 8));
	KT_EXPECT_EQ(sg->sg_segs[0].ss_len, 16u);
	KT_EXPECT_EQ(sg->sg_segs[sg->sg_nseg - 1].ss_paddr + sg->sg_segs[sg->sg_nseg - 1].ss_len,
	    user_pa(SG_UBASE + 2 * PAGE_SIZE + 64) + 1000);
	KT_EXPECT_EQ(u.uio_resid, 1016);
	KT_EXPECT_EQ(u.uio_iov, iov);
	KT_EXPECT_EQ(iov[0].iov_len, 16u);
	// A piece that faults leaves the list as it was.
	iovec bad[2] = { { (void *)(uintptr_t)(SG_UBASE + 16), 8 }, { (void *)(uintptr_t)(SG_UBASE + 4 * PAGE_SIZE), 8 } };
	uio ub = user_uio(bad, 2, 16);
	n = sg->sg_nseg;
	KT_EXPECT_EQ(sglist_append_uio(sg, &ub), EFAULT);
	KT_EXPECT_EQ(sg->sg_nseg, n);
	KT_EXPECT_EQ(sglist_length(sg), 1016u);
	sglist_free(sg);
	sglist *none = sglist_alloc(0, M_WAITOK);
	KT_EXPECT_EQ(sglist_append_uio(none, &u), EINVAL);
	KT_EXPECT_EQ(sglist_append_user(none, va, 1, curthread), EINVAL);
	KT_EXPECT_EQ(sglist_consume_uio(none, &u, 10), EINVAL);
	sglist_free(none);
}

// Consuming advances the description by exactly what the list took: a full
// list stops the walk quietly in the middle of the pieces.
KTEST(Sglist, ConsumeUioAdvancesByWhatWasAppended)
{
	char *buf = static_cast<char *>(malloc(2048, M_TEMP, M_WAITOK));
	iovec iov[4] = { { buf, 100 }, { buf + 200, 0 }, { buf + 500, 200 }, { buf + 1000, 300 } };
	uio u = {};
	u.uio_iov = iov;
	u.uio_iovcnt = 4;
	u.uio_resid = 600;
	u.uio_offset = 1000;
	u.uio_segflg = UIO_SYSSPACE;
	sglist *sg = sglist_alloc(2, M_WAITOK);
	KT_EXPECT_EQ(sglist_consume_uio(sg, &u, 5000), 0);
	KT_EXPECT_EQ(sg->sg_nseg, 2);
	KT_EXPECT_EQ(sglist_length(sg), 300u);
	KT_EXPECT_EQ(sg->sg_segs[1].ss_paddr, vtophys_direct((vm_offset_t)(uintptr_t)(buf + 500)));
	KT_EXPECT_EQ(u.uio_resid, 300);
	KT_EXPECT_EQ(u.uio_offset, (off_t)1300);
	KT_EXPECT_EQ(u.uio_iov, &iov[3]);
	KT_EXPECT_EQ(u.uio_iovcnt, 1);
	KT_EXPECT_EQ(iov[3].iov_base, (void *)(buf + 1000));
	KT_EXPECT_EQ(iov[3].iov_len, 300u);
	sglist_free(sg);

	// A bound cuts inside a piece.
	sg = sglist_alloc(4, M_WAITOK);
	KT_EXPECT_EQ(sglist_consume_uio(sg, &u, 50), 0);
	KT_EXPECT_EQ(sglist_length(sg), 50u);
	KT_EXPECT_EQ(iov[3].iov_base, (void *)(buf + 1050));
	KT_EXPECT_EQ(iov[3].iov_len, 250u);
	KT_EXPECT_EQ(u.uio_resid, 250);
	KT_EXPECT_EQ(u.uio_offset, (off_t)1350);
	// The next piece continues the last segment.
	KT_EXPECT_EQ(sglist_consume_uio(sg, &u, 5000), 0);
	KT_EXPECT_EQ(sg->sg_nseg, 1);
	KT_EXPECT_EQ(sglist_length(sg), 300u);
	KT_EXPECT_EQ(u.uio_resid, 0);
	sglist_free(sg);
	free(buf, M_TEMP);
}

// The data of every mbuf with a length, in chain order; empty ones add
// nothing, and a list too small comes back as it was.
KTEST(Sglist, MbufChains)
{
	struct mbuf *m0 = m_get(M_WAITOK, MT_DATA), *m1 = m_get(M_WAITOK, MT_DATA), *m2 = m_get(M_WAITOK, MT_DATA);
	m0->m_len = 10;
	m1->m_len = 0;
	m2->m_data = m2->m_data.get() + 8;
	m2->m_len = 20;
	m0->m_next = m1;
	m1->m_next = m2;
	sglist *sg = sglist_alloc(4, M_WAITOK);
	KT_ASSERT_EQ(sglist_append_mbuf(sg, m0), 0);
	KT_EXPECT_EQ(sg->sg_nseg, 2);
	KT_EXPECT_EQ(sg->sg_segs[0].ss_paddr, vtophys_direct((vm_offset_t)mtod(m0, uintptr_t)));
	KT_EXPECT_EQ(sg->sg_segs[0].ss_len, 10u);
	KT_EXPECT_EQ(sg->sg_segs[1].ss_paddr, vtophys_direct((vm_offset_t)mtod(m2, uintptr_t)));
	KT_EXPECT_EQ(sg->sg_segs[1].ss_len, 20u);
	sglist *one = sglist_alloc(1, M_WAITOK);
	KT_EXPECT_EQ(sglist_append_mbuf(one, m0), EFBIG);
	KT_EXPECT_EQ(one->sg_nseg, 0);
	KT_EXPECT_EQ(sglist_append_mbuf(one, m1), 0);    // the empty head adds nothing
	KT_EXPECT_EQ(one->sg_nseg, 1);
	KT_EXPECT_EQ(one->sg_segs[0].ss_len, 20u);
	sglist_free(one);
	sglist_free(sg);
	m_freem(m0);
}
