// The ISO family on PPP and Cisco HDLC units: its MTU under the link
// header of the framing, the user-space PPP steps on PPP units (the family
// waits down until OSINLCP opens), the unit's one unnumbered next hop, the
// output that puts the framing's ISO header in front of a PDU (segmenting
// a CLNP datagram longer than the family MTU), and the rewrite the engines
// take. The media hands received PDUs, their link header gone, to the
// ES-IS queue.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/ip_var.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

namespace {

constexpr uint64_t IFF_F_DOWN = 0x4, IFF_F_EXPLICIT_MTU = 0x800;
constexpr uint32_t IFD_F_NO_UNNUM = 0x10;
constexpr uint32_t IFD_CHG_MTU = 0x4;

const uint8_t ppp_iso_header[] = { 0xff, 0x03, 0x00, 0x23 };
const uint8_t ppp_iso_header_with_acfc[] = { 0x00, 0x23 };
const uint8_t ppp_iso_header_with_pfc[] = { 0xff, 0x03, 0x23 };
const uint8_t ppp_iso_header_with_acfc_pfc[] = { 0x23 };
const uint8_t cisco_iso_header[] = { 0x0f, 0x00, 0xfe, 0xfe, 0x00 };

struct header { const uint8_t *b; uint32_t len; };
// By (ACFC, PFC).
const header ppp_headers[2][2] = {
	{ { ppp_iso_header, 4 }, { ppp_iso_header_with_pfc, 3 } },
	{ { ppp_iso_header_with_acfc, 2 }, { ppp_iso_header_with_acfc_pfc, 1 } },
};

header iso_header(const struct ifl_t *ifl)
{
	if (is_cisco_ifl(ifl))
		return { cisco_iso_header, sizeof(cisco_iso_header) };
	return ppp_headers[(ifl->ifl_flags & UPPP_IFL_ACFC) != 0][(ifl->ifl_flags & UPPP_IFL_PFC) != 0];
}

bool uppp_unit(struct ifl_t *ifl) { return !is_cisco_ifl(ifl) && is_ppp_ifl(ifl) && uppp_ifl_of(ifl) != nullptr; }

uint32_t overhead(const struct ifl_t *ifl) { return is_cisco_ifl(ifl) ? sizeof(cisco_iso_header) : 4; }

uint32_t dev_room(const struct ifl_t *ifl)
{
	const uint32_t d = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
	return d > overhead(ifl) ? d - overhead(ifl) : 0;
}

// A requested MTU below the room is kept; a change without one takes the
// negotiated MRU unless the MTU is configured.
uint32_t family_mtu(struct ifl_t *ifl, uint32_t mtu, uint64_t flags, bool add)
{
	const uint32_t room = dev_room(ifl);
	if (mtu == 0 && !add && !(flags & IFF_F_EXPLICIT_MTU))
		if (const struct uppp_ifl *u = uppp_ifl_of(ifl); u != nullptr && u->ppp_mtu != 0)
			return u->ppp_mtu;
	return mtu != 0 && mtu < room ? mtu : room;
}

int device_send(void *arg, struct mbuf *m)
{
	auto *ifl = static_cast<struct ifl_t *>(arg);
	const uint32_t bytes = (uint32_t)m->m_pkthdr.len;
	const int e = sppp_fam_device_send(ifl->ifl_dev, m);
	if (e == 0)
		ifl_count_traffic(ifl, true, bytes);
	return e;
}

// The framing's header in front, or in front of each segment of a CLNP
// datagram longer than the family MTU.
int iso_sppp_send(struct iff_t *iff, struct mbuf *m)
{
	const header h = iso_header(iff->iff_ifl);
	return iso_link_send(iff, m, h.b, h.len, device_send, iff->iff_ifl);
}

// Slot 14: a daemon's PDU or CLNP output; the link has one peer, so the
// destination link address is not needed.
int iso_sppp_output(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct iso_output_args *>(varg);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl == nullptr || ifl->ifl_dev == nullptr) {
		m_freem(a->m);
		return ENETDOWN;
	}
	return iso_sppp_send(iff, a->m);
}

uint64_t *sppp_drops(struct ifd_t *d) { return d->ifd_sppp != nullptr ? &d->ifd_sppp->out_drops : nullptr; }

int iso_sppp_rnhoutput(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff;
	if (int e = iso_p2p_output_gate(nh, m, flags, sppp_drops, &iff); e != ISO_OUT_SEND)
		return e;
	// the PPP support has not opened OSINLCP
	if (iff->iff_flags & IFF_F_DOWN) {
		m_freem(m);
		return ENETDOWN;
	}
	return iso_sppp_send(iff, m);
}

const struct in_tun_ops iso_sppp_ops = { iso_sppp_rnhoutput, nullptr, false, AF_ISO_FAMILY };

