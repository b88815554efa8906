// The machine's checksum routines against a byte-at-a-time sum of their
// definition: random buffers at every start alignment and odd length,
// random chains cut at odd places (or into odd pieces only) and summed from
// odd offsets, the header and word routines, and a chain shorter than asked.
#include "machine/in_cksum.h"
#include "sys/netinet/ip.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"

namespace {

uint32_t rnd(uint32_t *seed)
{
	*seed = *seed * 1103515245 + 12345;
	return *seed >> 8;
}

// Complemented folded sum of the bytes as network-order words, seeded.
uint16_t reference(const uint8_t *p, int n, uint32_t seed_sum = 0)
{
	uint64_t sum = seed_sum;
	for (int i = 0; i < n; i++)
		sum += i % 2 == 0 ? (uint32_t)p[i] << 8 : p[i];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

// Bytes with runs of 0xff (carries out of every word) among random ones.
void fill(uint8_t *p, int n, uint32_t *seed)
{
	for (int i = 0; i < n; i++) {
		uint32_t r = rnd(seed);
		p[i] = r % 3 == 0 ? 0xff : (uint8_t)(r >> 4);
	}
}

// A chain holding data[0 .. n) in pieces of random sizes (0 included), or
// of random odd sizes only (every piece then starts the stream's words at
// the other byte from the one before).
struct mbuf *chain_of(const uint8_t *data, int n, uint32_t *seed, bool odd = false)
{
	struct mbuf *head = nullptr, *last = nullptr;
	int at = 0;
	while (at < n || head == nullptr) {
		int piece = (int)(rnd(seed) % 41);
		if (odd)
			piece |= 1;
		if (piece > n - at)
			piece = n - at;
		struct mbuf *m = m_get(M_WAITOK, MT_DATA);
		memcpy(mtod(m, uint8_t *), data + at, (size_t)piece);
		m->m_len = piece;
		at += piece;
		if (last == nullptr)
			head = m;
		else
			last->m_next = m;
		last = m;
	}
	return head;
}

struct mbuf *hook_chain;
int hook_len, hook_missing, hook_calls;
void hook(struct mbuf *m, int len, int missing)
{
	hook_chain = m;
	hook_len = len;
	hook_missing = missing;
	hook_calls++;
}

} // namespace

KTEST(Cksum, RandomBuffersAtEveryAlignmentAndLength)
{
	static uint8_t buf[2048 + 16];
	uint32_t seed = 7;
	for (int round = 0; round < 4; round++) {
		fill(buf, (int)sizeof(buf), &seed);
		for (int start = 0; start < 16; start++)
			for (int n = 0; n <= 2048; n += n <= 130 ? 1 : (int)(rnd(&seed) % 97) + 1) {
				KT_EXPECT_EQ(do_cksum(buf + start, n), reference(buf + start, n));
				KT_EXPECT_EQ((uint16_t)~in_cksumdata(buf + start, n), reference(buf + start, n));
			}
	}
	memset(buf, 0xff, sizeof(buf));
	static const int ones[] = {2, 8, 31, 32, 33, 1999, 2048};
	for (int n : ones)
		KT_EXPECT_EQ(do_cksum(buf + 1, n), reference(buf + 1, n));
	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(do_cksum(buf, 600), 0xffff);
	// A negative count reads nothing.
	memset(buf, 0xff, sizeof(buf));
	KT_EXPECT_EQ(in_cksumdata(buf + 64, -1), 0u);
	KT_EXPECT_EQ(in_cksumdata(buf + 64, -31), 0u);
}

KTEST(Cksum, RandomChainsFromOddOffsets)
{
	static uint8_t data[1500];
	uint32_t seed = 99;
	// Pieces of any size from a random offset, then pieces of odd sizes
	// only from every offset.
	for (int odd = 0; odd < 2; odd++)
		for (int round = 0; round < (odd ? 12 : 200); round++) {
			int n = (int)(rnd(&seed) % (odd ? 300u : (uint32_t)sizeof(data))) + 1;
			fill(data, n, &seed);
			struct mbuf *m = chain_of(data, n, &seed, odd != 0);
			KT_EXPECT_EQ(in_cksum(m, n), reference(data, n));
			int first = odd ? 0 : (int)(rnd(&seed) % (uint32_t)n), last = odd ? n : first;
			for (int off = first; off <= last; off++) {
				int len = (int)(rnd(&seed) % (uint32_t)(n - off + 1));
				uint32_t pseudo = rnd(&seed) & 0x3ffff;
				KT_EXPECT_EQ(in_checksum(m, len, off, pseudo), reference(data + off, len, pseudo));
				KT_EXPECT_EQ(in_cksum_skip(m, n, off), reference(data + off, n - off));
			}
			m_freem(m);
		}
	// All ones in odd pieces: every word's sum carries.
	memset(data, 0xff, 300);
	struct mbuf *m = chain_of(data, 300, &seed, true);
	KT_EXPECT_EQ(in_cksum(m, 300), reference(data, 300));
	m_freem(m);
}

KTEST(Cksum, HeaderAndWordRoutines)
{
	// A header whose checksum field holds its checksum sums to zero.
	uint8_t hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
	    0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
	KT_EXPECT_EQ(in_cksum_hdr((const struct ip *)hdr), 0);
	hdr[10] = hdr[11] = 0;
	KT_EXPECT_EQ(in_cksum_hdr((const struct ip *)hdr), 0xb861);
	uint32_t seed = 5;
	static uint8_t buf[24];
	for (int i = 0; i < 500; i++) {
		fill(buf, (int)sizeof(buf), &seed);
		int start = i % 4;
		KT_EXPECT_EQ(in_cksum_hdr((const struct ip *)(buf + start)), reference(buf + start, 20));
	}
	const struct {
		uint16_t a, b, sum;
	} words[] = {{0, 0, 0}, {0xffff, 1, 1}, {0x8000, 0x8000, 1}, {0xfffe, 1, 0xffff}, {0x1234, 0x4321, 0x5555},
	    {0xffff, 0xffff, 0xffff}};
	for (const auto &w : words)
		KT_EXPECT_EQ(in_addword(w.a, w.b), w.sum);
}

KTEST(Cksum, ShortChainIsSummedAndReported)
{
	static uint8_t data[60];
	uint32_t seed = 3;
	fill(data, (int)sizeof(data), &seed);
	struct mbuf *m = chain_of(data, 60, &seed);
	void (*saved)(struct mbuf *, int, int) = talvo_cksum_debug_hook;
	talvo_cksum_debug_hook = hook;
	hook_calls = 0;
	KT_EXPECT_EQ(in_checksum(m, 100, 0, 0), reference(data, 60));
	KT_EXPECT_EQ(hook_calls, 1);
	KT_EXPECT_TRUE(hook_chain == m);
	KT_EXPECT_EQ(hook_len, 100);
	KT_EXPECT_EQ(hook_missing, 40);
	// Exactly as long as asked: no report.
	KT_EXPECT_EQ(in_checksum(m, 60, 0, 0), reference(data, 60));
	KT_EXPECT_EQ(hook_calls, 1);
	talvo_cksum_debug_hook = saved;
	m_freem(m);
}
