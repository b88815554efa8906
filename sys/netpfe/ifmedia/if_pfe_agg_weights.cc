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
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

bool if_pfe_is_ci_ifd(struct ifd_t *ifd);

namespace {

bool peer_has_seen(void *record, struct pfe_peer_t *peer)
{
	auto *ifs = static_cast<struct rts_ifstate *>(record);
	return ifs != nullptr && peer->pfe_ifclient != nullptr && rts_ifstate_client_seen_add(ifs, peer->pfe_ifclient) == 1;
}

} // namespace

const struct lag_ifd_ops ci_lag_ifd_ops = {
	.get_cifd_weight = if_pfe_cont_get_cifd_weight_default,
};

const struct lag_ifd_ops rlt_ifd_lag_ops = {
	.linkstate_ifd_change = aggr_linkstate_ifd_change,
	.ignore_link = rlt_ifd_ignore_link,
	.get_cifd_weight = rlt_ifd_get_cifd_weight,
};

uint32_t if_pfe_cont_get_cifd_weight_default(struct ifd_t *) { return 10; }

struct ifd_t *agg_bundle_of_member_ifd(struct ifd_t *member)
{
	if (struct lt_ifd *m = lt_dev(member); m != nullptr && rlt_of(m->lt_rlt_ifd) != nullptr)
		return m->lt_rlt_ifd;
	return member != nullptr ? ae_parent_of(member) : nullptr;
}

const struct lag_ifd_ops *agg_lag_ops_of(struct ifd_t *bundle)
{
	if (struct ae_ifd *d = ae_ifd_of(bundle))
		return d->ops;
	if (rlt_of(bundle) != nullptr)
		return &rlt_ifd_lag_ops;
	if (if_pfe_is_ci_ifd(bundle))
		return &ci_lag_ifd_ops;
	return nullptr;
}

int if_pfe_cont_send_nexthop_weights(struct ifd_t *member, struct pfe_peer_t *peer)
{
	struct ifd_t *bundle = agg_bundle_of_member_ifd(member);
	const struct lag_ifd_ops *ops = agg_lag_ops_of(bundle);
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
	memset(b, 0, sizeof(*b));
	uint32_t n = 0;
	agg_walk_member_ifds(bundle, [&](struct ifd_t *md) {
		if (ops->get_cifd_weight == nullptr || n == AGG_MAX_LINKS || !peer_has_seen(md->ifd_ifstate, peer))
			return;
		be32enc(b->entry[n].member, md->ifd_index);
		be32enc(b->entry[n].weight, ops->get_cifd_weight(md));
		be32enc(b->entry[n].option, AGG_WEIGHT_OPTION_NONE);
		n++;
	});
	be32enc(b->bundle, bundle->ifd_index);
	be32enc(b->count, n);
	return peer_send(peer, b);
}

void if_pfe_agg_weights_changed(struct ifd_t *bundle)
{
	const struct lag_ifd_ops *ops = agg_lag_ops_of(bundle);
	if (ops == nullptr || ops->get_cifd_weight == nullptr)
		return;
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
		if (int e = if_pfe_cont_send_nexthop_weights(first, peer); e != 0)
			log(LOG_ERR, "%s: next-hop weights to peer %u failed, error %d\n", bundle->ifd_name, s, e);
	}
}
