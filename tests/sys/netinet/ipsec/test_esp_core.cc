// The ESP cipher table against published vectors (FIPS 81 DES, 3DES,
// Blowfish, RFC 2144 CAST-128, FIPS 197 AES), CBC across mbuf chains split
// at every offset, the key checks, the SA's IV advance and the ESP
// authentication data.
#include <initializer_list>
#include <utility>

#include "sys/crypto/crypto.h"
#include "sys/msgbuf.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/esp.h"
#include "sys/netipsec/ipsec.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netinet/kt_ipsec.h"

namespace {

// An ESP packet: 20 bytes before the ESP header, the header, an 8-byte IV
// and the body.
constexpr int ESP_OFF = 20, IV_OFF = ESP_OFF + 8, BODY_OFF = IV_OFF + 8;

// All strings are hex. cipher may be null where a test computes its own expected bytes, since run
// and sa_for do not read it.
struct esp_case {
	int alg;
	const char *key, *iv, *plain, *cipher;
};

// Tests further down use VECTORS[0] by index and rely on it being a DES case.
const esp_case VECTORS[] = {
	// FIPS 81.
	{ 2, "0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
	    "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6" },
	{ 3, "0123456789abcdeff1e0d3c2b5a49786fedcba9876543210", "1234567890abcdef",
	    "4e6f77206973207468652074696d6520666f7220616c6c20", "4028574611073912081f878167d6698bcb0e79e4c47fb187" },
	// The Blowfish reference CBC vector.
	{ 7, "0123456789abcdeff0e1d2c3b4a59687", "fedcba9876543210",
	    "37363534333231204e6f77206973207468652074696d6520666f722000000000",
	    "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc" },
	// RFC 2144 B.1 (one block under a zero IV is the block cipher): 128-bit
	// key with 16 rounds, 80 and 40-bit keys with 12.
	{ 6, "0123456712345678234567893456789a", "0000000000000000", "0123456789abcdef", "238b4fe5847e44b2" },
	{ 6, "01234567123456782345", "0000000000000000", "0123456789abcdef", "eb6a711a2c02271b" },
	{ 6, "0123456712", "0000000000000000", "0123456789abcdef", "7ac816d16e9b302e" },
};

// The bytes count up from 0xa0, so that a header or IV byte written by mistake shows up. The body
// can hold 64 bytes, and len follows from the plaintext: 24 bytes give 36 + 24 = 60.
struct esp_packet {
	uint8_t b[BODY_OFF + 64];
	int len;
	esp_packet(const char *plain)
	{
		for (int i = 0; i < (int)sizeof(b); i++)
			b[i] = (uint8_t)(0xa0 + i);
		len = BODY_OFF + (int)kt_unhex(plain, b + BODY_OFF);
	}
};

// Encrypts (or decrypts) the packet in a chain cut at cuts; the result
// back in b.
int run(const esp_case &c, kt_sa &sa, uint8_t *b, int len, bool enc, const int *cuts = nullptr, int ncuts = 0)
{
	const struct esp_algorithm *algo = esp_algorithm_lookup(c.alg);
	struct mbuf *m = kt_chain(b, len, cuts, ncuts);
	// encrypt is told the payload length, whereas decrypt has to find it from the chain. The 8 is
	// the IV length, so this helper suits the block cipher rows but not the null row.
	int error = enc ? algo->encrypt(m, ESP_OFF, (size_t)(len - BODY_OFF), sa.sa(), algo, 8)
			: algo->decrypt(m, ESP_OFF, sa.sa(), algo, 8);
	// b is overwritten even when the routine fails, so a caller that wants the old packet keeps a
	// copy.
	kt_read(m, b, len);
	m_freem(m);
	return error;
}

// Encrypting advances the IV in the SA, so each run that must reproduce a known ciphertext needs a
// new SA from here.
kt_sa sa_for(const esp_case &c)
{
	kt_sa sa;
	sa.enc_hex((uint16_t)c.alg, c.key);
	uint8_t iv[8];
	kt_unhex(c.iv, iv);
	sa.iv_bytes(iv, 8);
	return sa;
}

} // namespace

