/*
 * Describes the disk structures as packed structs whose sizes and key offsets are checked at
 * compile time, and converts between file offsets, logical blocks, fragments, groups, inode
 * numbers and device sectors. A read turns a byte offset into a logical block with lbn_of_offset,
 * has the block map turn that into a fragment address, and passes that through frag_to_sector for
 * the buffer cache. Inodes are found from their number alone, through the group that holds them.
 * The helpers check nothing and take their shifts, masks and divisors from the superblock, so
 * ffs_sbcheck must have accepted it first.
 */
#ifndef _UFS_FFS_FS_H_
#define _UFS_FFS_FS_H_
// The UFS1/UFS2 on-disk layout: superblock, cylinder-group header, inodes.
// Little-endian as the machine; every reserved byte is kept as read.
#include <cstdint>

inline constexpr int32_t UFS1_MAGIC = 0x011954;
inline constexpr int32_t UFS2_MAGIC = 0x19540119;
inline constexpr int32_t CG_MAGIC = 0x090255;
inline constexpr int SBLOCKSIZE = 8192;
// Equals sizeof(superblock): the fields end here, well short of SBLOCKSIZE.
inline constexpr int SBLOCK_MINSIZE = 1376;
// Byte offsets, in the order to try them. Since 0 is a real candidate, the list ends at -1.
inline constexpr int64_t sblock_try[] = {65536, 8192, 0, 262144, -1};
// Logical blocks 0 to 11 are mapped by the inode itself, and block_size_at lets no block past them
// be shorter than a full one.
inline constexpr int UFS_NDADDR = 12;
inline constexpr int UFS_NIADDR = 3;
inline constexpr int UFS_NXADDR = 2;  // extended-attribute area pointers
inline constexpr uint32_t UFS_ROOTINO = 2;
inline constexpr int UFS_MAXNAMLEN = 255;
inline constexpr int FSMAXSNAP = 20;          // slots of fs_snapshot_inos
// Block-map values of a snapshot file below any real address: the block
// was free when the snapshot was taken, or belongs to a snapshot.
inline constexpr int64_t SNAPBLK_NOCOPY = 1;
// Like 0, which ffs_readblk takes for a hole, these two must be told apart from real fragment
// addresses before any conversion to a sector.
inline constexpr int64_t SNAPBLK_SNAPSHOT = 2;

// The cast makes this -128, matching the signed fs_v1_flags; a comparison of that field with plain
// 0x80 would never be true.
inline constexpr int8_t FS_V1_FLAGS_UPDATED = (int8_t)0x80;
// fs_optimise: whole blocks for growing fragment runs, or fragments.
inline constexpr int32_t FS_OPTTIME = 0, FS_OPTSPACE = 1;
inline constexpr int32_t FSF_UNCLEAN = 0x01;
inline constexpr int32_t FSF_SOFTDEP = 0x02;
inline constexpr int32_t FSF_NEEDS_FSCK = 0x04;
inline constexpr int32_t FSF_INDEXDIRS = 0x08;
inline constexpr int32_t FSF_ACLS = 0x10;
inline constexpr int32_t FSF_MULTILABEL = 0x20;
inline constexpr int32_t FSF_FLAGS_UPDATED = 0x80;

