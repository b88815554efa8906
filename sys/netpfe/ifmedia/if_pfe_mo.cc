// The monitoring ("mo-") and PIC-peer ("pc-") devices of service cards:
// their modules, device adds, unit hooks, statistics and the engines'
// messages to them (ignored). The multiservice record they carry is
// if_pfe_ms.cc's.
#include "sys/netpfe/ifmedia/if_pfe_ms.h"

#include "sys/net/tunnel/if_services.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/netinet/in_monitor.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifdl/if_pfe_platform.h"
#include "sys/netpfe/peer/pfe_modevent.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/nettnp/ttp.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Creates the mo- and pc- devices, their units and their statistics from shared code, with an
// ms_kind table and a picpeer flag telling the two apart. The attach functions register the name
// prefixes; an add checks the location and hands over to ms_add, which builds the device with its
// if_pfe_ms_ctx, attaches it and runs the first configuration. Unit requests go through
// media_iflconfig, which calls back into fe_iflconfig for the engines' side. Reads pair the
// current counters with a baseline that the last clear stored in the device's record.
MALLOC_DECLARE(M_IFLOGICAL);

namespace {

// Returning 0 reports the message as handled, so ignoring it does not look like an error to the
// caller.
int ignore_ifd_ipc(struct ifd_t *, const uint8_t *, int) { return 0; }
int ignore_ifl_ipc(struct ifd_t *, struct ifl_t *, const uint8_t *, int) { return 0; }

} // namespace

int if_pfe_monitor_ifdstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int slot) { return ignore_ifd_ipc(ifd, msg, slot); }
int if_pfe_monitor_iflstat_ipc(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *msg, int slot)
{
	return ignore_ifl_ipc(ifd, ifl, msg, slot);
}
int if_pfe_picpeer_ifdstat_ipc(struct ifd_t *ifd, const uint8_t *msg, int slot) { return ignore_ifd_ipc(ifd, msg, slot); }
int if_pfe_picpeer_iflstat_ipc(struct ifd_t *ifd, struct ifl_t *ifl, const uint8_t *msg, int slot)
{
	return ignore_ifl_ipc(ifd, ifl, msg, slot);
}

// The address of this table also identifies the kind: if_pfe_ms_stat_tlv_len compares the device's
// driver pointer with it to decide whether ingress queues count.
const struct if_pfe_driver if_pfe_monitor_driver = { if_pfe_multiservice_ifdconfig_tlv, if_pfe_monitor_ifdstat_ipc,
	if_pfe_monitor_iflstat_ipc, nullptr, nullptr, nullptr, nullptr };
const struct if_pfe_driver if_pfe_picpeer_driver = { if_pfe_multiservice_ifdconfig_tlv, if_pfe_picpeer_ifdstat_ipc,
	if_pfe_picpeer_iflstat_ipc, nullptr, nullptr, nullptr, nullptr };

struct ifd_add_entry ifd_add_if_pfe_monitor, ifd_add_if_pfe_picpeer;

