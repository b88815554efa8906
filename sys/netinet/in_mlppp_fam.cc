// The output and the unnumbered next hop that the inet and inet6 families
// of multilink PPP bundles and MFR bundle units share: the bundle device's
// driver frames every packet and spreads it over the member links, so the
// families put on no link header and keep no rewrite.
#include "sys/netinet/in_mlppp_fam.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_sppp_ml.h"
#include "sys/netinet/in_tag6.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

struct in_ml_tag_hooks in_ml_tag_hooks;

namespace {

constexpr uint8_t AF_IN6 = 28;
constexpr uint64_t IFF_F_DOWN = 0x4;
constexpr uint64_t IFF_MASK = 0xD17E41FE29FFF93Bull, IFF_MASK_REP = 0xD17E41FE29FFF93Full;
constexpr uint32_t IFD_DOWN_BITS = 0x1 | 0x2 | 0x8, IFL_DOWN_BITS = 0x1 | 0x2, IFD_F_NOBUFS = 0x200;
constexpr uint16_t PT_L25_BUNDLE = 146;
constexpr int MTAG_LAYER25 = 108;
constexpr int MTAG_LAYER25_LEN = 8;

// A multilink PPP bundle on a device of type 146 hands its packets on
// without a link header, the unit named in a layer-2.5 tag for the host
// path; a packet whose tag cannot be had still goes, untagged.
void l25_mark(struct iff_t *iff, struct mbuf *m)
{
	struct ifl_t *ifl = iff->iff_ifl;
	struct ifd_t *d = ifl->ifl_dev;
	if (d == nullptr || d->ifd_media.ifm_porttype != PT_L25_BUNDLE || ifl->ifl_encaps != ML_ENCAPS_MLPPP)
		return;
	m->m_flags |= TTP_MF_L3;
	struct m_tag *t = m_tag_find(m, MTAG_LAYER25, nullptr);
	if (t == nullptr) {
		t = m_tag_alloc(MTAG_ABI_COMPAT, MTAG_LAYER25, MTAG_LAYER25_LEN, M_NOWAIT);
		if (t == nullptr)
			return;
		m_tag_prepend(m, t);
	} else if (t->m_tag_len < MTAG_LAYER25_LEN) {
		return;
	}
	const struct ml_bundle *b = ml_bundle_of(ifl);
	const uint32_t word[2] = { ifl->ifl_index, b != nullptr ? b->l25_word : 0 };
	memcpy(m_tag_data(t), word, sizeof(word));
}

// The entry point of the unit's kind; none while no driver registered one.
int to_driver(struct iff_t *iff, struct mbuf *m, int flags, uint32_t word)
{
	struct ifd_t *d = iff->iff_ifl->ifl_dev;
	const struct ml_driver_hooks *h = d != nullptr && d->ifd_ml != nullptr ? d->ifd_ml->hooks : nullptr;
	auto out = h == nullptr ? nullptr : is_mfr_bundle_ifl(iff->iff_ifl) ? h->mfr_output : h->mlppp_output;
	if (out == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	return out(iff, m, flags, word);
}

// Device down, with the unit (unicast) or the family (multicast), or the
// device out of buffers: the packet freed.
int refuse(struct iff_t *iff, struct mbuf *m, bool unicast)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *d = ifl != nullptr ? ifl->ifl_dev : nullptr;
	int e = 0;
	if (d == nullptr || (d->ifd_flags & IFD_DOWN_BITS) || (unicast && (ifl->ifl_flags & IFL_DOWN_BITS)) ||
	    (!unicast && (iff->iff_flags & IFF_F_DOWN)))
		e = ENETDOWN;
	else if (d->ifd_flags & IFD_F_NOBUFS) {
		if (d->ifd_ml != nullptr)
			d->ifd_ml->out_drops++;
		e = ENOBUFS;
	}
	if (e != 0)
		m_freem(m);
	return e;
}

} // namespace

