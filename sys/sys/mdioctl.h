#ifndef _SYS_MDIOCTL_H_
#define _SYS_MDIOCTL_H_

// The memory-disk control record, passed in and out of every command on
// "mdctl"; its layout is the programs' (436 bytes).
#include <cstdint>

#include "sys/sys/disk.h"

#define MD_CONST(name, value) inline constexpr int name = value;
#include "sys/sys/abi/disk.def"
#undef MD_CONST

struct __attribute__((packed, aligned(4))) md_ioctl {
	uint32_t md_version;
	uint32_t md_unit;
	uint32_t md_type;
	uint32_t md_file;         // user address of the path
	int64_t md_mediasize;
	uint32_t md_sectorsize;
	uint32_t md_options;
	uint64_t md_base;         // kernel address of a preloaded image
	int32_t md_fwheads;
	int32_t md_fwsectors;
	int64_t md_offset;        // of a compressed image in its file
	int32_t md_pad[MDNPAD];
};
static_assert(sizeof(struct md_ioctl) == 436);
static_assert(__builtin_offsetof(struct md_ioctl, md_base) == 32);
static_assert(__builtin_offsetof(struct md_ioctl, md_pad) == 56);
static_assert(MDIOCATTACH == _IOWR('m', 0, sizeof(struct md_ioctl)));

#endif
