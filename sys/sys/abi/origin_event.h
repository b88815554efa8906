#ifndef _SYS_ABI_ORIGIN_EVENT_H_
#define _SYS_ABI_ORIGIN_EVENT_H_

// The record a process hands to the multiplexed call's origin-event command:
// 8 bytes in the machine's byte order. The ARM programs of usr/ include it
// as C, after their own <stdint.h>.
#ifdef __cplusplus
#include <cstdint>
#else
#define static_assert _Static_assert
#endif

struct origin_event {
	uint32_t data;          // reported as the event's data, its low 6 bits cleared
	uint32_t events;        // event bits: only ORIGIN_EVENT_MASK
};
static_assert(sizeof(struct origin_event) == 8, "origin event record");
#ifndef __cplusplus
#undef static_assert
#endif

#define ORIGIN_EVENT_MASK 0x3fu
// The multiplexed call's command that takes the record.
#define ORIGIN_EVENT_TQVK_CMD 13

#endif