// Packing makes each offset the sum of the sizes before it, so inserting or widening a field moves
// all that follow. The number in a reserved field's name is its byte offset.
struct __attribute__((packed)) superblock {
	uint8_t fs_reserved0[8];
	int32_t fs_sbcopy_off;
	int32_t fs_cghdr_off;
	int32_t fs_inoblk_off;
	int32_t fs_datablk_off;
	int32_t fs_v1_stagger;
	int32_t fs_v1_stagger_mask;
	int32_t fs_v1_time;
	int32_t fs_v1_size;
	int32_t fs_v1_dsize;
	int32_t fs_ngroups;
	int32_t fs_blocksize;
	int32_t fs_fragsize;
	int32_t fs_fragsperblock;
	int32_t fs_reserve_pct;
	uint8_t fs_reserved64[8];
	int32_t fs_block_mask;
	int32_t fs_frag_mask;
	int32_t fs_block_shift;
	int32_t fs_frag_shift;
	int32_t fs_reserved88;
	int32_t fs_max_run_per_group;
	int32_t fs_fpb_shift;
	int32_t fs_db_shift;
	int32_t fs_sb_size;
	uint8_t fs_reserved108[8];
	int32_t fs_ptrs_per_block;
	int32_t fs_inodes_per_block;
	int32_t fs_reserved124;
	int32_t fs_optimise;
	uint8_t fs_reserved132[12];
	int32_t fs_fsid[2];
	int32_t fs_v1_summary_frag;
	int32_t fs_summary_size;
	int32_t fs_cg_size;
	uint8_t fs_reserved164[20];
	int32_t fs_inodes_per_group;
	int32_t fs_frags_per_group;
	int32_t fs_v1_totals[4];
	int8_t fs_dirty;
	int8_t fs_clean_flag;
	int8_t fs_readonly;
	int8_t fs_v1_flags;
	char fs_last_mount[468];
	uint8_t fs_reserved680[44];
	int32_t fs_group_rotor;
	uint8_t fs_reserved728[112];
	uint32_t fs_dircount_array;
	uint32_t fs_summary_array;
	uint32_t fs_max_cluster_array;
	uint32_t fs_active_groups;
	int32_t fs_reserved856;
	int32_t fs_max_bsize;
	uint8_t fs_reserved864[136];
	int64_t fs_sblockloc;
	int64_t fs_totals[8];
	int64_t fs_write_time;
	int64_t fs_total_frags;
	int64_t fs_data_frags;
	int64_t fs_summary_frag;
	int64_t fs_pending_blocks;
	int32_t fs_pending_inodes;
	int32_t fs_snapshot_inos[FSMAXSNAP];
	int32_t fs_avg_filesize;
	int32_t fs_avg_files_per_dir;
	int32_t fs_saved_cg_size;
	uint8_t fs_reserved1208[104];
	int32_t fs_state_flags;
	int32_t fs_cluster_max;
	int32_t fs_short_symlink_max;
	int32_t fs_v1_inode_format;
	// ffs_write refuses with EFBIG a write ending past this; ffs_read returns EOVERFLOW for an
	// offset at or beyond it that is still inside the file.
	uint64_t fs_max_filesize;
	// The low bits, 16383 for 16384-byte blocks. offset_in_block and frag_roundup use these 64-bit
	// masks, not fs_block_mask and fs_frag_mask, so large file offsets keep their high bits.
	int64_t fs_qblock_mask;
	int64_t fs_qfrag_mask;
	uint8_t fs_reserved1352[20];
	// Being the last field, it is there to test only once all 1376 bytes have been read.
	int32_t fs_magic_number;
};
static_assert(sizeof(superblock) == 1376, "superblock layout");
// The size check alone would miss two swapped fields of equal width, so offsets along the struct
// are pinned too.
static_assert(__builtin_offsetof(superblock, fs_ngroups) == 44 && __builtin_offsetof(superblock, fs_block_mask) == 72 &&
	__builtin_offsetof(superblock, fs_ptrs_per_block) == 116 && __builtin_offsetof(superblock, fs_fsid) == 144 &&
	__builtin_offsetof(superblock, fs_inodes_per_group) == 184 && __builtin_offsetof(superblock, fs_dirty) == 208 &&
	__builtin_offsetof(superblock, fs_group_rotor) == 724 && __builtin_offsetof(superblock, fs_dircount_array) == 840 &&
	__builtin_offsetof(superblock, fs_max_bsize) == 860 && __builtin_offsetof(superblock, fs_sblockloc) == 1000 &&
	__builtin_offsetof(superblock, fs_pending_inodes) == 1112 && __builtin_offsetof(superblock, fs_avg_filesize) == 1196 &&
	__builtin_offsetof(superblock, fs_state_flags) == 1312 && __builtin_offsetof(superblock, fs_max_filesize) == 1328 &&
	__builtin_offsetof(superblock, fs_magic_number) == 1372, "superblock layout");

// Totals of one group; the summary area holds one per group.
struct __attribute__((packed)) group_summary {
	int32_t cs_ndir;
	int32_t cs_nbfree;
	int32_t cs_nifree;
	// Counts only fragments outside wholly free blocks: with 8 fragments to a block, 10 free
	// blocks and 3 here make 83 free fragments.
	int32_t cs_nffree;
};
static_assert(sizeof(group_summary) == 16, "group_summary layout");
// Indexes into fs_totals; the first four follow the field order of group_summary.
inline constexpr int FS_TOTAL_NDIR = 0, FS_TOTAL_NBFREE = 1, FS_TOTAL_NIFREE = 2, FS_TOTAL_NFFREE = 3,
		     FS_TOTAL_NUMCLUSTERS = 4;