namespace {

// The flag bits a unit request may set; others are dropped at add. The replica's mask is the
// master's plus 0x00601009. A request of 0x0b keeps 0x02 on the master but all of 0x0b on a
// replica.
constexpr uint32_t MO_IFL_FLAGS = 0xf99fadd6, MO_IFL_FLAGS_REP = 0xf9ffbddf;
// The device's speed, which is also the bandwidth of a unit whose request gives no rate.
constexpr uint64_t MO_SPEED = 800000000ull;

bool rep(void) { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }

// What differs between the two kinds.
struct ms_kind {
	const char *tag;             // "if_pfe_monitor" or "if_pfe_picpeer"
	const char *what;            // "MONITOR", "PICPEER"
	const struct if_pfe_driver *driver;
	uint8_t media, link;
	ifd_statsop_t stat;
	ifl_op_t iflconfig;
	iff_op_t iffconfig;
	int (*ifl_update)(struct ifl_t *, void *, int);
	int (*iffinfo)(int, struct iff_t *, struct iff_info_builder *);
};

const struct ms_kind mo_kind = { "if_pfe_monitor", "MONITOR", &if_pfe_monitor_driver, MO_MEDIA, MO_LINK,
	if_pfe_monitor_stat, monitor_iflconfig, monitor_iffconfig, if_pfe_monitor_ifl_update, if_pfe_monitor_iffinfo };
const struct ms_kind pc_kind = { "if_pfe_picpeer", "PICPEER", &if_pfe_picpeer_driver, PC_MEDIA, PC_LINK,
	if_pfe_picpeer_stat, picpeer_iflconfig, picpeer_iffconfig, if_pfe_picpeer_ifl_update, if_pfe_picpeer_iffinfo };

void ms_free(struct ifd_t *ifd)
{
	if (ifd->ifd_pfe != nullptr) {
		// The baselines hang off the record, so they go before it is wiped and freed. The cast
		// relies on the forwarding-engine record standing at the start of if_pfe_ms_ctx. An
		// attached device must be detached before it comes here.
		if_pfe_ms_stats_free(reinterpret_cast<struct if_pfe_ms_ctx *>(ifd->ifd_pfe));
		explicit_bzero(ifd->ifd_pfe, sizeof(struct if_pfe_ms_ctx));
		free(ifd->ifd_pfe, M_DEVBUF);
		ifd->ifd_pfe = nullptr;
	}
	if_pfe_ifd_stats_free(ifd);
	free(ifd, M_DEVBUF);
}

// The PIC's generic attribute: false when the card has none.
bool pic_generic(uint16_t fpc, uint16_t pic, uint32_t *flags)
{
	*flags = 0;
	// Tells a card without the attribute from one whose flags are zero; in both cases *flags is 0,
	// so callers can test bits without looking at the result first.
	if (!attrib_pic_present(pic_pfe_get_id(fpc, pic)))
		return false;
	*flags = attrib_pic_get_generic_flags(fpc, pic);
	return true;
}

// Steps 4 to 8 of an add, the location already checked.
int ms_add(const struct ms_kind &k, const char *name, uint32_t len, struct ifd_add_arg *arg, uint32_t flags)
{
	const struct ifd_req *req = arg->req;
	const struct ifd_attrs *a = req->attrs;
	const struct ifmedia_t *m = &a->media;
	// The name comes with a length and need not be terminated, so the bound is checked before it
	// is copied into the zeroed device.
	if (len == 0 || len > IFD_NAMELEN)
		return EINVAL;
	auto *ifd = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (ifd == nullptr)
		return ENOMEM;
	auto *c = static_cast<struct if_pfe_ms_ctx *>(malloc(sizeof(struct if_pfe_ms_ctx), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (c == nullptr) {
		free(ifd, M_DEVBUF);
		return ENOMEM;
	}
	c->pfe.driver = k.driver;
	c->pfe.stat_tlv_len = MS_STAT_TLV_LEN;
	// Points into the same allocation, so it is not freed separately. The statistics hook refuses
	// a record in which it is null.
	c->drv_data = &c->ms;
	// One bit for the device's own slot, stored big-endian: slot 3 gives 8, so the last byte is
	// 0x08. A slot of 64 or more gives an empty mask, because shifting a 64-bit value that far is
	// undefined.
	be64enc(c->peer_mask, m->ifm_fpc_slot < 64 ? 1ull << m->ifm_fpc_slot : 0);
	c->loc2 = a->loc2;
	c->port = a->port;
	c->channel = a->channel;
	c->pic_id = m->ifm_card_id;
	memcpy(c->loc_addr, m->ifm_hold, sizeof(c->loc_addr));
	ifd->ifd_pfe = &c->pfe;

	struct ifmedia_t *md = &ifd->ifd_media;
	md->ifm_type = k.media;
	md->ifm_link = k.link;
	md->ifm_mtu = 0xffffffffu;
	md->ifm_speed = MO_SPEED;
	md->ifm_fpc_slot = m->ifm_fpc_slot;
	md->ifm_pic_slot = a->pic_slot;
	md->ifm_porttype = m->ifm_porttype;
	md->ifm_card_id = m->ifm_card_id;
	md->ifm_nqueues = m->ifm_nqueues;
	memcpy(md->ifm_hold, m->ifm_hold, sizeof(md->ifm_hold));
	c->pfe.media_cfg.linksel = 2;
	ifd->ifd_flags = flags;
	ifd->ifd_devflags = 3;
	memcpy(ifd->ifd_name, name, len);
	ifd->ifd_snmp_id = req->snmp_id;
	// A replica must use the index the request carries, so that both sides name the device alike;
	// on the master the field stays zero going into the attach.
	if (rep())
		ifd->ifd_index = req->index;
	ifd->ifd_output = if_pfe_ttp_output;
	ifd->ifd_ifdconfig = if_pfe_multiservice_ifdconfig;
	ifd->ifd_statsop = k.stat;
	ifd->ifd_devinfo = if_pfe_multiservice_devinfo;
	ifd->ifd_iflconfig = k.iflconfig;
	ifd->ifd_iffconfig = k.iffconfig;
	ifd->ifd_iflinfo = if_pfe_linfo;
	ifd->ifd_iffinfo = k.iffinfo;
	ifd->ifd_update = if_pfe_multiservice_ifdupdate;
	ifd->ifd_ifl_update = k.ifl_update;

	// Needs the record already hung on the device. From here on a failure must go through ms_free,
	// as there is more to release than the two allocations.
	if (md->ifm_nqueues != 0) {
		if (int e = if_pfe_ifd_qstats_setup(ifd, md->ifm_nqueues, 0, 0); e != 0) {
			ms_free(ifd);
			return e;
		}
	}
	// A read's TLVs grow with the queues: the buffer check must hold them.
	if (uint32_t need = if_pfe_ms_stat_tlv_len(ifd); need > c->pfe.stat_tlv_len)
		c->pfe.stat_tlv_len = need;
	// Any attach failure is reported as ENOMEM. The device was not attached, so it is freed
	// without a detach.
	if (ifd_attach(ifd) != 0) {
		ms_free(ifd);
		return ENOMEM;
	}
	// The first configuration is a change; the master brings the device
	// up down, as the engines have not reported it yet.
	struct ifd_req first = *req;
	// Works on a local copy, so the two added bits do not reach the caller's request.
	if (!rep())
		first.dev_flags |= 0x3;
	// Calls the hook installed above rather than the function by name. By now the device is
	// attached, so the error path has to detach it before freeing it.
	if (int e = ifd->ifd_ifdconfig(ifd, IFR_CHANGE, &first); e != 0) {
		ifd_detach(ifd);
		ms_free(ifd);
		return e;
	}
	if (c->pfe.opts.trace_flags & 0x2)
		log(LOG_DEBUG, "%s: Added nic %d, pic %dport %d, chan %d, type %d(%s)\n", k.tag, (int)m->ifm_fpc_slot,
		    (int)a->pic_slot, (int)a->port, (int)a->channel, (int)m->ifm_porttype, k.what);
	// Written only on full success, so a caller never gets a pointer to a device that was freed on
	// the way.
	arg->ifd = ifd;
	return 0;
}

} // namespace

int if_pfe_monitor_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	const struct ifd_attrs *a = arg != nullptr && arg->req != nullptr ? arg->req->attrs : nullptr;
	if (a == nullptr)
		return EINVAL;
	const struct ifmedia_t *m = &a->media;
	const uint16_t pic_id = m->ifm_card_id;
	// These ids are handed over before the location checks below, so the service driver gets the
	// request unchanged and its result is returned as it is.
	if (pic_id == 623 || pic_id == 679 || pic_id == 2572) {
		// The service driver's own cards: its module makes the device.
		const struct if_pfe_svcs_drv_apis *s = if_pfe_drv_svcs_get_apis();
		if (s == nullptr || s->ifd_add == nullptr) {
			log(LOG_ERR, "if_pfe_monitor: no service driver for the add of %.*s (PIC id %u)\n", (int)len, name,
			    (unsigned)pic_id);
			return EOPNOTSUPP;
		}
		return s->ifd_add(name, len, varg);
	}
	if (pic_id == 656)
		return ENXIO;
	// The limit is signed: without the first test a negative value would turn into a huge unsigned
	// bound and let any slot through.
	if (qzv_router_max_fpc_slots <= 0 || m->ifm_fpc_slot >= (uint32_t)qzv_router_max_fpc_slots) {
		log(LOG_CRIT, "if_pfe_monitor: Add attempted with bad nic %d/n", (int)m->ifm_fpc_slot);
		return EINVAL;
	}
	if (a->pic_slot > 3) {
		log(LOG_CRIT, "if_pfe_monitor: Add attempted with bad pic %d/n", (int)a->pic_slot);
		return EINVAL;
	}
	if (m->ifm_porttype != MO_PORTTYPE) {
		log(LOG_CRIT, "if_pfe_monitor: Add attempted with unknown port type 0x%x\n", (unsigned)m->ifm_porttype);
		return EINVAL;
	}
	// 19 is 16 with the low two bits added, the same bits ms_add sets in the first configuration;
	// a replica leaves them out.
	return ms_add(mo_kind, name, len, arg, rep() ? 16 : 19);
}

int if_pfe_picpeer_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	const struct ifd_attrs *a = arg != nullptr && arg->req != nullptr ? arg->req->attrs : nullptr;
	if (a == nullptr)
		return EINVAL;
	const struct ifmedia_t *m = &a->media;
	// Unlike the monitor add, the limits come from the platform's attributes, so the accepted
	// slots vary with the platform.
	if (m->ifm_fpc_slot >= platform_attributes.fpc_count) {
		log(LOG_CRIT, "if_pfe_picpeer: Add attempted with bad nic %d/n", (int)m->ifm_fpc_slot);
		return EINVAL;
	}
	if (a->pic_slot >= platform_attributes.pics_per_fpc) {
		log(LOG_CRIT, "if_pfe_picpeer: Add attempted with bad pic %d/n", (int)a->pic_slot);
		return EINVAL;
	}
	uint32_t attr;
	const bool has = pic_generic(m->ifm_fpc_slot, a->pic_slot, &attr);
	// A card without the generic attribute has attr 0 and so fails here too.
	if ((attr & PIC_ATTR_PICPEER) == 0) {
		log(LOG_CRIT, "if_pfe_picpeer: Ifd %.*s doesn's support picpeer interface.\n", (int)len, name);
		return EINVAL;
	}
	uint32_t flags = 16;
	// On the master a card marked PIC_ATTR_NO_DOWN keeps 16 and another gets 16 | 3 = 19; a
	// replica uses 16 for both.
	if (!rep() && (!has || (attr & PIC_ATTR_NO_DOWN) == 0))
		flags |= 0x3;
	return ms_add(pc_kind, name, len, arg, flags);
}

