// The Internet checksum over mbuf chains: 16-bit words in network order,
// a word split across two buffers paired up across the boundary.
#include "machine/in_cksum.h"

#include "sys/sys/mbuf.h"

uint16_t in_checksum(struct mbuf *m, int len, int off, uint32_t sum)
{
	uint64_t acc = sum;
	bool odd = false;   // the last byte summed was a word's first
	const int want = len;
	struct mbuf *chain = m;
	for (; m != nullptr && off >= m->m_len; m = m->m_next)
		off -= m->m_len;
	for (; m != nullptr && len > 0; m = m->m_next, off = 0) {
		const uint8_t *p = mtod(m, const uint8_t *) + off;
		int n = m->m_len - off;
		if (n > len)
			n = len;
		len -= n;
		for (int i = 0; i < n; i++, odd = !odd)
			acc += odd ? p[i] : (uint64_t)p[i] << 8;
	}
	if (len > 0 && talvo_cksum_debug_hook != nullptr)
		talvo_cksum_debug_hook(chain, want, len);
	while (acc >> 16)
		acc = (acc & 0xffff) + (acc >> 16);
	return (uint16_t)~acc;
}
