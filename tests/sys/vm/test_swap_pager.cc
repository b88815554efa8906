// The swap pager: metadata of swap objects, the devices' block space,
// paging I/O to a memory disk, swapoff and the settings.
#include "sys/msgbuf.h"
#include "sys/priv.h"
#include "sys/resourcevar.h"
#include "sys/ucred.h"
#include "sys/vm/vm_pager.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/vm/kt_swap.h"

namespace {

int swap_info(const int *comp, u_int ncomp, struct xswdev *xs)
{
	int oid[CTL_MAXNAME];
	size_t oidlen = sizeof(oid), plen = 0;
	oid[0] = 0;
	oid[1] = 3;
	const char *name = "vm.swap_info";
	int error = kernel_sysctl(curthread, oid, 2, oid, &oidlen, name, strlen(name), &plen, 0);
	if (error != 0)
		return error;
	u_int n = (u_int)(plen / sizeof(int));
	for (u_int i = 0; i < ncomp; i++)
		oid[n++] = comp[i];
	size_t len = sizeof(*xs);
	return kernel_sysctl(curthread, oid, n, xs, &len, nullptr, 0, nullptr, 0);
}

int count_of(const char *text, const char *what)
{
	int n = 0;
	for (const char *p = text; (p = strstr(p, what)) != nullptr; p += strlen(what))
		n++;
	return n;
}

} // namespace

KTEST(SwapPager, TwoDevicesTakeSingleBlocksInTurn)
{
	struct swap_device *a = kt_swapon(1000);
	struct swap_device *b = kt_swapon(1000);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr && a != b);
	KT_EXPECT_EQ(nswapdev, 2);
	KT_EXPECT_EQ(a->sw_first, 0);
	KT_EXPECT_EQ(b->sw_first, 1001);
	KT_EXPECT_EQ(swap_pager_avail, 2 * 998);
	int64_t blk[8];
	for (int i = 0; i < 8; i++) {
		blk[i] = swp_pager_getswapspace(1);
		KT_ASSERT_TRUE(blk[i] != SWAPBLK_NONE);
		struct swap_device *want = (i % 2 == 0) ? a : b;
		KT_EXPECT_TRUE(swp_pager_isondev(blk[i], want));
		// The first two pages of a device may hold its label.
		KT_EXPECT_GE(blk[i] - want->sw_first, 2);
	}
	KT_EXPECT_EQ(cur_swap_used, 8);
	KT_EXPECT_EQ(a->sw_used, 4);
	for (int i = 0; i < 8; i++)
		swp_pager_freeswapspace(blk[i], 1);
	KT_EXPECT_EQ(cur_swap_used, 0);
	KT_EXPECT_EQ(peak_swap_used, 8);
	KT_EXPECT_EQ(swap_pager_avail, 2 * 998);

	// A disk already in use.
	struct g_consumer *cp = (struct g_consumer *)a->sw_id;
	KT_EXPECT_EQ(swapongeom_provider(cp->provider, nullptr, 0), EBUSY);
	KT_EXPECT_EQ(nswapdev, 2);

	// One record a device by position; none without a position.
	struct xswdev xs = {};
	int pos = 1;
	KT_ASSERT_EQ(swap_info(&pos, 1, &xs), 0);
	KT_EXPECT_EQ(xs.xsw_version, XSWDEV_VERSION);
	KT_EXPECT_EQ(xs.xsw_nblks, 1000);
	KT_EXPECT_EQ(xs.xsw_used, 0);
	pos = 2;
	KT_EXPECT_EQ(swap_info(&pos, 1, &xs), ENOENT);
	KT_EXPECT_EQ(swap_info(nullptr, 0, &xs), EINVAL);
}

KTEST(SwapPager, ExhaustedSwapLogsOnceUntilSpaceReturns)
{
	struct swap_device *sp = kt_swapon(300);
	KT_ASSERT_TRUE(sp != nullptr);
	u_int seq = msgbufp->write_seq;
	static int64_t blk[300];
	int n = 0;
	for (int round = 0; round < 2; round++) {
		while ((blk[n] = swp_pager_getswapspace(1)) != SWAPBLK_NONE)
			n++;
		KT_EXPECT_EQ(n, 298);
		KT_EXPECT_EQ(swap_pager_full, 2);
		KT_EXPECT_TRUE(swp_pager_getswapspace(1) == SWAPBLK_NONE);
		KT_EXPECT_TRUE(swp_pager_getswapspace(4) == SWAPBLK_NONE);
		while (n > 0)
			swp_pager_freeswapspace(blk[--n], 1);
		KT_EXPECT_EQ(swap_pager_full, 0);
	}
	static char text[4096];
	kt_msgbuf_since(seq, text, sizeof(text));
	// Once an episode: the later failures of each stay quiet.
	KT_EXPECT_EQ(count_of(text, "swap_pager_getswapspace(1): failed"), 2);
	KT_EXPECT_EQ(count_of(text, "swap_pager_getswapspace(4): failed"), 0);
}

