// The inet and inet6 families of synchronous serial units: the link header
// of each framing (PPP with its negotiated field compressions, Cisco HDLC),
// the unit's one unnumbered next hop, the address requests of a
// point-to-point unit (with the PPP destination profile), the uncompressed
// rewrite the engines take, and the family configuration that hands PPP
// options to the user-space PPP support.
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_ifamsg.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_sppp_ml.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/in_tag6.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// The label layer's walk over the next hops made over an IP next hop
// (absent when the label layer is not linked in).
void tag_rnh_walker(uint32_t index, void (*fn)(struct rnh_t *), bool del) __attribute__((weak));

namespace {

constexpr uint8_t AF_IN = 2, AF_IN6 = 28;
constexpr uint64_t IFF_MASK = 0xD17E41FE29FFF93Bull, IFF_MASK_REP = 0xD17E41FE29FFF93Full;
constexpr uint64_t IFF_F_DOWN = 0x4, IFF_F_EXPLICIT_MTU = 0x800;
constexpr uint32_t IFD_DOWN_BITS = 0x1 | 0x2 | 0x8, IFD_F_NOBUFS = 0x200;
constexpr uint32_t LINK_HDR = 4, FAM_MTU_MIN = 64;
constexpr uint32_t M_NO_LINKHDR = 0x400;
constexpr uint32_t IFD_CHG_MTU = 0x4;
constexpr uint8_t ENCAPS_LAC = 63;

const uint8_t sppp_ip_header[] = { 0xff, 0x03, 0x00, 0x21 };
const uint8_t sppp_ip_header_with_acfc[] = { 0x00, 0x21 };
const uint8_t sppp_ip_header_with_pfc[] = { 0xff, 0x03, 0x21 };
const uint8_t sppp_ip_header_with_acfc_pfc[] = { 0x21 };
const uint8_t cisco_ip_header[] = { 0x0f, 0x00, 0x08, 0x00 };
const uint8_t cisco_ip_mcast_header[] = { 0x8f, 0x00, 0x08, 0x00 };
const uint8_t sppp_ip6_header[] = { 0xff, 0x03, 0x00, 0x57 };
const uint8_t sppp_ip6_header_with_acfc[] = { 0x00, 0x57 };
const uint8_t sppp_ip6_header_with_pfc[] = { 0xff, 0x03, 0x57 };
const uint8_t sppp_ip6_header_with_acfc_pfc[] = { 0x57 };
const uint8_t cisco_ip6_header[] = { 0x0f, 0x00, 0x86, 0xdd };

struct header { const uint8_t *b; uint32_t len; };
// By (ACFC, PFC).
const header ip_headers[2][2] = {
	{ { sppp_ip_header, 4 }, { sppp_ip_header_with_pfc, 3 } },
	{ { sppp_ip_header_with_acfc, 2 }, { sppp_ip_header_with_acfc_pfc, 1 } },
};
const header ip6_headers[2][2] = {
	{ { sppp_ip6_header, 4 }, { sppp_ip6_header_with_pfc, 3 } },
	{ { sppp_ip6_header_with_acfc, 2 }, { sppp_ip6_header_with_acfc_pfc, 1 } },
};

header ppp_header(const struct ifl_t *ifl, bool inet6)
{
	const int acfc = (ifl->ifl_flags & UPPP_IFL_ACFC) != 0, pfc = (ifl->ifl_flags & UPPP_IFL_PFC) != 0;
	return inet6 ? ip6_headers[acfc][pfc] : ip_headers[acfc][pfc];
}

// PPP framing (the user-space PPP support involved) or Cisco HDLC.
bool ppp_framed(const struct ifl_t *ifl) { return !is_cisco_ifl(ifl); }

bool uppp_unit(struct ifl_t *ifl) { return ppp_framed(ifl) && is_ppp_ifl(ifl) && uppp_ifl_of(ifl) != nullptr; }

bool replica() { return if_platform()->is_rep != 0; }

uint32_t dev_mtu_less_hdr(const struct ifl_t *ifl)
{
	const uint32_t d = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
	return d > LINK_HDR ? d - LINK_HDR : 0;
}

// The header in front of the packet, or of each fragment past the family
// MTU, then the device.
int send4(struct iff_t *iff, struct mbuf *m, int frag_flags, header h)
{
	struct ifl_t *ifl = iff->iff_ifl;
	struct mbuf *list = nullptr;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	if (iff->iff_mtu < (uint32_t)m->m_pkthdr.len) {
		if (int e = ip_fragment(m, frag_flags, iff->iff_mtu, (int)h.len, h.b, &list))
			return e;
		for (struct mbuf *p = list; p != nullptr; p = p->m_nextpkt)
			p->m_pkthdr.fwdidx = ifl->ifl_index;
		return ip_flush(list, 0, sppp_fam_device_send, ifl->ifl_dev);
	}
	if (h.len != 0 && (m = ip_link_prepend(m, (int)h.len, h.b)) == nullptr)
		return ENOBUFS;
	m->m_nextpkt = nullptr;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	return sppp_fam_device_send(ifl->ifl_dev, m);
}

int output4(struct rnh_t *nh, struct mbuf *m, int flags, bool ppp)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (int e = sppp_fam_refuse(iff, m))
		return e;
	if ((flags & RNH_OUT_FORWARD) && ip_forward(nh, m) == 0)
		return 0;
	uint8_t consumed = 0;
	if (int e = ip_output_features(iff, m, flags & 0xff, &consumed); e != 0 || consumed)
		return e;
	header h = ppp ? ppp_header(iff->iff_ifl, false) : header{ cisco_ip_header, 4 };
	if (m->m_flags & M_NO_LINKHDR)
		h = { nullptr, 0 };
	return send4(iff, m, flags, h);
}

