#ifndef _FS_MSDOSFS_FAT_DISK_H_
#define _FS_MSDOSFS_FAT_DISK_H_
// The FAT on-disk layouts: boot sector, FSInfo, directory and long-name
// entries, DOS dates and FAT entry values. Fields are little-endian at any
// alignment and are read and written byte by byte.
#include <cstdint>

// Little-endian fields at any alignment.
static inline uint16_t getushort(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint32_t getulong(const uint8_t *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void putushort(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}
static inline void putulong(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
	p[2] = (uint8_t)(v >> 16);
	p[3] = (uint8_t)(v >> 24);
}

// Boot sector: the fields of the BIOS parameter block this system uses.
struct fat_bootsector {
	uint8_t jump[3];
	uint8_t oem[8];
	uint8_t bytes_per_sector[2];
	uint8_t sectors_per_cluster;
	uint8_t reserved_sectors[2];
	uint8_t nfats;
	uint8_t root_entries[2];
	uint8_t total_sectors16[2];
	uint8_t media;
	uint8_t fat_sectors16[2];
	uint8_t sectors_per_track[2];
	uint8_t heads[2];
	uint8_t hidden_sectors[4];    // 16-bit form in the first two bytes
	uint8_t total_sectors32[4];
	// FAT32 only.
	uint8_t fat_sectors32[4];
	uint8_t ext_flags[2];
	uint8_t fs_version[2];
	uint8_t root_cluster[4];
	uint8_t fsinfo_sector[2];
} __attribute__((packed));
static_assert(sizeof(fat_bootsector) == 50, "boot sector layout");
inline constexpr int FAT_BOOT_READ = 2048;
inline constexpr uint16_t FAT32_EXTF_ONEFAT = 0x80;
inline constexpr uint16_t FAT32_EXTF_ACTIVE = 0x0f;

// FSInfo sector.
struct fat_fsinfo {
	uint8_t sig1[4];          // "RRaA"
	uint8_t pad1[480];
	uint8_t sig2[4];          // "rrAa"
	uint8_t free_count[4];
	uint8_t next_free[4];
	uint8_t pad2[12];
	uint8_t sig3[4];          // 00 00 55 AA
	uint8_t pad3[508];
	uint8_t sig4[4];          // 00 00 55 AA
} __attribute__((packed));
static_assert(sizeof(fat_fsinfo) == 1024, "FSInfo layout");
static_assert(__builtin_offsetof(fat_fsinfo, sig2) == 484 && __builtin_offsetof(fat_fsinfo, free_count) == 488 &&
    __builtin_offsetof(fat_fsinfo, next_free) == 492 && __builtin_offsetof(fat_fsinfo, sig3) == 508 &&
    __builtin_offsetof(fat_fsinfo, sig4) == 1020, "FSInfo layout");

// Directory entry.
struct fat_dirent {
	uint8_t name[8];
	uint8_t ext[3];
	uint8_t attr;
	uint8_t lcase;
	uint8_t ctime_hundredth;
	uint8_t ctime[2];
	uint8_t cdate[2];
	uint8_t adate[2];
	uint8_t high_cluster[2];
	uint8_t mtime[2];
	uint8_t mdate[2];
	uint8_t start_cluster[2];
	uint8_t file_size[4];
} __attribute__((packed));
static_assert(sizeof(fat_dirent) == 32, "directory entry layout");
inline constexpr int FAT_DIRENT_SIZE = 32;
inline constexpr uint8_t SLOT_EMPTY = 0x00;
inline constexpr uint8_t SLOT_DELETED = 0xe5;
inline constexpr uint8_t SLOT_E5 = 0x05;
inline constexpr uint8_t ATTR_READONLY = 0x01;
inline constexpr uint8_t ATTR_HIDDEN = 0x02;
inline constexpr uint8_t ATTR_SYSTEM = 0x04;
inline constexpr uint8_t ATTR_VOLUME = 0x08;
inline constexpr uint8_t ATTR_DIRECTORY = 0x10;
inline constexpr uint8_t ATTR_ARCHIVE = 0x20;
inline constexpr uint8_t ATTR_WIN95 = 0x0f;
// The archived file flag getattr and setattr map the archive bit to.
inline constexpr uint32_t SF_ARCHIVED = 0x10000;
inline constexpr uint8_t LCASE_BASE = 0x08;
inline constexpr uint8_t LCASE_EXT = 0x10;

// Long-name entry.
struct fat_lfn_entry {
	uint8_t seq;
	uint8_t part1[10];
	uint8_t attr;
	uint8_t type;
	uint8_t chksum;
	uint8_t part2[12];
	uint8_t start_cluster[2];
	uint8_t part3[4];
} __attribute__((packed));
static_assert(sizeof(fat_lfn_entry) == 32, "long-name entry layout");
inline constexpr uint8_t WIN_LAST = 0x40;
inline constexpr uint8_t WIN_CNT = 0x3f;
inline constexpr int WIN_CHARS = 13;
inline constexpr int WIN_MAXLEN = 255;
inline constexpr int WIN_MAXSUBENTRIES = 20;

// DOS date and time.
inline constexpr uint16_t DD_DAY_MASK = 0x1f, DD_MONTH_MASK = 0x1e0, DD_YEAR_MASK = 0xfe00;
inline constexpr int DD_MONTH_SHIFT = 5, DD_YEAR_SHIFT = 9;
inline constexpr uint16_t DT_2SECONDS_MASK = 0x1f, DT_MINUTES_MASK = 0x7e0, DT_HOURS_MASK = 0xf800;
inline constexpr int DT_MINUTES_SHIFT = 5, DT_HOURS_SHIFT = 11;

// FAT entry values.
inline constexpr uint32_t FAT12_MASK = 0x00000fff, FAT16_MASK = 0x0000ffff, FAT32_MASK = 0x0fffffff;
inline constexpr uint32_t CLUST_FREE = 0, CLUST_FIRST = 2, CLUST_RSRVD = 0xfffffff6, CLUST_EOFS = 0xfffffff8;
inline constexpr uint32_t FAT_EOF_FILL = 0xffffffff;
inline constexpr uint32_t FAT_ROOT_OFFSET = 0x1fffffff;

// fatentry's functions.
inline constexpr int FAT_GET = 1, FAT_SET = 2, FAT_GET_AND_SET = 3;
// extendfile's flag.
inline constexpr int DE_CLEAR = 1;

#endif
