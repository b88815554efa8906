// TCP/IP header compression: packets of one connection compressed and
// rebuilt byte for byte (every delta kind, the two special cases, the
// changes that force a full header), the packets that stay plain IP, the
// seventeenth connection, and the receiver's error and toss paths with
// malformed headers.
#include "sys/mbuf.h"
#include "sys/net/slcompress.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp/tcp.h"
#include "sys/sys/endian.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"

#include <cstddef>

namespace {

constexpr uint8_t TH_ECN_ECHO = 0x40;   // a flag the change mask does not carry

// One segment's headers and payload, as a sender would build them.
struct seg {
	uint32_t src = 0xc0000201, dst = 0xc0000202;   // 192.0.2.1 -> 192.0.2.2
	uint16_t sport = 1024, dport = 23;
	uint16_t id = 100;
	uint32_t seq = 1000, ack = 5000;
	uint16_t win = 4096, urp = 0;
	uint8_t flags = TH_ACK;
	uint8_t ttl = 64, tos = 0;
	uint16_t off = 0;
	int ipopt = 0, tcpopt = 0;   // option bytes (multiples of 4)
	uint8_t optfill = 1;         // NOP
	int data = 0;
};

// The packet's bytes; returns its length.
int build(const seg &s, uint8_t *p)
{
	int iphl = 20 + s.ipopt, thl = 20 + s.tcpopt;
	int len = iphl + thl + s.data;
	memset(p, 0, len);
	p[offsetof(struct ip, ip_vhl)] = (uint8_t)(0x40 | (iphl / 4));
	p[offsetof(struct ip, ip_tos)] = s.tos;
	be16enc(p + offsetof(struct ip, ip_len), (uint16_t)len);
	be16enc(p + offsetof(struct ip, ip_id), s.id);
	be16enc(p + offsetof(struct ip, ip_off), s.off);
	p[offsetof(struct ip, ip_ttl)] = s.ttl;
	p[offsetof(struct ip, ip_p)] = 6;
	be32enc(p + offsetof(struct ip, ip_src), s.src);
	be32enc(p + offsetof(struct ip, ip_dst), s.dst);
	memset(p + 20, s.optfill, s.ipopt);
	be16enc(p + offsetof(struct ip, ip_sum), in_cksum_buf(p, iphl));
	uint8_t *th = p + iphl;
	be16enc(th + offsetof(struct tcphdr, th_sport), s.sport);
	be16enc(th + offsetof(struct tcphdr, th_dport), s.dport);
	be32enc(th + offsetof(struct tcphdr, th_seq), s.seq);
	be32enc(th + offsetof(struct tcphdr, th_ack), s.ack);
	th[offsetof(struct tcphdr, th_x2off)] = (uint8_t)((thl / 4) << 4);
	th[offsetof(struct tcphdr, th_flags)] = s.flags;
	be16enc(th + offsetof(struct tcphdr, th_win), s.win);
	be16enc(th + offsetof(struct tcphdr, th_sum), (uint16_t)(0xbeef + s.seq));
	be16enc(th + offsetof(struct tcphdr, th_urp), s.urp);
	memset(th + 20, s.optfill, s.tcpopt);
	for (int i = 0; i < s.data; i++)
		th[thl + i] = (uint8_t)(s.seq + i);
	return len;
}

struct link {
	struct vj_comp_state *tx, *rx;
	link()
	{
		tx = static_cast<struct vj_comp_state *>(malloc(sizeof(*tx), M_TEMP, M_WAITOK | M_ZERO));
		rx = static_cast<struct vj_comp_state *>(malloc(sizeof(*rx), M_TEMP, M_WAITOK | M_ZERO));
		sl_compress_init(tx, -1);
		sl_compress_init(rx, -1);
	}
	~link()
	{
		free(tx, M_TEMP);
		free(rx, M_TEMP);
	}
	link(const link &) = delete;
	link &operator=(const link &) = delete;
};

// What went over the wire for one packet.
struct wire {
	u_int type;
	int len;
	uint8_t bytes[256];
};

wire send(link &l, const seg &s, int compress_cid = 1)
{
	wire w = {};
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	int len = build(s, mtod(m, uint8_t *));
	m->m_len = m->m_pkthdr.len = len;
	w.type = sl_compress_tcp(m, mtod(m, struct ip *), l.tx, compress_cid);
	w.len = m->m_len;
	KT_EXPECT_EQ(m->m_pkthdr.len, m->m_len);
	memcpy(w.bytes, mtod(m, uint8_t *), w.len);
	m_freem(m);
	return w;
}

// Rebuilds a received packet in a buffer with room in front; its length
// (0 on error) and bytes.
int receive(link &l, const wire &w, uint8_t *out, bool plain_ip_passes = true)
{
	alignas(4) uint8_t buf[VJ_MAX_HDR + 3 + sizeof(w.bytes)];
	uint8_t *p = buf + VJ_MAX_HDR + 3;   // data off a word boundary
	memcpy(p, w.bytes, w.len);
	int n = w.type == TYPE_IP && plain_ip_passes ? w.len : sl_uncompress_tcp(&p, w.len, w.type, l.rx);
	KT_EXPECT_TRUE(p >= buf);
	if (n > 0)
		memcpy(out, p, n);
	return n;
}

// Sends s and expects the receiver to rebuild it exactly, as the type given.
void round_trip(link &l, const seg &s, u_int want_type, int want_len = -1, int compress_cid = 1)
{
	uint8_t orig[256], got[256];
	int len = build(s, orig);
	wire w = send(l, s, compress_cid);
	KT_EXPECT_EQ(w.type, want_type);
	if (want_len >= 0)
		KT_EXPECT_EQ(w.len, want_len);
	int n = receive(l, w, got);
	KT_ASSERT_EQ(n, len);
	KT_EXPECT_EQ(memcmp(orig, got, len), 0);
}

} // namespace

