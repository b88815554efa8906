#ifndef _CRYPTO_CRYPTO_H_
#define _CRYPTO_CRYPTO_H_

// The digests, block ciphers and key schedules of the crypto library, in
// the kernel's own types. The library lives outside the kernel world:
// host/crypto.cc binds these to libcrypto. Contexts are opaque storage
// large enough for the library's own records (checked there).
#include <cstddef>
#include <cstdint>

struct md5_ctxt { alignas(8) uint8_t opaque[96]; };
struct sha1_ctxt { alignas(8) uint8_t opaque[96]; };
struct sha256_ctx { alignas(8) uint8_t opaque[112]; };
struct sha384_ctx { alignas(8) uint8_t opaque[216]; };
struct sha512_ctx { alignas(8) uint8_t opaque[216]; };
struct rmd160_ctx { alignas(8) uint8_t opaque[96]; };

inline constexpr int MD5_RESULTLEN = 16;
inline constexpr int SHA1_RESULTLEN = 20;
inline constexpr int SHA256_RESULTLEN = 32;
inline constexpr int SHA384_RESULTLEN = 48;
inline constexpr int SHA512_RESULTLEN = 64;
inline constexpr int RMD160_RESULTLEN = 20;

void MD5Init(struct md5_ctxt *c);
void MD5Update(struct md5_ctxt *c, const uint8_t *p, size_t n);
void MD5Final(uint8_t out[MD5_RESULTLEN], struct md5_ctxt *c);
void sha1_init(struct sha1_ctxt *c);
void sha1_loop(struct sha1_ctxt *c, const uint8_t *p, size_t n);
void sha1_result(struct sha1_ctxt *c, uint8_t out[SHA1_RESULTLEN]);
void SHA256_Init(struct sha256_ctx *c);
void SHA256_Update(struct sha256_ctx *c, const uint8_t *p, size_t n);
void SHA256_Final(uint8_t out[SHA256_RESULTLEN], struct sha256_ctx *c);
void SHA384_Init(struct sha384_ctx *c);
void SHA384_Update(struct sha384_ctx *c, const uint8_t *p, size_t n);
void SHA384_Final(uint8_t out[SHA384_RESULTLEN], struct sha384_ctx *c);
void SHA512_Init(struct sha512_ctx *c);
void SHA512_Update(struct sha512_ctx *c, const uint8_t *p, size_t n);
void SHA512_Final(uint8_t out[SHA512_RESULTLEN], struct sha512_ctx *c);
void RMD160Init(struct rmd160_ctx *c);
void RMD160Update(struct rmd160_ctx *c, const uint8_t *p, size_t n);
void RMD160Final(uint8_t out[RMD160_RESULTLEN], struct rmd160_ctx *c);
// The chaining state of a digest under way, as host-order words.
void md5_chain_state(const struct md5_ctxt *c, uint32_t out[4]);
void sha1_chain_state(const struct sha1_ctxt *c, uint32_t out[5]);

// AES encryption: the expanded key and its round count (244 bytes).
struct rijndael_key { uint32_t opaque[61]; };
static_assert(sizeof(struct rijndael_key) == 244, "an AES schedule is 244 bytes");
// The round count, or 0 when the key length is not 128, 192 or 256 bits.
int rijndaelKeySetupEnc(struct rijndael_key *rk, const uint8_t *key, int bits);
void rijndaelEncrypt(const struct rijndael_key *rk, const uint8_t in[16], uint8_t out[16]);

// DES: a block is two 32-bit words holding its bytes in little-endian order.
struct des_key_schedule { alignas(8) uint8_t opaque[128]; };
int des_key_sched(const uint8_t key[8], struct des_key_schedule *ks);   // 0: no key checks
int des_is_weak_key(const uint8_t key[8]);
// enc 1 runs the cipher forward, 0 backward.
void des_encrypt(uint32_t data[2], const struct des_key_schedule *ks, int enc);

// Blowfish: a block is two 32-bit words holding its bytes in big-endian order.
struct bf_key { uint32_t opaque[18 + 4 * 256]; };
void BF_set_key(struct bf_key *key, int len, const uint8_t *data);
void BF_encrypt(uint32_t data[2], const struct bf_key *key, int enc);

// CAST-128 (RFC 2144) on 8-byte blocks; 12 rounds for keys of at most 10
// bytes, 16 for longer ones.
struct cast128_key { uint32_t opaque[33]; };
void set_cast128_subkey(struct cast128_key *subkey, const uint8_t *key, int keylen);
void cast128_encrypt_round12(uint8_t out[8], const uint8_t in[8], const struct cast128_key *subkey);
void cast128_decrypt_round12(uint8_t out[8], const uint8_t in[8], const struct cast128_key *subkey);
void cast128_encrypt_round16(uint8_t out[8], const uint8_t in[8], const struct cast128_key *subkey);
void cast128_decrypt_round16(uint8_t out[8], const uint8_t in[8], const struct cast128_key *subkey);

#endif
