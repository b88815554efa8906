// The ESP encryption table: DES, 3DES, Blowfish and CAST-128 in CBC mode
// over the packet's own mbufs (only blocks that straddle mbufs are copied),
// the null cipher, the IV bookkeeping of an SA, and ESP's authentication
// data through the authentication table.
#include "sys/netinet/ipsec/esp.h"

#include "sys/crypto/crypto.h"
#include "sys/net/ipsec_sadb.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

namespace {

// Encrypts and decrypts ESP bodies in place in the mbuf chain. An algorithm row leads to
// cbc_encrypt or cbc_decrypt, which check the lengths and the key and then call the row's run
// function; that builds the key schedule and passes a single-block function to cbc_mbuf, the one
// CBC loop behind the four block ciphers. Encryption writes the SA's IV into the packet and
// changes the stored IV afterwards, while decryption takes the IV from the packet. The Blowfish
// schedules are shared, one for each direction under its own lock.
constexpr int CBC_BLOCK = 8;

// One block in place, forward (enc 1) or backward (0).
using block_fn = void (*)(uint8_t b[CBC_BLOCK], const void *key, int enc);

// The DES routine works on two 32-bit words, loaded and stored here in little-endian order
// whatever the host's own order is.
void des_block(uint8_t b[CBC_BLOCK], const void *key, int enc)
{
	uint32_t w[2] = { le32dec(b), le32dec(b + 4) };
	des_encrypt(w, static_cast<const struct des_key_schedule *>(key), enc);
	le32enc(b, w[0]);
	le32enc(b + 4, w[1]);
	w[0] = w[1] = 0;
}

// Encrypts with key 1, decrypts with key 2 and encrypts with key 3; the other direction undoes
// these steps from last to first. With three equal keys the first two steps cancel and plain DES
// remains.
void des3_block(uint8_t b[CBC_BLOCK], const void *key, int enc)
{
	const auto *ks = static_cast<const struct des_key_schedule *>(key);
	uint32_t w[2] = { le32dec(b), le32dec(b + 4) };
	if (enc) {
		des_encrypt(w, &ks[0], 1);
		des_encrypt(w, &ks[1], 0);
		des_encrypt(w, &ks[2], 1);
	} else {
		des_encrypt(w, &ks[2], 0);
		des_encrypt(w, &ks[1], 1);
		des_encrypt(w, &ks[0], 0);
	}
	le32enc(b, w[0]);
	le32enc(b + 4, w[1]);
	w[0] = w[1] = 0;
}

// Blowfish takes its halves in big-endian order, unlike the two DES functions above; swapping the
// order would break interoperability with other hosts.
void bf_block(uint8_t b[CBC_BLOCK], const void *key, int enc)
{
	uint32_t w[2] = { be32dec(b), be32dec(b + 4) };
	BF_encrypt(w, static_cast<const struct bf_key *>(key), enc);
	be32enc(b, w[0]);
	be32enc(b + 4, w[1]);
	w[0] = w[1] = 0;
}

// Carries the key length beside the subkeys, because block_fn has just one key pointer.
struct cast_sched {
	const struct cast128_key *subkey;
	// In bytes, as cast_block compares it with 10.
	size_t keylen;
};

void cast_block(uint8_t b[CBC_BLOCK], const void *key, int enc)
{
	const auto *c = static_cast<const struct cast_sched *>(key);
	uint8_t out[CBC_BLOCK];
	// CAST-128 uses 12 rounds for keys up to 80 bits and 16 for longer ones, so a 5-byte key takes
	// this branch and a 16-byte key the other.
	if (c->keylen <= 10)
		(enc ? cast128_encrypt_round12 : cast128_decrypt_round12)(out, b, c->subkey);
	else
		(enc ? cast128_encrypt_round16 : cast128_decrypt_round16)(out, b, c->subkey);
	// The cipher writes to a separate buffer, and the result then replaces the input to meet
	// block_fn's in-place rule.
	memcpy(b, out, CBC_BLOCK);
	memset(out, 0, sizeof(out));
}

// The position of a byte in the chain: normalised so that off lies inside
// m, stepping over empty mbufs; m is null past the chain's end.
struct cursor {
	struct mbuf *m;
	// May equal m_len after an advance; settle has to run before the byte is used.
	size_t off;
	// With mbufs of 8, 0 and 30 bytes, offset 20 in the first becomes offset 12 in the third. The
	// >= is what steps over empty mbufs and moves an offset at an mbuf's very end to the next one.
	void settle()
	{
		while (m != nullptr && off >= (size_t)m->m_len) {
			off -= (size_t)m->m_len;
			m = m->m_next;
		}
	}
};

// Moves one block between the chain at c and buf, byte by byte, leaving c
// after its last byte; false when the chain ends first.
bool straddle(struct cursor *c, uint8_t buf[CBC_BLOCK], bool to_chain)
{
	for (int i = 0; i < CBC_BLOCK; i++) {
		// Settled for each byte, as a block may be spread over more than two mbufs.
		c->settle();
		if (c->m == nullptr)
			return false;
		uint8_t *p = mtod(c->m, uint8_t *) + c->off++;
		if (to_chain)
			*p = buf[i];
		else
			buf[i] = *p;
	}
	return true;
}

// Runs CBC over length bytes from skip, with fn handling one block at a time. m must be the
// packet's first mbuf, since the limits come from its packet header. Returns 0 or EINVAL; a zero
// length passes the checks and changes nothing.
int cbc_mbuf(struct mbuf *m, size_t skip, size_t length, block_fn fn, const void *key, const uint8_t *iv, int mode,
    const char *prefix, const char *length_msg)
{
	if (mode != 0 && mode != 1)
		return 0;
	size_t pktlen = (size_t)m->m_pkthdr.len;
	if (pktlen < skip) {
		printf("%smbuf length < skip\n", prefix);
		return EINVAL;
	}
	if (pktlen < length) {
		printf("%smbuf length < encrypt length\n", prefix);
		return EINVAL;
	}
	// The two tests above have bounded skip and length by the packet length, so this sum can't
	// wrap.
	if (pktlen < skip + length) {
		printf("%smbuf length < skip + encrypt length\n", prefix);
		return EINVAL;
	}
	if (length % CBC_BLOCK != 0) {
		// A caller's own format gets the length as its argument; without one, the common text is
		// used.
		if (length_msg != nullptr)
			printf(length_msg, (unsigned long)length);
		else
			printf("%slength is not multiple of 8\n", prefix);
		return EINVAL;
	}
	uint8_t cv[CBC_BLOCK], buf[CBC_BLOCK], ct[CBC_BLOCK];
	// Chaining works on a copy, so the caller's IV stays unchanged, even when iv points into the
	// packet as it does from cbc_encrypt.
	memcpy(cv, iv, CBC_BLOCK);
	struct cursor c = { m, skip };
	int error = 0;
	for (; length > 0; length -= CBC_BLOCK) {
		c.settle();
		if (c.m == nullptr) {
			printf("%smbuf chain?\n", prefix);
			error = EINVAL;
			break;
		}
		// At offset 16 of a 20-byte mbuf, 16 + 8 exceeds 20, so the block goes through buf: four
		// bytes from this mbuf and four from those after it.
		bool inplace = c.off + CBC_BLOCK <= (size_t)c.m->m_len;
		// Reading a split block moves c past it, so its starting position is kept for writing the
		// result back.
		struct cursor start = c;
		uint8_t *p = inplace ? mtod(c.m, uint8_t *) + c.off : buf;
		if (!inplace && !straddle(&c, buf, false)) {
			printf("%smbuf chain?\n", prefix);
			error = EINVAL;
			break;
		}
		// Encryption mixes in the previous ciphertext before the cipher, and the block just
		// produced becomes the next chaining value.
		if (mode == 1) {
			for (int i = 0; i < CBC_BLOCK; i++)
				p[i] ^= cv[i];
			fn(p, key, 1);
			memcpy(cv, p, CBC_BLOCK);
		} else {
			// Decrypting in place destroys the ciphertext that the next block needs, so it is
			// saved first.
			memcpy(ct, p, CBC_BLOCK);
			fn(p, key, 0);
			for (int i = 0; i < CBC_BLOCK; i++)
				p[i] ^= cv[i];
			memcpy(cv, ct, CBC_BLOCK);
		}
		if (inplace) {
			c.off += CBC_BLOCK;
		} else {
			c = start;
			(void)straddle(&c, buf, true); // the same bytes the block was read from
		}
	}
	// The breaks in the loop also end up here. Blocks processed before an error stay changed in
	// the chain.
	memset(cv, 0, sizeof(cv));
	memset(buf, 0, sizeof(buf));
	memset(ct, 0, sizeof(ct));
	return error;
}

} // namespace

