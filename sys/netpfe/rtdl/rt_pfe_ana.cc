// Analyzer download (see rt_pfe_ana.h). An analyzer names its mirrored
// inputs by interface-list next hops; the engines know those lists by the
// list's own index, so an input whose next hop is gone holds the analyzer
// back until it is there.
#include "sys/netpfe/rtdl/rt_pfe_ana.h"
#include "sys/netpfe/rtdl/rt_pfe_dl_wire.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_iflt.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct analyzer_pfe_source analyzer_pfe_source;

namespace {

// The list index of an input next hop: false when it is named but gone.
bool input_list(uint32_t nh_index, uint32_t *out)
{
	*out = 0;
	if (nh_index == 0)
		return true;
	auto *nh = static_cast<const struct rnh_t *>(nhid_lookup_idx(nh_index));
	if (nh == nullptr)
		return false;
	if (const struct iflist *l = rnh_iflt_list(nh))
		*out = l->index;
	return true;
}

// Add (1) and change (2); 1 when the record is done for this peer.
int analyzer_msg_add_change(struct pfe_peer_t *peer, int op, const struct analyzer_pfe_view *a)
{
	const char *who = op == 1 ? "analyzer_msg_add" : "analyzer_msg_change";
	uint32_t ingress, egress;
	if (!input_list(a->ingress_nh, &ingress)) {
		if (op == 1)
			log(LOG_ERR, "ingr_nh_id non-NULL but rnh is NULL");
		return 0;
	}
	if (!input_list(a->egress_nh, &egress)) {
		if (op == 1)
			log(LOG_ERR, "egr_nh_id non-NULL but rnh is NULL");
		return 0;
	}
	uint16_t subtype = op == 1 ? ANALYZER_MSG_ADD : ANALYZER_MSG_CHANGE;
	if (!peer_need_send(peer, PFE_MSG_TYPE_ANALYZER, subtype, 255, 0, 0))
		return 1;
	// Odd byte lengths keep their last byte; the lists are whole values.
	uint32_t len1 = a->list1 != nullptr ? a->list1_len & ~1u : 0, len2 = a->list2 != nullptr ? a->list2_len & ~1u : 0;
	auto *b = static_cast<struct analyzer_msg_body *>(
	    peer_build_ipc(peer, PFE_MSG_TYPE_ANALYZER, subtype, sizeof(struct analyzer_msg_body) + len1 + len2));
	if (b == nullptr) {
		log(LOG_ERR, "%s Could not allocate ipc message buffer\n", who);
		return 0;
	}
	be32enc(b->flags, a->flags);
	be16enc(b->index, a->index);
	b->value8 = a->value8;
	be16enc(b->value16, a->value16);
	be16enc(b->vlan, a->vlan);
	be32enc(b->ingress_list, ingress);
	be32enc(b->egress_list, egress);
	be32enc(b->value120, a->value120);
	be32enc(b->output_nh, a->output_nh);
	be16enc(b->list1_len, (uint16_t)len1);
	be16enc(b->list2_len, (uint16_t)len2);
	uint8_t *at = reinterpret_cast<uint8_t *>(b) + sizeof(*b);
	for (uint32_t i = 0; i < len1 / 2; i++, at += 2)
		be16enc(at, a->list1[i]);
	for (uint32_t i = 0; i < len2 / 2; i++, at += 2)
		be16enc(at, a->list2[i]);
	return peer_send(peer, b) == 0 ? 1 : 0;
}

int analyzer_msg_del(struct pfe_peer_t *peer, const struct analyzer_pfe_view *a)
{
	if (a == nullptr) {
		log(LOG_ERR, "Analyzer ident not found in %s", "analyzer_msg_del");
		return 0;
	}
	if (!peer_need_send(peer, PFE_MSG_TYPE_ANALYZER, ANALYZER_MSG_DELETE, 255, 0, 0))
		return 1;
	auto *b = static_cast<struct analyzer_msg_body *>(
	    peer_build_ipc(peer, PFE_MSG_TYPE_ANALYZER, ANALYZER_MSG_DELETE, sizeof(struct analyzer_msg_body)));
	if (b == nullptr) {
		log(LOG_ERR, "%s Could not allocate ipc message buffer\n", "analyzer_msg_del");
		return 0;
	}
	be16enc(b->index, a->index);
	int error = peer_send(peer, b);
	if (error != 0) {
		log(LOG_ERR, "  %s for peer %d returned %d", "analyzer_msg_del", (int)peer->pfe_index, error);
		return 0;
	}
	return 1;
}

} // namespace

int analyzer_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	if (peer == nullptr)
		return 0;
	auto *ifs = static_cast<const struct rts_ifstate *>(object);
	const struct analyzer_pfe_source &src = analyzer_pfe_source;
	if (src.live == nullptr || src.deleted == nullptr)
		return 1;
	struct analyzer_pfe_view a;
	bzero(&a, sizeof(a));
	switch (op) {
	case 1:
	case 2:
		if (!src.live(ifs, &a))
			panic("Assertion %s (file %s, line %d) failed!", "analyzer_info_p != NULL", "sys/netpfe/rt_pfe_ana",
			    __LINE__);
		return analyzer_msg_add_change(peer, op, &a);
	case 3:
		return analyzer_msg_del(peer, src.deleted(ifs, &a) ? &a : nullptr);
	default:
		return 0;
	}
}
