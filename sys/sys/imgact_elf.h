#ifndef _SYS_IMGACT_ELF_H_
#define _SYS_IMGACT_ELF_H_

// The ELF activator's brands: which ABI vector a program runs under, by
// its OS/ABI byte, brand string, interpreter or the fallback brand.
#include "sys/types.h"

struct sysentvec;
struct module;

struct elf32_brand {
	int32_t brand;                  // OS/ABI byte
	int32_t machine;
	const char *compat_3_brand;     // matched at byte 8 of the identification
	const char *emul_path;          // tried before the interpreter's path, or null
	const char *interp_path;
	struct sysentvec *sysvec;
	const char *interp_newpath;     // replaces a named interpreter, or null
};

// First free of the 8 slots: 0, or -1 when all are taken.
int elf32_insert_brand_entry(struct elf32_brand *entry);
// 0, or -1 when the brand holds no slot.
int elf32_remove_brand_entry(struct elf32_brand *entry);
// 1 when some process runs under the brand's vector, else 0.
int elf32_brand_inuse(struct elf32_brand *entry);

// The "elf32" and "shell" modules' events: load registers the activator
// (the argument), unload takes it away; others EOPNOTSUPP.
int elf32_modevent(struct module *mod, int what, void *arg);
int shell_modevent(struct module *mod, int what, void *arg);

#endif