int des_cbc_encrypt(struct mbuf *m, size_t skip, size_t length, const struct des_key_schedule *schedule,
    const uint8_t *ivec, int mode)
{
	return cbc_mbuf(m, skip, length, des_block, schedule, ivec, mode, "", nullptr);
}

int des_3cbc_process(struct mbuf *m, size_t skip, size_t length, const struct des_key_schedule schedule[3],
    const uint8_t *ivec, int mode)
{
	return cbc_mbuf(m, skip, length, des3_block, schedule, ivec, mode, "des_3cbc_process: ",
	    "des_3cbc_process: length(%lu) is not multiple of 8\n");
}

// keylen is in bytes and decides the number of rounds in cast_block. The struct on the stack is
// enough, because cbc_mbuf uses it only during the call.
int cast128_cbc_process(struct mbuf *m, size_t skip, size_t length, const struct cast128_key *subkey,
    const uint8_t *iv, size_t keylen, int mode)
{
	struct cast_sched c = { subkey, keylen };
	return cbc_mbuf(m, skip, length, cast_block, &c, iv, mode, "cast128_cbc_process: ", nullptr);
}

int BF_cbc_encrypt_m(struct mbuf *m, size_t skip, size_t length, const struct bf_key *key, const uint8_t *iv,
    int mode)
{
	return cbc_mbuf(m, skip, length, bf_block, key, iv, mode, "", nullptr);
}