KTEST(SlCompress, StateLayout)
{
	link l;
	KT_EXPECT_EQ(l.tx->last_recv, 255);
	KT_EXPECT_EQ(l.tx->last_xmit, 255);
	KT_EXPECT_EQ(l.tx->flags, SLF_TOSS);
	KT_EXPECT_TRUE(l.tx->last_cs.get() == &l.tx->tstate[0]);
	KT_EXPECT_TRUE(l.tx->tstate[0].cs_next.get() == &l.tx->tstate[15]);
	KT_EXPECT_TRUE(l.tx->tstate[5].cs_next.get() == &l.tx->tstate[4]);
	// A smaller table keeps the counters.
	l.tx->sls_packets = 7;
	sl_compress_init(l.tx, 3);
	KT_EXPECT_EQ(l.tx->sls_packets, 7u);
	KT_EXPECT_TRUE(l.tx->tstate[0].cs_next.get() == &l.tx->tstate[3]);
	sl_compress_init(l.tx, -1);
	KT_EXPECT_EQ(l.tx->sls_packets, 0u);
}

// Each row changes the previous segment and names what the sender must send.
KTEST(SlCompress, OneConnectionRoundTrips)
{
	link l;
	seg s;
	s.data = 10;
	round_trip(l, s, TYPE_UNCOMPRESSED_TCP, -1, 1);
	struct step {
		const char *what;
		void (*change)(seg &);
		u_int type;
		int len;   // compressed length on the wire, -1 unchecked
	} steps[] = {
		{ "next data segment (unidirectional special)", [](seg &x) { x.seq += 10; x.id++; }, TYPE_COMPRESSED_TCP, 3 + 10 },
		{ "echo (interactive special)", [](seg &x) { x.seq += 10; x.ack += 10; x.id++; }, TYPE_COMPRESSED_TCP, 3 + 10 },
		{ "window up 256: three bytes", [](seg &x) { x.win += 256; x.id++; }, TYPE_COMPRESSED_TCP, 3 + 3 + 10 },
		{ "window up 256 with data", [](seg &x) { x.win += 256; x.seq += 3; x.id++; }, TYPE_COMPRESSED_TCP, 3 + 3 + 1 + 10 },
		{ "window down", [](seg &x) { x.win -= 7; x.seq += 10; x.id++; }, TYPE_COMPRESSED_TCP, -1 },
		{ "ack only", [](seg &x) { x.ack += 300; x.id++; }, TYPE_COMPRESSED_TCP, 3 + 3 + 10 },
		{ "push and an identifier jump", [](seg &x) { x.flags |= TH_PUSH; x.seq += 5; x.id += 40; }, TYPE_COMPRESSED_TCP, -1 },
		{ "urgent", [](seg &x) { x.flags = TH_ACK | TH_URG; x.urp = 3; x.seq += 5; x.id++; }, TYPE_COMPRESSED_TCP, -1 },
		{ "urgent cleared, pointer changed: full header", [](seg &x) { x.flags = TH_ACK; x.urp = 9; x.seq += 5; x.id++; }, TYPE_UNCOMPRESSED_TCP, -1 },
		{ "identifier delta 0", [](seg &x) { x.seq += 5; }, TYPE_COMPRESSED_TCP, -1 },
		{ "ack jumps past 16 bits", [](seg &x) { x.ack += 0x10000; x.id++; }, TYPE_UNCOMPRESSED_TCP, -1 },
		{ "sequence jumps past 16 bits", [](seg &x) { x.seq += 0x10001; x.id++; }, TYPE_UNCOMPRESSED_TCP, -1 },
		{ "sequence back (a retransmission)", [](seg &x) { x.seq -= 20; x.id++; }, TYPE_UNCOMPRESSED_TCP, -1 },
		{ "TTL changes", [](seg &x) { x.ttl--; x.seq += 1; x.id++; }, TYPE_UNCOMPRESSED_TCP, -1 },
		{ "TOS changes", [](seg &x) { x.tos = 0x10; x.seq += 1; x.id++; }, TYPE_UNCOMPRESSED_TCP, -1 },
		{ "TCP options appear", [](seg &x) { x.tcpopt = 12; x.seq += 1; x.id++; }, TYPE_UNCOMPRESSED_TCP, -1 },
		{ "same options", [](seg &x) { x.seq += 10; x.id++; }, TYPE_COMPRESSED_TCP, 3 + 10 },
		{ "option bytes change", [](seg &x) { x.optfill = 0; x.seq += 10; x.id++; }, TYPE_UNCOMPRESSED_TCP, -1 },
		{ "IP options appear", [](seg &x) { x.ipopt = 8; x.seq += 10; x.id++; }, TYPE_UNCOMPRESSED_TCP, -1 },
		{ "with IP options", [](seg &x) { x.seq += 10; x.id++; }, TYPE_COMPRESSED_TCP, 3 + 10 },
		{ "congestion bit set: full header", [](seg &x) { x.flags |= TH_ECN_ECHO; x.seq += 10; x.id++; }, TYPE_UNCOMPRESSED_TCP, -1 },
		{ "congestion bit kept", [](seg &x) { x.seq += 10; x.id++; }, TYPE_COMPRESSED_TCP, 3 + 10 },
		{ "congestion bit cleared: full header", [](seg &x) { x.flags &= (uint8_t)~TH_ECN_ECHO; x.seq += 10; x.id++; }, TYPE_UNCOMPRESSED_TCP, -1 },
		{ "nothing changed: full header", [](seg &x) { (void)x; }, TYPE_UNCOMPRESSED_TCP, -1 },
		{ "bare ack", [](seg &x) { x.data = 0; x.ack += 1; x.id++; }, TYPE_COMPRESSED_TCP, 3 + 1 },
		{ "data after a bare header, nothing else changed", [](seg &x) { x.data = 4; x.id++; }, TYPE_COMPRESSED_TCP, 3 + 4 },
	};
	for (auto &st : steps) {
		printf("  step: %s\n", st.what);
		st.change(s);
		round_trip(l, s, st.type, st.len);
	}
	KT_EXPECT_EQ(l.rx->sls_errorin, 0u);
	KT_EXPECT_EQ(l.rx->sls_tossed, 0u);
}

