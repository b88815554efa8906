#ifndef _NETRTSOCK_AGGR_RTSOCK_ASP_WIRE_H_
#define _NETRTSOCK_AGGR_RTSOCK_ASP_WIRE_H_

// Message types 53 (a services card's configuration blob, which stays in
// the sender's memory: the message names its address and length) and 54
// (a services card's IPsec event), host order, as daemons and tools see
// them.
#include <cstddef>
#include <cstdint>

inline constexpr uint8_t ASP_VERSION = 102;
inline constexpr uint8_t ASP_IPSEC_VERSION = 99;
inline constexpr uint32_t ASP_CFG_MAX = 512000;
inline constexpr uint8_t IFS_TYPE_ASP_CFG = 28;

struct __attribute__((packed)) aspm {
	uint32_t w0;
	uint8_t version, type, op, flags;
	uint32_t len, seq, w4;
	uint16_t hdrlen;
	uint8_t r22, r23;
	uint32_t blob_len;    // request: at most ASP_CFG_MAX; reply: the stored length
	uint32_t blob_ptr;    // request only: the blob in the sender's memory
	uint32_t r32;
	uint16_t selector;    // which services cards the blob is for
	uint16_t kind, id;    // the key
	uint16_t extra;       // kept from the add
};
inline constexpr uint32_t ASPM_LEN = sizeof(struct aspm);
static_assert(ASPM_LEN == 44 && offsetof(struct aspm, selector) == 36 && offsetof(struct aspm, extra) == 42);

// Type 54: the event record's length, then the record padded to a word.
inline constexpr uint32_t ASP_IPSEC_HDRLEN = 28;
inline constexpr uint32_t ASP_IPSEC_RECLEN = 24;   // u32

#endif