int iso_sppp_unnum_nexthop(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (iff == nullptr || a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if ((a->nh_flags & 0xff) || a->type != RNH_UNICAST)
		return EINVAL;
	if (iff->iff_ifl->ifl_dev != nullptr && (iff->iff_ifl->ifl_dev->ifd_flags & IFD_F_NO_UNNUM))
		return EOPNOTSUPP;
	return iso_unit_nhrequest(iff, args, &iso_sppp_ops);
}

int iso_sppp_nhfree(struct iff_t *iff, void *nhp, uint32_t v) { return iso_unit_nhfree(iff, nhp, v); }

// The engines take the uncompressed header: kind 0 of a unicast next hop.
int iso_sppp_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr || kind != 0 || a->nh->rnh_type != RNH_UNICAST || a->nh->rnh_iff == nullptr)
		return 0;
	const bool cisco = is_cisco_ifl(a->nh->rnh_iff->iff_ifl);
	const uint8_t *s = cisco ? cisco_iso_header : ppp_iso_header;
	const uint32_t n = cisco ? sizeof(cisco_iso_header) : sizeof(ppp_iso_header);
	if (a->buf != nullptr)
		memcpy(a->buf, s, a->cap < n ? a->cap : n);
	return (int)n;
}

// A smaller device MTU lowers the family's, never raises it.
int iso_sppp_ifchange(struct iff_t *iff, void *args, uint32_t)
{
	const auto *a = static_cast<const struct iffp_ifchange_args *>(args);
	if (a == nullptr || !(a->dev_bits & IFD_CHG_MTU))
		return 0;
	const uint32_t mtu = dev_room(iff->iff_ifl);
	if (mtu < iff->iff_mtu)
		(void)iso_iffchange(iff, mtu, iff->iff_flags);
	return 0;
}

constexpr struct iff_procs_t make_procs()
{
	struct iff_procs_t p = {};
	p.slot[IFFP_NHREQUEST] = iso_sppp_unnum_nexthop;
	p.slot[IFFP_RTREQUEST] = iso_rtrequest;
	p.slot[IFFP_IFAREQUEST] = iso_ifarequest;
	p.slot[IFFP_NHFREE] = iso_sppp_nhfree;
	p.slot[IFFP_GETREWRITE] = iso_sppp_getrewrite;
	p.slot[IFFP_MFILTER] = iso_mfilter;
	p.slot[IFFP_IFCHANGE] = iso_sppp_ifchange;
	p.slot[ISOFP_OUTPUT] = iso_sppp_output;
	return p;
}

constinit const struct iff_procs_t iso_sppp_linkprocs = make_procs();

// One ISO family a unit.
int add_check(struct ifl_t *ifl, const struct iff_req *)
{
	return iff_find(ifl, AF_ISO_FAMILY) != nullptr ? EISCONN : 0;
}

const struct iff_procs_t *procs(struct ifl_t *) { return &iso_sppp_linkprocs; }

void add_mtu(struct iff_t *f, struct ifl_t *ifl, uint32_t requested)
{
	f->iff_mtu = family_mtu(ifl, requested, f->iff_flags, true);
}

int family_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    uint32_t indicator)
{
	const uint64_t flags = iff_flags_settable(r->iff_flags) | iff_flags_kept(iff->iff_flags);
	const uint32_t mtu = family_mtu(ifl, r->mtu, flags, false);
	return iso_media_change(iff, mtu, flags, filters, indicator);
}

constexpr struct uppp_fam_ops make_ops()
{
	struct uppp_fam_ops o = iso_media_ops(uppp_unit, add_check, procs, add_mtu, family_change, iso_unit_release);
	o.mtu_floor = 4;
	return o;
}

constexpr struct uppp_fam_ops iso_sppp_fam = make_ops();

int iso_sppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	if (ppp_debug && ifl != nullptr && ifl->ifl_dev != nullptr) {
		struct timeval tv;
		microtime(&tv);
		log(LOG_DEBUG, "%3ju.%06ld ", (uintmax_t)(tv.tv_sec % 100), (long)tv.tv_usec);
		log(LOG_DEBUG, "%s: iff config: op: %d; fam = %d; flags: %#04llx.\n", ifl->ifl_dev->ifd_name, op,
		    (int)AF_ISO_FAMILY, (unsigned long long)(r != nullptr ? r->iff_flags : 0));
	}
	return uppp_fam_config(&iso_sppp_fam, ifl, iff, op, varg);
}

// PDUs whose PPP or Cisco HDLC header the media took off.
void iso_sppp_input(struct mbuf *m) { esis_enqueue(m); }

} // namespace

void iso_sppp_init(void)
{
	sppp_family_hooks.iso_iffconfig = iso_sppp_iffconfig;
	sppp_input_hooks.iso_input = iso_sppp_input;
	fr_input_hooks.iso_input = esis_try_enqueue;
}
