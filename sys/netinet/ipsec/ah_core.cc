// The authentication algorithm table and its computations (HMAC over five
// digests, the keyed digests, AES-XCBC-MAC), the ICV of IPv4 and IPv6
// packets with their mutable fields zeroed, and the HMAC chaining states
// for engines that continue an HMAC from precomputed pads.
#include "sys/netinet/ipsec/ah.h"

#include "sys/crypto/crypto.h"
#include "sys/net/ipsec_sadb.h"
#include "sys/netinet/in.h"
#include "sys/netinet/ip.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Turns an SA and a packet, or any run of bytes, into an authentication value. A caller finds a
// table row by its PF_KEY number, has the row's mature hook vet the SA, then runs init, any number
// of loop calls and one result, in that order, because init allocates the context that loop
// advances and result frees. The digest rows are thin wrappers that pass a digest descriptor to
// shared HMAC or keyed-digest helpers, while AES-XCBC-MAC keeps its own block buffer. The IPv4 and
// IPv6 routines walk a packet header by header, feeding altered copies of headers that change in
// transit and the mbuf bytes themselves for the rest, and both end in ah_finish.
int ip4_ah_cleartos = 1;
// Both settings are read for each packet, so a change takes effect at once. The two ends of an SA
// have to treat these fields alike, or their ICVs differ. With the default mask of 0 the whole
// fragment field, DF included, is fed as zero.
int ip4_ah_offsetmask = 0;

SYSCTL_DECL(_net_inet_ipsec);
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, ah_cleartos, CTLFLAG_RW, &ip4_ah_cleartos, 0,
    "Leave the TOS byte out of the IPv4 AH checksum");
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, ah_offsetmask, CTLFLAG_RW, &ip4_ah_offsetmask, 0,
    "Bits of the IPv4 fragment field covered by the AH checksum");

