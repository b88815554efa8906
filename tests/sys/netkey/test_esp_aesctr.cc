// AES counter mode through a PF_KEY SA: the RFC 3686 section 6 vectors
// (AES-128, -192 and -256 with their nonces and IVs), the way back, the
// key lengths counter mode takes, and refused packets.
#include "sys/netinet/ipsec/esp.h"
#include "sys/netkey/esp_aesctr.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "tests/sys/netkey/kt_pfkey.h"
#include "tests/sys/security/kt_mac_pktlabel.h"

namespace {

// Turns pairs of hex digits into bytes and returns how many it wrote. "AE" gives 10 << 4 | 14 =
// 0xAE. A lone last digit is dropped, and out is not bounds-checked, so callers size it for their
// longest string.
size_t kt_unhex(const char *h, uint8_t *out)
{
	size_t n = 0;
	for (; h[0] && h[1]; h += 2) {
		if (h[0] == ' ') {
			// Stepping back one here and forward two in the loop skips just the space.
			h--;
			continue;
		}
		auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
		out[n++] = (uint8_t)(v(h[0]) << 4 | v(h[1]));
	}
	return n;
}

// An ESP SA whose encryption key is key (bits of it); the null cipher's
// row lets any length through the engine.
struct secasvar *kt_ctr_sa(struct socket *so, uint32_t spi, const uint8_t *key, size_t bytes)
{
	kt_pfkey_msg m;
	kt_pfkey_hdr(m, SADB_ADD, SADB_SATYPE_ESP);
	struct sadb_sa *sa = m.put<struct sadb_sa>();
	sa->sadb_sa_len = sizeof(*sa) / PFKEY_UNIT;
	sa->sadb_sa_exttype = SADB_EXT_SA;
	sa->sadb_sa_spi = htobe32_k(spi);
	sa->sadb_sa_encrypt = SADB_EALG_NULL;
	kt_pfkey_addrs(m, 1, 2);
	struct sadb_key *k = m.put<struct sadb_key>(sizeof(struct sadb_key) + bytes);
	// The length counts PFKEY_UNIT units rounded up, while sadb_key_bits keeps the exact size: a
	// 20-byte key gives (8 + 20 + 7) / 8 = 4 units and 160 bits.
	k->sadb_key_len = (uint16_t)((sizeof(*k) + bytes + 7) / PFKEY_UNIT);
	k->sadb_key_exttype = SADB_EXT_KEY_ENCRYPT;
	k->sadb_key_bits = (uint16_t)(bytes * 8);
	memcpy(k + 1, key, bytes);
	if (kt_pfkey_ask(so, m) != 0)
		return nullptr;
	return kt_sav_of(spi);
}

void kt_set_iv(struct secasvar *sav, const uint8_t iv[8])
{
	// A buffer the SA already has is reused, so it must hold at least 8 bytes.
	if (sav->iv == nullptr)
		sav->iv = (uint8_t *)malloc(8, M_SECA, M_WAITOK | M_ZERO);
	sav->ivlen = 8;
	memcpy(sav->iv, iv, 8);
}

// An ESP packet: header, 8 IV bytes, then body.
struct mbuf *kt_esp_packet(const uint8_t *iv, const uint8_t *body, size_t len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	// SPI 0x1000 and sequence number 1 in network order. The SPI matches none of the SAs here; the
	// tests hand the SA to the transform themselves.
	uint8_t head[16] = { 0, 0, 0x10, 0, 0, 0, 0, 1 };
	memcpy(head + 8, iv, 8);
	m_append(m, 16, head);
	m_append(m, (int)len, body);
	return m;
}

} // namespace

