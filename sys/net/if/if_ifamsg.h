#ifndef _NET_IF_IFAMSG_H_
#define _NET_IF_IFAMSG_H_

// The address fields of a routing-socket address request: ifa_request
// hands every family's address slot the decoded message record
// (ifa_msg_rec) in ifa_req.addr, and each family takes its prefixes
// from it here.
#include "schema/ifa.h"
#include "sys/sys/types.h"

// A prefix of the message: its length in bits and its first (length + 7)
// / 8 bytes, the rest of out (out_len bytes) zeroed. False when the length
// is above max_bits, the address would not fit out, or the message holds
// fewer bytes than the length needs.
bool ifa_msg_prefix(const prefix_rec &p, uint32_t max_bits, uint8_t *out, uint32_t out_len, uint16_t *plen);

#endif
