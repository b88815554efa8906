#ifndef _SYS_STAT_H_
#define _SYS_STAT_H_

// File status as the kernel fills it in for fstat and the objects' stat
// operations.
#include "sys/time.h"
#include "sys/types.h"

struct stat {
	dev_t st_dev;
	uint32_t st_ino;
	mode_t st_mode;
	uint16_t st_nlink;
	uid_t st_uid;
	gid_t st_gid;
	dev_t st_rdev;
	struct timespec st_atimespec;
	struct timespec st_mtimespec;
	struct timespec st_ctimespec;
	off_t st_size;
	int64_t st_blocks;
	uint32_t st_blksize;          // preferred I/O size
	uint32_t st_flags;
	uint32_t st_gen;
	struct timespec st_birthtimespec;
};

#define VFS_MODE(name, value) inline constexpr mode_t name = value;
#include "sys/sys/abi/vfs.def"
#undef VFS_MODE
// The caller's records: 96 bytes (stat, nstat) or 64 (ostat), little-endian.
void stat_encode(const struct stat *sb, uint8_t *b);
void cvtnstat(const struct stat *sb, uint8_t *b);
void cvtstat(const struct stat *sb, uint8_t *b);

inline constexpr int S_BLKSIZE = 512;     // the unit of st_blocks

#endif