struct __attribute__((packed)) cg_header {
	int32_t cg_reserved0;
	int32_t cg_magic_number;
	int32_t cg_v1_time;
	int32_t cg_index;
	int16_t cg_v1_ncyl;
	int16_t cg_v1_ninoblk;
	int32_t cg_ndata;
	group_summary cg_totals;
	int32_t cg_block_rotor;
	int32_t cg_frag_rotor;
	int32_t cg_inode_rotor;
	int32_t cg_frag_runs[8];
	int32_t cg_v1_rottbl_off;
	int32_t cg_v1_rotpos_off;
	// This and the other map offsets are in bytes from the start of the group header.
	int32_t cg_inomap_off;
	int32_t cg_blkmap_off;
	int32_t cg_nextfree_off;
	int32_t cg_clustersum_off;
	int32_t cg_clustermap_off;
	int32_t cg_cluster_blocks;
	int32_t cg_inode_count;
	int32_t cg_inited_inodes;
	uint8_t cg_reserved124[12];
	int64_t cg_write_time;
	uint8_t cg_reserved144[24];
};
static_assert(sizeof(cg_header) == 168 && __builtin_offsetof(cg_header, cg_inomap_off) == 92 &&
	__builtin_offsetof(cg_header, cg_write_time) == 136, "cg_header layout");

// Signed 32-bit seconds run out in 2038; dinode_v2 keeps 64-bit seconds with the nanoseconds
// apart.
struct __attribute__((packed)) ufs_time32 {
	int32_t sec;
	int32_t nsec;
};

struct __attribute__((packed)) dinode_v1 {
	uint16_t dino_mode;
	int16_t dino_nlink;
	uint16_t dino_v1_uid16;
	uint16_t dino_v1_gid16;
	uint64_t dino_size;
	ufs_time32 dino_atime;
	ufs_time32 dino_mtime;
	ufs_time32 dino_ctime;
	int32_t dino_direct[UFS_NDADDR];
	int32_t dino_indirect[UFS_NIADDR];
	uint32_t dino_flags;
	int32_t dino_blocks;
	int32_t dino_gen;
	uint32_t dino_uid;
	uint32_t dino_gid;
	uint8_t dino_reserved120[8];
};
static_assert(sizeof(dinode_v1) == 128 && __builtin_offsetof(dinode_v1, dino_direct) == 40 &&
	__builtin_offsetof(dinode_v1, dino_flags) == 100 && __builtin_offsetof(dinode_v1, dino_uid) == 112,
    "dinode_v1 layout");

// Only the mode and link count share their offsets with dinode_v1, so code must pick the struct by
// the file system's magic number before touching anything else.
struct __attribute__((packed)) dinode_v2 {
	uint16_t dino_mode;
	int16_t dino_nlink;
	uint32_t dino_uid;
	uint32_t dino_gid;
	uint32_t dino_blksize;
	uint64_t dino_size;
	uint64_t dino_blocks;
	int64_t dino_atime;
	int64_t dino_mtime;
	int64_t dino_ctime;
	int64_t dino_birthtime;
	// Here mtime comes before atime, the reverse of the seconds above; copying the two groups in
	// parallel would swap them.
	int32_t dino_mtime_nsec;
	int32_t dino_atime_nsec;
	int32_t dino_ctime_nsec;
	int32_t dino_birthtime_nsec;
	int32_t dino_gen;
	uint32_t dino_kernflags;
	uint32_t dino_flags;
	int32_t dino_extsize;
	int64_t dino_extblocks[UFS_NXADDR];
	int64_t dino_direct[UFS_NDADDR];
	int64_t dino_indirect[UFS_NIADDR];
	uint8_t dino_reserved232[24];
};
static_assert(sizeof(dinode_v2) == 256 && __builtin_offsetof(dinode_v2, dino_atime) == 32 &&
	__builtin_offsetof(dinode_v2, dino_mtime_nsec) == 64 && __builtin_offsetof(dinode_v2, dino_extblocks) == 96 &&
	__builtin_offsetof(dinode_v2, dino_direct) == 112 && __builtin_offsetof(dinode_v2, dino_indirect) == 208,
    "dinode_v2 layout");

