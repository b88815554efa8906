// Member lookups of bundles, shared by every flavour and by the media and
// families that turn a bundle into one of its members (ATM container
// links, their multipoint circuits, the next-hop code).
//
// Locks: Giant (the interface model).
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_agg_lookup.h"

namespace {

// A bundle device's members by link index: f(link, member unit) for every
// occupied link of every unit, units in order.
template <typename F> void walk_links(struct ifd_t *bundle, F &&f)
{
	for (struct ifl_t *u = ifl_findnext(bundle, nullptr); u != nullptr; u = ifl_findnext(bundle, u)) {
		struct agg_bundle *b = if_pfe_agg_get_bundle(u);
		for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS && i < agg_max_links; i++)
			if (b->link[i].ifl != nullptr && b->link[i].ifl->ifl_dev != nullptr)
				f(i, b->link[i].ifl);
	}
}

// Out pointers in pairs with what they stand for; at least one pair.
bool pairs_ok(const void *ifd, const void *out_ifd, const void *ifl, const void *out_ifl)
{
	return (ifd == nullptr) == (out_ifd == nullptr) && (ifl == nullptr) == (out_ifl == nullptr) &&
	    (ifd != nullptr || ifl != nullptr);
}

void member_pair(struct ifd_t *ifd, struct ifl_t *ifl, struct ifd_t *member, struct ifd_t **out_ifd,
    struct ifl_t **out_ifl)
{
	if (!is_aggregate_ifd(ifd)) {
		if (out_ifd != nullptr)
			*out_ifd = ifd;
		if (out_ifl != nullptr)
			*out_ifl = ifl;
		return;
	}
	if (out_ifd != nullptr)
		*out_ifd = member;
	if (out_ifl != nullptr)
		*out_ifl = member != nullptr && ifl != nullptr ? ifl_find(member, ifl->ifl_subunit) : nullptr;
}

} // namespace

uint8_t agg_get_ifd_link_index(struct ifd_t *bundle, struct ifd_t *member)
{
	uint32_t best = agg_max_links;
	if (bundle != nullptr && member != nullptr)
		walk_links(bundle, [&](uint32_t i, struct ifl_t *m) {
			if (m->ifl_dev == member && i < best)
				best = i;
		});
	return (uint8_t)best;
}

void agg_get_ifd_and_ifl(struct ifd_t *ifd, struct ifl_t *ifl, struct ifd_t **out_ifd, struct ifl_t **out_ifl)
{
	if (!pairs_ok(ifd, out_ifd, ifl, out_ifl))
		return;
	struct ifd_t *dev = ifd != nullptr ? ifd : ifl->ifl_dev;
	member_pair(dev, ifl, is_aggregate_ifd(dev) ? agg_get_a_link(dev) : nullptr, out_ifd, out_ifl);
}

void agg_get_up_ifd_and_ifl(struct ifd_t *ifd, struct ifl_t *ifl, struct ifd_t **out_ifd, struct ifl_t **out_ifl,
    void *unused, int any)
{
	if (!pairs_ok(ifd, out_ifd, ifl, out_ifl))
		return;
	struct ifd_t *dev = ifd != nullptr ? ifd : ifl->ifl_dev;
	member_pair(dev, ifl, is_aggregate_ifd(dev) ? agg_get_forwarding_link(dev, unused, any) : nullptr, out_ifd,
	    out_ifl);
}

void agg_get_paired_ifd_and_ifl(struct ifd_t *bundle, struct ifl_t *unit, struct ifd_t *excl_ifd,
    struct ifl_t *excl_ifl, struct ifd_t **out_ifd, struct ifl_t **out_ifl)
{
	if (bundle == nullptr || out_ifd == nullptr || (unit != nullptr && (out_ifl == nullptr || unit->ifl_dev != bundle)))
		return;
	struct ifd_t *found = nullptr;
	struct ifl_t *found_ifl = nullptr;
	if (unit != nullptr) {
		struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
		for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS && i < agg_max_links; i++) {
			struct ifl_t *m = b->link[i].ifl;
			if (m == nullptr || m->ifl_dev == nullptr || m->ifl_dev == excl_ifd || m == excl_ifl)
				continue;
			found = m->ifl_dev;
			found_ifl = m;
		}
	} else {
		agg_walk_member_ifds(bundle, [&](struct ifd_t *md) {
			if (md != excl_ifd)
				found = md;
		});
	}
	if (found == nullptr)
		return;
	*out_ifd = found;
	if (out_ifl != nullptr && unit != nullptr)
		*out_ifl = found_ifl;
}
