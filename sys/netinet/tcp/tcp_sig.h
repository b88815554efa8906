#ifndef _NETINET_TCP_SIG_H_
#define _NETINET_TCP_SIG_H_

// TCP segment signatures: the MD5 signature option and the authentication
// option with key-chain keys, the associations that key them, and the
// digests (MD5, HMAC-SHA1, AES-CMAC) they are computed with.
#include "sys/sys/types.h"

struct mbuf;
struct tcphdr;
struct tcpcb;
struct tcp_rcvd_opts;

// A security association keying TCP segments of one destination and port.
inline constexpr uint8_t SADB_KIND_KEYCHAIN = 2;
inline constexpr int TCP_SIG_KEYMAX = 80;
inline constexpr int SA_NAMELEN = 128;
struct tcp_sigsa {
	struct tcp_sigsa *next;
	int32_t refcnt;
	uint8_t kind;                      // 2: the key names a key chain
	uint8_t alg;                       // authentication algorithm (key chains)
	uint16_t key_bits;
	uint8_t key[TCP_SIG_KEYMAX];
	uint8_t family;                    // 2 or 28
	uint8_t dst[16];
	uint32_t spi;
	char name[SA_NAMELEN + 1];
	uint8_t dead;                      // deleted, waiting for its last reference
};

inline constexpr int KEYCHAIN_NAMELEN = 41;
struct keychain_elem {
	struct keychain_elem *next;        // in start-time order
	uint16_t keyid;
	uint32_t start;                    // seconds since the epoch
	uint8_t keylen;
	uint8_t key[TCP_SIG_KEYMAX];
};
struct keychain {
	struct keychain *next;
	char name[KEYCHAIN_NAMELEN + 1];
	uint32_t tolerance;
	struct keychain_elem *elems;
};

inline constexpr uint8_t SADB_AALG_SHA1HMAC = 3;
inline constexpr uint8_t SADB_AALG_AES_CMAC = 9;
inline constexpr uint8_t SADB_AALG_TCP_MD5 = 252;
extern uint32_t key_digestlen[255];

struct tcp_sigsa *tcp_sigsa_alloc(uint8_t family, const void *src, const void *dst, uint8_t proto, uint32_t spi,
    const char *name);
void tcp_sigsa_free(struct tcp_sigsa *sav);
struct tcp_sigsa *tcp_sigsa_dup(struct tcp_sigsa *sav);
int keychain_elem_get_byid(const char *name, int namelen, uint16_t keyid, struct keychain_elem **elem,
    struct keychain **chain);
int keychain_elem_get_bytime(const char *name, int namelen, uint32_t now, struct keychain_elem **elem,
    struct keychain **chain);
struct keychain_elem *keychain_elem_time_next(struct keychain *chain, struct keychain_elem *elem);

// The configuration records written to net.inet.tcp.signature_sa and
// net.inet.tcp.signature_keychain (write-only: keys are never read back).
struct __attribute__((packed)) tcp_sig_sa_rec {
	uint8_t op;                        // 1 add, 2 delete
	uint8_t kind;
	uint8_t alg;
	uint8_t family;
	uint32_t spi;                      // the listening side's port
	uint8_t dst[16];
	uint8_t keylen;
	uint8_t key[TCP_SIG_KEYMAX];
	char name[SA_NAMELEN];
};
static_assert(sizeof(struct tcp_sig_sa_rec) == 233);
struct __attribute__((packed)) tcp_sig_keychain_rec {
	uint8_t op;                        // 1 add or replace an element, 2 delete the chain
	char name[KEYCHAIN_NAMELEN + 1];
	uint32_t tolerance;
	uint16_t keyid;
	uint32_t start;
	uint8_t keylen;
	uint8_t key[TCP_SIG_KEYMAX];
};
static_assert(sizeof(struct tcp_sig_keychain_rec) == 134);

// AES-CMAC (RFC 4493) with the key step of RFC 4615 for keys of other
// lengths, in the shape of the authentication table's rows (sys/netinet/ah.h,
// whose HMAC-SHA1 row the authentication option also uses); the key is the
// SA's authentication key.
struct ah_algorithm_state;
struct ipsec_sadb_entry;
struct ah_aes_cmac_ctx;
int ah_aes_cmac_init(struct ah_algorithm_state *state, struct ipsec_sadb_entry *sav);
void ah_aes_cmac_loop(struct ah_algorithm_state *state, const uint8_t *data, size_t len);
void ah_aes_cmac_result(struct ah_algorithm_state *state, uint8_t *out, size_t len);

struct tcp_sigsa *tcp_getkey_subr(int is_ipv6, const char *instance_name, const void *src, const void *dst,
    uint16_t port_a, uint16_t port_b, int use_b);
void tcp_getkey(struct tcpcb *tp, const void *src, const void *dst, uint16_t port_a, uint16_t port_b, int use_b);
// 0, or ENOBUFS when no MAC could be computed (nothing is then sent or
// accepted on its account).
int tcp_compute_digest(struct mbuf *m, const void *ip, struct tcphdr *th, uint16_t tcplen, uint16_t hdrlen,
    uint8_t *mac_out, struct tcp_sigsa *sa, struct keychain_elem *elem);
int tcp_digest_ok(struct mbuf *m, const void *ip, struct tcphdr *th, uint16_t tcplen, uint16_t hdrlen,
    const struct tcp_rcvd_opts *opts, struct tcp_sigsa *sa, int is_auth);
int tcp_auth_ok(struct mbuf *m, const void *ip, struct tcphdr *th, const struct tcp_rcvd_opts *opts, uint16_t tcplen,
    uint16_t hdrlen, uint32_t flags, struct tcp_sigsa *sa);
// Writes the signature option of sa at opt (NOPs included): its length,
// with *digest_off the digest's offset in it and *elem the key-chain
// element; -1 when no key is valid now.
int tcp_sigopt_write(struct tcp_sigsa *sa, uint8_t *opt, int *digest_off, struct keychain_elem **elem);
// Bytes the option of sa takes as sent (0 without sa).
int tcp_sigopt_len(struct tcp_sigsa *sa);

#endif