// ---- units

namespace {

int fe_iflconfig(struct ifl_t *ifl, int op, void *varg, bool picpeer)
{
	auto *a = static_cast<struct ifl_config_arg *>(varg);
	// A request without items, or no request at all, becomes an empty list, so the change call
	// gets a valid list pointer in each case.
	struct if_item_list list = { nullptr, 0 };
	if (a != nullptr && a->req != nullptr) {
		list.items = a->req->items;
		list.count = a->req->nitems;
	}
	struct ifl_cfg_req req = { nullptr, &list };
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr)
			return EINVAL;
		// The device has a single attr13, filled with a unit's index. On a PIC-peer device only
		// PICPEER_UNIT may write it, so adding the second unit does not overwrite it. The unit
		// must be attached first, as its index is read here.
		if (!picpeer || ifl->ifl_subunit == PICPEER_UNIT) {
			struct if_pfe_multiservice_rec *r = if_pfe_ms_rec_of(ifl->ifl_dev);
			if (r == nullptr)
				return EINVAL;
			r->opts.attr13.value = ifl->ifl_index;
		}
		return if_pfe_iflconfig_change(ifl, IFR_ADD, &req);
	}
	case IFR_CHANGE:
		return if_pfe_iflconfig_change(ifl, IFR_CHANGE, &req);
	case IFR_DELETE:
		return if_pfe_iflconfig_delete(ifl, IFR_DELETE, nullptr);
	case 4:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int ifl_update(struct ifl_t *ifl, void *peerp, int op)
{
	// Only op 1 sends anything; other operations succeed without touching the peer or checking the
	// pointers.
	if (op != 1)
		return 0;
	auto *peer = static_cast<struct pfe_peer_t *>(peerp);
	if (peer == nullptr || ifl == nullptr)
		panic("(arg != NULL) && (arg->peer != NULL) && (ifl != NULL)");
	struct if_pfe_multiservice_rec *r = if_pfe_ms_rec_of(ifl->ifl_dev);
	if (r == nullptr)
		return EINVAL;
	// What goes to the peer is the bundle of the device's record, which holds the unit index
	// stored at add, not data taken from the unit itself.
	return if_pfe_multiservice_sendmsg_bundle(ifl->ifl_dev, r, 0x2, peer, nullptr);
}

