#ifndef _SYS_DISKLABEL_H_
#define _SYS_DISKLABEL_H_

// The BSD disk label: 276 bytes, little-endian, in the label sector; eight
// partitions, 'c' the raw one.
#include <cstdint>

inline constexpr uint32_t DISKMAGIC = 0x82564557;
inline constexpr int MAXPARTITIONS = 8;
inline constexpr int RAW_PART = 2;
inline constexpr int LABELSECTOR = 1;
inline constexpr int LABELOFFSET = 0;
inline constexpr int BBSIZE = 8192;

struct __attribute__((packed)) partition {
	uint32_t p_size;          // sectors
	uint32_t p_offset;        // sectors from the start of the disk
	uint32_t p_fsize;
	uint8_t p_fstype;
	uint8_t p_frag;
	uint16_t p_cpg;
};
static_assert(sizeof(struct partition) == 16);

struct __attribute__((packed)) disklabel {
	uint32_t d_magic;
	uint16_t d_type;
	uint16_t d_subtype;
	char d_typename[16];
	char d_packname[16];
	uint32_t d_secsize;
	uint32_t d_nsectors;
	uint32_t d_ntracks;
	uint32_t d_ncylinders;
	uint32_t d_secpercyl;
	uint32_t d_secperunit;
	uint16_t d_sparespertrack;
	uint16_t d_sparespercyl;
	uint32_t d_acylinders;
	uint16_t d_rpm;
	uint16_t d_interleave;
	uint16_t d_trackskew;
	uint16_t d_cylskew;
	uint32_t d_headswitch;
	uint32_t d_trkseek;
	uint32_t d_flags;
	uint32_t d_drivedata[5];
	uint32_t d_spare[5];
	uint32_t d_magic2;
	uint16_t d_checksum;
	uint16_t d_npartitions;
	uint32_t d_bbsize;
	uint32_t d_sbsize;
	struct partition d_partitions[MAXPARTITIONS];
};
static_assert(sizeof(struct disklabel) == 276);
static_assert(__builtin_offsetof(struct disklabel, d_magic2) == 132);
static_assert(__builtin_offsetof(struct disklabel, d_checksum) == 136);
static_assert(__builtin_offsetof(struct disklabel, d_partitions) == 148);

// The checksum range: the header and the label's own partitions.
inline constexpr int disklabel_sum_bytes(int npartitions) { return 148 + 16 * npartitions; }

// The label from and to the medium's bytes; decoding checks both magic
// words, the partition count against maxpart and the checksum (EINVAL).
int bsd_disklabel_le_dec(const unsigned char *ptr, struct disklabel *d, int maxpart);
void bsd_disklabel_le_enc(unsigned char *ptr, const struct disklabel *d);
// One partition entry (16 bytes) from and to the medium.
void bsd_partition_le_dec(const unsigned char *ptr, struct partition *d);
void bsd_partition_le_enc(unsigned char *ptr, const struct partition *d);

#endif
