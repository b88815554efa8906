// Interface destinations: the far end of a point-to-point address, as a
// route of the unit. Daemons ask for them and mark them down or up; the
// routes that depend on the unit follow the state.
#include "sys/net/route/route.h"
#include "sys/sys/libkern.h"

namespace {

bool is_if_route(const struct rtentry *rt)
{
	return rt->rt_type >= RTT_IF && rt->rt_type <= RTT_IFDEST_DOWN;
}

struct rtb *iff_rtb(struct iff_t *iff)
{
	struct rtb *t = rt_table_get(iff->iff_af, iff->iff_rtbid);
	if (t == nullptr && iff->iff_ifl)
		t = lr_get_default_rtb(iff->iff_ifl->ifl_lrid, iff->iff_af);
	return t;
}

// The interface route of the unit that holds the destination, or null.
struct rtentry *dest_route(struct rtb *t, struct iff_t *iff, uint16_t dlen, const uint8_t *dst)
{
	if (t == nullptr || iff->iff_ifl == nullptr)
		return nullptr;
	struct rtentry *rt = t->rtb_ops->rn_find(t, dlen, dst, 0, 0, 0, 0);
	for (; rt; rt = rt->rt_next)
		if (is_if_route(rt) && rt->rt_owner == iff->iff_ifl->ifl_index)
			return rt;
	return nullptr;
}

struct iff_t *find_iff(uint8_t af, uint32_t ifl_index, uint16_t ifd_index, const char *ifd_name,
    uint32_t unit, int *error)
{
	struct iff_t *iff;
	if (ifd_index || (ifd_name && ifd_name[0])) {
		struct ifd_t *ifd = ifd_index ? ifd_get_by_index(ifd_index)
		                              : ifd_find(ifd_name, (uint32_t)strnlen(ifd_name, IFD_NAMELEN));
		if (ifd == nullptr) {
			*error = ENOENT;
			return nullptr;
		}
		struct ifl_t *ifl = ifl_find(ifd, unit);
		iff = ifl ? iff_find(ifl, af) : nullptr;
	} else {
		iff = iff_get_by_index(af, ifl_index);
	}
	*error = iff ? 0 : EAFNOSUPPORT;
	return iff;
}

void set_state(struct rtb *t, struct iff_t *iff, struct rtentry *dest, struct ifa_t *ifa, int down)
{
	rt_retype(t, dest, down ? RTT_IF_DOWN : RTT_IF);
	struct rt_ifdest_rec rec = { t, (uint8_t)(down ? 1 : 0) };
	t->rtb_ops->rn_walk(t, nullptr, RN_WALK_IF, iff->iff_ifl->ifl_index, 0, rt_change_ifdest_state,
	    &rec, 0);
	// an address that only shares the destination as a secondary is left alone
	if ((ifa->ifa_flags & 0x8) && !(ifa->ifa_flags & 0x8000))
		return;
	if (down)
		ifa->ifa_flags |= IFA_F_DEST_DOWN;
	else
		ifa->ifa_flags &= (uint16_t)~IFA_F_DEST_DOWN;
	ifa_changed(ifa);
}

} // namespace

int rt_ifdest_request(int op, uint8_t af, uint32_t ifl_index, uint16_t ifd_index,
    const char *ifd_name, uint32_t unit, uint16_t dlen, const uint8_t *dst, int down,
    struct ifa_t **out)
{
	struct ifa_t *dummy;
	if (out == nullptr)
		out = &dummy;
	*out = nullptr;
	if (af < 1 || af > RT_AF_MAX)
		return EINVAL;
	int e;
	struct iff_t *iff = find_iff(af, ifl_index, ifd_index, ifd_name, unit, &e);
	if (iff == nullptr)
		return e;
	// a unit holds one address of a family here: the destination names it
	struct ifa_t *ifa = iff->iff_addrs;
	if (dlen == 0) {
		if (op != RT_OP_GETNEXT)
			return EINVAL;
		*out = ifa;
		return ifa ? 0 : ENOENT;
	}
	struct rtb *t = iff_rtb(iff);
	if (dst == nullptr || (t && dlen > rtb_max_plen(t)))
		return EINVAL;
	struct rtentry *dest = dest_route(t, iff, dlen, dst);
	if (ifa == nullptr || dest == nullptr)
		return ENOENT;
	switch (op) {
	case RT_OP_GET:
		*out = ifa;
		break;
	case RT_OP_GETNEXT:
		// no further address of the family has another destination
		return ENOENT;
	case RT_OP_CHANGE:
		set_state(t, iff, dest, ifa, down);
		*out = ifa;
		rt_rts_hooks.ifdest_report(op, iff, ifa);
		break;
	default:
		return EOPNOTSUPP;
	}
	return 0;
}
