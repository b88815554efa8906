// The kernel's crypto routines (sys/crypto/crypto.h) on libcrypto. DES,
// Blowfish, CAST-128 and RIPEMD-160 sit in the library's legacy provider
// for its high-level calls; their block and key-schedule calls need no
// provider, so this file uses those throughout.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cstring>

#include <openssl/aes.h>
#include <openssl/blowfish.h>
#include <openssl/cast.h>
#include <openssl/des.h>
#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include "sys/crypto/crypto.h"

namespace {

// The kernel's struct serves as raw storage for the library's state, so nothing is copied or
// allocated here. A context set up through one Lib type has to be read through that same type in
// every later call.
template <typename Mine, typename Lib> Lib *lib(Mine *c)
{
	// These fail the build when a library struct outgrows its kernel counterpart; without them the
	// library would write past the end of the caller's context.
	static_assert(sizeof(Lib) <= sizeof(Mine), "the kernel's context is too small for the library's");
	static_assert(alignof(Lib) <= alignof(Mine), "the kernel's context is aligned below the library's");
	return reinterpret_cast<Lib *>(c);
}
// The const is cast away to pick the overload above, with its size and alignment checks; passing c
// as it is would select this overload again and recurse.
template <typename Mine, typename Lib> const Lib *lib(const Mine *c)
{
	return lib<Mine, Lib>(const_cast<Mine *>(c));
}

} // namespace

void MD5Init(struct md5_ctxt *c) { MD5_Init(lib<md5_ctxt, MD5_CTX>(c)); }
void MD5Update(struct md5_ctxt *c, const uint8_t *p, size_t n) { MD5_Update(lib<md5_ctxt, MD5_CTX>(c), p, n); }
void MD5Final(uint8_t out[MD5_RESULTLEN], struct md5_ctxt *c) { MD5_Final(out, lib<md5_ctxt, MD5_CTX>(c)); }
void sha1_init(struct sha1_ctxt *c) { SHA1_Init(lib<sha1_ctxt, SHA_CTX>(c)); }
void sha1_loop(struct sha1_ctxt *c, const uint8_t *p, size_t n) { SHA1_Update(lib<sha1_ctxt, SHA_CTX>(c), p, n); }
void sha1_result(struct sha1_ctxt *c, uint8_t out[SHA1_RESULTLEN]) { SHA1_Final(out, lib<sha1_ctxt, SHA_CTX>(c)); }
// The library has a function of the same name. The cast pointer type selects it by overload, and
// without the cast this would call itself.
void SHA256_Init(struct sha256_ctx *c) { SHA256_Init(lib<sha256_ctx, SHA256_CTX>(c)); }
void SHA256_Update(struct sha256_ctx *c, const uint8_t *p, size_t n) { SHA256_Update(lib<sha256_ctx, SHA256_CTX>(c), p, n); }
void SHA256_Final(uint8_t out[SHA256_RESULTLEN], struct sha256_ctx *c) { SHA256_Final(out, lib<sha256_ctx, SHA256_CTX>(c)); }
// SHA-384 runs on the library's SHA-512 context, with other starting values and a shorter result,
// hence SHA512_CTX in these three.
void SHA384_Init(struct sha384_ctx *c) { SHA384_Init(lib<sha384_ctx, SHA512_CTX>(c)); }
void SHA384_Update(struct sha384_ctx *c, const uint8_t *p, size_t n) { SHA384_Update(lib<sha384_ctx, SHA512_CTX>(c), p, n); }
void SHA384_Final(uint8_t out[SHA384_RESULTLEN], struct sha384_ctx *c) { SHA384_Final(out, lib<sha384_ctx, SHA512_CTX>(c)); }
void SHA512_Init(struct sha512_ctx *c) { SHA512_Init(lib<sha512_ctx, SHA512_CTX>(c)); }
void SHA512_Update(struct sha512_ctx *c, const uint8_t *p, size_t n) { SHA512_Update(lib<sha512_ctx, SHA512_CTX>(c), p, n); }
void SHA512_Final(uint8_t out[SHA512_RESULTLEN], struct sha512_ctx *c) { SHA512_Final(out, lib<sha512_ctx, SHA512_CTX>(c)); }
void RMD160Init(struct rmd160_ctx *c) { RIPEMD160_Init(lib<rmd160_ctx, RIPEMD160_CTX>(c)); }
void RMD160Update(struct rmd160_ctx *c, const uint8_t *p, size_t n) { RIPEMD160_Update(lib<rmd160_ctx, RIPEMD160_CTX>(c), p, n); }
void RMD160Final(uint8_t out[RMD160_RESULTLEN], struct rmd160_ctx *c) { RIPEMD160_Final(out, lib<rmd160_ctx, RIPEMD160_CTX>(c)); }

// Copies the running state without finishing the hash. The words move only when a whole 64-byte
// block is processed: after 100 bytes they cover the first 64, and the other 36 still wait in the
// context's buffer.
void md5_chain_state(const struct md5_ctxt *c, uint32_t out[4])
{
	const MD5_CTX *m = lib<md5_ctxt, MD5_CTX>(c);
	out[0] = m->A;
	out[1] = m->B;
	out[2] = m->C;
	out[3] = m->D;
}

