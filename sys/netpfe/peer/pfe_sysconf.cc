// The system configuration's record (ifstate type 21) at the peers: an
// engine is sent what each of its changed items needs; the backup routing
// engine the whole set.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/cfg/rtsock_sysconf.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

inline constexpr uint16_t RE_MSG_SYSCONF = 1;

int sysconf_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	if ((op != 1 && op != 2) || peer == nullptr)
		return 0;
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	uint32_t changed = rts_ifstate_flags_get(peer->pfe_ifclient, ifs);
	for (uint32_t i = 0; i < PFE_SYSCONF_SLOTS; i++) {
		if (!(changed & (1u << i)) || pfe_sysconf_vector[i] == nullptr)
			continue;
		int status = pfe_sysconf_vector[i](peer);
		if (status != 0) {
			log(LOG_ERR, "%s: sysconf vector %d returned %d for peer %p\n", "sysconf_pfe_update", (int)i, status,
			    peer);
			return 0;
		}
	}
	return 1;
}

int sysconf_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *)
{
	if (op != 1 && op != 2)
		return 1;
	struct mbuf *list = nullptr;
	if (rts_sysconf_mput(op, 0, &list) != 0)
		return 0;
	return peer_send_idl(peer, list, 20, RE_MSG_SYSCONF);
}

namespace {

void pfe_sysconf_init(void *)
{
	pfe_sysconf_vector[0] = if_msg_redirect_control;
	pfe_peer_update_vector[IFS_TYPE_SYSCONF] = sysconf_pfe_update;
	re_peer_update_vector[IFS_TYPE_SYSCONF] = sysconf_re_update;
}

} // namespace

SYSINIT(pfe_sysconf, SI_SUB_PSEUDO, SI_ORDER_ANY, pfe_sysconf_init, nullptr);
