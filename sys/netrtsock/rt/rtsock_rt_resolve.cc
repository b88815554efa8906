// The resolve callback: a destination hit a daemon's resolve route, and
// the daemon that owns the route is told with a plain resolve message
// (type 11) on its socket.
#include "sys/net/nexthop/rnh_rusage.h"
#include "sys/net/route/rtresolve.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/socketvar.h"

namespace {

constexpr uint32_t RESOLVE_HDRLEN = 40;

} // namespace

int rts_resolve(routecb_t *rtcb, struct rnh_t *rnh, uint32_t value, uint16_t plen, const uint8_t *dst, int *result)
{
	if (dst == nullptr) {
		// The route is going away.
		if (rtcb != nullptr && rnh != nullptr)
			rtcb_delete_route(rtcb, rnh->rnh_rt);
		return 0;
	}
	if (result != nullptr)
		*result = 0;
	if (rtcb == nullptr || rnh_is_replicated())
		return EINVAL;
	uint32_t words = (plen + 31u) / 32u;
	uint32_t len = RESOLVE_HDRLEN + 4 * words;
	if (rts_recv_space(rtcb->rtcb_socket) < (long)len)
		return ENOBUFS;
	if (rnh_rusage_red_mark(RNH_HOLD))
		return ENOMEM;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	uint8_t buf[RESOLVE_HDRLEN + 4 * 5] = {};
	if (len > sizeof(buf)) {
		m_freem(m);
		return EINVAL;
	}
	buf[4] = RTS_RESOLVE_VERSION;
	buf[5] = RTS_TYPE_RESOLVE;
	buf[6] = 1;
	he32enc(buf + 8, len);
	he32enc(buf + 12, ++rtcb->rtcb_seq);
	he32enc(buf + 16, 1);
	he16enc(buf + 20, (uint16_t)RESOLVE_HDRLEN);
	buf[24] = rtcb->rtcb_proto;
	he32enc(buf + 28, rnh != nullptr ? rnh->rnh_index : 0);
	he32enc(buf + 32, value);
	he16enc(buf + 38, plen);
	// Whole bytes while eight bits remain, then the top bits of the last.
	uint8_t *out = buf + RESOLVE_HDRLEN;
	uint32_t left = plen;
	for (uint32_t i = 0; left > 0; i++) {
		if (left >= 8) {
			out[i] = dst[i];
			left -= 8;
		} else {
			out[i] = (uint8_t)(dst[i] & (0xff << (8 - left)));
			left = 0;
		}
	}
	m->m_len = m->m_pkthdr.len = 0;
	if (m_append(m, (int)len, buf) == 0) {
		m_freem(m);
		return ENOBUFS;
	}
	int error = rts_sockappendmsg_non_idl(m, rtcb);
	if (error != 0)
		m_freem(m);
	return error;
}

int rts_rt_resolver(void *rtcb, struct rnh_t *rnh, uint32_t in_unit, uint16_t plen, const uint8_t *key,
    struct rtentry **result)
{
	if (result != nullptr)
		*result = nullptr;
	return rts_resolve(static_cast<routecb_t *>(rtcb), rnh, in_unit, plen, key, nullptr);
}

namespace {

// The engines learn of a resolution through the new next hop's record:
// the host route resolves through it, and the hold it replaces is kept
// until every engine was told.
void resolved(struct rtentry *host_rt, struct rnh_t *hold, struct rnh_t *new_nh, uint32_t resolve_index)
{
	if (new_nh->rnh_ifstate == nullptr)
		return;
	rts_rnh_resolve_ifstate_attach(host_rt, new_nh, resolve_index, nullptr);
	rts_rnh_replace_ifstate_attach(new_nh, hold->rnh_index, host_rt);
}

// Whichever path freed the route, no socket's list may keep it: a close
// would delete it again.
void route_gone(struct rtentry *rt)
{
	routecb_t *rtcb;
	TAILQ_FOREACH(rtcb, &routecb_list, rtcb_link)
		rtcb_delete_route(rtcb, rt);
}

void socket_rtr_delete(void *arg, void *route)
{
	rtr_delete(static_cast<struct rtb *>(arg), static_cast<struct rtentry *>(route));
}

void socket_rtr_detach(void *route)
{
	rtr_detach_nh_ident(static_cast<struct rtentry *>(route));
}

void rts_rt_resolve_sysinit(void *)
{
	rtr_rts_hooks.resolved = resolved;
	rtr_rts_hooks.route_gone = route_gone;
	rts_services.rtr_delete = socket_rtr_delete;
	rts_services.rtr_detach_nh_ident = socket_rtr_detach;
}

} // namespace

SYSINIT(rts_rt_resolve, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_rt_resolve_sysinit, nullptr);
