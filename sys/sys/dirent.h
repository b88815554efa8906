#ifndef _SYS_DIRENT_H_
#define _SYS_DIRENT_H_
// Directory entries as readdir hands them out.
#include "sys/types.h"

#define VFS_CONST(name, value) inline constexpr int name = value;
#include "sys/sys/abi/vfs.def"
#undef VFS_CONST

struct dirent {
	uint32_t d_fileno;
	uint16_t d_reclen;
	uint8_t d_type;
	uint8_t d_namlen;
	char d_name[DIRENT_NAME_MAX + 1];
};
static_assert(__builtin_offsetof(struct dirent, d_name) == DIRENT_HEADER_SIZE, "dirent layout");
static_assert(sizeof(struct dirent) == 264, "dirent layout");

// The record length of an entry with a name of namlen bytes: the header,
// the name and its NUL, rounded up to four bytes.
static inline constexpr uint16_t GENERIC_DIRSIZ(int namlen)
{
	return (uint16_t)((DIRENT_HEADER_SIZE + namlen + 1 + 3) & ~3);
}

#endif
