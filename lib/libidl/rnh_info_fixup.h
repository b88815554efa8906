#ifndef _LIBIDL_RNH_INFO_FIXUP_H_
#define _LIBIDL_RNH_INFO_FIXUP_H_

// The request-side check of a list next hop's member length, for the
// handlers of next-hop and route messages, which run it before anything
// else.
#include "schema/rnh_info.h"

inline constexpr uint16_t RNH_NHLIST_INFO_SIZE = 196;   // rnhlist_info
inline constexpr uint16_t RNH_NHIDXD_INFO_SIZE = 208;   // rnhidxd_info

// For a unilist (selector 3) or indexed (4) member list with a non-zero
// *info_len and a first member whose size word is not 0: *info_len divided
// by that size word must be the list's count. False on a mismatch, with
// *count and *quotient for the caller's log (the request then fails with
// EINVAL); otherwise every member's size word and *info_len are set to the
// decoded record size. Other selectors pass untouched.
bool rnh_info_fixup(rnh_info_rec *info, uint32_t *info_len, uint32_t *count, uint32_t *quotient);

#endif