KTEST(SlCompress, WindowDeltaOf256IsThreeBytes)
{
	link l;
	seg s;
	s.data = 2;
	round_trip(l, s, TYPE_UNCOMPRESSED_TCP);
	s.win += 256;
	s.seq += 2;
	s.id++;
	wire w = send(l, s);
	KT_ASSERT_EQ(w.type, TYPE_COMPRESSED_TCP);
	// mask, checksum, window 0 01 00, sequence 2; the connection is the last sent.
	KT_EXPECT_EQ(w.bytes[0], NEW_W | NEW_S);
	KT_EXPECT_EQ(w.bytes[3], 0);
	KT_EXPECT_EQ(w.bytes[4], 1);
	KT_EXPECT_EQ(w.bytes[5], 0);
	KT_EXPECT_EQ(w.bytes[6], 2);
	KT_EXPECT_EQ(w.len, 7 + 2);
	// Without leave to omit it the connection number is always there.
	s.seq += 2;
	s.win += 1;
	s.id++;
	w = send(l, s, 0);
	KT_EXPECT_EQ(w.bytes[0], NEW_C | NEW_W | NEW_S);
	KT_EXPECT_EQ(w.bytes[1], l.tx->last_cs->cs_next->cs_id);
}

KTEST(SlCompress, PlainIp)
{
	struct row {
		const char *what;
		void (*change)(seg &);
	} rows[] = {
		{ "SYN", [](seg &x) { x.flags = TH_SYN | TH_ACK; } },
		{ "ACK clear", [](seg &x) { x.flags = TH_PUSH; } },
		{ "FIN", [](seg &x) { x.flags = TH_FIN | TH_ACK; } },
		{ "RST", [](seg &x) { x.flags = TH_RST | TH_ACK; } },
		{ "more fragments", [](seg &x) { x.off = IP_MF; } },
		{ "fragment offset", [](seg &x) { x.off = 8; } },
	};
	for (auto &r : rows) {
		printf("  row: %s\n", r.what);
		link l;
		seg s;
		r.change(s);
		wire w = send(l, s);
		KT_EXPECT_EQ(w.type, TYPE_IP);
		KT_EXPECT_EQ(w.len, 40);
		KT_EXPECT_EQ(w.bytes[offsetof(struct ip, ip_p)], 6);
		KT_EXPECT_EQ(l.tx->sls_packets, 0u);
	}
	// A header that does not lie in the first mbuf stays as it is.
	link l;
	seg s;
	s.tcpopt = 20;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	build(s, mtod(m, uint8_t *));
	m->m_len = m->m_pkthdr.len = 50;
	KT_EXPECT_EQ(sl_compress_tcp(m, mtod(m, struct ip *), l.tx, 1), TYPE_IP);
	m->m_len = 39;
	KT_EXPECT_EQ(sl_compress_tcp(m, mtod(m, struct ip *), l.tx, 1), TYPE_IP);
	m_freem(m);
}

