// ARM programs from bytes in memory: every segment's pages and bytes
// first, the protections after, so that a page at the boundary of two
// segments is mapped once and written by both.
#include "sys/elf32.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_map.h"
#include "tests/native/exec_image.h"

#define EH16(f) le16dec(image + offsetof(Elf32_Ehdr, f))
#define EH32(f) le32dec(image + offsetof(Elf32_Ehdr, f))
#define PH32(ph, f) le32dec((ph) + offsetof(Elf32_Phdr, f))

// One entry over the pages no earlier segment took, then the bytes.
static int image_load(void *arg, struct vmspace *vm, uint32_t off, uint32_t va, uint32_t filesz, uint32_t memsz,
	int)
{
	const uint8_t *image = (const uint8_t *)arg;
	uint32_t end = (uint32_t)round_page((uint64_t)va + memsz);
	uint32_t pg = (uint32_t)trunc_page(va);
	int error = 0;
	while (pg < end && error == 0) {
		while (pg < end && vm_map_lookup_entry(vm, pg) != nullptr)
			pg += PAGE_SIZE;
		uint32_t run = pg;
		while (run < end && vm_map_lookup_entry(vm, run) == nullptr)
			run += PAGE_SIZE;
		if (run > pg)
			error = vm_map_anon(vm, pg, run - pg, VM_PROT_RW);
		pg = run;
	}
	return error != 0 ? error : copyout(image + off, va, filesz);
}

// Whether a writable loadable segment has a byte in the page at pg.
static bool image_page_writable(const uint8_t *image, uint32_t pg)
{
	uint32_t phoff = EH32(e_phoff), phnum = EH16(e_phnum);
	for (uint32_t i = 0; i < phnum; i++) {
		const uint8_t *ph = image + phoff + i * sizeof(Elf32_Phdr);
		if (PH32(ph, p_type) != PT_LOAD || !(PH32(ph, p_flags) & PF_W))
			continue;
		uint64_t va = PH32(ph, p_vaddr), end = va + PH32(ph, p_memsz);
		if (va < (uint64_t)pg + PAGE_SIZE && end > pg)
			return true;
	}
	return false;
}

int arm_exec_image(struct thread *td, const uint8_t *image, size_t size, int argc, char *const *argv, int envc,
	char *const *envv, uint32_t *entryp, uint32_t *spp)
{
	int error = arm_exec_file(td, image, size, image_load, (void *)image, nullptr, nullptr, argc, argv, envc,
		envv, entryp, spp);
	if (error != 0)
		return error;
	// The checks passed: the headers are whole within size.
	struct vmspace *vm = td->td_proc->p_vmspace;
	uint32_t phoff = EH32(e_phoff), phnum = EH16(e_phnum);
	for (uint32_t i = 0; i < phnum; i++) {
		const uint8_t *ph = image + phoff + i * sizeof(Elf32_Phdr);
		if (PH32(ph, p_type) != PT_LOAD || (PH32(ph, p_flags) & PF_W))
			continue;
		uint32_t va = PH32(ph, p_vaddr);
		uint32_t start = (uint32_t)trunc_page(va), end = (uint32_t)round_page((uint64_t)va + PH32(ph, p_memsz));
		// A page it shares with a writable segment stays writable.
		if (image_page_writable(image, start))
			start += PAGE_SIZE;
		if (end > start && image_page_writable(image, end - PAGE_SIZE))
			end -= PAGE_SIZE;
		if (end > start && vm_map_protect(vm, start, end, VM_PROT_READ | VM_PROT_EXECUTE, false) != KERN_SUCCESS)
			return ENOMEM;
	}
	return 0;
}
