// References that routes of VPLS tables (and of IPv4 tables that carry
// bridge-domain routes) hold while they exist: the token a token route
// names, the unit of a learnt address, and the bridge domain a route's key
// names, so that none of them is freed or reused under a route.
//
// Locks: none of their own (route requests, Giant).
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/sys/endian.h"

int vpls_bd_route_refs = 1;

namespace {

constexpr uint32_t RTF_VPLS_TOKEN = 0x2000;
constexpr uint32_t RTF_BD_ROUTE = 0x400;      // an IPv4 route holding its bridge domain
constexpr uint16_t TOKEN_PLEN = 51, L2ADDR_PLEN = 80, FLOOD_PLEN = 56;
constexpr uint32_t BD_ROUTE_SENDER = 54;

// The token of a token route: the upper 19 bits of key bytes 4 to 6; 0
// unless its class (bits 16 to 19) is 3 to 7.
uint32_t route_token(const struct rtentry *rt)
{
	if (rt == nullptr || rt->rt_plen != TOKEN_PLEN)
		return 0;
	const uint8_t *k = rt_key(rt);
	uint32_t token = ((uint32_t)k[4] << 16 | (uint32_t)k[5] << 8 | k[6]) >> 5;
	uint32_t cls = token >> 16 & 0xf;
	return cls >= 3 && cls <= 7 ? token : 0;
}

bool is_token_route(const struct rtentry *rt) { return rt != nullptr && (rt->rt_flags & RTF_VPLS_TOKEN) != 0; }

uint16_t key_bd(const struct rtentry *rt) { return be16dec(rt_key(rt)); }

bool learnt_unit(uint32_t index) { return index != 0 && index != 0xffffffffu && index != 0xfffffffeu; }

// A route that holds its bridge domain: an address route, a token route
// or a flood route over a table next hop.
bool holds_bd(const struct rtentry *rt)
{
	if (rt == nullptr)
		return false;
	if (rt->rt_plen == L2ADDR_PLEN || is_token_route(rt))
		return true;
	return vpls_check_flood_rt_snpd(rt);
}

void bd_ref(const struct rtentry *rt, bool ref)
{
	uint16_t index = key_bd(rt);
	struct bridge_domain *bd = bd_lookup_index(index);
	if (bd == nullptr || bd->bd_private)
		return;
	if (ref)
		bd_route_ref(index);
	else
		bd_route_unref(index);
}

} // namespace

bool vpls_is_vpls_token_route(const struct rtentry *new_rt, const struct rtentry *old_rt)
{
	return is_token_route(new_rt) || is_token_route(old_rt);
}

int vpls_do_rt_based_refs(struct rtb *rtb, struct rtentry *new_rt, struct rtentry *old_rt)
{
	if (new_rt == nullptr && old_rt == nullptr)
		return 0;
	if (vpls_is_vpls_token_route(new_rt, old_rt)) {
		if (old_rt == nullptr) {
			if (uint32_t t = route_token(new_rt))
				(void)vpls_token_ref(t);
		} else if (new_rt == nullptr) {
			if (uint32_t t = route_token(old_rt))
				(void)vpls_token_unref(t);
		}
	} else if ((new_rt != nullptr ? new_rt : old_rt)->rt_plen == 32) {
		return generic_rt_prefix_ifl_ref(rtb, new_rt, old_rt);
	}
	if (vpls_user_learning_on &&
	    !(new_rt != nullptr && old_rt != nullptr && new_rt->rt_owner == old_rt->rt_owner)) {
		if (new_rt != nullptr && new_rt->rt_plen == L2ADDR_PLEN && learnt_unit(new_rt->rt_owner))
			(void)ifl_index_ref(new_rt->rt_owner);
		if (old_rt != nullptr && old_rt->rt_plen == L2ADDR_PLEN && learnt_unit(old_rt->rt_owner) &&
		    ifl_index_refs(old_rt->rt_owner) != 0)
			ifl_index_unref(old_rt->rt_owner, rt_ifl_index_frees_on_last_ref());
	}
	if (vpls_bd_route_refs) {
		if (holds_bd(new_rt))
			bd_ref(new_rt, true);
		if (holds_bd(old_rt))
			bd_ref(old_rt, false);
	}
	return 0;
}

int do_rt_based_refs(struct rtentry *new_rt, struct rtentry *old_rt)
{
	// A copy made by a change carries the flag of the route it replaces
	// and takes its own reference too, as the old one gives its back.
	if (new_rt != nullptr) {
		bool wanted = rt_other_refs_sender == BD_ROUTE_SENDER || (new_rt->rt_flags & RTF_BD_ROUTE) != 0;
		if (wanted && new_rt->rt_plen >= 16 && bd_lookup_index(key_bd(new_rt)) != nullptr) {
			new_rt->rt_flags |= RTF_BD_ROUTE;
			bd_route_ref(key_bd(new_rt));
		} else {
			new_rt->rt_flags &= ~RTF_BD_ROUTE;
		}
	}
	if (old_rt != nullptr && (old_rt->rt_flags & RTF_BD_ROUTE))
		bd_route_unref(key_bd(old_rt));
	return 0;
}

bool vpls_check_flood_rt_snpd(const struct rtentry *rt)
{
	return rt != nullptr && rt->rt_plen == FLOOD_PLEN && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_TABLE;
}
