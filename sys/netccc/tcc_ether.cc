// The translational cross-connect family on Ethernet units: IPv4 packets
// of the cross-connect leave the unit addressed to its one neighbour host,
// through the family's own next hop and the header it stores.
#include "sys/netccc/ccc.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/nettag/tag.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t TCC_DEV_NO_OUTPUT = 0x1 | 0x2 | 0x8;
constexpr uint16_t TCC_ETHERTYPE_IP = 0x0800;
// Where the addresses stand in the family's link-level record.
constexpr uint32_t TCC_LLADDR_ADDRS = 12;
constexpr uint16_t TCC_REQ_SET_FLAGS = 0x200;
// The unit change that makes the own next hop be announced again.
constexpr uint32_t TCC_CHANGE_NH = 0x8;

struct tcc_ether_part *part_of(const struct iff_t *iff)
{
	return iff != nullptr && iff->iff_af == AF_TCC ? static_cast<struct tcc_ether_part *>(iff->iff_media) : nullptr;
}

bool is_rep()
{
	return if_platform()->is_rep != 0;
}

struct ifd_t *dev_of(const struct iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
}

uint32_t unit_mtu(const struct ifl_t *ifl)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (const struct ether_dev *ed = ether_dev_of(ifd))
		return ed->ed_mtu;
	const struct ifmedia_t *m = ifd != nullptr ? &ifd->ifd_media : nullptr;
	if (m != nullptr && m->ifm_hdrlen != 0 && m->ifm_mtu > m->ifm_hdrlen)
		return m->ifm_mtu - m->ifm_hdrlen;
	return ETHER_MTU;
}

bool both_tags_on_host_frames(struct ifd_t *ifd)
{
	const uint16_t mf = ether_pfe_hooks.media_flags != nullptr ? ether_pfe_hooks.media_flags(ifd) : 0;
	return (mf & ETHER_MF_FLEX_TAGGING) != 0;
}

bool mac_zero(const uint8_t *mac)
{
	for (int i = 0; i < ETHER_ADDR_LEN; i++)
		if (mac[i] != 0)
			return false;
	return true;
}

// The neighbour and proxy addresses and the neighbour MAC of a link-level
// record; EINVAL when the record is too short to hold them.
int addrs_from(const uint8_t *lladdr, struct tcc_ether_info_rec *out)
{
	if (lladdr == nullptr || lladdr[0] < TCC_LLADDR_ADDRS + sizeof(*out))
		return EINVAL;
	memcpy(out, lladdr + TCC_LLADDR_ADDRS, sizeof(*out));
	return 0;
}

void own_nh_drop(struct tcc_ether_part *p)
{
	struct rnh_t *nh = p->nh;
	if (nh == nullptr)
		return;
	p->nh = nullptr;
	rnh_detach(nh);
	rnh_ref_drop(nh);
}

void family_free(struct iff_t *iff)
{
	if (struct tcc_ether_part *p = part_of(iff)) {
		own_nh_drop(p);
		free(p->lladdr, M_IFFAMILY);
		free(p, M_IFFAMILY);
		iff->iff_media = nullptr;
	}
	iff_free_filter(iff);
	free(iff, M_IFFAMILY);
}

// Takes the addresses of a request's link-level record.
void addrs_set(struct tcc_ether_part *p, const struct tcc_ether_info_rec &a)
{
	p->addrs = a;
	p->built = 0;
	p->resolved = mac_zero(a.remote_mac) ? 0 : 1;
}

uint32_t tag_room(const uint8_t *tag)
{
	if (tag == nullptr)
		return 0;
	const uint8_t c = tag[RNH_TAG_COUNTS];
	return 8u * (c & 0xfu) + 7u * (c >> 4);
}

uint8_t own_nh_type(const struct tcc_ether_part *p)
{
	return p->resolved ? RNH_UNICAST : RNH_HOLD;
}

