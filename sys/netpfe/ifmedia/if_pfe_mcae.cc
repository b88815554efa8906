// Multichassis bundle units at the forwarding engines: each unit update
// to an engine carries the unit's inter-chassis-link colour (IF
// management 230) once the unit has one.
//
// Locks: Giant (the ifstate consumers).
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_var.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

extern int debug_aggr;

uint8_t mcae_color_octet(uint8_t type, uint8_t color)
{
	switch (type) {
	case 1:
		return (uint8_t)(color & 0x0f);
	case 2:
		return (uint8_t)(color << 4);
	default:
		return 0;
	}
}

int mcae_ifl_pfe_update(struct ifl_t *unit, int op, struct pfe_peer_t *peer)
{
	const struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	if (b == nullptr || peer == nullptr || !if_pfe_mcae_is_mcae_ifd(unit->ifl_dev))
		return 0;
	const char *fn = "mcae_ifl_pfe_update";
	const char *dev = unit->ifl_dev->ifd_name;
	if (debug_aggr)
		log(LOG_DEBUG, "%s: %s.%d: need to send mcae color to pfe\n", fn, dev, (int)unit->ifl_subunit);
	// the forwarding options follow the colour, sent or not
	if (op == 1 && b->icl_color_type == 0) {
		if (debug_aggr)
			log(LOG_DEBUG, "%s: %s.%d: no need to send mcae color to pfe for ADD msg with type 0\n", fn, dev,
			    (int)unit->ifl_subunit);
		return ae_ifl_pfe_fwd_update(unit, op, peer);
	}
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_MCAE_COLOR, 255, 0, 0))
		return ae_ifl_pfe_fwd_update(unit, op, peer);
	auto *m = static_cast<struct if_msg_mcae_color_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_MCAE_COLOR, sizeof(struct if_msg_mcae_color_body)));
	if (m == nullptr) {
		log(LOG_ERR, "%s: %s.%d: failed to build msg to pfe\n", fn, dev, (int)unit->ifl_subunit);
		return ENOMEM;
	}
	memset(m, 0, sizeof(*m));
	be32enc(m->ifl, unit->ifl_index);
	m->color = mcae_color_octet(b->icl_color_type, b->icl_color);
	if (int e = peer_send(peer, m))
		return e;
	return ae_ifl_pfe_fwd_update(unit, op, peer);
}
