// The inet6 family of secure tunnel units: address requests, whose
// interface routes go through the family's output on a point-to-point
// unit and reject on a multipoint one, an address inside a subnet the
// unit routes sharing that route's next hop (sys/netinet/in_st.cc).
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6_tunnel.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/errno.h"

namespace {
const struct in_tun_ops st6_ops = { in6_st_output, nullptr, false, AF_INET6_FAMILY, true };
} // namespace

int in6_st_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	if (iff == nullptr)
		return EINVAL;
	return in6_tun_ifarequest(iff, rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid), varg, op, &st6_ops);
}
