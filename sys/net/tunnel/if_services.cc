// Services devices ("sp-") and their units: the unit hook (plain units;
// the control unit 16383 announced to the card's driver, every other unit
// given a channel by it) and the family hook, which hands IPv4 to its
// services family. The board's services card is a simple driver here: it
// confirms the control unit and hands out channels in turn.
//
// Locks: Giant (the configuration path).
#include "sys/net/tunnel/if_services.h"
#include "sys/net/tunnel/if_tunsubr.h"

#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/sys/mbuf.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_uppp.h"
#include "schema/svcif.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_DEVBUF);

namespace {

constexpr uint32_t IFL_MASK = 0xf99fadd6, IFL_MASK_REP = 0xf9ffbddf, IFL_ALWAYS = 0x10;
constexpr uint8_t ENCAPS_MLPPP = 28;
constexpr uint8_t IFT_SERVICES = 131;
constexpr uint32_t SVC_DEFAULT_MTU = 9192;
constexpr uint64_t SVC_DEFAULT_SPEED = 800000000ull;
// the device flags a request sets and changes, as on the tunnel kinds
constexpr struct tun_flag_masks SVC_FLAG_MASKS = { 0xe688ac06, 0xe68bac0f, 0xe688af06, 0xe68baf0f };
constexpr uint16_t PT_L2TP_SESSIONS = 146;
constexpr int EFAMILIES_LEFT = 56;   // a unit that still has families

const struct services_drv_apis *drv;

bool replica() { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }
uint32_t req_mask() { return replica() ? IFL_MASK_REP : IFL_MASK; }

bool services_supported()
{
	return wpf != nullptr && wpf->funcs != nullptr && (wpf->funcs->flags & 0x2) != 0;
}

const char *dev_name(const struct ifd_t *d) { return d != nullptr ? d->ifd_name : "unknown"; }

// Link type and encapsulation by the device's port type.
void port_defaults(uint16_t pt, uint8_t *link, uint8_t *encaps)
{
	switch (pt) {
	case 56: *link = 38, *encaps = 58; break;
	case 58: *link = 39, *encaps = 59; break;
	case 71: *link = 36, *encaps = 66; break;
	default: *link = 36, *encaps = 52; break;
	}
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const char *fn = "services_iflconfig";
	const struct ifl_req *lr = arg->lreq;
	// The PPP session part is the user-space PPP layer's, not built here.
	if (lr->ifl_flags & SVC_IFL_PPP_SESSION)
		return EOPNOTSUPP;
	const bool ctl = lr->unit == SVC_CTL_UNIT;
	const uint16_t pt = ifd->ifd_media.ifm_porttype;
	if (drv == nullptr || (ctl ? drv->ctl_announce == nullptr : drv->channel_alloc == nullptr)) {
		log(LOG_ERR, "%s: ifd: %s ifl %u no services driver\n", fn, ifd->ifd_name, lr->unit);
		return ENXIO;
	}
	auto *u = static_cast<struct services_ifl *>(
	    malloc(sizeof(struct services_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	struct ifl_t *ifl = &u->ifl;
	tun_ifl_identity(ifl, ifd, lr);
	ifl->ifl_flags = (lr->ifl_flags & req_mask()) | IFL_ALWAYS;
	if (!replica() && (ifd->ifd_flags & 0x20000) && !ctl)
		ifl->ifl_flags |= 0x1;
	uint8_t link, encaps;
	port_defaults(pt, &link, &encaps);
	u->svc_mtu = ifd->ifd_media.ifm_mtu;
	if (lr->linkparams != nullptr && lr->linkparams_len >= 6) {
		if (const uint32_t mtu = tun_req_mtu(lr))
			u->svc_mtu = mtu;
		if (lr->linkparams[4] != 0)
			link = lr->linkparams[4];
		if (lr->linkparams[5] != 0)
			encaps = lr->linkparams[5];
	}
	ifl->ifl_linktype = link;
	ifl->ifl_encaps = encaps;
	if (lr->rate != 0)
		ifl->ifl_bandwidth = lr->rate;
	if (int e = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0)) {
		free(u, M_IFLOGICAL);
		return e > 0 ? e : ENOMEM;
	}
	if (ctl) {
		int e = drv->ctl_announce(IFR_ADD, ifl->ifl_index, SVC_CTL_UNIT, null_ifl_idx, ifl, ifl->ifl_encaps);
		if (e != 0) {
			ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
			free(u, M_IFLOGICAL);
			return e;
		}
		arg->result = ifl;
		return 0;
	}
	uint16_t ch = 0;
	if (ifd->ifd_media.ifm_porttype != PT_L2TP_SESSIONS) {
		if (int e = drv->channel_alloc(IFR_ADD, &ch)) {
			log(LOG_ERR, "%s: ifd: %s ifl %u channel allocation failed (err=%d)\n", fn, ifd->ifd_name,
			    lr->unit, e);
			ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
			free(u, M_IFLOGICAL);
			return e;
		}
	}
	u->svc_channel = ch;
	log(LOG_DEBUG, "%s: ifd: %s ifl %u channel %u\n", fn, ifd->ifd_name, lr->unit, (unsigned)ch);
	arg->result = ifl;
	return 0;
}

int unit_change(struct ifd_t *ifd, struct services_ifl *u, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	struct ifl_t *ifl = &u->ifl;
	uint32_t bits = 0;
	if (tun_req_snmp(&ifl->ifl_snmp_id, lr->snmp_id))
		bits |= 0x20;
	const uint64_t speed = lr->rate != 0 ? lr->rate : ifd->ifd_media.ifm_speed;
	if (speed != ifl->ifl_bandwidth) {
		ifl->ifl_bandwidth = speed;
		bits |= 0x40;
	}
	const uint32_t mask = req_mask() | (ifl->ifl_linktype == 36 ? 0x8 : 0);
	if ((lr->ifl_flags & mask) != (ifl->ifl_flags & mask)) {
		ifl->ifl_flags = (ifl->ifl_flags & ~mask) | (lr->ifl_flags & mask);
		bits |= 0x1;
	}
	if (bits != 0)
		ifl_change(ifl, bits);
	arg->result = ifl;
	return 0;
}

int unit_delete(struct services_ifl *u)
{
	struct ifl_t *ifl = &u->ifl;
	if (ifl->ifl_family != nullptr)
		return EFAMILIES_LEFT;
	int err = 0;
	if (ifl->ifl_subunit == SVC_CTL_UNIT && drv != nullptr && drv->ctl_invalidate != nullptr) {
		err = drv->ctl_invalidate(ifl->ifl_index, ifl->ifl_subunit);
		if (err != 0)
			log(LOG_CRIT, "%s: unable to invalidate %s.%d (%d)\n", "services_iflconfig",
			    dev_name(ifl->ifl_dev), (int)ifl->ifl_subunit, err);
	}
	ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
	free(u, M_IFLOGICAL);
	return err;
}

// ---- the device ----

int sp_no_output(struct ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return ENETDOWN;
}

int sp_ifdconfig(struct ifd_t *ifd, int op, void *varg)
{
	auto *req = static_cast<struct ifd_req *>(varg);
	switch (op) {
	case IFR_CHANGE: {
		if (ifd == nullptr || req == nullptr)
			return EINVAL;
		if (const uint32_t bits = tun_ifd_change_bits(ifd, req, &SVC_FLAG_MASKS))
			ifd_change(ifd, bits);
		return 0;
	}
	case IFR_DELETE:
		if (ifd == nullptr)
			return EINVAL;
		ifd_detach(ifd);
		free(ifd, M_DEVBUF);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// A services device of the request: its media, and the unit and family
// hooks of this file.
int sp_ifd_add_req(const char *name, uint32_t len, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	const struct ifd_req *req = arg != nullptr ? arg->req : nullptr;
	const struct ifd_attrs *a = req != nullptr ? req->attrs : nullptr;
	if (a == nullptr || a->media.ifm_porttype == 0)
		return EINVAL;
	auto *ifd = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (ifd == nullptr)
		return ENOMEM;
	if (!replica())
		ifd->ifd_devflags |= 8;
	ifd->ifd_index = req->index;
	ifd->ifd_snmp_id = req->snmp_id;
	ifd->ifd_media = a->media;
	ifd->ifd_media.ifm_pic_slot = a->pic_slot;
	const uint32_t flags = replica() ? (req->dev_flags & SVC_FLAG_MASKS.req_rep) : ((req->dev_flags & SVC_FLAG_MASKS.req) | 1);
	tun_ifd_name_flags(ifd, len, name, flags, a->media.ifm_speed != 0 ? a->media.ifm_speed : SVC_DEFAULT_SPEED);
	ifd->ifd_media.ifm_type = IFT_SERVICES;
	if (ifd->ifd_media.ifm_mtu == 0)
		ifd->ifd_media.ifm_mtu = SVC_DEFAULT_MTU;
	ifd->ifd_ifdconfig = sp_ifdconfig;
	ifd->ifd_iflconfig = services_iflconfig;
	ifd->ifd_iffconfig = services_iffconfig;
	ifd->ifd_output = sp_no_output;
	if (int e = ifd_attach(ifd)) {
		free(ifd, M_DEVBUF);
		return e;
	}
	arg->ifd = ifd;
	return 0;
}

// ---- the board's services card ----

uint16_t next_channel = 1;

int card_announce(int, uint32_t, uint32_t, uint32_t, struct ifl_t *, uint8_t) { return 0; }

int card_channel(int, uint16_t *ch)
{
	if (*ch == 0) {
		*ch = next_channel;
		next_channel = next_channel == 0xffff ? 1 : (uint16_t)(next_channel + 1);
	}
	return 0;
}

int card_invalidate(uint32_t, uint32_t) { return 0; }

const struct services_drv_apis board_card = { card_announce, card_channel, card_invalidate };

void sp_register(void *)
{
	static struct ifd_add_entry ifd_sp_add;
	tun_ifd_add_register(&ifd_sp_add, "sp-", sp_ifd_add_req);
	if (drv == nullptr)
		drv = &board_card;
}

} // namespace

SYSINIT(if_services_register, SI_SUB_PSEUDO, SI_ORDER_ANY, sp_register, nullptr);

void services_drv_register(const struct services_drv_apis *apis) { drv = apis; }
const struct services_drv_apis *services_drv_get_apis(void) { return drv; }

bool services_dev(const struct ifd_t *ifd) { return ifd != nullptr && ifd->ifd_iflconfig == services_iflconfig; }

struct services_ifl *services_unit(struct ifl_t *ifl)
{
	return ifl != nullptr && services_dev(ifl->ifl_dev) ? reinterpret_cast<struct services_ifl *>(ifl) : nullptr;
}

int services_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	if (!services_supported()) {
		if (arg != nullptr)
			arg->result = ifl;
		return 0;
	}
	const struct ifd_t *d = ifd != nullptr ? ifd : ifl != nullptr ? ifl->ifl_dev : nullptr;
	const struct ifl_req *lr = arg != nullptr ? arg->lreq : nullptr;
	log(LOG_DEBUG, "%s: %s.%d: op=%d; flags: 0x%04x, curr: 0x%04x., is_rms %d, is_ams %d\n", "services_iflconfig",
	    dev_name(d), lr != nullptr ? (int)lr->unit : ifl != nullptr ? (int)ifl->ifl_subunit : -1, op,
	    lr != nullptr ? (unsigned)lr->ifl_flags : 0, ifl != nullptr ? (unsigned)ifl->ifl_flags : 0xdeadu, 0, 0);
	if (arg != nullptr)
		arg->result = nullptr;
	if (ifl == nullptr && op != IFR_ADD)
		return EINVAL;
	// Multilink bundles belong to the multilink services driver.
	if ((ifl != nullptr && ifl->ifl_encaps == ENCAPS_MLPPP) ||
	    (lr != nullptr && lr->linkparams != nullptr && lr->linkparams_len >= 6 && lr->linkparams[5] == ENCAPS_MLPPP))
		return EOPNOTSUPP;
	switch (op) {
	case IFR_ADD:
		return ifd != nullptr && lr != nullptr ? unit_add(ifd, arg) : EINVAL;
	case IFR_CHANGE:
		return services_unit(ifl) != nullptr && lr != nullptr
		    ? unit_change(ifd != nullptr ? ifd : ifl->ifl_dev, services_unit(ifl), arg)
		    : EINVAL;
	case IFR_DELETE:
		return services_unit(ifl) != nullptr ? unit_delete(services_unit(ifl)) : EINVAL;
	default:
		if (arg != nullptr)
			arg->result = ifl;
		return 0;
	}
}

int services_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	if (services_unit(ifl) == nullptr)
		return EINVAL;
	if (af == 2)
		return in_services_iffconfig(ifl, iff, op, varg);
	if (af == 28)
		return in6_services_iffconfig(ifl, iff, op, varg);
	return EPFNOSUPPORT;
}

int services_set_l2tp_session_state(struct ifl_t *ifl, int state)
{
	struct services_ifl *u = services_unit(ifl);
	if (u == nullptr)
		return 0;
	log(LOG_DEBUG, " %s ifl_idx = %d l2tp_session_state = %d \n", "services_set_l2tp_session_state",
	    (int)ifl->ifl_index, state);
	u->svc_l2tp_state = (uint8_t)state;
	ifl_change(ifl, 0x10);
	log(LOG_DEBUG, "%s after triggering ifl change for ifl_index = %d \n", "services_set_l2tp_session_state",
	    (int)ifl->ifl_index);
	return 0;
}

int services_iff_pointchange_tlv(struct ifl_t *ifl, struct iff_t *iff, const struct if_info_item *item,
    uint32_t *changes)
{
	if (ifl == nullptr || iff == nullptr || item == nullptr || changes == nullptr)
		return EINVAL;
	const auto *t = static_cast<const if_services_tlv_rec *>(item->data);
	if (t == nullptr || item->rec_len < sizeof(*t) || !t->configs.ptr)
		return 0;
	for (uint32_t i = 0; i < t->configs.count; i++) {
		const services_config_info_rec *c = t->configs.ptr.get()[i].get();
		if (c == nullptr || c->sel != SVC_CFG_IFF_FLAGS)
			continue;
		// Only hard-down is the family's to take from here.
		const uint64_t mask = c->u.services_iff_flags.mask & SVC_IFF_HARDDOWN;
		const uint64_t want = (iff->iff_flags & ~mask) | (c->u.services_iff_flags.value & mask);
		if (want == iff->iff_flags)
			continue;
		iff->iff_flags = want;
		const struct uppp_ifl *u = uppp_ifl_of(ifl);
		const uint16_t ppp_mtu = u != nullptr ? u->ppp_mtu : 0;
		if (!(iff->iff_flags & SVC_IFF_HARDDOWN) && ppp_mtu != 0 && ppp_mtu != iff->iff_mtu &&
		    !(iff->iff_flags & SVC_IFF_MTU_SET))
			iff->iff_mtu = ppp_mtu;
		*changes |= 0x2;
	}
	return 0;
}
