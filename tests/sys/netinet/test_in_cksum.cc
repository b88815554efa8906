// The Internet checksum against a byte-at-a-time sum of its definition:
// buffers of every length and alignment, and chains split at odd places
// (a word that straddles two buffers).
#include "sys/netinet/ip_var.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"

namespace {

uint16_t reference_sum(const uint8_t *p, int n)
{
	uint32_t sum = 0;
	for (int i = 0; i < n; i++)
		sum += i % 2 == 0 ? (uint32_t)p[i] << 8 : p[i];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

// Bytes with long runs of 0xff (carries out of every word) among others.
void fill(uint8_t *p, int n, uint32_t seed)
{
	for (int i = 0; i < n; i++) {
		seed = seed * 1103515245 + 12345;
		p[i] = (seed >> 20) % 3 == 0 ? 0xff : (uint8_t)(seed >> 16);
	}
}

} // namespace

KTEST(InCksum, BuffersOfEveryLengthAndAlignment)
{
	static uint8_t buf[700];
	for (uint32_t seed = 1; seed <= 3; seed++) {
		fill(buf, (int)sizeof(buf), seed);
		for (int start = 0; start < 8; start++)
			for (int n = 0; n <= 600; n += n < 40 ? 1 : 37)
				KT_EXPECT_EQ(in_cksum_buf(buf + start, n), reference_sum(buf + start, n));
	}
	memset(buf, 0xff, sizeof(buf));
	KT_EXPECT_EQ(in_cksum_buf(buf, 600), reference_sum(buf, 600));
	// Past a segment, in every alignment: the carries of many words of
	// all ones, and of words in which only some bytes are.
	static uint8_t big[9000 + 8];
	for (uint32_t seed = 0; seed <= 2; seed++) {
		if (seed == 0)
			memset(big, 0xff, sizeof(big));
		else
			fill(big, (int)sizeof(big), seed);
		const int lens[] = {1448, 1460, 8999, 9000};
		for (int start = 0; start < 8; start++)
			for (int n : lens)
				KT_EXPECT_EQ(in_cksum_buf(big + start, n), reference_sum(big + start, n));
	}
	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(in_cksum_buf(buf, 600), 0xffff);
}

KTEST(InCksum, ChainsSplitAtOddPlaces)
{
	static uint8_t data[300];
	fill(data, (int)sizeof(data), 9);
	// Each piece fits a plain buffer.
	const int splits[][3] = { { 1, 2, 95 }, { 7, 9, 84 }, { 13, 0, 87 }, { 95, 1, 60 }, { 3, 96, 5 } };
	for (const auto &sp : splits) {
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA), *last = m;
		int at = 0;
		for (int i = 0; i < 3; i++) {
			struct mbuf *n = i == 0 ? m : m_get(M_WAITOK, MT_DATA);
			memcpy(mtod(n, uint8_t *), data + at, (size_t)sp[i]);
			n->m_len = sp[i];
			at += sp[i];
			if (i != 0) {
				last->m_next = n;
				last = n;
			}
		}
		m->m_pkthdr.len = at;
		for (int off = 0; off < 5; off++)
			KT_EXPECT_EQ(in_cksum_mbuf(m, off, at - off - 3), reference_sum(data + off, at - off - 3));
		m_freem(m);
	}
}

// Whole words whose sum comes to all ones, then a tail of one to seven
// bytes: the tail's carry out of the top still goes back in (a segment
// whose first 512 data bytes summed so left Linux a checksum one off,
// every time it was sent again).
KTEST(InCksum, TailAfterWordsSummingToAllOnes)
{
	static uint8_t data[16 + 8];
	for (int words = 1; words <= 2; words++)
		for (int tail = 1; tail <= 7; tail++) {
			int n = 8 * words + tail;
			memset(data, 0xff, (size_t)(8 * words));
			for (int i = 0; i < tail; i++)
				data[8 * words + i] = (uint8_t)(0x3f + 17 * i);
			KT_EXPECT_EQ(in_cksum_buf(data, n), reference_sum(data, n));
			// The same bytes behind a 4-byte piece, as a header mbuf and
			// the data it chains to.
			struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA), *d = m_get(M_WAITOK, MT_DATA);
			static uint8_t whole[4 + sizeof(data)];
			fill(whole, 4, (uint32_t)n);
			memcpy(whole + 4, data, (size_t)n);
			memcpy(mtod(m, uint8_t *), whole, 4);
			m->m_len = 4;
			memcpy(mtod(d, uint8_t *), data, (size_t)n);
			d->m_len = n;
			m->m_next = d;
			m->m_pkthdr.len = 4 + n;
			KT_EXPECT_EQ(in_cksum_mbuf(m, 0, 4 + n), reference_sum(whole, 4 + n));
			m_freem(m);
		}
	memset(data, 0xff, sizeof(data));
	KT_EXPECT_EQ(in_cksum_buf(data, 17), reference_sum(data, 17));
}
