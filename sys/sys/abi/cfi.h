#ifndef _SYS_ABI_CFI_H_
#define _SYS_ABI_CFI_H_

// The records of the boot flash device (/dev/cfi0), for code of either
// world: little-endian, the addresses in them 32-bit user addresses. The
// command words are in cfi.def.
#ifdef __cplusplus
#include <cstdint>
#else
#define static_assert _Static_assert
#endif

// Bytes of the CFI query structure (CFI_IOC_QRY).
struct cfi_qry_req {
	uint32_t offset;
	uint32_t count;
	uint32_t buf;               // user address
};
static_assert(sizeof(struct cfi_qry_req) == 12, "cfi_qry_req is 12 bytes");

// One area of the flash (CFI_IOC_AREA).
struct cfi_area_req {
	uint32_t index;             // 0 the whole device .. CFI_AREA_MAX
	uint32_t start;             // out
	uint32_t size;              // out
};
static_assert(sizeof(struct cfi_area_req) == 12, "cfi_area_req is 12 bytes");

#define CFI_AREA_COUNT 6
#define CFI_AREA_MAX 5

#endif
