#ifndef _SYS_ABI_MDIOCTL_H_
#define _SYS_ABI_MDIOCTL_H_

// The memory-disk control record, passed in and out of every command on
// "mdctl" (436 bytes), for code of either world. MDNPAD comes from
// disk.def, included first; the ARM programs of usr/ include it as C,
// after their own <stdint.h>.
#ifdef __cplusplus
#include <cstdint>
#else
#define static_assert _Static_assert
#endif

struct __attribute__((packed, aligned(4))) md_control_request {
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
static_assert(sizeof(struct md_control_request) == 436, "md_control_request layout");
static_assert(__builtin_offsetof(struct md_control_request, md_base) == 32, "md_control_request layout");
static_assert(__builtin_offsetof(struct md_control_request, md_pad) == 56, "md_control_request layout");
#ifndef __cplusplus
#undef static_assert
#endif

#endif
