// The map's splay tree: holes found through the free-space annotations
// agree with a walk of the ring, and the annotations stay right through
// mapping, unmapping, clipping, merging and fork.
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"

namespace {

constexpr uvaddr_t P = PAGE_SIZE;
constexpr uvaddr_t BASE = 0x00400000;
constexpr int NPAGES = 512;

// The lowest hole of size bytes at or above start, by walking the ring.
bool ring_hole(struct vmspace *vm, uint64_t start, uint64_t size, uint64_t *addrp)
{
	if (start < VM_MIN_ADDRESS)
		start = VM_MIN_ADDRESS;
	for (struct vm_map_entry *e = vm->vm_header.next;; e = e->next) {
		if (start + size > VM_MAXUSER_ADDRESS)
			return false;
		if (e == &vm->vm_header || start + size <= e->start)
			break;
		if (e->end > start)
			start = e->end;
	}
	*addrp = start;
	return true;
}

// "" when the tree agrees with the ring, else what is wrong.
const char *tree_fault(struct vmspace *vm)
{
	const char *why = "";
	return vm_map_tree_check(vm, &why) ? "" : why;
}

} // namespace

KTEST(VmMapTree, HolesAtTheEdgesOfUserSpace)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	// One entry over everything but the last page.
	uvaddr_t a = VM_MIN_ADDRESS;
	KT_ASSERT_EQ(vm_map_find(vm, &a, VM_MAXUSER_ADDRESS - P - VM_MIN_ADDRESS, false, VM_PROT_RW, VM_PROT_ALL, 0),
	    KERN_SUCCESS);
	struct {
		uint64_t start, size;
		int rv;
		uint64_t at;
	} cases[] = {
		{0, P, KERN_SUCCESS, VM_MAXUSER_ADDRESS - P},
		{BASE, P, KERN_SUCCESS, VM_MAXUSER_ADDRESS - P},
		{VM_MAXUSER_ADDRESS - P, P, KERN_SUCCESS, VM_MAXUSER_ADDRESS - P},
		{0, P + 1, KERN_NO_SPACE, 0},
		{VM_MAXUSER_ADDRESS - P, 2 * P, KERN_INVALID_ADDRESS, 0},
		{0xfffff000, 2 * P, KERN_INVALID_ADDRESS, 0},
	};
	for (const auto &c : cases) {
		uint64_t at = 0;
		KT_EXPECT_EQ(vm_map_findspace(vm, c.start, c.size, &at), c.rv);
		if (c.rv == KERN_SUCCESS)
			KT_EXPECT_EQ(at, c.at);
	}
	// A hole opened low is found before the one at the end.
	KT_ASSERT_EQ(vm_map_delete(vm, BASE, BASE + 2 * P), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 2u);
	uint64_t at = 0;
	KT_EXPECT_EQ(vm_map_findspace(vm, 0, 2 * P, &at), KERN_SUCCESS);
	KT_EXPECT_EQ(at, (uint64_t)BASE);
	KT_EXPECT_EQ(vm_map_findspace(vm, BASE + P, 2 * P, &at), KERN_NO_SPACE);
	KT_EXPECT_STREQ(tree_fault(vm), "");
	vmspace_free(vm);
}

// Random maps, protections and unmaps over a window of pages; after each
// step the tree matches the ring and every hole search the ring's answer.
KTEST(VmMapTree, AnnotationsFollowEveryChange)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	srandom(115);
	for (int step = 0; step < 3000; step++) {
		uvaddr_t va = BASE + (uvaddr_t)(random() % NPAGES) * P;
		uint64_t len = (uint64_t)(1 + random() % 8) * P;
		switch (random() % 4) {
		case 0:
		case 1: {
			uvaddr_t a = va;
			int prot = random() % 2 ? VM_PROT_RW : VM_PROT_READ;
			(void)vm_map_find(vm, &a, len, random() % 2 == 0, prot, VM_PROT_ALL, 0);
			break;
		}
		case 2:
			KT_ASSERT_EQ(vm_map_delete(vm, va, (uvaddr_t)(va + len)), KERN_SUCCESS);
			break;
		case 3:
			KT_ASSERT_EQ(vm_map_protect(vm, va, (uvaddr_t)(va + len), VM_PROT_READ, false), KERN_SUCCESS);
			break;
		}
		KT_ASSERT_STREQ(tree_fault(vm), "");
		uint64_t want = 0, got = 0, size = (uint64_t)(1 + random() % 16) * P, from = BASE + (random() % NPAGES) * P;
		bool found = ring_hole(vm, from, size, &want);
		KT_ASSERT_EQ(vm_map_findspace(vm, from, size, &got) == KERN_SUCCESS, found);
		if (found)
			KT_ASSERT_EQ(got, want);
	}
	// A fork child's tree is built as its entries are copied.
	struct vmspace *child = vmspace_fork(vm, M_WAITOK);
	KT_ASSERT_TRUE(child != nullptr);
	KT_EXPECT_EQ(child->vm_nentries, vm->vm_nentries);
	KT_EXPECT_STREQ(tree_fault(child), "");
	vmspace_free(child);
	KT_ASSERT_EQ(vm_map_delete(vm, 0, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(vm->vm_nentries, 0u);
	KT_EXPECT_TRUE(vm->vm_root == nullptr);
	vmspace_free(vm);
}