// A monitoring unit: three words behind the common fields, set at add.
struct monitor_ifl {
	// Must stay the first member: the unit is allocated and freed as an ifl_t pointer and cast
	// back to reach the words behind it.
	struct ifl_t ifl;
	uint16_t mon_words[3];
};

// The second unit number a PIC-peer device accepts. It gets neither an entry in the peer table nor
// the control announcement, which are kept for PICPEER_UNIT.
constexpr uint32_t PICPEER_UNIT2 = 16384;
constexpr uint32_t PIC_A0_PEER_TABLE = 0x4000;
constexpr uint8_t MO_DEF_LINK = 27, MO_DEF_ENCAPS = 44, PC_DEF_LINK = 44, PC_DEF_ENCAPS = 67;

// A PIC-peer control unit the card's drivers find by slot.
bool peer_table_pic(const struct ifd_t *ifd)
{
	return (attrib_pic_get_generic_flags(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic_slot) &
		   PIC_A0_PEER_TABLE) != 0;
}

bool peer_announced(const struct ifl_t *ifl)
{
	return if_pfe_platform_is_svcs() && (in_picpeer_attr(ifl) & PICPEER_A_WZP) != 0;
}

// The slot of the table, or -1 (logged) when the card is out of its range.
int peer_slot(const struct ifd_t *ifd, const char *what)
{
	const uint32_t fpc = ifd->ifd_media.ifm_fpc_slot, pic = ifd->ifd_media.ifm_pic_slot;
	if (fpc > 63 || pic > 3) {
		log(LOG_ERR, "picpeer_ifl_table %s, fpc=%d, pic=%dis out of range\n", what, (int)fpc, (int)pic);
		return -1;
	}
	// Four entries per slot: FPC 5, PIC 2 gives 22, and the largest accepted pair, 63 and 3, gives
	// 255, the last entry of picpeer_ifl_table.
	return (int)(fpc * 4 + pic);
}

int peer_ctl_add(struct ifl_t *ifl)
{
	const struct ifd_t *ifd = ifl->ifl_dev;
	// A slot outside the table is logged but does not fail the add; the unit then simply has no
	// entry.
	if (peer_table_pic(ifd))
		if (const int i = peer_slot(ifd, "add"); i >= 0)
			picpeer_ifl_table[i] = ifl;
	if (!peer_announced(ifl))
		return 0;
	const struct services_drv_apis *d = services_drv_get_apis();
	// The table entry may already be set at this point. The caller undoes it by calling
	// peer_ctl_delete when this returns an error.
	if (d == nullptr || d->ctl_announce == nullptr)
		return ENXIO;
	return d->ctl_announce(IFR_ADD, ifl->ifl_index, ifl->ifl_subunit, null_ifl_idx, ifl, ifl->ifl_linktype);
}

void peer_ctl_delete(struct ifl_t *ifl)
{
	const struct ifd_t *ifd = ifl->ifl_dev;
	if (peer_table_pic(ifd)) {
		if (const int i = peer_slot(ifd, "delete"); i >= 0) {
			const uint32_t fpc = ifd->ifd_media.ifm_fpc_slot, pic = ifd->ifd_media.ifm_pic_slot;
			// The test only chooses the log text; the entry is cleared either way, so the table
			// does not keep a pointer to a unit about to be freed.
			if (picpeer_ifl_table[i] != nullptr)
				log(LOG_DEBUG, "picpeer_ifl_table , fpc=%d, pic=%dpicpper_number=%d,is been deleted\n", (int)fpc,
				    (int)pic, i);
			else
				log(LOG_DEBUG, "picpeer_ifl_table, fpc=%d, pic=%difl delete, is already null.\n", (int)fpc, (int)pic);
			picpeer_ifl_table[i] = nullptr;
		}
	}
	if (!peer_announced(ifl))
		return;
	const struct services_drv_apis *d = services_drv_get_apis();
	// A missing driver or hook is no error here, unlike in the add, because a delete has to go
	// through regardless.
	if (d != nullptr && d->ctl_invalidate != nullptr)
		(void)d->ctl_invalidate(ifl->ifl_index, ifl->ifl_subunit);
}