KTEST(EspAesCtr, Rfc3686VectorsThroughAnSa)
{
	struct {
		const char *key, *nonce, *iv, *plain, *cipher;
	} vectors[] = {
		{ "AE6852F8121067CC4BF7A5765577F39E", "00000030", "0000000000000000",
		    "53696E676C6520626C6F636B206D7367", "E4095D4FB7A7B3792D6175A3261311B8" },
		{ "7E24067817FAE0D743D6CE1F32539163", "006CB6DB", "C0543B59DA48D90B",
		    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
		    "5104A106168A72D9790D41EE8EDAD388EB2E1EFC46DA57C8FCE630DF9141BE28" },
		{ "7691BE035E5020A8AC6E618529F9A0DC", "00E0017B", "27777F3F4A1786F0",
		    "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20212223",
		    "C1CF48A89F2FFDD9CF4652E9EFDB72D74540A42BDE6D7836D59A5CEAAEF3105325B2072F" },
		{ "16AF5B145FC9F579C175F93E3BFB0EED863D06CCFDB78515", "00000048", "36733C147D6D93CB",
		    "53696E676C6520626C6F636B206D7367", "4B55384FE259C9C84E7935A003CBE928" },
		{ "776BEFF2851DB06F4C8A0542C8696F6C6A81AF1EEC96B4D37FC1D689E6C1C104", "00000060", "DB5672C97AA8F0B2",
		    "53696E676C6520626C6F636B206D7367", "145AD01DBF824EC7560863DC71E3E0C0" },
	};
	struct socket *so = kt_pfkey_socket();
	const struct esp_algorithm *row = esp_algorithm_lookup(SADB_EALG_NULL);
	KT_ASSERT_TRUE(row != nullptr);
	uint32_t spi = 0x3000;
	for (auto &v : vectors) {
		// key has room for the longest case, a 32-byte AES-256 key and its 4-byte nonce.
		uint8_t key[36], iv[8], plain[64], cipher[64], got[64];
		size_t klen = kt_unhex(v.key, key);
		// The nonce goes straight after the AES key, as one PF_KEY key: 16 + 4 = 20 bytes for
		// AES-128.
		klen += kt_unhex(v.nonce, key + klen);
		kt_unhex(v.iv, iv);
		size_t plen = kt_unhex(v.plain, plain);
		// Fills cipher as well as checking it. Counter mode adds no padding, so both texts have
		// one length, even the 36-byte vector that ends in a partial block.
		KT_ASSERT_EQ(kt_unhex(v.cipher, cipher), plen);
		struct secasvar *sav = kt_ctr_sa(so, spi++, key, klen);
		KT_ASSERT_TRUE(sav != nullptr);
		kt_set_iv(sav, iv);
		KT_EXPECT_EQ(esp_aesctr_mature(sav), 0);
		KT_ASSERT_EQ(esp_aesctr_schedule(row, sav), 0);

		struct mbuf *m = kt_esp_packet(iv, plain, plen);
		KT_ASSERT_EQ(esp_aesctr_encrypt(m, 0, plen, sav, row, 8), 0);
		// The packet is changed in place and does not grow: 16 bytes of text stay a 32-byte
		// packet.
		KT_EXPECT_EQ(m->m_pkthdr.len, (int)(16 + plen));
		m_copydata(m, 16, (int)plen, got);
		KT_EXPECT_EQ(memcmp(got, cipher, plen), 0);
		m_copydata(m, 8, 8, got);
		KT_EXPECT_EQ(memcmp(got, iv, 8), 0);
		KT_EXPECT_NE(memcmp(sav->iv, iv, 8), 0);   // a fresh IV for the next packet
		m_freem(m);

		// The SA's IV has moved on by now, so decryption can only succeed with the IV carried in
		// the packet.
		m = kt_esp_packet(iv, cipher, plen);
		KT_ASSERT_EQ(esp_aesctr_decrypt(m, 0, sav, row, 8), 0);
		m_copydata(m, 16, (int)plen, got);
		KT_EXPECT_EQ(memcmp(got, plain, plen), 0);
		m_freem(m);
	}
	soclose(so);
}