void sha1_chain_state(const struct sha1_ctxt *c, uint32_t out[5])
{
	const SHA_CTX *s = lib<sha1_ctxt, SHA_CTX>(c);
	out[0] = s->h0;
	out[1] = s->h1;
	out[2] = s->h2;
	out[3] = s->h3;
	out[4] = s->h4;
}

// The length is in bits. The result is the round count, 10, 12 or 14 for 128, 192 or 256 bits, or
// 0 when the library refuses the key, so zero means failure here.
int rijndaelKeySetupEnc(struct rijndael_key *rk, const uint8_t *key, int bits)
{
	AES_KEY *k = lib<rijndael_key, AES_KEY>(rk);
	if (AES_set_encrypt_key(key, bits, k) != 0)
		return 0;
	return k->rounds;
}

void rijndaelEncrypt(const struct rijndael_key *rk, const uint8_t in[16], uint8_t out[16])
{
	AES_encrypt(in, out, lib<rijndael_key, AES_KEY>(rk));
}

// The unchecked call accepts wrong parity and weak keys alike, so the result is always 0. A caller
// that wants weak keys refused asks des_is_weak_key itself.
int des_key_sched(const uint8_t key[8], struct des_key_schedule *ks)
{
	DES_cblock b;
	memcpy(b, key, 8);
	DES_set_key_unchecked(&b, lib<des_key_schedule, DES_key_schedule>(ks));
	memset(b, 0, sizeof(b));
	return 0;
}

int des_is_weak_key(const uint8_t key[8])
{
	DES_cblock b;
	memcpy(b, key, 8);
	int weak = DES_is_weak_key(&b);
	memset(b, 0, sizeof(b));
	return weak;
}

void des_encrypt(uint32_t data[2], const struct des_key_schedule *ks, int enc)
{
	// With an 8-byte word the cast below would have the library touch 16 bytes of an 8-byte array.
	static_assert(sizeof(DES_LONG) == 4, "a DES word is 32 bits");
	DES_encrypt1(reinterpret_cast<DES_LONG *>(data), const_cast<DES_key_schedule *>(lib<des_key_schedule, DES_key_schedule>(ks)),
	    enc ? DES_ENCRYPT : DES_DECRYPT);
}

void BF_set_key(struct bf_key *key, int len, const uint8_t *data) { BF_set_key(lib<bf_key, BF_KEY>(key), len, data); }

void BF_encrypt(uint32_t data[2], const struct bf_key *key, int enc)
{
	static_assert(sizeof(BF_LONG) == 4, "a Blowfish word is 32 bits");
	if (enc)
		BF_encrypt(reinterpret_cast<BF_LONG *>(data), lib<bf_key, BF_KEY>(key));
	else
		BF_decrypt(reinterpret_cast<BF_LONG *>(data), lib<bf_key, BF_KEY>(key));
}

namespace {

// The library picks the rounds by the key's length; the callers pick them
// by name, so the schedule is told which.
void cast_block(uint8_t out[8], const uint8_t in[8], const struct cast128_key *subkey, int short_key, bool enc)
{
	// The round choice is written to a private copy, so the caller's const schedule stays
	// untouched and can serve 12-round and 16-round calls alike.
	CAST_KEY k = *lib<cast128_key, CAST_KEY>(subkey);
	k.short_key = short_key;
	// Words are loaded big-endian: bytes 01 23 45 67 become 0x01234567. The whole input is read
	// before any output is written, so in and out may be the same buffer.
	CAST_LONG d[2] = { (CAST_LONG)in[0] << 24 | (CAST_LONG)in[1] << 16 | (CAST_LONG)in[2] << 8 | in[3],
		(CAST_LONG)in[4] << 24 | (CAST_LONG)in[5] << 16 | (CAST_LONG)in[6] << 8 | in[7] };
	if (enc)
		CAST_encrypt(d, &k);
	else
		CAST_decrypt(d, &k);
	for (int i = 0; i < 4; i++) {
		out[i] = (uint8_t)(d[0] >> (24 - 8 * i));
		out[4 + i] = (uint8_t)(d[1] >> (24 - 8 * i));
	}
	memset(&k, 0, sizeof(k));
}

} // namespace

// The length is in bytes, and the library takes it before the key. The rounds it picks from that
// length are overridden in cast_block on each call.
void set_cast128_subkey(struct cast128_key *subkey, const uint8_t *key, int keylen)
{
	CAST_set_key(lib<cast128_key, CAST_KEY>(subkey), keylen, key);
}
// A short_key of 1 makes the library stop after 12 rounds; 0 runs all 16.
void cast128_encrypt_round12(uint8_t out[8], const uint8_t in[8], const struct cast128_key *subkey) { cast_block(out, in, subkey, 1, true); }
void cast128_decrypt_round12(uint8_t out[8], const uint8_t in[8], const struct cast128_key *subkey) { cast_block(out, in, subkey, 1, false); }
void cast128_encrypt_round16(uint8_t out[8], const uint8_t in[8], const struct cast128_key *subkey) { cast_block(out, in, subkey, 0, true); }
void cast128_decrypt_round16(uint8_t out[8], const uint8_t in[8], const struct cast128_key *subkey) { cast_block(out, in, subkey, 0, false); }
