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
#include "sys/net/media/if_ml.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_DEVBUF);
MALLOC_DECLARE(M_SOCKET);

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

const char *err_text(int e)
{
	switch (e) {
	case ENOENT: return "No such file or directory";
	case ENXIO: return "Device not configured";
	case ENOMEM: return "Cannot allocate memory";
	case EBUSY: return "Device busy";
	case EINVAL: return "Invalid argument";
	default: return "Unknown error";
	}
}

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

// Link-level socket addresses: length, family, two pad bytes, a 32-bit
// index, then type and name length.
constexpr uint32_t SDL_TYPE_OFF = 8, SDL_NLEN_OFF = 9;

bool lladdr_ok(const uint8_t *sa) { return sa[0] == SVC_LINK_ADDR_LEN && sa[SDL_TYPE_OFF] == SVC_LINK_ADDR_TYPE; }

// What a refusal logs: the name-length byte, or the length when the
// address ends before it (nothing past the address is read).
int lladdr_logged(const uint8_t *sa) { return sa[0] > SDL_NLEN_OFF ? sa[SDL_NLEN_OFF] : sa[0]; }

// The session's link address: the request's, or the default one.
int lladdr_alloc(struct services_ifl *u, const uint8_t *sa)
{
	auto *a = static_cast<uint8_t *>(malloc(SVC_LINK_ADDR_LEN, M_SOCKET, M_NOWAIT | M_ZERO));
	if (a == nullptr)
		return ENOMEM;
	if (sa != nullptr) {
		memcpy(a, sa, SVC_LINK_ADDR_LEN);
	} else {
		a[0] = SVC_LINK_ADDR_LEN;
		a[1] = 18;   // link-level family
		a[SDL_TYPE_OFF] = SVC_LINK_ADDR_TYPE;
	}
	u->svc_lladdr = a;
	return 0;
}

