// The authentication algorithm table against published vectors (RFC 2202,
// RFC 4231, RFC 2286, RFC 3566), its key checks, and the AH ICV of IPv4 and
// IPv6 packets: which bytes it covers, which it neutralises, and the
// packets it refuses.
#include <initializer_list>

#include "sys/msgbuf.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/in.h"
#include "sys/netipsec/ipsec.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netinet/kt_ipsec.h"

namespace {

// A message: text, hex, the bytes 0, 1, 2, ... of a length, or zeros.
struct msg_spec {
	// The first source that is set decides, in the order text, hex, seq, zeros; the later ones are
	// then ignored.
	const char *text;
	const char *hex;
	// -1 when unused, because 0 is a length in its own right: { nullptr, nullptr, 0, 0 } is the
	// empty message, while { nullptr, nullptr, -1, 1000 } is 1000 zeros.
	int seq;
	int zeros;
};

// Writes the message to out and returns its length in bytes. The length is not checked against
// out, so the caller brings the room: DigestVectors passes 1024 bytes for a longest message of
// 1000.
int make_msg(const msg_spec &s, uint8_t *out)
{
	if (s.text != nullptr) {
		// The terminating zero is neither copied nor counted, as it would change the digest: "Hi
		// There" is 8 bytes.
		memcpy(out, s.text, strlen(s.text));
		return (int)strlen(s.text);
	}
	if (s.hex != nullptr)
		return (int)kt_unhex(s.hex, out);
	int n = s.seq >= 0 ? s.seq : s.zeros;
	for (int i = 0; i < n; i++)
		out[i] = s.seq >= 0 ? (uint8_t)i : 0;
	return n;
}

// The row's digest of msg fed in pieces of `piece` bytes (0: at once).
int run_row(const struct ah_algorithm *algo, struct ipsec_sadb_entry *sa, const uint8_t *msg, int len, int piece,
    uint8_t *out, size_t outlen)
{
	// A fresh zeroed state per run lets one SA serve many runs without one digest leaking into the
	// next.
	struct ah_algorithm_state st = {};
	// When init fails, out is left unwritten, so callers check the return value before they look
	// at the digest.
	int error = algo->init(&st, sa);
	if (error != 0)
		return error;
	// The pieces shrink at the end: 20 bytes with piece 7 are fed as 7, 7 and 6. An empty message
	// never enters the loop, so result then follows init directly.
	for (int at = 0; at < len;) {
		int n = piece == 0 || len - at < piece ? len - at : piece;
		algo->loop(&st, msg + at, (size_t)n);
		at += n;
	}
	// outlen is the room in out, not the digest's size; DigestVectors calls this with more room
	// than the digest needs and with less.
	algo->result(&st, out, outlen);
	return 0;
}

// Paired below with keys longer than 64 bytes, which HMAC replaces by their digest before padding.
const char *const HASH_KEY_FIRST = "Test Using Larger Than Block-Size Key - Hash Key First";

} // namespace

KTEST(AhAlgorithms, TableRowsByNumber)
{
	// The rows stand in the order of ah_algorithms, since the loop compares addresses by index: a
	// row added or moved there must be added or moved here. sumsiz counts bytes, keymin and keymax
	// count bits, so 160 is a 20-byte key.
	struct {
		int num;
		const char *name;
		int sumsiz, keymin, keymax;
	} rows[] = {
		{ 2, "hmac-md5", 12, 128, 128 },
		{ 3, "hmac-sha1", 12, 160, 160 },
		{ 249, "keyed-md5", 12, 128, 128 },
		{ 250, "keyed-sha1", 12, 160, 160 },
		{ 251, "none", 0, 0, 2048 },
		{ 5, "hmac-sha2-256", 12, 256, 256 },
		{ 6, "hmac-sha2-384", 12, 384, 384 },
		{ 7, "hmac-sha2-512", 12, 512, 512 },
		{ 8, "hmac-ripemd160", 12, 160, 160 },
		{ 9, "aes-xcbc-mac", 12, 128, 128 },
		{ 252, "TCP-MD5", 12, 1, 80 },
	};
	// The SA has no key set; sumsiz must answer from the algorithm alone.
	kt_sa sa;
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const struct ah_algorithm *a = ah_algorithm_lookup(rows[i].num);
		KT_ASSERT_TRUE(a != nullptr);
		// Compares the address, not the contents, so the lookup must return the table's own row
		// and from the expected place.
		KT_EXPECT_EQ(a, &ah_algorithms[i]);
		KT_EXPECT_EQ(strcmp(a->name, rows[i].name), 0);
		KT_EXPECT_EQ(a->sumsiz(sa.sa()), rows[i].sumsiz);
		KT_EXPECT_EQ(a->keymin, rows[i].keymin);
		KT_EXPECT_EQ(a->keymax, rows[i].keymax);
	}
	// Numbers just outside and between the used ranges: 4 lies between 3 and 5, 10 follows 9, and
	// 248 and 253 enclose 249 to 252.
	for (int none : { 0, 1, 4, 10, 248, 253, 65535 })
		KT_EXPECT_EQ(ah_algorithm_lookup(none), nullptr);
	// Without an SA there is no size to give, and -1 cannot be mistaken for one, as 0 is the none
	// row's valid answer.
	KT_EXPECT_EQ(ah_sumsiz_1216(nullptr), -1);
}

