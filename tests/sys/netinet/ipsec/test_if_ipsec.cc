// What the IPsec tunnel family makes of an SA for the engines: the
// transform codes, the encrypt rewrite, the decapsulation route key, the
// cookies' pairing and the unit's MTU.
#include "sys/netinet/ipsec/if_ipsec.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"

namespace {

// An SA record as the family reads it, with keys of the algorithms given
// (0: none).
struct fake_sa {
	struct ipsec_sadb_entry se = {};
	uint8_t auth[4 + 20] = {}, enc[4 + 24] = {};

	fake_sa(uint8_t proto, uint16_t auth_alg, uint16_t enc_alg, uint32_t spi, uint32_t aux = 0, uint8_t ttl = 0)
	{
		se.sadbe_proto = proto;
		se.sadbe_spi = htobe32_k(spi);
		se.sadbe_aux_spi = htobe32_k(aux);
		se.sadbe_ttl = ttl;
		se.sadbe_mode = IPSEC_SADB_MODE_TUNNEL;
		const uint8_t s[4] = { 192, 0, 2, 1 }, d[4] = { 192, 0, 2, 2 };
		memcpy(&se.sadbe_src.sin_addr, s, 4);
		memcpy(&se.sadbe_dst.sin_addr, d, 4);
		if (auth_alg != 0) {
			reinterpret_cast<struct ipsec_sadb_key *>(auth)->sadbk_alg = auth_alg;
			se.sadbe_auth_key = reinterpret_cast<struct ipsec_sadb_key *>(auth);
		}
		if (enc_alg != 0) {
			reinterpret_cast<struct ipsec_sadb_key *>(enc)->sadbk_alg = enc_alg;
			se.sadbe_enc_key = reinterpret_cast<struct ipsec_sadb_key *>(enc);
		}
	}
};

} // namespace

KTEST(IpsecTunnelFamily, TransformCodesFollowTheUsableKeys)
{
	const struct {
		uint8_t proto;
		uint16_t auth, enc;
		uint32_t spi, aux;
		uint8_t out, in;
	} cases[] = {
		{ 50, 3, 3, 0x1000, 0, 4, 12 },    // ESP, both keys
		{ 50, 2, 0, 0x1000, 0, 1, 9 },     // authentication only
		{ 50, 0, 3, 0x1000, 0, 3, 11 },    // encryption of algorithm 3 only
		{ 50, 0, 12, 0x1000, 0, 0, 0 },    // algorithm 12 is not usable
		{ 51, 2, 0, 0x1000, 0, 2, 10 },    // AH
		{ 51, 2, 0, 0x1000, 0x2000, 2, 13 },   // an aux SPI without both keys is no bundle
		{ 51, 2, 3, 0x1000, 0x2000, 5, 13 },   // the bundle
		{ 50, 3, 3, 0, 0, 0, 0 },          // SPI 0
	};
	for (const auto &c : cases) {
		fake_sa sa(c.proto, c.auth, c.enc, c.spi, c.aux);
		KT_EXPECT_EQ(ipsec_transform_code(&sa.se, true), c.out);
		KT_EXPECT_EQ(ipsec_transform_code(&sa.se, false), c.in);
	}
}

KTEST(IpsecTunnelFamily, RewritesAndDecapsulationKeys)
{
	fake_sa esp(50, 3, 3, 0x01020304);
	uint8_t rw[IPSEC_RW_MAX];
	KT_ASSERT_EQ(ipsec_encrypt_rewrite(&esp.se, 6, rw), 16);
	const uint8_t want[16] = { 0, 6, 64, 4, 1, 2, 3, 4, 192, 0, 2, 1, 192, 0, 2, 2 };
	KT_EXPECT_EQ(memcmp(rw, want, 16), 0);
	// the bundle carries the ESP SPI beside AH's, and its own TTL
	fake_sa bundle(51, 2, 3, 0x0a0b0c0d, 0x01020304, 9);
	KT_ASSERT_EQ(ipsec_encrypt_rewrite(&bundle.se, 0x102, rw), 20);
	const uint8_t want_b[20] = { 1, 2, 9, 5, 10, 11, 12, 13, 1, 2, 3, 4, 192, 0, 2, 1, 192, 0, 2, 2 };
	KT_EXPECT_EQ(memcmp(rw, want_b, 20), 0);
	// ESP's key ends in its SPI, AH's keeps the header's first word free
	uint8_t key[IPSEC_DECAP_KEY_MAX];
	KT_EXPECT_EQ(ipsec_decrypt_key(&esp.se, key), 104);
	const uint8_t want_k[13] = { 192, 0, 2, 1, 192, 0, 2, 2, 50, 1, 2, 3, 4 };
	KT_EXPECT_EQ(memcmp(key, want_k, 13), 0);
	KT_EXPECT_EQ(ipsec_decrypt_key(&bundle.se, key), 136);
	const uint8_t want_ah[17] = { 192, 0, 2, 1, 192, 0, 2, 2, 51, 0, 0, 0, 0, 10, 11, 12, 13 };
	KT_EXPECT_EQ(memcmp(key, want_ah, 17), 0);
}

