// Route lookups of the packet paths, the final next hop of a route, route
// scope, visible get-next and route statistics.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/sys/endian.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

namespace {

struct rtentry *match_in(struct rtb *rtb, const uint8_t *hdr)
{
	return rtb->rtb_ops ? rtb->rtb_ops->rn_lookup(rtb, hdr + 12 + rtb->rtb_type) : nullptr;
}

void count_packet(struct rtentry *rt, const uint8_t *hdr)
{
	uint32_t *s = rt_stats(rt);
	uint64_t bytes = ((uint64_t)s[1] << 32 | s[0]) + be16dec(hdr + 2);
	uint64_t pkts = ((uint64_t)s[3] << 32 | s[2]) + 1;
	s[0] = (uint32_t)bytes;
	s[1] = (uint32_t)(bytes >> 32);
	s[2] = (uint32_t)pkts;
	s[3] = (uint32_t)(pkts >> 32);
}

} // namespace

// Table next hops are followed into the table they name. A table that
// names itself or the table just left ends in the current table's discard
// next hop; so does a longer cycle once RT_TABLE_NH_DEPTH tables have been
// visited, so that no configuration makes the lookup run forever.
struct rnh_t *rt_lookup_internal(struct rtb *rtb, const uint8_t *hdr, struct rtentry **out)
{
	struct rtb *prev = nullptr;
	struct rtentry *last = nullptr;
	struct rnh_t *nh = nullptr;
	for (int depth = 0;; depth++) {
		struct rtentry *rt = match_in(rtb, hdr);
		if (rt == nullptr) {
			nh = nullptr;
			break;
		}
		if (rt->rt_flags & RTF_STATS)
			count_packet(rt, hdr);
		if ((rt->rt_flags & RTF_OWNER_MATCH) && be32dec(hdr + 8) != rt->rt_owner) {
			nh = nullptr;
			break;
		}
		last = rt;
		nh = rt->rt_nh;
		struct rtb *next = rnh_table_target(nh);
		if (next == nullptr)
			break;
		if (next == rtb || next == prev) {
			nh = rtb->rtb_discard_nh;
			break;
		}
		if (depth + 1 >= RT_TABLE_NH_DEPTH) {
			table_nh_loop_drop++;
			nh = rtb->rtb_discard_nh;
			break;
		}
		prev = rtb;
		rtb = next;
	}
	if (out)
		*out = last;
	return nh;
}

struct rnh_t *rtb_rt_lookup(struct rtb *rtb, const uint8_t *hdr, struct rtentry **out)
{
	if (rtb == nullptr) {
		if (out)
			*out = nullptr;
		return nullptr;
	}
	return rt_lookup_internal(rtb, hdr, out);
}

struct rnh_t *rt_lookup(struct iff_t *iff, const uint8_t *hdr, struct rtentry **out)
{
	struct rtb *rtb = nullptr;
	if (iff) {
		rtb = rt_table_get(iff->iff_af, iff->iff_rtbid);
		if (rtb == nullptr && iff->iff_ifl)
			rtb = lr_get_default_rtb(iff->iff_ifl->ifl_lrid, iff->iff_af);
	}
	return rtb_rt_lookup(rtb, hdr, out);
}

// A unilist hashes the destination to one of its members; an indirect
// next hop resolves to its forwarding next hop; indexed and composite next
// hops, whose choice is not built here, are the result themselves.
struct rnh_t *rt_get_final_nexthop(struct rtentry *rt, int count, uint32_t, struct rtb *rtb, int)
{
	if (rt == nullptr || rt->rt_nh == nullptr)
		return nullptr;
	struct rnh_t *nh = rt->rt_nh;
	if (nh->rnh_type == RNH_UNILIST) {
		struct rnh_t *m = rnhlist_get_final_nh(rt, nh, nullptr, rtb);
		return m != nullptr ? m : nh;
	}
	if (nh->rnh_type == RNH_INDR && count) {
		struct rnh_t *f = rnh_get_forwarding_nh(nh, 0);
		return f ? f : nh;
	}
	return nh;
}

// Without an MTU procedure on next hops in this kernel, the next hop that
// forwards is the one whose MTU counts.
struct rnh_t *rt_get_minmtu_nexthop(struct rtentry *rt, struct rnh_t *nh, struct rtb *rtb)
{
	if (rt)
		nh = rt_get_final_nexthop(rt, 1, 0, rtb, 0);
	return nh;
}

int get_l3_proto(struct mbuf **mp, int off, int flag, int *proto)
{
	*proto = 0;
	if (flag > 1 || off < 0 || mp == nullptr || *mp == nullptr)
		return EINVAL;
	if ((*mp)->m_len < off + 1) {
		*mp = m_pullup(*mp, off + 1);
		if (*mp == nullptr)
			return ENOBUFS;
	}
	uint8_t b = mtod(*mp, const uint8_t *)[off];
	if (b == 0x81)
		*proto = 7;
	else if ((b >> 4) == 4)
		*proto = 2;
	else if ((b >> 4) == 6)
		*proto = 28;
	return 0;
}

