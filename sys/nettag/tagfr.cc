// The MPLS family on Frame Relay units: the family record with its maximum
// labels and an MTU under the unit's link overhead and the labels' room,
// the PPP support's change and delete steps on PPP over Frame Relay units,
// and its information reply. Labelled frames reach the label layer through
// the media's input once the family is there. Label next hops ride on the
// inet family's next hops with the DLCI's header made to carry labels
// (RFC 2427 SNAP, or the unit's Ethertype); inet6 ones are tagin6.cc's.
#include "sys/nettag/tag.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

constexpr uint64_t IFF_F_EXPLICIT_MTU = 0x800;


struct fr_ifl *unit_of(struct ifl_t *ifl) { return reinterpret_cast<struct fr_ifl *>(ifl); }

uint32_t dev_mtu(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0; }

bool ppp_unit(struct ifl_t *ifl) { return ifl->ifl_encaps == FR_ENCAPS_PPP && uppp_ifl_of(ifl) != nullptr; }

// The add hands no PPP options on: only change and delete take the PPP steps.
bool no_options(struct ifl_t *) { return false; }

// The link overhead: 8 and the Q.922 address the unit keeps.
uint32_t overhead(struct ifl_t *ifl)
{
	const uint32_t key = unit_of(ifl)->fr_dlci;
	return 8 + (key != 0 ? fr_dlci_alen(key) : 4);
}

uint32_t labels_of(struct iff_t *f) { return (uint32_t)tag_common_get_max_labels(f, nullptr, 0); }

// The MTU a request leaves: the one asked for (on a change of a PPP unit
// without one and not configured, the negotiated MRU), else the device's
// under the overhead, less the labels' room where that leaves more. E2BIG
// when it does not fit the device with the overhead.
int family_mtu(struct ifl_t *ifl, uint32_t requested, uint64_t flags, uint32_t labels, bool add, uint32_t *mtu)
{
	uint32_t m = requested;
	if (m == 0 && !add && ifl->ifl_encaps == FR_ENCAPS_PPP && !(flags & IFF_F_EXPLICIT_MTU))
		if (const struct uppp_ifl *u = uppp_ifl_of(ifl); u != nullptr)
			m = u->ppp_mtu;
	const uint32_t d = dev_mtu(ifl), h = overhead(ifl);
	if (m == 0) {
		const uint32_t room = d > h ? d - h : 0;
		m = room > 4 * labels ? room - 4 * labels : room;
	}
	if ((uint64_t)m + h > d)
		return E2BIG;
	*mtu = m;
	return 0;
}

// Refused before anything is made: an MTU that does not fit.
int add_check(struct ifl_t *ifl, const struct iff_req *r)
{
	uint32_t mtu = 0;
	return family_mtu(ifl, r->mtu, 0, 0, true, &mtu);
}

const struct iff_procs_t *procs(struct ifl_t *) { return &tag_frameprocs; }



void add_mtu(struct iff_t *f, struct ifl_t *ifl, uint32_t requested)
{
	uint32_t mtu = 0;
	(void)family_mtu(ifl, requested, f->iff_flags, labels_of(f), true, &mtu);
	f->iff_mtu = mtu;
}

int family_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    uint32_t indicator)
{
	const bool lchanged = tag_change_common_max_labels(iff, r->items, r->nitems) != 0;
	const uint64_t mask = tag_iff_flag_mask();
	const uint64_t flags = (iff->iff_flags & ~mask) | (r->iff_flags & mask);
	uint32_t mtu = 0;
	if (int e = family_mtu(ifl, r->mtu, flags, labels_of(iff), false, &mtu))
		return e;
	return tag_family_change_commit(iff, filters, indicator, lchanged, mtu, flags);
}


constexpr struct uppp_fam_ops tag_fr_fam = [] {
	struct uppp_fam_ops o = tag_uppp_fam_ops(ppp_unit, procs, add_mtu, family_change);
	o.options_unit = no_options;
	o.add_check = add_check;
	return o;
}();

int tag_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&tag_fr_fam, ifl, iff, op, varg);
}

int tag_frame_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }

// ---- Label next hops

constexpr uint8_t NLPID_IP = 0xCC;
constexpr uint16_t ETHERTYPE_MPLS_UC = 0x8847;
// NLPID 0x80 (SNAP), OUI 0, Ethertype MPLS unicast
constexpr uint8_t SNAP_MPLS[6] = { 0x80, 0x00, 0x00, 0x00, 0x88, 0x47 };

