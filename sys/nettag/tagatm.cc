// The MPLS family on point-to-point routed ATM units, and the label next
// hops of a labelled route over the unit: they ride on the inet family's
// one next hop, and their packets leave behind the circuit's header and
// LLC/SNAP with Ethertype 0x8847 (RFC 2684), made at each send so that a
// new circuit header is followed at once. Those over the inet6 family's
// next hop are tagin6.cc's.
#include "sys/nettag/tag.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/netinet/in_atm.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/systm.h"

namespace {

constexpr uint64_t IFF_MTU_CFG = 0x800;
constexpr uint32_t LINK_ROOM = 8;
constexpr uint32_t DEV_DOWN = 0xb, UNIT_DOWN = 0x3;
constexpr uint8_t SNAP_MPLS[8] = { 0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0x47 };
// PPP over the circuit (RFC 2364): LLC with NLPID 0xCF and the MPLS
// protocol, or the protocol alone on a VC-multiplexed circuit.
constexpr uint8_t PPP_LLC_MPLS[6] = { 0xfe, 0xfe, 0x03, 0xcf, 0x02, 0x81 };
constexpr uint8_t PPP_VCMUX_MPLS[2] = { 0x02, 0x81 };

uint32_t dev_mtu(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0; }

// Only the units that carry inet carry labels.
int atm_check(const struct ifl_t *ifl) { return in_atm_unit_ok(ifl) ? 0 : EOPNOTSUPP; }

// A configured MTU, else the device's less 8, less the labels' room where
// that leaves more.
uint32_t atm_mtu(const struct ifl_t *ifl, uint32_t mtu, uint64_t flags, uint32_t labels, bool)
{
	if ((flags & IFF_MTU_CFG) && mtu != 0)
		return mtu;
	const uint32_t d = dev_mtu(ifl), room = d > LINK_ROOM ? d - LINK_ROOM : 0;
	return room > 4 * labels ? room - 4 * labels : room;
}

int tag_atm_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }

struct __attribute__((packed)) atm_label_part {
	uint8_t gw[28];                   // sockaddr_in
};

int atm_label_nh(struct rnh_t *ip, const struct tagt *t, const uint8_t *gw, struct rnh_t **out)
{
	*out = nullptr;
	if (ip->rnh_af != AF_INET_FAMILY)
		return EINVAL;
	struct rnh_t *old_nh = nullptr, *new_nh = nullptr;
	if (int e = tag_nhalloc(ip, t, 0, 0, TAG_NH_MIN_SIZE + (uint32_t)sizeof(struct atm_label_part), &old_nh,
		    &new_nh, nullptr, 0))
		return e;
	if (old_nh != nullptr) {
		*out = old_nh;
		return 0;
	}
	new_nh->rnh_type = RNH_UNICAST;
	new_nh->rnh_output = tag_atm_output;
	struct tag_atm_rewrite rw;
	if (tag_atm_get_rewr_info(ip, t, &rw) != 0) {
		tag_nhfree1(new_nh);
		return EINVAL;
	}
	auto *p = reinterpret_cast<struct atm_label_part *>(reinterpret_cast<uint8_t *>(new_nh) + TAG_NH_SIZE);
	return tag_label_nh_publish_addr(new_nh, p->gw, gw, false, out);
}

// Slot 1 of the inet and MPLS families: a labelled route whose gateway the
// unit's routes cover.
int tag_atmnhresolve(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(args);
	if (int e = tag_resolve_args_check(a))
		return e;
	return atm_label_nh(a->nh, reinterpret_cast<const struct tagt *>(a->tag), a->plen != 0 ? a->addr : nullptr,
	    a->out);
}

void labelled_nhfree(struct rnh_t *nh) { tag_nhfree1(nh); }

int label_rw_update(struct rnh_t *lnh)
{
	if (lnh == nullptr || !rnh_has_valid_tag(lnh))
		return -1;
	struct rnh_t *ip = tag_ipnhfind(lnh);
	struct tag_atm_rewrite rw;
	return ip != nullptr && !rnh_has_valid_tag(ip) && tag_atm_get_rewr_info(ip, rnh_tagt(lnh), &rw) == 0 ? 0 : -1;
}

} // namespace

constinit const struct iff_procs_t tag_atmprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, tag_atmnhresolve }, { IFFP_NHREQUEST, tag_nhrequest1 }, { IFFP_NHFREE, tag_atm_nhfree },
	{ IFFP_GET_MAX_LABELS, tag_atm_get_max_labels },
});

namespace {

const struct tag_family_rules atm_rules = { &tag_atmprocs, atm_check, atm_mtu };

// An MTU that does not fit the device with the link room is refused
// (E2BIG) before anything changes.
int tag_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	if (op != IFR_DELETE && (r == nullptr || ifl == nullptr))
		return EINVAL;
	if (r != nullptr && (iff_flags_settable(r->iff_flags) & IFF_MTU_CFG) && r->mtu != 0 &&
	    (uint64_t)r->mtu + LINK_ROOM > dev_mtu(ifl))
		return E2BIG;
	struct iff_t *out = iff;
	const int e = tag_family_iffconfig(&atm_rules, ifl, iff, op, r != nullptr ? r->mtu : 0,
	    r != nullptr ? r->iff_flags : 0, r != nullptr ? r->rtbid : 0, r != nullptr ? r->items : nullptr,
	    r != nullptr ? r->nitems : 0, &out);
	if (arg != nullptr)
		arg->result = out;
	return e;
}

