// The inet6 address requests of multilink bundle units: a point-to-point
// unit's local address and peer prefix; the rest of the families is in
// sys/netinet/in_mlppp.cc and in_mfr.cc.
#include "sys/net/if/if_ifamsg.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_mlppp_fam.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6_tunnel.h"
#include "sys/sys/errno.h"

int in6_ml_ifarequest(struct iff_t *iff, void *varg, uint32_t op, const struct in_tun_ops *ops)
{
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	if (iff == nullptr || arg == nullptr || arg->req == nullptr)
		return EINVAL;
	// inet6 keeps no destination profile
	const auto *m = static_cast<const ifa_msg_rec *>(arg->req->addr);
	if (m != nullptr && (m->v6 != 0 || m->ppp_data.len != 0))
		return EINVAL;
	// a bundle's addresses are added and deleted, never changed
	if (op == IFR_CHANGE)
		return EOPNOTSUPP;
	return in6_tun_ifarequest(iff, rt_table_get(28, iff->iff_rtbid), varg, op, ops);
}
