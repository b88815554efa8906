// The inet6 family of PPPoE sessions: the unit's one unnumbered next hop
// (shared by every destination route), address requests without a
// destination profile, and the session's output with PPP protocol 0x0057;
// the rest is the inet family's (sys/netinet/in_pppoe.cc).
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_ifamsg.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6_dfw.h"
#include "sys/netinet6/in6_tunnel.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"

namespace {

constexpr uint8_t AF_IN6 = 28;

const struct in_tun_ops ops6 = { in6_pppoe_rnhoutput, nullptr, false, AF_IN6 };

int output6(struct iff_t *iff, struct rnh_t *nh, struct mbuf *m, int flags, bool mcast)
{
	if (int e = pppoe_fam_ready(iff, m))
		return e;
	if (!mcast && (flags & RNH_OUT_FORWARD) && !ip6_forward_check(nh, m, 1, nullptr))
		return 0;
	uint8_t consumed = 0;
	if (int e = ip6_output_features(iff, m, mcast ? 0 : flags & 0xff, &consumed); e != 0 || consumed)
		return e;
	return pppoe_fam_send(iff, m, 0);
}

} // namespace

int in6_pppoe_rnhoutput(struct rnh_t *nh, void *m, int flags)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (iff == nullptr) {
		m_freem(static_cast<struct mbuf *>(m));
		return ENETDOWN;
	}
	return output6(iff, nh, static_cast<struct mbuf *>(m), flags, false);
}

int in6_pppoe_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	return output6(iff, a->nh, a->m, 0, true);
}

// Unicast only (EPFNOSUPPORT otherwise), no flag byte, no label request.
int in6_pppoe_unnum_nexthop(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (iff == nullptr || a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->tag != nullptr)
		return EINVAL;
	return in_tun_nhrequest(iff, args, &ops6);
}

int in6_pppoe_nhfree(struct iff_t *, void *nhp, uint32_t)
{
	rnh_iff_nhfree(static_cast<struct rnh_t *>(nhp));
	return 0;
}

// IPv6 keeps no destination profile, and an address is not changed in
// place.
int in6_pppoe_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	if (iff == nullptr || arg == nullptr || arg->req == nullptr)
		return EINVAL;
	const auto *m = static_cast<const ifa_msg_rec *>(arg->req->addr);
	if (m != nullptr && (m->ppp_data.len != 0 || m->ppp_data.ptr))
		return EINVAL;
	if (op == IFR_CHANGE)
		return EOPNOTSUPP;
	return in6_tun_ifarequest(iff, rt_table_get(AF_IN6, iff->iff_rtbid), varg, op, &ops6);
}

int in6_pppoe_getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	return pppoe_fam_getrewrite(iff, args, kind, "in6_pppoe_getrewrite");
}

int in6_pppoe_ifchange(struct iff_t *iff, void *, uint32_t unit_bits)
{
	return pppoe_fam_ifchange(iff, unit_bits, nullptr);
}

constinit const struct iff_procs_t in6_pppoe_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, in6_pppoe_unnum_nexthop }, { IFFP_MOUTPUT, in6_pppoe_moutput },
	{ IFFP_IFAREQUEST, in6_pppoe_ifarequest }, { IFFP_NHFREE, in6_pppoe_nhfree },
	{ IFFP_GETREWRITE, in6_pppoe_getrewrite }, { IFFP_IFCHANGE, in6_pppoe_ifchange },
});

namespace {

uint32_t family_mtu(struct ifl_t *, const struct iff_req *r) { return r->mtu; }

const struct in_tun_family_kind kind6 = { nullptr, &in6_pppoe_procs, family_mtu, false };

} // namespace

int in6_pppoe_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return pppoe_fam_config(&kind6, ifl, iff, op, varg, AF_IN6);
}
