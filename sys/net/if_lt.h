#ifndef _NET_IF_LT_H_
#define _NET_IF_LT_H_

// Logical tunnel devices: units joined back to back through the
// forwarding engine. What the device-change path needs of them.
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;

inline constexpr uint8_t IFD_MEDIA_LT = 24;

// A device change told to every unit's families (only a state change,
// bit 0x2, is).
void lt_ifchange(struct ifd_t *ifd, uint32_t changes);
// One unit's families hear the device change bits.
void lt_do_ifchange(struct ifl_t *ifl, uint32_t changes);

#endif
