#ifndef _NETRTSOCK_SAMPLE_RTSOCK_MONITOR_WIRE_H_
#define _NETRTSOCK_SAMPLE_RTSOCK_MONITOR_WIRE_H_

// Traffic-monitoring layouts, declared once for the kernel and its test
// peers (world-neutral): the routing socket's messages of types 43 and 44
// (host order), the identity a deleted instance leaves, and the engines'
// bodies of peer type 19 (big-endian on the wire).
#include <cstddef>
#include <cstdint>

inline constexpr uint8_t RTS_MON_VERSION = 101;
inline constexpr uint32_t RTS_MON_HDRLEN = 280;
inline constexpr uint32_t MON_MAX_OUT = 8;           // output entries
inline constexpr uint32_t MON_NAME_MAX = 60;         // device-name characters
inline constexpr uint32_t MON_MASK_BYTES = 16;       // 128-bit masks
inline constexpr uint32_t MON_TEXT_MAX = 32;
inline constexpr uint32_t MON_KEY_LEN = 68;
inline constexpr uint32_t MON_KEY_PREFIX = 62;       // name and unit

// The common plain header as the monitoring messages carry it.
struct rts_mon_hdr {
	uint32_t reserved;
	uint8_t version, type, op, flags;
	uint32_t len, seq, sender;
	uint16_t hdrlen;                  // offset of the variable part
} __attribute__((packed));
static_assert(sizeof(rts_mon_hdr) == 22);

// Type 43: the fixed part; the device name, the output masks, the final
// mask and the text follow from hdrlen, each padded to 4.
struct rts_mon_msg {
	struct rts_mon_hdr h;
	uint8_t key8;                      // 22, the flag byte
	uint8_t pad0[9];
	uint32_t unit;                     // 32
	uint16_t opt16, gi, at, iat, tft, aei;
	uint8_t pad1;
	uint8_t opt8, et, eid;             // 49
	uint32_t opt[6];                   // 52, the six-word block
	uint32_t key32;                    // 76
	uint32_t opt_g;                    // 80
	uint32_t addr_count;               // 84
	uint16_t name_len;                 // 88, with its NUL
	uint8_t pad2[130];
	uint32_t addr_bits[MON_MAX_OUT];   // 220
	uint16_t addr_opt16[MON_MAX_OUT];  // 252
	uint8_t addr_opt8[MON_MAX_OUT];    // 268
	uint16_t bitstr_len;               // 276
	uint16_t text_len;                 // 278, with its NUL
} __attribute__((packed));
static_assert(sizeof(rts_mon_msg) == RTS_MON_HDRLEN);
static_assert(offsetof(rts_mon_msg, unit) == 32 && offsetof(rts_mon_msg, opt8) == 49);
static_assert(offsetof(rts_mon_msg, opt) == 52 && offsetof(rts_mon_msg, key32) == 76);
static_assert(offsetof(rts_mon_msg, name_len) == 88 && offsetof(rts_mon_msg, addr_bits) == 220);
static_assert(offsetof(rts_mon_msg, addr_opt8) == 268 && offsetof(rts_mon_msg, bitstr_len) == 276);

// What a deleted instance leaves behind, and what the info method returns.
struct mon_ident {
	char name[MON_NAME_MAX];
	uint16_t unit;
	uint8_t pad0[2];
	uint32_t ifd, ifl, nic, pic;       // 64
	uint8_t resolved;                  // 80
	uint8_t pad1;
	uint16_t name_len;                 // 82
	uint32_t opt_g;                    // 84
	uint32_t addr_count;               // 88
	uint8_t addr[MON_MAX_OUT][MON_MASK_BYTES];
	uint16_t addr_bits[MON_MAX_OUT];   // 220
	uint16_t addr_opt16[MON_MAX_OUT];
	uint8_t addr_opt8[MON_MAX_OUT];    // 252
	uint8_t bitstr[MON_MASK_BYTES];    // 260
	char text[MON_TEXT_MAX];           // 276
	uint16_t bitstr_len, text_len;     // 308
	uint16_t opt16, gi, iat, at, tft, aei;   // 312
	uint8_t opt8, et, eid, key8;       // 324
	uint32_t key32;                    // 328
	uint32_t opt[6];                   // 332
} __attribute__((packed));
static_assert(sizeof(mon_ident) == 356);
static_assert(offsetof(mon_ident, addr) == 92 && offsetof(mon_ident, bitstr) == 260);
static_assert(offsetof(mon_ident, opt16) == 312 && offsetof(mon_ident, key8) == 327);

