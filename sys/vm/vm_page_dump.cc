// The minidump page bitmap. Sized at the start of virtual memory from the
// end of the last physical range; its room is fixed for the largest window.
#include <bit>

#include "machine/machdep.h"
#include "machine/vmparam.h"
#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/vm/vm_page_dump.h"

// The bitmap is written to the dump as it lies in memory: its words must
// be the little-endian ones the dump format fixes.
static_assert(std::endian::native == std::endian::little, "the dump bitmap is little-endian");

static constexpr uint32_t VM_PAGE_DUMP_WORDS = (MAX_WINDOW_MB << 20) / PAGE_SIZE / 32;
static uint32_t vm_page_dump_store[VM_PAGE_DUMP_WORDS] __attribute__((aligned(PAGE_SIZE)));
uint32_t *vm_page_dump = vm_page_dump_store;
uint32_t vm_page_dump_size;

static void vm_page_dump_init(void *)
{
	vm_paddr_t end = 0;
	for (int i = 0; phys_avail[i + 1] != 0; i += 2)
		end = phys_avail[i + 1];
	uint64_t bytes = round_page(((uint64_t)end / PAGE_SIZE + 7) / 8);
	if (bytes > sizeof(vm_page_dump_store))
		bytes = sizeof(vm_page_dump_store);
	vm_page_dump_size = (uint32_t)bytes;
}
SYSINIT(vm_page_dump, SI_SUB_VM, SI_ORDER_SECOND, vm_page_dump_init, nullptr);

static inline bool dump_frame_in_map(uint64_t frame) { return frame < (uint64_t)vm_page_dump_size * 8; }

void dump_add_page(vm_paddr_t pa)
{
	uint64_t frame = pa / PAGE_SIZE;
	if (dump_frame_in_map(frame))
		vm_page_dump[frame / 32] |= 1u << (frame % 32);
}

void dump_drop_page(vm_paddr_t pa)
{
	uint64_t frame = pa / PAGE_SIZE;
	if (dump_frame_in_map(frame))
		vm_page_dump[frame / 32] &= ~(1u << (frame % 32));
}

bool dump_page_marked(vm_paddr_t pa)
{
	uint64_t frame = pa / PAGE_SIZE;
	return dump_frame_in_map(frame) && (vm_page_dump[frame / 32] & (1u << (frame % 32))) != 0;
}
