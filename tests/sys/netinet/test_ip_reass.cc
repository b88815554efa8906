// IPv4 reassembly and fragmentation inside a booted kernel: series of
// pieces in every order, with overlaps, duplicates, gaps and too many or
// too long pieces; the record limit, ageing on the slow timer and the
// drain; fragments cut from chains of every layout, their headers and
// options, and the list hand-off.
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "tests/ktest.h"

namespace {

constexpr uint32_t SRC = 0xc0000202, DST = 0xc0000201;   // 192.0.2.2 -> 192.0.2.1

// The byte at payload offset i of the test datagram; a garbled byte where
// a piece carries wrong data.
uint8_t pat(uint32_t i, bool garbled = false) { return (uint8_t)(i * 13 + 7 + (garbled ? 101 : 0)); }

int sysctl_get(const char *name, int *v)
{
	size_t len = sizeof(*v);
	return kernel_sysctlbyname(&thread0, name, v, &len, nullptr, 0, nullptr, 0);
}

int sysctl_set(const char *name, int v)
{
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

void put_header(uint8_t *h, int hlen, int total, uint16_t id, uint16_t field, uint8_t proto)
{
	memset(h, 0, (size_t)hlen);
	h[0] = (uint8_t)(0x40 | hlen / 4);
	be16enc(h + 2, (uint16_t)total);
	be16enc(h + 4, id);
	be16enc(h + 6, field);
	h[8] = 64;
	h[9] = proto;
	be32enc(h + 12, SRC);
	be32enc(h + 16, DST);
	for (int i = 20; i < hlen; i++)
		h[i] = 1;   // no-operation options
	be16enc(h + 10, in_cksum_buf(h, hlen));
}

// Chain layouts of a packet.
enum class layout { small, cluster, split, flat };

// A packet: hlen-byte header, then len payload bytes from payload offset
// off, those before bad_to garbled. small: header mbuf and 100-byte mbufs; cluster: one
// cluster mbuf; split: header mbuf, then clusters of 1000 bytes; flat: all
// of it inside one packet-header mbuf.
struct mbuf *packet(int hlen, int total_len, uint16_t id, uint16_t field, uint8_t proto, uint32_t off, int len,
    uint32_t bad_to, layout lay = layout::small)
{
	uint8_t h[60];
	put_header(h, hlen, total_len, id, field, proto);
	struct mbuf *m;
	if (lay == layout::cluster && hlen + len <= MCLBYTES) {
		m = m_getcl(M_WAITOK, MT_DATA, M_PKTHDR);
	} else if (lay == layout::flat) {
		m = m_gethdr(M_WAITOK, MT_DATA);
	} else {
		m = m_gethdr(M_WAITOK, MT_DATA);
		m_align(m, hlen);
	}
	memcpy(mtod(m, uint8_t *), h, (size_t)hlen);
	m->m_len = hlen;
	struct mbuf *last = m;
	int chunk = lay == layout::small ? 100 : 1000;
	for (int done = 0; done < len;) {
		int n = len - done < chunk ? len - done : chunk;
		struct mbuf *d;
		if ((lay == layout::cluster && last == m && m->m_len + n <= MCLBYTES) || lay == layout::flat) {
			d = m;
		} else {
			d = lay == layout::small ? m_get(M_WAITOK, MT_DATA) : m_getcl(M_WAITOK, MT_DATA, 0);
			last->m_next = d;
			last = d;
		}
		for (int i = 0; i < n; i++)
			mtod(d, uint8_t *)[d->m_len + i] = pat(off + (uint32_t)(done + i), off + (uint32_t)(done + i) < bad_to);
		d->m_len += n;
		done += n;
	}
	m->m_pkthdr.len = hlen + len;
	return m;
}

// One piece of a test datagram (id 0x1234, UDP): len bytes at off, wrong
// before bad_to.
struct piece {
	uint32_t off;
	int len;
	bool mf;
	uint32_t bad_to;
};

struct mbuf *make_piece(const piece &p, uint16_t id = 0x1234, uint8_t proto = 17, int hlen = 20,
    layout lay = layout::small)
{
	uint16_t field = (uint16_t)(p.off / 8 | (p.mf ? IP_MF : 0));
	return packet(hlen, hlen + p.len, id, field, proto, p.off, p.len, p.bad_to, lay);
}

// Whether payload offsets [0, len) of m (after its header) are right.
bool payload_ok(struct mbuf *m, int hlen, int len)
{
	for (int i = 0; i < len; i++) {
		uint8_t c;
		m_copydata(m, hlen + i, 1, &c);
		if (c != pat((uint32_t)i))
			return false;
	}
	return true;
}

uint32_t word(int w) { return ipstat.c[w]; }

// Checks that name the table case they fail in.
#define CASE_EQ(name, a, b)                                                    \
	do {                                                                   \
		if (!KT__CMP(==, a, b))                                        \
			printf("  in case %s\n", (const char *)(name));         \
	} while (0)
#define CASE_TRUE(name, c) CASE_EQ(name, (bool)(c), true)

} // namespace

// Series of pieces and what comes of them: the datagram (its bytes right:
// where pieces overlap, the bytes that came first stay, and a piece that
// covers later ones whole replaces them), the pieces dropped, the records
// still waiting.
KTEST(IpReass, SeriesTable)
{
	struct series_case {
		const char *name;
		piece p[6];
		int n;
		int complete_len;    // 0: nothing delivered
		uint32_t dropped;
		int held;
	};
	const series_case cases[] = {
		{ "in order", { { 0, 24, true, 0 }, { 24, 24, true, 0 }, { 48, 10, false, 0 } }, 3, 58, 0, 0 },
		{ "reversed", { { 48, 10, false, 0 }, { 24, 24, true, 0 }, { 0, 24, true, 0 } }, 3, 58, 0, 0 },
		{ "last first", { { 48, 10, false, 0 }, { 0, 24, true, 0 }, { 24, 24, true, 0 } }, 3, 58, 0, 0 },
		{ "first missing", { { 24, 24, true, 0 }, { 48, 10, false, 0 } }, 2, 0, 0, 1 },
		{ "middle missing", { { 0, 24, true, 0 }, { 48, 10, false, 0 } }, 2, 0, 0, 1 },
		{ "last missing", { { 0, 24, true, 0 }, { 24, 24, true, 0 } }, 2, 0, 0, 1 },
		{ "duplicate", { { 0, 24, true, 0 }, { 24, 24, true, 0 }, { 24, 24, true, 48 }, { 48, 10, false, 0 } }, 4,
		    58, 1, 0 },
		{ "inside one held", { { 0, 48, true, 0 }, { 8, 16, true, 24 }, { 48, 10, false, 0 } }, 3, 58, 1, 0 },
		{ "overlapping front", { { 0, 24, true, 0 }, { 8, 40, true, 24 }, { 48, 10, false, 0 } }, 3, 58, 0, 0 },
		{ "overlapping both", { { 0, 24, true, 0 }, { 48, 10, false, 0 }, { 16, 40, true, 24 } }, 3, 58, 0, 0 },
		{ "over the next", { { 48, 10, false, 0 }, { 0, 56, true, 0 } }, 2, 58, 0, 0 },
		{ "over two later", { { 16, 8, true, 24 }, { 32, 8, true, 40 }, { 0, 48, true, 0 }, { 48, 10, false, 0 } }, 4,
		    58, 0, 0 },
		// complete at its last piece; a stray beyond the end waits on a new record
		{ "last then beyond", { { 0, 24, true, 0 }, { 24, 8, false, 0 }, { 48, 8, false, 0 } }, 3, 32, 0, 1 },
		{ "odd middle length", { { 0, 24, true, 0 }, { 24, 20, true, 0 }, { 48, 10, false, 0 } }, 3, 0, 1, 1 },
		{ "empty piece", { { 0, 24, true, 0 }, { 24, 0, true, 0 } }, 2, 0, 1, 1 },
		{ "one piece only", { { 8, 8, false, 0 } }, 1, 0, 0, 1 },
	};
	for (const series_case &c : cases) {
		ip_drain();
		uint32_t d0 = word(IPS_FRAGDROPPED), f0 = word(IPS_FRAGMENTS), r0 = word(16);
		struct mbuf *got = nullptr;
		for (int i = 0; i < c.n; i++) {
			struct mbuf *r = ip_reass(make_piece(c.p[i]), 20);
			if (r != nullptr) {
				CASE_TRUE(c.name, got == nullptr);
				got = r;
			}
		}
		CASE_EQ(c.name, word(IPS_FRAGMENTS) - f0, (uint32_t)c.n);
		CASE_EQ(c.name, word(IPS_FRAGDROPPED) - d0, c.dropped);
		CASE_EQ(c.name, nipq, c.held);
		int want = c.complete_len;
		CASE_EQ(c.name, got != nullptr, want != 0);
		CASE_EQ(c.name, word(16) - r0, want != 0 ? 1u : 0u);
		if (got != nullptr) {
			const struct ip *ip = mtod(got, const struct ip *);
			CASE_EQ(c.name, got->m_pkthdr.len, 20 + want);
			CASE_EQ(c.name, m_length(got, nullptr), 20 + want);
			CASE_EQ(c.name, be16dec(&ip->ip_len), 20 + want);
			CASE_EQ(c.name, be16dec(&ip->ip_off), 0);
			CASE_EQ(c.name, be16dec(&ip->ip_id), 0x1234);
			CASE_EQ(c.name, be32dec(&ip->ip_src), SRC);
			CASE_TRUE(c.name, payload_ok(got, 20, want));
			m_freem(got);
		}
	}
	ip_drain();
	KT_EXPECT_EQ(nipq, 0);
}

// Datagrams differ by identification, protocol and addresses: pieces of
// two datagrams that share an identification do not mix.
KTEST(IpReass, DatagramsKeptApart)
{
	KT_ASSERT_TRUE(ip_reass(make_piece({ 0, 24, true, 0 }, 7, 17), 20) == nullptr);
	KT_ASSERT_TRUE(ip_reass(make_piece({ 0, 24, true, 0 }, 7, 6), 20) == nullptr);
	KT_EXPECT_EQ(nipq, 2);
	struct mbuf *m = ip_reass(make_piece({ 24, 8, false, 0 }, 7, 6), 20);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_EQ(mtod(m, struct ip *)->ip_p, 6);
	KT_EXPECT_EQ(m->m_pkthdr.len, 52);
	m_freem(m);
	KT_EXPECT_EQ(nipq, 1);
	ip_drain();
}

// Seventeen descriptors throw the datagram away with all of them; sixteen
// are allowed and the datagram completes once the gaps fill.
KTEST(IpReass, PiecesPerDatagramLimit)
{
	uint32_t d0 = word(IPS_FRAGDROPPED);
	for (int i = 0; i < 17; i++)
		KT_ASSERT_TRUE(ip_reass(make_piece({ (uint32_t)(16 * i + 8), 8, true, 0 }), 20) == nullptr);
	KT_EXPECT_EQ(word(IPS_FRAGDROPPED) - d0, 17u);
	KT_EXPECT_EQ(nipq, 0);

	d0 = word(IPS_FRAGDROPPED);
	for (int i = 0; i < 16; i++)
		KT_ASSERT_TRUE(ip_reass(make_piece({ (uint32_t)(16 * i + 8), 8, i < 15, 0 }), 20) == nullptr);
	KT_EXPECT_EQ(nipq, 1);
	struct mbuf *got = nullptr;
	for (int i = 0; i < 16 && got == nullptr; i++)
		got = ip_reass(make_piece({ (uint32_t)(16 * i), 8, true, 0 }), 20);
	KT_ASSERT_TRUE(got != nullptr);
	KT_EXPECT_EQ(got->m_pkthdr.len, 20 + 256);
	KT_EXPECT_TRUE(payload_ok(got, 20, 256));
	KT_EXPECT_EQ(word(IPS_FRAGDROPPED), d0);
	m_freem(got);
}

// A limit above what the per-datagram count holds still ends at 255
// pieces.
KTEST(IpReass, PiecesLimitAboveTheCount)
{
	KT_ASSERT_EQ(sysctl_set("net.inet.ip.maxfragsperpacket", 1000), 0);
	uint32_t d0 = word(IPS_FRAGDROPPED);
	for (int i = 0; i < 300; i++)
		KT_ASSERT_TRUE(ip_reass(make_piece({ (uint32_t)(16 * i + 8), 8, true, 0 }), 20) == nullptr);
	// 255 thrown away together; the last 45 wait on a new record
	KT_EXPECT_EQ(word(IPS_FRAGDROPPED) - d0, 255u);
	KT_EXPECT_EQ(nipq, 1);
	ip_drain();
	KT_EXPECT_EQ(word(IPS_FRAGDROPPED) - d0, 300u);
	KT_EXPECT_EQ(sysctl_set("net.inet.ip.maxfragsperpacket", 16), 0);
}

// A datagram past 65535 bytes counts as a bad length and delivers nothing;
// one of exactly 65535 completes.
KTEST(IpReass, LongestDatagram)
{
	struct { int payload; bool ok; } cases[] = { { 65520, false }, { 65515, true } };
	for (auto &c : cases) {
		uint32_t b0 = word(IPS_BADLEN);
		struct mbuf *got = nullptr;
		for (int off = 0; off < c.payload;) {
			int n = c.payload - off < 1480 ? c.payload - off : 1480;
			got = ip_reass(make_piece({ (uint32_t)off, n, off + n < c.payload, 0 }, 9, 17, 20, layout::split), 20);
			off += n;
		}
		KT_EXPECT_EQ(got != nullptr, c.ok);
		KT_EXPECT_EQ(word(IPS_BADLEN) - b0, c.ok ? 0u : 1u);
		KT_EXPECT_EQ(nipq, 0);
		if (got != nullptr) {
			KT_EXPECT_EQ(got->m_pkthdr.len, 65535);
			KT_EXPECT_TRUE(payload_ok(got, 20, c.payload));
			m_freem(got);
		}
	}
}

// The first piece's options stay; the header has the new length and no
// fragment field. Pieces in clusters join as well as small ones.
KTEST(IpReass, FirstPieceOptionsAndClusters)
{
	KT_ASSERT_TRUE(ip_reass(make_piece({ 1480, 600, false, 0 }, 3, 17, 20, layout::cluster), 20) == nullptr);
	struct mbuf *m = ip_reass(make_piece({ 0, 1480, true, 0 }, 3, 17, 24, layout::cluster), 24);
	KT_ASSERT_TRUE(m != nullptr);
	const uint8_t *h = mtod(m, const uint8_t *);
	KT_EXPECT_EQ(h[0], 0x46);
	KT_EXPECT_EQ(be16dec(h + 2), 24 + 2080);
	KT_EXPECT_EQ(be16dec(h + 6), 0);
	KT_EXPECT_EQ(h[20], 1);
	KT_EXPECT_EQ(m->m_pkthdr.len, 24 + 2080);
	KT_EXPECT_TRUE(payload_ok(m, 24, 2080));
	m_freem(m);
}

// The record limit: beyond it the oldest record makes room, the slow timer
// trims to the limit, -1 is unlimited, below -1 is refused, and 0 turns
// reassembly off in the input path.
KTEST(IpReass, RecordLimit)
{
	int old = 0;
	KT_ASSERT_EQ(sysctl_get("net.inet.ip.maxfragpackets", &old), 0);
	KT_EXPECT_GT(old, 0);
	KT_EXPECT_EQ(sysctl_set("net.inet.ip.maxfragpackets", -2), EINVAL);
	KT_ASSERT_EQ(sysctl_set("net.inet.ip.maxfragpackets", 3), 0);
	uint32_t room0 = word(37), d0 = word(IPS_FRAGDROPPED);
	for (int i = 0; i < 6; i++)
		KT_ASSERT_TRUE(ip_reass(make_piece({ 0, 16, true, 0 }, (uint16_t)(100 + i)), 20) == nullptr);
	// a record is made before the count is checked: one over the limit
	KT_EXPECT_EQ(nipq, 4);
	// counted as records freed to make room, not as pieces dropped
	KT_EXPECT_EQ(word(37) - room0, 2u);
	KT_EXPECT_EQ(word(IPS_FRAGDROPPED), d0);
	// the oldest went first: the first datagrams are gone, the last waits
	struct mbuf *m = ip_reass(make_piece({ 16, 8, false, 0 }, 105), 20);
	KT_EXPECT_TRUE(m != nullptr);
	m_freem(m);
	KT_EXPECT_EQ(nipq, 3);
	KT_EXPECT_TRUE(ip_reass(make_piece({ 16, 8, false, 0 }, 100), 20) == nullptr);
	KT_EXPECT_EQ(nipq, 4);
	d0 = word(IPS_FRAGDROPPED);
	ip_slowtimo();
	KT_EXPECT_EQ(nipq, 3);
	KT_EXPECT_EQ(word(IPS_FRAGDROPPED) - d0, 1u);

	KT_ASSERT_EQ(sysctl_set("net.inet.ip.maxfragpackets", -1), 0);
	for (int i = 0; i < 40; i++)
		KT_ASSERT_TRUE(ip_reass(make_piece({ 0, 16, true, 0 }, (uint16_t)(200 + i)), 20) == nullptr);
	KT_EXPECT_EQ(nipq, 43);
	ip_slowtimo();
	KT_EXPECT_EQ(nipq, 43);

	KT_ASSERT_EQ(sysctl_set("net.inet.ip.maxfragpackets", 0), 0);
	ip_slowtimo();
	KT_EXPECT_EQ(nipq, 0);
	uint32_t f0 = word(IPS_FRAGMENTS);
	d0 = word(IPS_FRAGDROPPED);
	KT_EXPECT_EQ(ip_input(nullptr, make_piece({ 0, 16, true, 0 }), 0), 0);
	KT_EXPECT_EQ(word(IPS_FRAGMENTS) - f0, 1u);
	KT_EXPECT_EQ(word(IPS_FRAGDROPPED) - d0, 1u);
	KT_EXPECT_EQ(nipq, 0);
	KT_EXPECT_EQ(sysctl_set("net.inet.ip.maxfragpackets", old), 0);
}

// A datagram left unfinished ages out on the protocol slow timer after 60
// seconds (virtual clock), counted once; the drain frees everything.
KTEST(IpReass, AgeingAndDrain)
{
	uint32_t t0 = word(8);
	KT_ASSERT_TRUE(ip_reass(make_piece({ 0, 24, true, 0 }, 41), 20) == nullptr);
	pause("reass", 30 * hz);
	KT_ASSERT_TRUE(ip_reass(make_piece({ 0, 24, true, 0 }, 42), 20) == nullptr);
	KT_EXPECT_EQ(nipq, 2);
	for (int i = 0; i < 40 && nipq == 2; i++)
		pause("reass", hz);
	KT_EXPECT_EQ(nipq, 1);
	KT_EXPECT_EQ(word(8) - t0, 1u);
	KT_EXPECT_GE((int)time_uptime, 60);

	KT_ASSERT_TRUE(ip_reass(make_piece({ 48, 8, true, 0 }, 42), 20) == nullptr);
	uint32_t d0 = word(IPS_FRAGDROPPED);
	ip_drain();
	KT_EXPECT_EQ(nipq, 0);
	KT_EXPECT_EQ(word(IPS_FRAGDROPPED) - d0, 2u);
	KT_EXPECT_EQ(word(8) - t0, 1u);
}

// A second first piece with a longer header is a duplicate: the datagram
// keeps the header it started with and its length stays true.
KTEST(IpReass, DuplicateFirstPieceWithOtherHeader)
{
	uint32_t d0 = word(IPS_FRAGDROPPED);
	KT_ASSERT_TRUE(ip_reass(make_piece({ 0, 24, true, 0 }, 5, 17, 20), 20) == nullptr);
	KT_ASSERT_TRUE(ip_reass(make_piece({ 0, 24, true, 24 }, 5, 17, 24), 24) == nullptr);
	struct mbuf *m = ip_reass(make_piece({ 24, 8, false, 0 }, 5), 20);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_EQ(mtod(m, uint8_t *)[0], 0x45);
	KT_EXPECT_EQ(m->m_pkthdr.len, 52);
	KT_EXPECT_EQ(m_length(m, nullptr), 52);
	KT_EXPECT_EQ(be16dec(&mtod(m, struct ip *)->ip_len), 52);
	KT_EXPECT_TRUE(payload_ok(m, 20, 32));
	KT_EXPECT_EQ(word(IPS_FRAGDROPPED) - d0, 1u);
	m_freem(m);
}

namespace {

const uint8_t link_hdr[100] = { 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00, 0x55 };

// The test datagram of total bytes in a chain of the given layout; jumbo:
// one packet-header mbuf with a 4096-byte cluster.
struct mbuf *datagram(int total, layout lay, bool jumbo = false)
{
	if (!jumbo)
		return packet(20, total, 0x4242, 0, 17, 0, total - 20, 0, lay);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m_cljget(m, M_WAITOK, MJUMPAGESIZE);
	if (!(m->m_flags & M_EXT))
		return nullptr;
	put_header(mtod(m, uint8_t *), 20, total, 0x4242, 0, 17);
	for (int i = 0; i < total - 20; i++)
		mtod(m, uint8_t *)[20 + i] = pat((uint32_t)i);
	m->m_len = m->m_pkthdr.len = total;
	return m;
}

bool header_sum_ok(const uint8_t *h, int hlen) { return in_cksum_buf(h, hlen) == 0; }

void free_list(struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *n = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		m_freem(m);
		m = n;
	}
}

} // namespace