int ml_fam_unicast(struct rnh_t *nh, struct mbuf *m, int flags, uint32_t word, bool l25)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (int e = refuse(iff, m, true))
		return e;
	if (flags & RNH_OUT_FORWARD) {
		const bool taken = iff->iff_af == AF_IN6 ? !ip6_forward_check(nh, m, 1, nullptr) : ip_forward(nh, m) == 0;
		if (taken)
			return 0;
	}
	if (l25)
		l25_mark(iff, m);
	return to_driver(iff, m, flags, word);
}

int ml_fam_multicast(struct iff_t *iff, void *args, int flags, uint32_t word, bool l25)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (iff == nullptr || a == nullptr || a->m == nullptr)
		return EINVAL;
	if (int e = refuse(iff, a->m, false))
		return e;
	if (l25)
		l25_mark(iff, a->m);
	return to_driver(iff, a->m, flags, word);
}

int ml_fam_unnum(struct iff_t *iff, void *args, const struct in_tun_ops *ops)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (iff == nullptr || a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->nh_flags & 0xff)
		return EINVAL;
	if (a->type != RNH_UNICAST)
		return 0;
	struct rt_iff_nhreq_args plain = *a;
	plain.tag = nullptr;
	return in_tun_nhrequest(iff, &plain, ops);
}

int ml_fam_label_tail(void *args, int e, int (*fn)(void *, struct rnh_t *, struct rnh_t **, const uint8_t *))
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (e != 0 || a->tag == nullptr || *a->out == nullptr)
		return e;
	// the label next hop rides on the family's one
	struct rnh_t *ip = *a->out;
	*a->out = nullptr;
	return fn != nullptr ? fn(a, ip, a->out, a->tag) : EOPNOTSUPP;
}

int ml_fam_nhfree(struct rnh_t *nh, void (*fn)(struct rnh_t *))
{
	if (nh != nullptr && rnh_has_valid_tag(nh) && fn != nullptr)
		fn(nh);
	else
		rnh_iff_nhfree(nh);
	return 0;
}

uint32_t ml_fam_unit_mtu_less(const struct ifl_t *ifl, uint32_t n)
{
	const struct ml_bundle *b = ml_bundle_of(ifl);
	const uint32_t mtu = b != nullptr ? b->link_mtu : ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
	return mtu > n ? mtu - n : 0;
}

uint64_t ml_fam_flag_mask(void) { return if_platform()->is_rep != 0 ? IFF_MASK_REP : IFF_MASK; }

int ml_fam_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    uint32_t indicator, void (*apply_mtu)(struct iff_t *, struct ifl_t *, uint32_t))
{
	if (r->mtu >= 1 && r->mtu <= 63)
		return EINVAL;
	int fchanged = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &fchanged))
		return e;
	const uint64_t mask = ml_fam_flag_mask();
	const uint32_t was_mtu = iff->iff_mtu;
	const uint64_t was_flags = iff->iff_flags;
	iff->iff_flags = (iff->iff_flags & ~mask) | (r->iff_flags & mask);
	apply_mtu(iff, ifl, r->mtu);
	if (!fchanged && indicator == 0 && iff->iff_mtu == was_mtu && iff->iff_flags == was_flags)
		return 0;
	iff_change(iff);
	return 0;
}

void ml_fam_release6(struct iff_t *iff)
{
	in6_tag_nhdelete(iff);
	rnh_iff_own_nh_release(iff);
}

void ml_fam_free(struct iff_t *f)
{
	iff_free_filter(f);
	free(f, M_IFFAMILY);
}

int ml_fam_ifarequest(struct iff_t *iff, void *varg, uint32_t op, const struct in_tun_ops *ops, bool keeps_profile)
{
	if (iff == nullptr)
		return EINVAL;
	if (op == IFR_CHANGE)
		return EOPNOTSUPP;
	const bool ppp = keeps_profile && uppp_ifl_of(iff->iff_ifl) != nullptr;
	return in_sppp_profile_ifarequest(iff, varg, op, ops, ppp, ppp);
}
