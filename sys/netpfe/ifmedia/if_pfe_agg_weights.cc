// Next-hop weights of bundle members at the forwarding engines (IF
// management 182): each flavour weighs its members (slot 29 of its table)
// and may hold the weights back from a peer (slot 30); a bundle whose
// weights changed sends them to every peer again.
//
// Locks: Giant (the configuration and peer update paths).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_var.h"
#include "sys/netpfe/ifmedia/if_pfe_rlt.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Sends the next-hop weights of a bundle's members to forwarding-engine peers and keeps a mark on
// members whose weights must be sent again. One routine builds the message for a whole bundle,
// starting from any of its members; it is run for each listener when weights change, and for a
// single peer when that peer consumes a member's resend notice. Marking a member sets a flag and
// hangs the notice on its ifstate record, and the completion callback clears the flag. The notice
// holds indexes and a generation instead of device pointers, so both callbacks look the member up
// again before acting.
bool if_pfe_is_ci_ifd(struct ifd_t *ifd);

namespace {

// A missing record, a peer without an ifstate client and any library result other than 1 all count
// as not seen. This keeps weights from naming a device the peer has not been told of.
bool peer_has_seen(void *record, struct pfe_peer_t *peer)
{
	auto *ifs = static_cast<struct rts_ifstate *>(record);
	return ifs != nullptr && peer->pfe_ifclient != nullptr && rts_ifstate_client_seen_add(ifs, peer->pfe_ifclient) == 1;
}

} // namespace

// Slots not named here are null, so callers test a slot before using it. Neither this table nor
// the next sets skip_cifd_weight, so these flavours never hold weights back from a peer.
const struct lag_ifd_ops ci_lag_ifd_ops = {
	.num_child_links = aggr_num_child_links,
	.link_op = aggr_link_op,
	.get_cifd_weight = if_pfe_cont_get_cifd_weight_default,
};

const struct lag_ifd_ops rlt_ifd_lag_ops = {
	.linkstate_ifd_change = aggr_linkstate_ifd_change,
	.ignore_link = rlt_ifd_ignore_link,
	.add_cifd = rlt_ifd_add_cifd_to_pifd,
	.agg_num = rlt_agg_get_agg_num,
	.del_cifd = rlt_ifd_del_cifd_to_pifd,
	.num_child_links = aggr_num_child_links,
	.link_op = aggr_link_op,
	.get_cifd_weight = rlt_ifd_get_cifd_weight,
};

// The same value for every member, so members weighed this way share equally.
uint32_t if_pfe_cont_get_cifd_weight_default(struct ifd_t *) { return 10; }

struct ifd_t *agg_bundle_of_member_ifd(struct ifd_t *member)
{
	return member != nullptr ? member->ifd_agg_parent : nullptr;
}

// Accepts null so that it can be chained directly on agg_bundle_of_member_ifd.
const struct lag_ifd_ops *agg_lag_ops_of(struct ifd_t *bundle)
{
	if (bundle == nullptr)
		return nullptr;
	return bundle->ifd_lag_ops;
}

// The member only leads to its bundle and is the one the skip hook is asked about; the message
// covers the other members too. A return of 0 also covers the cases where nothing had to be sent.
int if_pfe_cont_send_nexthop_weights(struct ifd_t *member, struct pfe_peer_t *peer)
{
	struct ifd_t *bundle = agg_bundle_of_member_ifd(member);
	const struct lag_ifd_ops *ops = agg_lag_ops_of(bundle);
	// A non-null table implies a non-null bundle, so bundle is used below without a check of its
	// own.
	if (ops == nullptr || peer == nullptr)
		return 0;
	if (ops->skip_cifd_weight != nullptr && ops->skip_cifd_weight(member, peer) != 0)
		return 0;
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_CONT_NH_WEIGHTS, 255, 0, 0))
		return 0;
	auto *b = static_cast<struct if_msg_nh_weights_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_CONT_NH_WEIGHTS, sizeof(struct if_msg_nh_weights_body)));
	if (b == nullptr)
		return ENOMEM;
	// The body has a fixed size, so entries past the count go out as zeros.
	memset(b, 0, sizeof(*b));
	uint32_t n = 0;
	agg_walk_member_ifds(bundle, [&](struct ifd_t *md) {
		// Skipped members take no entry: with A and C seen but B not, A and C fill entries 0 and 1
		// and the count is 2. Members beyond AGG_MAX_LINKS are left out.
		if (ops->get_cifd_weight == nullptr || n == AGG_MAX_LINKS || !peer_has_seen(md->ifd_ifstate, peer))
			return;
		be32enc(b->entry[n].member, md->ifd_index);
		be32enc(b->entry[n].weight, ops->get_cifd_weight(md));
		be32enc(b->entry[n].option, ifd_is_ae_bundle(bundle) ? ae_cifd_weight_option(md) : AGG_WEIGHT_OPTION_NONE);
		n++;
	});
	be32enc(b->bundle, bundle->ifd_index);
	// Known only after the walk. A count of 0 is still sent.
	be32enc(b->count, n);
	return peer_send(peer, b);
}

void if_pfe_agg_weights_changed(struct ifd_t *bundle)
{
	const struct lag_ifd_ops *ops = agg_lag_ops_of(bundle);
	if (ops == nullptr || ops->get_cifd_weight == nullptr)
		return;
	// The sender finds the bundle through a member's parent pointer, so any member will do, and a
	// bundle without members has nothing to send.
	struct ifd_t *first = nullptr;
	agg_walk_member_ifds(bundle, [&](struct ifd_t *md) {
		if (first == nullptr)
			first = md;
	});
	if (first == nullptr)
		return;
	for (uint32_t s = 0; s < max_listeners; s++) {
		struct pfe_peer_t *peer = pfe_listeners[s];
		if (peer == nullptr)
			continue;
		// A failure is logged and the loop goes on, so one peer cannot keep the others from
		// getting their weights.
		if (int e = if_pfe_cont_send_nexthop_weights(first, peer); e != 0)
			log(LOG_ERR, "%s: next-hop weights to peer %u failed, error %d\n", bundle->ifd_name, s, e);
	}
}

