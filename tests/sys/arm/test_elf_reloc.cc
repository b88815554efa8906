// Relocation entries of 32-bit ARM modules (the local pass's relative
// entries, absolute and jump-slot symbols, and the types a module may not
// carry) and of the x86-64 files the hosted kernel loads.
#include "reloc_fixture.h"
#include "sys/elf64.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_console.h"

namespace {

// Symbol 1 resolves, every other index does not.
uintptr_t kt_lookup(linker_file_t, uint32_t symidx, int deps)
{
	return symidx == 1 && deps == 1 ? 0x30001000u : 0;
}

} // namespace

KTEST(ElfReloc, EntriesOfEachKind)
{
	static uint32_t image[8];
	caddr_t base = reinterpret_cast<caddr_t>(image);
	uint32_t b = (uint32_t)(uintptr_t)base;
	struct rcase {
		int kind;
		uint32_t type, sym, word;
		int32_t addend;                 // RELA only
		int local_rv, rv;
		uint32_t want;                  // the word afterwards
		const char *message;
	};
	const rcase cases[] = {
		{ELF_RELOC_REL, R_ARM_RELATIVE, 0, 0x40, 0, 0, 0, b + 0x40, nullptr},
		{ELF_RELOC_RELA, R_ARM_RELATIVE, 0, 0, 0x80, 0, 0, b + 0x80, nullptr},
		{ELF_RELOC_REL, R_ARM_ABS32, 1, 8, 0, 0, 0, 0x30001008, nullptr},
		{ELF_RELOC_RELA, R_ARM_JUMP_SLOT, 1, 0x1234, 4, 0, 0, 0x30001000, nullptr},
		{ELF_RELOC_REL, R_ARM_ABS32, 7, 8, 0, 0, -1, 8, nullptr},
		{ELF_RELOC_REL, R_ARM_NONE, 0, 5, 0, 0, 0, 5, nullptr},
		{ELF_RELOC_REL, R_ARM_COPY, 1, 5, 0, 0, -1, 5, "kldload: unexpected R_COPY relocation\n"},
		{ELF_RELOC_REL, R_ARM_PC24, 1, 5, 0, 0, -1, 5, "kldload: unexpected relocation type 1\n"},
	};
	for (const rcase &c : cases) {
		image[2] = c.word;
		Elf32_Rel rel = {8, ELF32_R_INFO(c.sym, c.type)};
		Elf32_Rela rela = {8, ELF32_R_INFO(c.sym, c.type), c.addend};
		const void *entry = c.kind == ELF_RELOC_REL ? (const void *)&rel : (const void *)&rela;
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(elf_arm_reloc_local(nullptr, base, entry, c.kind, kt_lookup), c.local_rv);
		KT_EXPECT_EQ(elf_arm_reloc(nullptr, base, entry, c.kind, kt_lookup), c.rv);
		KT_EXPECT_EQ(image[2], c.want);
		char out[256];
		console_since(seq, out, sizeof out);
		if (c.message != nullptr)
			KT_EXPECT_STREQ(out, c.message);
		else
			KT_EXPECT_STREQ(out, "");
	}
}

KTEST_BOOT(ElfReloc, UnknownEntryKindPanics, {nullptr, {}, "unknown reloc type 3*"})
{
	static uint32_t image[2];
	Elf32_Rel rel = {0, ELF32_R_INFO(0, R_ARM_NONE)};
	elf_arm_reloc(nullptr, reinterpret_cast<caddr_t>(image), &rel, 3, kt_lookup);
}

namespace {

// The module's outside symbols, as the kernel would resolve them.
int kt_ext_var;
void kt_ext_fn(void) {}

// The loaded image's symbol and string tables.
const Elf32_Sym *fx_symtab;
const char *fx_strtab;

uintptr_t fixture_lookup(linker_file_t, uint32_t symidx, int)
{
	const char *name = fx_strtab + fx_symtab[symidx].st_name;
	if (strcmp(name, "ext_var") == 0)
		return (uint32_t)(uintptr_t)&kt_ext_var;
	if (strcmp(name, "ext_fn") == 0)
		return (uint32_t)(uintptr_t)&kt_ext_fn;
	return 0;
}

} // namespace

