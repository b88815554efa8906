// VM objects: the colour rover, shadow chains folding at exit and being
// bypassed at fork, splitting a partly unmapped range at fork, paging in
// flight holding termination back, coalescing, the debugger's check, and
// the system-map lock's try and wait.
#include <initializer_list>

#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

namespace {

constexpr uvaddr_t BASE = 0x00400000;

uvaddr_t page_va(int i) { return BASE + (uvaddr_t)i * PAGE_SIZE; }

void put(struct vmspace *vm, int page, uint32_t v)
{
	*(uint32_t *)pmap_user_translate(vm, page_va(page) + 8, VM_PROT_WRITE) = v;
}

uint32_t get(struct vmspace *vm, int page)
{
	auto *p = (uint32_t *)pmap_user_translate(vm, page_va(page) + 8, VM_PROT_READ);
	return p != nullptr ? *p : 0xdeadbeef;
}

struct vm_object *object_at(struct vmspace *vm, int page)
{
	struct vm_map_entry *e = vm_map_lookup_entry(vm, page_va(page));
	return e != nullptr ? e->object : nullptr;
}

int objects_listed(void)
{
	int n = 0;
	struct vm_object *o;
	TAILQ_FOREACH(o, &vm_object_list, object_list)
		n++;
	return n;
}

bool listed(const struct vm_object *obj)
{
	struct vm_object *o;
	TAILQ_FOREACH(o, &vm_object_list, object_list)
		if (o == obj)
			return true;
	return false;
}

// A space with npages of anonymous memory at BASE, page i holding 100 + i.
struct vmspace *filled_space(int npages)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	if (vm_map_anon(vm, BASE, (size_t)npages * PAGE_SIZE, VM_PROT_RW) != 0)
		return nullptr;
	for (int i = 0; i < npages; i++)
		put(vm, i, 100 + (uint32_t)i);
	return vm;
}

} // namespace

KTEST(VmObject, ColourRoverAdvancesByTheSizeUpToNineteen)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);   // the object zone comes with the first space
	struct vm_object *a = vm_object_allocate(5), *b = vm_object_allocate(100), *c = vm_object_allocate(1);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
	KT_EXPECT_EQ(b->pg_color, (a->pg_color + 5) % 32);
	KT_EXPECT_EQ(c->pg_color, (b->pg_color + 19) % 32);
	for (struct vm_object *o : {a, b, c})
		vm_object_deallocate(o);
	KT_EXPECT_FALSE(listed(a) || listed(b) || listed(c));
	vmspace_free(vm);
}

// The child's exit leaves the object behind the parent's shadow to the
// shadow alone: it takes the pages it lacks and the object goes.
KTEST(VmObject, AChildsExitFoldsTheChainIntoTheParentsShadow)
{
	struct vmspace *vm = filled_space(4);
	KT_ASSERT_TRUE(vm != nullptr);
	struct vm_object *orig = object_at(vm, 0);
	struct vmspace *child = vmspace_fork(vm, M_WAITOK);
	KT_ASSERT_TRUE(child != nullptr);
	put(vm, 0, 7);
	struct vm_object *shadow = object_at(vm, 0);
	KT_ASSERT_TRUE(shadow != orig);
	KT_EXPECT_TRUE(shadow->backing_object == orig);
	KT_EXPECT_EQ(orig->ref_count, 2);
	KT_EXPECT_EQ(orig->shadow_count, 1);
	KT_EXPECT_EQ(get(child, 0), 100u);
	u_long collapses = object_collapses;
	int objects = objects_listed();
	vmspace_free(child);
	KT_EXPECT_TRUE(shadow->backing_object == nullptr);
	KT_EXPECT_FALSE(listed(orig));
	KT_EXPECT_EQ(objects_listed(), objects - 1);
	KT_EXPECT_EQ(object_collapses, collapses + 1);
	KT_EXPECT_EQ(shadow->resident_page_count, 4);
	KT_EXPECT_EQ(get(vm, 0), 7u);
	for (int i = 1; i < 4; i++)
		KT_EXPECT_EQ(get(vm, i), 100u + (uint32_t)i);
	vmspace_free(vm);
}

