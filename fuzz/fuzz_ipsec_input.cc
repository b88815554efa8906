// AH and ESP input of IPv4 and IPv6 packets against the booted kernel, with the
// IPsec module's vector installed as a module would (the system's own
// ah4_calccksum and esp_auth) and inbound SAs of every cipher and both
// modes: each input is an IPv4 packet handed to protocol 50's or 51's
// input (IPv6: to the next-header chain's inputs of 50 and 51), now and
// then a protected one built by the output path with a few of its bytes
// changed after. Whatever a peer sends must be dropped or
// delivered; a crash, a panic or a sanitizer report is
// a finding. Delivered packets go on to their protocols and queues, so no
// buffer count is checked here.
//
// Input: [mode][packet bytes]
//   mode bit 0: AH instead of ESP; bits 1-3: which SA (its SPI is put in
//   the packet); bit 4: the packet is built by the output path from the
//   bytes as payload, then bytes 5.. of the input are xored over it from
//   byte 20 (IPv6: 40); bit 5: the first buffer holds the IP header only;
//   bit 6: IPv6 (a 40-byte header to 2001:db8::1 over the first bytes)
#include "fuzz/kfuzz_state.h"
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/esp.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/ip6_var.h"
#include "tests/sys/netinet/kt_ipsec.h"
#include "sys/systm.h"

namespace {

const struct ipsec_module_ops fz_module = { nullptr, ah4_calccksum, nullptr, esp_auth };

struct key_rec {
	struct ipsec_sadb_key h;
	uint8_t b[24];
};

// SAs by mode bits 1-3: {proto, cipher (0 none), key bytes, tunnel}.
struct fz_sa {
	uint8_t proto;
	uint16_t enc;
	uint8_t enc_bytes;
	bool tunnel;
	struct ipsec_sadb_entry *in, *out;
} fz_sas[8] = {
	{ 50, 3, 24, false, nullptr, nullptr }, { 50, 2, 8, false, nullptr, nullptr },
	{ 50, 7, 16, false, nullptr, nullptr }, { 50, 6, 16, false, nullptr, nullptr },
	{ 50, 11, 0, false, nullptr, nullptr }, { 50, 3, 24, true, nullptr, nullptr },
	{ 51, 0, 0, false, nullptr, nullptr }, { 51, 0, 0, true, nullptr, nullptr },
};
bool fz_ready;
const uint8_t FZ_ME6[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };

void fz_setup(void)
{
	ipsec_module_vector = &fz_module;
	for (uint32_t i = 0; i < 8; i++) {
		fz_sa &s = fz_sas[i];
		key_rec enc = {}, auth = {};
		enc.h = { s.enc, (uint16_t)(s.enc_bytes * 8) };
		for (int k = 0; k < 24; k++)
			enc.b[k] = (uint8_t)(0x31 + 7 * k + i);
		auth.h = { 3, 160 };
		memset(auth.b, 0x0b + i, 20);
		char name[8] = { 'f', 'z', (char)('0' + i), 0 };
		if (kt_sa_pair_add(name, 0x1000 + i, s.proto, IPSEC_SADB_MODE_TRANSPORT, 4,
			s.enc != 0 && s.enc_bytes != 0 ? &enc.h : nullptr, &auth.h, &s.in, &s.out) != 0)
			panic("fuzz_ipsec_input: SA %u", i);
		// A tunnel SA takes apart packets to 192.0.2.1.
		if (s.tunnel) {
			s.in->sadbe_mode = s.out->sadbe_mode = IPSEC_SADB_MODE_TUNNEL;
			s.in->sadbe_dst.sin_len = 16;
			s.in->sadbe_dst.sin_family = AF_INET;
			be32enc(&s.in->sadbe_dst.sin_addr, 0xc0000201);
			s.in->sadbe_dst6.sin6_len = 28;
			s.in->sadbe_dst6.sin6_family = AF_INET6;
			memcpy(&s.in->sadbe_dst6.sin6_addr, FZ_ME6, 16);
		}
	}
	fz_ready = true;
}

struct mbuf *fz_chain(const uint8_t *b, size_t n, bool split, size_t hlen = 20)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	size_t first = split && n > hlen ? hlen : n;
	if (!m_append(m, (int)first, b) || (first < n && !m_append(m, (int)(n - first), b + first)))
		panic("fuzz_ipsec_input: no buffers");
	return m;
}