// The media part behind the label part: the DLCI's header that carries
// the labels, and the gateway.
struct __attribute__((packed)) fr_label_part {
	struct tag_fr_rewrite rw;
	uint8_t pad;
	uint8_t gw[28];                   // sockaddr_in
};
static_assert(sizeof(struct tag_fr_rewrite) == 15 && sizeof(struct fr_label_part) == 44);

struct fr_label_part *part_of(struct rnh_t *nh)
{
	return reinterpret_cast<struct fr_label_part *>(reinterpret_cast<uint8_t *>(nh) + TAG_NH_SIZE);
}

bool is_frame_label_nh(const struct rnh_t *nh)
{
	return nh != nullptr && rnh_has_valid_tag(nh) && nh->rnh_output == tag_frame_output;
}

// A new label next hop over ip: its rewrite and gateway, then published.
// An existing one for the same key is handed back as it is. Inet6 next
// hops take theirs through tag_frame_nhalloc_v6.
int frame_label_nh(struct rnh_t *ip, const struct tagt *t, const uint8_t *gw, struct rnh_t **out)
{
	*out = nullptr;
	if (ip->rnh_af != AF_INET_FAMILY)
		return EINVAL;
	struct rnh_t *old_nh = nullptr, *new_nh = nullptr;
	if (int e = tag_nhalloc(ip, t, 0, 0, TAG_NH_MIN_SIZE + (uint32_t)sizeof(struct fr_label_part), &old_nh, &new_nh,
		    nullptr, 0))
		return e;
	if (old_nh != nullptr) {
		*out = old_nh;
		return 0;
	}
	struct fr_label_part *p = part_of(new_nh);
	new_nh->rnh_type = RNH_UNICAST;
	new_nh->rnh_output = tag_frame_output;
	if (tag_frame_get_rewr_info(ip, t, &p->rw) != 0) {
		tag_nhfree1(new_nh);
		return EINVAL;
	}
	return tag_label_nh_publish_addr(new_nh, p->gw, gw, false, out);
}

// Slot 1 of the inet and MPLS families: a labelled route whose gateway a
// Frame Relay family's route covers.
int tag_frame_nhresolve(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(args);
	if (int e = tag_resolve_args_check(a))
		return e;
	return frame_label_nh(a->nh, reinterpret_cast<const struct tagt *>(a->tag), a->plen != 0 ? a->addr : nullptr,
	    a->out);
}

// The header the engines send a label next hop of either family with.
int labelled_rewrite(const struct rnh_t *nh, const uint8_t **hdr)
{
	if (nh != nullptr && nh->rnh_af == AF_INET6_FAMILY) {
		const struct fr_rewrite *rw = tag_frame_nh_rewrite_v6(nh);
		if (rw == nullptr)
			return -1;
		*hdr = rw->header;
		return rw->len;
	}
	const struct tag_fr_rewrite *rw = tag_frame_nh_rewrite(nh);
	if (rw == nullptr)
		return -1;
	*hdr = rw->header;
	return rw->len;
}

void labelled_nhfree(struct rnh_t *nh) { tag_nhfree1(nh); }

void tag_fr_sysinit(void *)
{
	fr_family_hooks.tag_iffconfig = tag_fr_iffconfig;
	fr_family_hooks.tag_iffinfo = tag_fr_iffinfo;
	fr_family_hooks.tag_nhresolve = tag_frame_nhresolve;
	fr_family_hooks.tag_nhrequest = tag_frame_nhrequest;
	fr_family_hooks.tag_nhfree = labelled_nhfree;
	fr_family_hooks.tag_nhdelete = tag_iff_nhdelete;
	fr_family_hooks.tag_nh_rewrite = labelled_rewrite;
}

} // namespace

