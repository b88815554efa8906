// Prefixes of routing-socket address requests, as the families read them.
#include "sys/net/if/if_ifamsg.h"

#include "sys/sys/libkern.h"

bool ifa_msg_prefix(const prefix_rec &p, uint32_t max_bits, uint8_t *out, uint32_t out_len, uint16_t *plen)
{
	uint32_t need = (p.plen + 7u) / 8u;
	if (p.plen > max_bits || need > out_len || (need != 0 && (p.addr.ptr.get() == nullptr || p.addr.len < need)))
		return false;
	memset(out, 0, out_len);
	if (need != 0)
		memcpy(out, p.addr.ptr.get(), need);
	*plen = p.plen;
	return true;
}
