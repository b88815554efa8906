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

// The first 24 bytes of a new directory's first block: "." and "..",
// their inode numbers filled in; ".." takes the rest of the 512 bytes. The
// old format has a 16-bit name length where the new has type and length.
struct __attribute__((packed)) dirtemplate {
	uint32_t dot_ino;
	uint16_t dot_reclen;
	uint8_t dot_type, dot_namlen;
	char dot_name[4];
	uint32_t dotdot_ino;
	uint16_t dotdot_reclen;
	uint8_t dotdot_type, dotdot_namlen;
	char dotdot_name[4];
};
struct __attribute__((packed)) odirtemplate {
	uint32_t dot_ino;
	uint16_t dot_reclen;
	uint16_t dot_namlen;
	char dot_name[4];
	uint32_t dotdot_ino;
	uint16_t dotdot_reclen;
	uint16_t dotdot_namlen;
	char dotdot_name[4];
};
static_assert(sizeof(dirtemplate) == 24 && sizeof(odirtemplate) == 24 &&
	__builtin_offsetof(dirtemplate, dotdot_ino) == 12 && __builtin_offsetof(odirtemplate, dotdot_reclen) == 16,
    "directory template layout");

// Bytes an entry with a name of n characters needs.
static inline constexpr int dir_entry_size(int namlen) { return (namlen + 12) & ~3; }

#endif