rnh_output_t output_of(const struct iff_t *iff)
{
	const bool ppp = ppp_framed(iff->iff_ifl);
	if (iff->iff_af == AF_IN6)
		return ppp ? in6_sppp_rnhoutput : in6_ciscohdlc_rnhoutput;
	return ppp ? in_sppp_rnhoutput : in_ciscohdlc_rnhoutput;
}

int any_output(struct rnh_t *nh, void *m, int flags)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (iff == nullptr) {
		m_freem(static_cast<struct mbuf *>(m));
		return ENETDOWN;
	}
	return output_of(iff)(nh, m, flags);
}

// The framing is the unit's, decided when the unit was made: one output
// that picks it serves the next hops of both.
const struct in_tun_ops sppp4_ops = { .output = any_output, .subnet_nhs = true, .af = AF_IN, .ifa_add_mask = 0x4D13 };
const struct in_tun_ops sppp6_ops = { any_output, nullptr, false, AF_IN6 };   // its next hops; addresses: in6_sppp.cc

int moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct mbuf *m = a->m;
	if (int e = sppp_fam_refuse(iff, m))
		return e;
	uint8_t consumed = 0;
	if (int e = ip_output_features(iff, m, 0, &consumed); e != 0 || consumed)
		return e;
	return send4(iff, m, 2, ppp_framed(iff->iff_ifl) ? ppp_header(iff->iff_ifl, false) : header{ cisco_ip_mcast_header, 4 });
}

int nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	if (iff == nullptr)
		return EINVAL;
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->nh_flags & 0xff)
		return EINVAL;
	if (a->type != RNH_UNICAST)
		return 0;
	const uint8_t *tag = a->tag;
	struct rnh_t **out = a->out;
	if (int e = in_tun_nhrequest(iff, args, iff->iff_af == AF_IN6 ? &sppp6_ops : &sppp4_ops); e != 0 || tag == nullptr)
		return e;
	// a label request rides on the unit's one next hop (inet6's:
	// in6_sppp_unnum_nexthop)
	struct rnh_t *ip = *out;
	*out = nullptr;
	if (iff->iff_af != AF_IN || sppp_family_hooks.tag_nhrequest == nullptr)
		return EOPNOTSUPP;
	return sppp_family_hooks.tag_nhrequest(ip, tag, out);
}

// The inet6 family's own next hops go with it, and the label next hops
// made over it.
void release6(struct iff_t *iff)
{
	in6_tag_nhdelete(iff);
	rnh_iff_own_nh_release(iff);
}

int nhfree(struct iff_t *, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh != nullptr && rnh_has_valid_tag(nh) && sppp_family_hooks.tag_nhfree != nullptr) {
		sppp_family_hooks.tag_nhfree(nh);
		return 0;
	}
	rnh_iff_nhfree(nh);
	return 0;
}

// A labelled route over the unit: the label layer's resolver.
int nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return sppp_family_hooks.tag_nhresolve != nullptr ? sppp_family_hooks.tag_nhresolve(iff, args, v) : EOPNOTSUPP;
}

