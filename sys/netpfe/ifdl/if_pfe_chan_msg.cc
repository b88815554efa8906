// A unit's queued channels and the encryption-services units' channels.
#include "sys/netpfe/ifdl/if_pfe_chan_msg.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_uppp.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_tun.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

namespace {

bool traced(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr && (if_pfe_trace_flags(ifl->ifl_dev) & IF_PFE_TRACE_CONFIG) != 0;
}

int es_send(uint16_t subtype, uint8_t fpc, uint32_t ifl_index, uint32_t encap_index, uint32_t channel, bool has_encap,
    struct pfe_peer_t *peer)
{
	if (peer == nullptr || !peer_need_send(peer, IPC_MSG_TYPE_IFM, subtype, fpc, 1, 1))
		return 0;
	auto *b = static_cast<struct if_msg_es_ifl_channel_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, subtype, sizeof(struct if_msg_es_ifl_channel_body)));
	if (b == nullptr)
		return ENOMEM;
	bzero(b, sizeof(*b));
	(void)peer_build_ipc_relayg_filter(peer, b, fpc, 1, 2);
	be32enc(b->ifl_index, ifl_index);
	be32enc(b->encap_ifl_index, encap_index);
	be16enc(b->channel, (uint16_t)channel);
	be16enc(b->has_encap, has_encap ? 1 : 0);
	return peer_send(peer, b);
}

} // namespace

int if_msg_ifl_channel_update(struct pfe_peer_t *peer, struct if_pfe_chan_subs *s)
{
	if (s == nullptr)
		return 0;
	switch (s->op) {
	case 1: {
		struct ifl_t *ifl = ifl_get_by_index(s->ifl_index);
		struct ifl_t *chan = ifl_get_by_index(s->chan_ifl_index);
		if (ifl == nullptr || chan == nullptr)
			return -1;
		// The PPP daemon's units name their channel unit themselves.
		const uint32_t ref = is_ifl_supported_in_wpppd(ifl) ? s->chan_ifl_index : chan->ifl_index;
		return if_msg_ifl_channel_add(ifl, s->channel, &ref, peer, s->mode);
	}
	case 3:
		return if_msg_ifl_channel_delete(s->ifl_index, s->channel, s->chan_ifl_index, peer, s->fpc_slot,
		    s->ifd_index, s->mode);
	default:
		return 0;
	}
}

int if_pfe_ifl_chan_update(struct pfe_peer_t *peer, struct rts_ifstate *ifs)
{
	if (peer == nullptr || peer->pfe_ifclient == nullptr || ifs == nullptr)
		return 0;
	return rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, IF_PFE_CHAN_SUBS_KIND,
	    [](void *cookie, struct rts_substruct_node *node, int) {
		    return if_msg_ifl_channel_update(static_cast<struct pfe_peer_t *>(cookie),
			reinterpret_cast<struct if_pfe_chan_subs *>(node));
	    });
}

int if_msg_es_ifl_channel_add(struct ifl_t *ifl, uint32_t channel, struct ifl_t *encap, struct pfe_peer_t *peer)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return 0;
	if (traced(ifl))
		log(LOG_DEBUG, "if_msg_es_ifl_channel_add(%u) channel 0x%x encap_ifl %d\n", (unsigned)ifl->ifl_index,
		    (unsigned)channel, encap != nullptr ? (int)encap->ifl_index : 0);
	if (if_pfe_msg_ifd_present(ifl->ifl_dev) != 0 && !if_pfe_send_absent_adds)
		return 0;
	return es_send(IF_MSG_ES_IFL_CHANNEL_ADD, (uint8_t)ifl->ifl_dev->ifd_media.ifm_fpc_slot, ifl->ifl_index,
	    encap != nullptr ? encap->ifl_index : 0, channel, encap != nullptr, peer);
}

int if_msg_es_ifl_channel_delete(uint32_t ifl_index, uint32_t channel, struct pfe_peer_t *peer, uint8_t fpc_slot)
{
	if (traced(ifl_get_by_index(ifl_index)))
		log(LOG_DEBUG, "CRYPTO: %s: del channel 0x%x to ifl %d\n", "if_msg_es_ifl_channel_delete", (unsigned)channel,
		    (int)ifl_index);
	return es_send(IF_MSG_ES_IFL_CHANNEL_DELETE, fpc_slot, ifl_index, 0, channel, false, peer);
}