KTEST(EspAlgorithms, TableRowsByNumber)
{
	// In table order, as the loop also compares addresses. keymin and keymax are in bits, padbound
	// and ivlen in bytes.
	struct {
		int num;
		const char *name;
		int padbound, keymin, keymax, ivlen;
	} rows[] = {
		{ 2, "des-cbc", 8, 64, 64, 8 },
		{ 3, "3des-cbc", 8, 192, 192, 8 },
		{ 11, "null", 1, 0, 2048, 0 },
		{ 7, "blowfish-cbc", 8, 40, 448, 8 },
		{ 6, "cast128-cbc", 8, 40, 128, 8 },
	};
	kt_sa sa;
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const struct esp_algorithm *a = esp_algorithm_lookup(rows[i].num);
		KT_ASSERT_TRUE(a != nullptr);
		// i + 1 because the table's first row is the empty one for number 0.
		KT_EXPECT_EQ(a, &esp_algorithms[i + 1]);
		KT_EXPECT_EQ(strcmp(a->name, rows[i].name), 0);
		KT_EXPECT_EQ(a->padbound, rows[i].padbound);
		KT_EXPECT_EQ(a->keymin, rows[i].keymin);
		KT_EXPECT_EQ(a->keymax, rows[i].keymax);
		KT_EXPECT_EQ(a->ivlen(a, sa.sa()), rows[i].ivlen);
	}
	// Number 0 is the empty row; AES has no row.
	const struct esp_algorithm *zero = esp_algorithm_lookup(0);
	// A caller cannot rely on a null test alone: number 0 yields a row whose name and function
	// pointers are null, while an unknown number yields a null pointer.
	KT_ASSERT_EQ(zero, &esp_algorithms[0]);
	KT_EXPECT_TRUE(zero->name == nullptr && zero->mature == nullptr && zero->encrypt == nullptr && zero->keymax == 0);
	for (int none : { 1, 4, 5, 12, 13, 252 })
		KT_EXPECT_EQ(esp_algorithm_lookup(none), nullptr);
}

KTEST(EspAlgorithms, CipherVectors)
{
	for (auto &c : VECTORS) {
		kt_sa sa = sa_for(c);
		esp_packet p(c.plain);
		uint8_t want[64];
		size_t n = kt_unhex(c.cipher, want);
		KT_ASSERT_EQ(run(c, sa, p.b, p.len, true), 0);
		if (memcmp(p.b + BODY_OFF, want, n) != 0)
			printf("%s with key %s: wrong ciphertext\n", esp_algorithm_lookup(c.alg)->name, c.key);
		KT_EXPECT_EQ(memcmp(p.b + BODY_OFF, want, n), 0);
		// The SA's IV went into the packet; the bytes before it stay.
		uint8_t iv[8];
		kt_unhex(c.iv, iv);
		KT_EXPECT_EQ(memcmp(p.b + IV_OFF, iv, 8), 0);
		esp_packet orig(c.plain);
		KT_EXPECT_EQ(memcmp(p.b, orig.b, IV_OFF), 0);
		// Decryption reads the IV from the packet and gives the plaintext.
		kt_sa again = sa_for(c);
		// If decryption took the IV from the SA, this flip would spoil the first plaintext byte,
		// because CBC XORs the IV into the first block.
		again.iv.bytes[0] ^= 0xff;
		KT_ASSERT_EQ(run(c, again, p.b, p.len, false), 0);
		KT_EXPECT_EQ(memcmp(p.b + BODY_OFF, orig.b + BODY_OFF, (size_t)(p.len - BODY_OFF)), 0);
		KT_EXPECT_EQ(memcmp(p.b + IV_OFF, iv, 8), 0);
	}
}

