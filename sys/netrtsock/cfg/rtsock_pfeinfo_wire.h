#ifndef _NETRTSOCK_RTSOCK_PFEINFO_WIRE_H_
#define _NETRTSOCK_RTSOCK_PFEINFO_WIRE_H_

// The plain message that reads the state and counters of one forwarding
// engine (type 24) and reports an engine taken offline: byte offsets after
// the common 24-byte header, host byte order, then the engine's
// information block. World-neutral: the kernel and the tools read it here.
#include <cstdint>

inline constexpr uint8_t RTS_TYPE_PFEI = 24;
inline constexpr uint8_t RTS_PFEI_VERSION = 99;
inline constexpr uint32_t RTS_PFEI_HDRLEN = 32;
inline constexpr uint32_t RTS_PFEI_TYPE = 22;       // u8
inline constexpr uint32_t RTS_PFEI_INDEX = 23;      // u8
inline constexpr uint32_t RTS_PFEI_BODYLEN = 24;    // u32, replies
inline constexpr uint32_t RTS_PFEI_SELECTOR = 28;   // u16
inline constexpr uint8_t RTS_PFEI_OP_OFFLINE = 3;
inline constexpr uint32_t RTS_TOPIC_PFEINFO = 52;

// The engine's information block (host order).
inline constexpr uint32_t PFEINFO_BLOCK = 108528;
inline constexpr uint32_t RTS_PFEI_LEN = RTS_PFEI_HDRLEN + PFEINFO_BLOCK;   // 108560
inline constexpr uint32_t PFEINFO_TYPE = 0;          // u32
inline constexpr uint32_t PFEINFO_INDEX = 4;         // u32
inline constexpr uint32_t PFEINFO_CLASS = 8;         // u32
inline constexpr uint32_t PFEINFO_STATE = 12;        // u32: management state
inline constexpr uint32_t PFEINFO_ATTACH = 16;       // u32: 0 never, 1 attached, 2 detached
inline constexpr uint32_t PFEINFO_SLOT = 20;         // u32
inline constexpr uint32_t PFEINFO_ADDR = 24;         // u32: TNP address
inline constexpr uint32_t PFEINFO_VKS = 28;          // u32
inline constexpr uint32_t PFEINFO_COUNTS = 32;       // u32 x 4: attaches, detaches, downs, resyncs
inline constexpr uint32_t PFEINFO_CLOSE = 48;        // u32: last close reason
inline constexpr uint32_t PFEINFO_NAME = 64;         // char[32]: the type's name
inline constexpr uint32_t PFEINFO_WORD = 3898;       // u16: the request's selector, echoed
inline constexpr uint32_t PFEINFO_COUNTERS = 4096;   // the engine's counters, while it is online

#endif