// A shadow holding every page it maps hides its backing object: the next
// fork steps it past that object, which only the first child keeps.
KTEST(VmObject, AFullShadowBypassesTheObjectAnotherChildStillSees)
{
	struct vmspace *vm = filled_space(2);
	KT_ASSERT_TRUE(vm != nullptr);
	struct vm_object *orig = object_at(vm, 0);
	struct vmspace *first = vmspace_fork(vm, M_WAITOK);
	put(vm, 0, 1);
	put(vm, 1, 2);
	struct vm_object *shadow = object_at(vm, 0);
	KT_ASSERT_TRUE(shadow->backing_object == orig);
	u_long bypasses = object_bypasses;
	struct vmspace *second = vmspace_fork(vm, M_WAITOK);
	KT_ASSERT_TRUE(second != nullptr);
	KT_EXPECT_EQ(object_bypasses, bypasses + 1);
	KT_EXPECT_TRUE(shadow->backing_object == nullptr);
	KT_EXPECT_EQ(orig->ref_count, 1);
	KT_EXPECT_EQ(orig->shadow_count, 0);
	KT_EXPECT_EQ(get(first, 0), 100u);
	KT_EXPECT_EQ(get(first, 1), 101u);
	KT_EXPECT_EQ(get(second, 0), 1u);
	KT_EXPECT_EQ(get(second, 1), 2u);
	vmspace_free(first);
	KT_EXPECT_FALSE(listed(orig));
	vmspace_free(second);
	vmspace_free(vm);
}

// Unmapping the middle of a range leaves two entries on one object; fork
// gives each its own, so that each folds back once the child is gone.
KTEST(VmObject, ForkSplitsTheObjectOfAPartlyUnmappedRange)
{
	struct vmspace *vm = filled_space(8);
	KT_ASSERT_TRUE(vm != nullptr);
	KT_ASSERT_EQ(vm_map_unmap(vm, page_va(3), 2 * PAGE_SIZE), 0);
	struct vm_object *orig = object_at(vm, 0);
	KT_ASSERT_TRUE(object_at(vm, 5) == orig);
	KT_EXPECT_EQ(orig->ref_count, 2);
	KT_EXPECT_TRUE(orig->flags & OBJ_ONEMAPPING);
	struct vmspace *child = vmspace_fork(vm, M_WAITOK);
	KT_ASSERT_TRUE(child != nullptr);
	// The first piece moves to an object of its own; the last keeps the
	// old one, now only its own.
	struct vm_object *low = object_at(vm, 0), *high = object_at(vm, 5);
	KT_ASSERT_TRUE(low != orig);
	KT_EXPECT_TRUE(high == orig);
	KT_EXPECT_TRUE(object_at(child, 0) == low && object_at(child, 5) == high);
	KT_EXPECT_EQ(low->size, 3u);
	KT_EXPECT_EQ(vm_map_lookup_entry(vm, page_va(0))->offset, 0u);
	KT_EXPECT_EQ(vm_map_lookup_entry(vm, page_va(5))->offset, 5u);
	for (struct vm_object *o : {low, high}) {
		KT_EXPECT_EQ(o->resident_page_count, 3);
		KT_EXPECT_EQ(o->ref_count, 2);
	}
	for (int i : {0, 1, 2, 5, 6, 7}) {
		KT_EXPECT_EQ(get(vm, i), 100u + (uint32_t)i);
		KT_EXPECT_EQ(get(child, i), 100u + (uint32_t)i);
	}
	for (int i : {0, 5})
		put(vm, i, 1);
	u_long collapses = object_collapses;
	vmspace_free(child);
	KT_EXPECT_EQ(object_collapses, collapses + 2);
	for (int i : {0, 5}) {
		KT_EXPECT_TRUE(object_at(vm, i)->backing_object == nullptr);
		KT_EXPECT_EQ(object_at(vm, i)->resident_page_count, 3);
		KT_EXPECT_EQ(get(vm, i), 1u);
		KT_EXPECT_EQ(get(vm, i + 1), 101u + (uint32_t)i);
	}
	vmspace_free(vm);
}

namespace {

struct dropper {
	struct vm_object *obj;
	bool done;
};

void drop_last(void *arg)
{
	auto *d = (struct dropper *)arg;
	vm_object_deallocate(d->obj);
	d->done = true;
	kthread_exit(0);
}

} // namespace