// A 4000-byte datagram over a 1500-byte MTU, whatever its chain looks
// like: fragments of 1500, 1500 and 1040 bytes at offsets 0, 185 and 370;
// and a datagram in one buffer with a long link header over a small MTU,
// whose cuts take every way of moving the bytes. Each fragment is led by
// the link header and has a good header checksum, the pieces put together
// give the datagram back, and no buffer is left over.
KTEST(IpFragment, CutsEveryChainLayout)
{
	struct frag_want {
		int len;
		uint16_t field;
	};
	const frag_want at1500[] = { { 1500, IP_MF | 0 }, { 1500, IP_MF | 185 }, { 1040, 370 } };
	const frag_want at68[] = { { 68, IP_MF | 0 }, { 68, IP_MF | 6 }, { 68, IP_MF | 12 }, { 52, 18 } };
	struct {
		const char *name;
		int total;
		layout lay;
		bool jumbo;
		uint32_t mtu;
		int hdrlen;
		const frag_want *want;
		int n;
	} cases[] = {
		{ "small mbufs", 4000, layout::small, false, 1500, 14, at1500, 3 },
		{ "clusters", 4000, layout::split, false, 1500, 14, at1500, 3 },
		{ "one jumbo cluster", 4000, layout::small, true, 1500, 14, at1500, 3 },
		{ "one buffer, long link header", 196, layout::flat, false, 68, 100, at68, 4 },
	};
	for (auto &c : cases) {
		uint32_t mb0 = mbstat.m_mbufs, cl0 = mbstat.m_mclusts;
		uint32_t fr0 = word(IPS_FRAGMENTED), of0 = word(IPS_OFRAGMENTS);
		struct mbuf *m = datagram(c.total, c.lay, c.jumbo);
		KT_ASSERT_TRUE(m != nullptr);
		struct mbuf *list = nullptr;
		CASE_EQ(c.name, ip_fragment(m, 0, c.mtu, c.hdrlen, link_hdr, &list), 0);
		CASE_EQ(c.name, word(IPS_FRAGMENTED) - fr0, 1u);
		CASE_EQ(c.name, word(IPS_OFRAGMENTS) - of0, (uint32_t)c.n);
		int n = 0;
		struct mbuf *got = nullptr;
		for (struct mbuf *f = list; f != nullptr; n++) {
			struct mbuf *next = f->m_nextpkt;
			f->m_nextpkt = nullptr;
			if (n < c.n) {
				uint8_t h[100 + 20];
				m_copydata(f, 0, c.hdrlen + 20, h);
				const uint8_t *ih = h + c.hdrlen;
				CASE_EQ(c.name, f->m_pkthdr.len, c.hdrlen + c.want[n].len);
				CASE_EQ(c.name, m_length(f, nullptr), c.hdrlen + c.want[n].len);
				CASE_EQ(c.name, memcmp(h, link_hdr, (size_t)c.hdrlen), 0);
				CASE_EQ(c.name, be16dec(ih + 2), c.want[n].len);
				CASE_EQ(c.name, be16dec(ih + 4), 0x4242);
				CASE_EQ(c.name, be16dec(ih + 6), c.want[n].field);
				CASE_TRUE(c.name, header_sum_ok(ih, 20));
			}
			m_adj(f, c.hdrlen);
			struct mbuf *r = ip_reass(f, 20);
			if (r != nullptr)
				got = r;
			f = next;
		}
		CASE_EQ(c.name, n, c.n);
		CASE_TRUE(c.name, got != nullptr);
		if (got != nullptr) {
			CASE_EQ(c.name, got->m_pkthdr.len, c.total);
			CASE_TRUE(c.name, payload_ok(got, 20, c.total - 20));
			m_freem(got);
		}
		CASE_EQ(c.name, mbstat.m_mbufs, mb0);
		CASE_EQ(c.name, mbstat.m_mclusts, cl0);
	}
}

