#ifndef _NETRTSOCK_RTSOCK_SADB_WIRE_H_
#define _NETRTSOCK_RTSOCK_SADB_WIRE_H_

// The plain SA messages: the SA database's message (type 41) and its
// statistics request and reply (type 50). Host byte order; the variable
// parts follow the fixed header in the order of the length fields, each
// padded to 4 bytes.
#include <cstddef>
#include <cstdint>

inline constexpr uint8_t RTS_SADB_VERSION = 99;

struct __attribute__((packed)) rts_sadb_msg {
	uint32_t first;            // 0
	uint8_t version;           // 4
	uint8_t type;              // 5
	uint8_t op;                // 6
	uint8_t flags;             // 7: 1 when the SA type is 4
	uint32_t msglen;           // 8
	uint32_t seq;              // 12
	uint32_t word16;           // 16
	uint16_t hdrlen;           // 20
	uint8_t byte22;
	uint8_t byte23;
	uint8_t reserved24[8];
	uint16_t index;            // 32
	uint16_t pad34;
	uint32_t subunit;          // 36
	uint32_t ifl_index;        // 40
	uint32_t opaque;           // 44
	uint8_t af;                // 48
	uint8_t ttl;               // 49
	uint8_t seq_snapshot;      // 50
	uint8_t pad51;
	uint16_t satype;           // 52
	uint16_t mode;             // 54
	uint16_t dir;              // 56
	uint16_t pad58;
	uint32_t spi;              // 60
	uint32_t aux_spi;          // 64
	uint32_t replay;           // 68
	uint8_t proto;             // 72
	uint8_t name_len;          // 73, with the terminator
	uint16_t auth_len;         // 74
	uint16_t iv_len;           // 76
	uint16_t enc_len;          // 78
	uint8_t src_len;           // 80
	uint8_t dst_len;           // 81
	uint8_t ifd_len;           // 82, with the terminator
	uint8_t bkp_len;           // 83, with the terminator
	uint16_t skip_len;         // 84
	uint16_t info_len;         // 86
	uint8_t info_kind;         // 88
	uint8_t pad89[3];
};
static_assert(sizeof(struct rts_sadb_msg) == 92, "the SA message's header is 92 bytes");
static_assert(offsetof(struct rts_sadb_msg, index) == 32 && offsetof(struct rts_sadb_msg, af) == 48);
static_assert(offsetof(struct rts_sadb_msg, satype) == 52 && offsetof(struct rts_sadb_msg, spi) == 60);
static_assert(offsetof(struct rts_sadb_msg, proto) == 72 && offsetof(struct rts_sadb_msg, src_len) == 80);
static_assert(offsetof(struct rts_sadb_msg, info_len) == 86 && offsetof(struct rts_sadb_msg, info_kind) == 88);
inline constexpr uint32_t RTS_SADB_HDRLEN = sizeof(struct rts_sadb_msg);
// The ten parts, in message order.
inline constexpr int RTS_SADB_NPARTS = 10;
// The information kind of a replication part: interface-information TLVs.
inline constexpr uint8_t RTS_SADB_INFO_IFINFO_TLVS = 1;

// The statistics request and reply (type 50).
struct __attribute__((packed)) rts_sadbs_msg {
	uint32_t first;
	uint8_t version;
	uint8_t type;
	uint8_t op;
	uint8_t flags;
	uint32_t msglen;
	uint32_t seq;
	uint32_t word16;
	uint16_t hdrlen;
	uint8_t byte22;
	uint8_t byte23;
	uint16_t count;            // 24: unit indexes, 1 to 150
	uint16_t list_len;         // 26: bytes of the index list
	uint16_t cntr_len;         // 28: reply only, count x 8
	uint16_t pad30;
};
static_assert(sizeof(struct rts_sadbs_msg) == 32, "the SA statistics header is 32 bytes");
static_assert(offsetof(struct rts_sadbs_msg, count) == 24 && offsetof(struct rts_sadbs_msg, cntr_len) == 28);
inline constexpr uint32_t RTS_SADBS_HDRLEN = sizeof(struct rts_sadbs_msg);
inline constexpr uint32_t RTS_SADBS_MAX_COUNT = 150;

#endif
