// The pager switch: requests reach each object's pager through pagertab;
// the default and dead pagers, the physical and device pagers.
#include "sys/vm/vm_pager.h"

#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/vm/device_pager.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/phys_pager.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vnode_pager.h"
#include "tests/ktest.h"
#include "tests/sys/vm/kt_swap.h"

namespace {
// The object zone comes with the first space.
void object_zone_ready(void) { vmspace_free(vmspace_alloc(M_WAITOK)); }

void kt_page_fill(struct vm_page *m, uint32_t word)
{
	uint32_t *w = (uint32_t *)phystov_direct(VM_PAGE_TO_PHYS(m));
	for (u_int i = 0; i < PAGE_SIZE / 4; i++)
		w[i] = word;
}

bool kt_page_zero(struct vm_page *m)
{
	const uint32_t *w = (const uint32_t *)phystov_direct(VM_PAGE_TO_PHYS(m));
	for (u_int i = 0; i < PAGE_SIZE / 4; i++)
		if (w[i] != 0)
			return false;
	return true;
}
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
	// A device without a mapping routine gets no object from its pager.
	static struct cdevsw nommap_sw = {D_VERSION, 0, "ktnommap", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
		nullptr};
	static struct cdev nommap;
	nommap.si_devsw = &nommap_sw;
	KT_EXPECT_TRUE(vm_pager_allocate(OBJT_DEVICE, &nommap, PAGE_SIZE, VM_PROT_ALL, 0) == nullptr);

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

// Each type's entry holds its pager's functions in the slots that pager
// fills, the others empty.
KTEST(PagerSwitch, EveryTypeHasItsPagersSlots)
{
	struct row {
		objtype type;
		const struct pagerops *ops;
		struct pagerops want;
	};
	const row rows[] = {
		{OBJT_DEFAULT, &defaultpagerops,
			{nullptr, default_pager_alloc, default_pager_dealloc, default_pager_getpages, default_pager_putpages,
				default_pager_haspage, nullptr}},
		{OBJT_SWAP, &swappagerops,
			{swap_pager_init, swap_pager_alloc, swap_pager_dealloc, swap_pager_getpages, swap_pager_putpages,
				swap_pager_haspage, swap_pager_unswapped}},
		{OBJT_VNODE, &vnodepagerops,
			{nullptr, vnode_pager_alloc, vnode_pager_dealloc, vnode_pager_getpages, vnode_pager_putpages,
				vnode_pager_haspage, nullptr}},
		{OBJT_DEVICE, &devicepagerops,
			{dev_pager_init, dev_pager_alloc, dev_pager_dealloc, dev_pager_getpages, dev_pager_putpages,
				dev_pager_haspage, nullptr}},
		{OBJT_PHYS, &physpagerops,
			{phys_pager_init, phys_pager_alloc, phys_pager_dealloc, phys_pager_getpages, phys_pager_putpages,
				phys_pager_haspage, nullptr}},
		{OBJT_DEAD, &deadpagerops,
			{nullptr, dead_pager_alloc, dead_pager_dealloc, dead_pager_getpages, dead_pager_putpages,
				dead_pager_haspage, nullptr}},
	};
	KT_EXPECT_EQ(sizeof(pagertab) / sizeof(pagertab[0]), sizeof(rows) / sizeof(rows[0]));
	for (const row &r : rows) {
		KT_EXPECT_TRUE(pagertab[r.type] == r.ops);
		const struct pagerops *o = pagertab[r.type];
		KT_EXPECT_TRUE(o->pgo_init == r.want.pgo_init);
		KT_EXPECT_TRUE(o->pgo_alloc == r.want.pgo_alloc);
		KT_EXPECT_TRUE(o->pgo_dealloc == r.want.pgo_dealloc);
		KT_EXPECT_TRUE(o->pgo_getpages == r.want.pgo_getpages);
		KT_EXPECT_TRUE(o->pgo_putpages == r.want.pgo_putpages);
		KT_EXPECT_TRUE(o->pgo_haspage == r.want.pgo_haspage);
		KT_EXPECT_TRUE(o->pgo_pageunswapped == r.want.pgo_pageunswapped);
	}
}

KTEST(PhysPager, NamedObjectsAreSharedAndGrow)
{
	object_zone_ready();
	static int handle, other;
	// Only whole-page offsets.
	KT_EXPECT_TRUE(vm_pager_allocate(OBJT_PHYS, &handle, PAGE_SIZE, VM_PROT_ALL, 100) == nullptr);
	KT_EXPECT_TRUE(vm_pager_allocate(OBJT_PHYS, nullptr, PAGE_SIZE, VM_PROT_ALL, 1) == nullptr);
	struct vm_object *a = vm_pager_allocate(OBJT_PHYS, &handle, 2 * PAGE_SIZE, VM_PROT_ALL, 0);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_EQ(a->type, OBJT_PHYS);
	KT_EXPECT_EQ(a->size, 2u);
	// The same handle, a larger range: the same object, grown.
	struct vm_object *b = vm_pager_allocate(OBJT_PHYS, &handle, 3 * PAGE_SIZE + 1, VM_PROT_ALL, PAGE_SIZE);
	KT_EXPECT_TRUE(b == a);
	KT_EXPECT_EQ(a->ref_count, 2);
	KT_EXPECT_EQ(a->size, 5u);
	// A smaller one leaves the size.
	KT_EXPECT_TRUE(vm_pager_allocate(OBJT_PHYS, &handle, PAGE_SIZE, VM_PROT_ALL, 0) == a);
	KT_EXPECT_EQ(a->size, 5u);
	struct vm_object *c = vm_pager_allocate(OBJT_PHYS, &other, PAGE_SIZE, VM_PROT_ALL, 0);
	KT_EXPECT_TRUE(c != nullptr && c != a);
	// Unnamed ones are each new.
	struct vm_object *u1 = vm_pager_allocate(OBJT_PHYS, nullptr, PAGE_SIZE, VM_PROT_ALL, 0);
	struct vm_object *u2 = vm_pager_allocate(OBJT_PHYS, nullptr, PAGE_SIZE, VM_PROT_ALL, 0);
	KT_EXPECT_TRUE(u1 != nullptr && u2 != nullptr && u1 != u2);
	struct vm_object *refs[] = {a, a, a, c, u1, u2};
	for (struct vm_object *o : refs)
		vm_object_deallocate(o);
	// Gone from the list with its last reference: the handle makes a new one.
	struct vm_object *d = vm_pager_allocate(OBJT_PHYS, &handle, PAGE_SIZE, VM_PROT_ALL, 0);
	KT_ASSERT_TRUE(d != nullptr);
	KT_EXPECT_EQ(d->ref_count, 1);
	KT_EXPECT_EQ(d->size, 1u);
	vm_object_deallocate(d);
}

KTEST(PhysPager, PagesComeZeroedAndStayOffThePagingQueues)
{
	object_zone_ready();
	struct vm_object *obj = vm_pager_allocate(OBJT_PHYS, nullptr, 3 * PAGE_SIZE, VM_PROT_ALL, 0);
	KT_ASSERT_TRUE(obj != nullptr);
	struct vm_page *m[3];
	for (int i = 0; i < 3; i++) {
		m[i] = vm_page_alloc(obj, (uint64_t)i, VM_ALLOC_NORMAL);
		KT_ASSERT_TRUE(m[i] != nullptr);
		// Left over from an earlier user.
		kt_page_fill(m[i], 0x1234u);
		m[i]->flags &= (uint16_t)~PG_ZERO;
		m[i]->flags |= PG_BUSY;
		m[i]->valid = 0;
	}
	KT_ASSERT_EQ(pagertab[OBJT_PHYS]->pgo_getpages(obj, m, 3, 1), VM_PAGER_OK);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_TRUE(kt_page_zero(m[i]));
		KT_EXPECT_EQ(m[i]->valid, VM_PAGE_BITS_ALL);
		KT_EXPECT_EQ(m[i]->dirty, 0);
		KT_EXPECT_TRUE(m[i]->flags & PG_UNMANAGED);
		KT_EXPECT_EQ(m[i]->queue, PQ_NONE);
		// The asked-for page stays busy for the fault handler.
		KT_EXPECT_EQ((m[i]->flags & PG_BUSY) != 0, i == 1);
	}
	mtx_lock(&vm_page_queue_mtx);
	vm_page_wakeup(m[1]);
	mtx_unlock(&vm_page_queue_mtx);
	static const struct {
		uint64_t index;
		int before, after;
	} cases[] = {{0, 0, 1023}, {1030, 6, 1017}, {1023, 1023, 0}, {2048, 0, 1023}};
	for (const auto &c : cases) {
		int before = -1, after = -1;
		KT_EXPECT_TRUE(pagertab[OBJT_PHYS]->pgo_haspage(obj, c.index, &before, &after));
		KT_EXPECT_EQ(before, c.before);
		KT_EXPECT_EQ(after, c.after);
	}
	KT_EXPECT_TRUE(pagertab[OBJT_PHYS]->pgo_haspage(obj, 5, nullptr, nullptr));
	vm_object_deallocate(obj);
}

