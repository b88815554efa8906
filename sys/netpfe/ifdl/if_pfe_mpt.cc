// Multipoint circuits of ATM and Frame Relay units for the engines.
#include "sys/netpfe/ifdl/if_pfe_mpt.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_frame.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

MALLOC_DECLARE(M_IFSTATE);

namespace {

constexpr uint32_t IFL_F_P2P = 0x10;
constexpr uint8_t ATM_ENCAPS_ETHER = 41, ATM_ENCAPS_VPLS_ = 53;
constexpr uint8_t ATM_LINK_46 = 46, ATM_LINK_33 = 33;
constexpr int ATM_KEY_CIRCUIT = 2;

int mpt_send(uint16_t subtype, uint8_t fpc, uint32_t ifl_index, uint32_t circuit, struct pfe_peer_t *peer)
{
	if (peer == nullptr || !peer_need_send(peer, IPC_MSG_TYPE_IFM, subtype, fpc, 1, 1))
		return 0;
	auto *b = static_cast<struct if_msg_ifl_multipoint_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, subtype, sizeof(struct if_msg_ifl_multipoint_body)));
	if (b == nullptr)
		return ENOMEM;
	bzero(b, sizeof(*b));
	(void)peer_build_ipc_relayg_filter(peer, b, fpc, 1, 2);
	be32enc(b->circuit, circuit);
	be32enc(b->ifl_index, ifl_index);
	int e = peer_send(peer, b);
	if (e == 0)
		peer_set_ack_required(peer);
	return e;
}

// The ATM port's circuit identifier of a circuit node or a cookie.
uint16_t atm_circuit(struct ifd_t *ifd, struct vpci_node *vc, const uint32_t *cookie)
{
	uint16_t c = 0;
	const struct atm_drv_ops *o = ifd != nullptr && ifd->ifd_atm != nullptr ? ifd->ifd_atm->ops : nullptr;
	if (o != nullptr && o->aifd_key_from != nullptr)
		(void)o->aifd_key_from(ifd, nullptr, vc, cookie, ATM_KEY_CIRCUIT, &c);
	return c;
}

// Queues a circuit's add (1) or delete (3) on the unit's record, reusing
// the node's sub-record while it is still being delivered.
int mpt_queue(struct ifl_t *ifl, void **link, uint8_t owner_kind, uint32_t key, uint32_t circuit, int op,
    rts_subs_op_done_t done)
{
	auto *ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	// Without a record no peer follows the unit: nobody to tell.
	if (ifs == nullptr)
		return 0;
	auto *s = static_cast<struct if_pfe_mpt_subs *>(*link);
	const bool fresh = s == nullptr;
	if (fresh) {
		s = static_cast<struct if_pfe_mpt_subs *>(malloc(sizeof(struct if_pfe_mpt_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
		if (s == nullptr)
			return ENOMEM;
		s->node.kind = IF_PFE_MPT_SUBS_KIND;
		s->node.release_when_live = 1;
		s->node.engines_only = 1;   // the daemons hear of circuits in their own messages
		s->node.rts_subs_op_done = done;
		s->op_flag = 1;
		s->owner_kind = owner_kind;
		s->owner_key = key;
	}
	s->fpc_slot = (uint8_t)ifl->ifl_dev->ifd_media.ifm_fpc_slot;
	s->ifl_index = ifl->ifl_index;
	s->op = (uint32_t)op;
	s->circuit = circuit;
	if (op == 1)
		s->node.live = 1;
	ifl_change(ifl, IFL_CHANGE_MPT);
	// A listed record cannot be added again: a change marks every peer,
	// and the builder sends what the record's operation says.
	const int req = op == 3 ? 3 : s->node.prev != nullptr ? 2 : 1;
	int e = rts_ifstate_substruct_request(ifs, &s->node, req);
	if (e != 0) {
		if (fresh)
			free(s, M_IFSTATE);
		return e;
	}
	if (fresh)
		*link = s;
	return 0;
}

int run_queued(struct pfe_peer_t *peer, struct rts_ifstate *ifs, bool send)
{
	if (peer->pfe_ifclient == nullptr || ifs == nullptr)
		return 0;
	rts_subs_update_t fn = [](void *cookie, struct rts_substruct_node *node, int) {
		return if_msg_ifl_multipoint_update(static_cast<struct pfe_peer_t *>(cookie),
		    reinterpret_cast<struct if_pfe_mpt_subs *>(node));
	};
	return rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, IF_PFE_MPT_SUBS_KIND, send ? fn : nullptr);
}

} // namespace

bool if_pfe_ifl_is_multipoint(const struct ifl_t *ifl)
{
	return ifl != nullptr && !(ifl->ifl_flags & IFL_F_P2P) &&
	    (ifl->ifl_linktype == IFL_TYPE_ATM || ifl->ifl_linktype == IFL_TYPE_FR);
}

int if_msg_ifl_multipoint_add(uint8_t fpc_slot, uint32_t ifl_index, uint32_t circuit, struct pfe_peer_t *peer)
{
	return mpt_send(IF_MSG_IFL_MULTIPOINT_ADD, fpc_slot, ifl_index, circuit, peer);
}

int if_msg_ifl_multipoint_delete(uint8_t fpc_slot, uint32_t ifl_index, uint32_t circuit, struct pfe_peer_t *peer)
{
	return mpt_send(IF_MSG_IFL_MULTIPOINT_DELETE, fpc_slot, ifl_index, circuit, peer);
}

int if_msg_ifl_multipoint_update(struct pfe_peer_t *peer, struct if_pfe_mpt_subs *s)
{
	if (s == nullptr)
		return 0;
	switch (s->op) {
	case 1: return if_msg_ifl_multipoint_add(s->fpc_slot, s->ifl_index, s->circuit, peer);
	case 3: return if_msg_ifl_multipoint_delete(s->fpc_slot, s->ifl_index, s->circuit, peer);
	default: return 0;
	}
}

int if_msg_ifl_multipoint_request(struct ifl_t *ifl, uint32_t cookie, int op)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr || !if_pfe_ifl_is_multipoint(ifl))
		return 0;
	const uint16_t circuit = atm_circuit(ifl->ifl_dev, nullptr, &cookie);
	if (op != 1 && op != 3) {
		log(LOG_ERR, "Unknown action code %d in if_msg_multipoint", op);
		return 0;
	}
	struct vpci_node *vc = vpci_node_from_vpci_tree(ifl, cookie);
	if (vc == nullptr) {
		log(LOG_ERR, "VPCI node not present in the vpci tree: cookie %d\n", (int)cookie);
		return 0;
	}
	return mpt_queue(ifl, &vc->dn_mpt, MPT_OWNER_VPCI, cookie, circuit, op, vpci_mpt_update_all_done);
}