// The engines always take the uncompressed header, whatever was
// negotiated: kind 0 of a unicast next hop only.
int getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr || kind != 0 || a->nh->rnh_type != RNH_UNICAST || a->nh->rnh_iff == nullptr)
		return 0;
	const struct iff_t *iff = a->nh->rnh_iff;
	const bool ppp = ppp_framed(iff->iff_ifl), v6 = iff->iff_af == AF_IN6;
	const uint8_t *s = v6 ? (ppp ? sppp_ip6_header : cisco_ip6_header) : (ppp ? sppp_ip_header : cisco_ip_header);
	if (a->buf != nullptr)
		memcpy(a->buf, s, a->cap < 4 ? a->cap : 4);
	return 4;
}

// A smaller device MTU (less the link header) lowers the family's; a
// larger one never raises it.
int ifchange(struct iff_t *iff, void *args, uint32_t)
{
	const auto *a = static_cast<const struct iffp_ifchange_args *>(args);
	if (iff == nullptr || iff->iff_ifl == nullptr || a == nullptr || !(a->dev_bits & IFD_CHG_MTU))
		return 0;
	const uint32_t mtu = dev_mtu_less_hdr(iff->iff_ifl);
	if (mtu < iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return 0;
}

// IPv4 address requests: the point-to-point walk with the PPP
// destination profile.
// An address flag change is taken only on a PPP unit that can run (not
// an aggregate's, not Cisco HDLC) and only when it changes something.
bool flag_change_taken(struct iff_t *iff, void *varg)
{
	struct ifl_t *ifl = iff->iff_ifl;
	if (!is_ppp_runnable(ifl) || is_aggregate_ifd(ifl->ifl_dev) || !ppp_framed(ifl))
		return false;
	struct in_ifareq r;
	if (in_ifareq_decode(varg, IFR_CHANGE, &r) != 0)
		return false;
	const struct ifa_t *ifa = in_ifafind(iff, r.a.dst, r.a.dlen, r.a.local, r.a.llen);
	return ifa != nullptr && ((r.flags ^ ifa->ifa_flags) & IFAF_CHANGE_MASK) != 0;
}

int ifarequest4(struct iff_t *iff, void *varg, uint32_t op)
{
	if (op == IFR_CHANGE && (iff == nullptr || !flag_change_taken(iff, varg)))
		return EOPNOTSUPP;
	const bool ppp = iff != nullptr && uppp_unit(iff->iff_ifl);
	return in_sppp_profile_ifarequest(iff, varg, op, &sppp4_ops, true, ppp);
}

} // namespace

int in_sppp_moutput(struct iff_t *iff, void *args, uint32_t v) { return moutput(iff, args, v); }
int in_sppp_ifarequest(struct iff_t *iff, void *args, uint32_t op) { return ifarequest4(iff, args, op); }
int in_sppp_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return nhfree(iff, nh, v); }
int in6_sppp_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return nhfree(iff, nh, v); }
int in_sppp_getrewrite(struct iff_t *iff, void *args, uint32_t kind) { return getrewrite(iff, args, kind); }
int in6_sppp_getrewrite(struct iff_t *iff, void *args, uint32_t kind) { return getrewrite(iff, args, kind); }
int in_sppp_ifchange(struct iff_t *iff, void *args, uint32_t v) { return ifchange(iff, args, v); }
int in6_sppp_ifchange(struct iff_t *iff, void *args, uint32_t v) { return ifchange(iff, args, v); }
int in_sppp_unnum_nexthop(struct iff_t *iff, void *args, uint32_t v) { return nhrequest(iff, args, v); }

namespace {

constinit const struct iff_procs_t in_sppp_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, nhresolve }, { IFFP_NHREQUEST, in_sppp_unnum_nexthop }, { IFFP_MOUTPUT, in_sppp_moutput },
	{ IFFP_IFAREQUEST, in_sppp_ifarequest }, { IFFP_NHFREE, in_sppp_nhfree }, { IFFP_GETREWRITE, in_sppp_getrewrite },
	{ IFFP_IFCHANGE, in_sppp_ifchange },
});
} // namespace

int in6_sppp_unnum_nexthop(struct iff_t *iff, void *args, uint32_t)
{
	return in6_if_tag_nhrequest_by(nhrequest, iff, args, in6_if_tag_nhrequest);
}