KTEST_BOOT(PhysPager, PageOutPanics, {nullptr, {}, "phys_pager_putpage called"})
{
	struct vm_object obj = {};
	obj.type = OBJT_PHYS;
	int rt[1];
	pagertab[OBJT_PHYS]->pgo_putpages(&obj, nullptr, 0, VM_PAGER_PUT_SYNC, rt);
	ktest_fail(__FILE__, __LINE__, "a physical object paged out");
}

namespace {
// A device whose page at offset o lies at kt_dev_base + o, refusing
// offsets from kt_dev_limit on and, with kt_dev_ro, any protection with
// write; each request is counted.
vm_paddr_t kt_dev_base;
uint64_t kt_dev_limit;
bool kt_dev_ro;
int kt_dev_calls, kt_dev_last_prot;

int kt_dev_mmap(struct cdev *, vm_offset_t offset, vm_paddr_t *paddr, int prot)
{
	kt_dev_calls++;
	kt_dev_last_prot = prot;
	if ((uint64_t)offset >= kt_dev_limit || (kt_dev_ro && (prot & VM_PROT_WRITE)))
		return EINVAL;
	*paddr = kt_dev_base + (vm_paddr_t)offset;
	return 0;
}

struct cdevsw kt_dev_sw = {D_VERSION, 0, "ktdevpg", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, kt_dev_mmap};

struct cdev *kt_dev(void)
{
	static struct cdev dev;
	dev.si_devsw = &kt_dev_sw;
	kt_dev_base = 0x200000;
	kt_dev_limit = 16 * PAGE_SIZE;
	kt_dev_ro = false;
	kt_dev_calls = 0;
	return &dev;
}

// The fault handler's part: a page of the object at index, busy, handed
// to the pager as the one asked for; what the pager put in its slot.
struct vm_page *kt_dev_fault(struct vm_object *obj, uint64_t index, int *rv)
{
	struct vm_page *m = vm_page_lookup(obj, index);
	if (m == nullptr)
		m = vm_page_alloc(obj, index, VM_ALLOC_NORMAL);
	if (m == nullptr)
		return nullptr;
	mtx_lock(&vm_page_queue_mtx);
	m->flags |= PG_BUSY;
	mtx_unlock(&vm_page_queue_mtx);
	*rv = pagertab[OBJT_DEVICE]->pgo_getpages(obj, &m, 1, 0);
	if (*rv == VM_PAGER_OK) {
		mtx_lock(&vm_page_queue_mtx);
		vm_page_wakeup(m);
		mtx_unlock(&vm_page_queue_mtx);
	}
	return m;
}
} // namespace

