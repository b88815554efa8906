#ifndef _SYS_ELF32_H_
#define _SYS_ELF32_H_

// The 32-bit ELF records the kernel linker reads: symbols, dynamic
// entries and relocations, as the object format lays them out.
#include <cstdint>

// The file header and program headers exec reads.
struct __attribute__((packed)) Elf32_Ehdr {
	uint8_t e_ident[16];
	uint16_t e_type, e_machine;
	uint32_t e_version, e_entry, e_phoff, e_shoff, e_flags;
	uint16_t e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(Elf32_Ehdr) == 52);

struct __attribute__((packed)) Elf32_Phdr {
	uint32_t p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(Elf32_Phdr) == 32);

// Section headers: the linker reads the full symbol table through them.
struct __attribute__((packed)) Elf32_Shdr {
	uint32_t sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign, sh_entsize;
};
static_assert(sizeof(Elf32_Shdr) == 40);
inline constexpr uint32_t SHT_SYMTAB = 2;

inline constexpr uint8_t ELFCLASS32 = 1;
inline constexpr uint8_t ELFDATA2LSB = 1;
inline constexpr uint16_t ET_EXEC = 2;
inline constexpr uint16_t ET_DYN = 3;
inline constexpr int EI_OSABI = 7;
inline constexpr int EI_BRAND = 8;        // a brand string may start here
inline constexpr uint16_t EM_ARM = 40;
inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t PT_DYNAMIC = 2;
inline constexpr uint32_t PT_INTERP = 3;
inline constexpr uint32_t PT_PHDR = 6;
inline constexpr uint32_t EV_CURRENT = 1;
inline constexpr uint32_t PF_X = 1, PF_W = 2, PF_R = 4;

struct __attribute__((packed)) Elf32_Sym {
	uint32_t st_name;          // offset in the string table
	uint32_t st_value;
	uint32_t st_size;
	uint8_t st_info;           // binding << 4 | type
	uint8_t st_other;
	uint16_t st_shndx;         // 0: undefined
};
static_assert(sizeof(Elf32_Sym) == 16);

struct __attribute__((packed)) Elf32_Dyn {
	int32_t d_tag;
	uint32_t d_val;
};
static_assert(sizeof(Elf32_Dyn) == 8);

struct __attribute__((packed)) Elf32_Rel {
	uint32_t r_offset;
	uint32_t r_info;           // symbol index << 8 | type
};
static_assert(sizeof(Elf32_Rel) == 8);

struct __attribute__((packed)) Elf32_Rela {
	uint32_t r_offset;
	uint32_t r_info;
	int32_t r_addend;
};
static_assert(sizeof(Elf32_Rela) == 12);

inline constexpr uint32_t ELF32_R_SYM(uint32_t info) { return info >> 8; }
inline constexpr uint32_t ELF32_R_TYPE(uint32_t info) { return info & 0xff; }
inline constexpr uint32_t ELF32_R_INFO(uint32_t sym, uint32_t type) { return sym << 8 | (type & 0xff); }

// Relocation types of ELF for the ARM architecture.
inline constexpr uint32_t R_ARM_NONE = 0;
inline constexpr uint32_t R_ARM_PC24 = 1;
inline constexpr uint32_t R_ARM_ABS32 = 2;
inline constexpr uint32_t R_ARM_COPY = 20;
inline constexpr uint32_t R_ARM_GLOB_DAT = 21;
inline constexpr uint32_t R_ARM_JUMP_SLOT = 22;
inline constexpr uint32_t R_ARM_RELATIVE = 23;

inline constexpr uint8_t ELF32_ST_BIND(uint8_t info) { return info >> 4; }
inline constexpr uint8_t ELF32_ST_TYPE(uint8_t info) { return info & 0xf; }
inline constexpr uint8_t ELF32_ST_INFO(uint8_t bind, uint8_t type) { return (uint8_t)(bind << 4 | (type & 0xf)); }

inline constexpr uint8_t STB_LOCAL = 0;
inline constexpr uint8_t STB_GLOBAL = 1;
inline constexpr uint8_t STB_WEAK = 2;
inline constexpr uint8_t STT_NOTYPE = 0;
inline constexpr uint8_t STT_OBJECT = 1;
inline constexpr uint8_t STT_FUNC = 2;
inline constexpr uint16_t SHN_UNDEF = 0;

// Dynamic tags.
inline constexpr int32_t DT_NULL = 0;
inline constexpr int32_t DT_PLTRELSZ = 2;
inline constexpr int32_t DT_PLTGOT = 3;
inline constexpr int32_t DT_HASH = 4;
inline constexpr int32_t DT_STRTAB = 5;
inline constexpr int32_t DT_SYMTAB = 6;
inline constexpr int32_t DT_RELA = 7;
inline constexpr int32_t DT_RELASZ = 8;
inline constexpr int32_t DT_RELAENT = 9;
inline constexpr int32_t DT_STRSZ = 10;
inline constexpr int32_t DT_SYMENT = 11;
inline constexpr int32_t DT_REL = 17;
inline constexpr int32_t DT_RELSZ = 18;
inline constexpr int32_t DT_RELENT = 19;
inline constexpr int32_t DT_PLTREL = 20;
inline constexpr int32_t DT_DEBUG = 21;
inline constexpr int32_t DT_JMPREL = 23;

// The symbol hash of the format's hash tables.
inline constexpr uint32_t elf_hash(const char *name)
{
	uint32_t h = 0;
	for (const unsigned char *p = (const unsigned char *)name; *p != '\0'; p++) {
		h = (h << 4) + *p;
		uint32_t g = h & 0xf0000000;
		if (g != 0)
			h ^= g >> 24;
		h &= ~g;
	}
	return h;
}


// Core files: the header's type, the notes' record and their types.
inline constexpr uint16_t ET_CORE = 4;
inline constexpr uint32_t PT_NOTE = 4;
inline constexpr uint8_t ELFOSABI_CORE = 9;
inline constexpr uint32_t NT_PRSTATUS = 1, NT_FPREGSET = 2, NT_PRPSINFO = 3;

struct __attribute__((packed)) Elf32_Nhdr {
	uint32_t n_namesz, n_descsz, n_type;
};
static_assert(sizeof(Elf32_Nhdr) == 12);

// The dumping process, as a core's NT_PRPSINFO describes it.
struct __attribute__((packed)) elfcore_prpsinfo {
	uint32_t pr_version;        // 1
	uint32_t pr_psinfosz;       // 108
	char pr_fname[17];
	char pr_psargs[81];
	uint8_t pr_pad[2];
};
static_assert(sizeof(elfcore_prpsinfo) == 108);

// ARM's general registers r0..r12, sp, lr, pc and the status register.
struct __attribute__((packed)) elfcore_gregset {
	uint32_t r[13];
	uint32_t sp, lr, pc, cpsr;
};
static_assert(sizeof(elfcore_gregset) == 68);

struct __attribute__((packed)) elfcore_fpregset {
	uint8_t fp[100];
};
static_assert(sizeof(elfcore_fpregset) == 100);

// One thread, as NT_PRSTATUS describes it.
struct __attribute__((packed)) elfcore_prstatus {
	uint32_t pr_version;        // 1
	uint32_t pr_statussz;       // 96
	uint32_t pr_gregsetsz;      // 68
	uint32_t pr_fpregsetsz;     // 100
	uint32_t pr_osreldate;
	uint32_t pr_cursig;
	uint32_t pr_pid;            // the thread's id
	elfcore_gregset pr_reg;
};
static_assert(sizeof(elfcore_prstatus) == 96);

#endif