// The cross-built module: its entries as the dynamic section gives them are
// readelf's, and applied they point where a loader would have them point.
KTEST(ElfReloc, CrossBuiltModuleAsReadelfListsIt)
{
	if (!reloc_fixture_present) {
		printf("no ARM cross compiler or readelf: nothing to check\n");
		return;
	}
	const uint8_t *f = reloc_fixture_so;
	Elf32_Ehdr eh;
	memcpy(&eh, f, sizeof eh);
	KT_ASSERT_EQ(eh.e_machine, EM_ARM);
	uint32_t top = 0, dyn_off = 0;
	for (int i = 0; i < eh.e_phnum; i++) {
		Elf32_Phdr ph;
		memcpy(&ph, f + eh.e_phoff + (uint32_t)i * eh.e_phentsize, sizeof ph);
		if (ph.p_type == PT_LOAD && ph.p_vaddr + ph.p_memsz > top)
			top = ph.p_vaddr + ph.p_memsz;
		if (ph.p_type == PT_DYNAMIC)
			dyn_off = ph.p_vaddr;
	}
	auto image = static_cast<uint8_t *>(malloc(top, M_TEMP, M_WAITOK | M_ZERO));
	for (int i = 0; i < eh.e_phnum; i++) {
		Elf32_Phdr ph;
		memcpy(&ph, f + eh.e_phoff + (uint32_t)i * eh.e_phentsize, sizeof ph);
		if (ph.p_type == PT_LOAD)
			memcpy(image + ph.p_vaddr, f + ph.p_offset, ph.p_filesz);
	}
	uint32_t rel = 0, relsz = 0, jmprel = 0, pltrelsz = 0;
	for (auto d = reinterpret_cast<const Elf32_Dyn *>(image + dyn_off); d->d_tag != DT_NULL; d++) {
		switch (d->d_tag) {
		case DT_REL: rel = d->d_val; break;
		case DT_RELSZ: relsz = d->d_val; break;
		case DT_JMPREL: jmprel = d->d_val; break;
		case DT_PLTRELSZ: pltrelsz = d->d_val; break;
		case DT_SYMTAB: fx_symtab = reinterpret_cast<const Elf32_Sym *>(image + d->d_val); break;
		case DT_STRTAB: fx_strtab = reinterpret_cast<const char *>(image + d->d_val); break;
		}
	}
	// .rel.dyn then .rel.plt, as readelf lists them.
	Elf32_Rel entries[16];
	int n = 0;
	for (uint32_t o = 0; o < relsz && n < 16; o += sizeof(Elf32_Rel))
		memcpy(&entries[n++], image + rel + o, sizeof(Elf32_Rel));
	for (uint32_t o = 0; o < pltrelsz && n < 16; o += sizeof(Elf32_Rel))
		memcpy(&entries[n++], image + jmprel + o, sizeof(Elf32_Rel));
	KT_ASSERT_EQ(n, reloc_fixture_readelf_count);
	uint32_t before[16];
	for (int i = 0; i < n; i++) {
		KT_EXPECT_EQ(entries[i].r_offset, reloc_fixture_readelf[i].offset);
		KT_EXPECT_EQ(entries[i].r_info, reloc_fixture_readelf[i].info);
		memcpy(&before[i], image + entries[i].r_offset, 4);
	}
	caddr_t base = reinterpret_cast<caddr_t>(image);
	for (int i = 0; i < n; i++)
		KT_EXPECT_EQ(elf_arm_reloc_local(nullptr, base, &entries[i], ELF_RELOC_REL, fixture_lookup), 0);
	for (int i = 0; i < n; i++)
		KT_EXPECT_EQ(elf_arm_reloc(nullptr, base, &entries[i], ELF_RELOC_REL, fixture_lookup), 0);
	int kinds = 0;
	for (int i = 0; i < n; i++) {
		uint32_t word;
		memcpy(&word, image + entries[i].r_offset, 4);
		switch (ELF32_R_TYPE(entries[i].r_info)) {
		case R_ARM_RELATIVE:
			KT_EXPECT_EQ(word, before[i] + (uint32_t)(uintptr_t)base);
			// The module's pointer to its own variable, which holds 7.
			KT_EXPECT_EQ(*reinterpret_cast<int *>(static_cast<uintptr_t>(word)), 7);
			kinds |= 1;
			break;
		case R_ARM_ABS32:
			KT_EXPECT_EQ(word, before[i] + (uint32_t)(uintptr_t)&kt_ext_var);
			kinds |= 2;
			break;
		case R_ARM_JUMP_SLOT:
			KT_EXPECT_EQ(word, (uint32_t)(uintptr_t)&kt_ext_fn);
			kinds |= 4;
			break;
		default:
			KT_EXPECT_TRUE(false);
		}
	}
	KT_EXPECT_EQ(kinds, 7);
	free(image, M_TEMP);
}