// ---- A member's weights marked for sending until every engine has them

MALLOC_DECLARE(M_IFSTATE);

namespace {

// The resend notice on the member's ifstate (M_IFSTATE, the node first:
// the ifstate library frees it).
struct lag_weight_subs {
	// Must stay the first field: the callbacks receive a pointer to the node and cast it to the
	// whole structure.
	struct rts_substruct_node node;
	uint16_t cifd_index;
	// An index may be given to another device later; the generation tells the two apart.
	uint32_t cifd_gen;
	uint16_t pifd_index;
};

// An engine reads the notice with the member's update: it is sent the
// bundle's weights then.
int weights_update(void *cookie, struct rts_substruct_node *node, int)
{
	auto *peer = static_cast<struct pfe_peer_t *>(cookie);
	const auto *n = reinterpret_cast<const struct lag_weight_subs *>(node);
	struct ifd_t *member = ifd_get_by_index(n->cifd_index);
	// The noted device is gone or replaced, so nothing is sent and 0 is returned.
	if (member == nullptr || member->ifd_gen != n->cifd_gen)
		return 0;
	return if_pfe_cont_send_nexthop_weights(member, peer);
}

} // namespace

// Clears the resend mark only if the same member is still in the same bundle and still has a link;
// every early return leaves the mark as it was.
void lag_cifd_resend_weights_done(struct rts_substruct_node *node, int, int deleted)
{
	const char *fn = "lag_cifd_resend_weights_done";
	if (deleted) {
		log(LOG_ERR, "%s: cifd deleted\n", fn);
		return;
	}
	const auto *n = reinterpret_cast<const struct lag_weight_subs *>(node);
	struct ifd_t *member = ifd_get_by_index(n->cifd_index);
	if (member == nullptr || member->ifd_gen != n->cifd_gen) {
		log(LOG_ERR, "%s: cifd %d not present or has different generation\n", fn, (int)n->cifd_index);
		return;
	}
	struct ifd_t *bundle = agg_bundle_of_member_ifd(member);
	// If the notice was made under bundle index 140 and the member now belongs to 141, the mark
	// concerns the new bundle and must not be cleared for the old one.
	if (bundle == nullptr || bundle->ifd_index != n->pifd_index) {
		log(LOG_ERR, "%s: cifd %s changed membership, old parent %d.\n", fn, member->ifd_name, (int)n->pifd_index);
		return;
	}
	struct ae_cifd_t *p = lacp_member_of_port(bundle, member);
	if (p == nullptr || p->link == nullptr) {
		log(LOG_ERR, " %s link %d (%s) in %s is NULL\n", fn, -1, member->ifd_name, bundle->ifd_name);
		return;
	}
	p->link->lagc_link_flags &= (uint8_t)~LAGC_RESEND_WEIGHTS;
	log(LOG_DEBUG, "%s: weight send completed for %s %s\n", fn, bundle->ifd_name, member->ifd_name);
}

void lag_cifd_resend_weights(struct ifd_t *bundle, struct ae_cifd_t *port)
{
	struct ifd_t *member = port != nullptr && port->link != nullptr ? port->link->aec_ifd : nullptr;
	if (member == nullptr || bundle == nullptr)
		return;
	// Set before anything can fail, so each error path below leaves the member marked.
	port->link->lagc_link_flags |= LAGC_RESEND_WEIGHTS;
	auto *ifs = static_cast<struct rts_ifstate *>(member->ifd_ifstate);
	auto *n = static_cast<struct lag_weight_subs *>(malloc(sizeof(struct lag_weight_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (n == nullptr) {
		log(LOG_ERR, "weight resend %s memory issues, keep sending weights to avoid traffic loss\n", member->ifd_name);
		return;
	}
	n->node.kind = LAG_WEIGHT_SUBS_KIND;
	n->node.live = 1;
	n->node.release_when_live = 1;
	n->node.rts_subs_op_done = lag_cifd_resend_weights_done;
	n->cifd_index = member->ifd_index;
	n->cifd_gen = member->ifd_gen;
	n->pifd_index = bundle->ifd_index;
	// No record to hang the notice on: the mark stays, and the weights
	// go with every send.
	if (ifs == nullptr) {
		free(n, M_IFSTATE);
		return;
	}
	// Until this succeeds the notice belongs to this function, which is why the failure paths free
	// it.
	if (rts_ifstate_substruct_request(ifs, &n->node, 1) != 0) {
		log(LOG_ERR, "weight resend %s memory issues, keep sending weights to avoid traffic loss\n", member->ifd_name);
		free(n, M_IFSTATE);
		return;
	}
	log(LOG_DEBUG, "cifd %s marked for weight resend\n", member->ifd_name);
	if_pfe_subs_only_peers_wait(ifs, &n->node);
}

int lag_cifd_weights_consume(struct ifd_t *member, struct pfe_peer_t *peer)
{
	auto *ifs = member != nullptr ? static_cast<struct rts_ifstate *>(member->ifd_ifstate) : nullptr;
	if (ifs == nullptr || peer == nullptr || peer->pfe_ifclient == nullptr)
		return 0;
	// The peer is passed as the cookie that weights_update casts back, and the kind must match the
	// one set when the notice was made.
	return rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, LAG_WEIGHT_SUBS_KIND, weights_update);
}