KTEST(SwapPager, MetadataBuildFreeAndClusterAround)
{
	struct swap_device *sp = kt_swapon(1000);
	KT_ASSERT_TRUE(sp != nullptr);
	struct vm_object *obj = kt_anon_object(200);
	KT_ASSERT_TRUE(obj != nullptr);
	int avail = swap_pager_avail;
	// The marker where no record is allocates nothing.
	swp_pager_meta_build(obj, 40, SWAPBLK_NONE);
	KT_EXPECT_EQ(obj->un_pager.swp_bcount, 0);

	// A second block in one entry gives the first back.
	int64_t b1 = swp_pager_getswapspace(1), b2 = swp_pager_getswapspace(1);
	swp_pager_meta_build(obj, 5, b1);
	swp_pager_meta_build(obj, 5, b2);
	KT_EXPECT_EQ(obj->un_pager.swp_bcount, 1);
	KT_EXPECT_EQ(swap_pager_avail, avail - 1);
	KT_EXPECT_EQ(swp_pager_meta_ctl(obj, 5, SWM_LOOKUP), b2);

	// Blocks b-3 .. b+9 contiguous around index 10: 3 before, 7 after.
	int64_t run = swp_pager_getswapspace(13);
	KT_ASSERT_TRUE(run != SWAPBLK_NONE);
	for (int i = 0; i < 13; i++)
		swp_pager_meta_build(obj, 7 + (uint64_t)i, run + i);
	int before = -1, after = -1;
	KT_EXPECT_TRUE(swap_pager_haspage(obj, 10, &before, &after));
	KT_EXPECT_EQ(before, 3);
	KT_EXPECT_EQ(after, 7);
	KT_EXPECT_FALSE(swap_pager_haspage(obj, 0, &before, &after));
	KT_EXPECT_EQ(before, 0);

	// A range across windows without records.
	swp_pager_meta_build(obj, 130, b1 = swp_pager_getswapspace(1));
	uint64_t records = (uint64_t)obj->un_pager.swp_bcount;
	KT_EXPECT_EQ(records, 2u);
	swap_pager_freespace(obj, 0, 200);
	KT_EXPECT_EQ(obj->un_pager.swp_bcount, 0);
	KT_EXPECT_EQ(swap_pager_avail, avail);

	// A reservation of 40 pages: a run of 32 and 8 of another run of 32.
	KT_ASSERT_EQ(swap_pager_reserve(obj, 0, 40), 0);
	KT_EXPECT_EQ(swap_pager_avail, avail - 40);
	int64_t r0 = swp_pager_meta_ctl(obj, 0, SWM_LOOKUP), r32 = swp_pager_meta_ctl(obj, 32, SWM_LOOKUP);
	for (int i = 0; i < 32; i++)
		KT_EXPECT_EQ(swp_pager_meta_ctl(obj, (uint64_t)i, SWM_LOOKUP), r0 + i);
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(swp_pager_meta_ctl(obj, 32 + (uint64_t)i, SWM_LOOKUP), r32 + i);

	// Copy: where the destination has a block the source's goes.
	struct vm_object *dst = kt_anon_object(40);
	int64_t keep = swp_pager_getswapspace(1);
	swp_pager_meta_build(dst, 3, keep);
	swap_pager_copy(obj, dst, 0, true);
	KT_EXPECT_EQ(swp_pager_meta_ctl(dst, 3, SWM_LOOKUP), keep);
	KT_EXPECT_EQ(swp_pager_meta_ctl(dst, 4, SWM_LOOKUP), r0 + 4);
	KT_EXPECT_EQ(obj->type, OBJT_DEFAULT);
	KT_EXPECT_EQ(swap_pager_avail, avail - 40);
	vm_object_release(dst);
	KT_EXPECT_EQ(swap_pager_avail, avail);
	vm_object_release(obj);
}

