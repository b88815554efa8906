// The cross-connect families of the WAN media alike: one own next hop per
// family (iff_nh), frames out through the unit's device, received frames
// to the unit's cross-connect route, and the family's add, change and
// delete with the medium's own steps. The Ethernet and translational
// families take the own next-hop request and the record allocation too.
#include "sys/netccc/ccc_var.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/netccc/ccc.h"
#include "sys/nettag/tag.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"

namespace ccc {

namespace {

// Device flags that stop a cross-connect's output.
constexpr uint32_t DEV_NO_OUTPUT = 0x1 | 0x2 | 0x8;
// Request flag: the request's flags go onto the next hop.
constexpr uint16_t REQ_SET_FLAGS = 0x200;
constexpr int MPLS_LABEL_LEN = 4;

} // namespace

uint32_t tag_room(const uint8_t *tag)
{
	if (tag == nullptr)
		return 0;
	const uint8_t c = tag[RNH_TAG_COUNTS];
	return 8u * (c & 0xfu) + 7u * (c >> 4);
}

bool is_rep()
{
	return if_platform()->is_rep != 0;
}

void own_nh_drop(struct iff_t *iff)
{
	if (iff != nullptr)
		own_nh_drop(&iff->iff_nh);
}

void own_nh_drop(struct rnh_t **slot)
{
	struct rnh_t *nh = *slot;
	if (nh == nullptr)
		return;
	*slot = nullptr;
	rnh_detach(nh);
	rnh_ref_drop(nh);
}

int own_nh_request(struct iff_t *iff, const struct rt_iff_nhreq_args *a, const struct own_nh &o)
{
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
	if (struct rnh_t *old = *o.slot) {
		const bool labels_match = tag != nullptr ? rnh_compare_tag(old, tag) == 0
		                                         : !o.untagged_apart || !rnh_has_valid_tag(old);
		if (old->rnh_output == o.out && labels_match &&
		    (o.reuse_any_index || !is_rep() || old->rnh_index == index)) {
			*a->out = old;
			return 0;
		}
		// the old one gives up first an index the new one is to take
		if (index != 0 && old->rnh_index == index)
			own_nh_drop(o.slot);
	}
	constexpr uint32_t base = sizeof(struct rnh_t) + RNH_TAG_SIZE;
	struct rnh_t *nh = rnh_alloc2_with_tag(base + tag_room(tag), index, rt_iff_scope(iff), 0);
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_output = o.out;
	nh->rnh_iff = iff;
	nh->rnh_af = iff->iff_af;
	nh->rnh_ifl_index = iff->iff_ifl->ifl_index;
	nh->rnh_type = o.type;
	nh->rnh_kflags |= o.kflags;
	if (a->nh_flags & REQ_SET_FLAGS)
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
	// the one it replaces goes only once this one stands
	own_nh_drop(o.slot);
	*o.slot = nh;
	*a->out = nh;
	return 0;
}

int nhrequest(struct iff_t *iff, void *args, const struct nh_kind &k)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return EINVAL;
	const struct own_nh o = { &iff->iff_nh, a->tag != nullptr ? k.tag_out : k.out, RNH_UNICAST, k.kflags,
		k.reuse_any_index, false };
	return own_nh_request(iff, a, o);
}

int nhfree(struct iff_t *iff, void *nhp)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh == nullptr)
		return 0;
	if (iff != nullptr && iff->iff_nh == nh)
		iff->iff_nh = nullptr;
	rnh_free(nh);
	return 0;
}

int send_out(struct rnh_t *nh, struct mbuf *m, bool strip_label, int (*frame_out)(struct ifl_t *, struct mbuf *))
{
	if (m == nullptr)
		return EINVAL;
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || (ifd->ifd_flags & DEV_NO_OUTPUT) || (frame_out == nullptr && ifd->ifd_output == nullptr)) {
		m_freem(m);
		return ENETDOWN;
	}
	if (strip_label) {
		if (m->m_pkthdr.len < MPLS_LABEL_LEN) {
			m_freem(m);
			return EINVAL;
		}
		m_adj(m, MPLS_LABEL_LEN);
	}
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	return frame_out != nullptr ? frame_out(ifl, m) : ifd->ifd_output(ifd, m);
}

int input(struct ifl_t *ifl, struct mbuf *m)
{
	struct rnh_t *nh = ifl != nullptr ? ccc_findnh(ifl->ifl_index) : nullptr;
	if (nh == nullptr || nh->rnh_output == nullptr) {
		m_freem(m);
		return 0;
	}
	(void)nh->rnh_output(nh, m, RNH_OUT_FORWARD);
	return 0;
}

