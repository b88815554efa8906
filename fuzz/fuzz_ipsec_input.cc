// AH and ESP input of IPv4 packets against the booted kernel, with the
// IPsec module's vector installed as a module would (the system's own
// ah4_calccksum and esp_auth) and inbound SAs of every cipher and both
// modes: each input is an IPv4 packet handed to protocol 50's or 51's
// input, now and then a protected one built by the output path with a
// few of its bytes changed after. Whatever a peer sends must be dropped or
// delivered; a crash, a panic or a sanitizer report is
// a finding. Delivered packets go on to their protocols and queues, so no
// buffer count is checked here. (IPv6 has no AH or ESP input yet.)
//
// Input: [mode][packet bytes]
//   mode bit 0: AH instead of ESP; bits 1-3: which SA (its SPI is put in
//   the packet); bit 4: the packet is built by the output path from the
//   bytes as payload, then bytes 5.. of the input are xored over it from
//   byte 20; bit 5: the first buffer holds the IP header only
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
		}
	}
	fz_ready = true;
}

struct mbuf *fz_chain(const uint8_t *b, size_t n, bool split)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	size_t first = split && n > 20 ? 20 : n;
	if (!m_append(m, (int)first, b) || (first < n && !m_append(m, (int)(n - first), b + first)))
		panic("fuzz_ipsec_input: no buffers");
	return m;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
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
		for (size_t i = 5; i < size && 20 + (i - 5) < (size_t)m->m_pkthdr.len; i++) {
			uint8_t x;
			m_copydata(m, (int)(20 + i - 5), 1, reinterpret_cast<char *>(&x));
			x ^= data[i];
			m_copyback(m, (int)(20 + i - 5), 1, &x);
		}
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
