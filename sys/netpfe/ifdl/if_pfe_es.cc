// The encryption-services engines' side of the PKCS relay: a request image
// for a named device. The engines' PKCS messages are not here yet, so a
// device the engines have gets EOPNOTSUPP; one they lack is sent nothing.
#include "sys/net/if/if.h"
#include "sys/netinet/ipsec/ipsec_pkcs.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

int if_pfe_es_pkcs_op(void *image, const char *ifd_name, int subtype, int)
{
	if (image == nullptr || ifd_name == nullptr) {
		log(LOG_ERR, "CRYPTO:%s: data is null.\n", "if_pfe_es_pkcs_op");
		return EINVAL;
	}
	struct ifd_t *ifd = ifd_find(ifd_name, (uint32_t)strlen(ifd_name));
	if (ifd == nullptr) {
		log(LOG_ERR, "CRYPTO:%s: Invalid ifd (%s).\n", "if_pfe_es_pkcs_op", ifd_name);
		return EINVAL;
	}
	if (!if_pfe_msg_ifd_present(ifd))
		return 0;
	if (subtype < PKCS_ES_DH_GEN || subtype > PKCS_ES_DSA_VERIFY)
		return EINVAL;
	return EOPNOTSUPP;
}

namespace {

void if_pfe_es_init(void *) { ipsec_pkcs_hooks.es_op = if_pfe_es_pkcs_op; }

} // namespace

SYSINIT(if_pfe_es, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, if_pfe_es_init, nullptr);
