#ifndef _NETPFE_IF_PFE_RLT_DECODE_H_
#define _NETPFE_IF_PFE_RLT_DECODE_H_

// The link-level records a redundant logical-tunnel bundle takes from the
// daemons: the bundle device's own address and a member's container-family
// record. Only sys/sys here, so that their fuzz target builds without the
// kernel.
#include "sys/sys/types.h"

inline constexpr uint32_t RLT_SDL_HDR = 12, RLT_AGG_OPT_LEN = 88, RLT_AGG_NAME_MAX = 18, RLT_AGG_ACTIVE = 19;
inline constexpr uint32_t RLT_ADDR_MIN = 18;
inline constexpr uint8_t RLT_ADDR_FAMILY = 18, RLT_ADDR_LEN = 6;

// A bundle device's address: longer than 17 octets, family 18, a 6-octet
// address, no longer than its name part plus 18 and holding its address.
// The octet offset of the address, or -1. len is the buffer's size.
int rlt_sdl_mac_at(const uint8_t *la, uint32_t len);

// A member's record: its first octet its length (at most len), of a
// container-link type (131, 250, 155), its bundle options after the
// header and name part: the bundle unit's name "DEVICE.UNIT" (its length
// at octet 18, 1 to 18) and the active octet (19). 0 with the device name
// (NUL-ended), its length, the unit and the active octet, else EINVAL.
struct rlt_member_rec {
	char device[RLT_AGG_NAME_MAX + 1];
	uint32_t device_len;
	uint32_t unit;
	uint8_t active;
};
int rlt_member_record_parse(const uint8_t *sa, uint32_t len, struct rlt_member_rec *out);

#endif
