// Pseudo-service devices: the device, its transport unit (a tunnel unit
// with cookies carrying the circuit's cross-connect family) and the
// hand-off of service units and their families to the Ethernet media.
#include "sys/net/tunnel/if_ps.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_tunsubr.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"

MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFFAMILY);
MALLOC_DECLARE(M_DEVBUF);

int debug_ps;

namespace {

constexpr uint16_t PS_PORTTYPE = 13;
constexpr uint8_t PS_MEDIA = 90;
constexpr uint8_t PS_ENC_CCC = 39, PS_ENC_CCC_VLAN = 27, PS_ENC_ETHER = 14, PS_ENC_ETHER_ALT = 63;
constexpr uint8_t AF_INET_PS = 2, AF_INET6_PS = 28, AF_CCC_PS = 40, AF_PPPOE_PS = 69;
constexpr uint32_t PS_MASK = 0xf99fad86, PS_MASK_REP = 0xf9ffbd8f;
constexpr uint32_t PS_COOKIES_HERE = 0x4000;
constexpr uint64_t IFFF_MTU_CFG = 0x800;
constexpr uint32_t PS_MTU_UNLIMITED = 0xffffffffu;

// A pseudo-service device: its own address and the cookie index of its
// card.
struct ps_dev {
	struct ifd_t ifd;
	uint8_t ps_sdl[18];
	uint16_t ps_pfe_index;
};

bool rep() { return qzv_kernel_caps[QZV_CAP_ISREP0] != 0; }
uint32_t req_mask() { return rep() ? PS_MASK_REP : PS_MASK; }
const char *dname(const struct ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_name : "unknown"; }
const char *uname(const struct ifl_t *ifl) { return ifl != nullptr ? dname(ifl->ifl_dev) : "unknown"; }
int unum(const struct ifl_t *ifl) { return ifl != nullptr ? (int)ifl->ifl_subunit : -1; }

bool encaps_transport(uint8_t e) { return e == PS_ENC_CCC || e == PS_ENC_CCC_VLAN; }

// The encapsulation the request's link information names; false without.
bool req_encaps(const struct ifl_req *lr, uint8_t *e)
{
	if (lr == nullptr || lr->linkparams == nullptr || lr->linkparams_len < 6 || lr->linkparams[5] == 0)
		return false;
	*e = lr->linkparams[5];
	return true;
}

// The transport unit's link address, kept when it fits.
void keep_linkaddr(struct ps_ifl *u, const uint8_t *la)
{
	if (la == nullptr || la[0] == 0 || la[0] > sizeof(u->ps_linkaddr))
		return;
	memcpy(u->ps_linkaddr, la, la[0]);
	if (debug_ps)
		log(LOG_DEBUG, "%s: : ps ifl addr update \n", "if_ps_l2_iflconfig");
}

int transport_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	uint8_t e = 0;
	if (!req_encaps(lr, &e)) {
		log(LOG_ERR, "%s: : ps ifl with no link info \n", "if_ps_l2_iflconfig");
		return EINVAL;
	}
	auto *u = static_cast<struct ps_ifl *>(malloc(sizeof(struct ps_ifl), M_IFLOGICAL, M_NOWAIT | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	struct ifl_t *ifl = &u->ifl;
	tun_ifl_identity(ifl, ifd, lr);
	ifl->ifl_linktype = IFL_LT_PS;
	ifl->ifl_encaps = e;
	ifl->ifl_flags = lr->ifl_flags;
	keep_linkaddr(u, lr->lladdr);
	const uint32_t mtu = tun_req_mtu(lr);
	u->ps_cfg_mtu = mtu != 0 ? mtu : PS_MTU_DEFAULT;
	if (debug_ps)
		log(LOG_DEBUG, "%s: ifl %s.%d mtu retrieved %d  !!", "if_ps_l2_iflconfig", dname(ifd), unum(ifl),
		    (int)u->ps_cfg_mtu);
	u->tun.iftun_ifl = ifl;
	if (rep())
		if_tunnel_set_cookies_from_info(ifl);
	else
		ifl->ifl_flags |= PS_COOKIES_HERE;
	auto *d = reinterpret_cast<struct ps_dev *>(ifd);
	if (int err = if_tunnel_cookie_get(&u->tun, d->ps_pfe_index); err != 0) {
		log(LOG_ERR, "%s: : ps ifl tunnel cookie get failed \n", "if_ps_l2_iflconfig");
		free(u, M_IFLOGICAL);
		return err > 0 ? err : ENOMEM;
	}
	if (int err = ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0); err != 0) {
		log(LOG_ERR, "%s: : ps ifl attach failed \n", "if_ps_l2_iflconfig");
		tun_cookies_back(ifl, &u->tun);
		free(u, M_IFLOGICAL);
		return err > 0 ? err : ENOMEM;
	}
	arg->result = ifl;
	return 0;
}

int transport_change(struct ps_ifl *u, const struct ifl_req *lr)
{
	struct ifl_t *ifl = &u->ifl;
	uint32_t bits = 0;
	if (lr->lladdr != nullptr && lr->lladdr[0] != 0 &&
	    (lr->lladdr[0] > sizeof(u->ps_linkaddr) || memcmp(lr->lladdr, u->ps_linkaddr, lr->lladdr[0]) != 0) &&
	    debug_ps)
		log(LOG_DEBUG, "%s: ifl %s.%d unexpected addr change \n", "if_ps_l2_iflconfig", uname(ifl), unum(ifl));
	const uint32_t mtu = tun_req_mtu(lr);
	const uint32_t cfg = mtu != 0 ? mtu : ifl->ifl_dev->ifd_media.ifm_mtu;
	if (cfg != u->ps_cfg_mtu) {
		u->ps_cfg_mtu = cfg;
		bits |= 0x8;
	}
	const uint32_t m = req_mask();
	if ((lr->ifl_flags & m) != (ifl->ifl_flags & m)) {
		ifl->ifl_flags = (lr->ifl_flags & m) | (ifl->ifl_flags & ~m);
		bits |= 0x1;
	}
	if (lr->snmp_id != 0 && lr->snmp_id != ifl->ifl_snmp_id) {
		ifl->ifl_snmp_id = lr->snmp_id;
		bits |= 0x20;
	}
	if (bits != 0)
		ifl_change(ifl, bits);
	return 0;
}

// The family MTU of a cross-connect family on a transport unit.
uint32_t ps_iff_config_mtu(struct ps_ifl *u, struct iff_t *f, uint32_t requested)
{
	uint32_t mtu;
	if (f->iff_flags & IFFF_MTU_CFG)
		mtu = requested;
	else if (u->ps_cfg_mtu == PS_MTU_UNLIMITED)
		mtu = PS_MTU_UNLIMITED;
	else
		mtu = u->ps_cfg_mtu - ps_iff_l2hdr_len(&u->ifl, f, f->iff_af, f->iff_flags);
	log(LOG_DEBUG, "%s: ifl %s.%d new mtu %d old mtu %d \n", "ps_iff_config_mtu", uname(&u->ifl), unum(&u->ifl),
	    (int)mtu, (int)f->iff_mtu);
	return mtu;
}

int transport_family(struct ps_ifl *u, struct iff_t *iff, int op, struct iff_config_arg *arg)
{
	struct ifl_t *ifl = &u->ifl;
	const struct iff_req *fr = arg->freq;
	const auto *filters = static_cast<const struct iffilter_rec *>(arg->arg);
	switch (op) {
	case IFR_ADD: {
		const uint8_t af = fr->af;
		if (iff_find(ifl, af) != nullptr) {
			log(LOG_ERR, "%s:  iff already around for %s family %d \n", "if_pfe_ps_generic_iffconfig", uname(ifl),
			    (int)af);
			return EISCONN;
		}
		if (af != AF_CCC_PS) {
			log(LOG_ERR, "%s:  for %s non CCC family %d not handled \n", "if_pfe_ps_generic_iffconfig", uname(ifl),
			    (int)af);
			return 0;
		}
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_flags = iff_flags_settable(fr->iff_flags);
		f->iff_af = AF_CCC_PS;
		f->iff_rtbid = fr->rtbid;
		f->iff_procs = lt_ccc_hooks.ether_procs;
		int changed = 0;
		if (int e = iff_copy_filter_rec(f, filters, &changed); e != 0) {
			log(LOG_ERR, "%s:  filter copy failed for %s  \n", "if_pfe_ps_generic_iffconfig", uname(ifl));
			free(f, M_IFFAMILY);
			return e;
		}
		// the cross-connect's next hops live in its Ethernet part
		if (int e = lt_iff_is_ccc_ether(f) ? lt_ccc_hooks.part_attach(f) : EPROTONOSUPPORT; e != 0) {
			iff_free_filter(f);
			free(f, M_IFFAMILY);
			return e;
		}
		f->iff_mtu = ps_iff_config_mtu(u, f, fr->mtu);
		if (debug_ps)
			log(LOG_DEBUG, "%s:  ifl %s.%d op %d mtu set to %d \n", "if_pfe_ps_generic_iffconfig", uname(ifl),
			    unum(ifl), op, (int)f->iff_mtu);
		if (int e = iff_attach(ifl, f); e != 0) {
			log(LOG_ERR, "%s:  iff attach failed for %s  \n", "if_pfe_ps_generic_iffconfig", uname(ifl));
			lt_ccc_hooks.part_release(f);
			iff_free_filter(f);
			free(f, M_IFFAMILY);
			return e;
		}
		arg->result = f;
		return 0;
	}
	case IFR_CHANGE: {
		int changed = 0;
		if (int e = iff_copy_filter_rec(iff, filters, &changed); e != 0) {
			log(LOG_ERR, "%s:  ifl %s.%d family %d filter copy returned err %d \n", "if_pfe_ps_generic_iffconfig",
			    uname(ifl), unum(ifl), (int)iff->iff_af, e);
			return e;
		}
		const uint64_t nf = iff_flags_settable(fr->iff_flags) | iff_flags_kept(iff->iff_flags);
		if (nf != iff->iff_flags) {
			iff->iff_flags = nf;
			changed = 1;
		}
		if (changed)
			iff_change(iff);
		arg->result = iff;
		return 0;
	}
	case IFR_DELETE:
		if (iff->iff_af != AF_CCC_PS) {
			log(LOG_ERR, "%s:  delete for %s.%d non inet family %d not handled \n", "if_pfe_ps_generic_iffconfig",
			    uname(ifl), unum(ifl), (int)iff->iff_af);
			return 0;
		}
		if (debug_ps)
			log(LOG_DEBUG, "%s:  detaching ccc %s  family %d iff ptr %p \n", "if_pfe_ps_generic_iffconfig",
			    uname(ifl), (int)iff->iff_af, (void *)iff);
		rnh_iff_own_nh_release(iff);
		if (lt_iff_is_ccc_ether(iff))
			lt_ccc_hooks.part_release(iff);
		iff_remove(iff);
		iff_detach(iff);
		iff_free_filter(iff);
		free(iff, M_IFFAMILY);
		arg->result = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

bool family_of_service(uint8_t af) { return af == AF_INET_PS || af == AF_INET6_PS || af == AF_PPPOE_PS; }

int service_family(struct ifd_t *ifd, struct iff_t *iff, int op, struct iff_config_arg *arg)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg->ifl;
	const uint8_t af = iff != nullptr ? iff->iff_af : arg->freq->af;
	switch (op) {
	case IFR_ADD:
		if (!family_of_service(af)) {
			log(LOG_ERR, "%s:  for %s family %d not handled \n", "if_pfe_ps_generic_iffconfig", uname(ifl), (int)af);
			return 0;
		}
		if (int e = ether_iffconfig(ifd, iff, op, arg); e != 0) {
			log(LOG_ERR, "%s: ether iff attach failed for %s  err %d \n", "if_pfe_ps_generic_iffconfig", uname(ifl),
			    e);
			return e;
		}
		return 0;
	case IFR_CHANGE:
		return ether_iffconfig(ifd, iff, op, arg);
	case IFR_DELETE:
		if (!family_of_service(af)) {
			log(LOG_ERR, "%s:  delete for %s family %d not handled \n", "if_pfe_ps_generic_iffconfig", uname(ifl),
			    (int)af);
			return 0;
		}
		if (debug_ps)
			log(LOG_DEBUG, "%s:  detaching inet %s  family %d iff ptr %p \n", "if_pfe_ps_generic_iffconfig",
			    uname(ifl), (int)af, (void *)iff);
		if (int e = ether_iffconfig(ifd, iff, op, arg); e != 0) {
			log(LOG_ERR, "%s:  ps ether iff removal failed for %s  err %d \n", "if_pfe_ps_generic_iffconfig",
			    uname(ifl), e);
			return e;
		}
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

} // namespace

struct ps_ifl *ps_transport_of(struct ifl_t *ifl)
{
	return ifl != nullptr && ifl_is_ps_transport(ifl) && ifl->ifl_linktype == IFL_LT_PS
		       ? reinterpret_cast<struct ps_ifl *>(ifl)
		       : nullptr;
}

struct if_tunnel_data *ps_tunnel_data(struct ifl_t *ifl)
{
	if (struct ps_ifl *u = ps_transport_of(ifl))
		return &u->tun;
	// a service unit's frames go to the circuit of unit 0
	if (ifl != nullptr && ifl_is_ps_service(ifl))
		if (struct ps_ifl *t = ps_transport_of(ifl_find(ifl->ifl_dev, 0)))
			return &t->tun;
	return nullptr;
}

int ps_ifl_l2hdr_compute(struct ifl_t *ifl, uint8_t *out, const uint8_t *data, uint32_t len)
{
	const struct if_tunnel_data *t = ps_tunnel_data(ifl);
	be16enc(out, t != nullptr ? t->iftun_encap_cookie : 0);
	out[2] = 0x80;
	out[3] = 0x05;
	if (data != nullptr && len != 0)
		memcpy(out + 4, data, len);
	return (int)(4 + (data != nullptr ? len : 0));
}

uint32_t ps_iff_l2hdr_len(struct ifl_t *ifl, struct iff_t *, uint8_t, uint64_t)
{
	if (ifl == nullptr || ifl->ifl_encaps != PS_ENC_ETHER)
		return 0;
	if (ifl->ifl_linktype == IFL_LT_PS)
		return 14;
	if (ifl->ifl_linktype != IFL_LT_PS_VLAN)
		return 0;
	if (ifl->ifl_vtag == nullptr) {
		if (debug_ps)
			log(LOG_ERR, "%s ps tagged ifl %s.%d had no address \n", "ps_iff_l2hdr_len", uname(ifl), unum(ifl));
		return 0;
	}
	const auto *v = reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag);
	return be16dec(v->tag_count) == 2 ? 22 : 18;
}

int if_ps_l2_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	if (op < IFR_ADD || op > IFR_GET)
		return EOPNOTSUPP;
	if (op == IFR_DELETE) {
		struct ps_ifl *u = ps_transport_of(ifl);
		if (u == nullptr)
			return EINVAL;
		if (ifl->ifl_family != nullptr) {
			log(LOG_ERR, "%s: ifl delete l2 handle not allowed since fam still around \n", "if_ps_l2_iflconfig");
			return EISCONN;
		}
		if_tunnel_cookie_free(&u->tun);
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(u, M_IFLOGICAL);
		return 0;
	}
	if (arg == nullptr || arg->lreq == nullptr) {
		log(LOG_ERR, "%s: : ps ifl reqinfo null \n", "if_ps_l2_iflconfig");
		return EINVAL;
	}
	switch (op) {
	case IFR_GET:
		return 0;
	case IFR_ADD:
		if (ifd == nullptr)
			return EINVAL;
		return transport_add(ifd, arg);
	default: {
		struct ps_ifl *u = ps_transport_of(ifl);
		return u != nullptr ? transport_change(u, arg->lreq) : EINVAL;
	}
	}
}

int if_ps_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *varg)
{
	auto *arg = static_cast<struct ifl_config_arg *>(varg);
	const struct ifl_req *lr = arg != nullptr ? arg->lreq : nullptr;
	const int unit = ifl != nullptr ? (int)ifl->ifl_subunit : lr != nullptr ? (int)lr->unit : 0;
	// a unit that exists is changed and deleted by the kind it was made
	// as, whatever encapsulation the request names: the other kind's
	// routine would take its record for one of its own
	if (ifl != nullptr && op != IFR_ADD)
		return ps_transport_of(ifl) != nullptr ? if_ps_l2_iflconfig(ifd, ifl, op, varg)
						       : ether_iflconfig(ifd, ifl, op, varg);
	uint8_t e = 0;
	if (req_encaps(lr, &e)) {
		if (encaps_transport(e))
			return if_ps_l2_iflconfig(ifd, ifl, op, varg);
		if (e == PS_ENC_ETHER || e == PS_ENC_ETHER_ALT)
			return ether_iflconfig(ifd, ifl, op, varg);
	} else {
		log(LOG_DEBUG, "%s: : ps ifl %s.%d op %d with no encaps \n", "if_ps_iflconfig", dname(ifd), unit, op);
	}
	if (unit != 0) {
		if (debug_ps)
			log(LOG_ERR, "%s: : ps ifl %s.%d encaps %d treat as ether \n", "if_ps_iflconfig", dname(ifd), unit, (int)e);
		return ether_iflconfig(ifd, ifl, op, varg);
	}
	if (debug_ps)
		log(LOG_ERR, "%s: : ps ifl %s.%d encaps %d treat as transport \n", "if_ps_iflconfig", dname(ifd), unit, (int)e);
	return if_ps_l2_iflconfig(ifd, ifl, op, varg);
}