KTEST(SlCompress, SeventeenthConnectionTakesTheLeastRecentlyUsed)
{
	link l;
	seg s[17];
	for (int i = 0; i < 17; i++) {
		s[i].sport = (uint16_t)(2000 + i);
		round_trip(l, s[i], TYPE_UNCOMPRESSED_TCP);
	}
	KT_EXPECT_EQ(l.tx->sls_misses, 17u);
	// The first connection's state went to the seventeenth: it starts over.
	s[0].seq += 1;
	s[0].id++;
	round_trip(l, s[0], TYPE_UNCOMPRESSED_TCP);
	KT_EXPECT_EQ(l.tx->sls_misses, 18u);
	// The last three are still known, and compress.
	for (int i = 16; i > 13; i--) {
		s[i].ack += 1;
		s[i].id++;
		round_trip(l, s[i], TYPE_COMPRESSED_TCP);
	}
	KT_EXPECT_EQ(l.tx->sls_misses, 18u);
	KT_EXPECT_EQ(l.tx->sls_compressed, 3u);
	KT_EXPECT_EQ(l.rx->sls_errorin, 0u);
}

// The receiver's error paths: each malformed packet is an error and sets
// toss; compressed packets without a connection number are then tossed
// until one names it, and the saved header is untouched by the failures.
KTEST(SlCompress, ErrorsAndToss)
{
	link l;
	seg s;
	s.data = 8;
	round_trip(l, s, TYPE_UNCOMPRESSED_TCP);
	uint8_t got[256];
	struct row {
		const char *what;
		u_int type;
		int len;
		uint8_t bytes[8];
	} bad[] = {
		{ "empty compressed", TYPE_COMPRESSED_TCP, 0, {} },
		{ "connection number missing", TYPE_COMPRESSED_TCP, 1, { NEW_C } },
		{ "connection 16", TYPE_COMPRESSED_TCP, 4, { NEW_C, 16, 0, 0 } },
		{ "never-seen connection", TYPE_COMPRESSED_TCP, 4, { NEW_C, 9, 0, 0 } },
		{ "checksum cut short", TYPE_COMPRESSED_TCP, 3, { NEW_C, 0, 0x12 } },
		{ "delta cut short", TYPE_COMPRESSED_TCP, 4, { NEW_C | NEW_A, 0, 1, 2 } },
		{ "long delta cut short", TYPE_COMPRESSED_TCP, 6, { NEW_C | NEW_W, 0, 1, 2, 0, 1 } },
		{ "identifier delta missing", TYPE_COMPRESSED_TCP, 5, { NEW_C | NEW_I | NEW_S, 0, 1, 2, 5 } },
		{ "unknown type", 0x33, 4, { NEW_C, 0, 0, 0 } },
		{ "plain IP handed in", TYPE_IP, 4, { 0x45, 0, 0, 0 } },
		{ "uncompressed, too short", TYPE_UNCOMPRESSED_TCP, 8, { 0x45 } },
	};
	uint32_t errors = 0;
	for (auto &r : bad) {
		printf("  row: %s\n", r.what);
		wire w = {};
		w.type = r.type;
		w.len = r.len;
		memcpy(w.bytes, r.bytes, sizeof(r.bytes));
		l.rx->flags = 0;
		KT_EXPECT_EQ(receive(l, w, got, false), 0);
		KT_EXPECT_EQ(l.rx->sls_errorin, ++errors);
		KT_EXPECT_TRUE(l.rx->flags & SLF_TOSS);
	}
	// Uncompressed headers that lie about their lengths or connection.
	struct urow {
		const char *what;
		void (*mangle)(uint8_t *);
	} ubad[] = {
		{ "protocol field 16", [](uint8_t *p) { p[offsetof(struct ip, ip_p)] = 16; } },
		{ "IP header length 4 words", [](uint8_t *p) { p[0] = 0x44; } },
		{ "IP header longer than the packet", [](uint8_t *p) { p[0] = 0x4f; } },
		{ "TCP offset 4 words", [](uint8_t *p) { p[20 + offsetof(struct tcphdr, th_x2off)] = 0x40; } },
		{ "TCP header longer than the packet", [](uint8_t *p) { p[20 + offsetof(struct tcphdr, th_x2off)] = 0xf0; } },
	};
	for (auto &r : ubad) {
		printf("  row: %s\n", r.what);
		wire w = {};
		w.type = TYPE_UNCOMPRESSED_TCP;
		seg t = s;
		w.len = build(t, w.bytes) - t.data;
		w.bytes[offsetof(struct ip, ip_p)] = 0;
		r.mangle(w.bytes);
		KT_EXPECT_EQ(receive(l, w, got), 0);
		KT_EXPECT_EQ(l.rx->sls_errorin, ++errors);
	}

	// Tossed until a packet names its connection.
	s.seq += 8;
	s.id++;
	wire w = send(l, s);
	KT_ASSERT_EQ(w.type, TYPE_COMPRESSED_TCP);
	KT_ASSERT_EQ(w.bytes[0] & NEW_C, 0);
	KT_EXPECT_EQ(receive(l, w, got), 0);
	KT_EXPECT_EQ(l.rx->sls_tossed, 1u);
	KT_EXPECT_EQ(l.rx->sls_errorin, errors);
	s.seq += 8;
	s.id++;
	w = send(l, s, 0);
	KT_ASSERT_EQ(w.type, TYPE_COMPRESSED_TCP);
	// The one before was lost: this one's sequence delta is from it, so the
	// receiver, a step behind, rebuilds a wrong sequence number; the sender's
	// next full header puts it right. What matters here: no toss, no error.
	KT_EXPECT_GT(receive(l, w, got), 0);
	KT_EXPECT_EQ(l.rx->flags & SLF_TOSS, 0);
	KT_EXPECT_EQ(l.rx->sls_tossed, 1u);
}

// A failed packet leaves the saved header as it was: the next good one
// rebuilds exactly.
KTEST(SlCompress, FailureLeavesTheSavedHeader)
{
	link l;
	seg s;
	s.data = 8;
	round_trip(l, s, TYPE_UNCOMPRESSED_TCP);
	// Deltas for window and acknowledgement, then the sequence delta is cut.
	wire w = {};
	w.type = TYPE_COMPRESSED_TCP;
	const uint8_t junk[] = { NEW_C | NEW_W | NEW_A | NEW_S, 0, 0x11, 0x22, 40, 50, 0, 1 };
	memcpy(w.bytes, junk, sizeof(junk));
	w.len = sizeof(junk);
	uint8_t got[256];
	KT_EXPECT_EQ(receive(l, w, got), 0);
	s.seq += 8;
	s.id++;
	round_trip(l, s, TYPE_COMPRESSED_TCP, -1, 0);
}