// A unit of a service-card device: its flags, link defaults and
// bandwidth, and the engines' part through the device's forwarding-engine
// hook.
int media_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg, int (*fe)(struct ifl_t *, int, void *),
    bool picpeer)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	const uint32_t mask = rep() ? MO_IFL_FLAGS_REP : MO_IFL_FLAGS;
	switch (op) {
	case IFR_ADD: {
		if (ifd == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		const struct ifl_req *lr = arg->lreq;
		// Refused before anything is allocated; monitor devices take any unit number.
		if (picpeer && lr->unit != PICPEER_UNIT && lr->unit != PICPEER_UNIT2)
			return EOPNOTSUPP;
		// Only monitor units need the extra words, so a PIC-peer unit must never be cast to
		// monitor_ifl.
		const size_t size = picpeer ? sizeof(struct ifl_t) : sizeof(struct monitor_ifl);
		auto *u = static_cast<struct ifl_t *>(malloc(size, M_IFLOGICAL, M_NOWAIT | M_ZERO));
		if (u == nullptr)
			return ENOMEM;
		u->ifl_subunit = lr->unit;
		u->ifl_lrid = (uint8_t)lr->lrid;
		// Bit 0x10 is set whatever was asked for. On the master a request of 0x0b becomes 0x02 |
		// 0x10 = 0x12.
		u->ifl_flags = (lr->ifl_flags & mask) | 0x10;
		u->ifl_linktype = picpeer ? PC_DEF_LINK : MO_DEF_LINK;
		u->ifl_encaps = picpeer ? PC_DEF_ENCAPS : MO_DEF_ENCAPS;
		// Bytes 4 and 5 are read, hence the minimum of six. Zero keeps the default, so 30 and 0
		// change the link type to 30 and leave the encapsulation alone.
		if (lr->linkparams != nullptr && lr->linkparams_len >= 6) {
			if (lr->linkparams[4] != 0)
				u->ifl_linktype = lr->linkparams[4];
			if (lr->linkparams[5] != 0)
				u->ifl_encaps = lr->linkparams[5];
		}
		u->ifl_snmp_id = lr->snmp_id;
		u->ifl_bandwidth = lr->rate != 0 ? lr->rate : ifd->ifd_media.ifm_speed;
		// Before the attach succeeds a plain free is enough; afterwards each failure has to detach
		// the unit first.
		if (int e = ifl_attach(ifd, u, IFL_PFE_ID_UNKNOWN, 0); e != 0) {
			free(u, M_IFLOGICAL);
			return e;
		}
		if (!picpeer) {
			auto *mu = reinterpret_cast<struct monitor_ifl *>(u);
			mu->mon_words[0] = 0;
			// Has to follow the attach, because it is built from the unit's index: index 0x45
			// gives 0x2045.
			mu->mon_words[1] = (uint16_t)(u->ifl_index | 0x2000);
			mu->mon_words[2] = 8;
		}
		int e = fe(u, IFR_ADD, varg);
		// Runs only if the engines' part succeeded. A failed peer add may have left a table entry
		// behind, so it is cleared here, and the non-zero e then takes the common unwinding below.
		if (e == 0 && picpeer && u->ifl_subunit == PICPEER_UNIT && (e = peer_ctl_add(u)) != 0)
			peer_ctl_delete(u);
		if (e != 0) {
			(void)fe(u, IFR_DELETE, varg);
			ifl_detach(u, IFL_PFE_ID_UNKNOWN, 0);
			free(u, M_IFLOGICAL);
			return e;
		}
		arg->result = u;
		return 0;
	}
	case IFR_CHANGE: {
		if (ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		const struct ifl_req *lr = arg->lreq;
		// Collects what really changed: 0x20 for the SNMP id and 0x40 for the bandwidth, so a
		// request altering both passes 0x60 and one altering neither passes 0.
		uint32_t bits = tun_req_snmp(&ifl->ifl_snmp_id, lr->snmp_id) ? 0x20 : 0;
		// A rate of zero means the device's speed, as at add, so a change without a rate takes an
		// earlier explicit one back.
		const uint64_t speed = lr->rate != 0 ? lr->rate : ifl->ifl_dev->ifd_media.ifm_speed;
		if (speed != ifl->ifl_bandwidth) {
			ifl->ifl_bandwidth = speed;
			bits |= 0x40;
		}
		ifl_change(ifl, bits);
		return fe(ifl, IFR_CHANGE, varg);
	}
	case IFR_DELETE:
		if (ifl == nullptr)
			return EINVAL;
		// A unit goes after its families: they name it.
		if (ifl->ifl_family != nullptr)
			return EISCONN;
		// Done while the unit is still attached, since withdrawing it reads its device, index and
		// unit number.
		if (picpeer && ifl->ifl_subunit == PICPEER_UNIT)
			peer_ctl_delete(ifl);
		(void)fe(ifl, IFR_DELETE, varg);
		// The detach takes the unit out of the device before its memory goes, and no later step
		// may use ifl.
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(ifl, M_IFLOGICAL);
		if (arg != nullptr)
			arg->result = nullptr;
		return 0;
	case IFR_GET:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

} // namespace

// Gives the shared body the three-argument form media_iflconfig expects of its callback, with the
// kind fixed by the last argument.
int if_pfe_monitor_iflconfig(struct ifl_t *ifl, int op, void *arg) { return fe_iflconfig(ifl, op, arg, false); }
int if_pfe_picpeer_iflconfig(struct ifl_t *ifl, int op, void *arg) { return fe_iflconfig(ifl, op, arg, true); }
int if_pfe_monitor_ifl_update(struct ifl_t *ifl, void *peer, int op) { return ifl_update(ifl, peer, op); }
int if_pfe_picpeer_ifl_update(struct ifl_t *ifl, void *peer, int op) { return ifl_update(ifl, peer, op); }

int monitor_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg)
{
	return media_iflconfig(ifd, ifl, op, arg, if_pfe_monitor_iflconfig, false);
}

int picpeer_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg)
{
	return media_iflconfig(ifd, ifl, op, arg, if_pfe_picpeer_iflconfig, true);
}

