#ifndef _SYS_ABI_KLD_H_
#define _SYS_ABI_KLD_H_

// The user records of the kernel-file calls, for code of either world.
#include <cstddef>
#include <cstdint>

inline constexpr int KLD_NAMELEN = 1024;

// kldstat: version is the record's own size, 1044 (without the path name)
// or 2068.
struct __attribute__((packed)) kld_file_stat {
	int32_t version;
	char name[KLD_NAMELEN];
	int32_t refs;
	int32_t id;
	uint32_t address;
	uint32_t size;
	char pathname[KLD_NAMELEN];
};
static_assert(offsetof(kld_file_stat, pathname) == 1044);
static_assert(sizeof(kld_file_stat) == 2068);
inline constexpr int32_t KLD_FILE_STAT_SHORT = 1044;

// kldsym: version 24; the kernel leaves `reserved` as written and zeroes
// `zero`.
struct __attribute__((packed)) kld_sym_lookup {
	int32_t version;
	uint32_t symname;       // user address of the name
	uint32_t reserved;
	uint32_t symvalue;
	uint32_t zero;
	uint32_t symsize;
};
static_assert(sizeof(kld_sym_lookup) == 24);
inline constexpr int KLDSYM_LOOKUP = 1;

#endif
