#ifndef _NETPFE_IF_PFE_MPT_WIRE_H_
#define _NETPFE_IF_PFE_MPT_WIRE_H_

// "IFL multipoint add" and "delete" (IF management subtypes 80 and 81): a
// multipoint unit's circuit, every field big-endian.
#include <cstdint>

inline constexpr uint16_t IF_MSG_IFL_MULTIPOINT_ADD = 80, IF_MSG_IFL_MULTIPOINT_DELETE = 81;

struct __attribute__((packed)) if_msg_ifl_multipoint_body {
	uint8_t circuit[4];
	uint8_t ifl_index[4];
};
static_assert(sizeof(struct if_msg_ifl_multipoint_body) == 8);

#endif
