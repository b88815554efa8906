#ifndef _FUZZ_KFUZZ_TUNNEL_H_
#define _FUZZ_KFUZZ_TUNNEL_H_

// The inner packet of a tunnel target's record, made well-formed when the
// mode asks for it: an IPv4 header (version 4 or anything but 6) gets its
// length and checksum right, an IPv6 one its payload length.
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"

static inline void kfuzz_fix_inner(uint8_t *in, size_t len)
{
	if (len >= 40 && (in[0] >> 4) == 6) {
		be16enc(in + 4, (uint16_t)(len - 40));
		return;
	}
	if (len < 20)
		return;
	int ihl = (in[0] & 0xf) * 4;
	if (ihl < 20 || (size_t)ihl > len)
		ihl = 20;
	in[0] = (uint8_t)(0x40 | (ihl / 4));
	be16enc(in + 2, (uint16_t)len);
	in[10] = in[11] = 0;
	be16enc(in + 10, in_cksum_buf(in, ihl));
}

#endif
