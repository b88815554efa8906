#ifndef _UFS_UFS_DIR_H_
#define _UFS_UFS_DIR_H_
// UFS directory entries, packed into 512-byte directory blocks.
#include <cstdint>

inline constexpr int DIRBLKSIZ = 512;
inline constexpr uint32_t UFS_WINO = 1;
inline constexpr uint8_t UFS_DT_WHT = 14;

struct __attribute__((packed)) dir_entry {
	uint32_t ino;
	uint16_t reclen;
	uint8_t type;
	uint8_t namlen;
	char name[256];
};
static_assert(__builtin_offsetof(dir_entry, name) == 8 && sizeof(dir_entry) == 264, "dir_entry layout");

// Bytes an entry with a name of n characters needs.
static inline constexpr int dir_entry_size(int namlen) { return (namlen + 12) & ~3; }

#endif