void fz_damage(struct mbuf *m, const uint8_t *data, size_t size, size_t hlen)
{
	for (size_t i = 5; i < size && hlen + (i - 5) < (size_t)m->m_pkthdr.len; i++) {
		uint8_t x;
		m_copydata(m, (int)(hlen + i - 5), 1, reinterpret_cast<char *>(&x));
		x ^= data[i];
		m_copyback(m, (int)(hlen + i - 5), 1, &x);
	}
}

// The IPv6 case: the next-header chain's input of 50 or 51, and what it
// hands on dropped here (UDP and the rest have targets of their own).
int fz_input6(const uint8_t mode, const uint8_t *data, size_t size)
{
	constexpr size_t HDR = sizeof(struct ip6_hdr);
	if (size < HDR)
		return 0;
	fz_sa &s = fz_sas[(mode >> 1) & 7];
	const bool ah = (mode & 1) != 0;
	uint8_t pkt[1600];
	memcpy(pkt, data, size);
	struct ip6_hdr *ip6 = reinterpret_cast<struct ip6_hdr *>(pkt);
	ip6->ip6_vfc[0] = (uint8_t)(0x60 | (ip6->ip6_vfc[0] & 0x0f));
	be16enc(ip6->ip6_plen, (uint16_t)(size - HDR));
	memcpy(&ip6->ip6_dst, FZ_ME6, 16);
	struct mbuf *m;
	if (mode & 0x10) {
		ip6->ip6_nxt = s.tunnel ? 41 : 17;
		m = fz_chain(pkt, size, false, HDR);
		if ((m = ipsec6_splithdr(m)) == nullptr)
			return 0;
		uint8_t *nxt = &mtod(m, struct ip6_hdr *)->ip6_nxt;
		int e = s.proto == 50 ? esp6_output(m, nxt, m->m_next, s.out) : ah6_output(m, nxt, m->m_next, s.out);
		if (e != 0)
			return 0;
		be16enc(mtod(m, struct ip6_hdr *)->ip6_plen, (uint16_t)(m->m_pkthdr.len - HDR));
		fz_damage(m, data, size, HDR);
	} else {
		ip6->ip6_nxt = ah ? 51 : 50;
		if (size >= HDR + 8)
			memcpy(pkt + HDR + (ah ? 4 : 0), &s.in->sadbe_spi, 4);
		m = fz_chain(pkt, size, (mode & 0x20) != 0, HDR);
	}
	int off = (int)HDR;
	int r = mtod(m, struct ip6_hdr *)->ip6_nxt == 51 ? ah6_input(&m, &off, 51) : esp6_input(&m, &off, 50);
	if (r != IP6_GONE && r != IP6_KEPT && m != nullptr) {
		if (off != (int)HDR || m->m_pkthdr.len < off)
			panic("fuzz_ipsec_input: delivered at %d of %d", off, m->m_pkthdr.len);
		m_freem(m);
	}
	return 0;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	if (size >= 1 && (data[0] & 0x40) != 0)
		return size > 1500 ? 0 : fz_input6(data[0], data + 1, size - 1);
	if (size < 1 + sizeof(struct ip) || size > 1500)
		return 0;
	const uint8_t mode = data[0];
	data++;
	size--;
	fz_sa &s = fz_sas[(mode >> 1) & 7];
	const bool ah = (mode & 1) != 0;
	uint8_t pkt[1600];
	memcpy(pkt, data, size);
	struct ip *ip = reinterpret_cast<struct ip *>(pkt);
	ip->ip_vhl = 0x45;
	be16enc(&ip->ip_len, (uint16_t)size);
	be32enc(&ip->ip_dst, 0xc0000201);
	struct mbuf *m;
	if (mode & 0x10) {
		// A packet the output path protects, then damaged.
		ip->ip_p = s.tunnel ? 4 : 17;
		m = fz_chain(pkt, size, false);
		struct ipsec_sadb_entry *out = s.out;
		if ((m = ipsec4_splithdr(m)) == nullptr)
			return 0;
		int e = s.proto == 50 ? esp4_output(m, out) : ah4_output(m, out);
		if (e != 0)
			return 0;
		fz_damage(m, data, size, 20);
	} else {
		ip->ip_p = ah ? 51 : 50;
		if (size >= 20 + 8)
			memcpy(pkt + (ah ? 24 : 20), &s.in->sadbe_spi, 4);
		m = fz_chain(pkt, size, (mode & 0x20) != 0);
	}
	if (mtod(m, struct ip *)->ip_p == 51)
		ah4_input(m, 20);
	else
		esp4_input(m, 20);
	return 0;
}
