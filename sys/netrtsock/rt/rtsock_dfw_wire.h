#ifndef _NETRTSOCK_RT_RTSOCK_DFW_WIRE_H_
#define _NETRTSOCK_RT_RTSOCK_DFW_WIRE_H_

// The firewall's plain messages, host byte order: counters and policers
// (type 22) and the packet log (type 23, answered as type 22). Only the
// layouts; world-neutral, rtsock builds and reads them. Their records are
// the engine's (sys/net/dfw/dfw_image.h).
#include <cstddef>
#include <cstdint>

inline constexpr uint8_t RTS_DFWS_VERSION = 105, RTS_DFWL_VERSION = 100, RTS_DFWL_REPLY_VERSION = 101;
inline constexpr uint8_t RTS_DFW_SRC_KERNEL = 1, RTS_DFW_SRC_PFE = 2;
inline constexpr uint8_t RTS_DFW_FRAG_SINGLE = 0, RTS_DFW_FRAG_MORE = 1, RTS_DFW_FRAG_LAST = 2;
// Request flags (req_flags): the answer comes later, on its own.
inline constexpr uint16_t RTS_DFWS_REQ_ASYNC = 0x01;
// Reply flags (dflags): not every engine answered in time.
inline constexpr uint16_t RTS_DFWS_F_INCOMPLETE = 0x02;

// The plain header both begin with.
struct __attribute__((packed)) rts_dfw_plain_hdr {
	uint32_t first;
	uint8_t version;
	uint8_t type;
	uint8_t op;
	uint8_t flags;
	uint32_t msglen;
	uint32_t seq;
	uint32_t scope;
	uint16_t hdrlen;
};
static_assert(sizeof(struct rts_dfw_plain_hdr) == 22, "the plain header is 22 bytes");

struct __attribute__((packed)) rts_dfws_msg {
	struct rts_dfw_plain_hdr h;
	uint8_t counter_type;      // 22: 0 counters, 1 policers, 4 engines only
	uint8_t source;            // 23
	uint32_t index;            // 24
	uint8_t frag;              // 28: reply
	uint8_t pad29;
	uint16_t name_len;         // 30: request: the counter name; reply: data
	uint32_t start;            // 32: first sequence position
	uint32_t start2;           // 36
	uint16_t psa_len;          // 40
	uint16_t req_flags;        // 42
	uint16_t dflags;           // 44: request: bit 0 three policer records; reply: RTS_DFWS_F_*
	uint16_t relay;            // 46
	uint32_t ctx1;             // 48
	uint32_t ctx2;             // 52
};
static_assert(sizeof(struct rts_dfws_msg) == 56, "the statistics message is 56 bytes");
static_assert(offsetof(struct rts_dfws_msg, index) == 24 && offsetof(struct rts_dfws_msg, ctx1) == 48);

struct __attribute__((packed)) rts_dfwl_msg {
	struct rts_dfw_plain_hdr h;
	uint8_t pad22;
	uint8_t source;            // 23
	uint8_t option;            // 24
	uint8_t pad25;
	uint16_t count;            // 26: entries wanted; reply: entries held
	uint32_t since[2];         // 28: seconds, microseconds
	uint32_t match;            // 36
	uint32_t index;            // 40
	uint16_t data_len;         // 44
	uint8_t family;            // 46
	uint8_t frag;              // 47
	uint16_t req_flags;        // 48
	uint16_t relay;            // 50
};
static_assert(sizeof(struct rts_dfwl_msg) == 52, "the log message is 52 bytes");
static_assert(offsetof(struct rts_dfwl_msg, since) == 28 && offsetof(struct rts_dfwl_msg, frag) == 47);

#endif
