#ifndef _NETRTSOCK_RTSOCK_FILTER_WIRE_H_
#define _NETRTSOCK_RTSOCK_FILTER_WIRE_H_

// Filter programs and the filter request as daemons build them; shared
// with the programs that build them outside the kernel.
#include <cstdint>

inline constexpr uint32_t RTS_FILTER_TOPICS = 58;

// A program as the daemon builds it (host byte order).
struct rts_filter_prog_hdr {
	uint8_t fph_opaque[14];     // the daemon's; copied, never read
	uint16_t fph_len;           // bytes of the entries that follow
};
static_assert(sizeof(rts_filter_prog_hdr) == 16);

struct rts_filter_entry_hdr {
	uint32_t fe_skip;           // non-zero: bytes from this entry to its parent
	uint32_t fe_polarity;       // low byte: the truth value that skips to the parent
	uint32_t fe_arg;            // operand of operators 10-13
	uint16_t fe_type;
	uint16_t fe_len;            // this header included; 0 is invalid
};
static_assert(sizeof(rts_filter_entry_hdr) == 16);

// The argument of the filter and implicit-filter options.
struct rts_filter_req {
	uint64_t fr_flags;          // subscription set
	uint64_t fr_install;
	uint64_t fr_remove;
	uint32_t fr_prog[RTS_FILTER_TOPICS];   // program addresses in the caller's memory
};
static_assert(sizeof(rts_filter_req) == 256);

// Programs per message type, as an executable's policy carries them.
inline constexpr uint32_t RTS_FILTER_MSG_TYPES = 104;
struct rts_msg_filter_req {
	uint8_t mf_install[RTS_FILTER_MSG_TYPES / 8];
	uint8_t mf_remove[RTS_FILTER_MSG_TYPES / 8];
	uint8_t mf_reserved[2];
	uint32_t mf_prog[RTS_FILTER_MSG_TYPES];   // program addresses in the loading process's memory
};
static_assert(sizeof(rts_msg_filter_req) == 444);

enum : uint16_t {
	RTS_FE_FIELD = 1, RTS_FE_SFIELD = 2, RTS_FE_U8 = 3, RTS_FE_U16 = 4, RTS_FE_U32 = 5, RTS_FE_TEXTPTR = 6,
	RTS_FE_TEXTARR = 7, RTS_FE_ADDR = 8, RTS_FE_STRUCT = 9, RTS_FE_INT = 10, RTS_FE_OP = 11, RTS_FE_STRING = 12,
	RTS_FE_CONTEXT = 13, RTS_FE_IPV4 = 14, RTS_FE_IPV6 = 15,
};

#endif
