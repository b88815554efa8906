#ifndef _NETRTSOCK_RTSOCK_RTCS_WIRE_H_
#define _NETRTSOCK_RTSOCK_RTCS_WIRE_H_

// The route-class statistics message (type 29): byte offsets after the
// common 24-byte header, host byte order. Request: the class name, then
// the unit name, each padded to 4 bytes, after the header length. Reply:
// the class name, the device name, then the data, each padded.
// World-neutral: the kernel's handler and the tools read it from here.
#include <cstdint>

inline constexpr uint8_t RTS_TYPE_RTCS = 29;
inline constexpr uint8_t RTS_RTCS_VERSION = 100;
inline constexpr uint32_t RTS_RTCS_HDRLEN = 48;
inline constexpr uint32_t RTS_RTCS_IFL = 24;        // u32: requests the unit index, replies its SNMP index
inline constexpr uint32_t RTS_RTCS_CLASS = 28;      // u16
inline constexpr uint32_t RTS_RTCS_LOOKUP = 32;     // u32: requests; replies the unit number
inline constexpr uint32_t RTS_RTCS_FAMILY = 36;     // u8
inline constexpr uint32_t RTS_RTCS_CNAMELEN = 37;   // u8, counting the zero
inline constexpr uint32_t RTS_RTCS_UNAMELEN = 38;   // u8, counting the zero; replies the device name's
inline constexpr uint32_t RTS_RTCS_KIND = 39;       // u8: requests the class kind, replies the format
inline constexpr uint32_t RTS_RTCS_LEN3 = 40;       // u16: requests a third length, replies the data length
inline constexpr uint32_t RTS_RTCS_CFLAGS = 42;     // u16, requests
inline constexpr uint32_t RTS_RTCS_RELAY = 44;      // u16, requests
inline constexpr uint32_t RTS_RTCS_MAX = 2048;

inline constexpr uint8_t RTCS_KIND_DST = 1;
inline constexpr uint8_t RTCS_KIND_SRC = 2;
inline constexpr uint8_t RTCS_KIND_RPF = 3;

// Reply formats.
inline constexpr uint8_t RTCS_FMT_DST_ONE = 4;
inline constexpr uint8_t RTCS_FMT_DST_ALL = 5;
inline constexpr uint8_t RTCS_FMT_SRC_ONE = 6;
inline constexpr uint8_t RTCS_FMT_SRC_ALL = 7;
inline constexpr uint8_t RTCS_FMT_RPF = 8;

inline constexpr uint32_t RTCS_COUNTERS = 28;       // a class's counters: u64 packets, u64 bytes, u32, u64
inline constexpr uint32_t RTCS_CLASSNAME_MAX = 63;
inline constexpr uint32_t RTCS_DEVNAME_MAX = 60;

// A class record of formats 5 and 7: the counters, the class id, the
// record's size, the name and its zero, padded to the size.
inline constexpr uint32_t RTCS_REC_ID = 28;         // u16
inline constexpr uint32_t RTCS_REC_SIZE = 30;       // u8
inline constexpr uint32_t RTCS_REC_NAME = 31;
inline constexpr uint32_t rtcs_rec_size(uint32_t namelen) { return (namelen + 36) & ~3u; }

#endif
