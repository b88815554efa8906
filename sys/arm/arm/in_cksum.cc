// The Internet checksum over mbuf chains and buffers. Each buffer is summed
// as if it started a word; a buffer that starts at an odd place of the
// stream has its sum's bytes swapped, which pairs its first byte with the
// last of the one before.
#include "machine/in_cksum.h"

#include "sys/sys/endian.h"
#include "sys/sys/mbuf.h"

namespace {

inline uint32_t fold(uint64_t acc)
{
	acc = (acc & 0xffffffffu) + (acc >> 32);
	acc = (acc & 0xffffffffu) + (acc >> 32);
	while (acc >> 16)
		acc = (acc & 0xffff) + (acc >> 16);
	return (uint32_t)acc;
}

// Adds a 64-bit word to a sum, counting the carry out.
inline void add_word(uint64_t &sum, uint64_t &carries, uint64_t w)
{
	sum += w;
	carries += sum < w;
}

inline uint32_t swap16(uint32_t s) { return ((s & 0xff) << 8) | (s >> 8); }

constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

} // namespace

uint32_t in_cksumdata(const void *buf, int len)
{
	const uint8_t *p = static_cast<const uint8_t *>(buf);
	int n = len > 0 ? len : 0;   // the count's bits pick the tail's steps
	// Eight bytes at a time in the processor's order, into two 64-bit sums
	// (2^64 is 1 modulo 2^16 - 1, so a carry out is one more: the carries
	// are counted), swapped into network order once: the ones'-complement
	// sum does not depend on the order. Not memcpy: the kernel's is a call
	// (no built-ins here).
	uint64_t s0 = 0, s1 = 0, carries = 0;
	for (; n >= 64; p += 64, n -= 64) {
		add_word(s0, carries, he64dec(p));
		add_word(s1, carries, he64dec(p + 8));
		add_word(s0, carries, he64dec(p + 16));
		add_word(s1, carries, he64dec(p + 24));
		add_word(s0, carries, he64dec(p + 32));
		add_word(s1, carries, he64dec(p + 40));
		add_word(s0, carries, he64dec(p + 48));
		add_word(s1, carries, he64dec(p + 56));
	}
	// The last 0-63 bytes by the bits of their count, no loop: short
	// buffers (headers, a chain's odd pieces) are most of the calls.
	if (n & 32) {
		add_word(s0, carries, he64dec(p));
		add_word(s1, carries, he64dec(p + 8));
		add_word(s0, carries, he64dec(p + 16));
		add_word(s1, carries, he64dec(p + 24));
		p += 32;
	}
	if (n & 16) {
		add_word(s0, carries, he64dec(p));
		add_word(s1, carries, he64dec(p + 8));
		p += 16;
	}
	if (n & 8) {
		add_word(s0, carries, he64dec(p));
		p += 8;
	}
	uint64_t tail = 0;
	if (n & 4) {
		tail = he32dec(p);
		p += 4;
	}
	if (n & 2) {
		tail += he16dec(p);
		p += 2;
	}
	// A last byte is the high half of its network-order word.
	if (n & 1)
		tail += little_endian ? (uint64_t)p[0] : (uint64_t)p[0] << 8;
	add_word(s0, carries, tail);
	add_word(s0, carries, s1);
	s0 += carries;
	s0 += s0 < carries;
	uint32_t acc = fold(s0);
	return little_endian ? swap16(acc) : acc;
}

uint16_t do_cksum(const void *buf, int len) { return (uint16_t)~in_cksumdata(buf, len); }

uint16_t in_checksum(const struct mbuf *m, int len, int off, uint32_t sum)
{
	uint64_t acc = sum;
	const int want = len;
	const struct mbuf *chain = m;
	bool odd = false;   // an odd number of bytes summed so far
	for (; m != nullptr && off >= m->m_len; m = m->m_next)
		off -= m->m_len;
	for (; m != nullptr && len > 0; m = m->m_next, off = 0) {
		int n = m->m_len - off;
		if (n <= 0)
			continue;
		if (n > len)
			n = len;
		uint32_t s = in_cksumdata(mtod(m, const uint8_t *) + off, n);
		acc += odd ? swap16(s) : s;
		odd ^= n & 1;
		len -= n;
	}
	if (len > 0 && talvo_cksum_debug_hook != nullptr)
		talvo_cksum_debug_hook(const_cast<struct mbuf *>(chain), want, len);
	return (uint16_t)~fold(acc);
}

uint16_t in_cksum(const struct mbuf *m, int len) { return in_checksum(m, len, 0, 0); }

uint16_t in_cksum_skip(const struct mbuf *m, int len, int skip)
{
	return in_checksum(m, len > skip ? len - skip : 0, skip, 0);
}

// Five 32-bit words, summed directly.
uint16_t in_cksum_hdr(const struct ip *ip)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(ip);
	uint64_t acc = (uint64_t)be32dec(p) + be32dec(p + 4) + be32dec(p + 8) + be32dec(p + 12) + be32dec(p + 16);
	return (uint16_t)~fold(acc);
}

uint16_t in_addword(uint16_t a, uint16_t b)
{
	uint32_t s = (uint32_t)a + b;
	return (uint16_t)((s & 0xffff) + (s >> 16));
}