// Control units by FPC slot x 4 + PIC slot, filled only on cards whose flags ask for it. The table
// does not own the units: peer_ctl_delete empties the entry before a unit is freed.
struct ifl_t *picpeer_ifl_table[256];

namespace {

uint32_t pic_attr(uint16_t pic_type, uint32_t kind)
{
	struct attrib_value v = {};
	// An absent attribute reads as 0, the same as one with no bits set.
	if (attrib_pic_get(pic_type, kind, &v) != 0 || v.bytes == nullptr)
		return 0;
	uint32_t a = 0;
	// Joins at most four bytes, the first being the most significant: 0x12, 0x34 gives 0x1234 and
	// 0, 0, 0x40, 0 gives 0x4000. Bytes past the fourth are ignored, so the shift does not push
	// out earlier ones.
	for (uint16_t i = 0; i < v.len && i < 4; i++)
		a = a << 8 | v.bytes[i];
	return a;
}

// Publishes pic_attr through a function pointer, so the inet side can read card attributes without
// calling this code by name. The SYSINIT below runs it during startup.
void pic_attr_hook(void *) { in_picpeer_pic_attr = pic_attr; }

// Only inet reaches these units.
int family_hook(struct iff_t *iff, int op, void *varg, int (*inet)(struct ifl_t *, struct iff_t *, int, void *))
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	// At an add there is no family yet, so the unit and the address family come from the argument;
	// afterwards the family itself is the source. With neither, af is 0 and the request is refused
	// below.
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	// Answered before the family test, so a get succeeds for any family.
	if (op == IFR_GET)
		return 0;
	if (af != 2)
		return EPFNOSUPPORT;
	return inet(ifl, iff, op, varg);
}

} // namespace

SYSINIT(in_picpeer_attr_hook, SI_SUB_PSEUDO, SI_ORDER_ANY, pic_attr_hook, nullptr);

int monitor_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *arg)
{
	return family_hook(iff, op, arg, in_monitor_iffconfig);
}

int picpeer_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *arg)
{
	return family_hook(iff, op, arg, in_picpeer_iffconfig);
}

// The cards take no packets from the host's input side.
int monitor_input(struct ifl_t *, struct mbuf *m)
{
	// The packet is consumed even though an error is returned, so the caller must not free it or
	// use it again.
	m_freem(m);
	return EOPNOTSUPP;
}

int picpeer_input(struct ifl_t *ifl, struct mbuf *m) { return monitor_input(ifl, m); }

// The engines learn the family's existence from its unit; it has no
// address of its own to report.
int if_pfe_monitor_iffinfo(int, struct iff_t *, struct iff_info_builder *) { return 0; }
int if_pfe_picpeer_iffinfo(int, struct iff_t *, struct iff_info_builder *) { return 0; }

// ---- statistics

