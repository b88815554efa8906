// Range operations of an address map: protection against the maximum,
// inheritance and advice values, growth of the entry before, merging after
// a change or a wiring, and the protection check over holes.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mman.h"
#include "sys/proc.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "tests/ktest.h"

namespace {

constexpr uvaddr_t A = 0x00400000;
constexpr uvaddr_t P = PAGE_SIZE;

struct vm_map_entry *entry(struct vmspace *vm, uvaddr_t va) { return vm_map_lookup_entry(vm, va); }

// [A, A + 4P) readable and writable at most, [A + 4P, A + 8P) anything.
struct vmspace *two_entries(void)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	uvaddr_t a = A;
	KT_EXPECT_EQ(vm_map_find(vm, &a, 4 * P, false, VM_PROT_RW, VM_PROT_RW, 0), KERN_SUCCESS);
	a = A + 4 * P;
	KT_EXPECT_EQ(vm_map_find(vm, &a, 4 * P, false, VM_PROT_RW, VM_PROT_ALL, 0), KERN_SUCCESS);
	return vm;
}

} // namespace

KTEST(VmMapOps, ProtectionAgainstTheMaximum)
{
	struct {
		uvaddr_t start, end;
		int prot;
		bool set_max;
		int rv;
		uint8_t prot_first, prot_second;   // protection at A and at A + 4P after
		u_int nentries;
	} cases[] = {
		{A, A + 8 * P, VM_PROT_READ, false, KERN_SUCCESS, VM_PROT_READ, VM_PROT_READ, 2},
		// Execute is beyond the first entry's maximum: nothing changes,
		// not even the second entry, which allows it.
		{A + 4 * P, A + 8 * P, VM_PROT_ALL, false, KERN_SUCCESS, VM_PROT_RW, VM_PROT_ALL, 2},
		{A, A + 8 * P, VM_PROT_ALL, false, KERN_PROTECTION_FAILURE, VM_PROT_RW, VM_PROT_RW, 2},
		// Part of an entry splits it.
		{A + P, A + 2 * P, VM_PROT_READ, false, KERN_SUCCESS, VM_PROT_RW, VM_PROT_RW, 4},
		// The maximum lowered: the current keeps only what it allows.
		{A, A + 4 * P, VM_PROT_READ, true, KERN_SUCCESS, VM_PROT_READ, VM_PROT_RW, 2},
		// Clamped to user space.
		{0, 0xffffffff, VM_PROT_READ, false, KERN_SUCCESS, VM_PROT_READ, VM_PROT_READ, 2},
		// An empty range inside an entry changes nothing, whatever its maximum.
		{A + P, A + P, VM_PROT_ALL, false, KERN_SUCCESS, VM_PROT_RW, VM_PROT_RW, 2},
	};
	for (const auto &c : cases) {
		struct vmspace *vm = two_entries();
		KT_EXPECT_EQ(vm_map_protect(vm, c.start, c.end, c.prot, c.set_max), c.rv);
		KT_EXPECT_EQ(entry(vm, A)->protection, c.prot_first);
		KT_EXPECT_EQ(entry(vm, A + 4 * P)->protection, c.prot_second);
		KT_EXPECT_EQ(vm->vm_nentries, c.nentries);
		vmspace_free(vm);
	}
	// A maximum without write refuses write afterwards.
	struct vmspace *vm = two_entries();
	KT_ASSERT_EQ(vm_map_protect(vm, A, A + 4 * P, VM_PROT_READ, true), KERN_SUCCESS);
	KT_EXPECT_EQ(vm_map_protect(vm, A, A + P, VM_PROT_RW, false), KERN_PROTECTION_FAILURE);
	KT_EXPECT_EQ(entry(vm, A)->max_protection, VM_PROT_READ);
	vmspace_free(vm);
}

