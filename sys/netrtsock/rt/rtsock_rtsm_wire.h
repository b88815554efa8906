#ifndef _NETRTSOCK_RTSOCK_RTSM_WIRE_H_
#define _NETRTSOCK_RTSOCK_RTSM_WIRE_H_

// The plain messages that read counters of routes (type 4) and of the
// routing sockets' own requests (type 26): byte offsets after the common
// 24-byte header, host byte order. World-neutral: the kernel's handlers
// and the tools read the layout from here.
#include <cstdint>

// Route statistics: request and reply share the fixed part; the prefix
// follows it, then in replies the records, in requests two blocks.
inline constexpr uint8_t RTS_TYPE_RTSM = 4;
inline constexpr uint8_t RTS_RTSM_VERSION = 101;
inline constexpr uint32_t RTS_RTSM_HDRLEN = 48;
inline constexpr uint32_t RTS_RTSM_KIND = 23;        // u8: 1 kernel, 2 engines, 3 both
inline constexpr uint32_t RTS_RTSM_TABLE = 26;       // u16, requests
inline constexpr uint32_t RTS_RTSM_AF = 28;          // u8
inline constexpr uint32_t RTS_RTSM_RTTYPE = 29;      // u8
inline constexpr uint32_t RTS_RTSM_DATA_KIND = 30;   // u16
inline constexpr uint32_t RTS_RTSM_DATA_WORD = 32;   // u16
inline constexpr uint32_t RTS_RTSM_PLEN = 34;        // u16, bits
inline constexpr uint32_t RTS_RTSM_VALUE = 36;       // u32
inline constexpr uint32_t RTS_RTSM_BLOCK1 = 40;      // u8: replies, bytes of records
inline constexpr uint32_t RTS_RTSM_BLOCK2 = 41;      // u8
inline constexpr uint32_t RTS_RTSM_PFE_COUNT = 42;   // u16, requests
inline constexpr uint32_t RTS_RTSM_FLAGS = 44;       // u16, requests
inline constexpr uint32_t RTS_RTSM_PENDING = 46;     // u16, replies
inline constexpr uint16_t RTS_RTSM_F_STATS = 0x01;   // always set by the kernel
inline constexpr uint16_t RTS_RTSM_F_PFE_COUNT = 0x02;   // an engine count is given

// One statistics record: two counters, the uptime the engines' counters
// were taken at (zero for the kernel's), flags, the byte 3 and a zero.
struct rts_rtsm_record {
	uint64_t counters[2];
	uint64_t sec, usec;
	uint8_t flags;
	uint8_t three;
	uint16_t zero;
} __attribute__((packed));
static_assert(sizeof(rts_rtsm_record) == 36);
inline constexpr uint8_t RTS_RTSM_REC_KERNEL = 0x01;
inline constexpr uint8_t RTS_RTSM_REC_PFE = 0x02;

// Routing-socket message statistics: one row of 10 records (one per op)
// of one kind and message type, of one socket or summed over a process.
inline constexpr uint8_t RTS_TYPE_RTSSTAT = 26;
inline constexpr uint8_t RTS_RTSSTAT_VERSION = 99;
inline constexpr uint32_t RTS_RTSSTAT_HDRLEN = 32;
inline constexpr uint32_t RTS_RTSSTAT_KIND = 22;     // u8
inline constexpr uint32_t RTS_RTSSTAT_MTYPE = 23;    // u8
inline constexpr uint32_t RTS_RTSSTAT_DATALEN = 24;  // u16
inline constexpr uint32_t RTS_RTSSTAT_PID = 28;      // u32: 0 the asking socket
inline constexpr uint32_t RTS_RTSSTAT_OPS = 10;
inline constexpr uint32_t RTS_RTSSTAT_RECORD = 40;
inline constexpr uint32_t RTS_RTSSTAT_DATA = RTS_RTSSTAT_OPS * RTS_RTSSTAT_RECORD;
inline constexpr uint32_t RTS_RTSSTAT_LEN = RTS_RTSSTAT_HDRLEN + RTS_RTSSTAT_DATA;

#endif