namespace {

// The size of an area with its queue blocks behind the header. Allocation, copying and TLV lengths
// all use it, so they must stay with this one formula.
uint32_t area_len(uint16_t nqueues) { return (uint32_t)sizeof(struct if_pfe_q_area) + nqueues * sizeof(struct if_pfe_q_block); }

// One TLV whose value is `len` bytes of `v`, zeros where v is null.
bool put(struct ifallstats *st, uint32_t room, uint16_t type, const void *v, uint32_t len)
{
	const uint32_t total = len + IF_TLV_HDR;
	// The stored length covers the header and has 16 bits, hence the first limit. Testing tlv_len
	// against room before subtracting keeps the difference from wrapping. With 10 bytes left, an
	// 8-byte value under a 4-byte header needs 12 and is refused with nothing written.
	if (total > 0xffff || st->tlv_len > room || room - st->tlv_len < total)
		return false;
	uint8_t *at = st->tlv + st->tlv_len;
	const uint16_t t = type, l = (uint16_t)total;
	// Copied byte by byte because the previous value may have ended at an odd address; both fields
	// stay in host order.
	memcpy(at, &t, 2);
	memcpy(at + 2, &l, 2);
	if (v != nullptr)
		memcpy(at + IF_TLV_HDR, v, len);
	else
		bzero(at + IF_TLV_HDR, len);
	st->tlv_len += total;
	return true;
}

// A queue area now and at the last clear; a device never cleared has a
// zero baseline of the same queues. False on a count mismatch (logged) or
// no room.
bool put_queues(struct ifallstats *st, uint32_t room, uint16_t type, uint16_t base_type,
    const struct if_pfe_q_area *cur, const struct if_pfe_q_area *base)
{
	const uint16_t n = cur->nqueues;
	// Current and baseline are meant to be subtracted queue by queue, so areas of different sizes
	// cannot be paired. The check comes before anything is written.
	if (base != nullptr && base->nqueues != n) {
		log(LOG_CRIT, "inconsistent number of queues in PFE statistics, %d, %d\n", (int)n, (int)base->nqueues);
		return false;
	}
	if (!put(st, room, type, cur, area_len(n)))
		return false;
	if (base != nullptr)
		return put(st, room, base_type, base, area_len(n));
	struct if_pfe_q_area head = {};
	head.nqueues = n;
	// The offset is saved because put moves tlv_len on. The TLV is written as zeros and its area
	// header then patched in, so the baseline carries the same queue count as the current area.
	const uint32_t at = st->tlv_len;
	if (!put(st, room, base_type, nullptr, area_len(n)))
		return false;
	memcpy(st->tlv + at + IF_TLV_HDR, &head, sizeof(head));
	return true;
}

// The baseline takes the counters as they are now. A queue area made for
// another number of queues is made again: the clear after a change of the
// device's queues is what makes its reads whole again.
void copy_counters(const struct if_pfe_ifd_qstats *q, struct if_pfe_ms_base *b)
{
	static_assert(sizeof(b->traffic.fixed) == sizeof(q->fixed));
	memcpy(b->traffic.fixed, q->fixed, sizeof(q->fixed));
	b->traffic.reply_flags = q->reply_flags;
	auto copy = [&](const struct if_pfe_q_area *cur, struct if_pfe_q_area **slot) {
		// Also drops the baseline when the device no longer has such an area, so a clear leaves no
		// stale queues behind.
		if (*slot != nullptr && (cur == nullptr || (*slot)->nqueues != cur->nqueues)) {
			free(*slot, M_IFSTAT);
			*slot = nullptr;
		}
		if (cur == nullptr)
			return;
		if (*slot == nullptr &&
		    (*slot = static_cast<struct if_pfe_q_area *>(malloc(area_len(cur->nqueues), M_IFSTAT, M_NOWAIT | M_ZERO))) ==
			nullptr)
			return;   // no baseline: the reads count from zero
		memcpy(*slot, cur, area_len(cur->nqueues));
	};
	copy(q->egress, &b->egress);
	copy(q->ingress, &b->ingress);
}

// The engines' fabric, device and queue counters (TLVs 6, 7, 110, 111 and,
// with ingress queues and `ingress`, 171 and 172), then the peer mask
// (TLV 5). No encapsulation counters (TLV 31): these links keep none.
int ms_stat(struct ifd_t *ifd, int request, struct ifl_t *ifl, uint8_t kind, struct ifallstats *reply, const char *tag,
    const char *timed_out, bool ingress)
{
	// Handed over before the kind check and the record lookup below, so this kind works without a
	// multiservice record.
	if (kind == IFSTAT_TRAFFIC)
		return if_pfe_ifd_statsop(ifd, request, nullptr, kind, reply);
	if (kind != 0 && kind != 2)
		return -1;
	if (ifl != nullptr)
		return if_pfe_iflstat(ifd, request, ifl, kind, reply);
	struct if_pfe_ms_ctx *c = if_pfe_ms_ctx_of(ifd);
	if (c == nullptr || c->drv_data == nullptr)
		return -1;
	int e = if_pfe_ifd_stats_refresh(ifd, timed_out);
	// Only these two refresh errors end the request; after any other the code goes on with the
	// counters the device already holds.
	if (e == ENOENT || e == EAGAIN)
		return e;
	const struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd);
	// The clear comes after the refresh, so the baseline is taken from counters as fresh as that
	// refresh could make them.
	if (request == IFR_CLEAR) {
		if (q != nullptr)
			copy_counters(q, &c->base);
		else
			bzero(&c->base.traffic, sizeof(c->base.traffic));
		return 0;
	}
	if (request != IFR_GET && request != IFR_GETNEXT)
		return 0;
	if (reply == nullptr || reply->tlv == nullptr)
		return -1;
	// Queues set up again since the add: the buffer check follows them.
	if (uint32_t need = if_pfe_ms_stat_tlv_len(ifd); need > c->pfe.stat_tlv_len)
		c->pfe.stat_tlv_len = need;
	// The field has two meanings: on entry it is the size of the caller's buffer, on return the
	// bytes written. It is saved and zeroed because put uses it as its write position.
	const uint32_t room = reply->tlv_len;
	reply->tlv_len = 0;
	struct if_pfe_ms_traffic now = {};
	if (q != nullptr) {
		memcpy(now.fixed, q->fixed, sizeof(now.fixed));
		now.reply_flags = q->reply_flags;
	}
	// The chain of ok flags stops at the first TLV that does not fit, and the TLVs stay in a fixed
	// order. With no counters record, now is all zeros but still sent.
	bool ok = put(reply, room, MS_TLV_TRAFFIC, &now, sizeof(now)) &&
	    put(reply, room, MS_TLV_TRAFFIC_BASE, &c->base.traffic, sizeof(c->base.traffic));
	if (ok && q != nullptr && q->egress != nullptr)
		ok = put_queues(reply, room, MS_TLV_QUEUES, MS_TLV_QUEUES_BASE, q->egress, c->base.egress);
	if (ok && ingress && q != nullptr && q->ingress != nullptr)
		ok = put_queues(reply, room, MS_TLV_INGRESS, MS_TLV_INGRESS_BASE, q->ingress, c->base.ingress);
	// A failure returns -1 with tlv_len covering whatever was written before it, so the caller
	// must discard the reply.
	if (!ok || !put(reply, room, MS_TLV_PEERS, c->peer_mask, sizeof(c->peer_mask)))
		return -1;
	if_pfe_ifd_check_tlv_overflow(ifd, tag, reply->tlv_len);
	return 0;
}

} // namespace

