#ifndef _NETINET_IPSEC_IPSEC_SAINFO_H_
#define _NETINET_IPSEC_IPSEC_SAINFO_H_

// A socket's bindings to named SAs as the packet paths read them: the
// records of its binding tree, the packet tags that carry a sending socket
// (42), the SA an inbound packet came through (43) or a time-wait record
// (102), the outbound SA of a packet and whether an inbound one may be
// delivered. The option that changes a tree is the IPsec policy's
// (sys/netipsec).
//
// Locks: none of their own; the packet paths run under the stack's
// serialisation and read the trees of the sockets they serve.
#include "sys/net/ipsec_sadb.h"
#include "sys/net/tree/patricia.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

struct mbuf;
struct socket;

MALLOC_DECLARE(M_SECA);

inline constexpr uint32_t IPSEC_SA_NAME_MAX = 32;

// Flags word of a tree and of the option record.
inline constexpr uint16_t IPSEC_SAINFO_F_IFL = 0x1;      // key holds the unit index
inline constexpr uint16_t IPSEC_SAINFO_F_RTBL = 0x2;     // key holds the table index
inline constexpr uint16_t IPSEC_SAINFO_F_ADDR = 0x4;     // key holds the peer address
inline constexpr uint16_t IPSEC_SAINFO_F_EXIST = 0x8;    // the named SA must exist
inline constexpr uint16_t IPSEC_SAINFO_F_INFORCE = 0x10; // set by every use of the option
inline constexpr uint16_t IPSEC_SAINFO_F_CLEAR = 0x20;   // unmatched traffic passes in clear

inline constexpr uint16_t IPSEC_SAINFO_OP_ADD = 1;
inline constexpr uint16_t IPSEC_SAINFO_OP_DELETE = 2;
inline constexpr uint16_t IPSEC_SAINFO_OP_DELETE_ALL = 3;

struct ipsec_sainfo_key {
	uint32_t ifl_idx;
	uint16_t rtbl_idx;
	uint16_t pad;
	uint8_t addr[16];           // IPv4 in the first four bytes
};
static_assert(sizeof(struct ipsec_sainfo_key) == 24, "a binding key is 24 bytes");

// The value of socket option 0x1021.
struct ipsec_sainfo_req {
	uint16_t op;
	uint16_t flags;
	struct ipsec_sainfo_key key;
	char sa_name[IPSEC_SA_NAME_MAX];
};
static_assert(sizeof(struct ipsec_sainfo_req) == 60, "the option record is 60 bytes");
static_assert(__builtin_offsetof(struct ipsec_sainfo_req, key) == 4, "key at byte 4");
static_assert(__builtin_offsetof(struct ipsec_sainfo_req, sa_name) == 28, "name at byte 28");
inline constexpr size_t IPSEC_SAINFO_REQ_SIZE = sizeof(struct ipsec_sainfo_req);

// A socket's tree (12 bytes on the board, where pointers are 32 bits).
struct ipsec_sainfo_tree {
	struct patroot root;
	uint16_t flags;
};
inline constexpr size_t IPSEC_SAINFO_ROOT_SIZE = sizeof(struct ipsec_sainfo_tree);

struct ipsec_sainfo_node {
	struct patnode sainfo_node;
	struct ipsec_sainfo_key key;     // immediately behind the node
	char sa_name[IPSEC_SA_NAME_MAX];
	uint32_t ref_cnt;
};

// Packet tags of the bindings (cookie 0): 42 and 102 hold a pointer; 43
// names the SA (SPI, protocol, made-order number), found again when read, so a packet
// that outlives its SA reads as having none.
inline constexpr uint16_t IPSEC_TAG_SOCKET = 42;
inline constexpr uint16_t IPSEC_TAG_SA = 43;
inline constexpr uint16_t IPSEC_TAG_TWSO = 102;

// Fails the next tag allocation of ipsec_set_aux after this many succeed
// (IPSEC_TAG_ALLOC_NEVER_FAILS: never); the tests' way to reach the
// senders' out-of-memory paths.
inline constexpr int32_t IPSEC_TAG_ALLOC_NEVER_FAILS = -1;
extern int32_t ipsec_tag_alloc_fail_after;

void *ipsec_get_aux(struct mbuf *m, uint16_t type);
void *ipsec_set_aux(struct mbuf *m, void *p, uint16_t type);
struct socket *ipsec_get_so_from_mbuf(struct mbuf *m);
struct ipsec_sadb_entry *ipsec_get_sa_from_mbuf(struct mbuf *m);
void *ipsec_get_twso_from_mbuf(struct mbuf *m);
// False when a bound socket's tag could not be had: the packet must not
// leave without it (its senders give ENOMEM).
bool ipsec_set_so_in_mbuf(struct mbuf *m, struct socket *so);
bool ipsec_set_twso_in_mbuf(struct mbuf *m, void *tw, void *tree);
// The socket (is_tw 0) or TCP time-wait record (is_tw 1) a packet is sent
// for; is_tw is left alone when there is neither.
void *ipsec_get_gen_so_from_mbuf(struct mbuf *m, int *is_tw);
// Sets tag 102 (is_tw) or 42 for the record; a NULL record deletes it.
bool ipsec_set_gen_so_in_mbuf(struct mbuf *m, void *rec, int is_tw);
void ipsec_set_sa_in_mbuf(struct mbuf *m, struct ipsec_sadb_entry *se);

// A copy of a binding tree in memory of its own (a TCP time-wait record
// keeps its socket's), NULL without memory; and its release.
void *ipsec_dup_sainfo_tree(void *root);
void ipsec_free_sainfo_tree(void *root);

// True when the socket holds a binding (its packets carry tag 42).
bool ipsec_so_has_sainfo(const struct socket *so);
// The binding key of a packet between src and dst (16 bytes for an IPv6
// socket, 4 otherwise) by the socket's flags; false for a family without
// keys.
bool ipsec_sainfo_key_of(const struct socket *so, const uint8_t *src, const uint8_t *dst, bool outbound,
    uint32_t ifl, uint16_t rtbl, struct ipsec_sainfo_key *k);
// A connection accepted on a listener takes the listener's flags and its
// binding for key (nothing when it has none).
void ipsec_copy_sainfo(struct socket *lso, struct socket *nso, const struct ipsec_sainfo_key *key);

// The outbound SA of a packet from src to dst of a tree's owner, or null;
// *allowed 0 when the packet must be dropped. Addresses are 4 (family 2)
// or 16 (family 28) bytes.
struct ipsec_sadb_entry *ipsec_find_sa_in_so_gen(void *tree, const uint8_t *src, const uint8_t *dst,
    uint32_t ifl, uint16_t rtbl, int family, int *allowed);
struct ipsec_sadb_entry *ipsec_find_sa_in_so(struct socket *so, const uint8_t *src, const uint8_t *dst,
    uint32_t ifl, uint16_t rtbl, int *allowed);
// 1: the packet may be delivered to the socket.
int ipsec_is_inbound_pkt_valid(struct mbuf *m, struct socket *so, const uint8_t *src, const uint8_t *dst,
    uint32_t ifl, uint16_t rtbl);
// The same check with the addresses read from the IP or IPv6 header at the
// front of m; an IPv6 socket's bindings key an IPv4 packet by its
// IPv4-mapped addresses.
int ipsec_is_inbound_hdr_valid(struct mbuf *m, struct socket *so, uint16_t rtbl);

#endif
