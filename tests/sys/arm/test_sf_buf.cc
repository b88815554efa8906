// Temporary page mappings: a page keeps its buffer while free and gets it
// back without a new mapping; the least recently freed buffer is reused
// first; with every buffer in use a no-wait request fails at once and
// counts no wait; the mapping reaches the page's bytes.
#include "machine/sf_buf.h"
#include "machine/vmparam.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/vm/vm_page.h"
#include "tests/ktest.h"

namespace {

// Distinct pages of the page array, far from what the kernel uses first.
struct vm_page *page(long i) { return &vm_page_array[vm_page_array_size / 2 + i]; }

} // namespace

KTEST(SfBuf, AFreedBufferKeepsItsPageAndTheOldestFreedGoesFirst)
{
	KT_ASSERT_TRUE(vm_page_array_size > 2L * nsfbufs + 8);
	int used0 = nsfbufsused;
	struct sf_buf *a = sf_buf_alloc(page(0), 0);
	KT_ASSERT_NE(a, nullptr);
	KT_EXPECT_EQ(nsfbufsused, used0 + 1);
	KT_EXPECT_TRUE(nsfbufspeak >= nsfbufsused);
	// the window page translates to the page's own frame
	KT_EXPECT_EQ(pmap_extract(kernel_pmap, sf_buf_kva(a)), VM_PAGE_TO_PHYS(page(0)));
	KT_EXPECT_EQ(sf_buf_data(a), (char *)phystov_direct(VM_PAGE_TO_PHYS(page(0))));
	KT_EXPECT_EQ(sf_buf_page(a), page(0));
	// a second use of the page shares the buffer
	KT_EXPECT_EQ(sf_buf_alloc(page(0), 0), a);
	KT_EXPECT_EQ(nsfbufsused, used0 + 1);
	sf_buf_free(a);
	sf_buf_free(a);
	KT_EXPECT_EQ(nsfbufsused, used0);
	// free, it is still the page's
	pmap_va_t kva = sf_buf_kva(a);
	struct sf_buf *again = sf_buf_alloc(page(0), SFB_NOWAIT);
	KT_EXPECT_EQ(again, a);
	KT_EXPECT_EQ(sf_buf_kva(again), kva);
	sf_buf_free(again);
}

KTEST(SfBuf, EveryBufferInUseANoWaitRequestFailsAndCountsNoWait)
{
	int n = nsfbufs - nsfbufsused;
	KT_ASSERT_TRUE(n > 2 && vm_page_array_size > 2L * nsfbufs + 8);
	struct sf_buf **held = (struct sf_buf **)malloc((size_t)n * sizeof(*held), M_TEMP, M_WAITOK);
	for (int i = 0; i < n; i++) {
		held[i] = sf_buf_alloc(page(1 + i), SFB_NOWAIT);
		KT_ASSERT_NE(held[i], nullptr);
	}
	KT_EXPECT_EQ(nsfbufsused, nsfbufs);
	KT_EXPECT_EQ(nsfbufspeak, nsfbufs);
	uint32_t waits = mbstat.sf_allocwait;
	KT_EXPECT_EQ(sf_buf_alloc(page(1 + n), SFB_NOWAIT), nullptr);
	KT_EXPECT_EQ(mbstat.sf_allocwait, waits);
	// a page already held still gets its buffer
	KT_EXPECT_EQ(sf_buf_alloc(page(1), SFB_NOWAIT), held[0]);
	sf_buf_free(held[0]);
	// freed second then first: the second goes to a new page first
	sf_buf_free(held[2]);
	sf_buf_free(held[1]);
	struct sf_buf *x = sf_buf_alloc(page(2 + n), SFB_NOWAIT);
	KT_EXPECT_EQ(x, held[2]);
	KT_EXPECT_EQ(sf_buf_page(x), page(2 + n));
	struct sf_buf *y = sf_buf_alloc(page(3 + n), SFB_NOWAIT);
	KT_EXPECT_EQ(y, held[1]);
	// the page that lost its buffer is no longer found
	KT_EXPECT_EQ(sf_buf_alloc(page(3), SFB_NOWAIT), nullptr);
	sf_buf_free(x);
	sf_buf_free(y);
	for (int i = 0; i < n; i++)
		if (i != 1 && i != 2)
			sf_buf_free(held[i]);
	KT_EXPECT_EQ(nsfbufsused, nsfbufs - n);
	free(held, M_TEMP);
}
