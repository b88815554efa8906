// The backup routing engine as a peer type: the engine that is not master
// connects as type 7 with its routing-engine slot (0 or 1) as index and
// asks for the whole state before it is sent.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/kernel.h"

namespace {

constexpr uint16_t ZT_ROUTING_ENGINES = 2;

constexpr struct peertype_attr backup_re_attr = {PEERTYPE_CAP_EXPLICIT_RESYNC, ZT_ROUTING_ENGINES};

constexpr struct peertype_ops backup_re_ops = {&backup_re_attr, "backup-re", 0, 0, 0, 0, 0, 0, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr};

int backup_re_peer_init(struct pfe_peer_t *peer)
{
	if (peer->pfe_ops == nullptr)
		peer->pfe_ops = &backup_re_ops;
	return 0;
}

void ztseries_backup_re_peertype_init(void *)
{
	peertype_register(PFE_PEER_TYPE_SLAVE_RE, backup_re_peer_init, &backup_re_attr);
}

} // namespace

SYSINIT(ztseries_backup_re_peertype, SI_SUB_PSEUDO, SI_ORDER_ANY, ztseries_backup_re_peertype_init, nullptr);