namespace {

constexpr int HMAC_PAD = 64;

// A missing SA or key yields a null pointer with length 0, so callers test the length before they
// touch the key. A bit count that is not a multiple of 8 is rounded down to whole bytes.
const uint8_t *auth_key(const struct ipsec_sadb_entry *sav, size_t *len)
{
	const struct ipsec_sadb_key *k = sav != nullptr ? sav->sadbe_auth_key : nullptr;
	*len = k != nullptr ? k->sadbk_bits / 8 : 0;
	return k != nullptr ? k->sadbk_key : nullptr;
}

// The digests of the crypto library behind one interface.
union digest_ctx {
	struct md5_ctxt md5;
	struct sha1_ctxt sha1;
	struct sha256_ctx sha256;
	struct sha384_ctx sha384;
	struct sha512_ctx sha512;
	struct rmd160_ctx rmd160;
};

// The function pointers take the union so that the HMAC and keyed helpers can be written once. The
// final hook writes outlen bytes, so its output buffer must be at least that long.
struct digest {
	size_t outlen;
	void (*init)(union digest_ctx *);
	void (*update)(union digest_ctx *, const uint8_t *, size_t);
	void (*final)(uint8_t *, union digest_ctx *);
};

const struct digest d_md5 = { MD5_RESULTLEN, [](union digest_ctx *c) { MD5Init(&c->md5); },
	[](union digest_ctx *c, const uint8_t *p, size_t n) { MD5Update(&c->md5, p, n); },
	[](uint8_t *o, union digest_ctx *c) { MD5Final(o, &c->md5); } };
const struct digest d_sha1 = { SHA1_RESULTLEN, [](union digest_ctx *c) { sha1_init(&c->sha1); },
	[](union digest_ctx *c, const uint8_t *p, size_t n) { sha1_loop(&c->sha1, p, n); },
	[](uint8_t *o, union digest_ctx *c) { sha1_result(&c->sha1, o); } };
const struct digest d_sha256 = { SHA256_RESULTLEN, [](union digest_ctx *c) { SHA256_Init(&c->sha256); },
	[](union digest_ctx *c, const uint8_t *p, size_t n) { SHA256_Update(&c->sha256, p, n); },
	[](uint8_t *o, union digest_ctx *c) { SHA256_Final(o, &c->sha256); } };
const struct digest d_sha384 = { SHA384_RESULTLEN, [](union digest_ctx *c) { SHA384_Init(&c->sha384); },
	[](union digest_ctx *c, const uint8_t *p, size_t n) { SHA384_Update(&c->sha384, p, n); },
	[](uint8_t *o, union digest_ctx *c) { SHA384_Final(o, &c->sha384); } };
const struct digest d_sha512 = { SHA512_RESULTLEN, [](union digest_ctx *c) { SHA512_Init(&c->sha512); },
	[](union digest_ctx *c, const uint8_t *p, size_t n) { SHA512_Update(&c->sha512, p, n); },
	[](uint8_t *o, union digest_ctx *c) { SHA512_Final(o, &c->sha512); } };
const struct digest d_rmd160 = { RMD160_RESULTLEN, [](union digest_ctx *c) { RMD160Init(&c->rmd160); },
	[](union digest_ctx *c, const uint8_t *p, size_t n) { RMD160Update(&c->rmd160, p, n); },
	[](uint8_t *o, union digest_ctx *c) { RMD160Final(o, &c->rmd160); } };

// HMAC (RFC 2104) with 64-byte pads for every digest, SHA-384 and SHA-512
// included.
struct hmac_ctx {
	uint8_t ipad[HMAC_PAD];
	uint8_t opad[HMAC_PAD];
	union digest_ctx d;
};

// Expands a key into the two 64-byte blocks that start the inner and outer hashes. Shared by
// hmac_init and ah_get_auth_pads, which keeps their pads identical for the same key bytes and
// digest.
void hmac_pads(const struct digest *dg, const uint8_t *key, size_t keylen, uint8_t ipad[HMAC_PAD],
    uint8_t opad[HMAC_PAD])
{
	uint8_t sum[SHA512_RESULTLEN];
	// Only a key longer than 64 bytes is hashed first; one of exactly 64 is used as it stands. The
	// largest digest here is 64 bytes, so the replacement key still fits the pads.
	if (keylen > HMAC_PAD) {
		union digest_ctx c;
		dg->init(&c);
		dg->update(&c, key, keylen);
		dg->final(sum, &c);
		memset(&c, 0, sizeof(c));
		key = sum;
		keylen = dg->outlen;
	}
	memset(ipad, 0, HMAC_PAD);
	memset(opad, 0, HMAC_PAD);
	if (keylen > 0)
		memcpy(ipad, key, keylen);
	if (keylen > 0)
		memcpy(opad, key, keylen);
	for (int i = 0; i < HMAC_PAD; i++) {
		ipad[i] ^= 0x36;
		opad[i] ^= 0x5c;
	}
	// The key pointer may refer to sum after a long key was hashed, so this clearing has to come
	// after both copies.
	memset(sum, 0, sizeof(sum));
}

// The key is read only here, and the context then holds all that the loop and result steps need. A
// failed allocation leaves ctx null, so there is nothing for the caller to release.
int hmac_init(struct ah_algorithm_state *state, struct ipsec_sadb_entry *sav, const struct digest *dg)
{
	state->sav = sav;
	auto *c = static_cast<struct hmac_ctx *>(malloc(sizeof(struct hmac_ctx), M_TEMP, M_NOWAIT | M_ZERO));
	state->ctx = c;
	if (c == nullptr)
		return ENOBUFS;
	size_t keylen;
	const uint8_t *key = auth_key(sav, &keylen);
	hmac_pads(dg, key, keylen, c->ipad, c->opad);
	dg->init(&c->d);
	// The inner hash begins with the ipad block. The opad block stays in the context until
	// hmac_result starts the outer hash.
	dg->update(&c->d, c->ipad, HMAC_PAD);
	return 0;
}

void hmac_loop(struct ah_algorithm_state *state, const uint8_t *p, size_t n, const struct digest *dg)
{
	dg->update(&static_cast<struct hmac_ctx *>(state->ctx)->d, p, n);
}

// Clears the whole context, which holds key-derived state, before freeing it. size must be the
// size that was allocated. The null ctx makes a later loop or result call panic in CTX_CHECK
// instead of using freed memory.
void release(struct ah_algorithm_state *state, size_t size)
{
	memset(state->ctx, 0, size);
	free(state->ctx, M_TEMP);
	state->ctx = nullptr;
}

void hmac_result(struct ah_algorithm_state *state, uint8_t *out, size_t n, const struct digest *dg)
{
	auto *c = static_cast<struct hmac_ctx *>(state->ctx);
	uint8_t sum[SHA512_RESULTLEN];
	dg->final(sum, &c->d);
	// The inner digest now sits in sum, so the same digest context can be restarted for the outer
	// hash over opad and that digest.
	dg->init(&c->d);
	dg->update(&c->d, c->opad, HMAC_PAD);
	dg->update(&c->d, sum, dg->outlen);
	dg->final(sum, &c->d);
	// Truncates to the caller's length, but never reads past the digest: asked for 16 bytes,
	// HMAC-SHA1 gives the first 16 of its 20.
	memcpy(out, sum, n < dg->outlen ? n : dg->outlen);
	memset(sum, 0, sizeof(sum));
	release(state, sizeof(*c));
}

// Keyed digests: digest(key, fill to a 64-byte boundary, data, key). The
// fill's length field is little-endian for SHA-1 too.
int keyed_init(struct ah_algorithm_state *state, struct ipsec_sadb_entry *sav, const struct digest *dg)
{
	state->sav = sav;
	auto *c = static_cast<union digest_ctx *>(malloc(sizeof(union digest_ctx), M_TEMP, M_NOWAIT | M_ZERO));
	state->ctx = c;
	if (c == nullptr)
		return ENOBUFS;
	size_t keylen;
	const uint8_t *key = auth_key(sav, &keylen);
	dg->init(c);
	if (keylen > 0)
		dg->update(c, key, keylen);
	uint8_t fill[HMAC_PAD + 8] = {};
	// Picks the zeros so that key, 0x80 byte, zeros and 8-byte length end on a block boundary. A
	// 16-byte key gives (16 + 9) % 64 = 25, so 39 zeros, and 16 + 1 + 39 + 8 = 64. At most 63
	// zeros are needed, which is why fill has 72 bytes.
	size_t zeros = (HMAC_PAD - (keylen + 9) % HMAC_PAD) % HMAC_PAD;
	fill[0] = 0x80;
	// Only the low four bytes of the 8-byte length field are written; the upper four keep their
	// zero from the initialiser. The value is in bits, so a 16-byte key is recorded as 128.
	le32enc(fill + 1 + zeros, (uint32_t)(keylen * 8));
	dg->update(c, fill, 1 + zeros + 8);
	return 0;
}

void keyed_result(struct ah_algorithm_state *state, uint8_t *out, size_t n, const struct digest *dg)
{
	auto *c = static_cast<union digest_ctx *>(state->ctx);
	size_t keylen;
	// The trailing key is fetched from the SA again, not from the context. The SA and its key must
	// therefore stay in place and unchanged from init until this call.
	const uint8_t *key = auth_key(state->sav, &keylen);
	if (keylen > 0)
		dg->update(c, key, keylen);
	// Sized for SHA-1, the longer of the two digests used in keyed rows. A row with a longer
	// digest would need a larger buffer here.
	uint8_t sum[SHA1_RESULTLEN];
	dg->final(sum, c);
	memcpy(out, sum, n < dg->outlen ? n : dg->outlen);
	memset(sum, 0, sizeof(sum));
	release(state, sizeof(*c));
}

// AES-XCBC-MAC (RFC 3566): the last block, full or not, is always held
// back for the K2 or K3 step.
struct xcbc_ctx {
	struct rijndael_key k1;
	uint8_t k2[16];
	uint8_t k3[16];
	uint8_t e[16];
	uint8_t buf[16];
	size_t buflen;
};

// One CBC step: the block is XORed with the running value e, and the result is encrypted under K1
// back into e.
void xcbc_fold(struct xcbc_ctx *c, const uint8_t *block)
{
	uint8_t x[16];
	for (int i = 0; i < 16; i++)
		x[i] = (uint8_t)(c->e[i] ^ block[i]);
	rijndaelEncrypt(&c->k1, x, c->e);
}

} // namespace

