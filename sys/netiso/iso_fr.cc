// The ISO family on point-to-point Frame Relay units: the record (its MTU
// under the unit's link overhead), the unit's one unnumbered next hop, the
// output that puts the unit's Q.922 address and the UI control byte in
// front of a PDU (whose first byte is its own NLPID), CLNP datagrams above
// the MTU segmented first, and the unit's link address for ES-IS. PPP over
// Frame Relay units also run the user-space PPP steps. The Frame Relay kinds
// of logical tunnel and cross-connect units take the same slots (their
// address their own, the tunnel's header in front) from the tunnel drivers.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/net/tunnel/if_xt.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/ip_var.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/iso_media.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"

namespace {

constexpr uint32_t IFD_DOWN_BITS = 0x1 | 0x2 | 0x8, IFL_DOWN_BITS = 0x1 | 0x2;
constexpr uint32_t IFD_CHG_MTU = 0x4;
constexpr uint64_t IFF_F_EXPLICIT_MTU = 0x800;
constexpr uint8_t FE_LLC = 0xfe;
// a tunnel's header, address, FE FE, control
constexpr uint32_t HDR_MAX = 4 + 4 + 2 + 1;

// The unit's Q.922 address as a key: a Frame Relay unit's DLCI, or the
// address a logical-tunnel or cross-connect unit of a Frame Relay kind
// keeps; 0 none.
uint32_t unit_key(struct ifl_t *ifl)
{
	uint8_t b[4];
	if (const struct lt_ifl *l = lt_unit(ifl)) {
		memcpy(b, &l->lt_fr_addr, 4);
		return l->lt_fr_addrlen != 0 ? fr_dlci_key(b, l->lt_fr_addrlen) : 0;
	}
	if (const struct xt_ifl *x = xt_unit(ifl)) {
		memcpy(b, &x->xt_fr_addr, 4);
		return x->xt_fr_addrlen != 0 ? fr_dlci_key(b, x->xt_fr_addrlen) : 0;
	}
	return reinterpret_cast<const struct fr_ifl *>(ifl)->fr_dlci;
}

uint32_t dev_mtu(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0; }

// PPP over Frame Relay, whose PPP the user-space support negotiates.
bool ppp_unit(struct ifl_t *ifl) { return ifl->ifl_encaps == FR_ENCAPS_PPP && uppp_ifl_of(ifl) != nullptr; }

uint32_t overhead(struct ifl_t *ifl)
{
	const uint32_t key = unit_key(ifl);
	uint32_t n = 4;
	if (key != 0 && fr_dlci_alen(key) == 4)
		n += 2;
	if (ifl->ifl_encaps == FR_ENCAPS_PPP)
		n += 2;
	return n;
}

uint32_t dev_room(struct ifl_t *ifl)
{
	const uint32_t d = dev_mtu(ifl), o = overhead(ifl);
	return d > o ? d - o : 0;
}

// The unit's link header: its address, FE FE on encapsulation 70, the UI
// control byte; a tunnel unit's own header in front of them. The length;
// 0 for a unit without an address.
uint32_t unit_header(struct ifl_t *ifl, uint8_t h[HDR_MAX])
{
	const uint32_t key = unit_key(ifl);
	if (key == 0)
		return 0;
	const uint32_t alen = fr_dlci_alen(key);
	uint8_t a[4], fr[HDR_MAX];
	be32enc(a, key);
	uint32_t n = 0;
	for (; n < alen; n++)
		fr[n] = a[n];
	if (ifl->ifl_encaps == FR_ENCAPS_ETHERTYPE) {
		fr[n++] = FE_LLC;
		fr[n++] = FE_LLC;
	}
	fr[n++] = FR_CTRL_UI;
	if (lt_unit(ifl) != nullptr)
		return lt_ifl_l2hdr_compute(ifl, nullptr, fr, n, h);
	if (xt_unit(ifl) != nullptr)
		return xt_ifl_l2hdr_compute(ifl, nullptr, fr, n, h);
	memcpy(h, fr, n);
	return n;
}

// A frame sent is counted on the unit and its DLCI.
int device_out(void *arg, struct mbuf *m)
{
	auto *iff = static_cast<struct iff_t *>(arg);
	struct ifd_t *d = iff->iff_ifl->ifl_dev;
	const uint32_t bytes = (uint32_t)m->m_pkthdr.len;
	const int e = d->ifd_output(d, m);
	if (e == 0)
		fr_incr_local_output_stats(iff, d, unit_key(iff->iff_ifl), bytes, 1);
	return e;
}

int iso_fr_send(struct iff_t *iff, struct mbuf *m)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *d = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (d == nullptr || d->ifd_output == nullptr || (d->ifd_flags & IFD_DOWN_BITS) || (ifl->ifl_flags & IFL_DOWN_BITS) ||
	    iff_find(ifl, AF_ISO_FAMILY) == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	uint8_t h[HDR_MAX];
	const uint32_t hl = unit_header(ifl, h);
	if (hl == 0) {
		m_freem(m);
		return EDESTADDRREQ;
	}
	return iso_link_send(iff, m, h, hl, device_out, iff);
}

// Slot 14: a point-to-point unit has one peer; the destination is not read.
int iso_fr_output(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct iso_output_args *>(varg);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	return iso_fr_send(iff, a->m);
}

uint64_t *fr_drops(struct ifd_t *d) { return d->ifd_fr != nullptr ? &d->ifd_fr->odrops : nullptr; }

int iso_frame_rnhoutput(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff;
	if (int e = iso_p2p_output_gate(nh, m, flags, fr_drops, &iff); e != ISO_OUT_SEND)
		return e;
	return iso_fr_send(iff, m);
}

const struct in_tun_ops iso_fr_ops = { iso_frame_rnhoutput, nullptr, false, AF_ISO_FAMILY };

// Slot 2: the unit's one next hop; a point-to-point unit names no peer.
int isoframe_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (iff == nullptr || a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->gateway != nullptr || a->type != RNH_UNICAST || !(iff->iff_ifl->ifl_flags & FR_IFL_P2P))
		return EOPNOTSUPP;
	if (a->nh_flags & 0xff)
		return EINVAL;
	return iso_unit_nhrequest(iff, args, &iso_fr_ops);
}

