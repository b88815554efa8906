// MAC filters of VLAN units: every filter of a unit's list holds an
// engine filter index (one shared index per group address), each change
// waits on the unit's ifstate record as a sub-structure until every
// client has read it, and a peer new to a unit hears its whole list once.
//
// Locks: none of its own; list changes run under the interface model's
// serialisation, the sends in the peer's update of the unit.
#include "sys/netpfe/ifmedia/if_pfe_vif.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/net/media/if_vlan.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_mac_filter.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/bit_vector.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct bit_vector *mfilter_idx_bmap;

namespace {

constexpr uint32_t TRACE_DELETES = 0x1;
constexpr uint32_t TRACE_ERRORS = 0x2;
constexpr uint32_t UNIT_CHANGE_FILTER = 0x80;
constexpr uint32_t UNIT_CHANGE_FILTER_DONE = 0x90;
// A VLAN device's messages go to every engine.
constexpr uint32_t VIF_SLOT_KEY = 255;

bool traced(const struct ifd_t *ifd, uint32_t bit) { return (if_pfe_trace_flags(ifd) & bit) != 0; }

struct vif_filter_subs *subs_of(struct i802_filter_backlink *link)
{
	if (link == nullptr)
		return nullptr;
	return reinterpret_cast<struct vif_filter_subs *>(reinterpret_cast<uint8_t *>(link) -
	    offsetof(struct vif_filter_subs, link));
}

uint16_t add_code(uint8_t flags) { return (flags & I802FF_FLAGS) ? VIF_FILTER_ADD_PEER : GE_FILTER_ADD_DA; }
uint16_t del_code(uint8_t flags) { return (flags & I802FF_FLAGS) ? VIF_FILTER_DEL_PEER : GE_FILTER_DEL_DA; }

void give_back(struct vif_filter_subs *s)
{
	if (s->holds_index) {
		(void)filter_idx_dealloc(&mfilter_idx_bmap, 0, s->mac, (int16_t)s->filter_index);
		s->holds_index = 0;
	}
}

// The clients a queued record's add still waits for.
bool pending_add(struct rts_ifstate *ifs, const struct rts_substruct_node *node, uint64_t *words)
{
	if (ifs == nullptr || node->prev == nullptr || !node->masks_set)
		return false;
	ifs_mask_read(ifs->rts_ifs_ident.ifs_type, &node->masks[IFS_OP_ADD], words);
	return true;
}

int send_change(struct pfe_peer_t *peer, const struct vif_filter_subs *s)
{
	int err = if_msg_mac_filter_send(peer, VIF_SLOT_KEY, 0, s->ifd_index, s->filter_index, s->op_code, s->plen,
	    s->mac, s->ifl_index);
	return err == 1 ? 0 : err;
}

} // namespace

