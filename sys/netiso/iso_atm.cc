// The ISO family on point-to-point ATM units: its MTU under the circuit's
// header and the LLC (the 4482 rule), the output that puts the up unit's
// circuit header and the encapsulation's ISO header in front of a PDU, the
// unit's link address for ES-IS (the circuit header and the LLC, which a
// received PDU still carries), and the PPP encapsulations' user-space PPP
// steps. ATM units name no neighbour next hop: their routes use the
// family's local ones.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_atm.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/iso_media.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint32_t IFD_DOWN_BITS = 0x1 | 0x2 | 0x8, IFL_DOWN_BITS = 0x1 | 0x2;
constexpr uint32_t ATM_IFL_MULTIPOINT = 0x40;
constexpr uint32_t IFD_F_PPP_MRU = 0x10;   // the device takes the negotiated MRU
constexpr uint64_t IFF_F_EXPLICIT_MTU = 0x800;
constexpr uint32_t IFD_CHG_MTU = 0x4;
constexpr uint32_t BIG_DEV_MTU = 4482, BIG_FAM_MTU = 4470;
constexpr uint32_t VC_HDR_MAX = 16;
constexpr uint8_t SDL_AF_SNPA = 13;

const uint8_t llc_iso_header[] = { 0xfe, 0xfe, 0x03 };
const uint8_t ppp_vcmux_iso_header[] = { 0x00, 0x23 };
const uint8_t ppp_llc_iso_header[] = { 0xfe, 0xfe, 0x03, 0xcf, 0x00, 0x23 };

struct tail { const uint8_t *b; uint32_t len; };

// The encapsulation's ISO header behind the circuit's.
tail tail_of(const struct ifl_t *ifl)
{
	switch (ifl->ifl_encaps) {
	case ATM_ENCAPS_PPP_VCMUX:
		return { ppp_vcmux_iso_header, sizeof(ppp_vcmux_iso_header) };
	case ATM_ENCAPS_PPP_LLC:
		return { ppp_llc_iso_header, sizeof(ppp_llc_iso_header) };
	default:
		return { llc_iso_header, sizeof(llc_iso_header) };
	}
}

// The PPP encapsulations, whose PPP the user-space support negotiates.
bool ppp_encaps(const struct ifl_t *ifl)
{
	return ifl->ifl_encaps == ATM_ENCAPS_PPP_VCMUX || ifl->ifl_encaps == ATM_ENCAPS_PPP_LLC ||
	    ifl->ifl_encaps == ATM_ENCAPS_MLPPP;
}

bool ppp_unit(struct ifl_t *ifl) { return ppp_encaps(ifl) && uppp_ifl_of(ifl) != nullptr; }

// Encapsulations that carry no ISO: what is sent there is dropped quietly.
bool carries_no_iso(const struct ifl_t *ifl)
{
	return ifl->ifl_encaps == ATM_ENCAPS_NLPID || ifl->ifl_encaps == ATM_ENCAPS_VCMUX ||
	    ifl->ifl_encaps == ATM_ENCAPS_NLPID2;
}

struct up {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
};

// The device and unit that forward for the unit: a container's up member.
up up_of(struct ifl_t *ifl)
{
	up u = { ifl != nullptr ? ifl->ifl_dev : nullptr, ifl };
	if (u.ifd != nullptr && atm_is_container_ifd(u.ifd)) {
		u = { nullptr, nullptr };
		if (atm_cont_hooks.get_up != nullptr)
			atm_cont_hooks.get_up(ifl->ifl_dev, ifl, &u.ifd, &u.ifl);
	}
	if (u.ifd == nullptr || u.ifd->ifd_atm == nullptr || u.ifl == nullptr)
		return { nullptr, nullptr };
	return u;
}

// The up unit's circuit header: its length, -1 without one.
int vc_header(up u, uint8_t h[VC_HDR_MAX])
{
	const int l = aifd_rw_len(u.ifd);
	if (l < 0 || l > (int)VC_HDR_MAX)
		return -1;
	memset(h, 0, VC_HDR_MAX);
	if (l > 0 && aifd_rw_fixup(u.ifd, u.ifl, 0, nullptr, ATM_RWF_VC, h) != 0)
		return -1;
	return l;
}