KTEST(DevPager, MappingsOfOneDeviceShareOneObjectThatGrows)
{
	object_zone_ready();
	struct cdev *dev = kt_dev();
	// Only whole-page offsets; nothing asked of the device then.
	KT_EXPECT_TRUE(vm_pager_allocate(OBJT_DEVICE, dev, PAGE_SIZE, VM_PROT_READ, 100) == nullptr);
	KT_EXPECT_EQ(kt_dev_calls, 0);
	// One page of the range refused: no object.
	KT_EXPECT_TRUE(vm_pager_allocate(OBJT_DEVICE, dev, 4 * PAGE_SIZE, VM_PROT_READ, 14 * PAGE_SIZE) == nullptr);
	kt_dev_ro = true;
	KT_EXPECT_TRUE(vm_pager_allocate(OBJT_DEVICE, dev, PAGE_SIZE, VM_PROT_RW, 0) == nullptr);
	KT_EXPECT_EQ(kt_dev_last_prot, VM_PROT_RW);
	kt_dev_calls = 0;
	// Every page of the range is asked for with the mapping's protection.
	struct vm_object *a = vm_pager_allocate(OBJT_DEVICE, dev, 2 * PAGE_SIZE, VM_PROT_READ, 0);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_EQ(kt_dev_calls, 2);
	KT_EXPECT_EQ(a->type, OBJT_DEVICE);
	KT_EXPECT_TRUE(a->handle == dev);
	KT_EXPECT_EQ(a->size, 2u);
	// A second mapping further on: the same object, grown to its end.
	struct vm_object *b = vm_pager_allocate(OBJT_DEVICE, dev, PAGE_SIZE + 1, VM_PROT_READ, 3 * PAGE_SIZE);
	KT_EXPECT_TRUE(b == a);
	KT_EXPECT_EQ(a->ref_count, 2);
	KT_EXPECT_EQ(a->size, 5u);
	KT_EXPECT_TRUE(vm_pager_allocate(OBJT_DEVICE, dev, PAGE_SIZE, VM_PROT_READ, 0) == a);
	KT_EXPECT_EQ(a->size, 5u);
	for (int i = 0; i < 3; i++)
		vm_object_deallocate(a);
	// Gone with its last reference.
	struct vm_object *c = vm_pager_allocate(OBJT_DEVICE, dev, PAGE_SIZE, VM_PROT_READ, 0);
	KT_ASSERT_TRUE(c != nullptr);
	KT_EXPECT_EQ(c->ref_count, 1);
	KT_EXPECT_EQ(c->size, 1u);
	vm_object_deallocate(c);
}