uint8_t *mbuf_find_offset(struct mbuf *m, size_t off, size_t len)
{
	// Measured against the packet header's length, so m must be the first mbuf of a packet.
	if (off + len > (size_t)m->m_pkthdr.len)
		return nullptr;
	for (struct mbuf *n = m; n != nullptr; n = n->m_next) {
		// The mbuf holding byte off decides the result. With mbufs of 20 and 30 bytes, off 24 and
		// len 8 give byte 4 of the second, while off 16 and len 8 give null because the range
		// crosses the boundary.
		if (off < (size_t)n->m_len)
			return off + len <= (size_t)n->m_len ? mtod(n, uint8_t *) + off : nullptr;
		off -= (size_t)n->m_len;
	}
	return nullptr;
}

void esp_increment_iv(struct ipsec_sadb_entry *sav)
{
	struct ipsec_sadb_iv *iv = sav->sadbe_iv;
	// An SA without an IV, as the null cipher may have, is left alone.
	if (iv == nullptr)
		return;
	uint8_t d = (uint8_t)(time_second & 0xff);
	// Adding 0 would leave the IV as it was for the next packet.
	if (d == 0)
		d = 1;
	// Each byte wraps on its own without a carry: with d = 2, 0xff becomes 0x01 and its neighbour
	// still gains just 2.
	for (uint32_t i = 0; i < iv->sadbiv_len; i++)
		iv->sadbiv_iv[i] = (uint8_t)(iv->sadbiv_iv[i] + d);
}