uint32_t dev_mtu(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0; }

// The room the family needs beside its MTU: the LLC, or the PPP forms'.
uint32_t fit_overhead(const struct ifl_t *ifl)
{
	switch (ifl->ifl_encaps) {
	case ATM_ENCAPS_PPP_LLC: return 6;
	case ATM_ENCAPS_PPP_VCMUX: return 2;
	default: return 3;
	}
}

// The MTU a request leaves: a configured one as asked, a 4482-byte device's
// 4470 without a fit check, else the asked one or the device's less 7; a
// change of a PPP unit without one may take the negotiated MRU.
int family_mtu(struct ifl_t *ifl, uint32_t requested, uint64_t flags, bool add, uint32_t *mtu)
{
	const uint32_t dmtu = dev_mtu(ifl);
	if (!add && requested == 0 && ppp_encaps(ifl) && ifl->ifl_dev != nullptr &&
	    (ifl->ifl_dev->ifd_flags & IFD_F_PPP_MRU) && !(flags & IFF_F_EXPLICIT_MTU))
		if (const struct uppp_ifl *u = uppp_ifl_of(ifl); u != nullptr && u->ppp_mtu != 0) {
			*mtu = u->ppp_mtu;
			return 0;
		}
	uint32_t m;
	bool checked = true;
	if (flags & IFF_F_EXPLICIT_MTU) {
		m = requested;
	} else if (dmtu == BIG_DEV_MTU) {
		m = BIG_FAM_MTU;
		checked = false;
	} else {
		m = requested != 0 ? requested : (dmtu > 7 ? dmtu - 7 : 0);
	}
	if (checked && (uint64_t)m + fit_overhead(ifl) > dmtu) {
		log(LOG_ERR, "%s: E2BIG (%s) MTU: ifd=%d ifr=(%d + %d)\n", "iso_atm_iffconfig",
		    ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "", (int)dmtu, (int)m, 3);
		return E2BIG;
	}
	*mtu = m;
	return 0;
}

int device_out(void *arg, struct mbuf *m) { return atm_device_out(arg, m); }

// Slot 14: a point-to-point unit has one peer; a multipoint one names it
// by the destination's link address, copied in front as it stands.
int iso_atm_output(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct iso_output_args *>(varg);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct mbuf *m = a->m;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	if (carries_no_iso(ifl)) {
		m_freem(m);
		return 0;
	}
	const up u = up_of(ifl);
	if (u.ifd == nullptr || u.ifd->ifd_output == nullptr || (u.ifd->ifd_flags & IFD_DOWN_BITS) ||
	    (ifl->ifl_flags & IFL_DOWN_BITS)) {
		m_freem(m);
		return ENETDOWN;
	}
	uint8_t h[VC_HDR_MAX + sizeof(ppp_llc_iso_header)];
	uint32_t hl = 0;
	if (ifl->ifl_flags & ATM_IFL_MULTIPOINT) {
		const struct iso_sdl *d = a->dst;
		const bool ok = d != nullptr && ((d->sdl_family == ISO_SDL_AF_LINK && d->sdl_alen != 0) ||
					      d->sdl_family == SDL_AF_SNPA) &&
		    (uint32_t)d->sdl_nlen + d->sdl_alen <= sizeof(d->sdl_data) && d->sdl_alen <= sizeof(h);
		if (!ok) {
			m_freem(m);
			return EDESTADDRREQ;
		}
		hl = d->sdl_alen;
		memcpy(h, d->sdl_data + d->sdl_nlen, hl);
	} else {
		const int l = vc_header(u, h);
		if (l < 0) {
			m_freem(m);
			return ENETDOWN;
		}
		const tail t = tail_of(ifl);
		memcpy(h + l, t.b, t.len);
		hl = (uint32_t)l + t.len;
	}
	struct atm_out_ctx c = { u.ifd, u.ifl, atm_unit(u.ifl)->cookie };
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	return iso_link_send(iff, m, h, hl, device_out, &c);
}