KTEST(EspAlgorithms, Cast128RoundsFollowTheKeyLength)
{
	// 10 bytes: 12 rounds; 11 bytes: 16 rounds.
	for (int keylen : { 10, 11 }) {
		// k is the key padded with zeros to the full 16 bytes, the form in which the subkeys are
		// set up directly for comparison.
		uint8_t key[16] = {}, k[16] = {};
		for (int i = 0; i < keylen; i++)
			key[i] = (uint8_t)(0x11 * (i + 1));
		char hex[40] = {};
		// Each snprintf writes two digits and a terminator that the next one overwrites; 11 bytes
		// need 23 of the 40 characters.
		for (int i = 0; i < keylen; i++)
			snprintf(hex + 2 * i, 3, "%02x", key[i]);
		// With a zero IV and one block, CBC gives the bare block cipher's output, so the packet
		// can be compared with the round functions.
		esp_case c = { 6, hex, "0000000000000000", "0123456789abcdef", nullptr };
		kt_sa sa = sa_for(c);
		esp_packet p(c.plain);
		KT_ASSERT_EQ(run(c, sa, p.b, p.len, true), 0);
		memcpy(k, key, (size_t)keylen);
		struct cast128_key sk;
		set_cast128_subkey(&sk, k, keylen);
		uint8_t r12[8], r16[8], in[8];
		kt_unhex(c.plain, in);
		cast128_encrypt_round12(r12, in, &sk);
		cast128_encrypt_round16(r16, in, &sk);
		// The two round counts must give different output for this key, or the comparison that
		// follows could not tell which one was used.
		KT_EXPECT_NE(memcmp(r12, r16, 8), 0);
		KT_EXPECT_EQ(memcmp(p.b + BODY_OFF, keylen <= 10 ? r12 : r16, 8), 0);
	}
}

KTEST(EspAlgorithms, BlockCipherOfAes)
{
	struct {
		const char *key, *want;
	} cases[] = {
		{ "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a" },
		{ "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191" },
		{ "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089" },
	};
	// AES has no row in the ESP table, so the cipher is called directly here. The setup returns
	// the number of rounds, bytes / 4 + 6: 10, 12 and 14 for keys of 16, 24 and 32 bytes.
	for (auto &c : cases) {
		uint8_t key[32], want[16], in[16], out[16];
		size_t n = kt_unhex(c.key, key);
		kt_unhex(c.want, want);
		kt_unhex("00112233445566778899aabbccddeeff", in);
		struct rijndael_key rk;
		KT_EXPECT_EQ(rijndaelKeySetupEnc(&rk, key, (int)n * 8), (int)n / 4 + 6);
		rijndaelEncrypt(&rk, in, out);
		KT_EXPECT_EQ(memcmp(out, want, 16), 0);
	}
	struct rijndael_key rk;
	uint8_t key[20] = {};
	// 160 bits is not an AES key size, and a round count of 0 reports that.
	KT_EXPECT_EQ(rijndaelKeySetupEnc(&rk, key, 160), 0);
}