struct iff_t *family_alloc(const struct iff_procs_t *procs, uint8_t af, uint32_t mtu, const struct iff_req *r,
    size_t part_size)
{
	auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return nullptr;
	if (part_size != 0) {
		f->iff_media = malloc(part_size, M_IFFAMILY, M_NOWAIT | M_ZERO);
		if (f->iff_media == nullptr) {
			free(f, M_IFFAMILY);
			return nullptr;
		}
	}
	f->iff_procs = procs;
	f->iff_af = af;
	f->iff_mtu = mtu;
	f->iff_flags = iff_flags_settable(r->iff_flags);
	f->iff_rtbid = r->rtbid;
	return f;
}

namespace {

void family_free(struct iff_t *f)
{
	own_nh_drop(f);
	if (f->iff_lladdr != nullptr) {
		free(f->iff_lladdr, M_IFFAMILY);
		f->iff_lladdr = nullptr;
	}
	iff_free_filter(f);
	free(f, M_IFFAMILY);
}

int fam_add(const struct fam_ops &ops, struct ifl_t *ifl, const struct iff_req *r, struct iff_config_arg *arg)
{
	const uint32_t mtu = ops.mtu(ifl, r);
	if (mtu == 0)
		return EINVAL;
	const uint8_t *lladdr = ops.lladdr ? r->lladdr : nullptr;
	if (lladdr != nullptr && lladdr[0] != LLADDR_LEN)
		return EINVAL;
	struct iff_t *f = family_alloc(ops.procs, ops.af(ifl, r), mtu, r, 0);
	if (f == nullptr)
		return ENOMEM;
	int changed = 0;
	if (int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed)) {
		family_free(f);
		return e;
	}
	if (lladdr != nullptr) {
		f->iff_lladdr = static_cast<uint8_t *>(malloc(LLADDR_LEN, M_IFFAMILY, M_NOWAIT));
		if (f->iff_lladdr == nullptr) {
			family_free(f);
			return ENOMEM;
		}
		memcpy(f->iff_lladdr, lladdr, LLADDR_LEN);
	}
	if (int e = iff_attach(ifl, f)) {
		family_free(f);
		return e;
	}
	if (ops.added != nullptr)
		if (int e = ops.added(ifl, f, r)) {
			iff_remove(f);
			iff_detach(f);
			family_free(f);
			return e;
		}
	arg->result = f;
	return 0;
}

int fam_change(const struct fam_ops &ops, struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r,
    struct iff_config_arg *arg)
{
	arg->result = iff;
	if (ops.pre_change != nullptr) {
		const int e = ops.pre_change(ifl, iff, r);
		if (e != 0)
			return e < 0 ? 0 : e;
	}
	const uint32_t mtu = ops.change_mtu != nullptr ? ops.change_mtu(ifl, iff, r) : iff->iff_mtu;
	if (mtu == 0)
		return EINVAL;
	int filter_changed = 0;
	if (int e = iff_copy_filter_rec(iff, static_cast<const struct iffilter_rec *>(arg->arg), &filter_changed))
		return e;
	const uint64_t flags = iff_flags_kept(iff->iff_flags) | iff_flags_settable(r->iff_flags);
	if (flags == iff->iff_flags && mtu == iff->iff_mtu) {
		if (filter_changed)
			iff_change(iff);
		return 0;
	}
	iff->iff_flags = flags;
	iff->iff_mtu = mtu;
	if (ops.changed != nullptr)
		ops.changed(ifl, iff, r);
	iff_change(iff);
	(void)ccc_nhchange(iff, iff->iff_nh);
	return 0;
}

int fam_delete(const struct fam_ops &ops, struct iff_t *iff, struct iff_config_arg *arg)
{
	if (ops.deleting != nullptr)
		ops.deleting(iff);
	own_nh_drop(iff);
	iff_remove(iff);
	iff_detach(iff);
	family_free(iff);
	if (arg != nullptr)
		arg->result = nullptr;
	return 0;
}

} // namespace

int fam_config(const struct fam_ops &ops, struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	switch (op) {
	case IFR_ADD:
		if (ifl == nullptr || r == nullptr || arg == nullptr)
			return EINVAL;
		arg->result = nullptr;
		return fam_add(ops, ifl, r, arg);
	case IFR_CHANGE:
		if (ifl == nullptr || iff == nullptr || r == nullptr || arg == nullptr)
			return EINVAL;
		return fam_change(ops, ifl, iff, r, arg);
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		return fam_delete(ops, iff, arg);
	default:
		return EOPNOTSUPP;
	}
}

} // namespace ccc