KTEST(DevPager, FaultsGetFakePagesThatAreFoundAgainAndRefreshed)
{
	object_zone_ready();
	struct cdev *dev = kt_dev();
	struct vm_object *obj = vm_pager_allocate(OBJT_DEVICE, dev, 4 * PAGE_SIZE, VM_PROT_READ, 0);
	KT_ASSERT_TRUE(obj != nullptr);
	u_int free_before = cnt.v_free_count;
	int rv = -1;
	struct vm_page *m = kt_dev_fault(obj, 2, &rv);
	KT_ASSERT_EQ(rv, VM_PAGER_OK);
	KT_ASSERT_TRUE(m != nullptr);
	// The page the fault brought went back: only the fake one is left.
	KT_EXPECT_EQ(cnt.v_free_count, free_before);
	KT_EXPECT_TRUE(m->flags & PG_FICTITIOUS);
	KT_EXPECT_EQ(VM_PAGE_TO_PHYS(m), kt_dev_base + 2 * PAGE_SIZE);
	KT_EXPECT_EQ(m->valid, VM_PAGE_BITS_ALL);
	KT_EXPECT_EQ(m->dirty, 0);
	KT_EXPECT_EQ(m->wire_count, 1);
	KT_EXPECT_EQ(m->queue, PQ_NONE);
	KT_EXPECT_TRUE(vm_page_lookup(obj, 2) == m);
	KT_EXPECT_EQ(obj->resident_page_count, 1);
	// Asked for reading at the fault.
	KT_EXPECT_EQ(kt_dev_last_prot, VM_PROT_READ);
	// The device moved its memory: the next fault keeps the record and
	// takes the new address.
	kt_dev_base = 0x400000;
	struct vm_page *again = kt_dev_fault(obj, 2, &rv);
	KT_EXPECT_EQ(rv, VM_PAGER_OK);
	KT_EXPECT_TRUE(again == m);
	KT_EXPECT_EQ(VM_PAGE_TO_PHYS(m), 0x400000u + 2 * PAGE_SIZE);
	KT_EXPECT_EQ(obj->resident_page_count, 1);
	// A refusal at fault time maps nothing: no page, no address used.
	kt_dev_limit = 3 * PAGE_SIZE;
	kt_dev_fault(obj, 3, &rv);
	KT_EXPECT_EQ(rv, VM_PAGER_ERROR);
	KT_EXPECT_TRUE(vm_page_lookup(obj, 3) == nullptr);
	KT_EXPECT_EQ(cnt.v_free_count, free_before);
	KT_EXPECT_TRUE(pagertab[OBJT_DEVICE]->pgo_haspage(obj, 1, nullptr, nullptr));
	int before = -1, after = -1;
	KT_EXPECT_TRUE(pagertab[OBJT_DEVICE]->pgo_haspage(obj, 1, &before, &after));
	KT_EXPECT_EQ(before, 0);
	KT_EXPECT_EQ(after, 0);
	vm_object_deallocate(obj);
}

