#ifndef _NETINET_IPSEC_IPSEC_OUTPUT_H_
#define _NETINET_IPSEC_IPSEC_OUTPUT_H_

// What AH and ESP share on the way out and in: IPv4 output of a packet
// through the SA its socket's binding chose, the anti-replay window and
// the header sizes; and the IPsec module's vector, whose ICV entries the
// transforms need (null until a module installs it: AH and ESP traffic is
// then refused).
//
// Locks: none of their own; the replay block is updated by the input path
// of its SA only, under the stack's serialisation.
#include "sys/sys/types.h"

struct mbuf;
struct ipsec_sadb_entry;
struct ah_algorithm;
struct ipsec_sadb_key;

// The module vector: entry 0 the engines' key preparation, entry 1 the
// IPv4 AH ICV, entry 3 ESP's authentication data; entry 2 is the module's own.
struct ipsec_module_ops {
	// The engines' form of an authentication key: the two 20-byte values
	// an HMAC starts its inner and outer hashes from (the key stays here).
	void (*keyprep)(const struct ipsec_sadb_key *key, uint8_t *inner, uint8_t *outer);
	int (*ah4_icv)(struct mbuf *m, uint8_t *icv, size_t len, const struct ah_algorithm *algo,
	    struct ipsec_sadb_entry *sav);
	void *entry2;
	int (*esp_auth)(struct mbuf *m, size_t skip, size_t len, struct ipsec_sadb_entry *sav, uint8_t *out);
};
extern const struct ipsec_module_ops *ipsec_module_vector;

int ipsec4_output(struct mbuf **mp, void *arg2, struct ipsec_sadb_entry *sa, void *arg4);
int esp4_output(struct mbuf *m, struct ipsec_sadb_entry *sa);
// ESP in front of md (the payload, behind the headers), the byte at
// nexthdrp naming it; af 2 keeps the IPv4 header's length and sum. The
// packet is consumed on error.
int esp_output(struct mbuf *m, uint8_t *nexthdrp, struct mbuf *md, struct ipsec_sadb_entry *sa, int af);
struct mbuf *ipsec4_splithdr(struct mbuf *m);
// The chain with every shared or read-only external buffer replaced by a
// private copy; null with the chain released when memory runs out.
struct mbuf *ipsec_copypkt(struct mbuf *m);
// The first hlen bytes in a first buffer of their own; null with the
// chain released.
struct mbuf *ipsec_splithdr_len(struct mbuf *m, int hlen);
// The tunnel's outer IPv4 header in front of a split packet (the first
// buffer its header alone); 0 or an errno, the packet still the caller's.
int ipsec4_encapsulate(struct mbuf *m, struct ipsec_sadb_entry *sa);
// The outer header's DF: 0 clear, 1 set, else the inner header's.
extern int ip4_ipsec_dfbit;
// Kept for configuration: the outer TOS byte is the inner one.
extern int ip4_ipsec_ecn, ip6_ipsec_ecn;
// Protocol 50's input: the packet is consumed.
void esp4_input(struct mbuf *m, int off);
// Protocol 51's input: the packet is consumed.
void ah4_input(struct mbuf *m, int off);
// Control input of ESP and AH (the tunnels' SAs): a "too big" report that
// quotes a packet of a tunnel's encrypt SA lowers the tunnel's path MTU.
struct sockaddr;
void es_ipsec_ctlinput(int cmd, struct sockaddr *dst, void *arg);
// The packet an SA let in, its IPsec header of hlen bytes at off: a
// tunnel's inner packet queued again, a transport packet (its header moved
// up over the IPsec header) to its protocol with the SA attached. who
// names the protocol in the log, last_tunnel_log the time of its last
// tunnel-mode refusal message; seq is the packet's sequence number. Consumes the packet.
void ipsec4_deliver(struct mbuf *m, int off, int hlen, uint8_t nxt, struct ipsec_sadb_entry *sa, uint32_t seq,
    const char *who, int64_t *last_tunnel_log);
// 1 when the packet behind off is an IPv4 tunnel of the SA to take apart.
int ipsec4_tunnel_validate(struct mbuf *m, int off, uint8_t nxt, const struct ipsec_sadb_entry *sa);
// Random ESP padding up to this many bytes (negative: none).
extern int ip4_esp_randpad, ip6_esp_randpad;
// The PF_KEY numbers of the null cipher and of "no authentication".
inline constexpr uint16_t ESP_ALG_NULL = 11;
inline constexpr uint16_t AH_ALG_NONE = 251;
int ah4_output(struct mbuf *m, struct ipsec_sadb_entry *sa);

// 1: sequence seq is acceptable to the SA's window. Changes nothing.
int ipsec_chkreplay(uint32_t seq, struct ipsec_sadb_entry *sa);
// 0: seq recorded; 1: refused (replayed, too old, or the count is spent).
int ipsec_updatereplay(uint32_t seq, struct ipsec_sadb_entry *sa);

// Bytes protecting a packet with the SA adds.
size_t ipsec_hdrsiz(struct ipsec_sadb_entry *sa);
size_t esp_hdrsiz(struct ipsec_sadb_entry *sa);
size_t ah_hdrsiz(struct ipsec_sadb_entry *sa);
// The same for a packet of a control block (its IP header at the front of
// m): what the SA the block's socket binds for that packet adds, 0 when
// none applies. dir is 2 (outbound).
struct inpcb;
size_t ipsec4_hdrsiz(struct mbuf *m, int dir, struct inpcb *inp);
size_t ipsec6_hdrsiz(struct mbuf *m, int dir, struct inpcb *inp);

// IPv6: what ip6_output hands in; a tunnel points dst at the SA's peer.
struct sockaddr;
struct ipsec6_out_state {
	struct mbuf *m;
	void *ro;
	struct sockaddr *dst;
};
// The SA's transform behind the unfragmentable headers: nexthdrp names
// the header behind them, mprev is their last buffer. The state's packet
// is cleared on error.
int ipsec6_output_trans(struct ipsec6_out_state *state, uint8_t *nexthdrp, struct mbuf *mprev,
    struct ipsec_sadb_entry *sa, int flags, int *tun);
// A tunnel SA's outer header, then its transform; other SAs' transform
// behind the fixed header.
int ipsec6_output_tunnel(struct ipsec6_out_state *state, struct ipsec_sadb_entry *sa, int flags);
struct mbuf *ipsec6_splithdr(struct mbuf *m);
int ipsec6_encapsulate(struct mbuf *m, struct ipsec_sadb_entry *sa);
int esp6_output(struct mbuf *m, uint8_t *nexthdrp, struct mbuf *md, struct ipsec_sadb_entry *sa);
int ah6_output(struct mbuf *m, uint8_t *nexthdrp, struct mbuf *md, struct ipsec_sadb_entry *sa);
// AH's length for the SA; 0 when it cannot be built.
size_t ah_hdrlen(struct ipsec_sadb_entry *sa);
// Next-header chain inputs of 51 and 50: the next header to go on with,
// IP6_KEPT when queued again, IP6_GONE when dropped.
int ah6_input(struct mbuf **mp, int *offp, int proto);
int esp6_input(struct mbuf **mp, int *offp, int proto);
int ipsec6_tunnel_validate(struct mbuf *m, int off, uint8_t nxt, const struct ipsec_sadb_entry *sa);

#endif