// Access-concentrator units (encapsulation 63) mark their next hops and
// their subscriber routes in the flags they are given.
static bool is_lac_unit(uint32_t ifl_index)
{
	const struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	return ifl && ifl->ifl_encaps == 63;
}

int is_lac_nh(uint32_t ifl_index, uint32_t flags)
{
	return is_lac_unit(ifl_index) && (flags & 0x8) ? 1 : 0;
}

int is_lac_rt(uint32_t ifl_index, uint32_t flags, uint16_t plen)
{
	return is_lac_unit(ifl_index) && plen == 136 && (flags & 0x800) ? 1 : 0;
}

bool rt_is_private(const struct rtentry *rt)
{
	return rt == nullptr || (rt->rt_nh && rnh_is_private(rt->rt_nh));
}

bool rt_is_chassis_local(const struct rtentry *rt)
{
	return rt != nullptr && rt->rt_nh && rnh_is_chassis_local(rt->rt_nh);
}

int rt_get_scope(const struct rtentry *rt)
{
	if (rt_is_private(rt))
		return RNH_SCOPE_PRIVATE;
	if (rt_is_chassis_local(rt))
		return RNH_SCOPE_CHASSIS_LOCAL;
	return RNH_SCOPE_PUBLIC;
}

static bool visible(struct rtentry *rt, int op)
{
	// without a routing-socket layer to vouch for the requester, nothing
	// is visible
	return rt_rts_hooks.rtcb_sync_op_ok(rt_get_scope(rt), op, rt, 2);
}

struct rtentry *rt_rtcb_getnext_rt(struct rtb *rtb, uint16_t plen, const uint8_t *prefix,
    uint8_t type, uint32_t owner, uint16_t key1, uint16_t key2)
{
	struct rtentry *rt = rtb->rtb_ops->rn_findnext(rtb, plen, prefix, type, owner, key1, key2);
	while (rt && !visible(rt, RT_OP_GETNEXT)) {
		uint16_t k1 = rt->rt_qual ? rt->rt_qual->rq_key1 : 0;
		uint16_t k2 = rt->rt_qual ? rt->rt_qual->rq_key2 : 0;
		rt = rtb->rtb_ops->rn_findnext(rtb, rt->rt_plen, rt_key(rt), rt->rt_type, rt->rt_owner, k1, k2);
	}
	return rt;
}

bool platform_stats_support(void)
{
	return if_platform()->re_type != 0;
}

int rt_getstats(struct rtb *rtb, int op, uint16_t plen, const uint8_t *prefix, uint8_t type,
    uint32_t owner, uint16_t key1, uint16_t key2, int kind, struct rt_stats_reply *reply,
    struct rtentry **out)
{
	struct rtentry *rt;
	if (op == RT_OP_GET)
		rt = rtb->rtb_ops->rn_find(rtb, plen, prefix, type, owner, key1, key2);
	else if (op == RT_OP_GETNEXT)
		rt = rt_rtcb_getnext_rt(rtb, plen, prefix, type, owner, key1, key2);
	else
		return EOPNOTSUPP;
	if (rt == nullptr)
		return ENOENT;
	if (!(rt->rt_flags & RTF_STATS) && rtb->rtb_af != 50)
		return EPROTONOSUPPORT;
	if (!rt_rts_hooks.rtcb_op_ok(rt_get_scope(rt), op))
		return ENOENT;
	reply->bytes = reply->packets = 0;
	reply->valid = 0;
	auto copy = [&]() {
		if (rt->rt_flags & RTF_STATS) {
			const uint32_t *s = rt_stats(rt);
			reply->bytes = (uint64_t)s[1] << 32 | s[0];
			reply->packets = (uint64_t)s[3] << 32 | s[2];
			reply->valid = 1;
		}
	};
	auto family = [&]() {
		if (rt_table_stats[rtb->rtb_af] == nullptr)
			return EPROTONOSUPPORT;
		int r = rt_table_stats[rtb->rtb_af](rtb, rt, reply);
		return r == 0 ? -1 : r;
	};
	switch (kind) {
	case 1:
		copy();
		reply->kind = 3;
		reply->third = 0;
		*out = rt;
		return 0;
	case 2:
		if (!platform_stats_support())
			return EOPNOTSUPP;
		*out = rt;
		return family();
	case 3:
		*out = rt;
		if (platform_stats_support()) {
			copy();
			return family();
		}
		copy();
		reply->kind = 3;
		reply->third = 0;
		return 0;
	default:
		*out = rt;
		return 0;
	}
}