namespace {

// The Blowfish schedules are too large for the stack: one per direction,
// each held under its lock from key set-up to clearing.
struct bf_key bf_sched[2];
// Indexed like bf_sched by the CBC mode, 0 for decryption and 1 for encryption, so the two
// directions don't wait for each other.
struct mtx bf_sched_mtx[2];
MTX_SYSINIT(esp_bf_dec, &bf_sched_mtx[0], "esp blowfish decrypt schedule", MTX_DEF);
MTX_SYSINIT(esp_bf_enc, &bf_sched_mtx[1], "esp blowfish encrypt schedule", MTX_DEF);

// The CBC rows differ in their texts, their key schedules and their CBC
// routine; run builds the schedule, runs the routine over the body and
// clears the schedule; -1 when the key makes no schedule (logged).
struct cbc_row {
	// Function names for the log messages, passed to the formats as their first %s.
	const char *enc_fn, *dec_fn;
	// row_key passes the name and all three numbers whatever the format says, so a format may
	// leave out trailing ones, as the DES texts do, but may not reorder them.
	const char *enc_keylen, *dec_keylen;   // formats of (bits, keymin, keymax)
	// Appended to the message about an IV length other than 8.
	const char *ivlen_suffix;
	const char *too_short;                 // panic format of (packet length)
	// The -1 is kept apart from the positive errors of the CBC routine, so callers can tell a
	// rejected key from a failed run.
	int (*run)(struct mbuf *m, size_t skip, size_t len, const struct ipsec_sadb_key *key, const uint8_t *iv, int mode,
	    const char *fn);
};

// Reads 8 key bytes, which the 64-bit limits of the DES row guarantee once row_key has passed the
// key.
int run_des(struct mbuf *m, size_t skip, size_t len, const struct ipsec_sadb_key *key, const uint8_t *iv, int mode,
    const char *fn)
{
	struct des_key_schedule ks;
	int error = des_key_sched(key->sadbk_key, &ks);
	if (error != 0) {
		ipsec_log(LOG_ERR, "%s: key error %d\n", fn, error);
		return -1;
	}
	error = des_cbc_encrypt(m, skip, len, &ks, iv, mode);
	memset(&ks, 0, sizeof(ks));
	return error;
}

int run_3des(struct mbuf *m, size_t skip, size_t len, const struct ipsec_sadb_key *key, const uint8_t *iv, int mode,
    const char *fn)
{
	struct des_key_schedule ks[3];
	int e[3];
	// The 24 key bytes hold three DES keys at offsets 0, 8 and 16. All three schedules are
	// attempted before any result is tested, so the message can show each one's error.
	for (int i = 0; i < 3; i++)
		e[i] = des_key_sched(key->sadbk_key + 8 * i, &ks[i]);
	int error;
	if (e[0] != 0 || e[1] != 0 || e[2] != 0) {
		ipsec_log(LOG_ERR, "%s: key error %d/%d/%d\n", fn, e[0], e[1], e[2]);
		error = -1;
	} else {
		error = des_3cbc_process(m, skip, len, ks, iv, mode);
	}
	// Reached on the key error path too, where some of the schedules may have been built.
	memset(ks, 0, sizeof(ks));
	return error;
}

// mode doubles as the index of lock and schedule, so it must be 0 or 1.
int run_blowfish(struct mbuf *m, size_t skip, size_t len, const struct ipsec_sadb_key *key, const uint8_t *iv,
    int mode, const char *)
{
	// Held over the whole body: another packet in the same direction would otherwise replace the
	// schedule halfway through. Such packets are therefore processed one after another, whatever
	// their SA.
	mtx_lock(&bf_sched_mtx[mode]);
	BF_set_key(&bf_sched[mode], key->sadbk_bits / 8, key->sadbk_key);
	int error = BF_cbc_encrypt_m(m, skip, len, &bf_sched[mode], iv, mode);
	memset(&bf_sched[mode], 0, sizeof(bf_sched[mode]));
	mtx_unlock(&bf_sched_mtx[mode]);
	return error;
}

int run_cast128(struct mbuf *m, size_t skip, size_t len, const struct ipsec_sadb_key *key, const uint8_t *iv,
    int mode, const char *)
{
	// Shorter keys are padded with zeros to 16 bytes: a 40-bit key fills 5 and leaves 11 zero.
	// keylen stays 5, because the real length selects the rounds.
	uint8_t k[16] = {};
	size_t keylen = key->sadbk_bits / 8;
	// The copy is capped at the buffer's size, whatever length the key states.
	memcpy(k, key->sadbk_key, keylen < sizeof(k) ? keylen : sizeof(k));
	struct cast128_key sk;
	set_cast128_subkey(&sk, k, (int)keylen);
	int error = cast128_cbc_process(m, skip, len, &sk, iv, keylen, mode);
	memset(&sk, 0, sizeof(sk));
	memset(k, 0, sizeof(k));
	return error;
}

const struct cbc_row row_des = { "esp_descbc_encrypt", "esp_descbc_decrypt", "%s: bad keylen %d\n",
	"%s: bad keylen %d\n", "", "esp_descbc_decrypt: too short packet: len=%lu", run_des };
const struct cbc_row row_3des = { "esp_3descbc_encrypt", "esp_3descbc_decrypt", "%s: bad keylen %d\n",
	"%s: bad keylen %d\n", " (this should never happen)", "esp_3descbc_decrypt: too short packet: len=%lu",
	run_3des };
const struct cbc_row row_blowfish = { "esp_blowfish_cbc_encrypt", "esp_blowfish_cbc_decrypt",
	"%s: unsupported key length %d: need %d to %d bits\n", "%s: unsupported key length %d: need %d to %d bits\n",
	" (this should never happen)", "esp_blowfish_cbc_decrypt: too short packet: len=%lu", run_blowfish };
const struct cbc_row row_cast128 = { "esp_cast128cbc_encrypt", "esp_cast128cbc_decrypt",
	"%s: unsupported key length %d: needs %d to %d bits\n", "%s: unsupported key length %d: need %d to %d bits\n",
	" (this should never happen)", "esp_cast128cbc_decrypt: too short packet: len=%lu\n", run_cast128 };

// An SA without an IV reports 0. A requested length that equals this and is also 8 therefore
// proves that sadbe_iv is not null.
int sa_ivlen(const struct ipsec_sadb_entry *sav) { return sav->sadbe_iv != nullptr ? (int)sav->sadbe_iv->sadbiv_len : 0; }

// The key, or null when its length is outside the row's limits (logged).
const struct ipsec_sadb_key *row_key(const struct ipsec_sadb_entry *sav, const struct esp_algorithm *algo,
    const char *fmt, const char *fn)
{
	const struct ipsec_sadb_key *k = sav->sadbe_enc_key;
	// A missing key is reported as 0 bits in the same message as a bad length.
	int bits = k != nullptr ? k->sadbk_bits : 0;
	// The run functions rely on this test for the number of key bytes they read, for instance 192
	// bits for the 24 bytes of 3DES.
	if (k == nullptr || bits < algo->keymin || bits > algo->keymax) {
		ipsec_log(LOG_ERR, fmt, fn, bits, algo->keymin, algo->keymax);
		return nullptr;
	}
	return k;
}

// Expects the caller to have padded the body and left room for the IV between the ESP header and
// the body. Returns 0 or an error, and frees nothing.
int cbc_encrypt(struct mbuf *m, size_t off, size_t plen, struct ipsec_sadb_entry *sav,
    const struct esp_algorithm *algo, int ivlen, const struct cbc_row *row)
{
	const char *fn = row->enc_fn;
	if (plen % CBC_BLOCK != 0) {
		ipsec_log(LOG_ERR, "%s: payload length must be multiple of 8\n", fn);
		return EINVAL;
	}
	if (ivlen != sa_ivlen(sav)) {
		ipsec_log(LOG_ERR, "%s: bad ivlen %d/%d\n", fn, ivlen, sa_ivlen(sav));
		return EINVAL;
	}
	const struct ipsec_sadb_key *key = row_key(sav, algo, row->enc_keylen, fn);
	if (key == nullptr)
		return EINVAL;
	if (ivlen != CBC_BLOCK) {
		ipsec_log(LOG_ERR, "%s: unsupported ivlen %d%s\n", fn, ivlen, row->ivlen_suffix);
		return EINVAL;
	}
	// With the ESP header at offset 20, the IV lies at 28 and the body starts at 36.
	size_t ivoff = off + sizeof(struct newesp), bodyoff = ivoff + (size_t)ivlen;
	// The layout is the caller's duty, so a packet without room for the IV stops the system
	// instead of returning an error.
	if ((size_t)m->m_pkthdr.len < bodyoff)
		panic("assumption failed: mbuf too short");
	// The IV is written through one pointer, so its 8 bytes may not be split between mbufs.
	uint8_t *ivp = mbuf_find_offset(m, ivoff, (size_t)ivlen);
	if (ivp == nullptr)
		panic("assumption failed: bad mbuf chain");
	// The receiver reads the IV from the packet, so it has to be in place there before the packet
	// leaves.
	memcpy(ivp, sav->sadbe_iv->sadbiv_iv, CBC_BLOCK);
	int error = row->run(m, bodyoff, plen, key, ivp, 1, fn);
	if (error < 0)
		return EINVAL;
	// Done after the IV has gone into the packet, so the next packet starts from a different one.
	// A rejected key returns earlier and leaves the IV as it was.
	esp_increment_iv(sav);
	return error;
}

// The body is taken to run to the packet's end, so any authentication data behind it must be
// removed before the call.
int cbc_decrypt(struct mbuf *m, size_t off, struct ipsec_sadb_entry *sav, const struct esp_algorithm *algo,
    int ivlen, const struct cbc_row *row)
{
	const char *fn = row->dec_fn;
	if (ivlen != sa_ivlen(sav)) {
		ipsec_log(LOG_ERR, "%s: bad ivlen %d/%d\n", fn, ivlen, sa_ivlen(sav));
		return EINVAL;
	}
	const struct ipsec_sadb_key *key = row_key(sav, algo, row->dec_keylen, fn);
	if (key == nullptr)
		return EINVAL;
	if (ivlen != CBC_BLOCK) {
		ipsec_log(LOG_ERR, "%s: unsupported ivlen %d%s\n", fn, ivlen, row->ivlen_suffix);
		return EINVAL;
	}
	size_t ivoff = off + sizeof(struct newesp), bodyoff = ivoff + (size_t)ivlen;
	size_t pktlen = (size_t)m->m_pkthdr.len;
	// Must come before the subtractions below, which are unsigned and would wrap for a shorter
	// packet.
	if (pktlen < bodyoff)
		panic(row->too_short, (unsigned long)pktlen);
	uint8_t iv[CBC_BLOCK];
	// Copied out, so unlike in cbc_encrypt the IV may be split between mbufs.
	m_copydata(m, (int)ivoff, CBC_BLOCK, iv);
	if ((pktlen - bodyoff) % CBC_BLOCK != 0) {
		ipsec_log(LOG_ERR, "%s: payload length must be multiple of 8\n", fn);
		return EINVAL;
	}
	int error = row->run(m, bodyoff, pktlen - bodyoff, key, iv, 0, fn);
	memset(iv, 0, sizeof(iv));
	// A rejected key comes back as -1 and is turned into EINVAL; other results pass through.
	return error < 0 ? EINVAL : error;
}

int cbc_ivlen(const struct esp_algorithm *, struct ipsec_sadb_entry *) { return CBC_BLOCK; }

// The maturity checks of the CBC rows; weak_at lists the offsets of the
// 8-byte DES keys to test.
int cbc_mature(struct ipsec_sadb_entry *sav, const char *fn, bool des_only)
{
	// A null SA is treated like an SA without a key. The result is 1 for a refusal and 0 for
	// acceptance, not an errno value.
	const struct ipsec_sadb_key *k = sav != nullptr ? sav->sadbe_enc_key : nullptr;
	if (k == nullptr) {
		ipsec_log(LOG_ERR, "%s: no key is given.\n", fn);
		return 1;
	}
	const struct esp_algorithm *algo = esp_algorithm_lookup(k->sadbk_alg);
	if (algo == nullptr) {
		ipsec_log(LOG_ERR, "%s: unsupported algorithm.\n", fn);
		return 1;
	}
	// Has to precede the weak key test, which reads 8 bytes for each key.
	if (k->sadbk_bits < algo->keymin || k->sadbk_bits > algo->keymax) {
		ipsec_log(LOG_ERR, "%s: invalid key length %d.\n", fn, k->sadbk_bits);
		return 1;
	}
	// 3DES's three keys, or the one DES key; keymin guarantees the bytes.
	int keys = des_only ? 1 : k->sadbk_alg == 3 ? 3 : 0;
	// Number 3 is the 3des-cbc row, tested at offsets 0, 8 and 16. Blowfish and CAST-128 make no
	// pass, as the test is specific to DES.
	for (int i = 0; i < keys; i++) {
		if (des_is_weak_key(k->sadbk_key + 8 * i)) {
			ipsec_log(LOG_ERR, "%s: weak key was passed.\n", fn);
			return 1;
		}
	}
	return 0;
}

} // namespace

