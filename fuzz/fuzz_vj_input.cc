// TCP/IP header compression: every input is a run of records, each either
// a received packet handed to the decompressor (uncompressed, compressed or
// any other type, in place with room in front as a link gives it) or a
// packet sent through a second link's compressor and straight into its
// decompressor, which must rebuild the normalised packet byte for byte.
// The states' counters and connection numbers must stay in range; a crash,
// a mismatch or a sanitizer report is a finding.
//
// Input: records of [op][length][bytes...]; op bits 0-1: 0 uncompressed,
// 1 compressed, 2 the type is the next byte, 3 compress and round-trip;
// bit 2: re-initialise the receiving state first (bit 3: with 4 connections);
// bit 4: the compressor may omit the connection number.
#include "fuzz/kfuzz_op_records.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/slcompress.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

#include <cstddef>

namespace {

struct vj_comp_state *fz_rx, *fz_tx, *fz_rtrx;

void fz_setup(void)
{
	auto get = [] {
		return static_cast<struct vj_comp_state *>(malloc(sizeof(struct vj_comp_state), M_TEMP, M_WAITOK | M_ZERO));
	};
	fz_rx = get();
	fz_tx = get();
	fz_rtrx = get();
	sl_compress_init(fz_rx, -1);
	sl_compress_init(fz_tx, -1);
	sl_compress_init(fz_rtrx, -1);
}

void fz_check(const struct vj_comp_state *c)
{
	if (c->last_recv != 255 && c->last_recv >= VJ_MAX_STATES)
		panic("fuzz_vj_input: receive connection");
	for (const auto &cs : c->rstate)
		if (cs.cs_hlen > VJ_MAX_HDR)
			panic("fuzz_vj_input: saved header length");
}

alignas(4) uint8_t fz_buf[VJ_MAX_HDR + 4 + 256];

void fz_receive(const uint8_t *p, size_t n, u_int type)
{
	uint8_t *bp = fz_buf + VJ_MAX_HDR + (n & 3);
	memcpy(bp, p, n);
	uint8_t *start = bp;
	int len = sl_uncompress_tcp(&bp, (int)n, type, fz_rx);
	if (len < 0 || (len > 0 && (bp < fz_buf || bp + len > fz_buf + sizeof(fz_buf))))
		panic("fuzz_vj_input: rebuilt packet out of its buffer");
	if (len == 0 && bp != start)
		panic("fuzz_vj_input: failed packet moved");
	fz_check(fz_rx);
}

// The packet as a sender has it: true lengths and a right IP checksum.
void fz_round_trip(const uint8_t *p, size_t n, int compress_cid)
{
	if (n < sizeof(struct ip))
		return;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return;
	if (n > MHLEN)
		n = MHLEN;
	uint8_t *d = mtod(m, uint8_t *);
	memcpy(d, p, n);
	int iphl = (d[offsetof(struct ip, ip_vhl)] & 0x0f) * 4;
	be16enc(d + offsetof(struct ip, ip_len), (uint16_t)n);
	if (iphl >= (int)sizeof(struct ip) && iphl <= (int)n) {
		be16enc(d + offsetof(struct ip, ip_sum), 0);
		be16enc(d + offsetof(struct ip, ip_sum), in_cksum_buf(d, iphl));
	}
	uint8_t orig[MHLEN];
	memcpy(orig, d, n);
	m->m_len = m->m_pkthdr.len = (int)n;
	u_int type = sl_compress_tcp(m, mtod(m, struct ip *), fz_tx, compress_cid);
	if (type == TYPE_IP) {
		if (m->m_len != (int)n || memcmp(mtod(m, uint8_t *), orig, n) != 0)
			panic("fuzz_vj_input: plain IP changed");
		m_freem(m);
		return;
	}
	size_t wl = (size_t)m->m_len;
	if (wl > n || m->m_pkthdr.len != m->m_len)
		panic("fuzz_vj_input: compressed packet grew");
	uint8_t *bp = fz_buf + VJ_MAX_HDR + (wl & 3);
	memcpy(bp, mtod(m, uint8_t *), wl);
	m_freem(m);
	int len = sl_uncompress_tcp(&bp, (int)wl, type, fz_rtrx);
	if (len != (int)n || memcmp(bp, orig, n) != 0)
		panic("fuzz_vj_input: round trip");
	fz_check(fz_rtrx);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_rx == nullptr)
		fz_setup();
	mtx_lock(&Giant);
	kfuzz_op_records(data, size, 8192, [](uint8_t op, const uint8_t *p, size_t n) {
		if (op & 4)
			sl_compress_init(fz_rx, (op & 8) ? 3 : -1);
		switch (op & 3) {
		case 0:
			fz_receive(p, n, TYPE_UNCOMPRESSED_TCP);
			break;
		case 1:
			fz_receive(p, n, TYPE_COMPRESSED_TCP);
			break;
		case 2:
			if (n > 0)
				fz_receive(p + 1, n - 1, p[0]);
			break;
		default:
			fz_round_trip(p, n, op & 0x10);
			break;
		}
	});
	mtx_unlock(&Giant);
	return 0;
}
