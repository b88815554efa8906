// AES counter mode (RFC 3686) over ESP packets in mbuf chains, keyed by a
// PF_KEY SA: the counter block is the key's 4-byte nonce, the packet's
// 8-byte IV and a 32-bit block counter from 1.
#include "sys/netkey/esp_aesctr.h"

#include "sys/crypto/crypto.h"
#include "sys/netinet/ipsec/esp.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/netkey/keydb.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"

namespace {

// Encrypts or decrypts the body of an ESP packet by XORing it with an AES keystream, so both
// directions run the same aesctr_xor and differ in where the IV comes from. esp_aesctr_schedule
// must have filled sav->sched before a packet arrives, or aesctr_checks answers EINVAL. The new
// body is built in a chain of its own and spliced in at the end, so a failed allocation leaves the
// old bytes in place. On any error the two packet entry points free the packet; on success the
// caller still owns it.
inline constexpr int AESCTR_BLOCK = 16;
inline constexpr int AESCTR_NONCE = 4;
inline constexpr int AESCTR_IV = 8;

const uint8_t *aesctr_key(const struct secasvar *sav) { return reinterpret_cast<const uint8_t *>(sav->key_enc + 1); }

// The body [body, body + len) of m replaced by itself XORed with the
// keystream of iv; 0, or ENOBUFS with m left whole.
int aesctr_xor(struct mbuf *m, size_t body, size_t len, const struct secasvar *sav, const uint8_t iv[AESCTR_IV])
{
	const struct rijndael_key *rk = reinterpret_cast<const struct rijndael_key *>(sav->sched);
	const uint8_t *key = aesctr_key(sav);
	uint8_t ctr[AESCTR_BLOCK], ks[AESCTR_BLOCK], buf[AESCTR_BLOCK];
	// The nonce is the last 4 bytes of the key: with 160 key bits it starts at byte 20 - 4 = 16,
	// behind a 16-byte AES key.
	memcpy(ctr, key + sav->key_enc->sadb_key_bits / 8 - AESCTR_NONCE, AESCTR_NONCE);
	memcpy(ctr + AESCTR_NONCE, iv, AESCTR_IV);
	// Whole blocks into clusters of whole blocks.
	struct mbuf *out = nullptr, *last = nullptr;
	int error = 0;
	for (size_t done = 0; done < len;) {
		struct mbuf *n = m_getcl(M_NOWAIT, MT_DATA, out == nullptr ? M_PKTHDR : 0);
		if (n == nullptr) {
			error = ENOBUFS;
			break;
		}
		n->m_len = 0;
		if (out == nullptr) {
			out = n;
			n->m_pkthdr.len = 0;
		} else {
			last->m_next = n;
		}
		last = n;
		int room = (MCLBYTES / AESCTR_BLOCK) * AESCTR_BLOCK;
		while (room > 0 && done < len) {
			size_t chunk = len - done < AESCTR_BLOCK ? len - done : AESCTR_BLOCK;
			// The block number is taken from the bytes done, so it goes on across clusters: done 0
			// gives 1, done 16 gives 2.
			be32enc(ctr + AESCTR_NONCE + AESCTR_IV, (uint32_t)(done / AESCTR_BLOCK + 1));
			rijndaelEncrypt(rk, ctr, ks);
			// Reads the old chain, where a block may be split over several mbufs, and leaves it
			// unchanged until the splice.
			m_copydata(m, (int)(body + done), (int)chunk, buf);
			for (size_t i = 0; i < chunk; i++)
				buf[i] ^= ks[i];
			memcpy(mtod(n, uint8_t *) + n->m_len, buf, chunk);
			n->m_len += (int)chunk;
			out->m_pkthdr.len += (int)chunk;
			done += chunk;
			room -= AESCTR_BLOCK;
		}
	}
	explicit_bzero(ctr, sizeof(ctr));
	explicit_bzero(ks, sizeof(ks));
	explicit_bzero(buf, sizeof(buf));
	if (error == 0 && len > 0) {
		struct mbuf *tail = m_split(m, (int)body, M_NOWAIT);
		if (tail == nullptr) {
			error = ENOBUFS;
		} else {
			// What follows the body (nothing, on ESP's paths) stays
			// behind the new one. Both headers become plain mbufs of
			// m's chain: their own tags (a new packet's label) go.
			m_adj(tail, (int)len);
			m_tag_delete_chain(out, nullptr);
			out->m_flags &= ~M_PKTHDR;
			m_tag_delete_chain(tail, nullptr);
			tail->m_flags &= ~M_PKTHDR;
			if (m_length(tail, nullptr) > 0)
				m_cat(out, tail);
			else
				m_freem(tail);
			m_cat(m, out);
			out = nullptr;
			// m_cat does not maintain the packet header's length, so it is summed again from the
			// chain.
			m->m_pkthdr.len = m_length(m, nullptr);
		}
	}
	if (out != nullptr)
		m_freem(out);
	return error;
}

// The checks both directions share; the body's offset, or 0 after the
// packet was freed.
int aesctr_checks(struct mbuf *m, size_t off, size_t plen, bool enc, struct secasvar *sav,
    const struct esp_algorithm *algo, int ivlen)
{
	// The packet is not changed or freed here: zero lets the caller go on, and on an errno
	// esp_aesctr_encrypt and esp_aesctr_decrypt free it.
	const char *fn = enc ? "esp_aesctr_encrypt" : "esp_aesctr_decrypt";
	if (ivlen != (int)sav->ivlen || ivlen != AESCTR_IV) {
		ipsec_log(LOG_ERR, "%s %s: unsupported ivlen %d\n", fn, algo->name, ivlen);
		return EINVAL;
	}
	size_t body = off + 8 + (size_t)ivlen;
	if ((size_t)m->m_pkthdr.len < body) {
		ipsec_log(LOG_ERR, "%s %s: bad len %d/%lu\n", fn, algo->name, m->m_pkthdr.len, (unsigned long)body);
		return EINVAL;
	}
	// The sender names its payload length; the receiver takes all that follows the IV, so the
	// bound on plen is tested for encryption alone.
	size_t blen = enc ? plen : (size_t)m->m_pkthdr.len - body;
	if (algo->padbound > 0 && blen % (size_t)algo->padbound != 0) {
		if (enc)
			ipsec_log(LOG_ERR, "%s %s: payload length must be multiple of %lu\n", fn, algo->name,
			    (unsigned long)algo->padbound);
		else
			ipsec_log(LOG_ERR, "%s %s: payload length must be multiple of %d\n", fn, algo->name, algo->padbound);
		return EINVAL;
	}
	if (enc && body + plen > (size_t)m->m_pkthdr.len) {
		ipsec_log(LOG_ERR, "%s %s: bad len %d/%lu\n", fn, algo->name, m->m_pkthdr.len, (unsigned long)(body + plen));
		return EINVAL;
	}
	if (sav->sched == nullptr || sav->key_enc == nullptr)
		return EINVAL;
	return 0;
}

} // namespace