// Accepts the SA without looking at its key, since the null cipher needs none.
int esp_null_mature(struct ipsec_sadb_entry *) { return 0; }
int esp_descbc_mature(struct ipsec_sadb_entry *sav) { return cbc_mature(sav, "esp_descbc_mature", true); }
int esp_cbc_mature(struct ipsec_sadb_entry *sav) { return cbc_mature(sav, "esp_cbc_mature", false); }

// With no IV, the body follows the 8-byte ESP header directly.
int esp_null_ivlen(const struct esp_algorithm *, struct ipsec_sadb_entry *) { return 0; }
int esp_null_decrypt(struct mbuf *, size_t, struct ipsec_sadb_entry *, const struct esp_algorithm *, int) { return 0; }
int esp_null_encrypt(struct mbuf *, size_t, size_t, struct ipsec_sadb_entry *, const struct esp_algorithm *, int)
{
	return 0;
}

// Defines the three functions that esp.h declares for a row, each passing its cbc_row to the
// shared code. Pasting onto esp_ also lets a name start with a digit, as 3descbc does.
#define CBC_ROW(alg, row)                                                                                  \
	int esp_##alg##_ivlen(const struct esp_algorithm *algo, struct ipsec_sadb_entry *sav)               \
	{                                                                                                  \
		return cbc_ivlen(algo, sav);                                                               \
	}                                                                                                  \
	int esp_##alg##_decrypt(struct mbuf *m, size_t off, struct ipsec_sadb_entry *sav,                  \
	    const struct esp_algorithm *algo, int ivlen)                                                   \
	{                                                                                                  \
		return cbc_decrypt(m, off, sav, algo, ivlen, &row);                                        \
	}                                                                                                  \
	int esp_##alg##_encrypt(struct mbuf *m, size_t off, size_t plen, struct ipsec_sadb_entry *sav,     \
	    const struct esp_algorithm *algo, int ivlen)                                                   \
	{                                                                                                  \
		return cbc_encrypt(m, off, plen, sav, algo, ivlen, &row);                                  \
	}
