#ifndef _NETRTSOCK_RTSOCK_IFMM_H_
#define _NETRTSOCK_RTSOCK_IFMM_H_

// Interface mismatches (subscription bit 11): packets that reach the kernel
// on a logical interface they do not belong to are told to daemons as a
// plain message (type 19) naming the interface and the packet's key.
#include <cstdint>

inline constexpr uint8_t RTS_TYPE_IFMM = 19;
inline constexpr uint8_t RTS_IFMM_VERSION = 99;
inline constexpr uint32_t RTS_TOPIC_IFMM = 11;
inline constexpr uint32_t RTS_IFMM_HDRLEN = 40;
inline constexpr uint32_t RTS_IFMM_AF = 24;          // u8
inline constexpr uint32_t RTS_IFMM_IFL_INDEX = 32;   // u32
inline constexpr uint32_t RTS_IFMM_KEYBITS = 38;     // u16
inline constexpr uint32_t RTS_IFMM_ORIGIN_WORD = 1;  // the word at 16 before the broadcast rewrites it
inline constexpr uint32_t RTS_IFMM_MAX_KEYBITS = 256;   // the longest key a family computes (IPv6)

typedef void rts_ifmm_listener_fn(void *arg, int16_t af, uint32_t ifl_index, uint16_t keybits, const uint8_t *key);
int rts_ifmmregister(int unregister, rts_ifmm_listener_fn *cb, void *arg);
void rts_ifmmreport(int16_t af, uint32_t ifl_index, uint16_t keybits, const uint8_t *key);
// Whether any listener takes mismatch reports.
int rts_ifmm_listening(void);
void rts_ifmmreporter(void *list, int16_t af, uint32_t ifl_index, uint16_t keybits, const uint8_t *key);
// Told of every change of the listeners (0 added, else removed): the tap
// interface keeps its count of mismatch listeners with it.
extern void (*rts_ifmmregister_callback)(int unregister);

// The message of a mismatch into buf (at least 40 + 32 bytes): its length.
uint32_t rts_ifmmput(uint8_t *buf, int16_t af, uint32_t ifl_index, uint16_t keybits, const uint8_t *key);

#endif