int nhrequest(struct iff_t *iff, const struct rt_iff_nhreq_args *a)
{
	*a->out = nullptr;
	struct tcc_ether_part *p = part_of(iff);
	if (p == nullptr || iff->iff_ifl == nullptr)
		return EAFNOSUPPORT;
	if (a->selector != 0 || a->type != RNH_UNICAST)
		return EINVAL;
	const uint8_t *tag = a->tag;
	if (tag != nullptr) {
		const auto *t = reinterpret_cast<const struct tagt *>(tag);
		if (tag_iff_mpls_check_required(t))
			if (int e = tag_invalid_no_of_label(iff, t))
				return e;
	}
	uint32_t index = a->index;
	if (index == 0)
		(void)rnh_addi_get_nhindex(nullptr, &index);
	if (struct rnh_t *old = p->nh) {
		const bool same = tag != nullptr ? rnh_compare_tag(old, tag) == 0 : !rnh_has_valid_tag(old);
		if (same && (!is_rep() || old->rnh_index == index)) {
			*a->out = old;
			return 0;
		}
		if (index != 0 && old->rnh_index == index)
			own_nh_drop(p);
	}
	constexpr uint32_t base = sizeof(struct rnh_t) + RNH_TAG_SIZE;
	struct rnh_t *nh = rnh_alloc2_with_tag(base + tag_room(tag), index, rt_iff_scope(iff), 0);
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_output = tcc_ether_output;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_ifl_index = iff->iff_ifl->ifl_index;
	nh->rnh_type = own_nh_type(p);
	nh->rnh_kflags |= RNHKF_REP_ADD_OK;
	if (a->nh_flags & TCC_REQ_SET_FLAGS)
		nh->rnh_flags |= a->nh_flags;
	if (tag != nullptr && rnh_set_tag(nh, tag, base) != 0) {
		rnh_free(nh);
		return EINVAL;
	}
	rnh_ref_take(nh);
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		return ENOMEM;
	}
	own_nh_drop(p);
	p->nh = nh;
	*a->out = nh;
	return 0;
}

int slot_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	return nhrequest(iff, a);
}

int slot_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr)
		return 0;
	return tcc_ether_getrewrite(a->nh, (int)kind, a->buf, a->cap);
}

int slot_ifchange(struct iff_t *iff, void *, uint32_t flags)
{
	return tcc_ether_ifchange(iff, flags);
}

// Builds the stored header: neighbour, device MAC, the unit's tags as
// host frames carry them, IPv4.
void header_build(struct tcc_ether_part *p, struct ifl_t *ifl, struct ifd_t *ifd)
{
	uint8_t *h = p->hdr;
	memcpy(h, p->addrs.remote_mac, ETHER_ADDR_LEN);
	if (const uint8_t *mac = ether_station_mac(ifd))
		memcpy(h + ETHER_ADDR_LEN, mac, ETHER_ADDR_LEN);
	else
		memset(h + ETHER_ADDR_LEN, 0, ETHER_ADDR_LEN);
	uint32_t off = 2 * ETHER_ADDR_LEN;
	const auto *vt = reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag);
	const uint16_t tags = vt != nullptr ? be16dec(vt->tag_count) : 0;
	auto put = [&](const uint8_t (&tpid)[2], const uint8_t (&vid)[2]) {
		memcpy(h + off, tpid, 2);
		memcpy(h + off + 2, vid, 2);
		off += ETHER_VLAN_ENCAP_LEN;
	};
	if (tags > 1 && both_tags_on_host_frames(ifd)) {
		put(vt->outer_tpid, vt->outer_vid);
		put(vt->inner_tpid, vt->inner_vid);
	} else if (tags > 1) {
		put(vt->inner_tpid, vt->inner_vid);
	} else if (tags == 1) {
		put(vt->outer_tpid, vt->outer_vid);
	}
	be16enc(h + off, TCC_ETHERTYPE_IP);
	p->hdrlen = (uint8_t)(off + 2);
	p->built = 1;
}

