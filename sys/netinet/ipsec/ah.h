#ifndef _NETINET_AH_H_
#define _NETINET_AH_H_

// The authentication algorithms shared by AH, ESP authentication, the key
// engine and TCP's digests, by PF_KEY authentication algorithm number, and
// the ICV of an AH-protected packet with its mutable fields neutralised.
// Every computation is started for an SA, fed byte ranges, and finished
// into a buffer, which releases its context.
//
// Locks: none; each computation owns its context and the table is fixed.
#include "sys/sys/types.h"

struct mbuf;
struct ipsec_sadb_entry;
struct ipsec_sadb_key;

// The AH header (RFC 2402 with a sequence number); the ICV follows.
struct newah {
	uint8_t ah_nxt;
	uint8_t ah_len;            // length in 32-bit words, less 2
	uint16_t ah_reserve;
	uint32_t ah_spi;
	uint32_t ah_seq;
};
static_assert(sizeof(struct newah) == 12, "the AH header's fixed part is 12 bytes");

// The most ICV bytes a computation is finished into.
inline constexpr int AH_MAXSUMSIZE = 16;
// Longest AH or IPv6 options header the ICV routines copy.
inline constexpr int AH_MAXHDRLEN = 2048;

struct ah_algorithm_state {
	struct ipsec_sadb_entry *sav;
	void *ctx;                 // owned by init, released by result
};

struct ah_algorithm {
	int (*sumsiz)(struct ipsec_sadb_entry *);
	int (*mature)(struct ipsec_sadb_entry *);
	int keymin;                // bits, inclusive
	int keymax;
	const char *name;
	int (*init)(struct ah_algorithm_state *, struct ipsec_sadb_entry *);
	void (*loop)(struct ah_algorithm_state *, const uint8_t *, size_t);
	void (*result)(struct ah_algorithm_state *, uint8_t *, size_t);
};

inline constexpr int AH_ALGORITHMS = 11;
extern const struct ah_algorithm ah_algorithms[AH_ALGORITHMS];
const struct ah_algorithm *ah_algorithm_lookup(int idx);

// Read by the IPv4 ICV: clear the TOS byte; mask of the fragment field kept.
extern int ip4_ah_cleartos;
extern int ip4_ah_offsetmask;

int ah_sumsiz_1216(struct ipsec_sadb_entry *sav);
int ah_sumsiz_zero(struct ipsec_sadb_entry *sav);
int ah_common_mature(struct ipsec_sadb_entry *sav);
int ah_keyed_md5_mature(struct ipsec_sadb_entry *sav);
int ah_none_mature(struct ipsec_sadb_entry *sav);

#define AH_ROW_OPS(alg)                                                                                   \
	int ah_##alg##_init(struct ah_algorithm_state *state, struct ipsec_sadb_entry *sav);                    \
	void ah_##alg##_loop(struct ah_algorithm_state *state, const uint8_t *addr, size_t len);                \
	void ah_##alg##_result(struct ah_algorithm_state *state, uint8_t *addr, size_t len);
AH_ROW_OPS(hmac_md5)
AH_ROW_OPS(hmac_sha1)
AH_ROW_OPS(keyed_md5)
AH_ROW_OPS(keyed_sha1)
AH_ROW_OPS(none)
AH_ROW_OPS(hmac_sha2_256)
AH_ROW_OPS(hmac_sha2_384)
AH_ROW_OPS(hmac_sha2_512)
AH_ROW_OPS(hmac_ripemd160)
AH_ROW_OPS(aes_xcbc_mac)
#undef AH_ROW_OPS

void ah_update_mbuf(struct mbuf *m, int off, int len, const struct ah_algorithm *algo,
    struct ah_algorithm_state *algos);
int ah4_calccksum(struct mbuf *m, uint8_t *ahdat, size_t len, const struct ah_algorithm *algo,
    struct ipsec_sadb_entry *sav);
int ah6_calccksum(struct mbuf *m, uint8_t *ahdat, size_t len, const struct ah_algorithm *algo,
    struct ipsec_sadb_entry *sav);
// The HMAC chaining states after the inner and outer pads of an HMAC-MD5
// (4 words) or HMAC-SHA1 (5 words) key, each word in big-endian order.
void ah_get_auth_pads(const struct ipsec_sadb_key *key, uint8_t *ipad_state, uint8_t *opad_state);
void ah_byte_reverse(uint8_t *buf, size_t len);

#endif
