// The machine's part of linking a kernel file: applying one relocation
// entry of 32-bit ARM ELF, and making loaded code visible to the
// processor. The hosted processor fetches through the host's coherent
// caches, so nothing is flushed; the window's pages of a loaded image are
// made executable instead (the host maps the window without execute
// rights). The ARM relocator is the machine's own on an ARM host; an
// x86-64 host relocates with elf_machdep_host.cc's.
#include "host/hostif.h"
#include "sys/elf32.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/systm.h"

static int elf_reloc_internal(linker_file_t lf, caddr_t relocbase, const void *data, int type, int local,
    elf_lookup_fn *lookup)
{
	uint32_t offset, info;
	int32_t addend;
	caddr_t where;
	// A location of the file may be any byte of its image: words are
	// moved bytewise.
	auto get = [](caddr_t at) {
		uint32_t w;
		memcpy(&w, at, sizeof(w));
		return w;
	};
	auto put = [](caddr_t at, uint32_t w) { memcpy(at, &w, sizeof(w)); };
	switch (type) {
	case ELF_RELOC_REL: {
		auto rel = static_cast<const Elf32_Rel *>(data);
		offset = rel->r_offset;
		info = rel->r_info;
		where = relocbase + offset;
		addend = (int32_t)get(where);
		break;
	}
	case ELF_RELOC_RELA: {
		auto rela = static_cast<const Elf32_Rela *>(data);
		offset = rela->r_offset;
		info = rela->r_info;
		where = relocbase + offset;
		addend = rela->r_addend;
		break;
	}
	default:
		panic("unknown reloc type %d\n", type);
	}
	uint32_t rtype = ELF32_R_TYPE(info), symidx = ELF32_R_SYM(info);
	uint32_t base = (uint32_t)(uintptr_t)relocbase;
	uint32_t addr;

	if (local) {
		if (rtype == R_ARM_RELATIVE) {
			uint32_t value = (uint32_t)addend + base;
			if (get(where) != value)
				put(where, value);
		}
		return 0;
	}

	switch (rtype) {
	case R_ARM_NONE:
	case R_ARM_RELATIVE:
		return 0;
	case R_ARM_ABS32:
		addr = (uint32_t)lookup(lf, symidx, 1);
		if (addr == 0)
			return -1;
		put(where, get(where) + addr);
		return 0;
	case R_ARM_JUMP_SLOT:
		addr = (uint32_t)lookup(lf, symidx, 1);
		if (addr == 0)
			return -1;
		put(where, addr);
		return 0;
	case R_ARM_COPY:
		printf("kldload: unexpected R_COPY relocation\n");
		return -1;
	default:
		printf("kldload: unexpected relocation type %d\n", (int)rtype);
		return -1;
	}
}

int elf_arm_reloc(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup)
{
	return elf_reloc_internal(lf, relocbase, data, type, 0, lookup);
}

int elf_arm_reloc_local(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup)
{
	return elf_reloc_internal(lf, relocbase, data, type, 1, lookup);
}

#if defined(__arm__)
int elf_reloc(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup)
{
	return elf_reloc_internal(lf, relocbase, data, type, 0, lookup);
}

int elf_reloc_local(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup)
{
	return elf_reloc_internal(lf, relocbase, data, type, 1, lookup);
}
#endif

// The kernel's own file is the executable's text, executable already; a
// file in the window gets execute rights over its whole image (it is read
// and written as the board's kernel memory is, the debugger's breakpoints
// among the writes) until it goes.
int elf_cpu_load_file(linker_file_t lf)
{
	if (lf == linker_kernel_file || lf->size == 0)
		return 0;
	return hostif_window_exec((uintptr_t)lf->address, lf->size, 1) == 0 ? 0 : ENOMEM;
}

int elf_cpu_unload_file(linker_file_t lf)
{
	if (lf != linker_kernel_file && lf->size != 0)
		(void)hostif_window_exec((uintptr_t)lf->address, lf->size, 0);
	return 0;
}
