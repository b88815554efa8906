// The hosted machine's relocator: a kernel file for a kernel that runs on
// an x86-64 host is a 64-bit x86-64 shared object, and its entries are
// that processor's. Only what a position-independent object that the
// kernel links needs is taken: relative words, absolute words and the
// global-offset and procedure-linkage slots of its symbols. A copy
// relocation, a thread-local or an indirect-function entry has no place in
// a kernel file.
#include "sys/elf64.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/systm.h"

static int elf_x86_64_reloc_internal(linker_file_t lf, caddr_t relocbase, const void *data, int type, int local,
    elf_lookup_fn *lookup)
{
	uint64_t offset, info;
	int64_t addend;
	uint64_t word;
	switch (type) {
	case ELF_RELOC_REL: {
		auto rel = static_cast<const Elf64_Rel *>(data);
		offset = rel->r_offset;
		info = rel->r_info;
		memcpy(&word, relocbase + offset, sizeof(word));
		addend = (int64_t)word;
		break;
	}
	case ELF_RELOC_RELA: {
		auto rela = static_cast<const Elf64_Rela *>(data);
		offset = rela->r_offset;
		info = rela->r_info;
		addend = rela->r_addend;
		break;
	}
	default:
		panic("unknown reloc type %d\n", type);
	}
	caddr_t where = relocbase + offset;
	uint32_t rtype = ELF64_R_TYPE(info);
	uint32_t symidx = (uint32_t)ELF64_R_SYM(info);
	uint64_t value;

	if (local) {
		if (rtype == R_X86_64_RELATIVE) {
			value = (uint64_t)(uintptr_t)relocbase + (uint64_t)addend;
			memcpy(&word, where, sizeof(word));
			if (word != value)
				memcpy(where, &value, sizeof(value));
		}
		return 0;
	}

	switch (rtype) {
	case R_X86_64_NONE:
	case R_X86_64_RELATIVE:
		return 0;
	case R_X86_64_64: {
		uintptr_t addr = lookup(lf, symidx, 1);
		if (addr == 0)
			return -1;
		value = (uint64_t)addr + (uint64_t)addend;
		memcpy(where, &value, sizeof(value));
		return 0;
	}
	case R_X86_64_GLOB_DAT:
	case R_X86_64_JUMP_SLOT: {
		uintptr_t addr = lookup(lf, symidx, 1);
		if (addr == 0)
			return -1;
		value = (uint64_t)addr;
		memcpy(where, &value, sizeof(value));
		return 0;
	}
	case R_X86_64_PC32: {
		// A 32-bit displacement: the symbol must be within 2 GiB.
		uintptr_t addr = lookup(lf, symidx, 1);
		if (addr == 0)
			return -1;
		int64_t disp = (int64_t)(addr + (uint64_t)addend - (uint64_t)(uintptr_t)where);
		if (disp != (int32_t)disp) {
			printf("kldload: relocation out of range\n");
			return -1;
		}
		int32_t d32 = (int32_t)disp;
		memcpy(where, &d32, sizeof(d32));
		return 0;
	}
	case R_X86_64_COPY:
		printf("kldload: unexpected R_COPY relocation\n");
		return -1;
	default:
		printf("kldload: unexpected relocation type %d\n", (int)rtype);
		return -1;
	}
}

int elf_x86_64_reloc(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup)
{
	return elf_x86_64_reloc_internal(lf, relocbase, data, type, 0, lookup);
}

int elf_x86_64_reloc_local(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup)
{
	return elf_x86_64_reloc_internal(lf, relocbase, data, type, 1, lookup);
}

#if defined(__x86_64__)
int elf_reloc(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup)
{
	return elf_x86_64_reloc_internal(lf, relocbase, data, type, 0, lookup);
}

int elf_reloc_local(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup)
{
	return elf_x86_64_reloc_internal(lf, relocbase, data, type, 1, lookup);
}
#endif