// The last reference of an object with a pager I/O under way waits for
// that I/O before the object and its pages go.
KTEST(VmObject, TerminationWaitsForPagingInFlight)
{
	struct vmspace *vm = filled_space(1);
	KT_ASSERT_TRUE(vm != nullptr);
	struct vm_object *obj = vm_object_allocate(1);
	KT_ASSERT_TRUE(obj != nullptr);
	vm_object_pip_add(obj, 2);
	static struct dropper d;
	d = {obj, false};
	kt_spawn(drop_last, &d, PVM, "objdropper");
	pause("drop", hz / 5);
	KT_EXPECT_FALSE(d.done);
	KT_EXPECT_TRUE(listed(obj));
	KT_EXPECT_EQ(obj->flags & (OBJ_DEAD | OBJ_PIPWNT), OBJ_DEAD | OBJ_PIPWNT);
	vm_object_pip_wakeup(obj);
	pause("drop", hz / 5);
	KT_EXPECT_FALSE(d.done);
	vm_object_pip_wakeupn(obj, 1);
	for (int i = 0; i < 50 && !d.done; i++)
		pause("drop", hz / 10);
	KT_EXPECT_TRUE(d.done);
	KT_EXPECT_FALSE(listed(obj));
	vmspace_free(vm);
}

KTEST(VmObject, CoalesceOntoASharedObjectOnlyWhereItEnds)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	struct vm_object *obj = vm_object_allocate(4);
	KT_ASSERT_TRUE(obj != nullptr);
	vm_object_reference(obj);
	KT_EXPECT_FALSE(vm_object_coalesce(obj, 3, 2));
	KT_EXPECT_EQ(obj->size, 4u);
	KT_EXPECT_TRUE(vm_object_coalesce(obj, 4, 2));
	KT_EXPECT_EQ(obj->size, 6u);
	vm_object_deallocate(obj);
	// Alone, it may grow from anywhere inside it.
	KT_EXPECT_TRUE(vm_object_coalesce(obj, 3, 5));
	KT_EXPECT_EQ(obj->size, 8u);
	KT_EXPECT_TRUE(vm_object_coalesce(nullptr, 0, 1));
	vm_object_deallocate(obj);
	vmspace_free(vm);
}

// The debugger's check finds an anonymous object that no map reaches, and
// none once a process maps it.
KTEST(VmObject, CheckReportsAnObjectNoMapReaches)
{
	struct proc *self = curthread->td_proc;
	KT_ASSERT_EQ(vmspace_exec(self, M_WAITOK), 0);
	int before = vm_object_check();
	struct vm_object *obj = vm_object_allocate(2);
	KT_ASSERT_TRUE(obj != nullptr);
	KT_EXPECT_EQ(vm_object_check(), before + 1);
	uvaddr_t va = BASE;
	KT_ASSERT_EQ(vm_map_find_object(self->p_vmspace, obj, &va, 2 * PAGE_SIZE, false, VM_PROT_RW, VM_PROT_ALL,
		      VM_INHERIT_COPY),
	    KERN_SUCCESS);
	KT_EXPECT_EQ(vm_object_check(), before);
	// Behind a shadow it is still reached.
	KT_ASSERT_EQ(suword(va, 5), 0);
	struct proc *p2;
	KT_ASSERT_EQ(fork1(curthread, RFFDG | RFPROC | RFSTOPPED, 0, &p2), 0);
	KT_ASSERT_EQ(suword(va, 6), 0);
	KT_EXPECT_TRUE(vm_map_lookup_entry(self->p_vmspace, va)->object->backing_object == obj);
	KT_EXPECT_EQ(vm_object_check(), before);
	KT_ASSERT_EQ(vm_map_unmap(self->p_vmspace, va, 2 * PAGE_SIZE), 0);
	KT_EXPECT_EQ(vm_object_check(), before);
}

namespace {

struct waiter {
	struct vm_map *map;
	bool woke;
};

void wait_on_map(void *arg)
{
	auto *w = (struct waiter *)arg;
	vm_map_lock(w->map);
	(void)vm_map_unlock_and_wait(w->map, false);
	w->woke = true;
	kthread_exit(0);
}

} // namespace