// Packets that are not cut: each is freed, counted as refused, and leaves
// the fragments-created count as it was.
KTEST(IpFragment, RefusedPackets)
{
	struct { const char *name; int total; uint16_t field; int flags; uint32_t mtu; } cases[] = {
		{ "fits the MTU", 1500, 0, 0, 1500 },
		{ "don't fragment", 3000, IP_DF, 0, 1500 },
		{ "don't fragment, forwarded", 3000, IP_DF, IP_FORWARDING, 1500 },
		{ "MTU below the header", 100, 0, 0, 20 },
		{ "no 8 bytes of room", 100, 0, 0, 27 },
	};
	for (auto &c : cases) {
		uint32_t mb0 = mbstat.m_mbufs, cf0 = word(IPS_CANTFRAG), of0 = word(IPS_OFRAGMENTS);
		struct mbuf *m = packet(20, c.total, 1, c.field, 17, 0, c.total - 20, 0);
		struct mbuf *list = m;
		CASE_EQ(c.name, ip_fragment(m, c.flags, c.mtu, 14, link_hdr, &list), EMSGSIZE);
		CASE_TRUE(c.name, list == nullptr);
		CASE_EQ(c.name, word(IPS_CANTFRAG) - cf0, 1u);
		CASE_EQ(c.name, word(IPS_OFRAGMENTS), of0);
		CASE_EQ(c.name, mbstat.m_mbufs, mb0);
	}
}

