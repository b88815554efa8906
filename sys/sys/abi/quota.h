#ifndef _SYS_ABI_QUOTA_H_
#define _SYS_ABI_QUOTA_H_

// A disk quota record as quotactl(2) passes it and as the quota file
// holds it, the record of id n at byte n * 32; little-endian. Block counts
// are 512-byte sectors; a limit of 0 is none. In the record of id 0 the
// two grace fields are the file's grace lengths, elsewhere the second at
// which the grace period ends. C or C++, like sys/abi/stat.h.
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#define static_assert _Static_assert
#endif

struct quota_record {
	uint32_t qr_blk_hard;
	uint32_t qr_blk_soft;
	uint32_t qr_blk_used;
	uint32_t qr_ino_hard;
	uint32_t qr_ino_soft;
	uint32_t qr_ino_used;
	int32_t qr_blk_grace;
	int32_t qr_ino_grace;
};
static_assert(sizeof(struct quota_record) == 32, "layout");
static_assert(offsetof(struct quota_record, qr_ino_used) == 20 && offsetof(struct quota_record, qr_blk_grace) == 24,
    "layout");

#endif
