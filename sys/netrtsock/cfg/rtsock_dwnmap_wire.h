#ifndef _NETRTSOCK_RTSOCK_DWNMAP_WIRE_H_
#define _NETRTSOCK_RTSOCK_DWNMAP_WIRE_H_

// The forwarding-engine down map (plain message type 81): a daemon's
// next-hop database probe to one engine and the answer that comes back
// later on the same socket, one entry a path with what the kernel knows of
// its next hops. Byte offsets after the common 24-byte header, host byte
// order. World-neutral: the kernel and the tools read it here.
#include <cstdint>

inline constexpr uint8_t RTS_TYPE_DWNMAP = 81;
inline constexpr uint8_t RTS_DWNMAP_VERSION = 98;
inline constexpr uint32_t RTS_DWNMAP_HDRLEN = 40;
inline constexpr uint32_t RTS_DWNMAP_PULL = 96;      // the request's first bytes read as one
inline constexpr uint32_t RTS_DWNMAP_STATUS = 23;    // u8, answers: 0, 2 engine gone, 60 timed out
inline constexpr uint32_t RTS_DWNMAP_VARLEN = 24;    // u16: the probe / the answer's body
inline constexpr uint32_t RTS_DWNMAP_VALUE = 28;     // u32: the daemon's tag, echoed
inline constexpr uint32_t RTS_DWNMAP_ADDR = 32;      // u32: TNP address of the engine
inline constexpr uint32_t RTS_DWNMAP_SRC_IFL = 76;   // u32: source unit (inside the probe)
inline constexpr uint8_t RTS_DWNMAP_OP_GET = 4;
inline constexpr uint32_t RTS_TOPIC_DWNMAP = 37;

// The probe after the header is the engine's (rt_pfe_dl_wire.h). Its
// reply (big-endian on the wire, handed to the routing socket in host
// order): id, path count, the length of the trailing bytes, next-hop ids
// per path, then count x words u32 ids and the trailing bytes.
struct __attribute__((packed)) pfe_dwn_map_reply {
	uint32_t req_id;
	uint16_t count;
	uint16_t h6;
	uint8_t words;
	uint8_t reserved[3];
};
static_assert(sizeof(struct pfe_dwn_map_reply) == 12);

// The answer's body: entry count, trailing length, the entries, then the
// engine's trailing bytes.
inline constexpr uint32_t RTS_DWNMAP_COUNT = 40;     // u16
inline constexpr uint32_t RTS_DWNMAP_TRAILING = 42;  // u16
inline constexpr uint32_t RTS_DWNMAP_ENTRIES = 44;

inline constexpr uint32_t RTS_DWNMAP_LABELS = 5;
struct __attribute__((packed)) rts_dwnmap_label {
	uint32_t word;        // label 12-31, EXP 9-11, bottom 8, TTL 0-7
	uint8_t b[3];
	uint8_t pad;
};
static_assert(sizeof(struct rts_dwnmap_label) == 8);

struct __attribute__((packed)) rts_dwnmap_entry {
	uint8_t addr[16];     // IPv4 in the first 4 bytes, or IPv6
	uint32_t ifl_index;
	uint32_t nh_id;
	struct rts_dwnmap_label labels[RTS_DWNMAP_LABELS];
	uint32_t tag_words[2];   // of the next hop's label record
	uint32_t ifd_word;
	uint16_t key;         // 0xffff without a key record
	uint8_t af;
	uint8_t nlabels;
	uint8_t valid;        // 1 filled, 0 skipped
	uint8_t ifl_flag4;
	uint8_t pad[2];
};
static_assert(sizeof(struct rts_dwnmap_entry) == 84);
static_assert(__builtin_offsetof(struct rts_dwnmap_entry, labels) == 24);
static_assert(__builtin_offsetof(struct rts_dwnmap_entry, tag_words) == 64);
static_assert(__builtin_offsetof(struct rts_dwnmap_entry, key) == 76);
static_assert(__builtin_offsetof(struct rts_dwnmap_entry, valid) == 80);

#endif