// A held map refuses a try without touching the timestamp; a sleeper on
// the map wakes at vm_map_wakeup.
KTEST(VmObject, MapTrylockOnAHeldMapFailsAndWaitersWake)
{
	vm_offset_t lo, hi;
	struct vm_map *map = kmem_suballoc(kernel_map, &lo, &hi, 4 * PAGE_SIZE);
	vm_map_lock(map);
	u_int stamp = vm_map_timestamp(map);
	KT_EXPECT_EQ(vm_map_trylock(map), 0);
	KT_EXPECT_EQ(vm_map_timestamp(map), stamp);
	KT_EXPECT_EQ(vm_map_lock_upgrade(map), 0);
	KT_EXPECT_EQ(vm_map_timestamp(map), stamp + 1);
	vm_map_lock_downgrade(map);
	vm_map_unlock(map);
	static struct waiter w;
	w = {map, false};
	kt_spawn(wait_on_map, &w, PVM, "mapwaiter");
	pause("mapwait", hz / 5);
	KT_EXPECT_FALSE(w.woke);
	// The sleeper let the map go.
	KT_ASSERT_EQ(vm_map_trylock(map), 1);
	KT_EXPECT_EQ(vm_map_timestamp(map), stamp + 3);
	vm_map_unlock(map);
	vm_map_wakeup(map);
	for (int i = 0; i < 50 && !w.woke; i++)
		pause("mapwait", hz / 10);
	KT_EXPECT_TRUE(w.woke);
}

// rfork without RFPROC and RFMEM gives a process that shares its space a
// private copy; the process it shared with keeps the old one.
KTEST(VmObject, UnshareGivesASharingProcessAPrivateCopy)
{
	struct proc *self = curthread->td_proc;
	KT_ASSERT_EQ(vmspace_exec(self, M_WAITOK), 0);
	KT_ASSERT_EQ(vm_map_anon(self->p_vmspace, BASE, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(suword(BASE, 42), 0);
	struct vmspace *mine = self->p_vmspace;
	// Alone in it: nothing to do.
	struct proc *none;
	KT_ASSERT_EQ(fork1(curthread, 0, 0, &none), 0);
	KT_EXPECT_TRUE(self->p_vmspace == mine);
	struct proc *p2;
	KT_ASSERT_EQ(fork1(curthread, RFFDG | RFPROC | RFSTOPPED | RFMEM, 0, &p2), 0);
	KT_ASSERT_EQ(mine->vm_refcnt, 2);
	// With RFMEM it stays shared.
	KT_ASSERT_EQ(fork1(curthread, RFMEM, 0, &none), 0);
	KT_EXPECT_TRUE(self->p_vmspace == mine);
	KT_ASSERT_EQ(fork1(curthread, 0, 0, &none), 0);
	KT_ASSERT_TRUE(self->p_vmspace != mine);
	KT_EXPECT_TRUE(p2->p_vmspace == mine);
	KT_EXPECT_EQ(mine->vm_refcnt, 1);
	KT_EXPECT_EQ(self->p_vmspace->vm_refcnt, 1);
	KT_EXPECT_EQ(fuword(BASE), 42);
	KT_ASSERT_EQ(suword(BASE, 7), 0);
	KT_EXPECT_EQ(*(uint32_t *)pmap_user_translate(mine, BASE, VM_PROT_READ), 42u);
	KT_EXPECT_EQ(fuword(BASE), 7);
}

// Unmapping the tail of one piece of a clipped mapping shrinks the object
// the pieces share; anonymous memory mapped there again grows that piece
// over the same object, whose stale pages are gone.
KTEST(VmObject, AnUnmappedTailShrinksTheSharedObjectAndMappingAgainGrowsIt)
{
	struct vmspace *vm = filled_space(8);
	KT_ASSERT_TRUE(vm != nullptr);
	KT_ASSERT_EQ(vm_map_unmap(vm, page_va(3), PAGE_SIZE), 0);
	struct vm_object *obj = object_at(vm, 0);
	KT_ASSERT_TRUE(object_at(vm, 4) == obj);
	KT_EXPECT_EQ(obj->resident_page_count, 7);
	KT_ASSERT_EQ(vm_map_unmap(vm, page_va(6), 2 * PAGE_SIZE), 0);
	KT_EXPECT_EQ(obj->size, 6u);
	KT_EXPECT_EQ(obj->resident_page_count, 5);
	u_int entries = vm->vm_nentries;
	KT_ASSERT_EQ(vm_map_anon(vm, page_va(6), 2 * PAGE_SIZE, VM_PROT_RW), 0);
	KT_EXPECT_EQ(vm->vm_nentries, entries);
	KT_EXPECT_TRUE(object_at(vm, 7) == obj);
	KT_EXPECT_EQ(obj->size, 8u);
	KT_EXPECT_EQ(get(vm, 6), 0u);
	KT_EXPECT_EQ(get(vm, 5), 105u);
	vmspace_free(vm);
}
