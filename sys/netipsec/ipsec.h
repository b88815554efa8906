#ifndef _NETIPSEC_IPSEC_H_
#define _NETIPSEC_IPSEC_H_

// What the socket layer needs of IPsec: each socket's tree of bindings to
// named security associations (the SO_IPSEC_SA option) and the debug
// switches of IPsec's messages.
//
// Locks: none of its own; the option runs in the socket call's thread
// under the socket layer's rules.
#include "sys/malloc.h"
#include "sys/net/tree/patricia.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/types.h"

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

struct patnode *ipsec_init_sainfo_tree(void *root);
void ipsec_delete_sainfo_tree(void *root);
int ipsec_set_sainfo_in_sock(struct socket *so, const void *req);
struct ipsec_sainfo_node *ipsec_find_sainfo_node(void *root, const struct ipsec_sainfo_key *key);
int ipsec_init_sainfo_node(struct ipsec_sainfo_node **out, const struct ipsec_sainfo_req *req);
int ipsec_add_sainfo_node(void *root, struct ipsec_sainfo_node *node);
void ipsec_delete_sainfo_node(void *root, struct ipsec_sainfo_node *node);
void ipsec_dump_sainfo_node(char *buf, size_t len, const char *name, const struct ipsec_sainfo_key *key,
    const uint32_t *ref_cnt, int family);
void ipsec_dump_sainfo_tree(void *root, int family);

// Whether the kernel SA database has an outbound head of this name.
bool ipsec_sadb_outbound_name_exists(const char *name);

#endif