KTEST(EspAesCtr, KeyLengthsAndRefusedPackets)
{
	struct socket *so = kt_pfkey_socket();
	const struct esp_algorithm *row = esp_algorithm_lookup(SADB_EALG_NULL);
	uint8_t key[40];
	memset(key, 0x42, sizeof(key));
	// The lengths that pass are an AES key plus the 4-byte nonce: 16 + 4, 24 + 4 and 32 + 4. Bare
	// 16- and 32-byte keys are refused because the nonce is counted in.
	struct {
		size_t bytes;
		int mature;
	} lengths[] = { { 20, 0 }, { 28, 0 }, { 36, 0 }, { 16, 1 }, { 21, 1 }, { 32, 1 }, { 40, 1 } };
	uint32_t spi = 0x4000;
	for (auto &l : lengths) {
		struct secasvar *sav = kt_ctr_sa(so, spi++, key, l.bytes);
		KT_ASSERT_TRUE(sav != nullptr);
		KT_EXPECT_EQ(esp_aesctr_mature(sav), l.mature);
	}

	struct secasvar *sav = kt_ctr_sa(so, spi++, key, 20);
	KT_ASSERT_TRUE(sav != nullptr);
	uint8_t iv[8] = {};
	kt_set_iv(sav, iv);
	KT_ASSERT_EQ(esp_aesctr_schedule(row, sav), 0);
	// Taken once the SA is set up, so that the comparison at the end sees only the refused
	// packets.
	uint32_t mbufs = mbstat.m_mbufs;
	uint8_t body[32] = {};
	// A wrong IV length, a packet shorter than its header and IV, a body
	// past the packet: refused, the packet freed.
	KT_EXPECT_EQ(esp_aesctr_encrypt(kt_esp_packet(iv, body, 32), 0, 32, sav, row, 16), EINVAL);
	struct mbuf *shortm = m_gethdr(M_WAITOK, MT_DATA);
	shortm->m_len = shortm->m_pkthdr.len = 12;
	KT_EXPECT_EQ(esp_aesctr_decrypt(shortm, 0, sav, row, 8), EINVAL);
	// The packet holds 16 + 32 = 48 bytes, too few for a 64-byte body.
	KT_EXPECT_EQ(esp_aesctr_encrypt(kt_esp_packet(iv, body, 32), 0, 64, sav, row, 8), EINVAL);
	KT_EXPECT_EQ(mbstat.m_mbufs, mbufs);
	soclose(so);
}

// The keystream's clusters and the split-off tail join the packet as plain
// mbufs: the labels their headers were made with go, the packet keeps its own.
KTEST(EspAesCtr, LabelledPacketsLoseNoLabels)
{
	uint8_t key[20] = { 0x7e, 0x24, 0x06, 0x78 }, iv[8] = { 1, 2, 3 }, body[200] = {};
	struct socket *so = kt_pfkey_socket();
	const struct esp_algorithm *row = esp_algorithm_lookup(SADB_EALG_NULL);
	KT_ASSERT_TRUE(row != nullptr);
	struct secasvar *sav = kt_ctr_sa(so, 0x3100, key, sizeof(key));
	KT_ASSERT_TRUE(sav != nullptr);
	kt_set_iv(sav, iv);
	KT_ASSERT_EQ(esp_aesctr_schedule(row, sav), 0);
	{
		// Must come before the packet is made, so that its header gets a label, and must outlive
		// the packet and the last count.
		ktpktlabel::loaded p;
		struct mbuf *m = kt_esp_packet(iv, body, sizeof(body));
		const long own = ktpktlabel::serial(mac_mbuf_to_label(m));
		KT_ASSERT_EQ(esp_aesctr_encrypt(m, 0, sizeof(body), sav, row, 8), 0);
		// One label left means the packet's own; the serial below shows it is the same one and not
		// a replacement.
		KT_EXPECT_EQ(ktpktlabel::alive, 1);
		KT_EXPECT_EQ(ktpktlabel::serial(mac_mbuf_to_label(m)), own);
		KT_ASSERT_EQ(esp_aesctr_decrypt(m, 0, sav, row, 8), 0);
		KT_EXPECT_EQ(ktpktlabel::alive, 1);
		m_freem(m);
		KT_EXPECT_EQ(ktpktlabel::alive, 0);
	}
	soclose(so);
}
