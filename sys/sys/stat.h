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

inline constexpr mode_t S_IFMT = 0170000;
inline constexpr mode_t S_IFIFO = 0010000;
inline constexpr mode_t S_IFCHR = 0020000;
inline constexpr mode_t S_IFDIR = 0040000;
inline constexpr mode_t S_IFBLK = 0060000;
inline constexpr mode_t S_IFREG = 0100000;
inline constexpr mode_t S_IFLNK = 0120000;
inline constexpr mode_t S_IFSOCK = 0140000;
inline constexpr mode_t S_IFWHT = 0160000;
// The caller's records: 96 bytes (stat, nstat) or 64 (ostat), little-endian.
void stat_encode(const struct stat *sb, uint8_t *b);
void nstat_encode(const struct stat *sb, uint8_t *b);
void ostat_encode(const struct stat *sb, uint8_t *b);

inline constexpr int S_BLKSIZE = 512;     // the unit of st_blocks

#endif
