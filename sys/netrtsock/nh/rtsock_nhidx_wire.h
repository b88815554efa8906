#ifndef _NETRTSOCK_RTSOCK_NHIDX_WIRE_H_
#define _NETRTSOCK_RTSOCK_NHIDX_WIRE_H_

// The plain resource-index message (type 100): next-hop indexes the backup
// routing engine took into use or released, read by the synchronisation
// daemon. Byte offsets after the common 24-byte header's first 20, host
// byte order. World-neutral: the kernel's handler and the tools read the
// layout from here.
#include <cstdint>

inline constexpr uint8_t RTS_TYPE_RESIDX = 100;
inline constexpr uint8_t RTS_RESIDX_VERSION = 98;
inline constexpr uint32_t RTS_RESIDX_HDRLEN = 32;     // the indexes follow
inline constexpr uint32_t RTS_RESIDX_START = 20;      // u16: request, offset of the starting index (get-next);
                                                      // reply, the header length
inline constexpr uint32_t RTS_RESIDX_ZERO = 22;       // u8
inline constexpr uint32_t RTS_RESIDX_KIND = 23;       // u8: the resource
inline constexpr uint32_t RTS_RESIDX_LIST = 24;       // u8
inline constexpr uint32_t RTS_RESIDX_MORE = 25;       // u8, get reply: more remain
inline constexpr uint32_t RTS_RESIDX_COUNT = 26;      // u16: wanted, then returned
inline constexpr uint32_t RTS_RESIDX_DATALEN = 28;    // u16, reply: 4 per index
inline constexpr uint32_t RTS_RESIDX_DATA = 32;       // u32 each
inline constexpr uint32_t RTS_RESIDX_REPLY_WORD = 1;  // the reply's header word at 16

inline constexpr uint8_t RTS_RESIDX_KIND_NH = 1;
inline constexpr uint8_t RTS_RESIDX_LIST_IN_USE = 1;
inline constexpr uint8_t RTS_RESIDX_LIST_FREE = 2;
inline constexpr uint32_t RTS_RESIDX_MAX_GET = 256;
static_assert(RTS_RESIDX_DATALEN + 2 <= RTS_RESIDX_DATA);

#endif