// Address arithmetic on a validated superblock.
static inline int64_t frag_to_sector(const superblock *fs, int64_t f) { return f << fs->fs_db_shift; }
static inline int64_t group_base(const superblock *fs, int64_t g) { return g * (int64_t)fs->fs_frags_per_group; }
static inline int64_t group_start(const superblock *fs, int64_t g)
{
	if (fs->fs_magic_number == UFS2_MAGIC)
		return group_base(fs, g);
	// UFS1 shifts each group's metadata by a repeating stagger. The mask is sign-extended before
	// it is inverted, leaving just low bits: with stagger 16 and mask -8, group 10 starts 2 * 16 =
	// 32 fragments past its base and group 8 at its base.
	return group_base(fs, g) + (int64_t)fs->fs_v1_stagger * (g & ~(int64_t)fs->fs_v1_stagger_mask);
}
static inline int64_t group_inode_frag(const superblock *fs, int64_t g) { return group_start(fs, g) + fs->fs_inoblk_off; }
static inline int64_t group_header_frag(const superblock *fs, int64_t g) { return group_start(fs, g) + fs->fs_cghdr_off; }
static inline int64_t group_sbcopy_frag(const superblock *fs, int64_t g) { return group_start(fs, g) + fs->fs_sbcopy_off; }
// Divides from the plain base, so fragments between group_base and a staggered group_start still
// belong to that group.
static inline int64_t frag_to_group(const superblock *fs, int64_t f) { return f / fs->fs_frags_per_group; }
// Rounds down: 3000 bytes in 2048-byte fragments give 1. Pass the size through frag_roundup first
// where a partial fragment counts.
static inline int64_t frags_of_size(const superblock *fs, int64_t s) { return s >> fs->fs_frag_shift; }
static inline int64_t blocks_to_frags(const superblock *fs, int64_t n) { return n << fs->fs_fpb_shift; }
static inline int64_t ino_to_group(const superblock *fs, uint32_t i) { return i / (uint32_t)fs->fs_inodes_per_group; }
static inline int64_t ino_to_frag(const superblock *fs, uint32_t i)
{
	// Gives the first fragment of the inode's block; ino_in_block gives the slot within it. With
	// 1024 inodes per group, 64 per block and 8 fragments per block, inode 1130 is number 106 of
	// group 1, so 8 fragments into its inode area, slot 42.
	return group_inode_frag(fs, ino_to_group(fs, i)) +
	    blocks_to_frags(fs, (i % (uint32_t)fs->fs_inodes_per_group) / (uint32_t)fs->fs_inodes_per_block);
}
static inline uint32_t ino_in_block(const superblock *fs, uint32_t i) { return i % (uint32_t)fs->fs_inodes_per_block; }
// With 16384-byte blocks, offset 40000 is in block 2, at byte 7232 of it.
static inline int64_t lbn_of_offset(const superblock *fs, int64_t o) { return o >> fs->fs_block_shift; }
static inline int64_t offset_in_block(const superblock *fs, int64_t o) { return o & fs->fs_qblock_mask; }
static inline int64_t frag_roundup(const superblock *fs, int64_t s)
{
	// Works because the fragment size is a power of two: 5000 becomes 6144 with 2048-byte
	// fragments, while 0 and exact multiples stay as they are.
	return (s + fs->fs_qfrag_mask) & ~fs->fs_qfrag_mask;
}
// Size of logical block n of a file of the given size: the tail of a small
// file may be a run of fragments.
static inline int64_t block_size_at(const superblock *fs, uint64_t size, int64_t n)
{
	// Blocks reached through indirect blocks are full size, as is any block the file covers to its
	// end.
	if (n >= UFS_NDADDR || size >= (uint64_t)((n + 1) << fs->fs_block_shift))
		return fs->fs_blocksize;
	// A 20000-byte file with 16384-byte blocks and 2048-byte fragments has 3616 bytes in block 1,
	// held in 4096. The result does not depend on n, so a direct block past the end of the file
	// gets the same answer, or 0 if the size is a multiple of the block size; callers must keep n
	// inside the file.
	return frag_roundup(fs, offset_in_block(fs, (int64_t)size));
}

// Checks a superblock read from a disk before anything uses its fields.
// Returns 0 or EINVAL; `why` names the first field found wrong.
int ffs_sbcheck(const superblock *fs, int64_t mediasize, const char **why);

#endif
