// Kernel side of bench_ipsec: an ESP SA pair (3DES-CBC, HMAC-SHA1-96) in the
// SA database and 1400-byte IPv4 packets through ESP output and input.
#include "sys/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/esp.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/protosw.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "tests/sys/netinet/kt_ipsec.h"

namespace {

constexpr uint32_t SPI = 0x7171;
constexpr int PACKET = 1400;

struct key_rec {
	struct ipsec_sadb_key h;
	uint8_t b[24];
};
key_rec enc_key, auth_key;
struct ipsec_sadb_entry *sa_out, *sa_in;
pr_input_t *saved_udp;
int delivered;

void sink(struct mbuf *m, int)
{
	delivered++;
	m_freem(m);
}

} // namespace

extern "C" {

// 0, or -1 when the SAs could not be made or the image has no IPsec module.
int kbench_ipsec_setup(void)
{
	if (ipsec_module_vector == nullptr)
		return -1;
	enc_key.h = { 3, 192 };
	for (int i = 0; i < 24; i++)
		enc_key.b[i] = (uint8_t)(0xa1 + i);
	auth_key.h = { 3, 160 };
	memset(auth_key.b, 0x0b, 20);
	if (kt_sa_pair_add("bench", SPI, 50, IPSEC_SADB_MODE_TRANSPORT, 0, &enc_key.h, &auth_key.h, &sa_in, &sa_out) != 0)
		return -1;
	saved_udp = inetsw[ip_protox[IPPROTO_UDP]].pr_input;
	inetsw[ip_protox[IPPROTO_UDP]].pr_input = sink;
	return sa_out != nullptr && sa_in != nullptr ? 0 : -1;
}

void kbench_ipsec_teardown(void)
{
	if (saved_udp != nullptr)
		inetsw[ip_protox[IPPROTO_UDP]].pr_input = saved_udp;
}

// A 1400-byte UDP-carrying IPv4 packet in a cluster chain.
void *kbench_ipsec_packet(void)
{
	static uint8_t bytes[PACKET];
	struct ip *ip = reinterpret_cast<struct ip *>(bytes);
	ip->ip_vhl = 0x45;
	ip->ip_ttl = 64;
	ip->ip_p = IPPROTO_UDP;
	be16enc(&ip->ip_len, PACKET);
	be32enc(&ip->ip_src, 0xc0000202);
	be32enc(&ip->ip_dst, 0xc0000201);
	for (int i = 20; i < PACKET; i++)
		bytes[i] = (uint8_t)i;
	struct mbuf *m = m_getcl(M_WAITOK, MT_DATA, (int)M_PKTHDR);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	m_append(m, PACKET, bytes);
	return m;
}

// The packet protected: the ESP packet, or null when output refused.
void *kbench_ipsec_output(void *p)
{
	struct mbuf *m = static_cast<struct mbuf *>(p);
	return ipsec4_output(&m, nullptr, sa_out, nullptr) == 0 ? m : nullptr;
}

// ESP input of a copy of an ESP packet; 1 when it reached the next protocol.
int kbench_ipsec_input(void *esp)
{
	struct mbuf *m = m_dup(static_cast<struct mbuf *>(esp), M_WAITOK);
	const int before = delivered;
	esp4_input(m, 20);
	return delivered - before;
}

void kbench_ipsec_free(void *m) { m_freem(static_cast<struct mbuf *>(m)); }
}
