// Known answers on packets over mbuf chains: ESP's authentication data
// (the module vector's entry 3) over the published HMAC and XCBC vectors
// (RFC 2202, RFC 4231's SHA-256 cut to 12 bytes, RFC 3566) placed behind an
// 8-byte header in chains cut at every place. The ciphers' vectors over
// chains (RFC 2144's CAST-128 among them) are the ESP algorithm tests'.
#include "sys/mbuf.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/esp.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/kt_ipsec.h"

KTEST(IpsecKnownAnswers, AuthenticationDataOverChains)
{
	struct {
		uint16_t alg;
		const char *key, *msg_hex, *want;
	} cases[] = {
		// RFC 2202 HMAC-MD5 1 and 2, HMAC-SHA1 1 and 2 ("Hi There", "what do ya want for nothing?").
		{ 2, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265", "9294727a3638bb1c13f48ef8" },
		{ 2, "4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f", "750c783e6ab0b503eaa86e31" },
		{ 3, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265", "b617318655057264e28bc0b6" },
		{ 3, "4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f", "effcdf6ae5eb2fa2d27416d5" },
		// RFC 4231 test cases 1 and 2, the first 12 bytes.
		{ 5, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265", "b0344c61d8db38535ca8afce" },
		{ 5, "4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f", "5bdcc146bf60754e6a042426" },
		// RFC 3566 test cases 1, 3, 4 and 5 (lengths 0, 16, 20, 32), 96 bits.
		{ 9, "000102030405060708090a0b0c0d0e0f", "", "75f0251d528ac01c4573dfd5" },
		{ 9, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f", "d2a246fa349b68a79998a439" },
		{ 9, "000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f10111213",
		    "47f51b4564966215b8985c63" },
		{ 9, "000102030405060708090a0b0c0d0e0f",
		    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "f54f0ec8d2b9f3d36807734b" },
	};
	for (auto &c : cases) {
		kt_sa k;
		k.auth_hex(c.alg, c.key);
		uint8_t b[64] = { 0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 1 }, want[12];
		const int len = (int)kt_unhex(c.msg_hex, b + 8);
		KT_ASSERT_EQ(kt_unhex(c.want, want), 12u);
		for (int cut = 0; cut <= 8 + len; cut++) {
			int cuts[] = { cut };
			struct mbuf *m = kt_chain(b, 8 + len, cuts, cut > 0 && cut < 8 + len ? 1 : 0);
			uint8_t sum[AH_MAXSUMSIZE];
			memset(sum, 0xee, sizeof(sum));
			KT_ASSERT_EQ(esp_auth(m, 8, (size_t)len, k.sa(), sum), 0);
			KT_EXPECT_EQ(memcmp(sum, want, 12), 0);
			if (memcmp(sum, want, 12) != 0)
				printf("algorithm %u over %d bytes cut at %d: wrong sum\n", c.alg, len, cut);
			m_freem(m);
		}
	}
}