int isoframe_nhfree(struct iff_t *iff, void *nhp, uint32_t v) { return iso_unit_nhfree(iff, nhp, v); }

// A smaller device MTU lowers the family's, never raises it.
int iso_fr_ifchange(struct iff_t *iff, void *args, uint32_t)
{
	const auto *a = static_cast<const struct iffp_ifchange_args *>(args);
	if (a == nullptr || !(a->dev_bits & IFD_CHG_MTU))
		return 0;
	const uint32_t mtu = dev_room(iff->iff_ifl);
	if (mtu < iff->iff_mtu)
		(void)iso_iffchange(iff, mtu, iff->iff_flags);
	return 0;
}

// Slot 15: the unit's own link address (its DLCI's address with the C/R,
// FECN, BECN and DE bits clear, then the control byte) as the source of
// what it received. The media took the header off: nothing to strip.
int iso_fr_sdl(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct iso_sdl_args *>(varg);
	struct ifl_t *ifl = iff->iff_ifl;
	const uint32_t key = unit_key(ifl);
	struct iso_sdl *s = a->sdl;
	memset(s, 0, sizeof(*s));
	s->sdl_len = ISO_SDL_SIZE;
	s->sdl_family = ISO_SDL_AF_LINK;
	s->sdl_index = ifl->ifl_index;
	s->sdl_type = ifl->ifl_dev != nullptr ? (uint8_t)ifl->ifl_dev->ifd_media.ifm_type : 0;
	if (key == 0)
		return 0;
	const uint32_t alen = fr_dlci_alen(key);
	uint8_t k[4];
	be32enc(k, key);
	uint8_t *p = s->sdl_data;
	uint32_t n = 0;
	p[n++] = k[0] & (uint8_t)~0x02;
	p[n++] = k[1] & (uint8_t)~0x0e;
	if (alen == 3) {
		p[n++] = (k[2] & 0x02) ? k[2] : 0x01;
	} else if (alen == 4) {
		p[n++] = k[2];
		p[n++] = (k[3] & 0x02) ? k[3] : 0x01;
	}
	if (ifl->ifl_encaps == FR_ENCAPS_ETHERTYPE) {
		p[n++] = FE_LLC;
		p[n++] = FE_LLC;
	}
	p[n++] = FR_CTRL_UI;
	s->sdl_alen = (uint8_t)n;
	return 0;
}

