#ifndef _SYS_ELF64_H_
#define _SYS_ELF64_H_

// The 64-bit ELF records: the kernel files of a hosted kernel on a 64-bit
// host processor are objects of its own width. Fields as in the 32-bit
// records (sys/elf32.h), addresses and sizes 64 bits wide.
#include "sys/elf32.h"

struct __attribute__((packed)) Elf64_Ehdr {
	uint8_t e_ident[16];
	uint16_t e_type, e_machine;
	uint32_t e_version;
	uint64_t e_entry, e_phoff, e_shoff;
	uint32_t e_flags;
	uint16_t e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(Elf64_Ehdr) == 64);

struct __attribute__((packed)) Elf64_Phdr {
	uint32_t p_type, p_flags;
	uint64_t p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};
static_assert(sizeof(Elf64_Phdr) == 56);

struct __attribute__((packed)) Elf64_Shdr {
	uint32_t sh_name, sh_type;
	uint64_t sh_flags, sh_addr, sh_offset, sh_size;
	uint32_t sh_link, sh_info;
	uint64_t sh_addralign, sh_entsize;
};
static_assert(sizeof(Elf64_Shdr) == 64);

struct __attribute__((packed)) Elf64_Sym {
	uint32_t st_name;
	uint8_t st_info;
	uint8_t st_other;
	uint16_t st_shndx;
	uint64_t st_value;
	uint64_t st_size;
};
static_assert(sizeof(Elf64_Sym) == 24);

struct __attribute__((packed)) Elf64_Dyn {
	int64_t d_tag;
	uint64_t d_val;
};
static_assert(sizeof(Elf64_Dyn) == 16);

struct __attribute__((packed)) Elf64_Rel {
	uint64_t r_offset;
	uint64_t r_info;           // symbol index << 32 | type
};
static_assert(sizeof(Elf64_Rel) == 16);

struct __attribute__((packed)) Elf64_Rela {
	uint64_t r_offset;
	uint64_t r_info;
	int64_t r_addend;
};
static_assert(sizeof(Elf64_Rela) == 24);

inline constexpr uint64_t ELF64_R_SYM(uint64_t info) { return info >> 32; }
inline constexpr uint32_t ELF64_R_TYPE(uint64_t info) { return (uint32_t)(info & 0xffffffffu); }
inline constexpr uint64_t ELF64_R_INFO(uint64_t sym, uint32_t type) { return sym << 32 | type; }

inline constexpr uint8_t ELFCLASS64 = 2;
inline constexpr uint16_t EM_X86_64 = 62;

// Relocation types of x86-64 (the processor supplement's numbering).
inline constexpr uint32_t R_X86_64_NONE = 0;
inline constexpr uint32_t R_X86_64_64 = 1;
inline constexpr uint32_t R_X86_64_PC32 = 2;
inline constexpr uint32_t R_X86_64_COPY = 5;
inline constexpr uint32_t R_X86_64_GLOB_DAT = 6;
inline constexpr uint32_t R_X86_64_JUMP_SLOT = 7;
inline constexpr uint32_t R_X86_64_RELATIVE = 8;

#endif
