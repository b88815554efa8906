// The central dispatcher of received peer messages: counts each message
// and hands it to the handler of its major type.
#include "sys/netpfe/pfe_peer.h"

#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/systm.h"

static pfe_peer_msg_fn pfe_peer_msg_handlers[PFE_IPC_NTYPES];   // Giant

void pfe_peer_msg_register(uint16_t type, pfe_peer_msg_fn fn)
{
	if (type < PFE_IPC_NTYPES)
		pfe_peer_msg_handlers[type] = fn;
}

int pfe_peer_msg_handler(struct pfe_peer_t *peer, const uint8_t *msg)
{
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	pfe_ipc_stats_rx_increment(peer, h->type, h->subtype);
	if (h->type >= PFE_IPC_NTYPES || pfe_peer_msg_handlers[h->type] == nullptr)
		return EOPNOTSUPP;
	return pfe_peer_msg_handlers[h->type](msg, peer_index(peer));
}

static void pfe_peer_msg_init(void *) { pfe_peer_msg_register(IPC_MSG_TYPE_PEER_CTL, pfe_msg_handler); }
SYSINIT(pfe_peer_msg, SI_SUB_PSEUDO, SI_ORDER_ANY, pfe_peer_msg_init, nullptr);
