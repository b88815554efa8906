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
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/types.h"

struct socket;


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