KTEST(EspAlgorithms, CbcAcrossMbufChains)
{
	// Every row over a 32-byte body in chains cut at every offset, also
	// with an empty mbuf at the cut and with two cuts three bytes apart.
	const char *body32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
	for (auto &v : VECTORS) {
		esp_case c = v;
		c.plain = body32;
		// Encrypted in an unsplit chain, this is what every split must reproduce byte for byte.
		esp_packet ref(body32);
		kt_sa sa = sa_for(c);
		KT_ASSERT_EQ(run(c, sa, ref.b, ref.len, true), 0);
		// Cuts start at 36, the first body byte, so the ESP header and the IV stay together in the
		// first mbuf; the last cut is at 67.
		for (int cut = IV_OFF + 8; cut < ref.len; cut++) {
			// Near the end a second cut 3 bytes on would leave the packet, so the first is
			// repeated instead: cut 64 pairs with 67, but 65 with 65, which is the empty mbuf
			// again.
			int one[1] = { cut }, empty[2] = { cut, cut }, two[2] = { cut, cut + 3 < ref.len ? cut + 3 : cut };
			for (auto cuts : { std::pair<const int *, int>{ one, 1 }, { empty, 2 }, { two, 2 } }) {
				esp_packet p(body32);
				kt_sa s = sa_for(c);
				KT_ASSERT_EQ(run(c, s, p.b, p.len, true, cuts.first, cuts.second), 0);
				KT_EXPECT_EQ(memcmp(p.b, ref.b, (size_t)p.len), 0);
				// The same SA is used on purpose: encryption has already advanced its IV, so
				// decryption succeeds just because it reads the one in the packet.
				KT_ASSERT_EQ(run(c, s, p.b, p.len, false, cuts.first, cuts.second), 0);
				// Decrypted back, but for the IV the SA put in.
				esp_packet orig(body32);
				memcpy(orig.b + IV_OFF, p.b + IV_OFF, 8);
				KT_EXPECT_EQ(memcmp(p.b, orig.b, (size_t)p.len), 0);
			}
		}
	}
	// A 16-byte body as 3 + 10 + 0 + 3 bytes over four mbufs.
	esp_case c = VECTORS[0];
	c.plain = "000102030405060708090a0b0c0d0e0f";
	esp_packet ref(c.plain), p(c.plain);
	kt_sa a = sa_for(c), b = sa_for(c);
	KT_ASSERT_EQ(run(c, a, ref.b, ref.len, true), 0);
	// Both blocks straddle mbufs: the first takes 3 bytes from one and 5 from the next, the second
	// takes 5 bytes, skips the empty mbuf and finds its last 3 in the fourth.
	int cuts[3] = { BODY_OFF + 3, BODY_OFF + 13, BODY_OFF + 13 };
	KT_ASSERT_EQ(run(c, b, p.b, p.len, true, cuts, 3), 0);
	KT_EXPECT_EQ(memcmp(p.b, ref.b, (size_t)p.len), 0);
}

KTEST(EspAlgorithms, CbcRoutineChecks)
{
	uint8_t data[40] = {}, iv[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	struct des_key_schedule ks;
	uint8_t key[8] = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef };
	des_key_sched(key, &ks);
	// The chain holds 40 bytes. Skip 16 and length 32 each fit, but together they reach 48. An
	// unknown mode, 2, returns 0 and must leave the data alone, just as the refused calls do.
	struct {
		size_t skip, length;
		int mode;
		int want;
		const char *msg;
	} cases[] = {
		{ 0, 12, 1, EINVAL, "length is not multiple of 8\n" },
		{ 48, 0, 1, EINVAL, "mbuf length < skip\n" },
		{ 0, 48, 1, EINVAL, "mbuf length < encrypt length\n" },
		{ 16, 32, 0, EINVAL, "mbuf length < skip + encrypt length\n" },
		{ 0, 16, 2, 0, nullptr },
	};
	int klog = kt_klog_open();
	for (auto &c : cases) {
		int cut[1] = { 5 };
		struct mbuf *m = kt_chain(data, sizeof(data), cut, 1);
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(des_cbc_encrypt(m, c.skip, c.length, &ks, iv, c.mode), c.want);
		uint8_t after[40];
		kt_read(m, after, sizeof(after));
		KT_EXPECT_EQ(memcmp(after, data, sizeof(data)), 0);
		if (c.msg != nullptr) {
			char out[512];
			kt_msgbuf_since(seq, out, sizeof(out));
			KT_EXPECT_NE(strstr(out, c.msg), nullptr);
		}
		m_freem(m);
	}
	// The 3DES routine names itself and the length.
	struct des_key_schedule k3[3] = { ks, ks, ks };
	struct mbuf *m = kt_chain(data, sizeof(data));
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(des_3cbc_process(m, 0, 12, k3, iv, 1), EINVAL);
	char out[512];
	kt_msgbuf_since(seq, out, sizeof(out));
	KT_EXPECT_NE(strstr(out, "des_3cbc_process: length(12) is not multiple of 8\n"), nullptr);
	m_freem(m);
	kt_klog_close(klog);
}

