// Security-association trees of sockets, with no key management behind
// them: every tree is empty, so there is nothing to free, and a request
// names an association that does not exist.
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/netipsec/ipsec.h"

MALLOC_DEFINE(M_SECA, "key mgmt", "security association information");

void ipsec_init_sainfo_tree(void *root)
{
	bzero(root, IPSEC_SAINFO_ROOT_SIZE);
}

void ipsec_delete_sainfo_tree(void *) {}

int ipsec_set_sainfo_in_sock(struct socket *, const void *)
{
	return EINVAL;
}