int vlan_mfilter(struct ifd_t *ifd, struct mfilter_request *req, struct i802_filter_entry *entry)
{
	if (ifd == nullptr || ifd->ifd_media.ifm_kind == VME_DEV_KIND)
		return 0;
	if (req == nullptr) {
		if (traced(ifd, TRACE_ERRORS))
			log(LOG_CRIT, "%s: (%s) mf is NULL\n", "vlan_mfilter", ifd->ifd_name);
		return EINVAL;
	}
	struct ifl_t *ifl = req->ifl;
	if (ifl == nullptr) {
		log(LOG_ERR, "%s: ifl pointer is not set for %6D\n", ifd->ifd_name, req->mac, ":");
		return EINVAL;
	}
	// Private units never reach the engines.
	if (ifl->ifl_dev == nullptr || (ifl->ifl_dev->ifd_kflags & IFD_KF_PRIVATE))
		return 0;
	if (req->op != MFILTER_OP_ADD && req->op != MFILTER_OP_DELETE)
		return EINVAL;
	if (req->mac == nullptr)
		return EINVAL;
	auto *ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	struct vif_filter_subs *s = nullptr;
	uint64_t unread[IFS_MASK_MAX_WORDS] = {};
	bool unread_add = false;
	uint16_t code;
	int16_t idx;
	if (req->op == MFILTER_OP_ADD) {
		if (entry == nullptr) {
			if (traced(ifd, TRACE_ERRORS))
				log(LOG_CRIT, "%s: newf is NULL\n", ifd->ifd_name);
			return EINVAL;
		}
		if (mfilter_idx_bmap == nullptr)
			panic("Null value of mfilter bitmap index in vlan mfilter add\n");
		idx = filter_idx_alloc(&mfilter_idx_bmap, req, entry->flags);
		if (idx < 0)
			return ENOMEM;
		entry->subs = nullptr;
		entry->index = idx;
		if (ifs == nullptr)
			return 0;     // nobody to tell
		s = static_cast<struct vif_filter_subs *>(
		    malloc(sizeof(struct vif_filter_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
		if (s == nullptr) {
			(void)filter_idx_dealloc(&mfilter_idx_bmap, entry->flags, entry->addr, idx);
			entry->index = I802_NO_INDEX;
			return ENOMEM;
		}
		s->link.entry = entry;
		entry->subs = &s->link;
		code = add_code(req->flags);
	} else {
		if (traced(ifd, TRACE_DELETES))
			log(LOG_NOTICE, "%s: Deleting %6D\n", ifd->ifd_name, req->mac, ":");
		idx = req->index;
		if (idx < 0)
			return EINVAL;
		// A change still pending becomes the deletion, told to every
		// client: one that never read the add hears the deletion alone.
		s = subs_of(req->subs);
		if (s != nullptr) {
			s->link.entry = nullptr;
			unread_add = pending_add(ifs, &s->node, unread);
		} else {
			s = static_cast<struct vif_filter_subs *>(
			    malloc(sizeof(struct vif_filter_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
			if (s == nullptr) {
				(void)filter_idx_dealloc(&mfilter_idx_bmap, 0, req->mac, idx);
				return ENOMEM;
			}
		}
		// The index is the deletion's until every client has read it.
		s->holds_index = 1;
		code = del_code(req->flags);
	}
	s->node.kind = VIF_FILTER_SUBS_KIND;
	s->node.release_when_live = 1;
	s->node.engines_only = 1;
	s->node.rts_subs_op_done = if_pfe_vif_filter_subs_op_done;
	s->ifd_index = ifd->ifd_index;
	s->ifl_index = ifl->ifl_index;
	s->plen = req->plen;
	s->filter_index = (uint16_t)idx;
	s->op_code = code;
	memcpy(s->mac, req->mac, sizeof(s->mac));
	if (ifs == nullptr) {
		// A deletion nobody has to read.
		if_pfe_vif_filter_subs_op_done(&s->node, MFILTER_OP_DELETE, 0);
		free(s, M_IFSTATE);
		return 0;
	}
	ifl_change(ifl, UNIT_CHANGE_FILTER);
	int err = rts_ifstate_substruct_request(ifs, &s->node, (int)req->op);
	if (err != 0 && s->node.prev == nullptr) {
		// Never queued: the add keeps nothing, the deletion gives its index back.
		if (s->link.entry != nullptr) {
			s->link.entry->subs = nullptr;
			(void)filter_idx_dealloc(&mfilter_idx_bmap, s->link.entry->flags, s->link.entry->addr, idx);
			s->link.entry->index = I802_NO_INDEX;
		}
		give_back(s);
		free(s, M_IFSTATE);
		return err;
	}
	// The layer queues a pending add's deletion only for the clients that
	// read the add; those that did not hear it too.
	if (unread_add)
		(void)ifs_mask_or(ifs->rts_ifs_ident.ifs_type, &s->node.masks[IFS_OP_DEL], unread);
	if_pfe_subs_pass_over_daemons(ifs, &s->node);
	ifl_change(ifl, UNIT_CHANGE_FILTER_DONE);
	return 0;
}

void vlan_filter_free(struct i802_filter_entry *entry)
{
	if (entry == nullptr)
		return;
	// A change still waiting keeps its record, not the entry.
	if (struct vif_filter_subs *s = subs_of(entry->subs)) {
		s->link.entry = nullptr;
		entry->subs = nullptr;
	}
	if (entry->index == I802_NO_INDEX)
		return;
	(void)filter_idx_dealloc(&mfilter_idx_bmap, entry->flags, entry->addr, entry->index);
	entry->index = I802_NO_INDEX;
}

void if_pfe_vif_filter_subs_op_done(struct rts_substruct_node *node, int op, int release_all)
{
	auto *s = reinterpret_cast<struct vif_filter_subs *>(node);
	// An add's entry keeps its index; a deletion's index goes back once
	// every client has read it, or with the unit's record.
	if (s->link.entry != nullptr) {
		if (s->link.entry->subs == &s->link)
			s->link.entry->subs = nullptr;
		s->link.entry = nullptr;
	}
	if (release_all || op == MFILTER_OP_DELETE)
		give_back(s);
}

int if_pfe_vif_ifl_filter_ifs_update(struct pfe_peer_t *peer, struct rts_substruct_node *node)
{
	if (peer == nullptr || node == nullptr || node->kind != VIF_FILTER_SUBS_KIND)
		return 0;
	return send_change(peer, reinterpret_cast<const struct vif_filter_subs *>(node));
}

namespace {

int send_all_filters(struct ifl_t *ifl, struct pfe_peer_t *peer, struct rts_ifstate *ifs)
{
	const struct i802_filter *list = vlan_ifl_filter(ifl);
	if (list == nullptr || list->root == nullptr) {
		log(LOG_ERR, "%s: no filter root \r\n", ifl->ifl_dev->ifd_name);
	} else {
		for (const struct i802_filter_entry *e = list->root; e != nullptr; e = e->next) {
			// Entries the hook never programmed hold no index.
			if (e->index == I802_NO_INDEX)
				continue;
			int err = if_msg_mac_filter_send(peer, VIF_SLOT_KEY, 0, ifl->ifl_dev->ifd_index, (uint16_t)e->index,
			    add_code(e->flags), e->plen, e->addr, ifl->ifl_index);
			if (err == 1)
				break;
			if (err != 0)
				return err;
		}
	}
	// The list as it stands holds every change queued so far.
	return ifs != nullptr ? rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, VIF_FILTER_SUBS_KIND, nullptr)
			      : 0;
}

} // namespace

int if_pfe_vif_ifl_update(struct ifl_t *ifl, void *peerp, int op)
{
	auto *peer = static_cast<struct pfe_peer_t *>(peerp);
	if (peer == nullptr || ifl == nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "(arg != NULL) && (arg->peer != NULL) && (ifl != NULL)",
		    __FILE__, __LINE__);
	if (ifl->ifl_dev == nullptr || peer->pfe_ifclient == nullptr)
		return 0;
	auto *ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	if (op == 1)
		return send_all_filters(ifl, peer, ifs);
	if (op == 2 && ifs != nullptr)
		return rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, VIF_FILTER_SUBS_KIND,
		    [](void *cookie, struct rts_substruct_node *node, int) {
			    return if_pfe_vif_ifl_filter_ifs_update(static_cast<struct pfe_peer_t *>(cookie), node);
		    });
	return 0;
}

namespace {

void if_pfe_vif_sysinit(void *)
{
	// Every index below the reserved ones.
	mfilter_idx_bmap = bit_vector_init(0x8000);
	vlan_pfe_hooks.mfilter = vlan_mfilter;
	vlan_pfe_hooks.ifl_update = if_pfe_vif_ifl_update;
	vlan_pfe_hooks.filter_free = vlan_filter_free;
}

} // namespace

SYSINIT(if_pfe_vif, SI_SUB_PSEUDO, SI_ORDER_FIRST, if_pfe_vif_sysinit, nullptr);

// Routing-socket readers hear a unit's filters in the unit's own message
// (its filter list item), which the same change queues for them; they
// never read such a record, which would wait on them, and what it holds
// (an index, the entry's pending change) with it, for as long as they stay
// open.
void if_pfe_subs_pass_over_daemons(struct rts_ifstate *ifs, struct rts_substruct_node *node)
{
	rts_ifstate_substruct_pass_over_daemons(ifs->rts_ifs_ident.ifs_type, node);
}
