#ifndef _SYS_DISKMBR_H_
#define _SYS_DISKMBR_H_

// The PC master boot record: four 16-byte entries at byte 446 of sector 0
// (and of every extended boot record), then the 0x55 0xAA signature.
#include <cstdint>

inline constexpr int DOSPARTOFF = 446;
inline constexpr int NDOSPART = 4;
inline constexpr int DOSMAGICOFFSET = 510;
inline constexpr uint8_t DOSPTYP_EXT = 5;
inline constexpr uint8_t DOSPTYP_EXTLBA = 15;
inline constexpr uint8_t DOSPTYP_386BSD = 0xa5;
inline constexpr uint8_t DOSPTYP_PMBR = 0xee;

struct __attribute__((packed)) dos_partition {
	uint8_t dp_flag;
	uint8_t dp_shd;
	uint8_t dp_ssect;
	uint8_t dp_scyl;
	uint8_t dp_typ;
	uint8_t dp_ehd;
	uint8_t dp_esect;
	uint8_t dp_ecyl;
	uint32_t dp_start;        // little-endian on the medium
	uint32_t dp_size;
};
static_assert(sizeof(struct dos_partition) == 16);
static_assert(__builtin_offsetof(struct dos_partition, dp_start) == 8);
static_assert(DOSPARTOFF + NDOSPART * (int)sizeof(struct dos_partition) == DOSMAGICOFFSET);

// One entry from and to its 16 bytes on the medium.
void dos_partition_dec(const void *p, struct dos_partition *d);
void dos_partition_enc(void *p, const struct dos_partition *d);

#endif