void tag_atm_sysinit(void *)
{
	atm_tag_hooks.iffconfig = tag_atm_iffconfig;
	atm_tag_hooks.nhresolve = tag_atmnhresolve;
	atm_tag_hooks.nhrequest = tag_atmnhrequest;
	atm_tag_hooks.nhfree = labelled_nhfree;
	atm_tag_hooks.nhdelete = tag_iff_nhdelete;
	atm_tag_hooks.walk = tag_rnh_walker;
	atm_tag_hooks.rw_update = label_rw_update;
}

} // namespace

SYSINIT(tag_atm, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_atm_sysinit, nullptr);

int tag_atm_get_rewr_info(const struct rnh_t *ip, const struct tagt *t, struct tag_atm_rewrite *out)
{
	if (t == nullptr)
		return -1;
	if (ip == nullptr || rnh_has_valid_tag(ip))
		panic("%s: %s(): rnh = %p", "sys/nettag/tagatm", "tag_atm_get_rewr_info", (const void *)ip);
	struct iff_t *in = ip->rnh_iff;
	if (in == nullptr || (in->iff_af != AF_INET_FAMILY && in->iff_af != AF_INET6_FAMILY))
		return -1;
	uint8_t rw[sizeof(out->header)];
	struct iff_rewrite_args a = { ip, rw, sizeof(rw) };
	const int n = in_atm_getrewrite(in, &a, 0);
	// the circuit's header alone
	const int l = in_atm_getrewrite(in, &a, 2);
	if (n <= 0 || l < 0 || l > n || (size_t)n > sizeof(rw))
		return -1;
	bzero(out, sizeof(*out));
	if (t->tagt_opcode == TAG_OUTPUT_IP) {
		memcpy(out->header, rw, (size_t)n);
		out->len = (uint8_t)n;
		return 0;
	}
	const uint8_t encaps = in->iff_ifl != nullptr ? in->iff_ifl->ifl_encaps : 0;
	const uint8_t *trailer = SNAP_MPLS;
	size_t tl = sizeof(SNAP_MPLS);
	if (encaps == ATM_ENCAPS_PPP_LLC) {
		trailer = PPP_LLC_MPLS;
		tl = sizeof(PPP_LLC_MPLS);
	} else if (encaps == ATM_ENCAPS_PPP_VCMUX) {
		trailer = PPP_VCMUX_MPLS;
		tl = sizeof(PPP_VCMUX_MPLS);
	}
	if ((size_t)l + tl > sizeof(out->header))
		return -1;
	memcpy(out->header, rw, (size_t)l);
	memcpy(out->header + l, trailer, tl);
	out->len = (uint8_t)(l + tl);
	return 0;
}

int tag_atmnhrequest(struct rnh_t *ip, const uint8_t *tag, struct rnh_t **out)
{
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	if (ip == nullptr || tag == nullptr || ip->rnh_type != RNH_UNICAST || rnh_has_valid_tag(ip))
		return EINVAL;
	return atm_label_nh(ip, reinterpret_cast<const struct tagt *>(tag), nullptr, out);
}

// Labels pushed (unless they already are), then the circuit's header for
// labels, or the inet one once the last label is popped.
int tag_atm_send(struct rnh_t *nh, struct mbuf *m, int flags)
{
	struct ifl_t *ifl = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	if (ifl == nullptr || !rnh_has_valid_tag(nh)) {
		m_freem(m);
		return ENETDOWN;
	}
	uint8_t op = rnh_tagt(nh)->tagt_opcode;
	if (!(flags & TAG_OF_ENCODED)) {
		int err = 0;
		if ((m = tag_generic_output(nh, m, flags, &op, &err)) == nullptr)
			return err;
	}
	struct ifd_t *dev = ifl->ifl_dev;
	if (dev == nullptr || dev->ifd_output == nullptr || (dev->ifd_flags & DEV_DOWN) || (ifl->ifl_flags & UNIT_DOWN)) {
		m_freem(m);
		return ENETDOWN;
	}
	struct rnh_t *ip = tag_ipnhfind(nh);
	struct tagt t = *rnh_tagt(nh);
	if (op == TAG_OUTPUT_REMOVE)
		t.tagt_opcode = TAG_OUTPUT_IP;
	struct tag_atm_rewrite rw;
	if (ip == nullptr || rnh_has_valid_tag(ip) || tag_atm_get_rewr_info(ip, &t, &rw) != 0) {
		m_freem(m);
		return EINVAL;
	}
	if ((m = ip_link_prepend(m, rw.len, rw.header)) == nullptr)
		return ENOBUFS;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	const int32_t bytes = m->m_pkthdr.len;
	const int e = dev->ifd_output(dev, m);
	if (e == 0) {
		auto *vc = reinterpret_cast<struct vpci_node *>(ifvc_findnext(ifl, nullptr));
		if (vc != nullptr)
			atm_incr_local_output_stats(ifl, vc->dn_cookie, bytes, 1);
	}
	return e;
}

int tag_atm_output(struct rnh_t *nh, void *m, int flags) { return tag_atm_send(nh, static_cast<struct mbuf *>(m), flags); }

int tag_atm_raw_output(struct rnh_t *nh, void *m, int flags, const void *)
{
	return tag_atm_send(nh, static_cast<struct mbuf *>(m), flags | TAG_OF_RAW);
}

int tag_atm_get_max_labels(struct iff_t *iff, void *p, uint32_t v) { return tag_common_get_max_labels(iff, p, v); }
int tag_change_atm_max_labels(struct iff_t *iff, const struct iff_req *r, int *changed)
{
	return tag_change_max_labels_req(iff, r, changed);
}
int tag_atm_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b) { return tag_common_iffinfo(op, iff, b); }