namespace {

constinit const struct iff_procs_t in6_sppp_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in6_if_tag_nhresolve }, { IFFP_NHREQUEST, in6_sppp_unnum_nexthop }, { IFFP_MOUTPUT, in6_sppp_moutput },
	{ IFFP_IFAREQUEST, in6_sppp_ifarequest }, { IFFP_NHFREE, in6_sppp_nhfree }, { IFFP_GETREWRITE, in6_sppp_getrewrite },
	{ IFFP_IFCHANGE, in6_sppp_ifchange },
});

uint64_t flag_mask() { return replica() ? IFF_MASK_REP : IFF_MASK; }

const struct iff_procs_t *procs4(struct ifl_t *) { return &in_sppp_procs; }
const struct iff_procs_t *procs6(struct ifl_t *) { return &in6_sppp_procs; }

uint64_t add_flags(uint64_t requested) { return requested & flag_mask(); }

void add_mtu(struct iff_t *f, struct ifl_t *ifl, uint32_t requested)
{
	const uint32_t dmtu = dev_mtu_less_hdr(ifl);
	f->iff_mtu = requested != 0 && requested < dmtu ? requested : dmtu;
}

int family_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    uint32_t indicator)
{
	const uint32_t dmtu = dev_mtu_less_hdr(ifl);
	uint32_t mtu = r->mtu;
	if (mtu == 0) {
		const struct uppp_ifl *u = uppp_ifl_of(ifl);
		mtu = !(iff->iff_flags & IFF_F_EXPLICIT_MTU) && u != nullptr && u->ppp_mtu != 0 ? u->ppp_mtu : dmtu;
	}
	if (mtu > dmtu)
		mtu = dmtu;
	int fchanged = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &fchanged))
		return e;
	const uint64_t mask = flag_mask();
	const uint64_t flags = (iff->iff_flags & ~mask) | (r->iff_flags & mask);
	if (!fchanged && mtu == iff->iff_mtu && flags == iff->iff_flags && indicator == 0)
		return 0;
	iff->iff_mtu = mtu;
	iff->iff_flags = flags;
	iff_change(iff);
	return 0;
}

void family_free(struct iff_t *f)
{
	iff_free_filter(f);
	free(f, M_IFFAMILY);
}

// The indicator starts with the request's flags: any flag there makes the
// change a change.
constexpr struct uppp_fam_ops make_ops(uint8_t af)
{
	struct uppp_fam_ops o = {};
	o.af = af;
	o.mtu_floor = FAM_MTU_MIN;
	o.starts_down = true;
	// inet6 waits down on a dialer too
	o.dialer_starts_up = af == AF_IN;
	o.indicator_from_request = true;
	o.ppp_unit = uppp_unit;
	o.procs = af == AF_IN6 ? procs6 : procs4;
	o.add_flags = add_flags;
	o.add_mtu = add_mtu;
	o.change = family_change;
	o.release = af == AF_IN6 ? release6 : rnh_iff_own_nh_release;
	o.free = family_free;
	return o;
}

constexpr struct uppp_fam_ops sppp4_fam = make_ops(AF_IN), sppp6_fam = make_ops(AF_IN6);

} // namespace

namespace {

void nh_told_alone(struct rnh_t *nh) { rnh_selective_change(nh, ifstate_all_clients_mask); }

void nh_told(struct rnh_t *nh)
{
	if (nh == nullptr)
		return;
	rnh_selective_change(nh, ifstate_all_clients_mask);
	if (tag_rnh_walker != nullptr)
		tag_rnh_walker(nh->rnh_index, nh_told_alone, false);
}

} // namespace

void sppp_iff_update_rnh(struct iff_t *iff)
{
	if (iff == nullptr)
		return;
	for (struct ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next)
		for (void *nh : a->ifa_nh)
			nh_told(static_cast<struct rnh_t *>(nh));
	nh_told(iff->iff_nh);
}

void sppp_update_rnh(struct ifl_t *ifl)
{
	// a LAC's session unit is not refreshed
	if (ifl == nullptr || ifl->ifl_encaps == ENCAPS_LAC)
		return;
	for (struct iff_t *f = ifl->ifl_family; f != nullptr; f = f->iff_next)
		sppp_iff_update_rnh(f);
}

int sppp_fam_device_send(void *arg, struct mbuf *m)
{
	auto *dev = static_cast<struct ifd_t *>(arg);
	return dev->ifd_output != nullptr ? dev->ifd_output(dev, m) : (m_freem(m), ENETDOWN);
}