int tag_frame_get_rewr_info(const struct rnh_t *ip, const struct tagt *t, struct tag_fr_rewrite *out)
{
	if (t == nullptr)
		return -1;
	if (ip == nullptr || rnh_has_valid_tag(ip))
		panic("%s: %s(): rnh = %p", "sys/nettag/tagframe", "tag_frame_get_rewr_info", (const void *)ip);
	const struct fr_rewrite *src = inframe_nh_rewrite(ip);
	const struct ifl_t *ifl = ip->rnh_iff != nullptr ? ip->rnh_iff->iff_ifl : nullptr;
	if (src == nullptr || !src->valid || ifl == nullptr)
		return -1;
	const uint8_t encaps = ifl->ifl_encaps;
	// a header the inet family did not make is not rewritten
	const uint32_t n = src->len;
	if (n != 4 && n != 6)
		return -1;
	bzero(out, sizeof(*out));
	memcpy(out->header, src->header, n);
	out->len = (uint8_t)n;
	if (t->tagt_opcode == TAG_OUTPUT_IP)
		return 0;
	if (encaps == FR_ENCAPS_ETHERTYPE) {
		be16enc(out->header + n - 2, ETHERTYPE_MPLS_UC);
		return 0;
	}
	uint32_t p = n;
	if (out->header[p - 1] == NLPID_IP) {
		// the NLPID's place becomes the pad of the SNAP header; a pad the
		// address already had goes with it
		out->header[p - 1] = 0x00;
		if (out->header[p - 2] == 0x00)
			p -= 2;
	}
	memcpy(out->header + p, SNAP_MPLS, sizeof(SNAP_MPLS));
	bzero(out->header + p + sizeof(SNAP_MPLS), sizeof(out->header) - p - sizeof(SNAP_MPLS));
	out->len = (uint8_t)(p + sizeof(SNAP_MPLS));
	return 0;
}

const struct tag_fr_rewrite *tag_frame_nh_rewrite(const struct rnh_t *nh)
{
	if (nh == nullptr || !rnh_has_valid_tag(nh))
		return nullptr;
	return &part_of(const_cast<struct rnh_t *>(nh))->rw;
}

int tag_frame_nhrequest(struct rnh_t *ip, const uint8_t *tag, struct rnh_t **out)
{
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	if (ip == nullptr || tag == nullptr || ip->rnh_type != RNH_UNICAST || rnh_has_valid_tag(ip))
		return EINVAL;
	return frame_label_nh(ip, reinterpret_cast<const struct tagt *>(tag), nullptr, out);
}

// Labels pushed (unless they already are), then the DLCI's header for
// labels, or the inet one once the last label is popped.
int tag_frame_send(struct rnh_t *nh, struct mbuf *m, int flags)
{
	struct ifl_t *ifl = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	if (ifl == nullptr || !is_frame_label_nh(nh)) {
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
	if (dev == nullptr || dev->ifd_output == nullptr || (dev->ifd_flags & 0xb) || (ifl->ifl_flags & 0x3)) {
		m_freem(m);
		return ENETDOWN;
	}
	struct tag_fr_rewrite rw = part_of(nh)->rw;
	if (op == TAG_OUTPUT_REMOVE) {
		const struct fr_rewrite *ipw = inframe_nh_rewrite(tag_ipnhfind(nh));
		if (ipw == nullptr || ipw->len > sizeof(rw.header)) {
			m_freem(m);
			return EINVAL;
		}
		memcpy(rw.header, ipw->header, ipw->len);
		rw.len = ipw->len;
	}
	if ((m = ip_link_prepend(m, rw.len, rw.header)) == nullptr) {
		if (dev->ifd_fr != nullptr)
			dev->ifd_fr->odrops++;
		return ENOBUFS;
	}
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	const uint32_t bytes = (uint32_t)m->m_pkthdr.len;
	const int e = dev->ifd_output(dev, m);
	if (e == 0) {
		struct fr_ifl *u = unit_of(ifl);
		u->fr_obytes += bytes + 3;
		u->fr_opackets++;
	}
	return e;
}

int tag_frame_output(struct rnh_t *nh, void *m, int flags)
{
	return tag_frame_send(nh, static_cast<struct mbuf *>(m), flags);
}

int tag_frame_raw_output(struct rnh_t *nh, void *m, int flags, const void *)
{
	return tag_frame_send(nh, static_cast<struct mbuf *>(m), flags | TAG_OF_RAW);
}

int tag_frame_get_max_labels(struct iff_t *iff, void *p, uint32_t v) { return tag_common_get_max_labels(iff, p, v); }
int tag_change_frame_max_labels(struct iff_t *iff, const struct iff_req *r, int *changed)
{
	return tag_change_max_labels_req(iff, r, changed);
}
int tag_fr_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b) { return tag_common_iffinfo(op, iff, b); }

constinit const struct iff_procs_t tag_frameprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, tag_frame_nhresolve }, { IFFP_NHREQUEST, tag_nhrequest1 }, { IFFP_NHFREE, tag_frame_nhfree },
	{ IFFP_GET_MAX_LABELS, tag_frame_get_max_labels },
});

SYSINIT(tag_fr, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_fr_sysinit, nullptr);
