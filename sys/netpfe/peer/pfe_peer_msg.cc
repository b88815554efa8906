// The central dispatcher of received peer messages: counts each message,
// hands it to the handler of its major type and has what it changed pushed
// to the backup routing engine before the next message.
#include "sys/netpfe/peer/pfe_peer.h"

#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

static pfe_peer_msg_fn pfe_peer_msg_handlers[PFE_IPC_NTYPES];   // Giant

void pfe_peer_msg_register(uint16_t type, pfe_peer_msg_fn fn)
{
	if (type < PFE_IPC_NTYPES)
		pfe_peer_msg_handlers[type] = fn;
}

// The major types an interface card may send.
static bool pic_may_send(uint16_t type)
{
	switch (type) {
	case 3: case 10: case 15: case 19: case 21: case 24: case 25: case 27: case 28: case 30: case 43:
		return true;
	default:
		return false;
	}
}

// The types whose handling changes state the backup routing engine must
// have at once: peer control, routing-engine, card, relay and notification
// messages.
static bool pushes_to_backup(uint16_t type)
{
	switch (type) {
	case 10: case 20: case 21: case 43: case 45:
		return true;
	default:
		return false;
	}
}

int pfe_peer_msg_handler(struct pfe_peer_t *peer, const uint8_t *msg)
{
	if (peer == nullptr || msg == nullptr)
		return 0;
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (peer->pfe_class == PFE_PEER_CLASS_PIC && !pic_may_send(h->type)) {
		log(LOG_ERR, "if_pfe_msg_handler error: Received msg type %d from PIC %d\n", h->type, peer->pfe_index);
		return 0;
	}
	pfe_ipc_stats_rx_increment(peer, h->type, h->subtype);
	int error;
	if (h->type >= PFE_IPC_NTYPES || pfe_peer_msg_handlers[h->type] == nullptr) {
		log(LOG_ERR, "%s: recvd unknown message %d\n", "pfe_peer_msg_handler", h->type);
		error = EINVAL;
	} else {
		error = pfe_peer_msg_handlers[h->type](msg, peer_index(peer));
		if (pushes_to_backup(h->type))
			talvo_mark_exit_point_pending_ops(1);
	}
	// What the message changed reaches the backup before the next one.
	talvo_check_exit_point_pending_ops();
	return error;
}

static void pfe_peer_msg_init(void *) { pfe_peer_msg_register(IPC_MSG_TYPE_PEER_CTL, pfe_msg_handler); }
SYSINIT(pfe_peer_msg, SI_SUB_PSEUDO, SI_ORDER_ANY, pfe_peer_msg_init, nullptr);
