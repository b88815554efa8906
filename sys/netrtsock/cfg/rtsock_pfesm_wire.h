#ifndef _NETRTSOCK_RTSOCK_PFESM_WIRE_H_
#define _NETRTSOCK_RTSOCK_PFESM_WIRE_H_

// The plain message that reads one statistics kind of one forwarding
// engine (type 25): byte offsets after the common 24-byte header, host
// byte order; the request's data follows its header length, the reply's
// counters (big-endian, as the engine sent them) follow byte 36.
// World-neutral: the kernel's handler and the tools read it from here.
#include <cstdint>

inline constexpr uint8_t RTS_TYPE_PFESM = 25;
inline constexpr uint8_t RTS_PFESM_VERSION = 100;
inline constexpr uint32_t RTS_PFESM_HDRLEN = 36;
inline constexpr uint32_t RTS_PFESM_KIND = 22;      // u8
inline constexpr uint32_t RTS_PFESM_WHO = 23;       // u8: 1 kernel's copy, 2 the engine, 3 the engine if any
inline constexpr uint32_t RTS_PFESM_TYPE = 24;      // u8: peer type
inline constexpr uint32_t RTS_PFESM_INDEX = 25;     // u8: peer index
inline constexpr uint32_t RTS_PFESM_DATALEN = 26;   // u16
inline constexpr uint32_t RTS_PFESM_CFLAGS = 28;    // u16, requests: 0x01 answer later
inline constexpr uint32_t RTS_PFESM_RELAY = 30;     // u16, requests
inline constexpr uint32_t RTS_PFESM_VKS = 32;       // u16: requests the domain, replies the peer index

// Statistics kinds and the bytes one engine answers for each.
inline constexpr uint8_t PFESTATS_TRAFFIC = 1;
inline constexpr uint8_t PFESTATS_IPOPT = 2;
inline constexpr uint8_t PFESTATS_ICMP = 3;
inline constexpr uint8_t PFESTATS_ICMP6 = 4;
inline constexpr uint8_t PFESTATS_MCASTQ = 5;
inline constexpr uint8_t PFESTATS_CPUQ = 6;
inline constexpr uint8_t PFESTATS_TAILQ = 7;
inline constexpr uint8_t PFESTATS_FABRIC = 10;
inline constexpr uint8_t PFESTATS_STATELESS = 12;

#endif
