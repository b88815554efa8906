#ifndef _NETIPSEC_IPSEC_H_
#define _NETIPSEC_IPSEC_H_

// What the socket layer needs of IPsec: each socket's tree of attached
// security associations. Without key management there are no associations
// and no policy: trees stay empty and a request to attach one is refused.
#include "sys/malloc.h"
#include "sys/types.h"

struct socket;

MALLOC_DECLARE(M_SECA);

inline constexpr size_t IPSEC_SAINFO_ROOT_SIZE = 12;   // a socket's tree root
inline constexpr size_t IPSEC_SAINFO_REQ_SIZE = 60;    // socket option 0x1021's value

void ipsec_init_sainfo_tree(void *root);
void ipsec_delete_sainfo_tree(void *root);
int ipsec_set_sainfo_in_sock(struct socket *so, const void *req);

#endif