KTEST(VmMapOps, InheritanceAndAdviceValues)
{
	struct vmspace *vm = two_entries();
	struct {
		int value;
		int rv;
	} inherit[] = {{VM_INHERIT_SHARE, KERN_SUCCESS}, {VM_INHERIT_COPY, KERN_SUCCESS},
		{VM_INHERIT_NONE, KERN_SUCCESS}, {VM_INHERIT_DONATE_COPY, KERN_INVALID_ARGUMENT},
		{-1, KERN_INVALID_ARGUMENT}};
	for (const auto &c : inherit)
		KT_EXPECT_EQ(vm_map_inherit(vm, A, A + P, c.value), c.rv);
	KT_EXPECT_EQ(entry(vm, A)->inheritance, VM_INHERIT_NONE);
	// An empty range splits nothing.
	u_int n = vm->vm_nentries;
	KT_EXPECT_EQ(vm_map_inherit(vm, A + 5 * P, A + 5 * P, VM_INHERIT_NONE), KERN_SUCCESS);
	KT_EXPECT_EQ(vm_map_madvise(vm, A + 5 * P, A + 5 * P, 1), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, n);
	KT_EXPECT_EQ(entry(vm, A + P)->inheritance, VM_INHERIT_COPY);

	struct {
		int advice;
		int rv;
		uint32_t set, clear;   // flags of the entry at A + 4P after
	} advice[] = {
		{2, KERN_SUCCESS, MAP_ENTRY_BEHAV_SEQUENTIAL, MAP_ENTRY_BEHAV_RANDOM},
		{1, KERN_SUCCESS, MAP_ENTRY_BEHAV_RANDOM, MAP_ENTRY_BEHAV_SEQUENTIAL},
		{0, KERN_SUCCESS, 0, MAP_ENTRY_BEHAV_RANDOM | MAP_ENTRY_BEHAV_SEQUENTIAL},
		{6, KERN_SUCCESS, MAP_ENTRY_NOSYNC, 0},
		{7, KERN_SUCCESS, 0, MAP_ENTRY_NOSYNC},
		{8, KERN_SUCCESS, MAP_ENTRY_NOCOREDUMP, MAP_ENTRY_ALWAYS_DUMP},
		{9, KERN_SUCCESS, MAP_ENTRY_ALWAYS_DUMP, MAP_ENTRY_NOCOREDUMP},
		{4, KERN_SUCCESS, MAP_ENTRY_ALWAYS_DUMP, 0},
		{10, KERN_INVALID_ARGUMENT, MAP_ENTRY_ALWAYS_DUMP, 0},
		{-1, KERN_INVALID_ARGUMENT, MAP_ENTRY_ALWAYS_DUMP, 0},
	};
	for (const auto &c : advice) {
		KT_EXPECT_EQ(vm_map_madvise(vm, A + 4 * P, A + 8 * P, c.advice), c.rv);
		uint32_t f = entry(vm, A + 4 * P)->eflags;
		KT_EXPECT_EQ(f & c.set, c.set);
		KT_EXPECT_EQ(f & c.clear, 0u);
	}
	vmspace_free(vm);
}

