// ESP output of IPv4 packets over mbuf chains: the header, the trailer's
// padding rules, the authentication data, and what the receiving side
// reads back from the packet (decrypted with the same SA, its sum checked
// with the same key). The IPsec module's vector is the test's: the
// system's own esp_auth, as a module would install it.
#include "sys/mbuf.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/esp.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/sys/endian.h"
#include "sys/sys/module.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/kt_ipsec.h"

namespace {

const struct ipsec_module_ops test_module = { nullptr, nullptr, nullptr, esp_auth };

struct module_scope : kt_module_vector {
	module_scope() : kt_module_vector(&test_module) {}
};

// An IPv4 packet of payload bytes 0xa0, 0xa1, ... behind a 20-byte
// header, the payload cut after its first `cut` bytes.
struct mbuf *packet(int payload, int cut)
{
	uint8_t b[1600] = {};
	struct ip *ip = reinterpret_cast<struct ip *>(b);
	ip->ip_vhl = 0x45;
	ip->ip_ttl = 64;
	ip->ip_p = IPPROTO_UDP;
	be16enc(&ip->ip_len, (uint16_t)(20 + payload));
	be32enc(&ip->ip_src, 0xc0000201);
	be32enc(&ip->ip_dst, 0xc0000202);
	for (int i = 0; i < payload; i++)
		b[20 + i] = (uint8_t)(0xa0 + i);
	int cuts[] = { 20 + cut };
	return kt_chain(b, 20 + payload, cuts, cut > 0 && cut < payload ? 1 : 0);
}

const char *DES3_KEY = "0123456789abcdeffedcba987654321089abcdef01234567";
const char *SHA1_KEY = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
const uint8_t IV[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };

// A transport-mode ESP SA of 3DES-CBC and HMAC-SHA1-96, SPI 0x1234.
struct ipsec_sadb_entry *des3_sha1_sa(kt_sa &k)
{
	k.enc_hex(3, DES3_KEY).auth_hex(3, SHA1_KEY).iv_bytes(IV, 8);
	struct ipsec_sadb_entry *sa = k.sa();
	sa->sadbe_proto = 50;
	sa->sadbe_mode = IPSEC_SADB_MODE_TRANSPORT;
	sa->sadbe_spi = htobe32_k(0x1234);
	return sa;
}

} // namespace

KTEST(EspOutput, TrailerSumAndWhatTheReceiverReadsBack)
{
	module_scope mod;
	kt_sa k;
	struct ipsec_sadb_entry *sa = des3_sha1_sa(k);
	// 13 bytes of payload: 3 of trailer (padding 1, pad length 1, next
	// header), so ESP adds 8 + 8 + 3 + 12 = 31.
	struct mbuf *m = packet(13, 5);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, sa, nullptr), 0);
	KT_ASSERT_NE(m, nullptr);
	KT_EXPECT_EQ(m->m_pkthdr.len, 20 + 13 + 31);
	KT_EXPECT_EQ(m_length(m, nullptr), 20 + 13 + 31);
	uint8_t b[128];
	kt_read(m, b, 64);
	const struct ip *ip = reinterpret_cast<const struct ip *>(b);
	KT_EXPECT_EQ(ip->ip_p, 50);
	KT_EXPECT_EQ(be16dec(&ip->ip_len), 64u);
	KT_EXPECT_EQ(in_cksum_mbuf(m, 0, 20), 0);
	KT_EXPECT_EQ(be32dec(b + 20), 0x1234u);
	KT_EXPECT_EQ(be32dec(b + 24), 1u);
	KT_EXPECT_EQ(sa->sadbe_replay.count, 1u);
	// The sum covers the ESP header to the trailer's end.
	uint8_t sum[AH_MAXSUMSIZE];
	KT_ASSERT_EQ(esp_auth(m, 20, 64 - 20 - 12, sa, sum), 0);
	KT_EXPECT_EQ(memcmp(sum, b + 64 - 12, 12), 0);
	// The receiver: the sum off, the body deciphered with the IV the packet carries.
	m_adj(m, -12);
	KT_EXPECT_EQ(memcmp(b + 28, IV, 8), 0);
	const struct esp_algorithm *algo = esp_algorithm_lookup(3);
	KT_ASSERT_EQ(algo->decrypt(m, 20, sa, algo, 8), 0);
	kt_read(m, b, 52);
	for (int i = 0; i < 13; i++)
		KT_EXPECT_EQ(b[36 + i], (uint8_t)(0xa0 + i));
	KT_EXPECT_EQ(b[49], 1);            // padding 1
	KT_EXPECT_EQ(b[50], 1);            // pad length
	KT_EXPECT_EQ(b[51], IPPROTO_UDP);  // next header
	m_freem(m);

	// One below the block: block + 1 bytes of trailer, never one.
	m = packet(15, 0);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, sa, nullptr), 0);
	KT_EXPECT_EQ(m->m_pkthdr.len, 20 + 8 + 8 + 15 + 9 + 12);
	KT_EXPECT_EQ(be32dec(mtod(m, uint8_t *) + 0) >> 28, 4u);
	m_freem(m);
	KT_EXPECT_EQ(sa->sadbe_replay.count, 2u);
}

