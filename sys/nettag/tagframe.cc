// The MPLS family on label-switched interface (lsi) units, GRE and vt
// units, and the ISO next hops over labels. On lsi units:
// the family record with its maximum labels, and the MTU rules of such
// units. Labelled packets reach these units from label input, not through
// the family; its table holds only the maximum-labels slot.
#include "sys/nettag/tag.h"

#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/errno.h"

namespace {

constexpr uint32_t LSI_MTU_CAP = 4470;

// A unit number above 0x7fff names no label-switched unit the family can
// be on.
int lsi_check(const struct ifl_t *ifl) { return ifl->ifl_subunit > 0x7fff ? EOPNOTSUPP : 0; }

// The device MTU, capped at 4470 less the room of the labels, unless an MTU
// within the device's was asked for.
uint32_t lsi_mtu(const struct ifl_t *ifl, uint32_t mtu, uint64_t, uint32_t labels, bool add)
{
	const uint32_t dev = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0xffffffffu;
	const uint32_t room = 4 * labels < LSI_MTU_CAP ? LSI_MTU_CAP - 4 * labels : 0;
	const uint32_t capped = dev < room ? dev : room;
	if (add)
		return mtu != 0 ? (mtu < dev ? mtu : dev) : capped;
	return mtu == 0 || mtu > dev ? capped : mtu;
}

const struct tag_family_rules lsi_rules = { &tag_lsi_procs, lsi_check, lsi_mtu };

} // namespace

constinit const struct iff_procs_t tag_lsi_procs = iff_procs_make(0, {
	{ IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

// A label next hop over an lsi unit's next hop (the VPLS family's): the
// engines switch it; no gateway.
int tag_lsi_nhrequest(void *, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag)
{
	return tag_label_nh_over(ip, tag, nullptr, discard_output, nullptr, out);
}

void tag_lsi_nhfree(struct rnh_t *nh) { tag_nhfree1(nh); }

int tag_lsi_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    const void *items, uint32_t nitems, struct iff_t **result)
{
	return tag_family_iffconfig(&lsi_rules, ifl, iff, op, mtu, flags, rtbid, items, nitems, result);
}

// ---- The MPLS family on GRE units: labelled packets leave under the
// unit's outer header with GRE protocol 0x8847 (0x0800 when the request
// sends no label).

#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/mbuf.h"

namespace {

constexpr uint64_t IFF_MTU_CFG = 0x800;
constexpr uint32_t IFL_F_DOWN_BITS = 0x3;

uint32_t gre_mtu(const struct ifl_t *ifl, uint32_t mtu, uint64_t flags, uint32_t labels, bool)
{
	if (flags & IFF_MTU_CFG)
		return mtu != 0 ? mtu : 0xffffffffu;
	const struct gre_ifl *u = gre_unit(const_cast<struct ifl_t *>(ifl));
	if (u == nullptr || u->unit_mtu == 0xffffffffu)
		return 0xffffffffu;
	const uint32_t room = u->hdrlen + 4 * labels;
	return u->unit_mtu > room ? u->unit_mtu - room : 0;
}

int gre_check(const struct ifl_t *ifl) { return gre_unit(const_cast<struct ifl_t *>(ifl)) != nullptr ? 0 : EINVAL; }

bool gre_outer(struct ifl_t *ifl, const uint8_t **hdr, uint32_t *len, bool *down)
{
	struct gre_ifl *u = gre_unit(ifl);
	if (u == nullptr)
		return false;
	*hdr = u->hdr;
	*len = u->hdrlen;
	*down = u->down != 0 || (ifl->ifl_flags & IFL_F_DOWN_BITS) != 0;
	return true;
}

int gre_send(struct ifl_t *ifl, struct mbuf *m, bool labelled)
{
	return gre_ifoutput(gre_unit(ifl), m, labelled ? GRE_PROTO_MPLS : GRE_PROTO_IP, 7, 0);
}

const struct tag_tunnel_kind gre_kind = { gre_outer, gre_send, gre_mtu };

int tag_gre_output(struct rnh_t *nh, void *m, int flags)
{
	return tag_tunnel_output(&gre_kind, nh, static_cast<struct mbuf *>(m), flags);
}

} // namespace

int tag_gre_nhresolve(struct iff_t *iff, void *args, uint32_t)
{
	return tag_tunnel_nhresolve(iff, args, tag_gre_output);
}

// The engines forward what the GRE label next hop carries as the tunnel
// does its own.
int tag_gre_nhrequest(void *, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag)
{
	const int e = tag_tunnel_nhrequest(ip, tag, nullptr, tag_gre_output, out);
	if (e == 0 && *out != nullptr)
		gre_rnh_set_forwarding_flags(*out);
	return e;
}

int tag_gre_nhR(struct iff_t *iff, void *args, uint32_t v) { return tag_tunnel_nhR(iff, args, v, tag_gre_nhrequest); }

int tag_gre_ifchange(struct iff_t *iff, void *, uint32_t bits) { return tag_tunnel_ifchange(&gre_kind, iff, bits); }

int tag_gre_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t mtu)
{
	const uint32_t was = iff->iff_mtu;
	iff->iff_mtu = gre_mtu(ifl, mtu, iff->iff_flags, iff_tag_get_max_labels(iff), false);
	return iff->iff_mtu != was ? 1 : 0;
}

// Kind 0: the outer header, its GRE protocol 0x8847; kind 2: the two
// cookies first (none for a request that sends no label).
int tag_gre_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	struct gre_ifl *u = a != nullptr && a->nh != nullptr && a->nh->rnh_iff != nullptr
	    ? gre_unit(a->nh->rnh_iff->iff_ifl)
	    : nullptr;
	if (u == nullptr || u->hdrlen == 0 || (kind != 0 && kind != 2) || a->nh->rnh_type != RNH_UNICAST)
		return 0;
	if (kind == 2 && rnh_has_valid_tag(a->nh) && rnh_tagt(a->nh)->tagt_opcode == TAG_OUTPUT_IP)
		return 0;
	const uint8_t *rw = nullptr;
	const int n = gre_rnh_getrewrite(a->nh, (int)kind, &rw, GRE_PROTO_MPLS);
	if (n > 0 && rw != nullptr && a->buf != nullptr)
		memcpy(a->buf, rw, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}

int tag_gre_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }

