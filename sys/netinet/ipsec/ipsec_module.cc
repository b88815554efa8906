// The IPsec module of this image: it installs the module vector when its
// load event comes at start-up, with the system's own IPv4 AH ICV and ESP
// authentication data as entries 1 and 3 and the engines' key preparation
// as entry 0. It stays: packets in flight read the vector without a lock,
// so it is never taken out from under them.
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/esp.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/sys/errno.h"
#include "sys/sys/module.h"
#include "sys/sys/systm.h"

namespace {

const struct ipsec_module_ops ipsec_module_ops_table = { ah_get_auth_pads, ah4_calccksum, nullptr, esp_auth };

int ipsec_module_modevent(struct module *, int event, void *)
{
	switch (event) {
	case MOD_LOAD:
		ipsec_module_vector = &ipsec_module_ops_table;
		return 0;
	case MOD_UNLOAD:
		printf("ipsec module unload - not possible for this module type\n");
		return EINVAL;
	default:
		return EOPNOTSUPP;
	}
}

moduledata_t ipsec_module_mod = { "ipsec", ipsec_module_modevent, nullptr };

} // namespace

DECLARE_MODULE(ipsec, ipsec_module_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
