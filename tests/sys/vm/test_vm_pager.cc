// The pager switch: requests reach each object's pager through pagertab;
// the default and dead pagers.
#include "sys/vm/vm_pager.h"
#include "tests/ktest.h"
#include "tests/sys/vm/kt_swap.h"

namespace {
// The object zone comes with the first space.
void object_zone_ready(void) { vmspace_free(vmspace_alloc(M_WAITOK)); }
} // namespace

KTEST(PagerSwitch, DefaultObjectsTakeWholePagesAndHoldNothing)
{
	object_zone_ready();
	static const struct {
		uint64_t size, offset, pages;
	} cases[] = {
		{0, 0, 0}, {1, 0, 1}, {4096, 0, 1}, {4097, 0, 2}, {4000, 100, 2}, {1, 4095, 1},
		{(uint64_t)1 << 33, 4096, ((uint64_t)1 << 21) + 1},
	};
	for (const auto &c : cases) {
		struct vm_object *obj = vm_pager_allocate(OBJT_DEFAULT, nullptr, c.size, VM_PROT_ALL, c.offset);
		KT_ASSERT_TRUE(obj != nullptr);
		KT_EXPECT_EQ(obj->type, OBJT_DEFAULT);
		KT_EXPECT_EQ(obj->size, c.pages);
		KT_EXPECT_EQ(obj->ref_count, 1);
		int before = 77, after = 78;
		KT_EXPECT_FALSE(pagertab[obj->type]->pgo_haspage(obj, 0, &before, &after));
		KT_EXPECT_EQ(before, 77);
		KT_EXPECT_EQ(after, 78);
		KT_EXPECT_FALSE(pagertab[obj->type]->pgo_haspage(obj, 0, nullptr, nullptr));
		KT_EXPECT_EQ(pagertab[obj->type]->pgo_getpages(obj, nullptr, 0, 0), VM_PAGER_FAIL);
		vm_object_deallocate(obj);
	}
}

KTEST_BOOT(PagerSwitch, ADefaultObjectWithAHandlePanics, {nullptr, {}, "default_pager_alloc: handle specified"})
{
	static int handle;
	vm_pager_allocate(OBJT_DEFAULT, &handle, PAGE_SIZE, VM_PROT_ALL, 0);
	ktest_fail(__FILE__, __LINE__, "a default object with a handle");
}

KTEST(PagerSwitch, TheDeadPagerHasNothingAndAsksForLater)
{
	static int handle;
	KT_EXPECT_TRUE(vm_pager_allocate(OBJT_DEAD, &handle, PAGE_SIZE, VM_PROT_ALL, 0) == nullptr);
	KT_EXPECT_TRUE(vm_pager_allocate(OBJT_DEAD, nullptr, PAGE_SIZE, VM_PROT_ALL, 0) == nullptr);
	// Pagers not built here allocate nothing either.
	KT_EXPECT_TRUE(vm_pager_allocate(OBJT_DEVICE, &handle, PAGE_SIZE, VM_PROT_ALL, 0) == nullptr);
	KT_EXPECT_TRUE(vm_pager_allocate(OBJT_PHYS, nullptr, PAGE_SIZE, VM_PROT_ALL, 0) == nullptr);

	const struct pagerops *dead = pagertab[OBJT_DEAD];
	struct vm_object obj = {};
	obj.type = OBJT_DEAD;
	int rt[4] = {-1, -1, -1, -1};
	dead->pgo_putpages(&obj, nullptr, 0, VM_PAGER_PUT_SYNC, rt);
	for (int v : rt)
		KT_EXPECT_EQ(v, -1);
	dead->pgo_putpages(&obj, nullptr, 3, VM_PAGER_PUT_SYNC, rt);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(rt[i], i < 3 ? VM_PAGER_AGAIN : -1);
	int before = 5, after = 6;
	KT_EXPECT_FALSE(dead->pgo_haspage(&obj, 9, &before, &after));
	KT_EXPECT_EQ(before, 0);
	KT_EXPECT_EQ(after, 0);
	before = 5;
	KT_EXPECT_FALSE(dead->pgo_haspage(&obj, 9, &before, nullptr));
	KT_EXPECT_EQ(before, 0);
	KT_EXPECT_EQ(dead->pgo_getpages(&obj, nullptr, 0, 0), VM_PAGER_FAIL);
}

KTEST(PagerSwitch, ADefaultObjectsPageOutMakesItASwapObject)
{
	struct swap_device *sp = kt_swapon(100);
	KT_ASSERT_TRUE(sp != nullptr);
	object_zone_ready();
	struct vm_object *obj = vm_pager_allocate(OBJT_DEFAULT, nullptr, 2 * PAGE_SIZE, VM_PROT_ALL, 0);
	KT_ASSERT_TRUE(obj != nullptr);
	struct vm_page *m[2];
	for (int i = 0; i < 2; i++) {
		m[i] = kt_filled_page(obj, (uint64_t)i, 0x5000u * (uint32_t)(i + 1));
		KT_ASSERT_TRUE(m[i] != nullptr);
	}
	int rt[2] = {-1, -1};
	pagertab[obj->type]->pgo_putpages(obj, m, 2, VM_PAGER_PUT_SYNC, rt);
	KT_EXPECT_EQ(obj->type, OBJT_SWAP);
	KT_EXPECT_EQ(rt[0], VM_PAGER_PEND);
	KT_EXPECT_EQ(rt[1], VM_PAGER_PEND);
	int before = -1, after = -1;
	KT_EXPECT_TRUE(pagertab[obj->type]->pgo_haspage(obj, 1, &before, &after));
	KT_EXPECT_EQ(cur_swap_used, 2);
	// Back from swap through the swap pager's slot.
	kt_page_drop(m[1]);
	struct vm_page *p = vm_page_alloc(obj, 1, VM_ALLOC_NORMAL);
	KT_ASSERT_TRUE(p != nullptr);
	p->flags &= (uint16_t)~PG_ZERO;
	KT_ASSERT_EQ(pagertab[obj->type]->pgo_getpages(obj, &p, 1, 0), VM_PAGER_OK);
	KT_EXPECT_TRUE(kt_page_holds(p, 0xa000u));
	kt_page_drop(p);
	// The object's end gives its blocks back through the pager's dealloc.
	vm_object_deallocate(obj);
	KT_EXPECT_EQ(cur_swap_used, 0);
}

KTEST(PagerSwitch, ObjectListsAreSearchedByHandleFromTheHead)
{
	struct pagerlst list;
	TAILQ_INIT(&list);
	static int a, b;
	struct vm_object o[3] = {};
	void *handles[3] = {&a, &b, &a};
	for (int i = 0; i < 3; i++) {
		o[i].handle = handles[i];
		TAILQ_INSERT_TAIL(&list, &o[i], pager_object_list);
	}
	KT_EXPECT_TRUE(vm_pager_object_lookup(&list, &a) == &o[0]);
	KT_EXPECT_TRUE(vm_pager_object_lookup(&list, &b) == &o[1]);
	KT_EXPECT_TRUE(vm_pager_object_lookup(&list, nullptr) == nullptr);
	TAILQ_REMOVE(&list, &o[0], pager_object_list);
	KT_EXPECT_TRUE(vm_pager_object_lookup(&list, &a) == &o[2]);
}
