#ifndef _SYS_ABI_STAT_H_
#define _SYS_ABI_STAT_H_

// The user records of the file-status and file-system-statistics calls,
// for code of either world: little-endian, packed. The ARM programs of
// usr/ include it as C, after their own <stddef.h> and <stdint.h>.
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define ABI_STAT_CONST(type, name, value) inline constexpr type name = value;
#else
#define static_assert _Static_assert
#define ABI_STAT_CONST(type, name, value) enum { name = (value) };
#endif

struct __attribute__((packed)) ustat_ts {
	int32_t tv_sec;
	int32_t tv_nsec;
};

// stat, lstat, fstat, fhstat.
struct __attribute__((packed)) ustat {
	uint32_t st_dev;
	uint32_t st_ino;
	uint16_t st_mode;
	uint16_t st_nlink;
	uint32_t st_uid;
	uint32_t st_gid;
	uint32_t st_rdev;
	struct ustat_ts st_atim, st_mtim, st_ctim;
	int64_t st_size;
	int64_t st_blocks;
	uint32_t st_blksize;
	uint32_t st_flags;
	uint32_t st_gen;
	int32_t st_lspare;
	struct ustat_ts st_birthtim;
	uint8_t st_pad[8];
};
static_assert(offsetof(struct ustat, st_size) == 48 && offsetof(struct ustat, st_birthtim) == 80 && sizeof(struct ustat) == 96, "layout");

// nstat, nlstat, nfstat: the same fields widened.
struct __attribute__((packed)) unstat {
	uint32_t st_dev;
	uint32_t st_ino;
	uint32_t st_mode;
	uint32_t st_nlink;
	uint32_t st_uid;
	uint32_t st_gid;
	uint32_t st_rdev;
	struct ustat_ts st_atim, st_mtim, st_ctim;
	int64_t st_size;
	int64_t st_blocks;
	uint32_t st_blksize;
	uint32_t st_flags;
	uint32_t st_gen;
	struct ustat_ts st_birthtim;
	uint8_t st_pad[8];
};
static_assert(offsetof(struct unstat, st_size) == 52 && offsetof(struct unstat, st_birthtim) == 80 && sizeof(struct unstat) == 96, "layout");

// ostat, olstat, ofstat: 16-bit ids, 32-bit size, seconds only.
struct __attribute__((packed)) uostat {
	uint16_t st_dev;
	uint16_t st_pad0;
	uint32_t st_ino;
	uint16_t st_mode;
	uint16_t st_nlink;
	uint16_t st_uid;
	uint16_t st_gid;
	uint16_t st_rdev;
	uint16_t st_pad1;
	int32_t st_size;
	struct ustat_ts st_atim, st_mtim, st_ctim;
	int32_t st_blksize;
	int32_t st_blocks;
	uint32_t st_flags;
	uint32_t st_gen;
};
static_assert(offsetof(struct uostat, st_size) == 20 && offsetof(struct uostat, st_blksize) == 48 && sizeof(struct uostat) == 64, "layout");

// statfs, fstatfs, getfsstat, fhstatfs: the kernel's own record of a mount
// (struct statfs), every field at its natural alignment.
ABI_STAT_CONST(int, MFSNAMELEN, 16)
ABI_STAT_CONST(int, MNAMELEN, 88)
struct fsid32 {
	int32_t val[2];
};
struct ustatfs {
	uint32_t f_version;
	uint32_t f_type;
	uint64_t f_flags;
	uint64_t f_bsize;
	uint64_t f_iosize;
	uint64_t f_blocks;
	uint64_t f_bfree;
	int64_t f_bavail;
	uint64_t f_files;
	int64_t f_ffree;
	uint64_t f_syncwrites;
	uint64_t f_asyncwrites;
	uint64_t f_syncreads;
	uint64_t f_asyncreads;
	uint64_t f_spare[10];
	uint32_t f_namemax;
	uint32_t f_owner;
	struct fsid32 f_fsid;
	char f_charspare[80];
	char f_fstypename[MFSNAMELEN];
	char f_mntfromname[MNAMELEN];
	char f_mntonname[MNAMELEN];
};
static_assert(offsetof(struct ustatfs, f_fsid) == 192 && sizeof(struct ustatfs) == 472, "layout");
ABI_STAT_CONST(uint32_t, STATFS_VERSION, 0x20030518)

// getfh, fhopen, fhstat, fhstatfs: a file's handle, the mount's statistics
// id and then the file system's own id of the file.
ABI_STAT_CONST(int, MAXFIDSZ, 16)
struct fid {
	uint16_t fid_len;
	uint16_t fid_reserved;
	char fid_data[MAXFIDSZ];
};
struct fhandle {
	struct fsid32 fh_fsid;
	struct fid fh_fid;
};
static_assert(offsetof(struct fhandle, fh_fid) == 8 && sizeof(struct fhandle) == 28, "layout");

// The "export" option of nmount and the export part of the old mount
// entries' records: flags, the anonymous credential (80 bytes, as the
// exported credential), and user addresses of a network address, a mask
// and an index-file name.
ABI_STAT_CONST(int, XU_NGROUPS, 16)
ABI_STAT_CONST(int, EXPORT_ADDR_MAX, 232)
ABI_STAT_CONST(int, EXPORT_INDEX_MAX, 255)
struct __attribute__((packed)) uxucred {
	uint32_t cr_version;
	uint32_t cr_uid;
	int16_t cr_ngroups;
	uint16_t cr_pad;
	uint32_t cr_groups[16];
	uint32_t cr_spare;
};
static_assert(sizeof(struct uxucred) == 80, "layout");
struct __attribute__((packed)) export_args {
	int32_t ex_flags;
	uint32_t ex_root;
	struct uxucred ex_anon;
	uint32_t ex_addr;
	uint8_t ex_addrlen;
	uint8_t ex_pad1[3];
	uint32_t ex_mask;
	uint8_t ex_masklen;
	uint8_t ex_pad2[3];
	uint32_t ex_indexfile;
};
static_assert(offsetof(struct export_args, ex_addrlen) == 92 && offsetof(struct export_args, ex_indexfile) == 104 &&
    sizeof(struct export_args) == 108, "layout");

// getfsstat's wait modes (and the file systems' sync modes): MNT_NOWAIT
// answers the statistics the kernel has without asking the file systems.
ABI_STAT_CONST(int, MNT_WAIT, 1)
ABI_STAT_CONST(int, MNT_NOWAIT, 2)

#undef ABI_STAT_CONST
#ifndef __cplusplus
#undef static_assert
#endif

#endif
