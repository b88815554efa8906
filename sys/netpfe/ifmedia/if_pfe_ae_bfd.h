#ifndef _NETPFE_IFMEDIA_IF_PFE_AE_BFD_H_
#define _NETPFE_IFMEDIA_IF_PFE_AE_BFD_H_

// A bundle's micro-BFD configuration (item 366): a fixed part, then three
// variable parts packed after it in order, each named in the fixed part by
// a pointer word (meaningless on the wire) and a byte length; the first
// two are bit vectors whose bit counts the fixed part gives too.
#include "sys/sys/types.h"

struct __attribute__((packed)) ae_bfd_fixed {
	uint8_t on;           // non-zero: micro-BFD on
	uint8_t b1[19];
	uint16_t bits1;       // bits of the first vector
	uint8_t b22[2];
	uint32_t ptr1;
	uint32_t len1;
	uint16_t bits2;       // bits of the second vector
	uint8_t b34[2];
	uint32_t ptr2;
	uint32_t len2;
	uint8_t b44[4];
	uint32_t ptr3;
	uint32_t len3;
};
static_assert(sizeof(struct ae_bfd_fixed) == 56);
static_assert(__builtin_offsetof(struct ae_bfd_fixed, bits1) == 20 && __builtin_offsetof(struct ae_bfd_fixed, len1) == 28);
static_assert(__builtin_offsetof(struct ae_bfd_fixed, bits2) == 32 && __builtin_offsetof(struct ae_bfd_fixed, len2) == 40);
static_assert(__builtin_offsetof(struct ae_bfd_fixed, ptr3) == 48 && __builtin_offsetof(struct ae_bfd_fixed, len3) == 52);

inline constexpr uint32_t AE_BFD_PARTS = 3;

// An item's configuration as it lies in the item: the fixed part copied
// out, the variable parts pointing into the item.
struct ae_bfd_view {
	struct ae_bfd_fixed fixed;
	const uint8_t *part[AE_BFD_PARTS];
	uint32_t len[AE_BFD_PARTS];
};

// 0, or EINVAL when the item is shorter than its fixed part, a variable
// part runs past the item, or a bit vector's bits do not fit its part.
int ae_bfd_options_decode(const uint8_t *v, uint32_t len, struct ae_bfd_view *out);

// The stored configuration: the fixed part, its variable parts in the
// same allocation behind the record.
struct ae_bfd {
	struct ae_bfd_fixed fixed;
	uint8_t *part[AE_BFD_PARTS];
	uint32_t len[AE_BFD_PARTS];
};

struct ifd_t;
// A member's micro-BFD state report (item 367): 1 taken by the member's
// bundle, 0 when the member's bundle has no micro-BFD (the port keeps the
// state), or -EINVAL for a state the bundle refuses.
int ae_mbfd_port_state(struct ifd_t *member, uint8_t state);

#endif