// Invalidating a device object's range takes even dirty pages' contents:
// the records stay (wired, on the object), the next fault asks the device
// again. Pages outside the range, and a sync without invalidation, keep
// theirs.
KTEST(DevPager, InvalidationDropsDirtyPagesOfTheRangeOnly)
{
	object_zone_ready();
	struct cdev *dev = kt_dev();
	struct vm_object *obj = vm_pager_allocate(OBJT_DEVICE, dev, 4 * PAGE_SIZE, VM_PROT_RW, 0);
	KT_ASSERT_TRUE(obj != nullptr);
	struct vm_page *pg[4];
	int rv = -1;
	for (int i = 0; i < 4; i++) {
		pg[i] = kt_dev_fault(obj, (uint64_t)i, &rv);
		KT_ASSERT_EQ(rv, VM_PAGER_OK);
	}
	pg[1]->dirty = VM_PAGE_BITS_ALL;
	pg[3]->dirty = VM_PAGE_BITS_ALL;
	vm_object_sync(obj, PAGE_SIZE, 2 * PAGE_SIZE, true, false);
	KT_EXPECT_EQ(pg[1]->valid, VM_PAGE_BITS_ALL);
	KT_EXPECT_EQ(pg[1]->dirty, VM_PAGE_BITS_ALL);
	// Bytes 4097..12287: pages 1 and 2.
	vm_object_sync(obj, PAGE_SIZE + 1, 2 * PAGE_SIZE - 1, false, true);
	static const struct {
		int index;
		int valid, dirty;
	} want[] = {
		{0, VM_PAGE_BITS_ALL, 0},
		{1, 0, 0},
		{2, 0, 0},
		{3, VM_PAGE_BITS_ALL, VM_PAGE_BITS_ALL},
	};
	for (const auto &w : want) {
		KT_EXPECT_TRUE(vm_page_lookup(obj, (uint64_t)w.index) == pg[w.index]);
		KT_EXPECT_EQ(pg[w.index]->valid, w.valid);
		KT_EXPECT_EQ(pg[w.index]->dirty, w.dirty);
		KT_EXPECT_EQ(pg[w.index]->wire_count, 1);
	}
	KT_EXPECT_EQ(obj->resident_page_count, 4);
	// The device moved page 1: its next fault takes the new address.
	kt_dev_base = 0x400000;
	int calls = kt_dev_calls;
	KT_EXPECT_TRUE(kt_dev_fault(obj, 1, &rv) == pg[1]);
	KT_EXPECT_EQ(rv, VM_PAGER_OK);
	KT_EXPECT_EQ(kt_dev_calls, calls + 1);
	KT_EXPECT_EQ(pg[1]->valid, VM_PAGE_BITS_ALL);
	KT_EXPECT_EQ(VM_PAGE_TO_PHYS(pg[1]), 0x400000u + PAGE_SIZE);
	vm_object_deallocate(obj);
}

