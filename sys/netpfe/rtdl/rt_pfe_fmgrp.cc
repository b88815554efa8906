// Fabric-multicast-group download (see rt_pfe_fmgrp.h).
#include "sys/netpfe/rtdl/rt_pfe_fmgrp.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/fab_mc_grp.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netrtsock/rt/rtsock_fmgrp.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

uint32_t client_of(const struct pfe_peer_t *peer)
{
	return peer->pfe_ifclient != nullptr ? peer->pfe_ifclient->rts_ifcl_num : 0;
}

// Add and change: the group's index, member count, value and members.
int fmgrp_pfe_add_change(struct pfe_peer_t *peer, uint16_t subtype, const struct fab_mc_grp *g)
{
	const char *who = subtype == FMGRP_MSG_ADD ? "fmgrp_pfe_add" : "fmgrp_pfe_change";
	if (!peer_need_send(peer, PFE_MSG_TYPE_FMGRP, subtype, 255, 0, 0))
		return 0;
	uint32_t n = g->fmg_list != nullptr ? g->fmg_list_len / 2 : 0;
	uint32_t size = (uint32_t)sizeof(struct fmgrp_msg_body) + 2 * n;
	auto *b = static_cast<struct fmgrp_msg_body *>(peer_build_ipc(peer, PFE_MSG_TYPE_FMGRP, subtype, size));
	if (b == nullptr) {
		log(LOG_ERR, "%s: Could not allocate ipc message buffer of size %d\n", who, (int)size);
		return ENOMEM;
	}
	memset(b, 0, size);
	be16enc(b->group, g->fmg_index);
	be16enc(b->count, (uint16_t)n);
	be32enc(b->value, g->fmg_flags);
	uint8_t *at = reinterpret_cast<uint8_t *>(b + 1);
	for (uint32_t i = 0; i < n; i++, at += 2)
		be16enc(at, g->fmg_list[i]);
	int error = peer_send(peer, b);
	if (error != 0)
		log(LOG_ERR, "%s: peer %d returned %d for fmgrp %d \n", who, (int)peer->pfe_index, error, (int)g->fmg_index);
	return error;
}

int fmgrp_pfe_delete(struct pfe_peer_t *peer, uint16_t index)
{
	if (!peer_need_send(peer, PFE_MSG_TYPE_FMGRP, FMGRP_MSG_DELETE, 255, 0, 0))
		return 0;
	auto *b = static_cast<struct fmgrp_msg_body *>(
	    peer_build_ipc(peer, PFE_MSG_TYPE_FMGRP, FMGRP_MSG_DELETE, sizeof(struct fmgrp_msg_body)));
	if (b == nullptr) {
		log(LOG_ERR, "%s: Could not allocate ipc message buffer of size %d\n", "fmgrp_pfe_delete",
		    (int)sizeof(struct fmgrp_msg_body));
		return ENOMEM;
	}
	memset(b, 0, sizeof(*b));
	be16enc(b->group, index);
	int error = peer_send(peer, b);
	if (error != 0)
		log(LOG_ERR, "%s: peer %d returned %d for fmgrp %d \n", "fmgrp_pfe_delete", (int)peer->pfe_index, error,
		    (int)index);
	return error;
}

} // namespace

int fmgrp_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	if (peer == nullptr)
		return 0;
	auto *ifs = static_cast<const struct rts_ifstate *>(object);
	int result = 0;
	uint16_t index = 0;
	const struct fab_mc_grp *g = rts_fmgrp_of(ifs);
	switch (op) {
	case 1:
	case 2:
		// A group gone meanwhile is sent by its delete.
		if (g != nullptr)
			result = fmgrp_pfe_add_change(peer, op == 1 ? FMGRP_MSG_ADD : FMGRP_MSG_CHANGE, g);
		break;
	case 3:
		if (rts_fmgrp_deleted_index(ifs, &index)) {
			result = fmgrp_pfe_delete(peer, index);
		} else {
			log(LOG_ERR, "%s fmgrp ident not found\n", "fmgrp_pfe_delete");
			result = EINVAL;
		}
		break;
	default:
		break;
	}
	rts_ifstate_log_consumer(client_of(peer), ident, "%s: op %d ret=%d", "fmgrp_pfe_update", op, result);
	return result == 0 ? 1 : 0;
}

int fmgrp_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object)
{
	if (peer == nullptr)
		return 0;
	auto *ifs = static_cast<const struct rts_ifstate *>(object);
	struct mbuf *list = nullptr;
	int error = 0;
	uint16_t subtype = 0, index = 0;
	const struct fab_mc_grp *g = rts_fmgrp_of(ifs);
	if ((op == 1 || op == 2) && g != nullptr) {
		subtype = op == 1 ? FMGRP_MSG_ADD : FMGRP_MSG_CHANGE;
		error = rts_fmgrpmput(op, 0, g, &list);
	} else if (op == 3 && rts_fmgrp_deleted_index(ifs, &index)) {
		subtype = FMGRP_MSG_DELETE;
		error = rts_fmgrpdelmput(index, &list);
	}
	int sent = 1;
	if (error != 0)
		sent = 0;
	else if (subtype != 0)
		sent = peer_send_idl(peer, list, PFE_MSG_TYPE_FMGRP, subtype);
	rts_ifstate_log_consumer(client_of(peer), ident, "%s: op %d err %d", "fmgrp_re_update", op,
	    error != 0 ? error : sent ? 0 : EIO);
	return sent;
}

namespace {

void rt_pfe_fmgrp_init(void *)
{
	pfe_peer_update_vector[IFS_TYPE_FMGRP] = fmgrp_pfe_update;
	re_peer_update_vector[IFS_TYPE_FMGRP] = fmgrp_re_update;
}

} // namespace

SYSINIT(rt_pfe_fmgrp, SI_SUB_PSEUDO, SI_ORDER_ANY, rt_pfe_fmgrp_init, nullptr);