// The first argument must match a name in esp.h's ESP_ROW_OPS list, or the declared functions stay
// undefined.
CBC_ROW(descbc, row_des)
CBC_ROW(3descbc, row_3des)
CBC_ROW(blowfish_cbc, row_blowfish)
CBC_ROW(cast128cbc, row_cast128)
#undef CBC_ROW

const struct esp_algorithm esp_algorithms[ESP_ALGORITHMS] = {
	{ 0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr },
	{ 8, esp_descbc_mature, 64, 64, "des-cbc", esp_descbc_ivlen, esp_descbc_decrypt, esp_descbc_encrypt },
	{ 8, esp_cbc_mature, 192, 192, "3des-cbc", esp_3descbc_ivlen, esp_3descbc_decrypt, esp_3descbc_encrypt },
	{ 1, esp_null_mature, 0, 2048, "null", esp_null_ivlen, esp_null_decrypt, esp_null_encrypt },
	{ 8, esp_cbc_mature, 40, 448, "blowfish-cbc", esp_blowfish_cbc_ivlen, esp_blowfish_cbc_decrypt,
	    esp_blowfish_cbc_encrypt },
	{ 8, esp_cbc_mature, 40, 128, "cast128-cbc", esp_cast128cbc_ivlen, esp_cast128cbc_decrypt,
	    esp_cast128cbc_encrypt },
};

