#ifndef _SYS_ABI_FSCK_H_
#define _SYS_ABI_FSCK_H_

// The record a checking tool writes to the vfs.ffs repair nodes to mend a
// mounted UFS file system; little-endian. cmd_fd is a descriptor, in the
// writing process, of any open file on that file system. C or C++, like
// sys/abi/stat.h.
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#define static_assert _Static_assert
#endif

#define FSCK_RECORD_VERSION 0x19790518

struct fsck_cmd {
	int32_t cmd_version;   // FSCK_RECORD_VERSION
	int32_t cmd_fd;
	int64_t cmd_value;     // inode number, first fragment, or flag bits
	int64_t cmd_count;     // amount to add, or number of items
	int64_t cmd_reserved;
};
static_assert(sizeof(struct fsck_cmd) == 32, "layout");
static_assert(offsetof(struct fsck_cmd, cmd_value) == 8 && offsetof(struct fsck_cmd, cmd_count) == 16 &&
    offsetof(struct fsck_cmd, cmd_reserved) == 24, "layout");

// The repair nodes' numbers under vfs.ffs.
enum {
	FFS_ADJ_REFCNT = 1,
	FFS_ADJ_BLKCNT = 2,
	FFS_BLK_FREE = 3,
	FFS_DIR_FREE = 4,
	FFS_FILE_FREE = 5,
	FFS_SET_FLAGS = 6,
	FFS_ADJ_NDIR = 7,
	FFS_ADJ_NBFREE = 8,
	FFS_ADJ_NIFREE = 9,
	FFS_ADJ_NFFREE = 10,
	FFS_ADJ_NUMCLUSTERS = 11,
};

#endif
