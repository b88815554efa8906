// The kernel memory map when it is full: an allocation that may not sleep
// gets nothing, one that may sleeps until a release makes room, and one
// larger than the whole map gets nothing at once.
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

namespace {

// Takes every free page of the map; the pages are linked through their
// first word. The head, or 0.
vm_offset_t fill_map(void)
{
	vm_offset_t head = 0, va;
	while ((va = kmem_malloc(kmem_map, PAGE_SIZE, M_NOWAIT)) != 0) {
		*(vm_offset_t *)va = head;
		head = va;
	}
	return head;
}

void release_all(vm_offset_t head)
{
	while (head != 0) {
		vm_offset_t next = *(vm_offset_t *)head;
		kmem_free(kmem_map, head, PAGE_SIZE);
		head = next;
	}
}

vm_offset_t waited_page;
bool waiter_go, waiter_done;

// Started before the map is full (a new thread may need memory of the map
// itself), it allocates once told to.
void waiter(void *)
{
	while (!waiter_go)
		tsleep(&waiter_go, PVM, "go", hz / 10);
	waited_page = kmem_malloc(kmem_map, PAGE_SIZE, M_WAITOK);
	waiter_done = true;
	kthread_exit(0);
}

} // namespace

KTEST(KmemMap, WaitingAllocationOnAFullMapSleepsUntilAReleaseMakesRoom)
{
	waiter_go = waiter_done = false;
	kt_spawn(waiter, nullptr, PVM, "kmemwaiter");
	vm_offset_t head = fill_map();
	KT_ASSERT_TRUE(head != 0);
	KT_EXPECT_EQ(kmem_malloc(kmem_map, PAGE_SIZE, M_NOWAIT), (vm_offset_t)0);
	// Larger than the map could ever hold: nothing, without sleeping.
	KT_EXPECT_EQ(kmem_malloc(kmem_map, vm_map_size(kmem_map) + PAGE_SIZE, M_WAITOK), (vm_offset_t)0);

	waiter_go = true;
	wakeup(&waiter_go);
	pause("full", hz / 2);
	KT_EXPECT_TRUE(!waiter_done);
	vm_offset_t next = *(vm_offset_t *)head;
	kmem_free(kmem_map, head, PAGE_SIZE);
	for (int i = 0; i < 50 && !waiter_done; i++)
		pause("room", hz / 10);
	KT_EXPECT_TRUE(waiter_done);
	KT_EXPECT_TRUE(waited_page != 0);
	if (waited_page != 0)
		kmem_free(kmem_map, waited_page, PAGE_SIZE);
	release_all(next);
}
