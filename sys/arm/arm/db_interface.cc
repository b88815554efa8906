// The debugger's memory access: any address can be typed, so the copy is
// the host's, which answers a fault instead of taking it. The text is
// written through its own path (a breakpoint's trap instruction): its
// pages are opened for the copy and the instruction cache synchronised.
#include "host/hostif.h"
#include "machine/pcb.h"
#include "sys/proc.h"
#include "sys/types.h"

int db_read_bytes(uint32_t addr, size_t size, char *data) { return hostif_mem_read(addr, data, size); }

int db_write_bytes(uint32_t addr, size_t size, const char *data)
{
	if (hostif_in_text(addr, size))
		return hostif_text_write(addr, data, size);
	return hostif_mem_write(addr, data, size);
}

// On a host of another processor the kernel's own code is the host's:
// only what lies outside it (the ARM code the kernel carries) is ARM.
int db_md_arm_code(uint32_t addr)
{
#if defined(__arm__)
	(void)addr;
	return 1;
#else
	return !hostif_in_code(addr);
#endif
}

// A switched-out thread's frame pointer and resume address, from the words
// its last switch saved on its stack: -1 when it has none (never ran, or
// running now) or they cannot be read.
int db_md_thread_frame(struct thread *td, uintptr_t *fp, uintptr_t *pc)
{
	if (td == nullptr || td->td_pcb == nullptr || td->td_pcb->pcb_sp == nullptr)
		return -1;
	int fp_slot, pc_slot;
	hostif_ctx_saved_slots(&fp_slot, &pc_slot);
	const uintptr_t *sp = static_cast<const uintptr_t *>(td->td_pcb->pcb_sp);
	uintptr_t f, p;
	if (hostif_mem_read((uintptr_t)(sp + fp_slot), &f, sizeof(f)) != 0 ||
	    hostif_mem_read((uintptr_t)(sp + pc_slot), &p, sizeof(p)) != 0)
		return -1;
	*fp = f;
	*pc = p;
	return 0;
}

// The processor record has no machine part worth showing.
void db_show_mdpcpu(struct pcpu *) {}