uint32_t if_pfe_ms_stat_tlv_len(const struct ifd_t *ifd)
{
	const struct if_pfe_ms_ctx *c = if_pfe_ms_ctx_of(ifd);
	if (c == nullptr)
		return 0;
	// Must match what ms_stat writes: a current and a baseline traffic TLV plus the fixed part,
	// then two TLVs for each queue area. Anything added to a read has to be added here as well.
	uint32_t n = 2 * (IF_TLV_HDR + (uint32_t)sizeof(struct if_pfe_ms_traffic)) + MS_FIXED_TLV_LEN;
	if (const struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd)) {
		if (q->egress != nullptr)
			n += 2 * (IF_TLV_HDR + area_len(q->egress->nqueues));
		// Ingress queues count only for the monitor kind, because only if_pfe_monitor_stat asks
		// ms_stat to write them.
		if (q->ingress != nullptr && c->pfe.driver == &if_pfe_monitor_driver)
			n += 2 * (IF_TLV_HDR + area_len(q->ingress->nqueues));
	}
	return n;
}

void if_pfe_ms_stats_free(struct if_pfe_ms_ctx *c)
{
	if (c == nullptr)
		return;
	// Holds the addresses of the two slots, not their values, so each can be set to null after its
	// free and a second call finds nothing to release.
	struct if_pfe_q_area **areas[] = { &c->base.egress, &c->base.ingress };
	for (struct if_pfe_q_area **a : areas) {
		if (*a != nullptr)
			free(*a, M_IFSTAT);
		*a = nullptr;
	}
}

int if_pfe_monitor_stat(struct ifd_t *ifd, int request, struct ifl_t *ifl, uint8_t kind, struct ifallstats *reply)
{
	return ms_stat(ifd, request, ifl, kind, reply, "if_pfe_monitor_ifdstat", "if_pfe_monitor_ifdstat: timed out\n",
	    true);
}

int if_pfe_picpeer_stat(struct ifd_t *ifd, int request, struct ifl_t *ifl, uint8_t kind, struct ifallstats *reply)
{
	return ms_stat(ifd, request, ifl, kind, reply, "if_pfe_picpeer_ifdstat", "if_pfe_picpeer_ifdstat: timed out\n",
	    false);
}

// ---- modules

int if_pfe_monitor_attach(void)
{
	// The entry is filled in before it is registered. It has static storage, so it remains valid
	// after this function returns.
	strlcpy(ifd_add_if_pfe_monitor.name, "mo-", sizeof(ifd_add_if_pfe_monitor.name));
	ifd_add_if_pfe_monitor.add = if_pfe_monitor_ifd_add;
	ifd_add_register(&ifd_add_if_pfe_monitor);
	return 0;
}

int if_pfe_picpeer_attach(void)
{
	if (bootverbose)
		printf("Loading the NETPFE picpeer module\n");
	strlcpy(ifd_add_if_pfe_picpeer.name, "pc-", sizeof(ifd_add_if_pfe_picpeer.name));
	ifd_add_if_pfe_picpeer.add = if_pfe_picpeer_ifd_add;
	ifd_add_register(&ifd_add_if_pfe_picpeer);
	return 0;
}

int if_pfe_monitor_modevent(struct module *, int event, void *argument)
{
	return pfe_modevent_load_once("if_pfe_monitor", event, argument);
}

int ifpfed_ppeer_modevent(struct module *, int event, void *argument)
{
	return pfe_modevent_load_once("ifpfed_ppeer", event, argument);
}

// The attach function travels as the untyped module argument, which the event handler passes on to
// pfe_modevent_load_once.
moduledata_t if_pfe_monitor_mod = { "if_pfe_monitor", if_pfe_monitor_modevent,
	reinterpret_cast<void *>(if_pfe_monitor_attach) };
moduledata_t ifpfed_ppeer_mod = { "ifpfed_ppeer", ifpfed_ppeer_modevent, reinterpret_cast<void *>(if_pfe_picpeer_attach) };

DECLARE_MODULE(if_pfe_monitor, if_pfe_monitor_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
DECLARE_MODULE(ifpfed_ppeer, ifpfed_ppeer_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
MODULE_VERSION(ifpfed_ppeer, 1);
