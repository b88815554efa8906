#ifndef _NETRTSOCK_AGGR_RTSOCK_AGGR_WIRE_H_
#define _NETRTSOCK_AGGR_RTSOCK_AGGR_WIRE_H_

// The plain flow-aggregation messages (types 73 to 78): the routing-socket
// header, the kind's fixed header from 32 (the statistics request from 24),
// then its variable parts, each padded to 4. Host byte order.
#include <cstdint>

inline constexpr uint8_t AGGR_VERSION = 101;        // replies, notifications; and the length threshold
inline constexpr uint8_t AGGR_STATS_VERSION = 99;

// Histogram, type 73.
inline constexpr uint32_t AGGR_HIST_LEN = 44;
inline constexpr uint32_t AGGR_HIST_ID = 32;        // u32: 0 or 1
inline constexpr uint32_t AGGR_HIST_PARAM = 36;     // u32
inline constexpr uint32_t AGGR_HIST_NAMELEN = 40;   // u8, with the NUL
inline constexpr uint32_t AGGR_HIST_BKTLEN = 41;    // u8, bytes of buckets
inline constexpr uint32_t AGGR_HIST_NSLOTS = 2;
inline constexpr uint32_t AGGR_BUCKET_LEN = 8;
inline constexpr uint32_t AGGR_HIST_MAX_BUCKETS = 256;

// Instance, type 74.
inline constexpr uint32_t AGGR_INST_LEN = 848;
inline constexpr uint32_t AGGR_INST_ID = 32;         // u32; 0 on add
inline constexpr uint32_t AGGR_INST_P16A = 40;       // u16
inline constexpr uint32_t AGGR_INST_P16B = 42;       // u16
inline constexpr uint32_t AGGR_INST_P8A = 44;        // u8
inline constexpr uint32_t AGGR_INST_P8B = 45;        // u8
inline constexpr uint32_t AGGR_INST_BLOCK = 48;      // 3 x u32
inline constexpr uint32_t AGGR_INST_TABLE = 60;      // 64 x 3 x u32
inline constexpr uint32_t AGGR_INST_NBYTES = 828;    // u32, at most 2
inline constexpr uint32_t AGGR_INST_BYTES = 832;     // 4 bytes
inline constexpr uint32_t AGGR_INST_NAMELEN = 836;   // u32, with the NUL
inline constexpr uint32_t AGGR_INST_FSPECLEN = 840;  // u32, with the NUL
inline constexpr uint32_t AGGR_INST_FLTLEN = 844;    // u32, with the NUL
inline constexpr uint32_t AGGR_INST_BLOCK_LEN = 12;
inline constexpr uint32_t AGGR_INST_TABLE_LEN = 768;
inline constexpr uint32_t AGGR_INST_MAX_BYTES = 2;

// Filter, type 75.
inline constexpr uint32_t AGGR_FLT_LEN = 44;
inline constexpr uint32_t AGGR_FLT_ID = 32;         // u32; 0 on add
inline constexpr uint32_t AGGR_FLT_NAMELEN = 36;    // u32, with the NUL
inline constexpr uint32_t AGGR_FLT_DATALEN = 40;    // u32

// Fast filter, type 76.
inline constexpr uint32_t AGGR_FLFT_LEN = 36;
inline constexpr uint32_t AGGR_FLFT_COUNT = 32;     // u32
inline constexpr uint32_t AGGR_FLFT_ENTRY_LEN = 16;
inline constexpr uint32_t AGGR_FLFT_MAX = 32;

// Consolidated configuration, type 77.
inline constexpr uint32_t AGGR_CFG_LEN = 48;
inline constexpr uint32_t AGGR_CFG_ID = 32;         // u32: the card
inline constexpr uint32_t AGGR_CFG_P1 = 36;         // u32
inline constexpr uint32_t AGGR_CFG_P2 = 40;         // u32
inline constexpr uint32_t AGGR_CFG_NAMELEN = 44;    // u32, with the NUL

// Statistics request and reply, type 78.
inline constexpr uint32_t AGGR_STATS_LEN = 44;
inline constexpr uint32_t AGGR_STATS_FLAGS = 24;    // u32, request
inline constexpr uint32_t AGGR_STATS_F_INST = 0x1;
inline constexpr uint32_t AGGR_STATS_INST_ID = 28;  // u32, request
inline constexpr uint32_t AGGR_STATS_NAMELEN = 32;  // u32; 0: by id (reply: with the NUL)
inline constexpr uint32_t AGGR_STATS_DEVLEN = 36;   // u32, with the NUL (reply: the card name's)
inline constexpr uint32_t AGGR_STATS_BLKLEN = 40;   // u32, reply: 800
inline constexpr uint32_t AGGR_STATS_BLOCK = 800;
inline constexpr uint32_t AGGR_STATS_BLK_INST = 484;   // instance name in the block, 256 bytes
inline constexpr uint32_t AGGR_STATS_BLK_PIC = 740;    // card name in the block, 60 bytes
inline constexpr uint32_t AGGR_STATS_BLK_SLOT = 336;   // u32: the query slot
inline constexpr uint32_t AGGR_STATS_BLK_SEQ = 348;    // u32: the sequence number
inline constexpr uint32_t AGGR_STATS_INST_MAX = 256;
inline constexpr uint32_t AGGR_STATS_PIC_MAX = 60;

inline constexpr uint32_t AGGR_NAME_LEN = 256;
inline constexpr uint32_t AGGR_FLTNAME_LEN = 64;    // the instance's filter-name field

#endif