KTEST(SwapPager, PutOfTwentyPagesWritesSixteenAndFourAndReadsBack)
{
	struct swap_device *sp = kt_swapon(1000);
	KT_ASSERT_TRUE(sp != nullptr);
	struct vm_object *obj = kt_anon_object(20);
	KT_ASSERT_TRUE(obj != nullptr);
	struct vm_page *m[20];
	int rt[20];
	for (int i = 0; i < 20; i++) {
		m[i] = kt_filled_page(obj, (uint64_t)i, 0x1000u * (uint32_t)(i + 1));
		KT_ASSERT_TRUE(m[i] != nullptr);
	}
	u_int ops = cnt.v_swapout, pgs = cnt.v_swappgsout;
	swap_pager_putpages(obj, m, 20, VM_PAGER_PUT_SYNC, rt);
	KT_EXPECT_EQ(cnt.v_swapout - ops, 2u);
	KT_EXPECT_EQ(cnt.v_swappgsout - pgs, 20u);
	int64_t b0 = swp_pager_meta_ctl(obj, 0, SWM_LOOKUP), b16 = swp_pager_meta_ctl(obj, 16, SWM_LOOKUP);
	for (int i = 0; i < 20; i++) {
		KT_EXPECT_EQ(rt[i], VM_PAGER_PEND);
		KT_EXPECT_EQ(m[i]->dirty, 0);
		KT_EXPECT_EQ(swp_pager_meta_ctl(obj, (uint64_t)i, SWM_LOOKUP), i < 16 ? b0 + i : b16 + (i - 16));
	}
	// Out of memory and back from the disk.
	for (int i = 0; i < 20; i++)
		kt_page_drop(m[i]);
	u_int ins = cnt.v_swappgsin;
	for (int i = 0; i < 20; i += 7) {
		struct vm_page *p = vm_page_alloc(obj, (uint64_t)i, VM_ALLOC_NORMAL);
		KT_ASSERT_TRUE(p != nullptr);
		p->flags &= (uint16_t)~PG_ZERO;
		KT_ASSERT_EQ(swap_pager_getpages(obj, &p, 1, 0), VM_PAGER_OK);
		KT_EXPECT_TRUE(kt_page_holds(p, 0x1000u * (uint32_t)(i + 1)));
		KT_EXPECT_EQ(p->valid, VM_PAGE_BITS_ALL);
		kt_page_drop(p);
	}
	KT_EXPECT_EQ(cnt.v_swappgsin - ins, 3u);
	// A page without a block.
	struct vm_object *none = kt_anon_object(1);
	struct vm_page *p = vm_page_alloc(none, 0, VM_ALLOC_NORMAL);
	KT_EXPECT_EQ(swap_pager_getpages(none, &p, 1, 0), VM_PAGER_FAIL);
	kt_page_drop(p);
	vm_object_release(none);
	vm_object_release(obj);
	KT_EXPECT_EQ(cur_swap_used, 0);
}

KTEST(SwapPager, PutWithThreeBlocksLeftFailsItsRuns)
{
	struct swap_device *sp = kt_swapon(5);
	KT_ASSERT_TRUE(sp != nullptr);
	KT_ASSERT_EQ(swap_pager_avail, 3);
	struct vm_object *obj = kt_anon_object(16);
	struct vm_page *m[16];
	int rt[16];
	for (int i = 0; i < 16; i++)
		m[i] = kt_filled_page(obj, (uint64_t)i, (uint32_t)i);
	u_int ops = cnt.v_swapout;
	swap_pager_putpages(obj, m, 16, VM_PAGER_PUT_SYNC, rt);
	// 16, 8 and 4 fail: the first four pages get nothing; of the next
	// run 12 and 6 fail and 3 fit; what follows finds no block.
	KT_EXPECT_EQ(cnt.v_swapout - ops, 1u);
	for (int i = 0; i < 16; i++) {
		bool written = i >= 4 && i < 7;
		KT_EXPECT_EQ(rt[i], written ? VM_PAGER_PEND : VM_PAGER_FAIL);
		KT_EXPECT_EQ(m[i]->dirty, written ? 0 : VM_PAGE_BITS_ALL);
	}
	KT_EXPECT_EQ(swap_pager_avail, 0);
	vm_object_release(obj);
}