// The sub-record goes once every peer has had it (whatever its
// operation): its node, if still there, takes a fresh one next time.
void vpci_mpt_update_all_done(struct rts_substruct_node *node, int, int)
{
	auto *s = reinterpret_cast<struct if_pfe_mpt_subs *>(node);
	struct vpci_node *vc = vpci_node_from_vpci_tree(ifl_get_by_index(s->ifl_index), s->owner_key);
	if (vc != nullptr && vc->dn_mpt == s)
		vc->dn_mpt = nullptr;
}

uint32_t if_pfe_dlci_circuit(struct ifl_t *ifl, uint32_t key)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd != nullptr && ifd->ifd_fr != nullptr && ifd->ifd_fr->dlci_hook != nullptr) {
		uint16_t chan = 0xffff;
		struct fr_dlci_req r = { key, &chan, nullptr };
		if (ifd->ifd_fr->dlci_hook(ifl, 3, 0, &r) == 0 && chan != 0xffff)
			return chan;
	}
	return fr_q922_dlci(key);
}

int if_pfe_mpt_send_msg(struct ifl_t *ifl, uint32_t dlci, int op)
{
	if ((op != 1 && op != 2) || !if_pfe_ifl_is_multipoint(ifl))
		return 0;
	struct dlci_node *n = dlci_node_from_dlci_tree(ifl, dlci);
	if (n == nullptr)
		return 0;
	// A DLCI shared by several peers of the unit is told once: added with
	// its first peer, deleted with its last.
	if (n->dn_refs > 1)
		return 0;
	int e = mpt_queue(ifl, &n->dn_mpt, MPT_OWNER_DLCI, dlci, if_pfe_dlci_circuit(ifl, dlci), op == 1 ? 1 : 3,
	    dlci_mpt_update_all_done);
	// A circuit the engines would never learn fails its add.
	return op == 1 ? e : 0;
}

void dlci_mpt_update_all_done(struct rts_substruct_node *node, int, int)
{
	auto *s = reinterpret_cast<struct if_pfe_mpt_subs *>(node);
	struct dlci_node *n = dlci_node_from_dlci_tree(ifl_get_by_index(s->ifl_index), s->owner_key);
	if (n != nullptr && n->dn_mpt == s)
		n->dn_mpt = nullptr;
}

int if_pfe_ifl_mpt_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *ifs, struct ifl_t *ifl)
{
	if (peer == nullptr)
		return 0;
	if (op == 3)
		return run_queued(peer, ifs, true);
	if (ifl == nullptr || ifl->ifl_dev == nullptr || !if_pfe_ifl_is_multipoint(ifl))
		return 0;
	if (op != 1)
		return run_queued(peer, ifs, true);
	struct ifd_t *ifd = ifl->ifl_dev;
	const uint8_t fpc = (uint8_t)ifd->ifd_media.ifm_fpc_slot;
	int e = 0;
	if (ifl->ifl_linktype == IFL_TYPE_ATM) {
		// Bridged and VPLS circuits on these ports are the families' own.
		const bool listed = ifl->ifl_subunit == ATM_F4ILMI_UNIT ||
		    (ifl->ifl_encaps != ATM_ENCAPS_ETHER && ifl->ifl_encaps != ATM_ENCAPS_VPLS_ &&
			ifd->ifd_media.ifm_link != ATM_LINK_46 && ifd->ifd_media.ifm_link != ATM_LINK_33);
		for (struct ifvc_t *vc = ifvc_findnext(ifl, nullptr); listed && vc != nullptr; vc = ifvc_findnext(ifl, vc)) {
			if (vc->ifvc_flags & VC_MULTIPOINT)
				continue;
			auto *n = reinterpret_cast<struct vpci_node *>(vc);
			if (int r = if_msg_ifl_multipoint_add(fpc, ifl->ifl_index, atm_circuit(ifd, n, nullptr), peer))
				e = e != 0 ? e : r;
		}
	} else {
		for (struct ifvc_t *vc = ifvc_findnext(ifl, nullptr); vc != nullptr; vc = ifvc_findnext(ifl, vc)) {
			auto *n = reinterpret_cast<struct dlci_node *>(vc);
			log(LOG_DEBUG, "intercept owner %p ifss %p\n", static_cast<void *>(n), n->dn_mpt);
			if (int r = if_msg_ifl_multipoint_add(fpc, ifl->ifl_index, if_pfe_dlci_circuit(ifl, n->dn_dlci), peer))
				e = e != 0 ? e : r;
		}
	}
	// The table said it all: what is queued is only consumed.
	int q = run_queued(peer, ifs, false);
	return e != 0 ? e : q;
}