// Slot 15: the up unit's circuit header and the LLC, which a received PDU
// of an LLC unit still carries (3 bytes to strip); the PPP forms' PDUs
// come without it.
int iso_atm_sdl(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct iso_sdl_args *>(varg);
	struct ifl_t *ifl = iff->iff_ifl;
	const up u = up_of(ifl);
	if (u.ifd == nullptr)
		return 0;
	uint8_t h[VC_HDR_MAX];
	const int l = vc_header(u, h);
	if (l < 0)
		return 0;
	struct iso_sdl *s = a->sdl;
	memset(s, 0, sizeof(*s));
	s->sdl_len = ISO_SDL_SIZE;
	s->sdl_family = SDL_AF_SNPA;
	s->sdl_index = ifl->ifl_index;
	s->sdl_type = ifl->ifl_dev != nullptr ? (uint8_t)ifl->ifl_dev->ifd_media.ifm_type : 0;
	memcpy(s->sdl_data, h, (size_t)l);
	memcpy(s->sdl_data + l, llc_iso_header, sizeof(llc_iso_header));
	s->sdl_alen = (uint8_t)(l + sizeof(llc_iso_header));
	return ppp_encaps(ifl) ? 0 : (int)sizeof(llc_iso_header);
}

// A smaller device MTU, less the circuit's header, lowers the family's.
int iso_atm_ifchange(struct iff_t *iff, void *args, uint32_t)
{
	const auto *a = static_cast<const struct iffp_ifchange_args *>(args);
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (a == nullptr || ifl == nullptr || ifl->ifl_dev == nullptr || !(a->dev_bits & IFD_CHG_MTU))
		return 0;
	const uint32_t d = dev_mtu(ifl);
	const int l = aifd_rw_len(ifl->ifl_dev);
	const uint32_t room = l > 0 && (uint32_t)l < d ? d - (uint32_t)l : d;
	if (room < iff->iff_mtu)
		(void)iso_iffchange(iff, room, iff->iff_flags);
	return 0;
}

constexpr struct iff_procs_t make_procs()
{
	struct iff_procs_t p = {};
	p.slot[IFFP_NHREQUEST] = iso_nhrequest;
	p.slot[IFFP_RTREQUEST] = iso_rtrequest;
	p.slot[IFFP_IFAREQUEST] = iso_ifarequest;
	p.slot[IFFP_NHFREE] = iso_nhfree;
	p.slot[IFFP_MFILTER] = iso_mfilter;
	p.slot[IFFP_IFCHANGE] = iso_atm_ifchange;
	p.slot[ISOFP_OUTPUT] = iso_atm_output;
	p.slot[ISOFP_SDL] = iso_atm_sdl;
	return p;
}

// A multipoint unit has no single circuit to send on; one ISO family a
// unit; an MTU that does not fit is refused before anything is made.
int add_check(struct ifl_t *ifl, const struct iff_req *r)
{
	if (ifl->ifl_flags & ATM_IFL_MULTIPOINT)
		return ENODEV;
	if (iff_find(ifl, AF_ISO_FAMILY) != nullptr)
		return EISCONN;
	uint32_t mtu = 0;
	return family_mtu(ifl, r->mtu, iff_flags_settable(r->iff_flags), true, &mtu);
}

// No next hop of its own: nothing to release before the record goes.
void release(struct iff_t *) {}

} // namespace

constinit const struct iff_procs_t iso_atm_linkprocs = make_procs();

namespace {

const struct iff_procs_t *procs(struct ifl_t *) { return &iso_atm_linkprocs; }

constexpr struct uppp_fam_ops make_ops()
{
	return iso_media_ops(ppp_unit, add_check, procs, iso_media_add_mtu<family_mtu>, iso_media_family_change<family_mtu>,
	    release);
}

constexpr struct uppp_fam_ops iso_atm_fam = make_ops();

} // namespace

int iso_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&iso_atm_fam, ifl, iff, op, varg);
}

void iso_atm_init(void)
{
	atm_iso_hooks.iffconfig = iso_atm_iffconfig;
	atm_iso_hooks.input = esis_try_enqueue;
}
