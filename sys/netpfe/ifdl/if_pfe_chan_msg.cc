// A unit's queued channels.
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