KTEST(VmMapOps, GrowthMergingAndHoles)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	uvaddr_t a = A;
	KT_ASSERT_EQ(vm_map_find(vm, &a, 2 * P, false, VM_PROT_RW, VM_PROT_ALL, 0), KERN_SUCCESS);
	// Touched, then continued: the same entry and object grow.
	KT_ASSERT_EQ(vm_fault(vm, A, VM_PROT_WRITE, 0), KERN_SUCCESS);
	struct vm_object *obj = entry(vm, A)->object;
	a = A + 2 * P;
	KT_ASSERT_EQ(vm_map_find(vm, &a, 2 * P, false, VM_PROT_RW, VM_PROT_ALL, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 1u);
	KT_EXPECT_TRUE(entry(vm, A + 3 * P)->object == obj);
	KT_EXPECT_EQ(vm->vm_size, (uint64_t)4 * P);
	// Other attributes make an entry of their own; one ending where the
	// next starts fits, one page more does not.
	a = A + 4 * P;
	KT_ASSERT_EQ(vm_map_find(vm, &a, P, false, VM_PROT_READ, VM_PROT_ALL, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 2u);
	a = A - 2 * P;
	KT_EXPECT_EQ(vm_map_find(vm, &a, 2 * P, false, VM_PROT_RW, VM_PROT_ALL, MAP_ENTRY_NOSYNC), KERN_SUCCESS);
	a = A - 4 * P;
	KT_EXPECT_EQ(vm_map_find(vm, &a, 3 * P, false, VM_PROT_RW, VM_PROT_ALL, 0), KERN_NO_SPACE);
	KT_EXPECT_EQ(vm->vm_nentries, 3u);
	// A change in the middle splits; changed back, the pieces merge.
	KT_ASSERT_EQ(vm_map_protect(vm, A + P, A + 2 * P, VM_PROT_READ, false), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 5u);
	KT_ASSERT_EQ(vm_map_protect(vm, A + P, A + 2 * P, VM_PROT_RW, false), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 3u);
	KT_EXPECT_EQ(entry(vm, A)->end, A + 4 * P);
	// The protection check: adjacent readable entries hold, a hole does not.
	KT_EXPECT_TRUE(vm_map_check_protection(vm, A - 2 * P, A + 5 * P, VM_PROT_READ));
	KT_EXPECT_FALSE(vm_map_check_protection(vm, A - 2 * P, A + 5 * P, VM_PROT_WRITE));
	KT_ASSERT_EQ(vm_map_delete(vm, A + 2 * P, A + 3 * P), KERN_SUCCESS);
	KT_EXPECT_FALSE(vm_map_check_protection(vm, A, A + 4 * P, VM_PROT_NONE));
	KT_EXPECT_TRUE(vm_map_check_protection(vm, A, A + 2 * P, VM_PROT_NONE));
	KT_EXPECT_EQ(vm->vm_size, (uint64_t)6 * P);
	// Finding space: the last page of user space fits, two pages do not.
	a = VM_MAXUSER_ADDRESS - P;
	KT_EXPECT_EQ(vm_map_find(vm, &a, P, true, VM_PROT_RW, VM_PROT_ALL, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(a, VM_MAXUSER_ADDRESS - P);
	a = VM_MAXUSER_ADDRESS - 2 * P;
	KT_EXPECT_EQ(vm_map_find(vm, &a, 2 * P, true, VM_PROT_RW, VM_PROT_ALL, 0), KERN_NO_SPACE);
	vmspace_free(vm);
}

// A piece of an entry no page has touched yet gets the same object as the
// rest: a page faulted in through one piece is there for the whole range
// once the pieces are one entry again.
KTEST(VmMapOps, ClippingAnUntouchedEntryGivesThePiecesOneObject)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	uvaddr_t a = A;
	KT_ASSERT_EQ(vm_map_find(vm, &a, 4 * P, false, VM_PROT_RW, VM_PROT_ALL, 0), KERN_SUCCESS);
	KT_ASSERT_TRUE(entry(vm, A)->object == nullptr);
	KT_ASSERT_EQ(vm_map_protect(vm, A + P, A + 2 * P, VM_PROT_READ, false), KERN_SUCCESS);
	KT_ASSERT_EQ(vm->vm_nentries, 3u);
	struct vm_object *obj = entry(vm, A)->object;
	KT_ASSERT_TRUE(obj != nullptr);
	KT_EXPECT_EQ(obj->type, OBJT_DEFAULT);
	KT_EXPECT_EQ(obj->size, (uint64_t)4);
	KT_EXPECT_EQ(obj->ref_count, 3);
	struct {
		uvaddr_t va;
		uint64_t offset;
	} pieces[] = {{A, 0}, {A + P, 1}, {A + 2 * P, 2}};
	for (const auto &c : pieces) {
		KT_EXPECT_TRUE(entry(vm, c.va)->object == obj);
		KT_EXPECT_EQ(entry(vm, c.va)->offset, c.offset);
	}
	KT_ASSERT_EQ(vm_fault(vm, A + 3 * P, VM_PROT_WRITE, 0), KERN_SUCCESS);
	KT_EXPECT_TRUE(vm_page_lookup(obj, 3) != nullptr);
	KT_ASSERT_EQ(vm_map_protect(vm, A + P, A + 2 * P, VM_PROT_RW, false), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 1u);
	KT_EXPECT_TRUE(entry(vm, A)->object == obj);
	KT_EXPECT_EQ(obj->ref_count, 1);
	vmspace_free(vm);
}

// Advice on the pages: will-need brings an idle page back to the active
// queue, free forgets the bytes of pages only this mapping reaches and
// leaves those of a shared object alone.
KTEST(VmMapOps, AdviceOnThePages)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	uvaddr_t a = A;
	KT_ASSERT_EQ(vm_map_find(vm, &a, 2 * P, false, VM_PROT_RW, VM_PROT_ALL, 0), KERN_SUCCESS);
	KT_ASSERT_EQ(vm_fault(vm, A, VM_PROT_WRITE, 0), KERN_SUCCESS);
	KT_ASSERT_EQ(vm_fault(vm, A + P, VM_PROT_WRITE, 0), KERN_SUCCESS);
	struct vm_object *obj = entry(vm, A)->object;
	KT_ASSERT_TRUE(obj != nullptr && (obj->flags & OBJ_ONEMAPPING));
	struct vm_page *m[2] = {vm_page_lookup(obj, 0), vm_page_lookup(obj, 1)};
	KT_ASSERT_TRUE(m[0] != nullptr && m[1] != nullptr);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_deactivate(m[0]);
	mtx_unlock(&vm_page_queue_mtx);
	KT_ASSERT_EQ(m[0]->queue, (uint16_t)PQ_INACTIVE);
	KT_EXPECT_EQ(vm_map_madvise(vm, A, A + P, MADV_WILLNEED), KERN_SUCCESS);
	KT_EXPECT_EQ(m[0]->queue, (uint16_t)PQ_ACTIVE);

	struct {
		bool onemapping;
		int dirty_after;
	} cases[] = {{false, VM_PAGE_BITS_ALL}, {true, 0}};
	for (const auto &c : cases) {
		if (c.onemapping)
			obj->flags |= OBJ_ONEMAPPING;
		else
			obj->flags &= (uint16_t)~OBJ_ONEMAPPING;
		mtx_lock(&vm_page_queue_mtx);
		for (auto *p : m)
			vm_page_dirty(p);
		mtx_unlock(&vm_page_queue_mtx);
		KT_EXPECT_EQ(vm_map_madvise(vm, A, A + 2 * P, MADV_FREE), KERN_SUCCESS);
		mtx_lock(&vm_page_queue_mtx);
		for (auto *p : m) {
			vm_page_test_dirty(p);
			KT_EXPECT_EQ((int)p->dirty, c.dirty_after);
		}
		mtx_unlock(&vm_page_queue_mtx);
	}
	vmspace_free(vm);
}

// Wiring a piece splits its entry; once the pieces' wirings match again
// they are one entry, also after a refused call.
KTEST(VmMapOps, WiringSplitsAndUnwiringMergesBack)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	uvaddr_t a = A;
	KT_ASSERT_EQ(vm_map_find(vm, &a, 8 * P, false, VM_PROT_RW, VM_PROT_ALL, 0), KERN_SUCCESS);
	KT_ASSERT_EQ(vm_map_wire(vm, A + 2 * P, A + 4 * P, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 3u);
	KT_ASSERT_EQ(vm_map_wire(vm, A + 2 * P, A + 4 * P, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(entry(vm, A + 2 * P)->wired_count, 2);
	KT_EXPECT_EQ(vm->vm_nentries, 3u);
	// The piece before reaches the same count: it joins the wired one.
	KT_ASSERT_EQ(vm_map_wire(vm, A, A + 2 * P, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 3u);
	KT_ASSERT_EQ(vm_map_wire(vm, A, A + 2 * P, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 2u);
	KT_EXPECT_EQ(entry(vm, A)->end, A + 4 * P);
	KT_ASSERT_EQ(vm_map_unwire(vm, A, A + 4 * P, 0), KERN_SUCCESS);
	KT_ASSERT_EQ(vm_map_unwire(vm, A, A + 4 * P, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 1u);
	KT_EXPECT_EQ(entry(vm, A)->end, A + 8 * P);
	KT_EXPECT_EQ(entry(vm, A)->wired_count, 0);

	// A user's lock, unlocked in the middle and locked again.
	KT_ASSERT_EQ(vm_map_wire(vm, A, A + 8 * P, VM_MAP_WIRE_USER), KERN_SUCCESS);
	KT_ASSERT_EQ(vm_map_unwire(vm, A + 3 * P, A + 5 * P, VM_MAP_WIRE_USER), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 3u);
	KT_ASSERT_EQ(vm_map_wire(vm, A + 3 * P, A + 5 * P, VM_MAP_WIRE_USER), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 1u);
	KT_ASSERT_EQ(vm_map_unwire(vm, A, A + 8 * P, VM_MAP_WIRE_USER), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 1u);
	KT_EXPECT_EQ(entry(vm, A)->wired_count, 0);

	// Refusals: a hole after the entry, a system unwiring of what no
	// system wiring holds. The clips they made are undone.
	a = A + 9 * P;
	KT_ASSERT_EQ(vm_map_find(vm, &a, P, false, VM_PROT_RW, VM_PROT_ALL, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(vm_map_wire(vm, A + 2 * P, A + 10 * P, 0), KERN_INVALID_ADDRESS);
	KT_EXPECT_EQ(vm->vm_nentries, 2u);
	KT_EXPECT_EQ(entry(vm, A)->end, A + 8 * P);
	KT_EXPECT_EQ(entry(vm, A)->wired_count, 0);
	KT_EXPECT_EQ(vm_map_unwire(vm, A + 2 * P, A + 4 * P, 0), KERN_INVALID_ARGUMENT);
	KT_EXPECT_EQ(vm->vm_nentries, 2u);
	KT_EXPECT_EQ(vm->vm_pmap.pm_wired_count, 0u);
	const char *why = "";
	KT_EXPECT_TRUE(vm_map_tree_check(vm, &why));
	vmspace_free(vm);
}

namespace {

uint32_t *word(struct vmspace *vm, uvaddr_t va, int rw) { return (uint32_t *)pmap_user_translate(vm, va, rw); }

} // namespace

// Fork shares the pages: reads map the parent's, a write copies one page
// into the writer's own object in front; when a side goes the chain folds
// back, the pages it no longer needs freed.
KTEST(VmMapOps, ForkSharesUntilAWriteAndFoldsBack)
{
	{
		struct vmspace *vm = vmspace_alloc(M_WAITOK);
		uvaddr_t a = A;
		KT_ASSERT_EQ(vm_map_find(vm, &a, 4 * P, false, VM_PROT_RW, VM_PROT_ALL, 0), KERN_SUCCESS);
		a = A + 8 * P;
		KT_ASSERT_EQ(vm_map_find(vm, &a, P, false, VM_PROT_RW, VM_PROT_ALL, 0), KERN_SUCCESS);
		KT_ASSERT_EQ(vm_map_inherit(vm, A + 8 * P, A + 9 * P, VM_INHERIT_SHARE), KERN_SUCCESS);
		for (int i = 0; i < 4; i++)
			*word(vm, A + i * P, VM_PROT_WRITE) = 10 + i;
		u_int cow0 = cnt.v_cow_faults;
		struct vmspace *copy = vmspace_fork(vm, M_WAITOK);
		KT_ASSERT_TRUE(copy != nullptr);
		KT_EXPECT_EQ(vmspace_resident_count(copy), 0u);
		// The parent's pages lost write; a read in the child maps the same page.
		KT_EXPECT_TRUE(pmap_user_translate_quick(vm, A, VM_PROT_WRITE) == nullptr);
		KT_EXPECT_TRUE(word(copy, A + P, VM_PROT_READ) == word(vm, A + P, VM_PROT_READ));
		KT_EXPECT_EQ(cnt.v_cow_faults, cow0);
		// Writes on both sides copy, each its own page.
		*word(copy, A, VM_PROT_WRITE) = 1;
		*word(vm, A + 2 * P, VM_PROT_WRITE) = 2;
		KT_EXPECT_EQ(cnt.v_cow_faults, cow0 + 2);
		KT_EXPECT_EQ(*word(vm, A, VM_PROT_READ), 10u);
		KT_EXPECT_EQ(*word(copy, A + 2 * P, VM_PROT_READ), 12u);
		KT_EXPECT_TRUE(entry(vm, A)->object->backing_object != nullptr);
		// The shared entry is one object: each sees the other's writes.
		*word(copy, A + 8 * P, VM_PROT_WRITE) = 77;
		KT_EXPECT_EQ(*word(vm, A + 8 * P, VM_PROT_READ), 77u);
		KT_EXPECT_TRUE(entry(vm, A + 8 * P)->object == entry(copy, A + 8 * P)->object);
		// The child goes: the parent's object takes the pages it did not
		// write over, and its chain ends there.
		vmspace_free(copy);
		struct vm_object *obj = entry(vm, A)->object;
		KT_EXPECT_TRUE(obj->backing_object == nullptr);
		KT_EXPECT_EQ(obj->resident_page_count, 4);
		KT_EXPECT_EQ(obj->ref_count, 1);
		for (int i = 0; i < 4; i++)
			KT_EXPECT_EQ(*word(vm, A + i * P, VM_PROT_READ), i == 2 ? 2u : 10u + i);
		// Nothing is shared any more: a write copies nothing.
		*word(vm, A + 3 * P, VM_PROT_WRITE) = 5;
		KT_EXPECT_EQ(cnt.v_cow_faults, cow0 + 2);
		vmspace_free(vm);
	}
}
