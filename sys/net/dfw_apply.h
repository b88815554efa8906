#ifndef _NET_DFW_APPLY_H_
#define _NET_DFW_APPLY_H_

// The filters applied to a device or unit, as the firewall daemon's
// information item 245 gave them: kept in the object's slot, carried back
// in its messages and packed for the forwarding engines.
#include "sys/types.h"

struct dfw_apply_info_rec;
struct mbuf;

struct dfw_apply_bind {
	uint8_t kind;
	uint32_t index;
};

struct dfw_apply {
	uint32_t count;                    // at least 1: an empty list is no record
	struct dfw_apply_bind binds[];
};

inline constexpr uint32_t DFW_APPLY_MAX = 0xffff;   // the engines' count is 16 bits

// Replaces the record in *slot from a decoded item; an empty list empties
// the slot. 22 for a list over DFW_APPLY_MAX, 12 without memory (the old
// record stays).
int dfw_update_apply_info(void **slot, const struct dfw_apply_info_rec *info);
void dfw_free_apply_info(void **slot);

// The forwarding engines' form: {u16 count, two zero bytes, per binding
// the kind byte, three zero bytes and the filter index}, big-endian.
// Returns 4 + 8 x count (0 without a record); writes only into a buffer
// of that size or more.
uint32_t dfw_pfe_build_apply_info(uint8_t *buf, uint32_t size, const struct dfw_apply *info);

#endif