// Type 44, the fixed part of a state request and reply.
inline constexpr uint32_t RTS_MON_STATE_HDRLEN = 44;
inline constexpr uint32_t MON_STATE_PARTS = 5;
inline constexpr uint8_t mon_state_part_len[MON_STATE_PARTS] = { 24, 40, 48, 48, 24 };
struct rts_mon_state_msg {
	struct rts_mon_hdr h;
	uint8_t pad0[2];
	uint32_t req_word;                 // 24, echoed
	uint32_t ifd_index;                // 28
	uint32_t parts;                    // 32, bit i: part i + 1
	uint8_t pad1[2];
	uint8_t name_len;                  // 38, with its NUL (0: the index)
	uint8_t part_len[MON_STATE_PARTS]; // 39
} __attribute__((packed));
static_assert(sizeof(rts_mon_state_msg) == RTS_MON_STATE_HDRLEN);
static_assert(offsetof(rts_mon_state_msg, parts) == 32 && offsetof(rts_mon_state_msg, part_len) == 39);

// ---- peer type 19 ----

inline constexpr uint16_t MON_PFE_MSG_TYPE = 19;
inline constexpr uint16_t MON_PFE_ADD = 1, MON_PFE_CHANGE = 2, MON_PFE_DELETE = 3;
inline constexpr uint16_t MON_PFE_QUERY = 4, MON_PFE_REPLY = 5, MON_PFE_CLEAR = 6, MON_PFE_REPORT = 8;
inline constexpr uint16_t MON_QUERY_SLOTS = 32;

// The configuration of one instance, 280 bytes.
struct mon_cfg_body {
	uint32_t ifd_index, ifl_index;
	uint32_t opt_a, opt_b;
	uint32_t key32;
	char text[MON_TEXT_MAX];           // 20
	uint8_t bitstr[MON_MASK_BYTES];    // 52
	uint16_t bitstr_len;               // 68
	uint16_t opt16, gi, iat, at, tft, aei;
	uint8_t opt8, et, eid, key8;       // 82
	uint8_t pad0[2];
	uint32_t opt_c, opt_d, opt_e, opt_f;   // 88
	uint32_t opt_g;                    // 104
	uint32_t addr_count;               // 108
	uint8_t addr[MON_MAX_OUT][MON_MASK_BYTES];   // 112
	uint16_t addr_bits[MON_MAX_OUT];   // 240
	uint16_t addr_opt16[MON_MAX_OUT];  // 256
	uint8_t addr_opt8[MON_MAX_OUT];    // 272
} __attribute__((packed));
static_assert(sizeof(mon_cfg_body) == 280);
static_assert(offsetof(mon_cfg_body, bitstr_len) == 68 && offsetof(mon_cfg_body, opt8) == 82);
static_assert(offsetof(mon_cfg_body, opt_c) == 88 && offsetof(mon_cfg_body, addr) == 112);
static_assert(offsetof(mon_cfg_body, addr_bits) == 240 && offsetof(mon_cfg_body, addr_opt8) == 272);

// A state query or clear, 16 bytes.
struct mon_query_body {
	uint32_t req_word, ifd_index, parts;
	uint16_t slot, id;
} __attribute__((packed));
static_assert(sizeof(mon_query_body) == 16);

// The engines' state, 200 bytes: the query echoed, then the five parts.
struct mon_state_body {
	uint32_t req_word, ifd_index, parts;
	uint16_t slot, id;
	uint64_t p1_c[2];
	uint32_t p1_w[2];                  // 32
	uint64_t p2_c[3];                  // 40
	uint32_t p2_w[4];
	uint64_t p3_c[2];                  // 80
	uint32_t p3_w[8];
	uint64_t p4_c[4];                  // 128
	uint32_t p4_w[4];
	uint32_t p5_w[4];                  // 176
	uint16_t p5_h[2];
	uint8_t p5_b[4];
} __attribute__((packed));
static_assert(sizeof(mon_state_body) == 200);
static_assert(offsetof(mon_state_body, p2_c) == 40 && offsetof(mon_state_body, p3_c) == 80);
static_assert(offsetof(mon_state_body, p4_c) == 128 && offsetof(mon_state_body, p5_w) == 176);
inline constexpr uint32_t mon_state_part_off[MON_STATE_PARTS] = { 16, 40, 80, 128, 176 };

#endif
