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
inline constexpr uint32_t PFEINFO_INDEX = 0;         // u16
inline constexpr uint32_t PFEINFO_TYPE = 2;          // u16
inline constexpr uint32_t PFEINFO_RCV = 8;           // 3856 bytes: the receive modes, while attached
inline constexpr uint32_t PFEINFO_ATTACH = 3864;     // u32: 0 never, 1 attached, 2 detached
inline constexpr uint32_t PFEINFO_STATE = 3868;      // u32: management state, while attached
inline constexpr uint32_t PFEINFO_EVENT = 3872;      // u32 x 2: event and connection times
inline constexpr uint32_t PFEINFO_DATA = 3880;       // u32 x 2: the peer's own words
inline constexpr uint32_t PFEINFO_DETACHES = 3888;   // u32
inline constexpr uint32_t PFEINFO_ADDR = 3892;       // u32: TNP address
inline constexpr uint32_t PFEINFO_SNDBUF = 3896;     // u8: send-buffer storage, low 8 bits
inline constexpr uint32_t PFEINFO_VKS = 3898;        // u16
inline constexpr uint32_t PFEINFO_COUNTS = 3900;     // u32 x 8: attaches, downs, -, resyncs, -
inline constexpr uint32_t PFEINFO_IPC = 3932;        // u32 x 49 x 266 x 2: sent, received per type
inline constexpr uint32_t PFEINFO_COUNTERS = 108204; // u32 x 24: per-connection counters

#endif