// The Frame Relay units' table, and the Frame Relay kinds of logical
// tunnel and cross-connect units (their changes the tunnels').
constexpr struct iff_procs_t make_procs(iff_proc_t ifchange, bool mfilter)
{
	struct iff_procs_t p = {};
	p.slot[IFFP_NHREQUEST] = isoframe_nhrequest;
	p.slot[IFFP_RTREQUEST] = iso_rtrequest;
	p.slot[IFFP_IFAREQUEST] = iso_ifarequest;
	p.slot[IFFP_NHFREE] = isoframe_nhfree;
	if (mfilter)
		p.slot[IFFP_MFILTER] = iso_mfilter;
	p.slot[IFFP_IFCHANGE] = ifchange;
	p.slot[ISOFP_OUTPUT] = iso_fr_output;
	p.slot[ISOFP_SDL] = iso_fr_sdl;
	return p;
}

} // namespace

constinit const struct iff_procs_t iso_fr_linkprocs = make_procs(iso_fr_ifchange, false);
constinit const struct iff_procs_t iso_lt_fr_linkprocs = make_procs(lt_iff_ifchange, true);
constinit const struct iff_procs_t iso_xt_fr_linkprocs = make_procs(xt_iff_ifchange, true);

namespace {

// The MTU a request leaves: the one asked for, or the device's less the
// overhead; on a change of a PPP unit without one (and not configured)
// the negotiated MRU. E2BIG when it does not fit the device.
int family_mtu(struct ifl_t *ifl, uint32_t requested, uint64_t flags, bool add, uint32_t *mtu)
{
	uint32_t m = requested;
	if (m == 0 && !add && ifl->ifl_encaps == FR_ENCAPS_PPP && !(flags & IFF_F_EXPLICIT_MTU))
		if (const struct uppp_ifl *u = uppp_ifl_of(ifl); u != nullptr)
			m = u->ppp_mtu;
	if (m == 0) {
		*mtu = dev_room(ifl);
		return 0;
	}
	if ((uint64_t)m + overhead(ifl) > dev_mtu(ifl))
		return E2BIG;
	*mtu = m;
	return 0;
}

// A multipoint unit has no single peer to send to; one ISO family a unit;
// an MTU that does not fit is refused before anything is made.
int add_check(struct ifl_t *ifl, const struct iff_req *r)
{
	if (ifl->ifl_flags & FR_IFL_P2MP)
		return EDESTADDRREQ;
	if (iff_find(ifl, AF_ISO_FAMILY) != nullptr)
		return EISCONN;
	uint32_t mtu = 0;
	return family_mtu(ifl, r->mtu, 0, true, &mtu);
}

const struct iff_procs_t *procs(struct ifl_t *) { return &iso_fr_linkprocs; }

constexpr struct uppp_fam_ops make_ops()
{
	return iso_media_ops(ppp_unit, add_check, procs, iso_media_add_mtu<family_mtu>, iso_media_family_change<family_mtu>,
	    iso_unit_release);
}

constexpr struct uppp_fam_ops iso_fr_fam = make_ops();

int iso_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&iso_fr_fam, ifl, iff, op, varg);
}

} // namespace

void iso_fr_init(void)
{
	fr_family_hooks.iso_iffconfig = iso_fr_iffconfig;
	lt_iso_hooks.fr_procs = &iso_lt_fr_linkprocs;
	lt_iso_hooks.xt_fr_procs = &iso_xt_fr_linkprocs;
	lt_iso_hooks.fr_release = iso_unit_release;
}