// Later fragments carry the options with the copy bit, and are padded to
// a multiple of 4, or to the first fragment's header length when
// fragment_option_length is set.
KTEST(IpFragment, OptionsOfLaterFragments)
{
	struct {
		const char *name;
		uint8_t opts[8];
		int optlen;
		int fragoptlen;
		int later_hlen;
		uint8_t later_opts[8];
	} cases[] = {
		{ "record route only", { 7, 4, 5, 0 }, 4, 0, 20, {} },
		{ "record route, kept length", { 7, 4, 5, 0 }, 4, 1, 24, { 0, 0, 0, 0 } },
		{ "copied option", { 0x94, 4, 0, 0, 7, 4, 5, 0 }, 8, 0, 24, { 0x94, 4, 0, 0 } },
		{ "no-operation and copied", { 1, 0x94, 4, 0, 0, 0, 0, 0 }, 8, 0, 28, { 1, 0x94, 4, 0, 0, 0, 0, 0 } },
		{ "end of list first", { 0, 0x94, 4, 0 }, 4, 0, 20, {} },
		{ "length past the end", { 0x94, 40, 0, 0 }, 4, 0, 24, { 0x94, 40, 0, 0 } },
	};
	for (auto &c : cases) {
		KT_ASSERT_EQ(sysctl_set("net.inet.ip.fragment_option_length", c.fragoptlen), 0);
		int hlen = 20 + c.optlen;
		struct mbuf *m = packet(hlen, hlen + 1200, 2, 0, 17, 0, 1200, 0);
		m_copyback(m, 20, c.optlen, c.opts);
		struct mbuf *list = nullptr;
		CASE_EQ(c.name, ip_fragment(m, 0, 576, 14, link_hdr, &list), 0);
		if (list == nullptr)
			continue;
		struct mbuf *second = list->m_nextpkt;
		CASE_TRUE(c.name, second != nullptr);
		if (second != nullptr) {
			uint8_t h[14 + 60];
			m_copydata(list, 14, 1, h);
			CASE_EQ(c.name, h[0], (uint8_t)(0x40 | hlen / 4));
			m_copydata(second, 0, 14 + c.later_hlen, h);
			CASE_EQ(c.name, h[14], (uint8_t)(0x40 | c.later_hlen / 4));
			CASE_EQ(c.name, memcmp(h + 14 + 20, c.later_opts, (size_t)(c.later_hlen - 20)), 0);
			CASE_EQ(c.name, be16dec(h + 14 + 6), (uint16_t)(IP_MF | (576 - hlen) / 8));
			CASE_TRUE(c.name, header_sum_ok(h + 14, c.later_hlen));
		}
		free_list(list);
	}
	KT_EXPECT_EQ(sysctl_set("net.inet.ip.fragment_option_length", 0), 0);
}