// An init call needs only the state, since it creates the context. The argument must be a string
// literal because it is joined to the message at compile time.
#define STATE_CHECK(fn)                                                                                    \
	if (state == nullptr)                                                                              \
		panic(fn ": what?");
// Loop and result also need a live context, so a call before a successful init, or after result
// has released it, panics.
#define CTX_CHECK(fn)                                                                                      \
	if (state == nullptr || state->ctx == nullptr)                                                     \
		panic(fn ": what?");

// Generates the three entry points of a table row, so the function names must match the
// declarations in the header. The digest descriptor is fixed at compile time and is not stored in
// the state.
#define HMAC_ROW(alg, dg)                                                                                  \
	int ah_##alg##_init(struct ah_algorithm_state *state, struct ipsec_sadb_entry *sav)                \
	{                                                                                                  \
		STATE_CHECK("ah_" #alg "_init");                                                           \
		return hmac_init(state, sav, &dg);                                                         \
	}                                                                                                  \
	void ah_##alg##_loop(struct ah_algorithm_state *state, const uint8_t *addr, size_t len)            \
	{                                                                                                  \
		CTX_CHECK("ah_" #alg "_loop");                                                             \
		hmac_loop(state, addr, len, &dg);                                                          \
	}                                                                                                  \
	void ah_##alg##_result(struct ah_algorithm_state *state, uint8_t *addr, size_t len)                \
	{                                                                                                  \
		CTX_CHECK("ah_" #alg "_result");                                                           \
		hmac_result(state, addr, len, &dg);                                                        \
	}
HMAC_ROW(hmac_md5, d_md5)
HMAC_ROW(hmac_sha1, d_sha1)
HMAC_ROW(hmac_sha2_256, d_sha256)
HMAC_ROW(hmac_sha2_384, d_sha384)
HMAC_ROW(hmac_sha2_512, d_sha512)
HMAC_ROW(hmac_ripemd160, d_rmd160)
#undef HMAC_ROW

#define KEYED_ROW(alg, dg)                                                                                 \
	int ah_##alg##_init(struct ah_algorithm_state *state, struct ipsec_sadb_entry *sav)                \
	{                                                                                                  \
		STATE_CHECK("ah_" #alg "_init");                                                           \
		return keyed_init(state, sav, &dg);                                                        \
	}                                                                                                  \
	void ah_##alg##_loop(struct ah_algorithm_state *state, const uint8_t *addr, size_t len)            \
	{                                                                                                  \
		CTX_CHECK("ah_" #alg "_loop");                                                             \
		dg.update(static_cast<union digest_ctx *>(state->ctx), addr, len);                         \
	}                                                                                                  \
	void ah_##alg##_result(struct ah_algorithm_state *state, uint8_t *addr, size_t len)                \
	{                                                                                                  \
		CTX_CHECK("ah_" #alg "_result");                                                           \
		keyed_result(state, addr, len, &dg);                                                       \
	}
KEYED_ROW(keyed_md5, d_md5)
KEYED_ROW(keyed_sha1, d_sha1)
#undef KEYED_ROW

int ah_none_init(struct ah_algorithm_state *state, struct ipsec_sadb_entry *sav)
{
	// This algorithm never has a context, so its three functions check the state alone; CTX_CHECK
	// would panic on each loop and result call.
	STATE_CHECK("ah_none_init");
	state->sav = sav;
	state->ctx = nullptr;
	return 0;
}

void ah_none_loop(struct ah_algorithm_state *state, const uint8_t *, size_t)
{
	STATE_CHECK("ah_none_loop");
}

void ah_none_result(struct ah_algorithm_state *state, uint8_t *, size_t)
{
	STATE_CHECK("ah_none_result");
}

int ah_aes_xcbc_mac_init(struct ah_algorithm_state *state, struct ipsec_sadb_entry *sav)
{
	STATE_CHECK("ah_aes_xcbc_mac_init");
	state->sav = sav;
	// M_ZERO matters beyond tidiness: the CBC chain must start from an all-zero e, and buflen must
	// start at 0.
	auto *c = static_cast<struct xcbc_ctx *>(malloc(sizeof(struct xcbc_ctx), M_TEMP, M_NOWAIT | M_ZERO));
	state->ctx = c;
	if (c == nullptr)
		return ENOBUFS;
	size_t keylen;
	const uint8_t *key = auth_key(sav, &keylen);
	uint8_t k[16] = {}, k1[16];
	// A key shorter than 16 bytes is padded with zeros and a longer one is cut to 16, since the
	// cipher is set up for 128 bits.
	memcpy(k, key, keylen < 16 ? keylen : 16);
	struct rijndael_key r;
	int ok = rijndaelKeySetupEnc(&r, k, 128) != 0;
	if (ok) {
		uint8_t cst[16];
		// The three subkeys are encryptions of blocks filled with 0x01, 0x02 and 0x03 under the
		// SA's key. K1 is kept only as an expanded cipher key, K2 and K3 as raw blocks to XOR into
		// the last block.
		memset(cst, 0x01, 16);
		rijndaelEncrypt(&r, cst, k1);
		memset(cst, 0x02, 16);
		rijndaelEncrypt(&r, cst, c->k2);
		memset(cst, 0x03, 16);
		rijndaelEncrypt(&r, cst, c->k3);
		ok = rijndaelKeySetupEnc(&c->k1, k1, 128) != 0;
	}
	memset(&r, 0, sizeof(r));
	memset(k, 0, sizeof(k));
	memset(k1, 0, sizeof(k1));
	// The context is released here because callers do not run result after a failed init. This
	// failure is -1, not an errno value, and ah4_calccksum and ah6_calccksum pass it on unchanged.
	if (!ok) {
		release(state, sizeof(*c));
		return -1;
	}
	return 0;
}

void ah_aes_xcbc_mac_loop(struct ah_algorithm_state *state, const uint8_t *addr, size_t len)
{
	CTX_CHECK("ah_aes_xcbc_mac_loop");
	auto *c = static_cast<struct xcbc_ctx *>(state->ctx);
	while (len > 0) {
		// A full buffer is folded only once more data is known to follow. After 32 bytes one block
		// is folded and the second waits with buflen 16; after 40 bytes two are folded and 8 bytes
		// wait.
		if (c->buflen == 16) {
			xcbc_fold(c, c->buf);
			c->buflen = 0;
		}
		size_t take = 16 - c->buflen < len ? 16 - c->buflen : len;
		memcpy(c->buf + c->buflen, addr, take);
		c->buflen += take;
		addr += take;
		len -= take;
	}
}

void ah_aes_xcbc_mac_result(struct ah_algorithm_state *state, uint8_t *addr, size_t len)
{
	CTX_CHECK("ah_aes_xcbc_mac_result");
	auto *c = static_cast<struct xcbc_ctx *>(state->ctx);
	const uint8_t *k = c->k2;
	// A partial last block is padded with 0x80 and zeros and uses K3, while a full one uses K2
	// unpadded. An empty message arrives here with buflen 0 and becomes a single padding block.
	if (c->buflen < 16) {
		c->buf[c->buflen] = 0x80;
		memset(c->buf + c->buflen + 1, 0, 16 - c->buflen - 1);
		k = c->k3;
	}
	for (int i = 0; i < 16; i++)
		c->buf[i] ^= k[i];
	xcbc_fold(c, c->buf);
	memcpy(addr, c->e, len < 16 ? len : 16);
	release(state, sizeof(*c));
}

#undef STATE_CHECK
#undef CTX_CHECK

int ah_sumsiz_1216(struct ipsec_sadb_entry *sav) { return sav == nullptr ? -1 : 12; }

int ah_sumsiz_zero(struct ipsec_sadb_entry *sav)
{
	if (sav == nullptr)
		panic("ah_sumsiz_zero: null pointer is passed");
	return 0;
}

// Returns 0 when the SA's key suits its algorithm and 1, not an errno, otherwise. The limits are
// in bits and inclusive, so hmac-sha1, with 160 for both, accepts exactly 20 bytes of key.
int ah_common_mature(struct ipsec_sadb_entry *sav)
{
	const struct ipsec_sadb_key *k = sav != nullptr ? sav->sadbe_auth_key : nullptr;
	if (k == nullptr) {
		ipsec_log(LOG_ERR, "ah_common_mature: no key is given.\n");
		return 1;
	}
	const struct ah_algorithm *algo = ah_algorithm_lookup(k->sadbk_alg);
	if (algo == nullptr) {
		ipsec_log(LOG_ERR, "ah_common_mature: unsupported algorithm.\n");
		return 1;
	}
	if (k->sadbk_bits < algo->keymin || k->sadbk_bits > algo->keymax) {
		ipsec_log(LOG_ERR, "ah_common_mature: invalid key length %d for %s.\n", k->sadbk_bits, algo->name);
		return 1;
	}
	return 0;
}

int ah_keyed_md5_mature(struct ipsec_sadb_entry *) { return 0; }

// Refuses an AH SA, for which an empty ICV would authenticate nothing. SAs of other protocols
// pass, with or without a key.
int ah_none_mature(struct ipsec_sadb_entry *sav)
{
	if (sav != nullptr && sav->sadbe_proto == IPPROTO_AH) {
		ipsec_log(LOG_ERR, "ah_none_mature: protocol and algorithm mismatch.\n");
		return 1;
	}
	return 0;
}

// Row order is tied to ah_algorithm_numbers, so a row added, removed or moved here needs the same
// change there. The row index is not the PF_KEY number: number 2 is hmac-md5 in row 0, while row 2
// is keyed-md5, number 249.
const struct ah_algorithm ah_algorithms[AH_ALGORITHMS] = {
	{ ah_sumsiz_1216, ah_common_mature, 128, 128, "hmac-md5", ah_hmac_md5_init, ah_hmac_md5_loop,
	    ah_hmac_md5_result },
	{ ah_sumsiz_1216, ah_common_mature, 160, 160, "hmac-sha1", ah_hmac_sha1_init, ah_hmac_sha1_loop,
	    ah_hmac_sha1_result },
	{ ah_sumsiz_1216, ah_keyed_md5_mature, 128, 128, "keyed-md5", ah_keyed_md5_init, ah_keyed_md5_loop,
	    ah_keyed_md5_result },
	{ ah_sumsiz_1216, ah_common_mature, 160, 160, "keyed-sha1", ah_keyed_sha1_init, ah_keyed_sha1_loop,
	    ah_keyed_sha1_result },
	{ ah_sumsiz_zero, ah_none_mature, 0, 2048, "none", ah_none_init, ah_none_loop, ah_none_result },
	{ ah_sumsiz_1216, ah_common_mature, 256, 256, "hmac-sha2-256", ah_hmac_sha2_256_init, ah_hmac_sha2_256_loop,
	    ah_hmac_sha2_256_result },
	{ ah_sumsiz_1216, ah_common_mature, 384, 384, "hmac-sha2-384", ah_hmac_sha2_384_init, ah_hmac_sha2_384_loop,
	    ah_hmac_sha2_384_result },
	{ ah_sumsiz_1216, ah_common_mature, 512, 512, "hmac-sha2-512", ah_hmac_sha2_512_init, ah_hmac_sha2_512_loop,
	    ah_hmac_sha2_512_result },
	{ ah_sumsiz_1216, ah_common_mature, 160, 160, "hmac-ripemd160", ah_hmac_ripemd160_init,
	    ah_hmac_ripemd160_loop, ah_hmac_ripemd160_result },
	{ ah_sumsiz_1216, ah_common_mature, 128, 128, "aes-xcbc-mac", ah_aes_xcbc_mac_init, ah_aes_xcbc_mac_loop,
	    ah_aes_xcbc_mac_result },
	{ ah_sumsiz_1216, ah_none_mature, 1, 80, "TCP-MD5", ah_none_init, ah_none_loop, ah_none_result },
};

namespace {
// The PF_KEY number of each row, in the table's order.
constexpr int ah_algorithm_numbers[AH_ALGORITHMS] = { 2, 3, 249, 250, 251, 5, 6, 7, 8, 9, 252 };
} // namespace

// Maps a PF_KEY number to its row by a linear search, for example 249 to row 2. Unknown numbers
// give null, which callers must test before using the row.
const struct ah_algorithm *ah_algorithm_lookup(int idx)
{
	for (int i = 0; i < AH_ALGORITHMS; i++)
		if (ah_algorithm_numbers[i] == idx)
			return &ah_algorithms[i];
	return nullptr;
}

// Feeds len bytes starting at off to the algorithm, one loop call per mbuf, without copying or
// changing the chain. How the bytes are split does not affect the digest, as every algorithm
// buffers partial blocks itself.
void ah_update_mbuf(struct mbuf *m, int off, int len, const struct ah_algorithm *algo,
    struct ah_algorithm_state *algos)
{
	if (off + len <= m->m_len) {
		algo->loop(algos, mtod(m, const uint8_t *) + off, (size_t)len);
		return;
	}
	struct mbuf *n = m;
	for (; n != nullptr; n = n->m_next) {
		// Leaves off relative to the mbuf that holds the first byte. With mbufs of 20 and 100
		// bytes and off 30, the first is skipped and off becomes 10 in the second; empty mbufs are
		// skipped too.
		if (off < n->m_len)
			break;
		off -= n->m_len;
	}
	if (n == nullptr)
		panic("ah_update_mbuf: wrong offset specified");
	for (; n != nullptr && len > 0; n = n->m_next) {
		if (n->m_len == 0)
			continue;
		int l = n->m_len - off < len ? n->m_len - off : len;
		algo->loop(algos, mtod(n, const uint8_t *) + off, (size_t)l);
		len -= l;
		// Only the first mbuf is entered part-way; the later ones are read from their start.
		off = 0;
	}
}

namespace {

// The first AH header with its ICV zeroed. The caller has checked that the
// whole header lies in the packet.
int feed_first_ah(struct mbuf *m, int off, int totlen, int sumsiz, const struct ah_algorithm *algo,
    struct ah_algorithm_state *st)
{
	// Works on a flat copy because the header may span mbufs and the packet itself must keep its
	// received ICV.
	auto *h = static_cast<uint8_t *>(malloc((size_t)totlen, M_TEMP, M_NOWAIT));
	if (h == nullptr)
		return ENOBUFS;
	m_copydata(m, off, totlen, h);
	int icv = totlen - (int)sizeof(struct newah);
	memset(h + sizeof(struct newah), 0, (size_t)(sumsiz < icv ? sumsiz : icv));
	algo->loop(st, h, (size_t)totlen);
	free(h, M_TEMP);
	return 0;
}

// The AH header at off: its total length, or an errno (negative) when the
// fixed part or, for the first one, the whole header is not in the packet.
int ah_total(struct mbuf *m, int off, bool first, int *nxt)
{
	int left = m->m_pkthdr.len - off;
	if (left < (int)sizeof(struct newah))
		return -EMSGSIZE;
	struct newah ah;
	m_copydata(m, off, (int)sizeof(ah), &ah);
	// ah_len counts 32-bit words less 2, so a header with a 12-byte ICV has ah_len 4 and (4 + 2) *
	// 4 = 24 bytes in all.
	int totlen = (ah.ah_len + 2) * 4;
	if (first && totlen > left)
		return -EMSGSIZE;
	*nxt = ah.ah_nxt;
	return totlen;
}

// Only the listed types are covered as they stand. Every other type, unknown ones included, counts
// as mutable and is zeroed by ah4_options.
bool ip4_opt_immutable(uint8_t type)
{
	switch (type) {
	case 0x82: // security
	case 0x85: // extended security
	case 0x86: // commercial security
	case 0x94: // router alert
	case 0x95: // selective directed broadcast
		return true;
	default:
		return false;
	}
}

// IPv4 options with the mutable ones zeroed, fed from byte 20.
int ah4_options(uint8_t *p, int hlen)
{
	for (int i = sizeof(struct ip); i < hlen;) {
		uint8_t type = p[i];
		// The end marker stops the scan, so the bytes after it are covered as they stand.
		if (type == IPOPT_EOL)
			break;
		if (type == IPOPT_NOP) {
			i++;
			continue;
		}
		if (i + 1 >= hlen) {
			ipsec_log(LOG_ERR, "ah4_calccksum: invalid IP option (type=%02x)\n", type);
			return EINVAL;
		}
		int optlen = p[i + 1];
		// The length counts the type and length bytes, so less than 2 is malformed, and a length
		// of 0 would keep the loop at the same option for ever.
		if (optlen < 2 || i + optlen > hlen) {
			ipsec_log(LOG_ERR, "ah4_calccksum: invalid IP option (type=%02x len=%02x)\n", type, optlen);
			return EINVAL;
		}
		// The whole option is blanked, type and length included, but its space is kept. A 39-byte
		// record route option is thus fed as 39 zero bytes.
		if (!ip4_opt_immutable(type))
			memset(p + i, 0, (size_t)optlen);
		i += optlen;
	}
	return 0;
}

// The ICV into the output once the walk succeeded; on any error the
// computation is finished into scratch, which releases its context.
int ah_finish(int error, uint8_t *ahdat, size_t len, int sumsiz, const struct ah_algorithm *algo,
    struct ah_algorithm_state *st)
{
	uint8_t sum[AH_MAXSUMSIZE];
	if (error == 0 && (sumsiz < 0 || len < (size_t)sumsiz))
		error = EINVAL;
	// Called on the error path too, because result is what frees the context. It may write up to
	// 16 bytes, so it goes to the local buffer, and only the sumsiz bytes are copied out, 12 for
	// most algorithms.
	algo->result(st, sum, sizeof(sum));
	if (error == 0)
		memcpy(ahdat, sum, (size_t)sumsiz);
	memset(sum, 0, sizeof(sum));
	return error;
}

} // namespace

// Computes the ICV without altering the packet: mutable fields are zeroed in local copies. proto
// steers the walk, with -1 standing for the outer IPv4 header, and anything after it that is not
// AH is fed raw to the end of the packet.
int ah4_calccksum(struct mbuf *m, uint8_t *ahdat, size_t len, const struct ah_algorithm *algo,
    struct ipsec_sadb_entry *sav)
{
	if (!(m->m_flags & M_PKTHDR))
		return EINVAL;
	int sumsiz = algo->sumsiz(sav);
	if (sumsiz > AH_MAXSUMSIZE)
		return EINVAL;
	struct ah_algorithm_state st = {};
	int error = algo->init(&st, sav);
	if (error != 0)
		return error;
	const int pktlen = m->m_pkthdr.len;
	int off = 0, proto = -1, ahseen = 0;
	while (error == 0 && off < pktlen) {
		if (proto == -1) {
			// A header length below 20 would never advance the walk.
			struct ip iphdr;
			int hlen;
			// The length test must come first, as it keeps m_copydata from reading beyond a short
			// packet. The comma expression then derives hlen in bytes: a low nibble of 5 gives 20.
			if (pktlen < (int)sizeof(iphdr) ||
			    (m_copydata(m, 0, (int)sizeof(iphdr), &iphdr), hlen = (iphdr.ip_vhl & 0x0f) << 2,
				hlen < (int)sizeof(iphdr) || hlen > pktlen)) {
				error = EINVAL;
				break;
			}
			iphdr.ip_ttl = 0;
			iphdr.ip_sum = 0;
			if (ip4_ah_cleartos)
				iphdr.ip_tos = 0;
			// Done on the big-endian bytes, so the mask is written in host order: 0x4000 would
			// keep DF and clear the rest. The other fields, total length and addresses among them,
			// are fed as the mbuf holds them.
			be16enc(&iphdr.ip_off, (uint16_t)(be16dec(&iphdr.ip_off) & ip4_ah_offsetmask));
			algo->loop(&st, reinterpret_cast<const uint8_t *>(&iphdr), sizeof(iphdr));
			if (hlen > (int)sizeof(iphdr)) {
				// The header length nibble is at most 15, so 60 bytes hold any header. The copy
				// starts at byte 0 so that ah4_options can use header offsets, while only the part
				// after byte 20 is fed, the fixed part having gone in already.
				uint8_t opts[60];
				m_copydata(m, 0, hlen, opts);
				error = ah4_options(opts, hlen);
				if (error == 0)
					algo->loop(&st, opts + sizeof(iphdr), (size_t)hlen - sizeof(iphdr));
			}
			proto = iphdr.ip_p;
			off += hlen;
		} else if (proto == IPPROTO_AH) {
			int nxt = 0, totlen = ah_total(m, off, ahseen == 0, &nxt);
			if (totlen < 0) {
				error = -totlen;
				break;
			}
			// Only the first AH header has its ICV zeroed. A later one is data to this
			// computation, so it is fed with its own ICV and clipped to the end of the packet.
			if (ahseen == 0)
				error = feed_first_ah(m, off, totlen, sumsiz, algo, &st);
			else
				ah_update_mbuf(m, off, totlen < pktlen - off ? totlen : pktlen - off, algo, &st);
			ahseen++;
			proto = nxt;
			off += totlen;
		} else {
			ah_update_mbuf(m, off, pktlen - off, algo, &st);
			off = pktlen;
		}
	}
	return ah_finish(error, ahdat, len, sumsiz, algo, &st);
}

namespace {

// A hop-by-hop or destination options header with the data of options
// that may change en route zeroed.
int feed_ip6_options(struct mbuf *m, int off, int hdrlen, const struct ah_algorithm *algo,
    struct ah_algorithm_state *st)
{
	if (hdrlen > AH_MAXHDRLEN)
		return EMSGSIZE;
	int copied = m->m_pkthdr.len - off < hdrlen ? m->m_pkthdr.len - off : hdrlen;
	auto *p = static_cast<uint8_t *>(malloc((size_t)hdrlen, M_TEMP, M_NOWAIT));
	if (p == nullptr)
		return ENOBUFS;
	m_copydata(m, off, copied, p);
	int error = 0;
	// The header's own length field counts 8-byte units beyond the first, so a value of 1 means 16
	// bytes; those must all be in the packet.
	if (copied < 2 || (p[1] + 1) * 8 > copied)
		error = EINVAL;
	for (int i = 2; error == 0 && i < hdrlen;) {
		// Type 0 is a single padding byte with no length field, so it must be stepped over before
		// a length is read.
		if (p[i] == 0) {
			i++;
			continue;
		}
		if (i + 2 > hdrlen || i + 2 + p[i + 1] > hdrlen) {
			error = EINVAL;
			break;
		}
		int optlen = p[i + 1];
		// This bit of the type marks data that may change en route: 0x3e has it, 0x05 does not.
		// Only the data is zeroed; type and length stay covered, unlike a mutable IPv4 option.
		if (p[i] & 0x20)
			memset(p + i + 2, 0, (size_t)optlen);
		i += 2 + optlen;
	}
	if (error == 0)
		algo->loop(st, p, (size_t)hdrlen);
	free(p, M_TEMP);
	return error;
}

} // namespace

// Same contract as ah4_calccksum, but ip6_nexthdr supplies each following header's offset and
// type. proto names the header at off, starting with the outer IPv6 header.
int ah6_calccksum(struct mbuf *m, uint8_t *ahdat, size_t len, const struct ah_algorithm *algo,
    struct ipsec_sadb_entry *sav)
{
	if (!(m->m_flags & M_PKTHDR))
		return EINVAL;
	int sumsiz = algo->sumsiz(sav);
	if (sumsiz > AH_MAXSUMSIZE)
		return EINVAL;
	struct ah_algorithm_state st = {};
	int error = algo->init(&st, sav);
	if (error != 0)
		return error;
	const int pktlen = m->m_pkthdr.len;
	int off = 0, proto = IPPROTO_IPV6, ahseen = 0;
	while (error == 0 && off < pktlen) {
		int nxt = 0, newoff = ip6_nexthdr(m, off, proto, &nxt);
		// A negative offset means there is no further header, so the current one is taken to run
		// to the end of the packet. An offset that does not move forward is refused, since the
		// walk would not end.
		if (newoff < 0)
			newoff = pktlen;
		else if (newoff <= off) {
			error = EINVAL;
			break;
		}
		int fed = (newoff < pktlen ? newoff : pktlen) - off;
		switch (proto) {
		case IPPROTO_IPV6:
			if (off == 0) {
				if (newoff - off != (int)sizeof(struct ip6_hdr)) {
					error = EINVAL;
					break;
				}
				struct ip6_hdr ip6;
				m_copydata(m, 0, (int)sizeof(ip6), &ip6);
				// Keeps version 6 but zeroes the traffic class and flow label, which may change in
				// transit like the hop limit.
				ip6.ip6_vfc[0] = 0x60;
				ip6.ip6_vfc[1] = ip6.ip6_vfc[2] = ip6.ip6_vfc[3] = 0;
				ip6.ip6_hlim = 0;
				// The scope the stack embeds in an address is local to the host and not seen by
				// the peer, so it must not enter the ICV.
				in6_clearscope(&ip6.ip6_src);
				in6_clearscope(&ip6.ip6_dst);
				algo->loop(&st, reinterpret_cast<const uint8_t *>(&ip6), sizeof(ip6));
			} else {
				// An inner packet: covered as it stands, to the end.
				ah_update_mbuf(m, off, pktlen - off, algo, &st);
				newoff = pktlen;
			}
			break;
		case IPPROTO_AH: {
			int totlen = ah_total(m, off, ahseen == 0, &nxt);
			if (totlen < 0 || (ahseen == 0 && totlen > AH_MAXHDRLEN)) {
				error = EMSGSIZE;
				break;
			}
			if (ahseen == 0)
				error = feed_first_ah(m, off, totlen, sumsiz, algo, &st);
			else
				ah_update_mbuf(m, off, fed, algo, &st);
			ahseen++;
			break;
		}
		case IPPROTO_HOPOPTS:
		case IPPROTO_DSTOPTS:
			error = feed_ip6_options(m, off, newoff - off, algo, &st);
			break;
		default:
			ah_update_mbuf(m, off, fed, algo, &st);
			break;
		}
		proto = nxt;
		off = newoff;
	}
	return ah_finish(error, ahdat, len, sumsiz, algo, &st);
}

// Handles only numbers 2 (HMAC-MD5) and 3 (HMAC-SHA1); for others it returns with both outputs
// untouched. The caller's buffers must hold 16 or 20 bytes respectively.
void ah_get_auth_pads(const struct ipsec_sadb_key *key, uint8_t *ipad_state, uint8_t *opad_state)
{
	bool md5 = key->sadbk_alg == 2;
	if (!md5 && key->sadbk_alg != 3)
		return;
	size_t n = md5 ? MD5_RESULTLEN : SHA1_RESULTLEN, keylen = key->sadbk_bits / 8;
	uint8_t ipad[HMAC_PAD], opad[HMAC_PAD];
	// At most a digest's length of key is used, so hmac_pads never takes its hashing path here.
	// That is the exact length ah_common_mature demands for these two algorithms.
	hmac_pads(md5 ? &d_md5 : &d_sha1, key->sadbk_key, keylen < n ? keylen : n, ipad, opad);
	uint8_t *out[2] = { ipad_state, opad_state };
	const uint8_t *pad[2] = { ipad, opad };
	for (int i = 0; i < 2; i++) {
		uint32_t words[5];
		union digest_ctx c;
		if (md5) {
			MD5Init(&c.md5);
			// Exactly one 64-byte block is fed, so it is fully compressed into the chaining state
			// and no bytes are left waiting in the context.
			MD5Update(&c.md5, pad[i], HMAC_PAD);
			md5_chain_state(&c.md5, words);
		} else {
			sha1_init(&c.sha1);
			sha1_loop(&c.sha1, pad[i], HMAC_PAD);
			sha1_chain_state(&c.sha1, words);
		}
		memcpy(out[i], words, n);
		ah_byte_reverse(out[i], n);
		memset(words, 0, sizeof(words));
		memset(&c, 0, sizeof(c));
	}
	memset(ipad, 0, sizeof(ipad));
	memset(opad, 0, sizeof(opad));
}

// Reverses each 4-byte word in place: 01 23 45 67 becomes 67 45 23 01. Leftover bytes stay as they
// are, so with a length of 18 the last 2 are untouched.
void ah_byte_reverse(uint8_t *buf, size_t len)
{
	for (size_t w = 0; w + 4 <= len; w += 4) {
		uint8_t t = buf[w];
		buf[w] = buf[w + 3];
		buf[w + 3] = t;
		t = buf[w + 1];
		buf[w + 1] = buf[w + 2];
		buf[w + 2] = t;
	}
}