// The x86-64 relocator the hosted kernel's own files use: relative words
// in the local pass, absolute words with their addend, global-offset and
// procedure-linkage slots, a 32-bit displacement within range, and the
// types a kernel file may not carry.
KTEST(ElfReloc, X86_64EntriesOfEachKind)
{
	static uint64_t image[8];
	caddr_t base = reinterpret_cast<caddr_t>(image);
	uint64_t b = (uint64_t)(uintptr_t)base;
	struct rcase {
		int kind;
		uint32_t type, sym;
		uint64_t word;
		int64_t addend;
		int local_rv, rv;
		uint64_t want;
		const char *message;
	};
	const rcase cases[] = {
		{ELF_RELOC_RELA, R_X86_64_RELATIVE, 0, 0, 0x80, 0, 0, b + 0x80, nullptr},
		{ELF_RELOC_REL, R_X86_64_RELATIVE, 0, 0x40, 0, 0, 0, b + 0x40, nullptr},
		{ELF_RELOC_RELA, R_X86_64_64, 1, 5, 8, 0, 0, 0x30001008, nullptr},
		{ELF_RELOC_RELA, R_X86_64_GLOB_DAT, 1, 5, 8, 0, 0, 0x30001000, nullptr},
		{ELF_RELOC_RELA, R_X86_64_JUMP_SLOT, 1, 5, 0, 0, 0, 0x30001000, nullptr},
		{ELF_RELOC_RELA, R_X86_64_64, 7, 5, 0, 0, -1, 5, nullptr},
		{ELF_RELOC_RELA, R_X86_64_NONE, 0, 5, 0, 0, 0, 5, nullptr},
		{ELF_RELOC_RELA, R_X86_64_COPY, 1, 5, 0, 0, -1, 5, "kldload: unexpected R_COPY relocation\n"},
		{ELF_RELOC_RELA, 16, 1, 5, 0, 0, -1, 5, "kldload: unexpected relocation type 16\n"},
	};
	for (const rcase &c : cases) {
		image[2] = c.word;
		Elf64_Rel rel = {16, ELF64_R_INFO(c.sym, c.type)};
		Elf64_Rela rela = {16, ELF64_R_INFO(c.sym, c.type), c.addend};
		const void *entry = c.kind == ELF_RELOC_REL ? (const void *)&rel : (const void *)&rela;
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(elf_x86_64_reloc_local(nullptr, base, entry, c.kind, kt_lookup), c.local_rv);
		KT_EXPECT_EQ(elf_x86_64_reloc(nullptr, base, entry, c.kind, kt_lookup), c.rv);
		KT_EXPECT_EQ(image[2], c.want);
		char out[256];
		console_since(seq, out, sizeof out);
		KT_EXPECT_STREQ(out, c.message != nullptr ? c.message : "");
	}
	// A displacement: the symbol less the location, in 32 bits.
	image[2] = 0;
	Elf64_Rela pc = {16, ELF64_R_INFO(1, R_X86_64_PC32), -4};
	KT_EXPECT_EQ(elf_x86_64_reloc(nullptr, base, &pc, ELF_RELOC_RELA, kt_lookup), 0);
	int32_t d;
	memcpy(&d, &image[2], sizeof(d));
	KT_EXPECT_EQ((int64_t)d, (int64_t)0x30001000 - 4 - (int64_t)(b + 16));
}