KTEST(SwapPager, SwapoffBringsEveryPageBack)
{
	struct swap_device *sp = kt_swapon(1000);
	KT_ASSERT_TRUE(sp != nullptr);
	struct vm_object *obj = kt_anon_object(40);
	struct vm_page *m[40];
	int rt[40];
	for (int i = 0; i < 40; i++)
		m[i] = kt_filled_page(obj, (uint64_t)i, 0xabc000u + (uint32_t)i * 0x100u);
	swap_pager_putpages(obj, m, 40, VM_PAGER_PUT_SYNC, rt);
	for (int i = 0; i < 40; i++)
		if (i % 3 != 0)
			kt_page_drop(m[i]);
	KT_EXPECT_EQ(sp->sw_used, 40);
	struct g_consumer *cp = (struct g_consumer *)sp->sw_id;
	KT_ASSERT_EQ(swapoff_provider(cp->provider), 0);
	KT_EXPECT_EQ(nswapdev, 0);
	KT_EXPECT_EQ(cur_swap_used, 0);
	KT_EXPECT_EQ(swap_pager_full, 2);
	for (int i = 0; i < 40; i++) {
		struct vm_page *p = vm_page_lookup(obj, (uint64_t)i);
		KT_ASSERT_TRUE(p != nullptr);
		KT_EXPECT_TRUE(kt_page_holds(p, 0xabc000u + (uint32_t)i * 0x100u));
		KT_EXPECT_EQ(p->dirty, VM_PAGE_BITS_ALL);
		KT_EXPECT_EQ(swp_pager_meta_ctl(obj, (uint64_t)i, SWM_LOOKUP), SWAPBLK_NONE);
	}
	vm_object_release(obj);
	KT_EXPECT_EQ(swapoff_provider(cp->provider), EINVAL);
}

KTEST(SwapPager, SwapoffRefusesWhatMemoryCannotHold)
{
	// More blocks in use than memory has pages: a malloc unit's sectors
	// take memory only when written, and these blocks are only taken.
	uint64_t pages = (uint64_t)cnt.v_page_count + 1000;
	struct swap_device *sp = kt_swapon(pages);
	KT_ASSERT_TRUE(sp != nullptr);
	static int64_t runs[16384];
	int n = 0;
	while (n < 16384 && (runs[n] = swp_pager_getswapspace(32)) != SWAPBLK_NONE)
		n++;
	KT_ASSERT_TRUE((uint64_t)sp->sw_used > (uint64_t)cnt.v_page_count);
	struct g_consumer *cp = (struct g_consumer *)sp->sw_id;
	int avail = swap_pager_avail;
	KT_EXPECT_EQ(swapoff_provider(cp->provider), ENOMEM);
	// Nothing changed.
	KT_EXPECT_EQ(nswapdev, 1);
	KT_EXPECT_EQ(sp->sw_flags & SW_CLOSING, 0);
	KT_EXPECT_EQ(swap_pager_avail, avail);
	while (n > 0)
		swp_pager_freeswapspace(runs[--n], 32);
	int64_t b = swp_pager_getswapspace(1);
	KT_EXPECT_TRUE(b != SWAPBLK_NONE);
	swp_pager_freeswapspace(b, 1);
	// Free again, it goes.
	KT_EXPECT_EQ(swapoff_provider(cp->provider), 0);
	KT_EXPECT_EQ(nswapdev, 0);
}

KTEST(SwapPager, SettingsClamp)
{
	int v = 0;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "vm.swap_async_max", nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
	size_t len = sizeof(v);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "vm.swap_async_max", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 1);
	v = 100000;
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "vm.swap_async_max", nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "vm.swap_async_max", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, nswbuf / 2);
	// The peak: only 1 resets it.
	v = 0;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "vm.reset_swap_peak", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
	    EINVAL);
	v = 1;
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "vm.reset_swap_peak", nullptr, nullptr, &v, sizeof(v), nullptr, 0), 0);
}

KTEST(SwapPager, OrdinaryUserMayNotSwapOnOrOff)
{
	struct thread *td = curthread;
	struct ucred *root = td->td_ucred;
	struct ucred *user = crget();
	crcopy(user, root);
	user->cr_uid = user->cr_ruid = user->cr_svuid = 1000;
	td->td_ucred = user;
	struct swapon_args on = {0};
	struct swapoff_args off = {0};
	int e1 = sys_swapon(td, &on), e2 = sys_swapoff(td, &off);
	td->td_ucred = root;
	crfree(user);
	KT_EXPECT_EQ(e1, EPERM);
	KT_EXPECT_EQ(e2, EPERM);
	// The superuser gets as far as the name.
	KT_EXPECT_EQ(sys_swapon(td, &on), EFAULT);
}

