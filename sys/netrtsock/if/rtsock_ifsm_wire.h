#ifndef _NETRTSOCK_RTSOCK_IFSM_WIRE_H_
#define _NETRTSOCK_RTSOCK_IFSM_WIRE_H_

// The plain statistics messages of devices (type 15), units (16) and
// families (70), and the device-alarm message (type 20): byte offsets
// after the common 24-byte header, host byte order. World-neutral: the kernel's handlers and the tools that speak
// these messages read the layout from here.
#include <cstdint>

inline constexpr uint8_t RTS_TYPE_IFDS = 15;
inline constexpr uint8_t RTS_TYPE_IFLS = 16;
inline constexpr uint8_t RTS_TYPE_IFFS = 70;
inline constexpr uint8_t RTS_IFDSM_VERSION = 99;
inline constexpr uint8_t RTS_IFLSM_VERSION = 100;
inline constexpr uint8_t RTS_IFFSM_VERSION = 100;

// Common header fields beyond the 24-byte header's own: the header length.
inline constexpr uint32_t RTS_SM_HDRLEN_OFF = 20;   // u16

// Device statistics.
inline constexpr uint32_t RTS_IFDSM_HDRLEN = 52;
inline constexpr uint32_t RTS_IFDSM_ZERO = 24;       // u16
inline constexpr uint32_t RTS_IFDSM_INDEX = 26;      // u16
inline constexpr uint32_t RTS_IFDSM_KIND = 28;       // u8
inline constexpr uint32_t RTS_IFDSM_SBYTE0 = 29;     // u8, reply: 1 the kernel's copy
inline constexpr uint32_t RTS_IFDSM_SBYTE1 = 30;     // u8
inline constexpr uint32_t RTS_IFDSM_NAMELEN = 31;    // u8, with the terminating zero
inline constexpr uint32_t RTS_IFDSM_FIXLEN = 32;     // u8[6]
inline constexpr uint32_t RTS_IFDSM_VARLEN = 38;     // u16[4]
inline constexpr uint32_t RTS_IFDSM_RELAY_ID = 46;   // u16
inline constexpr uint32_t RTS_IFDSM_RELAY_FLAGS = 48;   // u16
inline constexpr int RTS_IFDSM_NFIX = 6;
inline constexpr int RTS_IFDSM_NVAR = 4;
// The fixed pieces: current and baseline of each of the three counter blocks.
inline constexpr uint8_t RTS_IFDSM_FIXSIZE[RTS_IFDSM_NFIX] = { 124, 124, 104, 104, 24, 24 };

// Unit statistics.
inline constexpr uint32_t RTS_IFLSM_HDRLEN = 72;
inline constexpr uint32_t RTS_IFLSM_ZERO = 24;       // u16
inline constexpr uint32_t RTS_IFLSM_UNIT = 28;       // u32
inline constexpr uint32_t RTS_IFLSM_IFL_INDEX = 32;  // u32
inline constexpr uint32_t RTS_IFLSM_DEV_INDEX = 36;  // u16
inline constexpr uint32_t RTS_IFLSM_KIND = 38;       // u8
inline constexpr uint32_t RTS_IFLSM_SBYTE = 39;      // u8, reply: 1 the kernel's copy
inline constexpr uint32_t RTS_IFLSM_ZERO2 = 40;      // u8
inline constexpr uint32_t RTS_IFLSM_NAMELEN = 41;    // u8, with the terminating zero
inline constexpr uint32_t RTS_IFLSM_CNTLEN = 42;     // u8[2]: 124 per counter block
inline constexpr uint32_t RTS_IFLSM_VARLEN = 44;     // u16[2]: the statistics TLVs
inline constexpr uint32_t RTS_IFLSM_POLLEN = 48;     // u16[2]: 248 per policer block
inline constexpr uint32_t RTS_IFLSM_VAR2LEN = 52;    // u16[2]
inline constexpr uint32_t RTS_IFLSM_RELAY_ID = 56;   // u16
inline constexpr uint32_t RTS_IFLSM_RELAY_FLAGS = 58;   // u16
inline constexpr uint32_t RTS_IFLSM_WORDS = 64;      // u32[2]
inline constexpr uint32_t RTS_IFLSM_COUNTERS = 124;
inline constexpr uint32_t RTS_IFLSM_POLICER = 248;

// Family statistics.
inline constexpr uint32_t RTS_IFFSM_HDRLEN = 48;
inline constexpr uint32_t RTS_IFFSM_ZERO = 24;       // u16
inline constexpr uint32_t RTS_IFFSM_UNIT = 28;       // u32
inline constexpr uint32_t RTS_IFFSM_IFL_INDEX = 32;  // u32
inline constexpr uint32_t RTS_IFFSM_DEV_INDEX = 36;  // u16
inline constexpr uint32_t RTS_IFFSM_KIND = 38;       // u8
inline constexpr uint32_t RTS_IFFSM_ZERO2 = 39;      // u8
inline constexpr uint32_t RTS_IFFSM_CNTLEN = 40;     // u8: 68 in replies
inline constexpr uint32_t RTS_IFFSM_AF = 41;         // u8
inline constexpr uint32_t RTS_IFFSM_RELAY_ID = 42;   // u16
inline constexpr uint32_t RTS_IFFSM_RELAY_FLAGS = 44;   // u16
inline constexpr uint32_t RTS_IFFSM_VARLEN = 46;     // u16
inline constexpr uint32_t RTS_IFFSM_COUNTERS = 68;