int if_pfe_ps_generic_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	if (debug_ps)
		log(LOG_DEBUG, "%s: Entrylog ifl %s.%d op %d \n", "if_pfe_ps_generic_iffconfig", uname(ifl), unum(ifl), op);
	if (arg == nullptr || (arg->freq == nullptr && op != IFR_DELETE) || ifl == nullptr) {
		log(LOG_ERR, "%s: null info handle; bail ifl %s \n", "if_pfe_ps_generic_iffconfig", uname(ifl));
		return 0;
	}
	if (op < IFR_ADD || op > IFR_DELETE)
		return EOPNOTSUPP;
	if (struct ps_ifl *u = ps_transport_of(ifl)) {
		if (arg->result != nullptr && debug_ps)
			log(LOG_DEBUG, "%s: ifl %s.%d op %d needed to null ret_iff \n", "if_pfe_ps_generic_iffconfig",
			    uname(ifl), unum(ifl), op);
		arg->result = nullptr;
		return transport_family(u, iff, op, arg);
	}
	if (op == IFR_ADD && iff_find(ifl, arg->freq->af) != nullptr) {
		log(LOG_ERR, "%s:  iff already around for %s family %d \n", "if_pfe_ps_generic_iffconfig", uname(ifl),
		    (int)arg->freq->af);
		return EISCONN;
	}
	return service_family(ifd, iff, op, arg);
}

