#ifndef _NETRTSOCK_RTSOCK_ASYNC_OPAQUE_WIRE_H_
#define _NETRTSOCK_RTSOCK_ASYNC_OPAQUE_WIRE_H_

// Message type 79, the asynchronous opaque messages between daemons and
// the engines or drivers that own a device (host order), and the opaque
// head that leads the data of a query, its IPC body (big-endian there) and
// the reply.
#include <cstddef>
#include <cstdint>

inline constexpr uint8_t ASYNC_OPAQUE_VERSION = 98;
inline constexpr uint32_t ASYNC_OPAQUE_HDRLEN = 32;
inline constexpr uint32_t ASYNC_OPAQUE_OLD_MIN = 24;
inline constexpr uint16_t ASYNC_OPAQUE_MSG_ACK_REQD = 0x1;
inline constexpr uint16_t ASYNC_OPAQUE_MSG_NONBLOCK = 0x10;
inline constexpr uint32_t ASYNC_OPAQUE_NTYPES = 22;   // kernel handler slots
inline constexpr uint8_t ASYNC_OPAQUE_KERNEL_SUBTYPE = 10;

struct __attribute__((packed)) async_opaque_msg {
	uint32_t w0;
	uint8_t version, type, op, hflags;
	uint32_t len, seq, w4;
	uint16_t hdrlen;
	uint8_t r22, subtype;
	uint16_t flags, r26;
	uint32_t data_len;
};
static_assert(sizeof(struct async_opaque_msg) == ASYNC_OPAQUE_HDRLEN);
static_assert(offsetof(struct async_opaque_msg, subtype) == 23 && offsetof(struct async_opaque_msg, flags) == 24);

// The opaque head (host order in the daemon's message and its reply).
struct __attribute__((packed)) async_opaque_head {
	uint16_t ifd_index, req_id, peer_word, seq, data_len;
	uint8_t echo_byte, status;
};
static_assert(sizeof(struct async_opaque_head) == 12);
inline constexpr uint32_t ASYNC_OPAQUE_REPLY_HDRLEN = sizeof(struct async_opaque_head);

#endif