KTEST(EspOutput, NullCipherPaddingAndRefusals)
{
	module_scope mod;
	kt_sa k;
	struct ipsec_sadb_entry *sa = k.sa();
	sa->sadbe_proto = 50;
	sa->sadbe_spi = htobe32_k(7);
	// Null cipher, no sum: padbound 4, a 6-byte payload gets 2 bytes.
	struct mbuf *m = packet(6, 0);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, sa, nullptr), 0);
	KT_EXPECT_EQ(m->m_pkthdr.len, 20 + 8 + 6 + 2);
	uint8_t b[64];
	kt_read(m, b, m->m_pkthdr.len);
	KT_EXPECT_EQ(b[34], 0);            // pad length 0
	KT_EXPECT_EQ(b[35], IPPROTO_UDP);
	m_freem(m);
	// Authentication algorithm 251 is none: no sum.
	k.auth_hex(251, "00");
	sa = k.sa();
	m = packet(6, 0);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, sa, nullptr), 0);
	KT_EXPECT_EQ(m->m_pkthdr.len, 36);
	m_freem(m);
	// A window whose count is spent sends nothing more.
	uint8_t bitmap[4] = {};
	sa->sadbe_replay.wsize = 4;
	sa->sadbe_replay.bitmap = bitmap;
	sa->sadbe_replay.count = 0xffffffffu;
	m = packet(6, 0);
	KT_EXPECT_EQ(ipsec4_output(&m, nullptr, sa, nullptr), EINVAL);
	KT_EXPECT_EQ(m, nullptr);
	// An unknown cipher is refused.
	k.enc_hex(99, "00112233");
	sa = k.sa();
	sa->sadbe_replay.count = 0;
	m = packet(6, 0);
	KT_EXPECT_EQ(ipsec4_output(&m, nullptr, sa, nullptr), EINVAL);
}

KTEST(EspOutput, WithoutTheModuleNothingLeaves)
{
	kt_module_vector none(nullptr);
	kt_sa k;
	struct ipsec_sadb_entry *sa = k.sa();
	sa->sadbe_proto = 50;
	struct mbuf *m = packet(6, 0);
	KT_EXPECT_EQ(ipsec4_output(&m, nullptr, sa, nullptr), EINVAL);
	KT_EXPECT_EQ(m, nullptr);
	sa->sadbe_proto = 51;
	m = packet(6, 0);
	KT_EXPECT_EQ(ipsec4_output(&m, nullptr, sa, nullptr), EINVAL);
	sa->sadbe_proto = 50;
	sa->sadbe_mode = IPSEC_SADB_MODE_TUNNEL;
	sa->sadbe_src6.sin6_family = AF_INET6;
	m = packet(6, 0);
	KT_EXPECT_EQ(ipsec4_output(&m, nullptr, sa, nullptr), EAFNOSUPPORT);
}

