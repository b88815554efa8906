// The machine's part of linking a kernel file: applying one relocation
// entry of 32-bit ARM ELF, and making loaded code visible to the
// processor. The hosted processor fetches through the host's coherent
// caches: nothing to flush.
#include "sys/elf32.h"
#include "sys/linker.h"
#include "sys/systm.h"

static int elf_reloc_internal(linker_file_t lf, caddr_t relocbase, const void *data, int type, int local,
    elf_lookup_fn *lookup)
{
	uint32_t offset, info;
	int32_t addend;
	uint32_t *where;
	switch (type) {
	case ELF_RELOC_REL: {
		auto rel = static_cast<const Elf32_Rel *>(data);
		offset = rel->r_offset;
		info = rel->r_info;
		where = reinterpret_cast<uint32_t *>(relocbase + offset);
		addend = (int32_t)*where;
		break;
	}
	case ELF_RELOC_RELA: {
		auto rela = static_cast<const Elf32_Rela *>(data);
		offset = rela->r_offset;
		info = rela->r_info;
		where = reinterpret_cast<uint32_t *>(relocbase + offset);
		addend = rela->r_addend;
		break;
	}
	default:
		panic("unknown reloc type %d\n", type);
	}
	uint32_t rtype = ELF32_R_TYPE(info), symidx = ELF32_R_SYM(info);
	uint32_t base = (uint32_t)(uintptr_t)relocbase;

	if (local) {
		if (rtype == R_ARM_RELATIVE) {
			uint32_t value = (uint32_t)addend + base;
			if (*where != value)
				*where = value;
		}
		return 0;
	}

	switch (rtype) {
	case R_ARM_NONE:
	case R_ARM_RELATIVE:
		return 0;
	case R_ARM_ABS32: {
		uint32_t addr = lookup(lf, symidx, 1);
		if (addr == 0)
			return -1;
		*where += addr;
		return 0;
	}
	case R_ARM_JUMP_SLOT: {
		uint32_t addr = lookup(lf, symidx, 1);
		if (addr == 0)
			return -1;
		*where = addr;
		return 0;
	}
	case R_ARM_COPY:
		printf("kldload: unexpected R_COPY relocation\n");
		return -1;
	default:
		printf("kldload: unexpected relocation type %d\n", (int)rtype);
		return -1;
	}
}

int elf_reloc(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup)
{
	return elf_reloc_internal(lf, relocbase, data, type, 0, lookup);
}

int elf_reloc_local(linker_file_t lf, caddr_t relocbase, const void *data, int type, elf_lookup_fn *lookup)
{
	return elf_reloc_internal(lf, relocbase, data, type, 1, lookup);
}

int elf_cpu_load_file(linker_file_t) { return 0; }

int elf_cpu_unload_file(linker_file_t) { return 0; }