// msync with invalidation of a device mapping unmaps the range; the next
// access faults the device's page in again.
KTEST(DevPager, InvalidatingAMappingUnmapsItUntilTheNextFault)
{
	object_zone_ready();
	struct cdev *dev = kt_dev();
	struct vm_page *owner = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_WIRED | VM_ALLOC_NOOBJ);
	KT_ASSERT_TRUE(owner != nullptr);
	kt_dev_base = VM_PAGE_TO_PHYS(owner);
	struct vm_object *obj = vm_pager_allocate(OBJT_DEVICE, dev, PAGE_SIZE, VM_PROT_RW, 0);
	KT_ASSERT_TRUE(obj != nullptr);
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	uvaddr_t a = 0x00400000;
	KT_ASSERT_EQ(vm_map_insert_object(vm, obj, 0, &a, PAGE_SIZE, false, VM_PROT_RW, VM_PROT_RW, VM_INHERIT_SHARE, 0),
	    KERN_SUCCESS);
	KT_ASSERT_EQ(vm_fault(vm, a, VM_PROT_WRITE, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(pmap_extract(&vm->vm_pmap, a), VM_PAGE_TO_PHYS(owner));
	struct vm_page *m = vm_page_lookup(obj, 0);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_TRUE(m->flags & PG_FICTITIOUS);
	KT_EXPECT_EQ(vm_map_sync(vm, a, a + PAGE_SIZE, false, true), KERN_SUCCESS);
	KT_EXPECT_EQ(pmap_extract(&vm->vm_pmap, a), 0u);
	KT_EXPECT_EQ(m->valid, 0);
	KT_EXPECT_EQ(m->dirty, 0);
	KT_ASSERT_EQ(vm_fault(vm, a, VM_PROT_READ, 0), KERN_SUCCESS);
	KT_EXPECT_TRUE(vm_page_lookup(obj, 0) == m);
	KT_EXPECT_EQ(m->valid, VM_PAGE_BITS_ALL);
	KT_EXPECT_EQ(pmap_extract(&vm->vm_pmap, a), VM_PAGE_TO_PHYS(owner));
	// The page's own record was never touched.
	KT_EXPECT_EQ(owner->wire_count, 1);
	vmspace_free(vm);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_unwire(owner, 0);
	vm_page_free(owner);
	mtx_unlock(&vm_page_queue_mtx);
}

KTEST_BOOT(DevPager, PageOutPanics, {nullptr, {}, "dev_pager_putpage called"})
{
	struct vm_object obj = {};
	obj.type = OBJT_DEVICE;
	int rt[1];
	pagertab[OBJT_DEVICE]->pgo_putpages(&obj, nullptr, 0, VM_PAGER_PUT_SYNC, rt);
	ktest_fail(__FILE__, __LINE__, "a device object paged out");
}

// Wiring a device's mapping wires no page record, and unwiring it leaves
// alone the record of the page at the device's address (somebody else's).
KTEST(DevPager, WiringADeviceMappingLeavesThePageRecordsAlone)
{
	object_zone_ready();
	struct cdev *dev = kt_dev();
	struct vm_page *owner = vm_page_alloc(nullptr, 0, VM_ALLOC_NORMAL | VM_ALLOC_WIRED | VM_ALLOC_NOOBJ);
	KT_ASSERT_TRUE(owner != nullptr);
	KT_ASSERT_EQ(owner->wire_count, 1);
	kt_dev_base = VM_PAGE_TO_PHYS(owner);
	struct vm_object *obj = vm_pager_allocate(OBJT_DEVICE, dev, PAGE_SIZE, VM_PROT_RW, 0);
	KT_ASSERT_TRUE(obj != nullptr);
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	uvaddr_t a = 0x00400000;
	KT_ASSERT_EQ(vm_map_insert_object(vm, obj, 0, &a, PAGE_SIZE, false, VM_PROT_RW, VM_PROT_RW, VM_INHERIT_SHARE, 0),
	    KERN_SUCCESS);
	KT_ASSERT_EQ(vm_map_wire(vm, a, a + PAGE_SIZE, VM_MAP_WIRE_USER), KERN_SUCCESS);
	KT_EXPECT_EQ(pmap_extract(&vm->vm_pmap, a), VM_PAGE_TO_PHYS(owner));
	KT_EXPECT_EQ(owner->wire_count, 1);
	KT_EXPECT_EQ(vm_map_unwire(vm, a, a + PAGE_SIZE, VM_MAP_WIRE_USER), KERN_SUCCESS);
	KT_EXPECT_EQ(owner->wire_count, 1);
	// Wired again and unmapped with the space.
	KT_ASSERT_EQ(vm_map_wire(vm, a, a + PAGE_SIZE, VM_MAP_WIRE_USER), KERN_SUCCESS);
	vmspace_free(vm);
	KT_EXPECT_EQ(owner->wire_count, 1);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_unwire(owner, 0);
	vm_page_free(owner);
	mtx_unlock(&vm_page_queue_mtx);
}