// Tunnel mode: the outer header in front, 20 bytes, whatever options the
// inner one has; protocol 4, TTL 64, no fragment bits but DF as set.
KTEST(EspOutput, TunnelModeOuterHeader)
{
	kt_sa k;
	struct ipsec_sadb_entry *sa = k.sa();
	sa->sadbe_proto = 50;
	sa->sadbe_mode = IPSEC_SADB_MODE_TUNNEL;
	sa->sadbe_src.sin_len = sa->sadbe_dst.sin_len = 16;
	sa->sadbe_src.sin_family = sa->sadbe_dst.sin_family = AF_INET;
	be32enc(&sa->sadbe_src.sin_addr, 0xc6336401);
	be32enc(&sa->sadbe_dst.sin_addr, 0xc6336402);
	const int saved = ip4_ipsec_dfbit;
	for (int dfbit = 0; dfbit <= 2; dfbit++) {
		ip4_ipsec_dfbit = dfbit;
		// 1500 bytes with a 4-byte option (a no-op and an end) and DF set.
		struct mbuf *m = packet(1476, 0);
		uint8_t h[24];
		m_copydata(m, 0, 20, reinterpret_cast<char *>(h));
		h[0] = 0x46;
		be16enc(h + 2, 1500);
		be16enc(h + 6, IP_DF | IP_MF);
		h[20] = 1;
		h[21] = h[22] = h[23] = 0;
		struct mbuf *opt = m_gethdr(M_WAITOK, MT_DATA);
		memcpy(mtod(opt, uint8_t *), h, 24);
		opt->m_len = 24;
		m_adj(m, 20);
		opt->m_next = m;
		opt->m_pkthdr.len = 24 + m->m_pkthdr.len;
		m = ipsec4_splithdr(opt);
		KT_ASSERT_NE(m, nullptr);
		KT_ASSERT_EQ(ipsec4_encapsulate(m, sa), 0);
		KT_EXPECT_EQ(m->m_pkthdr.len, 1520);
		uint8_t b[44];
		m_copydata(m, 0, 44, reinterpret_cast<char *>(b));
		const struct ip *ip = reinterpret_cast<const struct ip *>(b);
		KT_EXPECT_EQ(ip->ip_vhl, 0x45);
		KT_EXPECT_EQ(ip->ip_p, 4);
		KT_EXPECT_EQ(ip->ip_ttl, 64);
		KT_EXPECT_EQ(be16dec(&ip->ip_len), 1520u);
		KT_EXPECT_EQ(be16dec(&ip->ip_off), dfbit == 0 ? 0u : (unsigned)IP_DF);
		KT_EXPECT_EQ(be32dec(&ip->ip_src), 0xc6336401u);
		KT_EXPECT_EQ(be32dec(&ip->ip_dst), 0xc6336402u);
		KT_EXPECT_EQ(in_cksum_mbuf(m, 0, 20), 0);
		// The inner header whole behind it, options and all.
		KT_EXPECT_EQ(b[20], 0x46);
		KT_EXPECT_EQ(be16dec(b + 22), 1500u);
		m_freem(m);
	}
	ip4_ipsec_dfbit = saved;
}

// The image's IPsec module installs the vector at start-up with the
// system's own ICV and authentication data, and stays.
KTEST(IpsecModule, TheBootedKernelHasTheVectorAndKeepsIt)
{
	KT_ASSERT_NE(ipsec_module_vector, nullptr);
	KT_EXPECT_TRUE(ipsec_module_vector->ah4_icv == ah4_calccksum);
	KT_EXPECT_TRUE(ipsec_module_vector->esp_auth == esp_auth);
	const struct ipsec_module_ops *booted = ipsec_module_vector;
	module_t mod = module_lookupbyname("ipsec");
	KT_ASSERT_NE(mod, nullptr);
	KT_EXPECT_EQ(module_unload(mod, 0), EINVAL);
	KT_EXPECT_EQ(module_unload(mod, 1), EINVAL);
	KT_EXPECT_EQ(ipsec_module_vector, booted);
	kt_sa k;
	struct ipsec_sadb_entry *sa = des3_sha1_sa(k);
	struct mbuf *m = packet(13, 5);
	KT_ASSERT_EQ(ipsec4_output(&m, nullptr, sa, nullptr), 0);
	KT_EXPECT_EQ(m->m_pkthdr.len, 20 + 13 + 31);
	m_freem(m);
}