int if_ps_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr) {
		log(LOG_ERR, "%s No IFL found for iff \n", "if_ps_iffinfo");
		return 0;
	}
	if (ifl_is_ps_service(ifl) || ifl_is_demux(ifl))
		(void)ether_iffinfo(op, iff, b);
	return 0;
}

int if_ps_iflitems(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	// a transport unit's cookie indexes, which a replica takes for its own
	struct ps_ifl *u = ps_transport_of(ifl);
	if (op == IFR_DELETE || u == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	if (int e = tun_iflitems(op, ifl, b); e != 0)
		return e;
	struct if_obj_entry e[2] = {};
	const uint32_t n = if_tunnel_iflinfo(nullptr, ifl, e, 0);
	return tun_obj_index_item(b, e, n);
}

namespace {

// A device add: its address from the request's link address.
int ps_ifd_add(const char *name, uint32_t namelen, void *varg)
{
	auto *arg = static_cast<struct ifd_add_arg *>(varg);
	const struct ifd_req *req = arg != nullptr ? arg->req : nullptr;
	const struct ifd_attrs *a = req != nullptr ? req->attrs : nullptr;
	if (a == nullptr || a->lladdr == nullptr || a->lladdr[0] < 12 || namelen == 0 || namelen >= IFD_NAMELEN)
		return EINVAL;
	const uint8_t *la = a->lladdr;
	const uint32_t at = 12u + la[9];
	if (la[10] != 6 || at + 6 > la[0])
		return EINVAL;
	auto *d = static_cast<struct ps_dev *>(malloc(sizeof(struct ps_dev), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (d == nullptr)
		return ENOMEM;
	struct ifd_t *ifd = &d->ifd;
	memcpy(ifd->ifd_name, name, namelen);
	ifd->ifd_index = req->index;
	ifd->ifd_snmp_id = req->snmp_id;
	ifd->ifd_media = a->media;
	ifd->ifd_media.ifm_porttype = PS_PORTTYPE;
	ifd->ifd_media.ifm_type = PS_MEDIA;
	ifd->ifd_media.ifm_link = PS_MEDIA;
	ifd->ifd_media.ifm_pic_slot = a->pic_slot;
	ifd->ifd_media.ifm_addrlen = 6;
	if (ifd->ifd_media.ifm_mtu == 0)
		ifd->ifd_media.ifm_mtu = a->mtu != 0 ? a->mtu : PS_MTU_DEFAULT;
	ifd->ifd_devflags = 3;
	ifd->ifd_flags = req->dev_flags;
	d->ps_sdl[0] = 18;
	d->ps_sdl[1] = 18;
	d->ps_sdl[10] = 6;
	memcpy(d->ps_sdl + 12, la + at, 6);
	ifd->ifd_addr = ifd->ifd_hwaddr = d->ps_sdl;
	ifd->ifd_iflconfig = if_ps_iflconfig;
	ifd->ifd_iffconfig = if_pfe_ps_generic_iffconfig;
	ifd->ifd_iffinfo = if_ps_iffinfo;
	ifd->ifd_iflitems = if_ps_iflitems;
	int err = if_tunnel_cookie_init(ifd, &d->ps_pfe_index);
	if (err == 0)
		err = ifd_attach(ifd);
	if (err != 0) {
		if (d->ps_pfe_index != 0)
			if_tunnel_cookie_release(ifd->ifd_media.ifm_fpc_slot, ifd->ifd_media.ifm_pic_slot, d->ps_pfe_index);
		free(d, M_DEVBUF);
		return err;
	}
	arg->ifd = ifd;
	return 0;
}

struct ifd_add_entry ifd_ps_add;

void ps_sysinit(void *)
{
	strlcpy(ifd_ps_add.name, "ps", sizeof(ifd_ps_add.name));
	ifd_ps_add.add = ps_ifd_add;
	ifd_add_register(&ifd_ps_add);
}

} // namespace

SYSINIT(if_ps, SI_SUB_DRIVERS, SI_ORDER_ANY, ps_sysinit, nullptr);
SYSCTL_DECL(_debug);
SYSCTL_INT(_debug, OID_AUTO, debug_ps, CTLFLAG_RW, &debug_ps, 0, "Pseudo-service interface tracing");