KTEST(AhAlgorithms, DigestVectors)
{
	// The rows' key checks are not run here, so keys outside keymin to keymax still reach init:
	// 4a656665 is 32 bits, although hmac-md5 lists 128. This lets published vectors with odd key
	// lengths be used as they are.
	struct {
		int alg;
		const char *key;
		msg_spec msg;
		const char *want;
	} cases[] = {
		// RFC 2202.
		{ 2, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", { "Hi There", nullptr, -1, 0 }, "9294727a3638bb1c13f48ef8158bfc9d" },
		{ 2, "4a656665", { "what do ya want for nothing?", nullptr, -1, 0 }, "750c783e6ab0b503eaa86e310a5db738" },
		{ 2, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
		    { HASH_KEY_FIRST, nullptr, -1, 0 }, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd" },
		{ 3, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", { "Hi There", nullptr, -1, 0 },
		    "b617318655057264e28bc0b6fb378c8ef146be00" },
		{ 3, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
		    { HASH_KEY_FIRST, nullptr, -1, 0 }, "aa4ae5e15272d00e95705637ce8a3b55ed402112" },
		// RFC 4231 (SHA-256's block is the 64-byte pad).
		{ 5, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", { "Hi There", nullptr, -1, 0 },
		    "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
		{ 5,
		    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
		    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
		    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
		    { HASH_KEY_FIRST, nullptr, -1, 0 }, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
		// SHA-384 and SHA-512 keep 64-byte pads (not RFC 4231's 128): a key
		// of 64 bytes is used as it is, one of 65 is digested first.
		{ 6, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", { "Hi There", nullptr, -1, 0 },
		    "0a046aaa0255e432912228f8ccda437c8a8363fb160afb0570ab5b1fd5ddc20eb1888b9ed4e5b6cb5bc034cd9ef70e40" },
		{ 6, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
		    { "Hi There", nullptr, -1, 0 },
		    "2ab2ab876d71237ade7c6d631b724b864d4a9d2224a647ad63493b90343b22db6b040ab8c9b6ddd5d299551aca4076e0" },
		{ 7, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", { "Hi There", nullptr, -1, 0 },
		    "9656975ee5de55e75f2976ecce9a04501060b9dc22a6eda2eaef638966280182477fe09f080b2bf564649cad42af8607a2bd8d02979df3a980f15e2326a0a22a" },
		{ 7, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
		    { "Hi There", nullptr, -1, 0 },
		    "cf243a86a8631d92be5bd5dd921e58eaac9d65a23052c7e9e3b84b53f3eba5711485d34b2335238b759cc7fe5574d6b487fd8cc3767757e230c0ca3daa32a5a0" },
		{ 7, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40",
		    { "Hi There", nullptr, -1, 0 },
		    "062523bb59c37de03128673fe9deb1903078a031f4e36cc95e2962bc9969a06d6dfe29d0a082bc4c1a9bb45efc67723f3500a73cd88336e7fecee20d6d307276" },
		// RFC 2286.
		{ 8, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", { "Hi There", nullptr, -1, 0 },
		    "24cb4bd67d20fc1a5d2ed7732dcc39377f0a5668" },
		{ 8, "4a656665", { "what do ya want for nothing?", nullptr, -1, 0 }, "dda6c0213a485a9e24f4742064a7f033b43c4069" },
		// Keyed digests: key, 0x80, zeros to 56 mod 64, the little-endian
		// key length in bits, data, key.
		{ 249, "0102030405060708090a0b0c0d0e0f10", { "keyed data", nullptr, -1, 0 }, "a0e0bab2b9a4d837b2092b8cd85b3f7d" },
		{ 250, "0102030405060708090a0b0c0d0e0f1011121314", { "keyed data", nullptr, -1, 0 },
		    "e3a508a824eb5926fa642476380176418adf3480" },
		// RFC 3566: exactly 16 bytes take K2; 0, 3, 20, 34 and 1000 take K3.
		{ 9, "000102030405060708090a0b0c0d0e0f", { nullptr, nullptr, 0, 0 }, "75f0251d528ac01c4573dfd584d79f29" },
		{ 9, "000102030405060708090a0b0c0d0e0f", { nullptr, nullptr, 3, 0 }, "5b376580ae2f19afe7219ceef172756f" },
		{ 9, "000102030405060708090a0b0c0d0e0f", { nullptr, nullptr, 16, 0 }, "d2a246fa349b68a79998a4394ff7a263" },
		{ 9, "000102030405060708090a0b0c0d0e0f", { nullptr, nullptr, 20, 0 }, "47f51b4564966215b8985c63055ed308" },
		{ 9, "000102030405060708090a0b0c0d0e0f", { nullptr, nullptr, 32, 0 }, "f54f0ec8d2b9f3d36807734bd5283fd4" },
		{ 9, "000102030405060708090a0b0c0d0e0f", { nullptr, nullptr, 34, 0 }, "becbb3bccdb518a30677d5481fb6b4d8" },
		{ 9, "000102030405060708090a0b0c0d0e0f", { nullptr, nullptr, -1, 1000 }, "f0dafee895db30253761103b5d84528f" },
	};
	// Must hold the longest message in the table, the 1000 zeros, because make_msg does not check
	// the room.
	static uint8_t msg[1024];
	for (auto &c : cases) {
		kt_sa sa;
		sa.auth_hex((uint16_t)c.alg, c.key);
		const struct ah_algorithm *algo = ah_algorithm_lookup(c.alg);
		KT_ASSERT_TRUE(algo != nullptr);
		// 64 bytes is the longest digest here, that of hmac-sha2-512.
		uint8_t want[64];
		size_t wlen = kt_unhex(c.want, want);
		int len = make_msg(c.msg, msg);
		// At once, a byte at a time, and in pieces that straddle blocks.
		for (int piece : { 0, 1, 7, 16, 17, 64 }) {
			// Larger than the longest digest, so that got[wlen] is still inside the array for a
			// 64-byte one. The 0xee fill makes a write past the digest visible.
			uint8_t got[80];
			memset(got, 0xee, sizeof(got));
			KT_ASSERT_EQ(run_row(algo, sa.sa(), msg, len, piece, got, sizeof(got)), 0);
			if (memcmp(got, want, wlen) != 0)
				printf("%s with key %s over %d bytes in pieces of %d: wrong digest\n", algo->name, c.key, len,
				    piece);
			KT_EXPECT_EQ(memcmp(got, want, wlen), 0);
			// Never more than the digest.
			KT_EXPECT_EQ(got[wlen], 0xee);
		}
		// A short buffer gets the digest's first bytes.
		uint8_t got[12];
		// 12 bytes is also the sumsiz of these rows, so this is the truncation that AH uses. The
		// shortest digest in the table has 16 bytes, so want holds enough to compare.
		KT_ASSERT_EQ(run_row(algo, sa.sa(), msg, len, 0, got, sizeof(got)), 0);
		KT_EXPECT_EQ(memcmp(got, want, sizeof(got)), 0);
	}
}

KTEST(AhAlgorithms, NoneAndTcpMd5ComputeNothing)
{
	// No key is set: init and loop must succeed for both rows without one.
	kt_sa sa;
	for (int alg : { 251, 252 }) {
		const struct ah_algorithm *algo = ah_algorithm_lookup(alg);
		uint8_t out[16];
		// The fill must survive result, which gets 16 bytes of room and must not write into it,
		// not even zeros.
		memset(out, 0x5a, sizeof(out));
		KT_ASSERT_EQ(run_row(algo, sa.sa(), reinterpret_cast<const uint8_t *>("data"), 4, 0, out, sizeof(out)), 0);
		for (uint8_t b : out)
			KT_EXPECT_EQ(b, 0x5a);
	}
}

KTEST(AhAlgorithms, KeyChecks)
{
	// mature returns 0 to accept and 1 to refuse, not an errno value. The two keyed rows accept
	// what their keymin does not suggest: 249 passes with 8 bits and also with no key at all.
	struct {
		int row;           // algorithm of the row whose check runs
		int key_alg;       // -1: no authentication key
		// Turned into bytes for the key record, so it must be a multiple of 8 and at most 512, the
		// size of the key buffer: 136 makes a 17-byte key.
		int bits;
		// IP protocol number: 51 is AH, 50 is ESP, 6 is TCP. It decides the result for rows 251
		// and 252: 251 passes with 50 and 252 with 6, and both are refused with 51.
		uint8_t proto;
		int want;
		// The line that must appear in the log, or null when the check must stay silent.
		const char *log;
	} cases[] = {
		{ 3, 3, 160, 51, 0, nullptr },
		{ 3, 3, 128, 51, 1, "ah_common_mature: invalid key length 128 for hmac-sha1.\n" },
		{ 2, 2, 136, 51, 1, "ah_common_mature: invalid key length 136 for hmac-md5.\n" },
		{ 7, 7, 512, 50, 0, nullptr },
		{ 7, 7, 256, 50, 1, "ah_common_mature: invalid key length 256 for hmac-sha2-512.\n" },
		{ 9, 9, 128, 51, 0, nullptr },
		{ 3, -1, 0, 51, 1, "ah_common_mature: no key is given.\n" },
		{ 3, 4, 160, 51, 1, "ah_common_mature: unsupported algorithm.\n" },
		// The check reads the key record's algorithm, not the row's.
		{ 3, 5, 160, 51, 1, "ah_common_mature: invalid key length 160 for hmac-sha2-256.\n" },
		{ 249, 249, 8, 51, 0, nullptr },
		{ 249, -1, 0, 51, 0, nullptr },
		{ 251, 251, 0, 51, 1, "ah_none_mature: protocol and algorithm mismatch.\n" },
		{ 251, 251, 0, 50, 0, nullptr },
		{ 252, 252, 80, 51, 1, "ah_none_mature: protocol and algorithm mismatch.\n" },
		{ 252, 252, 80, 6, 0, nullptr },
	};
	// Log lines reach the message buffer while the log device is open.
	int klog = kt_klog_open();
	for (auto &c : cases) {
		kt_sa sa;
		uint8_t key[64] = {};
		// With -1 the SA keeps no key record at all, which is a different case from a key of the
		// wrong length.
		if (c.key_alg >= 0)
			sa.auth_key((uint16_t)c.key_alg, key, (size_t)c.bits / 8);
		sa.e.sadbe_proto = c.proto;
		// Taken just before the check, so that kt_msgbuf_since returns what this case logged and
		// an earlier case's line cannot satisfy the search.
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(ah_algorithm_lookup(c.row)->mature(sa.sa()), c.want);
		char out[512];
		kt_msgbuf_since(seq, out, sizeof(out));
		if (c.log != nullptr)
			KT_EXPECT_NE(strstr(out, c.log), nullptr);
		else
			KT_EXPECT_EQ(strstr(out, "_mature"), nullptr);
	}
	// Below the debug level the lines are not written.
	int level = ipsec_debug_level;
	ipsec_debug_level = 2;
	kt_sa sa;
	u_int seq = msgbufp->write_seq;
	// The answer is still 1: the level silences the line but does not change the check.
	KT_EXPECT_EQ(ah_common_mature(sa.sa()), 1);
	char out[512];
	kt_msgbuf_since(seq, out, sizeof(out));
	KT_EXPECT_EQ(strstr(out, "no key is given"), nullptr);
	ipsec_debug_level = level;
	kt_klog_close(klog);
}

KTEST(AhAlgorithms, AuthPadStates)
{
	// The chaining states after one block of key ^ 0x36 and key ^ 0x5c.
	struct {
		// Algorithms 2 and 3 are the ones whose states are written, with 16 bytes for MD5 and 20
		// for SHA-1.
		int alg;
		const char *key, *ipad, *opad;
	} cases[] = {
		{ 2, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "038733be290c39ed65703e6f8d4c823e", "d82b3cf526ab9142e7acdd55451307db" },
		{ 3, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "064c662acc6ed1b06cfa9ab0042f137fcea570eb",
		    "d62acccc7e6a98b3df015b02d885c3e09bd184cb" },
	};
	for (auto &c : cases) {
		kt_sa sa;
		sa.auth_hex((uint16_t)c.alg, c.key);
		// The 24-byte buffers leave at least 4 bytes after a SHA-1 state, so ipad[n] can show
		// whether too much was written.
		uint8_t ipad[24], opad[24], wi[20], wo[20];
		memset(ipad, 0xee, sizeof(ipad));
		memset(opad, 0xee, sizeof(opad));
		// n is the state's length, 16 or 20, and bounds both comparisons, since ipad and opad have
		// the same size.
		size_t n = kt_unhex(c.ipad, wi);
		kt_unhex(c.opad, wo);
		// Takes the authentication key record, not the SA, so the algorithm must be read from the
		// record itself.
		ah_get_auth_pads(sa.sa()->sadbe_auth_key, ipad, opad);
		KT_EXPECT_EQ(memcmp(ipad, wi, n), 0);
		KT_EXPECT_EQ(memcmp(opad, wo, n), 0);
		KT_EXPECT_EQ(ipad[n], 0xee);
	}
	// Other algorithms write nothing.
	kt_sa sa;
	sa.auth_hex(5, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
	uint8_t ipad[20], opad[20];
	memset(ipad, 0xee, sizeof(ipad));
	memset(opad, 0xee, sizeof(opad));
	ah_get_auth_pads(sa.sa()->sadbe_auth_key, ipad, opad);
	for (int i = 0; i < 20; i++)
		KT_EXPECT_TRUE(ipad[i] == 0xee && opad[i] == 0xee);

	uint8_t b[6] = { 1, 2, 3, 4, 5, 6 };
	// Bytes are swapped within whole 4-byte words, and a rest shorter than a word stays: of six
	// bytes, 1 2 3 4 turn into 4 3 2 1 while 5 6 keep their place.
	ah_byte_reverse(b, sizeof(b));
	const uint8_t want[6] = { 4, 3, 2, 1, 5, 6 };
	KT_EXPECT_EQ(memcmp(b, want, sizeof(b)), 0);
}

namespace {

// IPv4 with a record-route and a router-alert option, AH with a 12-byte
// ICV, and 40 bytes of payload.
struct v4_packet {
	// The offsets work out to AH at 32, payload at 56 and a length of 96. The 24 bytes of AH are
	// 12 fixed ones and the 12-byte ICV.
	static constexpr int HLEN = 32, AH = HLEN, PAY = AH + 24, LEN = PAY + 40;
	uint8_t b[LEN + 24];
	int len = LEN;
	v4_packet()
	{
		memset(b, 0, sizeof(b));
		// 0x48 gives a header of 8 words, the 32 bytes of HLEN. TOS, DF, TTL and checksum are all
		// nonzero, so that zeroing them for the ICV makes a difference. The record route fills
		// offsets 20 to 26, the router alert 27 to 30, and the end of list is byte 31.
		const uint8_t hdr[HLEN] = { 0x48, 0x10, 0, LEN, 0x12, 0x34, 0x40, 0x00, 64, 51, 0xab, 0xcd, 192, 0, 2, 1,
			198, 51, 100, 7,
			// record route: 7, length 7, pointer 8, one recorded address
			7, 7, 8, 203, 0, 113, 9,
			// router alert
			0x94, 4, 0, 0,
			// end of list
			0 };
		memcpy(b, hdr, HLEN);
		// The length byte 4 counts 32-bit words less two: (4 + 2) * 4 = 24 bytes. The SPI is
		// 0x1001 and the sequence number 5.
		const uint8_t ah[12] = { 6, 4, 0, 0, 0, 0, 0x10, 0x01, 0, 0, 0, 5 };
		memcpy(b + AH, ah, sizeof(ah));
		memset(b + AH + 12, 0x77, 12); // the ICV as sent
		for (int i = PAY; i < LEN; i++)
			b[i] = (uint8_t)i;
	}
};

// Computes the ICV of len bytes as IPv4 or IPv6 and returns the routine's error. The key is fixed,
// so two results differ only through the packet, the algorithm or the settings. cuts are the
// offsets at which the chain is split, and room is the size told to the routine, which may be less
// than out really has.
int icv_of(const uint8_t *b, int len, uint8_t out[12], bool v6 = false, const int *cuts = nullptr, int ncuts = 0,
    size_t room = 12, int alg = 3)
{
	kt_sa sa;
	// The same 20-byte key goes to whatever algorithm is asked for; the key check is not run, so
	// its length need not suit the row.
	sa.auth_hex((uint16_t)alg, "0102030405060708090a0b0c0d0e0f1011121314");
	struct mbuf *m = kt_chain(b, len, cuts, ncuts);
	const struct ah_algorithm *algo = ah_algorithm_lookup(alg);
	int error = v6 ? ah6_calccksum(m, out, room, algo, sa.sa()) : ah4_calccksum(m, out, room, algo, sa.sa());
	// The packet is never changed.
	uint8_t after[512];
	kt_read(m, after, len);
	// -1000 replaces the routine's own result and matches neither success nor an expected errno,
	// so a modified packet fails the caller's check even when a refusal was expected.
	if (memcmp(after, b, (size_t)len) != 0)
		error = -1000;
	m_freem(m);
	return error;
}

} // namespace

KTEST(AhIcv, Ipv4CoversImmutableBytesOnly)
{
	v4_packet base;
	uint8_t ref[12];
	KT_ASSERT_EQ(icv_of(base.b, base.len, ref), 0);

	// What the ICV is: HMAC-SHA1-96 over the packet with TTL, checksum,
	// TOS, fragment field, the record-route option and the ICV zeroed.
	{
		// The expected value is built by hand with the zeroing done beforehand and the plain
		// digest run over all 96 bytes. The router alert is left in place, because it counts.
		v4_packet z;
		z.b[1] = 0;
		z.b[6] = z.b[7] = 0;
		z.b[8] = 0;
		z.b[10] = z.b[11] = 0;
		// The whole option goes to zero, type and length included, not just the recorded address:
		// 7 bytes from offset 20.
		memset(z.b + 20, 0, 7);
		memset(z.b + v4_packet::AH + 12, 0, 12);
		kt_sa sa;
		sa.auth_hex(3, "0102030405060708090a0b0c0d0e0f1011121314");
		uint8_t want[12];
		KT_ASSERT_EQ(run_row(ah_algorithm_lookup(3), sa.sa(), z.b, z.len, 0, want, sizeof(want)), 0);
		KT_EXPECT_EQ(memcmp(ref, want, 12), 0);
	}

	// Each row flips bits in one byte of a fresh packet; same says whether the ICV must stay equal
	// to ref. The flips keep the packet well formed, so every one must still return 0.
	struct {
		const char *what;
		int off;
		uint8_t xor_with;
		bool same;
	} cases[] = {
		{ "TTL", 8, 0x3f, true },
		{ "header checksum", 11, 0xff, true },
		{ "TOS", 1, 0xfc, true },
		{ "DF bit", 6, 0x40, true },
		{ "fragment offset", 7, 0x01, true },
		{ "recorded route address", 23, 0x55, true },
		{ "record-route pointer", 22, 0x04, true },
		{ "router alert value", 30, 0x01, false },
		{ "source address", 12, 0x01, false },
		{ "identification", 4, 0x01, false },
		{ "ICV field", v4_packet::AH + 12, 0xff, true },
		{ "last ICV byte", v4_packet::AH + 23, 0xff, true },
		{ "SPI", v4_packet::AH + 4, 0x01, false },
		{ "sequence number", v4_packet::AH + 11, 0x01, false },
		{ "payload", v4_packet::LEN - 1, 0x80, false },
	};
	for (auto &c : cases) {
		v4_packet p;
		p.b[c.off] ^= c.xor_with;
		uint8_t got[12];
		KT_ASSERT_EQ(icv_of(p.b, p.len, got), 0);
		if ((memcmp(got, ref, 12) == 0) != c.same)
			printf("changing the %s %s the ICV\n", c.what, c.same ? "changed" : "did not change");
		KT_EXPECT_EQ(memcmp(got, ref, 12) == 0, c.same);
	}

	// With the TOS byte covered, it counts.
	ip4_ah_cleartos = 0;
	v4_packet tos;
	tos.b[1] ^= 0xfc;
	uint8_t got[12];
	KT_EXPECT_EQ(icv_of(tos.b, tos.len, got), 0);
	KT_EXPECT_NE(memcmp(got, ref, 12), 0);
	ip4_ah_cleartos = 1;

	// The chain's shape does not matter: every split, also with an empty
	// mbuf at the split.
	for (int cut = 1; cut < base.len; cut++) {
		// Cuts at 1 to 95 fall inside the IP header, the options, the AH and its ICV, so the
		// zeroed fields also get split between two mbufs.
		int one[1] = { cut }, two[2] = { cut, cut };
		KT_ASSERT_EQ(icv_of(base.b, base.len, got, false, one, 1), 0);
		KT_EXPECT_EQ(memcmp(got, ref, 12), 0);
		KT_ASSERT_EQ(icv_of(base.b, base.len, got, false, two, 2), 0);
		KT_EXPECT_EQ(memcmp(got, ref, 12), 0);
	}
}

KTEST(AhIcv, Ipv4OnlyTheFirstAhIcvIsZeroed)
{
	// IPv4, AH, AH, payload.
	uint8_t b[20 + 24 + 24 + 16] = { 0x45, 0, 0, sizeof(b), 0, 1, 0, 0, 64, 51, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2 };
	// The first next-header value, 51, announces the second AH; 17 ends the chain with UDP.
	const uint8_t ah1[12] = { 51, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1 }, ah2[12] = { 17, 4, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1 };
	memcpy(b + 20, ah1, 12);
	memcpy(b + 44, ah2, 12);
	uint8_t ref[12], got[12];
	KT_ASSERT_EQ(icv_of(b, sizeof(b), ref), 0);
	// This flip stays in the packet for the next step. As it leaves the ICV equal to ref, the
	// difference found there comes from the second AH.
	b[20 + 12] ^= 0xff;
	KT_ASSERT_EQ(icv_of(b, sizeof(b), got), 0);
	KT_EXPECT_EQ(memcmp(got, ref, 12), 0);
	b[44 + 12] ^= 0xff;
	KT_ASSERT_EQ(icv_of(b, sizeof(b), got), 0);
	KT_EXPECT_NE(memcmp(got, ref, 12), 0);
}

KTEST(AhIcv, Ipv4RefusedPackets)
{
	// Worked lengths: option length 13 at offset 20 ends at 33, past the 32-byte header. AH length
	// 20 means (20 + 2) * 4 = 88 bytes, ending at 120 in a packet of 96. Header byte 0x4f claims
	// 60 bytes where 40 are present. Faults in the IP header give EINVAL, an AH that does not fit
	// gives EMSGSIZE.
	struct {
		const char *what;
		int off;         // -1: no change
		uint8_t val;
		int len;         // 0: the whole packet
		size_t room;
		int want;
		const char *log;
	} cases[] = {
		{ "room below the ICV", -1, 0, 0, 11, EINVAL, nullptr },
		{ "option length 1", 21, 1, 0, 12, EINVAL, "ah4_calccksum: invalid IP option (type=07 len=01)\n" },
		{ "option past the header", 21, 13, 0, 12, EINVAL, "ah4_calccksum: invalid IP option (type=07 len=0d)\n" },
		{ "length byte at the header's end", 31, 0x44, 0, 12, EINVAL, "ah4_calccksum: invalid IP option (type=44)\n" },
		{ "AH longer than the packet", v4_packet::AH + 1, 20, 0, 12, EMSGSIZE, nullptr },
		// Lengths read from the packet that reach beyond it.
		{ "header length beyond the packet", 0, 0x4f, 40, 12, EINVAL, nullptr },
		{ "AH fixed part cut short", -1, 0, v4_packet::AH + 6, 12, EMSGSIZE, nullptr },
		{ "header shorter than 20 bytes", -1, 0, 12, 12, EINVAL, nullptr },
	};
	int klog = kt_klog_open();
	for (auto &c : cases) {
		v4_packet p;
		if (c.off == 31) {
			// Options end with an option type in the last byte.
			p.b[27] = 1;
			p.b[28] = 1;
			p.b[29] = 1;
			p.b[30] = 1;
		}
		if (c.off >= 0)
			p.b[c.off] = c.val;
		u_int seq = msgbufp->write_seq;
		uint8_t got[12];
		// A shorter len cuts the chain, while the header's total length still says 96; the routine
		// has to go by the bytes that are there.
		int error = icv_of(p.b, c.len != 0 ? c.len : p.len, got, false, nullptr, 0, c.room);
		if (error != c.want)
			printf("%s: %d\n", c.what, error);
		KT_EXPECT_EQ(error, c.want);
		if (c.log != nullptr) {
			char out[512];
			kt_msgbuf_since(seq, out, sizeof(out));
			KT_EXPECT_NE(strstr(out, c.log), nullptr);
		}
	}
	kt_klog_close(klog);
	// A chain without a packet header.
	kt_sa sa;
	sa.auth_hex(3, "0102030405060708090a0b0c0d0e0f1011121314");
	// m_get, unlike m_gethdr, gives an mbuf without a packet header. Its length is set to 20 so
	// that the IPv4 call is not refused merely for an empty mbuf.
	struct mbuf *m = m_get(M_NOWAIT, MT_DATA);
	m->m_len = 20;
	uint8_t got[12];
	KT_EXPECT_EQ(ah4_calccksum(m, got, sizeof(got), ah_algorithm_lookup(3), sa.sa()), EINVAL);
	KT_EXPECT_EQ(ah6_calccksum(m, got, sizeof(got), ah_algorithm_lookup(3), sa.sa()), EINVAL);
	m_freem(m);
}

namespace {

// IPv6 from a link-local source, destination options with one option that
// may change en route (0x3e) and one that may not (0x1e), AH, 16 bytes of
// payload.
struct v6_packet {
	// The offsets work out to options at 40, AH at 56, payload at 80 and a length of 96.
	static constexpr int DST = 40, AH = DST + 16, PAY = AH + 24, LEN = PAY + 16;
	uint8_t b[LEN];
	int len = LEN;
	v6_packet()
	{
		memset(b, 0, sizeof(b));
		// Version 6, traffic class 0xba and flow label 0x12345 share these four bytes; the low
		// half of the first one already belongs to the class.
		b[0] = 0x6b;
		b[1] = 0xa1;
		b[2] = 0x23;
		b[3] = 0x45;
		// The payload length leaves out the 40-byte IPv6 header: 96 - 40 = 56.
		b[5] = LEN - 40;
		b[6] = 60;
		b[7] = 64;
		b[8] = 0xfe;
		b[9] = 0x80;
		b[23] = 1;
		const uint8_t dst[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 };
		memcpy(b + 24, dst, 16);
		// Next header 51, then length 1 for (1 + 1) * 8 = 16 bytes. Bit 0x20 of an option type
		// says that its data may change en route: it is set in 0x3e and clear in 0x1e. An empty
		// PadN, 1 0, fills the last two bytes.
		const uint8_t opts[16] = { 51, 1, 0x3e, 4, 1, 2, 3, 4, 0x1e, 4, 5, 6, 7, 8, 1, 0 };
		memcpy(b + DST, opts, 16);
		const uint8_t ah[12] = { 59, 4, 0, 0, 0, 0, 0x10, 0x01, 0, 0, 0, 9 };
		memcpy(b + AH, ah, 12);
		memset(b + AH + 12, 0x77, 12);
		for (int i = PAY; i < LEN; i++)
			b[i] = (uint8_t)i;
	}
};

} // namespace

KTEST(AhIcv, Ipv6CoversImmutableBytesOnly)
{
	v6_packet base;
	uint8_t ref[12];
	KT_ASSERT_EQ(icv_of(base.b, base.len, ref, true), 0);
	// The traffic class flip of 0x0f leaves the version in the upper half alone. Byte 11 is the
	// fourth of the link-local source address, where the kernel keeps a zone number that must not
	// reach the ICV. A payload length changed from 56 to 57 is still digested, not refused.
	struct {
		const char *what;
		int off;
		uint8_t xor_with;
		bool same;
	} cases[] = {
		{ "traffic class", 0, 0x0f, true },
		{ "flow label", 2, 0xff, true },
		{ "hop limit", 7, 0xff, true },
		{ "embedded scope zone", 11, 0x05, true },
		{ "source address", 23, 0x02, false },
		{ "payload length", 5, 0x01, false },
		{ "changing option's data", v6_packet::DST + 5, 0xff, true },
		{ "fixed option's data", v6_packet::DST + 11, 0xff, false },
		{ "ICV field", v6_packet::AH + 14, 0xff, true },
		{ "SPI", v6_packet::AH + 7, 0x01, false },
		{ "payload", v6_packet::LEN - 1, 0x01, false },
	};
	for (auto &c : cases) {
		v6_packet p;
		p.b[c.off] ^= c.xor_with;
		uint8_t got[12];
		KT_ASSERT_EQ(icv_of(p.b, p.len, got, true), 0);
		if ((memcmp(got, ref, 12) == 0) != c.same)
			printf("changing the %s %s the ICV\n", c.what, c.same ? "changed" : "did not change");
		KT_EXPECT_EQ(memcmp(got, ref, 12) == 0, c.same);
	}
	for (int cut = 1; cut < base.len; cut++) {
		// The repeated offset puts an empty mbuf at each split.
		int two[2] = { cut, cut };
		uint8_t got[12];
		KT_ASSERT_EQ(icv_of(base.b, base.len, got, true, two, 2), 0);
		KT_EXPECT_EQ(memcmp(got, ref, 12), 0);
	}
}

KTEST(AhIcv, Ipv6InnerPacketIsCoveredAsItStands)
{
	// Tunnel mode: IPv6, AH, IPv6, payload; the inner hop limit counts.
	uint8_t b[40 + 24 + 40 + 8] = {};
	b[0] = 0x60;
	b[5] = sizeof(b) - 40;
	b[6] = 51;
	b[7] = 64;
	b[8] = 0x20;
	b[9] = 0x01;
	b[24] = 0x20;
	b[25] = 0x01;
	const uint8_t ah[12] = { 41, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1 };
	memcpy(b + 40, ah, 12);
	// The inner header begins at 40 + 24 = 64. Its fields are the kind that is neutralised in the
	// outer header, but behind the AH they are payload.
	b[64] = 0x60;
	b[64 + 6] = 59;
	b[64 + 7] = 64;
	uint8_t ref[12], got[12];
	KT_ASSERT_EQ(icv_of(b, sizeof(b), ref, true), 0);
	b[64 + 7] = 63;
	KT_ASSERT_EQ(icv_of(b, sizeof(b), got, true), 0);
	KT_EXPECT_NE(memcmp(got, ref, 12), 0);
}

KTEST(AhIcv, Ipv6RefusedPackets)
{
	// Option length 9 at offset 8 of its header ends at 8 + 2 + 9 = 19, past 16. Options length 9
	// means (9 + 1) * 8 = 80 bytes, ending at 120 of 96. AH length 9 means (9 + 2) * 4 = 44 bytes,
	// ending at 100.
	struct {
		const char *what;
		int off;
		uint8_t val;
		int len;
		size_t room;
		int want;
	} cases[] = {
		{ "room below the ICV", -1, 0, 0, 11, EINVAL },
		{ "option running past its header", v6_packet::DST + 9, 9, 0, 12, EINVAL },
		{ "option head at the header's end", v6_packet::DST + 15, 0x1e, 0, 12, EINVAL },
		{ "options header beyond the packet", v6_packet::DST + 1, 9, 0, 12, EINVAL },
		{ "packet shorter than the IPv6 header", -1, 0, 30, 12, EINVAL },
		{ "AH longer than the packet", v6_packet::AH + 1, 9, 0, 12, EMSGSIZE },
		{ "AH fixed part cut short", -1, 0, v6_packet::AH + 4, 12, EMSGSIZE },
	};
	for (auto &c : cases) {
		v6_packet p;
		// The header normally ends in a two-byte PadN. With a Pad1 in byte 14, the walk reaches
		// byte 15 as an option of its own, whose length byte would lie outside.
		if (c.off == v6_packet::DST + 15)
			p.b[v6_packet::DST + 14] = 0; // a Pad1 before the last byte
		if (c.off >= 0)
			p.b[c.off] = c.val;
		uint8_t got[12];
		int error = icv_of(p.b, c.len != 0 ? c.len : p.len, got, true, nullptr, 0, c.room);
		if (error != c.want)
			printf("%s: %d\n", c.what, error);
		KT_EXPECT_EQ(error, c.want);
	}
}

KTEST(AhIcv, KeyedRowsAndNone)
{
	// Every row yields its sumsiz bytes; the none row yields nothing and
	// needs no room.
	v4_packet p;
	// The values themselves are checked by DigestVectors; here two runs must agree, which shows
	// that nothing uninitialised enters the ICV. With 11 bytes of room each of these rows refuses,
	// as its sumsiz is 12.
	for (int alg : { 2, 249, 250, 5, 6, 7, 8, 9 }) {
		uint8_t got[12], again[12];
		KT_EXPECT_EQ(icv_of(p.b, p.len, got, false, nullptr, 0, 12, alg), 0);
		KT_EXPECT_EQ(icv_of(p.b, p.len, again, false, nullptr, 0, 12, alg), 0);
		KT_EXPECT_EQ(memcmp(got, again, 12), 0);
		KT_EXPECT_EQ(icv_of(p.b, p.len, got, false, nullptr, 0, 11, alg), EINVAL);
	}
	uint8_t none[1];
	KT_EXPECT_EQ(icv_of(p.b, p.len, none, false, nullptr, 0, 0, 251), 0);
}