namespace {

// Pushes the page that va's entry holds itself out to swap and out of
// memory.
bool page_out(struct vmspace *vm, uvaddr_t va)
{
	struct vm_map_entry *e = vm_map_lookup_entry(vm, va);
	if (e == nullptr || e->object == nullptr)
		return false;
	struct vm_object *obj = e->object;
	struct vm_page *m = vm_page_lookup(obj, e->offset + ((va - e->start) >> PAGE_SHIFT));
	if (m == nullptr)
		return false;
	int rt = -1;
	swap_pager_putpages(obj, &m, 1, VM_PAGER_PUT_SYNC, &rt);
	if (rt != VM_PAGER_PEND)
		return false;
	pmap_remove_all(m);
	kt_page_drop(m);
	return true;
}

} // namespace

// After a fork the parent's write is in its own object, and that page goes
// to swap; when the child leaves, the shared object behind folds into the
// parent's, and its older page must not hide the parent's on swap.
KTEST(SwapPager, CollapseKeepsTheShadowsPagesOnSwap)
{
	struct swap_device *sp = kt_swapon(1000);
	KT_ASSERT_TRUE(sp != nullptr);
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	const uvaddr_t va = 0x00400000;
	KT_ASSERT_EQ(vm_map_anon(vm, va, 4 * PAGE_SIZE, VM_PROT_RW), 0);
	for (int i = 0; i < 4; i++)
		*(uint32_t *)pmap_user_translate(vm, va + (uvaddr_t)i * PAGE_SIZE, VM_PROT_WRITE) = 0xa0 + (uint32_t)i;
	struct vmspace *child = vmspace_fork(vm, M_WAITOK);
	KT_ASSERT_TRUE(child != nullptr);
	// The child reads what was there; the parent writes its own.
	KT_EXPECT_EQ(*(uint32_t *)pmap_user_translate(child, va, VM_PROT_READ), 0xa0u);
	for (int i = 0; i < 4; i++)
		*(uint32_t *)pmap_user_translate(vm, va + (uvaddr_t)i * PAGE_SIZE, VM_PROT_WRITE) = 0xb0 + (uint32_t)i;
	KT_ASSERT_TRUE(page_out(vm, va));
	KT_ASSERT_TRUE(page_out(vm, va + 2 * PAGE_SIZE));
	vmspace_free(child);
	for (int i = 0; i < 4; i++) {
		uint32_t *p = (uint32_t *)pmap_user_translate(vm, va + (uvaddr_t)i * PAGE_SIZE, VM_PROT_READ);
		KT_ASSERT_TRUE(p != nullptr);
		KT_EXPECT_EQ(*p, 0xb0u + (uint32_t)i);
	}
	vmspace_free(vm);
	KT_EXPECT_EQ(cur_swap_used, 0);
}

// A handle names one swap object until the object goes: asking again takes
// another reference, another handle has its own, and after the last
// reference the handle makes a fresh object.
KTEST(SwapPager, NamedObjectsAreFoundByTheirHandle)
{
	static char h1, h2;
	struct vm_object *a = vm_pager_allocate(OBJT_SWAP, &h1, 3 * PAGE_SIZE, VM_PROT_ALL, 0);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_EQ(a->type, OBJT_SWAP);
	KT_EXPECT_EQ(a->size, 3u);
	struct vm_object *again = vm_pager_allocate(OBJT_SWAP, &h1, PAGE_SIZE, VM_PROT_ALL, 0);
	KT_EXPECT_TRUE(again == a);
	KT_EXPECT_EQ(a->ref_count, 2);
	struct vm_object *b = vm_pager_allocate(OBJT_SWAP, &h2, PAGE_SIZE, VM_PROT_ALL, 0);
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_TRUE(b != a);
	vm_object_deallocate(again);
	vm_object_deallocate(a);
	vm_object_deallocate(b);
	struct vm_object *fresh = vm_pager_allocate(OBJT_SWAP, &h1, PAGE_SIZE, VM_PROT_ALL, 0);
	KT_ASSERT_TRUE(fresh != nullptr);
	KT_EXPECT_EQ(fresh->ref_count, 1);
	KT_EXPECT_EQ(fresh->size, 1u);
	vm_object_deallocate(fresh);
}