int family_add(struct ifl_t *ifl, struct iff_config_arg *arg)
{
	const struct iff_req *req = arg->freq;
	if (req == nullptr)
		return EINVAL;
	struct tcc_ether_info_rec addrs = {};
	if (req->lladdr != nullptr)
		if (int e = addrs_from(req->lladdr, &addrs))
			return e;
	auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return ENOMEM;
	auto *p = static_cast<struct tcc_ether_part *>(malloc(sizeof(struct tcc_ether_part), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (p == nullptr) {
		free(f, M_IFFAMILY);
		return ENOMEM;
	}
	f->iff_media = p;
	f->iff_procs = &tcc_ether_procs;
	f->iff_af = AF_TCC;
	f->iff_flags = iff_flags_settable(req->iff_flags);
	f->iff_rtbid = req->rtbid;
	f->iff_mtu = unit_mtu(ifl);
	int changed = 0;
	int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed);
	if (e == 0 && req->lladdr != nullptr) {
		p->lladdr = static_cast<uint8_t *>(malloc(req->lladdr[0], M_IFFAMILY, M_NOWAIT));
		if (p->lladdr == nullptr)
			e = ENOMEM;
		else {
			memcpy(p->lladdr, req->lladdr, req->lladdr[0]);
			addrs_set(p, addrs);
			p->mac_configured = p->resolved;
		}
	}
	if (e == 0)
		e = iff_attach(ifl, f);
	if (e != 0) {
		family_free(f);
		return e;
	}
	arg->result = f;
	return 0;
}

int family_change(struct iff_t *iff, struct iff_config_arg *arg)
{
	const struct iff_req *req = arg->freq;
	struct tcc_ether_part *p = part_of(iff);
	if (req == nullptr || p == nullptr)
		return EINVAL;
	if (req->lladdr != nullptr) {
		struct tcc_ether_info_rec addrs = {};
		if (int e = addrs_from(req->lladdr, &addrs))
			return e;
		addrs_set(p, addrs);
	}
	int changed = 0;
	if (int e = iff_copy_filter_rec(iff, static_cast<const struct iffilter_rec *>(arg->arg), &changed))
		return e;
	arg->result = iff;
	const uint64_t flags = iff_flags_kept(iff->iff_flags) | iff_flags_settable(req->iff_flags);
	if (flags != iff->iff_flags) {
		iff->iff_flags = flags;
		iff_change(iff);
		(void)ccc_nhchange(iff, p->nh);
	} else if (changed) {
		iff_change(iff);
	}
	return 0;
}

int family_delete(struct iff_t *iff, struct iff_config_arg *arg)
{
	if (part_of(iff) == nullptr)
		return EINVAL;
	own_nh_drop(part_of(iff));
	iff_remove(iff);
	iff_detach(iff);
	family_free(iff);
	arg->result = nullptr;
	return 0;
}

} // namespace

constinit const struct iff_procs_t tcc_ether_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, slot_nhrequest }, { IFFP_GETREWRITE, slot_getrewrite }, { IFFP_IFCHANGE, slot_ifchange },
});

int tcc_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, struct iff_config_arg *arg)
{
	if (arg == nullptr)
		return EINVAL;
	switch (op) {
	case IFR_ADD: return ifl != nullptr ? family_add(ifl, arg) : EINVAL;
	case IFR_CHANGE: return iff != nullptr ? family_change(iff, arg) : EINVAL;
	case IFR_DELETE: return family_delete(iff, arg);
	default: return EOPNOTSUPP;
	}
}

int tcc_ether_getrewrite(const struct rnh_t *nh, int kind, uint8_t *out, uint32_t cap)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct tcc_ether_part *p = part_of(iff);
	struct ifd_t *ifd = dev_of(iff);
	if (p == nullptr || ifd == nullptr)
		return EAFNOSUPPORT;
	if (!p->built)
		header_build(p, iff->iff_ifl, ifd);
	uint32_t len;
	switch (kind) {
	case 0: len = p->hdrlen; break;
	case 2: len = ETHER_ADDR_LEN; break;
	default: return 0;
	}
	if (out != nullptr)
		memcpy(out, p->hdr, len < cap ? len : cap);
	return (int)len;
}

int tcc_ether_output(struct rnh_t *nh, void *mp, int)
{
	auto *m = static_cast<struct mbuf *>(mp);
	if (m == nullptr)
		return EINVAL;
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct tcc_ether_part *p = part_of(iff);
	struct ifd_t *ifd = dev_of(iff);
	if (p == nullptr || ifd == nullptr) {
		m_freem(m);
		return EAFNOSUPPORT;
	}
	if (ifd->ifd_flags & TCC_DEV_NO_OUTPUT) {
		m_freem(m);
		return ENETDOWN;
	}
	// the header is written only over room the sender left for it
	const uint32_t len = p->hdrlen;
	if (!p->built || m->m_pkthdr.len < (int)len || m->m_len < (int)len) {
		m_freem(m);
		return EAFNOSUPPORT;
	}
	memcpy(mtod(m, uint8_t *), p->hdr, len);
	m->m_pkthdr.fwdidx = iff->iff_ifl->ifl_index;
	return ether_output_frame(iff->iff_ifl, m);
}

int tcc_ether_ifchange(struct iff_t *iff, uint32_t flags)
{
	struct tcc_ether_part *p = part_of(iff);
	if (p == nullptr || !(flags & TCC_CHANGE_NH) || p->nh == nullptr)
		return 0;
	(void)rnh_selective_change(p->nh, ifstate_all_clients_mask);
	return 0;
}