// Device alarms (type 20): the request is the header and a name; replies
// and reports add the alarm and the device's parameter block.
inline constexpr uint8_t RTS_TYPE_IFDALM = 20;
inline constexpr uint8_t RTS_IFDALM_VERSION = 101;
inline constexpr uint32_t RTS_IFDALM_HDRLEN = 48;
inline constexpr uint32_t RTS_IFDALM_INDEX = 24;     // u16
inline constexpr uint32_t RTS_IFDALM_KIND = 26;      // u16, the alarm byte
inline constexpr uint32_t RTS_IFDALM_VALUE = 28;     // u32
inline constexpr uint32_t RTS_IFDALM_VALUE2 = 32;    // u32, reports only
inline constexpr uint32_t RTS_IFDALM_NAMELEN = 36;   // u16, with the terminating zero
inline constexpr uint32_t RTS_IFDALM_BITMAP = 38;    // u16: requests, bits of a trailing bitmap;
                                                     // replies, the parameter block's length
inline constexpr uint32_t RTS_IFDALM_WORD1 = 40;     // u16
inline constexpr uint32_t RTS_IFDALM_WORD2 = 42;     // u16
inline constexpr uint32_t RTS_IFDALM_RELAY_ID = 44;  // u16
inline constexpr uint32_t RTS_IFDALM_RELAY_FLAGS = 46;   // u16
inline constexpr uint32_t RTS_IFDALM_MEDIA = 132;    // the device parameter block

// MAC statistics (type 52): the request's index, name and clear arguments,
// the reply's 304-byte counter block; the name follows the 352-byte header.
inline constexpr uint8_t RTS_TYPE_MACSM = 52;
inline constexpr uint8_t RTS_MACSM_VERSION = 101;
inline constexpr uint32_t RTS_MACSM_HDRLEN = 352;
inline constexpr uint32_t RTS_MACSM_ZERO = 24;       // u16
inline constexpr uint32_t RTS_MACSM_SELECTOR = 26;   // u16, clear
inline constexpr uint32_t RTS_MACSM_INDEX = 28;      // u32
inline constexpr uint32_t RTS_MACSM_WORD = 32;       // u32, clear
inline constexpr uint32_t RTS_MACSM_BYTE = 36;       // u8, clear
inline constexpr uint32_t RTS_MACSM_KIND = 37;       // u8
inline constexpr uint32_t RTS_MACSM_NAMELEN = 38;    // u8, with the terminating zero
inline constexpr uint32_t RTS_MACSM_COUNTERS = 44;   // the counter block
inline constexpr uint32_t RTS_MACSM_COUNTER_LEN = 304;
inline constexpr uint32_t RTS_MACSM_PRESET = 8;      // request bytes that preset the block
inline constexpr uint32_t RTS_MACSM_RELAY_ID = 348;  // u16
inline constexpr uint32_t RTS_MACSM_RELAY_FLAGS = 350;   // u16
static_assert(RTS_MACSM_COUNTERS + RTS_MACSM_COUNTER_LEN == RTS_MACSM_RELAY_ID);

// MAC database (type 51): up to 12 learned entries, each in two 48-byte
// halves sent as two parallel arrays after the name.
inline constexpr uint8_t RTS_TYPE_MACDB = 51;
inline constexpr uint8_t RTS_MACDB_VERSION = 101;
inline constexpr uint32_t RTS_MACDB_HDRLEN = 64;
inline constexpr uint32_t RTS_MACDB_ZERO = 24;       // u16
inline constexpr uint32_t RTS_MACDB_KIND = 28;       // u8
inline constexpr uint32_t RTS_MACDB_NAMELEN = 29;    // u8, with the terminating zero
inline constexpr uint32_t RTS_MACDB_IFLAGS = 30;     // u16: 0x2000 the unit of the second index
inline constexpr uint32_t RTS_MACDB_INDEX = 32;      // u16, the device index
inline constexpr uint32_t RTS_MACDB_IFL_INDEX = 36;  // u32
inline constexpr uint32_t RTS_MACDB_COUNT = 40;      // u16, reply: entries
inline constexpr uint32_t RTS_MACDB_PIECE = 42;      // u16[2]: request pieces; reply: array lengths
inline constexpr uint32_t RTS_MACDB_RELAY_ID = 46;   // u16
inline constexpr uint32_t RTS_MACDB_RELAY_FLAGS = 48;   // u32
inline constexpr uint32_t RTS_MACDB_CLR_VALUE = 52;  // u16, clear
inline constexpr uint32_t RTS_MACDB_CLR_BYTES = 54;  // u8[2], clear
inline constexpr uint32_t RTS_MACDB_CLR_WORDS = 56;  // u32[2], clear
inline constexpr uint32_t RTS_MACDB_MAX = 12;
inline constexpr uint32_t RTS_MACDB_HALF = 48;

// Device-type records (type 17): the names of the registered device types.
inline constexpr uint8_t RTS_TYPE_IFDA = 17;
inline constexpr uint8_t RTS_IFDA_VERSION = 99;
inline constexpr uint32_t RTS_IFDA_HDRLEN = 24;
inline constexpr uint32_t RTS_IFDA_NAMELEN = 23;     // u8, with the terminating zero

#endif
