// The demux device: one pseudo device of the routing engine whose units
// demultiplex an underlying unit's traffic by source prefix. Its own
// configuration is the download's generic device change.
//
// Locks: Giant, like the rest of the interface download.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/peer/pfe_modevent.h"
#include "sys/sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct ifd_add_entry ifd_add_if_pfe_demux;

namespace {

constexpr uint16_t DEMUX_PORTTYPE = 107;
constexpr uint8_t DEMUX_FPC = 255;
constexpr uint32_t DEMUX_STAT_TLV_LEN = 10572;
constexpr uint32_t DEMUX_MTU = 1500;

int demux_ifdconfig_tlv(uint32_t, struct ifd_t *ifd, const uint8_t *, const struct if_info_item *)
{
	log(LOG_WARNING, "if_pfe_demux: No TLV to config for Demux ifd (%s)\n", ifd != nullptr ? ifd->ifd_name : "");
	return EINVAL;
}

int demux_ifdstat_ipc(struct ifd_t *, const uint8_t *, int) { return 0; }

int demux_iflstat_ipc(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *msg, int slot)
{
	struct ifd_t *own = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (own == nullptr || own == ifd || own->ifd_pfe == nullptr || own->ifd_pfe->driver == nullptr ||
	    own->ifd_pfe->driver->iflstat_ipc == nullptr || own->ifd_pfe->driver->iflstat_ipc == demux_iflstat_ipc)
		return 0;
	return own->ifd_pfe->driver->iflstat_ipc(own, ifl, msg, slot);
}

const struct if_pfe_driver if_pfe_demux_driver = { demux_ifdconfig_tlv, demux_ifdstat_ipc, demux_iflstat_ipc };

// The device has no message rows of its own.
const struct if_pfe_msg_desc if_pfe_demux_msg_block[] = { { 0, 0, nullptr } };

void demux_free(struct ifd_t *ifd)
{
	if (ifd->ifd_pfe != nullptr)
		free(ifd->ifd_pfe, M_DEVBUF);
	if_pfe_ifd_stats_free(ifd);
	free(ifd, M_DEVBUF);
}

int if_pfe_demux_ifdconfig(struct ifd_t *ifd, int op, void *request)
{
	switch (op) {
	case IFR_ADD:
		return EINVAL;
	case IFR_CHANGE:
		return if_pfe_ifdconfig_change(ifd, op, static_cast<const struct ifd_req *>(request));
	case IFR_DELETE: {
		int err = if_pfe_ifdconfig_delete(ifd);
		if (err == 0)
			demux_free(ifd);
		return err;
	}
	case 4:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int if_pfe_demux_ifd_add(const char *name, uint32_t len, void *argp)
{
	auto *arg = static_cast<struct ifd_add_arg *>(argp);
	const struct ifd_req *req = arg->req;
	const struct ifd_attrs *a = req->attrs;
	if (a == nullptr)
		return EINVAL;
	const struct ifmedia_t *m = &a->media;
	if (m->ifm_fpc_slot != DEMUX_FPC) {
		log(LOG_CRIT, "if_pfe_demux: Add attempted with bad nic %d/n", (int)m->ifm_fpc_slot);
		return EINVAL;
	}
	if (a->pic_slot != 0) {
		log(LOG_CRIT, "if_pfe_demux: Add attempted with bad pic %d/n", (int)a->pic_slot);
		return EINVAL;
	}
	if (m->ifm_porttype != DEMUX_PORTTYPE) {
		log(LOG_CRIT, "if_pfe_demux: Add attempted with unknown port type\n");
		return EINVAL;
	}
	if (len == 0 || len > IFD_NAMELEN)
		return EINVAL;
	auto *ifd = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (ifd == nullptr)
		return ENOMEM;
	if (int e = if_pfe_ifd_attach(ifd, &if_pfe_demux_driver)) {
		demux_free(ifd);
		return e;
	}
	ifd->ifd_pfe->stat_tlv_len = DEMUX_STAT_TLV_LEN;
	const bool rep = if_platform()->is_rep != 0;
	ifd->ifd_flags = rep ? req->dev_flags : 0x10;
	struct ifmedia_t *md = &ifd->ifd_media;
	md->ifm_type = 2;
	md->ifm_link = 0;
	md->ifm_addrlen = 1;
	md->ifm_mode = 2;
	md->ifm_opt = 1;
	md->ifm_mtu = m->ifm_mtu != 0 ? m->ifm_mtu : DEMUX_MTU;
	md->ifm_speed = 0;
	md->ifm_porttype = DEMUX_PORTTYPE;
	md->ifm_fpc_slot = DEMUX_FPC;
	md->ifm_pic_slot = 0;
	md->ifm_nqueues = m->ifm_nqueues;
	ifd->ifd_ifdconfig = if_pfe_demux_ifdconfig;
	memcpy(ifd->ifd_name, name, len);
	ifd->ifd_snmp_id = req->snmp_id;
	if (rep)
		ifd->ifd_index = req->index;
	if (ifd_attach(ifd) != 0) {
		demux_free(ifd);
		return ENOMEM;
	}
	// The first configuration is a change like any later one.
	int err = ifd->ifd_ifdconfig(ifd, IFR_CHANGE, const_cast<struct ifd_req *>(req));
	if (err) {
		ifd_detach(ifd);
		demux_free(ifd);
		return err;
	}
	if (if_pfe_trace_flags(ifd) & 0x2)
		log(LOG_DEBUG, "%s: Added nic %d, pic %d port %d, chan %d, type %d\n", "if_pfe_demux_ifd_add", 255, 0, 0, 0,
		    (int)DEMUX_PORTTYPE);
	arg->ifd = ifd;
	return 0;
}

int if_pfe_demux_modevent(struct module *, int event, void *argument)
{
	return pfe_modevent_load_once("if_pfe_demux", event, argument);
}

int if_pfe_demux_attach(void)
{
	strlcpy(ifd_add_if_pfe_demux.name, "demux", sizeof(ifd_add_if_pfe_demux.name));
	ifd_add_if_pfe_demux.add = if_pfe_demux_ifd_add;
	ifd_add_register(&ifd_add_if_pfe_demux);
	if_pfe_msg_register(if_pfe_demux_msg_block);
	return 0;
}

moduledata_t if_pfe_demux_mod = {"if_pfe_demux", if_pfe_demux_modevent, reinterpret_cast<void *>(if_pfe_demux_attach)};

} // namespace

DECLARE_MODULE(if_pfe_demux, if_pfe_demux_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