size_t esp_aesctr_schedlen(const struct esp_algorithm *) { return sizeof(struct rijndael_key); }

int esp_aesctr_schedule(const struct esp_algorithm *algo, struct secasvar *sav)
{
	if (sav->key_enc == nullptr || sav->key_enc->sadb_key_bits / 8 < AESCTR_NONCE)
		return -1;
	if (sav->sched == nullptr) {
		sav->sched = (uint8_t *)malloc(esp_aesctr_schedlen(algo), M_SECA, M_NOWAIT | M_ZERO);
		if (sav->sched == nullptr)
			return -1;
		sav->schedlen = (uint32_t)esp_aesctr_schedlen(algo);
	}
	// 160 stored bits become 20 * 8 - 32 = 128 bits of AES key, 224 become 192 and 288 become 256.
	int bits = (sav->key_enc->sadb_key_bits / 8) * 8 - AESCTR_NONCE * 8;
	return rijndaelKeySetupEnc(reinterpret_cast<struct rijndael_key *>(sav->sched), aesctr_key(sav), bits) != 0 ? 0
		: -1;
}

int esp_aesctr_mature(struct secasvar *sav)
{
	const struct esp_algorithm *algo = esp_algorithm_lookup(sav->alg_enc);
	if (algo == nullptr || sav->key_enc == nullptr)
		return 1;
	int bits = sav->key_enc->sadb_key_bits;
	if (bits < algo->keymin || bits > algo->keymax || (bits != 160 && bits != 224 && bits != 288)) {
		ipsec_log(LOG_ERR, "esp_aesctr_mature %s: invalid key length %d.\n", algo->name, bits);
		return 1;
	}
	return 0;
}

int esp_aesctr_encrypt(struct mbuf *m, size_t off, size_t plen, struct secasvar *sav,
    const struct esp_algorithm *algo, int ivlen)
{
	int error = aesctr_checks(m, off, plen, true, sav, algo, ivlen);
	if (error == 0) {
		// The IV goes into the packet in front of the body, where the peer's decryption reads it
		// back.
		m_copyback(m, (int)(off + 8), ivlen, sav->iv);
		error = aesctr_xor(m, off + 8 + (size_t)ivlen, plen, sav, sav->iv);
	}
	if (error != 0) {
		m_freem(m);
		return error;
	}
	// A fresh IV is drawn after a packet succeeds: the same key, nonce and IV again would give the
	// next packet the same keystream.
	key_sa_stir_iv(sav);
	return 0;
}

int esp_aesctr_decrypt(struct mbuf *m, size_t off, struct secasvar *sav, const struct esp_algorithm *algo, int ivlen)
{
	int error = aesctr_checks(m, off, 0, false, sav, algo, ivlen);
	if (error == 0) {
		uint8_t iv[AESCTR_IV];
		m_copydata(m, (int)(off + 8), ivlen, iv);
		size_t body = off + 8 + (size_t)ivlen;
		error = aesctr_xor(m, body, (size_t)m->m_pkthdr.len - body, sav, iv);
	}
	if (error != 0) {
		m_freem(m);
		return error;
	}
	return 0;
}
