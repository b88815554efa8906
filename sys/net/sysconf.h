#ifndef _NET_SYSCONF_H_
#define _NET_SYSCONF_H_

// The system-wide forwarding settings both routing engines and the engines
// must agree on, each an item of one replicated object. Their owners mark
// an item changed after a local change; the routing socket's layer
// replicates it (null: nobody to tell).
#include "sys/sys/types.h"

inline constexpr uint32_t SYSCONF_ICMP_REDIRECT = 0x1;
inline constexpr uint32_t SYSCONF_TAP_DISCARD_SAMPLE = 0x2;
inline constexpr uint32_t SYSCONF_TRANSIT_KNOB = 0x4;
inline constexpr uint32_t SYSCONF_PRIVATE_NH = 0x8;
inline constexpr uint32_t SYSCONF_TTP_MAP = 0x10;
inline constexpr uint32_t SYSCONF_TTP_OUTPUTMASK = 0x20;
inline constexpr uint32_t SYSCONF_10G_AE_LB_KNOB = 0x40;
inline constexpr uint32_t SYSCONF_PROTECTED_PFE = 0x80;
inline constexpr uint32_t SYSCONF_FIB_TOKENS = 0x100;
inline constexpr uint32_t SYSCONF_ITEM_9 = 0x200;
inline constexpr uint32_t SYSCONF_N_ITEMS = 10;

extern void (*sysconf_changed)(uint32_t items);

static inline void sysconf_mark(uint32_t items)
{
	if (sysconf_changed != nullptr)
		sysconf_changed(items);
}

#endif