KTEST(EspAlgorithms, KeyChecks)
{
	// Refusal is 1, not an errno value. For 3DES one weak 8-byte part is enough, whether it is the
	// first, as in 1f1f1f1f0e0e0e0e, or the second, as in fefefefefefefefe. Blowfish takes the
	// repetitive 0101010101, as it reaches its 40-bit minimum. The null row accepts an SA without
	// a key.
	struct {
		int row;          // algorithm whose check runs
		int key_alg;      // -1: no encryption key
		const char *key;
		int want;
		const char *log;
	} cases[] = {
		{ 2, 2, "0123456789abcdef", 0, nullptr },
		{ 2, 2, "0101010101010101", 1, "esp_descbc_mature: weak key was passed.\n" },
		{ 2, 2, "fe01fe01fe01fe01", 1, "esp_descbc_mature: weak key was passed.\n" },
		{ 2, 2, "0123456789abcd", 1, "esp_descbc_mature: invalid key length 56.\n" },
		{ 2, -1, "", 1, "esp_descbc_mature: no key is given.\n" },
		{ 2, 12, "0123456789abcdef", 1, "esp_descbc_mature: unsupported algorithm.\n" },
		{ 3, 3, "0123456789abcdeff1e0d3c2b5a49786fedcba9876543210", 0, nullptr },
		{ 3, 3, "0123456789abcdeffefefefefefefefefedcba9876543210", 1, "esp_cbc_mature: weak key was passed.\n" },
		{ 3, 3, "1f1f1f1f0e0e0e0ef1e0d3c2b5a49786fedcba9876543210", 1, "esp_cbc_mature: weak key was passed.\n" },
		{ 3, 3, "0123456789abcdeff1e0d3c2b5a49786", 1, "esp_cbc_mature: invalid key length 128.\n" },
		{ 3, -1, "", 1, "esp_cbc_mature: no key is given.\n" },
		{ 7, 7, "0101010101", 0, nullptr },
		{ 7, 7, "01010101", 1, "esp_cbc_mature: invalid key length 32.\n" },
		{ 6, 6, "0123456712345678234567893456789a", 0, nullptr },
		{ 6, 6, "0123456712345678234567893456789a01", 1, "esp_cbc_mature: invalid key length 136.\n" },
		{ 11, -1, "", 0, nullptr },
	};
	int klog = kt_klog_open();
	for (auto &c : cases) {
		kt_sa sa;
		if (c.key_alg >= 0)
			sa.enc_hex((uint16_t)c.key_alg, c.key);
		// Marks the log position before the check, so that one case's line is not credited to the
		// next.
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(esp_algorithm_lookup(c.row)->mature(sa.sa()), c.want);
		char out[512];
		kt_msgbuf_since(seq, out, sizeof(out));
		if (c.log != nullptr)
			KT_EXPECT_NE(strstr(out, c.log), nullptr);
		else
			KT_EXPECT_EQ(strstr(out, "_mature"), nullptr);
	}
	kt_klog_close(klog);
}

