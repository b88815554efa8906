#ifndef _NETINET_TCP_SIG_H_
#define _NETINET_TCP_SIG_H_

// TCP segment signatures: the MD5 signature option and the authentication
// option with key-chain keys, the associations that key them, and the
// digests (MD5, HMAC-SHA1, AES-CMAC) they are computed with.
#include "sys/net/tree/patricia.h"
#include "sys/sys/types.h"

struct mbuf;
struct tcphdr;
struct tcpcb;
struct tcp_rcvd_opts;

// What TCP keeps of a signature SA of the key engine while a connection,
// a SYN-cache entry or a TIME_WAIT block uses it: the key (or, with kind 2,
// the name of a key chain) and the algorithm; the engine's SA stays
// referenced until the last holder frees this.
inline constexpr uint8_t SADB_KIND_KEYCHAIN = 2;
inline constexpr int TCP_SIG_KEYMAX = 80;
inline constexpr int SA_NAMELEN = 128;
struct tcp_sigsa {
	int32_t refcnt;
	uint8_t kind;                      // 2: the key names a key chain
	uint8_t alg;                       // authentication algorithm (key chains)
	uint16_t key_bits;
	uint8_t key[TCP_SIG_KEYMAX];
	void *owner;                       // the key engine's SA
};

// A key chain and its elements (kept by the key engine, read by TCP).
inline constexpr int KEYCHAIN_NAMELEN = 41;
inline constexpr int KEYCHAIN_IDS = 256;          // requests carry one-byte ids
inline constexpr uint8_t KEYCHAIN_STATE_DEAD = 16;
struct keychain_elem {
	struct patnode node;               // in the chain's time tree
	uint8_t start_key[4];              // the node's key: the start time, big-endian
	uint32_t start;                    // seconds since the epoch
	uint16_t keyid;
	uint16_t attr2, attr1;
	uint32_t attr3;
	uint8_t keylen;
	uint8_t *key;
};
struct keychain {
	struct patnode node;               // in the name tree
	char name[KEYCHAIN_NAMELEN];       // the node's key, NUL-padded
	uint32_t tolerance;
	uint32_t dump_size;                // bytes the elements take in a reply
	int refcnt;                        // held by the key engine's SAs
	uint8_t state;
	struct keychain_elem **byid;       // KEYCHAIN_IDS slots
	struct patroot time_root;
};

// The key engine's side, filled when it starts; until then no connection
// finds a key.
struct tcp_sig_key_ops {
	// The signature SA of a destination and port (spi) in a routing
	// instance, referenced; null when none.
	struct tcp_sigsa *(*allocsa)(uint8_t family, const void *src, const void *dst, uint8_t proto, uint32_t spi,
	    const char *name);
	void (*freesa)(struct tcp_sigsa *sa);
	int (*elem_get_byid)(const char *name, int namelen, uint16_t keyid, struct keychain_elem **elem,
	    struct keychain **chain);
	int (*elem_get_bytime)(const char *name, int namelen, uint32_t now, struct keychain_elem **elem,
	    struct keychain **chain);
	struct keychain_elem *(*elem_time_next)(struct keychain *chain, struct keychain_elem *elem);
};
extern struct tcp_sig_key_ops tcp_sig_key_ops;

inline constexpr uint8_t SADB_AALG_SHA1HMAC = 3;
inline constexpr uint8_t SADB_AALG_AES_CMAC = 9;
inline constexpr uint8_t SADB_AALG_TCP_MD5 = 252;
extern uint32_t key_digestlen[255];

struct tcp_sigsa *tcp_sigsa_alloc(uint8_t family, const void *src, const void *dst, uint8_t proto, uint32_t spi,
    const char *name);
void tcp_sigsa_free(struct tcp_sigsa *sav);
struct tcp_sigsa *tcp_sigsa_dup(struct tcp_sigsa *sav);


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