void unit_free(struct services_ifl *u)
{
	services_ifl_ppp_session_cleanup(&u->ifl);
	free(u, M_IFLOGICAL);
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const char *fn = "services_iflconfig";
	const struct ifl_req *lr = arg->lreq;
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
	if (ifl->ifl_flags & SVC_IFL_PPP_SESSION) {
		// a session starts with its link down until L2TP says otherwise
		ifl->ifl_flags = replica() ? (ifl->ifl_flags & ~IFF_LINKDOWN) | (lr->ifl_flags & IFF_LINKDOWN)
					   : ifl->ifl_flags | IFF_LINKDOWN;
		if (uppp_ifl_attach(ifl) != 0) {
			free(u, M_IFLOGICAL);
			return ENOMEM;
		}
		if (lr->lladdr != nullptr && !lladdr_ok(lr->lladdr)) {
			log(LOG_WARNING, "%s: sdl address length %d is invalid\n", ifd->ifd_name, lladdr_logged(lr->lladdr));
			unit_free(u);
			return EINVAL;
		}
		if (lladdr_alloc(u, lr->lladdr) != 0) {
			log(LOG_ERR, "%s: ifl_addr struct alloc failed for ifl-index %d\n", fn, (int)lr->index);
			unit_free(u);
			return ENOMEM;
		}
	}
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
		unit_free(u);
		return e > 0 ? e : ENOMEM;
	}
	if (ifl->ifl_flags & SVC_IFL_PPP_SESSION) {
		if (int e = services_ifl_add_handle_tlvs(ifl, arg->req)) {
			log(LOG_ERR, "%s: ifd: %s ifl %u services_ifl_add_handle_tlvs failed (err=%d)\n", fn, ifd->ifd_name,
			    lr->unit, e);
			ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
			unit_free(u);
			return e;
		}
	}
	if (ctl) {
		int e = drv->ctl_announce(IFR_ADD, ifl->ifl_index, SVC_CTL_UNIT, null_ifl_idx, ifl, ifl->ifl_encaps);
		if (e != 0) {
			ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
			unit_free(u);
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
			unit_free(u);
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
	if (lr->lladdr != nullptr && u->svc_lladdr != nullptr) {
		if (lladdr_ok(lr->lladdr))
			memcpy(u->svc_lladdr, lr->lladdr, SVC_LINK_ADDR_LEN);
		else
			log(LOG_DEBUG, "%s: Wrong sdl length %d in RTM_CHANGE\n", "services_iflconfig", lladdr_logged(lr->lladdr));
	}
	arg->result = ifl;
	// the flag changes stay, but nothing is announced on a failure
	if (int e = services_ifl_change(ifl, arg->req, lr, &bits))
		return e;
	if (u->svc_ml_flags & 0x1) {
		uint32_t f = 0;
		if (int e = uppp_ifl_change(ifl, arg->req, lr, &f)) {
			log(LOG_ERR, "%s: IFL %s.%d uppp_ifl_change failed err=%d\n", "services_iflconfig", ifd->ifd_name,
			    (int)ifl->ifl_subunit, e);
			return e;
		}
		bits |= f;
	}
	if (bits != 0)
		ifl_change(ifl, bits);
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
			log(LOG_CRIT, "%s: unable to invalidate %s.%d (%d) - %s\n", "services_iflconfig",
			    dev_name(ifl->ifl_dev), (int)ifl->ifl_subunit, err, err_text(err));
	}
	ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
	unit_free(u);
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
	auto *sd = static_cast<struct services_ifd *>(malloc(sizeof(struct services_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	struct ifd_t *ifd = sd != nullptr ? &sd->ifd : nullptr;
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
	ifd->ifd_iffinfo = services_iffinfo;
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

services_fam_config_t ml_sppp_common_iffconfig_hook;
struct services_tag_hooks services_tag_hooks;

namespace {

constexpr uint16_t PT_HA_SERVICES = 102;
constexpr uint8_t AF_RMS = 62, AF_AMS = 72;

// A port-type-102 device's family adds while its driver moves it: the
// redundant and aggregated families are refused while its marks are up;
// any other family's add marks the device switching.
bool transient_refuses(struct ifd_t *ifd, uint8_t af)
{
	struct services_ifd *sd = services_ifd_of(ifd);
	if (sd == nullptr || ifd->ifd_media.ifm_porttype != PT_HA_SERVICES)
		return false;
	if (af != AF_RMS && af != AF_AMS) {
		sd->svc_transient |= SVC_IFD_SWITCHING;
		return false;
	}
	bool refused = false;
	if (af == AF_AMS && (sd->svc_transient & SVC_IFD_MAYBE_TRANSIENT)) {
		log(LOG_DEBUG, "ifd %s may be in transient state rejecting iff config\n", ifd->ifd_name);
		refused = true;
	}
	if (sd->svc_transient & SVC_IFD_SWITCHING) {
		log(LOG_DEBUG, "ifd %s is in trasient state (switching to HA) rejecting iff config\n", ifd->ifd_name);
		refused = true;
	}
	return refused;
}

} // namespace

struct services_ifd *services_ifd_of(struct ifd_t *ifd)
{
	return services_dev(ifd) ? reinterpret_cast<struct services_ifd *>(ifd) : nullptr;
}

void services_ifd_set_transient(struct ifd_t *ifd, uint8_t marks)
{
	if (struct services_ifd *sd = services_ifd_of(ifd))
		sd->svc_transient = marks;
}
services_fam_config_t rms_iffconfig_hook, ams_iffconfig_hook;

int ml_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	struct services_ifl *u = services_unit(ifl);
	if (u == nullptr || !(ifl->ifl_flags & SVC_IFL_PPP_SESSION) || !(u->svc_ml_flags & 0x1)) {
		log(LOG_ERR, "%s: IFL %s.%d is not MLLNS link\n", "ml_services_iffconfig", dev_name(ifl != nullptr ? ifl->ifl_dev : nullptr),
		    ifl != nullptr ? (int)ifl->ifl_subunit : -1);
		return EINVAL;
	}
	return ml_sppp_common_iffconfig_hook != nullptr ? ml_sppp_common_iffconfig_hook(ifl, iff, op, varg) : EPFNOSUPPORT;
}

int services_iffconfig(struct ifd_t *, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	if (services_unit(ifl) == nullptr)
		return EINVAL;
	if (op == IFR_ADD && transient_refuses(ifl->ifl_dev, af))
		return EINVAL;
	services_fam_config_t fn = nullptr;
	switch (af) {
	case 2: return in_services_iffconfig(ifl, iff, op, varg);
	case 28: return in6_services_iffconfig(ifl, iff, op, varg);
	case 37: fn = services_tag_hooks.tag_iffconfig; break;
	case 43: return ml_services_iffconfig(ifl, iff, op, varg);
	case 62: fn = rms_iffconfig_hook; break;
	case 72: fn = ams_iffconfig_hook; break;
	default: return EPFNOSUPPORT;
	}
	// a family whose code or driver is not here is refused, not run
	return fn != nullptr ? fn(ifl, iff, op, varg) : EPFNOSUPPORT;
}

// Only the MPLS family has information items of its own here.
int services_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	if (iff != nullptr && iff->iff_af == 37 && services_tag_hooks.tag_iffinfo != nullptr)
		return services_tag_hooks.tag_iffinfo(op, iff, b);
	return 0;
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

void services_ifl_ppp_session_cleanup(struct ifl_t *ifl)
{
	struct services_ifl *u = services_unit(ifl);
	if (ifl == nullptr || !(ifl->ifl_flags & SVC_IFL_PPP_SESSION))
		return;
	// the PPP part takes its timers, options and records with it
	uppp_ifl_detach(ifl);
	if (u != nullptr && u->svc_lladdr != nullptr) {
		free(u->svc_lladdr, M_SOCKET);
		u->svc_lladdr = nullptr;
	}
}

namespace {

const services_config_info_rec *config_at(const if_services_tlv_rec *t, uint32_t i)
{
	return t->configs.ptr.get()[i].get();
}

const if_services_tlv_rec *services_tlv(const struct if_info_item *item)
{
	if (item == nullptr || (item->type & 0xffffff) != IFTLV_TYPE_SERVICES_T)
		return nullptr;
	const auto *t = static_cast<const if_services_tlv_rec *>(item->data);
	return t != nullptr && item->rec_len >= sizeof(*t) && t->configs.ptr ? t : nullptr;
}

void apply_magic(struct services_ifl *u, const services_ifl_magic_rec &m)
{
	u->svc_local_magic = m.local_mnum;
	u->svc_peer_magic = m.peer_magic;
	u->svc_echo_interval = m.echo_interval;
	u->svc_echo_retries = (uint8_t)m.echo_retries;
	u->svc_distka_flags = m.pfe_distka_flags;
	u->svc_ppp_mtu = m.ppp_mtu;
	u->svc_session_flags |= SVC_SF_EXTRA;
	log(LOG_DEBUG,
	    "%s: IFTLV_SERVICES_IFL_MAGIC: local mnum:0x%x peer magic: 0x%x echo interval:%d echo retries: %d pfe distka "
	    "flags: 0x%x ppp_mtu = %d\n",
	    "services_ifl_change_tlvs", m.local_mnum, m.peer_magic, (int)m.echo_interval, (int)m.echo_retries,
	    (unsigned)m.pfe_distka_flags, (int)m.ppp_mtu);
}

bool bundle_joined(const struct uppp_ifl *p) { return p != nullptr && (p->pp_lflags & PP_BUNDLED) != 0; }

int apply_l2tp(struct services_ifl *u, const services_ifl_l2tp_info_rec &l)
{
	struct ifl_t *ifl = &u->ifl;
	u->svc_l2tp.session_id = l.session_id;
	u->svc_l2tp.tunnel_id = l.tunnel_id;
	u->svc_l2tp.local_addr = l.src_addr;
	u->svc_l2tp.remote_addr = l.dst_addr;
	u->svc_l2tp.local_port = l.src_port;
	u->svc_l2tp.remote_port = l.dst_port;
	u->svc_l2tp.rtb_index = l.table_index;
	u->svc_l2tp_state = l.link_up;
	u->svc_session_flags = (uint8_t)((u->svc_session_flags & ~SVC_SF_L2TP_FLAG) | (l.attr12 ? SVC_SF_L2TP_FLAG : 0));
	int e = 0;
	struct uppp_ifl *p = uppp_ifl_of(ifl);
	if (l.link_up != 0) {
		u->svc_linkstate_flags &= (uint16_t)~0x2;
		const bool was_down = (ifl->ifl_flags & IFF_LINKDOWN) != 0;
		ifl->ifl_flags &= ~IFF_LINKDOWN;
		log(LOG_DEBUG, "IFTLV_L2TP_INFO: LINKDOWN CLEARED\n");
		if (was_down)
			ifl_change(ifl, 0x1);
		if (bundle_joined(p)) {
			uppp_linkstate_op(ifl, 0);
		} else if (p != nullptr && p->bundle_ref != nullptr) {
			const int r = uppp_link_op(ifl, 1);
			if ((r == 0 || r == 2 || r == 6) && bundle_joined(p))
				uppp_linkstate_op(ifl, 0);
		}
	} else {
		ifl->ifl_flags |= IFF_LINKDOWN;
		log(LOG_DEBUG, "IFTLV_L2TP_INFO: LINKDOWN SET\n");
		if (bundle_joined(p))
			e = uppp_link_op(ifl, 3);
	}
	if (l.attr13 != 0)
		u->svc_session_flags |= (uint8_t)(l.attr13 | SVC_SF_EXTRA);
	return e;
}

int apply_mlppp(struct services_ifl *u, const services_ifl_mlppp_info_rec &ml, uint32_t *changes)
{
	struct ifl_t *ifl = &u->ifl;
	struct uppp_ifl *p = uppp_ifl_of(ifl);
	log(LOG_DEBUG, "%s: %s.%d MLPPP_INFO rem_mrru=%d loc_mrru=%d sseq=%d\n", "services_ifl_change_tlvs",
	    dev_name(ifl->ifl_dev), (int)ifl->ifl_subunit, (int)ml.rem_mrru, (int)ml.loc_mrru, (int)ml.sseq);
	if (p == nullptr)
		return 0;
	p->remote_mrru = ml.rem_mrru;
	p->local_mrru = ml.loc_mrru;
	p->ml_sseq = ml.sseq;
	int e = 0;
	if (p->bundle_ref != nullptr && bundle_joined(p) && ml.rem_mrru != 0) {
		for (struct ifl_t *b = ifl_findnext(p->bundle_ref, nullptr); b != nullptr; b = ifl_findnext(p->bundle_ref, b)) {
			if (!is_mlppp_bundle_ifl(b))
				continue;
			e = mlppp_set_remote_mrru(b, ml.rem_mrru);
			if (struct uppp_ifl *bp = uppp_ifl_of(b)) {
				bp->local_mrru = ml.loc_mrru;
				bp->ml_sseq = ml.sseq;
			}
			break;
		}
	}
	if (e == 0)
		*changes |= 0x10;
	return e;
}

} // namespace

int services_ifl_change_tlvs(struct ifl_t *ifl, const struct if_info_item *item, uint32_t *changes)
{
	struct services_ifl *u = services_unit(ifl);
	const if_services_tlv_rec *t = services_tlv(item);
	if (u == nullptr || t == nullptr || changes == nullptr)
		return EINVAL;
	uint32_t c = *changes;
	int e = 0;
	for (uint32_t i = 0; i < t->configs.count && e == 0; i++) {
		const services_config_info_rec *cfg = config_at(t, i);
		if (cfg == nullptr) {
			log(LOG_DEBUG, "%s: null config tlv received in IFTLV_TYPE_SERVICES_T tlv (%s.%u).\n",
			    "services_ifl_change_tlvs", dev_name(ifl->ifl_dev), ifl->ifl_subunit);
			continue;
		}
		const bool session = (ifl->ifl_flags & SVC_IFL_PPP_SESSION) != 0;
		switch (cfg->sel) {
		case IFTLV_SERVICES_IFL_MAGIC:
			apply_magic(u, cfg->u.services_ifl_magic);
			break;
		case IFTLV_L2TP_INFO:
			if (!session) {
				log(LOG_ERR, "%s: L2TP_INFO not valid for %s.%d \n", "services_ifl_change_tlvs",
				    dev_name(ifl->ifl_dev), (int)ifl->ifl_subunit);
				break;
			}
			e = apply_l2tp(u, cfg->u.services_ifl_l2tp_info);
			break;
		case IFTLV_SERVICES_IFL_MLPPP_INFO:
			if (!session) {
				log(LOG_ERR, "%s: MLPPP_INFO not valid for %s.%d \n", "services_ifl_change_tlvs",
				    dev_name(ifl->ifl_dev), (int)ifl->ifl_subunit);
				break;
			}
			e = apply_mlppp(u, cfg->u.services_ifl_mlppp_info, &c);
			break;
		default:
			break;
		}
	}
	*changes = c;
	return e;
}

int services_change_tlvs(struct ifl_t *ifl, uint32_t skip, uint32_t count, const struct if_info_item *items,
    uint32_t *changes)
{
	if (ifl == nullptr)
		return EINVAL;
	if (count == 0) {
		log(LOG_ERR, "%s: bad iflm type (%s.%u)\n", "services_change_tlvs", dev_name(ifl->ifl_dev), ifl->ifl_subunit);
		return EINVAL;
	}
	for (uint32_t i = skip; i < count; i++) {
		if ((items[i].type & 0xffffff) != IFTLV_TYPE_SERVICES_T)
			continue;
		if (int e = services_ifl_change_tlvs(ifl, &items[i], changes))
			return e;
	}
	return 0;
}

namespace {

bool has_services_items(const struct ifd_req *req)
{
	for (uint32_t i = 0; req != nullptr && req->items != nullptr && i < req->nitems; i++)
		if ((req->items[i].type & 0xffffff) == IFTLV_TYPE_SERVICES_T)
			return true;
	return false;
}

} // namespace

int services_ifl_add_handle_tlvs(struct ifl_t *ifl, const struct ifd_req *req)
{
	if (req == nullptr || req->items == nullptr) {
		if (ifl != nullptr)
			log(LOG_ERR, "%s: NULL ifl message opaque data for %s.%d\n", "services_ifl_add_handle_tlvs",
			    dev_name(ifl->ifl_dev), (int)ifl->ifl_subunit);
		return 0;
	}
	if (!has_services_items(req))
		return 0;
	uint32_t changes = 0;
	return services_change_tlvs(ifl, 0, req->nitems, req->items, &changes);
}

int services_ifl_change(struct ifl_t *ifl, const struct ifd_req *req, const struct ifl_req *lr, uint32_t *changes)
{
	// A request with no opaque part at all; an empty list is no error.
	if (req == nullptr) {
		log(LOG_ERR, "%s: NULL ifl message opaque data for %s.%d\n", "services_ifl_change",
		    dev_name(ifl->ifl_dev), (int)ifl->ifl_subunit);
		return EINVAL;
	}
	if (!has_services_items(req))
		return 0;
	if (!replica() && (lr == nullptr || !(lr->flags & IFLR_F_POINTCHANGE)))
		return 0;
	return services_change_tlvs(ifl, 0, req->nitems, req->items, changes);
}

int services_ifl_pointchange_tlv(struct ifl_t *ifl, const struct if_info_item *item, uint32_t *changes)
{
	if (ifl == nullptr || changes == nullptr)
		return EINVAL;
	const int e = services_ifl_change_tlvs(ifl, item, changes);
	// the engines hear of the unit again whatever the item changed
	ifl_change(ifl, 0x10);
	return e;
}

int services_iff_change_tlvs(struct ifl_t *ifl, struct iff_t *iff, const struct if_info_item *item,
    uint32_t *changes)
{
	if (ifl == nullptr || iff == nullptr || item == nullptr || changes == nullptr)
		return EINVAL;
	const if_services_tlv_rec *t = services_tlv(item);
	if (t == nullptr)
		return 0;
	const struct services_ifl *u = services_unit(ifl);
	for (uint32_t i = 0; i < t->configs.count; i++) {
		const services_config_info_rec *c = config_at(t, i);
		if (c == nullptr || c->sel != SVC_CFG_IFF_FLAGS)
			continue;
		// Only hard-down is the family's to take from here.
		const uint64_t mask = c->u.services_iff_flags.mask & SVC_IFF_HARDDOWN;
		const uint64_t want = (iff->iff_flags & ~mask) | (c->u.services_iff_flags.value & mask);
		if (want == iff->iff_flags)
			continue;
		iff->iff_flags = want;
		const uint16_t ppp_mtu = u != nullptr ? u->svc_ppp_mtu : 0;
		if (!(iff->iff_flags & SVC_IFF_HARDDOWN) && ppp_mtu != 0 && ppp_mtu != iff->iff_mtu &&
		    !(iff->iff_flags & SVC_IFF_MTU_SET))
			iff->iff_mtu = ppp_mtu;
		*changes |= 0x2;
		if (iff->iff_af == 28 && !replica()) {
			log(LOG_INFO, "%s:%d rewrite information sent for v6 ", "services_iff_change_tlvs", __LINE__);
			(void)ipv6_services_resend_rewrite_information(nullptr, iff);
		}
	}
	return 0;
}

int services_iff_pointchange_tlv(struct ifl_t *ifl, struct iff_t *iff, const struct if_info_item *item,
    uint32_t *changes)
{
	return services_iff_change_tlvs(ifl, iff, item, changes);
}