KTEST(EspAlgorithms, RefusedPacketsStayAsTheyWere)
{
	// The cipher routines are called without the row's key check, so they must themselves refuse
	// keys of a wrong length and report it.
	struct {
		int alg;
		const char *key;
		// ivlen is the argument given to the routine, sa_ivlen the one stored in the SA. The log
		// prints both when they differ, as in 4/8. A matching pair of 16 passes that comparison
		// and is refused as unsupported.
		int ivlen, sa_ivlen;
		int body;          // body bytes
		bool enc;
		const char *log;
	} cases[] = {
		{ 2, "0123456789abcdef", 8, 8, 12, true, "esp_descbc_encrypt: payload length must be multiple of 8\n" },
		{ 2, "0123456789abcdef", 4, 8, 16, true, "esp_descbc_encrypt: bad ivlen 4/8\n" },
		{ 2, "0123456789abcdef0123456789abcdef", 8, 8, 16, true, "esp_descbc_encrypt: bad keylen 128\n" },
		{ 2, "0123456789abcdef", 16, 16, 16, true, "esp_descbc_encrypt: unsupported ivlen 16\n" },
		{ 3, "0123456789abcdef", 8, 8, 16, true, "esp_3descbc_encrypt: bad keylen 64\n" },
		{ 3, "0123456789abcdeff1e0d3c2b5a49786fedcba9876543210", 16, 16, 16, true,
		    "esp_3descbc_encrypt: unsupported ivlen 16 (this should never happen)\n" },
		{ 7, "01010101", 8, 8, 16, true, "esp_blowfish_cbc_encrypt: unsupported key length 32: need 40 to 448 bits\n" },
		{ 7, "01010101", 8, 8, 16, false, "esp_blowfish_cbc_decrypt: unsupported key length 32: need 40 to 448 bits\n" },
		{ 6, "0123456712345678234567893456789a01", 8, 8, 16, true,
		    "esp_cast128cbc_encrypt: unsupported key length 136: needs 40 to 128 bits\n" },
		{ 6, "0123456712345678234567893456789a01", 8, 8, 16, false,
		    "esp_cast128cbc_decrypt: unsupported key length 136: need 40 to 128 bits\n" },
		{ 2, "0123456789abcdef", 8, 8, 12, false, "esp_descbc_decrypt: payload length must be multiple of 8\n" },
		{ 6, "0123456712345678234567893456789a", 4, 8, 16, false, "esp_cast128cbc_decrypt: bad ivlen 4/8\n" },
	};
	int klog = kt_klog_open();
	for (auto &c : cases) {
		kt_sa sa;
		sa.enc_hex((uint16_t)c.alg, c.key);
		uint8_t iv[16] = { 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9 };
		sa.iv_bytes(iv, (uint32_t)c.sa_ivlen);
		esp_packet p("00");
		// Replaces the length that came from the dummy plaintext; the body bytes are already
		// filled with the constructor's pattern.
		p.len = BODY_OFF + c.body;
		const struct esp_algorithm *algo = esp_algorithm_lookup(c.alg);
		struct mbuf *m = kt_chain(p.b, p.len);
		u_int seq = msgbufp->write_seq;
		int error = c.enc ? algo->encrypt(m, ESP_OFF, (size_t)c.body, sa.sa(), algo, c.ivlen)
				  : algo->decrypt(m, ESP_OFF, sa.sa(), algo, c.ivlen);
		KT_EXPECT_EQ(error, EINVAL);
		char out[512];
		kt_msgbuf_since(seq, out, sizeof(out));
		if (strstr(out, c.log) == nullptr)
			printf("missing: %s", c.log);
		KT_EXPECT_NE(strstr(out, c.log), nullptr);
		uint8_t after[sizeof(p.b)];
		kt_read(m, after, p.len);
		KT_EXPECT_EQ(memcmp(after, p.b, (size_t)p.len), 0);
		// A refused packet must not use up an IV, so the SA's stays as it was.
		KT_EXPECT_EQ(memcmp(sa.iv.bytes, iv, (size_t)c.sa_ivlen), 0);
		m_freem(m);
	}
	kt_klog_close(klog);
}

KTEST(EspAlgorithms, IvAdvancesByTheClocksLowByte)
{
	// The clock is a global shared with the rest of the kernel, so it is put back at the end.
	time_t saved = time_second;
	struct {
		time_t now;
		// The clock's low byte is added to every IV byte, except that 0 becomes 1 so that the IV
		// always moves: 0x1200 adds 1, 0x1235 adds 0x35.
		uint8_t add;
	} cases[] = { { 0x1200, 1 }, { 0x1235, 0x35 }, { 0x12ff, 0xff } };
	for (auto &t : cases) {
		kt_sa sa = sa_for(VECTORS[0]);
		uint8_t before[8];
		memcpy(before, sa.iv.bytes, 8);
		time_second = t.now;
		esp_packet p(VECTORS[0].plain);
		KT_ASSERT_EQ(run(VECTORS[0], sa, p.b, p.len, true), 0);
		// Each byte wraps on its own, with no carry into its neighbour: 0x12 + 0xff becomes 0x11.
		for (int i = 0; i < 8; i++)
			KT_EXPECT_EQ(sa.iv.bytes[i], (uint8_t)(before[i] + t.add));
		// The packet carries the IV before the advance.
		KT_EXPECT_EQ(memcmp(p.b + IV_OFF, before, 8), 0);
		uint8_t now[8];
		memcpy(now, sa.iv.bytes, 8);
		// Decryption must leave the SA's IV where encryption put it.
		KT_ASSERT_EQ(run(VECTORS[0], sa, p.b, p.len, false), 0);
		KT_EXPECT_EQ(memcmp(sa.iv.bytes, now, 8), 0);
	}
	time_second = saved;
}