// Cookies 2k and 2k+1 are a tunnel's two directions: a new SA pairs with
// the first cookie of the other direction that has no mate yet.
KTEST(IpsecTunnelFamily, CookiesPairByDirection)
{
	struct ipsec_iff f = {};
	f.iff.iff_procs = &ipsec_iffprocs;
	const struct {
		uint16_t cookie, index;
		uint8_t enc;
	} made[] = { { 8, 3, 1 }, { 4, 1, 1 }, { 5, 2, 0 } };
	for (const auto &m : made) {
		fake_sa sa(50, 3, 3, 0x100 + m.index);
		sa.se.sadbe_cookie = m.cookie;
		sa.se.sadbe_index = m.index;
		KT_ASSERT_EQ(ipsec_if_set_sadb_cookie(&f.iff, &sa.se, m.enc), 0);
	}
	uint16_t order[3] = {}, n = 0;
	for (struct ipsec_sadb_cookie *c = f.cookies; c != nullptr && n < 3; c = c->next)
		order[n++] = c->cookie;
	KT_EXPECT_EQ(order[0], 4);
	KT_EXPECT_EQ(order[1], 5);
	KT_EXPECT_EQ(order[2], 8);
	uint16_t mate = 0;
	KT_EXPECT_EQ(ipsec_if_get_sadb_cookie_mate(&f.iff, 0, &mate), 1);
	KT_EXPECT_EQ(mate, 8);
	// no odd cookie waits for an encrypt SA
	KT_EXPECT_EQ(ipsec_if_get_sadb_cookie_mate(&f.iff, 1, &mate), 0);
	fake_sa three(50, 3, 3, 0x103);
	three.se.sadbe_index = 3;
	KT_EXPECT_EQ(ipsec_if_get_sadb_cookie_id(&f.iff, &three.se, 1), 8);
	KT_EXPECT_EQ(ipsec_if_get_sadb_cookie_id(&f.iff, &three.se, 0), IPSEC_COOKIE_NONE);
	for (const auto &m : made) {
		fake_sa sa(50, 3, 3, 0x100 + m.index);
		sa.se.sadbe_cookie = m.cookie;
		KT_EXPECT_EQ(ipsec_if_delete_sadb_cookie(&f.iff, &sa.se, m.enc), 0);
	}
	KT_EXPECT_TRUE(f.cookies == nullptr);
}

// The unit's MTU is the smaller of the configured one (at least 100) and
// the tunnel's path MTU.
KTEST(IpsecTunnelFamily, UnitMtuUnderThePath)
{
	struct ipsec_ifl u = {};
	u.cfg_mtu = 9192;
	u.path_mtu = IPSEC_MTU_DEFAULT;
	u.unit_mtu = 9192;
	KT_EXPECT_EQ(ipsec_set_mtu(&u, nullptr, 0, false), 8u);
	KT_EXPECT_EQ(u.unit_mtu, IPSEC_MTU_DEFAULT);
	KT_EXPECT_EQ(ipsec_set_mtu(&u, nullptr, 3801, false), 8u);
	KT_EXPECT_EQ(u.unit_mtu, 3801u);
	KT_EXPECT_EQ(ipsec_set_mtu(&u, nullptr, 3801, false), 0u);
	KT_EXPECT_EQ(ipsec_set_mtu(&u, nullptr, 50, false), 8u);
	KT_EXPECT_EQ(u.cfg_mtu, 100u);
	KT_EXPECT_EQ(u.unit_mtu, 100u);
	u.path_mtu = 80;
	(void)ipsec_set_mtu(&u, nullptr, 0, false);
	KT_EXPECT_EQ(u.unit_mtu, 80u);
}