constinit const struct iff_procs_t tag_greprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, tag_gre_nhresolve }, { IFFP_NHREQUEST, tag_gre_nhR }, { IFFP_NHFREE, tag_gre_nhfree },
	{ IFFP_GETREWRITE, tag_gre_getrewrite }, { IFFP_IFCHANGE, tag_gre_ifchange },
	{ IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

namespace {

const struct tag_family_rules gre_rules = { &tag_greprocs, gre_check, gre_mtu };

int tag_gre_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    const void *items, uint32_t nitems, struct iff_t **result)
{
	if (op == IFR_ADD && (iff_flags_settable(flags) & IFF_MTU_CFG) && mtu >= 1 && mtu <= 67)
		return EINVAL;
	return tag_family_iffconfig(&gre_rules, ifl, iff, op, mtu, flags, rtbid, items, nitems, result);
}

void tag_gre_sysinit(void *)
{
	gre_tag_hooks.iffconfig = tag_gre_iffconfig;
	gre_tag_hooks.nhresolve = tag_gre_nhresolve;
	gre_tag_hooks.iffinfo = tag_common_iffinfo;
	gre_tag_hooks.input = tag_recv_input;
	// labelled requests on the inet family: over its next hop
	gre_tag_hooks.nhrequest = [](struct rnh_t *base, const uint8_t *tag, uint16_t, struct rnh_t **out) {
		return tag_gre_nhrequest(nullptr, base, out, tag);
	};
	gre_tag_hooks.nhfree = [](struct iff_t *iff, struct rnh_t *nh) { return tag_gre_nhfree(iff, nh, 0); };
	gre_tag_hooks.nhdelete = tag_iff_nhdelete;
	gre_tag_hooks.nh_detach = tag_rnh_detach;
}

} // namespace

SYSINIT(tag_gre, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_gre_sysinit, nullptr);

// ---- The MPLS family on VPN tunnel (vt) units: label next hops the
// engines forward with the unit's cookies; what the host would send
// through them is dropped.

#include "sys/net/tunnel/if_vt.h"

namespace {

uint32_t vt_mtu(const struct ifl_t *ifl, uint32_t, uint64_t, uint32_t, bool)
{
	return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0xffffffffu;
}

int vt_check(const struct ifl_t *ifl) { return vt_unit(const_cast<struct ifl_t *>(ifl)) != nullptr ? 0 : EINVAL; }

} // namespace

int tag_vt_nhresolve(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(args);
	if (a == nullptr || a->tag == nullptr)
		return EINVAL;
	if (int e = tag_valid_pe_ce_op(reinterpret_cast<const struct tagt *>(a->tag)))
		return e;
	return tag_tunnel_nhresolve(iff, args, discard_output);
}

// A label next hop the engines forward through the unit's cookies, over a
// vt unit's inet next hop (checked against the MPLS family given).
int tag_vt_nhrequest(void *, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag, struct iff_t *mpls)
{
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	if (tag == nullptr)
		return EINVAL;
	if (int e = tag_valid_vt_op(reinterpret_cast<const struct tagt *>(tag)))
		return e;
	return tag_label_nh_over(ip, tag, mpls, discard_output, nullptr, out);
}