KTEST(EspAlgorithms, NullCipherLeavesThePacket)
{
	kt_sa sa;
	esp_packet p("00112233");
	const struct esp_algorithm *algo = esp_algorithm_lookup(11);
	struct mbuf *m = kt_chain(p.b, p.len);
	// Four body bytes are no multiple of 8, yet they pass: the null row's padbound is 1 and its IV
	// length 0. No key is set either.
	KT_EXPECT_EQ(algo->encrypt(m, ESP_OFF, 4, sa.sa(), algo, 0), 0);
	KT_EXPECT_EQ(algo->decrypt(m, ESP_OFF, sa.sa(), algo, 0), 0);
	uint8_t after[sizeof(p.b)];
	kt_read(m, after, p.len);
	KT_EXPECT_EQ(memcmp(after, p.b, (size_t)p.len), 0);
	KT_EXPECT_EQ(algo->mature(sa.sa()), 0);
	m_freem(m);
}

KTEST(EspAlgorithms, AuthenticationData)
{
	// Multiples of 7 modulo 256 are all different over 64 bytes, so authenticating from a wrong
	// offset gives a wrong sum.
	uint8_t data[64];
	for (int i = 0; i < 64; i++)
		data[i] = (uint8_t)(i * 7);
	kt_sa sa;
	sa.auth_hex(3, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
	// HMAC-SHA1-96 of bytes 8..39.
	uint8_t want[20];
	struct ah_algorithm_state st = {};
	const struct ah_algorithm *h = ah_algorithm_lookup(3);
	KT_ASSERT_EQ(h->init(&st, sa.sa()), 0);
	h->loop(&st, data + 8, 32);
	h->result(&st, want, sizeof(want));
	for (int cut = 1; cut < 64; cut++) {
		// The doubled cut adds an empty mbuf at each offset, including those before, at and after
		// the covered range of 8 to 39.
		int cuts[2] = { cut, cut };
		struct mbuf *m = kt_chain(data, sizeof(data), cuts, 2);
		uint8_t sum[16];
		memset(sum, 0xee, sizeof(sum));
		KT_ASSERT_EQ(esp_auth(m, 8, 32, sa.sa(), sum), 0);
		KT_EXPECT_EQ(memcmp(sum, want, 12), 0);
		// esp_auth is given no buffer size and must stop after the 12 bytes of the truncated
		// digest.
		KT_EXPECT_EQ(sum[12], 0xee);
		m_freem(m);
	}
	// Length 30 would fit in the 64 bytes but is no multiple of 4. Skip 65 lies past the end, and
	// 40 + 32 = 72 reaches past it. Algorithm 4 has no row in the table, which gives 1, where the
	// other cases give EINVAL.
	struct {
		size_t skip, length;
		bool no_sa;
		int alg;
		int want;
	} refused[] = {
		{ 8, 30, false, 3, EINVAL },
		{ 65, 0, false, 3, EINVAL },
		{ 40, 32, false, 3, EINVAL },
		{ 8, 32, true, 3, EINVAL },
		{ 8, 32, false, 4, 1 },
	};
	for (auto &r : refused) {
		kt_sa s;
		s.auth_hex((uint16_t)r.alg, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
		struct mbuf *m = kt_chain(data, sizeof(data));
		uint8_t sum[16];
		memset(sum, 0xee, sizeof(sum));
		KT_EXPECT_EQ(esp_auth(m, r.skip, r.length, r.no_sa ? nullptr : s.sa(), sum), r.want);
		// A refused call must not leave a partial sum behind.
		KT_EXPECT_EQ(sum[0], 0xee);
		m_freem(m);
	}
	// An SA without an authentication key has no algorithm.
	kt_sa bare;
	struct mbuf *m = kt_chain(data, sizeof(data));
	uint8_t sum[16];
	KT_EXPECT_EQ(esp_auth(m, 8, 32, bare.sa(), sum), 1);
	m_freem(m);
}