namespace {
// The PF_KEY number of each row, in the table's order.
constexpr int esp_algorithm_numbers[ESP_ALGORITHMS] = { 0, 2, 3, 11, 7, 6 };
} // namespace

// Searches the number table and returns the row at the same position, so the two arrays must be
// kept in step: number 7 stands at index 4, the Blowfish row. An unlisted number gives null, but 0
// finds the first row, whose function pointers are null.
const struct esp_algorithm *esp_algorithm_lookup(int idx)
{
	for (int i = 0; i < ESP_ALGORITHMS; i++)
		if (esp_algorithm_numbers[i] == idx)
			return &esp_algorithms[i];
	return nullptr;
}

// Computes the sum in three steps through the SA's authentication algorithm: init, update over the
// mbufs, result. sum is written only on success, and apart from the 1 for an unknown algorithm,
// failures return EINVAL or init's own error.
int esp_auth(struct mbuf *m, size_t skip, size_t length, struct ipsec_sadb_entry *sav, uint8_t *sum)
{
	size_t pktlen = (size_t)m->m_pkthdr.len;
	if (pktlen < skip) {
		ipsec_log(LOG_DEBUG, "esp_auth: mbuf length < skip\n");
		return EINVAL;
	}
	if (pktlen < skip + length) {
		ipsec_log(LOG_DEBUG, "esp_auth: mbuf length < skip + length\n");
		return EINVAL;
	}
	if (length % 4 != 0) {
		ipsec_log(LOG_ERR, "esp_auth: length is not multiple of 4\n");
		return EINVAL;
	}
	if (sav == nullptr) {
		ipsec_log(LOG_DEBUG, "esp_auth: NULL SA passed\n");
		return EINVAL;
	}
	const struct ah_algorithm *algo =
	    sav->sadbe_auth_key != nullptr ? ah_algorithm_lookup(sav->sadbe_auth_key->sadbk_alg) : nullptr;
	if (algo == nullptr) {
		ipsec_log(LOG_ERR, "esp_auth: unsupported algorithm.\n");
		return 1;
	}
	// Rounded up to whole words as in AH: 12 stays 12 and 13 would become 16. The caller's buffer
	// must hold this rounded size.
	size_t siz = ((size_t)algo->sumsiz(sav) + 3) & ~(size_t)3;
	if (siz > AH_MAXSUMSIZE) {
		ipsec_log(LOG_DEBUG, "esp_auth: AH_MAXSUMSIZE is too small: siz=%lu\n", (unsigned long)siz);
		return EINVAL;
	}
	struct ah_algorithm_state st = {};
	int error = algo->init(&st, sav);
	if (error != 0)
		return error;
	// An empty range skips the chain walk, and the result is then the sum over no data.
	if (length > 0)
		ah_update_mbuf(m, (int)skip, (int)length, algo, &st);
	uint8_t out[AH_MAXSUMSIZE];
	// The algorithm writes into a buffer of the largest size, and only siz bytes go on to the
	// caller.
	algo->result(&st, out, sizeof(out));
	memcpy(sum, out, siz);
	memset(out, 0, sizeof(out));
	return 0;
}