namespace {

struct sent_log {
	int n;
	int fail_at;      // the send that fails, from 1
	int lens[8];
};

int log_send(void *arg, struct mbuf *m)
{
	auto *s = static_cast<struct sent_log *>(arg);
	s->lens[s->n++] = m->m_pkthdr.len;
	m_freem(m);
	return s->n == s->fail_at ? ENOBUFS : 0;
}

} // namespace

// The list goes out in order, each packet trimmed as asked; after a failed
// send the rest is freed unsent and the failure returned.
KTEST(IpFragment, FlushHandsOnInOrder)
{
	struct { const char *name; int adjust; int fail_at; int want_sent; int want_len0; int want; } cases[] = {
		{ "all sent", 0, 0, 4, 100, 0 },
		{ "front trimmed", 14, 0, 4, 86, 0 },
		{ "end trimmed", -4, 0, 4, 96, 0 },
		{ "second fails", 0, 2, 2, 100, ENOBUFS },
	};
	for (auto &c : cases) {
		uint32_t mb0 = mbstat.m_mbufs;
		struct mbuf *list = nullptr;
		for (int i = 3; i >= 0; i--) {
			struct mbuf *m = packet(20, 100 + i, 3, 0, 17, 0, 80 + i, 0);
			m->m_nextpkt = list;
			list = m;
		}
		sent_log s = { 0, c.fail_at, {} };
		CASE_EQ(c.name, ip_flush(list, c.adjust, log_send, &s), c.want);
		CASE_EQ(c.name, s.n, c.want_sent);
		CASE_EQ(c.name, s.lens[0], c.want_len0);
		if (c.want_sent == 4)
			CASE_EQ(c.name, s.lens[3], c.want_len0 + 3);
		CASE_EQ(c.name, mbstat.m_mbufs, mb0);
	}
	sent_log s = { 0, 0, {} };
	KT_EXPECT_EQ(ip_flush(nullptr, 0, log_send, &s), 0);
	KT_EXPECT_EQ(s.n, 0);
}