// Slot 2: the table's own next hops, else the vt unit's inet next hop
// with a label next hop over it, the request's flags ORed in.
int tag_vt_nhR(struct iff_t *iff, void *args, uint32_t v)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	if (a->tag != nullptr)
		if (int e = tag_valid_vt_op(reinterpret_cast<const struct tagt *>(a->tag)))
			return e;
	if (tag_nhrequest(iff, args, v) == 0)
		return 0;
	struct rnh_t *ip = nullptr;
	if (int e = tag_tunnel_inet_nh(iff, args, v, &ip))
		return e;
	struct iff_t *mpls = iff->iff_af == AF_MPLS_FAMILY ? iff_find(iff->iff_ifl, AF_MPLS_FAMILY) : nullptr;
	if (int e = tag_vt_nhrequest(nullptr, ip, a->out, a->tag, mpls))
		return e;
	(*a->out)->rnh_flags |= a->nh_flags;
	return 0;
}

int tag_vt_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }

namespace {

int vt_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr)
		return 0;
	const uint8_t *s = nullptr;
	const int n = vpn_tun_getrewrite(a->nh, (int)kind, &s);
	if (n > 0 && s != nullptr && a->buf != nullptr)
		memcpy(a->buf, s, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}


// A label next hop of the VPLS family over its own discarding next hop:
// the engines switch it through the unit's cookies.
int vt_label_nhrequest(struct rnh_t *base, const uint8_t *tag, uint16_t flags, struct rnh_t **out)
{
	if (int e = tag_vt_nhrequest(nullptr, base, out, tag, nullptr))
		return e;
	(*out)->rnh_flags |= flags;
	return 0;
}

int vt_label_nhfree(struct iff_t *iff, struct rnh_t *nh) { return tag_nhfree(iff, nh, 0); }

constinit const struct iff_procs_t tag_vt_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, tag_vt_nhresolve }, { IFFP_NHREQUEST, tag_vt_nhR }, { IFFP_NHFREE, tag_vt_nhfree },
	{ IFFP_GETREWRITE, vt_getrewrite }, { IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

const struct tag_family_rules vt_rules = { &tag_vt_procs, vt_check, vt_mtu };

// A change is not taken: the family stays as it was.
int tag_vt_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    const void *items, uint32_t nitems, struct iff_t **result)
{
	if (op == IFR_CHANGE) {
		*result = iff;
		return EOPNOTSUPP;
	}
	return tag_family_iffconfig(&vt_rules, ifl, iff, op, mtu, flags, rtbid, items, nitems, result);
}

void tag_vt_sysinit(void *)
{
	vt_tag_hooks.iffconfig = tag_vt_iffconfig;
	vt_tag_hooks.nhrequest = vt_label_nhrequest;
	vt_tag_hooks.nhfree = vt_label_nhfree;
	vt_tag_hooks.nhdelete = tag_iff_nhdelete;
	vt_tag_hooks.nh_detach = tag_rnh_detach;
}

} // namespace

SYSINIT(tag_vt, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_vt_sysinit, nullptr);

// ---- ISO next hops over labels: pops the provider-edge rule takes,
// over the unit's ISO next hop, the gateway kept for the engines.

namespace {

struct __attribute__((packed)) iso_label_part {
	uint8_t gw[TAG_ISO_GW_MAX];
};

} // namespace

int tag_if_nhrequest_iso(struct iff_t *iso, struct rnh_t *nh, const uint8_t *gw, struct rnh_t **out,
    const uint8_t *tag)
{
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	if (iso == nullptr || nh == nullptr || tag == nullptr || nh->rnh_type != RNH_UNICAST || rnh_has_valid_tag(nh))
		return EINVAL;
	const auto *t = reinterpret_cast<const struct tagt *>(tag);
	if (int e = tag_valid_pe_ce_op(t))
		return e;
	if (gw != nullptr && (gw[0] < 2 || gw[0] > TAG_ISO_GW_MAX))
		return EINVAL;
	struct rnh_t *old_nh = nullptr, *new_nh = nullptr;
	if (int e = tag_nhalloc(nh, t, 0, 0, TAG_NH_MIN_SIZE + (uint32_t)sizeof(struct iso_label_part), &old_nh,
		    &new_nh, iso, 0))
		return e;
	if (old_nh != nullptr) {
		*out = old_nh;
		return 0;
	}
	new_nh->rnh_type = RNH_UNICAST;
	new_nh->rnh_output = discard_output;
	auto *p = reinterpret_cast<struct iso_label_part *>(reinterpret_cast<uint8_t *>(new_nh) + TAG_NH_SIZE);
	return tag_label_nh_publish(new_nh, p->gw, gw, out);
}
