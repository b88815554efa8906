// Which MPLS families on core-facing units are label-switched-capable, so
// that the platform keeps label-switched statistics on their devices. The
// platform answers both questions; without it no family is marked.
#include "sys/net/tunnel/if_lsi.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/route/route.h"

struct lsi_hw_vectors_t lsi_hw_vectors;
void (*lsi_agg_member_walk)(struct ifl_t *bundle, void (*fn)(void *, struct ifl_t *), void *arg);

namespace {

constexpr uint16_t PORTTYPE_AGG_ETHER = 29;

bool marked(const struct iff_t *iff) { return iff != nullptr && (iff->iff_flags & IFF_F_LSI_CAPABLE) != 0; }

void mark(struct iff_t *iff, bool report)
{
	iff->iff_flags |= IFF_F_LSI_CAPABLE;
	if (report)
		iff_change(iff);
}

struct ifl_t *bundle_of(struct ifl_t *member)
{
	return member != nullptr && ether_ae_bundle_unit != nullptr ? ether_ae_bundle_unit(member) : nullptr;
}

template <typename F> void each_member(struct ifl_t *bundle, F &&f)
{
	if (bundle == nullptr || lsi_agg_member_walk == nullptr)
		return;
	lsi_agg_member_walk(bundle, [](void *a, struct ifl_t *m) { (*static_cast<F *>(a))(m); }, &f);
}

bool is_agg_device(const struct ifd_t *ifd) { return ifd != nullptr && ifd->ifd_media.ifm_porttype == PORTTYPE_AGG_ETHER; }

// A member's family: the bundle's MPLS family decides.
void member_family(struct iff_t *iff, int op)
{
	struct ifl_t *member = iff->iff_ifl;
	struct ifl_t *bundle = bundle_of(member);
	struct iff_t *mpls = bundle != nullptr ? iff_find(bundle, AF_MPLS_FAMILY) : nullptr;
	if (mpls == nullptr)
		return;
	if (op == 1) {
		if (!core_facing_iff(mpls) || !lsi_capable_ifl(member))
			return;
		if (!marked(mpls)) {
			mark(mpls, true);
			(void)ifd_lsi_stats_alloc(bundle->ifl_dev);
			each_member(bundle, [&](struct ifl_t *m) {
				if (m != member)
					(void)ifd_lsi_stats_alloc(m->ifl_dev);
			});
		}
		(void)ifd_lsi_stats_alloc(member->ifl_dev);
		return;
	}
	if (op == 2 || !marked(mpls))
		return;
	// the member leaves: the mark stays only while another member can
	bool other = false;
	each_member(bundle, [&](struct ifl_t *m) { other = other || (m != member && lsi_capable_ifl(m)); });
	if (!other) {
		mpls->iff_flags &= ~IFF_F_LSI_CAPABLE;
		iff_change(mpls);
	}
}

} // namespace

void lsi_hw_vectors_register(const struct lsi_hw_vectors_t *v)
{
	lsi_hw_vectors = v != nullptr ? *v : lsi_hw_vectors_t{};
}

int lsi_capable_ifl(struct ifl_t *ifl)
{
	return ifl != nullptr && lsi_hw_vectors.lsi_capable != nullptr ? lsi_hw_vectors.lsi_capable(ifl) : 0;
}

int ifd_lsi_stats_alloc(struct ifd_t *ifd)
{
	return ifd != nullptr && lsi_hw_vectors.stats_alloc != nullptr ? lsi_hw_vectors.stats_alloc(ifd) : 0;
}

bool core_facing_iff(const struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_af != AF_MPLS_FAMILY || iff->iff_ifl == nullptr)
		return false;
	const struct rtb *def = lr_get_default_rtb(iff->iff_ifl->ifl_lrid, AF_MPLS_FAMILY);
	return def != nullptr && def->rtb_id == iff->iff_rtbid;
}

void lsi_capable_iff(struct iff_t *iff, int op)
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return;
	struct ifl_t *ifl = iff->iff_ifl;
	if (iff->iff_af == AF_AE_MEMBER) {
		member_family(iff, op);
		return;
	}
	if (!core_facing_iff(iff))
		return;
	if (op == 2) {
		if (lsi_capable_ifl(ifl))
			mark(iff, false);
		return;
	}
	if (op != 1)
		return;
	if (is_agg_device(ifl->ifl_dev)) {
		if (!marked(iff)) {
			bool found = false;
			each_member(ifl, [&](struct ifl_t *m) {
				if (!found && iff_find(m, AF_AE_MEMBER) != nullptr && lsi_capable_ifl(m)) {
					found = true;
					mark(iff, true);
					(void)ifd_lsi_stats_alloc(ifl->ifl_dev);
				}
			});
		} else {
			each_member(ifl, [](struct ifl_t *m) { (void)ifd_lsi_stats_alloc(m->ifl_dev); });
		}
		return;
	}
	if (lsi_capable_ifl(ifl)) {
		mark(iff, true);
		(void)ifd_lsi_stats_alloc(ifl->ifl_dev);
	}
}
