// ICMP redirects: a host route of type RTT_REDIRECT towards the gateway a
// router names, accepted only from the gateway of the route it corrects.
#include "sys/net/route/route.h"
#include "sys/sys/libkern.h"

uint32_t redirect_stats[REDIRECT_NSTATS];

namespace {

// Different socket addresses of one family: the sender is not the gateway.
bool other_gateway(const uint8_t *gw, const uint8_t *sender)
{
	if (gw == nullptr || sender == nullptr || gw[1] != sender[1])
		return false;
	return gw[0] != sender[0] || memcmp(gw, sender, gw[0]) != 0;
}

} // namespace

void rt_redirect(struct rtb *rtb, uint16_t hostlen, const uint8_t *dst, uint32_t ifl_index,
    const uint8_t *gateway, const uint8_t *sender)
{
	redirect_stats[REDIRECT_RECEIVED]++;
	if (dst == nullptr || gateway == nullptr || hostlen == 0 || hostlen > rtb_max_plen(rtb)) {
		redirect_stats[REDIRECT_NO_ROUTE]++;
		return;
	}
	struct rtentry *rt = rtb->rtb_ops->rn_match(rtb, RN_MATCH_FWD, hostlen, dst, RN_NO_OWNER);
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_af == 0 ||
	    rt->rt_nh->rnh_ifl_index != ifl_index || ifl == nullptr || (ifl->ifl_flags & 0x10)) {
		redirect_stats[REDIRECT_NO_ROUTE]++;
		return;
	}
	if (other_gateway(rt->rt_nh->rnh_addr, sender)) {
		redirect_stats[REDIRECT_NOT_GATEWAY]++;
		return;
	}
	struct rtentry *host = nullptr, *cover = rt;
	if (rt->rt_plen == hostlen) {
		// only a host route that an earlier redirect made is ours to change
		if (rt->rt_type != RTT_REDIRECT) {
			redirect_stats[REDIRECT_NOT_REDIRECT]++;
			return;
		}
		host = rt;
		cover = hostlen ? rtb->rtb_ops->rn_match(rtb, RN_MATCH_FWD, (uint16_t)(hostlen - 1), dst,
		    RN_NO_OWNER) : nullptr;
	}
	struct rnh_t *nh = nullptr;
	if (rt_nhfind(rtb, ifl_index, gateway, 0, 0, &nh) != 0 || nh == nullptr) {
		redirect_stats[REDIRECT_NO_NH]++;
		return;
	}
	if (cover && cover->rt_nh == nh) {
		// the covering route already goes there: the host route is void
		if (host) {
			rt_delete(rtb, host);
			redirect_stats[REDIRECT_DELETED]++;
		} else {
			redirect_stats[REDIRECT_NOTHING_TO_DELETE]++;
		}
		return;
	}
	struct rtentry *nrt = rt_alloc(hostlen, dst, RTT_REDIRECT, null_ifl_idx, 0, nh, nullptr);
	if (nrt == nullptr) {
		redirect_stats[REDIRECT_NO_MEMORY]++;
		return;
	}
	int e = host ? rtb_rt_change(rtb, host, nrt) : rtb_rt_add(rtb, nrt);
	if (e) {
		rt_free(nrt);
		redirect_stats[REDIRECT_NO_MEMORY]++;
		return;
	}
	redirect_stats[host ? REDIRECT_CHANGED : REDIRECT_ADDED]++;
	rt_report(host ? RT_OP_CHANGE : RT_OP_ADD, rtb, nrt, host);
	if (host) {
		rt_rts_hooks.rt_ifstate_change(nrt, host, 0);
		host->rt_ifstate = nullptr;
		rt_free(host);
	} else {
		rt_rts_hooks.rt_ifstate_attach(nrt, rtb->rtb_af, 0);
	}
}