int sppp_fam_refuse(struct iff_t *iff, struct mbuf *m)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *dev = ifl != nullptr ? ifl->ifl_dev : nullptr;
	int e = 0;
	if (dev == nullptr || (iff->iff_flags & IFF_F_DOWN) || (dev->ifd_flags & IFD_DOWN_BITS))
		e = ENETDOWN;
	else if (dev->ifd_flags & IFD_F_NOBUFS) {
		if (dev->ifd_sppp != nullptr)
			dev->ifd_sppp->out_drops++;
		e = ENOBUFS;
	}
	if (e != 0)
		m_freem(m);
	return e;
}

uint32_t in_sppp_get_ppp_header(const struct ifl_t *ifl, const uint8_t **hdr)
{
	const header h = ppp_header(ifl, false);
	*hdr = h.b;
	return h.len;
}

uint32_t in6_sppp_get_ppp_header(const struct ifl_t *ifl, const uint8_t **hdr)
{
	const header h = ppp_header(ifl, true);
	*hdr = h.b;
	return h.len;
}

int in_sppp_rnhoutput(struct rnh_t *nh, void *m, int flags) { return output4(nh, static_cast<struct mbuf *>(m), flags, true); }
int in_ciscohdlc_rnhoutput(struct rnh_t *nh, void *m, int flags)
{
	return output4(nh, static_cast<struct mbuf *>(m), flags, false);
}

int in_sppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&sppp4_fam, ifl, iff, op, varg);
}

int in6_sppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&sppp6_fam, ifl, iff, op, varg);
}

namespace {

// The family's first address while the unit's destination profile says
// the peer's address comes from a pool (an aggregate's never does).
struct ifa_t *pool_first(struct iff_t *iff)
{
	const struct uppp_ifl *u = uppp_ifl_of(iff->iff_ifl);
	if (u == nullptr || u->dest_profile == nullptr || is_aggregate_ifd(iff->iff_ifl->ifl_dev))
		return nullptr;
	return (u->dest_profile[UPPP_PROFILE_LEN] & 0x01) ? iff->iff_addrs : nullptr;
}

} // namespace

int in_sppp_profile_ifarequest(struct iff_t *iff, void *varg, uint32_t op, const struct in_tun_ops *ops, bool takes,
    bool ppp)
{
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	if (iff == nullptr || arg == nullptr || arg->req == nullptr)
		return EINVAL;
	struct ifl_t *ifl = iff->iff_ifl;
	struct rtb *rtb = rt_table_get(AF_IN, iff->iff_rtbid);
	const auto *m = static_cast<const ifa_msg_rec *>(arg->req->addr);
	// While the peer's address comes from a pool every request acts on the
	// family's first address, whatever it names.
	if (struct ifa_t *first = ppp ? pool_first(iff) : nullptr) {
		switch (op) {
		case IFR_ADD:
			return EEXIST;
		case IFR_DELETE:
			if (rtb == nullptr)
				return EINVAL;
			in_tun_ifa_delete(rtb, iff, first);
			if (iff->iff_addrs == nullptr)
				uppp_del_dest_profile(ifl);
			return 0;
		case IFR_GET:
			arg->result = first;
			return 0;
		default:
			break;
		}
	}
	int e;
	if (m == nullptr || m->ppp_data.len == 0 || !takes) {
		// the generic decoder refuses a profile where none is taken
		e = in_tun_ifarequest(iff, rtb, varg, op, ops);
	} else {
		// the profile, which the generic decoder refuses, taken off first
		// and kept by the PPP support
		if (!m->ppp_data.ptr)
			return EINVAL;
		ifa_msg_rec plain = *m;
		plain.ppp_data = {};
		struct ifa_req req = *arg->req;
		req.addr = &plain;
		struct ifa_op_arg inner = { &req, nullptr };
		const bool keep = op == IFR_ADD && ppp && !((arg->req->flags & 0x10) && !replica());
		if (keep)
			if (int pe = uppp_add_dest_profile(ifl, iff, m->ppp_data.ptr.get(), m->ppp_data.len))
				return pe;
		e = in_tun_ifarequest(iff, rtb, &inner, op, ops);
		if (e != 0 && keep && iff->iff_addrs == nullptr)
			uppp_del_dest_profile(ifl);
		arg->result = inner.result;
	}
	// the profile goes with the unit's last address
	if (e == 0 && op == IFR_DELETE && ppp && iff->iff_addrs == nullptr)
		uppp_del_dest_profile(ifl);
	return e;
}
