#ifndef _SYS_ABI_MODULE_H_
#define _SYS_ABI_MODULE_H_

// The user record of modstat, for code of either world.
#include <cstddef>
#include <cstdint>

inline constexpr int MAXMODNAME = 32;

// version is the record's own size: 44 (without the specific word) or 48.
struct __attribute__((packed)) module_stat {
	int32_t version;
	char name[MAXMODNAME];
	int32_t refs;
	int32_t id;
	int32_t data;           // the module-specific word (a system call's slot)
};
static_assert(offsetof(module_stat, name) == 4);
static_assert(offsetof(module_stat, refs) == 36);
static_assert(offsetof(module_stat, id) == 40);
static_assert(offsetof(module_stat, data) == 44);
static_assert(sizeof(module_stat) == 48);
inline constexpr int32_t MODULE_STAT_SHORT = 44;

#endif
